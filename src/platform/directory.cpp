// File-system services of the platform layer: temporary files, the guard that removes one
// when a signal ends the process, the current and the program's own directory, and where the
// library files are. They are kept here so that the rest of the interpreter names no host
// call for them.
#include "platform/directory.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

int temp_file_create(const char* prefix, char* name, size_t size) {
    const char* dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    return temp_file_create_in(dir, prefix, name, size);
}

int temp_file_create_in(const char* dir, const char* prefix, char* name, size_t size) {
    size_t dlen = strlen(dir);
    const char* sep = (dlen && dir[dlen - 1] == '/') ? "" : "/";
    int n = snprintf(name, size, "%s%s%sXXXXXX", dir, sep, prefix);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkstemp(name);
}

static char guarded_path[PATH_MAX];
static volatile sig_atomic_t guard_armed = 0;

static void guard_catch(int sig) {
    if (guard_armed) unlink(guarded_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void temp_guard_set(const char* path) {
    guard_armed = 0;
    if (!path || strlen(path) >= sizeof guarded_path) return;
    strcpy(guarded_path, path);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = guard_catch;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    guard_armed = 1;
}

char* current_dir(char* buf, size_t size) {
    return getcwd(buf, size);
}

const char* self_dir() {
    static std::string dir;
    static bool known = false;
    if (!known) {
        known = true;
        char path[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            char* slash = strrchr(path, '/');
            if (slash) {
                *slash = '\0';
                dir = path;
            }
        }
    }
    return dir.c_str();
}

bool reader_gone(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}

// Where the library files are: beside an installed interpreter (PREFIX/bin/tarn uses
// PREFIX/lib/tarn), or the source tree's lib/ for the interpreter of the build tree, so
// that neither needs an environment variable and an installed tree can be moved.
const char* library_dir() {
    static std::string dir;
    if (dir.empty()) {
        std::string self = self_dir();
#if defined(TARN_BUILD_DIR) && defined(TARN_SOURCE_LIB)
        struct stat here, build;
        if (stat(self.c_str(), &here) == 0 && stat(TARN_BUILD_DIR, &build) == 0 &&
            here.st_dev == build.st_dev && here.st_ino == build.st_ino)
            return (dir = TARN_SOURCE_LIB).c_str();
#endif
        size_t slash = self.rfind('/');
        dir =
            (slash == std::string::npos ? std::string("..") : self.substr(0, slash)) + "/lib/tarn";
    }
    return dir.c_str();
}

bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}
