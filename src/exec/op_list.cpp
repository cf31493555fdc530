// List operations: slices, splice, grep, sort, reverse, list repetition and ranges. They
// take their lists from the value stack and leave their results there, so a list never needs
// an array of its own; sort copies the values out, sorts them with a stable merge sort and
// puts them back.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/array.h"
#include "data/hash.h"
#include "exec/magic.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/exec.h"
#include "exec/op_list.h"
#include "exec/op_sub.h"
#include "exec/save.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"
#include "front/spat.h"

// The comparison body while a sort with a routine runs, null otherwise; sort_routine_active
// reports exactly that.
static Cmd* sort_routine;
// The package for which sort_symbol_a and sort_symbol_b were looked up, kept as the key of that
// cache across sorts.
static Hash* sort_package;
static Stab* sort_symbol_a;
static Stab* sort_symbol_b;
// The stack the comparisons run on, created on the first sort with a routine and kept for later
// ones.
static Array* sort_value_stack;

// Reads value_stack on every call, so it follows both growth and the stack swap that sort_op
// makes.
static Str*& slot(int i) {
    return value_stack->items[i];
}

// Only %ENV and %SIG elements get magic through slices; the debugger line hash and DBM hashes are
// not checked here.
static int element_kind(Stab* stab) {
    if (env_symbol && stab_body(stab)->hash == stab_body(env_symbol)->hash) return 'E';
    if (sig_symbol && stab_body(stab)->hash == stab_body(sig_symbol)->hash) return 'S';
    return 0;
}

// Kind 'a' and 'h' fetch from the operand's array or hash, creating the element only for lvalue
// slices; hash elements created this way get E or S magic. A null subscript gives undefined.
static Str* select_one(Frame& f, int kind, Str* v, bool create) {
    if (!v) return str_undef;
    Stab* stab = aggregate_operand(f.node).stab;
    if (kind == 'a') {
        int i = num_index(str_num(v), array_base);
        Str* e = array_fetch(stab_array(stab), i, create ? 1 : 0);
        return e ? e : str_undef;
    }
    if (kind == 'h') {
        const char* k = str_get(v);
        int klen = v->len;
        Str* e = hash_fetch(stab_hash(stab), k, klen, create ? 1 : 0);
        if (!e) return str_undef;
        if (create) {
            int m = element_kind(stab);
            if (m) str_attach_magic(e, stab, m, k, klen);
        }
        return e;
    }
    // a list slice: the list is operand 3; a subscript outside it selects the undefined value
    int i = num_index(str_num(v), array_base);
    // With the list (10, 20, 30), n is 3: an index of 1 after num_index selects 20, while 3 or -1
    // select undefined.
    int n = f.arglast[3] - f.arglast[2];
    if (i < 0 || i >= n) return str_undef;
    Str* e = slot(f.arglast[2] + 1 + i);
    return e ? e : str_undef;
}

// In list context the selected elements replace the subscripts starting at mark, which lies at or
// below the first subscript, so they are gathered first and written after. An empty subscript list
// returns mark - 1, an empty list. In scalar context only the last subscript is used: @a[1, 2]
// gives $a[2].
static int slice_op(Frame& f, int kind, bool create) {
    int mark = f.arglast[0] + 1;
    int first = f.arglast[1] + 1;
    int last = f.arglast[2];
    if (f.context == CX_LIST) {
        // the selected values replace the subscripts, one slot down
        std::vector<Str*> picked;
        for (int i = first; i <= last; i++)
            picked.push_back(select_one(f, kind, slot(i), create));
        stack_room(mark + static_cast<int>(picked.size()));
        for (size_t i = 0; i < picked.size(); i++)
            slot(mark + static_cast<int>(i)) = picked[i];
        return mark + static_cast<int>(picked.size()) - 1;
    }
    Str* v = last >= first ? select_one(f, kind, slot(last), create) : str_undef;
    stack_room(mark);
    slot(mark) = v;
    return mark;
}

