// String interpolation, the compile side: a double-quoted text is compiled lazily, at its
// first evaluation, into a template with cookies and a LIST node of the interpolated
// expressions, which is kept in the string. Compiling late lets the text name variables that
// only exist by then; the run-time side (exec/interp.cpp) just runs the parts.
#include "front/interp.h"

#include <cstdlib>
#include <cstring>

#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "base/frame.h"
#include "data/save.h"
#include "front/lexer.h"
#include "front/parse.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

// This is non-empty only while a pattern is being compiled. In that case a $ followed by one of
// these characters stays literal instead of starting a variable.
const char* no_interp_chars = "";

static bool pattern_mode() {
    return no_interp_chars && *no_interp_chars;
}

static bool is_letter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Scans a subscript starting at the bracket at p; returns the position after it.
static char* scan_subscript(char* p, char* end) {
    // Quoted strings are skipped whole, with a backslash escaping the next byte, and a sigil
    // starts a name read by scan_ident, so brackets inside either leave the depth alone. At
    // "[$i]{x}" the scan returns just after ']'.
    char scratch[TOKEN_TEXT_SIZE];
    int depth = 0;
    do {
        char c = *p;
        if (c == '"' || c == '\'') {
            char* q = p + 1;
            while (q < end && *q != c) {
                if (*q == '\\' && q + 1 < end) q++;
                q++;
            }
            if (q >= end) fatal_error("Unterminated string");
            p = q + 1;
            continue;
        }
        if (c == '$' || c == '%' || c == '&' || c == '*' || c == '@') {
            char* q = scan_ident(p, end, scratch);
            p = q > p ? q : p + 1;
            continue;
        }
        if (c == '[' || c == '{') depth++;
        if (c == ']' || c == '}') depth--;
        p++;
    } while (depth > 0 && p < end);
    if (p > end) fatal_error("Unmatched brackets in string");
    return p;
}

// {3}, {3,}, {3,15}, {35}: a repetition count rather than a hash subscript (one digit,
// an optional comma, then digits).
static bool is_repeat_count(const char* t, const char* close) {
    // "{3}", "{3,}" and "{3,15}" pass; "{x}", "{,3}" and "{3,4,5}" do not.
    const char* q = t + 1;
    if (q >= close || !is_digit(*q)) return false;
    q++;
    if (q < close && *q == ',') q++;
    while (q < close && is_digit(*q))
        q++;
    return q == close;
}

// Decides whether [...] after a variable in a pattern is a character class (true) or an
// element subscript.
static bool is_char_class(char* t, char* close) {
    // A NUL at the closing bracket stops the s[1] and strchr tests there, and the byte is put back
    // before returning. A final weight of 0 or more means a class.
    char saved = *close;
    *close = 0;
    int weight = 2;
    int seen[256] = {};
    unsigned char cur = 0, prev = 0;
    char* in = t + 1;
    if (*in == '^')
        weight += 150;
    else if (*in == '$')
        weight -= 3;
    // A lone digit, as in "[0]", scores 2 - 100 and is taken as an element.
    if (is_digit(*in)) {
        if (in + 1 == close)
            weight -= 100;
        else if (in + 2 == close && is_digit(in[1]))
            weight -= 10;
    }
    char name[TOKEN_TEXT_SIZE];
    for (char* s = in; s < close; s++) {
        prev = cur;
        cur = static_cast<unsigned char>(*s);
        switch (*s) {
        case '$':
        case '&':
            // Each earlier occurrence of the same sigil costs 10. A name that stab_lookup finds
            // costs 100 and an unknown one costs 10, so "[$i]" scores -98 or -8 and is a
            // subscript.
            weight -= 10 * seen[cur];
            if (is_letter(s[1]) || is_digit(s[1]) || s[1] == '_') {
                char* after = scan_ident(s, close, name);
                weight -= stab_lookup(name, 0) ? 100 : 10;
                s = after - 1;
            } else if (*s == '$' && s[1] && strchr("[#!%*<>()-=", s[1])) {
                weight -= (!s[2] || strchr("])} =", s[2])) ? 10 : 1;
            }
            break;
        case '\\':
            // All backslash escapes share seen slot 254. \w, \d, \s or a trailing backslash add
            // 100, and a backslash before digits adds 40 and skips those digits.
            cur = 254;
            if (!s[1] || strchr("wds", s[1])) {
                weight += 100;
            } else if (seen[static_cast<unsigned char>('\'')] ||
                       seen[static_cast<unsigned char>('"')]) {
                weight += 1;
            } else if (strchr("rnftb", s[1])) {
                weight += 40;
            } else if (is_digit(s[1])) {
                weight += 40;
                while (is_digit(s[1]))
                    s++;
            }
            break;
        case '-': {
            unsigned char next = static_cast<unsigned char>(s[1]);
            // A rising range adds 30 for a usual start and 30 for a usual end, and a falling range
            // costs 1. "[a-z]" scores 2 + 30 + 30 = 62. The case then falls into default.
            if (next > prev || next == '\\') {
                if (prev == 0 || strchr("aA01! ", prev)) weight += 30;
                if (next && strchr("zZ79~", next)) weight += 30;
            } else {
                weight -= 1;
            }
        }
            [[fallthrough]];
        default:
            if (is_letter(s[0]) && is_letter(s[1])) {
                // A word the lexer would not return as a plain word is a reserved word.
                // Looked up in the table rather than lexed: the lexer would also start
                // what some words begin (quotes, formats, subroutines), with their errors
                // and state.
                char* w = s;
                while (w < close && ch_word(*w))
                    w++;
                char word[64];
                size_t n = static_cast<size_t>(w - s);
                if (n < sizeof word) {
                    memcpy(word, s, n);
                    word[n] = 0;
                    if (find_reserved(word)) weight -= 150;
                }
                s = w - 1;
            }
            // An ascending neighbour, such as b after a, adds 5. Each earlier occurrence of the
            // same byte subtracts one.
            if (cur == static_cast<unsigned char>(prev + 1)) weight += 5;
            weight -= seen[cur];
            break;
        }
        seen[cur]++;
    }
    *close = saved;
    return weight >= 0;
}

