// The save stack: local scalars (nested, magical, dropped copies), lists, pointers and
// integers, arrays and hashes set aside, symbols cleared, call frames, and the panics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "data/stab.h"
#include "driver/tarn.h"
#include "exec/exec.h"
#include "exec/save.h"
#include "tree/cmd.h"
#include "tree/define.h"

namespace {

// Builds the string from an explicit pointer and length rather than a terminator, so comparisons
// see exactly str_length bytes.
std::string text_of(Str* s) {
    return std::string(str_get(s), str_length(s));
}

// Filled by record_magic while it is installed as magic_write_hook and cleared in SetUp. Each
// entry pairs the descriptor passed with a copy of the value's text taken at call time, so later
// changes to the scalar do not alter what was recorded.
std::vector<std::pair<Str*, std::string>> magic_calls;

void record_magic(Str* desc, Str* value) {
    magic_calls.emplace_back(desc, text_of(value));
}

// Each test gets an empty save stack and an empty main table. The fixture puts back the globals it
// replaced, and releases the symbols the test made through symbol().
class SaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The previous globals are kept first so TearDown can reinstate them. cur_package is then
        // pointed at the new table, so lookups create their symbols there.
        saved_stack_ = save_stack;
        saved_main_ = main_table;
        saved_cmd_ = cur_cmd;
        saved_default_ = default_symbol;
        save_stack = array_new(nullptr);
        main_table = hash_new(0);
        cur_package = main_table;
        cur_cmd = &compiling_cmd;
        magic_calls.clear();
    }
    void TearDown() override {
        // A mark of -1 unwinds every entry still on the stack, so a test that leaves saves behind
        // is restored before the stack is freed.
        restorelist(-1);
        array_free(save_stack);
        save_stack = saved_stack_;
        // stab_discard leaves each symbol a fresh body with a new scalar, so that scalar and the
        // body buffer are released by hand and the fields zeroed.
        for (Stab* s : symbols_) {
            stab_discard(s); // leaves a fresh body: release that too
            str_free(stab_body(s)->val);
            free(s->ptr);
            s->ptr = nullptr;
            s->size = 0;
            s->len = 0;
        }
        hash_free(main_table);
        main_table = saved_main_;
        cur_package = saved_main_;
        cur_cmd = saved_cmd_;
        default_symbol = saved_default_;
        // Uninstalled so record_magic never runs after the test that set it.
        magic_write_hook = nullptr;
    }
    // Creates the symbol when missing (second argument 1) and records it for release in TearDown.
    Stab* symbol(const char* name) {
        Stab* s = stab_lookup(name, 1);
        symbols_.push_back(s);
        return s;
    }

  private:
    Array* saved_stack_;
    Hash* saved_main_;
    Cmd* saved_cmd_;
    Stab* saved_default_;
    std::vector<Stab*> symbols_;
};

TEST_F(SaveTest, LocalScalarsComeBackInReverseOrder) {
    Str* x = str_from_text("outer", 0);
    // save_mark reports the current fill, and restorelist(mark) pops back down to it.
    int outer = save_mark();
    save_item(x);
    EXPECT_EQ(outer + 2, save_mark()) << "the live scalar and its copy";
    EXPECT_EQ("outer", text_of(x)) << "saving leaves the value alone";
    str_set_text(x, "middle");
    int inner = save_mark();
    save_item(x);
    str_set_num(x, 42);
    save_item(x); // saved twice in one scope
    str_set_text(x, "inner");
    // Entries are undone newest first: the save holding 42 is restored, then the earlier one
    // holding "middle", so the earliest save of the scope decides the final value.
    restorelist(inner);
    EXPECT_EQ("middle", text_of(x)) << "the earliest save of the scope wins";
    EXPECT_EQ(inner, save_mark());
    restorelist(outer);
    EXPECT_EQ("outer", text_of(x));
    EXPECT_EQ(outer, save_mark());
    restorelist(outer); // a mark equal to the fill does nothing
    EXPECT_EQ("outer", text_of(x));
    str_free(x);
}

