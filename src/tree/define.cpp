// Subroutine and format definitions, and compile-error reports. A definition replaces the
// symbol's old body, which is freed here or through sub_free_hook when a symbol is discarded;
// compile errors are counted, not thrown, so that one compilation reports up to ten of them.
#include "tree/define.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/array.h"
#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "front/lexer.h"
#include "front/parse.h"
#include "front/spat.h"
#include "tree/arg.h"
#include "tree/cmd.h"

int16_t error_count = 0;

// Set by find_return_expr when it meets a return; define_sub reads it and clears it after each
// walk.
static bool saw_return;
// Non-null only while define_sub walks a new body, so a walk at any other time collects nothing.
static Array* current_save_list;

static void save_result(Arg* node) {
    if (node->result && current_save_list) array_push(current_save_list, node->result);
}

int find_return_expr(Arg* node, int pending) {
    if (!node) return 0;
    int calls = 0;
    // Operands are walked from last to first, so `calls` already tells whether a later operand can
    // call a subroutine, and that is passed as pending to the earlier one. Example: if operand 2
    // holds a call, operand 1 is walked with pending 1 and its result is saved, because it is
    // computed before the call and used after it.
    for (int i = node->count; i >= 1; i--) {
        switch (node[i].type & A_MASK) {
        case A_EXPR:
        case A_LEXPR:
            calls |= find_return_expr(node[i].arg, calls);
            break;
        case A_CMD:
            calls |= find_return(node[i].cmd, calls);
            break;
        case A_SPAT:
            if (node[i].spat) {
                // Pattern parts are walked with pending 0: their calls are reported upward, but
                // none of their results is saved.
                calls |= find_return_expr(node[i].spat->runtime, 0);
                calls |= find_return_expr(node[i].spat->repl, 0);
            }
            break;
        default:
            break;
        }
    }
    // This node's own call or eval is counted after its operands are walked, so it affects only
    // what the parent walks next, not this node's operands.
    if (node->op == OP_RETURN)
        saw_return = true;
    else if (node->op == OP_SUBR || node->op == OP_EVAL)
        calls = 1;
    if (pending) save_result(node);
    return calls;
}

// The assignment that fills the hidden array of a foreach over a list.
static bool assigns_generated_array(Cmd* c) {
    // Matches only an expression statement whose condition assigns to a list-array target whose
    // symbol name starts with "_GEN_".
    if (!c || c->kind != CMD_EXPR || !c->cond || c->cond->op != OP_ASSIGN) return false;
    const Arg& lhs = assign_target(c->cond);
    if ((lhs.type & A_MASK) != A_LEXPR || !lhs.arg || lhs.arg->op != OP_LARRAY) return false;
    const Arg& array = aggregate_operand(lhs.arg);
    if ((array.type & A_MASK) != A_STAB && (array.type & A_MASK) != A_WORD) return false;
    return array.stab && strncmp(stab_name(array.stab), "_GEN_", 5) == 0;
}

int find_return(Cmd* list, int pending) {
    int calls = 0;
    Cmd* prev = nullptr;
    Cmd* c = list;
    while (c) {
        // The condition is walked with the caller's pending, not with calls found in this
        // statement.
        if (c->cond) calls |= find_return_expr(c->cond, pending);
        switch (c->kind) {
        case CMD_WHILE: {
            int body_calls = find_return(c->body, pending);
            // When the body of a foreach over an array can call, the preceding assignment that
            // fills its hidden array is flagged AF_LOCALIZE, and the index held in fast_str goes
            // into the save list.
            if (body_calls && (c->flags & CMDF_FASTMASK) == FT_ARRAY) {
                if (assigns_generated_array(prev)) prev->cond->flags |= AF_LOCALIZE;
                if (c->fast_str && current_save_list) array_push(current_save_list, c->fast_str);
            }
            calls |= body_calls;
            break;
        }
        case CMD_EXPR:
            calls |= find_return_expr(c->expr, pending);
            break;
        case CMD_IF:
        case CMD_ELSE:
        case CMD_BLOCK:
            calls |= find_return(c->body, pending);
            break;
        default:
            break;
        }
        prev = c;
        c = c->next;
        // A finished loop body is circular, so the walk stops when it comes back to its first
        // statement.
        if (c == list) break;
    }
    return calls;
}

Sub* define_sub(char* name, Cmd* body) {
    Stab* stab = stab_lookup(name, 1);
    StabBody* sb = stab_body(stab);
    if (Sub* old = sb->sub) {
        if (opt_w) {
            Cmd* here = cur_cmd;
            // Pointing cur_cmd at the new body makes the warning report the new definition's
            // position; the old cur_cmd is restored afterwards.
            if (body) cur_cmd = body;
            warning("Subroutine %s redefined", name);
            cur_cmd = here;
        }
        sub_release(old);
        sb->sub = nullptr;
    }
    Sub* sub = static_cast<Sub*>(calloc(1, sizeof(Sub)));
    if (!sub) fatal_error("Out of memory!\n");
    sb->sub = sub;
    sub->file = cur_cmd->file;

    // The save list lends the node results it names: it must not release them.
    saw_return = false;
    // The null pushed first fills slot 0, which the save list leaves unused; clearing ARRAY_REAL
    // marks the array as not owning the results it names.
    current_save_list = array_new(nullptr);
    array_push(current_save_list, nullptr);
    current_save_list->flags &= ~ARRAY_REAL;
    find_return(body, 0);
    sub->save_list = current_save_list;
    current_save_list = nullptr;

    // The body is wrapped in a block labelled "_SUB_" and flagged CMDF_TERM; its head points at
    // itself, so the block forms a one-statement list.
    if (saw_return) {
        // `return` jumps to the end of this block.
        Cmd* block = new_cmd(CMD_BLOCK, false, nullptr, body, nullptr);
        block->label = save_text("_SUB_");
        block->flags |= CMDF_TERM;
        block->head = block;
        body = block;
        saw_return = false;
    }
    sub->body = body;

    // Under -d with a debugger table, DB'sub maps the full name to the file name followed by
    // sub_line and the current line, e.g. ":12-20".
    if (opt_d && debug_table) {
        Stab* db_sub = stab_lookup("DB'sub", 1);
        Str* full = str_new(0);
        stab_full_name(full, stab);
        char place[64];
        Str* where = str_from_text(str_get(stab_val(sub->file)), 0);
        snprintf(place, sizeof place, ":%ld-%ld", static_cast<long>(sub_line),
                 static_cast<long>(cur_cmd->line));
        str_append_text(where, place);
        hash_store(stab_hash(db_sub), str_get(full), full->len, where, 0);
        str_free(full);
    }
    // The name is consumed here, as define.h requires of callers.
    free(name);
    return sub;
}

