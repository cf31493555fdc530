// Process, user and group services of the host system: fork and wait, the password and
// group databases, crypt, process times. Failures return -1 or false with errno set.
#ifndef TARN_PLATFORM_SYSTEM_H
#define TARN_PLATFORM_SYSTEM_H

#include <cstddef>
#include <string>
#include <vector>

// One record of a system database: its fields in the order of the C structure, numbers as
// their decimal text, lists joined with single spaces, addresses as packed bytes.
using DbRecord = std::vector<std::string>;

// Starts a copy of this process after flushing every output stream (so buffered output is
// written once). 0 in the child, the child's id in the parent, -1 on failure.
int sys_fork();
// Waits for a child (pid -1: any); the child's id, 0 when `flags` has WNOHANG and none has
// ended, or -1. *status receives the wait status. An interrupted wait is retried.
int sys_wait(int pid, int flags, int* status);

// The password database: struct passwd's fields (name, password, uid, gid, gecos, home
// directory, shell). False (errno set when the system reports an error) when not found.
bool pw_by_name(const char* name, DbRecord& out);
bool pw_by_uid(long uid, DbRecord& out);
bool pw_next(DbRecord& out);
void pw_rewind();
void pw_end();

// The group database: struct group's fields (name, password, gid, members).
bool gr_by_name(const char* name, DbRecord& out);
bool gr_by_gid(long gid, DbRecord& out);
bool gr_next(DbRecord& out);
void gr_rewind();
void gr_end();

// The login name of the session, or null.
const char* login_name();

// The system's crypt: the encrypted text, or false (errno set) when the salt is refused.
bool sys_crypt(const char* key, const char* salt, std::string& out);

// The main thread's stack: its lowest address and its size up to the page above the
// program's start frame (the figures the thread library gives), found without reading
// /proc when the stack limit is finite. False when unknown.
bool main_stack(char** low, std::size_t* size);

// User, system, children's user and children's system time in seconds.
void process_times(double out[4]);

#endif
