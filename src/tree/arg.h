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

// Op numbers.
constexpr int OP_NULL = 0;
constexpr int OP_RCAT = 1;
constexpr int OP_ITEM = 2;
constexpr int OP_SCALAR = 3;
constexpr int OP_ITEM2 = 4;
constexpr int OP_ITEM3 = 5;
constexpr int OP_CONCAT = 6;
constexpr int OP_REPEAT = 7;
constexpr int OP_MATCH = 8;
constexpr int OP_NMATCH = 9;
constexpr int OP_SUBST = 10;
constexpr int OP_NSUBST = 11;
constexpr int OP_ASSIGN = 12;
constexpr int OP_LOCAL = 13;
constexpr int OP_AASSIGN = 14;
constexpr int OP_SASSIGN = 15;
constexpr int OP_CHOP = 16;
constexpr int OP_DEFINED = 17;
constexpr int OP_UNDEF = 18;
constexpr int OP_STUDY = 19;
constexpr int OP_POW = 20;
constexpr int OP_MULTIPLY = 21;
constexpr int OP_DIVIDE = 22;
constexpr int OP_MODULO = 23;
constexpr int OP_ADD = 24;
constexpr int OP_SUBTRACT = 25;
constexpr int OP_LEFT_SHIFT = 26;
constexpr int OP_RIGHT_SHIFT = 27;
constexpr int OP_LT = 28;
constexpr int OP_GT = 29;
constexpr int OP_LE = 30;
constexpr int OP_GE = 31;
constexpr int OP_EQ = 32;
constexpr int OP_NE = 33;
constexpr int OP_NCMP = 34;
constexpr int OP_BIT_AND = 35;
constexpr int OP_XOR = 36;
constexpr int OP_BIT_OR = 37;
constexpr int OP_AND = 38;
constexpr int OP_OR = 39;
constexpr int OP_COND_EXPR = 40;
constexpr int OP_COMMA = 41;
constexpr int OP_NEGATE = 42;
constexpr int OP_NOT = 43;
constexpr int OP_COMPLEMENT = 44;
constexpr int OP_SELECT = 45;
constexpr int OP_WRITE = 46;
constexpr int OP_DBMOPEN = 47;
constexpr int OP_DBMCLOSE = 48;
constexpr int OP_OPEN = 49;
constexpr int OP_TRANS = 50;
constexpr int OP_NTRANS = 51;
constexpr int OP_CLOSE = 52;
constexpr int OP_EACH = 53;
constexpr int OP_VALUES = 54;
constexpr int OP_KEYS = 55;
constexpr int OP_LARRAY = 56;
constexpr int OP_ARRAY = 57;
constexpr int OP_AELEM = 58;
constexpr int OP_DELETE = 59;
constexpr int OP_LHASH = 60;
constexpr int OP_HASH = 61;
constexpr int OP_HELEM = 62;
constexpr int OP_LAELEM = 63;
constexpr int OP_LHELEM = 64;
constexpr int OP_LSLICE = 65;
constexpr int OP_ASLICE = 66;
constexpr int OP_HSLICE = 67;
constexpr int OP_LASLICE = 68;
constexpr int OP_LHSLICE = 69;
constexpr int OP_SPLICE = 70;
constexpr int OP_PUSH = 71;
constexpr int OP_POP = 72;
constexpr int OP_SHIFT = 73;
constexpr int OP_UNPACK = 74;
constexpr int OP_SPLIT = 75;
constexpr int OP_LENGTH = 76;
constexpr int OP_SPRINTF = 77;
constexpr int OP_SUBSTR = 78;
constexpr int OP_PACK = 79;
constexpr int OP_GREP = 80;
constexpr int OP_JOIN = 81;
constexpr int OP_SLT = 82;
constexpr int OP_SGT = 83;
constexpr int OP_SLE = 84;
constexpr int OP_SGE = 85;
constexpr int OP_SEQ = 86;
constexpr int OP_SNE = 87;
constexpr int OP_SCMP = 88;
constexpr int OP_SUBR = 89;
constexpr int OP_DBSUBR = 90;
constexpr int OP_CALLER = 91;
constexpr int OP_SORT = 92;
constexpr int OP_REVERSE = 93;
constexpr int OP_WARN = 94;
constexpr int OP_DIE = 95;
constexpr int OP_PRINTF = 96;
constexpr int OP_PRINT = 97;
constexpr int OP_CHDIR = 98;
constexpr int OP_EXIT = 99;
constexpr int OP_RESET = 100;
constexpr int OP_LIST = 101;
constexpr int OP_EOF = 102;
constexpr int OP_GETC = 103;
constexpr int OP_TELL = 104;
constexpr int OP_RECV = 105;
constexpr int OP_READ = 106;
constexpr int OP_SYSREAD = 107;
constexpr int OP_SYSWRITE = 108;
constexpr int OP_SEND = 109;
constexpr int OP_SEEK = 110;
constexpr int OP_RETURN = 111;
constexpr int OP_REDO = 112;
constexpr int OP_NEXT = 113;
constexpr int OP_LAST = 114;
constexpr int OP_DUMP = 115;
constexpr int OP_GOTO = 116;
constexpr int OP_INDEX = 117;
constexpr int OP_RINDEX = 118;
constexpr int OP_TIME = 119;
constexpr int OP_TIMES = 120;
constexpr int OP_LOCALTIME = 121;
constexpr int OP_GMTIME = 122;
constexpr int OP_TRUNCATE = 123;
constexpr int OP_LSTAT = 124;
constexpr int OP_STAT = 125;
constexpr int OP_CRYPT = 126;
constexpr int OP_ATAN2 = 127;
constexpr int OP_SIN = 128;
constexpr int OP_COS = 129;
constexpr int OP_RAND = 130;
constexpr int OP_SRAND = 131;
constexpr int OP_EXP = 132;
constexpr int OP_LOG = 133;
constexpr int OP_SQRT = 134;
constexpr int OP_INT = 135;
constexpr int OP_ORD = 136;
constexpr int OP_ALARM = 137;
constexpr int OP_SLEEP = 138;
constexpr int OP_RANGE = 139;
constexpr int OP_FLIP_OR_RANGE = 140;
constexpr int OP_FLIP = 141;
constexpr int OP_FLOP = 142;
constexpr int OP_FORK = 143;
constexpr int OP_WAIT = 144;
constexpr int OP_WAITPID = 145;
constexpr int OP_SYSTEM = 146;
constexpr int OP_EXEC = 147;
constexpr int OP_HEX = 148;
constexpr int OP_OCT = 149;
constexpr int OP_CHOWN = 150;
constexpr int OP_KILL = 151;
constexpr int OP_UNLINK = 152;
constexpr int OP_CHMOD = 153;
constexpr int OP_UTIME = 154;
constexpr int OP_UMASK = 155;
constexpr int OP_MSGGET = 156;
constexpr int OP_SHMGET = 157;
constexpr int OP_SEMGET = 158;
constexpr int OP_MSGCTL = 159;
constexpr int OP_SHMCTL = 160;
constexpr int OP_SEMCTL = 161;
constexpr int OP_MSGSND = 162;
constexpr int OP_MSGRCV = 163;
constexpr int OP_SEMOP = 164;
constexpr int OP_SHMREAD = 165;
constexpr int OP_SHMWRITE = 166;
constexpr int OP_RENAME = 167;
constexpr int OP_LINK = 168;
constexpr int OP_MKDIR = 169;
constexpr int OP_RMDIR = 170;
constexpr int OP_GETPPID = 171;
constexpr int OP_GETPGRP = 172;
constexpr int OP_SETPGRP = 173;
constexpr int OP_GETPRIORITY = 174;
constexpr int OP_SETPRIORITY = 175;
constexpr int OP_CHROOT = 176;
constexpr int OP_FCNTL = 177;
constexpr int OP_SYSIOCTL = 178;
constexpr int OP_FLOCK = 179;
constexpr int OP_UNSHIFT = 180;
constexpr int OP_REQUIRE = 181;
constexpr int OP_DOFILE = 182;
constexpr int OP_EVAL = 183;
constexpr int OP_FTRREAD = 184;
constexpr int OP_FTRWRITE = 185;
constexpr int OP_FTREXEC = 186;
constexpr int OP_FTEREAD = 187;
constexpr int OP_FTEWRITE = 188;
constexpr int OP_FTEEXEC = 189;
constexpr int OP_FTIS = 190;
constexpr int OP_FTEOWNED = 191;
constexpr int OP_FTROWNED = 192;
constexpr int OP_FTZERO = 193;
constexpr int OP_FTSIZE = 194;
constexpr int OP_FTMTIME = 195;
constexpr int OP_FTATIME = 196;
constexpr int OP_FTCTIME = 197;
constexpr int OP_FTSOCK = 198;
constexpr int OP_FTCHR = 199;
constexpr int OP_FTBLK = 200;
constexpr int OP_FTFILE = 201;
constexpr int OP_FTDIR = 202;
constexpr int OP_FTPIPE = 203;
constexpr int OP_FTLINK = 204;
constexpr int OP_SYMLINK = 205;
constexpr int OP_READLINK = 206;
constexpr int OP_FTSUID = 207;
constexpr int OP_FTSGID = 208;
constexpr int OP_FTSVTX = 209;
constexpr int OP_FTTTY = 210;
constexpr int OP_FTTEXT = 211;
constexpr int OP_FTBINARY = 212;
constexpr int OP_SOCKET = 213;
constexpr int OP_BIND = 214;
constexpr int OP_CONNECT = 215;
constexpr int OP_LISTEN = 216;
constexpr int OP_ACCEPT = 217;
constexpr int OP_GHBYNAME = 218;
constexpr int OP_GHBYADDR = 219;
constexpr int OP_GHOSTENT = 220;
constexpr int OP_GNBYNAME = 221;
constexpr int OP_GNBYADDR = 222;
constexpr int OP_GNETENT = 223;
constexpr int OP_GPBYNAME = 224;
constexpr int OP_GPBYNUMBER = 225;
constexpr int OP_GPROTOENT = 226;
constexpr int OP_GSBYNAME = 227;
constexpr int OP_GSBYPORT = 228;
constexpr int OP_GSERVENT = 229;
constexpr int OP_SHOSTENT = 230;
constexpr int OP_SNETENT = 231;
constexpr int OP_SPROTOENT = 232;
constexpr int OP_SSERVENT = 233;
constexpr int OP_EHOSTENT = 234;
constexpr int OP_ENETENT = 235;
constexpr int OP_EPROTOENT = 236;
constexpr int OP_ESERVENT = 237;
constexpr int OP_SOCKPAIR = 238;
constexpr int OP_SHUTDOWN = 239;
constexpr int OP_GSOCKOPT = 240;
constexpr int OP_SSOCKOPT = 241;
constexpr int OP_GETSOCKNAME = 242;
constexpr int OP_GETPEERNAME = 243;
constexpr int OP_SSELECT = 244;
constexpr int OP_FILENO = 245;
constexpr int OP_BINMODE = 246;
constexpr int OP_VEC = 247;
constexpr int OP_GPWNAM = 248;
constexpr int OP_GPWUID = 249;
constexpr int OP_GPWENT = 250;
constexpr int OP_SPWENT = 251;
constexpr int OP_EPWENT = 252;
constexpr int OP_GGRNAM = 253;
constexpr int OP_GGRGID = 254;
constexpr int OP_GGRENT = 255;
constexpr int OP_SGRENT = 256;
constexpr int OP_EGRENT = 257;
constexpr int OP_GETLOGIN = 258;
constexpr int OP_OPENDIR = 259;
constexpr int OP_READDIR = 260;
constexpr int OP_TELLDIR = 261;
constexpr int OP_SEEKDIR = 262;
constexpr int OP_REWINDDIR = 263;
constexpr int OP_CLOSEDIR = 264;
constexpr int OP_SYSCALL = 265;
constexpr int OP_PIPE = 266;
constexpr int OP_TRY = 267;
constexpr int OP_EVALONCE = 268;
constexpr int OP_WINVER = 269;
constexpr int OP_REGENUMKEYEX = 270;
constexpr int OP_REGOPENKEYEX = 271;
constexpr int OP_REGCLOSEKEY = 272;
constexpr int OP_REGENUMVALUE = 273;
constexpr int OP_REGCREATEKEYEX = 274;
constexpr int OP_REGSETVALUEEX = 275;
constexpr int OP_REGDELETEKEY = 276;
constexpr int OP_REGDELETEVALUE = 277;
constexpr int OP_REGFLUSHKEY = 278;
constexpr int OP_REGLOADKEY = 279;
constexpr int OP_REGRESTOREKEY = 280;
constexpr int OP_REGSAVEKEY = 281;
constexpr int OP_REGUNLOADKEY = 282;
constexpr int OP_REGREPLACEKEY = 283;
constexpr int OP_REGGETKEYSECURITY = 284;
constexpr int OP_REGSETKEYSECURITY = 285;
constexpr int OP_REGQUERYINFOKEY = 286;
constexpr int OP_REGQUERYVALUEEX = 287;
constexpr int OP_REGCONNECTREGISTRY = 288;
constexpr int OP_GETCWD = 289;
constexpr int OP_INT386 = 290;
constexpr int OP_INT386X = 291;
constexpr int OP_COUNT = 292;

// The op table: names (used in messages) and operand bits, two bits per operand
// (operand i uses bits 2(i-1) and 2(i-1)+1): low bit = evaluate, high bit = list context.
// The bits are writable: the grammar sets a file-test op's entry to 0 or 1 per file test.
extern const char* const op_names[OP_COUNT];
extern uint16_t op_bits[OP_COUNT];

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
