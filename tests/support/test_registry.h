// test_registry.h: a session's registration cache as the layer sees it through its callbacks, kept in the
// test: registered tables with their registration and registered columns, looked up by name without regard
// to case. Attach() points a connection record's callbacks at it. TestSelect: a select description as the
// describe cache reads it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/db_records.h"
#include "tze/tze_records.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

class TestRegistry {
 public:
  struct Column {
    std::u16string name;
    int type;
    int size;
    int flags;  // 0x1 row-id column, 0x2 system values, 0x4 nullable
  };

  // Registers `table` (as selects name it, e.g. u"parcels" or u"bob.parcels") under `id`, owned by `owner`;
// it is found by that name or by owner.table.
  // reg_flags are TZ_REGISTRATION_FLAGS; the row-id column is the column with flag 0x1, if any.
  void add(const std::u16string& table, int id, int reg_flags, const std::vector<Column>& columns,
           const std::u16string& owner = u"pelmar") {
    Table t;
    t.name = table;
    t.reg.registration_id = id;
    t.reg.object_flags = reg_flags;
    size_t dot = table.rfind(u'.');
    std::u16string bare = dot == std::u16string::npos ? table : table.substr(dot + 1);
    copy(t.reg.owner, owner, TZ_REG_OWNER_LEN);
    copy(t.reg.table_name, bare, TZ_REG_TABLE_LEN);
    for (const Column& c : columns) {
      _TZ_RegisteredColumn rc{};
      copy(rc.owner, owner, TZ_REG_OWNER_LEN);
      copy(rc.table_name, bare, TZ_REG_TABLE_LEN);
      copy(rc.column_name, c.name, TZ_REG_COLUMN_LEN);
      rc.column_type = c.type;
      rc.column_size = c.size;
      rc.object_flags = c.flags;
      if ((c.flags & 0x1) != 0) copy(t.reg.rowid_column, c.name, TZ_REG_COLUMN_LEN);
      t.columns.push_back(rc);
    }
    tables_.push_back(t);
  }
  // Forgets a table, as an unregister does.
  void remove(const std::u16string& table) {
    std::erase_if(tables_, [&](const Table& t) { return TZS_wstrcasecmp(t.name.c_str(), table.c_str()) == 0; });
  }

  void Attach(_DB_InstanceRecord* conn) {
    conn->callbacks.server = this;
    conn->callbacks.registration_get_by_name = &TestRegistry::by_name;
    conn->callbacks.registration_get_by_id = &TestRegistry::by_id;
    conn->callbacks.registered_column_get_list = &TestRegistry::columns;
    conn->callbacks.registered_column_free_list = &TestRegistry::free_list;
  }

  int list_reads = 0;  // column lists handed out
  static inline int lists_given_back = 0;

 private:
  struct Table {
    std::u16string name;
    _TZ_Registration reg{};
    std::vector<_TZ_RegisteredColumn> columns;
  };

  static void copy(char16_t* dst, const std::u16string& src, int cap) {
    TZS_wstrncpy(dst, src.c_str(), size_t(cap - 1));
    dst[cap - 1] = 0;
  }
  // By the name it was added under, or by owner.table.
  const Table* find(const char16_t* table) const {
    for (const Table& t : tables_) {
      std::u16string qualified = std::u16string(t.reg.owner) + u"." + t.reg.table_name;
      if (TZS_wstrcasecmp(t.name.c_str(), table) == 0 || TZS_wstrcasecmp(qualified.c_str(), table) == 0) return &t;
    }
    return nullptr;
  }
  static int by_name(void* server, const char16_t* table, _TZ_Registration* reg) {
    const Table* t = static_cast<TestRegistry*>(server)->find(table);
    if (t == nullptr) return TZE_TABLE_NOREGISTERED;
    *reg = t->reg;
    return 0;
  }
  static int by_id(void* server, int id, _TZ_Registration* reg) {
    for (const Table& t : static_cast<TestRegistry*>(server)->tables_)
      if (t.reg.registration_id == id) {
        *reg = t.reg;
        return 0;
      }
    return TZE_TABLE_NOREGISTERED;
  }
  static int columns(void* server, const char16_t* table, _TZ_RegisteredColumn** list, int16_t* count) {
    auto* self = static_cast<TestRegistry*>(server);
    const Table* t = self->find(table);
    if (t == nullptr) return TZE_TABLE_NOREGISTERED;
    self->list_reads++;
    *list = const_cast<_TZ_RegisteredColumn*>(t->columns.data());
    *count = int16_t(t->columns.size());
    return 0;
  }
  // The lists stay the registry's, as the session's registration cache keeps them.
  static int free_list(int, _TZ_RegisteredColumn*) {
    lists_given_back++;
    return 0;
  }

  std::vector<Table> tables_;
};

// A select as the describe cache reads it (_TZ_QueryInfo): items, tables, where clause and trailing clauses,
// owned by this object.
class TestSelect {
 public:
  TestSelect(std::vector<std::u16string> items, std::vector<std::u16string> tables, std::u16string where = u"",
             std::vector<std::u16string> clauses = {})
      : items_(std::move(items)), tables_(std::move(tables)), where_(std::move(where)), clauses_(std::move(clauses)) {
    for (std::u16string& s : items_) item_ptrs_.push_back(s.data());
    for (std::u16string& s : tables_) table_ptrs_.push_back(s.data());
    for (std::u16string& s : clauses_) clause_ptrs_.push_back(s.data());
    construct_.table_count = int32_t(tables_.size());
    construct_.tables = table_ptrs_.data();
    construct_.where = where_.empty() ? nullptr : where_.data();
    query_.column_count = int32_t(items_.size());
    query_.columns = item_ptrs_.data();
    query_.construct = &construct_;
    query_.clause_count = int32_t(clauses_.size());
    query_.clauses = clause_ptrs_.empty() ? nullptr : clause_ptrs_.data();
  }
  TestSelect(const TestSelect&) = delete;
  TestSelect& operator=(const TestSelect&) = delete;
  const _TZ_QueryInfo* get() const { return &query_; }

 private:
  std::vector<std::u16string> items_, tables_;
  std::u16string where_;
  std::vector<std::u16string> clauses_;
  std::vector<char16_t*> item_ptrs_, table_ptrs_, clause_ptrs_;
  _TZ_Construct construct_{};
  _TZ_QueryInfo query_{};
};

}  // namespace pelmar::testing
