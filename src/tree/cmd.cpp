// Statement construction, block and loop finishing, fast tests and switch tables. The work
// is done while compiling so that the executor does less per statement: a condition that is
// a plain test of a variable, a constant string search or a line read gets a fast test, and
// an if-chain on one value becomes a jump table. cur_cmd and compiling_cmd live here because
// the statement record is this module's.
#include "tree/cmd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/array.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "front/lexer.h"
#include "front/spat.h"
#include "data/handle.h"
#include "tree/arg.h"

// The statement whose line and file new_cmd copies into new statements when no statement line is
// pending, and which stab_position reports to the symbol code; new_cmd dereferences it, so it must
// be set before the first statement is built.
Cmd* cur_cmd = nullptr;
// A statement record owned by this module; while cur_cmd points at it, stab_position reports its
// line but no package.
Cmd compiling_cmd;
Cmd* main_root = nullptr;
Cmd* eval_root = nullptr;

// The symbol code sees the current statement through this.
static StabPosition stab_position() {
    // With no current statement the symbol code gets no position; when the current statement is
    // compiling_cmd its package is left out, so only the line is given.
    if (!cur_cmd) return {nullptr, nullptr};
    Hash* package = cur_cmd == &compiling_cmd ? nullptr : cur_cmd->package;
    return {&cur_cmd->line, package};
}
// A static object whose constructor installs stab_position as the hook during static
// initialization, before any code in main runs.
static struct StabPositionInstaller {
    StabPositionInstaller() { stab_position_hook = stab_position; }
} stab_position_installer;

// calloc gives a record with every field zero or null, so callers set only what they need; a
// failed allocation ends the program.
static Cmd* zeroed_cmd() {
    Cmd* c = static_cast<Cmd*>(calloc(1, sizeof(Cmd)));
    if (!c) fatal_error("Out of memory!\n");
    return c;
}

// The fast test type lives in the CMDF_FASTMASK bits of flags, beside the other statement flags.
static int fast_type(const Cmd* c) {
    return c->flags & CMDF_FASTMASK;
}

// Replaces only the fast test bits and keeps every other flag.
static void set_fast_type(Cmd* c, int type) {
    c->flags = static_cast<uint16_t>((c->flags & ~CMDF_FASTMASK) | type);
}

// Strips the bits outside A_MASK, such as A_NOEVAL, to leave the operand kind.
static int operand_type(const Arg& slot) {
    return slot.type & A_MASK;
}

// A scalar variable written exactly as such (no A_NOEVAL).
static bool plain_variable(const Arg& slot) {
    return slot.type == A_STAB || slot.type == A_LVAL;
}

// Truth of a value: a valid string is false when empty or "0"; otherwise the number decides.
static bool str_truth(Str* s) {
    // Example: "0" and "" are false, while "00" and "0.0" are true because their length is over
    // one; a value without a valid string is true only if its number is ready and nonzero.
    if (!s) return false;
    if (s->flags & SF_VALID) return s->len > 1 || (s->len == 1 && s->ptr[0] != '0');
    return s->num_ok && s->num != 0.0;
}

// A handle counts as the argument-files handle when it carries HF_ARGV or when the symbol is the
// one ARGV names.
static bool is_argv_handle(Stab* stab) {
    Handle* h = stab_handle(stab);
    if (h && (h->flags & HF_ARGV)) return true;
    return stab == stab_lookup("ARGV", 0);
}

static Cmd* link_if_chain(Cmd* s);

// Builds one statement record whose head is itself, so it is already a one-statement list in the
// form append_cmd expects.
Cmd* new_cmd(int kind, bool with_debug, Arg* cond, Cmd* body, Cmd* alt) {
    Cmd* c = zeroed_cmd();
    c->kind = static_cast<uint8_t>(kind);
    c->cond = cond;
    if (cond) c->flags |= CMDF_COND;
    c->body = body;
    c->alt = alt;
    c->head = c;
    // A pending statement line is used once and then reset, so the next statement built without
    // one takes cur_cmd's line instead.
    if (statement_line != NO_LINE) {
        c->line = statement_line;
        statement_line = NO_LINE;
    } else {
        c->line = cur_cmd->line;
    }
    c->file = cur_cmd->file;
    c->package = cur_package;
    // An elsif part after a loop or a bare block stands where its continue block does, as an
    // else part's block does: the chain becomes an if statement, run as that block.
    if ((kind == CMD_WHILE || kind == CMD_BLOCK) && alt && alt->kind == CMD_ELSIF)
        c->alt = finish_block(link_if_chain(alt));
    // add_debug_line puts a debugger statement in front; the returned pointer is still c, which
    // now has the debugger statement as its head.
    if (opt_d && with_debug) return add_debug_line(c);
    return c;
}

// new_cmd is told not to add the debugger line, so it is added here only after expr is set.
Cmd* new_simple_cmd(int kind, Cmd* body, Arg* cond, Arg* expr) {
    Cmd* c = new_cmd(kind, false, cond, body, nullptr);
    c->expr = expr;
    if (opt_d) return add_debug_line(c);
    return c;
}

// Links `p` to `to`, going through the debugger line statement in front of `to` if any.
static void link_chain(Cmd* p, Cmd* to, Cmd* head) {
    // A list's head is its first statement. When that head differs from `to` and is a debugger
    // line statement, `to` was built with one in front, so p links to it and the debugger
    // statement joins the chain by taking the chain's head.
    Cmd* first = to->head;
    if (first != to && (first->flags & CMDF_DBLINE)) {
        first->head = head;
        first->next = to;
        p->next = first;
    } else {
        p->next = to;
    }
}

