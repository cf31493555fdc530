// Special variables and signals. A special variable is an ordinary symbol whose value carries
// a magic descriptor; reading refreshes the value from the interpreter state it stands for,
// and assignment reaches magic_write through the hook the value module calls. Keeping the
// variables as plain values means every operator works on them unchanged; only this file
// knows which state each one mirrors. Signal handlers only note the signal: the script's
// handler runs at the next safe point.
#include "exec/magic.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "data/array.h"
#include "data/hash.h"
#include "platform/dbm.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/op_match.h"
#include "exec/exec.h"
#include "exec/op_vec.h"
#include "exec/save.h"
#include "front/spat.h"
#include "data/handle.h"
#include "platform/process.h"
#include "regex/rx.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

// Mirrors the interpreter's state in special variables and runs the script's signal handlers. A
// special variable's value carries a descriptor: magic_read refreshes the value from the state it
// stands for, magic_length measures the match and separator variables without building their text,
// and magic_write, installed as the write hook by a static initializer, routes an assignment by
// the descriptor's tag to the state, an array's length, a glob, the environment, the signal table,
// a DBM file or a breakpoint. While id_pending is nonzero, id assignments only set bits in it and
// ids_apply performs them later together. The signal catcher only sets flags; signal_run_pending
// later calls the sub that %SIG names for each flagged signal through a call frame built in
// signal_dispatch.
uint16_t id_pending = 0;
// While nonzero, an assignment to $. first saves the last-read handle, so it comes back when the
// saved state is restored.
uint8_t localizing = 0;

// Indexed by the internal signal number; signal_number searches from 1, so the entry at 0 is never
// matched by name.
const char* const signal_names[SIGNAL_COUNT] = {
    "ZERO",  "ABRT",  "FPE",  "ILL", "INT",  "SEGV", "TERM", "BREAK", "USR1", "USR2", "USR3",
    "IDIVZ", "IOVFL", "ALRM", "HUP", "PIPE", "CHLD", "KILL", "CONT",  "STOP", "TSTP", "WINCH",
};

// The POSIX signal of the same meaning for each table entry; 0 where none exists.
static const int posix_signals[SIGNAL_COUNT] = {
    0, SIGABRT, SIGFPE,  SIGILL, SIGINT,  SIGSEGV, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, 0,
    0, 0,       SIGALRM, SIGHUP, SIGPIPE, SIGCHLD, SIGKILL, SIGCONT, SIGSTOP, SIGTSTP, SIGWINCH,
};

// Index 0 and indexes outside the table give 0, as do the entries with no POSIX counterpart (USR3,
// IDIVZ, IOVFL).
int signal_posix(int index) {
    return index > 0 && index < SIGNAL_COUNT ? posix_signals[index] : 0;
}

// Set by the catcher and cleared by signal_run_pending; volatile sig_atomic_t so the store made in
// the handler is seen by the main flow.
volatile std::sig_atomic_t signal_pending = 0;
// One flag per signal, so several arrivals of a signal before the safe point collapse into a
// single dispatch.
static volatile std::sig_atomic_t signal_arrived[SIGNAL_COUNT];

// Id values assigned during a list assignment, applied together at its end.
static int uid, euid, gid, egid;

// The script's last pattern, kept while the debugger runs its own matches ($^P).
static Spat* script_last_pat;

// The argument area $0 is cut to, measured at the first assignment (-1: not yet).
static int arg_area = -1;

static void install_write_hook();
// The constructor runs during static initialization and installs the write and pattern-free hooks
// without an explicit call.
static struct WriteHookInstaller {
    WriteHookInstaller() { install_write_hook(); }
} write_hook_installer;

// Every numeric special-variable write goes through here, so each of them takes its value as a
// 32-bit integer.
static int32_t integer_of(Str* value) {
    return static_cast<int32_t>(num_trunc(str_num(value)));
}

// The separators may be unset (null); they read as the empty string.
static void set_text_bytes(Str* s, const char* p, int n) {
    str_set_bytes(s, p ? p : "", p ? n : 0);
}

// The group number a digit variable names; -1 when it is past any possible group.
static int group_number(const char* digits) {
    // Stops at the first non-digit; the full name "12" gives group 12.
    long n = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        n = n * 10 + (*digits - '0');
        if (n > INT_MAX) return -1;
    }
    return static_cast<int>(n);
}

