// Literal terms: numbers, quoted strings, q/qq/qx, backquotes, <...> reads and globs, and the
// escape translation of string bodies (with the range expansion of transliteration lists).
// Here-documents are in heredoc.cpp.
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "front/lexer.h"
#include "data/handle.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

// Reads a numeric literal into token_value.arg as an A_LITERAL item and returns the position after
// it. "0x" takes hex digits (either case), "0" not followed by '.' takes octal digits, and
// anything else is decimal text converted with strtod. Underscores are skipped in all three, so
// "0x1_F" gives 31 and "017" gives 15. Hex and octal values build up in 32 bits.
static char* scan_number(char* s) {
    uint32_t value = 0;
    if (s[0] == '0' && s[1] == 'x') {
        for (s += 2;; s++) {
            int c = *s;
            int digit;
            if (c == '_') continue;
            if (ch_digit(c))
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            value = (value << 4) + digit;
        }
    } else if (s[0] == '0' && s[1] != '.') {
        for (s++;; s++) {
            int c = *s;
            if (c == '_') continue;
            if (c == '8' || c == '9')
                compile_error("Illegal octal digit");
            else if (c < '0' || c > '7')
                break;
            value = (value << 3) + (c - '0');
        }
    } else {
        std::string text;
        auto digits = [&]() {
            for (; ch_digit(*s) || *s == '_'; s++) {
                if (*s != '_') text += *s;
            }
        };
        digits();
        // A '.' followed by another '.' is left for the range operator, so "1..5" reads only the
        // 1.
        if (s[0] == '.' && s[1] != '.') {
            text += *s++;
            digits();
        }
        // The exponent is taken only when a sign or digit follows the 'e', so "1e" stops before
        // the 'e'. The s[1] test keeps strchr from matching the string's terminator.
        if ((*s == 'e' || *s == 'E') && s[1] && strchr("+-0123456789", s[1])) {
            text += *s++;
            if (*s == '+' || *s == '-') text += *s++;
            digits();
        }
        token_value.arg = new_item(A_LITERAL, str_from_num(strtod(text.c_str(), nullptr)));
        return s;
    }
    token_value.arg = new_item(A_LITERAL, str_from_num(static_cast<double>(value)));
    return s;
}

// The bytes of a translated body, written at `at`; grows `body` as needed.
static void put_byte(Str* body, size_t& at, char c) {
    // Keeps at + 1 below size, so there is always room for the NUL that convert_body writes at the
    // end. Growth adds 256 spare bytes: size 80 with at 79 grows to 337.
    if (at + 1 >= body->size) str_grow(body, at + 2 + 256);
    body->ptr[at++] = c;
}

// Translates one backslash escape at src (src[0] is the backslash, src + 1 < end) and
// writes its bytes; returns the position after it.
static const char* translate_escape(const char* src, const char* end, Str* body, size_t& at,
                                    bool constant, const char* keep) {
    // Octal takes up to three digits and hex up to two, never past end: "\101" and "\x41" both
    // give byte 65. "\c" upper-cases a letter and flips bit 0x40, so "\ca" and "\cA" both give 1.
    // At the end of the body it writes 0x40 and returns end.
    char c = src[1];
    int used;
    switch (c) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
        uint32_t v =
            scan_octal(src + 1, end - (src + 1) < 3 ? static_cast<int>(end - (src + 1)) : 3, &used);
        put_byte(body, at, static_cast<char>(v));
        return src + 1 + used;
    }
    case 'x': {
        int room = static_cast<int>(end - (src + 2));
        uint32_t v = scan_hex(src + 2, room < 2 ? room : 2, &used);
        put_byte(body, at, static_cast<char>(v));
        return src + 2 + used;
    }
    case 'c': {
        char ctl = src + 2 < end ? src[2] : '\0';
        if (ctl >= 'a' && ctl <= 'z') ctl = static_cast<char>(ctl - 'a' + 'A');
        put_byte(body, at, static_cast<char>(ctl ^ 0x40));
        return src + 2 < end ? src + 3 : end;
    }
    case 'a':
        put_byte(body, at, 7);
        return src + 2;
    case 'b':
        put_byte(body, at, 8);
        return src + 2;
    case 'e':
        put_byte(body, at, 27);
        return src + 2;
    case 'f':
        put_byte(body, at, 12);
        return src + 2;
    case 'n':
        put_byte(body, at, 10);
        return src + 2;
    case 'r':
        put_byte(body, at, 13);
        return src + 2;
    case 't':
        put_byte(body, at, 9);
        return src + 2;
    }
    // Any other escape writes its character. The backslash stays in front of it only when the body
    // is not constant and keep is null or lists the character, so a non-constant "\$" stays "\$"
    // for later interpolation. In a constant body every such backslash is dropped. The c test
    // keeps strchr from matching the terminator.
    if (!constant && (!keep || (c && strchr(keep, c)))) put_byte(body, at, '\\');
    put_byte(body, at, c);
    return src + 2;
}

