// The token scanner: character actions, reserved words, barewords, identifiers, the line
// reader with the switch preamble and closing text, #! lines and the end of the script.
#include "front/lexer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "data/save.h"
#include "front/spat.h"
#include "data/handle.h"
#include "platform/process.h"
#include "regex/fbm.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

// The source line being scanned; scan_pos, token_start, prev_token_start and buffer_end all point
// into it, so any code that replaces its text must call lex_reset_positions afterwards.
Str* line_buffer;
// Called by format_body to read a format's body lines from scan_pos on; when it is null, the
// TK_FORMLIST token carries a null form.
FormPiece* (*scan_format_hook)();
// Where the next call to next_token resumes; every token return sets it through done.
char* scan_pos;
char* token_start;
// Start of the token before the current one; bareword and handle_then_term check it for a
// preceding print or sort, and warn_ambiguous compares it with named_op_pos.
char* prev_token_start;
char* buffer_end;
FILE* source_file;
// Whether the parser wants a term, an operator or a statement next; it decides how characters such
// as / % * < & and x are read.
int16_t expect_mode = EXPECT_TERM;
// Start of the last named unary op or file test; warn_ambiguous only fires when the previous token
// began here, and it is cleared at each end of buffer.
char* named_op_pos;
// The lowest line seen since the last reset; lex_see_line only ever lowers it, and a '{' followed
// by a space or '#' resets it to NO_LINE.
uint32_t statement_line = NO_LINE;
char token_text[TOKEN_TEXT_SIZE];
YYSTYPE token_value;
// Set when a format header is scanned, so that the body is compiled at the end of that header's
// line.
uint8_t format_pending;
// Starts at 1 so that the switch preamble is tried once, at the first end of buffer, before the
// first script line is read.
uint8_t preamble_pending = 1;
uint32_t string_start_line;
uint32_t string_end_line;
char string_open;
char string_close;
// Set by scan_ident to the position after the braced name when ${ or @{ is not closed right after
// an identifier; null otherwise.
char* brace_expr_pos;
// Line where the subroutine being compiled began; sub_word saves the old value on the save stack
// before overwriting it.
int32_t sub_line;

uint32_t lex_line() {
    return cur_cmd->line;
}

void lex_see_line() {
    // Keeps the minimum, so a statement spanning several lines reports its first line.
    if (cur_cmd->line < statement_line) statement_line = cur_cmd->line;
}

void lex_reset_positions() {
    scan_pos = token_start = prev_token_start = line_buffer->ptr;
    buffer_end = line_buffer->ptr + line_buffer->len;
}

// Returns buffer_end when the rest of the buffer is all space.
char* skip_space(char* pos) {
    while (pos < buffer_end && ch_space(*pos))
        pos++;
    return pos;
}

// The length check keeps memcmp inside the buffer; it is a prefix test, so "printf" also starts
// with "print".
static bool starts_with(const char* text, const char* end, std::string_view word) {
    return static_cast<size_t>(end - text) >= word.size() &&
           memcmp(text, word.data(), word.size()) == 0;
}

// Keeps the debugger's copy of the line just read (the source-file symbol's array).
static void keep_debug_line() {
    // Only under -d, and only when the current file symbol has an array to hold the lines.
    if (!opt_d || !cur_cmd->file) return;
    Array* lines = stab_body(cur_cmd->file)->array;
    if (!lines) return;
    Str* copy = str_new(0);
    str_set_bytes(copy, line_buffer->ptr, line_buffer->len);
    // Stored at the current line number, so entry n of the array is line n of the file.
    array_store(lines, cur_cmd->line, copy);
}

// The line number is advanced before reading. Under -x, lines are dropped until one starting with
// '#' is found, and opt_x is then cleared so all later lines are kept.
bool lex_read_line() {
    if (!source_file) return false;
    cur_cmd->line++;
    for (;;) {
        if (!str_read_line(line_buffer, source_file, 0)) {
            // On end of file the buffer is emptied, so the scanner meets a NUL at buffer_end.
            str_set_text(line_buffer, "");
            lex_reset_positions();
            return false;
        }
        if (!opt_x || line_buffer->ptr[0] == '#') break;
    }
    opt_x = 0;
    lex_reset_positions();
    keep_debug_line();
    return true;
}

// Copies the word (word characters, trailing quotes dropped) at s into token_text and
// returns the position after it. An over-long word is an error and is cut.
static char* read_word(char* s) {
    char* e = s;
    while (e < buffer_end && ch_word(*e))
        e++;
    // Trailing quotes are trimmed but never the first character, so "foo'" gives "foo" while a
    // lone "'" stays.
    while (e > s + 1 && e[-1] == '\'')
        e--;
    size_t n = e - s;
    if (n >= TOKEN_TEXT_SIZE) {
        compile_error("Identifier too long");
        // The word is cut to leave room for the terminating NUL, and scanning goes on past its
        // whole length.
        n = TOKEN_TEXT_SIZE - 1;
    }
    memcpy(token_text, s, n);
    token_text[n] = '\0';
    return e;
}