// Group n of the current pattern's last match, as a byte range; false when it is undefined.
static bool group_range(int n, const char** from, const char** to) {
    // Callers have checked cur_pat. Group 0 is the whole match, and n may equal paren_count.
    Regexp* rx = exec_state.cur_pat->regexp;
    if (!rx || n < 0 || n > rx->paren_count || !rx->cap_start || !rx->cap_end) return false;
    const char* s = rx->cap_start[n];
    const char* e = rx->cap_end[n];
    // A group that did not take part in the match has a null bound and reads as undefined.
    if (!s || !e || e < s) return false;
    *from = s;
    *to = e;
    return true;
}

// The name of the symbol `stab`'s body belongs to.
static const char* body_owner_name(Stab* stab) {
    // When the body is shared through a glob alias, self names the symbol the body belongs to, so
    // the format names follow that symbol.
    Stab* self = stab_body(stab)->self;
    return stab_name(self ? self : stab);
}

static Handle* cur_out_handle() {
    // Null when there is no current output handle; every format and page variable then leaves its
    // value or the state alone.
    return io_state.cur_out ? stab_handle_make(io_state.cur_out) : nullptr;
}

// Reads the match variables into `val`; false when there is nothing to read (unchanged).
static bool read_match_var(char name, const char* full, Str* val) {
    // The only caller ignores the result, so with no pattern the variable keeps its last value.
    if (!exec_state.cur_pat || !exec_state.cur_pat->regexp) return false;
    Regexp* rx = exec_state.cur_pat->regexp;
    const char* from;
    const char* to;
    // The prematch runs from cap_base up to the start of group 0; without a match start it is
    // empty rather than undefined.
    if (name == '`') {
        if (!rx->cap_base || !rx->cap_start || !rx->cap_start[0] ||
            rx->cap_start[0] < rx->cap_base) {
            str_set_text(val, "");
            return true;
        }
        str_set_bytes(val, rx->cap_base, static_cast<int>(rx->cap_start[0] - rx->cap_base));
        return true;
    }
    // The postmatch runs from the end of group 0 up to cap_limit.
    if (name == '\'') {
        if (!rx->cap_end || !rx->cap_end[0] || !rx->cap_limit || rx->cap_end[0] > rx->cap_limit) {
            str_set_text(val, "");
            return true;
        }
        str_set_bytes(val, rx->cap_end[0], static_cast<int>(rx->cap_limit - rx->cap_end[0]));
        return true;
    }
    // $& is group 0 and $+ the group last_paren names; a digit variable parses its whole name, so
    // $12 is group 12.
    int n = name == '&' ? 0 : name == '+' ? rx->last_paren : group_number(full);
    if (group_range(n, &from, &to))
        str_set_bytes(val, from, static_cast<int>(to - from));
    else
        str_set_num(val, 0), val->num_ok = 0; // undefined: neither part valid
    return true;
}

