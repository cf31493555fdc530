// Statement trees as the parser builds them: fast tests, statement splitting, switch tables,
// loop finishing, subroutine definitions and syntax-error recovery.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "data/array.h"
#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/message.h"
#include "driver/tarn.h"
#include "exec/exec.h"
#include "exec/save.h"
#include "front/lexer.h"
#include "front/parse.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

namespace {

void setup_compiler() {
    if (!main_table) {
        main_table = hash_new(0);
        main_table->name = save_text("main");
        // The table hangs on a symbol named with a leading underscore, the same form the package
        // test later looks up as "_Pk".
        stab_body(stab_lookup("_main", STAB_ADD_MULTI))->hash = main_table;
    }
    cur_package = main_table;
    if (!cur_package_name) cur_package_name = str_from_text("main", 4);
    if (!sub_name) sub_name = str_from_text("main", 4);
    if (!save_stack) save_stack = array_new(nullptr);
    if (!line_buffer) line_buffer = str_new(80);
    cur_cmd = &compiling_cmd;
    compiling_cmd.file = stab_file("t.tn");
    compiling_cmd.line = 1;
}

// Compiles `text` as an eval string does: errors go to $@ instead of the terminal.
Cmd* compile(const char* text, int* rc = nullptr) {
    setup_compiler();
    // The lexer reads this text from line_buffer, not from a file. Positions, the statement line,
    // the error count and $@ are reset so that errors and line numbers from an earlier compile do
    // not reach this one.
    str_set_text(line_buffer, text);
    str_append_text(line_buffer, "\n;\n");
    source_file = nullptr;
    lex_reset_positions();
    statement_line = NO_LINE;
    error_count = 0;
    str_set_text(stab_val(stab_lookup("@", 1)), "");
    eval_root = nullptr;
    eval_depth++;
    int result = parse();
    eval_depth--;
    if (rc) *rc = result;
    // eval_root was nulled above, so a parse that builds nothing returns null.
    return eval_root;
}

std::string errors() {
    // Reads the text of $@, which compile empties before each parse, so an empty string means no
    // error.
    return str_get(stab_val(stab_lookup("@", 1)));
}

std::string dump(Cmd* list) {
    // dump_cmd_tree returns a buffer released with free; it is copied into a std::string first.
    char* text = dump_cmd_tree(list);
    std::string s = text;
    free(text);
    return s;
}

// The n-th statement (0-based) of a finished list.
Cmd* nth(Cmd* list, int n) {
    // Returns null when the list has fewer than n + 1 statements.
    while (n-- > 0 && list)
        list = list->next;
    return list;
}

int fast_type(Cmd* c) {
    // Keeps only the fast-test bits of the flags, which hold one FT_ value.
    return c->flags & CMDF_FASTMASK;
}

// Both sure bits, as most single comparisons in the table below expect.
constexpr int SURE = CMDF_HIT_SURE | CMDF_MISS_SURE;

struct FastCase {
    const char* text;
    int type;
    int flags;      // CMDF_NEGATE, sure and invert bits expected
    bool cond_kept; // the condition expression stays for the general path
};

TEST(FastTest, TypicalConditions) {
    // An && keeps only MISS_SURE and an || keeps only HIT_SURE, and lt keeps only HIT_SURE. A
    // leading ! sets CMDF_INVERT, and ne and !~ set CMDF_NEGATE. Constants become FT_TRUE or
    // FT_FALSE, while $x++, &f(1), $x eq $y and /abc/g fall back to FT_EVAL with no sure bits.
    const FastCase cases[] = {
        {"if ($x) { 1; }", FT_VAR, SURE, false},
        {"if (!$x) { 1; }", FT_VAR, SURE | CMDF_INVERT, false},
        {"if ('a') { 1; }", FT_TRUE, SURE, false},
        {"if (0) { 1; }", FT_FALSE, SURE, false},
        {"if ($x eq 'abc') { 1; }", FT_STREQ, SURE, true},
        {"if ($x ne 'abc') { 1; }", FT_STREQ, SURE | CMDF_NEGATE, true},
        {"if ($x lt 'abc') { 1; }", FT_STREQ, CMDF_HIT_SURE | CMDF_NEGATE, true},
        {"if ($x eq 'a' && $y) { 1; }", FT_STREQ, CMDF_MISS_SURE, true},
        {"if ($x eq 'a' || $y) { 1; }", FT_STREQ, CMDF_HIT_SURE, true},
        {"if ($n == 3) { 1; }", FT_NUMCMP, SURE, true},
        {"if ($n < 3 && $y) { 1; }", FT_NUMCMP, CMDF_MISS_SURE, true},
        {"if ($n >= 3 || $y) { 1; }", FT_NUMCMP, CMDF_HIT_SURE, true},
        {"if ($x && $y) { 1; }", FT_VAR, CMDF_MISS_SURE, true},
        {"if ($x || $y) { 1; }", FT_VAR, CMDF_HIT_SURE, true},
        {"if ($x++) { 1; }", FT_EVAL, 0, true},
        {"if (chop($x)) { 1; }", FT_CHOP, 0, false},
        {"if (chop($x) && $y) { 1; }", FT_EVAL, 0, true},
        {"if (($_ = <STDIN>) || $y) { 1; }", FT_EVAL, 0, true},
        {"if ($_ = <STDIN>) { 1; }", FT_READ, 0, false},
        {"if (&f(1)) { 1; }", FT_EVAL, 0, true},
        {"if ($x eq $y) { 1; }", FT_EVAL, 0, true},
        {"if ($x =~ /abc/) { 1; }", FT_SCAN, SURE, true},
        {"if ($x !~ /abc/) { 1; }", FT_SCAN, CMDF_MISS_SURE | CMDF_NEGATE, true},
        {"if (/^abc/) { 1; }", FT_ANCHOR, SURE, true},
        {"if (/a.*b/) { 1; }", FT_SCAN, CMDF_MISS_SURE, true},
        {"if (/abc/ && $y) { 1; }", FT_SCAN, CMDF_MISS_SURE, true},
        {"if (/abc/g) { 1; }", FT_EVAL, 0, true},
    };
    for (const FastCase& fc : cases) {
        SCOPED_TRACE(fc.text);
        // Not the last statement: the value of a last statement is the block's value.
        Cmd* c = compile((std::string(fc.text) + " 1;").c_str());
        ASSERT_EQ(errors(), "");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kind, CMD_IF);
        EXPECT_EQ(fast_type(c), fc.type);
        // Only the sure, negate and invert bits are compared, so the other flag bits do not matter
        // here.
        EXPECT_EQ(c->flags & (SURE | CMDF_NEGATE | CMDF_INVERT), fc.flags);
        // Cond is dropped when the fast test alone covers the condition: a bare variable, a
        // constant, chop, or a read into $_.
        EXPECT_EQ(c->cond != nullptr, fc.cond_kept);
    }
}

