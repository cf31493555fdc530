// The network databases of the host: hosts, networks, protocols and services. Each record
// is a DbRecord (platform/system.h) with the fields of the C structure: aliases joined with
// spaces, numbers as decimal text, addresses as packed bytes.
#ifndef TARN_PLATFORM_NET_H
#define TARN_PLATFORM_NET_H

#include <string>

#include "platform/system.h"

// hostent: name, aliases, address type, address length, then one field per address.
bool host_by_name(const char* name, DbRecord& out);
bool host_by_addr(const std::string& addr, int type, DbRecord& out);
bool host_next(DbRecord& out);
// netent: name, aliases, address type, network number.
bool net_by_name(const char* name, DbRecord& out);
bool net_by_addr(unsigned long net, int type, DbRecord& out);
bool net_next(DbRecord& out);
// protoent: name, aliases, protocol number.
bool proto_by_name(const char* name, DbRecord& out);
bool proto_by_number(int number, DbRecord& out);
bool proto_next(DbRecord& out);
// servent: name, aliases, port (host order), protocol.
bool serv_by_name(const char* name, const char* proto, DbRecord& out);
bool serv_by_port(int port, const char* proto, DbRecord& out);
bool serv_next(DbRecord& out);

// Rewind (stay_open keeps the database open between lookups) and close each database;
// kind 0 hosts, 1 networks, 2 protocols, 3 services.
void netdb_rewind(int kind, bool stay_open);
void netdb_end(int kind);

#endif
