// column_requests.cpp: the column, index and DBMS-information request handlers (see column_requests.h).
#include "server/column_requests.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/db_services.h"
#include "core/dbms_properties.h"
#include "catalog/table_describe.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "server/session_end.h"
#include "services/connection_info.h"
#include "services/registered_columns.h"
#include "services/storage_conversion.h"
#include "services/table_objects.h"
#include "services/tables.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Property-mask bit of a DBMS whose identifiers are case-sensitive.
constexpr int32_t kCaseSensitiveBit = 0x10;

// Requests 167 and 203: the code written directly, the count and the names; a failed write then tries -10 as a
// further code.
int send_name_list(srvr_info* server, int rc, int count, char16_t** names) {
  TZ_CHANNEL* ch = server->channel;
  if (rc != 0) count = 0;
  int w = CH_write_long(ch, rc);
  if (w == 0) w = CH_write_long(ch, count);
  for (int i = 0; w == 0 && i < count; ++i) w = CH_write_string(ch, names[i]);
  DB_dbms_free_name_list(names, count);
  if (w != 0) {
    CH_write_long(ch, TZE_NET_FAILURE);
    return TZE_NET_FAILURE;
  }
  return rc;
}

// Requests 207 and 208: table name, for a layer its spatial column name, conversion option (long). Reply: the
// worker's code, written directly.
int convert_binary(srvr_info* server, bool layer) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN], column[SV_NAME_ARG_LEN];
  int32_t option = 0;
  args.name(table);
  if (layer) args.name(column);
  args.long_value(&option);
  int rc = args.refusal();
  if (rc == 0)
    rc = layer ? convert_binary_layer(server, table, column, option) : convert_binary_table(server, table, option);
  return CH_write_long(server->channel, rc) != 0 ? TZE_NET_FAILURE : rc;
}

}  // namespace

extern "C" {

// 125: no arguments. Reply: 0, the DBMS id (long), the property mask (long; 0x10 added when identifiers are
// case-sensitive).
int SV_connection_get_dbms_info(srvr_info* server) {
  const bool case_sensitive = DB_dbms_is_case_sensitive(server->conn) != 0;
  int id = 0, properties = 0;
  int rc = get_dbms_info(&id, &properties);
  if (case_sensitive) properties |= kCaseSensitiveBit;
  clntret(server->channel, rc);
  if (CH_write_long(server->channel, id) != 0 || CH_write_long(server->channel, properties) != 0)
    return TZE_NET_FAILURE;
  return rc;
}

// 167: no arguments. Reply: code (written directly), count (long), the DBMS spellings of the generic functions.
int SV_dbms_get_function(srvr_info* server) {
  int count = 0;
  char16_t** names = nullptr;
  int rc = DB_dbms_get_function_name(&count, &names);
  return send_name_list(server, rc, count, names);
}

// 180: no arguments. Reply: code (written directly), rule mask (long), separators (string: database, owner,
// column).
int SV_dbms_get_qualify_rules(srvr_info* server) {
  int mask = 0;
  char16_t separators[4] = {0};
  int rc = DB_dbms_get_qualify_rules(&mask, separators);
  TZ_CHANNEL* ch = server->channel;
  if (CH_write_long(ch, rc) != 0 || CH_write_long(ch, mask) != 0 || CH_write_string(ch, separators) != 0) {
    CH_write_long(ch, TZE_NET_FAILURE);
    return TZE_NET_FAILURE;
  }
  return rc;
}

// 203: no arguments. Reply: code (written directly), count (long), the reserved words.
int SV_dbms_get_reserved_keyword_info(srvr_info* server) {
  int count = 0;
  char16_t** words = nullptr;
  int rc = DB_dbms_get_reserved_keyword_list(&count, &words);
  return send_name_list(server, rc, count, words);
}

// 229: table name, registered-column record. Reply: code.
int SV_table_alter_column(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  _TZ_RegisteredColumn column;
  args.name(table);
  if (!args.failed) args.record(CH_read_registered_column(server->channel, &column));
  int rc = args.refusal();
  if (rc == 0 && server->read_only) rc = server->read_only_code;
  if (rc == 0) rc = S_check_history(server, table);
  if (rc == 0) rc = registered_column_alter(server->registry, table, &column);
  return sv_answer(server, rc);
}

// 230: table name. Reply: code; on 0 the count (short) and, when at least one, the registered columns, each
// name behind a blank.
int SV_table_get_column_list(srvr_info* server) {
  _TZ_RegisteredColumn* list = nullptr;
  int16_t count = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* table) {
    return registered_column_get_list(server->registry, table, &list, &count);
  });
  if (rc != 0) return sv_answer(server, rc);
  // The list is the cache's: the names are marked on a copy.
  std::vector<_TZ_RegisteredColumn> sent(list, list + count);
  registered_column_free_list(count, list);
  for (_TZ_RegisteredColumn& c : sent) sv_name_behind_blank(c.column_name, TZ_REG_COLUMN_LEN);
  clntret(server->channel, 0);
  if (CH_write_short(server->channel, count) != 0) return TZE_NET_FAILURE;
  return CH_write_registered_column_list(server->channel, sent.data(), count);
}

