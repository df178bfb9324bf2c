// query_rowid_uuid.cpp: which rows of a registered table carry given uuid values: the values go into a
// temporary work table, the matching row ids into a new log file, and every value without a row is marked
// in a bitmap for the caller.
#include <cstring>
#include <string>

#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "features/logfile_interface.h"
#include "features/query_stream.h"
#include "query_internal.h"
#include "selection_sql.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

constexpr int kUuidWidth = 40;  // the work table's character column
// Braces, 32 hex digits and 4 hyphens make 38 characters, so a value of this form in the 40-wide
// work column is followed by two blanks of padding.
constexpr int kUuidText = 38;   // a uuid as text, with its braces
constexpr int kFetchRows = 100;

U16 number(int n) {
  std::string s = std::to_string(n);
  return U16(s.begin(), s.end());
}

// Each byte becomes one UTF-16 unit with no decoding. The cast to unsigned char prevents sign
// extension: byte 0xE9 gives 0x00E9, not 0xFFE9. A null pointer gives an empty string.
U16 widen(const char* s) {
  U16 out;
  for (; s != nullptr && *s != 0; ++s) out += char16_t(static_cast<unsigned char>(*s));
  return out;
}

// The work table's rows matched to the table's: the row ids of matching rows go to the log file; values
// without a row get their bit in *unmatched.
int collect(_DB_InstanceRecord* conn, const U16& sql, const Selection* versioned, const char* const* uuids, int count,
            int descriptor, TZS_Bitmap* unmatched) {
  db::Statement st(conn);
  st.prepare(sql);
  if (versioned != nullptr) {
    // The versioned source brings its own parameters into the FROM text, so they are bound before
    // the rows are read.
    if (int status = bind_selection(st, *versioned); status != 0) return status;
  }
  int32_t ids[kFetchRows];
  int n = 0;
  int status = st.for_each_row([&]() {
    // The LEFT JOIN returns a null row id for a value that no row carries; -1 stands for that
    // here.
    int32_t id = st.is_null(1) ? -1 : st.int32(1);
    if (id < 0) {
      std::u16string fetched = st.text(2);
      // The scan does not stop at the first hit, so a value listed twice gets both its bits.
      // Comparing only the first 38 characters keeps the column's blank padding out of the test.
      for (int i = 0; i < count; ++i) {
        if (uuids[i] == nullptr) continue;
        U16 wanted = widen(uuids[i]).substr(0, kUuidText);
        if (fetched.compare(0, kUuidText, wanted) == 0) TZS_Bitmap_Set(unmatched, i);
      }
    }
    ids[n++] = id;
    // Ids go to the log file in batches: 250 rows are written as 100, 100 and, after the loop, the
    // remaining 50.
    if (n < kFetchRows) return 0;
    int added = DB_log_add_id_list(conn, descriptor, ids, n);
    n = 0;
    return added;
  });
  if (status == 0 && n > 0) status = DB_log_add_id_list(conn, descriptor, ids, n);
  return status;
}

}  // namespace

extern "C" {

// The bitmap is not freed here on any path, so once created it belongs to the caller, even when a
// later step fails.
int DB_stream_query_rowid_by_uuid(_DB_StreamRecord* s, const _TZ_Registration* reg, const char16_t*,
                                  const char16_t* uuid_column, const char* const* uuids, int count,
                                  TZS_Bitmap** unmatched, _TZ_LogInfo* log) {
  if (s == nullptr || s->conn == nullptr || reg == nullptr || uuid_column == nullptr || unmatched == nullptr ||
      log == nullptr || (count > 0 && uuids == nullptr))
    return TZE_INVALID_POINTER;
  *unmatched = nullptr;
  if (reg->rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  _DB_InstanceRecord* conn = s->conn;
  // Process 812 and registration 45 give t812_45. A second call for the same table on this
  // connection uses the same name, which is why the table is dropped at the end.
  U16 work = u"t";
  work += number(conn->process_id);
  work += u"_";
  work += number(reg->registration_id);
  U16 column = db_query_ident(conn, uuid_column);
  U16 rowid = db_query_ident(conn, reg->rowid_column);
  char16_t table[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, table, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  // Both names are pasted into SQL text below, so an empty result must stop the call here.
  if (column.empty() || rowid.empty()) return TZE_INVALID_IDENTIFIER;
  // A multiversioned table read in the stream's state: its state-select clause stands for the table.
  Selection versioned;
  const bool in_state = (reg->object_flags & TZ_REG_MULTIVERSION) != 0 && db_is_versioned_read(s->state_select);
  U16 source = U16(table) + u" b";
  U16 qualifier = u"b";
  if (in_state) {
    status = selection_sql(conn, nullptr, nullptr, U16(table), &versioned, s->state_select);
    if (status != 0) return status;
    source = versioned.from;
    qualifier = versioned.last;
  }
  // A count of 0 still gets a bitmap of one bit.
  status = TZS_Bitmap_Create(count > 0 ? count : 1, unmatched);
  if (status != 0) return TZE_OUT_OF_SVMEM;

  std::memset(log, 0, sizeof *log);
  status = DB_log_make_name(conn, log->name);
  if (status != 0) return status;
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, log->target);
  log->flags = TZ_LOG_NEEDS_ROWID | TZ_LOG_DELETE_BY_ID;
  log->registration_id = reg->registration_id;
  log->registration = *reg;

  // Once this table exists, failures are carried in status instead of returning at once, so that
  // the drop below is reached.
  status = db_execute_ddlsql(conn, (u"CREATE TEMP TABLE " + work + u" (" + column + u" CHAR(" + number(kUuidWidth) + u"))").c_str(),
                             1, DB_DDL_NO_COMMIT);
  if (status != 0) return status;
  {
    // The inner block ends the insert statement's life before the work table is joined and
    // dropped.
    db::Statement insert(conn);
    insert.prepare(u"INSERT INTO " + work + u" VALUES (?)");
    for (int i = 0; i < count && status == 0; ++i) {
      insert.reset();
      insert.bind(widen(uuids[i]));
      status = insert.execute();
    }
  }
  int descriptor = 0;
  if (status == 0) status = DB_log_open(conn, log, TZ_LOG_WRITE, &descriptor);
  if (status == 0) {
    U16 sql = u"SELECT " + qualifier + u"." + rowid + u", t." + column + u" FROM " + work + u" t LEFT JOIN " + source +
              u" ON t." + column + u" = " + qualifier + u"." + column;
    status = collect(conn, sql, in_state ? &versioned : nullptr, uuids, count, descriptor, *unmatched);
  }
  // A failed drop is only logged and leaves the result of the call unchanged.
  int dropped = db_execute_ddlsql(conn, (u"DROP TABLE IF EXISTS " + work).c_str(), 1, DB_DDL_NO_COMMIT);
  if (dropped != 0)
    TZS_print_tzeerr(conn->errlog, 1, "DB_stream_query_rowid_by_uuid: WARNING: Could not drop temporary table %U, rc = %d.\n\n",
                     work.c_str(), dropped);
  if (descriptor > 0) {
    int closed = DB_log_close(conn, descriptor);
    if (closed != 0) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "DB_stream_query_rowid_by_uuid: ERROR: Could not close logfile %U, rc = %d. Deleting logfile.\n\n",
                       log->name, closed);
      DB_log_delete(conn, log->name);
      // An earlier error takes precedence over the close error.
      if (status == 0) status = closed;
    }
  }
  return status;
}

}  // extern "C"
