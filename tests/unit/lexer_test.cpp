// The lexer and the literal scanner: tokens and their values, the rewrites the lexer makes
// in its buffer, the switch preamble, numbers, strings and their escapes, <...> reads and
// here-documents from a script file and from an eval string.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/array.h"
#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/message.h"
#include "driver/tarn.h"
#include "exec/exec.h"
#include "exec/save.h"
#include "front/lexer.h"
#include "lib/io.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

namespace {

// Pairs a token code with a copy of token_value taken right after next_token returns, because
// token_value is a single global that the next call overwrites.
struct Tok {
    int token;
    YYSTYPE value;
};

// Fixture that puts the lexer's process-wide globals into a known state before each test, so
// options, error counts or files left by one test cannot change the next.
struct LexerTest : ::testing::Test {
    FILE* file = nullptr;

    void SetUp() override {
        // These tables and buffers are created once and then reused by later tests, because they
        // are globals shared by every test in the process.
        if (!main_table) main_table = hash_new(0);
        cur_package = main_table;
        if (!save_stack) save_stack = array_new(nullptr);
        if (!sub_name) sub_name = str_from_text("main", 0);
        if (!cur_package_name) cur_package_name = str_from_text("main", 0);
        if (!line_buffer) line_buffer = str_new(80);
        // Every test compiles as file t.tn, so the fatal messages checked below can quote "t.tn
        // line N".
        cur_cmd = &compiling_cmd;
        compiling_cmd.file = stab_file("t.tn");
        compiling_cmd.line = 0;
        // Tests switch options such as opt_p, opt_w or opt_d on, and the globals keep those
        // values, so each one is cleared here.
        opt_n = opt_p = opt_a = opt_l = opt_P = opt_w = opt_x = 0;
        opt_d = 0;
        error_count = 0;
        eval_depth = 0;
        statement_line = NO_LINE;
        format_pending = 0;
        named_op_pos = nullptr;
    }
    void TearDown() override {
        // Closes any script file a test left open. Tests that close the file themselves set
        // source_file to null first, so it is not closed twice.
        if (source_file) fclose(source_file);
        source_file = nullptr;
        error_count = 0;
    }

