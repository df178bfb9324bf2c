// delete_rows.h: deletes of rows of a table through an existing stream: one row by its row id (request 66), the
// rows of an id list (121) or of a where clause (122), and a prepared delete by where clause executed once per
// request (234, then 235), each under an automatic layer lock over the rows it removes; and the copies and
// restores of a version state's rows (118, 120, 255).
//
// Shared rules: those of insert_streams.h. Every delete needs the DELETE right on a registered table (-25);
// A multiversion table with a state set on the stream is deleted from in that state (INSERT needed as well, -25;
// the table marked modified there); without one -187, unless its delta tables are still empty. -251 a view, -289 writing reserved, -220 an unregistered
// table for the one-row and id-list deletes. -1002 (no row went) is a warning and keeps the transaction.
#pragma once

#include <cstdint>

#include "server/streams.h"

struct TZ_CHANNEL;

extern "C" {

// Deletes the row `row_id` of a registered table. -22 when it does not exist.
int delete_row(_SV_StreamRecord* stream, const char16_t* table, int32_t row_id);
// Deletes the rows of a registered table whose row ids are listed.
int delete_from_table_by_ids(_SV_StreamRecord* stream, const char16_t* table, const int32_t* ids, int32_t count);
// Deletes the rows the where clause selects (null or empty: every row); an unregistered table is allowed.
int delete_from_table_where(_SV_StreamRecord* stream, const char16_t* table, const char16_t* where);

// Prepares a delete of the rows the where clause selects (null or empty: every row; the caller keeps its buffer),
// run by execute_delete_table; an unregistered table is allowed. The stream becomes a delete stream (operation
// mode 5) and keeps it until it is set up again or closed.
int init_delete_table(_SV_StreamRecord* stream, const char16_t* table, const char16_t* where);
// One execute of a prepared delete: the statement's parameters from the channel (descriptors on the first execute
// after the set-up, values on each, clients of release 89000 on), the automatic lock over the rows selected now,
// the delete. -14 for a stream not set up by init_delete_table; -1002 keeps the transaction; no autocommit step.
int execute_delete_table(TZ_CHANNEL* channel, _SV_StreamRecord* stream);

// Copies of the listed rows' versions from the stream's second state into its state, undoing the state's edits of
// the listed rows, and restoring them to their versions in the state's lineage. Each checks the table first: -220
// unregistered, -25 without DELETE, -289, -178 a table that is not multiversion, -187 a stream without a state other
// than the base (and, for the copy, without a second state). The copy commits (or rolls back) and marks the table
// modified in the state; the restores stay in the transaction.
int copy_state_rows(_SV_StreamRecord* stream, const char16_t* table, const int32_t* ids, int32_t count);
int restore_rows(_SV_StreamRecord* stream, const char16_t* table, const int32_t* ids, int32_t count);
int restore_rows_from_lineage_by_rowid(_SV_StreamRecord* stream, const char16_t* table, const int32_t* ids,
                                       int32_t count);
}
