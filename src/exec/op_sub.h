// Subroutine calls and the ops that leave the normal flow: return, die, warn, exit, caller.
#pragma once

struct Arg;
struct Frame;

// Whether v is a constant of the operand's expression or the result of one of its nodes
// (not a variable or an element it names): a value that an alias must not change.
bool own_value(const Arg& slot, const Str* v);
// Calls the subroutine of a SUBR/DBSUBR node; its value lands at arglast[0]+1 onward.
int call_sub(Arg* node, int context, int* arglast);
// SUBR, DBSUBR, RETURN, CALLER, DIE, WARN, EXIT.
int sub_op(Frame& f);
