// Match, substitution and transliteration at run time: run-time pattern compilation, the
// constant-string shortcuts, the executor, and the bookkeeping behind the match variables.
#include <cstdlib>
#include <cstring>

#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/exec.h"
#include "exec/op_match.h"
#include "front/interp.h"
#include "front/spat.h"
#include "regex/fbm.h"
#include "regex/rx.h"
#include "tree/arg.h"
#include "tree/cmd.h"

RxOptions match_options;

// The subject's text; a value without a buffer after conversion has none.
static char* subject_text(Str* s) {
    static char no_text[1] = "";
    if (!(s->flags & SF_VALID)) str_text(s);
    // The undefined value (a missing element or key, an empty shift) has no buffer of its
    // own and never gets one: it matches as the empty string.
    return s->ptr ? s->ptr : s == str_undef ? no_text : nullptr;
}

static void push(int& sp, Str* s) {
    stack_room(sp + 1);
    value_stack->items[++sp] = s;
}

// List-context results of one match: the groups' texts (a group that took no part is
// empty), or the whole match of a global pattern without groups.
static void push_groups(Regexp* rx, bool global, int& sp) {
    int n = rx->paren_count;
    for (int i = (global && n == 0) ? 0 : 1; i <= n; i++) {
        Str* v = str_temp_copy(str_no);
        if (rx->cap_start[i] && rx->cap_end[i] && rx->cap_end[i] >= rx->cap_start[i])
            str_set_bytes(v, rx->cap_start[i], static_cast<int>(rx->cap_end[i] - rx->cap_start[i]));
        push(sp, v);
    }
}

// Evaluates a run-time pattern's text with pattern-mode interpolation and compiles it.
// `keep_old` leaves the previous record in place for the caller (a global match continues
// from its last position). Returns the pattern text as compiled.
static Str* compile_runtime(Spat* spat, int sp, Regexp** old_out) {
    no_interp_chars = "|)";
    int top;
    try {
        top = evaluate(spat->runtime, CX_SCALAR, sp);
    } catch (...) {
        no_interp_chars = "";
        throw;
    }
    no_interp_chars = "";
    Str* text = value_stack->items[top];
    const char* p = str_get(text);
    Regexp* old = spat->regexp;
    spat->regexp = nullptr;
    if (old_out)
        *old_out = old;
    else if (old)
        rx_free(old);
    spat->regexp = rx_compile(p, p + str_length(text), spat->flags & PF_FOLD);
    return text;
}

// A once-compiled pattern (o) becomes constant: its fast-search string is found and the
// statement that runs it gets a chance at a fast test.
static void settle_kept_pattern(Spat* spat, const char* text, int len) {
    if (!(spat->flags & PF_FOLD)) spat_const_prefix(spat, text, len);
    free_arg(spat->runtime);
    spat->runtime = nullptr;
    spat_optimize(spat);
    if (spat->short_str && (spat->flags & PF_SCAN) && !(spat->short_str->flags & SF_FBM))
        fbm_prepare(spat->short_str, spat->flags & PF_FOLD);
    Cmd* c = cur_cmd;
    if (c && c->cond && (c->flags & CMDF_FASTMASK) == FT_EVAL && !(c->flags & CMDF_FLIP)) {
        c->flags = static_cast<uint16_t>((c->flags & ~CMDF_FASTMASK) | FT_FALSE);
        optimize_cond(c, 0, c->kind == CMD_EXPR);
    }
}

// Adjusts the self-tuning counter of a fast-search string; a string that does not pay is
// dropped.
static void count_useless(Spat* spat) {
    if (!spat->short_str) return;
    if (--spat->short_str->useful < 0) {
        str_free(spat->short_str);
        spat->short_str = nullptr;
    }
}

// True when something may read the captures after the match op: groups, the match
// variables, or $+ (the whole match when there are no groups).
static bool captures_read(Regexp* rx) {
    static Stab* plus;
    if (rx->paren_count > 0 || match_options.match_vars_used) return true;
    if (!plus) plus = stab_lookup("+", 0);
    return plus != nullptr;
}

