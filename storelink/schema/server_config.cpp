// server_config.cpp: reading the server configuration over its compiled defaults, with a range check per
// parameter, and writing it back through the insert and update routines of the table.
#include "schema/server_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/startup_read.h"
#include "core/statement.h"
#include "schema/system_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using Field = int32_t _DB_ServerConfigRecord::*;

// Chooses how apply_row treats a stored number. Only kValue is tested against the range; the other
// two accept every number and map it.
enum Kind {
  kValue,      // taken as stored when inside [min, max]
  kFlag,       // non-zero reads as 1
  kPrecision,  // 0 reads as 64
};

// One entry serves the defaults, the reading and the writing of a parameter. A null field marks a
// text parameter, which the loops must handle by name before they touch the field.
struct Param {
  const char* name;
  Field field;
  int32_t def;
  Kind kind;
  int32_t min, max;
};

constexpr int32_t kBig = 1 << 30;
// Warm sessions kept by a listener unless the instance says otherwise (bench/README.md gives the figures).
constexpr int32_t kWarmSessionsDefault = 8;
// As a minimum this switches the lower test off in apply_row; together with a maximum of INT32_MAX
// no number is refused.
constexpr int32_t kAny = INT32_MIN;

// Read order: a row sets the first parameter whose name it begins with. LOGS and TEMP are texts and are
// handled by name; MAXBUFCOUNT is the older name of MINBUFOBJECTS.
const Param kParams[] = {
    {"CONNECTIONS", &_DB_ServerConfigRecord::CONNECTIONS, 64, kValue, 1, 1000000},
    {"MINBUFSIZE", &_DB_ServerConfigRecord::MINBUFSIZE, 16384, kValue, 1, kBig},
    {"MAXBUFSIZE", &_DB_ServerConfigRecord::MAXBUFSIZE, 32768, kValue, 1, kBig},
    {"MINBUFOBJECTS", &_DB_ServerConfigRecord::MINBUFOBJECTS, 200, kValue, 1, kBig},
    {"MAXBUFCOUNT", &_DB_ServerConfigRecord::MINBUFOBJECTS, 200, kValue, 1, kBig},
    {"LOGS", nullptr, 0, kValue, 0, 0},
    {"MAXBLOBSIZE", &_DB_ServerConfigRecord::MAXBLOBSIZE, 1000000, kValue, 1, INT32_MAX},
    {"BLOBMEM", &_DB_ServerConfigRecord::BLOBMEM, 1000000, kValue, 1, INT32_MAX},
    {"AUTOCOMMIT", &_DB_ServerConfigRecord::AUTOCOMMIT, 1000, kValue, 0, INT32_MAX},
    {"MAXINITIALFEATS", &_DB_ServerConfigRecord::MAXINITIALFEATS, 10000, kValue, 0, INT32_MAX},
    {"MAXDISTINCT", &_DB_ServerConfigRecord::MAXDISTINCT, 512, kValue, 0, INT32_MAX},
    {"STREAMPOOLSIZE", &_DB_ServerConfigRecord::STREAMPOOLSIZE, 3, kValue, 1, 10000},
    {"SHAPEPTSBUFSIZE", &_DB_ServerConfigRecord::SHAPEPTSBUFSIZE, 400000, kValue, 1, kBig},
    {"ATTRBUFSIZE", &_DB_ServerConfigRecord::ATTRBUFSIZE, 50000, kValue, 1, kBig},
    {"RASTERBUFSIZE", &_DB_ServerConfigRecord::RASTERBUFSIZE, 102400, kValue, 1, kBig},
    {"MAXARRAYSIZE", &_DB_ServerConfigRecord::MAXARRAYSIZE, 100, kValue, 1, 1000000},
    {"MAXARRAYBYTES", &_DB_ServerConfigRecord::MAXARRAYBYTES, 550000, kValue, 1, kBig},
    {"MAXTIMEDIFF", &_DB_ServerConfigRecord::MAXTIMEDIFF, -1, kValue, -1, INT32_MAX},
    {"STATUS", &_DB_ServerConfigRecord::STATUS, 1, kValue, kAny, INT32_MAX},
    {"DEFAULTPRECISION", &_DB_ServerConfigRecord::DEFAULTPRECISION, 64, kPrecision, kAny, INT32_MAX},
    {"STATECACHING", &_DB_ServerConfigRecord::STATECACHING, 1, kFlag, kAny, INT32_MAX},
    {"STATEAUTOLOCKING", &_DB_ServerConfigRecord::STATEAUTOLOCKING, 0, kFlag, kAny, INT32_MAX},
    {"LAYERAUTOLOCKING", &_DB_ServerConfigRecord::LAYERAUTOLOCKING, 0, kFlag, kAny, INT32_MAX},
    {"INT64TYPES", &_DB_ServerConfigRecord::INT64TYPES, 0, kFlag, kAny, INT32_MAX},
    {"TLMINTERVAL", &_DB_ServerConfigRecord::TLMINTERVAL, 1, kValue, -1, INT32_MAX},
    {"MAXSTANDALONELOGS", &_DB_ServerConfigRecord::MAXSTANDALONELOGS, 0, kValue, 0, INT32_MAX},
    {"ALLOWSESSIONLOGFILE", &_DB_ServerConfigRecord::ALLOWSESSIONLOGFILE, 1, kValue, kAny, INT32_MAX},
    {"LOGFILEPOOLSIZE", &_DB_ServerConfigRecord::LOGFILEPOOLSIZE, 0, kValue, 0, 100000},
    {"HOLDLOGPOOLTABLES", &_DB_ServerConfigRecord::HOLDLOGPOOLTABLES, 1, kValue, kAny, INT32_MAX},
    {"TCPKEEPALIVE", &_DB_ServerConfigRecord::TCPKEEPALIVE, 0, kFlag, kAny, INT32_MAX},
    {"READONLY", &_DB_ServerConfigRecord::READONLY, 0, kFlag, kAny, INT32_MAX},
    {"TEMP", nullptr, 0, kValue, 0, 0},
    {"LARGEIDBLOCK", &_DB_ServerConfigRecord::LARGEIDBLOCK, 0, kValue, 0, kBig},
    {"SMALLIDBLOCK", &_DB_ServerConfigRecord::SMALLIDBLOCK, 16, kValue, 1, kBig},
    {"ERRLOGMODE", &_DB_ServerConfigRecord::ERRLOGMODE, 7, kValue, 0, INT32_MAX},
    {"PROCSTATS", &_DB_ServerConfigRecord::PROCSTATS, -1, kValue, -1, INT32_MAX},
    {"DISABLEAUTOREG", &_DB_ServerConfigRecord::DISABLEAUTOREG, 1, kFlag, kAny, INT32_MAX},
    {"DISABLEDC", &_DB_ServerConfigRecord::DISABLEDC, 0, kFlag, kAny, INT32_MAX},
    {"MAXGRIDSPERFEAT", &_DB_ServerConfigRecord::MAXGRIDSPERFEAT, 8000, kValue, 1, INT32_MAX},
    // Read by the listener at its start (nodhub): its pool of warm sessions.
    {"WARMSESSIONS", &_DB_ServerConfigRecord::WARMSESSIONS, kWarmSessionsDefault, kValue, 0, 64},
    {"WARMIDLESECONDS", &_DB_ServerConfigRecord::WARMIDLESECONDS, 60, kValue, 1, 86400},
};

