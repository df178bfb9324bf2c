// layer_record.h: the layer record (_DB_LayerRecord), one row of the layers table with its coordinate
// references, as every layer operation reads it; and the lookup that hands out the connection's records.
#pragma once

#include "core/db_records.h"

struct _DB_StreamRecord;

struct _DB_LayerRecord {
  int32_t layer_id;               // -1 marks a free slot of the layer cache
  double minx, miny, maxx, maxy;  // extent in layer coordinates; empty while min > max
  char16_t description[64];       // empty when NULL
  double grid_sizes[3];
  int32_t eflags;                 // entity flags: allowed geometry kinds and storage bits
  char16_t database_name[TZ_REG_DATABASE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t table_name[TZ_REG_TABLE_LEN];
  char16_t spatial_column[TZ_REG_COLUMN_LEN];
  int32_t cdate;                  // seconds since 1970, DBMS clock
  int32_t privileges;             // the session user's mask on the layer's tables
  char16_t layer_config[TZ_REG_KEYWORD_LEN];
  int32_t optimal_array_size;
  int32_t stats_date;
  int32_t minimum_id;
  void* coordref;                 // the shape library's coordinate reference; owned by the record's owner
  int32_t layer_mask;
  int32_t base_layer_id;          // the layer a view layer is built on; else 0
  double minz, minm, maxz, maxm;  // an absent range is min 9.999e35, max -9.999e35
  void* sec_coordref;             // secondary coordinate reference, or null
};

extern "C" {
// The layer of `table` on `column` (null or empty: any layer of the table), `owner` when the table names
// none; *out points into the connection's layer cache (never freed by the caller) and is null until success.
// Returns 0, -20 when the table has no such layer, -12, -51.
// The layer cache and its loader are not built yet: the lookup answers -83 and finds nothing.
int DB_layer_get_info_by_table_name(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                                    const char16_t* column, const char16_t* owner, _DB_LayerRecord** out);
}
