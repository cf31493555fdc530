// Subroutine calls, return, caller, die, warn and exit. A call's state (@_, depth, the
// calling statement) lives in a frame on the save stack, so any way out of the call undoes it
// through restorelist. Run-time compilation and the end of the process belong to the driver
// and are reached through exec_hooks.
#include <cstdlib>
#include <cstring>

#include "data/array.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/exec.h"
#include "base/frame.h"
#include "exec/op_sub.h"
#include "exec/save.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"
#include "front/spat.h"

bool own_value(const Arg& slot, const Str* v) {
    int type = slot.type & A_MASK;
    if (type == A_LITERAL) return slot.str == v;
    if (type != A_EXPR && type != A_LEXPR) return false;
    const Arg* e = slot.arg;
    if (!e) return false;
    if (e->result == v) return true;
    for (int k = 1; k <= e->count; k++)
        if (own_value(e[k], v)) return true;
    return false;
}

// @_ aliases the caller's variables, but constants and expression results go in as copies:
// through them a callee would change a constant of the program, and a recursive call that
// evaluates the same argument expression again would change its caller's arguments.
static void copy_own_values(Arg* node, int first, int last) {
    for (int i = first; i <= last; i++) {
        Str* v = value_stack->items[i];
        if (v && own_value(call_args(node), v)) value_stack->items[i] = str_temp_copy(v);
    }
}

int call_sub(Arg* node, int context, int* arglast) {
    Spat* old_pat = exec_state.cur_pat;
    int mark = save_mark();
    int old_floor = temps_floor;
    bool has_args = node->count >= 2 && (call_args(node).type & A_MASK) != A_NULL;
    int n = arglast[2] - arglast[1];
    if (n < 0) n = 0;

    Stab* stab;
    const Arg& name_slot = call_name(node);
    if ((name_slot.type & A_MASK) == A_WORD) {
        stab = name_slot.stab;
    } else {
        Str* name = name_slot.stab ? stab_scalar(name_slot.stab) : nullptr;
        stab = name ? stab_lookup(str_get(name), STAB_ADD) : nullptr;
    }
    if (!stab) fatal_error("Undefined subroutine called");
    Sub* sub = live_sub(stab_body(stab)->sub);
    if (!sub) {
        stab_full_name(node->result, stab);
        fatal_error("Undefined subroutine \"%s\" called", str_get(node->result));
    }
    if (node->op == OP_DBSUBR && !sub->native && db_sub) {
        Str* hook = stab_val(db_sub);
        save_item(hook);
        stab_full_name(hook, stab);
        sub = live_sub(stab_body(db_sub)->sub);
        if (!sub) fatal_error("No DBsub routine");
    }

    // before the floor goes up: the copies must outlive the call's statements
    if (has_args && !sub->native) copy_own_values(node, arglast[1] + 1, arglast[2]);
    CallFrame* frame = save_call();
    frame->sub = sub;
    frame->stab = stab;
    frame->prev = cur_call;
    frame->prev_cmd = cur_cmd;
    frame->depth = sub->depth;
    frame->context = static_cast<int16_t>(context);
    frame->has_args = has_args ? 1 : 0;
    cur_call = frame;
    temps_floor = temps_top;

    int sp;
    if (sub->native) {
        frame->has_args = 0;
        frame->old_args = nullptr;
        frame->args = nullptr;
        value_stack->items[arglast[1]] = node->result;
        sp = sub->native(sub->native_index, arglast[1], has_args ? n : 0);
    } else {
        if (has_args) {
            frame->old_args = stab_body(default_symbol)->array;
            frame->args = array_fake(default_symbol, n, value_stack->items + arglast[1] + 1);
            // @_ names the caller's values: the body may release them (undef or assign the
            // array they belong to) while @_ still names them.
            frame->lent_from = str_lend_values(value_stack->items + arglast[1] + 1, n) + 1;
            stab_body(default_symbol)->array = frame->args;
        }
        sub->depth++;
        if (sub->depth >= 2) {
            if (sub->depth == 100 && opt_w) {
                Str* name = str_make_temp(str_new(0));
                stab_effective_name(name, stab);
                warning("Deep recursion on subroutine \"%s\"", str_get(name));
            }
            if (sub->save_list && sub->save_list->fill >= 1)
                save_list(sub->save_list->items, sub->save_list->fill);
        }
        sp = cmd_exec(sub->body, context, arglast[1] - 1);
    }
    temps_floor = old_floor;
    for (int i = arglast[0] + 1; i <= sp; i++)
        value_stack->items[i] =
            str_temp_copy(value_stack->items[i] ? value_stack->items[i] : str_undef);
    restorelist(mark);
    exec_state.cur_pat = spat_if_alive(old_pat);
    return sp;
}

