// Bit vectors (vec) and the string forms of &, | and ^.
#pragma once

#include <cstdint>

struct Str;
struct Frame;

// Set by the lexer when the script mentions vec: only then do the bitwise ops combine
// strings.

// The VEC op: the field value in `result`, placed at arglast[0] + 1.
int vec_fetch(bool lvalue, Str* result, int* arglast);
// The bit-vector family: VEC.
int vec_op(Frame& f);
// Writes the field recorded in `value` (an assigned lvalue vec result) into `target`.
void vec_store(Str* target, Str* value);
// Combines left and right byte by byte into result (op: BIT_AND, BIT_OR or XOR).
void string_bitop(int op, Str* result, Str* left, Str* right);
