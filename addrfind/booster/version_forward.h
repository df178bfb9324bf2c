// version_forward.h: the IVersionCtl of a query engine that wraps another: the database state it reads is the inner
// engine's to choose, so both operations go to the inner engine's IVersionCtl when it has one; an inner engine
// without one reads its single state and the call does nothing (0).
#pragma once

#include "library/af_component.h"

namespace addrfind {

template <class F>
int forward_version(IQueryEngine* inner_engine, F&& call) {
  if (inner_engine == nullptr) return LE_FAIL(-1, "inner engine set up");
  IVersionCtl* inner = query<IVersionCtl>(inner_engine, &IID_IVersionCtl);
  if (inner == nullptr) return 0;
  int rc = call(inner);
  release(inner);
  return rc;
}

// The two operations of a wrapping engine's IVersionCtl table; Inner(self) is the wrapper's inner engine.
template <IQueryEngine* (*Inner)(IVersionCtl*)>
int wrapped_set_state_by_version_name(IVersionCtl* self, const char* version) {
  return forward_version(Inner(self), [&](IVersionCtl* i) { return i->vtbl->set_state_by_version_name(i, version); });
}
template <IQueryEngine* (*Inner)(IVersionCtl*)>
int wrapped_set_state_by_id(IVersionCtl* self, int64_t state_id) {
  return forward_version(Inner(self), [&](IVersionCtl* i) { return i->vtbl->set_state_by_id(i, state_id); });
}

}  // namespace addrfind
