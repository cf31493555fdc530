// The regular-expression compiler: two passes over the pattern text (the first only measures
// the program, the second emits it into a block of exactly that size), then the analysis that
// finds the facts the executor's fast paths use.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/message.h"
#include "regex/fbm.h"
#include "regex/rx.h"

// Piece flags.
constexpr int RXF_WIDTH = 1;  // always consumes at least one character
// RXF_SIMPLE picks the quantifier form: a simple operand gets one STAR, PLUS or COUNT node
// inserted in front of it, while anything else is built from BRANCH and BACK loops. \b, \B and
// back-references are simple but lack RXF_WIDTH.
constexpr int RXF_SIMPLE = 2; // one node matching exactly one character

// Kept far below zero so that adding literal lengths still leaves a negative offset, while the
// difference between two such offsets still shows whether literals are adjacent.
constexpr int RX_NOT_FIXED = -1000000; // offset from the match start is not known

// Compile state: one compilation at a time, reset at the start of each.
static std::string rx_original; // the text as written (messages, restoring rewrites)
// Pass 1 may overwrite repeat counts in place here. rx_compile copies rx_original back when
// rx_rewrote is set, so pass 2 rewrites the same way and emits exactly the measured bytes.
static std::string rx_work;     // working copy; counted repeats of groups rewrite it
static char* rx_parse;          // parse position in rx_work
static char* rx_end;            // end of the text
static int rx_npar;             // group counter
// Every emitting helper tests this pointer: when it is null they only add to rx_size and skip all
// linking.
static uint8_t* rx_emit;        // emit position; null while measuring
static uint8_t* rx_prog;        // start of the program being emitted
// In pass 2 this is the capacity of the program block, checked before every write.
static long rx_size;            // measured size
static int rx_fold;
static int rx_rewrote;
static int rx_saw_backref;
// Returned by rx_node while measuring. rx_tail, rx_optail and rx_insert return before touching
// nodes when nothing is being emitted, so its contents are never used.
static uint8_t rx_dummy[8]; // what nodes are while measuring

// Messages quote the pattern as written, not the working copy that counted repeats may have
// rewritten.
[[noreturn]] static void rx_fail(const char* message) {
    fatal_error("/%s/: %s", rx_original.c_str(), message);
}

// Lets callers compare the kind of a possibly missing next node without a separate null check.
static int rx_kind_of(uint8_t* node) {
    return node ? rx_kind(node) : -1;
}

// These kinds consume exactly one character, so the analysis advances the fixed offset and the
// minimum length by one for each.
static bool rx_one_char(int kind) {
    switch (kind) {
    case RN_ANY:
    case RN_CLASS:
    case RN_WORD:
    case RN_NONWORD:
    case RN_SPACE:
    case RN_NONSPACE:
    case RN_DIGIT:
    case RN_NONDIGIT:
        return true;
    }
    return false;
}

// After any of these kinds the distance from the match start is no longer fixed, so the analysis
// closes the current literal run.
static bool rx_varying(int kind) {
    switch (kind) {
    case RN_BRANCH:
    case RN_BACK:
    case RN_STAR:
    case RN_PLUS:
    case RN_COUNT:
    case RN_BACKREF:
        return true;
    }
    return false;
}

// ---- emission ----

static long rx_position() {
    // Both passes get the same value here, so padding decisions, and with them node offsets, agree
    // between measuring and emitting.
    return rx_emit ? rx_emit - rx_prog : rx_size;
}

static void rx_byte(int b) {
    if (!rx_emit) {
        rx_size++;
        return;
    }
    // Writing past the measured size means the two passes parsed the text differently.
    if (rx_emit - rx_prog >= rx_size) fatal_error("panic: regexp program overrun");
    *rx_emit++ = static_cast<uint8_t>(b);
}

// 16-bit values are stored low byte first, and rx_set_word patches them the same way.
static void rx_word(int v) {
    rx_byte(v & 0xFF);
    rx_byte((v >> 8) & 0xFF);
}

