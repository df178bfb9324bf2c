// multiversion_internal.h: what the versioning, view and delta-index code share (private to this folder): the
// names of a registration's tables in both forms, the kept extended error of a clean-up, one committed DDL
// statement, and the storage clauses of the registration's keyword.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "schema/dbtune.h"

namespace dbmv {

using U16 = std::u16string;

// A registration's tables: client form (as the catalogue takes them) and SQL form.
struct Names {
  U16 business, adds, deletes;              // [database:]owner.table
  U16 business_sql, adds_sql, deletes_sql;  // "owner"."table"
  U16 owner_sql;                            // "owner"
  U16 id;                                   // the registration id in decimal
};
// 0, -162 (another database), -322.
int names_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Names* n);

// Keeps the connection's extended error from construction and puts it back at destruction: a clean-up then
// leaves the first failure for the caller.
class KeepXerr {
 public:
  explicit KeepXerr(_DB_InstanceRecord* conn) : conn_(conn), saved_(conn->xerr) {}
  ~KeepXerr() { conn_->xerr = saved_; }
  KeepXerr(const KeepXerr&) = delete;
  KeepXerr& operator=(const KeepXerr&) = delete;

 private:
  _DB_InstanceRecord* conn_;
  _DB_ExtendedError saved_;
};

// One statement, committed. report 1: a failure fills the extended error and the log.
int ddl(_DB_InstanceRecord* conn, const U16& sql, int report = 1);
// Drops a table (client form) keeping the extended error.
void drop_quietly(_DB_InstanceRecord* conn, const U16& table);

// The storage clauses of the registration's keyword (all empty without one). 0, -87 for an unknown keyword, or
// the read's code.
int layer_config(_DB_InstanceRecord* conn, const _TZ_Registration* reg, std::unique_ptr<_DB_LayerConfigRecord>* out);
// " <clause>" or "".
U16 storage(const char16_t* clause);

// The registration's layer (its first layers row). 0, -20, or the lookup's code.
int layer_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const Names& n, _DB_LayerRecord** layer);

U16 num(long long v);
// ASCII letters lowered, as the server folds generated names.
U16 ascii_lower(U16 s);
// The grantee of a GRANT or REVOKE: PUBLIC for "public" in any case, else the checked and quoted name.
// 0, or -322 for a name that is no identifier.
int grantee_of(_DB_InstanceRecord* conn, const char16_t* user, U16* out);
// Every registration, read before the caller's DDL commits. 0 or the scan's code.
int all_registrations(_DB_InstanceRecord* conn, std::vector<_TZ_Registration>* out);

}  // namespace dbmv
