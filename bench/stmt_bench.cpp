// Statement and expression paths of the executor: each case compiles a small script once and
// runs its statements again per iteration; the counter is the number of loop passes inside.
#include <benchmark/benchmark.h>

#include <cstring>
#include <unistd.h>

#include "data/stab.h"
#include "data/str.h"
#include "driver/eval.h"
#include "driver/tarn.h"
#include "exec/eval.h"
#include "tree/arg.h"

namespace {

// The interpreter as `tarn -e 1` starts it, once per process.
void start_interpreter() {
    static bool started = [] {
        static char prog[] = "tarn_bench";
        static char e[] = "-e";
        static char script[] = "1";
        static char* argv[] = {prog, e, script, nullptr};
        tarn_start(3, argv, environ);
        return true;
    }();
    (void)started;
}

// Compiles `text` (running it once) and returns its statements.
Cmd* compile(const char* text) {
    start_interpreter();
    Str* source = str_from_text(text, 0);
    run_compiled(source, OP_EVAL, main_table, true, CX_SCALAR, -1);
    return eval_root;
}

// Runs `script` per iteration; `passes` is how many loop passes one run makes. The scalar
// `check` must then read `expect`, so that a script that stopped early is not timed as fast.
void run_script(benchmark::State& state, const char* setup, const char* script, int passes,
                const char* check, const char* expect) {
    compile(setup);
    Cmd* statements = compile(script);
    if (!statements) {
        state.SkipWithError("the script does not compile");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(run_protected(statements, CX_SCALAR, -1));
    if (std::strcmp(str_get(stab_val(stab_lookup(check, STAB_ADD))), expect) != 0)
        state.SkipWithError("the script did not compute its result");
    state.SetItemsProcessed(state.iterations() * passes);
}

} // namespace

static void BM_NumericLoop(benchmark::State& state) {
    run_script(state, "1", "$s = 0; for ($i = 0; $i < 1000; $i++) { $s += $i; }", 1000, "s",
               "499500");
}
BENCHMARK(BM_NumericLoop);

static void BM_WhileLoopBody(benchmark::State& state) {
    run_script(state, "1", "$s = 0; $i = 0; while ($i < 1000) { $x = $i * 2; $s += $x; $i++; }",
               1000, "s", "999000");
}
BENCHMARK(BM_WhileLoopBody);

static void BM_StringAppend(benchmark::State& state) {
    run_script(state, "1",
               "$t = ''; for ($i = 0; $i < 1000; $i++) { $t .= 'abc'; } $n = length($t);", 1000,
               "n", "3000");
}
BENCHMARK(BM_StringAppend);

static void BM_ElementFetch(benchmark::State& state) {
    run_script(state, "@a = (1 .. 1000);",
               "$s = 0; for ($i = 0; $i < 1000; $i++) { $s += $a[$i]; }", 1000, "s", "500500");
}
BENCHMARK(BM_ElementFetch);

static void BM_HashIncrement(benchmark::State& state) {
    run_script(state, "@k = (1 .. 1000);",
               "%h = (); for ($i = 0; $i < 1000; $i++) { $h{$k[$i] % 97}++; } $n = $h{5};", 1000,
               "n", "11");
}
BENCHMARK(BM_HashIncrement);

// The word-frequency shape: a foreach over an array, each element's count stepped in a hash
// keyed by the loop variable.
static void BM_ForeachCount(benchmark::State& state) {
    run_script(state, "@w = (); for ($i = 0; $i < 1000; $i++) { push(@w, 'w' . ($i % 97)); }",
               "%c = (); for $w (@w) { $c{$w}++ } $n = $c{'w5'};", 1000, "n", "11");
}
BENCHMARK(BM_ForeachCount);

// The sum-by-key shape: a hash element keyed by a field, added to by another field.
static void BM_SumByKey(benchmark::State& state) {
    run_script(state, "@F = ('k7', 3, 2.5);",
               "%s = (); for ($i = 0; $i < 1000; $i++) { $s{$F[0]} += $F[2]; } $n = $s{'k7'};",
               1000, "n", "2500");
}
BENCHMARK(BM_SumByKey);

static void BM_SplitFields(benchmark::State& state) {
    run_script(state, "$line = 'GET /index.html 200 5120 0.031 Mozilla/5.0 host-12 -';",
               "for ($i = 0; $i < 1000; $i++) { @f = split(' ', $line); } $n = $f[6];", 1000, "n",
               "host-12");
}
BENCHMARK(BM_SplitFields);
