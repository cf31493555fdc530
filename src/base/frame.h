// Loop frames: the targets of next/last/redo/return, subroutine bodies ("_SUB_") and evals
// ("_EVAL_"). A resume is a thrown FrameResume caught by the activation that pushed the frame.
#pragma once

#include <cstdint>

struct LoopFrame {
    const char* frame_label; // loop label, "_SUB_", "_EVAL_", or null
    int frame_sp;            // value-stack index at loop entry
};

constexpr int LOOP_FRAME_STEP = 128; // initial capacity and growth step

extern LoopFrame* loop_frames;
extern int loop_top; // index of the innermost frame, -1 when none
extern int loop_max; // allocated entries

// Target of a resume that is not a loop frame: the driver's top-level restart point (goto).
constexpr int RESUME_TOP = -1;

// What frame_resume throws. `frame` is the index of the target frame (or RESUME_TOP), `code`
// the 16-bit resume code: the op number of REDO, NEXT or LAST, or 1 for an eval failure.
// Catch it by reference in the activation that pushed `frame`; any other activation must
// let it pass (rethrow) so that everything in between is abandoned.
struct FrameResume {
    int frame;
    int code;
};

// Allocates the first LOOP_FRAME_STEP entries and empties the stack (keeps existing ones).
void loop_frames_init();

// Pushes a frame, growing the array by LOOP_FRAME_STEP when full; returns its index.
int loop_frame_push(const char* label, int sp);

// Pops frames until the innermost one carries `label` (byte comparison; unlabelled frames
// are popped too). Returns its index, or -1 when the stack ran empty (loop_top is then -1).
int loop_frame_find(const char* label);

// Sets loop_top to `frame` and throws FrameResume{frame, code}.
[[noreturn]] void frame_resume(int frame, int code);
