// edge_reverse.cpp: EdgeACG's reverse search: the street nearest to a point, or the streets that meet at the
// junction nearest to it, walked through the library's shape and chain requests over a rectangle.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "locator/edge_acg.h"
#include "locator/geometry.h"

namespace {

// A query fills the object's chain list and its one reverse shape, and the candidate calls then
// read that list entry by entry. The search turns point and tolerance into a rectangle in
// millionths of a degree, reads shapes and chains from two parallel library requests, and hands
// each pair whose bounds touch the rectangle to a street or junction step. The street step
// overwrites one prepared list slot, while the junction step rebuilds the list whenever a nearer
// end turns up. A query must therefore come before the candidate calls, and a new one discards the
// former results.
EdgeACG* self_of(IReverseACG* p) { return addrfind::object_of<EdgeACG, 1>(p); }

// State of one search, shared by the record loop and the two step functions.
struct ReverseSearchData {
  LE_POINT query;
  // Set by the library for each segment and not freed here; tz_points receives the same points in
  // degrees.
  EdgeIntPoint* lib_points;
  LE_POINT* tz_points;
  int32_t num_points;
  EDGEStreetChain chain;
  EdgeIntPoint top_left, bottom_right;
  double best_distance;
  double chain_distance;
  double cos_lat;
  LE_POINT nearest_end;
};

// Top is the larger y, since latitude grows upward. With x -117.2, y 34 and tolerance 0.001, left
// is -117201000, right -117199000, top 34001000 and bottom 33999000. At the size of such
// longitudes a float steps by 8 units, so edges can shift by a few millionths.
void point_and_tolerance_to_rect(LE_POINT p, double tolerance, EdgeRect* r) {
  r->left = static_cast<float>((p.x - tolerance) * 1000000.0);
  r->top = static_cast<float>((p.y + tolerance) * 1000000.0);
  r->right = static_cast<float>((p.x + tolerance) * 1000000.0);
  r->bottom = static_cast<float>((p.y - tolerance) * 1000000.0);
}

// Drops the fraction toward zero (-3.7 gives -3) and pins values at the int32 limits, because
// casting an out-of-range floating value to an integer is undefined in C++.
int32_t float_to_int(float v) {
  double t = std::trunc(static_cast<double>(v));
  if (t >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (t <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(t);
}

void rect_to_corner_points(const EdgeRect* r, EdgeIntPoint* top_left, EdgeIntPoint* bottom_right) {
  *top_left = EdgeIntPoint{float_to_int(r->left), float_to_int(r->top)};
  *bottom_right = EdgeIntPoint{float_to_int(r->right), float_to_int(r->bottom)};
}

void int_point_to_point(EdgeIntPoint ip, LE_POINT* p) { *p = LE_POINT{ip.x * 0.000001, ip.y * 0.000001}; }

// Widens the box just enough to hold p. The tests are independent because the first point of an
// empty, inverted box has to set all four sides.
void update_bounds(EdgeIntPoint p, EdgeIntPoint* top_left, EdgeIntPoint* bottom_right) {
  if (p.x < top_left->x) top_left->x = p.x;
  if (p.y > top_left->y) top_left->y = p.y;
  if (p.x > bottom_right->x) bottom_right->x = p.x;
  if (p.y < bottom_right->y) bottom_right->y = p.y;
}

// True unless one box lies wholly to one side of the other; boxes that share just an edge or a
// corner still count as meeting.
bool rects_intersect(EdgeIntPoint tl_a, EdgeIntPoint br_a, EdgeIntPoint tl_b, EdgeIntPoint br_b) {
  return !(br_a.x < tl_b.x || tl_a.x > br_b.x || br_a.y > tl_b.y || tl_a.y < br_b.y);
}

// The list owns the copy once ListAdd succeeds, and EDGEStreetChainListDeleteElt frees it later;
// if ListAdd fails, the copy is freed here.
int append_chain_copy(List* list, const EDGEStreetChain& chain) {
  auto* copy = static_cast<EDGEStreetChain*>(std::calloc(1, sizeof(EDGEStreetChain)));
  if (copy == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "chain copy");
  *copy = chain;
  if (ListAdd(list, copy) != 0) {
    std::free(copy);
    return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(rev_chain_list, chain)");
  }
  return 0;
}

// The street step: the chain becomes the best one when one of its pieces is strictly nearer than all before.
int process_rec(EdgeACG* self, ReverseSearchData* sd) {
  for (int32_t i = 1; i < sd->num_points; ++i) {
    double d = dist_to_seg(sd->query, sd->tz_points[i - 1], sd->tz_points[i], 0.0, sd->cos_lat, nullptr, nullptr,
                           nullptr);
    // chain_distance is not reset between chains, so it is a running minimum. With chains at 5, 7
    // and 3, the second leaves it at 5 and fails the strict test below, and the third replaces the
    // first. A chain of one point has no piece and is not chosen.
    if (d < sd->chain_distance) sd->chain_distance = d;
  }
  if (sd->chain_distance < sd->best_distance) {
    sd->best_distance = sd->chain_distance;
    int32_t start = 0;
    int rc = LE_shape_generate_line(sd->num_points, 1, &start, sd->tz_points, nullptr, nullptr, self->rev_shape);
    // When no line can be made of the points, the first point stands in as the shape; the search
    // fails only if that fails too.
    if (rc != 0) rc = LE_shape_generate_point(1, sd->tz_points, nullptr, nullptr, self->rev_shape);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_generate_line(num_points, 1, 0, points, NULL, NULL, rev_shape)");
    // Slot 0 is the blank chain EdgeACG_reverse_query added, overwritten in place so that a street
    // query keeps a single entry.
    auto* best = static_cast<EDGEStreetChain*>(ListGet(self->rev_chain_list, 0));
    if (best != nullptr) *best = sd->chain;
  }
  return 0;
}

// The junction step: every chain with an end at the nearest end point so far.
int process_rec_intsec(EdgeACG* self, ReverseSearchData* sd) {
  int32_t ends[2] = {0, sd->num_points - 1};
  int n_ends = sd->num_points > 1 ? 2 : 1;  // a single point is looked at once
  for (int k = 0; k < n_ends; ++k) {
    LE_POINT e = sd->tz_points[ends[k]];
    // Exact comparison of doubles works because equal integer coordinates convert to equal
    // degrees. A chain that both starts and ends at the junction is added once for each end.
    if (e.x == sd->nearest_end.x && e.y == sd->nearest_end.y) {
      int rc = append_chain_copy(self->rev_chain_list, sd->chain);
      if (rc != 0) return rc;
      continue;
    }
    double d = dist(sd->query, e);
    if (d < sd->best_distance) {
      sd->best_distance = d;
      sd->nearest_end = e;
      int rc = LE_shape_generate_point(1, &e, nullptr, nullptr, self->rev_shape);
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_generate_point(1, end, NULL, NULL, rev_shape)");
      // The chains gathered so far meet at a farther junction, so they go before this one is
      // added. An end at equal distance but another place does not displace the first.
      ListRemoveAll(self->rev_chain_list);
      rc = append_chain_copy(self->rev_chain_list, sd->chain);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Runs the whole search and leaves its result in rev_shape and rev_chain_list. After the requests
// start, failures fall through to the common clean-up instead of returning.
int find_closest(EdgeACG* self, double x, double y, double tolerance, int32_t intersection) {
  const EDGELibrary* lib = self->edge_lib;
  int32_t max_points = lib->EDGEGetMaxPointsPerShape(self->edge);
  LE_POINT local[EDGE_REVERSE_WORK_POINTS];
  ReverseSearchData sd;
  std::memset(&sd, 0, sizeof sd);
  sd.tz_points = local;
  // The stack array serves the usual case; the heap is used only when the library's longest shape
  // would not fit.
  if (max_points > EDGE_REVERSE_WORK_POINTS) {
    sd.tz_points = static_cast<LE_POINT*>(std::malloc(sizeof(LE_POINT) * static_cast<size_t>(max_points)));
    if (sd.tz_points == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "reverse search points");
  }
  int32_t capacity = max_points > EDGE_REVERSE_WORK_POINTS ? max_points : EDGE_REVERSE_WORK_POINTS;
  sd.query = LE_POINT{x, y};
  EdgeRect rect;
  point_and_tolerance_to_rect(sd.query, tolerance, &rect);
  rect_to_corner_points(&rect, &sd.top_left, &sd.bottom_right);
  sd.best_distance = DBL_MAX;
  sd.chain_distance = DBL_MAX;
  sd.cos_lat = std::cos(y * M_PI / 180.0);
  // No real point can equal this start value, as int32 millionths reach only about 2147 degrees.
  sd.nearest_end = LE_POINT{DBL_MAX, DBL_MAX};
  void* shape_req = nullptr;
  void* chain_req = nullptr;
  bool shape_started = false, chain_started = false;
  int rc = lib->EDGEShapeReqStart(self->edge, &shape_req, &rect);
  if (rc != 0) {
    LE_FAIL_CALL(rc, "EDGEShapeReqStart(edge, &request, rect)");
  } else {
    shape_started = true;
    rc = lib->EDGEChainReqStart(self->edge, &chain_req, &rect);
    if (rc != 0)
      LE_FAIL_CALL(rc, "EDGEChainReqStart(edge, &request, rect)");
    else
      chain_started = true;
  }
  while (rc == 0) {
    // An inverted, empty box, so that the first point becomes all four of its sides.
    EdgeIntPoint tl{INT32_MAX, INT32_MIN}, br{INT32_MIN, INT32_MAX};
    int32_t count = 0;
    lib->EDGEShapeReqGetSegment(self->edge, shape_req, &sd.lib_points, &count);
    if (count <= 0) break;
    // Shape and chain requests advance in step, one chain for each shape. Both are read before any
    // record is skipped, or later shapes would be paired with the wrong chains.
    if (lib->EDGEChainReqGetSegment(self->edge, chain_req, &sd.chain) != 0) break;
    if (count > capacity) count = capacity;  // the library's own maximum bounds every segment
    sd.num_points = count;
    // A junction search needs only the two ends: for 5 points the step is 4 and indexes 0 and 4
    // are converted, leaving the middle entries of tz_points unset for this record. A single point
    // keeps step 1, since a step of 0 would never end the loop.
    int32_t step = intersection ? (count > 1 ? count - 1 : 1) : 1;
    for (int32_t i = 0; i < count; i += step) {
      int_point_to_point(sd.lib_points[i], &sd.tz_points[i]);
      update_bounds(sd.lib_points[i], &tl, &br);
    }
    if (!rects_intersect(tl, br, sd.top_left, sd.bottom_right)) continue;
    rc = intersection ? process_rec_intsec(self, &sd) : process_rec(self, &sd);
  }
  // The loop also stops when a segment cannot be read, so the library's error state tells a
  // failure from the plain end of the data.
  if (rc == 0 && lib->EDGEGetError(self->edge) != 0) rc = -1;
  if (rc != 0) {
    char message[EDGE_MESSAGE_SIZE] = "";
    lib->EDGEGetErrorMessage(self->edge, message, sizeof message);
    LE_FAIL_INFO(-1, "reverse search of the street-network data", message);
  }
  if (sd.tz_points != local) std::free(sd.tz_points);
  if (shape_started) lib->EDGEShapeReqStop(self->edge, &shape_req);
  if (chain_started) lib->EDGEChainReqStop(self->edge, &chain_req);
  return rc;
}

}  // namespace

// Matches the calloc in append_chain_copy.
void EDGEStreetChainListDeleteElt(void* chain, int) { std::free(chain); }

// Prepares the list, loads the data if need be, then searches. Finding nothing is not an error:
// the call returns 0 and the list is left empty.
int EdgeACG_reverse_query(IReverseACG* p, double x, double y, double tolerance, int32_t intersection, void*) {
  return addrfind::guarded("EdgeACG_reverse_query", [&]() -> int {
    EdgeACG* self = self_of(p);
    if (self->rev_chain_list != nullptr) {
      ListRemoveAll(self->rev_chain_list);
      ListReset(self->rev_chain_list);
    } else {
      self->rev_chain_list = ListBasicNew(EDGEStreetChainListDeleteElt, nullptr);
      if (self->rev_chain_list == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "rev_chain_list");
    }
    if (!intersection) {
      // The slot of the best chain: blank until a street is found.
      EDGEStreetChain blank;
      std::memset(&blank, 0, sizeof blank);
      int rc = append_chain_copy(self->rev_chain_list, blank);
      if (rc != 0) return rc;
    }
    int rc = edge_acg_check_load(self);
    if (rc != 0) return rc;
    // Clears the previous query's shape; a shape still nil after a street search is the sign that
    // no street was found.
    rc = LE_shape_make_nil(self->rev_shape);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_make_nil(rev_shape)");
    rc = find_closest(self, x, y, tolerance, intersection);
    // No street within the distance searched: no candidate, rather than a blank street at no place.
    if (rc == 0 && !intersection && LE_shape_is_nil(self->rev_shape)) {
      ListRemoveAll(self->rev_chain_list);
      ListReset(self->rev_chain_list);
    }
    return rc;
  });
}

// Hands out one chain per call until LE_FINISHED. The candidate text lives in the object and is
// overwritten by the next call, so the caller must not free it and should copy what it keeps.
int EdgeACG_get_next_reverse_candidate(IReverseACG* p, char** candidate, LE_SHAPE* shape, int32_t* reference_id) {
  if (candidate == nullptr || shape == nullptr || reference_id == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "candidate, shape, reference_id != NULL");
  EdgeACG* self = self_of(p);
  if (self->rev_chain_list == nullptr) return LE_FINISHED;
  auto* chain = static_cast<EDGEStreetChain*>(ListGetNext(self->rev_chain_list));
  if (chain == nullptr) return LE_FINISHED;
  // Every chain of a junction gets a copy of the same point, as the object holds one shape per
  // query.
  int rc = LE_shape_duplicate(self->rev_shape, shape);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_duplicate(rev_shape, shape)");
  const unsigned char* b = chain->bytes;
  int32_t fid = 0, ranges[4] = {0, 0, 0, 0}, zip1 = 0, zip2 = 0;
  // The record is raw bytes, and memcpy reads the numbers whatever their alignment.
  std::memcpy(&fid, b + EDGE_CHAIN_FID, 4);
  std::memcpy(ranges, b + EDGE_CHAIN_RANGES, 16);
  std::memcpy(&zip1, b + EDGE_CHAIN_ZIP1, 4);
  std::memcpy(&zip2, b + EDGE_CHAIN_ZIP2, 4);
  // Texts cut to their columns (each NUL-bounded within its room in the record) and ZIPs to five digits, so that
  // the candidate stays 200 characters whatever the library holds; int32 numbers always fit their 12 columns.
  struct Field {
    int offset, room;
    char text[40];
  } f[] = {{EDGE_CHAIN_PD, 4, ""},     {EDGE_CHAIN_PT, 12, ""},    {EDGE_CHAIN_SN, 32, ""},
           {EDGE_CHAIN_ST, 8, ""},     {EDGE_CHAIN_SD, 84, ""},    {EDGE_CHAIN_CITY1, 28, ""},
           {EDGE_CHAIN_CITY2, 28, ""}, {EDGE_CHAIN_STATE, 4, ""}};
  // Reading stops at a NUL or after room bytes, so an unterminated field does not run into the
  // next. At most 39 characters are kept, which covers the widest column, 32.
  for (Field& x : f) std::snprintf(x.text, sizeof x.text, "%.*s", x.room, reinterpret_cast<const char*>(b + x.offset));
  // Five digits at most keep the columns in place: -1 becomes 00000 and 123456 becomes 99999.
  auto zip = [](int32_t v) { return static_cast<long>(v < 0 ? 0 : v > 99999 ? 99999 : v); };
  char line[EDGE_ADDR_CAND_SIZE + 64];
  // The widths add up to 200: four numbers take 48, the five name parts 56, the two cities 56,
  // each ZIP with its gap 12, the state 4 and the id 12.
  std::snprintf(line, sizeof line,
                "%12ld%12ld%12ld%12ld%-4.4s%-8.8s%-32.32s%-8.8s%-4.4s"
                "%-28.28s%-28.28s%05ld       %05ld       %-4.4s%-12ld",
                static_cast<long>(ranges[0]), static_cast<long>(ranges[1]), static_cast<long>(ranges[2]),
                static_cast<long>(ranges[3]), f[0].text, f[1].text, f[2].text, f[3].text, f[4].text, f[5].text,
                f[6].text, zip(zip1), zip(zip2), f[7].text, static_cast<long>(fid));
  std::memset(self->rev_candidate, 0, EDGE_ADDR_CAND_SIZE);
  std::memcpy(self->rev_candidate, line, 200);
  edge_blank_missing_zips(self->rev_candidate, 0);
  *reference_id = fid;
  *candidate = self->rev_candidate;
  return 0;
}

// Nothing is released here; the chain list and shape stay with the object for the next query to
// reuse.
int EdgeACG_close_reverse_query_result(IReverseACG*) { return 0; }
