// File handles: the Handle record on a symbol's I/O slot, open/close/eof/seek, the <>
// walk over the argument files with in-place editing, print, stat and the file tests,
// directories, and the evaluator's side of the I/O and system ops.
#ifndef TARN_LIB_IO_H
#define TARN_LIB_IO_H

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "data/handle.h"
#include "data/stab.h"
#include "platform/stream.h"

struct Str;
struct Arg;
struct Frame;
typedef Str Stab;

// The stat cache used by stat, lstat, the file tests and the handle _.
constexpr int STAT_KIND_STAT = 125;  // op number of STAT
constexpr int STAT_KIND_LSTAT = 124; // op number of LSTAT
extern struct stat stat_buf;
extern int stat_result; // -1 failed, >= 0 valid
extern int stat_kind;   // STAT_KIND_STAT or STAT_KIND_LSTAT
extern Stab* stat_stab; // handle the cache was taken from, or null
extern Str* stat_name;  // name the cache was taken from

// Handles.
bool do_open(Stab* stab, const char* name, int len);
FILE* next_argv(Stab* stab);
bool do_close(Stab* stab, bool explicit_close);
bool do_eof(Stab* stab);
long do_tell(Stab* stab);
bool do_seek(Stab* stab, long pos, int whence);
int do_ctl(int op, Stab* stab, int func, Str* arg);

// Output.
bool do_print(Str* str, FILE* fp);
// do_print with its common case inline: a string written as it is (no number format, not of
// a glob's length).
inline bool print_value(Str* str, FILE* fp) {
    if (!fp || !str || !(str->flags & SF_VALID) || io_state.ofmt || str->len == STAB_BODY_LEN ||
        str == str_undef)
        return do_print(str, fp);
    if (str->len && !stream_write(fp, str->ptr, str->len)) return false;
    return !ferror_unlocked(fp);
}
bool do_aprint(Arg* node, FILE* fp, int* arglast);

// Status and file tests. `str` is the operand's value (a name, or ignored for handles).
int do_stat(Str* str, Arg* node, int context, int* arglast);
int cached_stat(Arg* node, Str* str);
int cached_lstat(Arg* node, Str* str);
Str* text_or_binary(Arg* node, Str* str);
int do_truncate(Str* str, Arg* node, int context, int* arglast);
int apply(int op, int* arglast);

// The in-place backup name of `name` for the -i value `ext`: the whole name followed by it.
std::string backup_name(const char* name, const char* ext);

// The <> walk beyond its handles.
struct ArgvWalk {
    bool failed;             // a file could not be read or edited: a normal end exits 2
    FILE* edit_out;          // ARGVOUT's stream while it fills a temporary file (-i alone)
    std::string edit_temp;   // that temporary file
    std::string edit_target; // the file it replaces once complete
};
extern ArgvWalk argv_walk;

// Flush and close every output handle and end the process with `status`; a status of 0
// becomes 1 when a handle could not be written out. `complete` is false for a fatal end:
// an in-place edit without backup then leaves its original untouched.
[[noreturn]] void io_exit(int status, bool complete);

// Programs.
int do_exec(char* cmd);
int do_aexec(Str* really, int* arglast);

// Directories.
int change_dir(const char* path);
int do_dirop(int op, Stab* stab, int context, int* arglast);

// The file, directory and system ops and the file tests (exec/op_io.cpp): runs f.op on
// the operands the frame pushed and returns the index of the last result.
int io_op(Frame& f);
// The handle operand k of an op names: a bareword's symbol (maybe null), else the symbol
// named by the operand's value (created), or the symbol of a glob value.
Stab* frame_handle(Frame& f, int k);

#endif