static int splice_op(Frame& f) {
    Array* a = stab_array(aggregate_operand(f.node).stab);
    int mark = f.arglast[0] + 1;
    int n = f.arglast[2] - f.arglast[1];
    int first = f.arglast[1] + 1;
    int o = 0;
    if (n >= 1) {
        // A negative offset counts back from the end; a positive one is adjusted for array_base by
        // num_index.
        o = num_int(str_num(slot(first)));
        if (o < 0)
            o += a->fill + 1;
        else
            o = num_index(o, array_base);
    }
    int len;
    if (n >= 2) {
        len = num_int(str_num(slot(first + 1)));
        if (len < 0) len = 0;
    } else {
        // Without a length the capacity stands in, which is at least the element count, so the
        // removal runs to the end.
        len = a->max + 1;
    }
    if (o < 0) {
        // Without a length the removal runs to the end, however far before the start the
        // offset lies; shortening the stand-in length (the capacity) would make it depend on
        // how much room the array happens to have.
        if (n >= 2) len += o;
        o = 0;
        if (len < 0) len = 0;
    }
    int size = a->fill + 1;
    if (o > size) o = size;
    // Example: five elements with splice(@a, 1, 10) give o 1, len 10, after -6, so len drops to 4
    // and after to 0. With splice(@a, -7, 3), o is -2, len becomes 1 and o 0, so one element goes.
    int after = size - o - len;
    if (after < 0) {
        len += after;
        after = 0;
    }
    std::vector<Str*> repl;
    for (int i = first + 2; i <= f.arglast[2]; i++)
        repl.push_back(slot(i));
    // Both the removed run and the tail are copied out before the slots from o on are cleared and
    // fill is set back to o - 1; array_store then rebuilds the order.
    std::vector<Str*> removed(a->items + o, a->items + o + len);
    bool real = a->flags & ARRAY_REAL;

    // Rebuild the element order: o kept, the new copies, then the elements after the run.
    std::vector<Str*> tail(a->items + o + len, a->items + size);
    int newfill = o + static_cast<int>(repl.size()) + after - 1;
    for (int i = o; i < size; i++)
        a->items[i] = nullptr;
    a->fill = o - 1;
    int at = o;
    for (Str* r : repl) {
        Str* copy = str_new(0);
        if (r) str_copy(copy, r);
        array_store(a, at++, copy);
    }
    for (Str* t : tail)
        array_store(a, at++, t);
    // Makes the array reach newfill where the stores above left its fill lower; fill is then set
    // exactly, so newfill -1 leaves the array empty.
    if (newfill >= 0 && a->fill < newfill) array_store(a, newfill, nullptr);
    a->fill = newfill;

    // The removed values come back in order, made temps only when the array owns them
    // (ARRAY_REAL); a null one reads as undefined.
    if (f.context == CX_LIST) {
        stack_room(mark + len);
        for (int i = 0; i < len; i++) {
            Str* e = removed[static_cast<size_t>(i)];
            if (e && real) str_make_temp(e);
            slot(mark + i) = e ? e : str_undef;
        }
        return mark + len - 1;
    }
    stack_room(mark);
    if (len == 0) {
        slot(mark) = str_undef;
        return mark;
    }
    // The removed values may still be held by this statement (`$a[1] = splice(@a, 1)`):
    // they live until its end.
    for (int i = 0; i + 1 < len; i++)
        if (real && removed[static_cast<size_t>(i)]) str_make_temp(removed[static_cast<size_t>(i)]);
    Str* e = removed[static_cast<size_t>(len - 1)];
    if (e && real) str_make_temp(e);
    slot(mark) = e ? e : str_undef;
    return mark;
}

