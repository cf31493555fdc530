// Arrays: a growable vector of Str pointers with spare space kept in front, so that shift
// and unshift are cheap. Real arrays own their elements; fake ones only lend them.
#pragma once

#include <cstdint>

#include "data/str.h"

constexpr int ARRAY_REAL = 0x01; // the array owns and releases its elements

struct Array {
    Str** items;       // slot 0 as the script sees it; advanced by array_shift
    Str** block;       // start of the allocation; items - block spare slots in front
    Str* length_value; // $#array, magic kind '#' naming the owning symbol
    int max;           // highest slot allocated, counted from items (-1: none)
    int fill;          // highest index in use (-1: empty)
    uint8_t flags;     // ARRAY_REAL
};

Array* array_new(Stab* stab);
Array* array_fake(Stab* stab, int n, Str** vector);
Str* array_fetch(Array* a, int i, int create);
// array_fetch without `create`, inline: the element, or str_undef past the fill or for an
// empty slot.
inline Str* array_value(const Array* a, int i) {
    Str* s = i >= 0 && i <= a->fill ? a->items[i] : nullptr;
    return s ? s : str_undef;
}
int array_store(Array* a, int i, Str* value);
void array_push(Array* a, Str* value);
Str* array_pop(Array* a);
Str* array_shift(Array* a);
void array_unshift(Array* a, int n);
int array_length(Array* a);
void array_set_fill(Array* a, int f);
void array_clear(Array* a);
void array_free(Array* a);

// The value stack: operands and results of the evaluator travel on it by index; it owns
// nothing. Its storage moves when it grows, so reload value_stack->items after anything that
// may evaluate. It is here, with the arrays, because the compiler marks its position too.
extern Array* value_stack;
