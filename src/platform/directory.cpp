// File-system services of the platform layer.
#include "platform/directory.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int temp_file_create(const char *prefix, char *name, size_t size)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    size_t dlen = strlen(dir);
    const char *sep = (dlen && dir[dlen - 1] == '/') ? "" : "/";
    int n = snprintf(name, size, "%s%s%sXXXXXX", dir, sep, prefix);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkstemp(name);
}

char *current_dir(char *buf, size_t size)
{
    return getcwd(buf, size);
}

const char *self_dir()
{
    static std::string dir;
    static bool known = false;
    if (!known) {
        known = true;
        char path[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            char *slash = strrchr(path, '/');
            if (slash) {
                *slash = '\0';
                dir = path;
            }
        }
    }
    return dir.c_str();
}

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}
