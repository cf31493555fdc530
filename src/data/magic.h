// The state behind the special variables that lower layers read ($[ $:). The variables
// themselves are served by the executor's special-variable module (exec/magic.h); a value
// tied to one carries a magic descriptor (str_attach_magic), and assignments reach the
// module through magic_write_hook (data/str.h).
#pragma once

#include <cstdint>

extern int array_base;       // $[
extern const char* chop_set; // $: (points at the variable's own string once assigned)