// A temporary keeps both its text and its SF_TEMP flag through a save and restore. free_temps then
// reclaims it, which is why t is never passed to str_free.
TEST_F(SaveTest, SavingATemporaryLeavesItsValue) {
    Str* source = str_from_text("temporary", 0);
    Str* t = str_temp_copy(source);
    int mark = save_mark();
    save_item(t);
    EXPECT_EQ("temporary", text_of(t));
    EXPECT_TRUE(t->flags & SF_TEMP);
    str_set_text(t, "changed");
    restorelist(mark);
    EXPECT_EQ("temporary", text_of(t));
    free_temps();
    str_free(source);
}

// A number-only scalar comes back with num_ok set, the value 2.5 and no flags. A scalar that was
// undefined comes back with both flags and num_ok zero, even though text was assigned in between.
TEST_F(SaveTest, NumbersAndUndefinedValuesAreRestored) {
    Str* n = str_from_num(2.5);
    Str* u = str_new(0);
    int mark = save_mark();
    save_item(n);
    save_item(u);
    str_set_text(n, "changed");
    str_set_text(u, "defined now");
    restorelist(mark);
    EXPECT_TRUE(n->num_ok);
    EXPECT_EQ(0, n->flags);
    EXPECT_EQ(2.5, n->num);
    EXPECT_EQ(0, u->flags);
    EXPECT_EQ(0, u->num_ok);
    str_free(n);
    str_free(u);
}

TEST_F(SaveTest, MagicalScalarsRunTheirMagicOnRestore) {
    magic_write_hook = record_magic;
    Stab* owner = symbol("sep");
    Str* v = stab_val(owner);
    // Ties v to owner with a tag-0 descriptor, the kind that makes restore call magic_write_hook.
    str_attach_magic(v, owner, 0, nullptr, 0);
    str_set_text(v, "old");
    int mark = save_mark();
    save_item(v);
    str_set_text(v, "new");
    restorelist(mark);
    // ASSERT ends the test before magic_calls[0] is read if no call was recorded.
    ASSERT_EQ(1u, magic_calls.size());
    EXPECT_EQ(v->link, magic_calls[0].first);
    EXPECT_EQ("old", magic_calls[0].second) << "the side effect is redone with the old value";
    EXPECT_EQ(0, v->link->tag) << "the scalar keeps its descriptor";
}

// The save pair is pushed by hand as live scalar then copy, with the copy in SS_DROPPED state.
// Restore must move the whole buffer, including the dropped-front offset, into live.
TEST_F(SaveTest, ADroppedCopyRestoresLikeAPlainOne) {
    Str* live = str_from_text("live", 0);
    Str* copy = str_from_text(std::string(140, '-').append("saved").c_str(), 0);
    // Drops the first 140 dashes, so only "saved" remains visible while the buffer still holds
    // them.
    str_drop_front(copy, copy->ptr + 140);
    ASSERT_EQ(SS_DROPPED, copy->state);
    int mark = save_mark();
    array_push(save_stack, live);
    array_push(save_stack, copy);
    restorelist(mark);
    EXPECT_EQ("saved", text_of(live));
    // Appending works only if live carries the copy's offset and not just its pointer.
    str_append_text(live, "!"); // the offset came along with the buffer
    EXPECT_EQ("saved!", text_of(live));
    str_free(live);
}

TEST_F(SaveTest, SaveListMarksItems) {
    Str* items[3] = {str_from_text("zero", 0), str_from_text("one", 0), str_from_text("two", 0)};
    int mark = save_mark();
    // The count 2 names positions 1 and 2, so two items are saved at two entries each: mark + 4.
    save_list(items, 2);
    EXPECT_EQ(mark + 4, save_mark()) << "position 0 is not saved";
    EXPECT_EQ(-1, items[1]->useful);
    EXPECT_EQ(-1, items[2]->useful);
    str_set_text(items[1], "uno");
    str_set_text(items[2], "dos");
    restorelist(mark);
    EXPECT_EQ("one", text_of(items[1]));
    EXPECT_EQ("two", text_of(items[2]));
    for (Str* s : items)
        str_free(s);
}

