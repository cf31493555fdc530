// Symbols and packages: creation, resolution across packages with the ' separator, names
// that always live in main, digit names, file symbols, the typo check, generated names,
// glob values, discarding and reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "data/stab.h"
#include "driver/tarn.h"
#include "exec/exec.h"
#include "front/spat.h"
#include "lib/io.h"
#include "tree/cmd.h"
#include "tree/define.h"

namespace {

// Builds the string from an explicit pointer and length rather than a terminator, so comparisons
// see exactly str_length bytes.
std::string text_of(Str* s) {
    return std::string(str_get(s), str_length(s));
}

// Frees a package table with its symbols, their slots and nested package tables.
void release_table(Hash* t) {
    hash_iter_init(t);
    while (HashEntry* e = hash_iter_next(t)) {
        Stab* s = hash_iter_value(e);
        // Entries without a full symbol body have nothing to release.
        if (!s->ptr || s->len != STAB_BODY_LEN) continue;
        StabBody* b = stab_body(s);
        // A coeff_count of 0 marks a package table, as PackagesAreSymbolTablesOfUnderscoreSymbols
        // expects. Such a table is released recursively and the pointer cleared before the symbol
        // is discarded.
        if (b->hash && b->hash->coeff_count == 0) {
            release_table(b->hash);
            b->hash = nullptr;
        }
        stab_discard(s); // leaves a fresh body: release that too
        str_free(stab_body(s)->val);
        free(s->ptr);
        s->ptr = nullptr;
        s->size = 0;
        s->len = 0;
    }
    // Package tables carry a name made with save_text, freed here along with the table.
    free(t->name);
    hash_free(t);
}

class StabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_main_ = main_table;
        saved_package_ = cur_package;
        saved_cmd_ = cur_cmd;
        saved_handle_ = io_state.last_read_handle;
        io_state.last_read_handle = nullptr;
        main_table = hash_new(0);
        main_table->name = save_text("main");
        cur_package = main_table;
        compiling_cmd.line = 0;
        cur_cmd = &compiling_cmd;
        opt_w = 0;
        opt_d = 0;
    }
    void TearDown() override {
        // Releases every symbol and nested package reachable from main before the old globals
        // return.
        release_table(main_table);
        main_table = saved_main_;
        cur_package = saved_package_;
        cur_cmd = saved_cmd_;
        io_state.last_read_handle = saved_handle_;
        opt_d = 0;
    }
    // The package table of `name`, created through a lookup of one of its symbols.
    static Hash* package(const char* name) {
        // For "P" this creates "P'probe"; the table that symbol lands in is P's package table.
        std::string probe = std::string(name) + "'probe";
        return stab_table(stab_lookup(probe.c_str(), 1));
    }
    static std::string full_name(Stab* s) {
        Str* out = str_new(0);
        stab_full_name(out, s);
        std::string r = text_of(out);
        str_free(out);
        return r;
    }

  private:
    Hash* saved_main_;
    Hash* saved_package_;
    Cmd* saved_cmd_;
    Stab* saved_handle_;
};