TEST(FastTest, ConstantsAndVariablesAreKept) {
    Cmd* c = compile("if ($name eq 'abc') { 1; }");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->fast_var, nullptr);
    // For a string test, both the variable and the constant live on the statement. fast_len is 4
    // here for the three-letter 'abc'.
    EXPECT_STREQ(stab_name(c->fast_var), "name");
    EXPECT_STREQ(str_get(c->fast_str), "abc");
    EXPECT_EQ(c->fast_len, 4);

    c = compile("if ($n <= 7) { 1; }");
    // For a numeric test, fast_len holds the comparison operator instead, and fast_str holds the
    // number.
    EXPECT_EQ(c->fast_len, OP_LE);
    EXPECT_EQ(str_num(c->fast_str), 7.0);
}

TEST(FastTest, WhileReadsStraightIntoDefault) {
    // A named handle reads without any expression; <> keeps its assignment.
    Cmd* c = compile("while (<STDIN>) { 1; }");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, CMD_WHILE);
    EXPECT_EQ(fast_type(c), FT_READ);
    EXPECT_STREQ(stab_name(c->fast_var), "STDIN");
    // A named handle needs no condition at all, so cond is null.
    EXPECT_EQ(c->cond, nullptr);

    c = compile("while (<>) { 1; }");
    EXPECT_EQ(fast_type(c), FT_READ);
    // <> reads through ARGV and keeps the assignment as cond.
    EXPECT_STREQ(stab_name(c->fast_var), "ARGV");
    ASSERT_NE(c->cond, nullptr);
    EXPECT_EQ(c->cond->op, OP_ASSIGN);

    // A statement modifier gives an EXPR statement with CMDF_LOOP instead of a WHILE.
    c = compile("print while <STDIN>;");
    EXPECT_EQ(c->kind, CMD_EXPR);
    EXPECT_EQ(fast_type(c), FT_READ);
    EXPECT_TRUE(c->flags & CMDF_LOOP);
}

