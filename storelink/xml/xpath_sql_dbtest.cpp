// xpath_sql_dbtest.cpp: the SQL of XPath texts run on PostgreSQL over XML index tables filled with the tag/value
// rows of a few documents; the documents selected must be those that xmllint's XPath selects in the same
// documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testdb.h"
#include "tze/tze_errors.h"
#include "xml/xpath.h"

using namespace pelmar::testing;

namespace {

// Units of 128 and above become '?', so the result is plain ASCII, and a null pointer gives an
// empty string.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

struct Tag {
  // Ids run from 1 without gaps in the order of kTags, because kTags[tag - 1] and tags_[id - 1]
  // both turn an id into a position.
  int id;
  const char16_t* path;
  int type;  // 1 text, 2 number, 3 single word
  // The number that location_alias(n) matches: location_alias(3) reaches /doc/year.
  int alias;
};
const Tag kTags[] = {{1, u"/doc/@id", 2, 1},     {2, u"/doc/title", 3, 2},        {3, u"/doc/year", 2, 3},
                     {4, u"/doc/abstract", 1, 4}, {5, u"/doc/author/name", 3, 5}};

// Holds the same content twice: xml is what xmllint reads and what xpath_docs stores, rows is what
// the index table stores. Nothing derives one from the other, so a changed value must be changed
// in both, or the two answers drift apart.
struct Doc {
  int id;
  const char* xml;
  std::vector<std::pair<int, const char*>> rows;  // tag id, value: the document's tag/value rows
};
// The ids 7 to 10 tell number comparison from text comparison: @id >= 9 must find document 4,
// although "10" sorts before "9" as text. Document 4 has no author and so no row for tag 5.
const std::vector<Doc> kDocs = {
    {1, "<doc id=\"7\"><title>river</title><year>1999</year><abstract>The river flows north</abstract>"
        "<author><name>Smith</name></author></doc>",
     {{1, "7"}, {2, "river"}, {3, "1999"}, {4, "The river flows north"}, {5, "Smith"}}},
    {2, "<doc id=\"8\"><title>lake</title><year>1985</year><abstract>A quiet lake in the hills</abstract>"
        "<author><name>Jones</name></author></doc>",
     {{1, "8"}, {2, "lake"}, {3, "1985"}, {4, "A quiet lake in the hills"}, {5, "Jones"}}},
    {3, "<doc id=\"9\"><title>sea</title><year>2005</year><abstract>Sea and river meet</abstract>"
        "<author><name>Brown</name></author></doc>",
     {{1, "9"}, {2, "sea"}, {3, "2005"}, {4, "Sea and river meet"}, {5, "Brown"}}},
    {4, "<doc id=\"10\"><title>pond</title><year>1950</year><abstract>Small pond</abstract></doc>",
     {{1, "10"}, {2, "pond"}, {3, "1950"}, {4, "Small pond"}}},
};

// Makes one shell word of any text: inside single quotes only the apostrophe is special, so each
// one closes the quote, adds an escaped apostrophe and opens the quote again. title = 'lake' needs
// this, as XPath literals bring their own apostrophes.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class XPathOnIndexTables : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("CREATE SCHEMA tze");
    db.exec("CREATE TABLE tze.tze_xml_index_tags (tag_id int PRIMARY KEY, tag_name varchar(256), tag_alias int, "
            "index_id int)");
    db.exec("CREATE SCHEMA ann");
    // The schema and the 4 in the table name must agree with column_.owner and with the table
    // number by_sql passes, since the generated SQL builds its table name from them.
    db.exec("CREATE TABLE ann.tze_xml_idx4 (tze_xml_id int, tag_id int, text_tag text, string_tag varchar(256), "
            "double_tag float8)");
    db.exec("CREATE TABLE xpath_docs (tze_xml_id int PRIMARY KEY, xml_doc_val text)");
    for (const Tag& t : kTags) {
      db.exec("INSERT INTO tze.tze_xml_index_tags VALUES (" + std::to_string(t.id) + ", '" + narrow(t.path) + "', " +
              std::to_string(t.alias) + ", 2)");
      set(tags_[t.id - 1], t.path, t.type);
    }
    // Another index with the same tag names: its rows must never be read for index 2.
    db.exec("INSERT INTO tze.tze_xml_index_tags VALUES (99, '/doc/year', 3, 7)");
    // If the index filter were lost, the 3000 stored here for document 2 would satisfy /doc[year >
    // 1990], and the answer would be 1, 2, 3 instead of 1, 3.
    db.exec("INSERT INTO ann.tze_xml_idx4 VALUES (2, 99, NULL, NULL, 3000)");
    // The process id and the database name keep test runs that share the temporary folder apart.
    dir_ = std::filesystem::temp_directory_path() / ("xpath_" + std::to_string(getpid()) + "_" + db.name());
    std::filesystem::create_directories(dir_);
    for (const Doc& d : kDocs) {
      db.exec("INSERT INTO xpath_docs VALUES (" + std::to_string(d.id) + ", '" + d.xml + "')");
      for (const auto& [tag, value] : d.rows) {
        int type = kTags[tag - 1].type;
        // The value enters the literal as it stands, so the texts in kDocs must contain no
        // apostrophe; the same holds for xml above.
        std::string v = std::string("'") + value + "'";
        // The type decides the columns: a single word fills text_tag and string_tag, a text only
        // text_tag, a number only double_tag. Document 1 gets (1, 2, 'river', 'river', NULL) for
        // its title and (1, 3, NULL, NULL, 1999) for its year.
        db.exec("INSERT INTO ann.tze_xml_idx4 VALUES (" + std::to_string(d.id) + ", " + std::to_string(tag) + ", " +
                (type != 2 ? v : "NULL") + ", " + (type == 3 ? v : "NULL") + ", " + (type == 2 ? value : "NULL") +
                ")");
      }
      // The stream is a temporary, so the file is closed and complete at the end of this
      // statement, before xmllint opens it.
      std::ofstream(dir_ / (std::to_string(d.id) + ".xml")) << d.xml;
    }
    // Copies the record but not the tags: the copy still points to tags_, so a later set() on
    // tags_ is seen through column_ too.
    column_.index_info = info_;
    // Four units: the three letters and the terminator.
    std::char_traits<char16_t>::copy(column_.owner, u"ann", 4);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // The text hangs on the struct, so it is freed first.
    if (sql_ != nullptr) std::free(sql_->text);
    std::free(sql_);
    std::free(conn_);
  }
  static void set(_TZ_XmlIndexTag& t, const char16_t* path, int type) {
    std::char_traits<char16_t>::copy(t.tag_name, path, std::char_traits<char16_t>::length(path) + 1);
    t.data_type = type;
  }

  // The ids of the documents the XPath selects through its SQL.
  std::vector<std::string> by_sql(const std::string& xpath) {
    char16_t name[DB_XPATH_LOGNAME_LEN] = {0};
    int data_id = 0;
    // Widens char by char, which is right for ASCII only.
    std::u16string x(xpath.begin(), xpath.end());
    int rc = db_generate_xpath_logfile(nullptr, conn_, &column_, 4, 2, x.c_str(), name, &data_id, u"xpath_docs",
                                       &sql_);
    EXPECT_EQ(rc, 0) << xpath;
    // No document has this id, so the comparisons in the caller fail as well, and no SQL is run
    // from a failed call.
    if (rc != 0) return {"error"};
    // The generated text is a condition that names xpath_docs itself, so FROM must use that very
    // name. Sorting by the integer id gives the order in which by_xmllint walks kDocs.
    return db.query("SELECT tze_xml_id FROM xpath_docs WHERE " + narrow(sql_->text) + " ORDER BY 1");
  }
  // The ids of the documents in which xmllint's XPath selects anything.
  std::vector<std::string> by_xmllint(const std::string& xpath) {
    std::vector<std::string> ids;
    for (const Doc& d : kDocs) {
      std::string file = (dir_ / (std::to_string(d.id) + ".xml")).string();
      int status = std::system(("xmllint --xpath " + quote(xpath) + " " + quote(file) + " >/dev/null 2>&1").c_str());
      EXPECT_TRUE(WIFEXITED(status)) << xpath;
      int code = WEXITSTATUS(status);
      // Exit code 0 counts as selected and 10 as nothing selected. Any other code, such as the
      // shell's 127 for a command not found, must fail the test rather than pass for an empty
      // answer.
      EXPECT_TRUE(code == 0 || code == 10) << "xmllint failed on " << xpath << " (" << code << ")";
      if (code == 0) ids.push_back(std::to_string(d.id));
    }
    return ids;
  }

  TestDatabase db;
  // Comes from calloc because TearDown releases it with free; the record starts zeroed.
  _DB_InstanceRecord* conn_ = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  _TZ_XmlIndexTag tags_[5] = {};
  _TZ_XmlIndexInfo info_{
      .index_id = 2, .index_type = 0, .owner = {}, .name = {}, .description = {}, .tag_count = 5, .tags = tags_};
  _DB_XmlColumnCacheEntry column_{};
  _DB_SQLString* sql_ = nullptr;
  std::filesystem::path dir_;
};

