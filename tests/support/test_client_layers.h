// test_client_layers.h: layers made through a client's layer request, for whole-system tests.
#pragma once

#include <cstring>

#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// A layer record to read into, with its own references.
struct LayerOut {
  _DB_LayerRecord rec{};
  HxCoordRef* cr = nullptr;
  HxCoordRef* sec = nullptr;
  LayerOut() {
    HxCoordRefCreate(&cr);
    HxCoordRefCreate(&sec);
    rec.coordref = cr;
    rec.sec_coordref = sec;
  }
  ~LayerOut() {
    HxCoordRefFree(cr);
    HxCoordRefFree(sec);
  }
};

// The reference and extent of a point layer: by default degrees, a millionth of a degree the system unit.
struct PointLayerRef {
  const char* srtext = "EPSG:4326";
  double falsex = -400, falsey = -400, xyunits = 1e6;
  double minx = -180, miny = -90, maxx = 180, maxy = 90;
};

// A point layer on table.column in the reference `ref` (no secondary reference), made by client c: the layer
// request's answer.
inline int create_point_layer(TZ_CONNECTION* c, const char* table, const char* column, const PointLayerRef& ref = {}) {
  _DB_LayerRecord rec{};
  HxCoordRef *cr = nullptr, *sec = nullptr;
  if (int rc = HxCoordRefCreate(&cr)) return rc;
  if (int rc = HxCoordRefCreate(&sec)) {
    HxCoordRefFree(cr);
    return rc;
  }
  rec.coordref = cr;
  rec.sec_coordref = sec;
  TZS_utf8_to_wstr(rec.table_name, TZ_LAYER_TABLE_LEN, table);
  TZS_utf8_to_wstr(rec.spatial_column, TZ_LAYER_COLUMN_LEN, column);
  rec.eflags = 0x2;  // points
  rec.minx = ref.minx, rec.miny = ref.miny, rec.maxx = ref.maxx, rec.maxy = ref.maxy;
  rec.minz = rec.minm = 9.999e35;
  rec.maxz = rec.maxm = -9.999e35;
  rec.minimum_id = 1;
  cr->falsex = ref.falsex, cr->falsey = ref.falsey, cr->xyunits = ref.xyunits, cr->zunits = cr->munits = 1;
  std::strncpy(cr->srtext, ref.srtext, sizeof cr->srtext - 1);
  sec->flags = 0x10;  // no secondary reference
  const int rc = TZ_layer_create(c, &rec, 0, 0);
  HxCoordRefFree(cr);
  HxCoordRefFree(sec);
  return rc;
}

}  // namespace pelmar::testing