    // An eval-style text: the whole text in the buffer, no file.
    void text(const char* t, int expect = EXPECT_STATEMENT) {
        str_set_text(line_buffer, t);
        source_file = nullptr;
        // No file and no pending preamble, so next_token lexes exactly the given text, much as an
        // eval string would be lexed.
        preamble_pending = 0;
        lex_reset_positions();
        // The caller picks the starting mode. In EXPECT_TERM a leading % or * is read as a hash or
        // glob, and in operator position the same characters are read as modulo or multiply.
        expect_mode = static_cast<int16_t>(expect);
    }
    // A script file; the first call reads its first line (after any preamble).
    void script(const char* t) {
        // A real temporary file, so the lexer reads it line by line the way it reads a script.
        source_file = tmpfile();
        fputs(t, source_file);
        rewind(source_file);
        // With the buffer empty, the first next_token has to read a line from source_file. If
        // preamble_pending is still set, the switch preamble comes before that line.
        str_set_text(line_buffer, "");
        preamble_pending = 1;
        lex_reset_positions();
        expect_mode = EXPECT_STATEMENT;
    }
    std::vector<Tok> all() {
        std::vector<Tok> out;
        // The 500-token cap stops a lexer that never returns 0 from hanging the test.
        for (int i = 0; i < 500; i++) {
            int t = next_token();
            if (t == 0) break;
            // The value is copied now because the next next_token replaces token_value.
            out.push_back({t, token_value});
        }
        return out;
    }
    std::vector<int> tokens() {
        std::vector<int> out;
        for (const Tok& t : all())
            out.push_back(t.token);
        return out;
    }
    // The text that is still unscanned. For example, after the literal 'a' in "'a' . 1" it is " .
    // 1".
    std::string rest() { return std::string(scan_pos, buffer_end); }
};

// A fatal error: the exit status follows errno, so any failing status will do.
bool fails(int status) {
    // Used as an EXPECT_EXIT predicate, so a death test passes on any normal exit with a nonzero
    // status.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

// The operand sits in the second Arg of the node. Only the low five bits of its type are kept, and
// those are what the tests compare with the A_ constants.
int item_type(Arg* node) {
    return node[1].type & 0x1F;
}
std::string item_text(Arg* node) {
    Str* s = node[1].str;
    return std::string(s->ptr, s->len);
}
double item_num(Arg* node) {
    return node[1].str->num;
}

// A literal scanned by itself; the node's operand.
Arg* literal(const char* t, int mode = 0) {
    str_set_text(line_buffer, t);
    source_file = nullptr;
    lex_reset_positions();
    scan_pos = scan_literal(line_buffer->ptr, mode);
    return token_value.arg;
}

// Each word is lexed in term position. One name can give different tokens: "length $x" is a named
// unary operator and "length($x)" is a one-argument function. The check on "Length" shows that a
// capitalised word is a plain bare word. Cases with op -1 check only the token.
TEST_F(LexerTest, ReservedWordsMapToTokensAndOps) {
    struct Case {
        const char* word;
        int token;
        int op;
    };
    const Case cases[] = {
        {"length $x", TK_UNIOP, OP_LENGTH},
        {"length($x)", TK_FUNC1, OP_LENGTH},
        {"gethostbyname $x", TK_UNIOP, OP_GHBYNAME},
        {"RegQueryInfoKey $x", TK_UNIOP, OP_REGSAVEKEY},
        {"time", TK_FUNC0, OP_TIME},
        {"endpwent", TK_FUNC0, OP_EPWENT},
        {"getpwuid", TK_FUNC1, OP_GPWUID},
        {"atan2", TK_FUNC2, OP_ATAN2},
        {"RegUnloadKey", TK_FUNC2, OP_REGCONNECTREGISTRY},
        {"substr", TK_FUNC2X, OP_SUBSTR},
        {"vec", TK_FUNC3, OP_VEC},
        {"RegLoadKey", TK_FUNC3, OP_REGRESTOREKEY},
        {"shmwrite", TK_FUNC4, OP_SHMWRITE},
        {"msgrcv", TK_FUNC5, OP_MSGRCV},
        {"eof", TK_FILEOP, OP_EOF},
        {"opendir", TK_FILEOP2, OP_OPENDIR},
        {"ioctl", TK_FILEOP3, OP_SYSIOCTL},
        {"setsockopt", TK_FILEOP4, OP_SSOCKOPT},
        {"pipe", TK_FILEOP22, OP_PIPE},
        {"socketpair", TK_FILEOP25, OP_SOCKPAIR},
        {"keys", TK_HASHFN, OP_KEYS},
        {"dbmopen", TK_HASHFN3, OP_DBMOPEN},
        {"grep", TK_LISTFN2, OP_GREP},
        {"sprintf", TK_SPRINTF, OP_SPRINTF},
        {"splice", TK_PUSH, OP_SPLICE},
        {"undef", TK_LVALFN, OP_UNDEF},
        {"goto", TK_LOOPEX, OP_GOTO},
        {"unlink 1", TK_LISTOP, OP_UNLINK},
        {"return 1", TK_LISTOP, OP_RETURN},
        {"EQ", TK_EQOP, OP_SEQ},
        {"cmp", TK_EQOP, OP_SCMP},
        {"GE", TK_RELOP, OP_SGE},
        {"lt", TK_RELOP, OP_SLT},
        {"open", TK_OPEN, -1},
        {"select", TK_SELECT, -1},
        {"using", TK_USING, -1},
        {"local", TK_LOCAL, -1},
        {"package", TK_PACKAGE, -1},
        {"shift", TK_SHIFT, -1},
        {"split", TK_SPLIT, -1},
        {"else", TK_ELSE, -1},
        {"Length", TK_WORD, -1},
    };
    for (const Case& c : cases) {
        text(c.word, EXPECT_TERM);
        int t = next_token();
        EXPECT_EQ(t, c.token) << c.word;
        if (c.op >= 0) {
            EXPECT_EQ(token_value.ival, c.op) << c.word;
        }
    }
}

// Each control keyword carries the current compile line (7 here) in ival, and it leaves the lexer
// expecting a term.
TEST_F(LexerTest, KeywordsCarryTheirLine) {
    compiling_cmd.line = 7;
    for (const char* w : {"if", "unless", "while", "until", "elsif", "for", "foreach"}) {
        text(w);
        next_token();
        EXPECT_EQ(token_value.ival, 7) << w;
        EXPECT_EQ(expect_mode, EXPECT_TERM) << w;
    }
    text("foreach x (1) {}");
    // foreach with a bare word instead of a $ variable is fatal.
    EXPECT_EXIT(next_token(), fails, "Missing \\$ on loop variable");
}

// When a list operator is followed directly by "(", the lexer first returns '(' and marks that
// paren in place (index 5 in "print(1,2)"). It then returns the list operator and lexes the
// arguments. Once all the tokens are read, the buffer text is back to the original.
TEST_F(LexerTest, ListOperatorWithParenthesisIsReadTwice) {
    text("print(1,2)");
    EXPECT_EQ(next_token(), '(');
    EXPECT_EQ(static_cast<unsigned char>(line_buffer->ptr[5]), MARK_PAREN);
    EXPECT_EQ(next_token(), TK_LISTOP);
    EXPECT_EQ(token_value.ival, OP_PRINT);
    EXPECT_EQ(tokens(), (std::vector<int>{TK_ITEM, ',', TK_ITEM, ')'}));
    EXPECT_EQ(std::string(line_buffer->ptr), "print(1,2)");

    // Without a paren, the list operator is returned first.
    text("print 1,2");
    EXPECT_EQ(tokens(), (std::vector<int>{TK_LISTOP, TK_ITEM, ',', TK_ITEM}));
}

// A '}' is preceded by a ';' token, so the last statement in a block needs no semicolon.
TEST_F(LexerTest, ClosingBraceGivesSemicolonFirst) {
    text("{ $x }");
    EXPECT_EQ(tokens(), (std::vector<int>{'{', TK_REG, ';', '}'}));
}

// Each case gives the token and the symbol name. "$123abc" stops after the digits. "$a'b" names b
// in package a. "$x''" keeps the name x. After any variable, the lexer expects an operator.
TEST_F(LexerTest, VariablesAndIdentifiers) {
    struct Case {
        const char* text;
        int token;
        const char* name;
    };
    const Case cases[] = {
        {"$#foo", TK_ARYLEN, "foo"}, {"$#", TK_REG, "#"},
        {"${x}", TK_REG, "x"},       {"$^W", TK_REG, "\x17"},
        {"$123abc", TK_REG, "123"},  {"$a'b", TK_REG, "b"}, // b in package a
        {"$x''", TK_REG, "x"},       {"@bar", TK_ARY, "bar"},
        {"%h", TK_HSH, "h"},         {"*g", TK_STAR, "g"},
    };
    for (const Case& c : cases) {
        text(c.text, EXPECT_TERM);
        EXPECT_EQ(next_token(), c.token) << c.text;
        EXPECT_STREQ(stab_name(token_value.stab), c.name) << c.text;
        EXPECT_EQ(expect_mode, EXPECT_OPERATOR) << c.text;
    }
    // Lexing $#foo creates the array part of the symbol, and lexing %h2 creates the hash part.
    text("$#foo", EXPECT_TERM);
    next_token();
    EXPECT_NE(stab_body(token_value.stab)->array, nullptr);
    text("%h2", EXPECT_TERM);
    next_token();
    EXPECT_NE(stab_body(token_value.stab)->hash, nullptr);
    text("$a %h *g", EXPECT_TERM);
    auto t = all();
    // Five tokens: after the operand $a, "%" is modulo, and after the hash, "*" is multiply.
    ASSERT_EQ(t.size(), 5u); // after an operand: modulo and multiply
    EXPECT_EQ(t[1].token, TK_MULOP);
    EXPECT_EQ(t[1].value.ival, OP_MODULO);
    EXPECT_EQ(t[3].value.ival, OP_MULTIPLY);
}

// "${$r}" is rewritten to "($$r)", which is the same five bytes, so the change fits in the buffer.
// The lexer returns '(' and then lexes the rewritten text.
TEST_F(LexerTest, BraceExpressionIsRewrittenInPlace) {
    text("${$r} @{$list}");
    EXPECT_EQ(next_token(), '(');
    EXPECT_EQ(std::string(line_buffer->ptr, 5), "($$r)");
    text("@{$list}");
    EXPECT_EQ(next_token(), '(');
    EXPECT_EQ(std::string(line_buffer->ptr), "(@$list)");
}

TEST_F(LexerTest, AmpersandSortDoAndSubForceBarewords) {
    // "&foo" becomes "\foo" in the buffer, so the name that follows is read as a bare word and not
    // as a function call.
    text("&foo(1)");
    EXPECT_EQ(next_token(), TK_AMPER);
    EXPECT_EQ(std::string(line_buffer->ptr), "\\foo(1)");
    EXPECT_EQ(next_token(), TK_WORD);
    EXPECT_STREQ(token_value.str, "foo");

    // A user sort routine name is marked with a backslash over the space. A reserved word such as
    // keys is left alone, and a sort with no argument is fatal.
    text("sort byname @x;");
    EXPECT_EQ(next_token(), TK_LISTOP);
    EXPECT_EQ(std::string(line_buffer->ptr), "sort\\byname @x;");
    text("sort keys %h;");
    next_token();
    EXPECT_EQ(std::string(line_buffer->ptr), "sort keys %h;");
    text("sort;");
    EXPECT_EXIT(next_token(), fails, "sort is now a reserved word");

    // After do, a reserved word such as print comes back as a plain word.
    text("do print(1)");
    EXPECT_EQ(next_token(), TK_DO);
    EXPECT_EQ(next_token(), TK_WORD); // not the list operator
    EXPECT_STREQ(token_value.str, "print");

    str_set_text(cur_package_name, "pk");
    int mark = save_mark();
    compiling_cmd.line = 3;
    text("sub max' {");
    EXPECT_EQ(next_token(), TK_SUB);
    EXPECT_EQ(token_value.ival, mark);
    EXPECT_EQ(std::string(str_get(sub_name)), "pk'max");
    EXPECT_EQ(sub_line, 3);
    EXPECT_EQ(next_token(), TK_WORD);
    restorelist(mark);
    EXPECT_EQ(std::string(str_get(sub_name)), "main");
    EXPECT_EQ(sub_line, 0);
    str_set_text(cur_package_name, "main");
}

TEST_F(LexerTest, LabelsAndBarewords) {
    text("LINE: while");
    EXPECT_EQ(next_token(), TK_LABEL);
    EXPECT_STREQ(token_value.str, "LINE");
    EXPECT_EQ(next_token(), TK_WHILE);

    // Words between ?: are bare words, not labels.
    text("$a ? foo : bar");
    EXPECT_EQ(tokens(), (std::vector<int>{TK_REG, '?', TK_WORD, ':', TK_WORD}));

    // After print, STDERR is a word. "-1" then lexes as a unary '-' before an item, not as
    // subtraction.
    text("print STDERR -1", EXPECT_TERM);
    EXPECT_EQ(tokens(), (std::vector<int>{TK_LISTOP, TK_WORD, '-', TK_ITEM}));

    // A variable after print followed by a term is a filehandle.
    text("print $fh -1", EXPECT_TERM);
    EXPECT_EQ(tokens(), (std::vector<int>{TK_LISTOP, TK_REG, '-', TK_ITEM}));
    text("print $fh <STDIN>", EXPECT_TERM);
    EXPECT_EQ(tokens(), (std::vector<int>{TK_LISTOP, TK_REG, TK_ITEM}));
    text("print $x - 1", EXPECT_TERM);
    EXPECT_EQ(tokens(), (std::vector<int>{TK_LISTOP, TK_REG, TK_ADDOP, TK_ITEM}));
    text("$y = $x -1", EXPECT_TERM);
    EXPECT_EQ(tokens(), (std::vector<int>{TK_REG, '=', TK_REG, TK_ADDOP, TK_ITEM}));
}

TEST_F(LexerTest, OperatorsByExpectMode) {
    // One long line in operator-first order. After an operand, "x3" is the repeat operator
    // followed by the item 3, and ".5" after '+' is the number 0.5. The two range forms carry
    // different ival values (16 and 0).
    text("$a x3 .. $b ... 1 ** 2 <=> 3 != 4 << 5 >> 6 <= 7 >= 8 && 9 || 10 !~ $c =~ $d++ + .5");
    auto t = all();
    std::vector<int> want = {
        TK_REG,  TK_MULOP,    TK_ITEM, TK_RANGE,   TK_REG,  TK_RANGE,  TK_ITEM,  TK_POW,
        TK_ITEM, TK_EQOP,     TK_ITEM, TK_EQOP,    TK_ITEM, TK_LSHIFT, TK_ITEM,  TK_RSHIFT,
        TK_ITEM, TK_RELOP,    TK_ITEM, TK_RELOP,   TK_ITEM, TK_ANDAND, TK_ITEM,  TK_OROR,
        TK_ITEM, TK_NMATCHOP, TK_REG,  TK_MATCHOP, TK_REG,  TK_INC,    TK_ADDOP, TK_ITEM};
    ASSERT_EQ(t.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(t[i].token, want[i]) << i;
    EXPECT_EQ(t[1].value.ival, OP_REPEAT);
    EXPECT_EQ(item_num(t[2].value.arg), 3);
    EXPECT_EQ(t[3].value.ival, 16);
    EXPECT_EQ(t[5].value.ival, 0);
    EXPECT_EQ(t[9].value.ival, OP_NCMP);
    EXPECT_EQ(t[11].value.ival, OP_NE);
    EXPECT_EQ(t[17].value.ival, OP_LE);
    EXPECT_EQ(t[19].value.ival, OP_GE);
    EXPECT_EQ(t[30].value.ival, OP_ADD);
    EXPECT_EQ(item_num(t[31].value.arg), 0.5);

    text("$e-- - 1 < 2 > 3 % 4 / 5 . 6");
    t = all();
    want = {TK_REG,  TK_DEC,   TK_ADDOP, TK_ITEM,  TK_RELOP, TK_ITEM,  TK_RELOP,
            TK_ITEM, TK_MULOP, TK_ITEM,  TK_MULOP, TK_ITEM,  TK_ADDOP, TK_ITEM};
    ASSERT_EQ(t.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(t[i].token, want[i]) << i;
    EXPECT_EQ(t[2].value.ival, OP_SUBTRACT);
    EXPECT_EQ(t[4].value.ival, OP_LT);
    EXPECT_EQ(t[6].value.ival, OP_GT);
    EXPECT_EQ(t[10].value.ival, OP_DIVIDE);
    EXPECT_EQ(t[12].value.ival, OP_CONCAT);

    // In term position a lone "x" is a word, not the repeat operator.
    text("x", EXPECT_TERM);
    EXPECT_EQ(next_token(), TK_WORD);
    // "-e" and "-M" are file tests with their own ops, and after -M the symbol with the one-byte
    // name "\x14" exists. "-Q" is not a file test, so it lexes as an additive operator.
    text("-e $f -M $g -Q", EXPECT_TERM);
    auto f = all();
    EXPECT_EQ(f[0].token, TK_FILETEST);
    EXPECT_EQ(f[0].value.ival, OP_FTIS);
    EXPECT_EQ(f[2].value.ival, OP_FTMTIME);
    EXPECT_NE(stab_lookup("\x14", 0), nullptr);
    EXPECT_EQ(f[4].token, TK_ADDOP); // -Q is no file test
}

TEST_F(LexerTest, AmbiguityWarningAfterNamedUnaryOperator) {
    struct Case {
        const char* text;
        bool warns;
    };
    // The warning depends on the spacing and on what follows. "length -1" and "length <STDIN>"
    // read as a term, while a spaced or attached minus without parens warns.
    const Case cases[] = {
        {"length -1", false},      {"length - 1", true},      {"length-1", true},
        {"length <STDIN>", false}, {"length($x) - 1", false},
    };
    for (const Case& c : cases) {
        text(c.text, EXPECT_TERM);
        testing::internal::CaptureStderr();
        tokens();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Warning: Use of \"length\" without parens is ambiguous") !=
                      std::string::npos,
                  c.warns)
            << c.text << ": " << err;
    }
    // The warning does not change the tokens: the '-' still comes out as a term-position '-', not
    // as TK_ADDOP.
    text("length - 1", EXPECT_TERM);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tokens(), (std::vector<int>{TK_UNIOP, '-', TK_ITEM}));
    testing::internal::GetCapturedStderr();
}

TEST_F(LexerTest, CommaChecksAfterPrintAndSort) {
    // A comma after a bare filehandle is fatal. After a reserved word such as length, the comma is
    // allowed.
    text("print STDOUT, 1;");
    EXPECT_EXIT(next_token(), fails, "No comma allowed after filehandle");
    text("print length, 1;");
    EXPECT_EQ(next_token(), TK_LISTOP);
    // With opt_w set, "print (...)" followed by more list items warns, and a plain "print (1);"
    // stays silent. opt_w stays on until the next SetUp.
    opt_w = 1;
    text("print (1), 2;");
    testing::internal::CaptureStderr();
    next_token();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("print (...) interpreted as function"),
              std::string::npos);
    text("print (1);");
    testing::internal::CaptureStderr();
    next_token();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LexerTest, OddCharacters) {
    // Both the stray backslash and the control byte are dropped with a warning (the byte is shown
    // in octal), so only the item 1 is returned.
    text("\\ 1 \x01");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tokens(), (std::vector<int>{TK_ITEM}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Spurious backslash ignored"), std::string::npos);
    EXPECT_NE(err.find("Unrecognized character \\001 ignored"), std::string::npos);
}

TEST_F(LexerTest, LongNamesAreRejectedAndLongTextsGrow) {
    std::string name(300, 'v');
    // Both the 300-letter variable and the bare word are cut to TOKEN_TEXT_SIZE - 1 characters.
    // Each counts one error, giving 2, but lexing goes on: $name, +, word and ';'.
    std::string src = "$" + name + " + " + name + ";";
    text(src.c_str());
    testing::internal::CaptureStderr();
    auto t = all();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(error_count, 2);
    EXPECT_NE(err.find("Identifier too long"), std::string::npos);
    EXPECT_EQ(strlen(stab_name(t[0].value.stab)), TOKEN_TEXT_SIZE - 1u);
    EXPECT_EQ(strlen(t[2].value.str), TOKEN_TEXT_SIZE - 1u);
    error_count = 0;

    // Terminators, numbers and <...> texts are not limited by the word buffer.
    std::string term(300, 'T');
    std::string doc = "$a = <<" + term + ";\nbody\n" + term + "\n";
    text(doc.c_str());
    t = all();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(item_text(t[2].value.arg), "body\n");
    std::string digits(400, '1');
    Arg* a = literal(digits.c_str());
    EXPECT_DOUBLE_EQ(item_num(a), strtod(digits.c_str(), nullptr));
    std::string glob = "<" + std::string(300, 'g') + "/*>";
    a = literal(glob.c_str());
    EXPECT_EQ(item_type(a), A_GLOB);
    EXPECT_EQ(strlen(str_get(stab_val(a[1].stab))), 302u);
    EXPECT_EQ(error_count, 0);
}

TEST_F(LexerTest, UnclosedBraceExpression) {
    // An unclosed ${ reports "Missing right bracket" and counts one error rather than ending the
    // process.
    text("${$r", EXPECT_TERM);
    testing::internal::CaptureStderr();
    next_token();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Missing right bracket"),
              std::string::npos);
    EXPECT_EQ(error_count, 1);
}

