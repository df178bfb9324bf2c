// instance_misc.h: the layer's DBMS identity and release text, the server liveness test, connection
// properties, the column-type lookup of the column registry, the 64-bit widening of the version tables,
// and the entry points that this DBMS answers with fixed results.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Requires an open connection
// where one is taken (except the fixed-result entry points, which do not touch it).
#pragma once

#include "core/db_records.h"

// Capacity of each DB_dbms_get_rev buffer that callers must provide, in bytes.
constexpr int DB_REV_TEXT_LEN = 64;

extern "C" {
// 2: the id of this database layer; shared code branches on it.
int DB_dbms_get_id(void);
// Fills the release line (" for PostgreSQL"), the build date and the build text; each buffer holds
// DB_REV_TEXT_LEN bytes.
void DB_dbms_get_rev(char* release, char* build_date, char* build);
// TZ_UNICODE_STRING_TYPE_ONLY or TZ_GENERIC_DDL_STRING_TYPE (any case): string-type flag := value is "TRUE"
// (any case); other names are ignored.
void DB_instance_set_property(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* value);
// Tests that the DBMS answers: reads the DEFAULT lineage's last-modified stamp (the one every lineage
// falls back on). 0, -409 when the connection is lost, or the read's code; -51 is also logged.
int DB_instance_test_server(_DB_InstanceRecord* conn);
// Writes "TZE". 0.
int DB_instance_get_schema_name(_DB_InstanceRecord* conn, char16_t* name);
// *type := the registered type of `column` of `table` ("[database:]owner.table", the current user by
// default) in the column registry, 0 without a row. Both names are read by the object-naming parsers
// (DB_table_parse_name, DB_column_parse_name), so they fold as client names do. 0; -65 for a null
// argument; -322 for a part over 63 bytes; -37 when the registry is missing; or -51 (details in the
// extended error).
int S_check_for_uuid_type(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column, int* type);
// Sets the instance status for an administration program: opens the administration database as "tze"
// with `password` (the support library's network form, TZS_string_mem2net), writes status 2 when 2 is
// asked and 1 otherwise (DB_instance_set_status), and closes the connection. Returns 1 for a null or
// undecodable password (no connection is tried), the open's code on a failed open (with its lines on the
// standard error stream), else the status write's result.
int TZS_set_status(const char* password, int status);
// Widens the state and lineage id columns of the version tables to bigint, committing each step; a
// missing state_locks or lineages_modified table is skipped. 0 or the first failure (logged).
int S_upgrade_systabs_64bit(_DB_InstanceRecord* conn);

// Fixed results: no instances table, no per-user schema, no system multisets on this DBMS.
int DB_instance_instances_table_exists(_DB_InstanceRecord* conn);
int DB_instance_instances_table_create(_DB_InstanceRecord* conn);
int DB_instance_set_schema_name(_DB_InstanceRecord* conn, const char16_t* name);
int DB_instance_scan(_DB_InstanceRecord* conn);  // -4
int DB_check_user_schema(_DB_InstanceRecord* conn);
int DB_sp_instances_def_insert(_DB_InstanceRecord* conn);
int DB_instance_get_instances_count(_DB_InstanceRecord* conn, int* count);  // count 0
int DB_sp_instances_def_delete(_DB_InstanceRecord* conn);
int DB_instance_instancename_exists(_DB_InstanceRecord* conn, const char16_t* name);  // 1
int DB_stream_reset_previous_blob(void* stream);
int DB_instance_system_multiset_create(_DB_InstanceRecord* conn);
int DB_instance_system_multiset_exists(_DB_InstanceRecord* conn);
int DB_instance_upgrade_to_unicode(_DB_InstanceRecord* conn);
}