// A global match leaves its captures in the subject, which the script may change or free
// before it reads $1, $+ or $&: they move to a copy of the matched span (of the whole
// subject when the pre- and post-match variables are in use).
static void keep_captures(Regexp* rx) {
    char* lo = rx->cap_start ? rx->cap_start[0] : nullptr;
    char* hi = lo ? rx->cap_end[0] : nullptr;
    if (!lo || !hi || hi < lo || !captures_read(rx)) return;
    char* base = rx->cap_base ? rx->cap_base : lo;
    char* limit = rx->cap_limit ? rx->cap_limit : hi;
    if (match_options.match_vars_used) {
        lo = base;
        hi = limit;
    }
    auto inside = [&](int i) {
        char* a = rx->cap_start[i];
        char* b = rx->cap_end[i];
        return a && b && a <= b && a >= base && b <= limit;
    };
    for (int i = 1; i <= rx->paren_count; i++) {
        if (!inside(i)) continue;
        if (rx->cap_start[i] < lo) lo = rx->cap_start[i];
        if (rx->cap_end[i] > hi) hi = rx->cap_end[i];
    }
    char* copy = save_bytes(lo, static_cast<int>(hi - lo));
    for (int i = 0; i <= rx->paren_count; i++) {
        if (i == 0 || inside(i)) {
            rx->cap_start[i] = copy + (rx->cap_start[i] - lo);
            rx->cap_end[i] = copy + (rx->cap_end[i] - lo);
        } else {
            rx->cap_start[i] = rx->cap_end[i] = nullptr;
        }
    }
    free(rx->saved_subject);
    rx->saved_subject = copy;
    rx->cap_base = copy + (base > lo ? base - lo : 0);
    rx->cap_limit = copy + (hi - lo);
    rx->kept_copy = copy;
    rx->kept_from = lo;
}

// Where the previous match of a global pattern ended, in the subject it ran on; null when
// there was none. `empty` tells whether that match was empty.
static char* previous_end(Regexp* rx, bool* empty) {
    if (!rx->cap_start || !rx->cap_start[0] || !rx->cap_end[0]) return nullptr;
    char* e = rx->cap_end[0];
    *empty = e == rx->cap_start[0];
    if (rx->kept_copy && rx->kept_copy == rx->saved_subject && rx->cap_base == rx->saved_subject)
        e = rx->kept_from + (e - rx->kept_copy);
    return e;
}

// A global match that failed starts over; its captures are gone (they pointed into the
// subject).
static void forget_match(Regexp* rx) {
    if (!rx->cap_start) return;
    for (int i = 0; i <= rx->paren_count; i++)
        rx->cap_start[i] = rx->cap_end[i] = nullptr;
}

enum StartResult { START_OK, START_NONE, START_WHOLE };

// Chooses where the matcher starts: after the statement's scan hint, at a constant the
// pattern must contain, or at `t`. `found` receives the position of a whole-pattern hit.
static StartResult choose_start(Spat* spat, Regexp* rx, Str* subject, char* s, char* end, char* t,
                                const char* hint, char** start, char** found, bool whole_ok) {
    *start = t;
    if (hint) {
        if (hint < s || hint > end) fatal_error("panic: hint in do_match");
        if (rx->must_back >= 0) {
            char* h = const_cast<char*>(hint) - rx->must_back;
            *start = h < t ? t : h;
        }
        return START_OK;
    }
    if (!spat->short_str) return START_OK;
    if (spat->flags & PF_SCAN) {
        char* f;
        if (subject->flags & SF_STUDIED)
            f = study_search(subject, spat->short_str, s);
        else
            f = fbm_search(s, end, spat->short_str, match_options);
        if (!f) return START_NONE;
        if (whole_ok && (spat->flags & PF_WHOLE)) {
            *found = f;
            return START_WHOLE;
        }
        if (rx->must_back >= 0) {
            spat->short_str->useful++;
            char* h = f - rx->must_back;
            *start = h < t ? t : h;
        }
    } else if (!match_options.multi_line) {
        int n = spat->short_len;
        if (end - s < n || memcmp(s, spat->short_str->ptr, static_cast<size_t>(n)) != 0)
            return START_NONE;
    }
    count_useless(spat);
    return START_OK;
}

