// tze_client_geocode.cpp: table locates and locate filters through the session's location functions.
#include "tze/tze_client_geocode.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <strings.h>

#include "tze/tze_channel.h"
#include "tze/tze_client_info.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

constexpr const char* kLibrary = "placesvc";
constexpr int32_t kLocateTable = 2;  // the location functions' code of a table locate

bool plain_name(const char* name) {
  if (name == nullptr || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (const char* p = name; *p != 0; ++p) {
    if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) return false;
  }
  return true;
}

// The integer keys of the rows `where` selects, in ascending order.
int selected_keys(TZ_CONNECTION* conn, const char* table, const char* where, const char* key, std::vector<int64_t>* keys) {
  TZ_STREAM* s = nullptr;
  _TZ_Construct* c = nullptr;
  int rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_sql_construct_alloc(1, &c);
  if (rc == 0) rc = TZ_sql_construct_set_table(c, 0, table);
  if (rc == 0 && where != nullptr && where[0] != 0) rc = TZ_sql_construct_set_where(c, where);
  const char* columns[] = {key};
  if (rc == 0) rc = TZ_stream_query(s, 1, columns, c);
  if (rc == 0) rc = TZ_stream_execute(s);
  while (rc == 0) {
    int f = TZ_stream_fetch(s);
    if (f == TZE_FINISHED) break;
    int32_t v = 0;
    rc = f != 0 ? f : TZ_stream_get_integer(s, 1, &v);
    if (rc == TZE_WRONG_COLUMN_TYPE) rc = TZE_INVALID_PARAM_VALUE;
    if (rc == 0) keys->push_back(v);
  }
  TZ_sql_construct_free(c);
  if (s != nullptr) TZ_stream_free(s);
  std::sort(keys->begin(), keys->end());
  return rc;
}