// Write order (39 rows: the 37 of the record's clients, then the listener's two); TEMP goes as its text with
// number 0.
const char* const kWriteOrder[] = {
    "CONNECTIONS", "RASTERBUFSIZE", "MINBUFSIZE", "MAXBUFSIZE", "MINBUFOBJECTS", "MAXTIMEDIFF", "TEMP",
    "MAXBLOBSIZE", "BLOBMEM", "AUTOCOMMIT", "MAXINITIALFEATS", "MAXDISTINCT", "SHAPEPTSBUFSIZE", "ATTRBUFSIZE",
    "MAXARRAYSIZE", "MAXARRAYBYTES", "STREAMPOOLSIZE", "STATECACHING", "TCPKEEPALIVE", "READONLY", "STATUS",
    "DEFAULTPRECISION", "TLMINTERVAL", "STATEAUTOLOCKING", "LAYERAUTOLOCKING", "INT64TYPES", "MAXSTANDALONELOGS",
    "ALLOWSESSIONLOGFILE", "LOGFILEPOOLSIZE", "HOLDLOGPOOLTABLES", "LARGEIDBLOCK", "SMALLIDBLOCK", "ERRLOGMODE",
    "PROCSTATS", "DISABLEAUTOREG", "DISABLEDC", "MAXGRIDSPERFEAT", "WARMSESSIONS", "WARMIDLESECONDS"};

