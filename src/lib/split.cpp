// split and join, the split op family. split pushes the fields onto the value stack, or,
// splitting into an array whose values nothing else can name, writes them into those values
// in place, so that a loop splitting every line into the same array reuses the records and
// buffers of the line before.
#include "lib/split.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "data/array.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/text.h"
#include "exec/eval.h"
#include "exec/op_match.h"
#include "exec/op_list.h"
#include "exec/save.h"
#include "front/interp.h"
#include "front/spat.h"
#include "regex/fbm.h"
#include "regex/rx.h"
#include "tree/arg.h"

// White space as \s sees it, one lookup per byte of the white-space split.
constexpr auto space_table = [] {
    struct {
        bool in[256];
    } t{};
    for (int c : {' ', '\t', '\n', '\r', '\f', '\v'})
        t.in[c] = true;
    return t;
}();

static bool is_space(char c) {
    return space_table.in[static_cast<uint8_t>(c)];
}

// The first white-space byte from `m` on, or `end`. Eight bytes at a time: white space lies
// below 0x21, and the lowest byte that the word test flags as below 0x21 is one. Fewer than
// eight bytes before the end are the top of the string's last eight (from `text` on).
static const char* find_space(const char* m, const char* end, const char* text) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101ull;
        constexpr uint64_t highs = 0x8080808080808080ull;
        while (end - m >= 8) {
            uint64_t w;
            memcpy(&w, m, 8);
            uint64_t low = (w - ones * 0x21) & ~w & highs;
            if (!low) {
                m += 8;
                continue;
            }
            m += __builtin_ctzll(low) >> 3;
            if (is_space(*m)) return m;
            ++m;
        }
        ptrdiff_t left = end - m;
        if (left >= 4 && end - text >= 8) { // fewer are as quickly looked at one by one
            uint64_t w;
            memcpy(&w, end - 8, 8);
            w >>= 8 * (8 - left); // m's byte lowest; the bytes shifted in are not looked at
            uint64_t low = (w - ones * 0x21) & ~w & highs & ((uint64_t{1} << (8 * left)) - 1);
            if (!low) return end;
            m += __builtin_ctzll(low) >> 3;
            if (is_space(*m)) return m;
            ++m;
        }
    }
    while (m < end && !is_space(*m))
        m++;
    return m;
}

namespace {
// Sets a reusable value with room for the `n` bytes at `from` as a new value would be after
// the same bytes are set, keeping the buffer (what str_set_bytes does: a reusable value is in
// the normal state, and the subject is not one of the array's values).
[[gnu::always_inline]] inline void write_field(Str* field, const char* from, size_t n) {
    field->tag = 0;
    field->owner.stab = nullptr;
    field->owner.table = nullptr;
    copy_bytes(field->ptr, from, n);
    field->ptr[n] = '\0';
    field->len = n;
    field->flags = SF_VALID;
    field->num_ok = 0;
}

// Where the fields go: a target array, or the value stack as temporaries.
struct FieldSink {
    Array* array;
    int base;
    int sp;
    int count;
    int reuse; // the array's slots below this hold old values a field may be written into

    // Whether the old value `v` in the array may take a field in place: a plain value of its
    // own that nothing else names (not on the value stack at or below `base` either), so
    // that the reused value is indistinguishable from a new one.
    bool takes(const Str* v) const {
        if (v->state != SS_NORMAL || v->link || (v->flags & ~SF_VALID) || v == str_undef)
            return false;
        for (int k = 0; k <= base; k++)
            if (value_stack->items[k] == v) return false;
        return true;
    }

    // A field: written into the old value in its slot when that has room (the common case
    // of a loop splitting line after line), else made anew.
    [[gnu::always_inline]] void add(const char* from, const char* to) {
        size_t n = static_cast<size_t>(to - from);
        Str* field = count < reuse ? array->items[count] : nullptr;
        if (field && field->size > n && takes(field)) {
            write_field(field, from, n);
            count++;
            return;
        }
        add_new(from, to);
    }
    [[gnu::noinline]] void add_new(const char* from, const char* to) {
        Str* old = count < reuse ? array->items[count] : nullptr;
        if (old && takes(old)) {
            // Too small a buffer: grown as a new value's would be.
            old->tag = 0;
            old->owner.stab = nullptr;
            old->owner.table = nullptr;
            str_set_bytes(old, from, static_cast<int>(to - from));
            count++;
            return;
        }
        Str* field = str_new(0);
        str_set_bytes(field, from, static_cast<int>(to - from));
        add_str(field);
    }
    void add_str(Str* field) {
        if (array) {
            // The fields so far are in use: the store releases only the old value it replaces.
            array->fill = count - 1;
            array_store(array, count, field);
        } else {
            str_make_temp(field);
            stack_room(sp + 1);
            value_stack->items[++sp] = field;
        }
        count++;
    }
    bool last_empty() const {
        Str* s = array ? array->items[count - 1] : value_stack->items[sp];
        return !s || s->len == 0;
    }
    void drop_last() {
        if (array) {
            str_free(array->items[count - 1]);
            array->items[count - 1] = nullptr;
        } else {
            sp--;
        }
        count--;
    }
};
} // namespace

