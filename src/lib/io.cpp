// File handles: open in all its forms, close, eof, tell/seek, ioctl, the ARGV walk with
// in-place editing, print, stat and the file tests, truncate, unlink/chmod/utime, exec,
// and the directory operations.
#include "lib/io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "data/array.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "lib/ops.h"
#include "platform/directory.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "tree/arg.h"

// printf formats through sprintf; until that module is linked in, printf is refused.
void do_sprintf(Str* result, int n, Str** args) __attribute__((weak));

static_assert(STAT_KIND_STAT == OP_STAT && STAT_KIND_LSTAT == OP_LSTAT);

// The walk starts with no failure recorded and no in-place edit under way; next_argv and
// finish_edit fill and clear it as files are read.
ArgvWalk argv_walk = {false, nullptr, {}, {}};

// Handles that were opened for writing, with the name they were opened under: they are
// written out at exit.
struct OutputHandle {
    // Not owned here: handle_free removes the entry before the handle itself is freed.
    Handle* h;
    // Copied at open time so the exit warnings in io_exit can name the handle.
    std::string name;
};
// Holds one entry per handle, since note_output renames an existing entry instead of adding a
// second; io_exit closes every entry that still has an output stream.
static std::vector<OutputHandle> output_handles;

// The last stat, lstat or file-test result, reused by the "_" handle; stat_result of -1 means the
// buffer holds nothing valid.
struct stat stat_buf;
int stat_result = -1;
int stat_kind = STAT_KIND_STAT;
// Set when the cache came from an open handle and null when it came from a name; stat_name is
// emptied in the handle case.
Stab* stat_stab = nullptr;
Str* stat_name = nullptr;

// The temporary file of an in-place edit takes the place of its original, or goes away when
// the edit is not complete.
static void finish_edit(bool complete) {
    // The pointer stays valid until edit_temp is cleared at the end, after its last use.
    const char* temp = argv_walk.edit_temp.c_str();
    // A rename that fails turns the edit into an incomplete one, so the temporary file is removed
    // instead of being left next to the original.
    if (complete && rename(temp, argv_walk.edit_target.c_str()) != 0) {
        warning("Can't do inplace edit on %s: %s", argv_walk.edit_target.c_str(), strerror(errno));
        argv_walk.failed = true;
        complete = false;
    }
    if (!complete) unlink(temp);
    // The path registered by start_edit is dropped, because after the rename or the unlink that
    // name no longer exists.
    temp_guard_set(nullptr);
    argv_walk.edit_out = nullptr;
    argv_walk.edit_temp.clear();
    argv_walk.edit_target.clear();
}

// Closes both streams of a handle the way close does; true when no close failed.
static bool close_streams(Handle* h) {
    bool ok = true;
    // Decided before the streams are cleared below: only the stream recorded as the in-place edit
    // target triggers finish_edit.
    FILE* edit = argv_walk.edit_out && h->in_fp == argv_walk.edit_out ? h->in_fp : nullptr;
    if (h->kind == '|') {
        // A pipe is closed through the pipe service and its wait status becomes child_status; any
        // nonzero status counts as a failed close.
        child_status = static_cast<uint16_t>(pipe_close(h->in_fp));
        ok = child_status == 0;
    } else if (h->kind != '-') {
        // A separate output stream exists for the 's' kind and character devices (see
        // open_handle); closing it only when distinct avoids closing one FILE twice.
        if (h->out_fp && h->out_fp != h->in_fp && stream_close(h->out_fp) == EOF) ok = false;
        if (stream_close(h->in_fp) == EOF) ok = false;
    }
    h->in_fp = h->out_fp = nullptr;
    // The rename happens only after the stream is closed, so the temporary file is complete when
    // it replaces the original.
    if (edit) finish_edit(ok);
    return ok;
}

// Registers handle_free as the release hook during static initialization, before any handle can be
// freed.
static struct HandleFreeInstaller {
    HandleFreeInstaller() { handle_free_hook = handle_free; }
} handle_free_installer;

// Releases everything a handle owns: its streams through close_streams, its directory, its
// output_handles entry and its name buffers, then the handle itself.
void handle_free(Handle* h) {
    if (!h) return;
    if (h->in_fp) close_streams(h);
    if (h->dir) closedir(h->dir);
    for (size_t i = 0; i < output_handles.size(); i++)
        if (output_handles[i].h == h)
            output_handles.erase(output_handles.begin() + static_cast<long>(i));
    free(h->top_name);
    free(h->fmt_name);
    free(h);
}

// An absent symbol yields an empty name, so warnings can print it without a null check.
static const char* handle_name(Stab* stab) {
    return stab ? stab_name(stab) : "";
}

// The "_" handle of the main table stands for the stat cache rather than for a file.
static bool is_underscore(Stab* stab) {
    return stab && strcmp(stab_name(stab), "_") == 0 && stab_table(stab) == main_table;
}

static void skip_spaces(const char*& p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f')
        p++;
}

