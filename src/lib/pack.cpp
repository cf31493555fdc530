// pack and unpack. The template is read one item at a time into a small record (letter and
// count), and each letter has its own writer and reader; output is built in a std::string so
// that no size has to be guessed before the last item.
#include "lib/pack.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

#include "data/array.h"
#include "data/str.h"
#include "base/message.h"
#include "exec/eval.h"
#include "platform/mathlib.h"
#include "tree/arg.h"

// Counts saturate here: far beyond any string, and no arithmetic on them can overflow.
constexpr long COUNT_MAX = 1L << 40;

constexpr int UU_LINE = 45;     // bytes per uuencoded line unless the count says otherwise
constexpr int UU_LINE_MAX = 63; // the longest line whose length character still decodes

constexpr int POINTER_SIZE = static_cast<int>(sizeof(const char*));

namespace {
// One template letter with its count.
struct Item {
    char letter;
    bool star;  // the count was `*`
    bool given; // digits or `*` followed the letter
    long count;
};
} // namespace

static const char* read_item(const char* p, const char* end, Item& it) {
    it.letter = *p++;
    it.star = it.given = false;
    it.count = 0;
    if (p < end && *p == '*') {
        it.star = it.given = true;
        return p + 1;
    }
    while (p < end && isdigit(static_cast<unsigned char>(*p))) {
        it.given = true;
        it.count = it.count * 10 + (*p++ - '0');
        if (it.count > COUNT_MAX) it.count = COUNT_MAX;
    }
    return p;
}

// A `p` item cannot point into a value's own buffer: that buffer moves or dies while the
// packed string lives on, and unpack would follow a stale address. It points instead at a
// copy that lives as long as the process, and unpack follows only addresses handed out here.
static std::unordered_set<std::string> pointer_texts;
static std::unordered_set<const char*> pointer_addresses;

static const char* pointer_to(const char* text, int n) {
    const std::string& kept = *pointer_texts.emplace(text, static_cast<size_t>(n)).first;
    pointer_addresses.insert(kept.c_str());
    return kept.c_str();
}

static bool is_alpha(char c) {
    return isalpha(static_cast<unsigned char>(c)) != 0;
}

// ---- pack ----

namespace {
// The values pack consumes, in order; past the last one each reads as the empty string.
struct Values {
    int next;
    int top;

    Str* take() { return next <= top ? value_stack->items[next++] : str_no; }
    long remaining() const { return next <= top ? top - next + 1 : 0; }
};
} // namespace

static int length_of(Str* v) {
    str_get(v);
    return str_length(v);
}

static void put_le(std::string& out, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; i++)
        out += static_cast<char>((x >> (8 * i)) & 0xFF);
}

static void put_be(std::string& out, uint32_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; i--)
        out += static_cast<char>((x >> (8 * i)) & 0xFF);
}

static void put_native(std::string& out, const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
}

static int hex_digit(char c) {
    return (is_alpha(c) ? (c & 15) + 9 : c) & 15;
}

// Where digit i of a bit (`b`, `B`) or hex (`h`, `H`) string sits in its byte: the lower
// case letters fill each byte from its low end.
namespace {
struct DigitLayout {
    bool bits;
    int per_byte;
    int width;
    bool low_first;

    explicit DigitLayout(char letter)
        : bits(letter == 'b' || letter == 'B'), per_byte(bits ? 8 : 2), width(bits ? 1 : 4),
          low_first(letter == 'b' || letter == 'h') {}
    int shift(long i) const {
        int slot = static_cast<int>(i % per_byte);
        return low_first ? slot * width : 8 - (slot + 1) * width;
    }
    int mask() const { return bits ? 1 : 15; }
};
} // namespace

