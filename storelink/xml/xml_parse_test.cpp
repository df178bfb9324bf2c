// Tests of the document parser: documents to tag/value rows, the index-definition check, the merge of tags
// into a definition, and documents built to exhaust the parser.
#include "xml/xml_parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_deadline.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

std::string utf8(const char16_t* s) {
  if (s == nullptr) return "(null)";
  char buf[4096];
  TZS_wstr_to_utf8(buf, sizeof buf, s);
  return buf;
}

// A row as "tag type value": the number for type 2 (its text is released), else the text.
std::vector<std::string> rows(const XMLTAG_LIST& list) {
  std::vector<std::string> out;
  for (XMLTAG_INFO* n = list.first; n != nullptr; n = n->next) {
    char number[64];
    std::snprintf(number, sizeof number, "%g", n->number);
    out.push_back(utf8(n->tag) + " " + std::to_string(n->type) + " " + (n->type == 2 ? number : utf8(n->text)));
  }
  return out;
}

struct Conn {
  Conn() : rec(static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)))) {}
  ~Conn() { std::free(rec); }
  _DB_InstanceRecord* rec;
};

// One parse with its lists, released at the end of the test.
struct Parse {
  Conn conn;
  XMLTAG_LIST tags{0, nullptr};
  XMLTAG_LIST conflicts{0, nullptr};
  char16_t encoding[TZ_XML_ENCODING_LEN] = {};
  int rc = 0;

  Parse(const std::string& text, const _TZ_XmlIndexInfo* def = nullptr, bool want_conflicts = false,
        int case_flag = 0) {
    TZ_XMLDOC doc{static_cast<int32_t>(text.size()), const_cast<char*>(text.data())};
    rc = DB_xml_parse_doc(conn.rec, &doc, def, case_flag, &tags, want_conflicts ? &conflicts : nullptr, nullptr,
                          nullptr, encoding);
  }
  ~Parse() {
    DB_xml_free_tag_values(tags.first, tags.count);
    DB_xml_free_tag_values(conflicts.first, conflicts.count);
  }
  int native() const { return conn.rec->xerr.native_code; }
  std::string detail() const { return utf8(conn.rec->xerr.detail); }
};

// A definition with the given tags (path, type, excluded).
struct Definition {
  struct Tag {
    const char* path;
    int type;
    int excluded;
  };
  _TZ_XmlIndexInfo info{};
  Definition(std::vector<Tag> tags, int index_type = 1) {
    info.index_type = index_type;
    info.tag_count = static_cast<int32_t>(tags.size());
    info.tags = static_cast<_TZ_XmlIndexTag*>(std::calloc(tags.size() + 1, sizeof(_TZ_XmlIndexTag)));
    for (size_t i = 0; i < tags.size(); ++i) {
      TZS_utf8_to_wstr(info.tags[i].tag_name, TZ_XML_TAG_NAME_LEN, tags[i].path);
      info.tags[i].data_type = tags[i].type;
      info.tags[i].is_excluded = tags[i].excluded;
    }
  }
  ~Definition() { std::free(info.tags); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (int i = 0; i < info.tag_count; ++i) out.push_back(utf8(info.tags[i].tag_name) + " " + std::to_string(info.tags[i].data_type));
    return out;
  }
};

using Rows = std::vector<std::string>;

std::string nest(int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

// A document whose one attribute value is `refs` references to an entity of `per` references to an entity of
// `chars` characters: chars * per * refs characters from about chars + 4 * (per + refs) bytes.
std::string attribute_expansion(int chars, int per, int refs) {
  std::string doc = "<!DOCTYPE a [<!ELEMENT a EMPTY><!ATTLIST a v CDATA #IMPLIED><!ENTITY e '" +
                    std::string(size_t(chars), 'x') + "'><!ENTITY f '";
  for (int i = 0; i < per; ++i) doc += "&e;";
  doc += "'>]><a v='";
  for (int i = 0; i < refs; ++i) doc += "&f;";
  return doc + "'/>";
}

// The peak resident memory of this process from its construction on (the kernel's high-water mark, reset).
class PeakMemory {
 public:
  PeakMemory() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);  // resets the high-water mark to what is resident now
      std::fclose(f);
    }
    base_ = field("VmHWM:");
  }
  // KiB the peak grew by, or -1 when it cannot be read.
  long grown_kib() const {
    long now = field("VmHWM:");
    return base_ < 0 || now < 0 ? -1 : now - base_;
  }

 private:
  static long field(const char* name) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, name, std::strlen(name)) == 0) kib = std::atol(line + std::strlen(name));
    }
    std::fclose(f);
    return kib;
  }
  long base_ = -1;
};

