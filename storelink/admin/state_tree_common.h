// state_tree_common.h (private to admin/): what the state-tree diagnoses and repairs share: the version
// tables' names, a versioned table's names, the query forms over its delta tables, the id query runner and the
// callbacks a connection without a session gets for the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "core/statement.h"

namespace dbadmin {

// The version tables of the instance in SQL form.
struct Names {
  explicit Names(_DB_InstanceRecord* conn);
  std::u16string states, versions, lineages, mvtables;
};

// A versioned table: its business, adds and deletes tables and its row-id column in SQL form, and the alias
// of the derived tables ("V__<id>").
struct TableNames {
  int registration_id = 0;
  std::u16string table, adds, deletes, rowid, alias;
};
// 0 or the naming code.
int table_names(_DB_InstanceRecord* conn, const _TZ_Registration& reg, TableNames* out);

// The query forms over a versioned table. Each "?" is a 64-bit value; the values come in pairs, a lineage name
// then a state id, the lineage's states up to that id:
// - kDuplicates (5 pairs), kDuplicatesNotIn (the same, base rows tested with NOT IN): each row id visible more
//   than once in the state, with its count;
// - kVersionsOfRows (an id array, a pair, the id array, two pairs): every visible copy of the listed row ids,
//   base rows as state 0, by row id and newest state first;
// - kRedundantDeletes (4 pairs): (deleted at, row id, state id) of delete entries that repeat, at a later
//   state, an earlier delete of the same copy made where the row was added again or of a base row at state 0.
enum QueryForm { kDuplicates = 1, kVersionsOfRows = 2, kDuplicatesNotIn = 3, kRedundantDeletes = 4 };
// kDuplicatesNotIn when TZEREPAIR_USE_NOT_IN_QRY is set, else kDuplicates.
QueryForm duplicates_form();
// The text of a form; lines end in a line break when TZEPRETTYSQL is set.
std::u16string S_make_duplicate_query(_DB_InstanceRecord* conn, const TableNames& t, QueryForm form);

// Executes the bound statement and appends column c of every row (64-bit) to *out[c], for the first
// `columns` columns (1 to 3). 0 or the statement's code (its extended error set).
int S_select_ids_into_arrays(db::Statement& st, int columns, std::vector<int64_t>* out[3]);

// Runs a counted statement (a DELETE) on the primary connection: *rows the rows it changed; commits when
// `commit`, rolls back on failure (logged with failure_text and the extended error). 0 or the statement's code.
int execute_counted(_DB_InstanceRecord* conn, const std::u16string& sql, bool commit, const char* failure_text,
                    int* rows);
// The text in UTF-8, for the reports written to a file.
std::string narrow(const std::u16string& text);

// Callback slots a run fills when they are empty (a session's stay): registrations by id and by name (read
// from the registry on the run's connection), the registered-column list and its free, the rollback clean-up,
// the layer id range and the layers' time of last change (always current). The connection is remembered
// process-wide for them: one run at a time per process.
enum CallbackSet { kRollbackCallback = 1, kByNameCallback = 2, kAllCallbacks = 0xff };
void install_clean_callbacks(_DB_InstanceRecord* conn, int set);

}  // namespace dbadmin
