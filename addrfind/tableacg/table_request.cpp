// table_request.cpp: requests of the table candidate generator: the candidate layout from the match rules, their
// queries prepared, and runs per address (with the fallback run) and in reverse. The candidates the runs keep are
// table_candidates.cpp's.
#include <cstdlib>
#include <cstring>

#include "tableacg/table_acg.h"
#include "placecore/le_properties.h"

namespace {

// Each node is a single heap block with nothing of its own to free.
void IntNodeListFreeFunc(void* element, int) { std::free(element); }

// Gives Query_delete the signature that the list expects of an element destructor.
void query_free(void* element, int) { Query_delete(static_cast<Query*>(element)); }

}  // namespace

namespace {

// The query operation on every query in order; the first failure stops.
template <class F>
int each_query(Request* request, F&& op) {
  // Queries after a failing one are not touched, so a failure can leave the request with some
  // queries done and others not. An empty list gives 0.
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

// ---- Requests ----

List* NewIntNodeList(void) { return ListBasicNew(IntNodeListFreeFunc, nullptr); }
List* NewQueryList(void) { return ListBasicNew(query_free, nullptr); }

// If one list cannot be made, the others stay in the request for Request_delete to free. Cfg is
// kept as a borrowed pointer.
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

// Lays out the candidate record: the match rule fields first, then Shape, then ID, then one byte
// for the at-end flag.
int Request_get_match_rules(Request* request, int count, LE_PROPERTY** properties, const char* name) {
  char file[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, name, file) != 0) return LE_FAIL_INFO(-1, "single property", name);
  int rc = MFieldList_read_match_rules(request->MFields, file, request->Cfg->ZolkLib, nullptr, count, properties,
                                       nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "MFieldList_read_match_rules(MFields, file, ZolkLib, ...)");
  int size = 0;
  MFieldList_calc_candidate_buffer(request->MFields, &size);
  // The size before a field is added is that field's offset. This is why the offset of Shape is
  // taken here and that of ID between the two add calls.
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
  // Frees the buffer of an earlier call, whose size may no longer fit the rules.
  std::free(request->CandBuffer);
  // One byte more than the record, for the terminator. If the fields end at 140, CandBufferSize is
  // 141 and 142 bytes are allocated: blanks fill 0 to 140 and the zero goes to index 141.
  request->CandBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(request->CandBufferSize) + 1));
  if (request->CandBuffer == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "candidate buffer");
  std::memset(request->CandBuffer, ' ', static_cast<size_t>(request->CandBufferSize));
  request->CandBuffer[request->CandBufferSize] = '\0';
  return 0;
}


// Stops at the first query that cannot be prepared and puts its name into the error.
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

// Runs the queries for one address in up to two passes. The key is borrowed: the request keeps the
// pointer, and Request_delete does not free it.
int Request_run(Request* request, LE_INSTANCE* instance, MKey* mkey, int32_t intersection, int32_t fallback) {
  request->MKey = mkey;
  int rc = each_query(request, [&](Query* q) {
    return Query_run(q, instance, intersection, WHERE_EXPR_TYPE_NORMAL | WHERE_EXPR_TYPE_INVARIANT | WHERE_EXPR_TYPE_COND);
  });
  // The second pass needs three things: a first pass without error, a caller that asked for it,
  // and an empty candidate list. One candidate from any query is enough to prevent it.
  if (rc != 0 || !fallback || ListGetCount(request->CandList) != 0) return rc;
  // The fallback expressions take the place of the normal and conditional ones, while the
  // invariant ones apply in both passes.
  return each_query(request, [&](Query* q) {
    return Query_run(q, instance, intersection, WHERE_EXPR_TYPE_FALLBACK | WHERE_EXPR_TYPE_INVARIANT);
  });
}

// A reverse run uses the first query alone, however many the request holds.
int Request_run_reverse(Request* request, LE_INSTANCE* instance, LE_SHAPE* shape, double tolerance,
                        int32_t intersection, const MatchPref* mpref) {
  auto* q = ListGetCount(request->Queries) > 0 ? static_cast<Query*>(ListGet(request->Queries, 0)) : nullptr;
  if (q == nullptr) return LE_FAIL(-1, "a query in the request");
  return Query_run_reverse(q, instance, shape, tolerance, intersection, mpref);
}

void Request_delete(Request* request) {
  if (request == nullptr) return;
  // Candidates go first, while the list and the configuration's Shapes are still there to work
  // with. The tests let a request pass whose init failed or never ran. Cfg itself is borrowed and
  // stays.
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
