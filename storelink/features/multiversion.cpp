// multiversion.cpp: a registered table made multiversioned and back: its adds table (the business columns plus
// the state id) and deletes table with their indexes, grants and statistics; privileges on a registered table
// and on everything that serves it; the small operations the other versioning code uses.
#include "features/multiversion.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "catalog/layer_ddl.h"
#include "catalog/layer_indexes.h"
#include "catalog/table_copy.h"
#include "catalog/table_create.h"
#include "catalog/table_drop.h"
#include "catalog/table_grants.h"
#include "catalog/table_indexes.h"
#include "core/common_records.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "core/xml_column_cache.h"
#include "raster/raster_columns.h"
#include "raster/raster_tables.h"
#include "features/logfile_interface.h"
#include "features/state_select.h"
#include "multiversion_internal.h"
#include "raster_versions.h"
#include "raster/raster_columns.h"
#include "schema/id_generators.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

using namespace dbmv;

namespace {

// The raster column of the registered table (a lookup refused for lack of SELECT still fills the record).
int raster_column_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const Names& n,
                     _TZ_RasterColumnRecord* column) {
  *column = _TZ_RasterColumnRecord{};
  int status = DB_rastercolumn_get_info_by_name(conn, nullptr, n.business.c_str(), nullptr, reg->owner, column);
  return status == TZE_NO_PERMISSIONS ? 0 : status;
}

// kWrite comes to 0x1C and kAll to 0x1E. The 0x2 bit is the read right: the view grants below act
// on that bit alone and grant SELECT for it.
constexpr int kWrite = 0x4 | 0x8 | 0x10;
constexpr int kAll = 0x2 | kWrite;

// CREATE [UNIQUE] INDEX name ON table (columns) storage, committed; a failure is logged under the operation.
int create_index(_DB_InstanceRecord* conn, const char* operation, const U16& table, const U16& name,
                 const U16& columns, bool unique, const char16_t* clause) {
  // Only the index name is quoted here. The table and the column list go into the statement as
  // they are, so callers must pass them already quoted, as n.adds_sql and "\"tze_state_id\"" are.
  const U16 sql = U16(unique ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ") + db_sql_quote(name) + u" ON " + table +
                  u" (" + columns + u") " + storage(clause);
  // A failed index leaves the table standing. Each caller drops its own table, because only the
  // caller knows whether the table was made in the same run.
  int status = ddl(conn, sql);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "%s Execute Error (%d) creating index %U\n", operation, status, name.c_str());
    TZS_print_tzeerr(conn->errlog, 1, "SQL stmt <%U>\n", sql.c_str());
  }
  return status;
}

// Takes the table's client-form name, not the quoted SQL form that create_index wants.
int analyze(_DB_InstanceRecord* conn, const U16& table) {
  return db_table_analyze_schema_object(conn, 4, nullptr, table.c_str(), 0, nullptr);
}

