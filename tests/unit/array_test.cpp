// Arrays: growth sequence, fetch with creation, front space for shift/unshift, fill
// changes, clearing, fake arrays and the element limit.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "data/array.h"

namespace {

// Short form of str_from_num, so the element values in the tables below stay readable.
Str* num(double x) {
    return str_from_num(x);
}

// A real array holding 0 .. n-1.
Array* counted(int n) {
    // A null owner is accepted here. The first test passes a real symbol to check the link back to
    // its owner.
    Array* a = array_new(nullptr);
    // Each push appends after the current fill, so element i holds the number i and the fill ends
    // at n - 1.
    for (int i = 0; i < n; ++i)
        array_push(a, num(i));
    return a;
}

// A new array has max and fill at -1 and no block. It is empty with no storage yet, and its length
// value links back to the owner through a '#' tag.
TEST(ArrayTest, NewArrayHasAMagicLengthValue) {
    Stab* owner = str_new(0);
    Array* a = array_new(owner);
    EXPECT_EQ(-1, a->max);
    EXPECT_EQ(-1, a->fill);
    EXPECT_EQ(nullptr, a->block);
    EXPECT_TRUE(a->flags & ARRAY_REAL);
    ASSERT_NE(nullptr, a->length_value->link);
    EXPECT_EQ('#', a->length_value->link->tag);
    EXPECT_EQ(owner, a->length_value->link->owner.stab);
    array_free(a);
    str_free(owner);
}

TEST(ArrayTest, GrowthSequence) {
    Array* a = array_new(nullptr);
    // Each step stores at an index and records the max expected afterwards. A store within the
    // current max, such as index 3 with max 4, leaves max alone, and the fill follows the highest
    // index stored.
    const struct {
        int index, max;
    } steps[] = {{0, 4}, {3, 4}, {5, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 14}, {100, 102}};
    for (const auto& s : steps) {
        array_store(a, s.index, num(s.index));
        EXPECT_EQ(s.max, a->max) << "store at " << s.index;
        EXPECT_EQ(s.index, a->fill);
    }
    // Index 50 lies between the stores at 12 and 100 and was never written.
    EXPECT_EQ(str_undef, array_fetch(a, 50, 0)) << "the gap holds nothing";
    array_free(a);
}

TEST(ArrayTest, StoreFarOutLeavesNullSlots) {
    Array* a = array_new(nullptr);
    Str* ten = num(10);
    // The return value counts released old elements. It is 0 here because slot 10 was empty.
    EXPECT_EQ(0, array_store(a, 10, ten));
    EXPECT_EQ(10, a->fill);
    EXPECT_EQ(10, a->max);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(nullptr, a->items[i]);
        EXPECT_EQ(str_undef, array_fetch(a, i, 0));
    }
    // With the create flag, a fetch from an empty slot puts a new string there, with no flags and
    // no numeric value yet.
    Str* made = array_fetch(a, 3, 1);
    EXPECT_NE(str_undef, made);
    EXPECT_EQ(made, a->items[3]);
    EXPECT_EQ(0, made->flags);
    EXPECT_EQ(0, made->num_ok);
    EXPECT_EQ(ten, array_fetch(a, 10, 0));
    EXPECT_EQ(str_undef, array_fetch(a, 11, 0));
    EXPECT_EQ(str_undef, array_fetch(a, -1, 1)) << "negative indices are never created";
    // A store at a negative index is refused and reports nothing released.
    EXPECT_EQ(0, array_store(a, -1, nullptr));

    // Creating an element past the fill moves the fill up to that index, here from 10 to 12.
    Str* beyond = array_fetch(a, 12, 1);
    EXPECT_EQ(12, a->fill);
    EXPECT_EQ(beyond, a->items[12]);

    Str* replacement = num(1);
    EXPECT_EQ(1, array_store(a, 10, replacement)) << "the old element was released";
    // A released string is marked SS_FREE, which is how these tests check ownership.
    EXPECT_EQ(SS_FREE, ten->state);
    EXPECT_EQ(0, array_store(a, 10, replacement)) << "storing the same value keeps it";
    EXPECT_NE(SS_FREE, replacement->state);
    array_free(a);
}

