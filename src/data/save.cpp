// The save stack: each entry is a Str used as a container, its kind in the state byte.
// restorelist undoes entries newest first down to a scope mark.
#include "data/save.h"

#include <cstdlib>
#include <cstring>

#include "data/stab.h"
#include "base/message.h"
#include "base/options.h"

Array* save_stack;
void (*restore_call_hook)(void* frame);

// An entry whose string-pointer field will hold a location, not a buffer of its own.
static Str* pointer_entry(int kind) {
    Str* e = str_new(0);
    free(e->ptr);
    e->ptr = nullptr;
    e->size = 0;
    e->state = static_cast<uint8_t>(kind);
    return e;
}

void save_item(Str* s) {
    str_pin(s); // the restore writes into it, whatever releases it meanwhile
    array_push(save_stack, s);
    Str* copy = str_new(0);
    // A copy, never a take-over: the saved scalar keeps its value even when temporary.
    uint8_t temp = s->flags & SF_TEMP;
    s->flags &= ~SF_TEMP;
    str_copy(copy, s); // its state byte reads SAVE_ITEM
    s->flags |= temp;
    array_push(save_stack, copy);
}

void save_list(Str** items, int n) {
    for (int i = 1; i <= n; ++i) {
        // An aggregate marker reads the same in every activation, and its state and symbol
        // would not survive a save: the restore gives the live value the copy's state.
        if (items[i]->state >= SS_HASHMARK) continue;
        save_item(items[i]);
        items[i]->useful = -1;
    }
}

void save_long(int32_t* where) {
    Str* e = pointer_entry(SAVE_LONG);
    e->ptr = reinterpret_cast<char*>(where);
    e->saved_long = *where;
    array_push(save_stack, e);
}

void save_sptr(Str** where) {
    Str* e = pointer_entry(SAVE_SPTR);
    e->ptr = reinterpret_cast<char*>(where);
    e->link = *where;
    array_push(save_stack, e);
}

// A SAVE_HPTR or SAVE_APTR entry: the location and the pointer it held.
static void save_pointer(int kind, void* where, void* held) {
    Str* e = pointer_entry(kind);
    e->ptr = static_cast<char*>(where);
    e->saved = held;
    array_push(save_stack, e);
}

void save_hptr(Hash** where) {
    save_pointer(SAVE_HPTR, where, *where);
}

void save_aptr(Array** where) {
    save_pointer(SAVE_APTR, where, *where);
}

Array* save_array(Stab* stab) {
    Str* e = pointer_entry(SAVE_ARRAY);
    e->ptr = reinterpret_cast<char*>(stab_array(stab));
    e->owner.stab = stab;
    stab_body(stab)->array = nullptr;
    array_push(save_stack, e);
    return stab_array(stab);
}

Hash* save_hash(Stab* stab) {
    Str* e = pointer_entry(SAVE_HASH);
    e->ptr = reinterpret_cast<char*>(stab_hash(stab));
    e->owner.stab = stab;
    stab_body(stab)->hash = nullptr;
    array_push(save_stack, e);
    return stab_hash(stab);
}

int save_lend() {
    int slot = str_lend();
    Str* e = pointer_entry(SAVE_LEND);
    e->saved_long = slot;
    array_push(save_stack, e);
    return slot;
}

int save_foreach(Str** var, int32_t* index) {
    int slot = str_lend();
    Str* e = pointer_entry(SAVE_FOREACH);
    e->ptr = reinterpret_cast<char*>(var);
    e->link = *var;
    e->saved = index;
    // the index's old value in the low half, the lent slot in the high half
    e->len = static_cast<uint32_t>(*index) | static_cast<size_t>(static_cast<uint32_t>(slot)) << 32;
    array_push(save_stack, e);
    return slot;
}

void save_clear(Stab* stab) {
    Str* e = pointer_entry(SAVE_CLEAR);
    e->link = stab;
    array_push(save_stack, e);
}

void* save_block(int kind, size_t size) {
    Str* e = str_new(0);
    str_grow(e, size);
    memset(e->ptr, 0, size);
    e->state = static_cast<uint8_t>(kind);
    array_push(save_stack, e);
    return e->ptr;
}

void restorelist(int mark) {
    if (mark < -1) fatal_error("panic: corrupt saved stack index");
    while (save_stack->fill > mark) {
        Str* e = array_pop(save_stack);
        int kind = e->state;
        if (kind == SAVE_ITEM || kind == SS_DROPPED) {
            Str* live = array_pop(save_stack);
            str_take_over(live, e); // consumes the copy
            str_magic_set(live);
            str_unpin(live);
            continue;
        }
        switch (kind) {
        case SAVE_ARRAY: {
            StabBody* b = stab_body(e->owner.stab);
            stab_release_array(b->array);
            b->array = reinterpret_cast<Array*>(e->ptr);
            break;
        }
        case SAVE_HASH: {
            StabBody* b = stab_body(e->owner.stab);
            stab_release_hash(b->hash);
            b->hash = reinterpret_cast<Hash*>(e->ptr);
            break;
        }
        case SAVE_LONG:
            *reinterpret_cast<int32_t*>(e->ptr) = e->saved_long;
            break;
        case SAVE_SPTR:
            *reinterpret_cast<Str**>(e->ptr) = e->link;
            e->link = nullptr;
            break;
        case SAVE_HPTR:
            *reinterpret_cast<Hash**>(e->ptr) = static_cast<Hash*>(e->saved);
            break;
        case SAVE_APTR:
            *reinterpret_cast<Array**>(e->ptr) = static_cast<Array*>(e->saved);
            break;
        case SAVE_CLEAR:
            stab_discard(e->link);
            e->link = nullptr; // the symbol stays in its table; the entry must not free it
            break;
        case SAVE_CALL:
            if (restore_call_hook) restore_call_hook(e->ptr);
            break;
        case SAVE_LEND:
            str_unlend(e->saved_long);
            break;
        case SAVE_FOREACH: // newest first: the lent slot, the index, the scalar slot
            str_unlend(static_cast<int>(e->len >> 32));
            *static_cast<int32_t*>(e->saved) = static_cast<int32_t>(static_cast<uint32_t>(e->len));
            *reinterpret_cast<Str**>(e->ptr) = e->link;
            e->link = nullptr;
            e->len = 0;
            break;
        default:
            if (kind > SAVE_LEND) fatal_error("panic: restorelist inconsistency");
            break;
        }
        if (kind != SAVE_CLEAR && kind != SAVE_CALL) {
            e->ptr = nullptr;
            e->size = 0;
        }
        str_free(e);
    }
}
