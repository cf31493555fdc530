// Building an interpolated string at run time. The template and its parts list are compiled
// once (front/interp.cpp) and kept in the string; each evaluation only runs the parts on the
// value stack and copies the template's text and values into the destination, applying the
// \U \L \u \l \E case modes as it goes.
#include "exec/interp.h"

#include "base/message.h"
#include "data/save.h"
#include "data/stab.h"
#include "data/str.h"
#include "exec/eval.h"
#include "front/interp.h"
#include "tree/arg.h"
#include "tree/cmd.h"

// Applies the pending case modes to dest from index mark - 1 on.
struct CaseState {
    bool upper = false, lower = false, first_upper = false, first_lower = false;
    int mark = 0;
};

static void apply_case(Str* dest, CaseState& cs) {
    if (cs.mark == 0 || dest->len < static_cast<size_t>(cs.mark)) return;
    char* from = dest->ptr + cs.mark - 1;
    char* to = dest->ptr + dest->len;
    if (cs.lower) {
        for (char* q = from; q < to; q++)
            if (*q >= 'A' && *q <= 'Z') *q = static_cast<char>(*q + 32);
    } else if (cs.upper) {
        for (char* q = from; q < to; q++)
            if (*q >= 'a' && *q <= 'z') *q = static_cast<char>(*q - 32);
    }
    if (from < to) {
        if (cs.first_upper) {
            if (*from >= 'a' && *from <= 'z') *from = static_cast<char>(*from - 32);
        } else if (cs.first_lower) {
            if (*from >= 'A' && *from <= 'Z') *from = static_cast<char>(*from + 32);
        }
    }
    cs.first_upper = cs.first_lower = false;
}

Str* interp(Str* dest, Str* src, int sp) {
    if (dest == str_undef) return nullptr;
    if (!(src->flags & SF_PARTS)) {
        int mark = save_mark();
        save_hptr(&cur_package);
        if (cur_cmd && cur_cmd->package) cur_package = cur_cmd->package;
        interp_compile(src);
        restorelist(mark);
    }
    int next_value = sp + 1;
    if (src->parts) evaluate(src->parts, CX_LIST, sp);
    str_set_text(dest, "");
    CaseState cs;
    const char* t = src->ptr;
    const char* end = t + src->len;
    const char* run = t;
    while (t < end) {
        if (*t != '$' || t + 1 >= end) {
            t++;
            continue;
        }
        if (t > run) str_append_bytes(dest, run, static_cast<int>(t - run));
        switch (t[1]) {
        case 'a':
            str_append_str(dest, value_stack->items[next_value++]);
            t += 2;
            break;
        case 'b':
            if (t + 2 < end) str_append_bytes(dest, t + 2, 1);
            t += 3;
            break;
        case 'c': {
            char letter = t + 2 < end ? t[2] : 'E';
            apply_case(dest, cs);
            cs.mark = dest->len + 1;
            switch (letter) {
            case 'E':
                cs = CaseState();
                break;
            case 'L':
                cs.upper = false;
                cs.lower = true;
                break;
            case 'U':
                cs.lower = false;
                cs.upper = true;
                break;
            case 'l':
                cs.first_upper = false;
                cs.first_lower = true;
                break;
            case 'u':
                cs.first_lower = false;
                cs.first_upper = true;
                break;
            default:
                break;
            }
            t += 3;
            break;
        }
        default:
            fatal_error("panic: unknown interp cookie\n");
        }
        run = t;
    }
    if (end > run) str_append_bytes(dest, run, static_cast<int>(end - run));
    return dest;
}
