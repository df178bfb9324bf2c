// registered_columns.cpp: writing, altering and applying registered columns. A view's columns and a query's
// described columns are matched to the registered records of their source tables by one walk over the select
// list (Sources::expand).
#include "services/registered_columns.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "services/definition_writers.h"
#include "services/archive_links.h"
#include "services/worker_support.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"
#include "tze/tze_string.h"
#include "versions/column_registry.h"

namespace {

void copy_name(char16_t* to, const char16_t* from, int units) {
  TZS_wstrncpy(to, from, size_t(units - 1));
  to[units - 1] = 0;
}

void drop_cached_columns(registry_entry* entry) {
  if (entry == nullptr) return;
  std::free(entry->columns);
  entry->columns = nullptr;
  entry->column_count = 0;
  entry->valid &= ~REGISTRY_COLUMNS_VALID;
}

// One source table of a select list: its names, its alias, and its registered records (a copy of the cache's
// list, or records made from the server's description).
struct Source {
  char16_t database[DB_NAME_DATABASE_LEN] = {0};
  char16_t owner[DB_NAME_OWNER_LEN] = {0};
  char16_t table[DB_NAME_TABLE_LEN] = {0};
  std::u16string alias;
  std::vector<_TZ_RegisteredColumn> columns;
};

struct Sources {
  srvr_info* server;
  std::vector<Source> list;

  // Reads one source "[db:][owner.]table[ alias]" (the alias after the first blank; cut_at_last: after the
  // last). Unregistered tables are described by the server when describe_unregistered is set, else have no
  // records.
  int add(srvr_registry* cache, const char16_t* text, bool cut_at_last, bool describe_unregistered) {
    std::u16string name(text), alias;
    size_t blank = cut_at_last ? name.find_last_of(u' ') : name.find(u' ');
    if (blank != std::u16string::npos) {
      alias = name.substr(blank + 1);
      name.resize(blank);
      while (!alias.empty() && alias.front() == u' ') alias.erase(0, 1);
    }
    Source s;
    int status = DB_table_parse_name(server->conn, name.c_str(), s.database, s.owner, s.table);
    if (status != 0) return status;
    s.alias = alias;
    _TZ_Registration reg;
    status = registration_get_by_name(cache, name.c_str(), &reg);
    if (status == TZE_TABLE_NOREGISTERED) {
      if (describe_unregistered && (status = describe(name.c_str(), &s)) != 0) return status;
    } else if (status != 0) {
      return status;
    } else {
      _TZ_RegisteredColumn* listed = nullptr;
      int16_t n = 0;
      if ((status = registered_column_get_list(cache, name.c_str(), &listed, &n)) != 0) return status;
      // A copy: a later lookup of the same table may find the stamp moved and drop the cache's list.
      s.columns.assign(listed, listed + n);
    }
    list.push_back(std::move(s));
    return 0;
  }

  // Records of an unregistered table made from its description.
  int describe(const char16_t* name, Source* s) {
    int16_t n = 0;
    _DB_ColumnDefinition* defs = nullptr;
    int status = DB_table_describe(server->conn, name, nullptr, &n, &defs);
    if (status != 0) {
      std::free(defs);
      sv_keep_xerr(server, 0);
      return status;
    }
    for (int i = 0; i < n; ++i) {
      _TZ_RegisteredColumn r;
      std::memset(&r, 0, sizeof r);
      std::memcpy(r.tag, "CoL", 4);
      copy_name(r.column_name, defs[i].name, TZ_REG_COLUMN_LEN);
      r.column_type = defs[i].type;
      r.column_size = defs[i].size;
      r.decimal_digits = defs[i].digits;
      if (defs[i].nulls) r.object_flags |= TZ_COL_NULLABLE;
      s->columns.push_back(r);
    }
    std::free(defs);
    return 0;
  }

  // The source a qualified select item names: by its alias, else by its table and, when the item names one,
  // its owner and database.
  const Source* find(const char16_t* database, const char16_t* owner, const char16_t* table, bool named_owner) const {
    for (const Source& s : list) {
      if (!s.alias.empty()) {
        if (sv_same_name(server, s.alias.c_str(), table)) return &s;
        continue;
      }
      if (!sv_same_name(server, s.table, table)) continue;
      if (named_owner && (!sv_same_name(server, s.owner, owner) || !sv_same_name(server, s.database, database)))
        continue;
      return &s;
    }
    return nullptr;
  }

