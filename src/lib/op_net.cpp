// Sockets, the four-argument select and the network databases. Addresses travel as packed
// byte strings (the sockaddr structure), which pack and unpack build and read.
#include "lib/op_system.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data/str.h"
#include "exec/eval.h"
#include "lib/io.h"
#include "platform/net.h"
#include "tree/arg.h"

// The text comes back as a std::string of the operand's bytes, so packed addresses containing NUL
// keep their full length.
static std::string text_of(Frame& f, int k) {
    return operand_text(f, k);
}
static long long int_of(Frame& f, int k) {
    return operand_int(f, k);
}
static int return_undef(Frame& f) {
    return return_str(f, str_undef);
}

// The descriptor of the handle named by operand k. Callers treat a negative value as no usable
// handle.
static int operand_fd(Frame& f, int k) {
    return handle_fd(frame_handle(f, k));
}

static int op_socket(Frame& f) {
    Stab* stab = frame_handle(f, 1);
    // Domain, type and protocol are operands 2 to 4, and the new descriptor is attached to the
    // handle with kind 's'.
    int fd = socket(static_cast<int>(int_of(f, 2)), static_cast<int>(int_of(f, 3)),
                    static_cast<int>(int_of(f, 4)));
    if (fd < 0) return return_truth_num(f, false);
    return return_truth_num(f, handle_attach(stab, fd, 's'));
}

static int op_socketpair(Frame& f) {
    Stab* first = frame_handle(f, 1);
    Stab* second = frame_handle(f, 2);
    int fds[2];
    if (socketpair(static_cast<int>(int_of(f, 3)), static_cast<int>(int_of(f, 4)),
                   static_cast<int>(int_of(f, 5)), fds) < 0)
        return return_truth_num(f, false);
    // When the first handle cannot take its descriptor, the second descriptor is closed, since no
    // handle holds it.
    if (!handle_attach(first, fds[0], 's')) {
        close(fds[1]);
        return return_truth_num(f, false);
    }
    return return_truth_num(f, handle_attach(second, fds[1], 's'));
}

static int op_address(Frame& f) {
    int fd = operand_fd(f, 1);
    if (fd < 0) return return_truth_num(f, false);
    std::string addr = text_of(f, 2);
    // The packed address string itself serves as the sockaddr, and its byte length as the address
    // length.
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(addr.data());
    socklen_t len = static_cast<socklen_t>(addr.size());
    int r;
    if (f.op == OP_BIND) {
        r = bind(fd, sa, len);
    } else {
        // connect is retried when a signal interrupts it; bind is called once.
        do {
            r = connect(fd, sa, len);
        } while (r < 0 && errno == EINTR);
    }
    return return_truth_num(f, r == 0);
}

static int op_accept(Frame& f) {
    Stab* stab = frame_handle(f, 1);
    int fd = operand_fd(f, 2);
    if (fd < 0) return return_undef(f);
    sockaddr_storage peer;
    // len starts at the storage size, and accept sets it to the peer address length that is later
    // copied out.
    socklen_t len = sizeof peer;
    int conn;
    do {
        conn = accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    } while (conn < 0 && errno == EINTR);
    // The new connection is attached to the handle named by operand 1, while the listening socket
    // is operand 2.
    if (conn < 0 || !handle_attach(stab, conn, 's')) return return_undef(f);
    std::string addr(reinterpret_cast<const char*>(&peer), len);
    // An unnamed peer still gives a true result.
    return return_bytes(f, addr.empty() ? std::string("0 but true") : addr);
}

static int op_sockname(Frame& f) {
    int fd = operand_fd(f, 1);
    if (fd < 0) return return_undef(f);
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    sockaddr* sa = reinterpret_cast<sockaddr*>(&addr);
    int r = f.op == OP_GETSOCKNAME ? getsockname(fd, sa, &len) : getpeername(fd, sa, &len);
    if (r < 0) return return_undef(f);
    return return_bytes(f, std::string(reinterpret_cast<const char*>(&addr), len));
}

static int op_sockopt(Frame& f) {
    int fd = operand_fd(f, 1);
    // Without a descriptor, getsockopt gives undefined and setsockopt gives false.
    if (fd < 0) return f.op == OP_GSOCKOPT ? return_undef(f) : return_truth_num(f, false);
    int level = static_cast<int>(int_of(f, 2));
    int name = static_cast<int>(int_of(f, 3));
    if (f.op == OP_GSOCKOPT) {
        // The option is read into a 256-byte buffer, and the result is as many bytes as getsockopt
        // reports in len.
        char buf[256];
        socklen_t len = sizeof buf;
        if (getsockopt(fd, level, name, buf, &len) < 0) return return_undef(f);
        return return_bytes(f, std::string(buf, len));
    }
    // A number is passed as an int; anything else as the bytes of its string.
    Str* v = operand(f, 4);
    if (looks_like_number(v)) {
        int n = static_cast<int>(num_trunc(str_num(v)));
        return return_truth_num(f, setsockopt(fd, level, name, &n, sizeof n) == 0);
    }
    std::string bytes = text_of(f, 4);
    return return_truth_num(
        f, setsockopt(fd, level, name, bytes.data(), static_cast<socklen_t>(bytes.size())) == 0);
}

