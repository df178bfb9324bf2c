// table_candidates.cpp: the candidates of a request (kept from the candidate buffer, read back, freed with the
// request's end nodes) and the configuration's table of shapes their handles name. Below the requests and their
// queries, which both keep and free candidates here.
#include <cstdint>

#include "tableacg/table_acg.h"

extern "C" {

// ---- Shape handles ----

int TableACGCfg_keep_shape(TableACGCfg* cfg, LE_SHAPE* shape, uint32_t* handle) {
  *handle = 0;
  if (cfg->LiveShapes == 0) ListRemoveAll(cfg->Shapes);  // every handle given back: positions start over
  const int before = ListGetCount(cfg->Shapes);
  ListAdd(cfg->Shapes, shape);
  // The list's count shows whether the append worked. On failure the handle stays 0 and the caller
  // still owns the shape and must free it.
  if (ListGetCount(cfg->Shapes) != before + 1) return LE_FAIL(LE_OUT_OF_MEMORY, "shape kept");
  ++cfg->LiveShapes;
  *handle = static_cast<uint32_t>(ListGetCount(cfg->Shapes));
  return 0;
}

// A handle is a position counted from 1, so the first shape kept has handle 1 and 0 means no
// shape. A handle already given back leads to a null slot.
LE_SHAPE* TableACGCfg_shape_of(TableACGCfg* cfg, uint32_t handle) {
  if (handle == 0 || handle > static_cast<uint32_t>(ListGetCount(cfg->Shapes))) return nullptr;
  return static_cast<LE_SHAPE*>(ListGet(cfg->Shapes, static_cast<int>(handle - 1)));
}

void TableACGCfg_free_shape(TableACGCfg* cfg, uint32_t handle) {
  LE_SHAPE* shape = TableACGCfg_shape_of(cfg, handle);
  if (shape == nullptr) return;
  LE_shape_free(shape);
  // The slot is emptied, not removed: taking it out would shift the later shapes and make their
  // handles name the wrong ones.
  cfg->Shapes->elements[handle - 1] = nullptr;
  --cfg->LiveShapes;
}

// Reads the hexadecimal handle from its fixed-width field, skipping leading blanks and stopping at
// the first other character: "0000001f" gives 31, and a blank field gives 0.
uint32_t cand_shape_handle(const char* candidate, int32_t offset) {
  const char* p = candidate + offset;
  const char* end = p + CAND_SHAPE_FIELD_SIZE;
  while (p < end && *p == ' ') ++p;
  uint32_t v = 0;
  for (; p < end; ++p) {
    int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// ---- Candidates ----

int Request_add_candidate(Request* request) {
  if (StrListAdd(request->CandList, request->CandBuffer) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "candidate kept");
  return 0;
}

int Request_get_candidate_parameters(Request* request, const char* candidate, LE_SHAPE* shape, int32_t* fid,
                                     int32_t* at_end) {
  if (candidate == nullptr || shape == nullptr || fid == nullptr || at_end == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "candidate, shape, fid, at_end != NULL");
  const char* p = candidate + request->IdValueOffset;
  while (*p == ' ') ++p;
  int64_t id = 0;
  // Stopping once the value passes INT32_MAX keeps the 64-bit sum from overflowing on a long run
  // of digits. The result is then capped at INT32_MAX.
  for (; *p >= '0' && *p <= '9' && id <= INT32_MAX; ++p) id = id * 10 + (*p - '0');
  *fid = static_cast<int32_t>(id > INT32_MAX ? INT32_MAX : id);
  *at_end = candidate[request->CandBufferSize - 1] == '1' ? 1 : 0;
  LE_SHAPE* own = TableACGCfg_shape_of(request->Cfg, cand_shape_handle(candidate, request->ShapeValueOffset));
  if (own == nullptr) return LE_FAIL(-1, "candidate has a shape");
  int rc = LE_shape_duplicate(own, shape);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_shape_duplicate(candidate's shape, shape)") : 0;
}

int Cand_list_empty(TableACGCfg* cfg, List* list, int32_t shape_offset) {
  for (int i = 0; i < ListGetCount(list); ++i) {
    auto* text = static_cast<const char*>(ListGet(list, i));
    // The shape must go before the text, because the text holds the only handle read here.
    if (text != nullptr) TableACGCfg_free_shape(cfg, cand_shape_handle(text, shape_offset));
  }
  ListRemoveAll(list);
  return 0;
}

int Request_free_candidates(Request* request) {
  Cand_list_empty(request->Cfg, request->CandList, request->ShapeValueOffset);
  // End nodes refer to candidates by their index in CandList, so they cannot outlive that list's
  // contents.
  ListRemoveAll(request->IntNodes);
  return 0;
}

}  // extern "C"
