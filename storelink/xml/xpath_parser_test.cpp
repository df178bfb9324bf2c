// xpath_parser_test.cpp: the XPath parser on a table of expressions (trees and refusals with their codes), tag
// validation, the indexed-type lookups, and bounded work on hostile texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tze/tze_errors.h"
#include "xml/xpath.h"

namespace {

// Each byte becomes one UTF-16 unit, which is right for ASCII only. Tests that need other letters
// spell them as char16_t literals instead.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// A null pointer gives an empty string, so unset fields can be compared like empty ones. Units
// from 128 up print as "?".
std::string N(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

std::string describe(const _DB_XPathPred* p);
std::string describe(const _DB_XPathExpr* e);

// A term linked to another with a connector other than 1 or 2 prints " ? ", so a wrong code shows
// up as a mismatch in the expected tree.
const char* connector(int c) { return c == 1 ? " AND " : c == 2 ? " OR " : " ? "; }

// Siblings are walked in a loop and only groups recurse, so the very long chains of the last
// parser test cost no stack. The number after a value's colon is its kind: 1 for a number, 2 for
// text, 3 for a string.
std::string describe(const _DB_XPathPred* p) {
  std::string out;
  for (; p != nullptr; p = p->next) {
    if (p->kind == 1) {
      out += "(" + describe(p->group) + ")";
    } else {
      if (p->location_alias) out += "alias ";
      out += std::string(p->attribute ? "@" : "") + N(p->tag);
      // Operator codes count from one, so op 3, equality, reads OPERATORS[2]. Op 0 means the tag
      // is only tested for presence, as in /doc[title], and must not reach the array.
      if (p->op == 9) out += " CONTAINS";
      else if (p->op != 0) out += std::string(" ") + OPERATORS[p->op - 1];
      if (p->value != nullptr) out += " " + N(p->value) + ":" + std::to_string(p->value_kind);
    }
    // The connector sits on the left term and joins it to the next one, so the last term's
    // connector is ignored.
    if (p->next != nullptr) out += connector(p->connector);
  }
  return out;
}

std::string describe(const _DB_XPathExpr* e) {
  std::string out;
  for (; e != nullptr; e = e->next) {
    // A location_alias term has an empty path, which is why its expected tree starts directly with
    // the bracket: "[alias 3]".
    if (e->kind == 1) out += "(" + describe(e->group) + ")";
    else out += N(e->path) + (e->predicate != nullptr ? "[" + describe(e->predicate) + "]" : "");
    if (e->next != nullptr) out += connector(e->connector);
  }
  return out;
}

// One parse with a fresh state; the tree is described and released.
struct Parsed {
  int rc = 0;
  int native = 0;
  std::string tree, message, detail;
  int any_element = 0;
};

// With the default arguments there is no index to look tags up in, so quoted values come out as
// kind 2. The tests of indexed types pass both an index number and a connection.
Parsed parse(const std::u16string& text, int index_id = 0, _DB_InstanceRecord* conn = nullptr) {
  _DB_XPathParser p{};
  p.conn = conn;
  p.index_id = index_id;
  p.error_pending = 1;
  // The flag starts at 1 and the parser clears it, so a caller must set it before each parse.
  // db_generate_xpath_logfile prepares its parser the same way.
  p.any_element = 1;
  Parsed out;
  out.rc = db_xpath_parse(&p, text.c_str());
  out.native = p.error.native_code;
  out.tree = describe(p.root);
  out.message = N(p.error.message);
  out.detail = N(p.error.detail);
  out.any_element = p.any_element;
  // The parser must have released its last token by now, after a refusal as well as after a
  // success; this helper does not free it.
  EXPECT_EQ(p.token, nullptr);
  // Everything in the result is a copy, so the tree can be released here. Describing it must come
  // first.
  db_xpath_freeExpr(&p.root);
  return out;
}

// Comparing whole trees checks grouping, connectors, operators and value kinds at once. Numbers
// keep their spelling but lose a trailing L, and a predicate after a continued path gets the
// joined path: /a[b=1]/c[d=2] yields a second term on /a/c.
TEST(XPathParser, ExpressionsBecomeTrees) {
  struct Case {
    const char* xpath;
    const char* tree;
  } cases[] = {
      {"/doc", "/doc"},
      {"doc/title", "doc/title"},
      {"//item", "//item"},
      {"/doc[year > 1999]", "/doc[year > 1999:1]"},
      {"/doc[year>=1999L]", "/doc[year >= 1999:1]"},
      {"/doc[year <= -2.5e3]", "/doc[year <= -2.5e3:1]"},
      {"/doc[year < 10 OR year = 0.0]", "/doc[year < 10:1 OR year = 0.0:1]"},
      {"/doc[year != 3 and year > 1]", "/doc[year != 3:1 AND year > 1:1]"},
      {"/doc[title = 'x' AND (year >= 1999 OR year < 1990)]",
       "/doc[title = x:2 AND (year >= 1999:1 OR year < 1990:1)]"},
      {"/doc[title = \"two words\"]", "/doc[title = two words:2]"},
      {"/doc[@id = 7]", "/doc[@id = 7:1]"},
      {"/doc[ @id > 7 ]", "/doc[@id > 7:1]"},
      {"/doc[title]", "/doc[title]"},
      {"/doc[title AND year > 1]", "/doc[title AND year > 1:1]"},
      {"/doc[CONTAINS(abstract, 'river')]", "/doc[abstract CONTAINS river:2]"},
      {"/doc[contains( @lang , 'en' )]", "/doc[@lang CONTAINS en:2]"},
      {"/doc[CONTAINS(abstract, 12L)]", "/doc[abstract CONTAINS 12:2]"},
      {"/a[b=1]/c[d=2]", "/a[b = 1:1] AND /a/c[d = 2:1]"},
      {"/a[b=1] /c[d=2]", "/a[b = 1:1] AND /a/c[d = 2:1]"},
      {"/a[b = 1] OR /c[d = 2]", "/a[b = 1:1] OR /c[d = 2:1]"},
      {"/a[b = 1] | /c[d = 2]", "/a[b = 1:1] OR /c[d = 2:1]"},
      {"(/a[b = 1] OR /c[d = 2]) AND /e[f = 3]", "(/a[b = 1:1] OR /c[d = 2:1]) AND /e[f = 3:1]"},
      {"((/a[b = 1]))", "((/a[b = 1:1]))"},
      {"/a[(b = 1]", "/a[(b = 1:1)]"},  // the bracket also ends an open group
      {"location_alias(3)", "[alias 3]"},
      {"location_alias (3) > 5", "[alias 3 > 5:1]"},
      {"LOCATION_ALIAS(003)=\"red sky\" OR /a[b=1]", "[alias 3 = red sky:2] OR /a[b = 1:1]"},
      {"//*[CONTAINS(doc, 'river')]", "//*[doc CONTAINS river:2]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Parsed r = parse(U(c.xpath));
    EXPECT_EQ(r.rc, 0) << c.xpath << ": " << r.message << " " << r.detail;
    EXPECT_EQ(r.tree, c.tree) << c.xpath;
  }
  EXPECT_EQ(parse(u"//*[CONTAINS(doc, 'x')]").any_element, 1);
  EXPECT_EQ(parse(u"//*[CONTAINS(doc, 'x')] OR /a[b = 1]").any_element, 0);
}

TEST(XPathParser, MalformedExpressionsAnswerTheirCodes) {
  struct Case {
    const char* xpath;
    // The first number is the general answer and the second the precise reason. Unsupported forms
    // carry -346 in both, while syntax errors answer -345 with a reason from -351 to -356.
    int rc, native;
  } cases[] = {
      {"[a = 1]", -345, -356},                      // no path first
      {"/a[b = 1] c[d = 2]", -345, -356},           // a continuation must start with "/" or "@"
      {"/a[b = 1] 5", -345, -356},                  // a value after a path
      {"/a[b = 1] AND", -345, -356},                // nothing after AND
      {"/a[b = 1])", -345, -356},                   // ")" outside a group
      {"(/a[b = 1]", -345, -356},                   // group never closed
      {"/a[b = 1", -345, -352},                     // predicate never closed
      {"/a[b = 1] % 2", -345, -356},                // a character that starts no token
      {"/a[b = 'open]", -345, -352},                // quote never closed
      {"/a//b//c", -345, -356},                     // second "//"
      {"/a/", -345, -355},                          // empty step
      {"/a/*[b = 1]", -346, -346},                  // "*" step
      {"/a/./b[c = 1]", -346, -346},                // "." step
      {"/a[= 1]", -345, -352},                      // predicate starts with an operator
      {"/a[b = ]", -345, -352},                     // no value
      {"/a[b = 5x]", -345, -352},                   // neither quoted nor a number
      {"/a[b = 0x10]", -345, -352},                 // hexadecimal is no number here
      {"/a[b = nan]", -345, -352},
      {"/a[b c]", -345, -353},                      // no operator
      {"/doc[CONTAINS abstract]", -345, -353},      // CONTAINS read as an element name
      {"/doc[CONTAINS[abstract, 'river']]", -345, -354},
      {"/doc[CONTAINS(abstract 'river')]", -345, -354},
      {"/doc[CONTAINS(abstract, 'river']", -345, -354},
      {"/doc[CONTAINS(abstract, river)]", -345, -354},
      {"/doc[title < 'x']", -346, -346},            // ordering a text value
      {"/doc[title > \"x\"]", -346, -346},
      {"/a[b = 1)]", -345, -352},                   // ")" without a group
      {"location_alias[3]", -345, -351},
      {"location_alias(x)", -345, -351},
      {"location_alias(3", -345, -351},
      {"location_alias(3) > x", -345, -356},
      {"location_alias(3) > 'x'", -345, -356},      // only double quotes here
      {"/a[b = 1] location_alias(3)", -345, -356},
  };
  for (const Case& c : cases) {
    Parsed r = parse(U(c.xpath));
    EXPECT_EQ(r.rc, c.rc) << c.xpath;
    EXPECT_EQ(r.native, c.native) << c.xpath;
    // Nothing half built may remain: "/a[b = 1] AND" has a complete first term before it fails,
    // and its tree must still be empty.
    EXPECT_EQ(r.tree, "") << c.xpath;
    EXPECT_FALSE(r.detail.empty()) << c.xpath;
  }
  EXPECT_EQ(db_xpath_parse(nullptr, nullptr), -65);
}

TEST(XPathParser, ErrorRecordsTheTextUpToTheFailureAndTheReason) {
  Parsed r = parse(u"/doc[year > 1] AND /x[y ? 2]");
  EXPECT_EQ(r.rc, -345);
  EXPECT_EQ(r.native, -353);
  // The message stops just before the "?" that could not be read as an operator, and keeps the
  // blank in front of it.
  EXPECT_EQ(r.message, "/doc[year > 1] AND /x[y ");
  EXPECT_EQ(r.detail, "[Incorrect xpath predicate operator.]");

  std::string long_path = "/" + std::string(300, 'a') + "[b ? 1]";
  r = parse(U(long_path));
  EXPECT_EQ(r.native, -353);
  // The text before the "?" has 1 + 300 + 3 = 304 units. Only the last 255 are kept, so the end,
  // where the failure lies, survives: indexes 251 to 254 hold "a[b ".
  ASSERT_EQ(r.message.size(), 255u);
  EXPECT_EQ(r.message.substr(251), "a[b ");
}

TEST(XPathParser, ValidateTag) {
  struct Case {
    const char* tag;
    // The position counts from one and is 0 for a valid tag. In "/a b" the blank is unit 3; in
    // "/a//" the missing step is reported at 5, one past the end. The expected text runs up to and
    // including the failing unit.
    int native, pos;
    const char* text;
  } cases[] = {
      {"/a/b", 0, 0, ""},         {"a/b", 0, 0, ""},          {"//a/b", 0, 0, ""},
      {"/a//*", 0, 0, ""},        {"/a/b_c.d:e-f@g#h!i$j", 0, 0, ""},
      {"/a//b//c", -356, 8, "/a//b//c"},
      {"/a//", -355, 5, "/a//"},  {"/a/", -355, 4, "/a/"},    {"", -355, 1, ""},
      {"/a/*", -346, 4, "/a/*"},  {"/a/./b", -346, 4, "/a/."}, {"/a b", -356, 3, "/a "},
      {"/a/*/b", -346, 4, "/a/*"},
  };
  _DB_InstanceRecord* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  for (const Case& c : cases) {
    // Starting from -1 proves that the call writes the position, even the 0 of a valid tag.
    int pos = -1;
    std::u16string tag = U(c.tag);
    EXPECT_EQ(db_xpath_validate_tag(conn, tag.c_str(), &pos), c.native) << c.tag;
    EXPECT_EQ(pos, c.pos) << c.tag;
    // Clearing the record keeps an earlier case's error from passing as this one's, and lets valid
    // tags be checked for a native code of 0.
    conn->xerr = {};
    // This variant folds each refusal into -345, including the -346 ones, and leaves the precise
    // reason in the connection's error record.
    EXPECT_EQ(DB_xpath_validate_tag(conn, tag.c_str()), c.native == 0 ? 0 : -345) << c.tag;
    EXPECT_EQ(conn->xerr.native_code, c.native) << c.tag;
    EXPECT_EQ(N(conn->xerr.message), c.text) << c.tag;
  }
  // Letters of any script, zero-width marks and pairs above U+FFFF count as letters.
  const char16_t unicode[] = {u'/', 0x00E9, 0x200B, 0xD835, 0xDC00, u'/', 0x4E2D, 0};
  EXPECT_EQ(DB_xpath_validate_tag(conn, unicode), 0);
  // A failure far into a long path keeps the last 255 units before it.
  std::u16string long_tag = u"/" + std::u16string(400, u'a') + u" ";
  EXPECT_EQ(DB_xpath_validate_tag(conn, long_tag.c_str()), -345);
  EXPECT_EQ(std::char_traits<char16_t>::length(conn->xerr.message), 255u);
  // The tag has 402 units and the last one, the blank, is the one refused. It is therefore also
  // the last unit kept.
  EXPECT_EQ(conn->xerr.message[254], u' ');
  std::free(conn);
}

TEST(XPathParser, IndexedTypesDecideTextOrString) {
  _TZ_XmlIndexTag tags[3] = {};
  auto set = [](_TZ_XmlIndexTag& t, const char16_t* path, int type) {
    // The extra unit copies the terminator.
    std::char_traits<char16_t>::copy(t.tag_name, path, std::char_traits<char16_t>::length(path) + 1);
    t.data_type = type;
  };
  set(tags[0], u"/doc/abstract", 1);
  set(tags[1], u"/doc/title", 3);
  set(tags[2], u"/doc/@lang", 3);
  _TZ_XmlIndexInfo info{
      .index_id = 5, .index_type = 0, .owner = {}, .name = {}, .description = {}, .tag_count = 3, .tags = tags};
  _DB_InstanceRecord* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  // The connection only borrows the index description, which lives on this stack frame. Freeing
  // the connection below must not touch it.
  conn->xml_index_in_use = &info;

  EXPECT_EQ(parse(u"/doc[CONTAINS(abstract, 'river')]", 5, conn).tree, "/doc[abstract CONTAINS river:2]");
  EXPECT_EQ(parse(u"/doc[CONTAINS(title, 'river')]", 5, conn).tree, "/doc[title CONTAINS river:3]");
  // Ordering is allowed because the index declares /doc/title with type 3. The same text against
  // index 6 falls back to text and is refused with -346.
  EXPECT_EQ(parse(u"/doc[title < 'x']", 5, conn).tree, "/doc[title < x:3]");
  EXPECT_EQ(parse(u"/doc[@lang = 'en']", 5, conn).tree, "/doc[@lang = en:3]");
  // Another index, an unknown tag, or a path that differs in case: text.
  EXPECT_EQ(parse(u"/doc[title < 'x']", 6, conn).rc, -346);
  EXPECT_EQ(parse(u"/doc[Title = 'x']", 5, conn).tree, "/doc[Title = x:2]");
  int type = -1;
  EXPECT_EQ(db_get_indexed_tag_type(conn, u"/doc/title", 5, &type), 0);
  EXPECT_EQ(type, 3);
  // The whole path must match, not a prefix of it. An unknown tag is no failure: the call answers
  // 0 and sets the type to 0.
  EXPECT_EQ(db_get_indexed_tag_type(conn, u"/doc/titl", 5, &type), 0);
  EXPECT_EQ(type, 0);
  std::free(conn);
}

TEST(XPathParser, TokensOneByOne) {
  struct Case {
    const char* text;
    // Kinds are single bits. What follows a word decides its kind: "abc" before "]" is a value
    // (2048), but before "[", a blank or the end it is a path (65536). Lengths include the quotes,
    // so 'a b' counts 5.
    int kind, length;
  } cases[] = {
      {"AND x", 1, 3},     {"or", 2, 2},       {"|", 2, 1},          {"=", 4, 1},     {"!=", 8, 2},
      {"<=", 16, 2},       {"<1", 32, 1},      {">=", 64, 2},        {">", 128, 1},   {"abc]", 2048, 3},
      {"'a b'x", 2048, 5}, {"[", 4096, 1},     {"]", 8192, 1},       {"(", 16384, 1}, {")", 32768, 1},
      {"abc[", 65536, 3},  {"a/b c", 65536, 3}, {"abc", 65536, 3},   {",", 131072, 1}, {"\t", 262144, 1},
      {"", 524288, 0},     {"@", 1048576, 1},  {"location_alias (", 2097152, 14}, {"location_alias x", 65536, 14},
      {"!a=", 2048, 2},    {"a\n", 2048, 1},
  };
  _DB_XPathParser p{};
  for (const Case& c : cases) {
    int len = -1;
    std::u16string text = U(c.text);
    EXPECT_EQ(db_xpath_readNextToken(nullptr, text.c_str(), &p, &len), 0) << c.text;
    EXPECT_EQ(p.token_kind, c.kind) << c.text;
    EXPECT_EQ(len, c.length) << c.text;
  }
  int len = 0;
  EXPECT_EQ(db_xpath_readNextToken(nullptr, u"'open", &p, &len), -345);
  EXPECT_EQ(p.token_kind, -1);
  EXPECT_EQ(db_xpath_readNextToken(nullptr, u"%", &p, &len), -345);
  // Reading tokens directly leaves the last one in the state, so the caller frees it.
  std::free(p.token);
}

// Hostile texts: each ends in a code or a tree, quickly, without deep recursion.
TEST(XPathParser, HugeTextsEndInBoundedTime) {
  auto start = std::chrono::steady_clock::now();
  std::u16string chain = u"/a[b = 1]";
  while (chain.size() < 100000) chain += u" AND /a[b = 1]";
  Parsed r = parse(chain);
  EXPECT_EQ(r.rc, 0);
  // Each further term takes 14 units of text and prints 16 characters, since ":1" is added. The
  // full chain gives about 114,000, so a result this long shows the chain was not cut short.
  EXPECT_GT(r.tree.size(), 80000u);

  std::u16string nested(100000, u'(');
  // Every parenthesis could open another level of recursion, so the refusal has to come before the
  // stack runs out.
  EXPECT_EQ(parse(nested).rc, -345);
  std::u16string pred_nested = u"/a[" + std::u16string(100000, u'(');
  EXPECT_EQ(parse(pred_nested).rc, -345);
  std::u16string long_path = u"/" + std::u16string(100000, u'a');
  EXPECT_EQ(parse(long_path).rc, -345);
  std::u16string continued = u"/a[b = 1]";
  while (continued.size() < 100000) continued += u"/a[b = 1]";
  EXPECT_EQ(parse(continued).rc, -345);  // the continued path outgrows its 511 units
  std::u16string long_value = u"/a[b = '" + std::u16string(100000, u'x') + u"']";
  // Values are not bound by the limit on paths: 100,000 quoted units are accepted, where a path of
  // that length is refused.
  EXPECT_EQ(parse(long_value).rc, 0);
  // The limit covers all six parses together, including describing and freeing their trees.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Null counts as blank, so the SQL generators can refuse a missing table name with this one test.
// Only space, tab and newline are skipped.
TEST(XPathParser, BlankTexts) {
  EXPECT_EQ(db_is_string_empty(nullptr), 1);
  EXPECT_EQ(db_is_string_empty(u""), 1);
  EXPECT_EQ(db_is_string_empty(u" \t\n"), 1);
  EXPECT_EQ(db_is_string_empty(u" a"), 0);
}

}  // namespace
