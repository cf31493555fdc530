// Expression node construction: nodes and items, operand hoisting, list shaping, assignment
// targets, pattern binding, split, and freeing whole trees.
#include "tree/arg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/stab.h"
#include "front/spat.h"
#include "tree/cmd.h"
#include "tree/define.h"

// The lexer's identifier reader (front/lexer.h). Declared here so that this module does not
// depend on the generated parser header.
char* scan_ident(char* pos, char* end, char* dest);

// An allocation that failed ends the process.
static void* checked(void* block) {
    if (!block) {
        fputs("Out of memory!\n", stderr);
        exit(1);
    }
    return block;
}

static Arg* alloc_node(int count) {
    // Slot 0 doubles as the header; result stays null here, which is how flatten_list's LIST nodes
    // are made, while new_node adds a result value.
    Arg* node = static_cast<Arg*>(checked(calloc(static_cast<size_t>(count) + 1, sizeof(Arg))));
    node->count = count;
    return node;
}

// Changes the number of operand slots; new slots are zeroed.
static Arg* resize_node(Arg* node, int count) {
    // Zeroing starts past the old count, read from the moved header before it is overwritten, so
    // kept operands survive; growing from 2 to 3 zeroes only slot 3, and shrinking zeroes nothing.
    size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(Arg);
    Arg* grown = static_cast<Arg*>(checked(realloc(node, bytes)));
    for (int i = grown->count + 1; i <= count; i++)
        memset(&grown[i], 0, sizeof(Arg));
    grown->count = count;
    return grown;
}

static inline int type_of(const Arg& slot) {
    return slot.type & A_MASK;
}

static inline bool is_expr(const Arg& slot) {
    int t = type_of(slot);
    // An expression slot with a null arg counts as no expression.
    return (t == A_EXPR || t == A_LEXPR) && slot.arg;
}

static Stab* default_stab() {
    // STAB_ADD creates the symbol when it is missing, so the pointer is never null and can be
    // compared with operand symbols.
    return stab_lookup("_", STAB_ADD);
}

Arg* new_node(int count) {
    Arg* node = alloc_node(count);
    node->result = str_new(0);
    return node;
}

void free_node(Arg* node) {
    if (!node) return;
    // Releases the header's result and the slot block only; operands are left to free_arg.
    str_free(node->result);
    free(node);
}

static bool hoistable(int type) {
    // These operand types need no evaluation node of their own, so an ITEM wrapping one can be
    // dissolved into any operand slot.
    switch (type & A_MASK) {
    case A_CMD:
    case A_STAB:
    case A_LITERAL:
    case A_ARYLEN:
    case A_ARYSTAB:
    case A_WORD:
    case A_STAR:
    case A_LSTAR:
    case A_WANTARRAY:
        return true;
    default:
        return false;
    }
}

// May operand i of a new `op` node take the operand of the ITEM node `item` directly?
static bool may_hoist(int op, int i, const Arg* node, const Arg* item) {
    // Only a non-empty ITEM node is unwrapped; any other child stays an A_EXPR operand.
    if (item->op != OP_ITEM || item->count < 1) return false;
    const Arg& inner = item_operand(item);
    if (hoistable(inner.type)) return true;
    int t = type_of(inner);
    // Lvalues and list, array or hash expressions are taken only into slot 1, the slot mark_lvalue
    // and the list handling look at.
    if (i == 1) {
        if (t == A_LVAL) return true;
        return t == A_LEXPR && inner.arg &&
               (inner.arg->op == OP_LIST || inner.arg->op == OP_ARRAY || inner.arg->op == OP_HASH);
    }
    // assign_target reads the new node's slot 1, which the caller's loop has already filled, so
    // the target's A_NOEVAL bit decides whether a read or glob on the value side is hoisted.
    if (i == 2 && op == OP_ASSIGN && !(assign_target(node).type & A_NOEVAL))
        return t == A_READ || t == A_INDREAD || t == A_GLOB;
    return false;
}

// Applies the op table's operand bits to operands 1..count.
static void apply_operand_bits(Arg* node) {
    // Ops outside the table keep their operand types and flags unchanged.
    if (node->op >= OP_COUNT) return;
    unsigned bits = op_bits[node->op];
    for (int i = 1; i <= node->count; i++) {
        // Only eight operands fit two bits each in the 16-bit word; operand 9 and later get 0, so
        // they are unevaluated and not in list context. With bits 0b0111, operand 1 gets 3
        // (evaluated, list) and operand 2 gets 1 (evaluated only).
        unsigned b = (i <= 8) ? (bits >> (2 * (i - 1))) & 3 : 0;
        // A_NOEVAL is ORed in, so the operand's own A_ value stays.
        if (!(b & OPB_EVAL)) node[i].type |= A_NOEVAL;
        if (b & OPB_LIST) node[i].flags |= AF_LISTOK;
    }
}

