// own_schema.cpp: the look that tells whether a login's own schema is to be made, and the refusal's words.
#include "catalog/own_schema.h"

#include <string>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// Returns 1 when the caller is to create the schema, 0 when there is nothing to do, and an error
// code otherwise; it creates nothing itself. One SELECT fetches all the facts, and the refusal
// goes both to the log and into the connection's extended error.
int db_own_schema_wanted(_DB_InstanceRecord* conn, db::On on, const char16_t* owner, const char* what) {
  db::Statement st(conn, on);
  st.few_rows();
  int status = st.prepare(
      u"SELECT (SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = ?)::integer, (current_user = ?)::integer, "
      u"has_database_privilege(current_database(), 'CREATE')::integer, current_database()");
  // The owner fills both placeholders: the schema name looked up and the comparison with
  // current_user.
  if (status == 0) status = st.bind(owner).bind(owner).execute();
  if (status == 0) status = st.fetch();
  if (status != 0) return status == TZE_FINISHED ? 0 : status;
  const bool missing = st.int32(1) == 0, own = st.int32(2) == 1, may_create = st.int32(3) == 1;
  const std::u16string database = st.text(4);
  // Tested before the privilege, so a login without CREATE is refused only when its own schema is
  // missing.
  if (!missing || !own) return 0;
  if (may_create) return 1;
  const std::u16string schema = db_sql_quote(owner);
  const std::u16string words = u"Schema " + schema + u", where the tables of login " + schema +
                               u" go, does not exist and the login may not create it: the administrator runs "
                               u"CREATE SCHEMA " + schema + u" AUTHORIZATION " + schema +
                               u", or grants the login CREATE ON DATABASE \"" + database + u"\".";
  TZS_print_tzeerr(conn->errlog, 1, "%s: %U\n", what, words.c_str());
  // Clearing comes first, since it would wipe the code and message set below.
  db_clear_xerr(&conn->xerr);
  conn->xerr.code = TZE_NO_PERMISSIONS;
  TZS_wstrncpy(conn->xerr.message, words.c_str(), int(sizeof conn->xerr.message / sizeof(char16_t)) - 1);
  return TZE_NO_PERMISSIONS;
}
