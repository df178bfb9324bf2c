// stream_e2e_test.cpp: query streams through the listener, a session and the client: rows over many small
// buffers with large values that span buffers, empty results, free SQL (a COPY in it refused), a row fetched by
// its id with its large value asked for separately, the session settings and raster requests, and requests that
// lie (the session answers an error and stays in step).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "test_query_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_rows.h"

using pelmar::testing::QuerySession;
using pelmar::testing::hex;
using pelmar::testing::raw_request;

namespace {

constexpr int kDocs = 300;

// The bytes of document i: long for every 50th row (beyond a 60000-byte segment and any buffer), a few
// thousand bytes for every 7th, 100 bytes else; every 11th row has none.
std::string doc_of(int i) {
  if (i % 11 == 0) return {};
  size_t n = i % 50 == 0 ? 150000 + size_t(i) : (i % 7 == 0 ? 5000 : 100);
  std::string d(n, '\0');
  for (size_t j = 0; j < n; ++j) d[j] = char((i * 31 + j * 7 + j / 251) % 256);
  return d;
}

class StreamRequests : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    inst.db.exec("CREATE TABLE " + schema + ".docs (objectid integer PRIMARY KEY, name varchar(40), doc bytea, "
                 "uid varchar(38))");
    for (int i = 1; i <= kDocs; ++i) {
      std::string d = doc_of(i);
      inst.db.exec("INSERT INTO " + schema + ".docs VALUES (" + std::to_string(i) + ", 'doc " + std::to_string(i) +
                   "', " + (i % 11 == 0 ? std::string("NULL") : "'\\x" + hex(d) + "'") + ", '{" +
                   std::to_string(10000000 + i) + "-0000-0000-0000-000000000000}')");
    }
    register_table(20, "docs");
    open_stream();
  }

  std::string blob(int column) {
    const void* data = nullptr;
    int32_t len = 0;
    int rc = TZ_stream_get_blob(stream, column, &data, &len);
    if (rc == TZE_NULL_VALUE) return "<null>";
    EXPECT_EQ(rc, 0);
    return std::string(static_cast<const char*>(data), size_t(len));
  }
};

TEST_F(StreamRequests, RowsOverManySmallBuffersWithLargeValuesAcrossThem) {
  // Small buffers: every large value spans several, and many rows go out of band.
  const int32_t spec[10] = {2048, 8192, 20, 0, 0, 0, 0, 0, 3, 0};
  ASSERT_EQ(TZ_connection_set_stream_spec(conn, spec), 0);
  TZ_STREAM* small = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &small), 0);
  std::swap(stream, small);
  TZ_stream_free(small);
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"docs"}, {"objectid", "name", "doc"}, "objectid > 0")), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0);
  int seen = 0;
  int rc = 0;
  std::vector<bool> got(kDocs + 1, false);
  while ((rc = TZ_stream_fetch(stream)) == 0) {
    int32_t id = 0;
    ASSERT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
    ASSERT_TRUE(id >= 1 && id <= kDocs);
    got[size_t(id)] = true;
    char name[41];
    ASSERT_EQ(TZ_stream_get_string(stream, 2, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "doc " + std::to_string(id));
    std::string d = doc_of(id);
    EXPECT_EQ(blob(3), d.empty() ? "<null>" : d) << "row " << id;
    ++seen;
  }
  EXPECT_EQ(rc, TZE_FINISHED);
  EXPECT_EQ(seen, kDocs);
}

