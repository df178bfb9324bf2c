// layer_locks.h: the workers of the layer and area lock requests: a client locks a whole layer or an area of it
// against other connections (shared, or exclusive for update), changes the area or kind of its area lock, releases
// one lock or every lock of its connection, and lists the locks held on a layer. The locks live in the instance's
// shared state (schema/layer_locks.h); these workers check the table's registration and the user's rights, convert
// areas between the layer's coordinates and its system units, and map request types to the shared state's.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Request types: TZ_LAYER_LOCK_SHARED (2)
// and TZ_LAYER_LOCK_EXCLUSIVE (1); any other type is refused (-66). On a read-only connection an exclusive request
// answers the read-only code and a shared one 0 without locking. -251 for a view, -223 for a table with row
// locking, -25 for missing rights (shared: select; exclusive: update, insert or delete), -49 when another live
// connection holds a conflicting lock, -48 when the connection holds no lock to change or release. A DBMS failure
// keeps the connection's extended error in the server record. Requires: the session's connection, shared state and
// registration cache.
#pragma once

#include "hx/hx.h"
#include "schema/layer_locks.h"
#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {

// Locks the whole layer of table's spatial column for this connection (replacing its earlier lock on the layer).
int lock_layer(srvr_info* server, const char16_t* table, const char16_t* column, int type);
// Locks an area (layer coordinates) of the layer.
int lock_area(srvr_info* server, const char16_t* table, const char16_t* column, int type,
              const HxShapeEnvelope* area);
// Changes the connection's lock on the layer to an area lock of the type; an inside-out area makes it a
// whole-layer lock of that type.
int modify_area_lock(srvr_info* server, const char16_t* table, const char16_t* column, int type,
                     const HxShapeEnvelope* area);
// Releases the connection's lock on the layer.
int free_lock(srvr_info* server, const char16_t* table, const char16_t* column);
// Releases every layer, table, state and object lock of the connection; the first release that failed is
// answered (the others are still made).
int free_all_locks(srvr_info* server);
// The locks held on the layer (automatic locks of writes left out), each with its holder's user, its request type
// and its area in the layer's coordinates (TZ_NO_LOCK_AREA when it has none): *list (count *count, null for
// none) is the caller's, freed with free(). -1 when a holder has no process record.
int get_layer_locks(srvr_info* server, const char16_t* table, const char16_t* column, int* count,
                    LayerLockInfo** list);
// The scan callback of get_layer_locks: appends one lock to the list the context holds. 0 continues the scan.
int S_get_locks(void* context, const _SM_LayerLockRecord* lock);
}
