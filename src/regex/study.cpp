// The `study` op.
#include "exec/eval.h"
#include "regex/fbm.h"
#include "tree/arg.h"

int do_study(Str* str, Arg* node, int context, int* arglast) {
    (void)context;
    Str* result = node[0].result;
    str_set_num(result, study_str(str));
    // The result goes one slot above the last argument; stack_room runs first so that slot exists.
    int sp = arglast[0] + 1;
    stack_room(sp);
    value_stack->items[sp] = result;
    return sp;
}