// Links the statement s and the elsif statements and else block on its alt into one if chain;
// returns the chain's last statement.
static Cmd* link_if_chain(Cmd* s) {
    Cmd* q = s;
    while (q->alt && q->alt->kind == CMD_ELSIF)
        q = q->alt;
    if (q->alt) {
        // The else part: a plain block becomes a CMD_ELSE statement closing the chain.
        Cmd* e = new_cmd(CMD_ELSE, true, nullptr, q->alt, nullptr);
        q->alt = e;
        q = e;
    }
    // Walks from s to q: each part takes s as head, elsif becomes if, and each if gets q in alt;
    // finish_block later replaces that with q->next, the statement after the chain. Example: if A
    // elsif B else C gives A (next B, alt E) and B (next E, alt E), where E is the else statement.
    Cmd* p = s;
    for (;;) {
        p->head = s;
        if (p->kind == CMD_ELSIF) p->kind = CMD_IF;
        if (p == q) break;
        // Read before alt is overwritten on the next line, since alt still holds the next part of
        // the chain.
        Cmd* following = p->alt;
        if (p->kind == CMD_IF) p->alt = q;
        link_chain(p, following, s);
        p = following;
    }
    // A chain ending in an if with no else points at itself, so finish_block turns its alt into
    // the following statement too.
    if (q->kind == CMD_IF) q->alt = q;
    if (opt_d) return add_debug_line(q);
    return q;
}

Cmd* new_if_chain(int kind, Arg* cond, Cmd* body, Cmd* alt) {
    return link_if_chain(new_cmd(kind, false, cond, body, alt));
}

// Lists are passed by their last statement, and every statement's head points at the first;
// returns the new last statement. Example: list A and more B then C give A->next = B, with B and C
// taking A as head, and C returned. A null side returns the other side, giving it a head if it has
// none.
Cmd* append_cmd(Cmd* list, Cmd* more) {
    if (!list) {
        if (more && !more->head) more->head = more;
        return more;
    }
    if (!more) {
        if (!list->head) list->head = list;
        return list;
    }
    Cmd* first = list->head ? list->head : list;
    Cmd* p = more->head ? more->head : more;
    list->next = p;
    for (;; p = p->next) {
        p->head = first;
        if (p == more) break;
    }
    return more;
}

// Takes ownership of label: it is freed when there is no statement, and a label already on the
// statement is freed before being replaced.
Cmd* set_label(char* label, Cmd* cmd) {
    if (!label) return cmd;
    if (!cmd) {
        free(label);
        return cmd;
    }
    if (cmd->label) free(cmd->label);
    cmd->label = label;
    return cmd;
}

// Takes ownership of cond and frees it when there is no statement to hold it.
Cmd* add_cond(Cmd* cmd, Arg* cond) {
    if (!cmd) {
        if (cond) free_arg(cond);
        return cmd;
    }
    cmd->cond = cond;
    cmd->flags |= CMDF_COND;
    return cmd;
}

// Loop conditions that are not inverted also get the read and glob rewrites of optimize_while.
Cmd* add_loop_cond(Cmd* cmd, Arg* cond) {
    if (!cmd) {
        if (cond) free_arg(cond);
        return cmd;
    }
    cmd->cond = cond;
    cmd->flags |= CMDF_COND | CMDF_LOOP;
    if (!(cmd->flags & CMDF_INVERT)) optimize_while(cmd);
    // do BLOCK and do SUB(...) run once before the first test.
    bool first_pass = cmd->kind == CMD_BLOCK;
    Arg* e = cmd->kind == CMD_EXPR ? cmd->expr : nullptr;
    if (e && e->op == OP_ITEM && operand_type(item_operand(e)) == A_CMD) first_pass = true;
    if (e && (e->op == OP_SUBR || e->op == OP_DBSUBR) && (e->flags & AF_DOSUB)) first_pass = true;
    // For these forms the test flag is cleared, as the first pass runs untested.
    if (first_pass) cmd->flags &= ~CMDF_COND;
    return cmd;
}

// Toggles the invert flag on the list's first real statement, stepping past a debugger line
// statement that add_debug_line may have put in front; applying it twice restores the original
// sense.
Cmd* invert_cmd(Cmd* cmd) {
    if (!cmd) return cmd;
    Cmd* first = cmd->head ? cmd->head : cmd;
    if ((first->flags & CMDF_DBLINE) && first->next) first = first->next;
    first->flags ^= CMDF_INVERT;
    return cmd;
}

