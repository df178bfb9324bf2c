// xml_e2e_test.cpp: the XML requests through the listener, a session and the client calls of
// tze/tze_client_xml.h: a definition derived from a sample document and a document's conflicting tags (both parse
// and answer, at a processor time linear in the tags, and refuse answers longer than a client reads); the index
// and column requests, which answer this database's codes once their checks pass (-83: XML column storage is not
// kept), a read-only instance's code, and records whose counts or lengths lie; after each refusal the session goes
// on serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_deadline.h"
#include "test_process.h"
#include "test_query_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_xml.h"

using namespace pelmar::testing;

namespace {

std::string text(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}

void set_text(char16_t* dst, size_t cap, const std::string& s) {
  size_t n = std::min(s.size(), cap - 1);
  for (size_t i = 0; i < n; ++i) dst[i] = char16_t(s[i]);
  dst[n] = 0;
}

// A definition of the given tags (path, type); its tags are released with it.
struct Definition {
  _TZ_XmlIndexInfo info{};
  explicit Definition(const std::string& name, const std::vector<std::pair<std::string, int>>& tags = {},
                      int type = 2) {
    info.index_type = type;
    set_text(info.name, TZ_XML_INDEX_NAME_LEN, name);
    info.tag_count = int32_t(tags.size());
    info.tags = static_cast<_TZ_XmlIndexTag*>(calloc(tags.size() + 1, sizeof(_TZ_XmlIndexTag)));
    for (size_t i = 0; i < tags.size(); ++i) {
      set_text(info.tags[i].tag_name, TZ_XML_TAG_NAME_LEN, tags[i].first);
      info.tags[i].data_type = tags[i].second;
    }
  }
  ~Definition() { TZ_xmlindex_free_tags(&info); }
};

struct Doc {
  std::string bytes;
  TZ_XMLDOC doc{};
  explicit Doc(std::string b) : bytes(std::move(b)) {
    doc.doc_len = int32_t(bytes.size());
    doc.doc_text = bytes.data();
  }
};

// "docs" (objectid, body) of the login user, registered; "docs_h", registered as an archive's history table.
class XmlRequests : public QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    inst.db.exec("CREATE TABLE " + schema + ".docs (objectid integer, body text); CREATE TABLE " + schema +
                 ".docs_h (objectid integer, body text)");
    ASSERT_NO_FATAL_FAILURE(register_table(41, "docs"));
    ASSERT_NO_FATAL_FAILURE(register_table(42, "docs_h"));
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_HISTORY) +
                 " WHERE registration_id = 42");
    ASSERT_EQ(connect(&conn), 0);
  }

  // The session still answers after a refusal: a document that fits its definition has no conflicts.
  void still_serving(TZ_CONNECTION* c) {
    Doc d("<a><n>4</n></a>");
    Definition def("fits", {{"/a/n", 2}});
    int32_t count = -1;
    _TZ_XmlIndexTag* tags = nullptr;
    ASSERT_EQ(TZ_xmldoc_get_tag_conflicts(c, &d.doc, &def.info, &count, &tags), 0) << inst.session_log();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tags, nullptr);
  }

  _TZ_XmlColumnInfo column(const std::string& table, const std::string& name) {
    _TZ_XmlColumnInfo c{};
    set_text(c.table, TZ_XML_TABLE_LEN, table);
    set_text(c.column, TZ_XML_COLUMN_LEN, name);
    c.minimum_id = 1;
    return c;
  }

  TestRole other{"xmlother"};
};

