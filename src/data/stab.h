// Symbols and packages: the Stab (a Str whose string is the symbol's body), the package
// tables, name resolution with the ' separator, source-file symbols, the typo check,
// generated symbols, discarding a symbol, and reset.
#pragma once

#include <cstdint>

#include "data/array.h"
#include "data/hash.h"
#include "data/str.h"

struct Handle;
struct Sub;
struct Cmd;
struct FormPiece;

constexpr int SB_VMAGIC = 0x01; // the scalar is served by the special-variable module

// The body of a symbol. It is the symbol's string, so copying the string copies the body
// (a glob value); `self` still names the symbol it was made for.
struct StabBody {
    char body_mark[4];  // "StB" and a NUL
    Str* val;           // the scalar, created with the symbol
    Handle* io;         // file handle, created on demand
    FormPiece* form;    // compiled format, or null
    Array* array;       // created on demand
    Hash* hash;         // created on demand; for a package symbol, its table
    Stab* self;         // the symbol this body was created for
    Sub* sub;           // subroutine definition, or null
    int16_t last_expr;  // scratch mark of list assignment
    uint32_t line;      // line of the first reference
    uint8_t body_flags; // SB_VMAGIC
};

// Length of a body as a string; the glob test of str_copy and the glob checks use it.
constexpr int STAB_BODY_LEN = sizeof(StabBody);

// Bit of stab_lookup's `add`: create the symbol already marked SF_MULTI.
constexpr int STAB_ADD = 1;
constexpr int STAB_ADD_MULTI = 3;

extern Hash* main_table;    // package main
extern Hash* cur_package;   // where new unqualified names go while compiling
extern Hash* debug_table;   // package DB under -d
extern uint8_t all_symbols; // the script may name symbols at run time

// The statement that stands for the compiler as `cur_cmd` while compiling.
extern Cmd compiling_cmd;

// Body access.
inline StabBody* stab_body(Stab* stab) {
    return reinterpret_cast<StabBody*>(stab->ptr);
}
inline Str*& stab_val(Stab* stab) {
    return stab_body(stab)->val;
}
// The name without package prefix, and the table holding the symbol.
inline const char* stab_name(Stab* stab) {
    return stab->link->ptr;
}
inline Hash* stab_table(Stab* stab) {
    return stab->link->owner.table;
}
// True when `s` holds a body (a glob value).
bool str_is_glob(Str* s);

Stab* stab_lookup(const char* name, int add);
// Gives `s` a fresh empty body: a new scalar, `self` = s, the current line. The old slots are
// left alone (another name may share them).
void stab_new_body(Stab* s);
Array* stab_array(Stab* stab); // the array slot, created when missing
Hash* stab_hash(Stab* stab);   // the hash slot, created when missing
Handle* stab_io_new();
Stab* stab_file(const char* name);
void stab_full_name(Str* str, Stab* stab);
void stab_effective_name(Str* str, Stab* stab);
void stab_typo_check(int first, int last);
Stab* stab_generate();
void stab_discard(Stab* stab);
void stab_reset(const char* letters, Hash* table);
