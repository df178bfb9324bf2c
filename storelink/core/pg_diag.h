// pg_diag.h: reading CLI diagnostics and translating PostgreSQL's conditions into the SQLSTATE and
// native-code pairs that the layer's error maps test (so those maps stay as the rest of the layer expects).
#pragma once

#include <sql.h>

#include "core/db_records.h"

// What a statement does, from its first keywords; some conditions translate differently per kind.
enum DB_PgStmtKind {
  DB_PGK_OTHER = 0,
  DB_PGK_SELECT,
  DB_PGK_INSERT,
  DB_PGK_UPDATE,
  DB_PGK_DELETE,
  DB_PGK_CREATE_TABLE,
  DB_PGK_CREATE_VIEW,
  DB_PGK_CREATE_SEQUENCE,
  DB_PGK_CREATE_INDEX,
  DB_PGK_CREATE_TRIGGER,
  DB_PGK_CREATE_TYPE,
  DB_PGK_CREATE_OTHER,
  DB_PGK_DROP_INDEX,
  DB_PGK_DROP_TRIGGER,
  DB_PGK_DROP_VIEW,
  DB_PGK_DROP_FUNCTION,
  DB_PGK_ALTER_TABLE,
};

// The kind of a statement and the unqualified, folded name of the object a CREATE makes.
struct DB_PgStmtClass {
  int kind;
  char16_t target[64];
};

extern "C" {

// Classifies an SQL text by its first keywords (comments and optimizer hints skipped, case ignored).
// A null text is DB_PGK_OTHER.
DB_PgStmtClass db_pg_classify(const char16_t* sql);

// Translates a PostgreSQL (or driver) SQLSTATE into the layer's SQLSTATE and native code.
//   pg_state   five characters as the driver reported them
//   message    the driver's message text, already stripped of its prefix and suffix (may be null)
//   cls        the failed statement's class (null: DB_PGK_OTHER)
//   connect    1 when the failure came from a connect
//   is_constraint  for 23505: 1 when the violated name is a constraint, 0 a plain unique index
// Writes `state` (6 units with terminator) and `*native`. Pure: no I/O.
void db_pg_diag_translate(const char16_t* pg_state, const char16_t* message, const DB_PgStmtClass* cls,
                          int connect, int is_constraint, char16_t* state, int* native);

// Reads diagnostic record 1 of a handle and translates it. `dbc` (may be null) is checked for a dead
// connection, which reads as a lost connection whatever the record says. Outputs are cleared first;
// `message` receives at most message_units - 1 units, stripped of the driver's prefix and suffix.
// Returns the CLI result of reading the record (SQL_NO_DATA when the handle had none).
SQLRETURN db_pg_read_diag(SQLSMALLINT handle_type, SQLHANDLE handle, SQLHDBC dbc, const DB_PgStmtClass* cls,
                          int connect, char16_t* state, int* native, char16_t* message, int message_units,
                          char16_t* original_state);

// Remembers the class of a raw statement handle at prepare, for the translation of its later failures.
void db_pg_remember_class(SQLHSTMT hstmt, const DB_PgStmtClass* cls);
// The remembered class of a handle (DB_PGK_OTHER when none); `db_pg_forget_class` at drop.
DB_PgStmtClass db_pg_recall_class(SQLHSTMT hstmt);
void db_pg_forget_class(SQLHSTMT hstmt);
}
