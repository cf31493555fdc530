// Regular expressions: compile errors, the node program, the analysis facts, matching,
// captures, case folding and the executor's fast paths.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/str.h"
#include "driver/tarn.h"
#include "regex/fbm.h"
#include "regex/rx.h"

// Every rx_exec call in this file reads this one object, so a test that changes a field sets it
// back to false before it ends. Later tests expect multi_line and match_vars_used to be off.
static RxOptions opts; // the switches the tests match with ($* and the match variables)

namespace {

// The pattern goes in as a begin/end pair, so a NUL byte inside it is a pattern byte. fold 1
// compiles the literals in lower case (see the NUL case in ProgramShapes).
Regexp* compile(const std::string& pattern, int fold = 0) {
    std::string text = pattern;
    return rx_compile(text.data(), text.data() + text.size(), fold);
}

// What one run of the matcher leaves, copied out of the Regexp. On a failure only matched is set,
// start stays -1 and groups stays empty. groups[0] is $1, so the indices are one below the group
// numbers.
struct Result {
    bool matched = false;
    long start = -1;                                // offset of the match in the subject
    std::string all;                                // $&
    std::vector<std::optional<std::string>> groups; // $1 ... (nullopt: took no part)
};

// A group counts as set only when both ends are non-null. For "(a)|b" on "b", group 1 has no
// pointers and gives nullopt, not an empty string.
std::optional<std::string> group_text(Regexp* r, int i) {
    if (!r->cap_start[i] || !r->cap_end[i]) return std::nullopt;
    return std::string(r->cap_start[i], r->cap_end[i]);
}

// Matches the whole subject from its first byte, with that byte also as the base, min_end 0 and no
// studied Str. start is measured from cap_base, not from the subject. When rx_exec keeps a copy of
// the subject, cap_base points into that copy, and the offset still comes out right.
Result run(Regexp* r, std::string& subject, int safe = 1) {
    Result res;
    char* s = subject.data();
    res.matched = rx_exec(r, s, s + subject.size(), s, 0, nullptr, safe, opts);
    if (res.matched) {
        res.start = r->cap_start[0] - r->cap_base;
        // group 0 is read without a check, because every successful rx_exec call in these tests
        // sets both of its ends.
        res.all = *group_text(r, 0);
        for (int i = 1; i <= r->paren_count; i++)
            res.groups.push_back(group_text(r, i));
    }
    return res;
}

// Takes the subject by value so that run gets writable bytes. The Regexp is freed before
// returning, so only the copied Result survives.
Result match(const std::string& pattern, std::string subject, int fold = 0) {
    Regexp* r = compile(pattern, fold);
    Result res = run(r, subject);
    rx_free(r);
    return res;
}

// Kinds along the top-level sequence after the top branch.
std::vector<int> top_kinds(Regexp* r) {
    // The program starts with RX_MAGIC at byte 0 and the top branch at byte 1. That branch takes
    // four bytes, so the top-level sequence begins at byte 5. rx_next returns null after the last
    // node, which ends the walk. For "" the list is NOTHING, END.
    std::vector<int> kinds;
    for (uint8_t* n = r->program + 5; n; n = rx_next(n)) {
        EXPECT_EQ((n - r->program) % 2, 1) << "node at an even offset";
        kinds.push_back(rx_kind(n));
    }
    return kinds;
}

// Byte 3 of a literal node holds its length and its bytes start at byte 4. Because the length is
// explicit, a NUL inside the literal is kept.
std::string literal_text(const uint8_t* node) {
    return std::string(reinterpret_cast<const char*>(node + 4), node[3]);
}

// Follows rx_next index times from the first top-level node. Callers keep index within the list
// that top_kinds returns.
uint8_t* top_node(Regexp* r, int index) {
    uint8_t* n = r->program + 5;
    while (index-- > 0)
        n = rx_next(n);
    return n;
}

// Turns on $* for one scope. The destructor resets it to false even when a failed ASSERT returns
// early, so later tests run in the default mode.
struct MultiLine {
    MultiLine() { opts.multi_line = true; }
    ~MultiLine() { opts.multi_line = false; }
};

} // namespace

