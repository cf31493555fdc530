/* The statement grammar: turns the lexer's tokens into Cmd lists and Arg trees. */

%code requires {
#include "tree/cmd.h"
struct FormPiece;
}

%union {
    int ival;              /* op number, line number, flag, save-stack mark */
    char *str;             /* heap string (words, labels) */
    Stab *stab;
    Arg *arg;
    Cmd *cmd;
    CmdPair pair;
    FormPiece *form;
}

%code {
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/array.h"
#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "base/message.h"
#include "base/options.h"
#include "data/save.h"
#include "front/lexer.h"
#include "front/parse.h"
#include "front/spat.h"
#include "regex/fbm.h"
#include "tree/arg.h"
#include "tree/define.h"

/* The parser's stacks hold 300 entries and never grow. */
#define YYINITDEPTH 300
#define YYMAXDEPTH 300

static void yyerror(const char *message);

static Stab *symbol(const char *name) { return stab_lookup(name, 1); }
static Stab *default_var() { return symbol("_"); }
static Arg *item(int type, void *ptr) { return new_item(type, ptr); }

/* Symbol of a heap word, which is freed. mode 3 marks a new symbol as used. */
static Stab *word_symbol(char *word, int mode)
{
    Stab *s = stab_lookup(word, mode);
    free(word);
    return s;
}

static Stab *with_array(Stab *s) { stab_array(s); return s; }
static Stab *with_hash(Stab *s) { stab_hash(s); return s; }

static int sub_op() { return opt_d ? OP_DBSUBR : OP_SUBR; }

static Arg *sub_call(Arg *name, Arg *args, bool with_do)
{
    Arg *node = new_op_node(sub_op(), 2, name, args);
    if (with_do)
        node->flags |= AF_DOSUB;
    return node;
}

/* index() and rindex() with a constant string search it with the skip table. */
static Arg *prepare_index(Arg *node)
{
    if (node->op != OP_INDEX || node->count < 2) return node;
    if ((index_needle(node).type & A_MASK) == A_LITERAL) fbm_prepare(index_needle(node).str, 0);
    return node;
}

/* A word standing alone where a handle may stand (after print, a file test, or as the
   handle of a file operation) names the handle. The grammar reads such a word as an
   expression; the last bareword node is remembered, marked in its node flags so that a
   later node at the same address is not mistaken for it. */
constexpr int BAREWORD_MARK = 0x8000;
static Arg *last_bareword;

static Arg *bareword(char *word)
{
    if (opt_w) {
        const char *p = word;
        while (*p >= 'a' && *p <= 'z')
            p++;
        if (!*p)
            warning("\"%s\" may clash with future reserved word", word);
    }
    Arg *node = new_literal_item(word);
    node->flags |= BAREWORD_MARK;
    last_bareword = node;
    return node;
}

/* The symbol named by `node` when it is a lone bareword (the node is then freed), else
   null. */
static Stab *bareword_symbol(Arg *node)
{
    if (!node || node != last_bareword || !(node->flags & BAREWORD_MARK) ||
        node->op != OP_ITEM || (item_operand(node).type & A_MASK) != A_LITERAL)
        return nullptr;
    last_bareword = nullptr;
    Stab *s = symbol(str_get(item_operand(node).str));
    free_arg(node);
    return s;
}

/* The default split pattern, scanned as if it stood in the source. */
static Arg *default_split_pattern()
{
    static char text[] = "/\\s+/";
    char *old_end = buffer_end;
    YYSTYPE old_value = token_value;
    buffer_end = text + sizeof text - 1;
    scanpat(text);
    Arg *pattern = token_value.arg;
    token_value = old_value;
    buffer_end = old_end;
    return pattern;
}

/* The hidden array that a foreach over a list walks. */
static Stab *foreach_temp;

static Cmd *foreach_loop(char *label, Stab *var, Arg *list, CmdPair body, int line)
{
    statement_line = static_cast<uint32_t>(line);
    if (list && list->op == OP_ARRAY)
        return finish_loop(make_foreach_array(
            var, set_label(label, new_cmd(CMD_WHILE, true, list, body.first, body.second))));
    foreach_temp = stab_generate();
    stab_array(foreach_temp);
    Arg *walked = new_op_node(OP_ARRAY, 1, item(A_STAB, foreach_temp));
    Cmd *loop = finish_loop(make_foreach_array(
        var, set_label(label, new_cmd(CMD_WHILE, false, walked, body.first, body.second))));
    Arg *target = new_op_node(OP_ARRAY, 1, item(A_STAB, foreach_temp));
    Arg *fill = mark_lvalue(new_op_node(OP_ASSIGN, 2, wrap_list(target),
                                        wrap_list(flatten_list(list))));
    Cmd *result = append_cmd(new_simple_cmd(CMD_EXPR, nullptr, fill, nullptr), loop);
    result->line = static_cast<uint32_t>(line);
    result->head->line = static_cast<uint32_t>(line);
    return result;
}

static void enter_package(char *name)
{
    save_hptr(&cur_package);
    save_item(cur_package_name);
    str_set_text(cur_package_name, name);
    size_t size = strlen(name) + 3;
    char *symname = static_cast<char *>(malloc(size));
    if (!symname)
        fatal_error("Out of memory!\n");
    // A'B is the table that A'B'x names: the symbol _B in package A. A plain name lives in main.
    const char *quote = strrchr(name, '\'');
    if (quote && quote[1])
        snprintf(symname, size, "%.*s'_%s", static_cast<int>(quote - name), name, quote + 1);
    else
        snprintf(symname, size, "'_%s", name);
    Stab *s = symbol(symname);
    free(symname);
    StabBody *body = stab_body(s);
    if (!body->hash)
        body->hash = hash_new(0);
    Hash *table = body->hash;
    if (!table->name)
        table->name = save_text(name);
    stab_make_table(table);
    cur_package = table;
    free(name);
}
}

