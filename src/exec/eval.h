// The evaluator: the frame that fetches a node's operands onto the value stack, the op
// dispatch, and the helpers every op family shares.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "data/array.h"
#include "data/stab.h"
#include "data/str.h"

struct Arg;
struct Cmd;

constexpr int CX_SCALAR = 0;
constexpr int CX_LIST = 1;

// The value stack (value_stack, data/array.h): operands and results travel on it by index.

// Computes `node` in `context`; its values land above index `sp`. Returns the index of the
// last value (a scalar result is the single slot sp + 1; a null node yields str_undef).
int evaluate(Arg* node, int context, int sp);

// Grows the value stack so that index i exists.
inline void stack_room(int i) {
    if (value_stack->max < i) array_store(value_stack, i, nullptr);
}

// The activation state of one evaluation, as the op families see it after the operand
// loop: operand k's first value is value_stack->items[arglast[0] + k].
struct Frame {
    Arg* node;
    int context;
    int op;
    int count;
    Str* str; // result register: the node's result, or the lvalue fetched
    int sp;
    int arglast[8]; // [0] sp at entry; [i] sp after operand i
    bool assigning; // an operand was fetched as an lvalue
};

// Aggregate markers (SS_HASHMARK, SS_ARYMARK: data/str.h): a node's result standing for a
// whole array or hash in a list of lvalues; its number field holds the symbol.
inline Stab* marker_stab(Str* m) {
    return m->owner.stab;
}

inline Str* operand(const Frame& f, int k) {
    return value_stack->items[f.arglast[0] + k];
}

// A number stored into `s` as str_set_num followed by its magic-set: directly when `s` is a
// plain value (no magic, no dropped front, not the shared undefined value), the common case
// of a numeric variable or a node's result.
inline void store_num(Str* s, double x) {
    if (s->state == SS_NORMAL && !s->link && s != str_undef) {
        s->num = x;
        s->num_ok = 1;
        s->flags = 0;
        return;
    }
    str_set_num(s, x);
    str_magic_set(s);
}

// Result exits. Each stores its value at arglast[0] + 1 and returns that index.
inline int return_str(Frame& f, Str* s) {
    int i = f.arglast[0] + 1;
    stack_room(i);
    value_stack->items[i] = s;
    return i;
}
int return_set(Frame& f); // f.str after its magic-set
// f.str set to x, magic-set run
inline int return_num(Frame& f, double x) {
    store_num(f.str, x);
    return return_str(f, f.str);
}

// Re-evaluates operand `anum` (its slot carries A_NOEVAL, so the loop pushed str_undef for
// it) and delivers its value as the node's: the list it pushes in CX_LIST, else a copy of
// its last value in f.str.
int reevaluate(Frame& f, int anum);
// Fetches operand `anum` again, without its A_NOEVAL bit, at the place the operand loop
// gives it (above arglast[anum - 1]); the op goes on with the value in window slot anum.
// Returns the new top index.
int refetch(Frame& f, int anum);

// Truth of a value: a valid string is false when empty or "0"; otherwise a zero or missing
// number is false.
inline bool str_true(Str* s) {
    if (!s) return false;
    if (s->flags) return !(s->len == 0 || (s->len == 1 && s->ptr[0] == '0'));
    return s->num_ok && s->num != 0.0;
}

// The scalar of a symbol, refreshed through its magic read when the symbol is magical.
Str* magic_scalar(Str* val);
inline Str* stab_scalar(Stab* stab) {
    Str* val = stab_val(stab);
    if ((stab_body(stab)->body_flags & SB_VMAGIC) && val && val->link) return magic_scalar(val);
    return val;
}

// Number conversions of the ops: truncation toward zero through 64 bits (NaN gives 0), and
// the low 32 bits signed / unsigned of that.
int64_t num_trunc_wide(double x);
inline int64_t num_trunc(double x) {
    if (x > -9.2e18 && x < 9.2e18) return static_cast<int64_t>(x); // NaN fails both tests
    return num_trunc_wide(x);
}
inline int num_int(double x) {
    return static_cast<int32_t>(static_cast<uint32_t>(num_trunc(x)));
}
// A subscript or position: num_int less the base `base` ($[), kept inside the int range.
inline int num_index(double x, int base) {
    return static_cast<int>(
        std::clamp<int64_t>(static_cast<int64_t>(num_int(x)) - base, INT_MIN, INT_MAX));
}
inline uint32_t num_u32(double x) {
    return static_cast<uint32_t>(num_trunc(x));
}

// Whether `node` is a binary op with a frameless path: concatenation, add, subtract,
// multiply or a numeric comparison of two plain scalars ($s += $i, $a < 10, $t .= "x"), or
// of a scalar expression and a plain scalar (index($_, "x") >= 0).
bool binop_plain_shape(const Arg* node);
// Runs such a node with its result at sp + 1 (the same reads, values and result exit as the
// frame and scalar_op give); returns sp + 1.
int binop_plain(Arg* node, int sp);

// Whether `node` is ++ or -- of a hash element with a plain key ($c{$w}++), alone in an ITEM
// node.
bool element_step_shape(const Arg* node);
// Runs such a node as evaluate does (the same reads, values and result); returns sp + 1.
int element_step(Arg* node, int context, int sp);

// The scalar ops: arithmetic, comparisons, bitwise, string, numeric, time functions and the
// flip-flop (exec/op_scalar.cpp).
int scalar_op(Frame& f);
// `a` followed by `b` into `str` (which may be `a` itself: `b` is then appended).
void concat_into(Str* str, Str* a, Str* b);
// A numeric comparison (LT, GT, LE, GE, EQ, NE: 1 or 0; NCMP: -1, 0 or 1).
double compare_num(int op, double a, double b);

// What the evaluator and the statement executor need from the layers above them: the <>
// walk and the opening and closing of handles (the I/O module), join (the split module),
// run-time compilation and the end of the process (the driver). Those layers fill it at
// start-up.
struct ExecHooks {
    FILE* (*next_argv)(Stab* stab);
    bool (*close)(Stab* stab, bool explicit_close);
    bool (*open)(Stab* stab, const char* name, int len);
    void (*join)(Str* result, int* arglast);
    // eof of a handle; null: of the whole ARGV list.
    bool (*eof)(Stab* stab);
    // Compiles and runs text as eval, do FILE or require (driver/eval.h: run_compiled).
    int (*run_compiled)(Str* text, int kind, Hash* package, bool keep, int context, int base);
    // Runs compiled statements so that a fatal error inside ends only them (run_protected).
    int (*run_protected)(Cmd* statements, int context, int base);
    // Ends the process with `status` as exit does (the debugger's end, handles written out).
    void (*exit)(int status);
};
extern ExecHooks exec_hooks;

[[noreturn]] inline void exec_exit(int status) {
    exec_hooks.exit(status);
    __builtin_trap(); // the hook never returns
}

// An op family's routine: runs f.op on the operands the frame fetched and returns the index
// of the last result. Which family runs an op is the op table's (tree/ops.def).
using OpFamily = int (*)(Frame& f);
// Sets the routine of `family` (OPF_*): the library installs its families at start-up.
void op_family_install(int family, OpFamily run);
// The routine installed for `family` (null when none is).
OpFamily op_family_routine(int family);

// Every op whose family is not built yet ends here.
[[noreturn]] void op_not_implemented(int op);