// Rows per fetch. The column buffers, the indicators and the block size given to the statement
// must all use this same number.
constexpr int kFetchRows = 50;
// 32 units of name and the terminating zero.
constexpr int kNameUnits = 33;
constexpr int kCharUnits = 513;

// Looks for the exact name, unlike apply_row, which accepts a longer one. The writer uses the
// result without a test, so each name in kWriteOrder except TEMP needs an entry with a field in
// kParams.
const Param* param_by_name(const char* name) {
  for (const Param& p : kParams)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

// Clears the record, then lays the compiled defaults over it. MINBUFOBJECTS is set twice, by its
// own entry and by MAXBUFCOUNT, so both entries must carry the same default or the later one wins.
void set_defaults(_DB_ServerConfigRecord* rec) {
  std::memset(rec, 0, sizeof *rec);
  for (const Param& p : kParams)
    if (p.field != nullptr) rec->*p.field = p.def;
  // TIMEOUT has no entry in kParams, so no row of the table can change it.
  rec->TIMEOUT = 10;
  // TZETMP names the temporary folder when it is set and not empty; otherwise it is /tmp. The copy
  // of /tmp relies on the cleared record for its terminating zero.
  const char* tmp = std::getenv("TZETMP");
  if (tmp != nullptr && tmp[0] != 0) TZS_utf8_to_wstr(rec->TEMP, DB_SVR_CONFIG_TEXT_UNITS, tmp);
  else
    TZS_wstrncpy(rec->TEMP, u"/tmp", DB_SVR_CONFIG_TEXT_UNITS - 1);
}

// A folder the process may create files in.
bool path_usable(const char16_t* path) {
  char narrow[4096];
  // An empty path, or one that does not convert into the buffer, counts as not usable.
  if (path == nullptr || path[0] == 0 || TZS_wstr_to_utf8(narrow, sizeof narrow, path) != 0) return false;
  struct stat st;
  // Creating a file in a folder takes both write and search permission, hence the two access bits.
  return stat(narrow, &st) == 0 && S_ISDIR(st.st_mode) && access(narrow, W_OK | X_OK) == 0;
}

// Applies one row to the record.
void apply_row(TZ_ERRLOG* log, _DB_ServerConfigRecord* rec, const char16_t* name, const char16_t* char_value,
               bool num_null, int32_t num, int validate) {
  // The first entry that the row's name begins with wins, so a row named CONNECTIONS2 would set
  // CONNECTIONS. A new parameter whose name begins with an existing one must stand before it in
  // kParams, or the shorter name catches its rows.
  for (const Param& p : kParams) {
    if (TZS_wa_strncasecmp(name, p.name, std::strlen(p.name)) != 0) continue;
    if (std::strcmp(p.name, "LOGS") == 0) {
      // The stored text of LOGS is ignored; the record gets this fixed word whatever the row
      // holds.
      TZS_wstrncpy(rec->LOGS, u"UNUSED", DB_SVR_CONFIG_TEXT_UNITS - 1);
    } else if (std::strcmp(p.name, "TEMP") == 0) {
      // Without validation a stored folder that is not empty replaces the current one. With
      // validation it does so only when the current folder, normally from TZETMP or /tmp, cannot
      // be used. The stored folder itself is not tested.
      if (char_value[0] != 0 && (!validate || !path_usable(rec->TEMP)))
        TZS_wstrncpy(rec->TEMP, char_value, DB_SVR_CONFIG_TEXT_UNITS - 1);
    } else if (!num_null) {
      if (p.kind == kFlag) {
        // Any non-zero number becomes 1, so a stored -1 or 5 turns the flag on.
        rec->*p.field = num != 0 ? 1 : 0;
      } else if (p.kind == kPrecision) {
        rec->*p.field = num == 0 ? 64 : num;
      } else if ((p.min != kAny && num < p.min) || num > p.max) {
        // Zero or negative sizes would divide by zero or size nothing later on; keep the default.
        TZS_print_tzeerr(log, 1, "server_config: %s = %d is out of range, using %d\n", p.name, int(num),
                         int(p.def));
      } else {
        // For CONNECTIONS, with a range of 1 to 1000000, the value 1000000 still gets here, while
        // 0 and 1000001 are logged and leave the field alone.
        rec->*p.field = num;
      }
    }
    // The row is used up by its first match, even if its number was null and nothing was set. A
    // name that matches no entry runs through the loop without a message.
    return;
  }
}

// The rows a session's start-up read with its first call (startup_read.h), applied as the read below applies its
// own; false when there are none.
bool apply_startup_read(_DB_InstanceRecord* conn, int validate, _DB_ServerConfigRecord* rec) {
  std::vector<DB_StartupConfigRow> rows;
  int layers = 0;
  // On false the record still holds the plain defaults, and the caller goes on to query the table
  // itself.
  if (!db_startup_take_config(conn, &rows, &layers)) return false;
  for (const DB_StartupConfigRow& row : rows) {
    // The same widths as the fetch buffers of the table read, so names are cut at 32 units and
    // texts at 512 by either way in.
    char16_t name[kNameUnits] = {0}, value[kCharUnits] = {0};
    TZS_wstrncpy(name, row.name.c_str(), kNameUnits - 1);
    // A null text stays the empty string from the zeroed buffer, which apply_row takes as no
    // folder given.
    if (!row.text_null) TZS_wstrncpy(value, row.text.c_str(), kCharUnits - 1);
    TZS_RemoveSpaces(value);
    apply_row(conn->errlog, rec, name, value, row.num_null, row.num, validate);
  }
  // Rounds the layer count down to a multiple of five and adds ten: 23 layers give 23 - 3 + 10 =
  // 30, and none give 10. The cache therefore has room for 6 to 10 layers more than were counted.
  rec->layer_cache_size = layers - (layers % 5) + 10;
  return true;
}

// Fills the record in layers: defaults first, then either the rows the start-up read already
// fetched or a query of its own. A parameter without a row keeps its default. On an error the
// record may be partly filled, so the status must be checked before it is used.
int S_read_svr_config_table(_DB_InstanceRecord* conn, int validate, _DB_ServerConfigRecord* rec) {
  set_defaults(rec);
  if (apply_startup_read(conn, validate, rec)) return 0;
  // Column-wise buffers for one block of rows: row r has its name at r * 33 and its text at r *
  // 513, so the name of row 2 starts at unit 66. They are declared outside the statement's block
  // because the statement writes into them until it ends.
  std::vector<char16_t> names(size_t(kFetchRows) * kNameUnits), chars(size_t(kFetchRows) * kCharUnits);
  std::vector<int32_t> nums(kFetchRows), layer_counts(kFetchRows);
  std::vector<SQLLEN> name_ind(kFetchRows), char_ind(kFetchRows), num_ind(kFetchRows), layer_ind(kFetchRows);
  int fetch_status = 0;
  int layers = -1;  // the layer count that came with the rows; -1 when none came (an empty table)
  {
    db::Statement st(conn);
    // The layer count that sizes the layer cache rides with the rows: one round trip, read whole, at every
    // session start. It counts tze.layers alone, as the layer count does while auto-registration is marked off.
    st.prepare(u"SELECT prop_name, char_prop_value, num_prop_value, (SELECT count(*)::int FROM tze.layers) "
               u"FROM tze.server_config");
    st.few_rows();
    // The widths are given in bytes, two for each UTF-16 unit, and include the terminating zero.
    st.define(SQL_C_WCHAR, names.data(), kNameUnits * 2, name_ind.data());
    st.define(SQL_C_WCHAR, chars.data(), kCharUnits * 2, char_ind.data());
    st.define(SQL_C_SLONG, nums.data(), 0, num_ind.data());
    st.define(SQL_C_SLONG, layer_counts.data(), 0, layer_ind.data());
    int status = st.execute_rows(kFetchRows);
    if (status != 0) {
      const _DB_CliRecord* failed = st.record();
      TZS_print_tzeerr(conn->errlog, 1, "S_read_svr_config_table: %d, %U\nS_read_svr_config_table: %U\n",
                       failed->native_code, failed->sqlstate, failed->message);
      // A missing table keeps its own status so that a caller can tell it from other failures;
      // those all become TZE_DBMS_ERROR, with the details in the log line above.
      return status == TZE_TABLE_NOEXIST ? status : TZE_DBMS_ERROR;
    }
    while ((fetch_status = st.fetch()) == 0) {
      int rows = st.rows();
      for (int r = 0; r < rows; ++r) {
        // The subquery gives the same count in each row, so the first one that is not null is
        // enough.
        if (layers < 0 && layer_ind[r] != SQL_NULL_DATA) layers = layer_counts[r];
        // Without a name there is no parameter to match, and the name buffer may still hold the
        // text of an earlier block.
        if (name_ind[r] == SQL_NULL_DATA) continue;
        char16_t* cv = &chars[size_t(r) * kCharUnits];
        // For a null column the driver sets only the indicator. Without this line the text that
        // the previous block left in this row would be applied.
        if (char_ind[r] == SQL_NULL_DATA) cv[0] = 0;
        TZS_RemoveSpaces(cv);
        apply_row(conn->errlog, rec, &names[size_t(r) * kNameUnits], cv, num_ind[r] == SQL_NULL_DATA, nums[r], validate);
      }
      // A block that is not full is the last one, so a second fetch is saved: the 39 rows written
      // below fit into one block of 50. The status then stays 0, which the final return accepts
      // just like TZE_FINISHED.
      if (rows < kFetchRows) break;
    }
  }

  // The layer count sees only tze.layers while auto-registration is marked off.
  int count = layers;
  int count_status = 0;
  // An empty table returns no row and so no count, which leaves -1 here and calls for a separate
  // question. The flag is changed for that call alone and put back before its status is looked at,
  // so a failure cannot leave it set.
  if (count < 0) {
    int saved = conn->auto_registration_off;
    conn->auto_registration_off = 1;
    count = 0;
    count_status = db_hook_get_layer_count(conn, &count);
    conn->auto_registration_off = saved;
  }
  if (count_status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "Error %d in getting layer count for instance.\n", count_status);
    return count_status;
  }
  // The same rounding as in apply_startup_read; the two must stay alike, or the cache size would
  // depend on how the rows arrived.
  rec->layer_cache_size = count - (count % 5) + 10;
  // Reaching the end of the rows is success; any other fetch status goes to the caller, though
  // rows read before it have already been applied.
  return fetch_status == 0 || fetch_status == TZE_FINISHED ? 0 : fetch_status;
}

