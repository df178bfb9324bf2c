// buffer_pool.cpp: the pool of transfer buffers (the SB_ send and receive buffers) and raster buffers (the RB_
// loads of a raster query) shared by the session's streams (see streams.h).
#include "server/streams.h"

#include <cstdlib>

#include "raster/raster_pipeline.h"
#include "server/raster_buffer_record.h"
#include "tze/tze_errors.h"
#include "tze/tze_streambuf.h"

namespace {

// Drops the query a raster record holds (its destructor stops and joins the loader); the record stays.
void release_raster_query(SV_RasterBufferRecord* record) {
  if (record->query == nullptr) return;
  delete record->query;
  record->query = nullptr;
  // Cleared along with the query, so a record that goes back to the free nodes carries no tile
  // pointer from a finished query.
  record->tile.data = nullptr;
}

// Frees either kind of node: raster is null in a stream node, as calloc left it, and that tells
// the two apart. The node must already be off the pool list. The query goes before the raster
// buffer, so its loader has been joined by the time the buffer is deleted.
void free_pool_node(SV_PoolBuffer* node) {
  SB_free(node->buffer);
  if (auto* record = static_cast<SV_RasterBufferRecord*>(node->raster)) {
    release_raster_query(record);
    delete record->buffer;
    std::free(record);
  }
  std::free(node);
}

// A raster pool node with a slot of `size` bytes: a free one of that size, else a new one.
int raster_pool_buffer_get(srvr_info* server, int32_t size, SV_PoolBuffer** node) {
  for (SV_PoolBuffer* p = server->pool; p != nullptr; p = p->next) {
    auto* record = static_cast<SV_RasterBufferRecord*>(p->raster);
    // The state is tested first because a stream node has no record to dereference. The size must
    // match exactly: a free slot of 2000 bytes does not serve a request for 1000.
    if (p->state == SV_POOL_FREE_RASTER && record->buffer->size() == size) {
      p->state = SV_POOL_RASTER_IN_USE;
      *node = p;
      return 0;
    }
  }
  auto* p = static_cast<SV_PoolBuffer*>(std::calloc(1, sizeof(SV_PoolBuffer)));
  auto* record = static_cast<SV_RasterBufferRecord*>(std::calloc(1, sizeof(SV_RasterBufferRecord)));
  // Either allocation may have failed alone; freeing the null one does nothing.
  if (p == nullptr || record == nullptr) {
    std::free(p);
    std::free(record);
    return TZE_OUT_OF_SVMEM;
  }
  int rc = TzeRasterBuffer::create(size, server->channel, &server->errlog, &record->buffer);
  if (rc != 0) {
    std::free(p);
    std::free(record);
    return rc;
  }
  p->raster = record;
  p->state = SV_POOL_RASTER_IN_USE;
  // The list holds nodes in use as well as free ones; only state tells them apart.
  p->next = server->pool;
  server->pool = p;
  *node = p;
  return 0;
}

// Unlinks node from the pool list (no-op when it is not there).
void unlink_pool_node(srvr_info* server, SV_PoolBuffer* node) {
  // Walks the links rather than the nodes, so the head is removed like any other node.
  for (SV_PoolBuffer** p = &server->pool; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      node->next = nullptr;
      return;
    }
  }
}

int count_free(const srvr_info* server, int state) {
  int n = 0;
  for (const SV_PoolBuffer* p = server->pool; p != nullptr; p = p->next) n += p->state == state ? 1 : 0;
  return n;
}

}  // namespace

