// Commands and emulated pipes. A command runs to completion before the interpreter goes
// on; pipes are temporary files that hold a command's whole output or input.
#include "platform/process.h"
#include "platform/directory.h"

#include "data/array.h"
#include "data/str.h"
#include "exec/eval.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

uint16_t child_status = 0;
PipeRec *open_pipes = nullptr;
bool cleanup_registered = false;

const char *command_interpreter()
{
    const char *comspec = getenv("COMSPEC");
    return (comspec && *comspec) ? comspec : "/bin/sh";
}

// Wait for a started child; its exit code, 128 + the signal that ended it.
static int wait_child(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

static int spawn_and_wait(const char *prog, char *const argv[], bool search, int redirect_fd,
                          const char *redirect_file)
{
    // The child shares our descriptors: what we printed so far must come first.
    fflush(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t *use = nullptr;
    if (redirect_fd >= 0 && redirect_file) {
        posix_spawn_file_actions_init(&actions);
        int flags = redirect_fd == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
        posix_spawn_file_actions_addopen(&actions, redirect_fd, redirect_file, flags, 0600);
        use = &actions;
    }
    pid_t pid;
    // The path search runs in a child that shares our memory and leaves the error of every
    // directory it tried in errno: a start that succeeds must not look like a failure ($!,
    // the exit status of a later die).
    int saved_errno = errno;
    int rc = search ? posix_spawnp(&pid, prog, use, nullptr, argv, environ)
                    : posix_spawn(&pid, prog, use, nullptr, argv, environ);
    if (use)
        posix_spawn_file_actions_destroy(use);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    errno = saved_errno;
    int status = wait_child(pid);
    if (status != -1)
        errno = saved_errno;
    return status;
}

int run_command(const char *line, int redirect_fd, const char *redirect_file)
{
    const char *interp = command_interpreter();
    char *argv[] = {const_cast<char *>(interp), const_cast<char *>("-c"),
                    const_cast<char *>(line), nullptr};
    return spawn_and_wait(interp, argv, false, redirect_fd, redirect_file);
}

int run_program(const char *prog, char *const argv[], bool search)
{
    return spawn_and_wait(prog, argv, search, -1, nullptr);
}

FILE *pipe_open(const char *command, const char *mode)
{
    if (!cleanup_registered) {
        if (atexit(pipe_cleanup) != 0)
            return nullptr;
        cleanup_registered = true;
    }
    if (mode[0] != 'r' && mode[0] != 'w')
        return nullptr;
    char name[4096];
    int fd = temp_file_create("pp", name, sizeof name);
    if (fd < 0)
        return nullptr;
    FILE *fp = nullptr;
    int pipe_mode;
    if (mode[0] == 'r') {
        pipe_mode = 0;
        close(fd);
        int rc = run_command(command, 1, name);
        errno = rc;
        if (rc != -1)
            fp = fopen(name, "r");
    } else {
        pipe_mode = 1;
        fp = fdopen(fd, "w");
        if (!fp)
            close(fd);
    }
    if (!fp) {
        unlink(name);
        return nullptr;
    }
    PipeRec *rec = static_cast<PipeRec *>(malloc(sizeof(PipeRec)));
    char *temp_copy = strdup(name);
    char *cmd_copy = strdup(command);
    if (!rec || !temp_copy || !cmd_copy) {
        free(rec);
        free(temp_copy);
        free(cmd_copy);
        fclose(fp);
        unlink(name);
        return nullptr;
    }
    *rec = PipeRec{fp, temp_copy, cmd_copy, pipe_mode, open_pipes};
    open_pipes = rec;
    return fp;
}

int pipe_close(FILE *fp)
{
    PipeRec **link = &open_pipes;
    while (*link && (*link)->fp != fp)
        link = &(*link)->next;
    PipeRec *rec = *link;
    if (!rec)
        return -1;
    *link = rec->next;
    int result = -1;
    if (rec->mode == 1) {
        bool ok = fclose(rec->fp) == 0;
        if (ok)
            ok = run_command(rec->command, 0, rec->temp_name) == 0;
        if (!ok)
            unlink(rec->temp_name);
        else
            result = unlink(rec->temp_name) == 0 ? 0 : -1;
    } else if (rec->mode == 0) {
        if (fclose(rec->fp) != 0)
            unlink(rec->temp_name);
        else
            result = unlink(rec->temp_name) == 0 ? 0 : -1;
    }
    free(rec->temp_name);
    free(rec->command);
    free(rec);
    return result;
}

void pipe_cleanup()
{
    PipeRec *rec = open_pipes;
    while (rec) {
        PipeRec *next = rec->next;
        pipe_close(rec->fp);
        rec = next;
    }
}

bool pipe_is_open(FILE *fp)
{
    for (PipeRec *rec = open_pipes; rec; rec = rec->next)
        if (rec->fp == fp)
            return true;
    return false;
}

void pipe_retarget(FILE *from, FILE *to)
{
    // A pipe that `to` still stands for has lost its descriptor to the new stream: it is
    // finished as its close would finish it, but the stream itself lives on.
    PipeRec **link = &open_pipes;
    while (*link) {
        PipeRec *rec = *link;
        if (rec->fp != to || to == from) {
            link = &rec->next;
            continue;
        }
        *link = rec->next;
        if (rec->mode == 1)
            run_command(rec->command, 0, rec->temp_name);
        unlink(rec->temp_name);
        free(rec->temp_name);
        free(rec->command);
        free(rec);
    }
    for (PipeRec *rec = open_pipes; rec; rec = rec->next)
        if (rec->fp == from)
            rec->fp = to;
}

int do_spawn(const char *command)
{
    if (!strpbrk(command, "<>|")) {
        std::string copy(command);
        std::vector<char *> argv;
        char *save = nullptr;
        for (char *w = strtok_r(copy.data(), " \t\n\r\f\v", &save); w;
             w = strtok_r(nullptr, " \t\n\r\f\v", &save))
            argv.push_back(w);
        if (argv.empty())
            return 0;
        argv.push_back(nullptr);
        int rc = run_program(argv[0], argv.data(), true);
        if (rc != -1)
            return rc;
    }
    return run_command(command);
}

int do_aspawn(Str *really, int first, int last)
{
    if (last <= first)
        return 0;
    std::vector<std::string> words;
    for (int i = first + 1; i <= last; i++) {
        Str *v = value_stack->items[i];
        words.emplace_back(v ? str_get(v) : "");
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const char *prog = argv[0];
    if (really && *str_get(really))
        prog = str_get(really);
    return run_program(prog, argv.data(), true);
}

std::string shell_quote(const char *text, size_t len)
{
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

const char *glob_program()
{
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

std::string glob_command(const char *pattern, size_t len)
{
    const char *prog = glob_program();
    return shell_quote(prog, strlen(prog)) + " -z " + shell_quote(pattern, len) + " |";
}