TEST(XmlParse, DocumentsGiveTagValueRows) {
  const std::string long_name(60, 'n');  // "/" + 60 twice is 122; a third does not fit in 128
  struct Case {
    const char* name;
    std::string doc;
    Rows expected;
  } cases[] = {
      {"types", "<a><b>12</b><c>red car</c><d> </d><e>0</e></a>", {"/a/b 2 12", "/a/c 1 red car", "/a/e 2 0"}},
      {"attributes", "<a><b id='7' k=''>x y</b></a>", {"/a/b/@id 2 7", "/a/b 1 x y"}},
      {"number forms", "<a><b> 12</b><c>12 </c><d>12 kg</d><f>red</f><g>-1.5e3</g></a>",
       {"/a/b 2 12", "/a/c 1 12 ", "/a/d 1 12 kg", "/a/f 3 red", "/a/g 2 -1500"}},
      {"mixed types of one tag", "<a><b>5</b><b>five</b><b>6</b></a>", {"/a/b 1 5", "/a/b 1 five", "/a/b 1 6"}},
      {"mixed content", "<a>text<b>1</b>more</a>", {"/a 3 text", "/a/b 2 1"}},
      {"a text of just less-than", "<a><b>&lt;</b><c>x &lt; y &amp; z</c></a>", {"/a/c 1 x < y & z"}},
      {"entities", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ENTITY co 'Acme Corp'>]><a>&co; &#x26; co</a>",
       {"/a 1 Acme Corp & co"}},
      {"character references", "<a>caf&#233;</a>", {"/a 3 café"}},
      {"cdata", "<a><![CDATA[if (x<y)]]> z</a>", {"/a 1 if (x<y) z"}},
      {"namespaces are plain names", "<p:a xmlns:p='urn:x'><p:b>1</p:b></p:a>",
       {"/p:a/@xmlns:p 3 urn:x", "/p:a/p:b 2 1"}},
      {"empty elements", "<a><b/><c></c><d a=''/></a>", {}},
      {"long paths are left out, siblings keep theirs",
       "<a><" + long_name + "><" + long_name + "><" + long_name + "><x>1</x>2</" + long_name + ">3</" + long_name +
           "><z>4</z></" + long_name + "><y>5</y></a>",
       {"/a/" + long_name + "/z 2 4", "/a/y 2 5"}},
      {"utf-8", "<?xml version='1.0' encoding='UTF-8'?><a>\xc3\xa9t\xc3\xa9</a>", {"/a 3 été"}},
      {"latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe9t\xe9</a>", {"/a 3 été"}},
  };
  for (const Case& c : cases) {
    Parse p(c.doc);
    EXPECT_EQ(p.rc, 0) << c.name << ": " << p.detail();
    EXPECT_EQ(rows(p.tags), c.expected) << c.name;
    EXPECT_EQ(p.tags.count, static_cast<int>(c.expected.size())) << c.name;
  }
}

TEST(XmlParse, Utf16DocumentsAndTheReportedEncoding) {
  std::u16string text = u"\ufeff<?xml version='1.0' encoding='UTF-16'?><a><b>\u00e9t\u00e9</b><c>3</c></a>";
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);  // little-endian here
  Parse p(bytes);
  ASSERT_EQ(p.rc, 0) << p.detail();
  EXPECT_EQ(rows(p.tags), (Rows{"/a/b 3 été", "/a/c 2 3"}));
  EXPECT_EQ(utf8(p.encoding), "UTF-16");

  Parse latin("<?xml version='1.0' encoding='ISO-8859-1'?><a/>");
  EXPECT_EQ(utf8(latin.encoding), "ISO-8859-1");
  Parse bare("<a/>");
  EXPECT_EQ(bare.rc, 0);
  EXPECT_EQ(utf8(bare.encoding), "");
}