char* scan_ident(char* pos, char* end, char* dest) {
    // pos is at the sigil; the name starts after it. put stops at the limit and only records that
    // the name was too long.
    char* s = pos + 1;
    char* d = dest;
    char* limit = dest + TOKEN_TEXT_SIZE - 1;
    bool too_long = false;
    auto put = [&](char c) {
        if (d < limit)
            *d++ = c;
        else
            too_long = true;
    };
    brace_expr_pos = nullptr;
    // A digit name takes every following digit, as in $12.
    if (s < end && ch_digit(*s)) {
        while (s < end && ch_digit(*s))
            put(*s++);
    } else {
        char* e = s;
        while (e < end && ch_word(*e))
            e++;
        while (e > s + 1 && e[-1] == '\'')
            e--;
        // A name left with only a quote, as in $' followed by a non-word character, takes nothing
        // here, so the quote is handled as a one-character name below.
        if (e > s && e[-1] == '\'') // a name of quotes alone is no name
            e = s;
        while (s < e)
            put(*s++);
    }
    // Nothing was taken as a word, so the name is braced, a control character, or a single
    // punctuation character such as $&.
    if (d == dest && s < end) {
        if (*s == '{') {
            // ${name}: the first byte inside is always taken; more only while they form an
            // identifier. Anything else makes the braces an expression.
            s++;
            if (s < end) {
                bool ident = ch_ident(*s);
                put(*s++);
                while (ident && s < end && ch_ident(*s))
                    put(*s++);
            }
            // For "${foo}" the name is "foo" and s ends after the '}'; for "${foo[1]}"
            // brace_expr_pos stays at the '[' and the caller rewrites the braces as an expression.
            brace_expr_pos = s;
            if (s < end && *s == '}') {
                brace_expr_pos = nullptr;
                s++;
            }
        } else if (*s == '^' && s + 1 < end &&
                   ((s[1] >= 'A' && s[1] <= 'Z') || strchr("[\\]^_?", s[1]))) {
            // Flipping bit 0x40 makes "$^A" the name holding byte 0x01; "^?" gives 0x7F.
            put(static_cast<char>(s[1] ^ 0x40));
            s += 2;
        } else {
            put(*s++);
        }
    }
    *d = '\0';
    // Reported once, after the cut name has been terminated.
    if (too_long) compile_error("Identifier too long");
    return s;
}

// ${expr} and @{expr}: sigil-brace-expression-brace becomes (sigil expression). False when
// the closing brace is not on the line.
static bool brace_rewrite(char* sigil) {
    // Depth counts from the opening brace at sigil+1, so nested braces are matched; for "${a[0]}"
    // the text becomes "($a[0])", and the caller rescans from the new '('.
    int depth = 0;
    for (char* p = sigil + 1; p < buffer_end; p++) {
        if (*p == '{') {
            depth++;
        } else if (*p == '}' && --depth == 0) {
            sigil[1] = sigil[0];
            sigil[0] = '(';
            *p = ')';
            return true;
        }
    }
    compile_error("Missing right bracket");
    return false;
}

void warn_ambiguous() {
    // Warns only when the token just before the current one was a named unary op or a file test.
    if (!named_op_pos || prev_token_start != named_op_pos) return;
    char* s = skip_space(named_op_pos);
    char* e = s;
    // A leading '-' is kept, so a file test is quoted as "-e" and not "e".
    if (e < buffer_end && *e == '-') // a file test
        e++;
    while (e < buffer_end && ch_ident(*e) && e - s < TOKEN_TEXT_SIZE - 1)
        e++;
    std::string_view word(s, e - s);
    warning("Warning: Use of \"%.*s\" without parens is ambiguous", static_cast<int>(word.size()),
            word.data());
}

void check_comma(char* pos, const char* name, const char* what) {
    // With -w, "name (" with exactly one space warns unless the first ')' on the line is followed
    // by ';', '|', '}' or the end of the line; with no ')' at all it always warns.
    if (opt_w && pos + 1 < buffer_end && pos[0] == ' ' && pos[1] == '(') {
        char* close = static_cast<char*>(memchr(pos, ')', buffer_end - pos));
        bool warn = true;
        if (close) {
            char* after = skip_space(close + 1);
            warn = after < buffer_end && !strchr(";|}", *after);
        }
        if (warn) warning("%s (...) interpreted as function", name);
    }
    char* s = skip_space(pos);
    if (s < buffer_end && *s == '(') s = skip_space(s + 1);
    // A word, optionally after '(', followed by a comma is fatal: "print STDOUT, $x" stops with
    // "No comma allowed after filehandle". The word is exempt when it occurs anywhere within the
    // exempt text.
    if (s < buffer_end && (ch_alpha(*s) || *s == '_')) {
        char* w = s;
        while (s < buffer_end && ch_ident(*s))
            s++;
        std::string_view word(w, s - w);
        s = skip_space(s);
        static constexpr std::string_view exempt =
            "tell eof times getlogin wait length shift umask getppid          cos exp int log "
            "rand sin sqrt ord wantarray";
        if (s < buffer_end && *s == ',' && exempt.find(word) == std::string_view::npos)
            fatal_error("No comma allowed after %s", what);
    }
}

