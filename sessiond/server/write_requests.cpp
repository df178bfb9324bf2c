// write_requests.cpp: the handlers of the write road (59-68, 83, 84, 118, 120-122, 204, 234, 235, 245, 255). Each
// reads all its arguments, refuses a read-only connection where it writes, finds its stream, runs its worker and
// answers.
#include "server/write_requests.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/dbms_properties.h"
#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "server/core_requests.h"
#include "server/delete_rows.h"
#include "server/insert_streams.h"
#include "server/request_args.h"
#include "server/request_errors.h"
#include "server/session_end.h"
#include "server/streams.h"
#include "server/update_streams.h"
#include "services/admin_workers.h"
#include "services/query_results.h"
#include "services/registration_cache.h"
#include "services/rowid_ranges.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A read-only server refuses writes with the listener's code; a listener that gives none (0) would have every
// refused write look like a success, so the refusal is then -25.
int read_only(const srvr_info* server) {
  if (!server->read_only) return 0;
  return server->read_only_code != 0 ? server->read_only_code : TZE_NO_PERMISSIONS;
}

int find_stream(srvr_info* server, int32_t id, _SV_StreamRecord** stream) {
  int rc = get_stream_handle(id, server, stream);
  if (rc == 0) stream_clear_error(*stream);
  return rc;
}

int delete_history_check(srvr_info* server, const char16_t* table);

// A stream id and a table name of fixed size. TZE_NET_FAILURE when the channel broke; else the name's own code
// (0, or -66 for a name too long), which the request answers once it has read the rest.
int read_stream_table(TZ_CHANNEL* ch, int32_t* id, char16_t (&table)[DB_QUALIFIED_NAME_LEN]) {
  if (CH_read_long(ch, id) != 0) return TZE_NET_FAILURE;
  int rc = CH_read_string(ch, table, DB_QUALIFIED_NAME_LEN);
  return rc != 0 && rc != TZE_INVALID_PARAM_VALUE ? TZE_NET_FAILURE : rc;
}

using Text = std::unique_ptr<char16_t, void (*)(void*)>;

// A stream id, a table (a text of any length) and the column names of a set-up. TZE_NET_FAILURE when the channel
// broke; else the first refusal of the table or the names (0 when none), answered by the request.
int read_stream_table_names(TZ_CHANNEL* ch, int32_t* id, Text* table, SvTexts* names) {
  char16_t* table_raw = nullptr;
  if (CH_read_long(ch, id) != 0) return TZE_NET_FAILURE;
  int r = CH_read_dynamic_string(ch, &table_raw);
  if (r == TZE_NET_FAILURE) return r;
  table->reset(table_raw);
  int rc = sv_read_names(ch, names);
  if (rc == TZE_NET_FAILURE) return rc;
  return r != 0 ? sv_text_failure(r) : rc;  // the table came first
}

// The checks of a write once its arguments are read (rc: what reading them gave) in their order: a read-only
// server, the table's history rule (a delete's own), then the stream. 0 with *s found, else the code to answer.
int check_write(srvr_info* server, int rc, const char16_t* table, bool deletes, int32_t id, _SV_StreamRecord** s) {
  if (table != nullptr) sv_request_subject(server, table);
  if (rc == 0) rc = read_only(server);
  if (rc == 0) rc = deletes ? delete_history_check(server, table) : S_check_history(server, table);
  if (rc != 0) return rc;
  return find_stream(server, id, s) != 0 ? TZE_INVALID_STREAM : 0;
}

// Answers code; on 0 the write set-up's reply follows (registration id first for an insert).
int answer_setup(srvr_info* server, _SV_StreamRecord* s, int code, bool with_registration) {
  clntret(server->channel, code);
  if (code != 0) return code;
  _TZ_Registration reg;
  std::memcpy(&reg, s->registration, sizeof reg);
  if ((with_registration && CH_write_long(server->channel, reg.registration_id) != 0) ||
      send_write_columns(server->channel, s) != 0) {
    return TZE_NET_FAILURE;
  }
  return 0;
}

// The history check of a delete: a history table's rows may still be deleted by its owner and the administrator.
int delete_history_check(srvr_info* server, const char16_t* table) {
  int rc = S_check_history(server, table);
  if (rc == 0) return 0;
  char16_t user[DB_USER_LEN] = {0};
  DB_instance_get_current_user(server->conn, user);
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, name[DB_NAME_TABLE_LEN] = {0};
  if (DB_table_parse_name(server->conn, table, database, owner, name) == 0 && db_name_equal(server->conn, user, owner))
    return 0;
  return DB_instance_user_is_tze_admin(server->conn, user) ? 0 : rc;
}

