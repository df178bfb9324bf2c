// view_checks.cpp: the multiversion view of a registered table found by the view's name, and the fixed
// answers of this DBMS (see view_checks.h).
#include "catalog/view_checks.h"

#include <string>

#include "catalog_common.h"
#include "core/object_naming.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {

// A status of 0 covers both answers: table holds the registered table's name, or is empty when no
// registration has this view. Callers must look at table[0], not only at the status.
int DB_is_mv_view(_DB_InstanceRecord* conn, const char16_t* view, char16_t* table) {
  if (conn == nullptr || view == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  table[0] = 0;
  DbTableName v;
  // Resolves the name into the owner and table parts bound below, so a name given without an owner
  // is still matched by owner.
  int status = db_catalog_table(conn, view, nullptr, &v);
  if (status != 0) return status;
  char16_t registry[DB_SQL_NAME_LEN];
  db_make_registration_table_name(conn, registry);
  db::Statement st(conn);
  // Should several registrations name the same view, the one with the lowest id answers.
  st.few_rows().prepare(u"SELECT table_name FROM " + std::u16string(registry) +
                        u" WHERE imv_view_name = ? AND owner = ? ORDER BY registration_id");
  st.bind(std::u16string(v.table)).bind(std::u16string(v.owner));
  status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return status == TZE_TABLE_NOEXIST || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  const std::u16string name = db_name_client(st.text(1));
  // The comparison keeps room for the terminator: a name of exactly DB_MV_VIEW_TABLE_LEN units is
  // refused, not cut.
  if (name.size() >= size_t(DB_MV_VIEW_TABLE_LEN)) return TZE_INVALID_IDENTIFIER;
  TZS_wstrcpy(table, name.c_str());
  return 0;
}

int DB_is_first_layer(_DB_InstanceRecord*) { return 1; }

int DB_table_rebuild_index(_DB_InstanceRecord*, const char16_t*, const char16_t*, const _TZ_Registration*) {
  return TZE_NOT_IMPLEMENTED;
}
}
