// id_sequences.cpp: the instance's id sequences (one row table, created through DBS_sequence_create) and the
// creation and test of them with the shared-state tables. A sequence is looked up in the catalogue: a
// prepared "currval" proves nothing on this DBMS.

#include "schema/id_sequences.h"

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "schema/id_generators.h"
#include "shared_state_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

// Each row holds the sequence name, the table and column whose largest id seeds it, the word used
// in log lines, and whether it wraps. Connection ids have no seed table and start again at 1 after
// the maximum. The other sequences stop there, since a stored id must not be handed out twice.
extern "C" const DBS_SequenceDef DBS_id_sequences[8] = {
    {"tze.layer_id_generator", u"tze.layers", "layer_id", "LAYERS", 0},
    {"tze.table_id_generator", u"tze.table_registry", "registration_id", "REGISTRY", 0},
    {"tze.rastercolumn_id_generator", u"tze.raster_columns", "rastercolumn_id", "RASTER COLUMN", 0},
    {"tze.state_id_generator", u"tze.states", "state_id", "STATE", 0},
    {"tze.version_id_generator", u"tze.versions", "version_id", "VERSION", 0},
    {"tze.metadata_id_generator", u"tze.metadata", "record_id", "METADATA", 0},
    {"tze.locator_id_generator", u"tze.locators", "locator_id", "LOCATOR", 0},
    {"tze.connection_id_generator", nullptr, nullptr, "CONNECTION", 1},
};

// Leaves an existing sequence as it is, so it can be called on each setup. A lookup error other
// than a missing sequence goes straight back to the caller.
extern "C" int DBS_id_sequence_ensure(_DB_InstanceRecord* conn, const DBS_SequenceDef* seq) {
  int status = DBS_sequence_exists(conn, seq->name);
  if (status != DBS_SEQUENCE_MISSING) return status;
  // A missing sequence is expected here, so any error left by the lookup is cleared and cannot be
  // mistaken for one from the steps below.
  db_clear_tze_error(conn);
  int64_t largest = 0;
  if (seq->table != nullptr) {
    status = DBS_table_get_max_id(conn, seq->table, seq->column, &largest);
    if (status != 0) return status;
  }
  // A largest id of 57 makes the sequence start at 58; an empty table, or no table at all, makes
  // it start at 1.
  return DBS_sequence_create(conn, seq->name, largest + 1, 1, DBS_SEQUENCE_MAX, seq->cycle, 1);
}

namespace {

void log_sequence_failure(_DB_InstanceRecord* conn, const char* fmt, const char* word, int code) {
  // The format must take the word, the code, the native code and two UTF-16 texts, in that order.
  // The last three come from the connection's error record, so log before another call on the
  // connection changes it.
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

// Can be run again on a complete or partly built instance: what exists is kept, and what is
// missing is created. The catalogue tables must be there first, because missing sequences are
// seeded from them. It stops at the first failure.
int DB_instance_shared_memory_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_ensure_tze(conn);
  if (status != 0) return status;
  if (S_table_exists(conn, u"*", u"tze.tze_object_ids") == 0) {
    db_execute_ddlsql(conn, u"DROP TABLE tze.tze_object_ids", 0, DB_DDL_COMMIT);
  }

  for (const DBS_SequenceDef& seq : DBS_id_sequences) {
    status = DBS_id_sequence_ensure(conn, &seq);
    if (status != 0) {
      log_sequence_failure(conn, "ERROR in creating %s sequence.\nError: %d\nDBMS error code: %d\n%U\n%U\n", seq.word,
                           status);
      // The detailed code is in the log only; the caller gets the general failure, unlike the
      // table steps below, which return their own status.
      return TZE_FAILURE;
    }
  }

  for (const DBS_SharedTableDef& table : DBS_shared_tables) {
    // The catalogue tells a missing table without an error line in the log for each one.
    int rows = 0;
    status = S_instance_table_exists(conn, u"*", table.name);
    // Rows are counted for this one table, so for the others rows stays 0 and the test for six
    // must also check which table it is.
    if (status == 0 && table.create == DBS_tables_modified_create)
      status = DBS_table_get_row_count(conn, table.name, &rows);
    if (status == TZE_TABLE_NOEXIST) {
      status = table.create(conn, storage);
      if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "ERROR in creating %U.\nError: %d\n", table.name, status);
    } else if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "ERROR in testing %U's existence.\nError: %d\n", table.name, status);
    } else if (table.create == DBS_process_information_create) {
      // An existing table may lack this column; it is then upgraded in place, without being
      // dropped.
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
    // Common exit for the branches above: each has logged its own line or left the column test's
    // status here, and the DBMS error follows.
    if (status != 0) {
      log_dbms_error(conn);
      return status;
    }
  }
  // The row counts' read locks would otherwise stay on the shared-state tables until the caller's next commit.
  return db_commit_ddlsql(conn);
}

// Answers 0 when the sequences and tables tested here are present. A sequence problem gives
// TZE_FAILURE, a table problem its own status.
int DB_instance_shared_memory_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  for (const DBS_SequenceDef& seq : DBS_id_sequences) {
    int status = DBS_sequence_exists(conn, seq.name);
    if (status == DBS_SEQUENCE_MISSING) {
      // Turned into an ordinary error code so that the test below logs and returns it like other
      // lookup failures.
      status = TZE_TABLE_NOEXIST;
      S_print_setup_err(db_widen(seq.name).c_str(), conn->errlog);
    }
    if (status != 0) {
      log_sequence_failure(conn, "%s sequence not found.\nError: %d\nDBMS error code: %d\n%U\n%U\n", seq.word, status);
      return TZE_FAILURE;
    }
  }
  // Picks the tables by position, so reordering DBS_shared_tables changes what is tested here.
  for (int i = 0; i < 4; ++i) {
    int status = S_table_exists(conn, u"*", DBS_shared_tables[i].name);
    if (status != 0) return status;
  }
  // This test can alter the instance: a table without the column is sent to the upgrade.
  int status = S_instance_table_exists(conn, u"xdr_needed", u"tze.process_information");
  if (status == TZE_ATTR_NOEXIST) {
    DBS_process_information_table_upgrade(conn);
  } else if (status != 0) {
    return status;
  }
  // Presence is enough here; a table with too few rows passes and is rebuilt only by
  // DB_instance_shared_memory_create.
  status = S_table_exists(conn, u"*", u"tze.tables_modified");
  if (status != 0) return status;
  return S_table_exists(conn, u"*", u"tze.lineages_modified");
}

}  // extern "C"