Arg* new_op_node(int op, int count, Arg* a1, Arg* a2, Arg* a3, Arg* a4, Arg* a5) {
    Arg* node = new_node(count);
    node->op = static_cast<uint16_t>(op);
    Arg* given[5] = {a1, a2, a3, a4, a5};
    // Slots beyond five stay zeroed (A_NULL) for the caller to fill in.
    int limit = count < 5 ? count : 5;
    for (int i = 1; i <= limit; i++) {
        Arg* a = given[i - 1];
        if (!a) continue;
        // The inner operand's type, ptr and len move into the slot and only the ITEM shell is
        // freed, so what ptr points to now belongs to the new node.
        if (may_hoist(op, i, node, a)) {
            const Arg& inner = item_operand(a);
            node[i].type = inner.type;
            node[i].ptr = inner.ptr;
            node[i].len = inner.len;
            // Only slot 1 inherits the item's operand flags, such as AF_LISTOK or the ++/-- bits.
            if (i == 1) node[i].flags |= inner.flags;
            free_node(a);
        } else {
            node[i].type = A_EXPR;
            node[i].arg = a;
        }
    }
    apply_operand_bits(node);
    // Callers must use the node fold_constants returns.
    return fold_constants(node);
}

Arg* new_item(int type, void* ptr) {
    Arg* node = new_node(1);
    node->op = OP_ITEM;
    item_operand(node).type = static_cast<uint16_t>(type);
    item_operand(node).ptr = ptr;
    return node;
}

Arg* new_literal_item(char* text) {
    // The length comes from strlen, so the text ends at its first NUL; text is freed only after
    // str_from_text returns.
    Arg* node = new_item(A_LITERAL, str_from_text(text, static_cast<int>(strlen(text))));
    free(text);
    return node;
}

Arg* new_cmd_item(Cmd* cmd) {
    return new_item(A_CMD, cmd);
}

// Formats an lvalue complaint and counts it as a compile error.
static void lvalue_error(const char* format, const char* name) {
    char message[128];
    // snprintf cuts longer messages to 127 characters plus the terminator.
    snprintf(message, sizeof message, format, name);
    compile_error(message);
}

Arg* new_match_node(int op, Arg* target, Spat* spat) {
    Arg* node = new_op_node(op, 2, target, nullptr);
    // The pattern is set after construction and marked A_NOEVAL, so the op receives the Spat
    // itself.
    match_pattern(node).type = A_SPAT | A_NOEVAL;
    match_pattern(node).spat = spat;
    if (op == OP_SUBST || op == OP_NSUBST) {
        Arg& subject = match_subject(node);
        // Substitutions write back to their subject: a plain symbol becomes A_LVAL, keeping the
        // bits outside A_MASK; any other subject is reported and the node is still returned.
        if (type_of(subject) == A_STAB)
            subject.type = static_cast<uint16_t>((subject.type & ~A_MASK) | A_LVAL);
        else
            compile_error("Illegal lvalue");
    }
    return node;
}

// A pattern operand whose text is only known at run time: the expression becomes the
// `runtime` part of a new pattern record in the current package.
static Spat* runtime_spat(Arg* expr) {
    Spat* spat = new_spat();
    spat->runtime = expr;
    return spat;
}