// The adds table's own indexes; a failure drops the table.
int S_create_adds_indexes(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const Names& n) {
  // The storage clauses passed to create_index are members of this record, so cfg has to live
  // until the last index is made.
  std::unique_ptr<_DB_LayerConfigRecord> cfg;
  int status = layer_config(conn, reg, &cfg);
  // With n.id "12" the three indexes become a12_rowid_ix1, a12_state_ix2 and a12_pk_ix3.
  const U16 rowid = db_sql_quote(reg->rowid_column), base = u"a" + n.id;
  // All versions of a row are found by its row id, so a registration without a usable row-id
  // column is refused before the first index. The refusal still passes through the drop at the
  // end.
  if (status == 0 && rowid.empty()) status = TZE_NO_ROWID_COLUMN;
  if (status == 0)
    status = create_index(conn, "S_create_adds_table", n.adds_sql, base + u"_rowid_ix1", rowid, false,
                          cfg->A_INDEX_ROWID);
  if (status == 0)
    status = create_index(conn, "S_create_adds_table", n.adds_sql, base + u"_state_ix2", u"\"tze_state_id\"", false,
                          cfg->A_INDEX_STATEID);
  // The unique key is the pair of row id and state: a row may have many versions in the adds
  // table, but no more than one for each state.
  if (status == 0)
    status = create_index(conn, "S_create_adds_table", n.adds_sql, base + u"_pk_ix3", rowid + u", \"tze_state_id\"",
                          true, cfg->A_INDEX_USER);
  if (status == 0 && (reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = layer_of(conn, reg, n, &layer);
    if (status == 0) status = DB_layer_enable_adds_indices(conn, layer, reg->registration_id);
  }
  // Every failure above ends here, including a configuration or layer lookup that failed before
  // any index was made. The caller must therefore not drop the table a second time.
  if (status != 0) drop_quietly(conn, n.adds);
  return status;
}

// The business table's attribute indexes onto the target, except its unique row-id index and a layer's spatial
// index; a failure drops the target.
int S_copy_business_table_indexes(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const Names& n,
                                  const U16& target, int kind) {
  std::unique_ptr<_DB_LayerConfigRecord> cfg;
  int status = layer_config(conn, reg, &cfg);
  // The names to leave out sit in fixed-size arrays one after another, which is what lets the
  // vector's data be passed below as a plain array of names. Slot 0 is kept for the row-id index;
  // further slots are appended and start zeroed, so a copy of at most TZ_INDEX_NAME_LEN - 1
  // characters stays terminated.
  std::vector<std::array<char16_t, TZ_INDEX_NAME_LEN>> skip(1);
  skip[0].fill(0);
  // The index's real name is looked up first. If the lookup fails, the conventional name is
  // skipped instead, r12_tze_rowid_uk for n.id "12". Copied as it is, this unique index would
  // allow only one version of each row in the target.
  if (status == 0 && db_find_rowid_index(conn, reg, skip[0].data()) != 0) {
    const U16 r = u"r" + n.id + u"_tze_rowid_uk";
    TZS_wstrncpy(skip[0].data(), r.c_str(), TZ_INDEX_NAME_LEN - 1);
  }
  // A history table gets its own XML-id indexes with its XML columns.
  if (status == 0 && kind == DB_MV_HISTORY_TABLE && (reg->object_flags & TZ_REG_XML) != 0 &&
      reg->config_keyword[0] != 0) {
    int count = 0;
    _DB_XmlColumnCacheEntry** entries = nullptr;
    // Only the array of pointers is freed after the loop, not the entries it points to. If the
    // call fails, the loop body does not run and the status carries on to the drop at the end.
    status = db_construct_xml_cache_for(conn, reg, u"*", &count, &entries);
    for (int i = 0; status == 0 && i < count; ++i) {
      const U16 x = u"tze_xmlid_ix" + num(entries[i]->column_id);
      TZS_wstrncpy(skip.emplace_back().data(), x.c_str(), TZ_INDEX_NAME_LEN - 1);
    }
    std::free(entries);
  }
  if (status == 0 && (reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = layer_of(conn, reg, n, &layer);
    if (status == 0) {
      // This name is built from the layer's id and not from n.id: layer 7 gives a7_ix1.
      const U16 s = u"a" + num(layer->layer_id) + u"_ix1";
      TZS_wstrncpy(skip.emplace_back().data(), s.c_str(), TZ_INDEX_NAME_LEN - 1);
    }
  }
  const int skip_count = int(skip.size());
  if (status == 0) {
    // Versions of one row can repeat the same business values, so unique indexes are allowed only
    // on an adds table whose registration has the flag for them. A history table gets 0 whatever
    // the flags say.
    int unique_allowed = kind == DB_MV_ADDS_TABLE && (reg->object_flags & TZ_REG_MV_UNIQUE_INDEXES) != 0;
    status = db_table_duplicate_indexes(conn, n.business.c_str(), target.c_str(),
                                        reinterpret_cast<const char16_t(*)[TZ_INDEX_NAME_LEN]>(skip.data()),
                                        skip_count, unique_allowed, nullptr, 0, reg->config_keyword, kind);
  }
  // As in S_create_adds_indexes, the target is dropped here on any failure, so the caller returns
  // the status without a drop of its own.
  if (status != 0) drop_quietly(conn, target);
  return status;
}

// The registration's id table, client form.
U16 id_table(const _TZ_Registration* reg) {
  char16_t out[DB_QUALIFIED_NAME_LEN];
  // Registration 57 has the id table i57, under the registration's own database and owner.
  const U16 t = u"i" + num(reg->registration_id);
  DB_table_make_name(reg->database_name, reg->owner, t.c_str(), out);
  return out;
}

// The raster, band, block and auxiliary tables of a raster column, client form, in that order.
std::array<U16, 4> raster_tables(const _TZ_RasterColumnRecord& rc) {
  // Raster column 9 gives tze_ras_9, tze_bnd_9, tze_blk_9 and tze_aux_9. The auxiliary table has
  // to stay last: raster_versioning_on overwrites its status on each turn and answers the one from
  // the final turn.
  const char16_t* prefixes[4] = {u"tze_ras_", u"tze_bnd_", u"tze_blk_", u"tze_aux_"};
  std::array<U16, 4> out;
  for (int i = 0; i < 4; ++i) {
    const U16 bare = prefixes[i] + num(rc.rastercolumn_id);
    char16_t name[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(nullptr, rc.owner, bare.c_str(), name);
    out[size_t(i)] = name;
  }
  return out;
}

// A raster table made multiversioned: the business table's triggers go (rows now live in the delta tables as
// well), and the raster tables get the administrator's rights and fresh statistics. Only the auxiliary
// table's statistics are answered; the other steps log.
int raster_versioning_on(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rc) {
  int status = 0;
  if (DB_rastercolumn_drop_user_trigger(conn, rc.rastercolumn_id) != 0)
    TZS_print_tzeerr(conn->errlog, 1, "Unable to drop raster column trigger.\n");
  for (const U16& t : raster_tables(rc)) {
    if (S_grant_all_privileges_to_tze(conn, t.c_str()) != 0)
      TZS_print_tzeerr(conn->errlog, 1, "Unable to grant all rights for user TZE on %U.\n", t.c_str());
    status = analyze(conn, t);
    if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "Unable to ANALYZE table %U.\n", t.c_str());
  }
  return status;
}

// Runs inside the transaction opened by DB_registered_table_multiversion. Failures up to the
// trigger step drop the delta tables by name; a failure of the statistics only returns its status
// and leaves the undoing to the end of that transaction.
int multiversion_on(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const Names& n) {
  // A raster table's column is found before anything is made.
  _TZ_RasterColumnRecord rc{};
  int status = (reg->object_flags & TZ_REG_RASTER) != 0 ? raster_column_of(conn, reg, n, &rc) : 0;
  if (status == 0) status = S_create_adds_table(conn, reg);
  if (status != 0) return status;
  status = S_create_deletes_table(conn, reg);
  if (status != 0) {
    drop_quietly(conn, n.adds);
    return status;
  }
  // The tze role gets its rights on the business table as well as on the two delta tables, whose
  // own creation functions have already granted theirs.
  status = S_grant_all_privileges_to_tze(conn, n.business.c_str());
  if (status == 0 && (reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = layer_of(conn, reg, n, &layer);
    // The trigger goes only once both delta tables exist, since from then on rows can live outside
    // the business table.
    if (status == 0) status = DB_layer_drop_user_trigger(conn, layer->layer_id);
    if (status == 0) {
      status = S_analyze_layer_schema(conn, layer);
      if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "Unable to ANALYZE TZE layer %U.\n", layer->table_name);
    } else {
      // Reached when the layer lookup or the trigger drop failed; a failed ANALYZE is handled in
      // the branch above and keeps the tables at this point.
      drop_quietly(conn, n.adds);
      drop_quietly(conn, n.deletes);
      return status;
    }
  } else if (status == 0) {
    status = analyze(conn, n.business);
    if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "Unable to ANALYZE TZE table %U.\n", reg->table_name);
  } else {
    drop_quietly(conn, n.adds);
    drop_quietly(conn, n.deletes);
    return status;
  }
  // The raster step needs everything before it to have worked. It uses the column record read at
  // the top, so no lookup can fail this late.
  if (status != 0 || (reg->object_flags & TZ_REG_RASTER) == 0) return status;
  return raster_versioning_on(conn, rc);
}

// Only the way on is bracketed in one transaction; this way runs step by step. The order matters:
// raster ids are read before the adds table goes, and the triggers return only when both delta
// tables are gone. A repeated call gets past tables that an earlier one already dropped.
int multiversion_off(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const Names& n) {
  // The rasters only adds rows hold lose their last row with the adds table: their ids are read first.
  raster_versions::Rasters rasters;
  int status = raster_versions::open(conn, reg, &rasters);
  if (status != 0) return status;
  if (rasters.any()) {
    status = raster_versions::gather(conn, &rasters, u"SELECT " + rasters.column + u" FROM " + n.adds_sql);
    // A missing adds table has no raster ids to give, so the work goes on with an empty list
    // instead of failing.
    if (status == TZE_TABLE_NOEXIST) status = 0;
    if (status != 0) return status;
  }
  // Both drops run; a table that is already gone is no failure, any other failure is answered (the caller
  // would otherwise clear the flag while the table stays).
  status = DB_table_drop(conn, n.adds.c_str());
  if (status == TZE_TABLE_NOEXIST) status = 0;
  {
    // Made only when the first drop failed, and held across the second one, so that the error
    // reported stays that of the adds table.
    std::unique_ptr<KeepXerr> keep;
    if (status != 0) keep = std::make_unique<KeepXerr>(conn);
    int deletes = DB_table_drop(conn, n.deletes.c_str());
    // The first failure wins: the result of the second drop counts only if the adds table went
    // without trouble.
    if (status == 0 && deletes != TZE_TABLE_NOEXIST) status = deletes;
  }
  if (status != 0) return status;
  if (!rasters.ids.empty()) {
    // The table is unversioned now whatever follows: a raster left here is only space, so a failure logs.
    if (raster_versions::release_unversioned(conn, reg, &rasters) != 0 || db_commit_ddlsql(conn) != 0) {
      KeepXerr keep(conn);
      db_rollback_ddlsql(conn);
      TZS_print_tzeerr(conn->errlog, 1, "Unable to delete the rasters of the adds table of %U.\n", n.business.c_str());
    }
  }
  status = S_registered_table_clear_modified_flags(conn, reg->registration_id);
  if (status != 0) return status;
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = layer_of(conn, reg, n, &layer);
    if (status != 0) return status;
    status = DB_layer_create_user_trigger(conn, layer);
  }
  if ((reg->object_flags & TZ_REG_RASTER) != 0) {
    // Rows live in the business table alone again: its triggers tie their raster ids to the raster table.
    _TZ_RasterColumnRecord rc;
    status = raster_column_of(conn, reg, n, &rc);
    if (status != 0) return status;
    status = DB_rastercolumn_create_user_trigger(conn, &rc);
  }
  // Without such a view the result of the trigger steps is the answer.
  if (reg->imv_view_name[0] == 0) return status;
  // The view is removed under a copy of the registration with the multiversion flag set; the
  // caller's record is const and keeps its flags.
  _TZ_Registration versioned = *reg;
  versioned.object_flags |= TZ_REG_MULTIVERSION;
  // The view goes even when a trigger could not be made again. In that case the result of its
  // removal is ignored and the earlier status is answered.
  if (status != 0) {
    KeepXerr keep(conn);
    DB_registered_table_delete_imv_view(conn, &versioned);
    return status;
  }
  return DB_registered_table_delete_imv_view(conn, &versioned);
}

