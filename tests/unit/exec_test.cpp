// The executor and the evaluator: scalar ops and their number rules, fast tests that decide
// without evaluating, statement values, loops with next/last/redo and labels, foreach
// aliasing, switch tables, flip-flops and goto. Scripts are compiled with the parser and
// run with cmd_exec; variables are set from here where the script would need assignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "data/array.h"
#include "data/hash.h"
#include "data/magic.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/message.h"
#include "driver/tarn.h"
#include "exec/eval.h"
#include "exec/exec.h"
#include "exec/op_match.h"
#include "base/frame.h"
#include "exec/op_vec.h"
#include "exec/save.h"
#include "front/lexer.h"
#include "front/parse.h"
#include "lib/io.h"
#include "lib/ops.h"
#include "regex/fbm.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

namespace {

// Globals are created only when missing, so repeated calls share one main table and one set of
// stacks; frames, the default symbol, STDOUT and the statement position are reset on every call.
void setup_runtime() {
    lib_install_ops(); // as the driver's start-up does: these tests run scripts without it
    if (!main_table) {
        main_table = hash_new(0);
        main_table->name = save_text("main");
        // The main table is registered under the symbol "_main".
        stab_body(stab_lookup("_main", STAB_ADD_MULTI))->hash = main_table;
    }
    cur_package = main_table;
    if (!cur_package_name) cur_package_name = str_from_text("main", 4);
    if (!sub_name) sub_name = str_from_text("main", 4);
    if (!save_stack) save_stack = array_new(nullptr);
    if (!value_stack) {
        value_stack = array_new(nullptr);
        value_stack->flags &= static_cast<uint8_t>(~ARRAY_REAL);
    }
    if (!line_buffer) line_buffer = str_new(80);
    if (!str_no) str_no = str_from_text("", 0);
    if (!str_yes) str_yes = str_from_text("1", 1);
    // Drops any frames an earlier test left behind.
    loop_frames_init();
    default_symbol = stab_lookup("_", STAB_ADD_MULTI);
    Stab* out = stab_lookup("STDOUT", STAB_ADD_MULTI);
    Handle* h = stab_handle_make(out);
    h->in_fp = h->out_fp = stdout;
    h->kind = '-';
    io_state.stdout_stab = io_state.default_out = io_state.cur_out = out;
    cur_cmd = &compiling_cmd;
    compiling_cmd.file = stab_file("t.tn");
    compiling_cmd.line = 1;
    eval_depth = 0;
    exec_state.goto_label = nullptr;
}

// Compiles `text` as an eval string is compiled.
Cmd* compile(const char* text) {
    // The text is fed through line_buffer with no source file, and "\n;\n" is appended so the last
    // statement ends even without a semicolon.
    setup_runtime();
    str_set_text(line_buffer, text);
    str_append_text(line_buffer, "\n;\n");
    source_file = nullptr;
    lex_reset_positions();
    statement_line = NO_LINE;
    error_count = 0;
    // $@ is emptied so that the error check after parsing reports only this compile.
    str_set_text(stab_val(stab_lookup("@", 1)), "");
    eval_root = nullptr;
    // The parse runs with eval_depth raised by one, as when an eval string is compiled, and the
    // tree lands in eval_root.
    eval_depth++;
    int rc = parse();
    eval_depth--;
    EXPECT_EQ(rc, 0) << text;
    EXPECT_EQ(error_count, 0) << text << ": " << str_get(stab_val(stab_lookup("@", 1)));
    return eval_root;
}

Stab* sym(const char* name) {
    return stab_lookup(name, STAB_ADD);
}
Str* var(const char* name) {
    return stab_val(sym(name));
}
void set_num(const char* name, double x) {
    str_set_num(var(name), x);
}
void set_text(const char* name, const char* t) {
    str_set_text(var(name), t);
}
std::string text_of(Str* s) {
    const char* t = str_get(s);
    // An undefined value reads as empty; otherwise len is used, so embedded NUL bytes are kept.
    return std::string(t, s == str_undef ? 0 : s->len);
}
std::string text_of(const char* name) {
    return text_of(var(name));
}

// The array @name holding `items`.
void set_array(const char* name, std::initializer_list<const char*> items) {
    // The array is cleared first, then a fresh string is pushed for each item.
    Array* a = stab_array(sym(name));
    array_clear(a);
    for (const char* t : items)
        array_push(a, str_from_text(t, static_cast<int>(strlen(t))));
}
std::string join_array(const char* name) {
    Array* a = stab_array(sym(name));
    std::string s;
    for (int i = 0; i <= a->fill; ++i)
        s += (i ? "," : "") + text_of(array_fetch(a, i, 0));
    return s;
}

struct Result {
    std::string out;   // what the script printed
    std::string value; // the value of the list (the last value in list context)
    int count;         // number of values left
    std::string error; // $@ when the script died
};

// Runs a compiled script; a fatal error is caught as by an eval and lands in `error`.
Result run_cmds(Cmd* root, int context = CX_SCALAR) {
    // base is the stack index below the results: on return the values are items[base+1..sp], so
    // count is sp - base and the last value sits at sp.
    Result res{"", "", 0, ""};
    int base = 10;
    stack_room(base);
    // Raising eval_depth and pushing an "_EVAL_" frame makes a fatal error resume here and set $@,
    // where it would otherwise end the test process.
    eval_depth++;
    int frame = loop_frame_push("_EVAL_", base);
    testing::internal::CaptureStdout();
    for (bool again = true; again;) {
        again = false;
        try {
            int sp = cmd_exec(root, context, base);
            res.count = sp - base;
            if (sp > base) res.value = text_of(value_stack->items[sp]);
            // Pops the eval frame and any frames above it.
            loop_top = frame - 1;
        } catch (const FrameResume& r) {
            // A goto resumes RESUME_TOP; the frame is pushed again and the whole list reruns from
            // the top.
            if (r.frame == RESUME_TOP) {
                // goto: the list runs again from the top (the driver's restart point).
                frame = loop_frame_push("_EVAL_", base);
                again = true;
                continue;
            }
            // Any other frame than the eval frame counts as a test failure.
            EXPECT_EQ(r.frame, frame);
            loop_top = frame - 1;
            res.error = text_of(stab_val(stab_lookup("@", 1)));
        }
    }
    // print writes through the stdout FILE, so it is flushed before the capture ends.
    fflush(stdout);
    res.out = testing::internal::GetCapturedStdout();
    eval_depth--;
    // Temporaries are freed only after every value has been copied into std::string.
    free_temps();
    return res;
}

Result run(const char* text, int context = CX_SCALAR) {
    Cmd* root = compile(text);
    // A failed parse leaves no tree, reported as the error "no tree".
    if (!root) return Result{"", "", 0, "no tree"};
    return run_cmds(root, context);
}

std::string out(const char* text) {
    Result r = run(text);
    EXPECT_EQ(r.error, "") << text;
    return r.out;
}

// The value of one expression as print writes it (a statement alone could be decided by its
// fast test without running the op).
std::string value(const char* expr) {
    // Wrapping the expression in print makes the op actually run, since a statement on its own may
    // be decided by a fast test.
    std::string text = "print " + std::string(expr) + ";";
    Result r = run(text.c_str());
    EXPECT_EQ(r.error, "") << expr;
    return r.out;
}

std::string error(const char* text) {
    return run(text).error;
}

struct Case {
    const char* expr;
    const char* want;
};

class ExecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Warnings are off unless a test turns them on.
        setup_runtime();
        opt_w = 0;
    }
    // Later tests expect no statement position and no handle read.
    void TearDown() override {
        cur_cmd = &compiling_cmd;
        compiling_cmd.line = 0;
        io_state.last_read_handle = nullptr;
        exec_state.goto_label = nullptr;
        loop_top = -1;
    }
};