TEST_F(StabTest, CreationMakesABody) {
    EXPECT_EQ(nullptr, stab_lookup("x", 0));
    // A created symbol records the current command's line in its body, here 17.
    compiling_cmd.line = 17;
    Stab* x = stab_lookup("x", 1);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(STAB_BODY_LEN, x->len);
    // Four bytes, so the marker's terminating NUL is compared too.
    EXPECT_EQ(0, memcmp(x->ptr, "StB", 4));
    EXPECT_TRUE(x->flags & SF_VALID);
    EXPECT_FALSE(x->flags & SF_MULTI);
    StabBody* b = stab_body(x);
    ASSERT_NE(nullptr, b->val);
    EXPECT_EQ(0, b->val->flags);
    EXPECT_EQ(x, b->self);
    EXPECT_EQ(17, b->line);
    EXPECT_EQ(nullptr, b->array);
    EXPECT_EQ(nullptr, b->hash);
    EXPECT_EQ(nullptr, b->io);
    EXPECT_EQ(0, b->body_flags);
    ASSERT_NE(nullptr, x->link);
    EXPECT_EQ('*', x->link->tag);
    EXPECT_EQ(x, x->link->owner.stab);
    EXPECT_EQ(main_table, stab_table(x));
    EXPECT_STREQ("x", stab_name(x));
    EXPECT_TRUE(str_is_glob(x));

    // A plain lookup of an existing name sets SF_MULTI, while STAB_ADD_MULTI sets the flag at
    // creation.
    EXPECT_EQ(x, stab_lookup("x", 0));
    EXPECT_TRUE(x->flags & SF_MULTI) << "a second reference exempts it from the typo check";
    EXPECT_TRUE(stab_lookup("y", STAB_ADD_MULTI)->flags & SF_MULTI);

    // Both slots are made on first use and the same pointer is returned afterwards. A symbol's
    // hash gets HASH_COEFF_COUNT, whereas package tables have 0.
    Array* a = stab_array(x);
    EXPECT_EQ(a, stab_array(x));
    EXPECT_EQ(x, a->length_value->link->owner.stab);
    Hash* h = stab_hash(x);
    EXPECT_EQ(h, stab_hash(x));
    EXPECT_EQ(HASH_COEFF_COUNT, h->coeff_count);
}

TEST_F(StabTest, PackagesAreSymbolTablesOfUnderscoreSymbols) {
    // "P'x" creates the symbol "_P" in main, whose hash is P's table, named "P", with x inside it.
    Stab* px = stab_lookup("P'x", 1);
    Stab* pkg = stab_lookup("_P", 0);
    ASSERT_NE(nullptr, pkg);
    Hash* p = stab_body(pkg)->hash;
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->coeff_count);
    EXPECT_STREQ("P", p->name);
    EXPECT_EQ(p, stab_table(px));
    EXPECT_STREQ("x", stab_name(px));
    EXPECT_NE(px, stab_lookup("x", 1)) << "the plain name is main's";
    EXPECT_EQ("P'x", full_name(px));
    EXPECT_EQ("main'x", full_name(stab_lookup("x", 0)));

    // Each level gets an underscore symbol in the table above: "_B" lives in A's table, and B's
    // table is named "A'B".
    Stab* nested = stab_lookup("A'B'x", 1);
    Stab* b_sym = stab_lookup("A'_B", 0);
    ASSERT_NE(nullptr, b_sym);
    EXPECT_EQ(stab_body(b_sym)->hash, stab_table(nested));
    EXPECT_STREQ("A'B", stab_table(nested)->name);
    EXPECT_EQ("A'B'x", full_name(nested));
    EXPECT_EQ(nested, stab_lookup("A'B'x", 0));
}

TEST_F(StabTest, QuoteRules) {
    Hash* p = package("P");
    cur_package = p;
    // With cur_package set to P, a leading quote still selects main.
    Stab* main_x = stab_lookup("'x", 1);
    EXPECT_EQ(main_table, stab_table(main_x)) << "a leading quote names main";
    EXPECT_STREQ("x", stab_name(main_x));
    Stab* quote = stab_lookup("'", 1);
    EXPECT_EQ(main_table, stab_table(quote)) << "the lone quote is a punctuation name";
    EXPECT_STREQ("'", stab_name(quote));
    Stab* trailing = stab_lookup("x'", 1);
    EXPECT_EQ(p, stab_table(trailing)) << "no character follows the quote";
    EXPECT_STREQ("x'", stab_name(trailing));
    // A non-creating lookup returns null, yet the package symbol "_Q" exists afterwards.
    EXPECT_EQ(nullptr, stab_lookup("Q'never", 0));
    EXPECT_NE(nullptr, stab_lookup("_Q", 0)) << "the package symbol itself is created";
}

