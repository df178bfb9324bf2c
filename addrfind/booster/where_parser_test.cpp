// where_parser_test.cpp: the where-clause parser as a table of accepted clauses (their trees printed back) and of
// refused ones (each answers -1), join conditions removed with the conjunct flags they leave, the refusal of NOT and
// IS for the index search, and the node walk.
#include "booster/where_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "af_test_support.h"

namespace {

using addrfind_test::EngineTest;

// Each test gets its own Parser, made in SetUp and freed in TearDown, and works by parsing a
// clause and then reading the tree or its printed form.
class WhereParser : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(Parser_create(&parser), 0);
  }
  void TearDown() override {
    // The parser goes before the base fixture's teardown, the reverse of the order in SetUp.
    Parser_free(parser);
    EngineTest::TearDown();
  }
  // The reset ends the life of the previous tree and its texts, so a node pointer taken from one
  // clause must not be used after the next call.
  int parse(const std::string& text) {
    Parser_reset(parser);
    return Parser_parse(parser, text.c_str());
  }
  std::string printed() {
    Buffer b;
    Buffer_init(&b);
    Parser_get_expr(parser, &b);
    // The text is copied out before Buffer_done, so the returned string outlives both the buffer
    // and the next parse.
    std::string out = Buffer_get(&b);
    Buffer_done(&b);
    return out;
  }
  Parser* parser = nullptr;
};

// The printed parentheses show how a clause was grouped. AND binds tighter than OR, and a chain of
// one operator nests to the right: A OR B OR C becomes A OR (B OR C).
TEST_F(WhereParser, AcceptedClauses) {
  struct Case {
    std::string clause;
    std::string tree;  // printed back; "" for no tree
  } cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"a = 1 and B <> 'x y'", "(a = 1) AND (B <> 'x y')"},
      {"A = 1 OR B = 2 AND C = 3", "(A = 1) OR ( (B = 2) AND (C = 3))"},
      {"A = 1 OR B = 2 OR C = 3", "(A = 1) OR ( (B = 2) OR (C = 3))"},  // parentheses come with their blank
      {"(A = 1 OR B = 2) AND C = 3", "( (A = 1) OR (B = 2)) AND (C = 3)"},
      {"'MAIN' = T.STREET", "T.STREET = 'MAIN'"},
      {"S.ID = T.ID", "T.ID = S.ID"},
      {"NAME = 'ST. LOUIS'", "NAME = 'ST. LOUIS'"},  // a literal is never taken as the column
      {"A = 'O''BRIEN'", "A = 'O''BRIEN'"},
      {"A = -5", "A = -5"},
      {"A = 1\nAND\r\nB = 2", "(A = 1) AND (B = 2)"},
      {"ISX = 1 AND ORDER = 2 and NOTE <> 3", "(ISX = 1) AND ( (ORDER = 2) AND (NOTE <> 3))"},
      {"A < 1 AND B <= 2 AND C > 3 AND D >= 4", "(A < 1) AND ( (B <= 2) AND ( (C > 3) AND (D >= 4)))"},
      {"NOT ZIP = '1'", "NOT  (ZIP = '1')"},
      {"A IS NULL OR B is not null", "(A IS NULL) OR (B IS NOT NULL)"},
      {"Z:Q.X = 'a'", "Z:Q.X = 'a'"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(parse(c.clause), 0) << c.clause;
    EXPECT_EQ(printed(), c.tree) << c.clause;
  }
  // The loop left the tree of its last clause, so the clause is parsed again before its nodes are
  // inspected.
  ASSERT_EQ(parse("a = 1 and B <> 'x y'"), 0);
  const ParseNode* root = parser->ParseTree;
  ASSERT_NE(root, nullptr);
  // This compares pointers, not text: the lower-case "and" of the clause must still yield the
  // shared keyword constant.
  EXPECT_EQ(root->BoolOp.Op, kwd_AND);
  EXPECT_EQ(root->BoolOp.Left->Cond.OpType, ctEqual);
  EXPECT_EQ(root->BoolOp.Right->Cond.OpType, ctNotEqual);
  EXPECT_STREQ(root->BoolOp.Right->Cond.Right, "x y");
  // Both right operands are plain text in the tree; only the quote byte kept before the pool copy
  // tells the literal x y from the number 1.
  EXPECT_TRUE(Parser_is_literal(parser, root->BoolOp.Right->Cond.Right));
  EXPECT_FALSE(Parser_is_literal(parser, root->BoolOp.Left->Cond.Right));
  EXPECT_EQ(root->BoolOp.Left->Parent, root);
  EXPECT_EQ(root->BoolOp.Right->Side, 2);
  ASSERT_EQ(parse("A = 'O''BRIEN'"), 0);
  EXPECT_STREQ(parser->ParseTree->Cond.Right, "O'BRIEN");
}