%token <str> TK_WORD 257 TK_LABEL 258
%token TK_OPEN 260 TK_SELECT 261
%token <ival> TK_LOOPEX 262 TK_RANGE 263
%token TK_USING 264 TK_FORMAT 265 TK_DO 266 TK_SHIFT 267
%token <ival> TK_PUSH 268
%token TK_POP 269
%token <ival> TK_LVALFN 270 TK_WHILE 271 TK_UNTIL 272 TK_IF 273 TK_UNLESS 274
%token TK_ELSE 275
%token <ival> TK_ELSIF 276
%token TK_CONTINUE 277 TK_SPLIT 278
%token <ival> TK_SPRINTF 279 TK_FOR 280
%token <ival> TK_FILEOP 281 TK_FILEOP2 282 TK_FILEOP3 283 TK_FILEOP4 284 TK_FILEOP22 285
%token <ival> TK_FILEOP25 286
%token <ival> TK_FUNC0 287 TK_FUNC1 288 TK_FUNC2 289 TK_FUNC2X 290 TK_FUNC3 291 TK_FUNC4 292
%token <ival> TK_FUNC5 293 TK_HASHFN 294 TK_HASHFN3 295 TK_LISTFN2 296 TK_SUB 297
%token <ival> TK_FILETEST 298
%token TK_LOCAL 299 TK_DELETE 300
%token <ival> TK_RELOP 301 TK_EQOP 302 TK_MULOP 303 TK_ADDOP 304
%token TK_PACKAGE 305 TK_AMPER 306
%token <form> TK_FORMLIST 307
%token <stab> TK_REG 308 TK_ARYLEN 309 TK_ARY 310 TK_HSH 311 TK_STAR 312
%token <arg> TK_SUBST 313 TK_PATTERN 314 TK_ITEM 315 TK_TRANS 316
%token <ival> TK_LISTOP 317
%token TK_OROR 318 TK_ANDAND 319
%token <ival> TK_UNIOP 320
%token TK_LSHIFT 321 TK_RSHIFT 322 TK_MATCHOP 323 TK_NMATCHOP 324
%token TK_POW 326 TK_INC 327 TK_DEC 328
%token <ival> '{'

%type <cmd> statement_list statement if_statement loop_statement simple_statement
%type <cmd> optional_simple block else_part
%type <pair> compound_block
%type <ival> block_mark close_paren
%type <str> optional_label
%type <arg> expr_list expr term optional_expr comma_exprs comma_expr handle array_name
%type <arg> hash_name bareword list_op

/* Two-operand operators, lowest first. A list operator takes everything up to the end of
   its list, so its list binds looser than any operator. One-operand operators bind tighter
   than any two-operand operator, and postfix ++/-- tighter still. */
%precedence LIST_OPERAND
%precedence ','
%right '='
%right '?' ':'
%nonassoc TK_RANGE
%left TK_OROR
%left TK_ANDAND
%left '|'
%left '^'
%left '&'
%nonassoc TK_EQOP
%nonassoc TK_RELOP
%left TK_LSHIFT TK_RSHIFT
%left TK_ADDOP
%left TK_MULOP
%left TK_MATCHOP TK_NMATCHOP
%right TK_POW
%precedence UNARY_OPERAND
%precedence TK_INC TK_DEC
%precedence POSTFIX_FIRST

