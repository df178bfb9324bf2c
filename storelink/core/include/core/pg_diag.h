// pg_diag.h: reading the conditions of failed statements and translating PostgreSQL's conditions into the
// SQLSTATE and native-code pairs that the layer's error maps test (so those maps stay as the rest of the
// layer expects).
#pragma once

#include "core/sql_codes.h"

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

// Translates a PostgreSQL (or driver) SQLSTATE into the layer's SQLSTATE and native code (DB_NativeCode,
// error_maps.h; the translation's table sits beside the maps in error_maps.cpp).
//   pg_state   five characters as the driver reported them
//   message    the driver's message text, already stripped of its prefix and suffix (may be null)
//   cls        the failed statement's class (null: DB_PGK_OTHER)
//   connect    1 when the failure came from a connect
//   is_constraint  for 23505: 1 when the violated name is a constraint, 0 a plain unique index
// Writes `state` (6 units with terminator) and `*native`. Pure: no I/O.
void db_pg_diag_translate(const char16_t* pg_state, const char16_t* message, const DB_PgStmtClass* cls,
                          int connect, int is_constraint, char16_t* state, int* native);

// Reads the condition of the statement's last failure (stmt null: the connection's) and translates it. A
// dead connection reads as lost whatever the condition says. Outputs are cleared first; `message` receives
// at most message_units - 1 units. A unique violation asks the catalogue (one round trip) whether the name
// it reports is a constraint. Returns SQL_SUCCESS, or SQL_NO_DATA when the handle has no condition.
SQLRETURN db_pg_read_diag(SQLHDBC dbc, SQLHSTMT stmt, int connect, char16_t* state, int* native, char16_t* message,
                          int message_units, char16_t* original_state);
}
