// Facts for the matcher's fast paths, and a lazily built automaton that decides in one pass
// whether a subject can hold a match at all, so that the backtracker runs only where one
// exists. The automaton follows the node program as a set of threads (a node and, for a
// repeat or a literal, how far it got); its states are made when first reached and kept in a
// bounded cache.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "regex/rx.h"

namespace {

struct Thread {
    uint32_t node;  // offset in the program
    uint32_t count; // bytes of a literal matched, or repeats made (capped at the minimum
                    // when there is no maximum)
    bool operator<(const Thread& o) const {
        return node != o.node ? node < o.node : count < o.count;
    }
    bool operator==(const Thread& o) const { return node == o.node && count == o.count; }
};

// What the zero-width nodes see at a position.
struct Ctx {
    bool prev_nl;   // ^ may pass: the byte before is a newline (or prev_char at bol is)
    bool prev_word; // the byte before is a word byte
    bool at_bol;
    bool at_end;
    bool last;       // one byte is left before the end
    bool any;        // every zero-width test passes (finding the first bytes)
    int ch;          // the byte here, 0 at the end
    bool multi_line; // $ passes before any newline
};

constexpr uint8_t INFO_NL = 1, INFO_WORD = 2, INFO_BOL = 4;
constexpr uint8_t INFO_ANCHORED = 8; // matches start only where the scan starts

uint8_t info_of(int prev, bool at_bol) {
    return static_cast<uint8_t>((prev == '\n' ? INFO_NL : 0) |
                                (rx_word_byte(prev) ? INFO_WORD : 0) | (at_bol ? INFO_BOL : 0));
}

// Whether the one-character `node` takes byte c (not at the end). A repeat counts a NUL as
// \S where a single \S refuses it.
bool one_char(const uint8_t* node, int c, bool repeated) {
    switch (rx_kind(node)) {
    case RN_ANY:
        return c != '\n';
    case RN_CLASS:
        return rx_class_has(node, c);
    case RN_LITERAL:
        return c == node[4];
    case RN_WORD:
        return rx_word_byte(c);
    case RN_NONWORD:
        return !rx_word_byte(c);
    case RN_SPACE:
        return rx_space_byte(c);
    case RN_NONSPACE:
        return (repeated || c != 0) && !rx_space_byte(c);
    case RN_DIGIT:
        return rx_digit_byte(c);
    case RN_NONDIGIT:
        return !rx_digit_byte(c);
    default:
        return false;
    }
}

bool is_one_char(int kind) {
    return kind == RN_ANY || kind == RN_CLASS || kind == RN_LITERAL || kind == RN_WORD ||
           kind == RN_NONWORD || kind == RN_SPACE || kind == RN_NONSPACE || kind == RN_DIGIT ||
           kind == RN_NONDIGIT;
}

uint32_t next_of(const uint8_t* prog, uint32_t at) {
    const uint8_t* n = rx_next(const_cast<uint8_t*>(prog + at));
    return n ? static_cast<uint32_t>(n - prog) : 0;
}

struct Repeat {
    uint32_t lo, hi;   // hi RX_INFINITY: no maximum
    const uint8_t* op; // the repeated one-character node
};

Repeat repeat_of(const uint8_t* node) {
    switch (rx_kind(node)) {
    case RN_STAR:
        return {0, RX_INFINITY, node + 4};
    case RN_PLUS:
        return {1, RX_INFINITY, node + 4};
    default:
        return {static_cast<uint32_t>(rx_arg(node, 3)), static_cast<uint32_t>(rx_arg(node, 5)),
                node + 8};
    }
}

// Follows the zero-width steps from the given threads in context `ctx`: the threads that
// stop before a consuming node go to `out`; reaching RN_END sets the result.
bool closure(const uint8_t* prog, const std::vector<Thread>& from, const Ctx& ctx,
             std::vector<Thread>& out) {
    std::vector<Thread> stack(from.rbegin(), from.rend());
    std::unordered_set<uint64_t> seen;
    bool accept = false;
    out.clear();
    while (!stack.empty()) {
        Thread t = stack.back();
        stack.pop_back();
        if (!seen.insert(static_cast<uint64_t>(t.node) << 32 | t.count).second) continue;
        const uint8_t* node = prog + t.node;
        uint32_t next = next_of(prog, t.node);
        bool pass = true;
        switch (rx_kind(node)) {
        case RN_END:
            accept = true;
            continue;
        case RN_BOL:
            pass = ctx.any || (ctx.prev_nl && (ctx.at_bol || !ctx.at_end));
            break;
        case RN_EOL:
            pass = ctx.any ||
                   ((ctx.at_end || ctx.ch == '\n') && (ctx.multi_line || ctx.at_end || ctx.last));
            break;
        case RN_BOUNDARY:
        case RN_NONBOUNDARY: {
            bool differ = ctx.prev_word != (!ctx.at_end && rx_word_byte(ctx.ch));
            pass = ctx.any || differ == (rx_kind(node) == RN_BOUNDARY);
            break;
        }
        case RN_BRANCH:
            if (next && rx_kind(prog + next) == RN_BRANCH) stack.push_back({next, 0});
            next = t.node + 4;
            break;
        case RN_STAR:
        case RN_PLUS:
        case RN_COUNT: {
            Repeat r = repeat_of(node);
            if (r.hi == RX_INFINITY || t.count < r.hi) out.push_back(t);
            pass = t.count >= r.lo;
            break;
        }
        case RN_OPEN:
        case RN_CLOSE:
        case RN_BACK:
        case RN_NOTHING:
            break;
        default: // a consuming node
            out.push_back(t);
            continue;
        }
        if (pass && next) stack.push_back({next, 0});
    }
    return accept;
}

// The threads after the consuming threads `at` take byte c.
void step(const uint8_t* prog, const std::vector<Thread>& at, int c, std::vector<Thread>& out) {
    out.clear();
    for (const Thread& t : at) {
        const uint8_t* node = prog + t.node;
        int kind = rx_kind(node);
        if (kind == RN_LITERAL) {
            if (node[4 + t.count] != c) continue;
            if (t.count + 1 < node[3])
                out.push_back({t.node, t.count + 1});
            else
                out.push_back({next_of(prog, t.node), 0});
        } else if (kind == RN_STAR || kind == RN_PLUS || kind == RN_COUNT) {
            Repeat r = repeat_of(node);
            if (one_char(r.op, c, true))
                out.push_back(
                    {t.node, r.hi == RX_INFINITY ? std::min(t.count + 1, r.lo) : t.count + 1});
        } else if (one_char(node, c, false)) {
            out.push_back({next_of(prog, t.node), 0});
        }
    }
}

constexpr uint32_t RX_START = 1; // the first node, after the magic byte

// The program is one alternative: its top branch is followed by the end.
bool one_alternative(const uint8_t* prog) {
    uint32_t after = next_of(prog, RX_START);
    return rx_kind(prog + RX_START) == RN_BRANCH && after && rx_kind(prog + after) == RN_END;
}

constexpr int32_t UNKNOWN = -1;
constexpr int32_t MATCH = -2;
constexpr int32_t DEAD = -3; // no thread left: no match can follow
// A transition into a bare state (only the start thread waits: nothing begun) is stored as
// BARE - state, so that the walk stops there and skips ahead to the next possible first byte.
constexpr int32_t BARE = -4;
constexpr size_t MAX_STATES = 2048;
constexpr int MAX_RESETS = 8; // cache refills in one scan before the scan gives up

} // namespace

