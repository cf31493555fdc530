// Loop frames and the resume that unwinds to one of them. A frame is only a label and a
// value-stack position; the resume is a thrown FrameResume that each activation between the
// throw and the target lets pass, so every activation's own cleanup runs on the way. Nothing
// here knows statements or values, which is why the compiler, the executor and the fatal
// path can all use it from the lowest layer.
#include "base/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

LoopFrame* loop_frames = nullptr;
int loop_top = -1;
int loop_max = 0;

static void loop_frames_grow(int capacity) {
    void* grown = std::realloc(loop_frames, sizeof(LoopFrame) * static_cast<std::size_t>(capacity));
    if (!grown) {
        std::fputs("Out of memory!\n", stderr);
        std::exit(1);
    }
    loop_frames = static_cast<LoopFrame*>(grown);
    loop_max = capacity;
}

void loop_frames_init() {
    if (loop_max < LOOP_FRAME_STEP) loop_frames_grow(LOOP_FRAME_STEP);
    loop_top = -1;
}

int loop_frame_push(const char* label, int sp) {
    if (loop_top + 1 >= loop_max) loop_frames_grow(loop_max + LOOP_FRAME_STEP);
    ++loop_top;
    loop_frames[loop_top].frame_label = label;
    loop_frames[loop_top].frame_sp = sp;
    return loop_top;
}

int loop_frame_find(const char* label) {
    while (loop_top >= 0) {
        const char* l = loop_frames[loop_top].frame_label;
        if (l && std::strcmp(l, label) == 0) return loop_top;
        --loop_top;
    }
    return -1;
}

void frame_resume(int frame, int code) {
    loop_top = frame;
    throw FrameResume{frame, code};
}
