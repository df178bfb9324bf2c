// engine_forwarders.h: the query-engine operations the index's engines share. Each of them only reads: the writing
// operations answer LE_NOT_IMPLEMENTED with the engine's own reason, properties and batch marks change nothing, and
// descriptions are one calloc'ed array. An engine that wraps another (its record's `qe`) passes execute, fetch,
// close, the shape parameters and its IVersionCtl to the inner engine: the database state it reads is the inner
// engine's to choose, and an inner engine without an IVersionCtl reads its single state (the call does nothing, 0).
// The tables of such engines are made here from the operations each engine does itself.
#pragma once

#include <cstdlib>

#include "library/af_component.h"

namespace addrfind {

// What a read-only engine does itself, in the order of the IQueryEngine table.
struct EngineOwnOps {
  decltype(IQueryEngineVtbl::init) init;
  decltype(IQueryEngineVtbl::select) select;
  decltype(IQueryEngineVtbl::execute) execute;
  decltype(IQueryEngineVtbl::describe) describe;
  decltype(IQueryEngineVtbl::get_shape_parameters) get_shape_parameters;
  decltype(IQueryEngineVtbl::fetch) fetch;
  decltype(IQueryEngineVtbl::get_value) get_value;
  decltype(IQueryEngineVtbl::get_string_value) get_string_value;
  decltype(IQueryEngineVtbl::close) close;
};

// Reason: the text a refused write is traced with (an array of static storage).
template <const char* Reason>
struct ReadOnlyEngine {
  static int update_properties(IQueryEngine*, LE_INSTANCE*, int, LE_PROPERTY**) { return 0; }
  static int not_implemented(IQueryEngine*) { return LE_FAIL(LE_NOT_IMPLEMENTED, Reason); }
  static int update(IQueryEngine*, const char*) { return LE_FAIL(LE_NOT_IMPLEMENTED, Reason); }
  static int set_value(IQueryEngine*, int16_t, void*) { return LE_FAIL(LE_NOT_IMPLEMENTED, Reason); }
  static int free_descriptions(IQueryEngine*, TZ_COLUMN_DEF* definitions) {
    std::free(definitions);
    return 0;
  }
  static int batch(IQueryEngine*) { return 0; }

  // The IQueryEngine table of class E (its further interface 0): the engine's own operations, the rest above.
  template <class E>
  static constexpr IQueryEngineVtbl vtbl(const EngineOwnOps& own) {
    return {AF_FORWARDERS(E, IQueryEngine, 0),
            own.init,
            update_properties,
            own.select,
            not_implemented,
            update,
            own.execute,
            own.describe,
            free_descriptions,
            own.get_shape_parameters,
            own.fetch,
            own.get_value,
            own.get_string_value,
            set_value,
            own.close,
            batch,
            batch};
  }
};

// E: the wrapping engine's record, its inner engine in `qe`; Of: the record behind its IQueryEngine; Unset: the step
// a call fails at (-1) while no inner engine is set up.
template <class E, E* (*Of)(IQueryEngine*), const char* Unset>
struct InnerEngine {
  static int execute(IQueryEngine* self) {
    return pass(self, [](IQueryEngine* qe) { return qe->vtbl->execute(qe); });
  }
  static int fetch(IQueryEngine* self) {
    return pass(self, [](IQueryEngine* qe) { return qe->vtbl->fetch(qe); });
  }
  static int close(IQueryEngine* self) {
    return pass(self, [](IQueryEngine* qe) { return qe->vtbl->close(qe); });
  }
  static int get_shape_parameters(IQueryEngine* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                  int32_t* is_measured) {
    return pass(self, [&](IQueryEngine* qe) {
      return qe->vtbl->get_shape_parameters(qe, shape_type, coordref, is_3d, is_measured);
    });
  }

  // IVersionCtl, for an engine whose further interface K is it.
  template <int K>
  static int set_state_by_version_name(IVersionCtl* self, const char* version) {
    return version_call(object_of<E, K>(self)->qe,
                        [&](IVersionCtl* i) { return i->vtbl->set_state_by_version_name(i, version); });
  }
  template <int K>
  static int set_state_by_id(IVersionCtl* self, int64_t state_id) {
    return version_call(object_of<E, K>(self)->qe, [&](IVersionCtl* i) { return i->vtbl->set_state_by_id(i, state_id); });
  }
  // The IVersionCtl table of E, its further interface K, passed to the inner engine.
  template <int K>
  static constexpr IVersionCtlVtbl version_vtbl() {
    return {AF_FORWARDERS(E, IVersionCtl, K), set_state_by_version_name<K>, set_state_by_id<K>};
  }

 private:
  template <class F>
  static int pass(IQueryEngine* self, F&& call) {
    E* e = Of(self);
    if (e->qe == nullptr) return LE_FAIL(-1, Unset);
    return call(e->qe);
  }
  template <class F>
  static int version_call(IQueryEngine* inner_engine, F&& call) {
    if (inner_engine == nullptr) return LE_FAIL(-1, "inner engine set up");
    IVersionCtl* inner = query<IVersionCtl>(inner_engine, &IID_IVersionCtl);
    if (inner == nullptr) return 0;
    int rc = call(inner);
    release(inner);
    return rc;
  }
};

}  // namespace addrfind