struct RxDfa::Step {
    bool in[256];
    uint32_t lo, hi; // hi RX_INFINITY: no maximum
};

namespace {

// The steps of a program without groups or zero-width nodes whose repeats are each followed
// by a step that cannot take what the repeat takes: the greedy count is then the only one the
// backtracker can continue from, so one pass finds its match. Empty when there is none.
std::vector<RxDfa::Step> onepass_steps(const uint8_t* prog) {
    std::vector<RxDfa::Step> steps;
    uint32_t at = RX_START + 4;
    if (!one_alternative(prog)) return {};
    auto add = [&](const uint8_t* node, uint32_t lo, uint32_t hi, bool repeated, int offset) {
        RxDfa::Step st;
        for (int c = 0; c < 256; c++)
            st.in[c] =
                rx_kind(node) == RN_LITERAL ? c == node[4 + offset] : one_char(node, c, repeated);
        st.lo = lo;
        st.hi = hi;
        steps.push_back(st);
    };
    for (;;) {
        const uint8_t* node = prog + at;
        int kind = rx_kind(node);
        if (kind == RN_END) break;
        if (kind == RN_LITERAL) {
            for (int i = 0; i < node[3]; i++)
                add(node, 1, 1, false, i);
        } else if (kind == RN_STAR || kind == RN_PLUS || kind == RN_COUNT) {
            Repeat r = repeat_of(node);
            add(r.op, r.lo, r.hi, true, 0);
        } else if (is_one_char(kind)) {
            add(node, 1, 1, false, 0);
        } else if (kind != RN_NOTHING) {
            return {};
        }
        at = next_of(prog, at);
        if (!at) return {};
    }
    for (size_t i = 0; i + 1 < steps.size(); i++) {
        if (steps[i].lo >= steps[i].hi) continue; // a fixed count gives nothing back
        if (steps[i + 1].lo == 0) return {};
        for (int c = 0; c < 256; c++)
            if (steps[i].in[c] && steps[i + 1].in[c]) return {};
    }
    return steps;
}

// A program that is a choice of two to eight literals, each ending the match: alts and
// alt_count, with step_count 0.
void find_literal_choice(const uint8_t* prog, RxDfa* d) {
    int count = 0;
    uint32_t at = RX_START;
    for (; at && rx_kind(prog + at) == RN_BRANCH; at = next_of(prog, at)) {
        uint32_t lit = at + 4;
        uint32_t after = next_of(prog, lit);
        if (count == 8 || rx_kind(prog + lit) != RN_LITERAL || !after ||
            rx_kind(prog + after) != RN_END)
            return;
        d->alts[count++] = prog + lit;
    }
    if (count < 2 || !at || rx_kind(prog + at) != RN_END) return;
    d->alt_count = count;
    d->step_count = 0;
    d->pairs = count <= 3;
    for (int i = 0; i < 3; i++) {
        const uint8_t* lit = d->alts[i < count ? i : 0];
        if (lit[3] < 2) d->pairs = false;
        d->pair_first[i] = lit[4];
        d->pair_second[i] = lit[5];
    }
}

// The width of a program of one-byte steps and literals that ends in $ (before END), or -1.
long end_anchored_width(const uint8_t* prog) {
    if (!one_alternative(prog)) return -1;
    long width = 0;
    bool at_eol = false;
    for (uint32_t at = RX_START + 4; at; at = next_of(prog, at)) {
        const uint8_t* node = prog + at;
        int kind = rx_kind(node);
        if (kind == RN_END) return at_eol ? width : -1;
        if (at_eol) return -1; // something after the $
        if (kind == RN_EOL)
            at_eol = true;
        else if (kind == RN_LITERAL)
            width += node[3];
        else if (is_one_char(kind))
            width++;
        else if (kind != RN_NOTHING)
            return -1;
    }
    return -1;
}

// Where the automaton may jump ahead: the longest literal that every match passes through, with
// the most bytes a match can take before it (bounded: no loop and no open repeat on the way).
void find_required_literal(const uint8_t* prog, RxDfa* d) {
    std::vector<uint32_t> nodes;
    {
        std::vector<uint32_t> todo{RX_START};
        std::unordered_set<uint32_t> seen;
        while (!todo.empty()) {
            uint32_t at = todo.back();
            todo.pop_back();
            if (!seen.insert(at).second) continue;
            nodes.push_back(at);
            for (uint32_t to : {next_of(prog, at), rx_kind(prog + at) == RN_BRANCH ? at + 4 : 0})
                if (to) todo.push_back(to);
        }
    }
    if (nodes.size() > 200) return;
    // The nodes a thread reaches from `at` without consuming anything or passing `cut`, and
    // how many bytes the node at `at` takes at most (-1: no bound).
    auto edges = [&](uint32_t at, std::vector<uint32_t>& out) {
        out.clear();
        const uint8_t* node = prog + at;
        uint32_t next = next_of(prog, at);
        switch (rx_kind(node)) {
        case RN_END:
            break;
        case RN_BRANCH:
            out.push_back(at + 4);
            if (next && rx_kind(prog + next) == RN_BRANCH) out.push_back(next);
            break;
        default:
            if (next) out.push_back(next);
        }
    };
    // How many bytes the node at `at` takes at most (-1: no bound), or at least.
    auto width = [&](uint32_t at, bool most) -> long {
        const uint8_t* node = prog + at;
        int kind = rx_kind(node);
        if (kind == RN_LITERAL) return node[3];
        if (kind == RN_STAR || kind == RN_PLUS || kind == RN_COUNT) {
            Repeat r = repeat_of(node);
            if (!most) return static_cast<long>(r.lo);
            return r.hi == RX_INFINITY ? -1 : static_cast<long>(r.hi);
        }
        return is_one_char(kind) ? 1 : 0;
    };
    std::vector<uint32_t> out;
    for (uint32_t lit : nodes) {
        const uint8_t* node = prog + lit;
        if (rx_kind(node) != RN_LITERAL || node[3] <= d->lit_len) continue;
        // Every path to the end passes through it.
        std::vector<uint32_t> todo{RX_START};
        std::unordered_set<uint32_t> seen{lit};
        bool bypass = false;
        while (!todo.empty() && !bypass) {
            uint32_t at = todo.back();
            todo.pop_back();
            if (!seen.insert(at).second) continue;
            if (rx_kind(prog + at) == RN_END) bypass = true;
            edges(at, out);
            todo.insert(todo.end(), out.begin(), out.end());
        }
        if (bypass) continue;
        // The longest (or shortest) way to it, relaxing the edges until nothing changes; a
        // longest one that still grows after as many rounds as there are nodes runs through a
        // loop.
        auto distance = [&](bool most) -> long {
            std::unordered_map<uint32_t, long> dist{{RX_START, 0}};
            bool changed = true;
            for (size_t round = 0; changed; round++) {
                changed = false;
                if (round > nodes.size()) return -1;
                for (uint32_t at : nodes) {
                    auto it = dist.find(at);
                    if (at == lit || it == dist.end()) continue;
                    long w = width(at, most);
                    if (w < 0) return -1;
                    long to_dist = it->second + w;
                    edges(at, out);
                    for (uint32_t to : out) {
                        auto t = dist.find(to);
                        if (t == dist.end() || (most ? t->second < to_dist : t->second > to_dist)) {
                            dist[to] = to_dist;
                            changed = true;
                        }
                    }
                }
            }
            auto at_lit = dist.find(lit);
            return at_lit == dist.end() ? -1 : at_lit->second;
        };
        long far = distance(true);
        if (far < 0 || far > 255) continue;
        d->lit_len = node[3];
        d->lit_back = static_cast<int>(far);
        d->lit_fixed = distance(false) == far;
        std::memcpy(d->lit, node + 4, static_cast<size_t>(node[3]));
    }
}

} // namespace

