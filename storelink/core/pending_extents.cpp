// pending_extents.cpp: the layers' extents a transaction of the primary connection widened, kept until it
// commits (then written in it, through the catalogue's hook) or ends otherwise; and the widening rule that
// writing streams share for their running extent.
#include "core/pending_extents.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "core/layer_hooks.h"
#include "tze/tze_errors.h"

struct _DB_PendingExtents {
  std::vector<DB_PendingExtent> layers;
};

extern "C" {

void db_extent_reset(double extent[8], double minimum) {
  extent[0] = extent[1] = minimum;
  extent[2] = extent[3] = 0.0;
  extent[4] = extent[5] = 9.999e35;
  extent[6] = extent[7] = -9.999e35;
}

void db_extent_widen(double run[8], const double xy[4], const double zm[4]) {
  // The smaller of two bounds; a comparison with NaN takes the shape's value.
  auto lower = [](double running, double shape) { return running < shape ? running : shape; };
  auto upper = [](double running, double shape) { return running > shape ? running : shape; };
  const bool xy_empty = !(xy[0] <= xy[2] && xy[1] <= xy[3]);
  if (!xy_empty) {
    if (run[0] > run[2] || run[1] > run[3]) {
      std::memcpy(run, xy, 4 * sizeof(double));
    } else {
      run[0] = lower(run[0], xy[0]), run[1] = lower(run[1], xy[1]);
      run[2] = upper(run[2], xy[2]), run[3] = upper(run[3], xy[3]);
    }
  }
  // z and m: a range the shape has (min not above max, no NaN); 0.0 is a value like any other.
  auto range = [&](int lo, int hi) {
    double a = zm[lo], b = zm[hi];
    if (std::isnan(a) && std::isnan(b)) return;
    if (!std::isnan(a) && !std::isnan(b) && a > b) return;
    if (run[4 + lo] > run[4 + hi]) {
      run[4 + lo] = a, run[4 + hi] = b;
    } else {
      run[4 + lo] = lower(run[4 + lo], a), run[4 + hi] = upper(run[4 + hi], b);
    }
  };
  range(0, 2);
  range(1, 3);
}

int db_pending_extent_widen(_DB_InstanceRecord* conn, int layer_id, const double xy[4], const double zm[4]) {
  if (conn == nullptr || layer_id == 0) return 0;
  try {
    if (conn->pending_extents == nullptr) conn->pending_extents = new _DB_PendingExtents;
    std::vector<DB_PendingExtent>& layers = conn->pending_extents->layers;
    DB_PendingExtent* entry = nullptr;
    for (DB_PendingExtent& p : layers)
      if (p.layer_id == layer_id) entry = &p;
    if (entry == nullptr) {
      entry = &layers.emplace_back();
      entry->layer_id = layer_id;
      db_extent_reset(entry->extent, 9.223372036854775808e18);
    }
    db_extent_widen(entry->extent, xy, zm);
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
  return 0;
}

int db_pending_extents_write(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->pending_extents == nullptr || conn->pending_extents->layers.empty()) return 0;
  int status = db_hook_write_pending_extents(conn);
  db_pending_extents_drop(conn);
  return status;
}

void db_pending_extents_drop(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->pending_extents;
  conn->pending_extents = nullptr;
}

const DB_PendingExtent* db_pending_extents(_DB_InstanceRecord* conn, int* count) {
  *count = 0;
  if (conn == nullptr || conn->pending_extents == nullptr || conn->pending_extents->layers.empty()) return nullptr;
  *count = int(conn->pending_extents->layers.size());
  return conn->pending_extents->layers.data();
}

}  // extern "C"
