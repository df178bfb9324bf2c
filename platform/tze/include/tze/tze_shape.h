// tze_shape.h: shapes in client form: the compressed body a feature record (libhx's HxShape) carries between
// client, server and database, its (de)compression, the mapping of shape-library codes, and the coordinate
// reference made ready for the channel.
//
// Compressed body (HxShape.comp; also bytes 8.. of the shape exchange value that TZ_GeomFromTze takes and
// TZ_AsTze gives, whose first 8 bytes are the caller's header: varLONG point count, varLONG entity type):
//   0   varLONG n = payload length, zero-filled to 8 bytes
//   8   payload: version 1, three zero bytes; uint32 LE option word (TZS_OPTION_*); uint32 LE w; w bytes of ISO
//       WKB (little-endian, plane coordinates, Z/M as the options say; nil = GEOMETRYCOLLECTION EMPTY); then, per
//       extension option set, in bit order, uint32 LE length + bytes (annotation: UTF-16LE text, <= 255 units).
// The body is n + 8 bytes. Points: a point or multipoint; lines: a linestring or multilinestring; areas: a
// polygon or multipolygon (rings as stored); a geometry collection reads as the multipart shape of its one kind.
// Plane and system units: X = floor((x - falsex) * xyunits + 0.5) on the way in, as libhx makes points from
// plane coordinates; a coordinate that does not fit the int64 range is refused. On the way out x = X / xyunits +
// falsex, or, where that double reads back to a neighbour of X (above 2^50 it can), the nearest one that reads
// back to X: every shape comes back with its own system values. A system value that no double reads back to
// (where the plane grid is coarser than a unit; never one made from a plane coordinate below 2^53) is refused
// with -82, not sent as its neighbour. Z and M travel as the record holds them.
//
// Rules for the whole header: 0 = success; -999 (TZE_NO_MEMORY) when memory runs out (callers answer -12);
// -65 for a null record; -66 for a body that is cut, longer than it says, or lies about a length, count, version
// or option, and for a record whose parts do not add up; -29 for an entity type that does not fit the shape.
// Nothing is ever read outside the body's n + 8 bytes.
#pragma once

#include <stdint.h>

#include "hx/hx.h"

