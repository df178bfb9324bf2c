// stamps.h: time-last-modified stamps: one per catalogue (tables_modified) and one per lineage
// (lineages_modified). A connection that changes a catalogue touches its stamp; every connection polls
// the stamps at most once per interval and drops the caches whose stamp moved.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise. Stamps are seconds since 1970, stored as
// local DATETIMEs. The environment variable TZENOFLAGGING (any value, read on every call) turns writes off
// and makes every poll answer the current time. Writes run on the secondary connection and commit there.
// Requires (all): an open connection; a handle used by one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/db_records.h"

struct _SM_ServerHandle;

extern "C" {

// ---- Table layer ----

// Reads all catalogue stamps into stamps[5] (layers, registrations, XML columns, raster columns,
// archives; 0 for a missing row) on the current connection. 0 or the read's code.
int DBS_table_time_last_modified_get(_DB_InstanceRecord* conn, time_t* stamps);
// Stamps the catalogue named "[db:]tze.<table>" with *time, or one second past its stored stamp when that
// is not older; *time receives the stamp stored. -37 (nothing written) for an owner other than tze;
// -66 for a bad name; else the call's code.
int DBS_table_time_last_modified_set(_DB_InstanceRecord* conn, const char16_t* full_table_name, time_t* time);
// The same rule for a lineage's stamp (id as high and low 32-bit words); drops lineage stamps older than
// two days. 0 or -51.
int DBS_lineage_time_last_modified_set(_DB_InstanceRecord* conn, int lineage_high, int lineage_low, time_t time);
// Reads the stamp of the lineage into *time and the DEFAULT lineage's (-1) into *default_time, each 0
// when missing. 0, -409, or the read's code.
int DBS_lineage_time_last_modified_get(_DB_InstanceRecord* conn, int lineage_high, int lineage_low, time_t* time,
                                       time_t* default_time);

// ---- Handle layer ----

// Touches: stamp one catalogue with the DBMS time, so that the next poll of every connection (this one's
// at once) sees it moved. The registration touch first gives the cached row-id ranges back and empties
// the registration cache, the XML touch the XML id ranges, the archive touch the archive cache.
// 0 or the write's code. `unused` is not read.
int SM_layer_touch(_SM_ServerHandle* handle, int unused);
int SM_shared_registration_touch(_SM_ServerHandle* handle, int unused);
int SM_xml_touch(_SM_ServerHandle* handle);
int SM_rastercolumn_touch(_SM_ServerHandle* handle, int unused);
int SM_archive_touch(_SM_ServerHandle* handle, int unused);

// Polls: answer one catalogue stamp after reading the table when the interval allows (not read-only,
// checks enabled, interval not -1 and passed). A moved registrations stamp gives the cached row-id ranges
// back and empties the registration cache; a moved archives stamp empties the archive cache.
time_t SM_layer_get_time_last_modified(_SM_ServerHandle* handle, int unused);
time_t SM_registration_time_last_modified(_SM_ServerHandle* handle, int unused);
time_t SM_xml_get_time_last_modified(_SM_ServerHandle* handle);
time_t SM_rastercolumn_get_time_last_modified(_SM_ServerHandle* handle, int unused);
time_t SM_archive_time_last_modified(_SM_ServerHandle* handle, int unused);

// Polls once, then stops polls. Always 0.
int SM_disable_tlm_check(_SM_ServerHandle* handle);
// Allows polls again, then polls once. Always 0.
int SM_enable_tlm_check(_SM_ServerHandle* handle);

// Stamps a lineage and makes its cached entry read the table next time. 0, -12, or the write's code.
int SM_lineage_set_last_modified(_SM_ServerHandle* handle, int lineage_high, int lineage_low, time_t time);
// The lineage's stamp into *time: read from the table, unless it was read already in the handle's current
// stamp round (never when read-only; then the cached stamp). 0 or -12.
int SM_lineage_get_last_modified(_SM_ServerHandle* handle, int lineage_high, int lineage_low, time_t* time);
// Starts a new stamp round: every lineage stamp (the DEFAULT lineage's too) is read from the table again at its
// next use. A session starts one with each request, so that a change another connection acknowledged before the
// request came is seen by it, however soon after; within the request one read per lineage serves. A handle that
// never starts one reads the table at every use.
void SM_lineage_stamps_new_round(_SM_ServerHandle* handle);
// After this connection moved the DEFAULT version: stamps lineage -1 and caches the state id. 0 or the
// write's code.
int SM_default_state_id_set(_SM_ServerHandle* handle, int state_high, int state_low);

// The archive clock: stamps 'historical_archives' with the DBMS time and answers the stamp stored, so
// successive calls answer strictly increasing times (TZENOFLAGGING is ignored). 0 or the write's code.
int SM_archive_get_time(_SM_ServerHandle* handle, time_t* time);
int db_archive_get_time(_DB_InstanceRecord* conn, time_t* time);
}
