// tze_client_logfiles.cpp: the client side of the log-file requests (see tze_client_logfiles.h). Requests 33 and
// 34 answer their count as a second code, 39 its count as the code itself, and 158 its ids after -4 as well.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <utility>

#include "tze/tze_channel.h"
#include "tze/tze_client_logfiles.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Most records or ids a reply may announce before the client allocates for them.
constexpr int32_t kMaxIdsOut = 1000;

// Serves requests whose one input is a log descriptor and whose reply is the code alone.
int descriptor_call(TZ_CONNECTION* conn, int code, int32_t descriptor) {
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, descriptor); }, nullptr});
}

// Each name is checked before the request starts, so a null one is refused without a byte being
// sent. The list's array lives until the caller's full expression ends, long enough for the writer
// to use it.
int names_call(TZ_CONNECTION* conn, int code, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (n == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                                int rc = 0;
                                // After a failed write the remaining names are skipped, and the
                                // first error is the one returned.
                                for (const char* n : names)
                                  if (rc == 0) rc = tz_write_name(ch, n);
                                return rc;
                              },
                              nullptr});
}

// Adding and deleting ids share this layout: descriptor, count, ids.
int ids_call(TZ_CONNECTION* conn, int code, int32_t descriptor, int32_t count, const int32_t* ids) {
  if (count > 0 && ids == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                                int rc = CH_write_long(ch, descriptor);
                                if (rc == 0) rc = CH_write_long(ch, count);
                                // The count has already been written, even if it is 0; the array
                                // follows only from a count of 1 upwards, so ids may be null for
                                // an empty list.
                                return rc != 0 || count < 1 ? rc : CH_write_fid_array(ch, ids, count);
                              },
                              nullptr});
}

// A reply of one word after the code (the second code of requests 33 and 34, the count of 157).
int word_call(TZ_CONNECTION* conn, int code, std::function<int(TZ_CHANNEL*)> write, int32_t* word) {
  // Callers hand over their count pointer unchecked and rely on this test.
  if (word == nullptr) return TZE_INVALID_POINTER;
  *word = 0;
  // The writer is moved into the call, while word is filled directly by the reader and stays 0 if
  // the request fails before that.
  return tz_call(conn, code, {std::move(write), [&](TZ_CHANNEL* ch) { return CH_read_long(ch, word); }});
}

// The reply's record is read straight into the caller's log. Callers that do not use log
// themselves leave the null check to this function.
int record_call(TZ_CONNECTION* conn, int code, std::function<int(TZ_CHANNEL*)> write, _TZ_LogInfo* log) {
  if (log == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, code, {std::move(write), [&](TZ_CHANNEL* ch) { return CH_read_logfile(ch, log); }});
}

// Requests 152 and 153: count, then that many records.
int list_call(TZ_CONNECTION* conn, int code, std::function<int(TZ_CHANNEL*)> write, int32_t* count,
              _TZ_LogInfo** list) {
  if (count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  // tz_read_counted_list takes the list before the count, the reverse of this function's own
  // parameters.
  return tz_call(conn, code, {std::move(write), [&](TZ_CHANNEL* ch) {
                                return tz_read_counted_list(ch, list, count, CH_read_logfile_list);
                              }});
}

}  // namespace

