// Commands and emulated pipes: one program runs at a time, so a read pipe runs its command
// to completion into a temporary file and a write pipe collects the command's input in a
// temporary file and runs the command when it is closed.
#ifndef TARN_PLATFORM_PROCESS_H
#define TARN_PLATFORM_PROCESS_H

#include <cstdint>
#include <cstdio>
#include <string>

struct Str;

// One open emulated pipe.
struct PipeRec {
    FILE *fp;            // the stream handed to the caller
    char *temp_name;     // the temporary file (owned)
    char *command;       // the command line (owned copy)
    int mode;            // 0 read pipe (already run), 1 write pipe (runs at close)
    PipeRec *next;
};

// $?: status of the last pipe close or backquoted command (16 bits).
extern uint16_t child_status;

extern PipeRec *open_pipes;       // newest first
extern bool cleanup_registered;   // pipe_cleanup is registered with atexit

// Open a pipe: mode "r" reads the command's output, "w" writes its input. Null on failure.
FILE *pipe_open(const char *command, const char *mode);
// Close a pipe stream (a write pipe runs its command now): 0, or -1 on any failure.
int pipe_close(FILE *fp);
// Close every open pipe; runs at process exit.
void pipe_cleanup();
// Whether fp is an open emulated pipe.
bool pipe_is_open(FILE *fp);
// The pipe bookkeeping follows a stream whose descriptor was taken over by `to` (reopen).
void pipe_retarget(FILE *from, FILE *to);

// The command interpreter: $COMSPEC when set and not empty, else /bin/sh.
const char *command_interpreter();
// Run `line` through the command interpreter ("-c") and wait. When redirect_fd >= 0 that
// descriptor of the command is taken from/sent to `redirect_file` (input for fd 0, output
// otherwise). The program's exit code, or -1 when it cannot be started.
int run_command(const char *line, int redirect_fd = -1, const char *redirect_file = nullptr);
// Start a program with an argument vector and wait; path search when `search` is set.
// The exit code, or -1 when it cannot be started.
int run_program(const char *prog, char *const argv[], bool search);

// system with one string / with a list of value-stack slots first+1 .. last.
int do_spawn(const char *command);
int do_aspawn(Str *really, int first, int last);

// Quote `text` as one word for /bin/sh.
std::string shell_quote(const char *text, size_t len);
// The glob helper program: found beside the interpreter's executable, else along PATH.
const char *glob_program();
// The read-pipe command text that expands a file-name pattern:
// "<glob386> -z '<pattern>' |".
std::string glob_command(const char *pattern, size_t len);

#endif
