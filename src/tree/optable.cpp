// The op table, generated from tree/ops.def, and the names of the operand types. One list
// gives every op its number, name, operand bits, family and note, so the numbers, the names
// and the dispatch cannot drift apart.
#include "tree/arg.h"

const char* const arg_type_names[A_TYPE_COUNT] = {
    "A_NULL",  "EXPR",     "CMD",   "STAB",   "LVAL",      "LITERAL", "DOUBLEQUOTE", "BACKTICK",
    "READ",    "SPAT",     "LEXPR", "ARYLEN", "ARYSTAB",   "LARYLEN", "GLOB",        "WORD",
    "INDREAD", "LARYSTAB", "STAR",  "LSTAR",  "WANTARRAY", "LENSTAB",
};

#define OP(name, family, bits, note) #name,
const char* const op_names[OP_COUNT] = {
#include "tree/ops.def"
};
#undef OP

#define OP(name, family, bits, note) bits,
uint16_t op_bits[OP_COUNT] = {
#include "tree/ops.def"
};
#undef OP

#define OP(name, family, bits, note) OPF_##family,
const uint8_t op_families[OP_COUNT] = {
#include "tree/ops.def"
};
#undef OP

#define OP(name, family, bits, note) note,
const char* const op_notes[OP_COUNT] = {
#include "tree/ops.def"
};
#undef OP
