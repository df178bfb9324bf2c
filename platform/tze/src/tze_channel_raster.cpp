// tze_channel_raster.cpp: record codecs of the raster requests (see tze_channel_raster.h).
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "hx/hx.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;

// Reads fields in step with the channel: after a refusal the rest is still read, after a transport failure
// nothing more.
struct Fields {
  // Must stay the first member: the readers build this struct as Fields f{ch}, which sets members
  // by position and leaves rc at 0.
  TZ_CHANNEL* ch;
  int rc = 0;
  bool on() const { return !broken(rc); }
  // on() is tested before each value, not once per call, because a transport failure can come in
  // the middle of a list. A mere refusal leaves on() true, so the remaining words are still
  // consumed while rc keeps the first error.
  void longs(std::initializer_list<int32_t*> values) {
    for (int32_t* v : values)
      if (on()) keep_first(rc, CH_read_long(ch, v));
  }
  void doubles(std::initializer_list<double*> values) {
    for (double* v : values)
      if (on()) keep_first(rc, CH_read_lfloat(ch, v));
  }
  // cap is the full size of buf, the same constant the matching writer passes to write_texts.
  void text(char16_t* buf, int cap) {
    if (on()) keep_first(rc, CH_read_string(ch, buf, cap));
  }
};

// Writers stop at the first failure, unlike Fields, which reads on after a refusal. The values go
// out in the order listed, so every list here must match the reader's list word for word.
int write_longs(TZ_CHANNEL* ch, std::initializer_list<int32_t> values) {
  for (int32_t v : values)
    if (int rc = CH_write_long(ch, v)) return rc;
  return 0;
}

int write_doubles(TZ_CHANNEL* ch, std::initializer_list<double> values) {
  for (double v : values)
    if (int rc = CH_write_lfloat(ch, v)) return rc;
  return 0;
}

// Each pair holds a text and the full size of its field. The limit passed on is cap - 1, which
// keeps one place for the terminator in the reader's buffer of cap characters.
int write_texts(TZ_CHANNEL* ch, std::initializer_list<std::pair<const char16_t*, int>> texts) {
  for (auto [s, cap] : texts)
    if (int rc = CH_write_string_n(ch, s, cap - 1)) return rc;
  return 0;
}

// A list of `count` records read with read_one into a new array; on any failure the records read so far are
// released with drop and nothing is handed out.
template <typename Record, typename ReadOne, typename Drop>
int read_list(TZ_CHANNEL* ch, int count, Record** list, ReadOne read_one, Drop drop) {
  // Nothing is consumed from the channel by the checks up to the allocation. Once list itself is
  // known to be valid it is cleared, so a caller sees null after every later failure and also for
  // a count of 0, which succeeds.
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  *list = nullptr;
  // No count is read from the channel here; the caller supplies it, and this bound keeps a bad one
  // from reaching calloc.
  if (count < 0 || count > CH_MAX_LIST_ITEMS) return TZE_INVALID_PARAM_VALUE;
  if (count == 0) return 0;
  // Zeroed memory matters: drop is called with the full count, so it also walks records that were
  // never reached, and their pointers must be null.
  auto* out = static_cast<Record*>(calloc(size_t(count), sizeof(Record)));
  if (out == nullptr) return TZE_NO_MEMORY;
  int rc = 0;
  // After a refused record the following ones are still read to keep the channel in step; the loop
  // ends early only on a transport failure. If record 1 of 3 is refused, record 2 is read too,
  // then all are dropped.
  for (int i = 0; i < count && !broken(rc); ++i) keep_first(rc, read_one(ch, &out[i]));
  if (rc != 0) {
    drop(out, count);
    return rc;
  }
  *list = out;
  return 0;
}

}  // namespace