extern "C" {

int TZ_log_open(TZ_CONNECTION* conn, const char* name, int32_t mode, const char* table, int32_t persistent,
                char* table_out, int32_t table_cap, int32_t* descriptor) {
  if (name == nullptr || descriptor == nullptr) return TZE_INVALID_POINTER;
  // Only modes 1 and 3 send a table name, so a null table is refused for these two and ignored for
  // the others.
  const bool with_table = mode == 1 || mode == 3;
  if (with_table && table == nullptr) return TZE_INVALID_POINTER;
  *descriptor = 0;
  return tz_call(conn, 15, {[&](TZ_CHANNEL* ch) {
                              int rc = tz_write_name(ch, name);
                              if (rc == 0) rc = CH_write_long(ch, mode);
                              // The table sits between mode and persistent. Mode 1 sends name,
                              // mode, table, persistent; mode 2 sends name, mode, persistent.
                              if (rc == 0 && with_table) rc = tz_write_name(ch, table);
                              return rc != 0 ? rc : CH_write_long(ch, persistent);
                            },
                            [&](TZ_CHANNEL* ch) {
                              // In mode 2 a table name comes before the descriptor. It is read
                              // even if the caller gave no buffer, because otherwise the
                              // descriptor would be taken from the bytes of the text.
                              if (mode == 2) {
                                char16_t stored[TZ_LOGNAME_LEN];
                                if (int rc = CH_read_string(ch, stored, TZ_LOGNAME_LEN)) return rc;
                                // The name is optional for the caller: with a null buffer or no
                                // capacity it is read and dropped.
                                if (table_out != nullptr && table_cap > 0)
                                  TZS_wstr_to_utf8(table_out, size_t(table_cap), stored);
                              }
                              return CH_read_long(ch, descriptor);
                            }});
}

int TZ_log_close(TZ_CONNECTION* conn, int32_t descriptor) { return descriptor_call(conn, 16, descriptor); }

int TZ_log_delete(TZ_CONNECTION* conn, const char* name) { return names_call(conn, 17, {name}); }

int TZ_log_add_id(TZ_CONNECTION* conn, int32_t descriptor, int32_t id) {
  return tz_call(conn, 18, {[&](TZ_CHANNEL* ch) {
                              int rc = CH_write_long(ch, descriptor);
                              return rc != 0 ? rc : CH_write_long(ch, id);
                            },
                            nullptr});
}

int TZ_log_add_id_list(TZ_CONNECTION* conn, int32_t descriptor, int32_t count, const int32_t* ids) {
  return ids_call(conn, 19, descriptor, count, ids);
}

int TZ_log_sort(TZ_CONNECTION* conn, const char* name, int32_t* count) {
  // Only name is tested here; word_call tests count.
  if (name == nullptr) return TZE_INVALID_POINTER;
  return word_call(conn, 33, [&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); }, count);
}

int TZ_log_count(TZ_CONNECTION* conn, int32_t descriptor, int32_t* count) {
  return word_call(conn, 34, [&](TZ_CHANNEL* ch) { return CH_write_long(ch, descriptor); }, count);
}

int TZ_log_get_envelope(TZ_CONNECTION* conn, const char* name, const _TZ_Construct* where, double envelope[6]) {
  if (name == nullptr || envelope == nullptr) return TZE_INVALID_POINTER;
  // A request without a condition still sends a construct, this zero-filled one, so the fields on
  // the wire are the same in both cases.
  _TZ_Construct none{};
  return tz_call(conn, 36, {[&](TZ_CHANNEL* ch) {
                              int rc = tz_write_name(ch, name);
                              return rc != 0 ? rc : CH_write_construct(ch, where != nullptr ? where : &none);
                            },
                            [&](TZ_CHANNEL* ch) {
                              int rc = 0;
                              // The values go straight into the caller's array, so a failure at
                              // the fourth leaves the first three already replaced.
                              for (int i = 0; rc == 0 && i < 6; ++i) rc = CH_read_lfloat(ch, &envelope[i]);
                              return rc;
                            }});
}

int TZ_log_set_type(TZ_CONNECTION* conn, const char* name, int32_t type) {
  if (name == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 38, {[&](TZ_CHANNEL* ch) {
                              int rc = tz_write_name(ch, name);
                              return rc != 0 ? rc : CH_write_long(ch, type);
                            },
                            nullptr});
}

