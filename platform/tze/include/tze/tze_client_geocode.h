// tze_client_geocode.h: the client calls that geocode whole tables through a session's location functions (the
// server-side functions of the library "placesvc"): a table located into an output table, and an insert stream
// whose rows are located on their way into their table.
#pragma once

#include "tze/tze_client.h"

extern "C" {

// Told how far a table locate is: input rows done (located, or skipped as located by an earlier run) and rows
// selected (-1 when they could not be counted); a non-zero answer asks the locate to stop.
typedef int (*TZ_LOCATE_PROGRESS_FUNC)(int64_t done, int64_t selected, void* context);

// Locates the rows of `table` that `where` selects (null or "": every row) with the locator and column mapping of
// the LocatorInfo text `locator_info` ("InColumns", "OutColumns", "OutTable", keys, insert mode), at the stream's
// state, and writes the results into the output table. The work is the session's and is done when this answers:
// 0, or the session's -188 with the function's text in the stream's extended error (a failure part way says how
// many input rows were located and output rows written before it; those rows stay, each whole). Inserting with key
// columns, a second run skips the rows whose keys the output table holds already; inserting without them, nothing
// tells a run's rows apart, so a run that fails or is stopped part way undoes all its rows (unless the caller has a
// transaction open, whose rollback is the caller's) and a rerun writes each row once. -65 for a null stream, info or
// table.
int TZ_locate_table(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where);

// TZ_locate_table whose caller follows the run: `progress` (null: exactly TZ_locate_table) is told rows done of
// rows selected while the session works, at most a few times a second and once when the run ends, on the calling
// thread while it waits. When it answers non-zero the session is asked once to stop: the run ends after the row in
// hand at its next check (every 256 rows) with -188 and, in the stream's extended error, the native code -551
// ("Operation was cancelled by the user") and how many rows were located and written before; those rows stay,
// each whole (inserting without key columns they are undone, as above), and a rerun inserting with key columns
// goes on where it stopped. A stop asked for after the run's
// last check changes nothing: the run's own answer comes (0 when it finished).
int TZ_locate_table_with_progress(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where,
                                  TZ_LOCATE_PROGRESS_FUNC progress, void* context);

// TZ_locate_table in steps of at most rows_per_step rows each, by ranges of the integer key column `key_column` of
// the input table (a plain name): the keys of the selected rows are read first, then each step is one table locate
// of its key range, committed when it ends (unless the caller has a transaction open), and `progress` is told
// after each (rows of the steps done); its non-zero answer stops the locate after the step and is what this answers.
// A failed or stopped locate leaves the steps done before it; inserting with key columns, a rerun goes
// on where it stopped. Inserting without key columns, the steps run in one transaction of their own (unless the
// caller has one open), committed when the last ends, so a failed or stopped locate leaves none of its rows. -65, -66 (a key column that is not a plain name or not an integer, rows_per_step below 1).
int TZ_locate_table_in_steps(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where,
                             const char* key_column, int32_t rows_per_step, TZ_LOCATE_PROGRESS_FUNC progress,
                             void* context);

// Sets the locate filter on an insert stream set up with its table's columns: each row's address columns
// ("InColumns") are located and every candidate is inserted, the locator's results in the "OutColumns" columns.
int TZ_stream_set_locate_filter(TZ_STREAM* stream, const char* locator_info);

}  // extern "C"