%%

program : program_start statement_list
        {
            Cmd *root = finish_block($2);
            if (eval_depth)
                eval_root = root;
            else
                main_root = root;
        }
        ;

program_start : %empty { expect_mode = EXPECT_STATEMENT; }
        ;

compound_block : block TK_CONTINUE block { $$.first = $1; $$.second = $3; }
        | block else_part { $$.first = $1; $$.second = $2; }
        ;

else_part : %empty { $$ = nullptr; }
        | TK_ELSE block { $$ = $2; }
        | TK_ELSIF '(' expr_list ')' compound_block
        {
            statement_line = static_cast<uint32_t>($1);
            $$ = new_cmd(CMD_ELSIF, true, $3, $5.first, $5.second);
        }
        ;

block : '{' block_mark statement_list '}'
        {
            $$ = finish_block($3);
            if (static_cast<uint32_t>($1) < statement_line)
                statement_line = static_cast<uint32_t>($1);
            if (save_mark() > $2)
                restorelist($2);
            expect_mode = EXPECT_STATEMENT;
        }
        ;

block_mark : %empty { $$ = save_mark(); }
        ;

statement_list : %empty { $$ = nullptr; }
        | statement_list statement { $$ = append_cmd($1, $2); }
        ;

statement : declaration { $$ = nullptr; }
        | optional_label if_statement { $$ = set_label($1, $2); }
        | loop_statement { $$ = $1; }
        | optional_label ';'
        {
            if ($1) {
                $$ = set_label($1, new_simple_cmd(CMD_EXPR, nullptr, nullptr, nullptr));
            } else {
                $$ = nullptr;
                statement_line = NO_LINE;
            }
            expect_mode = EXPECT_STATEMENT;
        }
        | optional_label simple_statement ';'
        {
            $$ = set_label($1, $2);
            expect_mode = EXPECT_STATEMENT;
        }
        ;

simple_statement : error { $$ = nullptr; }
        | expr_list { $$ = new_simple_cmd(CMD_EXPR, nullptr, $1, nullptr); }
        | expr_list TK_IF expr_list
        { $$ = add_cond(new_simple_cmd(CMD_EXPR, nullptr, nullptr, $1), $3); }
        | expr_list TK_UNLESS expr_list
        { $$ = add_cond(invert_cmd(new_simple_cmd(CMD_EXPR, nullptr, nullptr, $1)), $3); }
        | expr_list TK_WHILE expr_list
        { $$ = add_loop_cond(new_simple_cmd(CMD_EXPR, nullptr, nullptr, $1), $3); }
        | expr_list TK_UNTIL expr_list
        {
            $$ = add_loop_cond(invert_cmd(new_simple_cmd(CMD_EXPR, nullptr, nullptr, $1)), $3);
        }
        ;

if_statement : TK_IF '(' expr_list ')' compound_block
        {
            statement_line = static_cast<uint32_t>($1);
            $$ = new_if_chain(CMD_IF, $3, $5.first, $5.second);
        }
        | TK_UNLESS '(' expr_list ')' compound_block
        {
            statement_line = static_cast<uint32_t>($1);
            $$ = invert_cmd(new_if_chain(CMD_IF, $3, $5.first, $5.second));
        }
        | TK_IF block compound_block
        {
            statement_line = static_cast<uint32_t>($1);
            $$ = new_if_chain(CMD_IF, new_cmd_item($2), $3.first, $3.second);
        }
        | TK_UNLESS block compound_block
        {
            statement_line = static_cast<uint32_t>($1);
            $$ = invert_cmd(new_if_chain(CMD_IF, new_cmd_item($2), $3.first, $3.second));
        }
        ;

