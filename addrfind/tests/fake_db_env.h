// fake_db_env.h: a database environment for unit tests of the derived-table build: tables of text rows held by the
// test, names split at dots, indexes and grants recorded (with the answers a test sets), transactions counted, and
// query engines that read a table's rows or buffer inserted rows until close. It answers IDBEnv only and counts its
// own references (the test owns it).
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "placecore/le_packages.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_text.h"

namespace addrfind_test {

struct FakeTable {
  std::vector<TZ_COLUMN_DEF> columns;
  std::vector<std::vector<std::string>> rows;
};

inline TZ_COLUMN_DEF text_column(const char* name, int size = 40, int type = 5) {
  TZ_COLUMN_DEF d{};
  estrncpy(d.column_name, name, sizeof d.column_name);
  d.tze_type = type;
  d.size = size;
  d.nulls_allowed = 1;
  d.row_id_type = 3;
  return d;
}

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(TOUPPER(static_cast<unsigned char>(c)));
  return s;
}

class FakeDBEnv {
 public:
  FakeDBEnv() {
    env_.vtbl = &kEnvVtbl;
    env_.self = this;
    manager_.vtbl = &kManagerVtbl;
    manager_.self = this;
  }
  IDBEnv* env() { return reinterpret_cast<IDBEnv*>(&env_); }

  std::map<std::string, FakeTable> tables;  // by upper-case name
  std::map<std::string, int> created_type;  // column name (upper) -> the type table_create makes it with
  std::set<std::string> indexes;            // "TABLE/INDEX" (upper)
  std::vector<std::string> calls;           // "create_index T C I F", "delete_index T I", "grant T", "delete T", ...
  std::set<std::string> grant_fails;        // tables (upper) whose grant fails
  int starts = 0, commits = 0, rollbacks = 0;
  std::vector<std::string> inits;  // per engine init: "TABLE: column, column"
  std::string last_where;          // of the last select of any engine
  std::string storage_dir;         // where named storages are made: one file container each, "<dir>/<name>.lox"

  FakeTable* table(const std::string& name) {
    auto it = tables.find(upper(name));
    return it == tables.end() ? nullptr : &it->second;
  }

 private:
  struct EnvObject {
    const IDBEnvVtbl* vtbl;
    FakeDBEnv* self;
  };
  static FakeDBEnv* S(IDBEnv* e) { return reinterpret_cast<EnvObject*>(e)->self; }

  // A query engine over one table: reads its rows, or (after insert) buffers rows written by execute until close.
  struct Engine {
    const IQueryEngineVtbl* vtbl;
    FakeDBEnv* env;
    int refs;
    std::string table;
    std::vector<int> column_pos;  // per engine column, its position in the table
    bool inserting;
    int position;
    std::vector<std::string> current;  // the row being written
    std::vector<std::vector<std::string>> pending;
    std::string where;
  };
  static Engine* E(IQueryEngine* q) { return reinterpret_cast<Engine*>(q); }

