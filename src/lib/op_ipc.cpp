// System V IPC: message queues, semaphores and shared memory. Structures travel as packed
// byte strings: a message is its type (a native long) followed by its text, a semaphore
// operation list is triples of 16-bit numbers (number, operation, flags).
#include "lib/op_system.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "data/str.h"
#include "exec/eval.h"
#include "tree/arg.h"

// This int_of returns a long long from operand_int, unlike the int version in op_io.cpp, and each
// caller narrows it as its call needs.
static long long int_of(Frame& f, int k) {
    return operand_int(f, k);
}
static int return_undef(Frame& f) {
    return return_str(f, str_undef);
}

// A control call's result: -1 undefined, 0 "0 but true", else the number.
static int return_ctl(Frame& f, long r) {
    // Any negative result counts as failure, not only -1.
    if (r < 0) return return_undef(f);
    if (r == 0) return return_bytes(f, "0 but true");
    return return_num(f, static_cast<double>(r));
}

static void set_target(Str* target, const void* p, size_t n) {
    // Stores into the shared undefined value are skipped. Every other store is followed by
    // str_magic_set on the target.
    if (target == str_undef) return;
    str_set_bytes(target, static_cast<const char*>(p), static_cast<int>(n));
    str_magic_set(target);
}

// msgctl, shmctl and semctl: IPC_STAT fills the argument with the structure's bytes,
// IPC_SET takes them from it; semctl's GETALL and SETALL use 16-bit values.
static int op_ctl(Frame& f) {
    // semctl takes an extra semaphore-number operand, so cmd and arg are operands 3 and 4 instead
    // of 2 and 3.
    int id = static_cast<int>(int_of(f, 1));
    bool sem = f.op == OP_SEMCTL;
    int semnum = sem ? static_cast<int>(int_of(f, 2)) : 0;
    int cmd = static_cast<int>(int_of(f, sem ? 3 : 2));
    Str* arg = operand(f, sem ? 4 : 3);
    // One zeroed buffer serves all three structures, and size is the byte count of the one this op
    // uses.
    union {
        msqid_ds msg;
        shmid_ds shm;
        semid_ds sem;
    } ds;
    size_t size = f.op == OP_MSGCTL   ? sizeof ds.msg
                  : f.op == OP_SHMCTL ? sizeof ds.shm
                                      : sizeof ds.sem;
    memset(&ds, 0, sizeof ds);
    // IPC_SET needs at least size bytes in the argument, as an earlier IPC_STAT gives. Anything
    // shorter is refused with EINVAL.
    if (cmd == IPC_SET) {
        str_get(arg);
        if (arg == str_undef || arg->len < size) {
            errno = EINVAL;
            return return_undef(f);
        }
        memcpy(&ds, arg->ptr, size);
    }
    long r;
    if (f.op == OP_MSGCTL) {
        r = msgctl(id, cmd, &ds.msg);
    } else if (f.op == OP_SHMCTL) {
        r = shmctl(id, cmd, &ds.shm);
    } else if (cmd == GETALL || cmd == SETALL) {
        semid_ds info;
        if (semctl(id, 0, IPC_STAT, &info) < 0) return return_undef(f);
        std::string values(info.sem_nsems * sizeof(unsigned short), '\0');
        if (cmd == SETALL) {
            str_get(arg);
            if (arg == str_undef || arg->len < values.size()) {
                errno = EINVAL;
                return return_undef(f);
            }
            memcpy(values.data(), arg->ptr, values.size());
        }
        // semnum plays no part for these commands, and the array is passed as the fourth argument.
        r = semctl(id, 0, cmd, reinterpret_cast<unsigned short*>(values.data()));
        if (r >= 0 && cmd == GETALL) set_target(arg, values.data(), values.size());
        return return_ctl(f, r);
    } else if (cmd == IPC_STAT || cmd == IPC_SET) {
        r = semctl(id, semnum, cmd, &ds.sem);
    } else {
        // Every other command takes the argument as an int value.
        r = semctl(id, semnum, cmd, static_cast<int>(num_trunc(str_num(arg))));
    }
    // After IPC_STAT, the filled structure's bytes are copied into the argument string.
    if (r >= 0 && cmd == IPC_STAT) set_target(arg, &ds, size);
    return return_ctl(f, r);
}

static int op_msgsnd(Frame& f) {
    int id = static_cast<int>(int_of(f, 1));
    Str* msg = operand(f, 2);
    str_get(msg);
    // A message must hold at least the leading long that gives its type. msgsnd gets only the text
    // length, which is the total minus sizeof(long).
    if (msg == str_undef || msg->len < sizeof(long)) {
        errno = EINVAL;
        return return_truth_num(f, false);
    }
    std::string buf(msg->ptr, msg->len);
    int r;
    // Calls interrupted by a signal are retried.
    do {
        r = msgsnd(id, buf.data(), buf.size() - sizeof(long), static_cast<int>(int_of(f, 3)));
    } while (r < 0 && errno == EINTR);
    return return_truth_num(f, r == 0);
}

