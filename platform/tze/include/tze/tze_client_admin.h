// tze_client_admin.h: the client calls of the administration and monitoring requests: the server configuration,
// the instance's status, control and list, DBTUNE keywords (listed, changed, deleted, imported from and exported
// to the instance's etc folder), the data-model change stamps and their polling, a server test, and connection
// queries. The rules of tze_client.h hold; in addition DBTUNE keyword lists and the server configuration are the
// records of tze_dbtune.h and tze_records.h, whose texts are UTF-16. Administrator-only calls answer -25 to other
// users; the DBTUNE writers answer the read-only code of a read-only server first.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_records.h"

extern "C" {

// The parameter of the server configuration the session could not store: its name, its text value ("Numeric type
// data" for a numeric parameter) and its numeric value (UTF-8).
struct TZ_SERVERCONFIG_FAILURE {
  char name[128];
  char char_value[2048];
  int32_t num_value;
};

// The DBTUNE row the session could not store (UTF-8; empty when the failure came before any row).
struct TZ_DBTUNE_FAILURE {
  char keyword[128];
  char parameter_name[128];
  char config_string[8192];
};

// Request 232: the server configuration as the session reads it.
int TZ_serverconfig_get_info(TZ_CONNECTION* conn, _DB_ServerConfigRecord* config);
// Request 233 (administrator): writes the whole configuration. After a failure *failed (may be null) names the
// parameter that could not be stored.
int TZ_serverconfig_alter(TZ_CONNECTION* conn, const _DB_ServerConfigRecord* config,
                          TZ_SERVERCONFIG_FAILURE* failed);

// Request 243: release numbers, DBMS revision, live connections and the instance status.
int TZ_connection_get_instance_status(TZ_CONNECTION* conn, _TZ_InstanceStatus* status);
// Request 244 (administrator): sets the instance status (1 accepting connections).
int TZ_connection_instance_control(TZ_CONNECTION* conn, int32_t status);
// Request 268: the other instances this database holds (none: *count 0).
int TZ_instance_get_list(TZ_CONNECTION* conn, int32_t* count);

// Request 261: the rows of keyword's parameter, of keyword, or of every keyword (null or "" for none). *list is
// built as the DBTUNE file reader builds one: free it with TZS_dbtunekeywordinfo_free_list(*list, *count).
int TZ_dbtune_get_list(TZ_CONNECTION* conn, const char* keyword, const char* parameter, int32_t* count,
                       _TZ_DbtuneKeywordInfo*** list);
// Request 262 (administrator): inserts or changes the parameters of count keywords. After a failure *failed (may be
// null) names the row that could not be stored; nothing of the call is kept then.
int TZ_dbtune_alter(TZ_CONNECTION* conn, _TZ_DbtuneKeywordInfo* const* list, int32_t count,
                    TZ_DBTUNE_FAILURE* failed);
// Requests 263, 264: the keywords of the table, the names of every parameter (free with TZ_free_names).
int TZ_dbtune_get_keyword_list(TZ_CONNECTION* conn, int32_t* count, char*** keywords);
int TZ_dbtune_get_parameter_list(TZ_CONNECTION* conn, int32_t* count, char*** names);
// Request 265 (administrator): deletes keyword's parameter, or every row of keyword (parameter null or "").
int TZ_dbtune_delete_data(TZ_CONNECTION* conn, const char* keyword, const char* parameter);
// Requests 215, 216 (administrator): replaces the rows with the DBTUNE file `file_name` of the instance's etc
// folder, or writes them to it. A name with '/', "..", or a leading '~' answers -66.
int TZ_connection_import_dbtune(TZ_CONNECTION* conn, const char* file_name, TZ_DBTUNE_FAILURE* failed);
int TZ_connection_export_dbtune(TZ_CONNECTION* conn, const char* file_name);

// Request 250: the change stamp of a data-model system table (-37 for a table without one). Request 251: every
// table's name and stamp (*names: TZ_free_names; *stamps: free()).
int TZ_kdstable_get_timestamp(TZ_CONNECTION* conn, const char* table, uint32_t* stamp);
int TZ_kdstable_get_timestamp_list(TZ_CONNECTION* conn, int32_t* count, char*** names, uint32_t** stamps);
// Requests 252, 253: stops and starts the session's polling of the change stamps.
int TZ_connection_disable_tlm_check(TZ_CONNECTION* conn);
int TZ_connection_enable_tlm_check(TZ_CONNECTION* conn);
// Request 259: 0 when the session's database answers.
int TZ_connection_test_server(TZ_CONNECTION* conn);
// Request 276: a connection property (TZ_UNICODE_STRING_TYPE_ONLY, TZ_GENERIC_DDL_STRING_TYPE; "TRUE" or not).
// The session answers nothing, so a refusal is not seen here.
int TZ_connection_set_property(TZ_CONNECTION* conn, const char* name, const char* value);
// Request 280: the database's time in seconds since 1970.
int TZ_connection_get_database_time(TZ_CONNECTION* conn, int64_t* now);
// Request 283: answers -83 (no such statistics update on this DBMS).
int TZ_connection_update_table_stats(TZ_CONNECTION* conn, const char* table);
// Request 287: *is_admin 1 when the connection's user is the instance's administrator, else 0.
int TZ_connection_is_admin(TZ_CONNECTION* conn, int32_t* is_admin);
}
