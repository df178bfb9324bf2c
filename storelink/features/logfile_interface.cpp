// logfile_interface.cpp: the lookups of log files by name, data id, owner, table and descriptor, and the
// names of new temporary log files. Built on logfile_common.cpp (logfile_internal.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

// A lookup's records as the array its caller frees with free() (null when there are none).
int hand_out(const std::vector<_TZ_LogInfo>& recs, _TZ_LogInfo** out, int* count) {
  // The list lookups set null and 0 before they come here, so an empty result leaves exactly that
  // and still returns 0.
  if (recs.empty()) return 0;
  *out = static_cast<_TZ_LogInfo*>(std::malloc(recs.size() * sizeof(_TZ_LogInfo)));
  if (*out == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*out, recs.data(), recs.size() * sizeof(_TZ_LogInfo));
  *count = int(recs.size());
  return 0;
}

}  // namespace

extern "C" {

// Builds a name from the session id and a per-connection counter; it creates nothing and does not
// look for an existing log file. out must have room for TZ_LOGNAME_LEN units.
int DB_log_make_name(_DB_InstanceRecord* conn, char16_t* out) {
  db_clear_tze_error(conn);
  // The state exists only between the start of log files and DB_log_end, so this check has to come
  // before lf_state is used.
  if (int st = lf_ready(conn)) return st;
  if (out == nullptr) return TZE_INVALID_POINTER;
  _DB_LogfileState* s = lf_state(conn);
  char b[64];
  // The id is padded to at least eight digits: session 17 with counter 0 gives XX00000017_0, and
  // the next call XX00000017_1.
  std::snprintf(b, sizeof b, "XX%.8d_%d", s->session_id, s->name_counter++);
  // A lower-case owner keeps the single quotes it always had; a name that needs them goes double-quoted.
  std::u16string user = lf_current_user(conn);
  // Parsing folds a single-quoted owner, so 'Gis_X' would come back as gis_x; double quotes keep
  // the exact name.
  std::u16string owner = db_owner_needs_quotes(user.c_str()) ? db_name_client(user) : u"'" + user + u"'";
  std::u16string n = owner + u"." + std::u16string(b, b + std::strlen(b));
  lf_copy(out, TZ_LOGNAME_LEN, n);
  return 0;
}

// Searches the open-log cache before the catalogue, because log files in pool or temporary tables
// have no catalogue row. DB_log_create takes TZE_LOG_NOEXIST from here to mean that the name is
// free.
int DB_log_get_by_name(_DB_InstanceRecord* conn, const char16_t* name, _TZ_LogInfo* out) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (name == nullptr || name[0] == 0 || out == nullptr) return TZE_INVALID_PARAM_VALUE;
  LfName n;
  if (lf_parse_name(conn, name, u"", &n) != 0) return TZE_INVALID_PARAM_VALUE;
  if (_DB_LogfileCacheRecord* e = lf_cache_by_name(conn, n, false)) {
    *out = e->record;
    return 0;
  }
  // A deleted temporary log file keeps its catalogue row only for reuse by the next one.
  if (lf_cache_by_name(conn, n, true) != nullptr) return TZE_LOG_NOEXIST;
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, n.owner, u"logfile_name = ?", {lf_text(n.name)}, &recs);
  // An owner without a catalogue has no such log file; other failures keep their own code.
  if (st == TZE_TABLE_NOEXIST) return TZE_LOG_NOEXIST;
  if (st != 0) return st;
  if (recs.empty()) return TZE_LOG_NOEXIST;
  *out = recs[0];
  return 0;
}

// Takes the first live cache entry with this id, else looks in the current user's catalogue alone.
// Uncatalogued log files, whose ids count down from 2147483646, can be found only in the cache.
int db_log_get_by_data_id(_DB_InstanceRecord* conn, int data_id, _TZ_LogInfo* out) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (data_id <= 0 || out == nullptr) return TZE_INVALID_PARAM_VALUE;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (!e->deleted && e->record.logfile_data_id == data_id) {
      *out = e->record;
      return 0;
    }
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, lf_current_user(conn), u"logfile_data_id = ?", {lf_int(data_id)}, &recs);
  if (st == TZE_TABLE_NOEXIST || (st == 0 && recs.empty())) return TZE_LOG_NOEXIST;
  if (st != 0) return st;
  *out = recs[0];
  return 0;
}

int DB_log_get_by_owner(_DB_InstanceRecord* conn, const char16_t* owner, _TZ_LogInfo** out, int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (out == nullptr || count == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  *count = 0;
  // The exact name is needed because the cache scan below compares owners with regard to case.
  std::u16string o = owner != nullptr && owner[0] != 0 ? lf_owner_from_client(owner) : lf_current_user(conn);
  if (o.empty()) return TZE_INVALID_PARAM_VALUE;
  std::vector<_TZ_LogInfo> recs;
  // Keeps rows whose flag bits 16 and 32 are both clear: 65 / 16 = 4 and 4 % 4 = 0 passes, while
  // 17 / 16 = 1 does not.
  int st = lf_catalog_query(conn, o, u"(flags / 16) % 4 = 0", {}, &recs);
  // A missing catalogue is no error here, since the cache may still hold log files of this owner.
  if (st == TZE_TABLE_NOEXIST) st = 0;
  if (st != 0) return st;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (!e->deleted && lf_record_owner(conn, e->record) == o) recs.push_back(e->record);
  return hand_out(recs, out, count);
}

// Matches by registration id, not by the table's spelling. owner chooses whose log-file catalogue
// is read; it does not qualify table.
int DB_log_get_by_table(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table, _TZ_LogInfo** out,
                        int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (table == nullptr || table[0] == 0 || out == nullptr || count == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  *count = 0;
  std::u16string o = owner != nullptr && owner[0] != 0 ? lf_owner_from_client(owner) : lf_current_user(conn);
  if (o.empty()) return TZE_INVALID_PARAM_VALUE;
  _TZ_Registration reg{};
  // An unknown table ends the lookup with the registration's error code, the outputs already null
  // and 0.
  if (int st = lf_registration_by_name(conn, table, &reg)) return st;
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, o, u"registration_id = ?", {lf_int(reg.registration_id)}, &recs);
  if (st == TZE_TABLE_NOEXIST) st = 0;
  if (st != 0) return st;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (!e->deleted && e->record.registration_id == reg.registration_id) recs.push_back(e->record);
  return hand_out(recs, out, count);
}

int DB_log_get_by_fdes(_DB_InstanceRecord* conn, int descriptor, _TZ_LogInfo* out) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  // Cache entries start zero-filled, so 0 is refused before it can match one that has no
  // descriptor.
  if (descriptor == 0) return TZE_LOG_NOT_OPEN;
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  _DB_LogfileCacheRecord* e = lf_cache_by_descriptor(conn, descriptor);
  if (e == nullptr) return TZE_LOG_NOT_OPEN;
  *out = e->record;
  return 0;
}

}  // extern "C"
