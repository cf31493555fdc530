// Scanning of patterns, substitutions and transliterations into their operands (Spat). A
// constant pattern is compiled at once; one that names variables keeps a run-time
// expression and is compiled when it runs. Every Spat is linked into its package's list so
// that reset can make match-once patterns match again.
#include "front/spat.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "front/lexer.h"
#include "regex/fbm.h"
#include "regex/rx.h"
#include "tree/arg.h"
#include "tree/define.h"

// Backslash escapes kept in a pattern body; every other backslash is dropped.
static constexpr const char PATTERN_KEEP[] = "\\.^$@dDwWsSbB+*?|()-nrtfeaxc0123456789[{]}";

// Every pattern not yet freed, consulted only once one was freed.
static std::unordered_set<const Spat*> live_spats;
// Until the first free_spat, spat_if_alive returns its argument without looking in the set.
static bool spat_freed;

// Null stays null. After any free, a pointer no longer in live_spats gives null.
Spat* spat_if_alive(Spat* spat) {
    if (!spat || !spat_freed) return spat;
    return live_spats.count(spat) ? spat : nullptr;
}

// The Spat starts zeroed, and out of memory ends the process with status 1. It is pushed at the
// head of the current package's list, or of main's when there is no package, so each list runs
// newest first. With neither table it is in no list.
Spat* new_spat() {
    Spat* spat = static_cast<Spat*>(calloc(1, sizeof(Spat)));
    if (!spat) {
        fputs("Out of memory!\n", stderr);
        exit(1);
    }
    live_spats.insert(spat);
    Hash* table = cur_package ? cur_package : main_table;
    if (table) {
        spat->next = table->patterns;
        table->patterns = spat;
    }
    return spat;
}

// Walks through the link pointers, so unlinking the head and a later entry work the same way; true
// when spat was found and removed.
static bool unlink_from(Hash* table, Spat* spat) {
    if (!table) return false;
    for (Spat** p = &table->patterns; *p; p = &(*p)->next) {
        if (*p == spat) {
            *p = spat->next;
            return true;
        }
    }
    return false;
}

// Every package table is the hash slot of a symbol "_NAME" in main.
static void unlink_everywhere(Spat* spat) {
    // Tries the current package and main first. Otherwise it searches every package table held by
    // a glob in main whose name starts with '_', and stops at the first table that had the Spat.
    if (unlink_from(cur_package, spat) || unlink_from(main_table, spat) || !main_table ||
        !main_table->buckets)
        return;
    for (int b = 0; b <= main_table->max; b++) {
        for (HashEntry* e = main_table->buckets[b]; e; e = e->next) {
            if (e->key[0] != '_' || !str_is_glob(e->value)) continue;
            Hash* h = stab_body(e->value)->hash;
            if (h && h->coeff_count == 0 && unlink_from(h, spat)) return;
        }
    }
}

// Called first in free_spat, before any part of the Spat is released.
void (*spat_free_hook)(Spat* spat);

// Null is ignored. Marking spat_freed makes every later spat_if_alive check the set.
void free_spat(Spat* spat) {
    if (!spat) return;
    if (spat_free_hook) spat_free_hook(spat);
    live_spats.erase(spat);
    spat_freed = true;
    free_arg(spat->runtime);
    free_arg(spat->repl);
    str_free(spat->short_str);
    if (spat->regexp) rx_free(spat->regexp);
    unlink_everywhere(spat);
    free(spat);
}

// A fresh `$_` item, the target given to every match, substitution and transliteration node built
// here.
static Arg* default_target() {
    return new_item(A_STAB, stab_lookup("_", STAB_ADD));
}

// A `$` reference counts when the byte after it is none of `stops`.
static bool is_var_ref(const char* p, const char* stops) {
    // Example with stops "|)": "$x" counts, while "$)" and "$|" do not. The p[1] test keeps strchr
    // from matching the terminator.
    return p[0] == '$' && p[1] && !strchr(stops, p[1]);
}