TEST(Statements, AndOrSplitIntoConditionAndExpression) {
    // The && splits the statement: $a becomes the fast test and print becomes the statement's
    // expression.
    Cmd* c = compile("$a && print 'x'; 1;");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, CMD_EXPR);
    EXPECT_EQ(fast_type(c), FT_VAR);
    EXPECT_STREQ(stab_name(c->fast_var), "a");
    ASSERT_NE(c->expr, nullptr);
    EXPECT_EQ(c->expr->op, OP_PRINT);
    EXPECT_FALSE(c->flags & CMDF_INVERT);

    c = compile("$a || die 'x'; 1;");
    EXPECT_EQ(c->expr->op, OP_DIE);
    // With ||, the same shape gets CMDF_INVERT, so the expression runs when the test is false.
    EXPECT_TRUE(c->flags & CMDF_INVERT);

    // The last statement's value is the block's: it is not split.
    c = compile("1; $a && $b");
    Cmd* last = nth(c, 1);
    // The last statement's && stays whole in cond, its expr is null, and it carries CMDF_TERM.
    EXPECT_EQ(last->expr, nullptr);
    EXPECT_TRUE(last->flags & CMDF_TERM);
}

TEST(Statements, LonePostfixIncrementBecomesPrefix) {
    // A lone $i++ as a non-final statement becomes a prefix increment, because its value is not
    // used. The last statement keeps the postfix form, since its value is the block's.
    Cmd* c = compile("$i++; $j++");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->cond, nullptr);
    EXPECT_EQ(c->cond->op, OP_ITEM);
    EXPECT_TRUE(c->cond[1].flags & AF_PREFIX);
    EXPECT_FALSE(c->cond[1].flags & AF_POSTFIX);
    Cmd* last = nth(c, 1);
    EXPECT_TRUE(last->cond[1].flags & AF_POSTFIX);
}

TEST(Statements, ModifiersAndDoBlocks) {
    // unless as a modifier sets CMDF_INVERT together with CMDF_COND.
    Cmd* c = compile("print 'a' unless $x;");
    EXPECT_TRUE(c->flags & CMDF_INVERT);
    EXPECT_TRUE(c->flags & CMDF_COND);
    EXPECT_EQ(c->expr->op, OP_PRINT);

    // do BLOCK while and do SUB() while run once before the first test.
    c = compile("do { $x++; } while ($x < 3);");
    EXPECT_TRUE(c->flags & CMDF_LOOP);
    EXPECT_FALSE(c->flags & CMDF_COND);
    c = compile("do foo(1) while $x;");
    EXPECT_FALSE(c->flags & CMDF_COND);
    // A plain call with a while modifier, unlike do, is a conditional loop that tests first.
    c = compile("&foo(1) while $x;");
    EXPECT_TRUE(c->flags & CMDF_COND);
}

TEST(Statements, LabelOnIfChainGoesToItsLastStatement) {
    // The if, elsif and else become three statements in a row, and the label moves from the first
    // to the else.
    Cmd* c = compile("L: if ($x) { 1; } elsif ($y) { 2; } else { 3; }");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, CMD_IF);
    EXPECT_EQ(nth(c, 1)->kind, CMD_IF);
    Cmd* e = nth(c, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, CMD_ELSE);
    EXPECT_STREQ(e->label, "L");
    EXPECT_EQ(c->label, nullptr);
    // A true branch continues after the chain (here: nothing follows).
    EXPECT_EQ(c->alt, nullptr);
    EXPECT_TRUE(c->flags & CMDF_TERM);
}

