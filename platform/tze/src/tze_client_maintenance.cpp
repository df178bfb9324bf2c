// tze_client_maintenance.cpp: the client side of the table maintenance and keyset table requests (see
// tze_client_maintenance.h), each one TZ_request with its arguments and reply.
#include "tze/tze_client_maintenance.h"

#include <iterator>
#include <string>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// The write kind of a stream set up by request 234 (beside those of tze_client_edit.cpp).
constexpr int32_t kDeleteTable = 8;

}  // namespace

extern "C" {

// A null registration is refused before anything is sent. The version name goes first and the
// registration only if that write succeeded, so a failed write is not followed by more arguments.
int TZ_registration_alter_make_single_version(TZ_CONNECTION* conn, const char* version, const _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 231, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, version);
                   return rc != 0 ? rc : CH_write_registration(ch, reg);
                 },
                             nullptr});
}

// Sets the stream up for deleting rows of a table; the rows go with
// TZ_stream_execute_delete_table. The converted where text is a temporary that lives until
// CH_write_dynamic_string returns, so nothing is left to free.
int TZ_stream_delete_table(TZ_STREAM* stream, const char* table, const char* where) {
  if (stream == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  int rc = tz_call(stream->conn, 234, {[&](TZ_CHANNEL* ch) {
                     int r = CH_write_long(ch, stream->id);
                     if (r == 0) r = tz_write_name(ch, table);
                     return r != 0 ? r : CH_write_dynamic_string(ch, tz_u16(where).c_str());
                   },
                                       nullptr});
  // The next execute describes its parameters again; an execute without a set-up sends none, as the session
  // then reads none.
  stream->params_sent = 0;
  // A failed set-up clears the kind, whatever it was before, so a later execute takes the path
  // that sends the stream id alone.
  stream->write_kind = rc == 0 ? kDeleteTable : 0;
  return rc;
}

// Runs the deletion set up by TZ_stream_delete_table. With count 0 both arrays may be null;
// otherwise both are needed.
int TZ_stream_execute_delete_table(TZ_STREAM* stream, int16_t count, const _TZ_ParamInfo* params,
                                   void* const* values) {
  if (stream == nullptr || (count > 0 && (params == nullptr || values == nullptr))) return TZE_INVALID_POINTER;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  const bool prepared = stream->write_kind == kDeleteTable;
  int rc = tz_call(stream->conn, 235, {[&](TZ_CHANNEL* ch) {
                     int r = CH_write_long(ch, stream->id);
                     if (!prepared) return r;
                     // The description goes only until one execute has got through. Three executes
                     // with two parameters send description and values, then values, then values.
                     if (r == 0 && !stream->params_sent) r = CH_write_input_desc(ch, count, params);
                     // With count 0 a description of no parameters still goes, but no values
                     // follow it.
                     return r == 0 && count > 0 ? TZS_write_parameter_data(ch, count, params, values) : r;
                   },
                                       nullptr});
  // An answer other than TZE_NET_FAILURE counts as delivery of the description, even a refusal by
  // the session, so the next execute sends values alone.
  if (prepared && rc != TZE_NET_FAILURE) stream->params_sent = 1;
  return rc;
}

int TZ_stream_set_invalidshape_mode(TZ_STREAM* stream, int32_t mode) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return tz_call(stream->conn, 245, {[&](TZ_CHANNEL* ch) {
                   int r = CH_write_long(ch, stream->id);
                   return r != 0 ? r : CH_write_long(ch, mode);
                 },
                                     nullptr});
}

int TZ_table_populate_uuid_column(TZ_CONNECTION* conn, const char* table, const char* column) {
  return tz_call(conn, 246, {[&](TZ_CHANNEL* ch) {
                   int r = tz_write_name(ch, table);
                   return r != 0 ? r : tz_write_name(ch, column);
                 },
                             nullptr});
}

// Kind 0 travels without a registration and reg may then be null. With kind 2, for example, the
// session is sent the table, the 2 and then the registration.
int TZ_table_rebuild_index(TZ_CONNECTION* conn, const char* table, int32_t kind, const _TZ_Registration* reg) {
  if (kind != 0 && reg == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 247, {[&](TZ_CHANNEL* ch) {
                   int r = tz_write_name(ch, table);
                   if (r == 0) r = CH_write_long(ch, kind);
                   return r == 0 && kind != 0 ? CH_write_registration(ch, reg) : r;
                 },
                             nullptr});
}

// The mask is zeroed before the call, so a request that fails before its reply is read leaves 0
// and not the caller's old value.
int TZ_table_get_user_permissions(TZ_CONNECTION* conn, const char* table, const char* user, int32_t* mask) {
  if (mask == nullptr) return TZE_INVALID_POINTER;
  *mask = 0;
  return tz_call(conn, 278, {[&](TZ_CHANNEL* ch) {
                   int r = tz_write_name(ch, table);
                   return r != 0 ? r : tz_write_name(ch, user);
                 },
                             [&](TZ_CHANNEL* ch) { return CH_read_long(ch, mask); }});
}

// bytes is the full size of name, terminator included. The name is emptied first, so a failed
// request leaves an empty text.
int TZ_keysettable_create(TZ_CONNECTION* conn, char* name, size_t bytes) {
  if (name == nullptr || bytes == 0) return TZE_INVALID_POINTER;
  name[0] = 0;
  return tz_call(conn, 272, {nullptr, [&](TZ_CHANNEL* ch) {
                               // The name arrives as UTF-16 and is held here until the whole
                               // string has been read; only then is it converted into the caller's
                               // buffer.
                               char16_t buf[TZ_KEYSET_NAME_LEN];
                               int rc = CH_read_string(ch, buf, int(std::size(buf)));
                               if (rc == 0) TZS_wstr_to_utf8(name, bytes, buf);
                               return rc;
                             }});
}

int TZ_keysettable_remove(TZ_CONNECTION* conn, const char* name) {
  return tz_call(conn, 273, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); }, nullptr});
}

int TZ_keysettable_delete_keyset_id(TZ_CONNECTION* conn, int32_t id) {
  return tz_call(conn, 274, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, id); }, nullptr});
}

// As with the permission mask, the id is set to 0 first and keeps that value when the request
// fails before the reply.
int TZ_keysettable_get_keyset_id(TZ_CONNECTION* conn, int32_t* id) {
  if (id == nullptr) return TZE_INVALID_POINTER;
  *id = 0;
  return tz_call(conn, 275, {nullptr, [&](TZ_CHANNEL* ch) { return CH_read_long(ch, id); }});
}
}