static void rx_set_word(uint8_t* at, int v) {
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Measuring stops as soon as the program is known to be too big, so that expanding a huge
// counted repeat cannot run away.
static void rx_check_size() {
    // Only measuring stops here; rx_compile checks the finished total against the same bound.
    if (!rx_emit && rx_size >= RX_INFINITY) rx_fail("regexp too big");
}

static uint8_t* rx_node(int kind) {
    // Nodes start at odd offsets. The magic byte fills offset 0, so the top branch sits at 1, and
    // any even position gets one filler byte first. A node is three bytes (kind and a zero link),
    // so a node at 5 ends at 7, and the next plain node lands at 9 after a filler at 8.
    if ((rx_position() & 1) == 0) rx_byte(RX_FILLER);
    if (!rx_emit) {
        // Three bytes for the node itself; any filler was already counted by rx_byte.
        rx_size += 3;
        rx_check_size();
        return rx_dummy;
    }
    uint8_t* node = rx_emit;
    rx_byte(kind);
    rx_byte(0);
    rx_byte(0);
    return node;
}

// Puts a node in front of the already emitted `atom`, which moves up and stays at an odd
// offset.
static void rx_insert(int kind, uint8_t* atom) {
    // A COUNT node needs kind, link, minimum word, maximum word and a filler, 8 bytes in all; the
    // other inserted kinds need kind, link and filler, 4 bytes. Either room is even, so the atom
    // stays at an odd offset and the new node's operand begins at atom+4 or atom+8.
    int room = kind == RN_COUNT ? 8 : 4;
    if (!rx_emit) {
        rx_size += room;
        rx_check_size();
        return;
    }
    if (rx_emit - rx_prog + room > rx_size) fatal_error("panic: regexp program overrun");
    // Everything emitted from the atom onward moves up as one block; links are relative distances,
    // so links inside the block stay correct.
    std::memmove(atom + room, atom, rx_emit - atom);
    rx_emit += room;
    // The inserted node's link starts at zero and is filled in by later rx_tail calls.
    std::memset(atom, 0, room);
    atom[0] = static_cast<uint8_t>(kind);
    atom[room - 1] = RX_FILLER;
}

// Links the last node of the chain starting at `p` to `target`.
static void rx_tail(uint8_t* p, uint8_t* target) {
    if (!rx_emit) return;
    for (uint8_t* t; (t = rx_next(p)) != nullptr;)
        p = t;
    // The link is the byte distance from the last node to target, stored right after its kind
    // byte.
    rx_set_word(p + 1, static_cast<int>(target - p));
}

// Links the end of a branch's operand to `target`; other nodes are left alone.
static void rx_optail(uint8_t* p, uint8_t* target) {
    // A BRANCH's operand chain starts at p+4, past the node and its filler; other kinds have no
    // operand to link.
    if (!rx_emit || rx_kind(p) != RN_BRANCH) return;
    rx_tail(p + 4, target);
}

// ---- parsing ----

static bool rx_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits at `p`, saturated at 65535; `*after` receives the end of the digits.
static long rx_number(const char* p, char** after) {
    // Saturating keeps counts within the 16-bit words of COUNT and back-reference nodes and stops
    // long digit strings overflowing; "99999" gives 65535.
    long v = 0;
    while (p < rx_end && rx_digit(*p)) {
        v = v * 10 + (*p - '0');
        if (v > 65535) v = 65535;
        p++;
    }
    *after = const_cast<char*>(p);
    return v;
}

// Writes `v` over the `width` digits at `p`, zero-padded.
static void rx_rewrite_number(char* p, long width, long v) {
    // Digits are written from the last one backwards. Each caller passes one less than the number
    // already there, so it fits: "{10}" with v = 9 becomes "{09}", which rx_number reads back as
    // 9.
    for (long i = width - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    rx_rewrote = 1;
}

// A counted repeat: '{' digits [',' [digits]] '}'.
static bool rx_curly(const char* p) {
    // A digit must follow the brace, so "{", "{,3}" and "{2" are not repeats and stay literal
    // text, while "{2}", "{2,}" and "{2,5}" are.
    if (p >= rx_end || *p != '{' || p + 1 >= rx_end || !rx_digit(p[1])) return false;
    p++;
    while (p < rx_end && rx_digit(*p))
        p++;
    if (p < rx_end && *p == ',') {
        p++;
        while (p < rx_end && rx_digit(*p))
            p++;
    }
    return p < rx_end && *p == '}';
}

static bool rx_quantifier_follows(const char* p) {
    return p < rx_end && (*p == '*' || *p == '+' || *p == '?' || rx_curly(p));
}

static uint8_t* rx_alternation(int paren, int* flagp);

// The escapes literal runs and classes share: \n \r \t \f \e \a, \xHH and \cX. `e` is the
// character after the backslash, already consumed. Returns the byte, or -1 for another escape.
static int rx_common_escape(char e) {
    int used;
    switch (e) {
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'f':
        return '\f';
    case 'e':
        return 27;
    case 'a':
        return 7;
    case 'x': {
        // \x reads at most two hex digits and steps past however many scan_hex used.
        int v = scan_hex(rx_parse, 2, &used) & 0xFF;
        rx_parse += used;
        return v;
    }
    case 'c': {
        char x = rx_parse < rx_end ? *rx_parse++ : 0;
        // Lower-case letters are upper-cased first, so \ca and \cA both give 'A' ^ 64 = 1. A \c at
        // the end of the text uses 0, which gives 64.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        return (x ^ 64) & 0xFF;
    }
    }
    return -1;
}

// Emits one LITERAL node: kind, link, the length byte at node[3], the bytes, then a zero. The run
// stops at a metacharacter, at 127 bytes, at an escape that forms its own atom, or before a byte
// that a quantifier applies to.
static uint8_t* rx_literal(int* flagp) {
    uint8_t* node = rx_node(RN_LITERAL);
    rx_byte(0); // the length, stored at the end
    int len = 0;
    while (len < 127 && rx_parse < rx_end) {
        char* start = rx_parse;
        char c = *rx_parse;
        // strchr also matches the string's terminating zero, so without the c != 0 test a NUL byte
        // in the pattern would end every run.
        if (std::strchr("^$.[()|", c) && c != 0) break;
        rx_parse++;
        int v = static_cast<uint8_t>(c);
        if (c == '\\') {
            if (rx_parse >= rx_end) rx_fail("trailing \\ in regexp");
            char e = *rx_parse++;
            int used;
            char* after;
            switch (e) {
            case '0':
                // rx_parse-1 points at the '0', which scan_octal counts in used, hence the used-1
                // step.
                v = scan_octal(rx_parse - 1, 3, &used) & 0xFF;
                rx_parse += used - 1;
                break;
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                // \1 to \9 are always back-references. A larger number is one only if that group
                // is already open (rx_npar counts from 1); otherwise the digits are read as octal.
                // For example, after two groups \12 is octal.
                if (long k = rx_number(rx_parse - 1, &after); k <= 9 || k < rx_npar) {
                    // Rewinding to the backslash ends this run, and rx_atom parses the escape on
                    // the next call.
                    rx_parse = start; // a back-reference: an atom of its own
                    goto done;
                }
                v = scan_octal(rx_parse - 1, 3, &used) & 0xFF;
                rx_parse += used - 1;
                break;
            case 'b':
            case 'B':
            case 'd':
            case 'D':
            case 's':
            case 'S':
            case 'w':
            case 'W':
                rx_parse = start;
                goto done;
            default:
                v = rx_common_escape(e);
                if (v < 0) v = static_cast<uint8_t>(e);
                break;
            }
        }
        // Folding stores letters in lower case; classes add the lower case of each upper-case
        // member to match.
        if (rx_fold && v >= 'A' && v <= 'Z') v += 32;
        // A quantifier binds only to the last byte, so that byte is left for the next call as a
        // one-byte literal, which counts as RXF_SIMPLE. For example, "abc*" gives the literal
        // "ab", then "c" under a STAR.
        if (rx_quantifier_follows(rx_parse)) {
            // The quantifier takes this byte alone.
            if (len > 0) {
                rx_parse = start;
                break;
            }
            rx_byte(v);
            len++;
            break;
        }
        rx_byte(v);
        len++;
    }
done:
    if (len == 0) rx_fail("internal disaster in regexp");
    // Patches the length placeholder emitted right after the node.
    if (rx_emit) node[3] = static_cast<uint8_t>(len);
    rx_byte(0);
    *flagp = RXF_WIDTH | (len == 1 ? RXF_SIMPLE : 0);
    return node;
}

static bool rx_is_word_byte(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || rx_digit(static_cast<char>(c)) ||
           c == '_';
}

static bool rx_is_space_byte(int c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Emits a CLASS node followed by a 32-byte bitmap. Bit k of byte i stands for byte value 8*i+k and
// is set when that value's membership equals negate, so a set bit marks a byte the class rejects.
static uint8_t* rx_class() {
    uint8_t* node = rx_node(RN_CLASS);
    bool member[256] = {};
    bool negate = false;
    if (rx_parse < rx_end && *rx_parse == '^') {
        rx_parse++;
        negate = true;
    }
    int last = 0;
    bool range = false;
    bool first = true;
    // A ']' right after '[' or '[^' is a member, not the end of the class.
    while (rx_parse < rx_end && (first || *rx_parse != ']')) {
        first = false;
        int c = static_cast<uint8_t>(*rx_parse++);
        if (c == '\\') {
            // A backslash at the end leaves the loop and fails below as an unmatched class.
            if (rx_parse >= rx_end) break;
            char e = *rx_parse++;
            int used;
            int set = 0; // 'd', 's', 'w' or their negations: add a whole set
            switch (e) {
            // Inside a class every digit escape is octal, and \b means backspace (8).
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                c = scan_octal(rx_parse - 1, 3, &used) & 0xFF;
                rx_parse += used - 1;
                break;
            case 'b':
                c = 8;
                break;
            case 'd':
            case 's':
            case 'w':
            case 'D':
            case 'S':
            case 'W':
                set = e;
                break;
            default:
                c = rx_common_escape(e);
                if (c < 0) c = static_cast<uint8_t>(e);
                break;
            }
            if (set) {
                for (int b = 0; b < 256; b++) {
                    // Each byte is tested against the base set; upper-case letters, which sort
                    // below 'a', take the complement.
                    bool in = set == 'd' || set == 'D'   ? rx_digit(static_cast<char>(b))
                              : set == 's' || set == 'S' ? rx_is_space_byte(b)
                                                         : rx_is_word_byte(b);
                    if (set >= 'a' ? in : !in) member[b] = true;
                }
                last = 1234; // no range can start from a set
                continue;
            }
        }
        if (range) {
            if (last > c) rx_fail("invalid [] range in regexp");
            range = false;
        } else {
            last = c;
            // A '-' starts a range only when a character other than ']' follows it, so "[a-]"
            // holds 'a' and '-'.
            if (rx_parse + 1 < rx_end && *rx_parse == '-' && rx_parse[1] != ']') {
                rx_parse++;
                range = true;
                continue;
            }
        }
        // last is the range start, or equals c for a single member. So "a-c" adds a, b and c, and
        // a lone 'x' adds only 'x'.
        for (; last <= c; last++) {
            member[last] = true;
            if (rx_fold && last >= 'A' && last <= 'Z') member[last + 32] = true;
        }
        last = c;
    }
    if (rx_parse >= rx_end) rx_fail("unmatched [] in regexp");
    // Steps over the closing ']'.
    rx_parse++;
    for (int b = 0; b < 256; b += 8) {
        int bits = 0;
        for (int k = 0; k < 8; k++)
            if (member[b + k] == negate) bits |= 1 << k;
        rx_byte(bits);
    }
    return node;
}

// *flagp gets RXF_WIDTH when the atom must consume input and RXF_SIMPLE when it is one node a
// single-node quantifier can drive. A group keeps only its width flag; ^ and $ get neither.
static uint8_t* rx_atom(int* flagp) {
    *flagp = 0;
    char c = *rx_parse++;
    uint8_t* node;
    switch (c) {
    case '^':
        return rx_node(RN_BOL);
    case '$':
        return rx_node(RN_EOL);
    case '.':
        *flagp = RXF_WIDTH | RXF_SIMPLE;
        return rx_node(RN_ANY);
    case '[':
        *flagp = RXF_WIDTH | RXF_SIMPLE;
        return rx_class();
    case '(': {
        int flags;
        node = rx_alternation(1, &flags);
        *flagp = flags & RXF_WIDTH;
        return node;
    }
    case ')':
    case '|':
        // rx_branch stops before ')' and '|', so neither is expected as an atom.
        rx_fail("internal urp in regexp");
    case '*':
    case '+':
    case '?':
        rx_fail("?+* follows nothing in regexp");
    case '\\': {
        if (rx_parse >= rx_end) rx_fail("trailing \\ in regexp");
        char e = *rx_parse;
        int kind = -1;
        switch (e) {
        case 'w':
            kind = RN_WORD;
            break;
        case 'W':
            kind = RN_NONWORD;
            break;
        case 's':
            kind = RN_SPACE;
            break;
        case 'S':
            kind = RN_NONSPACE;
            break;
        case 'd':
            kind = RN_DIGIT;
            break;
        case 'D':
            kind = RN_NONDIGIT;
            break;
        case 'b':
            kind = RN_BOUNDARY;
            break;
        case 'B':
            kind = RN_NONBOUNDARY;
            break;
        }
        if (kind >= 0) {
            rx_parse++;
            *flagp =
                kind == RN_BOUNDARY || kind == RN_NONBOUNDARY ? RXF_SIMPLE : RXF_WIDTH | RXF_SIMPLE;
            return rx_node(kind);
        }
        if (e >= '1' && e <= '9') {
            char* after;
            long k = rx_number(rx_parse, &after);
            // This is the same test rx_literal uses, so both agree on which escapes are
            // back-references.
            if (k <= 9 || k < rx_npar) {
                node = rx_node(RN_BACKREF);
                rx_word(static_cast<int>(k));
                rx_saw_backref = 1;
                rx_parse = after;
                *flagp = RXF_SIMPLE;
                return node;
            }
        }
        break;
    }
    }
    // Any other character, including other backslash escapes, starts a literal run; stepping back
    // lets rx_literal see it.
    rx_parse--;
    return rx_literal(flagp);
}

// *, + and ? become loop nodes. A counted repeat becomes one COUNT node over a simple atom;
// otherwise it is unrolled by rewriting the text and parsing the atom again.
static uint8_t* rx_piece(int* flagp) {
    char* start = rx_parse;
    int start_npar = rx_npar;
    int flags;
    uint8_t* atom = rx_atom(&flags);

    char op = rx_parse < rx_end ? *rx_parse : 0;
    bool skip_op = true; // the quantifier character is still to be stepped over
    if (op == '{' && rx_curly(rx_parse)) {
        char* brace = rx_parse;
        char* after_n;
        long n = rx_number(brace + 1, &after_n);
        // rx_curly already found the '}', so the byte after the first digits is either ',' or '}'.
        char* comma = *after_n == ',' ? after_n : nullptr;
        char* close;
        long m = 0;
        bool m_written = false;
        if (comma) {
            m = rx_number(comma + 1, &close);
            m_written = close > comma + 1;
        } else {
            close = after_n;
        }
        if (flags & RXF_SIMPLE) {
            rx_insert(RN_COUNT, atom);
            // An omitted maximum means unbounded (RX_INFINITY), and "{n}" means exactly n.
            long max = !comma ? n : m_written ? m : RX_INFINITY;
            if (max != 0 && max < n) fatal_error("Can't do {n,m} with n > m");
            if (rx_emit) {
                rx_set_word(atom + 3, static_cast<int>(n));
                rx_set_word(atom + 5, static_cast<int>(max));
            }
            *flagp = n > 0 ? RXF_WIDTH : 0;
            rx_parse = close + 1;
            goto nest_check;
        }
        // Expand by rewriting the text: the atom is parsed again followed by the smaller
        // repeat. The atom's own text is put back as written first, so that counted repeats
        // inside it expand afresh.
        auto parse_again = [&](char* at) {
            long from = start - rx_work.data();
            std::memcpy(start, rx_original.data() + from, brace - start);
            rx_parse = at;
            rx_npar = start_npar;
        };
        // With n > 0, one copy is already emitted and the text becomes {n-1,m-1}. For example,
        // "(ab){2,3}" emits (ab) and reparses "(ab){1,2}", which emits another and leaves
        // "(ab){0,1}"; that becomes (ab)?.
        if (n > 0) {
            rx_rewrite_number(brace + 1, after_n - (brace + 1), n - 1);
            if (m_written) {
                if (m < 1) fatal_error("Can't do {n,m} with n > m");
                rx_rewrite_number(comma + 1, close - (comma + 1), m - 1);
            }
            // Returning with rx_parse back at the atom makes rx_branch call rx_piece again on the
            // rewritten text. A plain "{1}" instead ends here, its last copy already emitted.
            if (n != 1 || comma) {
                parse_again(start);
                *flagp = flags;
                return atom;
            }
            rx_parse = close + 1;
            *flagp = flags;
            goto nest_check;
        }
        // With n = 0, "{0,}" is handled as '*' and "{0,m}" as '?'. Either way rx_parse is left on
        // the '}', so the usual step over the quantifier skips it.
        if (!comma) fatal_error("Can't do {0}");
        if (!m_written) {
            rx_parse = close;
            op = '*';
        } else if (m > 0) {
            op = '?';
            rx_rewrite_number(comma + 1, close - (comma + 1), m - 1);
            if (m == 1) {
                rx_parse = close;
            } else {
                // The optional copy is built now and parsing resumes at the atom's start, which is
                // why the quantifier step is suppressed.
                parse_again(start);
                skip_op = false;
            }
        } else {
            fatal_error("Can't do {n,0}");
        }
    }
    if (op != '*' && op != '+' && op != '?') {
        *flagp = flags;
        return atom;
    }
    // Only '?' accepts an operand that may match empty text.
    if (!(flags & RXF_WIDTH) && op != '?') rx_fail("regexp *+ operand could be empty");
    *flagp = op == '+' ? RXF_WIDTH : 0;

    if (op == '*' && (flags & RXF_SIMPLE)) {
        rx_insert(RN_STAR, atom);
    } else if (op == '*') {
        // x* as (x loop | nothing)
        rx_insert(RN_BRANCH, atom);
        // The inserted BRANCH's operand, the atom, now ends in a BACK node linked to that BRANCH,
        // forming the loop. Its next alternative is a second BRANCH whose operand is NOTHING.
        rx_optail(atom, rx_node(RN_BACK));
        rx_optail(atom, atom);
        rx_tail(atom, rx_node(RN_BRANCH));
        rx_tail(atom, rx_node(RN_NOTHING));
    } else if (op == '+' && (flags & RXF_SIMPLE)) {
        rx_insert(RN_PLUS, atom);
    } else if (op == '+') {
        // x+ as x (loop | nothing)
        uint8_t* branch = rx_node(RN_BRANCH);
        // For x+, the atom comes first and is followed by a BRANCH whose operand is a BACK node
        // linked to the atom's start. A second BRANCH over NOTHING lets the loop end.
        rx_tail(atom, branch);
        rx_tail(rx_node(RN_BACK), atom);
        rx_tail(branch, rx_node(RN_BRANCH));
        rx_tail(atom, rx_node(RN_NOTHING));
    } else {
        // x? as (x | nothing)
        rx_insert(RN_BRANCH, atom);
        // The first BRANCH holds the atom and the second holds NOTHING; the atom's end is linked
        // to that NOTHING too, so both paths continue from it.
        rx_tail(atom, rx_node(RN_BRANCH));
        uint8_t* nothing = rx_node(RN_NOTHING);
        rx_tail(atom, nothing);
        rx_optail(atom, nothing);
    }
    // Steps over the quantifier character, or over the '}' of a count turned into '*' or '?'.
    if (skip_op) rx_parse++;
nest_check:
    // A second quantifier straight after the first, as in "a**", is rejected.
    if (rx_quantifier_follows(rx_parse)) rx_fail("nested *?+ in regexp");
    return atom;
}

// Emits a BRANCH whose operand is the chain of pieces up to '|' or ')'. An empty alternative gets
// a NOTHING operand. Width is reported when any piece has it.
static uint8_t* rx_branch(int* flagp) {
    *flagp = 0;
    uint8_t* branch = rx_node(RN_BRANCH);
    uint8_t* chain = nullptr;
    while (rx_parse < rx_end && *rx_parse != '|' && *rx_parse != ')') {
        int flags;
        uint8_t* latest = rx_piece(&flags);
        *flagp |= flags & RXF_WIDTH;
        if (chain) rx_tail(chain, latest);
        chain = latest;
    }
    if (!chain) rx_node(RN_NOTHING);
    return branch;
}

// Emits a group or the whole pattern as BRANCH nodes chained by their links. A group has an OPEN
// node in front; the chain ends in CLOSE or END, and every alternative's operand is linked to that
// ender. Even a single alternative gets a BRANCH, which rx_analyse relies on at the top level.
static uint8_t* rx_alternation(int paren, int* flagp) {
    *flagp = RXF_WIDTH;
    int group = 0;
    uint8_t* head = nullptr;
    if (paren) {
        // rx_npar starts at 1, so groups are numbered from 1 in the order their '(' appears.
        group = rx_npar++;
        head = rx_node(RN_OPEN);
        rx_word(group);
    }
    int flags;
    uint8_t* branch = rx_branch(&flags);
    if (head)
        rx_tail(head, branch);
    else
        head = branch;
    // The whole construct is wide only if every alternative is.
    if (!(flags & RXF_WIDTH)) *flagp &= ~RXF_WIDTH;
    while (rx_parse < rx_end && *rx_parse == '|') {
        rx_parse++;
        branch = rx_branch(&flags);
        rx_tail(head, branch);
        if (!(flags & RXF_WIDTH)) *flagp &= ~RXF_WIDTH;
    }
    uint8_t* ender = rx_node(paren ? RN_CLOSE : RN_END);
    if (paren) rx_word(group);
    rx_tail(head, ender);
    // Walks the chain from head; rx_optail ignores the OPEN node at its front.
    if (rx_emit)
        for (uint8_t* br = head; br; br = rx_next(br))
            rx_optail(br, ender);
    if (paren) {
        if (rx_parse >= rx_end || *rx_parse != ')') rx_fail("unmatched () in regexp");
        rx_parse++;
    } else if (rx_parse < rx_end) {
        rx_fail(*rx_parse == ')' ? "unmatched () in regexp" : "junk on end of regexp");
    }
    return head;
}

// ---- analysis ----

static Str* rx_empty_str() {
    // Gives a fresh empty string for the run buffers below.
    Str* s = str_new(0);
    str_set_bytes(s, "", 0);
    return s;
}

// Fills the search hints: start_str or start_class for what a match must begin with, the anchor
// flags, must_str with its offset in must_back, and min_len. Nothing is set when the top level has
// more than one alternative.
static void rx_analyse(Regexp* r) {
    r->start_str = nullptr;
    r->start_class = nullptr;
    r->must_str = nullptr;
    r->anchor = 0;
    r->must_back = -1;
    r->min_len = 0;
    // Byte 0 is the magic byte, and the top BRANCH starts at offset 1.
    uint8_t* top = r->program + 1;
    if (rx_kind_of(rx_next(top)) != RN_END) return; // alternatives at the top: nothing is certain

    // The first real node.
    uint8_t* first = top + 4;
    bool saw_plus = false, saw_open = false;
    for (;;) {
        // Descends through groups, single-alternative BRANCHes, PLUS and COUNT with a positive
        // minimum, since their operand must match first. A STAR, or a COUNT with minimum zero,
        // stops the descent.
        for (;;) {
            int kind = rx_kind(first);
            if (kind == RN_OPEN) {
                saw_open = true;
                first = rx_next(first);
            } else if (kind == RN_PLUS) {
                saw_plus = true;
                first += 4;
            } else if (kind == RN_BRANCH && rx_kind_of(rx_next(first)) != RN_BRANCH) {
                first += 4;
            } else if (kind == RN_COUNT && rx_arg(first, 3) > 0) {
                first += 8;
            } else {
                break;
            }
        }
        int kind = rx_kind(first);
        if (kind == RN_LITERAL) {
            int len = first[3];
            r->start_str = str_from_text(reinterpret_cast<char*>(first + 4), len);
            // A one-byte literal is left unprepared unless folding or study_used asks for it.
            if (len > 1 || rx_fold || study_used) fbm_prepare(r->start_str, rx_fold);
        } else if ((rx_one_char(kind) && kind != RN_ANY) || kind == RN_BOUNDARY ||
                   kind == RN_NONBOUNDARY) {
            // start_class points into the program, so it lives exactly as long as the program
            // block.
            r->start_class = first;
        } else if (kind == RN_BOL) {
            // A leading ^ anchors the pattern, and the loop goes on to find what must follow it.
            r->anchor |= ANCH_BOL;
            first += 4;
            continue;
        } else if (kind == RN_STAR && rx_kind(first + 4) == RN_ANY && !(r->anchor & ANCH_BOL)) {
            // An unanchored leading STAR over ANY marks the pattern as implicitly anchored, and
            // the search continues after it.
            r->anchor |= ANCH_BOL | ANCH_IMPLICIT;
            first += 4;
            continue;
        }
        break;
    }
    if (saw_plus && (!saw_open || !rx_saw_backref)) r->anchor |= ANCH_SKIP;

    // The longest fixed string of the top-level sequence.
    Str* run = rx_empty_str();
    Str* best = rx_empty_str();
    int run_off = 0, best_off = 0;
    int offset = 0;
    long min_len = 0;
    uint8_t* after = first; // the node after the last literal taken into the run
    uint8_t* scan = top + 4;
    auto keep_run = [&]() {
        // A run replaces best only when strictly longer, so the earlier of two equal runs wins.
        if (run->len > best->len) {
            str_copy(best, run);
            best_off = run_off;
        }
        str_set_bytes(run, "", 0);
    };
    while (scan && rx_kind(scan) != RN_END) {
        if (rx_kind(scan) == RN_BRANCH) {
            // An alternation inside the sequence is skipped whole to the node after its BRANCHes.
            // Its length is unknown, so later offsets are not fixed.
            if (rx_kind_of(rx_next(scan)) == RN_BRANCH) {
                offset = RX_NOT_FIXED;
                while (scan && rx_kind(scan) == RN_BRANCH)
                    scan = rx_next(scan);
                if (!scan) break;
            } else {
                // A single-alternative BRANCH is entered at its operand.
                scan += 4;
            }
        }
        int kind = rx_kind(scan);
        if (kind == RN_LITERAL) {
            uint8_t* lit = scan;
            int len = lit[3];
            // Group ends after a literal are stepped over, so after can reach a following $, as in
            // "(ab)$".
            while (rx_kind_of(rx_next(scan)) == RN_CLOSE)
                scan = rx_next(scan);
            min_len += len;
            const char* bytes = reinterpret_cast<char*>(lit + 4);
            // The literal extends the run when it starts where the run ends. For "ab(cd)", "ab" is
            // at 0, then "cd" at offset 2 = 0 + 2, giving "abcd".
            if (offset - run_off == static_cast<int>(run->len)) {
                str_append_bytes(run, bytes, len);
                after = rx_next(scan);
            } else if (len >= static_cast<int>(run->len) + (offset >= 0 ? 1 : 0)) {
                str_set_bytes(run, bytes, len);
                run_off = offset;
                after = rx_next(scan);
            }
            offset += len;
        } else if (rx_varying(kind)) {
            offset = RX_NOT_FIXED;
            keep_run();
            // For the minimum length, a PLUS adds its one character and a COUNT its minimum; other
            // varying nodes add nothing.
            if (kind == RN_PLUS && rx_one_char(rx_kind(scan + 4)))
                min_len += 1;
            else if (kind == RN_COUNT && rx_one_char(rx_kind(scan + 8)))
                min_len += rx_arg(scan, 3);
        } else if (rx_one_char(kind)) {
            offset++;
            min_len++;
            keep_run();
        }
        scan = rx_next(scan);
    }
    // A run ending right before $ counts one byte longer in the final comparison, so it wins a tie
    // with best.
    bool before_eol = rx_kind_of(after) == RN_EOL;
    if (run->len + (before_eol ? 1 : 0) > best->len) {
        str_copy(best, run);
        best_off = run_off;
    } else {
        str_set_bytes(run, "", 0);
    }
    // best becomes must_str unless fbm_search finds it inside start_str, which already covers it.
    if (best->len > 0 &&
        !(r->start_str && fbm_search(r->start_str->ptr, r->start_str->ptr + r->start_str->len, best,
                                     RxOptions{}))) {
        r->must_str = best;
        // must_back is the fixed offset from the match start, or -1 when that offset is unknown.
        r->must_back = static_cast<int16_t>(best_off < 0 ? -1 : best_off);
        if (best->len > 1 || rx_fold || study_used || before_eol) fbm_prepare(best, rx_fold);
        best->useful = 100;
        // run is still non-empty here only if it became best, so SF_TAIL marks a must_str lying
        // right before $.
        if (before_eol && run->len > 0) best->flags |= SF_TAIL;
    } else {
        str_free(best);
    }
    str_free(run);
    // Clamped to RX_INFINITY before narrowing to 16 bits.
    r->min_len = static_cast<int16_t>(min_len > RX_INFINITY ? RX_INFINITY : min_len);
}

// ---- entry points ----

Regexp* rx_compile(const char* text, const char* text_end, int fold) {
    // Runs the parser twice over the same text, first to measure and then to emit into a block of
    // exactly that size. Any error ends in fatal_error from either pass.
    if (!text) fatal_error("NULL regexp argument");
    rx_fold = fold;
    rx_original.assign(text, text_end);
    rx_work = rx_original;
    rx_rewrote = 0;
    rx_saw_backref = 0;

    // Pass 1: measure.
    rx_npar = 1;
    rx_size = 0;
    rx_emit = nullptr;
    rx_parse = rx_work.data();
    rx_end = rx_parse + rx_work.size();
    rx_byte(RX_MAGIC);
    int flags;
    rx_alternation(0, &flags);
    // Checks the finished total against the same bound that stops measuring early.
    if (rx_size >= RX_INFINITY) rx_fail("regexp too big");

    // The Regexp and its program share one zeroed allocation, with the program right after the
    // struct, so one free releases both.
    Regexp* r = static_cast<Regexp*>(std::calloc(1, sizeof(Regexp) + rx_size));
    if (!r) rx_fail("regexp out of space");
    if (rx_rewrote) rx_work = rx_original; // the second pass must see the text as written

    r->pattern_len = static_cast<int16_t>(rx_original.size());
    r->pattern_text = save_bytes(rx_original.data(), static_cast<int>(rx_original.size()));
    r->saved_subject = nullptr;
    r->cap_base = nullptr;
    r->program = reinterpret_cast<uint8_t*>(r + 1);

    // Pass 2: emit.
    rx_npar = 1;
    // Resetting the group counter and parse position makes pass 2 repeat pass 1's decisions, so
    // the program fills the block exactly.
    rx_prog = r->program;
    rx_emit = rx_prog;
    rx_parse = rx_work.data();
    rx_end = rx_parse + rx_work.size();
    rx_byte(RX_MAGIC);
    rx_alternation(0, &flags);

    rx_analyse(r);
    r->fold = static_cast<uint8_t>(fold ? 1 : 0);
    // cap_start and cap_end get rx_npar entries: index 0 plus one per group.
    r->paren_count = static_cast<uint16_t>(rx_npar - 1);
    r->cap_start = static_cast<char**>(std::calloc(rx_npar, sizeof(char*)));
    r->cap_end = static_cast<char**>(std::calloc(rx_npar, sizeof(char*)));
    // Returns to measuring mode, so the block just returned is not written through rx_prog again.
    rx_emit = nullptr;
    return r;
}

// A null pointer is ignored. The program lives inside the block itself, so the final free releases
// it together with the struct.
void rx_free(Regexp* rx) {
    if (!rx) return;
    rx_dfa_free(rx);
    std::free(rx->pattern_text);
    std::free(rx->saved_subject);
    str_free(rx->must_str);
    str_free(rx->start_str);
    std::free(rx->cap_start);
    std::free(rx->cap_end);
    std::free(rx);
}
