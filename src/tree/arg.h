// Expression nodes: the Arg record, operand types, the op table and the node constructors
// that the grammar actions call (with operand hoisting and constant folding).
#pragma once

#include <cstdint>
#include <string>

#include "data/str.h"
struct Cmd;
struct Spat;

// A node is an array of count + 1 slots allocated zeroed in one block. Slot 0 is the header
// (result, count, op, node flags); slots 1..count are the operands (ptr, len, type, flags).
// The unions give each field its header name and its typed operand views.
struct Arg {
    union {
        void* ptr;
        Str* result; // header: the node's own target value (null on a LIST node)
        Str* str;    // A_LITERAL, A_DOUBLEQUOTE, A_BACKTICK
        Arg* arg;    // A_EXPR, A_LEXPR
        Cmd* cmd;    // A_CMD
        Stab* stab;  // A_STAB, A_LVAL, A_READ, A_ARYLEN, A_WORD, ...
        Spat* spat;  // A_SPAT
    };
    union {
        int32_t len;   // operand: constant subscript of A_ARYSTAB, name length of a hoisted item
        int32_t count; // header: number of operands
    };
    union {
        uint16_t type; // operand: A_ value (low 5 bits) + A_NOEVAL
        uint16_t op;   // header: the op number
    };
    uint16_t flags; // header: node flags; operand: operand flags
};

// Operand slots by role: each names the slot an op keeps that operand in (the operand
// notes of tree/ops.def), so that a reader of a node says which operand it means.
#define ARG_ROLE(name, slot)                                                                       \
    inline Arg& name(Arg* node) {                                                                  \
        return node[slot];                                                                         \
    }                                                                                              \
    inline const Arg& name(const Arg* node) {                                                      \
        return node[slot];                                                                         \
    }
ARG_ROLE(item_operand, 1)      // ITEM, SCALAR and every op of one operand: that operand
ARG_ROLE(left_operand, 1)      // binary ops (arithmetic, comparison, CONCAT, COMMA): left
ARG_ROLE(right_operand, 2)     // binary ops: right
ARG_ROLE(cond_test, 1)         // AND, OR, COND_EXPR: the condition
ARG_ROLE(cond_other, 2)        // AND, OR: the side evaluated only when the condition says so
ARG_ROLE(cond_true, 2)         // COND_EXPR: the value when true
ARG_ROLE(cond_false, 3)        // COND_EXPR: the value when false
ARG_ROLE(assign_target, 1)     // ASSIGN, SASSIGN, AASSIGN, and CHOP, DEFINED, UNDEF: the lvalue
ARG_ROLE(assign_value, 2)      // ASSIGN, SASSIGN, AASSIGN: the value assigned
ARG_ROLE(match_subject, 1)     // MATCH, SUBST, TRANS (and N-forms), SPLIT: the string
ARG_ROLE(match_pattern, 2)     // MATCH, SUBST, SPLIT: the Spat
ARG_ROLE(trans_table, 2)       // TRANS, NTRANS: the table in ptr, the d/s flags in len
ARG_ROLE(split_limit, 3)       // SPLIT: the field limit
ARG_ROLE(aggregate_operand, 1) // array and hash ops, elements, slices: the array or hash symbol
ARG_ROLE(subscript_operand, 2) // AELEM, HELEM, DELETE: the subscript or key; slices: the list
ARG_ROLE(handle_operand, 1)    // file and handle ops: the handle
ARG_ROLE(list_operand, 2)      // list ops (PRINT, SORT, GREP, RETURN, PUSH, ...): the list
ARG_ROLE(sort_compare, 1)      // SORT: the comparison block or subroutine name
ARG_ROLE(grep_test, 1)         // GREP: the test expression
ARG_ROLE(lslice_subscripts, 2) // LSLICE: the subscripts
ARG_ROLE(lslice_list, 3)       // LSLICE: the list sliced
ARG_ROLE(call_name, 1)         // SUBR, DBSUBR: the subroutine name (a word, or a scalar)
ARG_ROLE(call_args, 2)         // SUBR, DBSUBR: the argument list
ARG_ROLE(jump_label, 1)        // NEXT, LAST, REDO, GOTO, DUMP: the label
ARG_ROLE(eval_body, 1)         // EVAL, EVALONCE, TRY: the text or block
ARG_ROLE(program_operand, 1)   // SYSTEM, EXEC: the program named apart from its arguments
ARG_ROLE(index_needle, 2)      // INDEX, RINDEX: the string searched for
ARG_ROLE(range_start, 1)       // FLIP_OR_RANGE, FLIP, FLOP, RANGE: the start
ARG_ROLE(range_end, 2)         // FLIP_OR_RANGE, FLIP, FLOP, RANGE: the end
ARG_ROLE(flip_start_test, 3)   // FLIP_OR_RANGE: statement copy with the start's fast test
ARG_ROLE(flip_end_test, 4)     // FLIP_OR_RANGE: statement copy with the end's fast test
#undef ARG_ROLE