// Puts one debugger statement, a call to DB'DB tested with FT_DBCHECK, in front of the list ending
// at c, at most once per source line.
Cmd* add_debug_line(Cmd* c) {
    Cmd* h = c->head ? c->head : c;
    // Nothing is added without a line number, a current file, or a saved line array for that file.
    if (!h->line || !cur_cmd->file) return c;
    Array* lines = stab_body(cur_cmd->file)->array;
    if (!lines) return c;
    Str* entry = array_fetch(lines, h->line, 0);
    // num_ok on the line's entry marks that its debugger statement already exists, so a second
    // statement on the same line gets none; missing or undef entries get none either.
    if (!entry || entry == str_undef || entry->num_ok) return c;
    entry->num = h->line;
    entry->num_ok = 1;
    Cmd* d = zeroed_cmd();
    d->kind = CMD_EXPR;
    Stab* db = stab_lookup("DB'DB", 3);
    d->cond = new_op_node(OP_SUBR, 2, new_item(A_WORD, db), nullptr);
    d->flags = CMDF_DBLINE | CMDF_COND | FT_DBCHECK;
    d->line = h->line;
    d->file = cur_cmd->file;
    d->package = cur_package;
    d->head = d;
    // The line's descriptor leads to its statement: assignments to the breakpoint hash
    // switch that statement's fast test.
    str_attach_magic(entry, cur_cmd->file, 'l', nullptr, 0);
    // saved keeps the debugger statement so the magic on this line entry can reach it.
    if (entry->link) entry->link->saved = d;
    // The debugger statement becomes the head, and c stays the returned last statement.
    return append_cmd(d, c);
}

// Marks a foreach loop over an array: the loop variable goes in fast_var, and fast_str starts
// empty with useful set to -1; the dump skips fast_str for this type.
Cmd* make_foreach_array(Stab* var, Cmd* cmd) {
    set_fast_type(cmd, FT_ARRAY);
    cmd->fast_var = var;
    cmd->fast_str = str_new(0);
    cmd->fast_str->useful = -1;
    return cmd;
}

// ---- switches ----

// Switch key of a statement: 4 for a sure string test on the first byte, 12 for a sure
// numeric comparison, 0 when the statement cannot take part in a switch.
static int switch_key(const Cmd* c) {
    // Statements with a negated or inverted test, or without a condition or a tested variable,
    // never join a switch. Key 4 needs a sure miss, so a statement whose first byte differs can be
    // skipped; key 12 needs both sureness flags and excludes !=, for which build_num_switch has no
    // range.
    int type = fast_type(c);
    if (c->flags & (CMDF_NEGATE | CMDF_INVERT)) return 0;
    if (!(c->flags & CMDF_COND) || !c->fast_var) return 0;
    if (type == FT_ANCHOR || type == FT_STREQ) return (c->flags & CMDF_MISS_SURE) ? 4 : 0;
    if (type == FT_NUMCMP) {
        bool sure =
            (c->flags & (CMDF_HIT_SURE | CMDF_MISS_SURE)) == (CMDF_HIT_SURE | CMDF_MISS_SURE);
        return sure && c->fast_len != OP_NE ? 12 : 0;
    }
    return 0;
}

// Turns the run's first statement f into the switch statement, moving its contents into a
// new record that follows it. Returns that record.
static Cmd* make_switch_head(Cmd* f) {
    // f keeps its address because earlier statements' next and alt pointers lead to it. Its
    // contents move to a copy that keeps f's old next and head, and f is cleared to a bare
    // statement holding only head, line, file, package and the tested variable, with the copy as
    // its next. Callers must redirect table entries that named f to the copy.
    Cmd* copy = zeroed_cmd();
    *copy = *f;
    Cmd* head = f->head;
    memset(static_cast<void*>(f), 0, sizeof(Cmd));
    f->head = head;
    f->next = copy;
    f->fast_var = copy->fast_var;
    f->line = copy->line;
    f->file = copy->file;
    f->package = copy->package;
    return copy;
}

// calloc leaves every entry null, which the builders read as not yet filled.
static Cmd** new_table(int entries) {
    Cmd** t = static_cast<Cmd**>(calloc(entries, sizeof(Cmd*)));
    if (!t) fatal_error("Out of memory!\n");
    return t;
}

// Switches a run of n string tests on one variable by the first byte of each constant; a null or
// empty constant counts as byte 0.
static void build_char_switch(Cmd* f, int n) {
    Cmd* byte_stmt[256] = {};
    int lo = 256, hi = -1;
    Cmd* c = f;
    for (int i = 0; i < n; i++, c = c->next) {
        int b =
            static_cast<unsigned char>(c->fast_str && c->fast_str->ptr ? c->fast_str->ptr[0] : 0);
        // Only the first statement for each byte is kept, so when first bytes repeat, the earliest
        // statement in source order wins the entry.
        if (!byte_stmt[b]) byte_stmt[b] = c;
        if (b < lo) lo = b;
        if (b > hi) hi = b;
    }
    Cmd* after = c;
    Cmd* copy = make_switch_head(f);
    for (int b = 0; b < 256; b++)
        if (byte_stmt[b] == f) byte_stmt[b] = copy;
    // Entries run from 0 to size, and a byte b sits at index b - (lo - 1); entries 0 and size go
    // to the statement after the run. Example: first bytes a, b and c give lo 97, hi 99, size 4
    // and table_base 96, so b (98) lands at index 2.
    int size = hi - lo + 2;
    Cmd** table = new_table(size + 1);
    table[0] = after;
    table[size] = after;
    for (int b = lo; b <= hi; b++)
        table[b - lo + 1] = byte_stmt[b] ? byte_stmt[b] : after;
    f->kind = CMD_CSWITCH;
    f->table = table;
    f->table_base = lo - 1;
    f->table_size = size;
}

