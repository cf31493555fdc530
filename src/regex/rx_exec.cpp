// The regular-expression executor: a recursive backtracking interpreter of the node program,
// driven by the compiler's facts (must-string, start literal or class, anchoring) so that the
// matcher runs only where a match is plausible.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/message.h"
#include "base/options.h"
#include "platform/system.h"
#include "regex/fbm.h"
#include "regex/rx.h"

// Execution state of the one running rx_exec.
static Regexp* rx_cur;
static RxOptions rx_opts;               // the caller's switches
static char* rx_input;                  // input position
static char* rx_bol;                    // subject start
static char* rx_eol;                    // subject end
static int rx_prev_char;                // byte before the subject, as ^ and \b see it
static char* rx_till;                   // a match must reach this
static std::vector<char*> rx_try_start; // tentative captures, read by back-references
static std::vector<char*> rx_try_end;
static std::vector<char> rx_folded; // lower-cased copy of the subject
// Capture slots written on the current path with their previous values; a failed
// alternative puts them back, so on success each group holds its last pass.
static std::vector<std::pair<char**, char*>> rx_undo;
static uintptr_t rx_stack_floor; // the matcher stops recursing below this address
// The run's attempts cannot succeed (the automaton found no match): each one only leaves
// what a failed attempt leaves.
static bool rx_closed;
// The run's program needs no backtracking: attempts are made by rx_onepass.
static const RxDfa* rx_steps;

// Failed (node, position) pairs of the running rx_exec. Without back-references whether a
// node matches at a position does not depend on the path that led there, so a pair that
// failed once fails again: remembering it keeps backtracking polynomial. Turned on only after
// a run has taken many steps, and only within a memory budget.
struct RxMemo {
    std::vector<uint64_t> bits; // row per node (offset / 2), column per position
    // Per unbounded repeat (row of its operand): the last run it counted and the lowest
    // position from which what follows it failed, up to the run's end. An entry later in the
    // same run neither counts it again nor backs off above that position.
    struct Run {
        char* start;
        char* end;
        char* low;
    };
    std::vector<Run> tried;
    size_t width = 0; // positions in the subject, plus one
    size_t rows = 0;
    size_t steps = 0; // matcher calls of this run while off
    size_t limit = 0; // calls before it turns on
    bool allowed = false;
    bool on = false;
};
static RxMemo rx_memo;
constexpr size_t RX_MEMO_BUDGET = size_t(1) << 26; // bits

static void rx_set_capture(char** slot, char* value) {
    rx_undo.emplace_back(slot, *slot);
    *slot = value;
}

static void rx_undo_to(size_t mark) {
    while (rx_undo.size() > mark) {
        *rx_undo.back().first = rx_undo.back().second;
        rx_undo.pop_back();
    }
}

[[noreturn]] static void rx_fail(const char* message) {
    fatal_error("/%s/: %s", rx_cur->pattern_text, message);
}

// Deep backtracking recurses once per node; a subject that would need more stack than the
// thread has left is refused with an error instead of overflowing it.
static void rx_find_stack_floor() {
    constexpr uintptr_t margin = 512 * 1024;
    char* low = nullptr;
    size_t size = 0;
    if (!main_stack(&low, &size)) low = nullptr;
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t floor = reinterpret_cast<uintptr_t>(low) + margin;
    if (!low || floor >= here)
        floor = here > 4 * margin ? here - 4 * margin : 0; // unknown: allow 2 MB
    rx_stack_floor = floor;
}

// Whether the literal node's bytes stand at `loc` (before the subject's end).
static bool rx_literal_at(const uint8_t* node, const char* loc) {
    int len = node[3];
    if (rx_eol - loc < len) return false;
    for (int i = 0; i < len; i++)
        if (node[4 + i] != static_cast<uint8_t>(loc[i])) return false;
    return true;
}