// The first literal of a choice that stands at `at` is the backtracker's match.
[[gnu::noinline]] static const char* literal_choice(const RxDfa* d, const char* at,
                                                    const char* eol) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(at);
    size_t room = static_cast<size_t>(eol - at);
    for (int i = 0; i < d->alt_count; i++) {
        const uint8_t* lit = d->alts[i];
        size_t n = lit[3];
        if (room < n) continue;
        size_t k = 0;
        while (k < n && lit[4 + k] == p[k]) // literals are short: no call
            k++;
        if (k == n) return at + n;
    }
    return nullptr;
}

const char* rx_onepass(const RxDfa* d, const char* at, const char* eol) {
    if (__builtin_expect(d->alt_count != 0, 0)) return literal_choice(d, at, eol);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(at);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(eol);
    for (int i = 0; i < d->step_count; i++) {
        const RxDfa::Step& st = d->steps[i];
        if (st.lo == 1 && st.hi == 1) { // one byte
            if (p == end || !st.in[*p]) return nullptr;
            p++;
            continue;
        }
        const uint8_t* limit =
            st.hi != RX_INFINITY && st.hi < static_cast<size_t>(end - p) ? p + st.hi : end;
        const uint8_t* q = p;
        while (q < limit && st.in[*q])
            q++;
        if (static_cast<size_t>(q - p) < st.lo) return nullptr;
        p = q;
    }
    return reinterpret_cast<const char*>(p);
}

