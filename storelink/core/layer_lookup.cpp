// layer_lookup.cpp: how the rest of the layer finds a layer's record: by id, by table and spatial column, for
// all tables of a query, and one after another for every layer; and the session user's privileges on it.
// Lookups go through the connection's layer cache; a miss builds one SELECT and hands it to the loader.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// S_layer_get_info: the cached mode (rec null: *out gets the slot) or the copy mode (into rec).
int layer_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id, _DB_LayerRecord** out,
                   _DB_LayerRecord* rec) {
  _DB_LayerRecord* cached = nullptr;
  int found = db_layer_cache_find_by_id(conn, stream, layer_id, &cached);
  if (found == 1) {
    if (rec == nullptr) {
      *out = cached;
    } else {
      db_layer_record_copy(rec, cached);
    }
    return 0;
  }
  // No slot, or its refresh failed: read the layer by id.
  _DB_LayerQueryBinds binds{};
  binds.layer_id = layer_id;
  binds.kinds[binds.count++] = DB_LAYER_BIND_LAYER_ID;
  if (rec == nullptr) {
    _DB_LayerRecord* slot = nullptr;
    int status = db_hook_layer_get_info(conn, stream, db_layer_sql_by_id(), &slot, &binds, 1, 1);
    if (status == 0) *out = slot;
    return status;
  }
  _DB_LayerRecord* target = rec;
  int status = db_hook_layer_get_info(conn, stream, db_layer_sql_by_id(), &target, &binds, 1, 0);
  if (status == 0) rec->privileges = 0;
  return status;
}

// Splits a query's table reference with the stream's user as default owner.
struct TableName {
  char16_t database[DB_NAME_DATABASE_LEN] = {};
  char16_t owner[DB_NAME_OWNER_LEN] = {};
  char16_t table[DB_NAME_TABLE_LEN] = {};
};

int parse_table(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* name, TableName* t) {
  const char16_t* user = stream != nullptr && stream->user != nullptr ? stream->user : conn->current_user;
  return db_parse_table_name(conn, name, user, t->database, t->owner, t->table);
}

// S_check_layers_cached: 1 when every table of the query is a cached layer's table (each refreshed when
// stale), 0 when not; -133 or a refresh's code. Sets the stream's current layer from the columns.
int check_layers_cached(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int column_count, char16_t** columns,
                        int table_count, char16_t** tables) {
  db_stream_set_layer(stream, nullptr);
  if (conn->layer_cache == nullptr) return 0;
  _DB_LayerCache* cache = conn->layer_cache;
  const char16_t* user = stream != nullptr && stream->user != nullptr ? stream->user : conn->current_user;
  int remaining = table_count;
  int counted = 0;
  for (int i = 0; i < cache->used; ++i) {
    _DB_LayerRecord* slot = cache->records[i];
    if (slot->layer_id == -1) continue;
    for (int t = 0; t < table_count; ++t) {
      TableName name;
      if (tables[t] == nullptr || parse_table(conn, stream, tables[t], &name) != 0) continue;
      if (!db_are_tables_equal(name.owner, name.table, name.database, slot->owner, slot->table_name,
                               slot->database_name))
        continue;
      _DB_LayerRecord* found = nullptr;
      int status = db_layer_cache_find_by_names(conn, stream, slot->database_name, slot->owner, slot->table_name,
                                                slot->spatial_column, &found);
      if (status < 0) return status;
      for (int c = 0; c < column_count; ++c) {
        int reference = db_layer_column_reference(conn, user, columns[c], slot);
        if (reference == DB_LAYER_REF_SPATIAL) ++counted;
        if (counted > 1) {
          db_stream_set_layer(stream, nullptr);
          return TZE_MULTIPLE_SPATIAL_COLS;
        }
        if (reference == DB_LAYER_REF_NONE) continue;
        _DB_LayerRecord* current = db_stream_get_layer(stream);
        if (current != nullptr && current != slot) {
          db_stream_set_layer(stream, nullptr);
          return TZE_MULTIPLE_SPATIAL_COLS;
        }
        db_stream_set_layer(stream, slot);
        db_state_select_set_spatial_pos(stream, t);
      }
      --remaining;
    }
  }
  return remaining == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int db_layer_column_reference(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* column,
                              const _DB_LayerRecord* layer) {
  if (conn == nullptr || column == nullptr || layer == nullptr) return DB_LAYER_REF_NONE;
  // "shape", or "shape.area": the spatial column itself, or an attribute of its shape.
  const std::u16string name(column);
  size_t dot = 0;
  for (bool quoted = false; dot < name.size() && (quoted || name[dot] != u'.'); ++dot)
    if (name[dot] == u'"') quoted = !quoted;
  if (db_name_equal(conn, name.substr(0, dot), layer->spatial_column))
    return dot == name.size() ? DB_LAYER_REF_SPATIAL : DB_LAYER_REF_OTHER;
  auto names = [&](const char16_t* part) {
    return db_equal_column_names(conn, column, user, layer->database_name, layer->owner, layer->table_name,
                                 part) != 0;
  };
  if (names(layer->spatial_column) || names(u"*")) return DB_LAYER_REF_SPATIAL;
  return names(u"tz_row_id") ? DB_LAYER_REF_OTHER : DB_LAYER_REF_NONE;
}

int DB_layer_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id, _DB_LayerRecord** out) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  return layer_get_info(conn, stream, layer_id, out, nullptr);
}

