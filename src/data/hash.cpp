// Hashes: chained buckets, lookup, store, delete, doubling splits, one iterator per table.
// The chains keep the order keys and each walk in; a separate open-addressing index on a
// 64-bit key hash finds entries without walking them. A hash bound to a DBM file sends its
// traffic to the file through hash_dbm_ops, which the DBM module fills, since files sit in a
// higher layer.
#include "data/hash.h"

#include <string>
#include <vector>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

HashDbmOps hash_dbm_ops;

const int8_t hash_coeff[128] = {
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7,  3,  1,  61, 59, 53, 47, 43, 41,
    37, 31, 29, 23, 17, 13, 11, 7,  3,  1,  61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13,
    11, 7,  3,  1,  61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7,  3,  1,  61, 59,
    53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7,  3,  1,  61, 59, 53, 47, 43, 41, 37, 31,
    29, 23, 17, 13, 11, 7,  3,  1,  61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7,
    3,  1,  61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7,  3,  1,
};

int hash_index_from = 8;

// The mark of an index slot whose entry was deleted: a lookup probes past it.
constexpr uint64_t SLOT_GONE = alignof(HashEntry);

Hash* hash_new(int coeff_count) {
    Hash* h = static_cast<Hash*>(heap_zalloc(sizeof(Hash)));
    h->coeff_count = static_cast<uint8_t>(coeff_count);
    h->index_from = hash_index_from;
    if (coeff_count) {
        h->max = 7;
        h->split_at = 5;
    } else {
        h->max = 127;
        h->split_at = 128;
    }
    h->iter_bucket = -1;
    return h;
}

uint16_t hash_value(Hash* h, const char* key, int key_len) {
    const signed char* k = reinterpret_cast<const signed char*>(key);
    if (h->coeff_count) {
        int n = key_len < h->coeff_count ? key_len : h->coeff_count;
        uint16_t v = 0;
        for (int i = 0; i < n; ++i)
            v = static_cast<uint16_t>((v + k[i] * hash_coeff[i]) * 5);
        return v;
    }
    // Symbol tables: the first byte picks the bucket; the rest only tells names apart.
    if (key_len == 0) return 0;
    int second = key_len > 1 ? k[1] : 0;
    return static_cast<uint16_t>(k[0] + 128 * second + 128 * k[key_len - 1]);
}

// The bytes of a key piece of 1 to 7 bytes as one number, read without a library call.
static inline uint64_t short_piece(const char* p, size_t n) {
    if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + n - 4, 4);
        return (static_cast<uint64_t>(a) << 32) | b;
    }
    return (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
           (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) |
           static_cast<uint8_t>(p[n - 1]);
}

// One step of the key hash: the next piece of the key mixed in.
static inline uint64_t key_mix(uint64_t v, uint64_t piece) {
    v = (v ^ piece) * 0x9e3779b97f4a7c15ull;
    return v ^ (v >> 29);
}

static inline uint64_t key_word(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

// The key hash from its last step (n bytes of the key left, fewer than 8).
static inline uint64_t key_finish(uint64_t v, const char* key, size_t n) {
    if (n) v = key_mix(v, short_piece(key, n));
    v ^= v >> 32;
    v *= 0xd6e8feb86659fd93ull;
    return v ^ (v >> 32);
}

static inline uint64_t key_hash_of(const char* key, int key_len) {
    size_t n = static_cast<size_t>(key_len);
    uint64_t v = n * 0x9e3779b97f4a7c15ull;
    for (; n >= 8; n -= 8, key += 8)
        v = key_mix(v, key_word(key));
    return key_finish(v, key, n);
}

// key_hash_of for a key of at most 16 bytes, without the loop.
static inline uint64_t short_key_hash(const char* key, int key_len) {
    size_t n = static_cast<size_t>(key_len);
    uint64_t v = n * 0x9e3779b97f4a7c15ull;
    if (n >= 8) {
        v = key_mix(v, key_word(key));
        key += 8;
        n -= 8;
        if (n == 8) {
            v = key_mix(v, key_word(key));
            n = 0;
        }
    }
    return key_finish(v, key, n);
}

uint64_t hash_key_hash(const char* key, int key_len) {
    return key_hash_of(key, key_len);
}

// Keys up to this length are compared without a library call.
constexpr int SHORT_KEY = 16;
static_assert(SHORT_KEY <= 16, "short_key_hash reads at most two words");

// Whether n bytes at a and b are equal, for n up to SHORT_KEY.
static inline bool same_short_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        uint64_t x, y, u, w;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        memcpy(&u, a + n - 8, 8);
        memcpy(&w, b + n - 8, 8);
        return ((x ^ y) | (u ^ w)) == 0;
    }
    if (n == 0) return true;
    return short_piece(a, n) == short_piece(b, n);
}