// Copies literal runs into tmpl and adds cookies: $a for each expression, $b plus a byte for an
// escaped byte, and $c plus a letter for a case change. Each expression's text is appended to
// source after a comma, so "x$h{k}y" with %h defined gives x$ay and ($h{k},$$);.
void interp_compile(Str* src) {
    Str* tmpl = str_new(0);
    Str* source = str_new(0);
    str_set_text(tmpl, "");
    str_set_text(source, "");
    bool case_pending = false;
    bool pmode = pattern_mode();
    // The text may be scanned by the lexer (character-class weight), so work on a copy.
    int n = str_length(src);
    char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    memcpy(text, str_get(src), static_cast<size_t>(n));
    text[n] = 0;
    char* end = text + n;
    char* run = text;
    char* p = text;
    // Every branch flushes before adding a cookie and then moves run past the bytes it consumed.
    auto flush = [&](char* to) {
        if (to > run) str_append_bytes(tmpl, run, static_cast<int>(to - run));
    };
    while (p < end) {
        char c = *p;
        if (c == '\\' && p + 1 < end && strchr("$@[{\\]}lLuUE", p[1])) {
            flush(p);
            char e = p[1];
            // Any case escape other than \E leaves a change open, and a single $cE at the end
            // closes it.
            if (is_letter(e)) {
                str_append_bytes(tmpl, "$c", 2);
                str_append_bytes(tmpl, &e, 1);
                case_pending = e != 'E';
            } else {
                // In a pattern the backslash stays before the cookie, except for \@, so the byte
                // still reaches the pattern escaped.
                if (pmode && e != '@') str_append_bytes(tmpl, "\\", 1);
                str_append_bytes(tmpl, "$b", 2);
                str_append_bytes(tmpl, &e, 1);
            }
            p += 2;
            run = p;
            continue;
        }
        if (c == '$' && p + 1 < end && pmode && strchr(no_interp_chars, p[1])) {
            flush(p);
            str_append_bytes(tmpl, "$b", 2);
            str_append_bytes(tmpl, p, 2);
            p += 2;
            run = p;
            continue;
        }
        if ((c == '$' || c == '@') && p + 1 < end) {
            flush(p);
            char* s = p;
            char* q = p;
            char saved_hash = 0;
            // For $#name the '#' briefly becomes '$' so that scan_ident reads the name. source
            // still receives the original $#name span.
            bool arylen =
                c == '$' && p[1] == '#' && p + 2 < end && (is_letter(p[2]) || p[2] == '_');
            if (arylen) {
                // read the name after "$#" as if the sigil stood at the '#'
                q = p + 1;
                saved_hash = *q;
                *q = '$';
            }
            char* after = scan_ident(q, end, token_text);
            if (arylen) *q = saved_hash;
            p = after;
            // A braced ${foo} is written to source as $foo and takes no following subscript.
            bool braced = s[1] == '{' && p[-1] == '}';
            if (c == '@') {
                // @name interpolates only if its array exists, or if a hash exists and a {
                // follows. Otherwise the @ stays literal and scanning resumes right after it.
                Stab* stab = stab_lookup(token_text, 0);
                bool ok = stab && (stab_body(stab)->array ||
                                   (p < end && *p == '{' && stab_body(stab)->hash));
                if (!ok) {
                    str_append_bytes(tmpl, "@", 1);
                    p = s + 1;
                    run = p;
                    continue;
                }
            }
            str_append_bytes(tmpl, "$a", 2);
            str_append_bytes(source, ",", 1);
            // A [ or { is taken as a subscript only if the variable has the matching array or
            // hash. In a pattern, a repetition count or a character class puts p back on the
            // bracket, which then stays literal.
            if (!braced && !arylen && p < end && (*p == '[' || *p == '{')) {
                Stab* stab = stab_lookup(token_text, 0);
                if (stab && ((*p == '[' && stab_body(stab)->array) ||
                             (*p == '{' && stab_body(stab)->hash))) {
                    char* t = p;
                    p = scan_subscript(p, end);
                    if (pmode) {
                        if (*t == '{' && p[-1] == '}' && is_repeat_count(t, p - 1))
                            p = t;
                        else if (*t == '[' && p[-1] == ']' && is_char_class(t, p - 1))
                            p = t;
                    }
                }
            }
            if (c == '@') str_append_text(source, "join($\",");
            if (braced) {
                str_append_bytes(source, &c, 1);
                str_append_text(source, token_text);
            } else {
                str_append_bytes(source, s, static_cast<int>(p - s));
            }
            if (c == '@') str_append_bytes(source, ")", 1);
            run = p;
            continue;
        }
        p++;
    }
    flush(end);
    if (case_pending) str_append_bytes(tmpl, "$cE", 3);
    Arg* parts = nullptr;
    // The leading comma becomes '(' and a $$ term closes the list. count-- then leaves that term
    // out of the parts.
    if (source->len) {
        source->ptr[0] = '(';
        str_append_text(source, ",$$);");
        parts = parselist(source);
        if (parts && parts->count > 0) parts->count--;
    }
    str_free(source);
    free(text);
    tmpl->flags = SF_VALID | SF_PARTS;
    tmpl->num_ok = 0;
    tmpl->parts = parts;
    str_take_over(src, tmpl);
}