// Saves the scanner state and starts over on an empty buffer with no source file. A matching
// lex_restore must follow, which frees this new buffer and puts back the saved one.
void lex_save(LexState* state) {
    *state = LexState{line_buffer,     scan_pos,    token_start,    prev_token_start,
                      buffer_end,      source_file, expect_mode,    named_op_pos,
                      statement_line,  token_value, format_pending, string_start_line,
                      string_end_line, string_open, string_close};
    line_buffer = str_new(80);
    str_set_text(line_buffer, "");
    source_file = nullptr;
    // A format header pending in the saved scan does not carry over into the new text.
    format_pending = 0;
    lex_reset_positions();
}

void lex_restore(const LexState* state) {
    str_free(line_buffer);
    line_buffer = state->buffer;
    scan_pos = state->scan_pos;
    token_start = state->token_start;
    prev_token_start = state->prev_token_start;
    buffer_end = state->buffer_end;
    source_file = state->source_file;
    expect_mode = state->expect_mode;
    named_op_pos = state->named_op_pos;
    statement_line = state->statement_line;
    token_value = state->token_value;
    format_pending = state->format_pending;
    string_start_line = state->string_start_line;
    string_end_line = state->string_end_line;
    string_open = state->string_open;
    string_close = state->string_close;
}

// The #! line of the main script names another interpreter: run it in our place.
[[noreturn]] static void exec_interpreter(char* line) {
    // Reads "#! command word": one optional space after "#!", the command up to the next space,
    // then at most one argument word on the same line.
    char* s = line + 2;
    if (s < buffer_end && *s == ' ') s++;
    char* e = s;
    while (e < buffer_end && !ch_space(*e))
        e++;
    std::string command(s, e - s);
    s = e;
    // Stops at the newline, so "#!/bin/sh\n" gives no argument word.
    while (s < buffer_end && ch_space(*s) && *s != '\n')
        s++;
    std::string word;
    if (s < buffer_end && !ch_space(*s)) {
        e = s;
        while (e < buffer_end && !ch_space(*e))
            e++;
        word.assign(s, e - s);
    }
    std::vector<char*> args;
    args.push_back(command.data());
    if (!word.empty()) args.push_back(word.data());
    // The original arguments follow, starting after orig_argv[0].
    for (int i = 1; i < orig_argc; i++)
        args.push_back(orig_argv[i]);
    args.push_back(nullptr);
    // Buffered output is written out first, because execv replaces the process and would discard
    // it.
    fflush(stdout);
    fflush(stderr);
    execv(command.c_str(), args.data());
    // Only reached when execv fails.
    fatal_error("Can't exec %s", command.c_str());
}

// Line 1 of the main script: a #! naming another interpreter, or a leading colon.
static char* first_line(char* s) {
    std::string_view line(line_buffer->ptr, line_buffer->len);
    if (line.substr(0, 2) == "#!") {
        // The #! line is passed to another interpreter only at top level, when the line does not
        // mention "tarn" and argv[0] does; otherwise the line is left to be scanned as a comment.
        if (eval_depth == 0 && line.find("tarn") == std::string_view::npos && orig_argv &&
            orig_argv[0] && strstr(orig_argv[0], "tarn"))
            exec_interpreter(line_buffer->ptr);
        return s;
    }
    // Any other first line loses its leading space and one leading colon.
    while (s < buffer_end && ch_space(*s))
        s++;
    if (s < buffer_end && *s == ':') s++;
    return s;
}

// Appends the switch preamble to the (empty) buffer; false when no switch asks for one.
static bool inject_preamble() {
    // With -n and -l the buffer becomes "line: while (<>) {chop;"; under -d a require, or the
    // TARNDB environment text, comes first.
    if (!opt_n && !opt_p && !opt_d) return false;
    str_set_text(line_buffer, "");
    if (opt_d) {
        const char* db = getenv("TARNDB");
        str_append_text(line_buffer, db ? db : "require 'tarndb.tn'");
        str_append_text(line_buffer, ";");
    }
    if (opt_n || opt_p) {
        str_append_text(line_buffer, "line: while (<>) {");
        if (opt_l) str_append_text(line_buffer, "chop;");
        if (opt_a) str_append_text(line_buffer, "@F=split(' ');");
    }
    lex_reset_positions();
    return true;
}

// The end of the script. Returns true when closing text was put into the buffer to be
// scanned; false when the caller returns ';'.
static bool end_of_script() {
    // Under -P the script came through a cpp pipe, so it is closed as a pipe; stdin is never
    // closed.
    if (source_file) {
        if (opt_P)
            pipe_close(source_file);
        else if (source_file != stdin)
            fclose(source_file);
        source_file = nullptr;
    }
    if (opt_n || opt_p) {
        // Closes the loop the preamble opened: "};" for -n and ";}continue{print;}" for -p.
        // Clearing opt_n and opt_p makes the next call take the false path.
        str_set_text(line_buffer, opt_p ? ";}continue{print" : "");
        str_append_text(line_buffer, ";}");
        opt_n = opt_p = 0;
        lex_reset_positions();
        return true;
    }
    str_set_text(line_buffer, "");
    lex_reset_positions();
    return false;
}

