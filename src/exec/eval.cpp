// The evaluator: fetches a node's operands onto the value stack by operand type (with the
// lvalue step, line input and command output), then dispatches on the node's op. Fetching is
// shared by every op, so an op family sees only values on the stack; the family that runs an
// op comes from the op table, and the library's families are installed into the table from
// above, which keeps this layer free of the library.
#include "exec/eval.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#include "exec/magic.h"
#include "data/stab.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/exec.h"
#include "exec/op_aggr.h"
#include "exec/op_list.h"
#include "exec/op_match.h"
#include "exec/op_sub.h"
#include "exec/op_unsupported.h"
#include "exec/op_vec.h"
#include "exec/save.h"
#include "exec/interp.h"
#include "front/interp.h"
#include "data/handle.h"
#include "platform/process.h"
#include "platform/mathlib.h"
#include "tree/arg.h"

ExecHooks exec_hooks;

// What a fetch tells the operand loop.
constexpr int FETCH_GO_ON = 0;
constexpr int FETCH_RETURN = 1; // a list read hit the end of input: the activation ends

int64_t num_trunc_wide(double x) {
    if (std::isnan(x)) return 0;
    double t = std::trunc(x);
    if (std::fabs(t) < 9.2e18) return static_cast<int64_t>(t);
    // Beyond 64 bits: wrap modulo 2**64 (infinities give 0).
    double m = math_fmod(t, 18446744073709551616.0);
    if (std::isnan(m)) return 0;
    if (m < 0) m += 18446744073709551616.0;
    if (m >= 9223372036854775808.0) return static_cast<int64_t>(m - 18446744073709551616.0);
    return static_cast<int64_t>(m);
}

Str* magic_scalar(Str* val) {
    return magic_read(val->link);
}

int return_set(Frame& f) {
    str_magic_set(f.str);
    return return_str(f, f.str);
}

void op_not_implemented(int op) {
    fatal_error("panic: op %s not implemented yet", op >= 0 && op < OP_COUNT ? op_names[op] : "?");
}

// ++/-- of an lvalue operand and where it leaves its value (slot sp and f.str).
static void lvalue_step(Frame& f, int flags) {
    f.assigning = true;
    Str* lv = f.str;
    Str** items = value_stack->items;
    if (flags & AF_PREFIX) {
        if (flags & AF_INCR)
            str_increment(lv);
        else
            str_decrement(lv);
        str_magic_set(lv);
        items[f.sp] = lv;
        f.str = f.node->result;
    } else if (flags & AF_POSTFIX) {
        items[f.sp] = str_temp_copy(lv);
        if (flags & AF_INCR)
            str_increment(lv);
        else
            str_decrement(lv);
        str_magic_set(lv);
        f.str = f.node->result;
    } else {
        items[f.sp] = lv;
    }
}

// Gives a line's buffer back down to `size` bytes.
static void trim_buffer(Str* s, int size) {
    if (s->state != SS_NORMAL) return;
    s->ptr = static_cast<char*>(heap_realloc(s->ptr, static_cast<size_t>(size)));
    s->size = static_cast<size_t>(size);
}

static void push(Frame& f, Str* v) {
    ++f.sp;
    stack_room(f.sp);
    value_stack->items[f.sp] = v;
}

// Backquoted command: its output, one string (scalar) or one value per line (list).
static void fetch_backtick(Frame& f, Arg* slot) {
    Str* str = f.str;
    interp(str, slot->str, f.sp);
    FILE* fp = pipe_open(str_get(str), "r");
    if (signal_pending) signal_run_pending();
    str_set_text(str, "");
    if (fp) {
        if (f.context == CX_SCALAR) {
            while (str_read_line(str, fp, str->len)) {
            }
        } else {
            for (;;) {
                stack_room(f.sp + 1);
                Str* line = str_new(80);
                if (!str_read_line(line, fp, 0)) {
                    str_free(line);
                    break;
                }
                if (line->size > line->len + 21) trim_buffer(line, line->len + 1);
                str_make_temp(line);
                value_stack->items[++f.sp] = line;
            }
        }
        child_status = static_cast<uint16_t>(pipe_close(fp));
    } else {
        child_status = static_cast<uint16_t>(-1);
    }
    if (f.context == CX_SCALAR) push(f, str);
}

static bool is_wild(char c) {
    return std::strchr("$&*(){}[]'\";\\|?<>~`", c) != nullptr && c != '\0';
}

