// The ops that compute one scalar: arithmetic (bitwise and shifts on 32-bit unsigned
// values), comparisons, logical and conditional ops, string, numeric and time functions,
// chop and the scalar flip-flop.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "data/hash.h"
#include "exec/magic.h"
#include "data/stab.h"
#include "base/message.h"
#include "base/options.h"
#include "platform/mathlib.h"
#include "exec/eval.h"
#include "exec/op_match.h"
#include "exec/op_list.h"
#include "exec/op_vec.h"
#include "data/handle.h"
#include "regex/fbm.h"
#include "tree/arg.h"

// Fetches operand k and converts it with str_num; int_of and u32_of narrow that same double, so
// each of them fetches the operand again.
static double num_of(Frame& f, int k) {
    return str_num(operand(f, k));
}
static int int_of(Frame& f, int k) {
    return num_int(num_of(f, k));
}
static uint32_t u32_of(Frame& f, int k) {
    return num_u32(num_of(f, k));
}

// Operand 1, or $_ (read directly) when the node has none.
static Str* arg_or_default(Frame& f) {
    return item_given(f.node) ? operand(f, 1) : stab_val(default_symbol);
}

static bool has_num(Str* s) {
    return s && s->num_ok;
}

// "Possible use of == on string value" for an operand without a number that does not look
// like one.
static void check_numeric_eq(Str* a, Str* b) {
    if (!opt_w) return;
    if ((!has_num(a) && !looks_like_number(a)) || (!has_num(b) && !looks_like_number(b)))
        warning("Possible use of == on string value");
}

static int op_modulo(Frame& f) {
    uint32_t m = u32_of(f, 2);
    // The zero check comes first because the unsigned % below would be undefined for m == 0.
    if (m == 0) fatal_error("Illegal modulus zero");
    double x = num_of(f, 1);
    uint32_t t = u32_of(f, 1);
    // A negative left operand takes the other branch so that the result keeps the sign of the
    // modulus. For t = 4294967289 (the 32-bit wrap of -7) and m = 3: 0 - t - 1 = 6, 6 % 3 = 0, so
    // the result is 3 - 0 - 1 = 2.
    if (x >= 0) return return_num(f, t % m);
    uint32_t n = (0u - t - 1u) % m;
    return return_num(f, static_cast<double>(m - n - 1u));
}

static int op_repeat(Frame& f) {
    // In list context a left operand flagged AF_LISTOK repeats as a list, not as a string.
    if (f.context == CX_LIST && (left_operand(f.node).flags & AF_LISTOK)) return repeat_list(f);
    Str* str = f.str;
    Str* src = operand(f, 1);
    // When the operand fetch already gave back the target, its text is the source and is not
    // copied onto itself.
    if (src != str) str_copy(str, src);
    // A count that truncates below 1 takes the else branch and gives the empty string.
    int64_t n = num_trunc(num_of(f, 2));
    if (n >= 1) {
        str_get(str);
        size_t len = str->len;
        // The size is checked before anything is allocated; a product past 64 bits saturates.
        uint64_t count = static_cast<uint64_t>(n);
        // If len * count would pass 64 bits, total saturates at SIZE_MAX - 1, so total + 1 below
        // cannot wrap. For example, len 3 and count 4 give total 12.
        size_t total = len && count > (UINT64_MAX - 1) / len ? SIZE_MAX - 1 : len * count;
        str_grow(str, total + 1);
        // Each pass copies the filled prefix after itself, so the copy needs only a logarithmic
        // number of memcpy calls. With len 3 and total 12, done goes 3, 6, 12 with chunks of 3 and
        // then 6.
        for (size_t done = len; done < total;) { // doubling copies
            size_t chunk = std::min(done, total - done);
            std::memcpy(str->ptr + done, str->ptr, chunk);
            done += chunk;
        }
        str->len = total;
        str->ptr[str->len] = '\0';
        // The text was rewritten, so any cached number is stale and is dropped.
        str->flags = SF_VALID;
        str->num_ok = 0;
    } else {
        Str* count = operand(f, 2);
        // The warning is given only for a count that has flags set and does not look like a
        // number.
        if (opt_w && count && count->flags && !looks_like_number(count))
            warning("Right operand of x is not numeric");
        str_set_bytes(str, "", 0);
    }
    return return_set(f);
}

void concat_into(Str* str, Str* a, Str* b) {
    // When a is the target, b is simply appended in place. Otherwise, copying a into the target
    // would overwrite b if b were the target too, so b is first saved to a temporary.
    if (a != str) {
        if (b == str) b = str_temp_copy(b);
        str_copy(str, a);
    }
    str_append_str(str, b);
}

