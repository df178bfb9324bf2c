// dbtune_admin.cpp: listing and changing the DBTUNE keywords through their routines, loading and exporting DBTUNE
// files of the etc folder, and the upgrade of an older release's rows.
#include "schema/dbtune_admin.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/db_services.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "schema/dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kNameUnits = TZ_DBTUNE_NAME_LEN + 1;  // VARCHAR(32) and its terminator

void copy_upper(_DB_InstanceRecord* conn, char16_t (&dst)[kNameUnits], const char16_t* src) {
  TZS_wstrlcpy(dst, src, kNameUnits);
  UPPERCASE(conn, dst, kNameUnits);
}

bool empty(const char16_t* s) { return s == nullptr || s[0] == 0; }

void fill_failed(_DB_DbtuneFailedRow* failed, const char16_t* keyword, const char16_t* name, const char16_t* value) {
  if (failed == nullptr) return;
  std::memset(failed, 0, sizeof *failed);
  TZS_wstrlcpy(failed->keyword, keyword, TZ_DBTUNE_NAME_LEN);
  TZS_wstrlcpy(failed->parameter_name, name, TZ_DBTUNE_NAME_LEN);
  TZS_wstrlcpy(failed->config_string, value, TZ_DBTUNE_CONFIG_LEN);
}

// A keyword of an insertion or migration with its parameter array (compiled values, a default keyword's own
// texts) and the id index.
struct KeywordEntry {
  char16_t name[kNameUnits];
  _DB_DbtuneParam* params = nullptr;
  int* index = nullptr;
};

// _DB_DbtuneKeywordSet: each keyword once, case-blind; the arrays are freed with the set.
class KeywordSet {
 public:
  ~KeywordSet() {
    for (KeywordEntry& e : entries_) {
      db_dbtune_free(&e.params);
      std::free(e.index);
    }
  }
  KeywordEntry* find(const char16_t* keyword) {
    for (KeywordEntry& e : entries_)
      if (TZS_wstrcasecmp(e.name, keyword) == 0) return &e;
    return nullptr;
  }
  // S_add_keyword: the keyword's entry, made on first use. 0, -12.
  int add(_DB_InstanceRecord* conn, const char16_t* keyword, KeywordEntry** out) {
    if ((*out = find(keyword)) != nullptr) return 0;
    KeywordEntry e;
    copy_upper(conn, e.name, keyword);
    int status = db_dbtune_keyword_params(conn, e.name, &e.params, &e.index);
    if (status != 0) return status;
    entries_.push_back(e);
    *out = &entries_.back();
    return 0;
  }

 private:
  std::deque<KeywordEntry> entries_;  // a deque: entries are handed out by address while it grows
};

// One call of a DBTUNE routine with the values bind() binds; *result is the routine's integer answer.
// 0 or the statement's code.
template <typename Bind>
int S_routine_call(_DB_InstanceRecord* conn, const std::u16string& sql, Bind bind, int32_t* result) {
  *result = 0;
  db::Statement st(conn);
  st.prepare(sql);
  bind(st);
  int status = st.fetch_one();
  if (status == 0) *result = st.int32(1);
  return status;
}

// S_bind_execute: one call of tze.insert_dbtune / update_dbtune with the names upper-cased and every value bound.
// 0, the mapped routine result (logged, failed filled) or the statement's code.
int S_bind_execute(_DB_InstanceRecord* conn, const char* routine, const char16_t* keyword, const char16_t* name,
                   const char16_t* value, _DB_DbtuneFailedRow* failed) {
  char16_t kw[kNameUnits], param[kNameUnits];
  copy_upper(conn, kw, keyword);
  copy_upper(conn, param, name);
  int32_t result;
  int status = S_routine_call(conn, u"SELECT * FROM tze." + db_widen(routine) + u"(?, ?, ?)",
                              [&](db::Statement& st) { st.bind(kw).bind(param).bind(value); }, &result);
  if (status == 0 && result == 0) return 0;
  if (status == 0) status = db_routine_result_code(conn, result, (std::string("tze.") + routine).c_str());
  fill_failed(failed, kw, param, value);
  TZS_print_tzeerr(conn->errlog, 0, "Error inserting following data into DBTUNE table:\n\tConfig keyword: %U\n"
                   "\tParameter name: %U\n", kw, param);
  if (value != nullptr) TZS_print_tzeerr(conn->errlog, 0, "\tConfig String : %U\n", value);
  return status;
}