Arg* bind_pattern(int op, Arg* target, Arg* pattern) {
    // A null pattern frees the target and yields null.
    if (!pattern) {
        free_arg(target);
        return nullptr;
    }
    int pop = pattern->op;
    // A bound form is a match, substitution, transliteration or split whose subject is $_, the
    // subject given when the pattern names none of its own.
    bool bound_form = (pop == OP_MATCH || pop == OP_SUBST || pop == OP_TRANS || pop == OP_SPLIT) &&
                      pattern->count >= 1;
    if (bound_form) {
        const Arg& subject = match_subject(pattern);
        int t = type_of(subject);
        bound_form = (t == A_STAB || t == A_LVAL) && subject.stab == default_stab();
    }
    // Anything else, such as a scalar holding pattern text, is matched at run time through a new
    // pattern record built around the whole expression.
    if (!bound_form) {
        Arg* node = new_op_node(op, 2, target, nullptr);
        match_pattern(node).type = A_SPAT | A_NOEVAL;
        match_pattern(node).spat = runtime_spat(pattern);
        return node;
    }
    // Plain matches take op itself; substitution and transliteration switch to their N-form when
    // op is OP_NMATCH, so `$x !~ s/a/b/` becomes NSUBST; split keeps its op.
    bool negated = (op == OP_NMATCH);
    int new_op = pop;
    if (pop == OP_MATCH)
        new_op = op;
    else if (pop == OP_SUBST)
        new_op = negated ? OP_NSUBST : OP_SUBST;
    else if (pop == OP_TRANS)
        new_op = negated ? OP_NTRANS : OP_TRANS;
    // The target is hoisted into slot 1 by new_op_node; slots 2 and 3 are then copied whole from
    // the pattern, whose shell alone is freed, so the Spat and any limit now belong to the new
    // node.
    Arg* node = new_op_node(new_op, pattern->count, target);
    for (int i = 2; i <= pattern->count && i <= 3; i++)
        node[i] = pattern[i];
    free_node(pattern);
    // Substitution and transliteration change the target, so it is marked as an lvalue, which
    // reports targets that cannot be assigned.
    if (pop == OP_SUBST || pop == OP_TRANS) node = mark_lvalue(node);
    return node;
}

Arg* build_split(Stab* array, Arg* pattern, Arg* limit) {
    if (pattern->op != OP_MATCH)
        pattern = new_match_node(OP_MATCH, new_item(A_STAB, default_stab()), runtime_spat(pattern));
    // The match node is grown in place; subject and pattern keep slots 1 and 2, and the new slot 3
    // holds the limit.
    Arg* node = resize_node(pattern, 3);
    node->op = OP_SPLIT;
    Arg& limit_slot = split_limit(node);
    // No limit gives A_NULL; a single ITEM has its operand taken directly; anything else stays an
    // expression.
    if (!limit) {
        limit_slot.type = A_NULL;
    } else if (limit->op == OP_ITEM && limit->count >= 1) {
        limit_slot = item_operand(limit);
        free_node(limit);
    } else {
        limit_slot.type = A_EXPR;
        limit_slot.arg = limit;
    }
    stab_array(array);
    // Only a compiled pattern record gets a store target, an ITEM naming the array.
    Spat* spat = type_of(match_pattern(node)) == A_SPAT ? match_pattern(node).spat : nullptr;
    if (!spat) return node;
    spat->repl = new_item(A_STAB, array);
    // The short string is kept only when both PF_SCAN and PF_WHOLE are set; otherwise it is freed
    // and cleared.
    if ((spat->flags & (PF_SCAN | PF_WHOLE)) != (PF_SCAN | PF_WHOLE)) {
        str_free(spat->short_str);
        spat->short_str = nullptr;
    }
    return node;
}

// The result of an lvalue substr/vec node gets room for the range it stands for.
static void give_range_fields(Arg* node) {
    // The plain result is replaced by a zeroed RangeStr; since its Str comes first, the same
    // pointer serves as result and, through range_str, reaches offset and length.
    str_free(node->result);
    RangeStr* r = static_cast<RangeStr*>(checked(calloc(1, sizeof(RangeStr))));
    node->result = &r->str;
}

static inline void set_type(Arg& slot, int type) {
    // Only A_NOEVAL survives from the old type: 0x23 (A_NOEVAL with A_STAB) set to A_LVAL gives
    // 0x24.
    slot.type = static_cast<uint16_t>((slot.type & A_NOEVAL) | type);
}