static int op_concat(Frame& f) {
    concat_into(f.str, operand(f, 1), operand(f, 2));
    return return_set(f);
}

// The range an lvalue substr stands for is recorded in its result; an assignment to the
// result then replaces that part of the target.
static int op_substr(Frame& f) {
    Str* target = operand(f, 1);
    // The operand fetch hands back the frame's own string only for an lvalue substr. In that case
    // the value is built in the node's result, not in the target.
    bool lvalue = target == f.str;
    Str* r = lvalue ? f.node->result : f.str;
    int start = num_index(num_of(f, 2), array_base);
    const char* s = str_get(target);
    int len = target ? static_cast<int>(target->len) : 0;
    // A negative start counts back from the end. With array_base 0 and len 5, a start of -2
    // becomes 3. The sum is taken in 64 bits, and the clamp to [-1, len + 1] makes any value that
    // is still out of range fail the test below.
    if (start < 0)
        start = static_cast<int>(
            std::clamp<int64_t>(static_cast<int64_t>(start) + len + array_base, -1, len + 1));
    // start == len passes this test and gives an empty substring, which as an lvalue inserts at
    // the end.
    if (start < 0 || start > len) {
        str_set_bytes(r, "", 0);
        return return_str(f, r);
    }
    // A missing length means the rest of the string, and a negative length means none. The length
    // is also capped at the bytes that remain after start.
    int want = f.count >= 3 ? int_of(f, 3) : len;
    if (want < 0) want = 0;
    int n = want < len - start ? want : len - start;
    str_set_bytes(r, s + start, n);
    if (lvalue) {
        // The link, tag and range let a later assignment to r splice into the target at offset
        // start for n bytes.
        r->link = target;
        r->tag = 's'; // the value, not the target, says what it stands for: one target
                      // may stand behind several lvalues at once
        range_str(r)->offset = start;
        range_str(r)->length = n;
    }
    return return_str(f, r);
}

static int op_index(Frame& f, bool reverse) {
    Str* big = operand(f, 1);
    Str* little = operand(f, 2);
    const char* s = str_get(big);
    int len = big ? static_cast<int>(big->len) : 0;
    const char* t = str_get(little);
    int tlen = little ? static_cast<int>(little->len) : 0;
    const char* found;
    if (!reverse) {
        // The start position is clamped to [0, len]. An empty search string matches at once at
        // that position.
        int from = 0;
        if (f.count >= 3) {
            from = num_index(num_of(f, 3), array_base);
            if (from < 0) from = 0;
            if (from > len) from = len;
        }
        found = tlen ? fbm_search(s + from, s + len, little, match_options) : s + from;
    } else {
        // The search covers the part of the string that ends at position + tlen, which finds the
        // last occurrence starting at or before the position. For rindex("abcabc", "bc", 1) with
        // base 0, limit is 3, so only "abc" is searched and the result is 1.
        int limit = len;
        if (f.count >= 3) {
            limit = static_cast<int>(std::clamp<int64_t>(
                static_cast<int64_t>(int_of(f, 3)) - array_base + tlen, 0, len));
            if (limit < 0) limit = 0;
            if (limit > len) limit = len;
        }
        found = mem_rsearch(s, s + limit, t, t + tlen);
    }
    // A miss gives array_base - 1, for example -1 with base 0.
    return return_num(f, found ? static_cast<double>(found - s + array_base)
                               : static_cast<double>(array_base) - 1);
}

static int op_oct(Frame& f) {
    const char* p = str_get(arg_or_default(f));
    // Leading whitespace and zeros are skipped. So "0x1f" stops at 'x' and is read as hex (31),
    // while "  017" is read as octal "17" (15).
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v' ||
           *p == '0')
        ++p;
    int used;
    uint32_t v = *p == 'x' ? scan_hex(p + 1, 99, &used) : scan_octal(p, 99, &used);
    return return_num(f, v);
}