// Switches a run of n numeric comparisons on one variable by value. The run is left untouched when
// a constant is not a whole number within int16_t or when the values are too spread out.
static void build_num_switch(Cmd* f, int n) {
    long lo = 0, hi = 0;
    Cmd* c = f;
    for (int i = 0; i < n; i++, c = c->next) {
        double x = str_num(c->fast_str);
        // the range test first: converting a double outside int16_t is undefined
        if (!(x >= INT16_MIN && x <= INT16_MAX) ||
            x != static_cast<double>(static_cast<int16_t>(x)))
            return;
        // <= and >= bounds move one step outward, so the first value that fails such a test still
        // has its own slot: $x <= 5 widens the range to 6.
        long bound = static_cast<long>(x);
        if (c->fast_len == OP_LE)
            bound++;
        else if (c->fast_len == OP_GE)
            bound--;
        if (i == 0 || bound < lo) lo = bound;
        if (i == 0 || bound > hi) hi = bound;
    }
    // Density limit: the span may be at most twice the statement count plus ten. Three tests allow
    // a span of 16, so ==1, ==2 and ==50 stay plain tests.
    if (hi - lo > 2L * n + 10) return;
    Cmd* after = c;
    // Slots run from 0 to last, with value v at v - lo + 1; slot 0 takes everything below lo, and
    // slot last everything above hi.
    int last = static_cast<int>(hi - lo + 2);
    Cmd** table = new_table(last + 1);
    c = f;
    for (int i = 0; i < n; i++, c = c->next) {
        long k = static_cast<long>(str_num(c->fast_str));
        int from, to;
        // Each comparison claims the slots where it holds, clamped to the table, and earlier
        // statements keep slots they already took. Example: ==1, ==2 and >5 give lo 1, hi 5 and
        // last 6; ==1 takes slot 1, ==2 slot 2 and >5 slot 6, while slots 0, 3, 4 and 5 go to
        // after.
        switch (c->fast_len) {
        case OP_EQ:
            from = to = static_cast<int>(k - lo + 1);
            break;
        case OP_LT:
            from = 0;
            to = static_cast<int>(k - lo);
            break;
        case OP_LE:
            from = 0;
            to = static_cast<int>(k - lo + 1);
            break;
        case OP_GT:
            from = static_cast<int>(k - lo + 2);
            to = last;
            break;
        default:
            from = static_cast<int>(k - lo + 1);
            to = last;
            break; // OP_GE
        }
        if (from < 0) from = 0;
        if (to > last) to = last;
        for (int e = from; e <= to; e++)
            if (!table[e]) table[e] = c;
    }
    // The head is made only now, so a run rejected above is left as it was.
    Cmd* copy = make_switch_head(f);
    // Slots naming f move to its copy, and unclaimed slots go to after.
    for (int e = 0; e <= last; e++) {
        if (table[e] == f)
            table[e] = copy;
        else if (!table[e])
            table[e] = after;
    }
    f->kind = CMD_NSWITCH;
    f->table = table;
    f->table_base = static_cast<int>(lo - 1);
    f->table_size = last;
}

// Finds runs of at least three consecutive statements with the same switch key and the same tested
// variable, and turns each run into a switch; scanning resumes after the run, so a statement joins
// at most one run.
static void detect_switches(Cmd* first) {
    Cmd* c = first;
    while (c) {
        int key = switch_key(c);
        if (!key) {
            c = c->next;
            continue;
        }
        int n = 1;
        Cmd* p = c->next;
        while (p && switch_key(p) == key && p->fast_var == c->fast_var) {
            n++;
            p = p->next;
        }
        if (n >= 3) {
            if (key == 12)
                build_num_switch(c, n);
            else
                build_char_switch(c, n);
        }
        c = p;
    }
}

// Ends a block given by its last statement: it sets terminal flags and if exits, gives each
// untested condition its fast test, then looks for switches and returns the first statement.
Cmd* finish_block(Cmd* list) {
    if (!list) return nullptr;
    Cmd* first = list->head ? list->head : list;
    for (Cmd* c = first; c; c = c->next) {
        if (c->kind == CMD_IF) {
            // alt holds the chain's last statement from link_if_chain; its next is the statement
            // after the chain, and an if with nothing after it is terminal.
            c->alt = c->alt ? c->alt->next : nullptr;
            if (!c->alt) c->flags |= CMDF_TERM;
        } else if (c->kind == CMD_EXPR) {
            Arg* e = c->expr ? c->expr : c->cond;
            if (e && (e->op == OP_RETURN ||
                      (e->op == OP_ITEM && operand_type(item_operand(e)) == A_CMD)))
                c->flags |= CMDF_TERM;
        }
        // The list's last statement is terminal, and the walk stops there even if its next is set.
        if (c == list || !c->next) c->flags |= CMDF_TERM;
        // Fast tests come after the terminal flags, which optimize_cond reads, and before
        // detect_switches, which reads the fast tests.
        if (c->cond && !fast_type(c)) optimize_cond(c, 1, c->kind == CMD_EXPR);
        if (c == list) break;
    }
    detect_switches(first);
    return first;
}

// ---- condition analysis ----