// A death-test message is a regular expression matched against stderr. Here ^ and $ require the
// whole output to be this one line, and the pattern itself comes first, between slashes.
TEST(RxCompileErrors, MessagesNameThePattern) {
    EXPECT_DEATH(compile("a(b"), "^/a\\(b/: unmatched \\(\\) in regexp\\.\n$");
    struct Case {
        const char* pattern;
        const char* message;
    } cases[] = {
        {"ab)", "/ab\\)/: unmatched \\(\\) in regexp"},
        {"a{3,2}", "^Can't do \\{n,m\\} with n > m"},
        {"(ab){2,0}", "^Can't do \\{n,m\\} with n > m"},
        {"(ab){2,1}", "^Can't do \\{n,m\\} with n > m"},
        {"(a){0}", "^Can't do \\{0\\}"},
        {"(a){0,0}", "^Can't do \\{n,0\\}"},
        {"a**", "nested \\*\\?\\+ in regexp"},
        {"a{2}*", "nested \\*\\?\\+ in regexp"},
        {"(a)?{2}", "nested \\*\\?\\+ in regexp"},
        {"*a", "\\?\\+\\* follows nothing in regexp"},
        {"a|?", "\\?\\+\\* follows nothing in regexp"},
        {"ab\\", "trailing \\\\ in regexp"},
        {"[z-a]", "invalid \\[\\] range in regexp"},
        {"[a-\\dx]", "invalid \\[\\] range in regexp"},
        {"[abc", "unmatched \\[\\] in regexp"},
        {"[\\", "unmatched \\[\\] in regexp"},
        {"(a|)*", "regexp \\*\\+ operand could be empty"},
        {"\\b*", "regexp \\*\\+ operand could be empty"},
        {"\\1+", "regexp \\*\\+ operand could be empty"},
        {"^*", "regexp \\*\\+ operand could be empty"},
        {"(ab){20000}", "regexp too big"},
        {"((((a){90}){90}){90}){90}", "regexp too big"},
    };
    // Each bad pattern must abort compilation. Messages that start with ^ also show that the
    // pattern is not printed in front of them.
    for (const auto& c : cases)
        EXPECT_DEATH(compile(c.pattern), c.message) << c.pattern;
    // A null begin pointer is rejected before any text is read.
    EXPECT_DEATH(rx_compile(nullptr, nullptr, 0), "NULL regexp argument");
}

TEST(RxCompile, ProgramShapes) {
    Regexp* r = compile("");
    EXPECT_EQ(r->program[0], RX_MAGIC);
    EXPECT_EQ(rx_kind(r->program + 1), RN_BRANCH);
    EXPECT_EQ(top_kinds(r), (std::vector<int>{RN_NOTHING, RN_END}));
    rx_free(r);

    // In "abc*" the star binds to c alone, so the literal "abc" splits into "ab" and a STAR node.
    r = compile("abc*");
    EXPECT_EQ(top_kinds(r), (std::vector<int>{RN_LITERAL, RN_STAR, RN_END}));
    EXPECT_EQ(literal_text(top_node(r, 0)), "ab");
    // The STAR node's operand starts four bytes into it.
    EXPECT_EQ(literal_text(top_node(r, 1) + 4), "c");
    rx_free(r);

    // In "ab{2}" the count takes only b, leaving "a" as the literal.
    r = compile("ab{2}");
    EXPECT_EQ(top_kinds(r), (std::vector<int>{RN_LITERAL, RN_COUNT, RN_END}));
    EXPECT_EQ(literal_text(top_node(r, 0)), "a");
    // A COUNT node's operand starts 8 bytes in, after the header, min at argument offset 3, max at
    // 5 and the filler byte at 7.
    EXPECT_EQ(literal_text(top_node(r, 1) + 8), "b");
    rx_free(r);

    struct Count {
        const char* pattern;
        int min, max;
    } counts[] = {{"a{2,0}", 2, 0},
                  {"a{0}", 0, 0},
                  {"a{3,}", 3, RX_INFINITY},
                  {"a{2,5}", 2, 5},
                  {"a{010}", 10, 10}};
    // "a{2,0}" compiles with max 0 kept as written, and it never matches (see Matches). "a{010}"
    // reads as decimal ten, not octal.
    for (const auto& c : counts) {
        r = compile(c.pattern);
        uint8_t* n = top_node(r, 0);
        ASSERT_EQ(rx_kind(n), RN_COUNT) << c.pattern;
        EXPECT_EQ(rx_arg(n, 3), c.min) << c.pattern;
        EXPECT_EQ(rx_arg(n, 5), c.max) << c.pattern;
        EXPECT_EQ(n[7], RX_FILLER);
        rx_free(r);
    }

    // Brace text that is not a well-formed count stays literal. Each of these patterns compiles to
    // one literal node holding all of its text.
    for (const char* literal : {"a{,3}", "a{x}", "{}", "a}]"}) {
        r = compile(literal);
        EXPECT_EQ(top_kinds(r), (std::vector<int>{RN_LITERAL, RN_END})) << literal;
        EXPECT_EQ(literal_text(top_node(r, 0)), literal);
        rx_free(r);
    }

    // A NUL byte in the text is an ordinary literal byte; folding stores lower case.
    std::string nul("a\0B", 3);
    // Folding lowers B to b in the stored literal, while pattern_text keeps the caller's bytes,
    // including the NUL. pattern_len counts it too.
    r = rx_compile(nul.data(), nul.data() + 3, 1);
    EXPECT_EQ(literal_text(top_node(r, 0)), std::string("a\0b", 3));
    EXPECT_EQ(r->pattern_len, 3);
    EXPECT_EQ(std::string(r->pattern_text, 3), nul);
    rx_free(r);

    // Groups, and every copy of an expanded group keeps its number.
    r = compile("(a)(b){2}");
    // The second group is counted once, whatever the {2} makes of it.
    EXPECT_EQ(r->paren_count, 2);
    rx_free(r);
}