// Whether n bytes at a and b are equal; short keys compare without a library call.
static inline bool same_bytes(const char* a, const char* b, size_t n) {
    return n > SHORT_KEY ? memcmp(a, b, n) == 0 : same_short_bytes(a, b, n);
}

// A slot holds an entry's address in its low 48 bits (where user addresses lie) and the top
// 16 bits of the entry's key hash above them, so that most other keys are passed by without
// reading their entry.
constexpr int SLOT_TAG_SHIFT = 48;
constexpr uint64_t SLOT_ADDRESS = (uint64_t{1} << SLOT_TAG_SHIFT) - 1;

static HashEntry* slot_entry(HashSlot slot) {
    return reinterpret_cast<HashEntry*>(static_cast<uintptr_t>(slot & SLOT_ADDRESS));
}

// Drops the index of a table whose entries it cannot address; the chains find them.
static void index_drop(Hash* h) {
    free(h->index);
    h->index = nullptr;
    h->index_used = 0;
    h->index_from = INT_MAX;
}

// Puts an entry whose key is not in the index yet into a free slot. False when its address
// does not fit a slot.
static bool index_put(Hash* h, HashEntry* e) {
    uint64_t address = reinterpret_cast<uintptr_t>(e);
    if (address & ~SLOT_ADDRESS) return false;
    uint32_t i = static_cast<uint32_t>(e->key_hash) & h->index_mask;
    while (h->index[i] && h->index[i] != SLOT_GONE)
        i = (i + 1) & h->index_mask;
    if (!h->index[i]) ++h->index_used;
    h->index[i] = (e->key_hash >> SLOT_TAG_SHIFT << SLOT_TAG_SHIFT) | address;
    return true;
}

// Entries looked at ahead while an index is rebuilt from the old one.
constexpr uint32_t REBUILD_AHEAD = 16;

// A new index for all entries, at most half full. A rebuild takes the entries from the old
// index, whose slots name them without reading any entry: their loads overlap, where a walk
// along the chains would wait for each entry before finding the next. `added` is an entry
// already in a chain but not yet in the old index.
static void index_build(Hash* h, HashEntry* added = nullptr) {
    uint32_t size = 16;
    while (size < 2u * static_cast<uint32_t>(h->count) + 2u)
        size *= 2;
    HashSlot* old = h->index;
    uint32_t old_size = old ? h->index_mask + 1 : 0;
    h->index = static_cast<HashSlot*>(heap_zalloc(size * sizeof(HashSlot)));
    h->index_mask = size - 1;
    h->index_used = 0;
    bool fits = true;
    if (old) {
        for (uint32_t i = 0; i < old_size && fits; ++i) {
            if (i + REBUILD_AHEAD < old_size && old[i + REBUILD_AHEAD] > SLOT_GONE)
                __builtin_prefetch(&slot_entry(old[i + REBUILD_AHEAD])->key_hash);
            if (old[i] > SLOT_GONE) fits = index_put(h, slot_entry(old[i]));
        }
        free(old);
        if (added && fits) fits = index_put(h, added);
    } else {
        for (int b = 0; b <= h->max && fits; ++b)
            for (HashEntry* e = h->buckets[b]; e && fits; e = e->next)
                fits = index_put(h, e);
    }
    if (!fits) index_drop(h);
}

// The entry of `key` (with key hash kh) through the index. Inline in the lookups: with the key
// hash and the byte comparison, this is the whole of a fetch from a large table (`is_short`:
// the key has at most SHORT_KEY bytes, so no comparison calls the library).
template <bool is_short = false>
[[gnu::always_inline]] static inline HashEntry* index_find(Hash* h, const char* key, int key_len,
                                                           uint64_t kh) {
    uint64_t tag = kh >> SLOT_TAG_SHIFT;
    const HashSlot* index = h->index;
    uint32_t mask = h->index_mask;
    for (uint32_t i = static_cast<uint32_t>(kh) & mask;; i = (i + 1) & mask) {
        HashSlot slot = index[i];
        if (slot >> SLOT_TAG_SHIFT != tag) {
            if (!slot) return nullptr;
            continue;
        }
        if (slot <= SLOT_GONE) { // an empty or deleted slot reads as tag 0
            if (!slot) return nullptr;
            continue;
        }
        HashEntry* e = slot_entry(slot);
        // A value made with its entry lies right before it (index_add): its load overlaps.
        __builtin_prefetch(reinterpret_cast<char*>(e) - sizeof(Str));
        __builtin_prefetch(reinterpret_cast<char*>(e) - 8);
        size_t n = static_cast<size_t>(key_len);
        const char* k = e->key;
        if (e->key_hash == kh && e->key_len == key_len &&
            (is_short ? same_short_bytes(k, key, n) : same_bytes(k, key, n))) {
            __builtin_prefetch(e->value); // the caller reads or writes it next
            return e;
        }
    }
}

