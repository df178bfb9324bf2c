// hx.h: libhx, the shape library: coordinate references, shapes in integer system units, unit and envelope
// conversions, shape generation and verification, extents, re-projection. Geometry is GEOS's work, coordinate
// systems are librq's (PROJ). The relation calls are in hx_relations.h.
//
// Rules for the whole header:
// - Results are int: 0 success or a negative HxResult code (hx_errors.def); the Is* calls answer 1 / 0.
// - System units: a plane coordinate v is stored as the int64 X = floor((v - false) * units + 0.5); back,
//   v = X / units + false. A point made from plane coordinates (generation, a new reference, re-projection)
//   must have |X| < 2^53, where the double arithmetic is exact to the unit, else HX_COORD_OUT_OF_RANGE; the
//   value and envelope conversions below saturate at the int64 limits instead.
// - Records are zero-filled at allocation and freed by the call named for them. A caller may also hold an
//   HxShape or HxCoordRef itself (zero-filled); then HxsShapeClear / HxsCoordRefReset release what the
//   library allocated inside it.
// - Thread safety: the calls are re-entrant; one record must not be used by two threads at once. GEOS and
//   PROJ contexts are per thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "rq/rq.h"

extern "C" {

enum HxResult {
#define HX_ERR(symbol, code, client_code) symbol = code,
#include "hx/hx_errors.def"
#undef HX_ERR
};

// ---- Coordinate references ------------------------------------------------------------------------------

// Size of the coordinate-system text buffer: a 2048-byte CHAR column plus the terminator, so no stored text
// is ever cut.
#define HX_SRTEXT_SIZE 2049

// Buffer size for HxCoordRefGetDescription (the text is at most HX_DESCRIPTION_SIZE - 1 bytes).
#define HX_DESCRIPTION_SIZE 8192

// Flag-word bit: the reference stands for an absent secondary spatial reference of a layer.
#define HX_COORDREF_NO_SECONDARY 0x10

struct HxCoordRefPrivate;  // cached coordinate-system object; never copied, never shared

// A coordinate reference: false origin and units that map coordinates to system units, cluster tolerances and
// the coordinate system. The database layer sets the fields directly; after changing a unit it recomputes the
// derived values (xyround = HxsCalcCRound(xyunits), xyhalfsu = HxsCalcHalfSU(xyround), the same for z and m).
// The Set* calls below keep the derived values themselves.
typedef struct HxCoordRef {
  double falsex, falsey, xyunits;
  double falsez, zunits;
  double falsem, munits;
  double xycluster_tol, zcluster_tol, mcluster_tol;
  int32_t srid;          // our catalogue's spatial reference id (not the EPSG code)
  int32_t object_flags;  // the spatial reference row's object_flags
  int32_t flags;         // flag word (HX_COORDREF_NO_SECONDARY)
  int32_t precision;     // bits of the system units: 64 (default) or 32
  double xyround, xyhalfsu, zround, zhalfsu, mround, mhalfsu;  // derived from the units (0.0 when units < 1)
  char srtext[HX_SRTEXT_SIZE];  // coordinate-system text ("EPSG:n", WKT, ...); empty = none
  struct HxCoordRefPrivate* priv;
} HxCoordRef;

// Double envelope (plane coordinates). Empty: minx = miny = 2^63, maxx = maxy = 0.0; empty when min > max.
typedef struct HxShapeEnvelope {
  double minx, miny, maxx, maxy;
} HxShapeEnvelope;

// System envelope (int64 system units). Empty: minx = miny = INT64_MAX, maxx = maxy = 0.
typedef struct HxSystemEnvelope {
  int64_t minx, miny, maxx, maxy;
} HxSystemEnvelope;

// Plane coordinates of one point.
typedef struct HxPoint {
  double x, y;
} HxPoint;

// System coordinates of one point.
typedef struct HxSystemPoint {
  int64_t x, y;
} HxSystemPoint;

// Allocates a reference: false origins 0, units 0 (unset), tolerances 0, precision 64, no coordinate system.
// *cr receives it (null on failure). HX_INVALID_POINTER, HX_OUT_OF_MEMORY. Free with HxCoordRefFree.
int HxCoordRefCreate(HxCoordRef** cr);

// Frees a reference made by HxCoordRefCreate with everything it owns; nothing for null.
void HxCoordRefFree(HxCoordRef* cr);

// Copies every value and the text of src into the existing dst; dst keeps its own private part.
// HX_INVALID_POINTER.
int HxCoordRefDuplicate(const HxCoordRef* src, HxCoordRef* dst);

// 1 when a and b describe the same spatial reference: false origins, units, srtext and object_flags equal
// and cluster tolerances equal after raising them to at least 0.0 (doubles compared exactly); srid, flag word,
// precision and derived values are not compared. 0 when they differ or either is null.
int HxCoordRefIsEqual(const HxCoordRef* a, const HxCoordRef* b);

// Returns a reference (created or caller-held) to the state HxCoordRefCreate gives, releasing its cached
// coordinate system. HX_INVALID_POINTER.
int HxsCoordRefReset(HxCoordRef* cr);

// Size of one system unit for the given units per coordinate unit: 1 / units (0.0 when units is not > 0).
double HxsCalcCRound(double units);

// Half of a rounding value: rounding / 2.
double HxsCalcHalfSU(double rounding);

// The coordinate system of the reference, built from srtext on first use and kept until srtext changes or
// the reference is reset or freed. *cs is borrowed from the reference. HX_INVALID_POINTER, HX_NO_COORDSYS
// (empty or unreadable text).
int HxCoordRefGetCoordSys(HxCoordRef* cr, RqCoordSys** cs);

// Writes the description text "TZCR/1;fx=..;fy=..;xyu=..;fz=..;zu=..;fm=..;mu=..;xyc=..;zc=..;mc=..;prec=..;
// srid=..;cs=<srtext>" (doubles "%.17g", cs last and possibly holding ';') into buffer, which must hold
// HX_DESCRIPTION_SIZE bytes. HxCoordRefSetByDescription reads it back to equal values. HX_INVALID_POINTER.
int HxCoordRefGetDescription(const HxCoordRef* cr, char* buffer);

// The EPSG code of the reference's coordinate system, 0 when it has none or PROJ gives it no EPSG code.
// HX_INVALID_POINTER.
int HxCoordRefGetId(HxCoordRef* cr, int32_t* id);

int HxCoordRefGetM(const HxCoordRef* cr, double* falsem, double* munits);
int HxCoordRefGetZ(const HxCoordRef* cr, double* falsez, double* zunits);
int HxCoordRefGetXY(const HxCoordRef* cr, double* falsex, double* falsey, double* xyunits);
// The ranges that system units can hold: from the false origin up to the largest system value of the
// precision (2^53 - 1 for 64 bits, the largest exact double; 2^31 - 1 for 32) over the units.
// HX_INVALID_POINTER, HX_INVALID_COORDREF (units not > 0).
int HxCoordRefGetMRange(const HxCoordRef* cr, double* minm, double* maxm);
int HxCoordRefGetZRange(const HxCoordRef* cr, double* minz, double* maxz);
int HxCoordRefGetXYEnvelope(const HxCoordRef* cr, HxShapeEnvelope* env);
int HxCoordRefGetPrecision(const HxCoordRef* cr, int32_t* precision);

// Stores the coordinate system's normalised text (rq_cs_to_text) as srtext. HX_INVALID_POINTER,
// HX_TEXT_TOO_LONG.
int HxCoordRefSetCoordSys(HxCoordRef* cr, const RqCoordSys* cs);
// Sets every value from a description text (see HxCoordRefGetDescription). HX_INVALID_POINTER,
// HX_INVALID_DESCRIPTION (the reference is then unchanged), HX_TEXT_TOO_LONG.
int HxCoordRefSetByDescription(HxCoordRef* cr, const char* description);
// Sets the coordinate system to EPSG:id. HX_INVALID_PARAMETER (id < 1), HX_NO_COORDSYS (PROJ does not know it).
int HxCoordRefSetById(HxCoordRef* cr, int32_t id);
// Setters of origin and units: HX_INVALID_POINTER, HX_INVALID_PARAMETER (units not finite and > 0, origin not
// finite). The ByRange / ByEnvelope forms choose the false origin at the minimum and the largest power of ten
// as units that keeps the maximum within the precision's system range; HX_INVALID_PARAMETER for an empty range.
int HxCoordRefSetM(HxCoordRef* cr, double falsem, double munits);
int HxCoordRefSetMByRange(HxCoordRef* cr, double minm, double maxm);
int HxCoordRefSetXY(HxCoordRef* cr, double falsex, double falsey, double xyunits);
int HxCoordRefSetXYByEnvelope(HxCoordRef* cr, const HxShapeEnvelope* env);
int HxCoordRefSetZ(HxCoordRef* cr, double falsez, double zunits);
int HxCoordRefSetZByRange(HxCoordRef* cr, double minz, double maxz);
// precision: 32 or 64, else HX_INVALID_PARAMETER.
int HxCoordRefSetPrecision(HxCoordRef* cr, int32_t precision);

// ---- Unit and envelope conversions ------------------------------------------------------------------------

// Four system values to plane values: values 0 and 2 with (false_a, units_a), values 1 and 3 with
// (false_b, units_b); for an x/y envelope pass (falsex, falsey, xyunits, xyunits, xyround, xyhalfsu), for one
// z value (falsez, falsez, zunits, zunits, zround, zhalfsu). rounding and half_unit are the reference's
// derived values; the conversion itself divides by the units. HX_INVALID_POINTER, HX_INVALID_COORDREF (a unit
// not > 0).
int HxsValueToPlane(double false_a, double false_b, double units_a, double units_b, double rounding,
                    double half_unit, const int64_t system[4], double plane[4]);
// The rounding of every plane value to system units: floor(t + 0.5), written as floor(t) plus a carry, since
// adding 0.5 to a large t would round it first (odd values above 2^52 would come out even).
inline double HxsRoundHalfUp(double t) {
  double d = std::floor(t);
  return t - d >= 0.5 ? d + 1.0 : d;
}
// The reverse: floor((v - false) * units + 0.5), saturated to the int64 range (NaN gives 0).
int HxsValueToSystem(double false_a, double false_b, double units_a, double units_b, double rounding,
                     double half_unit, const double plane[4], int64_t system[4]);

// Envelope from plane coordinates to system units of cr (x/y), saturated; an empty envelope stays empty
// (becomes the empty system envelope). HX_INVALID_POINTER, HX_INVALID_COORDREF.
int HxsEnvelopeToSystem(const HxCoordRef* cr, const HxShapeEnvelope* env, HxSystemEnvelope* out);
// System envelope back to plane coordinates; an empty one becomes the empty double envelope.
int HxsEnvelopeToPlane(const HxCoordRef* cr, const HxSystemEnvelope* env, HxShapeEnvelope* out);

// ---- Shapes -----------------------------------------------------------------------------------------------

// Entity types of a shape (the feature record's etype; layer entity flags use the same bits).
#define HX_ENTITY_NIL 0
#define HX_ENTITY_POINT 2
#define HX_ENTITY_LINE 4
#define HX_ENTITY_SIMPLE_LINE 8
#define HX_ENTITY_AREA 16

// Shape-type codes of HxShapeGetType: nil, point, line, simple line, polygon, plus the multipart bit.
#define HX_TYPE_NIL 0
#define HX_TYPE_POINT 1
#define HX_TYPE_LINE 2
#define HX_TYPE_SIMPLE_LINE 4
#define HX_TYPE_POLYGON 8
#define HX_TYPE_MULTIPART 0x100

// Shape flag word.
#define HX_SHAPE_UNVERIFIED 0x800     // HxsShapeVerify must run before the shape is used in a relation
#define HX_SHAPE_HAS_Z 0x10000
#define HX_SHAPE_HAS_M 0x80000
#define HX_SHAPE_HAS_ANNOTATION 0x200000  // annotation record present
#define HX_SHAPE_HAS_SECOND_BLOCK 0x400000

// Annotation record: HX_ANNOTATION_SIZE bytes, UTF-16 text of at most 255 units (terminated) at byte 48.
#define HX_ANNOTATION_SIZE 576
#define HX_ANNOTATION_TEXT_OFFSET 48

// Compressed form of a shape (written and read by libtze's TZS_feature_* / TZS_comp_feature_*): data is
// malloc'd, size bytes used of capacity; freed by TZS_comp_feature_free or with the shape.
typedef struct HxCompressedBuffer {
  unsigned char* data;
  int32_t size;
  int32_t capacity;
} HxCompressedBuffer;

// The feature record. A shape is numofpts points in system units of its coordinate reference, grouped into
// parts (a point; a path; a polygon) and subparts (the point; the path; the rings, shell first):
// part i's subparts are parts[i] .. parts[i+1]-1 (the last up to numofsubparts), subpart j's points are
// subparts[j] .. subparts[j+1]-1 (the last up to numofpts). Area rings are closed (first point repeated).
// Arrays are malloc'd and owned by the record; points_capacity counts points the arrays can hold.
typedef struct HxShape {
  int64_t fid;                  // feature id (row id); -1 when none
  int32_t numofpts;
  int16_t entity;               // HX_ENTITY_*
  int16_t reserved;
  HxSystemEnvelope envelope;    // HxsNvelop's envelope; empty when nil
  HxCompressedBuffer comp;
  int32_t numofparts, numofsubparts;
  int32_t* parts;               // numofparts entries
  int32_t* subparts;            // numofsubparts entries
  HxSystemPoint* points;        // numofpts entries
  double* z;                    // numofpts entries when HX_SHAPE_HAS_Z, else null
  double* m;                    // numofpts entries when HX_SHAPE_HAS_M, else null
  int32_t points_capacity, parts_capacity, subparts_capacity;
  int32_t flags;                // HX_SHAPE_* bits
  int64_t minx, miny, maxx, maxy;  // stored extent in system units; all 0 = not computed
  double minz, maxz, minm, maxm;   // stored z and m ranges; all-ones bits (a NaN) = not set
  void* annotation;             // HX_ANNOTATION_SIZE bytes or null (malloc'd, owned)
  void* second_block;           // second extension block or null (malloc'd, owned)
  int32_t second_block_size;
  HxCoordRef* coordref;         // the shape's own copy of its reference (owned), or null
} HxShape;

// True when a stored range bound is "not set" (all-ones bits).
int HxsRangeIsUnset(double value);

// Allocates an empty (nil) shape; with cr non-null the shape gets its own copy of cr. HX_INVALID_POINTER,
// HX_OUT_OF_MEMORY. Free with HxShapeFree.
int HxShapeCreate(const HxCoordRef* cr, HxShape** shape);
// Frees a shape made by HxShapeCreate with everything it owns; nothing for null.
void HxShapeFree(HxShape* shape);
// Frees count shapes of the array (each with HxShapeFree), not the array.
void HxShapeFreeArray(int32_t count, HxShape** shapes);
// Copies src (points, parts, z, m, ranges, flags, annotation, second block, compressed form, reference) into
// the existing dst, replacing what dst held. HX_INVALID_POINTER, HX_OUT_OF_MEMORY.
int HxShapeDuplicate(const HxShape* src, HxShape* dst);
// Makes the shape nil: no points, empty envelope, entity 0; the reference stays. HX_INVALID_SHAPE.
int HxShapeMakeNil(HxShape* shape);

// Prepares a caller-held record (zero-filled or previously used) as a nil shape on a copy of cr (cr may be
// null). HX_INVALID_SHAPE, HX_OUT_OF_MEMORY.
int HxsShapeInit(HxShape* shape, const HxCoordRef* cr);
// Releases everything a caller-held record owns and zero-fills it; nothing for null.
void HxsShapeClear(HxShape* shape);

// Generation. Points are plane coordinates, converted to the shape's reference (which must be set);
// z and m may be null. The result is verified (HxsShapeVerify) and active (HxsShapeSetActive).
// Codes: HX_INVALID_SHAPE, HX_INVALID_POINTER, HX_INVALID_COORDREF (no reference), HX_INVALID_PARAMETER,
// HX_TOO_FEW_POINTS, HX_INVALID_PART_OFFSETS, HX_COORD_OUT_OF_RANGE (a system value beyond 2^53 - 1 either way),
// HX_INVALID_GEOMETRY, HX_OUT_OF_MEMORY.
// num_points points; one point gives a point, more a multipoint.
int HxShapeGeneratePoint(int32_t num_points, const HxPoint* points, const double* z, const double* m,
                         HxShape* shape);
// num_parts paths; part_offsets[i] = index of the first point of part i (null when num_parts is 1).
// A simple line must not cross itself (GEOS simplicity); a line may.
int HxShapeGenerateSimpleLine(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                              const HxPoint* points, const double* z, const double* m, HxShape* shape);
int HxShapeGenerateLine(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                        const HxPoint* points, const double* z, const double* m, HxShape* shape);
// num_parts rings in any order (closed or not; they are closed), sorted by how deep each lies inside the others
// (touching from inside counts as inside): a ring inside an even number of rings is the shell of a polygon, one
// inside an odd number a hole of the innermost ring around it (an island in a hole is a polygon of its own).
// The shape lists the shells in the order given, each followed by its holes. Rings are oriented (shells
// counter-clockwise, holes clockwise) and the result must be a valid area for GEOS: rings may meet at points,
// never along an edge or across each other (HX_INVALID_GEOMETRY).
int HxShapeGeneratePolygon(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                           const HxPoint* points, const double* z, const double* m, HxShape* shape);
// The rectangle of env (min < max on both axes, else HX_INVALID_PARAMETER).
int HxShapeGenerateRectangle(const HxShapeEnvelope* env, HxShape* shape);
// A point inside the area shape polygon (GEOS's point on surface) into point, on polygon's reference.
// HX_INVALID_ENTITY_TYPE when polygon is not an area.
int HxShapeGenerateLabelPoint(const HxShape* polygon, HxShape* point);

// Normalises and checks a shape in place: drops repeated consecutive points, closes area rings, orients them
// (shells counter-clockwise, holes clockwise), checks part offsets, point counts, the GEOS validity of areas
// and the simplicity of simple lines; clears HX_SHAPE_UNVERIFIED and makes the shape active.
// HX_INVALID_SHAPE, HX_INVALID_ENTITY_TYPE, HX_INVALID_PART_OFFSETS, HX_TOO_FEW_POINTS, HX_INVALID_GEOMETRY,
// HX_OUT_OF_MEMORY.
int HxsShapeVerify(HxShape* shape);
// *simple := 1 when the lines through the plane points are simple for GEOS (they meet themselves and each
// other only where its boundary rule allows: at endpoints), else 0. num_paths paths of at least one point;
// path_offsets[i] = index of the first point of path i (null when num_paths is 1). multi 0 tests the one path
// as a LineString, 1 the paths as a MultiLineString, as the database's ST_IsSimple sees those kinds. A path of
// one point counts as a zero-length line. HX_INVALID_POINTER, HX_INVALID_PARAMETER (no path, or multi 0 with
// several), HX_INVALID_PART_OFFSETS, HX_GEOS_FAILURE, HX_OUT_OF_MEMORY.
int HxsLinesAreSimple(int32_t num_points, int32_t num_paths, const int32_t* path_offsets, const HxPoint* points,
                      int32_t multi, int32_t* simple);
// Computes the shape's envelope, stored extent and z/m ranges from its points (after they were filled, e.g.
// by decompression). HX_INVALID_SHAPE.
int HxsShapeSetActive(HxShape* shape);
// Computes the envelope of the feature's points into feature->envelope (empty for nil). HX_INVALID_SHAPE.
int HxsNvelop(HxShape* feature);

// ---- Shape queries ----------------------------------------------------------------------------------------

// Extent in plane coordinates of the whole shape (part 0) or of part 1..numofparts; the empty double
// envelope for nil. HX_INVALID_SHAPE, HX_INVALID_COORDREF, HX_INVALID_PARAMETER (part out of range).
int HxShapeGetExtent(const HxShape* shape, int32_t part, HxShapeEnvelope* env);
// Lowest and highest z / m of the shape (part 0) or one part; NaN when the shape has none.
int HxShapeGetZRange(const HxShape* shape, int32_t part, double* minz, double* maxz);
int HxShapeGetMRange(const HxShape* shape, int32_t part, double* minm, double* maxm);
// Area and perimeter (areas) or length (lines) in plane units, through GEOS; 0.0 for points and nil.
int HxShapeGetArea(const HxShape* shape, double* area, double* length);
int HxShapeGetNumParts(const HxShape* shape, int32_t* num_parts, int32_t* num_subparts);
// Points of the shape (part 0, subpart 0), of part p (subpart 0) or of subpart s of part p (both from 1).
int HxShapeGetNumPoints(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points);
// Subparts of the shape (part 0) or of part p.
int HxShapeGetNumSubParts(const HxShape* shape, int32_t part, int32_t* num_subparts);
// Plane points (and z, m when asked and present) of the same selections as HxShapeGetNumPoints; *num_points
// receives the count; arrays sized by the caller from HxShapeGetNumPoints.
int HxShapeGetPoints(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points, HxPoint* points,
                     double* z, double* m);
// Everything at once: order must be 0 (storage order); part_offsets (numofparts entries: first subpart of
// each part), subpart_offsets (numofsubparts entries: first point of each subpart), points, z, m; any out
// array but points may be null.
int HxShapeGetAllPoints(const HxShape* shape, int32_t order, int32_t* part_offsets, int32_t* subpart_offsets,
                        HxPoint* points, double* z, double* m);
// HX_TYPE_* code of the shape.
int HxShapeGetType(const HxShape* shape, int32_t* type);
// Copies the shape's reference into cr. HX_INVALID_COORDREF when the shape has none.
int HxShapeGetCoordRef(const HxShape* shape, HxCoordRef* cr);
// Gives the shape a copy of cr (null: none). A shape with points keeps its plane coordinates: its system
// values are converted to the new units. HX_COORD_OUT_OF_RANGE (a new system value beyond 2^53 - 1; the
// shape is then unchanged), HX_OUT_OF_MEMORY.
int HxShapeSetCoordRef(HxShape* shape, const HxCoordRef* cr);
// Re-projects shape into out on reference cr (cr null: the shape's own reference, i.e. a copy): coordinates
// go from the shape's coordinate system to cr's through PROJ (x/y order) and into cr's system units.
// transformation must be null. The same coordinate system on both sides only changes the units.
// HX_NO_COORDSYS, HX_PROJECTION_FAILED, HX_COORD_OUT_OF_RANGE, HX_INVALID_PARAMETER (transformation given).
int HxShapeChangeCoordRef(const HxShape* shape, const HxCoordRef* cr, void* transformation, HxShape* out);

// Yes/no answers (1 / 0; 0 for null).
int HxShapeIs3D(const HxShape* shape);
int HxShapeIsMeasured(const HxShape* shape);
int HxShapeIsNil(const HxShape* shape);
int HxShapeIsPoint(const HxShape* shape);
int HxShapeIsLine(const HxShape* shape);        // line or simple line
int HxShapeIsSimpleLine(const HxShape* shape);
int HxShapeIsPolygon(const HxShape* shape);
int HxShapeIsMultipart(const HxShape* shape);   // more than one part

// ---- Summary bytes ----------------------------------------------------------------------------------------

// Append count int32 / double values at *cursor, little-endian, and advance the cursor. byte_order must be
// 0 (little-endian). HX_INVALID_POINTER, HX_INVALID_PARAMETER.
int HxPutInteger(char** cursor, int32_t byte_order, int32_t count, const int32_t* values);
int HxPutDouble(char** cursor, int32_t byte_order, int32_t count, const double* values);

}  // extern "C"
