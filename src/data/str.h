// Scalar values: the Str record, its allocator and free list, the temporaries, conversions,
// assignment, splicing, comparison, the magic increment, the record reader, and the small
// text routines every module uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/text.h"

struct Str;
struct Arg;
struct Hash;
typedef Str Stab; // a symbol is a Str whose string is its body (data/stab.h)

// flags
constexpr int SF_VALID = 0x01;   // the string part is valid
constexpr int SF_FBM = 0x02;     // a skip table follows the string in the buffer
constexpr int SF_STUDIED = 0x04; // the study tables describe this value
constexpr int SF_FOLD = 0x08;    // the skip table ignores case
constexpr int SF_PARTS = 0x10;   // `parts` holds compiled interpolation parts
constexpr int SF_TAIL = 0x20;    // search only at the end of the subject
constexpr int SF_MULTI = 0x40;   // on a Stab: known not to be a typo
constexpr int SF_TEMP = 0x80;    // a temporary: assignment from it may take its buffer

// state
constexpr int SS_NORMAL = 0;
constexpr int SS_DROPPED = 1;    // ptr advanced by str_drop_front; `offset` bytes lie before it
constexpr int SS_HASHMARK = 253; // an aggregate marker standing for a hash (exec/eval.h)
constexpr int SS_ARYMARK = 254;  // an aggregate marker standing for an array
constexpr int SS_FREE = 0xFF;    // on the free list

// A string holds at most 2 GiB - 1 bytes: a larger buffer request (the NUL included) ends the
// process.
constexpr size_t STR_MAX_ALLOC = (size_t{1} << 31) + 1;

struct Str {
    char* ptr;   // buffer, or null; `len` bytes followed by a NUL
    size_t size; // allocated bytes of the buffer (from ptr)
    union {
        double num;     // numeric value when num_ok
        size_t offset;  // front-drop offset in SS_DROPPED
        int32_t useful; // search-string counter; foreach index
        struct {
            Stab* stab;  // magic descriptor: the symbol it belongs to
            Hash* table; // name descriptor of a Stab: the package table holding it
        } owner;
        Arg* parts;         // compiled interpolation under SF_PARTS
        void* saved;        // save-stack entry: the saved pointer
        int32_t saved_long; // save-stack entry: the saved integer
    };
    size_t len;     // current string length
    Str* link;      // free: next free record; else the magic descriptor, or null
    uint8_t flags;  // SF_*; 0 = string part invalid
    uint8_t num_ok; // 1 when num is valid
    uint8_t tag;    // magic kind of a descriptor; rare_char of a search string
    uint8_t state;  // SS_*; rare_offset of a search string; kind of a save entry
};

// Shared records. Writes to str_undef are ignored; str_no/str_yes are set at start-up.
extern Str* const str_undef;
extern Str* str_no;
extern Str* str_yes;

// Free list head (records linked through `link`).
extern Str* free_strs;

// Temporaries released at statement boundaries.
extern Str** temps;
extern int temps_top;   // index of the last entry, -1 when empty
extern int temps_floor; // entries at or below belong to an outer level
extern int temps_max;   // highest index ever used (grows in steps of 128)

// The live input record separator ($/).
extern const char* rs;
extern size_t rs_len;
extern int16_t rs_char; // last byte of rs; above 255 matches nothing (records to end)
extern uint8_t rs_para; // paragraph mode
// The output record separator ($\), set by -l; null when there is none.
extern char* ors;
extern size_t ors_len;

// Installed by the special-variable module: pushes a value assigned to a magic scalar to
// its destination. Null until then (nothing happens).
extern void (*magic_write_hook)(Str* desc, Str* value);
// The value the study tables describe (the only one carrying SF_STUDIED), or null. A value
// released or taken over stops being it.
extern Str* study_last;

// Installed by the tree module: frees the compiled interpolation parts of an SF_PARTS value.
extern void (*str_parts_free_hook)(Arg* parts);
// Runs the magic write for `s` when it carries a descriptor.
void str_magic_set(Str* s);