// Creates the symbols a run-time pattern names, starting at the first reference `p`.
static void create_pattern_symbols(const char* p, const char* end, bool subst) {
    // p is the reference that first_var_ref found, and the first '$' or '@' at p always counts as
    // a reference. After that, escaped bytes are skipped and stop bytes apply. A $name creates its
    // symbol; a later @name does only for ARGV, ENV, SIG or INC. An empty name creates nothing.
    char name[TOKEN_TEXT_SIZE];
    bool first = true;
    while (p < end && *p) {
        if (*p == '\\' && p + 1 < end) {
            p += 2;
            continue;
        }
        bool dollar = subst ? is_var_ref(p, "|") : is_var_ref(p, "|)");
        if (first) dollar = *p == '$';
        if (dollar || *p == '@') {
            char sigil = *p;
            const char* after = scan_ident(const_cast<char*>(p), const_cast<char*>(end), name);
            if (name[0]) {
                if (sigil == '$' || first) {
                    stab_lookup(name, STAB_ADD);
                } else if (!strcmp(name, "ARGV") || !strcmp(name, "ENV") || !strcmp(name, "SIG") ||
                           !strcmp(name, "INC")) {
                    stab_lookup(name, STAB_ADD);
                }
            }
            first = false;
            // Moving at least one byte keeps the loop going when scan_ident consumed nothing.
            p = after > p ? after : p + 1;
            continue;
        }
        p++;
    }
}

// The first variable reference of a pattern body, or null when it is constant.
static const char* first_var_ref(const char* body, const char* end, bool subst) {
    // Skips each escaped byte, and any '@' counts. Example: in "a\$b$c" the escaped '$' is passed
    // over and the result points at "$c".
    for (const char* p = body; p < end; p++) {
        if (*p == '\\') {
            p++;
            continue;
        }
        if (subst ? is_var_ref(p, "|") : is_var_ref(p, "|)")) return p;
        if (*p == '@') return p;
    }
    return nullptr;
}

// The pattern becomes a double-quoted ITEM holding a copy of the body, so the caller may free body
// afterwards.
static void make_runtime(Spat* spat, Str* body, const char* ref, bool subst) {
    spat->runtime = new_op_node(OP_ITEM, 1);
    item_operand(spat->runtime).type = A_DOUBLEQUOTE;
    item_operand(spat->runtime).str = str_dup(body);
    create_pattern_symbols(ref, body->ptr + body->len, subst);
}

// Case folding comes from PF_FOLD, so every modifier must be read before this runs.
static void compile_constant(Spat* spat, Str* body) {
    spat->regexp = rx_compile(body->ptr, body->ptr + body->len, spat->flags & PF_FOLD);
}

// '?' marks a match-once pattern that reset re-arms; "m" takes the next byte as the delimiter.
// With a single-quote delimiter the body is never scanned for variables. An unterminated body
// reports an error, leaves token_value.arg null and returns the position where copying stopped.
char* scanpat(char* pos) {
    Str* body = str_new(0);
    Spat* spat = new_spat();
    char delim;
    switch (*pos) {
    case '/':
        delim = '/';
        break;
    case '?':
        delim = '?';
        spat->flags |= PF_ONCE;
        break;
    case 'm':
        delim = *++pos;
        break;
    default:
        fatal_error("panic: scanpat");
    }
    const char* s = str_copy_until(body, pos + 1, buffer_end, delim, PATTERN_KEEP);
    if (s >= buffer_end) {
        str_free(body);
        compile_error("Search pattern not terminated");
        token_value.arg = nullptr;
        return const_cast<char*>(s);
    }
    char* p = const_cast<char*>(s) + 1;
    // The modifiers i, o and g may come in any order and may repeat.
    for (;; p++) {
        if (*p == 'i') {
            fold_used = 1;
            spat->flags |= PF_FOLD;
        } else if (*p == 'o') {
            spat->flags |= PF_KEEP;
        } else if (*p == 'g') {
            spat->flags |= PF_GLOBAL;
        } else {
            break;
        }
    }
    const char* ref =
        delim == '\'' ? nullptr : first_var_ref(body->ptr, body->ptr + body->len, false);
    if (ref) {
        make_runtime(spat, body, ref, false);
    } else {
        // Copied before the prefix scan so that, under /i, a partial prefix can be undone. A
        // prefix that is the whole unanchored pattern keeps its fast search. Otherwise, with
        // folding, the flags and fields go back to their earlier values, but the list link in
        // place now is kept.
        Spat saved = *spat;
        spat_const_prefix(spat, body->ptr, body->len);
        if ((spat->flags & PF_WHOLE) && (spat->flags & PF_SCAN)) {
            fbm_prepare(spat->short_str, spat->flags & PF_FOLD);
            compile_constant(spat, body);
        } else {
            if (spat->flags & PF_FOLD) {
                str_free(spat->short_str);
                Spat* next = spat->next;
                *spat = saved;
                spat->next = next;
            }
            if (spat->short_str) fbm_prepare(spat->short_str, spat->flags & PF_FOLD);
            compile_constant(spat, body);
            spat_optimize(spat);
        }
    }
    str_free(body);
    token_value.arg = new_match_node(OP_MATCH, default_target(), spat);
    return p;
}