// A -P line mark: "# 12 "file"" or "#line 12 file".
static void line_mark(char* s) {
    char* p = s;
    while (p < buffer_end && !ch_digit(*p))
        p++;
    // The number starts at the first digit on the line.
    long number = 0;
    while (p < buffer_end && ch_digit(*p))
        number = number * 10 + (*p++ - '0');
    cur_cmd->line = static_cast<uint32_t>(number - 1);
    while (p < buffer_end && ch_blank(*p))
        p++;
    // The last byte of the line, the newline, is not part of the name.
    char* e = buffer_end > p ? buffer_end - 1 : p;
    if (p < e && *p == '"') {
        p++;
        // The name ends at its closing quote; cpp may put flag numbers after it.
        if (char* q = static_cast<char*>(std::memchr(p, '"', e - p))) e = q;
    }
    std::string name(p, e - p);
    // The script reaches cpp through a pipe, which cpp names "<stdin>".
    if (name.empty() || name == "<stdin>") name = script_file ? script_file : "-";
    cur_cmd->file = stab_file(name.c_str());
}

static bool term_expected() {
    // True both when a term and when a statement is expected.
    return expect_mode != EXPECT_OPERATOR;
}

// The token ends at s.
// A format's body follows the line of its header: compile it now.
static int format_body(char* s) {
    // Cleared first, then the hook reads the body from s, the end of the header line.
    format_pending = 0;
    scan_pos = s;
    token_value.form = scan_format_hook ? scan_format_hook() : nullptr;
    expect_mode = EXPECT_TERM;
    return TK_FORMLIST;
}

// Every token return goes through here, so scan_pos resumes right after the token.
static int done(char* s, int token) {
    scan_pos = s;
    return token;
}

static int done_op(char* s, int token, int op, int expect) {
    // The value is the OP_ code for operator tokens, or the current line for some reserved words.
    token_value.ival = op;
    expect_mode = static_cast<int16_t>(expect);
    return done(s, token);
}

// The symbol named in token_text (its array or hash made for @, $# and %); the token ends
// at s.
static int symbol_token(char* s, int token) {
    // STAB_ADD creates the symbol if it does not exist, and the array or hash is made before the
    // parser sees it.
    token_value.stab = stab_lookup(token_text, STAB_ADD);
    if (token == TK_ARY || token == TK_ARYLEN)
        stab_array(token_value.stab);
    else if (token == TK_HSH)
        stab_hash(token_value.stab);
    lex_see_line();
    expect_mode = EXPECT_OPERATOR;
    return done(s, token);
}

// A bareword in token_text (the word ends at s).
static int bareword(char* s) {
    token_value.str = save_text(token_text);
    lex_see_line();
    // Outside statement position a word is a term, so an operator follows, except after print or
    // sort, where the word is a handle or sub name and a term follows.
    if (expect_mode != EXPECT_STATEMENT) {
        expect_mode = EXPECT_OPERATOR;
        if (prev_token_start) {
            char* p = skip_space(prev_token_start);
            if (starts_with(p, buffer_end, "print") || starts_with(p, buffer_end, "sort"))
                expect_mode = EXPECT_TERM;
        }
        return done(s, TK_WORD);
    }
    char* p = s;
    while (p < buffer_end && ch_blank(*p))
        p++;
    // In statement position, "LOOP: while" gives TK_LABEL "LOOP", and the colon is consumed.
    if (p < buffer_end && *p == ':') {
        expect_mode = EXPECT_TERM;
        return done(p + 1, TK_LABEL);
    }
    expect_mode = EXPECT_OPERATOR;
    return done(s, TK_WORD);
}

// Writes a backslash before an identifier that follows (after blanks), so that it is read
// as a bareword. True when there was one.
static bool force_bareword(char* s) {
    char* p = s;
    while (p < buffer_end && ch_blank(*p))
        p++;
    // At least one blank is needed; the last blank is overwritten, so "do foo" becomes "do\foo",
    // which next_token reads as a bareword through its backslash case.
    if (p > s && p < buffer_end && (ch_alpha(*p) || *p == '_')) {
        p[-1] = '\\';
        return true;
    }
    return false;
}

// A match, substitution or transliteration the scanner left in token_value; token 1 when
// it failed (the scanner has reported why).
static int pattern_token(char* s, int token) {
    lex_see_line();
    expect_mode = EXPECT_OPERATOR;
    // A null arg means the pattern scanner failed and has reported why.
    return done(s, token_value.arg ? token : TOKEN_SCAN_FAILED);
}

static int list_operator(char* s, int op) {
    lex_see_line();
    char* p = skip_space(s);
    // "print(a)" yields '(' first with scan_pos left at the word; the next call reads the word
    // again, finds the marker, not '(', and returns TK_LISTOP; the marker is then turned back into
    // '(' and skipped.
    if (p < buffer_end && *p == '(') {
        // Seen as ( LISTOP args ): the parenthesis goes first, the word is read again.
        *p = static_cast<char>(MARK_PAREN);
        expect_mode = EXPECT_TERM;
        return done(token_start, '(');
    }
    return done_op(s, TK_LISTOP, op, EXPECT_TERM);
}

