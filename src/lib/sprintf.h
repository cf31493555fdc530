// sprintf: formats args[1..n-1] by the format args[0] into `result`.
#pragma once

struct Str;

void do_sprintf(Str* result, int n, Str** args);
