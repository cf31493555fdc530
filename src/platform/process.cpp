// Processes and pipes. A pipe's command starts when the pipe is opened and runs beside the
// script; closing the pipe waits for it.
#include "platform/process.h"
#include "platform/directory.h"
#include "platform/stream.h"

#include "data/array.h"
#include "data/str.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

uint16_t child_status = 0;
PipeRec* open_pipes = nullptr;
bool cleanup_registered = false;

const char* command_interpreter() {
    const char* comspec = getenv("COMSPEC");
    return (comspec && *comspec) ? comspec : "/bin/sh";
}

pid_t process_start(const char* prog, char* const argv[], bool search, const FdMap* maps, int n) {
    // The child shares our descriptors: what we printed so far must come first.
    fflush(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t* use = nullptr;
    if (n > 0) {
        posix_spawn_file_actions_init(&actions);
        for (int i = 0; i < n; i++)
            posix_spawn_file_actions_adddup2(&actions, maps[i].fd, maps[i].child_fd);
        use = &actions;
    }
    pid_t pid;
    // The path search runs in a child that shares our memory and leaves the error of every
    // directory it tried in errno: a start that succeeds must not look like a failure ($!,
    // the exit status of a later die).
    int saved_errno = errno;
    int rc = search ? posix_spawnp(&pid, prog, use, nullptr, argv, environ)
                    : posix_spawn(&pid, prog, use, nullptr, argv, environ);
    if (use) posix_spawn_file_actions_destroy(use);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    errno = saved_errno;
    return pid;
}

int process_wait(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int process_exit_code(int raw) {
    if (raw == -1) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

static int start_and_wait(const char* prog, char* const argv[], bool search) {
    pid_t pid = process_start(prog, argv, search);
    if (pid < 0) return -1;
    int saved_errno = errno;
    int status = process_exit_code(process_wait(pid));
    if (status != -1) errno = saved_errno;
    return status;
}

int run_command(const char* line) {
    const char* interp = command_interpreter();
    char* argv[] = {const_cast<char*>(interp), const_cast<char*>("-c"), const_cast<char*>(line),
                    nullptr};
    return start_and_wait(interp, argv, false);
}

int run_program(const char* prog, char* const argv[], bool search) {
    return start_and_wait(prog, argv, search);
}

FILE* pipe_open(const char* command, const char* mode) {
    if (!cleanup_registered) {
        if (atexit(pipe_cleanup) != 0) return nullptr;
        cleanup_registered = true;
    }
    if (mode[0] != 'r' && mode[0] != 'w') return nullptr;
    bool reading = mode[0] == 'r';
    int fds[2];
    // Close-on-exec: no later command holds our end, so closing it ends the command's input.
    if (pipe2(fds, O_CLOEXEC) < 0) return nullptr;
    int ours = reading ? fds[0] : fds[1];
    int theirs = reading ? fds[1] : fds[0];
    FdMap map{theirs, reading ? 1 : 0};
    if (theirs == map.child_fd) {
        // Already on the descriptor the command needs: a copy keeps it from closing at exec.
        map.fd = fcntl(theirs, F_DUPFD_CLOEXEC, 3);
        close(theirs);
        theirs = map.fd;
        if (theirs < 0) {
            close(ours);
            return nullptr;
        }
    }
    const char* interp = command_interpreter();
    char* argv[] = {const_cast<char*>(interp), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    pid_t pid = process_start(interp, argv, false, &map, 1);
    int err = errno;
    close(theirs);
    FILE* fp = nullptr;
    if (pid >= 0 && !(fp = fdopen(ours, reading ? "r" : "w"))) err = errno;
    PipeRec* rec = fp ? static_cast<PipeRec*>(malloc(sizeof(PipeRec))) : nullptr;
    if (!rec) {
        if (fp)
            fclose(fp);
        else
            close(ours);
        if (pid >= 0) process_wait(pid);
        errno = err;
        return nullptr;
    }
    stream_buffer(fp);
    *rec = PipeRec{fp, pid, reading ? 0 : 1, open_pipes};
    open_pipes = rec;
    errno = err;
    return fp;
}

// Close a stream with SIGPIPE held back: a command that went away makes the close fail
// instead of ending us.
static int close_holding_sigpipe(FILE* fp) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    int rc = stream_close(fp);
    int err = errno;
    if (!was_pending) {
        struct timespec none = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &none);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return rc;
}

int pipe_close(FILE* fp) {
    if (!fp) return -1;
    PipeRec** link = &open_pipes;
    while (*link && (*link)->fp != fp)
        link = &(*link)->next;
    PipeRec* rec = *link;
    if (!rec) return -1;
    *link = rec->next;
    int result = 0;
    if (rec->mode == 1) {
        // What the script printed before comes before what the command prints.
        fflush(stdout);
        if (close_holding_sigpipe(rec->fp) != 0) result = -1;
        if (process_exit_code(process_wait(rec->pid)) != 0) result = -1;
    } else {
        if (stream_close(rec->fp) != 0) result = -1;
        process_wait(rec->pid);
    }
    free(rec);
    return result;
}

void pipe_cleanup() {
    PipeRec* rec = open_pipes;
    while (rec) {
        PipeRec* next = rec->next;
        if (rec->fp) pipe_close(rec->fp);
        rec = next;
    }
    // Commands whose pipe a reopen took over end once the live ones have.
    while ((rec = open_pipes)) {
        open_pipes = rec->next;
        process_wait(rec->pid);
        free(rec);
    }
}

bool pipe_is_open(FILE* fp) {
    for (PipeRec* rec = open_pipes; rec; rec = rec->next)
        if (fp && rec->fp == fp) return true;
    return false;
}

void pipe_retarget(FILE* from, FILE* to) {
    // A pipe that `to` still stands for has lost its descriptor to the new stream. Its
    // command may still be feeding the new one (it inherited the descriptor), so it is
    // waited for at exit, not now.
    if (to != from)
        for (PipeRec* rec = open_pipes; rec; rec = rec->next)
            if (rec->fp == to) rec->fp = nullptr;
    for (PipeRec* rec = open_pipes; rec; rec = rec->next)
        if (rec->fp == from) rec->fp = to;
}

bool needs_shell(const char* command) {
    const char* p = command;
    if (isalpha(static_cast<unsigned char>(*p)) || *p == '_') {
        while (isalnum(static_cast<unsigned char>(*p)) || *p == '_')
            p++;
        if (*p == '=') return true;
    }
    for (p = command; *p; p++) {
        if (strchr("$&*(){}[]'\";\\|?<>~`", *p)) return true;
        if (*p == '\n' && p[1] != '\0') return true;
    }
    return false;
}

int do_spawn(const char* command) {
    if (!needs_shell(command)) {
        std::string copy(command);
        std::vector<char*> argv;
        char* save = nullptr;
        for (char* w = strtok_r(copy.data(), " \t\n\r\f\v", &save); w;
             w = strtok_r(nullptr, " \t\n\r\f\v", &save))
            argv.push_back(w);
        if (argv.empty()) return 0;
        argv.push_back(nullptr);
        int rc = run_program(argv[0], argv.data(), true);
        if (rc != -1) return rc;
    }
    return run_command(command);
}

int do_aspawn(Str* really, Str** items, int first, int last) {
    if (last <= first) return 0;
    std::vector<std::string> words;
    for (int i = first + 1; i <= last; i++) {
        Str* v = items[i];
        words.emplace_back(v ? str_get(v) : "");
    }
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const char* prog = argv[0];
    if (really && *str_get(really)) prog = str_get(really);
    return run_program(prog, argv.data(), true);
}

std::string shell_quote(const char* text, size_t len) {
    std::string out = "'";
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '\'')
            out += "'\\''";
        else
            out += text[i];
    }
    out += '\'';
    return out;
}

const char* glob_program() {
    static std::string prog;
    if (prog.empty()) {
        std::string beside = std::string(self_dir()) + "/glob386";
        if (*self_dir() && access(beside.c_str(), X_OK) == 0)
            prog = beside;
        else
            prog = "glob386";
    }
    return prog.c_str();
}

std::string glob_command(const char* pattern, size_t len) {
    const char* prog = glob_program();
    return shell_quote(prog, strlen(prog)) + " -z " + shell_quote(pattern, len) + " |";
}
