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

// A point layer on table.column in degrees (a millionth of a degree the system unit, no secondary reference),
// made by client c: the layer request's answer.
inline int create_point_layer(TZ_CONNECTION* c, const char* table, const char* column) {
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
  rec.minx = -180, rec.miny = -90, rec.maxx = 180, rec.maxy = 90;
  rec.minz = rec.minm = 9.999e35;
  rec.maxz = rec.maxm = -9.999e35;
  rec.minimum_id = 1;
  cr->falsex = -400, cr->falsey = -400, cr->xyunits = 1e6, cr->zunits = cr->munits = 1;
  std::strcpy(cr->srtext, "EPSG:4326");
  sec->flags = 0x10;  // no secondary reference
  const int rc = TZ_layer_create(c, &rec, 0, 0);
  HxCoordRefFree(cr);
  HxCoordRefFree(sec);
  return rc;
}

}  // namespace pelmar::testing
