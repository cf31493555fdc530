// Formats: scanning a format body into pieces, compiling each values line at its first use,
// filling a format into its output buffer, paging, and the WRITE op.
#include "lib/format.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/magic.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "exec/eval.h"
#include "exec/exec.h"
#include "exec/save.h"
#include "front/interp.h"
#include "front/lexer.h"
#include "lib/io.h"
#include "tree/arg.h"
#include "tree/cmd.h"
#include "tree/define.h"

FormOut body_out;
FormOut top_out;

// Lines left on a page when the handle has no header format: no header is ever due.
constexpr int32_t NO_HEADER_LINES = 100000000;

// ---- Scanning ---------------------------------------------------------------------------

namespace {
// One line of the format body: [start, end), end just after its newline when it has one.
struct SourceLine {
    char* start;
    char* end;
};
} // namespace

// Takes the next line of the body as the lexer would: from the script file into the line
// buffer, or from the eval text already in the buffer. False at the end of the text.
static bool take_line(char** eval_pos, SourceLine* line) {
    if (source_file) {
        if (!lex_read_line()) return false;
        *line = {line_buffer->ptr, buffer_end};
        return true;
    }
    char* s = *eval_pos;
    if (s >= buffer_end) return false;
    cur_cmd->line++;
    char* nl = static_cast<char*>(memchr(s, '\n', buffer_end - s));
    char* end = nl ? nl + 1 : buffer_end;
    *line = {s, end};
    *eval_pos = end;
    return true;
}

// "." alone on its line, maybe followed by blanks; the last line of the text may lack
// its newline.
static bool is_end_line(const SourceLine& line) {
    if (line.start >= line.end || line.start[0] != '.') return false;
    for (const char* s = line.start + 1; s < line.end; s++) {
        if (*s == '\n') return s + 1 == line.end;
        if (*s != ' ' && *s != '\t') return false;
    }
    return true;
}

// Points the lexer at `pos` (token positions too, for the context of a compile error).
static void set_lex_position(char* pos) {
    scan_pos = token_start = prev_token_start = pos;
}

static FormPiece* new_piece(FormPiece*** tail) {
    FormPiece* p = static_cast<FormPiece*>(heap_zalloc(sizeof(FormPiece)));
    **tail = p;
    *tail = &p->next;
    return p;
}

// Splits a picture line into pieces appended at *tail. Returns the line's first field
// piece, or null when the line has no field.
static FormPiece* scan_picture(const SourceLine& line, FormPiece*** tail) {
    bool noblank = false;
    bool repeat = false;
    FormPiece* first = nullptr;
    char* s = line.start;
    char* end = line.end;
    while (s < end) {
        FormPiece* p = new_piece(tail);
        char* t = s;
        for (; t < end && *t != '@' && *t != '^'; t++) {
            if (*t != '~') continue;
            noblank = true;
            *t = ' ';
            if (t + 1 < end && t[1] == '~') {
                repeat = true;
                t[1] = ' ';
            }
        }
        p->pre = save_bytes(s, static_cast<int>(t - s));
        p->pre_len = static_cast<uint32_t>(t - s);
        s = t;
        if (s >= end) {
            p->kind = FK_NONE;
            if (noblank) p->flags |= FF_NOBLANK;
            if (repeat) p->flags |= FF_REPEAT;
            break;
        }
        if (!first) first = p;
        char* at = s++;
        if (*at == '^') p->flags |= FF_CHOP;
        char c = s < end ? *s : '\n';
        if (c == '<' || c == '>' || c == '|') {
            p->kind = c == '<' ? FK_LEFT : c == '>' ? FK_RIGHT : FK_CENTER;
            while (s < end && *s == c)
                s++;
        } else if (c == '*') {
            // The NUL ends the literal text of the next piece: nothing after @* is shown.
            p->kind = FK_LINES;
            *s = '\0';
        } else if (c == '#' || (c == '.' && !(s + 1 < end && s[1] == '.'))) {
            p->kind = FK_NUM;
            while (s < end && *s == '#')
                s++;
            if (s < end && *s == '.') {
                char* digits = ++s;
                while (s < end && *s == '#')
                    s++;
                p->decimals = static_cast<uint32_t>(s - digits);
                p->flags |= FF_DECIMAL;
            }
        } else {
            p->kind = FK_LEFT;
        }
        if ((p->flags & FF_CHOP) && s < end && *s == '.') {
            p->flags |= FF_MORE;
            while (s < end && *s == '.')
                s++;
        }
        p->size = static_cast<uint32_t>(s - at);
    }
    return first;
}

