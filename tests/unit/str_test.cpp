// Scalar values: conversions, assignment and take-over, the free list, splicing, comparison,
// the magic increment, the record reader and the shared text routines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "data/stab.h"
#include "data/str.h"
#include "driver/tarn.h"
#include "exec/exec.h"
#include "lib/io.h"
#include "tree/cmd.h"

namespace {

// Builds the string from the pointer and the stored length rather than stopping at a NUL, so the
// record tests can see embedded NUL bytes.
std::string text_of(Str* s) {
    return std::string(str_get(s), str_length(s));
}

// The size is narrowed to int for str_from_text. The inputs here are at most a few tens of
// thousands of bytes, so the cast cannot overflow.
Str* make(const std::string& text) {
    return str_from_text(text.data(), static_cast<int>(text.size()));
}

// Saves and restores the record separator around a test.
class StrTest : public ::testing::Test {
  protected:
    // The separator globals, the current command and the last read handle are process-wide. They
    // are saved here so that a test can change them freely, and TearDown puts them back for
    // whatever runs next.
    void SetUp() override {
        saved_rs_ = rs;
        saved_len_ = rs_len;
        saved_char_ = rs_char;
        saved_para_ = rs_para;
        saved_cmd_ = cur_cmd;
        saved_handle_ = io_state.last_read_handle;
        // Messages without a position, whatever ran before.
        compiling_cmd.line = 0;
        cur_cmd = &compiling_cmd;
        // Each test starts with no last read handle and with warnings off. A test that wants
        // warnings sets opt_w itself, because several tests compare the captured stderr text
        // exactly.
        io_state.last_read_handle = nullptr;
        opt_w = 0;
    }
    // opt_w is not restored from a saved copy. It is reset to 0, matching the value SetUp gives
    // it.
    void TearDown() override {
        rs = saved_rs_;
        rs_len = saved_len_;
        rs_char = saved_char_;
        rs_para = saved_para_;
        cur_cmd = saved_cmd_;
        io_state.last_read_handle = saved_handle_;
        opt_w = 0;
    }
    // rs_char holds the last byte of the separator, which is where a match is checked; for "ab" it
    // is 'b'. The byte goes through unsigned char so that 0xff becomes 255 rather than a negative
    // value. len must be at least 1.
    static void set_rs(const char* sep, int len) {
        rs = sep;
        rs_len = static_cast<size_t>(len);
        rs_char = static_cast<unsigned char>(sep[len - 1]);
        rs_para = 0;
    }
    // Paragraph mode: the separator is two newlines, and rs_para tells the reader to treat a run
    // of blank lines as one separator.
    static void set_para() {
        rs = "\n\n";
        rs_len = 2;
        rs_char = '\n';
        rs_para = 1;
    }
    // All records of `input` under the current separator.
    static std::vector<std::string> records(const std::string& input) {
        std::vector<std::string> out;
        // fmemopen wants a non-const buffer. The stream is opened read-only, so the const_cast
        // never leads to a write.
        FILE* fp = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        // One Str is reused for every record. Offset 0 makes each read replace the previous
        // contents, and the loop ends when str_read_line returns null at end of input.
        Str* s = str_new(0);
        while (str_read_line(s, fp, 0))
            out.push_back(text_of(s));
        fclose(fp);
        str_free(s);
        return out;
    }

  private:
    const char* saved_rs_;
    size_t saved_len_;
    // int16_t rather than a byte, because rs_char may hold a value outside 0..255; the
    // undefined-separator test sets it to 511.
    int16_t saved_char_;
    uint8_t saved_para_;
    Cmd* saved_cmd_;
    Stab* saved_handle_;
};

// Twenty significant digits expose the binary value. 0.1 prints as 0.10000000000000000555 rather
// than 0.1, and 1e21, having more than twenty integer digits, switches to exponent form.
TEST_F(StrTest, NumberToTextUsesTwentySignificantDigits) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {3, "3"},
        {0.5, "0.5"},
        {0.1, "0.10000000000000000555"},
        {1e21, "1e+21"},
        {-2, "-2"},
        {123456789012.0, "123456789012"},
        {1.0 / 3, "0.33333333333333331483"},
    };
    for (const auto& c : cases) {
        Str* s = str_from_num(c.x);
        EXPECT_STREQ(c.text, str_text(s)) << c.x;
        EXPECT_EQ(strlen(c.text), s->len);
        // Producing the text must not drop the number it was made from; both forms stay usable.
        EXPECT_TRUE(s->num_ok) << "both forms stay valid";
        str_free(s);
    }
}