// Whether a body may stay a constant string; under the substitution rules \1..\9 become
// $1..$9 first.
static bool body_is_constant(char* p, char* end, bool subst) {
    bool constant = true;
    for (; p < end; p++) {
        if (*p == '\\' && p + 1 < end) {
            if (subst && p[1] >= '1' && p[1] <= '9' && !(p + 2 < end && ch_digit(p[2]))) {
                *p = '$';
            } else {
                if (p[1] && strchr("lLuUE", p[1])) constant = false;
                p++;
                continue;
            }
        }
        if ((*p == '$' || *p == '@') && p + 1 < end) {
            if (subst && (p[1] == ')' || p[1] == '|')) continue;
            constant = false;
        }
    }
    return constant;
}

// The array names for which an @name inside a string body creates its symbol.
static bool always_main_array(const char* name) {
    return !strcmp(name, "ARGV") || !strcmp(name, "ENV") || !strcmp(name, "SIG") ||
           !strcmp(name, "INC");
}

// Translates the escapes of a string body in place and creates the variables it names.
// Returns the operand type, A_LITERAL when a maybe-constant body stayed constant.
static int convert_body(Str* body, const LiteralKind& kind) {
    // Writes the translated bytes from the start of the same buffer. Without ranges the output
    // never gets ahead of the reading position, because an escape writes at most as many bytes as
    // it reads and variable text is copied as it is.
    char* start = body->ptr;
    char* end = start + body->len;
    bool constant = kind.maybe_const && body_is_constant(start, end, kind.subst);
    // Ranges can make a transliteration list longer than its text: read from a copy then.
    std::string original;
    const char* src = start;
    const char* send = end;
    if (kind.trans) {
        original.assign(start, end);
        src = original.data();
        send = src + original.size();
    }
    const char* sstart = src;
    size_t at = 0;
    bool range = false;
    while (src < send) {
        char c = *src;
        if (kind.trans) {
            // A '-' at the start or at the end of a list is kept as an ordinary byte.
            if (c == '-' && src != sstart && src + 1 < send) {
                range = true;
                src++;
                continue;
            }
        } else if (src + 1 < send &&
                   (c == '@' || (c == '$' && !(kind.subst && (src[1] == ')' || src[1] == '|'))))) {
            // For "$#name" the '$' is copied first, and the identifier scan then starts at the
            // '#'.
            if (src[1] == '#' && src + 2 < send && (ch_alpha(src[2]) || src[2] == '_'))
                put_byte(body, at, *src++);
            const char* after =
                scan_ident(const_cast<char*>(src), const_cast<char*>(send), token_text);
            // A $ reference always creates its symbol; an @ reference creates it only for the
            // names listed in always_main_array.
            if (c == '$' || always_main_array(token_text)) stab_lookup(token_text, STAB_ADD);
            while (src < after)
                put_byte(body, at, *src++);
            continue;
        }
        if (c == '\\' && src + 1 < send)
            src = translate_escape(src, send, body, at, constant, kind.keep);
        else
            put_byte(body, at, *src++);
        // Expands a range once its upper byte is written: "a-e" writes 'a', sets range at '-',
        // writes 'e', then rewinds two bytes and writes "abcde". When the upper byte is below the
        // lower one, as in "z-a", the loop writes nothing, so both ends vanish.
        if (range && at >= 2) {
            unsigned char lo = static_cast<unsigned char>(body->ptr[at - 2]);
            unsigned char hi = static_cast<unsigned char>(body->ptr[at - 1]);
            at -= 2;
            for (int b = lo; b <= hi; b++)
                put_byte(body, at, static_cast<char>(b));
        }
        range = false;
    }
    if (at + 1 > body->size) str_grow(body, at + 1);
    body->ptr[at] = '\0';
    body->len = at;
    // A maybe-constant double-quoted body that stayed constant becomes A_LITERAL; backquote and
    // glob bodies keep their type.
    if (kind.type == A_DOUBLEQUOTE && constant) return A_LITERAL;
    return kind.type;
}

// Single-quoted bodies skip convert_body, so nothing after str_copy_until touches their
// backslashes. A glob gets a generated symbol with a handle, and that symbol's value holds the
// pattern text; the body is freed once it has been copied there.
void finish_literal(Str* body, const LiteralKind& kind) {
    int type = kind.type == A_LITERAL ? A_LITERAL : convert_body(body, kind);
    if (type == A_GLOB) {
        Stab* glob = stab_generate();
        stab_handle_make(glob);
        str_copy(stab_val(glob), body);
        str_free(body);
        token_value.arg = new_item(A_GLOB, glob);
    } else {
        token_value.arg = new_item(type, body);
    }
}

