// The library's op families and how the evaluator reaches them.
#pragma once

// Installs the routines of the families the library runs (sprintf, split and join, pack,
// formats, file I/O) in the evaluator's family table. Runs once at start-up; repeating it
// changes nothing.
void lib_install_ops();