// ">&N", ">&NAME" and the "<&" forms: a new stream on a duplicate of that descriptor.
static FILE* open_duplicate(const char* p, const char* mode, char& kind) {
    int fd;
    skip_spaces(p);
    if (isdigit(static_cast<unsigned char>(*p))) {
        fd = atoi(p);
    } else {
        Stab* src = stab_lookup(p, 0);
        Handle* sh = stab_handle(src);
        if (!sh) {
            // A name with no handle fails with EINVAL before any descriptor is touched.
            errno = EINVAL;
            return nullptr;
        }
        // The 's' kind passes on to the new handle, so open_handle gives it a separate output
        // stream as well.
        if (sh->kind == 's') kind = 's';
        // A closed source yields -1; dup then fails and null is returned.
        fd = sh->in_fp ? fileno(sh->in_fp) : -1;
    }
    int dup_fd = dup(fd);
    if (dup_fd < 0) return nullptr;
    FILE* fp = fdopen(dup_fd, mode);
    // When fdopen fails the duplicated descriptor would otherwise leak.
    if (!fp) close(dup_fd);
    return fp;
}

// The file part of ">name", ">>name" and "<name": a duplicate, a standard stream or a file.
static FILE* open_target(const char* p, const char* mode, FILE* std_stream, char& kind) {
    // Whitespace after "&" is skipped inside open_duplicate.
    if (*p == '&') return open_duplicate(p + 1, mode, kind);
    skip_spaces(p);
    // A lone "-" means the standard stream, with kind '-' so close_streams never closes it.
    if (p[0] == '-' && p[1] == '\0') {
        kind = '-';
        return std_stream;
    }
    return fopen(p, mode);
}

// Remembers a handle opened for writing, under the name it was opened as.
static void note_output(Handle* h, Stab* stab) {
    // A reopened handle keeps its single entry but takes the name it was opened under this time.
    for (OutputHandle& o : output_handles)
        if (o.h == h) {
            o.name = stab_name(stab);
            return;
        }
    output_handles.push_back({h, stab_name(stab)});
}

// open: `name` carries its mode ("<f", ">f", "cmd |", ...), or, with `literal_mode` ("r" or "w"),
// the file's exact name opened with that mode.
static bool open_handle(Stab* stab, const char* name, int len, const char* literal_mode) {
    // In the mode form trailing whitespace is dropped, so "<data.txt  " opens "data.txt"; a
    // literal name keeps every byte.
    std::string copy(name, len);
    while (!literal_mode && !copy.empty() && isspace(static_cast<unsigned char>(copy.back())))
        copy.pop_back();

    // The handle is created when the symbol has none yet.
    Handle* h = stab_handle_make(stab);
    // The previous streams come back on failure unless they were closed here.
    FILE *prev_in = h->in_fp, *prev_out = h->out_fp;
    char prev_kind = h->kind;
    // Becomes false only when the previous streams are closed below, after which they cannot be
    // restored on failure.
    bool prev_open = true;
    FILE *kept_in = nullptr, *kept_out = nullptr;
    if (h->in_fp) {
        if (h->kind == '-') {
            // standard streams given by "-" stay open
        } else if (fileno(h->in_fp) <= io_state.max_sys_fd) {
            kept_in = h->in_fp;
            kept_out = h->out_fp;
        } else {
            prev_open = false;
            if (!close_streams(h))
                fprintf(stderr, "Warning: unable to close filehandle %s properly.\n",
                        stab_name(stab));
        }
        // Cleared in every case so the handle does not point at old streams while the new one is
        // opened.
        h->in_fp = h->out_fp = nullptr;
    }

    const char* p = copy.c_str();
    size_t n = copy.size();
    std::string mode;
    bool writing = false;
    bool plus = false;
    // A leading '+' asks for read and write, as in "+<f" giving "r+" or "+>f" giving "w+"; a name
    // ending in '|' keeps its '+', and n > 1 requires something after it.
    if (!literal_mode && *p == '+' && n > 1 && p[n - 1] != '|') {
        plus = true;
        writing = true; // read and write: the handle gets an output stream too
        p++;
        n--;
    }
    // The first character decides the form; the branches below replace it with the final kind
    // where it differs.
    char kind = *p;
    FILE* fp = nullptr;
    if (literal_mode) {
        writing = *literal_mode == 'w';
        kind = writing ? '>' : '<';
        fp = fopen(p, literal_mode);
    } else if (*p == '|') {
        p++;
        skip_spaces(p);
        fp = pipe_open(p, "w");
        writing = true;
    } else if (*p == '>') {
        writing = true;
        p++;
        // ">>f" appends, with kind 'a'; a plain ">f" truncates.
        if (*p == '>') {
            p++;
            kind = 'a';
            mode = "a";
        } else {
            mode = "w";
        }
        if (plus) mode += '+';
        fp = open_target(p, mode.c_str(), stdout, kind);
    } else if (*p == '<') {
        p++;
        skip_spaces(p);
        mode = plus ? "r+" : "r";
        fp = open_target(p, mode.c_str(), stdin, kind);
    } else if (n > 0 && p[n - 1] == '|') {
        std::string cmd(p, n - 1);
        while (!cmd.empty() && isspace(static_cast<unsigned char>(cmd.back())))
            cmd.pop_back();
        const char* c = cmd.c_str();
        skip_spaces(c);
        fp = pipe_open(c, "r");
        kind = '|';
    } else {
        kind = '<';
        skip_spaces(p);
        if (p[0] == '-' && p[1] == '\0') {
            fp = stdin;
            kind = '-';
        } else {
            fp = fopen(p, "r");
        }
    }

    struct stat st;
    bool failed = !fp;
    if (failed) {
        // The newline hint is given only under -w and only for failed reads.
        if (opt_w && kind == '<' && memchr(copy.data(), '\n', copy.size()))
            warning("Unsuccessful %s on filename containing newline", "open");
    } else if (kind != '|' && kind != '-' && kind != 0) {
        if (fstat(fileno(fp), &st) < 0) {
            fclose(fp);
            fp = nullptr;
            failed = true;
        } else if (!kept_in) {
            // A kept descriptor skips this because the new stream is closed after being moved onto
            // it.
            stream_buffer(fp); // pipes have theirs from the pipe service
        }
    }
    // On failure the handle gets back its previous streams and kind, or is marked closed with kind
    // ' ' when those were already closed.
    if (failed) {
        if (prev_open) {
            h->in_fp = prev_in;
            h->out_fp = prev_out;
            h->kind = prev_kind;
        } else {
            h->kind = ' ';
        }
        return false;
    }

    // For example reopening STDOUT as ">log": log opens on descriptor 5, dup2 moves it onto 1, the
    // stream on 5 is closed and the handle keeps the old FILE now writing to log.
    if (kept_in) {
        // The new file takes over the old descriptor, so STDOUT stays on descriptor 1.
        if (kept_out) fflush(kept_out);
        // Pending output is flushed before the old descriptor is replaced, so it reaches the old
        // file rather than the new one.
        if (kept_out && kept_out != kept_in) stream_close(kept_out);
        int old_fd = fileno(kept_in);
        int new_fd = fileno(fp);
        if (new_fd != old_fd) {
            dup2(new_fd, old_fd);
            pipe_retarget(fp, kept_in);
            stream_close(fp);
        }
        // Buffered bytes of the old file are discarded and its end-of-file and error flags reset,
        // so the first read or write sees the new file.
        __fpurge(kept_in);
        clearerr(kept_in);
        fp = kept_in;
    }

    h->in_fp = fp;
    h->kind = kind;
    if (writing) {
        // Character devices and the 's' kind get a second stream on a duplicated descriptor, so
        // reading and writing do not share one FILE's buffer and position.
        bool chr = kind == '>' && fstat(fileno(fp), &st) == 0 && S_ISCHR(st.st_mode);
        if (kind == 's' || chr) {
            int out_fd = dup(fileno(fp));
            h->out_fp = out_fd < 0 ? nullptr : fdopen(out_fd, "w");
            // Without the output stream the open is undone completely and the handle is left
            // closed.
            if (!h->out_fp) {
                if (out_fd >= 0) close(out_fd);
                stream_close(fp);
                h->in_fp = nullptr;
                h->kind = ' ';
                return false;
            }
        } else {
            h->out_fp = fp;
        }
        // Every handle opened for writing is noted here so io_exit can flush and close it.
        note_output(h, stab);
    }
    return true;
}