static int sort_word(char* s) {
    check_comma(s, "sort", "subroutine name");
    char* p = skip_space(s);
    if (p < buffer_end && (*p == ';' || *p == ')')) fatal_error("sort is now a reserved word");
    // "sort byname @x" becomes "sort\byname @x", so the name is a bareword; the listed words and a
    // name not followed by space or the end of the line are left as they are.
    if (p > s && p < buffer_end && (ch_alpha(*p) || *p == '_')) {
        char* e = p;
        while (e < buffer_end && ch_ident(*e))
            e++;
        std::string_view word(p, e - p);
        static constexpr std::string_view not_names[] = {"keys",    "values", "split", "grep",
                                                         "readdir", "unpack", "do",    "eval"};
        bool name = true;
        for (std::string_view n : not_names)
            name = name && word != n;
        if (name && (e >= buffer_end || ch_space(*e))) p[-1] = '\\';
    }
    return list_operator(s, OP_SORT);
}

static int sub_word(char* s) {
    // The mark and the saved sub_name and sub_line let the save stack restore them after the body
    // is compiled.
    token_value.ival = save_mark();
    save_item(sub_name);
    save_long(&sub_line);
    sub_line = cur_cmd->line;
    char* p = s;
    while (p < buffer_end && ch_blank(*p))
        p++;
    if (p < buffer_end && (ch_alpha(*p) || *p == '_')) {
        char* e = p;
        while (e < buffer_end && ch_word(*e))
            e++;
        while (e > p + 1 && e[-1] == '\'')
            e--;
        // The name is qualified with the package and a quote: "sub foo" in package main gives
        // "main'foo". Without a name it becomes "?".
        str_set_text(sub_name, str_get(cur_package_name));
        str_append_text(sub_name, "'");
        str_append_bytes(sub_name, p, static_cast<int>(e - p));
        if (p > s) p[-1] = '\\';
    } else {
        str_set_text(sub_name, "?");
    }
    expect_mode = EXPECT_TERM;
    return done(s, TK_SUB);
}

// A word starting at token_start with a letter; s is after its first letter.
static int word_token(char* s) {
    char first = *token_start;
    // In s', m' and y' the quote is the delimiter, so only the letter is the word.
    if ((first == 's' || first == 'm' || first == 'y') && *s == '\'') {
        token_text[0] = first;
        token_text[1] = '\0';
    } else if (first == 'x' && ch_digit(*s) && expect_mode == EXPECT_OPERATOR) {
        token_text[0] = 'x';
        token_text[1] = '\0';
    } else {
        s = read_word(token_start);
    }
    const ReservedWord* rw = find_reserved(token_text);
    if (!rw) return bareword(s);
    int op = rw->op;
    // the string forms of the bitwise ops and the study tables matter only when named
    if (op == OP_VEC)
        vec_used = 1;
    else if (op == OP_STUDY)
        study_used = 1;
    switch (rw->cls) {
    case RW_PLAIN:
        expect_mode = EXPECT_TERM;
        return done(s, rw->token);
    case RW_PLAIN_LINE:
        return done_op(s, rw->token, cur_cmd->line, EXPECT_TERM);
    case RW_FOR: {
        char* p = s;
        while (p < buffer_end && ch_blank(*p))
            p++;
        // "for foo (...)" is fatal: the loop variable needs its $.
        if (p < buffer_end && ch_alpha(*p)) fatal_error("Missing $ on loop variable");
        return done_op(s, rw->token, cur_cmd->line, EXPECT_TERM);
    }
    case RW_PLAIN_OPER:
        lex_see_line();
        expect_mode = EXPECT_OPERATOR;
        return done(s, rw->token);
    case RW_DO:
    // The name after do or format is forced to a bareword; a format also sets format_pending, so
    // its body is read after this line.
    case RW_FORMAT:
        force_bareword(s);
        if (rw->cls == RW_FORMAT) {
            format_pending = 1;
            all_symbols = 1;
        }
        expect_mode = EXPECT_TERM;
        return done(s, rw->token);
    case RW_UNI: {
        // chdir makes sure the ENV symbol exists; eval and require set all_symbols.
        if (op == OP_CHDIR)
            stab_lookup("ENV", STAB_ADD);
        else if (op == OP_EVAL || op == OP_REQUIRE)
            all_symbols = 1;
        named_op_pos = token_start;
        char* p = skip_space(s);
        // A '(' after the op makes it TK_FUNC1, otherwise a unary op taking the next term.
        return done_op(s, p < buffer_end && *p == '(' ? TK_FUNC1 : TK_UNIOP, op, EXPECT_TERM);
    }
    case RW_PRINT:
        check_comma(s, token_text, "filehandle");
        return list_operator(s, op);
    case RW_SORT:
        return sort_word(s);
    case RW_LIST:
        return list_operator(s, op);
    case RW_FUNC:
        return done_op(s, rw->token, op, EXPECT_OPERATOR);
    case RW_FUNC_TERM:
        return done_op(s, rw->token, op, EXPECT_TERM);
    case RW_SUB:
        return sub_word(s);
    case RW_MATCH:
        // The match scanner starts at the word itself, so "m/x/" is read whole.
        return pattern_token(scanpat(token_start), TK_PATTERN);
    case RW_SUBST:
        return pattern_token(scan_subst(s), TK_SUBST);
    case RW_TRANS:
        return pattern_token(scan_trans(s), TK_TRANS);
    case RW_QUOTE:
        s = scan_literal(token_start, 0);
        lex_see_line();
        expect_mode = EXPECT_OPERATOR;
        return done(s, TK_ITEM);
    case RW_WANTARRAY:
        token_value.arg = new_item(A_WANTARRAY, nullptr);
        lex_see_line();
        expect_mode = EXPECT_OPERATOR;
        return done(s, TK_ITEM);
    case RW_REPEAT:
        // x is the repeat op only where an operator is expected; elsewhere it is a bareword.
        if (expect_mode == EXPECT_OPERATOR) return done_op(s, TK_MULOP, OP_REPEAT, EXPECT_TERM);
        warn_ambiguous();
        return bareword(s);
    }
    return bareword(s);
}

