// The evaluator's side of the file, directory and system ops: finding the handle, calling
// the file-handle routines, and shaping their results. It is part of the library, above the
// evaluator, because every op here calls the file routines; the evaluator reaches it through
// its family table.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/exec.h"
#include "lib/op_system.h"
#include "lib/io.h"
#include "platform/directory.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "tree/arg.h"
#include "tree/cmd.h"

// Script start time for -M, -A and -C.
extern int32_t base_time;

// The symbol operand 1 names: a bareword's symbol (maybe null), else the symbol named by
// the operand's value, created when missing. A glob value names the symbol it came from.
Stab* frame_handle(Frame& f, int k) {
    // A bareword's symbol comes straight from the tree, so its value is never evaluated; that stab
    // may be null, which op_print takes to mean the default output handle.
    if ((f.node[k].type & A_MASK) == A_WORD) return f.node[k].stab;
    Str* v = operand(f, k);
    // A glob value carries its symbol body, and the body's self link gives back the symbol itself
    // instead of one looked up by the glob's printed name.
    if (str_is_glob(v)) return stab_body(v)->self;
    // Any other value is read as text and used as a symbol name; passing 1 asks the lookup to
    // create the symbol when none exists.
    return stab_lookup(str_get(v), 1);
}

// Most ops here take their handle as the first operand, so this fixes k at 1.
static Stab* operand_handle(Frame& f) {
    return frame_handle(f, 1);
}

// The handle of an op whose operand is optional: `none` when there is no operand at all.
static Stab* handle_or(Frame& f, Stab* none) {
    // f.count is the number of operands. With none, the caller's fallback is used: close falls
    // back to the default output handle, and eof, tell and the control calls fall back to the last
    // handle read.
    return f.count == 0 ? none : operand_handle(f);
}

// Truth is stored in f.str as the one-byte string "1" or as zero bytes copied from it, so false
// reads as the empty string rather than "0".
static int return_truth(Frame& f, bool yes) {
    str_set_bytes(f.str, "1", yes ? 1 : 0);
    return return_set(f);
}

// Failures return the shared undefined value and leave f.str untouched.
static int return_undef(Frame& f) {
    return return_str(f, str_undef);
}

// Gives the operand's text as str_get returns it. rename copies the first name into a std::string
// before it reads the second.
static const char* text_of(Frame& f, int k) {
    return str_get(operand(f, k));
}

// The operand's numeric value is narrowed to an int by num_int.
static int int_of(Frame& f, int k) {
    return num_int(str_num(operand(f, k)));
}

// print and printf.
static int op_print(Frame& f) {
    Stab* stab = operand_handle(f);
    // With no handle operand, or a bareword without a symbol, printing goes to the default output
    // handle that select sets.
    if (!stab) stab = io_state.default_out;
    Handle* h = stab_handle(stab);
    // A symbol without a Handle record was never opened. The result is 0, not undefined, and the
    // warning appears only when opt_w is set.
    if (!h) {
        if (opt_w) warning("Filehandle never opened");
        return return_num(f, 0);
    }
    // A Handle without an output stream is either open only for input or closed, and in_fp tells
    // the two apart for the warning.
    if (!h->out_fp) {
        if (opt_w)
            warning(h->in_fp ? "Filehandle opened only for input" : "Print on closed filehandle");
        return return_num(f, 0);
    }
    bool ok;
    // printf always goes through do_aprint for its format. print takes the short path only when
    // arglast[1] and arglast[2] differ by 1, which means exactly one value was pushed, found at
    // arglast[2].
    if (f.op == OP_PRINTF || f.arglast[2] - f.arglast[1] != 1) {
        ok = do_aprint(f.node, h->out_fp, f.arglast);
    } else {
        ok = print_value(value_stack->items[f.arglast[2]], h->out_fp);
        // The output record separator ors (ors_len bytes) follows the single value. A failed write
        // of either one makes the result 0.
        if (ors_len && !stream_write(h->out_fp, ors, ors_len)) ok = false;
    }
    // HF_FLUSH handles are flushed after every print, and a failed flush also makes the result 0.
    if ((h->flags & HF_FLUSH) && fflush(h->out_fp) == EOF) ok = false;
    return return_num(f, ok ? 1 : 0);
}