int rx_repeat(uint8_t* node, int max) {
    const uint8_t* scan = reinterpret_cast<uint8_t*>(rx_input);
    const uint8_t* limit = reinterpret_cast<uint8_t*>(rx_eol);
    if (max != RX_INFINITY && max < limit - scan) limit = scan + max;
    switch (rx_kind(node)) {
    case RN_ANY:
        while (scan < limit && *scan != '\n')
            scan++;
        break;
    case RN_LITERAL:
        while (scan < limit && *scan == node[4])
            scan++;
        break;
    case RN_CLASS:
        while (scan < limit && rx_class_has(node, *scan))
            scan++;
        break;
    case RN_WORD:
        while (scan < limit && rx_word_byte(*scan))
            scan++;
        break;
    case RN_NONWORD:
        while (scan < limit && !rx_word_byte(*scan))
            scan++;
        break;
    case RN_SPACE:
        while (scan < limit && rx_space_byte(*scan))
            scan++;
        break;
    case RN_NONSPACE:
        while (scan < limit && !rx_space_byte(*scan))
            scan++;
        break;
    case RN_DIGIT:
        while (scan < limit && rx_digit_byte(*scan))
            scan++;
        break;
    case RN_NONDIGIT:
        while (scan < limit && !rx_digit_byte(*scan))
            scan++;
        break;
    default:
        rx_fail("internal regexp foulup");
    }
    int n = static_cast<int>(reinterpret_cast<const char*>(scan) - rx_input);
    rx_input += n;
    return n;
}

// Turns the memory of failed positions on for the rest of the run, within its budget.
static bool rx_memo_start() {
    rx_memo.allowed = false;
    if (rx_memo.rows * rx_memo.width > RX_MEMO_BUDGET) return false;
    rx_memo.bits.assign((rx_memo.rows * rx_memo.width + 63) / 64, 0);
    rx_memo.tried.assign(rx_memo.rows, {nullptr, nullptr, nullptr});
    rx_memo.on = true;
    return true;
}

static size_t rx_memo_bit(const uint8_t* node, const char* at) {
    return static_cast<size_t>(node - rx_cur->program) / 2 * rx_memo.width +
           static_cast<size_t>(at - rx_bol);
}

// Whether `node` already failed at the input position (counting the run's steps until the
// memory is turned on). Kept out of line: the matcher's frame bounds how deep it can recurse.
__attribute__((noinline)) static bool rx_memo_failed(const uint8_t* node) {
    if (!rx_memo.on && !(rx_memo.allowed && ++rx_memo.steps >= rx_memo.limit && rx_memo_start()))
        return false;
    size_t bit = rx_memo_bit(node, rx_input);
    return rx_memo.bits[bit / 64] >> (bit % 64) & 1;
}

// Records that `node` failed at `at`.
static void rx_memo_fail(const uint8_t* node, const char* at) {
    if (rx_memo.on) {
        size_t bit = rx_memo_bit(node, at);
        rx_memo.bits[bit / 64] |= uint64_t(1) << (bit % 64);
    }
}

// Greedy repetition of the one-character `op` followed by `next`, backing off one at a time.
static int rx_repeat_match(uint8_t* op, int lo, int hi, uint8_t* next, char* loc) {
    int want = next && rx_kind(next) == RN_LITERAL ? static_cast<char>(next[4]) : -1000;
    RxMemo::Run* tried = nullptr;
    int n;
    rx_input = loc;
    if (rx_memo.on && hi == RX_INFINITY) {
        tried = &rx_memo.tried[static_cast<size_t>(op - rx_cur->program) / 2];
        // Entries come in falling order: count only up to where the known run starts.
        if (tried->start && loc < tried->start && tried->start - loc < RX_INFINITY &&
            rx_repeat(op, static_cast<int>(tried->start - loc)) == tried->start - loc)
            tried->start = loc;
        rx_input = loc;
        if (!(tried->start && tried->start <= loc && loc <= tried->end))
            *tried = {nullptr, nullptr, nullptr};
    }
    if (tried && tried->start) {
        n = static_cast<int>(tried->end - loc); // the same run, counted before
        rx_input = tried->end;
    } else {
        n = rx_repeat(op, hi);
    }
    char* run_end = loc + n;
    if (!rx_opts.multi_line && next && rx_kind(next) == RN_EOL && lo < n)
        lo = n; // only the longest run can be followed by $
    if (tried && tried->low) {
        n = std::min(n, static_cast<int>(tried->low - loc) - 1); // the rest failed already
        rx_input = loc + n;
    }
    size_t mark = rx_undo.size();
    while (n >= lo) {
        char c = rx_input < rx_eol ? *rx_input : 0;
        if (want == -1000 || c == want) {
            if (rx_match(next)) return 1;
            rx_memo_fail(next, loc + n);
        }
        rx_undo_to(mark);
        n--;
        rx_input = loc + n;
    }
    if (tried) {
        char* low = loc + lo;
        if (!tried->start)
            *tried = {loc, run_end, low};
        else
            tried->low = std::min(tried->low ? tried->low : low, low);
        if (loc < tried->start) tried->start = loc;
    }
    return 0;
}