// The mask the delta and id tables lose: nothing of the write privileges while the user keeps one of them on
// the business table, else the mask with every write privilege the user holds on `held`.
int revoke_mask(int mask, int granted, int held) {
  // Example: the user had 0xE and loses 0x4. 0xE & ~0x4 & 0x1C leaves 0x8, so a write right
  // remains and 0x4 & ~0x1E gives 0: the delta tables keep everything.
  if ((granted & ~mask & kWrite) != 0) return mask & ~kAll;
  // Example: the user had 0x6 and loses 0x4, while holding 0x1E on the delta table. No write right
  // remains, so the mask grows to 0x4 | 0x1C = 0x1C. This takes back the writes that the grant had
  // widened, while the read right 0x2 stays because it was not in the mask.
  return mask | (held & kWrite);
}

}  // namespace

extern "C" {

// Any nonzero value of on means versioned. The registration is const here, so keeping its
// multiversion flag in step with the result is up to the caller.
int DB_registered_table_multiversion(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int on) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  if (on == 0) return multiversion_off(conn, reg, n);
  // Every statement of it is one transaction (its writers commit as they go): a failure part way, or a session
  // that dies part way, leaves no delta table, grant or dropped trigger behind.
  if ((status = db_one_transaction_begin(conn)) != 0) return status;
  return db_one_transaction_end(conn, multiversion_on(conn, reg, n));
}