// read, sysread and recv: (handle, target, length, optional offset).
static int op_read(Frame& f) {
    // recv shares this op family but works on sockets, so net_recv handles it entirely.
    if (f.op == OP_RECV) return net_recv(f);
    Stab* stab = operand_handle(f);
    Str* target = operand(f, 2);
    // The text is fetched only so that target->len and target->ptr hold the current value before
    // the old length is saved.
    str_get(target);
    int len = int_of(f, 3);
    // errno is cleared so that any error seen afterwards comes from this call, not an earlier one.
    errno = 0;
    // n counts the pushed operands: 3 without an offset and 4 with one. More than 4 only warns,
    // and the extras are ignored.
    int n = f.sp - f.arglast[0];
    if (n > 4) warning("Too many args on read");
    int offset = n == 4 ? int_of(f, 4) : 0;
    Handle* h = stab_handle(stab);
    // A handle that is not open for input gives undefined with errno still 0.
    if (!h || !h->in_fp) return return_undef(f);

    // Negative lengths or offsets are refused with EINVAL, as is the shared undefined value as
    // target.
    if (len < 0 || offset < 0 || target == str_undef) {
        errno = EINVAL;
        return return_undef(f);
    }
    size_t old_len = target->len;
    size_t at = static_cast<size_t>(offset);
    // Room for len bytes at the offset plus a terminating NUL: offset 10 with length 5 needs 16
    // bytes.
    str_grow(target, static_cast<size_t>(len) + at + 1);
    // An offset past the current end leaves a gap, which is zero-filled. For a 3-byte target read
    // at offset 6, bytes 3 to 5 become NUL before the data lands at byte 6.
    if (at > old_len) memset(target->ptr + old_len, 0, at - old_len);
    long count;
    if (f.op == OP_SYSREAD)
        count = ::read(fileno(h->in_fp), target->ptr + offset, len);
    else
        count = static_cast<long>(fread(target->ptr + offset, 1, len, h->in_fp));
    // Only the read path can give a negative count. fread returns 0 on an error or at end of file,
    // which here is a defined 0.
    if (count < 0) return return_undef(f);
    // The string ends at the offset plus the bytes read, so anything after them is dropped:
    // reading 2 bytes at offset 1 into "abcdef" leaves "a" followed by the 2 new bytes.
    target->len = at + static_cast<size_t>(count);
    target->ptr[target->len] = '\0';
    // The target becomes a plain string. Its other flags and its cached number are cleared so the
    // old numeric value is not reused.
    target->flags = SF_VALID;
    target->num_ok = 0;
    return return_num(f, static_cast<double>(count));
}

// syswrite and send: (handle, source, length, optional offset).
static int op_syswrite(Frame& f) {
    // send is handled entirely by net_send.
    if (f.op == OP_SEND) return net_send(f);
    Stab* stab = operand_handle(f);
    Str* source = operand(f, 2);
    const char* text = str_get(source);
    // An undefined source counts as 0 bytes, so only offset 0 passes, and the length is then
    // clipped to 0.
    int src_len = source == str_undef ? 0 : static_cast<int>(source->len);
    int len = int_of(f, 3);
    errno = 0;
    long count = -1;
    Handle* h = stab_handle(stab);
    // Bytes go straight to the descriptor of the handle's in_fp stream through write, bypassing
    // stdio. A handle without that stream leads to the warning branch and an undefined result.
    if (h && h->in_fp) {
        int n = f.sp - f.arglast[0];
        if (n > 4) warning("Too many args on syswrite");
        int offset = n == 4 ? int_of(f, 4) : 0;
        // Only bytes of the source string are ever written.
        if (offset < 0 || offset > src_len || len < 0) {
            errno = EINVAL;
        } else {
            // The length is clipped to what lies after the offset: source "hello" with offset 3
            // and length 10 writes 2 bytes.
            if (len > src_len - offset) len = src_len - offset;
            count = ::write(fileno(h->in_fp), text + offset, len);
        }
    } else if (opt_w) {
        warning(f.op == OP_SEND ? "Send on closed socket" : "Syswrite on closed filehandle");
    }
    // count stays -1 when the handle is absent or the arguments were refused, so both cases give
    // undefined.
    if (count < 0) return return_undef(f);
    return return_num(f, static_cast<double>(count));
}