// Outside a user transaction a request ends its transaction as it answers: after start-up, a query, a fetch to the
// end and two streams read by turns, two sessions hold nothing that another connection's ALTER TABLE waits for.
// A query's rows that the session had read when its transaction ended stay readable. Inside a user transaction
// the transaction stays open until the client ends it.
TEST_F(StreamRequests, NoTransactionStaysOpenBetweenRequests) {
  const std::string docs = schema + ".docs";
  TZ_CONNECTION* other = nullptr;
  ASSERT_EQ(connect(&other), 0);
  TZ_STREAM* others = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &others), 0);
  EXPECT_TRUE(inst.nothing_held_open(docs)) << "after start-up";

  auto ids_of = [&](TZ_STREAM* s, const char* where) {
    EXPECT_EQ(TZ_stream_query_with_info(s, query({"docs"}, {"objectid"}, where)), 0);
    EXPECT_EQ(TZ_stream_execute(s), 0);
  };
  auto fetch_ids = [](TZ_STREAM* s, int most) {
    int n = 0;
    int rc = 0;
    while (n < most && (rc = TZ_stream_fetch(s)) == 0) ++n;
    return rc == 0 || rc == TZE_FINISHED ? n : -rc;
  };
  // A query whose rows all came with its answer, in both sessions.
  ids_of(stream, "objectid <= 5");
  ids_of(others, "objectid <= 5");
  EXPECT_TRUE(inst.nothing_held_open(docs)) << "after a query";
  EXPECT_EQ(fetch_ids(stream, kDocs), 5);
  EXPECT_EQ(fetch_ids(others, kDocs), 5);

  // Small buffers: the rows of a whole-table query come over many requests.
  const int32_t spec[10] = {512, 1024, 8, 0, 0, 0, 0, 0, 3, 0};
  ASSERT_EQ(TZ_connection_set_stream_spec(conn, spec), 0);
  TZ_STREAM* first = nullptr;
  TZ_STREAM* second = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &first), 0);
  ASSERT_EQ(TZ_stream_create(conn, &second), 0);
  ids_of(first, "objectid > 0");
  EXPECT_EQ(fetch_ids(first, kDocs + 1), kDocs);
  EXPECT_TRUE(inst.nothing_held_open(docs)) << "after a fetch to the end";

  // Two streams by turns: the second's execute takes the connection from the first, whose rows then wait in the
  // session; the first goes on to its end after the second's transaction ended.
  ids_of(first, "objectid > 0");
  EXPECT_EQ(fetch_ids(first, 20), 20);
  ids_of(second, "objectid > 100");
  EXPECT_EQ(fetch_ids(second, kDocs + 1), kDocs - 100);
  EXPECT_TRUE(inst.nothing_held_open(docs)) << "after the second stream's end";
  EXPECT_EQ(fetch_ids(first, kDocs + 1), kDocs - 20);
  EXPECT_TRUE(inst.nothing_held_open(docs)) << "after the first stream's end";
  TZ_stream_free(first);
  TZ_stream_free(second);

  // A user transaction is the client's to end: the session's backend stays in it between requests.
  ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
  ids_of(stream, "objectid <= 5");
  EXPECT_EQ(fetch_ids(stream, kDocs), 5);
  EXPECT_EQ(inst.count("select count(*) from pg_stat_activity where datname = '" + inst.db.name() +
                       "' and state = 'idle in transaction'"),
            1);
  ASSERT_EQ(TZ_connection_commit_transaction(conn), 0);
  EXPECT_TRUE(inst.nothing_held_open(docs)) << "after the user transaction's commit";
  TZ_stream_free(others);
  TZ_connection_free(other);
}

// A write outside a user transaction is committed before it answers: when its COMMIT fails (a deferred check of
// the test's that refuses every change at commit), the request answers a failure and its rows are not there. A
// read meets no such check and answers as ever, and the session serves on with nothing held open.
TEST_F(StreamRequests, AWriteWhoseCommitFailsAnswersAFailure) {
  const std::string docs = schema + ".docs";
  make_rowid_generator(20, "docs");  // the deletes read it
  inst.db.exec("CREATE FUNCTION " + schema + ".refused_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "RAISE EXCEPTION 'refused at commit'; END $$");
  inst.db.exec("CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT OR UPDATE OR DELETE ON " + docs +
               " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + schema + ".refused_at_commit()");
  const std::string before = inst.db.query("SELECT count(*) || ':' || string_agg(name, ',' ORDER BY objectid) FROM " +
                                           docs)[0];
  TZ_STREAM* writer = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &writer), 0);
  const char* cols[] = {"objectid", "name"};
  const struct {
    const char* what;
    std::function<int()> write;
  } writes[] = {
      {"free SQL", [&] {
         int rc = TZ_stream_prepare_sql(writer, "UPDATE docs SET name = 'changed' WHERE objectid <= 3");
         return rc != 0 ? rc : TZ_stream_execute(writer);
       }},
      {"insert stream", [&] {
         int rc = TZ_stream_insert_table(writer, "docs", 2, cols);
         const int32_t id = kDocs + 1;
         if (rc == 0) rc = TZ_stream_set_value(writer, 1, &id);
         if (rc == 0) rc = TZ_stream_set_value(writer, 2, u"new");
         if (rc == 0) rc = TZ_stream_execute_insert(writer);
         TZ_stream_close(writer, 1);
         return rc;
       }},
      {"buffered insert", [&] {
         int rc = TZ_stream_insert_table(writer, "docs", 2, cols);
         if (rc == 0) rc = TZ_stream_set_write_mode(writer, 1);
         for (int32_t id = kDocs + 1; rc == 0 && id <= kDocs + 3; ++id) {
           rc = TZ_stream_set_value(writer, 1, &id);
           if (rc == 0) rc = TZ_stream_set_value(writer, 2, u"new");
           if (rc == 0) rc = TZ_stream_execute_insert(writer);
         }
         if (rc == 0) rc = TZ_stream_flush_buffered_writes(writer);
         TZ_stream_close(writer, 1);
         return rc;
       }},
      {"update by row id", [&] {
         const char* name[] = {"name"};
         int rc = TZ_stream_update_row(writer, "docs", 1, name);
         if (rc == 0) rc = TZ_stream_set_value(writer, 1, u"changed");
         const int32_t id = 4;
         if (rc == 0) rc = TZ_stream_set_value(writer, 2, &id);
         if (rc == 0) rc = TZ_stream_execute_update_row(writer);
         TZ_stream_close(writer, 1);
         return rc;
       }},
      {"delete by row id", [&] { return TZ_stream_delete_row(writer, "docs", 5); }},
      {"delete where", [&] { return TZ_stream_delete_where(writer, "docs", "objectid > 290"); }},
  };
  for (const auto& w : writes) {
    // The commit's failure, as the session logged it, is the answer.
    EXPECT_EQ(w.write(), TZE_DBMS_ERROR) << w.what << "\n" << inst.session_log();
    EXPECT_EQ(inst.db.query("SELECT count(*) || ':' || string_agg(name, ',' ORDER BY objectid) FROM " + docs)[0],
              before)
        << w.what;
  }
  TZ_stream_free(writer);
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"docs"}, {"objectid"}, "objectid <= 5")), 0) << stream_error();
  EXPECT_EQ(read_ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(inst.nothing_held_open(docs));
}