loop_statement : optional_label TK_WHILE '(' optional_expr ')' compound_block
        {
            statement_line = static_cast<uint32_t>($2);
            $$ = finish_loop(set_label($1, new_cmd(CMD_WHILE, true, $4, $6.first, $6.second)));
        }
        | optional_label TK_UNTIL '(' expr_list ')' compound_block
        {
            statement_line = static_cast<uint32_t>($2);
            $$ = finish_loop(set_label($1, invert_cmd(new_cmd(CMD_WHILE, true, $4, $6.first,
                                                              $6.second))));
        }
        | optional_label TK_WHILE block compound_block
        {
            statement_line = static_cast<uint32_t>($2);
            $$ = finish_loop(set_label($1, new_cmd(CMD_WHILE, true, new_cmd_item($3),
                                                   $4.first, $4.second)));
        }
        | optional_label TK_UNTIL block compound_block
        {
            statement_line = static_cast<uint32_t>($2);
            $$ = finish_loop(set_label($1, invert_cmd(new_cmd(CMD_WHILE, true,
                                                              new_cmd_item($3), $4.first,
                                                              $4.second))));
        }
        | optional_label TK_FOR TK_REG '(' expr_list close_paren compound_block
        { $$ = foreach_loop($1, $3, $5, $7, $2); }
        | optional_label TK_FOR '(' expr_list close_paren compound_block
        { $$ = foreach_loop($1, default_var(), $4, $6, $2); }
        | optional_label TK_FOR '(' optional_simple ';' optional_expr ';' optional_simple ')'
          block
        {
            statement_line = static_cast<uint32_t>($2);
            Cmd *loop = finish_loop(set_label($1, new_cmd(CMD_WHILE, true, $6, $10, $8)));
            $$ = append_cmd($4, loop);
        }
        | optional_label compound_block
        { $$ = set_label($1, new_cmd(CMD_BLOCK, true, nullptr, $2.first, $2.second)); }
        ;

optional_simple : %empty { $$ = nullptr; }
        | simple_statement { $$ = $1; }
        ;

optional_expr : %empty
        {
            /* An empty loop condition is always true. */
            static char one[] = "1";
            YYSTYPE saved = token_value;
            scan_literal(one, 0);
            $$ = token_value.arg;
            token_value = saved;
        }
        | expr_list { $$ = $1; }
        ;

optional_label : %empty { $$ = nullptr; }
        | TK_LABEL { $$ = $1; }
        ;

declaration : format_decl
        | subroutine_decl
        | package_decl
        ;

format_decl : TK_FORMAT TK_WORD '=' TK_FORMLIST
        {
            const char *name = $2;
            if (strcmp(name, "stdout") == 0)
                name = "STDOUT";
            else if (strcmp(name, "stderr") == 0)
                name = "STDERR";
            attach_format(symbol(name), $4);
            free($2);
        }
        | TK_FORMAT '=' TK_FORMLIST { attach_format(symbol("STDOUT"), $3); }
        ;

subroutine_decl : TK_SUB TK_WORD block
        {
            define_sub($2, $3);
            statement_line = NO_LINE;
            if (save_mark() > $1)
                restorelist($1);
        }
        ;

package_decl : TK_PACKAGE TK_WORD ';'
        {
            enter_package($2);
            statement_line = NO_LINE;
            expect_mode = EXPECT_STATEMENT;
        }
        ;

comma_exprs : ',' expr_list { $$ = $2; }
        ;

expr_list : expr_list ',' expr { $$ = new_op_node(OP_COMMA, 2, $1, $3); }
        | expr %prec LIST_OPERAND { $$ = $1; }
        ;

comma_expr : ',' expr { $$ = $2; }
        ;