static int op_msgrcv(Frame& f) {
    int id = static_cast<int>(int_of(f, 1));
    Str* target = operand(f, 2);
    long long size = int_of(f, 3);
    // The requested size plus the type field must stay below STR_MAX_ALLOC, and a negative size is
    // refused.
    if (size < 0 || size + sizeof(long) >= STR_MAX_ALLOC) {
        errno = EINVAL;
        return return_truth_num(f, false);
    }
    // The buffer holds the type long followed by up to size text bytes. msgrcv's size argument
    // counts only the text.
    std::string buf(sizeof(long) + static_cast<size_t>(size), '\0');
    ssize_t n;
    do {
        n = msgrcv(id, buf.data(), static_cast<size_t>(size), static_cast<long>(int_of(f, 4)),
                   static_cast<int>(int_of(f, 5)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return return_truth_num(f, false);
    // The target receives the type plus the n text bytes: with size 100 and a 5-byte message, that
    // is sizeof(long) + 5 bytes.
    set_target(target, buf.data(), sizeof(long) + static_cast<size_t>(n));
    return return_truth_num(f, true);
}

static int op_semop(Frame& f) {
    int id = static_cast<int>(int_of(f, 1));
    Str* ops = operand(f, 2);
    str_get(ops);
    // Only whole triples are used. With 2-byte shorts a triple is 6 bytes, so a 14-byte string
    // gives 2 operations and its last 2 bytes are ignored.
    size_t count = ops == str_undef ? 0 : ops->len / (3 * sizeof(short));
    std::vector<sembuf> list(count);
    for (size_t i = 0; i < count; i++) {
        short v[3];
        // memcpy reads the triple without needing the string buffer to be aligned for short.
        memcpy(v, ops->ptr + i * sizeof v, sizeof v);
        list[i].sem_num = static_cast<unsigned short>(v[0]);
        list[i].sem_op = v[1];
        list[i].sem_flg = v[2];
    }
    int r;
    do {
        // An undefined or too-short string gives count 0, and an empty list is passed to semop.
        r = semop(id, list.data(), count);
    } while (r < 0 && errno == EINTR);
    return return_truth_num(f, r == 0);
}

// shmread(ID, TARGET, POS, SIZE) and shmwrite(ID, STRING, POS, SIZE): the segment is attached
// for the copy only. A string shorter than SIZE is padded with NUL bytes.
static int op_shm(Frame& f) {
    int id = static_cast<int>(int_of(f, 1));
    long long pos = int_of(f, 3);
    long long size = int_of(f, 4);
    shmid_ds info;
    // The segment size is read first so pos and size can be checked against it: pos 100 with size
    // 50 needs a segment of at least 150 bytes.
    if (shmctl(id, IPC_STAT, &info) < 0) return return_truth_num(f, false);
    if (pos < 0 || size < 0 || static_cast<unsigned long long>(pos + size) > info.shm_segsz ||
        size >= static_cast<long long>(STR_MAX_ALLOC)) {
        errno = EFAULT;
        return return_truth_num(f, false);
    }
    bool reading = f.op == OP_SHMREAD;
    // shmread attaches the segment read-only.
    void* base = shmat(id, nullptr, reading ? SHM_RDONLY : 0);
    if (base == reinterpret_cast<void*>(-1)) return return_truth_num(f, false);
    char* at = static_cast<char*>(base) + pos;
    if (reading) {
        // shmread copies exactly size bytes into the target.
        set_target(operand(f, 2), at, static_cast<size_t>(size));
    } else {
        Str* v = operand(f, 2);
        const char* p = str_get(v);
        size_t n = v == str_undef ? 0 : v->len;
        // shmwrite copies at most size bytes and NUL-fills the rest: "abc" with size 5 writes a,
        // b, c, 0, 0.
        if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
        memcpy(at, p, n);
        memset(at + n, 0, static_cast<size_t>(size) - n);
    }
    shmdt(base);
    return return_truth_num(f, true);
}

int ipc_op(Frame& f) {
    switch (f.op) {
    case OP_MSGGET: {
        int r = msgget(static_cast<key_t>(int_of(f, 1)), static_cast<int>(int_of(f, 2)));
        return r < 0 ? return_undef(f) : return_num(f, r);
    }
    case OP_SEMGET:
    case OP_SHMGET: {
        key_t key = static_cast<key_t>(int_of(f, 1));
        int flags = static_cast<int>(int_of(f, 3));
        // The second operand is the number of semaphores for semget and the segment size for
        // shmget.
        int r = f.op == OP_SEMGET ? semget(key, static_cast<int>(int_of(f, 2)), flags)
                                  : shmget(key, static_cast<size_t>(int_of(f, 2)), flags);
        return r < 0 ? return_undef(f) : return_num(f, r);
    }
    case OP_MSGCTL:
    case OP_SHMCTL:
    case OP_SEMCTL:
        return op_ctl(f);
    case OP_MSGSND:
        return op_msgsnd(f);
    case OP_MSGRCV:
        return op_msgrcv(f);
    case OP_SEMOP:
        return op_semop(f);
    default:
        // Any op not listed above goes to op_shm, which serves shmread and shmwrite.
        return op_shm(f);
    }
}
