// Bit vectors and string bitwise operators. vec reads and writes fields of a string in place;
// an lvalue vec keeps a magic descriptor so that assignment writes the bits back. The string
// forms of & | ^ work byte by byte and only run when the script contains vec (vec_used).
#include "exec/op_vec.h"

#include <cstring>
#include <string>

#include "data/str.h"
#include "exec/eval.h"
#include "tree/arg.h"

// Reads three operands from arglast[0]+1 on (string, offset, size) and leaves one result in that
// slot. The field starts at bit offset*size, so offset 3 with size 4 gives bit 12, byte 1 and
// shift 4, and needs (12+4+7)/8 = 2 bytes.
int vec_fetch(bool lvalue, Str* result, int* arglast) {
    int mark = arglast[0] + 1;
    Str* target = value_stack->items[mark];
    if (!target) target = str_undef;
    int offset = num_int(str_num(value_stack->items[mark + 1]));
    int size = num_int(str_num(value_stack->items[mark + 2]));
    int64_t p = static_cast<int64_t>(offset) * size; // bit position
    uint32_t value = 0;
    // A negative position or a size below 1 reads nothing and leaves the value 0.
    if (p >= 0 && size >= 1) {
        size_t need = static_cast<size_t>((p + size + 7) / 8);
        if (!target->flags) str_text(target);
        // An lvalue may reach past the end, so the string is padded with zero bytes up to need
        // plus one more after len, and its cached number is marked stale. The shared str_undef is
        // never grown.
        if (lvalue && target != str_undef && target->len < need) {
            size_t old = target->len;
            str_grow(target, need + 1);
            std::memset(target->ptr + old, 0, need - old + 1);
            target->len = need;
            target->num_ok = 0;
        }
        // Sizes 16 and 32 are read big-endian. A size that matches no branch, or a string that is
        // still too short, reads as 0.
        if (target->len >= need) {
            const unsigned char* s = reinterpret_cast<const unsigned char*>(target->ptr);
            int64_t byte = p / 8;
            if (size < 8)
                value = (s[byte] >> (p % 8)) & ((1u << size) - 1);
            else if (size == 8)
                value = s[byte];
            else if (size == 16)
                value = (static_cast<uint32_t>(s[byte]) << 8) | s[byte + 1];
            else if (size == 32)
                value = (static_cast<uint32_t>(s[byte]) << 24) |
                        (static_cast<uint32_t>(s[byte + 1]) << 16) |
                        (static_cast<uint32_t>(s[byte + 2]) << 8) | s[byte + 3];
        }
        // The result records its target and field so that vec_store can write them back. For sizes
        // below 8 the offset is a bit position; otherwise it is a byte position.
        if (lvalue && target != str_undef) {
            result->link = target;
            result->tag = 'v';
            range_str(result)->offset = size < 8 ? p : p / 8;
            range_str(result)->length = size;
        }
    }
    str_set_num(result, value);
    stack_room(mark);
    value_stack->items[mark] = result;
    return mark;
}

void vec_store(Str* target, Str* value) {
    uint32_t n = static_cast<uint32_t>(num_trunc(str_num(value)));
    int64_t pos = range_str(value)->offset;
    int size = range_str(value)->length;
    // the right side may have shortened the target since the fetch
    size_t need = static_cast<size_t>(size < 8 ? pos / 8 + 1 : pos + size / 8);
    if (!target->flags) str_text(target);
    if (target->len < need) {
        size_t old = target->len;
        str_grow(target, need + 1);
        std::memset(target->ptr + old, 0, need - old + 1);
        target->len = need;
    }
    unsigned char* d = reinterpret_cast<unsigned char*>(target->ptr);
    if (!d) return;
    // the bytes change in place: the number and the study tables no longer describe them
    target->num_ok = 0;
    target->flags &= ~SF_STUDIED;
    // Only the field's bits change. Size 4 at bit 12 clears bits 4 to 7 of byte 1 and ORs in the
    // low four bits of n shifted left by 4.
    if (size < 8) {
        unsigned mask = (1u << size) - 1;
        int shift = pos % 8;
        d[pos / 8] =
            static_cast<unsigned char>((d[pos / 8] & ~(mask << shift)) | ((n & mask) << shift));
    } else if (size == 8) {
        d[pos] = static_cast<unsigned char>(n);
    } else if (size == 16) {
        // The high byte comes first, matching the order vec_fetch reads.
        d[pos] = static_cast<unsigned char>(n >> 8);
        d[pos + 1] = static_cast<unsigned char>(n);
    } else if (size == 32) {
        d[pos] = static_cast<unsigned char>(n >> 24);
        d[pos + 1] = static_cast<unsigned char>(n >> 16);
        d[pos + 2] = static_cast<unsigned char>(n >> 8);
        d[pos + 3] = static_cast<unsigned char>(n);
    }
}

void string_bitop(int op, Str* result, Str* left, Str* right) {
    // Copies first: result may be one of the operands.
    std::string l(str_get(left), str_length(left));
    std::string r(str_get(right), str_length(right));
    // Bytes are combined up to the shorter length. For | and ^ the longer operand's remaining
    // bytes follow unchanged, as if the shorter one were padded with zero bytes, while & stops at
    // the shorter length: "abc" | "A" gives "abc" and "abc" & "A" gives "A".
    size_t len = l.size() < r.size() ? l.size() : r.size();
    str_set_bytes(result, nullptr, 0);
    str_grow(result, len + 1);
    for (size_t i = 0; i < len; i++) {
        unsigned char a = static_cast<unsigned char>(l[i]);
        unsigned char b = static_cast<unsigned char>(r[i]);
        result->ptr[i] = static_cast<char>(op == OP_BIT_AND  ? (a & b)
                                           : op == OP_BIT_OR ? (a | b)
                                                             : (a ^ b));
    }
    result->ptr[len] = 0;
    result->len = len;
    // The result holds only the string, and its number is marked not valid.
    result->flags = SF_VALID;
    result->num_ok = 0;
    if (op != OP_BIT_AND) {
        if (r.size() > len)
            str_append_bytes(result, r.data() + len, static_cast<int>(r.size() - len));
        else if (l.size() > len)
            str_append_bytes(result, l.data() + len, static_cast<int>(l.size() - len));
    }
}

int vec_op(Frame& f) {
    return vec_fetch(operand(f, 1) == f.str, f.node->result, f.arglast);
}