// Marks one element of a list target; notes whether an array or hash is among them.
static void mark_list_element(Arg& slot, bool* aggregate) {
    switch (type_of(slot)) {
    case A_EXPR:
    case A_LEXPR: {
        // A whole array or hash sets aggregate, which tells mark_list_target the target can take
        // any number of values.
        set_type(slot, A_LEXPR);
        Arg* e = slot.arg;
        switch (e->op) {
        case OP_ARRAY:
        case OP_LARRAY:
            e->op = OP_LARRAY;
            *aggregate = true;
            break;
        case OP_HASH:
        case OP_LHASH:
            e->op = OP_LHASH;
            *aggregate = true;
            break;
        // Elements already marked (a local(...) list assigned to) stay as they are.
        case OP_AELEM:
        case OP_LAELEM:
            e->op = OP_LAELEM;
            break;
        case OP_HELEM:
        case OP_LHELEM:
            e->op = OP_LHELEM;
            break;
        case OP_ASLICE:
        case OP_LASLICE:
            e->op = OP_LASLICE;
            break;
        case OP_HSLICE:
        case OP_LHSLICE:
            e->op = OP_LHSLICE;
            break;
        case OP_SUBSTR:
        case OP_VEC:
            // The substr or vec node's own first operand becomes an lvalue, and its result gets
            // room for the range.
            mark_lvalue(e);
            give_range_fields(e);
            break;
        default:
            // The message names the LEXPR type, not the op that was rejected.
            lvalue_error("Illegal item (%s) as lvalue", arg_type_names[A_LEXPR]);
            break;
        }
        break;
    }
    case A_STAB:
    case A_LVAL:
        set_type(slot, A_LVAL);
        break;
    case A_ARYLEN:
    case A_LARYLEN:
        set_type(slot, A_LARYLEN);
        break;
    case A_ARYSTAB:
    case A_LARYSTAB:
        set_type(slot, A_LARYSTAB);
        break;
    case A_STAR:
    case A_LSTAR:
        set_type(slot, A_LSTAR);
        break;
    default:
        lvalue_error("Illegal item (%s) as lvalue", arg_type_names[type_of(slot)]);
        break;
    }
}

static void list_ok_both(Arg* node) {
    assign_target(node).flags |= AF_LISTOK;
    // The value side is marked only when the node has one.
    if (node->count >= 2) assign_value(node).flags |= AF_LISTOK;
}

// A list target: ($a, $b, @c) = ...
static void mark_list_target(Arg* node, Arg* r) {
    if (node->count < 2) {
        // Without a value side the node becomes ASSIGN, except that CHOP keeps its op.
        if (node->op != OP_CHOP) node->op = OP_ASSIGN;
    } else {
        // Wrapping guarantees assign_value(node).arg is a node, as sides_disjoint and the split
        // check below need.
        wrap_operand(node, 2);
        // AF_SHARED, set by mark_lvalue, is cleared only when the two sides are proven to share no
        // variable.
        if (sides_disjoint(r, assign_value(node).arg)) node->flags &= ~AF_SHARED;
        if (node->op == OP_ASSIGN) {
            // The local(...) flag moves from the target list onto the assignment.
            node->flags |= r->flags & AF_LOCALIZE;
            list_ok_both(node);
        }
    }
    bool aggregate = false;
    for (int i = r->count; i >= 1; i--)
        mark_list_element(r[i], &aggregate);
    // A split into a fixed number of scalars need not split further than that.
    if (node->count == 2 && is_expr(assign_value(node)) && assign_value(node).arg->op == OP_SPLIT &&
        !aggregate) {
        Arg* split = assign_value(node).arg;
        // For `($a, $b) = split(...)` with no limit, r->count is 2, so the limit becomes 3: the
        // rest past the second field lands in a third field nobody reads instead of being split
        // further.
        if (split->count >= 3 && type_of(split_limit(split)) == A_NULL) {
            split_limit(split).type = A_LITERAL;
            split_limit(split).str = str_from_num(r->count + 1);
        }
    }
}

static bool split_disjoint(Arg* r, Arg* split, Spat* spat);

// @a = split(...): the split stores into @a itself. Returns the split node, or null when the
// assignment must stay.
static Arg* split_into_array(Arg* node, Arg* r) {
    // The caller has wrapped slot 2, so arg is a node here.
    Arg* split = assign_value(node).arg;
    if (node->op != OP_ASSIGN || split->op != OP_SPLIT || split->count < 2 ||
        type_of(match_pattern(split)) != A_SPAT)
        return nullptr;
    Spat* spat = match_pattern(split).spat;
    // A pattern already carrying PF_ONCE, or a split that reads one of the target's variables,
    // keeps the assignment.
    if ((spat->flags & PF_ONCE) || !split_disjoint(r, split, spat)) return nullptr;
    // The split's store item is pointed from its default array to the assigned array's symbol.
    item_operand(spat->repl).stab = aggregate_operand(r).stab;
    spat->flags |= PF_ONCE;
    // free_node frees only the shells: the target's symbol operand and the split live on, and the
    // split replaces the assignment, so the caller must use the returned pointer.
    free_node(r);
    free_node(node);
    return split;
}