// Bytes for the whole requested count are reserved, zero-filled, even when the value has
// fewer digits.
static void pack_digits(std::string& out, char letter, long count, Str* v) {
    DigitLayout d(letter);
    const char* s = str_get(v);
    long n = str_length(v);
    size_t start = out.size();
    out.append(static_cast<size_t>((count + d.per_byte - 1) / d.per_byte), '\0');
    long take = count < n ? count : n;
    for (long i = 0; i < take; i++) {
        int digit = d.bits ? s[i] & 1 : hex_digit(s[i]);
        char& byte = out[start + i / d.per_byte];
        byte = static_cast<char>(byte | digit << d.shift(i));
    }
}

static char uu_char(int six) {
    return six ? static_cast<char>(six + 32) : '`';
}

static void pack_uu(std::string& out, long count, Str* v) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(str_get(v));
    int n = str_length(v);
    int line = UU_LINE;
    if (count > 1) {
        // A count of 2 rounds to an empty line and one past 63 cannot be decoded: keep the
        // line length where encoding terminates and decodes.
        line = static_cast<int>(count > UU_LINE_MAX ? UU_LINE_MAX : count / 3 * 3);
        if (line < 3) line = 3;
    }
    for (int at = 0; at < n; at += line) {
        int chunk = n - at < line ? n - at : line;
        out += static_cast<char>(chunk + 32);
        for (int g = 0; g < chunk; g += 3) {
            int a = s[at + g];
            int b = g + 1 < chunk ? s[at + g + 1] : 0;
            int c = g + 2 < chunk ? s[at + g + 2] : 0;
            out += uu_char(a >> 2);
            out += uu_char(((a & 3) << 4) | (b >> 4));
            out += uu_char(((b & 15) << 2) | (c >> 6));
            out += uu_char(c & 63);
        }
        out += '\n';
    }
}

// The nearest float, as IEEE rounding gives it, without a conversion out of float's range:
// past FLT_MAX by half a unit of its last place the value becomes infinite.
static float to_float(double x) {
    double top = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::fabs(x) >= top) return x > 0 ? HUGE_VALF : -HUGE_VALF;
    if (std::fabs(x) > FLT_MAX) return x > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(x);
}

static void pack_numbers(std::string& out, const Item& it, Values& values, long count) {
    for (long i = 0; i < count; i++) {
        double x = str_num(values.take());
        uint32_t bits = static_cast<uint32_t>(num_trunc(x));
        switch (it.letter) {
        case 'c':
        case 'C':
            out += static_cast<char>(bits & 0xFF);
            break;
        case 's':
        case 'S': {
            uint16_t h = static_cast<uint16_t>(bits);
            put_native(out, &h, sizeof h);
            break;
        }
        case 'i':
        case 'I':
        case 'l':
        case 'L':
            put_native(out, &bits, sizeof bits);
            break;
        case 'n':
            put_be(out, bits, 2);
            break;
        case 'N':
            put_be(out, bits, 4);
            break;
        case 'v':
            put_le(out, bits, 2);
            break;
        case 'V':
            put_le(out, bits, 4);
            break;
        case 'f':
        case 'F': {
            float fl = to_float(x);
            put_native(out, &fl, sizeof fl);
            break;
        }
        case 'd':
        case 'D':
            put_native(out, &x, sizeof x);
            break;
        }
    }
}

// The most bytes an item with this count adds (a uuencoded value is bounded by its length).
static long item_bytes(char letter, long count) {
    switch (letter) {
    case 'a':
    case 'A':
    case 'x':
    case '@':
        return count;
    case 'b':
    case 'B':
        return count / 8 + 1;
    case 'h':
    case 'H':
        return count / 2 + 1;
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'n':
    case 'N':
    case 'v':
    case 'V':
    case 'f':
    case 'F':
    case 'd':
    case 'D':
    case 'p':
        return count * 8;
    default:
        return 0;
    }
}

