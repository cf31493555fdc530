// The top of the message machinery. Composition lives in the lowest layer; what a message
// needs from the layers above it is supplied here, installed before main runs: the place
// (the current statement and the last-read handle), and the fatal path (set $@ and resume
// the innermost eval, or print, remove the -e file, tell the debugger, close the handles
// and exit).
#include "driver/message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "data/stab.h"
#include "data/str.h"
#include "driver/eval.h"
#include "base/frame.h"
#include "lib/io.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tree/cmd.h"

std::FILE* e_file = nullptr;
char* e_name = nullptr;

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

static void set_eval_error(const char* text) {
    str_set_text(stab_val(stab_lookup("@", STAB_ADD)), text);
}

[[noreturn]] static void fatal_end(const char* text, int err) {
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

static void place_of(MessagePlace& place) {
    if (cur_cmd && cur_cmd->line != 0) {
        place.line = cur_cmd->line;
        if (cur_cmd->file) place.file = str_get(stab_val(cur_cmd->file));
    }
    if (io_state.last_read_handle) {
        Handle* h = stab_handle(io_state.last_read_handle);
        if (h && h->lines != 0) {
            const char* name = stab_name(io_state.last_read_handle);
            // The <> handle shows as "<>".
            place.handle = std::strcmp(name, "ARGV") == 0 ? "" : name;
            place.handle_line = h->lines;
        }
    }
}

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

static struct MessageHookInstaller {
    MessageHookInstaller() {
        fatal_error_hook = fatal_end;
        message_place_hook = place_of;
    }
} message_hook_installer;
