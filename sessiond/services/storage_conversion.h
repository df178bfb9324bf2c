// storage_conversion.h: the conversion of a layer's or a registered table's geometry storage to the binary form.
// On this DBMS shapes are always kept in the DBMS's own spatial type, so the database layer converts nothing and
// reports no change; the workers still take the locks a conversion needs and answer its outcome.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a failure keeps the layer's extended
// error (or, for a lock refused, the code alone) in the session record. Requires: the session's connection,
// shared state and registration cache are open.
#pragma once

#include "server/srvr_info.h"

extern "C" {

// The layer of `table` on `column`, under its exclusive layer lock (released before return). -20 (no such
// layer), -25 (neither the layer's owner nor the administrator), -21 (a stream of this connection uses the
// layer), -49 (another connection holds a lock); when the conversion changed the storage, the layer's storage
// flags are rewritten.
int convert_binary_layer(srvr_info* server, const char16_t* table, const char16_t* column, int option);
// The registered table, under its exclusive table lock (released before return). -220; -25 (neither the
// table's owner nor the administrator); -289 (reserved to its application); -248 (another connection holds a
// lock).
int convert_binary_table(srvr_info* server, const char16_t* table, int option);
}
