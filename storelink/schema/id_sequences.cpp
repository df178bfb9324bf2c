// id_sequences.cpp: creation and test of the instance's id sequences and of the shared-state tables.
// The sequences are read through the catalogue: a prepared "currval" proves nothing on this DBMS.

#include "schema/id_sequences.h"

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "shared_state_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

struct SequenceDef {
  const char16_t* name;    // in schema tze
  const char16_t* table;   // seeded from; null: starts at 1
  const char16_t* column;
  const char* word;        // in the log lines
  bool cycle;
};

const SequenceDef kSequences[] = {
    {u"layer_id_generator", u"tze.layers", u"layer_id", "LAYERS", false},
    {u"table_id_generator", u"tze.table_registry", u"registration_id", "REGISTRY", false},
    {u"rastercolumn_id_generator", u"tze.raster_columns", u"rastercolumn_id", "RASTER COLUMN", false},
    {u"state_id_generator", u"tze.states", u"state_id", "STATE", false},
    {u"version_id_generator", u"tze.versions", u"version_id", "VERSION", false},
    {u"metadata_id_generator", u"tze.metadata", u"record_id", "METADATA", false},
    {u"locator_id_generator", u"tze.locators", u"locator_id", "LOCATOR", false},
    {u"connection_id_generator", nullptr, nullptr, "CONNECTION", true},
};


// 0 present, -37 missing, or the read's failure.
int sequence_test(_DB_InstanceRecord* conn, const char16_t* name) {
  const char16_t* params[] = {name};
  int64_t count = 0;
  int status = db_schema_fetch_int64(conn,
                                     u"SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                                     u"ON n.oid = c.relnamespace WHERE n.nspname = 'tze' AND c.relkind = 'S' "
                                     u"AND c.relname = CAST(? AS text)",
                                     1, params, &count, nullptr);
  if (status != 0) return status;
  return count > 0 ? 0 : TZE_TABLE_NOEXIST;
}

int create_sequence(_DB_InstanceRecord* conn, const SequenceDef& seq) {
  int64_t largest = 0;
  if (seq.table != nullptr) {
    int status = db_schema_fetch_int64(conn, (u"SELECT MAX(" + std::u16string(seq.column) + u") FROM " + seq.table).c_str(),
                                       0, nullptr, &largest, nullptr);
    if (status != 0) return status;
  }
  std::u16string start;
  for (int64_t v = largest + 1; v > 0; v /= 10) start.insert(start.begin(), char16_t(u'0' + v % 10));
  if (start.empty()) start = u"1";
  int status = db_schema_ddl(conn, u"CREATE SEQUENCE tze." + std::u16string(seq.name) +
                                       u" INCREMENT BY 1 START WITH " + start + u" MAXVALUE 2147483647 " +
                                       (seq.cycle ? u"CYCLE" : u"NO CYCLE") + u" CACHE 1");
  // Every session, whatever its user, draws its connection id (and later state and version ids) from
  // these sequences; the Informix sequences they stand for are readable by PUBLIC, and nextval needs USAGE.
  if (status == 0)
    status = db_schema_ddl(conn, u"GRANT USAGE, SELECT ON SEQUENCE tze." + std::u16string(seq.name) + u" TO PUBLIC");
  return status;
}

void log_sequence_failure(_DB_InstanceRecord* conn, const char* fmt, const char* word, int code) {
  TZS_print_tzeerr(conn->errlog, 1, fmt, word, code, conn->xerr.native_code, conn->xerr.message, conn->xerr.detail);
}

void log_dbms_error(_DB_InstanceRecord* conn) {
  TZS_print_tzeerr(conn->errlog, 0, "DBMS error code: %d\n%U\n%U\n", conn->xerr.native_code, conn->xerr.message,
                   conn->xerr.detail);
}

}  // namespace

extern "C" {

void S_print_setup_err(const char16_t* object_name, TZ_ERRLOG* errlog) {
  TZS_print_tzeerr(errlog, 0,
                   "\nError locating Pelmar system tables and stored procedures (%U).\n"
                   "Run Pelmar setup utility (tzesetup*) before starting nodhub.\n\n",
                   object_name);
}

int DB_instance_shared_memory_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_ensure_tze(conn);
  if (status != 0) return status;
  if (S_table_exists(conn, u"*", u"tze.tze_object_ids") == 0) {
    db_execute_ddlsql(conn, u"DROP TABLE tze.tze_object_ids", 0, DB_DDL_COMMIT);
  }

  for (const SequenceDef& seq : kSequences) {
    status = sequence_test(conn, seq.name);
    if (status == TZE_TABLE_NOEXIST) status = create_sequence(conn, seq);
    if (status != 0) {
      log_sequence_failure(conn, "ERROR in creating %s sequence.\nError: %d\nDBMS error code: %d\n%U\n%U\n", seq.word,
                           status);
      return TZE_FAILURE;
    }
  }

  for (const DBS_SharedTableDef& table : DBS_shared_tables) {
    // The catalogue tells a missing table without an error line in the log for each one.
    int64_t rows = 0;
    status = S_instance_table_exists(conn, u"*", table.name);
    if (status == 0 && table.create == DBS_tables_modified_create)
      status = db_schema_fetch_int64(conn, u"SELECT count(*) FROM tze.tables_modified", 0, nullptr, &rows, nullptr);
    if (status == TZE_TABLE_NOEXIST) {
      status = table.create(conn, storage);
      if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "ERROR in creating %U.\nError: %d\n", table.name, status);
    } else if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "ERROR in testing %U's existence.\nError: %d\n", table.name, status);
    } else if (table.create == DBS_process_information_create) {
      status = S_instance_table_exists(conn, u"xdr_needed", table.name);
      if (status == TZE_ATTR_NOEXIST) {
        status = DBS_process_information_table_upgrade(conn);
        if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "ERROR in altering %U.\nError: %d\n", table.name, status);
      }
    } else if (table.create == DBS_tables_modified_create && rows != 6) {
      // One row per stamped catalogue: a table with another count would leave a stamp unread.
      status = db_schema_ddl(conn, u"DROP TABLE tze.tables_modified");
      if (status == 0) status = DBS_tables_modified_create(conn, storage);
      if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "ERROR in creating %U.\nError: %d\n", table.name, status);
    }
    if (status != 0) {
      log_dbms_error(conn);
      return status;
    }
  }
  // The row counts' read locks would otherwise stay on the shared-state tables until the caller's next commit.
  return db_commit_ddlsql(conn);
}

int DB_instance_shared_memory_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  for (const SequenceDef& seq : kSequences) {
    int status = sequence_test(conn, seq.name);
    if (status != 0) {
      std::u16string full = u"tze." + std::u16string(seq.name);
      if (status == TZE_TABLE_NOEXIST) S_print_setup_err(full.c_str(), conn->errlog);
      log_sequence_failure(conn, "%s sequence not found.\nError: %d\nDBMS error code: %d\n%U\n%U\n", seq.word, status);
      return TZE_FAILURE;
    }
  }
  for (int i = 0; i < 4; ++i) {
    int status = S_table_exists(conn, u"*", DBS_shared_tables[i].name);
    if (status != 0) return status;
  }
  int status = S_instance_table_exists(conn, u"xdr_needed", u"tze.process_information");
  if (status == TZE_ATTR_NOEXIST) {
    DBS_process_information_table_upgrade(conn);
  } else if (status != 0) {
    return status;
  }
  status = S_table_exists(conn, u"*", u"tze.tables_modified");
  if (status != 0) return status;
  return S_table_exists(conn, u"*", u"tze.lineages_modified");
}

}  // extern "C"