Arg* mark_lvalue(Arg* node) {
    // AF_SHARED is set first and cleared later only where sides_disjoint proves the sides
    // separate.
    node->flags |= AF_SHARED;
    if (node->count < 1) {
        lvalue_error("Illegal item (%s) as lvalue", arg_type_names[A_NULL]);
        return node;
    }
    Arg& a1 = assign_target(node);
    switch (type_of(a1)) {
    case A_STAB:
    case A_LVAL:
        set_type(a1, A_LVAL);
        return node;
    case A_ARYLEN:
        // These two replace the whole type word, dropping A_NOEVAL, where set_type would keep it.
        a1.type = A_LARYLEN;
        return node;
    case A_ARYSTAB:
        a1.type = A_LARYSTAB;
        return node;
    case A_STAR:
    case A_LSTAR:
        set_type(a1, A_LSTAR);
        return node;
    case A_EXPR:
    case A_LEXPR:
        break;
    default:
        lvalue_error("Illegal item (%s) as lvalue", arg_type_names[type_of(a1)]);
        return node;
    }

    Arg* r = a1.arg;
    switch (r->op) {
    case OP_LIST:
    case OP_ITEM:
        mark_list_target(node, r);
        break;
    case OP_AELEM:
    case OP_LAELEM:
        // Under DEFINED the element keeps its rvalue op; every other op gets the lvalue op.
        r->op = node->op == OP_DEFINED ? OP_AELEM : OP_LAELEM;
        break;
    case OP_HELEM:
    case OP_LHELEM:
        r->op = node->op == OP_DEFINED ? OP_HELEM : OP_LHELEM;
        break;
    case OP_ARRAY:
    case OP_LARRAY:
    case OP_HASH:
    case OP_LHASH: {
        bool array = (r->op == OP_ARRAY || r->op == OP_LARRAY);
        r->op = array ? OP_LARRAY : OP_LHASH;
        if (node->count >= 2) {
            wrap_operand(node, 2);
            if (array) {
                // A split that now stores straight into the array replaces the assignment, and
                // node has been freed.
                if (Arg* split = split_into_array(node, r)) return split;
            }
            if (sides_disjoint(r, assign_value(node).arg)) node->flags &= ~AF_SHARED;
            if (node->op == OP_ASSIGN) list_ok_both(node);
        } else if (node->op == OP_ASSIGN) {
            // An array or hash target with no value side is still put in list context.
            a1.flags |= AF_LISTOK;
        }
        break;
    }
    case OP_ASLICE:
    case OP_LASLICE:
    case OP_HSLICE:
    case OP_LHSLICE:
        r->op = (r->op == OP_ASLICE || r->op == OP_LASLICE) ? OP_LASLICE : OP_LHSLICE;
        if (node->op == OP_ASSIGN && node->count >= 2) {
            wrap_operand(node, 2);
            list_ok_both(node);
        }
        break;
    case OP_SUBR:
    case OP_DBSUBR:
        // For defined or undef the call is passed unevaluated rather than made.
        if (node->op == OP_DEFINED || node->op == OP_UNDEF) {
            a1.type |= A_NOEVAL;
            return node;
        }
        lvalue_error("Illegal expression (%s) as lvalue", op_names[r->op]);
        return node;
    case OP_SUBSTR:
    case OP_VEC:
        // A substr or vec target is itself an lvalue node whose first operand must be assignable,
        // and its result carries the range it stands for.
        mark_lvalue(r);
        give_range_fields(r);
        break;
    case OP_ASSIGN:
        break;
    default:
        lvalue_error("Illegal expression (%s) as lvalue", op_names[r->op]);
        return node;
    }
    set_type(a1, A_LEXPR);
    // A target whose first part is a list makes the assignment a list assignment.
    if (node->op == OP_ASSIGN && r->count >= 1 && (item_operand(r).flags & AF_LISTOK))
        list_ok_both(node);
    return node;
}

Arg* fix_lvalue_fn(int op, Arg* node) {
    if (op != OP_DEFINED && op != OP_UNDEF) return node;
    // A bare array or hash is first put in an ITEM so its operand can be retyped below.
    if (node->op != OP_ITEM) node = item_if_aggregate(node);
    if (node->op == OP_ITEM && node->count >= 1) {
        int t = type_of(item_operand(node));
        // The type word is replaced whole, so the op receives the expression itself as an
        // unevaluated lvalue.
        if (t == A_EXPR || t == A_LEXPR) item_operand(node).type = A_LEXPR | A_NOEVAL;
    }
    return node;
}

Arg* item_if_aggregate(Arg* node) {
    // new_op_node keeps the aggregate as an A_EXPR operand, since only ITEM nodes are unwrapped.
    if (node->op == OP_ARRAY || node->op == OP_HASH) return new_op_node(OP_ITEM, 1, node);
    return node;
}