// S_insert_dbtuneTab_data: writes the rows of one keyword of the set. migrate: only parameters of a default keyword
// without a row (values the set marks as present are skipped). no_completion: a default keyword's unset listed
// parameters are not written. warn: each completed parameter is logged.
int S_insert_dbtuneTab_data(_DB_InstanceRecord* conn, KeywordEntry* entry, bool migrate, bool no_completion,
                            _DB_DbtuneFailedRow* failed, bool warn) {
  const _DB_DbtuneDefaultKeyword* defaults =
      no_completion ? nullptr : db_dbtune_default_keyword(db_dbtune_default_keyword_position(entry->name));
  for (int i = 0; i < DB_DBTUNE_PARAM_COUNT; ++i) {
    const _DB_DbtuneParam& p = entry->params[i];
    if (p.hidden) continue;
    const char16_t* value;
    if (p.value_set) {
      if (migrate) continue;
      value = p.value;
    } else if (p.default_set) {
      if (migrate) continue;
      value = p.default_value;
    } else {
      bool listed = false;
      for (int j = 0; defaults != nullptr && j < defaults->count && !listed; ++j) listed = defaults->params[j].id == p.id;
      if (!listed) continue;
      value = p.default_value;
      if (warn)
        TZS_print_tzeerr(conn->errlog, 0,
                         "WARNING: Config parameter \"%U\" not found in keyword \"%U\". \n\t Inserting the default "
                         "values.\n", p.name, entry->name);
    }
    if (value == nullptr) value = u"";
    if (S_bind_execute(conn, "insert_dbtune", entry->name, p.name, value, failed) == 0) continue;
    int status = S_bind_execute(conn, "update_dbtune", entry->name, p.name, value, failed);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "Error insert/update following data into DBTUNE table:\n\tConfig keyword: %U\n"
                       "\tParameter name: %U\n\tConfig String : %U\n", entry->name, p.name, value);
      db_rollback_ddlsql(conn);
      return status;
    }
  }
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  return 0;
}

// S_keywordInfo_copy_pramVals: the record's parameters into the keyword's array (DEFAULTS values for the keyword
// DEFAULTS). Storage clauses are checked before anything is written. 0, -472 (failed filled), -12.
int S_keywordInfo_copy_pramVals(_DB_InstanceRecord* conn, const _TZ_DbtuneKeywordInfo& record, KeywordEntry* entry,
                                _DB_DbtuneFailedRow* failed) {
  bool is_defaults = TZS_wa_strcasecmp(entry->name, "DEFAULTS") == 0;
  for (int j = 0; j < record.param_count && record.params != nullptr; ++j) {
    const _TZ_DbtuneParamInfo& given = record.params[j];
    int pos = db_dbtune_find_param(entry->params, given.parameter_name);
    if (pos < 0) continue;  // not one of the 46
    _DB_DbtuneParam& p = entry->params[pos];
    const char16_t* text = given.config_string != nullptr ? given.config_string : u"";
    if (TZS_dbtune_is_storage_parameter(p.name)) {
      char why[160] = {0};
      if (TZS_dbtune_check_storage_clause(text, why, sizeof why) != 0) {
        TZS_print_tzeerr(conn->errlog, 1, "DBTUNE keyword %U, parameter %U refused: %s\n", entry->name, p.name, why);
        fill_failed(failed, entry->name, p.name, text);
        return TZE_DBTUNE_INVALID_STORAGE;
      }
    }
    char16_t* copy = TZS_wstrdup(text);
    if (copy == nullptr) return TZE_OUT_OF_SVMEM;
    char16_t*& slot = is_defaults ? p.default_value : p.value;
    std::free(slot);
    slot = copy;
    (is_defaults ? p.default_set : p.value_set) = 1;
  }
  return 0;
}

