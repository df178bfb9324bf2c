// edge_acg.cpp: EdgeACG's library binding, its IACG side (requests filled from the match key, the fixed order of
// retries, candidate shapes), the data-file rules and the locator factory's check. Its street file's opening and
// failures, shared with the reverse side, are in edge_data.cpp.
#include "locator/edge_acg.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "locator/match_keys.h"
#include "locator/proximity.h"
#include "placecore/le_properties.h"

// Turns a matcher's match key into searches of a street-network file through vialib, and the
// library's answers into candidate texts and shapes. Init loads the library, works out the file's
// path and reads its coordinate system; the data itself is opened by the first query, through
// edge_acg_check_load. A query leaves its open result in the object, and the candidate calls read
// from it until the next query or a close, with is_intersection choosing between the address and
// the junction calls. The functions with C linkage load the library, build the file's path and
// check a locator's file on a library instance of their own, without an EdgeACG object.
const char g_format_string[] = VIA_ADDRESS_CANDIDATE_FORMAT;

namespace {

// The 0 is IACG's place in the class's interface list; a pointer to the reverse interface must not
// come through here, as the object's start would be worked out wrongly.
EdgeACG* self_of(IACG* p) { return addrfind::object_of<EdgeACG, 0>(p); }

// Lifts the soft limit to the hard one, which a process may do without privileges: 1024 with a
// hard limit of 4096 becomes 4096. It holds for the whole process, and a failure is ignored
// because the old limit then simply stays.
void increase_max_file_handle_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Where a match-key field goes in the request: its offset and room (at most size - 1 characters).
struct RequestField {
  const char* key;
  int offset;
  int size;
};

// The 24 bytes of "SA" are the same 24 that do_query clears for its last retry, so the two must
// change together.
const RequestField kAddressFields[] = {{"HN", EDGE_REQ_HN, 12}, {"PD", EDGE_REQ_PD, 4},  {"PT", EDGE_REQ_PT, 8},
                                       {"SN", EDGE_REQ_SN, 32}, {"ST", EDGE_REQ_ST, 8},  {"SD", EDGE_REQ_SD, 4},
                                       {"CT", EDGE_REQ_CT, 28}, {"ZP", EDGE_REQ_ZP, 12}, {"SA", EDGE_REQ_SA, 24}};

// The first street takes the slots an address uses for its own street, the second the slots ending
// in 2. City, ZIP and state keep their address offsets, so do_query can test them without asking
// which table filled the request.
const RequestField kIntersectionFields[] = {{"P1", EDGE_REQ_PD, 4},  {"E1", EDGE_REQ_PT, 8},   {"S1", EDGE_REQ_SN, 32},
                                            {"T1", EDGE_REQ_ST, 8},  {"D1", EDGE_REQ_SD, 4},   {"P2", EDGE_REQ_PD2, 4},
                                            {"E2", EDGE_REQ_PT2, 8}, {"S2", EDGE_REQ_SN2, 32}, {"T2", EDGE_REQ_ST2, 8},
                                            {"D2", EDGE_REQ_SD2, 4}, {"CT", EDGE_REQ_CT, 28},  {"ZP", EDGE_REQ_ZP, 12},
                                            {"SA", EDGE_REQ_SA, 24}};

// A cleared request with the match key's fields.
template <size_t N>
void fill_request(MKey* mkey, const RequestField (&fields)[N], EdgeGeocodeRequest* r) {
  // Zeroes make each field that is not written below an empty string, which do_query's tests of
  // city, ZIP and state depend on.
  std::memset(r, 0, sizeof *r);
  for (const RequestField& f : fields)
    MKey_get_field_value(mkey, f.key, reinterpret_cast<char*>(r->bytes + f.offset), f.size);
}

void FillEDGEParams(MKey* mkey, EdgeGeocodeRequest* r) { fill_request(mkey, kAddressFields, r); }

void FillEDGEParamsIntsec(MKey* mkey, EdgeGeocodeRequest* r) { fill_request(mkey, kIntersectionFields, r); }

const char* req_text(const EdgeGeocodeRequest* r, int offset) {
  return reinterpret_cast<const char*>(r->bytes + offset);
}

// Copied bytewise because the request is a plain byte array, with no promise that this offset is
// aligned for an int32_t.
void set_kind(EdgeGeocodeRequest* r, int32_t kind) { std::memcpy(r->bytes + EDGE_REQ_KIND, &kind, sizeof kind); }

int32_t get_kind(const EdgeGeocodeRequest* r) {
  int32_t kind = 0;
  std::memcpy(&kind, r->bytes + EDGE_REQ_KIND, sizeof kind);
  return kind;
}

// 0 for a zero answer of the library that is not a failure (nothing found), else the recorded query error.
int check_fatal(EdgeACG* self) {
  int err = self->edge_lib->EDGEGetError(self->edge);
  // Finding nothing counts as no error here, so that do_query can go on to its next search.
  if (err == 0 || err == VIA_ERR_NOT_FOUND) return 0;
  char message[EDGE_MESSAGE_SIZE] = "";
  self->edge_lib->EDGEGetExtendedErrorMessage(self->edge, message, sizeof message);
  return LE_FAIL_INFO(LE_EDGEACG_GEOCODING_QUERY_ERROR, "EDGEGeocodeEx(edge, request, &result)", message);
}

// Runs before each new search, on an explicit close and from done. With no result open it does
// nothing but keep the pointer null, so repeated calls are harmless to the object's state.
int close_result(EdgeACG* self) {
  if (self->edge_lib != nullptr && self->result != nullptr)
    self->edge_lib->EDGEGeocodeExClose(self->edge, &self->result);
  self->result = nullptr;
  return 0;
}

// Runs up to three searches and stops at the first that finds something. A key with ZIP 12345, a
// city and a state is tried by ZIP, then by city, then by ZIP with the state blanked. With ZIP
// 1234 and a city there is one search, by city; with ZIP 1234 and no city the answer is
// LE_NO_MATCH without a search.
int do_query(EdgeACG* self, int32_t intersection, MKey* mkey) {
  int rc = edge_acg_check_load(self);
  if (rc != 0) return rc;
  // The old result must be closed before a search writes a new pointer over it, and before
  // is_intersection changes what the candidate calls expect to find there.
  close_result(self);
  self->is_intersection = intersection != 0;
  EdgeGeocodeRequest r;
  if (intersection)
    FillEDGEParamsIntsec(mkey, &r);
  else
    FillEDGEParams(mkey, &r);
  const int32_t zip_kind = intersection ? VIA_SEARCH_INTSEC_ZIP : VIA_SEARCH_ZIP;
  const int32_t city_kind = intersection ? VIA_SEARCH_INTSEC_CITY : VIA_SEARCH_CITY;
  bool has_city = req_text(&r, EDGE_REQ_CT)[0] != '\0';
  // Only the kind depends on the ZIP's length; a shorter ZIP still travels in the request of a
  // city search.
  if (std::strlen(req_text(&r, EDGE_REQ_ZP)) >= 5)
    set_kind(&r, zip_kind);
  else if (has_city)
    set_kind(&r, city_kind);
  else
    return LE_NO_MATCH;
  const EDGELibrary* lib = self->edge_lib;
  // Here nonzero means found, unlike the library calls in this code that answer 0 for success. A
  // zero needs check_fatal to tell an empty answer from a failure.
  if (lib->EDGEGeocodeEx(self->edge, &r, &self->result) != 0) return 0;
  if ((rc = check_fatal(self)) != 0) return rc;
  // Equal only when the first search was already by city, for which there is no further retry.
  if (get_kind(&r) == city_kind) return LE_NO_MATCH;
  // A ZIP search that found nothing: by city, then by ZIP without the state.
  close_result(self);
  if (has_city) {
    set_kind(&r, city_kind);
    if (lib->EDGEGeocodeEx(self->edge, &r, &self->result) != 0) return 0;
    if ((rc = check_fatal(self)) != 0) return rc;
  }
  // Without a state in the request this search would repeat the first one exactly, so it is
  // skipped.
  if (req_text(&r, EDGE_REQ_SA)[0] != '\0') {
    // The city retry may have changed the kind, so it is set back to the ZIP search.
    set_kind(&r, zip_kind);
    close_result(self);
    std::memset(r.bytes + EDGE_REQ_SA, 0, 24);
    if (lib->EDGEGeocodeEx(self->edge, &r, &self->result) != 0) return 0;
    if ((rc = check_fatal(self)) != 0) return rc;
  }
  return LE_NO_MATCH;
}

// The coordinate system the street file's header names into coordref, with the library's extent of degrees; a file
// whose header does not read is named as "Ref.File" gives it (ref_file).
int file_coordref(const EDGELibrary* lib, void* edgelib, const char* file, const char* ref_file, LE_COORDREF* coordref) {
  int32_t id = 0;
  if (lib->EDGEGetCoordsysIDByFilename(edgelib, file, &id) != 0) {
    char message[EDGE_MESSAGE_SIZE] = "";
    // The message is asked of the library instance, since reading a header opens no data handle
    // that could carry an error.
    lib->EDGELibGetErrorMessage(edgelib, message, sizeof message);
    return edge_data_file_failure(ref_file, file, message, "EDGEGetCoordsysIDByFilename(edgelib, edg_file, &id)");
  }
  int rc = LE_coordref_set_by_id(coordref, id);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_set_by_id(coordref, id)");
  // Reaches 20 degrees past 180 and 10 past 90 on each side, which leaves room for points at or
  // slightly over the edge of the world.
  LE_ENVELOPE env{-200.0, -100.0, 200.0, 100.0};
  rc = LE_coordref_set_xy_by_envelope(coordref, &env);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_set_xy_by_envelope(coordref, envelope)");
  return 0;
}

// Each step uses what the earlier ones stored, so the order matters: record, library instance,
// path, coordinate system, shape. A failing step returns at once and leaves what was already made
// in the object, where done finds it.
int EdgeACG_init(IACG* p, LE_INSTANCE* instance, void*, IStorage*, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("EdgeACG_init", [&]() -> int {
    EdgeACG* self = self_of(p);
    int rc = EDGELibrary_init(&self->edge_lib);
    if (rc != 0) return LE_FAIL_CALL(rc, "EDGELibrary_init(&edge_lib)");
    rc = self->edge_lib->EDGELibInit(&self->edgelib);
    if (rc != 0) return LE_FAIL_CALL(rc, "EDGELibInit(&edgelib)");
    rc = get_ref_file_from_properties(count, properties, self->edg_file, sizeof self->edg_file);
    if (rc != 0) return LE_FAIL_CALL(rc, "get_ref_file_from_properties(count, properties, edg_file)");
    // The answer needs no check: the path lookup just above has already read the same property
    // with success.
    _LE_get_single_property(count, properties, "Ref.File", self->ref_file);
    rc = LE_coordref_create(instance, &self->coordref);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &coordref)");
    rc = file_coordref(self->edge_lib, self->edgelib, self->edg_file, self->ref_file, self->coordref);
    if (rc != 0) return rc;
    // Made on self->coordref, so the file's coordinate system has to be in place by now.
    rc = LE_shape_create(instance, self->coordref, &self->rev_shape);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_create(instance, coordref, &rev_shape)");
    self->rev_candidate = static_cast<char*>(std::calloc(1, EDGE_ADDR_CAND_SIZE));
    if (self->rev_candidate == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "rev_candidate");
    return 0;
  });
}

