// The program's side of messages: what a fatal error does at the top (unwind to an eval, or
// clean up and end the process), where messages say the interpreter stands, and the -e file
// that a fatal exit removes.
#pragma once

#include <cstdio>

#include "base/message.h"

// The -e temporary file (null when there is none); removed after compiling and on fatal exit.
extern std::FILE* e_file;
extern char* e_name;
// Closes and removes the -e file if it exists.
void remove_e_file();

// Sets stack_floor from the main stack, keeping a margin for the error path.
void stack_floor_init();
