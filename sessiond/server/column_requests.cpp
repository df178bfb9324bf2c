// column_requests.cpp: the column, index and DBMS-information request handlers (see column_requests.h).
#include "server/column_requests.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/dbms_properties.h"
#include "server/core_requests.h"
#include "server/session_end.h"
#include "services/connection_info.h"
#include "services/registered_columns.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

constexpr int kTableNameUnits = 226;
// Property-mask bit of a DBMS whose identifiers are case-sensitive.
constexpr int32_t kCaseSensitiveBit = 0x10;

int answer(srvr_info* server, int code) {
  clntret(server->channel, code);
  return code;
}

int read_failure(int rc) { return rc == TZE_NET_FAILURE || rc == TZE_NO_MEMORY ? TZE_NET_FAILURE : rc; }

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
  char16_t table[kTableNameUnits];
  _TZ_RegisteredColumn column;
  int rc = CH_read_string(server->channel, table, kTableNameUnits);
  if (rc != TZE_NET_FAILURE) {
    int r = CH_read_registered_column(server->channel, &column);
    if (rc == 0 || r == TZE_NET_FAILURE) rc = r;
  }
  if (rc != 0) return answer(server, read_failure(rc));
  if (server->read_only) return answer(server, server->read_only_code);
  rc = S_check_history(server, table);
  if (rc == 0) rc = registered_column_alter(server->registry, table, &column);
  return answer(server, rc);
}

// 230: table name. Reply: code; on 0 the count (short) and, when at least one, the registered columns, each
// name behind a blank.
int SV_table_get_column_list(srvr_info* server) {
  char16_t table[kTableNameUnits];
  int rc = CH_read_string(server->channel, table, kTableNameUnits);
  if (rc != 0) return answer(server, read_failure(rc));
  _TZ_RegisteredColumn* list = nullptr;
  int16_t count = 0;
  rc = registered_column_get_list(server->registry, table, &list, &count);
  if (rc != 0) return answer(server, rc);
  // The list is the cache's: the names are marked on a copy.
  std::vector<_TZ_RegisteredColumn> sent(list, list + count);
  registered_column_free_list(count, list);
  for (_TZ_RegisteredColumn& c : sent) {
    char16_t marked[TZ_REG_COLUMN_LEN] = {u' '};
    for (int i = 0; i < 30 && c.column_name[i] != 0; ++i) marked[i + 1] = c.column_name[i];
    std::memcpy(c.column_name, marked, sizeof marked);
  }
  clntret(server->channel, 0);
  if (CH_write_short(server->channel, count) != 0) return TZE_NET_FAILURE;
  return CH_write_registered_column_list(server->channel, sent.data(), count);
}
}