int rx_match(uint8_t* node) {
    if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < rx_stack_floor)
        rx_fail("regexp too complex");
    if ((rx_memo.allowed || rx_memo.on) && rx_memo_failed(node)) return 0;
    char* loc = rx_input;
    for (;;) {
        if (!node) rx_fail("corrupted regexp pointers");
        uint8_t* next = rx_next(node);
        bool at_end = loc >= rx_eol;
        int ch = at_end ? 0 : static_cast<uint8_t>(*loc);
        switch (rx_kind(node)) {
        case RN_END:
            rx_input = loc;
            return 1;
        case RN_BOL:
            if (loc == rx_bol ? rx_prev_char != '\n' : at_end || loc[-1] != '\n') return 0;
            break;
        case RN_EOL:
            if (!at_end && ch != '\n') return 0;
            if (!rx_opts.multi_line && rx_eol - loc > 1) return 0;
            break;
        case RN_ANY:
            if (at_end || ch == '\n') return 0;
            loc++;
            break;
        case RN_CLASS:
            if (at_end || !rx_class_has(node, ch)) return 0;
            loc++;
            break;
        case RN_LITERAL: {
            int len = node[3];
            if (node[4] != ch || rx_eol - loc < len) return 0;
            for (int i = 1; i < len; i++) // literals are short: no call for the rest
                if (node[4 + i] != static_cast<uint8_t>(loc[i])) return 0;
            loc += len;
            break;
        }
        case RN_WORD:
            if (!rx_word_byte(ch)) return 0;
            loc++;
            break;
        case RN_NONWORD:
            if (at_end || rx_word_byte(ch)) return 0;
            loc++;
            break;
        case RN_SPACE:
            if (at_end || !rx_space_byte(ch)) return 0;
            loc++;
            break;
        case RN_NONSPACE:
            if (ch == 0 || rx_space_byte(ch)) return 0;
            loc++;
            break;
        case RN_DIGIT:
            if (!rx_digit_byte(ch)) return 0;
            loc++;
            break;
        case RN_NONDIGIT:
            if (at_end || rx_digit_byte(ch)) return 0;
            loc++;
            break;
        case RN_BOUNDARY:
        case RN_NONBOUNDARY: {
            bool before =
                rx_word_byte(loc == rx_bol ? rx_prev_char : static_cast<uint8_t>(loc[-1]));
            bool after = rx_word_byte(ch);
            if ((before != after) != (rx_kind(node) == RN_BOUNDARY)) return 0;
            break;
        }
        case RN_BACKREF: {
            size_t n = rx_arg(node, 3);
            if (n >= rx_try_start.size()) return 0;
            char* s = rx_try_start[n];
            char* e = rx_try_end[n];
            if (!s || !e || e < s) return 0;
            long len = e - s;
            if (len == 0) break;
            if (static_cast<uint8_t>(*s) != ch || rx_eol - loc < len) return 0;
            if (len > 1 && std::memcmp(s, loc, len) != 0) return 0;
            loc += len;
            break;
        }
        case RN_OPEN: {
            int n = rx_arg(node, 3);
            rx_try_start[n] = loc;
            rx_set_capture(&rx_cur->cap_start[n], loc);
            break;
        }
        case RN_CLOSE: {
            int n = rx_arg(node, 3);
            rx_try_end[n] = loc;
            rx_set_capture(&rx_cur->cap_end[n], loc);
            break;
        }
        case RN_BRANCH:
            // Every alternative but the last is tried in a nested match; the last one (or
            // the only one) goes on in this loop.
            while (next && rx_kind(next) == RN_BRANCH) {
                // An alternative whose literal cannot start here fails at once: not tried.
                if (rx_kind(node + 4) != RN_LITERAL || rx_literal_at(node + 4, loc)) {
                    size_t mark = rx_undo.size();
                    rx_input = loc;
                    if (rx_match(node + 4)) return 1;
                    rx_memo_fail(node + 4, loc);
                    rx_undo_to(mark);
                }
                node = next;
                next = rx_next(node);
            }
            next = node + 4;
            break;
        case RN_BACK:
        case RN_NOTHING:
            break;
        case RN_STAR:
            return rx_repeat_match(node + 4, 0, RX_INFINITY, next, loc);
        case RN_PLUS:
            return rx_repeat_match(node + 4, 1, RX_INFINITY, next, loc);
        case RN_COUNT:
            return rx_repeat_match(node + 8, rx_arg(node, 3), rx_arg(node, 5), next, loc);
        default:
            std::printf("%x %d\n", static_cast<unsigned>(node - rx_cur->program), node[1]);
            rx_fail("regexp memory corruption");
        }
        node = next;
    }
}

