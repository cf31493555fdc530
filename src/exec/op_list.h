// List operations: slices, splice, grep, sort, reverse, list repetition and ranges.
#pragma once

struct Frame;

// LSLICE, ASLICE, LASLICE, HSLICE, LHSLICE, SPLICE, GREP, SORT, REVERSE, RANGE and
// FLIP_OR_RANGE in list context.
int list_op(Frame& f);
// REPEAT of a list in list context.
int repeat_list(Frame& f);
// The values from the start to the end value (numbers or magic strings), from arglast[0]+1.
int do_range(int context, int* arglast);
// Whether a sort comparison routine is running: the values being sorted are named by a and
// b and held outside the value stack.
bool sort_routine_active();