int EdgeACG_get_shape_parameters(IACG* p, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                 int32_t* is_measured) {
  EdgeACG* self = self_of(p);
  if (shape_type == nullptr || coordref == nullptr || is_3d == nullptr || is_measured == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape_type, coordref, is_3d, is_measured != NULL");
  *shape_type = 1;
  *is_3d = 0;
  *is_measured = 0;
  // Fills the handle the caller passed instead of giving out the object's own, which done frees.
  int rc = LE_coordref_duplicate(self->coordref, coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_duplicate(coordref, caller's coordref)");
  return 0;
}

// The length depends on the kind of query alone, so it can be asked for before anything is opened
// or searched.
int EdgeACG_return_candidate_len(IACG*, int32_t intersection, int16_t* length) {
  if (length == nullptr) return 1;
  *length = static_cast<int16_t>(intersection ? +EDGE_INT_CAND_SIZE : +EDGE_ADDR_CAND_SIZE);
  return 0;
}

int EdgeACG_query(IACG* p, int32_t intersection, void* match_key, void*) {
  return addrfind::guarded("EdgeACG_query", [&]() -> int {
    if (match_key == nullptr) return LE_FAIL(LE_INVALID_VALUE, "match key != NULL");
    // The pointer is taken as an MKey without a check of its type; the caller must pass no other
    // kind of key.
    return do_query(self_of(p), intersection, static_cast<MKey*>(match_key));
  });
}

int EdgeACG_get_next_candidate(IACG* p, char** candidate) {
  if (candidate == nullptr) return LE_FAIL(LE_INVALID_POINTER, "candidate != NULL");
  *candidate = nullptr;
  EdgeACG* self = self_of(p);
  // No open result, whether before the first query or after a close, reads as an empty list and
  // not as a failure.
  if (self->edge_lib == nullptr || self->result == nullptr) return LE_FINISHED;
  // The text handed out lives in the library's result, so the caller must not free it or use it
  // after the query is closed.
  int rc = self->is_intersection
               ? self->edge_lib->EDGEGeocodeExGetIntersectionCandidate(self->edge, self->result, candidate)
               : self->edge_lib->EDGEGeocodeExGetCandidate(self->edge, self->result, candidate);
  // Each nonzero answer is passed on as the end of the list, with the pointer reset so that no
  // stale text is left behind.
  if (rc != 0) {
    *candidate = nullptr;
    return LE_FINISHED;
  }
  // In the library's own copy, which it finds candidates by: the text the matcher scores is then that text.
  edge_blank_missing_zips(*candidate, self->is_intersection);
  return 0;
}

// strtol skips leading blanks and stops at the first character that is not a digit, so "  123 "
// gives 123 and a blank field gives 0. A digit directly after the field would be read as part of
// the number.
long number_at(const char* text, int offset) { return std::strtol(text + offset, nullptr, 10); }

// Works on a text from the query that is still open, since the library looks the feature up in
// that result. A junction gives a point, an address candidate the line of its street segment.
int EdgeACG_get_candidate_parameters(IACG* p, const char* candidate, LE_SHAPE* shape, int32_t* reference_id,
                                     int32_t* at_end) {
  EdgeACG* self = self_of(p);
  if (candidate == nullptr) return LE_FAIL(LE_INVALID_VALUE, "candidate != NULL");
  if (shape == nullptr || reference_id == nullptr || at_end == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape, reference_id, at_end != NULL");
  if (self->edge_lib == nullptr || self->result == nullptr) return LE_FAIL(-1, "query result open");
  if (self->is_intersection) {
    EdgeIntPoint ip{};
    if (self->edge_lib->EDGEGeocodeExGetIntersectionCandidateLocation(self->edge, self->result, candidate, &ip) != 0)
      return LE_FAIL(-1, "EDGEGeocodeExGetIntersectionCandidateLocation(edge, result, candidate, &point)");
    // The library counts in whole millionths: an x of -117195000 becomes -117.195.
    LE_POINT pt{ip.x / 1000000.0, ip.y / 1000000.0};
    int rc = LE_shape_generate_point(1, &pt, nullptr, nullptr, shape);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_generate_point(1, point, NULL, NULL, shape)");
    *reference_id = static_cast<int32_t>(number_at(candidate, EDGE_INT_CAND_FID));
    *at_end = candidate[EDGE_INT_CAND_AT_END] == '1' ? 1 : 0;
    return 0;
  }
  EdgeShapePoints sp{};
  // An empty point list is refused here because the fallback to a single point below reads the
  // first element.
  if (self->edge_lib->EDGEGeocodeExGetShape(self->edge, self->result, candidate, &sp) != 0 || sp.count <= 0)
    return LE_FAIL(-1, "EDGEGeocodeExGetShape(edge, result, candidate, &points)");
  LE_POINT local[EDGE_SHAPE_WORK_POINTS];
  LE_POINT* pts = local;
  // Up to 512 points use the array on the stack; from 513 on they need a heap block, freed after
  // the shape is made.
  if (sp.count > EDGE_SHAPE_WORK_POINTS) {
    pts = static_cast<LE_POINT*>(std::malloc(sizeof(LE_POINT) * static_cast<size_t>(sp.count)));
    if (pts == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "candidate points");
  }
  for (int32_t i = 0; i < sp.count; ++i) pts[i] = LE_POINT{sp.points[i].x / 1000000.0, sp.points[i].y / 1000000.0};
  // One part that starts at point 0: the whole list is a single unbroken line.
  int32_t start = 0;
  int rc = LE_shape_generate_line(sp.count, 1, &start, pts, nullptr, nullptr, shape);
  if (rc != 0) {
    // Points that make no line (one point, all equal): the first point stands for the feature.
    rc = LE_shape_generate_point(1, pts, nullptr, nullptr, shape);
    // Records the failure but does not return yet, so that a heap block is still freed; rc carries
    // the code past the free.
    if (rc != 0) LE_FAIL_CALL(rc, "LE_shape_generate_point(1, points, NULL, NULL, shape)");
  }
  if (pts != local) std::free(pts);
  if (rc != 0) return rc;
  *reference_id = static_cast<int32_t>(number_at(candidate, EDGE_ADDR_CAND_FID));
  *at_end = 0;
  return 0;
}

int EdgeACG_close_query_result(IACG* p) { return close_result(self_of(p)); }

// Answers 0 when the new properties lead to the same path as init's, else -1 or the lookup's code.
// Paths are compared as text after they are built: "a.edg" with folder "/data" equals
// "/data/a.edg", but "/data/./a.edg" counts as another file.
int EdgeACG_reusable(IACG* p, LE_INSTANCE*, int count, LE_PROPERTY** properties) {
  EdgeACG* self = self_of(p);
  char file[EDGE_FILE_SIZE];
  int rc = get_ref_file_from_properties(count, properties, file, sizeof file);
  if (rc != 0) return rc;
  return std::strcmp(file, self->edg_file) == 0 ? 0 : -1;
}

int EdgeACG_update_properties(IACG* p, LE_INSTANCE*, int count, LE_PROPERTY** properties) {
  self_of(p)->max_compare_weight = addrfind::acg_spelling_limit(count, properties);
  return 0;
}

// The street-network library has no batches.
int EdgeACG_batch_start(IACG*) { return 0; }
int EdgeACG_batch_finish(IACG*) { return 0; }

// Reads the file's header afresh, so a file removed or damaged since init is noticed. The id only
// proves that the header reads; it is not compared with the one init stored.
int EdgeACG_validate(IACG* p) {
  EdgeACG* self = self_of(p);
  int32_t id = 0;
  if (self->edge_lib == nullptr) return LE_FAIL(LE_INVALID_VALUE, "generator initialised");
  if (self->edge_lib->EDGEGetCoordsysIDByFilename(self->edgelib, self->edg_file, &id) != 0) {
    char message[EDGE_MESSAGE_SIZE] = "";
    self->edge_lib->EDGELibGetErrorMessage(self->edgelib, message, sizeof message);
    return edge_data_file_failure(self->ref_file, self->edg_file, message,
                             "EDGEGetCoordsysIDByFilename(edgelib, edg_file, &id)");
  }
  return 0;
}

// `work(lib, inst)` on a street-network library and instance of their own, freed after it: its code.
template <class Work>
int with_edge_instance(Work&& work) {
  EDGELibrary* lib = nullptr;
  int rc = EDGELibrary_init(&lib);
  if (rc != 0) return LE_FAIL_CALL(rc, "EDGELibrary_init(&lib)");
  void* inst = nullptr;
  rc = lib->EDGELibInit(&inst);
  if (rc != 0) {
    // Without an instance there is nothing for EDGELibFree to release, so only the record goes.
    EDGELibrary_free(lib);
    return LE_FAIL_CALL(rc, "EDGELibInit(&inst)");
  }
  // The callback must close whatever data it opens and keep neither pointer, as both end right
  // after it.
  rc = work(lib, inst);
  // The instance goes first because EDGELibFree is reached through the record that the next line
  // frees.
  lib->EDGELibFree(&inst);
  EDGELibrary_free(lib);
  return rc;
}

}  // namespace

// Releases from the inside out: the result needs the open data, the data needs the library
// instance, and all three are closed through pointers in the edge_lib record, which therefore goes
// last. The null tests let it run on an object whose init stopped part way.
int EdgeACG::done(void* object) {
  auto* self = static_cast<EdgeACG*>(object);
  close_result(self);
  LE_coordref_free(self->coordref);
  self->coordref = nullptr;
  LE_shape_free(self->rev_shape);
  self->rev_shape = nullptr;
  if (self->edge_lib != nullptr) {
    self->edge_lib->EDGEClose(&self->edge);
    if (self->edgelib != nullptr) self->edge_lib->EDGELibFree(&self->edgelib);
  }
  std::free(self->rev_candidate);
  self->rev_candidate = nullptr;
  ListDelete(self->rev_chain_list);
  self->rev_chain_list = nullptr;
  EDGELibrary_free(self->edge_lib);
  self->edge_lib = nullptr;
  return 0;
}

AF_ACG_CLASS(EdgeACG)

extern "C" {

// On success the caller owns the new record and gives it back with EDGELibrary_free; on failure
// *out stays null. A record is handed out only with all its entry points found, so callers use the
// pointers without testing them.
int EDGELibrary_init(EDGELibrary** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  *out = nullptr;
  // Comes before the library is loaded, so that the files it opens later fall under the raised
  // limit.
  increase_max_file_handle_limit();
  auto* lib = static_cast<EDGELibrary*>(std::calloc(1, sizeof(EDGELibrary)));
  if (lib == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "EDGELibrary");
  lib->Handle = LE_portable_lib_load("vialib");
  bool ok = lib->Handle != nullptr;
  // In the order of the record; the first missing entry stops the lookup.
  struct Entry {
    // The macro below makes the looked-up name and the record's member from one word, so the two
    // cannot drift apart.
    const char* name;
    void** slot;
  } entries[] = {
#define EDGE_ENTRY(n) {#n, reinterpret_cast<void**>(&lib->n)}
      EDGE_ENTRY(EDGELibInit),
      EDGE_ENTRY(EDGELibFree),
      EDGE_ENTRY(EDGELibGetErrorMessage),
      EDGE_ENTRY(EDGEInit),
      EDGE_ENTRY(EDGEClose),
      EDGE_ENTRY(EDGEGetError),
      EDGE_ENTRY(EDGEGetErrorMessage),
      EDGE_ENTRY(EDGEGetExtendedErrorMessage),
      EDGE_ENTRY(EDGESetGeocodeComparisonFunc),
      EDGE_ENTRY(EDGEGeocodeEx),
      EDGE_ENTRY(EDGEGeocodeExGetCandidate),
      EDGE_ENTRY(EDGEGeocodeExGetShape),
      EDGE_ENTRY(EDGEGeocodeExClose),
      EDGE_ENTRY(EDGEGeocodeExGetIntersectionCandidate),
      EDGE_ENTRY(EDGEGeocodeExGetIntersectionCandidateLocation),
      EDGE_ENTRY(EDGEGetCoordsysIDByFilename),
      EDGE_ENTRY(EDGESelectByLocation),
      EDGE_ENTRY(EDGEChainReqStart),
      EDGE_ENTRY(EDGEChainReqGetSegment),
      EDGE_ENTRY(EDGEChainReqStop),
      EDGE_ENTRY(EDGEShapeReqStart),
      EDGE_ENTRY(EDGEShapeReqGetSegment),
      EDGE_ENTRY(EDGEShapeReqStop),
      EDGE_ENTRY(EDGEGetMaxPointsPerShape),
#undef EDGE_ENTRY
  };
  for (Entry& e : entries) {
    // Also covers a library that did not load: ok is then false from the start and no lookup runs
    // on a null handle.
    if (!ok) break;
    *e.slot = _dyn_library_get_func(lib->Handle, e.name);
    ok = *e.slot != nullptr;
  }
  if (!ok) {
    // A half-filled record is of no use to callers, so here the library is unloaded too, which
    // EDGELibrary_free does not do.
    if (lib->Handle != nullptr) _dyn_library_unload(lib->Handle);
    std::free(lib);
    return LE_FAIL_INFO(LE_EDGEACG_CANNOT_LOAD_EDGE_LIB, "vialib and its entry points", "");
  }
  *out = lib;
  return 0;
}

// Takes null as well, which done passes when init never got a record.
void EDGELibrary_free(EDGELibrary* lib) { std::free(lib); }

// For "streets.edg" in "/data" the room needed is 5 + 1 + 11 + 1 = 18 bytes: folder, added slash,
// name and terminator. A folder that already ends in a slash needs one byte less.
int get_full_path(const char* name, const char* folder, char* buffer, int size) {
  if (name == nullptr || buffer == nullptr || size <= 0) return LE_FAIL(LE_INVALID_POINTER, "name, buffer != NULL");
  char expanded[EDGE_FILE_SIZE];
  // Expansion comes before the test for an absolute name, so a variable that expands to a full
  // path makes the folder drop out. Variables in the folder are not expanded here.
  int rc = expand_environment_variables(name, expanded, sizeof expanded);
  if (rc != 0) return LE_FAIL_CALL(rc, "expand_environment_variables(name, expanded, 255)");
  size_t n = std::strlen(expanded);
  if (folder == nullptr || folder[0] == '\0' || is_absolute_pathname(expanded)) {
    if (n + 1 > static_cast<size_t>(size)) return LE_FAIL_INFO(-1, "path fits", expanded);
    std::memcpy(buffer, expanded, n + 1);
    return 0;
  }
  size_t f = std::strlen(folder);
  // The folder is not empty at this point, as the branch above returned for that case, so f - 1 is
  // a valid index.
  bool slash = folder[f - 1] == '/';
  // Checked in advance because snprintf would cut a long path short without failing, and a cut
  // path could name a different file.
  if (f + (slash ? 0 : 1) + n + 1 > static_cast<size_t>(size)) return LE_FAIL_INFO(-1, "path fits", expanded);
  std::snprintf(buffer, static_cast<size_t>(size), "%s%s%s", folder, slash ? "" : "/", expanded);
  return 0;
}

int get_ref_file_from_properties(int count, LE_PROPERTY** properties, char* buffer, int size) {
  char file[LE_MAX_PROP_VALUE + 1], folder[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, "Ref.File", file) != 0)
    return LE_FAIL_INFO(-1, "single property", "Ref.File");
  // A missing or repeated "DefaultPath" is no error: the empty folder makes get_full_path use the
  // name by itself.
  if (_LE_get_single_property(count, properties, "DefaultPath", folder) != 0) folder[0] = '\0';
  return get_full_path(file, folder, buffer, size);
}


// Opens the data in full and closes it again, which asks more of the file than the header read in
// EdgeACG_validate.
int VerifyEDGEFile(LE_INSTANCE*, int count, LE_PROPERTY** properties) {
  char file[EDGE_FILE_SIZE];
  int rc = get_ref_file_from_properties(count, properties, file, sizeof file);
  if (rc != 0) return LE_FAIL_CALL(rc, "get_ref_file_from_properties(count, properties, file)");
  return with_edge_instance([&](EDGELibrary* lib, void* inst) {
    void* data = nullptr;
    if (lib->EDGEInit(inst, &data, file) == 0) {
      lib->EDGEClose(&data);
      return 0;
    }
    char message[EDGE_MESSAGE_SIZE] = "", given[LE_MAX_PROP_VALUE + 1] = "";
    lib->EDGELibGetErrorMessage(inst, message, sizeof message);
    // Read again because the failure names the file as the properties give it, while `file` holds
    // the built path.
    _LE_get_single_property(count, properties, "Ref.File", given);
    return edge_data_file_failure(given, file, message, "EDGEInit(inst, &data, file)");
  });
}

// Uses the same file_coordref as init, so a locator asked for its system before any generator
// exists gets the same answer as from the generator itself.
int EdgeACG_reference_coordref(LE_INSTANCE*, int count, LE_PROPERTY** properties, LE_COORDREF* coordref) {
  return addrfind::guarded("EdgeACG_reference_coordref", [&]() -> int {
    char file[EDGE_FILE_SIZE], given[LE_MAX_PROP_VALUE + 1] = "";
    int rc = get_ref_file_from_properties(count, properties, file, sizeof file);
    if (rc != 0) return LE_FAIL_CALL(rc, "get_ref_file_from_properties(count, properties, file)");
    _LE_get_single_property(count, properties, "Ref.File", given);
    return with_edge_instance(
        [&](EDGELibrary* lib, void* inst) { return file_coordref(lib, inst, file, given, coordref); });
  });
}

}  // extern "C"