// Empties capture slots 0..count with plain stores: there are few, and a library call per
// attempt costs more than they do (the empty asm keeps the loop from becoming one).
static void rx_clear_captures(Regexp* rx, int count) {
    for (int i = 0; i <= count; i++) {
        __asm__("" : "+r"(i));
        rx->cap_start[i] = nullptr;
        rx->cap_end[i] = nullptr;
    }
}

int rx_try(Regexp* rx, char* position) {
    rx_cur = rx;
    rx_input = position;
    rx->last_paren = 0;
    int count = rx->paren_count;
    if (count > 0) rx_clear_captures(rx, count);
    if (rx_closed) return 0;
    rx_undo.clear();
    bool matched;
    if (rx_steps) {
        const char* e = rx_onepass(rx_steps, position, rx_eol);
        matched = e && e >= rx_till;
        if (matched) rx_input = const_cast<char*>(e);
    } else {
        matched = rx_match(rx->program + 1) && rx_input >= rx_till;
    }
    if (matched) {
        rx->cap_start[0] = position;
        rx->cap_end[0] = rx_input;
        for (int i = count; i > 0; i--) {
            if (rx->cap_end[i]) {
                rx->last_paren = static_cast<uint16_t>(i);
                break;
            }
        }
        return 1;
    }
    // A match that stopped short of rx_till set groups on its way back: drop them, they
    // point into a subject that may not outlive this call.
    if (count > 0) rx_clear_captures(rx, count);
    return 0;
}

// An attempt at `position`, as rx_try makes it; a one-pass program is tried here without the
// call (without groups a failed attempt leaves only last_paren cleared).
static inline int rx_attempt(Regexp* rx, char* position) {
    if (!rx_steps || rx_closed) return rx_try(rx, position);
    const char* e = rx_onepass(rx_steps, position, rx_eol);
    rx->last_paren = 0;
    if (!e || e < rx_till) return 0;
    rx->cap_start[0] = position;
    rx->cap_end[0] = const_cast<char*>(e);
    return 1;
}

// Whether to ask the automaton first. A pattern whose subjects nearly always match (a global
// substitution finds match after match) pays for a scan that rules nothing out: it is asked
// only now and then, to notice when that changes.
static bool rx_gate_worth(RxDfa* dfa) {
    return dfa->gate_score > -8 || ++dfa->gate_skips % 32 == 0;
}

// The bytes of the one-character start class, as a table.
static const bool* rx_start_set(Regexp* rx, RxDfa* dfa) {
    bool* in = dfa->start_in;
    if (dfa->start_in_known) return in;
    for (int c = 0; c < 256; c++) {
        switch (rx_kind(rx->start_class)) {
        case RN_CLASS:
            in[c] = rx_class_has(rx->start_class, c);
            break;
        case RN_WORD:
            in[c] = rx_word_byte(c);
            break;
        case RN_NONWORD:
            in[c] = !rx_word_byte(c);
            break;
        case RN_SPACE:
            in[c] = rx_space_byte(c);
            break;
        case RN_NONSPACE:
            in[c] = !rx_space_byte(c);
            break;
        case RN_DIGIT:
            in[c] = rx_digit_byte(c);
            break;
        default:
            in[c] = !rx_digit_byte(c);
            break;
        }
    }
    dfa->start_in_known = true;
    int lo = 0, hi = 255;
    while (lo < 256 && !in[lo])
        lo++;
    while (hi > lo && !in[hi])
        hi--;
    bool range = lo < 256;
    for (int c = lo; c <= hi && range; c++)
        range = in[c];
    dfa->start_lo = static_cast<uint8_t>(range ? lo : 1);
    dfa->start_hi = static_cast<uint8_t>(range ? hi : 0);
    return in;
}

