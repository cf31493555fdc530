// glob386: expands one file-name pattern and writes the names separated by NUL bytes.
// Usage: glob386 -z PATTERN. An unmatched pattern is written back unchanged.
#include <glob.h>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "-z") == 0) first++;
    if (first >= argc) {
        std::fputs("usage: glob386 -z pattern\n", stderr);
        return 2;
    }
    for (int i = first; i < argc; i++) {
        glob_t g{};
        int rc = glob(argv[i], GLOB_BRACE | GLOB_TILDE | GLOB_NOCHECK, nullptr, &g);
        if (rc == 0) {
            for (size_t k = 0; k < g.gl_pathc; k++) {
                std::fputs(g.gl_pathv[k], stdout);
                std::fputc('\0', stdout);
            }
        } else {
            std::fputs(argv[i], stdout);
            std::fputc('\0', stdout);
        }
        globfree(&g);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
