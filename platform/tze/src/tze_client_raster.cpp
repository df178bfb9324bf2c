// tze_client_raster.cpp: the client side of the raster catalogue requests (see tze_client_raster.h), each one
// TZ_request with its arguments and reply.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Values go out in the order they stand in the braces, since they carry no tags to tell them
// apart; the first failed write stops the loop and its code is returned.
int write_longs(TZ_CHANNEL* ch, std::initializer_list<int32_t> values) {
  for (int32_t v : values)
    if (int rc = CH_write_long(ch, v)) return rc;
  return 0;
}

// A length, then the block of that many bytes.
int write_object(TZ_CHANNEL* ch, const void* data, int32_t len) {
  // Null data passes only with length 0, where the length and an empty block are still written, so
  // an absent object keeps its place in the request.
  if (len < 0 || (len > 0 && data == nullptr)) return TZE_INVALID_PARAM_VALUE;
  int rc = CH_write_long(ch, len);
  return rc != 0 ? rc : CH_write_block(ch, data, len);
}

// A reply's count; one beyond what a list may hold means the peer is not speaking this protocol.
int read_count(TZ_CHANNEL* ch, int32_t* n) {
  int rc = CH_read_long(ch, n);
  // Checked before the count reaches a list reader, so a corrupt reply cannot set the size of the
  // list read. 0 and CH_MAX_LIST_ITEMS itself are both accepted.
  if (rc == 0 && (*n < 0 || *n > CH_MAX_LIST_ITEMS)) rc = TZE_NET_FAILURE;
  return rc;
}

// Turns the record readers' out-of-memory code into the one this client returns to its callers;
// every other code, 0 included, passes unchanged.
int memory_code(int rc) { return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc; }

// Writes the band record and the mask, then the objects in a fixed order: colormap, statistics,
// transform, metadata. An object goes out only when its mask bit and its flag in the band record
// are both set. With the colormap and metadata bits in the mask but only the metadata flag on the
// band, the request is the record, the mask and the metadata. Once rc is nonzero no later step
// writes.
int band_alter_args(TZ_CHANNEL* ch, const _TZ_RasterBandRecord* b, int32_t mask, const TZ_RasterBandObjects& o) {
  int rc = CH_write_rasterband(ch, b);
  if (rc == 0) rc = CH_write_long(ch, mask);
  const int32_t flags = b->band_flags;
  if (rc == 0 && (mask & TZ_BAND_ALTER_COLORMAP) && (flags & RASTER_FLAG_COLORMAP))
    rc = write_object(ch, o.colormap, o.colormap_len);
  // Computing statistics takes precedence over sending them: with both mask bits set, the
  // statistics bytes stay out, even when the band lacks the statistics flag.
  if (mask & TZ_BAND_ALTER_COMPUTE_STATS) {
    if (rc == 0 && (flags & RASTER_FLAG_STATISTICS)) {
      rc = write_longs(ch, {o.bin_function, o.bin_count});
      // Break values are sent for bin function 5 alone, one fewer than the bins: bin_count 4 sends
      // 3 values. With bin_count 1 there are none, and breaks may be null.
      if (rc == 0 && o.bin_function == 5 && o.bin_count > 1)
        rc = o.breaks == nullptr ? TZE_INVALID_POINTER : CH_write_lfloat_array(ch, o.breaks, o.bin_count - 1);
    }
  } else if (rc == 0 && (mask & TZ_BAND_ALTER_STATS_OBJECT) && (flags & RASTER_FLAG_STATISTICS)) {
    rc = write_object(ch, o.statistics, o.statistics_len);
  }
  if (rc == 0 && (mask & TZ_BAND_ALTER_TRANSFORM) && (flags & RASTER_FLAG_TRANSFORM))
    rc = write_object(ch, o.transform, o.transform_len);
  if (rc == 0 && (mask & TZ_BAND_ALTER_METADATA) && (flags & RASTER_FLAG_METADATA))
    rc = write_object(ch, o.metadata, o.metadata_len);
  return rc;
}

}  // namespace