bool do_open(Stab* stab, const char* name, int len) {
    return open_handle(stab, name, len, nullptr);
}

// The extension is appended as given: "notes.txt" with ".bak" gives "notes.txt.bak".
std::string backup_name(const char* name, const char* ext) {
    return std::string(name) + ext;
}

// Opens a file of the argument list on the <> handle: an existing file is read as it is
// named (">x" is read, "cmd |" is not run); only another name gets open's mode rules. A
// directory is refused. A failure is reported with its cause.
static bool open_argv_file(Stab* stab, const std::string& name) {
    struct stat st;
    // An existing file, other than "-", is opened by its exact name in read mode, so a file really
    // named ">x" is read, never truncated.
    bool literal = name != "-" && stat(name.c_str(), &st) == 0;
    int len = static_cast<int>(name.size());
    bool ok = literal ? open_handle(stab, name.data(), len, "r") : do_open(stab, name.data(), len);
    Handle* h = stab_handle(stab);
    // Directories are refused after opening; errno is set after the close so the report shows
    // EISDIR.
    if (ok && h->kind != '|' && fstat(fileno(h->in_fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        do_close(stab, false);
        errno = EISDIR;
        ok = false;
    }
    if (!ok) fprintf(stderr, "Can't open %s: %s\n", name.c_str(), strerror(errno));
    return ok;
}

// In-place editing of the file open on ARGV: with a backup extension the original moves
// to the backup name and is read from there while ARGVOUT writes the name anew; without one
// ARGVOUT writes a temporary file in the same directory that replaces the original once
// complete. False when the file is skipped (reported).
static bool start_edit(const std::string& fname, const struct stat& st) {
    std::string out;
    // A non-empty extension keeps a backup; an empty one edits through a temporary file.
    if (*opt_i) {
        std::string backup = backup_name(fname.c_str(), opt_i);
        struct stat bst;
        // When the backup name already is the same file (same device and inode), the rename would
        // not separate the two, so the file is skipped.
        if (stat(backup.c_str(), &bst) == 0 && bst.st_dev == st.st_dev && bst.st_ino == st.st_ino) {
            warning("Can't do inplace edit: %s > 14 characters", backup.c_str());
            return false;
        }
        // An older backup of the same name is removed first.
        unlink(backup.c_str());
        // The ARGV stream keeps reading through its open descriptor after the rename.
        if (rename(fname.c_str(), backup.c_str()) != 0) {
            warning("Can't do inplace edit on %s: %s", fname.c_str(), strerror(errno));
            return false;
        }
        // The open stream still reads the original, now under the backup name.
        if (!open_handle(io_state.argv_out, fname.data(), static_cast<int>(fname.size()), "w")) {
            warning("Can't do inplace edit on %s: %s", fname.c_str(), strerror(errno));
            return false;
        }
        // The mask 07777 copies permission bits plus setuid, setgid and sticky bits from the
        // original.
        fchmod(fileno(stab_handle(io_state.argv_out)->in_fp), st.st_mode & 07777);
        return true;
    }
    // The temporary file goes in the same directory so the final rename stays within one file
    // system: "a/b.txt" uses "a/", a bare "b.txt" uses ".".
    size_t slash = fname.rfind('/');
    std::string dir = slash == std::string::npos ? "." : fname.substr(0, slash + 1);
    char temp[4096];
    int fd = temp_file_create_in(dir.c_str(), "tn", temp, sizeof temp);
    if (fd < 0) {
        warning("Can't do inplace edit on %s: %s", fname.c_str(), strerror(errno));
        return false;
    }
    fchmod(fd, st.st_mode & 07777);
    // A failed chown is ignored; the edit proceeds with the editing user owning the file.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // kept as the editing user's file
    }
    // ARGVOUT gets a duplicate of the descriptor, so the original can be closed right after; errno
    // is saved first because close may change it.
    std::string dup = ">&" + std::to_string(fd);
    bool ok = do_open(io_state.argv_out, dup.data(), static_cast<int>(dup.size()));
    int err = errno;
    close(fd);
    if (!ok) {
        unlink(temp);
        warning("Can't do inplace edit on %s: %s", fname.c_str(), strerror(err));
        return false;
    }
    // Recording the edit stream lets close_streams recognize ARGVOUT's stream and finish_edit
    // rename the temporary file over the original.
    temp_guard_set(temp);
    argv_walk.edit_out = stab_handle(io_state.argv_out)->in_fp;
    argv_walk.edit_temp = temp;
    argv_walk.edit_target = fname;
    return true;
}

// Shifts names off the ARGV array until one opens, copying each into the ARGV scalar first;
// failures set argv_walk.failed and move on. Returns the new stream, or null once the list is
// empty.
FILE* next_argv(Stab* stab) {
    // ARGVOUT is looked up on first use.
    if (!io_state.argv_out) io_state.argv_out = stab_lookup("ARGVOUT", 1);
    Array* av = stab_array(stab);
    Handle* h = stab_handle_make(stab);
    while (av->fill >= 0) {
        Str* arg = array_shift(av);
        Str* val = stab_val(stab);
        str_copy(val, arg);
        str_magic_set(val);
        str_free(arg);
        std::string fname(str_get(val), val->len);
        if (!open_argv_file(stab, fname)) {
            argv_walk.failed = true;
            continue;
        }
        // Without -i the file is simply read.
        if (!opt_i) return h->in_fp;
        // Standard input cannot be edited in place; its output goes to STDOUT.
        if (fname == "-") {
            io_state.default_out = io_state.stdout_stab;
            return h->in_fp;
        }
        struct stat st;
        fstat(fileno(h->in_fp), &st);
        bool regular = S_ISREG(st.st_mode);
        if (!regular) warning("Can't do inplace edit: %s is not a regular file", fname.c_str());
        // A non-regular file or a failed edit setup marks the walk failed and closes ARGV without
        // resetting its line count before trying the next name.
        if (!regular || !start_edit(fname, st)) {
            argv_walk.failed = true;
            do_close(stab, false);
            continue;
        }
        // While editing, default output goes to ARGVOUT.
        io_state.default_out = io_state.argv_out;
        return h->in_fp;
    }
    // Closing ARGVOUT at the end completes the last edit through close_streams and restores STDOUT
    // as the default.
    if (opt_i) {
        do_close(io_state.argv_out, false);
        io_state.default_out = io_state.stdout_stab;
    }
    return nullptr;
}

// Writes out a standard stream at exit; false when that failed for another reason than a
// reader that went away.
static bool flush_standard(FILE* fp) {
    // A prior stream error or a failing flush counts, unless errno shows EPIPE or the reader of
    // the descriptor has gone away; errno is cleared so a stale EPIPE cannot excuse a failure.
    bool bad = ferror(fp) != 0;
    errno = 0;
    if (fflush(fp) != 0) bad = true;
    return !bad || errno == EPIPE || reader_gone(fileno(fp));
}

void io_exit(int status, bool complete) {
    // A second call skips the cleanup and only exits, so a failure during cleanup that calls
    // io_exit again cannot repeat it.
    static bool exiting = false;
    if (!exiting) {
        exiting = true;
        // An interrupted exit removes the temporary file of an edit in progress instead of letting
        // it replace the original.
        if (!complete && argv_walk.edit_out) finish_edit(false);
        bool ok = true;
        // What the script printed comes before what its pipe commands still print.
        fflush(stdout);
        // Standard streams are skipped here and flushed last; a failed pipe close or EPIPE is not
        // reported as an unclosed handle.
        for (size_t i = 0; i < output_handles.size(); i++) {
            Handle* h = output_handles[i].h;
            if (!h->out_fp || h->out_fp == stdout || h->out_fp == stderr) continue;
            bool pipe = h->kind == '|';
            errno = 0;
            if (!close_streams(h) && !pipe && errno != EPIPE) {
                fprintf(stderr, "Warning: unable to close filehandle %s properly.\n",
                        output_handles[i].name.c_str());
                ok = false;
            }
        }
        if (!flush_standard(stdout)) {
            fprintf(stderr, "Warning: unable to close filehandle %s properly.\n", "STDOUT");
            ok = false;
        }
        if (!flush_standard(stderr)) ok = false;
        // A close failure changes a successful status 0 into 1 but never overrides a nonzero
        // status.
        if (!ok && status == 0) status = 1;
    }
    exit(status);
}

// A null symbol means ARGV for close and eof.
static Stab* argv_stab() {
    // Kept by the start-up when the script names ARGV: eof() runs once a line in filters.
    return argv_symbol ? argv_symbol : stab_lookup("ARGV", 0);
}

// Returns false when nothing was open; an explicit close resets the line count, while the ARGV
// walk keeps it running across files.
bool do_close(Stab* stab, bool explicit_close) {
    if (!stab) stab = argv_stab();
    if (!stab) {
        errno = EBADF;
        return false;
    }
    Handle* h = stab_handle(stab);
    if (!h) {
        if (opt_w && explicit_close) warning("Close on unopened file <%s>", stab_name(stab));
        return false;
    }
    bool ok = false;
    if (h->in_fp) ok = close_streams(h);
    h->in_fp = h->out_fp = nullptr;
    if (explicit_close) h->lines = 0;
    // Kind ' ' marks the handle closed, as open_handle does after a failed open.
    h->kind = ' ';
    return ok;
}

// With no handle given, eof walks ARGV: at the end of one file the next is opened and checked, so
// eof is true only when every remaining file is empty or fails to open.
bool do_eof(Stab* stab) {
    bool walk = !stab;
    if (!stab) stab = argv_stab();
    Handle* h = stab_handle(stab);
    if (!h) return true;
    io_state.last_read_handle = stab;
    while (h->in_fp) {
        // Bytes still in the stream's buffer: not at the end, nothing to read and put back.
        if (h->in_fp->_IO_read_ptr < h->in_fp->_IO_read_end) return false;
        // Otherwise one character is read and pushed back, which leaves the stream where it was.
        int c = getc(h->in_fp);
        if (c != EOF) {
            ungetc(c, h->in_fp);
            return false;
        }
        // A named handle just reports the end of its current file.
        if (!walk) return true;
        if (!next_argv(stab)) return true;
    }
    return true;
}

// Unopened handles give -1 with EBADF; a successful tell also makes this the last read handle.
long do_tell(Stab* stab) {
    Handle* h = stab_handle(stab);
    if (!h || !h->in_fp) {
        if (opt_w) warning("tell() on unopened file");
        errno = EBADF;
        return -1;
    }
    io_state.last_read_handle = stab;
    return ftell(h->in_fp);
}

bool do_seek(Stab* stab, long pos, int whence) {
    Handle* h = stab_handle(stab);
    if (!h || !h->in_fp) {
        if (opt_w) warning("seek() on unopened file");
        errno = EBADF;
        return false;
    }
    // fseek returns 0 on success and -1 on failure.
    return fseek(h->in_fp, pos, whence) >= 0;
}

// Runs fcntl or ioctl on the handle's descriptor, passing either the value's number or its string
// as a buffer.
int do_ctl(int op, Stab* stab, int func, Str* arg) {
    Handle* h = stab_handle(stab);
    if (!h || !h->in_fp) {
        errno = EBADF;
        return -1;
    }
    // A value with any flags set, or without a valid number, is passed as a buffer; otherwise its
    // number is passed as a long.
    bool buffer = arg->flags || !arg->num_ok;
    if (buffer) {
        str_get(arg);
        // The buffer is at least 256 bytes: a 10-byte string grows to 257 bytes with len 256, and
        // the byte at ptr[256] holds the sentinel.
        if (arg->len < 256) {
            str_grow(arg, 257);
            arg->len = 256;
        } else {
            str_grow(arg, arg->len + 1u);
        }
        arg->ptr[arg->len] = 17; // sentinel: the call must not write past the string
    }
    int fd = fileno(h->in_fp);
    int rc;
    if (op == OP_FCNTL)
        rc = buffer ? fcntl(fd, func, arg->ptr) : fcntl(fd, func, static_cast<long>(arg->num));
    else
        rc = buffer ? ioctl(fd, func, arg->ptr) : ioctl(fd, func, static_cast<long>(arg->num));
    if (buffer) {
        // A changed sentinel means the call wrote past the string, which is fatal; otherwise the
        // terminator is restored.
        if (arg->ptr[arg->len] != 17) fatal_error("Return value overflowed string");
        arg->ptr[arg->len] = 0;
    }
    return rc;
}

// $# must hold exactly one floating conversion; anything else would read arguments
// that are not there.
static bool number_format_ok(const char* f) {
    int conversions = 0;
    for (const char* p = f; *p; p++) {
        if (*p != '%') continue;
        p++;
        if (*p == '%') continue;
        while (*p && strchr("-+ #0", *p))
            p++;
        while (isdigit(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '.') {
            p++;
            while (isdigit(static_cast<unsigned char>(*p)))
                p++;
        }
        if (!*p || !strchr("eEfFgG", *p)) return false;
        conversions++;
    }
    return conversions == 1;
}

// A null stream fails with EBADF; a null value prints nothing and succeeds.
bool do_print(Str* str, FILE* fp) {
    if (!fp) {
        if (opt_w) warning("print to unopened file");
        errno = EBADF;
        return false;
    }
    if (!str) return true;
    // The number format applies only to nonzero numbers, whether the numeric value is valid or the
    // string looks like a number; zero prints as its text.
    if (io_state.ofmt && number_format_ok(io_state.ofmt) &&
        ((str->num_ok && str->num != 0.0) ||
         (str != str_undef && looks_like_number(str) && str_num(str) != 0.0))) {
        return fprintf(fp, io_state.ofmt, str_num(str)) >= 0 && !ferror(fp);
    }
    // Only a value of a symbol body's length can be a glob.
    if ((str->flags & SF_VALID) && str->len == STAB_BODY_LEN && str_is_glob(str)) {
        Str* name = str_new(0);
        stab_full_name(name, stab_body(str)->self);
        bool ok = stream_put(fp, '*') && stream_write(fp, name->ptr, name->len);
        str_free(name);
        return ok && !ferror_unlocked(fp);
    }
    const char* text = str_get(str);
    // The undefined value prints nothing.
    size_t len = str == str_undef ? 0 : str->len;
    if (len && !stream_write(fp, text, len)) return false;
    return !ferror_unlocked(fp);
}

// Prints stack items arglast[1]+1 through arglast[2], with the field separator between items and
// the record separator once at the end.
bool do_aprint(Arg* node, FILE* fp, int* arglast) {
    if (!fp) {
        if (opt_w) warning("print to unopened file");
        errno = EBADF;
        return false;
    }
    Str** st = value_stack->items;
    int first = arglast[1] + 1;
    int last = arglast[2];
    if (node->op == OP_PRINTF) {
        // The weak symbol is null unless the sprintf module is linked in.
        if (!do_sprintf) fatal_error("printf is not available yet");
        // The formatted text goes into the node's result and is printed through do_print.
        do_sprintf(node->result, last - first + 1, st + first);
        return do_print(node->result, fp);
    }
    for (int i = first; i <= last; i++) {
        if (i > first && io_state.ofs_len && !stream_write(fp, io_state.ofs, io_state.ofs_len))
            return false;
        if (!print_value(value_stack->items[i], fp)) return false;
    }
    if (ors_len && !stream_write(fp, ors, ors_len)) return false;
    return true;
}

// The handle a stat-like op names: a bareword or an unevaluated symbol operand.
static bool names_handle(Arg* node) {
    // A node with no operands cannot name a handle.
    if (node->count < 1) return false;
    int type = handle_operand(node).type;
    return (type & A_MASK) == A_WORD || ((type & A_NOEVAL) && (type & A_MASK) == A_STAB);
}

static void warn_newline(const char* name, size_t len, const char* what) {
    if (opt_w && memchr(name, '\n', len))
        warning("Unsuccessful %s on filename containing newline", what);
}

// The name string is created on first use and overwritten afterwards.
static void set_stat_name(const char* text, int len) {
    if (!stat_name) stat_name = str_new(0);
    str_set_bytes(stat_name, text, len);
}

// Stat (or lstat for `kind` LSTAT) of the file named by `str` into the cache.
static int stat_by_name(Str* str, int kind) {
    const char* name = str_get(str);
    stat_stab = nullptr;
    set_stat_name(name, str->len);
    stat_kind = kind;
    bool link = kind == STAT_KIND_LSTAT;
    stat_result = link ? lstat(name, &stat_buf) : stat(name, &stat_buf);
    if (stat_result < 0) warn_newline(name, str->len, link ? "lstat" : "stat");
    return stat_result;
}

// Scalar context pushes yes or no; list context pushes nothing on failure, or 13 values: 11 fields
// of the stat buffer followed by two empty strings.
int do_stat(Str* str, Arg* node, int context, int* arglast) {
    int sp = arglast[0];
    bool ok;
    if (names_handle(node)) {
        Stab* stab = handle_operand(node).stab;
        // "_" reuses the cached result without a new system call.
        if (is_underscore(stab)) {
            ok = stat_result >= 0;
        } else {
            stat_stab = stab;
            set_stat_name("", 0);
            Handle* h = stab_handle(stab);
            // An unopened handle gives -1 without a warning.
            stat_result = (h && h->in_fp) ? fstat(fileno(h->in_fp), &stat_buf) : -1;
            ok = stat_result >= 0;
        }
    } else {
        ok = stat_by_name(str, node->op == OP_LSTAT ? STAT_KIND_LSTAT : STAT_KIND_STAT) >= 0;
    }
    if (context != CX_LIST) {
        stack_room(sp + 1);
        value_stack->items[++sp] = ok ? str_yes : str_no;
        return sp;
    }
    if (!ok) return sp;
    stack_room(sp + 13);
    const double values[] = {
        static_cast<double>(stat_buf.st_dev),   static_cast<double>(stat_buf.st_ino),
        static_cast<double>(stat_buf.st_mode),  static_cast<double>(stat_buf.st_nlink),
        static_cast<double>(stat_buf.st_uid),   static_cast<double>(stat_buf.st_gid),
        static_cast<double>(stat_buf.st_rdev),  static_cast<double>(stat_buf.st_size),
        static_cast<double>(stat_buf.st_atime), static_cast<double>(stat_buf.st_mtime),
        static_cast<double>(stat_buf.st_ctime)};
    for (double v : values)
        value_stack->items[++sp] = str_make_temp(str_from_num(v));
    value_stack->items[++sp] = str_make_temp(str_from_text("", 0));
    value_stack->items[++sp] = str_make_temp(str_from_text("", 0));
    return sp;
}

// Answers the stat behind the file tests: "_" returns the cache, a handle is fstat'ed (with a -w
// warning when unopened), and anything else is a name.
int cached_stat(Arg* node, Str* str) {
    if (names_handle(node)) {
        Stab* stab = handle_operand(node).stab;
        if (is_underscore(stab)) return stat_result;
        Handle* h = stab_handle(stab);
        stat_stab = stab;
        set_stat_name("", 0);
        stat_kind = STAT_KIND_STAT;
        if (h && h->in_fp) return stat_result = fstat(fileno(h->in_fp), &stat_buf);
        if (opt_w) warning("Stat on unopened file <%s>", handle_name(stab));
        return stat_result = -1;
    }
    return stat_by_name(str, STAT_KIND_STAT);
}

// "-l _" is fatal unless the cache came from an lstat, and -l on a real handle is always fatal.
int cached_lstat(Arg* node, Str* str) {
    if (names_handle(node)) {
        if (is_underscore(handle_operand(node).stab)) {
            if (stat_kind != STAT_KIND_LSTAT)
                fatal_error("The stat preceding -l _ wasn't an lstat");
            return stat_result;
        }
        fatal_error("You can't use -l on a filehandle");
    }
    return stat_by_name(str, STAT_KIND_LSTAT);
}

// Answers -T and -B from the first 512 bytes and refreshes the stat cache with the file opened.
Str* text_or_binary(Arg* node, Str* str) {
    const char* name;
    int name_len;
    if (names_handle(node)) {
        Stab* stab = handle_operand(node).stab;
        if (is_underscore(stab)) {
            if (!stat_name) stat_name = str_new(0);
            name = str_get(stat_name);
            name_len = stat_name->len;
        } else {
            Handle* h = stab_handle(stab);
            if (h && h->in_fp) fatal_error("-T and -B not implemented on filehandles");
            if (opt_w) warning("Test on unopened file <%s>", handle_name(stab));
            errno = EBADF;
            return nullptr;
        }
    } else {
        name = str_get(str);
        name_len = str->len;
    }
    // The name is copied into a terminated string before open.
    std::string path(name, name_len);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        warn_newline(path.data(), path.size(), "open");
        return nullptr;
    }
    stat_stab = nullptr;
    set_stat_name(path.data(), static_cast<int>(path.size()));
    stat_kind = STAT_KIND_STAT;
    stat_result = fstat(fd, &stat_buf);
    unsigned char buf[512];
    ssize_t len = read(fd, buf, sizeof buf);
    close(fd);
    bool text;
    // An unreadable or empty file answers yes to both tests, except -T on a directory.
    if (len <= 0) {
        text = !(stat_result >= 0 && S_ISDIR(stat_buf.st_mode) && node->op == OP_FTTEXT);
        return text ? str_yes : str_no;
    }
    long odd = 0;
    for (ssize_t i = 0; i < len; i++) {
        unsigned char c = buf[i];
        // A zero byte adds the whole length, which always exceeds the 10 percent limit and makes
        // the file binary.
        if (c == 0) {
            odd += len;
            break;
        }
        if (c >= 128)
            odd++;
        else if (c < 32 && !strchr("\n\r\b\t\f\033", c))
            odd++;
    }
    // Binary when more than a tenth of the bytes are odd: with 100 bytes, 11 odd bytes give 110 >
    // 100, binary, while 10 give 100, text.
    bool binary = odd * 10 > len;
    text = node->op == OP_FTTEXT ? !binary : binary;
    return text ? str_yes : str_no;
}

// Pushes yes or no; the length comes from arglast[1]+1, and a bareword names a handle while
// anything else is a path.
int do_truncate(Str* str, Arg* node, int context, int* arglast) {
    (void)context;
    int sp = arglast[0];
    Str* length = value_stack->items[arglast[1] + 1];
    off_t size = static_cast<off_t>(str_num(length));
    bool ok;
    if ((handle_operand(node).type & A_MASK) == A_WORD) {
        Handle* h = stab_handle(handle_operand(node).stab);
        // The stream is flushed first so buffered writes cannot land beyond the new size.
        ok = h && h->in_fp && fflush(h->in_fp) == 0 && ftruncate(fileno(h->in_fp), size) == 0;
    } else {
        // Changing the size needs write access; a read-only open would always fail.
        const char* name = str_get(value_stack->items[sp + 1]);
        int fd = open(name, O_WRONLY);
        ok = fd >= 0 && ftruncate(fd, size) == 0;
        if (fd >= 0) close(fd);
    }
    (void)str;
    stack_room(sp + 1);
    value_stack->items[++sp] = ok ? str_yes : str_no;
    return sp;
}

// Applies unlink, chmod or utime to every named file and returns how many succeeded.
int apply(int op, int* arglast) {
    Str** st = value_stack->items;
    int first = arglast[1] + 1;
    int last = arglast[2];
    int done = 0;
    if (op == OP_UNLINK) {
        for (int i = first; i <= last; i++) {
            const char* name = str_get(st[i]);
            struct stat st_buf;
            // Unless opt_U is set, names that cannot be lstat'ed or that are directories are
            // skipped without being counted.
            if (!opt_U && (lstat(name, &st_buf) < 0 || S_ISDIR(st_buf.st_mode))) continue;
            if (unlink(name) == 0) done++;
        }
    } else if (op == OP_CHMOD) {
        if (first > last) return 0;
        // The first item is the mode, so chmod(0644, "a", "b") applies mode 420 to two files and
        // returns at most 2.
        mode_t mode = static_cast<mode_t>(str_num(st[first]));
        for (int i = first + 1; i <= last; i++)
            if (chmod(str_get(st[i]), mode) == 0) done++;
    } else if (op == OP_UTIME) {
        // utime needs the access and modification times as its first two items before any file.
        if (last - first < 1) return 0;
        struct utimbuf times;
        times.actime = static_cast<time_t>(str_num(st[first]));
        times.modtime = static_cast<time_t>(str_num(st[first + 1]));
        for (int i = first + 2; i <= last; i++)
            if (utime(str_get(st[i]), &times) == 0) done++;
    }
    return done;
}

// Replaces the process with the command; a return value of -1 means every exec attempt failed.
int do_exec(char* cmd) {
    std::string line(cmd);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // All stdio buffers are flushed because the exec discards anything still buffered.
    fflush(nullptr);
    // Without shell metacharacters the line is split on whitespace and run directly.
    if (!needs_shell(line.c_str())) {
        std::vector<char*> argv;
        char* save = nullptr;
        for (char* w = strtok_r(line.data(), " \t\n\r\f\v", &save); w;
             w = strtok_r(nullptr, " \t\n\r\f\v", &save))
            argv.push_back(w);
        if (argv.empty()) return -1;
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // ENOEXEC falls back to the shell; the line is rebuilt because strtok_r wrote terminators
        // into it.
        if (errno != ENOEXEC) return -1;
        line = cmd;
        if (!line.empty() && line.back() == '\n') line.pop_back();
    }
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    return -1;
}

// Execs the list items directly with no shell; a non-empty `really` replaces the program path
// while argv[0] stays the first item.
int do_aexec(Str* really, int* arglast) {
    Str** st = value_stack->items;
    int first = arglast[1] + 1;
    int last = arglast[2];
    if (first > last) return -1;
    std::vector<std::string> words;
    // Copies keep the argv pointers valid until execvp; null items become empty strings.
    for (int i = first; i <= last; i++)
        words.emplace_back(st[i] ? str_get(st[i]) : "");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const char* prog = argv[0];
    if (really && str_get(really)[0]) prog = str_get(really);
    fflush(nullptr);
    execvp(prog, argv.data());
    return -1;
}

int change_dir(const char* path) {
    return chdir(path);
}

// Each directory op pushes one result, except list-context readdir, which pushes every remaining
// entry.
int do_dirop(int op, Stab* stab, int context, int* arglast) {
    int sp = arglast[0];
    Handle* h = stab_handle_make(stab);
    stack_room(sp + 1);
    // Ops other than opendir on a handle with no directory push undef, setting EBADF only when
    // errno holds no earlier error.
    if (!h->dir && op != OP_OPENDIR) {
        if (!errno) errno = EBADF;
        value_stack->items[++sp] = str_undef;
        return sp;
    }
    switch (op) {
    case OP_OPENDIR: {
        // A directory already open on the handle is closed before the new one replaces it.
        if (h->dir) closedir(h->dir);
        h->dir = opendir(str_get(value_stack->items[arglast[1] + 1]));
        value_stack->items[++sp] = h->dir ? str_yes : str_no;
        return sp;
    }
    case OP_READDIR:
        if (context == CX_LIST) {
            while (struct dirent* e = readdir(h->dir)) {
                stack_room(sp + 1);
                value_stack->items[++sp] = str_make_temp(str_from_text(e->d_name, 0));
            }
            return sp;
        } else {
            struct dirent* e = readdir(h->dir);
            value_stack->items[++sp] = e ? str_make_temp(str_from_text(e->d_name, 0)) : str_undef;
            return sp;
        }
    case OP_CLOSEDIR:
        closedir(h->dir);
        h->dir = nullptr;
        value_stack->items[++sp] = str_undef;
        return sp;
    case OP_TELLDIR: {
        // A position may need all 64 bits: it travels as decimal text.
        long pos = telldir(h->dir);
        value_stack->items[++sp] =
            pos < 0 ? str_undef : str_make_temp(str_from_text(std::to_string(pos).c_str(), 0));
        return sp;
    }
    case OP_SEEKDIR: {
        Str* v = value_stack->items[arglast[1] + 1];
        // seekdir parses the text form when the value has flags set, otherwise uses its number.
        long pos = v->flags ? strtol(str_get(v), nullptr, 10) : static_cast<long>(str_num(v));
        seekdir(h->dir, pos);
        value_stack->items[++sp] = str_yes;
        return sp;
    }
    // Every remaining op rewinds the directory.
    default:
        rewinddir(h->dir);
        value_stack->items[++sp] = str_yes;
        return sp;
    }
}

// Wherever the file routines are linked in, the library's op families are installed.
static struct LibOpsInstaller {
    LibOpsInstaller() { lib_install_ops(); }
} lib_ops_installer;