TEST_F(StreamRequests, EmptyResultsFreeSqlAndARowByItsId) {
  // No row: the execute succeeds and the first fetch ends.
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"docs"}, {"objectid"}, "objectid < 0")), 0);
  EXPECT_TRUE(read_ids().empty());

  // Free SQL with rows, then one without result columns, which is committed.
  ASSERT_EQ(TZ_stream_prepare_sql(stream, "SELECT objectid, name FROM docs WHERE objectid <= 5 ORDER BY objectid"), 0);
  EXPECT_EQ(read_ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(TZ_stream_prepare_sql(stream, "UPDATE docs SET name = 'renamed' WHERE objectid = 3"), 0);
  EXPECT_EQ(TZ_stream_num_result_columns(stream), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0);
  EXPECT_EQ(TZ_stream_fetch(stream), TZE_FINISHED);
  EXPECT_EQ(inst.db.query("SELECT name FROM " + schema + ".docs WHERE objectid = 3"),
            std::vector<std::string>{"renamed"});
  EXPECT_EQ(TZ_stream_prepare_sql(stream, "SELECT objectid FROM no_such_table"), TZE_TABLE_NOEXIST);

  // Row 50 by its id: the row, and its long value asked for with request 51.
  const char* cols[] = {"objectid", "doc"};
  ASSERT_EQ(TZ_stream_fetch_row(stream, "docs", 50, 2, cols), 0);
  int32_t id = 0;
  ASSERT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
  EXPECT_EQ(id, 50);
  EXPECT_EQ(blob(2), doc_of(50));
  ASSERT_EQ(TZ_stream_fetch_row(stream, "docs", 7, 2, cols), 0);
  EXPECT_EQ(blob(2), doc_of(7));
  EXPECT_EQ(TZ_stream_fetch_row(stream, "docs", kDocs + 1, 2, cols), TZE_NO_FEATURES);
}