// Values lent to an alias that can still be written (a foreach variable, grep's $_).
// Releasing a lent value waits until it is no longer lent: the alias would otherwise write
// into a record already reused for something else.
extern int lent_top; // index of the innermost lent slot, -1 when none
int str_lend();      // opens a slot (empty) and returns its index
struct LentSlot {
    Str* value;
    bool released; // released while lent: free it when the slot lets go
    bool as_temp;  // then hand it to the temporaries list instead: it is still a result
};
extern LentSlot* lent_slots; // slots 0 .. lent_top
// How many slots lend a value whose address falls in each bucket: a release of a value
// whose bucket is zero needs no search of the slots (a call lends all its arguments).
extern uint16_t lent_buckets[256];
inline uint16_t& lent_bucket(const Str* s) {
    return lent_buckets[(reinterpret_cast<uintptr_t>(s) >> 4) & 255];
}
void str_relend_released(int slot, Str* s); // str_relend when the value lent was released
// The slot now lends `s`; the value it lent before is free to go. Inline for a foreach step.
inline void str_relend(int slot, Str* s) {
    if (slot < 0 || slot > lent_top) return;
    LentSlot& e = lent_slots[slot];
    if (e.value == s) return;
    if (e.released) return str_relend_released(slot, s);
    if (e.value) --lent_bucket(e.value);
    if (s) ++lent_bucket(s);
    e.value = s;
}
void str_unlend(int slot); // closes the slots from `slot` up
int str_lent_slot(Str* s); // the innermost slot lending `s`, or -1
// Lends each of `n` values in a slot of its own; a value released meanwhile becomes a
// temporary when its slot lets go. Returns the first slot, -1 when none was opened.
int str_lend_values(Str** values, int n);
// A value whose old contents wait on the save stack (local) stays allocated while pinned:
// releasing it meanwhile (undef of its array, the end of a temporary) waits for the last unpin.
void str_pin(Str* s);
void str_unpin(Str* s);
// Whether any value is lent or pinned now: when none is, a value is named only by the
// container or variable holding it (and by the value stack).
bool str_aliases_open();
// The values lent for as long as the record lives.
struct LentValues {
    int slot;
    LentValues(Str** values, int n) : slot(str_lend_values(values, n)) {}
    ~LentValues() {
        if (slot >= 0) str_unlend(slot);
    }
    LentValues(const LentValues&) = delete;
    LentValues& operator=(const LentValues&) = delete;
};

// Records, and other small pieces as many as values (hash entries), are carved one after
// another from blocks that are never given back: a piece costs its own size rather than a heap
// chunk's, and pieces made one after another lie side by side. Under the address sanitizer each
// is its own allocation instead, so that a use after release is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool STR_CARVING = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool STR_CARVING = false;
#else
constexpr bool STR_CARVING = true;
#endif
#else
constexpr bool STR_CARVING = true;
#endif
constexpr size_t STR_CARVE_MAX = 256;
// `n` (at most STR_CARVE_MAX) bytes, rounded up to 16, zeroed unless reused by the caller.
void* str_carve(size_t n);
// str_new(0), but with a record carved now rather than one from the free list: the piece
// carved next lies right after it.
Str* str_new_carved();

// Creation and release.
Str* str_new(int n);
void str_free(Str* s);
Str* str_from_text(const char* text, int n);
Str* str_from_num(double x);
Str* str_dup(Str* s);
Str* str_temp_copy(Str* s);
Str* str_make_temp(Str* s);
void free_temps();
void str_take_over(Str* dst, Str* src);
// An op that made the newest temporaries, temps[first .. temps_top], as new records that
// nothing else names (keys, values) marks them fresh; releasing temporaries ends the mark.
void str_mark_fresh_temps(int first);
// When the `n` values at `values` are, in order, the newest temporaries, all fresh and neither
// lent nor pinned: takes them off the temporaries list for the caller to keep (a list
// assignment stores them instead of copies) and answers true. Otherwise changes nothing.
bool str_keep_fresh_temps(Str** values, int n);

// Reading.
char* str_text(Str* s);
double str_number(Str* s);
size_t str_length(Str* s);
int str_equal(Str* a, Str* b);
int str_compare(Str* a, Str* b);

// Fast paths callers use instead of the calls above.
inline const char* str_get(Str* s) {
    return s && s->flags ? s->ptr : str_text(s);
}
inline double str_num(Str* s) {
    return s && s->num_ok ? s->num : str_number(s);
}

// Writing.
void str_set_num(Str* s, double x);
void str_set_bytes(Str* s, const char* p, int n);
// str_set_bytes of a few bytes from outside the value's buffer (a constant), written in
// place when the buffer holds them.
inline void str_set_short(Str* s, const char* p, int n) {
    if (s->state != SS_NORMAL || !s->ptr || s->size <= static_cast<size_t>(n) || s == str_undef) {
        str_set_bytes(s, p, n);
        return;
    }
    for (int i = 0; i < n; ++i)
        s->ptr[i] = p[i];
    s->ptr[n] = '\0';
    s->len = static_cast<size_t>(n);
    s->flags = SF_VALID;
    s->num_ok = 0;
}
void str_set_text(Str* s, const char* t);
void str_copy(Str* dst, Str* src);
void str_append_bytes(Str* s, const char* p, int n);
void str_append_text(Str* s, const char* t);
void str_append_str(Str* s, Str* t);
void str_drop_front(Str* s, char* p);
void str_insert(Str* s, int offset, int n, const char* p, int m);
void str_attach_magic(Str* s, Stab* stab, int kind, const char* key, int keylen);
void str_increment(Str* s);
void str_decrement(Str* s);
char* str_read_line(Str* s, FILE* stream, int append);
const char* str_copy_until(Str* s, const char* from, const char* to, int delim, const char* keep);
char* str_grow(Str* s, size_t n);

// True when the value would read as a number without a warning: an invalid string part, or
// a decimal number between optional blanks.
bool looks_like_number(Str* str);

// String to number with the decimal syntax only: blanks, sign, digits, fraction, exponent.
double str_atof(const char* text);