// The listed names resolve to main whatever the package. Case counts, so "Env" and "Stdin" stay in
// P, and a leading underscore, as in "_private", also selects main.
TEST_F(StabTest, SomeNamesAlwaysLiveInMain) {
    Hash* p = package("P");
    const char* in_main[] = {"ENV", "ARGV",    "STDIN", "STDOUT", "STDERR", "SIG",
                             "INC", "ARGVOUT", "_",     "1",      "/",      "_private"};
    const char* in_p[] = {"Env", "foo", "ENVX", "Stdin"};
    // While compiling the current package decides; at run time the statement's package.
    Cmd running{};
    running.package = p;
    // The first pass makes P current through cur_package while compiling. The second sets
    // cur_package to main but runs a command whose package is P, so the command's package decides.
    for (Cmd* cmd : {&compiling_cmd, &running}) {
        cur_package = cmd == &compiling_cmd ? p : main_table;
        cur_cmd = cmd;
        for (const char* name : in_main)
            EXPECT_EQ(main_table, stab_table(stab_lookup(name, 1))) << name;
        for (const char* name : in_p)
            EXPECT_EQ(p, stab_table(stab_lookup(name, 1))) << name;
    }
    // Returns cur_cmd from the local `running` before it goes out of scope.
    cur_cmd = &compiling_cmd;
}

// Names made of digits get SB_VMAGIC and a tag-0 descriptor owned by the symbol, but "0" gets
// neither.
TEST_F(StabTest, DigitNamesAreMagic) {
    Stab* one = stab_lookup("1", 1);
    EXPECT_TRUE(stab_body(one)->body_flags & SB_VMAGIC);
    ASSERT_NE(nullptr, stab_val(one)->link);
    EXPECT_EQ(0, stab_val(one)->link->tag);
    EXPECT_EQ(one, stab_val(one)->link->owner.stab);
    EXPECT_TRUE(stab_body(stab_lookup("23", 1))->body_flags & SB_VMAGIC);
    Stab* zero = stab_lookup("0", 1);
    EXPECT_FALSE(stab_body(zero)->body_flags & SB_VMAGIC);
    EXPECT_EQ(nullptr, stab_val(zero)->link);
}

TEST_F(StabTest, SourceFileSymbols) {
    cur_package = package("P");
    // File symbols go to main under "_<" plus the file name, and their scalar holds the name. With
    // opt_d, a source-line array and a breakpoint hash are also made.
    Stab* f = stab_file("it's.tn");
    EXPECT_EQ(main_table, stab_table(f));
    EXPECT_STREQ("_<it's.tn", stab_name(f)) << "a quote in a file name separates nothing";
    EXPECT_EQ("it's.tn", text_of(stab_val(f)));
    EXPECT_EQ(nullptr, stab_body(f)->array);
    opt_d = 1;
    Stab* g = stab_file("prog.tn");
    EXPECT_NE(nullptr, stab_body(g)->array) << "source lines under -d";
    EXPECT_NE(nullptr, stab_body(g)->hash) << "breakpoints under -d";
    EXPECT_EQ(f, stab_file("it's.tn"));
}

