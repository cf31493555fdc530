// The interpreter's main routine, its command-line switches and start-up state.
#pragma once

#include <cstdint>
#include <cstdio>

struct Str;
typedef Str Stab;
struct Cmd;
struct Hash;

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

// Output record separator ($\), set by -l.
extern char* ors;
extern size_t ors_len;

// Input record separator staged by -0; copied into the live one after compiling.
extern char* new_rs;
extern size_t new_rs_len;
extern int16_t new_rs_char;

// The -e temporary file (null when there is none); removed after compiling and on fatal exit.
extern std::FILE* e_file;
extern char* e_name;
// Closes and removes the -e file if it exists.
void remove_e_file();

extern Str* cpp_flags;    // -I flags for the -P preprocessor
extern char* script_name; // script as named on the command line (after -S: the path found)
extern char* script_file; // the script's file name for messages and $0 ("-" for stdin)

// "$RCSfile...Patch level: 36\n": the string value of $]; version_string is "4.036".
extern char revision_text[];
extern char version_string[];
constexpr int PATCH_LEVEL = 36;
// Puts the patch level into revision_text and formats version_string from it.
void make_version();

// Interpreter state made at start-up.
extern Stab* inc_symbol;        // INC: @INC and %INC
extern Stab* default_symbol;    // _: $_ and @_
extern Stab* env_symbol;        // ENV, when the script names it
extern Stab* argv_symbol;       // ARGV, when the script names it
extern Stab* sig_symbol;        // SIG, when the script names it
extern uint8_t match_vars_used; // the script names $&, $` or $'
extern Str* form_feed;          // $^L, when the script names it
extern Str* cur_package_name;   // name of the current package
extern Str* sub_name;           // name of the subroutine being compiled or called
extern Cmd* main_root;          // the compiled main program
extern Cmd* eval_root;          // the statements of the eval text compiled last
extern int32_t base_time;       // start time of the script ($^T, file ages)

// Debugger package DB (-d only): DB'args, DB'DB, DB'dbline, DB'sub and the scalars of
// DB'single, DB'trace and DB'signal.
extern Stab* db_args;
extern Stab* db_stab;
extern Stab* db_line;
extern Stab* db_sub;
extern Str* db_single;
extern Str* db_trace;
extern Str* db_signal;

// The arguments and environment the process started with.
extern int orig_argc;
extern char** orig_argv;
extern char** orig_env;

// The program entry's pre-scan: removes every argument starting "-b"/"-B" (any case),
// setting env_writeback for "-B". Returns the new argument count.
int prescan_b_switches(int argc, char** argv);

// Applies the switch at `text` (after the '-', or inside a #! line). Returns the next switch
// letter of the same argument, or null when the argument is used up.
char* parse_switch(char* text);

// Writes the usage text for `program_path` (its last path component) to standard output.
void print_usage(const char* program_path);

// Appends the directories of `text`, separated by any of `separators`, to @INC; null adds
// nothing.
void add_inc_path_list(const char* text, const char* separators = ";");

// Start-up steps, in the order the main routine runs them.
// The switch loop: returns the index of the script name (argc when none is left).
int parse_command_line(int argc, char** argv);
// Closes the -e file; with one, the script is that file and argi steps back by one.
int close_e_file(int argi);
// Appends TARNLIB, the library directory and "." to @INC.
void build_inc();
// Applies -S to script_name ("-" when there is none).
void search_path();
// Opens script_name (stdin for "-", or through sed and cpp with -P); sets script_file.
std::FILE* open_script();
// -x: skips input up to a #! line naming tarn and applies its switches.
void extract_script(Str* line, std::FILE* stream);
// -s: sets a variable for each leading -name or -name=value; returns the first argument
// left for @ARGV.
int script_switches(int argi, int argc, char** argv);

// The interpreter's main routine; ends the process itself.
[[noreturn]] void tarn_main(int argc, char** argv, char** env);
// Everything tarn_main does before it runs the main program (the in-process fuzz targets
// start the interpreter with it and then compile texts of their own).
void tarn_start(int argc, char** argv, char** env);
