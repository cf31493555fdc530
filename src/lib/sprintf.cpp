// sprintf. Each conversion is handed to the C library with an argument of exactly the type
// its conversion letter names; %c and the plain %s forms are done here so that NUL bytes and
// long strings pass unchanged.
#include "lib/sprintf.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/text.h"
#include "data/stab.h"
#include "data/str.h"
#include "exec/eval.h"

// Formats one conversion with the C library into `out`.
// Whether the conversion has a width or precision of 2**31 - 1 or more: the C library then
// answers an empty result (or fails), though no string could hold the true one.
static bool too_wide(const std::string& conv) {
    long long number = 0;
    for (char c : conv) {
        if (c < '0' || c > '9') {
            number = 0;
            continue;
        }
        number = number * 10 + (c - '0');
        if (number >= INT_MAX) return true;
    }
    return false;
}

template <typename T>
static void platform_format(std::string& out, const std::string& conv, T value) {
    // Most results fit the small buffer and are formatted once; a longer one is formatted
    // again into a buffer of its size.
    char small[256];
    int n = std::snprintf(small, sizeof small, conv.c_str(), value);
    // A result past the int range ends the script like any other oversized request.
    if (n < 0 || (n == 0 && too_wide(conv)))
        heap_too_large(static_cast<unsigned long>(INT_MAX) + 1);
    if (n == 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), conv.c_str(), value);
    out.append(buf.data(), static_cast<size_t>(n));
}

// %d of the usual forms (flags - + space 0, a width, a precision, length letters) written
// here as the C library writes them; false for any other form, which goes to the library.
static bool format_decimal(std::string& out, const char* f, const char* p, long long v) {
    const char* q = f + 1;
    bool left = false, plus = false, space = false, zero = false;
    for (;; q++) {
        if (*q == '-')
            left = true;
        else if (*q == '+')
            plus = true;
        else if (*q == ' ')
            space = true;
        else if (*q == '0')
            zero = true;
        else
            break;
    }
    int width = 0, prec = -1;
    for (; *q >= '0' && *q <= '9'; q++)
        if ((width = width * 10 + (*q - '0')) > 4096) return false;
    if (*q == '.')
        for (prec = 0, q++; *q >= '0' && *q <= '9'; q++)
            if ((prec = prec * 10 + (*q - '0')) > 4096) return false;
    while (*q == 'l')
        q++;
    if (q != p) return false;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    char digits[24];
    int n = 0;
    if (u || prec != 0) // a precision of 0 writes no digit for 0
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
    char sign = v < 0 ? '-' : plus ? '+' : space ? ' ' : 0;
    int zeros = prec > n ? prec - n : 0;
    int pad = width - (sign != 0) - zeros - n;
    if (pad < 0) pad = 0;
    if (zero && !left && prec < 0) {
        zeros += pad;
        pad = 0;
    }
    if (!left) out.append(static_cast<size_t>(pad), ' ');
    if (sign) out.push_back(sign);
    out.append(static_cast<size_t>(zeros), '0');
    while (n)
        out.push_back(digits[--n]);
    if (left) out.append(static_cast<size_t>(pad), ' ');
    return true;
}

// The precision of the conversion from `f` to `p` (saturated at INT_MAX), or -1.
static long precision_of(const char* f, const char* p) {
    const char* dot = static_cast<const char*>(std::memchr(f, '.', static_cast<size_t>(p - f)));
    if (!dot) return -1;
    long prec = 0;
    for (const char* q = dot + 1; q < p && *q >= '0' && *q <= '9'; q++)
        prec = std::min(prec * 10 + (*q - '0'), static_cast<long>(INT_MAX));
    return prec;
}

// The conversion text without its length modifiers, ending in `letter`.
static std::string plain_conversion(const char* from, const char* to, char letter) {
    std::string c;
    for (const char* p = from; p < to; p++)
        if (*p != 'l') c += *p;
    c += letter;
    return c;
}

// The text of a value; a glob's name is built in *scratch, made at the first need.
static const char* text_of(Str* arg, int* len, Str** scratch_at) {
    if (str_is_glob(arg)) {
        if (!*scratch_at) *scratch_at = str_new(0);
        Str* scratch = *scratch_at;
        Stab* self = stab_body(arg)->self;
        str_set_text(scratch, "*");
        Str* name = str_new(0);
        stab_full_name(name, self ? self : arg);
        str_append_str(scratch, name);
        str_free(name);
        *len = scratch->len;
        return scratch->ptr;
    }
    const char* t = str_get(arg);
    *len = str_length(arg);
    return t;
}

