// table_requests.cpp: the table, database and index request handlers (see table_requests.h).
#include "server/table_requests.h"

#include <cstdlib>
#include <memory>

#include "core/db_services.h"
#include "features/column_stats.h"
#include "server/core_requests.h"
#include "server/query_requests.h"
#include "server/request_args.h"
#include "server/session_end.h"
#include "services/admin_workers.h"
#include "services/layers.h"
#include "services/table_objects.h"
#include "services/tables.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// PostgreSQL tables have at most 1600 columns; a larger count cannot be a table's.
constexpr int kMaxColumns = 1600;

// A list of names the worker allocated: count then each as a text. -10 after a failed write.
int send_names(srvr_info* server, int count, char16_t** names) {
  clntret(server->channel, 0);
  int rc = CH_write_long(server->channel, count);
  if (rc != 0) {
    clntret(server->channel, TZE_NET_FAILURE);
    rc = TZE_NET_FAILURE;
  }
  for (int i = 0; rc == 0 && i < count; ++i)
    if (CH_write_dynamic_string(server->channel, names[i]) != 0) rc = TZE_NET_FAILURE;
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
  return rc;
}

// Requests 31 and 217 after their column list: unique, ascending, index name, keyword; the checks; the worker.
int create_index(srvr_info* server, SvArgs& args, const char16_t* table, const char16_t* columns) {
  int32_t unique = 0, ascending = 0;
  char16_t index[SV_NAME_ARG_LEN], keyword[SV_NAME_ARG_LEN];
  args.long_value(&unique);
  args.long_value(&ascending);
  args.name(index);
  args.name(keyword);
  int rc = args.refusal();
  if (rc == 0) rc = S_check_table_name(server, index);
  if (rc == 0) rc = S_check_history(server, table);
  if (rc == 0) rc = table_create_index(server, table, columns, unique, ascending, index, keyword);
  return sv_answer(server, rc);
}

// Requests 85 and 86: table (name), privilege mask (long), for a grant the grant option (short), user (name).
int table_access(srvr_info* server, bool grant) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN], user[SV_NAME_ARG_LEN];
  int32_t mask = 0;
  int16_t grant_option = 0;
  args.name(table);
  args.long_value(&mask);
  if (grant) args.short_value(&grant_option);
  args.name(user);
  int rc = args.refusal();
  if (rc == 0)
    rc = grant ? table_grant_access(server, table, mask, grant_option, user)
               : table_revoke_access(server, table, mask, user);
  return sv_answer(server, rc);
}

}  // namespace

extern "C" {

// 14: column name (text), statistics mask (long), construct, distinct-value limit (long). Reply: code; on 0 and
// on -1003 the statistics the mask selects.
int SV_table_calculate_stats(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  SvArgs args(server);
  char16_t* column = nullptr;
  int32_t mask = 0, limit = 0;
  _TZ_Construct construct{};
  args.text(&column);
  args.long_value(&mask);
  if (!args.failed) args.record(CH_read_construct(ch, &construct));
  args.long_value(&limit);
  int rc = args.refusal();
  _TZ_ColumnStats stats{};
  int32_t width = 0;
  if (rc == 0) rc = table_calculate_stats(server, column, mask, &construct, limit, &width, &stats);
  CH_free(column);
  TZS_free_construct_parts(&construct);
  clntret(ch, rc);
  if (rc == 0 || rc == TZE_MAX_DISTINCT_REACHED) {
    if (sv_write_column_stats(ch, mask, width, stats) != 0) rc = TZE_NET_FAILURE;
  }
  db_free_distinct_list(&stats);
  return rc;
}

// 35: table, spatial column (names), spatial-index flag (long), construct. Reply: code; on 0 six doubles:
// minimum x, minimum y, maximum x, maximum y, minimum z, maximum z.
int SV_layer_calculate_envelope(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN], column[SV_NAME_ARG_LEN];
  int32_t use_index = 0;
  args.name(table);
  args.name(column);
  args.long_value(&use_index);
  _TZ_Construct construct{};
  if (!args.failed) args.record(CH_read_construct(server->channel, &construct));
  int rc = args.refusal();
  double env[6] = {0, 0, 0, 0, 0, 0};
  if (rc == 0) rc = layer_calculate_envelope(server, table, column, use_index, &construct, env, &env[4], &env[5]);
  TZS_free_construct_parts(&construct);
  clntret(server->channel, rc);
  if (rc == 0 && CH_write_lfloat_array(server->channel, env, 6) != 0) return TZE_NET_FAILURE;
  return rc;
}