// Whole numbers take a shorter way than the C library's formatter: the text must be the
// very one "%.20g" gives, at the edges of that way and on either side of them.
TEST_F(StrTest, WholeNumbersFormatAsTheGeneralFormatDoes) {
    // Zeros of both signs, small whole numbers around digit-count changes, values near the top of
    // the 64-bit integer range and of twenty digits, plus fractions, tiny values, infinities and
    // NaNs, whose text must also match the library's.
    std::vector<double> xs = {0.0,
                              -0.0,
                              1,
                              -1,
                              9,
                              10,
                              -10,
                              99,
                              100,
                              1e15,
                              1e16 + 2,
                              9007199254740992.0,
                              9007199254740994.0,
                              -9007199254740994.0,
                              9.2e18,
                              -9.2e18,
                              9.1999999999999990e18,
                              9223372036854775807.0,
                              -9223372036854775808.0,
                              1e19,
                              99999999999999991611392.0,
                              1e20,
                              1e21,
                              0.5,
                              -0.5,
                              1.5,
                              1e-300,
                              HUGE_VAL,
                              -HUGE_VAL,
                              NAN,
                              -NAN};
    // A fixed seed makes every failure repeat on the next run.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // A random signed 64-bit value is shifted right by 0 to 63 bits. This spreads magnitudes
        // from 0 and ±1 up to the full integer range; a shift of 60 leaves values in -8..7. Each
        // value's neighbour toward zero and its eighth add nearby and fractional cases.
        double x = static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64));
        xs.push_back(x);
        xs.push_back(std::nextafter(x, 0.0));
        xs.push_back(x / 8);
    }
    for (double x : xs) {
        char want[64];
        // The reference is the C library's own "%.20g" output. Both the text and the stored length
        // must equal it.
        snprintf(want, sizeof want, "%.20g", x);
        Str* s = str_from_num(x);
        EXPECT_STREQ(want, str_text(s)) << x;
        EXPECT_EQ(strlen(want), s->len) << x;
        str_free(s);
    }
}

TEST_F(StrTest, TextToNumberTakesOnlyTheDecimalSyntax) {
    const struct {
        const char* text;
        double x;
    } cases[] = {
        {"12abc", 12}, {"abc", 0},  {" 3", 3},     {"\t\n 7", 7},       {"0x10", 0}, {"inf", 0},
        {"nan", 0},    {"-inf", 0}, {"1e3", 1000}, {"-1.5e-1x", -0.15}, {"+4", 4},   {".5", 0.5},
        {"5.", 5},     {"1e", 1},   {"1e+", 1},    {"2E2", 200},        {"", 0},     {"-", 0},
        {".", 0},      {"- 3", 0},  {"0755", 755}, {"1_000", 1},
    };
    // Warnings are on and stderr is captured, so a non-numeric but defined string such as "abc" is
    // proven to convert to 0 silently.
    opt_w = 1;
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        Str* s = str_from_text(c.text, static_cast<int>(strlen(c.text)));
        EXPECT_DOUBLE_EQ(c.x, str_number(s)) << '"' << c.text << '"';
        EXPECT_TRUE(s->num_ok);
        // Conversion caches a number beside the text; the original bytes, junk suffix included,
        // are left as they were.
        EXPECT_STREQ(c.text, s->ptr) << "the string part stays";
        str_free(s);
    }
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "defined strings never warn";
    // A long digit string is converted whole.
    std::string big(300, '9');
    // EXPECT_DOUBLE_EQ allows a few units of rounding. The point is that all 300 digits count, not
    // only a prefix.
    EXPECT_DOUBLE_EQ(1e300, str_atof(big.c_str()));
    // Integers of up to 15 digits take a shorter way; the double must be the very same.
    for (const char* t : {"0", "-0", "+0", "007", "999999999999999", "-123456789012345",
                          "1000000000000000", "9007199254740993", "12345678901234567890"}) {
        double x = str_atof(t);
        double want = strtod(t, nullptr);
        // The doubles are compared bytewise, because EXPECT_EQ would treat -0 and +0 as equal.
        // "-0" must keep its sign bit. The 16-digit and longer entries sit just past the shorter
        // way and must match strtod as well.
        EXPECT_EQ(0, memcmp(&x, &want, sizeof x)) << t;
    }
}

TEST_F(StrTest, UndefinedValuesWarnOnlyUnderW) {
    Str* s = str_new(0);
    testing::internal::CaptureStderr();
    // An undefined value reads as the empty string. With opt_w still 0, nothing may be printed.
    EXPECT_STREQ("", str_text(s));
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", quiet);

    opt_w = 1;
    Str* t = str_new(0);
    testing::internal::CaptureStderr();
    // Only the fresh undefined record warns. Reads of the shared str_undef stay silent, so exactly
    // one message line is expected.
    EXPECT_EQ(0, str_number(t));
    EXPECT_STREQ("", str_text(str_undef));
    EXPECT_EQ(0, str_number(str_undef));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Use of uninitialized variable.\n", err) << "one warning, none for str_undef";
    str_free(s);
    str_free(t);
}

TEST_F(StrTest, UndefIgnoresWritesAndReadsEmpty) {
    str_set_text(str_undef, "x");
    str_set_num(str_undef, 5);
    str_append_text(str_undef, "y");
    // The ternary keeps the copy from being handed a null source if str_yes is null; either way
    // the target is str_undef, which must stay unchanged.
    str_copy(str_undef, str_yes ? str_yes : str_undef);
    str_increment(str_undef);
    EXPECT_EQ(0, str_undef->flags);
    EXPECT_EQ(0, str_undef->num_ok);
    EXPECT_EQ(0, str_length(str_undef));
    // A null Str reads like str_undef: length 0, number 0, text "".
    EXPECT_EQ(0, str_length(nullptr));
    EXPECT_EQ(0, str_number(nullptr));
    EXPECT_STREQ("", str_text(nullptr));
}