// The file tests after their stat: by the mode, size and times in the cache.
static int op_filetest(Frame& f) {
    // Without an operand, the undefined value is passed on as the name.
    Str* name = f.count ? operand(f, 1) : str_undef;
    switch (f.op) {
    case OP_FTTEXT:
    case OP_FTBINARY: {
        // -T and -B both go to text_or_binary, which returns the result string, or null on
        // failure.
        Str* r = text_or_binary(f.node, name);
        return r ? return_str(f, r) : return_undef(f);
    }
    case OP_FTTTY: {
        int fd = -1;
        Stab* stab = nullptr;
        std::string text;
        const Arg& handle = handle_operand(f.node);
        // A bareword, or an operand marked A_NOEVAL, names the handle through its symbol.
        // Otherwise the operand's text is used as a name and looked up without creating a symbol.
        if ((handle.type & A_NOEVAL) || (handle.type & A_MASK) == A_WORD) {
            stab = handle.stab;
            text = stab ? stab_name(stab) : "";
        } else {
            text = str_get(name);
            stab = stab_lookup(text.c_str(), 0);
        }
        // An open input handle gives its descriptor. Otherwise a name that starts with a digit is
        // read by atoi as a descriptor number, so "2" and "2x" both test descriptor 2; any other
        // name gives undefined.
        Handle* h = stab_handle(stab);
        if (h && h->in_fp)
            fd = fileno(h->in_fp);
        else if (isdigit(static_cast<unsigned char>(text[0])))
            fd = atoi(text.c_str());
        else
            return return_undef(f);
        return return_str(f, isatty(fd) ? str_yes : str_no);
    }
    case OP_FTLINK:
        // -l uses lstat so that a link itself is examined rather than its target, and the result
        // lands in the same stat_buf.
        if (cached_lstat(f.node, name) < 0) return return_undef(f);
        return return_str(f, S_ISLNK(stat_buf.st_mode) ? str_yes : str_no);
    default:
        break;
    }
    // Every other test reads stat_buf after cached_stat has filled it, and a failed stat gives
    // undefined.
    if (cached_stat(f.node, name) < 0) return return_undef(f);
    mode_t mode = stat_buf.st_mode;
    bool yes;
    switch (f.op) {
    // The read, write and execute tests check only the owner bits 0400, 0200 and 0100. Real and
    // effective variants are the same here, whoever owns the file.
    case OP_FTRREAD:
    case OP_FTEREAD:
        yes = mode & 0400;
        break;
    case OP_FTRWRITE:
    case OP_FTEWRITE:
        yes = mode & 0200;
        break;
    case OP_FTREXEC:
    case OP_FTEEXEC:
        yes = mode & 0100;
        break;
    // For this test, a successful stat is the whole result.
    case OP_FTIS:
        yes = true;
        break;
    case OP_FTEOWNED:
        yes = stat_buf.st_uid == geteuid();
        break;
    case OP_FTROWNED:
        yes = stat_buf.st_uid == getuid();
        break;
    case OP_FTZERO:
        yes = stat_buf.st_size == 0;
        break;
    case OP_FTSIZE:
        return return_num(f, static_cast<double>(stat_buf.st_size));
    // Age in days measured from the script start time: a file modified 43200 seconds before
    // base_time gives 0.5, and a change after the start gives a negative age.
    case OP_FTMTIME:
        return return_num(f, (base_time - stat_buf.st_mtime) / 86400.0);
    case OP_FTATIME:
        return return_num(f, (base_time - stat_buf.st_atime) / 86400.0);
    case OP_FTCTIME:
        return return_num(f, (base_time - stat_buf.st_ctime) / 86400.0);
    case OP_FTSOCK:
        yes = S_ISSOCK(mode);
        break;
    case OP_FTCHR:
        yes = S_ISCHR(mode);
        break;
    case OP_FTBLK:
        yes = S_ISBLK(mode);
        break;
    case OP_FTFILE:
        yes = S_ISREG(mode);
        break;
    case OP_FTDIR:
        yes = S_ISDIR(mode);
        break;
    case OP_FTPIPE:
        yes = S_ISFIFO(mode);
        break;
    case OP_FTSUID:
        yes = mode & S_ISUID;
        break;
    case OP_FTSGID:
        yes = mode & S_ISGID;
        break;
    case OP_FTSVTX:
        yes = mode & S_ISVTX;
        break;
    // An op not listed above reads as false.
    default:
        yes = false;
        break;
    }
    return return_str(f, yes ? str_yes : str_no);
}

