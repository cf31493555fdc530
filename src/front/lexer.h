// The lexer: turns script text into the parser's tokens, one per call of next_token, and
// the literal scanner that reads numbers, strings, <...> reads and here-documents.
// The lexer works on one line of the script at a time (or on a whole eval string) held in
// line_buffer, and rewrites that text in a few places to keep the grammar simple.
#pragma once

#include <cstdint>
#include <cstdio>

#include "front/grammar.tab.h"

struct Str;
struct FormPiece;

// The format module (above the lexer) compiles a format body from the lines that follow
// the `format` line; it installs this at start-up.
extern FormPiece* (*scan_format_hook)();
typedef Str Stab;

// expect_mode: what the next token may be.
constexpr int EXPECT_OPERATOR = 0;
constexpr int EXPECT_TERM = 1;
constexpr int EXPECT_STATEMENT = 2; // start of a statement (a label may stand); a term too

constexpr int TOKEN_TEXT_SIZE = 256;
constexpr uint32_t NO_LINE = 0xFFFFFFFF; // statement_line when no line was seen
constexpr int TOKEN_SCAN_FAILED = 1;     // a pattern scanner failed; the parser reports it

// Bytes the lexer writes into its own buffer: '(' and '}' with bit 0x80 set.
constexpr unsigned char MARK_PAREN = 0xA8;
constexpr unsigned char MARK_BRACE = 0xFD;

// scan_literal mode bits.
constexpr int LIT_TRANS = 1;    // transliteration list: ranges, no variables
constexpr int LIT_NOT_TERM = 2; // not a lexer term: '<' is an ordinary delimiter

// Backslash escapes that survive the first copy of a string body.
constexpr const char KEEP_NORMAL[] = "\\$@nrtfbeacx0123456789[{]}lLuUE";
constexpr const char KEEP_TRANS[] = "\\$@nrtfbeacx0123456789-";

// Lexer state (one instance; a run-time compilation saves it with lex_save).
extern Str* line_buffer;       // the current source line with its newline, or an eval text
extern char* scan_pos;         // where the next scan starts
extern char* token_start;      // start of the token returned last
extern char* prev_token_start; // start of the token before that
extern char* buffer_end;       // end of the text in line_buffer
extern FILE* source_file;      // the script being read; null for an eval string / at EOF
extern int16_t expect_mode;
extern char* named_op_pos;               // token_start of the last named unary op without parens
extern uint32_t statement_line;          // smallest line seen since the last statement; NO_LINE
extern char token_text[TOKEN_TEXT_SIZE]; // current word (shared scratch)
extern YYSTYPE token_value;              // semantic value of the token just returned
extern uint8_t format_pending;           // a format header was seen; its body follows this line
extern uint8_t preamble_pending;         // the -n/-p/-a/-l/-d text is still to be injected
extern uint32_t string_start_line;       // first and last line of the last multi-line string
extern uint32_t string_end_line;
extern char string_open; // its delimiters ('<' and '<' for a here-document)
extern char string_close;
extern char* brace_expr_pos; // set by scan_ident when ${...} held an expression
extern int32_t sub_line;     // line of the `sub` being compiled, 0 outside any body

// Returns the next token and sets token_value. yylex is the parser's entry to it.
int next_token();
int yylex();

// First position at or after pos that is not space, stopping at buffer_end.
char* skip_space(char* pos);

// Reads the identifier after the sigil at pos into dest (TOKEN_TEXT_SIZE bytes); returns
// the position after it. Sets brace_expr_pos when braces after the sigil hold an expression.
char* scan_ident(char* pos, char* end, char* dest);

// "Use of ... without parens is ambiguous" when the previous token was a named unary op.
void warn_ambiguous();

// The checks after print, printf and sort: "... interpreted as function", and the fatal
// "No comma allowed after %s".
void check_comma(char* pos, const char* name, const char* what);

// Reads the literal at pos (number, string, q/qq/qx, backquotes, <...>, here-document, or a
// substitution/transliteration half); token_value.arg becomes its ITEM node. Returns the
// position after the literal.
char* scan_literal(char* pos, int mode);

// Reads the next line of source_file into line_buffer, counting it in the current line and
// keeping a copy for the debugger; all positions move to its start. False at end of file
// (or when there is no file).
bool lex_read_line();

// Points every position at the start of line_buffer and buffer_end at its end.
void lex_reset_positions();

// Everything a nested compilation overwrites. lex_save hands the lexer a fresh empty
// buffer; lex_restore frees it and puts the saved state back.
struct LexState {
    Str* buffer;
    char* scan_pos;
    char* token_start;
    char* prev_token_start;
    char* buffer_end;
    FILE* source_file;
    int16_t expect_mode;
    char* named_op_pos;
    uint32_t statement_line;
    YYSTYPE token_value;
    uint8_t format_pending;
    uint32_t string_start_line;
    uint32_t string_end_line;
    char string_open;
    char string_close;
};
void lex_save(LexState* state);
void lex_restore(const LexState* state);

// ---- Shared by the lexer's own files ----

// Character classes of plain ASCII; bytes of 0x80 and above belong to none.
inline bool ch_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool ch_blank(int c) {
    return c == ' ' || c == '\t';
}
inline bool ch_digit(int c) {
    return c >= '0' && c <= '9';
}
inline bool ch_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool ch_ident(int c) {
    return ch_alpha(c) || ch_digit(c) || c == '_';
}
inline bool ch_word(int c) {
    return ch_ident(c) || c == '\'';
}

// The line of the statement being compiled.
uint32_t lex_line();
// statement_line = min(statement_line, the current line).
void lex_see_line();

// Reserved-word classes (how next_token treats the word).
constexpr int RW_PLAIN = 0;      // token only; a term follows
constexpr int RW_PLAIN_LINE = 1; // token valued with the line; a term follows
constexpr int RW_PLAIN_OPER = 2; // statement line; an operator follows
constexpr int RW_UNI = 3;        // named unary operator
constexpr int RW_LIST = 4;       // list operator
constexpr int RW_PRINT = 5;      // print, printf
constexpr int RW_SORT = 6;
constexpr int RW_FUNC = 7;      // token valued with the op; an operator follows
constexpr int RW_FUNC_TERM = 8; // token valued with the op; a term follows
constexpr int RW_FOR = 9;
constexpr int RW_DO = 10;
constexpr int RW_FORMAT = 11;
constexpr int RW_SUB = 12;
constexpr int RW_MATCH = 13;
constexpr int RW_SUBST = 14;
constexpr int RW_TRANS = 15;
constexpr int RW_QUOTE = 16;
constexpr int RW_WANTARRAY = 17;
constexpr int RW_REPEAT = 18;

struct ReservedWord {
    const char* word;
    int16_t cls;   // RW_*
    int16_t token; // TK_* or a character
    int16_t op;    // op number, 0 when the token carries none
};

// The reserved word `word` (case-sensitive), or null.
const ReservedWord* find_reserved(const char* word);

// How a string body is read and translated.
struct LiteralKind {
    int type;         // A_LITERAL, A_DOUBLEQUOTE, A_BACKTICK or A_GLOB
    bool maybe_const; // may turn out constant (then A_LITERAL)
    bool subst;       // substitution rules: \1 is $1; $) and $| are no variables
    bool trans;       // transliteration list: ranges, no variables
    const char* keep; // escapes kept by the first copy; null for single quotes
};

// Translates the body (unless it is A_LITERAL) and makes token_value.arg its ITEM node.
void finish_literal(Str* body, const LiteralKind& kind);

// A here-document; s is after the "<<". Returns the position where scanning goes on.
char* scan_heredoc(char* s);
