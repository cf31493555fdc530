// Arrays: fetch with creation, store with growth, cheap shift/unshift through spare slots
// kept in front of `items`, clearing and freeing. A real array owns its elements and a fake
// one does not, so the value stack (defined here) is an array like any other that frees
// nothing it holds.
#include "data/array.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static Str** slots_realloc(Str** block, int count) {
    return static_cast<Str**>(heap_realloc(block, static_cast<size_t>(count) * sizeof(Str*)));
}

static Array* array_record(Stab* stab) {
    Array* a = static_cast<Array*>(heap_zalloc(sizeof(Array)));
    a->max = -1;
    a->fill = -1;
    a->length_value = str_new(0);
    str_attach_magic(a->length_value, stab, '#', nullptr, 0);
    return a;
}

Array* value_stack = nullptr;

Array* array_new(Stab* stab) {
    Array* a = array_record(stab);
    a->flags = ARRAY_REAL;
    return a;
}

// Indices are ints: a block past that range is a request too large (memory runs out long
// before, at 8 bytes a slot and a record for each value).
constexpr int ARRAY_MAX_SLOT = INT_MAX - 1;

[[noreturn]] static void too_many(int64_t i) {
    fprintf(stderr, "Allocation too large: %lx\n",
            static_cast<unsigned long>((i + 1) * static_cast<int64_t>(sizeof(Str*))));
    exit(1);
}

Array* array_fake(Stab* stab, int n, Str** vector) {
    Array* a = array_record(stab);
    a->block = slots_realloc(nullptr, n + 1);
    a->items = a->block;
    for (int i = 0; i < n; ++i) {
        a->items[i] = vector[i];
        if (vector[i]) vector[i]->flags &= ~SF_TEMP; // no assignment may take the buffer
    }
    a->items[n] = nullptr;
    a->max = n - 1;
    a->fill = n - 1;
    return a;
}

// Takes the spare front slots back: items = block, max grows by their number.
static void reclaim_front(Array* a) {
    int spare = static_cast<int>(a->items - a->block);
    if (spare == 0) return;
    memmove(a->block, a->items, static_cast<size_t>(a->max + 1) * sizeof(Str*));
    for (int k = a->max + 1; k <= a->max + spare; ++k)
        a->block[k] = nullptr;
    a->max += spare;
    a->items = a->block;
}

static void grow_to(Array* a, int64_t wanted) {
    int new_max = static_cast<int>(std::min<int64_t>(wanted, ARRAY_MAX_SLOT));
    a->block = slots_realloc(a->block, new_max + 1);
    for (int k = a->max + 1; k <= new_max; ++k)
        a->block[k] = nullptr;
    a->items = a->block;
    a->max = new_max;
}

Str* array_fetch(Array* a, int i, int create) {
    if (i < 0 || i > a->fill) {
        if (!create || i < 0) return str_undef;
    } else if (a->items[i]) {
        return a->items[i];
    } else if (!create) {
        return str_undef;
    }
    Str* s = (a->flags & ARRAY_REAL) ? str_new(0) : str_temp_copy(str_undef);
    array_store(a, i, s);
    return s;
}

int array_store(Array* a, int i, Str* value) {
    if (i < 0) return 0;
    if (i >= ARRAY_MAX_SLOT) too_many(i);
    if (i > a->max) {
        if (a->items != a->block) {
            reclaim_front(a);
            if (i > a->max - 10) grow_to(a, static_cast<int64_t>(a->max) + i);
        } else if (a->block) {
            grow_to(a, static_cast<int64_t>(i) + a->max / 5);
        } else {
            grow_to(a, i < 4 ? 4 : i);
        }
    }
    int released = 0;
    if (a->flags & ARRAY_REAL) {
        if (i > a->fill) {
            for (int k = a->fill + 1; k < i; ++k) {
                if (a->items[k]) {
                    str_free(a->items[k]);
                    a->items[k] = nullptr;
                }
            }
            a->fill = i;
        }
        Str* old = a->items[i];
        if (old && old != value) {
            str_free(old);
            released = 1;
        }
    }
    a->items[i] = value;
    return released;
}

void array_push(Array* a, Str* value) {
    ++a->fill;
    array_store(a, a->fill, value);
}

Str* array_pop(Array* a) {
    if (a->fill < 0) return nullptr;
    Str* s = a->items[a->fill];
    a->items[a->fill] = nullptr;
    --a->fill;
    return s;
}

Str* array_shift(Array* a) {
    if (a->fill < 0) return nullptr;
    Str* s = a->items[0];
    a->items[0] = nullptr;
    ++a->items;
    --a->max;
    --a->fill;
    return s;
}

void array_unshift(Array* a, int n) {
    if (n <= 0) return;
    int spare = static_cast<int>(a->items - a->block);
    if (spare >= n) {
        for (int k = 0; k < n; ++k)
            *--a->items = nullptr;
        a->max += n;
        a->fill += n;
        return;
    }
    int old_fill = a->fill;
    if (static_cast<int64_t>(old_fill) + n >= ARRAY_MAX_SLOT)
        too_many(static_cast<int64_t>(old_fill) + n);
    array_store(a, old_fill + n, nullptr);
    for (int k = old_fill; k >= 0; --k)
        a->items[k + n] = a->items[k];
    for (int k = 0; k < n; ++k)
        a->items[k] = nullptr;
    a->fill = old_fill + n;
}

int array_length(Array* a) {
    return a->fill;
}

void array_set_fill(Array* a, int f) {
    if (f < -1) f = -1;
    // Raising the fill of a real array goes through the store, so that values left above
    // an earlier, lower fill are released instead of showing up again.
    if (f <= a->max && (f <= a->fill || !(a->flags & ARRAY_REAL)))
        a->fill = f;
    else
        array_store(a, f, nullptr);
}

static void release_slots(Array* a) {
    for (int k = 0; k <= a->max; ++k) {
        str_free(a->items[k]);
        a->items[k] = nullptr;
    }
}

void array_clear(Array* a) {
    if (!a || !(a->flags & ARRAY_REAL) || a->max < 0) return;
    reclaim_front(a);
    release_slots(a);
    a->fill = -1;
}

void array_free(Array* a) {
    if (!a) return;
    if (a->block) reclaim_front(a);
    if (a->flags & ARRAY_REAL) release_slots(a);
    str_free(a->length_value);
    free(a->block);
    free(a);
}