// A COPY in free SQL has no road for its data: it is refused in words at once, whatever its direction, and in a
// user transaction only the COPY is undone. The session serves the next request, and no backend of ours is left
// running the COPY or idle in its transaction.
TEST_F(StreamRequests, ACopyInFreeSqlIsRefusedInWordsAndTheSessionServesOn) {
  const std::string docs = schema + ".docs";
  const struct {
    const char* sql;
    bool in_transaction;
    const char* words;
  } cases[] = {
      {"COPY docs (objectid, name) FROM STDIN", false, "COPY FROM STDIN is not served"},
      {"COPY (SELECT objectid FROM docs) TO STDOUT", false, "COPY TO STDOUT is not served"},
      {"COPY docs TO STDOUT (FORMAT binary)", false, "COPY TO STDOUT is not served"},
      {"COPY docs (objectid, name) FROM STDIN", true, "COPY FROM STDIN is not served"},
      {"COPY docs TO STDOUT", true, "COPY TO STDOUT is not served"},
  };
  const std::string running_copy = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + inst.db.name() +
                                   "' AND pid <> pg_backend_pid() AND state = 'active' AND query ILIKE 'COPY%'";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + (c.in_transaction ? " in a user transaction" : ""));
    if (c.in_transaction) {
      ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
      ASSERT_EQ(TZ_stream_prepare_sql(stream, "UPDATE docs SET name = 'kept' WHERE objectid = 9"), 0);
      ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
    }
    int rc = TZ_stream_prepare_sql(stream, c.sql);
    if (rc == 0) rc = TZ_stream_execute(stream);
    EXPECT_EQ(rc, TZE_DBMS_ERROR);
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    const std::string said = std::string(xe.err_msg1) + " | " + xe.err_msg2;
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
    EXPECT_NE(said.find(c.sql), std::string::npos) << said;  // names the statement as the client gave it
    // The next request is served on the same connection.
    ASSERT_EQ(TZ_stream_prepare_sql(stream, "SELECT objectid FROM docs WHERE objectid <= 3 ORDER BY objectid"), 0)
        << stream_error();
    EXPECT_EQ(read_ids(), (std::vector<int32_t>{1, 2, 3}));
    if (c.in_transaction) {
      ASSERT_EQ(TZ_connection_commit_transaction(conn), 0) << stream_error();
      EXPECT_EQ(inst.db.query("SELECT name FROM " + docs + " WHERE objectid = 9"), std::vector<std::string>{"kept"});
      inst.db.exec("UPDATE " + docs + " SET name = 'doc 9' WHERE objectid = 9");
    }
    EXPECT_EQ(inst.count(running_copy), 0);
    EXPECT_TRUE(inst.nothing_held_open(docs));
  }
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + docs), kDocs);
}

TEST_F(StreamRequests, SettingsAndRasterRequests) {
  ASSERT_EQ(TZ_connection_set_autocommit(conn, 25), 0);
  int32_t interval = 0;
  EXPECT_EQ(TZ_connection_get_autocommit(conn, &interval), 0);
  EXPECT_EQ(interval, 25);
  _TZ_ReleaseInfo rel{};
  ASSERT_EQ(TZ_connection_get_server_release(conn, &rel), 0);
  _TZ_ReleaseInfo greeted{};
  ASSERT_EQ(TZ_connection_get_release(conn, &greeted), 0);
  EXPECT_EQ(std::memcmp(&rel, &greeted, sizeof rel), 0);
  int32_t now = 0;
  ASSERT_EQ(TZ_connection_get_server_time(conn, &now), 0);
  EXPECT_LE(std::abs(int64_t(now) - int64_t(time(nullptr))), 5);
  // A load asked of a stream without a raster query comes back last and empty, carrying -14; 148 is answered
  // with nothing at all.
  RB_BUFFER* rb = nullptr;
  ASSERT_EQ(RB_init(4096, nullptr, &rb), 0);
  EXPECT_EQ(TZ_stream_next_raster_buffer(stream, rb), 0);
  EXPECT_TRUE(RB_is_last(rb));
  EXPECT_TRUE(RB_is_empty(rb));
  EXPECT_EQ(RB_get_error(rb), TZE_OUT_OF_CONTEXT);
  RB_free(rb);
  EXPECT_EQ(TZ_stream_set_raster_constraint(stream), 0);
  EXPECT_EQ(TZ_connection_get_server_time(conn, &now), 0);
  // An envelope over a table that is not a layer.
  double env[6];
  EXPECT_EQ(TZ_stream_calculate_layer_envelope(stream, query({"docs"}, {"objectid"}), env), TZE_NO_LAYERS);
  // Predefined difference queries need the stream's states; the archive query an archived table.
  const char* tables[] = {"docs", "ignored", "ignored too"};
  EXPECT_EQ(TZ_stream_query_predefined(stream, 3, tables, 1), TZE_NO_DIFFERENCE_STATES);
  EXPECT_EQ(TZ_stream_query_predefined(stream, 1, tables, 3), TZE_TABLE_NOT_ARCHIVED);
}

