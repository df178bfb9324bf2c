// db_stream.cpp: creation, close and release of the database layer's stream record, its error forms, and
// the copies it takes of the connection's statement-building state. The query, edit and raster paths fill
// the record; this file owns its life cycle, so everything the record owns is released here.
#include "core/db_stream.h"
#include "core/xml_columns.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/cursor_cache.h"
#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/pending_extents.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/state_select_params.h"
#include "core/stmt_api.h"
#include "hx/hx.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The search envelope starts inverted, with 2147483647 in elements 0 and 2 and -1 in 1 and 3,
// because zeros would look like a real extent at the origin. The saved envelope does start as
// zeros.
void reset_envelopes(_DB_StreamRecord* s) {
  s->search_envelope[0] = s->search_envelope[2] = 2147483647;
  s->search_envelope[1] = s->search_envelope[3] = -1;
  std::memset(s->saved_envelope, 0, sizeof s->saved_envelope);
}

// The caller picks the start value: creation passes 2 to the power of 63, the close passes
// 2147483647.
void reset_edit_envelope(_DB_StreamRecord* s, double minimum) { db_extent_reset(s->edit_envelope, minimum); }

// Sets just the fields whose neutral value is not 0. It neither clears nor frees the others, so
// the handle must already be zeroed or released.
void init_attr(_DB_AttrHandle* a) {
  a->column_pos[0] = a->column_pos[1] = -1;
  a->reset_word = 1;
  a->unnamed_column = -1;
}

void init_feat(_DB_FeatHandle* f) {
  f->shape_column = -1;
  f->shape_buffer_size = -1;
  f->array_buffer_size = -1;
}

// The memset also wipes the cursor and buffer pointers, so on a used record they must be released
// first, as release_row_locks does.
void init_row_locks(_DB_RowLockState* r) {
  std::memset(r, 0, sizeof *r);
  r->bounds[0] = r->bounds[1] = -1;
}

// Closes a cursor that its flag marks open and clears the flag.
void close_flagged(SQLHSTMT* cursor, int* open) {
  if (*open) db_close_cursor(cursor);
  *open = 0;
}

// The points go first, since their address is stored inside the shape.
void free_shape(_DB_CompFeature* shape) {
  if (shape == nullptr) return;
  std::free(shape->points);
  std::free(shape);
}

void free_state_select_copy(_DB_StreamRecord* s) {
  std::free(s->state_select_params);
  s->state_select_params = nullptr;
  s->state_select_count = 0;
}

// The filter count must survive until db_free_filter_work has run, because that function needs it
// to release the specs. The filter array itself is just forgotten here, not freed.
void free_filter_arrays(_DB_StreamRecord* s) {
  _DB_FilterSet& f = s->filters;
  db_free_filter_work(&f);
  f.count = 0;
  f.filters = nullptr;
  f.mask_flag = 0;
}

// Nested streams are full stream records of their own, so this can recurse through DB_stream_free,
// DB_stream_close and back here.
void free_versioned_update(_DB_StreamRecord* s) {
  _DB_VersionedUpdate* v = s->versioned_update;
  if (v == nullptr) return;
  for (void* b : v->buffers) std::free(b);
  for (_DB_StreamRecord* nested : v->streams) {
    if (nested == nullptr) continue;
    // DB_stream_free releases what the nested stream owns but not the record, which is why a
    // std::free follows.
    DB_stream_free(nested);
    std::free(nested);
  }
  close_flagged(&v->cursor, &v->cursor_open);
  std::free(v);
  s->versioned_update = nullptr;
}

void release_row_locks(_DB_RowLockState* r) {
  close_flagged(&r->cursor, &r->cursor_open);
  for (void* b : r->buffers) std::free(b);
  init_row_locks(r);
}

void close_query_cursors(_DB_QueryBuild* q) {
  close_flagged(&q->cursors[0], &q->cursor_open[0]);
  close_flagged(&q->cursors[1], &q->cursor_open[1]);
  // The last flag covers the last two cursors.
  if (q->cursor_open[2]) db_close_cursor(&q->cursors[3]);
  // This call clears the shared flag, so the fourth cursor has to be closed before it; afterwards
  // nothing would show that it was open.
  close_flagged(&q->cursors[2], &q->cursor_open[2]);
}

}  // namespace