// 24: table (name), column count (short), that many column definitions, keyword (name). Reply: code. A count
// below 0 brings no definitions and one above a table's limit brings definitions that are read and dropped;
// both are -66.
int SV_table_create(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN], keyword[SV_NAME_ARG_LEN];
  int16_t count = 0;
  args.name(table);
  args.short_value(&count);
  const bool kept = count >= 0 && count <= kMaxColumns;
  if (!kept) args.refuse(TZE_INVALID_PARAM_VALUE);
  std::unique_ptr<_DB_ColumnDefinition[]> defs(
      kept ? new (std::nothrow) _DB_ColumnDefinition[count > 0 ? count : 1]() : nullptr);
  if (kept && defs == nullptr) args.refuse(TZE_OUT_OF_SVMEM);
  for (int i = 0; !args.failed && i < count; ++i) {
    _DB_ColumnDefinition scratch;
    args.record(CH_read_column_def(server->channel, defs != nullptr ? &defs[i] : &scratch));
  }
  args.name(keyword);
  int rc = args.refusal();
  if (rc == 0) rc = S_check_table_name(server, table);
  for (int i = 0; rc == 0 && i < count; ++i) {
    if (defs[i].type == 11 && !server->config_record.INT64TYPES) rc = TZE_INVALID_COLUMN_TYPE;
    if (rc == 0) rc = DB_check_identifier(server->conn, defs[i].name);
  }
  if (rc == 0) rc = table_create(server, table, count, defs.get(), keyword);
  return sv_answer(server, rc);
}

// 25: table (name), drop flag (long; 0 empties). Reply: code.
int SV_table_delete(srvr_info* server) {
  return sv_answer(server, sv_with_name_and_long(server, [&](const char16_t* table, int32_t drop) {
                     int rc = S_check_history(server, table);
                     return rc != 0 ? rc : table_delete(server, table, drop != 0 ? 1 : 0);
                   }));
}

// 26: table (name). Reply: code; on 0 the column count (long) and the definitions.
int SV_table_describe(srvr_info* server) {
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int rc = sv_with_names<1>(server, [&](const char16_t* table) {
    return table_describe(server, table, &count, &defs);
  });
  clntret(server->channel, rc);
  if (rc == 0) {
    if (CH_write_long(server->channel, count) != 0) {
      clntret(server->channel, TZE_NET_FAILURE);
      rc = TZE_NET_FAILURE;
    }
    for (int i = 0; rc == 0 && i < count; ++i)
      if (CH_write_column_def(server->channel, &defs[i]) != 0) rc = TZE_NET_FAILURE;
  }
  std::free(defs);
  return rc;
}

// 27: privilege mask (long). Reply: code; on 0 the count (long) and the "database:owner.table" texts.
int SV_table_list(srvr_info* server) {
  SvArgs args(server);
  int32_t mask = 0;
  args.long_value(&mask);
  int rc = args.refusal();
  int count = 0;
  char16_t** names = nullptr;
  if (rc == 0) rc = table_list(server, mask, &count, &names);
  return rc != 0 ? sv_answer(server, rc) : send_names(server, count, names);
}

// 28: no arguments. Reply: code; on 0 the count (long) and the database names (texts).
int SV_database_list(srvr_info* server) {
  int count = 0;
  char16_t** names = nullptr;
  int rc = database_list(server, &count, &names);
  return rc != 0 ? sv_answer(server, rc) : send_names(server, count, names);
}

// 29: database (name). Reply: code.
int SV_database_use(srvr_info* server) {
  return sv_answer(server, sv_with_names<1>(server, [&](const char16_t* database) {
    return database_use(server, database);
  }));
}

// 30: table (name). Reply: code; on 0 the privilege mask (long).
int SV_table_get_permissions(srvr_info* server) {
  int rights = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* table) {
    return table_get_permissions(server, table, &rights);
  });
  return sv_reply(server, rc, [&] { return CH_write_long(server->channel, rights); });
}

// 31: table, column list, unique (long), ascending (long), index name, keyword (names). Reply: code.
int SV_table_create_index(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN], columns[SV_NAME_ARG_LEN];
  args.name(table);
  args.name(columns);
  return create_index(server, args, table, columns);
}

