// In-process target for the lexer and parser: compiles the input as an eval text and
// throws the statements away without running them.
#include <cstddef>

#include "front/lexer.h"
#include "exec/exec.h"
#include "front/parse.h"
#include "harness.h"
#include "tree/cmd.h"
#include "tree/define.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    harness_protected([&] {
        compiling_cmd.file = stab_file("(eval)");
        compiling_cmd.line = 1;
        cur_cmd = &compiling_cmd;
        str_set_bytes(line_buffer, reinterpret_cast<const char*>(data), size);
        str_append_text(line_buffer, ";\n;\n");
        source_file = nullptr;
        lex_reset_positions();
        expect_mode = EXPECT_STATEMENT;
        preamble_pending = 0;
        eval_root = nullptr;
        error_count = 0;
        parse();
    });
    if (eval_root) free_cmd_list(eval_root);
    eval_root = nullptr;
    return 0;
}