// select(READ, WRITE, EXCEPTION, TIMEOUT): bit vectors of descriptors (as vec builds them),
// rewritten to the ready ones. The number ready, or -1 with $!; in list context also the
// time left.
static int op_select(Frame& f) {
    fd_set sets[3];
    fd_set* use[3] = {nullptr, nullptr, nullptr};
    Str* vecs[3];
    int nfds = 0;
    for (int k = 0; k < 3; k++) {
        Str* v = operand(f, k + 1);
        vecs[k] = v;
        FD_ZERO(&sets[k]);
        // A vector that is undefined, or has neither flags nor a number, is left out, and select
        // gets null for that set.
        if (v == str_undef || (!v->flags && !v->num_ok)) continue;
        str_get(v);
        use[k] = &sets[k];
        // Descriptor fd is bit fd & 7 of byte fd >> 3, so descriptor 10 is bit 2 of byte 1. Bits
        // at or above FD_SETSIZE are ignored, and nfds ends one above the highest descriptor set.
        for (int fd = 0; fd < static_cast<int>(v->len * 8) && fd < FD_SETSIZE; fd++) {
            if (v->ptr[fd >> 3] & (1 << (fd & 7))) {
                FD_SET(fd, &sets[k]);
                if (fd >= nfds) nfds = fd + 1;
            }
        }
    }
    Str* t = operand(f, 4);
    timeval tv;
    timeval* timeout = nullptr;
    // An undefined timeout passes null to select. A negative or NaN number becomes 0, since !(secs
    // > 0) catches both.
    if (t != str_undef && (t->flags || t->num_ok)) {
        double secs = str_num(t);
        if (!(secs > 0)) secs = 0;
        tv.tv_sec = static_cast<time_t>(secs);
        // 2.5 seconds gives tv_sec 2 and tv_usec 500000.
        tv.tv_usec = static_cast<suseconds_t>((secs - std::floor(secs)) * 1e6);
        timeout = &tv;
    }
    int r = select(nfds, use[0], use[1], use[2], timeout);
    if (r >= 0) {
        // On success, each vector passed keeps the bits of ready descriptors and has the others
        // cleared. Its length stays the same.
        for (int k = 0; k < 3; k++) {
            if (!use[k]) continue;
            Str* v = vecs[k];
            std::string bits(v->ptr, v->len);
            for (int fd = 0; fd < static_cast<int>(v->len * 8) && fd < FD_SETSIZE; fd++)
                if (!FD_ISSET(fd, &sets[k])) bits[fd >> 3] &= static_cast<char>(~(1 << (fd & 7)));
            str_set_bytes(v, bits.data(), static_cast<int>(bits.size()));
            str_magic_set(v);
        }
    }
    if (f.context != CX_LIST) return return_num(f, r);
    int sp = f.arglast[0];
    // Room for the two list results: the count and the time left.
    stack_room(sp + 2);
    value_stack->items[++sp] = str_make_temp(str_from_num(r));
    // The time left is whatever tv holds after select returns, or 0 when there was no timeout.
    double left = timeout ? tv.tv_sec + tv.tv_usec / 1e6 : 0;
    value_stack->items[++sp] = str_make_temp(str_from_num(left));
    return sp;
}

static int op_netdb(Frame& f) {
    DbRecord rec;
    bool found;
    // The by-name lookups choose another field for scalar context: 4 for hosts, 3 for networks, 2
    // for protocols and services. The others use field 0.
    int scalar_field = 0;
    switch (f.op) {
    case OP_GHBYNAME:
        found = host_by_name(text_of(f, 1).c_str(), rec);
        scalar_field = 4;
        break;
    case OP_GHBYADDR:
        found = host_by_addr(text_of(f, 1), static_cast<int>(int_of(f, 2)), rec);
        break;
    case OP_GHOSTENT:
        found = host_next(rec);
        break;
    case OP_GNBYNAME:
        found = net_by_name(text_of(f, 1).c_str(), rec);
        scalar_field = 3;
        break;
    case OP_GNBYADDR:
        found = net_by_addr(static_cast<unsigned long>(int_of(f, 1)),
                            static_cast<int>(int_of(f, 2)), rec);
        break;
    case OP_GNETENT:
        found = net_next(rec);
        break;
    case OP_GPBYNAME:
        found = proto_by_name(text_of(f, 1).c_str(), rec);
        scalar_field = 2;
        break;
    case OP_GPBYNUMBER:
        found = proto_by_number(static_cast<int>(int_of(f, 1)), rec);
        break;
    case OP_GPROTOENT:
        found = proto_next(rec);
        break;
    case OP_GSBYNAME:
        found = serv_by_name(text_of(f, 1).c_str(), text_of(f, 2).c_str(), rec);
        scalar_field = 2;
        break;
    case OP_GSBYPORT:
        found = serv_by_port(static_cast<int>(int_of(f, 1)), text_of(f, 2).c_str(), rec);
        break;
    default:
        found = serv_next(rec);
        break;
    }
    // A host without addresses has no address to give in scalar context.
    if (found && scalar_field >= static_cast<int>(rec.size())) found = f.context == CX_LIST;
    return return_record(f, found, rec, scalar_field);
}

