// xpath_sql_test.cpp: the SQL text an XPath becomes (combined and term-by-term forms, whole-document searches,
// quoting), the fall-back to log files, and the argument checks of the entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/db_stream.h"
#include "core/sql_string.h"
#include "tze/tze_errors.h"
#include "xml/xpath.h"

namespace {

// Units of 128 and above become '?', and null gives an empty string, so a string that was never
// allocated can be compared with "".
std::string sql_narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}
// Right for ASCII only, as each char simply becomes one UTF-16 unit.
std::u16string sql_wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Compares generated text only: conn_ is a zeroed record and no database is opened here. One sql_
// serves the calls of a test and is freed in TearDown.
class XPathSql : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would send predicates to log files and change the expected
    // results. TearDown clears it again, so a test that sets it does not affect the next one.
    unsetenv("USEXPATHLOGFILE");
    // Only /a/s (type 3) and /a/t (type 1) get a declared type. The other tags in these tests,
    // such as /a/b, are unknown to the index record, and their comparisons with numbers use
    // double_tag.
    auto set = [](_TZ_XmlIndexTag& t, const char16_t* path, int type) {
      std::char_traits<char16_t>::copy(t.tag_name, path, std::char_traits<char16_t>::length(path) + 1);
      t.data_type = type;
    };
    set(tags_[0], u"/a/s", 3);
    set(tags_[1], u"/a/t", 1);
    column_.index_info = info_;
    // The capital is deliberate input: the expected SQL carries the owner as "ann", in lower case.
    // The count of 4 includes the terminator.
    std::char_traits<char16_t>::copy(column_.owner, u"Ann", 4);
  }
  void TearDown() override {
    unsetenv("USEXPATHLOGFILE");
    if (sql_ != nullptr) std::free(sql_->text);
    std::free(sql_);
    std::free(conn_);
  }
  // The SQL (or "" when the result went to log files) and the entry's code.
  int generate(const std::string& xpath, std::string* sql) {
    char16_t name[DB_XPATH_LOGNAME_LEN] = {0};
    int data_id = 0;
    std::u16string x = sql_wide(xpath);
    // The 4 and the 2 return in the SQL as tze_xml_idx4 and index_id = 2, and docs as the table
    // name. After this call an sql_ with nothing used counts as no SQL, even if the struct exists.
    int rc = db_generate_xpath_logfile(nullptr, conn_, &column_, 4, 2, x.c_str(), name, &data_id, u"docs", &sql_);
    *sql = sql_ != nullptr && sql_->used > 0 ? sql_narrow(sql_->text) : "";
    return rc;
  }

  _DB_InstanceRecord* conn_ = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  _TZ_XmlIndexTag tags_[2] = {};
  _TZ_XmlIndexInfo info_{
      .index_id = 2, .index_type = 0, .owner = {}, .name = {}, .description = {}, .tag_count = 2, .tags = tags_};
  _DB_XmlColumnCacheEntry column_{};
  _DB_SQLString* sql_ = nullptr;
};

// The opening shared by the index subqueries. It ends in AND with its bracket still open, so each
// expected text adds a tag condition and closes with " AND index_id = 2)".
const std::string kFrom = " (select tze_xml_id from \"ann\".\"tze_xml_idx4\" x, \"tze\".\"tze_xml_index_tags\" t WHERE "
                          "x.tag_id = t.tag_id AND ";