// Line input from a handle (<FH>, <$name>, and file-name globs). Returns FETCH_RETURN when
// a read in list context ended: the lines pushed are then the node's whole value.
static int fetch_line(Frame& f, Arg* slot, int anum, int type) {
    Stab* stab = slot->stab;
    if (type == A_INDREAD) stab = stab_lookup(str_get(stab_scalar(stab)), STAB_ADD);
    io_state.last_read_handle = stab;
    // The record separator comes back however the read ends (a signal handler may die).
    struct RsGuard {
        const char* text = rs;
        size_t len = rs_len;
        int16_t last = rs_char;
        ~RsGuard() {
            rs = text;
            rs_len = len;
            rs_char = last;
        }
    } saved_rs;
    if (type == A_GLOB) {
        rs_char = 0;
        rs_len = 1;
    }
    if (anum > 1) f.context = CX_SCALAR;
    if (f.context == CX_LIST) f.str = str_new(0);
    Str* str = f.str;
    ++f.sp;
    stack_room(f.sp);

    Handle* io = stab_handle(stab);
    FILE* fp = io ? io->in_fp : nullptr;
    if (io && !fp) {
        if (io->flags & HF_ARGV) {
            if (io->flags & HF_RESTART) {
                io->flags &= static_cast<uint8_t>(~HF_RESTART);
                io->lines = 0;
                Array* files = stab_array(stab);
                if (files->fill < 0) array_push(files, str_from_text("-", 1));
            }
            fp = exec_hooks.next_argv(stab);
            if (!fp) {
                exec_hooks.close(stab, false);
                io->flags |= HF_RESTART;
            }
        } else if (type == A_GLOB) {
            interp(str, stab_val(stab), f.sp);
            std::string cmd = glob_command(str->ptr, str->len);
            if (exec_hooks.open(stab, cmd.c_str(), static_cast<int>(cmd.size()))) fp = io->in_fp;
        }
    }
    if (!fp && opt_w) warning("Read on closed filehandle <%s>", stab_name(stab));
    bool had_buffer = str->size != 0;
    if (!had_buffer) str_grow(str, 80);

    for (;;) {
        char* got = nullptr;
        if (fp) got = str_read_line(str, fp, f.op == OP_RCAT ? str->len : 0);
        if (signal_pending) signal_run_pending();
        if (!got) {
            if (fp) {
                std::clearerr(fp);
                if (io->flags & HF_ARGV) {
                    fp = exec_hooks.next_argv(stab);
                    if (fp) continue;
                    exec_hooks.close(stab, false);
                    io->flags |= HF_RESTART;
                } else if (type == A_GLOB) {
                    exec_hooks.close(stab, false);
                }
            }
            value_stack->items[f.sp] = str_undef;
            if (f.context == CX_LIST) {
                --f.sp;
                str_make_temp(str);
                return FETCH_RETURN;
            }
            return FETCH_GO_ON;
        }
        io->lines++;
        value_stack->items[f.sp] = str;
        if (type == A_GLOB) {
            if (str->len > 0 && static_cast<uint8_t>(str->ptr[str->len - 1]) == rs_char) {
                str->len--;
                str->ptr[str->len] = '\0';
            }
            bool wild = false;
            for (size_t i = 0; i < str->len; ++i)
                if (is_wild(str->ptr[i])) wild = true;
            struct stat st;
            if (wild && ::stat(str->ptr, &st) < 0) continue;
        }
        if (f.context == CX_LIST) {
            if (str->size > str->len + 21) trim_buffer(str, str->len + 1);
            str_make_temp(str);
            ++f.sp;
            stack_room(f.sp);
            f.str = str = str_new(80);
            continue;
        }
        if (!had_buffer && str->size > str->len + 80)
            trim_buffer(str, str->len < 60 ? 80 : str->len + 40);
        return FETCH_GO_ON;
    }
}

// Fetches one operand (slot `slot`, taken as operand `anum`, with the given type and flags)
// onto the value stack.
// length($x): a special variable's length is asked of its module.
static double variable_length(Stab* stab) {
    Str* val = stab_val(stab);
    bool magic = (stab_body(stab)->body_flags & SB_VMAGIC) && val && val->link;
    return magic ? magic_length(val->link) : str_length(val);
}

