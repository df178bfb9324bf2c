// tze_client_geocode.h: the client calls that geocode whole tables through a session's location functions (the
// server-side functions of the library "placesvc"): a table located into an output table, and an insert stream
// whose rows are located on their way into their table.
#pragma once

#include "tze/tze_client.h"

extern "C" {

// Locates the rows of `table` that `where` selects (null or "": every row) with the locator and column mapping of
// the LocatorInfo text `locator_info` ("InColumns", "OutColumns", "OutTable", keys, insert mode), at the stream's
// state, and writes the results into the output table. The work is the session's and is done when this answers:
// 0, or the session's -188 with the function's text in the stream's extended error (a failure part way says how
// many input rows were located and output rows written before it; those rows stay, each whole). Inserting with key
// columns, a second run skips the rows whose keys the output table holds already. -65 for a null stream, info or
// table.
int TZ_locate_table(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where);

// Sets the locate filter on an insert stream set up with its table's columns: each row's address columns
// ("InColumns") are located and every candidate is inserted, the locator's results in the "OutColumns" columns.
int TZ_stream_set_locate_filter(TZ_STREAM* stream, const char* locator_info);

}  // extern "C"
