// Match, substitution and transliteration ops.
#pragma once

#include "regex/rx.h"

struct Str;
struct Arg;
struct Frame;

// The switches every match runs with: `$*` (set through exec/magic.cpp) and whether the
// script names $&, $` or $' (found after compilation).
extern RxOptions match_options;

// Subject at value-stack index arglast[0] + 1; returns the new top.
int do_match(Str* str, Arg* node, int context, int* arglast);
// A MATCH node whose subject is a plain variable, evaluated without the general operand
// fetch (the same pushes, the same result); -1 for any other MATCH node.
int match_variable(Arg* node, int context, int sp);
// Changes `str` in place; pushes the node's result (the count) at base + 1.
int do_subst(Str* str, Arg* node, int base);
// Returns the number of bytes of `str` that were in the search list.
int do_trans(Str* str, Arg* node);
// The `study` op: the result (1 or 0) is set in the node's result and pushed.
int do_study(Str* str, Arg* node, int context, int* arglast);
// MATCH, NMATCH, SUBST, NSUBST, TRANS, NTRANS and STUDY.
int match_op(Frame& f);
