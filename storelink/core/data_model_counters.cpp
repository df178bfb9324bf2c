// data_model_counters.cpp: the two reads of the client data model's change counters
// (tze.kds_tables_last_modified), each prepared once per connection and executed again on later calls.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/layer_cache.h"
#include "core/error_report.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

struct _DB_KdsStampReads {
  std::unique_ptr<db::Statement> one;   // "(Name)"
  std::unique_ptr<db::Statement> list;  // "(List)"
  int one_uses = 0;
  int list_uses = 0;
};

namespace {

_DB_KdsStampReads* reads(_DB_InstanceRecord* conn) {
  if (conn->kds_reads == nullptr) conn->kds_reads = new (std::nothrow) _DB_KdsStampReads;
  return conn->kds_reads;
}

// A held statement, prepared on its first use and executed again later; dropped after a failure so that
// the next call prepares it again. Null only when memory runs out.
db::Statement* held(_DB_InstanceRecord* conn, std::unique_ptr<db::Statement>& slot, const char16_t* sql) {
  if (slot == nullptr) {
    slot.reset(new (std::nothrow) db::Statement(conn));
    if (slot == nullptr) return nullptr;
    slot->prepare(sql);  // a failure is answered by the execute
  } else {
    slot->reset();
  }
  return slot.get();
}

int fail(_DB_InstanceRecord* conn, std::unique_ptr<db::Statement>& slot, int status, const char* what) {
  if (status != TZE_TABLE_NOEXIST)
    TZS_print_tzeerr(conn->errlog, 1, "%s: %d, %U\n%s: %U\n", what, conn->xerr.native_code, conn->xerr.detail, what,
                     conn->xerr.message);
  slot.reset();
  return status == TZE_TABLE_NOEXIST || status == TZE_OUT_OF_SVMEM || status == TZE_DBMS_CONNECTION_LOST
             ? status
             : TZE_DBMS_ERROR;
}

}  // namespace

extern "C" {

int DB_kdstable_get_timestamp(_DB_InstanceRecord* conn, char16_t* table_name, int* count) {
  if (conn == nullptr || table_name == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  _DB_KdsStampReads* r = reads(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  UPPERCASE(conn, table_name, 160);
  db::Statement* st =
      held(conn, r->one, u"SELECT last_modified_count FROM tze.kds_tables_last_modified WHERE table_name = ?");
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  ++r->one_uses;
  st->bind(std::u16string_view(table_name, TZS_wstrlen(table_name)));
  int status = st->fetch_one();
  if (status == TZE_FINISHED) {
    st->reset();
    return TZE_TABLE_NOEXIST;
  }
  if (status != 0) return fail(conn, r->one, status, "DB_kdstable_get_timestamp");
  *count = st->int32(1);
  st->reset();
  return 0;
}

int DB_kdstable_get_timestamp_list(_DB_InstanceRecord* conn, _DB_TableStampEntry** list, int* count) {
  if (conn == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  _DB_KdsStampReads* r = reads(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  db::Statement* st = held(conn, r->list, u"SELECT table_name, last_modified_count FROM tze.kds_tables_last_modified ");
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  ++r->list_uses;
  int rows = 0;
  _DB_TableStampEntry* out = *list;
  int status = st->for_each_row([&] {
    auto* grown = static_cast<_DB_TableStampEntry*>(std::realloc(out, sizeof(_DB_TableStampEntry) * size_t(rows + 1)));
    if (grown == nullptr) return int(TZE_OUT_OF_SVMEM);
    out = grown;
    *list = out;
    _DB_TableStampEntry& e = out[rows++];
    std::memset(&e, 0, sizeof e);
    std::u16string name = st->text(1);
    TZS_wstrncpy(e.table_name, name.c_str(), 159);
    e.count = st->int32(2);
    return 0;
  });
  if (status != 0) {
    if (status != TZE_OUT_OF_SVMEM) {
      TZS_print_tzeerr(conn->errlog, 1, "Error in DB_kdstable_get_timestamp_list(), SQL: %U\n",
                       u"SELECT table_name, last_modified_count FROM tze.kds_tables_last_modified ");
      return fail(conn, r->list, status, "DB_kdstable_get_timestamp_list");
    }
    st->reset();
    return status;
  }
  *count = rows;
  st->reset();
  return 0;
}

void db_kdstable_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->kds_reads;
  conn->kds_reads = nullptr;
}

}  // extern "C"
