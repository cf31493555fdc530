// The matcher's fast paths (the automaton that rules out subjects, first-byte skipping, the
// memory of failed positions, the block string search) against the plain backtracker
// (rx_mode.plain): every observable result must be the same.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "data/str.h"
#include "regex/fbm.h"
#include "regex/rx.h"

static RxOptions opts; // the switches the tests match with ($* and the match variables)

namespace {

Regexp* compile(const std::string& pattern, int fold) {
    std::string text = pattern;
    return rx_compile(text.data(), text.data() + text.size(), fold);
}

// Everything a script can see of a Regexp after a run: the result, each capture as offsets
// into the subject (or -1 when unset), the highest closed group.
std::string observe(Regexp* rx, int matched, const std::string& subject) {
    std::string out = matched ? "match" : "fail";
    const char* base = rx->cap_base ? rx->cap_base : subject.data();
    for (int i = 0; i <= rx->paren_count; i++) {
        out += " [";
        out += rx->cap_start[i] ? std::to_string(rx->cap_start[i] - base) : "-";
        out += ",";
        out += rx->cap_end[i] ? std::to_string(rx->cap_end[i] - base) : "-";
        out += "]";
    }
    out += " +" + std::to_string(rx->last_paren);
    return out;
}

// A run of calls as the match and substitution operations make them: one match, the /g list,
// the s///g result (each match bracketed), then a subject that fails, each observed.
std::string session(const std::string& pattern, int fold,
                    const std::vector<std::string>& subjects) {
    Regexp* rx = compile(pattern, fold);
    std::string log;
    for (const std::string& text : subjects) {
        std::string subject = text;
        char* s = subject.data();
        char* end = s + subject.size();
        // One match, as the match op asks: ruled out first where the pattern allows it. Made
        // again last, so that the next subject's first match follows a match that may have
        // succeeded.
        auto once = [&]() {
            const char* candidate;
            int m = rx_ruled_out(rx, s, end, &candidate)
                        ? 0
                        : rx_exec(rx, s, end, s, 0, nullptr, 1, opts, candidate);
            log += observe(rx, m, subject) + "\n";
        };
        once();
        // /g: continue at the end of the previous match, one further after an empty one.
        char* at = s;
        log += "g:";
        for (int n = 0; n < 200 && at <= end && rx_exec(rx, at, end, s, 0, nullptr, 1, opts); n++) {
            log += " " + observe(rx, 1, subject);
            at = rx->cap_end[0] + (rx->cap_end[0] == rx->cap_start[0] ? 1 : 0);
        }
        log += " / " + observe(rx, 0, subject) + "\n";
        // s///g: an empty match may not repeat where the previous one ended.
        std::string out;
        at = s;
        int min_end = 0;
        for (int n = 0; n < 200 && rx_exec(rx, at, end, s, min_end, nullptr, 1, opts); n++) {
            out.append(at, rx->cap_start[0]);
            out += "<" + std::string(rx->cap_start[0], rx->cap_end[0]) + ">";
            min_end = rx->cap_end[0] == at ? 1 : 0;
            at = rx->cap_end[0];
        }
        out.append(at, end);
        log += "s: " + out + "\n";
        once();
    }
    rx_free(rx);
    return log;
}

struct Plain {
    Plain() { rx_mode.plain = true; }
    ~Plain() { rx_mode.plain = false; }
};

std::string both_ways(const std::string& pattern, int fold,
                      const std::vector<std::string>& subjects, std::string* plain) {
    {
        Plain on;
        *plain = session(pattern, fold, subjects);
    }
    return session(pattern, fold, subjects);
}

} // namespace