// The two date arguments are the names of the history table's timestamp columns, not dates, and an
// adds table does not use them. Once the CREATE has succeeded, each failure path ends with the
// target dropped, either here or in one of the two index helpers.
int db_create_adds_or_history_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int kind,
                                    const char16_t* target, const char16_t* from_date, const char16_t* to_date) {
  if (conn == nullptr || reg == nullptr || target == nullptr) return TZE_INVALID_POINTER;
  if (kind != DB_MV_ADDS_TABLE && kind != DB_MV_HISTORY_TABLE) return TZE_INVALID_PARAM_VALUE;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  char16_t buf[DB_SQL_NAME_LEN];
  // Statements written here need the quoted name, while the helpers for grants, indexes and
  // defaults take the target as it was given. Both forms are kept for that reason.
  status = db_sql_table_name_from_reference(conn, target, buf, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  const U16 target_sql = buf;
  std::unique_ptr<_DB_LayerConfigRecord> cfg;
  status = layer_config(conn, reg, &cfg);
  if (status != 0) return status;
  // LIKE takes every column with its exact type and NOT NULL; defaults and checks are copied below as for any
  // table made to serve another.
  U16 sql = u"CREATE TABLE " + target_sql + u" (LIKE " + n.business_sql;
  // The column list is still open at this point; each branch adds its own columns, closes the
  // parenthesis and appends its storage clause.
  if (kind == DB_MV_ADDS_TABLE) {
    sql += u", \"tze_state_id\" bigint NOT NULL)" + storage(cfg->A_STORAGE);
  } else {
    const U16 from = db_sql_quote(from_date != nullptr ? from_date : u""),
              to = db_sql_quote(to_date != nullptr ? to_date : u"");
    // Checked before the CREATE, so there is no table to drop yet.
    if (from.empty() || to.empty()) return TZE_INVALID_IDENTIFIER;
    sql += u", " + from + u" timestamp(0) NOT NULL, " + to + u" timestamp(0) NOT NULL)" + storage(cfg->B_STORAGE);
  }
  status = ddl(conn, sql);
  if (status != 0) return status;
  // LIKE brings NOT NULL along only where the business table has it. The row id identifies the row
  // in the target, so it is made NOT NULL whatever the business table allows.
  if (reg->rowid_column[0] != 0) {
    const U16 rowid = db_sql_quote(reg->rowid_column);
    status = rowid.empty() ? TZE_INVALID_IDENTIFIER
                           : ddl(conn, u"ALTER TABLE " + target_sql + u" ALTER COLUMN " + rowid + u" SET NOT NULL");
  }
  if (status == 0 && kind == DB_MV_ADDS_TABLE) {
    status = S_create_adds_indexes(conn, reg, n);
    if (status != 0) return status;  // the table was dropped
  }
  if (status == 0) status = S_grant_all_privileges_to_tze(conn, target);
  if (status == 0) status = db_table_duplicate_grants(conn, n.business.c_str(), target, nullptr);
  // Catches a failed NOT NULL step or a failed grant. The index helpers never reach this drop with
  // a failure, since they drop the table themselves and their status is returned at once.
  if (status != 0) {
    drop_quietly(conn, target);
    return status;
  }
  status = S_copy_business_table_indexes(conn, reg, n, target, kind);
  if (status != 0) return status;  // the table was dropped
  status = db_table_duplicate_default_values(conn, n.business.c_str(), target);
  if (status == 0) status = db_table_duplicate_check_constraints(conn, n.business.c_str(), target);
  if (status != 0) drop_quietly(conn, target);
  return status;
}

int S_create_adds_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  return db_create_adds_or_history_table(conn, reg, DB_MV_ADDS_TABLE, n.adds.c_str(), nullptr, nullptr);
}