TEST(XmlParse, InvalidDocumentsAnswer340WithTheParserMessage) {
  const char* docs[] = {
      "",
      "<a>",
      "<a></b>",
      "<a><b>1</b>",
      "<a x='1' x='2'/>",
      "text only",
      "<a>&undefined;</a>",
      "<a/><b/>",
      "<?xml version='1.0' encoding='no-such-encoding'?><a/>",
      // declares a grammar that the document breaks
      "<!DOCTYPE a [<!ELEMENT a (b)><!ELEMENT b (#PCDATA)>]><a><c/></a>",
  };
  for (const char* doc : docs) {
    Parse p(doc);
    EXPECT_EQ(p.rc, TZE_XML_PARSE_ERROR) << doc;
    EXPECT_EQ(p.conn.rec->xerr.code, TZE_XML_PARSE_ERROR) << doc;
    EXPECT_EQ(p.native(), -1) << doc;
    EXPECT_EQ(utf8(p.conn.rec->xerr.message), "DB_xml_parse_doc: A syntax error was found in the XML document");
    EXPECT_FALSE(p.detail().empty()) << doc;
    EXPECT_EQ(p.tags.count, 0) << doc;
    EXPECT_EQ(p.tags.first, nullptr) << doc;
  }
  // The message names the place and the element: rows recorded before the error are released.
  Parse late("<a><b>1</b><c>\n<d></c></a>");
  EXPECT_EQ(late.rc, TZE_XML_PARSE_ERROR);
  EXPECT_NE(late.detail().find(", line 2, char "), std::string::npos) << late.detail();
  EXPECT_NE(late.detail().find(", tag: /a/c/d"), std::string::npos) << late.detail();
  EXPECT_EQ(late.tags.first, nullptr);

  // A document that is valid against the grammar it declares parses.
  Parse valid("<!DOCTYPE a [<!ELEMENT a (b)><!ELEMENT b (#PCDATA)>]><a><b>x</b></a>");
  EXPECT_EQ(valid.rc, 0) << valid.detail();
  EXPECT_EQ(rows(valid.tags), (Rows{"/a/b 3 x"}));

  TZ_XMLDOC null_text{4, nullptr};
  XMLTAG_LIST tags{0, nullptr};
  EXPECT_EQ(DB_xml_parse_doc(nullptr, &null_text, nullptr, 0, &tags, nullptr, nullptr, nullptr, nullptr),
            TZE_INVALID_POINTER);
  TZ_XMLDOC ok{4, const_cast<char*>("<a/>")};
  EXPECT_EQ(DB_xml_parse_doc(nullptr, &ok, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            TZE_INVALID_POINTER);
}

TEST(XmlParse, DefinitionChoosesTypesAndReportsConflicts) {
  Definition def({{"/a/b", 2, 0}, {"/a/c", 1, 0}, {"/a/d", 3, 0}, {"/a/x", 1, 1}});
  const std::string doc = "<a><b>12</b><c>7</c><d>one two</d><x>secret</x><y>other</y></a>";
  Parse p(doc, &def.info);
  ASSERT_EQ(p.rc, 0) << p.detail();
  // Entries decide the type; excluded and unlisted tags record nothing.
  EXPECT_EQ(rows(p.tags), (Rows{"/a/b 2 12", "/a/c 1 7", "/a/d 3 one two"}));

  // Tags compare without regard to case unless the case flag is set.
  Parse upper("<A><B>12</B></A>", &def.info);
  EXPECT_EQ(rows(upper.tags), (Rows{"/A/B 2 12"}));
  Parse exact("<A><B>12</B></A>", &def.info, false, 1);
  EXPECT_EQ(rows(exact.tags), Rows{});

  const std::string bad = "<a><b>abc</b><c>x</c><b>5</b></a>";
  Parse with_list(bad, &def.info, true);
  EXPECT_EQ(with_list.rc, 0);
  EXPECT_EQ(rows(with_list.conflicts), (Rows{"/a/b 3 abc"}));
  EXPECT_EQ(with_list.conflicts.count, 1);
  EXPECT_EQ(rows(with_list.tags), (Rows{"/a/c 1 x", "/a/b 2 5"}));

  Parse without_list(bad, &def.info);
  EXPECT_EQ(without_list.rc, TZE_XML_PARSE_ERROR);
  EXPECT_EQ(without_list.native(), TZE_XML_TAG_CONFLICT);
  EXPECT_EQ(without_list.detail(), "Tag Conflict Error: /a/b");
  EXPECT_EQ(without_list.tags.first, nullptr);

  // In a definition of type 4 a number entry is passed over: the next entry of that tag decides; an excluded
  // one is not passed over.
  Definition text_only({{"/a/b", 2, 0}, {"/a/b", 1, 0}}, 4);
  Parse four(bad, &text_only.info);
  EXPECT_EQ(four.rc, 0);
  EXPECT_EQ(rows(four.tags), (Rows{"/a/b 1 abc", "/a/b 1 5"}));
  Definition excluded_first({{"/a/b", 2, 1}, {"/a/b", 1, 0}}, 4);
  Parse none(bad, &excluded_first.info);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(rows(none.tags), (Rows{}));

  // Of two entries of one tag the first decides, whatever case either is written in; letters beyond ASCII fold
  // as names do.
  Definition twice({{"/A/B", 3, 0}, {"/a/b", 2, 0}, {"/a/\xc3\xa9t\xc3\xa9", 2, 0}});
  const std::string accented = "<a><b>abc</b><\xc3\x89T\xc3\x89>4</\xc3\x89T\xc3\x89></a>";
  Parse first(accented, &twice.info);
  EXPECT_EQ(first.rc, 0) << first.detail();
  EXPECT_EQ(rows(first.tags), (Rows{"/a/b 3 abc", "/a/\xc3\x89T\xc3\x89 2 4"}));
  Parse exact_accent(accented, &twice.info, false, 1);
  EXPECT_EQ(rows(exact_accent.tags), Rows{});
}

TEST(XmlParse, FullTextGathersEveryValue) {
  Definition def({{"/a/x", 1, 1}});
  const std::string text = "<a k='v'><x>hidden</x><y>1</y><z> </z></a>";
  TZ_XMLDOC doc{static_cast<int32_t>(text.size()), const_cast<char*>(text.data())};
  XMLTAG_LIST tags{0, nullptr};
  auto* buffer = static_cast<char16_t*>(std::malloc(8));
  buffer[0] = u'Z';
  int32_t size = 8;
  Conn conn;
  ASSERT_EQ(DB_xml_parse_doc(conn.rec, &doc, &def.info, 0, &tags, nullptr, &buffer, &size, nullptr), 0);
  EXPECT_EQ(utf8(buffer), " ; v ; hidden ; 1");  // the excluded value too; blank values never
  EXPECT_GT(size, 8);
  EXPECT_EQ(tags.count, 0);
  std::free(buffer);
}

TEST(XmlParse, MergingTagsIntoADefinition) {
  Parse p("<a><b>x y</b><c>2</c><d>w</d><e>1 2</e></a>");
  ASSERT_EQ(p.rc, 0);
  Definition def({{"/a/b", 2, 0}, {"/A/C", 2, 0}});
  ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&def.info, 0, &p.tags), 0);
  // "/a/b" text turns the number entry into text; "/a/c" matches "/A/C" without regard to case.
  EXPECT_EQ(def.entries(), (Rows{"/a/b 1", "/A/C 2", "/a/d 3", "/a/e 1"}));

  Parse word("<a><b>w</b></a>");
  Definition number({{"/a/b", 2, 0}});
  ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&number.info, 1, &word.tags), 0);
  EXPECT_EQ(number.entries(), (Rows{"/a/b 2"}));  // a single word leaves a number entry alone

  Parse text("<a><b>w v</b><B>1</B></a>");
  Definition exact({{"/a/b", 2, 0}});
  ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&exact.info, 1, &text.tags), 0);
  EXPECT_EQ(exact.entries(), (Rows{"/a/b 1", "/a/B 2"}));

  // Of two entries of one path the first is the one found; letters beyond ASCII fold as names do.
  Parse accented("<a><\xc3\xa9t\xc3\xa9>one two</\xc3\xa9t\xc3\xa9></a>");
  Definition twice({{"/A/\xc3\x89T\xc3\x89", 2, 0}, {"/a/\xc3\xa9t\xc3\xa9", 2, 0}});
  ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&twice.info, 0, &accented.tags), 0);
  EXPECT_EQ(twice.entries(), (Rows{"/A/\xc3\x89T\xc3\x89 1", "/a/\xc3\xa9t\xc3\xa9 2"}));

  _TZ_XmlIndexInfo empty{};
  ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&empty, 0, &p.tags), 0);
  EXPECT_EQ(empty.tag_count, 4);
  std::free(empty.tags);
}

