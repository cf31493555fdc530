// Call frames on the save stack. A call's frame lives in the buffer of its SAVE_CALL entry,
// so leaving the call by any way (return, die, next out of a sort block) restores the caller
// through the same restorelist that undoes local; the save stack itself sits below the
// executor, and reaches restore_call through its hook.
#include "exec/save.h"

#include "data/stab.h"
#include "tree/cmd.h"
#include "tree/define.h"

CallFrame* cur_call;

CallFrame* save_call() {
    return static_cast<CallFrame*>(save_block(SAVE_CALL, sizeof(CallFrame)));
}

static void restore_call(void* frame) {
    CallFrame* f = static_cast<CallFrame*>(frame);
    cur_cmd = f->prev_cmd;
    cur_call = f->prev;
    if (f->sub) {
        f->sub->depth = f->depth;
        sub_idle(f->sub);
    }
    // The arguments stayed allocated while the call ran, even if their arrays let them go.
    if (f->lent_from) str_unlend(f->lent_from - 1);
    if (f->has_args) {
        array_free(f->args);
        stab_body(default_symbol)->array = f->old_args;
    }
}

static struct RestoreCallInstaller {
    RestoreCallInstaller() { restore_call_hook = restore_call; }
} restore_call_installer;
