// Plain and skip-table search, the rare byte, end-anchored search and study.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "data/str.h"
#include "regex/fbm.h"

// The tail test changes multi_line and sets it back to false, because every search in this file
// passes this one shared object.
static RxOptions opts; // the switches the tests match with ($* and the match variables)

namespace {

// The length is passed explicitly, so text holding NUL bytes is copied whole.
Str* make(const std::string& text) {
    Str* s = str_new(0);
    str_set_bytes(s, text.data(), static_cast<int>(text.size()));
    return s;
}

// With fold nonzero the skip table gives both cases of a letter the same entry, as
// SkipTableAndRareByte checks.
Str* prepared(const std::string& text, int fold = 0) {
    Str* s = make(text);
    fbm_prepare(s, fold);
    return s;
}

// Offset of the find in `big`, or -1.
long fbm_at(const std::string& big, Str* little) {
    // Turns the returned pointer into an offset, so results from fbm_search and mem_search can be
    // compared directly.
    char* p = fbm_search(big.data(), big.data() + big.size(), little, opts);
    return p ? p - big.data() : -1;
}

long mem_at(const std::string& big, const std::string& little) {
    char* p = mem_search(big.data(), big.data() + big.size(), little.data(),
                         little.data() + little.size());
    return p ? p - big.data() : -1;
}

// Letters repeated in the alphabet come up more often: with "abcab\n", 'a' and 'b' are each drawn
// with probability 2/6, while 'c' and the newline are drawn with 1/6.
std::string random_text(std::mt19937& gen, int n, const char* alphabet) {
    std::string s;
    int k = static_cast<int>(std::char_traits<char>::length(alphabet));
    for (int i = 0; i < n; i++)
        s += alphabet[gen() % k];
    return s;
}

} // namespace

TEST(MemSearch, FirstAndLastOccurrence) {
    struct Case {
        std::string big, little;
        long first, last;
    } cases[] = {
        {"abcabc", "bc", 1, 4},
        {"abcabc", "abc", 0, 3},
        {"abcabc", "abcabc", 0, 0},
        {"abcabc", "cab", 2, 2},
        {"abcabc", "abd", -1, -1},
        {"ab", "abc", -1, -1},
        {std::string("a\0b\0b", 5), std::string("\0b", 2), 1, 3},
    };
    // Each case checks mem_search against the first offset and mem_rsearch against the last; a
    // pattern longer than the subject, as in "ab" / "abc", is found by neither.
    for (const auto& c : cases) {
        const char* b = c.big.data();
        const char* e = b + c.big.size();
        const char* l = c.little.data();
        const char* le = l + c.little.size();
        char* f = mem_search(b, e, l, le);
        char* r = mem_rsearch(b, e, l, le);
        EXPECT_EQ(f ? f - b : -1, c.first) << c.big << " / " << c.little;
        EXPECT_EQ(r ? r - b : -1, c.last) << c.big << " / " << c.little;
    }
}

TEST(MemSearch, EmptyStringIsFoundAtTheTerminator) {
    std::string big = "abc";
    const char* empty = "";
    // For an empty pattern both searches return the end pointer, not the start.
    EXPECT_EQ(mem_search(big.data(), big.data() + 3, empty, empty), big.data() + 3);
    EXPECT_EQ(mem_rsearch(big.data(), big.data() + 3, empty, empty), big.data() + 3);
}

