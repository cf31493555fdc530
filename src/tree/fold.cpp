// Constant folding: an op whose operands are constants is computed while compiling and the
// node becomes an ITEM holding the value. A folded value is always what the op would give at
// run time, so conversions here follow the run-time ops exactly.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/message.h"
#include "base/options.h"
#include "platform/mathlib.h"
#include "tree/arg.h"
#include "tree/define.h"

// Receives each folded value; handed over to the node, so a fresh one is made next time.
static Str* fold_scratch;

constexpr int64_t FOLD_REPEAT_MAX = 1 << 20; // a longer constant is built when it runs

// Truncates toward zero to a 64-bit integer, wrapping values beyond its range; NaN and
// infinities give 0.
static int64_t to_i64(double d) {
    if (!std::isfinite(d)) return 0;
    d = std::trunc(d);
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    double m = math_fmod(d, 18446744073709551616.0);
    if (m < 0) m += 18446744073709551616.0;
    return static_cast<int64_t>(static_cast<uint64_t>(m));
}

static uint32_t u32_of(Str* s) {
    return static_cast<uint32_t>(to_i64(str_num(s)));
}
static int int_of(Str* s) {
    return static_cast<int32_t>(static_cast<uint32_t>(to_i64(str_num(s))));
}

static bool truth(Str* s) {
    if (s->flags & SF_VALID) return !(s->len == 0 || (s->len == 1 && s->ptr[0] == '0'));
    return s->num_ok && s->num != 0;
}

// An operand the run-time ops would see as a string (a quoted constant).
static bool string_constant(Str* s) {
    return !s->num_ok;
}

static void set_text_of(Str* dst, Str* src) {
    str_get(src);
    str_set_bytes(dst, src->ptr, src->len);
}

static bool not_numeric(Str* s) {
    return !s->num_ok && !looks_like_number(s);
}

// REPEAT: s1 written n times; false when the result is too large to build now (the run-time
// op builds it, or reports it, if the code runs).
static bool fold_repeat(Str* r, Str* s1, Str* s2) {
    int64_t n = to_i64(str_num(s2));
    if (n < 1) {
        str_set_text(r, "");
        return true;
    }
    str_get(s1);
    if (n > FOLD_REPEAT_MAX || s1->len * static_cast<uint64_t>(n) > FOLD_REPEAT_MAX) return false;
    size_t total = s1->len * static_cast<size_t>(n);
    str_set_bytes(r, nullptr, static_cast<int>(total));
    repeat_copy(r->ptr, s1->ptr, static_cast<int>(s1->len), static_cast<int>(n));
    r->ptr[total] = '\0';
    return true;
}

static uint32_t modulo(Str* s1, uint32_t m) {
    uint32_t t = u32_of(s1);
    if (str_num(s1) >= 0) return t % m;
    uint32_t n = (0u - t - 1u) % m;
    return m - n - 1u;
}

// The node becomes an ITEM whose operand 1 is the scratch value.
static Arg* become_item(Arg* node, Str* s1, Str* s2) {
    node->op = OP_ITEM;
    str_free(s1);
    Arg& item = item_operand(node);
    item.str = fold_scratch;
    item.type = A_LITERAL;
    item.len = 0;
    fold_scratch = nullptr;
    if (s2) {
        str_free(s2);
        Arg& right = right_operand(node);
        right.ptr = nullptr;
        right.type = A_NULL;
        right.len = 0;
    }
    return node;
}

