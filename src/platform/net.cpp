// The network databases of the host (hosts, networks, protocols, services). Each entry is
// turned into a DbRecord of text fields at once, because the host's static entries are
// overwritten by the next call.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>

// Joins a null-terminated alias list with single spaces: {"www", "web", null} gives "www web", and
// a null or empty list gives "".
static std::string aliases(char** list) {
    std::string out;
    for (char** a = list; a && *a; a++) {
        if (!out.empty()) out += ' ';
        out += *a;
    }
    return out;
}

// A null entry means no match, so false with `out` untouched; each address is copied as h_length
// raw bytes (4 for IPv4) because it may hold NUL bytes.
static bool host_fields(const struct hostent* h, DbRecord& out) {
    if (!h) return false;
    out = {h->h_name ? h->h_name : "", aliases(h->h_aliases), std::to_string(h->h_addrtype),
           std::to_string(h->h_length)};
    for (char** a = h->h_addr_list; a && *a; a++)
        out.emplace_back(*a, static_cast<size_t>(h->h_length));
    return true;
}

static bool net_fields(const struct netent* n, DbRecord& out) {
    if (!n) return false;
    out = {n->n_name ? n->n_name : "", aliases(n->n_aliases), std::to_string(n->n_addrtype),
           std::to_string(n->n_net)};
    return true;
}

static bool proto_fields(const struct protoent* p, DbRecord& out) {
    if (!p) return false;
    out = {p->p_name ? p->p_name : "", aliases(p->p_aliases), std::to_string(p->p_proto)};
    return true;
}

// The port arrives in network byte order and is stored as host-order decimal text by ntohs.
static bool serv_fields(const struct servent* s, DbRecord& out) {
    if (!s) return false;
    out = {s->s_name ? s->s_name : "", aliases(s->s_aliases), std::to_string(ntohs(s->s_port)),
           s->s_proto ? s->s_proto : ""};
    return true;
}

bool host_by_name(const char* name, DbRecord& out) {
    return host_fields(gethostbyname(name), out);
}

// `addr` is the packed address bytes; its size is passed as the address length and `type` names
// the family.
bool host_by_addr(const std::string& addr, int type, DbRecord& out) {
    return host_fields(gethostbyaddr(addr.data(), static_cast<socklen_t>(addr.size()), type), out);
}

// One entry per call, false past the last; netdb_rewind starts the walk over and netdb_end closes
// the database.
bool host_next(DbRecord& out) {
    return host_fields(gethostent(), out);
}
bool net_by_name(const char* name, DbRecord& out) {
    return net_fields(getnetbyname(name), out);
}

bool net_by_addr(unsigned long net, int type, DbRecord& out) {
    return net_fields(getnetbyaddr(static_cast<uint32_t>(net), type), out);
}

bool net_next(DbRecord& out) {
    return net_fields(getnetent(), out);
}
bool proto_by_name(const char* name, DbRecord& out) {
    return proto_fields(getprotobyname(name), out);
}
bool proto_by_number(int number, DbRecord& out) {
    return proto_fields(getprotobynumber(number), out);
}
bool proto_next(DbRecord& out) {
    return proto_fields(getprotoent(), out);
}

// An empty `proto` is passed as null so that any protocol matches; `proto` itself must not be
// null, as it is dereferenced.
bool serv_by_name(const char* name, const char* proto, DbRecord& out) {
    return serv_fields(getservbyname(name, *proto ? proto : nullptr), out);
}

// The cast keeps the low 16 bits before htons, so 65616 looks up port 80.
bool serv_by_port(int port, const char* proto, DbRecord& out) {
    return serv_fields(getservbyport(htons(static_cast<uint16_t>(port)), *proto ? proto : nullptr),
                       out);
}

bool serv_next(DbRecord& out) {
    return serv_fields(getservent(), out);
}

// Any kind other than 0, 1 or 2 goes to services, not only 3.
void netdb_rewind(int kind, bool stay_open) {
    int stay = stay_open ? 1 : 0;
    switch (kind) {
    case 0:
        sethostent(stay);
        break;
    case 1:
        setnetent(stay);
        break;
    case 2:
        setprotoent(stay);
        break;
    default:
        setservent(stay);
        break;
    }
}

void netdb_end(int kind) {
    switch (kind) {
    case 0:
        endhostent();
        break;
    case 1:
        endnetent();
        break;
    case 2:
        endprotoent();
        break;
    default:
        endservent();
        break;
    }
}