// $_, the current pattern and the temps floor are saved, and restorelist and the floor reset at
// the end undo them. Each element is aliased into $_ in turn. Kept elements are packed down from
// arglast[1], so i trails e. In scalar context the result is the count, i - mark.
static int grep_op(Frame& f) {
    int mark_save = save_mark();
    Spat* old_pat = exec_state.cur_pat;
    int old_floor = temps_floor;
    Str** underscore = &stab_val(default_symbol);
    save_sptr(underscore);
    int lend_slot = save_lend();
    // $_ aliases the list's values, but a constant of the program is not to be changed; the
    // copies are made below the raised floor, so that they live as long as the list.
    for (int e = f.arglast[1] + 1; e <= f.arglast[2]; e++)
        if (slot(e) && own_value(list_operand(f.node), slot(e))) slot(e) = str_temp_copy(slot(e));
    temps_floor = temps_top;
    Arg& test = grep_test(f.node);
    // A test that isn't an expression is wrapped into one once and marked A_NOEVAL, so later runs
    // of the node skip this step.
    if ((test.type & A_MASK) != A_EXPR) {
        test.type &= A_MASK;
        wrap_operand(f.node, 1);
        test.type |= A_NOEVAL;
        node_reshaped(f.node);
    }
    int i = f.arglast[1];
    for (int e = f.arglast[1] + 1; e <= f.arglast[2]; e++) {
        Str* v = slot(e);
        if (v) {
            v->flags &= static_cast<uint8_t>(~SF_TEMP);
            stab_val(default_symbol) = v;
        } else {
            stab_val(default_symbol) = str_temp_copy(str_undef);
        }
        // the expression may release the value while $_ still names it
        str_relend(lend_slot, stab_val(default_symbol));
        int top = evaluate(test.arg, CX_SCALAR, f.arglast[2]);
        if (str_true(slot(top))) slot(i++) = slot(e);
        // After each element the saved pattern is restored through spat_if_alive.
        exec_state.cur_pat = spat_if_alive(old_pat);
    }
    restorelist(mark_save);
    temps_floor = old_floor;
    int mark = f.arglast[0] + 1;
    if (f.context == CX_LIST) return i - 1;
    str_set_num(f.node->result, i - mark);
    str_magic_set(f.node->result);
    slot(mark) = f.node->result;
    return mark;
}

// Compares the common prefix bytewise, then puts the shorter string first: "ab" sorts before
// "abc". With n 0 memcmp is not called, since an undefined value has a null ptr.
static int plain_compare(Str* x, Str* y) {
    int n = x->len < y->len ? x->len : y->len;
    // The undefined value has no buffer at all.
    int c = n ? std::memcmp(x->ptr, y->ptr, static_cast<size_t>(n)) : 0;
    if (c) return c;
    return x->len < y->len ? -1 : x->len > y->len ? 1 : 0;
}

bool sort_routine_active() {
    return sort_routine != nullptr;
}

// The store followed by the clear leaves an empty array that already has storage; clearing
// ARRAY_REAL marks its slots as borrowed, as in @_.
static Array* new_sort_stack() {
    Array* stack = array_new(nullptr);
    array_store(stack, 0, nullptr);
    array_clear(stack);
    stack->flags &= static_cast<uint8_t>(~ARRAY_REAL);
    return stack;
}

// $a and $b are pointed at the values themselves, not copies, and the routine leaves its result at
// item 0 of the sort stack; e.g. a result of 0.5 counts as 1.
static int routine_compare(Str* x, Str* y) {
    stab_val(sort_symbol_a) = x;
    stab_val(sort_symbol_b) = y;
    cmd_exec(sort_routine, CX_SCALAR, -1);
    // The result counts by its sign, whatever its size.
    double r = str_num(value_stack->items[0]);
    return r > 0 ? 1 : r < 0 ? -1 : 0;
}

// Merge sort: any comparison (even an inconsistent one) keeps every value exactly once.
template <typename Cmp> static void merge_sort(std::vector<Str*>& v, Cmp cmp) {
    // Bottom-up passes of widths 1, 2, 4 and so on; each pass writes every index of tmp before the
    // swap. The right value is taken only when it compares strictly lower, so equal values keep
    // their order.
    std::vector<Str*> tmp(v.size());
    for (size_t width = 1; width < v.size(); width *= 2) {
        for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
            size_t mid = std::min(lo + width, v.size());
            size_t hi = std::min(lo + 2 * width, v.size());
            size_t a = lo, b = mid, k = lo;
            while (a < mid && b < hi)
                tmp[k++] = cmp(v[b], v[a]) < 0 ? v[b++] : v[a++];
            while (a < mid)
                tmp[k++] = v[a++];
            while (b < hi)
                tmp[k++] = v[b++];
        }
        v.swap(tmp);
    }
}