expr : expr '=' expr
        {
            Arg *target = wrap_list($1);
            Arg *value = $3;
            if (target->op == OP_ASSIGN && target->count == 1)
                target->op = OP_ITEM;    /* a bare local(...) */
            if (target->op == OP_LIST)
                value = wrap_list(value);
            $$ = mark_lvalue(new_op_node(OP_ASSIGN, 2, target, value));
        }
        | expr TK_POW '=' expr { $$ = mark_lvalue(new_op_node(OP_POW, 2, $1, $4)); }
        | expr TK_MULOP '=' expr
        {
            Arg *node = new_op_node($2, 2, $1, $4);
            /* x= repeats the target's one value: a slice target yields its last element,
               never a list whose length would shift the count's slot. */
            if (node->op == OP_REPEAT) left_operand(node).flags &= ~AF_LISTOK;
            $$ = mark_lvalue(node);
        }
        | expr TK_ADDOP '=' expr
        { $$ = fold_append_read(mark_lvalue(new_op_node($2, 2, $1, $4))); }
        | expr TK_LSHIFT '=' expr { $$ = mark_lvalue(new_op_node(OP_LEFT_SHIFT, 2, $1, $4)); }
        | expr TK_RSHIFT '=' expr { $$ = mark_lvalue(new_op_node(OP_RIGHT_SHIFT, 2, $1, $4)); }
        | expr '&' '=' expr { $$ = mark_lvalue(new_op_node(OP_BIT_AND, 2, $1, $4)); }
        | expr '^' '=' expr { $$ = mark_lvalue(new_op_node(OP_XOR, 2, $1, $4)); }
        | expr '|' '=' expr { $$ = mark_lvalue(new_op_node(OP_BIT_OR, 2, $1, $4)); }
        | expr TK_POW expr { $$ = new_op_node(OP_POW, 2, $1, $3); }
        | expr TK_MULOP expr
        {
            Arg *left = $2 == OP_REPEAT ? wrap_list($1) : $1;
            Arg *node = new_op_node($2, 2, left, $3);
            /* Only a parenthesised list is repeated as a list. */
            Arg &repeated = left_operand(node);
            if (node->op == OP_REPEAT &&
                !((repeated.type & A_MASK) == A_EXPR && repeated.arg->op == OP_LIST))
                repeated.flags &= ~AF_LISTOK;
            $$ = node;
        }
        | expr TK_ADDOP expr { $$ = new_op_node($2, 2, $1, $3); }
        | expr TK_LSHIFT expr { $$ = new_op_node(OP_LEFT_SHIFT, 2, $1, $3); }
        | expr TK_RSHIFT expr { $$ = new_op_node(OP_RIGHT_SHIFT, 2, $1, $3); }
        | expr TK_RELOP expr { $$ = new_op_node($2, 2, $1, $3); }
        | expr TK_EQOP expr { $$ = new_op_node($2, 2, $1, $3); }
        | expr '&' expr { $$ = new_op_node(OP_BIT_AND, 2, $1, $3); }
        | expr '^' expr { $$ = new_op_node(OP_XOR, 2, $1, $3); }
        | expr '|' expr { $$ = new_op_node(OP_BIT_OR, 2, $1, $3); }
        | expr TK_RANGE expr
        {
            $$ = new_op_node(OP_FLIP_OR_RANGE, 4, $1, $3, nullptr, nullptr);
            $$->flags |= static_cast<uint32_t>($2);
        }
        | expr TK_ANDAND expr { $$ = new_op_node(OP_AND, 2, $1, $3); }
        | expr TK_OROR expr { $$ = new_op_node(OP_OR, 2, $1, $3); }
        | expr '?' expr ':' expr { $$ = new_op_node(OP_COND_EXPR, 3, $1, $3, $5); }
        | expr TK_MATCHOP expr { $$ = bind_pattern(OP_MATCH, $1, $3); }
        | expr TK_NMATCHOP expr { $$ = bind_pattern(OP_NMATCH, $1, $3); }
        | term %prec UNARY_OPERAND { $$ = $1; }
        ;