// The registration's row-id column is added to an insert's columns when the system keeps the row ids and the
// client did not name it.
int complete_rowid_column(srvr_info* server, const _TZ_Registration& reg, SvTexts* names) {
  if (reg.registration_id == 0 || (reg.object_flags & TZ_REG_ROWID_SYSTEM) == 0 || reg.rowid_column[0] == 0) return 0;
  for (char16_t* name : names->items) {
    char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, table[DB_NAME_TABLE_LEN] = {0},
             column[DB_NAME_COLUMN_LEN] = {0};
    if (DB_column_parse_name(server->conn, name, database, owner, table, column) != 0) continue;
    if (db_name_equal(server->conn, column, reg.rowid_column)) return 0;
  }
  char16_t* copy = TZS_wstrdup(reg.rowid_column);
  if (copy == nullptr) return TZE_OUT_OF_SVMEM;
  names->items.push_back(copy);
  return 0;
}

// A count of row ids and the ids; the array is allocated here. A count that cannot be held still has its ids
// read one at a time, so that the channel stays in step, and answers -12 (-66 for a negative count).
int read_ids(TZ_CHANNEL* ch, std::vector<int32_t>* ids) {
  int32_t n = 0;
  if (CH_read_long(ch, &n) != 0) return TZE_NET_FAILURE;
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  return sv_read_id_array(ch, n, ids);
}

// The arguments of a request of a stream, a table and a list of row ids (with `names`, column names after them),
// read whole, then the write's checks. 0 with *s found; else the code to answer.
struct StreamTableIds {
  int32_t id = 0;
  char16_t table[DB_QUALIFIED_NAME_LEN] = {0};
  std::vector<int32_t> ids;

  int read_and_check(srvr_info* server, bool deletes, SvTexts* names, _SV_StreamRecord** s) {
    TZ_CHANNEL* ch = server->channel;
    int rc = read_stream_table(ch, &id, table);
    if (rc == TZE_NET_FAILURE) return rc;
    int got = read_ids(ch, &ids);
    if (got == TZE_NET_FAILURE) return got;
    if (rc == 0) rc = got;
    if (names != nullptr) {
      if ((got = sv_read_names(ch, names)) == TZE_NET_FAILURE) return got;
      if (rc == 0) rc = got;
    }
    return check_write(server, rc, table, deletes, id, s);
  }
};

// One more name slot, for the row id every row of a row update carries last (the set-up names it). false when
// memory ran out.
bool add_rowid_slot(SvTexts* names) {
  auto* slot = static_cast<char16_t*>(std::calloc(TZ_REG_COLUMN_LEN, sizeof(char16_t)));
  if (slot != nullptr) names->items.push_back(slot);
  return slot != nullptr;
}

// Request 83's block size for the stream, from its history of requests.
int next_block_size(srvr_info* server, _SV_StreamRecord* s) {
  const _DB_ServerConfigRecord& c = server->config_record;
  if (s->write_mode == 1 && s->rowid_block_max == 0) {
    s->rowid_block_max = c.LARGEIDBLOCK;
    if (s->rowid_block_max == 0 && server->stream_spec[0] > 0)
      s->rowid_block_max = server->stream_spec[1] / server->stream_spec[0] * server->stream_spec[2];
    if (s->rowid_block_max == 0) s->rowid_block_max = server->stream_spec[2];
  }
  if (s->rowid_block_min == 0) s->rowid_block_min = c.SMALLIDBLOCK != 0 ? c.SMALLIDBLOCK : 16;
  if (s->write_mode == 1) {
    if (s->rowid_block_size == 0) {
      s->rowid_block_size = s->rowid_block_min;
    } else if (s->rowid_block_size < s->rowid_block_max) {
      s->rowid_block_size = std::min(s->rowid_block_size * 2, s->rowid_block_max);
    }
  } else {
    s->rowid_block_size = s->rowid_block_size == 0 ? 1 : s->rowid_block_min;
  }
  return s->rowid_block_size;
}

