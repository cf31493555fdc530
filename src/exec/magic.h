// Special variables: the magic read and write that tie a value to interpreter state
// ($. $, $/ $1 ...), environment entries, signal handlers, array lengths, glob
// assignment and the write-back of lvalue substr and vec.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "data/magic.h"

struct Str;
typedef Str Stab;

extern uint16_t id_pending; // set by list assignment: id changes are collected, not applied
extern uint8_t localizing;  // a list assignment with local is running

// Applies the id assignments collected under `bits` (the id_pending bits: 0x01 real and
// 0x02 effective user id, 0x10 real and 0x20 effective group id) with the set-id calls.
void ids_apply(int bits);

// Signal names by table index; 0 ("ZERO") is never found by name.
constexpr int SIGNAL_COUNT = 22;
extern const char* const signal_names[SIGNAL_COUNT];
// The POSIX signal number of table index `index`, 0 when the name has none.
int signal_posix(int index);

// Refreshes and returns the scalar of the descriptor's symbol (kind 0); others unchanged.
Str* magic_read(Str* desc);
// Length of what magic_read would give, without building it where that is cheap.
size_t magic_length(Str* desc);
// Pushes `value`, just assigned to the value carrying `desc`, to its destination.
void magic_write(Str* desc, Str* value);

// Table index of a signal name, 0 when unknown.
int signal_number(const char* name);
// Runs the script's handler for table index `sig` (at a safe point).
void signal_dispatch(int sig);
// Set from the C signal handler; the executor calls signal_run_pending at statement
// boundaries and after blocking calls when it is non-zero.
extern volatile std::sig_atomic_t signal_pending;
void signal_run_pending();

// Changes (value non-null) or removes a process environment entry under -B.
void env_set(char* name, const char* value);
// %ENV = (...) and undef %ENV: empties the process environment under -B.
void env_clear();
// %SIG = (...) and undef %SIG: every signal back to its default action.
void signals_reset();
