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

// Symbols and values made at start-up.
extern Stab* inc_symbol;      // INC: @INC and %INC
extern Stab* default_symbol;  // _: $_ and @_
extern Stab* env_symbol;      // ENV, when the script names it
extern Stab* argv_symbol;     // ARGV, when the script names it
extern Stab* sig_symbol;      // SIG, when the script names it
extern Str* form_feed;        // $^L, when the script names it
extern Str* cur_package_name; // name of the current package
extern Str* sub_name;         // name of the subroutine being compiled or called

// Debugger package DB (-d only): DB'args, DB'DB, DB'dbline, DB'sub and the scalars of
// DB'single, DB'trace and DB'signal.
extern Stab* db_args;
extern Stab* db_stab;
extern Stab* db_line;
extern Stab* db_sub;
extern Str* db_single;
extern Str* db_trace;
extern Str* db_signal;

// Where the interpreter stands, as the symbol code needs it: the current statement's line
// (new symbols record it; the typo check moves it for its warnings), null when there is no
// statement, and the package of the running statement, null while compiling (cur_package
// applies then). Statements belong to a higher layer, which installs the hook.
struct StabPosition {
    uint32_t* line;
    Hash* package;
};
extern StabPosition (*stab_position_hook)();

// What a symbol's slots hold beyond values is owned by higher layers (handles by the I/O
// module, subroutine bodies by the tree, formats by the format module, the match-once
// patterns of a package by the pattern scanner); discarding and reset reach them through
// these, installed at start-up. A null hook leaves the slot's contents alone.
struct Sub;
struct FormPiece;
extern void (*sub_free_hook)(Sub* sub);
extern void (*form_free_hook)(FormPiece* form);
extern void (*reset_patterns_hook)(Hash* table);

// A table entry is a symbol when its name descriptor points back at it. A value a script
// stored through the table's hash is not one until a lookup makes it one.
inline bool stab_is_symbol(const Str* s) {
    return s->link && s->link->tag == '*' && s->link->owner.stab == s;
}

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
Array* stab_array_make(Stab* stab); // gives the symbol its array
Hash* stab_hash_make(Stab* stab);   // gives the symbol its hash
// The array slot, created when missing.
inline Array* stab_array(Stab* stab) {
    Array* a = stab_body(stab)->array;
    return a ? a : stab_array_make(stab);
}
// The hash slot, created when missing.
inline Hash* stab_hash(Stab* stab) {
    Hash* h = stab_body(stab)->hash;
    return h ? h : stab_hash_make(stab);
}
Stab* stab_file(const char* name);
void stab_full_name(Str* str, Stab* stab);
void stab_effective_name(Str* str, Stab* stab);
void stab_typo_check(int first, int last);
Stab* stab_generate();
void stab_discard(Stab* stab);
// Slot records (array, hash, handle, subroutine, format) that a second body points at
// since a glob value or an alias was made from their symbol. Such a record is emptied in
// place where it would be freed, so that no body is left pointing at freed memory.
void stab_share_slots(const StabBody* b);
bool stab_slot_shared(const void* slot);
// Free a symbol's array or hash that leaves its slot: a shared one is only emptied.
void stab_release_array(Array* a);
void stab_release_hash(Hash* h);
// Empties a hash in place; a DBM file bound to it is closed, not emptied.
void stab_empty_hash(Hash* h);

// Makes `h` a symbol table (a package's table that was an ordinary hash until now).
void stab_make_table(Hash* h);
void stab_reset(const char* letters, Hash* table);