// Gives back the spare room of a string body.
static void shrink_body(Str* body) {
    // Only a body in state SS_NORMAL with more than five spare bytes is cut back, and one byte
    // stays for the NUL.
    if (body->state == SS_NORMAL && body->size > body->len + 5u) {
        body->ptr = static_cast<char*>(realloc(body->ptr, body->len + 1u));
        body->size = body->len + 1u;
    }
}

// Brackets close with their partner; any other byte closes with itself, as in q!x!.
static char closing_delimiter(char open) {
    switch (open) {
    case '(':
        return ')';
    case '[':
        return ']';
    case '{':
        return '}';
    case '<':
        return '>';
    }
    return open;
}

// A delimited string whose opening delimiter is at s.
static char* scan_delimited(char* s, const LiteralKind& kind) {
    // The start line is recorded before more lines are read. Each pass copies up to the closing
    // delimiter. Reaching buffer_end means the string goes on, so the next line is read and
    // copying resumes at its start. At end of file the error is reported at the line where the
    // string began.
    lex_see_line();
    string_start_line = lex_line();
    string_open = *s;
    string_close = closing_delimiter(*s);
    Str* body = str_new(80);
    s++;
    for (;;) {
        s = const_cast<char*>(str_copy_until(body, s, buffer_end, string_close, kind.keep));
        if (s < buffer_end) break;
        if (!lex_read_line()) {
            cur_cmd->line = string_start_line;
            fatal_error("EOF in string");
        }
        s = scan_pos;
    }
    string_end_line = lex_line();
    // s is on the closing delimiter; step past it.
    s++;
    shrink_body(body);
    finish_literal(body, kind);
    return s;
}

// <HANDLE>, <$var>, <> or a glob; s is after the '<'.
static char* scan_angle(char* s) {
    // "<<" starts a here-document.
    if (*s == '<') return scan_heredoc(s + 1);
    // The text can be as long as the rest of the line.
    std::string text(buffer_end - s + 1, '\0');
    int len;
    char* e = copy_until(text.data(), s, buffer_end, '>', &len);
    if (e >= buffer_end) fatal_error("Unterminated <> operator");
    text.resize(len);
    // "<STDIN>" holds only word bytes and becomes A_READ. "<$fh>" becomes A_INDREAD on fh. "<>" is
    // read as ARGV. Text with any other byte, such as "<*.c>", is rescanned from the '<' as a glob
    // body closed by '>'.
    size_t name_at = !text.empty() && text[0] == '$' ? 1 : 0;
    bool name_only = true;
    for (size_t i = name_at; i < text.size(); i++)
        name_only = name_only && ch_word(text[i]);
    if (!name_only) {
        static constexpr LiteralKind glob = {A_GLOB, false, false, false, KEEP_NORMAL};
        return scan_delimited(s - 1, glob);
    }
    std::string name = text.substr(name_at);
    if (name.size() >= TOKEN_TEXT_SIZE) {
        compile_error("Identifier too long");
        name.resize(TOKEN_TEXT_SIZE - 1);
    }
    if (text.empty()) name = "ARGV";
    strcpy(token_text, name.c_str());
    Stab* stab = stab_lookup(token_text, STAB_ADD);
    if (name_at) {
        token_value.arg = new_item(A_INDREAD, stab);
    } else {
        Handle* h = stab_handle_make(stab);
        // The ARGV handle also gets its array and the HF_ARGV and HF_RESTART flags.
        if (name == "ARGV") {
            stab_array(stab);
            h->flags |= HF_ARGV | HF_RESTART;
        }
        token_value.arg = new_item(A_READ, stab);
    }
    return e + 1;
}

// Chooses how the literal is read from its first byte. For q, qq and qx, s moves to the delimiter
// after the letters. A '<' under LIT_NOT_TERM is read as an ordinary delimiter, with double-quote
// rules. Any other byte, as with a substitution replacement, is the opening delimiter of a
// double-quoted body under the substitution rules. LIT_TRANS chooses KEEP_TRANS and enables
// ranges.
char* scan_literal(char* pos, int mode) {
    char* s = pos;
    const char* keep = mode & LIT_TRANS ? KEEP_TRANS : KEEP_NORMAL;
    LiteralKind kind = {A_DOUBLEQUOTE, true, false, (mode & LIT_TRANS) != 0, keep};
    switch (*s) {
    case '\'':
        kind = {A_LITERAL, false, false, false, nullptr};
        break;
    case '.':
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
        return scan_number(s);
    case '<':
        if (!(mode & LIT_NOT_TERM)) return scan_angle(s + 1);
        break;
    case '"':
        break;
    case '`':
        kind.type = A_BACKTICK;
        kind.maybe_const = false;
        break;
    case 'q':
        if (s[1] == 'q') {
            s += 2;
        } else if (s[1] == 'x') {
            s += 2;
            kind.type = A_BACKTICK;
            kind.maybe_const = false;
        } else {
            s += 1;
            kind = {A_LITERAL, false, false, false, nullptr};
        }
        break;
    default:
        kind.subst = true;
        break;
    }
    return scan_delimited(s, kind);
}