// The requests of a stream, a table and a list of row ids: the arguments read whole, the write's checks, then
// work(stream, table, ids, count) answered.
int stream_table_ids(srvr_info* server, bool deletes,
                     int (*work)(_SV_StreamRecord*, const char16_t*, const int32_t*, int32_t)) {
  StreamTableIds a;
  _SV_StreamRecord* s = nullptr;
  if (int rc = a.read_and_check(server, deletes, nullptr, &s)) return sv_answer(server, rc);
  return sv_answer(server, work(s, a.table, a.ids.data(), int32_t(a.ids.size())));
}

// A stream id, a table (name) and a where clause (text), then the write checks of a delete and the worker.
int stream_table_where(srvr_info* server, int (*work)(_SV_StreamRecord*, const char16_t*, const char16_t*)) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0;
  char16_t table[DB_QUALIFIED_NAME_LEN] = {0};
  int rc = read_stream_table(ch, &id, table);
  if (rc == TZE_NET_FAILURE) return sv_answer(server, rc);
  char16_t* where_raw = nullptr;
  int r = CH_read_dynamic_string(ch, &where_raw);
  if (r != 0) return sv_answer(server, sv_text_failure(r));
  Text where(where_raw, &CH_free);
  _SV_StreamRecord* s = nullptr;
  if ((rc = check_write(server, rc, table, true, id, &s)) != 0) return sv_answer(server, rc);
  return sv_answer(server, work(s, table, where.get()));
}

}  // namespace

