// Program entry: hands the command line to the interpreter's main routine.
#include <cstdio>

int main() {
    std::fputs("tarn: not built yet\n", stderr);
    return 255;
}