// The closing byte of an opening bracket (a space closes with a space).
static char closing_of(char d) {
    // Example: '{' closes with '}', '#' with '#', and a space with a space. The d test keeps a NUL
    // from matching the terminator of open.
    static constexpr char open[] = "([{< ";
    static constexpr char close[] = ")]}> ";
    const char* at = strchr(open, d);
    return at && d ? close[at - open] : d;
}

// A replacement that names the match ($`, $', $&, $+, $<digit>, ${<digit>) must be
// evaluated for each match.
static bool names_match(Str* text) {
    // Example: "$&" and "${1}" name the match, while "$x" does not. A '$' in the last byte is not
    // checked.
    const char* p = text->ptr;
    const char* end = p + text->len;
    for (; p + 1 < end; p++) {
        if (*p != '$') continue;
        char c = p[1];
        if (c == '`' || c == '\'' || c == '&' || c == '+' || (c >= '0' && c <= '9')) return true;
        if (c == '{' && p + 2 < end && p[2] >= '0' && p[2] <= '9') return true;
    }
    return false;
}

// The pattern half uses the same rules as scanpat. For s/a/b/ the replacement scan starts on the
// middle '/', which serves as its opening delimiter. For s{a}{b} it starts at the byte after the
// '}'. LIT_NOT_TERM keeps a '<' there from being read as a <> operator.
char* scan_subst(char* pos) {
    char d = *pos;
    char close = closing_of(d);
    Str* body = str_new(0);
    Spat* spat = new_spat();
    const char* s = str_copy_until(body, pos + 1, buffer_end, close, PATTERN_KEEP);
    if (s >= buffer_end) {
        str_free(body);
        compile_error("Substitution pattern not terminated");
        token_value.arg = nullptr;
        return const_cast<char*>(s);
    }
    const char* ref = first_var_ref(body->ptr, body->ptr + body->len, true);
    if (ref)
        make_runtime(spat, body, ref, true);
    else
        spat_const_prefix(spat, body->ptr, body->len);

    char* start = close == d ? const_cast<char*>(s) : const_cast<char*>(s) + 1;
    char* p = scan_literal(start, LIT_NOT_TERM);
    if (p >= buffer_end && !token_value.arg) {
        str_free(body);
        compile_error("Substitution replacement not terminated");
        token_value.arg = nullptr;
        return p;
    }
    Arg* repl = token_value.arg;
    spat->repl = repl;
    // Marks the replacement constant when it is single-quoted, or double-quoted without match
    // variables. So "s/a/$x/" keeps PF_CONSTREPL, while "s/a/$1/" does not have it.
    if (repl) {
        int type = item_operand(repl).type & A_MASK;
        if (type == A_LITERAL) {
            spat->flags |= PF_CONSTREPL;
        } else if (type == A_DOUBLEQUOTE) {
            spat->flags |= PF_CONSTREPL;
            if (names_match(item_operand(repl).str)) spat->flags &= ~PF_CONSTREPL;
        }
    }
    for (;;) {
        // Each 'e' retypes a double-quoted replacement as literal text and wraps it in an OP_EVAL,
        // so the text is evaluated as code; a second 'e' wraps the eval again.
        if (*p == 'e') {
            if (spat->repl && (item_operand(spat->repl).type & A_MASK) == A_DOUBLEQUOTE) {
                Arg& text = item_operand(spat->repl);
                text.type = static_cast<uint16_t>((text.type & ~A_MASK) | A_LITERAL);
            }
            spat->repl = new_op_node(OP_EVAL, 2, spat->repl, nullptr, nullptr);
            spat->flags &= ~PF_CONSTREPL;
        } else if (*p == 'g') {
            spat->flags |= PF_GLOBAL;
        } else if (*p == 'i') {
            fold_used = 1;
            spat->flags |= PF_FOLD;
            // Under /i a prefix that is not scanned for (an anchored one) is dropped.
            if (!(spat->flags & PF_SCAN)) {
                str_free(spat->short_str);
                spat->short_str = nullptr;
                spat->short_len = 0;
            }
        } else if (*p == 'o') {
            spat->flags |= PF_KEEP;
        } else {
            break;
        }
        p++;
    }
    // The fast search is prepared only after the modifiers are read, so it knows whether to fold.
    if (spat->short_str && (spat->flags & PF_SCAN))
        fbm_prepare(spat->short_str, spat->flags & PF_FOLD);
    // Only a constant pattern is compiled here; a run-time one waits until it runs.
    if (!spat->runtime) {
        compile_constant(spat, body);
        spat_optimize(spat);
    }
    token_value.arg = new_match_node(OP_SUBST, default_target(), spat);
    str_free(body);
    return p;
}

