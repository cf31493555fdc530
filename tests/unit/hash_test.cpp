// Hashes: hash functions, store/fetch/delete, split thresholds and the order they give,
// iteration (including deleting the entry the iterator stands on), the bucket limit.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/hash.h"

namespace {

// Each stored value is a new number string, and the last argument of hash_store is always passed
// as 0 here.
void put(Hash* h, const std::string& key, double value = 0) {
    hash_store(h, key.data(), static_cast<int>(key.size()), str_from_num(value), 0);
}

// Returns str_undef when the key is absent and create is 0; with create nonzero, a new empty value
// is made and stored.
Str* get(Hash* h, const std::string& key, int create = 0) {
    return hash_fetch(h, key.data(), static_cast<int>(key.size()), create);
}

// The keys in iteration order (the order of `keys`).
std::vector<std::string> keys(Hash* h) {
    std::vector<std::string> out;
    // Initialising first means the list always starts at the table's first entry, wherever an
    // earlier loop left the iterator.
    hash_iter_init(h);
    while (HashEntry* e = hash_iter_next(h)) {
        int len;
        // Keys are rebuilt with their length, so keys holding NUL bytes come back whole.
        char* k = hash_iter_key(e, &len);
        out.emplace_back(k, len);
    }
    return out;
}

TEST(HashTest, HashValues) {
    Hash* ordinary = hash_new(128);
    EXPECT_EQ(29585, hash_value(ordinary, "a", 1));
    EXPECT_EQ(45763, hash_value(ordinary, "ab", 2));
    EXPECT_EQ(65231, hash_value(ordinary, "\xff", 1)) << "bytes count as signed";
    // The empty key hashes to 0 in both kinds of table.
    EXPECT_EQ(0, hash_value(ordinary, "", 0));
    // A coefficient of 0 makes a symbol table, whose hash differs from the ordinary one, as the
    // values below show.
    Hash* symbols = hash_new(0);
    EXPECT_EQ(97 + 128 * 97, hash_value(symbols, "a", 1));
    EXPECT_EQ(97 + 128 * 98 * 2, hash_value(symbols, "ab", 2));
    EXPECT_EQ(static_cast<uint16_t>(120 + 128 * 121 + 128 * 122), hash_value(symbols, "xyz", 3));
    EXPECT_EQ(0, hash_value(symbols, "", 0));
    // 97 + 128 k & 127 is 97 for any k, so in a symbol table of 128 buckets both keys beginning
    // with 'a' land in one bucket.
    EXPECT_EQ(hash_value(symbols, "a", 1) & 127, hash_value(symbols, "ab", 2) & 127);
    // Only the one-byte key's terminator counts, not the byte after a shorter length.
    EXPECT_EQ(hash_value(symbols, "a", 1), hash_value(symbols, "ab", 1));
    hash_free(ordinary);
    hash_free(symbols);
}

TEST(HashTest, NewTables) {
    Hash* h = hash_new(128);
    // Coefficient 128 starts with 8 buckets (max is the mask 7) and splits once more than 5
    // buckets are in use.
    EXPECT_EQ(7, h->max);
    EXPECT_EQ(5, h->split_at);
    EXPECT_EQ(nullptr, h->buckets) << "allocated on first use";
    EXPECT_EQ(-1, h->iter_bucket);
    Hash* t = hash_new(0);
    // A symbol table starts with 128 buckets and a split_at of 128; fill counts non-empty buckets,
    // so it can reach 128 but never pass it.
    EXPECT_EQ(127, t->max);
    EXPECT_EQ(128, t->split_at);
    EXPECT_EQ(0, t->coeff_count);
    hash_free(h);
    hash_free(t);
}

TEST(HashTest, StoreFetchAndReplace) {
    Hash* h = hash_new(128);
    // A missing key gives the shared str_undef value, not nullptr.
    EXPECT_EQ(str_undef, get(h, "missing"));
    EXPECT_EQ(nullptr, h->buckets) << "a failed lookup allocates nothing";
    Str* first = str_from_num(1);
    EXPECT_EQ(0, hash_store(h, "k", 1, first, 0));
    EXPECT_NE(nullptr, h->buckets);
    EXPECT_EQ(1, h->fill);
    Str* second = str_from_num(2);
    // Storing over an existing key returns 1 and frees the previous value, still leaving one key.
    EXPECT_EQ(1, hash_store(h, "k", 1, second, 0));
    EXPECT_EQ(SS_FREE, first->state) << "the first value was released";
    EXPECT_EQ(second, get(h, "k"));
    EXPECT_EQ(std::vector<std::string>{"k"}, keys(h));
    EXPECT_EQ(0, hash_store(h, "k\0x", 3, str_from_num(3), 0)) << "keys may hold NULs";
    EXPECT_EQ(3, get(h, std::string("k\0x", 3))->num);
    // Fetching with create adds the key with a value whose flags are 0, and later fetches return
    // that same value.
    Str* made = get(h, "new", 1);
    EXPECT_EQ(made, get(h, "new"));
    EXPECT_EQ(0, made->flags);
    // A null table gives str_undef from a fetch and 0 from a store.
    EXPECT_EQ(str_undef, hash_fetch(nullptr, "k", 1, 1));
    EXPECT_EQ(0, hash_store(nullptr, "k", 1, nullptr, 0));
    hash_free(h);
}

TEST(HashTest, OnlyTheFirst128BytesAreHashed) {
    Hash* h = hash_new(128);
    std::string a = std::string(128, 'p') + "tail-a";
    std::string b = std::string(128, 'p') + "tail-b";
    // Keys that differ only after byte 128 get the same hash, but their full bytes tell them
    // apart; they share one bucket, so fill stays 1.
    EXPECT_EQ(hash_value(h, a.data(), 134), hash_value(h, b.data(), 134));
    put(h, a, 1);
    put(h, b, 2);
    EXPECT_EQ(1, get(h, a)->num);
    EXPECT_EQ(2, get(h, b)->num);
    EXPECT_EQ(1, h->fill);
    hash_free(h);
}

TEST(HashTest, FirstStoreUsesEightBucketsByTheLowBits) {
    Hash* h = hash_new(128);
    // A one-byte key c hashes to 305 c, so it lands in bucket c mod 8 (and c mod 16 later).
    put(h, "a");
    put(h, "i");
    ASSERT_NE(nullptr, h->buckets);
    // The two hashes differ but share their low three bits, so the keys form a chain of two in
    // bucket 1.
    EXPECT_NE(hash_value(h, "a", 1), hash_value(h, "i", 1));
    EXPECT_EQ(1, h->fill) << "a and i share bucket 1";
    EXPECT_NE(nullptr, h->buckets[1]);
    EXPECT_NE(nullptr, h->buckets[1]->next);
    hash_free(h);
}

TEST(HashTest, IterationOrderIsBucketThenNewestFirst) {
    Hash* h = hash_new(128);
    for (const char* k : {"a", "b", "h", "i"})
        put(h, k);
    // 'h' (104) falls in bucket 0 and 'i' (105) in bucket 1 with 'a'; bucket 1 lists the newer 'i'
    // first, giving h, i, a, b.
    EXPECT_EQ((std::vector<std::string>{"h", "i", "a", "b"}), keys(h));
    hash_free(h);
}

TEST(HashTest, SplitKeepsStayersInOrderAndReversesMovers) {
    Hash* h = hash_new(128);
    for (const char* k : {"a", "i", "q", "y"}) // all in bucket 1 of 8
        put(h, k);
    for (const char* k : {"b", "c", "d", "e"})
        put(h, k);
    EXPECT_EQ(7, h->max);
    EXPECT_EQ(5, h->fill);
    // Before this store fill equals split_at (5); 'f' in bucket 6 raises fill to 6, which triggers
    // the split.
    put(h, "f"); // the sixth non-empty bucket
    EXPECT_EQ(15, h->max);
    EXPECT_EQ(12, h->split_at);
    // In 16 buckets 'q' (113) and 'a' (97) stay in bucket 1 while 'i' (105) and 'y' (121) move to
    // 9; from the chain y, q, i, a the stayers keep their order q, a and the movers come out as i,
    // y, so buckets 1 to 6 and 9 are in use.
    EXPECT_EQ(7, h->fill);
    EXPECT_EQ((std::vector<std::string>{"q", "a", "b", "c", "d", "e", "f", "i", "y"}), keys(h));
    for (const char* k : {"a", "b", "c", "d", "e", "f", "i", "q", "y"})
        EXPECT_NE(str_undef, get(h, k)) << k;
    hash_free(h);
}

TEST(HashTest, SplitThresholds) {
    Hash* h = hash_new(128);
    std::vector<std::pair<int, int>> seen; // (max, split_at) after every split
    int last_max = h->max;
    // Whenever a store changes max, fill just before that store must equal the old split_at, so a
    // split happens on the first store that pushes fill past it.
    for (int i = 0; i < 2000; ++i) {
        int fill_before = h->fill;
        int split_before = h->split_at;
        put(h, "key" + std::to_string(i), i);
        if (h->max != last_max) {
            EXPECT_EQ(split_before, fill_before) << "splits when fill passes split_at";
            seen.emplace_back(h->max, h->split_at);
            last_max = h->max;
        }
    }
    // Each split doubles the bucket count, so max runs 15, 31, 63 and so on, each time with a new
    // split_at.
    std::vector<std::pair<int, int>> expected = {{15, 12},   {31, 24},   {63, 50},
                                                 {127, 101}, {255, 204}, {511, 408}};
    ASSERT_GE(seen.size(), expected.size());
    seen.resize(expected.size());
    EXPECT_EQ(expected, seen);
    // Every key must still be found with its own value after the splits moved it.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(i, get(h, "key" + std::to_string(i))->num);
    hash_free(h);
}

TEST(HashTest, SymbolTablesNeverSplit) {
    Hash* t = hash_new(0);
    // The 255 names fill all 128 buckets, and because fill cannot pass split_at, max stays 127.
    for (int c = 1; c < 256; ++c)
        put(t, std::string(1, static_cast<char>(c)) + "name");
    EXPECT_EQ(127, t->max);
    EXPECT_EQ(128, t->fill);
    hash_free(t);
}

TEST(HashTest, SplittingStopsAt16384Buckets) {
    Hash* h = hash_new(128);
    const int n = 40000;
    for (int i = 0; i < n; ++i)
        put(h, std::to_string(i), i);
    // Growth stops at 16384 buckets; split_at then equals the bucket count, which fill cannot
    // exceed, so no further split is attempted.
    EXPECT_EQ(16383, h->max);
    EXPECT_EQ(16384, h->split_at) << "like a failed reallocation";
    // Beyond that size the chains simply grow longer, and every key is still iterated and found.
    EXPECT_EQ(static_cast<size_t>(n), keys(h).size());
    for (int i = 0; i < n; i += 997)
        EXPECT_EQ(i, get(h, std::to_string(i))->num);
    hash_free(h);
}

TEST(HashTest, Delete) {
    Hash* never = hash_new(128);
    // Deleting from a table that was never stored into returns nullptr and allocates no buckets.
    EXPECT_EQ(nullptr, hash_delete(never, "x", 1));
    EXPECT_EQ(nullptr, never->buckets) << "nothing allocated";
    hash_free(never);

    Hash* h = hash_new(128);
    put(h, "a", 1);
    put(h, "i", 2); // same bucket as a
    put(h, "b", 3);
    EXPECT_EQ(nullptr, hash_delete(h, "zz", 2));
    // 'i' was stored after 'a' in the same bucket, so 'a' sits behind it in the chain.
    Str* v = hash_delete(h, "a", 1); // not the chain's head
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(1, v->num);
    // The returned value is pushed on the temporaries stack and stays valid until free_temps,
    // which is called at the end.
    EXPECT_EQ(v, temps[temps_top]) << "a temporary copy";
    EXPECT_EQ(2, h->fill);
    hash_delete(h, "i", 1);
    // fill counts non-empty buckets: removing 'a' left it at 2, and removing 'i' empties bucket 1.
    EXPECT_EQ(1, h->fill) << "the emptied bucket no longer counts";
    EXPECT_EQ(std::vector<std::string>{"b"}, keys(h));
    free_temps();
    hash_free(h);
}

TEST(HashTest, IterationWrapsAfterTheEnd) {
    Hash* h = hash_new(128);
    put(h, "x");
    put(h, "y");
    // hash_iter_init returns the number of keys.
    EXPECT_EQ(2, hash_iter_init(h));
    EXPECT_NE(nullptr, hash_iter_next(h));
    EXPECT_NE(nullptr, hash_iter_next(h));
    EXPECT_EQ(nullptr, hash_iter_next(h));
    // The call past the last entry returns nullptr and resets the position to -1, so the next call
    // starts over at the first entry.
    EXPECT_EQ(-1, h->iter_bucket);
    HashEntry* again = hash_iter_next(h);
    ASSERT_NE(nullptr, again);
    int len;
    EXPECT_EQ(keys(h)[0], std::string(hash_iter_key(again, &len), 1));
    Hash* empty = hash_new(128);
    // An empty table returns nullptr every time, including after a first failed call.
    EXPECT_EQ(nullptr, hash_iter_next(empty));
    EXPECT_EQ(nullptr, hash_iter_next(empty));
    hash_free(empty);
    hash_free(h);
}

// Callback for hash_walk that appends each key, with its length, to the vector passed as data.
void walk_key(HashEntry* e, void* data) {
    int len;
    char* k = hash_iter_key(e, &len);
    static_cast<std::vector<std::string>*>(data)->emplace_back(k, len);
}

TEST(HashTest, WalkGivesTheIteratorOrderAndResetsIt) {
    // An ordinary table at the bucket limit (chains of several entries), a symbol table (every
    // name of one first byte in one chain), a small one and an empty one.
    Hash* big = hash_new(128);
    for (int i = 0; i < 60000; ++i)
        put(big, "key" + std::to_string(i * 7919 % 100003));
    Hash* symbols = hash_new(0);
    for (int i = 0; i < 500; ++i)
        put(symbols, std::string(1, static_cast<char>('a' + i % 3)) + std::to_string(i));
    Hash* small = hash_new(128);
    put(small, "x");
    put(small, std::string("n\0ul", 4));
    for (Hash* h : {big, symbols, small}) {
        hash_iter_init(h);
        // Leaves the iterator on its first entry, to show the walk does not continue from there.
        hash_iter_next(h); // the walk starts over wherever the iterator stands
        std::vector<std::string> walked;
        hash_walk(h, walk_key, &walked);
        EXPECT_EQ(keys(h), walked);
        // The walk leaves the iterator reset, so the next hash_iter_next returns the first walked
        // key.
        EXPECT_EQ(-1, h->iter_bucket);
        HashEntry* first = hash_iter_next(h);
        ASSERT_NE(nullptr, first);
        int len;
        const char* k = hash_iter_key(first, &len);
        EXPECT_EQ(walked[0], std::string(k, len));
    }
    Hash* empty = hash_new(128);
    std::vector<std::string> none;
    hash_walk(empty, walk_key, &none);
    EXPECT_TRUE(none.empty());
    // Walking an empty table allocates its buckets, as iterating it with keys would.
    EXPECT_NE(nullptr, empty->buckets) << "walked like keys: the buckets now exist";
    for (Hash* h : {big, symbols, small, empty})
        hash_free(h);
}

// After a walk, lookups that follow its order are answered from the entry expected next;
// any other key, a delete, a clear or splits in between still give the right answers.
TEST(HashTest, LookupsInWalkOrder) {
    Hash* h = hash_new(128);
    for (int i = 0; i < 5000; ++i)
        put(h, "w" + std::to_string(i), i);
    // Each walk returns the current order and sets the table to expect lookups in that order.
    auto walk = [h]() {
        std::vector<std::string> order;
        hash_walk(h, walk_key, &order);
        return order;
    };
    // A missing key gives -1; a stored value is the number after the 'w' prefix.
    auto value = [h](const std::string& k) {
        Str* v = get(h, k);
        return v == str_undef ? -1.0 : v->num;
    };
    std::vector<std::string> order = walk();
    for (const std::string& k : order) {
        // walk_order stays set as long as each lookup is for the entry expected next.
        ASSERT_NE(nullptr, h->walk_order) << "each lookup was the expected one";
        EXPECT_EQ(std::stod(k.substr(1)), value(k));
    }
    EXPECT_EQ(nullptr, h->walk_order) << "past the last entry";
    order = walk();
    value(order[0]);
    // Looking up another key clears walk_order, yet the next key in order is still found correctly
    // through the chains.
    EXPECT_EQ(-1, value("absent"));
    EXPECT_EQ(nullptr, h->walk_order) << "another key ends the expectation";
    EXPECT_EQ(std::stod(order[1].substr(1)), value(order[1]));
    order = walk();
    value(order[0]);
    // Deleting the entry expected next must not leave lookups pointing at it: it is then missing,
    // and the entry after it is still found.
    hash_delete(h, order[1].data(), static_cast<int>(order[1].size())); // the expected one
    EXPECT_EQ(-1, value(order[1]));
    EXPECT_EQ(std::stod(order[2].substr(1)), value(order[2]));
    order = walk();
    value(order[0]);
    // This time the deleted key is the one after the expected entry; the expected entry is still
    // found and the deleted key is not.
    hash_delete(h, order[2].data(), static_cast<int>(order[2].size())); // the one after that
    EXPECT_EQ(std::stod(order[1].substr(1)), value(order[1]));
    EXPECT_EQ(-1, value(order[2]));
    EXPECT_EQ(std::stod(order[3].substr(1)), value(order[3]));
    order = walk();
    value(order[0]);
    // The new keys cause splits while walk_order still points into the table, and every remaining
    // key in the old order must keep its value.
    for (int i = 0; i < 20000; ++i) // splits move the entries still expected
        put(h, "x" + std::to_string(i), -2);
    for (size_t i = 1; i < order.size(); ++i)
        ASSERT_EQ(std::stod(order[i].substr(1)), value(order[i])) << i;
    walk();
    // Clearing drops walk_order, so no cleared entry can be returned afterwards.
    hash_clear(h);
    EXPECT_EQ(nullptr, h->walk_order);
    EXPECT_EQ(-1, value(order[0]));
    free_temps();
    hash_free(h);
}

// Entries of every size, past the largest that is carved, are released and made again; the
// reused ones hold the new keys and values.
TEST(HashTest, EntriesOfEverySizeAreReleasedAndReused) {
    Hash* h = hash_new(128);
    std::map<std::string, double> want;
    for (int round = 0; round < 4; ++round) {
        for (int len = 0; len <= 300; ++len) {
            // The key is len copies of one letter, which cycles through 'a', 'b' and 'c' with len
            // and round, so rounds revisit some keys and introduce others.
            std::string k(static_cast<size_t>(len), static_cast<char>('a' + (len + round) % 3));
            double v = len * 10 + round;
            // One length in three is deleted each round, and the delete must return a value
            // exactly when an earlier round left that key stored.
            if ((len + round) % 3 == 0) {
                Str* gone = hash_delete(h, k.data(), len);
                EXPECT_EQ(want.count(k) != 0, gone != nullptr) << len;
                want.erase(k);
            } else {
                // The value made with create is set in place, so the table holds what want
                // records.
                Str* made = get(h, k, 1); // a value made with its entry
                str_set_num(made, v);
                want[k] = v;
            }
        }
        // Frees the values returned by this round's deletes.
        free_temps();
        EXPECT_EQ(want.size(), keys(h).size());
        for (const auto& [k, v] : want) {
            Str* got = get(h, k);
            ASSERT_NE(str_undef, got) << k.size();
            EXPECT_EQ(v, got->num) << k.size();
        }
    }
    hash_clear(h);
    // After the clear, a new entry for a 200-byte key is made and its value is read back.
    put(h, std::string(200, 'z'), 1); // from a released entry of that size
    EXPECT_EQ(1, get(h, std::string(200, 'z'))->num);
    hash_free(h);
}

TEST(HashTest, DeletingTheCurrentEntryWhileIterating) {
    // Chains of several entries, so that heads and inner entries are both deleted.
    Hash* h = hash_new(128);
    std::set<std::string> all;
    for (int i = 0; i < 300; ++i) {
        std::string k = "k" + std::to_string(i);
        put(h, k, i);
        all.insert(k);
    }
    std::set<std::string> visited;
    int step = 0;
    hash_iter_init(h);
    while (HashEntry* e = hash_iter_next(h)) {
        int len;
        const char* key = hash_iter_key(e, &len);
        std::string k(key, len);
        EXPECT_TRUE(visited.insert(k).second) << "visited twice: " << k;
        // Two steps in every three delete the entry the iterator stands on, and the iterator must
        // still visit every key exactly once.
        if (step++ % 3 != 1) {
            EXPECT_NE(nullptr, hash_delete(h, k.data(), len));
        }
        free_temps();
    }
    EXPECT_EQ(all, visited);
    // Only every third key survives: 100 of 300.
    EXPECT_EQ(100u, keys(h).size());
    hash_free(h);
}

TEST(HashTest, ClearKeepsTheBuckets) {
    Hash* h = hash_new(128);
    for (int i = 0; i < 20; ++i)
        put(h, std::to_string(i));
    Str* value = get(h, "3");
    int max = h->max;
    hash_iter_init(h);
    hash_iter_next(h);
    hash_clear(h);
    // Clearing frees each value, sets fill to 0 and keeps the bucket count; the iterator is reset,
    // so next returns nullptr.
    EXPECT_EQ(SS_FREE, value->state);
    EXPECT_EQ(0, h->fill);
    EXPECT_EQ(max, h->max);
    EXPECT_EQ(nullptr, h->iter_entry);
    EXPECT_EQ(nullptr, hash_iter_next(h));
    EXPECT_EQ(str_undef, get(h, "3"));
    // The cleared table is used again and holds only the new key.
    put(h, "again");
    EXPECT_EQ(std::vector<std::string>{"again"}, keys(h));
    hash_free(h);
}

// The lookup index only finds entries: over random stores, fetches, deletes (also of the
// entry an unfinished walk stands on), clears and partial walks, an indexed table gives
// the same answers, values and order as one that walks its chains.
TEST(HashTest, IndexedAndPlainTablesAgree) {
    for (int coeff : {128, 0}) {
        // Both tables in a round get identical random input, so any difference comes from the
        // index.
        std::mt19937 rng(20261213 + coeff);
        Hash* plain = hash_new(coeff);
        // index_from INT_MAX keeps the plain table from ever building an index, while 0 makes the
        // other table build one at once.
        plain->index_from = INT_MAX;
        Hash* indexed = hash_new(coeff);
        indexed->index_from = 0;
        // Short keys from few letters collide often; long ones share their first 128 bytes.
        auto random_key = [&rng]() {
            std::string k;
            // One key in ten starts with 128 'q' bytes, so such keys differ only after the hashed
            // prefix; the rest come from a seven-byte alphabet that includes NUL and 0xff.
            if (rng() % 10 == 0) k = std::string(128, 'q');
            for (int n = static_cast<int>(rng() % 6); n > 0; --n)
                k += static_cast<char>("ab\0\xffxyz"[rng() % 7]);
            return k;
        };
        // Delete returns nullptr for an absent key, so values are compared as text, with a marker
        // standing for null.
        auto value_of = [](Str* s) { return s ? std::string(str_get(s), s->len) : "(null)"; };
        for (int step = 0; step < 40000; ++step) {
            std::string k = random_key();
            int len = static_cast<int>(k.size());
            // Of each 100 draws, 45 store, 25 fetch, 25 delete and 4 iterate; the last draw clears
            // one time in twenty.
            unsigned what = rng() % 100;
            if (what < 45) {
                double v = step;
                ASSERT_EQ(hash_store(plain, k.data(), len, str_from_num(v), 0),
                          hash_store(indexed, k.data(), len, str_from_num(v), 0));
            } else if (what < 70) {
                int create = static_cast<int>(rng() % 2);
                Str* a = hash_fetch(plain, k.data(), len, create);
                Str* b = hash_fetch(indexed, k.data(), len, create);
                // With create set, both tables must add the key or neither.
                ASSERT_EQ(a == str_undef, b == str_undef) << step;
                ASSERT_EQ(value_of(a), value_of(b)) << step;
            } else if (what < 95) {
                ASSERT_EQ(value_of(hash_delete(plain, k.data(), len)),
                          value_of(hash_delete(indexed, k.data(), len)))
                    << step;
            } else if (what < 99) {
                // each: a few steps, sometimes deleting the entry just returned
                for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
                    HashEntry* a = hash_iter_next(plain);
                    HashEntry* b = hash_iter_next(indexed);
                    // Both iterators advance in step and keep their positions across the other
                    // operations, so deleting the current entry is tested mid-walk.
                    ASSERT_EQ(a == nullptr, b == nullptr) << step;
                    if (!a) break;
                    std::string key(a->key, a->key_len);
                    ASSERT_EQ(key, std::string(b->key, b->key_len)) << step;
                    ASSERT_EQ(value_of(a->value), value_of(b->value)) << step;
                    if (rng() % 3 == 0) {
                        int klen = static_cast<int>(key.size());
                        hash_delete(plain, key.data(), klen);
                        hash_delete(indexed, key.data(), klen);
                    }
                }
            } else if (rng() % 20 == 0) {
                hash_clear(plain);
                hash_clear(indexed);
            }
            free_temps();
            // Every 1000 steps and at the end, the order, fill, bucket count and every value are
            // compared.
            if (step % 1000 == 0 || step == 39999) {
                std::vector<std::string> order = keys(plain);
                ASSERT_EQ(order, keys(indexed)) << step;
                ASSERT_EQ(plain->fill, indexed->fill);
                ASSERT_EQ(plain->max, indexed->max);
                for (const std::string& key : order)
                    ASSERT_EQ(value_of(get(plain, key)), value_of(get(indexed, key)));
            }
        }
        // Only the table with index_from 0 has built an index.
        EXPECT_EQ(nullptr, plain->index);
        EXPECT_NE(nullptr, indexed->index);
        hash_free(plain);
        hash_free(indexed);
    }
}

