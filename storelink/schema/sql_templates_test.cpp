// sql_templates_test.cpp: splitting of template texts into statements, the owner placeholder, and the
// embedded template set (manifest order, comment blocks).

#include "schema/sql_templates.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// One input for the splitter with the statements expected from it, in order; what names the case
// when a comparison fails.
struct SplitCase {
  const char* what;
  std::string text;
  std::vector<std::string> statements;
};

TEST(SqlTemplateSplit, StatementsEndAtSemicolonsOutsideQuotesAndComments) {
  // Pieces holding only blanks and comments are dropped, but a comment next to real text stays in
  // its statement, as the nested comment case shows. The last statement needs no semicolon. In the
  // escape case the SQL is E'a\'; b': the backslash skips the quote after it, so the string ends
  // at the last quote. For $body$ the splitter searches for that same tag, so the inner $$ and its
  // semicolon are passed over. $1 starts with a digit and opens no quote.
  const std::vector<SplitCase> cases = {
      {"empty", "", {}},
      {"only comments", "-- a; b\n/* c; d */\n  ;\n", {}},
      {"two plain", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"quoted semicolon", "SELECT 'a;b'; SELECT \"x;y\"", {"SELECT 'a;b'", "SELECT \"x;y\""}},
      {"doubled quote", "SELECT 'it''s; fine'; SELECT 2", {"SELECT 'it''s; fine'", "SELECT 2"}},
      {"escape string", "SELECT E'a\\'; b'; SELECT 2", {"SELECT E'a\\'; b'", "SELECT 2"}},
      {"dollar body",
       "CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql;\nSELECT 1",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql", "SELECT 1"}},
      {"tagged dollar with inner $$",
       "DO $body$ BEGIN EXECUTE $$SELECT 1; $$; END $body$; SELECT 3",
       {"DO $body$ BEGIN EXECUTE $$SELECT 1; $$; END $body$", "SELECT 3"}},
      {"parameter is no quote", "SELECT $1; SELECT 2", {"SELECT $1", "SELECT 2"}},
      {"nested block comment", "/* a /* b; */ c; */ SELECT 1; SELECT 2",
       {"/* a /* b; */ c; */ SELECT 1", "SELECT 2"}},
      {"line comment hides semicolon", "SELECT 1 -- x; y\n+ 1;", {"SELECT 1 -- x; y\n+ 1"}},
      {"unterminated quote runs to the end", "SELECT 'abc; def", {"SELECT 'abc; def"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(db_sql_template_statements(c.text), c.statements) << c.what;
  }
}

TEST(SqlTemplateExpand, OwnerBecomesQuotedIdentifierAndNothingElseChanges) {
  std::string out;
  // A null owner stands for tze. The replacement needs the double braces, so {OWNER} is left
  // alone.
  ASSERT_TRUE(db_sql_template_expand("SELECT {{OWNER}}.f(); -- {OWNER} stays", nullptr, &out));
  EXPECT_EQ(out, "SELECT \"tze\".f(); -- {OWNER} stays");
  // The quote inside the name is doubled, while case and the blank are kept. Both placeholders
  // must be replaced, not just the first.
  ASSERT_TRUE(db_sql_template_expand("{{OWNER}}.t, {{OWNER}}.u", u"we\"ird Name", &out));
  EXPECT_EQ(out, "\"we\"\"ird Name\".t, \"we\"\"ird Name\".u");
}

// A refused owner gives false and leaves the output string as it was, since it is written only
// after quoting succeeds.
TEST(SqlTemplateExpand, RefusesEmptyLongOrQuotedOwners) {
  std::string out = "unchanged";
  EXPECT_FALSE(db_sql_template_expand("{{OWNER}}", u"", &out));
  // A single quote would end a literal such as '{{OWNER}}' early, so it is refused even though a
  // quoted identifier may contain one.
  EXPECT_FALSE(db_sql_template_expand("{{OWNER}}", u"o'brien", &out));
  std::u16string long_name(64, u'a');
  EXPECT_FALSE(db_sql_template_expand("{{OWNER}}", long_name.c_str(), &out));
  EXPECT_EQ(out, "unchanged");
  // PostgreSQL identifiers hold at most 63 bytes, so 63 letters pass and the 64 above are refused.
  std::u16string max_name(63, u'a');
  EXPECT_TRUE(db_sql_template_expand("{{OWNER}}", max_name.c_str(), &out));
}

TEST(SqlTemplateFiles, ManifestStartsWithErrorsAndNamesEmbeddedFilesOnce) {
  ASSERT_NE(db_sql_template_manifest[0], nullptr);
  EXPECT_STREQ(db_sql_template_manifest[0], "errors");
  std::set<std::string> seen;
  for (const char* const* name = db_sql_template_manifest; *name != nullptr; ++name) {
    EXPECT_NE(db_sql_template_text(*name), nullptr) << *name;
    // insert reports false in second when the name is already in the set, which exposes a
    // duplicate entry.
    EXPECT_TRUE(seen.insert(*name).second) << *name << " listed twice";
  }
}

TEST(SqlTemplateFiles, EveryFileOpensWithACommentBlockAndHasStatements) {
  int files = 0;
  for (const DB_SqlTemplateFile* f = db_sql_template_files; f->name != nullptr; ++f, ++files) {
    EXPECT_EQ(std::strncmp(f->text, "--", 2), 0) << f->name;
    EXPECT_FALSE(db_sql_template_statements(f->text).empty()) << f->name;
  }
  // With an empty file table the loop would check nothing and still pass, so at least one file is
  // required.
  EXPECT_GT(files, 0);
  EXPECT_EQ(db_sql_template_text("no_such_template"), nullptr);
  EXPECT_EQ(db_sql_template_text(nullptr), nullptr);
}

TEST(SqlTemplateFiles, NoTemplateDefinesATable) {
  // Every system table has one definition, its creator's (storage clause, constraint names, grants); the
  // templates hold routines only.
  for (const DB_SqlTemplateFile* f = db_sql_template_files; f->name != nullptr; ++f) {
    // The statement is copied so that it can be put in upper case, which makes the searches ignore
    // case. They cover the whole text, routine bodies included.
    for (std::string statement : db_sql_template_statements(f->text)) {
      for (char& c : statement) c = char(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(statement.find("CREATE TABLE"), std::string::npos) << f->name << ": " << statement.substr(0, 80);
      EXPECT_EQ(statement.find("GRANT SELECT ON"), std::string::npos) << f->name << ": " << statement.substr(0, 80);
    }
  }
}

TEST(SqlTemplateExpand, OwnerIsQuotedOnceInsideFormatCalls) {
  // The placeholder already is an identifier: a routine body formats it with %s, never with %I again.
  for (const DB_SqlTemplateFile* f = db_sql_template_files; f->name != nullptr; ++f) {
    EXPECT_EQ(std::string(f->text).find("%I.%I', '{{OWNER}}'"), std::string::npos) << f->name;
  }
}

// Counts in the raw text, before any owner is put in. The match on "tze.ifx_" therefore requires
// the schema to be written out, so these functions go to tze whatever owner is passed.
TEST(SqlTemplateFiles, ErrorsTemplateDefinesItsThreeFunctions) {
  const char* text = db_sql_template_text("errors");
  ASSERT_NE(text, nullptr);
  std::vector<std::string> statements = db_sql_template_statements(text);
  int functions = 0;
  // Each comparison adds 0 or 1. find is used rather than a prefix test because the splitter keeps
  // leading comments in the statement.
  for (const std::string& s : statements) functions += s.find("CREATE OR REPLACE FUNCTION tze.ifx_") != std::string::npos;
  EXPECT_EQ(functions, 3);
}

}  // namespace