// How many of the array's slots may hold old values that fields are written into (each one
// still checked as it is taken): all of them, the values an earlier split left above the fill
// included, unless some value may be named elsewhere without showing it (an alias lent, a
// local pinned, a sub's arguments, a sort's values, a deep value stack).
static int reusable_slots(Array* a, int base) {
    constexpr int STACK_LOOK = 16; // deeper stacks are not searched: no reuse
    if (!(a->flags & ARRAY_REAL) || a->max < 0 || base > STACK_LOOK || str_aliases_open() ||
        cur_call || sort_routine_active())
        return 0;
    return a->max + 1;
}

int do_split(Str* result, Spat* spat, int limit, int context, int base) {
    Str* subject = value_stack->items[base + 1];
    const char* s = subject ? (subject->flags ? subject->ptr : str_text(subject)) : nullptr;
    if (!s || !spat) fatal_error("panic: do_split");
    const char* end = s + subject->len;
    long maxiters = (end - s) + 10;
    const char* text_start = s;

    if (spat->runtime) {
        no_interp_chars = "|)";
        int top;
        try {
            top = evaluate(spat->runtime, CX_SCALAR, base + 1);
        } catch (...) {
            no_interp_chars = ""; // an error caught by eval must not leave pattern mode on
            throw;
        }
        no_interp_chars = "";
        Str* text = value_stack->items[top];
        const char* p = str_get(text);
        int len = str_length(text);
        if (len == 1 && p[0] == ' ') {
            p = "\\s+";
            len = 3;
            spat->flags |= PF_SPLITWS;
        }
        if (spat->regexp) rx_free(spat->regexp);
        spat->regexp = nullptr;
        spat->regexp = rx_compile(p, p + len, spat->flags & PF_FOLD);
        Arg* r = spat->runtime;
        if ((spat->flags & PF_KEEP) ||
            (r->op == OP_ITEM && (item_operand(r).type & A_MASK) == A_LITERAL)) {
            free_arg(spat->runtime);
            spat->runtime = nullptr;
        }
    }

    FieldSink out{nullptr, base, base, 0, 0};
    if (spat->repl && (context == CX_SCALAR || (spat->flags & PF_ONCE))) {
        Stab* target = item_operand(spat->repl).stab;
        Array* a = stab_array(target);
        if (!(a->flags & ARRAY_REAL)) {
            a->flags |= ARRAY_REAL;
            for (int i = 0; i <= a->fill; i++)
                a->items[i] = nullptr;
        }
        // The string may be a value of the array being emptied: split a copy.
        for (int i = 0; i <= a->max; i++) {
            if (a->items[i] == subject) {
                subject = str_temp_copy(subject);
                s = str_get(subject);
                end = s + subject->len;
                text_start = s;
                break;
            }
        }
        out.reuse = reusable_slots(a, base);
        if (out.reuse)
            a->fill = -1; // the old values wait above the fill until a field takes them
        else
            array_clear(a);
        out.array = a;
    }

    Regexp* rx = spat->regexp;
    const char* text = rx ? rx->pattern_text : "";
    int text_len = rx ? rx->pattern_len : 0;
    auto pattern_is = [&](const char* t) {
        return text_len == static_cast<int>(strlen(t)) &&
               memcmp(text, t, static_cast<size_t>(text_len)) == 0;
    };
    if (spat->flags & PF_SPLITWS)
        while (s < end && is_space(*s))
            s++;
    bool limited = limit != 0;
    if (!limited) limit = static_cast<int>(end - s) + 12;

    if (pattern_is("\\s+")) {
        while (s < end && limit != 1) {
            const char* m = find_space(s, end, text_start);
            if (m >= end) break;
            limit--;
            out.add(s, m);
            s = m + 1; // m is white space
            while (s < end && is_space(*s))
                s++;
        }
    } else if (pattern_is("^")) {
        while (s < end && limit != 1) {
            const char* m = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(end - s)));
            if (!m) {
                break;
            }
            limit--;
            out.add(s, m + 1);
            s = m + 1;
        }
    } else if (spat->short_str && (spat->flags & PF_WHOLE) && (spat->flags & PF_SCAN)) {
        Str* sep = spat->short_str;
        int seplen = sep->len;
        bool fold = spat->flags & PF_FOLD;
        if (seplen == 1) {
            char c = sep->ptr[0];
            if (fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            while (s < end && limit != 1) {
                const char* m = s;
                if (fold) {
                    while (m < end && *m != c && !(*m >= 'A' && *m <= 'Z' && *m + 32 == c))
                        m++;
                } else {
                    m = static_cast<const char*>(memchr(s, c, static_cast<size_t>(end - s)));
                    if (!m) m = end;
                }
                if (m >= end) break;
                limit--;
                out.add(s, m);
                s = m + 1;
            }
        } else {
            if (!(sep->flags & SF_FBM)) fbm_prepare(sep, fold);
            while (s < end && limit != 1) {
                const char* m = fbm_search(s, end, sep, match_options);
                if (!m) break;
                limit--;
                out.add(s, m);
                s = m + seplen;
            }
        }
    } else {
        if (!rx) fatal_error("panic: do_split");
        maxiters += (end - s) * rx->paren_count;
        const char* start = s;
        bool safe = true;
        while (s < end && limit != 1 &&
               rx_exec(rx, const_cast<char*>(s), const_cast<char*>(end), const_cast<char*>(start),
                       1, nullptr, safe, match_options)) {
            if (rx->saved_subject && rx->cap_base != start) {
                const char* copy = rx->cap_base;
                s = copy + (s - start);
                end = copy + (end - start);
                start = copy;
            }
            limit--;
            out.add(s, rx->cap_start[0]);
            for (int i = 1; i <= rx->paren_count; i++) {
                if (rx->cap_start[i] && rx->cap_end[i] && rx->cap_end[i] >= rx->cap_start[i])
                    out.add(rx->cap_start[i], rx->cap_end[i]);
                else
                    out.add_str(str_new(0));
            }
            s = rx->cap_end[0];
            if (out.count > maxiters) fatal_error("Split loop");
        }
    }
    if (out.count > maxiters) fatal_error("Split loop");

    if (s < end || limited) {
        out.add(s, end);
    } else {
        while (out.count > 0 && out.last_empty())
            out.drop_last();
    }

    if (out.array) {
        // Old values not taken stay above the fill for the next split (a store past the
        // fill, a clear or the array's end releases them).
        out.array->fill = out.count - 1;
        if (context == CX_LIST) {
            int sp = base;
            stack_room(sp + out.count);
            for (int i = 0; i < out.count; i++)
                value_stack->items[++sp] = out.array->items[i];
            return sp;
        }
    } else if (context == CX_LIST) {
        return out.sp;
    }
    store_num(result, out.count);
    stack_room(base + 1);
    value_stack->items[base + 1] = result;
    return base + 1;
}