TEST_F(SaveTest, PointersAndIntegers) {
    int32_t index = 7;
    Str* a = str_from_text("a", 0);
    Str* b = str_from_text("b", 0);
    Str* slot = a;
    Hash* h1 = hash_new(128);
    Hash* h2 = hash_new(128);
    Hash* hslot = h1;
    Array* a1 = array_new(nullptr);
    Array* a2 = array_new(nullptr);
    Array* aslot = a1;
    int mark = save_mark();
    // Each call records the address and its current contents, and restorelist writes the contents
    // back through the address.
    save_long(&index);
    save_sptr(&slot);
    save_hptr(&hslot);
    save_aptr(&aslot);
    index = -1;
    slot = b;
    hslot = h2;
    aslot = a2;
    restorelist(mark);
    EXPECT_EQ(7, index);
    EXPECT_EQ(a, slot);
    EXPECT_NE(SS_FREE, a->state) << "the saved pointer's value is not released";
    EXPECT_EQ(h1, hslot);
    EXPECT_EQ(a1, aslot);
    str_free(a);
    str_free(b);
    hash_free(h1);
    hash_free(h2);
    array_free(a1);
    array_free(a2);
}

// A foreach's entry puts back its scalar slot and its index (negative ones too) and closes
// its lent slot, releasing then the element that was released while the loop lent it.
TEST_F(SaveTest, ForeachEntries) {
    // The same cycle is run for a negative, a positive and a large negative starting index.
    for (int32_t before : {-1, 5, -70000}) {
        int32_t index = before;
        Str* a = str_from_text("a", 0);
        Str* element = str_from_text("e", 0);
        Str* slot = a;
        int lent_before = lent_top;
        int mark = save_mark();
        // One entry holds both the slot and the index; the returned value is the newly opened lent
        // slot, equal to lent_top.
        int lent = save_foreach(&slot, &index);
        EXPECT_EQ(mark + 1, save_mark()) << "one entry";
        EXPECT_EQ(lent_top, lent);
        index = 3;
        slot = element;
        // The element is lent through that slot, so str_free only marks it; the real release waits
        // until restorelist closes the slot and lent_top drops back.
        str_relend(lent, element);
        str_free(element); // undef @a under the loop variable
        EXPECT_NE(SS_FREE, element->state) << "still lent";
        restorelist(mark);
        EXPECT_EQ(before, index);
        EXPECT_EQ(a, slot);
        EXPECT_EQ(lent_before, lent_top);
        EXPECT_EQ(SS_FREE, element->state) << "released when the slot closed";
        str_free(a);
    }
}

TEST_F(SaveTest, LocalArraysAndHashes) {
    Stab* s = symbol("list");
    Array* outer = stab_array(s);
    array_push(outer, str_from_text("kept", 0));
    Hash* outer_hash = stab_hash(s);
    hash_store(outer_hash, "k", 1, str_from_num(1), 0);

    int mark = save_mark();
    // Returns a new empty array (fill -1) installed in the symbol, while the old array and its
    // contents stay aside until restore.
    Array* fresh = save_array(s);
    EXPECT_NE(outer, fresh);
    EXPECT_EQ(fresh, stab_body(s)->array);
    EXPECT_EQ(-1, fresh->fill);
    Hash* fresh_hash = save_hash(s);
    EXPECT_EQ(fresh_hash, stab_body(s)->hash);
    EXPECT_EQ(0, fresh_hash->fill);
    array_push(fresh, str_from_text("inner", 0));

    // A recursive level sees another fresh array.
    int inner = save_mark();
    Array* deeper = save_array(s);
    EXPECT_NE(fresh, deeper);
    restorelist(inner);
    EXPECT_EQ(fresh, stab_body(s)->array);

    restorelist(mark);
    EXPECT_EQ(outer, stab_body(s)->array);
    EXPECT_EQ(outer_hash, stab_body(s)->hash);
    EXPECT_EQ("kept", text_of(array_fetch(outer, 0, 0)));
    EXPECT_EQ(1, hash_fetch(outer_hash, "k", 1, 0)->num);

    Stab* none = symbol("none");
    mark = save_mark();
    // The symbol had no array, so one is made before saving; after the restore the symbol keeps it
    // rather than returning to null.
    save_array(none); // created first when missing
    restorelist(mark);
    EXPECT_NE(nullptr, stab_body(none)->array);
}