TEST_F(StrTest, AssignmentFromTemporaryTakesTheBuffer) {
    Str* var = make("old value");
    Str* source = make("from a temporary");
    // str_temp_copy gives a separate record marked SF_TEMP. Only such a record's buffer may be
    // taken by str_copy.
    Str* temp = str_temp_copy(source);
    ASSERT_TRUE(temp->flags & SF_TEMP);
    char* buffer = temp->ptr;
    str_copy(var, temp);
    // Pointer equality proves that the buffer moved rather than being copied. The temporary is
    // left with no buffer, size 0 and no flags, so releasing it later frees nothing twice.
    EXPECT_EQ(buffer, var->ptr) << "no copy was made";
    EXPECT_EQ("from a temporary", text_of(var));
    EXPECT_FALSE(var->flags & SF_TEMP);
    EXPECT_EQ(nullptr, temp->ptr);
    EXPECT_EQ(0, temp->size);
    EXPECT_EQ(0, temp->flags);

    Str* other = str_new(0);
    // A source without SF_TEMP keeps its buffer; the target gets its own copy.
    str_copy(other, var);
    EXPECT_NE(var->ptr, other->ptr) << "a variable is copied";
    EXPECT_EQ("from a temporary", text_of(other));
    // Releases the now-empty temporary record; the other records are freed one by one below.
    free_temps();
    str_free(var);
    str_free(other);
    str_free(source);
}

TEST_F(StrTest, AssignmentOfNumbersAndUndefined) {
    Str* dst = make("text");
    Str* num = str_from_num(42);
    str_copy(dst, num);
    EXPECT_TRUE(dst->num_ok);
    // flags 0 with num_ok set means the target holds only the number 42; no text was produced for
    // it.
    EXPECT_EQ(0, dst->flags);
    EXPECT_EQ(42, dst->num);

    Str* both = make("7.0");
    // Caches the number 7 beside the text "7.0". The copy must carry the text as written, not the
    // number reformatted as "7".
    str_number(both);
    str_copy(dst, both);
    EXPECT_EQ("7.0", text_of(dst)) << "the string is kept, not reformatted";
    EXPECT_TRUE(dst->num_ok);

    Str* undef = str_new(0);
    str_copy(dst, undef);
    EXPECT_EQ(0, dst->flags);
    EXPECT_EQ(0, dst->num_ok);
    str_set_text(dst, "again");
    // A null source clears the target just as an undefined one does.
    str_copy(dst, nullptr);
    EXPECT_EQ(0, dst->flags);
    // Nothing is asserted for a self-copy; it only has to leave dst intact enough to be freed
    // below.
    str_copy(dst, dst);
    for (Str* s : {dst, num, both, undef})
        str_free(s);
}

TEST_F(StrTest, FreeListKeepsOnlySmallBuffers) {
    // 200 bytes plus the NUL is too big to keep on the free list, so its buffer is released. The
    // 100-byte one is kept, which puts the limit somewhere between these two sizes.
    Str* big = make(std::string(200, 'x'));
    str_free(big);
    // The record itself stays allocated on the free list, so its fields can still be read after
    // str_free.
    EXPECT_EQ(SS_FREE, big->state);
    EXPECT_EQ(nullptr, big->ptr);
    Str* small = make(std::string(100, 'y'));
    char* buffer = small->ptr;
    str_free(small);
    EXPECT_EQ(buffer, small->ptr);
    // A kept buffer is emptied: its first byte is set to NUL.
    EXPECT_EQ('\0', small->ptr[0]);

    // The free list is last in, first out. A request for 50 bytes fits in the kept 101-byte
    // buffer, so no allocation is needed.
    Str* again = str_new(50);
    EXPECT_EQ(small, again) << "last released, first reused";
    EXPECT_EQ(buffer, again->ptr) << "no allocation for a small request";
    EXPECT_EQ(SS_NORMAL, again->state);
    EXPECT_EQ(nullptr, again->link);
    EXPECT_EQ(0, again->flags);
    str_free(again);
    str_free(again); // a second release is ignored
    // If the second release had pushed the record again, both new records would be the same one;
    // getting two different records proves the list holds it once.
    Str* first = str_new(0);
    Str* second = str_new(0);
    EXPECT_EQ(again, first);
    EXPECT_NE(again, second) << "the list was not corrupted by the double release";
    str_free(first);
    str_free(second);
}

TEST_F(StrTest, DupCopiesAndRefusesFreedRecords) {
    Str* s = make("abc");
    // Marks s as a temporary, so free_temps below releases it.
    str_make_temp(s);
    Str* d = str_dup(s);
    EXPECT_NE(s->ptr, d->ptr);
    EXPECT_EQ("abc", text_of(d));
    EXPECT_FALSE(d->flags & SF_TEMP);
    EXPECT_EQ(nullptr, str_dup(nullptr));
    free_temps();
    testing::internal::CaptureStderr();
    // s has been released by free_temps, so duplicating it is refused with a message and a null
    // result; the process goes on.
    EXPECT_EQ(nullptr, str_dup(s));
    EXPECT_EQ("semi-panic: attempt to dup freed string.\n", testing::internal::GetCapturedStderr());
    str_free(d);
}

