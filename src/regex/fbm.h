// Fast string search: plain forward and backward byte search, the skip-table search of
// prepared strings (case folding and end-anchored variants), and study, which indexes one
// subject so that later searches visit only the positions of the searched string's rarest
// byte.
#pragma once

#include <array>
#include <cstdint>

#include "data/str.h"
#include "regex/rx.h"

// Switches for the matcher's fast paths. `plain` keeps only the one-byte-at-a-time skip-table
// search and the plain backtracker: the tests compare the fast paths against it.
struct RxMode {
    bool plain = false;
};
extern RxMode rx_mode;

// 'A'-'Z' <-> 'a'-'z', identity elsewhere.
extern const std::array<uint8_t, 256> fold_table;
// How common each byte value is in text; lower is rarer.
extern const uint8_t freq_table[256];

// Study state: the tables describe study_last (data/str.h; the only value carrying SF_STUDIED).
// study_first[c] is the lowest position of byte c (-1: absent); study_next[i] is the distance
// from position i to the next position holding the same byte, or -i at the end of a chain.
extern int32_t* study_first;
extern int32_t* study_next;
extern int32_t study_max;  // capacity of study_next, -1 before the first study
extern uint8_t study_used; // the script contains `study`
extern uint8_t fold_used;  // the script contains a case-insensitive pattern

// The rarest byte of a prepared search string (kept in `tag`) and its offset, kept in the
// buffer after the skip table so that `state` keeps its meaning for the allocator.
inline uint8_t rare_char(const Str* s) {
    return s->tag;
}
inline uint8_t rare_offset(const Str* s) {
    return static_cast<uint8_t>(s->ptr[s->len + 257]);
}

// First occurrence of little..little_end in big..big_end, or null.
char* mem_search(const char* big, const char* big_end, const char* little, const char* little_end);
// Last occurrence, or null.
char* mem_rsearch(const char* big, const char* big_end, const char* little, const char* little_end);

// Builds the skip table (256 bytes after the string's NUL, then the rare byte's offset) and
// the rare byte; sets SF_FBM, and SF_FOLD when `fold` is nonzero.
void fbm_prepare(Str* str, int fold);
// First occurrence of `str` in big..big_end, or null; an unprepared string is a plain search.
// A string that must end the subject (SF_TAIL) is looked for only there unless opts.multi_line.
char* fbm_search(const char* big, const char* big_end, Str* str, RxOptions opts);

// First occurrence of `little` in the studied `big` at or after `from` (null: its start).
char* study_search(Str* big, Str* little, const char* from = nullptr);

// Builds the study tables for `str`: 1 when built, 0 for an empty string.
int study_str(Str* str);
