// tze_channel_records.cpp: record codecs of the channel (release, extended error, column
// definition, stream specification, coordinate reference), each field with the primitive of its type, in
// record order.
#include <string.h>

#include <initializer_list>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Readers read every field even after a field failed with -66, so the stream stays in step;
// the first failure is the result.
void keep_first(int& rc, int r) {
  // Later results never replace an earlier error: a -66 followed by 0 stays -66.
  if (rc == 0) rc = r;
}

// Shared by CH_write_release and CH_write_release_83, so a change here alters the fixed greeting
// too. The first failed write ends the record.
int write_release_fields(TZ_CHANNEL* ch, const _TZ_ReleaseInfo* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, r->major)) return rc;
  if (int rc = CH_write_long(ch, r->minor)) return rc;
  if (int rc = CH_write_long(ch, r->patch)) return rc;
  if (int rc = CH_write_string_n(ch, r->description, 96)) return rc;
  return CH_write_long(ch, r->release);
}

int read_release_fields(TZ_CHANNEL* ch, _TZ_ReleaseInfo* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Fields that fail to read are not left with the caller's old values.
  memset(r, 0, sizeof *r);
  int rc = 0;
  keep_first(rc, CH_read_long(ch, &r->major));
  keep_first(rc, CH_read_long(ch, &r->minor));
  keep_first(rc, CH_read_long(ch, &r->patch));
  keep_first(rc, CH_read_string(ch, r->description, 96));
  keep_first(rc, CH_read_long(ch, &r->release));
  return rc;
}

}  // namespace

extern "C" {

// A new field for later releases belongs in this function and its reader, not in the shared
// helper, which the greeting also uses.
int CH_write_release(TZ_CHANNEL* ch, const _TZ_ReleaseInfo* r) { return write_release_fields(ch, r); }

int CH_read_release(TZ_CHANNEL* ch, _TZ_ReleaseInfo* r) { return read_release_fields(ch, r); }

// The greeting goes out before request 218 tells the peer's release, so its form is fixed; it is
// the current record form and must stay so whatever later releases change in CH_write_release.
int CH_write_release_83(TZ_CHANNEL* ch, const _TZ_ReleaseInfo* r) { return write_release_fields(ch, r); }

int CH_read_release_83(TZ_CHANNEL* ch, _TZ_ReleaseInfo* r) { return read_release_fields(ch, r); }

// The order is code, native code, message, detail, and CH_read_ext_error depends on it. Writing
// stops at the first error.
int CH_write_ext_error(TZ_CHANNEL* ch, const _DB_ExtendedError* e) {
  if (e == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, e->code)) return rc;
  if (int rc = CH_write_long(ch, e->native_code)) return rc;
  if (int rc = CH_write_string_n(ch, e->message, 512)) return rc;
  return CH_write_string_n(ch, e->detail, 4096);
}

// Both texts are read even if a number or the message was refused, since the next record starts
// only after detail.
int CH_read_ext_error(TZ_CHANNEL* ch, _DB_ExtendedError* e) {
  if (e == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(e, 0, sizeof *e);
  int rc = 0;
  keep_first(rc, CH_read_long(ch, &e->code));
  keep_first(rc, CH_read_long(ch, &e->native_code));
  keep_first(rc, CH_read_string(ch, e->message, 512));
  keep_first(rc, CH_read_string(ch, e->detail, 4096));
  return rc;
}

// digits and rowid_type go as shorts between long words. The widths must match those in
// CH_read_column_def, or every field behind them is read from the wrong place.
int CH_write_column_def(TZ_CHANNEL* ch, const _DB_ColumnDefinition* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_string_n(ch, c->name, 32)) return rc;
  if (int rc = CH_write_long(ch, c->type)) return rc;
  if (int rc = CH_write_long(ch, c->size)) return rc;
  if (int rc = CH_write_short(ch, c->digits)) return rc;
  if (int rc = CH_write_long(ch, c->nulls)) return rc;
  return CH_write_short(ch, c->rowid_type);
}