// Fast test of a match or substitution on a plain variable with a constant string.
static int pattern_fast_test(Cmd* c, Arg* n, bool under_and, bool under_or, bool flip, int which) {
    // The subject must be a plain variable and the pattern a compiled one with a constant short
    // string; global matches other than substitutions are left to full evaluation.
    if (!plain_variable(match_subject(n)) || operand_type(match_pattern(n)) != A_SPAT)
        return FT_EVAL;
    Spat* spat = match_pattern(n).spat;
    bool subst = n->op == OP_SUBST || n->op == OP_NSUBST;
    if (!spat || !spat->short_str || (!subst && (spat->flags & PF_GLOBAL))) return FT_EVAL;
    c->fast_var = match_subject(n).stab;
    c->fast_str = str_dup(spat->short_str);
    c->fast_len = spat->short_len;
    int m = (n->op == OP_MATCH && (spat->flags & PF_WHOLE) && !(spat->flags & PF_ONCE))
                ? CMDF_HIT_SURE
                : 0;
    // Except for a plain substitution, the constant moves from the pattern to the fast test.
    if (n->op != OP_SUBST) {
        str_free(spat->short_str);
        spat->short_str = nullptr;
        spat->short_len = 0;
    }
    if (n->op == OP_NMATCH || n->op == OP_NSUBST) c->flags |= CMDF_NEGATE;
    bool negate = c->flags & CMDF_NEGATE;
    // With neither && nor || above, a sure miss is added. Under ||, a negated test keeps only a
    // sure miss and a plain one only its sure hit; under &&, a plain test keeps only a sure miss
    // and a negated one only its sure hit.
    if (!under_and) {
        if (!under_or)
            m |= CMDF_MISS_SURE;
        else if (negate)
            m = CMDF_MISS_SURE;
        else
            m &= ~CMDF_MISS_SURE;
    } else if (negate) {
        m &= ~CMDF_MISS_SURE;
    } else {
        m = (m & ~CMDF_HIT_SURE) | CMDF_MISS_SURE;
    }
    // If nothing is sure, the condition is evaluated in full.
    if (!(m & (CMDF_HIT_SURE | CMDF_MISS_SURE))) return FT_EVAL;
    c->flags |= m;
    // A fully sure plain match in the first half of a flip-flop needs no pattern, so the pattern
    // is freed and the operand emptied; otherwise the fast test keeps the pattern.
    if ((m & (CMDF_HIT_SURE | CMDF_MISS_SURE)) == (CMDF_HIT_SURE | CMDF_MISS_SURE) &&
        n->op == OP_MATCH && flip && which == 1) {
        free_spat(spat);
        match_pattern(n).ptr = nullptr;
        match_pattern(n).type = A_NULL;
    } else {
        c->fast_pat = spat;
    }
    return (spat->flags & PF_SCAN) ? FT_SCAN : FT_ANCHOR;
}