extern "C" {

// The order of fields is the wire format and has to change together with CH_read_rastercolumn. The
// record and its reference stay the caller's.
int CH_write_rastercolumn(TZ_CHANNEL* ch, const _TZ_RasterColumnRecord* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  int rc = CH_write_long(ch, r->rastercolumn_id);
  if (rc == 0)
    rc = write_texts(ch, {{r->description, TZ_RASTER_DESCRIPTION_LEN},
                          {r->database_name, TZ_RASTER_DATABASE_LEN},
                          {r->owner, TZ_RASTER_OWNER_LEN},
                          {r->table_name, TZ_RASTER_TABLE_LEN},
                          {r->raster_column, TZ_RASTER_COLUMN_LEN}});
  if (rc == 0) rc = write_longs(ch, {r->cdate, r->permissions});
  if (rc == 0) rc = write_texts(ch, {{r->config_keyword, TZ_RASTER_KEYWORD_LEN}});
  // Goes out unsigned because ids above INT32_MAX are legal, for example 0xfffffff0.
  if (rc == 0) rc = CH_write_ulong(ch, r->minimum_id);
  // The last word tells the reader whether a coordinate reference follows: 1 if so, 0 if the
  // record ends here.
  if (rc == 0) rc = write_longs(ch, {r->base_rastercolumn_id, r->rastercolumn_mask, r->coordref != nullptr ? 1 : 0});
  if (rc == 0 && r->coordref != nullptr) rc = CH_write_coordref(ch, r->coordref);
  return rc;
}

int CH_read_rastercolumn(TZ_CHANNEL* ch, _TZ_RasterColumnRecord* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Makes coordref null for every early return below. Whatever the record held is overwritten
  // without being freed, so release a used record with CH_free_rastercolumn before reading into it
  // again.
  memset(r, 0, sizeof *r);
  Fields f{ch};
  f.longs({&r->rastercolumn_id});
  f.text(r->description, TZ_RASTER_DESCRIPTION_LEN);
  f.text(r->database_name, TZ_RASTER_DATABASE_LEN);
  f.text(r->owner, TZ_RASTER_OWNER_LEN);
  f.text(r->table_name, TZ_RASTER_TABLE_LEN);
  f.text(r->raster_column, TZ_RASTER_COLUMN_LEN);
  f.longs({&r->cdate, &r->permissions});
  f.text(r->config_keyword, TZ_RASTER_KEYWORD_LEN);
  // Fields has no helper for unsigned words, so the same guard and error keeping are spelled out
  // here.
  if (f.on()) keep_first(f.rc, CH_read_ulong(ch, &r->minimum_id));
  int32_t present = 0;
  f.longs({&r->base_rastercolumn_id, &r->rastercolumn_mask, &present});
  // With no reference the record is complete, but f.rc may still carry the refusal of an earlier
  // field, such as an overlong text.
  if (!f.on() || present == 0) return f.rc;
  if (present != 1) {
    // Without a reference behind it the word cannot be read past: nothing after it is this record's.
    CH_break_input(ch);
    return TZE_NET_FAILURE;
  }
  // Stands in when no reference can be allocated: the reference is still read off the channel, so
  // the next value stays in step, and the result becomes TZE_NO_MEMORY.
  HxCoordRef scratch{};
  HxCoordRef* cr = nullptr;
  if (HxCoordRefCreate(&cr) != 0) cr = nullptr;
  int rc = CH_read_coordref(ch, cr != nullptr ? cr : &scratch);
  if (cr == nullptr && rc == 0) rc = TZE_NO_MEMORY;
  keep_first(f.rc, rc);
  // Tests the result of the reference alone, not f.rc. A record refused for an earlier field can
  // therefore still own a reference, and callers must release it after an error too, as read_list
  // does through drop.
  if (cr != nullptr && rc == 0) {
    r->coordref = cr;
  } else {
    HxCoordRefFree(cr);
  }
  return f.rc;
}

// Frees what the record owns, not the record itself, so it serves both single records and array
// elements. Clearing the pointer keeps a second call from freeing the same reference again.
void CH_free_rastercolumn(_TZ_RasterColumnRecord* r) {
  if (r == nullptr) return;
  HxCoordRefFree(r->coordref);
  r->coordref = nullptr;
}

int CH_write_rastercolumn_list(TZ_CHANNEL* ch, const _TZ_RasterColumnRecord* list, int count) {
  return tze_channel::write_records(ch, list, count, CH_write_rastercolumn);
}

int CH_read_rastercolumn_list(TZ_CHANNEL* ch, int count, _TZ_RasterColumnRecord** list) {
  return read_list(ch, count, list, CH_read_rastercolumn, CH_free_rastercolumn_list);
}

// count must be the one the list was read with. A null list skips the loop and reaches free, which
// accepts null.
void CH_free_rastercolumn_list(_TZ_RasterColumnRecord* list, int count) {
  for (int i = 0; list != nullptr && i < count; ++i) CH_free_rastercolumn(&list[i]);
  free(list);
}

// Pointers such as references are in-process objects and are not sent.
int CH_write_rasterband(TZ_CHANNEL* ch, const _TZ_RasterBandRecord* b) {
  if (b == nullptr) return TZE_INVALID_PARAM_VALUE;
  int rc = write_longs(ch, {b->rasterband_id, b->sequence_nbr, b->cdate, b->mdate, b->band_flags, b->band_types,
                            b->band_width, b->band_height, b->block_width, b->block_height});
  if (rc == 0) rc = write_doubles(ch, {b->block_origin_x, b->block_origin_y});
  if (rc == 0) rc = write_longs(ch, {b->raster_id, b->rastercolumn_id});
  if (rc == 0) rc = write_doubles(ch, {b->eminx, b->eminy, b->emaxx, b->emaxy});
  if (rc == 0) rc = write_texts(ch, {{b->name, TZ_RASTER_NAME_LEN}});
  return rc;
}

int CH_read_rasterband(TZ_CHANNEL* ch, _TZ_RasterBandRecord* b) {
  if (b == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Members that do not travel, references among them, come out zero whatever the caller left
  // there.
  memset(b, 0, sizeof *b);
  Fields f{ch};
  f.longs({&b->rasterband_id, &b->sequence_nbr, &b->cdate, &b->mdate, &b->band_flags, &b->band_types,
           &b->band_width, &b->band_height, &b->block_width, &b->block_height});
  f.doubles({&b->block_origin_x, &b->block_origin_y});
  f.longs({&b->raster_id, &b->rastercolumn_id});
  f.doubles({&b->eminx, &b->eminy, &b->emaxx, &b->emaxy});
  f.text(b->name, TZ_RASTER_NAME_LEN);
  return f.rc;
}

int CH_write_rasterband_list(TZ_CHANNEL* ch, const _TZ_RasterBandRecord* list, int count) {
  return tze_channel::write_records(ch, list, count, CH_write_rasterband);
}

int CH_read_rasterband_list(TZ_CHANNEL* ch, int count, _TZ_RasterBandRecord** list) {
  // A plain free is enough as drop, since reading a band allocates nothing inside the record.
  return read_list(ch, count, list, CH_read_rasterband, [](_TZ_RasterBandRecord* l, int) { free(l); });
}

// Just the two ids and the description travel; the reader leaves the rest of the record zero.
int CH_write_raster(TZ_CHANNEL* ch, const _TZ_RasterRecord* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  int rc = write_longs(ch, {r->raster_id, r->rastercolumn_id});
  if (rc == 0) rc = write_texts(ch, {{r->description, TZ_RASTER_NAME_LEN}});
  return rc;
}

int CH_read_raster(TZ_CHANNEL* ch, _TZ_RasterRecord* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(r, 0, sizeof *r);
  Fields f{ch};
  f.longs({&r->raster_id, &r->rastercolumn_id});
  f.text(r->description, TZ_RASTER_NAME_LEN);
  return f.rc;
}

// A count of 0 may come with null bands; any other count needs the array. With three bands the
// message is 2 + 3 + 6 = 11 words: level and count, the bands, then range and interleave.
int CH_write_rasconstraint(TZ_CHANNEL* ch, const _TZ_RasConstraint* r) {
  if (r == nullptr || r->band_count < 0 || r->band_count > TZ_RASCONSTRAINT_MAX_BANDS ||
      (r->band_count > 0 && r->bands == nullptr))
    return TZE_INVALID_PARAM_VALUE;
  int rc = write_longs(ch, {r->level, r->band_count});
  for (int i = 0; rc == 0 && i < r->band_count; ++i) rc = CH_write_long(ch, r->bands[i]);
  if (rc == 0) rc = write_longs(ch, {r->has_range, r->min_col, r->min_row, r->max_col, r->max_row, r->interleave});
  return rc;
}

int CH_read_rasconstraint(TZ_CHANNEL* ch, _TZ_RasConstraint* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(r, 0, sizeof *r);
  Fields f{ch};
  int32_t count = 0;
  f.longs({&r->level, &count});
  if (!f.on()) return f.rc;
  // An impossible count leaves no way to tell how many band words follow, so the input is ended
  // instead of being read out of step.
  if (count < 0 || count > TZ_RASCONSTRAINT_MAX_BANDS) {
    CH_break_input(ch);
    return TZE_NET_FAILURE;
  }
  // At least one element is asked for, because calloc of zero elements may return null and would
  // look like lack of memory.
  auto* bands = static_cast<int32_t*>(calloc(size_t(count > 0 ? count : 1), sizeof(int32_t)));
  int32_t scratch = 0;
  // Without an array each band word goes to scratch, so the fields after the bands are still found
  // at their place.
  for (int i = 0; i < count && f.on(); ++i) f.longs({bands != nullptr ? &bands[i] : &scratch});
  f.longs({&r->has_range, &r->min_col, &r->min_row, &r->max_col, &r->max_row, &r->interleave});
  // An empty band list is refused only now, after the trailing words have been consumed, so the
  // channel stays in step.
  if (f.rc == 0 && count == 0) f.rc = TZE_INVALID_PARAM_VALUE;
  if (f.rc == 0 && bands == nullptr) f.rc = TZE_NO_MEMORY;
  if (f.rc != 0) {
    free(bands);
    return f.rc;
  }
  // Set together and only on success: after a failure bands is null and band_count 0, though other
  // fields may already be filled.
  r->band_count = count;
  r->bands = bands;
  return 0;
}

// The count is cleared with the pointer, so the two still agree and a second call does no harm.
void TZS_rasconstraint_free(_TZ_RasConstraint* r) {
  if (r == nullptr) return;
  free(r->bands);
  r->bands = nullptr;
  r->band_count = 0;
}

// Raster attribute record: every int32 word in order (colormap and bands pointers excluded), then the doubles.
int CH_write_rasterattr(TZ_CHANNEL* ch, const _TZ_RasterAttrRecord* r) {
  if (r == nullptr) return TZE_INVALID_POINTER;
  // 26 words here and 8 doubles below, in the same order as CH_read_rasterattr.
  int rc = write_longs(ch, {r->band_capacity, r->reserved1, r->update_mode, r->raster_id, r->reserved2[0],
                            r->reserved2[1], r->reserved2[2], r->reserved2[3], r->fixed_origin, r->tile_width,
                            r->tile_height, r->raster_width, r->raster_height, r->band_count, r->pixel_type,
                            r->compression, r->max_level, r->flags, r->reserved3, r->pyramid_request,
                            r->colormap_length, r->interpolation, r->reserved4[0], r->reserved4[1],
                            r->reserved4[2], r->reserved5});
  if (rc == 0)
    rc = write_doubles(ch, {r->extent[0], r->extent[1], r->extent[2], r->extent[3], r->reserved6[0], r->reserved6[1],
                            r->origin_x, r->origin_y});
  return rc;
}

// band_capacity is read to stay in step and then set to 0, because the peer's capacity says
// nothing about an array on this side.
int CH_read_rasterattr(TZ_CHANNEL* ch, _TZ_RasterAttrRecord* r) {
  if (r == nullptr) return TZE_INVALID_POINTER;
  *r = _TZ_RasterAttrRecord{};
  Fields f{ch};
  f.longs({&r->band_capacity, &r->reserved1, &r->update_mode, &r->raster_id, &r->reserved2[0], &r->reserved2[1],
           &r->reserved2[2], &r->reserved2[3], &r->fixed_origin, &r->tile_width, &r->tile_height, &r->raster_width,
           &r->raster_height, &r->band_count, &r->pixel_type, &r->compression, &r->max_level, &r->flags,
           &r->reserved3, &r->pyramid_request, &r->colormap_length, &r->interpolation, &r->reserved4[0],
           &r->reserved4[1], &r->reserved4[2], &r->reserved5});
  f.doubles({&r->extent[0], &r->extent[1], &r->extent[2], &r->extent[3], &r->reserved6[0], &r->reserved6[1],
             &r->origin_x, &r->origin_y});
  // Only this side's pointers: the peer's are never read.
  r->band_capacity = 0;
  return f.rc;
}

}