// The text of an environment entry from %ENV without creating it.
static std::string env_entry(const char* name) {
    // ENV is looked up with 0, so no symbol is created. When it has a hash, that hash alone
    // decides, so an entry deleted from it reads as empty even if the process environment still
    // holds it.
    Stab* env = stab_lookup("ENV", 0);
    if (env && stab_body(env)->hash) {
        Str* v = hash_fetch(stab_body(env)->hash, name, static_cast<int>(strlen(name)), 0);
        return v == str_undef ? std::string() : std::string(str_get(v), v->len);
    }
    // The process environment is read only when there is no ENV hash.
    const char* v = getenv(name);
    return v ? v : "";
}

static int op_chdir(Frame& f) {
    // Having no operand and having an empty path both mean home: HOME first, then LOGDIR. If both
    // are empty, change_dir receives "".
    std::string path = f.count ? text_of(f, 1) : "";
    if (path.empty()) path = env_entry("HOME");
    if (path.empty()) path = env_entry("LOGDIR");
    // change_dir reports failure as a negative value, and the op yields 1 or 0.
    return return_num(f, change_dir(path.c_str()) >= 0 ? 1 : 0);
}

static int op_system(Frame& f, bool replace) {
    int first = f.arglast[1];
    int last = f.arglast[2];
    int result;
    // When the program operand is an A_STAB node, its value is passed as really, alongside the
    // whole pushed list.
    if ((program_operand(f.node).type & A_MASK) == A_STAB) {
        Str* really = operand(f, 1);
        result = replace ? do_aexec(really, f.arglast)
                         : do_aspawn(really, value_stack->items, first, last);
    } else if (last - first == 1) {
        std::string cmd = str_get(value_stack->items[last]);
        result = replace ? do_exec(cmd.data()) : do_spawn(cmd.c_str());
    } else {
        // Several elements without a program operand are passed as a list with really null.
        result = replace ? do_aexec(nullptr, f.arglast)
                         : do_aspawn(nullptr, value_stack->items, first, last);
    }
    // exec's result is returned only when do_aexec comes back.
    return return_num(f, result);
}

