// tze_streambuf.cpp: filling, sending, receiving and walking stream buffers.
// The image is kept ready to send: header space first, objects after it; the trailer is added at send.
#include "tze/tze_streambuf.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "hx/hx.h"
#include "tze/tze_errors.h"

namespace {

// These four bytes open the image; parse_image refuses a block that starts with anything else.
constexpr uint8_t kMagic[4] = {'T', 'Z', 'S', 'B'};
constexpr int32_t kFlagLast = 1;
constexpr int32_t kFlagOutOfBand = 2;
constexpr int32_t kFlagError = 4;
constexpr int kObjHeader = 5;    // kind + length
constexpr int kChunkHeader = 7;  // column + mark + length
constexpr int kKindRow = 1;
constexpr int kKindCoordref = 2;
constexpr int kKindChunk = 3;
constexpr int kKindMarker = 4;
constexpr int kMessageUnits = 512;
constexpr int kDetailUnits = 4096;
// Native code, then two strings that each carry a four-byte count and two bytes a unit: 4 + 1028 +
// 8196 = 9228 bytes at most.
constexpr int kTrailerMax = 4 + (4 + 2 * kMessageUnits) + (4 + 2 * kDetailUnits);
// Caps max_size so that the largest image still fits one channel block: SB_receive_buffer adds
// header, one object header, chunk header, full chunk and trailer, which at this cap ends 52 bytes
// under CH_MAX_VALUE_BYTES.
constexpr int kMaxSize = int{CH_MAX_VALUE_BYTES} - int{SB_HEADER_BYTES} - kTrailerMax - int{SB_CHUNK_MAX} - 64;

// Numbers in the image are big-endian whatever the host order is: 0x01020304 goes out as 01 02 03
// 04.
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int32_t get32(const uint8_t* p) {
  // The widening to uint32_t keeps a top byte of 0x80 or more from being shifted into the sign bit
  // of an int.
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

// The result is signed, so bytes FF FF give -1; parse_image relies on this to refuse column
// numbers above 32767.
int16_t get16(const uint8_t* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }

}  // namespace

// One block of memory serves both directions. Objects lie back to back after the header, each as a
// kind byte, a four-byte length and the payload; used counts their headers too, but neither the
// image header nor the trailer.
struct SB_BUFFER {
  int type = SB_TYPE_SEND;
  int min_size = 0;
  int max_size = 0;
  int max_objects = 1;
  int channel_type = 0;
  // Borrowed: SB_free leaves the channel alone. It may be null until a send or receive is tried.
  TZ_CHANNEL* ch = nullptr;

  uint8_t* data = nullptr;  // header + payload (+ trailer while sending or after a receive)
  // Allocated bytes of data, image header included, unlike used and max_size.
  int cap = 0;
  int used = 0;             // payload bytes
  int objects = 0;
  int32_t flags = 0;
  int32_t error = 0;
  _DB_ExtendedError xerr{};  // DBMS code and texts of the error