TEST_F(XmlRequests, ADefinitionIsDerivedFromASampleDocument) {
  Doc d("<?xml version='1.0'?><book id='b1'><title>River Tales</title><pages>212</pages></book>");
  Definition def("derived");
  ASSERT_EQ(TZ_xmlindex_generate_from_doc(conn, &d.doc, &def.info), 0) << inst.session_log();
  ASSERT_EQ(def.info.tag_count, 3);
  std::vector<std::pair<std::string, int>> got;
  for (int i = 0; i < def.info.tag_count; ++i) got.emplace_back(text(def.info.tags[i].tag_name), def.info.tags[i].data_type);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"/book/@id", 3}, {"/book/pages", 2}, {"/book/title", 1}}));
  EXPECT_EQ(text(def.info.name), "derived");

  // Tags already there are kept; a second document adds only what is new.
  Doc more("<book><title>Other</title><isbn>978-3</isbn></book>");
  ASSERT_EQ(TZ_xmlindex_generate_from_doc(conn, &more.doc, &def.info), 0);
  EXPECT_EQ(def.info.tag_count, 4);

  // A document that does not parse is refused with its code; the definition stays as it was.
  Doc broken("<book><title>unclosed</book>");
  EXPECT_EQ(TZ_xmlindex_generate_from_doc(conn, &broken.doc, &def.info), TZE_XML_PARSE_ERROR);
  EXPECT_EQ(def.info.tag_count, 4);
  still_serving(conn);
}

TEST_F(XmlRequests, ConflictingTagsAreListedWithTheirTypes) {
  Definition def("checked", {{"/r/n", 2}, {"/r/w", 3}});
  Doc fits("<r><n>12.5</n><w>word</w></r>");
  int32_t count = -1;
  _TZ_XmlIndexTag* tags = nullptr;
  ASSERT_EQ(TZ_xmldoc_get_tag_conflicts(conn, &fits.doc, &def.info, &count, &tags), 0) << inst.session_log();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(tags, nullptr);

  Doc clash("<r><n>twelve</n><w>word</w><n>7</n></r>");
  ASSERT_EQ(TZ_xmldoc_get_tag_conflicts(conn, &clash.doc, &def.info, &count, &tags), 0) << inst.session_log();
  ASSERT_EQ(count, 1);
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(text(tags[0].tag_name), "/r/n");
  EXPECT_NE(tags[0].data_type, 2);
  CH_free(tags);
}

// An answer carries at most TZ_XML_MAX_INDEX_TAGS tags: a derived definition or a conflict list past them is
// refused with a code, in step with the client (its definition as it was), and the session goes on.
TEST_F(XmlRequests, AnswersPastTheTagsAClientReadsAreRefusedInStep) {
  std::vector<std::pair<std::string, int>> tags;
  for (int i = 0; i < TZ_XML_MAX_INDEX_TAGS - 1; ++i) tags.emplace_back("/x/t" + std::to_string(i), 2);
  Definition def("wide", tags);
  Doc two_new("<x><t0>3</t0><b>1</b><c>2</c></x>");
  EXPECT_EQ(TZ_xmlindex_generate_from_doc(conn, &two_new.doc, &def.info), TZE_INVALID_PARAM_VALUE)
      << inst.session_log();
  EXPECT_EQ(def.info.tag_count, TZ_XML_MAX_INDEX_TAGS - 1);
  still_serving(conn);
  Doc one_new("<x><t0>3</t0><c>2</c></x>");
  ASSERT_EQ(TZ_xmlindex_generate_from_doc(conn, &one_new.doc, &def.info), 0) << inst.session_log();
  ASSERT_EQ(def.info.tag_count, TZ_XML_MAX_INDEX_TAGS);
  EXPECT_EQ(text(def.info.tags[TZ_XML_MAX_INDEX_TAGS - 1].tag_name), "/x/c");

  // One conflicting value more than a list carries.
  Definition number("n", {{"/a/n", 2}});
  std::string many = "<a>";
  for (int i = 0; i <= TZ_XML_MAX_INDEX_TAGS; ++i) many += "<n>x</n>";
  Doc clash(many + "</a>");
  int32_t count = -1;
  _TZ_XmlIndexTag* list = nullptr;
  EXPECT_EQ(TZ_xmldoc_get_tag_conflicts(conn, &clash.doc, &number.info, &count, &list), TZE_INVALID_PARAM_VALUE)
      << inst.session_log();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  still_serving(conn);
}