static int fetch(Frame& f, Arg* slot, int anum, int type, int flags) {
    switch (type) {
    case A_EXPR:
        f.sp = evaluate(slot->arg, (flags & AF_LISTOK) ? CX_LIST : CX_SCALAR, f.sp);
        stack_room(f.sp + f.count - anum);
        break;
    case A_CMD: {
        // The block's statements free only their own temporaries: the values of the operands
        // before it are still held on the stack. The floor comes back however the block ends.
        struct Floor {
            int old = temps_floor;
            ~Floor() { temps_floor = old; }
        } floor;
        temps_floor = temps_top;
        f.sp = cmd_exec(slot->cmd, f.context, f.sp);
        stack_room(f.sp + f.count - anum);
        break;
    }
    case A_STAB:
        push(f, stab_scalar(slot->stab));
        break;
    case A_LVAL:
        f.str = stab_scalar(slot->stab);
        if (!f.str) fatal_error("panic: A_LVAL");
        ++f.sp;
        stack_room(f.sp);
        lvalue_step(f, flags);
        break;
    case A_LITERAL:
        push(f, slot->str);
        break;
    case A_DOUBLEQUOTE:
        interp(f.str, slot->str, f.sp);
        push(f, f.str);
        break;
    case A_BACKTICK:
        fetch_backtick(f, slot);
        break;
    case A_READ:
    case A_INDREAD:
    case A_GLOB:
        return fetch_line(f, slot, anum, type);
    case A_LEXPR:
        if (flags & AF_LISTOK) {
            f.sp = evaluate(slot->arg, CX_LIST, f.sp);
            stack_room(f.sp + f.count - anum);
        } else {
            f.sp = evaluate(slot->arg, CX_SCALAR, f.sp);
            f.str = value_stack->items[f.sp];
            lvalue_step(f, flags);
        }
        break;
    case A_ARYLEN: {
        Array* a = stab_array(slot->stab);
        str_set_num(a->length_value, static_cast<double>(a->fill) + array_base);
        push(f, a->length_value);
        break;
    }
    case A_LARYLEN: {
        Array* a = stab_array(slot->stab);
        f.str = a->length_value;
        if (!f.str) fatal_error("panic: A_LEXPR");
        if (f.op != OP_SASSIGN || (flags & (AF_PREFIX | AF_POSTFIX)))
            str_set_num(f.str, static_cast<double>(a->fill) + array_base);
        ++f.sp;
        stack_room(f.sp);
        lvalue_step(f, flags);
        break;
    }
    case A_ARYSTAB:
        push(f, array_fetch(stab_array(slot->stab), num_index(slot->len, array_base), 0));
        break;
    case A_LARYSTAB:
        f.str = array_fetch(stab_array(slot->stab), num_index(slot->len, array_base), 1);
        ++f.sp;
        stack_room(f.sp);
        lvalue_step(f, flags);
        break;
    case A_STAR:
        stab_array(slot->stab);
        stab_hash(slot->stab);
        stab_handle_make(slot->stab);
        push(f, slot->stab);
        break;
    case A_LSTAR:
        push(f, slot->stab);
        f.str = slot->stab;
        break;
    case A_WANTARRAY:
        push(f, cur_call && cur_call->context == CX_LIST ? str_yes : str_no);
        break;
    case A_LENSTAB:
        str_set_num(f.str, variable_length(slot->stab));
        push(f, f.str);
        break;
    default: // A_NULL, A_SPAT, A_WORD, unevaluated operands: the op reads the slot itself
        push(f, str_undef);
        break;
    }
    return FETCH_GO_ON;
}

// The value of an ITEM-like node: the list operand 1 pushed, or (scalar) a copy of the value
// at value-stack index `at` in the node's result.
static int deliver_item(Frame& f, bool list, int at) {
    if (list) return f.sp;
    Str* v = at > f.arglast[0] && at <= f.sp ? value_stack->items[at] : str_undef;
    if (v != f.str) str_copy(f.str, v);
    return return_set(f);
}

int reevaluate(Frame& f, int anum) {
    Arg* slot = f.node + anum;
    f.op = anum == 2 ? OP_ITEM2 : OP_ITEM3;
    int flags = slot->flags | (f.context == CX_LIST ? AF_LISTOK : 0);
    f.count = 1;
    f.sp = f.arglast[0];
    if (fetch(f, slot, 1, slot->type & A_MASK, flags) == FETCH_RETURN) return f.sp;
    f.arglast[1] = f.sp;
    return deliver_item(f, f.context == CX_LIST, f.sp);
}

int refetch(Frame& f, int anum) {
    Arg* slot = f.node + anum;
    f.sp = f.arglast[anum - 1];
    fetch(f, slot, anum, slot->type & A_MASK, slot->flags);
    if (anum < 8) f.arglast[anum] = f.sp;
    return f.sp;
}

// The item ops only deliver what their operands pushed; NULL and RCAT deliver the result
// register (RCAT's operand fetch already appended the line).
static int item_op(Frame& f) {
    switch (f.op) {
    case OP_ITEM:
        return deliver_item(f, f.context == CX_LIST, f.arglast[0] + 1);
    case OP_SCALAR:
        return deliver_item(f, false, f.arglast[0] + 1);
    case OP_ITEM2:
    case OP_ITEM3:
        return deliver_item(f, f.context == CX_LIST, f.sp);
    case OP_LIST:
        if (f.context == CX_LIST) return f.sp;
        // Operands that pushed nothing (empty arrays, a failed stat) give undef, not the
        // slot below the node's own values.
        if (f.count == 0 || f.sp <= f.arglast[0]) return return_str(f, str_undef);
        return return_str(f, value_stack->items[f.sp]);
    case OP_RCAT:
        return return_set(f);
    default:
        return return_str(f, f.str);
    }
}

// next, last and redo unwind to a loop; goto and dump search for a label.
static int jump_op(Frame& f) {
    if (f.op == OP_GOTO || f.op == OP_DUMP) goto_op(f);
    loop_control(f);
}