extern "C" {

int TZ_rastercolumn_create(TZ_CONNECTION* conn, const _TZ_RasterColumnRecord* rec) {
  if (rec == nullptr) return TZE_INVALID_POINTER;
  // The lambda captures by reference, so it has to run before this function returns. The null
  // second callback means that no values are read from the reply here.
  return tz_call(conn, 130, {[&](TZ_CHANNEL* ch) { return CH_write_rastercolumn(ch, rec); }, nullptr});
}

// Sends the same record as TZ_rastercolumn_create; the request number alone tells the two apart.
int TZ_rastercolumn_alter(TZ_CONNECTION* conn, const _TZ_RasterColumnRecord* rec) {
  if (rec == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 129, {[&](TZ_CHANNEL* ch) { return CH_write_rastercolumn(ch, rec); }, nullptr});
}

int TZ_rastercolumn_delete(TZ_CONNECTION* conn, const char* table, const char* column, int32_t drop_flag) {
  if (table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 131, {[&](TZ_CHANNEL* ch) {
                            int rc = tz_write_name(ch, table);
                            if (rc == 0) rc = tz_write_name(ch, column);
                            return rc != 0 ? rc : CH_write_long(ch, drop_flag);
                          },
                          nullptr});
}

int TZ_rastercolumn_get_by_id(TZ_CONNECTION* conn, int32_t rastercolumn_id, _TZ_RasterColumnRecord* rec) {
  if (rec == nullptr) return TZE_INVALID_POINTER;
  // Cleared before the request, so a call that fails before its reply is read leaves zeros.
  // Whatever the record pointed to is overwritten, not freed: a record filled earlier goes through
  // TZ_rastercolumn_free first.
  std::memset(rec, 0, sizeof *rec);
  return tz_call(conn, 132, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, rastercolumn_id); },
                          [&](TZ_CHANNEL* ch) { return memory_code(CH_read_rastercolumn(ch, rec)); }});
}

int TZ_rastercolumn_get_by_name(TZ_CONNECTION* conn, const char* table, const char* column,
                                _TZ_RasterColumnRecord* rec) {
  if (table == nullptr || column == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  std::memset(rec, 0, sizeof *rec);
  return tz_call(conn, 133, {[&](TZ_CHANNEL* ch) {
                            int rc = tz_write_name(ch, table);
                            return rc != 0 ? rc : tz_write_name(ch, column);
                          },
                          [&](TZ_CHANNEL* ch) { return memory_code(CH_read_rastercolumn(ch, rec)); }});
}

int TZ_rastercolumn_get_list(TZ_CONNECTION* conn, _TZ_RasterColumnRecord** list, int32_t* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  // This request has no arguments, hence the null first callback.
  return tz_call(conn, 134, {nullptr, [&](TZ_CHANNEL* ch) {
                            int32_t n = 0;
                            int rc = read_count(ch, &n);
                            if (rc == 0) rc = memory_code(CH_read_rastercolumn_list(ch, n, list));
                            // The count is published only once the whole list has been read, so
                            // after a failure the caller sees 0.
                            if (rc == 0) *count = n;
                            return rc;
                          }});
}

void TZ_rastercolumn_free(_TZ_RasterColumnRecord* rec) { CH_free_rastercolumn(rec); }

// Needs the same count that TZ_rastercolumn_get_list returned, unlike the band list, which is
// released by its pointer alone.
void TZ_rastercolumn_free_list(_TZ_RasterColumnRecord* list, int32_t count) {
  CH_free_rastercolumn_list(list, count);
}

int TZ_rastercolumn_grant_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t privileges,
                                 int32_t grant_option, const char* user) {
  if (table == nullptr || column == nullptr || user == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 135, {[&](TZ_CHANNEL* ch) {
                            int rc = tz_write_name(ch, table);
                            if (rc == 0) rc = tz_write_name(ch, column);
                            // The two numbers go between the column and the user name; the revoke
                            // request keeps this order but has no grant option.
                            if (rc == 0) rc = write_longs(ch, {privileges, grant_option});
                            return rc != 0 ? rc : tz_write_name(ch, user);
                          },
                          nullptr});
}

int TZ_rastercolumn_revoke_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t privileges,
                                  const char* user) {
  if (table == nullptr || column == nullptr || user == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 136, {[&](TZ_CHANNEL* ch) {
                            int rc = tz_write_name(ch, table);
                            if (rc == 0) rc = tz_write_name(ch, column);
                            if (rc == 0) rc = CH_write_long(ch, privileges);
                            return rc != 0 ? rc : tz_write_name(ch, user);
                          },
                          nullptr});
}