TEST_F(WhereParser, RefusedClauses) {
  std::string many;
  // 65 conditions joined by 64 ORs would also need 129 nodes, one more than the parser holds.
  for (int i = 0; i < 65; ++i) many += (i ? " OR " : "") + std::string("A = ") + std::to_string(i);
  // Only three tokens' worth of clause, but the 1030 characters of the literal alone exceed the
  // 1024-byte text pool.
  const std::string long_literal = "A = '" + std::string(1030, 'x') + "'";
  const std::string deep = std::string(200, '(') + "A = 1" + std::string(200, ')');
  const char* clauses[] = {"(A = 1", "A = 1)",  "A 1",        "A IS 5",    "A = 1 B = 2",  "A = 1 AND", "OR A = 1",
                           "NOT",    "()",      "A =",        "A = 'OPEN", "A = 1, B = 2", "A ! 1",     "A = 1 -- x",
                           "= = 1",  "A = AND", "A IS NOT 5", "A = \"x\"", "A = 1 AND * ", "A = B = C"};
  for (const char* c : clauses) {
    // A refused clause must leave no tree behind, so a caller cannot search with the part that was
    // read before the error.
    EXPECT_EQ(parse(c), -1) << c;
    EXPECT_EQ(parser->ParseTree, nullptr) << c;
  }
  EXPECT_EQ(parse(many), -1);  // 130 words and literals
  EXPECT_EQ(parse(long_literal), -1);
  EXPECT_EQ(parse(deep), -1);
  EXPECT_EQ(parse(std::string(100000, '(')), -1);  // nesting is bounded before the stack is
  std::string nots;
  for (int i = 0; i < 50000; ++i) nots += "NOT ";
  EXPECT_EQ(parse(nots + "A = 1"), -1);
  // 64 conditions (128 words, 127 nodes) still fit.
  std::string fits;
  // This sits exactly on the word limit: 64 conditions give 64 + 63 = 127 nodes, and their short
  // words take about 310 bytes of the pool.
  for (int i = 0; i < 64; ++i) fits += (i ? " OR " : "") + std::string("A = ") + std::to_string(i);
  EXPECT_EQ(parse(fits), 0);
  EXPECT_EQ(parser->node_count, 127);
}

TEST_F(WhereParser, JoinConditionsAreRemoved) {
  ASSERT_EQ(parse("A.X = B.Y AND C = 1"), 0);
  Parser_remove_join_cond(parser);
  // With its left condition gone the AND has one child left, which takes its place as root; so one
  // node of the three made stays live.
  EXPECT_EQ(printed(), "C = 1");
  EXPECT_EQ(parser->ParseTree->Conjunct, 1);
  EXPECT_EQ(parser->live_count, 1);
  ASSERT_EQ(parse("A.X = B.Y"), 0);
  Parser_remove_join_cond(parser);
  // Removing the only condition leaves an empty tree, the same null root an empty clause gives.
  EXPECT_EQ(parser->ParseTree, nullptr);
  ASSERT_EQ(parse("STREET = 'MAIN' AND S.ID = T.ID"), 0);
  Parser_remove_join_cond(parser);
  EXPECT_EQ(printed(), "STREET = 'MAIN'");
  // Under OR nothing is a conjunct; under AND everything is.
  ASSERT_EQ(parse("A = 1 AND (B = 2 OR C = 3)"), 0);
  // No condition here compares two dotted words, so the tree keeps its shape and only the flags
  // are of interest.
  Parser_remove_join_cond(parser);
  const ParseNode* root = parser->ParseTree;
  EXPECT_EQ(root->Conjunct, 1);
  EXPECT_EQ(root->BoolOp.Left->Conjunct, 1);
  // The OR node is itself a conjunct because the path to it holds only the AND; its children are
  // not, since their path passes through the OR.
  EXPECT_EQ(root->BoolOp.Right->Conjunct, 1);
  EXPECT_EQ(root->BoolOp.Right->BoolOp.Left->Conjunct, 0);
}