int TZ_log_combine(TZ_CONNECTION* conn, const char* first, const char* second, const char* target, int32_t operation,
                   int32_t* count) {
  if (first == nullptr || second == nullptr || target == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  int rc = tz_call(conn, 39, {[&](TZ_CHANNEL* ch) {
                                int w = 0;
                                for (const char* n : {first, second, target})
                                  if (w == 0) w = tz_write_name(ch, n);
                                return w != 0 ? w : CH_write_long(ch, operation);
                              },
                              nullptr});
  // The code doubles as the count, so only a negative one is an error: 25 is stored in count and
  // the call returns 0, while a negative code is returned and count stays 0.
  if (rc < 0) return rc;
  *count = rc;  // the session answers the result's size in place of 0
  return 0;
}

int TZ_log_copy(TZ_CONNECTION* conn, const char* source, const char* target) {
  // The source must come first, since the session can tell the two names apart only by their
  // order.
  return names_call(conn, 40, {source, target});
}

int TZ_log_make_name(TZ_CONNECTION* conn, char** name) {
  if (name == nullptr) return TZE_INVALID_POINTER;
  *name = nullptr;
  return tz_call(conn, 41, {nullptr, [&](TZ_CHANNEL* ch) {
                              char16_t text[TZ_LOGNAME_LEN];
                              int rc = CH_read_string(ch, text, TZ_LOGNAME_LEN);
                              // The text is converted only after it has been read whole, so name
                              // stays null if reading fails.
                              return rc != 0 ? rc : TZS_wstr_to_utf8_alloc(text, 0, name);
                            }});
}

int TZ_stream_set_logfile(TZ_STREAM* stream, int32_t descriptor, int32_t mode) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return tz_call(stream->conn, 58, {[&](TZ_CHANNEL* ch) {
                                      // The stream is known to the session by its id, which goes
                                      // ahead of the descriptor and the mode.
                                      int rc = CH_write_long(ch, stream->id);
                                      if (rc == 0) rc = CH_write_long(ch, descriptor);
                                      return rc != 0 ? rc : CH_write_long(ch, mode);
                                    },
                                    nullptr});
}

int TZ_log_open_by_loginfo(TZ_CONNECTION* conn, _TZ_LogInfo* log, int32_t mode, int32_t* descriptor) {
  // log serves both ways: it is sent to the session and then overwritten by the record in the
  // reply, so the caller must pass a filled record and expect it to change.
  if (log == nullptr || descriptor == nullptr) return TZE_INVALID_POINTER;
  *descriptor = 0;
  return tz_call(conn, 150, {[&](TZ_CHANNEL* ch) {
                               int rc = CH_write_logfile(ch, log);
                               return rc != 0 ? rc : CH_write_long(ch, mode);
                             },
                             [&](TZ_CHANNEL* ch) {
                               // The record stands before the descriptor in the reply and must be
                               // read first.
                               int rc = CH_read_logfile(ch, log);
                               return rc != 0 ? rc : CH_read_long(ch, descriptor);
                             }});
}

int TZ_log_get_by_name(TZ_CONNECTION* conn, const char* name, _TZ_LogInfo* log) {
  // name is needed by the writer, so it is tested here; record_call tests log.
  if (name == nullptr) return TZE_INVALID_POINTER;
  return record_call(conn, 151, [&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); }, log);
}

int TZ_log_get_open_loginfo(TZ_CONNECTION* conn, int32_t descriptor, _TZ_LogInfo* log) {
  return record_call(conn, 154, [&](TZ_CHANNEL* ch) { return CH_write_long(ch, descriptor); }, log);
}

int TZ_log_get_by_owner(TZ_CONNECTION* conn, const char* owner, int32_t* count, _TZ_LogInfo** list) {
  return list_call(conn, 152, [&](TZ_CHANNEL* ch) { return tz_write_name(ch, owner); }, count, list);
}

int TZ_log_get_by_table(TZ_CONNECTION* conn, const char* table, const char* column, int32_t* count,
                        _TZ_LogInfo** list) {
  // table must be given, while column is handed to tz_write_name as it is. Both fields are written
  // in either case, table first.
  if (table == nullptr) return TZE_INVALID_POINTER;
  return list_call(conn, 153,
                   [&](TZ_CHANNEL* ch) {
                     int rc = tz_write_name(ch, table);
                     return rc != 0 ? rc : tz_write_name(ch, column);
                   },
                   count, list);
}

