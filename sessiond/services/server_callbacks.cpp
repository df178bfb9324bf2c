// server_callbacks.cpp: the session's answers to the database layer's callbacks.
// Each entry only forwards to the registration cache or the shared-state handle of its srvr_info.
#include "services/server_callbacks.h"

#include <cstdlib>

#include "schema/process_info.h"
#include "schema/stamps.h"
#include "services/archive_links.h"
#include "services/registration_cache.h"
#include "services/xml_workers.h"
#include "tze/tze_errors.h"

extern "C" {

// A failed lookup also sets *record to null, so a caller that looks only at the pointer sees that
// there is no record.
int CB_proc_info_get_ours(void* server, _SM_PinfoRecord** record) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || record == nullptr) return TZE_INVALID_PARAM_VALUE;
  *record = SM_pinfo_find(s->shared, s->tze_id);
  return *record != nullptr ? 0 : TZE_FAILURE;
}

// Any connection's record can be asked for, the session's own included. An id without one gives -1
// with *record null, just as above.
int CB_proc_info_get_by_id(void* server, int connection_id, _SM_PinfoRecord** record) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || record == nullptr) return TZE_INVALID_PARAM_VALUE;
  *record = SM_pinfo_find(s->shared, connection_id);
  return *record != nullptr ? 0 : TZE_FAILURE;
}

int CB_registration_get_by_name(void* server, const char16_t* table, _TZ_Registration* reg) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || table == nullptr || reg == nullptr || s->registry == nullptr) return TZE_INVALID_PARAM_VALUE;
  // The caller may pass a record that still holds an id from an earlier call. Clearing it before
  // the lookup keeps that id from being taken for the answer.
  reg->registration_id = 0;
  return registration_get_by_name(s->registry, table, reg);
}

int CB_registration_get_by_id(void* server, int registration_id, _TZ_Registration* reg) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || reg == nullptr || s->registry == nullptr) return TZE_INVALID_PARAM_VALUE;
  return registration_get_by_id(s->registry, registration_id, reg);
}

int CB_registered_column_get_list(void* server, const char16_t* table, _TZ_RegisteredColumn** list,
                                  int16_t* count) {
  // Set ahead of the argument check, so that a refused call still leaves an empty list for a
  // caller that loops over count without reading the code.
  if (count != nullptr) *count = 0;
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || table == nullptr || list == nullptr || count == nullptr || s->registry == nullptr) {
    return TZE_INVALID_PARAM_VALUE;
  }
  return registered_column_get_list(s->registry, table, list, count);
}

// The list belongs to the registration cache: nothing is released here.
int CB_registered_column_free_list(int count, _TZ_RegisteredColumn*) { return count; }

// Each pointer is nulled right after its free, so a second rollback or the session's end can free
// it again without harm. Sizes and counts are reset with their pointers: a capacity of 8 beside a
// null array would promise room that is gone.
void* CB_rollback_cleanup(void* server) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr) return server;
  std::free(s->mv_modified_bitmap);
  s->mv_modified_bitmap = nullptr;
  s->mv_modified_words = 0;
  // The marks belong to one edit state. With -1 the session has no such state, so the missing
  // bitmap is not read as "state 17 has no modified tables".
  s->mv_modified_state_id = -1;
  std::free(s->transaction_items);
  s->transaction_items = nullptr;
  s->transaction_item_count = 0;
  s->transaction_item_capacity = 0;
  return server;
}

// The connection argument is not used: the stamp comes from the shared state alone. Without a
// server or a shared-state handle the answer is 0.
time_t layer_get_time_of_last_DDL(void* server, int layer_id, _DB_InstanceRecord*) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || s->shared == nullptr) return 0;
  return time_t(SM_layer_get_time_last_modified(s->shared, layer_id));
}

time_t rastercolumn_get_time_of_last_DDL(void* server) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || s->shared == nullptr) return 0;
  return SM_rastercolumn_get_time_last_modified(s->shared, 0);
}

// The record keeps the bare server pointer, so the srvr_info must outlive every call made through
// the record.
void sv_fill_callbacks(SV_CallbackRecord* record, srvr_info* server) {
  if (record == nullptr) return;
  record->server = server;
  record->layer_get_time_of_last_DDL = layer_get_time_of_last_DDL;
  record->rastercolumn_get_time_of_last_DDL = rastercolumn_get_time_of_last_DDL;
  record->proc_info_get_ours = CB_proc_info_get_ours;
  record->proc_info_get_by_id = CB_proc_info_get_by_id;
  record->registration_get_by_name = CB_registration_get_by_name;
  record->registration_get_by_id = CB_registration_get_by_id;
  record->registered_column_get_list = CB_registered_column_get_list;
  record->registered_column_free_list = CB_registered_column_free_list;
  record->rollback_cleanup = CB_rollback_cleanup;
  record->archive_find = CB_archive_find;
  record->xml_get_time_of_last_DDL = xml_get_time_of_last_DDL;
  record->xml_set_time_of_last_DDL = xml_set_time_of_last_DDL;
  record->table_get_xml_id_range = table_get_xml_id_range;
}

}  // extern "C"
