// query_results.cpp: the result columns of a set-up stream and the shape columns' descriptions.
#include "services/query_results.h"

#include "core/db_stream.h"
#include "core/layer_record.h"
#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

constexpr int kSecondReferenceRelease = 89103;

bool is_shape_type(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }

int write_shape_column(TZ_CHANNEL* ch, const _DB_LayerRecord* layer, bool second) {
  static const HxCoordRef kNone = [] {
    HxCoordRef cr{};
    cr.precision = 64;
    return cr;
  }();
  const HxCoordRef* cr = layer != nullptr && layer->coordref != nullptr
                             ? static_cast<const HxCoordRef*>(layer->coordref)
                             : &kNone;
  const int32_t mask = layer != nullptr ? layer->layer_mask : 0;
  if (CH_write_long(ch, layer != nullptr ? layer->eflags : 0) != 0) return TZE_NET_FAILURE;
  if (second && CH_write_long(ch, mask) != 0) return TZE_NET_FAILURE;
  if (CH_write_coordref(ch, cr) != 0) return TZE_NET_FAILURE;
  if (second && (mask & SV_LAYER_MASK_SECONDARY_COORDREF) != 0) {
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
      const _DB_LayerRecord* layer = s->column_layers != nullptr ? s->column_layers[i] : nullptr;
      if (int rc = write_shape_column(ch, layer, second)) return rc;
    } else if (type == 9 && raster_ids) {
      int id = 0;
      DB_stream_get_rastercolumn_id(s->db_stream, &id);
      if (CH_write_long(ch, id) != 0) return TZE_NET_FAILURE;
    }
  }
  return CH_flush(ch) == 0 ? 0 : TZE_NET_FAILURE;
}
}