// What str_copy(dst, str_yes or str_no) does, without its general cases where they cannot
// arise: the result register already has room for "1".
static inline void set_truth(Str* dst, bool yes) {
    Str* src = yes ? str_yes : str_no;
    if (dst == str_undef || dst->state != SS_NORMAL || !dst->ptr || dst->size <= src->len ||
        src->flags != SF_VALID || src->num_ok ||
        (src->ptr >= dst->ptr && src->ptr < dst->ptr + dst->size)) {
        str_copy(dst, src);
        return;
    }
    for (size_t i = 0; i <= src->len; i++) // one or two bytes: no library call
        dst->ptr[i] = src->ptr[i];
    dst->len = src->len;
    dst->flags = SF_VALID;
    dst->num_ok = 0;
    dst->owner = src->owner;
}

int match_variable(Arg* node, int context, int sp) {
    if (node->count != 2 || node[1].type != A_STAB || (node[2].type & A_MASK) != A_SPAT) return -1;
    Str* subject = stab_scalar(node[1].stab);
    Spat* spat = match_pattern(node).spat;
    // The common case of do_match in scalar context, step for step: a constant pattern,
    // matched once from the start of a string, with no constant to look for first.
    if (context != CX_LIST && spat && !spat->runtime && !spat->short_str &&
        !(spat->flags & (PF_USED | PF_GLOBAL)) && !exec_state.scan_hint &&
        (subject->flags & SF_VALID) && subject->ptr && spat->regexp->pattern_len != 0) {
        Regexp* rx = spat->regexp;
        char* s = subject->ptr;
        Str* studied = (subject->flags & SF_STUDIED) ? subject : nullptr;
        char* end = s + subject->len;
        const char* candidate;
        bool yes = !rx_ruled_out(rx, s, end, &candidate) &&
                   rx_exec(rx, s, end, s, 0, studied, 0, match_options, candidate);
        if (yes) {
            if (rx->saved_subject) exec_state.cur_pat = spat;
            exec_state.last_pat = spat;
            if (spat->flags & PF_ONCE) spat->flags |= PF_USED;
        }
        Str* result = node->result;
        set_truth(result, yes);
        str_magic_set(result);
        stack_room(sp + 1);
        value_stack->items[sp + 1] = result;
        return sp + 1;
    }
    stack_room(sp + 3);
    value_stack->items[sp + 1] = subject;
    value_stack->items[sp + 2] = str_undef;
    int arglast[8] = {sp, sp + 1, sp + 2, sp + 2, sp + 2, sp + 2, sp + 2, sp + 2};
    return do_match(node->result, node, context, arglast);
}