// Outside list context the result is undefined. Null slots are dropped, so m can be below the
// argument count; values without flags get a text form, so undefined values compare as empty
// strings. The values are sorted as pointers and written back from mark.
static int sort_op(Frame& f) {
    int mark = f.arglast[0] + 1;
    if (f.context != CX_LIST) {
        str_copy(f.node->result, str_undef);
        slot(mark) = f.node->result;
        return mark;
    }
    std::vector<Str*> values;
    for (int i = f.arglast[1] + 1; i <= f.arglast[2]; i++) {
        Str* v = slot(i);
        if (!v) continue;
        if (!v->flags)
            str_text(v);
        else
            v->flags &= static_cast<uint8_t>(~SF_TEMP);
        values.push_back(v);
    }
    int m = static_cast<int>(values.size());
    if (m > 1) {
        Arg& cmp = sort_compare(f.node);
        int type = cmp.type & A_MASK;
        Cmd* routine = nullptr;
        Sub* routine_sub = nullptr; // busy while the sort runs it: a redefinition keeps it
        Hash* package = nullptr;
        // An inline block compares in the current command's package, or main when no command runs;
        // a named subroutine, bare or looked up by the name at arglast[0]+1, compares in its
        // symbol's package.
        if (type == A_CMD) {
            routine = cmp.cmd;
            package = cur_cmd ? cur_cmd->package : main_table;
        } else {
            Stab* sym = nullptr;
            if (type == A_WORD)
                sym = cmp.stab;
            else if (type != A_NULL)
                sym = stab_lookup(str_get(slot(f.arglast[0] + 1)), STAB_ADD);
            if (sym) {
                Sub* sub = live_sub(stab_body(sym)->sub);
                if (!sub || !sub->body)
                    fatal_error("Undefined subroutine \"%s\" in sort", stab_name(sym));
                routine = sub->body;
                routine_sub = sub;
                package = stab_table(sym);
            }
        }
        if (!routine) {
            merge_sort(values, plain_compare);
        } else {
            int old_floor = temps_floor;
            // Temps made by the comparisons stay above the raised floor, which restore puts back.
            temps_floor = temps_top;
            // A sort inside a comparison routine gets a stack of its own: its comparisons
            // would otherwise overwrite the values of the routine that is running it.
            bool nested = sort_value_stack && value_stack == sort_value_stack;
            Hash* outer_package = sort_package;
            Stab* outer_a = sort_symbol_a;
            Stab* outer_b = sort_symbol_b;
            if (!sort_value_stack) sort_value_stack = new_sort_stack();
            Array* old_stack = value_stack;
            value_stack = nested ? new_sort_stack() : sort_value_stack;
            if (package != sort_package) {
                // a and b belong to the routine's package, the key of this cache: looked up
                // in the sorting statement's package they would miss a routine of another
                // package and stay wrong for later sorts in that package.
                std::string prefix = package && package->name ? package->name : "";
                if (!prefix.empty()) prefix += '\'';
                sort_symbol_a = stab_lookup((prefix + "a").c_str(), STAB_ADD);
                sort_symbol_b = stab_lookup((prefix + "b").c_str(), STAB_ADD);
                sort_package = package;
            }
            Str* old_a = stab_val(sort_symbol_a);
            Str* old_b = stab_val(sort_symbol_b);
            Cmd* old_routine = sort_routine;
            sort_routine = routine;
            if (routine_sub) routine_sub->busy++;
            // Runs on both the normal and the exception path, so a die inside the comparison still
            // restores $a, $b, the routine, the stack and the floor; a nested sort also frees its
            // own stack and puts back the outer sort's cache.
            auto restore = [&]() {
                if (routine_sub) {
                    routine_sub->busy--;
                    sub_idle(routine_sub);
                }
                stab_val(sort_symbol_a) = old_a;
                stab_val(sort_symbol_b) = old_b;
                sort_routine = old_routine;
                if (nested) {
                    array_free(value_stack);
                    sort_package = outer_package;
                    sort_symbol_a = outer_a;
                    sort_symbol_b = outer_b;
                }
                value_stack = old_stack;
                temps_floor = old_floor;
            };
            try {
                merge_sort(values, routine_compare);
            } catch (...) {
                restore();
                throw;
            }
            restore();
        }
    }
    stack_room(mark + m);
    for (int i = 0; i < m; i++)
        slot(mark + i) = values[static_cast<size_t>(i)];
    return mark + m - 1;
}