void do_pack(Str* result, int base, int top) {
    Str* tmpl = value_stack->items[base + 1];
    const char* text = str_get(tmpl);
    std::string pat(text, str_length(tmpl));
    Values values{base + 2, top};
    std::string out;

    const char* p = pat.data();
    const char* end = p + pat.size();
    while (p < end) {
        Item it;
        p = read_item(p, end, it);
        long count = it.given ? it.count : 1;
        if (it.star) count = it.letter && strchr("@Xxu", it.letter) ? 0 : values.remaining();
        // A result past the string limit ends the process before its bytes are made.
        size_t most = out.size() + static_cast<size_t>(item_bytes(it.letter, count));
        if (most + 1 >= STR_MAX_ALLOC) str_grow(result, most + 1);
        switch (it.letter) {
        case 'a':
        case 'A': {
            Str* v = values.take();
            const char* s = str_get(v);
            long n = str_length(v);
            if (it.star) count = n;
            out.append(s, static_cast<size_t>(n < count ? n : count));
            if (n < count)
                out.append(static_cast<size_t>(count - n), it.letter == 'a' ? '\0' : ' ');
            break;
        }
        case 'b':
        case 'B':
        case 'h':
        case 'H': {
            Str* v = values.take();
            pack_digits(out, it.letter, it.star ? length_of(v) : count, v);
            break;
        }
        case 'u':
            pack_uu(out, count, values.take());
            break;
        case 'p':
            for (long i = 0; i < count; i++) {
                Str* v = values.take();
                const char* addr = pointer_to(str_get(v), length_of(v));
                put_native(out, &addr, sizeof addr);
            }
            break;
        case 'c':
        case 'C':
        case 's':
        case 'S':
        case 'i':
        case 'I':
        case 'l':
        case 'L':
        case 'n':
        case 'N':
        case 'v':
        case 'V':
        case 'f':
        case 'F':
        case 'd':
        case 'D':
            pack_numbers(out, it, values, count);
            break;
        case 'x':
            out.append(static_cast<size_t>(count), '\0');
            break;
        case 'X':
            if (count > static_cast<long>(out.size())) fatal_error("X outside of string");
            out.resize(out.size() - static_cast<size_t>(count));
            break;
        case '@':
            out.resize(static_cast<size_t>(count), '\0');
            break;
        case '%':
            fatal_error("%% may only be used in unpack");
        default:
            break;
        }
        if (out.size() + 1 >= STR_MAX_ALLOC) str_grow(result, out.size() + 1);
    }
    str_set_bytes(result, out.data(), static_cast<int>(out.size()));
    str_magic_set(result);
}

// ---- unpack ----

namespace {
// Where unpack's values go: above base on the value stack, as temporaries; or, while a
// checksum is pending, into its sums.
struct Sink {
    int sp;
    bool checksum;
    bool use_double; // the letter adds to the double sum
    long bits;
    uint32_t sum;
    double dsum;

    void push(Str* v) {
        str_make_temp(v);
        stack_room(sp + 1);
        value_stack->items[++sp] = v;
    }
    void push_num(double x) {
        Str* v = str_new(0);
        str_set_num(v, x);
        push(v);
    }
    void push_bytes(const char* p, long n) {
        Str* v = str_new(0);
        str_set_bytes(v, p, static_cast<int>(n));
        push(v);
    }
    // A numeric item: to the unsigned sum (bytes and integers), or to the double sum
    // (floats, and the wide integers of a checksum over 32 bits).
    void number(double x) {
        if (!checksum)
            push_num(x);
        else if (use_double)
            dsum += x;
        else
            sum += static_cast<uint32_t>(num_trunc(x));
    }
    void add_bytes(const char* p, long n) {
        for (long i = 0; i < n; i++)
            sum += static_cast<unsigned char>(p[i]);
    }
    // The checksum value after its letter.
    void finish_checksum() {
        double x;
        if (use_double) {
            x = dsum;
            double modulus = math_pow2(static_cast<int>(bits));
            if (std::isfinite(modulus)) {
                x = math_fmod(x, modulus);
                if (x < 0) x += modulus;
            }
        } else {
            x = bits < 32 ? sum & ((1u << bits) - 1) : sum;
        }
        checksum = false;
        push_num(x);
    }
};
} // namespace