Arg* fold_constants(Arg* node) {
    if (node->count < 1) return node;
    Arg& first = left_operand(node);
    Str* s1 = first.type == A_LITERAL ? first.str : nullptr;
    Str* s2 = node->count >= 2 && right_operand(node).type == A_LITERAL ? right_operand(node).str
                                                                        : nullptr;
    if (!fold_scratch) fold_scratch = str_new(0);
    Str* r = fold_scratch;
    int op = node->op;

    // Ops that change the node without folding, or warn whatever operand 1 is.
    switch (op) {
    case OP_REPEAT:
        if (s2 && opt_w && not_numeric(s2)) warning("Right operand of x is not numeric");
        break;
    case OP_LENGTH:
        if ((item_operand(node).type & A_MASK) == A_STAB) {
            node->op = OP_ITEM;
            item_operand(node).type = A_LENSTAB;
            return node;
        }
        break;
    case OP_AELEM:
        if (s2 && (aggregate_operand(node).type & A_MASK) == A_STAB) {
            int index = int_of(s2);
            if (index < 0 || index == INT_MAX) return node;
            str_free(s2);
            // The array symbol stays in operand 1 as an ITEM with the constant subscript.
            node->op = OP_ITEM;
            aggregate_operand(node).type = A_ARYSTAB;
            aggregate_operand(node).len = index;
            subscript_operand(node).ptr = nullptr;
            subscript_operand(node).type = A_NULL;
            Arg* item = static_cast<Arg*>(realloc(node, 2 * sizeof(Arg)));
            if (item) {
                node = item;
                node->count = 1;
            }
            return node;
        }
        return node;
    case OP_SORT:
        if ((sort_compare(node).type & A_MASK) == A_CMD) sort_compare(node).type |= A_NOEVAL;
        return node;
    case OP_EVAL:
        if ((eval_body(node).type & A_MASK) == A_CMD) {
            node->op = OP_TRY;
            eval_body(node).type |= A_NOEVAL;
        } else if (s1) {
            node->op = OP_EVALONCE;
        }
        return node;
    default:
        break;
    }

    if (!s1) return node;
    bool two = (s2 != nullptr);
    double x = 0;
    switch (op) {
    case OP_CONCAT:
        if (!two) return node;
        // Too long to build here: the run-time op reports it if the code runs.
        if (str_length(s1) + str_length(s2) + 1u >= STR_MAX_ALLOC) return node;
        set_text_of(r, s1);
        str_append_str(r, s2);
        return become_item(node, s1, s2);
    case OP_REPEAT:
        if (!two || !fold_repeat(r, s1, s2)) return node;
        return become_item(node, s1, s2);
    case OP_POW:
        if (!two) return node;
        x = math_pow(str_num(s1), str_num(s2));
        break;
    case OP_MULTIPLY:
        if (!two) return node;
        x = str_num(s1) * str_num(s2);
        break;
    case OP_ADD:
        if (!two) return node;
        x = str_num(s1) + str_num(s2);
        break;
    case OP_SUBTRACT:
        if (!two) return node;
        x = str_num(s1) - str_num(s2);
        break;
    case OP_DIVIDE:
        if (!two) return node;
        if (str_num(s2) == 0) {
            compile_error("Illegal division by constant zero");
            str_set_text(r, "");
            return become_item(node, s1, s2);
        }
        x = str_num(s1) / str_num(s2);
        break;
    case OP_MODULO: {
        if (!two) return node;
        uint32_t m = u32_of(s2);
        if (m == 0) {
            compile_error("Illegal modulus of constant zero");
            return node;
        }
        x = modulo(s1, m);
        break;
    }
    case OP_LEFT_SHIFT:
        if (!two) return node;
        x = static_cast<uint32_t>(u32_of(s1) << (int_of(s2) & 31));
        break;
    case OP_RIGHT_SHIFT:
        if (!two) return node;
        x = u32_of(s1) >> (int_of(s2) & 31);
        break;
    case OP_LT:
        if (!two) return node;
        x = str_num(s1) < str_num(s2);
        break;
    case OP_GT:
        if (!two) return node;
        x = str_num(s1) > str_num(s2);
        break;
    case OP_LE:
        if (!two) return node;
        x = str_num(s1) <= str_num(s2);
        break;
    case OP_GE:
        if (!two) return node;
        x = str_num(s1) >= str_num(s2);
        break;
    case OP_EQ:
        if (!two) return node;
        if (opt_w && (not_numeric(s1) || not_numeric(s2)))
            warning("Possible use of == on string value");
        x = str_num(s1) == str_num(s2);
        break;
    case OP_NE:
        if (!two) return node;
        x = str_num(s1) != str_num(s2);
        break;
    case OP_NCMP: {
        if (!two) return node;
        double d = str_num(s1) - str_num(s2);
        x = d < 0 ? -1 : d == 0 ? 0 : 1; // not comparable counts as greater
        break;
    }
    case OP_BIT_AND:
    case OP_XOR:
    case OP_BIT_OR: {
        // Strings may combine byte-wise at run time, so only numbers fold.
        if (!two || string_constant(s1) || string_constant(s2)) return node;
        uint32_t a = u32_of(s1), b = u32_of(s2);
        x = op == OP_BIT_AND ? (a & b) : op == OP_XOR ? (a ^ b) : (a | b);
        break;
    }
    case OP_AND:
        if (!two) return node;
        str_copy(r, truth(s1) ? s2 : s1);
        return become_item(node, s1, s2);
    case OP_OR:
        if (!two) return node;
        str_copy(r, truth(s1) ? s1 : s2);
        return become_item(node, s1, s2);
    case OP_COND_EXPR: {
        if (!two || node->count < 3 || cond_false(node).type != A_LITERAL) return node;
        Str* s3 = cond_false(node).str;
        str_copy(r, truth(s1) ? s2 : s3);
        str_free(s3);
        cond_false(node).ptr = nullptr;
        Arg* smaller = static_cast<Arg*>(realloc(node, 3 * sizeof(Arg)));
        if (smaller) node = smaller;
        node->count = 2;
        return become_item(node, s1, s2);
    }
    case OP_NEGATE:
        x = -str_num(s1);
        break;
    case OP_NOT:
        x = truth(s1) ? 0 : 1;
        break;
    case OP_COMPLEMENT:
        if (string_constant(s1)) return node;
        x = static_cast<uint32_t>(~u32_of(s1));
        break;
    case OP_SLT:
    case OP_SGT:
    case OP_SLE:
    case OP_SGE:
    case OP_SEQ:
    case OP_SNE:
    case OP_SCMP: {
        if (!two) return node;
        int c = str_compare(s1, s2);
        switch (op) {
        case OP_SLT:
            x = c < 0;
            break;
        case OP_SGT:
            x = c > 0;
            break;
        case OP_SLE:
            x = c <= 0;
            break;
        case OP_SGE:
            x = c >= 0;
            break;
        case OP_SEQ:
            x = str_equal(s1, s2) != 0;
            break;
        case OP_SNE:
            x = str_equal(s1, s2) == 0;
            break;
        default:
            x = c;
            break;
        }
        break;
    }
    case OP_ATAN2:
        if (!two) return node;
        x = math_atan2(str_num(s1), str_num(s2));
        break;
    case OP_SIN:
        x = math_sin(str_num(s1));
        break;
    case OP_COS:
        x = math_cos(str_num(s1));
        break;
    case OP_EXP:
        x = math_exp(str_num(s1));
        break;
    case OP_LOG:
        // Out of the domain the run-time op stops the script; leave that to it.
        if (str_num(s1) <= 0) return node;
        x = math_log(str_num(s1));
        break;
    case OP_SQRT:
        if (str_num(s1) < 0) return node;
        x = math_sqrt(str_num(s1));
        break;
    case OP_INT:
        x = std::trunc(str_num(s1));
        break;
    case OP_ORD:
        str_get(s1);
        x = s1->len ? static_cast<unsigned char>(s1->ptr[0]) : 0;
        break;
    case OP_LENGTH:
        x = str_length(s1);
        break;
    default:
        return node;
    }
    str_set_num(r, x);
    return become_item(node, s1, s2);
}
