// edge_acg.h: EdgeACG, the candidate generator over the street-network library (vialib, loaded by its portable
// name and driven through its 24 entry points): address and intersection candidates from a street-network data
// file, and the nearest street or junction of a point (reverse search). Also the check the locator factory runs on
// a street-network locator, and the rules that find the data file from "Ref.File" and "DefaultPath".
#pragma once

#include <stdint.h>

#include "library/acg_class.h"
#include "placecore/le_packages.h"
#include "placecore/le_text.h"
#include "vialib/vialib.h"

extern "C" {

// The loaded street-network library: its handle and one pointer per entry point, looked up by name.
typedef struct EDGELibrary {
  void* Handle;
  int (*EDGELibInit)(void** instance);
  int (*EDGELibFree)(void** instance);
  int (*EDGELibGetErrorMessage)(void* instance, char* buffer, int size);
  int (*EDGEInit)(void* instance, void** data, const char* path);
  int (*EDGEClose)(void** data);
  int (*EDGEGetError)(void* data);
  int (*EDGEGetErrorMessage)(void* data, char* buffer, int size);
  int (*EDGEGetExtendedErrorMessage)(void* data, char* buffer, int size);
  int (*EDGESetGeocodeComparisonFunc)(void* data, EDGE_COMPARE_FUNC fn, void* fn_data);
  int (*EDGEGeocodeEx)(void* data, const EdgeGeocodeRequest* request, void** result);
  int (*EDGEGeocodeExGetCandidate)(void* data, void* result, char** text);
  int (*EDGEGeocodeExGetShape)(void* data, void* result, const char* text, EdgeShapePoints* points);
  int (*EDGEGeocodeExClose)(void* data, void** result);
  int (*EDGEGeocodeExGetIntersectionCandidate)(void* data, void* result, char** text);
  int (*EDGEGeocodeExGetIntersectionCandidateLocation)(void* data, void* result, const char* text,
                                                      EdgeIntPoint* point);
  int (*EDGEGetCoordsysIDByFilename)(void* instance, const char* path, int32_t* id);
  int (*EDGESelectByLocation)(void* data, const EdgeRect* rect, int32_t* ids, int32_t capacity, int32_t* count);
  int (*EDGEChainReqStart)(void* data, void** request, const EdgeRect* rect);
  int (*EDGEChainReqGetSegment)(void* data, void* request, EDGEStreetChain* chain);
  int (*EDGEChainReqStop)(void* data, void** request);
  int (*EDGEShapeReqStart)(void* data, void** request, const EdgeRect* rect);
  int (*EDGEShapeReqGetSegment)(void* data, void* request, EdgeIntPoint** points, int32_t* count);
  int (*EDGEShapeReqStop)(void* data, void** request);
  int (*EDGEGetMaxPointsPerShape)(void* data);
} EDGELibrary;

enum { EDGE_FILE_SIZE = 255, EDGE_MESSAGE_SIZE = 256, EDGE_SHAPE_WORK_POINTS = 512, EDGE_REVERSE_WORK_POINTS = 1024 };

// Reverse candidates are written with this layout (the library's address candidates carry the feature id at the same
// position).
extern const char g_format_string[];

// Loads vialib and looks up its entry points into a new record. -12; LE_EDGEACG_CANNOT_LOAD_EDGE_LIB.
int EDGELibrary_init(EDGELibrary** out);
// Frees the record; the library stays loaded.
void EDGELibrary_free(EDGELibrary* lib);
// The data file of "Ref.File" (single) in "DefaultPath" (single, may be absent) into buffer of size bytes. -1 for a
// missing or repeated "Ref.File" or a path that does not fit; the expansion's code.
int get_ref_file_from_properties(int count, LE_PROPERTY** properties, char* buffer, int size);
// name (environment variables expanded) in folder unless the folder is empty or the name absolute.
int get_full_path(const char* name, const char* folder, char* buffer, int size);
// 0 when the locator's data file opens; LE_EDGEACG_CANNOT_LOAD_EDG_FILE (info: "Ref.File" as given, and for a file
// that opened but was refused the library's reason in parentheses).
int VerifyEDGEFile(LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
// The coordinate system of the street file "Ref.File" (in "DefaultPath") names, read from its header alone, into
// coordref: 0, or the code of the failing step (a file that does not read named as "Ref.File" gives it).
int EdgeACG_reference_coordref(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, LE_COORDREF* coordref);

}  // extern "C"

// The object (component layout: IUnknown, IACG, IReverseACG, then the fields).
struct EdgeACG {
  AF_CLASS_HEAD(EdgeACG, IACG, IReverseACG);
  EDGELibrary* edge_lib;
  void* edge;     // the opened data, null until the first query
  void* edgelib;  // the library instance
  char edg_file[EDGE_FILE_SIZE];
  char ref_file[LE_MAX_PROP_VALUE + 1];  // "Ref.File" as the properties give it: how failures name the file
  void* result;
  int32_t is_intersection;
  LE_COORDREF* coordref;
  LE_SHAPE* rev_shape;
  char* rev_candidate;  // EDGE_ADDR_CAND_SIZE bytes
  int32_t max_compare_weight;
  List* rev_chain_list;  // EDGEStreetChain copies of the last reverse query
};

extern "C" {
AF_CLASS_HEAD_DECLARATIONS(EdgeACG, IACG, IReverseACG)
}

// The street file's opening and failures (edge_data.cpp, below both sides of the class).
// Opens the data on first use (and installs the comparison callback). LE_EDGEACG_CANNOT_LOAD_EDG_FILE.
int edge_acg_check_load(EdgeACG* self);
// A data file that did not open, named as the locator's "Ref.File" gives it (given), with the library's reason when
// the file opened but was refused; the library's own words, with the path it opened, go to the trace. Records and
// returns LE_EDGEACG_CANNOT_LOAD_EDG_FILE.
int edge_data_file_failure(const char* given, const char* path, const char* library_message, const char* step);
// Blanks the ZIPs of a candidate text (an address's two, a junction's one) that the library wrote as 00000, its form
// for a segment without one: such a record has no ZIP, as a reference table's empty ZIP column has none.
void edge_blank_missing_zips(char* candidate, int32_t intersection);

// The IReverseACG operations (edge_reverse.cpp).
int EdgeACG_reverse_query(IReverseACG* self, double x, double y, double tolerance, int32_t intersection, void* pref);
int EdgeACG_get_next_reverse_candidate(IReverseACG* self, char** candidate, LE_SHAPE* shape, int32_t* reference_id);
int EdgeACG_close_reverse_query_result(IReverseACG* self);
void EDGEStreetChainListDeleteElt(void* chain, int index);
