// Processes and pipes: starting programs (directly or through the command interpreter),
// waiting for them, and pipes to and from commands that run while the script goes on.
#ifndef TARN_PLATFORM_PROCESS_H
#define TARN_PLATFORM_PROCESS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

struct Str;

// One open pipe to or from a started command.
struct PipeRec {
    FILE* fp;  // our end; null once the stream was taken over by a reopen
    pid_t pid; // the command interpreter running the command
    int mode;  // 0 read pipe (we read its output), 1 write pipe (we feed its input)
    PipeRec* next;
};

// $?: status of the last pipe close or backquoted command (16 bits).
extern uint16_t child_status;

extern PipeRec* open_pipes;     // newest first
extern bool cleanup_registered; // pipe_cleanup is registered with atexit

// A descriptor a started program gets in place of one of its own: `child_fd` becomes a
// copy of our `fd`.
struct FdMap {
    int fd;
    int child_fd;
};

// Start `prog` with `argv` (path search when `search` is set), the first `n` entries of
// `maps` applied in the child. Our output is flushed first. The process id, or -1 with
// errno set when it cannot be started; errno is left as it was on success.
pid_t process_start(const char* prog, char* const argv[], bool search, const FdMap* maps = nullptr,
                    int n = 0);
// Wait for a started process, again after an interrupting signal: the raw wait status, or
// -1 (errno set).
int process_wait(pid_t pid);
// The status a runner reports for a raw wait status: the exit code, or 128 + the signal
// that ended the program.
int process_exit_code(int raw);

// Open a pipe: mode "r" reads the command's output, "w" writes its input. The command
// starts now through the command interpreter. Null on failure (errno set).
FILE* pipe_open(const char* command, const char* mode);
// Close a pipe stream and wait for its command: 0, or -1 when our side failed or a write
// pipe's command did not end with status 0 (a read pipe's command status is not looked at).
int pipe_close(FILE* fp);
// Close every open pipe and wait for every command; runs at process exit.
void pipe_cleanup();
// Whether fp is an open pipe.
bool pipe_is_open(FILE* fp);
// The pipe bookkeeping follows a stream whose descriptor was taken over by `to` (reopen).
void pipe_retarget(FILE* from, FILE* to);

// The command interpreter: $COMSPEC when set and not empty, else /bin/sh.
const char* command_interpreter();
// Run `line` through the command interpreter ("-c") and wait. The program's exit code, or
// -1 when it cannot be started.
int run_command(const char* line);
// Start a program with an argument vector and wait; path search when `search` is set.
// The exit code, or -1 when it cannot be started.
int run_program(const char* prog, char* const argv[], bool search);

// Whether a command line needs the command interpreter: it starts with NAME= or holds a
// character the interpreter gives a meaning ($ & * ( ) { } [ ] ' " ; \ | ? < > ~ backquote,
// a newline before the end).
bool needs_shell(const char* command);

// system with one string / with the list items[first + 1] .. items[last] (value-stack slots).
int do_spawn(const char* command);
int do_aspawn(Str* really, Str** items, int first, int last);

// Quote `text` as one word for /bin/sh.
std::string shell_quote(const char* text, size_t len);
// The glob helper program: found beside the interpreter's executable, else along PATH.
const char* glob_program();
// The read-pipe command text that expands a file-name pattern:
// "<glob386> -z '<pattern>' |".
std::string glob_command(const char* pattern, size_t len);

#endif