  // The registered records the select items stand for, in select order; an item that names nothing
  // registered stands for nothing, or, with keep_places, for an empty record that keeps its place (a "*" over a
  // table without records cannot keep its places: what follows it may then not line up).
  int expand(char16_t* const* items, int count, bool keep_places, std::vector<_TZ_RegisteredColumn>* out) const {
    for (int i = 0; i < count; ++i) {
      if (items[i] == nullptr) continue;
      char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
          column[DB_NAME_COLUMN_LEN];
      int status = DB_column_parse_name(server->conn, items[i], database, owner, table, column);
      if (status != 0) return status;
      const bool star = TZS_wstrcmp(column, u"*") == 0;
      const size_t before = out->size();
      if (keep_places && !star) out->push_back(_TZ_RegisteredColumn{});
      auto put = [&](const _TZ_RegisteredColumn& r) {
        if (keep_places && !star && out->size() == before + 1) {
          out->back() = r;
        } else {
          out->push_back(r);
        }
      };
      if (table[0] != 0) {
        const char16_t* first_dot = TZS_dstrrchr(items[i], u'.', u'"', u'"');
        bool named_owner = false;
        if (first_dot != nullptr) {
          std::u16string head(items[i], size_t(first_dot - items[i]));
          named_owner = TZS_dstrrchr(head.c_str(), u'.', u'"', u'"') != nullptr;
        }
        const Source* s = find(database, owner, table, named_owner);
        if (s == nullptr) continue;
        for (const _TZ_RegisteredColumn& r : s->columns) {
          if (star || sv_same_name(server, r.column_name, column)) {
            put(r);
            if (!star) break;
          }
        }
        continue;
      }
      bool found = false;
      for (const Source& s : list) {
        for (size_t k = 0; k < s.columns.size() && (star || !found); ++k) {
          if (star || sv_same_name(server, s.columns[k].column_name, column)) {
            put(s.columns[k]);
            found = true;
          }
        }
        if (found && !star) break;
      }
    }
    return 0;
  }
};

// After this connection's own change of a table's registered columns: the registrations are stamped, so every
// other session drops its list of them; here the cached list goes, and the cached rights stay when nothing else
// changed since the lookup (stamp_seen), the stamp having moved for this change only.
int after_column_change(srvr_registry* cache, int registration_id, int stamp_seen) {
  int status = registration_touch(cache, registration_id);
  if (status != 0) {
    sv_keep_xerr(cache->server, 0);
    return status;
  }
  registry_entry* entry = S_entry_ref(cache, registration_id);
  if (entry == nullptr) return 0;
  drop_cached_columns(entry);
  if ((entry->valid & REGISTRY_PERMISSIONS_VALID) && entry->stamp == stamp_seen)
    entry->stamp = int(SM_registration_time_last_modified(cache->server->shared, 0));
  return 0;
}

// Step 3 onward of an alteration, for the table whose name is in the record.
int alter_one(srvr_registry* cache, const _TZ_RegisteredColumn& column, const _TZ_Registration& reg, int stamp) {
  srvr_info* server = cache->server;
  int status = DB_registered_column_metadata_alter(server->conn, &reg, &column);
  if (status != 0) {
    sv_keep_xerr(server, 0);
    return status;
  }
  return after_column_change(cache, reg.registration_id, stamp);
}

}  // namespace

