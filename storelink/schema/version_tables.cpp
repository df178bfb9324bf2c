// version_tables.cpp: DDL, seed rows and tests of the version-tree tables, and the build of
// state_lineages from the parent links of states (or an older release's lineage lists).

#include "schema/version_tables.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/lineage_ids.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

// Made by the table's test too, so it is there already on every test but the first: not a failure to report.
int create_lineage_index(_DB_InstanceRecord* conn) {
  return db_schema_ddl(conn, u"CREATE INDEX IF NOT EXISTS lineage_id_idx on tze.state_lineages(lineage_id)");
}

struct StateEntry {
  int64_t id;
  long parent;  // position of the parent entry, -1 for the base state
  int children;
};

// Reads (state_id, parent_state_id) in ascending id. 0 or the code (recorded).
int read_parentage(_DB_InstanceRecord* conn, std::vector<std::pair<int64_t, int64_t>>* out) {
  db::Statement st(conn);
  st.prepare(u"SELECT state_id, parent_state_id FROM tze.states ORDER BY state_id");
  return st.for_each_row([&] {
    out->emplace_back(st.int64(1), st.int64(2));
    return 0;
  });
}

// The tree by the states' parent links, in ascending id. False (logged) when a state other than 0 names a
// parent that is not among the states before it.
bool entries_from_parents(_DB_InstanceRecord* conn, const std::vector<std::pair<int64_t, int64_t>>& states,
                          std::vector<StateEntry>* entries) {
  entries->reserve(states.size());
  for (const auto& [id, parent_id] : states) {
    long parent = -1;
    // Parents are older than their children, so the newest entries are the likeliest.
    for (long pos = long(entries->size()) - 1; pos >= 0; --pos) {
      if ((*entries)[pos].id == parent_id) {
        parent = pos;
        break;
      }
    }
    if (parent < 0 && id != 0) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "State Id %lld's parent state ID %lld not found, fallingback to old lineage information to "
                       "create STATE_LINEAGES.\n",
                       (long long)id, (long long)parent_id);
      return false;
    }
    if (parent >= 0) ++(*entries)[parent].children;
    entries->push_back({id, parent, 0});
  }
  return true;
}

// The tree by the ancestor lists an older release kept (in the state rows, or with `convert` in the older
// state_lineages table): a state's parent is the last of its ancestors already entered, so a list naming a
// state that is gone still finds the one above it. -1 (logged) for a state other than 0 none of whose
// ancestors is a state: its lineage could not reach the base state.
int entries_from_old_lineages(_DB_InstanceRecord* conn, int convert, std::vector<StateEntry>* entries) {
  entries->clear();
  auto scan = db_layer_hooks.old_state_scan;
  if (scan == nullptr) return TZE_NOT_IMPLEMENTED;
  std::unordered_map<int64_t, long> position;
  _TZ_StateInfo rec{};
  int status = 0;
  for (int type = 1; (status = scan(conn, type, u"1 = 1 ORDER BY state_id", convert, &rec)) == 0; type = 2) {
    const std::vector<int64_t> ancestors = db_lineage_ids(rec.lineage);
    long parent = -1;
    for (auto it = ancestors.rbegin(); it != ancestors.rend() && parent < 0; ++it)
      if (auto found = position.find(*it); found != position.end()) parent = found->second;
    if (parent < 0 && rec.state_id != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "State Id %lld: no state of its old lineage information exists.\n",
                       (long long)rec.state_id);
      scan(conn, 3, nullptr, convert, &rec);
      return TZE_FAILURE;
    }
    if (parent >= 0) ++(*entries)[parent].children;
    position[rec.state_id] = long(entries->size());
    entries->push_back({rec.state_id, parent, 0});
  }
  if (status == TZE_FINISHED) return 0;
  scan(conn, 3, nullptr, convert, &rec);
  return status;
}

// The rows (leaf, state on its path) of every leaf, from the parent links or, when they do not hold the tree,
// from the older release's lineage lists.
int build_lineage_rows(_DB_InstanceRecord* conn, int convert, const std::vector<std::pair<int64_t, int64_t>>& states,
                       std::vector<std::pair<int64_t, int64_t>>* rows) {
  std::vector<StateEntry> entries;
  if (!entries_from_parents(conn, states, &entries)) {
    int status = entries_from_old_lineages(conn, convert, &entries);
    if (status != 0) return status;
  }
  for (const StateEntry& leaf : entries) {
    if (leaf.children != 0) continue;
    for (const StateEntry* at = &leaf;; at = &entries[at->parent]) {
      rows->emplace_back(leaf.id, at->id);
      if (at->parent < 0) break;
    }
  }
  return 0;
}

