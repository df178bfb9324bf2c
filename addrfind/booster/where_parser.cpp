// where_parser.cpp: the where-clause parser: a tokenizer over the clause text into the parser's text pool, the
// recursive-descent grammar into its node pool, the removal of join conditions, the node walk of the index search,
// and the printing of a tree.
#include "booster/where_parser.h"

#include <cstdlib>
#include <cstring>

#include "library/af_component.h"
#include "locator/qualified_names.h"

// Turns the text of a where clause into a binary tree of conditions joined by AND, OR and NOT,
// prunes join conditions from that tree and prints it back as text. Parser_parse drives bool_expr,
// term and factor, which pull tokens through a one-token lookahead (peek, consume) and take nodes
// from a fixed pool. Operand texts are copied into the parser's text pool, while keywords and
// operators stay pointers to the constants below and are compared by address. Parser_reset belongs
// between two clauses, because Parser_parse does not rewind the pools. Removal works on the
// finished tree and marks nodes free in place, so the node walk skips them.
const char kwd_AND[] = "AND", kwd_OR[] = "OR", kwd_NOT[] = "NOT", kwd_IS[] = "IS", kwd_NULL[] = "NULL",
           kwd_IS_NOT[] = "IS NOT";

namespace {

enum TokenKind {
  kEnd = 0,
  kWord,
  kLiteral,
  kOpen,
  kClose,
  kOperator,
  kKeyword,
  kBad,  // a character that starts no token, an unclosed literal, or a clause larger than the parser
};

const char* const kKeywords[] = {kwd_AND, kwd_OR, kwd_NOT, kwd_IS, kwd_NULL};
const char kOpenText[] = "(", kCloseText[] = ")", kEndText[] = "";
// The positions matter: read_token computes an index into this list, and factor derives OpType by
// comparing with entries 0 and 3.
const char* const kOperators[] = {"=", "<", "<=", "<>", ">", ">="};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The cast keeps bytes above 127 from becoming negative table indexes where char is signed.
int char_class(char c) { return g_alphanumdot[static_cast<unsigned char>(c)] & 7; }
bool word_char(char c) { return char_class(c) != 0; }
bool digit(char c) { return (char_class(c) & 2) != 0; }

ParserToken token(TokenKind kind, const char* text) { return ParserToken{kind, text}; }

// A word that begins with a digit, or with '-' and a digit, is a number (1.5, -2.25), not a qualified column.
bool is_number(const char* word) { return digit(word[0]) || (word[0] == '-' && digit(word[1])); }

// Room for n more bytes of the pool and one more token text.
bool room(Parser* p, size_t n) {
  return p->token_count < PARSER_MAX_TOKENS && p->pool_pos + n <= static_cast<size_t>(PARSER_POOL_SIZE);
}

// The opening quote is stored in the pool just before the text, and that byte is how
// Parser_is_literal later tells a literal from a word. 'O''HARE' takes 8 bytes: the quote mark,
// the six characters O'HARE and the terminator.
ParserToken read_literal(Parser* p) {
  const char* c = p->cursor + 1;
  if (!room(p, 2)) return token(kBad, "clause larger than the parser");
  p->pool[p->pool_pos++] = '\'';
  char* text = p->pool + p->pool_pos;
  for (;;) {
    if (*c == 0) return token(kBad, "literal closed");
    if (*c == '\'') {
      if (c[1] != '\'') break;
      ++c;  // '' is one quote inside the literal
    }
    // Two bytes are asked for, this character and the terminator, so the closing 0 after the loop
    // has its place even when the literal ends right here.
    if (!room(p, 2)) return token(kBad, "clause larger than the parser");
    p->pool[p->pool_pos++] = *c++;
  }
  p->pool[p->pool_pos++] = 0;
  p->cursor = c + 1;
  p->tokens[p->token_count++] = text;
  return token(kLiteral, text);
}

ParserToken read_word(Parser* p) {
  const char* c = p->cursor;
  // Keywords are tried before words, in any letter case, and yield the constant's own address
  // without using pool space or a token slot.
  for (const char* k : kKeywords) {
    const size_t n = std::strlen(k);
    size_t i = 0;
    while (i < n && TOUPPER(static_cast<unsigned char>(c[i])) == k[i]) ++i;
    // The match counts when the next character has neither of the two low class bits, so OR1
    // remains a word. A character with just the third bit ends a keyword although it would
    // continue a word.
    if (i == n && (char_class(c[n]) & 3) == 0) {
      p->cursor = c + n;
      return token(kKeyword, k);
    }
  }
  const char* end = c;
  if (*end == '-' && digit(end[1])) ++end;  // a negative number
  while (word_char(*end)) ++end;
  // Nothing was consumed, or a '-' stands alone. Refusing here also guarantees that every word
  // token moves the cursor forward.
  if (end == c || (end == c + 1 && *c == '-')) return token(kBad, "character starts a token");
  const size_t n = static_cast<size_t>(end - c);
  if (!room(p, n + 1)) return token(kBad, "clause larger than the parser");
  char* text = p->pool + p->pool_pos;
  std::memcpy(text, c, n);
  text[n] = 0;
  p->pool_pos += static_cast<int32_t>(n + 1);
  p->cursor = end;
  p->tokens[p->token_count++] = text;
  return token(kWord, text);
}

ParserToken read_token(Parser* p) {
  while (is_space(*p->cursor)) ++p->cursor;
  const char c = *p->cursor;
  if (c == 0) return token(kEnd, kEndText);
  if (c == '\'') return read_literal(p);
  if (c == '(' || c == ')') {
    ++p->cursor;
    return token(c == '(' ? kOpen : kClose, c == '(' ? kOpenText : kCloseText);
  }
  if (c == '=') {
    ++p->cursor;
    return token(kOperator, kOperators[0]);
  }
  if (c == '<' || c == '>') {
    const char next = p->cursor[1];
    // Index of the one-character operator: 1 for '<', 4 for '>'. With ">=" it goes from 4 to 5 and
    // the cursor moves by 2; with "<>" it becomes 3; a plain '<' stays 1 and moves by 1.
    int op = c == '<' ? 1 : 4;
    if (next == '=') {
      op += 1;
    } else if (c == '<' && next == '>') {
      op = 3;
    }
    p->cursor += (op == 1 || op == 4) ? 1 : 2;
    return token(kOperator, kOperators[op]);
  }
  return read_word(p);
}

// The reference points at the single lookahead slot, which the next read after consume overwrites;
// a caller that needs a token beyond that point must hold a copy, as factor does.
ParserToken& peek(Parser* p) {
  if (!p->has_peeked) {
    p->peeked = read_token(p);
    p->has_peeked = 1;
  }
  return p->peeked;
}
void consume(Parser* p) { p->has_peeked = 0; }
bool is_keyword(const ParserToken& t, const char* k) { return t.kind == kKeyword && t.text == k; }
bool is_operand(const ParserToken& t) { return t.kind == kWord || t.kind == kLiteral; }

// A token the grammar cannot take: a tokenizer refusal says why.
int refuse(const ParserToken& t, const char* check) {
  return t.kind == kBad ? LE_FAIL(-1, t.text) : LE_FAIL(-1, check);
}

// Slots are handed out in order and not reused after a removal: node_count stays the upper bound
// of the walk, while live_count follows the nodes still in the tree.
ParseNode* new_node(Parser* p) {
  if (p->node_count >= PARSER_MAX_NODES) return nullptr;
  ParseNode* n = &p->nodes[p->node_count++];
  *n = ParseNode{};
  ++p->live_count;
  return n;
}

int bool_expr(Parser* p, ParseNode** slot);

// Nesting of NOT and parentheses, bounded like the node pool: a clause of any length cannot exhaust the stack.
struct Depth {
  Parser* p;
  explicit Depth(Parser* parser) : p(parser) { ++p->depth; }
  ~Depth() { --p->depth; }
};

// Parses one condition, a NOT with its factor, or a parenthesized expression. NOT takes just the
// next factor, so NOT A.X = 1 AND A.Y = 2 groups as (NOT A.X = 1) AND A.Y = 2.
int factor(Parser* p, ParseNode** slot) {
  ParserToken t = peek(p);
  // The end of the text is no error here: the slot stays null, which lets an empty clause parse to
  // an empty tree, and callers that need an operand test for null themselves.
  if (t.kind == kEnd) return 0;
  Depth nesting(p);
  if (p->depth > PARSER_MAX_NODES) return LE_FAIL(-1, "clause nested within 128 levels");
  if (is_keyword(t, kwd_NOT)) {
    // NOT, like IS further down, parses normally but makes Parser_prepare_for_booster refuse the
    // clause.
    p->need_prepare_for_booster = 1;
    consume(p);
    ParseNode* operand = nullptr;
    int rc = factor(p, &operand);
    if (rc != 0) return rc;
    if (operand == nullptr) return LE_FAIL(-1, "NOT has its operand");
    ParseNode* n = new_node(p);
    if (n == nullptr) return LE_FAIL(-1, "clause within 128 nodes");
    n->kind = PARSE_NODE_BOOLOP;
    n->BoolOp.Op = kwd_NOT;
    n->BoolOp.Left = operand;
    *slot = n;
    return 0;
  }
  if (t.kind == kOpen) {
    consume(p);
    int rc = bool_expr(p, slot);
    if (rc != 0) return rc;
    if (*slot == nullptr) return LE_FAIL(-1, "parentheses hold a condition");
    const ParserToken& close = peek(p);
    if (close.kind != kClose) return refuse(close, "TOK_IS(tok, \")\")");
    consume(p);
    return 0;
  }
  if (!is_operand(t)) return refuse(t, "operand");
  consume(p);
  const ParserToken op = peek(p);
  if (op.kind != kOperator && !is_keyword(op, kwd_IS)) return refuse(op, "TOK_IS_OP(op)");
  consume(p);
  ParserToken v = peek(p);
  const char* op_text = op.text;
  if (is_keyword(op, kwd_IS)) {
    p->need_prepare_for_booster = 1;
    // IS and NOT arrive as two tokens and are folded into the single operator text "IS NOT"; after
    // either form the keyword NULL must follow.
    if (is_keyword(v, kwd_NOT)) {
      consume(p);
      v = peek(p);
      op_text = kwd_IS_NOT;
    }
    if (!is_keyword(v, kwd_NULL)) return refuse(v, "TOK_IS(v2, kwd_NULL)");
  } else if (!is_operand(v)) {
    return refuse(v, "operator has its second operand");
  }
  consume(p);
  ParseNode* n = new_node(p);
  if (n == nullptr) return LE_FAIL(-1, "clause within 128 nodes");
  n->kind = PARSE_NODE_COND;
  // The operand that holds a '.' is the column ('MAIN' = T.STREET); a literal or a number never is.
  const bool swap = v.kind == kWord && !is_number(v.text) && std::strchr(v.text, '.') != nullptr;
  n->Cond.Left = swap ? v.text : t.text;
  n->Cond.Right = swap ? t.text : v.text;
  n->Cond.Op = op_text;
  n->Cond.OpType = op_text == kOperators[0] ? ctEqual : op_text == kOperators[3] ? ctNotEqual : 0;
  *slot = n;
  return 0;
}

// term := factor [AND term]; bool_expr := term [OR bool_expr]: the right side groups to the right.
int binary(Parser* p, ParseNode** slot, const char* keyword, int (*side)(Parser*, ParseNode**)) {
  int rc = side == nullptr ? factor(p, slot) : side(p, slot);
  if (rc != 0) return rc;
  const ParserToken& t = peek(p);
  if (!is_keyword(t, keyword)) return 0;
  if (*slot == nullptr) return LE_FAIL(-1, "operator has its left operand");
  // The node is taken before the right side is parsed, so a long chain of AND or OR, which
  // recurses once per operator, stops at the node pool's limit.
  ParseNode* n = new_node(p);
  if (n == nullptr) return LE_FAIL(-1, "clause within 128 nodes");
  n->kind = PARSE_NODE_BOOLOP;
  n->BoolOp.Op = keyword;
  // The left operand already sits in the caller's slot; the new node adopts it and then takes its
  // place there.
  n->BoolOp.Left = *slot;
  *slot = n;
  consume(p);
  rc = keyword == kwd_AND ? binary(p, &n->BoolOp.Right, kwd_AND, nullptr) : bool_expr(p, &n->BoolOp.Right);
  if (rc != 0) return rc;
  if (n->BoolOp.Right == nullptr) return LE_FAIL(-1, "operator has its right operand");
  // The links are set once both sides exist: Side 1 marks the left child and 2 the right one.
  n->BoolOp.Left->Parent = n;
  n->BoolOp.Left->Side = 1;
  n->BoolOp.Right->Parent = n;
  n->BoolOp.Right->Side = 2;
  return 0;
}

int term(Parser* p, ParseNode** slot) { return binary(p, slot, kwd_AND, nullptr); }
int bool_expr(Parser* p, ParseNode** slot) { return binary(p, slot, kwd_OR, term); }

// An operand that may name a column: a word that is no number. A literal is a value whatever periods it holds
// ('ST. JOHN'), so a condition comparing a column with one is never a join condition.
bool may_be_column(const Parser* p, const char* operand) {
  return operand != nullptr && !Parser_is_literal(p, operand) && !is_number(operand);
}
bool has_dot(const char* s) { return std::strchr(s, '.') != nullptr; }

struct RemoveTest {
  IDBEnv* environment;
  List* tables;
};

bool is_column(IDBEnv* environment, const char* operand, char* table) {
  return operand != nullptr && operand[0] != 0 && table_name(environment, operand, table) == 0 && table[0] != 0;
}

// Without a test, both operands need a '.', whatever the operator: T.ID = S.ID goes, while T.ID =
// ID and T.ID IS NULL stay. With a test, both must resolve to a table through the environment, and
// one of the two tables must be in the list.
bool removable(const Parser* p, const ParseNode* n, const RemoveTest* test) {
  if (!may_be_column(p, n->Cond.Left) || !may_be_column(p, n->Cond.Right)) return false;
  if (test == nullptr) return has_dot(n->Cond.Left) && has_dot(n->Cond.Right);
  char left[QUALIFIED_NAME_SIZE], right[QUALIFIED_NAME_SIZE];
  if (!is_column(test->environment, n->Cond.Left, left) || !is_column(test->environment, n->Cond.Right, right))
    return false;
  int index = -1;
  if (ListFind(test->tables, left, 1, &index) != nullptr) return true;
  return ListFind(test->tables, right, 1, &index) != nullptr;
}

// Works from the leaves up through the parent's slot, so clearing or replacing a subtree needs no
// search for its parent. It also records in Conjunct whether a node is reached from the root
// through AND alone.
void remove_nodes(Parser* p, ParseNode** slot, const RemoveTest* test, int conjunct) {
  ParseNode* n = *slot;
  if (n == nullptr) return;
  n->Conjunct = conjunct;
  if (n->kind == PARSE_NODE_COND) {
    if (removable(p, n, test)) {
      n->kind = PARSE_NODE_FREE;
      --p->live_count;
      *slot = nullptr;
    }
    return;
  }
  // Nothing below a NOT is visited, so its operand is neither removed nor marked as a conjunct.
  if (n->kind != PARSE_NODE_BOOLOP || n->BoolOp.Op == kwd_NOT) return;
  const int below = n->BoolOp.Op == kwd_AND && conjunct ? 1 : 0;
  remove_nodes(p, &n->BoolOp.Left, test, below);
  remove_nodes(p, &n->BoolOp.Right, test, below);
  // An operator that lost a side gives way to the other one, or to null when both went. In T.ID =
  // S.ID AND T.X = 5 the first condition is freed, then the AND, leaving T.X = 5 as the tree and
  // live_count down from 3 to 1.
  if (n->BoolOp.Left == nullptr || n->BoolOp.Right == nullptr) {
    *slot = n->BoolOp.Left != nullptr ? n->BoolOp.Left : n->BoolOp.Right;
    n->kind = PARSE_NODE_FREE;
    --p->live_count;
  }
}

// Reverses read_literal: the outer quotes come back and inner ones are doubled, so O'HARE in the
// pool prints as 'O''HARE' and can be parsed again.
void append_operand(const Parser* p, Buffer* b, const char* text) {
  if (!Parser_is_literal(p, text)) {
    Buffer_add(b, text);
    return;
  }
  Buffer_add_char(b, '\'');
  for (const char* c = text; *c != 0; ++c) {
    if (*c == '\'') Buffer_add_char(b, '\'');
    Buffer_add_char(b, *c);
  }
  Buffer_add_char(b, '\'');
}

// Every operand of AND, OR and NOT is put in parentheses, so the text keeps the tree's grouping
// without relying on precedence; the root itself gets none.
void print(const Parser* p, const ParseNode* n, bool parenthesize, Buffer* b) {
  if (n == nullptr) return;
  if (parenthesize) Buffer_add_w_sep(b, "(");
  if (n->kind == PARSE_NODE_COND) {
    append_operand(p, b, n->Cond.Left);
    Buffer_add_w_sep(b, n->Cond.Op);
    Buffer_add_char(b, ' ');
    append_operand(p, b, n->Cond.Right);
  } else if (n->BoolOp.Op == kwd_NOT) {
    Buffer_add(b, kwd_NOT);
    Buffer_add_char(b, ' ');
    print(p, n->BoolOp.Left, true, b);
  } else {
    print(p, n->BoolOp.Left, true, b);
    Buffer_add_w_sep(b, n->BoolOp.Op);
    print(p, n->BoolOp.Right, true, b);
  }
  if (parenthesize) Buffer_add(b, ")");
}

}  // namespace