extern "C" {

// Hands out a node marked in use, or leaves *node null on failure. A transfer buffer is reused
// only when its minimum, maximum and object count all equal the spec's.
int stream_pool_buffer_get(srvr_info* server, int kind, const int32_t spec[10], SV_PoolBuffer** node) {
  *node = nullptr;
  if (kind == SV_POOL_RASTER) return raster_pool_buffer_get(server, spec[SPEC_RASTER], node);
  if (kind != SV_POOL_SEND && kind != SV_POOL_RECEIVE) return TZE_INVALID_PARAM_VALUE;
  const int type = kind == SV_POOL_SEND ? SB_TYPE_SEND : SB_TYPE_RECEIVE;
  for (SV_PoolBuffer* p = server->pool; p != nullptr; p = p->next) {
    if (p->state != SV_POOL_FREE_STREAM) continue;
    int min_size = 0, max_size = 0, max_objects = 0;
    SB_info(p->buffer, nullptr, &min_size, &max_size, &max_objects);
    if (min_size == spec[SPEC_MIN] && max_size == spec[SPEC_MAX] && max_objects == spec[SPEC_OBJECTS]) {
      p->state = SV_POOL_STREAM_IN_USE;
      // Free transfer buffers are not kept apart by direction, so one last used for sending may
      // now be set to receive.
      SB_set_type(p->buffer, type);
      *node = p;
      return 0;
    }
  }
  auto* p = static_cast<SV_PoolBuffer*>(std::calloc(1, sizeof(SV_PoolBuffer)));
  if (p == nullptr) return TZE_OUT_OF_SVMEM;
  int rc = SB_init(type, spec[SPEC_MIN], spec[SPEC_MAX], spec[SPEC_OBJECTS], server->channel_type, server->channel,
                   &p->buffer);
  if (rc != 0) {
    std::free(p);
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
  }
  p->state = SV_POOL_STREAM_IN_USE;
  p->next = server->pool;
  server->pool = p;
  *node = p;
  return 0;
}

// Takes the node back and clears the caller's pointer; a null or already free node is left alone.
// Each kind has its own count against SPEC_POOL: with a limit of 2 and two free stream nodes, a
// third is freed, while a raster node can still be kept.
void stream_pool_buffer_put(srvr_info* server, SV_PoolBuffer** node) {
  SV_PoolBuffer* p = *node;
  *node = nullptr;
  if (p == nullptr || p->state == SV_POOL_FREE_STREAM || p->state == SV_POOL_FREE_RASTER) return;
  if (p->state == SV_POOL_STREAM_IN_USE && count_free(server, SV_POOL_FREE_STREAM) < server->stream_spec[SPEC_POOL]) {
    SB_reset(p->buffer);
    p->state = SV_POOL_FREE_STREAM;
    return;
  }
  if (p->state == SV_POOL_RASTER_IN_USE && count_free(server, SV_POOL_FREE_RASTER) < server->stream_spec[SPEC_POOL]) {
    auto* record = static_cast<SV_RasterBufferRecord*>(p->raster);
    // Dropped before the reset, so no loader is still running when the buffer is reset.
    release_raster_query(record);
    record->buffer->reset();
    p->state = SV_POOL_FREE_RASTER;
    return;
  }
  unlink_pool_node(server, p);
  free_pool_node(p);
}

// A stream holds one transfer buffer: the first call draws it from the pool, later calls only
// switch its direction.
int stream_get_buffers(_SV_StreamRecord* stream, int kind) {
  srvr_info* server = stream->owner;
  const int type = kind == SV_BUFFERS_RECEIVE ? SB_TYPE_RECEIVE : SB_TYPE_SEND;
  if (stream->transfer_buffer != nullptr) {
    SB_set_type(stream->transfer_buffer->buffer, type);
    return 0;
  }
  return stream_pool_buffer_get(server, kind == SV_BUFFERS_RECEIVE ? SV_POOL_RECEIVE : SV_POOL_SEND,
                                server->stream_spec, &stream->transfer_buffer);
}

// Frees nodes in use too, so any node pointer a stream still holds is invalid afterwards.
void stream_pool_free_all(srvr_info* server) {
  while (server->pool != nullptr) {
    SV_PoolBuffer* node = server->pool;
    server->pool = node->next;
    free_pool_node(node);
  }
}

}  // extern "C"
