// Skip-table search, plain byte search and the study tables. A constant search string is
// prepared once (skip table and rarest byte after its text), so that the fast tests and the
// matcher can skip most of a subject without running the pattern; study indexes one subject
// so that later searches visit only the positions of a string's rarest byte.
#include "regex/fbm.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/message.h"

int32_t* study_first = nullptr;
int32_t* study_next = nullptr;
int32_t study_max = -1;
uint8_t study_used = 0;
uint8_t fold_used = 0;
RxMode rx_mode;

static constexpr std::array<uint8_t, 256> make_fold_table() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z'   ? c + 32
                                    : c >= 'a' && c <= 'z' ? c - 32
                                                           : c);
    return t;
}

const std::array<uint8_t, 256> fold_table = make_fold_table();

const uint8_t freq_table[256] = {
    1,   2,   84,  151, 154, 155, 156, 157, 165, 246, 250, 3,   158, 7,   18,  29,  40,  51,  62,
    73,  85,  96,  107, 118, 129, 140, 147, 148, 149, 150, 152, 153, 255, 182, 224, 205, 174, 176,
    180, 217, 233, 232, 236, 187, 235, 228, 234, 226, 222, 219, 211, 195, 188, 193, 185, 184, 191,
    183, 201, 229, 181, 220, 194, 162, 163, 208, 186, 202, 200, 218, 198, 179, 178, 214, 166, 170,
    207, 199, 209, 206, 204, 160, 212, 216, 215, 192, 175, 173, 243, 172, 161, 190, 203, 189, 164,
    230, 167, 248, 227, 244, 242, 255, 241, 231, 240, 253, 169, 210, 245, 237, 249, 247, 239, 168,
    252, 251, 254, 238, 223, 221, 213, 225, 177, 197, 171, 196, 159, 4,   5,   6,   8,   9,   10,
    11,  12,  13,  14,  15,  16,  17,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  30,  31,
    32,  33,  34,  35,  36,  37,  38,  39,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  52,
    53,  54,  55,  56,  57,  58,  59,  60,  61,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,
    74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 108, 109, 110, 111, 112, 113, 114, 115,
    116, 117, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 130, 131, 132, 133, 134, 135, 136,
    137, 138, 139, 141, 142, 143, 144, 145, 146,
};

namespace {

// Two needle bytes (at offsets `a` and `b`) and, when folding, their other case: a start
// position is a candidate when both bytes stand where they should.
struct Probe {
    const uint8_t* little;
    size_t n, a, b;
    uint8_t ca, cb, fa, fb; // fa/fb equal ca/cb when not folding
    bool fold;
};

Probe make_probe(const uint8_t* little, size_t n, size_t a, bool fold) {
    size_t b = n - 1;
    uint8_t ca = little[a], cb = little[b];
    return {little, n, a, b, ca, cb, fold ? fold_table[ca] : ca, fold ? fold_table[cb] : cb, fold};
}

// Whether the needle stands at p (a subject byte also matches through fold_table).
inline bool probe_at(const Probe& pr, const uint8_t* p) {
    if (!pr.fold && pr.n > 16) return std::memcmp(p, pr.little, pr.n) == 0;
    if (!pr.fold) { // short: the call costs more than the comparison
        for (size_t k = 0; k < pr.n; k++)
            if (p[k] != pr.little[k]) return false;
        return true;
    }
    for (size_t k = 0; k < pr.n; k++)
        if (p[k] != pr.little[k] && fold_table[p[k]] != pr.little[k]) return false;
    return true;
}

inline bool byte_is(uint8_t c, uint8_t x, uint8_t y) {
    return c == x || c == y;
}

// Start positions from..last (inclusive), one at a time.
const uint8_t* probe_scalar(const Probe& pr, const uint8_t* from, const uint8_t* last) {
    for (const uint8_t* p = from; p <= last; p++)
        if (byte_is(p[pr.a], pr.ca, pr.fa) && byte_is(p[pr.b], pr.cb, pr.fb) && probe_at(pr, p))
            return p;
    return nullptr;
}

#if defined(__x86_64__) || defined(__SSE2__)
// The first candidate among the positions whose bits are set in `mask` (bit k: position p + k)
// where the whole needle stands, or null.
inline const uint8_t* probe_mask(const Probe& pr, const uint8_t* p, unsigned mask) {
    for (; mask; mask &= mask - 1)
        if (probe_at(pr, p + __builtin_ctz(mask))) return p + __builtin_ctz(mask);
    return nullptr;
}

// Tests 16 start positions at once over p..last (at least 16 positions); the last block
// overlaps the one before it so that only bytes inside the subject are read.
const uint8_t* probe_sse2(const Probe& pr, const uint8_t* p, const uint8_t* last) {
    __m128i va = _mm_set1_epi8(static_cast<char>(pr.ca));
    __m128i fa = _mm_set1_epi8(static_cast<char>(pr.fa));
    __m128i vb = _mm_set1_epi8(static_cast<char>(pr.cb));
    __m128i fb = _mm_set1_epi8(static_cast<char>(pr.fb));
    auto block = [&](const uint8_t* q) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + pr.a));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + pr.b));
        __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, fa)),
                                    _mm_or_si128(_mm_cmpeq_epi8(y, vb), _mm_cmpeq_epi8(y, fb)));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    for (; last - p >= 15; p += 16)
        if (const uint8_t* f = probe_mask(pr, p, block(p))) return f;
    if (p > last) return nullptr;
    const uint8_t* q = last - 15; // positions before p were tested already
    return probe_mask(pr, q, block(q) & (~0u << (p - q)));
}