static void index_remove(Hash* h, HashEntry* e) {
    for (uint32_t i = static_cast<uint32_t>(e->key_hash) & h->index_mask;;
         i = (i + 1) & h->index_mask)
        if (h->index[i] != SLOT_GONE && slot_entry(h->index[i]) == e) {
            h->index[i] = SLOT_GONE;
            return;
        }
}

// Entries are carved (data/str.h); a released one waits on the list of its size for reuse.
constexpr size_t ENTRY_CLASSES = STR_CARVE_MAX / 16 + 1;
static HashEntry* free_entries[ENTRY_CLASSES];

static size_t entry_size(int key_len) {
    return sizeof(HashEntry) + static_cast<size_t>(key_len) + 1;
}

static HashEntry* entry_alloc(int key_len) {
    size_t size = entry_size(key_len);
    if (!STR_CARVING || size > STR_CARVE_MAX)
        return static_cast<HashEntry*>(heap_realloc(nullptr, size));
    HashEntry*& head = free_entries[(size + 15) / 16];
    if (HashEntry* e = head) {
        head = e->next;
        return e;
    }
    return static_cast<HashEntry*>(str_carve(size));
}

static void entry_release(HashEntry* e) {
    size_t size = entry_size(e->key_len);
    if (!STR_CARVING || size > STR_CARVE_MAX) return free(e);
    HashEntry*& head = free_entries[(size + 15) / 16];
    e->next = head;
    head = e;
}

static void make_buckets(Hash* h) {
    h->buckets = static_cast<HashEntry**>(heap_zalloc((h->max + 1u) * sizeof(HashEntry*)));
}

static bool same_key(HashEntry* e, uint16_t hv, const char* key, int key_len) {
    return e->hash == hv && e->key_len == key_len && memcmp(e->key, key, key_len) == 0;
}

// The entry of `key` (the table has buckets): through the index when there is one, else
// along the chain of `hv` (0: computed here when needed).
static HashEntry* find_entry(Hash* h, const char* key, int key_len, uint16_t& hv) {
    if (h->index) return index_find(h, key, key_len, key_hash_of(key, key_len));
    if (hv == 0) hv = hash_value(h, key, key_len);
    for (HashEntry* e = h->buckets[hv & h->max]; e; e = e->next)
        if (same_key(e, hv, key, key_len)) return e;
    return nullptr;
}

static void insert_entry(Hash* h, const char* key, int key_len, Str* value, uint16_t hv,
                         uint64_t kh = 0);

static Str* cache_fetch(Hash* h, const char* key, int key_len, int create);

// A bound hash: the file's value refreshes the cached element (which keeps its magic); an
// element made for a store carries 'D' magic, so that the assignment writes it to the file.
static Str* dbm_fetch_element(Hash* h, const char* key, int key_len, int create) {
    std::string value;
    bool found = hash_dbm_ops.fetch(h->dbm, key, static_cast<size_t>(key_len), value);
    if (!found && !create) return str_undef;
    Str* s = cache_fetch(h, key, key_len, 1);
    if (found) str_set_bytes(s, value.data(), static_cast<int>(value.size()));
    if (!s->link && h->dbm_owner) str_attach_magic(s, h->dbm_owner, 'D', key, key_len);
    return s;
}

// A new empty value under a key the index did not find (key hash kh). The value is carved
// right before its entry, so that a lookup finds both in one trip to memory.
[[gnu::noinline]] static Str* index_add(Hash* h, const char* key, int key_len, uint64_t kh) {
    Str* s = str_new_carved();
    insert_entry(h, key, key_len, s, 0, kh);
    return s;
}