// The routine of each op family. The evaluator's own families are here from the start; the
// families of the library are installed by it at start-up (lib_install_ops).
static constexpr std::array<OpFamily, OPF_COUNT> exec_families() {
    std::array<OpFamily, OPF_COUNT> t{};
    t[OPF_ITEM] = item_op;
    t[OPF_SCALAR] = scalar_op;
    t[OPF_JUMP] = jump_op;
    t[OPF_AGGR] = aggr_op;
    t[OPF_MATCH] = match_op;
    t[OPF_SUB] = sub_op;
    t[OPF_LIST] = list_op;
    t[OPF_VEC] = vec_op;
    t[OPF_UNSUPPORTED] = unsupported_op;
    return t;
}
constinit static std::array<OpFamily, OPF_COUNT> family_routines = exec_families();

void op_family_install(int family, OpFamily run) {
    family_routines[static_cast<size_t>(family)] = run;
}

OpFamily op_family_routine(int family) {
    return family_routines[static_cast<size_t>(family)];
}

// True when fetching the operand can run statements or calls (anything past a plain value).
static bool may_run_code(const Arg& operand) {
    int type = operand.type & A_MASK;
    return type == A_EXPR || type == A_LEXPR || type == A_CMD;
}

// A target the code of a later operand can free: an element of an array or hash (reset,
// undef or a list assignment empties its container). A scalar variable's value stays put.
static bool releasable_target(int type) {
    type &= A_MASK;
    return type == A_LEXPR || type == A_LARYSTAB;
}

// A plain scalar operand: a variable, a constant-subscript element (as a value) or a
// constant, or a scalar variable as the target when `target`, with no ++/-- and no list
// context. Fetching it runs nothing but a magic read.
static bool plain_scalar(const Arg& slot, bool target) {
    if (slot.flags) return false;
    return slot.type == A_STAB || slot.type == A_LITERAL || slot.type == A_ARYSTAB ||
           (target && slot.type == A_LVAL);
}

static inline Str* plain_value(const Arg& slot) {
    switch (slot.type) {
    case A_LITERAL:
        return slot.str;
    case A_ARYSTAB:
        return array_value(stab_array(slot.stab), num_index(slot.len, array_base));
    default:
        return stab_scalar(slot.stab);
    }
}

// A hash element as a target whose key is a plain scalar ($h{$k}, $h{$F[0]}, $h{'x'}): the
// lvalue operand `slot` (++/-- and list context are the caller's to check).
static bool plain_hash_target(const Arg& slot) {
    if (slot.type != A_LEXPR) return false;
    const Arg* e = slot.arg;
    return e->op == OP_LHELEM && e->count == 2 &&
           aggregate_operand(e).type == (A_STAB | A_NOEVAL) && plain_scalar(e[2], false);
}

// The element such a target names, created when missing, in the order the frame reads it.
static Str* hash_target_of(const Arg& slot) {
    const Arg* e = slot.arg;
    return hash_target(aggregate_operand(e).stab, plain_value(e[2]));
}

// Whether the binary op has a frameless path for plain scalar operands.
static bool fast_binop(int op) {
    switch (op) {
    case OP_CONCAT:
    case OP_ADD:
    case OP_SUBTRACT:
    case OP_MULTIPLY:
    case OP_LT:
    case OP_GT:
    case OP_LE:
    case OP_GE:
    case OP_NE:
        return true;
    default:
        return false;
    }
}

bool binop_plain_shape(const Arg* node) {
    if (node->count != 2 || !fast_binop(node->op)) return false;
    const Arg& left = left_operand(node);
    bool element = !left.flags && plain_hash_target(left);
    bool value = left.type == A_EXPR && !left.flags; // a scalar expression: index(...) >= 0
    const Arg& right = right_operand(node);
    if (plain_scalar(right, false)) return element || value || plain_scalar(left, true);
    // A scalar expression on the right of a variable or a constant ($n += length($_)): the
    // element targets keep the frame, which lends them while the expression runs.
    return right.type == A_EXPR && !right.flags && left.type != A_ARYSTAB &&
           plain_scalar(left, true);
}

// The op of such a node on its values a and b into str (the node's result or its target),
// delivered at sp + 1.
static inline int binop_values(Arg* node, int sp, Str* str, Str* a, Str* b) {
    int op = node->op;
    if (op == OP_CONCAT) {
        concat_into(str, a, b);
        str_magic_set(str);
    } else {
        double x = str_num(a);
        double y = str_num(b);
        double v;
        switch (op) {
        case OP_ADD:
            v = x + y;
            break;
        case OP_SUBTRACT:
            v = x - y;
            break;
        case OP_MULTIPLY:
            v = x * y;
            break;
        default:
            v = compare_num(op, x, y);
            break;
        }
        store_num(str, v);
    }
    stack_room(sp + 2);
    value_stack->items[sp + 1] = str;
    return sp + 1;
}

// A node's result register holding a plain string: no magic, no dropped front, no tables.
static bool plain_register(const Str* s) {
    return s->state == SS_NORMAL && !s->link && !(s->flags & ~SF_VALID) && s != str_undef;
}