extern "C" {

enum {
  TZS_OPTION_Z = 0x10000,             // z values per point
  TZS_OPTION_M = 0x80000,             // measures per point
  TZS_OPTION_ANNOTATION = 0x200000,   // annotation text block
  TZS_OPTION_SECOND_BLOCK = 0x400000, // second extension block (present when it holds at least one byte)
  TZS_BODY_HEADER_BYTES = 8,          // varLONG n and its padding
  TZS_EXCHANGE_HEADER_BYTES = 8,      // the caller's header in front of a body in an exchange value
};

// Makes room in feature->comp for the body of a shape of num_points points of entity type `entity` (0, 2, 4, 8,
// 16) with the parts the record holds; reserved must be 0. The size in use is not changed. 0, -65, -66, -29,
// -999.
int TZS_comp_feature_alloc(HxShape* feature, int32_t num_points, int32_t entity, int32_t reserved);

// Sizes feature->comp for a body of `size` bytes that the caller copies in: capacity at least size, and size
// becomes the size in use. entity_flags (the layer's) are not needed for this. 0, -65, -66 (size < 0), -999.
int TZS_comp_feature_alloc_by_size(HxShape* feature, int32_t entity_flags, int32_t size);

// Frees feature->comp's buffer and zeroes it; nothing for null.
void TZS_comp_feature_free(HxShape* feature);

// Makes room in feature->comp for exactly the body TZS_feature_compress(feature, options) writes. 0, -65, -66,
// -82, -999.
int TZS_allocate_for_compression(HxShape* feature, int32_t options);

// Bytes of the body in feature->comp (n + 8); 0 for null.
int TZS_get_compressed_buffer_size(const HxShape* feature);

// Writes the body of feature into feature->comp (growing it). entity_or_options: an entity type (0 = the
// record's own; line and simple line stand for each other) and/or option bits. Without option bits every part
// the record holds goes in (z, m, the annotation when HX_SHAPE_HAS_ANNOTATION, the second block when it holds a
// byte); with them exactly those parts, each of which the record must hold (-66 otherwise). Plane coordinates
// come from the record's reference (feature->coordref). The record's parts, entity, points and flags are not
// changed. 0, -65 (no reference for a shape with points), -66, -29, -82 (a point no plane value carries
// exactly), -999.
int TZS_feature_compress(HxShape* feature, int32_t entity_or_options);

// Makes feature->comp the body of the shape whose ISO WKB is wkb[0..length) (little-endian, as the database's
// ST_AsBinary(g, 'NDR') gives it): the option word follows the WKB's Z and M, the WKB goes in unchanged. And
// gives what the exchange value's header carries for that shape, as the database's TZ_AsTze makes it:
// *num_points counts the points of every member (an empty point has none); *entity is 0 when no member has a
// point, else the bits of the kinds present (2 points, 4 lines, 16 areas), lines becoming simple lines (8) when
// all of them together are simple (one line as a line, any other value's lines as one multi-line). The WKB is
// walked once; only values with lines are tested further. The record's other fields are not changed.
// 0, -65, -66 (cut or malformed WKB, not little-endian ISO, members of other dimensions), -29 (a kind no
// shape has: curves, surfaces), -999, or the mapped shape-library code of the simplicity test.
int TZS_comp_feature_from_wkb(HxShape* feature, const unsigned char* wkb, int32_t length, int32_t* num_points,
                              int32_t* entity);

// The plane extent (minx, miny, maxx, maxy) of every point of an ISO WKB as TZS_comp_feature_from_wkb reads it,
// members of every kind together; the empty double envelope (as TZS_feature_summary gives it) without points.
// One walk, nothing allocated. 0, -65, -66 (cut or malformed WKB), -29 (curves, surfaces).
int TZS_wkb_extent(const unsigned char* wkb, int32_t length, double extent[4]);

// Reads feature->comp back into the record's parts and points in system units. mode 1: the units of coordref,
// which the record takes a copy of (null: the record's own reference); mode 0: the record's own reference
// (coordref is not read: the callers' work area is not needed here). Entity: from the WKB's kind; a line keeps
// the record's 4 or 8; a record whose entity (when not 0) names another kind is refused (-29). The Z, M,
// annotation and second-block flags follow the options; other flags stay. Stored extents and ranges become
// "not computed", the envelope empty. 0, -65 (null, or no reference), -66, -29, -999.
int TZS_feature_uncompress(int32_t mode, HxShape* feature, const HxCoordRef* coordref);

// TZS_feature_uncompress in mode 1, then the envelope, extents and ranges HxsShapeSetActive gives, the envelope
// taken from the bounds the decompression found (no second pass over the points): for a client reading shape
// after shape. The same codes.
int TZS_feature_uncompress_active(HxShape* feature, const HxCoordRef* coordref);

// What the body in feature->comp holds, read with the checks of TZS_feature_uncompress but without building the
// shape (nothing is allocated, the record is not changed).
typedef struct TZS_ShapeSummary {
  int32_t options;              // TZS_OPTION_* of the body
  const unsigned char* wkb;     // its ISO WKB, inside feature->comp
  int32_t wkb_bytes;
  int32_t num_points;           // points of the WKB; an empty point counts none
  int32_t entity;               // HX_ENTITY_* of its kind (a line keeps the record's 4 or 8); 0 without points
  double extent[4];             // plane minx, miny, maxx, maxy; the empty double envelope without points
  double zrange[2], mrange[2];  // lowest and highest z and m; NaN when the body has none
  int32_t annotation_units;     // units of the annotation block, 0 without one
  int32_t second_block_bytes;   // bytes of the second block, 0 without one
} TZS_ShapeSummary;

// Fills *out from feature->comp. 0, -65, -66 (a body TZS_feature_uncompress refuses), -29 (the record's entity,
// when not 0, names another kind).
int TZS_feature_summary(const HxShape* feature, TZS_ShapeSummary* out);

// The TZ_ERROR_CODES code of a shape-library result: 0 stays 0, each libhx code its client code
// (hx/hx_errors.def), every other value -1.
int TZS_map_shape_error_to_tze(int code);

// Normalises cr's coordinate-system text (PROJ's WKT or "EPSG:n") before the reference is sent; empty text
// stays. 0, -65, or the mapped shape-library code (-137: the text names no coordinate system PROJ reads).
int TZS_prepare_coordsys_for_transmission(HxCoordRef* cr);

// Builds the coordinate system of a reference just read from the channel (CH_read_coordref), so that a text
// PROJ cannot read is refused here and not at first use. 0 for an empty text, -65, or the mapped code.
int TZS_rebuild_transmitted_coordsys(HxCoordRef* cr);

}  // extern "C"
