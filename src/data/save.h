// The save stack: state to put back when a dynamic scope ends (local values, foreach
// slots, call frames, the current package). A scope is a mark, the stack's fill when it
// began; restorelist(mark) undoes everything above it, newest first.
#pragma once

#include <cstdint>

#include "data/array.h"
#include "data/hash.h"
#include "data/str.h"

// Kinds, held in the entry's state byte.
constexpr int SAVE_ITEM = 0; // two entries: the live scalar, then its copy
constexpr int SAVE_ARRAY = 2;
constexpr int SAVE_HASH = 3;
// A foreach's scalar slot and index, and the slot lending its element: what a SAVE_SPTR, a
// SAVE_LONG and a SAVE_LEND in that order would do, in one entry.
constexpr int SAVE_FOREACH = 4;
constexpr int SAVE_LONG = 5;
constexpr int SAVE_SPTR = 6;
constexpr int SAVE_HPTR = 7;
constexpr int SAVE_CLEAR = 8;
constexpr int SAVE_CALL = 9;
constexpr int SAVE_APTR = 10;
constexpr int SAVE_LEND = 11; // closes a lent slot (data/str.h)

extern Array* save_stack;

inline int save_mark() {
    return save_stack->fill;
}

void save_item(Str* s);
void save_list(Str** items, int n);
void save_long(int32_t* where);
void save_sptr(Str** where);
void save_hptr(Hash** where);
void save_aptr(Array** where);
Array* save_array(Stab* stab);
Hash* save_hash(Stab* stab);
void save_clear(Stab* stab);
// Opens a lent slot that closes when the scope ends; returns the slot.
int save_lend();
// save_sptr(var), save_long(index) and save_lend() as one entry; returns the lent slot.
int save_foreach(Str** var, int32_t* index);
// Pushes an entry of `kind` whose buffer is `size` zeroed bytes and returns the buffer (the
// executor's call frames).
void* save_block(int kind, size_t size);
// Undoes a SAVE_CALL entry, given its buffer; the executor installs it at start-up.
extern void (*restore_call_hook)(void* frame);
void restorelist(int mark);
