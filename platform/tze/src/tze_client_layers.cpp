// tze_client_layers.cpp: the client side of the layer requests (see tze_client_layers.h).
#include <cstdlib>
#include <cstring>
#include <functional>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Largest count (1048576) accepted from a reply, for layer lists and attribute names alike. It is
// tested before the count sizes an allocation or drives a loop.
constexpr int32_t kMaxLayers = 1 << 20;


// Writes the table name, then the column name, and stops at the first failure so that a column
// never goes out without its table. The requests here that name a layer by table and column open
// their arguments with this pair.
int write_table_column(TZ_CHANNEL* ch, const char* table, const char* column) {
  int rc = tz_write_name(ch, table);
  return rc != 0 ? rc : tz_write_name(ch, column);
}

}  // namespace

extern "C" {

// The record goes first, then the two storage values in parameter order, each written only if the
// write before it succeeded. The null second entry means that no reply body is read: the answer
// code is the whole result.
int TZ_layer_create(TZ_CONNECTION* conn, const _DB_LayerRecord* layer, int32_t storage1, int32_t storage2) {
  if (layer == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 3, {[&](TZ_CHANNEL* ch) {
                   int rc = CH_write_layer(ch, layer);
                   if (rc == 0) rc = CH_write_long(ch, storage1);
                   return rc != 0 ? rc : CH_write_long(ch, storage2);
                 },
                           nullptr});
}

// The drop value follows the name pair as the caller gave it; it is neither checked nor
// interpreted here.
int TZ_layer_delete(TZ_CONNECTION* conn, const char* table, const char* column, int32_t drop) {
  return tz_call(conn, 4, {[&](TZ_CHANNEL* ch) {
                   int rc = write_table_column(ch, table, column);
                   return rc != 0 ? rc : CH_write_long(ch, drop);
                 },
                           nullptr});
}

// Hands the whole record to the same writer as TZ_layer_create, with nothing to mark which fields
// changed.
int TZ_layer_alter(TZ_CONNECTION* conn, const _DB_LayerRecord* layer) {
  if (layer == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 5, {[&](TZ_CHANNEL* ch) { return CH_write_layer(ch, layer); }, nullptr});
}

// The reply is read straight into the caller's record. Unlike TZ_layer_get_all, no coordinate
// reference is created here beforehand, so out->coordref is passed on as the caller prepared it.
int TZ_layer_get_info_by_id(TZ_CONNECTION* conn, int32_t layer_id, _DB_LayerRecord* out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 6, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, layer_id); },
                           [&](TZ_CHANNEL* ch) { return CH_read_layer(ch, out); }});
}

int TZ_layer_get_info(TZ_CONNECTION* conn, const char* table, const char* column, _DB_LayerRecord* out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 7, {[&](TZ_CHANNEL* ch) { return write_table_column(ch, table, column); },
                           [&](TZ_CHANNEL* ch) { return CH_read_layer(ch, out); }});
}

// Releases both references of each record before the array that holds their pointers. The count
// must be the one returned with the list, since it alone bounds the walk; a null list is accepted
// whatever the count.
void TZ_layer_free_list(int32_t count, _DB_LayerRecord* list) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    HxCoordRefFree(static_cast<HxCoordRef*>(list[i].coordref));
    HxCoordRefFree(static_cast<HxCoordRef*>(list[i].sec_coordref));
  }
  std::free(list);
}

// Returns a list the caller releases with TZ_layer_free_list. Both outputs are cleared before the
// request, so an early failure or an empty answer leaves a count of 0 and a null list.
int TZ_layer_get_all(TZ_CONNECTION* conn, int32_t* count, _DB_LayerRecord** list) {
  if (count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  return tz_call(conn, 8, {nullptr, [&](TZ_CHANNEL* ch) {
                             int32_t n = 0;
                             int rc = CH_read_long(ch, &n);
                             if (rc != 0) return rc;
                             // Such a count cannot be followed by a readable list. TZE_NET_FAILURE
                             // is the code on which TZ_request marks the connection broken when a
                             // reply reader returns it. The cast keeps the lambda's return type
                             // int, like its other returns.
                             if (n < 0 || n > kMaxLayers) return int(TZE_NET_FAILURE);
                             if (n == 0) return 0;
                             // Zeroed memory matters: a record that is never reached still holds
                             // null in sec_coordref instead of a stray pointer when the list is
                             // freed.
                             auto* l = static_cast<_DB_LayerRecord*>(std::calloc(size_t(n), sizeof(_DB_LayerRecord)));
                             if (l == nullptr) return int(TZE_OUT_OF_CLMEM);
                             // Every record gets its primary reference before any is read, so
                             // CH_read_layer finds one in place and a list cut short has the same
                             // form throughout.
                             for (int32_t i = 0; i < n; ++i) {
                               HxCoordRef* cr = nullptr;
                               HxCoordRefCreate(&cr);
                               l[i].coordref = cr;
                             }
                             // Stops at the first failed record but still falls through to the
                             // hand-over below. With n = 5 and a failure on the third, the caller
                             // gets the error code together with a list of five to free.
                             for (int32_t i = 0; rc == 0 && i < n; ++i) rc = CH_read_layer(ch, &l[i]);
                             *count = n;
                             *list = l;
                             return rc;
                           }});
}

// The user name goes last, after the mask and the grant option. The order is part of the request,
// so a new argument cannot simply be slipped in between.
int TZ_layer_grant_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t mask,
                          int32_t grant_option, const char* user) {
  return tz_call(conn, 69, {[&](TZ_CHANNEL* ch) {
                   int rc = write_table_column(ch, table, column);
                   if (rc == 0) rc = CH_write_long(ch, mask);
                   if (rc == 0) rc = CH_write_long(ch, grant_option);
                   return rc != 0 ? rc : tz_write_name(ch, user);
                 },
                            nullptr});
}

