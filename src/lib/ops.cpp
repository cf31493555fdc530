// The library sits above the evaluator: the evaluator finds the library's op families
// through its family table, which this file fills before the script runs. The file
// routines (lib/io.cpp) run it at static initialisation, so any program that links them has
// the families (and the executor its file and join hooks); the driver's start-up runs it again,
// which keeps this file linked.
#include "lib/ops.h"

#include "exec/eval.h"
#include "lib/format.h"
#include "lib/io.h"
#include "lib/op_system.h"
#include "lib/pack.h"
#include "lib/split.h"
#include "lib/sprintf.h"
#include "tree/arg.h"

void lib_install_ops() {
    op_family_install(OPF_SPRINTF, sprintf_op);
    op_family_install(OPF_SPLIT, split_op);
    op_family_install(OPF_PACK, pack_op);
    op_family_install(OPF_FORMAT, write_op);
    op_family_install(OPF_IO, io_op);
    op_family_install(OPF_SYSTEM, system_op);
    op_family_install(OPF_NET, net_op);
    op_family_install(OPF_IPC, ipc_op);
    exec_hooks.next_argv = next_argv;
    exec_hooks.close = do_close;
    exec_hooks.open = do_open;
    exec_hooks.join = do_join;
    exec_hooks.eof = do_eof;
}
