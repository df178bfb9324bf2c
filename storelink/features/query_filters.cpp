// query_filters.cpp: a stream's spatial filters and search envelope (stored, checked against the stream's
// layer, their work areas built once per set of filters), and the exact test of the stream's current feature
// against them: envelopes first, then the relation computed by the shape library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/query_stream.h"
#include "hx/hx.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

// A row the exact test could not decide (its shape does not decompress, or the shape library fails on it, as
// GEOS does on an invalid stored polygon): the failure is the query's, with the row named, never a row that
// silently does not satisfy the filters.
int test_failure(_DB_StreamRecord* s, int code) {
  if (code == TZE_NO_MEMORY) code = TZE_OUT_OF_SVMEM;
  const int32_t row = db_get_current_fid(s);
  TZS_print_tzeerr(s->conn->errlog, 1, "db_get_feature: the spatial test of row %d failed (%d).\n", row, code);
  db_clear_xerr(&s->xerr);
  s->xerr.code = code;
  char text[128];
  std::snprintf(text, sizeof text, "The spatial test of row %d failed (%d)", row, code);
  for (size_t i = 0; text[i] != 0 && i + 1 < std::size(s->xerr.message); ++i) s->xerr.message[i] = char16_t(text[i]);
  return code;
}

}  // namespace

int db_init_filters(_DB_FilterSet* f, int rows) {
  if (f->work[0] != nullptr || f->count <= 0) return 0;
  if (rows < 1) rows = 1;
  f->work[0] = static_cast<int32_t*>(std::calloc(size_t(f->count), sizeof(int32_t)));
  f->work[1] = static_cast<int32_t*>(std::calloc(size_t(f->count), sizeof(int32_t)));
  f->row_results = static_cast<int32_t**>(std::calloc(size_t(rows), sizeof(int32_t*)));
  if (f->work[0] == nullptr || f->work[1] == nullptr || f->row_results == nullptr) {
    db_free_filter_work(f);
    return TZE_OUT_OF_SVMEM;
  }
  f->row_count = rows;
  for (int i = 0; i < rows; ++i) {
    f->row_results[i] = static_cast<int32_t*>(std::calloc(size_t(f->count), sizeof(int32_t)));
    if (f->row_results[i] == nullptr) {
      db_free_filter_work(f);
      return TZE_OUT_OF_SVMEM;
    }
  }
  int status = TZS_generate_feature_specs(f->count, f->filters, &f->specs);
  if (status != 0) db_free_filter_work(f);
  return status;
}

int db_get_feature(_DB_StreamRecord* s, void*, void*) {
  _DB_QueryBlock& q = s->query;
  HxShape* feature = q.feature;
  _DB_FilterSet& f = s->filters;
  if (feature == nullptr || s->current_layer == nullptr || f.row_results == nullptr) return TZE_INVALID_POINTER;
  const auto* cr = static_cast<const HxCoordRef*>(s->current_layer->coordref);
  int status = TZS_feature_uncompress(1, feature, cr);
  if (status != 0) return test_failure(s, status);
  status = HxsNvelop(feature);
  if (status != 0) return test_failure(s, TZS_map_shape_error_to_tze(status));
  _TZ_Candidate candidate{};
  candidate.fid = int32_t(feature->fid);
  candidate.envelope[0] = feature->envelope.minx;
  candidate.envelope[1] = feature->envelope.miny;
  candidate.envelope[2] = feature->envelope.maxx;
  candidate.envelope[3] = feature->envelope.maxy;
  int passed = 0;
  int32_t id = 0;
  status = TZS_test_envelopes(1, &candidate, &f, f.row_results, &passed, &id);
  if (status != 0) return test_failure(s, status);
  if (passed == 0) return -1;
  status = TZS_test_features(1, &feature, &candidate.envelope, 0, cr, &f, f.row_results, &passed, &id);
  if (status != 0) return test_failure(s, status);
  return passed == 0 ? -1 : 0;
}

extern "C" {

int DB_stream_set_spatial_constraints(_DB_StreamRecord* s, int16_t count, _TZ_SpatialFilter* filters,
                                      const int64_t envelope[4], int32_t mask_flag) {
  if (s == nullptr || s->conn == nullptr || (count > 0 && filters == nullptr)) return TZE_INVALID_POINTER;
  db_clear_tze_error(s->conn);
  DB_stream_clear_xerr(s);
  // Only filters need the row-id column: taking them away (a caller about to free them) always succeeds.
  if (s->current_layer != nullptr && count > 0) {
    _TZ_Registration reg{};
    char16_t name[DB_NAME_OWNER_LEN + DB_NAME_TABLE_LEN + 2];
    TZS_wstrcpy(name, s->current_layer->owner);
    TZS_wstrcat(name, u".");
    TZS_wstrcat(name, s->current_layer->table_name);
    int status = db_registration_get_by_name(s->conn, name, &reg);
    if (status != 0 && status != TZE_TABLE_NOREGISTERED) return status;
    if (reg.rowid_column[0] == 0) {
      s->xerr.code = TZE_NO_ROWID_COLUMN;
      return TZE_NO_ROWID_COLUMN;
    }
  }
  // A method the shape library does not know would reject every row unseen: it is refused.
  for (int i = 0; i < count; ++i)
    if (filters[i].method < HX_SM_ENVP || (filters[i].method > HX_SM_DISJOINT && filters[i].method != HX_SM_RELATION))
      return TZE_INVALID_SEARCH_METHOD;
  int status = db_verify_filter_layers(s, count, filters);
  if (status != 0) return status;
  _DB_FilterSet& f = s->filters;
  db_free_filter_work(&f);
  f.count = 0;
  f.count = count > 0 ? count : 0;
  f.filters = count > 0 ? filters : nullptr;
  f.mask_flag = mask_flag;
  _DB_QueryBlock& q = s->query;
  if (envelope != nullptr && envelope[0] <= envelope[2] && envelope[1] <= envelope[3]) {
    std::memcpy(q.search_envelope, envelope, sizeof q.search_envelope);
    q.search_set = 1;
  } else {
    q.search_envelope[0] = q.search_envelope[1] = INT64_MAX;
    q.search_envelope[2] = q.search_envelope[3] = 0;
    q.search_set = 0;
  }
  // The next execution runs the whole query afresh with the new constraints.
  q.executed = 0;
  q.search_pending = 0;
  q.params_bound = 0;
  for (int i = 0; i < f.count; ++i)
    if (f.filters[i].method == HX_SM_ENVELOPE_ONLY) return DB_NOT_AVAILABLE_ON_DBMS;
  return 0;
}

}  // extern "C"