void attach_format(Stab* stab, FormPiece* format) {
    StabBody* body = stab_body(stab);
    // Without form_free_hook the old format is replaced but not freed.
    if (body->form && form_free_hook) form_free_hook(body->form);
    body->form = format;
}

// Whether `p` points into the text the lexer is scanning now.
static bool in_buffer(const char* p) {
    // Token pointers are used only while they lie between line_buffer->ptr and buffer_end.
    return p && line_buffer && line_buffer->ptr && p >= line_buffer->ptr && p <= buffer_end;
}

static void append_text(char* to, size_t size, const char* from, const char* end) {
    size_t n = strlen(to);
    // Copying stops while n + 1 < size no longer holds, so the NUL always fits; each byte is
    // copied with its top bit cleared.
    for (; from < end && n + 1 < size; from++)
        to[n++] = static_cast<char>(*from & 0x7F);
    to[n] = '\0';
}

int compile_error(const char* message) {
    constexpr long NEAR = 200;
    char context[512];
    context[0] = '\0';
    // Two tokens are shown when the previous token starts less than 200 bytes before scan_pos and
    // differs from token_start; leading whitespace is skipped. Passing sizeof context - 1 keeps a
    // byte free for the closing quote.
    if (in_buffer(prev_token_start) && in_buffer(scan_pos) && prev_token_start < scan_pos &&
        scan_pos - prev_token_start < NEAR && prev_token_start != token_start) {
        const char* p = prev_token_start;
        while (p < scan_pos &&
               (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v'))
            p++;
        strcpy(context, "next 2 tokens \"");
        append_text(context, sizeof context - 1, p, scan_pos);
        strcat(context, "\"");
    } else if (in_buffer(token_start) && in_buffer(scan_pos) && token_start < scan_pos &&
               scan_pos - token_start < NEAR) {
        strcpy(context, "next token \"");
        append_text(context, sizeof context - 1, token_start, scan_pos);
        strcat(context, "\"");
    } else {
        // With no usable text, the parser's lookahead decides: a value above 256 is a token, 0 or
        // 127 means end of input, and a control byte prints in caret form, e.g. 9 gives ^I.
        int look = parse_lookahead();
        if (look > 256)
            strcpy(context, "next token ???");
        else if (look == 0 || look == 127)
            strcpy(context, "at EOF");
        else if (look < 32)
            snprintf(context, sizeof context, "next char ^%c", look + 64);
        else
            snprintf(context, sizeof context, "next char %c", look);
    }

    const char* file = "-";
    if (cur_cmd && cur_cmd->file) file = str_get(stab_val(cur_cmd->file));
    unsigned line = cur_cmd ? cur_cmd->line : 0;
    Str* text = str_new(0);
    // The 64 extra bytes cover the fixed words and the line number; the same buffer is reused for
    // the runaway-string note.
    size_t size = strlen(message) + strlen(file) + strlen(context) + 64;
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) fatal_error("Out of memory!\n");
    snprintf(buf, size, "%s in file %s at line %u, %s\n", message, file, line, context);
    str_set_text(text, buf);
    // The note is added only when the error is on the line where a string ended and that string
    // began on an earlier line.
    if (line == string_end_line && string_start_line < line) {
        snprintf(buf, size, "  (Might be a runaway multi-line %c%c string starting on line %d)\n",
                 string_open, string_close, string_start_line);
        str_append_text(text, buf);
    }
    free(buf);
    if (eval_depth)
        str_append_str(stab_val(stab_lookup("@", 1)), text);
    else
        fputs(str_get(text), stderr);
    str_free(text);
    // The count is checked after it is incremented, so the tenth error ends the run through
    // fatal_error.
    if (++error_count >= MAX_COMPILE_ERRORS) fatal_error("%s has too many errors.\n", file);
    return error_count;
}

void sub_idle(Sub* sub) {
    // A released subroutine is freed only when no activation (depth) and no sort (busy) is running
    // it; otherwise a later sub_idle call does the freeing.
    if (!sub->released || sub->depth > 0 || sub->busy > 0) return;
    free_cmd_list(sub->body);
    sub->body = nullptr;
    array_free(sub->save_list);
    sub->save_list = nullptr;
    // When stab_slot_shared holds, the record stays with no body and no save list, and live_sub
    // still treats it as released.
    if (!stab_slot_shared(sub)) free(sub);
}

void sub_release(Sub* sub) {
    // Because the flag is set first, the sub_idle call at the end of the last activation frees the
    // subroutine.
    sub->released = true;
    sub_idle(sub);
}

// Discarding a symbol releases its subroutine through this.
static struct SubFreeInstaller {
    // The constructor of this static object installs the hook when the program's statics are
    // initialized.
    SubFreeInstaller() { sub_free_hook = sub_release; }
} sub_free_installer;
