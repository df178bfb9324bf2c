// query_results.cpp: the result columns of a set-up stream and the shape columns' descriptions.
#include "services/query_results.h"

#include "core/db_stream.h"
#include "core/layer_record.h"
#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Both replies make two passes over the stream's columns: the definitions go out first, then the
// extra values of each shape column in the same column order, so a reader needs the definitions to
// know which columns have extras. write_shape_column serves both; the query reply lets the
// client's release decide on the mask word and secondary reference, while the write reply leaves
// them out. A failed write ends the reply before the flush.
constexpr int kSecondReferenceRelease = 89103;

bool is_shape_type(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }

int write_shape_column(TZ_CHANNEL* ch, const _DB_LayerRecord* layer, bool second, int32_t eflags) {
  static const HxCoordRef kNone = [] {
    HxCoordRef cr{};
    cr.precision = 64;
    return cr;
  }();
  const HxCoordRef* cr = layer != nullptr && layer->coordref != nullptr
                             ? static_cast<const HxCoordRef*>(layer->coordref)
                             : &kNone;
  // A missing layer gives mask 0, so the secondary branch below never dereferences a null layer.
  const int32_t mask = layer != nullptr ? layer->layer_mask : 0;
  if (CH_write_long(ch, eflags) != 0) return TZE_NET_FAILURE;
  if (second && CH_write_long(ch, mask) != 0) return TZE_NET_FAILURE;
  if (CH_write_coordref(ch, cr) != 0) return TZE_NET_FAILURE;
  if (second && (mask & SV_LAYER_MASK_SECONDARY_COORDREF) != 0) {
    // The mask already sent has announced a second reference, so one must follow even when the
    // layer has none of its own.
    const auto* sec = layer->sec_coordref != nullptr ? static_cast<const HxCoordRef*>(layer->sec_coordref) : cr;
    if (CH_write_coordref(ch, sec) != 0) return TZE_NET_FAILURE;
  }
  return 0;
}

}  // namespace

extern "C" {

int send_query_results(TZ_CHANNEL* ch, _SV_StreamRecord* s, int raster_ids) {
  if (CH_write_long(ch, s->column_count) != 0) return TZE_NET_FAILURE;
  for (int i = 0; i < s->column_count; ++i) {
    if (CH_write_column_def(ch, &s->columns[i]) != 0) return TZE_NET_FAILURE;
  }
  const bool second = s->owner->client_release >= kSecondReferenceRelease;
  for (int i = 0; i < s->column_count; ++i) {
    const int32_t type = s->columns[i].type;
    if (is_shape_type(type)) {
      // The layer array runs parallel to the columns; the whole array or a single entry may be
      // null.
      const _DB_LayerRecord* layer = s->column_layers != nullptr ? s->column_layers[i] : nullptr;
      if (int rc = write_shape_column(ch, layer, second, layer != nullptr ? layer->eflags : 0)) return rc;
    } else if (type == 9 && raster_ids) {
      int id = 0;
      DB_stream_get_rastercolumn_id(s->db_stream, &id);
      if (CH_write_long(ch, id) != 0) return TZE_NET_FAILURE;
    }
  }
  return CH_flush(ch) == 0 ? 0 : TZE_NET_FAILURE;
}

int send_write_columns(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (CH_write_long(ch, s->column_count) != 0) return TZE_NET_FAILURE;
  for (int i = 0; i < s->column_count; ++i) {
    if (CH_write_column_def(ch, &s->columns[i]) != 0) return TZE_NET_FAILURE;
  }
  for (int i = 0; i < s->column_count; ++i) {
    if (!is_shape_type(s->columns[i].type)) continue;
    _DB_LayerRecord* layer = s->column_layers != nullptr ? s->column_layers[i] : nullptr;
    int32_t eflags = layer != nullptr ? layer->eflags : 0;
    // The layer's precision follows the connection's DEFAULTPRECISION where the layer lets it.
    if (layer != nullptr && (layer->layer_mask & SV_LAYER_MASK_PRECISION) != 0) {
      // With flags 0x3, a default precision of 64 gives 0x83; with flags 0x83, any other precision
      // gives 0x3.
      eflags = s->owner->default_precision == 64 ? (eflags | SV_LAYER_PRECISION_FLAG) : (eflags & ~SV_LAYER_PRECISION_FLAG);
      // The result is stored in the layer record too, so a later reply using that record sends the
      // same flag.
      layer->eflags = eflags;
    }
    if (int rc = write_shape_column(ch, layer, false, eflags)) return rc;
  }
  return CH_flush(ch) == 0 ? 0 : TZE_NET_FAILURE;
}
}