extern "C" {

int registered_column_free_list(int16_t count, _TZ_RegisteredColumn*) { return count; }

int register_columns_created(srvr_registry* cache, const char16_t* table, const _DB_ColumnDefinition* columns,
                             int count) {
  if (cache == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  int status = registration_get_by_name(cache, table, &reg);
  if (status != 0) return status;
  status = DB_registered_column_metadata_create(cache->server->conn, &reg, columns, count);
  if (status != 0) sv_keep_xerr(cache->server, 0);
  return status;
}

int register_columns_updated(srvr_registry* cache, const char16_t* table, const _DB_ColumnDefinition* type_override) {
  if (cache == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  int status = registration_get_by_name(cache, table, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return 0;  // no rows to bring in line
  if (status != 0) return status;
  registry_entry* entry = S_entry_ref(cache, reg.registration_id);
  const int stamp = entry != nullptr ? entry->stamp : 0;
  status = DB_registered_column_metadata_update(cache->server->conn, &reg, type_override);
  if (status != 0) {
    sv_keep_xerr(cache->server, 0);
    return status;
  }
  return after_column_change(cache, reg.registration_id, stamp);
}

int registered_column_alter(srvr_registry* cache, const char16_t* table, const _TZ_RegisteredColumn* column) {
  if (cache == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  int status = sv_find_registration(server, table, &reg);
  if (status != 0) return status;
  const int stamp = reg.permissions;  // the lookup hands the registrations stamp over here
  if (!sv_same_name(server, reg.owner, server->conn->current_user) &&
      !DB_instance_user_is_tze_admin(server->conn, server->conn->current_user))
    return TZE_NO_PERMISSIONS;
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;

  _TZ_RegisteredColumn work = *column;
  // Lists travel to clients with their names behind a blank; such a name comes back the same way.
  if (work.column_name[0] == u' ')
    std::memmove(work.column_name, work.column_name + 1, sizeof work.column_name - sizeof(char16_t));
  copy_name(work.database_name, reg.database_name, TZ_REG_DATABASE_LEN);
  copy_name(work.owner, reg.owner, TZ_REG_OWNER_LEN);
  copy_name(work.table_name, reg.table_name, TZ_REG_TABLE_LEN);
  sv_fold_name(server, work.column_name, TZ_REG_COLUMN_LEN);
  if ((status = alter_one(cache, work, reg, stamp)) != 0) return status;
  if (!(reg.object_flags & TZ_REG_ARCHIVING)) return 0;

  _TZ_Registration history;
  std::memset(&history, 0, sizeof history);
  if ((status = archive_get_history_registration(server, &reg, &history)) != 0) return status;
  copy_name(work.table_name, history.table_name, TZ_REG_TABLE_LEN);
  return alter_one(cache, work, history, stamp);
}

int register_view_columns_created(srvr_registry* cache, const char16_t* view, int given_count, int select_count,
                                  char16_t* const* view_names, char16_t* const* expressions,
                                  char16_t* const* sources, int source_count) {
  if (cache == nullptr || view == nullptr || (select_count > 0 && expressions == nullptr) ||
      (source_count > 0 && sources == nullptr) || (given_count > 0 && view_names == nullptr))
    return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  Sources from{server, {}};
  int status = 0;
  for (int i = 0; i < source_count && status == 0; ++i) status = from.add(cache, sources[i], false, true);
  std::vector<_TZ_RegisteredColumn> out;
  if (status == 0) status = from.expand(expressions, select_count, false, &out);
  if (status != 0) return status;

  _TZ_Registration reg;
  if ((status = registration_get_by_name(cache, view, &reg)) != 0) return status;
  for (size_t k = 0; k < out.size(); ++k) {
    _TZ_RegisteredColumn& r = out[k];
    copy_name(r.database_name, reg.database_name, TZ_REG_DATABASE_LEN);
    copy_name(r.owner, reg.owner, TZ_REG_OWNER_LEN);
    copy_name(r.table_name, reg.table_name, TZ_REG_TABLE_LEN);
    if (int(k) < given_count && view_names[k] != nullptr) copy_name(r.column_name, view_names[k], TZ_REG_COLUMN_LEN);
  }

  // The view's row ids: its registered row-id column, else the first selected row-id column.
  constexpr int32_t kRowid = TZ_COL_ROWID | TZ_COL_ROWID_SYSTEM;
  bool named = (reg.object_flags & TZ_REG_ROWID_COLUMN) != 0;
  for (_TZ_RegisteredColumn& r : out) {
    if (named) {
      if (sv_same_name(server, r.column_name, reg.rowid_column)) {
        if (!(r.object_flags & TZ_COL_ROWID)) r.object_flags |= kRowid;
      } else {
        r.object_flags &= ~kRowid;
      }
    } else if (r.object_flags & TZ_COL_ROWID) {
      named = true;
      reg.object_flags |= TZ_REG_ROWID_COLUMN;
      if (r.object_flags & TZ_COL_ROWID_SYSTEM) reg.object_flags |= TZ_REG_ROWID_SYSTEM;
      copy_name(reg.rowid_column, r.column_name, TZ_REG_COLUMN_LEN);
      if ((status = Hubctl_Registry_Update_Def(server, &reg)) != 0) return status;
    }
  }
  status = DB_registered_column_metadata_view(server->conn, nullptr, out.data(), int16_t(out.size()));
  if (status != 0) {
    sv_keep_xerr(server, 0);
    TZS_print_tzeerr(&server->errlog, 0, "Warning: encountered error %d while attempting to create column metadata "
                     "for view.\n", status);
  }
  return status;
}

int registered_columns_fix_describe(srvr_registry* cache, const _TZ_QueryInfo* query, int count,
                                    _DB_ColumnDefinition* columns) {
  if (cache == nullptr || query == nullptr || (count > 0 && columns == nullptr)) return TZE_INVALID_POINTER;
  Sources from{cache->server, {}};
  const _TZ_Construct* c = query->construct;
  for (int i = 0; c != nullptr && i < c->table_count; ++i) {
    int status = from.add(cache, c->tables[i], true, false);
    if (status != 0) return status;
  }
  std::vector<_TZ_RegisteredColumn> out;
  int status = from.expand(query->columns, query->column_count, true, &out);
  if (status != 0) return status;
  for (int i = 0; i < count && size_t(i) < out.size(); ++i) {
    if (columns[i].name[0] == 0 || !sv_same_name(cache->server, out[size_t(i)].column_name, columns[i].name)) continue;
    columns[i].type = out[size_t(i)].column_type;
    columns[i].size = out[size_t(i)].column_size;
  }
  return 0;
}

int registered_columns_fix_describe_simple(srvr_registry* cache, const char16_t* table, int count,
                                           _DB_ColumnDefinition* columns) {
  if (cache == nullptr || table == nullptr || (count > 0 && columns == nullptr)) return TZE_INVALID_POINTER;
  _TZ_RegisteredColumn* list = nullptr;
  int16_t n = 0;
  int status = registered_column_get_list(cache, table, &list, &n);
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) return status;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < n; ++k) {
      if (sv_same_name(cache->server, list[k].column_name, columns[i].name)) {
        columns[i].type = list[k].column_type;
        columns[i].size = list[k].column_size;
        break;
      }
    }
  }
  return 0;
}
}
