// Aggregates and assignment: element and whole-array/hash access, push/pop/shift/unshift,
// keys/values/each/delete, scalar and list assignment, local, defined and undef.
#pragma once

#include "data/stab.h"

struct Arg;
struct Frame;

// The element of `stab`'s hash under `key`, created when missing, as a target (what LHELEM
// gives).
Str* hash_target(Stab* stab, Str* key);
// The same for an ordinary hash while no special hash is named: the lookup inline.
inline Str* hash_target_inline(Stab* stab, Str* key) {
    Hash* h = stab_body(stab)->hash;
    if (!h || h->dbm || env_symbol || sig_symbol || db_line) return hash_target(stab, key);
    const char* k = str_get(key);
    Str* v = hash_fetch(h, k, static_cast<int>(key->len), 1);
    if (v == str_undef) return hash_target(stab, key); // for its message
    return v;
}

// List assignment: lvalues at arglast[0]+1..arglast[1], values at arglast[1]+1..arglast[2].
int do_assign(Arg* node, int context, int* arglast);
int aggr_op(Frame& f);
