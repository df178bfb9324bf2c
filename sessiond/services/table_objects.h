// table_objects.h: the workers that grant and revoke privileges on tables, create and drop their indexes,
// create views (with their layer and registered columns), the multiversion view of a registered table, and
// the links between tables and address locators.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A database failure keeps the
// connection's extended error in the server record. Changes of a registered table's structure hold its
// exclusive table lock (-248 when another connection holds one), released before return; grants and revokes
// stamp the registration (and layer) so that every session reads the rights again. Privilege masks: 0x2
// select, 0x4 update, 0x8 insert, 0x10 delete. Requires: the session's connection, shared state and
// registration cache.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {

// Grants on the table (and, for a registered table, stamps what depends on it). -289 restricted; -105 the
// session user may not grant; -37; -66 no privilege in the mask.
int table_grant_access(srvr_info* server, const char16_t* table, int privileges, int grant_option,
                       const char16_t* user);
int table_revoke_access(srvr_info* server, const char16_t* table, int privileges, const char16_t* user);
// Grants and revokes on the layer's table. -20 when the table has no such layer.
int layer_grant_access(srvr_info* server, const char16_t* table, const char16_t* column, int privileges,
                       int grant_option, const char16_t* user);
int layer_revoke_access(srvr_info* server, const char16_t* table, const char16_t* column, int privileges,
                        const char16_t* user);
int S_registered_table_grant_access(srvr_info* server, const _TZ_Registration* reg, int privileges, int grant_option,
                                    const char16_t* user);
int S_registered_table_revoke_access(srvr_info* server, const _TZ_Registration* reg, int privileges,
                                     const char16_t* user);
// -405 (logged) when the column is the table's shape column (or an XML or raster column); 0 otherwise.
int S_check_complex_columns(srvr_info* server, const char16_t* table, const char16_t* column);
// One index on a column (or comma-separated columns), or a list of them. -405, -251, -289, -248, -63, -38.
int table_create_index(srvr_info* server, const char16_t* table, const char16_t* column, int unique, int ascending,
                       const char16_t* index_name, const char16_t* keyword);
int table_create_indexes(srvr_info* server, const char16_t* table, int16_t count, const TZ_INDEX_DEF* defs,
                         const char16_t* keyword);
// Drops an index; without a table name (or only blanks) the table is found from the index. -64, -289, -248.
int table_delete_index(srvr_info* server, const char16_t* table, const char16_t* index_name);
// The table's indexes (*defs freed with DB_table_free_index_defs).
int table_describe_indexes(srvr_info* server, const char16_t* table, int16_t* count, TZ_INDEX_DEF** defs);
// Rebuilding an index is not available on this DBMS: -83.
int table_rebuild_index(srvr_info* server, const char16_t* table, const char16_t* index,
                        const _TZ_Registration* reg);
// Creates a view over the construct's tables with its registration, layer (when it shows a layer's spatial
// column) or raster column (when it shows one) and registered columns; a failure leaves none of them. The
// administrator gets select on it.
int table_create_view(srvr_info* server, const char16_t* view, int16_t view_column_count,
                      int16_t select_column_count, const char16_t* const* view_columns,
                      const char16_t* const* select_columns, const _TZ_Construct* tables);
// A multiversion table's view made or dropped by the table's owner: the read-only code first, then the
// registration's codes, -178 (not multiversion), -238 (create: the table has its view) or -239 (delete: it has
// none), -96 (not the owner), -66 (create: an empty view name or one too long for the registration). Create
// makes the view, named `view`, over the business, adds and deletes tables as the session's lineage sees them;
// delete drops the view and its triggers (a view already gone is no failure). The registration row then names
// the view, or none. The view statement's and the registry update's codes.
int table_create_imv_view(srvr_info* server, const char16_t* table, const char16_t* view);
int table_delete_imv_view(srvr_info* server, const char16_t* table);
// Locator links of a registered table. -25 neither owner nor administrator; -272 no locator (delete, get).
int table_add_locator(srvr_info* server, const char16_t* table, _TZ_LocatorRecord* locator);
int table_delete_locator(srvr_info* server, const char16_t* table, int locator_id);
int table_get_locator(srvr_info* server, const char16_t* table, int32_t** ids, int* count);
}