TEST(ArrayTest, ShiftLeavesFrontSpaceThatUnshiftReuses) {
    Array* a = counted(10);
    // The block start and max are kept so the later checks can show that shifting moved only the
    // items pointer.
    Str** block = a->block;
    int max = a->max;
    for (int i = 0; i < 3; ++i) {
        Str* s = array_shift(a);
        EXPECT_EQ(i, s->num);
        str_free(s);
    }
    // Three shifts advance items three slots into the block. Max and fill both count from items,
    // so each drops by 3: the fill goes from 9 to 6.
    EXPECT_EQ(block + 3, a->items);
    EXPECT_EQ(max - 3, a->max);
    EXPECT_EQ(6, a->fill);

    Str* third = a->items[0];
    // Two of the three free front slots are handed back. Items moves back by 2 to block + 1, the
    // fill grows from 6 to 8, and the new front slots are empty.
    array_unshift(a, 2);
    EXPECT_EQ(block, a->block) << "no reallocation";
    EXPECT_EQ(block + 1, a->items);
    EXPECT_EQ(third, a->items[2]) << "elements did not move";
    EXPECT_EQ(8, a->fill);
    EXPECT_EQ(nullptr, a->items[0]);
    EXPECT_EQ(nullptr, a->items[1]);

    // More than the front space: the elements move up.
    array_unshift(a, 3);
    // Only one front slot was left, so the three new slots come from moving the elements up: the
    // element at index 2 lands at 5 and the fill goes from 8 to 11.
    EXPECT_EQ(11, a->fill);
    EXPECT_EQ(third, a->items[5]);
    EXPECT_EQ(9, a->items[11]->num);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(nullptr, a->items[i]);
    // A count of zero or below changes nothing.
    array_unshift(a, 0);
    array_unshift(a, -2);
    EXPECT_EQ(11, a->fill);
    array_free(a);
}

TEST(ArrayTest, GrowthTakesBackTheFrontSpace) {
    Array* a = counted(5); // max 4
    for (int i = 0; i < 3; ++i)
        str_free(array_shift(a));
    // Max counts from items, so 4 minus the 3 front slots leaves 1.
    EXPECT_EQ(1, a->max);
    array_store(a, 2, num(5)); // beyond max: front space comes back, then 10 slots of slack
    // Growing first returns the front space, so items again starts at the block and the remaining
    // values 3 and 4 sit at indices 0 and 1.
    EXPECT_EQ(a->block, a->items);
    EXPECT_EQ(4 + 2, a->max);
    EXPECT_EQ(3, a->items[0]->num);
    EXPECT_EQ(4, a->items[1]->num);
    EXPECT_EQ(5, a->items[2]->num);
    EXPECT_EQ(nullptr, a->items[3]);
    array_free(a);
}

TEST(ArrayTest, PushPopShiftOnEmpty) {
    Array* a = array_new(nullptr);
    // Popping or shifting an empty array yields null, not an undefined value.
    EXPECT_EQ(nullptr, array_pop(a));
    EXPECT_EQ(nullptr, array_shift(a));
    array_push(a, num(1));
    array_push(a, num(2));
    // array_length reports the last index, which is the fill, not the count: two elements give 1.
    EXPECT_EQ(1, array_length(a));
    Str* last = array_pop(a);
    EXPECT_EQ(2, last->num);
    EXPECT_EQ(nullptr, a->items[1]) << "the caller owns the popped value";
    str_free(last);
    EXPECT_EQ(0, array_length(a));
    array_free(a);
}

TEST(ArrayTest, LoweringTheFillKeepsElementsUntilCleared) {
    Array* a = counted(6);
    Str* four = a->items[4];
    // Lowering the fill only hides the elements above it. They stay allocated, and a fetch past
    // the fill answers str_undef.
    array_set_fill(a, 1);
    EXPECT_EQ(1, a->fill);
    EXPECT_EQ(four, a->items[4]) << "still in its slot";
    EXPECT_NE(SS_FREE, four->state);
    EXPECT_EQ(str_undef, array_fetch(a, 4, 0));
    // A fill below -1 is clamped to -1.
    array_set_fill(a, -7);
    EXPECT_EQ(-1, a->fill);
    // Clearing releases even the slots above the fill, here the hidden element 4.
    array_clear(a);
    EXPECT_EQ(SS_FREE, four->state);
    EXPECT_EQ(-1, a->fill);
    EXPECT_NE(nullptr, a->block) << "the block stays";
    array_free(a);
}