  static int qi(IQueryEngine*, const GUID*, void** out) {
    *out = nullptr;
    return -1;
  }
  static int add_ref(IQueryEngine* q) { return ++E(q)->refs; }
  static int release(IQueryEngine* q) {
    int n = --E(q)->refs;
    if (n == 0) delete E(q);
    return n;
  }
  static int init(IQueryEngine* q, LE_INSTANCE*, int table_count, char** tables, int count, char** columns, int,
                  LE_PROPERTY**) {
    Engine* e = E(q);
    if (table_count != 1) return -1;
    FakeTable* t = e->env->table(tables[0]);
    if (t == nullptr) return LE_FAIL_INFO(-37, "table exists", tables[0]);
    e->table = upper(tables[0]);
    e->column_pos.clear();
    std::string init = e->table + ":";
    for (int i = 0; i < count; ++i) init += std::string(i == 0 ? " " : ", ") + columns[i];
    e->env->inits.push_back(init);
    for (int i = 0; i < count; ++i) {
      int at = -1;
      std::string name = columns[i];
      if (name.rfind('.') != std::string::npos) name = name.substr(name.rfind('.') + 1);
      for (size_t c = 0; c < t->columns.size(); ++c)
        if (STRICMP(t->columns[c].column_name, name.c_str()) == 0) at = static_cast<int>(c);
      if (at < 0 && STRICMP(columns[i], "COUNT(*)") != 0) return LE_FAIL_INFO(-549, "column exists", columns[i]);
      e->column_pos.push_back(at);
    }
    return 0;
  }
  static int update_properties(IQueryEngine*, LE_INSTANCE*, int, LE_PROPERTY**) { return 0; }
  static int select(IQueryEngine* q, const char* where) {
    E(q)->where = where != nullptr ? where : "";
    E(q)->env->last_where = E(q)->where;
    return 0;
  }
  static int insert(IQueryEngine* q) {
    Engine* e = E(q);
    e->inserting = true;
    e->current.assign(e->column_pos.size(), "");
    return 0;
  }
  static int update(IQueryEngine*, const char*) { return LE_NOT_IMPLEMENTED; }
  static bool matches(Engine* e, const std::vector<std::string>& row) {
    // "COLUMN = 'value'" selects by one column; anything else selects every row.
    const std::string& w = e->where;
    size_t eq = w.find(" = '");
    if (eq == std::string::npos) return true;
    std::string column = w.substr(0, eq);
    std::string value = w.substr(eq + 4, w.size() - eq - 5);
    FakeTable* t = e->env->table(e->table);
    for (size_t c = 0; c < t->columns.size(); ++c)
      if (STRICMP(t->columns[c].column_name, column.c_str()) == 0) return row[c] == value;
    return true;
  }
  static int execute(IQueryEngine* q) {
    Engine* e = E(q);
    if (e->inserting) {
      e->pending.push_back(e->current);
      return 0;
    }
    e->position = -1;
    return 0;
  }
  static int describe(IQueryEngine* q, int16_t* count, TZ_COLUMN_DEF** defs) {
    Engine* e = E(q);
    FakeTable* t = e->env->table(e->table);
    *defs = static_cast<TZ_COLUMN_DEF*>(std::calloc(e->column_pos.size() + 1, sizeof(TZ_COLUMN_DEF)));
    for (size_t i = 0; i < e->column_pos.size(); ++i)
      (*defs)[i] = e->column_pos[i] >= 0 ? t->columns[static_cast<size_t>(e->column_pos[i])] : text_column("COUNT", 20);
    *count = static_cast<int16_t>(e->column_pos.size());
    return 0;
  }
  static int free_descriptions(IQueryEngine*, TZ_COLUMN_DEF* defs) {
    std::free(defs);
    return 0;
  }
  // No shape column; coordinates as the index tests' sources give them.
  static int shape_parameters(IQueryEngine*, int32_t* type, LE_COORDREF* coordref, int32_t* z, int32_t* m) {
    *type = 0;
    *z = *m = 0;
    return coordref != nullptr ? LE_coordref_set_xy(coordref, -1000, -1000, 1000) : 0;
  }
  static int fetch(IQueryEngine* q) {
    Engine* e = E(q);
    FakeTable* t = e->env->table(e->table);
    if (!e->column_pos.empty() && e->column_pos[0] < 0) {  // COUNT(*)
      if (e->position >= 0) return LE_FINISHED;
      e->position = 0;
      return 0;
    }
    while (++e->position < static_cast<int>(t->rows.size()))
      if (matches(e, t->rows[static_cast<size_t>(e->position)])) return 0;
    return LE_FINISHED;
  }
  static const std::string& cell(Engine* e, int16_t column) {
    FakeTable* t = e->env->table(e->table);
    return t->rows[static_cast<size_t>(e->position)][static_cast<size_t>(e->column_pos[static_cast<size_t>(column)])];
  }
  static int get_value(IQueryEngine* q, int16_t column, void** value) {
    *value = const_cast<char*>(cell(E(q), column).c_str());
    return 0;
  }
  static int get_string_value(IQueryEngine* q, int16_t column, char* buffer, int size) {
    Engine* e = E(q);
    if (!e->current.empty()) {  // the row being written
      estrncpy(buffer, e->current[static_cast<size_t>(column)].c_str(), size);
      return 0;
    }
    if (e->column_pos[static_cast<size_t>(column)] < 0) {
      estrncpy(buffer, std::to_string(e->env->table(e->table)->rows.size()).c_str(), size);
      return 0;
    }
    estrncpy(buffer, cell(e, column).c_str(), size);
    return 0;
  }
  static int set_value(IQueryEngine* q, int16_t column, void* value) {
    Engine* e = E(q);
    FakeTable* t = e->env->table(e->table);
    const TZ_COLUMN_DEF& d = t->columns[static_cast<size_t>(e->column_pos[static_cast<size_t>(column)])];
    std::string text;
    if (value != nullptr && d.tze_type == 14) {
      // A wide text: kept as its low bytes, so that the test reads it back as text.
      for (auto* w = static_cast<const char16_t*>(value); *w != 0; ++w) text += static_cast<char>(*w);
      text = "W:" + text;
    } else if (value != nullptr) {
      text = static_cast<const char*>(value);
    }
    e->current.resize(e->column_pos.size());
    e->current[static_cast<size_t>(column)] = text;
    return 0;
  }
  static int close(IQueryEngine* q) {
    Engine* e = E(q);
    if (e->inserting) {
      FakeTable* t = e->env->table(e->table);
      for (auto& row : e->pending) {
        std::vector<std::string> full(t->columns.size());
        for (size_t i = 0; i < row.size(); ++i) full[static_cast<size_t>(e->column_pos[i])] = row[i];
        t->rows.push_back(full);
      }
      e->pending.clear();
    }
    return 0;
  }
  static int batch(IQueryEngine*) { return 0; }
  static constexpr IQueryEngineVtbl kEngineVtbl = {nullptr,  nullptr,  qi,       add_ref,          release,
                                                   init,     update_properties,  select, insert, update,
                                                   execute,  describe, free_descriptions, shape_parameters, fetch,
                                                   get_value, get_string_value, set_value, close, batch,
                                                   batch};

