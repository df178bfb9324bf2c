// xml_id_ranges.h: XML document ids a connection hands out from blocks it caches in its shared-state handle
// (the xml_ids list), and the restart of a column's document-id generator.
//
// Shared rules: the generator of an XML column is the registered table's generator of kind 1000 + the column's
// XML index number (its column id in the XML-columns table). Blocks are SM_ID_BLOCK ids; the cached rest goes
// back to the generator on SM_xml_touch and at close (sm_xml_ids_release). Requires: a handle opened by
// SM_server_open, used by one thread at a time.
#pragma once

#include "schema/shared_state.h"

extern "C" {

// The next document id of XML column `column` (case-insensitive) of registration `registration_id`: from the
// cached range when it holds one; else a block of SM_ID_BLOCK is taken and, for count > 0, its rest is cached.
// Count 0 takes a block and caches none of it. A negative count drops the cached rest and restarts the
// generator at 1 (returned ranges are dropped), answering 0.
// Returns the id (> 0), 0 after a reset, or -343 (no such XML column), -37 (no generator), -220, -65, or the
// code of the catalogue or generator call.
int SM_xml_get_id_range(_SM_ServerHandle* handle, int registration_id, const char16_t* column, int count);
// Drops the cached ids of (registration, column) and restarts the generator of kind 1000 + xml_index at
// `start`, or past the highest "tze_xml_id" of the column's document table when that is higher.
// Returns 0, -65, or the code of the maximum read (-37: no document table), the delete or the creation.
int SM_xml_set_id_start(_SM_ServerHandle* handle, const _TZ_Registration* reg, const char16_t* column, int xml_index,
                        int start);
}

// The XML step of SM_reset_ids: drops the handle's cached document ids of the registration and restarts the
// generator of every XML column of its table at the column's minimum id. 0, or the first failing code.
int sm_xml_ids_reset(_SM_ServerHandle* handle, const _TZ_Registration* reg);
