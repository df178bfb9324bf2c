// tze_layer.h: the layer record (_DB_LayerRecord) as the database layer, the session and clients share it,
// and its form on the channel (CH_read_layer, CH_write_layer and the list of request 8).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (a broken channel answers as the
// primitives of tze_channel.h do). The record's coordinate references are HxCoordRef records owned by the
// record's owner; the codec never allocates or frees them.
#pragma once

#include <stdint.h>

struct TZ_CHANNEL;

// Widths of the record's texts in UTF-16 units, terminator included (the registration record's widths).
constexpr int TZ_LAYER_DATABASE_LEN = 32;
constexpr int TZ_LAYER_OWNER_LEN = 32;
constexpr int TZ_LAYER_TABLE_LEN = 160;
constexpr int TZ_LAYER_COLUMN_LEN = 32;
constexpr int TZ_LAYER_KEYWORD_LEN = 32;
constexpr int TZ_LAYER_DESCRIPTION_LEN = 64;
// Clients from this release on exchange a layer's secondary coordinate reference.
constexpr int TZ_LAYER_SECONDARY_RELEASE = 89103;

extern "C" {

struct _DB_LayerRecord {
  int32_t layer_id;               // -1 marks a free slot of the layer cache
  double minx, miny, maxx, maxy;  // extent in layer coordinates; empty while min > max
  char16_t description[TZ_LAYER_DESCRIPTION_LEN];  // empty when NULL
  double grid_sizes[3];           // -2.0, 0.0, 0.0 for every loaded layer (GiST index)
  int32_t eflags;                 // entity flags: allowed geometry kinds and storage bits
  char16_t database_name[TZ_LAYER_DATABASE_LEN];
  char16_t owner[TZ_LAYER_OWNER_LEN];
  char16_t table_name[TZ_LAYER_TABLE_LEN];
  char16_t spatial_column[TZ_LAYER_COLUMN_LEN];
  int32_t cdate;                  // seconds since 1970, DBMS clock
  int32_t privileges;             // the session user's mask on the layer's tables
  char16_t layer_config[TZ_LAYER_KEYWORD_LEN];
  int32_t optimal_array_size;
  int32_t stats_date;
  int32_t minimum_id;
  void* coordref;                 // HxCoordRef of the shape library; owned by the record's owner
  int32_t layer_mask;
  int32_t base_layer_id;          // the layer a view layer is built on; else 0
  double minz, minm, maxz, maxm;  // an absent range is min 9.999e35, max -9.999e35
  void* sec_coordref;             // secondary HxCoordRef, or null
};

// The record's fields in order (texts as bounded strings, doubles, longs), each coordinate reference as a
// presence long (0/1) followed by CH_write_coordref; the secondary one only for peers of release
// TZ_LAYER_SECONDARY_RELEASE or later. The reader fills the references the record points at; a reference
// the record lacks is read and dropped. The reader takes every field even after one it refuses (a reference
// the record lacks, a coordinate-system text too long for its buffer: -66), so the channel stays in step;
// the first failure is the result, and only a broken channel (-10) ends the read early.
int CH_write_layer(TZ_CHANNEL* ch, const _DB_LayerRecord* layer);
int CH_read_layer(TZ_CHANNEL* ch, _DB_LayerRecord* layer);
// n records (the count travels before, on its own); -66 for n < 0. The list reader reads on as the record's.
int CH_write_layer_list(TZ_CHANNEL* ch, int n, const _DB_LayerRecord* layers);
int CH_read_layer_list(TZ_CHANNEL* ch, int n, _DB_LayerRecord* layers);
}
