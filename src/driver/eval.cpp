// Run-time compilation: eval of a string, do FILE and require, and the protected run of an
// eval block.
#include "driver/eval.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/array.h"
#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/message.h"
#include "driver/tarn.h"
#include "exec/eval.h"
#include "exec/exec.h"
#include "base/frame.h"
#include "exec/save.h"
#include "front/lexer.h"
#include "lib/io.h"
#include "front/parse.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"
#include "front/spat.h"

// The last eval string compiled at the outermost level, and its statements.
static std::string eval_cache_text;
// True only while eval_cache_text holds the bytes whose statements are in eval_cache_root. It is
// set before the parse and cleared again when that parse fails.
static bool eval_cache_valid;
// The cache owns these statements: run_compiled never frees them on its own paths and leaves that
// to drop_cache.
static Cmd* eval_cache_root;

// Gives the value of $@, adding the symbol "@" when it does not exist yet (STAB_ADD).
static Str* eval_error() {
    return stab_val(stab_lookup("@", STAB_ADD));
}

// After this call the next string eval must be parsed again, even when its text matches the last
// one.
static void drop_cache() {
    if (eval_cache_root) free_cmd_list(eval_cache_root);
    eval_cache_root = nullptr;
    eval_cache_text.clear();
    eval_cache_valid = false;
}

// Each stored line keeps its trailing newline, and a last piece with no newline is stored as it
// is. For example "a\nb" stores "a\n" at 1 and "b" at 2, index 0 is left alone, and empty text
// stores nothing.
void save_source_lines(Array* array, Str* text) {
    const char* p = str_get(text);
    const char* end = p + str_length(text);
    int i = 1;
    while (p < end) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl + 1 : end;
        Str* line = str_new(0);
        str_set_bytes(line, p, static_cast<int>(stop - p));
        array_store(array, i++, line);
        p = stop;
    }
}

// In list context a failed or empty result adds nothing, so the top stays at base. In other
// contexts one undef is put at base + 1, so the caller always finds a single value.
static int push_undef(int base, int context) {
    if (context == CX_LIST) return base;
    stack_room(base + 1);
    value_stack->items[base + 1] = str_undef;
    return base + 1;
}

// Opens a do/require file: paths starting "/", "./" or "../" directly, others along @INC.
static FILE* open_along_inc(const char* name, std::string* kept) {
    // Absolute names and names made explicitly relative are opened as given and never searched
    // for.
    if (name[0] == '/' || std::strncmp(name, "./", 2) == 0 || std::strncmp(name, "../", 3) == 0) {
        *kept = name;
        return std::fopen(name, "r");
    }
    Array* inc = stab_array(inc_symbol);
    // @INC is tried in order and the first directory where the file opens wins. Null entries are
    // passed over.
    for (int i = 0; i <= inc->fill; i++) {
        Str* dir = inc->items[i];
        if (!dir) continue;
        std::string path = std::string(str_get(dir)) + "/" + name;
        FILE* fp = std::fopen(path.c_str(), "r");
        if (fp) {
            *kept = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
            return fp;
        }
    }
    return nullptr;
}

// With any flag set the string decides: "" and "0" are false, while "00" or "0.0" are true. With
// no flags only a valid nonzero number is true, and null is false.
static bool value_true(Str* s) {
    if (!s) return false;
    if (s->flags) return !(s->len == 0 || (s->len == 1 && s->ptr[0] == '0'));
    return s->num_ok && s->num != 0.0;
}

