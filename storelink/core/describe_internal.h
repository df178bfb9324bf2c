// describe_internal.h: what the describe cache's two files share: a table's registered columns read through
// the connection's callback and handed back to the server when done.
#pragma once

#include "core/db_records.h"
#include "core/name_compare.h"

namespace db {

// The tables of a select (none without its construct).
inline int select_table_count(const _TZ_QueryInfo* q) { return q->construct != nullptr ? q->construct->table_count : 0; }

class RegisteredColumns {
 public:
  explicit RegisteredColumns(_DB_InstanceRecord* conn) : conn_(conn) {}
  ~RegisteredColumns() {
    if (list_ != nullptr && conn_->callbacks.registered_column_free_list != nullptr)
      conn_->callbacks.registered_column_free_list(count_, list_);
  }
  RegisteredColumns(const RegisteredColumns&) = delete;
  RegisteredColumns& operator=(const RegisteredColumns&) = delete;
  // The callback's answer (-220 without a callback).
  int read(const char16_t* table) { return db_get_reg_cols_list(conn_, table, &list_, &count_); }
  int count() const { return list_ != nullptr ? count_ : 0; }
  const _TZ_RegisteredColumn& operator[](int i) const { return list_[i]; }
  // The registered shape column (type 8), or null.
  const char16_t* shape_column() const {
    for (int i = 0; i < count(); ++i)
      if (list_[i].column_type == 8) return list_[i].column_name;
    return nullptr;
  }

 private:
  _DB_InstanceRecord* conn_;
  _TZ_RegisteredColumn* list_ = nullptr;
  int16_t count_ = 0;
};

}  // namespace db