// States: a sorted set of threads waiting before their next node (the start thread always
// among them, since a match may start at any position) and what the position before saw.
struct RxDfa::Cache {
    std::vector<std::vector<Thread>> sets;
    std::vector<uint8_t> info;
    std::vector<int32_t> next;      // 256 per state
    std::vector<int32_t> next_last; // the same for the subject's last byte
    std::vector<int8_t> end_match;  // whether a match ends at the subject's end (-1: unknown)
    std::vector<uint8_t> bare;      // only the start thread waits (see BARE)
    bool skip = false;              // bare states skip to the next first byte
    std::unordered_map<std::string, int32_t> index;
    int32_t start[16]; // the start state for each `info`
    bool multi_line = false;

    Cache() { clear(); }

    void clear() {
        sets.clear();
        info.clear();
        next.clear();
        next_last.clear();
        end_match.clear();
        bare.clear();
        index.clear();
        std::fill(std::begin(start), std::end(start), UNKNOWN);
    }

    int32_t intern(std::vector<Thread>& set, uint8_t inf) {
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        std::string key(reinterpret_cast<const char*>(set.data()), set.size() * sizeof(Thread));
        key += static_cast<char>(inf);
        auto it = index.find(key);
        if (it != index.end()) return it->second;
        int32_t id = static_cast<int32_t>(sets.size());
        sets.push_back(set);
        info.push_back(inf);
        next.resize(next.size() + 256, UNKNOWN);
        next_last.resize(next_last.size() + 256, UNKNOWN);
        end_match.push_back(-1);
        bare.push_back(skip && !(inf & INFO_ANCHORED) && set.size() == 1 &&
                       set[0].node == RX_START && set[0].count == 0);
        index.emplace(std::move(key), id);
        return id;
    }
};