TEST_F(LexerTest, NumberForms) {
    struct Case {
        const char* text;
        double value;
    };
    // Leading 0x means hex and a leading 0 means octal, underscores are skipped, and "1e" with no
    // exponent digits is 1. A zero flags field means the literal holds a number and no string.
    const Case cases[] = {
        {"0x1F", 31},  {"017", 15},       {"0.5", 0.5},  {"1_000", 1000},
        {"1e3", 1000}, {"1.5E-2", 0.015}, {".25", 0.25}, {"0xffffffff", 4294967295.0},
        {"0", 0},      {"1e", 1},         {"0x1_0", 16},
    };
    for (const Case& c : cases) {
        Arg* a = literal(c.text);
        EXPECT_EQ(item_type(a), A_LITERAL) << c.text;
        EXPECT_DOUBLE_EQ(item_num(a), c.value) << c.text;
        EXPECT_EQ(a[1].str->flags, 0) << c.text; // a number only
    }
    testing::internal::CaptureStderr();
    // "09" warns about the octal digit and counts one error, but the value is still 9.
    Arg* a = literal("09");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Illegal octal digit"),
              std::string::npos);
    EXPECT_EQ(item_num(a), 9);
    EXPECT_EQ(error_count, 1);

    // The number scanner stops before "..", so "1..5" gives 1, the range token and 5.
    text("1..5");
    auto t = all();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].token, TK_RANGE);
    EXPECT_EQ(item_num(t[2].value.arg), 5);
}

