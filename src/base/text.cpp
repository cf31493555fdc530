// Heap blocks and shared text routines. They sit below every other layer, so they report
// exhaustion themselves (straight to standard error) instead of through the message code.
#include "base/text.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void heap_too_large(unsigned long n) {
    // The request size is printed in hex.
    fprintf(stderr, "Allocation too large: %lx\n", n);
    exit(1);
}

[[noreturn]] static void out_of_memory() {
    fputs("Out of memory!\n", stderr);
    exit(1);
}

void* heap_realloc(void* p, size_t n) {
    // A zero-byte request asks for one byte, so that a null result always means the heap is
    // exhausted.
    void* q = realloc(p, n ? n : 1);
    if (!q) out_of_memory();
    return q;
}

void* heap_zalloc(size_t n) {
    void* q = calloc(1, n ? n : 1);
    if (!q) out_of_memory();
    return q;
}

char* save_text(const char* text) {
    return save_bytes(text, static_cast<int>(strlen(text)));
}

char* save_bytes(const char* text, int n) {
    // One byte more than n, for the terminator.
    char* p = static_cast<char*>(heap_realloc(nullptr, n + 1u));
    if (n > 0) memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

// Only grows. When *size is 0 the old pointer is ignored and a new block is taken, so the buffer
// need not be set beforehand.
void grow_buffer(char** buffer, int* size, int n) {
    if (*size >= n) return;
    *buffer = static_cast<char*>(heap_realloc(*size ? *buffer : nullptr, static_cast<size_t>(n)));
    *size = n;
}

const char* find_text(const char* big, const char* little) {
    // A null or empty little matches at the start of big.
    if (!little || !*little) return big;
    return strstr(big, little);
}

char* copy_until(char* to, const char* from, const char* end, int delim, int* len) {
    char* t = to;
    for (; from < end; ++from) {
        if (*from == '\\' && from + 1 < end) {
            // With delim '/', the input a\/b/c copies a/b with len 3 and returns a pointer to the
            // second '/'. Without a delimiter it returns end. A backslash before any other
            // character is copied as is.
            if (from[1] == delim)
                ++from; // the backslash goes, the delimiter is copied
            else if (from[1] == '\\')
                *t++ = *from++; // both backslashes are copied and consumed
        } else if (*from == delim) {
            break;
        }
        *t++ = *from;
    }
    *t = '\0';
    *len = static_cast<int>(t - to);
    return const_cast<char*>(from);
}

void repeat_copy(char* to, const char* from, int len, int count) {
    // to must hold len * count bytes.
    if (len <= 0) return;
    for (; count > 0; --count, to += len)
        memmove(to, from, len);
}

uint32_t scan_octal(const char* text, int limit, int* len) {
    const char* p = text;
    uint32_t v = 0;
    // Reads at most limit digits. For "178" with limit 3, it stops at '8', giving v = 15 and len
    // 2.
    while (limit-- > 0 && *p >= '0' && *p <= '7')
        v = (v << 3) | static_cast<uint32_t>(*p++ - '0');
    *len = static_cast<int>(p - text);
    return v;
}

uint32_t scan_hex(const char* text, int limit, int* len) {
    static const char digits[] = "0123456789abcdef0123456789ABCDEFx";
    const char* p = text;
    uint32_t v = 0;
    const char* at;
    while (limit-- > 0 && *p && (at = strchr(digits, *p)) != nullptr) {
        // The position & 15 gives the digit value in either case: 'F' sits at 31, and 31 & 15 is
        // 15. An 'x', at 32, adds a 0 digit.
        v = (v << 4) | static_cast<uint32_t>((at - digits) & 15);
        ++p;
    }
    *len = static_cast<int>(p - text);
    return v;
}

uint16_t swap16(uint16_t x) {
    // 0x1234 becomes 0x3412.
    return static_cast<uint16_t>((x << 8) | (x >> 8));
}
uint32_t to_msb32(uint32_t x) {
    return htonl(x);
}
uint32_t from_msb32(uint32_t x) {
    return ntohl(x);
}
