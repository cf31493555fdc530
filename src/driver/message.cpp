// Diagnostics: message composition with the interpreter's position, fatal errors, warnings.
#include "driver/message.h"
#include "driver/eval.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "data/stab.h"
#include "data/str.h"
#include "driver/tarn.h"
#include "exec/exec.h"
#include "exec/frame.h"
#include "lib/io.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tree/cmd.h"

char* msg_buf = nullptr;
std::size_t msg_buf_size = 0;
int16_t eval_depth = 0;

static void set_eval_error(const char* text);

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
        Str* user = str_temp_copy(str_undef);
        str_set_text(user, text);
        std::size_t n = std::strlen(text);
        buffer_reserve(msg_buf, msg_buf_size, MSG_BUF_START);
        msg_buf[0] = n ? text[n - 1] : '\0';
        msg_buf[1] = '\0';
        std::size_t end = append_message_place(1, message_place());
        str_append_bytes(user, msg_buf + 1, static_cast<int>(end - 1));
        return user->ptr;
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

void remove_e_file() {
    if (!e_name) return;
    if (e_file) {
        std::fclose(e_file);
        e_file = nullptr;
    }
    unlink(e_name);
    std::free(e_name);
    e_name = nullptr;
}

void fatal_error(const char* format, ...) {
    int err = errno;
    va_list args;
    va_start(args, format);
    const char* text = vcompose(format, args);
    va_end(args);
    if (eval_depth != 0) {
        set_eval_error(text);
        int frame = loop_frame_find("_EVAL_");
        if (frame < 0) {
            eval_depth = 0;
            fatal_error("Bad label: %s", "_EVAL_");
        }
        frame_resume(frame, 1);
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
    remove_e_file();
    int status = fatal_exit_status(err, child_status);
    if (std::strncmp(text, "panic: ", 7) != 0) debugger_end(status);
    io_exit(status, false);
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
    if (cur_cmd && cur_cmd->line != 0) {
        place.line = cur_cmd->line;
        if (cur_cmd->file) place.file = str_get(stab_val(cur_cmd->file));
    }
    if (last_read_handle) {
        Handle* h = stab_handle(last_read_handle);
        if (h && h->lines != 0) {
            const char* name = stab_name(last_read_handle);
            // The <> handle shows as "<>".
            place.handle = std::strcmp(name, "ARGV") == 0 ? "" : name;
            place.handle_line = h->lines;
        }
    }
    return place;
}

static void set_eval_error(const char* text) {
    str_set_text(stab_val(stab_lookup("@", STAB_ADD)), text);
}

const char* stack_floor = nullptr;

void stack_floor_init() {
    char* low = nullptr;
    std::size_t size = 0;
    if (main_stack(&low, &size)) {
        // Composing and reporting the message, and unwinding to an eval, need some room.
        std::size_t margin = size / 8 > 256 * 1024 ? size / 8 : 256 * 1024;
        if (margin > 4 * 1024 * 1024) margin = 4 * 1024 * 1024;
        if (margin < size) stack_floor = low + margin;
    }
}
