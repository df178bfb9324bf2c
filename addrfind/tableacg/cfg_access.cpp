// cfg_access.cpp: the configuration's fields as the derived-table, locator-index and engine files read them.
#include "tableacg/cfg_access.h"

#include "library/af_component.h"
#include "placecore/le_objects.h"

namespace {

// An environment loaded from the workspace property when it is not loaded yet.
IDBEnv* loaded_env(TableACGCfg* cfg, IDBEnv** slot, const char* workspace_property) {
  // The slot is a field of the configuration itself, so an environment loaded once is kept there
  // and later calls return it without loading again.
  if (*slot == nullptr) {
    int rc = LE_load_DBEnv(cfg->LeInstance, cfg->NumProperties, cfg->Properties, workspace_property, slot);
    if (rc != 0) {
      LE_FAIL_INFO(rc, "LE_load_DBEnv(instance, properties, workspace)", workspace_property);
      return nullptr;
    }
  }
  return *slot;
}

// Maps a request number to its record: 0 gives NormalRequest, 1 gives IntsecRequest[0], 2 gives
// IntsecRequest[1]. Other numbers give null, as do 1 and 2 when SupportIntersections is off, so
// callers test the result before using it.
Request* request_of(TableACGCfg* cfg, int request) {
  if (request == 0) return cfg->NormalRequest;
  if ((request == 1 || request == 2) && cfg->SupportIntersections) return cfg->IntsecRequest[request - 1];
  return nullptr;
}

}  // namespace

LE_INSTANCE* TableACGCfg_get_instance(TableACGCfg* cfg) { return cfg->LeInstance; }
int TableACGCfg_get_num_properties(TableACGCfg* cfg) { return cfg->NumProperties; }
LE_PROPERTY** TableACGCfg_get_properties(TableACGCfg* cfg) { return cfg->Properties; }
List* TableACGCfg_get_vars(TableACGCfg* cfg) { return cfg->Vars; }
// The address points into the configuration record, so it holds only as long as cfg does.
const ExprCfg* TableACGCfg_get_expr_cfg(TableACGCfg* cfg) { return &cfg->ExprCfg; }
IDBEnv* TableACGCfg_get_db_env(TableACGCfg* cfg) { return loaded_env(cfg, &cfg->DBEnv, "RD.WorkspaceString"); }
// Hands out the address of the field, not the list, so a caller that stores a new list through it
// changes the configuration directly.
List** TableACGCfg_idx_builders_slot(TableACGCfg* cfg) { return &cfg->IdxTableBuilders; }
ZOLK_LIB* TableACGCfg_get_zolk_lib(TableACGCfg* cfg) { return cfg->ZolkLib; }
List* TableACGCfg_get_normal_mfields(TableACGCfg* cfg) {
  return cfg->NormalRequest != nullptr ? cfg->NormalRequest->MFields : nullptr;
}
int TableACGCfg_get_normal_query_count(TableACGCfg* cfg) { return TableACGCfg_get_request_query_count(cfg, 0); }
const char* TableACGCfg_get_normal_query_name(TableACGCfg* cfg, int index) {
  return TableACGCfg_get_request_query_name(cfg, 0, index);
}
int TableACGCfg_has_booster(TableACGCfg* cfg) { return cfg->HasBooster; }
IDBEnv* TableACGCfg_get_booster_db_env(TableACGCfg* cfg) {
  return loaded_env(cfg, &cfg->BoosterDBEnv, "LocatorWorkspaceString");
}
IStorage** TableACGCfg_booster_storage_slot(TableACGCfg* cfg) { return &cfg->BoosterStorage; }
List** TableACGCfg_boosters_slot(TableACGCfg* cfg) { return &cfg->Boosters; }

int TableACGCfg_get_request_query_count(TableACGCfg* cfg, int request) {
  Request* r = request_of(cfg, request);
  // An absent request counts as 0 queries, so a loop over the count simply does not run.
  return r != nullptr ? ListGetCount(r->Queries) : 0;
}
const char* TableACGCfg_get_request_query_name(TableACGCfg* cfg, int request, int index) {
  Query* q = TableACGCfg_get_request_query(cfg, request, index);
  return q != nullptr ? q->QueryName : "";
}
Query* TableACGCfg_get_request_query(TableACGCfg* cfg, int request, int index) {
  Request* r = request_of(cfg, request);
  return r != nullptr ? static_cast<Query*>(ListGet(r->Queries, index)) : nullptr;
}

// Walks the parts in list order and stops at the first whose name matches without regard to case.
// The output is nulled first, so it stays null on 1 or on a failure.
int TableACGCfg_find_booster(TableACGCfg* cfg, const char* name, IBooster** booster) {
  *booster = nullptr;
  List* boosters = cfg->Boosters;
  for (int i = 0; i < ListGetCount(boosters); ++i) {
    auto* unknown = static_cast<IUnknown*>(ListGet(boosters, i));
    IBooster* b = nullptr;
    // A successful query adds a reference: the matching part's passes to the caller, while a part
    // that does not match gives its own back before the next turn.
    int rc = unknown->vtbl->query_interface(unknown, &IID_IBooster, reinterpret_cast<void**>(&b));
    if (rc != 0) return LE_FAIL_CALL(rc, "query_interface(IID_IBooster)");
    char loaded[256] = "";
    b->vtbl->get_name(b, loaded, sizeof loaded);
    if (STRICMP(loaded, name) == 0) {
      *booster = b;
      return 0;
    }
    addrfind::release(b);
  }
  return 1;
}

// Checks the arguments that the search below uses unchecked, then turns its unrecorded 1 into a
// recorded -1. Other results pass through unchanged.
int TableACGCfg_get_booster_by_name(TableACGCfg* cfg, const char* name, IBooster** booster) {
  if (cfg == nullptr || name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && name");
  if (booster == nullptr) return LE_FAIL(LE_INVALID_POINTER, "booster");
  int rc = TableACGCfg_find_booster(cfg, name, booster);
  return rc == 1 ? LE_FAIL_INFO(-1, "a loaded part of the name", name) : rc;
}