int Parser_is_literal(const Parser* parser, const char* operand) {
  // Keyword and operator texts lie outside the pool; the pool's first byte is never a text.
  if (operand == nullptr || operand <= parser->pool || operand >= parser->pool + PARSER_POOL_SIZE) return 0;
  // A word is preceded by the terminator of the text before it, or by the pool's first byte, which
  // is 0 and not a quote.
  return operand[-1] == '\'' ? 1 : 0;
}

// The text pool starts at position 1, so even the first text has a byte before it for
// Parser_is_literal to read.
int Parser_create(Parser** parser) {
  if (parser == nullptr) return LE_FAIL(LE_INVALID_POINTER, "parser != NULL");
  *parser = static_cast<Parser*>(std::calloc(1, sizeof(Parser)));
  if (*parser == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(Parser)");
  (*parser)->pool_pos = 1;
  return 0;
}

// Makes all texts and nodes of the earlier clause invalid, since their pool space is handed out
// again. Without it, a second parse adds to the pools and Parser_register_nodes also walks the
// earlier clause's nodes.
void Parser_reset(Parser* p) {
  p->pool[0] = 0;
  p->pool_pos = 1;
  p->token_count = 0;
  p->has_peeked = 0;
  p->cursor = nullptr;
  p->depth = 0;
  p->node_count = p->live_count = 0;
  p->ParseTree = nullptr;
}

// A null text counts as an empty clause and succeeds with a null tree. Operands are copied while
// reading, so the caller's text need not outlive the call.
int Parser_parse(Parser* p, const char* text) {
  p->need_prepare_for_booster = 0;
  p->cursor = text != nullptr ? text : "";
  p->has_peeked = 0;
  p->depth = 0;
  p->ParseTree = nullptr;
  int rc = bool_expr(p, &p->ParseTree);
  if (rc == 0) {
    // The grammar stops at the first token it cannot continue with, so T.X = 1 ) would otherwise
    // pass with its tail ignored.
    const ParserToken& rest = peek(p);
    if (rest.kind != kEnd) rc = refuse(rest, "clause read to its end");
  }
  if (rc != 0) {
    p->ParseTree = nullptr;  // nothing of a refused clause is searched
    return rc;
  }
  return 0;
}

void Parser_remove_join_cond(Parser* p) { remove_nodes(p, &p->ParseTree, nullptr, 1); }

void Parser_remove_table_cond_node(Parser* p, List* tables, IDBEnv* environment) {
  const RemoveTest test{environment, tables};
  remove_nodes(p, &p->ParseTree, &test, 1);
}

int Parser_prepare_for_booster(Parser* p) {
  if (p->need_prepare_for_booster) return LE_FAIL_INFO(-1, "!need_prepare_for_booster", "invalid expression syntax");
  return 0;
}

// Visits nodes in the order they were taken from the pool: for A AND B the left condition, the
// AND, then the right one. The first nonzero result ends the walk and is returned.
int Parser_register_nodes(Parser* p, PARSER_NODE_FUNC function, void* parameter) {
  for (int32_t i = 0; i < p->node_count; ++i) {
    if (p->nodes[i].kind == PARSE_NODE_FREE) continue;
    int rc = function(p, &p->nodes[i], parameter);
    if (rc != 0) return LE_FAIL_CALL(rc, "function(parser, node, parameter)");
  }
  return 0;
}

int Parser_get_expr(Parser* p, Buffer* buffer) {
  print(p, p->ParseTree, false, buffer);
  return 0;
}

// Tokens, texts and nodes live inside the one allocation, so operand pointers and the tree end
// with it.
void Parser_free(Parser* p) { std::free(p); }
