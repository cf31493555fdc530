// Diagnostics: composing messages with the interpreter's position, fatal errors, warnings.
#pragma once

#include <cstddef>
#include <cstdint>

// Shared message buffer. Internal messages are formatted here; it grows as needed, so a
// pointer into it is valid only until the next message (or other use of the buffer).
constexpr std::size_t MSG_BUF_START = 1024;
extern char* msg_buf;
extern std::size_t msg_buf_size;

// Number of active evals; non-zero makes fatal_error unwind to the innermost "_EVAL_" frame.
extern int16_t eval_depth;

// Formats a message and appends " at FILE line N", ", <HANDLE> line N" and ".\n" unless the
// text already ends in a newline. The format exactly "%s" marks a user message: its text goes
// into a temporary Str (alive until the temporaries are freed) and that Str's string is
// returned; otherwise the result lies in msg_buf.
const char* compose_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Composes like compose_message and hands the text to fatal_error_hook: inside an eval that
// sets $@ and resumes the eval's frame with code 1; otherwise it prints the message to standard
// error, removes the -e file and exits by fatal_exit_status. Without the hook the message is
// printed and the process exits.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Composes like fatal_error, writes to standard error and returns.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the interpreter stands: the current statement's file and line (line 0: unknown), and
// the last-read handle's name and line count (handle null: none read yet).
struct MessagePlace {
    const char* file;
    long line;
    const char* handle;
    long handle_line;
};
MessagePlace message_place();

// Hooks the higher layers install at start-up (statements, handles, values and evals live
// there). Without them a message has no place, a user message lives in msg_buf, and a fatal
// error prints and exits.
// Fills in where the interpreter stands.
extern void (*message_place_hook)(MessagePlace& place);
// Keeps the user message `text` followed by `suffix` (its place) until the temporaries are
// freed, returning the kept text.
extern const char* (*message_keep_hook)(const char* text, const char* suffix, std::size_t n);
// Takes a fatal error's composed text and `err` (errno when it was raised); never returns.
extern void (*fatal_error_hook)(const char* text, int err);

// Appends the place (" at %s line %ld", ", <%s> line %ld", ".\n") to msg_buf at `pos`
// unless the character before `pos` is a newline. Returns the new end of the text.
std::size_t append_message_place(std::size_t pos, const MessagePlace& place);

// Exit status of a fatal error outside eval: errno when its low byte is set, else the child
// status shifted right by 8 when that has a low byte, else 255.
int fatal_exit_status(int err, uint16_t child_status);

// Lowest stack address the interpreter may recurse down to (null: no limit known). Deep
// recursion in a script (subroutines, evals, long operator chains) meets this floor and ends
// with a fatal error instead of overflowing the process stack.
extern const char* stack_floor;

inline void check_stack() {
    if (reinterpret_cast<const char*>(__builtin_frame_address(0)) < stack_floor)
        fatal_error("Out of stack space: recursion too deep");
}
