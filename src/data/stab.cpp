// Symbols and packages: name resolution with the ' separator, symbol creation, source-file
// symbols, full names, the typo check, generated symbols, discarding and reset. A symbol is
// a Str whose string is its body, so a glob assignment is a string copy. What the slots hold
// beyond values (handles, subroutines, formats) belongs to higher layers, which free it
// through the hooks they install; where the interpreter stands comes through
// stab_position_hook for the same reason.
#include "data/stab.h"

#include "data/handle.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/message.h"
#include "base/options.h"

Hash* main_table;
Hash* cur_package;
Hash* debug_table;
uint8_t all_symbols;

Stab* inc_symbol = nullptr;
Stab* default_symbol = nullptr;
Stab* env_symbol = nullptr;
Stab* argv_symbol = nullptr;
Stab* sig_symbol = nullptr;
Str* form_feed = nullptr;
Str* cur_package_name = nullptr;
Str* sub_name = nullptr;

Stab* db_args = nullptr;
Stab* db_stab = nullptr;
Stab* db_line = nullptr;
Stab* db_sub = nullptr;
Str* db_single = nullptr;
Str* db_trace = nullptr;
Str* db_signal = nullptr;

static bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Names that live in main whatever the current package is (besides non-letter names).
static bool always_main(const char* name) {
    static const char* const names[] = {"SIG", "STDIN", "STDOUT", "STDERR",
                                        "INC", "ENV",   "ARGV",   "ARGVOUT"};
    if (name[0] < 'A' || name[0] > 'Z') return false;
    for (const char* n : names) {
        if (strcmp(name, n) == 0) return true;
    }
    return false;
}

StabPosition (*stab_position_hook)();
void (*sub_free_hook)(Sub* sub);
void (*form_free_hook)(FormPiece* form);
void (*reset_patterns_hook)(Hash* table);

static uint32_t current_line() {
    if (!stab_position_hook) return 0;
    uint32_t* line = stab_position_hook().line;
    return line ? *line : 0;
}

void stab_new_body(Stab* s) {
    if (s->state == SS_DROPPED && !(s->flags & SF_FBM))
        str_set_num(s, 0); // back to the true start of the buffer before freeing it
    free(s->ptr);
    StabBody* b = static_cast<StabBody*>(heap_zalloc(sizeof(StabBody)));
    memcpy(b->body_mark, "StB", 4);
    b->val = str_new(0);
    b->line = current_line();
    b->self = s;
    s->ptr = reinterpret_cast<char*>(b);
    s->len = STAB_BODY_LEN;
    s->size = STAB_BODY_LEN;
    s->flags = SF_VALID;
    s->num_ok = 0;
    s->state = SS_NORMAL;
}

// Finds `name` in `table`, creating the symbol when `add` is non-zero.
static Stab* lookup_in(Hash* table, const char* name, int len, int add) {
    Str* s = hash_fetch(table, name, len, add);
    if (s == str_undef) return nullptr;
    if (stab_is_symbol(s)) {
        s->flags |= SF_MULTI;
        return s;
    }
    if (s->link) { // a stored value's magic does not carry over to the symbol
        str_free(s->link);
        s->link = nullptr;
    }
    stab_new_body(s);
    str_attach_magic(s, s, '*', name, len);
    s->link->owner.table = table;
    if (name[0] >= '1' && name[0] <= '9') {
        stab_body(s)->body_flags |= SB_VMAGIC;
        str_attach_magic(stab_val(s), s, 0, nullptr, 0);
    }
    if (add & 0x02) s->flags |= SF_MULTI;
    return s;
}

Stab* stab_lookup(const char* name, int add) {
    bool global = always_main(name);
    const char* last_quote = nullptr;
    const char* prev_quote = nullptr;
    for (const char* p = name; *p; ++p) {
        if (*p == '\'' && p[1]) {
            prev_quote = last_quote;
            last_quote = p;
        }
    }
    Hash* table;
    const char* rest = name;
    if (last_quote == name) {
        table = main_table;
        rest = name + 1;
    } else {
        if (!is_letter(name[0]) || global)
            table = main_table;
        else if (!stab_position_hook || !(table = stab_position_hook().package))
            table = cur_package;
        if (!table) table = main_table;
        if (last_quote) {
            // The package P is the hash slot of the symbol "_P" in its parent.
            std::string package(name, last_quote - name);
            std::string symbol;
            if (prev_quote) {
                symbol.assign(name, prev_quote - name + 1);
                symbol += '_';
                symbol.append(prev_quote + 1, last_quote - prev_quote - 1);
            } else {
                symbol = "_" + package;
            }
            Stab* pkg = stab_lookup(symbol.c_str(), 1);
            Hash*& h = stab_body(pkg)->hash;
            if (!h) h = hash_new(0);
            stab_make_table(h);
            if (!h->name) h->name = save_text(package.c_str());
            table = h;
            rest = last_quote + 1;
        }
    }
    return lookup_in(table, rest, static_cast<int>(strlen(rest)), add);
}

Array* stab_array_make(Stab* stab) {
    return stab_body(stab)->array = array_new(stab);
}

Hash* stab_hash_make(Stab* stab) {
    return stab_body(stab)->hash = hash_new(HASH_COEFF_COUNT);
}