// Only main symbols referenced once, whose first letter is in the given range, are reported.
// "banana" was seen twice, and "alone" is in P. The "_P" symbol made by package("P") begins with
// '_', which lies outside both ranges.
TEST_F(StabTest, TypoCheckWarnsAboutSingleReferences) {
    stab_lookup("apple", 1);
    stab_lookup("banana", 1);
    stab_lookup("banana", 1);
    stab_lookup("Zed", 1);
    cur_package = package("P");
    stab_lookup("alone", 1); // in P: not checked
    testing::internal::CaptureStderr();
    stab_typo_check('a', 'z');
    EXPECT_EQ("Possible typo: \"apple\".\n", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    stab_typo_check('A', 'Z');
    EXPECT_EQ("Possible typo: \"Zed\".\n", testing::internal::GetCapturedStderr());
}

TEST_F(StabTest, GeneratedNamesCount) {
    // Names are "_GEN_" plus a counter that rises by one per call, and the symbols are created in
    // main.
    Stab* first = stab_generate();
    Stab* second = stab_generate();
    std::string a = stab_name(first);
    std::string b = stab_name(second);
    ASSERT_EQ(0u, a.rfind("_GEN_", 0));
    ASSERT_EQ(0u, b.rfind("_GEN_", 0));
    EXPECT_EQ(std::stoi(a.substr(5)) + 1, std::stoi(b.substr(5)));
    EXPECT_EQ(main_table, stab_table(first));
    EXPECT_EQ(first, stab_lookup(a.c_str(), 0));
}

TEST_F(StabTest, GlobValuesCopyTheBody) {
    Stab* x = stab_lookup("x", 1);
    Stab* y = stab_lookup("y", 1);
    Str* x_val = stab_val(x);
    Str* v = str_new(0);
    // Copying a glob into a plain scalar gives it the symbol's body plus an 'X' descriptor holding
    // the name, from which the effective name "main'x" is built.
    str_copy(v, x);
    EXPECT_TRUE(str_is_glob(v));
    EXPECT_EQ(x, stab_body(v)->self);
    ASSERT_NE(nullptr, v->link);
    EXPECT_EQ('X', v->link->tag);
    EXPECT_STREQ("x", v->link->ptr);
    Str* name = str_new(0);
    stab_effective_name(name, v);
    EXPECT_EQ("main'x", text_of(name));

    str_copy(v, y);
    EXPECT_EQ(y, stab_body(v)->self);
    EXPECT_STREQ("y", v->link->ptr) << "the old X descriptor was replaced";

    // A symbol assigned a glob keeps its own name descriptor.
    str_copy(x, y);
    EXPECT_EQ('*', x->link->tag);
    EXPECT_STREQ("x", stab_name(x));
    EXPECT_EQ(stab_val(y), stab_val(x)) << "the two names share the slots";
    stab_effective_name(name, x);
    EXPECT_EQ("main'y", text_of(name));
    str_free(v);
    str_free(name);
    // Give x its own scalar back for the teardown.
    stab_body(x)->val = x_val;
    stab_body(x)->self = x;
}

TEST_F(StabTest, DiscardReleasesEverySlot) {
    Stab* s = stab_lookup("victim", 1);
    str_set_text(stab_val(s), "value");
    Str* old_val = stab_val(s);
    array_push(stab_array(s), str_from_num(1));
    hash_store(stab_hash(s), "k", 1, str_from_num(2), 0);
    stab_body(s)->io = stab_io_new();
    EXPECT_EQ(60, stab_body(s)->io->page_len);
    Sub* sub = static_cast<Sub*>(calloc(1, sizeof(Sub)));
    sub->save_list = array_new(nullptr);
    stab_body(s)->sub = sub;
    // Every slot is released and cleared, but a fresh undefined scalar and self remain, and the
    // symbol stays in its table.
    stab_discard(s);
    StabBody* b = stab_body(s);
    EXPECT_EQ(nullptr, b->array);
    EXPECT_EQ(nullptr, b->hash);
    EXPECT_EQ(nullptr, b->io);
    EXPECT_EQ(nullptr, b->sub);
    EXPECT_EQ(SS_FREE, old_val->state);
    ASSERT_NE(nullptr, b->val) << "compiled code may still name the symbol";
    EXPECT_EQ(0, b->val->flags);
    EXPECT_EQ(s, b->self);
    EXPECT_EQ(s, stab_lookup("victim", 0));
}

TEST_F(StabTest, ResetClearsNamesByFirstLetter) {
    Stab* apple = stab_lookup("apple", 1);
    str_set_text(stab_val(apple), "red");
    Stab* bag = stab_lookup("bag", 1);
    array_push(stab_array(bag), str_from_num(1));
    array_push(stab_array(bag), str_from_num(2));
    Stab* cat = stab_lookup("cat", 1);
    hash_store(stab_hash(cat), "k", 1, str_from_num(3), 0);
    Stab* age = stab_lookup("age", 1);
    str_set_num(stab_val(age), 5);
    Stab* upper = stab_lookup("Apple", 1);
    str_set_text(stab_val(upper), "green");
    Stab* dog = stab_lookup("dog", 1);
    str_set_text(stab_val(dog), "woof");

    // "a-c" selects apple, age, bag and cat. A text value becomes a defined empty string, a
    // number-only value becomes undefined, and arrays and hashes are emptied. Names starting with
    // other letters, including uppercase "Apple", are untouched.
    stab_reset("a-c", main_table);
    EXPECT_TRUE(stab_val(apple)->flags & SF_VALID);
    EXPECT_EQ("", text_of(stab_val(apple)));
    EXPECT_EQ(0, stab_val(apple)->num_ok);
    EXPECT_EQ(0, stab_val(age)->flags) << "a number-only value becomes undefined";
    EXPECT_EQ(0, stab_val(age)->num_ok);
    EXPECT_EQ(-1, stab_body(bag)->array->fill);
    EXPECT_EQ(0, stab_body(cat)->hash->fill);
    EXPECT_EQ("green", text_of(stab_val(upper)));
    EXPECT_EQ("woof", text_of(stab_val(dog)));

    // Without a dash the letters are taken one by one, so "d" resets dog.
    stab_reset("xd", main_table);
    EXPECT_EQ("", text_of(stab_val(dog)));
    stab_reset("\xe4", main_table); // codes above 127 select nothing
    EXPECT_EQ("green", text_of(stab_val(upper)));
}

TEST_F(StabTest, ResetOnlyTouchesTheGivenPackage) {
    Stab* mine = stab_lookup("P'apple", 1);
    str_set_text(stab_val(mine), "p");
    Stab* theirs = stab_lookup("apple", 1);
    str_set_text(stab_val(theirs), "main");
    // Only the table passed is scanned, so main's apple keeps its value.
    stab_reset("a", stab_table(mine));
    EXPECT_EQ("", text_of(stab_val(mine)));
    EXPECT_EQ("main", text_of(stab_val(theirs)));
}

TEST_F(StabTest, EmptyResetRearmsTheMatchOncePatternsOfThePackage) {
    Hash* p = package("P");
    Spat mine[2] = {};
    Spat theirs = {};
    mine[0].flags = PF_USED | PF_ONCE;
    mine[1].flags = PF_USED | PF_ONCE;
    mine[0].next = &mine[1];
    theirs.flags = PF_USED | PF_ONCE;
    // The pattern list of P is followed through next, and each pattern loses PF_USED while keeping
    // PF_ONCE. The patterns of main are not touched.
    p->patterns = &mine[0];
    main_table->patterns = &theirs;
    Stab* keep = stab_lookup("P'a", 1);
    str_set_text(stab_val(keep), "kept");
    stab_reset("", p);
    EXPECT_EQ(PF_ONCE, mine[0].flags);
    EXPECT_EQ(PF_ONCE, mine[1].flags);
    EXPECT_EQ(PF_USED | PF_ONCE, theirs.flags);
    EXPECT_EQ("kept", text_of(stab_val(keep))) << "no variable is reset";
    // The lists point at arrays on this test's stack, so they are detached before teardown.
    p->patterns = nullptr;
    main_table->patterns = nullptr;
}

TEST_F(StabTest, ResetKeepsPackageTables) {
    Stab* px = stab_lookup("P'x", 1);
    stab_reset("A-z", main_table); // the range holds '_', the first byte of "_P"
    // "_P" itself survives the reset, so P'x is still found.
    EXPECT_EQ(px, stab_lookup("P'x", 0));
}

} // namespace