// hash_fetch for a hash bound to a file, a table without an index or a long key.
[[gnu::noinline]] static Str* fetch_other(Hash* h, const char* key, int key_len, int create) {
    if (h && h->dbm) return dbm_fetch_element(h, key, key_len, create);
    return cache_fetch(h, key, key_len, create);
}

// Entries fetched ahead of the lookups that follow a walk.
constexpr int WALK_AHEAD = 8;

// Starts fetching an entry, and a value made with it (see index_add), for a coming lookup.
static void fetch_ahead(HashEntry* e) {
    __builtin_prefetch(e);
    __builtin_prefetch(reinterpret_cast<char*>(e) + 63); // the key, when it crosses a line
    __builtin_prefetch(reinterpret_cast<char*>(e) - sizeof(Str));
    __builtin_prefetch(reinterpret_cast<char*>(e) - 8);
}

static void walk_stop(Hash* h) {
    free(h->walk_order);
    h->walk_order = nullptr;
    h->walk_count = h->walk_next = 0;
}

// The lookups after a walk tend to ask for its keys in its order (a loop over keys): when
// the expected entry holds `key` it is the answer, and the expectation moves on, the entries a
// few ahead being fetched meanwhile. Otherwise null, and no lookup expects anything any more.
[[gnu::noinline]] static HashEntry* walk_find(Hash* h, const char* key, int key_len, uint64_t kh) {
    HashEntry* e = h->walk_order[h->walk_next];
    if (e->key_hash != kh || e->key_len != key_len ||
        !same_bytes(e->key, key, static_cast<size_t>(key_len))) {
        walk_stop(h);
        return nullptr;
    }
    int next = ++h->walk_next;
    if (next == h->walk_count)
        walk_stop(h);
    else if (next + WALK_AHEAD < h->walk_count)
        fetch_ahead(h->walk_order[next + WALK_AHEAD]);
    return e;
}

Str* hash_fetch(Hash* h, const char* key, int key_len, int create) {
    if (h && h->index && !h->dbm && key_len <= SHORT_KEY) {
        // The common case of a large table and a short key: all inline and without a call.
        uint64_t kh = short_key_hash(key, key_len);
        if (h->walk_order)
            if (HashEntry* e = walk_find(h, key, key_len, kh)) return e->value;
        if (HashEntry* e = index_find<true>(h, key, key_len, kh)) return e->value;
        return create ? index_add(h, key, key_len, kh) : str_undef;
    }
    return fetch_other(h, key, key_len, create);
}

static Str* cache_fetch(Hash* h, const char* key, int key_len, int create) {
    if (!h) return str_undef;
    if (h->index) { // one hash of the key serves both
        uint64_t kh = key_hash_of(key, key_len);
        if (h->walk_order)
            if (HashEntry* e = walk_find(h, key, key_len, kh)) return e->value;
        if (HashEntry* e = index_find(h, key, key_len, kh)) return e->value;
        return create ? index_add(h, key, key_len, kh) : str_undef;
    }
    if (!h->buckets) {
        if (!create) return str_undef;
        make_buckets(h);
    }
    uint16_t hv = 0;
    if (HashEntry* e = find_entry(h, key, key_len, hv)) return e->value;
    if (!create) return str_undef;
    Str* s = str_new_carved();
    insert_entry(h, key, key_len, s, hv);
    return s;
}

static void split(Hash* h) {
    int n = h->max + 1;
    if (2 * n > HASH_MAX_BUCKETS) { // the bucket array must stay below 64 KB
        h->split_at = static_cast<int16_t>(n);
        return;
    }
    void* p = realloc(h->buckets, 2 * n * sizeof(HashEntry*));
    if (!p) {
        h->split_at = static_cast<int16_t>(n);
        return;
    }
    HashEntry** b = static_cast<HashEntry**>(p);
    h->buckets = b;
    memset(b + n, 0, n * sizeof(HashEntry*));
    h->max = static_cast<uint16_t>(2 * n - 1);
    h->split_at = static_cast<int16_t>(h->max * 80 / 100);
    for (int i = 0; i < n; ++i) {
        if (!b[i]) continue;
        HashEntry** link = &b[i];
        while (HashEntry* e = *link) {
            if ((e->hash & h->max) != i) {
                *link = e->next;
                if (!b[i + n]) ++h->fill;
                e->next = b[i + n];
                b[i + n] = e;
            } else {
                link = &e->next;
            }
        }
        if (!b[i]) --h->fill;
    }
}