// The first position in p..end whose byte is in the start class (end when none).
static char* rx_find_start(const RxDfa* dfa, char* p, char* end) {
#if defined(__x86_64__) || defined(__SSE2__)
    if (dfa->start_lo <= dfa->start_hi && !rx_mode.plain) {
        // One range: x - lo <= hi - lo, unsigned, 16 bytes at a time.
        __m128i lo = _mm_set1_epi8(static_cast<char>(dfa->start_lo));
        __m128i width = _mm_set1_epi8(static_cast<char>(dfa->start_hi - dfa->start_lo));
        for (; end - p >= 16; p += 16) {
            __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lo);
            __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(x, width), x);
            if (int mask = _mm_movemask_epi8(in))
                return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
#endif
    while (p < end && !dfa->start_in[static_cast<uint8_t>(*p)])
        p++;
    return p;
}

bool rx_ruled_out(Regexp* rx, char* subject, char* subject_end, const char** candidate) {
    *candidate = nullptr;
    if (!rx || !subject || rx->program[0] != RX_MAGIC) return false;
    RxDfa* dfa = rx_dfa_of(rx);
    if (!dfa->candidates_first || rx->must_str || dfa->gate_score <= -8 || rx_mode.plain)
        return false;
    *candidate = rx_candidate_find(dfa, subject, subject_end);
    if (*candidate) return false;
    // What the gate in rx_exec leaves when it rules the subject out: the attempt at the start,
    // made closed, for what a failed attempt leaves.
    dfa->gate_score = std::min(dfa->gate_score + 1, 16);
    rx_closed = true;
    rx_try(rx, subject);
    return true;
}

// After a match: the captures made to point into a kept copy of the subject where the match
// variables or groups may be read after the subject changes. Returns 1.
static int rx_settle(Regexp* rx, char* subject, char* subject_base, char* caller_subject,
                     char* caller_end, int safe_base) {
    rx->cap_base = subject_base;
    rx->cap_limit = caller_end;
    if ((!safe_base && (rx->paren_count > 0 || rx_opts.match_vars_used)) || rx->fold) {
        char* base;
        if (safe_base) {
            base = subject_base;
        } else {
            long length = caller_end - subject_base;
            if (rx->saved_subject && rx->saved_subject == subject_base) {
                base = rx->saved_subject;
            } else {
                base = save_bytes(subject_base, static_cast<int>(length));
                std::free(rx->saved_subject);
                rx->saved_subject = base;
            }
            rx->cap_base = base;
            rx->cap_limit = base + length;
        }
        // Same offsets, now in the kept string.
        char* moved = base + (caller_subject - subject_base);
        for (int i = 0; i <= rx->paren_count; i++) {
            if (!rx->cap_end[i]) continue;
            if (rx->cap_start[i]) rx->cap_start[i] = moved + (rx->cap_start[i] - subject);
            rx->cap_end[i] = moved + (rx->cap_end[i] - subject);
        }
    }
    return 1;
}

