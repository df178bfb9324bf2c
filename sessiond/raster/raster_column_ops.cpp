// raster_column_ops.cpp: the raster column operations of a client or of the archive service: create a raster
// column on a table (and on its history table when the table is archiving), create the raster column of a view,
// give a history table the raster column of its archiving table, empty or remove a raster column, and alter its
// definition. A creation outside a user transaction is one transaction (a failure or a kill leaves nothing of
// it); inside one, a creation that fails undoes its own steps, newest first, before its code leaves. A removal
// checks both of its passes before either changes anything.
#include "raster/raster_column_ops.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/maker_lock.h"
#include "core/object_naming.h"
#include "hx/hx.h"
#include "raster/raster_columns.h"
#include "raster/raster_tables.h"
#include "raster/server_operation.h"
#include "schema/raster_ids.h"
#include "server/phase_pause.h"
#include "server/request_args.h"
#include "server/request_errors.h"
#include "services/archive_links.h"
#include "services/definition_writers.h"
#include "services/registered_columns.h"
#include "services/registration_cache.h"
#include "services/registration_hooks.h"
#include "services/worker_common.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Key class of the lock under which one session at a time makes a raster column on a table ('RCMK';
// core/maker_lock.h).
constexpr int32_t kColumnMakerLock = 1380142411;

void copy_text(char16_t* to, const char16_t* from, int units) {
  TZS_wstrncpy(to, from, size_t(units - 1));
  to[units - 1] = 0;
}

// A raster column record read from the database with a spatial reference of its own.
struct StoredColumn {
  _TZ_RasterColumnRecord rec{};
  HxCoordRef* cr = nullptr;
  StoredColumn() {
    if (HxCoordRefCreate(&cr) == 0) rec.coordref = cr;
  }
  ~StoredColumn() { HxCoordRefFree(cr); }
  StoredColumn(const StoredColumn&) = delete;
  StoredColumn& operator=(const StoredColumn&) = delete;
};

class ServerRasterColumn : public ServerOperation {
 public:
  explicit ServerRasterColumn(srvr_info* server) : ServerOperation(server) {}
  ~ServerRasterColumn() override {
    if (owns_sref_) CH_free_rastercolumn(&column_);
  }

  // ---- Creation ----

  void create(bool read_from_client) {
    if (read_from_client) {
      if (int rc = CH_read_rastercolumn(channel_, &column_)) throw rc;
      sv_request_subject_layer(server_, column_.table_name, column_.raster_column);
    }
    checkTableName(column_.table_name);
    checkIdentifier(column_.raster_column);
    checkStorageKind(column_);
    checkHistory(column_.table_name, &registration_);
    checkReadOnly();
    TZS_wstrlcpy(table_as_given_, column_.table_name);
    if (int rc = keepingError([this] {
          fillGaps();
          return 0;
        }))
      throw rc;
    // Sessions making a raster column on one table take turns, the undo of a failed creation included: the one
    // that waited reads the registration as the other left it (its raster flag set and stamped), so neither it nor
    // the loads that follow it take the table for one without a raster column.
    DbMakerLock turn(conn_, kColumnMakerLock);
    if (int rc = turn.take(std::u16string(column_.database_name) + u":" + column_.owner + u"." + column_.table_name))
      throw sv_keep_xerr(server_, rc);
    // The column registers its table on the way, or sets its flag there: it takes its turn with the sessions
    // registering that table too, so the one that waited finds what the other made.
    SvRegistrationTurn registering(server_);
    if (int rc = registering.take(column_.database_name, column_.owner, column_.table_name)) throw rc;
    checkHistory(column_.table_name, &registration_);
    runWithUndo([this] { return createImp(); });
  }

  // The names reach DDL and catalogue rows: they are checked as a creation's are.
  void createView(const char16_t* view, const char16_t* column, int32_t base_id) {
    checkTableName(view);
    checkIdentifier(column);
    checkReadOnly();
    runWithUndo([&] { return createViewImp(view, column, base_id); });
  }