  int cursor = 0;  // receive: payload offset of the next object
};

namespace {

// Grows data by doubling, from 1024: a need of 5000 gives 8192. Growth may move the block, so
// pointers into data taken earlier are stale afterwards. On failure the old block and cap stay as
// they were.
int ensure(SB_BUFFER* sb, int bytes) {
  if (bytes <= sb->cap) return 0;
  int want = sb->cap > 0 ? sb->cap : 1024;
  while (want < bytes) want = want > (1 << 29) ? bytes : want * 2;
  auto* p = static_cast<uint8_t*>(realloc(sb->data, static_cast<size_t>(want)));
  if (p == nullptr) return TZE_NO_MEMORY;
  sb->data = p;
  sb->cap = want;
  return 0;
}

// Room check shared by every put; 0 when an object of obj_bytes may go in.
int room_for(SB_BUFFER* sb, int obj_bytes, bool chunk, bool data_waiting) {
  // An empty buffer takes its first object whatever the size, otherwise a chunk larger than
  // max_size could not be sent at all. SB_put_row does its own size test before this.
  if (sb->objects == 0) return 0;
  if (sb->objects >= sb->max_objects) return SB_TOO_MANY_OBJECTS;
  if (sb->used + obj_bytes > sb->max_size) return SB_BUFFER_FULL;
  // Once min_size is reached, pending data closes the buffer to rows early. With min_size 100,
  // max_size 1000 and 120 used, a row is refused if data waits but accepted up to 880 bytes,
  // header included, if not. Chunks pass, so they can follow their row.
  if (!chunk && data_waiting && sb->used >= sb->min_size) return SB_BUFFER_FULL;
  return 0;
}

// Counts in the object whose len payload bytes stand after the buffer's objects, writing its header before them.
void commit(SB_BUFFER* sb, int kind, int len) {
  uint8_t* p = sb->data + SB_HEADER_BYTES + sb->used;
  p[0] = static_cast<uint8_t>(kind);
  put32(p + 1, static_cast<uint32_t>(len));
  sb->used += kObjHeader + len;
  ++sb->objects;
}

// Appends one object; the caller checked the room. payload2 follows payload1 (either may be empty).
int append(SB_BUFFER* sb, int kind, const void* payload1, int len1, const void* payload2, int len2) {
  if (int rc = ensure(sb, SB_HEADER_BYTES + sb->used + kObjHeader + len1 + len2)) return rc;
  // Taken after ensure, which may have moved the block. For the same reason the payloads must not
  // point into this buffer's own data.
  uint8_t* p = sb->data + SB_HEADER_BYTES + sb->used + kObjHeader;
  if (len1 > 0) memcpy(p, payload1, static_cast<size_t>(len1));
  if (len2 > 0) memcpy(p + len1, payload2, static_cast<size_t>(len2));
  commit(sb, kind, len1 + len2);
  return 0;
}

// The payload bytes a row encoded in place may take: up to the memory the buffer has and to its max_size; 0
// when the buffer would take no row now (the puts' own room check, for a row of no bytes).
int window_room(SB_BUFFER* sb, bool data_waiting) {
  if (sb->type != SB_TYPE_SEND || (sb->flags & kFlagOutOfBand) != 0) return 0;
  if (room_for(sb, kObjHeader, false, data_waiting) != 0) return 0;
  // The window does not grow the memory, so the nearer of the two ends counts. With ample memory,
  // max_size 1000 and 300 used, 1000 - 300 - 5 leaves 695 bytes.
  const int end = sb->cap < SB_HEADER_BYTES + sb->max_size ? sb->cap - SB_HEADER_BYTES : sb->max_size;
  const int room = end - sb->used - kObjHeader;
  return room > 0 ? room : 0;
}

// Writes a count and then big-endian units without a terminator, moving p past them: "ab" becomes
// 00 00 00 02 00 61 00 62. The scan stops at max even if no zero was found.
void put_units(uint8_t*& p, const char16_t* s, int max) {
  int n = 0;
  while (n < max && s[n] != 0) ++n;
  put32(p, static_cast<uint32_t>(n));
  p += 4;
  for (int i = 0; i < n; ++i) {
    p[0] = static_cast<uint8_t>(s[i] >> 8);
    p[1] = static_cast<uint8_t>(s[i]);
    p += 2;
  }
}

// Reads a trailer string at p (end e) into dst[cap]; false when malformed.
bool get_units(const uint8_t*& p, const uint8_t* e, char16_t* dst, int cap) {
  if (e - p < 4) return false;
  int32_t n = get32(p);
  p += 4;
  // n must stay below cap to leave a place for the terminator: a 512-unit field takes 511 units,
  // the most SB_send_buffer writes. The byte count is compared as ptrdiff_t so that doubling a
  // huge n does not overflow int.
  if (n < 0 || n >= cap || e - p < 2 * static_cast<ptrdiff_t>(n)) return false;
  for (int i = 0; i < n; ++i, p += 2) dst[i] = static_cast<char16_t>((p[0] << 8) | p[1]);
  dst[n] = 0;
  return true;
}

// Checks a received image of len bytes; fills the header fields and the error on success.
bool parse_image(SB_BUFFER* sb, int len) {
  const uint8_t* d = sb->data;
  if (len < SB_HEADER_BYTES || memcmp(d, kMagic, 4) != 0) return false;
  int32_t flags = get32(d + 4);
  int32_t error = get32(d + 8);
  int32_t count = get32(d + 12);
  int32_t payload = get32(d + 16);
  if ((flags & ~(kFlagLast | kFlagOutOfBand | kFlagError)) != 0) return false;
  // Subtracting from len, rather than adding to payload, avoids overflow when the received number
  // is huge.
  if (count < 0 || payload < 0 || payload > len - SB_HEADER_BYTES) return false;
  if ((flags & kFlagOutOfBand) != 0 && count != 0) return false;

  const uint8_t* p = d + SB_HEADER_BYTES;
  const uint8_t* end = p + payload;
  int32_t seen = 0;
  while (p < end) {
    if (end - p < kObjHeader) return false;
    int kind = p[0];
    int32_t n = get32(p + 1);
    p += kObjHeader;
    // The length is held against what remains of the payload before p moves, so p cannot pass end.
    if (n < 0 || n > end - p) return false;
    switch (kind) {
      case kKindRow:
        break;
      case kKindCoordref:
        // A coordref begins with its four-byte flags word; the text after it may be missing.
        if (n < 4) return false;
        break;
      case kKindChunk: {
        if (n < kChunkHeader || get16(p) < 0 || (p[2] != SB_MARK_MORE && p[2] != SB_MARK_LAST)) return false;
        // A chunk states its data length twice and both must agree: 100 data bytes mean n = 107
        // and an inner length of 100.
        if (get32(p + 3) != n - kChunkHeader) return false;
        break;
      }
      case kKindMarker:
        if (n != 0) return false;
        break;
      default:
        return false;
    }
    p += n;
    ++seen;
  }
  if (seen != count) return false;

  _DB_ExtendedError xerr{};
  const uint8_t* t = end;
  const uint8_t* tend = d + len;
  // The trailer has no length field of its own; it is whatever follows the payload, and is
  // expected just under the error flag.
  if ((flags & kFlagError) != 0) {
    if (tend - t < 4) return false;
    xerr.native_code = get32(t);
    t += 4;
    if (!get_units(t, tend, xerr.message, kMessageUnits) || !get_units(t, tend, xerr.detail, kDetailUnits)) {
      return false;
    }
    xerr.code = error;
  }
  // Leftover bytes make the image malformed, as does a trailer without the error flag.
  if (t != tend) return false;
  sb->flags = flags;
  sb->error = error;
  sb->xerr = xerr;
  sb->objects = count;
  sb->used = payload;
  return true;
}

// Empties the buffer but keeps its type, limits, channel and memory for the next fill. The error
// flag has to be tested before flags is zeroed, or old texts would survive.
void clear(SB_BUFFER* sb) {
  // The error's texts (some 9 KB) hold anything only under the error flag: a buffer reset for each send seldom
  // has them to wipe.
  if ((sb->flags & kFlagError) != 0) memset(&sb->xerr, 0, sizeof sb->xerr);
  sb->used = 0;
  sb->objects = 0;
  sb->flags = 0;
  sb->error = 0;
  sb->cursor = 0;
}

}  // namespace

extern "C" {

int SB_init(int type, int min_size, int max_size, int max_objects, int channel_type, TZ_CHANNEL* ch,
            SB_BUFFER** out) {
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  if ((type != SB_TYPE_RECEIVE && type != SB_TYPE_SEND) || min_size < 0 || max_size < min_size ||
      max_size > kMaxSize || max_objects < 1) {
    return TZE_INVALID_PARAM_VALUE;
  }
  SB_BUFFER* sb = new (std::nothrow) SB_BUFFER;
  if (sb == nullptr) return TZE_NO_MEMORY;
  sb->type = type;
  sb->min_size = min_size;
  sb->max_size = max_size;
  sb->max_objects = max_objects;
  sb->channel_type = channel_type;
  sb->ch = ch;
  // Even with min_size 0 this allocates 1024 bytes or more, so the header has its place before the
  // first put and SB_send_buffer can write it without another check.
  if (ensure(sb, SB_HEADER_BYTES + min_size) != 0) {
    // A failed first allocation leaves data null, so there is nothing else to release.
    delete sb;
    return TZE_NO_MEMORY;
  }
  *out = sb;
  return 0;
}

int SB_info(SB_BUFFER* sb, int* type, int* min_size, int* max_size, int* max_objects) {
  if (sb == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (type != nullptr) *type = sb->type;
  if (min_size != nullptr) *min_size = sb->min_size;
  if (max_size != nullptr) *max_size = sb->max_size;
  if (max_objects != nullptr) *max_objects = sb->max_objects;
  return 0;
}

// Drops the contents even when the type stays the same, together with flags, error and read
// position.
int SB_set_type(SB_BUFFER* sb, int type) {
  if (sb == nullptr || (type != SB_TYPE_RECEIVE && type != SB_TYPE_SEND)) return TZE_INVALID_PARAM_VALUE;
  sb->type = type;
  clear(sb);
  return 0;
}

void SB_reset(SB_BUFFER* sb) {
  if (sb != nullptr) clear(sb);
}

void SB_free(SB_BUFFER* sb) {
  if (sb == nullptr) return;
  // data comes from realloc and the struct from new, hence the two different releases.
  free(sb->data);
  delete sb;
}

int SB_put_row(SB_BUFFER* sb, const void* row, int len, int lob_count, int data_waiting) {
  if (sb == nullptr || len < 0 || (len > 0 && row == nullptr) || lob_count < 0) return TZE_INVALID_PARAM_VALUE;
  if (sb->type != SB_TYPE_SEND) return TZE_OUT_OF_CONTEXT;
  if ((sb->flags & kFlagOutOfBand) != 0) return SB_BUFFER_FULL;
  // Such a row can't fit even an empty buffer: with max_size 1000 the limit is 995 bytes. If
  // objects are present the caller gets a plain full and can send them first; retried on the empty
  // buffer, the row sets the out-of-band flag. It is not stored either way, and SB_is_out_of_band
  // tells the cases apart.
  if (len > sb->max_size - kObjHeader) {
    if (sb->objects > 0) return SB_BUFFER_FULL;
    sb->flags |= kFlagOutOfBand;
    return SB_BUFFER_FULL;
  }
  if (int rc = room_for(sb, kObjHeader + len, false, data_waiting != 0)) return rc;
  if (int rc = append(sb, kKindRow, row, len, nullptr, 0)) return rc;
  // The row is already stored at this point; the code tells the caller that its blobs are to
  // follow as chunks.
  return lob_count > 0 ? SB_BLOBS_IN_CHUNKS : 0;
}

// Lets the caller encode a row straight into the buffer. Nothing is counted until
// SB_put_row_in_window, and another put in between would overwrite the bytes or move the memory.
// On null, SB_put_row may still work, since it can grow the buffer.
unsigned char* SB_row_window(SB_BUFFER* sb, int data_waiting, int* room) {
  if (room != nullptr) *room = 0;
  if (sb == nullptr || room == nullptr) return nullptr;
  *room = window_room(sb, data_waiting != 0);
  return *room > 0 ? sb->data + SB_HEADER_BYTES + sb->used + kObjHeader : nullptr;
}

int SB_put_row_in_window(SB_BUFFER* sb, int len, int lob_count, int data_waiting) {
  if (sb == nullptr || len < 0 || lob_count < 0) return TZE_INVALID_PARAM_VALUE;
  // Computed afresh from the current state, so a data_waiting that has turned true since
  // SB_row_window can make the room 0 and the call fail.
  const int room = window_room(sb, data_waiting != 0);
  if (room == 0 || len > room) return TZE_INVALID_PARAM_VALUE;
  commit(sb, kKindRow, len);
  return lob_count > 0 ? SB_BLOBS_IN_CHUNKS : 0;
}

int SB_put_blob(SB_BUFFER* sb, int len, const void* data, int column, int mark) {
  // The column travels in two bytes that are read back signed, hence the INT16_MAX limit.
  if (sb == nullptr || len < 0 || len > SB_CHUNK_MAX || (len > 0 && data == nullptr) || column < 0 ||
      column > INT16_MAX || (mark != SB_MARK_MORE && mark != SB_MARK_LAST)) {
    return TZE_INVALID_PARAM_VALUE;
  }
  if (sb->type != SB_TYPE_SEND) return TZE_OUT_OF_CONTEXT;
  if ((sb->flags & kFlagOutOfBand) != 0) return SB_BUFFER_FULL;
  if (int rc = room_for(sb, kObjHeader + kChunkHeader + len, true, false)) return rc;
  uint8_t head[kChunkHeader];
  head[0] = static_cast<uint8_t>(column >> 8);
  head[1] = static_cast<uint8_t>(column);
  head[2] = static_cast<uint8_t>(mark);
  put32(head + 3, static_cast<uint32_t>(len));
  return append(sb, kKindChunk, head, kChunkHeader, data, len);
}

// Adds an object of five header bytes and no payload; on the reading side SB_get_blob turns it
// into SB_BLOBS_ON_CHANNEL.
int SB_put_blob_marker(SB_BUFFER* sb) {
  if (sb == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (sb->type != SB_TYPE_SEND) return TZE_OUT_OF_CONTEXT;
  if ((sb->flags & kFlagOutOfBand) != 0) return SB_BUFFER_FULL;
  if (int rc = room_for(sb, kObjHeader, true, false)) return rc;
  return append(sb, kKindMarker, nullptr, 0, nullptr, 0);
}

int SB_put_coordref(SB_BUFFER* sb, int32_t flags, const HxCoordRef* cr) {
  if (sb == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (sb->type != SB_TYPE_SEND) return TZE_OUT_OF_CONTEXT;
  if ((sb->flags & kFlagOutOfBand) != 0) return SB_BUFFER_FULL;
  std::string text;
  if (cr != nullptr) {
    text.resize(HX_DESCRIPTION_SIZE);
    if (HxCoordRefGetDescription(cr, text.data()) != 0) return TZE_INVALID_PARAM_VALUE;
    // Cuts the string from the full description size down to its text; the terminator is not sent.
    text.resize(strlen(text.c_str()));
  }
  uint8_t word[4];
  put32(word, static_cast<uint32_t>(flags));
  // A null cr leaves the flags word alone, length 4, which SB_get_coordref reports as has_cr 0. A
  // text of 30 characters gives 34.
  const int len = 4 + static_cast<int>(text.size());
  if (int rc = room_for(sb, kObjHeader + len, false, false)) return rc;
  return append(sb, kKindCoordref, word, 4, text.data(), static_cast<int>(text.size()));
}

int SB_get_coordref(SB_BUFFER* sb, int32_t* flags, HxCoordRef* cr, int* has_cr) {
  if (sb == nullptr || flags == nullptr || has_cr == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (sb->cursor >= sb->used) return TZE_FINISHED;
  const uint8_t* p = sb->data + SB_HEADER_BYTES + sb->cursor;
  // Another kind of object stays unread, so SB_get_row can still fetch it. The reverse does not
  // hold: SB_get_row skips coordrefs, so ask for them first.
  if (p[0] != kKindCoordref) return TZE_FINISHED;
  const int32_t n = get32(p + 1);
  // Moves on before the text is looked at: the object counts as read even if cr is null or its
  // description is refused.
  sb->cursor += kObjHeader + n;
  *flags = get32(p + kObjHeader);
  *has_cr = n > 4 ? 1 : 0;
  if (!*has_cr || cr == nullptr) return 0;
  // The copy supplies the terminating zero that the text in the image lacks.
  std::string text(reinterpret_cast<const char*>(p + kObjHeader + 4), static_cast<size_t>(n - 4));
  return HxCoordRefSetByDescription(cr, text.c_str()) == 0 ? 0 : TZE_INVALID_PARAM_VALUE;
}

// clear drops this flag, so it must be set after the reset and before the send of the buffer
// concerned.
int SB_set_last(SB_BUFFER* sb) {
  if (sb == nullptr) return TZE_INVALID_PARAM_VALUE;
  sb->flags |= kFlagLast;
  return 0;
}

int SB_is_last(SB_BUFFER* sb) { return sb != nullptr && (sb->flags & kFlagLast) != 0 ? 1 : 0; }

int SB_set_out_of_band(SB_BUFFER* sb) {
  // Refused once objects are in, because parse_image rejects an out-of-band image with a nonzero
  // count.
  if (sb == nullptr || sb->objects > 0) return TZE_INVALID_PARAM_VALUE;
  sb->flags |= kFlagOutOfBand;
  return 0;
}

int SB_is_out_of_band(SB_BUFFER* sb) { return sb != nullptr && (sb->flags & kFlagOutOfBand) != 0 ? 1 : 0; }

// Code 0 withdraws an earlier error. Objects already in the buffer stay and travel along with the
// error. The code argument is what counts; xerr->code is not read.
int SB_set_error(SB_BUFFER* sb, int code, const _DB_ExtendedError* xerr) {
  if (sb == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(&sb->xerr, 0, sizeof sb->xerr);
  sb->error = code;
  if (code == 0) {
    sb->flags &= ~kFlagError;
    return 0;
  }
  sb->flags |= kFlagError;
  sb->xerr.code = code;
  if (xerr != nullptr) {
    sb->xerr.native_code = xerr->native_code;
    // Stopping one unit short keeps the zero from the memset above as terminator, so longer texts
    // are cut.
    for (int i = 0; i < kMessageUnits - 1 && xerr->message[i] != 0; ++i) sb->xerr.message[i] = xerr->message[i];
    for (int i = 0; i < kDetailUnits - 1 && xerr->detail[i] != 0; ++i) sb->xerr.detail[i] = xerr->detail[i];
  }
  return 0;
}

int SB_get_error(SB_BUFFER* sb, int* code, _DB_ExtendedError* xerr) {
  if (sb == nullptr || code == nullptr) return TZE_INVALID_PARAM_VALUE;
  *code = (sb->flags & kFlagError) != 0 ? sb->error : 0;
  if (xerr != nullptr) *xerr = sb->xerr;
  return 0;
}

int SB_get_object_count(SB_BUFFER* sb) { return sb == nullptr ? 0 : sb->objects; }

int SB_get_bytes_used(SB_BUFFER* sb) { return sb == nullptr ? 0 : sb->used; }

// Completes the image in place and writes it as one block. The contents remain afterwards, so the
// caller resets the buffer before filling it again.
int SB_send_buffer(SB_BUFFER* sb) {
  if (sb == nullptr || sb->ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (sb->type != SB_TYPE_SEND) return TZE_OUT_OF_CONTEXT;
  int total = SB_HEADER_BYTES + sb->used;
  if ((sb->flags & kFlagError) != 0) {
    // The trailer goes behind the payload without being added to used, so a later put simply
    // overwrites it. Native code, message "ab" and an empty detail take 4 + 8 + 4 = 16 bytes.
    if (int rc = ensure(sb, total + kTrailerMax)) return rc;
    uint8_t* p = sb->data + total;
    put32(p, static_cast<uint32_t>(sb->xerr.native_code));
    p += 4;
    put_units(p, sb->xerr.message, kMessageUnits - 1);
    put_units(p, sb->xerr.detail, kDetailUnits - 1);
    total = static_cast<int>(p - sb->data);
  }
  memcpy(sb->data, kMagic, 4);
  put32(sb->data + 4, static_cast<uint32_t>(sb->flags));
  put32(sb->data + 8, static_cast<uint32_t>(sb->error));
  put32(sb->data + 12, static_cast<uint32_t>(sb->objects));
  put32(sb->data + 16, static_cast<uint32_t>(sb->used));
  if (int rc = CH_write_block(sb->ch, sb->data, total)) return rc;
  // The client is waiting for this buffer while the session fills the next one: send it now.
  return CH_flush(sb->ch);
}

int SB_receive_buffer(SB_BUFFER* sb) {
  if (sb == nullptr || sb->ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (sb->type != SB_TYPE_RECEIVE) return TZE_OUT_OF_CONTEXT;
  // Comes before the read so that a failed one leaves an empty buffer, not the previous image.
  clear(sb);
  // Beyond max_size there is room for one whole chunk, since room_for lets a first chunk exceed
  // the limit, and for the longest trailer.
  int limit = SB_HEADER_BYTES + sb->max_size + kObjHeader + kChunkHeader + SB_CHUNK_MAX + kTrailerMax;
  if (int rc = ensure(sb, limit)) return rc;
  int len = 0;
  if (int rc = CH_read_block(sb->ch, sb->data, limit, &len)) return rc;
  if (!parse_image(sb, len)) {
    clear(sb);
    return TZE_NET_FAILURE;
  }
  return 0;
}

// Passes over objects of other kinds, so chunks of the current row not fetched by then are lost to
// the caller. The row pointer leads into the buffer and holds until its memory is refilled, grown
// or freed.
int SB_get_row(SB_BUFFER* sb, const void** row, int* len) {
  if (sb == nullptr || row == nullptr || len == nullptr) return TZE_INVALID_PARAM_VALUE;
  while (sb->cursor < sb->used) {
    const uint8_t* p = sb->data + SB_HEADER_BYTES + sb->cursor;
    int32_t n = get32(p + 1);
    sb->cursor += kObjHeader + n;
    if (p[0] == kKindRow) {
      *row = p + kObjHeader;
      *len = n;
      return 0;
    }
  }
  return TZE_FINISHED;
}

int SB_get_blob(SB_BUFFER* sb, int* column, const void** data, int* len, int* mark) {
  if (sb == nullptr || column == nullptr || data == nullptr || len == nullptr || mark == nullptr) {
    return TZE_INVALID_PARAM_VALUE;
  }
  while (sb->cursor < sb->used) {
    const uint8_t* p = sb->data + SB_HEADER_BYTES + sb->cursor;
    int32_t n = get32(p + 1);
    switch (p[0]) {
      case kKindMarker:
        // The marker is consumed and the output arguments stay untouched.
        sb->cursor += kObjHeader;
        return SB_BLOBS_ON_CHANNEL;
      case kKindChunk:
        sb->cursor += kObjHeader + n;
        *column = get16(p + kObjHeader);
        *mark = p[kObjHeader + 2];
        *len = n - kChunkHeader;
        *data = p + kObjHeader + kChunkHeader;
        return 0;
      default:
        // A row or coordref ends the chunks of the current row. The cursor stays on it, so the
        // next SB_get_row finds that row.
        return TZE_FINISHED;
    }
  }
  return TZE_FINISHED;
}

}  // extern "C"