int rx_exec(Regexp* rx, char* subject, char* subject_end, char* subject_base, int min_end,
            Str* studied, int safe_base, RxOptions opts, const char* candidate) {
    if (!rx || !subject) fatal_error("NULL regexp parameter");
    rx_cur = rx;
    rx_opts = opts;
    if (subject == subject_base) {
        rx_prev_char = '\n';
    } else {
        rx_prev_char = static_cast<uint8_t>(subject[-1]);
        if (rx_prev_char == '\n' && !rx_opts.multi_line) rx_prev_char = 0;
    }
    if (rx->program[0] != RX_MAGIC) rx_fail("corrupted regexp program");
    if (!rx_stack_floor) rx_find_stack_floor();

    char* const caller_subject = subject;
    char* const caller_end = subject_end;
    if (rx->fold) {
        long n = subject_end - subject;
        rx_folded.resize(n + 1);
        char* copy = rx_folded.data();
        for (long i = 0; i < n; i++) {
            char c = subject[i];
            copy[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        copy[n] = 0;
        subject = copy;
        subject_end = copy + n;
    }

    char* s = subject;
    char* end = subject_end;
    long minlen = 0;
    long dontbother = 0;
    RxDfa* dfa = rx_dfa_of(rx);
    // Two attempts at the end cost less than looking for the must-string.
    bool at_end = !rx_mode.plain && dfa->end_width >= 0 && !rx_opts.multi_line;
    // The pattern is one plain literal: its places are the matches.
    long whole = rx_mode.plain ? 0 : dfa->whole_len;
    Str* must = at_end || whole ? nullptr : rx->must_str;
    if (must && !((rx->anchor & ANCH_BOL) && (!rx_opts.multi_line || rx->must_back < 0))) {
        char* found;
        if (caller_subject == subject_base && studied && (studied->flags & SF_STUDIED) &&
            caller_subject >= studied->ptr && caller_end <= studied->ptr + studied->len) {
            // The study tables cover the whole studied string; look only from the subject on
            // (a global match continues inside it).
            found = study_search(studied, must, caller_subject);
            if (found && found + must->len > caller_end) found = nullptr;
            if (found) found = subject + (found - caller_subject);
        } else {
            found = fbm_search(s, end, must, rx_opts);
        }
        if (!found) {
            must->useful++;
            return 0;
        }
        if (rx->must_back >= 0) {
            s = found - rx->must_back;
            if (s < subject) s = subject;
            minlen = rx->must_back + must->len;
        } else if (--must->useful < 0) {
            str_free(must);
            rx->must_str = nullptr; // not worth checking any more
        } else {
            minlen = must->len;
        }
    }

    rx_bol = subject;
    rx_eol = subject_end;
    rx_till = subject + min_end;
    if (whole) {
        while ((s = fbm_search(s, end, rx->start_str, rx_opts)) != nullptr) {
            rx->last_paren = 0;
            if (s + whole >= rx_till) {
                rx->cap_start[0] = s;
                rx->cap_end[0] = s + whole;
                return rx_settle(rx, subject, subject_base, caller_subject, caller_end, safe_base);
            }
            s++;
        }
        return 0;
    }
    if (at_end) {
        // A match of this width ends at the subject's end or before a newline there: it
        // starts at one of two places. Without groups a failed run leaves nothing.
        long width = dfa->end_width;
        rx->last_paren = 0;
        for (long back = width + 1; back >= width; back--) {
            if (subject_end - s < back || (back > width && subject_end[-1] != '\n')) continue;
            char* at = subject_end - back;
            if (rx_fixed_at(rx->program, at) && at + width >= rx_till) {
                rx->cap_start[0] = at;
                rx->cap_end[0] = at + width;
                return rx_settle(rx, subject, subject_base, caller_subject, caller_end, safe_base);
            }
        }
        return 0;
    }
    size_t need = rx->paren_count + 1u < 10 ? 10 : rx->paren_count + 1u;
    if (rx_try_start.size() < need) {
        rx_try_start.resize(need);
        rx_try_end.resize(need);
    }
    if (dfa->backref) {
        // Nothing of an earlier subject may be read by a back-reference.
        std::fill(rx_try_start.begin(), rx_try_start.end(), nullptr);
        std::fill(rx_try_end.begin(), rx_try_end.end(), nullptr);
    }

    // Without back-references the automaton can say at once that no attempt will succeed;
    // the attempts are then only made to leave the state a failed attempt leaves (the first
    // one does, and the run stops there). A single attempt at the start, or attempts only
    // where the start literal stands, cost less than the scan.
    bool fast = !rx_mode.plain && !dfa->backref;
    rx_closed = false;
    rx_steps = fast && dfa->step_count >= 0 ? dfa : nullptr;
    rx_memo.on = false;
    rx_memo.allowed = fast;
    rx_memo.steps = 0;
    rx_memo.width = static_cast<size_t>(subject_end - subject) + 1;
    rx_memo.rows = fast ? dfa->node_span / 2 + 1 : 0;
    rx_memo.limit = 64 + 4 * rx_memo.width;
    bool one_try = (rx->anchor & ANCH_BOL) && !(rx_opts.multi_line || (rx->anchor & ANCH_IMPLICIT));
    char* gate_from = s; // no match starts before this
    if (fast && dfa->usable && (!rx->start_str || one_try) && rx_gate_worth(dfa)) {
        const char* from = s;
        int verdict = rx_dfa_scan(rx, s, subject, subject_end, rx_prev_char, one_try, rx_opts,
                                  &from, s == caller_subject ? candidate : nullptr);
        if (verdict > 0) gate_from = const_cast<char*>(from);
        rx_closed = verdict == 0;
        if (verdict == 0)
            dfa->gate_score = std::min(dfa->gate_score + 1, 16);
        else if (verdict > 0)
            dfa->gate_score = std::max(dfa->gate_score - 1, -16);
    }

    // Shortens the range of start positions by what a match needs at least.
    auto skip_short_tail = [&]() {
        if (minlen > 0) {
            dontbother = minlen - 1;
            end -= dontbother;
        }
    };

    if (rx->anchor & ANCH_BOL) {
        if (rx_attempt(rx, s)) goto got_it;
        if (rx_closed || !(rx_opts.multi_line || (rx->anchor & ANCH_IMPLICIT))) return 0;
        skip_short_tail();
        if (s > subject) s--;
        for (; s < end; s++) {
            if (*s == '\n' && s + 1 < end && rx_attempt(rx, s + 1)) goto got_it;
        }
        return 0;
    }
    if (rx->start_str && (rx->anchor & ANCH_SKIP)) {
        char c = rx->start_str->ptr[0];
        while (s < end) {
            if (*s != c) {
                s++;
                continue;
            }
            if (rx_attempt(rx, s)) goto got_it;
            while (s < end && *s == c)
                s++;
        }
        return 0;
    }
    if (rx->start_str && (rx->start_str->flags & SF_FBM) && !rx->fold) {
        // (A pattern that is just this literal went to its search above.)
        while ((s = fbm_search(s, end, rx->start_str, rx_opts)) != nullptr) {
            if (rx_attempt(rx, s)) goto got_it;
            s++;
        }
        return 0;
    }
    if (rx->start_str) {
        const char* little = rx->start_str->ptr;
        const char* little_end = little + rx->start_str->len;
        while ((s = mem_search(s, end, little, little_end)) != nullptr) {
            if (rx_attempt(rx, s)) goto got_it;
            s++;
        }
        return 0;
    }
    if (rx->start_class) {
        uint8_t* cls = rx->start_class;
        int kind = rx_kind(cls);
        skip_short_tail();
        if (kind == RN_BOUNDARY || kind == RN_NONBOUNDARY) {
            if (minlen > 0) {
                dontbother++;
                end--;
            }
            if (end < s) return 0; // no room for a match
            bool boundary = kind == RN_BOUNDARY;
            bool word = rx_word_byte(s == subject ? rx_prev_char : static_cast<uint8_t>(s[-1]));
            for (; s < end; s++) {
                bool change = rx_word_byte(static_cast<uint8_t>(*s)) != word;
                if (change) word = !word;
                if (change == boundary) {
                    if (rx_attempt(rx, s)) goto got_it;
                    if (rx_closed) return 0;
                }
            }
            if ((minlen > 0 || word == boundary) && rx_attempt(rx, end)) goto got_it;
            return 0;
        }
        const bool* in = rx_start_set(rx, dfa);
        bool every = !(rx->anchor & ANCH_SKIP);
        bool ready = true;
        while (s < end) {
            if (!in[static_cast<uint8_t>(*s)]) {
                s = rx_find_start(dfa, s + 1, end);
                ready = true;
                continue;
            }
            if (ready) {
                if (rx_attempt(rx, s)) goto got_it;
                if (rx_closed) return 0;
                ready = every;
            }
            s++;
        }
        return 0;
    }
    skip_short_tail();
    // A match must begin with one of the first bytes: an attempt elsewhere fails at once and
    // changes nothing that a later attempt does not change as well (the attempt at the end is
    // always made).
    if (fast && dfa->first_known && !rx_closed) {
        // Positions before gate_from fail, and leave nothing the attempt that succeeds does
        // not replace.
        if (gate_from > s) s = gate_from < end ? gate_from : end;
        while ((s = const_cast<char*>(rx_first_find(dfa, s, end))) < end) {
            if (rx_attempt(rx, s)) goto got_it;
            s++;
        }
    }
    for (; s <= end; s++) {
        if (rx_attempt(rx, s)) goto got_it;
        if (rx_closed) return 0;
    }
    return 0;

got_it:
    return rx_settle(rx, subject, subject_base, caller_subject, caller_end, safe_base);
}