TEST(FbmPrepare, SkipTableAndRareByte) {
    Str* s = prepared("abcab");
    EXPECT_EQ(s->flags & (SF_FBM | SF_FOLD), SF_FBM);
    // The 256-entry skip table sits just past the string's bytes and its terminator, at ptr + len
    // + 1.
    const uint8_t* table = reinterpret_cast<uint8_t*>(s->ptr) + s->len + 1;
    // Entries count back from the end: in "abcab" (length 5) the last 'a' is at index 3, giving 5
    // - 1 - 3 = 1, and 'c' at index 2 gives 2.
    EXPECT_EQ(table['b'], 0); // the last byte
    EXPECT_EQ(table['a'], 1);
    EXPECT_EQ(table['c'], 2);
    EXPECT_EQ(table['z'], 5); // absent: the length
    EXPECT_EQ(table['A'], 5);
    // 'b' ranks rarer than 'a' and 'c'; its first offset wins.
    EXPECT_EQ(rare_char(s), 'b');
    EXPECT_EQ(rare_offset(s), 1);
    str_free(s);

    Str* f = prepared("xaq", 1);
    EXPECT_EQ(f->flags & (SF_FBM | SF_FOLD), SF_FBM | SF_FOLD);
    // In "xaq", 'x' at index 0 gives 3 - 1 - 0 = 2, and with folding 'X' shares that entry.
    table = reinterpret_cast<uint8_t*>(f->ptr) + f->len + 1;
    EXPECT_EQ(table['q'], 0);
    EXPECT_EQ(table['Q'], 0);
    EXPECT_EQ(table['X'], 2);
    // With folding both cases count: 'q'/'Q' (168/160) is rarer than 'x'/'X' (213/243).
    EXPECT_EQ(rare_char(f), 'q');
    EXPECT_EQ(rare_offset(f), 2);
    EXPECT_EQ(f->state, SS_NORMAL); // the allocator's byte is left alone

    // Preparing again without folding drops the folded table.
    fbm_prepare(f, 0);
    EXPECT_EQ(f->flags & (SF_FBM | SF_FOLD), SF_FBM);
    // After the unfolded prepare, an upper-case subject no longer matches.
    EXPECT_EQ(fbm_at("XAQ", f), -1);
    EXPECT_EQ(fbm_at("xaq", f), 0);
    str_free(f);
}

TEST(FbmSearch, AgreesWithPlainSearch) {
    std::mt19937 gen(7);
    for (int round = 0; round < 3000; round++) {
        std::string big = random_text(gen, 1 + gen() % 60, "abcab\n");
        int n = 1 + gen() % 6;
        // In about one round of three the pattern is cut from big itself, so a hit is certain;
        // otherwise it is random and often absent.
        std::string little = gen() % 3 == 0 && static_cast<int>(big.size()) >= n
                                 ? big.substr(gen() % (big.size() - n + 1), n)
                                 : random_text(gen, n, "abc");
        Str* s = prepared(little);
        EXPECT_EQ(fbm_at(big, s), mem_at(big, little)) << big << " / " << little;
        str_free(s);
    }
}

// The block search tests 16 or 32 start positions at once and finishes with a block that
// overlaps the one before it: every length around those sizes, either case, against the
// one-byte-at-a-time skip-table search and a naive reference.
TEST(FbmSearch, BlockSearchAgreesWithOneByteSearch) {
    std::mt19937 gen(23);
    // The reference tries every start position in order, so it returns the leftmost match; when
    // folding it accepts a byte equal to the pattern byte or one whose fold_table entry equals it.
    auto naive = [](const std::string& big, const std::string& little, bool fold) -> long {
        for (size_t p = 0; p + little.size() <= big.size(); p++) {
            size_t k = 0;
            while (k < little.size() && (big[p + k] == little[k] ||
                                         (fold && fold_table[static_cast<uint8_t>(big[p + k])] ==
                                                      static_cast<uint8_t>(little[k]))))
                k++;
            if (k == little.size()) return static_cast<long>(p);
        }
        return -1;
    };
    for (int round = 0; round < 20000; round++) {
        // One round in four folds, and in those rounds the pattern uses only lowercase 'a' and
        // 'b'.
        bool fold = round % 4 == 0;
        std::string big = random_text(gen, static_cast<int>(gen() % 120), "abAB\n");
        // Two rounds in three use patterns of 1 to 4 bytes and the rest up to 40 bytes, covering
        // lengths on both sides of the block sizes.
        int n = 1 + static_cast<int>(gen() % (round % 3 ? 4 : 40));
        std::string little = random_text(gen, n, fold ? "ab" : "abAB\n");
        if (gen() % 2 && static_cast<int>(big.size()) >= n) {
            // The offset counts back from the last possible start by up to an eighth of the slack:
            // with 100 bytes and n = 10, at lies between 79 and 90; one time in four it is 0.
            size_t at = gen() % 4 ? big.size() - n - gen() % (big.size() - n + 1) / 8 : 0;
            big.replace(at, n, little); // often near the end, where the last block overlaps
        }
        Str* s = prepared(little, fold);
        long expect = naive(big, little, fold);
        EXPECT_EQ(fbm_at(big, s), expect) << big << " / " << little << " fold " << fold;
        // mem_search does no folding, so it is compared only in unfolded rounds.
        if (!fold) {
            EXPECT_EQ(mem_at(big, little), expect) << big << " / " << little;
        }
        // The same search is repeated with rx_mode.plain set and must agree; the flag is cleared
        // so later rounds and tests start without it.
        rx_mode.plain = true;
        EXPECT_EQ(fbm_at(big, s), expect) << big << " / " << little << " plain";
        rx_mode.plain = false;
        str_free(s);
    }
}