// A literal or a number is a value, never a column, whatever periods it holds: a condition comparing a column with
// one is no join condition and stays.
TEST_F(WhereParser, LiteralsAndNumbersAreNeverColumns) {
  List* tables = StrListNew(0);
  StrListAdd(tables, "streets");
  const char* const kept[] = {
      "streets.NAME = 'ST. JOHN'", "'MT. VERNON' = streets.NAME", "streets.NAME <> 'A.B'",
      "streets.LEN = 1.5",         "streets.LEN = -2.25",          "'A.B' = 'C.D'",
  };
  for (const char* clause : kept) {
    SCOPED_TRACE(clause);
    ASSERT_EQ(parse(clause), 0);
    // The reference is the printed form, not the clause, because printing puts the column first:
    // 'MT. VERNON' = streets.NAME comes back as streets.NAME = 'MT. VERNON'.
    const std::string whole = printed();
    Parser_remove_join_cond(parser);
    EXPECT_EQ(printed(), whole);
    // A fresh parse gives the second removal a whole tree, so its result does not depend on the
    // first.
    ASSERT_EQ(parse(clause), 0);
    Parser_remove_table_cond_node(parser, tables, nullptr);
    EXPECT_EQ(printed(), whole);
  }
  ASSERT_EQ(parse("streets.NAME = 'ST. LOUIS' AND streets.id = zips.id"), 0);
  Parser_remove_join_cond(parser);
  EXPECT_EQ(printed(), "streets.NAME = 'ST. LOUIS'");
  ListDelete(tables);
}

TEST_F(WhereParser, TableConditionsAreRemovedByTheirTables) {
  List* tables = StrListNew(0);
  StrListAdd(tables, "streets");
  ASSERT_EQ(parse("streets.id = zips.id AND a.id = b.id AND zip = '1'"), 0);
  Parser_remove_table_cond_node(parser, tables, nullptr);
  // Only the first condition names streets. The other join stays, printed with its sides swapped
  // because the right one of two dotted words is taken as the column.
  EXPECT_EQ(printed(), "(b.id = a.id) AND (zip = '1')");
  ListDelete(tables);
}

TEST_F(WhereParser, IndexSearchRefusesNotAndIs) {
  for (const char* c : {"NOT ZIP = '1'", "ZIP IS NULL", "A = 1 AND B IS NOT NULL"}) {
    // These clauses are valid and must parse; the refusal comes only from the separate preparation
    // step, and one IS anywhere in the clause is enough for it.
    ASSERT_EQ(parse(c), 0) << c;
    EXPECT_EQ(Parser_prepare_for_booster(parser), -1) << c;
  }
  ASSERT_EQ(parse("ZIP < '5' AND A <> 'x'"), 0);
  EXPECT_EQ(Parser_prepare_for_booster(parser), 0);
}

TEST_F(WhereParser, NodesAreWalkedInTheOrderMade) {
  ASSERT_EQ(parse("A = 1 AND (B.X = C.Y OR D = 2)"), 0);
  Parser_remove_join_cond(parser);
  std::vector<std::string> seen;
  auto walk = [](Parser*, ParseNode* n, void* out) {
    auto* v = static_cast<std::vector<std::string>*>(out);
    v->push_back(n->kind == PARSE_NODE_COND ? n->Cond.Left : n->BoolOp.Op);
    // The walk is stopped at the third node, and -7 must come back unchanged as the result of
    // Parser_register_nodes.
    return v->size() == 3 ? -7 : 0;
  };
  EXPECT_EQ(Parser_register_nodes(parser, walk, &seen), -7);
  // Made in the order A, AND, B.X, OR, D; the removed join and its OR are skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "AND", "D"}));
}

}  // namespace
