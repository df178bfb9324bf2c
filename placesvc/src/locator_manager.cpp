// locator_manager.cpp: a stored locator managed through the location engine's factory operations: defined,
// deleted, refreshed, its properties validated, renamed, and a user's access granted or revoked. It gives no rows.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "ssa_plugin.h"

namespace {

// State of one call, filled by init and used by exec. The properties and info_string belong to the
// handle and go in release. The subfunction starts as LOCMGR_DEFINE, so a call with the
// LocatorInfo text alone defines a locator.
struct LocMgrSSAHandle {
  int num_properties = 0;
  LE_PROPERTY** properties = nullptr;
  int32_t subfunction = LOCMGR_DEFINE;
  char* info_string = nullptr;
  LE_INSTANCE* instance = nullptr;
};

// One record shared by all handles: describe gives out its address, so a caller must neither free
// nor change it.
TZ_COLUMN_DEF g_dummy_column[1] = {placesvc_column("Dummy", 5, 32)};

// Also used for a handle that init filled only in part, so each member must hold its null default
// or an owned value.
void release(LocMgrSSAHandle* h) {
  if (h == nullptr) return;
  LE_free_property(h->num_properties, h->properties);
  free(h->info_string);
  delete h;
}

int init(void** handle, TZ_CONNECTION*, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
         void** data, int, const TZ_COLUMN_DEF*, HxCoordRef*) {
  *handle = nullptr;
  auto* h = new (std::nothrow) LocMgrSSAHandle();
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "handle");
  h->instance = instance;
  // Input 1 is the operation.
  int rc = placesvc_locator_inputs(instance, num_inputs, input_desc, data, &h->subfunction, &h->num_properties,
                                   &h->properties);
  // Input 2 is optional here; whether it is needed depends on the operation, which exec checks.
  if (rc == 0 && num_inputs > 2) rc = get_string(&h->info_string, &input_desc[2], data[2]);
  return placesvc::hand_out(h, rc, handle, release);
}

int describe(void*, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  *num_columns = 1;
  *column_defs = g_dummy_column;
  return 0;
}

int exec(void* handle, TZ_CONNECTION*, void**, int16_t*) {
  auto* h = static_cast<LocMgrSSAHandle*>(handle);
  LE_INSTANCE* in = h->instance;
  const int n = h->num_properties;
  LE_PROPERTY** p = h->properties;
  // A missing input 2 becomes "", so the operations below never see a null text. Refresh accepts
  // the empty text, while rename, grant and revoke refuse it.
  const char* info = h->info_string != nullptr ? h->info_string : "";
  int rc = 0;
  switch (h->subfunction) {
    case LOCMGR_DEFINE: rc = LE_define_locator(in, n, p, ""); break;
    case LOCMGR_DELETE: rc = LE_delete_locator(in, n, p, ""); break;
    case LOCMGR_REFRESH: rc = LE_refresh_locator(in, n, p, info); break;
    case LOCMGR_VALIDATE: rc = LE_validate_locator_properties(in, n, p); break;
    case LOCMGR_RENAME:
    case LOCMGR_GRANT:
    case LOCMGR_REVOKE:
      // Renaming needs the new name and a grant the user it is for.
      if (info[0] == '\0') return LE_FAIL(LE_INVALID_SSA_PARAMETER, "input 2 names the new name or the user");
      // Grant and revoke share one engine call, told apart by the flag: 1 grants, 0 revokes.
      rc = h->subfunction == LOCMGR_RENAME
               ? LE_rename_locator(in, n, p, info)
               : LE_locator_grant_or_revoke_permissions(in, n, p, h->subfunction == LOCMGR_GRANT ? 1 : 0, info);
      break;
    default: return LE_FAIL(LE_INVALID_LOCMGR_SUBFUNCTION, "locator operation");
  }
  if (rc != 0) return LE_FAIL_CALL(rc, "locator operation");
  return 0;
}

// The work is done in exec, so the first fetch already reports the end; the indicator is set to
// null where one is given.
int fetch(void*, TZ_CONNECTION*, void**, int16_t* indicators) {
  if (indicators != nullptr) indicators[0] = LE_IND_NULL;
  return LE_FINISHED;
}

int get_last_error(char* buffer) {
  // The buffer must hold at least 17 bytes: 16 characters and the terminator.
  if (buffer != nullptr) strcpy(buffer, "LocMgrSSA error!");
  return 0;
}

}  // namespace

extern "C" const SSAPluginTable LocMgrSSA_functions =
    placesvc::function_table<LocMgrSSAHandle, release>(init, describe, exec, fetch, get_last_error);
