// layer_coordref.h: the coordinate references a layer record carries (the shape library's HxCoordRef, held
// as void* in the record): creation with their text buffer, the values of a spatial_references row, copies
// between records, reset and release. The one place of the layer code that touches HxCoordRef's fields.
//
// Shared rules: a reference made here owns a DB_SRTEXT_LEN text buffer; a text that does not fit is refused
// (-66), never cut. Null references are ignored by the setters and copies.
#pragma once

#include <cstdint>

#include "core/layer_record.h"

// The values of one spatial_references row as a layer carries them.
struct DB_LayerSref {
  double falsex, falsey, xyunits, falsez, zunits, falsem, munits;
  double xycluster_tol, zcluster_tol, mcluster_tol;
  int32_t srid;
  int32_t object_flags;
};

// The six values derived from the units (rounding and half unit of xy, z, m), in that order.
struct DB_CoordrefDerived {
  double xy_round, xy_half, z_round, z_half, m_round, m_half;
};

extern "C" {

// *cr := a new coordinate reference with an empty text. 0, -12, or the shape library's code mapped.
int db_coordref_create(void** cr);
// Frees the reference and its text; *cr := null. Nothing for null.
void db_coordref_free(void** cr);
// Sets the row's values and recomputes the derived ones: for each of xy, z and m, when the units are a number
// of at least 1.0 the rounding is HxsCalcCRound(units) and the half unit HxsCalcHalfSU(rounding), else both 0.
void db_coordref_set_values(void* cr, const DB_LayerSref* values);
// The row's values of the reference.
void db_coordref_get_values(const void* cr, DB_LayerSref* values);
void db_coordref_get_derived(const void* cr, DB_CoordrefDerived* derived);
// The coordinate-system text (never null for a reference; "" when none) and its replacement.
// set_text: 0, or -66 when the text needs more than DB_SRTEXT_LEN bytes (the old text stays).
const char* db_coordref_text(const void* cr);
int db_coordref_set_text(void* cr, const char* text);
int db_coordref_flags(const void* cr);
void db_coordref_set_flags(void* cr, int flags);
// Copies values, derived values, flag word and (with_text) the text from src into dst; each keeps its own
// buffer and private data.
void db_coordref_copy(void* dst, const void* src, int with_text);
// Back to the state of a new reference (HxsCoordRefReset), text emptied.
void db_coordref_reset(void* cr);

// Frees the record's two coordinate references and sets both pointers to null.
void db_layer_record_free_coordrefs(_DB_LayerRecord* rec);
}
