// layer_coordref.cpp: the layer code's access to the shape library's coordinate references (HxCoordRef):
// creation, the row values with their derived rounding values, text, flags, copies and release.
#include "core/layer_coordref.h"

#include <cmath>
#include <cstring>

#include "hx/hx.h"
#include "tze/tze_errors.h"

namespace {

HxCoordRef* ref(void* cr) { return static_cast<HxCoordRef*>(cr); }
const HxCoordRef* ref(const void* cr) { return static_cast<const HxCoordRef*>(cr); }

// Units below 1.0 (or not a number) give no system grid: both derived values 0.0.
void derive(double units, double* rounding, double* half) {
  // NaN needs its own test because it compares false with 1.0 and would otherwise reach
  // HxsCalcCRound. Units of 0.5, 0 or NaN store two zeros, while exactly 1.0 is still computed.
  if (std::isnan(units) || units < 1.0) {
    *rounding = 0.0;
    *half = 0.0;
    return;
  }
  *rounding = HxsCalcCRound(units);
  *half = HxsCalcHalfSU(*rounding);
}

}  // namespace

extern "C" {

// Overwrites *cr even on failure, so a reference already held there must be freed first or it
// leaks.
int db_coordref_create(void** cr) {
  if (cr == nullptr) return TZE_INVALID_POINTER;
  HxCoordRef* made = nullptr;
  int status = HxCoordRefCreate(&made);
  *cr = made;
  if (status == 0 && made != nullptr) return 0;
  return TZE_OUT_OF_SVMEM;  // the only way creation fails with a valid pointer
}

// Takes the handle's address so that it can null it, which makes a second call on the same handle
// harmless.
void db_coordref_free(void** cr) {
  if (cr == nullptr || *cr == nullptr) return;
  HxCoordRefFree(ref(*cr));
  *cr = nullptr;
}

// Recomputes the three rounding pairs from the units just stored, so they cannot lag behind a
// change of units. The text, flags and precision stay as they were; object_flags is a separate
// field from flags.
void db_coordref_set_values(void* cr, const DB_LayerSref* v) {
  if (cr == nullptr || v == nullptr) return;
  HxCoordRef* c = ref(cr);
  c->falsex = v->falsex;
  c->falsey = v->falsey;
  c->xyunits = v->xyunits;
  c->falsez = v->falsez;
  c->zunits = v->zunits;
  c->falsem = v->falsem;
  c->munits = v->munits;
  c->xycluster_tol = v->xycluster_tol;
  c->zcluster_tol = v->zcluster_tol;
  c->mcluster_tol = v->mcluster_tol;
  c->srid = v->srid;
  c->object_flags = v->object_flags;
  derive(c->xyunits, &c->xyround, &c->xyhalfsu);
  derive(c->zunits, &c->zround, &c->zhalfsu);
  derive(c->munits, &c->mround, &c->mhalfsu);
}

void db_coordref_get_values(const void* cr, DB_LayerSref* v) {
  if (v == nullptr) return;
  // Cleared before the null test, so a null reference yields all zeros instead of the caller's old
  // contents.
  std::memset(v, 0, sizeof *v);
  if (cr == nullptr) return;
  const HxCoordRef* c = ref(cr);
  *v = DB_LayerSref{c->falsex,        c->falsey,       c->xyunits,      c->falsez, c->zunits, c->falsem,
                    c->munits,        c->xycluster_tol, c->zcluster_tol, c->mcluster_tol, c->srid,
                    c->object_flags};
}

void db_coordref_get_derived(const void* cr, DB_CoordrefDerived* d) {
  if (d == nullptr) return;
  std::memset(d, 0, sizeof *d);
  if (cr == nullptr) return;
  const HxCoordRef* c = ref(cr);
  *d = DB_CoordrefDerived{c->xyround, c->xyhalfsu, c->zround, c->zhalfsu, c->mround, c->mhalfsu};
}

// The result points into the reference itself: it ends with db_coordref_free and changes with
// db_coordref_set_text.
const char* db_coordref_text(const void* cr) { return cr == nullptr ? "" : ref(cr)->srtext; }

int db_coordref_set_text(void* cr, const char* text) {
  if (cr == nullptr) return TZE_INVALID_POINTER;
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  // Equality is refused too, because the terminator needs the last element. The test precedes the
  // copy, so a refused text leaves the old one intact.
  if (n >= sizeof ref(cr)->srtext) return TZE_INVALID_PARAM_VALUE;
  std::memcpy(ref(cr)->srtext, text, n + 1);
  return 0;
}

int db_coordref_flags(const void* cr) { return cr == nullptr ? 0 : ref(cr)->flags; }

void db_coordref_set_flags(void* cr, int flags) {
  if (cr != nullptr) ref(cr)->flags = flags;
}

void db_coordref_copy(void* dst, const void* src, int with_text) {
  if (dst == nullptr || src == nullptr || dst == src) return;
  HxCoordRef* d = ref(dst);
  const HxCoordRef* s = ref(src);
  DB_LayerSref v;
  db_coordref_get_values(s, &v);
  // This call also derives rounding values from the units, so the source's own must be assigned
  // after it.
  db_coordref_set_values(d, &v);
  // The derived values travel as the source carries them.
  d->xyround = s->xyround;
  d->xyhalfsu = s->xyhalfsu;
  d->zround = s->zround;
  d->zhalfsu = s->zhalfsu;
  d->mround = s->mround;
  d->mhalfsu = s->mhalfsu;
  d->flags = s->flags;
  d->precision = s->precision;
  // Without with_text the destination keeps its previous text, although its values and flags are
  // now the source's.
  if (with_text) std::memcpy(d->srtext, s->srtext, sizeof d->srtext);
}

void db_coordref_reset(void* cr) {
  if (cr != nullptr) HxsCoordRefReset(ref(cr));
}

// Releases only the two references, not the record. Either may be null, as when a record was given
// only coordref.
void db_layer_record_free_coordrefs(_DB_LayerRecord* rec) {
  if (rec == nullptr) return;
  db_coordref_free(&rec->coordref);
  db_coordref_free(&rec->sec_coordref);
}

}  // extern "C"
