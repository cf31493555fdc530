// Arrays, hashes and their elements, scalar and list assignment, local, defined and undef.
// These ops work on the aggregates' slots in the symbol body directly; list assignment marks
// whole arrays and hashes on the value stack with aggregate markers so that one pass can tell
// a slurping target from a scalar one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/array.h"
#include "data/hash.h"
#include "exec/magic.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/op_aggr.h"
#include "exec/save.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

// The key made by the previous `each` in list context.
static Str* each_key;

// Reads the symbol from the node's aggregate operand slot; every aggregate op of this file that
// names an array or hash finds its symbol there.
static Stab* op_symbol(Frame& f) {
    return aggregate_operand(f.node).stab;
}

// Grows the stack before the store and reads value_stack->items only afterwards, so the store
// lands in the array as grown; sp is advanced through the reference and also returned.
static int push_at(int& sp, Str* v) {
    stack_room(sp + 1);
    value_stack->items[++sp] = v;
    return sp;
}

// The magic kind the elements of `stab`'s hash get: 'E' for %ENV, 'S' for %SIG, 'L' for the
// debugger's line hash, 'D' for a hash bound to a DBM file, 0 otherwise.
static int element_magic(Stab* stab) {
    // The E and S tests compare hash pointers, so a symbol whose hash slot is shared with %ENV or
    // %SIG gets their kind too; a null symbol gets none.
    if (!stab) return 0;
    if (env_symbol && stab_body(stab)->hash == stab_body(env_symbol)->hash) return 'E';
    if (sig_symbol && stab_body(stab)->hash == stab_body(sig_symbol)->hash) return 'S';
    if (db_line && stab == db_line) return 'L';
    if (stab_body(stab)->hash && stab_body(stab)->hash->dbm) return 'D';
    return 0;
}

// The node's own result Str becomes the marker: flags and num_ok are cleared so it reads as
// undefined, state says array or hash, and owner.stab keeps the symbol that do_assign gets back
// through marker_stab.
static void make_marker(Frame& f, int state) {
    Str* m = f.node->result;
    m->flags = 0;
    m->num_ok = 0;
    m->owner.stab = op_symbol(f);
    m->state = static_cast<uint8_t>(state);
}

// What hash_list makes of each entry in list context.
struct ListMaking {
    // Top of the value stack, advanced by each push.
    int sp;
    // Which halves of an entry are pushed; both for %h in list context, giving key, value, key,
    // value.
    bool keys, values;
};

// Callback for hash_walk and for the dbm iteration loop alike; it pushes new temp copies, never
// the hash's own values, with the key before the value.
static void list_entry(HashEntry* e, void* data) {
    ListMaking& m = *static_cast<ListMaking*>(data);
    if (m.keys) {
        int len;
        char* k = hash_iter_key(e, &len);
        Str* ks = str_new(0);
        str_set_bytes(ks, k, len);
        push_at(m.sp, str_make_temp(ks));
    }
    if (m.values) {
        Str* v = str_new(0);
        str_copy(v, hash_iter_value(e));
        push_at(m.sp, str_make_temp(v));
    }
}

// In scalar context only the entries are counted, e.g. three entries give 3; a null hash gives an
// empty list or 0. first_temp bounds the temps made by this call, so str_mark_fresh_temps marks
// only them, and do_assign can then store those values without copying them again.
static int hash_list(Frame& f, Hash* h, bool keys, bool values) {
    int sp = f.arglast[0];
    if (!h) return f.context == CX_LIST ? sp : return_num(f, 0);
    hash_iter_init(h);
    if (f.context != CX_LIST) {
        int n = 0;
        while (hash_iter_next(h))
            n++;
        return return_num(f, n);
    }
    int first_temp = temps_top + 1;
    ListMaking m{sp, keys, values};
    if (h->dbm) {
        while (HashEntry* e = hash_iter_next(h))
            list_entry(e, &m);
    } else {
        hash_walk(h, list_entry, &m);
    }
    if (temps_top >= first_temp) str_mark_fresh_temps(first_temp);
    return m.sp;
}