// Distinct tags cost the session processor time linear in their number: a definition derived from 30,000 of them,
// and 20,000 values checked against a definition of 100,000 tags. Lookups walking the tags would cost minutes.
TEST_F(XmlRequests, ManyDistinctTagsCostTheSessionLinearProcessorTime) {
  const pid_t session = TZ_connection_get_session_pid(conn);
  ASSERT_GT(session, 0);
  std::string elements = "<a>";
  for (int i = 0; i < 30000; ++i) elements += "<t" + std::to_string(i) + ">w</t" + std::to_string(i) + ">";
  Doc wide(elements + "</a>");
  std::vector<std::pair<std::string, int>> tags;
  for (int i = 0; i < 100000; ++i) tags.emplace_back("/a/d" + std::to_string(i), 2);
  Definition big("big", tags);
  std::string values = "<a>";
  for (int i = 80000; i < 100000; ++i)
    values += "<d" + std::to_string(i) + ">" + (i % 10 == 0 ? "x" : "1") + "</d" + std::to_string(i) + ">";
  Doc checked(values + "</a>");

  double start = process_cpu_ms(session);
  Definition derived("derived");
  ASSERT_EQ(TZ_xmlindex_generate_from_doc(conn, &wide.doc, &derived.info), 0) << inst.session_log();
  EXPECT_EQ(derived.info.tag_count, 30000);
  EXPECT_LT(process_cpu_ms(session) - start, cpu_budget_ms(30000)) << "derived";

  start = process_cpu_ms(session);
  int32_t count = -1;
  _TZ_XmlIndexTag* list = nullptr;
  ASSERT_EQ(TZ_xmldoc_get_tag_conflicts(conn, &checked.doc, &big.info, &count, &list), 0) << inst.session_log();
  EXPECT_EQ(count, 2000);
  CH_free(list);
  EXPECT_LT(process_cpu_ms(session) - start, cpu_budget_ms(30000)) << "checked";
}

// A client that leaves while its document is parsed: its session sees it gone and stops, where it would otherwise
// parse on for nobody. What the whole request costs the session is measured first, for a client that waits; the
// leaving client is killed once its session has spent a third of that, and the session then spends little more
// before it ends.
TEST_F(XmlRequests, AParseEndsOnceItsClientHasGone) {
  Definition def("v", {{"/a/v", 1}});
  std::string text = "<a>";
  for (int i = 0; i < 500000; ++i) text += "<v>w</v>";
  Doc doc(text + "</a>");
  const pid_t mine = TZ_connection_get_session_pid(conn);
  ASSERT_GT(mine, 0);
  double start = process_cpu_ms(mine);
  int32_t count = -1;
  _TZ_XmlIndexTag* tags = nullptr;
  ASSERT_EQ(TZ_xmldoc_get_tag_conflicts(conn, &doc.doc, &def.info, &count, &tags), 0) << inst.session_log();
  const double whole = process_cpu_ms(mine) - start;

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    // The client: reports its session, sends the document and waits for the answer until it is killed.
    close(report[0]);
    TZ_CONNECTION* c = nullptr;
    int32_t pid = connect(&c) == 0 ? TZ_connection_get_session_pid(c) : -1;
    if (write(report[1], &pid, sizeof pid) != ssize_t(sizeof pid)) _exit(3);
    TZ_xmldoc_get_tag_conflicts(c, &doc.doc, &def.info, &count, &tags);
    _exit(0);
  }
  close(report[1]);
  int32_t session = 0;
  ASSERT_EQ(read(report[0], &session, sizeof session), ssize_t(sizeof session));
  close(report[0]);
  ASSERT_GT(session, 0);
  const double before = process_cpu_ms(session);
  EXPECT_TRUE(eventually([&] { return process_cpu_ms(session) - before > whole / 3; }, 60000));
  kill(child, SIGKILL);
  EXPECT_EQ(wait_status(child), -1000 - SIGKILL);
  const double at_kill = process_cpu_ms(session);
  double last = at_kill;
  EXPECT_TRUE(eventually(
      [&] {
        double now = process_cpu_ms(session);
        if (now >= 0) last = now;
        return !process_running(session);
      },
      60000))
      << "the session goes on";
  EXPECT_LT(last - at_kill, whole / 4) << "whole request " << whole << " ms, killed at " << at_kill - before;
}

