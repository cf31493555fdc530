// The library sits above the evaluator: the evaluator finds the library's op families
// through its family table, which this file fills before the script runs. The file
// routines (lib/io.cpp) run it at static initialisation, so any program that links them has
// the families; the driver's start-up runs it again, which keeps this file linked.
#include "lib/ops.h"

#include "exec/eval.h"
#include "lib/format.h"
#include "lib/io.h"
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
}