static uint32_t get_le(const unsigned char* p, int bytes) {
    uint32_t x = 0;
    for (int i = bytes - 1; i >= 0; i--)
        x = (x << 8) | p[i];
    return x;
}

static uint32_t get_be(const unsigned char* p, int bytes) {
    uint32_t x = 0;
    for (int i = 0; i < bytes; i++)
        x = (x << 8) | p[i];
    return x;
}

static int item_width(char letter) {
    switch (letter) {
    case 'c':
    case 'C':
        return 1;
    case 's':
    case 'S':
    case 'n':
    case 'v':
        return 2;
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'N':
    case 'V':
        return 4;
    case 'f':
    case 'F':
        return static_cast<int>(sizeof(float));
    case 'd':
    case 'D':
        return static_cast<int>(sizeof(double));
    case 'p':
        return POINTER_SIZE;
    default:
        return 0;
    }
}

static double unpack_number(char letter, const unsigned char* p) {
    switch (letter) {
    case 'c':
        return static_cast<signed char>(p[0]);
    case 'C':
        return p[0];
    case 's': {
        int16_t h;
        memcpy(&h, p, sizeof h);
        return h;
    }
    case 'S': {
        uint16_t h;
        memcpy(&h, p, sizeof h);
        return h;
    }
    case 'i':
    case 'l': {
        int32_t w;
        memcpy(&w, p, sizeof w);
        return w;
    }
    case 'I':
    case 'L': {
        uint32_t w;
        memcpy(&w, p, sizeof w);
        return w;
    }
    case 'n':
        return get_be(p, 2);
    case 'N':
        return get_be(p, 4);
    case 'v':
        return get_le(p, 2);
    case 'V':
        return get_le(p, 4);
    case 'f':
    case 'F': {
        float fl;
        memcpy(&fl, p, sizeof fl);
        return fl;
    }
    default: {
        double d;
        memcpy(&d, p, sizeof d);
        return d;
    }
    }
}

static int uu_value(const unsigned char* s, long len, long& pos) {
    if (pos >= len || s[pos] < ' ') return 0;
    return (s[pos++] - 32) & 63;
}

static std::string uudecode(const unsigned char* s, long len, long& pos) {
    std::string out;
    while (pos < len && s[pos] > ' ' && s[pos] < 'a') {
        int n = (s[pos++] - 32) & 63;
        while (n > 0) {
            int c0 = uu_value(s, len, pos);
            int c1 = uu_value(s, len, pos);
            int c2 = uu_value(s, len, pos);
            int c3 = uu_value(s, len, pos);
            char bytes[3] = {static_cast<char>(c0 << 2 | c1 >> 4),
                             static_cast<char>(c1 << 4 | c2 >> 2), static_cast<char>(c2 << 6 | c3)};
            out.append(bytes, n < 3 ? n : 3);
            n -= 3;
        }
        if (pos < len && s[pos] == '\n')
            pos++;
        else if (pos + 1 < len && s[pos + 1] == '\n')
            pos += 2;
    }
    return out;
}

// Scalar context handles one item: the template ends after its first letter (leading
// non-letters and `x` skipped), keeping the count of a string letter or of a checksum.
static const char* first_item_end(const char* p, const char* end) {
    bool checksum = p < end && *p == '%';
    while (p < end && (!is_alpha(*p) || *p == 'x'))
        p++;
    if (p == end) return end;
    char letter = *p++;
    if (checksum || strchr("aAbBhH", letter)) {
        if (p < end && *p == '*') return p + 1;
        while (p < end && isdigit(static_cast<unsigned char>(*p)))
            p++;
    }
    return p;
}

