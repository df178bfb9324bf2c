// logfile_internal.h: what the log-file files share: the open-log cache entry, the per-connection state,
// parsed names, the derived table names and the statement helpers over db::Statement.
// Not for callers outside storelink/features/logfile_*.cpp.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/object_naming.h"
#include "core/statement.h"
#include "features/logfile_interface.h"
#include "schema/dbtune.h"

constexpr int LF_BUFFER_IDS = 100;

// One entry of the open-log cache (zero-filled by lf_cache_add; owned by the cache).
struct _DB_LogfileCacheRecord {
  int descriptor;
  _TZ_LogInfo record;
  int mode;
  // The held array statements over the id buffers (owned, null when none): the insert while the log file is
  // open for writing, the delete once ids have been removed.
  db::Statement* insert_stmt;
  db::Statement* delete_stmt;
  int buffer_holds_deletes;
  int32_t row_ids[LF_BUFFER_IDS];
  int32_t data_ids[LF_BUFFER_IDS];
  SQLLEN indicators[LF_BUFFER_IDS];
  SQLLEN data_indicators[LF_BUFFER_IDS];
  int ids_handled;
  int buffered;
  int last_error;
  int deleted;
  int open;
  std::vector<int32_t>* read_ids;  // mode 0: the ids read at the first DB_log_get_id_list, and the position
  size_t read_pos;
  _DB_LogfileCacheRecord* next;
};

struct _DB_LogfileState {
  int ready;
  int purge_pending;  // 1: the start-up purge waits for the first entry point (DB_log_init_lazy); 2: it runs
  // The purge that waits, set with purge_pending by the start-up that put it off (lf_purge_temporary), so that
  // the first entry point runs it without this file's common part calling up into the start-up's.
  int (*pending_purge)(_DB_InstanceRecord* conn, bool at_end);
  int session_id;
  int name_counter;
  int descriptor_counter;
  _DB_LogfileCacheRecord* cache;
  int uncatalogued_id;
  int standalone_in_use;
  int standalone_limit;
  int session_allowed;
  int session_table_present;
  int session_table_temporary;  // the session table was made under SESSION_TEMP_TABLE "1"
  int session_pool_table_id;
  time_t pool_empty_time;
  time_t last_reclaim_time;
  int catalog_known;
};

// A parsed log-file name: database (empty or the current one), owner, name part (lower case). The owner is
// the role's exact name, as the log-file tables hold it and as comparisons use it (lower case unless the
// name was given between double quotes); names written back for records carry the session's form.
struct LfName {
  std::u16string database, owner, name;
};

// ---- names (logfile_common.cpp) ----
bool lf_is_identifier(const std::u16string& s);
std::u16string lf_lower(const std::u16string& s);
// An owner as a client or the session writes it ("Gis" double-quoted keeps its case, anything else is folded,
// single quotes go) made the exact name; "" when it cannot name a schema.
std::u16string lf_owner_from_client(const std::u16string& text);
std::u16string lf_current_user(_DB_InstanceRecord* conn);  // the exact name, "" when unusable
// "owner.name" and "db:owner.name" with the owner in the session's form, so that parsing gives it back.
std::u16string lf_owner_part(const std::u16string& owner, const std::u16string& name);
std::u16string lf_full_name(_DB_InstanceRecord* conn, const LfName& n);
std::u16string lf_current_database(_DB_InstanceRecord* conn);
bool lf_same(const std::u16string& a, const std::u16string& b);  // without regard to case (not for owners)
int lf_parse_name(_DB_InstanceRecord* conn, const char16_t* text, const std::u16string& default_owner, LfName* out);
// The owner of a record's name ("owner.name" or "db:owner.name").
std::u16string lf_record_owner(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec);
bool lf_owner_rule(_DB_InstanceRecord* conn, const std::u16string& owner);
void lf_copy(char16_t* out, int units, const std::u16string& s);
std::u16string lf_str(const char16_t* s);

// SQL-form table names, each identifier quoted ("" when a part cannot be one). Base names are the unquoted
// table names.
std::u16string lf_catalog_table(const std::u16string& owner);
std::u16string lf_sequence(const std::u16string& owner);
std::u16string lf_shared_base(const std::u16string& owner);
std::u16string lf_shared_table(const std::u16string& owner);
std::u16string lf_pool_registry();
std::u16string lf_pool_table_base(int n);
std::u16string lf_pool_table(int n);
std::u16string lf_session_base(const std::u16string& owner, int session_id);
std::u16string lf_standalone_base(const std::u16string& owner, int session_id, int k);
// The data table of a record, derived from its flags, owner, session tag and pool number; a stored
// standalone name is accepted only when it has the form the naming rules give. "" when it does not.
std::u16string lf_data_table(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec);
// 1 when the rows carry no logfile_data_id (a standalone table of its own).
inline bool lf_own_table(const _TZ_LogInfo& r) { return (r.flags & TZ_LOG_STANDALONE) && r.pool_table_id <= 0; }
inline bool lf_session_log(const _TZ_LogInfo& r) { return (r.flags & TZ_LOG_SESSION) != 0; }

_DB_LogfileState* lf_state(_DB_InstanceRecord* conn);
int lf_ready(_DB_InstanceRecord* conn);  // 0 or -44

// ---- statements ----
// Every log-file statement runs through db::Statement, on the secondary connection unless it must see the
// user's own uncommitted rows. Parameter lists that travel with a condition are LfParam values.
struct LfParam {
  bool is_text;
  int value;
  std::u16string text;
};
inline LfParam lf_int(int v) { return LfParam{false, v, {}}; }
inline LfParam lf_text(const std::u16string& s) { return LfParam{true, 0, s}; }
void lf_bind(db::Statement& st, const std::vector<LfParam>& params);