// It saves the caller's state, then picks the source: line_buffer for a string, or a file for do
// and require. It parses the source, reusing the cached statements for a repeated outermost
// string. It runs the statements under an "_EVAL_" loop frame and restores the state through
// leave. Last, for do and require, it judges the result and records the name in %INC.
int run_compiled(Str* text, int kind, Hash* package, bool keep, int context, int base) {
    Cmd* old_cmd = cur_cmd;
    int old_floor = temps_floor;
    int mark = save_mark();
    int16_t old_d = opt_d;
    Spat* old_cur_pat = exec_state.cur_pat;
    Spat* old_last_pat = exec_state.last_pat;
    // Temporaries made from here on sit above the caller's. Every way out puts the old floor back.
    temps_floor = temps_top;
    if (package && package != cur_package) {
        // The old package goes on the save stack, so restorelist(mark) puts it back on every exit.
        save_hptr(&cur_package);
        cur_package = package;
    }
    // $@ is emptied first, so a run that succeeds leaves it empty.
    str_set_text(eval_error(), "");
    if (old_cmd && old_cmd->line == 0) opt_d = 0;
    // During compilation messages take their place from compiling_cmd, whose file and line are set
    // just below.
    cur_cmd = &compiling_cmd;

    std::string name;
    FILE* fp = nullptr;
    FILE* old_source = source_file;
    // Before anything was compiled: only the saved state comes back.
    auto give_up = [&]() {
        cur_cmd = old_cmd;
        temps_floor = old_floor;
        opt_d = old_d;
        source_file = old_source;
        restorelist(mark);
    };
    if (kind == OP_EVAL) {
        compiling_cmd.file = stab_file("(eval)");
        compiling_cmd.line = 1;
        str_set_bytes(line_buffer, str_get(text), str_length(text));
        // The extra ";\n;\n" ends the last statement of the string even when the string has no
        // final semicolon or newline.
        str_append_text(line_buffer, ";\n;\n");
        if (opt_d) save_source_lines(stab_array(compiling_cmd.file), line_buffer);
        source_file = nullptr;
    } else {
        // A do or require at the outermost level discards the cached string eval.
        if (eval_cache_root && eval_depth == 0) drop_cache();
        name = str_get(text);
        str_set_text(line_buffer, "");
        // A name already present in %INC makes require return true without opening the file again.
        if (kind == OP_REQUIRE && hash_fetch(stab_hash(inc_symbol), name.data(),
                                             static_cast<int>(name.size()), 0) != str_undef) {
            give_up();
            stack_room(base + 1);
            value_stack->items[base + 1] = str_yes;
            return base + 1;
        }
        std::string kept;
        fp = open_along_inc(name.c_str(), &kept);
        if (!fp) {
            // errno is taken before give_up runs, so the reason reported is the one from the
            // failed open.
            int err = errno;
            give_up();
            if (kind == OP_REQUIRE) {
                std::string msg = "Can't locate " + name + " in @INC";
                // The message always has " in @INC" after the name, so for "sys/x.h" the text
                // contains ".h " and the hint is added.
                if (msg.find(".h ") != std::string::npos) msg += " (change .h to .th maybe?)";
                if (msg.find(".th ") != std::string::npos) msg += " (did you run h2th?)";
                msg += ", Reason: ";
                msg += std::strerror(err);
                fatal_error("%s", msg.c_str());
            }
            // A do FILE that cannot be opened yields undef, or nothing in list context, rather
            // than an error.
            return push_undef(base, context);
        }
        compiling_cmd.file = stab_file(kept.c_str());
        compiling_cmd.line = 0;
        source_file = fp;
    }

    // eval_depth 1 means the outermost eval. fatal_end unwinds to the "_EVAL_" frame whenever the
    // depth is not zero.
    eval_depth++;
    lex_reset_positions();
    expect_mode = EXPECT_STATEMENT;
    preamble_pending = 0;
    // fatal_end resumes this frame through frame_resume, and the catch below knows it by its
    // number.
    int frame = loop_frame_push("_EVAL_", base);
    eval_root = nullptr;
    int sp = base;
    bool failed = false;
    bool compiling = true;
    bool cached = false;
    Cmd* compiled =
        nullptr; // a string or format compiled while the statements run resets eval_root
    auto leave = [&]() {
        // the lexer closes the file when it reads to its end; an abandoned parse leaves it open
        if (fp && source_file == fp) std::fclose(fp);
        source_file = old_source;
        opt_d = old_d;
        eval_depth--;
        // A resume passing through has already cut the frames down to its target.
        loop_top = std::min(loop_top, frame - 1);
        temps_floor = old_floor;
        // Saved patterns come back only if they are still alive after the statements ran.
        exec_state.cur_pat = spat_if_alive(old_cur_pat);
        exec_state.last_pat = spat_if_alive(old_last_pat);
        if (save_mark() > mark) restorelist(mark);
        cur_cmd = old_cmd;
    };
    try {
        // Files are never cached. Only string evals use eval_cache_root.
        if (fp) {
            error_count = 0;
            failed = parse() != 0 || error_count != 0;
        } else if (eval_cache_valid && eval_cache_root &&
                   str_length(text) == eval_cache_text.size() &&
                   std::memcmp(str_get(text), eval_cache_text.data(), eval_cache_text.size()) ==
                       0) {
            eval_root = eval_cache_root;
            cached = true;
        } else if (eval_depth == 1 && !keep) {
            drop_cache();
            eval_cache_text.assign(str_get(text), str_length(text));
            eval_cache_valid = true;
            error_count = 0;
            failed = parse() != 0 || error_count != 0;
            if (!failed) {
                eval_cache_root = eval_root;
                cached = true;
            } else {
                eval_cache_text.clear();
                eval_cache_valid = false;
            }
        } else {
            error_count = 0;
            failed = parse() != 0 || error_count != 0;
        }
        // From here on a failure comes from running the code rather than parsing it. The cleanup
        // below uses that to decide what to free.
        compiling = false;
        compiled = eval_root;
        if (!failed) {
            cur_cmd = old_cmd ? old_cmd : &compiling_cmd;
            sp = cmd_exec(eval_root, context, base);
            // Each result, or undef for an empty slot, is replaced by a temporary copy before
            // leave restores the saved state.
            for (int i = base + 1; i <= sp; i++) {
                Str* v = value_stack->items[i];
                value_stack->items[i] = str_temp_copy(v ? v : str_undef);
            }
        }
    } catch (FrameResume& r) {
        if (r.frame != frame) {
            // A return, next or last aimed past the eval leaves it like any other end.
            leave();
            throw;
        }
        // A resume aimed at this frame is a fatal error inside the eval: $@ already holds its
        // text.
        failed = true;
    }
    if (!compiling) eval_root = compiled;
    if (failed) {
        // A parse that failed frees its own partial statements, but never the cache's.
        if (compiling && eval_root && eval_root != eval_cache_root) free_cmd_list(eval_root);
        if (compiling && eval_root == eval_cache_root && eval_cache_root) {
            eval_cache_root = nullptr;
            drop_cache();
        }
        if (compiling) eval_root = nullptr;
        sp = push_undef(base, context);
    } else if (!keep) {
        // Without keep, a nested eval that was not cached frees its statements once they have run.
        if (!cached && eval_depth > 1 && eval_root) {
            free_cmd_list(eval_root);
            eval_root = nullptr;
        }
    }
    leave();

    // A string eval hands back its values as they are; callers look at $@ to tell a failure apart.
    if (kind == OP_EVAL) return sp;
    if (failed) {
        // For require, the error that ended the file becomes a fatal error of the caller.
        if (kind == OP_REQUIRE) fatal_error("%s", str_get(eval_error()));
        return sp;
    }
    // In list context any value counts as success. In scalar context the top value must be true,
    // as a file that ends with "1;" gives.
    bool ok = context == CX_LIST ? sp > base : (sp > base && value_true(value_stack->items[sp]));
    if (ok) {
        Str* where = str_new(0);
        if (cur_cmd && cur_cmd->file) str_copy(where, stab_val(cur_cmd->file));
        // The name goes into %INC so that a later require of it returns at once. Its value is the
        // file of the current statement.
        hash_store(stab_hash(inc_symbol), name.data(), static_cast<int>(name.size()), where, 0);
    } else if (kind == OP_REQUIRE) {
        fatal_error("%s did not return a true value", name.c_str());
    }
    return sp;
}

