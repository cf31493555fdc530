// Regular expressions: the compiler that turns pattern text into a node program plus the
// facts the matcher's fast paths use, and the backtracking executor.
#pragma once

#include <cstdint>

#include "data/str.h"

// Node kinds of the program.
constexpr int RN_END = 0;          // success
constexpr int RN_BOL = 1;          // ^
constexpr int RN_EOL = 2;          // $
constexpr int RN_ANY = 3;          // .
constexpr int RN_CLASS = 4;        // [...]: 32-byte bitmap, a clear bit is a member
constexpr int RN_COUNT = 5;        // x{n,m} of a one-character x
constexpr int RN_BRANCH = 6;       // one alternative
constexpr int RN_BACK = 7;         // no-op link closing a loop
constexpr int RN_LITERAL = 8;      // length byte, bytes, NUL
constexpr int RN_NOTHING = 9;      // the empty string
constexpr int RN_STAR = 10;        // x* of a one-character x
constexpr int RN_PLUS = 11;        // x+ of a one-character x
constexpr int RN_WORD = 12;        // \w
constexpr int RN_NONWORD = 13;     // \W
constexpr int RN_BOUNDARY = 14;    // \b
constexpr int RN_NONBOUNDARY = 15; // \B
constexpr int RN_SPACE = 16;       // \s
constexpr int RN_NONSPACE = 17;    // \S
constexpr int RN_DIGIT = 18;       // \d
constexpr int RN_NONDIGIT = 19;    // \D
constexpr int RN_BACKREF = 20;     // \1 ...
constexpr int RN_OPEN = 21;        // start of group n
constexpr int RN_CLOSE = 22;       // end of group n

constexpr uint8_t RX_MAGIC = 156;  // first byte of every program
constexpr uint8_t RX_FILLER = 127; // keeps nodes at odd offsets
constexpr int RX_INFINITY = 32767; // maximum of an unbounded count

// anchor flags
constexpr int ANCH_BOL = 1;      // match only at the start (or after a newline with $*)
constexpr int ANCH_SKIP = 2;     // after a failed try, skip the rest of the run
constexpr int ANCH_IMPLICIT = 4; // anchoring comes from a leading .*

struct RxDfa;

struct Regexp {
    char** cap_start; // [0] whole match, [n] group n; null when it took no part
    char** cap_end;
    Str* start_str;       // literal every match begins with
    uint8_t* start_class; // one-character or boundary node every match begins with
    Str* must_str;        // longest fixed string every match contains
    int16_t must_back;    // its distance from the match start, -1 when not fixed
    int16_t min_len;      // lower bound on the length of a match
    int16_t pattern_len;
    char* pattern_text;   // the text as written, NUL-terminated
    char* saved_subject;  // copy of the subject the captures refer to, or null
    char* cap_base;       // start of the subject the captures point into
    char* cap_limit;      // its end
    char* kept_copy;      // a global match's captures moved here (the match op's copy)
    char* kept_from;      // the subject position that copy starts at
    uint8_t anchor;       // ANCH_*
    uint8_t fold;         // compiled case-insensitive
    uint16_t last_paren;  // highest group closed by the last match
    uint16_t paren_count; // number of groups
    RxDfa* dfa;           // facts and automaton of the matcher's fast paths, built lazily
    uint8_t* program;     // the node program, in the same block after the record
};

// Compiles text..text_end (NULs allowed); `fold` nonzero ignores case. Errors are fatal.
Regexp* rx_compile(const char* text, const char* text_end, int fold);
void rx_free(Regexp* rx);
// Reading node fields (16-bit operands are little-endian).
inline int rx_kind(const uint8_t* node) {
    return node[0];
}
inline int rx_arg(const uint8_t* node, int at) {
    return node[at] | node[at + 1] << 8;
}
// The node that follows `node` in sequence, or null.
inline uint8_t* rx_next(uint8_t* node) {
    int offset = static_cast<int16_t>(rx_arg(node, 1));
    return offset ? node + offset : nullptr;
}

// The interpreter's switches that change a match, passed in by every caller: `$*` (^ and $
// also at inner newlines) and whether the script names $&, $` or $' (then a match keeps its
// subject even without groups).
struct RxOptions {
    bool multi_line = false;
    bool match_vars_used = false;
};

// 1 when `rx` matches in subject..subject_end (a NUL follows subject_end). subject_base is
// the start of the whole string; the match must end at least min_end bytes after subject;
// `studied` is the subject's Str when it carries the study tables; safe_base nonzero means
// the subject outlives the captures (no copy is kept).
int rx_exec(Regexp* rx, char* subject, char* subject_end, char* subject_base, int min_end,
            Str* studied, int safe_base, RxOptions opts, const char* candidate = nullptr);