  int createHistory(const _TZ_Registration* archiving, const _TZ_Registration* history) {
    try {
      createHistoryImp(archiving, history);
      return 0;
    } catch (int rc) {
      return rc;
    }
  }

  // ---- Removal ----

  void remove() {
    SvArgs args(server_);
    char16_t table[SV_NAME_ARG_LEN], column[SV_NAME_ARG_LEN];
    int32_t drop_flag = 0;
    args.name(table);
    args.name(column);
    args.long_value(&drop_flag);
    if (args.failed) throw int(TZE_NET_FAILURE);
    if (int rc = args.refusal()) throw rc;
    remove(table, column, drop_flag);
  }

  // The undo of a failed archive creation: the history table's raster column goes with the table.
  void removeHistory(const char16_t* table) {
    if (int rc = registration_get_by_name(server_->registry, table, &registration_)) throw rc;
    history_check_ = false;
    remove(table, nullptr, 1);
  }

  void remove(const char16_t* table, const char16_t* column, int32_t drop_flag) {
    checkHistory(table, &registration_);
    checkRestricted();
    checkReadOnly();
    int rc = keepingError([&] { return removeImp(table, column, drop_flag); });
    if (rc != 0) throw rc;
  }

  // ---- Alteration ----

  void alter() {
    if (int rc = CH_read_rastercolumn(channel_, &column_)) throw rc;
    sv_request_subject_layer(server_, column_.table_name, column_.raster_column);
    checkStorageKind(column_);
    checkHistory(column_.table_name, &registration_);
    checkRestricted();
    checkReadOnly();
    int rc = keepingError([&] { return alterImp(); });
    if (rc != 0) throw rc;
  }

 private:
  // Rasters kept in a raster type of the database itself: PostgreSQL has none, and a column marked so would
  // have its rasters neither stored nor read (its band rows and tiles are skipped), so it is refused before
  // anything is made.
  static void checkStorageKind(const _TZ_RasterColumnRecord& c) {
    if (raster_mask_storage_kind(c.rastercolumn_mask) == 2) throw int(TZE_RASTER_STORAGE_UNSUPPORTED);
  }

  // What one pass of a creation (the table's, then its history table's) has made so far.
  struct Made {
    _TZ_RasterColumnRecord column{};
    _TZ_Registration registration{};
    bool has_registration = false;
    bool for_view = false;
    bool definition = false;
    bool privileges = false;
    bool storage = false;
    bool user_table = false;    // the user triggers may exist
    bool column_added = false;  // the business table had no such column before
    bool registered = false;
  };

  void checkRestricted() {
    if (operation_restricted(server_, &registration_, RASTER_RESTRICT_COLUMN)) throw int(TZE_OPERATION_RESTRICTED);
  }

  // Runs a step whose thrown code is answered; the connection's extended error is kept for the client first.
  template <typename Step>
  int keepingError(Step step) {
    try {
      return step();
    } catch (int rc) {
      return sv_keep_xerr(server_, rc);
    }
  }

  // A creation step; when it fails, nothing of this creation stays and the code is thrown. Outside a user
  // transaction every pass is one transaction, committed whole or rolled back (a session killed part way leaves
  // nothing either); inside one, the steps stay in the user's transaction and what every pass made is undone
  // there, newest first, before the hold ends.
  template <typename Step>
  void runWithUndo(Step step) {
    SvWholeCreation whole(server_);
    if (int rc = whole.begin()) throw rc;
    int rc = keepingError(step);
    for (const Made& m : made_) whole.touches(qualifiedTable(m.column).c_str());
    if (rc != 0 && !whole.held()) {
      SvSavedError saved(server_);  // the client sees the first failure, not an undo step's
      for (auto it = made_.rbegin(); it != made_.rend(); ++it) undo(*it);
    }
    made_.clear();  // undone, or rolled back with the transaction
    rc = whole.end(rc);
    if (rc != 0) throw rc;
  }

