// hx_relations.h: spatial relations between a filter shape and candidate features, in two stages: an
// envelope stage on int64 system-unit envelopes (HxsEnvSect) and an exact stage over GEOS prepared geometries
// (HxsSrchComp, HxEvaluateRelation). The search-method numbers and result-mask bits are defined here once; the
// client side (libtze, the database layer) includes this header for them.
//
// Relations read "filter REL feature": the filter shape is the first operand, the candidate the second
// (method 8 holds when the filter contains the feature, method 7 when the filter lies within it), and a
// relation text of method 16 is a DE-9IM pattern with the filter as row and the feature as column geometry.
//
// Thread safety: a feature spec and its work buffer belong to one caller at a time (one stream); GEOS work runs
// in a GEOS context of the calling thread, so different specs may be tested on different threads at once.
#pragma once

#include <cstdint>

#include "hx/hx.h"

extern "C" {

// Search methods of a spatial filter.
enum HxSearchMethod {
  HX_SM_ENVP = 0,           // envelopes overlap
  HX_SM_ENVELOPE_ONLY = 1,  // envelopes overlap (the database layer refuses it on streams)
  HX_SM_INTERSECTS = 2,     // the shapes share at least one point
  HX_SM_CROSSES = 3,
  HX_SM_TOUCHES = 4,
  HX_SM_OVERLAPS = 5,
  HX_SM_COMPUTE_ALL = 6,    // holds as intersects, and always fills the result entry with every relation's bit
  HX_SM_WITHIN = 7,         // the filter lies within the feature
  HX_SM_CONTAINS = 8,       // the filter contains the feature
  HX_SM_EQUALS = 9,         // same point set
  HX_SM_DISJOINT = 10,
  HX_SM_RELATION = 16       // the filter's relation text: a DE-9IM pattern (HxEvaluateRelation)
};

// Whether a filter's method is one of the above.
inline bool HxSearchMethodKnown(int32_t method) {
  return (method >= HX_SM_ENVP && method <= HX_SM_DISJOINT) || method == HX_SM_RELATION;
}

// Bits of a result entry (one 32-bit word per filter and row).
enum HxRelationMask {
  HX_MASK_INTERSECTS = 0x0001,
  HX_MASK_CROSSES = 0x0002,
  HX_MASK_TOUCHES = 0x0004,
  HX_MASK_OVERLAPS = 0x0008,
  HX_MASK_WITHIN = 0x0010,
  HX_MASK_CONTAINS = 0x0020,
  HX_MASK_EQUALS = 0x0040,
  HX_MASK_ENVELOPES_OVERLAP = 0x0080,
  HX_MASK_DISJOINT = 0x0100,
  HX_MASK_INTERIORS_INTERSECT = 0x1000,
  HX_MASK_BY_ENVELOPE = 0x8000     // decided on envelopes alone
};

// Results of HxsEnvSect beside errors (< 0).
enum HxEnvSectResult {
  HX_ENVSECT_FAILS = 0,       // the relation cannot hold
  HX_ENVSECT_UNDECIDED = 1,   // the exact stage must decide
  HX_ENVSECT_PROVES = 4096    // the relation holds
};

// The entry a caller stores for a relation proved on envelopes (0x9080).
#define HX_MASK_PROVED_BY_ENVELOPE (HX_MASK_BY_ENVELOPE | HX_MASK_INTERIORS_INTERSECT | HX_MASK_ENVELOPES_OVERLAP)

// One filter's feature spec: 48 bytes, zero-filled by its maker (the caller owns the array).
typedef struct HxFeatureSpec {
  HxShape* shape;     // word 0: the filter shape, envelope set; not owned
  void* work;         // word 1: the library's work buffer, made by the first test; HxsFreeSpecWork frees it
  void* reserved[4];  // the library's; stay zero
} HxFeatureSpec;
static_assert(sizeof(HxFeatureSpec) == 48, "a feature spec is six 8-byte words");

// Envelope stage: can the relation of `method` hold between spec's filter (its envelope field) and a candidate
// of envelope env (system units; empty when min > max)? Returns HX_ENVSECT_FAILS, HX_ENVSECT_UNDECIDED or
// HX_ENVSECT_PROVES; HX_INVALID_POINTER for a null argument, HX_INVALID_SEARCH_METHOD for an unknown method, or
// an error of building the filter's geometry. Proofs: a rectangle filter that contains the envelope proves
// intersects (and compute-all), and contains when it holds it in its interior; disjoint envelopes prove
// disjoint and fail the rest.
int HxsEnvSect(HxFeatureSpec* spec, const HxSystemEnvelope* env, int32_t method);

// Exact stage: does the relation of `method` hold between spec's filter and `feature` (system units, envelope
// set by HxsNvelop)? Returns 0 when it holds, -1 when not, or an error (HX_INVALID_POINTER,
// HX_INVALID_SEARCH_METHOD, HX_OUT_OF_MEMORY, HX_GEOS_FAILURE, or an error of building a shape's geometry).
// The filter's prepared geometry is made once, kept in spec->work and reused for every row. With mask_flag
// set, or for method 6, *entry receives the relation mask. Method 16 leaves the DE-9IM matrix in *work (which
// must not be null) for HxEvaluateRelation and answers 0. The work word is not read otherwise.
int HxsSrchComp(HxFeatureSpec* spec, HxShape* feature, int32_t method, int32_t* entry, int32_t* work,
                int32_t mask_flag);

// Evaluates a DE-9IM pattern (9 characters of T F * 0 1 2, UTF-16, case-blind) against the matrix that
// HxsSrchComp left in *work for method 16. Returns 1 when it matches, 0 when not, HX_INVALID_POINTER for a null
// pointer, HX_INVALID_SEARCH_METHOD for a text that is not a pattern, HX_INVALID_PARAMETER when *work holds no
// matrix. The entity types and the entry are accepted for the caller's call form and not read.
int HxEvaluateRelation(int32_t filter_etype, int32_t feature_etype, int32_t* entry, int32_t* work,
                       const char16_t* relation);

// Frees a filter record's work buffer (null is fine) and clears word 1; the record array stays the caller's.
void HxsFreeSpecWork(HxFeatureSpec* spec);

}  // extern "C"