// Takes the Str out of the ITEM node a transliteration list was scanned into.
static Str* take_list(Arg* item) {
    // The Str is detached and the item retyped A_NULL before free_arg, so freeing the node leaves
    // the string alive. A null item or null string gives an empty Str.
    if (!item) return str_new(0);
    Str* s = item_operand(item).str;
    item_operand(item).str = nullptr;
    item_operand(item).type = A_NULL;
    free_arg(item);
    return s ? s : str_new(0);
}

// to is a working table: -1 means unmapped, -2 delete, and anything else is the target byte. The
// node is built first so each error path can free it.
char* scan_trans(char* pos) {
    Arg* node = mark_lvalue(new_op_node(OP_TRANS, 2, default_target(), nullptr, nullptr));
    TransTable* trans = static_cast<TransTable*>(calloc(1, sizeof(TransTable)));
    int16_t* table = trans->to;
    trans_table(node).type = A_NULL;
    trans_table(node).ptr = trans;

    char open = *pos; // a list that runs over lines replaces the line under pos
    char* p = scan_literal(pos, LIT_TRANS);
    if (!token_value.arg) {
        compile_error("Translation pattern not terminated");
        token_value.arg = nullptr;
        free_arg(node);
        return p;
    }
    Str* search = take_list(token_value.arg);
    // After a list closed by its opening byte, as in tr/abc/xyz/, step back so the second scan
    // starts on the shared '/'. After a bracketed list it starts at p.
    char* start = p[-1] == open ? p - 1 : p;
    p = scan_literal(start, LIT_TRANS | LIT_NOT_TERM);
    if (!token_value.arg) {
        str_free(search);
        compile_error("Translation replacement not terminated");
        token_value.arg = nullptr;
        free_arg(node);
        return p;
    }
    Str* repl = take_list(token_value.arg);

    bool complement = false, del = false, squeeze = false;
    for (;; p++) {
        if (*p == 'c')
            complement = true;
        else if (*p == 'd')
            del = true;
        else if (*p == 's')
            squeeze = true;
        else
            break;
    }
    // len encodes the modifiers: 2 for d, 1 for s, 3 for both.
    trans_table(node).len = static_cast<int16_t>((del ? 2 : 0) + (squeeze ? 1 : 0));

    const unsigned char* s = reinterpret_cast<const unsigned char*>(search->ptr ? search->ptr : "");
    const unsigned char* r = reinterpret_cast<const unsigned char*>(repl->ptr ? repl->ptr : "");
    int n = search->len;
    int m = repl->len;
    if (!complement) {
        // An empty replacement without d maps the list onto itself, so bytes are only counted.
        if (m == 0 && !del) {
            r = s;
            m = n;
        }
        for (int i = 0; i < 256; i++)
            table[i] = -1;
        // The i-th search byte maps to the i-th replacement byte. Extra search bytes take the last
        // replacement byte, or -2 under d, and the first mapping of a byte wins. Example:
        // tr/abc/xy/ gives a→x, b→y, c→y, while tr/abc/xy/d deletes c.
        for (int i = 0; i < n; i++) {
            int j = i;
            if (j >= m) {
                if (del) {
                    if (table[s[i]] == -1) table[s[i]] = -2;
                    continue;
                }
                j = m - 1;
            }
            if (table[s[i]] == -1) table[s[i]] = r[j];
        }
    } else {
        // Search bytes are marked -1, and every other byte, still 0 from calloc, takes replacement
        // bytes in ascending byte order. After the list runs out, such bytes are deleted under d,
        // take the last replacement byte, or map to themselves when the list is empty.
        for (int i = 0; i < n; i++)
            table[s[i]] = -1;
        int k = 0;
        for (int v = 0; v < 256; v++) {
            if (table[v] != 0) continue;
            if (k < m)
                table[v] = r[k++];
            else if (del)
                table[v] = -2;
            else if (m > 0)
                table[v] = r[m - 1];
            else
                table[v] = static_cast<int16_t>(v);
        }
    }
    // A byte that maps keeps its target and is counted; an unmapped or deleted byte maps to itself
    // and is not counted.
    for (int c = 0; c < 256; c++) {
        trans->byte[c] = static_cast<uint8_t>(table[c] >= 0 ? table[c] : c);
        trans->counted[c] = table[c] >= 0;
    }
    str_free(search);
    str_free(repl);
    token_value.arg = node;
    return p;
}