// Names the parameter and the values that failed, for a caller who asked for it; a null err is
// allowed. Clearing the structure first supplies the terminating zeros for the copies below.
void fill_error(_DB_ServerConfigError* err, const char* name, const char16_t* char_value, int num) {
  if (err == nullptr) return;
  std::memset(err, 0, sizeof *err);
  TZS_WCharsFromAChars(err->name, name, 32);
  if (char_value != nullptr) TZS_wstrncpy(err->char_value, char_value, DB_SVR_CONFIG_TEXT_UNITS - 1);
  err->num_value = num;
}

// One routine call; values bound. Returns 0, the mapped routine result, or the CLI's code.
int S_bind_execute(_DB_InstanceRecord* conn, const char16_t* sql, const char16_t* routine, const char* name,
                   const char16_t* char_value, int32_t num, _DB_ServerConfigError* err) {
  char16_t value[kCharUnits] = {0};
  if (char_value != nullptr) TZS_wstrncpy(value, char_value, kCharUnits - 1);
  db::Statement st(conn);
  st.prepare(sql);
  // An empty text is passed as a null pointer, not as an empty string. The numeric parameters,
  // which come without a text, take the same way.
  st.bind(db_widen(name)).bind(value[0] != 0 ? value : nullptr).bind(int32_t(num));
  // Failure can come in two ways: the call itself fails and its status is returned here, or the
  // call works and the routine's own result below is not 0.
  int status = st.fetch_one();
  if (status != 0) {
    fill_error(err, name, char_value, num);
    return status;
  }
  int32_t result = st.int32(1);
  if (result == 0) return 0;
  int code;
  // Results from -20998 to -20001 carry one of this layer's codes shifted by 20000, so -20037
  // becomes -37. The native code is cleared then, because the database itself reported nothing.
  // Any other result is kept as the native code under TZE_DBMS_ERROR.
  if (result < -20000 && result > -20999) {
    code = result + 20000;
    conn->xerr.native_code = 0;
  } else {
    code = TZE_DBMS_ERROR;
    conn->xerr.native_code = result;
  }
  conn->xerr.code = code;
  std::u16string msg = u"Error executing stored procedure ";
  msg += routine;
  TZS_wstrncpy(conn->xerr.message, msg.c_str(), DB_MESSAGE_LEN - 1);
  conn->xerr.message[DB_MESSAGE_LEN - 1] = 0;
  fill_error(err, name, char_value, num);
  return code;
}