Str* magic_read(Str* desc) {
    // Descriptors with a nonzero tag (array length, environment, signal and other elements) have
    // nothing to refresh, so the stored value is returned; a null descriptor reads as str_undef.
    if (!desc || desc->tag != 0) return desc ? stab_val(desc->owner.stab) : str_undef;
    Stab* stab = desc->owner.stab;
    Str* val = stab_val(stab);
    const char* full = stab_name(stab);
    char name = full[0];
    Handle* h;
    switch (name) {
    case '!': {
        // errno is restored after building the message so reading $! does not change it; the value
        // is both the message text and the number.
        int e = errno;
        str_set_text(val, e ? strerror(e) : "");
        val->num = e;
        val->num_ok = 1;
        errno = e;
        break;
    }
    case '#':
        str_set_text(val, io_state.ofmt ? io_state.ofmt : "");
        break;
    case '?':
        // The status is taken as its low 16 bits.
        str_set_num(val, static_cast<uint16_t>(child_status));
        break;
    case '^':
        // Only the one-character name; when the handle names no top format, the default is the
        // owner's name plus "_TOP", e.g. "STDOUT_TOP".
        if (full[1] == 0) {
            h = cur_out_handle();
            if (h && h->top_name) {
                str_set_text(val, h->top_name);
            } else if (io_state.cur_out) {
                str_set_text(val, body_owner_name(io_state.cur_out));
                str_append_text(val, "_TOP");
            }
        }
        break;
    case '~':
        h = cur_out_handle();
        // Without a format name the default is the owner's name of the current output symbol.
        if (h && h->fmt_name)
            str_set_text(val, h->fmt_name);
        else if (io_state.cur_out)
            str_set_text(val, body_owner_name(io_state.cur_out));
        break;
    case '=':
        if ((h = cur_out_handle())) str_set_num(val, h->page_len);
        break;
    case '-':
        if ((h = cur_out_handle())) str_set_num(val, h->lines_left);
        break;
    case '%':
        if ((h = cur_out_handle())) str_set_num(val, h->page);
        break;
    case '.':
        // Without a last-read handle $. keeps its previous value.
        if (io_state.last_read_handle && stab_handle(io_state.last_read_handle))
            str_set_num(val, stab_handle(io_state.last_read_handle)->lines);
        break;
    case '&':
    case '`':
    case '\'':
    case '+':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        read_match_var(name, full, val);
        break;
    case '(':
        str_set_text(val, std::to_string(getgid()).c_str());
        break;
    case ')':
        str_set_text(val, std::to_string(getegid()).c_str());
        break;
    case '<':
        str_set_num(val, getuid());
        break;
    case '>':
        str_set_num(val, geteuid());
        break;
    case ',':
        set_text_bytes(val, io_state.ofs, io_state.ofs_len);
        break;
    case '\\':
        set_text_bytes(val, ors, ors_len);
        break;
    case '[':
        str_set_num(val, array_base);
        break;
    case '|':
        if ((h = cur_out_handle())) str_set_num(val, (h->flags & HF_FLUSH) ? 1 : 0);
        break;
    case '\006': // ^F
        str_set_num(val, io_state.max_sys_fd);
        break;
    case '\011': // ^I
        if (opt_i)
            str_set_text(val, opt_i);
        else
            str_set_num(val, 0), val->num_ok = 0;
        break;
    case '\020': // ^P
        str_set_num(val, opt_d);
        break;
    case '\024': // ^T
        str_set_num(val, base_time);
        break;
    case '\027': // ^W
        str_set_num(val, opt_w);
        break;
    default: // ^D, $*, $/, $0, $: keep the value last assigned
        break;
    }
    return val;
}

// Match and separator variables are measured straight from the pattern and the state; every other
// case builds the value through magic_read and measures that.
size_t magic_length(Str* desc) {
    Stab* stab = desc->owner.stab;
    const char* full = stab_name(stab);
    char name = full[0];
    if (desc->tag == 0) {
        switch (name) {
        case ',':
            return io_state.ofs ? io_state.ofs_len : 0;
        case '\\':
            return ors ? ors_len : 0;
        case '&':
        case '+':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            // With no current pattern this breaks out to magic_read, which leaves the value as it
            // was, so its stored length is reported.
            if (!exec_state.cur_pat || !exec_state.cur_pat->regexp) break;
            const char* from;
            const char* to;
            int n = name == '&'   ? 0
                    : name == '+' ? exec_state.cur_pat->regexp->last_paren
                                  : group_number(full);
            return group_range(n, &from, &to) ? static_cast<size_t>(to - from) : 0;
        }
        case '`': {
            if (!exec_state.cur_pat || !exec_state.cur_pat->regexp) break;
            Regexp* rx = exec_state.cur_pat->regexp;
            // Mirrors read_match_var: the length is cap_start[0] - cap_base, or 0 when the match
            // start is unknown.
            if (!rx->cap_base || !rx->cap_start || !rx->cap_start[0] ||
                rx->cap_start[0] < rx->cap_base)
                return 0;
            return static_cast<size_t>(rx->cap_start[0] - rx->cap_base);
        }
        case '\'': {
            if (!exec_state.cur_pat || !exec_state.cur_pat->regexp) break;
            Regexp* rx = exec_state.cur_pat->regexp;
            if (!rx->cap_end || !rx->cap_end[0] || !rx->cap_limit || rx->cap_end[0] > rx->cap_limit)
                return 0;
            return static_cast<size_t>(rx->cap_limit - rx->cap_end[0]);
        }
        default:
            break;
        }
    }
    return str_length(magic_read(desc));
}