// Any '|' means no prefix. A leading '^' is stripped and marks the pattern anchored. The walk
// copies literal bytes until a metacharacter, a class, digit or case escape, or a byte followed by
// *, ? or {0. Other escapes lose their backslash. Example: "^foo" gives "foo" without PF_SCAN;
// "ab*c" gives "a"; "a\.b" gives "a.b".
void spat_const_prefix(Spat* spat, const char* text, int len) {
    if (memchr(text, '|', len)) return;
    bool anchored = len > 0 && text[0] == '^';
    if (anchored) {
        text++;
        len--;
    }
    Str* p = str_from_text(len ? text : "", len);
    if (len == 0) p->len = 0;
    char* d = p->ptr;
    char* e = d + p->len;
    char* c = d;
    bool removed = false;
    while (c < e) {
        char ch = *c;
        if (strchr("$()+.[^|", ch)) break;
        if (ch == '{' && c + 1 < e && c[1] >= '0' && c[1] <= '9') break;
        if (ch == '\\') {
            if (c + 1 >= e || strchr("wWbB0123456789sSdDlLuUExc", c[1])) break;
            memmove(c, c + 1, static_cast<size_t>(e - c - 1));
            e--;
            *e = 0;
            removed = true;
            switch (*c) {
            case 'n':
                *c = '\n';
                break;
            case 't':
                *c = '\t';
                break;
            case 'f':
                *c = '\f';
                break;
            case 'r':
                *c = '\r';
                break;
            case 'e':
                *c = 27;
                break;
            case 'a':
                *c = 7;
                break;
            default:
                break;
            }
        }
        // an optional byte is not part of the prefix
        if (c + 1 < e && (c[1] == '*' || c[1] == '?' || (c[1] == '{' && c + 2 < e && c[2] == '0')))
            break;
        c++;
    }
    int taken = static_cast<int>(c - d);
    if (taken == 0) {
        str_free(p);
        return;
    }
    p->ptr[taken] = 0;
    p->len = static_cast<size_t>(taken);
    p->useful = 100;
    // PF_WHOLE only when the walk reached the end, no backslash was removed, and every byte was
    // taken: "abc" qualifies, while "a\.b" does not.
    if (!removed && c == e && taken == len) spat->flags |= PF_WHOLE;
    if (!anchored) spat->flags |= PF_SCAN;
    str_free(spat->short_str);
    spat->short_str = p;
    // short_len is capped at 255 to fit its byte.
    spat->short_len = static_cast<uint8_t>(taken > 255 ? 255 : taken);
}

// Without a prefix of its own, the Spat takes the regexp's start_str when there is no must_str or
// the pattern is anchored, except for an anchored folded pattern. A must_str equal to the prefix
// is dropped from whichever side is not scanned. The must_str then replaces a missing prefix, or a
// shorter scanned one, and ownership moves from the regexp to the Spat.
void spat_optimize(Spat* spat) {
    Regexp* rx = spat->regexp;
    if (!rx) return;
    bool anchored = rx->anchor & ANCH_BOL;
    if (!spat->short_str && rx->start_str && (!rx->must_str || anchored)) {
        if (!anchored)
            spat->flags |= PF_SCAN;
        else if (spat->flags & PF_FOLD)
            return;
        spat->short_str = str_dup(rx->start_str);
        return;
    }
    if (!rx->must_str) return;
    if (spat->short_str && str_equal(spat->short_str, rx->must_str)) {
        if (spat->flags & PF_SCAN) {
            str_free(spat->short_str);
            spat->short_str = nullptr;
        } else {
            str_free(rx->must_str);
            rx->must_str = nullptr;
            return;
        }
    }
    if (!spat->short_str ||
        ((spat->flags & PF_SCAN) && str_length(spat->short_str) < str_length(rx->must_str))) {
        str_free(spat->short_str);
        spat->short_str = rx->must_str;
        rx->must_str = nullptr;
        spat->flags |= PF_SCAN;
    }
}

// reset with no letters: every match-once pattern of the package may match once again.
static void reset_patterns(Hash* table) {
    // Clears PF_USED on each Spat in the package's list.
    for (Spat* sp = table->patterns; sp; sp = sp->next)
        sp->flags &= ~PF_USED;
}
// Static initialisation installs reset_patterns as reset_patterns_hook before main runs.
static struct ResetPatternsInstaller {
    ResetPatternsInstaller() { reset_patterns_hook = reset_patterns; }
} reset_patterns_installer;