int S_create_deletes_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  std::unique_ptr<_DB_LayerConfigRecord> cfg;
  status = layer_config(conn, reg, &cfg);
  if (status != 0) return status;
  _DB_ColumnDefinition cols[3] = {};
  // deleted_at gets the same type code as tze_state_id, so despite its name it is not a date
  // column. None of the three columns may be null.
  const char16_t* names[3] = {u"tze_state_id", u"tze_deletes_row_id", u"deleted_at"};
  const int types[3] = {11, 2, 11};
  for (int i = 0; i < 3; ++i) {
    TZS_wstrcpy(cols[i].name, names[i]);
    cols[i].type = types[i];
    cols[i].nulls = 0;
  }
  status = DB_table_create(conn, n.deletes.c_str(), 3, cols, reg->config_keyword, DB_TABLE_KIND_DELETES);
  // Nothing is dropped here because the table was not made; from here on, every failure goes
  // through the drop at the end.
  if (status != 0) return status;
  const U16 d = u"d" + n.id;
  // With n.id "12" the indexes are d12_idx1 to d12_idx5. The third is the table's key: the same
  // combination of the three values can be stored only once. The others let a search start from
  // the state, from deleted_at or from the row id alone. The clause pointers belong to cfg, which
  // must outlive the loop.
  struct {
    U16 name, columns;
    bool unique;
    const char16_t* clause;
  } indexes[] = {
      {d + u"_idx1", u"\"tze_state_id\", \"tze_deletes_row_id\"", false, cfg->D_INDEX_STATE_ROWID},
      {d + u"_idx2", u"\"deleted_at\"", false, cfg->D_INDEX_DELETED_AT},
      {d + u"_idx3", u"\"tze_state_id\", \"tze_deletes_row_id\", \"deleted_at\"", true, cfg->D_INDEX_STATE_ROWID},
      {d + u"_idx4", u"\"deleted_at\", \"tze_state_id\"", false, cfg->D_INDEX_STATE_ROWID},
      {d + u"_idx5", u"\"tze_deletes_row_id\"", false, cfg->D_INDEX_STATE_ROWID},
  };
  for (auto& ix : indexes) {
    status = create_index(conn, "S_create_deletes_table", n.deletes_sql, ix.name, ix.columns, ix.unique, ix.clause);
    // Stops at the first failure. The grants and statistics below are then skipped, and dropping
    // the table takes along the indexes already made.
    if (status != 0) break;
  }
  if (status == 0) status = S_grant_all_privileges_to_tze(conn, n.deletes.c_str());
  if (status == 0) status = db_table_duplicate_grants(conn, n.business.c_str(), n.deletes.c_str(), nullptr);
  if (status == 0) status = analyze(conn, n.deletes);
  if (status != 0) drop_quietly(conn, n.deletes);
  return status;
}