int DB_layer_view_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id, _DB_LayerRecord* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  // The caller's record gets its own two references; they are the caller's from now on.
  if (rec->coordref == nullptr) {
    int status = db_coordref_create(&rec->coordref);
    if (status != 0) return status;
  }
  if (rec->sec_coordref == nullptr) {
    int status = db_coordref_create(&rec->sec_coordref);
    if (status != 0) return status;
  }
  return layer_get_info(conn, stream, layer_id, nullptr, rec);
}

int DB_layer_get_info_by_table_name(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                                    const char16_t* column, const char16_t* owner, _DB_LayerRecord** out) {
  if (out != nullptr) *out = nullptr;
  if (conn == nullptr || table == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  const char16_t* default_owner = owner != nullptr && owner[0] != 0 ? owner : conn->current_user;
  char16_t database[DB_NAME_DATABASE_LEN] = {}, own[DB_NAME_OWNER_LEN] = {}, tab[DB_NAME_TABLE_LEN] = {},
           col[DB_NAME_COLUMN_LEN] = {};
  int status = 0;
  if (column != nullptr && column[0] != 0) {
    status = db_parse_column_name(conn, column, default_owner, database, own, tab, col);
    if (status != 0) return status;
  }
  // The table's own parts override those of the column reference.
  status = db_parse_table_name(conn, table, default_owner, database, own, tab);
  if (status != 0) return status;
  // Every part is in its client form: the cache compares by the name rule, the binds go in exact form.
  std::u16string wanted_column = col;

  _DB_LayerRecord* cached = nullptr;
  int found = db_layer_cache_find_by_names(conn, stream, database, own, tab,
                                           column != nullptr ? wanted_column.c_str() : nullptr, &cached);
  if (found < 0) return found;
  if (found == 1) {
    *out = cached;
    return 0;
  }
  _DB_LayerQueryBinds binds{};
  std::u16string sql = std::u16string(DB_LAYER_SELECT_LIST) + db_layer_sql_base() + u" AND ly.database_name = ?";
  TZS_wstrlcpy(binds.database_name, database);
  binds.kinds[binds.count++] = DB_LAYER_BIND_DATABASE;
  TZS_wstrlcpy(binds.table_name, tab);
  if (column != nullptr && column[0] != 0) {
    sql += u" AND ly.table_name = ? AND spatial_column = ?";
    binds.kinds[binds.count++] = DB_LAYER_BIND_TABLE;
    TZS_wstrlcpy(binds.spatial_column, wanted_column.c_str());
    binds.kinds[binds.count++] = DB_LAYER_BIND_COLUMN;
  } else {
    sql += u" AND ly.table_name = ?";
    binds.kinds[binds.count++] = DB_LAYER_BIND_TABLE;
  }
  if (own[0] != 0) {
    sql += u" AND ly.owner = ?";
    TZS_wstrlcpy(binds.owner, own);
    binds.kinds[binds.count++] = DB_LAYER_BIND_OWNER;
  }
  // Several layers of one table: the first by id, so the answer does not depend on the plan.
  sql += u" ORDER BY layer_id";
  _DB_LayerRecord* slot = nullptr;
  status = db_hook_layer_get_info(conn, stream, sql.c_str(), &slot, &binds, 1, 1);
  if (status == 0) *out = slot;
  return status;
}

int db_construct_layers_cache(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int column_count,
                              char16_t** columns, int table_count, char16_t** tables) {
  if (conn == nullptr || (table_count > 0 && tables == nullptr) || (column_count > 0 && columns == nullptr))
    return TZE_INVALID_POINTER;
  int cached = check_layers_cached(conn, stream, column_count, columns, table_count, tables);
  if (cached < 0) return cached;
  if (cached == 1) return 0;

  // One bind entry per table of the query; a table that is not a layer table keeps an empty one.
  std::vector<_DB_LayerQueryBinds> binds(size_t(table_count > 0 ? table_count : 0));
  std::u16string sql = std::u16string(DB_LAYER_SELECT_LIST) + db_layer_sql_base() + u" AND (";
  int qualified = 0;
  for (int t = 0; t < table_count; ++t) {
    if (tables[t] == nullptr) continue;
    _TZ_Registration reg{};
    if (db_registration_get_by_name(conn, tables[t], &reg) != 0 || !(reg.object_flags & TZ_REG_LAYER)) continue;
    TableName name;
    if (parse_table(conn, stream, tables[t], &name) != 0) continue;
    _DB_LayerQueryBinds& b = binds[size_t(t)];
    if (qualified++ > 0) sql += u" OR ";
    if (name.database[0] != 0) {
      sql += u"(ly.database_name = ? AND ly.table_name = ?";
      TZS_wstrlcpy(b.database_name, name.database);
      b.kinds[b.count++] = DB_LAYER_BIND_DATABASE;
    } else {
      sql += u"(ly.table_name = ?";
    }
    TZS_wstrlcpy(b.table_name, name.table);
    b.kinds[b.count++] = DB_LAYER_BIND_TABLE;
    if (name.owner[0] != 0) {
      sql += u" AND ly.owner = ?";
      TZS_wstrlcpy(b.owner, name.owner);
      b.kinds[b.count++] = DB_LAYER_BIND_OWNER;
    }
    sql += u")";
  }
  if (qualified == 0) return 0;
  sql += u") ORDER BY layer_id";
  return db_hook_construct_layers_cache(conn, stream, binds.data(), column_count, columns, table_count, tables,
                                        sql.c_str());
}

int DB_layer_first(_DB_InstanceRecord* conn, _DB_LayerRecord* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  // The current database is the server's own: no value is written into the text.
  std::u16string sql = std::u16string(DB_LAYER_SELECT_LIST) + db_layer_sql_base() +
                       u" AND ly.database_name = lower(current_database()) ORDER BY layer_id";
  return db_hook_layer_next(conn, sql.c_str(), rec);
}

int DB_layer_next(_DB_InstanceRecord* conn, _DB_LayerRecord* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  return db_hook_layer_next(conn, nullptr, rec);
}

int db_get_spatial_column(_DB_InstanceRecord* conn, const char16_t* table, char16_t* column) {
  if (conn == nullptr || table == nullptr || column == nullptr) return 0;
  _DB_LayerRecord* layer = nullptr;
  if (DB_layer_get_info_by_table_name(conn, nullptr, table, nullptr, conn->current_user, &layer) == 0) {
    TZS_wstrncpy(column, layer->spatial_column, TZ_REG_COLUMN_LEN - 1);
    column[TZ_REG_COLUMN_LEN - 1] = 0;
  }
  return 0;
}

}  // extern "C"