static int op_time_parts(Frame& f) {
    // With no operand the current time is used.
    std::time_t t = f.count > 0 ? static_cast<int32_t>(u32_of(f, 1)) : std::time(nullptr);
    struct tm parts;
    if (f.op == OP_LOCALTIME) tzset(); // a script may have changed $ENV{'TZ'}
    bool ok =
        f.op == OP_LOCALTIME ? localtime_r(&t, &parts) != nullptr : gmtime_r(&t, &parts) != nullptr;
    // Only list context gets the nine fields; scalar context, like a failed conversion, gives
    // undef.
    if (f.context != CX_LIST || !ok) {
        str_copy(f.str, str_undef);
        return return_str(f, f.str);
    }
    const int values[9] = {parts.tm_sec,  parts.tm_min,  parts.tm_hour, parts.tm_mday, parts.tm_mon,
                           parts.tm_year, parts.tm_wday, parts.tm_yday, parts.tm_isdst};
    // The nine fields are pushed after arglast[0] in struct tm order, so the month is 0-based and
    // the year counts from 1900.
    int sp = f.arglast[0];
    stack_room(sp + 9);
    for (int v : values)
        value_stack->items[++sp] = str_make_temp(str_from_num(v));
    return sp;
}

static int op_sleep(Frame& f) {
    // No operand, or an empty one, sleeps 32767 seconds. The result is the elapsed wall time
    // measured by time(), not the requested count.
    unsigned seconds = 32767;
    if (f.count > 0) {
        const char* text = str_get(operand(f, 1));
        if (*text) seconds = static_cast<unsigned>(std::atol(text));
    }
    std::time_t before = std::time(nullptr);
    ::sleep(seconds);
    return return_num(f, static_cast<double>(std::time(nullptr) - before));
}

// Removes the last character of v into r.
static void chop_one(Str* v, Str* r) {
    // A missing or undef value chops nothing and leaves r empty.
    if (!v || v == str_undef) {
        str_set_bytes(r, "", 0);
        return;
    }
    // Array and hash markers chop each element or value in turn. r ends with the character taken
    // from the last one.
    if (v->state == SS_ARYMARK) {
        Array* a = stab_array(marker_stab(v));
        for (int i = 0; i <= a->fill; ++i)
            chop_one(a->items[i], r);
        return;
    }
    if (v->state == SS_HASHMARK) {
        Hash* h = stab_hash(marker_stab(v));
        hash_iter_init(h);
        while (HashEntry* e = hash_iter_next(h))
            chop_one(hash_iter_value(e), r);
        return;
    }
    char* s = str_text(v);
    if (v->len == 0) {
        str_set_bytes(r, "", 0);
        return;
    }
    // The last byte moves into r. The length drops by one, the terminator is rewritten, the
    // numeric cache is cleared, and str_magic_set lets a magic variable see the change.
    str_set_bytes(r, s + v->len - 1, 1);
    v->len--;
    v->ptr[v->len] = '\0';
    v->num_ok = 0;
    str_magic_set(v);
}

static int op_chop(Frame& f) {
    Str* r = f.node->result;
    Str** items = value_stack->items;
    // Every value pushed for the op is chopped, so r holds the character removed from the last of
    // them.
    for (int i = f.arglast[0] + 1; i <= f.arglast[1]; ++i)
        chop_one(items[i], r);
    return return_str(f, r);
}

// One end of a flip-flop: the truth of operand k, or for a constant the comparison with
// the line counter of the last-read handle.
static bool flip_end(Frame& f, int k) {
    Str* v = operand(f, k);
    if ((f.node[k].type & A_MASK) != A_LITERAL) return str_true(v);
    Handle* h = io_state.last_read_handle ? stab_handle(io_state.last_read_handle) : nullptr;
    return h && num_int(str_num(v)) == h->lines;
}

static int op_flop(Frame& f) {
    Arg* node = f.node;
    // f.str counts the evaluations inside the range: 1 on the first, 2 on the next, and so on.
    str_increment(f.str);
    // When the end test holds, the node turns back into FLIP and the noeval flags swap, so the
    // next evaluation tests only the start. The appended "E0" marks the last value, for example
    // "3E0", which still reads as the number 3.
    if (flip_end(f, 2)) {
        node->op = OP_FLIP;
        node_reshaped(node);
        range_start(node).type &= static_cast<uint16_t>(~A_NOEVAL);
        range_end(node).type |= A_NOEVAL;
        str_append_text(f.str, "E0");
    }
    return return_str(f, f.str);
}

static int op_flip(Frame& f) {
    Arg* node = f.node;
    // While the start is false, the result is the empty string and the node stays FLIP.
    if (!flip_end(f, 1)) {
        str_set_bytes(f.str, "", 0);
        return return_str(f, f.str);
    }
    // From here the node is a FLOP: the end operand is evaluated and the start operand is skipped.
    range_end(node).type &= static_cast<uint16_t>(~A_NOEVAL);
    range_start(node).type |= A_NOEVAL;
    node->op = OP_FLOP;
    node_reshaped(node);
    if (node->flags & AF_SHARED) {
        // '..' may end on the same evaluation: test the other end at once.
        str_set_num(f.str, 0);
        refetch(f, 2);
        return op_flop(f);
    }
    str_set_num(f.str, 1);
    return return_str(f, f.str);
}