// In list context the order is reversed through a vector, since source and result overlap. In
// scalar context only the last argument is used, and its bytes are reversed: reverse("ab", "cd")
// gives "dc".
static int reverse_op(Frame& f) {
    int mark = f.arglast[0] + 1;
    if (f.context == CX_LIST) {
        std::vector<Str*> v;
        for (int i = f.arglast[2]; i > f.arglast[1]; i--)
            v.push_back(slot(i));
        stack_room(mark + static_cast<int>(v.size()));
        for (size_t i = 0; i < v.size(); i++)
            slot(mark + static_cast<int>(i)) = v[i];
        return mark + static_cast<int>(v.size()) - 1;
    }
    Str* r = f.node->result;
    Str* last = f.arglast[2] > f.arglast[1] ? slot(f.arglast[2]) : str_undef;
    str_copy(r, last ? last : str_undef);
    if (!r->flags) str_text(r);
    for (int i = 0, j = r->len - 1; i < j; i++, j--) {
        char c = r->ptr[i];
        r->ptr[i] = r->ptr[j];
        r->ptr[j] = c;
    }
    str_magic_set(r);
    stack_room(mark);
    slot(mark) = r;
    return mark;
}

// The k items at mark..arglast[1] are repeated count times as the same pointers, not copies: (1,
// 2) x 3 fills six slots with three pairs. A count of 0 or less, or an empty list, gives the empty
// list. The product is checked in 64 bits before the stack grows.
int repeat_list(Frame& f) {
    int mark = f.arglast[0] + 1;
    int k = f.arglast[1] - f.arglast[0];
    int count = num_int(str_num(slot(f.arglast[2])));
    if (count <= 0 || k <= 0) return mark - 1;
    if (count > 1) {
        int64_t total = static_cast<int64_t>(k) * count;
        if (mark - 1 + total >= INT_MAX) fatal_error("Out of memory!");
        stack_room(static_cast<int>(mark - 1 + total));
        for (int i = 0; i < k; i++)
            if (slot(mark + i)) slot(mark + i)->flags &= static_cast<uint8_t>(~SF_TEMP);
        for (int c = 1; c < count; c++)
            for (int i = 0; i < k; i++)
                slot(mark + c * k + i) = slot(mark + i);
    }
    return mark + k * count - 1;
}

// Whether a string looks like a number (blanks, sign, digits, fraction, exponent, blanks).
static bool looks_numeric(const char* s) {
    // Examples: " 12 " and "1e5" pass; "1e", "." and "abc" fail.
    while (*s == ' ' || *s == '\t' || *s == '\n')
        s++;
    if (*s == '+' || *s == '-') s++;
    bool digits = false;
    while (*s >= '0' && *s <= '9')
        s++, digits = true;
    if (*s == '.') {
        s++;
        while (*s >= '0' && *s <= '9')
            s++, digits = true;
    }
    if (!digits) return false;
    if (*s == 'e' || *s == 'E') {
        s++;
        if (*s == '+' || *s == '-') s++;
        if (!(*s >= '0' && *s <= '9')) return false;
        while (*s >= '0' && *s <= '9')
            s++;
    }
    while (*s == ' ' || *s == '\t' || *s == '\n')
        s++;
    return *s == 0;
}

