// The `study` op. The tables it builds belong to the fast search; the op only sets its
// result and pushes it, like the other ops of the match family.
#include "exec/eval.h"
#include "exec/op_match.h"
#include "regex/fbm.h"
#include "tree/arg.h"

int do_study(Str* str, Arg* node, int context, int* arglast) {
    (void)context;
    Str* result = node[0].result;
    str_set_num(result, study_str(str));
    int sp = arglast[0] + 1;
    stack_room(sp);
    value_stack->items[sp] = result;
    return sp;
}