// A column's size counts characters, as PostgreSQL's varchar(n) does: three emoji (six UTF-16 units) fit five
// characters on the way in, in a query's parameter and on the way out; six characters do not.
TEST_F(StreamRequests, TextsOfAColumnAreCountedInCharacters) {
  inst.db.exec("CREATE TABLE " + schema + ".words (objectid integer PRIMARY KEY, word varchar(5))");
  register_table(21, "words");
  TZ_CONNECTION* other = nullptr;
  ASSERT_EQ(connect(&other), 0);
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &s), 0);
  const char* cols[] = {"objectid", "word"};
  ASSERT_EQ(TZ_stream_insert_table(s, "words", 2, cols), 0) << inst.session_log();
  const std::u16string emoji = u"\U0001F600\U0001F601\U0001F602";  // 3 characters, 6 units
  const std::u16string five = u"\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604";
  const struct {
    int32_t id;
    std::u16string word;
    int code;
  } rows[] = {{1, emoji, 0}, {2, five, 0}, {3, u"abcde", 0}, {4, five + u"!", TZE_INVALID_PARAM_VALUE},
              {5, u"abcdef", TZE_INVALID_PARAM_VALUE}};
  for (const auto& r : rows) {
    EXPECT_EQ(TZ_stream_set_value(s, 2, r.word.c_str()), r.code) << r.id;
    if (r.code != 0) continue;
    EXPECT_EQ(TZ_stream_set_value(s, 1, &r.id), 0);
    EXPECT_EQ(TZ_stream_execute_insert(s), 0) << r.id << " " << inst.session_log();
  }
  EXPECT_EQ(TZ_stream_close(s, 1), 0);
  TZ_stream_free(s);
  TZ_connection_free(other);
  EXPECT_EQ(inst.db.query("SELECT objectid || ':' || length(word) FROM " + schema + ".words ORDER BY 1"),
            (std::vector<std::string>{"1:3", "2:5", "3:5"}));

  // Read back through a query whose parameter, a text of five characters, holds the three emoji.
  _TZ_QueryInfo* q = query({"words"}, {"objectid", "word"}, "word = ?");
  const _TZ_ParamInfo param{5, 5};
  ASSERT_EQ(TZ_queryinfo_set_parameters(q, 1, &param), 0);
  ASSERT_EQ(TZ_stream_query_with_info(stream, q), 0) << inst.session_log();
  ASSERT_EQ(TZ_stream_set_parameter(stream, 1, emoji.c_str()), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
  ASSERT_EQ(TZ_stream_fetch(stream), 0) << stream_error();
  const char16_t* word = nullptr;
  ASSERT_EQ(TZ_stream_get_nstring(stream, 2, &word), 0);
  EXPECT_TRUE(std::u16string(word) == emoji);
  EXPECT_EQ(TZ_stream_fetch(stream), TZE_FINISHED);
  ASSERT_EQ(TZ_stream_set_parameter(stream, 1, five.c_str()), 0);
  EXPECT_EQ(read_ids(), std::vector<int32_t>{2});
}

TEST_F(StreamRequests, RowIdsByUuid) {
  std::vector<std::string> uuids = {"{10000005-0000-0000-0000-000000000000}", "{99999999-0000-0000-0000-000000000000}",
                                    "{10000300-0000-0000-0000-000000000000}"};
  for (int i = 0; i < 31; ++i) uuids.push_back("{" + std::to_string(10000100 + i) + "-0000-0000-0000-000000000000}");
  uuids.push_back("{00000000-0000-0000-0000-000000000001}");  // the 35th: bit 2 of the second word
  std::vector<const char*> list;
  for (const std::string& u : uuids) list.push_back(u.c_str());
  _TZ_LogInfo log{};
  uint32_t unmatched[2] = {0, 0};
  ASSERT_EQ(TZ_stream_query_rowid_by_uuid(stream, "docs", "uid", int32_t(list.size()), list.data(), &log, unmatched), 0);
  EXPECT_EQ(unmatched[0], 0x2u);
  EXPECT_EQ(unmatched[1], 0x4u);
  // The log file holds the ids of the rows found: a log-file query reads them.
  std::string name(log.name, log.name + std::char_traits<char16_t>::length(log.name));
  ASSERT_EQ(TZ_stream_query_logfile(stream, name.c_str(), query({"docs"}, {"objectid"})), 0) << stream_error();
  std::vector<int32_t> ids = read_ids();
  std::sort(ids.begin(), ids.end());
  std::vector<int32_t> expected = {5};
  for (int i = 100; i <= 130; ++i) expected.push_back(i);
  expected.push_back(300);
  EXPECT_EQ(ids, expected);
}