// Comparisons of one tag in one predicate share a single subquery, so b > 5 OR b < 2 is tested
// within one index row and needs no set operation.
TEST_F(XPathSql, OneTagBecomesOneCombinedCondition) {
  std::string sql;
  ASSERT_EQ(generate("/a[b > 5 OR b < 2]", &sql), 0);
  EXPECT_EQ(sql, " docs.TZE_XML_ID IN  ( (" + kFrom +
                     " t.tag_name = '/a/b'  AND (x.double_tag > 5 OR x.double_tag < 2) AND index_id = 2) ) )");
  ASSERT_EQ(generate("/a[s = \"it's\" AND s != 'x']", &sql), 0);
  // The apostrophe of it's is doubled inside the SQL literal, and UPPER on both sides makes the
  // comparison ignore case.
  EXPECT_EQ(sql, " docs.TZE_XML_ID IN  ( (" + kFrom +
                     " t.tag_name = '/a/s'  AND (UPPER(x.string_tag) = UPPER('it''s') AND UPPER(x.string_tag) != "
                     "UPPER('x')) AND index_id = 2) ) )");
}

// An index row holds the value of one tag, so conditions on different tags can't meet in one row.
// Each gets its own subquery of document ids, and INTERSECT or UNION ALL joins these sets.
TEST_F(XPathSql, TermsJoinBySetOperationsWithAndFirst) {
  std::string sql;
  ASSERT_EQ(generate("/a[b = 1]/c[d = 2]", &sql), 0);
  // The predicate's name is appended to the steps before it: d inside /a[...]/c becomes the tag
  // /a/c/d.
  EXPECT_EQ(sql, " docs.TZE_XML_ID IN  ( (  (" + kFrom + " t.tag_name = '/a/b'  AND (x.double_tag = 1) AND index_id = 2) )" +
                     " INTERSECT  (" + kFrom + " t.tag_name = '/a/c/d'  AND (x.double_tag = 2) AND index_id = 2) ) ) )");
  // A AND B OR C: ( A INTERSECT B ) UNION ALL C, inside a predicate as between paths.
  ASSERT_EQ(generate("/a[b = 1 AND c = 2 OR @d = 3]", &sql), 0);
  // Here each comparison is a subquery of its own, without brackets around its condition. UNION
  // ALL may list a document twice, which does no harm inside IN.
  EXPECT_EQ(sql, " docs.TZE_XML_ID IN  ( ( ( " + kFrom + " t.tag_name = '/a/b'  AND x.double_tag = 1 AND index_id = 2)" +
                     " INTERSECT " + kFrom + " t.tag_name = '/a/c'  AND x.double_tag = 2 AND index_id = 2) )" +
                     " UNION ALL " + kFrom + " t.tag_name = '/a/@d'  AND x.double_tag = 3 AND index_id = 2) ) )");
}

TEST_F(XPathSql, TagConditionsAndSearches) {
  struct Case {
    // A leading // turns the tag test into LIKE with % in front, so the _ of a_b is escaped to
    // match only itself. A tag of type 1 goes through text search, where != becomes NOT around the
    // search.
    const char* xpath;
    // Numbers are written with 17 significant digits, enough to read back the same double: 0.1
    // becomes 0.10000000000000001, while 2.5L loses its suffix and stays 2.5.
    const char* condition;  // the part after the join of the first subquery
  } cases[] = {
      {"//a_b[c = 1]", " t.tag_name LIKE '%/a\\_b/c'  AND (x.double_tag = 1)"},
      {"/a[CONTAINS(t, 'big river')]",
       " t.tag_name = '/a/t'  AND ((to_tsvector('simple', x.text_tag) @@ phraseto_tsquery('simple', 'big river')))"},
      {"/a[t != \"o'k\"]",
       " t.tag_name = '/a/t'  AND (NOT (to_tsvector('simple', x.text_tag) @@ phraseto_tsquery('simple', 'o''k')))"},
      {"/a[CONTAINS(s, '50%_')]", " t.tag_name = '/a/s'  AND (UPPER(x.string_tag) LIKE UPPER('%50\\%\\_%'))"},
      {"location_alias(7) >= 2.5L", " t.tag_alias = 7  AND (x.double_tag >= 2.5)"},
      {"/a[b = 0.1]", " t.tag_name = '/a/b'  AND (x.double_tag = 0.10000000000000001)"},
  };
  for (const Case& c : cases) {
    std::string sql;
    ASSERT_EQ(generate(c.xpath, &sql), 0) << c.xpath;
    EXPECT_EQ(sql, " docs.TZE_XML_ID IN  ( (" + kFrom + c.condition + " AND index_id = 2) ) )") << c.xpath;
  }
}