// Writes every parameter of kWriteOrder, trying an insert first and an update when that does not
// answer 0. It stops at the first parameter for which both fail, with err describing the update.
// The rows written before that are not committed here and are left to the caller's transaction.
int db_insert_server_config_table(_DB_InstanceRecord* conn, _DB_ServerConfigRecord* rec, _DB_ServerConfigError* err) {
  for (const char* name : kWriteOrder) {
    const char16_t* char_value = nullptr;
    int32_t num = 0;
    if (std::strcmp(name, "TEMP") == 0) {
      char_value = rec->TEMP;
    } else {
      const Param* p = param_by_name(name);
      // A precision of 0 is written as 64, matching what the read makes of it. This changes the
      // caller's record too.
      if (std::strcmp(name, "DEFAULTPRECISION") == 0 && rec->DEFAULTPRECISION == 0) rec->DEFAULTPRECISION = 64;
      num = rec->*p->field;
    }
    int status = S_bind_execute(conn, u"SELECT * FROM tze.insert_server_config(?, ?, ?)", u"insert_server_config",
                                name, char_value, num, err);
    if (status != 0)
      status = S_bind_execute(conn, u"SELECT * FROM tze.update_server_config(?, ?, ?)", u"update_server_config",
                              name, char_value, num, err);
    if (status != 0) return status;
  }
  // An insert that failed before a successful update has left its values in err, so it is cleared
  // once all the rows are written.
  if (err != nullptr) std::memset(err, 0, sizeof *err);
  db_hook_update_logfile_pool(conn, rec->LOGFILEPOOLSIZE);  // a pool that cannot follow yet is tried again later
  // The loop commits nothing itself, so the rows become lasting here, after the last one.
  return db_commit_ddlsql(conn);
}

