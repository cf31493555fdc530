// Ops that need processes, users and groups, sockets, System V IPC, dbm files, the registry
// or software interrupts. They compile and evaluate their operands like any op; then most
// stop the script with a fixed message and a few give a fixed result.
#include "exec/op_unsupported.h"

#include "data/str.h"
#include "driver/message.h"
#include "exec/eval.h"
#include "tree/arg.h"

namespace {
struct Refusal {
    int first;   // a run of consecutive op numbers sharing one message
    int last;
    const char* message;
};
}  // namespace

constexpr Refusal refusals[] = {
    {OP_CRYPT, OP_CRYPT, "The crypt() function is unimplemented due to excessive paranoia."},
    {OP_ALARM, OP_ALARM, "Unsupported function alarm"},
    {OP_FORK, OP_FORK, "Unsupported function fork"},
    {OP_WAIT, OP_WAITPID, "Unsupported function wait"},
    {OP_CHOWN, OP_CHOWN, "Unsupported function chown"},
    {OP_KILL, OP_KILL, "Unsupported function kill"},
    {OP_UMASK, OP_UMASK, "Unsupported function umask"},
    {OP_MSGGET, OP_SHMWRITE, "System V IPC is not implemented on this machine"},
    {OP_LINK, OP_LINK, "Unsupported function link"},
    {OP_GETPPID, OP_GETPPID, "Unsupported function getppid"},
    {OP_GETPGRP, OP_GETPGRP, "The getpgrp() function is unimplemented on this machine"},
    {OP_SETPGRP, OP_SETPGRP, "The setpgrp() function is unimplemented on this machine"},
    {OP_GETPRIORITY, OP_GETPRIORITY,
     "The getpriority() function is unimplemented on this machine"},
    {OP_SETPRIORITY, OP_SETPRIORITY,
     "The setpriority() function is unimplemented on this machine"},
    {OP_CHROOT, OP_CHROOT, "Unsupported function chroot"},
    {OP_FLOCK, OP_FLOCK, "The flock() function is unimplemented on this machine"},
    {OP_SYMLINK, OP_SYMLINK, "Unsupported function symlink"},
    {OP_SOCKET, OP_GETPEERNAME, "Unsupported socket function"},
    {OP_SSELECT, OP_SSELECT, "select not implemented"},
    {OP_GPWNAM, OP_EPWENT, "Unsupported password function"},
    {OP_GGRNAM, OP_EGRENT, "Unsupported group function"},
    {OP_GETLOGIN, OP_GETLOGIN, "Unsupported function getlogin"},
    {OP_SYSCALL, OP_SYSCALL, "syscall() unimplemented"},
    {OP_PIPE, OP_PIPE, "Unsupported function pipe"},
    {OP_WINVER, OP_WINVER, "Unsupported function WinVer"},
    {OP_REGENUMKEYEX, OP_REGCONNECTREGISTRY, "Unsupported Windows Registry function(s)"},
    {OP_INT386, OP_INT386X, "Unsupported int386/int386x software interrupt function(s)"},
    {OP_DBMOPEN, OP_DBMCLOSE, "No dbm or ndbm on this machine"},
};

static const char* refusal_of(int op)
{
    for (const Refusal& r : refusals)
        if (op >= r.first && op <= r.last) return r.message;
    return nullptr;
}

bool is_unsupported_op(int op)
{
    return op == OP_TIMES || op == OP_READLINK || refusal_of(op) != nullptr;
}

int unsupported_op(Frame& f)
{
    switch (f.op) {
    case OP_TIMES:
        if (f.context == CX_LIST) return f.arglast[0];   // no values
        return return_str(f, str_undef);
    case OP_READLINK:
        return return_str(f, str_undef);
    default:
        fatal_error("%s", refusal_of(f.op));
    }
}
