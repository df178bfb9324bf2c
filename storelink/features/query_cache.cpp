// query_cache.cpp: a query stream run on a held cursor of the connection's spatial cursor cache: the statement,
// fetch buffers and columns an earlier stream left for the same search taken over, the search shape rebuilt
// from this stream's envelope, and the statement re-bound and re-executed without being prepared again.
#include "core/cursor_cache.h"
#include "core/state_select_params.h"
#include "query_internal.h"
#include "tze/tze_errors.h"

namespace {

// The stream's own copy of the entry's state-select parameter records, in place of what it held. -12.
int S_cache_restore_state_select_binds(_DB_StreamRecord* s, const _DB_CachedQuery* e) {
  return db_copy_state_select_params(&s->state_select_params, &s->state_select_count, e->state_binds,
                                     e->state_bind_count);
}

// The search shape of the stream's envelope replaces the one the held statement was last bound with. Should
// the layer's srid, or the database's srid of its reference, have changed since the statement was made, its
// prefilter is made again.
int S_cache_reset_search_envelope(_DB_StreamRecord* s) {
  int srid = 0, postgis_srid = 0;
  int status = db_query_search_shape(s, &srid);
  if (status == 0) status = db_stream_postgis_srid(s, srid, &postgis_srid);
  if (status != 0) return status;
  return srid == s->query.search_srid && postgis_srid == s->query.search_postgis_srid ? 0
                                                                                      : S_adjust_query_for_search(s);
}

}  // namespace

int db_cache_execute_cached_query(_DB_StreamRecord* s, _DB_CachedQuery* e, int log_descriptor, void** values) {
  if (s == nullptr || e == nullptr) return TZE_INVALID_POINTER;
  if (s->attr.cache_entry != e) {
    int status = db_cache_take_query(e, s);
    if (status != 0) return status;
    // The statement names the same log-file data table as the stream's own (the builder's texts are equal);
    // the data id bound is the stream's, which tells its log file.
    if (s->filters.count > 0) {
      status = db_init_filters(&s->filters, s->spec[DB_STREAM_SPEC_ARRAY] > 0 ? s->spec[DB_STREAM_SPEC_ARRAY] : 1);
      if (status != 0) return status;
    }
    status = db_query_take_feature_record(s, values);
    if (status == 0) status = S_cache_restore_state_select_binds(s, e);
    if (status != 0) return status;
  }
  if (s->query.search_set) {
    int status = S_cache_reset_search_envelope(s);
    if (status != 0) return status;
  }
  return db_stream_query_reset(s, log_descriptor);
}
