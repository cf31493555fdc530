// Search speed over a large generated text: a constant string through the skip table, the
// same through the matcher, and an alternation that has no constant to search for.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "data/str.h"
#include "regex/fbm.h"
#include "regex/rx.h"

namespace {

// About 60 KB of words, with the searched words near the end only.
const std::string& text()
{
    // Built once on first call. The fixed seed 1 gives the same text on every run. Each word is
    // one of the 14 entries, followed by a newline about one time in twelve (when gen() % 12 is 0)
    // and a space otherwise. Once the size reaches 60000 the searched words are appended, so every
    // match lies past that point.
    static const std::string t = [] {
        static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy",
                                      "dog", "and", "runs", "away", "from", "home", "again"};
        std::mt19937 gen(1);
        std::string s;
        while (s.size() < 60000) {
            s += words[gen() % 14];
            s += gen() % 12 ? ' ' : '\n';
        }
        s += "zebra needle gazelle\n";
        return s;
    }();
    return t;
}

Regexp* compile(const char* pattern)
{
    std::string p = pattern;
    // The pattern goes in as a begin and end range over its bytes.
    return rx_compile(p.data(), p.data() + p.size(), 0);
}

void run_regex(benchmark::State& state, const char* pattern)
{
    // rx_exec takes a writable char*, so the shared const text is copied into a local string
    // first.
    std::string subject = text();
    char* s = subject.data();
    Regexp* rx = compile(pattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(rx_exec(rx, s, s + subject.size(), s, 0, nullptr, 1, RxOptions{}));
    // Each iteration counts as the whole text, even when a search stops at its first match.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(subject.size()));
    rx_free(rx);
}

}  // namespace

static void BM_FbmSearchConstant(benchmark::State& state)
{
    const std::string& t = text();
    Str* needle = str_new(0);
    str_set_text(needle, "needle");
    // The needle is prepared once, outside the timed loop, so only the search is measured.
    fbm_prepare(needle, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(fbm_search(t.data(), t.data() + t.size(), needle, RxOptions{}));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
    str_free(needle);
}
BENCHMARK(BM_FbmSearchConstant);

static void BM_MemSearchConstant(benchmark::State& state)
{
    const std::string& t = text();
    const char* needle = "needle";
    for (auto _ : state)
        benchmark::DoNotOptimize(mem_search(t.data(), t.data() + t.size(), needle, needle + 6));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_MemSearchConstant);

static void BM_RegexConstant(benchmark::State& state)
{
    run_regex(state, "needle");
}
BENCHMARK(BM_RegexConstant);

static void BM_RegexAlternation(benchmark::State& state)
{
    run_regex(state, "zebra|gazelle|needle");
}
BENCHMARK(BM_RegexAlternation);

static void BM_RegexClassRun(benchmark::State& state)
{
    // The C string turns \\b into \b, a word boundary; e+ allows one or more e's.
    run_regex(state, "\\bne+dle\\b");
}
BENCHMARK(BM_RegexClassRun);