void do_sprintf(Str* result, int n, Str** args) {
    Str* fmt = n > 0 && args[0] ? args[0] : str_no;
    // The format is read in place unless it is the result itself, which is emptied first.
    std::string copy;
    const char* s = str_get(fmt);
    size_t size = str_length(fmt);
    if (fmt == result) {
        copy.assign(s, size);
        s = copy.c_str();
    }
    str_set_text(result, "");
    const char* t = s;
    const char* end = s + size;
    int next = 1;
    Str* scratch = nullptr;
    std::string out;
    for (;;) {
        t = static_cast<const char*>(std::memchr(t, '%', static_cast<size_t>(end - t)));
        if (!t) {
            t = end;
            break;
        }
        const char* f = t;
        Str* arg = next < n && args[next] ? args[next] : str_no;
        next++;
        const char* p = f + 1;
        for (; p < end; p++) {
            if ((*p >= '0' && *p <= '9') || *p == '.' || *p == '#' || *p == '-' || *p == '+' ||
                *p == ' ')
                continue;
            if (*p == 'l') continue; // the letter alone decides the width
            break;
        }
        if (p >= end) {
            t = end;
            break;
        }
        char letter = *p;
        std::string conv(f, static_cast<size_t>(p + 1 - f));
        out.clear();
        switch (letter) {
        case 'c': {
            int32_t v = static_cast<int32_t>(num_trunc(str_num(arg)));
            if (conv == "%c")
                out.push_back(static_cast<char>(v));
            else
                platform_format(out, plain_conversion(f, p, 'c'),
                                static_cast<int>(static_cast<unsigned char>(v)));
            break;
        }
        case 'd':
        case 'D': {
            // Through 64 bits: 3000000000 prints as itself.
            long long v = static_cast<long long>(num_trunc(str_num(arg)));
            if (format_decimal(out, f, p, v)) break;
            std::string c = plain_conversion(f, p, 'd');
            c.insert(c.size() - 1, "ll");
            platform_format(out, c, v);
            break;
        }
        case 'x':
        case 'o':
        case 'u':
        case 'X':
        case 'O': {
            char l = letter == 'O' ? 'o' : letter;
            platform_format(out, plain_conversion(f, p, l),
                            static_cast<unsigned>(static_cast<uint32_t>(num_trunc(str_num(arg)))));
            break;
        }
        case 'e':
        case 'E':
        case 'f':
            // "1." and that many digits: past the int range, which the C library finds out
            // only after making every digit (seconds of work)
            if (precision_of(f, p) >= INT_MAX - 1)
                heap_too_large(static_cast<unsigned long>(INT_MAX) + 1);
            platform_format(out, plain_conversion(f, p, letter), str_num(arg));
            break;
        case 'g':
        case 'G':
            platform_format(out, plain_conversion(f, p, letter), str_num(arg));
            break;
        case 's': {
            int len;
            const char* text = text_of(arg, &len, &scratch);
            if (conv == "%s") {
                out.assign(text, static_cast<size_t>(len));
                break;
            }
            // %W.Ps and %-W.Ps: cut to P, pad to W
            const char* q = f + 1;
            bool left = false;
            if (*q == '-') {
                left = true;
                q++;
            }
            bool simple = left || (*q >= '0' && *q <= '9');
            long width = 0, prec = -1;
            const long most = static_cast<long>(STR_MAX_ALLOC); // saturation: past any string
            while (simple && *q >= '0' && *q <= '9')
                width = std::min(width * 10 + (*q++ - '0'), most);
            if (simple && *q == '.') {
                q++;
                prec = 0;
                while (*q >= '0' && *q <= '9')
                    prec = std::min(prec * 10 + (*q++ - '0'), most);
            }
            if (simple && q == p) {
                long take = prec >= 0 && prec < len ? prec : len;
                long pad = width > take ? width - take : 0;
                // A result past the string limit ends the process before its padding is made.
                size_t total = result->len + static_cast<size_t>(pad + take);
                if (total >= STR_MAX_ALLOC - 1) str_grow(result, total + 1);
                if (!left) out.append(static_cast<size_t>(pad), ' ');
                out.append(text, static_cast<size_t>(take));
                if (left) out.append(static_cast<size_t>(pad), ' ');
            } else {
                std::string copy(text, static_cast<size_t>(len));
                platform_format(out, plain_conversion(f, p, 's'), copy.c_str());
            }
            break;
        }
        default:
            // not a conversion: the text stands for itself and takes no argument
            next--;
            if (letter == '%')
                out = "%";
            else
                out = conv;
            break;
        }
        str_append_bytes(result, s, static_cast<int>(f - s));
        if (!out.empty()) str_append_bytes(result, out.data(), static_cast<int>(out.size()));
        s = t = p + 1;
    }
    if (t > s) str_append_bytes(result, s, static_cast<int>(t - s));
    if (scratch) str_free(scratch);
    str_magic_set(result);
}

int sprintf_op(Frame& f) {
    do_sprintf(f.str, f.sp - f.arglast[0], value_stack->items + f.arglast[0] + 1);
    return return_set(f);
}
