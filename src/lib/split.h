// split and join.
#pragma once

struct Str;
struct Spat;
struct Frame;

// Splits the string at value-stack index base + 1 by `spat`; limit 0 means none. Returns
// the new top: the fields in list context, the count in `result` otherwise.
int do_split(Str* result, Spat* spat, int limit, int context, int base);
// Joins the values above arglast[1] with the separator at arglast[0] + 1 into `result`.
void do_join(Str* result, int* arglast);
// The SPLIT and JOIN ops.
int split_op(Frame& f);