// A start with num_ok, an undefined start, or a numeric-looking start not beginning with '0' makes
// a numeric range: 1..3 gives 1, 2, 3, and a lower end gives nothing. Otherwise the start is
// incremented as a string until it equals the end, grows longer than the end, or becomes numeric;
// "01".."03" gives "01", "02", "03".
int do_range(int context, int* arglast) {
    if (context != CX_LIST) fatal_error("panic: do_range");
    int mark = arglast[0] + 1;
    Str* s = slot(mark);
    Str* e = slot(mark + 1);
    if (!s) s = str_undef;
    if (!e) e = str_undef;
    int sp = arglast[0];
    if (s->num_ok || !s->flags || (looks_numeric(s->ptr) && s->ptr[0] != '0')) {
        int64_t from = num_int(str_num(s));
        int64_t to = num_int(str_num(e));
        if (to >= from) {
            if (sp + (to - from) + 1 >= INT_MAX) fatal_error("Out of memory!");
            stack_room(static_cast<int>(sp + (to - from) + 1));
        }
        for (int64_t i = from; i <= to; i++) {
            Str* v = str_temp_copy(str_no);
            str_set_num(v, static_cast<double>(i));
            array_store(value_stack, ++sp, v);
        }
        return sp;
    }
    Str* fin = str_temp_copy(e);
    const char* t = str_get(fin);
    Str* c = str_temp_copy(s);
    str_text(c);
    while (!c->num_ok && c->len <= fin->len && std::strcmp(str_get(c), t) != 0) {
        array_store(value_stack, ++sp, c);
        c = str_make_temp(str_dup(c));
        str_increment(c);
    }
    // The end is added only when it was reached: "b".."a" never meets "a" and stops at "aa", being
    // longer, so it gives b through z.
    if (std::strcmp(str_get(c), t) == 0) array_store(value_stack, ++sp, c);
    return sp;
}

static int flip_or_range_list(Frame& f) {
    Arg* node = f.node;
    int mark = f.arglast[0] + 1;
    Arg& start = range_start(node);
    Arg& end = range_end(node);
    // With two literal ends the range is built once into a generated array and the node becomes
    // OP_ARRAY on it, so later runs push that array. Otherwise the node becomes a two-operand
    // OP_RANGE whose end is evaluated again through refetch.
    if ((start.type & A_MASK) == A_LITERAL && (end.type & A_MASK) == A_LITERAL) {
        stack_room(mark + 1);
        slot(mark + 1) = end.str;
        int sp = do_range(CX_LIST, f.arglast);
        int n = sp - f.arglast[0];
        Stab* gen = stab_generate();
        Array* a = stab_array(gen);
        for (int i = 0; i < n; i++)
            array_store(a, i, str_dup(slot(mark + i)));
        a->fill = n - 1;
        // A constant range becomes the array of its values.
        str_free(start.str);
        str_free(end.str);
        end.ptr = nullptr;
        end.type = A_NULL;
        node->op = OP_ARRAY;
        node->count = 1;
        node_reshaped(node);
        aggregate_operand(node).type = A_STAB | A_NOEVAL;
        aggregate_operand(node).stab = gen;
        aggregate_operand(node).flags = 0;
        return sp;
    }
    node->op = OP_RANGE;
    node->count = 2;
    node_reshaped(node);
    end.flags &= static_cast<uint16_t>(~AF_LISTOK);
    end.type &= static_cast<uint16_t>(~A_NOEVAL);
    int sp = refetch(f, 2);
    (void)sp;
    return do_range(CX_LIST, f.arglast);
}

int list_op(Frame& f) {
    switch (f.op) {
    case OP_LSLICE:
        return slice_op(f, 'l', false);
    case OP_ASLICE:
        return slice_op(f, 'a', false);
    case OP_LASLICE:
        return slice_op(f, 'a', true);
    case OP_HSLICE:
        return slice_op(f, 'h', false);
    case OP_LHSLICE:
        return slice_op(f, 'h', true);
    case OP_SPLICE:
        return splice_op(f);
    case OP_GREP:
        return grep_op(f);
    case OP_SORT:
        return sort_op(f);
    case OP_REVERSE:
        return reverse_op(f);
    case OP_RANGE:
        return do_range(CX_LIST, f.arglast);
    case OP_FLIP_OR_RANGE:
        return flip_or_range_list(f);
    default:
        op_not_implemented(f.op);
    }
}