namespace {

// The state after `state` reads byte c (not the last byte when `last` is false), MATCH when a
// match ends before c.
int32_t transition(const uint8_t* prog, RxDfa::Cache& cache, int32_t state, int c, bool last) {
    uint8_t inf = cache.info[state];
    Ctx ctx{
        (inf & INFO_NL) != 0, (inf & INFO_WORD) != 0, (inf & INFO_BOL) != 0, false, last, false, c,
        cache.multi_line};
    std::vector<Thread> consuming, after;
    if (closure(prog, cache.sets[state], ctx, consuming)) return MATCH;
    step(prog, consuming, c, after);
    if (inf & INFO_ANCHORED) {
        if (after.empty()) return DEAD;
    } else {
        after.push_back({RX_START, 0});
    }
    return cache.intern(after, static_cast<uint8_t>(info_of(c, false) | (inf & INFO_ANCHORED)));
}

// The first position in p..stop whose byte may begin a match (stop when none).
const uint8_t* skip_to_first(const RxDfa* d, const uint8_t* p, const uint8_t* stop) {
#if defined(__x86_64__) || defined(__SSE2__)
    if (d->first_count <= 3) {
        __m128i a = _mm_set1_epi8(static_cast<char>(d->first_bytes[0]));
        __m128i b = _mm_set1_epi8(static_cast<char>(d->first_bytes[1]));
        __m128i c = _mm_set1_epi8(static_cast<char>(d->first_bytes[2]));
        for (; stop - p >= 16; p += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b)),
                                       _mm_cmpeq_epi8(x, c));
            if (int mask = _mm_movemask_epi8(hit))
                return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
#endif
    while (p < stop && !d->first[*p])
        p++;
    return p;
}

// The first place of the required literal in p..end, or null: its first and last bytes are
// tested 16 positions at a time, then the bytes between.
const uint8_t* find_literal(const RxDfa* d, const uint8_t* p, const uint8_t* end) {
    size_t n = static_cast<size_t>(d->lit_len);
    if (static_cast<size_t>(end - p) < n) return nullptr;
    const uint8_t* last = end - n; // the last start
    const uint8_t* lit = d->lit;
    auto whole = [&](const uint8_t* q) {
        for (size_t k = 1; k + 1 < n; k++)
            if (q[k] != lit[k]) return false;
        return true;
    };
#if defined(__x86_64__) || defined(__SSE2__)
    __m128i a = _mm_set1_epi8(static_cast<char>(lit[0]));
    __m128i b = _mm_set1_epi8(static_cast<char>(lit[n - 1]));
    for (; last - p >= 15; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
        for (unsigned mask = static_cast<unsigned>(
                 _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b))));
             mask; mask &= mask - 1) {
            const uint8_t* q = p + __builtin_ctz(mask);
            if (whole(q)) return q;
        }
    }
#endif
    for (; p <= last; p++)
        if (p[0] == lit[0] && p[n - 1] == lit[n - 1] && whole(p)) return p;
    return nullptr;
}

// With the required literal at a fixed distance from the match start: whether a match may
// start at q (its first byte may begin one and the literal stands at that distance; the
// literal's first and last bytes were tested already).
inline bool candidate_at(const RxDfa* d, const uint8_t* q) {
    if (!d->first[*q]) return false;
    const uint8_t* at = q + d->lit_back;
    for (int i = 1; i + 1 < d->lit_len; i++)
        if (at[i] != d->lit[i]) return false;
    return true;
}

// The first candidate among the starts p + bit for the bits of `mask`, or null.
inline const uint8_t* candidate_in(const RxDfa* d, const uint8_t* p, unsigned mask) {
    for (; mask; mask &= mask - 1)
        if (candidate_at(d, p + __builtin_ctz(mask))) return p + __builtin_ctz(mask);
    return nullptr;
}

#if defined(__x86_64__) || defined(__SSE2__)
// Candidates 16 starts at a time over p..last (at least 16 starts): the first byte (when the
// first bytes are few) and the literal's first and last bytes. The last block overlaps the
// one before it so that only bytes inside the subject are read.
const uint8_t* candidates_sse2(const RxDfa* d, const uint8_t* p, const uint8_t* last) {
    size_t k = static_cast<size_t>(d->lit_back);
    size_t z = k + static_cast<size_t>(d->lit_len) - 1;
    __m128i a = _mm_set1_epi8(static_cast<char>(d->lit[0]));
    __m128i b = _mm_set1_epi8(static_cast<char>(d->lit[d->lit_len - 1]));
    bool few = d->first_count <= 3;
    __m128i f0 = _mm_set1_epi8(static_cast<char>(d->first_bytes[0]));
    __m128i f1 = _mm_set1_epi8(static_cast<char>(d->first_bytes[1]));
    __m128i f2 = _mm_set1_epi8(static_cast<char>(d->first_bytes[2]));
    auto block = [&](const uint8_t* q) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + z));
        __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b));
        if (few) {
            __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            hit = _mm_and_si128(
                hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(f, f0), _mm_cmpeq_epi8(f, f1)),
                                  _mm_cmpeq_epi8(f, f2)));
        }
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    for (; last - p >= 15; p += 16)
        if (const uint8_t* c = candidate_in(d, p, block(p))) return c;
    if (p > last) return nullptr;
    const uint8_t* q = last - 15; // starts before p were tested already
    return candidate_in(d, q, block(q) & (~0u << (p - q)));
}