int do_unpack(int context, int base) {
    Str* tmpl = value_stack->items[base + 1];
    Str* packed = value_stack->items[base + 2];
    const char* p = str_get(tmpl);
    const char* end = p + str_length(tmpl);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(str_get(packed));
    const long len = str_length(packed);
    if (context != CX_LIST) end = first_item_end(p, end);

    Sink out{base, false, false, 0, 0, 0.0};
    long pos = 0;
    while (p < end) {
        Item it;
        p = read_item(p, end, it);
        long count = it.given ? it.count : it.letter == '@' ? 0 : 1;
        if (it.star) count = len;
        long left = len - pos;
        out.use_double = false;
        switch (it.letter) {
        case '%':
            out.checksum = true;
            out.bits = it.given ? count : 16;
            out.sum = 0;
            out.dsum = 0.0;
            continue;
        case '@':
            if (count > len) fatal_error("@ outside of string");
            pos = count;
            continue;
        case 'x':
            if (count > left) fatal_error("x outside of string");
            pos += count;
            continue;
        case 'X':
            if (count > pos) fatal_error("X outside of string");
            pos -= count;
            continue;
        case 'a':
        case 'A': {
            long n = count < left ? count : left;
            const char* from = reinterpret_cast<const char*>(s + pos);
            pos += n;
            if (out.checksum) {
                out.add_bytes(from, n);
                break;
            }
            if (it.letter == 'A')
                while (n > 0 && (from[n - 1] == ' ' || from[n - 1] == '\0'))
                    n--;
            out.push_bytes(from, n);
            break;
        }
        case 'b':
        case 'B':
        case 'h':
        case 'H': {
            DigitLayout d(it.letter);
            long most = left * d.per_byte;
            long n = it.star || count > most ? most : count;
            std::string digits(static_cast<size_t>(n), '0');
            for (long i = 0; i < n; i++) {
                int digit = s[pos + i / d.per_byte] >> d.shift(i) & d.mask();
                digits[i] = "0123456789abcdef"[digit];
                if (out.checksum) out.sum += digit;
            }
            pos += (n + d.per_byte - 1) / d.per_byte;
            if (!out.checksum) out.push_bytes(digits.data(), n);
            break;
        }
        case 'u': {
            std::string text = uudecode(s, len, pos);
            if (!out.checksum)
                out.push_bytes(text.data(), static_cast<long>(text.size()));
            else
                out.add_bytes(text.data(), static_cast<long>(text.size()));
            break;
        }
        case 'p': {
            long n = left / POINTER_SIZE;
            if (count < n) n = count;
            for (long i = 0; i < n; i++, pos += POINTER_SIZE) {
                const char* addr;
                memcpy(&addr, s + pos, sizeof addr);
                bool known = addr && pointer_addresses.count(addr);
                if (out.checksum) {
                    if (known) out.add_bytes(addr, static_cast<long>(strlen(addr)));
                    continue;
                }
                Str* v = str_new(0); // a null or unknown pointer leaves it undefined
                if (known) str_set_text(v, addr);
                out.push(v);
            }
            break;
        }
        case 'c':
        case 'C':
        case 's':
        case 'S':
        case 'i':
        case 'I':
        case 'l':
        case 'L':
        case 'n':
        case 'N':
        case 'v':
        case 'V':
        case 'f':
        case 'F':
        case 'd':
        case 'D': {
            int width = item_width(it.letter);
            long n = left / width;
            if (count < n) n = count;
            bool wide = out.bits > 32 && strchr("iIlLN", it.letter);
            out.use_double = strchr("fFdD", it.letter) || wide;
            for (long i = 0; i < n; i++, pos += width)
                out.number(unpack_number(it.letter, s + pos));
            break;
        }
        default:
            continue; // not a template letter: a pending checksum waits for the next one
        }
        if (out.checksum) out.finish_checksum();
    }

    if (context == CX_LIST) return out.sp;
    Str* last = out.sp > base ? value_stack->items[out.sp] : str_undef;
    value_stack->items[base + 1] = last;
    return base + 1;
}

int pack_op(Frame& f) {
    if (f.op == OP_UNPACK) return do_unpack(f.context, f.arglast[0]);
    do_pack(f.str, f.arglast[0], f.sp);
    return return_str(f, f.str);
}