TEST_F(XPathSql, WholeDocumentSearchesReadTheDocumentTableEvenForLogFiles) {
  // With this variable set, a predicate takes the log-file route, yet a whole-document search must
  // still come back as SQL.
  setenv("USEXPATHLOGFILE", "1", 1);
  std::string sql;
  ASSERT_EQ(generate("//*[CONTAINS(doc, 'river')]", &sql), 0);
  // The search reads docs itself, so neither the tag join nor the index_id condition appears.
  EXPECT_EQ(sql, " docs.TZE_XML_ID IN  ( ( (select tze_xml_id from docs WHERE ((to_tsvector('simple', "
                 "docs.xml_doc_val) @@ phraseto_tsquery('simple', 'river')))) ) )");
}

// Documents are not stored on this DBMS, so a predicate's log file cannot be filled: the log-file route answers
// -83 and leaves no SQL behind.
TEST_F(XPathSql, LogFileRouteAnswersNotImplemented) {
  std::string sql;
  EXPECT_EQ(generate("/a[b = 'x']", &sql), -83);  // a text tag compared with "=": no SQL form
  EXPECT_EQ(sql, "");
  // The code is also left in the connection's error record, not just returned.
  EXPECT_EQ(conn_->xerr.code, -83);
  EXPECT_EQ(generate("/a[b]", &sql), -83);  // a tag without comparison
  // Brackets within a predicate have no SQL form, unlike brackets around whole paths.
  EXPECT_EQ(generate("/a[(b = 1 OR c = 2)]", &sql), -83);  // a predicate group
  setenv("USEXPATHLOGFILE", "1", 1);
  // A numeric comparison does have an SQL form, so it is the variable alone that causes -83 here.
  EXPECT_EQ(generate("/a[b > 1]", &sql), -83);
  EXPECT_EQ(sql, "");
}

// The older builder of one predicate term: the index rows of its tag and value, or the document table.
TEST_F(XPathSql, OnePredicateTermAlone) {
  struct Case {
    const char* xpath;
    // Nonzero adds text_tag to the selected columns, as the /a/n case shows.
    int text_column;
    int code;
    const char* sql;
  } cases[] = {
      {"/a[s = 'v']", 0, 0,
       "select tze_xml_id from \"ann\".\"tze_xml_idx4\" x INNER JOIN  \"tze\".\"tze_xml_index_tags\" t on x.tag_id = "
       "t.tag_id WHERE  t.tag_name = '/a/s'  AND UPPER(x.string_tag) = UPPER('v') AND index_id = 2\n"},
      {"/a[n > 5]", 1, 0,
       "select tze_xml_id,text_tag from \"ann\".\"tze_xml_idx4\" x INNER JOIN  \"tze\".\"tze_xml_index_tags\" t on "
       "x.tag_id = t.tag_id WHERE  t.tag_name = '/a/n'  AND x.double_tag > 5 AND index_id = 2\n"},
      {"//*[CONTAINS(doc, 'river')]", 0, 0,
       "SELECT  tze_xml_id FROM docs x WHERE (to_tsvector('simple', x.xml_doc_val) @@ phraseto_tsquery('simple', "
       "'river'))\n"},
      {"/a[t = 'x y']", 0, TZE_FAILURE, ""},  // a text tag is searched, not compared
  };
  for (const Case& c : cases) {
    // A new parser for each case, filled by hand with the table number 4 and index id 2 that
    // generate() passes to the entry.
    _DB_XPathParser parser{};
    parser.conn = conn_;
    parser.column = &column_;
    parser.index_table = 4;
    parser.index_id = 2;
    parser.error_pending = 1;
    parser.any_element = 1;
    // Points at the index record during the parse and is cleared before the builder runs, so the
    // builder gets the tag types without it.
    conn_->xml_index_in_use = &column_.index_info;
    std::u16string x = sql_wide(c.xpath);
    ASSERT_EQ(db_xpath_parse(&parser, x.c_str()), 0) << c.xpath;
    conn_->xml_index_in_use = nullptr;
    _DB_SQLString out{};
    db_SQLstring_init(&out);
    // Takes the predicate node, not the root: the result is a bare select ending in a newline,
    // without the "docs.TZE_XML_ID IN" wrapper of the full entry.
    EXPECT_EQ(S_generate_xpath_pred_sql(conn_, &parser, parser.root->predicate, u"docs", 2, c.text_column, &out),
              c.code)
        << c.xpath;
    EXPECT_EQ(out.used > 0 ? sql_narrow(out.text) : "", c.sql) << c.xpath;
    // Three things are released in each round: the text, the expression tree and the parser's
    // token.
    std::free(out.text);
    db_xpath_freeExpr(&parser.root);
    std::free(parser.token);
  }
}

