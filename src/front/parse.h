// The parser entry and the parser state that a run-time compilation saves around its parse.
#pragma once

#include "front/grammar.tab.h"

// Parses the text the lexer is pointed at. 0 when accepted, 1 when abandoned.
int parse();

// The token the parser holds: -1 none, 0 end of input.
int parse_lookahead();

// Parser globals that a nested parse (eval, do FILE, require) overwrites.
struct ParseState {
    int lookahead;
    YYSTYPE value;
    int nerrs;
};

void parse_save(ParseState* state);
void parse_restore(const ParseState* state);
