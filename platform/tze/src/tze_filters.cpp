// tze_filters.cpp: a stream's spatial filters before and during a search: the analysis that bounds (or rules
// out) the rows a search can return, the feature specs, and the two-stage row test (envelopes, then libhx's
// exact relation). Geometry is libhx's; this file only orders the calls and reads their results.
#include "tze/tze_filters.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool envelope_method(int32_t method) { return method == HX_SM_ENVP || method == HX_SM_ENVELOPE_ONLY; }

// A truth filter of these methods holds only for a shape that meets the filter's shape. Disjoint holds for
// shapes apart, and a DE-9IM pattern may ask for that too (FF*FF****), so neither is among them.
bool needs_contact(int32_t method) { return method >= HX_SM_ENVP && method <= HX_SM_EQUALS; }

bool empty_envelope(const HxSystemEnvelope& e) { return e.minx > e.maxx || e.miny > e.maxy; }

// Signed comparisons; an empty envelope meets nothing.
bool disjoint(const int64_t c[4], const HxSystemEnvelope& f) {
  return c[0] > c[2] || c[1] > c[3] || empty_envelope(f) || c[0] > f.maxx || c[1] > f.maxy || c[2] < f.minx ||
         c[3] < f.miny;
}

int map_shape(int code) {
  return code == HX_OUT_OF_MEMORY ? TZE_OUT_OF_SVMEM : TZS_map_shape_error_to_tze(code);
}

// What the filters tell of one axis of a passing row's envelope [r0, r1]: a filter the row must meet or cover
// bounds r0 from above and r1 from below; one the row must lie in bounds them from the other side.
struct Axis {
  int64_t r0_max = kMax, r1_min = kMin;
  int64_t r0_min = kMin, r1_max = kMax;

  void meet(int64_t lo, int64_t hi) { r0_max = std::min(r0_max, hi), r1_min = std::max(r1_min, lo); }
  void cover(int64_t lo, int64_t hi) { r0_max = std::min(r0_max, lo), r1_min = std::max(r1_min, hi); }
  void inside(int64_t lo, int64_t hi) { r0_min = std::max(r0_min, lo), r1_max = std::min(r1_max, hi); }

  // Some interval r0 <= r1 satisfies every bound.
  bool possible() const { return r0_min <= r0_max && r1_min <= r1_max && r0_min <= r1_max; }

  // An interval that every possible row meets: where the rows must reach into one range, that range; where
  // they must reach across from one side to the other (filters apart on this axis), the gap they span.
  void search(int64_t* lo, int64_t* hi) const {
    if (r1_min <= r0_max) {
      *lo = std::max(r1_min, r0_min);
      *hi = std::min(r0_max, r1_max);
    } else {
      *lo = r0_max;
      *hi = r1_min;
    }
  }
};

// The stage's arguments are there: the block with its filters and specs, and, for rows to test, the rows, their
// result arrays and room for the passed ids.
bool stage_arguments(int count, const void* rows, const _DB_FilterSet* filters, int32_t** results,
                     const int32_t* passed_ids) {
  return filters != nullptr && (count <= 0 || (rows != nullptr && results != nullptr && passed_ids != nullptr)) &&
         (filters->count <= 0 || (filters->filters != nullptr && filters->specs != nullptr));
}

int64_t widen_down(int64_t v, int64_t by) { return v < kMin + by ? kMin : v - by; }
int64_t widen_up(int64_t v, int64_t by) { return v > kMax - by ? kMax : v + by; }

}  // namespace

