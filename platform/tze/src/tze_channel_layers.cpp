// tze_channel_layers.cpp: the layer record on the channel (see tze_layer.h).
#include <cstring>
#include <initializer_list>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_layer.h"
#include "tze_channel_internal.h"

namespace {

int write_doubles(TZ_CHANNEL* ch, std::initializer_list<double> values) {
  for (double v : values)
    if (int rc = CH_write_lfloat(ch, v)) return rc;
  return 0;
}

int write_longs(TZ_CHANNEL* ch, std::initializer_list<int32_t> values) {
  for (int32_t v : values)
    if (int rc = CH_write_long(ch, v)) return rc;
  return 0;
}

// Readers of the record's fields: each reads on after a failure that leaves the channel in step (a text or a
// reference too long for its place, -66), keeps the first failure, and stops only when the channel broke.
struct FieldReader {
  TZ_CHANNEL* ch;
  int rc = 0;
  bool on() const { return !tze_channel::broken(rc); }
  void keep(int r) { tze_channel::keep_first(rc, r); }
  void doubles(std::initializer_list<double*> values) {
    for (double* v : values)
      if (on()) keep(CH_read_lfloat(ch, v));
  }
  void longs(std::initializer_list<int32_t*> values) {
    for (int32_t* v : values)
      if (on()) keep(CH_read_long(ch, v));
  }
  // A bounded text field; a longer value is consumed and cut (the reader keeps cap - 1 units).
  void text(char16_t* buf, int cap) {
    if (!on()) return;
    int r = CH_read_string(ch, buf, cap);
    keep(r == TZE_INVALID_PARAM_VALUE ? 0 : r);
  }
  // A reference behind its presence word; one the record has no place for is read into a scratch record and
  // the record answers -66 once it is read whole.
  void coordref(void* cr) {
    int32_t present = 0;
    if (on()) keep(CH_read_long(ch, &present));
    if (!on() || !present) return;
    if (cr != nullptr) {
      keep(CH_read_coordref(ch, static_cast<HxCoordRef*>(cr)));
      return;
    }
    HxCoordRef scratch{};
    int r = CH_read_coordref(ch, &scratch);
    keep(r != 0 ? r : TZE_INVALID_PARAM_VALUE);
  }
};

int write_coordref(TZ_CHANNEL* ch, const void* cr) {
  if (int rc = CH_write_long(ch, cr != nullptr ? 1 : 0)) return rc;
  return cr != nullptr ? CH_write_coordref(ch, static_cast<const HxCoordRef*>(cr)) : 0;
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
  FieldReader f{ch};
  f.longs({&l->layer_id});
  f.doubles({&l->minx, &l->miny, &l->maxx, &l->maxy});
  f.text(l->description, TZ_LAYER_DESCRIPTION_LEN);
  f.doubles({&l->grid_sizes[0], &l->grid_sizes[1], &l->grid_sizes[2]});
  f.longs({&l->eflags});
  f.text(l->database_name, TZ_LAYER_DATABASE_LEN);
  f.text(l->owner, TZ_LAYER_OWNER_LEN);
  f.text(l->table_name, TZ_LAYER_TABLE_LEN);
  f.text(l->spatial_column, TZ_LAYER_COLUMN_LEN);
  f.longs({&l->cdate, &l->privileges});
  f.text(l->layer_config, TZ_LAYER_KEYWORD_LEN);
  f.longs({&l->optimal_array_size, &l->stats_date, &l->minimum_id});
  f.coordref(l->coordref);
  f.longs({&l->layer_mask, &l->base_layer_id});
  f.doubles({&l->minz, &l->minm, &l->maxz, &l->maxm});
  if (with_secondary(ch)) f.coordref(l->sec_coordref);
  return f.rc;
}

int CH_write_layer_list(TZ_CHANNEL* ch, int n, const _DB_LayerRecord* layers) {
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i)
    if (int rc = CH_write_layer(ch, &layers[i])) return rc;
  return 0;
}

int CH_read_layer_list(TZ_CHANNEL* ch, int n, _DB_LayerRecord* layers) {
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  int rc = 0;
  for (int i = 0; i < n && !tze_channel::broken(rc); ++i) tze_channel::keep_first(rc, CH_read_layer(ch, &layers[i]));
  return rc;
}
}
