// The operand of a match, substitution or split: the compiled pattern, the replacement,
// the run-time pattern expression and the constant string of the fast search.
#pragma once

#include <cstdint>

struct Str;
struct Arg;
struct Regexp;

constexpr int PF_USED = 0x001;      // a once-only pattern has matched (cleared by reset)
constexpr int PF_ONCE = 0x002;      // ?...?: match once until the next reset
constexpr int PF_SCAN = 0x004;      // short_str may occur anywhere: search for it
constexpr int PF_WHOLE = 0x008;     // short_str is the whole pattern
constexpr int PF_SPLITWS = 0x010;   // split on white space
constexpr int PF_FOLD = 0x020;      // case-insensitive
constexpr int PF_CONSTREPL = 0x040; // the replacement does not depend on the match
constexpr int PF_KEEP = 0x080;      // a run-time pattern is compiled only once
constexpr int PF_GLOBAL = 0x100;    // global match or substitution

struct Spat {
    Spat* next;        // next pattern of the same package, newest first
    Regexp* regexp;    // null while the pattern is built at run time
    Arg* repl;         // substitution: replacement; split: target-array operand
    Arg* runtime;      // pattern text evaluated and compiled at run time
    Str* short_str;    // constant string every match contains or begins with
    uint16_t flags;    // PF_*
    uint8_t short_len; // length of the constant prefix, 0 when none
};

// Set by every `i` modifier seen while compiling.
extern uint8_t fold_used;

Spat* new_spat();
void free_spat(Spat* spat);
// Told of every pattern about to be freed, so that the run-time state naming it (the
// pattern of the last match) can let go. Installed by the executor.
extern void (*spat_free_hook)(Spat* spat);
// `spat` when it is still a live pattern, else null: for a pattern pointer saved before
// running code that may free patterns (a redefinition, an eval).
Spat* spat_if_alive(Spat* spat);

// The scanners the lexer hands a pattern, substitution or transliteration to. Each takes
// the position of the construct (the '/', '?' or 'm' of a match; the delimiter after `s`,
// `tr` or `y`), leaves its node in token_value (null after a compile error) and returns
// the position after the modifiers.
char* scanpat(char* pos);
char* scan_subst(char* pos);
char* scan_trans(char* pos);

// Finds the literal bytes every match of `text` begins with.
void spat_const_prefix(Spat* spat, const char* text, int len);
// Moves a fast-search string from the compiled pattern into the operand.
void spat_optimize(Spat* spat);