extern "C" {

// 59: long stream id; text table; short n; n texts (column names). Reply: code; on 0 the registration id (long),
// the column definitions and per shape column its entity flags and coordinate reference.
int SV_insert_table(srvr_info* server) {
  int32_t id = 0;
  Text table(nullptr, &CH_free);
  SvTexts names;
  int rc = read_stream_table_names(server->channel, &id, &table, &names);
  if (rc == TZE_NET_FAILURE) return sv_answer(server, rc);
  _SV_StreamRecord* s = nullptr;
  if ((rc = check_write(server, rc, table.get(), false, id, &s)) != 0) return sv_answer(server, rc);
  std::memset(s->registration, 0, sizeof s->registration);
  _TZ_Registration reg{};
  rc = registration_get_by_name(server->registry, table.get(), &reg);
  if (rc == 0) {
    std::memcpy(s->registration, &reg, sizeof reg);
  } else if (rc == TZE_TABLE_NOREGISTERED || rc == TZE_TABLE_NOEXIST) {
    reg = _TZ_Registration{};
    rc = 0;
  }
  if (rc == 0) rc = complete_rowid_column(server, reg, &names);
  if (rc == 0) rc = init_insert_table(s, table.get(), names.count(), names.data());
  rc = answer_setup(server, s, rc, true);
  s->query_by_session = 1;
  return rc;
}

// 60: long stream id. Buffered streams: the worker answers (pending code, then a buffer comes); else the code.
int SV_execute_insert_table(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = nullptr;
  if (get_stream_handle(id, server, &s) != 0) return sv_answer(server, TZE_INVALID_STREAM);
  if (s->write_mode == 1) return execute_buffered_insert_table(server->channel, s, 0);
  return sv_answer(server, execute_insert_table(server->channel, s));
}

// 61: long stream id; text table; short n; n texts (columns); text (where clause). Reply: code; on 0 the column
// definitions and the shape columns' descriptions.
int SV_update_table(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0;
  Text table(nullptr, &CH_free);
  SvTexts names;
  int rc = read_stream_table_names(ch, &id, &table, &names);
  if (rc == TZE_NET_FAILURE) return sv_answer(server, rc);
  char16_t* where = nullptr;
  int r = CH_read_dynamic_string(ch, &where);
  if (r == TZE_NET_FAILURE) return sv_answer(server, r);
  if (r != 0 && rc == 0) rc = sv_text_failure(r);
  if (rc == 0) rc = read_only(server);
  _SV_StreamRecord* s = nullptr;
  if (rc == 0 && find_stream(server, id, &s) != 0) rc = TZE_INVALID_STREAM;
  if (rc == 0) rc = S_check_history(server, table.get());
  if (rc != 0) {
    CH_free(where);
    if (s != nullptr) s->query_by_session = 1;
    return sv_answer(server, rc);
  }
  rc = init_update_table(s, table.get(), names.count(), names.data(), where);
  rc = answer_setup(server, s, rc, false);
  s->query_by_session = 1;
  return rc;
}

// 62: long stream id; the statement's parameters and the row of new values follow. Reply: code.
int SV_execute_update_table(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = nullptr;
  if (get_stream_handle(id, server, &s) != 0) return sv_answer(server, TZE_INVALID_STREAM);
  return sv_answer(server, execute_update_table(server->channel, s));
}

// 63: long stream id. Buffered streams: the worker answers; else the row follows and the code is answered.
int SV_execute_update_row(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = nullptr;
  if (get_stream_handle(id, server, &s) != 0) return sv_answer(server, TZE_INVALID_STREAM);
  if (s->write_mode == 1) return execute_buffered_update_row(server->channel, s, 0);
  return sv_answer(server, execute_update_row(server->channel, s));
}

// 64: long stream id; name (table); long (row id); short n; n texts. 65: long stream id; name (table); short n;
// n texts (the row id is each row's last value). Reply: as request 61.
static int row_setup(srvr_info* server, bool with_row_id) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0, row_id = 0;
  char16_t table[DB_QUALIFIED_NAME_LEN] = {0};
  int rc = read_stream_table(ch, &id, table);
  if (rc == TZE_NET_FAILURE) return sv_answer(server, rc);
  if (with_row_id && CH_read_long(ch, &row_id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  SvTexts names;
  int r = sv_read_names(ch, &names);
  if (r == TZE_NET_FAILURE) return sv_answer(server, r);
  if (rc == 0) rc = r;
  _SV_StreamRecord* s = nullptr;
  if ((rc = check_write(server, rc, table, false, id, &s)) != 0) return sv_answer(server, rc);
  if (with_row_id) {
    rc = init_set_row(s, table, row_id, names.count(), names.data());
  } else {
    if (!add_rowid_slot(&names)) return sv_answer(server, TZE_OUT_OF_SVMEM);
    rc = init_update_row(s, table, names.count(), names.data());
  }
  rc = answer_setup(server, s, rc, false);
  s->query_by_session = 1;
  return rc;
}
int SV_set_row(srvr_info* server) { return row_setup(server, true); }

// 204: long stream id; name (table); long n; n row ids; short m; m texts (columns). Reply: as request 65. In a
// version state each row must then be the next, in ascending order, of the listed rows the state sees.
int SV_update_ordered(srvr_info* server) {
  StreamTableIds a;
  SvTexts names;
  _SV_StreamRecord* s = nullptr;
  if (int rc = a.read_and_check(server, false, &names, &s)) return sv_answer(server, rc);
  if (!add_rowid_slot(&names)) return sv_answer(server, TZE_OUT_OF_SVMEM);
  int rc = init_update_ordered(s, a.table, a.ids.data(), int32_t(a.ids.size()), names.count(), names.data());
  rc = answer_setup(server, s, rc, false);
  s->query_by_session = 1;
  return rc;
}
int SV_update_row(srvr_info* server) { return row_setup(server, false); }

// 66: long stream id; name (table); long (row id). Reply: code.
int SV_delete_row(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0, row_id = 0;
  char16_t table[DB_QUALIFIED_NAME_LEN] = {0};
  int rc = read_stream_table(ch, &id, table);
  if (rc == TZE_NET_FAILURE) return sv_answer(server, rc);
  if (CH_read_long(ch, &row_id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = nullptr;
  if ((rc = check_write(server, rc, table, true, id, &s)) != 0) return sv_answer(server, rc);
  return sv_answer(server, delete_row(s, table, row_id));
}

// 67: long stream id; long (write mode). Reply: code.
int SV_set_write_mode(srvr_info* server) {
  int32_t id = 0, mode = 0;
  if (CH_read_long(server->channel, &id) != 0 || CH_read_long(server->channel, &mode) != 0)
    return sv_answer(server, TZE_NET_FAILURE);
  if (int rc = read_only(server)) return sv_answer(server, rc);
  _SV_StreamRecord* s = nullptr;
  if (find_stream(server, id, &s) != 0) return sv_answer(server, TZE_INVALID_STREAM);
  return sv_answer(server, set_write_mode(s, mode));
}

// 68: long stream id. An insert or row-update stream's worker first answers its pending code and takes one last
// buffer; then the code is answered.
int SV_flush_buffered_writes(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  if (int rc = read_only(server)) return sv_answer(server, rc);
  _SV_StreamRecord* s = nullptr;
  if (get_stream_handle(id, server, &s) != 0) return sv_answer(server, TZE_INVALID_STREAM);
  int rc = flush_buffered_writes(server->channel, s);
  if (rc == TZE_NET_FAILURE && s->xerr.code == TZE_NET_FAILURE) return rc;  // the link broke mid-request
  return sv_answer(server, rc);
}

// 83: long (registration id). Reply: code; on 0 the block's first id (ulong) and its count (long).
int SV_rowids_get_range(srvr_info* server) {
  int32_t reg_id = 0;
  if (CH_read_long(server->channel, &reg_id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = server->streams;
  for (; s != nullptr; s = s->next) {
    _TZ_Registration reg;
    std::memcpy(&reg, s->registration, sizeof reg);
    if (reg.registration_id == reg_id && s->operation_mode == 1) break;
  }
  if (s == nullptr) return sv_answer(server, TZE_INVALID_STREAM);
  int first = 0, given = 0;
  int rc = registration_get_rowid_range(server->registry, reg_id, next_block_size(server, s), &first, &given);
  if (rc == TZE_DBMS_ERROR) {
    s->xerr = DB_instance_get_xerr(server->conn);
    s->xerr.code = rc;
  }
  clntret(server->channel, rc);
  if (rc != 0) return rc;
  if (CH_write_ulong(server->channel, uint32_t(first)) != 0 || CH_write_long(server->channel, given) != 0 ||
      CH_flush(server->channel) != 0)
    return TZE_NET_FAILURE;
  return 0;
}

// 84: long (registration id); long (number of ids); ulong (first id). Reply: code.
int SV_rowids_return_range(srvr_info* server) {
  int32_t reg_id = 0, count = 0;
  uint32_t first = 0;
  if (CH_read_long(server->channel, &reg_id) != 0 || CH_read_long(server->channel, &count) != 0 ||
      CH_read_ulong(server->channel, &first) != 0)
    return sv_answer(server, TZE_NET_FAILURE);
  return sv_answer(server, registration_return_rowid_range(server->registry, reg_id, count, int(first)));
}

// 121: long stream id; name (table); long n; n row ids. Reply: code.
int SV_stream_delete_by_ids(srvr_info* server) {
  return stream_table_ids(server, true, &delete_from_table_by_ids);
}

// 118: long stream id; name (table); long n; n row ids. Reply: code.
int SV_stream_copy_state_rows(srvr_info* server) { return stream_table_ids(server, false, &copy_state_rows); }

// 120: long stream id; name (table); long n; n row ids. Reply: code.
int SV_stream_restore_rows(srvr_info* server) { return stream_table_ids(server, false, &restore_rows); }

// 255: long stream id; name (table); long n; n row ids. Reply: code.
int SV_stream_restore_rows_from_lineage_by_rowid(srvr_info* server) {
  return stream_table_ids(server, false, &restore_rows_from_lineage_by_rowid);
}

// 122: long stream id; name (table); text (where clause). Reply: code.
int SV_stream_delete_where(srvr_info* server) { return stream_table_where(server, &delete_from_table_where); }

// 234: as 122; the delete is prepared, and each 235 runs it with its parameters. Reply: code.
int SV_stream_delete_table(srvr_info* server) { return stream_table_where(server, &init_delete_table); }

// 235: long stream id; the statement's parameters follow (the first execute brings their descriptions). The
// stream keeps its error for request 2. Reply: code.
int SV_execute_delete_table(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = nullptr;
  if (get_stream_handle(id, server, &s) != 0) return sv_answer(server, TZE_INVALID_STREAM);
  return sv_answer(server, execute_delete_table(server->channel, s));
}

// 245: long stream id, long mode. Reply: code.
int SV_set_invalidshape_mode(srvr_info* server) {
  int32_t id = 0, mode = 0;
  if (CH_read_long(server->channel, &id) != 0 || CH_read_long(server->channel, &mode) != 0)
    return sv_answer(server, TZE_NET_FAILURE);
  int rc = read_only(server);
  _SV_StreamRecord* s = nullptr;
  if (rc == 0 && find_stream(server, id, &s) != 0) rc = TZE_INVALID_STREAM;
  return sv_answer(server, rc != 0 ? rc : set_invalidshape_mode(s, mode));
}

}  // extern "C"