// Gives statement c a fast test for operand `which` of its condition, rewriting the condition
// where it can, and returns the chosen fast type; a flip-flop with both halves present recurses
// once for its second half.
int optimize_cond(Cmd* c, int which, bool is_expr) {
    if (!c) return which;
    if (!c->cond) {
        c->flags &= ~CMDF_COND;
        return 0;
    }
    Arg* cond = c->cond;

    // a && b; runs b when a holds; a || b; when a fails.
    if (is_expr && !c->expr && !(c->flags & CMDF_TERM) &&
        (cond->op == OP_AND || cond->op == OP_OR)) {
        // Example: `open(F) || die;` becomes a statement testing open(F), inverted, whose expr is
        // die. Only a statement that is not terminal and has no expr yet is split.
        wrap_operand(cond, 1);
        // Cleared before wrapping: a do BLOCK operand would carry it into its ITEM.
        Arg& other = cond_other(cond);
        other.type &= ~A_NOEVAL;
        wrap_operand(cond, 2);
        c->expr = other.arg;
        c->cond = cond_test(cond).arg;
        if (cond->op == OP_OR) c->flags ^= CMDF_INVERT;
        free_node(cond);
        cond = c->cond;
    }
    if (!(c->flags & CMDF_TERM)) {
        // Each leading ! is removed and toggles the invert flag, so !!$x tests $x uninverted.
        while (cond->op == OP_NOT && cond->count >= 1) {
            wrap_operand(cond, 1);
            Arg* inner = item_operand(cond).arg;
            free_node(cond);
            cond = c->cond = inner;
            c->flags ^= CMDF_INVERT;
        }
    }
    // A condition node with no operands has nothing to test directly.
    if (cond->count == 0) {
        set_fast_type(c, FT_EVAL);
        return FT_EVAL;
    }

    // Find the tested operand, descending through and/or/flip-flop chains.
    bool under_and = false, under_or = false, flip = false;
    Arg* n = cond;
    Arg* flip_node = nullptr;
    int slot = which;
    // Descends operand `which` of the top node and operand 1 below it, recording whether an &&, ||
    // or flip-flop was passed; it stops at an operand that is not an expression.
    while (n->op == OP_AND || n->op == OP_OR || n->op == OP_FLIP) {
        if (n->op == OP_AND)
            under_and = true;
        else if (n->op == OP_OR)
            under_or = true;
        else {
            flip = true;
            flip_node = n;
        }
        if (slot > n->count || operand_type(n[slot]) != A_EXPR) break;
        n = n[slot].arg;
        slot = 1;
    }
    // A test under both && and || has no sureness to keep, so 0 is returned and the fast type is
    // left unchanged.
    if (under_and && under_or) return 0;
    if (slot > n->count) slot = n->count;
    Arg* s = &n[slot];
    bool chain = under_and || under_or || flip;
    int type = FT_EVAL;

    if (s->flags & (AF_PREFIX | AF_POSTFIX)) {
        // The value of a lone $i++ is not used: make it a prefix increment.
        if (is_expr && !c->expr && !(c->flags & CMDF_TERM) && cond->op == OP_ITEM &&
            (s->flags & AF_POSTFIX)) {
            s->flags = static_cast<uint16_t>((s->flags & ~AF_POSTFIX) | AF_PREFIX);
        }
        set_fast_type(c, FT_EVAL);
        return FT_EVAL;
    }
    // Under && a hit does not settle the whole condition, and under || a miss does not, so that
    // sureness is dropped.
    int sure = (under_and ? 0 : CMDF_HIT_SURE) | (under_or ? 0 : CMDF_MISS_SURE);
    int t = operand_type(*s);
    switch (n->op) {
    case OP_ITEM:
    case OP_FLIP:
    case OP_AND:
    case OP_OR:
        // A constant decides the test at compile time; outside a chain the condition is freed and
        // only the fast type remains.
        if (t == A_LITERAL) {
            c->fast_str = str_dup(s->str);
            type = str_truth(s->str) ? FT_TRUE : FT_FALSE;
            c->flags |= sure;
            if (!chain) {
                free_arg(cond);
                c->cond = cond = nullptr;
            }
        } else if (t == A_STAB || t == A_LVAL) {
            c->fast_var = s->stab;
            type = FT_VAR;
            c->flags |= sure;
            if (!chain) {
                // The operand's pointer is cleared before the condition is freed, as fast_var now
                // holds that variable.
                s->ptr = nullptr;
                free_arg(cond);
                c->cond = cond = nullptr;
            }
        }
        break;
    case OP_MATCH:
    case OP_NMATCH:
    case OP_SUBST:
    case OP_NSUBST:
        type = pattern_fast_test(c, n, under_and, under_or, flip, which);
        break;
    case OP_SEQ:
    case OP_SNE:
    case OP_SLT:
    case OP_SGT:
        // Example: $x eq "ab" under && keeps only a sure miss, since a hit leaves the rest of the
        // chain to run; ne, lt and gt are marked negated.
        if (plain_variable(left_operand(n)) && right_operand(n).type == A_LITERAL) {
            c->fast_var = left_operand(n).stab;
            Str* k = right_operand(n).str;
            str_get(k); // a numeric constant gets its text form to compare against
            c->fast_str = str_dup(k);
            c->fast_len = static_cast<int>(c->fast_str->len + 1);
            int o;
            bool negate = n->op != OP_SEQ;
            if (n->op == OP_SEQ)
                o = CMDF_HIT_SURE | CMDF_MISS_SURE;
            else if (n->op == OP_SNE)
                o = CMDF_NEGATE | CMDF_HIT_SURE | CMDF_MISS_SURE;
            else
                o = CMDF_NEGATE | CMDF_HIT_SURE;
            // Under && a negated test loses its sure miss and a plain one its sure hit; under ||
            // it is the reverse.
            if (under_and)
                o &= negate ? ~CMDF_MISS_SURE : ~CMDF_HIT_SURE;
            else if (under_or)
                o &= negate ? ~CMDF_HIT_SURE : ~CMDF_MISS_SURE;
            if (o & (CMDF_HIT_SURE | CMDF_MISS_SURE)) {
                type = FT_STREQ;
                c->flags |= o;
            }
        }
        break;
    case OP_EQ:
    case OP_NE:
    case OP_LE:
    case OP_GE:
    case OP_LT:
    case OP_GT:
        if (plain_variable(left_operand(n)) && right_operand(n).type == A_LITERAL) {
            c->fast_var = left_operand(n).stab;
            Str* k = right_operand(n).str;
            if (opt_w && !k->num_ok && !looks_like_number(k))
                warning("Possible use of == on string value");
            // The constant is stored in numeric form and the operator in fast_len, which
            // build_num_switch reads to fill its table.
            c->fast_str = str_from_num(str_num(k));
            c->fast_len = n->op;
            if (!under_and && !under_or)
                c->flags |= CMDF_HIT_SURE | CMDF_MISS_SURE;
            else if (under_or)
                c->flags |= CMDF_HIT_SURE;
            else
                c->flags |= CMDF_MISS_SURE;
            type = FT_NUMCMP;
        }
        break;
    case OP_ASSIGN: {
        // The read and chop tests decide the whole condition: not inside a chain.
        const Arg& target = assign_target(n);
        // Only `$_ = <FH>` alone in the condition becomes a read test; the read may be written
        // bare or wrapped in an item node.
        if (chain || !plain_variable(target) || target.stab != stab_lookup("_", 1)) break;
        const Arg& value = assign_value(n);
        Stab* handle = nullptr;
        if (operand_type(value) == A_READ)
            handle = value.stab;
        else if (operand_type(value) == A_EXPR && value.arg->op == OP_ITEM &&
                 operand_type(item_operand(value.arg)) == A_READ)
            handle = item_operand(value.arg).stab;
        if (!handle) break;
        c->fast_var = handle;
        type = FT_READ;
        // For the argument-files handle the assignment is kept in the condition.
        if (!is_argv_handle(handle)) {
            free_arg(cond);
            c->cond = cond = nullptr;
        }
        break;
    }
    case OP_CHOP:
        if (!chain && plain_variable(assign_target(n))) {
            c->fast_var = assign_target(n).stab;
            type = FT_CHOP;
            // The chopped variable is detached before the condition is freed, as fast_var now
            // holds it.
            assign_target(n).ptr = nullptr;
            free_arg(cond);
            c->cond = cond = nullptr;
        }
        break;
    default:
        break;
    }

    set_fast_type(c, type);
    if (flip) c->flags |= CMDF_FLIP;
    if (!flip) return type;
    // A flip-flop node with fewer than four operands is not split again; the split below sets its
    // count to 2.
    if (which == 1 && flip_node->count < 4) return type;
    if (which == 1 && flip_node->count >= 4) {
        // Both halves of the flip-flop get a statement copy holding their own fast test.
        Cmd* start = zeroed_cmd();
        Cmd* end = zeroed_cmd();
        *start = *c;
        *end = *c;
        end->flags &= ~CMDF_FASTMASK;
        flip_start_test(flip_node).ptr = start;
        flip_end_test(flip_node).ptr = end;
        flip_node->count = 2;
        return optimize_cond(end, 2, is_expr);
    }
    // In the second half a test left unoptimized is marked FT_UNFLIP instead of FT_EVAL.
    if (type == FT_EVAL) set_fast_type(c, FT_UNFLIP);
    return type;
}

