// table_acg.cpp: TableACG, the candidate generator over reference tables (or a locator index built from them): which
// request answers which call, intersections joined from the two street requests, candidates read back, reverse
// searches around a point, and the run-time settings of a new property set.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "locator/matcher.h"
#include "placecore/le_properties.h"
#include "tableacg/table_acg.h"
#include "tableacg/locator_index_parts.h"

namespace {

// Both interfaces lead back to one object, and its calls work through the single configuration in
// Cfg. Init builds that configuration, and a query then fills candidate lists inside its requests.
// IsIntersection records which kind of query ran, and the fetch and close calls choose their list
// by that flag, not by an argument, so they serve the latest query that set it. A caller runs a
// query, fetches until LE_FINISHED and then closes the result; done drops the configuration.
TableACG* self_of(IACG* p) { return addrfind::object_of<TableACG, 0>(p); }
TableACG* self_of(IReverseACG* p) { return addrfind::object_of<TableACG, 1>(p); }

// Both fields are tested because init sets Cfg in its first step and LeInstance in its last. Right
// after an init that failed halfway, Cfg can be set while LeInstance is still NULL, and queries
// are refused.
int configured(TableACG* self) { return self->Cfg != nullptr && self->LeInstance != nullptr ? 0 : LE_FAIL(-1, "generator initialised"); }

// Works once per object: as soon as Cfg is set, a further init is refused, even if the earlier one
// failed at a later step. A failed step leaves Cfg in place, and done releases it.
int TableACG_init(IACG* p, LE_INSTANCE* instance, void* zolk_lib, IStorage* storage, int count,
                  LE_PROPERTY** properties) {
  return addrfind::guarded("TableACG_init", [&]() -> int {
    TableACG* self = self_of(p);
    if (self->Cfg != nullptr) return LE_FAIL(-1, "generator initialised once");
    int rc = TableACGCfg_create(instance, static_cast<ZOLK_LIB*>(zolk_lib), &self->Cfg);
    if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_create(instance, lib, &Cfg)");
    rc = TableACGCfg_init(self->Cfg, storage, count, properties, 0);
    if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_init(Cfg, storage, count, properties, FALSE)");
    rc = TableACGCfg_validate(self->Cfg);
    if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_validate(Cfg)");
    rc = TableACGCfg_load_boosters(self->Cfg);
    if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_load_boosters(Cfg)");
    rc = TableACGCfg_init_query_engines(self->Cfg);
    if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_init_query_engines(Cfg)");
    // Set only after every step has succeeded, since configured() takes a non-NULL instance as the
    // sign of a complete init.
    self->LeInstance = instance;
    return 0;
  });
}

int TableACG_get_shape_parameters(IACG* p, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                  int32_t* is_measured) {
  TableACG* self = self_of(p);
  int rc = configured(self);
  return rc != 0 ? rc : TableACGCfg_get_coordref(self->Cfg, shape_type, coordref, is_3d, is_measured);
}

int TableACG_return_candidate_len(IACG* p, int32_t intersection, int16_t* length) {
  TableACG* self = self_of(p);
  if (length == nullptr) return LE_FAIL(LE_INVALID_POINTER, "length != NULL");
  int rc = configured(self);
  if (rc != 0) return rc;
  // The kind comes from the argument, not from IsIntersection, so a caller can size its buffer
  // before running a query. The first street's request stands for both.
  Request* r = intersection ? self->Cfg->IntsecRequest[0] : self->Cfg->NormalRequest;
  *length = static_cast<int16_t>(r->CandBufferSize);
  return 0;
}

int TableACG_query(IACG* p, int32_t intersection, void* match_key, void* preferences) {
  return addrfind::guarded("TableACG_query", [&]() -> int {
    TableACG* self = self_of(p);
    int rc = configured(self);
    if (rc != 0) return rc;
    if (match_key == nullptr) return LE_FAIL(LE_INVALID_VALUE, "match key != NULL");
    TableACGCfg* cfg = self->Cfg;
    auto* mkey = static_cast<MKey*>(match_key);
    const int32_t fallback = preferences != nullptr ? static_cast<MatchPref*>(preferences)->UseFallback : 0;
    // Recorded before anything runs, so that closing after a failed query still empties the lists
    // that query was filling.
    cfg->IsIntersection = intersection != 0;
    if (!intersection) return Request_run(cfg->NormalRequest, self->LeInstance, mkey, 0, fallback);
    if (!cfg->SupportIntersections) return LE_FAIL(LE_TZEACG_INTSEC_NOT_SUPPORTED, "SupportIntersections");
    // Each street has its own request, and the join needs both results. A nonzero code from the
    // first skips the second and the join, and that code goes back to the caller.
    rc = Request_run(cfg->IntsecRequest[0], self->LeInstance, mkey, 1, fallback);
    if (rc == 0) rc = Request_run(cfg->IntsecRequest[1], self->LeInstance, mkey, 1, fallback);
    if (rc == 0) rc = TableACGCfg_find_intersections(cfg);
    // Too many segments at one node: no match, the reason stays on the error stack.
    return rc == LE_TZEACG_TOO_MANY_INTSEC_SEGMENTS ? LE_NO_MATCH : rc;
  });
}

int TableACG_get_next_candidate(IACG* p, char** candidate) {
  if (candidate == nullptr) return LE_FAIL(LE_INVALID_POINTER, "candidate != NULL");
  *candidate = nullptr;
  TableACG* self = self_of(p);
  // Without a configuration the walk simply ends, where most other calls report an error.
  if (self->Cfg == nullptr) return LE_FINISHED;
  // An intersection query answers with the joined list; the lists of the two street requests are
  // only its input.
  List* list = self->Cfg->IsIntersection ? self->Cfg->IntersectionCandidates : self->Cfg->NormalRequest->CandList;
  *candidate = static_cast<char*>(ListGetNext(list));
  return *candidate != nullptr ? 0 : LE_FINISHED;
}

int TableACG_get_candidate_parameters(IACG* p, const char* candidate, LE_SHAPE* shape, int32_t* reference_id,
                                      int32_t* at_end) {
  TableACG* self = self_of(p);
  int rc = configured(self);
  if (rc != 0) return rc;
  // Joined candidates are decoded by the first street's request, so the join must lay them out as
  // that request does. close_results relies on the same layout when it passes this request's
  // ShapeValueOffset.
  Request* r = self->Cfg->IsIntersection ? self->Cfg->IntsecRequest[0] : self->Cfg->NormalRequest;
  return Request_get_candidate_parameters(r, candidate, shape, reference_id, at_end);
}

// Serves forward and reverse queries alike. With no configuration there is nothing to free, and
// the result is 0.
int close_results(TableACG* self) {
  TableACGCfg* cfg = self->Cfg;
  if (cfg == nullptr) return 0;
  if (cfg->IsIntersection) {
    // All three lists are emptied even if one fails, and the first nonzero code in this order is
    // returned: codes 0, -5 and -7 give -5.
    int rc = Request_free_candidates(cfg->IntsecRequest[0]);
    int rc2 = Request_free_candidates(cfg->IntsecRequest[1]);
    int rc3 = Cand_list_empty(cfg, cfg->IntersectionCandidates, cfg->IntsecRequest[0]->ShapeValueOffset);
    ListRemoveAll(cfg->IntNodes);
    return rc != 0 ? rc : rc2 != 0 ? rc2 : rc3;
  }
  return Request_free_candidates(cfg->NormalRequest);
}

int TableACG_close_query_result(IACG* p) { return close_results(self_of(p)); }

int TableACG_reusable(IACG* p, LE_INSTANCE*, int count, LE_PROPERTY** properties) {
  TableACG* self = self_of(p);
  if (self->Cfg == nullptr) return -1;
  return TableACGCfg_reusable(self->Cfg, count, properties);
}

int TableACG_update_properties(IACG* p, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("TableACG_update_properties", [&]() -> int {
    TableACG* self = self_of(p);
    if (self->Cfg == nullptr) return LE_FAIL(-1, "generator initialised");
    // The spelling limit and the instance are replaced before the requests are updated, and they
    // stay replaced if a request then fails. The updates stop at the first failure, so later
    // requests keep their old settings.
    self->Cfg->ExprCfg.proximity_limit = addrfind::acg_spelling_limit(count, properties);
    self->LeInstance = instance;
    TableACGCfg* cfg = self->Cfg;
    int rc = Request_update_properties(cfg->NormalRequest, instance, count, properties);
    if (rc == 0 && cfg->SupportIntersections) rc = Request_update_properties(cfg->IntsecRequest[0], instance, count, properties);
    if (rc == 0 && cfg->SupportIntersections) rc = Request_update_properties(cfg->IntsecRequest[1], instance, count, properties);
    return rc;
  });
}

// Runs Op on the address request and then on the two street requests, stopping at the first
// nonzero code. Requests already handled are not rolled back.
template <int (*Op)(Request*)>
int each_request(IACG* p) {
  TableACG* self = self_of(p);
  int rc = configured(self);
  if (rc != 0) return rc;
  TableACGCfg* cfg = self->Cfg;
  for (Request* r : {cfg->NormalRequest, cfg->IntsecRequest[0], cfg->IntsecRequest[1]})
    if ((rc = Op(r)) != 0) return rc;
  return 0;
}

int TableACG_batch_start(IACG* p) { return each_request<Request_batch_start>(p); }
int TableACG_batch_finish(IACG* p) { return each_request<Request_batch_finish>(p); }

int TableACG_validate(IACG* p) {
  TableACG* self = self_of(p);
  if (self->Cfg == nullptr) return LE_FAIL(-1, "generator initialised");
  return TableACGCfg_validate(self->Cfg);
}

int TableACG_reverse_query(IReverseACG* p, double x, double y, double tolerance, int32_t intersection,
                           void* preferences) {
  return addrfind::guarded("TableACG_reverse_query", [&]() -> int {
    TableACG* self = self_of(p);
    int rc = configured(self);
    if (rc != 0) return rc;
    TableACGCfg* cfg = self->Cfg;
    // A reverse intersection search uses the first street's request alone, with no second run and
    // no join.
    Request* r = intersection ? cfg->IntsecRequest[0] : cfg->NormalRequest;
    Request_free_candidates(r);
    LE_SHAPE* point = nullptr;
    // The point is created in the configuration's Coordref and x and y go in unconverted, so the
    // caller must give them in that system.
    rc = LE_shape_create(self->LeInstance, cfg->Coordref, &point);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_create(LeInstance, Coordref, &point)");
    LE_POINT pt{x, y};
    rc = LE_shape_generate_point(1, &pt, nullptr, nullptr, point);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_shape_generate_point(1, point, NULL, NULL, shape)");
    if (rc == 0)
      rc = Request_run_reverse(r, self->LeInstance, point, tolerance, intersection,
                               static_cast<const MatchPref*>(preferences));
    if (rc == 0) {
      // Rewinds the list so that the first fetch starts at its first candidate. The flag is then
      // set so that fetch and close pick this request.
      ListReset(r->CandList);
      cfg->IsIntersection = intersection != 0;
    }
    // Reached on success and failure alike once the shape exists; the only earlier return after
    // the request is chosen is a failed creation.
    LE_shape_free(point);
    return rc;
  });
}

int TableACG_get_next_reverse_candidate(IReverseACG* p, char** candidate, LE_SHAPE* shape, int32_t* reference_id) {
  if (candidate == nullptr || shape == nullptr || reference_id == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "candidate, shape, reference_id != NULL");
  *candidate = nullptr;
  TableACG* self = self_of(p);
  int rc = configured(self);
  if (rc != 0) return rc;
  // Reads the request's own list even for intersections, because a reverse search puts its results
  // there. TableACG_get_next_candidate would look in the joined list instead.
  Request* r = self->Cfg->IsIntersection ? self->Cfg->IntsecRequest[0] : self->Cfg->NormalRequest;
  *candidate = static_cast<char*>(ListGetNext(r->CandList));
  if (*candidate == nullptr) return LE_FINISHED;
  // The shared reader needs somewhere to put this value, but the reverse interface does not pass
  // it on.
  int32_t at_end = 0;
  return Request_get_candidate_parameters(r, *candidate, shape, reference_id, &at_end);
}

int TableACG_close_reverse_query_result(IReverseACG* p) { return close_results(self_of(p)); }

}  // namespace

int TableACG::done(void* object) {
  auto* self = static_cast<TableACG*>(object);
  TableACGCfg_delete(self->Cfg);
  // With Cfg cleared, later calls take their unconfigured paths: queries fail with -1, forward
  // fetches return LE_FINISHED and closing returns 0.
  self->Cfg = nullptr;
  return 0;
}

AF_ACG_CLASS(TableACG)