// The same 32 starts at a time, for processors that have AVX2 (checked at run time).
__attribute__((target("avx2"))) const uint8_t* candidates_avx2(const RxDfa* d, const uint8_t* p,
                                                               const uint8_t* last) {
    size_t k = static_cast<size_t>(d->lit_back);
    size_t z = k + static_cast<size_t>(d->lit_len) - 1;
    __m256i a = _mm256_set1_epi8(static_cast<char>(d->lit[0]));
    __m256i b = _mm256_set1_epi8(static_cast<char>(d->lit[d->lit_len - 1]));
    bool few = d->first_count <= 3;
    __m256i f0 = _mm256_set1_epi8(static_cast<char>(d->first_bytes[0]));
    __m256i f1 = _mm256_set1_epi8(static_cast<char>(d->first_bytes[1]));
    __m256i f2 = _mm256_set1_epi8(static_cast<char>(d->first_bytes[2]));
    auto block = [&](const uint8_t* q) __attribute__((target("avx2"))) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + z));
        __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b));
        if (few) {
            __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
            hit = _mm256_and_si256(hit, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(f, f0),
                                                                        _mm256_cmpeq_epi8(f, f1)),
                                                        _mm256_cmpeq_epi8(f, f2)));
        }
        return static_cast<unsigned>(_mm256_movemask_epi8(hit));
    };
    for (; last - p >= 31; p += 32)
        if (const uint8_t* c = candidate_in(d, p, block(p))) return c;
    if (p > last) return nullptr;
    const uint8_t* q = last - 31;
    return candidate_in(d, q, block(q) & (~0u << (p - q)));
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

// With the required literal at a fixed distance from the match start: the first position in
// p..end where a match may start (see candidate_at), or null.
const uint8_t* find_candidate(const RxDfa* d, const uint8_t* p, const uint8_t* end) {
    size_t n = static_cast<size_t>(d->lit_len);
    size_t k = static_cast<size_t>(d->lit_back);
    if (static_cast<size_t>(end - p) < n + k) return nullptr;
    const uint8_t* last = end - n - k; // the last start
#if defined(__x86_64__) || defined(__SSE2__)
    if (last - p >= 31 && have_avx2) return candidates_avx2(d, p, last);
    if (last - p >= 15) return candidates_sse2(d, p, last);
#endif
    for (; p <= last; p++)
        if (p[k] == d->lit[0] && p[k + n - 1] == d->lit[n - 1] && candidate_at(d, p)) return p;
    return nullptr;
}

// The encoded transition to `state` (its row, or BARE - state).
int32_t encode(const RxDfa::Cache& cache, int32_t state) {
    if (state < 0) return state;
    return cache.bare[state] ? BARE - state : state * 256;
}

} // namespace

RxDfa* rx_dfa_build(Regexp* rx) {
    RxDfa* d = new RxDfa();
    rx->dfa = d;
    const uint8_t* prog = rx->program;
    // Walk every node reachable from the start.
    std::vector<uint32_t> todo{1};
    std::unordered_set<uint32_t> seen;
    bool usable = true;
    uint32_t span = 2;
    while (!todo.empty()) {
        uint32_t at = todo.back();
        todo.pop_back();
        if (!seen.insert(at).second) continue;
        span = std::max(span, at + 1);
        const uint8_t* node = prog + at;
        int kind = rx_kind(node);
        uint32_t next = next_of(prog, at);
        if (kind != RN_END && !next)
            usable = false; // the executor stops on such a program; leave it to it
        if (next) todo.push_back(next);
        switch (kind) {
        case RN_BACKREF:
            d->backref = true;
            usable = false;
            break;
        case RN_BRANCH:
            todo.push_back(at + 4);
            break;
        case RN_STAR:
        case RN_PLUS:
        case RN_COUNT: {
            const uint8_t* op = repeat_of(node).op;
            if (!is_one_char(rx_kind(op)) || (rx_kind(op) == RN_LITERAL && op[3] != 1))
                usable = false; // the executor reports it when it gets there
            break;
        }
        default:
            if (kind > RN_CLOSE) usable = false;
            break;
        }
    }
    d->usable = usable;
    d->node_span = span;
    d->step_count = -1;
    if (usable) find_required_literal(prog, d);
    d->end_width = usable && rx->paren_count == 0 ? end_anchored_width(prog) : -1;
    if (usable && rx->paren_count == 0) {
        std::vector<RxDfa::Step> steps = onepass_steps(prog);
        if (!steps.empty()) {
            d->steps = new RxDfa::Step[steps.size()];
            std::copy(steps.begin(), steps.end(), d->steps);
            d->step_count = static_cast<int>(steps.size());
        } else {
            find_literal_choice(prog, d);
        }
    }
    const uint8_t* lit = prog + RX_START + 4;
    if (one_alternative(prog) && rx_kind(lit) == RN_LITERAL &&
        next_of(prog, static_cast<uint32_t>(lit - prog)) &&
        rx_kind(prog + next_of(prog, static_cast<uint32_t>(lit - prog))) == RN_END)
        d->literal_len = lit[3];
    Str* start = rx->start_str;
    if (d->literal_len && !rx->fold && start && (start->flags & SF_FBM) &&
        !(rx->anchor & (ANCH_BOL | ANCH_SKIP)) && static_cast<long>(start->len) == d->literal_len)
        d->whole_len = d->literal_len;
    // First bytes: every zero-width test passing, the consuming nodes reachable from the start.
    if (usable) {
        std::vector<Thread> consuming;
        Ctx any{false, false, false, false, false, true, 0, false};
        d->first_known = !closure(prog, {{1, 0}}, any, consuming);
        for (int c = 0; c < 256 && d->first_known; c++) {
            std::vector<Thread> after;
            step(prog, consuming, c, after);
            d->first[c] = !after.empty();
            if (d->first[c] && d->first_count++ < 3)
                d->first_bytes[d->first_count - 1] = static_cast<uint8_t>(c);
        }
        for (int i = d->first_count; i > 0 && i < 3; i++)
            d->first_bytes[i] = d->first_bytes[0];
    }
    d->candidates_first = d->lit_fixed && d->first_known && !d->backref && !rx->fold &&
                          !rx->start_str && !rx->start_class && !(rx->anchor & ANCH_BOL);
    return d;
}

