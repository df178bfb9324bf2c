// table_request.cpp: requests of the table candidate generator: the candidate layout from the match rules, the
// queries read from their properties, runs per address (with the fallback run), candidates read back and freed,
// and the table of shapes the candidates' handles name.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tableacg/table_acg.h"
#include "placecore/le_properties.h"

namespace {

void IntNodeListFreeFunc(void* element, int) { std::free(element); }

void query_free(void* element, int) { Query_delete(static_cast<Query*>(element)); }

}  // namespace

namespace {

// The query operation on every query in order; the first failure stops.
template <class F>
int each_query(Request* request, F&& op) {
  for (int i = 0; i < ListGetCount(request->Queries); ++i) {
    auto* q = static_cast<Query*>(ListGet(request->Queries, i));
    if (q == nullptr) return LE_FAIL(-1, "query in the request's list");
    int rc = op(q);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- Shape handles ----

int TableACGCfg_keep_shape(TableACGCfg* cfg, LE_SHAPE* shape, uint32_t* handle) {
  *handle = 0;
  if (cfg->LiveShapes == 0) ListRemoveAll(cfg->Shapes);  // every handle given back: positions start over
  const int before = ListGetCount(cfg->Shapes);
  ListAdd(cfg->Shapes, shape);
  if (ListGetCount(cfg->Shapes) != before + 1) return LE_FAIL(LE_OUT_OF_MEMORY, "shape kept");
  ++cfg->LiveShapes;
  *handle = static_cast<uint32_t>(ListGetCount(cfg->Shapes));
  return 0;
}

LE_SHAPE* TableACGCfg_shape_of(TableACGCfg* cfg, uint32_t handle) {
  if (handle == 0 || handle > static_cast<uint32_t>(ListGetCount(cfg->Shapes))) return nullptr;
  return static_cast<LE_SHAPE*>(ListGet(cfg->Shapes, static_cast<int>(handle - 1)));
}

void TableACGCfg_free_shape(TableACGCfg* cfg, uint32_t handle) {
  LE_SHAPE* shape = TableACGCfg_shape_of(cfg, handle);
  if (shape == nullptr) return;
  LE_shape_free(shape);
  cfg->Shapes->elements[handle - 1] = nullptr;
  --cfg->LiveShapes;
}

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

// ---- Requests ----

List* NewIntNodeList(void) { return ListBasicNew(IntNodeListFreeFunc, nullptr); }
List* NewQueryList(void) { return ListBasicNew(query_free, nullptr); }

int Request_init(Request* request, TableACGCfg* cfg) {
  request->Cfg = cfg;
  request->CandList = StrListNew(1);
  request->IntNodes = NewIntNodeList();
  request->MFields = NewMFieldList();
  request->Queries = NewQueryList();
  if (request->CandList == nullptr || request->IntNodes == nullptr || request->MFields == nullptr ||
      request->Queries == nullptr)
    return LE_FAIL(LE_OUT_OF_MEMORY, "request lists");
  return 0;
}

int Request_get_match_rules(Request* request, int count, LE_PROPERTY** properties, const char* name) {
  char file[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, name, file) != 0) return LE_FAIL_INFO(-1, "single property", name);
  int rc = MFieldList_read_match_rules(request->MFields, file, request->Cfg->ZolkLib, nullptr, count, properties,
                                       nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "MFieldList_read_match_rules(MFields, file, ZolkLib, ...)");
  int size = 0;
  MFieldList_calc_candidate_buffer(request->MFields, &size);
  request->ShapeValueOffset = size;
  MField shape{};
  std::strcpy(shape.Name, "Shape");
  shape.Size = CAND_SHAPE_FIELD_SIZE;
  MField id{};
  std::strcpy(id.Name, "ID");
  id.Size = CAND_ID_FIELD_SIZE;
  if (MFieldList_add_mfield(request->MFields, &shape, &size) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "Shape field");
  request->IdValueOffset = size;
  if (MFieldList_add_mfield(request->MFields, &id, &size) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "ID field");
  request->CandBufferSize = size + 1;  // the at-end flag
  std::free(request->CandBuffer);
  request->CandBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(request->CandBufferSize) + 1));
  if (request->CandBuffer == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "candidate buffer");
  std::memset(request->CandBuffer, ' ', static_cast<size_t>(request->CandBufferSize));
  request->CandBuffer[request->CandBufferSize] = '\0';
  return 0;
}


int Request_prepare(Request* request, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return each_query(request, [&](Query* q) {
    int rc = Query_prepare(q, instance, count, properties);
    return rc != 0 ? LE_FAIL_INFO(rc, "Query_prepare(query, instance, count, properties)", q->QueryName) : 0;
  });
}

int Request_update_properties(Request* request, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return each_query(request, [&](Query* q) { return Query_update_properties(q, instance, count, properties); });
}

int Request_batch_start(Request* request) {
  return each_query(request, [](Query* q) { return Query_batch_start(q); });
}

int Request_batch_finish(Request* request) {
  return each_query(request, [](Query* q) { return Query_batch_finish(q); });
}

int Request_run(Request* request, LE_INSTANCE* instance, MKey* mkey, int32_t intersection, int32_t fallback) {
  request->MKey = mkey;
  int rc = each_query(request, [&](Query* q) {
    return Query_run(q, instance, intersection, WHERE_EXPR_TYPE_NORMAL | WHERE_EXPR_TYPE_INVARIANT | WHERE_EXPR_TYPE_COND);
  });
  if (rc != 0 || !fallback || ListGetCount(request->CandList) != 0) return rc;
  return each_query(request, [&](Query* q) {
    return Query_run(q, instance, intersection, WHERE_EXPR_TYPE_FALLBACK | WHERE_EXPR_TYPE_INVARIANT);
  });
}

int Request_run_reverse(Request* request, LE_INSTANCE* instance, LE_SHAPE* shape, double tolerance,
                        int32_t intersection, const MatchPref* mpref) {
  auto* q = ListGetCount(request->Queries) > 0 ? static_cast<Query*>(ListGet(request->Queries, 0)) : nullptr;
  if (q == nullptr) return LE_FAIL(-1, "a query in the request");
  return Query_run_reverse(q, instance, shape, tolerance, intersection, mpref);
}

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
    if (text != nullptr) TableACGCfg_free_shape(cfg, cand_shape_handle(text, shape_offset));
  }
  ListRemoveAll(list);
  return 0;
}

int Request_free_candidates(Request* request) {
  Cand_list_empty(request->Cfg, request->CandList, request->ShapeValueOffset);
  ListRemoveAll(request->IntNodes);
  return 0;
}

void Request_delete(Request* request) {
  if (request == nullptr) return;
  if (request->CandList != nullptr && request->Cfg != nullptr && request->Cfg->Shapes != nullptr)
    Request_free_candidates(request);
  ListDelete(request->Queries);
  ListDelete(request->MFields);
  ListDelete(request->CandList);
  ListDelete(request->IntNodes);
  std::free(request->CandBuffer);
  std::free(request);
}

}  // extern "C"