TEST(Switch, CharSwitchForThreeStringTests) {
    // Three eq tests on one variable become a CMD_CSWITCH placed in front of the three tests,
    // indexed by the first byte of the string.
    Cmd* c = compile("if ($x eq 'apple') { 1; } elsif ($x eq 'banana') { 2; } "
                     "elsif ($x eq 'cherry') { 3; } $z = 1;");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, CMD_CSWITCH);
    EXPECT_STREQ(stab_name(c->fast_var), "x");
    // The table spans 'a' - 1 to 'c' + 1. Entry 0 catches bytes below 'a' and the last entry
    // catches bytes above 'c', and both go after the run.
    EXPECT_EQ(c->table_base, 'a' - 1);
    EXPECT_EQ(c->table_size, 'c' - 'a' + 2);
    Cmd* apple = c->next;
    Cmd* banana = nth(c, 2);
    Cmd* cherry = nth(c, 3);
    Cmd* after = nth(c, 4);
    EXPECT_STREQ(str_get(apple->fast_str), "apple");
    EXPECT_EQ(c->table[0], after);
    // For 'b' the entry is 'b' - ('a' - 1) = 2, which points at the banana test.
    EXPECT_EQ(c->table[1], apple);
    EXPECT_EQ(c->table[2], banana);
    EXPECT_EQ(c->table[3], cherry);
    EXPECT_EQ(c->table[4], after);
}

TEST(Switch, AnchoredPatternsMakeACharSwitch) {
    // Anchored patterns such as /^a/ switch on the first byte of $_.
    Cmd* c = compile("if (/^a/) { 1; } elsif (/^b/) { 2; } elsif (/^c/) { 3; } 1;");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, CMD_CSWITCH);
    EXPECT_STREQ(stab_name(c->fast_var), "_");
    // Entry 2 stands for 'b', so it points at the second test, /^b/.
    EXPECT_EQ(c->table[2], nth(c, 2));
}

TEST(Switch, FirstStatementWinsItsByte) {
    // 'ab' and 'ac' share the first byte 'a', and the table sends 'a' to the first of them.
    Cmd* c = compile("if ($x eq 'ab') { 1; } elsif ($x eq 'ac') { 2; } "
                     "elsif ($x eq 'd') { 3; } $z = 1;");
    ASSERT_EQ(c->kind, CMD_CSWITCH);
    EXPECT_EQ(c->table[1], c->next);   // 'a': the first of the two
    EXPECT_EQ(c->table[2], nth(c, 4)); // 'b', 'c': nobody, go after the run
    EXPECT_EQ(c->table[4], nth(c, 3)); // 'd'
}

TEST(Switch, NotBuilt) {
    // None of these makes a switch. They have only two tests, an unless start, ne tests, a second
    // variable, numbers spread from 1 to 100, a non-integer bound, or != tests.
    const char* texts[] = {
        "if ($x eq 'a') { 1; } elsif ($x eq 'b') { 2; } $z = 1;",
        "unless ($x eq 'a') { 1; } elsif ($x eq 'b') { 2; } elsif ($x eq 'c') { 3; } 1;",
        "if ($x ne 'a') { 1; } elsif ($x ne 'b') { 2; } elsif ($x ne 'c') { 3; } 1;",
        "if ($x eq 'a') { 1; } elsif ($y eq 'b') { 2; } elsif ($x eq 'c') { 3; } 1;",
        "if ($n == 1) { 1; } elsif ($n == 100) { 2; } elsif ($n == 3) { 3; } 1;",
        "if ($n == 1.5) { 1; } elsif ($n == 2) { 2; } elsif ($n == 3) { 3; } 1;",
        "if ($n != 1) { 1; } elsif ($n != 2) { 2; } elsif ($n != 3) { 3; } 1;",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Cmd* c = compile(text);
        ASSERT_EQ(errors(), "");
        // Every statement of the list is checked, not just the first.
        for (Cmd* p = c; p; p = p->next) {
            EXPECT_NE(p->kind, CMD_CSWITCH);
            EXPECT_NE(p->kind, CMD_NSWITCH);
        }
    }
}

TEST(Switch, NumericSwitchClaimsRanges) {
    // <, == and >= on $n give a numeric switch whose entries claim ranges of values.
    Cmd* c = compile("if ($n < 2) { 1; } elsif ($n == 3) { 2; } elsif ($n >= 5) { 3; } 1;");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, CMD_NSWITCH);
    Cmd *lt = c->next, *eq = nth(c, 2), *ge = nth(c, 3), *after = nth(c, 4);
    // Bounds 2, 3, 4 (5 - 1): entry i + 1 stands for the value 2 + i.
    EXPECT_EQ(c->table_base, 1);
    EXPECT_EQ(c->table_size, 4);
    EXPECT_EQ(c->table[0], lt);    // below 2
    EXPECT_EQ(c->table[1], after); // 2
    EXPECT_EQ(c->table[2], eq);    // 3
    EXPECT_EQ(c->table[3], after); // 4
    // Taking table_base into account, a value of 3 lands in entry 3 - 1 = 2, the == test, and 4
    // has no test and goes after the run.
    EXPECT_EQ(c->table[4], ge);    // 5 and above
}

