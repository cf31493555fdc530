// Processes and signals, links and ownership, process groups and priorities, users and
// groups, crypt and times. Each op calls the system and reports a failure as a false result
// with the reason in $!; the ops on lists (kill, chown) count what succeeded.
#include "lib/op_system.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data/hash.h"
#include "exec/magic.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/options.h"
#include "exec/eval.h"
#include "lib/io.h"
#include "platform/dbm.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tree/arg.h"

// The length comes from the value rather than from a terminating NUL, so embedded zero bytes
// survive; the undefined value always yields an empty string.
std::string operand_text(Frame& f, int k) {
    Str* v = operand(f, k);
    const char* p = str_get(v);
    return std::string(p, v == str_undef ? 0 : v->len);
}

long long operand_int(Frame& f, int k) {
    return num_trunc(str_num(operand(f, k)));
}

static std::string text_of(Frame& f, int k) {
    return operand_text(f, k);
}
static long long int_of(Frame& f, int k) {
    return operand_int(f, k);
}

// Operand 1 of a one-operand op, or $_ when it has none.
static std::string arg_or_default(Frame& f) {
    // Without an operand, the text of $_ is used, so for example `readlink` alone reads the link
    // named by $_.
    if (item_given(f.node)) return text_of(f, 1);
    return str_get(stab_val(default_symbol));
}

static int return_undef(Frame& f) {
    return return_str(f, str_undef);
}

int return_truth_num(Frame& f, bool yes) {
    return return_num(f, yes ? 1 : 0);
}

int return_bytes(Frame& f, const std::string& bytes) {
    // The bytes go into the frame's own result value, and return_set hands that value back as the
    // op's result.
    str_set_bytes(f.str, bytes.data(), static_cast<int>(bytes.size()));
    return return_set(f);
}

static void push_temp(int& sp, Str* v) {
    stack_room(sp + 1);
    value_stack->items[++sp] = str_make_temp(v);
}

int return_record(Frame& f, bool found, const std::vector<std::string>& fields, int scalar_field) {
    if (f.context == CX_LIST) {
        // In list context the fields are pushed as temporaries above arglast[0], and the new stack
        // top is the result; when nothing was found the top stays at arglast[0], which makes an
        // empty list.
        int sp = f.arglast[0];
        if (found)
            for (const std::string& field : fields)
                push_temp(sp, str_from_text(field.data(), static_cast<int>(field.size())));
        return sp;
    }
    if (!found) return return_undef(f);
    return return_bytes(f, fields[scalar_field]);
}

