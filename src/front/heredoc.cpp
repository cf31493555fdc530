// Here-documents: <<TERM, <<"TERM", <<'TERM', <<`TERM`, <<\TERM, from the script file line by
// line or from the whole text of an eval string.
#include <cstring>
#include <string>
#include <string_view>

#include "data/str.h"
#include "base/message.h"
#include "front/lexer.h"
#include "tree/arg.h"
#include "tree/cmd.h"

[[noreturn]] static void missing_terminator() {
    cur_cmd->line = string_start_line;
    fatal_error("EOF in string");
}

// Eval string: the whole text is in the buffer. s is after the introducer.
static Str* body_from_text(char* s, const std::string& end_line) {
    char* nl = static_cast<char*>(memchr(s, '\n', buffer_end - s));
    if (!nl) missing_terminator();
    std::string_view text(nl, buffer_end - nl);
    size_t found = text.find(end_line);
    if (found == std::string_view::npos) missing_terminator();
    char* at = nl + found;
    char* after = at + end_line.size();
    for (char* p = nl; p < after; p++) {
        if (*p == '\n') cur_cmd->line++;
    }
    Str* body = str_new(80);
    str_set_bytes(body, nl + 1, static_cast<int>(at - nl));
    // The rest of the introducer's line (from one byte before the scan position) goes
    // before the text after the terminator line.
    std::string rebuilt(s - 1, nl);
    rebuilt.append(after, buffer_end);
    str_set_bytes(line_buffer, rebuilt.data(), static_cast<int>(rebuilt.size()));
    lex_reset_positions();
    return body;
}

// Script file: body lines are read until the terminator line, which then carries the rest
// of the introducer's line after a blank.
static Str* body_from_file(char* s, const std::string& end_line) {
    std::string rest(s, buffer_end);
    Str* body = str_new(80);
    str_set_text(body, "");
    for (;;) {
        if (!lex_read_line()) missing_terminator();
        std::string_view line(line_buffer->ptr, line_buffer->len);
        if (line == end_line) break;
        // the last line of a file that lacks its newline still ends the document
        if (line.size() + 1 == end_line.size() && end_line.compare(0, line.size(), line) == 0) {
            str_append_bytes(line_buffer, "\n", 1);
            break;
        }
        str_append_bytes(body, line_buffer->ptr, line_buffer->len);
    }
    line_buffer->ptr[line_buffer->len - 1] = ' ';
    str_append_bytes(line_buffer, rest.data(), static_cast<int>(rest.size()));
    lex_reset_positions();
    scan_pos = token_start = prev_token_start = line_buffer->ptr + end_line.size() - 1;
    return body;
}

char* scan_heredoc(char* s) {
    LiteralKind kind = {A_DOUBLEQUOTE, true, false, false, KEEP_NORMAL};
    std::string terminator;
    char quote = *s;
    if (quote == '"' || quote == '\'' || quote == '`') {
        std::string text(buffer_end - s + 1, '\0');
        int len;
        char* e = copy_until(text.data(), s + 1, buffer_end, quote, &len);
        terminator.assign(text.data(), len);
        s = e < buffer_end ? e + 1 : e;
        if (quote == '\'')
            kind = {A_LITERAL, false, false, false, nullptr};
        else if (quote == '`')
            kind.type = A_BACKTICK, kind.maybe_const = false;
    } else {
        if (quote == '\\') {
            s++;
            kind = {A_LITERAL, false, false, false, nullptr};
        }
        char* e = s;
        while (e < buffer_end && ch_ident(*e))
            e++;
        terminator.assign(s, e - s);
        s = e;
    }
    lex_see_line();
    string_start_line = lex_line();
    string_open = string_close = '<';
    std::string end_line = terminator + "\n";
    Str* body;
    if (source_file) {
        body = body_from_file(s, end_line);
    } else {
        body = body_from_text(s, "\n" + end_line);
    }
    string_end_line = lex_line();
    finish_literal(body, kind);
    // The byte at the restart position stands where a closing delimiter would.
    return scan_pos + 1;
}