term : '-' term %prec UNARY_OPERAND { $$ = new_op_node(OP_NEGATE, 1, $2); }
        | '+' term %prec UNARY_OPERAND { $$ = $2; }
        | '!' term %prec UNARY_OPERAND { $$ = new_op_node(OP_NOT, 1, $2); }
        | '~' term %prec UNARY_OPERAND { $$ = new_op_node(OP_COMPLEMENT, 1, $2); }
        | term TK_INC
        {
            $$ = add_operand_flags(1, AF_POSTFIX | AF_INCR,
                                   mark_lvalue(new_op_node(OP_ITEM, 1, $1)));
        }
        | term TK_DEC
        { $$ = add_operand_flags(1, AF_POSTFIX, mark_lvalue(new_op_node(OP_ITEM, 1, $1))); }
        | TK_INC term %prec UNARY_OPERAND
        {
            $$ = add_operand_flags(1, AF_PREFIX | AF_INCR,
                                   mark_lvalue(new_op_node(OP_ITEM, 1, $2)));
        }
        | TK_DEC term %prec UNARY_OPERAND
        { $$ = add_operand_flags(1, AF_PREFIX, mark_lvalue(new_op_node(OP_ITEM, 1, $2))); }
        | TK_FILETEST expr %prec UNARY_OPERAND
        {
            /* -X WORD tests the handle WORD; anything else is a file name. */
            if (Stab *handle = bareword_symbol($2)) {
                op_bits[$1] = 0;
                $$ = new_op_node($1, 1, item(A_STAB, handle));
            } else {
                op_bits[$1] = 1;
                $$ = new_op_node($1, 1, $2);
            }
        }
        | TK_FILETEST %prec UNARY_OPERAND
        {
            op_bits[$1] = $1 == OP_FTTTY ? 0 : 1;
            $$ = new_op_node($1, 1, item(A_STAB, $1 == OP_FTTTY ? symbol("STDIN")
                                                                : default_var()));
        }
        | TK_LOCAL '(' expr_list close_paren
        {
            Arg *list = mark_local(wrap_list(flatten_list($3)));
            $$ = mark_lvalue(mark_local(new_op_node(OP_ASSIGN, 1, list)));
        }
        | '(' expr_list close_paren { $$ = flatten_list($2); }
        | '(' ')' { $$ = flatten_list(nullptr); }
        | TK_DO expr %prec UNARY_OPERAND
        {
            $$ = new_op_node(OP_DOFILE, 2, $2, nullptr);
            all_symbols = 1;
        }
        | TK_DO block { $$ = new_cmd_item($2); }
        | TK_REG %prec POSTFIX_FIRST { $$ = item(A_STAB, $1); }
        | TK_STAR { $$ = item(A_STAR, $1); }
        | TK_REG '[' expr_list ']'
        { $$ = new_op_node(OP_AELEM, 2, item(A_STAB, with_array($1)), $3); }
        | TK_HSH { $$ = new_op_node(OP_HASH, 1, item(A_STAB, $1)); }
        | TK_ARY { $$ = new_op_node(OP_ARRAY, 1, item(A_STAB, $1)); }
        | TK_REG '{' expr_list ';' '}'
        {
            $$ = new_op_node(OP_HELEM, 2, item(A_STAB, with_hash($1)), join_subscripts($3));
            expect_mode = EXPECT_OPERATOR;
        }
        | '(' expr_list close_paren '[' expr_list ']'
        {
            $$ = new_op_node(OP_LSLICE, 3, nullptr, wrap_list(flatten_list($5)),
                             wrap_list(flatten_list($2)));
        }
        | '(' ')' '[' expr_list ']'
        { $$ = new_op_node(OP_LSLICE, 3, nullptr, wrap_list(flatten_list($4)), nullptr); }
        | TK_ARY '[' expr_list ']'
        {
            $$ = new_op_node(OP_ASLICE, 2, item(A_STAB, with_array($1)),
                             wrap_list(flatten_list($3)));
        }
        | TK_ARY '{' expr_list ';' '}'
        {
            $$ = new_op_node(OP_HSLICE, 2, item(A_STAB, with_hash($1)),
                             wrap_list(flatten_list($3)));
            expect_mode = EXPECT_OPERATOR;
        }
        | TK_DELETE TK_REG '{' expr_list ';' '}'
        {
            $$ = new_op_node(OP_DELETE, 2, item(A_STAB, with_hash($2)), join_subscripts($4));
            expect_mode = EXPECT_OPERATOR;
        }
        | TK_DELETE '(' TK_REG '{' expr_list ';' '}' ')'
        {
            $$ = new_op_node(OP_DELETE, 2, item(A_STAB, with_hash($3)), join_subscripts($5));
            expect_mode = EXPECT_OPERATOR;
        }
        | TK_ARYLEN { $$ = item(A_ARYLEN, $1); }
        | TK_ITEM { $$ = $1; }
        | TK_PATTERN { $$ = $1; }
        | TK_SUBST { $$ = $1; }
        | TK_TRANS { $$ = $1; }
        | TK_DO TK_WORD '(' expr_list close_paren
        { $$ = sub_call(item(A_WORD, word_symbol($2, 3)), flatten_list($4), true); }
        | TK_AMPER TK_WORD '(' expr_list close_paren
        { $$ = sub_call(item(A_WORD, word_symbol($2, 3)), flatten_list($4), false); }
        | TK_DO TK_WORD '(' ')'
        { $$ = sub_call(item(A_WORD, word_symbol($2, 3)), flatten_list(nullptr), true); }
        | TK_AMPER TK_WORD '(' ')'
        { $$ = sub_call(item(A_WORD, word_symbol($2, 3)), flatten_list(nullptr), false); }
        | TK_AMPER TK_WORD { $$ = sub_call(item(A_WORD, word_symbol($2, 3)), nullptr, false); }
        | TK_DO TK_REG '(' expr_list close_paren
        { $$ = sub_call(item(A_STAB, $2), flatten_list($4), true); }
        | TK_AMPER TK_REG '(' expr_list close_paren
        { $$ = sub_call(item(A_STAB, $2), flatten_list($4), false); }
        | TK_DO TK_REG '(' ')'
        { $$ = sub_call(item(A_STAB, $2), flatten_list(nullptr), true); }
        | TK_AMPER TK_REG '(' ')'
        { $$ = sub_call(item(A_STAB, $2), flatten_list(nullptr), false); }
        | TK_AMPER TK_REG { $$ = sub_call(item(A_STAB, $2), nullptr, false); }
        | TK_LOOPEX { $$ = new_op_node($1, 0); }
        | TK_LOOPEX TK_WORD { $$ = new_op_node($1, 1, new_literal_item($2)); }
        | TK_UNIOP %prec UNARY_OPERAND { $$ = new_op_node($1, 0); }
        | TK_UNIOP block { $$ = new_op_node($1, 1, new_cmd_item($2)); }
        | TK_UNIOP expr %prec UNARY_OPERAND { $$ = new_op_node($1, 1, $2); }
        | TK_SELECT { $$ = new_op_node(OP_SELECT, 0); }
        | TK_SELECT TK_WORD { $$ = new_op_node(OP_SELECT, 1, item(A_WORD, word_symbol($2, 1))); }
        | TK_SELECT '(' handle ')' { $$ = new_op_node(OP_SELECT, 1, $3); }
        | TK_SELECT '(' expr comma_expr comma_expr comma_expr ')'
        { $$ = new_op_node(OP_SSELECT, 4, $3, $4, $5, $6); }
        | TK_OPEN TK_WORD
        {
            Stab *s = word_symbol($2, 1);
            $$ = new_op_node(OP_OPEN, 2, item(A_WORD, s), item(A_STAB, s));
        }
        | TK_OPEN '(' TK_WORD ')'
        {
            Stab *s = word_symbol($3, 1);
            $$ = new_op_node(OP_OPEN, 2, item(A_WORD, s), item(A_STAB, s));
        }
        | TK_OPEN '(' handle comma_exprs ')' { $$ = new_op_node(OP_OPEN, 2, $3, $4); }
        | TK_FILEOP '(' handle ')' { $$ = new_op_node($1, 1, $3); }
        | TK_FILEOP TK_WORD { $$ = new_op_node($1, 1, item(A_WORD, word_symbol($2, 1))); }
        | TK_FILEOP TK_REG { $$ = new_op_node($1, 1, item(A_STAB, $2)); }
        | TK_FILEOP '(' ')' { $$ = new_op_node($1, 1, item(A_WORD, nullptr)); }
        | TK_FILEOP { $$ = new_op_node($1, 0); }
        | TK_FILEOP2 '(' handle comma_exprs ')' { $$ = new_op_node($1, 2, $3, $4); }
        | TK_FILEOP3 '(' handle comma_expr comma_exprs ')'
        { $$ = new_op_node($1, 3, $3, $4, flatten_list($5)); }
        | TK_FILEOP22 '(' handle ',' handle ')' { $$ = new_op_node($1, 2, $3, $5); }
        | TK_FILEOP4 '(' handle comma_expr comma_expr comma_exprs ')'
        { $$ = new_op_node($1, 4, $3, $4, $5, $6); }
        | TK_FILEOP25 '(' handle ',' handle comma_expr comma_expr comma_exprs ')'
        { $$ = new_op_node($1, 5, $3, $5, $6, $7, $8); }
        | TK_PUSH '(' array_name ',' expr_list close_paren
        { $$ = new_op_node($1, 2, $3, flatten_list($5)); }
        | TK_POP array_name { $$ = new_op_node(OP_POP, 1, $2); }
        | TK_POP '(' array_name ')' { $$ = new_op_node(OP_POP, 1, $3); }
        | TK_SHIFT array_name { $$ = new_op_node(OP_SHIFT, 1, $2); }
        | TK_SHIFT '(' array_name ')' { $$ = new_op_node(OP_SHIFT, 1, $3); }
        | TK_SHIFT
        {
            /* Inside a subroutine body shift takes from @_, elsewhere from @ARGV. */
            Stab *s = with_array(sub_line ? default_var() : symbol("ARGV"));
            $$ = new_op_node(OP_SHIFT, 1, item(A_STAB, s));
        }
        | TK_SPLIT { $$ = build_split(default_var(), default_split_pattern(), nullptr); }
        | TK_SPLIT '(' expr comma_expr comma_expr ')'
        { $$ = bind_pattern(OP_MATCH, $4, build_split(default_var(), $3, $5)); }
        | TK_SPLIT '(' expr comma_expr ')'
        { $$ = bind_pattern(OP_MATCH, $4, build_split(default_var(), $3, nullptr)); }
        | TK_SPLIT '(' expr ')'
        {
            $$ = bind_pattern(OP_MATCH, item(A_STAB, default_var()),
                              build_split(default_var(), $3, nullptr));
        }
        | TK_LISTFN2 '(' expr comma_exprs ')'
        { $$ = new_op_node($1, 2, $3, wrap_list(flatten_list($4))); }
        | TK_SPRINTF '(' expr_list close_paren { $$ = new_op_node($1, 1, flatten_list($3)); }
        | TK_LVALFN expr %prec UNARY_OPERAND
        { $$ = mark_lvalue(new_op_node($1, 1, fix_lvalue_fn($1, $2))); }
        | TK_LVALFN %prec UNARY_OPERAND { $$ = mark_lvalue(new_op_node($1, 1, item(A_STAB, default_var()))); }
        | TK_FUNC0 { $$ = new_op_node($1, 0); }
        | TK_FUNC0 '(' ')' { $$ = new_op_node($1, 0); }
        | TK_FUNC1 '(' ')' { $$ = new_op_node($1, 0); }
        | TK_FUNC1 '(' expr_list ')' { $$ = new_op_node($1, 1, $3); }
        | TK_FUNC2 '(' expr comma_exprs ')' { $$ = prepare_index(new_op_node($1, 2, $3, $4)); }
        | TK_FUNC2X '(' expr comma_expr ')' { $$ = prepare_index(new_op_node($1, 2, $3, $4)); }
        | TK_FUNC2X '(' expr comma_expr comma_exprs ')'
        { $$ = prepare_index(new_op_node($1, 3, $3, $4, $5)); }
        | TK_FUNC3 '(' expr comma_expr comma_exprs ')' { $$ = new_op_node($1, 3, $3, $4, $5); }
        | TK_FUNC4 '(' expr comma_expr comma_expr comma_exprs ')'
        { $$ = new_op_node($1, 4, $3, $4, $5, $6); }
        | TK_FUNC5 '(' expr comma_expr comma_expr comma_expr comma_exprs ')'
        { $$ = new_op_node($1, 5, $3, $4, $5, $6, $7); }
        | TK_HASHFN '(' hash_name ')' { $$ = new_op_node($1, 1, $3); }
        | TK_HASHFN hash_name { $$ = new_op_node($1, 1, $2); }
        | TK_HASHFN3 '(' hash_name comma_expr comma_exprs ')'
        { $$ = new_op_node($1, 3, $3, $4, $5); }
        | bareword { $$ = $1; }
        | list_op { $$ = $1; }
        ;

