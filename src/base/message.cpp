// Message composition with the interpreter's place, fatal errors and warnings. This is the
// lowest layer, so the place, the lifetime of user messages and what a fatal error does
// (unwind to an eval or end the process) come from hooks the higher layers install; the
// composition rules themselves (the " at FILE line N" suffix, the newline rule) live here.
#include "base/message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

char* msg_buf = nullptr;
std::size_t msg_buf_size = 0;
int16_t eval_depth = 0;

void (*message_place_hook)(MessagePlace& place);
const char* (*message_keep_hook)(const char* text, const char* suffix, std::size_t n);
void (*fatal_error_hook)(const char* text, int err);

// The buffer being composed into. A new message is formatted into the spare buffer and the
// two are swapped afterwards, so arguments that point into the previous message stay
// valid while the new one is formatted.
static char* msg_spare = nullptr;
static std::size_t msg_spare_size = 0;

static void buffer_reserve(char*& buf, std::size_t& size, std::size_t need) {
    if (need <= size) return;
    std::size_t grown_size = size ? size : MSG_BUF_START;
    while (grown_size < need)
        grown_size *= 2;
    char* grown = static_cast<char*>(std::realloc(buf, grown_size));
    if (!grown) {
        std::fputs("Out of memory!\n", stderr);
        std::exit(1);
    }
    buf = grown;
    size = grown_size;
}

// Formats into buf at `pos`, growing it; returns the new end.
static std::size_t buffer_vformat(char*& buf, std::size_t& size, std::size_t pos,
                                  const char* format, va_list args) {
    buffer_reserve(buf, size, pos + MSG_BUF_START);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(buf + pos, size - pos, format, args);
    if (n < 0) n = 0;
    if (pos + static_cast<std::size_t>(n) >= size) {
        buffer_reserve(buf, size, pos + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf + pos, size - pos, format, again);
    }
    va_end(again);
    return pos + static_cast<std::size_t>(n);
}

static std::size_t msg_format(std::size_t pos, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
static std::size_t msg_format(std::size_t pos, const char* format, ...) {
    va_list args;
    va_start(args, format);
    pos = buffer_vformat(msg_buf, msg_buf_size, pos, format, args);
    va_end(args);
    return pos;
}

std::size_t append_message_place(std::size_t pos, const MessagePlace& place) {
    if (pos > 0 && msg_buf[pos - 1] == '\n') return pos;
    if (place.line != 0) pos = msg_format(pos, " at %s line %ld", place.file, place.line);
    if (place.handle && place.handle_line != 0)
        pos = msg_format(pos, ", <%s> line %ld", place.handle, place.handle_line);
    return msg_format(pos, ".\n");
}

static const char* vcompose(const char* format, va_list args) {
    if (std::strcmp(format, "%s") == 0) {
        const char* text = va_arg(args, const char*);
        if (!text) text = "";
        std::size_t n = std::strlen(text);
        if (!message_keep_hook) {
            buffer_reserve(msg_spare, msg_spare_size, n + 1);
            std::memcpy(msg_spare, text, n + 1);
            std::swap(msg_buf, msg_spare);
            std::swap(msg_buf_size, msg_spare_size);
            append_message_place(n, message_place());
            return msg_buf;
        }
        buffer_reserve(msg_buf, msg_buf_size, MSG_BUF_START);
        msg_buf[0] = n ? text[n - 1] : '\0';
        msg_buf[1] = '\0';
        std::size_t end = append_message_place(1, message_place());
        return message_keep_hook(text, msg_buf + 1, end - 1);
    }
    std::size_t end = buffer_vformat(msg_spare, msg_spare_size, 0, format, args);
    std::swap(msg_buf, msg_spare);
    std::swap(msg_buf_size, msg_spare_size);
    append_message_place(end, message_place());
    return msg_buf;
}

const char* compose_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = vcompose(format, args);
    va_end(args);
    return text;
}

int fatal_exit_status(int err, uint16_t child_status) {
    if (err & 0xFF) return err;
    int shifted = child_status >> 8;
    if (shifted & 0xFF) return shifted;
    return 255;
}

void fatal_error(const char* format, ...) {
    int err = errno;
    va_list args;
    va_start(args, format);
    const char* text = vcompose(format, args);
    va_end(args);
    if (fatal_error_hook) fatal_error_hook(text, err);
    std::fputs(text, stderr);
    std::fflush(stderr);
    std::exit(fatal_exit_status(err, 0));
}

void warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = vcompose(format, args);
    va_end(args);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

MessagePlace message_place() {
    MessagePlace place{"", 0, nullptr, 0};
    if (message_place_hook) message_place_hook(place);
    return place;
}

const char* stack_floor = nullptr;
