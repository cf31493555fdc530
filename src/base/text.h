// Heap blocks and the small text routines every layer uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Heap blocks for the interpreter's records: the process ends with "Out of memory!" when
// the heap is exhausted. heap_zalloc clears the block.
void* heap_realloc(void* p, size_t n);
void* heap_zalloc(size_t n);
// Ends the process with "Allocation too large: %lx" for a request of `n` bytes.
[[noreturn]] void heap_too_large(unsigned long n);

// Shared text routines.
char* save_text(const char* text);
char* save_bytes(const char* text, int n);
void grow_buffer(char** buffer, int* size, int n);
const char* find_text(const char* big, const char* little);
char* copy_until(char* to, const char* from, const char* end, int delim, int* len);
void repeat_copy(char* to, const char* from, int len, int count);
uint32_t scan_octal(const char* text, int limit, int* len);
uint32_t scan_hex(const char* text, int limit, int* len);
uint16_t swap16(uint16_t x);
uint32_t to_msb32(uint32_t x);   // host order to most-significant-byte first
uint32_t from_msb32(uint32_t x); // most-significant-byte first to host order

// Copies n bytes between buffers that do not overlap; a short piece (a field, a key) without
// a library call.
inline void copy_bytes(char* d, const char* p, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        memcpy(&a, p, 8);
        memcpy(&b, p + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else if (n > 16) {
        memcpy(d, p, n);
    } else if (n) { // 1 to 3 bytes: the first, middle and last cover them
        d[0] = p[0];
        d[n >> 1] = p[n >> 1];
        d[n - 1] = p[n - 1];
    }
}
