// sprintf: formats args[1..n-1] by the format args[0] into `result`.
#pragma once

struct Str;
struct Frame;

void do_sprintf(Str* result, int n, Str** args);
// The SPRINTF op: the formatted list in the node's result.
int sprintf_op(Frame& f);