// Each hostile document answers a code within a bound on the processor time it costs (which load does not
// stretch); the sanitizer build checks memory stays bounded.
TEST(XmlParse, HostileDocumentsAnswerACode) {
  std::string laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ELEMENT l (#PCDATA)><!ENTITY l0 'ha'>";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "'>";
  }
  laughs += "]><l>&l9;</l>";
  std::string wide = "<?xml version='1.0'?><!DOCTYPE l [<!ELEMENT l (m*)><!ELEMENT m (#PCDATA)><!ENTITY w '" + std::string(50000, 'w') + "'>]><l>";
  for (int i = 0; i < 2000; ++i) wide += "<m>&w;</m>";
  wide += "</l>";
  std::string huge(100u * 1024 * 1024, ' ');
  huge.replace(0, 3, "<a>");
  huge.replace(huge.size() - 4, 4, "</a>");
  struct Case {
    const char* name;
    const std::string& doc;
    const char* reason;  // part of the message
  };
  const std::string deep = nest(10000, "1");
  const std::string external_entity =
      "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>";
  const std::string external_dtd = "<!DOCTYPE a SYSTEM 'http://127.0.0.1:9/a.dtd'><a>1</a>";
  const std::string in_attribute = attribute_expansion(25000, 400, 20);
  const Case cases[] = {{"billion laughs", laughs, "entity expansions"},
                        {"quadratic expansion", wide, "expand to too much text"},
                        {"expansion inside an attribute value", in_attribute, "expand to too much text"},
                        {"100 MB", huge, "larger than"},
                        {"10,000 levels", deep, "nested too deeply"},
                        {"external entity", external_entity, "not loaded: file:///etc/passwd"},
                        {"external DTD", external_dtd, "not loaded: http://127.0.0.1:9/a.dtd"}};
  for (const Case& c : cases) {
    const double start = pelmar::testing::thread_cpu_ms();
    Parse p(c.doc);
    const double used = pelmar::testing::thread_cpu_ms() - start;
    EXPECT_EQ(p.rc, TZE_XML_PARSE_ERROR) << c.name;
    EXPECT_EQ(p.tags.first, nullptr) << c.name;
    EXPECT_NE(p.detail().find(c.reason), std::string::npos) << c.name << ": " << p.detail();
    EXPECT_LT(used, pelmar::testing::cpu_budget_ms(10000)) << c.name;
  }
  // Deep but within the limit: parsed, the values beyond the path limit left out.
  Parse ok(nest(1000, "1") + "");
  EXPECT_EQ(ok.rc, 0) << ok.detail();
  EXPECT_EQ(ok.tags.count, 0);
}