// A UUID kept as text: the registry says type 12. A query over two tables is described by the server, and the
// registered type still reaches the client, by each select item's place (an unregistered table's columns and
// an item of another name keep what the server says). A registered type the rows cannot be read as (text
// registered as an integer) leaves the server's.
TEST_F(StreamRequests, AJoinDescribesRegisteredColumnsByTheirRegisteredTypes) {
  inst.db.exec("INSERT INTO tze.column_registry (database_name, table_name, owner, column_name, tze_type, column_size, "
               "decimal_digits, description, object_flags, object_id) VALUES ('" + inst.db.name() + "', 'docs', '" +
               user + "', 'uid', 12, 38, NULL, NULL, 4, NULL), ('" + inst.db.name() + "', 'docs', '" + user +
               "', 'name', 2, 10, NULL, NULL, 4, NULL)");
  inst.db.exec("CREATE TABLE " + schema + ".notes (id integer, uid varchar(38)); INSERT INTO " + schema +
               ".notes VALUES (7, 'plain')");
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"docs", "notes"}, {"docs.objectid", "docs.uid", "notes.uid", "docs.name"},
                                                    "docs.objectid = notes.id")),
            0)
      << stream_error();
  const std::vector<std::pair<int, int>> expected = {{2, 10}, {12, 38}, {5, 38}, {5, 40}};
  ASSERT_EQ(TZ_stream_num_result_columns(stream), 4);
  for (int c = 1; c <= 4; ++c) {
    _DB_ColumnDefinition def{};
    ASSERT_EQ(TZ_stream_describe_column(stream, c, &def), 0);
    EXPECT_EQ(std::make_pair(int(def.type), int(def.size)), expected[size_t(c - 1)]) << "column " << c;
  }
  ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
  ASSERT_EQ(TZ_stream_fetch(stream), 0) << stream_error();
  char uid[64] = {0}, plain[64] = {0}, name[64] = {0};
  ASSERT_EQ(TZ_stream_get_string(stream, 2, uid, sizeof uid), 0);
  ASSERT_EQ(TZ_stream_get_string(stream, 3, plain, sizeof plain), 0);
  EXPECT_STREQ(uid, "{10000007-0000-0000-0000-000000000000}");
  EXPECT_STREQ(plain, "plain");
  ASSERT_EQ(TZ_stream_get_string(stream, 4, name, sizeof name), 0);
  EXPECT_STREQ(name, "doc 7");
  EXPECT_EQ(TZ_stream_fetch(stream), TZE_FINISHED);
}

