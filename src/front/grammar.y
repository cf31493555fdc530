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
#include "front/parse.h"
int yylex();
static void yyerror(const char *message);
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

%left ','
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
%right UNARY_OPERAND
%left TK_INC TK_DEC

%%

program : /* rules follow */ %empty ;

%%

static void yyerror(const char *message)
{
    (void)message;
}

int parse()
{
    return yyparse();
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