// The false result of AND and the true one of OR: operand 1 itself, or a copy in the
// lvalue when one was fetched.
static int keep_first(Frame& f) {
    if (!f.assigning) return return_str(f, operand(f, 1));
    str_copy(f.str, operand(f, 1));
    return return_set(f);
}

static int op_bitwise(Frame& f) {
    Str* a = operand(f, 1);
    Str* b = operand(f, 2);
    // String bit operations happen only when vec_used is set and neither operand has a numeric
    // value. Otherwise both sides are 32-bit unsigned numbers.
    if (vec_used && !has_num(a) && !has_num(b)) {
        string_bitop(f.op, f.str, a, b);
        return return_set(f);
    }
    uint32_t x = u32_of(f, 1);
    uint32_t y = u32_of(f, 2);
    uint32_t r = f.op == OP_BIT_AND ? (x & y) : f.op == OP_BIT_OR ? (x | y) : (x ^ y);
    return return_num(f, r);
}

static int op_complement(Frame& f) {
    Str* a = operand(f, 1);
    // The byte-by-byte complement is used for a string without a numeric value when vec_used is
    // set. Otherwise ~ is applied to the 32-bit unsigned value.
    if (vec_used && a && !a->num_ok) {
        if (a != f.str) str_copy(f.str, a);
        char* s = str_text(f.str);
        for (size_t i = 0; i < f.str->len; ++i)
            s[i] = static_cast<char>(~s[i]);
        return return_str(f, f.str);
    }
    return return_num(f, static_cast<uint32_t>(~u32_of(f, 1)));
}

double compare_num(int op, double a, double b) {
    switch (op) {
    case OP_LT:
        return a < b;
    case OP_GT:
        return a > b;
    case OP_LE:
        return a <= b;
    case OP_GE:
        return a >= b;
    case OP_EQ:
        return a == b;
    case OP_NE:
        return a != b;
    default: { // OP_NCMP
        double d = a - b;
        // A NaN difference fails all three tests, so <=> gives 1 for it.
        return d > 0 ? 1 : d == 0 ? 0 : d < 0 ? -1 : 1;
    }
    }
}

static int compare_nums(Frame& f) {
    double a = num_of(f, 1);
    double b = num_of(f, 2);
    return return_num(f, compare_num(f.op, a, b));
}

static int compare_strs(Frame& f) {
    Str* a = operand(f, 1);
    Str* b = operand(f, 2);
    str_get(a);
    int c;
    switch (f.op) {
    case OP_SEQ:
        return return_num(f, str_equal(a, b) ? 1 : 0);
    case OP_SNE:
        return return_num(f, str_equal(a, b) ? 0 : 1);
    case OP_SCMP:
        return return_num(f, str_compare(a, b));
    }
    c = str_compare(a, b);
    // Any op not named here is SGE.
    bool r = f.op == OP_SLT ? c < 0 : f.op == OP_SGT ? c > 0 : f.op == OP_SLE ? c <= 0 : c >= 0;
    return return_num(f, r ? 1 : 0);
}

static int math_fn(Frame& f) {
    double x = str_num(arg_or_default(f));
    switch (f.op) {
    case OP_SIN:
        x = math_sin(x);
        break;
    case OP_COS:
        x = math_cos(x);
        break;
    case OP_EXP:
        x = math_exp(x);
        break;
    case OP_LOG:
        // Log and sqrt of out-of-range values stop the script before the library call is made.
        if (x <= 0) fatal_error("Can't take log of %g\n", x);
        x = math_log(x);
        break;
    case OP_SQRT:
        if (x < 0) fatal_error("Can't take sqrt of %g\n", x);
        x = math_sqrt(x);
        break;
    case OP_INT:
        // int truncates toward zero, so -2.7 gives -2.
        x = std::trunc(x);
        break;
    }
    return return_num(f, x);
}