// Parses the text with the lexer and parser state saved, and puts that state back afterwards. A
// parse error unwinds to the _EVAL_ frame pushed here, which restores the state and then stops
// with the text of $@. Unwinding aimed at any other frame passes on.
Arg* parselist(Str* text) {
    Cmd* old_cmd = cur_cmd;
    int16_t old_d = opt_d;
    opt_d = 0;
    LexState lex;
    ParseState parser;
    lex_save(&lex);
    parse_save(&parser);
    str_set_bytes(line_buffer, text->ptr, text->len);
    lex_reset_positions();
    expect_mode = EXPECT_STATEMENT;
    eval_depth++;
    int frame = loop_frame_push("_EVAL_", value_stack ? value_stack->fill : -1);
    int16_t old_errors = error_count;
    uint32_t old_line = compiling_cmd.line;
    int failed;
    try {
        error_count = 0;
        compiling_cmd.line = old_cmd ? old_cmd->line : 0;
        cur_cmd = &compiling_cmd;
        failed = parse();
    } catch (FrameResume& r) {
        if (r.frame != frame) throw;
        eval_depth--;
        loop_top = frame - 1;
        opt_d = old_d;
        cur_cmd = old_cmd;
        compiling_cmd.line = old_line;
        lex_restore(&lex);
        parse_restore(&parser);
        Str* at = stab_val(stab_lookup("@", STAB_ADD));
        fatal_error("%s\n", str_get(at));
    }
    loop_top = frame - 1;
    cur_cmd = old_cmd;
    opt_d = old_d;
    eval_depth--;
    compiling_cmd.line = old_line;
    int errors = error_count;
    error_count = old_errors;
    lex_restore(&lex);
    parse_restore(&parser);
    if (failed || errors) fatal_error("Invalid component in string or format");
    // The parse must give exactly one expression statement holding a LIST. Its cond is detached
    // before the list is freed, so the returned node outlives it.
    Cmd* root = eval_root;
    Arg* expr = root && root->kind == CMD_EXPR ? root->cond : nullptr;
    if (!root || root->next || !expr || expr->op != OP_LIST)
        fatal_error("panic: error in parselist %d %x %d", root ? root->kind : -1,
                    root ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(root->next)) : 0u,
                    expr ? expr->op : -1);
    root->cond = nullptr;
    free_cmd_list(root);
    eval_root = nullptr;
    return expr;
}