TEST_F(StrTest, OversizedRequestEndsTheProcess) {
    Str* s = str_new(0);
    // A string holds up to 2 GiB - 1 bytes and its NUL; a larger request is refused before
    // anything is allocated.
    EXPECT_EXIT(str_grow(s, 0x80000001u), testing::ExitedWithCode(1),
                "Allocation too large: 80000001\n");
    EXPECT_EXIT(str_grow(s, SIZE_MAX), testing::ExitedWithCode(1),
                "Allocation too large: ffffffffffffffff\n");
    // A null source with a length only sets the length. The size comes out exactly 70001, the
    // length plus its NUL.
    str_set_bytes(s, nullptr, 70000);
    EXPECT_EQ(70000u, s->len);
    EXPECT_EQ(70001u, s->size);
    str_append_bytes(s, "xy", 2);
    EXPECT_EQ(70002u, s->len);
    // Three bytes are compared so that the NUL after "xy" is checked as well.
    EXPECT_EQ(0, memcmp(s->ptr + 70000, "xy", 3));
    str_free(s);
}

TEST_F(StrTest, DroppedFrontIsPaidBackLazily) {
    Str* s = make("0123456789");
    char* start = s->ptr;
    // Dropping the front moves ptr forward and records the distance in offset, instead of moving
    // the bytes. Two drops of 4 and 2 add up to an offset of 6.
    str_drop_front(s, s->ptr + 4);
    EXPECT_EQ("456789", text_of(s));
    EXPECT_EQ(SS_DROPPED, s->state);
    str_drop_front(s, s->ptr + 2);
    EXPECT_EQ(6u, s->offset);
    // Before converting, the text "6789" is moved back to the buffer start, ptr returns to start
    // and the state goes back to SS_NORMAL.
    EXPECT_EQ(6789, str_number(s)) << "conversion moves the text back first";
    EXPECT_EQ(start, s->ptr);
    EXPECT_EQ(SS_NORMAL, s->state);

    str_drop_front(s, s->ptr + 1);
    // Appending also moves the text back first, so the result starts at the original buffer start.
    str_append_text(s, "xyz");
    EXPECT_EQ("789xyz", text_of(s));
    EXPECT_EQ(start, s->ptr);

    // A dropped temporary moves into its new owner with its offset.
    Str* t = str_make_temp(make(std::string(150, 'a') + "tail"));
    str_drop_front(t, t->ptr + 150);
    Str* dst = str_new(0);
    str_copy(dst, t);
    EXPECT_EQ("tail", text_of(dst));
    EXPECT_EQ(SS_DROPPED, dst->state);
    str_free(dst); // gives the offset back before releasing the 154-byte block
    free_temps();
    str_free(s);
}

TEST_F(StrTest, InsertReplacesRanges) {
    const struct {
        const char* before;
        int offset, n;
        const char* with;
        const char* after;
    } cases[] = {
        {"hello world", 6, 5, "there!", "hello there!"}, // grows
        {"hello world", 0, 5, "HELLO", "HELLO world"},   // same length
        {"abcdefgh", 6, 2, "X", "abcdefX"},              // head longer: shrink at the end
        {"abcdefgh", 1, 3, "X", "aXefgh"},               // head shorter: drop in front
        {"abcdefgh", 0, 3, "", "defgh"},                 // no head: only the drop
        {"abcdefgh", 8, 0, "++", "abcdefgh++"},
        {"abc", 1, 2, "", "a"},
    };
    for (const auto& c : cases) {
        Str* s = make(c.before);
        // str_insert replaces n bytes at offset with the given text. The table covers growth,
        // equal lengths and shrinking from either end.
        str_insert(s, c.offset, c.n, c.with, static_cast<int>(strlen(c.with)));
        EXPECT_EQ(c.after, text_of(s)) << c.before << " " << c.offset << "," << c.n;
        // Every result must stay NUL-terminated and lose any cached number, since the text
        // changed.
        EXPECT_EQ('\0', s->ptr[s->len]);
        EXPECT_EQ(0, s->num_ok);
        str_append_text(s, "!"); // the buffer stays usable after a front drop
        EXPECT_EQ(std::string(c.after) + "!", text_of(s));
        str_free(s);
    }
    Str* self = make("abc");
    // The source is the string's own buffer. "b" at offset 1 is replaced by all of "abc", giving
    // "a" + "abc" + "c" = "aabcc", so the source must be read as it was before the change.
    str_insert(self, 1, 1, self->ptr, self->len);
    EXPECT_EQ("aabcc", text_of(self)) << "inserting a string into itself";
    // Replacing "ab" at offset 1 with nothing leaves "a" + "cc" = "acc". A null text pointer is
    // accepted when the length is 0.
    str_insert(self, 1, 2, nullptr, 0);
    EXPECT_EQ("acc", text_of(self)) << "a deletion may pass no text";
    str_free(self);
}

TEST_F(StrTest, InsertBeyondTheStringPanics) {
    Str* s = make("abc");
    // Any exit status is accepted; only the panic message is pinned. Offset 2 plus 5 bytes runs
    // past the 3-byte string.
    auto any_exit = [](int status) { return WIFEXITED(status); };
    EXPECT_EXIT(str_insert(s, 2, 5, "", 0), any_exit, "panic: str_insert");
    EXPECT_EXIT(str_insert(s, 2, 5, "toolong", 7), any_exit, "panic: str_insert");
    str_free(s);
}