// Swaps the strings of two such registers.
[[gnu::noinline]] static void trade_buffers(Str* x, Str* y) {
    std::swap(x->ptr, y->ptr);
    std::swap(x->size, y->size);
    std::swap(x->len, y->len);
    std::swap(x->owner, y->owner); // the whole raw field, as str_copy moves it
    std::swap(x->flags, y->flags);
    std::swap(x->num_ok, y->num_ok);
}

// A scalar expression and a plain scalar: the frame's slots, the expression's value first
// and the right operand pushed after whatever it left.
static int binop_expr_left(Arg* node, int sp) {
    Arg* inner = left_operand(node).arg;
    int got = evaluate(inner, CX_SCALAR, sp);
    stack_room(got + 2);
    value_stack->items[got + 1] = plain_value(right_operand(node));
    Str* a = value_stack->items[sp + 1];
    Str* b = value_stack->items[sp + 2];
    Str* result = node->result;
    // A concat of a concat ($_ . "|" . $_): the inner result is the node's own register, read
    // by nothing else, so the right value is appended to it and the two registers trade
    // buffers rather than the whole string being copied again.
    if (node->op == OP_CONCAT && got == sp + 1 && a && a == inner->result && a != b &&
        result != b && plain_register(a) && plain_register(result) && !str_is_glob(a)) {
        str_append_str(a, b);
        trade_buffers(a, result);
        value_stack->items[sp + 1] = result;
        return sp + 1;
    }
    return binop_values(node, sp, result, a, b);
}

// A variable or a constant and a scalar expression: the left value fetched first, the
// expression's value pushed above it, then the op on the two slots, as the frame reads them.
[[gnu::noinline]] static int binop_expr_right(Arg* node, int sp) {
    const Arg& left = left_operand(node);
    Str* a = plain_value(left);
    Str* str = node->result;
    if (left.type == A_LVAL) {
        if (!a) fatal_error("panic: A_LVAL");
        str = a;
    }
    // the stack is taken after the read: a magic read may run code
    stack_room(sp + 3);
    value_stack->items[sp + 1] = a;
    evaluate(right_operand(node).arg, CX_SCALAR, sp + 1);
    stack_room(sp + 3);
    return binop_values(node, sp, str, value_stack->items[sp + 1], value_stack->items[sp + 2]);
}

// binop_plain for any values and targets: the same values, the same order of reads and the
// same result exit as the frame and scalar_op give.
[[gnu::noinline]] static int binop_general(Arg* node, int sp) {
    const Arg& left = left_operand(node);
    const Arg& right = right_operand(node);
    if (left.type == A_EXPR) return binop_expr_left(node, sp);
    if (right.type == A_EXPR) return binop_expr_right(node, sp);
    bool element = !left.flags && plain_hash_target(left);
    Str* str = node->result;
    Str* a = element ? hash_target_of(left) : plain_value(left);
    if (element) {
        str = a;
    } else if (left.type == A_LVAL) {
        if (!a) fatal_error("panic: A_LVAL");
        str = a;
    }
    Str* b = plain_value(right);
    return binop_values(node, sp, str, a, b);
}

// A value a number is stored into directly (see store_num).
static bool plain_number(const Str* s) {
    return s && s->num_ok && s->state == SS_NORMAL && !s->link && s != str_undef;
}

int binop_plain(Arg* node, int sp) {
    // Add, subtract or multiply into a variable, both values numbers and neither symbol
    // magical: nothing is read but the numbers, nothing runs on the store.
    int op = node->op;
    const Arg& left = left_operand(node);
    const Arg& right = right_operand(node);
    if ((op == OP_ADD || op == OP_SUBTRACT || op == OP_MULTIPLY) && left.type == A_LVAL &&
        !(stab_body(left.stab)->body_flags & SB_VMAGIC) &&
        (right.type == A_LITERAL ||
         (right.type == A_STAB && !(stab_body(right.stab)->body_flags & SB_VMAGIC)))) {
        Str* a = stab_val(left.stab);
        Str* b = right.type == A_LITERAL ? right.str : stab_val(right.stab);
        if (plain_number(a) && b && b->num_ok) {
            a->num = op == OP_ADD        ? a->num + b->num
                     : op == OP_SUBTRACT ? a->num - b->num
                                         : a->num * b->num;
            a->flags = 0;
            stack_room(sp + 2);
            value_stack->items[sp + 1] = a;
            return sp + 1;
        }
    }
    return binop_general(node, sp);
}