TEST(FbmSearch, LongStringsAreFoundExactly) {
    // Longer than an 8-bit table entry can describe.
    std::mt19937 gen(11);
    std::string little = random_text(gen, 300, "abcdefgh");
    std::string big = random_text(gen, 2000, "abcdefgh");
    big.replace(1234, little.size(), little);
    Str* s = prepared(little);
    ASSERT_TRUE(s->flags & SF_FBM);
    // The rare byte's offset stays below 256 even though the pattern is 300 bytes long.
    EXPECT_LT(rare_offset(s), 256);
    EXPECT_EQ(fbm_at(big, s), mem_at(big, little));
    // The random text may hold the pattern before the planted copy, so only an upper bound of 1234
    // is checked.
    EXPECT_LE(fbm_at(big, s), 1234);
    std::string missing = big;
    // 'z' is outside the alphabet, so changing the last byte of the planted copy breaks it; both
    // searches must then agree on any other occurrence or on -1.
    missing[1234 + 299] = 'z';
    long plain = mem_at(missing, little);
    EXPECT_EQ(fbm_at(missing, s), plain);
    str_free(s);
}

TEST(FbmSearch, FoldingIgnoresCase) {
    Str* s = prepared("abc", 1);
    EXPECT_EQ(fbm_at("xxAbCxx", s), 2);
    EXPECT_EQ(fbm_at("xxABC", s), 2);
    EXPECT_EQ(fbm_at("xxABD", s), -1);
    str_free(s);
}

TEST(FbmSearch, UnpreparedStringsSearchPlainly) {
    Str* one = make("b");
    // A one-byte string that was never prepared is still found, by a plain search.
    EXPECT_EQ(fbm_at("abc", one), 1);
    str_free(one);
    Str none{}; // no buffer at all
    std::string big = "abc";
    // With no buffer the search returns the start of the subject, whereas mem_search returned the
    // end for an empty pattern.
    EXPECT_EQ(fbm_search(big.data(), big.data() + 3, &none, opts), big.data());
}

TEST(FbmSearch, TailStringsOnlyAtTheEnd) {
    for (int fold = 0; fold <= 1; fold++) {
        Str* s = prepared("abc", fold);
        // SF_TAIL is set after preparing, so the end rule is tested on prepared patterns, both
        // folded and unfolded.
        s->flags |= SF_TAIL;
        opts.multi_line = false;
        // Without multi_line, a tail pattern matches only at the very end or just before one final
        // newline; two newlines, trailing text or a too-short subject give -1.
        EXPECT_EQ(fbm_at("xxabc", s), 2) << fold;
        EXPECT_EQ(fbm_at("xxabc\n", s), 2) << fold;
        EXPECT_EQ(fbm_at("abc", s), 0) << fold;
        EXPECT_EQ(fbm_at("abcxx", s), -1) << fold;
        EXPECT_EQ(fbm_at("abcx\n", s), -1) << fold;
        EXPECT_EQ(fbm_at("abc\n\n", s), -1) << fold;
        EXPECT_EQ(fbm_at("bc", s), -1) << fold;
        opts.multi_line = true; // $* on: anywhere
        EXPECT_EQ(fbm_at("abcxx", s), 0) << fold;
        opts.multi_line = false;
        str_free(s);
    }
    Str* f = prepared("abc", 1);
    f->flags |= SF_TAIL;
    EXPECT_EQ(fbm_at("xxABC\n", f), 2);
    str_free(f);
}