// An id assignment: collected while a list assignment runs, else applied at once. A
// refusal leaves the id as it was and the reason in $!.
static void set_id(int* id, int32_t value, int pending_bit) {
    *id = value;
    // The value is already stored, so ids_apply at the end of the list assignment sees every id
    // that was assigned.
    if (id_pending) {
        id_pending |= pending_bit;
        return;
    }
    ids_apply(pending_bit);
}

void ids_apply(int bits) {
    // Bits 0x01 and 0x02 select uid and euid, 0x10 and 0x20 gid and egid; an unselected id is
    // passed as -1, which setreuid and setregid leave unchanged. E.g. bits 0x21 run setreuid(uid,
    // -1) and setregid(-1, egid).
    if (bits & 0x03)
        setreuid((bits & 0x01) ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1),
                 (bits & 0x02) ? static_cast<uid_t>(euid) : static_cast<uid_t>(-1));
    if (bits & 0x30)
        setregid((bits & 0x10) ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1),
                 (bits & 0x20) ? static_cast<gid_t>(egid) : static_cast<gid_t>(-1));
}

// $0: the value is cut to the area the arguments had at start-up.
static void set_program_name(Str* value) {
    // Measured once: from argv[0] through each later argument that starts right after the previous
    // one's terminating zero. For contiguous "prog" and "-x" the area is 4 + 1 + 2 = 7 bytes.
    if (arg_area < 0) {
        arg_area = 0;
        if (orig_argv && orig_argv[0]) {
            char* end = orig_argv[0] + strlen(orig_argv[0]);
            for (int i = 1; i < orig_argc && orig_argv[i] == end + 1; i++)
                end = orig_argv[i] + strlen(orig_argv[i]);
            arg_area = static_cast<int>(end - orig_argv[0]);
        }
    }
    // Only a value holding text is cut, to at most arg_area bytes, and terminated there.
    if (value->flags && value->len > static_cast<size_t>(arg_area)) {
        value->len = static_cast<size_t>(arg_area);
        value->ptr[arg_area] = 0;
    }
}

static void glob_assign(Stab* stab) {
    // A glob is left as it is; empty or non-text gives the symbol a fresh body, and any other text
    // names a symbol, whose array, hash and handle slots are created before it is copied in.
    if (str_is_glob(stab)) return;
    if (!stab->flags || stab->len == 0) {
        stab_new_body(stab); // the old slots may be shared with an alias
        return;
    }
    std::string name(stab->ptr, stab->len);
    Stab* other = stab_lookup(name.c_str(), STAB_ADD);
    stab_array(other);
    stab_hash(other);
    stab_handle_make(other);
    str_copy(stab, other);
}

static void signal_catch(int posix_sig, siginfo_t* info, void*);

static void install_signal(int n, const char* text) {
    int sig = posix_signals[n];
    // Signals without a POSIX counterpart cannot be installed and are skipped.
    if (!sig) return;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (strcmp(text, "IGNORE") == 0) {
        sa.sa_handler = SIG_IGN;
    } else if (strcmp(text, "DEFAULT") == 0 || !*text) {
        sa.sa_handler = SIG_DFL;
    } else {
        sa.sa_sigaction = signal_catch;
        // SA_RESTART lets system calls interrupted by the catcher resume instead of failing.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
    }
    sigaction(sig, &sa, nullptr);
}

static void signal_write(Str* desc, Str* value) {
    const char* key = desc->ptr ? desc->ptr : "";
    int n = signal_number(key);
    // An unknown name gives n == 0; it warns under -w, and for "ALARM" always.
    if (n == 0 && (opt_w || strcmp(key, "ALARM") == 0)) warning("No such signal: SIG%s", key);
    const char* text = str_get(value);
    if (strcmp(text, "IGNORE") == 0 || strcmp(text, "DEFAULT") == 0 || !*text) {
        if (n) install_signal(n, text);
        return;
    }
    if (n) install_signal(n, text);
    // A handler name without a package separator is qualified into main and stored back, e.g.
    // "catch" becomes "main'catch", which signal_dispatch later looks up.
    if (!strchr(text, '\'')) {
        std::string qualified = std::string("main'") + text;
        str_set_text(value, qualified.c_str());
    }
}