void do_join(Str* result, int* arglast) {
    Str** items = value_stack->items;
    Str* sep = items[arglast[0] + 1];
    const char* sp = sep ? str_get(sep) : "";
    int seplen = sep ? static_cast<int>(sep->len) : 0;
    int first = arglast[1] + 1;
    int n = arglast[2] - arglast[1];
    if (n < 0) n = 0;
    if (n == 0) {
        str_set_text(result, "");
    } else if (n == 1) {
        str_copy(result, items[first] ? items[first] : str_undef);
        if (!result->flags) str_text(result);
    } else {
        // Every value's text first (a number gets its text here), then one copy of all of
        // it into a buffer sized once. A result that is itself one of the values (a
        // recursive call of the same join) is built piece by piece from what it holds.
        size_t total = static_cast<size_t>(seplen) * static_cast<size_t>(n - 1);
        bool self = sep == result;
        for (int i = first; i < first + n; i++) {
            Str* v = items[i];
            if (!v) continue;
            self = self || v == result;
            str_get(v);
            if (v != str_undef && v->ptr) total += v->len;
        }
        if (self) {
            Str* v = items[first] ? items[first] : str_undef;
            str_set_bytes(result, str_get(v), v == str_undef ? 0 : v->len);
            for (int i = first + 1; i < first + n; i++) {
                if (seplen) str_append_bytes(result, sp, seplen);
                if (items[i]) str_append_str(result, items[i]);
            }
        } else {
            char* d = str_grow(result, total + 1);
            for (int i = first; i < first + n; i++) {
                if (i > first) {
                    copy_bytes(d, sp, static_cast<size_t>(seplen));
                    d += seplen;
                }
                Str* v = items[i];
                if (v && v != str_undef && v->ptr) {
                    copy_bytes(d, v->ptr, v->len);
                    d += v->len;
                }
            }
            *d = '\0';
            result->len = static_cast<size_t>(d - result->ptr);
            result->flags = SF_VALID;
            result->num_ok = 0;
        }
    }
    str_magic_set(result);
}

int split_op(Frame& f) {
    if (f.op == OP_JOIN) {
        do_join(f.str, f.arglast);
        return return_set(f);
    }
    Str* limit = operand(f, 3);
    return do_split(f.str, match_pattern(f.node).spat,
                    limit == str_undef ? 0 : num_int(str_num(limit)), f.context, f.arglast[0]);
}