static int return_op(Frame& f) {
    if (cur_call && cur_call->context == CX_LIST) {
        exec_state.last_value = nullptr;
        exec_state.last_base = f.arglast[1];
        exec_state.last_count = f.arglast[2] - f.arglast[1];
    } else {
        Str* v = f.arglast[2] > f.arglast[1] ? value_stack->items[f.arglast[2]] : str_undef;
        exec_state.last_value = str_temp_copy(v ? v : str_undef);
    }
    if (return_directly(f.node)) return f.arglast[0];
    loop_exit("_SUB_", OP_LAST);
}

static int caller_op(Frame& f) {
    if (!cur_call) fatal_error("There is no caller");
    bool with_arg = item_given(f.node);
    int k = with_arg ? num_int(str_num(operand(f, 1))) : 0;
    Sub* db_hook = db_sub ? stab_body(db_sub)->sub : nullptr;
    // Under -d each call is two frames: the debugger's hook (named after the called
    // subroutine, made by the caller's statement) and the hook's own call of the
    // subroutine; only the first is the script's.
    auto script_frame = [db_hook](CallFrame* fr) {
        return fr && fr->prev && db_hook && fr->prev->sub == db_hook ? fr->prev : fr;
    };
    CallFrame* frame = script_frame(cur_call);
    for (; frame && k > 0; k--)
        frame = script_frame(frame->prev);
    int sp = f.arglast[0];
    if (!frame) return sp;
    Cmd* c = frame->prev_cmd;
    const char* package = c && c->package && c->package->name ? c->package->name : "main";
    if (f.context != CX_LIST) {
        str_set_text(f.node->result, package);
        str_magic_set(f.node->result);
        return return_str(f, f.node->result);
    }
    auto push = [&](Str* v) {
        stack_room(sp + 1);
        value_stack->items[++sp] = str_make_temp(v);
    };
    push(str_from_text(package, 0));
    push(str_from_text(c && c->file ? stab_name(c->file) + 2 : "", 0));
    push(str_from_num(c ? c->line : 0));
    if (!with_arg) return sp;
    Str* name = str_new(0);
    stab_full_name(name, frame->stab);
    push(name);
    push(str_from_num(frame->has_args));
    push(str_from_num(frame->context));
    if (frame->has_args && frame->args) {
        Stab* args = db_args ? db_args : stab_lookup("DB'args", STAB_ADD);
        Array* a = stab_array(args);
        // It lends the caller's own values: the next store must not release them.
        a->flags &= static_cast<uint8_t>(~ARRAY_REAL);
        int n = frame->args->fill + 1;
        if (n > 0) array_store(a, n - 1, nullptr);
        for (int i = 0; i < n; i++)
            a->items[i] = frame->args->items[i];
        a->fill = n - 1;
    }
    return sp;
}

// The message of die and warn: one value as it is, several joined.
static const char* message_of(Frame& f, const char* fallback) {
    const char* m;
    if (f.arglast[2] - f.arglast[1] == 1) {
        f.str = value_stack->items[f.arglast[2]];
        m = f.str ? str_get(f.str) : "";
    } else {
        exec_hooks.join(f.node->result, f.arglast);
        f.str = f.node->result;
        m = str_get(f.str);
    }
    return m && *m ? m : fallback;
}

int sub_op(Frame& f) {
    switch (f.op) {
    case OP_SUBR:
    case OP_DBSUBR:
        return call_sub(f.node, f.context, f.arglast);
    case OP_RETURN:
        return return_op(f);
    case OP_CALLER:
        return caller_op(f);
    case OP_DIE:
        fatal_error("%s", message_of(f, "Died"));
    case OP_WARN:
        warning("%s", message_of(f, "Warning: something's wrong"));
        return return_str(f, str_yes);
    case OP_EXIT: {
        int status = item_given(f.node) ? num_int(str_num(operand(f, 1))) : 0;
        exec_exit(status);
    }
    case OP_EVAL:
    case OP_DOFILE:
    case OP_REQUIRE:
    case OP_EVALONCE: {
        bool own = item_given(f.node);
        Str* text = own ? operand(f, 1) : stab_val(default_symbol);
        Hash* package = cur_cmd ? cur_cmd->package : nullptr;
        if (f.op != OP_EVALONCE)
            return exec_hooks.run_compiled(text, f.op, package, false, f.context, f.arglast[0]);
        int sp = exec_hooks.run_compiled(text, OP_EVAL, package, true, f.context, f.arglast[0]);
        Arg& body = eval_body(f.node);
        if (eval_root && (body.type & A_MASK) == A_LITERAL) {
            // The constant text's block replaces it: the next run goes straight to TRY.
            str_free(body.str);
            body.cmd = eval_root;
            body.type = A_CMD | A_NOEVAL;
            f.node->op = OP_TRY;
            node_reshaped(f.node);
            eval_root = nullptr;
        }
        return sp;
    }
    case OP_TRY:
        return exec_hooks.run_protected(eval_body(f.node).cmd, f.context, f.arglast[0]);
    default:
        op_not_implemented(f.op);
    }
}
