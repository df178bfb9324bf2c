// write_intake_dbtest.cpp: rows a client writes with their large objects, over a real instance: values up to
// BLOBMEM read into memory and longer ones through a temporary file, a temporary file that cannot be made (the
// row's bytes still read, nothing written, no file left), character large objects of clients below release
// 89103 converted from their code page, and registered column types beside unregistered columns.
#include "server/write_intake.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "server/insert_streams.h"
#include "services/registration_cache.h"
#include "svrsys/codepage.h"
#include "svrsys/tempfile.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"

using namespace pelmar::testing;

namespace {

constexpr int32_t kSentinel = 0x1e1e;

// Bytes that differ from one position to the next.
std::string pattern(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = char(i * 7 % 251);
  return b;
}

class WriteIntake : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    ASSERT_NE(mkdtemp(folder_.data()), nullptr);
    ASSERT_EQ(initialize_temporary_files(u16(folder_).c_str(), nullptr), 0);
    db.exec("CREATE TABLE \"" + user() + "\".docs (id integer, a bytea, b bytea);"
            "CREATE TABLE \"" + user() + "\".notes (id integer, note text)");
  }
  void TearDown() override {
    rmdir(folder_.c_str());
    WorkerStreamDb::TearDown();
  }
  // Files the session left in its temporary folder.
  int files_left() const {
    int n = 0;
    if (DIR* d = opendir(folder_.c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
      closedir(d);
    }
    return n;
  }
  // Sets the stream up for inserts into `table` with `count` columns named in `names`.
  void insert_into(WorkerStream& ws, const char16_t* table, std::vector<std::u16string> names) {
    std::vector<char16_t*> list;
    for (std::u16string& n : names) list.push_back(n.data());
    ASSERT_EQ(init_insert_table(ws.s, table, int16_t(list.size()), list.data()), 0) << s->log;
  }
  // One row out of band: an id, then large objects (null for a null value) after it, as a client sends them, and
  // the sentinel; the session's execute, which must read exactly that.
  int insert(WorkerStream& ws, int32_t id, const std::vector<const std::string*>& lobs) {
    _TZ_RowPointers row{ws.s->column_count, ws.s->columns, nullptr, nullptr};
    EXPECT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
    *static_cast<int32_t*>(row.values[0]) = id;
    row.indicators[0] = TZ_IND_VALUE;
    for (size_t i = 0; i < lobs.size(); ++i) row.indicators[i + 1] = lobs[i] != nullptr ? TZ_IND_VALUE : TZ_IND_NULL;
    int32_t pending = 0;
    EXPECT_EQ(TZS_write_out_of_band_row(ws.client, &row, nullptr, 0, 0, -1, &pending), 0);
    TZS_free_row_pointers(&row);
    for (const std::string* lob : lobs) {
      if (lob != nullptr) { EXPECT_EQ(CH_write_block(ws.client, lob->data(), int(lob->size())), 0); }
    }
    EXPECT_EQ(CH_write_long(ws.client, kSentinel), 0);
    EXPECT_EQ(CH_flush(ws.client), 0);
    const int rc = execute_insert_table(ws.channel(), ws.s);
    ws.expect_in_step(kSentinel);
    return rc;
  }
  // The stored value of column `col` of row `id` in hexadecimal ("<none>" for no row, "" for NULL).
  std::string stored(const char* col, int id) {
    return one(std::string("SELECT coalesce(encode(") + col + ", 'hex'), '') FROM \"" + user() +
               "\".docs WHERE id = " + std::to_string(id));
  }
  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  std::string folder_ = "/tmp/pelmar_lobsXXXXXX";
};

TEST_F(WriteIntake, ValuesUpToBlobmemAreReadInMemoryLongerOnesThroughAFile) {
  s->info.blob_mem = 1000;
  s->info.max_blob_size = 1 << 20;
  WorkerStream ws(s->get());
  insert_into(ws, u"docs", {u"id", u"a", u"b"});
  const std::string at = pattern(1000), over = pattern(1001), big = pattern(150000);
  EXPECT_EQ(insert(ws, 1, {&at, &over}), 0) << narrow(ws.s->xerr.message);
  EXPECT_EQ(insert(ws, 2, {nullptr, &big}), 0) << narrow(ws.s->xerr.message);  // a null value sends no length
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(stored("a", 1), hex(at));
  EXPECT_EQ(stored("b", 1), hex(over));
  EXPECT_EQ(stored("a", 2), "");
  EXPECT_EQ(stored("b", 2), hex(big));
  EXPECT_EQ(files_left(), 0);
}

