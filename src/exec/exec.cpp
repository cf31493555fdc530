// The statement executor. Each activation (run_list) walks one statement list with one
// function per statement kind; loop statements push a loop frame, and next/last/redo come
// back to the activation that pushed it as a thrown FrameResume, caught in run_loop with the
// activation's state (Run) intact. A plain `last` of the innermost loop and a `return` that
// is a statement's whole expression leave by returning instead (LEFT_FOR_FRAME), which costs
// far less than a throw.
#include "exec/exec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "exec/magic.h"
#include "data/stab.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/op_match.h"
#include "base/frame.h"
#include "exec/save.h"
#include "data/handle.h"
#include "regex/fbm.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "front/spat.h"

ExecState exec_state;

// A `return` that is its statement's whole expression, in a list that its subroutine's frame
// runs directly, leaves without unwinding: the statement notes the node and that frame here
// before evaluating it, and the op marks `taken` (return_directly) instead of throwing.
static struct {
    Arg* node = nullptr;
    int frame = -1;
    bool taken = false;
} direct_return;
static void keep_last_values(int frame);

namespace {

// State of one activation; it survives a resume.
struct Run {
    Cmd* cmd;
    int context;
    int sp;
    int flags;  // working copy of cmd->flags (CMDF_INLOOP lives only here)
    Str* value; // the statement value so far
    int newsp;  // index of the last value of a list result; -2: the value is `value`
    int match;
    const char* go_to; // label being searched for
    Spat* saved_pat;
    int scope_base;
    int array_scope_base;
    int entry_mark; // save-stack fill when the activation started
    int lend_slot;  // foreach: the slot lending the element the loop variable names
    int frame;      // the loop frame this activation pushed, -1 when none
    int loop_frame; // the frame of the loop or subroutine body this list belongs to, or -1
};

// What run_list returns when a `last` or `return` left the list for its loop_frame: the
// caller's run_part then resumes that frame with LAST.
constexpr int LEFT_FOR_FRAME = -3;

// Statement functions return the statement to go on with (null: the list ends) or one of
// these marks: LEFT (the list returns LEFT_FOR_FRAME), NOT_HERE (a label search passed the
// end of a loop body).
Cmd left_mark;
Cmd not_here_mark;
Cmd* const LEFT = &left_mark;
Cmd* const NOT_HERE = &not_here_mark;

// What a statement's condition decides.
constexpr int HOLDS = 0;  // the statement runs
constexpr int FAILS = 1;  // on to the next statement
constexpr int LEAVES = 2; // the condition left the list (LEFT)

int run_list(Cmd* first, int context, int sp, int loop_frame, bool loop_body = false);

// What a fast test leaves to do.
constexpr int OUT_EVAL = 0;   // evaluate the condition
constexpr int OUT_FLIP = 1;   // decided: flip-flop step, then invert
constexpr int OUT_INVERT = 2; // decided: invert
constexpr int OUT_SKIP = 3;   // go to the next statement at once

// Steps of a loop, where an iteration starts or a resume or label search goes on.
constexpr int AT_START = 0;    // a new iteration (its scope starts)
constexpr int AT_BODY = 1;     // the body (redo)
constexpr int AT_CONTINUE = 2; // the continue part (next)
constexpr int AT_END = 3;      // the end of the iteration
constexpr int AT_NEXT = 4;     // the loop is done (last)
constexpr int AT_SEARCH = 5;   // label search through the body and continue part
constexpr int AT_ADVANCE = 6;  // label not in the loop: search on after it

Str* slot_at(int i) {
    return i >= 0 ? value_stack->items[i] : str_undef;
}

int body_context(const Run& r) {
    return r.context == CX_LIST && (r.flags & CMDF_TERM) ? CX_LIST : CX_SCALAR;
}

// Remembers the value of the statement before the one about to be evaluated, for `last`.
void record_last(const Run& r) {
    if (r.context == CX_LIST) {
        exec_state.last_value = nullptr;
        exec_state.last_base = r.sp;
        exec_state.last_count = r.newsp - r.sp > 0 ? r.newsp - r.sp : 0;
    } else {
        exec_state.last_value = r.value;
    }
}

Str* decided(int match) {
    return match ? str_yes : str_no;
}

// Sets the scalar of a match variable; symbols are never removed, so a found one is kept.
void set_var(Stab*& stab, const char* name, const char* p, int n) {
    if (!stab) stab = stab_lookup(name, 0);
    if (stab) str_set_bytes(stab_val(stab), p, n);
}

// A fast test that matched stands in for the match: the match variables come from it.
void set_match_vars(const char* subject, int len, const char* found, int found_len) {
    static Stab* prematch;
    static Stab* matched;
    static Stab* postmatch;
    exec_state.cur_pat = nullptr;
    set_var(prematch, "`", subject, static_cast<int>(found - subject));
    set_var(matched, "&", found, found_len);
    const char* after = found + found_len;
    set_var(postmatch, "'", after, static_cast<int>(subject + len - after));
}

int test_streq(Run& r, bool exact) {
    Cmd* cmd = r.cmd;
    Str* v = stab_scalar(cmd->fast_var);
    const char* s = str_get(v);
    int len = v == str_undef ? 0 : v->len;
    const char* k = cmd->fast_str->ptr;
    int n = cmd->fast_len;
    bool hit = s[0] == k[0] && (exact ? len == n - 1 : len >= n) &&
               std::memcmp(k, s, static_cast<size_t>(n)) == 0;
    r.newsp = -2;
    if (hit) {
        if (!(r.flags & CMDF_HIT_SURE)) return OUT_EVAL;
        if (match_options.match_vars_used && !exact) set_match_vars(s, len, s, cmd->fast_str->len);
        if (cmd->fast_pat) exec_state.last_pat = cmd->fast_pat;
        r.match = !(r.flags & CMDF_NEGATE);
    } else {
        if (!(r.flags & CMDF_MISS_SURE)) return OUT_EVAL;
        r.match = (r.flags & CMDF_NEGATE) != 0;
    }
    r.value = decided(r.match);
    return OUT_FLIP;
}

int test_scan(Run& r) {
    Cmd* cmd = r.cmd;
    Str* v = stab_scalar(cmd->fast_var);
    Str* little = cmd->fast_str;
    const char* s = str_get(v);
    int len = v == str_undef ? 0 : v->len;
    const char* found;
    if (v->flags & SF_STUDIED)
        found = study_first[rare_char(little)] < 0 ? nullptr : study_search(v, little);
    else
        found = fbm_search(s, s + len, little, match_options);
    r.newsp = -2;
    if (found && (r.flags & CMDF_HIT_SURE)) {
        little->useful++;
        if (match_options.match_vars_used) set_match_vars(s, len, found, little->len);
        exec_state.last_pat = cmd->fast_pat;
        r.match = !(r.flags & CMDF_NEGATE);
    } else if (!found && (r.flags & CMDF_MISS_SURE)) {
        little->useful++;
        r.match = (r.flags & CMDF_NEGATE) != 0;
    } else {
        if (found) exec_state.scan_hint = found;
        // Undecided too often: this statement evaluates its condition from now on.
        if (--little->useful < 0) {
            r.flags = (r.flags & ~CMDF_FASTMASK) | FT_EVAL;
            cmd->flags = static_cast<uint16_t>(r.flags & ~CMDF_INLOOP);
        }
        return OUT_EVAL;
    }
    r.value = decided(r.match);
    return OUT_FLIP;
}

// The numbers a numeric fast test compares when either needs converting: n of the value v,
// k of the constant, with the warning of == on a string.
[[gnu::noinline]] void numcmp_convert(const Cmd* cmd, Str* v, double& n, double& k) {
    bool suspicious = cmd->fast_len == OP_EQ && opt_w && !v->num_ok && !looks_like_number(v);
    n = str_num(v);
    k = str_num(cmd->fast_str);
    if (suspicious) warning("Possible use of == on string value");
}

inline int test_numcmp(Run& r) {
    Cmd* cmd = r.cmd;
    Str* v = stab_scalar(cmd->fast_var);
    double n;
    double k;
    if (v->num_ok && cmd->fast_str->num_ok) {
        n = v->num;
        k = cmd->fast_str->num;
    } else {
        numcmp_convert(cmd, v, n, k);
    }
    bool m;
    switch (cmd->fast_len) {
    case OP_LT:
        m = n < k;
        break;
    case OP_GT:
        m = n > k;
        break;
    case OP_LE:
        m = n <= k;
        break;
    case OP_GE:
        m = n >= k;
        break;
    case OP_EQ:
        m = n == k;
        break;
    default:
        m = n != k;
        break;
    }
    r.match = m;
    r.newsp = -2;
    if (m && (r.flags & CMDF_HIT_SURE)) {
        r.value = str_yes;
        return OUT_FLIP;
    }
    if (!m && (r.flags & CMDF_MISS_SURE)) {
        r.value = str_no;
        return OUT_FLIP;
    }
    return OUT_EVAL;
}

// The fast test of a line read, inlined in the walk of a line loop.
template <bool INDIRECT> [[gnu::always_inline]] inline int read_test(Run& r) {
    Stab* stab = r.cmd->fast_var;
    if (INDIRECT) {
        stab = stab_lookup(str_get(stab_scalar(stab)), STAB_ADD);
        stab_handle_make(stab);
    }
    io_state.last_read_handle = stab;
    r.value = stab_val(default_symbol);
    r.newsp = -2;
    Handle* io = stab_handle(stab);
    for (;;) {
        FILE* fp = io ? io->in_fp : nullptr;
        char* got = fp ? str_read_line(r.value, fp, 0) : nullptr;
        if (signal_pending) signal_run_pending();
        if (got) {
            r.match = !(r.value->len == 1 && r.value->ptr[0] == '0');
            io->lines++;
            return OUT_FLIP;
        }
        if (fp) std::clearerr(fp);
        if (io && (io->flags & HF_ARGV)) {
            if (!fp) return OUT_EVAL; // the read op opens the first file
            if (exec_hooks.next_argv(stab)) continue;
            exec_hooks.close(stab, false);
            io->flags |= HF_RESTART;
        }
        r.value = str_undef;
        r.match = 0;
        return OUT_FLIP;
    }
}

int test_read(Run& r, bool indirect) {
    return indirect ? read_test<true>(r) : read_test<false>(r);
}

int test_chop(Run& r) {
    Str* v = stab_val(r.cmd->fast_var);
    if (!exec_state.chop_value) exec_state.chop_value = str_new(0);
    char* s = str_text(v);
    r.match = v->len != 0;
    if (r.match) {
        str_set_bytes(exec_state.chop_value, s + v->len - 1, 1);
        v->len--;
        v->ptr[v->len] = '\0';
        v->num_ok = 0;
    } else {
        str_set_bytes(exec_state.chop_value, "", 0);
    }
    str_magic_set(v);
    r.value = exec_state.chop_value;
    return OUT_FLIP;
}

// A foreach's first test: the variable's slot and the index are saved, a lent slot opened.
[[gnu::noinline]] void foreach_start(Run& r) {
    Cmd* cmd = r.cmd;
    r.array_scope_base = save_stack->fill;
    r.lend_slot = save_foreach(&stab_val(cmd->fast_var), &cmd->fast_str->useful);
}

// A step in the loop's continue part runs in a list of its own: its slot is the one lending
// the element the variable names; the loop's slot closes any new one.
[[gnu::noinline]] void foreach_find_lent(Run& r) {
    r.lend_slot = str_lent_slot(stab_val(r.cmd->fast_var));
    if (r.lend_slot < 0) r.lend_slot = str_lend();
}

// One step of a foreach: the loop variable becomes the next element itself.
[[gnu::always_inline]] inline int foreach_step(Run& r) {
    Cmd* cmd = r.cmd;
    Str* index = cmd->fast_str;
    int i = index->useful;
    if (i < 0) {
        foreach_start(r);
    } else {
        if (cmd->kind != CMD_WHILE && save_stack->fill > r.entry_mark) restorelist(r.entry_mark);
        if (r.lend_slot < 0) foreach_find_lent(r);
    }
    // Taken after the restore: a `local` of the array in the body was just undone.
    Array* a = stab_array(aggregate_operand(cmd->cond).stab);
    if (a->fill > i) {
        ++i;
        Str* element = a->items[i];
        if (!element) element = array_fetch(a, i, 1); // an empty slot gets its value now
        stab_val(cmd->fast_var) = element;
        // the body may release the element (undef @a, shift) while the variable still names it
        str_relend(r.lend_slot, element);
        index->useful = i;
        r.match = 1;
    } else {
        if (i < 0 && save_stack->fill > r.array_scope_base) restorelist(r.array_scope_base);
        if (i < 0) r.lend_slot = -1; // closed with the loop's save entry, as in leave_loop
        r.value = str_undef;
        index->useful = -1;
        r.match = 0;
    }
    r.newsp = -2;
    return OUT_INVERT;
}

bool debugger_idle() {
    for (Str* s : {db_single, db_signal, db_trace})
        if (s && s->num_ok && s->num != 0) return false;
    return true;
}

int fast_test(Run& r) {
    Cmd* cmd = r.cmd;
    switch (r.flags & CMDF_FASTMASK) {
    case FT_FALSE:
        r.value = cmd->fast_str;
        r.newsp = -2;
        r.match = 0;
        return (r.flags & CMDF_MISS_SURE) ? OUT_INVERT : OUT_EVAL;
    case FT_TRUE:
        r.value = cmd->fast_str;
        r.newsp = -2;
        r.match = 1;
        return (r.flags & CMDF_HIT_SURE) ? OUT_FLIP : OUT_EVAL;
    case FT_VAR:
        r.value = stab_scalar(cmd->fast_var);
        r.newsp = -2;
        r.match = str_true(r.value);
        return (r.flags & (r.match ? CMDF_HIT_SURE : CMDF_MISS_SURE)) ? OUT_FLIP : OUT_EVAL;
    case FT_ANCHOR:
        if (match_options.multi_line) {
            if (cmd->fast_str->len == 0 || (r.flags & CMDF_HIT_SURE)) return OUT_EVAL;
            return test_scan(r);
        }
        return test_streq(r, false);
    case FT_STREQ:
        return test_streq(r, true);
    case FT_SCAN:
        return test_scan(r);
    case FT_NUMCMP:
        return test_numcmp(r);
    case FT_READ:
    case FT_INDREAD:
        return test_read(r, (r.flags & CMDF_FASTMASK) == FT_INDREAD);
    case FT_UNFLIP: {
        free_temps();
        Arg* cond = cmd->cond;
        r.newsp = evaluate(cond, body_context(r), r.sp);
        r.value = slot_at(r.newsp);
        r.match = str_true(r.value);
        if (cond->op == OP_FLIP)
            r.flags = copy_fast_test(cmd, flip_start_test(cond).cmd) | (r.flags & CMDF_INLOOP);
        return OUT_INVERT;
    }
    case FT_CHOP:
        return test_chop(r);
    case FT_ARRAY:
        return foreach_step(r);
    case FT_DBCHECK:
        return debugger_idle() ? OUT_SKIP : OUT_EVAL;
    default:
        return OUT_EVAL;
    }
}

// A fast test that decided a flip-flop's end moves the statement to the other end's test.
void flip_step(Run& r) {
    Cmd* cmd = r.cmd;
    if (!(r.flags & CMDF_FLIP)) return;
    Arg* cond = cmd->cond;
    if (r.match) {
        free_temps();
        int inloop = r.flags & CMDF_INLOOP;
        if (cond->op == OP_FLOP) {
            evaluate(cond, CX_SCALAR, r.sp);
            r.flags = copy_fast_test(cmd, flip_start_test(cond).cmd) | inloop;
        } else {
            evaluate(cond, CX_SCALAR, r.sp);
            if (cond->op == OP_FLOP)
                r.flags = copy_fast_test(cmd, flip_end_test(cond).cmd) | inloop;
        }
    } else if (cond->op == OP_FLOP) {
        r.match = 1;
    }
}

// Evaluates a statement's condition or expression. A `return` that is the whole expression,
// in a list its subroutine's frame runs directly, may go back to that frame by returning:
// the result is then LEFT_FOR_FRAME.
[[gnu::always_inline]] inline int eval_statement(Run& r, Arg* e, int ctx) {
    if (!e || e->op != OP_RETURN || r.loop_frame < 0) return evaluate(e, ctx, r.sp);
    direct_return.node = e;
    direct_return.frame = r.loop_frame;
    int got = evaluate(e, ctx, r.sp);
    direct_return.node = nullptr;
    if (direct_return.taken) {
        direct_return.taken = false;
        return LEFT_FOR_FRAME;
    }
    return got;
}

// `$x++` or `$x--` alone, followed by a statement whose fast test decides either way: that
// test replaces the statement value before anything can read it, so the old value needs no
// copy (the increment of a three-part for loop).
bool unread_step(const Run& r) {
    constexpr int DECIDES = CMDF_COND | CMDF_HIT_SURE | CMDF_MISS_SURE;
    Arg* e = r.cmd->cond;
    Cmd* next = r.cmd->next;
    return e && e->op == OP_ITEM && e->count == 1 && item_operand(e).type == A_LVAL &&
           (item_operand(e).flags & AF_POSTFIX) && next && (next->flags & DECIDES) == DECIDES &&
           (next->flags & CMDF_FASTMASK) == FT_NUMCMP;
}

// Whether a `last` can run in this activation while `node` is evaluated: a `last` of a
// nested statement list (a do block, a called subroutine, an eval) takes the value recorded
// there. Interpolated text not compiled yet counts when it has the word anywhere.
bool may_last(const Arg* node) {
    if (!node) return false;
    if (node->op == OP_LAST) return true;
    for (int i = 1; i <= node->count; ++i) {
        const Arg& slot = node[i];
        switch (slot.type & A_MASK) {
        case A_EXPR:
        case A_LEXPR:
            if (may_last(slot.arg)) return true;
            break;
        case A_DOUBLEQUOTE:
        case A_BACKTICK: {
            const Str* text = slot.str;
            if (!text) break;
            if (text->flags & SF_PARTS) {
                if (may_last(text->parts)) return true;
            } else if (text->ptr && memmem(text->ptr, text->len, "last", 4)) {
                return true;
            }
            break;
        }
        case A_SPAT:
            if (slot.spat && (may_last(slot.spat->runtime) || may_last(slot.spat->repl)))
                return true;
            break;
        case A_GLOB:
            return true;
        default: // a variable, a constant, a handle, a nested statement list
            break;
        }
    }
    return false;
}

// Whether the statement run after a statement sets the statement value before anything can
// read the one it found: its condition, decided by a fast test that always gives a value or
// evaluated, or its expression; and no `last` takes the value recorded before that.
bool replaces_value(const Cmd* next) {
    if (!next || (next->flags & CMDF_FLIP)) return false;
    if (!(next->flags & CMDF_COND))
        return next->kind == CMD_EXPR && next->expr && !may_last(next->expr);
    int type = next->flags & CMDF_FASTMASK;
    if (type == FT_ARRAY || type == FT_DBCHECK) return false;
    switch (next->kind) {
    case CMD_EXPR:
    case CMD_IF:
    case CMD_WHILE:
    case CMD_BLOCK:
    case CMD_NEXT:
        return !may_last(next->cond);
    default:
        return false;
    }
}

constexpr uint8_t STEP_GENERAL = 1;  // evaluated the general way
constexpr uint8_t STEP_IN_PLACE = 2; // a step of a variable whose value nothing reads

// A statement whose expression `e` is a lone ++ or -- of a scalar variable, followed by one
// that replaces its value (replaces_value): the step needs no copy of the value, old or new.
// Noted in the statement.
bool steps_unread(Cmd* cmd, const Arg* e) {
    if (!cmd->step_use) {
        bool shape = e && e->op == OP_ITEM && e->count == 1 && item_operand(e).type == A_LVAL &&
                     (item_operand(e).flags & (AF_PREFIX | AF_POSTFIX)) &&
                     !(cmd->flags & CMDF_LOOP);
        cmd->step_use = shape && replaces_value(cmd->next) ? STEP_IN_PLACE : STEP_GENERAL;
    }
    return cmd->step_use == STEP_IN_PLACE;
}

void step_in_place(Run& r, Arg* e);

void step_in_place(Run& r) {
    step_in_place(r, r.cmd->cond);
}

void step_in_place(Run& r, Arg* e) {
    Arg* operand = &item_operand(e);
    Str* v = stab_scalar(operand->stab);
    if (!v) fatal_error("panic: A_LVAL");
    int by = operand->flags & AF_INCR ? 1 : -1;
    if (v->num_ok && v != str_undef) {
        // what str_increment and str_decrement do to a number
        v->num += by;
        v->flags = 0;
    } else if (by > 0) {
        str_increment(v);
    } else {
        str_decrement(v);
    }
    if (v->link) str_magic_set(v);
    r.value = v;
    r.newsp = -2;
}

// eof, eof() or eof(HANDLE): a condition taken without the evaluator's dispatch.
bool eof_shape(const Arg* cond) {
    return cond && cond->op == OP_EOF &&
           (cond->count == 0 || (cond->count == 1 && (cond[1].type & A_MASK) == A_WORD));
}

// What the evaluator and the I/O op would do for a condition of eof_shape.
int eof_value(Arg* cond, int sp) {
    // no operand: the last-read handle; eof(): a null handle, the whole ARGV list
    bool at_end = exec_hooks.eof(cond->count ? cond[1].stab : io_state.last_read_handle);
    Str* result = cond->result;
    str_set_short(result, "1", at_end ? 1 : 0);
    if (result->link) str_magic_set(result);
    stack_room(sp + 1);
    value_stack->items[sp + 1] = result;
    return sp + 1;
}

// eof_value, or -1 for any other condition.
int eof_condition(Arg* cond, int sp) {
    return eof_shape(cond) ? eof_value(cond, sp) : -1;
}

// A condition the general way: evaluated.
int evaluate_condition(Run& r) {
    record_last(r);
    if (temps_top > temps_floor) free_temps();
    Cmd* cmd = r.cmd;
    int ctx = r.context == CX_LIST && (r.flags & CMDF_TERM) && cmd->kind == CMD_EXPR && !cmd->expr
                  ? CX_LIST
                  : CX_SCALAR;
    // A filter's match on a variable: what evaluate would do for it, without its other tests.
    int got = -1;
    if (cmd->cond && cmd->cond->op == OP_MATCH)
        got = match_variable(cmd->cond, ctx, r.sp);
    else if (cmd->cond && cmd->cond->op == OP_EOF)
        got = eof_condition(cmd->cond, r.sp);
    r.newsp = got >= 0 ? got : eval_statement(r, cmd->cond, ctx);
    if (r.newsp == LEFT_FOR_FRAME) return LEAVES;
    r.value = slot_at(r.newsp);
    r.match = r.newsp > r.sp && r.value && str_true(r.value);
    if (r.flags & CMDF_INVERT) r.match = !r.match;
    return r.match ? HOLDS : FAILS;
}

// What evaluate_condition does for a condition of eof_shape.
int eof_held(Run& r) {
    record_last(r);
    if (temps_top > temps_floor) free_temps();
    r.newsp = eof_value(r.cmd->cond, r.sp);
    r.value = value_stack->items[r.newsp];
    r.match = str_true(r.value);
    if (r.flags & CMDF_INVERT) r.match = !r.match;
    return r.match ? HOLDS : FAILS;
}

// The condition of the statement r.cmd, when it has one.
int test_statement(Run& r) {
    cur_cmd = r.cmd;
    if (signal_pending) signal_run_pending();
    if (!(r.flags & CMDF_COND)) return HOLDS;
    int out = fast_test(r);
    if (out == OUT_SKIP) return FAILS;
    if (out == OUT_EVAL) return evaluate_condition(r);
    if (out == OUT_FLIP) flip_step(r);
    if (r.flags & CMDF_INVERT) r.match = !r.match;
    return r.match ? HOLDS : FAILS;
}

// A statement's expression (CMD_EXPR). False when it left the list for r.loop_frame.
bool run_expr(Run& r) {
    record_last(r);
    if (temps_top > temps_floor) free_temps();
    Arg* e = r.cmd->expr;
    // A plain `last` of the loop this list belongs to needs no unwinding.
    if (e->op == OP_LAST && e->count == 0 && r.loop_frame >= 0 && loop_top == r.loop_frame) {
        keep_last_values(r.loop_frame);
        return false;
    }
    if (steps_unread(r.cmd, e)) {
        step_in_place(r, e);
        return true;
    }
    int got = eval_statement(r, e, body_context(r));
    if (got == LEFT_FOR_FRAME) return false;
    r.newsp = got;
    r.value = slot_at(got);
    return true;
}

// The body of an if or else, in its own scope. False when it left the list for
// r.loop_frame.
bool run_branch(Run& r, Str* value) {
    r.saved_pat = exec_state.cur_pat;
    r.scope_base = save_stack->fill;
    r.value = value;
    r.newsp = -2;
    if (r.cmd->body) {
        int got = run_list(r.cmd->body, body_context(r), r.sp, r.loop_frame);
        if (got == LEFT_FOR_FRAME) return false;
        r.newsp = got;
        r.value = slot_at(got);
    }
    if (!exec_state.goto_label) r.go_to = nullptr;
    exec_state.cur_pat = spat_if_alive(r.saved_pat);
    if (save_stack->fill > r.scope_base) restorelist(r.scope_base);
    return true;
}

int on_resume(Run& r, int code);

// Runs a loop's body or continue part. False when the part left the loop with a plain
// `last` (the loop is then resumed with LAST). In a label search the value counts only
// when the list delivered one.
bool run_part(Run& r, Cmd* list) {
    bool ring = r.cmd->kind == CMD_WHILE && list == r.cmd->body;
    int got = run_list(list, body_context(r), r.sp, r.frame, ring);
    if (got == LEFT_FOR_FRAME) {
        on_resume(r, OP_LAST);
        return false;
    }
    if (r.go_to) {
        if (got >= 0) {
            r.newsp = got;
            r.value = value_stack->items[got];
        }
        return true;
    }
    r.newsp = got;
    r.value = slot_at(got);
    return true;
}

void push_frame(Run& r) {
    if (r.flags & CMDF_INLOOP) return;
    r.flags |= CMDF_INLOOP;
    r.frame = loop_frame_push(r.cmd->label, r.sp);
}

void end_iteration(Run& r) {
    exec_state.cur_pat = spat_if_alive(r.saved_pat);
    if (save_stack->fill <= r.scope_base) return;
    if (r.flags & CMDF_TERM) {
        // The values must outlive the scope's restore.
        for (int i = r.sp + 1; i <= r.newsp; ++i)
            value_stack->items[i] = str_temp_copy(value_stack->items[i]);
        if (r.newsp >= 0) r.value = value_stack->items[r.newsp];
    }
    restorelist(r.scope_base);
}

void leave_loop(Run& r) {
    if (!(r.flags & CMDF_INLOOP)) return;
    loop_top--;
    r.frame = -1;
    r.flags &= ~CMDF_INLOOP;
    if ((r.flags & CMDF_FASTMASK) != FT_ARRAY) return;
    if (save_stack->fill > r.array_scope_base) restorelist(r.array_scope_base);
    // The loop's lent slot is closed: a foreach step of an enclosing loop later in this list
    // finds the slot lending its own element again.
    r.lend_slot = -1;
}

// The statement after r.cmd; a loop statement's frame ends here.
Cmd* next_statement(Run& r) {
    leave_loop(r);
    return r.cmd->next;
}

int on_resume(Run& r, int code) {
    r.flags = r.cmd->flags | CMDF_INLOOP;
    r.go_to = exec_state.goto_label;
    if (save_stack->fill > r.scope_base) restorelist(r.scope_base);
    switch (code) {
    case OP_REDO:
    case OP_NEXT:
        r.newsp = -2;
        r.value = str_undef;
        return code == OP_REDO ? AT_BODY : AT_CONTINUE;
    case OP_LAST:
        if (exec_state.last_value) {
            r.value = exec_state.last_value;
            r.newsp = -2;
        } else {
            r.newsp = r.sp + exec_state.last_count;
            r.value = slot_at(r.newsp);
        }
        exec_state.cur_pat = spat_if_alive(r.saved_pat);
        return AT_NEXT;
    default:
        fatal_error("longjmp returned bad value (%d)", code);
    }
}

// Label search through a loop's body and continue part (in its frame). Returns the step the
// loop goes on with: after the part that held the label, AT_NEXT when that part left the
// loop, AT_ADVANCE when neither part held it.
int search_parts(Run& r) {
    r.saved_pat = exec_state.cur_pat;
    r.scope_base = save_stack->fill;
    if (r.cmd->body) {
        if (!run_part(r, r.cmd->body)) return AT_NEXT;
        if (!exec_state.goto_label) {
            r.go_to = nullptr;
            return AT_CONTINUE;
        }
    }
    if (r.cmd->alt) {
        if (!run_part(r, r.cmd->alt)) return AT_NEXT;
        if (!exec_state.goto_label) {
            r.go_to = nullptr;
            return AT_END;
        }
    }
    return AT_ADVANCE;
}

Cmd* advance(Run& r);

// The iterations of a loop from step `at` until its condition fails, a block ends or a part
// leaves it; the condition was tested for the first iteration. Returns the statement to go
// on with.
Cmd* iterate(Run& r, int at) {
    if (at == AT_SEARCH) at = search_parts(r);
    for (;; at = AT_START) {
        switch (at) {
        case AT_START:
            r.saved_pat = exec_state.cur_pat;
            r.scope_base = save_stack->fill;
            [[fallthrough]];
        case AT_BODY:
            if (r.cmd->body && !run_part(r, r.cmd->body)) return next_statement(r);
            [[fallthrough]];
        case AT_CONTINUE:
            if (r.cmd->alt && !run_part(r, r.cmd->alt)) return next_statement(r);
            [[fallthrough]];
        case AT_END:
            end_iteration(r);
            break;
        case AT_ADVANCE:
            return advance(r);
        default: // AT_NEXT
            return next_statement(r);
        }
        // A block runs once, unless it is a do-block with a trailing loop condition.
        if (r.cmd->kind != CMD_WHILE) {
            if (!(r.flags & CMDF_LOOP)) return next_statement(r);
            r.flags |= CMDF_COND;
        }
        int held = test_statement(r);
        if (held == LEAVES) return LEFT;
        if (held == FAILS) return next_statement(r);
    }
}

// A while or block statement from step `at`. Its frame is the target of next, last and
// redo: they come back here as a thrown FrameResume from any depth (a plain `last` of its
// own body as a LEFT_FOR_FRAME return, see run_part), and the loop goes on where the code
// says. Returns the statement to go on with.
Cmd* run_loop(Run& r, int at) {
    push_frame(r);
    for (;;) {
        try {
            return iterate(r, at);
        } catch (const FrameResume& resume) {
            if (resume.frame != r.frame) throw;
            at = on_resume(r, resume.code);
        }
    }
}

Cmd* switch_entry(Cmd* cmd, int i) {
    i -= cmd->table_base;
    if (i < 0) i = 0;
    if (i > cmd->table_size) i = cmd->table_size;
    return cmd->table[i];
}

// A switch table on the first byte of a string; with match_options.multi_line set the tests run in
// turn.
Cmd* char_switch(Run& r) {
    if (match_options.multi_line) return r.cmd->next;
    return switch_entry(r.cmd, static_cast<uint8_t>(str_get(stab_scalar(r.cmd->fast_var))[0]));
}

// A switch table on a number.
Cmd* num_switch(Run& r) {
    double x = str_num(stab_scalar(r.cmd->fast_var));
    // The table is built for whole 16-bit values: 0.5 is above 0 but shares its entry, and
    // 40000 would wrap. Any other value runs the tests in order.
    if (!(x == std::floor(x) && x >= -32768 && x <= 32767)) return r.cmd->next;
    return switch_entry(r.cmd, static_cast<int>(x));
}

// A statement that is just an expression: it is kept as the condition, with no fast test
// (FT_FALSE or FT_EVAL, nothing sure), and whether it holds makes no difference.
bool is_plain(const Cmd* cmd) {
    constexpr int MASK = CMDF_COND | CMDF_LOOP | CMDF_FLIP | CMDF_MISS_SURE | CMDF_FASTMASK;
    int f = cmd->flags & MASK;
    return (f == CMDF_COND || f == (CMDF_COND | FT_EVAL)) && cmd->kind == CMD_EXPR && !cmd->expr;
}

// What a plain statement does before its expression.
inline void start_plain(Run& r) {
    Cmd* cmd = r.cmd;
    r.flags = cmd->flags;
    cur_cmd = cmd;
    if (signal_pending) signal_run_pending();
    if ((r.flags & CMDF_FASTMASK) == FT_FALSE) {
        // what the FT_FALSE test leaves, and so what a `last` in the expression sees
        r.value = cmd->fast_str;
        r.newsp = -2;
    }
    record_last(r);
    if (temps_top > temps_floor) free_temps();
}

// The common statement, without the condition machinery.
Cmd* run_plain(Run& r) {
    Cmd* cmd = r.cmd;
    start_plain(r);
    if (steps_unread(cmd, cmd->cond)) { // covers unread_step: a decided test replaces the value
        step_in_place(r);
        return cmd->next;
    }
    int ctx = r.context == CX_LIST && (r.flags & CMDF_TERM) ? CX_LIST : CX_SCALAR;
    r.newsp = eval_statement(r, cmd->cond, ctx);
    if (r.newsp == LEFT_FOR_FRAME) return LEFT;
    r.value = slot_at(r.newsp);
    return cmd->next;
}

// Runs the statement r.cmd whose condition decided `held`: by kind, and again while
// CMDF_LOOP asks (a statement modifier loop). Returns the statement to go on with.
Cmd* run_tested(Run& r, int held) {
    Cmd* cmd = r.cmd;
    for (;;) {
        if (held == LEAVES) return LEFT;
        if (held == FAILS) return next_statement(r);
        switch (cmd->kind) {
        case CMD_EXPR:
            if (cmd->expr && !run_expr(r)) return LEFT;
            break;
        case CMD_IF: // the else part follows in `alt`
            return run_branch(r, str_yes) ? cmd->alt : LEFT;
        case CMD_ELSE:
            if (!run_branch(r, str_undef)) return LEFT;
            break;
        case CMD_NEXT:
            return cmd->alt;
        case CMD_WHILE:
        case CMD_BLOCK:
            return run_loop(r, AT_START);
        case CMD_CSWITCH:
            return char_switch(r);
        case CMD_NSWITCH:
            return num_switch(r);
        case CMD_ELSIF:
            fatal_error("panic: ELSIF");
        default:
            fatal_error("panic: cmd_exec");
        }
        if (!(r.flags & CMDF_LOOP)) return next_statement(r);
        r.flags |= CMDF_COND;
        held = test_statement(r);
    }
}

// `EXPR if COND` (or unless) whose condition is evaluated, the common statement of a
// filter: what run_statement does for it, without the fast-test dispatch.
// FT_EVAL evaluates whatever its sure bits say (a scan test that gave way keeps them);
// FT_FALSE decides when a miss is sure.
bool is_cond_expr(const Cmd* cmd) {
    constexpr int MASK = CMDF_COND | CMDF_LOOP | CMDF_FLIP | CMDF_FASTMASK;
    int f = cmd->flags & MASK;
    bool evaluated = f == (CMDF_COND | FT_EVAL) ||
                     (f == (CMDF_COND | FT_FALSE) && !(cmd->flags & CMDF_MISS_SURE));
    return evaluated && cmd->kind == CMD_EXPR && cmd->expr;
}

template <bool EOF_COND = false> Cmd* run_cond_expr(Run& r) {
    Cmd* cmd = r.cmd;
    r.flags = cmd->flags;
    cur_cmd = cmd;
    if (signal_pending) signal_run_pending();
    if ((r.flags & CMDF_FASTMASK) == FT_FALSE) { // what the FT_FALSE test leaves
        r.value = cmd->fast_str;
        r.newsp = -2;
        r.match = 0;
    }
    int held = EOF_COND ? eof_held(r) : evaluate_condition(r);
    if (held == LEAVES) return LEFT;
    if (held == HOLDS && !run_expr(r)) return LEFT;
    return cmd->next;
}

// Runs the statement r.cmd: decides its condition and runs it.
Cmd* run_statement(Run& r) {
    r.flags = r.cmd->flags;
    return run_tested(r, test_statement(r));
}

// ---- loop rings ----
// finish_loop links a loop's body, its continue part and a closing test (the loop condition
// inverted, with `last`) into a ring, which one activation walks until the test leaves. A
// ring of a few plain statements and a numeric closing test, the usual counting loop, runs
// here without the per-statement dispatch: the members are sorted out once per loop entry,
// and each is checked against its flags again before it runs, so a statement whose test
// changed meanwhile sends the walk back to the general way at that statement. Each member
// does exactly what run_plain or run_statement does for it.

constexpr int RING_MAX = 8;
constexpr int M_PLAIN = 0;  // a plain statement: run_plain
constexpr int M_BINOP = 1;  // a plain statement of a frameless binary op (binop_plain)
constexpr int M_STEP = 2;   // a plain $x++ or $x-- whose value nothing reads (unread_step)
constexpr int M_TEST = 3;   // the closing test: a decided numeric comparison, then `last`
constexpr int M_ELEM = 4;   // a plain ++ or -- of a hash element with a plain key (element_step)
constexpr int M_EACH = 5;   // the closing test of a foreach over an array: the step, then `last`
constexpr int M_COND = 6;   // EXPR if COND with an evaluated condition (run_cond_expr)
constexpr int M_READ = 7;   // the closing test of a loop reading lines: the read, then `last`
constexpr int M_TESTED = 8; // EXPR if COND with any other test (run_statement)
constexpr int M_EOF = 9;    // EXPR if COND with an eof condition (eof_held)

struct Member {
    Cmd* cmd;
    int flags; // the statement's flags when sorted out
    int kind;
    int context; // the context its expression is evaluated in (body_context)
};

bool closing_test(const Cmd* cmd) {
    constexpr int MASK =
        CMDF_COND | CMDF_LOOP | CMDF_FLIP | CMDF_HIT_SURE | CMDF_MISS_SURE | CMDF_FASTMASK;
    constexpr int WANT = CMDF_COND | CMDF_HIT_SURE | CMDF_MISS_SURE | FT_NUMCMP;
    return cmd->kind == CMD_EXPR && (cmd->flags & MASK) == WANT && cmd->expr &&
           cmd->expr->op == OP_LAST && cmd->expr->count == 0;
}

// A foreach's closing test: the step to the next element, and `last` when there is none.
bool each_test(const Cmd* cmd) {
    constexpr int MASK = CMDF_COND | CMDF_LOOP | CMDF_FLIP | CMDF_FASTMASK;
    return cmd->kind == CMD_EXPR && (cmd->flags & MASK) == (CMDF_COND | FT_ARRAY) && cmd->expr &&
           cmd->expr->op == OP_LAST && cmd->expr->count == 0;
}

// The closing test of `while (<FH>)`: a line read by the fast test, then `last`.
bool read_test(const Cmd* cmd) {
    constexpr int MASK = CMDF_COND | CMDF_LOOP | CMDF_FLIP | CMDF_FASTMASK;
    return cmd->kind == CMD_EXPR && (cmd->flags & MASK) == (CMDF_COND | FT_READ) && cmd->expr &&
           cmd->expr->op == OP_LAST && cmd->expr->count == 0;
}

// A statement with an expression and a condition that runs once: run_statement goes on with
// the next statement, unless the expression left the list.
bool tested_expr(const Cmd* cmd) {
    return cmd->kind == CMD_EXPR && cmd->expr &&
           (cmd->flags & (CMDF_COND | CMDF_LOOP)) == CMDF_COND;
}

// Sorts out the ring from `first`; the number of members, or 0 when it is no such ring.
int sort_ring(Run& r, Cmd* first, Member* ring) {
    int n = 0;
    Cmd* cmd = first;
    do {
        if (n == RING_MAX || !cmd) return 0;
        Member& m = ring[n++];
        m.cmd = cmd;
        m.flags = cmd->flags;
        m.context = r.context == CX_LIST && (m.flags & CMDF_TERM) ? CX_LIST : CX_SCALAR;
        if (closing_test(cmd)) {
            m.kind = M_TEST;
        } else if (each_test(cmd)) {
            m.kind = M_EACH;
        } else if (read_test(cmd)) {
            m.kind = M_READ;
        } else if (is_cond_expr(cmd)) {
            m.kind = eof_shape(cmd->cond) ? M_EOF : M_COND;
        } else if (tested_expr(cmd)) {
            m.kind = M_TESTED;
        } else if (!is_plain(cmd) || !cmd->cond) {
            return 0;
        } else if (binop_plain_shape(cmd->cond)) {
            m.kind = M_BINOP;
        } else if (element_step_shape(cmd->cond)) {
            m.kind = M_ELEM; // its operand is no scalar variable: never an unread_step
        } else {
            r.cmd = cmd;
            m.kind = unread_step(r) && closing_test(cmd->next) ? M_STEP : M_PLAIN;
        }
        cmd = cmd->next;
    } while (cmd != first);
    return n;
}

// Walks the sorted ring while its members keep their shapes. Returns the statement the
// general walk goes on with, or LEFT. Rings with members of a line loop (FILTER) have a walk
// of their own, so that the walk of a counting loop stays as lean as it was.
template <bool FILTER> Cmd* walk_ring(Run& r, const Member* ring, int n) {
    for (int k = 0;; k = k + 1 == n ? 0 : k + 1) {
        const Member& m = ring[k];
        Cmd* cmd = m.cmd;
        if (cmd->flags != m.flags) return cmd;
        r.cmd = cmd;
        switch (m.kind) {
        case M_PLAIN:
            if (!is_plain(cmd)) return cmd;
            if (run_plain(r) == LEFT) return LEFT;
            break;
        case M_BINOP:
            start_plain(r);
            r.newsp = binop_plain(cmd->cond, r.sp);
            r.value = value_stack->items[r.newsp];
            break;
        case M_STEP:
            if (ring[k + 1 == n ? 0 : k + 1].cmd->flags != ring[k + 1 == n ? 0 : k + 1].flags)
                return cmd;
            start_plain(r);
            step_in_place(r);
            break;
        case M_COND:
            if constexpr (FILTER) {
                if (run_cond_expr(r) == LEFT) return LEFT;
            }
            break;
        case M_EOF:
            if constexpr (FILTER) {
                if (run_cond_expr<true>(r) == LEFT) return LEFT;
            }
            break;
        case M_TESTED: // as run_statement takes it; a failed test just goes on
            if constexpr (FILTER) {
                r.flags = m.flags;
                int held = test_statement(r);
                if (held != FAILS && run_tested(r, held) == LEFT) return LEFT;
            }
            break;
        case M_READ: { // as run_statement and test_statement take it
            if constexpr (!FILTER) break;
            r.flags = m.flags;
            cur_cmd = cmd;
            if (signal_pending) signal_run_pending();
            int held;
            if (read_test<false>(r) == OUT_EVAL) {
                held = evaluate_condition(r);
            } else {
                if (r.flags & CMDF_INVERT) r.match = !r.match;
                held = r.match ? HOLDS : FAILS;
            }
            if (held != FAILS) return run_tested(r, held);
            break;
        }
        case M_ELEM: // as run_plain and evaluate take it
            start_plain(r);
            check_stack();
            r.newsp = element_step(cmd->cond, m.context, r.sp);
            r.value = value_stack->items[r.newsp];
            break;
        default: { // M_TEST or M_EACH, as run_statement and test_statement take it
            r.flags = m.flags;
            cur_cmd = cmd;
            if (signal_pending) signal_run_pending();
            if (m.kind == M_EACH)
                foreach_step(r);
            else
                test_numcmp(r);
            if (r.flags & CMDF_INVERT) r.match = !r.match;
            if (r.match) return run_tested(r, HOLDS);
            break;
        }
        }
    }
}

// Walks the ring from `first`. Returns the statement the general walk goes on with (first
// when the list is no such ring), or LEFT. A member whose flags changed (a scan test that
// gave way to evaluating) stops the walk: the ring is sorted out again from that member, a
// few times at most.
Cmd* run_ring(Run& r, Cmd* first) {
    Member ring[RING_MAX];
    Cmd* at = first;
    for (int sorts = 0; sorts < 4; ++sorts) {
        int n = sort_ring(r, at, ring);
        if (!n) return at;
        bool filter = false;
        for (int k = 0; k < n; ++k)
            filter = filter || ring[k].kind >= M_COND;
        at = filter ? walk_ring<true>(r, ring, n) : walk_ring<false>(r, ring, n);
        if (at == LEFT) return LEFT;
    }
    return at;
}

// Label search: on to the next statement. A loop body links its end back to its first
// statement; reaching it means the label is not in this body.
Cmd* advance(Run& r) {
    leave_loop(r);
    Cmd* next = r.cmd->next;
    return next && next->head == next ? NOT_HERE : next;
}

// goto's label search at r.cmd: the labelled statement runs from its test; if-bodies and
// loops are searched (and run from the label when it is inside them).
Cmd* search_statement(Run& r) {
    Cmd* cmd = r.cmd;
    r.flags = cmd->flags;
    if (cmd->label && std::strcmp(cmd->label, r.go_to) == 0) {
        r.go_to = nullptr;
        exec_state.goto_label = nullptr;
        return run_statement(r);
    }
    switch (cmd->kind) {
    case CMD_IF:
        return run_branch(r, str_yes) ? cmd->alt : LEFT;
    case CMD_ELSE:
        return run_branch(r, str_undef) ? advance(r) : LEFT;
    case CMD_WHILE:
    case CMD_BLOCK:
        return run_loop(r, AT_SEARCH);
    default:
        return advance(r);
    }
}

// The value the list leaves: a list (CX_LIST, newsp set) or the one statement value.
int list_value(const Run& r) {
    if (r.context == CX_LIST && r.newsp > -2) return r.newsp;
    stack_room(r.sp + 1);
    value_stack->items[r.sp + 1] = r.value;
    return r.sp + 1;
}

// Runs a statement list. Each statement function returns the statement to go on with; the
// list ends at a null one (its value is left on the stack), at NOT_HERE (a label search
// passed the end of a loop body: no value), or at LEFT (a `last` or `return` for
// `loop_frame`, the frame of the loop or subroutine body this list belongs to: the caller's
// run_part resumes that frame). Every other transfer is a thrown FrameResume that run_loop
// catches.
int run_list(Cmd* first, int context, int sp, int loop_frame, bool loop_body) {
    Run r;
    r.cmd = first;
    r.context = context;
    r.sp = sp;
    r.flags = 0;
    r.value = str_undef;
    r.newsp = -2;
    r.match = 0;
    r.go_to = exec_state.goto_label;
    r.saved_pat = exec_state.cur_pat;
    r.entry_mark = r.scope_base = r.array_scope_base = save_stack->fill;
    r.lend_slot = -1;
    r.frame = -1;
    r.loop_frame = loop_frame;
    exec_state.last_count = 0;
    Cmd* cmd = first;
    if (loop_body && !r.go_to) {
        cmd = run_ring(r, first);
        if (cmd == LEFT) return LEFT_FOR_FRAME;
    }
    while (cmd) {
        r.cmd = cmd;
        if (r.go_to)
            cmd = search_statement(r);
        else if (is_plain(cmd))
            cmd = run_plain(r);
        else if (is_cond_expr(cmd))
            cmd = run_cond_expr(r);
        else
            cmd = run_statement(r);
        if (cmd == LEFT) return LEFT_FOR_FRAME;
        if (cmd == NOT_HERE) return sp;
    }
    return list_value(r);
}

} // namespace

