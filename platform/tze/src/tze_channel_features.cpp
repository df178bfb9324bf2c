// tze_channel_features.cpp: a shape's compressed form on the channel, without its reference.
#include <string.h>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"

extern "C" {

int CH_write_compressed_feature(TZ_CHANNEL* ch, HxShape* shape) {
  if (shape == nullptr) return TZE_INVALID_PARAM_VALUE;
  // A shape without a compressed body is compressed in place first, so this call can change it; a
  // failure here returns before anything is written and the channel stays in step.
  if (shape->comp.size <= 0 || shape->comp.data == nullptr) {
    int rc = TZS_feature_compress(shape, 0);
    if (rc != 0) return rc;
  }
  int rc = CH_write_long(ch, shape->flags);
  if (rc == 0) rc = CH_write_long(ch, shape->entity);
  if (rc == 0) rc = CH_write_block(ch, shape->comp.data, shape->comp.size);
  return rc;
}

int CH_read_compressed_feature(TZ_CHANNEL* ch, HxShape* shape) {
  int32_t flags = 0, entity = 0;
  if (CH_read_long(ch, &flags) != 0 || CH_read_long(ch, &entity) != 0) return TZE_NET_FAILURE;
  void* body = nullptr;
  int len = 0;
  // The body is taken off the channel before the shape and entity are judged, so a refused record
  // is still consumed whole and the next read starts in step.
  int rc = CH_read_block_alloc(ch, &body, &len, 0);
  if (rc != 0) return rc;
  const bool known = entity == HX_ENTITY_NIL || entity == HX_ENTITY_POINT || entity == HX_ENTITY_LINE ||
                     entity == HX_ENTITY_SIMPLE_LINE || entity == HX_ENTITY_AREA;
  if (shape == nullptr || !known) rc = TZE_INVALID_PARAM_VALUE;
  if (rc == 0) rc = TZS_comp_feature_alloc_by_size(shape, 0, len);
  if (rc == 0) {
    memcpy(shape->comp.data, body, static_cast<size_t>(len));
    // The narrowing loses nothing, since only the five known entity values get here.
    shape->entity = static_cast<int16_t>(entity);
    // Of the sender's flags only the unverified bit is taken over; the others are dropped.
    shape->flags |= flags & HX_SHAPE_UNVERIFIED;
  }
  CH_free(body);
  return rc;
}

}  // extern "C"
