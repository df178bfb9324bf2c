// vialib.h: the street-network engine. A data file holds street segments (address ranges on both sides, the parts
// of the street name, cities, ZIPs, a state and the segment's points); the engine loads one file per data handle,
// finds the segments an address or an intersection request names, hands them back as fixed-layout candidate
// texts with their geometry, and walks the segments that meet a rectangle.
//
// Coordinates are 32-bit integers in millionths of a degree. Results are int: 0 success unless stated. The error
// codes of a data handle: 0 none, 20 nothing found, 1 file unreadable or malformed, 2 no memory, 3 bad handle,
// 4 bad request. Handles belong to one thread at a time; different handles share nothing.
#pragma once

#include <stdint.h>
#include <stdio.h>

extern "C" {

enum {
  VIA_OK = 0,
  VIA_ERR_FILE = 1,
  VIA_ERR_MEMORY = 2,
  VIA_ERR_HANDLE = 3,
  VIA_ERR_REQUEST = 4,
  VIA_ERR_NOT_FOUND = 20,
};

enum { VIA_MESSAGE_SIZE = 256 };

// Search kinds of a request.
enum { VIA_SEARCH_NONE = 0, VIA_SEARCH_CITY = 1, VIA_SEARCH_ZIP = 2, VIA_SEARCH_INTSEC_CITY = 3,
       VIA_SEARCH_INTSEC_ZIP = 4 };

// The 292-byte request: NUL-terminated texts at fixed offsets (see the offsets below), search_kind at 208.
enum {
  EDGE_REQ_SIZE = 292,
  EDGE_REQ_HN = 0,
  EDGE_REQ_PD = 32, EDGE_REQ_PT = 36, EDGE_REQ_SN = 44, EDGE_REQ_ST = 76, EDGE_REQ_SD = 84,  // street 1
  EDGE_REQ_PD2 = 88, EDGE_REQ_PT2 = 92, EDGE_REQ_SN2 = 100, EDGE_REQ_ST2 = 132, EDGE_REQ_SD2 = 140,  // street 2
  EDGE_REQ_CT = 144, EDGE_REQ_ZP = 172, EDGE_REQ_SA = 184, EDGE_REQ_KIND = 208,
};
typedef struct EdgeGeocodeRequest {
  unsigned char bytes[EDGE_REQ_SIZE];
} EdgeGeocodeRequest;

// Address candidate: 200 characters, a NUL, zero to 213 bytes; left and right ZIP (12 each) at 160 and 172, feature
// id at 188.
enum { EDGE_ADDR_CAND_SIZE = 213, EDGE_ADDR_CAND_ZIP_LEFT = 160, EDGE_ADDR_CAND_ZIP_RIGHT = 172,
       EDGE_ADDR_CAND_FID = 188 };
// Intersection candidate: street-1 block (PD 4, PT 8, SN 32, ST 8, SD 4) at 0, street-2 block at 56, city 28 at
// 112, feature id 12 at 140, ZIP 12 at 152, state 4 at 164, zero bytes 168..328, at-end flag at 329, NULs.
enum { EDGE_INT_CAND_SIZE = 332, EDGE_INT_CAND_STREET2 = 56, EDGE_INT_CAND_CITY = 112, EDGE_INT_CAND_FID = 140,
       EDGE_INT_CAND_ZIP = 152, EDGE_INT_CAND_STATE = 164, EDGE_INT_CAND_AT_END = 329 };
// The layout of an address candidate, printed with the four range numbers, PD, PT, SN, ST, SD, the two cities, the
// two ZIPs, the state and the feature id.
#define VIA_ADDRESS_CANDIDATE_FORMAT \
  "%12ld%12ld%12ld%12ld%-4s%-8s%-32s%-8s%-4s%-28s%-28s%05ld       %05ld       %-4s%-12ld"

typedef struct EdgeIntPoint {
  int32_t x, y;
} EdgeIntPoint;

typedef struct EdgeShapePoints {
  int32_t count;
  EdgeIntPoint* points;  // owned by the data handle
} EdgeShapePoints;

// Left, top, right, bottom (top the larger y), millionths of a degree.
typedef struct EdgeRect {
  float left, top, right, bottom;
} EdgeRect;

// The 264-byte attribute record of one segment (texts NUL-terminated).
enum {
  EDGE_CHAIN_SIZE = 264,
  EDGE_CHAIN_FID = 0,
  EDGE_CHAIN_RANGES = 28,  // four int32: left low, left high, right low, right high
  EDGE_CHAIN_PD = 52, EDGE_CHAIN_PT = 56, EDGE_CHAIN_SN = 68, EDGE_CHAIN_ST = 100, EDGE_CHAIN_SD = 108,
  EDGE_CHAIN_CITY1 = 192, EDGE_CHAIN_CITY2 = 220, EDGE_CHAIN_ZIP1 = 248, EDGE_CHAIN_ZIP2 = 252, EDGE_CHAIN_STATE = 260,
};
typedef struct EDGEStreetChain {
  unsigned char bytes[EDGE_CHAIN_SIZE];
} EDGEStreetChain;

// Widths of the text fields of a segment (characters, without the NUL).
enum { VIA_PD_LEN = 3, VIA_PT_LEN = 7, VIA_SN_LEN = 31, VIA_ST_LEN = 7, VIA_SD_LEN = 3, VIA_CITY_LEN = 27,
       VIA_STATE_LEN = 3, VIA_MAX_POINTS = 4096 };

// fn(text1, text2, data): 0 when the two names count as the same.
typedef int (*EDGE_COMPARE_FUNC)(const char* text1, const char* text2, void* data);

// ---- Library instance ----
int EDGELibInit(void** instance);
int EDGELibFree(void** instance);
// The message of the instance's last failure (an EDGEInit or a coordinate-system read).
int EDGELibGetErrorMessage(void* instance, char* buffer, int size);
// The coordinate-system id on the first line of the file; VIA_ERR_FILE when it cannot be read.
int EDGEGetCoordsysIDByFilename(void* instance, const char* path, int32_t* id);

// ---- Data ----
// Loads the file into a new data handle (*data null on failure, the reason in the instance's message).
int EDGEInit(void* instance, void** data, const char* path);
// Closes *data (null allowed) and clears it.
int EDGEClose(void** data);
int EDGEGetError(void* data);
int EDGEGetErrorMessage(void* data, char* buffer, int size);
// The message of the last geocode request's failure.
int EDGEGetExtendedErrorMessage(void* data, char* buffer, int size);
// Street names compare through fn (kept with data; the default is equality without regard to case).
int EDGESetGeocodeComparisonFunc(void* data, EDGE_COMPARE_FUNC fn, void* fn_data);
int EDGEGetMaxPointsPerShape(void* data);

// ---- Geocoding ----
// Non-zero when candidates were found (*result set); 0 otherwise (error 20 for none, 4 for a bad request).
int EDGEGeocodeEx(void* data, const EdgeGeocodeRequest* request, void** result);
// 0 and the next candidate text (owned by the result); non-zero at the end.
int EDGEGeocodeExGetCandidate(void* data, void* result, char** text);
int EDGEGeocodeExGetIntersectionCandidate(void* data, void* result, char** text);
// The points of an address candidate of the result; the location of an intersection candidate.
int EDGEGeocodeExGetShape(void* data, void* result, const char* text, EdgeShapePoints* points);
int EDGEGeocodeExGetIntersectionCandidateLocation(void* data, void* result, const char* text, EdgeIntPoint* point);
// Releases *result (null allowed) and clears it.
int EDGEGeocodeExClose(void* data, void** result);

// ---- Spatial requests ----
// Feature ids of the segments whose bounding box meets rect, in file order: up to capacity into ids, *count = all.
int EDGESelectByLocation(void* data, const EdgeRect* rect, int32_t* ids, int32_t capacity, int32_t* count);
// Segments whose bounding box meets rect, in file order; the shape and chain requests of one rectangle walk the
// same segments in the same order.
int EDGEShapeReqStart(void* data, void** request, const EdgeRect* rect);
// The next segment's points (owned by the data); *count 0 at the end.
int EDGEShapeReqGetSegment(void* data, void* request, EdgeIntPoint** points, int32_t* count);
int EDGEShapeReqStop(void* data, void** request);
int EDGEChainReqStart(void* data, void** request, const EdgeRect* rect);
// 0 and the next segment's record; non-zero at the end.
int EDGEChainReqGetSegment(void* data, void* request, EDGEStreetChain* chain);
int EDGEChainReqStop(void* data, void** request);

// ---- Writing data files ----
// One segment as the writer takes it.
typedef struct ViaSegment {
  int64_t feature_id;
  int32_t left_low, left_high, right_low, right_high;
  const char* pd;
  const char* pt;
  const char* sn;
  const char* st;
  const char* sd;
  const char* city_left;
  const char* city_right;
  int32_t zip_left, zip_right;  // 0..99999
  const char* state;
  int32_t num_points;
  const EdgeIntPoint* points;
} ViaSegment;

// The first line of a data file for a coordinate-system id. VIA_ERR_FILE when writing fails.
int VIA_write_header(FILE* file, int32_t coordsys_id);
// One segment line. VIA_ERR_REQUEST (message in error, when given: VIA_MESSAGE_SIZE bytes) for a segment the
// engine would refuse: a text too long or holding '|' or a line break, a ZIP outside 0..99999, a feature id outside
// 32 bits, no points or more than VIA_MAX_POINTS; VIA_ERR_FILE when writing fails.
int VIA_write_segment(FILE* file, const ViaSegment* segment, char* error);

}  // extern "C"
