// tze_channel_layers.cpp: the layer record on the channel (see tze_layer.h).
#include <cstring>
#include <initializer_list>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_layer.h"

namespace {

int write_doubles(TZ_CHANNEL* ch, std::initializer_list<double> values) {
  for (double v : values)
    if (int rc = CH_write_lfloat(ch, v)) return rc;
  return 0;
}

int read_doubles(TZ_CHANNEL* ch, std::initializer_list<double*> values) {
  for (double* v : values)
    if (int rc = CH_read_lfloat(ch, v)) return rc;
  return 0;
}

int write_longs(TZ_CHANNEL* ch, std::initializer_list<int32_t> values) {
  for (int32_t v : values)
    if (int rc = CH_write_long(ch, v)) return rc;
  return 0;
}

int read_longs(TZ_CHANNEL* ch, std::initializer_list<int32_t*> values) {
  for (int32_t* v : values)
    if (int rc = CH_read_long(ch, v)) return rc;
  return 0;
}

// A bounded text field; a longer value is consumed and cut (the reader keeps cap - 1 units).
int read_text(TZ_CHANNEL* ch, char16_t* buf, int cap) {
  int rc = CH_read_string(ch, buf, cap);
  return rc == TZE_INVALID_PARAM_VALUE ? 0 : rc;
}

int write_coordref(TZ_CHANNEL* ch, const void* cr) {
  if (int rc = CH_write_long(ch, cr != nullptr ? 1 : 0)) return rc;
  return cr != nullptr ? CH_write_coordref(ch, static_cast<const HxCoordRef*>(cr)) : 0;
}

// *missing := 1 when a reference came that the record has no place for (it is read into a scratch record).
int read_coordref(TZ_CHANNEL* ch, void* cr, int* missing) {
  int32_t present = 0;
  if (int rc = CH_read_long(ch, &present)) return rc;
  if (!present) return 0;
  if (cr != nullptr) return CH_read_coordref(ch, static_cast<HxCoordRef*>(cr));
  *missing = 1;
  HxCoordRef* scratch = nullptr;
  if (HxCoordRefCreate(&scratch) != 0 || scratch == nullptr) {
    // Without memory for the scratch record the rest of the record cannot be read in step.
    return TZE_OUT_OF_CLMEM;
  }
  int rc = CH_read_coordref(ch, scratch);
  HxCoordRefFree(scratch);
  return rc;
}

bool with_secondary(TZ_CHANNEL* ch) { return CH_get_release(ch) >= TZ_LAYER_SECONDARY_RELEASE; }

}  // namespace

extern "C" {

int CH_write_layer(TZ_CHANNEL* ch, const _DB_LayerRecord* l) {
  if (l == nullptr) return TZE_INVALID_POINTER;
  int rc = CH_write_long(ch, l->layer_id);
  if (rc == 0) rc = write_doubles(ch, {l->minx, l->miny, l->maxx, l->maxy});
  if (rc == 0) rc = CH_write_string_n(ch, l->description, TZ_LAYER_DESCRIPTION_LEN - 1);
  if (rc == 0) rc = write_doubles(ch, {l->grid_sizes[0], l->grid_sizes[1], l->grid_sizes[2]});
  if (rc == 0) rc = CH_write_long(ch, l->eflags);
  if (rc == 0) rc = CH_write_string_n(ch, l->database_name, TZ_LAYER_DATABASE_LEN - 1);
  if (rc == 0) rc = CH_write_string_n(ch, l->owner, TZ_LAYER_OWNER_LEN - 1);
  if (rc == 0) rc = CH_write_string_n(ch, l->table_name, TZ_LAYER_TABLE_LEN - 1);
  if (rc == 0) rc = CH_write_string_n(ch, l->spatial_column, TZ_LAYER_COLUMN_LEN - 1);
  if (rc == 0) rc = write_longs(ch, {l->cdate, l->privileges});
  if (rc == 0) rc = CH_write_string_n(ch, l->layer_config, TZ_LAYER_KEYWORD_LEN - 1);
  if (rc == 0) rc = write_longs(ch, {l->optimal_array_size, l->stats_date, l->minimum_id});
  if (rc == 0) rc = write_coordref(ch, l->coordref);
  if (rc == 0) rc = write_longs(ch, {l->layer_mask, l->base_layer_id});
  if (rc == 0) rc = write_doubles(ch, {l->minz, l->minm, l->maxz, l->maxm});
  if (rc == 0 && with_secondary(ch)) rc = write_coordref(ch, l->sec_coordref);
  return rc;
}

int CH_read_layer(TZ_CHANNEL* ch, _DB_LayerRecord* l) {
  if (l == nullptr) return TZE_INVALID_POINTER;
  int missing = 0;
  int rc = CH_read_long(ch, &l->layer_id);
  if (rc == 0) rc = read_doubles(ch, {&l->minx, &l->miny, &l->maxx, &l->maxy});
  if (rc == 0) rc = read_text(ch, l->description, TZ_LAYER_DESCRIPTION_LEN);
  if (rc == 0) rc = read_doubles(ch, {&l->grid_sizes[0], &l->grid_sizes[1], &l->grid_sizes[2]});
  if (rc == 0) rc = CH_read_long(ch, &l->eflags);
  if (rc == 0) rc = read_text(ch, l->database_name, TZ_LAYER_DATABASE_LEN);
  if (rc == 0) rc = read_text(ch, l->owner, TZ_LAYER_OWNER_LEN);
  if (rc == 0) rc = read_text(ch, l->table_name, TZ_LAYER_TABLE_LEN);
  if (rc == 0) rc = read_text(ch, l->spatial_column, TZ_LAYER_COLUMN_LEN);
  if (rc == 0) rc = read_longs(ch, {&l->cdate, &l->privileges});
  if (rc == 0) rc = read_text(ch, l->layer_config, TZ_LAYER_KEYWORD_LEN);
  if (rc == 0) rc = read_longs(ch, {&l->optimal_array_size, &l->stats_date, &l->minimum_id});
  if (rc == 0) rc = read_coordref(ch, l->coordref, &missing);
  if (rc == 0) rc = read_longs(ch, {&l->layer_mask, &l->base_layer_id});
  if (rc == 0) rc = read_doubles(ch, {&l->minz, &l->minm, &l->maxz, &l->maxm});
  if (rc == 0 && with_secondary(ch)) rc = read_coordref(ch, l->sec_coordref, &missing);
  if (rc == 0 && missing) rc = TZE_INVALID_PARAM_VALUE;
  return rc;
}

int CH_write_layer_list(TZ_CHANNEL* ch, int n, const _DB_LayerRecord* layers) {
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i)
    if (int rc = CH_write_layer(ch, &layers[i])) return rc;
  return 0;
}

int CH_read_layer_list(TZ_CHANNEL* ch, int n, _DB_LayerRecord* layers) {
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i)
    if (int rc = CH_read_layer(ch, &layers[i])) return rc;
  return 0;
}
}
