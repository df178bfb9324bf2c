// db_stream.cpp: creation, close and release of the database layer's stream record, and its error forms.
// The query, edit and raster paths fill the record; this file only owns its life cycle.
#include "core/db_stream.h"

#include <cstdlib>
#include <cstring>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "tze/tze_errors.h"

namespace {

void reset_envelopes(_DB_StreamRecord* s) {
  s->search_envelope[0] = s->search_envelope[2] = 2147483647;
  s->search_envelope[1] = s->search_envelope[3] = -1;
  std::memset(s->saved_envelope, 0, sizeof s->saved_envelope);
}

void reset_edit_envelope(_DB_StreamRecord* s, double minimum) {
  s->edit_envelope[0] = s->edit_envelope[1] = minimum;
  s->edit_envelope[2] = s->edit_envelope[3] = 0.0;
  s->edit_envelope[4] = s->edit_envelope[5] = 9.999e35;
  s->edit_envelope[6] = s->edit_envelope[7] = -9.999e35;
}

void init_attr(_DB_AttrHandle* a) {
  a->column_pos[0] = a->column_pos[1] = -1;
  a->reset_word = 1;
  a->unnamed_column = -1;
}

}  // namespace

extern "C" {

int DB_stream_init(_DB_StreamRecord** out, _DB_InstanceRecord* conn, const _DB_StreamCaller* caller,
                   const int spec[DB_STREAM_SPEC_LEN]) {
  *out = nullptr;
  auto* s = static_cast<_DB_StreamRecord*>(std::calloc(1, sizeof(_DB_StreamRecord)));
  if (s == nullptr) return TZE_OUT_OF_SVMEM;
  s->conn = conn;
  if (caller != nullptr) {
    s->user = caller->user;
    if (caller->tag != nullptr) std::strncpy(s->tag, caller->tag, sizeof s->tag - 1);
  }
  init_attr(&s->attr);
  reset_envelopes(s);
  s->raster_position = -1;
  for (_DB_CliRecord& r : s->raster_stmts) db_cli_init(conn, &r);
  s->lock_bounds[0] = s->lock_bounds[1] = -1;
  if (spec != nullptr) std::memcpy(s->spec, spec, sizeof s->spec);
  if (s->spec[3] > DB_STREAM_MAX_ARRAY) s->spec[3] = DB_STREAM_MAX_ARRAY;
  reset_edit_envelope(s, 9.223372036854775808e18);
  s->keyset_id = -1;
  s->keyset_position = -1;
  *out = s;
  return 0;
}

_DB_AttrHandle* db_free_attr_handle(_DB_AttrHandle* a, int release_all, int keep_mode) {
  (void)keep_mode;  // statements are never borrowed from a cursor cache here
  std::free(a->select_text);
  a->select_text = nullptr;
  std::free(a->date_buffers);
  a->date_buffers = nullptr;
  a->date_slots = 0;
  std::free(a->param_lengths);
  a->param_lengths = nullptr;
  a->length_slots = 0;
  a->param_count = 0;
  a->params = nullptr;
  for (SQLHSTMT& st : a->stmt) db_close_cursor(&st);
  if (release_all) {
    std::free(a->columns);
    a->columns = nullptr;
    a->column_count = 0;
  }
  init_attr(a);
  return a;
}

_DB_StreamRecord* DB_stream_close(_DB_StreamRecord* s, int release_filters, int release_all) {
  if (s == nullptr) return s;
  s->current_layer = nullptr;
  s->status[1] = 0;
  s->operation_mode = 0;
  if (release_all) {
    std::free(s->coordref);
    s->coordref = nullptr;
  }
  db_free_attr_handle(&s->attr, release_all, 1);
  s->shape_ownership = 0;
  reset_envelopes(s);
  std::free(s->scratch);
  s->scratch = nullptr;
  if (release_filters) s->filter_count = 0;
  s->status[0] = 0;
  s->xerr_word = 0;
  s->connection_flags[0] = s->connection_flags[1] = 0;
  std::memset(s->registration, 0, sizeof s->registration);
  std::memset(s->qualified_names, 0, sizeof s->qualified_names);
  s->short_name[0] = 0;
  s->lock_flags = 0;
  s->lock_bounds[0] = s->lock_bounds[1] = -1;
  reset_edit_envelope(s, 2147483647.0);
  for (_DB_CliRecord& r : s->raster_stmts) db_cli_free(&r);
  s->rastercolumn_id = 0;
  s->raster_position = -1;
  s->describe_entry = nullptr;
  s->describe_mode = 0;
  s->keyset_id = -1;
  s->keyset = nullptr;
  s->keyset_position = -1;
  return s;
}

_DB_StreamRecord* DB_stream_free(_DB_StreamRecord* s) { return DB_stream_close(s, 1, 1); }

int DB_stream_set_operation_mode(_DB_StreamRecord* s, int mode) {
  if (mode < 0 || mode > 3) return TZE_INVALID_PARAM_VALUE;
  s->operation_mode = mode;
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

int db_layer_get_fid_range(_DB_StreamRecord* s, int count) {
  const SV_CallbackRecord& cb = s->conn->callbacks;
  if (cb.layer_get_fid_range == nullptr || s->current_layer == nullptr) return -1;
  int64_t first = 0;
  // The layer id is the first word of the layer record.
  int layer_id = *reinterpret_cast<const int*>(s->current_layer);
  return cb.layer_get_fid_range(cb.server, layer_id, count, s->conn, s->current_layer, &first);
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
    void* grown = std::realloc(a.param_lengths, sizeof(int) * size_t(count));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    a.param_lengths = static_cast<int*>(grown);
    std::memset(a.param_lengths + a.length_slots, 0, sizeof(int) * size_t(count - a.length_slots));
    a.length_slots = count;
  }
  for (int i = 0; i < count && pairs != nullptr; ++i) {
    switch (pairs[i].type) {
      case 1: pairs[i].size = 2; break;
      case 2: case 3: pairs[i].size = 4; break;
      case 4: case 11: pairs[i].size = 8; break;
      case 7:
        pairs[i].size = 16;
        if (a.date_slots < count) {
          void* grown = std::realloc(a.date_buffers, 16 * size_t(count));
          if (grown == nullptr) return TZE_OUT_OF_SVMEM;
          a.date_buffers = static_cast<unsigned char(*)[16]>(grown);
          std::memset(a.date_buffers + a.date_slots, 0, 16 * size_t(count - a.date_slots));
          a.date_slots = count;
        }
        std::memset(a.date_buffers[i], 0, 16);
        break;
      default: break;
    }
  }
  return 0;
}

int DB_stream_set_invalidshape_mode(_DB_StreamRecord* s, int mode) {
  s->invalidshape_mode = mode;  // PostgreSQL checks nothing here
  return 0;
}

void db_stream_err(_DB_StreamRecord* s, _DB_OdbcErrorRecord err) {
  db_stream_err_x(s->conn != nullptr ? s->conn->errlog : nullptr, &s->xerr, err);
}

void DB_stream_clear_xerr(_DB_StreamRecord* s) {
  if (s != nullptr) db_clear_xerr(&s->xerr);
}

_DB_ExtendedError* DB_stream_get_xerr(_DB_StreamRecord* s, _DB_ExtendedError* out) {
  if (out != nullptr) *out = s->xerr;
  return &s->xerr;
}

void DB_stream_set_xerr(_DB_StreamRecord* s, const _DB_ExtendedError* xerr) {
  if (xerr != nullptr) s->xerr = *xerr;
}

void db_copy_dberrno_to_stream(_DB_InstanceRecord* conn, _DB_StreamRecord* s) {
  db_copy_xerr_without_detail(&conn->xerr, &s->xerr);
}

void db_cli_set_stream_err(_DB_CliRecord* rec, _DB_StreamRecord* s) {
  if (s != nullptr) db_cli_set_stream_err_x(rec, &s->xerr);
}
}
