// tze_channel_states.cpp: record codecs of the state requests: a state with its encoded lineage, lists of states,
// and a compress-log record.
//
// Readers follow the rules of the query records (tze_channel_queries.cpp): every field is read even after one
// failed with -66, the first failure is the result, a transport failure (-10) ends the read at once.
#include <stdlib.h>
#include <string.h>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_varint.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::tag_word;
using tze_channel::write_records;

constexpr char kStateTag[4] = {'S', 't', 'I', 0};
constexpr char kCompressTag[4] = {'S', 'c', 'P', 0};
// Most states one list may carry, and the longest lineage a record may carry.
constexpr int kMaxStates = CH_MAX_VALUE_BYTES / int(sizeof(_TZ_StateInfo));
constexpr int kMaxLineageBytes = CH_MAX_VALUE_BYTES;

// The encoded lineage's whole size: its varLONG byte count and the bytes it counts; 0 for none.
int lineage_bytes(const unsigned char* lineage) {
  if (lineage == nullptr) return 0;
  int32_t body = 0;
  const unsigned char* after = TZS_decode_varLONG(lineage, &body);
  return int(after - lineage) + body;
}

void free_lineage(_TZ_StateInfo* s) { free(s->lineage); }

}  // namespace

extern "C" {

int CH_write_state(TZ_CHANNEL* ch, const _TZ_StateInfo* s) {
  if (s == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kStateTag))) return rc;
  if (int rc = CH_write_int64(ch, s->state_id)) return rc;
  if (int rc = CH_write_string_n(ch, s->owner, TZ_STATE_OWNER_LEN)) return rc;
  if (int rc = CH_write_long(ch, s->creation_time)) return rc;
  if (int rc = CH_write_long(ch, s->closing_time)) return rc;
  if (int rc = CH_write_int64(ch, s->lineage_name)) return rc;
  if (int rc = CH_write_long(ch, s->lineage_count)) return rc;
  static const unsigned char kNone = 0;  // an empty block still names bytes
  return CH_write_block(ch, s->lineage != nullptr ? s->lineage : &kNone, lineage_bytes(s->lineage));
}

int CH_read_state(TZ_CHANNEL* ch, _TZ_StateInfo* s) {
  int rc = tze_channel::read_record_tag(ch, s, kStateTag);
  if (rc != 0) return rc;
  keep_first(rc, CH_read_int64(ch, &s->state_id));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, s->owner, TZ_STATE_OWNER_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &s->creation_time));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &s->closing_time));
  if (!broken(rc)) keep_first(rc, CH_read_int64(ch, &s->lineage_name));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &s->lineage_count));
  if (broken(rc)) return rc;
  void* block = nullptr;
  int len = 0;
  int r = CH_read_block_alloc(ch, &block, &len, kMaxLineageBytes);
  if (r != 0) return broken(r) ? r : (keep_first(rc, r), rc);
  if (len > 0) {
    auto* lineage = static_cast<unsigned char*>(block);
    // The count inside must cover exactly the block's bytes, or a later decode would read past it.
    int32_t body = -1;
    const unsigned char* after = TZS_decode_varLONG_n(lineage, lineage + len, &body);
    if (after == nullptr || body < 0 || int(after - lineage) + body != len) {
      CH_free(block);
      keep_first(rc, TZE_INVALID_PARAM_VALUE);
      return rc;
    }
    s->lineage = static_cast<unsigned char*>(malloc(size_t(len)));
    if (s->lineage == nullptr) {
      CH_free(block);
      keep_first(rc, TZE_NO_MEMORY);
      return rc;
    }
    memcpy(s->lineage, block, size_t(len));
  }
  CH_free(block);
  if (rc != 0) {
    free(s->lineage);
    s->lineage = nullptr;
  }
  return rc;
}

int CH_write_state_list(TZ_CHANNEL* ch, const _TZ_StateInfo* list, int count) {
  return write_records(ch, list, count, CH_write_state);
}

int CH_read_state_list(TZ_CHANNEL* ch, int count, _TZ_StateInfo** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  return tze_channel::read_records(ch, count, kMaxStates, list, CH_read_state, free_lineage);
}

int CH_write_statecompressinfo(TZ_CHANNEL* ch, const _TZ_StateCompressInfo* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kCompressTag))) return rc;
  for (int64_t v : {c->tze_id, c->server_id})
    if (int rc = CH_write_int64(ch, v)) return rc;
  if (int rc = CH_write_long(ch, c->direct_connect)) return rc;
  for (int64_t v : {c->compress_start, c->start_state_count, c->compress_end, c->end_state_count})
    if (int rc = CH_write_int64(ch, v)) return rc;
  return CH_write_string_n(ch, c->status, TZ_COMPRESS_STATUS_LEN);
}

int CH_read_statecompressinfo(TZ_CHANNEL* ch, _TZ_StateCompressInfo* c) {
  int rc = tze_channel::read_record_tag(ch, c, kCompressTag);
  if (rc != 0) return rc;
  for (int64_t* v : {&c->tze_id, &c->server_id})
    if (!broken(rc)) keep_first(rc, CH_read_int64(ch, v));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &c->direct_connect));
  for (int64_t* v : {&c->compress_start, &c->start_state_count, &c->compress_end, &c->end_state_count})
    if (!broken(rc)) keep_first(rc, CH_read_int64(ch, v));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->status, TZ_COMPRESS_STATUS_LEN));
  return rc;
}

}  // extern "C"