TEST_F(LexerTest, QuotedStringsAndEscapes) {
    struct Case {
        const char* text;
        int type;
        const char* value;
        const char* after;
    };
    // Single quotes only unescape \' and \\, so \d stays as it is. A double-quoted string with
    // nothing to interpolate becomes A_LITERAL, and one that still interpolates keeps its
    // backslashes for later. q(...) does not nest, so "q(a(b)c)" ends at the first ')' and leaves
    // "c)". A trailing "@" forces no interpolation, but "@host" does.
    const Case cases[] = {
        {"'a\\'b\\\\c\\d'", A_LITERAL, "a'b\\c\\d", ""},
        {"\"a\\tb\"", A_LITERAL, "a\tb", ""},
        {"\"a$x\"", A_DOUBLEQUOTE, "a$x", ""},
        {"\"\\$x\"", A_LITERAL, "$x", ""},
        {"\"\\$x$y\"", A_DOUBLEQUOTE, "\\$x$y", ""},
        {"q(a(b)c)", A_LITERAL, "a(b", "c)"},
        {"q{x\\}y}", A_LITERAL, "x}y", ""},
        {"qq{\\x41\\101\\cA\\e\\q}", A_LITERAL, "AA\x01\x1bq", ""},
        {"qq[$x\\q\\n]", A_DOUBLEQUOTE, "$xq\n", ""},
        {"\"\\Uab\"", A_DOUBLEQUOTE, "\\Uab", ""},
        {"\"a@\"", A_LITERAL, "a@", ""},
        {"\"mail@host\"", A_DOUBLEQUOTE, "mail@host", ""},
        {"`ls $d`", A_BACKTICK, "ls $d", ""},
        {"qx/date/", A_BACKTICK, "date", ""},
        {"'a' . 1", A_LITERAL, "a", " . 1"},
    };
    for (const Case& c : cases) {
        Arg* a = literal(c.text);
        EXPECT_EQ(item_type(a), c.type) << c.text;
        EXPECT_EQ(item_text(a), c.value) << c.text;
        EXPECT_EQ(rest(), c.after) << c.text;
    }
    // Scanning the interpolated string creates the symbols for $zz1 and @ENV, but not for @other.
    literal("\"$zz1 @ENV @other\"");
    EXPECT_NE(stab_lookup("zz1", 0), nullptr);
    EXPECT_NE(stab_lookup("ENV", 0), nullptr);
    EXPECT_EQ(stab_lookup("other", 0), nullptr);
}

