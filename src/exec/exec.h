// The statement executor: runs statement lists, decides conditions (mostly through the
// statements' fast tests), runs loops with their frames, switch tables and the label
// search of goto.
#pragma once

#include <cstdint>

#include "tree/cmd.h"

struct Str;
typedef Str Stab;
struct Cmd;
struct Spat;
struct Frame;
struct Arg;

// What the running statements leave for the ones after them.
struct ExecState {
    // The pattern whose match results are current, and the last pattern that matched.
    Spat* cur_pat = nullptr;
    Spat* last_pat = nullptr;
    // Where a fast scan found its string; the match operation starts its search there.
    const char* scan_hint = nullptr;
    // Receives the character removed by a chop fast test.
    Str* chop_value = nullptr;
    // The label goto is looking for (the text of the goto's operand), or null.
    const char* goto_label = nullptr;
    // The value of the statement before the one being evaluated, kept for `last`: a single
    // value, or (last_value null) last_count values above value-stack index last_base.
    Str* last_value = nullptr;
    int last_base = 0;
    int last_count = 0;
};
extern ExecState exec_state;

// Runs the list starting at `cmd` in `context` (CX_SCALAR or CX_LIST); the list's value
// lands above value-stack index `sp`. Returns the index of its last value (sp itself for an
// empty list, or when a label search did not find its label in this list).
int cmd_exec(Cmd* cmd, int context, int sp);

// Gives `cmd` the fast test of `from` (keeping its own COND, LOOP and INLOOP bits) and
// returns the new flags.
int copy_fast_test(Cmd* cmd, Cmd* from);

// Leaves for the loop frame labelled `label` (the innermost frame when null), resuming it with
// `code` (REDO, NEXT or LAST); for LAST a list recorded in last_base/last_count is carried
// to the frame's stack position. "Bad label" when no frame has the label.
[[noreturn]] void loop_exit(const char* label, int code);
// A `return` node that is its statement's whole expression, run in the list its
// subroutine's frame runs directly, leaves by returning: the frame is resumed when the
// statement's activation gets back. False when the return must unwind.
bool return_directly(Arg* node);

// The ops next, last and redo (resume the loop named by the operand's label, or the
// innermost loop), goto (run the main list again, searching for the label) and dump.
[[noreturn]] int loop_control(Frame& f);
[[noreturn]] int goto_op(Frame& f);