// ---- scalar operators ----

TEST_F(ExecTest, ArithmeticPrintsTwentyDigits) {
    set_num("a", 0.1);
    set_num("b", 0.2);
    set_num("seven", 7);
    set_num("m7", -7);
    set_num("three", 3);
    // Results print with twenty significant digits, so 0.1 shows as 0.10000000000000000555; the %
    // cases show both operands truncated to integers (7 % 2.9 is 7 % 2) and -7 % 3 giving 2.
    const Case cases[] = {
        {"$a + $b", "0.30000000000000004441"},
        {"$a", "0.10000000000000000555"},
        {"$seven - $three * 2", "1"},
        {"$seven / 2", "3.5"},
        {"$three ** 2", "9"},
        {"-$seven", "-7"},
        {"$m7 % 3", "2"},
        {"$seven % 3", "1"},
        {"$seven % -3", "7"},
        {"$seven % 2.9", "1"},
        {"$a * 1e22", "1e+21"},
        {"int($m7 / 2)", "-3"},
        {"int(-2.7 + $a - $a)", "-2"},
        {"$three <=> $seven", "-1"},
        {"$seven <=> $three", "1"},
        {"$seven <=> 7", "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.expr), c.want) << c.expr;
}

TEST_F(ExecTest, BitwiseAndShiftsAreUnsigned32) {
    set_num("zero", 0);
    set_num("one", 1);
    set_num("m1", -1);
    set_num("big", 4294967296.0 + 5);
    // Operands are taken as unsigned 32-bit values: ~0 is 4294967295, 2^32 + 5 keeps only 5, 1 <<
    // 33 gives 2 and -1 >> 32 is the unchanged -1.
    const Case cases[] = {
        {"~$zero", "4294967295"}, {"~$m1", "0"},
        {"$one << 33", "2"},      {"$one << 31", "2147483648"},
        {"$m1 >> 28", "15"},      {"$m1 >> 32", "4294967295"},
        {"$big & 7", "5"},        {"$m1 & 255", "255"},
        {"$one | 6", "7"},        {"$m1 ^ 1", "4294967294"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.expr), c.want) << c.expr;
}

TEST_F(ExecTest, BitwiseOpsOnStringsOnlyWhenVecIsUsed) {
    set_text("a", "AB");
    set_text("b", "  ");
    set_text("c", "ab");
    set_num("n", 6);
    // Without vec_used the operator is numeric: "AB" and "  " both count as 0.
    EXPECT_EQ(value("$a | $b"), "0");
    // That numeric use gave them numbers; fresh strings again.
    set_text("a", "AB");
    set_text("b", "  ");
    vec_used = 1;
    // Byte by byte: 'A' (0x41) | ' ' (0x20) gives 'a' (0x61), and 'a' ^ ' ' gives 'A'.
    EXPECT_EQ(value("$a | $b"), "ab");
    EXPECT_EQ(value("$c ^ $b"), "AB");
    EXPECT_EQ(value("~$c"), "\x9e\x9d");
    EXPECT_EQ(value("$n | 1"), "7"); // a number on either side: numeric
    // Put back so that later tests see numeric bitwise ops.
    vec_used = 0;
}

TEST_F(ExecTest, ComparisonsGiveNumbers) {
    set_num("two", 2);
    set_text("ten", "10");
    set_text("s", "abc");
    // Numeric and string comparison differ on "2" and "10": 2 < 10 is true, but "2" sorts after
    // "10"; an undefined $zz negates to 1.
    const Case cases[] = {
        {"$two < $ten", "1"}, {"$two lt $ten", "0"}, {"$two > $ten", "0"}, {"$two == 2.0", "1"},
        {"$two != 2", "0"},   {"$s eq 'abc'", "1"},  {"$s ne 'abc'", "0"}, {"$s cmp 'abd'", "-1"},
        {"$s cmp 'ab'", "1"}, {"$s le 'abc'", "1"},  {"!$two", "0"},       {"!$zz", "1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.expr), c.want) << c.expr;
}

TEST_F(ExecTest, StringFunctions) {
    set_text("s", "abcdef");
    set_text("t", "abcabc");
    set_text("ab", "ab");
    set_num("n", 5);
    // A fractional repeat count is truncated and a zero or negative one gives ""; a negative
    // substr start counts from the end; rindex with a position finds the last hit at or before it
    // (3 in "abcabc" gives 2); hex and oct stop at the first digit they cannot read.
    const Case cases[] = {
        {"$ab x 3", "ababab"},    {"$ab x 2.9", "abab"},      {"$ab x 0", ""},
        {"$ab x -1", ""},         {"$n x 2", "55"},           {"$ab . $n", "ab5"},
        {"length($s)", "6"},      {"substr($s, -2)", "ef"},   {"substr($s, 1, 3)", "bcd"},
        {"substr($ab, 5)", ""},   {"substr($s, 1, -1)", ""},  {"index($s, 'x')", "-1"},
        {"index($s, 'cd')", "2"}, {"index($t, 'c', 3)", "5"}, {"rindex($t, 'c', 3)", "2"},
        {"rindex($t, 'c')", "5"}, {"ord($s)", "97"},          {"hex('ffz')", "255"},
        {"hex('0x1F')", "31"},    {"hex('1x2')", "258"},      {"oct('0x1F')", "31"},
        {"oct('  017')", "15"},   {"oct('789')", "7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.expr), c.want) << c.expr;
}

TEST_F(ExecTest, OrdOfHighByteIsUnsigned) {
    // The byte 0xE9 must read as 233, not as a negative char.
    set_text("hi", "\xe9t");
    EXPECT_EQ(value("ord($hi)"), "233");
}

TEST_F(ExecTest, AssignmentOperatorsWriteTheVariable) {
    // (5 + 2) * 3 - 1 gives 20, and "ab" . "cd" repeated twice gives "abcdabcd".
    set_num("x", 5);
    set_text("s", "ab");
    EXPECT_EQ(out("$x += 2; $x *= 3; $x -= 1; $s .= 'cd'; $s x= 2; print $x, ' ', $s;"),
              "20 abcdabcd");
    set_num("i", 1);
    EXPECT_EQ(value("$i++"), "1");
    EXPECT_EQ(text_of("i"), "2");
    EXPECT_EQ(value("++$i"), "3");
    EXPECT_EQ(value("$i--"), "3");
    EXPECT_EQ(text_of("i"), "2");
    set_text("v", "az");
    // String increment carries: "az" becomes "ba".
    EXPECT_EQ(out("$v++; print $v;"), "ba");
}

TEST_F(ExecTest, WarningsAboutStringOperands) {
    set_text("s", "abc");
    set_text("t", "def");
    set_text("num", " 12");
    set_text("w", "zz");
    // Stderr is captured while warnings are on; " 12" counts as numeric and must not warn, so
    // exactly two lines are expected.
    opt_w = 1;
    testing::internal::CaptureStderr();
    out("print $s == $t;");
    out("print $num == 12;");
    out("print 'ab' x $w;");
    std::string err = testing::internal::GetCapturedStderr();
    opt_w = 0;
    EXPECT_EQ(err, "Possible use of == on string value at t.tn line 1.\n"
                   "Right operand of x is not numeric at t.tn line 1.\n");
}

TEST_F(ExecTest, RunTimeErrors) {
    set_num("ten", 10);
    set_num("zero", 0);
    set_num("half", 0.5);
    set_num("m1", -1);
    // Division and modulus errors get the place suffix; the log and sqrt messages end in a newline
    // and get none.
    EXPECT_EQ(error("$ten / $zero;"), "Illegal division by zero at t.tn line 1.\n");
    EXPECT_EQ(error("$ten % $half;"), "Illegal modulus zero at t.tn line 1.\n");
    EXPECT_EQ(error("log($zero);"), "Can't take log of 0\n");
    EXPECT_EQ(error("sqrt($m1);"), "Can't take sqrt of -1\n");
}

TEST_F(ExecTest, RepeatPastTheStringLimitEndsTheProcess) {
    set_text("s", "abcdefgh");
    set_num("n", 300000000);
    // 8 bytes repeated 300000000 times is 2,400,000,000 bytes; that ends the process with code 1
    // instead of landing in $@, hence EXPECT_EXIT.
    EXPECT_EXIT(run("$s x $n;"), ::testing::ExitedWithCode(1), "Allocation too large: 8f0d1801");
}

TEST_F(ExecTest, LogicalOpsDeliverOperands) {
    set_text("e", "");
    set_text("a", "A");
    set_text("b", "B");
    const Case cases[] = {
        {"$a && $b", "B"}, {"$e && $b", ""},      {"$a || $b", "A"},
        {"$e || $b", "B"}, {"$a ? $b : $e", "B"}, {"$e ? $b : $a", "A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.expr), c.want) << c.expr;
    // The comma list in scalar context gives its last value.
    EXPECT_EQ(run("($a, $b);").value, "B");
    // The unchosen side is never evaluated.
    set_num("k", 0);
    // Tracing k from 0: the && and || skip their right sides, and the ?: takes $k++ only, so k
    // ends at 1.
    EXPECT_EQ(out("$e && $k++; $a || $k++; $a ? $k++ : $k--; print $k;"), "1");
}

TEST_F(ExecTest, NumericAndTimeFunctions) {
    EXPECT_EQ(value("int(sqrt(16) + exp(0) + sin(0) + cos(0))"), "6");
    EXPECT_EQ(value("atan2(0, 1)"), "0");
    set_num("x", 1234567890);
    // The output field separator ":" is put between the printed list items.
    io_state.ofs = save_text(":");
    io_state.ofs_len = 1;
    // These are the gmtime fields of 1234567890: seconds 30, minutes 31, hour 23, day 13, month 1
    // counted from 0, year 109 since 1900, then the weekday, the day of the year and the DST flag.
    EXPECT_EQ(out("print gmtime($x);"), "30:31:23:13:1:109:5:43:0");
    io_state.ofs = nullptr;
    io_state.ofs_len = 0;
    // In scalar context gmtime is undefined here, so only 'x' prints.
    EXPECT_EQ(out("print gmtime($x) . 'x';"), "x"); // scalar: undefined
    double before = static_cast<double>(time(nullptr));
    // The time is read between a lower bound and five seconds after it.
    double now = std::atof(value("time").c_str());
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 5);
    EXPECT_EQ(value("sleep(0)"), "0");
    EXPECT_EQ(out("srand(7); $r1 = rand(100); srand(7); $r2 = rand(100); print $r1 == $r2;"), "1");
    srand(1);
    std::string r = value("rand(10)");
    EXPECT_GE(std::atof(r.c_str()), 0);
    EXPECT_LT(std::atof(r.c_str()), 10);
}

TEST_F(ExecTest, ChopRemovesTheLastCharacter) {
    set_text("s", "line\n");
    // chop returns the removed character and shortens the variable in place; on an empty string it
    // returns "".
    EXPECT_EQ(value("chop($s)"), "\n");
    EXPECT_EQ(text_of("s"), "line");
    set_text("e", "");
    EXPECT_EQ(value("chop($e)"), "");
}

// ---- statements ----

// The first statement of `root` whose condition is an op node `op`.
Cmd* find_cond(Cmd* root, int op) {
    // Only the top-level chain linked through next is searched, not nested blocks.
    for (Cmd* c = root; c; c = c->next)
        if (c->cond && c->cond->op == op) return c;
    return nullptr;
}

TEST_F(ExecTest, FastTestsDecideWithoutEvaluating) {
    Cmd* root = compile("if ($s eq 'abc') { print 'eq'; } else { print 'ne'; }");
    Cmd* test = find_cond(root, OP_SEQ);
    ASSERT_NE(test, nullptr);
    // The statement is compiled to a string-equality fast test.
    ASSERT_EQ(test->flags & CMDF_FASTMASK, FT_STREQ);
    // The op's result string is marked; if the op ever ran it would overwrite the mark, so the
    // mark surviving every run proves the statement decided alone.
    Str* untouched = test->cond->result;
    str_set_text(untouched, "untouched");
    for (const char* v : {"abc", "ab", "abcd", ""}) {
        set_text("s", v);
        EXPECT_EQ(run_cmds(root).out, std::string(v) == "abc" ? "eq" : "ne") << v;
    }
    EXPECT_EQ(text_of(untouched), "untouched");

    root = compile("if ($n == 3) { print 'three'; }");
    test = find_cond(root, OP_EQ);
    ASSERT_NE(test, nullptr);
    ASSERT_EQ(test->flags & CMDF_FASTMASK, FT_NUMCMP);
    untouched = test->cond->result;
    str_set_text(untouched, "untouched");
    // "3.0" must compare equal to 3 numerically.
    set_text("n", "3.0");
    EXPECT_EQ(run_cmds(root).out, "three");
    set_num("n", 2);
    EXPECT_EQ(run_cmds(root).out, "");
    EXPECT_EQ(text_of(untouched), "untouched");

    // A constant pattern is searched for by the statement itself: the match op never runs.
    set_text("s", "xxabcxx");
    EXPECT_EQ(out("print 'found' if $s =~ /abc/; print 'missing' unless $s =~ /abd/;"),
              "foundmissing");
    set_text("_", "the abc");
    EXPECT_EQ(out("print 'underscore' if /abc/;"), "underscore");
}

TEST_F(ExecTest, UndecidedScanFallsBackToEvaluationForGood) {
    // The compiled statement is rewired by hand into a scan for "abc" whose miss decides but whose
    // hit does not.
    Cmd* root = compile("print 'hit' if $v;");
    // Make it a scan for "abc" whose hit alone does not decide.
    root->flags = static_cast<uint16_t>((root->flags & ~CMDF_FASTMASK & ~CMDF_HIT_SURE) | FT_SCAN |
                                        CMDF_MISS_SURE);
    root->fast_str = str_from_text("abc", 3);
    root->fast_str->useful = 1;
    root->fast_var = sym("v");
    // With no condition, an evaluation comes out false, so a hit also prints nothing.
    root->cond = nullptr; // evaluating it gives a false value
    set_text("v", "zzz");
    EXPECT_EQ(run_cmds(root).out, ""); // decided miss: useful 2
    EXPECT_EQ(root->fast_str->useful, 2);
    set_text("v", "xabc");
    // Three undecided hits are expected to switch the statement to plain evaluation for good.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(root->flags & CMDF_FASTMASK, FT_SCAN);
        EXPECT_EQ(run_cmds(root).out, "");
    }
    EXPECT_EQ(root->flags & CMDF_FASTMASK, FT_EVAL);
}

TEST_F(ExecTest, ChopStatementsAndLoops) {
    set_text("s", "abc");
    EXPECT_EQ(out("chop($s);"), "");
    EXPECT_EQ(text_of("s"), "ab");
    // chop returns "b" and then "a", both true, then "" ends the loop: two x's.
    EXPECT_EQ(out("print 'x' while chop($s);"), "xx");
    EXPECT_EQ(text_of("s"), "");
}

TEST_F(ExecTest, ReadLoopStopsAtAFalseLastLine) {
    char path[] = "/tmp/exec_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* fp = fdopen(fd, "w");
    fputs("a\nb\n0", fp);
    fclose(fp);
    std::string spec = std::string("<") + path;
    // The open spec is "<" followed by the path.
    ASSERT_TRUE(do_open(sym("FH"), spec.c_str(), static_cast<int>(spec.size())));
    // The last line "0" has no newline and is false, so the loop ends before printing it, though
    // the handle still counts three lines read.
    EXPECT_EQ(out("while (<FH>) { print; }"), "a\nb\n");
    EXPECT_EQ(stab_handle(sym("FH"))->lines, 3);
    do_close(sym("FH"), true);
    unlink(path);
}

TEST_F(ExecTest, StatementValues) {
    set_text("a", "A");
    set_text("b", "B");
    set_text("e", "");
    EXPECT_EQ(run("if ($a) { $b; } else { $e; }").value, "B");
    EXPECT_EQ(run("if ($e) { $b; } else { $a; }").value, "A");
    EXPECT_EQ(run("$b if $a;").value, "B");
    // last delivers the value of the statement before it, or its own condition's value.
    EXPECT_EQ(run("{ $a; last; $b; }").value, "A");
    EXPECT_EQ(run("{ $e; last if $b; $a; }").value, "B");
    // A foreach over an empty array never runs its body and is undefined.
    set_array("none", {});
    set_text("x", "old");
    // count 1 with an empty value means one undefined result.
    Result r = run("foreach $x (@none) { print 'body'; }");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(text_of("x"), "old");
}

TEST_F(ExecTest, ForeachAliasesElementsAndRestoresTheVariable) {
    set_array("a", {"1", "2", "3"});
    set_text("x", "orig");
    // The loop variable is an alias: doubling it changes the array elements, and $x is back to
    // "orig" after the loop.
    EXPECT_EQ(out("foreach $x (@a) { $x *= 2; print $x; } print $x;"), "246orig");
    EXPECT_EQ(join_array("a"), "2,4,6");
    // Left by last, the variable is put back too.
    EXPECT_EQ(out("foreach $x (@a) { last if $x == 4; } print $x;"), "orig");
    EXPECT_EQ(sym("x")->ptr != nullptr && stab_val(sym("x")) == var("x"), true);
}

TEST_F(ExecTest, NextLastRedoAndLabels) {
    set_array("a", {"1", "2", "3"});
    set_array("b", {"a", "b", "c"});
    // next OUTER leaves the inner loop at 'b' for every $i, so only the 'a' pairs print.
    EXPECT_EQ(out("OUTER: foreach $i (@a) { foreach $j (@b) { next OUTER if $j eq 'b'; "
                  "print $i, $j; } }"),
              "1a2a3a");
    EXPECT_EQ(out("OUTER: foreach $i (@a) { foreach $j (@b) { last OUTER if $i == 2; "
                  "print $i, $j; } } print '.';"),
              "1a1b1c.");
    set_num("k", 0);
    // redo reruns the body without moving on: at $i = 2, k reaches 2 and the body reruns with k =
    // 3, so k ends at 4 with three prints.
    EXPECT_EQ(out("foreach $i (@a) { $k++; redo if $k == 2; print $i; }"), "123");
    EXPECT_EQ(text_of("k"), "4");
    set_num("i", 0);
    // The continue block runs after next as well, hence the '.' after the skipped 2.
    EXPECT_EQ(out("while ($i < 5) { $i++; next if $i == 2; print $i; } continue { print '.'; }"),
              "1..3.4.5.");
    set_num("i", 0);
    // do-until runs the body before its first test.
    EXPECT_EQ(out("do { print $i; $i++; } until $i > 2;"), "012");
    EXPECT_EQ(error("last FOO;"), "Bad label: FOO at t.tn line 1.\n");
}

TEST_F(ExecTest, SwitchTables) {
    // An if/elsif chain of eq tests on one variable compiles to a string switch; "", "ab" and "0"
    // match no entry and take the else branch.
    Cmd* root = compile("if ($c eq 'a') { print 1; } elsif ($c eq 'b') { print 2; } "
                        "elsif ($c eq 'c') { print 3; } else { print 4; } print '.';");
    ASSERT_EQ(root->kind, CMD_CSWITCH);
    // Case is reused here: expr holds the value given to $c and want the expected output.
    for (Case c : {Case{"a", "1."}, Case{"b", "2."}, Case{"c", "3."}, Case{"d", "4."},
                   Case{"", "4."}, Case{"ab", "4."}, Case{"0", "4."}}) {
        set_text("c", c.expr);
        EXPECT_EQ(run_cmds(root).out, c.want) << c.expr;
    }
    // With $* set the string table is bypassed; the tests themselves decide.
    match_options.multi_line = true;
    set_text("c", "b");
    EXPECT_EQ(run_cmds(root).out, "2.");
    match_options.multi_line = false;
    // The numeric chain mixes == tests with a < test and compiles to CMD_NSWITCH; 1.5 hits no test
    // and prints only '.'.
    root = compile("if ($n == 1) { print 'one'; } elsif ($n == 2) { print 'two'; } "
                   "elsif ($n == 3) { print 'three'; } elsif ($n < 0) { print 'neg'; } "
                   "print '.';");
    ASSERT_EQ(root->kind, CMD_NSWITCH);
    for (Case c : {Case{"1", "one."}, Case{"2", "two."}, Case{"3", "three."}, Case{"4", "."},
                   Case{"0", "."}, Case{"-1", "neg."}, Case{"-2.5", "neg."}, Case{"1.5", "."}}) {
        set_text("n", c.expr);
        EXPECT_EQ(run_cmds(root).out, c.want) << c.expr;
    }
}

TEST_F(ExecTest, FlipFlops) {
    set_array("lines", {"a", "b", "c", "d", "e", "b", "f"});
    // The range starts at 'b' and ends at 'd'; the second 'b' starts it again and nothing ends it
    // before the list runs out.
    EXPECT_EQ(out("foreach $l (@lines) { print $l if $l eq 'b' .. $l eq 'd'; }"), "bcdbf");
    // The value counts lines in the range, with "E0" on the last one; outside the range it is
    // empty.
    EXPECT_EQ(out("foreach $l (@lines) { print '' . ($l eq 'b' .. $l eq 'd'), ','; }"),
              ",1,2,3E0,,1,2,");
    // '..' may end on the line that starts it, '...' looks for the end from the next line.
    set_array("lines", {"a", "b", "c", "b", "d"});
    EXPECT_EQ(out("foreach $l (@lines) { print $l if $l eq 'b' .. $l eq 'b'; }"), "bb");
    EXPECT_EQ(out("foreach $l (@lines) { print $l if $l eq 'b' ... $l eq 'b'; }"), "bcb");
}

TEST_F(ExecTest, GotoFindsLabelsInBlocksAndLoops) {
    EXPECT_EQ(out("goto L; print 'no'; L: print 'yes';"), "yes");
    set_num("i", 0);
    // Jumping to IN prints 'b' and sets $i to 1; the loop then runs twice more, "ab" each time,
    // before its test fails.
    EXPECT_EQ(out("goto IN; while ($i < 3) { print 'a'; IN: print 'b'; $i++; } print '.';"),
              "babab.");
    set_text("t", "1");
    // goto may enter an if block; only the statements from L2 on run.
    EXPECT_EQ(out("goto L2; if ($t) { print 'x'; L2: print 'y'; } print 'z';"), "yz");
}

// Substitutions and matches give the same results, counts and match state with the
// matcher's fast paths as with the plain backtracker (rx_mode.plain): in-place replacement of
// a plain literal, one-pass patterns, the automaton deciding a filter.
TEST_F(ExecTest, MatchOpsAgreeWithThePlainMatcher) {
    const char* script = R"(
        @s = ("banana an plan", "", "an", "aaaa", "nanana", "xanx\nan", "a1b22c333 4", "Ann\n");
        for $p ("an", "a", "ana", "xx", "n\n", "[0-9]+", "a+", "an\$", "^an", "(n)a", "") {
            for $t (@s) {
                $_ = $t; $n = s/$p/X/g; print "$p|$n|$_|";
                $_ = $t; $n = s/$p//g; print "$n|$_|";
                $_ = $t; $n = s/$p/X/; print "$n|$_|";
                $_ = $t; @m = /$p/g; print scalar(@m), "@m|";
                $_ = $t; print /$p/ ? "y" : "n", "|$+\n";
            }
        }
        $_ = "banana"; /n(a)/; s//<$1>/g; print "$_ $+\n";
        $_ = "an plan"; s/an/AN/g; print "$_\n"; print "again\n" if /AN/; print "$_\n" if s//an/g;
    )";
    // The same script runs with rx_mode.plain on, then off, and the outputs are compared whole.
    rx_mode.plain = true;
    Result plain = run(script);
    rx_mode.plain = false;
    Result fast = run(script);
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(fast.error, plain.error);
    EXPECT_EQ(fast.out, plain.out);
    // A spot check on one known line: "an" appears four times in "banana an plan".
    EXPECT_NE(plain.out.find("an|4|bXXa X plX|"), std::string::npos) << plain.out;
}

// Arithmetic and comparisons of plain variables and constants: numbers from leading digits,
// an undefined value as 0, the target written in place, false as 0.
TEST_F(ExecTest, PlainScalarArithmeticAndComparisons) {
    set_text("t", "3abc");
    // "3abc" takes the number 3 from its leading digits, so adding 1 gives 4.
    EXPECT_EQ(out("$t += 1; print $t;"), "4");
    set_num("n", 7);
    // Worked: 7 - 6 is 1, 7 * 1.5 is 10.5, and the false 7 >= 8 and 7 != 7 print as 0.
    EXPECT_EQ(out("print $n - 2 * 3, ' ', $n * 1.5, ' ', $n < 10, ' ', $n >= 8, ' ', $n != 7;"),
              "1 10.5 1 0 0");
    EXPECT_EQ(out("$never -= 2; print $never, ' ', $unset < 1, ' ', 5 > $unset;"), "-2 1 1");
    // Appending a variable to itself doubles it; an undefined side is empty.
    set_text("s", "ab");
    EXPECT_EQ(out("$s .= $s; print $s . $none, ',', $none . 'x', ',', $n . $s;"), "abab,x,7abab");
}

// Every op reaches a routine: its family is a real one and something installed it, the
// library's families included (a missing one would only show when a script used the op).
TEST(OpTable, EveryOpHasAnInstalledFamily) {
    // Every op must map to a family below OPF_COUNT that has an installed routine and a non-empty
    // note.
    for (int op = 0; op < OP_COUNT; ++op) {
        ASSERT_LT(op_families[op], OPF_COUNT) << op_names[op];
        EXPECT_NE(op_family_routine(op_families[op]), nullptr) << op_names[op];
        EXPECT_NE(op_notes[op][0], '\0') << op_names[op];
    }
    EXPECT_STREQ(op_names[OP_FLIP_OR_RANGE], "FLIP_OR_RANGE");
    EXPECT_STREQ(op_names[OP_INT386X], "INT386X");
    EXPECT_EQ(OP_COUNT, 292);
}

} // namespace