list_op : TK_LISTOP %prec UNARY_OPERAND
        { $$ = new_op_node($1, 2, item(A_WORD, nullptr), item(A_STAB, default_var())); }
        | TK_LISTOP expr_list %prec LIST_OPERAND
        {
            /* print WORD; prints $_ to the handle WORD. */
            if (Stab *handle = bareword_symbol($2))
                $$ = new_op_node($1, 2, item(A_WORD, handle), item(A_STAB, default_var()));
            else
                $$ = new_op_node($1, 2, item(A_WORD, nullptr),
                                 list_arg_for_op($1, flatten_list($2)));
        }
        | TK_LISTOP TK_WORD expr_list %prec LIST_OPERAND
        {
            $$ = new_op_node($1, 2, item(A_WORD, word_symbol($2, 1)),
                             list_arg_for_op($1, flatten_list($3)));
        }
        | TK_LISTOP TK_REG expr_list %prec LIST_OPERAND
        {
            $$ = new_op_node($1, 2, item(A_STAB, $2), list_arg_for_op($1, flatten_list($3)));
        }
        | TK_LISTOP block expr_list %prec LIST_OPERAND
        {
            $$ = new_op_node($1, 2, new_cmd_item($2), list_arg_for_op($1, flatten_list($3)));
        }
        ;