// The values of the LocatorInfo properties of this name (letter case aside), in order. The text is a run of
// name=LL"value"; with the value's length LL in hexadecimal; a text that does not parse gives what it had so far.
std::vector<std::string> locator_info_values(const char* info, const char* name) {
  std::vector<std::string> values;
  const std::string text = info;
  size_t at = 0;
  while (at < text.size()) {
    const size_t eq = text.find('=', at);
    if (eq == std::string::npos) break;
    const size_t quote = text.find('"', eq);
    if (quote == std::string::npos || quote == eq + 1) break;
    size_t length = 0;
    for (size_t i = eq + 1; i < quote; ++i) {
      const int c = std::tolower(static_cast<unsigned char>(text[i]));
      if (!std::isxdigit(c)) return values;
      length = length * 16 + size_t(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    if (quote + 1 + length > text.size()) break;
    std::string key = text.substr(at, eq - at);
    if (strcasecmp(key.c_str(), name) == 0) values.push_back(text.substr(quote + 1, length));
    at = quote + 1 + length;
    if (at < text.size() && text[at] == '"') ++at;
    if (at < text.size() && text[at] == ';') ++at;
  }
  return values;
}

// A locate that inserts rows without key columns: nothing tells its rows from an earlier run's.
bool inserts_without_keys(const char* info) {
  const std::vector<std::string> mode = locator_info_values(info, "OutTableInsertMode");
  return mode.size() == 1 && strcasecmp(mode[0].c_str(), "TRUE") == 0 &&
         locator_info_values(info, "InKeyColumns").empty();
}

}  // namespace

extern "C" {

int TZ_locate_table_in_steps(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where,
                             const char* key_column, int32_t rows_per_step, TZ_LOCATE_PROGRESS_FUNC progress,
                             void* context) {
  if (stream == nullptr || locator_info == nullptr || table == nullptr || key_column == nullptr)
    return TZE_INVALID_POINTER;
  if (!plain_name(key_column) || rows_per_step < 1) return TZE_INVALID_PARAM_VALUE;
  std::vector<int64_t> keys;
  int rc = selected_keys(stream->conn, table, where, key_column, &keys);
  if (rc != 0) return rc;
  const int64_t selected = int64_t(keys.size());
  // Steps that insert without key columns could not be told from a rerun's: they go in one transaction of their
  // own (unless the caller has one open), committed when the last ends and undone when one fails or is stopped.
  TZ_CONNECTION* conn = stream->conn;
  int32_t saved_interval = 0;
  bool own_transaction = false;
  if (inserts_without_keys(locator_info)) {
    rc = TZ_connection_get_autocommit(conn, &saved_interval);
    if (rc == 0 && saved_interval != 0) rc = TZ_connection_set_autocommit(conn, 0);
    if (rc != 0) return rc;
    rc = TZ_connection_start_transaction(conn);
    own_transaction = rc == 0;
    if (rc == TZE_TRANSACTION_IN_PROGRESS) rc = 0;
  }
  const std::string base = where != nullptr && where[0] != 0 ? "(" + std::string(where) + ") AND " : "";
  for (size_t first = 0; rc == 0 && first < keys.size();) {
    // A step ends after the last row of its highest key, so a key of several rows is never split.
    size_t last = std::min(keys.size(), first + size_t(rows_per_step)) - 1;
    while (last + 1 < keys.size() && keys[last + 1] == keys[last]) ++last;
    const std::string step = base + key_column + " >= " + std::to_string(keys[first]) + " AND " + key_column +
                             " <= " + std::to_string(keys[last]);
    if ((rc = TZ_locate_table(stream, locator_info, table, step.c_str())) != 0) break;
    first = last + 1;
    if (progress != nullptr) rc = progress(int64_t(first), selected, context);
  }
  if (own_transaction) {
    const int ended = rc == 0 ? TZ_connection_commit_transaction(conn) : TZ_connection_rollback_transaction(conn);
    if (rc == 0) rc = ended;
  }
  if (saved_interval != 0) {
    const int restored = TZ_connection_set_autocommit(conn, saved_interval);
    if (rc == 0) rc = restored;
  }
  return rc;
}

int TZ_locate_table(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where) {
  return TZ_locate_table_with_progress(stream, locator_info, table, where, nullptr, nullptr);
}

int TZ_locate_table_with_progress(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where,
                                  TZ_LOCATE_PROGRESS_FUNC progress, void* context) {
  if (stream == nullptr || locator_info == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  int32_t code = kLocateTable;
  std::vector<std::u16string> texts = {tz_u16(locator_info), tz_u16(table)};
  if (where != nullptr && where[0] != 0) texts.push_back(tz_u16(where));
  std::vector<_TZ_ParamInfo> inputs = {{2, 4}};
  std::vector<const void*> values = {&code};
  for (const std::u16string& t : texts) {
    inputs.push_back({5, int32_t(t.size())});
    values.push_back(t.c_str());
  }
  int rc = TZ_stream_invoke_ssa(stream, 1, int16_t(inputs.size()), inputs.data(), values.data(), kLibrary);
  if (rc != 0) return rc;
  TZ_CONNECTION* conn = stream->conn;
  if (progress == nullptr) {
    rc = TZ_stream_execute_ssa(stream);
  } else {
    // Progress is asked for this execute only; its messages come ahead of the answer and are told while it waits.
    rc = tz_client_send(conn, CH_MSG_PROGRESS_WANTED, [](TZ_CHANNEL* ch, void* ctx) {
      return CH_write_long(ch, *static_cast<int32_t*>(ctx));
    }, &stream->id);
    TZ_ProgressWatch watch;
    watch.tell = progress;
    watch.context = context;
    watch.stream_id = stream->id;
    conn->progress = &watch;
    if (rc == 0) rc = TZ_stream_execute_ssa(stream);
    conn->progress = nullptr;
  }
  if (rc != 0) return rc;
  // The function gives no rows; the fetch ends the call on the session's side.
  while ((rc = TZ_stream_fetch(stream)) == 0) {
  }
  return rc == TZE_FINISHED ? 0 : rc;
}

int TZ_stream_set_locate_filter(TZ_STREAM* stream, const char* locator_info) {
  if (stream == nullptr || locator_info == nullptr) return TZE_INVALID_POINTER;
  return TZ_stream_set_ssa_filter(stream, kLibrary, locator_info);
}

}  // extern "C"