// Asks for the three columns that the read selects, so a table of that name with other columns
// does not pass.
int catalogue_test(_DB_InstanceRecord* conn) {
  return db_schema_table_has_columns(conn, u"tze.server_config", {u"prop_name", u"char_prop_value", u"num_prop_value"});
}

// Counts the rows of one name and, when delete_flag is set and there are some, deletes them and commits.
int S_check_svr_config_para_exist(_DB_InstanceRecord* conn, const char16_t* row_name, int delete_flag, int* found) {
  *found = 0;
  char16_t name[kNameUnits] = {0};
  TZS_wstrncpy(name, row_name, kNameUnits - 1);
  db::Statement count(conn);
  count.prepare(u"SELECT count(*) FROM tze.server_config WHERE prop_name = ?");
  count.bind(name);
  int status = count.fetch_one();
  // The answer is then an error with found still 0, so a caller must look at the status before it
  // trusts found.
  if (status != 0) return TZE_DBMS_ERROR;
  *found = count.int64(1) != 0;
  // From here on found stays set even if the delete fails; it tells what was there before the
  // call, not what is left.
  if (!*found || !delete_flag) return 0;
  db::Statement drop(conn);
  drop.prepare(u"DELETE FROM tze.server_config WHERE prop_name = ?");
  drop.bind(name);
  status = drop.execute();
  if (status != 0) return status;
  // Committed at once, which also makes lasting whatever else the connection's open transaction
  // holds.
  return db_commit_ddlsql(conn);
}

}  // namespace