TEST(Loops, NextBecomesJump) {
    // A next in the loop body becomes a CMD_NEXT whose alt jumps straight to the loop test, an
    // EXPR statement running last under CMDF_INVERT.
    Cmd* c = compile("while ($x) { next if $y; $z = 1; }");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, CMD_WHILE);
    Cmd* body = c->body;
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->kind, CMD_NEXT);
    Cmd* test = body->alt;
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test, c->alt); // no continue block: the loop test
    EXPECT_EQ(test->kind, CMD_EXPR);
    EXPECT_EQ(test->expr->op, OP_LAST);
    EXPECT_TRUE(test->flags & CMDF_INVERT);
    EXPECT_EQ(test->next, body); // the body is circular
    // The second and last body statement leads to the test, closing the ring.
    EXPECT_EQ(nth(body, 1)->next, test);
}

TEST(Loops, NextTargetsContinueBlockAndHonoursLabels) {
    // With a continue block, next L jumps to that block rather than to the test, while next M
    // names another loop.
    Cmd* c = compile("L: while ($x) { next L if $y; next M if $w; 1; } continue { $k++; }");
    ASSERT_EQ(c->kind, CMD_WHILE);
    Cmd* body = c->body;
    EXPECT_EQ(body->kind, CMD_NEXT);
    EXPECT_EQ(body->alt, c->alt);            // the continue block
    EXPECT_EQ(nth(body, 1)->kind, CMD_EXPR); // another loop's label: unwinds at run time
    // Inner blocks keep their next.
    c = compile("while ($x) { if ($y) { next if $z; } 1; }");
    // The next sits in an inner if block, which keeps it as an ordinary EXPR.
    EXPECT_EQ(c->body->body->kind, CMD_EXPR);
}

TEST(Loops, EmptyBodiesAndConditions) {
    // An empty while body is null, and the read stays the fast test.
    Cmd* c = compile("while (<STDIN>) { }");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->body, nullptr);
    EXPECT_EQ(fast_type(c), FT_READ);

    // for (;;) has no test and becomes a WHILE with an always-true fast test.
    c = compile("for (;;) { last; }");
    EXPECT_EQ(c->kind, CMD_WHILE);
    EXPECT_EQ(fast_type(c), FT_TRUE);
}

TEST(Loops, Foreach) {
    // Over a named array, the loop variable is the fast var, fast_str starts with useful at -1,
    // and cond yields the array.
    Cmd* c = compile("foreach $i (@a) { 1; }");
    ASSERT_EQ(c->kind, CMD_WHILE);
    EXPECT_EQ(fast_type(c), FT_ARRAY);
    EXPECT_STREQ(stab_name(c->fast_var), "i");
    EXPECT_EQ(c->fast_str->useful, -1);
    EXPECT_EQ(c->cond->op, OP_ARRAY);

    // A list goes into a hidden array first.
    c = compile("foreach (1, 2, 3) { 1; }");
    ASSERT_EQ(c->kind, CMD_EXPR);
    ASSERT_EQ(c->cond->op, OP_ASSIGN);
    Cmd* loop = c->next;
    ASSERT_EQ(loop->kind, CMD_WHILE);
    EXPECT_STREQ(stab_name(loop->fast_var), "_");
    // The hidden array's name starts with _GEN_.
    EXPECT_EQ(std::string(stab_name(loop->cond[1].stab)).substr(0, 5), "_GEN_");
}

TEST(Subroutines, ReturnWrapsBodyInSubBlock) {
    // A body containing a return is wrapped in a CMD_BLOCK labelled _SUB_ and marked CMDF_TERM; a
    // body without one is not.
    compile("sub plain { $x + 1; } sub early { return 1 if $x; 2; }");
    ASSERT_EQ(errors(), "");
    Sub* plain = stab_body(stab_lookup("plain", 0))->sub;
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->body->label, nullptr);
    Sub* early = stab_body(stab_lookup("early", 0))->sub;
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->body->kind, CMD_BLOCK);
    EXPECT_STREQ(early->body->label, "_SUB_");
    EXPECT_TRUE(early->body->flags & CMDF_TERM);

    // The wrapping also happens when the return sits in nested blocks.
    compile("sub nested { if ($x) { { return 2; } } 1; }");
    Sub* nested = stab_body(stab_lookup("nested", 0))->sub;
    EXPECT_STREQ(nested->body->label, "_SUB_");
}

