// callbacks.h: the record of server callbacks through which the database layer reaches back into the
// session server (registrations, process records, schema-change stamps, id ranges, archives, rollback).
// The session fills it at open; the layer copies it whole into the connection record. Absent slots are null.
#pragma once

#include <cstdint>
#include <ctime>

struct _DB_InstanceRecord;
struct _TZ_Registration;
struct _TZ_RegisteredColumn;
struct _SM_PinfoRecord;
struct _TZ_ArchiveInfo;
struct _DB_LayerRecord;

struct SV_CallbackRecord {
  void* server;  // the session's srvr_info; first argument of every callback; null on administration connections
  int reserved1;
  int reserved2;
  time_t (*layer_get_time_of_last_DDL)(void* server, int layer_id, _DB_InstanceRecord* conn);
  int (*layer_get_fid_range)(void* server, int layer_id, int count, _DB_InstanceRecord* conn,
                             _DB_LayerRecord* layer, int64_t* first_id);
  time_t (*xml_get_time_of_last_DDL)(void* server);
  int (*xml_set_time_of_last_DDL)(void* server);
  int (*table_get_xml_id_range)(void* server, int registration_id, const char16_t* column, int count);
  time_t (*rastercolumn_get_time_of_last_DDL)(void* server);
  void* data;                 // listener parameter 7
  char16_t owner_prefix[514];  // empty for this DBMS
  int (*proc_info_get_ours)(void* server, _SM_PinfoRecord** record);
  int (*proc_info_get_by_id)(void* server, int connection_id, _SM_PinfoRecord** record);
  int (*registration_get_by_name)(void* server, const char16_t* table, _TZ_Registration* reg);
  int (*registration_get_by_id)(void* server, int registration_id, _TZ_Registration* reg);
  int (*registered_column_get_list)(void* server, const char16_t* table, _TZ_RegisteredColumn** list,
                                    int16_t* count);
  int (*registered_column_free_list)(int count, _TZ_RegisteredColumn* list);
  void* (*rollback_cleanup)(void* server);
  int (*archive_find)(void* server, const char16_t* database, const char16_t* owner, const char16_t* table,
                      _TZ_ArchiveInfo* archive);
  int reserved3;
  const char* locale;  // the session's ICU locale id
  int reserved4;
};