extern "C" {

// The whole record is overwritten, starting with the defaults, so nothing the caller put into it
// beforehand survives.
int DB_server_config_read(_DB_InstanceRecord* conn, int validate, _DB_ServerConfigRecord* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  return S_read_svr_config_table(conn, validate, rec);
}

void db_server_config_defaults(_DB_ServerConfigRecord* rec) {
  if (rec != nullptr) set_defaults(rec);
}

// Sets one parameter from text in a record that is already filled, without touching the database.
// An unknown name is refused here, while the table read passes over such rows in silence.
int db_server_config_apply(_DB_ServerConfigRecord* rec, const char* name, const char* value, TZ_ERRLOG* log) {
  if (rec == nullptr || name == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  char16_t wide_name[64], wide_value[DB_SVR_CONFIG_TEXT_UNITS];
  if (TZS_utf8_to_wstr(wide_name, 64, name) != 0 || TZS_utf8_to_wstr(wide_value, DB_SVR_CONFIG_TEXT_UNITS, value) != 0)
    return TZE_INVALID_PARAM_VALUE;
  bool known = false;
  // The same prefix test as in apply_row, so a name accepted here is sure to find its entry there.
  for (const Param& p : kParams)
    if (TZS_wa_strncasecmp(wide_name, p.name, std::strlen(p.name)) == 0) known = true;
  if (!known) return TZE_INVALID_PARAM_VALUE;
  char* end = nullptr;
  long num = std::strtol(value, &end, 10);
  // The whole text has to be a number: an empty text and 12x both fail. The range test comes
  // before the cast, because a long can be wider than 32 bits.
  bool is_number = end != value && *end == 0 && num >= INT32_MIN && num <= INT32_MAX;
  // A text that is no number goes on as a null number, so TEMP can take it while a numeric
  // parameter keeps its value. With validation off, a given TEMP replaces the current folder even
  // when that one is usable.
  apply_row(log, rec, wide_name, wide_value, !is_number, int32_t(is_number ? num : 0), 0);
  return 0;
}

int DB_instance_svr_config_table_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = catalogue_test(conn);
  // Ends the transaction that the catalogue query opened, which could otherwise hold off a later
  // drop of the table. A failed test keeps its own status and commits nothing.
  if (status == 0) status = db_commit_ddlsql(conn);
  return status;
}

int DB_instance_svr_config_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_logged_table(
      conn, "DB_instance_svr_config_tables_create", DB_SYSTAB_SERVER_CONFIG, storage,
      "DB_instance_svr_config_tables_create()::\n\t                     Error creating server config table: %d\n",
      "DB_instance_svr_config_tables_create()::\n\t          Error GRANT permission on server_config table to "
      "PUBLIC: %d\n");
}

// Writes the record as it stands, without a range check. The record is not const because a zero
// precision in it is changed to 64.
int DB_instance_load_svr_config_table(_DB_InstanceRecord* conn, _DB_ServerConfigRecord* rec,
                                      _DB_ServerConfigError* err) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  return db_insert_server_config_table(conn, rec, err);
}

// Brings an older configuration up to date. The SESSIONLOGPOOLSIZE row marks one: if it is there
// it is deleted, and the whole configuration is read and written back. Without that row nothing is
// changed and the answer is 0.
int DB_svr_config_table_migrate(_DB_InstanceRecord* conn, _DB_ServerConfigError* err) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int found = 0;
  int status = S_check_svr_config_para_exist(conn, u"SESSIONLOGPOOLSIZE", 1, &found);
  // A failed test counts as "present": the configuration is then rewritten, which is always safe.
  if (status == 0 && !found) return 0;
  auto* rec = static_cast<_DB_ServerConfigRecord*>(std::calloc(1, sizeof(_DB_ServerConfigRecord)));
  if (rec == nullptr) return TZE_OUT_OF_SVMEM;
  // Reading with validation replaces numbers that are out of range and fills in parameters that
  // have no row, so the write below stores a complete set.
  status = DB_server_config_read(conn, 1, rec);
  if (status == 0) status = DB_instance_load_svr_config_table(conn, rec, err);
  // Reached whether the read and the write worked or not, so the record is released on each path
  // after its allocation.
  std::free(rec);
  return status;
}

}  // extern "C"
