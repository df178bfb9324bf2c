// selection_sql.h: the rows that a table list, a client's where clause and a log file select, written as the
// FROM and WHERE parts of one SELECT of ours (column statistics, layer envelopes), with the map from a failed
// statement's SQLSTATE to the code of its step. Private to storelink/features.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "core/statement.h"

struct Selection {
  std::u16string from;    // the sources, comma-separated, to follow " FROM "
  std::u16string where;   // empty, or the condition to follow " WHERE "
  std::u16string last;    // what qualifies the columns of the `last` table: its SQL name or its clause's alias
  bool bind_log = false;  // the statement's first parameter is log_data_id
  int32_t log_data_id = 0;
  // A versioned read: the state select as the clauses were made from it (its log file the one they restrict
  // themselves to), and the registration ids of the clauses in FROM order, whose lineage values follow.
  _SV_StateSelectInfo state_select{};
  std::vector<int> state_keys;
  _DB_InstanceRecord* conn = nullptr;  // whose lineage filters those values are
};

// Fills *out. tables (may be null): its tables in list order and its where clause, the client's own SQL (-42
// unless it stays one condition). last (SQL form, may be empty): a table that goes last and is left out where
// the list names it. log (may be null): only rows whose id the log file holds: the distinct ids of its data
// table become the first source, LF_, joined to the log's registered table by the log's id column (flag
// 0x80) or the registration's row-id column. state_select (may be null; kind 0 reads the tables as they are):
// each table an entry names is read through its state-select clause (features/state_select.h) under the
// entry's alias, and a log file of that table restricts the clause itself. 0; -66 with no table at all or a
// log without data table; -42; -220 (the log's record names no registered table); -186 (that table has no id
// column); the naming codes (-162, -322); -83 for a state-select kind without a clause; the clause's codes.
int selection_sql(_DB_InstanceRecord* conn, const _TZ_Construct* tables, const _TZ_LogInfo* log,
                  const std::u16string& last, Selection* out, const _SV_StateSelectInfo* state_select = nullptr);

// The state-select clause of the info's entry that names `table` (SQL form): *clause (heap, freed by the
// caller) and *entry; a null clause and -1 when no entry names it. 0, -83 for a kind without a clause, or the
// clause's codes. Set as core's state_select_source hook.
int db_state_select_source(_DB_InstanceRecord* conn, const _SV_StateSelectInfo* info, const char16_t* table,
                           char16_t** clause, int* entry);

// Binds the selection's parameters (they come first in the statement): 0, or the lineage binds' failure.
// Requires: the selection's clauses were the connection's last ones made for their registrations.
int bind_selection(db::Statement& st, const Selection& sel);

// The extent of the layer's shapes over the rows the selection of tables and log takes (layer_envelope.cpp: the
// statement of DB_layer_calculate_envelope): the envelope starts empty (2^63, 2^63, 0, 0; z 0.0); bind_more
// (may be empty) binds the parameters the table list's where clause adds, after the selection's own, and its
// failure is answered; state_select as for selection_sql (the layer's table read in its state). A failing statement logs one line named "DB_exec_get_envelope()", or
// "DB_exec_get_row_envelope()" with row_form (the extent of one row). 0, -20, -42, -51 and the codes of
// selection_sql.
int selection_envelope(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const _TZ_Construct* tables,
                       const _TZ_LogInfo* log, const std::function<int(db::Statement&)>& bind_more,
                       double envelope[4], double* zmin, double* zmax, bool row_form = false,
                       const _SV_StateSelectInfo* state_select = nullptr);

// One row of a step's failure map: SQLSTATEs (as the layer translates them) and the code they give.
struct StateCode {
  std::initializer_list<const char*> states;
  int code;
};
// The code of a failed statement by its step's map: its SQLSTATE's row, else `otherwise`. A lost connection
// and a memory failure keep their codes.
int map_statement_failure(db::Statement& st, int status, std::initializer_list<StateCode> map, int otherwise);

// Forces the server to parse and describe the prepared statement, so that a failure shows at this step.
// 0 or the statement's failure (the connection's extended error filled); *sql_type / *size / *digits of
// result column `col` (from 1) when not null.
int describe_result_column(_DB_InstanceRecord* conn, db::Statement& st, int col, SQLSMALLINT* sql_type,
                           SQLULEN* size, SQLSMALLINT* digits);