int S_grant_all_privileges_to_tze(_DB_InstanceRecord* conn, const char16_t* table) {
  if (conn == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  char16_t buf[DB_SQL_NAME_LEN];
  int status = db_sql_table_name_from_reference(conn, table, buf, DB_SQL_NAME_LEN);
  if (status == 0) status = ddl(conn, u"GRANT SELECT,DELETE,UPDATE,INSERT ON " + U16(buf) + u" TO tze");
  if (status == 0) return 0;
  TZS_print_tzeerr(conn->errlog, 1, "S_grant_all_privileges_to_tze Execute Immediate error (%d).\n", status);
  // Callers can tell only a missing table from the rest: any other failure is logged with its own
  // number and answered as TZE_DBMS_ERROR.
  return status == TZE_TABLE_NOEXIST ? status : TZE_DBMS_ERROR;
}

int DB_registered_table_grant_access(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int mask,
                                     int grant_option, const char16_t* user) {
  if (conn == nullptr || reg == nullptr || user == nullptr) return TZE_INVALID_POINTER;
  // XML column storage does not exist on this database.
  if ((reg->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  const bool raster = (reg->object_flags & TZ_REG_RASTER) != 0;
  // A table can be both a layer and a raster table, in which case both grants run. The plain grant
  // on the business table is used only when it is neither. Grants already made stay in place if a
  // later step fails.
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = layer_of(conn, reg, n, &layer);
    if (status == 0) status = DB_layer_grant_access(conn, layer, mask, grant_option, user);
    if (status != 0) return status;
  }
  if (raster) {
    _TZ_RasterColumnRecord rc;
    status = raster_column_of(conn, reg, n, &rc);
    if (status == 0) status = DB_rastercolumn_grant_access(conn, &rc, mask, grant_option, user);
    if (status != 0) return status;
  }
  if ((reg->object_flags & TZ_REG_LAYER) == 0 && !raster) {
    status = DB_table_grant_access(conn, n.business.c_str(), mask, grant_option, user);
    if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  }
  // One write bit is enough to get the full set on the serving tables: 0x4 becomes 0x4 | 0x1E =
  // 0x1E. A mask of 0x2 has no write bit and stays 0x2.
  const int delta = (mask & kWrite) != 0 ? mask | kAll : mask;
  if ((reg->object_flags & TZ_REG_MULTIVERSION) != 0) {
    status = db_table_grant_access(conn, n.adds.c_str(), delta, grant_option, user);
    if (status == 0) status = db_table_grant_access(conn, n.deletes.c_str(), delta, grant_option, user);
    if (status != 0) return status;
    // Gets the plain mask and not the widened one, so a grant of 0x4 alone gives no right on the
    // views. Failures there are not reported back.
    S_grant_access_on_parameterized_views(conn, reg, mask, user, 1);
  }
  // The id table matters only for 0x4 and 0x8; a grant of 0x10 alone skips it and the generator. A
  // registration without an id table is no failure.
  if ((mask & (0x4 | 0x8)) != 0) {
    status = db_table_grant_access(conn, id_table(reg).c_str(), delta, grant_option, user);
    if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
    // Row ids come through the generator's routines: a role given write rights later needs them too.
    if ((reg->object_flags & TZ_REG_ROWID_SYSTEM) != 0 && (status = DBS_generator_grant(conn, reg)) != 0)
      return status;
  }
  return 0;
}

int DB_registered_table_revoke_access(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int mask,
                                      const char16_t* user) {
  if (conn == nullptr || reg == nullptr || user == nullptr) return TZE_INVALID_POINTER;
  // XML column storage does not exist on this database.
  if ((reg->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  int granted = 0;
  // Read before anything is revoked: revoke_mask needs the rights the user had at the start to
  // work out which write rights will remain.
  status = db_table_get_granted_permissions(conn, user, n.business.c_str(), &granted);
  if (status != 0) return status;
  const bool raster = (reg->object_flags & TZ_REG_RASTER) != 0;
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = layer_of(conn, reg, n, &layer);
    if (status == 0) status = db_layer_revoke_access(conn, layer, mask, user, granted);
  }
  if (status == 0 && raster) {
    _TZ_RasterColumnRecord rc;
    status = raster_column_of(conn, reg, n, &rc);
    if (status == 0) status = db_rastercolumn_revoke_access(conn, &rc, mask, user, granted);
  }
  if (status == 0 && (reg->object_flags & TZ_REG_LAYER) == 0 && !raster)
    status = DB_table_revoke_access(conn, n.business.c_str(), mask, user);
  if (status != 0) return status;
  if (mask == 0) return 0;
  if ((reg->object_flags & TZ_REG_MULTIVERSION) != 0) {
    int held = 0;
    // Only the adds table is asked what the user holds. The answer serves for the deletes table
    // too, since the grant gives both the same mask.
    status = DB_table_get_grantee_permissions(conn, user, n.adds.c_str(), &held);
    if (status != 0) return status;
    // Nothing to take from them while another write right stays (an empty REVOKE is refused).
    const int delta = revoke_mask(mask, granted, held);
    if (delta != 0) {
      status = db_table_revoke_access(conn, n.adds.c_str(), delta, user);
      if (status == 0) status = db_table_revoke_access(conn, n.deletes.c_str(), delta, user);
      if (status != 0) return status;
    }
    S_grant_access_on_parameterized_views(conn, reg, mask, user, 0);
  }
  int held = 0;
  const U16 ids = id_table(reg);
  // If there is no id table, the lookup's TZE_TABLE_NOEXIST skips the revoke and is then let
  // through as no failure.
  status = DB_table_get_grantee_permissions(conn, user, ids.c_str(), &held);
  const int id_mask = revoke_mask(mask, granted, held);
  if (status == 0 && id_mask != 0) status = db_table_revoke_access(conn, ids.c_str(), id_mask, user);
  if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  // The generator's routines go with the last write right, as the grant gave them with one.
  if ((reg->object_flags & TZ_REG_ROWID_SYSTEM) != 0) return DBS_generator_revoke(conn, reg, user);
  return 0;
}

void S_grant_access_on_parameterized_views(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int mask,
                                           const char16_t* user, int grant) {
  if (conn == nullptr || reg == nullptr || user == nullptr || (mask & 0x2) == 0) return;
  U16 grantee;
  if (grantee_of(conn, user, &grantee) != 0) return;
  // The views' names end in "view_<id>" exactly; '_' is no wildcard here.
  db::Statement st(conn);
  // The string literal's double backslash reaches the server as \_, a literal underscore. For
  // registration 57 the pattern ends in view\_57, which matches neither view_157 nor view_570. The
  // server returns both name parts already quoted, so they can go straight into the statements
  // below.
  st.prepare(u"SELECT quote_ident(schemaname) || '.' || quote_ident(viewname) FROM pg_catalog.pg_views "
             u"WHERE (viewname LIKE 'tze\\_std%view\\_' || ? OR viewname LIKE 'tze\\_nch%view\\_' || ?) "
             u"AND schemaname NOT IN ('pg_catalog', 'information_schema')");
  st.bind(int32_t(reg->registration_id)).bind(int32_t(reg->registration_id));
  std::vector<U16> views;
  st.for_each_row([&] {
    views.push_back(st.text(1));
    return 0;
  });
  // The names are all collected first, so no GRANT or REVOKE runs while the catalog query is still
  // returning rows. Results are ignored: one view that fails does not stop the others.
  for (const U16& v : views)
    ddl(conn, grant != 0 ? u"GRANT SELECT ON " + v + u" TO " + grantee : u"REVOKE ALL ON " + v + u" FROM " + grantee,
        0);
}

int S_registered_table_clear_modified_flags(_DB_InstanceRecord* conn, int registration_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = 0, r = 0;
  {
    // The inner block closes the statement before the commit or rollback that follows.
    db::Statement st(conn);
    st.few_rows().prepare(u"SELECT * FROM tze.clear_registration_modified(?)");
    st.bind(int32_t(registration_id));
    status = st.fetch_one();
    if (status == 0) r = st.int32(1);
  }
  if (status == 0 && (r == 0 || r == -20020)) return db_commit_ddlsql(conn);
  {
    // Reached when the call itself failed or when the routine answered a code other than the two
    // accepted above; both cases are rolled back. The error of the call is kept meanwhile, as the
    // return values below still report it.
    KeepXerr keep(conn);
    db_rollback_ddlsql(conn);
  }
  // A lost connection keeps its own code so that the caller can tell it apart. If the call went
  // through, the routine's result code is translated instead.
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  return db_routine_result_code(conn, r, "tze.clear_registration_modified");
}

int S_analyze_layer_schema(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  char16_t client[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(nullptr, layer->owner, layer->table_name, client);
  return analyze(conn, client);
}

// Names must come ready for SQL, quoted and with their schema, because they are put into the
// statement unchanged. Null entries are skipped and failures ignored. The statement has no
// argument list, which PostgreSQL accepts only while the name is not overloaded.
void S_drop_mv_stored_procedures(_DB_InstanceRecord* conn, int count, char16_t** names) {
  if (conn == nullptr || names == nullptr) return;
  for (int i = 0; i < count; ++i)
    if (names[i] != nullptr) ddl(conn, u"DROP FUNCTION IF EXISTS " + U16(names[i]), 0);
}

void S_mv_drop_lineage_spls(_DB_InstanceRecord* conn, int registration_id) {
  if (conn == nullptr) return;
  // Getter kinds 0, 1, 2, 3, 4, 5, 8, 9, 10, 12, then the setters of kinds 0 and 4.
  static const int kinds[12][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1},  {5, 1},
                                   {8, 1}, {9, 1}, {10, 1}, {12, 1}, {0, 0}, {4, 0}};
  // Sized once for all twelve kinds and never grown, because names keeps pointers into these
  // buffers. A new row in the table above needs a larger count here.
  std::vector<std::array<char16_t, 256>> bufs(12);
  std::vector<char16_t*> names;
  for (auto& k : kinds) {
    auto& b = bufs[names.size()];
    b.fill(0);
    // A name that cannot be built ends the loop, but the names collected so far are still dropped.
    if (db_make_lineage_proc_name(registration_id, b.data(), k[0], k[1]) != 0) break;
    // The routines live in schema tze under the folded name.
    U16 q = db_sql_quote(ascii_lower(b.data()));
    if (q.empty()) break;
    q = u"tze." + q;
    TZS_wstrncpy(b.data(), q.c_str(), 255);
    names.push_back(b.data());
  }
  S_drop_mv_stored_procedures(conn, int(names.size()), names.data());
}

// Writes the ids into a new log file and fills the record that describes it. A null id list is
// accepted when count is 0. On success the file stays, for the caller to use and delete by
// log->name.
int S_create_row_logfile(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const int32_t* ids, int count,
                         _TZ_LogInfo* log) {
  if (conn == nullptr || reg == nullptr || log == nullptr || (ids == nullptr && count > 0))
    return TZE_INVALID_POINTER;
  std::memset(log, 0, sizeof *log);
  int status = DB_log_make_name(conn, log->name);
  if (status != 0) return status;
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, log->target);
  log->registration_id = reg->registration_id;
  log->flags = TZ_LOG_NEEDS_ROWID | TZ_LOG_DELETE_BY_ID;
  log->registration = *reg;
  int fd = 0;
  status = DB_log_open(conn, log, TZ_LOG_WRITE, &fd);
  if (status != 0) return status;
  status = DB_log_add_id_list(conn, fd, ids, count);
  // The file is closed even when writing the ids failed. A close error counts only if the write
  // went well, and either failure deletes the file.
  int closed = DB_log_close(conn, fd);
  if (status == 0) status = closed;
  if (status != 0) {
    KeepXerr keep(conn);
    DB_log_delete(conn, log->name);
  }
  return status;
}

// These three entry points have nothing to do here: they ignore their arguments, null ones
// included, and answer success.
int DB_registration_set_rowid_info(_DB_InstanceRecord*, const _TZ_Registration*) { return 0; }
int S_grant_privileges_to_user(_DB_InstanceRecord*, const _TZ_Registration*) { return 0; }
int DB_sp_check_table_registry_conflicts(_DB_InstanceRecord*, const _TZ_Registration*) { return 0; }

}  // extern "C"