// The index against a plain search of the chains: among many keys of every length up to 24
// bytes (so that slots share their tag and probe runs grow long), each key is found with its
// own value, and keys never stored or deleted again are not found, also after the table has
// been rebuilt.
TEST(HashTest, IndexFindsWhatTheChainsHold) {
    // Reference lookup that scans the chain chosen by the hash's low bits, comparing hash, length
    // and bytes.
    auto chain_find = [](Hash* h, const std::string& k) -> Str* {
        int len = static_cast<int>(k.size());
        uint16_t hv = hash_value(h, k.data(), len);
        for (HashEntry* e = h->buckets[hv & h->max]; e; e = e->next)
            if (e->hash == hv && e->key_len == len && std::string(e->key, len) == k)
                return e->value;
        return str_undef;
    };
    std::mt19937 rng(1213);
    std::vector<std::string> all;
    std::set<std::string> seen;
    while (all.size() < 60000) {
        std::string k;
        // Each byte is 'a', 'b', NUL or 0xff plus 0 to 2, so short keys over few byte values
        // collide often.
        for (int n = static_cast<int>(rng() % 25); n > 0; --n)
            k += static_cast<char>("ab\0\xff"[rng() % 4] + static_cast<int>(rng() % 3));
        // Duplicates are skipped, so each index names a distinct key.
        if (seen.insert(k).second) all.push_back(k);
    }
    Hash* h = hash_new(128);
    // Only even indices are stored, each with its index as its value.
    for (size_t i = 0; i < all.size(); i += 2)
        put(h, all[i], static_cast<double>(i));
    // Indices divisible by 6 are even and were stored, so these deletes all hit.
    for (size_t i = 0; i < all.size(); i += 6) // every third stored key goes again
        hash_delete(h, all[i].data(), static_cast<int>(all[i].size()));
    // With this many keys the table has built its index.
    ASSERT_NE(nullptr, h->index);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < all.size(); ++i) {
            Str* plain = chain_find(h, all[i]);
            Str* found = get(h, all[i]);
            ASSERT_EQ(plain, found) << i;
            // A key must be present exactly when its index is even and not a multiple of 6: for
            // example, 4 is present while 3 and 6 are absent.
            ASSERT_EQ(i % 2 == 0 && i % 6 != 0, found != str_undef) << i;
            if (found != str_undef) {
                ASSERT_EQ(static_cast<double>(i), found->num) << i;
            }
        }
        free_temps();
        // Deleting these keys again restores the key set, so the second round checks the same
        // answers against the rebuilt index.
        for (int n = 0; n < 1000; ++n) // grows the table: the index is built again
            put(h, "more" + std::to_string(n));
        for (int n = 0; n < 1000; ++n)
            hash_delete(h, ("more" + std::to_string(n)).data(),
                        static_cast<int>(("more" + std::to_string(n)).size()));
        free_temps();
    }
    hash_free(h);
}

} // namespace