bool handle_attach(Stab* stab, int fd, char kind) {
    if (!stab) {
        close(fd);
        errno = EBADF;
        return false;
    }
    // Commands the script starts later must not hold our end open.
    if (fd > io_state.max_sys_fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The handle's previous streams are closed before the new ones are made, so reopening a handle
    // never leaves the old descriptor open.
    do_close(stab, false);
    Handle* h = stab_handle_make(stab);
    FILE* in = fdopen(fd, kind == '>' ? "w" : "r");
    if (!in) {
        // errno is saved first because close can overwrite the reason fdopen failed.
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    // For '>' the one write stream serves as both in_fp and out_fp, so handle_fd still finds a
    // descriptor for write-only handles.
    FILE* out = kind == '<' ? nullptr : in;
    if (kind == 's') {
        // A socket gets a second descriptor so that each FILE owns and closes its own descriptor;
        // closing one stream then cannot pull the descriptor from under the other.
        int second = dup(fd);
        out = second < 0 ? nullptr : fdopen(second, "w");
        if (!out) {
            int e = errno;
            if (second >= 0) close(second);
            fclose(in);
            errno = e;
            return false;
        }
        if (second > io_state.max_sys_fd) fcntl(second, F_SETFD, FD_CLOEXEC);
    }
    h->in_fp = in;
    h->out_fp = out;
    h->kind = kind;
    h->lines = 0;
    return true;
}

int handle_fd(Stab* stab) {
    Handle* h = stab_handle(stab);
    if (!h || !h->in_fp) {
        errno = EBADF;
        return -1;
    }
    return fileno(h->in_fp);
}

static int op_fork(Frame& f) {
    int pid = sys_fork();
    if (pid < 0) return return_undef(f);
    // The child refreshes $$ with its own pid, because the value it inherited is still the
    // parent's.
    if (pid == 0)
        if (Stab* self = stab_lookup("$", 0)) str_set_num(stab_val(self), getpid());
    return return_num(f, pid);
}

static int op_wait(Frame& f) {
    int status = 0;
    // wait is waitpid(-1, 0), which blocks for any child; waitpid takes its pid and flags from the
    // operands.
    int pid = f.op == OP_WAIT ? -1 : static_cast<int>(int_of(f, 1));
    int flags = f.op == OP_WAIT ? 0 : static_cast<int>(int_of(f, 2));
    int r = sys_wait(pid, flags, &status);
    // Only a reaped child updates child_status, kept to 16 bits; a failure (-1) or a non-blocking
    // 0 leaves the previous status in place.
    if (r > 0) child_status = static_cast<uint16_t>(status);
    return return_num(f, r);
}

// The signal a kill names: a number, or a name from the signal table with an optional
// "SIG" in front; a leading '-' signals process groups. False when the name is unknown.
static bool kill_signal(Str* v, int& sig, bool& group) {
    const char* text = str_get(v);
    group = false;
    const char* p = text;
    if (*p == '-') {
        group = true;
        p++;
    }
    // A numeric signal is read from the whole text, sign included, and the sign alone decides the
    // group flag; for example "-9" gives n = -9, so sig is 9 and group is true.
    if (!isalpha(static_cast<unsigned char>(*p))) {
        long long n = num_trunc(str_num(v));
        group = n < 0;
        sig = static_cast<int>(n < 0 ? -n : n);
        return true;
    }
    // "SIGTERM" and "TERM" name the same signal; an unknown name maps to 0, which is reported as
    // failure.
    if (strncmp(p, "SIG", 3) == 0) p += 3;
    sig = signal_posix(signal_number(p));
    return sig != 0;
}

static int op_kill(Frame& f) {
    int first = f.arglast[1] + 1;
    int last = f.arglast[2];
    // The first value is the signal and the rest are pids; an empty list signals nothing and
    // reports 0.
    if (first > last) return return_num(f, 0);
    int sig;
    bool group;
    if (!kill_signal(value_stack->items[first], sig, group)) {
        errno = EINVAL;
        // An unknown signal name sends nothing to any process and returns a count of 0, with
        // EINVAL in $!.
        return return_num(f, 0);
    }
    int done = 0;
    for (int i = first + 1; i <= last; i++) {
        long long pid = num_trunc(str_num(value_stack->items[i]));
        // A group signal negates the pid so that kill addresses the process group; with pid 1234
        // the call is kill(-1234, sig).
        if (kill(static_cast<pid_t>(group ? -pid : pid), sig) == 0) done++;
    }
    return return_num(f, done);
}

static int op_chown(Frame& f) {
    int first = f.arglast[1] + 1;
    int last = f.arglast[2];
    // The first two values are the uid and gid and the rest are files; fewer than two values
    // reports 0. For example (0, 0, "a", "b") tries two files.
    if (last - first < 1) return return_num(f, 0);
    uid_t uid = static_cast<uid_t>(num_trunc(str_num(value_stack->items[first])));
    gid_t gid = static_cast<gid_t>(num_trunc(str_num(value_stack->items[first + 1])));
    int done = 0;
    for (int i = first + 2; i <= last; i++)
        if (chown(str_get(value_stack->items[i]), uid, gid) == 0) done++;
    return return_num(f, done);
}

static int op_pipe(Frame& f) {
    Stab* reader = frame_handle(f, 1);
    Stab* writer = frame_handle(f, 2);
    int fds[2];
    // Both handles are checked before pipe() runs, so a bad handle never leaks a fresh pair of
    // descriptors.
    if (!reader || !writer) {
        errno = EBADF;
        return return_truth_num(f, false);
    }
    if (pipe(fds) < 0) return return_truth_num(f, false);
    if (!handle_attach(reader, fds[0], '<')) {
        // handle_attach has already closed the read end on failure, so only the write end is
        // closed here. If attaching the writer fails instead, the reader stays attached.
        close(fds[1]);
        return return_truth_num(f, false);
    }
    return return_truth_num(f, handle_attach(writer, fds[1], '>'));
}

static int op_umask(Frame& f) {
    if (!item_given(f.node)) {
        // umask cannot be read without setting it, so it is set to 0 and the old mask is restored
        // at once.
        mode_t old = umask(0);
        umask(old);
        return return_num(f, old);
    }
    // Only the permission bits of the operand are passed to umask; the previous mask is returned.
    return return_num(f, umask(static_cast<mode_t>(int_of(f, 1)) & 0777));
}

static int op_readlink(Frame& f) {
    std::string path = arg_or_default(f);
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return return_undef(f);
    // readlink does not NUL-terminate its result, so exactly n bytes are taken.
    return return_bytes(f, std::string(buf, static_cast<size_t>(n)));
}

static int op_flock(Frame& f) {
    Stab* stab = frame_handle(f, 1);
    int fd = handle_fd(stab);
    if (fd < 0) return return_truth_num(f, false);
    // What was written under the lock reaches the file before the lock goes.
    Handle* h = stab_handle(stab);
    // An unflushed buffer would otherwise be written after another process had taken the lock.
    if (h->out_fp) fflush(h->out_fp);
    int r;
    do {
        r = flock(fd, static_cast<int>(int_of(f, 2)));
    } while (r < 0 && errno == EINTR);
    return return_truth_num(f, r == 0);
}

static int op_times(Frame& f) {
    double t[4];
    process_times(t);
    // Scalar context returns only the first of the four values; list context pushes all four in
    // order.
    if (f.context != CX_LIST) return return_num(f, t[0]);
    int sp = f.arglast[0];
    for (double x : t)
        push_temp(sp, str_from_num(x));
    return sp;
}

static int op_users(Frame& f) {
    DbRecord rec;
    bool found = false;
    switch (f.op) {
    case OP_GPWNAM:
        found = pw_by_name(text_of(f, 1).c_str(), rec);
        break;
    case OP_GPWUID:
        found = pw_by_uid(static_cast<long>(int_of(f, 1)), rec);
        break;
    case OP_GPWENT:
        found = pw_next(rec);
        break;
    case OP_GGRNAM:
        found = gr_by_name(text_of(f, 1).c_str(), rec);
        break;
    case OP_GGRGID:
        found = gr_by_gid(static_cast<long>(int_of(f, 1)), rec);
        break;
    case OP_GGRENT:
        found = gr_next(rec);
        break;
    case OP_SPWENT:
        // The rewind and end ops return 1 without checking the underlying call.
        pw_rewind();
        return return_num(f, 1);
    case OP_EPWENT:
        pw_end();
        return return_num(f, 1);
    case OP_SGRENT:
        gr_rewind();
        return return_num(f, 1);
    default:
        // Any op that reaches this switch without being matched above is treated as ending the
        // group enumeration.
        gr_end();
        return return_num(f, 1);
    }
    // By name the scalar is the id; otherwise the name.
    return return_record(f, found, rec, f.op == OP_GPWNAM || f.op == OP_GGRNAM ? 2 : 0);
}

// dbmopen(%HASH, NAME, MODE) binds the hash to a DBM file (created with MODE unless MODE is
// undefined); dbmclose(%HASH) unbinds it.
static int op_dbm(Frame& f) {
    Stab* stab = aggregate_operand(f.node).stab;
    if (!stab) {
        errno = EBADF;
        return return_truth_num(f, false);
    }
    Hash* h = stab_hash(stab);
    if (f.op == OP_DBMCLOSE) {
        // Closing a hash that has no bound file fails with EBADF instead of doing nothing.
        if (!h->dbm) {
            errno = EBADF;
            return return_truth_num(f, false);
        }
        hash_bind_dbm(h, nullptr, nullptr);
        return return_truth_num(f, true);
    }
    if (hash_is_table(h)) { // a package's symbol table cannot be a file's cache
        errno = EINVAL;
        return return_truth_num(f, false);
    }
    Str* m = operand(f, 3);
    // A MODE with neither flags nor a numeric value counts as undefined and becomes -1.
    int mode = m == str_undef || (!m->flags && !m->num_ok) ? -1 : static_cast<int>(int_of(f, 3));
    DbmFile* db = dbm_file_open(text_of(f, 2).c_str(), mode);
    if (!db) return return_truth_num(f, false);
    // The hash keeps both the open file and its symbol, and dbmclose later unbinds them by passing
    // nulls.
    hash_bind_dbm(h, db, stab);
    return return_truth_num(f, true);
}

int system_op(Frame& f) {
    switch (f.op) {
    case OP_DBMOPEN:
    case OP_DBMCLOSE:
        return op_dbm(f);
    case OP_FORK:
        return op_fork(f);
    case OP_WAIT:
    case OP_WAITPID:
        return op_wait(f);
    case OP_KILL:
        return op_kill(f);
    case OP_ALARM: {
        std::string secs = arg_or_default(f);
        // The seconds are read as a float and then truncated, so "2.9" sets a 2-second alarm; the
        // result is the time that was left on the previous alarm.
        return return_num(f, alarm(static_cast<unsigned>(str_atof(secs.c_str()))));
    }
    case OP_PIPE:
        return op_pipe(f);
    case OP_UMASK:
        return op_umask(f);
    case OP_CHOWN:
        return op_chown(f);
    case OP_LINK:
    case OP_SYMLINK: {
        std::string from = text_of(f, 1);
        std::string to = text_of(f, 2);
        int r =
            f.op == OP_LINK ? link(from.c_str(), to.c_str()) : symlink(from.c_str(), to.c_str());
        return return_truth_num(f, r == 0);
    }
    case OP_READLINK:
        return op_readlink(f);
    case OP_GETPPID:
        return return_num(f, getppid());
    case OP_GETPGRP: {
        // Pid 0 asks getpgid for the calling process's own group.
        pid_t pid = item_given(f.node) ? static_cast<pid_t>(int_of(f, 1)) : 0;
        pid_t r = getpgid(pid);
        return r < 0 ? return_undef(f) : return_num(f, r);
    }
    case OP_SETPGRP:
        return return_truth_num(
            f, setpgid(static_cast<pid_t>(int_of(f, 1)), static_cast<pid_t>(int_of(f, 2))) == 0);
    case OP_GETPRIORITY: {
        // errno is cleared first because -1 is a valid priority; only a -1 with errno set counts
        // as failure.
        errno = 0;
        int r = getpriority(static_cast<__priority_which_t>(int_of(f, 1)),
                            static_cast<id_t>(int_of(f, 2)));
        return r == -1 && errno ? return_undef(f) : return_num(f, r);
    }
    case OP_SETPRIORITY:
        return return_truth_num(f, setpriority(static_cast<__priority_which_t>(int_of(f, 1)),
                                               static_cast<id_t>(int_of(f, 2)),
                                               static_cast<int>(int_of(f, 3))) == 0);
    case OP_CHROOT:
        return return_truth_num(f, chroot(arg_or_default(f).c_str()) == 0);
    case OP_FLOCK:
        return op_flock(f);
    case OP_TIMES:
        return op_times(f);
    case OP_CRYPT: {
        std::string out;
        if (!sys_crypt(text_of(f, 1).c_str(), text_of(f, 2).c_str(), out)) return return_undef(f);
        return return_bytes(f, out);
    }
    case OP_GETLOGIN: {
        const char* name = login_name();
        // Without a login name the result is undefined rather than an empty string.
        return name ? return_bytes(f, name) : return_undef(f);
    }
    default:
        // Every op not listed above, including the user and group lookups, goes to op_users.
        return op_users(f);
    }
}