int io_op(Frame& f) {
    switch (f.op) {
    case OP_OPEN: {
        Stab* stab = operand_handle(f);
        Str* name = operand(f, 2);
        const char* text = str_get(name);
        // open needs a symbol, and an undefined name is passed with length 0. On success, the
        // handle's lines counter restarts at 0.
        if (stab && do_open(stab, text, name == str_undef ? 0 : name->len)) {
            stab_handle(stab)->lines = 0;
            return return_num(f, 1);
        }
        return return_undef(f);
    }
    case OP_CLOSE:
        // The second argument true marks this as an explicit close.
        return return_truth(f, do_close(handle_or(f, io_state.default_out), true));
    case OP_SELECT: {
        // The result is always the full name of the previous default output, written into f.str
        // before any change.
        stab_full_name(f.str, io_state.default_out);
        if (f.count) {
            Stab* stab = operand_handle(f);
            // A bareword without a symbol leaves the default unchanged. Otherwise the new default
            // gets a Handle record, and cur_out follows it.
            if (stab) {
                io_state.default_out = stab;
                stab_handle_make(stab);
                io_state.cur_out = io_state.default_out;
            }
        }
        return return_set(f);
    }
    case OP_PRINT:
    case OP_PRINTF:
        return op_print(f);
    case OP_EOF:
        return return_truth(f, do_eof(handle_or(f, io_state.last_read_handle)));
    case OP_GETC: {
        // getc with no operand reads standard input, and a bareword without a symbol falls back to
        // ARGV.
        Stab* stab = f.count ? operand_handle(f) : io_state.stdin_stab;
        if (f.count && !stab) stab = stab_lookup("ARGV", 0);
        // do_eof is checked first, so getc runs only on a handle not at its end. The one-byte
        // string is then overwritten with the character read, narrowed to char.
        if (!stab || do_eof(stab)) return return_undef(f);
        str_set_bytes(f.str, " ", 1);
        f.str->ptr[0] = static_cast<char>(getc(stab_handle(stab)->in_fp));
        return return_set(f);
    }
    case OP_TELL:
        return return_num(f, static_cast<double>(do_tell(handle_or(f, io_state.last_read_handle))));
    case OP_SEEK: {
        // num_trunc truncates the position toward zero, and the third operand is the whence value
        // for do_seek.
        long pos = static_cast<long>(num_trunc(str_num(operand(f, 2))));
        return return_truth(f, do_seek(operand_handle(f), pos, int_of(f, 3)));
    }
    case OP_READ:
    case OP_SYSREAD:
    case OP_RECV:
        return op_read(f);
    case OP_SYSWRITE:
    case OP_SEND:
        return op_syswrite(f);
    case OP_TRUNCATE:
        return do_truncate(f.str, f.node, f.context, f.arglast);
    case OP_STAT:
    case OP_LSTAT:
        return do_stat(operand(f, 1), f.node, f.context, f.arglast);
    case OP_FCNTL:
    case OP_SYSIOCTL: {
        // do_ctl returns -1 on failure. A 0 result becomes "0 but true", so success stays true
        // while its number is 0.
        int r = do_ctl(f.op, handle_or(f, io_state.last_read_handle), int_of(f, 2), operand(f, 3));
        if (r == -1) return return_undef(f);
        if (r == 0) {
            str_set_text(f.str, "0 but true");
            return return_set(f);
        }
        return return_num(f, r);
    }
    case OP_FILENO:
    case OP_BINMODE: {
        // fileno and binmode need an operand; without one, stab_handle gets null.
        Stab* stab = f.count ? operand_handle(f) : nullptr;
        Handle* h = stab_handle(stab);
        if (!h || !h->in_fp) return return_undef(f);
        if (f.op == OP_FILENO) return return_num(f, fileno(h->in_fp));
        // binmode succeeds whenever the handle has an input stream, and changes nothing.
        return return_truth(f, true); // no newline translation on this system
    }
    case OP_CHDIR:
        return op_chdir(f);
    case OP_MKDIR:
        // The mode passed is always 0777.
        return return_num(f, mkdir(text_of(f, 1), 0777) == 0 ? 1 : 0);
    case OP_RMDIR: {
        // With no operand, rmdir removes the directory named by the scalar of symbol "_", which
        // the lookup creates if needed.
        const char* path = f.count ? text_of(f, 1) : str_get(stab_scalar(stab_lookup("_", 1)));
        return return_num(f, rmdir(path) == 0 ? 1 : 0);
    }
    case OP_RENAME: {
        std::string from = text_of(f, 1);
        return return_num(f, rename(from.c_str(), text_of(f, 2)) == 0 ? 1 : 0);
    }
    case OP_GETCWD: {
        char buf[PATH_MAX];
        if (!current_dir(buf, sizeof buf)) return return_undef(f);
        str_set_text(f.str, buf);
        return return_str(f, f.str);
    }
    case OP_UNLINK:
    case OP_CHMOD:
    case OP_UTIME:
        // unlink, chmod and utime work on the pushed list, and the count apply returns is the
        // result.
        return return_num(f, apply(f.op, f.arglast));
    case OP_EXEC:
        return op_system(f, true);
    case OP_SYSTEM:
        return op_system(f, false);
    case OP_OPENDIR:
    case OP_READDIR:
    case OP_TELLDIR:
    case OP_SEEKDIR:
    case OP_REWINDDIR:
    case OP_CLOSEDIR: {
        // Every directory op needs a handle, and without one the result is undefined before
        // do_dirop runs.
        Stab* stab = f.count ? operand_handle(f) : nullptr;
        if (!stab) return return_undef(f);
        return do_dirop(f.op, stab, f.context, f.arglast);
    }
    case OP_RESET:
        // reset with no operand passes an empty string, scoped to the current command's package.
        stab_reset(f.count ? text_of(f, 1) : "", cur_cmd->package);
        return return_num(f, 1);
    default:
        // Any op not listed above is handled as a file test.
        return op_filetest(f);
    }
}
