// tze_filters.h: the spatial filters of a query stream, the filter block a stream keeps for them, the analysis
// that proves a search empty before it runs, and the two-stage test of candidate rows against the filters
// (envelopes first, then the exact relation through libhx).
//
// The client sends the filters (CH_read_filter_array); the session owns the array and hands it to the database
// layer's stream, whose filter block borrows it. A filter block belongs to one stream, used by one thread at a
// time: nothing here takes a lock.
#pragma once

#include <cstdint>

#include "hx/hx.h"
#include "hx/hx_relations.h"

extern "C" {

constexpr int TZ_FILTER_TABLE_LEN = 226;   // qualified table name, UTF-16 units with the terminator
constexpr int TZ_FILTER_COLUMN_LEN = 32;   // spatial column name
constexpr int TZ_FILTER_SHAPE = 1;         // filter type: a shape
constexpr int TZ_FILTER_ROW_ID = 2;        // filter type: the shape of one row, named by table and row id
constexpr int TZ_SHAPE_VERIFY = 0x800;     // shape flag: verify the filter shape before use

// One spatial filter as the client sends it. The session owns the record and everything it points to.
struct _TZ_SpatialFilter {
  char16_t table[TZ_FILTER_TABLE_LEN];     // the filtered layer's table; empty: the stream's own layer
  char16_t column[TZ_FILTER_COLUMN_LEN];   // its spatial column
  int32_t filter_type;                     // TZ_FILTER_SHAPE or TZ_FILTER_ROW_ID
  HxShape* shape;                          // the filter shape (system units, envelope set by the session)
  int32_t method;                          // search method (HxSearchMethod)
  int32_t truth;                           // 1 keeps rows that satisfy the relation, 0 those that do not
  char16_t* relation;                      // DE-9IM pattern of method 16, or null
  int32_t row_id;                          // TZ_FILTER_ROW_ID: the row whose shape is the filter
};

// What the filter analysis proves before a search runs: the envelope every passing row must meet (system units
// of the stream's layer; unset when min > max) and whether no row can pass at all.
struct _TZ_FilterAnalysis {
  int64_t envelope[4];  // minx, miny, maxx, maxy
  int32_t flags;        // TZ_ANALYSIS_* bits
  int32_t no_rows;      // 1: the filters exclude every row
};
constexpr int32_t TZ_ANALYSIS_ENVELOPE_SET = 0x1;

// A stream's filter block: the filters it borrows and the work areas of the row test. The stream owns the
// feature specs, the two per-filter work arrays and the per-row result arrays (one array of `count` entries
// per row of the stream's maximum array size).
struct _DB_FilterSet {
  int16_t count;
  _TZ_SpatialFilter* filters;  // borrowed from the session
  int32_t mask_flag;           // 1: the client wants every relation of every row (per-filter results)
  HxFeatureSpec* specs;        // one per filter, made by TZS_generate_feature_specs
  int32_t* work[2];            // per-filter work arrays of the exact stage
  int32_t** row_results;       // row_count arrays of `count` result entries
  int32_t row_count;
};

// A candidate row of the envelope stage: its feature id and its envelope in system units.
struct _TZ_Candidate {
  int32_t fid;
  int64_t envelope[4];  // minx, miny, maxx, maxy
};

// Resets an analysis block to "nothing known": no envelope, rows possible.
void TZS_reset_filter_analysis(_TZ_FilterAnalysis* analysis);

// Analyses `count` filters (shapes with their envelopes set) for a search: the envelope a passing row must meet
// and whether the filters prove the result empty. Only truth filters whose relation needs contact (methods 0-9)
// bound the rows: each such row meets the filter's envelope, and lies in it (contains, equals) or holds it
// (within, equals). Filters apart from each other give the gap a row must span, not "no rows"; no rows is
// proved only when no envelope can satisfy every bound or such a filter's shape is nil. Without such filters the
// envelope stays unset. grid_size is the layer's first spatial-index grid size in system units (0 when none);
// a positive one widens the envelope on every side. 0; -127 (the block reset) for a filter that is not a shape
// filter with a shape or whose method is unknown (a caller with search method 3 accepts it); -65 for a null
// pointer.
int TZS_analyze_filters(int count, const _TZ_SpatialFilter* filters, int64_t grid_size,
                        _TZ_FilterAnalysis* analysis);

// Feature specs of `count` filters: a zero-filled array of count entries whose word 0 is each filter's shape
// (null for count 0). 0; -12 when it cannot be allocated; -119 at the first filter whose type is not
// TZ_FILTER_SHAPE (the entries before it stay filled and *specs is set); -65 for a null pointer.
int TZS_generate_feature_specs(int count, const _TZ_SpatialFilter* filters, HxFeatureSpec** specs);

// Frees each entry's work buffer and the array; nothing when specs is null. `unused` is not read.
void TZS_free_feature_specs(int count, void* unused, HxFeatureSpec* specs);

// Envelope stage: tests `count` candidates against the block's filters. Each candidate that passes every filter
// is appended to passed_ids and uses the next array of `results` (one entry per filter: 0, or
// HX_MASK_PROVED_BY_ENVELOPE when the envelopes alone prove the relation). A truth filter of methods 0-9 rejects
// a candidate whose envelope misses the filter's (disjoint and patterns keep such rows); a negated envelope
// filter rejects one that meets it; above method 1, HxsEnvSect then rejects, proves or leaves the filter to the
// exact stage, and a negated filter rejects what it proves. *passed is always stored. 0, -65 for a null pointer
// or a filter without shape, or a mapped shape-library error.
int TZS_test_envelopes(int count, const _TZ_Candidate* candidates, _DB_FilterSet* filters, int32_t** results,
                       int* passed, int32_t* passed_ids);

// Exact stage: tests `count` features (system units; with decompress set, their compressed bodies are
// decompressed first through the coordinate reference `cr`) against the block's filters. envelopes (one
// _TZ_Candidate envelope per feature) or null: then each feature's envelope is computed. The k-th feature uses
// results[k], the array the envelope stage gave the k-th passing candidate. Passing features' ids go to
// passed_ids; *passed is always stored. A filter above method 1 whose entry is 0 (undecided) is tested exactly,
// method 16 against its relation text; with the block's mask flag every other entry gets the row's whole relation
// mask. An error of a truth filter rejects the feature and ends the stage at once; a negated filter lets the
// feature pass and its error ends the stage after that feature. 0, -12, -65, -30 (a relation text that is not
// a pattern), an error of the decompression, or an error of the shape library (mapped).
int TZS_test_features(int count, HxShape** features, const int64_t (*envelopes)[4], int decompress,
                      const HxCoordRef* cr, _DB_FilterSet* filters, int32_t** results, int* passed,
                      int32_t* passed_ids);

}  // extern "C"