static void breakpoint_write(Str* desc, Str* value) {
    bool on;
    // Text is true unless empty or exactly "0" ("00" is true); a value without text is true when
    // nonzero.
    if (value->flags)
        on = value->len > 1 || (value->len == 1 && value->ptr[0] != '0');
    else
        on = str_num(value) != 0;
    Stab* stab = desc->owner.stab;
    // The descriptor's key is the line number; the statement is reached through the link of that
    // line's element in the symbol's array.
    int line = atoi(desc->ptr ? desc->ptr : "0");
    Str* elem = stab_body(stab)->array ? array_fetch(stab_body(stab)->array, line, 0) : nullptr;
    Cmd* cmd = elem && elem->link ? reinterpret_cast<Cmd*>(elem->link->owner.stab) : nullptr;
    if (!cmd) {
        warning("Can't break at that line\n");
        return;
    }
    // Only the low six bits are replaced, with 15 when on and 14 when off; the higher flags are
    // kept.
    cmd->flags = static_cast<uint16_t>((cmd->flags & ~0x3F) | (on ? 15 : 14));
}

static void write_kind0(Stab* stab, Str* value) {
    const char* full = stab_name(stab);
    Handle* h;
    switch (full[0]) {
    case '\004': // ^D
        break;
    case '\006':
        io_state.max_sys_fd = integer_of(value);
        break;
    case '\011':
        free(opt_i);
        // Unset when the value holds neither text nor a valid number.
        opt_i = value->flags || value->num_ok ? save_text(str_get(value)) : nullptr;
        break;
    case '\020': {
        int n = integer_of(value);
        // Turning ^P on keeps the script's last pattern aside and turning it off brings it back,
        // so the debugger's matches do not replace it.
        if (n != opt_d) {
            if (opt_d)
                script_last_pat = exec_state.last_pat;
            else
                exec_state.last_pat = script_last_pat;
        }
        opt_d = static_cast<int16_t>(n);
        break;
    }
    case '\024':
        base_time = integer_of(value);
        break;
    case '\027':
        opt_w = static_cast<uint8_t>(integer_of(value));
        break;
    case '.':
        if (localizing) save_sptr(&io_state.last_read_handle);
        break;
    case '^':
        if (full[1] != 0 || !(h = cur_out_handle())) break;
        free(h->top_name);
        h->top_name = save_text(str_get(value));
        h->top_stab = stab_lookup(h->top_name, STAB_ADD);
        break;
    case '~':
        if (!(h = cur_out_handle())) break;
        free(h->fmt_name);
        h->fmt_name = save_text(str_get(value));
        h->fmt_stab = stab_lookup(h->fmt_name, STAB_ADD);
        break;
    case '=':
        if ((h = cur_out_handle())) h->page_len = integer_of(value);
        break;
    case '%':
        if ((h = cur_out_handle())) h->page = integer_of(value);
        break;
    case '-':
        if ((h = cur_out_handle())) {
            int32_t n = integer_of(value);
            // A negative count is stored as 0.
            h->lines_left = n < 0 ? 0 : n;
        }
        break;
    case '|':
        if ((h = cur_out_handle())) {
            h->flags &= ~HF_FLUSH;
            if (str_num(value) != 0) h->flags |= HF_FLUSH;
        }
        break;
    case '*':
        match_options.multi_line = integer_of(value) != 0;
        break;
    case '/':
        if (value->flags) {
            // rs points into the value's own text and is not copied; an empty separator selects
            // paragraph mode with "\n\n".
            rs = value->ptr;
            rs_len = value->len;
            if (rs_len == 0) {
                rs = "\n\n";
                rs_len = 2;
                rs_para = 1;
            } else {
                rs_para = 0;
            }
            rs_char = static_cast<uint8_t>(rs[rs_len - 1]);
        } else {
            // 511 lies above every byte value, so it can match no byte.
            rs_char = 511;
            rs_len = 1;
            rs_para = 0;
        }
        break;
    case '\\': {
        free(ors);
        const char* p = str_get(value);
        // Copied with value->len, so zero bytes inside the separator are kept.
        ors = save_bytes(p, value->len);
        ors_len = value->len;
        break;
    }
    case ',': {
        free(io_state.ofs);
        const char* p = str_get(value);
        io_state.ofs = save_bytes(p, value->len);
        io_state.ofs_len = value->len;
        break;
    }
    case '#':
        free(io_state.ofmt);
        io_state.ofmt = save_text(str_get(value));
        break;
    case '[':
        array_base = integer_of(value);
        break;
    case '?':
        child_status = static_cast<uint16_t>(integer_of(value));
        break;
    case '!':
        errno = integer_of(value);
        break;
    case '<':
        set_id(&uid, integer_of(value), 0x01);
        break;
    case '>':
        set_id(&euid, integer_of(value), 0x02);
        break;
    case '(':
        set_id(&gid, integer_of(value), 0x10);
        break;
    case ')':
        set_id(&egid, integer_of(value), 0x20);
        break;
    case ':':
        // chop_set points into the value's text and is not copied.
        chop_set = str_get(value);
        break;
    case '0':
        if (full[1] == 0) set_program_name(value);
        break;
    default:
        break;
    }
}