extern "C" {

void TZS_reset_filter_analysis(_TZ_FilterAnalysis* analysis) {
  if (analysis == nullptr) return;
  analysis->envelope[0] = analysis->envelope[1] = 2147483647;
  analysis->envelope[2] = analysis->envelope[3] = -1;
  analysis->flags = 0;
  analysis->no_rows = 0;
}

int TZS_analyze_filters(int count, const _TZ_SpatialFilter* filters, int64_t grid_size,
                        _TZ_FilterAnalysis* analysis) {
  if (analysis == nullptr || (count > 0 && filters == nullptr)) return TZE_INVALID_POINTER;
  TZS_reset_filter_analysis(analysis);
  for (int i = 0; i < count; ++i) {
    const _TZ_SpatialFilter& f = filters[i];
    if (f.filter_type != TZ_FILTER_SHAPE || f.shape == nullptr || !HxSearchMethodKnown(f.method)) {
      return TZE_FILTERS_NOT_ANALYSABLE;
    }
  }
  // Envelopes are boxes, so every bound holds per axis and the axes are independent.
  Axis x, y;
  bool bounded = false;
  for (int i = 0; i < count; ++i) {
    const _TZ_SpatialFilter& f = filters[i];
    if (f.truth == 0 || !needs_contact(f.method)) continue;
    const HxSystemEnvelope& e = f.shape->envelope;
    if (empty_envelope(e)) {  // nothing meets a nil shape
      analysis->no_rows = 1;
      return 0;
    }
    bounded = true;
    x.meet(e.minx, e.maxx);
    y.meet(e.miny, e.maxy);
    if (f.method == HX_SM_WITHIN || f.method == HX_SM_EQUALS) {  // the row holds the filter
      x.cover(e.minx, e.maxx);
      y.cover(e.miny, e.maxy);
    }
    if (f.method == HX_SM_CONTAINS || f.method == HX_SM_EQUALS) {  // the filter holds the row
      x.inside(e.minx, e.maxx);
      y.inside(e.miny, e.maxy);
    }
  }
  if (!bounded) return 0;
  if (!x.possible() || !y.possible()) {
    analysis->no_rows = 1;
    return 0;
  }
  int64_t* env = analysis->envelope;
  x.search(&env[0], &env[2]);
  y.search(&env[1], &env[3]);
  if (grid_size > 0) {
    env[0] = widen_down(env[0], grid_size);
    env[1] = widen_down(env[1], grid_size);
    env[2] = widen_up(env[2], grid_size);
    env[3] = widen_up(env[3], grid_size);
  }
  analysis->flags |= TZ_ANALYSIS_ENVELOPE_SET;
  return 0;
}

int TZS_generate_feature_specs(int count, const _TZ_SpatialFilter* filters, HxFeatureSpec** specs) {
  if (specs == nullptr) return TZE_INVALID_POINTER;
  *specs = nullptr;
  if (count <= 0) return 0;
  if (filters == nullptr) return TZE_INVALID_POINTER;
  auto* made = static_cast<HxFeatureSpec*>(TZS_buffer_alloc(sizeof(HxFeatureSpec) * size_t(count)));
  if (made == nullptr) return TZE_OUT_OF_SVMEM;
  *specs = made;
  for (int i = 0; i < count; ++i) {
    if (filters[i].filter_type != TZ_FILTER_SHAPE) return TZE_INVALID_FILTER_TYPE;
    made[i].shape = filters[i].shape;
  }
  return 0;
}

void TZS_free_feature_specs(int count, void*, HxFeatureSpec* specs) {
  if (specs == nullptr) return;
  for (int i = 0; i < count; ++i) HxsFreeSpecWork(&specs[i]);
  TZS_buffer_free(specs, sizeof(HxFeatureSpec) * size_t(count > 0 ? count : 0));
}

int TZS_test_envelopes(int count, const _TZ_Candidate* candidates, _DB_FilterSet* filters, int32_t** results,
                       int* passed, int32_t* passed_ids) {
  if (passed == nullptr) return TZE_INVALID_POINTER;
  *passed = 0;
  if (!stage_arguments(count, candidates, filters, results, passed_ids)) return TZE_INVALID_POINTER;
  int n = 0;
  for (int c = 0; c < count; ++c) {
    const _TZ_Candidate& cand = candidates[c];
    int32_t* entries = results[n];
    bool pass = true;
    for (int i = 0; i < filters->count && pass; ++i) {
      const _TZ_SpatialFilter& f = filters->filters[i];
      HxFeatureSpec& spec = filters->specs[i];
      if (spec.shape == nullptr) {
        *passed = n;
        return TZE_INVALID_POINTER;
      }
      bool truth = f.truth != 0;
      bool apart = disjoint(cand.envelope, spec.shape->envelope);
      if (envelope_method(f.method)) {
        pass = truth ? !apart : apart;
        entries[i] = 0;
        continue;
      }
      if (truth && apart && needs_contact(f.method)) {
        pass = false;
        continue;
      }
      entries[i] = 0;
      HxSystemEnvelope env{cand.envelope[0], cand.envelope[1], cand.envelope[2], cand.envelope[3]};
      int r = HxsEnvSect(&spec, &env, f.method);
      if (r < 0) {
        *passed = n;
        return map_shape(r);
      }
      if (r == HX_ENVSECT_UNDECIDED) continue;  // the exact stage decides
      if (truth) {
        if (r == HX_ENVSECT_FAILS) pass = false;
        if (r == HX_ENVSECT_PROVES) entries[i] = HX_MASK_PROVED_BY_ENVELOPE;
      } else if (r == HX_ENVSECT_PROVES) {
        pass = false;
      }
    }
    if (pass) passed_ids[n++] = cand.fid;
  }
  *passed = n;
  return 0;
}

int TZS_test_features(int count, HxShape** features, const int64_t (*envelopes)[4], int decompress,
                      const HxCoordRef* cr, _DB_FilterSet* filters, int32_t** results, int* passed,
                      int32_t* passed_ids) {
  if (passed == nullptr) return TZE_INVALID_POINTER;
  *passed = 0;
  if (!stage_arguments(count, features, filters, results, passed_ids)) return TZE_INVALID_POINTER;
  int n = 0;
  for (int k = 0; k < count; ++k) {
    HxShape* feature = features[k];
    int32_t* entries = results[k];
    if (feature == nullptr || entries == nullptr) {
      *passed = n;
      return TZE_INVALID_POINTER;
    }
    bool ready = false;  // decompressed (when asked) and enveloped
    bool pass = true;
    int pending = 0;     // an error a negated filter let pass
    for (int i = 0; i < filters->count && pass; ++i) {
      const _TZ_SpatialFilter& f = filters->filters[i];
      HxFeatureSpec& spec = filters->specs[i];
      bool exact = !envelope_method(f.method) && entries[i] == 0;  // 0: undecided by the envelope stage
      if (!exact && filters->mask_flag == 0) continue;
      if (spec.shape == nullptr) {
        *passed = n;
        return TZE_INVALID_POINTER;
      }
      if (!ready) {
        int rc = decompress != 0 ? TZS_feature_uncompress(1, feature, cr) : 0;
        if (rc == 0 && envelopes != nullptr) {
          feature->envelope = {envelopes[k][0], envelopes[k][1], envelopes[k][2], envelopes[k][3]};
        } else if (rc == 0) {
          rc = map_shape(HxsNvelop(feature));
        }
        if (rc != 0) {
          *passed = n;
          return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
        }
        ready = true;
      }
      int32_t spare = 0;
      int32_t* work = filters->work[0] != nullptr ? &filters->work[0][i] : &spare;
      if (!exact) {  // the client wants every relation of the row
        int rc = map_shape(HxsSrchComp(&spec, feature, HX_SM_COMPUTE_ALL, &entries[i], work, 1));
        if (rc != 0 && rc != -1 && pending == 0) pending = rc;
        continue;
      }
      int rc = map_shape(HxsSrchComp(&spec, feature, f.method, &entries[i], work, filters->mask_flag));
      if (rc == 0 && f.method == HX_SM_RELATION) {
        int r = HxEvaluateRelation(spec.shape->entity, feature->entity, &entries[i], work, f.relation);
        rc = r == 1 ? 0 : r == 0 ? -1 : map_shape(r);
        if (rc == -1 && r != 0) rc = TZE_INVALID_SEARCH_METHOD;
      }
      bool truth = f.truth != 0;
      if (rc == 0 || rc == -1) {
        pass = (rc == 0) == truth;
      } else if (truth) {
        *passed = n;
        return rc;
      } else if (pending == 0) {
        pending = rc;
      }
    }
    if (pass) passed_ids[n++] = int32_t(feature->fid);
    if (pending != 0) {
      *passed = n;
      return pending;
    }
  }
  *passed = n;
  return 0;
}

}  // extern "C"
