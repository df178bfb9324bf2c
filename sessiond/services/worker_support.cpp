// worker_support.cpp: the DBMS's name rules and the registration lookup the registration workers share.
#include "services/worker_support.h"

#include <cstring>

#include "core/db_services.h"
#include "core/dbms_properties.h"
#include "core/error_report.h"
#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "instance/instance_misc.h"
#include "schema/registration_lookup.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {

int sv_same_name(srvr_info* server, const char16_t* a, const char16_t* b) {
  return db_name_equal(server->conn, a != nullptr ? a : u"", b != nullptr ? b : u"") ? 1 : 0;
}

int sv_owner_here(srvr_info* server, const char16_t* database, const char16_t* owner) {
  if (!sv_user_is(server, owner)) return TZE_NOT_TABLE_OWNER;
  char16_t current[DB_NAME_DATABASE_LEN] = {0};
  DB_database_get_current(server->conn, current);
  if (database[0] != 0 && !sv_same_name(server, database, current)) return TZE_INVALID_DATABASE;
  return 0;
}

void sv_fold_name(srvr_info* server, char16_t* name, int units) {
  if (name == nullptr || units < 1) return;
  // A name whose client form no longer fits its field is left as it was; the writer refuses it.
  db_name_normalize(server->conn, name, size_t(units));
}

int sv_find_registration(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_table_parse_name(server->conn, table, database, owner, name);
  if (status != 0) return status;
  return SM_registration_find(server->shared, database, owner, name, reg);
}

}
