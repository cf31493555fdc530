// Aggregates and assignment: element and whole-array/hash access, push/pop/shift/unshift,
// keys/values/each/delete, scalar and list assignment, local, defined and undef.
#pragma once

struct Arg;
struct Frame;
struct Str;
typedef Str Stab;

// The element of `stab`'s hash under `key`, created when missing, as a target (what LHELEM
// gives).
Str* hash_target(Stab* stab, Str* key);

// List assignment: lvalues at arglast[0]+1..arglast[1], values at arglast[1]+1..arglast[2].
int do_assign(Arg* node, int context, int* arglast);
int aggr_op(Frame& f);