// The same over 32 positions, for processors that have AVX2 (checked at run time).
__attribute__((target("avx2"))) const uint8_t* probe_avx2(const Probe& pr, const uint8_t* p,
                                                          const uint8_t* last) {
    __m256i va = _mm256_set1_epi8(static_cast<char>(pr.ca));
    __m256i fa = _mm256_set1_epi8(static_cast<char>(pr.fa));
    __m256i vb = _mm256_set1_epi8(static_cast<char>(pr.cb));
    __m256i fb = _mm256_set1_epi8(static_cast<char>(pr.fb));
    auto block = [&](const uint8_t* q) __attribute__((target("avx2"))) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + pr.a));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + pr.b));
        __m256i hit =
            _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(x, fa)),
                             _mm256_or_si256(_mm256_cmpeq_epi8(y, vb), _mm256_cmpeq_epi8(y, fb)));
        return static_cast<unsigned>(_mm256_movemask_epi8(hit));
    };
    for (; last - p >= 31; p += 32)
        if (const uint8_t* f = probe_mask(pr, p, block(p))) return f;
    if (p > last) return nullptr;
    const uint8_t* q = last - 31;
    return probe_mask(pr, q, block(q) & (~0u << (p - q)));
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

// First start position in big..big_end where the probe's needle stands, or null.
char* probe_search(const Probe& pr, const char* big, const char* big_end) {
    if (static_cast<size_t>(big_end - big) < pr.n) return nullptr;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(big);
    const uint8_t* last = reinterpret_cast<const uint8_t*>(big_end) - pr.n;
    const uint8_t* found;
#if defined(__x86_64__) || defined(__SSE2__)
    if (rx_mode.plain)
        found = probe_scalar(pr, p, last);
    else if (last - p >= 31 && have_avx2)
        found = probe_avx2(pr, p, last);
    else if (last - p >= 15)
        found = probe_sse2(pr, p, last);
    else
        found = probe_scalar(pr, p, last);
#else
    found = probe_scalar(pr, p, last);
#endif
    return const_cast<char*>(reinterpret_cast<const char*>(found));
}

} // namespace

char* mem_search(const char* big, const char* big_end, const char* little, const char* little_end) {
    char first = *little;
    if (first == 0 && little > little_end) return const_cast<char*>(big);
    long n = little_end - little;
    if (big_end - big < n) return nullptr;
    if (n == 0) // the first byte at little, up to and including big_end
        return static_cast<char*>(const_cast<void*>(std::memchr(big, first, big_end - big + 1)));
    const uint8_t* l = reinterpret_cast<const uint8_t*>(little);
    return probe_search(make_probe(l, n, 0, false), big, big_end);
}

char* mem_rsearch(const char* big, const char* big_end, const char* little,
                  const char* little_end) {
    char first = *little;
    if (first == 0 && little > little_end) return const_cast<char*>(big_end);
    long n = little_end - little;
    if (big_end - big < n) return nullptr;
    for (const char* p = big_end - n;; p--) {
        if (*p == first && std::memcmp(p + 1, little + 1, n > 0 ? n - 1 : 0) == 0)
            return const_cast<char*>(p);
        if (p == big) return nullptr;
    }
}

// Table entries are 8 bits: for strings longer than 255 bytes a distance is capped at 255,
// which only shortens a shift and keeps the search exact.
void fbm_prepare(Str* str, int fold) {
    int n = str->len;
    if (n == 0 || static_cast<uint32_t>(n) + 258 >= STR_MAX_ALLOC)
        return; // left unprepared: searched plainly
    str_grow(str, n + 258);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(str->ptr);
    uint8_t* table = reinterpret_cast<uint8_t*>(str->ptr) + n + 1;
    uint8_t none = static_cast<uint8_t>(n > 255 ? 255 : n);
    std::memset(table, none, 256);
    for (int i = 0; i < none; i++) {
        uint8_t c = s[n - 1 - i];
        if (table[c] == none) {
            table[c] = static_cast<uint8_t>(i);
            if (fold) table[fold_table[c]] = static_cast<uint8_t>(i);
        }
    }
    str->flags = static_cast<uint8_t>((str->flags & ~SF_FOLD) | SF_FBM | (fold ? SF_FOLD : 0));

    // The rare byte must lie within the first 256 bytes: its offset is 8 bits wide.
    int best = 256, rare = 0;
    for (int k = 0; k < n && k < 256; k++) {
        uint8_t c = s[k];
        if (!fold) {
            if (freq_table[c] < best) {
                best = freq_table[c];
                rare = k;
            }
        } else if (freq_table[c] < best && freq_table[fold_table[c]] < best) {
            best = freq_table[c] > freq_table[fold_table[c]] ? freq_table[c]
                                                             : freq_table[fold_table[c]];
            rare = k;
        }
    }
    str->tag = s[rare];
    table[256] = static_cast<uint8_t>(rare);
}

