// core_requests.cpp: the core request handlers of a session and the history and table-name checks.
// Handler pattern: read every argument, find the stream, work, answer the code, then the records.
#include "server/core_requests.h"

#include <cstring>
#include <string>

#include "core/db_services.h"
#include "core/object_naming.h"
#include "server/session_end.h"
#include "server/session_instance.h"
#include "server/streams.h"
#include "services/registration_cache.h"
#include "svrsys/message_file.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

namespace {

constexpr int kMessageBytes = 1024;  // longest catalogue text sent
constexpr int kText1Bytes = 1024;
constexpr int kText2Bytes = 8192;

int answer_read_failure(srvr_info* server) {
  clntret(server->channel, TZE_NET_FAILURE);
  return TZE_NET_FAILURE;
}

// Requests 0 and 2: the error's code in place of the return code; after a non-zero code the DBMS code
// and both texts.
int answer_ext_error(srvr_info* server, const _DB_ExtendedError& e) {
  clntret(server->channel, e.code);
  if (e.code == 0) return 0;
  static thread_local char text1[kText1Bytes];
  static thread_local char text2[kText2Bytes];
  TZS_wstr_to_utf8(text1, sizeof text1, e.message);
  TZS_wstr_to_utf8(text2, sizeof text2, e.detail);
  int rc = CH_write_long(server->channel, e.native_code);
  if (rc == 0) rc = CH_write_astring(server->channel, text1);
  if (rc == 0) rc = CH_write_astring(server->channel, text2);
  return rc == 0 ? e.code : TZE_NET_FAILURE;
}

// The message between lines[index] and lines[index + 1], continuation lines ("\n+") joined, cut at
// the first line break left.
int message_at(char** lines, int count, int index, char* text, int cap) {
  if (lines == nullptr || index < 0 || index >= count) return TZE_INVALID_PARAM_VALUE;
  std::string out(lines[index], lines[index + 1]);
  for (size_t at; (at = out.find("\n+")) != std::string::npos;) out.erase(at, 2);
  size_t nl = out.find('\n');
  if (nl != std::string::npos) out.resize(nl);
  std::snprintf(text, size_t(cap), "%s", out.c_str());
  return 0;
}

bool has_char_outside_quotes(const char16_t* s, char16_t wanted) {
  bool quoted = false;
  for (; *s != 0; ++s) {
    if (*s == u'"') quoted = !quoted;
    else if (!quoted && *s == wanted) return true;
  }
  return false;
}

}  // namespace

