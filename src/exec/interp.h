// Run-time string interpolation.
#pragma once

struct Str;

// Builds the interpolated value of `src` (compiled on first use) into `dest`; the parts'
// values are pushed above value-stack index sp. Null when dest is str_undef.
Str* interp(Str* dest, Str* src, int sp);
