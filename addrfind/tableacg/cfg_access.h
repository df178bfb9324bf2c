// cfg_access.h: what the derived-table, locator-index and calculated/standardizing engines read of a locator
// configuration, in one place, so that those files do not depend on the configuration record's layout.
#pragma once

#include "locator/match_keys.h"
#include "placecore/le_interfaces.h"
#include "tableacg/expr.h"
#include "tableacg/table_acg.h"

struct IdxTableBuilder;

LE_INSTANCE* TableACGCfg_get_instance(TableACGCfg* cfg);
int TableACGCfg_get_num_properties(TableACGCfg* cfg);
LE_PROPERTY** TableACGCfg_get_properties(TableACGCfg* cfg);
// The variables in declaration order (CfgVar*).
List* TableACGCfg_get_vars(TableACGCfg* cfg);
const ExprCfg* TableACGCfg_get_expr_cfg(TableACGCfg* cfg);
// The reference-data environment, loaded from "RD.WorkspaceString" when it is not yet. Null on failure (recorded).
IDBEnv* TableACGCfg_get_db_env(TableACGCfg* cfg);
// The slot of the index-table builders (IdxTableBuilder*), made by the build of a locator without locator index.
List** TableACGCfg_idx_builders_slot(TableACGCfg* cfg);
ZOLK_LIB* TableACGCfg_get_zolk_lib(TableACGCfg* cfg);
// The match fields of the address request (MField*), and its queries' names in order.
List* TableACGCfg_get_normal_mfields(TableACGCfg* cfg);
int TableACGCfg_get_normal_query_count(TableACGCfg* cfg);
const char* TableACGCfg_get_normal_query_name(TableACGCfg* cfg, int index);
// Locator index: whether the properties declare one; the environment of the locator storage (loaded from
// "LocatorWorkspaceString" when it is not yet; null on failure, recorded); the slots of the open storage (one
// reference) and of the loaded parts (IBooster*, made by the parts' loader).
int TableACGCfg_has_booster(TableACGCfg* cfg);
IDBEnv* TableACGCfg_get_booster_db_env(TableACGCfg* cfg);
IStorage** TableACGCfg_booster_storage_slot(TableACGCfg* cfg);
List** TableACGCfg_boosters_slot(TableACGCfg* cfg);
// A loaded part of the name (a reference the caller releases): 0, 1 when no loaded part has the name, or the
// interface query's failure (recorded).
int TableACGCfg_find_booster(TableACGCfg* cfg, const char* name, IBooster** booster);
// The same, with no part of the name a failure: 0, -1 (recorded), -65, -66.
int TableACGCfg_get_booster_by_name(TableACGCfg* cfg, const char* name, IBooster** booster);
// Requests: 0 the address request, 1 and 2 the left and right intersection requests (no queries without
// intersections). A request's query by position (null when there is none; the configuration's).
int TableACGCfg_get_request_query_count(TableACGCfg* cfg, int request);
const char* TableACGCfg_get_request_query_name(TableACGCfg* cfg, int request, int index);
Query* TableACGCfg_get_request_query(TableACGCfg* cfg, int request, int index);