int scalar_op(Frame& f) {
    switch (f.op) {
    case OP_ADD:
        return return_num(f, num_of(f, 1) + num_of(f, 2));
    case OP_SUBTRACT:
        return return_num(f, num_of(f, 1) - num_of(f, 2));
    case OP_MULTIPLY:
        return return_num(f, num_of(f, 1) * num_of(f, 2));
    case OP_DIVIDE: {
        double d = num_of(f, 2);
        if (d == 0) fatal_error("Illegal division by zero");
        return return_num(f, num_of(f, 1) / d);
    }
    case OP_MODULO:
        return op_modulo(f);
    case OP_POW:
        return return_num(f, math_pow(num_of(f, 1), num_of(f, 2)));
    case OP_LEFT_SHIFT:
        // Shift counts are masked to 5 bits, so a shift by 33 acts as a shift by 1 and never
        // reaches the undefined shift of 32 or more.
        return return_num(f, static_cast<uint32_t>(u32_of(f, 1) << (int_of(f, 2) & 31)));
    case OP_RIGHT_SHIFT:
        return return_num(f, u32_of(f, 1) >> (int_of(f, 2) & 31));
    case OP_NEGATE:
        return return_num(f, -num_of(f, 1));

    case OP_EQ:
        check_numeric_eq(operand(f, 1), operand(f, 2));
        return compare_nums(f);
    case OP_LT:
    case OP_GT:
    case OP_LE:
    case OP_GE:
    case OP_NE:
    case OP_NCMP:
        return compare_nums(f);
    case OP_SLT:
    case OP_SGT:
    case OP_SLE:
    case OP_SGE:
    case OP_SEQ:
    case OP_SNE:
    case OP_SCMP:
        return compare_strs(f);

    case OP_NOT:
        return return_num(f, str_true(operand(f, 1)) ? 0 : 1);
    case OP_AND:
        // AND and OR evaluate operand 2 only when operand 1 does not already decide the result.
        return str_true(operand(f, 1)) ? reevaluate(f, 2) : keep_first(f);
    case OP_OR:
        return str_true(operand(f, 1)) ? keep_first(f) : reevaluate(f, 2);
    case OP_COND_EXPR:
        return reevaluate(f, str_true(operand(f, 1)) ? 2 : 3);
    case OP_COMMA:
        // In list context every value is left on the stack; in scalar context the result is the
        // last one.
        if (f.context == CX_LIST) return f.sp;
        return return_str(f, value_stack->items[f.arglast[2]]);

    case OP_BIT_AND:
    case OP_BIT_OR:
    case OP_XOR:
        return op_bitwise(f);
    case OP_COMPLEMENT:
        return op_complement(f);

    case OP_CONCAT:
        return op_concat(f);
    case OP_REPEAT:
        return op_repeat(f);
    case OP_LENGTH:
        return return_num(f, str_length(arg_or_default(f)));
    case OP_SUBSTR:
        return op_substr(f);
    case OP_INDEX:
        return op_index(f, false);
    case OP_RINDEX:
        return op_index(f, true);
    case OP_ORD:
        // The first byte is read as unsigned, so byte 0xE9 gives 233.
        return return_num(f, static_cast<uint8_t>(str_get(arg_or_default(f))[0]));
    case OP_HEX: {
        int used;
        return return_num(f, scan_hex(str_get(arg_or_default(f)), 99, &used));
    }
    case OP_OCT:
        return op_oct(f);
    case OP_CHOP:
        return op_chop(f);

    case OP_SIN:
    case OP_COS:
    case OP_EXP:
    case OP_LOG:
    case OP_SQRT:
    case OP_INT:
        return math_fn(f);
    case OP_ATAN2:
        return return_num(f, math_atan2(num_of(f, 1), num_of(f, 2)));
    case OP_RAND: {
        double m = f.count > 0 ? num_of(f, 1) : 1;
        // A maximum of 0 counts as 1. The 15-bit value is scaled into [0, m): with m = 10, a draw
        // of 16384 gives 5.
        if (m == 0) m = 1;
        return return_num(f, (std::rand() % 32768) * m / 32768);
    }
    case OP_SRAND: {
        // Without an operand the seed is the current time. The op always returns the yes value.
        int seed = f.count > 0 ? int_of(f, 1) : static_cast<int>(std::time(nullptr));
        std::srand(static_cast<unsigned>(seed));
        return return_str(f, str_yes);
    }
    case OP_TIME:
        return return_num(f, static_cast<double>(std::time(nullptr)));
    case OP_LOCALTIME:
    case OP_GMTIME:
        return op_time_parts(f);
    case OP_SLEEP:
        return op_sleep(f);

    case OP_FLIP_OR_RANGE:
        // In list context this is the range operator. In scalar context the node is rewritten to
        // FLIP for good, so later evaluations skip this test.
        if (f.context == CX_LIST) return list_op(f);
        f.node->op = OP_FLIP;
        node_reshaped(f.node);
        return op_flip(f);
    case OP_FLIP:
        return op_flip(f);
    case OP_FLOP:
        return op_flop(f);
    }
    // Any op not listed above ends here.
    op_not_implemented(f.op);
}