  static std::u16string qualifiedTable(const _TZ_RasterColumnRecord& c) {
    char16_t table[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(c.database_name, c.owner, c.table_name, table);
    return table;
  }

  void undo(Made& m) {
    const _TZ_Registration* reg = m.has_registration ? &m.registration : nullptr;
    if (m.registered) register_rastercolumn_deletion(server_->registry, &m.column);
    if (m.user_table) {
      DB_rastercolumn_drop_user_trigger(conn_, m.column.rastercolumn_id);
      if (m.column_added && DB_rastercolumn_drop_user_column(conn_, &m.column, reg) == 0) {
        char16_t table[DB_QUALIFIED_NAME_LEN];
        DB_table_make_name(nullptr, m.column.owner, m.column.table_name, table);
        register_columns_updated(server_->registry, table, nullptr);
      }
    }
    if (m.storage) {
      if (m.for_view)
        DB_rastercolumn_drop_views(conn_, &m.column);
      else
        DB_rastercolumn_drop_tables(conn_, &m.column);
    }
    if (m.privileges) DB_rastercolumn_grant_tze_privileges(conn_, &m.column, 0);
    if (m.definition) Hubctl_RasterColumn_Delete_Def(server_, m.column.rastercolumn_id);
    Hubctl_RasterColumn_Release_Number(server_, m.column.rastercolumn_id);
  }

  // Database, owner and table of the record in their own fields ("[db:]owner.table" may come in the table's),
  // the keyword DEFAULTS when none is given.
  void fillGaps() {
    SvTableName parts;
    if (int rc = sv_parse_table_name(server_, column_.table_name, &parts)) throw rc;
    copy_text(column_.table_name, parts.table, TZ_RASTER_TABLE_LEN);
    if (parts.owner[0] != 0 && column_.owner[0] == 0) copy_text(column_.owner, parts.owner, TZ_RASTER_OWNER_LEN);
    if (column_.config_keyword[0] == 0) copy_text(column_.config_keyword, u"DEFAULTS", TZ_RASTER_KEYWORD_LEN);
    if (column_.database_name[0] == 0) {
      char16_t current[DB_DATABASE_LEN] = {0};
      if (int rc = DB_database_get_current(conn_, current)) throw rc;
      copy_text(column_.database_name, current, TZ_RASTER_DATABASE_LEN);
    }
    if (column_.owner[0] == 0) copy_text(column_.owner, conn_->current_user, TZ_RASTER_OWNER_LEN);
  }

  int createImp() {
    if (int rc = DB_rastercolumn_verify_table(conn_, &column_)) throw rc;
    if (int rc = register_rastercolumn_verify(server_->registry, &column_, &multiversion_)) return rc;
    if (registration_.object_flags & TZ_REG_RASTER) {
      // On the connection, where the undo's saved error and the answer take the words from.
      db_xerr_words(&conn_->xerr, TZE_MULTIPLE_RASTER_COLS, u"Table already has a raster column: ", table_as_given_);
      return sv_keep_xerr(server_, TZE_MULTIPLE_RASTER_COLS);
    }
    if (int rc = createCore(&registration_, false)) return rc;
    if (!(registration_.object_flags & TZ_REG_ARCHIVING)) return 0;
    _TZ_Registration history;
    if (int rc = archive_get_history_registration(server_, &registration_, &history)) return rc;
    copy_text(column_.table_name, history.table_name, TZ_RASTER_TABLE_LEN);
    history_check_ = false;
    return createCore(&history, false);
  }

  int createCore(const _TZ_Registration* reg, bool for_view) {
    int number = Hubctl_RasterColumn_Obtain_Number(server_);
    if (number < 0) return number;
    if (number == 0) return TZE_NO_RASTERCOLUMN_NUMBER;
    column_.rastercolumn_id = number;
    Made& m = made_.emplace_back();
    m.column = column_;
    m.for_view = for_view;
    if (reg != nullptr) {
      m.registration = *reg;
      m.has_registration = true;
    }
    if (int rc = DB_trans_def_start(conn_)) throw rc;
    if (int rc = Hubctl_RasterColumn_Insert_Def(server_, &column_)) throw rc;
    m.definition = true;
    sv_phase_pause("rastercolumn-row");
    if (int rc = DB_rastercolumn_grant_tze_privileges(conn_, &column_, 1)) throw rc;
    m.privileges = true;
    if (for_view) {
      base_rastercolumn_id_ = column_.base_rastercolumn_id;
      if (int rc = DB_rastercolumn_create_views(conn_, &column_)) throw rc;
      m.storage = true;
    } else {
      if (int rc = DB_rastercolumn_create_tables(conn_, &column_)) throw rc;
      m.storage = true;
      sv_phase_pause("rastercolumn-tables");
      int exists = DB_rastercolumn_user_column_exists(conn_, &column_);
      if (exists < 0) throw exists;
      m.user_table = true;
      m.column_added = exists == 0;
      if (int rc = DB_rastercolumn_alter_user_table(conn_, &column_, reg)) throw rc;
    }
    DB_trans_def_commit(conn_);
    sv_phase_pause("rastercolumn-column");
    if (int rc = register_rastercolumn_creation(server_->registry, &column_)) throw rc;
    m.registered = true;
    sv_phase_pause("rastercolumn-registered");
    if (!for_view) {
      char16_t table[DB_QUALIFIED_NAME_LEN];
      DB_table_make_name(nullptr, column_.owner, column_.table_name, table);
      if (int rc = register_columns_updated(server_->registry, table, nullptr)) throw rc;
    }
    return 0;
  }

  // The raster column of a view shows the base column's tables; its record is the base column's but for names.
  int createViewImp(const char16_t* view, const char16_t* column, int32_t base_id) {
    attachOwnReference();
    if (int rc = DB_rastercolumn_get_info_by_id(conn_, nullptr, base_id, &column_); rc != 0 && rc != TZE_NO_PERMISSIONS)
      throw rc;
    char16_t current[DB_DATABASE_LEN] = {0};
    if (int rc = DB_database_get_current(conn_, current)) throw rc;
    copy_text(column_.database_name, current, TZ_RASTER_DATABASE_LEN);
    copy_text(column_.owner, conn_->current_user, TZ_RASTER_OWNER_LEN);
    copy_text(column_.table_name, view, TZ_RASTER_TABLE_LEN);
    copy_text(column_.raster_column, column, TZ_RASTER_COLUMN_LEN);
    column_.rastercolumn_mask |= RASTER_MASK_VIEW;
    column_.base_rastercolumn_id = base_id;
    if (int rc = DB_rastercolumn_verify_table(conn_, &column_)) throw rc;
    if (int rc = register_rastercolumn_verify(server_->registry, &column_, &multiversion_)) return rc;
    base_rastercolumn_id_ = base_id;
    return createCore(nullptr, true);
  }

  void createHistoryImp(const _TZ_Registration* archiving, const _TZ_Registration* history) {
    attachOwnReference();
    char16_t table[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(archiving->database_name, archiving->owner, archiving->table_name, table);
    int rc = DB_rastercolumn_get_info_by_name(conn_, nullptr, table, nullptr, archiving->owner, &column_);
    if (rc != 0 && rc != TZE_NO_PERMISSIONS) throw rc;
    copy_text(column_.table_name, history->table_name, TZ_RASTER_TABLE_LEN);
    column_.rastercolumn_mask = (column_.rastercolumn_mask & ~RASTER_MASK_STORAGE_KIND) | 0x10000 | RASTER_MASK_HISTORY;
    registration_ = *history;
    history_check_ = false;
    create(false);
  }

  // Records filled from the database get a spatial reference of the operation's own.
  void attachOwnReference() {
    if (owns_sref_) CH_free_rastercolumn(&column_);
    owns_sref_ = false;
    column_.coordref = own_sref_.cr;
  }

  // One pass of a removal: the raster column of the table named or of its history table.
  struct RemovalPass {
    char16_t table[DB_QUALIFIED_NAME_LEN] = {0};
    _TZ_Registration registration{};
    _TZ_RasterColumnRecord column{};
  };

  // Every pass is read and checked before any pass changes something, so that a refusal changes nothing. The
  // passes commit step by step and cannot be undone: the history table's runs first, so that when it fails the
  // archiving table keeps its raster column.
  int removeImp(const char16_t* table, const char16_t* column, int32_t drop_flag) {
    std::vector<RemovalPass> passes(1);
    copy_text(passes[0].table, table, DB_QUALIFIED_NAME_LEN);
    passes[0].registration = registration_;
    if (registration_.object_flags & TZ_REG_ARCHIVING) {
      RemovalPass& history = passes.emplace_back();
      if (int rc = archive_get_history_registration(server_, &registration_, &history.registration)) return rc;
      const _TZ_Registration& h = history.registration;
      DB_table_make_name(h.database_name, h.owner, h.table_name, history.table);
    }
    for (RemovalPass& pass : passes)
      if (int rc = checkRemoval(pass, column, drop_flag)) return rc;
    for (auto it = passes.rbegin(); it != passes.rend(); ++it) removeOne(*it, drop_flag);
    return 0;
  }

  int checkRemoval(RemovalPass& pass, const char16_t* column, int32_t drop_flag) {
    int rc = DB_rastercolumn_get_info_by_name(conn_, nullptr, pass.table, column, conn_->current_user, &pass.column);
    if (rc != 0 && rc != TZE_NO_PERMISSIONS) throw rc;
    if (!sv_user_is(server_, pass.column.owner) && !sv_user_is_admin(server_)) return TZE_NO_PERMISSIONS;
    if (drop_flag == 0 && (pass.registration.object_flags & TZ_REG_VIEW)) return TZE_OPERATION_ON_VIEW;
    return 0;
  }

  void removeOne(RemovalPass& pass, int32_t drop_flag) {
    _TZ_RasterColumnRecord& rc_rec = pass.column;
    const _TZ_Registration* reg = &pass.registration;
    const bool georaster = raster_mask_storage_kind(rc_rec.rastercolumn_mask) == 2;
    int rc = 0;
    if (drop_flag == 0) {
      if ((rc = DB_rastercolumn_truncate_tables(conn_, &rc_rec, reg))) throw rc;
      if ((rc = register_table_truncation(server_->registry, pass.table))) throw rc;
      if (!georaster) clearIds(rc_rec);
      return;
    }
    if (reg->object_flags & TZ_REG_VIEW) {
      if ((rc = DB_rastercolumn_drop_views(conn_, &rc_rec))) throw rc;
    } else {
      // The business table's triggers check ids against the raster table: they go with the column, or every
      // later insert would fail on the missing raster table and the column itself could not be dropped.
      if ((rc = DB_rastercolumn_drop_user_trigger(conn_, rc_rec.rastercolumn_id))) throw rc;
      if (!(rc_rec.rastercolumn_mask & RASTER_MASK_KEEP_TABLES)) {
        rc = DB_rastercolumn_set_null(conn_, &rc_rec, reg);
        if (rc != 0 && rc != TZE_TABLE_NOEXIST) throw rc;
        if ((rc = DB_rastercolumn_drop_tables(conn_, &rc_rec))) throw rc;
      }
    }
    if (!georaster) clearIds(rc_rec);
    rc = Hubctl_RasterColumn_Delete_Def(server_, rc_rec.rastercolumn_id);
    if (rc != 0 && rc != TZE_RASTER_COLUMN_NOEXIST) throw rc;
    Hubctl_RasterColumn_Release_Number(server_, rc_rec.rastercolumn_id);
    if ((rc = register_rastercolumn_deletion(server_->registry, &rc_rec))) throw rc;
    // A table already dropped (the removal of a dropped table's column) has no columns to bring in line.
    if (DB_rastercolumn_user_column_exists(conn_, &rc_rec) == TZE_TABLE_NOEXIST) return;
    if ((rc = register_columns_updated(server_->registry, pass.table, nullptr))) throw rc;
  }

  void clearIds(const _TZ_RasterColumnRecord& c) {
    SM_raster_clear_ids(server_->shared, &c);
    SM_rasterband_clear_ids(server_->shared, &c);
  }

  // One pass of an alteration: the new definition as it applies to the table named or to its history table.
  struct AlterPass {
    _TZ_RasterColumnRecord def{};  // shares the client's spatial reference, which column_ owns
    bool view = false;
  };

  // As for a removal: both passes are read and checked before either rewrites its row, and the history table's
  // pass runs first. Both rows are committed together, and a pass that fails rolls back what the other wrote, so
  // a failed alteration leaves neither row changed (inside a client's transaction that is the client's to end).
  int alterImp() {
    std::vector<AlterPass> passes(1);
    passes[0].def = column_;
    if (registration_.object_flags & TZ_REG_ARCHIVING) {
      _TZ_Registration history;
      if (int rc = archive_get_history_registration(server_, &registration_, &history)) return rc;
      AlterPass& h = passes.emplace_back();
      h.def = column_;
      copy_text(h.def.table_name, history.table_name, TZ_RASTER_TABLE_LEN);
      if (h.def.owner[0] == 0) copy_text(h.def.owner, history.owner, TZ_RASTER_OWNER_LEN);
    }
    for (AlterPass& pass : passes)
      if (int rc = checkAlteration(pass)) return rc;
    try {
      for (auto it = passes.rbegin(); it != passes.rend(); ++it) alterOne(*it);
      if (int rc = DB_trans_updt_commit(conn_)) throw rc;
    } catch (int) {
      {
        SvSavedError saved(server_);  // the client sees the failure, not the rollback's
        DB_trans_updt_rollback(conn_);
      }
      throw;
    }
    return 0;
  }

  int checkAlteration(AlterPass& pass) {
    _TZ_RasterColumnRecord* def = &pass.def;
    StoredColumn stored;
    int rc = DB_rastercolumn_get_info_by_name(conn_, nullptr, def->table_name, def->raster_column,
                                              conn_->current_user, &stored.rec);
    if (rc != 0 && rc != TZE_NO_PERMISSIONS) throw rc;
    // Only the column's owner or the administrator may rewrite its definition, as for its removal.
    if (!sv_user_is(server_, stored.rec.owner) && !sv_user_is_admin(server_)) return TZE_NO_PERMISSIONS;
    const bool has_sref = stored.rec.coordref != nullptr;
    if (def->coordref == nullptr && has_sref) return TZE_NO_COORDREF;
    if (def->coordref != nullptr && !has_sref) return TZE_UNSUPPORTED;
    pass.view = stored.rec.rastercolumn_mask & RASTER_MASK_VIEW;
    if (pass.view) {
      if (def->minimum_id != stored.rec.minimum_id) return TZE_OPERATION_ON_VIEW;
      if (def->coordref != nullptr && std::strcmp(def->coordref->srtext, stored.rec.coordref->srtext) != 0)
        return TZE_OPERATION_ON_VIEW;
    }
    // The row rewritten is the one of the table and column named, whatever id the client's record carries.
    def->rastercolumn_id = stored.rec.rastercolumn_id;
    return 0;
  }

  void alterOne(AlterPass& pass) {
    if (int rc = Hubctl_RasterColumn_Update_Def(server_, &pass.def)) throw rc;
    if (pass.view) return;
    // The columns of views over this one (and of views over those) show its rasters: they take its minimum id
    // and spatial reference.
    const int32_t n = getViewIDs(pass.def.rastercolumn_id);
    for (int32_t i = 0; i < n; ++i) {
      StoredColumn view;
      if (int rc = DB_rastercolumn_get_info_by_id(conn_, nullptr, view_ids_[size_t(i)], &view.rec);
          rc != 0 && rc != TZE_NO_PERMISSIONS)
        throw rc;
      view.rec.minimum_id = pass.def.minimum_id;
      view.rec.coordref = pass.def.coordref;
      view.rec.rastercolumn_mask = pass.def.rastercolumn_mask | RASTER_MASK_VIEW;
      int rc = Hubctl_RasterColumn_Update_Def(server_, &view.rec);
      view.rec.coordref = view.cr;  // the definition's reference stays column_'s
      if (rc != 0) throw rc;
    }
  }

  // The ids of the view raster columns over column `id`, views of views included, breadth first, into
  // view_ids_; the number of them.
  int32_t getViewIDs(int32_t id) {
    view_ids_.clear();
    int32_t count = 0;
    auto level = [&](int32_t of) {
      int32_t n = 0;
      int32_t* ids = nullptr;
      if (int rc = DB_view_rastercolumn_get_ids(conn_, of, &n, &ids)) throw rc;
      // A catalogue whose views loop back is walked once round.
      auto known = [&](int32_t v) {
        return v == id || std::find(view_ids_.begin(), view_ids_.begin() + count, v) != view_ids_.begin() + count;
      };
      int32_t kept = 0;
      for (int32_t k = 0; k < n; ++k)
        if (!known(ids[k])) ids[kept++] = ids[k];
      try {
        appendViewIDs(count, kept, ids);
      } catch (int) {
        std::free(ids);
        throw;
      }
      std::free(ids);
    };
    level(id);
    for (int32_t i = 0; i < count; ++i) level(view_ids_[size_t(i)]);
    return count;
  }

  void appendViewIDs(int32_t& count, int32_t n, const int32_t* ids) {
    try {
      view_ids_.resize(size_t(count) + size_t(n));
    } catch (const std::bad_alloc&) {
      throw int(TZE_OUT_OF_SVMEM);
    }
    for (int32_t k = 0; k < n; ++k) view_ids_[size_t(count + k)] = ids[k];
    count += n;
  }

  _TZ_RasterColumnRecord column_{};
  _TZ_Registration registration_{};
  char16_t table_as_given_[TZ_RASTER_TABLE_LEN] = {};  // the creation's table name as the client gave it
  int multiversion_ = 0;
  bool owns_sref_ = true;
  std::vector<Made> made_;
  int32_t base_rastercolumn_id_ = 0;
  StoredColumn own_sref_;
  std::vector<int32_t> view_ids_;  // filled by getViewIDs
};

template <typename Op>
int run(srvr_info* server, Op op) {
  try {
    ServerRasterColumn operation(server);
    op(operation);
    return 0;
  } catch (int rc) {
    return rc;
  }
}

}  // namespace

extern "C" {

int RasterColumn_create(srvr_info* server) {
  return run(server, [](ServerRasterColumn& c) { c.create(true); });
}

int RasterColumn_alter(srvr_info* server) {
  return run(server, [](ServerRasterColumn& c) { c.alter(); });
}

int RasterColumn_remove(srvr_info* server) {
  return run(server, [](ServerRasterColumn& c) { c.remove(); });
}

int rastercolumn_remove(srvr_info* server, const char16_t* table, const char16_t* column, int32_t drop_flag) {
  return run(server, [&](ServerRasterColumn& c) { c.remove(table, column, drop_flag); });
}

int rastercolumn_view_create(srvr_info* server, const char16_t* view, const char16_t* column, int32_t base_id) {
  return run(server, [&](ServerRasterColumn& c) { c.createView(view, column, base_id); });
}

int RasterColumn_remove_history(srvr_info* server, const char16_t* history_table) {
  return run(server, [&](ServerRasterColumn& c) { c.removeHistory(history_table); });
}

int RasterColumn_create_history(srvr_info* server, const _TZ_Registration* archiving,
                                const _TZ_Registration* history) {
  ServerRasterColumn operation(server);
  return operation.createHistory(archiving, history);
}
}