int do_match(Str* str, Arg* node, int context, int* arglast) {
    int base = arglast[0];
    int sp = base;
    Spat* spat = match_pattern(node).spat;
    Str* subject = value_stack->items[base + 1];
    char* s = subject_text(subject);
    if (!s) fatal_error("panic: do_match");
    char* end = s + subject->len;
    char* orig_s = s;
    const char* hint = exec_state.scan_hint;
    exec_state.scan_hint = nullptr;

    auto answer = [&](bool yes) {
        if (context == CX_LIST) return sp;
        set_truth(str, yes);
        str_magic_set(str);
        stack_room(base + 1);
        value_stack->items[base + 1] = str;
        return base + 1;
    };

    if (!spat) return answer(true);
    if (spat->flags & PF_USED) return answer(false);
    bool global = spat->flags & PF_GLOBAL;
    bool safe = context == CX_LIST || global;
    Str* studied = (subject->flags & SF_STUDIED) ? subject : nullptr;
    Spat* use = spat;
    Regexp* rx;
    char* subject_base = s;

    if (spat->runtime) {
        Regexp* old = nullptr;
        Str* text;
        {
            // the pattern expression may change the subject or free it
            LentValues kept(&subject, 1);
            text = compile_runtime(spat, base + 2, global ? &old : nullptr);
            s = subject_text(subject);
            if (!s) fatal_error("panic: do_match");
            end = s + subject->len;
            orig_s = s;
            subject_base = s;
        }
        rx = spat->regexp;
        if (rx->pattern_len == 0 && exec_state.last_pat && exec_state.last_pat->regexp) {
            use = exec_state.last_pat;
            rx = exec_state.last_pat->regexp;
        }
        if (spat->flags & PF_KEEP)
            settle_kept_pattern(spat, spat->regexp->pattern_text, spat->regexp->pattern_len);
        (void)text;
        char* from = s;
        bool empty = false;
        char* prev = global && old ? previous_end(old, &empty) : nullptr;
        if (global && old) {
            if (prev && prev >= s && prev <= end + 1) {
                from = prev;
                if (empty) from++;
                if (from > end) {
                    rx_free(old);
                    if (rx->cap_start) rx->cap_start[0] = nullptr;
                    return answer(false);
                }
            }
            rx_free(old);
        } else if (!global && rx->paren_count == 0) {
            context = CX_SCALAR;
        }
        if (!rx_exec(rx, from, end, from, 0, studied, safe, match_options)) {
            if (global) forget_match(rx);
            return answer(false);
        }
        if (rx->saved_subject || global) exec_state.cur_pat = use;
        exec_state.last_pat = use;
        subject_base = from;
        s = from;
    } else {
        rx = spat->regexp;
        if (rx->pattern_len == 0 && exec_state.last_pat && exec_state.last_pat->regexp) {
            use = exec_state.last_pat;
            rx = exec_state.last_pat->regexp;
        }
        char* t = s;
    again:
        bool empty = false;
        char* prev = global ? previous_end(rx, &empty) : nullptr;
        if (prev) {
            // A position left by a match on another subject is not followed.
            if (prev >= orig_s && prev <= end + 1) {
                if (empty) prev++;
                if (prev > end) goto nope;
                t = s = prev;
            } else {
                rx->cap_start[0] = nullptr;
            }
        }
        {
            char* start;
            char* found = nullptr;
            StartResult r = choose_start(spat, rx, subject, s, end, t, hint, &start, &found, true);
            hint = nullptr;
            if (r == START_NONE) goto nope;
            if (r == START_WHOLE) {
                spat->short_str->useful++;
                exec_state.last_pat = spat;
                if (spat->flags & PF_ONCE) spat->flags |= PF_USED;
                int n = spat->short_str->len;
                if (global) {
                    // the pre-match text runs from the subject start, as the matcher's does
                    rx->cap_base = orig_s;
                    rx->cap_limit = end;
                    rx->cap_start[0] = found;
                    rx->cap_end[0] = found + n;
                    exec_state.cur_pat = spat;
                    goto gotcha;
                }
                if (match_options.match_vars_used) {
                    free(rx->saved_subject);
                    size_t len = static_cast<size_t>(end - t);
                    rx->saved_subject = static_cast<char*>(malloc(len + 1));
                    memcpy(rx->saved_subject, t, len);
                    rx->saved_subject[len] = 0;
                    rx->cap_base = rx->saved_subject;
                    rx->cap_limit = rx->saved_subject + len;
                    rx->cap_start[0] = rx->saved_subject + (found - t);
                    rx->cap_end[0] = rx->cap_start[0] + n;
                    exec_state.cur_pat = spat;
                }
                context = CX_SCALAR;
                return answer(true);
            }
            if (rx->paren_count == 0 && !global) {
                context = CX_SCALAR;
                safe = false;
            }
            if (!rx_exec(rx, start, end, subject_base, 0, studied, safe, match_options)) {
                if (global) forget_match(rx);
                if (spat->short_str) spat->short_str->useful++;
                return answer(false);
            }
            if (rx->saved_subject || global) exec_state.cur_pat = use;
            exec_state.last_pat = use;
            if (spat->flags & PF_ONCE) spat->flags |= PF_USED;
        }
    gotcha:
        if (context != CX_LIST) {
            if (global) keep_captures(rx);
            return answer(true);
        }
        push_groups(rx, global, sp);
        if (global) {
            subject_base = rx->cap_base;
            goto again;
        }
        return sp;
    nope:
        if (global)
            forget_match(rx);
        else if (rx->cap_start)
            rx->cap_start[0] = nullptr;
        if (spat->short_str) spat->short_str->useful++;
        return answer(false);
    }

    // a run-time pattern that matched
    if (context != CX_LIST) {
        if (global) keep_captures(rx);
        return answer(true);
    }
    for (;;) {
        push_groups(rx, global, sp);
        if (!global) return sp;
        char* from = rx->cap_end[0];
        if (from == rx->cap_start[0]) from++;
        if (from > end || !rx_exec(rx, from, end, rx->cap_base, 0, studied, safe, match_options)) {
            forget_match(rx);
            return sp;
        }
    }
}