int TZ_rasterband_alter(TZ_CONNECTION* conn, const _TZ_RasterBandRecord* band, int32_t mask,
                        const TZ_RasterBandObjects* objects) {
  if (band == nullptr) return TZE_INVALID_POINTER;
  // Stands in for null objects, so band_alter_args can read the fields without a null test. It is
  // declared out here because o may refer to it while tz_call runs the lambda.
  TZ_RasterBandObjects none{};
  const TZ_RasterBandObjects& o = objects != nullptr ? *objects : none;
  return tz_call(conn, 137, {[&](TZ_CHANNEL* ch) { return band_alter_args(ch, band, mask, o); }, nullptr});
}

int TZ_rasterband_create(TZ_CONNECTION* conn, const _TZ_RasterBandRecord* band, const void* colormap,
                         int32_t colormap_len, int32_t* band_id) {
  if (band == nullptr || band_id == nullptr) return TZE_INVALID_POINTER;
  *band_id = 0;
  return tz_call(conn, 138, {[&](TZ_CHANNEL* ch) {
                            int rc = CH_write_rasterband(ch, band);
                            // The band's own flag decides whether a colormap follows the record;
                            // without it colormap and colormap_len are ignored and may be
                            // anything.
                            if (rc == 0 && (band->band_flags & RASTER_FLAG_COLORMAP))
                              rc = write_object(ch, colormap, colormap_len);
                            return rc;
                          },
                          [&](TZ_CHANNEL* ch) { return CH_read_long(ch, band_id); }});
}

int TZ_rasterband_delete(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id) {
  return tz_call(conn, 139, {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, band_id}); }, nullptr});
}

int TZ_rasterband_get_by_id(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id,
                            _TZ_RasterBandRecord* band) {
  if (band == nullptr) return TZE_INVALID_POINTER;
  std::memset(band, 0, sizeof *band);
  return tz_call(conn, 140, {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, band_id}); },
                          [&](TZ_CHANNEL* ch) { return CH_read_rasterband(ch, band); }});
}

int TZ_rasterband_get_list(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t raster_id,
                           _TZ_RasterBandRecord** list, int32_t* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return tz_call(conn, 141, {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, raster_id}); },
                          [&](TZ_CHANNEL* ch) {
                            int32_t n = 0;
                            int rc = read_count(ch, &n);
                            if (rc == 0) rc = memory_code(CH_read_rasterband_list(ch, n, list));
                            if (rc == 0) *count = n;
                            return rc;
                          }});
}

// Band records are released as one plain block, so they must own nothing that needs freeing
// separately. TZ_stream_get_raster relies on the same when it copies them bytewise.
void TZ_rasterband_free_list(_TZ_RasterBandRecord* list) { free(list); }

int TZ_rasterband_get_object(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id, int32_t kind,
                             int32_t raster_id, void* buf, int32_t cap, int32_t* len) {
  // A null buf is accepted only with cap 0; a negative cap gives the same code as a null pointer.
  if (len == nullptr || cap < 0 || (cap > 0 && buf == nullptr)) return TZE_INVALID_POINTER;
  *len = 0;
  return tz_call(conn, 249,
                 {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, band_id, kind, raster_id}); },
                  [&](TZ_CHANNEL* ch) {
                    int32_t n = 0;
                    int rc = CH_read_long(ch, &n);
                    // The block that follows a positive length carries the length again.
                    if (rc == 0 && n > 0) {
                      int got = 0;
                      rc = CH_read_block(ch, buf, cap, &got);
                      // The two lengths must agree: a reply announcing 300 bytes whose block holds
                      // 200 is a protocol failure, and *len stays 0.
                      if (rc == 0 && got != n) rc = TZE_NET_FAILURE;
                    }
                    // A length of 0 or below has no block after it and is reported as an empty
                    // object, with success.
                    if (rc == 0) *len = n > 0 ? n : 0;
                    return rc;
                  }});
}

int TZ_raster_create(TZ_CONNECTION* conn, const _TZ_RasterRecord* raster, int32_t* raster_id) {
  if (raster == nullptr || raster_id == nullptr) return TZE_INVALID_POINTER;
  *raster_id = 0;
  return tz_call(conn, 142, {[&](TZ_CHANNEL* ch) { return CH_write_raster(ch, raster); },
                          [&](TZ_CHANNEL* ch) { return CH_read_long(ch, raster_id); }});
}