// Rewrites a loop whose condition is a single item: a handle read becomes FT_READ, an indirect
// read FT_INDREAD, and a glob an assignment to the loop variable.
void optimize_while(Cmd* c) {
    Arg* cond = c->cond;
    if (!cond || cond->op != OP_ITEM) return;
    Arg& read = item_operand(cond);
    int t = operand_type(read);
    if (t == A_READ) {
        Stab* handle = read.stab;
        set_fast_type(c, FT_READ);
        c->fast_var = handle;
        // Reading the argument files keeps an explicit `$_ = <ARGV>` assignment; other handles
        // drop the condition and keep only the FT_READ test.
        if (is_argv_handle(handle)) {
            c->cond =
                mark_lvalue(new_op_node(OP_ASSIGN, 2, new_item(A_LVAL, stab_lookup("_", 1)), cond));
        } else {
            read.ptr = nullptr;
            free_arg(cond);
            c->cond = nullptr;
        }
    } else if (t == A_INDREAD) {
        set_fast_type(c, FT_INDREAD);
        c->fast_var = read.stab;
        read.ptr = nullptr;
        free_arg(cond);
        c->cond = nullptr;
    } else if (t == A_GLOB) {
        // A glob goes into the foreach variable when the loop is FT_ARRAY, otherwise into $_; the
        // fast type is then cleared so the assignment is evaluated.
        Stab* var = fast_type(c) == FT_ARRAY ? c->fast_var : stab_lookup("_", 1);
        c->cond = mark_lvalue(new_op_node(OP_ASSIGN, 2, new_item(A_LVAL, var), cond));
        c->flags &= ~CMDF_FASTMASK;
    }
}

// A `next` statement directly in the loop body whose label (if any) is the loop's.
static bool next_for_loop(const Cmd* s, const Cmd* loop) {
    // A `next` with no label, or with a literal label equal to the loop's, belongs to this loop;
    // an unlabeled loop matches no labeled next.
    if (s->kind != CMD_EXPR || !s->expr || s->expr->op != OP_NEXT) return false;
    const Arg* e = s->expr;
    if (e->count == 0 || operand_type(jump_label(e)) == A_NULL) return true;
    if (operand_type(jump_label(e)) != A_LITERAL || !loop->label) return false;
    return strcmp(str_get(jump_label(e).str), loop->label) == 0;
}

// Points the jumps of one statement list at `target`; returns its last statement.
static Cmd* retarget_list(Cmd* first, Cmd* loop, Cmd* target) {
    // Walks until a null next. It turns this loop's next statements into CMD_NEXT jumps to target,
    // and gives target to ifs with no exit and to empty switch slots, the ones left pointing past
    // the end of the list.
    Cmd* last = first;
    for (Cmd* s = first; s; s = s->next) {
        last = s;
        if (next_for_loop(s, loop)) {
            free_arg(s->expr);
            s->kind = CMD_NEXT;
            s->alt = target;
            s->body = nullptr;
        } else if (s->kind == CMD_IF && !s->alt) {
            s->alt = target;
        } else if ((s->kind == CMD_CSWITCH || s->kind == CMD_NSWITCH) && s->table) {
            for (int i = 0; i <= s->table_size; i++)
                if (!s->table[i]) s->table[i] = target;
        }
    }
    return last;
}

// Closes a loop body into a ring: the body, then the continue block if any, then a closing
// statement t that points back to the body. t is a copy of the loop statement with its test
// inverted and `last` as its expr, so it ends the loop when the condition fails.
Cmd* finish_loop(Cmd* c) {
    if (!c) return c;
    if (c->cond && !fast_type(c)) optimize_cond(c, 1, c->kind == CMD_EXPR);
    optimize_while(c);
    if (!c->body) return c;
    Cmd* t = zeroed_cmd();
    Cmd* body = c->body;
    Cmd* cont = c->alt ? (c->alt->head ? c->alt->head : c->alt) : nullptr;
    // Jumps in the body go to the continue block when there is one, otherwise straight to t; jumps
    // in the continue block go to t.
    Cmd* last = retarget_list(body, c, cont ? cont : t);
    if (cont) {
        last->next = cont;
        last = retarget_list(cont, c, t);
    }
    last->next = t;
    // Without a continue block, the loop's alt is t itself.
    if (!c->alt) c->alt = t;
    *t = *c;
    t->kind = CMD_EXPR;
    t->flags ^= CMDF_INVERT;
    t->next = body;
    t->head = body;
    t->expr = new_op_node(OP_LAST, 0);
    t->body = nullptr;
    t->table = nullptr;
    return c;
}