int CH_read_column_def(TZ_CHANNEL* ch, _DB_ColumnDefinition* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Clears the whole definition first, so nothing from an earlier column shows through when a
  // field is refused.
  memset(c, 0, sizeof *c);
  int rc = 0;
  keep_first(rc, CH_read_string(ch, c->name, 32));
  keep_first(rc, CH_read_long(ch, &c->type));
  keep_first(rc, CH_read_long(ch, &c->size));
  keep_first(rc, CH_read_short(ch, &c->digits));
  keep_first(rc, CH_read_long(ch, &c->nulls));
  keep_first(rc, CH_read_short(ch, &c->rowid_type));
  return rc;
}

// Ten plain words with no count in front; both sides rely on the fixed length.
int CH_write_stream_spec(TZ_CHANNEL* ch, const int32_t spec[10]) {
  if (spec == nullptr) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < 10; ++i) {
    if (int rc = CH_write_long(ch, spec[i])) return rc;
  }
  return 0;
}

// Unlike the record readers above, this one stops at the first failure and does not clear spec. If
// the word at index 3 fails, entries 0 to 2 are already new and 4 to 9 still hold what the caller
// put there.
int CH_read_stream_spec(TZ_CHANNEL* ch, int32_t spec[10]) {
  if (spec == nullptr) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < 10; ++i) {
    if (int rc = CH_read_long(ch, &spec[i])) return rc;
  }
  return 0;
}

// Sends ten doubles, four words and the text. The rounding members are left out, because the
// reader works them out from the units.
int CH_write_coordref(TZ_CHANNEL* ch, const HxCoordRef* cr) {
  if (cr == nullptr) return TZE_INVALID_PARAM_VALUE;
  // The position in this array is the wire order, and CH_read_coordref picks the values by index:
  // xyunits is 4 here and values[4] there.
  const double values[10] = {cr->falsex, cr->falsey, cr->falsez,        cr->falsem,        cr->xyunits,
                             cr->zunits, cr->munits, cr->xycluster_tol, cr->zcluster_tol, cr->mcluster_tol};
  if (int rc = CH_write_lfloat_array(ch, values, 10)) return rc;
  for (int32_t v : {cr->srid, cr->object_flags, cr->flags, cr->precision}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  return CH_write_astring(ch, cr->srtext);
}

int CH_read_coordref(TZ_CHANNEL* ch, HxCoordRef* cr) {
  if (cr == nullptr) return TZE_INVALID_PARAM_VALUE;
  // The numbers go to locals first, so a failure among them returns with cr untouched.
  double values[10];
  int rc = CH_read_lfloat_array(ch, values, 10);
  if (rc != 0) return rc;
  int32_t ints[4];
  for (int32_t& v : ints) {
    if ((rc = CH_read_long(ch, &v)) != 0) return rc;
  }
  // The text is last, so its error can wait: the numbers are stored all the same and rc is
  // returned at the end. A caller must therefore go by the result and not by a filled cr, as
  // CH_read_rastercolumn does when it frees the reference on an error.
  rc = CH_read_astring(ch, cr->srtext, HX_SRTEXT_SIZE);
  cr->falsex = values[0];
  cr->falsey = values[1];
  cr->falsez = values[2];
  cr->falsem = values[3];
  cr->xyunits = values[4];
  cr->zunits = values[5];
  cr->munits = values[6];
  cr->xycluster_tol = values[7];
  cr->zcluster_tol = values[8];
  cr->mcluster_tol = values[9];
  cr->srid = ints[0];
  cr->object_flags = ints[1];
  cr->flags = ints[2];
  cr->precision = ints[3];
  // These six members do not travel and are derived again from the units just read. Each half
  // value is computed from its round value, so xyround must be set before xyhalfsu, and likewise
  // for z and m. Changing a unit later means repeating its pair.
  cr->xyround = HxsCalcCRound(cr->xyunits);
  cr->xyhalfsu = HxsCalcHalfSU(cr->xyround);
  cr->zround = HxsCalcCRound(cr->zunits);
  cr->zhalfsu = HxsCalcHalfSU(cr->zround);
  cr->mround = HxsCalcCRound(cr->munits);
  cr->mhalfsu = HxsCalcHalfSU(cr->mround);
  return rc;
}

}  // extern "C"