void rx_dfa_free(Regexp* rx) {
    if (!rx->dfa) return;
    delete rx->dfa->cache;
    delete[] rx->dfa->steps;
    delete rx->dfa;
    rx->dfa = nullptr;
}

int rx_dfa_scan(Regexp* rx, const char* s, const char* bol, const char* eol, int prev_char,
                bool anchored, RxOptions opts, const char** from, const char* known) {
    RxDfa* d = rx_dfa_of(rx);
    if (!d->usable) return -1;
    // Every match starts at a candidate: a subject without one is ruled out at once.
    const uint8_t* candidate = reinterpret_cast<const uint8_t*>(known);
    bool candidates = d->lit_fixed && d->first_known;
    if (candidates && !anchored && !candidate) {
        candidate = find_candidate(d, reinterpret_cast<const uint8_t*>(s),
                                   reinterpret_cast<const uint8_t*>(eol));
        if (!candidate) return 0;
    }
    if (!d->cache) d->cache = new RxDfa::Cache();
    RxDfa::Cache& cache = *d->cache;
    const uint8_t* prog = rx->program;
    if (cache.multi_line != opts.multi_line || cache.sets.size() >= MAX_STATES) {
        cache.clear();
        cache.multi_line = opts.multi_line;
    }
    cache.skip = d->first_known;
    int resets = 0;
    auto start_state = [&](uint8_t inf) {
        if (cache.start[inf] == UNKNOWN) {
            std::vector<Thread> start{{RX_START, 0}};
            cache.start[inf] = cache.intern(start, inf);
        }
        return cache.start[inf];
    };
    uint8_t inf = s == bol ? info_of(prev_char, true) : info_of(static_cast<uint8_t>(s[-1]), false);
    if (anchored) inf |= INFO_ANCHORED;
    int32_t state = start_state(inf);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(eol);
    const uint8_t* stop = end - 1;   // the last byte is read apart
    const uint8_t* lit_at = nullptr; // the required literal's next place, once looked for
    while (p < stop) {
        if (cache.bare[state]) {
            // Nothing begun: no match starts before the next place of the required literal
            // less the most a match takes before it.
            const uint8_t* q = p;
            if (candidates) {
                // Where a first byte stands with the literal at its distance.
                if (!candidate || candidate < p) candidate = find_candidate(d, p, end);
                if (!candidate) return 0;
                q = candidate;
            } else if (d->lit_len) {
                if (!lit_at || lit_at < p) {
                    lit_at = find_literal(d, p, end);
                    if (!lit_at) return 0;
                }
                if (lit_at - p > d->lit_back) q = lit_at - d->lit_back;
            }
            if (!candidates) q = skip_to_first(d, q, stop);
            // Every thread begun before q is dead and none reached the end: a match found
            // from here on starts at q or later.
            if (from) *from = reinterpret_cast<const char*>(q);
            if (q != p) {
                p = q;
                state = start_state(info_of(p[-1], false));
                if (p == stop) break;
            }
        }
        // Known transitions hold the next state's row (state * 256).
        const int32_t* table = cache.next.data();
        int32_t row = state * 256;
        int32_t nx;
        while ((nx = table[row + *p]) >= 0 && ++p < stop)
            row = nx;
        if (nx >= 0) {
            state = nx / 256;
            break;
        }
        state = row / 256;
        if (nx <= BARE) {
            state = BARE - nx;
            p++;
            continue;
        }
        if (nx == MATCH) return 1;
        if (nx == DEAD) return 0;
        if (cache.sets.size() >= MAX_STATES) {
            // Full: start over with only the current state.
            if (++resets > MAX_RESETS) return -1;
            std::vector<Thread> keep = cache.sets[state];
            uint8_t keep_info = cache.info[state];
            cache.clear();
            cache.multi_line = opts.multi_line;
            state = cache.intern(keep, keep_info);
        }
        nx = transition(prog, cache, state, *p, false);
        cache.next[static_cast<size_t>(state) * 256 + *p] = encode(cache, nx);
        if (nx == MATCH) return 1;
        if (nx == DEAD) return 0;
        state = nx;
        p++;
    }
    if (p < end) { // the last byte: $ may pass before a final newline
        int32_t nx = cache.next_last[static_cast<size_t>(state) * 256 + *p];
        if (nx == UNKNOWN) {
            nx = transition(prog, cache, state, *p, true);
            cache.next_last[static_cast<size_t>(state) * 256 + *p] = nx;
        }
        if (nx == MATCH) return 1;
        if (nx == DEAD) return 0;
        state = nx;
    }
    if (cache.end_match[state] < 0) {
        uint8_t last_info = cache.info[state];
        Ctx at_end{(last_info & INFO_NL) != 0,
                   (last_info & INFO_WORD) != 0,
                   (last_info & INFO_BOL) != 0,
                   true,
                   false,
                   false,
                   0,
                   cache.multi_line};
        std::vector<Thread> consuming;
        cache.end_match[state] = closure(prog, cache.sets[state], at_end, consuming) ? 1 : 0;
    }
    return cache.end_match[state];
}

