// admin_connection.cpp: the administration connection every entry point opens, the administration lock, and
// the two printers of errors to the caller's log.
// A connection is opened for the DBMS kind this build serves; the password goes to the open and nowhere else.
#include "admin/admin_connection.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/statement.h"
#include "instance/instance.h"
#include "instance/instance_checks.h"
#include "svrsys/codepage.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The kind name of this build's DBMS; the kinds of other servers open nothing.
constexpr const char* kDbmsKind = "postgresql";
// Key of the administration lock (a session-level advisory lock of the instance's database): 'TZAD', 0.
constexpr const char16_t* kAdminLockSql = u"SELECT pg_try_advisory_lock(1415201092, 0)::int";
constexpr const char16_t* kAdminUnlockSql = u"SELECT pg_advisory_unlock(1415201092, 0)::int";

// Case rules of Turkish and Azerbaijani would fold "i" in names differently; administration uses en_US's.
const char* connection_locale() {
  const char* id = TZS_icu_getDefaultLocaleID();
  if (id != nullptr && (std::strncmp(id, "tr", 2) == 0 || std::strncmp(id, "az", 2) == 0)) return "en_US";
  return nullptr;
}

int open_by_kind(const ADM_ConnectionArgs& a, _DB_InstanceRecord** out, TZ_ERRLOG* log) {
  if (a.dbms_kind == nullptr || a.database == nullptr || a.user == nullptr || a.password == nullptr)
    return TZE_INVALID_POINTER;
  if (strcasecmp(a.dbms_kind, kDbmsKind) != 0) {
    TZS_print_tzeerr(log, 0, "DBMS kind \"%s\" is not served here; this server runs on \"%s\".\n", a.dbms_kind,
                     kDbmsKind);
    return TZE_INVALID_PARAM_VALUE;
  }
  SV_CallbackRecord callbacks{};
  callbacks.data = const_cast<char16_t*>(a.database);
  if (a.owner_prefix != nullptr) {
    constexpr size_t units = sizeof callbacks.owner_prefix / sizeof callbacks.owner_prefix[0];
    TZS_wstrncpy(callbacks.owner_prefix, a.owner_prefix, units - 1);
  }
  callbacks.locale = connection_locale();
  // The instance is the database named, administered by the login given (the open's administration path).
  int status = DB_instance_open(0, 0, a.database, a.user, a.password, &callbacks, 0, out, log);
  if (status != 0) return status;
  return S_check_spatial_exist(*out);
}

}  // namespace

extern "C" {

void print_error(int code, const char* text, TZ_ERRLOG* log) {
  TZS_print_tzeerr(log, 0, "Error: %s (%d).\n", TZ_error_get_string(code), code);
  TZS_print_tzeerr(log, 0, "Error: %s\n", text != nullptr ? text : "");
}

void print_conn_error(_DB_InstanceRecord* conn, int code, const char* text, TZ_ERRLOG* log) {
  print_error(code, text, log);
  if (code != TZE_DBMS_ERROR || conn == nullptr) return;
  const _DB_ExtendedError& x = conn->xerr;
  if (x.message[0] != 0) {
    TZS_print_tzeerr(log, 0, "%U\n", x.message);
    if (x.detail[0] != 0) TZS_print_tzeerr(log, 0, "%U\n", x.detail);
  } else {
    TZS_print_tzeerr(log, 0, "DBMS error (%d)\n", x.native_code);
  }
}
}

void adm_print_xerr(_DB_InstanceRecord* conn, TZ_ERRLOG* log) {
  if (conn == nullptr) return;
  TZS_print_tzeerr(log, 0, "DBMS error code: %d\n%U\n%U\n", conn->xerr.native_code, conn->xerr.message,
                   conn->xerr.detail);
}

int adm_connect(const ADM_ConnectionArgs& args, _DB_InstanceRecord** out, TZ_ERRLOG* log, bool report) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  int status = S_initialize_DB_environment(&args.home, args.service);
  if (status != 0) {
    if (report) print_error(status, "Unable to set up for DBMS connection.", log);
    return status;
  }
  status = open_by_kind(args, out, log);
  if (status != 0 && report) print_conn_error(*out, status, "Unable to connect", log);
  return status;
}

std::string adm_narrow(const char16_t* s) {
  if (s == nullptr || s[0] == 0) return "";
  std::vector<char> buf(TZS_wstrlen(s) * 3 + 1);
  return TZS_wstr_to_utf8(buf.data(), buf.size(), s) == 0 ? std::string(buf.data()) : std::string();
}

int adm_check_database_encoding(_DB_InstanceRecord* conn, TZ_ERRLOG* log) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  std::string database, encoding;
  {
    db::Statement st(conn);
    st.prepare(u"SELECT current_database()::text, pg_encoding_to_char(encoding)::text FROM pg_database "
               u"WHERE datname = current_database()");
    const int status = st.fetch_one();
    if (status != 0) {
      print_conn_error(conn, TZE_DBMS_ERROR, "Unable to read the database's encoding", log);
      return TZE_DBMS_ERROR;
    }
    database = adm_narrow(st.text(1).c_str());
    encoding = adm_narrow(st.text(2).c_str());
  }
  if (encoding == "UTF8") return 0;
  TZS_print_tzeerr(log, 0,
                   "Database \"%s\" is encoded %s; the instance needs a UTF8 database: CREATE DATABASE <name> "
                   "ENCODING 'UTF8' TEMPLATE template0 (with a UTF-8 or C locale), then run setup on it.\n",
                   database.c_str(), encoding.c_str());
  return TZE_INVALID_PARAM_VALUE;
}

int adm_instance_lock(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int held = 0;
  {
    db::Statement st(conn);
    st.prepare(kAdminLockSql);
    int status = st.fetch_one();
    if (status != 0) return TZE_DBMS_ERROR;
    held = st.int32(1);
  }
  if (held == 0) return TZE_LOCK_CONFLICT;
  return DB_instance_lock(conn);
}

void adm_instance_unlock(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  db::Statement st(conn);
  st.prepare(kAdminUnlockSql);
  st.fetch_one();
}
