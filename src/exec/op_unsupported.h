// The ops this platform recognises but cannot carry out.
#pragma once

struct Frame;

// True for the ops handled by unsupported_op.
bool is_unsupported_op(int op);

// After the operands were evaluated: stops the script with the op's fixed message.
[[noreturn]] int unsupported_op(Frame& f);