TEST_F(StreamRequests, RequestsThatLieAreAnsweredAndTheSessionStaysInStep) {
  const int32_t id = TZ_stream_get_id(stream);
  auto query_head = [&](TZ_CHANNEL* ch, int32_t columns) {
    CH_write_long(ch, id);
    CH_write_long(ch, columns);
  };
  auto query_tail = [](TZ_CHANNEL* ch) {
    CH_write_long(ch, 1);  // construct present
    CH_write_long(ch, 1);
    CH_write_dynamic_string(ch, u"docs");
    CH_write_dynamic_string(ch, nullptr);
    CH_write_long(ch, 4);
    CH_write_dynamic_string(ch, nullptr);
    CH_write_dynamic_string(ch, nullptr);
    CH_write_long(ch, 0);
    CH_write_long(ch, 0);
    CH_write_long(ch, 0);
    CH_write_short(ch, 0);
  };
  // Request 55 (method 3, order 0) with one filter on `table`: its type, method, truth and row id, no relation
  // text, and whether a shape follows.
  auto one_filter = [&](TZ_CHANNEL* ch, const char16_t* table, std::initializer_list<int32_t> filter, int32_t shape) {
    CH_write_long(ch, id);
    CH_write_short(ch, 3);
    CH_write_long(ch, 0);
    CH_write_short(ch, 1);
    CH_write_string(ch, table);
    CH_write_string(ch, u"");
    for (int32_t v : filter) CH_write_long(ch, v);
    CH_write_dynamic_string(ch, nullptr);
    CH_write_long(ch, shape);
  };
  struct Case {
    const char* name;
    int code;
    std::function<void(TZ_CHANNEL*)> write;
    int answer;
  };
  const Case cases[] = {
      {"negative column count", 53, [&](TZ_CHANNEL* ch) { query_head(ch, -1), query_tail(ch); },
       TZE_INVALID_PARAM_VALUE},
      {"column count above the limit, names sent", 53,
       [&](TZ_CHANNEL* ch) {
         query_head(ch, CH_MAX_LIST_ITEMS + 10);
         for (int i = 0; i < CH_MAX_LIST_ITEMS + 10; ++i) CH_write_dynamic_string(ch, u"objectid");
         query_tail(ch);
       },
       TZE_INVALID_PARAM_VALUE},
      {"unknown column name", 53,
       [&](TZ_CHANNEL* ch) {
         query_head(ch, 1);
         CH_write_dynamic_string(ch, u"no_such_column");
         query_tail(ch);
       },
       TZE_ATTR_NOEXIST},
      {"unknown search method", 55,
       [&](TZ_CHANNEL* ch) {
         CH_write_long(ch, id);
         CH_write_short(ch, 9);
         CH_write_long(ch, 0);
         CH_write_short(ch, 0);
       },
       TZE_INVALID_SEARCH_METHOD},
      {"filter with an unknown method", 55,
       [&](TZ_CHANNEL* ch) { one_filter(ch, u"docs", {TZ_FILTER_ROW_ID, 42, 1, 1}, 0); }, TZE_INVALID_SEARCH_METHOD},
      {"a shape that does not decode", 55,
       [&](TZ_CHANNEL* ch) {
         one_filter(ch, u"", {TZ_FILTER_SHAPE, 2, 1, 0}, 1);
         HxCoordRef cr{};
         cr.xyunits = 1;
         CH_write_coordref(ch, &cr);
         CH_write_long(ch, 0);
         CH_write_long(ch, 16);
         const unsigned char junk[16] = {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
         CH_write_block(ch, junk, sizeof junk);
       },
       TZE_INVALID_PARAM_VALUE},
      {"row fetch with a negative name count", 57,
       [&](TZ_CHANNEL* ch) {
         CH_write_long(ch, id);
         CH_write_string(ch, u"docs");
         CH_write_long(ch, 1);
         CH_write_short(ch, -4);
       },
       TZE_INVALID_PARAM_VALUE},
      {"negative UUID count", 256,
       [&](TZ_CHANNEL* ch) {
         CH_write_long(ch, id);
         CH_write_string(ch, u"docs");
         CH_write_string(ch, u"uid");
         CH_write_long(ch, -2);
       },
       TZE_INVALID_PARAM_VALUE},
      {"unknown stream", 52, [&](TZ_CHANNEL* ch) { CH_write_long(ch, id + 100); }, TZE_INVALID_STREAM},
      {"buffer of a stream never executed", 52, [&](TZ_CHANNEL* ch) { CH_write_long(ch, id); }, TZE_OUT_OF_CONTEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_request(conn, c.code, c.write), c.answer);
    // In step: the next request is served.
    int32_t now = 0;
    ASSERT_EQ(TZ_connection_get_server_time(conn, &now), 0);
    EXPECT_GT(now, 0);
  }
  // And the stream still works.
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"docs"}, {"objectid"}, "objectid <= 3")), 0);
  EXPECT_EQ(read_ids(), (std::vector<int32_t>{1, 2, 3}));
}

// A query whose rows a client is still reading is served to its end, whatever other request of the same session
// comes between its fetches: another stream's query, a table lock, a catalogue read, a write that commits or fails.
// Outside a user transaction and inside one alike; once the reader reached the end, nothing is left idle in
// transaction.
class StreamInterleaving : public QuerySession {
 protected:
  static constexpr int kRows = 50000;  // far more than the session reads off ahead of a fetch
  void SetUp() override {
    QuerySession::SetUp();
    inst.db.exec("CREATE TABLE " + schema + ".big (objectid integer PRIMARY KEY, t text); INSERT INTO " + schema +
                 ".big SELECT g, md5(g::text) FROM generate_series(1, " + std::to_string(kRows) + ") g");
    inst.db.exec("CREATE TABLE " + schema + ".notes (objectid integer PRIMARY KEY, name text); INSERT INTO " + schema +
                 ".notes VALUES (1, 'first')");
    register_table(40, "big");
    open_stream();
  }
};