  static int env_qi(IDBEnv* self, const GUID* iid, void** out) {
    *out = nullptr;
    if (!CO_guid_equal(iid, &IID_IStorageManager)) return -1;
    *out = &S(self)->manager_;
    return 0;
  }

  // Named storages: file containers of this library, read ("rb") or made anew ("wb").
  struct ManagerObject {
    const IStorageManagerVtbl* vtbl;
    FakeDBEnv* self;
  };
  static int mgr_ref(IStorageManager*) { return 1; }
  static int mgr_qi(IStorageManager*, const GUID*, void** out) {
    *out = nullptr;
    return -1;
  }
  static int mgr_open(IStorageManager* self, const char* name, int32_t mode, IStorage** storage) {
    FakeDBEnv* s = reinterpret_cast<ManagerObject*>(self)->self;
    *storage = nullptr;
    IStorageImpl* impl = nullptr;
    int rc = LE_create_instance_from_lib("addrfind", &CLSID_FileStorage, &IID_IStorageImpl,
                                         reinterpret_cast<void**>(&impl));
    if (rc != 0) return rc;
    const std::string path = s->storage_dir + "/" + name + ".lox";
    rc = impl->vtbl->init(impl, nullptr, nullptr, nullptr, path.c_str(), mode == 2 ? "wb" : "rb");
    if (rc == 0) rc = impl->vtbl->query_interface(impl, &IID_IStorage, reinterpret_cast<void**>(storage));
    impl->vtbl->release(impl);
    return rc;
  }
  static int mgr_delete(IStorageManager*, const char*) { return -1; }
  static int mgr_rename(IStorageManager*, const char*, const char*) { return -1; }
  static int mgr_grant(IStorageManager*, const char*, int32_t, int32_t, const char*) { return -1; }
  static constexpr IStorageManagerVtbl kManagerVtbl = {nullptr,    nullptr,    mgr_qi,     mgr_ref,  mgr_ref,
                                                       mgr_open,   mgr_delete, mgr_rename, mgr_grant};
  static int env_ref(IDBEnv*) { return 1; }
  static int env_init(IDBEnv*, LE_INSTANCE*, int, LE_PROPERTY**, const char*) { return 0; }
  static int update_connection(IDBEnv*, LE_INSTANCE*) { return 0; }
  static int table_describe(IDBEnv* self, const char* table, int16_t* count, TZ_COLUMN_DEF** defs) {
    *defs = nullptr;
    *count = 0;
    FakeTable* t = S(self)->table(table);
    if (t == nullptr) return LE_FAIL_INFO(-37, "table exists", table);
    *defs = static_cast<TZ_COLUMN_DEF*>(std::calloc(t->columns.size() + 1, sizeof(TZ_COLUMN_DEF)));
    for (size_t i = 0; i < t->columns.size(); ++i) (*defs)[i] = t->columns[i];
    *count = static_cast<int16_t>(t->columns.size());
    return 0;
  }
  static int env_free_descriptions(IDBEnv*, TZ_COLUMN_DEF* defs) {
    std::free(defs);
    return 0;
  }
  static int table_create(IDBEnv* self, const char* table, int16_t count, const TZ_COLUMN_DEF* defs) {
    FakeDBEnv* s = S(self);
    s->calls.push_back("create " + upper(table));
    if (s->table(table) != nullptr) return -22;
    FakeTable t;
    for (int i = 0; i < count; ++i) {
      TZ_COLUMN_DEF d = defs[i];
      auto forced = s->created_type.find(upper(d.column_name));
      if (forced != s->created_type.end()) d.tze_type = forced->second;
      t.columns.push_back(d);
    }
    s->tables[upper(table)] = t;
    return 0;
  }
  static int table_delete(IDBEnv* self, const char* table) {
    S(self)->calls.push_back("delete " + upper(table));
    return S(self)->tables.erase(upper(table)) == 1 ? 0 : -37;
  }
  static int create_index(IDBEnv* self, const char* table, const char* column, const char* index, const char* flags) {
    FakeDBEnv* s = S(self);
    s->calls.push_back("create_index " + upper(table) + " " + column + " " + index + " " + flags);
    if (!s->indexes.insert(upper(table) + "/" + upper(index)).second) return LE_FAIL(-63, "index is new");
    return 0;
  }
  static int delete_index(IDBEnv* self, const char* table, const char* index) {
    FakeDBEnv* s = S(self);
    s->calls.push_back("delete_index " + upper(table) + " " + index);
    if (s->indexes.erase(upper(table) + "/" + upper(index)) == 0) return LE_FAIL(-64, "index exists");
    return 0;
  }
  static int parse_name(IDBEnv*, const char* name, char* database, char* owner, char* table, char* column,
                        int32_t is_column) {
    database[0] = owner[0] = table[0] = column[0] = 0;
    std::vector<std::string> parts;
    std::string s = name;
    size_t start = 0;
    for (size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1) parts.push_back(s.substr(start, dot - start));
    parts.push_back(s.substr(start));
    char* slots[] = {owner, table, column};
    const int last = is_column ? 2 : 1;
    for (int i = static_cast<int>(parts.size()) - 1, slot = last; i >= 0 && slot >= 0; --i, --slot)
      std::strcpy(slots[slot], parts[static_cast<size_t>(i)].c_str());
    return 0;
  }
  static int make_name(IDBEnv*, const char*, const char* owner, const char* table, const char* column, char* name) {
    std::string out;
    for (const char* part : {owner, table, column}) {
      if (part == nullptr || part[0] == 0) continue;
      if (!out.empty()) out += '.';
      out += part;
    }
    std::strcpy(name, out.c_str());
    return 0;
  }
  static int return_query_engine(IDBEnv* self, int, LE_PROPERTY**, IQueryEngine** engine) {
    auto* e = new Engine{&kEngineVtbl, S(self), 1, "", {}, false, -1, {}, {}, ""};
    *engine = reinterpret_cast<IQueryEngine*>(e);
    return 0;
  }
  static int start(IDBEnv* self) {
    ++S(self)->starts;
    return 0;
  }
  static int commit(IDBEnv* self) {
    ++S(self)->commits;
    return 0;
  }
  static int rollback(IDBEnv* self) {
    ++S(self)->rollbacks;
    return 0;
  }
  static int composite_index(IDBEnv*, const char*, int16_t, char**, const char*, const char*) { return -1; }
  static int grant(IDBEnv* self, const char* table, int32_t is_grant, int32_t privilege, const char* user) {
    FakeDBEnv* s = S(self);
    s->calls.push_back(std::string(is_grant ? "grant " : "revoke ") + upper(table) + " " + std::to_string(privilege) +
                       " " + user);
    if (s->grant_fails.count(upper(table)) != 0) return LE_FAIL_INFO(-1, "grant", ("no right on " + upper(table)).c_str());
    return 0;
  }
  static int reset_content(IDBEnv*, const char*) { return -1; }
  static int rename(IDBEnv*, const char*, const char*) { return -1; }
  static constexpr IDBEnvVtbl kEnvVtbl = {nullptr,        nullptr,      env_qi,          env_ref,
                                          env_ref,        env_init,     update_connection, table_describe,
                                          env_free_descriptions, table_create, table_delete, create_index,
                                          delete_index,   parse_name,   make_name,       return_query_engine,
                                          start,          commit,       rollback,        composite_index,
                                          grant,          reset_content, rename};

  EnvObject env_{};
  ManagerObject manager_{};
};

}  // namespace addrfind_test