Stab* stab_file(const char* name) {
    // Looked up in main directly: a quote inside the file name is not a package separator.
    std::string symbol = std::string("_<") + name;
    Stab* s = lookup_in(main_table, symbol.c_str(), static_cast<int>(symbol.size()), 1);
    str_set_text(stab_val(s), name);
    if (opt_d) {
        stab_array(s);
        stab_hash(s);
    }
    return s;
}

void stab_full_name(Str* str, Stab* stab) {
    Hash* table = stab->link->owner.table;
    if (!table) return;
    str_set_text(str, table->name);
    str_append_bytes(str, "'", 1);
    str_append_bytes(str, stab->link->ptr, stab->link->len);
}

void stab_effective_name(Str* str, Stab* stab) {
    stab_full_name(str, stab_body(stab)->self);
}

void stab_typo_check(int first, int last) {
    if (!main_table->buckets) return;
    for (int c = first; c <= last; ++c) {
        for (HashEntry* e = main_table->buckets[c & main_table->max]; e; e = e->next) {
            Stab* s = e->value;
            if (!stab_is_symbol(s) || (s->flags & SF_MULTI)) continue;
            uint32_t* line = stab_position_hook ? stab_position_hook().line : nullptr;
            if (line) *line = stab_body(s)->line;
            warning("Possible typo: \"%s\"", stab_name(s));
        }
    }
}

Stab* stab_generate() {
    static int counter;
    std::string name = "_GEN_" + std::to_string(counter++);
    return lookup_in(main_table, name.c_str(), static_cast<int>(name.size()), 1);
}

void stab_discard(Stab* stab) {
    if (!stab->ptr || stab->len != STAB_BODY_LEN) return;
    StabBody* b = stab_body(stab);
    stab_release_array(b->array);
    b->array = nullptr;
    Hash* table = hash_is_table(b->hash) ? b->hash : nullptr; // a package stays reachable
    stab_release_hash(b->hash);
    b->hash = nullptr;
    str_free(b->val);
    b->val = nullptr;
    if (b->io) {
        if (handle_free_hook && !stab_slot_shared(b->io)) handle_free_hook(b->io);
        b->io = nullptr;
    }
    if (b->sub) {
        if (sub_free_hook) sub_free_hook(b->sub);
        b->sub = nullptr;
    }
    // Compiled code still names the symbol: it continues with a fresh empty body.
    stab_new_body(stab);
    stab_body(stab)->hash = table;
}

static std::unordered_set<const void*> shared_slots;

void stab_share_slots(const StabBody* b) {
    // A loop variable's scalar is the element it names: the alias must keep it alive after
    // its array lets it go, so it stays pinned for good.
    if (b->val && str_lent_slot(b->val) >= 0) str_pin(b->val);
    for (const void* slot : {static_cast<const void*>(b->array), static_cast<const void*>(b->hash),
                             static_cast<const void*>(b->io), static_cast<const void*>(b->sub),
                             static_cast<const void*>(b->form)})
        if (slot) shared_slots.insert(slot);
}

bool stab_slot_shared(const void* slot) {
    return slot && !shared_slots.empty() && shared_slots.count(slot) != 0;
}

void stab_release_array(Array* a) {
    if (stab_slot_shared(a))
        array_clear(a);
    else
        array_free(a);
}

void stab_empty_hash(Hash* h) {
    if (h->dbm)
        hash_bind_dbm(h, nullptr, nullptr);
    else
        hash_clear(h);
}

void stab_release_hash(Hash* h) {
    if (stab_slot_shared(h))
        stab_empty_hash(h);
    else
        hash_free(h);
}

void stab_make_table(Hash* h) {
    if (hash_is_table(h)) return;
    hash_make_table(h);
    // Every key becomes a symbol now, so that no walk of the table meets a plain value.
    for (int b = 0; h->buckets && b <= h->max; ++b)
        for (HashEntry* e = h->buckets[b]; e; e = e->next)
            lookup_in(h, e->key, e->key_len, 1);
}

// Empties the scalar, array and hash of one symbol for reset.
static void reset_symbol(Stab* s) {
    StabBody* b = stab_body(s);
    Str* v = b->val;
    if (v) {
        v->len = 0;
        if (v->ptr) v->ptr[0] = '\0';
        v->num_ok = 0;
    }
    array_clear(b->array);
    // A package symbol's hash is that package's symbol table, which must survive.
    if (b->hash && b->hash->coeff_count) hash_clear(b->hash);
    if (s == env_symbol) clearenv();
}

void stab_reset(const char* letters, Hash* table) {
    if (!*letters) {
        // Every match-once pattern of the package may match once again.
        if (reset_patterns_hook) reset_patterns_hook(table);
        return;
    }
    if (!table->buckets) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(letters);
    while (*p) {
        int lo = *p;
        int hi = lo;
        if (p[1] == '-' && p[2]) {
            hi = p[2];
            p += 3;
        } else {
            p += 1;
        }
        for (int c = lo; c <= hi && c < 128; ++c) {
            for (HashEntry* e = table->buckets[c]; e; e = e->next)
                if (stab_is_symbol(e->value)) reset_symbol(e->value);
        }
    }
}
