// cfg_access.cpp: the configuration's fields as the derived-table, locator-index and engine files read them.
#include "tableacg/cfg_access.h"

#include "placecore/le_objects.h"

namespace {

// An environment loaded from the workspace property when it is not loaded yet.
IDBEnv* loaded_env(TableACGCfg* cfg, IDBEnv** slot, const char* workspace_property) {
  if (*slot == nullptr) {
    int rc = LE_load_DBEnv(cfg->LeInstance, cfg->NumProperties, cfg->Properties, workspace_property, slot);
    if (rc != 0) {
      LE_FAIL_INFO(rc, "LE_load_DBEnv(instance, properties, workspace)", workspace_property);
      return nullptr;
    }
  }
  return *slot;
}

Request* request_of(TableACGCfg* cfg, int request) {
  if (request == 0) return cfg->NormalRequest;
  if ((request == 1 || request == 2) && cfg->SupportIntersections) return cfg->IntsecRequest[request - 1];
  return nullptr;
}

Query* query_of(TableACGCfg* cfg, int request, int index) {
  Request* r = request_of(cfg, request);
  return r != nullptr ? static_cast<Query*>(ListGet(r->Queries, index)) : nullptr;
}

}  // namespace

LE_INSTANCE* TableACGCfg_get_instance(TableACGCfg* cfg) { return cfg->LeInstance; }
int TableACGCfg_get_num_properties(TableACGCfg* cfg) { return cfg->NumProperties; }
LE_PROPERTY** TableACGCfg_get_properties(TableACGCfg* cfg) { return cfg->Properties; }
List* TableACGCfg_get_vars(TableACGCfg* cfg) { return cfg->Vars; }
const ExprCfg* TableACGCfg_get_expr_cfg(TableACGCfg* cfg) { return &cfg->ExprCfg; }
IDBEnv* TableACGCfg_get_db_env(TableACGCfg* cfg) { return loaded_env(cfg, &cfg->DBEnv, "RD.WorkspaceString"); }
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
  return r != nullptr ? ListGetCount(r->Queries) : 0;
}
const char* TableACGCfg_get_request_query_name(TableACGCfg* cfg, int request, int index) {
  Query* q = query_of(cfg, request, index);
  return q != nullptr ? q->QueryName : "";
}
int TableACGCfg_get_query_invariant_where(TableACGCfg* cfg, int request, int index, Buffer* out, List* tables) {
  Query* q = query_of(cfg, request, index);
  if (q == nullptr) return LE_FAIL(LE_INVALID_VALUE, "query");
  int rc = Query_build_string(q, WHERE_EXPR_TYPE_INVARIANT);
  if (rc != 0) return LE_FAIL_CALL(rc, "Query_build_string(query, WHERE_EXPR_TYPE_INVARIANT)");
  const char* where = "";
  rc = Query_get_where_string_without_AND_prefix(q, &where);
  if (rc == 0) rc = Buffer_add(out, where != nullptr ? where : "");
  if (rc != 0) return LE_FAIL_CALL(rc, "Buffer_add(out, where)");
  if (tables != nullptr) {
    rc = Query_get_list_of_where_clause_tables(q, tables);
    if (rc != 0) return LE_FAIL_CALL(rc, "Query_get_list_of_where_clause_tables(query, tables)");
  }
  return 0;
}