// The parser builds an attribute value whole before the handler sees it: what its entities expand to is bounded
// while it is built, not once it stands in memory. 20 KB of document expand to 50 million characters here.
TEST(XmlParse, EntitiesInAnAttributeValueAreBoundedWhileTheValueIsBuilt) {
  const std::string doc = attribute_expansion(20000, 100, 25);
  PeakMemory peak;
  const double start = pelmar::testing::thread_cpu_ms();
  Parse p(doc);
  const double used = pelmar::testing::thread_cpu_ms() - start;
  EXPECT_EQ(p.rc, TZE_XML_PARSE_ERROR);
  EXPECT_NE(p.detail().find("expand to too much text"), std::string::npos) << p.detail();
  EXPECT_EQ(p.tags.first, nullptr);
  EXPECT_LT(used, pelmar::testing::cpu_budget_ms(5000));
  // The value alone would be 100 MB; the parser holds copies of it besides.
  const long grown = peak.grown_kib();
  ASSERT_GE(grown, 0) << "no peak memory in /proc/self/status";
  EXPECT_LT(grown, 128 * 1024);

  // Entities that stay within the document's budget still expand in attribute values.
  Parse fits(attribute_expansion(100, 10, 5));
  ASSERT_EQ(fits.rc, 0) << fits.detail();
  ASSERT_EQ(fits.tags.count, 1);
  EXPECT_EQ(std::char_traits<char16_t>::length(fits.tags.first->text), 5000u);
}