int insert_lineage_rows(_DB_InstanceRecord* conn, const std::vector<std::pair<int64_t, int64_t>>& rows) {
  db::Statement st(conn);
  int status = st.prepare(u"INSERT INTO tze.state_lineages (lineage_name, lineage_id) VALUES (?,?)");
  for (size_t i = 0; status == 0 && i < rows.size(); ++i) {
    st.reset();
    st.bind(rows[i].first).bind(rows[i].second);
    status = st.execute();
  }
  if (status == 0) status = db_commit_ddlsql(conn);
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

// Undoes a failed build: drops the new table and, in convert mode, gives the old one its names back.
void restore_lineages(_DB_InstanceRecord* conn, bool convert) {
  _DB_ExtendedError saved = conn->xerr;
  db_execute_ddlsql(conn, u"DROP TABLE IF EXISTS tze.state_lineages", 0, DB_DDL_COMMIT);
  if (convert) {
    db_execute_ddlsql(conn, u"ALTER TABLE tze.state_lineages_old RENAME TO state_lineages", 0, DB_DDL_COMMIT);
    db_execute_ddlsql(conn, u"ALTER INDEX IF EXISTS tze.lineage_pks_old RENAME TO lineage_pks", 0, DB_DDL_COMMIT);
    db_execute_ddlsql(conn, u"ALTER INDEX IF EXISTS tze.lineage_id_idx_old RENAME TO lineage_id_idx", 0,
                      DB_DDL_COMMIT);
  }
  conn->xerr = saved;
}

}  // namespace

extern "C" {

int DB_instance_states_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_STATES, storage);
  if (status != 0) return status;
  status = db_schema_ddl(conn,
                         u"INSERT INTO tze.states (state_id, owner, creation_time, closing_time, parent_state_id, "
                         u"lineage_name) VALUES (0, 'tze', LOCALTIMESTAMP(0), LOCALTIMESTAMP(0), 0, 0)");
  if (status != 0) return status;
  return db_schema_grant_public(conn, DB_SYSTAB_STATES);
}

int DB_instance_versions_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_VERSIONS, storage);
  if (status != 0) return status;
  status = db_schema_ddl(conn,
                         u"INSERT INTO tze.versions (name, owner, version_id, status, state_id, description, "
                         u"parent_name, parent_owner, parent_version_id, creation_time) VALUES ('DEFAULT', 'tze', 1, "
                         u"1, 0, 'Instance default version.', NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  if (status != 0) return status;
  return db_schema_grant_public(conn, DB_SYSTAB_VERSIONS);
}

int DB_instance_lineages_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                      int convert_flag, int empty_flag) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  bool convert = convert_flag != 0;
  std::vector<std::pair<int64_t, int64_t>> rows;
  if (!empty_flag) {
    std::vector<std::pair<int64_t, int64_t>> states;
    int status = read_parentage(conn, &states);
    if (status != 0) return status;
    status = build_lineage_rows(conn, convert_flag, states, &rows);
    if (status != 0) return status;
  }

  if (convert) {
    db_execute_ddlsql(conn, u"DROP TRIGGER IF EXISTS tze_lineage_delete ON tze.state_lineages", 0, DB_DDL_COMMIT);
    int status = db_schema_ddl(conn, u"ALTER TABLE tze.state_lineages RENAME TO state_lineages_old");
    if (status != 0) return status;
    // Index names are per schema: the old table's must step aside for the new table's.
    db_execute_ddlsql(conn, u"ALTER INDEX IF EXISTS tze.lineage_pks RENAME TO lineage_pks_old", 0, DB_DDL_COMMIT);
    db_execute_ddlsql(conn, u"ALTER INDEX IF EXISTS tze.lineage_id_idx RENAME TO lineage_id_idx_old", 0,
                      DB_DDL_COMMIT);
  }

  int status = db_schema_ensure_tze(conn);
  if (status == 0) {
    std::u16string create = db_system_table_create_sql(DB_SYSTAB_STATE_LINEAGES, storage);
    status = db_execute_ddlsql(conn, create.c_str(), 0, DB_DDL_COMMIT);
    if (status != 0) {
      if (convert) {
        _DB_ExtendedError saved = conn->xerr;
        db_execute_ddlsql(conn, u"ALTER TABLE tze.state_lineages_old RENAME TO state_lineages", 0, DB_DDL_COMMIT);
        db_execute_ddlsql(conn, u"ALTER INDEX IF EXISTS tze.lineage_pks_old RENAME TO lineage_pks", 0, DB_DDL_COMMIT);
        db_execute_ddlsql(conn, u"ALTER INDEX IF EXISTS tze.lineage_id_idx_old RENAME TO lineage_id_idx", 0,
                          DB_DDL_COMMIT);
        conn->xerr = saved;
      }
      return status;
    }
  }
  if (status == 0) status = db_schema_grant_public(conn, DB_SYSTAB_STATE_LINEAGES);
  if (status != 0) {
    restore_lineages(conn, convert);
    return status;
  }

  if (empty_flag) {
    status = DB_instance_lineages_table_exists(conn, storage);
  } else if (rows.empty()) {
    TZS_print_tzeerr(conn->errlog, 1, "No states found in %s.STATES table.\n", "tze");
    return 0;
  } else {
    status = insert_lineage_rows(conn, rows);
    if (status != 0) {
      restore_lineages(conn, convert);
      return status;
    }
    status = create_lineage_index(conn);
    if (db_execute_ddlsql(conn, u"ANALYZE tze.state_lineages", 0, DB_DDL_COMMIT) != 0)
      TZS_print_tzeerr(conn->errlog, 1, "Error %d when attempting to analyze state_lineages table, continuing.\n",
                       TZE_DBMS_ERROR);
  }
  if (convert) {
    int dropped = db_execute_ddlsql(conn, u"DROP TABLE tze.state_lineages_old", 0, DB_DDL_COMMIT);
    if (dropped != 0)
      TZS_print_tzeerr(conn->errlog, 1, "Error %d when attempting to drop STATE_LINEAGES_OLD, continuing.\n", dropped);
  }
  return status;
}

