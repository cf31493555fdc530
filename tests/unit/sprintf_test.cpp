// sprintf: conversions, widths, missing arguments and the forms done without the C library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/str.h"
#include "lib/sprintf.h"

namespace {

// Passes the length explicitly so strings with embedded NULs keep every byte.
Str* text(const std::string& t) {
    return str_from_text(t.data(), static_cast<int>(t.size()));
}

// The format goes in front as argument 0, because do_sprintf takes it as the first of its counted
// values. Every argument, the format included, is freed after the result is copied out by pointer
// and length.
std::string format(const std::string& fmt, std::vector<Str*> values) {
    values.insert(values.begin(), text(fmt));
    Str* result = str_new(0);
    do_sprintf(result, static_cast<int>(values.size()), values.data());
    std::string out(result->ptr, result->len);
    for (Str* v : values)
        str_free(v);
    str_free(result);
    return out;
}

// Argument lists are built from numbers only. A missing argument prints 0, and an unknown
// conversion such as %q is copied literally. %u of 2^32+7 keeps the low 32 bits (7), and %o of
// 2^32+8 gives octal 10. NaN prints 0, and 2e19 wraps modulo 2^64: 20000000000000000000 −
// 18446744073709551616 = 1553255926290448384.
TEST(Sprintf, Conversions) {
    struct Case {
        const char* fmt;
        std::vector<double> nums;
        const char* want;
    } cases[] = {
        {"%d%%", {5}, "5%"},
        {"%d %d", {1}, "1 0"},
        {"%x", {-1}, "ffffffff"},
        {"%ld", {4294967296.0 + 7}, "4294967303"},
        {"%d", {2147483648.0}, "2147483648"},
        {"%5d|%-12D|%+d", {-3, 3000000000.0, 3000000000.0}, "   -3|3000000000  |+3000000000"},
        {"%u %x %o %X",
         {4294967296.0 + 7, -1, 4294967296.0 + 8, 3000000000.0},
         "7 ffffffff 10 B2D05E00"},
        {"%d %d %d", {-9e18, 0.0 / 0.0, 2e19}, "-9000000000000000000 0 1553255926290448384"},
        {"%5.1f|", {3.14159}, "  3.1|"},
        {"%g", {0.0001}, "0.0001"},
        {"100%", {}, "100%"},
        {"%q%d", {4}, "%q4"},
    };
    for (const Case& c : cases) {
        std::vector<Str*> args;
        for (double n : c.nums)
            args.push_back(str_from_num(n));
        EXPECT_EQ(format(c.fmt, args), c.want) << c.fmt;
    }
    EXPECT_EQ(format("%-5s|%5.2f|%03d|%x|%o|%e|%c",
                     {text("ab"), str_from_num(3.14159), str_from_num(7), str_from_num(255),
                      str_from_num(8), str_from_num(12345.678), str_from_num(65)}),
              "ab   | 3.14|007|ff|10|1.234568e+04|A");
}

// Results on either side of the 256-byte buffer a conversion is first formatted into.
TEST(Sprintf, LongResultsAroundTheFirstBuffer) {
    // The widths straddle 256 so results land just under, at and just over the first buffer.
    for (int width : {254, 255, 256, 257, 1000}) {
        std::string want = std::string(static_cast<size_t>(width) - 2, ' ') + "42";
        EXPECT_EQ(format("%" + std::to_string(width) + "d", {str_from_num(42)}), want) << width;
        std::string fixed = format("%." + std::to_string(width) + "f", {str_from_num(0.5)});
        // %.Nf of 0.5 prints "0." and N digits: a 5 then N−1 zeros.
        EXPECT_EQ(fixed, "0.5" + std::string(static_cast<size_t>(width) - 1, '0')) << width;
    }
    // "1." plus 300 digits plus "e+00" is 306 bytes, and "|7" adds 2.
    EXPECT_EQ(format("%.300e|%d", {str_from_num(1), str_from_num(7)}).size(), 306u + 2u);
}

// %d is written without the C library for its usual forms: the text must be the library's,
// for every combination of flags, widths, precisions and values at the edges.
TEST(Sprintf, DecimalFormsMatchTheLibrary) {
    // The reference output comes from snprintf with %lld on the value cast to long long, so 0.9
    // and -0.9 expect "0". The l and ll length forms must print the same as the plain one.
    const char* flags[] = {"", "-", "+", " ", "0", "-0", "+0", " 0", "+ ", "-+", "0-", "#"};
    const char* widths[] = {"", "1", "5", "12", "25"};
    const char* precs[] = {"", ".", ".0", ".1", ".3", ".20"};
    const double values[] = {0, 1, -1, 7, -42, 123456, -9876543210.0, 9e18, -9.2e18, 0.9, -0.9};
    for (const char* fl : flags)
        for (const char* w : widths)
            for (const char* pr : precs)
                for (const char* len : {"", "l", "ll"})
                    for (double x : values) {
                        std::string conv = std::string("%") + fl + w + pr + len;
                        char want[128];
                        snprintf(want, sizeof want,
                                 (std::string("%") + fl + w + pr + "lld").c_str(),
                                 static_cast<long long>(x));
                        EXPECT_EQ(format("<" + conv + "d>", {str_from_num(x)}),
                                  std::string("<") + want + ">")
                            << conv << "d of " << x;
                    }
}

TEST(Sprintf, StringsKeepNulsAndPad) {
    // The precision cuts "abc" to "ab" before the width pads it to 5; "-" pads on the right
    // instead.
    EXPECT_EQ(format("%5.2s|%-4s|", {text("abc"), text("x")}), "   ab|x   |");
    // %c of 0 writes one NUL byte into the result instead of ending it.
    EXPECT_EQ(format("%c", {str_from_num(0)}), std::string(1, '\0'));
    EXPECT_EQ(format("[%s]", {text(std::string("a\0b", 3))}), std::string("[a\0b]", 5));
    // A number passed to %s prints as its text form.
    EXPECT_EQ(format("%s", {str_from_num(0.5)}), "0.5");
}
} // namespace