// Builds the values text "(a,b,...,$$);" of a values line for the line whose first field
// is `first`. Values written without commas are separated at blanks, quotes and `$`.
static Str* scan_values(const SourceLine& line, FormPiece* first) {
    Str* v = str_new(0);
    str_set_text(v, "(");
    char* end = line.end;
    char* eol = end > line.start && end[-1] == '\n' ? end - 1 : end;
    bool single = first->next && first->next->kind == FK_NONE;
    if (single || memchr(line.start, ',', eol - line.start)) {
        str_append_bytes(v, line.start, static_cast<int>(eol - line.start));
        str_append_text(v, ",$$);");
        return v;
    }
    auto append = [v](const char* from, const char* to) {
        if (to > from) str_append_bytes(v, from, static_cast<int>(to - from));
    };
    auto next_starts_item = [end](const char* s) {
        return s < end && (*s == '$' || *s == '"' || *s == '\'');
    };
    char* s = line.start;
    while (s < end && ch_space(*s))
        s++;
    char* mark = s;
    while (s < end) {
        char c = *s;
        if (c == ' ' || c == '\t' || c == '\n' || c == ';') {
            append(mark, s);
            str_append_text(v, ",");
            while (s < end && (ch_space(*s) || *s == ';'))
                s++;
            mark = s;
        } else if (c == '"' || c == '\'') {
            append(mark, s);
            char* q = s + 1;
            while (q < eol && !(*q == c && q[-1] != '\\'))
                q++;
            if (q < eol) q++;
            append(s, q);
            s = mark = q;
            if (next_starts_item(s)) str_append_text(v, ",");
        } else if (c == '$') {
            append(mark, s);
            char name[TOKEN_TEXT_SIZE];
            char* e = scan_ident(s, end, name);
            append(s, e);
            s = mark = e;
            if (next_starts_item(s)) str_append_text(v, ",");
        } else {
            // Reported once: the rest of the line would only repeat the complaint.
            set_lex_position(s);
            scan_pos = s + 1;
            compile_error("Please use commas to separate fields");
            mark = s = end;
        }
    }
    append(mark, s);
    str_append_text(v, "$$);");
    return v;
}

static struct ScanFormatInstaller {
    ScanFormatInstaller() { scan_format_hook = scan_format; }
} scan_format_installer;

FormPiece* scan_format() {
    FormPiece* head = nullptr;
    FormPiece** tail = &head;
    FormPiece* first_field = nullptr; // set while a values line is due
    char* eval_pos = scan_pos;
    SourceLine line;
    while (take_line(&eval_pos, &line)) {
        if (first_field) {
            if (line.start[0] == '.' && (line.start + 1 == line.end || line.start[1] == '\n')) {
                set_lex_position(line.start);
                scan_pos = line.start + 1; // the lexer goes on after the "."
                compile_error("Missing values line");
                return head;
            }
            if (line.start[0] == '#') continue;
            Str* values = scan_values(line, first_field);
            values->owner.table = cur_package; // names resolve in the declaring package
            values->num_ok = 0;
            first_field->values = values;
            first_field->line = cur_cmd->line;
            first_field = nullptr;
            continue;
        }
        if (is_end_line(line)) {
            set_lex_position(line.start);
            scan_pos = line.start + 1; // the lexer goes on after the "."
            return head;
        }
        if (line.start[0] == '#') continue;
        first_field = scan_picture(line, &tail);
    }
    set_lex_position(buffer_end);
    compile_error("Format not terminated");
    return head;
}

static struct FormFreeInstaller {
    FormFreeInstaller() { form_free_hook = free_format; }
} form_free_installer;

void free_format(FormPiece* head) {
    while (head) {
        FormPiece* next = head->next;
        free_arg(head->expr);
        str_free(head->values);
        free(head->pre);
        free(head);
        head = next;
    }
}

// ---- Compiling the values -----------------------------------------------------------------

