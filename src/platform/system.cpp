// Process, user and group services of the host system: the main stack's extent, fork and
// wait, and the password and group databases. As with the network databases, each entry is
// copied into a DbRecord because the host reuses its static record.
#include "platform/system.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" void* __libc_stack_end; // the stack pointer at program start (C library)

bool main_stack(char** low, std::size_t* size) {
    // The kernel lets the stack grow down the limit from the top of its area, whose last
    // bytes hold the program's file name and a null word; the thread library would find
    // that top by reading the memory map.
    rlimit rl;
    auto name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (name && page && getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        uintptr_t top = reinterpret_cast<uintptr_t>(name) + std::strlen(name) + 1 + sizeof(void*);
        top = (top + page - 1) & ~(page - 1);
        uintptr_t start = (reinterpret_cast<uintptr_t>(__libc_stack_end) & ~(page - 1)) + page;
        uintptr_t limit = static_cast<uintptr_t>(rl.rlim_cur) & ~(page - 1);
        if (limit < top && start <= top && top - limit < start) {
            *low = reinterpret_cast<char*>(top - limit);
            *size = start - (top - limit);
            return true;
        }
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* base = nullptr;
    std::size_t bytes = 0;
    bool ok = pthread_attr_getstack(&attr, &base, &bytes) == 0 && base && bytes > 0;
    pthread_attr_destroy(&attr);
    *low = static_cast<char*>(base);
    *size = bytes;
    return ok;
}

int sys_fork() {
    fflush(nullptr);
    return fork();
}

int sys_wait(int pid, int flags, int* status) {
    int r;
    do {
        r = waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

static DbRecord passwd_fields(const struct passwd* p) {
    return {p->pw_name ? p->pw_name : "",   p->pw_passwd ? p->pw_passwd : "",
            std::to_string(p->pw_uid),      std::to_string(p->pw_gid),
            p->pw_gecos ? p->pw_gecos : "", p->pw_dir ? p->pw_dir : "",
            p->pw_shell ? p->pw_shell : ""};
}

static DbRecord group_fields(const struct group* g) {
    std::string members;
    for (char** m = g->gr_mem; m && *m; m++) {
        if (!members.empty()) members += ' ';
        members += *m;
    }
    return {g->gr_name ? g->gr_name : "", g->gr_passwd ? g->gr_passwd : "",
            std::to_string(g->gr_gid), members};
}

// The lookups report "not found" without touching errno; a real error keeps its number.
template <typename Rec, typename Lookup, typename Fields>
static bool lookup(Lookup call, Fields fields, DbRecord& out) {
    int saved = errno;
    errno = 0;
    Rec* r = call();
    if (!r) {
        if (errno == 0) errno = saved;
        return false;
    }
    errno = saved;
    out = fields(r);
    return true;
}

bool pw_by_name(const char* name, DbRecord& out) {
    return lookup<struct passwd>([&] { return getpwnam(name); }, passwd_fields, out);
}

bool pw_by_uid(long uid, DbRecord& out) {
    return lookup<struct passwd>([&] { return getpwuid(static_cast<uid_t>(uid)); }, passwd_fields,
                                 out);
}

bool pw_next(DbRecord& out) {
    return lookup<struct passwd>([] { return getpwent(); }, passwd_fields, out);
}

void pw_rewind() {
    setpwent();
}
void pw_end() {
    endpwent();
}

bool gr_by_name(const char* name, DbRecord& out) {
    return lookup<struct group>([&] { return getgrnam(name); }, group_fields, out);
}

bool gr_by_gid(long gid, DbRecord& out) {
    return lookup<struct group>([&] { return getgrgid(static_cast<gid_t>(gid)); }, group_fields,
                                out);
}

bool gr_next(DbRecord& out) {
    return lookup<struct group>([] { return getgrent(); }, group_fields, out);
}

void gr_rewind() {
    setgrent();
}
void gr_end() {
    endgrent();
}

const char* login_name() {
    return getlogin();
}

bool sys_crypt(const char* key, const char* salt, std::string& out) {
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* r = crypt_r(key, salt, &data);
    // A refused salt gives null or a text starting with '*', never a valid hash.
    if (!r || r[0] == '*') {
        if (r || !errno) errno = EINVAL;
        return false;
    }
    out = r;
    return true;
}

void process_times(double out[4]) {
    struct tms t;
    times(&t);
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    out[0] = t.tms_utime / tick;
    out[1] = t.tms_stime / tick;
    out[2] = t.tms_cutime / tick;
    out[3] = t.tms_cstime / tick;
}