TEST(Subroutines, SaveListHoldsResultsComputedBeforeALaterCall) {
    // save_list collects results that must survive a later call in the same body.
    compile("sub s1 { &f(1) . &g(2); }");
    Sub* s = stab_body(stab_lookup("s1", 0))->sub;
    ASSERT_NE(s, nullptr);
    // [0] is unused; &f's result is live while &g runs; &g's is not saved.
    ASSERT_EQ(s->save_list->fill, 1);
    Arg* concat = s->body->cond;
    ASSERT_EQ(concat->op, OP_CONCAT);
    // The saved slot is the result of the &f call, the left operand of the concatenation.
    EXPECT_EQ(s->save_list->items[1], concat[1].arg->result);

    // With no calls there is nothing to save.
    compile("sub s2 { $x + 1; }");
    EXPECT_EQ(stab_body(stab_lookup("s2", 0))->sub->save_list->fill, 0);
}

TEST(Subroutines, ForeachWithCallsKeepsItsIndexAndHiddenArray) {
    // With a call in the body, a foreach over a list localizes the hidden-array assignment and
    // saves the loop's fast_str. s4's body has no call and gets neither.
    compile("sub s3 { foreach $i (1, 2) { &g($i); } }");
    Sub* s = stab_body(stab_lookup("s3", 0))->sub;
    ASSERT_NE(s, nullptr);
    Cmd* fill = s->body;
    ASSERT_EQ(fill->cond->op, OP_ASSIGN);
    EXPECT_TRUE(fill->cond->flags & AF_LOCALIZE);
    Cmd* loop = fill->next;
    ASSERT_EQ(loop->kind, CMD_WHILE);
    ASSERT_EQ(s->save_list->fill, 1);
    EXPECT_EQ(s->save_list->items[1], loop->fast_str);

    compile("sub s4 { foreach $i (1, 2) { $x += $i; } }");
    s = stab_body(stab_lookup("s4", 0))->sub;
    EXPECT_FALSE(s->body->cond->flags & AF_LOCALIZE);
    EXPECT_EQ(s->save_list->fill, 0);
}

TEST(Subroutines, RedefinitionReplacesBody) {
    // Compiling the same name again replaces the sub, and the new body has two statements.
    compile("sub twice { 1; }");
    Sub* first = stab_body(stab_lookup("twice", 0))->sub;
    ASSERT_NE(first, nullptr);
    compile("sub twice { 2; 3; }");
    Sub* second = stab_body(stab_lookup("twice", 0))->sub;
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->body->next, nullptr);
}

TEST(Errors, SyntaxErrorReportsTokensAndRecovers) {
    int rc = -1;
    // rc receives parse's own result, which is 0 even after a recovered syntax error.
    Cmd* c = compile("$y = ; $z = 2;", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error_count, 1);
    // The error text names the file, the line and the next two tokens.
    EXPECT_EQ(errors(), "syntax error in file t.tn at line 1, next 2 tokens \"= ;\"\n");
    // The bad statement is dropped; parsing resumed at the next one.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(c->cond->op, OP_ASSIGN);
    EXPECT_STREQ(stab_name(c->cond[1].stab), "z");
}

TEST(Errors, EachBadStatementIsReported) {
    compile("$a = ;\n$b = 1;\n$c = );\n$d = 2;");
    EXPECT_EQ(error_count, 2);
    std::string e = errors();
    EXPECT_NE(e.find("at line 1,"), std::string::npos);
    EXPECT_NE(e.find("at line 3,"), std::string::npos);
}

TEST(Errors, ComparisonChainIsASyntaxError) {
    // Comparisons do not chain, for == and for < alike.
    compile("$a == $b == $c;");
    EXPECT_EQ(error_count, 1);
    compile("$a < $b < $c;");
    EXPECT_EQ(error_count, 1);
}

