// The ops this platform recognises but cannot carry out.
#pragma once

struct Frame;

// After the operands were evaluated: stops the script with the op's fixed message.
[[noreturn]] int unsupported_op(Frame& f);