// An assignment to an lvalue substr or vec: the remembered range of the target is replaced.
// The right side may have changed the target since (another lvalue of the same target, an
// assignment to it): a substr range is cut to what the target holds now.
static void write_range(Str* target, Str* value) {
    int kind = value->tag;
    // Tag and link are cleared first, turning the value into a plain one before the target is
    // written.
    value->tag = 0;
    value->link = nullptr;
    if (target == str_undef) return;
    if (kind == 'v') {
        vec_store(target, value);
    } else {
        RangeStr* r = range_str(value);
        const char* p = str_get(value);
        if (!(target->flags & SF_VALID)) str_text(target);
        int len = static_cast<int>(target->len);
        // With a 5-byte target, offset 7 and length 3 give offset 5 and n 0 (an append); offset 2
        // and length 10 give n 3.
        int offset = static_cast<int>(std::min<int64_t>(r->offset, len));
        int n = r->length < len - offset ? r->length : len - offset;
        str_insert(target, offset, n, p, static_cast<int>(value->len));
    }
    // Runs after the insert, so the target's own magic sees its new contents.
    str_magic_set(target);
}

void magic_write(Str* desc, Str* value) {
    if (!desc || value == str_undef) return;
    // An lvalue substr or vec value carries tag 's' or 'v', and the descriptor is then its target.
    if (value->tag == 's' || value->tag == 'v') {
        write_range(desc, value);
        return;
    }
    switch (desc->tag) {
    case 0: {
        Stab* stab = desc->owner.stab;
        // Only symbols marked SB_VMAGIC mirror interpreter state.
        if (stab_body(stab)->body_flags & SB_VMAGIC) write_kind0(stab, value);
        break;
    }
    case '#': {
        Stab* stab = desc->owner.stab;
        // The value wraps to 32 bits like every subscript; below the first element the
        // array is empty.
        int64_t fill = static_cast<int64_t>(integer_of(value)) - array_base;
        // With array_base 0, assigning 3 gives fill 3; with array_base 1 it gives 2; -5 is clamped
        // to -1.
        array_set_fill(stab_array(stab), static_cast<int>(std::clamp<int64_t>(fill, -1, INT_MAX)));
        break;
    }
    case '*':
        glob_assign(desc->owner.stab);
        break;
    case 'E': {
        // The key is taken by its length, so the name is copied into a terminated string before it
        // is passed on.
        std::string name(desc->ptr ? desc->ptr : "", desc->len);
        env_set(name.data(), str_get(value));
        break;
    }
    case 'S':
        signal_write(desc, value);
        break;
    case 'D': {
        // an element of a hash bound to a DBM file
        Hash* h = stab_body(desc->owner.stab)->hash;
        const char* p = str_get(value);
        if (h && h->dbm)
            dbm_file_store(h->dbm, desc->ptr ? desc->ptr : "", desc->len, p, value->len);
        break;
    }
    case 'L':
        breakpoint_write(desc, value);
        break;
    default:
        break;
    }
}

// A freed pattern (a redefined subroutine's, an eval's) no longer supplies $&, $1 or an
// empty pattern.
static void forget_pattern(Spat* spat) {
    // Each of the three references to the pattern is cleared so none is left pointing at freed
    // memory.
    if (exec_state.cur_pat == spat) exec_state.cur_pat = nullptr;
    if (exec_state.last_pat == spat) exec_state.last_pat = nullptr;
    if (script_last_pat == spat) script_last_pat = nullptr;
}

static void install_write_hook() {
    magic_write_hook = magic_write;
    spat_free_hook = forget_pattern;
}