// For a pattern whose matches all start at candidates (RxDfa::candidates_first): true when
// subject..subject_end has none, after doing what rx_exec(rx, subject, subject_end, ...) does
// when it fails there. Otherwise false, with `*candidate` the first candidate (or null when
// the question was not asked), which rx_exec takes as its last argument.
bool rx_ruled_out(Regexp* rx, char* subject, char* subject_end, const char** candidate);
// One attempt at `position`.
int rx_try(Regexp* rx, char* position);
// Matches the program from `node` at the current input position.
int rx_match(uint8_t* node);
// Counts how often the one-character `node` matches from the input position (at most `max`,
// RX_INFINITY: no limit) and advances past them.
int rx_repeat(uint8_t* node, int max);

// ASCII byte classes of \w, \s, \d; bytes of 128 and above are in none of them.
inline bool rx_word_byte(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool rx_space_byte(int c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
inline bool rx_digit_byte(int c) {
    return c >= '0' && c <= '9';
}
// Whether byte c is a member of the RN_CLASS `node` (a clear bit is a member).
inline bool rx_class_has(const uint8_t* node, int c) {
    return !(node[3 + (c >> 3)] & (1 << (c & 7)));
}

// What the fast paths know of a program, found on its first run (rx_dfa_of) and kept with the
// Regexp until rx_free.
struct RxDfa {
    bool backref;     // the program reads captures back (\1...)
    bool usable;      // no back-reference and every repeat is over a one-character node
    bool first_known; // every match begins with a byte of `first`
    bool first[256];
    int first_count;        // how many bytes `first` holds
    uint8_t first_bytes[3]; // the first three of them (repeated when fewer)
    bool start_in_known;    // start_in holds the bytes of the start class
    bool start_in[256];
    uint8_t start_lo, start_hi; // start_in is this one range of bytes (else lo > hi)
    size_t node_span;           // one past the highest node offset (memo rows)
    // A literal every match holds within `lit_back` bytes of its start (lit_len 0: none).
    uint8_t lit[128];
    int lit_len;
    int lit_back;
    bool lit_fixed; // every match holds it exactly lit_back bytes after its start
    // lit_fixed with the first bytes known, and nothing the executor looks for before its
    // automaton (start literal or class, anchoring, folding, back-references): a subject
    // without a candidate (rx_candidate_find) is ruled out first
    bool candidates_first;
    long literal_len; // the program is one literal of this length without groups (else 0)
    long whole_len;   // literal_len, when the start string is that literal searched by fbm
    struct Step;      // one step of a program that needs no backtracking (see rx_onepass)
    Step* steps;
    int step_count; // -1: the program needs the backtracker
    // A program without groups of fixed-width steps ending in $: its width (else -1).
    long end_width;
    // Or the program is a choice of literals (alt_count of them, 0: not), tried in order.
    const uint8_t* alts[8]; // the literal nodes, in the program
    int alt_count;
    // Two or three literals of two bytes or more: their first two bytes (repeated when two).
    bool pairs;
    uint8_t pair_first[3], pair_second[3];
    int gate_score;      // runs the automaton ruled out, less those it did not (-16..16)
    unsigned gate_skips; // runs that did not ask it
    struct Cache;        // the lazily built automaton
    Cache* cache;
};
RxDfa* rx_dfa_build(Regexp* rx);
inline RxDfa* rx_dfa_of(Regexp* rx) {
    return rx->dfa ? rx->dfa : rx_dfa_build(rx);
}
void rx_dfa_free(Regexp* rx);
// Whether some match can start in s..eol, or at s alone when `anchored` (bol..eol is the
// subject; prev_char is the byte that ^ and \b see before bol): 0 when none can, 1 when one
// may, -1 when the automaton grew too large to say. Never 0 where the backtracker would find
// a match. With 1, `*from` (when given) is a position no match starts before. `candidate`
// is what rx_candidate_find gave for s..eol, when the caller asked it already.
int rx_dfa_scan(Regexp* rx, const char* s, const char* bol, const char* eol, int prev_char,
                bool anchored, RxOptions opts, const char** from = nullptr,
                const char* candidate = nullptr);
// For a program of end_width >= 0: whether its steps before the $ take the bytes at `at`
// (end_width of them, all inside the subject).
bool rx_fixed_at(const uint8_t* prog, const char* at);
// With the first bytes known: the first position in p..end where a match may begin (it holds
// a first byte, or for a choice of literals the first two bytes of one), end when none.
const char* rx_first_find(const RxDfa* d, const char* p, const char* end);
// The first place of the required literal (lit_len > 0) in p..end, or null.
const char* rx_literal_find(const RxDfa* d, const char* p, const char* end);
// With the literal at a fixed distance (lit_fixed) and the first bytes known: the first
// position in p..end where a first byte stands with the literal at that distance, or null.
// Every match starts at such a position.
const char* rx_candidate_find(const RxDfa* d, const char* p, const char* end);
// For a program without groups that is a plain sequence of bytes, classes and repeats, where
// no repeat can give back a byte that what follows it would take, or that is a choice of
// literals (step_count >= 0): the end of the match the backtracker finds at `at`, or null when
// there is none.
const char* rx_onepass(const RxDfa* d, const char* at, const char* eol);