const char* rx_literal_find(const RxDfa* d, const char* p, const char* end) {
    return reinterpret_cast<const char*>(find_literal(d, reinterpret_cast<const uint8_t*>(p),
                                                      reinterpret_cast<const uint8_t*>(end)));
}

bool rx_fixed_at(const uint8_t* prog, const char* at) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(at);
    for (uint32_t n = RX_START + 4;; n = next_of(prog, n)) {
        const uint8_t* node = prog + n;
        int kind = rx_kind(node);
        if (kind == RN_EOL) return true;
        if (kind == RN_LITERAL) {
            for (int i = 0; i < node[3]; i++)
                if (*p++ != node[4 + i]) return false;
        } else if (kind != RN_NOTHING && !one_char(node, *p++, false)) {
            return false;
        }
    }
}

const char* rx_first_find(const RxDfa* d, const char* p, const char* end) {
    const uint8_t* q = reinterpret_cast<const uint8_t*>(p);
    const uint8_t* stop = reinterpret_cast<const uint8_t*>(end);
    if (!d->pairs) return reinterpret_cast<const char*>(skip_to_first(d, q, stop));
    auto pair_at = [&](const uint8_t* r) {
        for (int i = 0; i < 3; i++)
            if (r[0] == d->pair_first[i] && r[1] == d->pair_second[i]) return true;
        return false;
    };
#if defined(__x86_64__) || defined(__SSE2__)
    // Sixteen places at a time: a byte and the one after it against each pair.
    __m128i a0 = _mm_set1_epi8(static_cast<char>(d->pair_first[0]));
    __m128i b0 = _mm_set1_epi8(static_cast<char>(d->pair_second[0]));
    __m128i a1 = _mm_set1_epi8(static_cast<char>(d->pair_first[1]));
    __m128i b1 = _mm_set1_epi8(static_cast<char>(d->pair_second[1]));
    __m128i a2 = _mm_set1_epi8(static_cast<char>(d->pair_first[2]));
    __m128i b2 = _mm_set1_epi8(static_cast<char>(d->pair_second[2]));
    for (; stop - q >= 17; q += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(x, a0), _mm_cmpeq_epi8(y, b0)),
                                      _mm_and_si128(_mm_cmpeq_epi8(x, a1), _mm_cmpeq_epi8(y, b1))),
                         _mm_and_si128(_mm_cmpeq_epi8(x, a2), _mm_cmpeq_epi8(y, b2)));
        if (int mask = _mm_movemask_epi8(hit))
            return reinterpret_cast<const char*>(q + __builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; stop - q >= 2; q++)
        if (pair_at(q)) return reinterpret_cast<const char*>(q);
    return end;
}

const char* rx_candidate_find(const RxDfa* d, const char* p, const char* end) {
    return reinterpret_cast<const char*>(find_candidate(d, reinterpret_cast<const uint8_t*>(p),
                                                        reinterpret_cast<const uint8_t*>(end)));
}