TEST_F(SaveTest, ClearedSymbolsAreDiscardedAtScopeEnd) {
    Stab* s = symbol("glob");
    array_push(stab_array(s), str_from_num(1));
    int mark = save_mark();
    // The clear is only queued; the slots are discarded when restorelist reaches the entry.
    save_clear(s);
    EXPECT_NE(nullptr, stab_body(s)->array) << "nothing happens before the scope ends";
    restorelist(mark);
    EXPECT_EQ(nullptr, stab_body(s)->array);
    EXPECT_EQ(s, stab_lookup("glob", 0)) << "the symbol itself stays";
    EXPECT_NE(SS_FREE, s->state);
    EXPECT_NE(nullptr, stab_val(s));
}

// The test fills the frame the way a caller would. Unwinding must reinstate cur_cmd, cur_call, the
// sub's depth and the default symbol's array from the frame's fields.
TEST_F(SaveTest, CallFramesRestoreTheCaller) {
    default_symbol = symbol("_");
    Array* caller_args = stab_array(default_symbol);
    Sub* sub = static_cast<Sub*>(calloc(1, sizeof(Sub)));
    sub->depth = 1;
    Cmd caller{};
    cur_cmd = &caller;
    // A distinct non-null pointer that the assertions only compare.
    CallFrame* outer_frame = reinterpret_cast<CallFrame*>(0x10);
    cur_call = outer_frame;

    int mark = save_mark();
    CallFrame* f = save_call();
    EXPECT_EQ(nullptr, f->sub) << "a zeroed frame";
    f->sub = sub;
    f->prev = cur_call;
    f->prev_cmd = cur_cmd;
    f->depth = sub->depth;
    f->old_args = caller_args;
    f->args = array_new(default_symbol);
    f->has_args = 1;
    f->context = 1;
    stab_body(default_symbol)->array = f->args;
    array_push(f->args, str_from_text("arg", 0));
    cur_call = f;
    Cmd body{};
    cur_cmd = &body;
    // Raising the depth here checks that restore takes the depth from the frame (1), not from the
    // sub.
    sub->depth = 2;

    restorelist(mark);
    EXPECT_EQ(&caller, cur_cmd);
    EXPECT_EQ(outer_frame, cur_call);
    EXPECT_EQ(1, sub->depth);
    EXPECT_EQ(caller_args, stab_body(default_symbol)->array);
    // SetUp and TearDown do not save cur_call, so it is cleared by hand.
    cur_call = nullptr;
    free(sub);
}

TEST_F(SaveTest, CorruptMarksAndKindsArePanics) {
    // Accepts any normal exit, so only the panic message on stderr is checked.
    auto any_exit = [](int status) { return WIFEXITED(status); };
    // -1 is the lowest valid mark, so -2 is rejected before any entry is touched.
    EXPECT_EXIT(restorelist(-2), any_exit, "panic: corrupt saved stack index");
    Str* bad = str_new(0);
    bad->state = SAVE_LEND + 1; // beyond every kind the save stack knows
    array_push(save_stack, bad);
    EXPECT_EXIT(restorelist(-1), any_exit, "panic: restorelist inconsistency");
    // EXPECT_EXIT runs restorelist in a child process, so the bad entry is still on this process's
    // stack. It is reset and popped so TearDown's unwind and str_free do not hit it.
    bad->state = SS_NORMAL;
    array_pop(save_stack);
    str_free(bad);
}

} // namespace