// Same layout as the grant request but without the grant option: the mask is followed directly by
// the user.
int TZ_layer_revoke_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t mask,
                           const char* user) {
  return tz_call(conn, 70, {[&](TZ_CHANNEL* ch) {
                   int rc = write_table_column(ch, table, column);
                   if (rc == 0) rc = CH_write_long(ch, mask);
                   return rc != 0 ? rc : tz_write_name(ch, user);
                 },
                            nullptr});
}

int TZ_layer_statistics(TZ_CONNECTION* conn, const char* table, const char* column, _TZ_LayerStats* stats) {
  if (stats == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 71, {[&](TZ_CHANNEL* ch) { return write_table_column(ch, table, column); },
                            [&](TZ_CHANNEL* ch) { return CH_read_tz_layer_stats(ch, stats); }});
}

// Sends only the name pair and reads no figures back; TZ_layer_statistics is the call that returns
// them.
int TZ_layer_si_statistics(TZ_CONNECTION* conn, const char* table, const char* column) {
  return tz_call(conn, 72, {[&](TZ_CHANNEL* ch) { return write_table_column(ch, table, column); }, nullptr});
}

// Fills at most capacity entries of names and reports the announced total in *count, which may be
// larger. A null names is allowed when capacity is 0, to ask for the count alone. The stored texts
// belong to the caller and are released with free.
int TZ_layer_shape_attr_name(TZ_CONNECTION* conn, int32_t* flag, int32_t* count, char** names, int capacity) {
  if (flag == nullptr || count == nullptr || (capacity > 0 && names == nullptr)) return TZE_INVALID_POINTER;
  *flag = 0;
  *count = 0;
  return tz_call(conn, 74, {nullptr, [&](TZ_CHANNEL* ch) {
                              int rc = CH_read_long(ch, flag);
                              // A flag of 1 ends the reply: no count or names follow it, and
                              // reading on would wait for bytes that do not belong to this answer.
                              if (rc != 0 || *flag == 1) return rc;
                              if ((rc = CH_read_long(ch, count)) != 0) return rc;
                              if (*count < 0 || *count > kMaxLayers) return int(TZE_NET_FAILURE);
                              // All announced names are read even when the caller has no room,
                              // because unread ones would be taken for the next answer. With
                              // capacity 2 and a count of 5, two are stored and three are read and
                              // freed.
                              for (int32_t i = 0; rc == 0 && i < *count; ++i) {
                                char* text = nullptr;
                                rc = tz_read_text(ch, &text);
                                if (i < capacity)
                                  names[i] = text;
                                else
                                  std::free(text);
                              }
                              return rc;
                            }});
}

// The one request here that does not go through tz_call: its first long is the time itself, not an
// answer code, so a non-zero value is no error.
int TZ_layers_table_last_modified(TZ_CONNECTION* conn, uint32_t* time) {
  if (conn == nullptr || time == nullptr) return TZE_INVALID_POINTER;
  int rc = tz_client_send(conn, 75, nullptr, nullptr);
  int32_t answer = 0;
  // The long is signed on the wire and reinterpreted below as unsigned: -294967296 becomes
  // 4000000000. On failure the time is set to 0, so only the return code tells a failure from a
  // real 0.
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  *time = rc == 0 ? uint32_t(answer) : 0;
  return rc;
}

// The text read into *sql is allocated and passes to the caller, who releases it with free. It is
// set to null first, so a request that fails before the reply leaves nothing to release.
int TZ_layer_shape_attr_name_resolve(TZ_CONNECTION* conn, const char* table, const char* column, int32_t attribute,
                                     char** sql) {
  if (sql == nullptr) return TZE_INVALID_POINTER;
  *sql = nullptr;
  return tz_call(conn, 165, {[&](TZ_CHANNEL* ch) {
                   int rc = write_table_column(ch, table, column);
                   return rc != 0 ? rc : CH_write_long(ch, attribute);
                 },
                             [&](TZ_CHANNEL* ch) { return tz_read_text(ch, sql); }});
}
}