// Writes the default keywords the set does not hold yet, in table order, completed from their compiled values.
int S_add_missing_default_keywords(_DB_InstanceRecord* conn, KeywordSet& set, bool migrate, bool warn,
                                   _DB_DbtuneFailedRow* failed) {
  for (int k = 0; k < DB_DBTUNE_DEFAULT_KEYWORD_COUNT; ++k) {
    std::u16string name = db_widen(db_dbtune_default_keyword(k)->keyword);
    if (set.find(name.c_str()) != nullptr) continue;
    KeywordEntry* entry = nullptr;
    int status = set.add(conn, name.c_str(), &entry);
    if (status == 0) status = S_insert_dbtuneTab_data(conn, entry, migrate, false, failed, warn);
    if (status != 0) return status;
  }
  return 0;
}

// Path of a file the client names inside $TZEHOME/etc. 0, -66 (not a plain file name), -95 (logged).
int S_dbtune_file_path(_DB_InstanceRecord* conn, const char16_t* file_name, std::string* path) {
  if (empty(file_name) || file_name[0] == u'~' || TZS_wstrcmp(file_name, u".") == 0 ||
      TZS_wstrcmp(file_name, u"..") == 0)
    return TZE_INVALID_PARAM_VALUE;
  for (const char16_t* c = file_name; *c != 0; ++c)
    if (*c == u'/') return TZE_INVALID_PARAM_VALUE;
  char* name = nullptr;
  if (TZS_wstr_to_utf8_alloc(file_name, 0, &name) != 0) return TZE_INVALID_PARAM_VALUE;
  char home[4096];
  if (get_home_path(home, sizeof home) != 0) {
    std::free(name);
    TZS_print_tzeerr(conn->errlog, 0, "WARNING: TZEHOME environment variable not found.\n");
    return TZE_NO_TZEHOME;
  }
  *path = std::string(home) + "/" + "etc" + "/" + name;
  std::free(name);
  return 0;
}

// Reads the DBTUNE file file_name of the etc folder into *list, *count. 0, or -66 / -95 (*path left empty), or the
// reader's code (*path names the file).
int S_read_dbtune_file(_DB_InstanceRecord* conn, const char16_t* file_name, std::string* path,
                       _TZ_DbtuneKeywordInfo*** list, int* count) {
  *list = nullptr;
  *count = 0;
  std::string resolved;
  int status = S_dbtune_file_path(conn, file_name, &resolved);
  if (status != 0) return status;
  *path = resolved;
  status = TZS_dbtuneinfo_read_file(list, count, path->c_str(), conn->errlog);
  return status == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : status;
}

// Inserts a file's keywords (the records of list) with change flag 0.
int S_insert_list(_DB_InstanceRecord* conn, _TZ_DbtuneKeywordInfo** list, int count, _DB_DbtuneFailedRow* failed) {
  // The insertion takes the records laid one after another, as the list block holds them.
  return DB_dbtune_insert(conn, count > 0 ? list[0] : nullptr, count, 0, failed);
}

}  // namespace

int db_dbtune_file_path(_DB_InstanceRecord* conn, const char16_t* file_name, std::string* path) {
  if (conn == nullptr || path == nullptr) return TZE_INVALID_POINTER;
  return S_dbtune_file_path(conn, file_name, path);
}