// The key of the previous call is freed first, so a key pushed in list context stays valid only
// until the next `each`. When the iteration ends the result is the empty list. The value is copied
// into the node's result Str, so each call overwrites the previous value.
static int each_op(Frame& f, Hash* h) {
    int sp = f.arglast[0];
    HashEntry* e = hash_iter_next(h);
    if (each_key) {
        str_free(each_key);
        each_key = nullptr;
    }
    if (!e) return sp;
    if (f.context == CX_LIST) {
        int len;
        char* k = hash_iter_key(e, &len);
        each_key = len ? str_from_text(k, len) : str_from_text("", 0);
        if (!len) each_key->len = 0;
        push_at(sp, each_key);
    }
    str_copy(f.node->result, hash_iter_value(e));
    str_magic_set(f.node->result);
    push_at(sp, f.node->result);
    return sp;
}

// Keeps only the four id bits listed with ids_apply and drops the 0x100 bit, which only says that
// collection is running.
static void apply_pending_ids() {
    ids_apply(id_pending & 0x33);
}

// Lvalues lie at arglast[0]+1..arglast[1], values at arglast[1]+1..arglast[2]; r walks the values
// while l walks the lvalues. Setting id_pending to 0x100 makes magic writes to id variables record
// their bits instead of applying them, so all id changes are applied together after the loop. With
// AF_SHARED, every value is replaced by a temp copy before any target is written, so a target that
// is also a source still gives its old value.
int do_assign(Arg* node, int context, int* arglast) {
    Str** items = value_stack->items;
    int left = arglast[0] + 1;
    int left_end = arglast[1];
    int right = arglast[1] + 1;
    int right_end = arglast[2];
    int given = right_end - arglast[1];
    localizing = (node->flags & AF_LOCALIZE) ? 1 : 0;
    id_pending = 0x100;
    if (node->flags & AF_SHARED) {
        for (int i = right; i <= right_end; i++)
            if (items[i]) items[i] = str_temp_copy(items[i]);
    }
    int r = right;
    for (int l = left; l <= left_end; l++) {
        // Reloaded on each round because the scalar branch below can grow the stack with
        // stack_room.
        items = value_stack->items;
        Str* target = items[l];
        // A null lvalue slot takes no value: r stays where it is for the next target.
        if (!target) continue;
        // An array takes every remaining value, so any later target gets none. Under local,
        // save_array supplies the array; otherwise fill -1 empties the existing one in place.
        if (target->state == SS_ARYMARK) {
            Stab* stab = marker_stab(target);
            Array* a;
            if (localizing) {
                a = save_array(stab);
            } else {
                a = stab_array(stab);
                a->fill = -1;
            }
            // After this loop r is past right_end, so the copying loop below does not run.
            if (str_keep_fresh_temps(&value_stack->items[r], right_end - r + 1)) {
                // new values made for this list (keys, values): stored as they are
                for (int i = 0; r <= right_end; r++, i++)
                    array_store(a, i, value_stack->items[r]);
            }
            // Each value is copied into a new Str, and the stack slot is pointed at that copy, so
            // a list-context result names the array's elements; a null value becomes an empty Str.
            for (int i = 0; r <= right_end; r++, i++) {
                Str* v = str_new(0);
                if (value_stack->items[r]) str_copy(v, value_stack->items[r]);
                value_stack->items[r] = v;
                array_store(a, i, v);
            }
        } else if (target->state == SS_HASHMARK) {
            // The kind is taken before the hash is cleared; for %ENV and %SIG the process
            // environment and the signal handlers are emptied as well as the hash itself.
            Stab* stab = marker_stab(target);
            Hash* h;
            int kind = element_magic(stab);
            if (localizing) {
                h = save_hash(stab);
            } else {
                h = stab_hash(stab);
                if (kind == 'E') env_clear();
                if (kind == 'S') signals_reset();
                hash_clear(h);
            }
            // Elements of the debugger's line hash get no magic from list assignment.
            if (kind == 'L') kind = 0;
            // Values are taken in pairs; a null key reads as str_no. With an odd count the last
            // value is skipped by the jump of r below: (k1, v1, k2) stores only k1 => v1.
            while (right_end - r + 1 >= 2) {
                Str* key = value_stack->items[r] ? value_stack->items[r] : str_no;
                const char* k = str_get(key);
                int klen = key->len;
                Str* v = str_new(0);
                if (value_stack->items[r + 1]) str_copy(v, value_stack->items[r + 1]);
                value_stack->items[r + 1] = v;
                if (hash_is_table(h)) {
                    // A symbol table keeps its symbols: each pair assigns the way an element
                    // assignment would (a glob assignment for a symbol).
                    Str* e = hash_fetch(h, k, klen, 1);
                    str_copy(e, v);
                    str_magic_set(e);
                    r += 2;
                    continue;
                }
                // The stored Str is the same one the stack slot now names, so the list result
                // shows the stored values. With a kind, str_magic_set pushes each new pair out,
                // e.g. to the environment.
                hash_store(h, k, klen, v, 0);
                if (kind) {
                    str_attach_magic(v, stab, kind, k, klen);
                    str_magic_set(v);
                }
                r += 2;
            }
            if (r <= right_end) r = right_end + 1;
        } else if (target->state >= 253) {
            // States from 253 up, other than the two markers, stop the run with a panic.
            fatal_error("panic: do_assign");
        } else {
            // Local saves the target before it changes. If no value is left, the target becomes
            // undefined; in list context it is also appended after right_end, so ($a, $b, $c) =
            // (1) yields a three-element list.
            if (localizing) save_item(target);
            if (r <= right_end) {
                str_copy(target, value_stack->items[r] ? value_stack->items[r] : str_undef);
                value_stack->items[r] = target;
                r++;
            } else {
                str_copy(target, str_undef);
                if (context == CX_LIST) {
                    right_end++;
                    stack_room(right_end);
                    value_stack->items[right_end] = target;
                    r = right_end + 1;
                }
            }
            // The magic write may only record id bits in id_pending; they are applied after the
            // loop.
            str_magic_set(target);
        }
    }
    // Any bit besides 0x100 means some id variable was assigned during the loop.
    if (id_pending & ~0x100) apply_pending_ids();
    id_pending = 0;
    localizing = 0;

    if (context == CX_LIST) {
        // the assigned values (the lvalues themselves where they took a value) are the result
        int n = right_end - arglast[1];
        for (int i = 0; i < n; i++)
            value_stack->items[arglast[0] + 1 + i] = value_stack->items[right + i];
        return arglast[0] + n;
    }
    // In scalar context the result is the number of values given, counted before any were
    // appended: ($a, $b) = (1, 2, 3) gives 3.
    str_set_num(node->result, given);
    stack_room(arglast[0] + 1);
    value_stack->items[arglast[0] + 1] = node->result;
    return arglast[0] + 1;
}

