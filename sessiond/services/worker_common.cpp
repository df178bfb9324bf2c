// worker_common.cpp: the checks and small helpers the catalogue workers share (see worker_common.h).
#include "services/worker_common.h"

#include <cstring>

#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "schema/layer_locks.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "schema/table_locks.h"
#include "server/streams.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {

int sv_read_only(const srvr_info* server) {
  if (!server->read_only) return 0;
  // A listener that gives no code (0) would have every refused write look like a success.
  return server->read_only_code != 0 ? server->read_only_code : TZE_NO_PERMISSIONS;
}

int sv_keep_xerr(srvr_info* server, int code) {
  if (server->conn != nullptr) server->xerr = DB_instance_get_xerr(server->conn);
  // A failure the DBMS reports without an extended code would leave 0 here, which reads as no
  // error, so the worker's own code fills the gap. Words already copied from the connection stay
  // beside it.
  if (server->xerr.code == 0) server->xerr.code = code;
  return code;
}

int sv_keep_code(srvr_info* server, int code) {
  // The whole record is cleared first, so that the texts of an earlier DBMS error do not travel
  // with a code they have nothing to do with.
  std::memset(&server->xerr, 0, sizeof server->xerr);
  server->xerr.code = code;
  return code;
}

int sv_keep_words(srvr_info* server, int code, const char16_t* words, const char16_t* name) {
  db_xerr_words(&server->xerr, code, words, name);
  return code;
}

int sv_user_is_admin(srvr_info* server) { return DB_instance_user_is_tze_admin(server->conn, server->user_name); }

int sv_user_is(const srvr_info* server, const char16_t* owner) {
  // An absent or empty owner matches nobody, so callers that mean "the session user by default"
  // must fill the name in before asking.
  if (owner == nullptr || owner[0] == 0) return 0;
  return db_name_equal(server->conn, owner, server->user_name) ? 1 : 0;
}

int operation_restricted(srvr_info* server, const _TZ_Registration* reg, int bit) {
  // Any declared id will do: the ids themselves are the application's business.
  return reg != nullptr && (reg->object_flags & bit) != 0 && server->application_id_count <= 0;
}

int sv_parse_table_name(srvr_info* server, const char16_t* name, SvTableName* out) {
  if (name == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  std::memset(out, 0, sizeof *out);
  return DB_table_parse_name(server->conn, name, out->database, out->owner, out->table);
}

void sv_make_table_name(const char16_t* database, const char16_t* owner, const char16_t* table, char16_t* out) {
  DB_table_make_name(database, owner, table, out);
}

void sv_layer_table_name(const _DB_LayerRecord* layer, char16_t* out) {
  if (layer->owner[0] != 0)
    DB_table_make_name(layer->database_name, layer->owner, layer->table_name, out);
  else
    DB_table_make_name(nullptr, nullptr, layer->table_name, out);
}

int stream_check_active_layers(srvr_info* server, int layer_id) {
  // A stream without a database stream, or one that has no current layer, works on nothing and is
  // passed over.
  for (_SV_StreamRecord* s = server->streams; s != nullptr; s = s->next) {
    const _DB_StreamRecord* db = s->db_stream;
    if (db != nullptr && db->current_layer != nullptr && db->current_layer->layer_id == layer_id)
      return TZE_LAYER_INUSE;
  }
  return 0;
}

void sv_lock_count_lower(srvr_info* server, int clear) {
  _SM_PinfoRecord* own = server->pinfo;
  // A plain lowering at 0 returns without publishing, which keeps the count from going negative: 3
  // becomes 2, 0 stays 0. With clear the record is published even when the count was 0 already.
  if (own == nullptr || (!clear && own->numlocks <= 0)) return;
  own->numlocks = clear ? 0 : own->numlocks - 1;
  SM_pinfo_update(server->shared, own);
}

int sv_lock_owner(srvr_info* server, int tze_id, char16_t* owner, int cap) {
  const _SM_PinfoRecord* record = nullptr;
  if (tze_id == server->tze_id && server->pinfo != nullptr)
    record = server->pinfo;
  else
    record = SM_pinfo_find(server->shared, tze_id);
  if (record == nullptr) return TZE_FAILURE;
  // The copy stops one unit short of cap and the terminator is then set by hand, so cap must be at
  // least 1.
  TZS_wstrncpy(owner, record->owner, cap - 1);
  owner[cap - 1] = 0;
  return 0;
}
}

std::string sv_utf8(const char16_t* text) {
  if (text == nullptr) return {};
  // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair needs four for its two
  // units), so 10 units get 31 bytes with the terminator.
  std::string out(TZS_wstrlen(text) * 3 + 1, '\0');
  if (TZS_wstr_to_utf8(out.data(), out.size(), text) != 0) return "?";
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The error is read here, so the object must be created after the failing step and before the
// first undo step.
SvSavedError::SvSavedError(srvr_info* server) : server_(server) { saved_ = DB_instance_get_xerr(server->conn); }

SvSavedError::~SvSavedError() {
  db_instance_set_xerr(server_->conn, &saved_);
  server_->xerr = saved_;
}

int SvTableLock::take(int registration_id) {
  int status = SM_table_lock_add(server_->shared, registration_id, SM_TABLE_LOCK_EXCLUSIVE);
  if (status == TZE_LOCK_CONFLICT) return sv_keep_code(server_, TZE_TABLE_LOCKED);
  // The id is noted only for a lock this object really got; otherwise the destructor would delete
  // a lock it does not hold.
  if (status == 0) id_ = registration_id;
  return status;
}

void SvTableLock::release() {
  if (id_ > 0) SM_table_lock_delete(server_->shared, id_);
  // Clearing the id makes a second release, such as the destructor's after an explicit one, do
  // nothing.
  id_ = 0;
}

int SvLayerLock::take(int layer_id) {
  int status = SM_lock_add(server_->shared, layer_id, SM_LAYER_LOCK_UPDATE_LAYER, nullptr);
  if (status == 0) id_ = layer_id;
  return status;
}

void SvLayerLock::release() {
  // After forget() the id is 0, so neither this call nor the destructor touches a lock whose
  // release a callee took over.
  if (id_ > 0) SM_lock_delete(server_->shared, id_);
  id_ = 0;
}