TEST_F(XPathSql, RefusalsAndErrors) {
  std::string sql;
  EXPECT_EQ(generate("/a[b ? 1]", &sql), -345);
  // The parse error reaches the caller's stream.
  auto* stream = static_cast<_DB_StreamRecord*>(std::calloc(1, sizeof(_DB_StreamRecord)));
  char16_t out_name[DB_XPATH_LOGNAME_LEN];
  int out_id = 0;
  EXPECT_EQ(db_generate_xpath_logfile(stream, conn_, &column_, 1, 1, u"/a[b ? 1]", out_name, &out_id, u"d", &sql_),
            -345);
  // The stream's record holds a more specific code than the returned -345, and its message is the
  // XPath up to the character that stopped the parse: "/a[b " ends just before the question mark.
  EXPECT_EQ(stream->xerr.native_code, -353);
  EXPECT_EQ(sql_narrow(stream->xerr.message), "/a[b ");
  std::free(stream);
  EXPECT_EQ(generate("", &sql), -66);
  char16_t name[DB_XPATH_LOGNAME_LEN];
  int id = 0;
  // Both output arguments are required: a null name and a null id are each refused with -66, like
  // the empty XPath.
  EXPECT_EQ(db_generate_xpath_logfile(nullptr, conn_, &column_, 1, 1, u"/a[b=1]", nullptr, &id, u"d", &sql_), -66);
  EXPECT_EQ(db_generate_xpath_logfile(nullptr, conn_, &column_, 1, 1, u"/a[b=1]", name, nullptr, u"d", &sql_), -66);
  // A fixed caller's buffer that is too small is never written past.
  char16_t area[40];
  _DB_SQLString fixed{};
  // The size is given in bytes, 80 for 40 units. A single subquery is far longer than that, so the
  // builder must stop with -250.
  db_SQLstring_wrap(&fixed, area, sizeof area);
  _DB_XPathParser p{};
  p.error_pending = 1;
  ASSERT_EQ(db_xpath_parse(&p, u"/a[b = 1]"), 0);
  EXPECT_EQ(db_generate_xpath_expr_sql(conn_, &p, p.root, u"d", 1, &fixed), -250);
  db_xpath_freeExpr(&p.root);
}

TEST_F(XPathSql, HundredThousandCharactersInBoundedTime) {
  auto start = std::chrono::steady_clock::now();
  // Each round of the loop adds 27 characters, so about 3,700 rounds run. As AND binds first, each
  // one contributes an INTERSECT pair to a long UNION ALL chain, which tests growth in both parser
  // and builder.
  std::string xpath = "/a[b = 1]";
  while (xpath.size() < 100000) xpath += " OR /a[b = 1] AND /c[d > 2]";
  std::string sql;
  ASSERT_EQ(generate(xpath, &sql), 0);
  EXPECT_GT(sql.size(), 100000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