void compile_values(FormPiece* piece) {
    // The values line's own line number stands for the statement while it compiles and in
    // the errors below; the write's line comes back however this ends.
    struct Cleanup {
        Cmd* cmd = cur_cmd;
        uint32_t line = cur_cmd ? cur_cmd->line : 0;
        Str* values = nullptr;
        Arg* list = nullptr;
        ~Cleanup() {
            if (cmd) cmd->line = line;
            free_arg(list);
            str_free(values);
        }
    } cleanup;
    if (cur_cmd) cur_cmd->line = piece->line;
    cleanup.values = piece->values;
    piece->values = nullptr;

    // A values line with no items leaves only the closing "$$", which is no list.
    if (strcmp(str_get(cleanup.values), "($$);") == 0) fatal_error("Not enough field values");
    int mark = save_mark();
    save_hptr(&cur_package);
    cur_package = cleanup.values->owner.table;
    cleanup.values->num_ok = 0;
    Arg* list = parselist(cleanup.values);
    restorelist(mark);
    cleanup.list = list;

    FormPiece* p = piece;
    for (int i = 1; i < list->count; i++) {
        if (!p || p->kind == FK_NONE) fatal_error("Too many field values");
        wrap_operand(list, i);
        Arg* element = list[i].arg;
        list[i].type = A_NULL;
        list[i].ptr = nullptr;
        Arg* node = new_op_node(OP_ITEM, 1, element);
        p->expr = node;
        if (p->flags & FF_CHOP) {
            Arg& value = item_operand(node);
            uint16_t other = value.type & ~A_MASK;
            switch (value.type & A_MASK) {
            case A_STAB:
                value.type = other | A_LVAL;
                break;
            case A_EXPR:
                value.type = other | A_LEXPR;
                break;
            case A_ARYSTAB:
                value.type = other | A_LARYSTAB;
                break;
            case A_LVAL:
            case A_LEXPR:
            case A_LARYSTAB:
                break;
            default:
                fatal_error("^ field requires scalar lvalue");
            }
        }
        p = p->next;
    }
    if (p && p->kind != FK_NONE) fatal_error("Not enough field values");
}

// ---- Filling a format -------------------------------------------------------------------

namespace {
// Output into a FormOut by index: a field's value may run a nested write that moves the
// buffer, so no pointer into it is kept across an evaluation.
struct Output {
    FormOut* out;
    uint32_t pos = 0;

    void room(uint32_t n) {
        uint32_t need = pos + n + 1;
        if (need <= out->size) return;
        if (need >= STR_MAX_ALLOC)
            fatal_error("Allocation too large: %lx\n", static_cast<unsigned long>(need));
        uint32_t size = out->size < 128 ? 128 : out->size;
        while (size < need)
            size *= 2;
        if (size >= STR_MAX_ALLOC) size = STR_MAX_ALLOC - 1;
        out->text = static_cast<char*>(heap_realloc(out->text, size));
        out->size = size;
    }
    void put(char c) {
        room(1);
        out->text[pos++] = c;
    }
    void put_bytes(const char* p, uint32_t n) {
        room(n);
        memcpy(out->text + pos, p, n);
        pos += n;
    }
    void spaces(int n) {
        if (n <= 0) return;
        room(static_cast<uint32_t>(n));
        memset(out->text + pos, ' ', static_cast<size_t>(n));
        pos += static_cast<uint32_t>(n);
    }
    char last() const { return pos ? out->text[pos - 1] : '\0'; }
};
} // namespace

uint32_t count_lines(const char* text, int len) {
    uint32_t n = 0;
    for (int i = 0; i < len; i++)
        if (text[i] == '\n') n++;
    return n;
}

static bool in_chop_set(char c) {
    return c && chop_set && strchr(chop_set, c);
}

static bool next_starts_line(const FormPiece* p) {
    return p->next && p->next->pre_len > 0 && p->next->pre[0] == '\n';
}

static Str* field_value(FormPiece* p, int sp) {
    evaluate(p->expr, CX_SCALAR, sp);
    return value_stack->items[sp + 1];
}