// This uses the same frame and restore steps as run_compiled but compiles nothing. A fatal error
// inside resumes the frame and yields undef, or nothing in list context.
int run_protected(Cmd* statements, int context, int base) {
    Cmd* old_cmd = cur_cmd;
    int old_floor = temps_floor;
    int mark = save_mark();
    Spat* old_cur_pat = exec_state.cur_pat;
    Spat* old_last_pat = exec_state.last_pat;
    temps_floor = temps_top;
    str_set_text(eval_error(), "");
    eval_depth++;
    int frame = loop_frame_push("_EVAL_", base);
    auto leave = [&]() {
        eval_depth--;
        // A resume passing through has already cut the frames down to its target.
        loop_top = std::min(loop_top, frame - 1);
        temps_floor = old_floor;
        exec_state.cur_pat = spat_if_alive(old_cur_pat);
        exec_state.last_pat = spat_if_alive(old_last_pat);
        cur_cmd = old_cmd;
        if (save_mark() > mark) restorelist(mark);
    };
    int sp;
    try {
        sp = cmd_exec(statements, context, base);
    } catch (FrameResume& r) {
        if (r.frame != frame) {
            // A return, next or last aimed past the eval leaves it like any other end.
            leave();
            throw;
        }
        sp = push_undef(base, context);
    }
    leave();
    return sp;
}

void debugger_end(int status) {
    static bool told = false;
    // The static told limits the call to once per process. It also needs a debugger package and a
    // live DB'end sub.
    if (told || !debug_table) return;
    Stab* hook = stab_lookup("DB'end", 0);
    if (!hook || !live_sub(stab_body(hook)->sub)) return;
    told = true;
    char text[40];
    // The status is written into code text and run as a string eval in the debugger's package. The
    // buffer holds "&DB'end(" with any int.
    std::snprintf(text, sizeof text, "&DB'end(%d);", status);
    Str* code = str_from_text(text, 0);
    int base = value_stack->fill;
    opt_d = 0; // the call is the debugger's own: no debugger statements in it
    run_compiled(code, OP_EVAL, debug_table, false, CX_SCALAR, base);
    // The value stack is cut back to base, so whatever DB'end returned is thrown away.
    value_stack->fill = base;
    str_free(code);
}

// exit ends the process here: the debugger hears of it, then every handle is written out.
[[noreturn]] static void exit_process(int status) {
    debugger_end(status);
    io_exit(status, true);
}

// A static object whose constructor fills exec_hooks before main runs, so the exec layer reaches
// these functions through the hooks.
static struct ExecHooksInstaller {
    ExecHooksInstaller() {
        exec_hooks.run_compiled = run_compiled;
        exec_hooks.run_protected = run_protected;
        exec_hooks.exit = exit_process;
    }
} exec_hooks_installer;