TEST(Grammar, Precedence) {
    // Each tree is dump_arg's text for the statement's cond, and an empty tree string only checks
    // that the text compiles. Assignment and ** group to the right, while negation binds tighter
    // than **.
    struct {
        const char* text;
        const char* tree;
    } cases[] = {
        {"$a = $b = $c;", "ASSIGN(LVAL a, EXPR ASSIGN(LVAL b, STAB c))"},
        {"$a + $b * $c;", "ADD(STAB a, EXPR MULTIPLY(STAB b, STAB c))"},
        {"$a ** $b ** $c;", "POW(STAB a, EXPR POW(STAB b, STAB c))"},
        {"-$a ** 2;", "POW(EXPR NEGATE(STAB a), LITERAL 2)"},
        {"!$h{$k}++;", "NOT(EXPR ITEM(LEXPR LHELEM(~STAB h, STAB k)))"},
        {"length $x + 1;", "ADD(EXPR ITEM(LENSTAB x), LITERAL 1)"},
        {"-s $f > 100;", "GT(EXPR FTSIZE(STAB f), LITERAL 100)"},
        {"$a . $b x 2;", "CONCAT(STAB a, EXPR REPEAT(STAB b, LITERAL 2))"},
        {"$a || $b && $c;", "OR(STAB a, ~EXPR AND(STAB b, ~STAB c))"},
        {"$a = 1 .. 3;", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        Cmd* c = compile(tc.text);
        ASSERT_EQ(errors(), "");
        ASSERT_NE(c, nullptr);
        if (*tc.tree) {
            EXPECT_EQ(dump_arg(c->cond), tc.tree);
        }
    }
    // The postfix increment applies to the element, not to the negation.
    Cmd* c = compile("!$h{$k}++;");
    // cond[1] is the NOT's operand, and its [1] is the element, which carries AF_POSTFIX.
    EXPECT_TRUE(c->cond[1].arg[1].flags & AF_POSTFIX);

    // One-operand operators bind tighter than ||: the statement splits at the ||.
    c = compile("defined $x || $y; 1;");
    EXPECT_EQ(c->cond->op, OP_DEFINED);
    EXPECT_TRUE(c->flags & CMDF_INVERT);

    // The conditional is the assignment's target (which then is no lvalue).
    compile("$a ? $b : $c = 1;");
    // Only the first 41 characters, the start of the message, are compared.
    EXPECT_EQ(errors().substr(0, 41), "Illegal expression (COND_EXPR) as lvalue ");
}

TEST(Grammar, ListForms) {
    // A trailing comma in a list is accepted.
    Cmd* c = compile("@a = (1, 2, 3,);");
    ASSERT_EQ(errors(), "");
    EXPECT_EQ(c->cond->op, OP_ASSIGN);

    c = compile("$h{'a', 'b'} = 1;");
    ASSERT_EQ(errors(), "");
    Arg* target = c->cond[1].arg;
    EXPECT_EQ(target->op, OP_LHELEM);
    // A key list in a hash subscript is joined into one key, so the subscript is an OP_JOIN.
    EXPECT_EQ(target[2].arg->op, OP_JOIN);

    c = compile("@x = @h{'a', 'b'}; @y = @a[1, 2]; ($p, $q) = (1, 2)[0, 1];");
    EXPECT_EQ(errors(), "");

    // A trailing comma before the closing parenthesis.
    c = compile("&f(1, 2,); local($a, $b,) = @x; @z = (1, 2,);");
    EXPECT_EQ(errors(), "");
    // The argument list of f holds 2 items despite the trailing comma.
    EXPECT_EQ(c->cond[2].arg->count, 2);

    // Only a parenthesised list repeats as a list.
    c = compile("@r = (1, 2) x 3; $s = $x x 3;");
    ASSERT_EQ(errors(), "");
    Arg* rep = c->cond[2].arg;
    ASSERT_EQ(rep->op, OP_REPEAT);
    EXPECT_TRUE(rep[1].flags & AF_LISTOK);
    rep = c->next->cond[2].arg;
    ASSERT_EQ(rep->op, OP_REPEAT);
    EXPECT_FALSE(rep[1].flags & AF_LISTOK);
}

TEST(Grammar, HandlesAndBarewords) {
    // A bare handle name after print becomes an A_WORD operand.
    Cmd* c = compile("print STDERR;");
    ASSERT_EQ(errors(), "");
    Arg* p = c->cond;
    ASSERT_EQ(p->op, OP_PRINT);
    EXPECT_EQ(p[1].type & A_MASK, A_WORD);
    EXPECT_STREQ(stab_name(p[1].stab), "STDERR");

    c = compile("close(LOG); -e FH; -e 'name';");
    ASSERT_EQ(errors(), "");
    // In parentheses LOG is a word. After -e a bare FH is a symbol left unevaluated, and a quoted
    // name stays a literal.
    EXPECT_EQ(c->cond[1].type & A_MASK, A_WORD);
    EXPECT_EQ(nth(c, 1)->cond[1].type, A_STAB | A_NOEVAL);
    EXPECT_EQ(nth(c, 2)->cond[1].type & A_MASK, A_LITERAL);
}

TEST(Grammar, PackageMakesASymbolTable) {
    // package Pk creates the table _Pk named Pk, puts $v in it and makes it the current package.
    compile("package Pk; $v = 1;");
    ASSERT_EQ(errors(), "");
    Stab* pk = stab_lookup("_Pk", 0);
    ASSERT_NE(pk, nullptr);
    Hash* table = stab_body(pk)->hash;
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->name, "Pk");
    EXPECT_EQ(table->coeff_count, 0);
    EXPECT_EQ(table->max, 127);
    EXPECT_NE(hash_fetch(table, "v", 1, 0), str_undef);
    EXPECT_EQ(cur_package, table);
    // Puts main back as the current package.
    cur_package = main_table;
}