// One statement of ours on the secondary connection as a transaction of its own: committed when it succeeds,
// rolled back when it fails. 0, the statement's code (extended error filled) or -51 from the commit.
int lf_run(_DB_InstanceRecord* conn, const std::u16string& sql, const std::vector<LfParam>& params = {});
int lf_commit(_DB_InstanceRecord* conn, bool secondary);   // 0 or -51
void lf_rollback(_DB_InstanceRecord* conn, bool secondary);
int lf_to_int(const std::u16string& s);
std::u16string lf_num(long v);

// ---- registrations (logfile_common.cpp) ----
// Through the session's callbacks when it has them, else the registry table. -220 when none.
int lf_registration_by_name(_DB_InstanceRecord* conn, const std::u16string& table, _TZ_Registration* reg);
int lf_registration_by_id(_DB_InstanceRecord* conn, int registration_id, _TZ_Registration* reg);
// Fills rec->registration and rec->target ("owner.table") from rec->registration_id; both stay empty
// (and the connection's error clear) when the registration cannot be read.
void lf_fill_registration(_DB_InstanceRecord* conn, _TZ_LogInfo* rec);
// Two target-table names denote the same table (database, owner, table; the owner defaults to the
// current user, the database to the current one).
bool lf_same_table(_DB_InstanceRecord* conn, const std::u16string& a, const std::u16string& b);

// ---- catalogue (logfile_catalog.cpp) ----
int lf_catalog_exists(_DB_InstanceRecord* conn, const std::u16string& owner);  // 0 or -37
// The current user's objects, made under a lock of the owner's (session level, on the secondary) and only
// when they are still missing once it is held: sessions of one user make them in turn. 0 or -288.
int lf_catalog_create(_DB_InstanceRecord* conn);
int lf_ensure_catalog(_DB_InstanceRecord* conn, const std::u16string& owner);
// Catalogue rows of owner; cond is a fixed condition of ours with $n parameters. -37 when no catalogue.
int lf_catalog_query(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& cond,
                     const std::vector<LfParam>& params, std::vector<_TZ_LogInfo>* out);
int lf_catalog_register(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& name,
                        _TZ_LogInfo* rec);
int lf_catalog_rename(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& name, int logfile_id);
int lf_catalog_delete(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& name);
int lf_next_logfile_id(_DB_InstanceRecord* conn, const std::u16string& owner, int* id);

// ---- the open-log list (logfile_common.cpp) ----
_DB_LogfileCacheRecord* lf_cache_add(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec, int mode, int open);
_DB_LogfileCacheRecord* lf_cache_by_descriptor(_DB_InstanceRecord* conn, int descriptor);
_DB_LogfileCacheRecord* lf_cache_by_name(_DB_InstanceRecord* conn, const LfName& n, bool want_deleted);
bool lf_cache_is_open(_DB_InstanceRecord* conn, const LfName& n);
int lf_cache_session_count(_DB_InstanceRecord* conn);  // non-deleted session log files, stops at 2
void lf_cache_unlink_free(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e);

// ---- buffered ids (logfile_cache.cpp) ----
int lf_flush(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e);
int lf_count_record(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec, int* count);

// ---- data tables and pool (logfile_tables.cpp) ----
// The log-file storage clauses of user's keyword ("LOGFILE_<user>", falling back to LOGFILE_DEFAULTS).
// The record is the caller's. 0 or the keyword reader's code (-472 refused clause, DBMS codes).
int lf_read_config(_DB_InstanceRecord* conn, const std::u16string& user, _DB_LogfileConfigRecord* cfg);
// 1 when the keyword makes session and standalone tables temporary (SESSION_TEMP_TABLE begins with "1").
inline bool lf_config_temporary(const _DB_LogfileConfigRecord& cfg) { return cfg.SESSION_TEMP_TABLE[0] == u'1'; }
// Makes one data table of kind (below) with the storage and index clauses of cfg (LD_* for shared and pool
// tables, SESSION_* for session and standalone ones): the owner's shared table, pool table n, the session
// table of session id n, or standalone table k of session id n. A session or standalone table starts empty,
// also when one of that name was left behind. 0 or -288.
int lf_make_data_table(_DB_InstanceRecord* conn, int kind, const std::u16string& owner, int n, int k,
                       const _DB_LogfileConfigRecord& cfg);
enum { LF_KIND_SHARED = 0, LF_KIND_POOL = 1, LF_KIND_SESSION = 2, LF_KIND_STANDALONE = 3 };
int lf_pool_get(_DB_InstanceRecord* conn, int* table);
int lf_pool_release(_DB_InstanceRecord* conn, int table);
int lf_choose_storage(_DB_InstanceRecord* conn, _TZ_LogInfo* rec, int* use_shared);
int lf_reuse_deleted(_DB_InstanceRecord* conn, _TZ_LogInfo* rec, const LfName& n, int* same_name, int* found);
int lf_session_alive(_DB_InstanceRecord* conn, int session_tag, bool* alive);

// ---- lifecycle (logfile_lifecycle.cpp) ----
int lf_delete(_DB_InstanceRecord* conn, const LfName& n);
int lf_truncate(_DB_InstanceRecord* conn, const std::u16string& owner, _TZ_LogInfo* rec);
int lf_delete_by_data_id(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec);
int lf_remove_deleted_cached(_DB_InstanceRecord* conn, const LfName& n);
int lf_purge_temporary(_DB_InstanceRecord* conn, bool at_end);