TEST_F(LexerTest, SubstitutionAndTransliterationHalves) {
    // In the replacement half (LIT_NOT_TERM), \1 becomes $1 and \12 becomes a newline. That makes
    // the text double-quoted, while "$)" and "$|" alone leave it literal.
    Arg* a = literal("/\\1x\\12$)/", LIT_NOT_TERM);
    EXPECT_EQ(item_type(a), A_DOUBLEQUOTE);
    EXPECT_EQ(item_text(a), "$1x\n$)");
    a = literal("/a$)b$|/", LIT_NOT_TERM);
    EXPECT_EQ(item_type(a), A_LITERAL);
    EXPECT_EQ(item_text(a), "a$)b$|");

    struct Case {
        const char* text;
        std::string value;
    };
    // For LIT_TRANS, ranges are expanded. An escaped dash, or a dash at either end, stays literal,
    // and a reversed range such as e-a gives nothing. Escapes are decoded before ranges, so
    // "\x41-C" is ABC.
    const Case cases[] = {
        {"/a-e/", "abcde"}, {"/A-E/", "ABCDE"}, {"/a\\-e/", "a-e"},
        {"/-ab-/", "-ab-"}, {"/e-a/", ""},      {"/\\x41-C/", "ABC"},
    };
    for (const Case& c : cases) {
        a = literal(c.text, LIT_TRANS);
        EXPECT_EQ(item_text(a), c.value) << c.text;
    }
    // Two full ranges are longer than the text and the first growth.
    a = literal("/\\000-\\377\\000-\\377/", LIT_TRANS | LIT_NOT_TERM);
    std::string both = item_text(a);
    ASSERT_EQ(both.size(), 512u);
    EXPECT_EQ(static_cast<unsigned char>(both[255]), 255);
    EXPECT_EQ(both[256], '\0');
}

