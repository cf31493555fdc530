// The interpreter's main routine, its command-line switches and start-up state.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/options.h"
#include "driver/message.h"
#include "data/stab.h"
#include "tree/cmd.h"

struct Str;
typedef Str Stab;
struct Cmd;
struct Hash;

// Input record separator staged by -0; copied into the live one after compiling.
extern char* new_rs;
extern size_t new_rs_len;
extern int16_t new_rs_char;

extern Str* cpp_flags;    // -I flags for the -P preprocessor
extern char* script_name; // script as named on the command line (after -S: the path found)

// "$RCSfile...Patch level: 36\n": the string value of $]; version_string is "4.036".
extern char revision_text[];
extern char version_string[];
constexpr int PATCH_LEVEL = 36;
// Puts the patch level into revision_text and formats version_string from it.
void make_version();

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
