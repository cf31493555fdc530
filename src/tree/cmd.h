// Statement nodes: the Cmd record, statement construction while parsing, block and loop
// finishing, the fast-test analysis of conditions and the jump tables of if-chains.
#pragma once

#include <cstdint>

struct Str;
typedef Str Stab;
struct Arg;
struct Spat;
struct Hash;

// Statement kinds.
constexpr int CMD_NULL = 0; // never executed
constexpr int CMD_IF = 1;
constexpr int CMD_ELSE = 2;
constexpr int CMD_WHILE = 3;
constexpr int CMD_BLOCK = 4;
constexpr int CMD_EXPR = 5;
constexpr int CMD_NEXT = 6;    // a `next` turned into a jump
constexpr int CMD_ELSIF = 7;   // only while parsing; becomes CMD_IF
constexpr int CMD_CSWITCH = 8; // jump table on the first byte of a string
constexpr int CMD_NSWITCH = 9; // jump table on an integer

// Statement flags.
constexpr int CMDF_FASTMASK = 0x003F;  // fast-test type
constexpr int CMDF_NEGATE = 0x0040;    // the fast test's outcome is inverted
constexpr int CMDF_MISS_SURE = 0x0080; // a failed fast test decides the condition
constexpr int CMDF_HIT_SURE = 0x0100;  // a successful fast test decides the condition
constexpr int CMDF_COND = 0x0200;      // there is a condition to test
constexpr int CMDF_LOOP = 0x0400;      // repeat while the condition holds (modifiers)
constexpr int CMDF_INVERT = 0x0800;    // unless/until
constexpr int CMDF_INLOOP = 0x1000;    // executor's working copy only; never stored
constexpr int CMDF_FLIP = 0x2000;      // the condition is a flip-flop
constexpr int CMDF_TERM = 0x4000;      // nothing of the list runs after this statement
constexpr int CMDF_DBLINE = 0x8000;    // debugger line statement

// Fast-test types (the CMDF_FASTMASK bits).
constexpr int FT_FALSE = 0;
constexpr int FT_TRUE = 1;
constexpr int FT_VAR = 2;      // truth of the scalar fast_var
constexpr int FT_ANCHOR = 3;   // fast_str must start fast_var's value
constexpr int FT_STREQ = 4;    // string comparison with fast_str (fast_len = length + 1)
constexpr int FT_SCAN = 5;     // fast_str must occur in fast_var's value
constexpr int FT_READ = 6;     // line read from handle fast_var into $_
constexpr int FT_EVAL = 7;     // evaluate cond
constexpr int FT_UNFLIP = 8;   // flip-flop half without a fast test
constexpr int FT_CHOP = 9;     // chop of fast_var
constexpr int FT_ARRAY = 10;   // foreach over an array; fast_str holds the index
constexpr int FT_INDREAD = 11; // line read through the handle named by scalar fast_var
constexpr int FT_NUMCMP = 12;  // numeric comparison with fast_str; fast_len holds the op
constexpr int FT_DBCHECK = 14; // debugger line: test single-step, trace, signal

// A statement. Lists under construction are named by their last statement; every member's
// `head` points at the first. A finished loop body is circular.
struct Cmd {
    Cmd* next;
    Arg* cond;      // condition; a plain expression statement keeps its expression here
    Cmd* head;      // first statement of the list this one is in
    Str* fast_str;  // constant of the fast test, or the foreach index
    Stab* fast_var; // variable of the fast test, handle read, or foreach variable
    Spat* fast_pat; // pattern kept for a fast match test
    char* label;    // heap string or null
    Cmd* body;      // CMD_IF, CMD_ELSE, CMD_WHILE, CMD_BLOCK: the body list
    union {
        Cmd* alt;  // CMD_IF: continue point after a true body; loops: continue block
                   // or loop test; CMD_NEXT: the jump target
        Arg* expr; // CMD_EXPR: run when the condition holds
    };
    Cmd** table;    // CMD_CSWITCH/CMD_NSWITCH: table_size + 1 entries
    int table_base; // value (or byte) of entry 1, minus 1
    int table_size; // entries 0 and table_size stand for "below" and "above" the range
    int fast_len;   // string tests: length (+1 for exact compare); FT_NUMCMP: the op
    uint16_t flags;
    Hash* package; // package current at compile time
    Stab* file;    // source file symbol
    uint32_t line;
    uint8_t kind;
    uint8_t step_use; // executor's note on a lone $x++/$x-- statement (0: not looked at yet)
};

// The statement being run (or, while compiling, compiling_cmd, which carries the file and
// line the compiler stands at).
extern Cmd* cur_cmd;
extern Cmd compiling_cmd;
extern Cmd* main_root; // the compiled main program
extern Cmd* eval_root; // the statements of the eval text compiled last

// Pair of statement lists carried by the grammar: a block and its alternative (else part,
// continue block, or the increment of a three-part for).
struct CmdPair {
    Cmd* first;
    Cmd* second;
};

// Construction (the grammar's actions).
Cmd* new_cmd(int kind, bool with_debug, Arg* cond, Cmd* body, Cmd* alt);
Cmd* new_simple_cmd(int kind, Cmd* body, Arg* cond, Arg* expr);
Cmd* new_if_chain(int kind, Arg* cond, Cmd* body, Cmd* alt);
Cmd* append_cmd(Cmd* list, Cmd* more);
Cmd* set_label(char* label, Cmd* cmd);
Cmd* add_cond(Cmd* cmd, Arg* cond);
Cmd* add_loop_cond(Cmd* cmd, Arg* cond);
Cmd* invert_cmd(Cmd* cmd);
Cmd* add_debug_line(Cmd* cmd);
Cmd* make_foreach_array(Stab* var, Cmd* cmd);

// Finishing and condition analysis.
Cmd* finish_block(Cmd* list); // returns the first statement
int optimize_cond(Cmd* cmd, int which, bool is_expr);
void optimize_while(Cmd* cmd);
Cmd* finish_loop(Cmd* cmd);

// Frees a whole statement list, given by its first statement.
void free_cmd_list(Cmd* list);

// Readable dump of a statement tree (one statement per line, nested bodies indented).
// For tests and debugging; the caller frees the result with free().
char* dump_cmd_tree(Cmd* list);
