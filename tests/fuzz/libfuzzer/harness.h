// Shared start-up of the in-process fuzz targets: the interpreter is started once on an
// empty -e program, and each input runs inside an eval frame so that a fatal error (a bad
// pattern, a syntax error) ends only that input.
#pragma once

#include <cstdint>

#include "data/stab.h"
#include "driver/message.h"
#include "driver/tarn.h"
#include "exec/eval.h"
#include "base/frame.h"
#include "exec/save.h"

inline void harness_start() {
    static char a0[] = "tarn", a1[] = "-e", a2[] = "1";
    static char* argv[] = {a0, a1, a2, nullptr};
    static char* env[] = {nullptr};
    tarn_start(3, argv, env);
}

// Runs `body` as an eval would: a fatal error inside it comes back here.
template <typename F> inline void harness_protected(F body) {
    int mark = save_mark();
    eval_depth++;
    int frame = loop_frame_push("_EVAL_", value_stack->fill);
    try {
        body();
    } catch (FrameResume&) {
    }
    eval_depth--;
    loop_top = frame - 1;
    if (save_mark() > mark) restorelist(mark);
}
