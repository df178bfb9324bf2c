// state_edits.h: what the copy, restore and fold of state edits share: the quoted names of a versioned
// table's business, adds and deletes tables and its row-id column, the business columns, the statements that
// read a table as a lineage sees it, and one executor that maps a failure the way these operations answer it.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A statement that touches no row is no
// error. Values (state ids, row ids, lineage ids) are bound, never written into the text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "core/statement.h"
#include "tze/tze_records.h"

namespace state_edits {

using U16 = std::u16string;

struct Table {
  U16 B, A, D, R;          // business, adds, deletes table; row-id column (all quoted)
  std::vector<U16> cols;   // business columns in table order (quoted)
  U16 list(const char16_t* alias = nullptr) const;  // "c1,c2" or "x.c1,x.c2"
};

// Names and columns of a versioned registration. -65 for a null argument, -66 for a registration without
// versioning or row-id column, -83 for an XML table (XML column storage does not exist on this database, so
// nothing is changed for it), the raster column lookup's code for a raster table (-226 without one), the naming
// codes, or the describe's failure.
int open_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Table* t);
// open_table in two steps: the names alone (cols left empty), then the business columns (-37 when the table has
// none: it does not exist).
int open_names(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Table* t);
int read_columns(_DB_InstanceRecord* conn, Table* t);

// An integer array literal for a bound "CAST(? AS integer[])" or "bigint[]" parameter.
U16 array_text(const int32_t* ids, int count);
U16 array_text(const std::vector<int64_t>& ids);

// The rows a lineage sees, each with the state its version belongs to (0: the base row), as a derived table's
// SELECT: `lin` is a SELECT of the lineage's ids (its markers are bound by the caller, twice, in order).
U16 visible_rows(const Table& t, const U16& lin);
// The adds rows of the states in `lin` that no deletes row made in `lin` hides ("a" its alias).
U16 live_adds(const Table& t, const U16& lin);

// Prepares sql, lets bind() bind its parameters, executes. A failure is logged as "<who> (<table>,<state>)
// Execute Immediate error (<code>).\n" with `what` on the next line; -37 and -25 are answered as they are,
// anything else as -51 with the DBMS code kept in the extended error.
int run(_DB_InstanceRecord* conn, const char* who, const U16& table, int64_t state, const char* what,
        const U16& sql, const std::function<void(db::Statement&)>& bind = nullptr, long* rows = nullptr);

// Rolls the connection's transaction back, keeping the extended error of the failure; answers `status`.
int undo(_DB_InstanceRecord* conn, int status);

}  // namespace state_edits
