// The library sits above the evaluator: the evaluator finds the library's op families
// through its family table, which this file fills before the script runs (at static
// initialisation, and again from the driver's start-up, which also keeps this file linked).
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

static struct LibOpsInstaller {
    LibOpsInstaller() { lib_install_ops(); }
} lib_ops_installer;