int TZ_raster_delete(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t raster_id) {
  return tz_call(conn, 143, {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, raster_id}); }, nullptr});
}

int TZ_raster_get_by_id(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterRecord* raster) {
  if (raster == nullptr) return TZE_INVALID_POINTER;
  std::memset(raster, 0, sizeof *raster);
  return tz_call(conn, 144, {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, raster_id}); },
                          [&](TZ_CHANNEL* ch) { return CH_read_raster(ch, raster); }});
}

// All three ids are plain longs, so their order is the only thing that identifies them: column,
// band, raster, the same as in TZ_raster_drop_band.
int TZ_raster_add_band(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id) {
  return tz_call(conn, 145,
                 {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, band_id, raster_id}); }, nullptr});
}

int TZ_raster_drop_band(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id) {
  return tz_call(conn, 146,
                 {[&](TZ_CHANNEL* ch) { return write_longs(ch, {rastercolumn_id, band_id, raster_id}); }, nullptr});
}

// Reads the column as an integer raster id, then asks for that raster's bands with a further
// request on the stream's connection, so each value fetched costs a round trip. The value must be
// initialised before its first use, because its band buffer and capacity are read here and kept
// from call to call.
int TZ_stream_get_raster(TZ_STREAM* stream, int16_t column, _TZ_RasterAttrRecord* value) {
  if (stream == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  // The buffer survives the reset below, so a run of rows reuses it: rasters of 3, 1 and 4 bands
  // allocate for 3, reuse that, then grow to 4.
  _TZ_RasterBandRecord* kept = value->bands;
  const int32_t capacity = value->band_capacity;
  *value = _TZ_RasterAttrRecord{};
  value->bands = kept;
  value->band_capacity = capacity;
  int32_t raster_id = 0;
  int rc = TZ_stream_get_integer(stream, column, &raster_id);
  if (rc != 0) return rc;
  value->raster_id = raster_id;
  // Columns count from 1, so column 1 has its entry at extras[0].
  const int32_t rastercolumn_id = stream->extras[size_t(column - 1)].raster_column_id;
  _TZ_RasterBandRecord* list = nullptr;
  int32_t count = 0;
  if ((rc = TZ_rasterband_get_list(stream->conn, rastercolumn_id, raster_id, &list, &count)) != 0) return rc;
  if (count > value->band_capacity) {
    // The result is held apart because a failed realloc leaves the old block allocated:
    // value->bands and its capacity then still match, and TZ_raster_attr_free can release it.
    void* grown = realloc(value->bands, size_t(count) * sizeof(_TZ_RasterBandRecord));
    if (grown == nullptr) {
      free(list);
      return TZE_OUT_OF_CLMEM;
    }
    value->bands = static_cast<_TZ_RasterBandRecord*>(grown);
    value->band_capacity = count;
  }
  // With no bands both pointers may be null, which memcpy does not allow even for zero bytes.
  if (count > 0) memcpy(value->bands, list, size_t(count) * sizeof(_TZ_RasterBandRecord));
  free(list);
  value->band_count = count;
  if (count > 0) {
    // The raster-wide fields come from the first band alone; the others are not compared with it.
    // A raster without bands keeps the reset values.
    const _TZ_RasterBandRecord& b = value->bands[0];
    value->tile_width = b.block_width;
    value->tile_height = b.block_height;
    value->raster_width = b.band_width;
    value->raster_height = b.band_height;
    value->pixel_type = raster_types_pixel_type(b.band_types);
    value->compression = raster_types_compression(b.band_types);
    value->max_level = raster_flags_max_level(b.band_flags);
    // Masked but not shifted: the value keeps its position within the flags, unlike max_level,
    // which goes through a helper.
    value->interpolation = b.band_flags & RASTER_FLAG_INTERPOLATION_MASK;
    value->extent[0] = b.eminx;
    value->extent[1] = b.eminy;
    value->extent[2] = b.emaxx;
    value->extent[3] = b.emaxy;
  }
  return 0;
}

// Frees the band buffer but not the record itself. With pointer and capacity reset, the record can
// be filled again by TZ_stream_get_raster, and a second call here does nothing harmful; the other
// fields keep their last values.
void TZ_raster_attr_free(_TZ_RasterAttrRecord* value) {
  if (value == nullptr) return;
  free(value->bands);
  value->bands = nullptr;
  value->band_capacity = 0;
  value->band_count = 0;
}

}