// What trans_table's ptr holds: what each byte becomes (-1: it stays, -2: it is deleted), and
// for a translation without d or s the same as a byte and whether the byte is counted.
struct TransTable {
    int16_t to[256];
    uint8_t byte[256];
    uint8_t counted[256];
};

// The result value of an lvalue substr or vec node: the value, then the offset and length of
// the range of the target it stands for (written by the op, read by the magic assignment).
struct RangeStr {
    Str str;
    int64_t offset; // a bit position for vec fields under 8 bits
    int length;
};
inline RangeStr* range_str(Str* s) {
    return reinterpret_cast<RangeStr*>(s);
}

// Operand types (low 5 bits of an operand's type word).
constexpr int A_NULL = 0;
constexpr int A_EXPR = 1;
constexpr int A_CMD = 2;
constexpr int A_STAB = 3;
constexpr int A_LVAL = 4;
constexpr int A_LITERAL = 5;
constexpr int A_DOUBLEQUOTE = 6;
constexpr int A_BACKTICK = 7;
constexpr int A_READ = 8;
constexpr int A_SPAT = 9;
constexpr int A_LEXPR = 10;
constexpr int A_ARYLEN = 11;
constexpr int A_ARYSTAB = 12;
constexpr int A_LARYLEN = 13;
constexpr int A_GLOB = 14;
constexpr int A_WORD = 15;
constexpr int A_INDREAD = 16;
constexpr int A_LARYSTAB = 17;
constexpr int A_STAR = 18;
constexpr int A_LSTAR = 19;
constexpr int A_WANTARRAY = 20;
constexpr int A_LENSTAB = 21;
constexpr int A_TYPE_COUNT = 22;

constexpr int A_MASK = 0x1F;   // the A_ value within a type word
constexpr int A_NOEVAL = 0x20; // the op receives the operand unevaluated

// Whether an op of one optional operand was given it (a missing one defaults, often to $_).
inline bool item_given(const Arg* node) {
    return node->count > 0 && (item_operand(node).type & A_MASK) != A_NULL;
}

// Names of the operand types as messages print them.
extern const char* const arg_type_names[A_TYPE_COUNT];

// Operand flags.
constexpr int AF_LISTOK = 0x0001;  // evaluated in list context: may deliver a list
constexpr int AF_POSTFIX = 0x0002; // ++/-- after the operand
constexpr int AF_PREFIX = 0x0004;  // ++/-- before the operand
constexpr int AF_INCR = 0x0008;    // the change is +1 (else -1)

// Node flags.
constexpr int AF_SHARED = 0x0010;   // assignment sides may share variables; '..' on a range
constexpr int AF_DOSUB = 0x0020;    // subroutine call written with do
constexpr int AF_LISTISH = 0x0040;  // list-like: wrap_list turns it into a LIST
constexpr int AF_LOCALIZE = 0x0080; // the assignment's target is a local(...) list
// The high byte of a header's flags is the evaluator's note of the node's shape (0: not
// noted yet). Code that changes a node's op or operand types at run time clears the note.
constexpr int AF_SHAPE_SHIFT = 8;
inline void node_reshaped(Arg* node) {
    node->flags &= 0xFF;
}

