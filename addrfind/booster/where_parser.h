// where_parser.h: the where-clause parser of the index query engines: a where clause of comparisons ("=", "<",
// "<=", "<>", ">", ">="), IS [NOT] NULL, AND, OR, NOT and parentheses over single words and quoted literals becomes a
// tree of ParseNode records held in the Parser itself (no allocation while parsing); join conditions can be removed,
// trees the index search cannot evaluate refused, conditions enumerated for the search, and a tree printed back as
// where-clause text.
//
// The language is checked whole: a clause parses only when every character of it is read. Text after a complete
// clause, a character that starts no token, an unclosed literal or parenthesis, an operator without its operands,
// AND / OR / NOT without their operands, and a clause larger than the parser (128 words and literals, 128 nodes,
// 1024 bytes of text, 128 levels of NOT and parentheses) fail with -1 instead of parsing a different or broader
// clause. Inside a literal '' stands for one quote (O''BRIEN is O'BRIEN); a number may carry a leading '-'; line
// breaks are white space like blanks and tabs. Keywords are found in any letter case. Of two operands the word
// that holds a '.' is taken as the column ('MAIN' = T.STREET); a literal or a number never is.
//
// One parser belongs to one engine on one thread; a tree and its texts stay valid until the next reset.
#pragma once

#include <stdint.h>

#include "placecore/le_interfaces.h"
#include "placecore/le_text.h"

enum {
  PARSER_POOL_SIZE = 1024,
  PARSER_MAX_TOKENS = 128,
  PARSER_MAX_NODES = 128,
  PARSE_NODE_FREE = 0,
  PARSE_NODE_COND = 1,
  PARSE_NODE_BOOLOP = 2,
  ctEqual = 1,
  ctNotEqual = 2,
};

// The keyword texts; BoolOp.Op points at one of the first three, Cond.Op may be "IS" or "IS NOT".
extern const char kwd_AND[], kwd_OR[], kwd_NOT[], kwd_IS[], kwd_NULL[], kwd_IS_NOT[];

typedef struct ParseNode {
  int32_t kind;  // PARSE_NODE_FREE, _COND or _BOOLOP
  struct {
    const char* Left;   // the operand taken as the column
    const char* Op;     // "=", "<", "<=", "<>", ">", ">=", "IS" or "IS NOT"
    const char* Right;  // the other operand (a literal without its quotes), or "NULL"
    int32_t OpType;     // ctEqual, ctNotEqual, or 0 for the others
  } Cond;
  struct {
    struct ParseNode* Left;
    struct ParseNode* Right;  // null for NOT
    const char* Op;           // kwd_AND, kwd_OR or kwd_NOT
  } BoolOp;
  struct ParseNode* Parent;  // the AND / OR node above (none under NOT and at the root)
  int32_t Side;              // 1 Left, 2 Right of Parent
  // Evaluation by the index search.
  int32_t Truth;      // condition: 0 / 1; AND / OR: mask of children found true (1 Left, 2 Right)
  int32_t Conjunct;   // reached from the root through AND nodes only
  int32_t Evaluated;  // AND / OR: mask of children evaluated
} ParseNode;

// A token read ahead: its kind (internal) and its text.
typedef struct ParserToken {
  int32_t kind;
  const char* text;
} ParserToken;

typedef struct Parser {
  char pool[PARSER_POOL_SIZE];  // words and literals, each with its NUL; a literal's copy follows one quote byte
  int32_t pool_pos;             // next free byte (the first byte is never used)
  const char* tokens[PARSER_MAX_TOKENS];
  int32_t token_count;
  ParserToken peeked;
  int32_t has_peeked;
  const char* cursor;
  int32_t depth;  // NOT and parentheses open while parsing
  ParseNode nodes[PARSER_MAX_NODES];
  int32_t node_count;                // handed out in this parse
  int32_t live_count;                // handed out and not removed
  ParseNode* ParseTree;              // the last parse's root; null for an empty clause
  int32_t need_prepare_for_booster;  // the clause used NOT or IS
} Parser;

// 1 when a condition operand of the parser's tree is a literal (its pool copy follows a quote byte).
int Parser_is_literal(const Parser* parser, const char* operand);

// -65 null out, -12.
int Parser_create(Parser** parser);
void Parser_reset(Parser* parser);
// Parses text (null is the empty clause) into ParseTree. 0, or -1 with the failed check recorded (and no tree).
int Parser_parse(Parser* parser, const char* text);
// Removes every condition whose two operands are both words holding a '.' (a literal or a number is never a
// column, whatever periods it holds: streets.NAME = 'ST. JOHN' stays).
void Parser_remove_join_cond(Parser* parser);
// Removes the join conditions that name one of tables (a string List, compared with its own comparison); an
// operand's table is the table part the environment gives it; literals and numbers name no table.
void Parser_remove_table_cond_node(Parser* parser, List* tables, IDBEnv* environment);
// 0, or -1 (info "invalid expression syntax") for a clause that used NOT or IS.
int Parser_prepare_for_booster(Parser* parser);
// function(parser, node, parameter) for every node of this parse still in the tree, in the order they were made;
// the first non-zero answer ends the walk and is returned.
typedef int (*PARSER_NODE_FUNC)(Parser* parser, ParseNode* node, void* parameter);
int Parser_register_nodes(Parser* parser, PARSER_NODE_FUNC function, void* parameter);
// The tree as where-clause text appended to buffer ("(A = 'X') AND (B <> 2)"; quotes inside literals doubled). 0.
int Parser_get_expr(Parser* parser, Buffer* buffer);
void Parser_free(Parser* parser);
