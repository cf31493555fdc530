// Expression nodes: the op table, constant folding, operand hoisting, list shaping and
// assignment targets. Tree shapes are compared through dump_arg.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/tarn.h"
#include "front/spat.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

namespace {

// Fixture shared by every test below. The symbol table is made on first use and then kept, so
// symbols from earlier tests stay in it. Error count and warning switch are reset around each test
// because several tests assert exact error_count values and compare captured stderr text.
struct ArgTest : ::testing::Test {
    void SetUp() override {
        // Created only when still null. cur_package falls back to it so that code reading the
        // current package, such as the pattern list checked in BindingPatterns, has a table to
        // use.
        if (!main_table) main_table = hash_new(0);
        if (!cur_package) cur_package = main_table;
        // Tests count from zero, and warnings stay off unless a test turns them on, so stderr
        // captures see only the messages that test expects.
        error_count = 0;
        opt_w = 0;
    }
    void TearDown() override {
        // Cleared again so that a test stopping early with warnings on or errors counted leaves
        // nothing behind for the next test.
        error_count = 0;
        opt_w = 0;
    }
};

// Every helper gets its symbol through this STAB_ADD lookup. Tests that name "a" in two helpers,
// like the elem lambda beside array("a"), rely on both calls returning the same entry.
Stab* sym(const char* name) {
    return stab_lookup(name, STAB_ADD);
}
// Numbers and strings become A_LITERAL items, the only kind constant folding combines. text
// measures with strlen, so its value stops at the first NUL byte.
Arg* num(double x) {
    return new_item(A_LITERAL, str_from_num(x));
}
Arg* text(const char* s) {
    return new_item(A_LITERAL, str_from_text(s, static_cast<int>(strlen(s))));
}
// A plain scalar reference, dumped as "STAB name".
Arg* var(const char* name) {
    return new_item(A_STAB, sym(name));
}
// new_op_node may fold or rewrite the node it builds, so the result need not carry op. For
// example, op2(OP_ADD, num(1), num(2)) comes back as an ITEM holding 3.
Arg* op2(int op, Arg* a, Arg* b) {
    return new_op_node(op, 2, a, b);
}
// Gives the symbol its array part before wrapping it in OP_ARRAY, so the dump reads ARRAY(~STAB
// name). A leading ~ marks an operand the node takes unevaluated.
Arg* array(const char* name) {
    Stab* s = sym(name);
    stab_array(s);
    return new_op_node(OP_ARRAY, 1, new_item(A_STAB, s));
}
// Same pattern for a hash element: the symbol gets its hash part, then HELEM takes the symbol and
// the key expression.
Arg* hash_elem(const char* name, Arg* key) {
    Stab* s = sym(name);
    stab_hash(s);
    return new_op_node(OP_HELEM, 2, new_item(A_STAB, s), key);
}
// Builds a left-nested COMMA chain as the grammar does, e.g. {a, 1, b} gives COMMA(COMMA(a, 1),
// b), which flatten_list turns into LIST(a, 1, b). items must not be empty. With one item no COMMA
// is made, and flatten_list only marks that item list-like.
Arg* list(std::vector<Arg*> items) {
    Arg* comma = items[0];
    for (size_t i = 1; i < items.size(); i++)
        comma = op2(OP_COMMA, comma, items[i]);
    return flatten_list(comma);
}
// expr = expr as the grammar builds it.
Arg* assign(Arg* left, Arg* right) {
    // A target that flatten_list marked list-like becomes a LIST here; a plain node passes through
    // unchanged.
    left = wrap_list(left);
    // A one-operand ASSIGN is how a local(...) list arrives (see LocalListAssignment). Renaming it
    // ITEM lets the new assignment take its list straight into the target slot, which the dump
    // shows as LEXPR LIST.
    if (left->op == OP_ASSIGN && left->count == 1) left->op = OP_ITEM;
    // Only a list target sends the right side through wrap_list. A single list-like element on the
    // right therefore becomes a LIST there but stays bare beside a scalar target.
    if (left->op == OP_LIST) right = wrap_list(right);
    // mark_lvalue runs on the finished ASSIGN. It rewrites operand 1 into its target form (LVAL,
    // LARYSTAB, LEXPR L...) and reports targets it cannot take.
    return mark_lvalue(new_op_node(OP_ASSIGN, 2, left, right));
}

// Builds a tree, dumps it and frees it.
std::string shape(Arg* node) {
    // The dump is taken before the free, so the string is all that survives. The node must not be
    // used after shape returns.
    std::string s = dump_arg(node);
    free_arg(node);
    return s;
}

// Runs `build` with stderr captured; returns what was written.
template <typename F> std::string stderr_of(F build) {
    // Everything build writes to stderr between these two calls is returned instead of shown, and
    // tests look for messages as substrings of it.
    testing::internal::CaptureStderr();
    build();
    return testing::internal::GetCapturedStderr();
}

// Linear search that returns the first index with that name, or -1. Because it stops at the first
// match, a name listed twice maps the later index back to the earlier one, which is how
// OpTableNamesAndNumbers detects duplicates.
int op_number(const std::string& name) {
    for (int i = 0; i < OP_COUNT; i++) {
        if (name == op_names[i]) return i;
    }
    return -1;
}

// The operand-bit classes of the op table, as data: bits, then the ops that have them.
// "FT*" stands for every file-test op.
const std::vector<std::pair<unsigned, std::string>> bit_classes = {
    {0x0, "NULL ITEM2 ITEM3 SASSIGN EACH VALUES KEYS LARRAY ARRAY LHASH HASH POP SHIFT REDO NEXT "
          "LAST DUMP GOTO TIME TIMES FORK WAIT GETPPID GHOSTENT GNETENT GPROTOENT GSERVENT "
          "EHOSTENT ENETENT EPROTOENT ESERVENT GPWENT SPWENT EPWENT GGRENT SGRENT EGRENT "
          "GETLOGIN TRY WINVER GETCWD"},
    {0x1, "ITEM SCALAR MATCH NMATCH SUBST NSUBST LOCAL DEFINED UNDEF STUDY AND OR COND_EXPR "
          "NEGATE NOT COMPLEMENT SELECT WRITE DBMCLOSE TRANS NTRANS CLOSE LENGTH CALLER CHDIR "
          "EXIT RESET EOF GETC TELL LOCALTIME GMTIME LSTAT STAT SIN COS RAND SRAND EXP LOG SQRT "
          "INT ORD ALARM SLEEP FLIP_OR_RANGE FLIP HEX OCT UMASK RMDIR GETPGRP CHROOT REQUIRE "
          "DOFILE EVAL FT* READLINK GHBYNAME GNBYNAME GPBYNAME GPBYNUMBER SHOSTENT SNETENT "
          "SPROTOENT SSERVENT GETSOCKNAME GETPEERNAME FILENO BINMODE GPWNAM GPWUID GGRNAM GGRGID "
          "READDIR TELLDIR REWINDDIR CLOSEDIR EVALONCE REGCLOSEKEY REGFLUSHKEY REGQUERYINFOKEY"},
    {0x3, "CHOP SPRINTF LIST"},
    {0x4, "AELEM DELETE HELEM LAELEM LHELEM FLOP"},
    {0x5, "RCAT CONCAT ASSIGN POW MULTIPLY DIVIDE MODULO ADD SUBTRACT LEFT_SHIFT RIGHT_SHIFT LT "
          "GT LE GE EQ NE NCMP BIT_AND XOR BIT_OR COMMA OPEN UNPACK SLT SGT SLE SGE SEQ SNE SCMP "
          "TRUNCATE CRYPT ATAN2 RANGE WAITPID MSGGET RENAME LINK MKDIR SETPGRP GETPRIORITY FLOCK "
          "SYMLINK BIND CONNECT LISTEN ACCEPT GHBYADDR GNBYADDR GSBYNAME GSBYPORT SHUTDOWN "
          "OPENDIR SEEKDIR PIPE REGENUMKEYEX REGENUMVALUE REGDELETEKEY REGDELETEVALUE "
          "REGUNLOADKEY REGGETKEYSECURITY REGQUERYVALUEEX REGCONNECTREGISTRY INT386"},
    {0x7, "REPEAT"},
    {0xC, "ASLICE HSLICE LASLICE LHSLICE PUSH GREP SUBR DBSUBR REVERSE WARN DIE RETURN CHOWN "
          "KILL UNLINK CHMOD UTIME UNSHIFT"},
    {0xD, "PACK JOIN SORT PRINTF PRINT SYSTEM EXEC SYSCALL"},
    {0xF, "AASSIGN"},
    {0x11, "SPLIT"},
    {0x15, "DBMOPEN SUBSTR SEEK INDEX RINDEX SHMGET SEMGET MSGCTL SHMCTL MSGSND SEMOP "
           "SETPRIORITY FCNTL SYSIOCTL GSOCKOPT VEC REGOPENKEYEX REGLOADKEY REGRESTOREKEY "
           "REGSAVEKEY REGSETKEYSECURITY INT386X"},
    {0x1C, "SPLICE"},
    {0x35, "READ SYSREAD SYSWRITE SEND"},
    {0x3C, "LSLICE"},
    {0x55, "RECV SEMCTL SHMREAD SHMWRITE SOCKET SSOCKOPT SSELECT REGSETVALUEEX REGREPLACEKEY"},
    {0x155, "MSGRCV SOCKPAIR REGCREATEKEYEX"},
};

// Pins a sample of op numbers to their names and checks the generated enum against the same
// positions. The loop then requires every name to look up to its own index, which fails for any
// repeated name.
TEST_F(ArgTest, OpTableNamesAndNumbers) {
    const std::pair<int, const char*> sample[] = {
        {0, "NULL"},
        {2, "ITEM"},
        {40, "COND_EXPR"},
        {101, "LIST"},
        {140, "FLIP_OR_RANGE"},
        {183, "EVAL"},
        {205, "SYMLINK"},
        {212, "FTBINARY"},
        {267, "TRY"},
        {268, "EVALONCE"},
        {291, "INT386X"},
    };
    for (auto [n, name] : sample)
        EXPECT_STREQ(op_names[n], name) << n;
    EXPECT_EQ(OP_COND_EXPR, 40);
    EXPECT_EQ(OP_FLIP_OR_RANGE, 140);
    EXPECT_EQ(OP_INT386X, 291);
    // For i = 268, op_number("EVALONCE") must give 268; if "EVALONCE" also sat at a lower index,
    // the lookup would return that index and the check would fail.
    for (int i = 0; i < OP_COUNT; i++)
        EXPECT_EQ(op_number(op_names[i]), i) << "duplicate name " << op_names[i];
    EXPECT_STREQ(arg_type_names[A_NULL], "A_NULL");
    EXPECT_STREQ(arg_type_names[A_LEXPR], "LEXPR");
    EXPECT_STREQ(arg_type_names[A_LENSTAB], "LENSTAB");
}

// Checks that every op appears in exactly one operand-bit class with the listed bits. ASSERT_GE
// stops the test at a name that is not in the table, so a misspelt entry in bit_classes cannot
// pass unseen.
TEST_F(ArgTest, OpTableOperandBits) {
    std::vector<bool> seen(OP_COUNT);
    for (const auto& [bits, ops] : bit_classes) {
        std::istringstream words(ops);
        std::string name;
        while (words >> name) {
            // "FT*" matches every name starting with FT through strncmp. Those ops are marked seen
            // without the two-classes check.
            if (name == "FT*") {
                for (int i = 0; i < OP_COUNT; i++) {
                    if (strncmp(op_names[i], "FT", 2) == 0) {
                        EXPECT_EQ(op_bits[i], bits) << op_names[i];
                        seen[i] = true;
                    }
                }
                continue;
            }
            int n = op_number(name);
            ASSERT_GE(n, 0) << name;
            EXPECT_EQ(op_bits[n], bits) << name;
            EXPECT_FALSE(seen[n]) << name << " in two classes";
            seen[n] = true;
        }
    }
    // Coverage pass: an op left out of every class is reported by name.
    for (int i = 0; i < OP_COUNT; i++)
        EXPECT_TRUE(seen[i]) << op_names[i] << " has no class";
}

// new_op_node reads op_bits each time it builds a node, so the table decides which operands get
// evaluated and which get list flags.
TEST_F(ArgTest, OperandBitsMarkOperands) {
    // COND_EXPR evaluates only its condition itself; AELEM takes its array unevaluated.
    EXPECT_EQ(shape(new_op_node(OP_COND_EXPR, 3, var("c"), var("t"), var("f"))),
              "COND_EXPR(STAB c, ~STAB t, ~STAB f)");
    EXPECT_EQ(shape(op2(OP_AELEM, var("a"), var("i"))), "AELEM(~STAB a, STAB i)");
    // A node is an array: element 0 carries op and count, and elements 1..count are the operand
    // slots. For PRINT only slot 2, the printed list, gets AF_LISTOK; the filehandle in slot 1
    // does not.
    Arg* node = new_op_node(OP_PRINT, 2, var("fh"), var("x"));
    EXPECT_EQ(node[1].flags & AF_LISTOK, 0);
    EXPECT_EQ(node[2].flags & AF_LISTOK, AF_LISTOK);
    free_arg(node);
    // The file-test entries are writable: the last setting decides.
    uint16_t saved = op_bits[OP_FTDIR];
    op_bits[OP_FTDIR] = 0;
    EXPECT_EQ(shape(new_op_node(OP_FTDIR, 1, var("x"))), "FTDIR(~STAB x)");
    op_bits[OP_FTDIR] = 1;
    EXPECT_EQ(shape(new_op_node(OP_FTDIR, 1, var("x"))), "FTDIR(STAB x)");
    // op_bits is a writable global, so the entry is put back; otherwise OpTableOperandBits would
    // see 1 instead of the table value if it ran later.
    op_bits[OP_FTDIR] = saved;
}

// what is the source text, used only to label failures. build is a captureless lambda, which
// converts to this function pointer so the cases can sit in a const array.
struct FoldCase {
    const char* what;
    Arg* (*build)();
    const char* shape;
};

// Each folded expression becomes an ITEM holding the value. Binary folds keep an empty second slot
// ("A_NULL") and unary ones keep one slot. Folding happens as each node is built, e.g. 3 * 4 folds
// to 12 before the ADD exists, and the ADD then sees two literals: 2 + 12 = 14. For the shifts, -1
// becomes 4294967295, and shifting right by 28 gives 15.
TEST_F(ArgTest, ConstantFolding) {
    const FoldCase cases[] = {
        {"2 + 3 * 4", [] { return op2(OP_ADD, num(2), op2(OP_MULTIPLY, num(3), num(4))); },
         "ITEM(LITERAL 14, A_NULL)"},
        {"\"ab\" . \"cd\"", [] { return op2(OP_CONCAT, text("ab"), text("cd")); },
         "ITEM(LITERAL \"abcd\", A_NULL)"},
        {"1 . 2", [] { return op2(OP_CONCAT, num(1), num(2)); }, "ITEM(LITERAL \"12\", A_NULL)"},
        {"\"ab\" x 3", [] { return op2(OP_REPEAT, text("ab"), num(3)); },
         "ITEM(LITERAL \"ababab\", A_NULL)"},
        {"\"ab\" x 0", [] { return op2(OP_REPEAT, text("ab"), num(0)); },
         "ITEM(LITERAL \"\", A_NULL)"},
        {"\"ab\" x -1", [] { return op2(OP_REPEAT, text("ab"), num(-1)); },
         "ITEM(LITERAL \"\", A_NULL)"},
        {"\"ab\" x 2.9", [] { return op2(OP_REPEAT, text("ab"), num(2.9)); },
         "ITEM(LITERAL \"abab\", A_NULL)"},
        {"-7 % 3", [] { return op2(OP_MODULO, new_op_node(OP_NEGATE, 1, num(7)), num(3)); },
         "ITEM(LITERAL 2, A_NULL)"},
        {"7 % -3", [] { return op2(OP_MODULO, num(7), num(-3)); }, "ITEM(LITERAL 7, A_NULL)"},
        {"7 % 3", [] { return op2(OP_MODULO, num(7), num(3)); }, "ITEM(LITERAL 1, A_NULL)"},
        {"2 ** 10", [] { return op2(OP_POW, num(2), num(10)); }, "ITEM(LITERAL 1024, A_NULL)"},
        {"7 / 2", [] { return op2(OP_DIVIDE, num(7), num(2)); }, "ITEM(LITERAL 3.5, A_NULL)"},
        {"5 - 8", [] { return op2(OP_SUBTRACT, num(5), num(8)); }, "ITEM(LITERAL -3, A_NULL)"},
        // Shifts work on the unsigned 32-bit value, as the run-time ops do.
        {"-1 >> 28", [] { return op2(OP_RIGHT_SHIFT, num(-1), num(28)); },
         "ITEM(LITERAL 15, A_NULL)"},
        {"1 << 33", [] { return op2(OP_LEFT_SHIFT, num(1), num(33)); }, "ITEM(LITERAL 2, A_NULL)"},
        {"-1 << 1", [] { return op2(OP_LEFT_SHIFT, num(-1), num(1)); },
         "ITEM(LITERAL 4294967294, A_NULL)"},
        {"1 << 31", [] { return op2(OP_LEFT_SHIFT, num(1), num(31)); },
         "ITEM(LITERAL 2147483648, A_NULL)"},
        // ord gives the unsigned byte.
        {"ord \"\\xe9\"", [] { return new_op_node(OP_ORD, 1, text("\xe9z")); },
         "ITEM(LITERAL 233)"},
        {"ord \"A\"", [] { return new_op_node(OP_ORD, 1, text("A")); }, "ITEM(LITERAL 65)"},
        {"ord \"\"", [] { return new_op_node(OP_ORD, 1, text("")); }, "ITEM(LITERAL 0)"},
        // Bitwise ops fold numbers only: strings may combine byte-wise at run time.
        {"6 & 3", [] { return op2(OP_BIT_AND, num(6), num(3)); }, "ITEM(LITERAL 2, A_NULL)"},
        {"6 | 3", [] { return op2(OP_BIT_OR, num(6), num(3)); }, "ITEM(LITERAL 7, A_NULL)"},
        {"6 ^ 3", [] { return op2(OP_XOR, num(6), num(3)); }, "ITEM(LITERAL 5, A_NULL)"},
        {"-1 & 255", [] { return op2(OP_BIT_AND, num(-1), num(255)); },
         "ITEM(LITERAL 255, A_NULL)"},
        {"~0", [] { return new_op_node(OP_COMPLEMENT, 1, num(0)); }, "ITEM(LITERAL 4294967295)"},
        {"\"6\" & \"3\"", [] { return op2(OP_BIT_AND, text("6"), text("3")); },
         "BIT_AND(LITERAL \"6\", LITERAL \"3\")"},
        {"\"a\" | 1", [] { return op2(OP_BIT_OR, text("a"), num(1)); },
         "BIT_OR(LITERAL \"a\", LITERAL 1)"},
        {"1 ^ \"a\"", [] { return op2(OP_XOR, num(1), text("a")); },
         "XOR(LITERAL 1, LITERAL \"a\")"},
        {"~\"a\"", [] { return new_op_node(OP_COMPLEMENT, 1, text("a")); },
         "COMPLEMENT(LITERAL \"a\")"},
        {"2 < 10", [] { return op2(OP_LT, num(2), num(10)); }, "ITEM(LITERAL 1, A_NULL)"},
        {"2 >= 10", [] { return op2(OP_GE, num(2), num(10)); }, "ITEM(LITERAL 0, A_NULL)"},
        {"\"2\" lt \"10\"", [] { return op2(OP_SLT, text("2"), text("10")); },
         "ITEM(LITERAL 0, A_NULL)"},
        {"\"a\" cmp \"b\"", [] { return op2(OP_SCMP, text("a"), text("b")); },
         "ITEM(LITERAL -1, A_NULL)"},
        {"\"a\" eq \"a\"", [] { return op2(OP_SEQ, text("a"), text("a")); },
         "ITEM(LITERAL 1, A_NULL)"},
        {"3 <=> 5", [] { return op2(OP_NCMP, num(3), num(5)); }, "ITEM(LITERAL -1, A_NULL)"},
        {"5 <=> 5", [] { return op2(OP_NCMP, num(5), num(5)); }, "ITEM(LITERAL 0, A_NULL)"},
        {"!\"0\"", [] { return new_op_node(OP_NOT, 1, text("0")); }, "ITEM(LITERAL 1)"},
        {"!\"0.0\"", [] { return new_op_node(OP_NOT, 1, text("0.0")); }, "ITEM(LITERAL 0)"},
        {"-\"3\"", [] { return new_op_node(OP_NEGATE, 1, text("3")); }, "ITEM(LITERAL -3)"},
        {"int(-2.7)", [] { return new_op_node(OP_INT, 1, num(-2.7)); }, "ITEM(LITERAL -2)"},
        {"sqrt(16)", [] { return new_op_node(OP_SQRT, 1, num(16)); }, "ITEM(LITERAL 4)"},
        {"exp(0)", [] { return new_op_node(OP_EXP, 1, num(0)); }, "ITEM(LITERAL 1)"},
        {"length \"abc\"", [] { return new_op_node(OP_LENGTH, 1, text("abc")); },
         "ITEM(LITERAL 3)"},
        // Where the run-time op stops the script, nothing is folded.
        {"log(0)", [] { return new_op_node(OP_LOG, 1, num(0)); }, "LOG(LITERAL 0)"},
        {"sqrt(-1)", [] { return new_op_node(OP_SQRT, 1, num(-1)); }, "SQRT(LITERAL -1)"},
        // Never folded.
        {"rand(5)", [] { return new_op_node(OP_RAND, 1, num(5)); }, "RAND(LITERAL 5)"},
        {"$x + 1", [] { return op2(OP_ADD, var("x"), num(1)); }, "ADD(STAB x, LITERAL 1)"},
        // Operand 2 of || and ?: is not evaluated by the frame, so it is not a constant here.
        {"1 || 2", [] { return op2(OP_OR, num(1), num(2)); }, "OR(LITERAL 1, ~LITERAL 2)"},
    };
    // error_count must stay zero for every case, including log(0) and sqrt(-1), which are simply
    // left unfolded.
    for (const FoldCase& c : cases) {
        EXPECT_EQ(shape(c.build()), c.shape) << c.what;
        EXPECT_EQ(error_count, 0) << c.what;
    }
}

// After 1 + 2 folds, slot 1 holds the value 3, slot 2 is emptied to A_NULL with a null pointer,
// and the node still has a result.
TEST_F(ArgTest, FoldedOperandsAreReleased) {
    // A folded node keeps one operand slot in use: the value; the second becomes empty.
    Arg* node = op2(OP_ADD, num(1), num(2));
    ASSERT_EQ(node->op, OP_ITEM);
    EXPECT_EQ(node[2].type, A_NULL);
    EXPECT_EQ(node[2].ptr, nullptr);
    EXPECT_NE(node->result, nullptr);
    // Each fold hands over a fresh value.
    Arg* other = op2(OP_ADD, num(3), num(4));
    // Distinct value pointers mean freeing one folded node cannot release the constant held by the
    // other.
    EXPECT_NE(node[1].str, other[1].str);
    EXPECT_EQ(str_num(node[1].str), 3);
    free_arg(node);
    free_arg(other);
}

// The fixture resets error_count only between tests, so each case here adds one error: 1, then 2,
// then 3. Division by zero still folds, to an empty string, while a zero modulus leaves the MODULO
// node as built.
TEST_F(ArgTest, FoldingErrors) {
    std::string err = stderr_of(
        [] { EXPECT_EQ(shape(op2(OP_DIVIDE, num(1), num(0))), "ITEM(LITERAL \"\", A_NULL)"); });
    EXPECT_NE(err.find("Illegal division by constant zero"), std::string::npos) << err;
    EXPECT_EQ(error_count, 1);

    err = stderr_of(
        [] { EXPECT_EQ(shape(op2(OP_MODULO, num(1), num(0))), "MODULO(LITERAL 1, LITERAL 0)"); });
    EXPECT_NE(err.find("Illegal modulus of constant zero"), std::string::npos) << err;
    EXPECT_EQ(error_count, 2);

    // The modulus truncates first, so 0.5 is a zero modulus too.
    err = stderr_of([] { free_arg(op2(OP_MODULO, num(10), num(0.5))); });
    EXPECT_NE(err.find("Illegal modulus of constant zero"), std::string::npos) << err;
    EXPECT_EQ(error_count, 3);

    // crypt runs the system's crypt at run time: never folded, no error.
    err = stderr_of([] {
        EXPECT_EQ(shape(op2(OP_CRYPT, text("pw"), text("sa"))),
                  "CRYPT(LITERAL \"pw\", LITERAL \"sa\")");
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(error_count, 3);
}

// Concatenating two 40000-byte strings folds to 80000 bytes, and "ab" x 40000 folds to 80000 bytes
// whose last four start at offset 79996. "abc" x 1000000 (3000000 bytes) and "a" x 3e9 stay
// unfolded, so the folding limit lies between 80000 and 3000000 bytes.
TEST_F(ArgTest, OversizedResultsAreLeftToRunTime) {
    // Long constants fold; a huge repeat is left to run time, where it is built or refused
    // only if the code runs (folding never ends the compilation for it).
    std::string big(40000, 'x');
    Arg* node = op2(OP_CONCAT, text(big.c_str()), text(big.c_str()));
    ASSERT_EQ(node->op, OP_ITEM);
    EXPECT_EQ(node[1].str->len, 80000u);
    free_arg(node);
    node = op2(OP_REPEAT, text("ab"), num(40000));
    ASSERT_EQ(node->op, OP_ITEM);
    EXPECT_EQ(node[1].str->len, 80000u);
    EXPECT_EQ(std::string(node[1].str->ptr + 79996), "abab");
    free_arg(node);
    EXPECT_EQ(shape(op2(OP_REPEAT, text("abc"), num(1000000))),
              "REPEAT(LITERAL \"abc\", LITERAL 1000000)");
    EXPECT_EQ(shape(op2(OP_REPEAT, text("a"), num(3e9))),
              "REPEAT(LITERAL \"a\", LITERAL 3000000000)");
}

// With opt_w set, 3 == "abc" warns because the string side is not numeric, while "3" == 3 is
// silent.
TEST_F(ArgTest, FoldingWarnings) {
    opt_w = 1;
    std::string err = stderr_of([] { free_arg(op2(OP_EQ, num(3), text("abc"))); });
    EXPECT_NE(err.find("Possible use of == on string value"), std::string::npos) << err;
    err = stderr_of([] { free_arg(op2(OP_EQ, text("3"), num(3))); });
    EXPECT_EQ(err, "");
    // The count is checked even when the repeated operand is not constant.
    err = stderr_of([] { free_arg(op2(OP_REPEAT, var("x"), text("abc"))); });
    EXPECT_NE(err.find("Right operand of x is not numeric"), std::string::npos) << err;
    // A leading space still counts as numeric: " 2" gives no warning.
    err = stderr_of([] { free_arg(op2(OP_REPEAT, var("x"), text(" 2"))); });
    EXPECT_EQ(err, "");
    opt_w = 0;
    // With opt_w off, the same two expressions print nothing and add no error, so these warnings
    // never count as errors.
    err = stderr_of([] {
        free_arg(op2(OP_EQ, num(3), text("abc")));
        free_arg(op2(OP_REPEAT, var("x"), text("abc")));
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(error_count, 0);
}

// Some nodes are rewritten even though nothing folds. With a literal subscript of 0 or more, AELEM
// becomes a one-operand ITEM naming the array and index; a negative subscript keeps the AELEM.
TEST_F(ArgTest, NodesThatChangeWithoutFolding) {
    Stab* a = sym("a");
    stab_array(a);
    EXPECT_EQ(shape(op2(OP_AELEM, new_item(A_STAB, a), num(3))), "ITEM(ARYSTAB a[3])");
    EXPECT_EQ(shape(op2(OP_AELEM, new_item(A_STAB, a), num(32766))), "ITEM(ARYSTAB a[32766])");
    EXPECT_EQ(shape(op2(OP_AELEM, new_item(A_STAB, a), num(-1))), "AELEM(~STAB a, LITERAL -1)");
    // Large subscripts such as 150000 are still taken as constants. For 4294967297, wrapping gives
    // 4294967297 - 4294967296 = 1.
    EXPECT_EQ(shape(op2(OP_AELEM, new_item(A_STAB, a), num(150000))), "ITEM(ARYSTAB a[150000])");
    EXPECT_EQ(shape(op2(OP_AELEM, new_item(A_STAB, a), num(4294967297.0))),
              "ITEM(ARYSTAB a[1])"); // wraps to 32 bits as the run-time subscript does
    Arg* elem = op2(OP_AELEM, new_item(A_STAB, a), num(3));
    EXPECT_EQ(elem->count, 1);
    free_arg(elem);

    // length of a plain scalar becomes a single LENSTAB item.
    EXPECT_EQ(shape(new_op_node(OP_LENGTH, 1, var("x"))), "ITEM(LENSTAB x)");

    // The blocks are stand-ins, so they are unhooked before the trees are freed.
    Cmd block{};
    // An eval whose operand is a block is renamed TRY, with the block held unevaluated. An eval of
    // a literal string becomes EVALONCE, and an eval of a variable stays EVAL.
    Arg* node = new_op_node(OP_EVAL, 1, new_cmd_item(&block));
    EXPECT_EQ(dump_arg(node), "TRY(~CMD)");
    node[1].ptr = nullptr;
    free_arg(node);
    node = op2(OP_SORT, new_cmd_item(&block), var("x"));
    EXPECT_EQ(dump_arg(node), "SORT(~CMD, STAB x)");
    node[1].ptr = nullptr;
    free_arg(node);
    EXPECT_EQ(shape(new_op_node(OP_EVAL, 1, text("1+1"))), "EVALONCE(LITERAL \"1+1\")");
    EXPECT_EQ(shape(new_op_node(OP_EVAL, 1, var("x"))), "EVAL(STAB x)");
}

TEST_F(ArgTest, OperandHoisting) {
    // Plain items are taken into the slot; their ITEM nodes disappear.
    EXPECT_EQ(shape(op2(OP_ADD, var("x"), var("y"))), "ADD(STAB x, STAB y)");
    // An lvalue item is hoisted as operand 1 (with its ++ flags), not as operand 2.
    Arg* inc =
        add_operand_flags(1, AF_POSTFIX | AF_INCR, mark_lvalue(new_op_node(OP_ITEM, 1, var("x"))));
    // The ITEM wrapper disappears: its LVAL and its increment flags move into slot 1 of the ADD.
    Arg* node = op2(OP_ADD, inc, num(1));
    EXPECT_EQ(dump_arg(node), "ADD(LVAL x, LITERAL 1)");
    EXPECT_EQ(node[1].flags & (AF_POSTFIX | AF_INCR), AF_POSTFIX | AF_INCR);
    free_arg(node);
    inc = add_operand_flags(1, AF_PREFIX, mark_lvalue(new_op_node(OP_ITEM, 1, var("x"))));
    // In slot 2 the same lvalue item is not hoisted; it stays a whole EXPR ITEM.
    EXPECT_EQ(shape(op2(OP_ADD, num(1), inc)), "ADD(LITERAL 1, EXPR ITEM(LVAL x))");
    // A read is hoisted only into an assignment.
    Stab* fh = sym("FH");
    // A READ item is taken into the slot only under an assignment; under CONCAT it stays wrapped
    // in an ITEM.
    EXPECT_EQ(shape(mark_lvalue(op2(OP_ASSIGN, var("x"), new_item(A_READ, fh)))),
              "ASSIGN(LVAL x, READ FH)");
    EXPECT_EQ(shape(op2(OP_CONCAT, var("x"), new_item(A_READ, fh))),
              "CONCAT(STAB x, EXPR ITEM(READ FH))");
    // $x .= <FH> reads straight onto the end of $x.
    EXPECT_EQ(shape(fold_append_read(mark_lvalue(op2(OP_CONCAT, var("x"), new_item(A_READ, fh))))),
              "RCAT(LVAL x, READ FH)");
    // Operand 3 and up take only the plain kinds.
    EXPECT_EQ(shape(new_op_node(OP_SUBSTR, 3, var("s"), num(1), var("n"))),
              "SUBSTR(STAB s, LITERAL 1, STAB n)");
    EXPECT_EQ(shape(new_op_node(OP_SUBSTR, 3, var("s"), num(1), new_item(A_READ, fh))),
              "SUBSTR(STAB s, LITERAL 1, EXPR ITEM(READ FH))");
    // A null operand stays empty.
    EXPECT_EQ(shape(new_op_node(OP_FLIP_OR_RANGE, 4, var("a"), var("b"), nullptr, nullptr)),
              "FLIP_OR_RANGE(STAB a, ~STAB b, ~A_NULL, ~A_NULL)");
}

// A flattened list has no result value of its own, and each of its elements carries AF_LISTOK.
TEST_F(ArgTest, ListFlattening) {
    Arg* l = list({var("a"), num(1), var("b")});
    EXPECT_EQ(dump_arg(l), "LIST(STAB a, LITERAL 1, STAB b)");
    EXPECT_EQ(l->result, nullptr);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(l[i].flags & AF_LISTOK, AF_LISTOK);
    free_arg(l);
    // A parenthesised list inside stays one element.
    EXPECT_EQ(shape(list({var("a"), list({var("b"), var("c")})})),
              "LIST(STAB a, EXPR LIST(STAB b, STAB c))");
    // A null input still gives a LIST, one with no elements.
    EXPECT_EQ(shape(flatten_list(nullptr)), "LIST()");
    // A single element is marked list-like; wrap_list then makes the LIST.
    Arg* one = flatten_list(var("a"));
    EXPECT_EQ(one->flags & AF_LISTISH, AF_LISTISH);
    EXPECT_EQ(shape(wrap_list(one)), "LIST(STAB a)");
    Arg* plain = var("a");
    EXPECT_EQ(wrap_list(plain), plain);
    free_arg(plain);
    // Multi-part hash keys are joined with $;.
    EXPECT_EQ(shape(join_subscripts(op2(OP_COMMA, num(1), num(2)))),
              "JOIN(STAB ;, EXPR LIST(LITERAL 1, LITERAL 2))");
    EXPECT_EQ(shape(join_subscripts(num(1))), "ITEM(LITERAL 1)");
    // The op decides the shape: PRINTF keeps a one-element LIST, while PRINT reduces it to an
    // ITEM.
    EXPECT_EQ(shape(list_arg_for_op(OP_PRINTF, flatten_list(var("x")))), "LIST(STAB x)");
    EXPECT_EQ(shape(list_arg_for_op(OP_PRINT, flatten_list(var("x")))), "ITEM(STAB x)");
    // return unwraps an item that only carries an array or a list.
    EXPECT_EQ(shape(list_arg_for_op(OP_RETURN, new_op_node(OP_ITEM, 1, array("a")))),
              "ARRAY(~STAB a)");
    EXPECT_EQ(shape(list_arg_for_op(OP_RETURN, new_op_node(OP_ITEM, 1, flatten_list(array("a"))))),
              "LIST(EXPR ARRAY(~STAB a))");
    // A slice in a PRINT list keeps the LIST around it.
    EXPECT_EQ(shape(list_arg_for_op(OP_PRINT, flatten_list(op2(OP_ASLICE, var("a"), var("i"))))),
              "LIST(EXPR ASLICE(~STAB a, STAB i))");
}

// Each target kind maps to its own target form. A scalar becomes LVAL, and $#a becomes LARYLEN. An
// element with a literal subscript becomes LARYSTAB a[2], one with a variable subscript becomes
// LAELEM, a hash element becomes LHELEM, and a glob becomes LSTAR.
TEST_F(ArgTest, LvalueTargets) {
    EXPECT_EQ(shape(assign(var("x"), num(1))), "ASSIGN(LVAL x, LITERAL 1)");
    Stab* a = sym("a");
    stab_array(a);
    EXPECT_EQ(shape(assign(new_item(A_ARYLEN, a), num(1))), "ASSIGN(LARYLEN a, LITERAL 1)");
    EXPECT_EQ(shape(assign(op2(OP_AELEM, new_item(A_STAB, a), num(2)), num(1))),
              "ASSIGN(LARYSTAB a[2], LITERAL 1)");
    EXPECT_EQ(shape(assign(op2(OP_AELEM, new_item(A_STAB, a), var("i")), num(1))),
              "ASSIGN(LEXPR LAELEM(~STAB a, STAB i), LITERAL 1)");
    EXPECT_EQ(shape(assign(hash_elem("h", text("k")), num(1))),
              "ASSIGN(LEXPR LHELEM(~STAB h, LITERAL \"k\"), LITERAL 1)");
    EXPECT_EQ(shape(assign(new_item(A_STAR, sym("g")), var("x"))), "ASSIGN(LSTAR g, STAB x)");
    // defined leaves an element readable.
    EXPECT_EQ(shape(mark_lvalue(new_op_node(OP_DEFINED, 1, hash_elem("h", text("k"))))),
              "DEFINED(LEXPR HELEM(~STAB h, LITERAL \"k\"))");
    // defined &f does not call f.
    Arg* call = op2(OP_SUBR, new_item(A_WORD, sym("f")), nullptr);
    EXPECT_EQ(shape(mark_lvalue(new_op_node(OP_DEFINED, 1, call))),
              "DEFINED(~EXPR SUBR(~WORD f, A_NULL))");
    // A list assignment marks every element.
    Arg* node = assign(list({var("p"), array("a")}), list({num(1), num(2)}));
    EXPECT_EQ(dump_arg(node),
              "ASSIGN(LEXPR LIST(LVAL p, LEXPR LARRAY(~STAB a)), EXPR LIST(LITERAL 1, LITERAL 2))");
    EXPECT_EQ(node[1].flags & AF_LISTOK, AF_LISTOK);
    EXPECT_EQ(node[2].flags & AF_LISTOK, AF_LISTOK);
    free_arg(node);
    // An array target is a list assignment.
    node = assign(array("a"), list({num(1), num(2)}));
    EXPECT_EQ(dump_arg(node), "ASSIGN(LEXPR LARRAY(~STAB a), EXPR LIST(LITERAL 1, LITERAL 2))");
    EXPECT_EQ(node[1].flags & AF_LISTOK, AF_LISTOK);
    EXPECT_EQ(node[2].flags & AF_LISTOK, AF_LISTOK);
    free_arg(node);
    // None of the targets above may report an error.
    EXPECT_EQ(error_count, 0);
}

// range_str views the SUBSTR target's result as a RangeStr. Filling offset 1, length 2 and the
// text "bc" writes to every field of that record.
TEST_F(ArgTest, SubstrTargetRecordsItsRange) {
    Arg* node = assign(new_op_node(OP_SUBSTR, 3, var("s"), num(1), num(2)), text("x"));
    ASSERT_EQ(dump_arg(node), "ASSIGN(LEXPR SUBSTR(LVAL s, LITERAL 1, LITERAL 2), LITERAL \"x\")");
    // The result value has room for the range (the sanitizer build checks the size).
    RangeStr* r = range_str(node[1].arg->result);
    r->offset = 1;
    r->length = 2;
    str_set_text(&r->str, "bc");
    EXPECT_EQ(r->offset + r->length, 3);
    free_arg(node);
}

// Each bad target reports exactly one error, so error_count must rise by one per case, in order.
TEST_F(ArgTest, LvalueErrors) {
    struct Case {
        Arg* (*build)();
        const char* message;
    };
    const Case cases[] = {
        {[] { return assign(num(1), num(2)); }, "Illegal item (LITERAL) as lvalue"},
        {[] { return assign(new_item(A_DOUBLEQUOTE, str_from_text("a$x", 0)), num(2)); },
         "Illegal item (DOUBLEQUOTE) as lvalue"},
        {[] { return assign(op2(OP_SUBR, new_item(A_WORD, sym("f")), nullptr), num(2)); },
         "Illegal expression (SUBR) as lvalue"},
        {[] { return assign(op2(OP_ADD, var("x"), var("y")), num(2)); },
         "Illegal expression (ADD) as lvalue"},
        {[] {
             // In a list target each element is checked alone; here the literal 1 is the one
             // reported.
             return assign(list({var("a"), num(1)}), list({num(1), num(2)}));
         },
         "Illegal item (LITERAL) as lvalue"},
        {[] {
             // Inside a list the ADD has already been wrapped as an expression, so the message
             // names LEXPR rather than ADD.
             return assign(list({var("a"), op2(OP_ADD, var("x"), var("y"))}),
                           list({num(1), num(2)}));
         },
         "Illegal item (LEXPR) as lvalue"},
        {[] { return new_match_node(OP_SUBST, text("abc"), nullptr); }, "Illegal lvalue"},
    };
    // Running total matched against error_count, which the fixture does not reset between cases.
    int expected = 0;
    for (const Case& c : cases) {
        std::string err = stderr_of([&] { free_arg(c.build()); });
        EXPECT_NE(err.find(c.message), std::string::npos) << c.message << " / " << err;
        EXPECT_EQ(error_count, ++expected) << c.message;
    }
    // After the error the operand is left as it was.
    std::string err = stderr_of([] {
        EXPECT_EQ(shape(assign(op2(OP_ADD, var("x"), var("y")), num(2))),
                  "ASSIGN(EXPR ADD(STAB x, STAB y), LITERAL 2)");
    });
    EXPECT_NE(err.find("Illegal expression (ADD) as lvalue"), std::string::npos);
}

// AF_SHARED marks a list assignment whose right side may read what the left side writes. It is set
// for a swap, for $_ on the right, for the same array element or array on both sides, for a call
// or block, and for a variable named in an interpolated string.
TEST_F(ArgTest, SharedSidesOfListAssignment) {
    auto shared = [](Arg* node) {
        bool s = node->flags & AF_SHARED;
        free_arg(node);
        return s;
    };
    // Swaps must copy the right side first; unrelated variables need not.
    EXPECT_TRUE(shared(assign(list({var("a"), var("b")}), list({var("b"), var("a")}))));
    EXPECT_FALSE(shared(assign(list({var("a"), var("b")}), list({var("c"), var("d")}))));
    // The default variable is always counted as shared.
    EXPECT_TRUE(shared(assign(list({var("a"), var("b")}), list({num(1), var("_")}))));
    // Constant-subscript elements name their array.
    Stab* a = sym("a");
    stab_array(a);
    // Elements with literal subscripts are compared by their array, so a[0] and a[1] on both sides
    // count as shared.
    auto elem = [a](int i) { return op2(OP_AELEM, new_item(A_STAB, a), num(i)); };
    EXPECT_TRUE(shared(assign(list({elem(0), elem(1)}), list({elem(1), elem(0)}))));
    EXPECT_TRUE(shared(assign(array("a"), list({num(1), array("a")}))));
    EXPECT_FALSE(shared(assign(array("a"), list({num(1), array("z")}))));
    // A call or a block may touch anything.
    Cmd block{};
    EXPECT_TRUE(shared(assign(list({var("a"), var("b")}),
                              list({op2(OP_SUBR, new_item(A_WORD, sym("f")), nullptr)}))));
    Arg* with_block = assign(list({var("a"), var("b")}), list({num(1), new_item(A_CMD, &block)}));
    EXPECT_TRUE(with_block->flags & AF_SHARED);
    // Index path: [2] is the ASSIGN's right operand, .arg its LIST, and [2] of that LIST the A_CMD
    // element after the literal 1. Clearing it keeps free_arg away from the local block.
    with_block[2].arg[2].ptr = nullptr; // the block is not really a statement list
    free_arg(with_block);
    // Variables named inside an interpolated string count.
    EXPECT_TRUE(shared(assign(list({var("a"), var("b")}),
                              list({new_item(A_DOUBLEQUOTE, str_from_text("x $a y", 0))}))));
    // An escaped "\$a" names no variable, so the sides stay unshared.
    EXPECT_FALSE(shared(assign(list({var("a"), var("b")}),
                               list({new_item(A_DOUBLEQUOTE, str_from_text("x \\$a y", 0))}))));
}

// With two scalar targets, split's third slot, null when built, receives the literal 3. An array
// among the targets leaves the slot empty.
TEST_F(ArgTest, ListTargetLimitsSplit) {
    // ($a, $b) = split ... splits into at most three fields.
    Arg* split = new_op_node(OP_SPLIT, 3, var("_"), nullptr, nullptr);
    Arg* node = assign(list({var("a"), var("b")}), split);
    ASSERT_EQ(node->op, OP_ASSIGN);
    // type may carry flag bits besides the kind, so it is masked before the comparison.
    ASSERT_EQ(node[2].type & A_MASK, A_EXPR);
    Arg* s = node[2].arg;
    ASSERT_EQ(s->op, OP_SPLIT);
    EXPECT_EQ(s[3].type, A_LITERAL);
    EXPECT_EQ(str_num(s[3].str), 3);
    free_arg(node);
    // With an array among the targets the split is not limited.
    split = new_op_node(OP_SPLIT, 3, var("_"), nullptr, nullptr);
    node = assign(list({var("a"), array("r")}), split);
    EXPECT_EQ(node[2].arg[3].type & A_MASK, A_NULL);
    free_arg(node);
}

// Built in the grammar's order: flatten the comma, wrap it as a LIST, mark it local, put it in a
// one-operand ASSIGN, mark that local, then mark it as an lvalue.
TEST_F(ArgTest, LocalListAssignment) {
    // local($a, $b) = (1, 2), built as the grammar does.
    Arg* local = mark_lvalue(mark_local(new_op_node(
        OP_ASSIGN, 1, mark_local(wrap_list(flatten_list(op2(OP_COMMA, var("a"), var("b"))))))));
    EXPECT_EQ(dump_arg(local), "ASSIGN(LEXPR LIST(LVAL a, LVAL b))");
    // A list operand is what makes the one-operand assignment a local at run time.
    EXPECT_EQ(local[1].flags & AF_LISTOK, AF_LISTOK);
    // The assign helper renames the one-operand ASSIGN to ITEM, so its LIST becomes the target,
    // and the new node carries AF_LOCALIZE.
    Arg* node = assign(local, list({num(1), num(2)}));
    EXPECT_EQ(dump_arg(node),
              "ASSIGN(LEXPR LIST(LVAL a, LVAL b), EXPR LIST(LITERAL 1, LITERAL 2))");
    EXPECT_TRUE(node->flags & AF_LOCALIZE);
    free_arg(node);
    // An element that a local list already marked can be assigned to.
    Stab* h = sym("h");
    stab_hash(h);
    local = mark_lvalue(mark_local(
        new_op_node(OP_ASSIGN, 1, mark_local(wrap_list(flatten_list(hash_elem("h", text("k"))))))));
    // No error may be counted here: the element marked by the local list is accepted as a target.
    node = assign(local, num(1));
    EXPECT_EQ(error_count, 0);
    free_arg(node);
}

// fix_lvalue_fn wraps @a for DEFINED as an unevaluated LEXPR item, and mark_lvalue later turns the
// ARRAY into LARRAY.
TEST_F(ArgTest, DefinedAndUndefOperands) {
    // defined @a: the array is passed unevaluated, as a target.
    Arg* arg = fix_lvalue_fn(OP_DEFINED, array("a"));
    EXPECT_EQ(dump_arg(arg), "ITEM(~LEXPR ARRAY(~STAB a))");
    EXPECT_EQ(shape(mark_lvalue(new_op_node(OP_DEFINED, 1, arg))),
              "DEFINED(~LEXPR LARRAY(~STAB a))");
    Arg* x = var("x");
    // For LENGTH the operand comes back as the same pointer, unwrapped.
    EXPECT_EQ(fix_lvalue_fn(OP_LENGTH, x), x);
    free_arg(x);
}

// A pattern node as the pattern scanner leaves it: bound to $_.
Arg* scanned(int op, Spat** spat_out = nullptr) {
    // The optional out-pointer lets a test inspect the Spat after the match node has taken it.
    Spat* spat = new_spat();
    if (spat_out) *spat_out = spat;
    Arg* node = new_match_node(op, var("_"), spat);
    return node;
}

// bind_pattern replaces the $_ target with the given expression and keeps the same Spat. A
// substitution target goes through the lvalue rules, and binding with OP_NMATCH turns SUBST into
// NSUBST.
TEST_F(ArgTest, BindingPatterns) {
    Spat* spat;
    Arg* node = bind_pattern(OP_NMATCH, var("x"), scanned(OP_MATCH, &spat));
    EXPECT_EQ(dump_arg(node), "NMATCH(STAB x, ~SPAT)");
    EXPECT_EQ(node[2].spat, spat);
    free_arg(node);
    // A substitution's target becomes an lvalue; !~ negates it.
    EXPECT_EQ(shape(bind_pattern(OP_MATCH, var("x"), scanned(OP_SUBST))), "SUBST(LVAL x, ~SPAT)");
    EXPECT_EQ(shape(bind_pattern(OP_NMATCH, hash_elem("h", text("k")), scanned(OP_SUBST))),
              "NSUBST(LEXPR LHELEM(~STAB h, LITERAL \"k\"), ~SPAT)");
    std::string err = stderr_of([] {
        free_arg(bind_pattern(OP_MATCH, op2(OP_ADD, var("x"), var("y")), scanned(OP_SUBST)));
    });
    EXPECT_NE(err.find("Illegal expression (ADD) as lvalue"), std::string::npos) << err;
    EXPECT_EQ(error_count, 1);
    // Anything else on the right gives the pattern at run time.
    node = bind_pattern(OP_MATCH, var("x"), var("re"));
    EXPECT_EQ(dump_arg(node), "MATCH(STAB x, ~SPAT)");
    EXPECT_EQ(dump_arg(node[2].spat->runtime), "ITEM(STAB re)");
    EXPECT_EQ(cur_package->patterns, node[2].spat);
    free_arg(node);
    // So does a pattern already bound to another target.
    node = bind_pattern(OP_MATCH, var("x"), bind_pattern(OP_MATCH, var("y"), scanned(OP_MATCH)));
    EXPECT_EQ(dump_arg(node[2].spat->runtime), "MATCH(STAB y, ~SPAT)");
    free_arg(node);
    // A null right side gives a null result.
    EXPECT_EQ(bind_pattern(OP_MATCH, var("x"), nullptr), nullptr);
}

// repl receives an item for the symbol passed first to build_split. With PF_SCAN alone, short_str
// is dropped; with PF_WHOLE also set, it is kept.
TEST_F(ArgTest, BuildingSplit) {
    Spat* spat;
    Arg* match = scanned(OP_MATCH, &spat);
    spat->short_str = str_from_text(",", 1);
    spat->flags = PF_SCAN;
    Arg* node = build_split(sym("_"), match, nullptr);
    EXPECT_EQ(dump_arg(node), "SPLIT(STAB _, ~SPAT, A_NULL)");
    EXPECT_EQ(dump_arg(spat->repl), "ITEM(STAB _)");
    // Only a pattern that is one constant string keeps its constant.
    EXPECT_EQ(spat->short_str, nullptr);
    free_arg(node);

    match = scanned(OP_MATCH, &spat);
    spat->short_str = str_from_text(",", 1);
    spat->flags = PF_SCAN | PF_WHOLE;
    node = bind_pattern(OP_MATCH, var("s"), build_split(sym("_"), match, num(3)));
    EXPECT_EQ(dump_arg(node), "SPLIT(STAB s, ~SPAT, LITERAL 3)");
    EXPECT_NE(spat->short_str, nullptr);
    free_arg(node);

    // A plain variable as the pattern is moved into a new Spat's runtime, and the limit expression
    // fills slot 3.
    node = build_split(sym("_"), var("re"), op2(OP_ADD, var("n"), num(1)));
    EXPECT_EQ(dump_arg(node), "SPLIT(STAB _, ~SPAT, EXPR ADD(STAB n, LITERAL 1))");
    EXPECT_EQ(dump_arg(node[2].spat->runtime), "ITEM(STAB re)");
    free_arg(node);
}

// Assigning a split to an array collapses into the SPLIT node itself: repl is set to the array and
// PF_ONCE is added. This also holds when the split is bound to another subject.
TEST_F(ArgTest, SplitIntoAnArrayStoresDirectly) {
    // @F = split(...) on $_ or another variable: the split fills @F itself.
    Spat* spat;
    Arg* node = assign(array("F"), build_split(sym("_"), scanned(OP_MATCH, &spat), nullptr));
    EXPECT_EQ(dump_arg(node), "SPLIT(STAB _, ~SPAT, A_NULL)");
    EXPECT_EQ(dump_arg(spat->repl), "ITEM(STAB F)");
    EXPECT_TRUE(spat->flags & PF_ONCE);
    free_arg(node);
    node = assign(array("F"), bind_pattern(OP_MATCH, var("line"),
                                           build_split(sym("_"), scanned(OP_MATCH), nullptr)));
    EXPECT_EQ(dump_arg(node), "SPLIT(STAB line, ~SPAT, A_NULL)");
    free_arg(node);
    // Not when the split reads the array's own variables: its subject, pattern or limit.
    EXPECT_EQ(
        shape(assign(array("a"), bind_pattern(OP_MATCH, var("a"),
                                              build_split(sym("_"), scanned(OP_MATCH), nullptr)))),
        "ASSIGN(LEXPR LARRAY(~STAB a), EXPR SPLIT(STAB a, ~SPAT, A_NULL))");
    EXPECT_EQ(shape(assign(array("a"), build_split(sym("_"), scanned(OP_MATCH), var("a")))),
              "ASSIGN(LEXPR LARRAY(~STAB a), EXPR SPLIT(STAB _, ~SPAT, STAB a))");
    EXPECT_EQ(shape(assign(array("a"), build_split(sym("_"), var("a"), nullptr))),
              "ASSIGN(LEXPR LARRAY(~STAB a), EXPR SPLIT(STAB _, ~SPAT, A_NULL))");
}

} // namespace
