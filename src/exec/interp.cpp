// Building an interpolated string at run time. The template and its parts list are compiled
// once (front/interp.cpp) and kept in the string; each evaluation only runs the parts on the
// value stack and copies the template's text and values into the destination, applying the
// \U \L \u \l \E case modes as it goes.
#include "exec/interp.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/message.h"
#include "data/save.h"
#include "data/stab.h"
#include "data/str.h"
#include "exec/eval.h"
#include "front/interp.h"
#include "tree/arg.h"
#include "tree/cmd.h"

// Applies the pending case modes to dest from index mark - 1 on.
struct CaseState {
    bool upper = false, lower = false, first_upper = false, first_lower = false;
    int mark = 0;
};

// Turns the ASCII letters from `first` to `last` of [from, to) into the other case, sixteen
// or eight bytes at a time. A flipped letter leaves the range, so a byte may be passed over
// twice: the last sixteen bytes are taken as one block, overlapping the one before.
static void flip_letters(char* from, char* to, char first, char last) {
#if defined(__SSE2__)
    if (to - from >= 16) {
        const __m128i below = _mm_set1_epi8(static_cast<char>(first - 1));
        const __m128i beyond = _mm_set1_epi8(static_cast<char>(last + 1));
        const __m128i bit = _mm_set1_epi8(0x20);
        // Signed compares: bytes of 0x80 and above are negative, never in the range.
        auto block = [&](char* p) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i in = _mm_and_si128(_mm_cmpgt_epi8(x, below), _mm_cmpgt_epi8(beyond, x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                             _mm_xor_si128(x, _mm_and_si128(in, bit)));
        };
        for (; to - from > 16; from += 16)
            block(from);
        block(to - 16);
        return;
    }
#endif
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t at_least = (0x80 - static_cast<uint64_t>(first)) * ones;
    const uint64_t above = (0x80 - static_cast<uint64_t>(last) - 1) * ones;
    for (; to - from >= 8; from += 8) {
        uint64_t x;
        std::memcpy(&x, from, 8);
        uint64_t low7 = x & ~highs;
        uint64_t in = (low7 + at_least) & ~(low7 + above) & ~x & highs;
        x ^= in >> 2;
        std::memcpy(from, &x, 8);
    }
    for (; from < to; from++)
        if (*from >= first && *from <= last) *from = static_cast<char>(*from ^ 0x20);
}

static void apply_case(Str* dest, CaseState& cs) {
    if (cs.mark == 0 || dest->len < static_cast<size_t>(cs.mark)) return;
    char* from = dest->ptr + cs.mark - 1;
    char* to = dest->ptr + dest->len;
    if (cs.lower)
        flip_letters(from, to, 'A', 'Z');
    else if (cs.upper)
        flip_letters(from, to, 'a', 'z');
    if (from < to) {
        if (cs.first_upper) {
            if (*from >= 'a' && *from <= 'z') *from = static_cast<char>(*from - 32);
        } else if (cs.first_lower) {
            if (*from >= 'A' && *from <= 'Z') *from = static_cast<char>(*from + 32);
        }
    }
    cs.first_upper = cs.first_lower = false;
}

Str* interp(Str* dest, Str* src, int sp) {
    if (dest == str_undef) return nullptr;
    if (!(src->flags & SF_PARTS)) {
        int mark = save_mark();
        save_hptr(&cur_package);
        if (cur_cmd && cur_cmd->package) cur_package = cur_cmd->package;
        interp_compile(src);
        restorelist(mark);
    }
    int next_value = sp + 1;
    if (src->parts) evaluate(src->parts, CX_LIST, sp);
    str_set_short(dest, "", 0);
    CaseState cs;
    const char* t = src->ptr;
    const char* end = t + src->len;
    const char* run = t;
    while (t < end) {
        const char* cookie = static_cast<const char*>(std::memchr(t, '$', end - t));
        if (!cookie || cookie + 1 >= end) break;
        t = cookie;
        if (t > run) str_append_bytes(dest, run, static_cast<int>(t - run));
        switch (t[1]) {
        case 'a':
            str_append_str(dest, value_stack->items[next_value++]);
            t += 2;
            break;
        case 'b':
            if (t + 2 < end) str_append_bytes(dest, t + 2, 1);
            t += 3;
            break;
        case 'c': {
            char letter = t + 2 < end ? t[2] : 'E';
            apply_case(dest, cs);
            cs.mark = dest->len + 1;
            switch (letter) {
            case 'E':
                cs = CaseState();
                break;
            case 'L':
                cs.upper = false;
                cs.lower = true;
                break;
            case 'U':
                cs.lower = false;
                cs.upper = true;
                break;
            case 'l':
                cs.first_upper = false;
                cs.first_lower = true;
                break;
            case 'u':
                cs.first_lower = false;
                cs.first_upper = true;
                break;
            default:
                break;
            }
            t += 3;
            break;
        }
        default:
            fatal_error("panic: unknown interp cookie\n");
        }
        run = t;
    }
    if (end > run) str_append_bytes(dest, run, static_cast<int>(end - run));
    return dest;
}