// The replacement text for one match: evaluated with the pattern's saved subject set aside,
// so that a match inside the replacement makes its own copy.
static Str* eval_replacement(Spat* spat, Regexp* rx, int sp) {
    char* saved = rx->saved_subject;
    char* base = rx->cap_base;
    char* limit = rx->cap_limit;
    rx->saved_subject = nullptr;
    int top = evaluate(spat->repl, CX_SCALAR, sp);
    if (rx->saved_subject && rx->saved_subject != saved) free(rx->saved_subject);
    rx->saved_subject = saved;
    rx->cap_base = base;
    rx->cap_limit = limit;
    return value_stack->items[top];
}

int do_subst(Str* str, Arg* node, int base) {
    Spat* spat = match_pattern(node).spat;
    Str* subject = str;
    char* s = spat && subject ? subject_text(subject) : nullptr;
    if (!spat || !s) fatal_error("panic: do_subst");
    char* end = s + subject->len;
    int iters = 0;
    int maxiters = static_cast<int>(end - s) + 10;
    Str* result = node->result;
    int sp = base + 2;
    stack_room(sp);
    const char* hint = exec_state.scan_hint;
    exec_state.scan_hint = nullptr;

    auto finish = [&](int count) {
        str_magic_set(subject);
        subject->num_ok = 0;
        str_set_num(result, count);
        stack_room(base + 1);
        value_stack->items[base + 1] = result;
        return base + 1;
    };

    if (spat->runtime) {
        Str* text = compile_runtime(spat, sp, nullptr);
        if (spat->flags & PF_KEEP) settle_kept_pattern(spat, str_get(text), str_length(text));
        hint = nullptr;
    }
    Regexp* rx = spat->regexp;
    bool safe = rx->paren_count == 0 && !match_options.match_vars_used;
    if (rx->pattern_len == 0 && exec_state.last_pat && exec_state.last_pat->regexp)
        rx = exec_state.last_pat->regexp;
    char* orig = s;
    Str* studied = (subject->flags & SF_STUDIED) ? subject : nullptr;

    char* start;
    char* found = nullptr;
    if (choose_start(spat, rx, subject, s, end, s, hint, &start, &found, false) == START_NONE) {
        if (spat->short_str) spat->short_str->useful++;
        return finish(0);
    }
    s = start;
    bool once = !(spat->flags & PF_GLOBAL);

    const char* c = nullptr;
    int clen = 0;
    bool const_repl = spat->flags & PF_CONSTREPL;
    if (const_repl) {
        Str* r;
        if (spat->repl && (item_operand(spat->repl).type & A_MASK) == A_LITERAL)
            r = item_operand(spat->repl).str;
        else {
            int top = evaluate(spat->repl, CX_SCALAR, sp); // the stack may move meanwhile
            r = value_stack->items[top];
        }
        c = str_get(r);
        clen = str_length(r);
    }

    if (const_repl && clen <= rx->min_len) {
        if (!rx_exec(rx, s, end, orig, 0, studied, safe, match_options)) return finish(0);
        if (!rx->saved_subject || rx->cap_base != rx->saved_subject) {
            exec_state.last_pat = spat;
            subject->flags &= SF_VALID;
            if (once) {
                char* m = rx->cap_start[0];
                char* d = rx->cap_end[0];
                if (m - orig > end - d) {
                    memmove(m, c, static_cast<size_t>(clen));
                    memmove(m + clen, d, static_cast<size_t>(end - d) + 1);
                    subject->len = static_cast<size_t>((m - orig) + clen + (end - d));
                } else if (m > orig) {
                    char* to = d - clen;
                    memmove(to, c, static_cast<size_t>(clen));
                    memmove(to - (m - orig), orig, static_cast<size_t>(m - orig));
                    str_drop_front(subject, to - (m - orig));
                } else if (clen > 0) {
                    memmove(d - clen, c, static_cast<size_t>(clen));
                    str_drop_front(subject, d - clen);
                } else {
                    str_drop_front(subject, d);
                }
                return finish(1);
            }
            // A pattern that is one plain literal: the next match is the literal's next
            // place, which the matcher would report with nothing else changed.
            RxDfa* dfa = rx_dfa_of(rx);
            long lit = !rx_mode.plain && !rx->fold && dfa->literal_len > 0 &&
                               dfa->lit_len == dfa->literal_len
                           ? dfa->literal_len
                           : 0;
            char* d = s;
            for (;;) {
                if (iters > maxiters) fatal_error("Substitution loop");
                iters++;
                char* m = rx->cap_start[0];
                char* e = rx->cap_end[0];
                if (lit) {
                    memmove(d, s, static_cast<size_t>(m - s));
                    d += m - s;
                    memcpy(d, c, static_cast<size_t>(clen));
                    d += clen;
                    s = e;
                    char* f = const_cast<char*>(rx_literal_find(dfa, s, end));
                    if (!f) break;
                    rx->last_paren = 0;
                    rx->cap_start[0] = f;
                    rx->cap_end[0] = f + lit;
                    rx->cap_base = orig;
                    rx->cap_limit = end;
                    continue;
                }
                // The byte before the next search start keeps its old value while the
                // matcher looks at it (for ^ and \b), though the output may overwrite it.
                char before = e > orig ? e[-1] : 0;
                memmove(d, s, static_cast<size_t>(m - s));
                d += m - s;
                memmove(d, c, static_cast<size_t>(clen));
                d += clen;
                s = e;
                if (s > orig) {
                    char written = s[-1];
                    s[-1] = before;
                    int again =
                        rx_exec(rx, s, end, orig, s == m ? 1 : 0, nullptr, 1, match_options);
                    s[-1] = written;
                    if (!again) break;
                } else if (!rx_exec(rx, s, end, orig, s == m ? 1 : 0, nullptr, 1, match_options)) {
                    break;
                }
            }
            memmove(d, s, static_cast<size_t>(end - s) + 1);
            subject->len = static_cast<size_t>((d - orig) + (end - s));
            return finish(iters);
        }
        // the matcher kept a copy: build the result anew from this match on
    } else if (!rx_exec(rx, s, end, orig, 0, studied, safe, match_options)) {
        return finish(0);
    }

    // A replacement evaluated at each match may change or free the subject's buffer while
    // the loop still reads it: unless the matcher keeps its own copy, keep one here.
    if (!const_repl && rx->cap_base == orig) {
        size_t n = static_cast<size_t>(end - orig);
        char* copy = static_cast<char*>(malloc(n + 1));
        memcpy(copy, orig, n);
        copy[n] = 0;
        free(rx->saved_subject);
        rx->saved_subject = copy;
        for (int i = 0; i <= rx->paren_count; i++) {
            if (rx->cap_start[i]) rx->cap_start[i] = copy + (rx->cap_start[i] - orig);
            if (rx->cap_end[i]) rx->cap_end[i] = copy + (rx->cap_end[i] - orig);
        }
        rx->cap_base = copy;
        rx->cap_limit = copy + (rx->cap_limit - orig);
        s = copy + (s - orig);
        end = copy + (end - orig);
        orig = copy;
    }
    Str* d = str_new(subject->len);
    str_set_bytes(d, orig, static_cast<int>(s - orig));
    if (rx->saved_subject) exec_state.cur_pat = spat;
    exec_state.last_pat = spat;
    for (;;) {
        if (iters > maxiters) fatal_error("Substitution loop");
        iters++;
        if (rx->saved_subject && rx->saved_subject != orig && rx->cap_base == rx->saved_subject) {
            char* copy = rx->cap_base;
            s = copy + (s - orig);
            end = copy + (end - orig);
            orig = copy;
        }
        char* m = rx->cap_start[0];
        str_append_bytes(d, s, static_cast<int>(m - s));
        s = rx->cap_end[0];
        if (const_repl) {
            if (clen) str_append_bytes(d, c, clen);
        } else {
            exec_state.cur_pat = spat;
            Str* r = eval_replacement(spat, rx, sp);
            str_append_str(d, r);
        }
        if (once) break;
        if (!rx_exec(rx, s, end, orig, s == m ? 1 : 0, nullptr, safe, match_options)) break;
    }
    str_append_bytes(d, s, static_cast<int>(end - s));
    str_take_over(subject, d);
    return finish(iters);
}