TEST_F(StrTest, AppendingAStringToItself) {
    Str* s = make(std::string(100, 'q'));
    // Appending s to itself must copy the old 100 bytes even if growing moves the buffer.
    str_append_str(s, s);
    EXPECT_EQ(std::string(200, 'q'), text_of(s));
    // Appending undefined, null or zero bytes leaves the length at 200.
    str_append_str(s, str_undef);
    str_append_str(s, nullptr);
    str_append_bytes(s, nullptr, 0);
    EXPECT_EQ(200, s->len);
    Str* n = str_from_num(2.5);
    // A number is appended as its text, so 2.5 twice gives "2.52.5".
    str_append_str(n, n);
    EXPECT_EQ("2.52.5", text_of(n));
    // With room to spare the buffer stays put; a piece of the string itself is appended.
    Str* r = make("abcdefgh");
    // Setting "ab" into an 8-byte string keeps the larger buffer. Appending 'b' from r's own bytes
    // gives "abb", and appending r to itself then gives "abbabb".
    str_set_bytes(r, "ab", 2);
    str_append_bytes(r, r->ptr + 1, 1);
    str_append_str(r, r);
    EXPECT_EQ("abbabb", text_of(r));
    // A dropped front is given back before growing in place.
    Str* d = make("0123456789");
    str_drop_front(d, d->ptr + 6);
    // d holds "6789" after dropping 6. Appending its first two bytes, read from inside the dropped
    // buffer, must give "67", for "678967" in all.
    str_append_bytes(d, d->ptr, 2);
    EXPECT_EQ("678967", text_of(d));
    str_free(s);
    str_free(n);
    str_free(r);
    str_free(d);
}

TEST_F(StrTest, ComparisonIsBytewiseUnsigned) {
    Str* empty = make("");
    Str* a = make("a");
    Str* ab = make("ab");
    Str* b = make("b");
    Str* high = make("\x80");
    Str* nul1 = make(std::string("a\0b", 3));
    Str* nul2 = make(std::string("a\0c", 3));
    Str* ten = str_from_num(10);
    Str* nine = make("9");
    // Results are exactly -1, 0 or 1. Bytes compare as unsigned, so "\x80" sorts after "a", and a
    // proper prefix sorts first.
    EXPECT_EQ(-1, str_compare(a, b));
    EXPECT_EQ(1, str_compare(ab, a));
    EXPECT_EQ(-1, str_compare(a, ab));
    EXPECT_EQ(1, str_compare(high, a));
    // Comparison runs past embedded NUL bytes: the third bytes 'b' and 'c' decide it.
    EXPECT_EQ(-1, str_compare(nul1, nul2));
    // The number 10 compares as the text "10", which sorts before "9".
    EXPECT_EQ(-1, str_compare(ten, nine)) << "numbers compare as their text";
    // Null, str_undef and "" all compare equal, and each is less than any non-empty string.
    EXPECT_EQ(0, str_compare(nullptr, empty));
    EXPECT_EQ(0, str_compare(str_undef, nullptr));
    EXPECT_EQ(-1, str_compare(str_undef, a));
    EXPECT_EQ(1, str_compare(a, nullptr));
    EXPECT_EQ(0, str_compare(empty, str_undef));
    EXPECT_TRUE(str_equal(nullptr, empty));
    EXPECT_TRUE(str_equal(str_undef, nullptr));
    EXPECT_FALSE(str_equal(str_undef, a));
    EXPECT_FALSE(str_equal(nul1, nul2));
    EXPECT_FALSE(str_equal(a, ab));
    Str* ab2 = make("ab");
    EXPECT_TRUE(str_equal(ab, ab2));
    for (Str* s : {empty, a, ab, ab2, b, high, nul1, nul2, ten, nine})
        str_free(s);
}

TEST_F(StrTest, MagicIncrementTable) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"aa9", "ab0"}, {"Az", "Ba"},   {"zz", "aaa"}, {"Zz", "AAa"},   {"a9", "b0"},
        {"99", "100"},  {"009", "010"}, {"a", "b"},    {"zZ9", "aaA0"}, {"9", "10"},
    };
    for (const auto& c : cases) {
        Str* s = make(c.before);
        str_increment(s);
        EXPECT_EQ(c.after, text_of(s)) << c.before;
        EXPECT_EQ(0, s->num_ok) << "stays a string";
        str_free(s);
    }
}

TEST_F(StrTest, NumericIncrementAndDecrement) {
    const struct {
        const char* before;
        double inc, dec;
    } cases[] = {
        {"a-1", 1, -1}, {"1.5", 2.5, 0.5},    {"", 1, -1},   {"-3", -2, -4},
        {"a b", 1, -1}, {"\xe9t\xe9", 1, -1}, {" 9", 10, 8},
    };
    for (const auto& c : cases) {
        Str* s = make(c.before);
        str_increment(s);
        EXPECT_TRUE(s->num_ok) << c.before;
        EXPECT_EQ(0, s->flags);
        EXPECT_DOUBLE_EQ(c.inc, s->num) << c.before;
        // The text is set again so that the decrement starts from the same value as the increment
        // did.
        str_set_text(s, c.before);
        str_decrement(s);
        EXPECT_DOUBLE_EQ(c.dec, s->num) << c.before;
        str_free(s);
    }
    Str* s = str_new(0);
    // An undefined value counts from 0, so two increments give 1 and then 2.
    str_increment(s);
    EXPECT_EQ(1, s->num);
    str_increment(s);
    EXPECT_EQ(2, s->num);
    Str* u = str_new(0);
    str_decrement(u);
    EXPECT_EQ(-1, u->num);
    Str* word = make("aa");
    str_decrement(word);
    EXPECT_EQ(-1, word->num) << "decrement is never magic";
    for (Str* x : {s, u, word})
        str_free(x);
}