TEST_F(LexerTest, StringRunningOverLines) {
    // A quoted string may run across lines of the file. The lexer records the line where it
    // opened, the line where it closed, and the quote character.
    script("$x = 'one\ntwo';\n");
    preamble_pending = 0;
    compiling_cmd.line = 0;
    auto t = all();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(item_text(t[2].value.arg), "one\ntwo");
    EXPECT_EQ(string_start_line, 1);
    EXPECT_EQ(string_end_line, 2);
    EXPECT_EQ(string_open, '\'');

    // A string still open at end of file is fatal, and the message names the line where it began.
    script("print 'open\nand never closed\n");
    preamble_pending = 0;
    compiling_cmd.line = 0;
    EXPECT_EXIT(tokens(), fails, "EOF in string at t.tn line 1");
}

TEST_F(LexerTest, AngleBracketReads) {
    // <STDIN> is a read on the named handle, and the handle is created. <$fh> reads through a
    // variable, and <> reads ARGV, whose handle gets HF_ARGV and HF_RESTART and whose array is
    // created.
    Arg* a = literal("<STDIN>");
    EXPECT_EQ(item_type(a), A_READ);
    EXPECT_STREQ(stab_name(a[1].stab), "STDIN");
    EXPECT_NE(stab_handle(a[1].stab), nullptr);
    a = literal("<$fh>");
    EXPECT_EQ(item_type(a), A_INDREAD);
    EXPECT_STREQ(stab_name(a[1].stab), "fh");
    a = literal("<>");
    EXPECT_EQ(item_type(a), A_READ);
    EXPECT_STREQ(stab_name(a[1].stab), "ARGV");
    EXPECT_EQ(stab_handle(a[1].stab)->flags & (HF_ARGV | HF_RESTART), HF_ARGV | HF_RESTART);
    EXPECT_NE(stab_body(a[1].stab)->array, nullptr);
    // Any other content is a glob. Its symbol gets a handle, and its value is the text between the
    // angle brackets.
    for (const char* g : {"<*.c>", "<$dir/*>"}) {
        a = literal(g);
        EXPECT_EQ(item_type(a), A_GLOB) << g;
        Stab* glob = a[1].stab;
        EXPECT_NE(stab_handle(glob), nullptr);
        std::string pattern(g + 1, strlen(g) - 2);
        EXPECT_EQ(std::string(str_get(stab_val(glob))), pattern);
    }
    text("<STDIN", EXPECT_TERM);
    EXPECT_EXIT(next_token(), fails, "Unterminated <> operator");
}

TEST_F(LexerTest, HereDocumentsFromFile) {
    struct Case {
        const char* script;
        int type;
        const char* body;
    };
    // An unquoted or double-quoted terminator interpolates, but a body with no variable is stored
    // as A_LITERAL with its escapes applied. A single-quoted or backslashed terminator keeps the
    // body raw. Backticks give a command. A bare "<<" ends at the first empty line. Six tokens:
    // print, the body, the '.' operator, 'x', ';' and the closing ';'.
    const Case cases[] = {
        {"print <<EOF . 'x';\nline $a\n\\tab\nEOF\n", A_DOUBLEQUOTE, "line $a\n\tab\n"},
        {"print <<EOF . 'x';\nplain\\t\nEOF\n", A_LITERAL, "plain\t\n"},
        {"print <<'EOF' . 'x';\nline $a\\t\nEOF\n", A_LITERAL, "line $a\\t\n"},
        {"print <<\\EOF . 'x';\nline $a\nEOF\n", A_LITERAL, "line $a\n"},
        {"print <<\"E F\" . 'x';\n$b\nE F\n", A_DOUBLEQUOTE, "$b\n"},
        {"print <<`EOF` . 'x';\nls\nEOF\n", A_BACKTICK, "ls\n"},
        {"print << . 'x';\na $v\nb\n\n", A_DOUBLEQUOTE, "a $v\nb\n"},
        {"print <<EOF . 'x';\nEOF\n", A_LITERAL, ""},
    };
    for (const Case& c : cases) {
        script(c.script);
        preamble_pending = 0;
        compiling_cmd.line = 0;
        auto t = all();
        ASSERT_EQ(t.size(), 6u) << c.script; // print, here-doc, ., 'x', ;, end
        EXPECT_EQ(t[1].token, TK_ITEM);
        EXPECT_EQ(item_type(t[1].value.arg), c.type) << c.script;
        EXPECT_EQ(item_text(t[1].value.arg), c.body) << c.script;
        EXPECT_EQ(t[2].token, TK_ADDOP);
        EXPECT_EQ(item_text(t[3].value.arg), "x");
        EXPECT_EQ(t[4].token, ';');
    }
    script("print <<EOF;\nbody\nEOF\n$z;\n");
    preamble_pending = 0;
    compiling_cmd.line = 0;
    auto t = all();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(string_start_line, 1);
    EXPECT_EQ(string_end_line, 3);
    EXPECT_EQ(lex_line(), 5); // the end of the file after line 4

    // Two here-docs on one line take their bodies one after the other from the following lines.
    script("print <<A, <<B;\na\nA\nb\nB\n"); // two on one line
    preamble_pending = 0;
    t = all();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(item_text(t[1].value.arg), "a\n");
    EXPECT_EQ(item_text(t[3].value.arg), "b\n");

    // The terminator must be the whole line, so "EOFX" does not end the body.
    script("print <<EOF;\nbody\nEOFX\n");
    preamble_pending = 0;
    compiling_cmd.line = 0;
    EXPECT_EXIT(tokens(), fails, "EOF in string at t.tn line 1");
}