char* fbm_search(const char* big, const char* big_end, Str* str, RxOptions opts) {
    if (!(str->flags & SF_FBM)) {
        if (!str->ptr) return const_cast<char*>(big);
        return mem_search(big, big_end, str->ptr, str->ptr + str->len);
    }
    long n = str->len;
    const uint8_t* little = reinterpret_cast<const uint8_t*>(str->ptr);
    bool fold = str->flags & SF_FOLD;

    if ((str->flags & SF_TAIL) && !opts.multi_line) {
        if (n > big_end - big) return nullptr;
        bool before_newline = big_end[-1] == '\n' && little[n - 1] != '\n';
        if (!fold) {
            if (std::memcmp(big_end - n, little, n) == 0) return const_cast<char*>(big_end - n);
            if (before_newline && big_end - n - 1 >= big &&
                std::memcmp(big_end - n - 1, little, n) == 0)
                return const_cast<char*>(big_end - n - 1);
            return nullptr;
        }
        const char* from = big_end - n - (before_newline ? 1 : 0);
        if (from > big) big = from;
    }

    // The rarer of the needle's bytes and its last byte are probed over many positions at
    // once; the skip table serves only the one-byte-at-a-time reference search.
    if (!rx_mode.plain) {
        size_t r = rare_offset(str);
        return probe_search(make_probe(little, n, r < static_cast<size_t>(n) - 1 ? r : 0, fold),
                            big, big_end);
    }
    if (n - 1 >= big_end - big) return nullptr;
    const uint8_t* table = little + n + 1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(big) + n - 1;
    const uint8_t* end = reinterpret_cast<const uint8_t*>(big_end);
    while (p < end) {
        int d = table[*p];
        if (d) {
            if (end - p <= d) break;
            p += d;
            continue;
        }
        const uint8_t* b = p - 1;
        long k = n - 2;
        if (fold) {
            while (k >= 0 && (*b == little[k] || fold_table[*b] == little[k])) {
                b--;
                k--;
            }
        } else {
            while (k >= 0 && *b == little[k]) {
                b--;
                k--;
            }
        }
        if (k < 0) return const_cast<char*>(reinterpret_cast<const char*>(p) - (n - 1));
        p++;
    }
    return nullptr;
}

char* study_search(Str* big, Str* little, const char* from) {
    long start = from ? from - big->ptr : 0;
    long n = little->len;
    if (n == 0) return big->ptr + start;
    const uint8_t* l = reinterpret_cast<const uint8_t*>(little->ptr);
    bool prepared = little->flags & SF_FBM;
    uint8_t rc = prepared ? rare_char(little) : l[0];
    long r = prepared ? rare_offset(little) : 0;
    bool fold = prepared && (little->flags & SF_FOLD);

    long pos = study_first[rc];
    if (pos < 0) return nullptr;
    while (pos < r + start) {
        pos += study_next[pos];
        if (pos == 0) return nullptr;
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(big->ptr);
    long big_len = big->len;
    uint8_t f = l[0];
    for (;;) {
        long at = pos - r;
        if (at + n > big_len) return nullptr;
        uint8_t c = b[at];
        if (c == f || (fold && c == fold_table[f])) {
            long k = 1;
            if (fold) {
                while (k < n && (b[at + k] == l[k] || fold_table[b[at + k]] == l[k]))
                    k++;
            } else {
                while (k < n && b[at + k] == l[k])
                    k++;
            }
            if (k == n) return big->ptr + at;
        }
        pos += study_next[pos];
        if (pos == 0) return nullptr;
    }
}

int study_str(Str* str) {
    const char* text = str->flags ? str->ptr : str_text(str);
    long n = str->len;
    if (study_last) study_last->flags &= ~SF_STUDIED;
    study_last = str;
    if (n <= 0) return 0;
    if (n > study_max) {
        if (study_max < 0) {
            study_max = n + 80;
            study_first = static_cast<int32_t*>(std::malloc(256 * sizeof(int32_t)));
            study_next = static_cast<int32_t*>(std::malloc(study_max * sizeof(int32_t)));
        } else {
            study_max = n + n / 4;
            void* grown = std::realloc(study_next, study_max * sizeof(int32_t));
            if (!grown) std::free(study_next);
            study_next = static_cast<int32_t*>(grown);
        }
        if (!study_first || !study_next) fatal_error("do_study: out of memory");
    }
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    for (int c = 0; c < 256; c++)
        study_first[c] = -1;
    for (long i = n - 1; i >= 0; i--) {
        uint8_t c = s[i];
        study_next[i] = study_first[c] >= 0 ? study_first[c] - i : -i;
        study_first[c] = i;
        if (fold_used) study_first[fold_table[c]] = i;
    }
    str->flags |= SF_STUDIED;
    return 1;
}
