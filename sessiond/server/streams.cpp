// streams.cpp: stream records of a session (create, look up, close, free, destroy) and the stream
// specification checks; the pool of transfer buffers they draw on is buffer_pool.cpp's.
#include "server/streams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "catalog/layer_rows.h"
#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "features/edit_streams.h"
#include "features/logfile_interface.h"
#include "instance/instance_checks.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "server/query_setup.h"
#include "server/stream_states.h"
#include "server/write_intake.h"
#include "services/registration_cache.h"
#include "services/state_cache.h"
#include "tze/tze_errors.h"
#include "tze/tze_streambuf.h"
#include "versions/registry.h"

namespace {

void release_plugin(_SV_StreamRecord* s) {
  if (sv_stream_plugin_hooks.release != nullptr) sv_stream_plugin_hooks.release(s);
}

// What close and free share: the parts a set-up filled (column set, row areas, parameters, the row in hand)
// and the work buffers.
void release_setup(_SV_StreamRecord* s) {
  stream_release_setup(s);
  sv_release_write_setup(s);
  for (void*& w : s->work_buffers) {
    std::free(w);
    w = nullptr;
  }
}

void close_own_log(_SV_StreamRecord* s) {
  if (s->own_log_file > 0 && s->owner != nullptr && s->owner->conn != nullptr) DB_log_close(s->owner->conn, s->own_log_file);
  s->own_log_file = -1;
}

void release_db_stream(_SV_StreamRecord* s) {
  if (s->db_stream != nullptr) {
    DB_stream_free(s->db_stream);
    std::free(s->db_stream);
    s->db_stream = nullptr;
  }
}

// The extent an insert or update stream widened goes to its layer's stored extent (widened, never narrowed),
// and the layer is stamped so that every connection reads it again. -1010 when it could not be written.
int write_layer_extent(_SV_StreamRecord* s, const char* who) {
  srvr_info* server = s->owner;
  if ((s->operation_mode != 1 && s->operation_mode != 2) || s->db_stream == nullptr || server == nullptr ||
      server->conn == nullptr)
    return 0;
  _DB_LayerRecord layer{};
  if (DB_layer_update_extent(s->db_stream, &layer) != 0) return 0;
  int rc = DB_sp_layers_def_update_extent(server->conn, layer.layer_id, layer.minx, layer.miny, layer.maxx,
                                          layer.maxy, layer.minz, layer.minm, layer.maxz, layer.maxm);
  if (rc == 0 && server->shared != nullptr) rc = SM_layer_touch(server->shared, 0);
  if (rc == 0) return 0;
  TZS_print_tzeerr(&server->errlog, 0,
                   "WARNING: %s failed to alter layer extent for %d. The layer extent remains unchanged. \n", who,
                   layer.layer_id);
  return TZE_LAYER_EXTENT_NOT_WRITTEN;
}

// What an insert stream still gathers is written before the stream lets its rows go; a failure is the close's
// answer (the rows are not in the table) and stays in the stream's error.
int flush_gathered(_SV_StreamRecord* s) {
  if (s->operation_mode != 1 || s->db_stream == nullptr) return 0;
  int rc = DB_stream_flush_buffered_inserts(s->db_stream);
  if (rc != 0) {
    DB_stream_get_xerr(s->db_stream, &s->xerr);
    s->xerr.code = rc;
    if (s->owner != nullptr && s->owner->conn != nullptr) DB_trans_updt_rollback(s->owner->conn);
  }
  return rc;
}

void release_stream(srvr_info* server, _SV_StreamRecord* s) {
  release_plugin(s);
  stream_pool_buffer_put(server, &s->transfer_buffer);
  stream_pool_buffer_put(server, &s->raster_buffer);
  release_setup(s);
  release_db_stream(s);
  // The database stream, which borrowed the filters and the state select, is gone first.
  free_filters(s);
  state_select_free(s);
  stream_state_release(s);
  close_own_log(s);
  sv_cached_state_release(&s->state_block);
  std::free(s);
}

}  // namespace