// A document of many distinct tags costs time linear in its size: deriving a definition from it, merging it into
// a definition, and checking it against a definition of many tags. Quadratic lookups would cost minutes here.
TEST(XmlParse, ManyDistinctTagsCostLinearProcessorTime) {
  constexpr int kTags = 30000;
  std::string elements = "<a>", attributes = "<a";
  for (int i = 0; i < kTags; ++i) {
    elements += "<t" + std::to_string(i) + ">1</t" + std::to_string(i) + ">";
    attributes += " k" + std::to_string(i) + "='w'";
  }
  elements += "</a>";
  attributes += "/>";
  // A definition of 100,000 number tags; the document's 20,000 values match its last 20,000, every tenth one
  // text, in upper case (tags compare without regard to case).
  constexpr int kDefined = 100000, kValues = 20000;
  std::vector<Definition::Tag> defined;
  std::vector<std::string> names;
  names.reserve(kDefined);
  for (int i = 0; i < kDefined; ++i) names.push_back("/a/d" + std::to_string(i));
  for (const std::string& n : names) defined.push_back({n.c_str(), 2, 0});
  Definition big(defined);
  std::string values = "<A>";
  for (int i = kDefined - kValues; i < kDefined; ++i)
    values += "<D" + std::to_string(i) + ">" + (i % 10 == 0 ? "x y" : "5") + "</D" + std::to_string(i) + ">";
  values += "</A>";

  // A definition derived from doc has kTags entries; entry `at` is path with type.
  auto derived = [&](const std::string& doc, int case_flag, int at, const std::string& path, int type) {
    Parse p(doc);
    ASSERT_EQ(p.rc, 0) << p.detail();
    Definition def({});
    ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&def.info, case_flag, &p.tags), 0);
    ASSERT_EQ(def.info.tag_count, kTags);
    EXPECT_EQ(utf8(def.info.tags[at].tag_name), path);
    EXPECT_EQ(def.info.tags[at].data_type, type);
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"derived from 30,000 distinct elements",
       [&] { derived(elements, 0, kTags - 1, "/a/t" + std::to_string(kTags - 1), 2); }},
      {"derived from 30,000 distinct attributes", [&] { derived(attributes, 1, 0, "/a/@k0", 3); }},
      {"merged into a definition of 100,000 tags",
       [&] {
         Parse p(values);
         ASSERT_EQ(p.rc, 0) << p.detail();
         Definition def(defined);
         ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&def.info, 0, &p.tags), 0);
         EXPECT_EQ(def.info.tag_count, kDefined);  // every tag was there already
         EXPECT_EQ(def.info.tags[kDefined - kValues].data_type, 1);  // a text value makes a number tag text
         EXPECT_EQ(def.info.tags[kDefined - kValues + 1].data_type, 2);
       }},
      {"20,000 values checked against 100,000 tags",
       [&] {
         Parse p(values, &big.info, true);
         ASSERT_EQ(p.rc, 0) << p.detail();
         EXPECT_EQ(p.tags.count, kValues - kValues / 10);
         EXPECT_EQ(p.conflicts.count, kValues / 10);
         EXPECT_EQ(utf8(p.conflicts.first->tag), "/A/D" + std::to_string(kDefined - kValues));
         EXPECT_EQ(p.conflicts.first->type, 1);
       }},
  };
  for (const Case& c : cases) {
    const double start = pelmar::testing::thread_cpu_ms();
    c.run();
    EXPECT_LT(pelmar::testing::thread_cpu_ms() - start, pelmar::testing::cpu_budget_ms(20000)) << c.name;
  }
}