int net_op(Frame& f) {
    switch (f.op) {
    case OP_SOCKET:
        return op_socket(f);
    case OP_SOCKPAIR:
        return op_socketpair(f);
    case OP_BIND:
    case OP_CONNECT:
        return op_address(f);
    case OP_LISTEN: {
        int fd = operand_fd(f, 1);
        // Without a descriptor, listen is not called and the result is false.
        return return_truth_num(f, fd >= 0 && listen(fd, static_cast<int>(int_of(f, 2))) == 0);
    }
    case OP_ACCEPT:
        return op_accept(f);
    case OP_SHUTDOWN: {
        int fd = operand_fd(f, 1);
        Handle* h = stab_handle(frame_handle(f, 1));
        // Buffered output is flushed first, so bytes still held in the stream go out before the
        // shutdown.
        if (fd >= 0 && h->out_fp) fflush(h->out_fp);
        return return_truth_num(f, fd >= 0 && shutdown(fd, static_cast<int>(int_of(f, 2))) == 0);
    }
    case OP_GSOCKOPT:
    case OP_SSOCKOPT:
        return op_sockopt(f);
    case OP_GETSOCKNAME:
    case OP_GETPEERNAME:
        return op_sockname(f);
    case OP_SSELECT:
        return op_select(f);
    case OP_SHOSTENT:
    case OP_SNETENT:
    case OP_SPROTOENT:
    case OP_SSERVENT:
        // op - OP_SHOSTENT gives the database index, which needs the four set ops numbered
        // consecutively from OP_SHOSTENT. The operand is passed on as a true or false flag.
        netdb_rewind(f.op - OP_SHOSTENT, int_of(f, 1) != 0);
        return return_num(f, 1);
    case OP_EHOSTENT:
    case OP_ENETENT:
    case OP_EPROTOENT:
    case OP_ESERVENT:
        // The same consecutive numbering is needed here, counted from OP_EHOSTENT.
        netdb_end(f.op - OP_EHOSTENT);
        return return_num(f, 1);
    default:
        return op_netdb(f);
    }
}

// recv(SOCKET, TARGET, LENGTH, FLAGS): the target receives the bytes; the result is the
// sender's packed address (empty for a connected stream), undefined on failure.
int net_recv(Frame& f) {
    int fd = operand_fd(f, 1);
    Str* target = operand(f, 2);
    long long len = int_of(f, 3);
    int flags = static_cast<int>(int_of(f, 4));
    if (fd < 0) return return_undef(f);
    // A negative or oversized length, or the undefined value as target, is refused with EINVAL.
    if (len < 0 || target == str_undef || len >= static_cast<long long>(STR_MAX_ALLOC)) {
        errno = EINVAL;
        return return_undef(f);
    }
    // At most len bytes are received into this buffer.
    std::string buf(static_cast<size_t>(len), '\0');
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
        n = recvfrom(fd, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&from),
                     &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return return_undef(f);
    // The target receives exactly the n bytes received.
    str_set_bytes(target, buf.data(), static_cast<int>(n));
    str_magic_set(target);
    // from_len is the length recvfrom reported, so the result is exactly the sender address bytes
    // it filled in.
    return return_bytes(f, std::string(reinterpret_cast<const char*>(&from), from_len));
}

// send(SOCKET, MESSAGE, FLAGS [, TO]): the number of bytes sent, undefined on failure.
int net_send(Frame& f) {
    Stab* stab = frame_handle(f, 1);
    int fd = handle_fd(stab);
    if (fd < 0) return return_undef(f);
    Handle* h = stab_handle(stab);
    // Buffered stream output is flushed first, so it goes out before this message.
    if (h->out_fp) fflush(h->out_fp);
    std::string msg = text_of(f, 2);
    // The operands after the message lie from arglast[2] + 1 to arglast[3]. The first is the flags
    // (0 when absent), and a second one, the destination address, selects sendto.
    int first = f.arglast[2] + 1;
    int last = f.arglast[3];
    int flags = first <= last ? static_cast<int>(num_trunc(str_num(value_stack->items[first]))) : 0;
    ssize_t n;
    if (last > first) {
        Str* to = value_stack->items[first + 1];
        // The address is copied with its full length, so embedded NUL bytes survive.
        std::string addr(str_get(to), to->len);
        n = sendto(fd, msg.data(), msg.size(), flags,
                   reinterpret_cast<const sockaddr*>(addr.data()),
                   static_cast<socklen_t>(addr.size()));
    } else {
        n = send(fd, msg.data(), msg.size(), flags);
    }
    if (n < 0) return return_undef(f);
    return return_num(f, static_cast<double>(n));
}
