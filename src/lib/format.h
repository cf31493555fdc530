// Formats: the scanner that compiles a format body into its pieces, the lazy compile of the
// values lines, the filling of a format into an output buffer, paging, and the WRITE op.
#pragma once

#include <cstdint>

struct Str;
struct Arg;
struct Frame;
typedef Str Stab;

// Field kinds.
constexpr int FK_NONE = 0;   // no field: the trailing piece of a picture line
constexpr int FK_LEFT = 1;   // @<<< ^<<< (and a one-column @ or ^)
constexpr int FK_RIGHT = 2;  // @>>>
constexpr int FK_CENTER = 3; // @|||
constexpr int FK_LINES = 4;  // @*: the whole value, over as many lines as it holds
constexpr int FK_NUM = 5;    // @### @##.## @.##

// Field flags.
constexpr int FF_CHOP = 0x01;    // ^ field: the text shown is taken off the variable's front
constexpr int FF_NOBLANK = 0x02; // trailing piece: the line held ~, suppressed when blank
constexpr int FF_MORE = 0x04;    // ^ field with dots: "..." when text remains
constexpr int FF_REPEAT = 0x08;  // trailing piece: the line held ~~, repeated until blank
constexpr int FF_DECIMAL = 0x10; // numeric field with a decimal point

// One field of a picture line, or the text after its last field. The pieces of all picture
// lines form one list in source order.
struct FormPiece {
    FormPiece* next;
    Arg* expr;     // the field's value: an ITEM node, made by compile_values
    Str* values;   // first field of a line, until it first runs: its values text
    uint32_t line; // with values: the script line of the values line
    char* pre;     // literal text before the field; trailing piece: rest of the line
    uint32_t pre_len;
    uint32_t size;     // columns, counting the @ or ^ and any dots
    uint32_t decimals; // digits after the point of a numeric field
    uint8_t kind;      // FK_*
    uint8_t flags;     // FF_*
};

// The text a format produced, with the number of lines in it. The buffer is kept and grown
// from one write to the next.
struct FormOut {
    int32_t lines;
    char* text;    // NUL-terminated
    uint32_t size; // bytes allocated for text
};

extern FormOut body_out; // the body format of a write
extern FormOut top_out;  // the page-header format

// Reads a format body from the lexer's position (the line after the header) up to its "."
// line and returns its pieces (null when it has none). Errors go to compile_error.
FormPiece* scan_format();

// Compiles the values of the picture line whose first field piece is `piece`.
void compile_values(FormPiece* piece);

// Fills the format `head` into `out`; fields are evaluated above value-stack index sp.
void do_format(FormOut* out, FormPiece* head, int sp);

// Newline bytes among the len bytes at text.
uint32_t count_lines(const char* text, int len);

// Writes `out` to the output stream of stab's handle, with page headers.
void do_write(FormOut* out, Stab* stab, int sp);

// The WRITE op on the frame's operands; returns the index of its result.
int write_op(Frame& f);

// Frees a whole format (its expressions, values texts and literal texts).
void free_format(FormPiece* head);
