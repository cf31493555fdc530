// The handle slot of a symbol: the Handle record, its flags, and the process-wide I/O state
// (selected and last-read handles, print's separators). The streams behind a handle are
// worked by the I/O module; the record is here so that every layer can read a handle's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>

struct Str;
typedef Str Stab;

// Handle flags.
constexpr int HF_ARGV = 0x01;    // reads through the ARGV files (the <> handle)
constexpr int HF_RESTART = 0x02; // the ARGV walk (re)starts at the next read
constexpr int HF_FLUSH = 0x04;   // flush the output stream after every print and write ($|)

// The I/O record of a symbol; created zeroed with page_len 60 (stab_io_new).
struct Handle {
    FILE* in_fp;        // stream read from; also the only stream of most handles
    FILE* out_fp;       // stream written to; == in_fp except for character devices
    DIR* dir;           // set by opendir
    int32_t lines;      // $.
    int32_t page;       // $%
    int32_t page_len;   // $=
    int32_t lines_left; // $-
    char* top_name;     // $^ (owned)
    Stab* top_stab;
    char* fmt_name; // $~ (owned)
    Stab* fmt_stab;
    char kind;     // '<' '>' 'a' '+' '|' '-' 's', ' ' when closed, 0 never opened
    uint8_t flags; // HF_*
};

// The symbol's Handle, or null (the io slot of the symbol body).
Handle* stab_handle(Stab* stab);
// The symbol's Handle, created (stab_io_new) when missing.
Handle* stab_handle_make(Stab* stab);
// Close the handle's streams and free the record with its names (for stab_discard).
void handle_free(Handle* h);
// Installed by the I/O module, which owns the streams: stab_discard frees a handle through it.
extern void (*handle_free_hook)(Handle* h);

// Process-wide I/O state.
extern Stab* default_out;      // print with no handle writes here
extern Stab* cur_out;          // handle behind $| $~ $^ $% $= $-
extern Stab* stdout_stab;      // STDOUT
extern Stab* stdin_stab;       // STDIN
extern Stab* last_read_handle; // handle last read by <>, eof or tell ($.)
extern Stab* argv_out;         // ARGVOUT, created by the first next_argv
extern int max_sys_fd;         // $^F: descriptors <= this are kept on reopen

// Output separators and number format of print: $, and $# (the special-variable module
// assigns them; $\ is ors of data/str.h).
extern char* ofs;
extern size_t ofs_len;
extern char* ofmt;

// A fresh handle record: zeroed, page_len 60.
Handle* stab_io_new();