// The index and column requests run their checks, then meet the storage this database does not keep (-83).
TEST_F(XmlRequests, CatalogueRequestsAnswerThisDatabasesCodes) {
  Definition good("parcel_idx", {{"/parcel/area", 2}});
  Definition bad_path("badpath", {{"/parcel area", 2}});
  Definition digit_name("1parcel", {{"/parcel/area", 2}});
  _TZ_XmlColumnInfo docs = column("docs", "body");
  _TZ_XmlColumnInfo history = column("docs_h", "body");
  _TZ_XmlColumnInfo loose = column("no_such_table", "body");
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const Case cases[] = {
      {"219 alter", [&] { return TZ_xmlindex_alter_template(conn, &good.info); }, TZE_NOT_IMPLEMENTED},
      {"220 a path the XPath cannot name", [&] { return TZ_xmlindex_create_template(conn, &bad_path.info); },
       TZE_XPATH_SYNTAX},
      {"220 create", [&] { return TZ_xmlindex_create_template(conn, &good.info); }, TZE_NOT_IMPLEMENTED},
      {"220 a name that is no identifier", [&] { return TZ_xmlindex_create_template(conn, &digit_name.info); },
       TZE_INVALID_IDENTIFIER},
      {"221 delete", [&] { return TZ_xmlindex_delete_template(conn, "parcel_idx"); }, TZE_NOT_IMPLEMENTED},
      {"222 get info",
       [&] {
         _TZ_XmlIndexInfo info{};
         int rc = TZ_xmlindex_get_info(conn, "parcel_idx", &info);
         EXPECT_EQ(info.tag_count, 0);
         return rc;
       },
       TZE_NOT_IMPLEMENTED},
      {"223 list",
       [&] {
         int32_t count = -1;
         _TZ_XmlIndexInfo* list = nullptr;
         int rc = TZ_xmlindex_get_list(conn, &count, &list);
         EXPECT_EQ(count, 0);
         EXPECT_EQ(list, nullptr);
         return rc;
       },
       TZE_NOT_IMPLEMENTED},
      {"225 alter column", [&] { return TZ_xmlcolumn_alter(conn, &docs); }, TZE_NOT_IMPLEMENTED},
      {"226 create column", [&] { return TZ_xmlcolumn_create(conn, &docs); }, TZE_NOT_IMPLEMENTED},
      {"226 the row-id column", [&] {
         _TZ_XmlColumnInfo c = column("docs", "objectid");
         return TZ_xmlcolumn_create(conn, &c);
       },
       TZE_INVALID_COLUMN_TYPE},
      {"226 on a history table", [&] { return TZ_xmlcolumn_create(conn, &history); }, TZE_HISTORY_TABLE_OPERATION},
      {"226 on a table not registered", [&] { return TZ_xmlcolumn_create(conn, &loose); }, TZE_TABLE_NOREGISTERED},
      {"227 delete column", [&] { return TZ_xmlcolumn_delete(conn, "docs", "body"); }, TZE_NOT_IMPLEMENTED},
      {"227 on a history table", [&] { return TZ_xmlcolumn_delete(conn, "docs_h", "body"); },
       TZE_HISTORY_TABLE_OPERATION},
      {"228 get info",
       [&] {
         _TZ_XmlColumnInfo info{};
         int rc = TZ_xmlcolumn_get_info(conn, "docs", "body", &info);
         EXPECT_EQ(info.index_info, nullptr);
         return rc;
       },
       TZE_NOT_IMPLEMENTED},
      {"257 text index", [&] { return TZ_xmlindex_update_text_index(conn, "docs", "body"); }, TZE_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what << "\n" << inst.session_log();
    still_serving(conn);
  }
  // Nothing was made: the table's registration has no XML flag.
  EXPECT_EQ(inst.db.query("SELECT object_flags & " + std::to_string(TZ_REG_XML) +
                          " FROM tze.table_registry WHERE registration_id = 41"),
            std::vector<std::string>{"0"});
}

// Another user reaches the owner's table but may not give it XML columns.
TEST_F(XmlRequests, ColumnRequestsOfAnotherOwnersTableAreRefused) {
  inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO \"" + other.name() + "\"; GRANT SELECT ON " + schema +
               ".docs TO \"" + other.name() + "\"");
  TZ_CONNECTION* second = client(other.name(), other.password());
  ASSERT_NE(second, nullptr);
  _TZ_XmlColumnInfo docs = column(user + ".docs", "body");
  EXPECT_EQ(TZ_xmlcolumn_create(second, &docs), TZE_NOT_TABLE_OWNER) << inst.session_log();
  EXPECT_EQ(TZ_xmlcolumn_alter(second, &docs), TZE_NOT_TABLE_OWNER);
  EXPECT_EQ(TZ_xmlcolumn_delete(second, (user + ".docs").c_str(), "body"), TZE_NOT_TABLE_OWNER);
  still_serving(second);
  TZ_connection_free(second);
  inst.db.exec("DROP OWNED BY \"" + other.name() + "\"");
}