int signal_number(const char* name) {
    // Linear search from 1; 0 means no such signal.
    for (int i = 1; i < SIGNAL_COUNT; i++)
        if (strcmp(signal_names[i], name) == 0) return i;
    return 0;
}

static void signal_catch(int posix_sig, siginfo_t* info, void*) {
    int n = 0;
    // Maps the POSIX number back to the table's index, the last matching entry winning.
    for (int i = 1; i < SIGNAL_COUNT; i++)
        if (posix_signals[i] == posix_sig) n = i;
    // A fault raised by the program itself cannot wait for a safe point.
    if (n == 0 || (info && info->si_code > 0 &&
                   (posix_sig == SIGSEGV || posix_sig == SIGFPE || posix_sig == SIGILL))) {
        signal(posix_sig, SIG_DFL);
        raise(posix_sig);
        return;
    }
    signal_arrived[n] = 1;
    signal_pending = 1;
}

void signal_run_pending() {
    // Pending is cleared before the scan, so a signal arriving during a dispatch sets it again and
    // the outer loop makes another pass.
    while (signal_pending) {
        signal_pending = 0;
        for (int i = 1; i < SIGNAL_COUNT; i++) {
            if (signal_arrived[i]) {
                signal_arrived[i] = 0;
                signal_dispatch(i);
            }
        }
    }
}

// Fetching the %SIG element adds it when missing; with no live sub the signal is dropped, with a
// warning under -w.
void signal_dispatch(int sig) {
    int mark = save_mark();
    int old_floor = temps_floor;
    const char* sig_name = signal_names[sig];
    Stab* sig_stab = sig_symbol ? sig_symbol : stab_lookup("SIG", STAB_ADD_MULTI);
    Str* handler = hash_fetch(stab_hash(sig_stab), sig_name, static_cast<int>(strlen(sig_name)), 1);
    Stab* sub_stab = stab_lookup(str_get(handler), STAB_ADD);
    Sub* sub = live_sub(stab_body(sub_stab)->sub);
    if (!sub) {
        if (opt_w) {
            Str* name = str_new(0);
            stab_full_name(name, sub_stab);
            warning("SIG%s handler \"%s\" not defined.\n", sig_name, str_get(name));
            str_free(name);
        }
        return;
    }
    CallFrame* frame = save_call();
    frame->sub = sub;
    frame->stab = sub_stab;
    frame->prev = cur_call;
    frame->prev_cmd = cur_cmd;
    frame->old_args = stab_body(default_symbol)->array;
    frame->args = array_new(default_symbol);
    // The handler gets the signal's name as its only argument in @_.
    array_push(frame->args, str_from_text(sig_name, 0));
    frame->depth = sub->depth;
    frame->context = CX_SCALAR;
    frame->has_args = 1;
    stab_body(default_symbol)->array = frame->args;
    cur_call = frame;
    sub->depth++;
    // A recursive entry saves the sub's locals listed in save_list before the body runs again.
    if (sub->depth > 1 && sub->save_list && sub->save_list->fill > 0)
        save_list(sub->save_list->items, sub->save_list->fill);
    if (sub->depth >= 100 && opt_w) {
        Str* name = str_new(0);
        stab_full_name(name, sub_stab);
        warning("Deep recursion on subroutine \"%s\"", str_get(name));
        str_free(name);
    }
    // The floor is raised to the current top for the call and restored afterwards.
    temps_floor = temps_top;
    int sp = value_stack->fill;
    // The handler's value is discarded; an sp below -1 is raised to -1.
    cmd_exec(sub->body, CX_SCALAR, sp < -1 ? -1 : sp);
    temps_floor = old_floor;
    // restorelist unwinds everything saved since the mark, including the call frame and the
    // locals.
    restorelist(mark);
}

// Names keep their case: on this platform environment names are case-sensitive, and
// upper-casing would let $ENV{'path'} replace PATH.
void env_set(char* name, const char* value) {
    // With writeback off, %ENV changes stay in the hash and the process environment is left alone;
    // a null value removes the name.
    if (!env_writeback) return;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

void env_clear() {
    if (env_writeback) clearenv();
}

void signals_reset() {
    // Every signal with a POSIX counterpart goes back to its default action.
    for (int i = 1; i < SIGNAL_COUNT; i++)
        if (posix_signals[i]) signal(posix_signals[i], SIG_DFL);
}