TEST_F(WriteIntake, ATemporaryFileThatCannotBeMadeFailsTheRowAfterItsBytesWereRead) {
  s->info.blob_mem = 1000;
  s->info.max_blob_size = 1 << 20;
  WorkerStream ws(s->get());
  insert_into(ws, u"docs", {u"id", u"a", u"b"});
  const std::string small = pattern(1000), over = pattern(5000);
  ASSERT_EQ(initialize_temporary_files(u"/nonexistent/pelmar", nullptr), 0);
  EXPECT_EQ(insert(ws, 1, {&small, &small}), 0);  // in memory: no file needed
  // The first value needs a file that cannot be made; both values are read all the same.
  EXPECT_EQ(insert(ws, 2, {&over, &small}), TZE_TEMP_IO_ERROR);
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(one("SELECT string_agg(id::text, ',') FROM \"" + user() + "\".docs"), "1");
}

TEST_F(WriteIntake, TextOfAnOlderClientIsTakenFromItsCodePage) {
  int32_t status = 0;
  UConverter* cp1252 = TZS_svr_ucnvOpen("windows-1252", &status);
  ASSERT_NE(cp1252, nullptr);
  const std::string latin = "caf\xe9 \x80 5", utf8 = "caf\xc3\xa9 \xe2\x82\xac 5";  // "café € 5"
  struct Case {
    const char* what;
    int release;
    UConverter* converter;
    const std::string* sent;
  } cases[] = {
      {"release 89102 in windows-1252", 89102, cp1252, &latin},
      {"release 89103 sends UTF-8", 89103, cp1252, &utf8},
      {"release 89102 whose code page is UTF-8", 89102, nullptr, &utf8},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    s->info.client_release = c.release;
    s->info.converter = c.converter;
    WorkerStream ws(s->get());
    insert_into(ws, u"notes", {u"id", u"note"});
    EXPECT_EQ(insert(ws, int32_t(i), {c.sent}), 0) << narrow(ws.s->xerr.message);
  }
  s->info.converter = nullptr;
  TZS_svr_ucnvClose(cp1252);
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(one("SELECT string_agg(note, '|' ORDER BY id) FROM \"" + user() + "\".notes"),
            "caf\xc3\xa9 \xe2\x82\xac 5|caf\xc3\xa9 \xe2\x82\xac 5|caf\xc3\xa9 \xe2\x82\xac 5");
}

// A UUID kept as text: the registry says type 12. A set-up that also names a column the registry does not hold is
// described by the server, and the registered type still holds; the value goes in as the text it is kept as.
TEST_F(WriteIntake, ARegisteredColumnKeepsItsTypeBesideAnUnregisteredOne) {
  db.exec("CREATE TABLE \"" + user() + "\".tagged (id integer, uid varchar(38), note text)");
  add_registration(1, "tagged", 0x1);
  db.exec("INSERT INTO tze.column_registry (database_name, table_name, owner, column_name, tze_type, column_size, "
          "decimal_digits, description, object_flags, object_id) VALUES ('" + db.name() + "', 'tagged', '" + user() +
          "', 'id', 2, 10, NULL, NULL, 4, NULL), ('" + db.name() + "', 'tagged', '" + user() +
          "', 'uid', 12, 38, NULL, NULL, 4, NULL)");
  WorkerStream ws(s->get());
  _TZ_Registration reg{};  // the stream's copy, as request 59 sets it
  ASSERT_EQ(registration_get_by_name(s->info.registry, u"tagged", &reg), 0);
  std::memcpy(ws.s->registration, &reg, sizeof reg);
  insert_into(ws, u"tagged", {u"id", u"uid", u"note"});
  ASSERT_EQ(ws.s->column_count, 3);
  EXPECT_EQ(ws.s->columns[1].type, 12);
  EXPECT_EQ(ws.s->columns[2].type, 13) << "the unregistered column keeps what the server says";

  _TZ_RowPointers row{ws.s->column_count, ws.s->columns, nullptr, nullptr};
  ASSERT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
  *static_cast<int32_t*>(row.values[0]) = 7;
  std::strcpy(static_cast<char*>(row.values[1]), "{10000007-0000-0000-0000-0000000000AB}");
  row.indicators[0] = row.indicators[1] = TZ_IND_VALUE;
  row.indicators[2] = TZ_IND_NULL;
  int32_t pending = 0;
  EXPECT_EQ(TZS_write_out_of_band_row(ws.client, &row, nullptr, 0, 0, -1, &pending), 0);
  TZS_free_row_pointers(&row);
  ASSERT_EQ(CH_write_long(ws.client, kSentinel), 0);
  ASSERT_EQ(CH_flush(ws.client), 0);
  EXPECT_EQ(execute_insert_table(ws.channel(), ws.s), 0) << narrow(ws.s->xerr.message);
  ws.expect_in_step(kSentinel);
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(one("SELECT id || ' ' || uid FROM \"" + user() + "\".tagged"), "7 {10000007-0000-0000-0000-0000000000AB}");
}

}  // namespace