extern "C" {

// Frees the derived data of a filter set and leaves its filters and count alone, so the work can
// be built again for the same filters. The pointers are nulled, so a second call finds nothing
// left to free.
void db_free_filter_work(_DB_FilterSet* f) {
  TZS_free_feature_specs(f->count, nullptr, f->specs);
  f->specs = nullptr;
  for (int32_t*& w : f->work) {
    std::free(w);
    w = nullptr;
  }
  if (f->row_results != nullptr) {
    // The row pointers are stored in the array freed next, so they go first; row_count must match
    // the number of entries actually allocated.
    for (int i = 0; i < f->row_count; ++i) std::free(f->row_results[i]);
    std::free(f->row_results);
    f->row_results = nullptr;
  }
  f->row_count = 0;
}

// A query borrowed from the cursor cache is handed back while it is still intact, before the block
// is freed.
void db_stream_release_query(_DB_StreamRecord* s) {
  if (s->attr.cache_borrowed) {
    db_cache_return_query(s->attr.cache_entry, &s->query);
    s->attr.cache_borrowed = 0;
    s->attr.cache_entry = nullptr;
  }
  db_free_query_block(&s->query, 1);
}

// Text is freed just where the string is marked growable, since other strings do not own theirs.
// The id arrays stay allocated for the next statement; db_free_stream_building releases them.
void db_reset_lineage_clauses(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  for (_DB_LineageClause& c : conn->lineage_clauses) {
    if (c.text.growable) std::free(c.text.text);
    db_SQLstring_init(&c.text);
  }
}

// Final release of the connection's building state: unlike the reset above it also frees the id
// arrays and leaves the strings zeroed, not initialised, so they need db_SQLstring_init before
// further use.
void db_free_stream_building(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  for (_DB_LineageClause& c : conn->lineage_clauses) {
    if (c.text.growable) std::free(c.text.text);
    std::memset(&c.text, 0, sizeof c.text);
    std::free(c.ids);
    c.ids = nullptr;
  }
  std::free(conn->state_select_params);
  conn->state_select_params = nullptr;
  conn->state_select_count = 0;
}

// The output is null until everything is set up, so a caller never sees a half-built stream. The
// calloc provides the zeros; the steps below set what needs another start value or comes from the
// arguments.
int DB_stream_init(_DB_StreamRecord** out, _DB_InstanceRecord* conn, const _DB_StreamCaller* caller,
                   const int spec[DB_STREAM_SPEC_LEN]) {
  *out = nullptr;
  auto* s = static_cast<_DB_StreamRecord*>(std::calloc(1, sizeof(_DB_StreamRecord)));
  if (s == nullptr) return TZE_OUT_OF_SVMEM;
  s->conn = conn;
  if (caller != nullptr) {
    s->user = caller->user;
    // Copying at most one byte less than the field holds keeps the last zero from calloc, so a
    // long tag is cut but still terminated.
    if (caller->tag != nullptr) std::strncpy(s->tag, caller->tag, sizeof s->tag - 1);
  }
  init_feat(&s->feat);
  init_attr(&s->attr);
  reset_envelopes(s);
  s->raster_position = -1;
  for (_DB_CliRecord& r : s->raster_stmts) db_cli_init(conn, &r);
  init_row_locks(&s->row_locks);
  db_init_query_block(conn, &s->query);
  if (spec != nullptr) std::memcpy(s->spec, spec, sizeof s->spec);
  if (s->spec[DB_STREAM_SPEC_ARRAY] > DB_STREAM_MAX_ARRAY) s->spec[DB_STREAM_SPEC_ARRAY] = DB_STREAM_MAX_ARRAY;
  reset_edit_envelope(s, 9.223372036854775808e18);
  s->keyset_id = -1;
  s->keyset_position = -1;
  s->spatial_table_position = -1;
  // The lineage clauses belong to the connection, so creating a stream also discards clause texts
  // that another stream on the same connection has built.
  db_reset_lineage_clauses(conn);
  *out = s;
  return 0;
}

// There are two ways out: with keep_mode 1 a borrowed handle goes back to the cursor cache and is
// wiped, otherwise its memory and statements are released here. Both leave a handle that can be
// used again.
_DB_AttrHandle* db_free_attr_handle(_DB_AttrHandle* a, int release_all, int keep_mode) {
  if (a->cache_borrowed && keep_mode == 1) {
    // The cursor cache keeps the statements, their buffers and the described columns for the next query.
    for (SQLHSTMT st : a->stmt)
      if (st != SQL_NULL_HSTMT) db_stmt_close_cursor(st);
    // The cache entry reads the handle, so this has to come before the memset; the wipe then drops
    // pointers that must not be freed here.
    db_cache_release_entry(a->cache_entry, a);
    std::memset(a, 0, sizeof *a);
    init_attr(a);
    a->fetch_position = -1;
    return a;
  }
  std::free(a->select_text);
  a->select_text = nullptr;
  std::free(a->date_buffers);
  a->date_buffers = nullptr;
  a->date_slots = 0;
  std::free(a->param_lengths);
  a->param_lengths = nullptr;
  a->length_slots = 0;
  a->param_count = 0;
  // The parameter pairs, values and indicators are the caller's arrays and are just forgotten,
  // unlike the lengths and date buffers above, which this layer allocated.
  a->params = nullptr;
  a->param_values = nullptr;
  a->param_indicators = nullptr;
  for (SQLHSTMT& st : a->stmt) db_close_cursor(&st);
  a->cache_borrowed = 0;
  a->cache_entry = nullptr;
  // Without release_all the described columns and their buffers stay, so they need not be set up
  // again for the next use.
  if (release_all) {
    std::free(a->columns);
    a->columns = nullptr;
    a->column_count = 0;
    db_free_attr_handle_buffers(a);
  }
  init_attr(a);
  return a;
}

void db_free_attr_handle_buffers(_DB_AttrHandle* a) {
  if (a == nullptr) return;
  std::free(a->buffer_lengths);
  a->buffer_lengths = nullptr;
  std::free(a->c_types);
  a->c_types = nullptr;
}

// Takes ownership of both arrays in either case: a stream keeps them in place of its old ones, and
// without a stream they are freed. The caller's pointers come back null, so it cannot free them
// twice.
void db_stream_take_describe_buffers(_DB_StreamRecord* stream, int** lengths, SQLSMALLINT** c_types) {
  if (stream != nullptr) {
    db_free_attr_handle_buffers(&stream->attr);
    stream->attr.buffer_lengths = *lengths;
    stream->attr.c_types = *c_types;
  } else {
    std::free(*lengths);
    std::free(*c_types);
  }
  *lengths = nullptr;
  *c_types = nullptr;
}

_DB_FeatHandle* db_free_feat_handle(_DB_FeatHandle* f, _DB_AttrHandle* a, int shape_ownership, int operation_mode,
                                    int keep_mode) {
  // The shape is the stream's own if the handle says so and the shape flag is set, or if no
  // fetched column supplies it and the stream was given ownership.
  bool owned = (f->owns_shape && a->shape_flag) || (f->shape_column < 0 && shape_ownership);
  bool held_by_edit = f->shape != nullptr && (operation_mode == 1 || operation_mode == 2);
  bool of_fetched_row = f->shape_column >= 0;
  if (keep_mode == 1 && a->cache_borrowed) {
    // The shape and the shape statement are the cursor cache's: forget them, release nothing.
    if (owned || held_by_edit || of_fetched_row) f->shape = nullptr;
    f->shape_column = -1;
    f->shape_stmt = SQL_NULL_HSTMT;
    return f;
  }
  // Ownership or edit mode 1 or 2 decides before the fetched row does. With shape_column 2, mode 0
  // and owns_shape 0 the pointer is just dropped; the same handle in mode 1 has its shape freed.
  if (owned || held_by_edit) {
    free_shape(f->shape);
    f->shape = nullptr;
  } else if (of_fetched_row) {
    f->shape = nullptr;  // it lives in the row's fetch buffers
  }
  f->shape_column = -1;
  db_close_cursor(&f->shape_stmt);
  return f;
}

void db_free_feature_array(_DB_StreamRecord* s, int release_all) {
  _DB_FeatHandle& f = s->feat;
  std::free(f.array_buffer);
  f.array_buffer = nullptr;
  std::free(f.array_indicator);
  f.array_indicator = nullptr;
  db_close_cursor(&f.array_stmt);
  if (release_all) {
    f.array_position[0] = f.array_position[1] = 0;
    f.shape_buffer_size = -1;
    f.array_buffer_size = -1;
  }
}

int DB_row_lock_flush(_DB_StreamRecord*) { return 0; }

// Empties the stream but keeps the record, its connection, user, tag and spec, so it can be used
// for another operation. A null stream is returned as it is.
_DB_StreamRecord* DB_stream_close(_DB_StreamRecord* s, int release_filters, int release_all) {
  if (s == nullptr) return s;
  // The edit state may still write gathered rows: it goes while the layer and the names are there.
  if (s->edit != nullptr) db_hook_release_edit_state(s);
  if (s->raster_stream != nullptr) db_hook_release_raster_stream(s);
  s->current_layer = nullptr;
  if (s->row_locks.buffered > 0) {
    int status = DB_row_lock_flush(s);
    if (status != 0 && s->conn != nullptr)
      TZS_print_tzeerr(s->conn->errlog, 1, "DB_stream_close: TZE Error (%d).\n", status);
  }
  s->status[1] = 0;
  // The mode is kept in a local because the field is cleared now, while db_free_feat_handle still
  // needs it further down to decide whether the shape is freed.
  int mode = s->operation_mode;
  s->operation_mode = 0;
  // Without release_all the coordinate reference and its srid stay together, so a later operation
  // can still match one to the other.
  if (release_all) {
    HxCoordRefFree(static_cast<HxCoordRef*>(s->coordref));
    s->coordref = nullptr;
    s->coordref_srid = 0;
  }
  db_free_feature_array(s, release_all);
  db_stream_release_query(s);
  db_free_feat_handle(&s->feat, &s->attr, s->shape_ownership, mode, 1);
  db_free_attr_handle(&s->attr, release_all, 1);
  // Cleared after db_free_feat_handle has read it; earlier, a shape the stream owns could be taken
  // for a foreign one and leak.
  s->shape_ownership = 0;
  reset_envelopes(s);
  std::free(s->scratch);
  s->scratch = nullptr;
  if (release_filters) free_filter_arrays(s);
  s->status[0] = 0;
  s->xerr_word = 0;
  s->connection_flags[0] = s->connection_flags[1] = 0;
  free_state_select_copy(s);
  s->auto_log_flags = 0;
  std::memset(&s->auto_log, 0, sizeof s->auto_log);
  free_versioned_update(s);
  release_row_locks(&s->row_locks);
  std::memset(s->registration, 0, sizeof s->registration);
  std::memset(s->qualified_names, 0, sizeof s->qualified_names);
  s->short_name[0] = 0;
  reset_edit_envelope(s, 2147483647.0);
  for (_DB_CliRecord& r : s->raster_stmts) db_cli_free(&r);
  s->rastercolumn_id = 0;
  s->raster_position = -1;
  close_query_cursors(&s->query_build);
  db_free_queryinfo_copy(s);
  db_reset_lineage_clauses(s->conn);
  s->describe_entry = nullptr;
  s->describe_mode = 0;
  db_stream_xml_free(s->xml_handle);
  s->xml_handle = nullptr;
  s->keyset_id = -1;
  s->keyset = nullptr;
  s->keyset_position = -1;
  return s;
}

// Despite its name it does not free the record: whoever allocated it still has to call std::free,
// as free_versioned_update does for its nested streams.
_DB_StreamRecord* DB_stream_free(_DB_StreamRecord* s) { return DB_stream_close(s, 1, 1); }

// Modes 0 to 3 are accepted, and a refused one leaves the old mode in place. Modes 1 and 2 have a
// later effect: they make the close free the shape the stream holds.
int DB_stream_set_operation_mode(_DB_StreamRecord* s, int mode) {
  if (mode < 0 || mode > 3) return TZE_INVALID_PARAM_VALUE;
  s->operation_mode = mode;
  return 0;
}

int DB_stream_set_layer(_DB_StreamRecord* s, const char16_t* table, const char16_t* column) {
  if (s == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info_by_table_name(s->conn, s, table, column, nullptr, &layer);
  if (status != 0) return status;
  // Reached after a successful lookup, so a failed one leaves the former layer set. The stream
  // does not own the layer record: the close drops the pointer without freeing it.
  s->current_layer = layer;
  TZS_wstrncpy(s->attr.spatial_column, layer->spatial_column, std::size(s->attr.spatial_column) - 1);
  // A bounded copy of a name that fills the field may leave no terminator, so the last character
  // is set explicitly.
  s->attr.spatial_column[std::size(s->attr.spatial_column) - 1] = 0;
  return 0;
}

int DB_stream_get_rastercolumn_id(_DB_StreamRecord* s, int* id) {
  if (id == nullptr) return TZE_INVALID_POINTER;
  *id = s->rastercolumn_id;
  return 0;
}

int DB_stream_set_rastercolumn_id(_DB_StreamRecord* s, int id) {
  s->rastercolumn_id = id;
  return 0;
}

// The result is the callback's status, or -1 without a callback or a current layer. The first id
// is received in a local and not passed on to the caller.
int db_layer_get_fid_range(_DB_StreamRecord* s, int count) {
  const SV_CallbackRecord& cb = s->conn->callbacks;
  if (cb.layer_get_fid_range == nullptr || s->current_layer == nullptr) return -1;
  int64_t first = 0;
  return cb.layer_get_fid_range(cb.server, s->current_layer->layer_id, count, s->conn, s->current_layer, &first);
}

int DB_stream_set_parameter_info(_DB_StreamRecord* s, int n, _DB_ParamPair* pairs, int word) {
  _DB_AttrHandle& a = s->attr;
  short count = static_cast<short>(n);
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  a.param_count = count;
  a.params = pairs;
  a.param_word = word;
  // Both per-parameter arrays are sized by the current count, so a later, larger statement never writes
  // past them.
  if (count > a.length_slots) {
    // The result goes into a temporary first: if realloc fails, the old array is still valid and
    // still owned by the handle.
    void* grown = std::realloc(a.param_lengths, sizeof(int) * size_t(count));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    a.param_lengths = static_cast<int*>(grown);
    // Only the new tail is cleared: growing from 2 to 5 slots zeroes slots 2 to 4 and keeps the
    // first two lengths.
    std::memset(a.param_lengths + a.length_slots, 0, sizeof(int) * size_t(count - a.length_slots));
    a.length_slots = count;
  }
  for (int i = 0; i < count && pairs != nullptr; ++i) {
    // Fixed-size types get their byte size written into the caller's own pairs; any other type
    // keeps the size the caller gave.
    switch (pairs[i].type) {
      case 1: pairs[i].size = 2; break;
      case 2: case 3: pairs[i].size = 4; break;
      case 4: case 11: pairs[i].size = 8; break;
      case 7:
        pairs[i].size = 16;
        // Date buffers are indexed by parameter position, not by the number of dates. If the third
        // of five parameters is the sole date, 5 slots of 16 bytes are allocated and slot 2 is
        // used. Growing may move the array, so earlier addresses into it become invalid.
        if (a.date_slots < count) {
          void* grown = std::realloc(a.date_buffers, 16 * size_t(count));
          if (grown == nullptr) return TZE_OUT_OF_SVMEM;
          a.date_buffers = static_cast<unsigned char(*)[16]>(grown);
          std::memset(a.date_buffers + a.date_slots, 0, 16 * size_t(count - a.date_slots));
          a.date_slots = count;
        }
        // Clears the slot even when the array did not grow, so a date from an earlier statement
        // cannot remain in it.
        std::memset(a.date_buffers[i], 0, 16);
        break;
      default: break;
    }
  }
  return 0;
}

// Stores the two pointers without copying, so the caller's arrays must stay alive as long as the
// handle may read them.
int DB_stream_set_parameter_data(_DB_StreamRecord* s, void** values, int16_t* indicators) {
  if (s == nullptr) return TZE_INVALID_POINTER;
  s->attr.param_values = values;
  s->attr.param_indicators = indicators;
  return 0;
}

int DB_stream_set_invalidshape_mode(_DB_StreamRecord* s, int mode) {
  s->invalidshape_mode = mode;  // PostgreSQL checks nothing here
  return 0;
}

}
