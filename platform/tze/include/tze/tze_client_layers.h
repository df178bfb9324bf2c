// tze_client_layers.h: the client calls of the session's layer requests (create, delete or empty, alter, read
// one layer or all, grants, statistics, shape-attribute names, the layers table's change time). The rules of
// tze_client.h hold: texts are UTF-8 here, results are the session's codes, -10 a broken link. Layer records
// travel with their coordinate references (HxCoordRef): a record read here is filled into the references it
// points at; a reference it lacks is read and dropped (the call then answers -66).
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_layer.h"

struct _TZ_LayerStats;

extern "C" {

// Request 3: creates the layer the record describes (table_name may carry its owner). The storage values are
// handed on unread.
int TZ_layer_create(TZ_CONNECTION* conn, const _DB_LayerRecord* layer, int32_t storage1, int32_t storage2);
// Request 4: drop non-zero removes the table's layer on column, 0 empties it.
int TZ_layer_delete(TZ_CONNECTION* conn, const char* table, const char* column, int32_t drop);
// Request 5: applies the record as the layer's new definition.
int TZ_layer_alter(TZ_CONNECTION* conn, const _DB_LayerRecord* layer);
// Requests 6 and 7: one layer by id, or by table and spatial column, into *out.
int TZ_layer_get_info_by_id(TZ_CONNECTION* conn, int32_t layer_id, _DB_LayerRecord* out);
int TZ_layer_get_info(TZ_CONNECTION* conn, const char* table, const char* column, _DB_LayerRecord* out);
// Request 8: every layer the user may see, each with a primary reference of its own: *list (count *count, null
// when 0) is freed with TZ_layer_free_list.
int TZ_layer_get_all(TZ_CONNECTION* conn, int32_t* count, _DB_LayerRecord** list);
void TZ_layer_free_list(int32_t count, _DB_LayerRecord* list);
// Requests 69, 70: grant (with grant option when non-zero) and revoke on the layer's table.
int TZ_layer_grant_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t mask,
                          int32_t grant_option, const char* user);
int TZ_layer_revoke_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t mask,
                           const char* user);
// Request 71: the layer's statistics. Request 72: its spatial-index statistics (no record: the session's code).
int TZ_layer_statistics(TZ_CONNECTION* conn, const char* table, const char* column, _TZ_LayerStats* stats);
int TZ_layer_si_statistics(TZ_CONNECTION* conn, const char* table, const char* column);
// Request 74: the flag, and unless it is 1 the count and up to `capacity` names (malloc'ed UTF-8; the caller
// frees each with free(); names beyond capacity are read and dropped).
int TZ_layer_shape_attr_name(TZ_CONNECTION* conn, int32_t* flag, int32_t* count, char** names, int capacity);
// Request 165: the SQL that computes shape attribute `attribute` (1 to 12: e.g. 11 the area as
// "TZ_Area(<column>)"; 13 the table's row-id column) of the layer on table's spatial column, into *sql (malloc'ed
// UTF-8; free()).
int TZ_layer_shape_attr_name_resolve(TZ_CONNECTION* conn, const char* table, const char* column, int32_t attribute,
                                     char** sql);
// Request 75: the layers table's last change time (seconds since 1970, unsigned); 0 without layers.
int TZ_layers_table_last_modified(TZ_CONNECTION* conn, uint32_t* time);
}