TEST(Study, SearchFollowsTheRareByteChains) {
    // fold_used is cleared so that studied searches compare bytes exactly, as mem_search does.
    fold_used = 0;
    std::mt19937 gen(3);
    for (int round = 0; round < 300; round++) {
        std::string text = random_text(gen, 1 + gen() % 80, "aabbcq");
        Str* big = make(text);
        // study_str returns 1 for a non-empty subject and marks it with SF_STUDIED.
        ASSERT_EQ(study_str(big), 1);
        EXPECT_TRUE(big->flags & SF_STUDIED);
        for (int k = 0; k < 10; k++) {
            std::string word = random_text(gen, 1 + gen() % 4, "abcq");
            Str* little = prepared(word);
            // The start ranges from 0 to the subject's length inclusive; the expected offset is
            // found in the suffix and then shifted back by from.
            long from = gen() % (text.size() + 1);
            char* found = study_search(big, little, big->ptr + from);
            long expect = mem_at(text.substr(from), word);
            EXPECT_EQ(found ? found - big->ptr : -1, expect < 0 ? -1 : expect + from)
                << text << " / " << word << " from " << from;
            str_free(little);
        }
        str_free(big);
    }
    // study_last is cleared because it would otherwise point at a string that was just freed.
    study_last = nullptr;
}

TEST(Study, OnlyTheLastStudiedStringKeepsTheFlag) {
    Str* x = make("abc");
    Str* y = make("def");
    Str* empty = make("");
    EXPECT_EQ(study_str(x), 1);
    EXPECT_EQ(study_str(y), 1);
    EXPECT_FALSE(x->flags & SF_STUDIED);
    EXPECT_TRUE(y->flags & SF_STUDIED);
    // Studying an empty string returns 0, yet it still becomes study_last and clears the flag on
    // the string studied before it.
    EXPECT_EQ(study_str(empty), 0);
    EXPECT_FALSE(y->flags & SF_STUDIED);
    EXPECT_FALSE(empty->flags & SF_STUDIED);
    EXPECT_EQ(study_last, empty);
    study_last = nullptr;
    str_free(x);
    str_free(y);
    str_free(empty);
}

TEST(Study, FoldedSearchFindsEitherCase) {
    // fold_used is set before studying and reset at the end, together with study_last, so later
    // tests start unfolded and unstudied.
    fold_used = 1;
    Str* big = make("xxHeLLo hello");
    study_str(big);
    Str* little = prepared("hello", 1);
    EXPECT_EQ(study_search(big, little), big->ptr + 2);
    // Starting at offset 3 skips the mixed-case word, so the lowercase one at 8 is found.
    EXPECT_EQ(study_search(big, little, big->ptr + 3), big->ptr + 8);
    Str* plain = prepared("hello");
    // The unfolded pattern passes over "HeLLo" and finds only the exact "hello".
    EXPECT_EQ(study_search(big, plain), big->ptr + 8);
    fold_used = 0;
    study_last = nullptr;
    str_free(big);
    str_free(little);
    str_free(plain);
}

TEST(Study, LongSubjectsBeyondSixteenBitPositions) {
    std::string text(40000, 'a');
    text += "needle";
    Str* big = make(text);
    study_str(big);
    Str* little = prepared("needle");
    // The needle starts at 40000, past the largest signed 16-bit value, 32767.
    EXPECT_EQ(study_search(big, little), big->ptr + 40000);
    study_last = nullptr;
    str_free(big);
    str_free(little);
}