// 217: as 31 with the column list as a text of any length.
int SV_table_create_long_index(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  char16_t* columns = nullptr;
  args.text(&columns);
  int rc = create_index(server, args, table, columns != nullptr ? columns : u"");
  CH_free(columns);
  return rc;
}

// 32: table, index name (names). Reply: code.
int SV_table_delete_index(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* table, const char16_t* index) {
    int rc = table[0] != 0 ? S_check_history(server, table) : 0;
    return rc != 0 ? rc : table_delete_index(server, table, index);
  }));
}

// 85: table (name), privilege mask (long), grant option (short), user (name). Reply: code.
int SV_table_grant_access(srvr_info* server) { return table_access(server, true); }

// 86: table (name), privilege mask (long), user (name). Reply: code.
int SV_table_revoke_access(srvr_info* server) { return table_access(server, false); }

// 87: old name, new name (names). Reply: code.
int SV_table_rename(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* old_name, const char16_t* new_name) {
    int rc = S_check_table_name(server, new_name);
    if (rc == 0) rc = S_check_history(server, old_name);
    return rc != 0 ? rc : table_rename(server, old_name, new_name);
  }));
}

// 92: view name; view column count n and source column count m (shorts); n view column names (texts; a null one
// ends them early, the rest stay empty); m source column names (texts); construct (the view's tables and where
// clause). Reply: code.
int SV_table_create_view(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  SvArgs args(server);
  char16_t view[SV_NAME_ARG_LEN];
  int16_t n = 0, m = 0;
  args.name(view);
  args.short_value(&n);
  args.short_value(&m);
  if (args.failed) return sv_answer(server, TZE_NET_FAILURE);
  int rc = args.refusal();
  if (rc == 0 && (n < 0 || m < 0)) rc = TZE_INVALID_PARAM_VALUE;  // no names follow a negative count
  SvTexts view_columns, source_columns;
  view_columns.items.assign(size_t(n > 0 ? n : 0), nullptr);
  source_columns.items.assign(size_t(m > 0 ? m : 0), nullptr);
  // One text: 0, 1 for the null text, -10 when the channel broke. A codec out of memory answers -12 once everything
  // is read.
  auto read_text = [&](char16_t** text) {
    int r = CH_read_dynamic_string(ch, text);
    if (r == 0) return *text == nullptr ? 1 : 0;
    if (sv_text_failure(r) == TZE_NET_FAILURE) return int(TZE_NET_FAILURE);
    if (rc == 0) rc = TZE_OUT_OF_SVMEM;
    return 0;
  };
  for (char16_t*& name : view_columns.items) {
    int r = read_text(&name);
    if (r == TZE_NET_FAILURE) return sv_answer(server, TZE_NET_FAILURE);
    if (r == 1) break;  // the client sends no more view column names
  }
  for (char16_t*& name : source_columns.items) {
    if (read_text(&name) == TZE_NET_FAILURE) return sv_answer(server, TZE_NET_FAILURE);
  }
  _TZ_Construct construct{};
  int r = CH_read_construct(ch, &construct);
  if (r == TZE_NET_FAILURE) {
    TZS_free_construct_parts(&construct);
    return sv_answer(server, TZE_NET_FAILURE);
  }
  if (r != 0 && rc == 0) rc = r == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : r;
  if (rc == 0) rc = S_check_table_name(server, view);
  for (const char16_t* name : view_columns.items) {
    if (rc == 0 && name != nullptr) rc = DB_check_identifier(server->conn, name);
  }
  if (rc == 0)
    rc = table_create_view(server, view, view_columns.count(), source_columns.count(), view_columns.data(),
                           source_columns.data(), &construct);
  TZS_free_construct_parts(&construct);
  return sv_answer(server, rc);
}

// 181: table, view name. Reply: code.
int SV_table_create_imv_view(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* table, const char16_t* view) {
    int rc = DB_check_identifier(server->conn, view);
    return rc != 0 ? rc : table_create_imv_view(server, table, view);
  }));
}

// 182: table. Reply: code.
int SV_table_delete_imv_view(srvr_info* server) {
  return sv_answer(server, sv_with_names<1>(server, [&](const char16_t* table) {
    return table_delete_imv_view(server, table);
  }));
}
}