handle : expr
        {
            Stab *name = bareword_symbol($1);
            $$ = name ? item(A_WORD, name) : $1;
        }
        ;

array_name : TK_WORD { $$ = item(A_WORD, with_array(word_symbol($1, 1))); }
        | TK_ARY { $$ = item(A_STAB, $1); }
        ;

hash_name : TK_WORD { $$ = item(A_WORD, with_hash(word_symbol($1, 1))); }
        | TK_HSH { $$ = item(A_STAB, $1); }
        ;

close_paren : ',' ')' { $$ = 1; }
        | ')' { $$ = 0; }
        ;

bareword : TK_WORD %prec UNARY_OPERAND { $$ = bareword($1); }
        ;

%%

static void yyerror(const char *message)
{
    if (strcmp(message, "memory exhausted") == 0)
        compile_error("yacc stack overflow");
    else
        compile_error("syntax error");
}

int parse()
{
    return yyparse() == 0 ? 0 : 1;
}

int parse_lookahead()
{
    return yychar == YYEMPTY ? -1 : yychar;
}

void parse_save(ParseState *state)
{
    state->lookahead = yychar;
    state->value = yylval;
    state->nerrs = yynerrs;
}

void parse_restore(const ParseState *state)
{
    yychar = state->lookahead;
    yylval = state->value;
    yynerrs = state->nerrs;
}