Arg* mark_local(Arg* node) {
    node->flags |= AF_LOCALIZE;
    return node;
}

void wrap_operand(Arg* node, int i) {
    // Only an A_EXPR slot is left alone; an A_LEXPR slot is wrapped too.
    if (type_of(node[i]) == A_EXPR) return;
    Arg* item = new_node(1);
    item->op = OP_ITEM;
    // The whole slot, flags included, moves into the new ITEM; the slot keeps only an expression
    // pointer with zero flags, so an A_STAB slot becomes A_EXPR pointing to ITEM(A_STAB).
    item_operand(item) = node[i];
    node[i].ptr = item;
    node[i].len = 0;
    node[i].type = A_EXPR;
    node[i].flags = 0;
}

Arg* add_operand_flags(int i, int bits, Arg* node) {
    node[i].flags |= static_cast<uint16_t>(bits);
    return node;
}

Arg* flatten_list(Arg* node) {
    if (!node) {
        // The empty list is made without a result value.
        Arg* list = alloc_node(0);
        list->op = OP_LIST;
        return list;
    }
    if (node->op != OP_COMMA) {
        // A single element is marked AF_LISTISH, so wrap_list will later make it a LIST.
        node->flags |= AF_LISTISH;
        return node;
    }
    // The commas nest to the left: COMMA(COMMA(a, b), c).
    int n = 2;
    for (Arg* c = node; type_of(left_operand(c)) == A_EXPR && left_operand(c).arg->op == OP_COMMA;
         c = left_operand(c).arg)
        n++;
    Arg* list = alloc_node(n);
    list->op = OP_LIST;
    int k = n;
    Arg* c = node;
    // Slots fill from the end: c goes to slot 3, then b to 2 and a to 1; each comma shell is freed
    // once its operands have moved.
    while (c) {
        Arg* inner = nullptr;
        list[k--] = right_operand(c);
        if (type_of(left_operand(c)) == A_EXPR && left_operand(c).arg->op == OP_COMMA)
            inner = left_operand(c).arg;
        else
            list[k--] = left_operand(c);
        free_node(c);
        c = inner;
    }
    for (int i = 1; i <= n; i++)
        list[i].flags |= AF_LISTOK;
    return list;
}

Arg* wrap_list(Arg* node) {
    // Null and nodes that are not list-like pass through unchanged.
    if (node && (node->flags & AF_LISTISH)) return new_op_node(OP_LIST, 1, node);
    return node;
}

Arg* list_arg_for_op(int op, Arg* list) {
    // A returned ITEM around a list-like expression or an array loses its ITEM shell and the inner
    // node goes through wrap_list instead.
    if (op == OP_RETURN && list->op == OP_ITEM && list->count >= 1 &&
        type_of(item_operand(list)) == A_EXPR) {
        Arg* inner = item_operand(list).arg;
        if ((inner->flags & AF_LISTISH) || inner->op == OP_ARRAY) {
            free_node(list);
            return wrap_list(inner);
        }
    }
    // printf, slices and ranges always get their list through wrap_list.
    if (op == OP_PRINTF || list->op == OP_ASLICE || list->op == OP_HSLICE ||
        list->op == OP_FLIP_OR_RANGE)
        return wrap_list(list);
    return list;
}

Arg* join_subscripts(Arg* subscript) {
    // A multi-key subscript such as `$h{$a, $b}` becomes a JOIN of the keys with the ';' symbol's
    // value; a single key is unchanged.
    if (!subscript || subscript->op != OP_COMMA) return subscript;
    return new_op_node(OP_JOIN, 2, new_item(A_STAB, stab_lookup(";", STAB_ADD)),
                       wrap_list(flatten_list(subscript)));
}

Arg* fold_append_read(Arg* node) {
    if (node->op != OP_CONCAT || node->count < 2) return node;
    Arg& right = right_operand(node);
    if (type_of(right) != A_EXPR) return node;
    Arg* item = right.arg;
    // Only a CONCAT whose right side is an ITEM holding a read is rewritten.
    if (item->op != OP_ITEM || item->count < 1 || type_of(item_operand(item)) != A_READ)
        return node;
    node->op = OP_RCAT;
    // The read's symbol moves straight into slot 2 and the ITEM shell is freed.
    right.type = A_READ;
    right.stab = item_operand(item).stab;
    free_node(item);
    return node;
}