extern "C" {

int DB_dbtune_get_list(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* parameter,
                       _TZ_DbtuneKeywordInfo*** list, int* count) {
  if (conn == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  char16_t kw[kNameUnits], param[kNameUnits];
  bool by_keyword = !empty(keyword), by_param = by_keyword && !empty(parameter);
  if (by_keyword) copy_upper(conn, kw, keyword);
  if (by_param) copy_upper(conn, param, parameter);

  struct Row {
    std::u16string keyword, name, value;
  };
  std::vector<Row> rows;
  int status;
  {
    db::Statement st(conn);
    st.prepare(by_param     ? u"SELECT keyword, parameter_name, config_string FROM tze.dbtune WHERE keyword = ? "
                              u"AND parameter_name = ? ORDER BY keyword, parameter_name"
               : by_keyword ? u"SELECT keyword, parameter_name, config_string FROM tze.dbtune WHERE keyword = ? "
                              u"ORDER BY keyword, parameter_name"
                            : u"SELECT keyword, parameter_name, config_string FROM tze.dbtune "
                              u"ORDER BY keyword, parameter_name");
    if (by_keyword) st.bind(kw);
    if (by_param) st.bind(param);
    status = st.for_each_row([&] {
      rows.push_back({st.text(1), st.text(2), st.text(3)});
      return 0;
    });
  }
  if (status != 0) return status;

  // Rows of one keyword are consecutive: each change of keyword starts the next record.
  std::vector<std::pair<size_t, size_t>> groups;  // first row, row count
  for (size_t r = 0; r < rows.size(); ++r) {
    if (groups.empty() || TZS_wstrcasecmp(rows[r].keyword.c_str(), rows[groups.back().first].keyword.c_str()) != 0)
      groups.push_back({r, 0});
    ++groups.back().second;
  }
  if (groups.empty()) return 0;
  _TZ_DbtuneKeywordInfo** block = nullptr;
  if (TZS_dbtunekeywordinfo_alloc_list(int(groups.size()), &block) != 0) return TZE_OUT_OF_CLMEM;
  int n = int(groups.size());
  for (int g = 0; g < n; ++g) {
    _TZ_DbtuneKeywordInfo* record = block[g];
    TZS_wstrlcpy(record->keyword, rows[groups[g].first].keyword.c_str(), TZ_DBTUNE_NAME_LEN);
    record->params =
        static_cast<_TZ_DbtuneParamInfo*>(std::calloc(groups[g].second, sizeof(_TZ_DbtuneParamInfo)));
    if (record->params == nullptr) {
      TZS_dbtunekeywordinfo_free_list(block, n);
      return TZE_OUT_OF_SVMEM;
    }
    for (size_t j = 0; j < groups[g].second; ++j) {
      Row& row = rows[groups[g].first + j];
      _TZ_DbtuneParamInfo& p = record->params[j];
      TZS_wstrlcpy(p.parameter_name, row.name.c_str(), TZ_DBTUNE_NAME_LEN);
      p.config_string = TZS_wstrdup(row.value.c_str());
      record->param_count = int32_t(j + 1);
      if (p.config_string == nullptr) {
        TZS_dbtunekeywordinfo_free_list(block, n);
        return TZE_OUT_OF_SVMEM;
      }
      db_dbtune_rightjust(p.config_string);
    }
  }
  *list = block;
  *count = n;
  return 0;
}

int DB_dbtune_get_keywords(_DB_InstanceRecord* conn, char16_t*** list, int* count) {
  if (conn == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  std::vector<char16_t*> names;
  int status;
  {
    db::Statement st(conn);
    st.prepare(u"SELECT DISTINCT keyword FROM tze.dbtune ORDER BY keyword");
    status = st.for_each_row([&] {
      char16_t* copy = TZS_wstrdup(st.text(1).c_str());
      if (copy == nullptr) return int(TZE_OUT_OF_SVMEM);
      names.push_back(copy);
      return 0;
    });
  }
  char16_t** array = nullptr;
  if (status == 0 && !names.empty()) {
    array = static_cast<char16_t**>(std::malloc(names.size() * sizeof(char16_t*)));
    if (array == nullptr) status = TZE_OUT_OF_SVMEM;
  }
  if (status != 0) {
    for (char16_t* s : names) std::free(s);
    return status;
  }
  if (array != nullptr) std::memcpy(array, names.data(), names.size() * sizeof(char16_t*));
  *list = array;
  *count = int(names.size());
  return 0;
}

int DB_dbtune_get_parameters(_DB_InstanceRecord*, char16_t*** list, int* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  auto** array = static_cast<char16_t**>(std::calloc(DB_DBTUNE_PARAM_COUNT, sizeof(char16_t*)));
  if (array == nullptr) return TZE_OUT_OF_SVMEM;
  int n = 0;
  for (int id = 0; id < DB_DBTUNE_PARAM_COUNT; ++id) {
    // No compiled parameter is hidden, so every id is listed.
    if ((array[n] = TZS_wstrdup(db_widen(db_dbtune_param_name(id)).c_str())) == nullptr) {
      TZS_dbtune_free_parameter_list(array, n);
      return TZE_OUT_OF_SVMEM;
    }
    ++n;
  }
  *list = array;
  *count = n;
  return 0;
}

int DB_dbtune_insert(_DB_InstanceRecord* conn, const _TZ_DbtuneKeywordInfo* records, int count, int change_flag,
                     _DB_DbtuneFailedRow* failed) {
  if (conn == nullptr || count < 0 || (count > 0 && records == nullptr)) return TZE_INVALID_POINTER;
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  KeywordSet set;
  bool warn = count > 0;
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    KeywordEntry* entry = nullptr;
    status = set.add(conn, records[i].keyword, &entry);
    if (status == 0) status = S_keywordInfo_copy_pramVals(conn, records[i], entry, failed);
    if (status == 0) status = S_insert_dbtuneTab_data(conn, entry, false, change_flag != 0, failed, warn);
  }
  if (status == 0 && change_flag == 0) status = S_add_missing_default_keywords(conn, set, false, warn, failed);
  if (status == 0) status = db_commit_ddlsql(conn);
  else db_rollback_ddlsql(conn);
  return status;
}

int DB_dbtune_delete_data(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* parameter) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (empty(keyword)) return TZE_INVALID_PARAM_VALUE;
  char16_t kw[kNameUnits], param[kNameUnits];
  copy_upper(conn, kw, keyword);
  bool by_param = !empty(parameter);
  if (by_param) copy_upper(conn, param, parameter);
  int32_t result;
  int status = S_routine_call(conn, u"SELECT * FROM tze.delete_dbtune(?, ?)",
                              [&](db::Statement& st) { st.bind(kw).bind(by_param ? param : nullptr); }, &result);
  if (status == 0 && result == 0) return db_commit_ddlsql(conn);
  if (status == 0) status = db_routine_result_code(conn, result, "tze.delete_dbtune");
  TZS_print_tzeerr(conn->errlog, 0, "Error deleting following data from DBTUNE table:\n\tConfig keyword: %U\n", kw);
  if (by_param) TZS_print_tzeerr(conn->errlog, 0, "\tParameter name: %U\n", param);
  return status;
}

int DB_dbtune_table_migrate(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*,
                            _DB_DbtuneFailedRow* failed) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  // Parameters of earlier releases; '_' is escaped so that only these prefixes match.
  db_execute_ddlsql(conn,
                    u"DELETE FROM tze.dbtune WHERE parameter_name LIKE 'XML\\_TAGS\\_%' OR parameter_name = "
                    u"'UI_TERRAINS_TEXT' OR keyword LIKE 'WMX\\_METADATA%'",
                    0, DB_DDL_NO_COMMIT);

  std::vector<std::pair<std::u16string, std::u16string>> rows;
  int status;
  {
    db::Statement st(conn);
    st.prepare(u"SELECT keyword, parameter_name FROM tze.dbtune ORDER BY keyword");
    status = st.for_each_row([&] {
      rows.push_back({st.text(1), st.text(2)});
      return 0;
    });
  }
  KeywordSet set;
  // Each default keyword met: its rows mark their parameters present, then its missing rows are written.
  for (size_t r = 0; r < rows.size() && status == 0;) {
    size_t end = r;
    while (end < rows.size() && TZS_wstrcasecmp(rows[end].first.c_str(), rows[r].first.c_str()) == 0) ++end;
    if (db_dbtune_default_keyword_position(rows[r].first.c_str()) >= 0) {
      KeywordEntry* entry = nullptr;
      status = set.add(conn, rows[r].first.c_str(), &entry);
      for (size_t i = r; i < end && status == 0; ++i) {
        int pos = db_dbtune_find_param(entry->params, rows[i].second.c_str());
        if (pos >= 0) entry->params[pos].value_set = 1;
      }
      if (status == 0) status = S_insert_dbtuneTab_data(conn, entry, true, false, failed, true);
    }
    r = end;
  }
  if (status == 0) status = S_add_missing_default_keywords(conn, set, true, true, failed);
  if (status == 0) status = db_commit_ddlsql(conn);
  else db_rollback_ddlsql(conn);
  return status;
}