// $x = a plain scalar or a frameless binary op ($x = $y, $x = $i * 2): the target fetched,
// the value put above it and copied in as the frame and SASSIGN do it, without the frames.
// The node has that shape (assign_fast_shape).
static int assign_fast(Arg* node, int sp) {
    const Arg& target = assign_target(node);
    const Arg& value = assign_value(node);
    Str* str = stab_scalar(target.stab);
    if (!str) fatal_error("panic: A_LVAL");
    stack_room(sp + 3);
    value_stack->items[sp + 1] = str;
    Str* v;
    if (value.type == A_EXPR) {
        v = value_stack->items[binop_plain(value.arg, sp + 1)];
        // The op's own register ($s = $_ . "|" . $_), read by nothing else: the variable
        // takes its string and leaves its old buffer there, to be overwritten next time.
        if (v == value.arg->result && v != str && plain_register(v) && plain_register(str) &&
            !str_is_glob(v)) {
            trade_buffers(str, v);
            value_stack->items[sp + 1] = str;
            return sp + 1;
        }
    } else {
        v = plain_value(value);
        value_stack->items[sp + 2] = v;
    }
    if (v != str) str_copy(str, v ? v : str_undef);
    str_magic_set(str);
    value_stack->items[sp + 1] = str;
    return sp + 1;
}

bool element_step_shape(const Arg* node) {
    if (node->op != OP_ITEM || node->count != 1) return false;
    const Arg& slot = item_operand(node);
    int flags = slot.flags;
    return !(flags & ~(AF_PREFIX | AF_POSTFIX | AF_INCR)) && (flags & (AF_PREFIX | AF_POSTFIX)) &&
           plain_hash_target(slot);
}

// What the lvalue step and the item deliver for such a node, without the two frames. The old
// value of a postfix step goes straight into the result when it is a number or undefined (no
// string buffer to keep).
// The steps of element_step for the element v, in general.
[[gnu::noinline]] static int element_step_general(Arg* node, int context, int sp, Str* v) {
    int flags = item_operand(node).flags;
    Str* result = node->result;
    Str* shown = v; // what the node delivers before the result copy
    if (flags & AF_POSTFIX) {
        if (context == CX_LIST || (v->flags & SF_VALID))
            shown = str_temp_copy(v);
        else if (v->num_ok) // what str_copy does with a number
            str_set_num(result, v->num);
        else
            str_copy(result, v);
    }
    if (v->num_ok) { // what str_increment and str_decrement do to a number
        v->num += flags & AF_INCR ? 1 : -1;
        v->flags = 0;
    } else if (flags & AF_INCR) {
        str_increment(v);
    } else {
        str_decrement(v);
    }
    if (v->link) str_magic_set(v);
    stack_room(sp + 2);
    if (context == CX_LIST) {
        value_stack->items[sp + 1] = shown;
        return sp + 1;
    }
    if (shown != v || (flags & AF_PREFIX)) str_copy(result, shown);
    if (result->link) str_magic_set(result);
    value_stack->items[sp + 1] = result;
    return sp + 1;
}

int element_step(Arg* node, int context, int sp) {
    const Arg& slot = item_operand(node);
    const Arg* e = slot.arg;
    Str* v = hash_target_inline(aggregate_operand(e).stab, plain_value(e[2]));
    int flags = slot.flags;
    Str* result = node->result;
    if ((flags & AF_POSTFIX) && context == CX_SCALAR && v->num_ok && !(v->flags & SF_VALID) &&
        !v->link && result->state == SS_NORMAL && !result->link && value_stack->max >= sp + 2) {
        // The common count of a number: what the general steps do for it.
        result->num = v->num;
        result->num_ok = 1;
        result->flags = 0;
        v->num += flags & AF_INCR ? 1 : -1;
        v->flags = 0;
        value_stack->items[sp + 1] = result;
        return sp + 1;
    }
    return element_step_general(node, context, sp, v);
}

// split of a variable, with no limit or a constant one (@F = split(' ') under -a, once a
// line): the operands pushed as the operand loop pushes them, without its fetches. The node
// has that shape (split_fast_shape).
static int split_fast(Arg* node, int context, int sp) {
    const Arg& subject = match_subject(node);
    const Arg& limit = split_limit(node);
    OpFamily run = family_routines[op_families[OP_SPLIT]];
    stack_room(sp + 4);
    Str** items = value_stack->items;
    items[sp + 1] = stab_scalar(subject.stab);
    items[sp + 2] = str_undef;
    items[sp + 3] = limit.type == A_LITERAL ? limit.str : str_undef;
    Frame f;
    f.node = node;
    f.context = context;
    f.op = OP_SPLIT;
    f.count = 3;
    f.str = node->result;
    f.sp = sp + 3;
    for (int i = 0; i < 8; i++)
        f.arglast[i] = i <= 3 ? sp + i : sp;
    f.assigning = false;
    return run(f);
}

// What evaluate does with a node, noted in the node at its first evaluation (the high byte
// of its flags): the frameless paths above, or the frame, with the lending of its first
// operand when a later operand may release it.
constexpr int SHAPE_FRAME = 1;
constexpr int SHAPE_FRAME_LENDING = 2;
constexpr int SHAPE_BINOP = 3;
constexpr int SHAPE_ASSIGN = 4;
constexpr int SHAPE_ELEMENT_STEP = 5;
constexpr int SHAPE_SPLIT = 6;
constexpr int SHAPE_MATCH = 7;
constexpr int SHAPE_LIST = 8;              // a LIST of plain operands (list_values)
constexpr int SHAPE_PLAIN = 9;             // an op of plain operands (run_plain_frame)
constexpr int SHAPE_BINOP_EXPR = 10;       // binop_plain with a scalar expression on the left
constexpr int SHAPE_BINOP_EXPR_RIGHT = 11; // binop_plain with a scalar expression on the right
constexpr int SHAPE_LENGTH = 12;           // the length of a scalar variable (length_of_variable)

