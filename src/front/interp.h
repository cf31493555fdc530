// String interpolation: double-quoted texts compiled lazily into a template with cookies and
// a list of the interpolated expressions (exec/interp.h builds the value at every evaluation).
#pragma once

struct Str;
struct Arg;

// Characters that, after a `$`, do not start a variable: "|)" while a pattern expression is
// evaluated, empty otherwise.
extern const char* no_interp_chars;

// Compiles `src` in place into its template and parts list.
void interp_compile(Str* src);
// Parses "(a,b,...);" held in `text` into its LIST node.
Arg* parselist(Str* text);