// ---- freeing ----

void free_cmd_list(Cmd* list) {
    // Frees a list given by its first statement, walking until a null next or back to the first,
    // so loop rings end. The first record is freed last because the walk compares against it.
    if (!list) return;
    if (list->head != list) warning("Malformed cmd links\n");
    Cmd* first = list;
    Cmd* c = first;
    do {
        Cmd* next = c->next;
        // A loop statement does not free its label, constant or condition: finish_loop's closing
        // statement is a copy sharing those pointers and frees them with the body ring.
        if (c->kind != CMD_WHILE) {
            free(c->label);
            if (c->fast_str) str_free(c->fast_str);
            if (c->cond) free_arg(c->cond);
        }
        c->label = nullptr;
        c->fast_str = nullptr;
        c->cond = nullptr;
        switch (c->kind) {
        case CMD_EXPR:
            if (c->expr) free_arg(c->expr);
            c->expr = nullptr;
            break;
        case CMD_IF:
        case CMD_ELSE:
            free_cmd_list(c->body);
            break;
        case CMD_WHILE:
        case CMD_BLOCK:
            // A loop body is circular and holds the continue part; otherwise the continue
            // part (or the increment of a three-part for) is a list of its own.
            if (c->body)
                free_cmd_list(c->body);
            else if (c->alt)
                free_cmd_list(c->alt->head ? c->alt->head : c->alt);
            if (c->kind == CMD_BLOCK && c->body && c->alt)
                free_cmd_list(c->alt->head ? c->alt->head : c->alt);
            break;
        case CMD_CSWITCH:
        case CMD_NSWITCH:
            free(c->table);
            break;
        default:
            break;
        }
        if (c != first) free(c);
        c = next;
    } while (c && c != first);
    free(first);
}

// ---- debug dump ----

static const char* const kind_names[] = {"NULL", "IF",   "ELSE",  "WHILE",   "BLOCK",
                                         "EXPR", "NEXT", "ELSIF", "CSWITCH", "NSWITCH"};
// Names indexed by fast type; dump_one prints "?" for values of 16 and above.
static const char* const fast_names[] = {"FALSE",  "TRUE", "VAR",     "ANCHOR", "STREQ", "SCAN",
                                         "READ",   "EVAL", "UNFLIP",  "CHOP",   "ARRAY", "INDREAD",
                                         "NUMCMP", "13",   "DBCHECK", "15"};

static void dump_list(std::string& out, Cmd* first, int depth);

// Appends one line per statement, indented two spaces per depth: kind, label, fast type when
// conditional, set flags, tested variable, constant, condition and expression. Bodies of kinds
// CMD_IF through CMD_BLOCK follow one level deeper.
static void dump_one(std::string& out, Cmd* c, int depth) {
    out.append(depth * 2, ' ');
    out += c->kind < 10 ? kind_names[c->kind] : "?";
    if (c->label) out += std::string(" label=") + c->label;
    if (c->flags & CMDF_COND) {
        int ft = fast_type(c);
        out += std::string(" ft=") + (ft < 16 ? fast_names[ft] : "?");
    }
    static const struct {
        int bit;
        const char* name;
    } bits[] = {{CMDF_NEGATE, "NEGATE"}, {CMDF_MISS_SURE, "MISS"}, {CMDF_HIT_SURE, "HIT"},
                {CMDF_LOOP, "LOOP"},     {CMDF_INVERT, "INVERT"},  {CMDF_FLIP, "FLIP"},
                {CMDF_TERM, "TERM"},     {CMDF_DBLINE, "DBLINE"}};
    for (const auto& b : bits)
        if (c->flags & b.bit) out += std::string(" ") + b.name;
    if (c->fast_var) out += std::string(" var=") + stab_name(c->fast_var);
    if (c->fast_str && fast_type(c) != FT_ARRAY)
        out += std::string(" str=\"") + str_get(c->fast_str) + "\"";
    if (c->cond) out += " cond=" + dump_arg(c->cond);
    if (c->kind == CMD_EXPR && c->expr) out += " expr=" + dump_arg(c->expr);
    if (c->kind == CMD_CSWITCH || c->kind == CMD_NSWITCH)
        out += " base=" + std::to_string(c->table_base) + " size=" + std::to_string(c->table_size);
    out += '\n';
    if (c->kind >= CMD_IF && c->kind <= CMD_BLOCK && c->body) dump_list(out, c->body, depth + 1);
}

// Stops at a null next or on returning to the first statement, so a loop ring prints once.
static void dump_list(std::string& out, Cmd* first, int depth) {
    Cmd* c = first;
    do {
        dump_one(out, c, depth);
        c = c->next;
    } while (c && c != first);
}

// Returns a strdup copy that the caller must free; a null list gives an empty string.
char* dump_cmd_tree(Cmd* list) {
    std::string out;
    if (list) dump_list(out, list, 0);
    return strdup(out.c_str());
}