// The symbol a defined/undef of a subroutine names.
static Stab* sub_symbol(Arg* e) {
    // A bare word names the symbol directly; otherwise the name is the string value of that
    // symbol's scalar, and the lookup with STAB_ADD creates the symbol when it is missing.
    Stab* s = call_name(e).stab;
    if ((call_name(e).type & A_MASK) == A_WORD) return s;
    return stab_lookup(str_get(stab_scalar(s)), STAB_ADD);
}

// An evaluated operand counts as defined when it has any flag or num_ok, so the undefined value
// and a marker give no.
static int defined_op(Frame& f) {
    bool yes;
    if (!(assign_target(f.node).type & A_NOEVAL)) {
        Str* s = f.str;
        yes = s && (s->flags || s->num_ok);
        str_copy(f.node->result, yes ? str_yes : str_no);
        return return_str(f, f.node->result);
    }
    int type = assign_target(f.node).type & A_MASK;
    if (type != A_LEXPR && type != A_EXPR) fatal_error("Illegal argument to defined()");
    Arg* e = assign_target(f.node).arg;
    Stab* s = aggregate_operand(e).stab; // a subroutine call has its name in the same slot
    switch (e->op) {
    case OP_ARRAY:
    case OP_LARRAY:
    case OP_ASLICE:
    case OP_LASLICE:
        // The test is on max, not fill, so an array emptied by fill -1 but still holding its
        // storage stays defined.
        yes = s && stab_body(s)->array && stab_body(s)->array->max >= 0;
        break;
    case OP_HASH:
    case OP_LHASH:
    case OP_HSLICE:
    case OP_LHSLICE:
        yes = s && stab_body(s)->hash && stab_body(s)->hash->buckets;
        break;
    case OP_SUBR:
    case OP_DBSUBR: {
        // A subroutine is defined only when its symbol has a sub that live_sub accepts.
        Stab* sym = s ? sub_symbol(e) : nullptr;
        yes = sym && live_sub(stab_body(sym)->sub);
        break;
    }
    default:
        yes = false;
        break;
    }
    // Aggregate and subroutine tests give 1 or 0, where the plain scalar test above gives str_yes
    // or str_no.
    str_set_num(f.node->result, yes ? 1 : 0);
    return return_str(f, f.node->result);
}