TEST_F(StrTest, ReadLineWithPlainNewlines) {
    // Each record keeps its newline, and a final record without one is still returned. Empty input
    // gives no records.
    EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", "last"}), records("one\ntwo\nlast"));
    EXPECT_EQ(std::vector<std::string>{}, records(""));
    // Embedded NUL bytes are ordinary data inside a record.
    std::string with_nul("a\0b\n\0\n", 6);
    EXPECT_EQ((std::vector<std::string>{std::string("a\0b\n", 4), std::string("\0\n", 2)}),
              records(with_nul));
}

TEST_F(StrTest, ReadLineWithMultiByteSeparator) {
    set_rs("ab", 2);
    // A 'b' ends a record only when preceded by 'a': "xxayb" does not match at its 'b', so the
    // first record runs to "xxaybab". The last lone "b" is returned at end of input.
    EXPECT_EQ((std::vector<std::string>{"xxaybab", "cab", "b"}), records("xxaybabcabb"));
    set_rs("\xff", 1);
    // The literal is split in two so that "b" is not swallowed into the \xff hex escape. The 0xff
    // separator works only because set_rs stores it as 255.
    EXPECT_EQ((std::vector<std::string>{"a\xff", "b"}), records("a\xff"
                                                                "b"));
}

TEST_F(StrTest, ReadLineInParagraphMode) {
    set_para();
    // Leading blank lines are skipped. A record ends with exactly two newlines, and any further
    // newlines before the next text are consumed, so "c\n" starts the second record.
    EXPECT_EQ((std::vector<std::string>{"a\nb\n\n", "c\n"}), records("\n\n\na\nb\n\n\nc\n"));
    EXPECT_EQ((std::vector<std::string>{"x\n\n"}), records("x\n\n\n\n"));
}

TEST_F(StrTest, ReadLineToEndWithUndefinedSeparator) {
    // 511 matches no byte, so the whole input, including the 0xff byte, is one record.
    rs_char = 511;
    rs_len = 1;
    EXPECT_EQ((std::vector<std::string>{"a\nb\n\xff\n"}), records("a\nb\n\xff\n"));
}

TEST_F(StrTest, ReadLineLongerThanOneChunk) {
    std::string line(20000, 'z');
    // A marker byte inside a line longer than one read chunk checks that the pieces are joined in
    // order. The second input is a line of the same length as the marker's position, plus its
    // newline.
    line[8189] = 'A';
    std::string input = line + "\nshort\n";
    EXPECT_EQ((std::vector<std::string>{line + "\n", "short\n"}), records(input));
    std::string exact(8189, 'k');
    EXPECT_EQ((std::vector<std::string>{exact + "\n"}), records(exact + "\n"));
}

TEST_F(StrTest, ReadLineAppending) {
    std::string input = "more\n";
    FILE* fp = fmemopen(input.data(), input.size(), "r");
    Str* s = make("have ");
    // Reading at offset s->len appends the record after the existing text.
    EXPECT_NE(nullptr, str_read_line(s, fp, s->len));
    EXPECT_EQ("have more\n", text_of(s));
    // At end of input the result is null and the earlier text stays as it was.
    EXPECT_EQ(nullptr, str_read_line(s, fp, s->len)) << "nothing read at the end";
    EXPECT_EQ("have more\n", text_of(s));
    EXPECT_EQ(nullptr, str_read_line(str_undef, fp, 0));
    fclose(fp);
    str_free(s);
}

TEST_F(StrTest, TemporariesAreFreedAboveTheFloor) {
    int base = temps_top;
    Str* outer = str_temp_copy(str_no ? str_no : str_undef);
    int saved_floor = temps_floor;
    // Raising temps_floor to the current top makes free_temps release only the temporaries pushed
    // after this point; outer lies below the floor.
    temps_floor = temps_top;
    std::vector<Str*> inner;
    for (int i = 0; i < 300; ++i) // past two growth steps
        inner.push_back(str_make_temp(str_from_num(i)));
    EXPECT_EQ(base + 301, temps_top);
    EXPECT_FALSE(inner[0]->flags & SF_TEMP) << "a number-only value is not marked";
    free_temps();
    EXPECT_EQ(temps_floor, temps_top);
    EXPECT_EQ(SS_FREE, inner[299]->state);
    EXPECT_NE(SS_FREE, outer->state);
    temps_floor = saved_floor;
    free_temps();
    EXPECT_EQ(SS_FREE, outer->state);
    // str_undef is returned as is and never pushed, so after the last free_temps the top is back
    // at the saved floor.
    EXPECT_EQ(str_undef, str_make_temp(str_undef));
    EXPECT_EQ(saved_floor, temps_top);
}