// 88: table name, one column definition. Reply: code. The column's name must be an identifier (before the
// history check), and a 64-bit integer column needs INT64TYPES.
int SV_table_add_column(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  _DB_ColumnDefinition def{};
  args.name(table);
  if (!args.failed) args.record(CH_read_column_def(server->channel, &def));
  int rc = args.refusal();
  if (rc == 0) rc = DB_check_identifier(server->conn, def.name);
  if (rc == 0 && def.type == 11 && !server->config_record.INT64TYPES) rc = TZE_INVALID_COLUMN_TYPE;
  if (rc == 0) rc = S_check_history(server, table);
  if (rc == 0) rc = table_add_column(server, table, &def);
  return sv_answer(server, rc);
}

// 89: table name, column name. Reply: code.
int SV_table_drop_column(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* table, const char16_t* column) {
    int rc = S_check_history(server, table);
    return rc != 0 ? rc : table_drop_column(server, table, column);
  }));
}

// 90: table name, index count (short), the index definitions (their own count first), configuration keyword.
// Reply: code. Every index name must be an identifier; a count that disagrees with the definitions' is -66.
int SV_table_create_indexes(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN], keyword[SV_NAME_ARG_LEN];
  int16_t n = 0, count = 0;
  TZ_INDEX_DEF* defs = nullptr;
  args.name(table);
  args.short_value(&n);
  if (!args.failed) args.record(CH_read_index_def(server->channel, &count, &defs));
  args.name(keyword);
  int rc = args.refusal();
  if (rc == 0 && n != count) rc = TZE_INVALID_PARAM_VALUE;
  for (int16_t i = 0; rc == 0 && i < n; ++i) rc = DB_check_identifier(server->conn, defs[i].index_name);
  if (rc == 0) rc = S_check_history(server, table);
  if (rc == 0) rc = table_create_indexes(server, table, n, defs, keyword);
  TZS_free_index_defs(count, defs);
  return sv_answer(server, rc);
}

// 91: table name. Reply: the code; on 0 (written directly) the index descriptions with their count (short).
int SV_table_describe_indexes(srvr_info* server) {
  int16_t count = 0;
  TZ_INDEX_DEF* defs = nullptr;
  int rc = sv_with_names<1>(server, [&](const char16_t* table) {
    return table_describe_indexes(server, table, &count, &defs);
  });
  if (rc != 0) return sv_answer(server, rc);
  if (CH_write_long(server->channel, 0) != 0 || CH_write_index_def(server->channel, count, defs) != 0) {
    DB_table_free_index_defs(count, defs);
    CH_write_long(server->channel, TZE_NET_FAILURE);
    return TZE_NET_FAILURE;
  }
  DB_table_free_index_defs(count, defs);
  return 0;
}

// 207: table name, spatial column name, conversion option (long). Reply: the worker's code, written directly.
int SV_convert_binary_layer(srvr_info* server) { return convert_binary(server, true); }

// 208: table name, conversion option (long). Reply: the worker's code, written directly.
int SV_convert_binary_table(srvr_info* server) { return convert_binary(server, false); }
}