// Each XPath is checked twice, against xmllint and against fixed ids, so an error shared by both
// engines would still show. The bracketed case proves grouping: ({3} OR {4}) AND {4} gives 4,
// while without brackets AND would bind first and give 3 and 4.
TEST_F(XPathOnIndexTables, SelectsWhatXmllintSelects) {
  struct Case {
    const char* xpath;    // ours
    // Differs from ours where the dialects do: lower-case operators and functions, no L suffix on
    // numbers, and | for OR between paths. AND between paths has no such operator, so that case
    // moves into one predicate.
    const char* xmllint;  // the same question in XPath 1.0
    std::vector<std::string> expected;
  } cases[] = {
      {"/doc[year > 1990]", "/doc[year > 1990]", {"1", "3"}},
      {"/doc[year > 2000 OR year < 1960]", "/doc[year > 2000 or year < 1960]", {"3", "4"}},
      {"/doc[year >= 1985 AND year <= 1999L]", "/doc[year >= 1985 and year <= 1999]", {"1", "2"}},
      {"/doc[title = 'river']", "/doc[title = 'river']", {"1"}},
      {"/doc[title != 'lake']", "/doc[title != 'lake']", {"1", "3", "4"}},
      {"/doc[CONTAINS(title, 'ak')]", "/doc[contains(title, 'ak')]", {"2"}},
      {"/doc[CONTAINS(abstract, 'river')]", "/doc[contains(abstract, 'river')]", {"1", "3"}},
      {"/doc[@id >= 9]", "/doc[@id >= 9]", {"3", "4"}},
      {"/doc[year > 1980]/author[name = 'Jones']", "/doc[year > 1980]/author[name = 'Jones']", {"2"}},
      {"/doc[year < 1960] OR /doc[title = 'lake']", "/doc[year < 1960] | /doc[title = 'lake']", {"2", "4"}},
      {"/doc[year > 1980 AND CONTAINS(abstract, 'river')]", "/doc[year > 1980 and contains(abstract, 'river')]",
       {"1", "3"}},
      {"/doc[year > 1980 AND year < 2000 OR @id = 10]", "/doc[year > 1980 and year < 2000 or @id = 10]",
       {"1", "2", "4"}},
      {"(/doc[year > 2000] OR /doc[year < 1960]) AND /doc[CONTAINS(abstract, 'pond')]",
       "/doc[(year > 2000 or year < 1960) and contains(abstract, 'pond')]", {"4"}},
      {"//author[CONTAINS(name, 'Smith')]", "//author[contains(name, 'Smith')]", {"1"}},
      {"location_alias(3) > 1990", "/doc[year > 1990]", {"1", "3"}},
      {"//*[CONTAINS(doc, 'quiet')]", "/*[contains(., 'quiet')]", {"2"}},
      {"/doc[year > 3000]", "/doc[year > 3000]", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ours = by_sql(c.xpath);
    EXPECT_EQ(ours, by_xmllint(c.xmllint)) << c.xpath << "\n" << narrow(sql_ != nullptr ? sql_->text : u"");
    EXPECT_EQ(ours, c.expected) << c.xpath;
  }
}

// A value cannot leave its literal, and LIKE's characters match only themselves.
TEST_F(XPathOnIndexTables, ValuesStayValues) {
  // tags_ has five slots, so /doc/note takes over the last one from /doc/author/name, which no
  // XPath in this test uses.
  db.exec("INSERT INTO tze.tze_xml_index_tags VALUES (6, '/doc/note', 6, 2)");
  db.exec("INSERT INTO ann.tze_xml_idx4 VALUES (1, 6, 'it''s', 'it''s', NULL), (2, 6, '50%', '50%', NULL), "
          "(3, 6, '5x0', '5x0', NULL)");
  set(tags_[4], u"/doc/note", 3);
  EXPECT_EQ(by_sql("/doc[note = \"it's\"]"), std::vector<std::string>{"1"});
  // If the apostrophe ended the literal, '1' = '1' would hold for each row and documents would
  // come back.
  EXPECT_EQ(by_sql("/doc[note = \"x' OR '1' = '1\"]"), std::vector<std::string>{});
  // Read as a wildcard, the % would leave a search for 0 alone, and document 3 with 5x0 would
  // match too.
  EXPECT_EQ(by_sql("/doc[CONTAINS(note, '0%')]"), std::vector<std::string>{"2"});
  // Read as a wildcard, the _ would match the x of 5x0 in document 3.
  EXPECT_EQ(by_sql("/doc[CONTAINS(note, '5_0')]"), std::vector<std::string>{});
}

// A 100,000-character XPath becomes SQL that PostgreSQL runs, all within a time limit.
TEST_F(XPathOnIndexTables, HundredThousandCharactersRunInBoundedTime) {
  auto start = std::chrono::steady_clock::now();
  // Each round of the loop adds 41 characters and two terms, so about 2,440 rounds give nearly
  // 4,900 terms. The answer stays small: year > 1990 gives 1 and 3, @id = 10 gives 4, and repeats
  // of an id do not multiply the rows.
  std::string xpath = "/doc[year > 2000]";
  while (xpath.size() < 100000) xpath += " OR /doc[year > 1990] OR (/doc[@id = 10])";
  EXPECT_EQ(by_sql(xpath), (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