extern "C" {

int get_stream_handle(int stream_id, srvr_info* server, _SV_StreamRecord** stream) {
  *stream = nullptr;
  for (_SV_StreamRecord* s = server->streams; s != nullptr; s = s->next) {
    if (s->stream_id == stream_id) {
      *stream = s;
      server->request_stream_id = stream_id;
      return 0;
    }
  }
  return TZE_INVALID_STREAM;
}

int stream_create(srvr_info* server, _SV_StreamRecord** stream) {
  int rc = stream_create_record(server, stream);
  if (*stream != nullptr) stream_take_default_state(*stream);
  return rc;
}

int stream_create_record(srvr_info* server, _SV_StreamRecord** stream) {
  *stream = nullptr;
  auto* s = static_cast<_SV_StreamRecord*>(std::calloc(1, sizeof(_SV_StreamRecord)));
  if (s == nullptr) return TZE_OUT_OF_SVMEM;
  s->owner = server;
  TZS_reset_filter_analysis(&s->filter_analysis);
  char tag[32];
  std::snprintf(tag, sizeof tag, "%d_%d", server->tze_id, server->next_stream_id);
  _DB_StreamCaller caller{server->user_name, tag};
  int spec[DB_STREAM_SPEC_LEN];
  std::memcpy(spec, server->stream_spec, sizeof spec);
  int rc = DB_stream_init(&s->db_stream, server->conn, &caller, spec);
  if (rc != 0) {
    std::free(s);
    return rc;
  }
  s->stream_id = server->next_stream_id++;
  server->open_streams++;
  _SV_StreamRecord** tail = &server->streams;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = s;
  s->own_log_file = -1;
  s->auto_log_file = -1;
  s->write_mode = 0;
  // The raster buffer is taken when the raster buffer library exists; a stream without one works for
  // every request served today.
  rc = stream_pool_buffer_get(server, SV_POOL_SEND, server->stream_spec, &s->transfer_buffer);
  s->default_state_unread = 1;
  *stream = s;
  return rc;
}

int stream_close(_SV_StreamRecord* stream, int reset) {
  if (stream == nullptr) return TZE_INVALID_STREAM;
  srvr_info* server = stream->owner;
  stream_pool_buffer_put(server, &stream->transfer_buffer);
  stream_pool_buffer_put(server, &stream->raster_buffer);
  int result = flush_gathered(stream);
  int extent = write_layer_extent(stream, "stream_close");
  if (result == 0) result = extent;
  if (stream->db_stream != nullptr) DB_stream_close(stream->db_stream, reset, 0);
  // A closed stream runs no plug-in: the next set-up starts without one.
  release_plugin(stream);
  release_setup(stream);
  state_select_free(stream);
  std::memset(stream->registration, 0, sizeof stream->registration);
  stream->operation_mode = 0;
  // A failed flush stays readable (request 2) after the close that answered it.
  if (result == 0) stream_clear_error(stream);
  if (reset) {
    free_filters(stream);
    TZS_reset_filter_analysis(&stream->filter_analysis);
    stream->search_order = 0;
    stream->auto_log_file = -1;
    stream->auto_log_mode = 0;
    stream->write_mode = 0;
    if (stream->filter_state.in_use) stream->filter_state.refresh_mode = 1;
    if (stream->second_state.in_use) stream->second_state.refresh_mode = 1;
    stream->difference_type = 0;
    stream->invalidshape_mode = 0;
  }
  close_own_log(stream);
  stream->continuation = 0;
  stream->query_by_session = stream->query_executed = stream->params_read = 0;
  return result;
}

int stream_free(srvr_info* server, int stream_id) {
  for (_SV_StreamRecord** p = &server->streams; *p != nullptr; p = &(*p)->next) {
    if ((*p)->stream_id == stream_id) {
      _SV_StreamRecord* s = *p;
      *p = s->next;
      int result = flush_gathered(s);
      int extent = write_layer_extent(s, "stream_free");
      release_stream(server, s);
      server->open_streams--;
      return result != 0 ? result : extent;
    }
  }
  return TZE_INVALID_STREAM;
}

int write_gathered_rows(srvr_info* server) {
  int first = 0;
  for (_SV_StreamRecord* s = server->streams; s != nullptr; s = s->next) {
    int rc = flush_gathered(s);
    if (rc == 0) continue;
    TZS_print_tzeerr(&server->errlog, 1, "The rows of stream %d were not written at the end of the session (%d).\n",
                     s->stream_id, rc);
    if (first == 0) first = rc;
  }
  return first;
}

void destroy_server_streams(srvr_info* server) {
  stream_pool_free_all(server);
  while (server->streams != nullptr) {
    _SV_StreamRecord* s = server->streams;
    server->streams = s->next;
    // The nodes went with the pool above.
    s->transfer_buffer = nullptr;
    s->raster_buffer = nullptr;
    // Whatever is still gathered belongs to an end without the client: it is not written behind its back.
    if (s->db_stream != nullptr) DB_stream_discard_buffered_inserts(s->db_stream);
    write_layer_extent(s, "destroy_server_streams");
    release_stream(server, s);
  }
  server->open_streams = 0;
  // The plug-in libraries the session kept go after every stream that used them.
  if (sv_stream_plugin_hooks.release_kept != nullptr) sv_stream_plugin_hooks.release_kept(server);
}

// Zero entries (but the pool size) keep the session's value; sizes are checked before anything is
// stored, so a refused specification changes nothing.
int set_stream_spec(srvr_info* server, const int32_t in[10]) {
  int32_t spec[SV_STREAM_SPEC_LEN];
  std::memcpy(spec, in, sizeof spec);
  for (int i = 0; i < SV_STREAM_SPEC_LEN; ++i) {
    if (i != SPEC_POOL && spec[i] == 0) spec[i] = server->stream_spec[i];
  }
  if (spec[SPEC_MIN] < 0 || spec[SPEC_MAX] < 0 || spec[SPEC_MAX] < spec[SPEC_MIN]) return TZE_INVALID_PARAM_VALUE;
  for (int i : {SPEC_OBJECTS, SPEC_ARRAY, SPEC_ATTR, SPEC_SHAPE, SPEC_POOL, SPEC_RASTER}) {
    if (spec[i] < 0) return TZE_INVALID_PARAM_VALUE;
  }
  for (int i : {SPEC_ARRAY, SPEC_ATTR, SPEC_SHAPE}) {
    if (spec[i] > server->stream_limits[i]) return TZE_INVALID_STREAM_SPEC;
  }
  if (spec[SPEC_BLOB_BYTES] < 0 || spec[SPEC_BLOB_BYTES] > server->stream_limits[SPEC_BLOB_BYTES]) {
    spec[SPEC_BLOB_BYTES] = 0;
    TZS_print_tzeerr(&server->errlog, 0,
                     "\nWarning: \"blob_bytes\" is an obsolete parameter.\nModification of this parameter has been "
                     "ignored.\n");
  }
  if (spec[SPEC_BLOB_MAX] < 0 || spec[SPEC_BLOB_MAX] > server->stream_limits[SPEC_BLOB_MAX]) {
    spec[SPEC_BLOB_MAX] = 0;
    TZS_print_tzeerr(&server->errlog, 0,
                     "\nWarning: \"max_bytes_per_blob\" is an obsolete parameter.\nModification of this parameter has "
                     "been ignored.\n");
  }
  std::memcpy(server->stream_spec, spec, sizeof spec);
  return 0;
}

void update_buffer_stats(_SV_StreamRecord* stream) {
  srvr_info* server = stream->owner;
  if (server == nullptr || server->pinfo == nullptr || stream->transfer_buffer == nullptr) return;
  SB_BUFFER* sb = stream->transfer_buffer->buffer;
  _SM_PinfoRecord* pinfo = server->pinfo;
  if (SB_is_out_of_band(sb)) {
    pinfo->fb_partial++;
  } else {
    int objects = SB_get_object_count(sb);
    if (objects == 0) return;
    pinfo->fb_count++;
    pinfo->fb_fcount += objects;
    pinfo->fb_kbytes += (SB_get_bytes_used(sb) + 512) / 1024;
  }
  if (server->shared != nullptr) SM_pinfo_update(server->shared, pinfo);
}

void stream_clear_error(_SV_StreamRecord* stream) {
  srvr_info* server = stream->owner;
  if (server != nullptr) {
    std::memset(&server->xerr, 0, sizeof server->xerr);
    if (server->conn != nullptr) DB_instance_clear_xerr(server->conn);
  }
  std::memset(&stream->xerr, 0, sizeof stream->xerr);
  if (stream->db_stream != nullptr) DB_stream_clear_xerr(stream->db_stream);
}

int stream_check_active_table(srvr_info* server, const _TZ_Registration* registration) {
  if (registration == nullptr) return 0;
  for (_SV_StreamRecord* s = server->streams; s != nullptr; s = s->next) {
    _TZ_Registration copy;
    static_assert(sizeof(_TZ_Registration) <= sizeof s->registration, "registration copy does not fit");
    std::memcpy(&copy, s->registration, sizeof copy);
    if (copy.registration_id != 0 && copy.registration_id == registration->registration_id) return TZE_TABLE_INUSE;
  }
  return 0;
}

_DB_ExtendedError get_stream_error(_SV_StreamRecord* stream) {
  _DB_ExtendedError e = stream->xerr;
  // Workers of the database layer keep their failure in the database stream; the session's copy is
  // the one a server-side worker set itself. The later of the two wins: the database stream's, when set.
  if (stream->db_stream != nullptr && stream->db_stream->xerr.code != 0) e = stream->db_stream->xerr;
  return e;
}

}  // extern "C"