// The file-test op for -letter, or 0.
static int file_test_op(int letter) {
    // 0 means the letter names no test, so the '-' is read as a minus.
    switch (letter) {
    case 'A':
        return OP_FTATIME;
    case 'B':
        return OP_FTBINARY;
    case 'C':
        return OP_FTCTIME;
    case 'M':
        return OP_FTMTIME;
    case 'O':
        return OP_FTROWNED;
    case 'R':
        return OP_FTRREAD;
    case 'S':
        return OP_FTSOCK;
    case 'T':
        return OP_FTTEXT;
    case 'W':
        return OP_FTRWRITE;
    case 'X':
        return OP_FTREXEC;
    case 'b':
        return OP_FTBLK;
    case 'c':
        return OP_FTCHR;
    case 'd':
        return OP_FTDIR;
    case 'e':
        return OP_FTIS;
    case 'f':
        return OP_FTFILE;
    case 'g':
        return OP_FTSGID;
    case 'k':
        return OP_FTSVTX;
    case 'l':
        return OP_FTLINK;
    case 'o':
        return OP_FTEOWNED;
    case 'p':
        return OP_FTPIPE;
    case 'r':
        return OP_FTEREAD;
    case 's':
        return OP_FTSIZE;
    case 't':
        return OP_FTTTY;
    case 'u':
        return OP_FTSUID;
    case 'w':
        return OP_FTEWRITE;
    case 'x':
        return OP_FTEEXEC;
    case 'z':
        return OP_FTZERO;
    }
    return 0;
}

// A variable after a print-like word may be a filehandle with a term after it.
static bool handle_then_term(char* s) {
    // After print, "$fh -1", "$fh &f" or "$fh .5" make the variable a filehandle followed by a
    // term, so a term is expected; this needs one space after the variable and two more bytes on
    // the line.
    if (s + 2 >= buffer_end || !ch_space(*s) || !prev_token_start) return false;
    if (!starts_with(skip_space(prev_token_start), buffer_end, "print")) return false;
    char c = s[1];
    char next = s[2];
    if (c && strchr("&*<%", c)) return ch_alpha(next);
    if (c == '.') return ch_digit(next);
    if (c && strchr("/?-+", c)) return !ch_space(next);
    return false;
}

// __LINE__, __FILE__, __END__ or a bareword beginning with '_'.
static int underscore_word(char* s, int* eof) {
    std::string_view word(token_text);
    // __LINE__ gives the current line as a literal; __FILE__ gives the value of the file symbol,
    // or "" without one.
    if (word == "__LINE__" || word == "__FILE__") {
        Str* value;
        if (word == "__LINE__") {
            char number[24];
            snprintf(number, sizeof number, "%ld", static_cast<long>(cur_cmd->line));
            value = str_from_text(number, 0);
        } else {
            value = str_new(0);
            if (cur_cmd->file)
                str_copy(value, stab_val(cur_cmd->file));
            else
                str_set_text(value, "");
        }
        token_value.arg = new_item(A_LITERAL, value);
        lex_see_line();
        expect_mode = EXPECT_OPERATOR;
        return done(s, TK_ITEM);
    }
    if (word == "__END__") {
        if (eval_depth == 0 && source_file) {
            // Looked up without STAB_ADD, so the rest of the file goes to DATA only when the
            // script already names that symbol. The handle kind follows how the file was opened,
            // and source_file is cleared so end_of_script does not close it.
            Stab* data = stab_lookup("DATA", 0);
            if (data) {
                data->flags |= SF_MULTI;
                Handle* h = stab_handle_make(data);
                h->in_fp = source_file;
                h->kind = opt_P ? '|' : source_file == stdin ? '-' : '<';
                source_file = nullptr;
            }
        }
        *eof = 1;
        return 0;
    }
    return bareword(s);
}