static bool length_shape(const Arg* node) {
    return node->op == OP_ITEM && node->count == 1 && item_operand(node).type == A_LENSTAB;
}

// What the frame gives for such a node: the length in the result, magic-set unless the
// value is delivered in list context.
static int length_of_variable(Arg* node, int context, int sp) {
    Str* result = node->result;
    str_set_num(result, variable_length(item_operand(node).stab));
    if (context != CX_LIST) str_magic_set(result);
    stack_room(sp + 2);
    value_stack->items[sp + 1] = result;
    return sp + 1;
}

static bool assign_fast_shape(const Arg* node) {
    if (node->op != OP_SASSIGN || node->count != 2) return false;
    const Arg& target = assign_target(node);
    const Arg& value = assign_value(node);
    if (target.type != A_LVAL || target.flags) return false;
    bool binop = value.type == A_EXPR && !value.flags && binop_plain_shape(value.arg);
    return binop || plain_scalar(value, false);
}

static bool split_fast_shape(const Arg* node) {
    if (node->op != OP_SPLIT || node->count != 3) return false;
    const Arg& subject = match_subject(node);
    const Arg& limit = split_limit(node);
    return subject.type == A_STAB && !subject.flags && (match_pattern(node).type & A_NOEVAL) &&
           (limit.type == A_NULL || limit.type == A_LITERAL);
}

// A LIST whose operands are variables, constants, expressions or empty slots.
static bool plain_list_shape(const Arg* node) {
    if (node->op != OP_LIST) return false;
    for (int i = 1; i <= node->count; ++i) {
        int type = node[i].type;
        if (type != A_STAB && type != A_LITERAL && type != A_EXPR && type != A_NULL) return false;
    }
    return true;
}

// Such a LIST in list context: its operands' values, pushed as the frame pushes them (the
// LIST op then delivers them as they are).
static int list_values(Arg* node, int sp) {
    int count = node->count;
    stack_room(sp + count + 1);
    for (int anum = 1; anum <= count; ++anum) {
        Arg* slot = node + anum;
        switch (slot->type) {
        case A_STAB:
            value_stack->items[++sp] = stab_scalar(slot->stab);
            break;
        case A_LITERAL:
            value_stack->items[++sp] = slot->str;
            break;
        case A_EXPR:
            sp = evaluate(slot->arg, (slot->flags & AF_LISTOK) ? CX_LIST : CX_SCALAR, sp);
            stack_room(sp + count - anum);
            break;
        default: // A_NULL
            value_stack->items[++sp] = str_undef;
            break;
        }
    }
    return sp;
}

// An operand the frame fetches without running anything: a variable, a constant, or a slot
// the op reads itself.
static bool plain_operand_type(int type) {
    return (type & A_NOEVAL) || type == A_STAB || type == A_LITERAL || type == A_NULL ||
           type == A_SPAT || type == A_WORD;
}

// An op, run by an installed family, of at most seven such operands.
static bool plain_frame_shape(const Arg* node) {
    if (node->op >= OP_COUNT || node->count > 7 || !family_routines[op_families[node->op]])
        return false;
    for (int i = 1; i <= node->count; ++i)
        if (!plain_operand_type(node[i].type)) return false;
    return true;
}

// The frame of such an op: the operands pushed and the positions recorded as the operand
// loop does it.
static int run_plain_frame(Arg* node, int context, int sp) {
    Frame f;
    f.node = node;
    f.context = context;
    f.op = node->op;
    int count = f.count = node->count;
    f.str = node->result;
    f.assigning = false;
    for (int& a : f.arglast)
        a = sp;
    stack_room(sp + count + 1);
    for (int anum = 1; anum <= count; ++anum) {
        const Arg& slot = node[anum];
        Str* v;
        switch (slot.type) {
        case A_STAB:
            v = stab_scalar(slot.stab);
            break;
        case A_LITERAL:
            v = slot.str;
            break;
        default:
            v = str_undef;
            break;
        }
        // the stack is taken after the read: a magic read may run code
        value_stack->items[sp + anum] = v;
        f.arglast[anum] = sp + anum;
    }
    f.sp = sp + count;
    return family_routines[op_families[f.op]](f);
}