// A parse asks its thread's check now and then whether it is still wanted, and ends at once when it is not; the
// check is the setting thread's alone.
TEST(XmlParse, AParseNoLongerWantedEnds) {
  std::string doc = "<a>";
  for (int i = 0; i < 20000; ++i) doc += "<b>1</b>";
  doc += "</a>";
  struct Check {
    int asked = 0;
    int yes = 0;  // answers "still wanted" this many times, then "no"
  };
  DB_xml_still_wanted check = [](void* context) {
    auto* c = static_cast<Check*>(context);
    return ++c->asked > c->yes ? 0 : 1;
  };
  Check wanted{0, 1000000};
  DB_xml_set_still_wanted(check, &wanted);
  Parse whole(doc);
  EXPECT_EQ(whole.rc, 0) << whole.detail();
  EXPECT_EQ(whole.tags.count, 20000);
  EXPECT_GE(wanted.asked, 5);  // 40,000 elements and runs of text

  Check gone{0, 2};
  DB_xml_set_still_wanted(check, &gone);
  Parse stopped(doc);
  EXPECT_EQ(stopped.rc, TZE_XML_PARSE_ERROR);
  EXPECT_EQ(stopped.native(), -1);
  EXPECT_NE(stopped.detail().find("no longer wanted"), std::string::npos) << stopped.detail();
  EXPECT_EQ(stopped.tags.first, nullptr);
  EXPECT_EQ(gone.asked, 3);
  int elsewhere = -1;
  std::thread other([&] { elsewhere = Parse(doc).rc; });
  other.join();
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(gone.asked, 3);

  DB_xml_set_still_wanted(nullptr, nullptr);
  EXPECT_EQ(Parse(doc).rc, 0);
}

// A definition never grows past the tags the channel carries: a merge that would pass them is refused and leaves
// the definition as it was, one that reaches them exactly is made.
TEST(XmlParse, AMergePastTheTagLimitIsRefusedAndChangesNothing) {
  std::vector<std::string> names;
  for (int i = 0; i < TZ_XML_MAX_INDEX_TAGS - 2; ++i) names.push_back("/a/e" + std::to_string(i));
  std::vector<Definition::Tag> tags;
  tags.push_back({"/a/b", 2, 0});
  for (const std::string& n : names) tags.push_back({n.c_str(), 2, 0});
  Definition def(tags);
  ASSERT_EQ(def.info.tag_count, TZ_XML_MAX_INDEX_TAGS - 1);
  _TZ_XmlIndexTag* const array = def.info.tags;

  Parse two_new("<a><b>x y</b><c>1</c><d>2</d></a>");
  ASSERT_EQ(two_new.rc, 0);
  EXPECT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&def.info, 0, &two_new.tags), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(def.info.tag_count, TZ_XML_MAX_INDEX_TAGS - 1);
  EXPECT_EQ(def.info.tags, array);
  EXPECT_EQ(def.info.tags[0].data_type, 2);  // "x y" would have made it text

  Parse one_new("<a><b>x y</b><c>1</c></a>");
  ASSERT_EQ(one_new.rc, 0);
  ASSERT_EQ(DB_xml_copy_xmlindexinfo_from_tags(&def.info, 0, &one_new.tags), 0);
  ASSERT_EQ(def.info.tag_count, TZ_XML_MAX_INDEX_TAGS);
  EXPECT_EQ(def.info.tags[0].data_type, 1);
  EXPECT_EQ(utf8(def.info.tags[TZ_XML_MAX_INDEX_TAGS - 1].tag_name), "/a/c");
}

}  // namespace