static int undef_op(Frame& f) {
    if (!(assign_target(f.node).type & A_NOEVAL)) {
        Str* s = f.str;
        // The shared undefined value and the value $_ currently names are left untouched; any
        // other scalar loses its buffer and reads as undefined, and str_magic_set lets magic see
        // the change.
        if (s && s != str_undef && s != stab_val(default_symbol)) {
            if (s->state == SS_DROPPED && !(s->flags & SF_FBM)) str_set_num(s, 0);
            free(s->ptr);
            s->ptr = nullptr;
            s->size = 0;
            s->len = 0;
            s->flags = 0;
            s->num_ok = 0;
            str_magic_set(s);
        }
        return return_str(f, str_undef);
    }
    int type = assign_target(f.node).type & A_MASK;
    if (type != A_LEXPR && type != A_EXPR) fatal_error("Illegal argument to undef()");
    Arg* e = assign_target(f.node).arg;
    Stab* s = aggregate_operand(e).stab; // a subroutine call has its name in the same slot
    switch (e->op) {
    case OP_ARRAY:
    case OP_LARRAY: {
        StabBody* b = stab_body(s);
        if (b->array && !(b->array->flags & ARRAY_REAL)) {
            // @_ of a call lends the caller's values and is released when the call ends.
            array_set_fill(b->array, -1);
            break;
        }
        if (stab_slot_shared(b->array)) { // an alias points at it too: empty it in place
            array_clear(b->array);
            break;
        }
        // Otherwise the array is freed and replaced by an empty one, so its slot is never left
        // null.
        if (b->array) array_free(b->array);
        b->array = array_new(s);
        break;
    }
    case OP_HASH:
    case OP_LHASH: {
        // %ENV and %SIG are emptied in the process even when the hash itself is kept as a symbol
        // table below.
        int kind = element_magic(s);
        if (kind == 'E') env_clear();
        if (kind == 'S') signals_reset();
        StabBody* b = stab_body(s);
        if (hash_is_table(b->hash)) break; // a package's symbols live for the whole run
        if (stab_slot_shared(b->hash)) {
            stab_empty_hash(b->hash);
            break;
        }
        // The slot is left null, so defined on this hash gives no afterwards.
        if (b->hash) hash_free(b->hash);
        b->hash = nullptr;
        break;
    }
    case OP_SUBR:
    case OP_DBSUBR: {
        // An undefined subroutine is a no-op; a defined one is released and its slot cleared.
        Stab* sym = sub_symbol(e);
        Sub* sub = stab_body(sym)->sub;
        if (sub) {
            sub_release(sub);
            stab_body(sym)->sub = nullptr;
        }
        break;
    }
    default:
        fatal_error("Can't undefine that kind of object");
    }
    str_set_num(f.node->result, 0);
    return return_str(f, f.node->result);
}

