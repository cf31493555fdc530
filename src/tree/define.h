// Compile-time definitions: subroutine bodies attached to their symbols (with the list of
// node results a recursive call must save), formats attached to handles, and compile errors.
#pragma once

#include <cstdint>

struct Str;
typedef Str Stab;
struct Cmd;
struct Arg;
struct Array;
struct FormPiece;

// A defined subroutine, owned by its symbol's subroutine slot.
struct Sub {
    Cmd* body; // first statement; a "_SUB_" block when the body has `return`
    int (*native)(int index, int context, int sp); // built-in implementation; never set
    int16_t native_index;
    Stab* file;       // source file symbol at definition time
    int32_t depth;    // recursion depth, 0 when not running
    Array* save_list; // node results saved around a recursive call; [0] unused
    int32_t busy;     // sorts running the body as their comparison
    bool released;    // its symbol let go of it (undefined or redefined)
};

// The subroutine a symbol names, or null when it has none or it was released.
inline Sub* live_sub(Sub* sub) {
    return sub && !sub->released ? sub : nullptr;
}

// A symbol lets go of its subroutine (undef, redefinition, discard). A running one keeps
// its statements until its last activation ends (sub_idle); a record that an alias also
// names stays, without statements, so that a call through the alias fails cleanly.
void sub_release(Sub* sub);
// An activation of `sub` ended: a released subroutine that nothing runs is freed now.
void sub_idle(Sub* sub);

// Compile errors of the current compilation; reset by whoever starts a compilation.
extern int16_t error_count;

// Errors in one compilation before it is abandoned.
constexpr int MAX_COMPILE_ERRORS = 10;

// Installs `body` as the subroutine `name` (a heap string, consumed).
Sub* define_sub(char* name, Cmd* body);

// Replaces the format of `stab` by `format` (its compiled lines), freeing the old one.
void attach_format(Stab* stab, FormPiece* format);

// Reports a compile error with the source position and a piece of the text around it;
// inside an eval the report goes to $@. Returns the new error count; the tenth is fatal.
int compile_error(const char* message);

// Walks statements (and expressions) for subroutine calls and `return`, collecting the node
// results evaluated before a later call into the save list being built. 1 when a call or an
// eval can happen in what was walked.
int find_return(Cmd* list, int pending);
int find_return_expr(Arg* node, int pending);