TEST_F(XmlRequests, AReadOnlyInstanceRefusesTheWritingRequests) {
  inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = 'READONLY'; INSERT INTO tze.server_config "
               "(prop_name, num_prop_value) VALUES ('READONLY', 1)");
  TZ_CONNECTION* ro = client();
  ASSERT_NE(ro, nullptr);
  Definition good("parcel_idx", {{"/parcel/area", 2}});
  _TZ_XmlColumnInfo docs = column("docs", "body");
  EXPECT_EQ(TZ_xmlindex_delete_template(ro, "anything"), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_xmlindex_create_template(ro, &good.info), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_xmlcolumn_create(ro, &docs), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_xmlindex_update_text_index(ro, "docs", "body"), TZE_NO_PERMISSIONS);
  // Reading and the document services are not writes.
  _TZ_XmlColumnInfo info{};
  EXPECT_EQ(TZ_xmlcolumn_get_info(ro, "docs", "body", &info), TZE_NOT_IMPLEMENTED);
  still_serving(ro);
  TZ_connection_free(ro);
}

// Records whose counts or lengths lie are read as far as they go and refused (-66); the session stays in step.
// A document length past what the channel takes cannot be read past: the session ends.
TEST_F(XmlRequests, LyingCountsAndLengthsAreRefused) {
  Definition def("d", {{"/a", 1}});
  // 220 with a count of -1: the fields before it, then the count.
  EXPECT_EQ(raw_request(conn, 220, [](TZ_CHANNEL* ch) {
              for (int32_t v : {int32_t('X') << 24 | int32_t('i') << 16 | int32_t('X') << 8, 0, 2}) CH_write_long(ch, v);
              CH_write_string(ch, u"");
              CH_write_string(ch, u"x");
              CH_write_string(ch, u"");
              CH_write_long(ch, -1);
            }),
            TZE_INVALID_PARAM_VALUE);
  still_serving(conn);
  // A negative document length: the definition after it is still read.
  EXPECT_EQ(raw_request(conn, 224, [&](TZ_CHANNEL* ch) {
              CH_write_long(ch, -5);
              CH_write_xml_index(ch, &def.info);
            }),
            TZE_INVALID_PARAM_VALUE);
  still_serving(conn);
  EXPECT_EQ(raw_request(conn, 258, [](TZ_CHANNEL* ch) { CH_write_long(ch, TZ_XML_MAX_DOC_BYTES + 1); }),
            TZE_NET_FAILURE);
  EXPECT_EQ(TZ_xmlindex_delete_template(conn, "after"), TZE_NET_FAILURE);
}

}  // namespace
