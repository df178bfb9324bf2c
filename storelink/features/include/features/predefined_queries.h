// predefined_queries.h: the SQL of the summary queries a client runs on a registered table without writing
// SQL: the row versions a part of a lineage added or deleted, and the rows of a history table that changed in
// a time window. The caller prepares the text and binds its parameters.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value.
#pragma once

#include "core/db_records.h"
#include "tze/tze_records.h"

struct _DB_StreamRecord;

extern "C" {
// Writes the text of query `kind` into *out (heap UTF-16, the caller frees it with std::free; null on any
// failure). The stream gives only its connection.
//   1  the adds table of `reg`: per row id its number of versions, lowest and highest state;
//   2  the deletes table of `reg`: per deleted row id its number of delete entries, lowest and highest
//      deleting state;
//   3  `reg` is the history table's registration; `archive` gives its from-date and to-date columns and the
//      archiving table, whose registration (through the session's callback) names the row-id column: per row
//      id its earliest from-date and latest to-date among the rows of ids that changed in the window.
// Parameters, all 64-bit: kinds 1 and 2 lineage name, lower state id (excluded), upper state id (included);
// kind 3 lower and upper time (seconds since 1970) of the from-date, then of the to-date (each window open
// below, closed above). With INT64TYPES off (conn->int64_types 0) the aggregates of kinds 1 and 2 are cast to
// integer.
// Returns 0; -210 for another kind; -65 for a null stream, registration, output, or archive for kind 3;
// -220 or the callback's code when the archiving table's registration cannot be read (-220 also on an
// administration connection); the naming codes (-322, also for a missing row-id column; -162); -12.
int DB_registered_table_make_predefined_query(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                                              const _TZ_ArchiveInfo* archive, int kind, char16_t** out);
}