extern "C" {

int get_connection_error_string(srvr_info* server, int code, char* text, int cap) {
  if (server->messages == nullptr) return TZE_MESSAGE_FILE_ERROR;
  if (cap < 1) return TZE_INVALID_PARAM_VALUE;
  text[0] = 0;
  const _SVR_MessageTable* t = server->messages;
  if (code > -1000) return message_at(t->error_lines, t->error_count, -code, text, cap);
  return message_at(t->warning_lines, t->warning_count, -code - 1000, text, cap);
}

// 0: no arguments. Reply: the kept error's code; when not 0, DBMS code, message, detail.
int SV_get_connection_error(srvr_info* server) { return answer_ext_error(server, get_connection_error(server)); }

// 1: error code (long). Reply: code; on 0 the catalogue text (astring).
int SV_get_connection_error_string(srvr_info* server) {
  int32_t code = 0;
  if (CH_read_long(server->channel, &code) != 0) return answer_read_failure(server);
  char text[kMessageBytes];
  int rc = get_connection_error_string(server, code, text, sizeof text);
  clntret(server->channel, rc);
  if (rc == 0 && CH_write_astring(server->channel, text) != 0) return TZE_NET_FAILURE;
  return rc;
}

// 2: stream id (long). Reply: as request 0 for the stream's error; -107 for an unknown id.
int SV_get_stream_error(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer_read_failure(server);
  _SV_StreamRecord* stream = nullptr;
  if (get_stream_handle(id, server, &stream) != 0) {
    clntret(server->channel, TZE_INVALID_STREAM);
    return TZE_INVALID_STREAM;
  }
  return answer_ext_error(server, get_stream_error(stream));
}

// 20: no arguments. Reply: code.
int SV_start_trans(srvr_info* server) {
  int rc = start_transaction(server);
  clntret(server->channel, rc);
  return rc;
}

// 21: no arguments. Reply: code.
int SV_commit_trans(srvr_info* server) {
  int rc = commit_transaction(server);
  clntret(server->channel, rc);
  return rc;
}

// 22: no arguments. Reply: code.
int SV_rollback(srvr_info* server) {
  int rc = rollback_transaction(server);
  clntret(server->channel, rc);
  return rc;
}

// 44: no arguments. Reply: the failure code, or five longs: stream id, minimum and maximum buffer size,
// objects per buffer, raster buffer size.
// The stream takes the default version's state at its first use of it (a query of a table that is not versioned
// never reads it); the reply goes out in one write.
int SV_stream_create(srvr_info* server) {
  _SV_StreamRecord* stream = nullptr;
  int rc = stream_create_record(server, &stream);
  if (rc != 0) {
    // The client gets no id for a stream whose buffer could not be had, so it must not stay listed.
    if (stream != nullptr) stream_free(server, stream->stream_id);
    clntret(server->channel, rc);
    return rc;
  }
  clntret_lead(server->channel, stream->stream_id);
  const int32_t* spec = server->stream_spec;
  if (CH_write_long(server->channel, spec[0]) != 0 || CH_write_long(server->channel, spec[1]) != 0 ||
      CH_write_long(server->channel, spec[2]) != 0 || CH_write_long(server->channel, spec[9]) != 0) {
    return TZE_NET_FAILURE;
  }
  return 0;
}

// 45: stream id (long). Reply: code.
int SV_stream_free(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer_read_failure(server);
  int rc = stream_free(server, id);
  clntret(server->channel, rc);
  return rc;
}

// 46: stream id (long), reset flag (long). Reply: code.
int SV_stream_close(srvr_info* server) {
  int32_t id = 0, reset = 0;
  if (CH_read_long(server->channel, &id) != 0 || CH_read_long(server->channel, &reset) != 0) {
    return answer_read_failure(server);
  }
  _SV_StreamRecord* stream = nullptr;
  int rc = get_stream_handle(id, server, &stream);
  if (rc == 0) rc = stream_close(stream, reset);
  clntret(server->channel, rc);
  return rc;
}

// 47: the ten entries of the stream specification (longs). Reply: code.
int SV_set_stream_spec(srvr_info* server) {
  int32_t spec[SV_STREAM_SPEC_LEN];
  if (CH_read_stream_spec(server->channel, spec) != 0) return answer_read_failure(server);
  int rc = set_stream_spec(server, spec);
  clntret(server->channel, rc);
  return rc;
}

// 48: no arguments. Reply: the ten entries (longs), no return code before them; -10 when they cannot
// be written.
int SV_get_stream_spec(srvr_info* server) {
  if (CH_write_stream_spec(server->channel, server->stream_spec) != 0 || CH_flush(server->channel) != 0) {
    clntret(server->channel, TZE_NET_FAILURE);
    return TZE_NET_FAILURE;
  }
  return 0;
}

// 218: the client's release number (long). No reply.
int SV_receive_client_release(srvr_info* server) {
  int32_t release = 0;
  if (CH_read_long(server->channel, &release) != 0) return TZE_NET_FAILURE;
  server->client_release = release;
  CH_set_release(server->channel, release);
  return 0;
}

int S_check_history(srvr_info* server, const char16_t* table) {
  if (server->registry == nullptr) return TZE_INVALID_PARAM_VALUE;
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  int rc = registration_get_by_name(server->registry, table, &reg);
  if (rc == TZE_TABLE_NOREGISTERED || rc == TZE_TABLE_NOEXIST) return 0;
  if (rc != 0) return rc;
  return (reg.object_flags & TZ_REG_HISTORY) != 0 ? TZE_HISTORY_TABLE_OPERATION : 0;
}

int S_check_table_name(srvr_info* server, const char16_t* table) {
  if (table == nullptr || !has_char_outside_quotes(table, u'.')) return 0;
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, name[DB_NAME_TABLE_LEN] = {0};
  int rc = DB_table_parse_name(server->conn, table, database, owner, name);
  if (rc != 0) return rc;
  if ((rc = DB_check_identifier(server->conn, name)) != 0) return rc;
  if (has_char_outside_quotes(table, u':') && (rc = DB_check_identifier(server->conn, database)) != 0) return rc;
  if (owner[0] != u'"' && (rc = DB_check_identifier(server->conn, owner)) != 0) return rc;
  return 0;
}
}