// Op numbers, in the order of tree/ops.def.
enum : int {
#define OP(name, family, bits, note) OP_##name,
#include "tree/ops.def"
#undef OP
    OP_COUNT
};

// Op families: the evaluator routine that runs an op. Each op names its family once, in
// tree/ops.def; the evaluator keeps one handler per family.
constexpr int OPF_ITEM = 0;         // item ops: deliver the operands' values
constexpr int OPF_SCALAR = 1;       // arithmetic, comparison, string and numeric functions
constexpr int OPF_JUMP = 2;         // next, last, redo, goto, dump
constexpr int OPF_AGGR = 3;         // assignment, arrays and hashes
constexpr int OPF_MATCH = 4;        // match, substitution, transliteration, study
constexpr int OPF_SUB = 5;          // subroutine calls, eval, die, exit
constexpr int OPF_LIST = 6;         // slices, sort, grep, reverse, ranges
constexpr int OPF_VEC = 7;          // bit vectors
constexpr int OPF_SPRINTF = 8;      // formatted strings
constexpr int OPF_SPLIT = 9;        // split and join
constexpr int OPF_PACK = 10;        // pack and unpack
constexpr int OPF_FORMAT = 11;      // write through a format
constexpr int OPF_IO = 12;          // files, directories, handles, file tests, system
constexpr int OPF_SYSTEM = 13;      // processes, signals, users and groups, dbm
constexpr int OPF_NET = 14;         // sockets and the network databases
constexpr int OPF_IPC = 15;         // message queues, semaphores, shared memory
constexpr int OPF_UNSUPPORTED = 16; // ops this system refuses
constexpr int OPF_COUNT = 17;

// The op table, generated from tree/ops.def: names (used in messages), operand bits (two
// per operand, operand i uses bits 2(i-1) and 2(i-1)+1: low bit = evaluate, high bit = list
// context), families and operand notes. The bits are writable: the grammar sets a file-test
// op's entry to 0 or 1 per file test.
extern const char* const op_names[OP_COUNT];
extern uint16_t op_bits[OP_COUNT];
extern const uint8_t op_families[OP_COUNT];
extern const char* const op_notes[OP_COUNT];

constexpr int OPB_EVAL = 1; // operand bit: evaluate the operand
constexpr int OPB_LIST = 2; // operand bit: the operand is in list context

// Node construction.
Arg* new_node(int count);
void free_node(Arg* node);
Arg* new_op_node(int op, int count, Arg* a1 = nullptr, Arg* a2 = nullptr, Arg* a3 = nullptr,
                 Arg* a4 = nullptr, Arg* a5 = nullptr);
Arg* new_item(int type, void* ptr);
Arg* new_literal_item(char* text); // takes a malloc'ed text and frees it
Arg* new_cmd_item(Cmd* cmd);
Arg* new_match_node(int op, Arg* target, Spat* spat);
Arg* bind_pattern(int op, Arg* target, Arg* pattern);
Arg* build_split(Stab* array, Arg* pattern, Arg* limit);
Arg* fold_constants(Arg* node);

// Assignment targets.
Arg* mark_lvalue(Arg* node);
Arg* fix_lvalue_fn(int op, Arg* node);
Arg* item_if_aggregate(Arg* node);
Arg* mark_local(Arg* node);
bool sides_disjoint(Arg* left, Arg* right);

// Operand and list shaping.
void wrap_operand(Arg* node, int i);
Arg* add_operand_flags(int i, int bits, Arg* node);
Arg* flatten_list(Arg* node);
Arg* wrap_list(Arg* node);
Arg* list_arg_for_op(int op, Arg* list);
Arg* join_subscripts(Arg* subscript);
Arg* fold_append_read(Arg* node);

// Frees a whole tree with everything its operands own.
void free_arg(Arg* node);

// One-line text form of a tree, for tests and debugging: "OP(operand, ...)"; a literal
// operand shows its value, a symbol operand its name.
std::string dump_arg(const Arg* node);