// The generated symbol of a foreach over a list, when `node` is an array target on one.
static Stab* generated_array(const Arg* node) {
    if (node->op != OP_LARRAY || node->count < 1) return nullptr;
    const Arg& array = aggregate_operand(node);
    if (type_of(array) != A_STAB) return nullptr;
    Stab* stab = array.stab;
    // Only a symbol with a link whose name starts with _GEN_ qualifies.
    if (!stab || !stab->link || strncmp(stab_name(stab), "_GEN_", 5) != 0) return nullptr;
    return stab;
}

void free_arg(Arg* node) {
    if (!node) return;
    for (int i = 1; i <= node->count; i++) {
        Arg& slot = node[i];
        switch (type_of(slot)) {
        case A_NULL:
            // In a transliteration node the A_NULL slot's ptr holds the table.
            if (node->op == OP_TRANS || node->op == OP_NTRANS)
                free(slot.ptr); // the translation table
            break;
        case A_EXPR:
        case A_LEXPR:
            // When an array assignment is freed, a generated foreach array in it is also deleted
            // by name from its symbol table.
            if (node->op == OP_AASSIGN && slot.arg) {
                if (Stab* gen = generated_array(slot.arg)) {
                    const char* name = stab_name(gen);
                    hash_delete(stab_table(gen), name, static_cast<int>(strlen(name)));
                }
            }
            // Recursion goes as deep as the tree.
            free_arg(slot.arg);
            break;
        case A_CMD:
            if (slot.cmd) free_cmd_list(slot.cmd);
            break;
        case A_LITERAL:
        case A_DOUBLEQUOTE:
        case A_BACKTICK:
            str_free(slot.str);
            break;
        case A_SPAT:
            if (slot.spat) free_spat(slot.spat);
            break;
        default:
            // Other operand types are not freed here, and continue also skips clearing ptr.
            continue;
        }
        // Clearing ptr leaves the slot null for anything that reads it before free_node.
        slot.ptr = nullptr;
    }
    free_node(node);
}

// sides_disjoint: a walk marks every variable of one side with a generation number, a second
// walk looks for marked variables on the other side.

static uint16_t var_generation;

enum WalkResult { WALK_OK, WALK_STOP }; // STOP: a marked variable was found, or undecidable

static WalkResult visit_stab(Stab* stab, bool mark) {
    // A null symbol, or one with a null ptr, never counts as shared.
    if (!stab || !stab->ptr) return WALK_OK;
    // Each check bumps var_generation, so marks left by an earlier check do not match the current
    // one.
    int16_t g = static_cast<int16_t>(var_generation);
    if (mark) {
        stab_body(stab)->last_expr = g;
        return WALK_OK;
    }
    return stab_body(stab)->last_expr == g ? WALK_STOP : WALK_OK;
}

// Every $ reference in an interpolated text names a variable.
static WalkResult walk_text(Str* text, bool mark) {
    if (!text || !text->ptr) return WALK_OK;
    char name[256];
    char* p = text->ptr;
    char* end = p + text->len;
    while (p < end) {
        // A backslash skips the next character, so `\$x` names no variable.
        if (*p == '\\' && p + 1 < end) {
            p += 2;
        } else if (*p == '$' && p + 1 < end) {
            // The symbol named by what scan_ident writes is created if missing (STAB_ADD), then
            // marked or checked.
            p = scan_ident(p, end, name);
            if (name[0] && visit_stab(stab_lookup(name, STAB_ADD), mark) == WALK_STOP)
                return WALK_STOP;
        } else {
            p++;
        }
    }
    return WALK_OK;
}

static WalkResult walk_vars(Arg* node, bool mark) {
    if (!node) return WALK_OK;
    // Operands are walked last to first, and the first STOP ends the whole walk.
    for (int i = node->count; i >= 1; i--) {
        Arg& slot = node[i];
        WalkResult res = WALK_OK;
        switch (type_of(slot)) {
        case A_EXPR:
        case A_LEXPR:
            res = walk_vars(slot.arg, mark);
            break;
        case A_CMD:
            // A command block can touch any variable, so the walk gives up and the sides count as
            // overlapping.
            return WALK_STOP;
        case A_STAB:
        case A_LVAL:
        case A_ARYLEN:
        case A_LARYLEN:
        // A constant-subscript element is a variable of its array as much as $a[$i] is.
        case A_ARYSTAB:
        case A_LARYSTAB:
        case A_STAR:
        case A_LSTAR:
            res = visit_stab(slot.stab, mark);
            break;
        case A_DOUBLEQUOTE:
        case A_BACKTICK:
            res = walk_text(slot.str, mark);
            break;
        case A_SPAT:
            if (slot.spat) {
                // A pattern's run-time text and its replacement or store target are walked like
                // operands.
                res = walk_vars(slot.spat->runtime, mark);
                if (res == WALK_OK) res = walk_vars(slot.spat->repl, mark);
            }
            break;
        default:
            break;
        }
        if (res == WALK_STOP) return WALK_STOP;
    }
    switch (node->op) {
    case OP_ARRAY:
    case OP_LARRAY:
        if (node->count >= 1 && type_of(aggregate_operand(node)) == A_STAB)
            stab_array(aggregate_operand(node).stab);
        break;
    case OP_HASH:
    case OP_LHASH:
        if (node->count >= 1 && type_of(aggregate_operand(node)) == A_STAB)
            stab_hash(aggregate_operand(node).stab);
        break;
    // Calls and eval also give up, for the same reason as a command block.
    case OP_SUBR:
    case OP_DBSUBR:
    case OP_EVAL:
        return WALK_STOP;
    default:
        break;
    }
    return WALK_OK;
}

