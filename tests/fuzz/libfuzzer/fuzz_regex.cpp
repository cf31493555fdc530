// In-process target for the pattern compiler and matcher. Input: a flag byte (bit 0: ignore
// case), a length byte n, n bytes of pattern, then the subject. Each match is followed by
// further matches from where it ended, as a global match does.
#include <cstddef>
#include <string>

#include "harness.h"
#include "regex/rx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t n = data[1] < size - 2 ? data[1] : size - 2;
    std::string pattern(reinterpret_cast<const char*>(data + 2), n);
    std::string subject(reinterpret_cast<const char*>(data + 2 + n), size - 2 - n);
    harness_protected([&] {
        Regexp* rx = rx_compile(pattern.data(), pattern.data() + pattern.size(), data[0] & 1);
        char* base = subject.data();
        char* end = base + subject.size();
        char* at = base;
        for (int round = 0; round < 8 && at <= end; round++) {
            if (!rx_exec(rx, at, end, base, 0, nullptr, data[0] & 2, RxOptions{})) break;
            char* next = rx->cap_end[0];
            if (!next || next < at || next > end) break;
            at = next == at ? at + 1 : next;
        }
        rx_free(rx);
    });
    return 0;
}