TEST(RxCompile, BackReferenceOrOctal) {
    // \12 refers back only once twelve groups are open; otherwise it is octal 012.
    Regexp* r = compile("a\\12");
    EXPECT_EQ(literal_text(top_node(r, 0)), "a\n");
    rx_free(r);
    // With twelve groups before it, \12 becomes a back-reference to group 12.
    r = compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\\12");
    // The last kind is END, so size minus 2 indexes the node just before it.
    int last = static_cast<int>(top_kinds(r).size()) - 2;
    EXPECT_EQ(rx_kind(top_node(r, last)), RN_BACKREF);
    EXPECT_EQ(rx_arg(top_node(r, last), 3), 12);
    rx_free(r);
    // 8 is not an octal digit, so \8 is a back-reference even with no groups open. Matching
    // "(a)\8" on "a8" therefore fails.
    r = compile("\\8");
    EXPECT_EQ(rx_kind(top_node(r, 0)), RN_BACKREF);
    EXPECT_EQ(rx_arg(top_node(r, 0), 3), 8);
    rx_free(r);
    // In order these are octal \101 for A, \0 for NUL, hex \x41 for A, \cA for byte 1, \e for 27
    // and \t for tab. The unknown \q is a plain q, giving eight bytes in all.
    r = compile("x\\101\\0\\x41\\cA\\e\\t\\q");
    EXPECT_EQ(literal_text(top_node(r, 0)), std::string("xA\0A\x01\x1b\tq", 8));
    rx_free(r);
    // A back-reference escape ends a literal run.
    r = compile("(a)b\\1");
    // A group compiles to OPEN, a BRANCH for its alternatives, and CLOSE. The \1 then ends the
    // literal run at "b".
    EXPECT_EQ(top_kinds(r),
              (std::vector<int>{RN_OPEN, RN_BRANCH, RN_CLOSE, RN_LITERAL, RN_BACKREF, RN_END}));
    rx_free(r);
}

// Checks what compile records for the executor's fast paths. must_back is the fixed offset of the
// must-string from the match start, or -1 when it can vary. In ".abcd" the string sits exactly one
// byte in, while "x+hello" gives -1 because x+ has no set width.
TEST(RxCompile, AnalysisFacts) {
    struct Case {
        const char* pattern;
        const char* start_str; // null: none
        int start_class;       // -1: none
        int anchor;
        const char* must; // null: none
        int must_back;
        int min_len;
        bool tail;
    } cases[] = {
        {"x+hello", "x", -1, ANCH_SKIP, "hello", -1, 5, false},
        {".abcd", nullptr, -1, 0, "abcd", 1, 5, false},
        {"^foo", "foo", -1, ANCH_BOL, nullptr, -1, 3, false},
        {".*foo", nullptr, -1, ANCH_BOL | ANCH_IMPLICIT, "foo", -1, 3, false},
        {".foo$", nullptr, -1, 0, "foo", 1, 4, true},
        {"\\d+x", nullptr, RN_DIGIT, ANCH_SKIP, "x", -1, 2, false},
        {"[ab]c{2}d", nullptr, RN_CLASS, 0, "d", -1, 2, false},
        {"a|b", nullptr, -1, 0, nullptr, -1, 0, false},
        {"(ab)cd.", "ab", -1, 0, "abcd", 0, 5, false},
        {"abc(x|y)def", "abc", -1, 0, "def", -1, 6, false},
        {"\\bfoo", nullptr, RN_BOUNDARY, 0, "foo", 0, 3, false},
        {"ab.cde.fg", "ab", -1, 0, "cde", 3, 9, false},
        {"(a)+\\1x", "a", -1, 0, nullptr, -1, 2, false},
    };
    for (const auto& c : cases) {
        Regexp* r = compile(c.pattern);
        SCOPED_TRACE(c.pattern);
        if (c.start_str) {
            ASSERT_NE(r->start_str, nullptr);
            EXPECT_EQ(std::string(r->start_str->ptr, r->start_str->len), c.start_str);
        } else {
            EXPECT_EQ(r->start_str, nullptr);
        }
        // start_class is reported by its node kind, or -1 when there is none.
        EXPECT_EQ(r->start_class ? rx_kind(r->start_class) : -1, c.start_class);
        EXPECT_EQ(r->anchor, c.anchor);
        if (c.must) {
            ASSERT_NE(r->must_str, nullptr);
            EXPECT_EQ(std::string(r->must_str->ptr, r->must_str->len), c.must);
            // A fresh must-string always starts with a useful count of 100, which
            // MustStringUsefulCounter then moves.
            EXPECT_EQ(r->must_str->useful, 100);
            EXPECT_EQ(bool(r->must_str->flags & SF_TAIL), c.tail);
            // The block search is prepared for any must-string longer than one byte, and for a
            // one-byte string that must end the subject.
            EXPECT_EQ(bool(r->must_str->flags & SF_FBM), r->must_str->len > 1 || c.tail);
        } else {
            EXPECT_EQ(r->must_str, nullptr);
        }
        EXPECT_EQ(r->must_back, c.must_back);
        EXPECT_EQ(r->min_len, c.min_len);
        rx_free(r);
    }

    // A one-byte start literal is prepared when folding or when the script studies.
    Regexp* r = compile("x+y", 1);
    EXPECT_TRUE(r->start_str->flags & SF_FOLD);
    rx_free(r);
    // study_used is a global read at compile time. It is set back to 0 so that later compiles lay
    // out their strings as before.
    study_used = 1;
    r = compile("x+y");
    EXPECT_TRUE(r->start_str->flags & SF_FBM);
    EXPECT_TRUE(r->must_str->flags & SF_FBM);
    rx_free(r);
    study_used = 0;
}