TEST_F(LexerTest, HereDocumentsInEvalText) {
    compiling_cmd.line = 1;
    text("$a = <<EOF . 'x';\none\ntwo\nEOF\n$b;\n");
    auto t = all();
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(item_type(t[2].value.arg), A_LITERAL);
    EXPECT_EQ(item_text(t[2].value.arg), "one\ntwo\n");
    EXPECT_EQ(item_text(t[4].value.arg), "x");
    EXPECT_EQ(t[6].token, TK_REG);
    EXPECT_STREQ(stab_name(t[6].value.stab), "b");
    EXPECT_EQ(lex_line(), 6);

    text("$a = <<EOF;\nEOF\n1;");
    t = all();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(item_text(t[2].value.arg), "");

    text("$a = <<EOF;\none\n");
    EXPECT_EXIT(tokens(), fails, "EOF in string");
}

TEST_F(LexerTest, SwitchPreambleAndClosingText) {
    // opt_p wraps the script in a read loop with a continue block that prints. opt_p is cleared
    // once it has been used, and source_file is null at end of input.
    opt_p = 1;
    script("print;\n");
    auto t = all();
    // line: while (<>) { print ; ;}continue{print;}
    std::vector<int> want = {TK_LABEL,  TK_WHILE,  '(', TK_ITEM, ')', '{',
                             TK_LISTOP, ';',       ';', ';',     '}', TK_CONTINUE,
                             '{',       TK_LISTOP, ';', ';',     '}'};
    ASSERT_EQ(t.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(t[i].token, want[i]) << i;
    EXPECT_STREQ(t[0].value.str, "line");
    EXPECT_EQ(item_type(t[3].value.arg), A_READ);
    EXPECT_EQ(opt_p, 0);
    EXPECT_EQ(source_file, nullptr);

    struct Case {
        int n, l, a, d;
        const char* db;
        const char* preamble;
    };
    // Columns are opt_n, opt_l, opt_a, opt_d and the TARNDB value, followed by the preamble the
    // lexer should put in the buffer. opt_d loads the debugger through TARNDB as "do" when that is
    // set, and "require 'tarndb.tn'" when it is not. The debugger part comes before the loop.
    const Case cases[] = {
        {1, 0, 0, 0, nullptr, "line: while (<>) {"},
        {1, 1, 1, 0, nullptr, "line: while (<>) {chop;@F=split(' ');"},
        {0, 0, 0, 1, nullptr, "require 'tarndb.tn';"},
        {0, 0, 0, 1, "do 'mydb.tn'", "do 'mydb.tn';"},
        {1, 0, 0, 1, nullptr, "require 'tarndb.tn';line: while (<>) {"},
    };
    for (const Case& c : cases) {
        opt_n = static_cast<uint8_t>(c.n);
        opt_l = static_cast<uint8_t>(c.l);
        opt_a = static_cast<uint8_t>(c.a);
        opt_d = static_cast<int16_t>(c.d);
        if (c.db)
            setenv("TARNDB", c.db, 1);
        else
            unsetenv("TARNDB");
        script("1;\n");
        next_token();
        EXPECT_EQ(std::string(line_buffer->ptr), c.preamble);
        // The file is closed here before the next case opens a new one. source_file is set to null
        // so TearDown does not close it again.
        fclose(source_file);
        source_file = nullptr;
    }
    unsetenv("TARNDB");
    opt_n = opt_l = opt_a = 0;
    opt_d = 0;

    // Without the preamble, opt_n still leaves the closing ";}" in the buffer at end of file, and
    // opt_n is cleared afterwards.
    opt_n = 1;
    script("1;\n");
    preamble_pending = 0;
    all();
    EXPECT_EQ(std::string(line_buffer->ptr), ";}");
    EXPECT_EQ(opt_n, 0);
}

TEST_F(LexerTest, LinesCommentsAndSpecialWords) {
    // Comments and blank lines are skipped, __LINE__ gives the line it is on (4), and __FILE__
    // gives the compiling file name. End of input adds the final ';'.
    script("# comment\n$a; # more\n\n__LINE__ __FILE__\n");
    preamble_pending = 0;
    auto t = all();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(item_text(t[2].value.arg), "4");
    EXPECT_EQ(item_text(t[3].value.arg), "t.tn");
    EXPECT_EQ(t[4].token, ';');

    // A first line starting with a colon.
    compiling_cmd.line = 0;
    // A leading ':' on the first line is skipped, leaving $a and the semicolons.
    script("  : $a;\n");
    preamble_pending = 0;
    EXPECT_EQ(tokens(), (std::vector<int>{TK_REG, ';', ';'}));

    statement_line = NO_LINE;
    compiling_cmd.line = 0;
    script("\n\n$a\n;\n");
    preamble_pending = 0;
    next_token();
    EXPECT_EQ(statement_line, NO_LINE); // a plain scalar does not lower it
    next_token();
    EXPECT_EQ(statement_line, 4);
}

TEST_F(LexerTest, DebuggerKeepsSourceLines) {
    // With opt_d, each source line is stored in the file symbol's array starting at index 1. A
    // string that spans lines is stored as two separate lines.
    opt_d = 1;
    Stab* file = stab_file("debugged.tn");
    compiling_cmd.file = file;
    script("$a = 'x\ny';\n$b;\n");
    preamble_pending = 0;
    tokens();
    Array* lines = stab_body(file)->array;
    ASSERT_NE(lines, nullptr);
    ASSERT_GE(lines->fill, 3);
    EXPECT_STREQ(str_get(lines->items[1]), "$a = 'x\n");
    EXPECT_STREQ(str_get(lines->items[2]), "y';\n");
    EXPECT_STREQ(str_get(lines->items[3]), "$b;\n");
    opt_d = 0;
}

TEST_F(LexerTest, EndOfScriptAndDataHandle) {
    Stab* data = stab_lookup("DATA", STAB_ADD);
    // __END__ ends the tokens and leaves the rest of the file readable through the DATA handle,
    // whose kind is '<'. The test closes that stream and sets in_fp to null so nothing else closes
    // it again.
    script("$a;\n__END__\ndata line\n");
    preamble_pending = 0;
    EXPECT_EQ(tokens(), (std::vector<int>{TK_REG, ';', ';'}));
    Handle* h = stab_handle(data);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->in_fp, nullptr);
    EXPECT_EQ(h->kind, '<');
    char line[32];
    ASSERT_NE(fgets(line, sizeof line, h->in_fp), nullptr);
    EXPECT_STREQ(line, "data line\n");
    fclose(h->in_fp);
    h->in_fp = nullptr;

    // A ^Z byte ends the script, so "$b;" after it is never lexed.
    script("$a;\x1a$b;\n"); // ^Z ends the script
    preamble_pending = 0;
    EXPECT_EQ(tokens(), (std::vector<int>{TK_REG, ';', ';'}));
}