TEST(Grammar, ShiftDefaultsByPlace) {
    // Outside a sub, a bare shift takes from ARGV; inside a sub it takes from _.
    Cmd* c = compile("shift;");
    EXPECT_STREQ(stab_name(c->cond[1].stab), "ARGV");
    compile("sub sh { shift; }");
    Sub* s = stab_body(stab_lookup("sh", 0))->sub;
    EXPECT_STREQ(stab_name(s->body->cond[1].stab), "_");
}

TEST(Debugger, LineStatementsBeforeEachNewLine) {
    setup_compiler();
    Array* lines = stab_array(compiling_cmd.file);
    for (int i = 1; i <= 3; i++)
        array_store(lines, i, str_from_text("text", 4));
    // opt_d turns on debugger statements for this compile only.
    opt_d = 1;
    Cmd* c = compile("$x = 1;\n$y = 2; $z = 3;\n&f(1);");
    opt_d = 0;
    ASSERT_EQ(errors(), "");
    ASSERT_NE(c, nullptr);
    // One debugger statement per line, in front of the line's first statement.
    int kinds[] = {1, 0, 1, 0, 0, 1, 0};
    Cmd* p = c;
    for (int k : kinds) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((p->flags & CMDF_DBLINE) != 0, k == 1);
        if (k) {
            EXPECT_EQ(fast_type(p), FT_DBCHECK);
            EXPECT_EQ(p->cond->op, OP_SUBR);
        }
        p = p->next;
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(nth(c, 6)->cond->op, OP_DBSUBR);     // calls go through the debugger
    EXPECT_EQ(array_fetch(lines, 2, 0)->num, 2.0); // the line is marked as breakable
    // Storing null releases the line texts, so later tests find the lines empty.
    for (int i = 1; i <= 3; i++)
        array_store(lines, i, nullptr);
}

TEST(Free, WholeTreesOnce) {
    // Loops with tests and continue blocks, chains, switches and jumps free without a
    // second release of the parts a loop shares with its test.
    const char* texts[] = {
        "L: while ($x) { next L if $y; $z = 1; } continue { $k++; } 1;",
        "foreach $i (1, 2) { if ($i == 1) { 1; } elsif ($i == 2) { 2; } elsif ($i == 3) { 3; } }",
        "for ($i = 0; $i < 3; $i++) { next if $i; } while (<STDIN>) { } 1;",
        "if ($w eq 'a') { 1; } elsif ($w eq 'b') { 2; } elsif ($w eq 'c') { 3; } else { 4; }",
        "{ 1; } continue { 2; } do { 3; } until $x; 1;",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Cmd* c = compile(text);
        ASSERT_EQ(errors(), "");
        ASSERT_NE(c, nullptr);
        free_cmd_list(c);
    }
}

TEST(Dump, ShowsNestedStatements) {
    // Nested statements appear indented by two spaces under their parent, and the fast type prints
    // after ft=.
    Cmd* c = compile("if ($x) { print; }");
    std::string d = dump(c);
    EXPECT_NE(d.find("IF ft=VAR"), std::string::npos) << d;
    EXPECT_NE(d.find("\n  EXPR"), std::string::npos) << d;
}

} // namespace
