// The system ops the host carries out: processes and signals, links and ownership, users
// and groups (lib/op_system.cpp); sockets, select and the network databases
// (lib/op_net.cpp); System V IPC (lib/op_ipc.cpp).
#pragma once

#include <string>
#include <vector>

struct Frame;
struct Str;
typedef Str Stab;

int system_op(Frame& f);

int net_op(Frame& f);
// recv and send on a socket handle (the read and syswrite families hand them over).
int net_recv(Frame& f);
int net_send(Frame& f);

int ipc_op(Frame& f);

// Helpers the system op families share.
// Gives `stab` a new stream on descriptor fd (closing what it had): kind '<' reads, '>'
// writes, 's' (a socket) reads and writes through two streams. False (fd closed) on failure.
bool handle_attach(Stab* stab, int fd, char kind);
// The descriptor of a handle's input stream, or -1 with EBADF.
int handle_fd(Stab* stab);
// Operand k as bytes, and as an integer (truncated toward zero).
std::string operand_text(Frame& f, int k);
long long operand_int(Frame& f, int k);
// Result exits: false as the number 0, true as 1.
int return_truth_num(Frame& f, bool yes);
int return_bytes(Frame& f, const std::string& bytes);
// A database record: every field in list context, field `scalar_field` in scalar context;
// not found: the empty list or the undefined value.
int return_record(Frame& f, bool found, const std::vector<std::string>& fields, int scalar_field);