int next_token() {
    prev_token_start = token_start;
    char* s = scan_pos;
    for (;;) {
        token_start = s;
        unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
        case 0:
            // With no source file, as after lex_save, a NUL ends the input with token 0; a NUL
            // inside the buffer is skipped.
            if (!source_file) return done(s, 0);
            if (s < buffer_end) {
                s++;
                continue;
            }
            named_op_pos = nullptr;
            if (preamble_pending) {
                preamble_pending = 0;
                if (inject_preamble()) {
                    s = scan_pos;
                    continue;
                }
            }
            if (format_pending) return format_body(s);
            if (!lex_read_line()) goto end_of_file;
            s = scan_pos;
            if (cur_cmd->line == 1) s = first_line(s);
            continue;
        // ^D and ^Z end the script as end of file does.
        case 4:
        case 26:
        end_of_file:
            if (end_of_script()) {
                s = scan_pos;
                continue;
            }
            // scan_pos is left at the emptied buffer, so once source_file is gone the next call
            // returns 0 after this ';'.
            return done(scan_pos, ';');
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
            s++;
            continue;
        case '#':
        case '\n':
            // Under -P, '#' at line start followed by a blank and then a digit or "line " is a
            // line mark from cpp.
            if (opt_P && c == '#' && s == line_buffer->ptr && s + 2 < buffer_end &&
                ch_blank(s[1]) && (ch_digit(s[2]) || starts_with(s + 2, buffer_end, "line ")))
                line_mark(s);
            // Reading from a file, the comment or newline ends the line: the buffer is cut here
            // and the NUL makes case 0 read the next line.
            if (source_file) {
                *s = '\0';
                buffer_end = s;
                continue;
            }
            // Scanning text with no file, the scan skips past the newline and counts the line
            // itself.
            while (s < buffer_end && *s != '\n')
                s++;
            if (s < buffer_end) s++;
            if (format_pending) return format_body(s);
            cur_cmd->line++;
            continue;
        case '!':
            expect_mode = EXPECT_TERM;
            if (s[1] == '=') return done_op(s + 2, TK_EQOP, OP_NE, EXPECT_TERM);
            if (s[1] == '~') return done(s + 2, TK_NMATCHOP);
            return done(s + 1, '!');
        case '"':
        case '\'':
        case '`':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
        literal:
            s = scan_literal(s, 0);
            lex_see_line();
            expect_mode = EXPECT_OPERATOR;
            return done(s, TK_ITEM);
        case '$':
            // "$#name" is the array length; scan_ident starts at the '#' as if it were the sigil.
            if (s[1] == '#' && (ch_alpha(s[2]) || s[2] == '_')) {
                return symbol_token(scan_ident(s + 1, buffer_end, token_text), TK_ARYLEN);
            }
            s = scan_ident(s, buffer_end, token_text);
            // After the rewrite the scan restarts at token_start, which now holds '('.
            if (brace_expr_pos && brace_rewrite(token_start)) {
                s = token_start;
                continue;
            }
            token_value.stab = stab_lookup(token_text, STAB_ADD);
            expect_mode = handle_then_term(s) ? EXPECT_TERM : EXPECT_OPERATOR;
            return done(s, TK_REG);
        case '@':
            s = scan_ident(s, buffer_end, token_text);
            if (brace_expr_pos && brace_rewrite(token_start)) {
                s = token_start;
                continue;
            }
            return symbol_token(s, TK_ARY);
        case '%':
            // In operator position % is modulo; otherwise it starts a hash name.
            if (expect_mode == EXPECT_OPERATOR)
                return done_op(s + 1, TK_MULOP, OP_MODULO, EXPECT_TERM);
            if (!ch_alpha(s[1])) warn_ambiguous();
            return symbol_token(scan_ident(s, buffer_end, token_text), TK_HSH);
        case '&':
            if (s[1] == '&') return done_op(s + 2, TK_ANDAND, 0, EXPECT_TERM);
            if (term_expected()) {
                char* p = s + 1;
                while (p < buffer_end && ch_blank(*p))
                    p++;
                // "&foo(1)" becomes "\foo(1)": the '&' is overwritten and scanning resumes at the
                // backslash, so the name is read as a bareword after TK_AMPER.
                if (p < buffer_end && (ch_alpha(*p) || *p == '_' || *p == '\'')) {
                    p[-1] = '\\';
                    s = p - 1;
                } else {
                    warn_ambiguous();
                    s++;
                }
                return done_op(s, TK_AMPER, 0, EXPECT_TERM);
            }
            return done_op(s + 1, '&', 0, EXPECT_TERM);
        case '(':
        case ',':
        case ':':
        case '[':
        case '^':
        case '~':
            return done_op(s + 1, c, 0, EXPECT_TERM);
        case ')':
        case ']':
            lex_see_line();
            return done_op(s + 1, c, 0, EXPECT_OPERATOR);
        case '*':
            // Where a term is expected, * names a symbol.
            if (term_expected()) {
                warn_ambiguous();
                return symbol_token(scan_ident(s, buffer_end, token_text), TK_STAR);
            }
            if (s[1] == '*') return done_op(s + 2, TK_POW, 0, EXPECT_TERM);
            return done_op(s + 1, TK_MULOP, OP_MULTIPLY, EXPECT_TERM);
        case '-':
            // A file test is "-" plus a letter not followed by another letter, such as "-e $f".
            if (ch_alpha(s[1]) && !ch_alpha(s[2])) {
                int op = file_test_op(s[1]);
                if (op) {
                    named_op_pos = token_start;
                    // These three tests also create the symbol looked up here.
                    if (s[1] == 'A' || s[1] == 'C' || s[1] == 'M') stab_lookup("\x14", STAB_ADD);
                    return done_op(s + 2, TK_FILETEST, op, EXPECT_TERM);
                }
            }
            [[fallthrough]];
        case '+':
            if (s[1] == c) return done(s + 2, c == '+' ? TK_INC : TK_DEC);
            if (term_expected()) {
                // A sign where a term is expected is unary; the ambiguity check runs when a space
                // follows it or when this call did not start at a space.
                if (ch_space(s[1]) || !ch_space(*scan_pos)) warn_ambiguous();
                return done_op(s + 1, c, 0, EXPECT_TERM);
            }
            return done_op(s + 1, TK_ADDOP, c == '+' ? OP_ADD : OP_SUBTRACT, EXPECT_TERM);
        case '.':
            // ".5" where a term is expected is a number.
            if (term_expected() && ch_digit(s[1])) goto literal;
            if (s[1] == '.') {
                if (s[2] == '.') return done_op(s + 3, TK_RANGE, 0, EXPECT_TERM);
                return done_op(s + 2, TK_RANGE, 16, EXPECT_TERM);
            }
            if (term_expected()) warn_ambiguous();
            return done_op(s + 1, TK_ADDOP, OP_CONCAT, EXPECT_TERM);
        case '/':
        case '?':
            if (term_expected()) {
                warn_ambiguous();
                // Where a term is expected, / or ? starts a pattern.
                return pattern_token(scanpat(s), TK_PATTERN);
            }
            if (c == '/') return done_op(s + 1, TK_MULOP, OP_DIVIDE, EXPECT_TERM);
            return done_op(s + 1, '?', 0, EXPECT_TERM);
        case ';':
            lex_see_line();
            return done_op(s + 1, ';', 0, EXPECT_TERM);
        case '<':
            if (term_expected()) {
                // Where a term is expected, '<' starts a literal such as <FH>; it warns when it is
                // not "<<" and no '>' follows on the line.
                if (s[1] != '<' && !memchr(s + 1, '>', buffer_end - (s + 1))) warn_ambiguous();
                goto literal;
            }
            if (s[1] == '<') return done_op(s + 2, TK_LSHIFT, 0, EXPECT_TERM);
            if (s[1] == '=') {
                if (s[2] == '>') return done_op(s + 3, TK_EQOP, OP_NCMP, EXPECT_TERM);
                return done_op(s + 2, TK_RELOP, OP_LE, EXPECT_TERM);
            }
            return done_op(s + 1, TK_RELOP, OP_LT, EXPECT_TERM);
        case '=':
            if (s[1] == '=') return done_op(s + 2, TK_EQOP, OP_EQ, EXPECT_TERM);
            if (s[1] == '~') return done_op(s + 2, TK_MATCHOP, 0, EXPECT_TERM);
            return done_op(s + 1, '=', 0, EXPECT_TERM);
        case '>':
            if (s[1] == '>') return done_op(s + 2, TK_RSHIFT, 0, EXPECT_TERM);
            if (s[1] == '=') return done_op(s + 2, TK_RELOP, OP_GE, EXPECT_TERM);
            return done_op(s + 1, TK_RELOP, OP_GT, EXPECT_TERM);
        case '\\':
            // A backslash and a word is always a bareword; force_bareword, sort_word, sub_word and
            // the & case rely on this.
            if (ch_alpha(s[1]) || s[1] == '_' || s[1] == '\'') {
                s = read_word(s + 1);
                return bareword(s);
            }
            warning("Spurious backslash ignored");
            s++;
            continue;
        case '_': {
            s = read_word(s);
            int eof = 0;
            int token = underscore_word(s, &eof);
            if (eof) goto end_of_file;
            return token;
        }
        case '{':
            token_value.ival = cur_cmd->line;
            // ival carries the line of the brace.
            if (ch_space(s[1]) || s[1] == '#') statement_line = NO_LINE;
            expect_mode = EXPECT_STATEMENT;
            return done(s + 1, '{');
        case '|':
            if (s[1] == '|') return done_op(s + 2, TK_OROR, 0, EXPECT_TERM);
            return done_op(s + 1, '|', 0, EXPECT_TERM);
        case '}':
            // An implicit ';' first; the next call meets the marker and returns the brace.
            *s = static_cast<char>(MARK_BRACE);
            return done(s, ';');
        // The '(' was already returned by list_operator, so the marker is restored and skipped.
        case MARK_PAREN:
            *s++ = '(';
            continue;
        case MARK_BRACE:
            *s = '}';
            return done(s + 1, '}');
        default:
            break;
        }
        // Any other letter starts a word; anything else is warned about and skipped.
        if (ch_alpha(c)) return word_token(s + 1);
        warning("Unrecognized character \\%03o ignored", c);
        s++;
    }
}

int yylex() {
    int token = next_token();
    // The parser reads the token's value from yylval, so it is copied after each scan.
    yylval = token_value;
    return token;
}
