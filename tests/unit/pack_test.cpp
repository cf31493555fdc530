// pack and unpack: exact bytes, the value-stack convention, checksums and the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/array.h"
#include "data/str.h"
#include "exec/eval.h"
#include "lib/pack.h"

namespace {

void setup() {
    if (!value_stack) {
        value_stack = array_new(nullptr);
        value_stack->flags &= static_cast<uint8_t>(~ARRAY_REAL);
    }
    if (!str_no) str_no = str_from_text("", 0);
    if (!str_yes) str_yes = str_from_text("1", 1);
}

Str* text(const std::string& t) {
    return str_from_text(t.data(), static_cast<int>(t.size()));
}

void put(int i, Str* v) {
    stack_room(i);
    value_stack->items[i] = v;
}

// Packs `values` (numbers or strings) by `tmpl`, as the evaluator lays them out: a slot
// below the template, then the template, then the values.
std::string pack(const std::string& tmpl, const std::vector<Str*>& values) {
    setup();
    const int base = 3;
    put(base + 1, text(tmpl));
    for (size_t i = 0; i < values.size(); i++)
        put(base + 2 + static_cast<int>(i), values[i]);
    Str* result = str_new(0);
    do_pack(result, base, base + 1 + static_cast<int>(values.size()));
    std::string out(result->ptr, result->len);
    str_free(result);
    str_free(value_stack->items[base + 1]);
    for (Str* v : values)
        str_free(v);
    return out;
}

// Unpacks and gives the values as text ("undef" for an undefined one).
std::vector<std::string> unpack(const std::string& tmpl, const std::string& data,
                                int context = CX_LIST) {
    setup();
    const int base = 5;
    Str* t = text(tmpl);
    Str* d = text(data);
    put(base + 1, t);
    put(base + 2, d);
    int top = do_unpack(context, base);
    std::vector<std::string> out;
    for (int i = base + 1; i <= top; i++) {
        Str* v = value_stack->items[i];
        if (v == str_undef || (!v->flags && !v->num_ok))
            out.push_back("undef");
        else
            out.emplace_back(str_get(v), str_length(v));
    }
    free_temps();
    str_free(t);
    str_free(d);
    return out;
}

Str* num(double x) {
    return str_from_num(x);
}

using Bytes = std::string;
Bytes bytes(std::initializer_list<int> b) {
    Bytes out;
    for (int c : b)
        out += static_cast<char>(c);
    return out;
}

TEST(Pack, LettersGiveExactBytes) {
    EXPECT_EQ(pack("A3 a3", {text("x"), text("y")}), bytes({'x', ' ', ' ', 'y', 0, 0}));
    EXPECT_EQ(pack("n N v V", {num(258), num(258), num(258), num(258)}),
              bytes({1, 2, 0, 0, 1, 2, 2, 1, 2, 1, 0, 0}));
    EXPECT_EQ(pack("B8 b8", {text("10000001"), text("10000000")}), bytes({0x81, 0x01}));
    EXPECT_EQ(pack("H2 h2", {text("a1"), text("a1")}), bytes({0xA1, 0x1A}));
    EXPECT_EQ(pack("x5 X2", {}), bytes({0, 0, 0}));
    // Native order is little-endian; i and I are the 32-bit plain integer.
    EXPECT_EQ(pack("s S", {num(-2), num(65535)}), bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pack("i I", {num(-1), num(1)}), bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}));
    EXPECT_EQ(pack("l", {num(-70000.9)}), bytes({0x90, 0xEE, 0xFE, 0xFF}));
    // Integers wrap through 64 bits; NaN gives 0.
    EXPECT_EQ(pack("N C", {num(4294967296.0 + 5), num(0.0 / 0.0)}), bytes({0, 0, 0, 5, 0}));
    float f = 1.5f;
    double d = -2.25;
    EXPECT_EQ(pack("f d", {num(1.5), num(-2.25)}), std::string(reinterpret_cast<char*>(&f), 4) +
                                                       std::string(reinterpret_cast<char*>(&d), 8));
    // Missing values read as empty; values past the template are ignored.
    EXPECT_EQ(pack("a2 C", {}), bytes({0, 0, 0}));
    EXPECT_EQ(pack("C", {num(1), num(2)}), bytes({1}));
}

TEST(Pack, BitAndHexStringsReserveTheRequestedBytes) {
    // Fewer bits than asked: the bytes for the whole count are still there, zero-filled.
    EXPECT_EQ(pack("b20 C", {text("1"), num(9)}), bytes({1, 0, 0, 9}));
    EXPECT_EQ(pack("B3", {text("111")}), bytes({0xE0}));
    EXPECT_EQ(pack("h5 C", {text("12"), num(9)}), bytes({0x21, 0, 0, 9}));
    EXPECT_EQ(pack("H*", {text("abc")}), bytes({0xAB, 0xC0}));
}

