// index_query_engine.cpp: BoosterQE: the query engine contract over an index part: column mappings, the where
// clause parsed and prepared for the index search, the search's rows and values, and the envelope filter of a
// spatial select.
#include "booster/index_query_engine.h"

#include <cstring>

#include "booster/engine_forwarders.h"

namespace {

::BoosterQE* Q(IQueryEngine* self) { return addrfind::object_of<::BoosterQE, 0>(self); }
::BoosterQE* B(IBoosterQE* self) { return addrfind::object_of<::BoosterQE, 1>(self); }
::BoosterQE* R(IReverseQE* self) { return addrfind::object_of<::BoosterQE, 2>(self); }

constexpr char kReadOnly[] = "index query engines only read";
using ReadOnly = addrfind::ReadOnlyEngine<kReadOnly>;

// Freeing goes through the index, so a result must be closed while the Booster that made it is
// still bound. The cleared pointer makes a second call harmless.
void close_result(::BoosterQE* e) {
  if (e->Result != nullptr && e->Booster != nullptr) IBooster_free_result(e->Booster, e->Result);
  e->Result = nullptr;
}

// Parses the clause for the index: a clause the index cannot evaluate yields no rows (LE_NO_MATCH).
int select_steps(::BoosterQE* e, const char* where) {
  close_result(e);  // its rows point into the tree the parse replaces
  // Cleared before anything can fail, so a refused clause cannot leave an earlier select's
  // permission to execute standing.
  e->selected = 0;
  if (e->Parser == nullptr) return LE_FAIL(-1, "engine initialised");
  Parser_reset(e->Parser);
  if (Parser_parse(e->Parser, where) != 0) return LE_FAIL(LE_NO_MATCH, "Parser_parse(Parser, where)");
  // Join conditions go before the tree is prepared. The search registers every condition left in
  // it, and one on a column outside the index's key columns makes execute fail with -1.
  Parser_remove_join_cond(e->Parser);
  if (Parser_prepare_for_booster(e->Parser) != 0) return LE_FAIL(LE_NO_MATCH, "Parser_prepare_for_booster(Parser)");
  e->selected = 1;
  return 0;
}

// Needs an index bound by bq_set_booster first. It may run again: the parser is kept, while the
// open result and the old mappings are replaced.
int qe_init(IQueryEngine* self, LE_INSTANCE*, int, char**, int column_count, char** columns, int, LE_PROPERTY**) {
  ::BoosterQE* e = Q(self);
  if (e->Booster == nullptr) return -1;
  if (e->Parser == nullptr) {
    int rc = Parser_create(&e->Parser);
    if (rc != 0) return rc;
  }
  close_result(e);
  // The old mappings are dropped before new ones are asked for, so after a failure NumMappings is
  // 0 and mapped() refuses every column.
  IBooster_free_mappings(e->Booster, e->Mappings);
  e->Mappings = nullptr;
  e->NumMappings = 0;
  void* mappings = nullptr;
  int rc = IBooster_get_mappings(e->Booster, column_count, columns, &mappings);
  if (rc != 0) {
    // The array is held in a local until the call succeeds, so a partly built one is freed here
    // and never reaches the engine.
    IBooster_free_mappings(e->Booster, mappings);
    return LE_FAIL_CALL(rc, "IBooster_get_mappings(Booster, columns, &Mappings)");
  }
  e->Mappings = static_cast<int32_t*>(mappings);
  e->NumMappings = column_count;
  return 0;
}

int qe_select(IQueryEngine* self, const char* where) {
  ::BoosterQE* e = Q(self);
  // Without this, the envelope of an earlier spatial select would go on filtering the rows of a
  // plain one.
  e->envelope_flag = 0;
  return select_steps(e, where);
}

int qe_execute(IQueryEngine* self) {
  ::BoosterQE* e = Q(self);
  if (e->Booster == nullptr) return LE_FAIL(-1, "an index bound");
  if (!e->selected) return LE_FAIL(LE_NO_MATCH, "a select the index can evaluate");
  // The selection survives an execute, so the same clause can be run again; only the previous rows
  // are given up.
  close_result(e);
  int rc = IBooster_execute(e->Booster, e->Parser, &e->Result);
  if (rc != 0) {
    e->Result = nullptr;
    return LE_FAIL_CALL(rc, "IBooster_execute(Booster, Parser, &Result)");
  }
  // The result keeps this pointer, not a copy, and tests rows against the engine's own envelope.
  // It must be set before the first fetch, because the walk already skips sub-trees by it.
  BoosterResult_set_envelope(static_cast<BoosterResult*>(e->Result), e->envelope_flag ? &e->envelope : nullptr);
  return 0;
}

// Builds the caller's array by picking, for each engine column, the index's definition at its
// mapped position. On success the caller owns the array; count is written only then.
int qe_describe(IQueryEngine* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  if (count == nullptr || definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && definitions");
  ::BoosterQE* e = Q(self);
  if (e->Booster == nullptr) return LE_FAIL(-1, "an index bound");
  int16_t n = 0;
  TZ_COLUMN_DEF* all = nullptr;
  int rc = IBooster_describe(e->Booster, &n, &all);
  if (rc == 0) {
    *definitions =
        static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(e->NumMappings) + 1, sizeof(TZ_COLUMN_DEF)));
    // One element more than needed is requested, so null means out of memory even when there are
    // no mappings.
    if (*definitions == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc(definitions)");
  }
  for (int32_t j = 0; rc == 0 && j < e->NumMappings; ++j) {
    // With n = 3 index columns the positions 0 to 2 pass; -1 or 3 ends the describe, and the
    // caller gets a null array.
    if (e->Mappings[j] < 0 || e->Mappings[j] >= n) {
      rc = LE_FAIL(-1, "mapping within the index's columns");
      std::free(*definitions);
      *definitions = nullptr;
      break;
    }
    (*definitions)[j] = all[e->Mappings[j]];
  }
  if (rc == 0) *count = static_cast<int16_t>(e->NumMappings);
  IBooster_free_descriptions(e->Booster, all);
  return rc;
}

int qe_get_shape_parameters(IQueryEngine* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                            int32_t* is_measured) {
  ::BoosterQE* e = Q(self);
  if (e->Booster == nullptr) return LE_FAIL(-1, "an index bound");
  return IBooster_get_shape_parameters(e->Booster, shape_type, coordref, is_3d, is_measured);
}

int qe_fetch(IQueryEngine* self) {
  ::BoosterQE* e = Q(self);
  // No open result counts as the end of the rows, not as an error, so a fetch after close or a
  // failed execute simply finishes.
  if (e->Booster == nullptr || e->Result == nullptr) return LE_FINISHED;
  return IBooster_fetch(e->Booster, e->Result);
}

// Translates an engine column to the index's. With Mappings {4, 0}, column 1 gives index column 0
// and column 2 is refused.
int mapped(::BoosterQE* e, int16_t column, int32_t* index_column) {
  if (column < 0 || column >= e->NumMappings)
    return LE_FAIL(LE_INVALID_VALUE, "column_ind >= 0 && column_ind < self->NumMappings");
  *index_column = e->Mappings[column];
  return 0;
}

int qe_get_value(IQueryEngine* self, int16_t column, void** value) {
  ::BoosterQE* e = Q(self);
  int32_t c = 0;
  // Success here also proves that an index is bound: NumMappings is above 0 only after an init
  // with a Booster, and replacing the Booster resets it.
  int rc = mapped(e, column, &c);
  if (rc != 0) return rc;
  return IBooster_get_value(e->Booster, e->Result, static_cast<int16_t>(c), value);
}

int qe_get_string_value(IQueryEngine* self, int16_t column, char* buffer, int size) {
  ::BoosterQE* e = Q(self);
  int32_t c = 0;
  int rc = mapped(e, column, &c);
  if (rc != 0) return rc;
  return IBooster_get_string_value(e->Booster, e->Result, static_cast<int16_t>(c), buffer, size);
}

// Only the rows go; the parsed clause and selected stay, so execute may follow without another
// select.
int qe_close(IQueryEngine* self) {
  close_result(Q(self));
  return 0;
}

int bq_set_booster(IBoosterQE* self, IBooster* booster) {
  if (booster == nullptr) return LE_FAIL(LE_INVALID_VALUE, "ibooster");
  ::BoosterQE* e = B(self);
  // Taken before the old reference is released, so binding the same index again cannot destroy it
  // in between.
  IBooster_add_ref(booster);
  if (e->Booster != nullptr) {
    // The result and mappings came from the old index and are returned to it before its reference
    // goes. No column is mapped afterwards, so init must run again.
    close_result(e);
    IBooster_free_mappings(e->Booster, e->Mappings);
    e->Mappings = nullptr;
    e->NumMappings = 0;
    addrfind::release(e->Booster);
  }
  e->Booster = booster;
  return 0;
}

int rq_select(IReverseQE* self, LE_SHAPE* shape, int32_t method, const char* where) {
  ::BoosterQE* e = R(self);
  e->envelope_flag = 0;
  if (method != 0) return LE_FAIL(-119, "_check_supported_spatial_select_method(method)");
  int rc = LE_shape_get_extent(shape, 0, &e->envelope);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_extent(shape, 0, &envelope)");
  e->envelope_flag = 1;
  // Calls select_steps and not qe_select, which would clear the envelope flag just set.
  rc = select_steps(e, where);
  return rc != 0 ? LE_FAIL_CALL(rc, "_BoosterQE_select(engine, where)") : 0;
}

// The list is positional, and the writing methods are absent because ReadOnly supplies them.
constexpr IQueryEngineVtbl g_engine = ReadOnly::vtbl<::BoosterQE>(
    {qe_init, qe_select, qe_execute, qe_describe, qe_get_shape_parameters, qe_fetch, qe_get_value, qe_get_string_value,
     qe_close});
const IBoosterQEVtbl g_booster = {AF_FORWARDERS(::BoosterQE, IBoosterQE, 1), bq_set_booster};
const IReverseQEVtbl g_reverse = {AF_FORWARDERS(::BoosterQE, IReverseQE, 2), rq_select};

}  // namespace

// The order fixes the positions 0, 1 and 2 that Q, B and R use to get from an interface back to
// its object; ids, tables and those functions must change together.
const addrfind::ClassInterfaces<3> kInterfaces = {{&IID_IQueryEngine, &IID_IBoosterQE, &IID_IReverseQE},
                                                  {&g_engine, &g_booster, &g_reverse}};
AF_CLASS_INTERFACES(BoosterQE, kInterfaces)
int BoosterQE::done(void* object) {
  auto* e = static_cast<::BoosterQE*>(object);
  if (e->Booster != nullptr) {
    // The result goes first: freeing it needs the Booster, and its rows point into the tree that
    // Parser_free destroys last.
    close_result(e);
    IBooster_free_mappings(e->Booster, e->Mappings);
    addrfind::release(e->Booster);
  }
  Parser_free(e->Parser);
  return 0;
}

AF_CLASS_FUNCTIONS(BoosterQE, IQueryEngine, IBoosterQE, IReverseQE)