int do_trans(Str* str, Arg* node) {
    const Arg& trans = trans_table(node);
    TransTable* maps = static_cast<TransTable*>(trans.ptr);
    char* s = str ? subject_text(str) : nullptr;
    if (!maps || !s) fatal_error("panic: do_trans");
    const int16_t* table = maps->to;
    unsigned char* p = reinterpret_cast<unsigned char*>(s);
    unsigned char* end = p + str->len;
    int count = 0;
    if (trans.len == 0) {
        // Without a branch per byte: an untouched byte maps to itself and counts 0.
        size_t counted = 0;
        for (; p < end; p++) {
            counted += maps->counted[*p];
            *p = maps->byte[*p];
        }
        count = static_cast<int>(counted);
    } else {
        bool squash = trans.len & 1;
        unsigned char* d = p;
        bool matched_before = false;
        for (; p < end; p++) {
            int16_t e = table[*p];
            if (e >= 0) {
                if (matched_before && squash && d > reinterpret_cast<unsigned char*>(s) &&
                    d[-1] == e) {
                    continue;
                }
                *d++ = static_cast<unsigned char>(e);
                matched_before = true;
                count++;
            } else if (e == -1) {
                *d++ = *p;
                matched_before = false;
            }
        }
        count += static_cast<int>(end - d);
        *d = 0;
        str->len = static_cast<size_t>(d - reinterpret_cast<unsigned char*>(s));
    }
    str->num_ok = 0;
    if (count) str->flags &= ~SF_STUDIED; // the study tables describe the old bytes
    str_magic_set(str);
    return count;
}

int match_op(Frame& f) {
    switch (f.op) {
    case OP_MATCH:
        return do_match(f.str, f.node, f.context, f.arglast);
    case OP_NMATCH: {
        int i = do_match(f.str, f.node, CX_SCALAR, f.arglast);
        bool yes = str_true(value_stack->items[i]);
        str_copy(f.str, yes ? str_no : str_yes);
        return return_str(f, f.str);
    }
    case OP_SUBST:
    case OP_NSUBST: {
        int i = do_subst(f.str, f.node, f.arglast[0]);
        if (f.op == OP_NSUBST) {
            Str* r = f.node->result;
            str_set_text(r, str_true(r) ? "" : "1");
            value_stack->items[i] = r;
        }
        return i;
    }
    case OP_TRANS:
    case OP_NTRANS: {
        int n = do_trans(f.str, f.node);
        Str* r = f.node->result;
        if (f.op == OP_TRANS)
            str_set_num(r, n);
        else
            str_set_text(r, n ? "" : "1");
        return return_str(f, r);
    }
    case OP_STUDY:
        return do_study(f.str, f.node, f.context, f.arglast);
    default:
        op_not_implemented(f.op);
    }
}