TEST_F(StrTest, TakeOverMovesEverythingAndReleasesTheSource) {
    Str* dst = make("old");
    Str* src = make(std::string(300, 'x'));
    // Gives src magic of type 'E'. The take-over must not carry it to dst, and the released source
    // must not keep it either.
    str_attach_magic(src, nullptr, 'E', "KEY", 3);
    char* buffer = src->ptr;
    str_take_over(dst, src);
    EXPECT_EQ(buffer, dst->ptr);
    EXPECT_EQ(300u, dst->len);
    EXPECT_EQ(nullptr, dst->link) << "the source's magic is not moved";
    // The released record is made again like any other: empty and without magic.
    std::vector<Str*> made;
    // The four new records may include the released source, so each one is checked for no magic,
    // no length and no flags.
    for (int i = 0; i < 4; ++i) {
        made.push_back(str_new(0));
        EXPECT_EQ(SS_NORMAL, made.back()->state);
        EXPECT_EQ(nullptr, made.back()->link);
        EXPECT_EQ(0u, made.back()->len);
        EXPECT_FALSE(made.back()->flags || made.back()->num_ok);
    }
    for (Str* s : made)
        str_free(s);
    str_free(dst);
}

TEST_F(StrTest, FreshTemporariesAreKeptOnlyWhenNothingElseNamesThem) {
    free_temps();
    // first is the stack slot that the next temporary takes, so it names a.
    int first = temps_top + 1;
    Str* a = str_make_temp(make("a"));
    Str* b = str_make_temp(make("b"));
    Str* c = str_make_temp(make("c"));
    Str* values[3] = {a, b, c};
    EXPECT_FALSE(str_keep_fresh_temps(values, 3)) << "not marked";
    // Marks the temporaries from slot first onward as fresh. Only the newest fresh ones, given in
    // stack order and not lent, can be kept.
    str_mark_fresh_temps(first);
    Str* swapped[2] = {c, b};
    EXPECT_FALSE(str_keep_fresh_temps(swapped, 2)) << "not in their order";
    int slot = str_lend();
    // Placing c in a lent slot makes another holder name it, so keeping it is refused until it is
    // unlent.
    str_relend(slot, c);
    EXPECT_FALSE(str_keep_fresh_temps(values + 1, 2)) << "c is lent";
    str_unlend(slot);
    // Keeping b and c pops them off the stack, leaving the top at a's slot, and clears their
    // SF_TEMP mark so free_temps no longer releases them.
    EXPECT_TRUE(str_keep_fresh_temps(values + 1, 2)) << "the newest two";
    EXPECT_EQ(first, temps_top);
    EXPECT_FALSE(b->flags & SF_TEMP);
    EXPECT_TRUE(str_keep_fresh_temps(values, 1)) << "the rest stays fresh";
    EXPECT_EQ(first - 1, temps_top);
    free_temps();
    EXPECT_NE(SS_FREE, a->state) << "kept: no longer a temporary";
    // a is made a temporary again so that the following free_temps releases it along with d.
    str_make_temp(a);
    str_mark_fresh_temps(first);
    Str* d = str_make_temp(make("d"));
    Str* newer[1] = {d};
    EXPECT_FALSE(str_keep_fresh_temps(newer, 1)) << "a later temporary ends the mark";
    free_temps();
    // b becomes a temporary with no fresh mark; the free_temps right after releases it. c is freed
    // directly, since it was kept.
    str_make_temp(b);
    Str* again[1] = {b};
    EXPECT_FALSE(str_keep_fresh_temps(again, 1)) << "releasing temporaries ended it";
    free_temps();
    str_free(c);
}

TEST_F(StrTest, CopyUntilDelimiterInAStr) {
    const struct {
        const char* text;
        int delim;
        const char* keep;
        const char* copied;
        int stop;
    } cases[] = {
        {"ab/cd", '/', nullptr, "ab", 2},     {"a\\/b/c", '/', nullptr, "a/b", 4},
        {"a\\\\/b", '/', nullptr, "a\\", 3}, // an escaped backslash, then the delimiter
        {"a\\nb/", '/', nullptr, "a\\nb", 4}, {"a\\nb\\t/", '/', "n", "a\\nbt", 6},
        {"x\\/y/", '/', "n", "x/y", 4},       {"tail\\", '/', nullptr, "tail\\", 5},
        {"a\\b\\c", '\\', nullptr, "a", 1},
    };
    for (const auto& c : cases) {
        Str* s = str_new(0);
        const char* end = c.text + strlen(c.text);
        // Returns a pointer to the unescaped delimiter, or to end when none is found. A trailing
        // lone backslash is copied as is.
        const char* stop = str_copy_until(s, c.text, end, c.delim, c.keep);
        EXPECT_EQ(c.copied, text_of(s)) << c.text;
        EXPECT_EQ(c.stop, stop - c.text) << c.text;
        str_free(s);
    }
    Str* s = make("pre:");
    const char* text = "more)";
    str_copy_until(s, text, text + 5, ')', nullptr);
    EXPECT_EQ("pre:more", text_of(s)) << "appends";
    str_free(s);
}

TEST_F(StrTest, CopyUntilIntoABuffer) {
    const struct {
        const char* text;
        const char* copied;
        int stop;
    } cases[] = {
        {"abc'def", "abc", 3}, {"a\\'b'", "a'b", 4},  {"a\\\\'b", "a\\\\", 3},
        {"a\\nb", "a\\nb", 4}, {"end\\", "end\\", 4},
    };
    for (const auto& c : cases) {
        char out[32];
        int len = -1;
        const char* end = c.text + strlen(c.text);
        char* stop = copy_until(out, c.text, end, '\'', &len);
        EXPECT_STREQ(c.copied, out) << c.text;
        EXPECT_EQ(static_cast<int>(strlen(c.copied)), len);
        EXPECT_EQ(c.stop, stop - c.text) << c.text;
    }
}

