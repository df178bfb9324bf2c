// tze_rows.cpp: the value areas of a row and of a statement's parameters, and the one byte form of a row that
// both ends use: inside stream buffers, as an out-of-band row on the channel, and (without indicators) for
// parameter values.
#include "tze/tze_rows.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "tze_channel_internal.h"

namespace {

// Text travels as two-byte units, so this is how many fit in one channel value.
constexpr int32_t kMaxTextUnits = CH_MAX_VALUE_BYTES / 2;
constexpr int kUuidChars = 38;

// Groups the column types that share an area layout and a byte form. Allocation, release, encoding
// and decoding all switch on it, so a new kind has to be handled in each of them.
enum class Kind { kInt16, kInt32, kFloat, kDouble, kInt64, kText, kDate, kUuid, kShape, kLob, kUnknown };

// Type numbers outside the list, 8 and 20 to 31 become kUnknown, which alloc_area refuses, so no
// area is made for them.
Kind kind_of(int32_t type) {
  switch (type) {
    case 1: return Kind::kInt16;
    case 2: case 9: case 10: return Kind::kInt32;
    case 3: return Kind::kFloat;
    case 4: return Kind::kDouble;
    case 11: return Kind::kInt64;
    case 5: case 14: return Kind::kText;
    case 7: return Kind::kDate;
    case 12: return Kind::kUuid;
    case 6: case 13: case 15: return Kind::kLob;
    default: return type == 8 || (type >= 20 && type <= 31) ? Kind::kShape : Kind::kUnknown;
  }
}

// ---- Value areas ----

void free_area(int32_t type, void* area) {
  // Null is expected here: cleaning up after a failed allocation passes slots that were not
  // reached.
  if (area == nullptr) return;
  switch (kind_of(type)) {
    // Shapes and large objects own memory besides the area itself, and it has to go before the
    // area that points to it.
    case Kind::kShape:
      HxsShapeClear(static_cast<HxShape*>(area));
      break;
    case Kind::kLob:
      free(static_cast<_TZ_LargeObject*>(area)->data);
      break;
    default:
      break;
  }
  free(area);
}

// A zero-filled area for one value of `type`; size counts the units of a text. 0, -66, -999.
int alloc_area(int32_t type, int32_t size, int32_t lob_segment, void** out) {
  *out = nullptr;
  size_t bytes = 0;
  switch (kind_of(type)) {
    case Kind::kInt16: bytes = sizeof(int16_t); break;
    case Kind::kInt32: bytes = sizeof(int32_t); break;
    case Kind::kFloat: bytes = sizeof(float); break;
    case Kind::kDouble: bytes = sizeof(double); break;
    case Kind::kInt64: bytes = sizeof(int64_t); break;
    case Kind::kDate: bytes = sizeof(TZ_DATE); break;
    case Kind::kUuid: bytes = kUuidChars + 1; break;
    case Kind::kShape: bytes = sizeof(HxShape); break;
    case Kind::kLob: bytes = sizeof(_TZ_LargeObject); break;
    case Kind::kText:
      // size counts characters; one outside the BMP takes two units.
      if (size < 0 || size >= kMaxTextUnits / 2) return TZE_INVALID_PARAM_VALUE;
      // Two units per character and a closing zero: a size of 10 gives 21 units, or 42 bytes. The
      // limit above keeps such a text within one channel value.
      bytes = (2 * static_cast<size_t>(size) + 1) * sizeof(char16_t);
      break;
    case Kind::kUnknown: return TZE_INVALID_PARAM_VALUE;
  }
  void* area = calloc(1, bytes);
  if (area == nullptr) return TZE_NO_MEMORY;
  if (kind_of(type) == Kind::kLob) {
    auto* lob = static_cast<_TZ_LargeObject*>(area);
    // -1 says that no value is held yet, which differs from an empty one of length 0. encode_value
    // writes such an object as pending.
    lob->length = -1;
    if (lob_segment > 0) {
      lob->data = static_cast<unsigned char*>(malloc(static_cast<size_t>(lob_segment)));
      if (lob->data == nullptr) {
        free(area);
        return TZE_NO_MEMORY;
      }
      lob->capacity = lob_segment;
    }
  } else if (kind_of(type) == Kind::kShape && HxsShapeInit(static_cast<HxShape*>(area), nullptr) != 0) {
    // HxsShapeInit failed, so the bare area is released without clearing a shape in it.
    free(area);
    return TZE_NO_MEMORY;
  }
  *out = area;
  return 0;
}

// ---- Byte form ----

void put16(unsigned char* p, uint16_t v) {
  // High byte first whatever the host's order: 0x0102 becomes 01 02. get16 and get32 rely on this.
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const unsigned char* p) {
  // The top byte is widened to unsigned before the shift, so a value of 0x80 or more does not run
  // into the sign bit of an int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Appends to a row image, growing it. A hook of TZS_encode_row_with writes through it too. Given a window (memory
// the caller lends: data and capacity), the image starts there and moves into *out, grown, once it does not fit.
struct _TZ_RowWriter {
 public:
  // Starts a new image over whatever the two byte areas held: lengths go to 0 while memory and
  // capacity are kept for reuse. A window without data counts as none.
  explicit _TZ_RowWriter(_TZ_RowBytes* out, _TZ_RowBytes* window = nullptr)
      : out_(out), window_(window), in_window_(window != nullptr && window->data != nullptr) {
    base_ = in_window_ ? window_->data : out_->data;
    at_ = base_;
    end_ = base_ != nullptr ? base_ + bounded(in_window_ ? window_->capacity : out_->capacity) : nullptr;
    out_->length = 0;
    if (window_ != nullptr) window_->length = 0;
  }
  bool ok() const { return ok_; }
  // Hands out the next n bytes, to be written by the caller. The pointer holds only until the next
  // request, which may move the image. Once the writer has failed, a request for at least one byte
  // yields null.
  unsigned char* room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) return grow(n);
    unsigned char* at = at_;
    at_ += n;
    return at;
  }
  void u16(uint16_t v) {
    // A write after a failure is dropped silently, so a run of writes needs just one look at
    // result() at its end.
    if (unsigned char* p = room(2)) put16(p, v);
  }
  void u32(uint32_t v) {
    if (unsigned char* p = room(4)) put32(p, v);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void bytes(const void* data, size_t n) {
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    if (unsigned char* p = room(n)) memcpy(p, data, n);
  }
  void units(const char16_t* s, size_t n) {
    // Count and units are requested together, so a text is written in one piece or not at all. The
    // count is in units: "ab" becomes 00 00 00 02 00 61 00 62.
    unsigned char* p = room(4 + 2 * n);
    if (p == nullptr) return;
    put32(p, static_cast<uint32_t>(n));
    p += 4;
    for (size_t i = 0; i < n; ++i, p += 2) put16(p, s[i]);
  }
  // Gives back the last n bytes room handed out and left unwritten.
  void give_back(size_t n) {
    // The bound keeps the write position from moving before the image. The call belongs directly
    // after the matching room, as any write in between would be cut off instead.
    if (ok_ && n <= static_cast<size_t>(at_ - base_)) at_ -= n;
  }
  int result() const { return ok_ ? 0 : (too_long_ ? TZE_INVALID_PARAM_VALUE : TZE_NO_MEMORY); }
  // Ends the image: its length in out->length, or in the window's length when it stayed there (out->length then
  // 0). After a failure both stay 0.
  int finish() {
    // The lengths were set to 0 at the start, so returning early leaves no partial image that
    // looks complete.
    if (!ok_) return result();
    (in_window_ ? window_ : out_)->length = static_cast<int32_t>(at_ - base_);
    return 0;
  }

 private:
  // No image is longer than a channel carries: the memory it may fill ends there.
  static size_t bounded(int32_t bytes) {
    return bytes <= 0 ? 0 : static_cast<size_t>(bytes < CH_MAX_VALUE_BYTES ? bytes : CH_MAX_VALUE_BYTES);
  }

  // Room for n more bytes in *out: grown, the window's bytes moved into it first.
  unsigned char* grow(size_t n) {
    // A failed writer has end_ equal to at_, so later requests end up here and are turned away.
    if (!ok_) return nullptr;
    const size_t used = static_cast<size_t>(at_ - base_);
    const size_t need = used + n;
    // Tested before any growth, so an oversized value is reported as too long and not as a lack of
    // memory.
    if (need > static_cast<size_t>(CH_MAX_VALUE_BYTES)) return fail(true);
    if (need > static_cast<size_t>(out_->capacity)) {
      // Capacity doubles from 256, so many small writes cause few reallocations: a need of 1000
      // goes through 512 to 1024.
      size_t cap = out_->capacity > 0 ? static_cast<size_t>(out_->capacity) : 256;
      while (cap < need) cap *= 2;
      auto* p = static_cast<unsigned char*>(realloc(out_->data, cap));
      // A failed realloc leaves the old block with *out, where TZS_free_row_bytes still finds it.
      if (p == nullptr) return fail(false);
      out_->data = p;
      out_->capacity = static_cast<int32_t>(cap);
    }
    // realloc has already carried over bytes that were in *out; those in the window have to be
    // copied. The window's memory remains the caller's.
    if (in_window_ && used > 0) memcpy(out_->data, base_, used);
    in_window_ = false;
    base_ = out_->data;
    end_ = base_ + bounded(out_->capacity);
    // The n new bytes count as used from here on, and the caller gets the start of them.
    at_ = base_ + need;
    return at_ - n;
  }
  // After a failure nothing more is handed out.
  unsigned char* fail(bool too_long) {
    // The reason is stored for result(), which tells an image that is too long from missing
    // memory.
    too_long_ = too_long;
    ok_ = false;
    end_ = at_;
    return nullptr;
  }

  _TZ_RowBytes* out_;
  _TZ_RowBytes* window_;
  unsigned char* base_;  // the image's first byte: in the window or in *out
  unsigned char* at_;    // the next byte
  unsigned char* end_;   // the end of the memory the image may fill without growing
  bool in_window_;
  bool ok_ = true;
  bool too_long_ = false;
};

namespace {

using Writer = _TZ_RowWriter;

// Reads a row image; every read checks the bytes left first.
class Reader {
 public:
  // Works directly on the given bytes, which must outlive the reader. The length must not be
  // negative.
  Reader(const unsigned char* p, int32_t len) : p_(p), end_(p + len) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const unsigned char* take(size_t n) {
    // Compares with what is left and does not add n to the pointer, so a huge length from the wire
    // cannot wrap past the check.
    if (n > left()) return nullptr;
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }
  bool u16(uint16_t* v) {
    const unsigned char* p = take(2);
    if (p != nullptr) *v = get16(p);
    return p != nullptr;
  }
  bool u32(uint32_t* v) {
    const unsigned char* p = take(4);
    if (p != nullptr) *v = get32(p);
    return p != nullptr;
  }
  bool u64(uint64_t* v) {
    uint32_t hi = 0, lo = 0;
    if (!u32(&hi) || !u32(&lo)) return false;
    *v = (uint64_t{hi} << 32) | lo;
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// One value by its type. A large object goes inline when the area holds all of it (length below
// lob_segment) and it is at most inline_max bytes; otherwise only -1 is written and *pending counts it.
int encode_value(Writer& w, int32_t type, int32_t size, const void* area, int32_t lob_segment, int32_t inline_max,
                 int32_t* pending) {
  switch (kind_of(type)) {
    case Kind::kInt16: w.u16(static_cast<uint16_t>(*static_cast<const int16_t*>(area))); break;
    case Kind::kInt32: w.u32(static_cast<uint32_t>(*static_cast<const int32_t*>(area))); break;
    case Kind::kFloat: {
      uint32_t bits;
      // The bit pattern travels as an integer, which gives floats the same byte order as
      // everything else: 1.0f becomes 3F 80 00 00.
      memcpy(&bits, area, 4);
      w.u32(bits);
      break;
    }
    case Kind::kDouble: case Kind::kInt64: {
      uint64_t bits;
      memcpy(&bits, area, 8);
      w.u64(bits);
      break;
    }
    case Kind::kText: {
      // At most the column's size in characters, from an area of twice as many units.
      const auto* s = static_cast<const char16_t*>(area);
      // A character outside the BMP takes two units but counts once, so a column of size 1 can
      // send two units. Anything beyond the column's size is left out.
      w.units(s, TZS_wstr_char_prefix(s, 2 * static_cast<size_t>(size), static_cast<size_t>(size)));
      break;
    }
    case Kind::kDate: {
      const auto* d = static_cast<const TZ_DATE*>(area);
      // Nine fields of four bytes each. decode_value lists them in the same order, and the two
      // lists must change together.
      for (int32_t v : {d->tm_sec, d->tm_min, d->tm_hour, d->tm_mday, d->tm_mon, d->tm_year, d->tm_wday, d->tm_yday,
                        d->tm_isdst}) {
        w.u32(static_cast<uint32_t>(v));
      }
      break;
    }
    case Kind::kUuid: {
      const char* s = static_cast<const char*>(area);
      // Stops after 38 characters even when the area has no closing zero.
      size_t n = strnlen(s, kUuidChars);
      w.u32(static_cast<uint32_t>(n));
      w.bytes(s, n);
      break;
    }
    case Kind::kShape: {
      auto* shape = const_cast<HxShape*>(static_cast<const HxShape*>(area));
      if ((shape->comp.size <= 0 || shape->comp.data == nullptr) && shape->numofpts > 0) {
        // Compression happens on demand and in the caller's own area, so encoding can change a
        // shape although the row is passed as const. The same row should not be encoded by two
        // threads at once.
        int rc = TZS_feature_compress(shape, 0);
        if (rc != 0) return rc;
      }
      w.u32(static_cast<uint32_t>(shape->flags));
      w.u32(static_cast<uint32_t>(shape->entity));
      // A shape without compressed bytes is sent with length 0; flags and entity still travel.
      int32_t n = shape->comp.data != nullptr && shape->comp.size > 0 ? shape->comp.size : 0;
      w.u32(static_cast<uint32_t>(n));
      w.bytes(shape->comp.data, static_cast<size_t>(n));
      break;
    }
    case Kind::kLob: {
      const auto* lob = static_cast<const _TZ_LargeObject*>(area);
      // A value that fills the segment exactly may go on beyond it, so it does not count as whole:
      // with a segment of 1000, a length of 999 can go inline and 1000 cannot. A segment of 0
      // means the area holds the full value.
      bool whole = lob->length >= 0 && (lob_segment <= 0 || lob->length < lob_segment);
      if (whole && lob->length <= inline_max) {
        w.u32(static_cast<uint32_t>(lob->length));
        w.bytes(lob->data, static_cast<size_t>(lob->length));
      } else {
        // No real length can equal this marker, since values end at CH_MAX_VALUE_BYTES.
        w.u32(0xFFFFFFFFu);
        if (pending != nullptr) ++*pending;
      }
      break;
    }
    case Kind::kUnknown: return TZE_INVALID_PARAM_VALUE;
  }
  // The writes above are unchecked; a failure in any of them is reported here.
  return w.result();
}

int grow_lob(_TZ_LargeObject* lob, size_t need) {
  if (need <= static_cast<size_t>(lob->capacity) && lob->data != nullptr) return 0;
  // At least one byte is requested, so an empty value still gets a non-null pointer and realloc is
  // not called with size 0. On failure the old memory stays with the object.
  auto* p = static_cast<unsigned char*>(realloc(lob->data, need > 0 ? need : 1));
  if (p == nullptr) return TZE_NO_MEMORY;
  lob->data = p;
  lob->capacity = static_cast<int32_t>(need);
  return 0;
}

// The reverse of encode_value into an area made by alloc_area. -66 for bytes that are cut or lie.
int decode_value(Reader& r, int32_t type, int32_t size, void* area, int32_t* pending) {
  const int bad = TZE_INVALID_PARAM_VALUE;
  switch (kind_of(type)) {
    case Kind::kInt16: {
      uint16_t v;
      if (!r.u16(&v)) return bad;
      *static_cast<int16_t*>(area) = static_cast<int16_t>(v);
      return 0;
    }
    case Kind::kInt32: {
      uint32_t v;
      if (!r.u32(&v)) return bad;
      *static_cast<int32_t*>(area) = static_cast<int32_t>(v);
      return 0;
    }
    case Kind::kFloat: {
      uint32_t v;
      if (!r.u32(&v)) return bad;
      memcpy(area, &v, 4);
      return 0;
    }
    case Kind::kDouble: case Kind::kInt64: {
      uint64_t v;
      if (!r.u64(&v)) return bad;
      memcpy(area, &v, 8);
      return 0;
    }
    case Kind::kText: {
      // The column's size counts characters: up to twice as many units, and no more characters than it.
      uint32_t n;
      // The limit is checked before anything is stored. With a size of 10, at most 20 units come
      // in, and the closing zero fits into the last of the area's 21.
      if (!r.u32(&n) || n > 2 * static_cast<uint32_t>(size)) return bad;
      const unsigned char* p = r.take(2 * static_cast<size_t>(n));
      if (p == nullptr) return bad;
      auto* s = static_cast<char16_t*>(area);
      for (uint32_t i = 0; i < n; ++i, p += 2) s[i] = static_cast<char16_t>(get16(p));
      s[n] = 0;
      // The unit limit alone would let too much through: 11 plain characters pass it for a size of
      // 10 and are refused here.
      return TZS_wstr_char_count(s, n) > static_cast<size_t>(size) ? bad : 0;
    }
    case Kind::kDate: {
      auto* d = static_cast<TZ_DATE*>(area);
      for (int32_t* v : {&d->tm_sec, &d->tm_min, &d->tm_hour, &d->tm_mday, &d->tm_mon, &d->tm_year, &d->tm_wday,
                         &d->tm_yday, &d->tm_isdst}) {
        uint32_t u;
        if (!r.u32(&u)) return bad;
        *v = static_cast<int32_t>(u);
      }
      return 0;
    }
    case Kind::kUuid: {
      uint32_t n;
      // The area has 39 bytes, so a text of 38 characters still leaves room for the closing zero.
      if (!r.u32(&n) || n > kUuidChars) return bad;
      const unsigned char* p = r.take(n);
      if (p == nullptr) return bad;
      char* s = static_cast<char*>(area);
      memcpy(s, p, n);
      s[n] = 0;
      return 0;
    }
    case Kind::kShape: {
      uint32_t flags, entity, n;
      if (!r.u32(&flags) || !r.u32(&entity) || !r.u32(&n)) return bad;
      // The bytes are claimed before the shape is allocated, so a false length fails without
      // reserving memory for it.
      const unsigned char* p = r.take(n);
      if (p == nullptr) return bad;
      auto* shape = static_cast<HxShape*>(area);
      int rc = TZS_comp_feature_alloc_by_size(shape, 0, static_cast<int32_t>(n));
      if (rc != 0) return rc;
      if (n > 0) memcpy(shape->comp.data, p, n);
      shape->flags = static_cast<int32_t>(flags);
      // The entity was widened to 32 bits for the wire, and narrowing restores it, negative values
      // included.
      shape->entity = static_cast<int16_t>(entity);
      return 0;
    }
    case Kind::kLob: {
      uint32_t n;
      if (!r.u32(&n)) return bad;
      auto* lob = static_cast<_TZ_LargeObject*>(area);
      if (n == 0xFFFFFFFFu) {
        // The area keeps its memory and is marked as holding no value; the caller learns from
        // *pending that one is outstanding.
        lob->length = -1;
        if (pending != nullptr) ++*pending;
        return 0;
      }
      // The limit also makes sure that the length fits the int32_t fields it is stored in.
      const unsigned char* p = n <= static_cast<uint32_t>(CH_MAX_VALUE_BYTES) ? r.take(n) : nullptr;
      if (p == nullptr) return bad;
      if (int rc = grow_lob(lob, n)) return rc;
      memcpy(lob->data, p, n);
      lob->length = static_cast<int32_t>(n);
      return 0;
    }
    case Kind::kUnknown: return bad;
  }
  return bad;
}

int encode_row(const _TZ_RowPointers* row, TZ_RowValueHook hook, void* context, const int32_t* results,
               int16_t result_count, int32_t lob_segment, int32_t inline_max, _TZ_RowBytes* window, _TZ_RowBytes* out,
               int32_t* pending) {
  if (row == nullptr || out == nullptr || (row->column_count > 0 && (row->columns == nullptr ||
                                                                     row->values == nullptr ||
                                                                     row->indicators == nullptr))) {
    return TZE_INVALID_POINTER;
  }
  if (result_count < 0 || (result_count > 0 && results == nullptr)) return TZE_INVALID_PARAM_VALUE;
  int32_t lobs = 0;
  Writer w(out, window);
  for (int16_t i = 0; i < row->column_count; ++i) {
    int16_t ind = row->indicators[i];
    // Leaving early here, or after a failed value, skips finish(), so the image lengths stay 0.
    if (ind != TZ_IND_NULL && ind != TZ_IND_VALUE) return TZE_INVALID_PARAM_VALUE;
    // The indicator comes before its value, and a null column consists of these two bytes alone.
    w.u16(static_cast<uint16_t>(ind));
    if (ind == TZ_IND_NULL) continue;
    if (hook != nullptr) {
      // A negative answer from the hook ends the row with that code, a positive one means it has
      // written the value, and 0 passes the value on to encode_value. A hook that answers 0 must
      // therefore have given back any room it took.
      int done = hook(context, i, row->values[i], &w);
      if (done < 0) return done;
      if (done > 0) continue;
    }
    const _DB_ColumnDefinition& c = row->columns[i];
    if (int rc = encode_value(w, c.type, c.size, row->values[i], lob_segment, inline_max, &lobs)) return rc;
  }
  // The results come after the columns with their count at the very end; TZS_decode_row works out
  // their number from the bytes left and checks it against that count.
  for (int16_t i = 0; i < result_count; ++i) w.u32(static_cast<uint32_t>(results[i]));
  w.u16(static_cast<uint16_t>(result_count));
  if (int rc = w.finish()) return rc;
  // Set on success only, so a caller must not read the count after an error.
  if (pending != nullptr) *pending = lobs;
  return 0;
}

}  // namespace

extern "C" {

int TZS_allocate_row_pointers(_TZ_RowPointers* row, int32_t lob_segment) {
  if (row == nullptr || (row->column_count > 0 && row->columns == nullptr)) return TZE_INVALID_POINTER;
  if (row->column_count < 0 || lob_segment < 0) return TZE_INVALID_PARAM_VALUE;
  // Earlier pointers are dropped, not released, so a row that was already allocated goes through
  // TZS_free_row_pointers first.
  row->values = nullptr;
  row->indicators = nullptr;
  const size_t n = static_cast<size_t>(row->column_count);
  // At least one element is requested even without columns, so null can mean nothing but a lack of
  // memory.
  auto** values = static_cast<void**>(calloc(n > 0 ? n : 1, sizeof(void*)));
  auto* indicators = static_cast<int16_t*>(calloc(n > 0 ? n : 1, sizeof(int16_t)));
  int rc = values != nullptr && indicators != nullptr ? 0 : TZE_NO_MEMORY;
  for (size_t i = 0; rc == 0 && i < n; ++i) {
    rc = alloc_area(row->columns[i].type, row->columns[i].size, lob_segment, &values[i]);
    // Columns start out as null, so a row encoded before it is filled sends no values.
    indicators[i] = TZ_IND_NULL;
  }
  if (rc != 0) {
    // calloc left unreached slots null, so all n can be passed on whichever column failed.
    for (size_t i = 0; values != nullptr && i < n; ++i) free_area(row->columns[i].type, values[i]);
    free(values);
    free(indicators);
    return rc;
  }
  // The row gets its arrays only once all areas exist; after a failure it holds null pointers.
  row->values = values;
  row->indicators = indicators;
  return 0;
}

// The columns must still describe the types the areas were made for, since the type decides what
// else is released. Clearing the pointers lets a second call pass without effect.
void TZS_free_row_pointers(_TZ_RowPointers* row) {
  if (row == nullptr) return;
  for (int16_t i = 0; row->values != nullptr && i < row->column_count; ++i) {
    free_area(row->columns[i].type, row->values[i]);
  }
  free(row->values);
  free(row->indicators);
  row->values = nullptr;
  row->indicators = nullptr;
}

int TZS_allocate_parameter_pointers(int16_t count, const _TZ_ParamInfo* params, void*** values) {
  if (values == nullptr || (count > 0 && params == nullptr)) return TZE_INVALID_POINTER;
  *values = nullptr;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  auto** out = static_cast<void**>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(void*)));
  if (out == nullptr) return TZE_NO_MEMORY;
  for (int16_t i = 0; i < count; ++i) {
    // A large-object parameter's area grows to the value it is given.
    int rc = alloc_area(params[i].type, params[i].size, 0, &out[i]);
    if (rc != 0) {
      // Just the first i areas exist; the failed one was left null by alloc_area.
      TZS_free_parameter_pointers(i, params, out);
      return rc;
    }
  }
  *values = out;
  return 0;
}

void TZS_free_parameter_pointers(int16_t count, const _TZ_ParamInfo* params, void** values) {
  if (values == nullptr) return;
  for (int16_t i = 0; i < count; ++i) free_area(params[i].type, values[i]);
  free(values);
}

// The image goes to *out, whose memory is kept from row to row and grows when needed. The caller
// releases it with TZS_free_row_bytes.
int TZS_encode_row(const _TZ_RowPointers* row, const int32_t* filter_results, int16_t filter_count,
                   int32_t lob_segment, int32_t inline_max, _TZ_RowBytes* out, int32_t* lobs_pending) {
  return encode_row(row, nullptr, nullptr, filter_results, filter_count, lob_segment, inline_max, nullptr, out,
                    lobs_pending);
}

// As TZS_encode_row, with a hook that may write values itself and a window to build the image in.
// On success exactly one of the two lengths is non-zero and tells where the image is, because even
// a row without columns has its two-byte result count.
int TZS_encode_row_with(const _TZ_RowPointers* row, TZ_RowValueHook hook, void* context, const int32_t* filter_results,
                        int16_t filter_count, int32_t lob_segment, int32_t inline_max, _TZ_RowBytes* window,
                        _TZ_RowBytes* out, int32_t* lobs_pending) {
  return encode_row(row, hook, context, filter_results, filter_count, lob_segment, inline_max, window, out,
                    lobs_pending);
}

// Lets a hook write into the image. It should ask for its upper bound, fill the start and return
// the unused tail with TZS_row_writer_give_back.
unsigned char* TZS_row_writer_room(TZ_RowWriter* writer, int32_t n) {
  return writer != nullptr && n >= 0 ? writer->room(static_cast<size_t>(n)) : nullptr;
}

void TZS_row_writer_give_back(TZ_RowWriter* writer, int32_t n) {
  if (writer != nullptr && n >= 0) writer->give_back(static_cast<size_t>(n));
}

// The row needs areas made for the same columns the sender had, since the image carries no types.
// A failure can come after earlier columns were overwritten, so the row's content must not be used
// then.
int TZS_decode_row(const void* bytes, int32_t len, _TZ_RowPointers* row, int32_t* filter_results,
                   int16_t filter_cap, int16_t* filter_count, int32_t* lobs_pending) {
  if (bytes == nullptr || row == nullptr || (row->column_count > 0 && (row->values == nullptr ||
                                                                       row->indicators == nullptr))) {
    return TZE_INVALID_POINTER;
  }
  if (len < 0 || filter_cap < 0 || (filter_cap > 0 && filter_results == nullptr)) return TZE_INVALID_PARAM_VALUE;
  const int bad = TZE_INVALID_PARAM_VALUE;
  Reader r(static_cast<const unsigned char*>(bytes), len);
  int32_t lobs = 0;
  for (int16_t i = 0; i < row->column_count; ++i) {
    uint16_t ind;
    if (!r.u16(&ind) || (ind != TZ_IND_NULL && ind != TZ_IND_VALUE)) return bad;
    row->indicators[i] = static_cast<int16_t>(ind);
    // The area of a null column keeps its previous value, so a reader has to look at the indicator
    // first.
    if (ind == TZ_IND_NULL) continue;
    const _DB_ColumnDefinition& c = row->columns[i];
    if (int rc = decode_value(r, c.type, c.size, row->values[i], &lobs)) return rc;
  }
  // The filter results close the row: count × int32, then the count as int16.
  if (r.left() < 2) return bad;
  // With three results 14 bytes are left here: 12 of results and the 2 of their count.
  size_t results_bytes = r.left() - 2;
  if (results_bytes % 4 != 0) return bad;
  const unsigned char* at = r.take(results_bytes);
  uint16_t n16 = 0;
  r.u16(&n16);
  auto n = static_cast<int16_t>(n16);
  // Demanding an exact match rules out stray bytes between the last column and the results.
  if (n < 0 || static_cast<size_t>(n) * 4 != results_bytes) return bad;
  // Results beyond filter_cap are dropped, but *filter_count still reports the full number, so a
  // caller can tell that its array was too small.
  for (int16_t i = 0; i < n && i < filter_cap; ++i) filter_results[i] = static_cast<int32_t>(get32(at + 4 * i));
  if (filter_count != nullptr) *filter_count = n;
  if (lobs_pending != nullptr) *lobs_pending = lobs;
  return 0;
}

// Meant for memory the encoder allocated; a lent window is not to be passed here. The cleared
// fields allow the same record to be used or freed again.
void TZS_free_row_bytes(_TZ_RowBytes* bytes) {
  if (bytes == nullptr) return;
  free(bytes->data);
  bytes->data = nullptr;
  bytes->length = bytes->capacity = 0;
}

int TZS_write_out_of_band_row(TZ_CHANNEL* ch, const _TZ_RowPointers* row, const int32_t* filter_results,
                              int16_t filter_count, int32_t lob_segment, int32_t inline_max, int32_t* lobs_pending) {
  _TZ_RowBytes bytes{};
  int rc = encode_row(row, nullptr, nullptr, filter_results, filter_count, lob_segment, inline_max, nullptr, &bytes,
                      lobs_pending);
  // The row is encoded completely before anything is sent, so a row that cannot be encoded puts no
  // bytes on the channel.
  if (rc == 0) rc = CH_write_block(ch, bytes.data, bytes.length);
  TZS_free_row_bytes(&bytes);
  return rc;
}

int TZS_read_out_of_band_row(TZ_CHANNEL* ch, _TZ_RowPointers* row, int32_t* filter_results, int16_t filter_cap,
                             int16_t* filter_count, int32_t* lobs_pending) {
  void* block = nullptr;
  int len = 0;
  int rc = CH_read_block_alloc(ch, &block, &len, 0);
  // Decoding copies the values into the row's areas, which is why the block can be released right
  // after it.
  if (rc == 0) rc = TZS_decode_row(block, len, row, filter_results, filter_cap, filter_count, lobs_pending);
  CH_free(block);
  return rc;
}

// Takes `length` raw bytes off the channel: thrown away when `failed` is set, stored in the value
// when fd is negative, and otherwise passed through the value's memory to the file. When the
// value's memory is unfit, the bytes are still skipped before the refusal, so the next read starts
// in the right place.
int TZS_read_direct_blob(TZ_CHANNEL* ch, int32_t length, int32_t max_length, int failed, int fd,
                         _TZ_LargeObject* value) {
  if (ch == nullptr || value == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (max_length <= 0 || max_length > CH_MAX_VALUE_BYTES) max_length = CH_MAX_VALUE_BYTES;
  if (length < 0 || length > max_length) {
    // Bytes that cannot be counted cannot be skipped either: nothing after them can be read in step.
    errno = EPROTO;
    tze_channel::broken_input(ch);
    return TZE_INVALID_PARAM_VALUE;
  }
  const size_t n = static_cast<size_t>(length);
  if (failed) return tze_channel::skip_bytes(ch, n);
  if (fd < 0) {
    // The memory is not grown here; the caller must provide enough for the whole length. An empty
    // value needs none.
    if (value->capacity < length || (length > 0 && value->data == nullptr)) {
      int rc = tze_channel::skip_bytes(ch, n);
      return rc != 0 ? rc : TZE_INVALID_PARAM_VALUE;
    }
    if (int rc = tze_channel::get_bytes(ch, value->data, n)) return rc;
    value->length = length;
    return 0;
  }
  if (value->capacity <= 0 || value->data == nullptr) {
    int rc = tze_channel::skip_bytes(ch, n);
    return rc != 0 ? rc : TZE_INVALID_PARAM_VALUE;
  }
  // In this mode the value's memory is a transfer buffer, so afterwards it must not be taken for
  // the object's content.
  value->length = 0;
  size_t left = n;
  int write_errno = 0;
  while (left > 0) {
    // The object may be far larger than the buffer: 10000 bytes through a capacity of 4096 go in
    // runs of 4096, 4096 and 1808.
    const size_t run = left < static_cast<size_t>(value->capacity) ? left : static_cast<size_t>(value->capacity);
    if (int rc = tze_channel::get_bytes(ch, value->data, run)) return rc;
    left -= run;
    // After a failed write the rest is only read, so the channel stays in step; the failure is answered after.
    for (size_t done = 0; write_errno == 0 && done < run;) {
      // write may take part of the run, so the loop goes on from `done` until the run is out.
      ssize_t w = write(fd, value->data + done, run - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Saved at once, because the channel reads that follow may change errno. A write of 0
        // bytes sets no errno and would repeat forever, so it counts as EIO.
        write_errno = w == 0 ? EIO : errno;
        break;
      }
      done += static_cast<size_t>(w);
    }
  }
  if (write_errno == 0) return 0;
  // Puts back the reason of the first failed write for the caller to report.
  errno = write_errno;
  return TZE_FILE_IO_ERROR;
}

// Sends all values as one block without indicators or types, so each parameter needs a filled area
// and the receiver must know the same list.
int TZS_write_parameter_data(TZ_CHANNEL* ch, int16_t count, const _TZ_ParamInfo* params, void* const* values) {
  if (count < 0 || (count > 0 && (params == nullptr || values == nullptr))) return TZE_INVALID_PARAM_VALUE;
  _TZ_RowBytes bytes{};
  Writer w(&bytes);
  int rc = 0;
  for (int16_t i = 0; rc == 0 && i < count; ++i) {
    int32_t pending = 0;
    // Parameters carry their large objects whole.
    rc = encode_value(w, params[i].type, params[i].size, values[i], 0, INT32_MAX, &pending);
    // An object without a value would have gone out as the pending marker, and nothing in this
    // form delivers it later.
    if (rc == 0 && pending != 0) rc = TZE_INVALID_PARAM_VALUE;
  }
  if (rc == 0) rc = w.finish();
  if (rc == 0) rc = CH_write_block(ch, bytes.data, bytes.length);
  TZS_free_row_bytes(&bytes);
  return rc;
}

int TZS_read_parameter_data(TZ_CHANNEL* ch, int16_t count, const _TZ_ParamInfo* params, void** values) {
  if (count < 0 || (count > 0 && (params == nullptr || values == nullptr))) return TZE_INVALID_PARAM_VALUE;
  void* block = nullptr;
  int len = 0;
  int rc = CH_read_block_alloc(ch, &block, &len, 0);
  if (rc != 0) return rc;
  Reader r(static_cast<const unsigned char*>(block), len);
  for (int16_t i = 0; rc == 0 && i < count; ++i) {
    int32_t pending = 0;
    // The types come from the caller's list and not from the block, so it has to match the one
    // used for writing.
    rc = decode_value(r, params[i].type, params[i].size, values[i], &pending);
    if (rc == 0 && pending != 0) rc = TZE_INVALID_PARAM_VALUE;
  }
  // Leftover bytes mean that the two ends disagree about the parameters, even if every value could
  // be decoded.
  if (rc == 0 && r.left() != 0) rc = TZE_INVALID_PARAM_VALUE;
  CH_free(block);
  return rc;
}

}  // extern "C"