int DB_instance_load_dbtune_table(_DB_InstanceRecord* conn, const char16_t* file_name, _DB_DbtuneFailedRow* failed) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  std::string path;
  _TZ_DbtuneKeywordInfo** list = nullptr;
  int count = 0;
  int status = S_read_dbtune_file(conn, file_name, &path, &list, &count);
  if (status != 0 && path.empty()) return status;
  if (status == TZE_CONFIG_FILE_NOEXIST) {
    // A home without a DBTUNE file is the ordinary case of a first installation: the defaults are all it wants.
    TZS_print_tzeerr(conn->errlog, 0, "No dbtune data file \"%s\": inserting the default keywords.\n", path.c_str());
  } else if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0,
                     "Warning: Unable to read dbtune data file \"%s\" for insert. Inserting default values (ret = %d)\n",
                     path.c_str(), status);
  }
  if (status != 0) {
    list = nullptr;
    count = 0;
  }
  status = S_insert_list(conn, list, count, failed);
  TZS_dbtunekeywordinfo_free_list(list, count);
  return status;
}

int DB_instance_import_dbtune(_DB_InstanceRecord* conn, const char16_t* file_name, _DB_DbtuneFailedRow* failed) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  // The file is read before the rows go, so that a file that cannot be read leaves the table as it was.
  std::string path;
  _TZ_DbtuneKeywordInfo** list = nullptr;
  int count = 0;
  int status = S_read_dbtune_file(conn, file_name, &path, &list, &count);
  if (status != 0) {
    if (!path.empty())
      TZS_print_tzeerr(conn->errlog, 0, "Error: Unable to read dbtune data file \"%s\" (%d)\n", path.c_str(), status);
    return status;
  }
  int32_t result;
  status = S_routine_call(conn, u"SELECT * FROM tze.truncate_dbtune()", [](db::Statement&) {}, &result);
  if (status != 0) {
    status = TZE_DBMS_ERROR;
  } else if (result == -20037) {
    auto* storage = static_cast<_DB_SystemStorageConfigRecord*>(std::calloc(1, sizeof(_DB_SystemStorageConfigRecord)));
    if (storage == nullptr) {
      status = TZE_OUT_OF_SVMEM;
    } else {
      DB_read_system_tab_storage_config(conn, u"DATA_DICTIONARY", storage);  // the file's clauses, when it has any
      status = DB_instance_dbtune_table_create(conn, storage);
      std::free(storage);
    }
  } else if (result != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "Error: Could not truncate DBTUNE Table: %d\n", result);
    status = db_routine_result_code(conn, result, "tze.truncate_dbtune");
  }
  if (status == 0) status = S_insert_list(conn, list, count, failed);
  if (status != 0) db_transaction_rollback(conn);
  TZS_dbtunekeywordinfo_free_list(list, count);
  return status;
}

int DB_instance_export_dbtune(_DB_InstanceRecord* conn, const char16_t* file_name) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  std::string path;
  int status = S_dbtune_file_path(conn, file_name, &path);
  if (status != 0) return status;
  _TZ_DbtuneKeywordInfo** list = nullptr;
  int count = 0;
  status = DB_dbtune_get_list(conn, nullptr, nullptr, &list, &count);
  if (status != 0 || count == 0) return status;
  status = TZS_dbtuneinfo_write_file(list, count, path.c_str());
  TZS_dbtunekeywordinfo_free_list(list, count);
  return status;
}

}  // extern "C"