int TZ_log_create(TZ_CONNECTION* conn, _TZ_LogInfo* log) {
  if (log == nullptr) return TZE_INVALID_POINTER;
  // log is also where the reply is stored, so the request is written from a copy and the two uses
  // stay apart.
  _TZ_LogInfo sent = *log;
  return record_call(conn, 155, [&](TZ_CHANNEL* ch) { return CH_write_logfile(ch, &sent); }, log);
}

int TZ_log_alter(TZ_CONNECTION* conn, const _TZ_LogInfo* log) {
  if (log == nullptr) return TZE_INVALID_POINTER;
  // No reader is given and the record is const: unlike TZ_log_create, this call does not bring the
  // caller's record up to date.
  return tz_call(conn, 156, {[&](TZ_CHANNEL* ch) { return CH_write_logfile(ch, log); }, nullptr});
}

int TZ_log_count_ids(TZ_CONNECTION* conn, const char* name, int32_t* count) {
  if (name == nullptr) return TZE_INVALID_POINTER;
  // Request 157 takes a whole record though only the name is known, so the other fields are sent
  // as zeros. The writer refers to this local, which lives until word_call returns.
  _TZ_LogInfo log{};
  TZS_utf8_to_wstr(log.name, TZ_LOGNAME_LEN, name);
  return word_call(conn, 157, [&](TZ_CHANNEL* ch) { return CH_write_logfile(ch, &log); }, count);
}

int TZ_log_get_id_list(TZ_CONNECTION* conn, int32_t descriptor, int32_t maximum, int32_t* count, int32_t* ids) {
  // This call uses conn directly to send, to read and to mark it broken, so conn is checked along
  // with the outputs.
  if (conn == nullptr || count == nullptr || ids == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  TzCall call{[&](TZ_CHANNEL* ch) {
                int rc = CH_write_long(ch, descriptor);
                return rc != 0 ? rc : CH_write_long(ch, maximum);
              },
              nullptr};
  int rc = tz_client_send(conn, 158, tz_call_write, &call);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  // Any other code ends the reply, so nothing more is read. A failed send or read is returned
  // ahead of the session's code.
  if (rc != 0 || (answer != 0 && answer != TZE_FINISHED)) return rc != 0 ? rc : answer;
  int32_t n = 0;
  rc = tz_client_read_long(conn, &n);
  // The limit is the smaller of the two: a maximum of 200 allows 200 ids, and a maximum of 5000
  // allows 1000. The caller's array must have room for that many.
  const int32_t room = maximum < kMaxIdsOut ? maximum : kMaxIdsOut;
  // A count outside the range cannot be followed: reading that many ids could run past the
  // caller's array, and leaving them would put the channel out of step. The connection is
  // therefore marked as broken.
  if (rc == 0 && (n < 0 || n > room)) {
    conn->broken = 1;
    rc = TZE_NET_FAILURE;
  }
  // The ids are read from the channel itself, so a network failure has to be recorded on the
  // connection here. rc keeps any other error as well, which the next line returns.
  if (rc == 0 && n > 0 && (rc = CH_read_fid_array(conn->channel, ids, n)) == TZE_NET_FAILURE) conn->broken = 1;
  if (rc != 0) return rc;
  *count = n;
  // The result may be TZE_FINISHED with count and ids filled in, so a caller must use the ids
  // before treating that code as the end.
  return answer;
}

int TZ_log_delete_id_list(TZ_CONNECTION* conn, int32_t descriptor, int32_t count, const int32_t* ids) {
  // The layout is that of TZ_log_add_id_list; the request number alone makes it a removal.
  return ids_call(conn, 159, descriptor, count, ids);
}

int TZ_log_grant_access(TZ_CONNECTION* conn, const char* owner, const char* user) {
  // The owner goes first and the user second, and a null in either place is refused before
  // sending.
  return names_call(conn, 192, {owner, user});
}

int TZ_log_revoke_access(TZ_CONNECTION* conn, const char* owner, const char* user) {
  return names_call(conn, 193, {owner, user});
}
}