TEST(RxFast, AgreesWithThePlainBacktracker) {
    std::mt19937 gen(2026);
    auto pick = [&](std::initializer_list<const char*> list) {
        return std::string(list.begin()[gen() % list.size()]);
    };
    std::function<std::string(int, int*)> pattern = [&](int depth, int* groups) {
        std::string p;
        int pieces = 1 + gen() % 4;
        for (int i = 0; i < pieces; i++) {
            std::string atom;
            bool width = true;
            int kind = gen() % 14;
            if (kind < 4) {
                atom = pick({"a", "b", "c", "ab", "ba", "abc", "A", "\\n"});
            } else if (kind < 7) {
                atom = pick(
                    {".", "[ab]", "[^a]", "[a-c\\n]", "\\d", "\\w", "\\s", "\\D", "\\W", "\\S"});
            } else if (kind < 9 && depth > 0) {
                ++*groups;
                std::string inner = pattern(depth - 1, groups);
                atom = "(" + inner + "|" + pick({"c", "a", "\\d", "b+", "x"}) + ")";
                width = false; // a branch may be empty
                if (inner.find_first_of("abcx.[\\") != std::string::npos && gen() % 2)
                    atom = "(" + pick({"a", "b", "[bc]"}) + inner + ")";
                width = atom.find('|') == std::string::npos;
            } else if (kind == 9) {
                atom = pick({"^", "$", "\\b", "\\B"});
                width = false;
            } else if (kind == 10 && *groups > 0 && gen() % 4 == 0) {
                atom = "\\1";
                width = false;
            } else {
                atom = pick({"a", "b", "c", "1", " "});
            }
            std::string q = pick({"", "", "", "*", "+", "?", "{1,2}", "{2}", "{0,1}", "{1,}"});
            if (!width && q != "?" && q != "") q = atom[0] == '(' ? "?" : "";
            if (atom.size() > 1 && atom[0] != '[' && atom[0] != '\\' && atom[0] != '(' &&
                !q.empty())
                atom = "(" + atom + ")";
            if (atom == "\\1" || atom == "\\b" || atom == "\\B") q = "";
            p += atom + q;
        }
        return p;
    };
    int patterns = 0, subjects_run = 0;
    for (int round = 0; round < 1500; round++) {
        int groups = 0;
        std::string p = pattern(2, &groups);
        if (gen() % 5 == 0) p = pick({".*", "^", ""}) + p;
        int fold = gen() % 4 == 0;
        opts.multi_line = gen() % 5 == 0;
        std::vector<std::string> subjects;
        for (int k = 0; k < 6; k++) {
            std::string subject;
            int n = gen() % (k == 5 ? 200 : 30);
            for (int i = 0; i < n; i++)
                subject += "aabbcA1 \n_x"[gen() % 11];
            if (gen() % 8 == 0) subject += std::string(1, '\0') + "ab";
            subjects.push_back(subject);
        }
        std::string plain;
        std::string fast = both_ways(p, fold, subjects, &plain);
        ASSERT_EQ(fast, plain) << "/" << p << "/ fold " << fold << " $* " << int(opts.multi_line);
        patterns++;
        subjects_run += static_cast<int>(subjects.size());
    }
    opts.multi_line = false;
    EXPECT_EQ(patterns, 1500);
    EXPECT_EQ(subjects_run, 9000);
}