int DB_instance_modified_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_MVTABLES_MODIFIED, storage);
  if (status != 0) return status;
  char16_t clause[TZ_SYSTEM_STORAGE_LEN + 1];
  db_system_storage_clause(storage, DB_SYSSTORE_MVTABLES_MODIFIED_INDEX, clause, sizeof clause / sizeof clause[0]);
  std::u16string index = u"CREATE INDEX mvtables_mod_ix ON tze.mvtables_modified (state_id,registration_id)";
  index += clause;
  status = db_execute_ddlsql(conn, index.c_str(), 0, DB_DDL_COMMIT);
  if (status != 0) return status;
  return db_schema_grant_public(conn, DB_SYSTAB_MVTABLES_MODIFIED);
}

int DB_instance_current_state_lineage_table_create(_DB_InstanceRecord* conn,
                                                   const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return db_schema_create_public_table(conn, DB_SYSTAB_CURRENT_STATE_LINEAGE, storage);
}

int DB_instance_states_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*) {
  return S_table_exists(conn, u"lineage_name", u"tze.states");
}

int DB_instance_versions_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = S_table_exists(conn, u"state_id", u"tze.versions");
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(
      u"SELECT count(*) FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass('tze.versions') "
      u"AND attname = 'state_id' AND atttypid = 'bigint'::regtype");
  status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? 110 : status;
  return st.int64(1) != 0 ? 0 : TZE_INVALID_COLUMN_TYPE;
}

int DB_instance_lineages_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = S_table_exists(conn, u"lineage_id", u"tze.state_lineages");
  if (status == 0) status = S_table_exists(conn, u"lineage_name", u"tze.state_lineages");
  if (status != 0) return status;
  int count = 0;
  status = DBS_table_get_row_count_with_where_clause(conn, u"tze.state_lineages",
                                                     u"lineage_name = 0 AND lineage_id = 0", &count);
  if (status != 0) return status;
  if (count == 0) {
    status = db_schema_ddl(conn, u"INSERT INTO tze.state_lineages SELECT state_id, state_id FROM tze.states "
                                 u"WHERE state_id = 0");
    if (status != 0 && status != TZE_NO_DATA) return status;
  }
  status = create_lineage_index(conn);
  // The count's lock on state_lineages would otherwise outlive the test and block the next DDL on it.
  int ended = db_commit_ddlsql(conn);
  return status != 0 ? status : ended;
}

int DB_instance_modified_table_exists(_DB_InstanceRecord* conn) {
  return S_table_exists(conn, u"*", u"tze.mvtables_modified");
}

int DB_instance_current_state_lineage_table_exists(_DB_InstanceRecord* conn) {
  return S_table_exists(conn, u"*", u"tze.current_state_lineage");
}

int DB_instance_get_max_version_id(_DB_InstanceRecord* conn, int* id) {
  if (conn == nullptr || id == nullptr) return TZE_INVALID_POINTER;
  *id = 0;
  int64_t value = 0;
  int status = DBS_table_get_max_id(conn, u"tze.versions", "version_id", &value);
  if (status == 0) *id = int(value);
  return status;
}

int DB_instance_get_max_state_id(_DB_InstanceRecord* conn, int64_t* id) {
  if (conn == nullptr || id == nullptr) return TZE_INVALID_POINTER;
  return DBS_table_get_max_id(conn, u"tze.states", "state_id", id);
}

int DB_instance_states_constraint_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_states_constraint_create(_DB_InstanceRecord*) { return 0; }
int DB_instance_lineages_convert_iot_table(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*) { return 0; }

}  // extern "C"
