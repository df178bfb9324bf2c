// worker_common.h: what the catalogue workers share: the read-only answer, the extended error kept for the
// client, the user checks, the restricted-operation rule, table names split and built, and one log line.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Everything runs on the session's
// thread. Requires: the session's connection, shared-state handle and registration cache are open.
#pragma once

#include <string>

#include "core/db_records.h"
#include "server/srvr_info.h"

// Units of the parts of a table name as DB_table_parse_name writes them.
struct SvTableName {
  char16_t database[64];
  char16_t owner[66];
  char16_t table[160];
};

extern "C" {

// The code a writing worker answers on a read-only server (the listener's, -25 when it gives none), else 0.
int sv_read_only(const srvr_info* server);
// Copies the connection's extended error into the server record (what requests 0 and 1 report); returns code.
int sv_keep_xerr(srvr_info* server, int code);
// Stores only a code as the server record's kept error (a lock refusal, a failed lookup); returns code.
int sv_keep_code(srvr_info* server, int code);
// Stores a refusal in the system's own words, "<words><name>." (name as the client gave it), as the server record's
// kept error, without a DBMS code; returns code.
int sv_keep_words(srvr_info* server, int code, const char16_t* words, const char16_t* name);
// 1 when the session user is the instance's administrator.
int sv_user_is_admin(srvr_info* server);
// 1 when owner (client form) is the session user by the one name rule (db_name_equal).
int sv_user_is(const srvr_info* server, const char16_t* owner);
// The registration's flags contain `bit` and the connection declared no application id: the operation is
// reserved to the object's application (callers answer -289).
int operation_restricted(srvr_info* server, const _TZ_Registration* reg, int bit);
// Splits a client table name ([db:][owner.]table; the session user the default owner). 0, -65, -322.
int sv_parse_table_name(srvr_info* server, const char16_t* name, SvTableName* out);
// "database:owner.table" of the parts into out (DB_QUALIFIED_NAME_LEN units).
void sv_make_table_name(const char16_t* database, const char16_t* owner, const char16_t* table, char16_t* out);
// The table of a layer record as a client name: its database and owner when it names an owner, else the
// table name alone (which may carry its own owner); out holds DB_QUALIFIED_NAME_LEN units.
void sv_layer_table_name(const struct _DB_LayerRecord* layer, char16_t* out);
// -21 when an open stream of the connection works on the layer, else 0.
int stream_check_active_layers(srvr_info* server, int layer_id);
// Lowers the lock count of the connection's process record by one when it counts any, or sets it to 0 (clear),
// and publishes the record.
void sv_lock_count_lower(srvr_info* server, int clear);
// The user of connection tze_id as its process record names it, into owner (cap units, cut to fit). The
// session's own user needs no read (reading its own record would overwrite counters not yet published).
// 0, or -1 when the connection has no process record.
int sv_lock_owner(srvr_info* server, int tze_id, char16_t* owner, int cap);
}

// UTF-8 of a UTF-16 text, for log lines.
std::string sv_utf8(const char16_t* text);

// Keeps the connection's extended error of a failing step while undo steps run, and puts it back (into the
// connection and the server record) when it goes out of scope.
class SvSavedError {
 public:
  explicit SvSavedError(srvr_info* server);
  ~SvSavedError();
  SvSavedError(const SvSavedError&) = delete;
  SvSavedError& operator=(const SvSavedError&) = delete;

 private:
  srvr_info* server_;
  _DB_ExtendedError saved_;
};

// The exclusive lock of a registered table in the shared state, released when it goes out of scope.
class SvTableLock {
 public:
  explicit SvTableLock(srvr_info* server) : server_(server) {}
  ~SvTableLock() { release(); }
  SvTableLock(const SvTableLock&) = delete;
  SvTableLock& operator=(const SvTableLock&) = delete;
  // 0, or the code workers answer: -248 for another connection's lock (kept as the server's error code).
  int take(int registration_id);
  void release();

 private:
  srvr_info* server_;
  int id_ = 0;
};

// The exclusive (update) lock of a layer in the shared state, released when it goes out of scope unless a
// callee took over its release.
class SvLayerLock {
 public:
  explicit SvLayerLock(srvr_info* server) : server_(server) {}
  ~SvLayerLock() { release(); }
  SvLayerLock(const SvLayerLock&) = delete;
  SvLayerLock& operator=(const SvLayerLock&) = delete;
  // 0 or the shared state's code (-49 for another connection's lock).
  int take(int layer_id);
  void release();
  void forget() { id_ = 0; }

 private:
  srvr_info* server_;
  int id_ = 0;
};