// A <, > or | field: scans as much of the value as fits (for a ^ field up to a break
// after a character of $:), puts it out justified, and for ^ takes it off the variable.
// Returns the bytes taken off.
static uint32_t put_text_field(Output& o, FormPiece* p, int sp, bool* blank) {
    Str* v = field_value(p, sp);
    char* start = str_text(v);
    char* end = v->ptr == start ? start + v->len : start + strlen(start);
    bool chop = p->flags & FF_CHOP;
    bool left = p->kind == FK_LEFT;
    int remaining = p->size;
    char* cur = start;
    char* break_at = nullptr;
    while (remaining > 0 && cur < end && *cur && *cur != '\n') {
        if (*cur == '\t') *cur = ' ';
        if (*cur != ' ') *blank = false;
        remaining--;
        char c = *cur++;
        if (left) o.put(c);
        if (in_chop_set(c)) break_at = cur;
        if (chop && cur < end && *cur == '\n') *cur = ' '; // the text flows on over the line break
    }
    bool used_up = cur >= end || !*cur;
    if (remaining > 0 || used_up)
        break_at = cur;
    else if (break_at && break_at < cur && in_chop_set(*cur))
        break_at = cur;

    char* text_end = cur;
    char* skip = cur;
    if (chop) {
        if (!break_at) break_at = cur;
        int given_back = static_cast<int>(cur - break_at);
        remaining += given_back;
        if (left) o.pos -= static_cast<uint32_t>(given_back);
        text_end = break_at;
        skip = break_at;
        while (skip < end && in_chop_set(*skip) && ch_space(*skip))
            skip++;
        // "..." only when text is left once the break's blanks are skipped: a line break
        // the field flowed over must not count as more text.
        bool more = skip < end && *skip && !(break_at[0] == '\n' && break_at + 1 == end);
        if (left && (p->flags & FF_MORE) && more) {
            uint32_t field_start = o.pos - static_cast<uint32_t>(p->size - remaining);
            while (remaining < 3 && o.pos > field_start) {
                o.pos--;
                remaining++;
            }
            while (o.last() == ' ' && remaining < static_cast<int>(p->size) &&
                   o.pos > field_start) {
                o.pos--;
                remaining++;
            }
            o.put_bytes("...", 3);
            remaining -= 3;
        }
    }
    if (p->kind == FK_RIGHT) {
        o.spaces(remaining);
        o.put_bytes(start, static_cast<uint32_t>(text_end - start));
    } else if (p->kind == FK_CENTER) {
        int half = remaining / 2;
        o.spaces(remaining - half);
        o.put_bytes(start, static_cast<uint32_t>(text_end - start));
        if (!next_starts_line(p)) o.spaces(half);
    } else if (!next_starts_line(p)) {
        o.spaces(remaining);
    }
    if (!chop) return 0;
    str_drop_front(v, skip);
    return static_cast<uint32_t>(skip - start);
}

static void put_number_field(Output& o, FormPiece* p, int sp, bool* blank) {
    Str* v = field_value(p, sp);
    if ((p->flags & FF_CHOP) && !v->flags && !v->num_ok) {
        o.spaces(p->size);
        return;
    }
    double x = str_num(v);
    int width = static_cast<int>(p->size);
    int precision = static_cast<int>(p->decimals);
    const char* format = (p->flags & FF_DECIMAL) ? "%#*.*f" : "%*.*f";
    if (!(p->flags & FF_DECIMAL)) precision = 0;
    int n = snprintf(nullptr, 0, format, width, precision, x);
    char small[64];
    char* buf = n < static_cast<int>(sizeof small) ? small : static_cast<char*>(malloc(n + 1));
    if (!buf) fatal_error("Out of memory!\n");
    snprintf(buf, n + 1, format, width, precision, x);
    // A number wider than its field keeps only its first columns.
    o.put_bytes(buf, static_cast<uint32_t>(width));
    if (buf != small) free(buf);
    *blank = false;
}

// A ~~ picture line ran again, took nothing off its ^ fields and still put out a line: it
// would be repeated without end.
[[noreturn]] static void runaway_line() {
    fatal_error("Repeated format line never comes out blank");
}