TEST(ArrayTest, RaisingTheFillShowsEmptySlots) {
    Array* a = counted(6);
    Str* three = a->items[3];
    array_set_fill(a, 1);
    // Raising the fill again releases the elements between the old and the new fill instead of
    // showing them, as the freed element 3 shows.
    array_set_fill(a, 4);
    EXPECT_EQ(4, a->fill);
    EXPECT_EQ(SS_FREE, three->state);
    EXPECT_EQ(str_undef, array_fetch(a, 3, 0)) << "old elements do not come back";
    // A fill past max grows the block so that max covers it.
    array_set_fill(a, 40);
    EXPECT_EQ(40, a->fill);
    EXPECT_GE(a->max, 40);
    array_free(a);
}

TEST(ArrayTest, FakeArraysLendTheirElements) {
    Str* one_source = num(1);
    // One is a temporary copy, so one_source keeps its own owner and is released at the end.
    Str* one = str_temp_copy(one_source);
    Str* two = num(2);
    str_set_text(two, "two");
    // Marked temporary so the check below can see array_fake clear the flag.
    str_make_temp(two);
    Str* vector[] = {one, two, nullptr};
    // The fill is the count minus one: 3 entries, including the trailing null slot, give 2.
    Array* a = array_fake(nullptr, 3, vector);
    EXPECT_FALSE(a->flags & ARRAY_REAL);
    EXPECT_EQ(2, a->fill);
    EXPECT_FALSE(two->flags & SF_TEMP) << "no assignment may take its buffer";

    array_store(a, 1, one);
    EXPECT_EQ(2, a->fill);
    EXPECT_NE(SS_FREE, two->state) << "a fake array releases nothing";
    array_store(a, 9, two);
    EXPECT_EQ(2, a->fill) << "the owner keeps the fill";
    Str* created = array_fetch(a, 2, 1);
    EXPECT_EQ(created, temps[temps_top]) << "a created element is a temporary";
    // Clearing a fake array leaves its borrowed slots in place, and freeing it leaves the elements
    // alive.
    array_clear(a);
    EXPECT_EQ(one, a->items[0]);
    array_free(a);
    EXPECT_NE(SS_FREE, one->state);
    // free_temps releases the temporaries made here, including one and the created element.
    free_temps();
    str_free(one_source);
}

TEST(ArrayTest, ClearAndFreeReleaseStaleSlotsAndFrontSpace) {
    Array* a = counted(8);
    // One shift leaves a front slot. Lowering the fill to 2 then leaves items 3 to 6 as stale
    // slots above it.
    str_free(array_shift(a));
    Str* stale = a->items[6];
    array_set_fill(a, 2);
    array_clear(a);
    EXPECT_EQ(SS_FREE, stale->state);
    // After clearing, items is back at the block start, so the front space has been returned.
    EXPECT_EQ(a->block, a->items);
    // Both clear and free accept a null array and an array that never allocated a block.
    array_clear(nullptr);
    Array* never = array_new(nullptr);
    array_clear(never);
    array_free(never);
    array_free(a);
    array_free(nullptr);
}

TEST(ArrayTest, NoElementCap) {
    Array* a = array_new(nullptr);
    // A first store far out allocates up to index 150000 in one step.
    array_store(a, 150000, num(1));
    EXPECT_EQ(150000, a->fill);
    // Pushes 0 to 39999 after index 150000, so the fill becomes 190000 and that slot holds 39999.
    for (int i = 0; i < 40000; ++i)
        array_push(a, num(i));
    EXPECT_EQ(190000, a->fill);
    EXPECT_EQ(39999.0, str_num(array_fetch(a, 190000, 0)));
    // Unshifting 70000 moves every element up by that much, so the 1 at 150000 ends at 220000.
    array_unshift(a, 70000);
    EXPECT_EQ(260000, a->fill);
    EXPECT_EQ(1.0, str_num(array_fetch(a, 220000, 0)));
    // An index past the int range is a request too large, refused before any allocation.
    EXPECT_EXIT(array_store(a, INT_MAX - 1, nullptr), testing::ExitedWithCode(1),
                "Allocation too large: 3fffffff8\n");
    // EXPECT_EXIT ran the store in a child process, so this array is still intact and can be freed
    // here.
    array_free(a);
    // A fake array over 100000 null entries has fill 99999, so fake arrays have no element limit
    // either.
    std::vector<Str*> many(100000);
    Array* wide = array_fake(nullptr, 100000, many.data());
    EXPECT_EQ(99999, wide->fill);
    array_free(wide);
}

} // namespace