TEST(Pack, UuencodeLines) {
    EXPECT_EQ(pack("u", {text("hello world")}), "+:&5L;&\\@=V]R;&0`\n");
    EXPECT_EQ(pack("u", {text(std::string(3, '\0'))}), "#````\n");
    std::string lines = pack("u", {text(std::string(46, 'a'))});
    EXPECT_EQ(lines.substr(0, 1), "M");
    EXPECT_EQ(lines.size(), 1 + 60 + 1 + 1 + 4 + 1u);
    EXPECT_EQ(lines.substr(62), "!80``\n");
    // Counts 2 and above 63 would make lines that never end or never decode.
    EXPECT_EQ(pack("u2", {text("abcd")}), "#86)C\n!9```\n");
    EXPECT_EQ(pack("u99", {text(std::string(64, 'a'))}).substr(0, 1), "_");
}

TEST(Pack, PositionErrorsAndSizeLimit) {
    EXPECT_DEATH(pack("X", {}), "X outside of string");
    EXPECT_DEATH(pack("%8C", {num(1)}), "% may only be used in unpack");
    EXPECT_DEATH(pack("x2147483648", {}), "Allocation too large: 80000001");
    EXPECT_DEATH(pack("x99999999999999999999", {}), "Allocation too large");
    EXPECT_DEATH(pack("N600000000", {}), "Allocation too large");
    EXPECT_EQ(pack("x70000 @1", {}), bytes({0}));
    EXPECT_EQ(pack("x70000", {}).size(), 70000u);
}

TEST(Unpack, LettersAndCounts) {
    using V = std::vector<std::string>;
    EXPECT_EQ(unpack("A5", bytes({'a', 'b', ' ', 0, ' '})), V{"ab"});
    EXPECT_EQ(unpack("B*", bytes({0x81})), V{"10000001"});
    EXPECT_EQ(unpack("b3 h*", bytes({0x06, 0x1A})), (V{"011", "a1"}));
    EXPECT_EQ(unpack("c C s S", bytes({0xFF, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF})),
              (V{"-1", "255", "-2", "65534"}));
    EXPECT_EQ(unpack("n N v V", bytes({1, 2, 0, 0, 1, 2, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF})),
              (V{"258", "258", "258", "4294967295"}));
    // Only whole items; a count past the data stops there.
    EXPECT_EQ(unpack("l*", bytes({1, 0, 0, 0, 2, 0, 0})), V{"1"});
    EXPECT_EQ(unpack("C5 a9", bytes({1, 2})), (V{"1", "2", ""}));
    EXPECT_EQ(unpack("x a X2 a @3 a", "abcd"), (V{"b", "a", "d"}));
}

TEST(Unpack, ScalarContextTakesTheFirstItem) {
    using V = std::vector<std::string>;
    EXPECT_EQ(unpack("a2 a2", "abcd", CX_SCALAR), V{"ab"});
    EXPECT_EQ(unpack("C3", "abc", CX_SCALAR), V{"97"});
    EXPECT_EQ(unpack("x2 C", "abc", CX_SCALAR), V{"99"});
    EXPECT_EQ(unpack("%32C*", "abc", CX_SCALAR), V{"294"});
    EXPECT_EQ(unpack("C", "", CX_SCALAR), V{"undef"});
}

TEST(Unpack, Checksums) {
    using V = std::vector<std::string>;
    EXPECT_EQ(unpack("%32C*", "abc"), V{"294"});
    EXPECT_EQ(unpack("%8C*", "abc"), V{"38"});
    EXPECT_EQ(unpack("%C*", std::string(300, '\xFF')), V{"10964"});
    EXPECT_EQ(unpack("%32c*", bytes({0xFF, 0xFF})), V{"4294967294"});
    // Over 32 bits the wide integers sum as doubles; negative sums come back non-negative.
    EXPECT_EQ(unpack("%33N*", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2})), V{"4294967297"});
    EXPECT_EQ(unpack("%33l", bytes({0xFF, 0xFF, 0xFF, 0xFF})), V{"8589934591"});
    // Spaces and positions leave the checksum pending for the next letter.
    EXPECT_EQ(unpack("%8 x C", bytes({1, 2})), V{"2"});
}

TEST(Unpack, UudecodeAndPointers) {
    using V = std::vector<std::string>;
    EXPECT_EQ(unpack("u", "+:&5L;&\\@=V]R;&0`\n"), V{"hello world"});
    EXPECT_EQ(unpack("u a*", "#86)C\n!9```\nrest"), (V{"abcd", "rest"}));
    std::string big(200, 'q');
    EXPECT_EQ(unpack("u", pack("u", {text(big)})), V{big});
    // Pointers that pack gave out come back as their text; others stay undefined.
    std::string p = pack("p2", {text("one"), text("two")});
    EXPECT_EQ(unpack("p*", p), (V{"one", "two"}));
    EXPECT_EQ(unpack("p", std::string(p.size() / 2, '\x01')), V{"undef"});
    EXPECT_EQ(unpack("p", std::string(p.size() / 2, '\0')), V{"undef"});
}

TEST(Unpack, PositionErrors) {
    EXPECT_DEATH(unpack("x4", "abc"), "x outside of string");
    EXPECT_DEATH(unpack("a X2", "abc"), "X outside of string");
    EXPECT_DEATH(unpack("@4", "abc"), "@ outside of string");
}

} // namespace