TEST_F(StreamInterleaving, AHalfReadQueryIsServedToItsEndWhateverComesBetweenItsFetches) {
  int write_count = 0;
  auto other_stream = [&](const std::function<int(TZ_STREAM*)>& work) {
    TZ_STREAM* s = nullptr;
    int rc = TZ_stream_create(conn, &s);
    if (rc == 0) rc = work(s);
    if (s != nullptr) TZ_stream_free(s);
    return rc;
  };
  const struct {
    const char* what;
    std::function<int()> request;
    int answer = 0;
  } between[] = {
      {"another stream's SQL query", [&] {
         return other_stream([](TZ_STREAM* s) {
           int rc = TZ_stream_prepare_sql(s, "SELECT name FROM notes WHERE objectid = 1");
           if (rc == 0) rc = TZ_stream_execute(s);
           if (rc == 0) rc = TZ_stream_fetch(s);
           return rc;
         });
       }},
      {"another stream's built query", [&] {
         return other_stream([&](TZ_STREAM* s) {
           int rc = TZ_stream_query_with_info(s, query({"big"}, {"objectid"}, "objectid <= 3"));
           if (rc == 0) rc = TZ_stream_execute(s);
           if (rc == 0) rc = TZ_stream_fetch(s);
           return rc;
         });
       }},
      {"a table lock taken and freed", [&] {
         int rc = TZ_table_lock(conn, "big", 1);
         return rc != 0 ? rc : TZ_table_free_lock(conn, "big");
       }},
      {"the table's lock list", [&] {
         int32_t n = -1;
         _TZ_TableLockHolder* list = nullptr;
         int rc = TZ_table_get_locks(conn, "big", &n, &list);
         std::free(list);
         return rc;
       }},
      {"the raster column list", [&] {
         _TZ_RasterColumnRecord* list = nullptr;
         int32_t n = 0;
         int rc = TZ_rastercolumn_get_list(conn, &list, &n);
         TZ_rastercolumn_free_list(list, n);
         return rc;
       }},
      {"a write that commits", [&] {
         ++write_count;
         return other_stream([&](TZ_STREAM* s) {
           const std::string sql = "UPDATE notes SET name = 'write " + std::to_string(write_count) + "'";
           int rc = TZ_stream_prepare_sql(s, sql.c_str());
           return rc != 0 ? rc : TZ_stream_execute(s);
         });
       }},
      {"a write that fails", [&] {
         return other_stream([](TZ_STREAM* s) {
           int rc = TZ_stream_prepare_sql(s, "UPDATE notes SET objectid = NULL");
           return rc != 0 ? rc : TZ_stream_execute(s);
         });
       }, TZE_DBMS_ERROR},
  };
  // The reader: free SQL in order (all rows, and the first 1,000), and a built query (the table's rows come in
  // their stored order).
  const struct {
    const char* what;
    std::function<int()> open;
    int rows = kRows;
  } readers[] = {
      {"SQL query", [&] {
         int rc = TZ_stream_prepare_sql(stream, "SELECT objectid, t FROM big ORDER BY objectid");
         return rc != 0 ? rc : TZ_stream_execute(stream);
       }},
      {"SQL query of 1,000 rows", [&] {
         int rc = TZ_stream_prepare_sql(stream, "SELECT objectid, t FROM big ORDER BY objectid LIMIT 1000");
         return rc != 0 ? rc : TZ_stream_execute(stream);
       }, 1000},
      {"built query", [&] {
         int rc = TZ_stream_query_with_info(stream, query({"big"}, {"objectid", "t"}));
         return rc != 0 ? rc : TZ_stream_execute(stream);
       }},
  };
  // Reads up to `most` rows, checking that each is the next one; the fetch's last code.
  auto read_on = [&](int* next, int most) {
    int rc = 0;
    for (int n = 0; n < most && (rc = TZ_stream_fetch(stream)) == 0; ++n) {
      int32_t id = 0;
      EXPECT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
      if (id != *next) return -1000 - id;
      ++*next;
    }
    return rc;
  };
  const std::string big = schema + ".big";
  for (const bool user_transaction : {false, true}) {
    for (const auto& r : readers) {
      for (const auto& b : between) {
        SCOPED_TRACE(std::string(r.what) + ", then " + b.what + (user_transaction ? ", in a user transaction" : ""));
        if (user_transaction) {
          ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
        }
        ASSERT_EQ(r.open(), 0) << stream_error();
        int next = 1;
        ASSERT_EQ(read_on(&next, 10), 0) << stream_error();
        EXPECT_EQ(b.request(), b.answer) << inst.session_log();
        EXPECT_EQ(read_on(&next, kRows), TZE_FINISHED) << stream_error();
        EXPECT_EQ(next, r.rows + 1);
        if (user_transaction) {
          ASSERT_EQ(TZ_connection_commit_transaction(conn), 0);
        }
        EXPECT_TRUE(inst.nothing_held_open(big));
        EXPECT_EQ(inst.db.query("SELECT name FROM " + schema + ".notes"),
                  std::vector<std::string>{write_count == 0 ? "first" : "write " + std::to_string(write_count)});
      }
    }
  }
}

}  // namespace