void do_format(FormOut* out, FormPiece* head, int sp) {
    Output o{out};
    out->lines = 0;
    bool blank = true;
    FormPiece* line_start = head;
    uint32_t taken = 0;      // bytes taken off ^ fields so far
    uint32_t pass_taken = 0; // `taken` when the current picture line began
    // The pass runs a ~~ line again. Only such a pass starts blank: the first one may carry
    // text put out before the line (an empty @* field leaves the line open).
    bool repeating = false;
    for (FormPiece* p = head; p;) {
        FormPiece* following = p->next;
        const char* pre = p->pre;
        const char* pre_end = pre + strnlen(pre, p->pre_len);
        for (const char* c = pre; c < pre_end; c++) {
            if (*c != '\n') {
                o.put(*c);
                continue;
            }
            // A blank ~ or ~~ line goes whole, its literal text too.
            if (blank && (p->flags & (FF_REPEAT | FF_NOBLANK))) {
                while (o.pos > 0 && out->text[o.pos - 1] != '\n')
                    o.pos--;
            } else {
                while (o.pos > 0 && (out->text[o.pos - 1] == ' ' || out->text[o.pos - 1] == '\t'))
                    o.pos--;
            }
            if (p->flags & FF_NOBLANK) {
                if (blank || o.pos == 0 || o.last() == '\n') {
                    out->lines--;
                    line_start = p->next;
                    pass_taken = taken;
                    repeating = false;
                    break;
                }
                if (p->flags & FF_REPEAT) {
                    if (repeating && taken == pass_taken) runaway_line();
                    following = line_start;
                    repeating = true;
                } else {
                    line_start = p->next;
                    repeating = false;
                }
            } else {
                line_start = p->next;
                repeating = false;
            }
            pass_taken = taken;
            blank = true;
            o.put('\n');
        }
        if (p->values) compile_values(p);
        switch (p->kind) {
        case FK_NONE:
            out->lines++;
            break;
        case FK_LEFT:
        case FK_RIGHT:
        case FK_CENTER:
            taken += put_text_field(o, p, sp, &blank);
            break;
        case FK_LINES: {
            Str* v = field_value(p, sp);
            const char* text = str_get(v);
            int len = str_length(v);
            out->lines += static_cast<int32_t>(count_lines(text, len)) - 1;
            o.put_bytes(text, static_cast<uint32_t>(len));
            if (len > 0 && text[len - 1] != '\n') {
                o.put('\n');
                out->lines++;
            }
            line_start = p->next;
            break;
        }
        case FK_NUM:
            put_number_field(o, p, sp, &blank);
            break;
        }
        p = following;
    }
    o.room(0);
    out->text[o.pos] = '\0';
}

// ---- Paging and write ---------------------------------------------------------------------

static bool has_format(Stab* stab) {
    return stab && stab_body(stab)->form;
}

// $- after `used` more lines; a page length the script set near the integer limits saturates.
static int32_t lines_after(int32_t left, int32_t used) {
    int64_t n = static_cast<int64_t>(left) - used;
    return n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n);
}

void do_write(FormOut* out, Stab* stab, int sp) {
    Handle* h = stab_handle(stab);
    FILE* fp = h->out_fp;
    if (h->lines_left < out->lines) {
        bool header = true;
        if (!h->top_stab) {
            if (!h->top_name) {
                if (!h->fmt_name) h->fmt_name = save_text(stab_name(stab));
                size_t n = strlen(h->fmt_name) + sizeof "_TOP";
                char* top = static_cast<char*>(heap_realloc(nullptr, n));
                snprintf(top, n, "%s_TOP", h->fmt_name);
                if (has_format(stab_lookup(top, 0))) {
                    h->top_name = top;
                } else {
                    free(top);
                    h->top_name = save_text("top");
                }
            }
            Stab* top = stab_lookup(h->top_name, 0);
            if (has_format(top)) {
                h->top_stab = top;
            } else {
                h->lines_left = NO_HEADER_LINES;
                header = false;
            }
        }
        if (header) {
            if (h->lines_left >= 0 && h->page > 0) {
                if (form_feed)
                    fwrite(str_get(form_feed), 1, str_length(form_feed), fp);
                else
                    fputc('\f', fp);
            }
            h->lines_left = h->page_len;
            if (h->page < INT32_MAX) h->page++;
            do_format(&top_out, stab_body(h->top_stab)->form, sp);
            fputs(top_out.text, fp);
            h->lines_left = lines_after(h->lines_left, top_out.lines);
        }
    }
    fputs(out->text, fp);
    h->lines_left = lines_after(h->lines_left, out->lines);
}

int write_op(Frame& f) {
    Stab* stab;
    if (f.count == 0) {
        stab = io_state.default_out;
    } else if ((handle_operand(f.node).type & A_MASK) == A_WORD) {
        stab = handle_operand(f.node).stab ? handle_operand(f.node).stab : io_state.default_out;
    } else {
        Str* v = operand(f, 1);
        stab = str_is_glob(v) ? stab_body(v)->self : stab_lookup(str_get(v), STAB_ADD);
    }
    Handle* h = stab ? stab_handle(stab) : nullptr;
    if (!h) return return_str(f, str_no);
    io_state.cur_out = stab;
    FormPiece* form = stab_body(h->fmt_stab ? h->fmt_stab : stab)->form;
    if (!form || !h->out_fp) {
        if (opt_w) {
            if (!form)
                warning("No format for filehandle");
            else if (!h->in_fp)
                warning("Write on closed filehandle");
            else
                warning("Filehandle only opened for input");
        }
        return return_str(f, str_no);
    }
    do_format(&body_out, form, f.sp);
    do_write(&body_out, stab, f.sp);
    if (h->flags & HF_FLUSH) fflush(h->out_fp);
    return return_str(f, str_yes);
}
