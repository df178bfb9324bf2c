// registration_hooks.h: the registration side of catalogue objects that live on a table. The layer workers, the
// table and view workers call these so that creating or removing a layer, a table or a view registers the
// table (or sets and clears the object's flag on its registration), and truncating a table empties its side
// tables.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; the first argument is the session's
// registration cache. Registry rows are written only through the definition-row writers (definition_writers.h).
// New registrations made here are dated by the DBMS clock, start their ids at 1, name no row-id column and take
// the object's description and configuration keyword. A lookup that finds no registration is success for the
// verify, deletion and truncation hooks. Database failures keep the layer's extended error in the session
// record. Requires: the session's connection, shared state and cache are open; the caller's thread.
//
// The raster-column hooks are called by the raster column operations (raster/raster_column_ops.cpp). A dropped
// archiving table's archive link goes before its registration row (the archive row names it).
#pragma once

#include <string>
#include <vector>

#include "core/layer_record.h"
#include "core/maker_lock.h"
#include "tze/tze_raster_records.h"
#include "services/registration_cache.h"

extern "C" {

// Before a layer is added to layer->table_name: *multiversion := the registration's 0x8 bit when it names a
// row-id column (else 0). -289 restricted; -129 when the row-id column is the layer's spatial column.
int register_layer_verify(srvr_registry* cache, const _DB_LayerRecord* layer, int* multiversion);
// Registers the layer's table with flags 0x4, or sets 0x4 on its registration (0x4000 too for a layer whose
// entity flags carry 0x80; a view copies the row-id column of its base layer's registration; an empty
// description takes the layer's). -19 when the registration is a layer already; -221.
int register_layer_creation(srvr_registry* cache, const _DB_LayerRecord* layer);
// Clears 0x4 on the registration of the layer's table (the registration stays).
int register_layer_deletion(srvr_registry* cache, const _DB_LayerRecord* layer);
// Before a raster column is added to its table: *multiversion := the registration's 0x8 bit when it names a
// row-id column (else 0). An unregistered table passes. -289 restricted; -193 when the row-id column is the raster
// column.
int register_rastercolumn_verify(srvr_registry* cache, const _TZ_RasterColumnRecord* column, int* multiversion);
// Registers the raster column's table with flags 0x40 (its description and keyword), or sets 0x40 on its
// registration (an empty description takes the column's). -194 when the flag is set already; -221.
int register_rastercolumn_creation(srvr_registry* cache, const _TZ_RasterColumnRecord* column);
// Clears 0x40 on the registration of the raster column's table (the registration stays).
int register_rastercolumn_deletion(srvr_registry* cache, const _TZ_RasterColumnRecord* column);
// Registers a new table "[db:][owner.]table" with flags 0 and the keyword, and gives the cache an entry for it
// (-12 leaves the registration in place). -221.
int register_table_creation(srvr_registry* cache, const char16_t* table, const char16_t* keyword);
// Unregisters a table being dropped and removes what hangs on its registration: its row-id generator, the
// registry row and registered columns, delta tables, archive, row-lock table, linked locators and metadata
// rows, the cache entry; other tables a deleted locator served lose their locator flag. Every step runs even
// when an earlier one failed (but for the shared-state clear and the row's delete, which end it at once); the
// first failure is the result. The locator and metadata deletes are committed with the caller's update
// transaction.
int register_table_deletion(srvr_registry* cache, const char16_t* table);
// Empties the side tables of a registered table (delta and history tables, row-lock table).
int register_table_truncation(srvr_registry* cache, const char16_t* table);
// Registers a new view "[db:][owner.]view" with flags 0x80 and keyword "DEFAULTS" after checking it.
// -218 when it is registered already; -221. The two spatial-column arguments are not read on this DBMS.
int register_view_creation(srvr_registry* cache, const char16_t* view, const void* unused1, const void* unused2);
// Rewrites the registration after its multiversion view was made or dropped.
int register_imv_view_creation(srvr_registry* cache, const _TZ_Registration* reg);
}

// The turn under which one session at a time registers a table or makes what registers it on its way (a layer, a
// raster column): held from take() until it goes out of scope, across the commits of the work it guards
// (core/maker_lock.h), so the one that waited finds the other's registration. Keyed by the table's database, owner
// and table in their exact forms, so every client form of one table takes the same turn.
class SvRegistrationTurn {
 public:
  explicit SvRegistrationTurn(srvr_info* server);
  // Waits for the turn of the table; a null or empty database or owner is the connection's current one. 0, or the
  // lock's code (-49 for a wait that timed out, -409) with the connection's extended error kept in the session's.
  int take(const char16_t* database, const char16_t* owner, const char16_t* table);

 private:
  srvr_info* server_;
  DbMakerLock lock_;
};

// A creation that registers its table on the way (a layer, a raster column) made outside a user transaction commits
// whole or not at all: from begin() to end() its steps run in one transaction of the primary, their own commits
// held (db_one_transaction_begin, core/raw_statements.h), so a session killed part way leaves nothing of it. Inside a
// user transaction its steps' commits are held too but the transaction stays the user's
// (db_user_transaction_hold_begin): the user's commit or rollback decides, and a failed creation undoes its own
// steps in it. After a rollback the session
// forgets its copies of what the creation wrote, once a step has named a table with touches() (a creation refused
// before it writes costs no other session a reload): the tables' registrations (the shared state's and the cache
// entries) and the layer and raster column stamps are moved, so nothing reads the rows rolled back.
class SvWholeCreation {
 public:
  explicit SvWholeCreation(srvr_info* server) : server_(server) {}
  ~SvWholeCreation();  // a creation left without end() is rolled back
  SvWholeCreation(const SvWholeCreation&) = delete;
  SvWholeCreation& operator=(const SvWholeCreation&) = delete;
  // 0, or the code of the commit of the work pending before (its words kept in the session's error).
  int begin();
  // Whether begin() holds the creation in one transaction of its own (not inside a user transaction).
  bool held() const { return held_; }
  // The table "[db:][owner.]table" whose registration the creation is about to write.
  void touches(const char16_t* table);
  // Commits the creation (status 0) or rolls it back; the status, or the commit's code with its words kept. Without
  // a hold (a user transaction) the status as it stands.
  int end(int status);

 private:
  srvr_info* server_;
  bool held_ = false;                 // in one transaction of its own
  bool in_user_transaction_ = false;  // commits held inside the user's transaction
  std::vector<std::u16string> tables_;
};