int hash_store(Hash* h, const char* key, int key_len, Str* value, uint16_t hash) {
    if (!h) return 0;
    if (!h->buckets) make_buckets(h);
    if (HashEntry* e = find_entry(h, key, key_len, hash)) {
        if (e->value != value) str_free(e->value);
        e->value = value;
        return 1;
    }
    insert_entry(h, key, key_len, value, hash);
    return 0;
}

// A new entry at the head of its chain (hv 0: computed here), and in the index.
static void insert_entry(Hash* h, const char* key, int key_len, Str* value, uint16_t hv,
                         uint64_t kh) {
    if (hv == 0) hv = hash_value(h, key, key_len);
    HashEntry** head = &h->buckets[hv & h->max];
    // The key's copy follows the entry in the same block: a lookup reads one place less.
    HashEntry* e = entry_alloc(key_len);
    memcpy(e->key, key, static_cast<size_t>(key_len));
    e->key[key_len] = '\0';
    e->key_len = key_len;
    e->value = value;
    e->hash = hv;
    e->key_hash = kh ? kh : key_hash_of(key, key_len);
    e->next = *head;
    *head = e;
    if (!e->next) {
        ++h->fill;
        if (h->fill > h->split_at) split(h);
    }
    ++h->count;
    if (h->index && (h->index_used + 1) * 4 <= (h->index_mask + 1) * 3) {
        if (!index_put(h, e)) index_drop(h);
    } else if (h->index || h->count >= h->index_from) {
        index_build(h, e);
    }
}

static void free_entry(HashEntry* e) {
    str_free(e->value);
    entry_release(e);
}

static Str* cache_delete(Hash* h, const char* key, int key_len);

Str* hash_delete(Hash* h, const char* key, int key_len) {
    if (!h || !h->dbm) return cache_delete(h, key, key_len);
    std::string value;
    bool found = hash_dbm_ops.fetch(h->dbm, key, static_cast<size_t>(key_len), value);
    if (found) hash_dbm_ops.remove(h->dbm, key, static_cast<size_t>(key_len));
    Str* cached = cache_delete(h, key, key_len);
    if (!found) return nullptr;
    if (!cached) cached = str_make_temp(str_new(0));
    str_set_bytes(cached, value.data(), static_cast<int>(value.size()));
    return cached;
}

static Str* cache_delete(Hash* h, const char* key, int key_len) {
    if (!h || !h->buckets) return nullptr;
    walk_stop(h); // its entries may be the one released
    uint16_t hv = hash_value(h, key, key_len);
    int bucket = hv & h->max;
    HashEntry* prev = nullptr;
    for (HashEntry* e = h->buckets[bucket]; e; prev = e, e = e->next) {
        if (!same_key(e, hv, key, key_len)) continue;
        if (prev)
            prev->next = e->next;
        else if (!(h->buckets[bucket] = e->next))
            --h->fill;
        --h->count;
        if (h->index) index_remove(h, e);
        if (e == h->iter_entry) {
            // Step the iterator back so that its next step lands on e's successor.
            h->iter_entry = prev;
            if (!prev) h->iter_bucket = static_cast<int16_t>(bucket - 1);
        }
        Str* copy = str_temp_copy(e->value);
        free_entry(e);
        return copy;
    }
    return nullptr;
}

int hash_iter_init(Hash* h) {
    h->iter_bucket = -1;
    h->iter_entry = nullptr;
    h->dbm_walking = false;
    return h->fill;
}

// A bound hash walks the file's keys; each one's value is fetched into the cache.
static HashEntry* dbm_iter_next(Hash* h) {
    std::string key;
    if (!hash_dbm_ops.key(h->dbm, !h->dbm_walking, key)) {
        h->dbm_walking = false;
        return nullptr;
    }
    h->dbm_walking = true;
    int len = static_cast<int>(key.size());
    dbm_fetch_element(h, key.data(), len, 1);
    uint16_t hv = 0;
    return find_entry(h, key.data(), len, hv);
}

HashEntry* hash_iter_next(Hash* h) {
    if (h->dbm) return dbm_iter_next(h);
    if (!h->buckets) make_buckets(h);
    HashEntry* e = h->iter_entry ? h->iter_entry->next : nullptr;
    while (!e) {
        if (++h->iter_bucket > h->max) {
            h->iter_bucket = -1;
            h->iter_entry = nullptr;
            return nullptr;
        }
        e = h->buckets[h->iter_bucket];
    }
    h->iter_entry = e;
    return e;
}

// Chains walked side by side by hash_walk.
constexpr int WALK_LANES = 16;