// Fetches with create set; a null result, or the shared undefined value, means the element can't
// exist and stops the run naming the key.
Str* hash_target(Stab* stab, Str* key) {
    const char* k = str_get(key);
    int klen = key->len;
    Hash* h = stab_hash(stab);
    Str* v = hash_fetch(h, k, klen, 1);
    if (!v || v == str_undef) fatal_error("Assignment to non-creatable value, subscript \"%s\"", k);
    // element_magic(stab), knowing that the symbol's hash is h
    int kind = env_symbol && h == stab_body(env_symbol)->hash   ? 'E'
               : sig_symbol && h == stab_body(sig_symbol)->hash ? 'S'
               : db_line && stab == db_line                     ? 'L'
               : h->dbm                                         ? 'D'
                                                                : 0;
    // Magic is attached only while v->link is empty, so looking up the same element again does not
    // attach it a second time.
    if (kind && !v->link) str_attach_magic(v, stab, kind, k, klen);
    return v;
}

// One dispatcher for the aggregate ops. OP_ASSIGN rewrites its node into the specific assignment
// op on first run, so later runs of the node dispatch straight to that op.
int aggr_op(Frame& f) {
    Stab* stab = op_symbol(f);
    switch (f.op) {
    case OP_LARRAY:
        make_marker(f, SS_ARYMARK);
        return return_str(f, f.node->result);
    case OP_LHASH:
        make_marker(f, SS_HASHMARK);
        return return_str(f, f.node->result);
    case OP_ARRAY: {
        Array* a = stab_array(stab);
        if (f.context == CX_LIST) {
            // The elements themselves, null slots included, are pushed without copying; do_assign
            // and its callers accept null slots.
            int n = a->fill + 1;
            int sp = f.arglast[0];
            stack_room(sp + n);
            for (int i = 0; i < n; i++)
                value_stack->items[sp + 1 + i] = a->items[i];
            return sp + n;
        }
        return return_num(f, a->fill + 1);
    }
    case OP_HASH: {
        Hash* h = stab_hash(stab);
        if (f.context == CX_LIST) return hash_list(f, h, true, true);
        // An empty hash gives 0; otherwise the text is h->fill and h->max + 1, e.g. fill 3 with
        // max 7 gives "3/8".
        if (!h->buckets || h->fill == 0) return return_num(f, 0);
        char text[32];
        std::snprintf(text, sizeof text, "%d/%d", h->fill, h->max + 1);
        str_set_text(f.str, text);
        return return_str(f, f.str);
    }
    case OP_AELEM: {
        int i = num_index(str_num(operand(f, 2)), array_base);
        // An rvalue fetch does not create the element; a missing one reads as undefined.
        Str* v = array_fetch(stab_array(stab), i, 0);
        return return_str(f, v ? v : str_undef);
    }
    case OP_LAELEM: {
        int i = num_index(str_num(operand(f, 2)), array_base);
        // The lvalue fetch creates the element, and f.str is set to it so the assignment writes
        // into the array.
        Str* v = array_fetch(stab_array(stab), i, 1);
        if (!v || v == str_undef) fatal_error("Assignment to non-creatable value, subscript %d", i);
        f.str = v;
        return return_str(f, v);
    }
    case OP_HELEM: {
        Str* key = operand(f, 2);
        const char* k = str_get(key);
        Str* v = hash_fetch(stab_hash(stab), k, key->len, 0);
        return return_str(f, v ? v : str_undef);
    }
    case OP_LHELEM: {
        Str* v = hash_target(stab, operand(f, 2));
        f.str = v;
        return return_str(f, v);
    }
    case OP_DELETE: {
        Str* key = operand(f, 2);
        const char* k = str_get(key);
        int klen = key->len;
        Hash* h = stab_hash(stab);
        // Symbol tables never lose entries, so delete there gives undefined and changes nothing.
        if (hash_is_table(h)) return return_str(f, str_undef); // symbols are never removed
        Str* v = hash_delete(h, k, klen);
        // Under env_writeback the variable is removed from the process environment even when the
        // hash had no such key.
        if (element_magic(stab) == 'E' && env_writeback) {
            std::string name(k, static_cast<size_t>(klen));
            env_set(name.data(), nullptr);
        }
        if (!v) return return_str(f, str_undef);
        str_make_temp(v);
        return return_str(f, v);
    }
    case OP_PUSH: {
        Array* a = stab_array(stab);
        Str* last = str_undef;
        for (int i = f.arglast[1] + 1; i <= f.arglast[2]; i++) {
            Str* v = str_new(0);
            if (value_stack->items[i]) str_copy(v, value_stack->items[i]);
            array_push(a, v);
            last = v;
        }
        // Each value is pushed as a copy; the result is the last value pushed, or undefined when
        // none were given.
        return return_str(f, last);
    }
    case OP_UNSHIFT: {
        Array* a = stab_array(stab);
        int n = f.arglast[2] - f.arglast[1];
        if (n > 0) {
            // Opens n slots at the front, then fills them with copies in argument order; the
            // result is the new element count.
            array_unshift(a, n);
            for (int i = 0; i < n; i++) {
                Str* v = str_new(0);
                Str* from = value_stack->items[f.arglast[1] + 1 + i];
                if (from) str_copy(v, from);
                array_store(a, i, v);
            }
        }
        return return_num(f, a->fill + 1);
    }
    case OP_POP:
    case OP_SHIFT: {
        Array* a = stab_array(stab);
        Str* v = f.op == OP_POP ? array_pop(a) : array_shift(a);
        if (!v) return return_str(f, str_undef);
        // Only an array with ARRAY_REAL has its removed value made a temp; @_, which lends the
        // caller's values, does not own them.
        if (a->flags & ARRAY_REAL) str_make_temp(v);
        return return_str(f, v);
    }
    case OP_EACH:
        return each_op(f, stab_hash(stab));
    case OP_KEYS:
        return hash_list(f, stab_hash(stab), true, false);
    case OP_VALUES:
        return hash_list(f, stab_hash(stab), false, true);
    case OP_ASSIGN:
        // A target flagged AF_LISTOK makes a list assignment, or local when the node has a single
        // operand; any other target makes a scalar assignment. f.op is updated so the recursive
        // call runs the new op.
        if (assign_target(f.node).flags & AF_LISTOK)
            f.node->op = f.node->count == 1 ? OP_LOCAL : OP_AASSIGN;
        else
            f.node->op = OP_SASSIGN;
        node_reshaped(f.node);
        f.op = f.node->op;
        return aggr_op(f);
    case OP_SASSIGN: {
        Str* value = value_stack->items[f.arglast[1] + 1];
        // Assigning a value to itself skips the copy, but the magic write still runs.
        if (value != f.str) str_copy(f.str, value ? value : str_undef);
        str_magic_set(f.str);
        return return_str(f, f.str);
    }
    case OP_LOCAL:
        // Empties the value range, so every target is saved and then set undefined.
        f.arglast[2] = f.arglast[1];
        return do_assign(f.node, f.context, f.arglast);
    case OP_AASSIGN:
        return do_assign(f.node, f.context, f.arglast);
    case OP_DEFINED:
        return defined_op(f);
    case OP_UNDEF:
        return undef_op(f);
    default:
        op_not_implemented(f.op);
    }
}
