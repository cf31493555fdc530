// Hashes: chained tables. Ordinary hashes hash up to 128 key bytes and double their buckets
// as they fill; symbol tables hash a name's first bytes into a fixed 128 buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/str.h"

struct Spat;
struct DbmFile;

constexpr int HASH_COEFF_COUNT = 128;   // key bytes hashed by an ordinary hash
constexpr int HASH_MAX_BUCKETS = 16384; // a table never splits past this

struct HashEntry {
    HashEntry* next; // next entry of the bucket
    Str* value;
    uint64_t key_hash; // hash_key_hash of the whole key, for the lookup index
    uint16_t hash;     // full hash value
    int key_len;       // key bytes (native: a key may be any string)
    char key[];        // private copy: key_len bytes and a NUL, in the entry's own block
};

// One slot of a table's lookup index: open addressing on key_hash, pointing at the entries
// (0: empty). The chains stay the entries' only order; the index only finds them.
typedef uint64_t HashSlot;

struct Hash {
    HashEntry** buckets;   // max + 1 heads, allocated on first use
    uint16_t max;          // highest bucket index (the mask)
    int16_t split_at;      // the table doubles when fill exceeds this
    uint16_t fill;         // non-empty buckets
    int16_t iter_bucket;   // iterator: current bucket, -1 when not started
    HashEntry* iter_entry; // iterator: current entry
    Spat* patterns;        // symbol tables: the package's pattern operands, newest first
    char* name;            // symbol tables: the package name
    uint8_t coeff_count;   // 0: symbol table; else leading key bytes hashed
    DbmFile* dbm;          // dbmopen: the file every fetch, store, delete and walk goes to
    Stab* dbm_owner;       // the symbol whose hash is bound (its elements carry 'D' magic)
    bool dbm_walking;      // a walk of the file's keys is under way
    int count;             // entries
    int index_from;        // entries at which the lookup index is built
    HashSlot* index;       // the lookup index, or null
    uint32_t index_mask;   // index slots - 1
    uint32_t index_used;   // slots holding an entry or a deletion mark
    // After a walk (keys, values): its entries in its order, for lookups that follow it;
    // null once a lookup asked for another key. walk_next is the one expected next.
    HashEntry** walk_order;
    int walk_count;
    int walk_next;
};

// The index_from of new tables: smaller tables find their keys along the chain.
extern int hash_index_from;

extern const int8_t hash_coeff[128];

Hash* hash_new(int coeff_count);
// A package's symbol table. It lives for the whole run and never loses a symbol, since
// compiled code holds its symbols: clearing or freeing one does nothing.
inline bool hash_is_table(const Hash* h) {
    return h && h->coeff_count == 0;
}
// Turns an ordinary hash that a package now names into its symbol table: the entries are
// hashed again on the name's first byte; a DBM binding is dropped.
void hash_make_table(Hash* h);
uint16_t hash_value(Hash* h, const char* key, int key_len);
// The index's hash of a whole key.
uint64_t hash_key_hash(const char* key, int key_len);
Str* hash_fetch(Hash* h, const char* key, int key_len, int create);
int hash_store(Hash* h, const char* key, int key_len, Str* value, uint16_t hash);
Str* hash_delete(Hash* h, const char* key, int key_len);
int hash_iter_init(Hash* h);
HashEntry* hash_iter_next(Hash* h);
// Runs the iterator from its start to its end in one go, calling visit(entry, data) for every
// entry in its order; several chains are walked at once, so that their entries' loads overlap
// (a large table's entries lie all over memory). Not for a hash bound to a DBM file.
void hash_walk(Hash* h, void (*visit)(HashEntry* entry, void* data), void* data);
char* hash_iter_key(HashEntry* entry, int* len);
Str* hash_iter_value(HashEntry* entry);
void hash_clear(Hash* h);
// Binds the hash to an open DBM file (null unbinds, closing the file); the cached entries
// are dropped either way.
void hash_bind_dbm(Hash* h, DbmFile* db, Stab* owner);

// The file operations of a hash bound to a DBM file. The DBM module sits above this layer and
// fills the record at start-up; only a hash it bound ever calls them.
struct HashDbmOps {
    bool (*fetch)(DbmFile* db, const char* key, size_t len, std::string& value);
    bool (*remove)(DbmFile* db, const char* key, size_t len);
    bool (*key)(DbmFile* db, bool first, std::string& key);
    void (*close)(DbmFile* db);
};
extern HashDbmOps hash_dbm_ops;
void hash_free(Hash* h);