int copy_fast_test(Cmd* cmd, Cmd* from) {
    cmd->flags =
        static_cast<uint16_t>((cmd->flags & (CMDF_COND | CMDF_LOOP | CMDF_INLOOP)) | from->flags);
    cmd->fast_str = from->fast_str;
    cmd->fast_len = from->fast_len;
    cmd->fast_var = from->fast_var;
    return cmd->flags;
}

int cmd_exec(Cmd* cmd, int context, int sp) {
    return run_list(cmd, context, sp, -1);
}

void loop_exit(const char* label, int code) {
    // The frames stay until the target is known, so that a missing label is reported to the
    // enclosing eval rather than losing its frame too.
    int frame = loop_top;
    if (label) {
        while (frame >= 0 && !(loop_frames[frame].frame_label &&
                               std::strcmp(loop_frames[frame].frame_label, label) == 0))
            --frame;
    }
    if (frame < 0) {
        if (label && std::strcmp(label, "_SUB_") == 0)
            fatal_error("Can't return outside a subroutine");
        fatal_error("Bad label: %s", label ? label : "<null>");
    }
    if (code == OP_LAST) keep_last_values(frame);
    frame_resume(frame, code);
}

bool return_directly(Arg* node) {
    if (node != direct_return.node) return false;
    direct_return.node = nullptr;
    int frame = direct_return.frame;
    if (frame < 0 || frame != loop_top) return false;
    const char* label = loop_frames[frame].frame_label;
    if (!label || std::strcmp(label, "_SUB_") != 0) return false;
    keep_last_values(frame);
    direct_return.taken = true;
    return true;
}

// last delivers the list recorded before it: moved to where the loop's values go.
static void keep_last_values(int frame) {
    if (exec_state.last_value || !exec_state.last_count) return;
    int to = loop_frames[frame].frame_sp;
    if (to == exec_state.last_base) return;
    stack_room(to + exec_state.last_count);
    for (int i = 1; i <= exec_state.last_count; ++i) {
        Str* v = value_stack->items[exec_state.last_base + i];
        value_stack->items[to + i] = str_temp_copy(v ? v : str_undef);
    }
}

int loop_control(Frame& f) {
    loop_exit(f.count > 0 ? str_get(jump_label(f.node).str) : nullptr, f.op);
}

// goto: the main list runs again from the top, searching for the label. dump ends the
// process abnormally instead.
int goto_op(Frame& f) {
    const char* label = f.count > 0 ? str_get(jump_label(f.node).str) : "";
    exec_state.goto_label = *label ? label : nullptr;
    if (f.op == OP_DUMP) {
        opt_u = 1;
        std::abort();
    }
    frame_resume(RESUME_TOP, 1);
}