TEST_F(StrTest, NumberScanners) {
    int len = -1;
    // Scanning stops at the first non-octal digit or at the length limit, and len counts the bytes
    // used. "789" stops at 8 with 7, and a limit of 2 on "1234" reads 012.
    EXPECT_EQ(0755u, scan_octal("755x", 10, &len));
    EXPECT_EQ(3, len);
    EXPECT_EQ(07u, scan_octal("789", 10, &len));
    EXPECT_EQ(1, len);
    EXPECT_EQ(012u, scan_octal("1234", 2, &len));
    EXPECT_EQ(2, len);
    // A leading "0x" is accepted and counted in len. Upper and lower case digits both count, and
    // 'g' ends the scan.
    EXPECT_EQ(0x1Fu, scan_hex("0x1F", 10, &len));
    EXPECT_EQ(4, len);
    EXPECT_EQ(0xabcdefu, scan_hex("aBcDeFg", 10, &len));
    EXPECT_EQ(6, len);
    EXPECT_EQ(0x12u, scan_hex("123", 2, &len));
    EXPECT_EQ(2, len);
    EXPECT_EQ(0u, scan_hex("", 4, &len));
    EXPECT_EQ(0, len);
}

TEST_F(StrTest, SmallTextRoutines) {
    const char* big = "hello world";
    EXPECT_EQ(big + 6, find_text(big, "wor"));
    EXPECT_EQ(nullptr, find_text(big, "xyz"));
    // An empty or null pattern matches at the very start of the text.
    EXPECT_EQ(big, find_text(big, ""));
    EXPECT_EQ(big, find_text(big, nullptr));

    char out[16] = {};
    repeat_copy(out, "ab", 2, 3);
    EXPECT_STREQ("ababab", out);
    // A count of 0 or below writes nothing, so the earlier "ababab" stays.
    repeat_copy(out, "zz", 2, 0);
    repeat_copy(out, "zz", 2, -1);
    EXPECT_STREQ("ababab", out);

    char* copy = save_bytes("a\0b", 3);
    // Four bytes are compared: the three copied bytes, NUL included, and the terminating NUL added
    // after them.
    EXPECT_EQ(0, memcmp(copy, "a\0b\0", 4));
    free(copy);
    copy = save_text("text");
    EXPECT_STREQ("text", copy);
    free(copy);

    char* buffer = nullptr;
    int size = 0;
    grow_buffer(&buffer, &size, 10);
    EXPECT_EQ(10, size);
    // A smaller request never shrinks the buffer. The memset afterwards touches all 300 bytes of
    // the grown one.
    grow_buffer(&buffer, &size, 5);
    EXPECT_EQ(10, size);
    grow_buffer(&buffer, &size, 300);
    EXPECT_EQ(300, size);
    memset(buffer, 1, 300);
    free(buffer);

    EXPECT_EQ(0x3412, swap16(0x1234));
    // to_msb32 lays the value out most significant byte first, whatever the host order, and
    // from_msb32 reverses it.
    uint32_t msb = to_msb32(0x01020304);
    EXPECT_EQ(0, memcmp(&msb, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0x01020304u, from_msb32(msb));
}

// Short decimals with a fraction are converted without the library: the result must be the
// correctly rounded one the library gives, to the last bit.
TEST_F(StrTest, ShortDecimalsConvertAsTheLibraryDoes) {
    std::mt19937 rng(1213);
    // Makes up to 16 digits with a dot anywhere, from ".123" to "123.", and a minus sign about one
    // time in four. Each result must equal strtod bit for bit.
    for (int i = 0; i < 200000; ++i) {
        std::string t = rng() % 4 == 0 ? "-" : "";
        int n = 1 + static_cast<int>(rng() % 16);
        int dot = static_cast<int>(rng() % (n + 1));
        for (int k = 0; k < n; ++k) {
            if (k == dot) t += '.';
            t += static_cast<char>('0' + rng() % 10);
        }
        if (dot == n) t += '.';
        double want = std::strtod(t.c_str(), nullptr);
        double got = str_atof(t.c_str());
        ASSERT_EQ(0, std::memcmp(&want, &got, sizeof want)) << t;
        // Blanks and a sign before, text after: the number is the same prefix.
        static const char* const before[] = {" ", "\t ", "+", " -", ""};
        static const char* const after[] = {"x", " 7", "e", "E+", "e2", "E-3", ".5", "0x1"};
        // Wrapping changes nothing for either parser. " -" before a "-" number gives "--" and 0
        // for both. "e2" or "E-3" turn the suffix into an exponent, and ".5" after a number that
        // already has a dot is ignored.
        std::string u = std::string(before[rng() % 5]) + t + after[rng() % 8];
        want = std::strtod(u.c_str(), nullptr);
        got = str_atof(u.c_str());
        ASSERT_EQ(0, std::memcmp(&want, &got, sizeof want)) << u;
    }
}

} // namespace