TEST(RxExec, Matches) {
    struct Case {
        const char* pattern;
        std::string subject;
        std::optional<std::string> expect; // $&, or nullopt for no match
    } cases[] = {
        // counted repeats
        {"a{2,3}", "aaaa", "aaa"},
        {"a{2}", "abaab", "aa"},
        {"a{2,}", "aaaaa", "aaaaa"},
        {"a{2,0}", "aaa", std::nullopt},
        {"ba{0}c", "bc", "bc"},
        {"(ab){2,4}", "abababababx", "abababab"},
        {"(ab){2,}", "abababx", "ababab"},
        {"x(ab){0,2}y", "xababy", "xababy"},
        {"x(ab){0,2}y", "xy", "xy"},
        {"x(ab){0,2}y", "xabababy", std::nullopt},
        {"((a){2}b){2}", "aabaabx", "aabaab"},
        {"a{,3}", "xa{,3}", "a{,3}"},
        {"a.{3}b", "a123b", "a123b"},
        // classes
        {"[a-c]+", "xxbcay", "bca"},
        {"[^a-c]+", "abxyzc", "xyz"},
        {"[]a]+", "x]a]", "]a]"},
        {"[-a]+", "x-a-", "-a-"},
        {"[\\d-z]+", "a1-z", "1-z"},
        {"[a-\\d]+", "ba12", "12"},
        {"[\\x41-\\x43]+", "xABCD", "ABC"},
        {"[^aab]", "aabc", "c"},
        {"[\\W]+", "ab, c", ", "},
        {"[\\s\\d]+", "a1 2b", "1 2"},
        {"[^\\S]", "ab c", " "},
        {"[\\n\\t]+", "a\n\tb", "\n\t"},
        {"[\\200-\\377]", "a\xe9", "\xe9"},
        // escapes
        {"\\x41", "zA", "A"},
        {"\\101", "zA", "A"},
        {"a\\12", "a\n", "a\n"},
        {"\\cA\\e", "\x01\x1b", "\x01\x1b"},
        {"a\\.b", "axb a.b", "a.b"},
        {"\\w+\\s\\W\\S\\d\\D", "__ x ,y7z", "x ,y7z"},
        // back-references
        {"(a)\\1", "xaa", "aa"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\\12", "abcdefghijkll", "abcdefghijkll"},
        {"(a)\\8", "a8", std::nullopt},
        {"(\\w+) \\1", "say hello hello", "hello hello"},
        {"(a*)b\\1", "aabaa", "aabaa"},
        // anchors
        {"^abc", "abc", "abc"},
        {"^abc", "xabc", std::nullopt},
        {"abc$", "xabc\n", "abc"},
        {"abc$", "abc\nx", std::nullopt},
        {"x*$", "axx\n", "xx"},
        {"(^b|c)", "a\nb", "b"},
        {"^b", "a\nb", std::nullopt},
        {"\n^", "a\n", std::nullopt},
        {".*b", "aa\nab", "ab"},
        // boundaries
        {"\\bfoo\\b", "afoo foo", "foo"},
        {"\\Boo", "oo foo", "oo"},
        {"o\\b", "foo bar", "o"},
        {"\\b", "  ", std::nullopt},
        {"\\B", "ab", ""},
        // embedded NUL
        {"a.b", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a\\wb", std::string("a\0b", 3), std::nullopt},
        {"a\\Sb", std::string("a\0b", 3), std::nullopt},
        {"a\\W", "a", std::nullopt},
        {"a\\s", "a", std::nullopt},
        // alternation and repetition
        {"cat|dog", "hotdog", "dog"},
        {"a(b|c)*d", "abcbd", "abcbd"},
        {"(a|ab)c", "abc", "abc"},
        {"a*", "bbb", ""},
        {".*", "ab\ncd", "ab"},
        {"x?y", "ay", "y"},
        {"ab?c", "ac", "ac"},
        {"abc*", "abccc", "abccc"},
        {"(ab)+c", "ababc", "ababc"},
        {"a+b", "aaacaab", "aab"},
        {"\\d+x", "12 34x", "34x"},
        {"", "abc", ""},
    };
    // ASSERT stops the test at the first case whose match or failure is wrong. The trace names the
    // pattern and subject of that case.
    for (const auto& c : cases) {
        Result res = match(c.pattern, c.subject);
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
        ASSERT_EQ(res.matched, c.expect.has_value());
        if (c.expect) {
            EXPECT_EQ(res.all, *c.expect);
        }
    }
}

// With $* on, ^ and $ also match at line boundaries inside the subject. ".*b$" on "xx\nab\nc"
// matches "ab", from the start of the second line to its end.
TEST(RxExec, MultiLineMode) {
    MultiLine on;
    EXPECT_EQ(match("^b", "a\nb").all, "b");
    EXPECT_EQ(match("a$", "a\nb").start, 0);
    EXPECT_EQ(match(".*b$", "xx\nab\nc").all, "ab");
    EXPECT_EQ(match("x*$", "xx\nx").all, "xx");
}

TEST(RxExec, Captures) {
    Result r = match("(a|b)+(c)", "xabbc");
    EXPECT_EQ(r.all, "abbc");
    EXPECT_EQ(r.groups[0], "b"); // a group in a loop reports its last pass
    EXPECT_EQ(r.groups[1], "c");

    r = match("(a)|b", "b");
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.groups[0], std::nullopt);

    r = match("(\\w)+", "abc");
    EXPECT_EQ(r.groups[0], "c");

    // In "(a)(b)?" on "ac", group 2 takes no part. last_paren stays 1 and group 2's start stays
    // null.
    Regexp* rx = compile("(a)(b)?");
    std::string subject = "ac";
    ASSERT_TRUE(run(rx, subject).matched);
    EXPECT_EQ(rx->last_paren, 1);
    EXPECT_EQ(rx->cap_start[2], nullptr);
    rx_free(rx);

    // An attempt that matched but stopped short of min_end leaves no group pointing into
    // the subject.
    rx = compile("(a)");
    std::string a = "a";
    EXPECT_FALSE(rx_exec(rx, a.data(), a.data() + 1, a.data(), 2, nullptr, 1, opts));
    EXPECT_EQ(rx->cap_start[1], nullptr);
    EXPECT_EQ(rx->cap_end[1], nullptr);
    rx_free(rx);
}

// When run passes 0 in place of its safe flag, the subject is copied when there are groups.
// cap_base and cap_limit then bound the copy, so "bb" survives the caller overwriting its own
// string.
TEST(RxExec, CopiesTheSubjectWhenCapturesMustOutliveIt) {
    Regexp* rx = compile("(b+)");
    std::string subject = "abbc";
    char* s = subject.data();
    ASSERT_TRUE(rx_exec(rx, s, s + 4, s, 0, nullptr, 0, opts));
    ASSERT_NE(rx->saved_subject, nullptr);
    EXPECT_EQ(rx->cap_base, rx->saved_subject);
    EXPECT_EQ(rx->cap_limit, rx->saved_subject + 4);
    subject = "zzzz";
    EXPECT_EQ(std::string(rx->cap_start[1], rx->cap_end[1]), "bb");
    EXPECT_EQ(rx->cap_start[0] - rx->cap_base, 1);

    // Matching again inside the kept copy reuses it.
    char* kept = rx->saved_subject;
    // The subject here already lies inside saved_subject, so no new copy is made and group 1
    // points into the kept bytes.
    ASSERT_TRUE(rx_exec(rx, kept + 1, kept + 4, kept, 0, nullptr, 0, opts));
    EXPECT_EQ(rx->saved_subject, kept);
    EXPECT_EQ(rx->cap_start[1], kept + 1);
    rx_free(rx);

    // No groups: copied only when the script reads $& and its kin.
    rx = compile("b");
    subject = "abc";
    s = subject.data();
    ASSERT_TRUE(rx_exec(rx, s, s + 3, s, 0, nullptr, 0, opts));
    EXPECT_EQ(rx->saved_subject, nullptr);
    EXPECT_EQ(rx->cap_start[0], s + 1);
    EXPECT_EQ(rx->cap_limit, s + 3);
    opts.match_vars_used = true;
    ASSERT_TRUE(rx_exec(rx, s, s + 3, s, 0, nullptr, 0, opts));
    opts.match_vars_used = false;
    ASSERT_NE(rx->saved_subject, nullptr);
    EXPECT_EQ(rx->cap_start[0], rx->saved_subject + 1);
    rx_free(rx);
}

// The pattern is folded, but captures and $& come from the subject as given. For example "(b+)" on
// "aBbC" reports "Bb".
TEST(RxExec, FoldingReportsTheCallersText) {
    Result r = match("(b+)", "aBbC", 1);
    EXPECT_EQ(r.groups[0], "Bb");
    EXPECT_EQ(match("AbC", "xaBcx", 1).all, "aBc");
    EXPECT_EQ(match("[A-Z]+", "12abC3", 1).all, "abC");
    EXPECT_EQ(match("[^A-C]+", "abcDeF", 1).all, "DeF");
    EXPECT_EQ(match("x+hello", "xxHeLLo", 1).all, "xxHeLLo");
    EXPECT_FALSE(match("abc", "ABD", 1).matched);

    // Not safe: the captures point into a copy of the caller's text, in its own case.
    Regexp* rx = compile("(b+)c", 1);
    std::string subject = "aBBC";
    char* s = subject.data();
    ASSERT_TRUE(rx_exec(rx, s, s + 4, s, 0, nullptr, 0, opts));
    EXPECT_EQ(rx->cap_base, rx->saved_subject);
    EXPECT_EQ(std::string(rx->cap_start[1], rx->cap_end[1]), "BB");
    EXPECT_EQ(std::string(rx->cap_start[0], rx->cap_end[0]), "BBC");
    rx_free(rx);
}

TEST(RxExec, ContinuedSubjectsAndMinimumEnd) {
    // Offsets are b 0, newline 1, a 2, dash 3, a 4. Attempts start partway in, with base still at
    // byte 0.
    std::string text = "b\na-a";
    char* base = text.data();
    char* end = base + text.size();
    Regexp* rx = compile("^a");
    // Without $*, ^ matches only at base, so starting at the a after the newline fails.
    EXPECT_FALSE(rx_exec(rx, base + 2, end, base, 0, nullptr, 1, opts));
    {
        MultiLine on;
        EXPECT_TRUE(rx_exec(rx, base + 2, end, base, 0, nullptr, 1, opts));
        EXPECT_EQ(rx->cap_start[0], base + 2);
    }
    rx_free(rx);

    // Starting at byte 3, a boundary lies before the dash (a then dash), but no a follows it
    // there. The first \b followed by a is at byte 4.
    rx = compile("\\ba");
    ASSERT_TRUE(rx_exec(rx, base + 3, end, base, 0, nullptr, 1, opts));
    EXPECT_EQ(rx->cap_start[0], base + 4); // "-" before it is not a word byte
    rx_free(rx);

    // An empty match must not end before min_end.
    rx = compile("x*");
    std::string abc = "abc";
    char* s = abc.data();
    ASSERT_TRUE(rx_exec(rx, s, s + 3, s, 1, nullptr, 1, opts));
    EXPECT_EQ(rx->cap_start[0], s + 1);
    EXPECT_EQ(rx->cap_end[0], s + 1);
    rx_free(rx);
}

// Worked trace of the counter. A miss adds one (100 to 101). Each of the 101 hits subtracts one
// (down to 0). The next hit drops must_str altogether, and matching still works without it, for
// hits and misses alike.
TEST(RxExec, MustStringUsefulCounter) {
    // Without a fixed offset the check costs a point each time the string is there.
    Regexp* rx = compile("x*foo");
    ASSERT_NE(rx->must_str, nullptr);
    std::string miss = "bar";
    EXPECT_FALSE(run(rx, miss).matched);
    EXPECT_EQ(rx->must_str->useful, 101);
    for (int i = 0; i < 101; i++) {
        std::string hit = "afoo";
        ASSERT_TRUE(run(rx, hit).matched);
    }
    ASSERT_NE(rx->must_str, nullptr);
    EXPECT_EQ(rx->must_str->useful, 0);
    std::string hit = "afoo";
    EXPECT_TRUE(run(rx, hit).matched);
    EXPECT_EQ(rx->must_str, nullptr); // dropped
    EXPECT_TRUE(run(rx, hit).matched);
    EXPECT_FALSE(run(rx, miss).matched);
    rx_free(rx);

    // With a fixed offset it is never dropped.
    rx = compile(".foo");
    for (int i = 0; i < 300; i++) {
        std::string subject = "xfoo";
        ASSERT_TRUE(run(rx, subject).matched);
    }
    ASSERT_NE(rx->must_str, nullptr);
    EXPECT_EQ(rx->must_str->useful, 100);
    rx_free(rx);
}

// study_str prepares big, and passing big to rx_exec lets the search use that preparation.
TEST(RxExec, StudiedSubjects) {
    Str* big = str_new(0);
    str_set_text(big, "abcxyzabc");
    study_str(big);
    char* p = big->ptr;
    char* end = p + big->len;

    // Offsets in big run a 0, b 1, c 2, x 3, y 4, z 5, a 6, b 7, c 8. ".yz" matches "xyz" at 3.
    Regexp* rx = compile(".yz");
    ASSERT_TRUE(rx_exec(rx, p, end, p, 0, big, 1, opts));
    EXPECT_EQ(rx->cap_start[0], p + 3);
    rx_free(rx);

    // A match continued inside the studied string searches from the continuation point:
    // the must-string before it does not count.
    rx = compile("x*bc");
    // "bc" at byte 1 lies before the start at byte 2, so the match is the one at 7. That hit costs
    // a point, taking useful to 99.
    ASSERT_TRUE(rx_exec(rx, p + 2, end, p + 2, 0, big, 1, opts));
    EXPECT_EQ(rx->cap_start[0], p + 7);
    EXPECT_EQ(rx->must_str->useful, 99);
    // From byte 8 no "bc" fits, and the miss brings the count back to 100.
    EXPECT_FALSE(rx_exec(rx, p + 8, end, p + 8, 0, big, 1, opts));
    EXPECT_EQ(rx->must_str->useful, 100);
    rx_free(rx);

    // The global is cleared before big is freed, so it is not left holding a freed Str.
    study_last = nullptr;
    str_free(big);
}

// Compiling \b{2} succeeds, unlike \b*, which is refused when compiled. The abort comes only when
// it runs.
TEST(RxExec, CountedRepeatOfAZeroWidthNodeIsAFoulUp) {
    Regexp* rx = compile("\\b{2}");
    std::string subject = "ab";
    EXPECT_DEATH(run(rx, subject), "internal regexp foulup");
    rx_free(rx);
    // A null Regexp is refused before the subject is read.
    EXPECT_DEATH(
        rx_exec(nullptr, subject.data(), subject.data(), subject.data(), 0, nullptr, 0, opts),
        "NULL regexp parameter");
}

// The subject is 20000 copies of "ab" plus "c", 40001 bytes, and each match must cover all of it.
// A group inside the loop reports its last pass: "ab" for (ab)*, and "b" for (a|b)*.
TEST(RxExec, LongSubjects) {
    std::string subject;
    for (int i = 0; i < 20000; i++)
        subject += "ab";
    subject += "c";
    Result r = match("(ab)*c", subject);
    EXPECT_EQ(r.all.size(), subject.size());
    EXPECT_EQ(r.groups[0], "ab");
    r = match("(a|b)*c", subject);
    EXPECT_EQ(r.all.size(), subject.size());
    EXPECT_EQ(r.groups[0], "b");
    EXPECT_EQ(match("[ab]*c", subject).all.size(), subject.size());

    // Backtracking deeper than the stack allows is refused, not a crash.
    std::string huge;
    // A million pairs give 2000001 bytes. The run aborts with a message naming the pattern, rather
    // than recursing until the process fails.
    for (int i = 0; i < 1000000; i++)
        huge += "ab";
    huge += "c";
    EXPECT_DEATH(match("(a|b)*c", huge), "/\\(a\\|b\\)\\*c/: regexp too complex");
}

// The fast paths (must-string, start literal or class, run skipping, the shortened range)
// must find the same leftmost match as a plain attempt at every position. An attempt at
// position k is the pattern anchored with ^ on the subject cut at k.
TEST(RxExec, FastPathsAgreeWithPlainAttempts) {
    // A fixed seed makes every run produce the same patterns and subjects, so a failure message
    // can be reproduced.
    std::mt19937 gen(12345);
    auto pick = [&](std::initializer_list<const char*> list) {
        return std::string(list.begin()[gen() % list.size()]);
    };
    std::function<std::string(int)> pattern = [&](int depth) {
        std::string p;
        int pieces = 1 + gen() % 4;
        for (int i = 0; i < pieces; i++) {
            std::string atom;
            int kind = gen() % 10;
            if (kind < 4)
                atom = pick({"a", "b", "c", "ab", "ba", "bc", "abc"});
            else if (kind < 7)
                atom = pick({".", "[ab]", "[^a]", "\\d", "\\w", "\\s", "\\D"});
            else if (depth > 0)
                atom = "(" + pick({"a", "b", "[bc]", "1"}) + pattern(depth - 1) + "|" +
                       pick({"c", "a", "\\d"}) + ")";
            else
                atom = "c";
            std::string q = pick({"", "", "", "*", "+", "?", "{1,2}", "{2}", "{0,1}"});
            // Wraps a multi-byte literal such as "ab" before a quantifier, so that "ab*" does not
            // bind the quantifier to b alone.
            if (atom.size() > 1 && atom[0] != '[' && atom[0] != '\\' && atom[0] != '(' &&
                !q.empty())
                atom = "(" + atom + ")"; // keep a quantifier on the whole literal
            p += atom + q;
        }
        if (gen() % 6 == 0) p += "$";
        return p;
    };
    for (int round = 0; round < 600; round++) {
        std::string p = pattern(2);
        int fold = gen() % 4 == 0;
        Regexp* rx = compile(p, fold);
        // The wrapper adds a group, so group numbers shift. Only group 0, the whole match, is
        // compared between the two.
        Regexp* anchored = compile("^(" + p + ")", fold);
        for (int k = 0; k < 8; k++) {
            std::string subject;
            int n = gen() % 24;
            for (int i = 0; i < n; i++)
                subject += "aabbcA1 \n"[gen() % 9];
            char* s = subject.data();
            char* end = s + subject.size();
            long expect_start = -1, expect_end = -1;
            // at may equal end, so an empty match at the very end is tried too. Passing at as the
            // base makes ^ hold at each attempt, and the first success is the leftmost match.
            for (char* at = s; at <= end; at++) {
                if (rx_exec(anchored, at, end, at, 0, nullptr, 1, opts)) {
                    expect_start = anchored->cap_start[0] - s;
                    expect_end = anchored->cap_end[0] - s;
                    break;
                }
            }
            long got_start = -1, got_end = -1;
            // One unanchored run over the whole subject must report the same start and end as that
            // scan, including -1 for no match.
            if (rx_exec(rx, s, end, s, 0, nullptr, 1, opts)) {
                got_start = rx->cap_start[0] - s;
                got_end = rx->cap_end[0] - s;
            }
            ASSERT_EQ(got_start, expect_start)
                << "/" << p << "/ fold " << fold << " on " << subject;
            ASSERT_EQ(got_end, expect_end) << "/" << p << "/ fold " << fold << " on " << subject;
        }
        rx_free(rx);
        rx_free(anchored);
    }
}

// Top-level alternatives that all begin with a literal are tried only at their first bytes;
// what is found, and the state a failed run leaves, must be as with an attempt everywhere.
TEST(RxExec, AlternativesStartingWithLiterals) {
    using namespace std::string_literals;
    struct Case {
        std::string pattern;
        int fold;
        std::string subject;
        long start; // -1: no match
        std::string all;
    } cases[] = {
        {"theta|iota", 0, "1 alpha iota theta", 8, "iota"},
        {"theta|iota", 0, "1 alpha beta", -1, ""},
        {"theta|iota", 0, "thet iot", -1, ""},
        {"theta|iota", 1, "x IOTA", 2, "IOTA"},
        {"ab(c)|b(d)|x", 0, "abd bd", 1, "bd"},
        {"a|b|", 0, "xyz", 0, ""},   // the empty alternative matches at once
        {"a|.b", 0, "xxb", 1, "xb"}, // not every alternative starts with a literal
        {"a$|b", 0, "xa", 1, "a"},
        {"abc|ab", 0, "xxab", 2, "ab"},  // the longer literal does not fit at the end
        {"aab|ab", 0, "aaab", 1, "aab"}, // a partial literal at the first candidate
        {"theta|iota", 0, "x thet io", -1, ""},
        {"\0|z"s, 0, "x\0"s, 1, "\0"s}, // a NUL byte inside the subject
    };
    for (const Case& c : cases) {
        Regexp* r = compile(c.pattern, c.fold);
        std::string subject = c.subject;
        Result res = run(r, subject);
        // start stays -1 when nothing matched, which is how the no-match rows are checked.
        EXPECT_EQ(res.start, c.start) << c.pattern << " on " << c.subject;
        if (res.matched) {
            EXPECT_EQ(res.all, c.all) << c.pattern << " on " << c.subject;
        }
        rx_free(r);
    }

    // Patterns compiled one after another (often into the same freed block) each scan with
    // their own first bytes.
    for (int round = 0; round < 3; round++) {
        // Each subject holds every alternative. The first alternative of each pattern occurs
        // earliest ("ab" at 2, "xy" at 10, "q" at 18), so a pattern scanning with another
        // pattern's first bytes would report the wrong text.
        for (const char* p : {"ab|cd", "xy|zw", "q|r"}) {
            Regexp* each = compile(p);
            std::string subject = "--ab--cd--xy--zw--q--r";
            Result res = run(each, subject);
            EXPECT_EQ(res.all, std::string(p).substr(0, std::string(p).find('|'))) << p;
            rx_free(each);
        }
    }

    // A failed run after a successful one leaves no captures behind.
    Regexp* r = compile("x(a)|y(b)");
    std::string hit = "--yb";
    ASSERT_TRUE(run(r, hit).matched);
    EXPECT_EQ(r->last_paren, 2);
    std::string miss = "--zz";
    EXPECT_FALSE(run(r, miss).matched);
    EXPECT_EQ(r->last_paren, 0);
    for (int i = 0; i <= r->paren_count; i++) {
        EXPECT_EQ(r->cap_start[i], nullptr);
        EXPECT_EQ(r->cap_end[i], nullptr);
    }
    rx_free(r);
}