// Cases picked to reach each fast path: the automaton ruling a subject out (the state a failed
// run leaves must be that of a failed attempt), first bytes through groups and optional
// parts, a run of a repeat entered again further on, anchored patterns, folding.
TEST(RxFast, ChosenCasesAgree) {
    struct Case {
        const char* pattern;
        int fold;
    } cases[] = {
        {"(shi|zen)pra[a-z]* [A-Z]", 0},
        {"[0-9]+\\.[0-9]+\\.[0-9]+", 0},
        {"error", 1},
        {"(a)?(b)?c", 0},
        {"(x+x+)+y", 0},
        {"^(a|a)*$", 0},
        {"(a|b)*abb", 0},
        {"\\bfoo\\b|bar$", 0},
        {"^$", 0},
        {"(a*)b|(c)", 0},
        {"a{2,3}(b|c){1,2}", 0},
        {"(ab)*\\1", 0},
        {".*x(y)", 0},
        {"[^\\n]*\\n?$", 0},
        {"\\S+\\s", 0},
        {"(A|b)c", 1},
        {"\\d+", 0},
        {"[a-c]+1?x", 0},
        {"a+b{2,3}c*", 0},
        {"\\S+", 0},
        {"b\\W+\\w{1,2}", 0},
        {"A[^a]", 1},
        {"a+a", 0},
        {"[ab]+b", 0},
        {"(a|bcd)ef", 0},
        {"x{2,5}yz", 0},
        {"(c|\\d\\d)?ab+", 0},
        {"(A|B1)_x", 1},
        {"(ab|cd)\\d{2}x", 0},
        {"[a-e]x{2}yz", 0},
        {"theta|iota", 0},
        {"ab|abc|b", 0},
        {"abc|ab", 0},
        {"x|xx|xxx", 0},
        {"an|AB|ca", 1},
        {"kappa$", 0},
        {"a.$", 0},
        {"\\d\\S$", 0},
        {"$", 0},
        {"b\\n$", 0},
        {"AB$", 1},
    };
    std::vector<std::string> subjects = {
        "zenpra Zoo",
        "shiprasky Sky",
        "shipra sky",
        "12.34.56",
        "1.2",
        "an Error here",
        "aab",
        "c",
        "xxxxxxxxxx",
        "xxxxxxy",
        "aaaa",
        "aaaa!",
        "ababbabb",
        "foo bar",
        "foobar",
        "",
        "\n",
        "ab\0ab c",
        "abab",
        "xxy\nxy",
        "line\n",
        "B c bc",
        "aaab",
        "zzbcdef aef",
        "xxxxxxyz xxyz",
        "12abb cab",
        "b1_X a_x",
        "ab1x cd12 ab99x",
        "fxxyz exyz dxxyz",
        // long enough for the block searches, with the hits in their last, overlapping block
        "Indiana Delta pradesh spray annual amount standard fog of manager zenpra Kansas",
        // right after a match: what a subject ruled out at once leaves is that of a failure
        "an Error here, a longer subject without any of the literals in it at all, 1.2",
        "the of and pradesh prakash pragmatic apra spray shipra data Kansas cd12x dxxyz",
        "beta delta zeta eta iota theta theta",
        "xabcab Ca aNabc",
        "thet iot theta",
        "-- no pair in the first blocks ----- iota",
        "-- no pair in the first blocks -- thetab\n",
        "kappa kappa\n",
        "kappa\nkappa",
        "ab\n\n",
        "xab",
        std::string("1\0x\n", 4),
        "12\n",
    };
    for (const Case& c : cases) {
        for (int ml = 0; ml < 2; ml++) {
            opts.multi_line = ml != 0;
            std::string plain;
            std::string fast = both_ways(c.pattern, c.fold, subjects, &plain);
            EXPECT_EQ(fast, plain) << "/" << c.pattern << "/ $* " << ml;
        }
    }
    opts.multi_line = false;
}

// A subject without a candidate is ruled out before the matcher runs, once the pattern's
// must-string has been given up (it was found in many subjects without a fixed place): what
// it leaves right after a match must be what a failed match leaves.
TEST(RxFast, RuledOutSubjectsLeaveAFailure) {
    std::vector<std::string> subjects(120, "apra spray");
    for (const char* s : {"zenpra Zoo", "nothing here", "shipra Sky", "x", "zenpra Zoo", ""})
        subjects.push_back(s);
    for (int ml = 0; ml < 2; ml++) {
        opts.multi_line = ml != 0;
        std::string plain;
        std::string fast = both_ways("(shi|zen)pra[a-z]* ([A-Z])", 0, subjects, &plain);
        EXPECT_EQ(fast, plain) << "$* " << ml;
    }
    opts.multi_line = false;
}