bool sides_disjoint(Arg* left, Arg* right) {
    // Marking the left side stops on a command, call or eval, which already means the sides
    // overlap.
    var_generation++;
    if (walk_vars(left, true) == WALK_STOP) return false;
    // $_ is marked too, so any use of it on the right counts as overlap.
    visit_stab(default_stab(), true);
    // For `($a, $b) = ($b, $a)` the left marks a and b, the right finds b, and the result is
    // false.
    return walk_vars(right, false) == WALK_OK;
}

// The target array may take the fields directly when nothing the split reads (its subject,
// run-time pattern and limit) is one of the array's variables. The default target the split
// names is replaced, not read, so it does not count, and $_ as the subject counts only
// against @_.
static bool split_disjoint(Arg* r, Arg* split, Spat* spat) {
    var_generation++;
    if (walk_vars(r, true) == WALK_STOP) return false;
    Arg* repl = spat->repl;
    // The split's store target is detached for the check and restored afterwards, so it never
    // counts.
    spat->repl = nullptr;
    bool disjoint = walk_vars(split, false) == WALK_OK;
    spat->repl = repl;
    return disjoint;
}

// Debug dump.

static void dump_operand(std::string& out, const Arg& slot, int op) {
    int t = type_of(slot);
    // A '~' prefix shows an unevaluated operand.
    if (slot.type & A_NOEVAL) out += '~';
    out += arg_type_names[t];
    switch (t) {
    case A_NULL:
        if ((op == OP_TRANS || op == OP_NTRANS) && slot.ptr) out += " table";
        break;
    case A_EXPR:
    case A_LEXPR:
        out += ' ';
        out += dump_arg(slot.arg);
        break;
    case A_LITERAL:
    case A_DOUBLEQUOTE:
    case A_BACKTICK:
        out += ' ';
        if (!slot.str) {
            out += "null";
        } else if (slot.str->flags & SF_VALID) {
            out += '"';
            out.append(slot.str->ptr, slot.str->len);
            out += '"';
        } else if (slot.str->num_ok) {
            char buf[40];
            snprintf(buf, sizeof buf, "%.15g", slot.str->num);
            out += buf;
        } else {
            out += "undef";
        }
        break;
    case A_ARYSTAB:
    case A_LARYSTAB:
        out += ' ';
        out += slot.stab && slot.stab->link ? stab_name(slot.stab) : "?";
        // The constant subscript follows the name, as in name[3]; an unlinked symbol shows "?".
        out += '[' + std::to_string(slot.len) + ']';
        break;
    case A_CMD:
    case A_SPAT:
    case A_WANTARRAY:
        break;
    default:
        out += ' ';
        // Other symbol operands show their name, or "null" when there is none.
        out += slot.stab && slot.stab->link ? stab_name(slot.stab) : "null";
        break;
    }
}

std::string dump_arg(const Arg* node) {
    if (!node) return "null";
    // An op outside the table prints as "?"; operands are joined by ", " and nested expressions
    // are dumped recursively.
    std::string out = node->op < OP_COUNT ? op_names[node->op] : "?";
    out += '(';
    for (int i = 1; i <= node->count; i++) {
        if (i > 1) out += ", ";
        dump_operand(out, node[i], node->op);
    }
    out += ')';
    return out;
}

// A value holding compiled interpolation parts frees them through this when it is released.
static struct PartsFreeInstaller {
    // This runs during static initialization of this file, before main.
    PartsFreeInstaller() { str_parts_free_hook = free_arg; }
} parts_free_installer;
