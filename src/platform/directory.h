// File-system services: temporary files, the current directory, the interpreter's own
// location.
#ifndef TARN_PLATFORM_DIRECTORY_H
#define TARN_PLATFORM_DIRECTORY_H

#include <cstddef>

// Create a temporary file named from `prefix` + "XXXXXX" in $TMPDIR (default /tmp) with
// mkstemp. Writes the name into `name` (size bytes) and returns the open descriptor, or
// -1 (errno set) when it cannot be made.
int temp_file_create(const char* prefix, char* name, size_t size);
// The same in the directory `dir`.
int temp_file_create_in(const char* dir, const char* prefix, char* name, size_t size);

// While `path` (null: none) stands in for another file, a signal that would end the
// process (hangup, interrupt, quit, termination; only those left at their default) removes
// it first.
void temp_guard_set(const char* path);

// The current directory into buf (at most size bytes, NUL included); null on failure.
char* current_dir(char* buf, size_t size);

// The directory holding the running executable ("" when unknown); no trailing '/'.
const char* self_dir();

// Whether `fd` writes to a pipe or socket whose reading end has gone away.
bool reader_gone(int fd);

// The library directory of require, do and -d: PREFIX/lib/tarn for an interpreter in
// PREFIX/bin, the source tree's lib/ for the build tree's own interpreter.
const char* library_dir();

// Whether `path` names an existing file (any kind).
bool file_exists(const char* path);

#endif
