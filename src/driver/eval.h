// Run-time compilation: eval of a string, do FILE, require, and eval of a block.
#pragma once

struct Str;
struct Array;
struct Hash;
struct Cmd;

// Compiles and runs `text` (code for EVAL, a file name for DOFILE and REQUIRE) in `package`;
// the results land above value-stack index `base`. With `keep` the compiled statements are
// left in eval_root for the caller. Returns the new top.
int run_compiled(Str* text, int kind, Hash* package, bool keep, int context, int base);
// Runs compiled statements so that a fatal error inside ends only them ($@ gets the text).
int run_protected(Cmd* statements, int context, int base);
// Stores the lines of `text` at indices 1, 2, ... of `array` (the debugger's view).
void save_source_lines(Array* array, Str* text);
// Under -d, tells the debugger that the script ends with `status` (&DB'end, when the
// debugger defines it); once only.
void debugger_end(int status);
