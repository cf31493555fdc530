// Switches and process facts every layer may read: the command-line switches, the process's
// own arguments and start time, and the script's name for messages.
#pragma once

#include <cstdint>

// Switches. Flags hold 0 or 1; they are written only during start-up (and by a few
// special variables at run time).
extern uint8_t opt_a;         // -a: autosplit preamble
extern uint8_t opt_c;         // -c: stop after compiling
extern int16_t opt_d;         // -d: debugger
extern char* opt_i;           // -i: in-place edit of <> files; the backup extension, maybe ""
extern uint8_t opt_l;         // -l: line-end handling of the loop preamble
extern uint8_t opt_n;         // -n
extern uint8_t opt_p;         // -p
extern uint8_t opt_P;         // -P: script goes through sed and cpp; cleared after compiling
extern uint8_t opt_s;         // -s: switches among the script's arguments
extern uint8_t opt_S;         // -S: search the script along PATH
extern int16_t opt_u;         // -u: abort after compiling
extern int16_t opt_U;         // -U: unlink may remove directories
extern uint8_t opt_w;         // -w: warnings
extern uint8_t opt_x;         // -x: extract the script after a #! line naming tarn
extern char* extract_dir;     // -x DIR: directory to change to once the #! line is found
extern uint8_t env_writeback; // -B: assignments to %ENV also update the process environment

extern uint8_t vec_used;  // the script contains vec: bit-string operands are possible
extern char* script_file; // the script's file name for messages and $0 ("-" for stdin)
extern int32_t base_time; // start time of the script ($^T, file ages)

// The arguments and environment the process started with.
extern int orig_argc;
extern char** orig_argv;
extern char** orig_env;
