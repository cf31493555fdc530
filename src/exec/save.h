// The executor's part of the save stack: a subroutine call's frame, kept in a SAVE_CALL
// entry so that the unwinding of its scope puts back the caller's statement, @_ and depth.
#pragma once

#include <cstdint>

#include "data/save.h"

struct Sub;
struct Cmd;

// A subroutine call's frame: the buffer of its SAVE_CALL entry, chained through `prev`.
struct CallFrame {
    Sub* sub;
    Stab* stab;      // the subroutine's symbol
    CallFrame* prev; // the frame current before the call
    Cmd* prev_cmd;   // the statement that made the call
    Array* old_args; // @_ in force before the call
    Array* args;     // the call's own @_
    int32_t depth;   // the subroutine's depth before the call
    int16_t context;
    uint8_t has_args;
    int32_t lent_from; // 1 + the first slot lending the arguments, 0: none lent
};

extern CallFrame* cur_call; // null outside any call

// Pushes a SAVE_CALL entry and answers its zeroed frame for the caller to fill.
CallFrame* save_call();
