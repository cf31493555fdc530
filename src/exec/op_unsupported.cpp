// Ops this system has no counterpart for (syscall, the registry, software interrupts, the
// version query). They compile and evaluate their operands like any op; then they stop the
// script with a fixed message.
#include "exec/op_unsupported.h"

#include "data/str.h"
#include "base/message.h"
#include "exec/eval.h"
#include "tree/arg.h"

namespace {
struct Refusal {
    int first; // a run of consecutive op numbers sharing one message
    int last;
    const char* message;
};
} // namespace

constexpr Refusal refusals[] = {
    {OP_SYSCALL, OP_SYSCALL, "syscall() unimplemented"},
    {OP_WINVER, OP_WINVER, "Unsupported function WinVer"},
    {OP_REGENUMKEYEX, OP_REGCONNECTREGISTRY, "Unsupported Windows Registry function(s)"},
    {OP_INT386, OP_INT386X, "Unsupported int386/int386x software interrupt function(s)"},
};

static const char* refusal_of(int op) {
    for (const Refusal& r : refusals)
        if (op >= r.first && op <= r.last) return r.message;
    return nullptr;
}

int unsupported_op(Frame& f) {
    fatal_error("%s", refusal_of(f.op));
}
