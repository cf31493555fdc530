// The handle slot of a symbol: the Handle record, its flags, and the process-wide I/O state
// (selected and last-read handles, print's separators). The streams behind a handle are
// worked by the I/O module; the record is here so that every layer can read a handle's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>

#include "data/stab.h"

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
inline Handle* stab_handle(Stab* stab) {
    return stab ? stab_body(stab)->io : nullptr;
}
// The symbol's Handle, created (stab_io_new) when missing.
Handle* stab_handle_make(Stab* stab);
// Close the handle's streams and free the record with its names (for stab_discard).
void handle_free(Handle* h);
// Installed by the I/O module, which owns the streams: stab_discard frees a handle through it.
extern void (*handle_free_hook)(Handle* h);

// Process-wide I/O state: which handles print, $| and friends, <> and $. refer to, and the
// separators of print.
struct IoState {
    Stab* default_out = nullptr;      // print with no handle writes here
    Stab* cur_out = nullptr;          // handle behind $| $~ $^ $% $= $-
    Stab* stdout_stab = nullptr;      // STDOUT
    Stab* stdin_stab = nullptr;       // STDIN
    Stab* last_read_handle = nullptr; // handle last read by <>, eof or tell ($.)
    Stab* argv_out = nullptr;         // ARGVOUT, created by the first next_argv
    int max_sys_fd = 2;               // $^F: descriptors <= this are kept on reopen
    // Output separator and number format of print: $, and $# (the special-variable module
    // assigns them; $\ is ors of data/str.h).
    char* ofs = nullptr;
    size_t ofs_len = 0;
    char* ofmt = nullptr;
};
extern IoState io_state;

// A fresh handle record: zeroed, page_len 60.
Handle* stab_io_new();
