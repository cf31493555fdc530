// pack and unpack: binary strings built from a template and a list of values, and back.
#pragma once

struct Str;
struct Frame;

// Packs the values at value-stack indices base + 2 .. top by the template at base + 1 into
// `result` (emptied first); a value the template asks for beyond top reads as empty. The
// magic-set of `result` runs at the end.
void do_pack(Str* result, int base, int top);

// Unpacks the string at base + 2 by the template at base + 1; the values (temporaries)
// replace both from base + 1 on. Scalar context handles the first template item only.
// Returns the new top.
int do_unpack(int context, int base);

// The PACK and UNPACK ops.
int pack_op(Frame& f);