void hash_walk(Hash* h, void (*visit)(HashEntry* entry, void* data), void* data) {
    hash_iter_init(h);
    if (!h->buckets) make_buckets(h);
    static std::vector<HashEntry*> lanes[WALK_LANES];
    HashEntry* at[WALK_LANES];
    HashEntry** order = static_cast<HashEntry**>(
        heap_realloc(nullptr, static_cast<size_t>(h->count) * sizeof(HashEntry*)));
    int walked = 0;
    int n = h->max + 1;
    for (int b = 0; b < n; b += WALK_LANES) {
        int width = n - b < WALK_LANES ? n - b : WALK_LANES;
        bool more = false;
        for (int j = 0; j < width; ++j) {
            lanes[j].clear();
            at[j] = h->buckets[b + j];
            more |= at[j] != nullptr;
        }
        while (more) {
            more = false;
            for (int j = 0; j < width; ++j) {
                if (HashEntry* e = at[j]) {
                    __builtin_prefetch(e->key); // the visit reads it, perhaps on the next line
                    lanes[j].push_back(e);
                    at[j] = e->next;
                    more = true;
                }
            }
        }
        for (int j = 0; j < width; ++j) {
            for (HashEntry* e : lanes[j]) {
                if (walked < h->count) order[walked++] = e;
                visit(e, data);
            }
        }
    }
    walk_stop(h);
    if (walked == 0) return free(order);
    h->walk_order = order;
    h->walk_count = walked;
    for (int i = 0; i < walked && i <= WALK_AHEAD; ++i)
        fetch_ahead(order[i]);
}

char* hash_iter_key(HashEntry* entry, int* len) {
    *len = entry->key_len;
    return entry->key;
}

Str* hash_iter_value(HashEntry* entry) {
    return entry->value;
}

static void cache_clear(Hash* h);

void hash_clear(Hash* h) {
    if (hash_is_table(h)) return;
    if (h && h->dbm) {
        // The file is emptied too: collect the keys first, a delete disturbs the walk.
        std::vector<std::string> keys;
        std::string key;
        for (bool first = true; hash_dbm_ops.key(h->dbm, first, key); first = false)
            keys.push_back(key);
        for (const std::string& k : keys)
            hash_dbm_ops.remove(h->dbm, k.data(), k.size());
    }
    cache_clear(h);
}

void hash_bind_dbm(Hash* h, DbmFile* db, Stab* owner) {
    if (h->dbm) hash_dbm_ops.close(h->dbm);
    cache_clear(h);
    h->dbm = db;
    h->dbm_owner = db ? owner : nullptr;
    h->dbm_walking = false;
}

static void cache_clear(Hash* h) {
    if (!h) return;
    hash_iter_init(h);
    if (!h->buckets) return;
    for (int i = 0; i <= h->max; ++i) {
        HashEntry* e = h->buckets[i];
        while (e) {
            HashEntry* next = e->next;
            free_entry(e);
            e = next;
        }
        h->buckets[i] = nullptr;
    }
    h->fill = 0;
    h->count = 0;
    walk_stop(h);
    free(h->index);
    h->index = nullptr;
}

void hash_free(Hash* h) {
    if (!h || hash_is_table(h)) return;
    if (h->dbm) hash_dbm_ops.close(h->dbm);
    cache_clear(h);
    free(h->buckets);
    free(h);
}

void hash_make_table(Hash* h) {
    if (hash_is_table(h)) return;
    if (h->dbm) hash_bind_dbm(h, nullptr, nullptr);
    HashEntry* all = nullptr;
    if (h->buckets) {
        for (int i = 0; i <= h->max; ++i) {
            while (HashEntry* e = h->buckets[i]) {
                h->buckets[i] = e->next;
                e->next = all;
                all = e;
            }
        }
    }
    free(h->buckets);
    h->buckets = nullptr;
    free(h->index);
    h->index = nullptr;
    h->index_used = 0;
    h->coeff_count = 0;
    h->max = 127;
    h->split_at = 128;
    h->fill = 0;
    h->count = 0;
    h->iter_bucket = -1;
    h->iter_entry = nullptr;
    walk_stop(h);
    if (!all) return;
    make_buckets(h);
    while (HashEntry* e = all) {
        all = e->next;
        e->hash = hash_value(h, e->key, e->key_len);
        HashEntry** head = &h->buckets[e->hash & h->max];
        if (!*head) ++h->fill;
        e->next = *head;
        *head = e;
        ++h->count;
    }
    if (h->count >= h->index_from) index_build(h);
}