TEST_F(LexerTest, PreprocessorLineMarks) {
    // Static, because script_file keeps the pointer after this test returns.
    static char own_name[] = "main.tn";
    script_file = own_name;
    opt_P = 1;
    script("# 40 \"inc.h\"\n$a;\n# line 7\n$b;\n");
    preamble_pending = 0;
    next_token();
    EXPECT_EQ(lex_line(), 40);
    EXPECT_EQ(std::string(str_get(stab_val(compiling_cmd.file))), "inc.h");
    next_token();
    next_token();
    EXPECT_EQ(lex_line(), 7);
    EXPECT_EQ(std::string(str_get(stab_val(compiling_cmd.file))), "main.tn");
    opt_P = 0;
    fclose(source_file);
    source_file = nullptr;
}

TEST_F(LexerTest, HashBangNamingAnotherInterpreter) {
    // The argument strings are static because orig_argv keeps pointing at them. The lexer runs the
    // interpreter named on a #! line that is not this program, with these arguments.
    static char arg0[] = "/usr/bin/tarn";
    static char arg1[] = "script";
    static char* argv[] = {arg0, arg1, nullptr};
    orig_argv = argv;
    orig_argc = 2;
    script("#!/bin/false\n");
    preamble_pending = 0;
    // /bin/false runs in place of the lexer and exits 1. A missing interpreter is fatal.
    EXPECT_EXIT(next_token(), ::testing::ExitedWithCode(1), "");
    script("#! /no/such/shell -x\n");
    preamble_pending = 0;
    EXPECT_EXIT(next_token(), fails, "Can't exec /no/such/shell");
    // A #! line naming this program, here with -w, is not run, and lexing goes on.
    script("#!/usr/bin/tarn -w\n$a;\n");
    preamble_pending = 0;
    EXPECT_EQ(tokens(), (std::vector<int>{TK_REG, ';', ';'}));
    orig_argv = nullptr;
    orig_argc = 0;
}

TEST_F(LexerTest, PatternsGoToTheirScanners) {
    // "/", "m'", "s", "tr" and "y" each start a pattern, substitution or transliteration. After
    // the operand $z, "/" is division.
    text("$x = /foo/; $y =~ m'a'i; s/a/b/g; tr/a-z/A-Z/; y'a'b'; $z / 2 ? 1 : 0;");
    auto t = tokens();
    std::vector<int> want = {TK_REG,     '=', TK_PATTERN, ';',      TK_REG,   TK_MATCHOP,
                             TK_PATTERN, ';', TK_SUBST,   ';',      TK_TRANS, ';',
                             TK_TRANS,   ';', TK_REG,     TK_MULOP, TK_ITEM,  '?',
                             TK_ITEM,    ':', TK_ITEM,    ';'};
    EXPECT_EQ(t, want);

    // An unclosed pattern gives TOKEN_SCAN_FAILED and counts one error instead of ending the
    // process.
    text("$x = /foo", EXPECT_STATEMENT);
    testing::internal::CaptureStderr();
    t = tokens();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t[2], TOKEN_SCAN_FAILED);
    EXPECT_EQ(error_count, 1);
}

} // namespace