// Which programs are tried in one pass: only those where no repeat can give back a byte that
// the step after it takes (else the greedy count is not the only one to continue from).
TEST(RxFast, OnePassOnlyWithoutBacktracking) {
    struct Case {
        const char* pattern;
        bool one_pass;
    } cases[] = {
        {"[0-9]+\\.[0-9]+\\.[0-9]+", true},
        {"\\d+", true},
        {"an", true},
        {"a{2,3}b", true},
        {"x*", true},
        {"a+a", false},
        {"[ab]+b", false},
        {"a*b*", false},
        {"a+b?", false},
        {"(a)+b", false},
        {"^a+", false},
        {"a+b|c", false},
        {"(a+)b", false},
        {"theta|iota", true},
        {"ab|a|abc", true},
        {"ab|a+", false},
        {"(ab|cd)", false},
        {"ab|", false},
    };
    for (const Case& c : cases) {
        Regexp* rx = compile(c.pattern, 0);
        EXPECT_EQ(rx_dfa_of(rx)->step_count >= 0, c.one_pass) << c.pattern;
        rx_free(rx);
    }
}

// The literal the automaton jumps to, and how far before it a match may start: a bound too
// small would skip matches.
TEST(RxFast, RequiredLiteralAndItsDistance) {
    struct Case {
        const char* pattern;
        const char* literal; // "" when there is none to jump to
        int back;
        bool fixed; // every match holds it exactly `back` bytes after its start
    } cases[] = {
        {"(shi|zen)pra[a-z]* [A-Z]", "pra", 3, true},
        {"(a|bcd)ef", "ef", 3, false},
        {"x{2,5}yz", "yz", 5, false},
        {"x{3}yz", "yz", 3, true},
        {"(c|\\d\\d)?ab+", "a", 2, false}, // b+ is a repeat of its own
        {"\\bfoo", "foo", 0, true},
        {"^(ab|cd)\\b(e|f)ghi", "ghi", 3, true},
        {"a*bc", "", 0, false},
        {"(ab|c)|d", "", 0, false},
        {"(ab)*cd", "", 0, false},
        {"ab(cd|e)", "ab", 0, true},
    };
    for (const Case& c : cases) {
        Regexp* rx = compile(c.pattern, 0);
        RxDfa* d = rx_dfa_of(rx);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->lit), d->lit_len), c.literal)
            << c.pattern;
        if (d->lit_len) {
            EXPECT_EQ(d->lit_back, c.back) << c.pattern;
            EXPECT_EQ(d->lit_fixed, c.fixed) << c.pattern;
        }
        rx_free(rx);
    }
}

// Patterns that take exponential time in a plain backtracker finish on long subjects (a plain
// backtracker would not, for n = 30 already) and give the right answer; bench/match.sh shows
// the time growing linearly.
TEST(RxFast, NoExponentialBacktracking) {
    struct Case {
        const char* pattern;
        std::string subject;
        bool matched;
        long length; // of $& when matched
    };
    for (size_t n : {30, 1000, 10000}) {
        std::string a(n, 'a'), x(n, 'x');
        Case cases[] = {
            {"^(a|a)*$", a + "!", false, 0},
            {"^(a|a)*$", a, true, static_cast<long>(n)},
            {"(x+x+)+y", x, false, 0},
            {"(x+x+)+y", "y" + x + "z", false, 0},
            {"(x+x+)+y", "y" + x + "!xxy", true, 3},
            {"(x+x+)+y", x + "y", true, static_cast<long>(n) + 1},
            {"(a|aa)+b", a + "c", false, 0},
        };
        for (const Case& c : cases) {
            Regexp* rx = compile(c.pattern, 0);
            std::string subject = c.subject;
            char* s = subject.data();
            int m = rx_exec(rx, s, s + subject.size(), s, 0, nullptr, 1, opts);
            EXPECT_EQ(m, c.matched) << c.pattern << " n " << n;
            if (m) {
                EXPECT_EQ(rx->cap_end[0] - rx->cap_start[0], c.length) << c.pattern << " n " << n;
            }
            rx_free(rx);
        }
    }
}

TEST(RxFast, EmptyRepeatOfAGroupIsACompileError) {
    EXPECT_DEATH(compile("(a*)*b", 0), "/\\(a\\*\\)\\*b/: regexp \\*\\+ operand could be empty");
}