[[gnu::noinline]] static int note_shape(Arg* node) {
    int shape = SHAPE_FRAME;
    if (binop_plain_shape(node))
        shape = left_operand(node).type == A_EXPR    ? SHAPE_BINOP_EXPR
                : right_operand(node).type == A_EXPR ? SHAPE_BINOP_EXPR_RIGHT
                                                     : SHAPE_BINOP;
    else if (assign_fast_shape(node))
        shape = SHAPE_ASSIGN;
    else if (element_step_shape(node))
        shape = SHAPE_ELEMENT_STEP;
    else if (length_shape(node))
        shape = SHAPE_LENGTH;
    else if (split_fast_shape(node) && family_routines[op_families[OP_SPLIT]])
        shape = SHAPE_SPLIT;
    else if (node->op == OP_MATCH)
        shape = SHAPE_MATCH;
    else if (plain_list_shape(node))
        shape = SHAPE_LIST;
    else if (plain_frame_shape(node))
        shape = SHAPE_PLAIN;
    else if (node->count >= 2 && releasable_target(node[1].type) && may_run_code(node[2]))
        shape = SHAPE_FRAME_LENDING;
    node->flags = static_cast<uint16_t>((node->flags & 0xFF) | shape << AF_SHAPE_SHIFT);
    return shape;
}

// The frame: the operands fetched onto the value stack, then the op's family. The plain
// operands (a variable, a constant, a scalar expression) are fetched here; the others by
// fetch.
template <bool LENDING> static int run_frame(Arg* node, int context, int sp) {
    Frame f;
    f.node = node;
    f.context = context;
    f.op = node->op;
    f.count = node->count;
    f.str = node->result;
    f.sp = sp;
    for (int& a : f.arglast)
        a = sp;
    f.assigning = false;
    stack_room(sp + f.count + 1);

    // Targets fetched as lvalues stay allocated while the later operands run: these may
    // clear or rebuild the array or hash the targets belong to.
    struct Lending {
        int slot = -1;
        ~Lending() {
            if (LENDING && slot >= 0) str_unlend(slot);
        }
    } lending;
    for (int anum = 1; anum <= f.count; ++anum) {
        Arg* slot = node + anum;
        int type = slot->type;
        switch (type) {
        case A_STAB: // room for one value per operand was made above
            value_stack->items[++f.sp] = stab_scalar(slot->stab);
            break;
        case A_LITERAL:
            value_stack->items[++f.sp] = slot->str;
            break;
        case A_EXPR:
            f.sp = evaluate(slot->arg, (slot->flags & AF_LISTOK) ? CX_LIST : CX_SCALAR, f.sp);
            stack_room(f.sp + f.count - anum);
            break;
        case A_NULL:
        case A_SPAT:
        case A_WORD:
            value_stack->items[++f.sp] = str_undef;
            break;
        case A_DOUBLEQUOTE: // the room made above holds it
            interp(f.str, slot->str, f.sp);
            value_stack->items[++f.sp] = f.str;
            break;
        default:
            if (type & A_NOEVAL) {
                type = A_NULL;
                value_stack->items[++f.sp] = str_undef;
                break;
            }
            if (fetch(f, slot, anum, type, slot->flags) == FETCH_RETURN) return f.sp;
            break;
        }
        if (anum < 8) f.arglast[anum] = f.sp;
        if (LENDING && anum == 1 && f.count >= 2 && releasable_target(type) &&
            may_run_code(assign_value(node)))
            lending.slot = str_lend_values(value_stack->items + sp + 1, f.sp - sp);
    }

    if (f.op >= OP_COUNT) return return_str(f, f.str);
    OpFamily run = family_routines[op_families[f.op]];
    if (!run) op_not_implemented(f.op);
    return run(f);
}

int evaluate(Arg* node, int context, int sp) {
    check_stack();
    if (!node) {
        stack_room(sp + 1);
        value_stack->items[sp + 1] = str_undef;
        return sp + 1;
    }
    int shape = node->flags >> AF_SHAPE_SHIFT;
    if (!shape) shape = note_shape(node);
    switch (shape) {
    case SHAPE_BINOP:
        return binop_plain(node, sp);
    case SHAPE_BINOP_EXPR:
        return binop_expr_left(node, sp);
    case SHAPE_BINOP_EXPR_RIGHT:
        return binop_expr_right(node, sp);
    case SHAPE_ASSIGN:
        return assign_fast(node, sp);
    case SHAPE_ELEMENT_STEP:
        return element_step(node, context, sp);
    case SHAPE_LENGTH:
        return length_of_variable(node, context, sp);
    case SHAPE_SPLIT:
        return split_fast(node, context, sp);
    case SHAPE_MATCH: {
        int fast = match_variable(node, context, sp);
        if (fast >= 0) return fast;
        return run_frame<false>(node, context, sp);
    }
    case SHAPE_PLAIN:
        return run_plain_frame(node, context, sp);
    case SHAPE_LIST:
        if (context == CX_LIST) return list_values(node, sp);
        return run_frame<false>(node, context, sp);
    case SHAPE_FRAME_LENDING:
        return run_frame<true>(node, context, sp);
    default:
        return run_frame<false>(node, context, sp);
    }
}
