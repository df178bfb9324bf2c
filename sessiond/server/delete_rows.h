// delete_rows.h: deletes of rows of a table through an existing stream: one row by its row id (request 66), the
// rows of an id list (121) or of a where clause (122), each under an automatic layer lock over the rows it removes.
//
// Shared rules: those of insert_streams.h. Every delete needs the DELETE right on a registered table (-25);
// -251 a view, -289 writing reserved, -83 multiversion (versioned deletes are not built), -220 an unregistered
// table for the one-row and id-list deletes. -1002 (no row went) is a warning and keeps the transaction.
#pragma once

#include <cstdint>

#include "server/streams.h"

extern "C" {

// Deletes the row `row_id` of a registered table. -22 when it does not exist.
int delete_row(_SV_StreamRecord* stream, const char16_t* table, int32_t row_id);
// Deletes the rows of a registered table whose row ids are listed.
int delete_from_table_by_ids(_SV_StreamRecord* stream, const char16_t* table, const int32_t* ids, int32_t count);
// Deletes the rows the where clause selects (null or empty: every row); an unregistered table is allowed.
int delete_from_table_where(_SV_StreamRecord* stream, const char16_t* table, const char16_t* where);
}
