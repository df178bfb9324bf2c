// pending_extents.h: the extents of layers widened by rows written in the primary connection's open transaction.
// They go into the layers' rows in that same transaction, just before it commits, so that a layer's stored extent
// covers every committed row whatever happens to the session afterwards; a rollback forgets them.
//
// The widening rule (db_extent_widen) is the one of a writing stream's running extent: eight doubles, minx, miny,
// maxx, maxy, z min, m min, z max, m max; a range is empty while its minimum is above its maximum.
// Requires: the connection's thread.
#pragma once

#include "core/db_records.h"

// One layer's widening of the open transaction.
struct DB_PendingExtent {
  int layer_id;
  double extent[8];
};

extern "C" {

// An empty extent: x/y from `minimum` to 0, z and m from 9.999e35 to -9.999e35.
void db_extent_reset(double extent[8], double minimum);
// Widens `extent` by a shape's x/y envelope (minx, miny, maxx, maxy) and z/m envelope (z min, m min, z max,
// m max). An empty x/y envelope leaves x/y alone; an empty or NaN z or m range leaves that range alone (a range of
// exactly 0.0 is a range); a bound compared with NaN takes the shape's value.
void db_extent_widen(double extent[8], const double xy[4], const double zm[4]);

// Widens the pending extent of layer_id (0: nothing) on the connection. -12 when memory runs out.
int db_pending_extent_widen(_DB_InstanceRecord* conn, int layer_id, const double xy[4], const double zm[4]);
// Runs when the primary connection commits: writes every pending extent in its transaction (the catalogue's
// hook, whose last statement may carry the COMMIT itself) and forgets them. 0, or the write's failure (the caller
// then rolls back instead of committing).
int db_pending_extents_write(_DB_InstanceRecord* conn);
// Forgets the pending extents (the transaction ended without them) and frees the list.
void db_pending_extents_drop(_DB_InstanceRecord* conn);
// The pending extents, for the hook that writes them (count in *count; null when none).
const DB_PendingExtent* db_pending_extents(_DB_InstanceRecord* conn, int* count);
}
