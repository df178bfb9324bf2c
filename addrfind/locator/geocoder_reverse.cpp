// geocoder_reverse.cpp: ZOLKGeocoder's reverse side: the candidate generator's features near a point turned into one
// address text per input field and a result point: where along the feature the point falls (after the end cut),
// on which side, moved off the centre line, and two streets joined into an intersection.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "locator/geocoder.h"
#include "locator/geometry.h"
#include "zolkmt/zolkmt.h"

namespace {

bool is_xx(const ZOLKGeocoder* g, int i) { return i < g->NumMKeyFields && STRICMP(g->MKeyFields[i], "XX") == 0; }

// Cuts q percent of the line's length off each end, in place (the cut never passes the middle).
int apply_squeeze(LE_SHAPE* shape, double q, int geographic) {
  double s = std::clamp(q * 0.01, 0.0, 0.5);
  if (s <= 0.0) return 0;
  ShapeWork w;
  int rc = shape_work_read(shape, &w, 1);
  if (rc != 0) return LE_FAIL_CALL(rc, "shape_work_read(shape, &w, TRUE)");
  if (w.num_points < 2) {
    shape_work_free(&w);
    return 0;
  }
  double k = geographic ? std::cos((w.points[0].y + w.points[w.num_points - 1].y) * 0.5 * M_PI / 180.0) : 1.0;
  double total = arc_get_length(w.num_paths, w.path_starts, w.num_points, w.points, k);
  if (total == 0.0) {
    shape_work_free(&w);
    return 0;
  }
  double c0 = total * s, c1 = total * (1.0 - s), d = 0.0;
  int32_t first = -1, last = -1, first_path = 0, last_path = w.num_paths - 1;
  for (int32_t p = 0; p < w.num_paths && last < 0; ++p) {
    int32_t begin = w.path_starts[p];
    int32_t end = p + 1 < w.num_paths ? w.path_starts[p + 1] : w.num_points;
    for (int32_t i = begin + 1; i < end; ++i) {
      LE_POINT a = w.points[i - 1], b = w.points[i];
      double dx = b.x - a.x, dy = b.y - a.y;
      double za = w.z != nullptr ? w.z[i - 1] : 0.0, zb = w.z != nullptr ? w.z[i] : 0.0;
      double len = std::sqrt(dx * k * dx * k + dy * dy);
      d += len;
      if (len <= 0.0) continue;
      if (first < 0 && d >= c0) {
        double t = (d - c0) / len;
        w.points[i - 1] = LE_POINT{b.x - t * dx, b.y - t * dy};
        if (w.z != nullptr) w.z[i - 1] = zb - t * (zb - za);
        first = i - 1;
        first_path = p;
      }
      if (first >= 0 && d >= c1) {
        double t = (d - c1) / len;
        w.points[i] = LE_POINT{b.x - t * dx, b.y - t * dy};
        if (w.z != nullptr) w.z[i] = zb - t * (zb - za);
        last = i;
        last_path = p;
        break;
      }
    }
  }
  if (first < 0) first = w.num_points - 1;
  if (last < 0) last = w.num_points - 1;
  int32_t n = last - first + 1;
  int32_t parts = last_path - first_path + 1;
  std::vector<int32_t> starts(static_cast<size_t>(parts));
  for (int32_t p = 0; p < parts; ++p) {
    // Starts re-based onto the kept vertices.
    int32_t start = w.path_starts[first_path + p] - first;
    starts[static_cast<size_t>(p)] = start < 0 ? 0 : start;
  }
  rc = LE_shape_generate_line(n, parts, starts.data(), w.points + first, w.z != nullptr ? w.z + first : nullptr,
                              nullptr, shape);
  shape_work_free(&w);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_generate_line(kept points, ..., shape)");
  return 0;
}

int read_point(LE_SHAPE* shape, LE_POINT* p) {
  int32_t n = 1;
  LE_POINT pts[1];
  int rc = LE_shape_get_points(shape, 0, 0, &n, pts, nullptr, nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_points(shape, 0, 0, &n, point, NULL, NULL)");
  *p = pts[0];
  return 0;
}

int format_for_input_field(ZOLKGeocoder* g, const char* candidate, int i, int side, double* position,
                           double* offset, char* out, int size) {
  const char* format = g->ReverseFMT[0];
  if (side == SIDE_LEFT) {
    format = g->ReverseFMT[1];
    *offset = g->Pref.OffsetRefUnits;
  } else if (side == SIDE_RIGHT) {
    format = g->ReverseFMT[2];
    *offset = -g->Pref.OffsetRefUnits;
  }
  if (g->ReverseIntersection) side = SIDE_LEFT;
  out[0] = '\0';
  if (is_xx(g, i) && format != nullptr) {
    Buffer buffer;
    Buffer_init(&buffer);
    int rc = _ZOLKGeocoder_format_reverse_candidate(g, candidate, position, side, format, &buffer);
    if (rc == 0) estrncpy(out, Buffer_get(&buffer), size);
    Buffer_done(&buffer);
    if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_format_reverse_candidate(g, ..., template, buffer)");
    return 0;
  }
  // An input without its match-key field gets no text.
  if (i >= g->NumMKeyFields) return 0;
  if (g->ReverseIntersection && g->ReverseStreetRecords)
    return _ZOLKGeocoder_format_street_record(g, candidate, g->MKeyFields[i], out, size);
  return _ZOLKGeocoder_format_candidate_default(g, g->ReverseIntersection, candidate, position, side,
                                                g->MKeyFields[i], out, size);
}

// The texts of every input field and the result shape from `candidate`, whose shape is in RevResultShape: where
// along it the search point falls, on which side, and the point moved off the centre line there.
int result_from(ZOLKGeocoder* g, const char* candidate, LE_SHAPE* shape) {
  double position = 0.0;
  int side = SIDE_NONE;
  bool is_point = LE_shape_is_point(g->RevResultShape) != 0;
  bool is_nil = LE_shape_is_nil(g->RevResultShape) != 0;
  int rc = 0;
  if (!is_point && !is_nil) {
    LE_POINT p{};
    rc = read_point(g->RevShape, &p);
    if (rc != 0) return rc;
    rc = apply_squeeze(g->RevResultShape, g->Pref.Squeeze, g->Pref.UseGeoOffset);
    if (rc != 0) return LE_FAIL_CALL(rc, "apply_squeeze(RevResultShape, Squeeze, UseGeoOffset)");
    double d = 0.0;
    rc = dist_to_polyline(&g->Pref, p, g->RevResultShape, &d, nullptr, &position, nullptr, &side);
    if (rc != 0) return LE_FAIL_CALL(rc, "dist_to_polyline(Pref, point, RevResultShape, ...)");
  }
  double offset = 0.0;
  for (int i = 0; i < g->NumDefaultInputFields; ++i) {
    auto* buf = static_cast<char*>(ListGet(g->ReverseAddressStrings, i));
    rc = format_for_input_field(g, candidate, i, side, &position, &offset, buf, g->DefaultInputFieldSizes[i] + 1);
    if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_reverse_format_for_input_field(g, i, ...)");
  }
  if (shape != nullptr) {
    rc = LE_shape_duplicate(g->RevResultShape, shape);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_duplicate(RevResultShape, shape)");
    if (!g->ReverseIntersection && !is_point && !is_nil) {
      LE_POINT pt{};
      double z = 0.0;
      rc = arc_calc_along(g->RevResultShape, &pt, &z, offset, position, g->Pref.UnitFactor, g->Pref.UseGeoOffset);
      if (rc != 0) return LE_FAIL_CALL(rc, "arc_calc_along(RevResultShape, &point, &z, offset, position, ...)");
      bool with_z = LE_shape_is_3D(g->RevResultShape) != 0;
      rc = LE_shape_generate_point(1, &pt, with_z ? &z : nullptr, nullptr, shape);
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_generate_point(1, point, z, NULL, shape)");
    }
  }
  return 0;
}

// Every candidate of the junction query, kept once per street (its first candidate, under the street's "XX" text as
// a second street is written: side left, position and offset 0). Names compare without regard to case.
int read_junction(ZOLKGeocoder* g, ReverseJunction* j) {
  int16_t len_addr = 0, len_int = 0;
  int rc = IACG_return_candidate_len(g->ACG, 0, &len_addr);
  if (rc == 0) rc = IACG_return_candidate_len(g->ACG, 1, &len_int);
  if (rc != 0) return LE_FAIL_CALL(rc, "IACG_return_candidate_len(ACG, intersection, &length)");
  const size_t layout = static_cast<size_t>(std::max<int16_t>({len_addr, len_int, 0}));
  const int size = g->DefaultInputFieldSizes[g->MKeyXXInd];
  std::vector<char> text(static_cast<size_t>(size) + 1, '\0');
  std::vector<std::string> upper;  // the kept names upper-cased
  bool any = false;                // a candidate was seen (a record without a name answers only when nothing else)
  for (;;) {
    LE_SHAPE* scratch = nullptr;
    rc = LE_shape_create(g->LeInstance, nullptr, &scratch);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_create(instance, NULL, &scratch)");
    char* candidate = nullptr;
    int32_t ref = 0;
    rc = IReverseACG_get_next_reverse_candidate(g->RevACG, &candidate, scratch, &ref);
    if (rc != 0) {
      LE_shape_free(scratch);
      if (rc == LE_FINISHED) return 0;
      return LE_FAIL_CALL(rc, "IReverseACG_get_next_reverse_candidate(RevACG, &candidate, scratch, &ref)");
    }
    double position = 0.0, offset = 0.0;
    rc = format_for_input_field(g, candidate, g->MKeyXXInd, SIDE_LEFT, &position, &offset, text.data(), size + 1);
    if (rc != 0) {
      LE_shape_free(scratch);
      return rc;
    }
    char key[512];
    ZOLK_strUpper(text.data(), key, sizeof key);
    const bool named = text[0] != '\0';
    const bool is_new = named ? std::find(upper.begin(), upper.end(), key) == upper.end() : !any;
    if (named && !j->streets.empty() && j->streets[0].name.empty()) {
      // A named street takes the place of a record without a name.
      LE_shape_free(j->streets[0].shape);
      j->streets.clear();
    }
    any = true;
    if (!is_new) {
      LE_shape_free(scratch);
      continue;
    }
    ReverseJunction::Street street;
    street.candidate.assign(candidate, strnlen(candidate, layout));
    street.candidate.resize(layout, '\0');
    street.shape = scratch;
    street.name = text.data();
    j->streets.push_back(std::move(street));
    if (named) upper.emplace_back(key);
  }
}

// One result of a junction query: the next pair of streets that meet at its node, each pair once; a node that one
// street alone reaches (a dead end) is answered by that street.
int junction_result(ZOLKGeocoder* g, LE_SHAPE* shape) {
  if (g->ReverseJunctionStreets == nullptr) g->ReverseJunctionStreets = new ReverseJunction();
  ReverseJunction& j = *g->ReverseJunctionStreets;
  if (!j.read) {
    int rc = read_junction(g, &j);
    j.read = true;
    if (rc != 0) {
      // Nothing of a node read in part is answered: a later call finds the query used up.
      for (ReverseJunction::Street& s : j.streets) LE_shape_free(s.shape);
      j.streets.clear();
      return rc;
    }
  }
  const size_t n = j.streets.size();
  if (n == 0 || j.first + 1 >= std::max<size_t>(n, 2)) return LE_FINISHED;
  const ReverseJunction::Street& a = j.streets[j.first];
  int rc = LE_shape_duplicate(a.shape, g->RevResultShape);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_duplicate(street's shape, RevResultShape)");
  rc = result_from(g, a.candidate.data(), shape);
  if (rc != 0) return rc;
  if (n == 1) {
    j.first = 1;
    return 0;
  }
  const std::string& second = j.streets[j.second].name;
  if (++j.second == n) j.second = ++j.first + 1;
  auto* first = static_cast<char*>(ListGet(g->ReverseAddressStrings, g->MKeyXXInd));
  std::string joined = first[0] == '\0'
                           ? second
                           : std::string(first) + " " + (g->NumIntsecConnectors > 0 ? g->IntsecConnectors[0] : "&") +
                                 " " + second;
  estrncpy(first, joined.c_str(), g->DefaultInputFieldSizes[g->MKeyXXInd] + 1);
  return 0;
}

int reverse_next_impl(ZOLKGeocoder* g, LE_SHAPE* shape, char*** texts) {
  if (texts == nullptr) return LE_FAIL(LE_INVALID_POINTER, "texts != NULL");
  if (g->RevACG == nullptr) return LE_NOT_IMPLEMENTED;
  int rc = 0;
  if (g->ReverseIntersection && g->MKeyXXInd >= 0 && g->MKeyXXInd < g->NumDefaultInputFields) {
    // A junction is the meeting of two streets at its node. The node's candidates are read whole first: taking a
    // second street from the candidates that follow the first would use up a street that meets a third one there.
    rc = junction_result(g, shape);
  } else {
    char* candidate = nullptr;
    int32_t ref = 0;
    rc = IReverseACG_get_next_reverse_candidate(g->RevACG, &candidate, g->RevResultShape, &ref);
    if (rc == 0) rc = result_from(g, candidate, shape);
  }
  if (rc != 0) return rc;
  *texts = reinterpret_cast<char**>(ListGetList(g->ReverseAddressStrings));
  return 0;
}

}  // namespace

void ReverseJunction::clear() {
  for (Street& s : streets) LE_shape_free(s.shape);
  streets.clear();
  read = false;
  first = 0;
  second = 1;
}

int ZOLKGeocoder_reverse_locate(IReverseLocate* self, LE_SHAPE* shape, int32_t intersection) {
  return addrfind::guarded("ZOLKGeocoder_reverse_locate", [&]() -> int {
    ZOLKGeocoder* g = geocoder_of(self);
    if (g->RevACG == nullptr) return LE_NOT_IMPLEMENTED;
    if (shape == nullptr || LE_shape_is_point(shape) == 0) return LE_FAIL(-1, "shape is a point");
    int rc = LE_shape_change_coordref(shape, g->Coordref, nullptr, g->RevShape);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_change_coordref(shape, Coordref, NULL, RevShape)");
    LE_POINT p{};
    rc = read_point(g->RevShape, &p);
    if (rc != 0) return rc;
    if (g->ReverseQueryOpen) IReverseACG_close_reverse_query_result(g->RevACG);
    g->ReverseQueryOpen = 1;
    if (g->ReverseJunctionStreets != nullptr) g->ReverseJunctionStreets->clear();
    double tolerance = g->ReverseDistanceRefUnits != 0.0 ? g->ReverseDistanceRefUnits : g->XYResolution;
    rc = IReverseACG_reverse_query(g->RevACG, p.x, p.y, tolerance, intersection, &g->Pref);
    if (rc != 0) return LE_FAIL_CALL(rc, "IReverseACG_reverse_query(RevACG, x, y, tolerance, intersection, Pref)");
    g->ReverseIntersection = intersection != 0;
    return 0;
  });
}

int ZOLKGeocoder_reverse_get_next_result(IReverseLocate* self, LE_SHAPE* shape, char*** texts) {
  return addrfind::guarded("ZOLKGeocoder_reverse_get_next_result",
                           [&] { return reverse_next_impl(geocoder_of(self), shape, texts); });
}
