// tze_client_catalog.cpp: the client calls of the spatial-reference, metadata and locator requests, each a thin call
// of TZ_request or of the counted-list call.
#include "tze/tze_client_catalog.h"

#include <cstdlib>
#include <cstring>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_locator_files.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Sends the count first, then the records in array order, and stops at the first failure. By then
// part of the request may be written, which is why callers run check_metadata beforehand.
int write_metadata(TZ_CHANNEL* ch, int32_t count, const _TZ_MetadataRecord* records) {
  if (int rc = CH_write_long(ch, count)) return rc;
  for (int32_t i = 0; i < count; ++i)
    if (int rc = CH_write_metadata(ch, &records[i])) return rc;
  return 0;
}

// A count of 0 sends the count alone, with no array after it.
int write_ids(TZ_CHANNEL* ch, int32_t count, const int32_t* ids) {
  int rc = CH_write_long(ch, count);
  return rc == 0 && count > 0 ? CH_write_fid_array(ch, ids, count) : rc;
}

// Arguments the session would refuse are refused here, before anything is sent: a request cut off half way would
// leave the link out of step.
bool bad_list(int32_t count, const void* items) { return count < 0 || (count > 0 && items == nullptr); }
// Returns the code of the first record that fails. A count of 0 with a null array passes, while a
// count of 2 with a null array is refused before any record is touched.
int check_metadata(int32_t count, const _TZ_MetadataRecord* records) {
  if (bad_list(count, records)) return TZE_INVALID_PARAM_VALUE;
  for (int32_t i = 0; i < count; ++i)
    if (int rc = CH_check_metadata(&records[i])) return rc;
  return 0;
}

// Sends a request whose reply is only a code. The writers passed in capture their caller's
// arguments by reference, so they must not be kept beyond the call.
int code_only(TZ_CONNECTION* conn, int code, std::function<int(TZ_CHANNEL*)> write) {
  return tz_call(conn, code, {std::move(write), nullptr});
}

// A locator read into *out, its property arrays the caller's.
int read_locator(TZ_CHANNEL* ch, _TZ_LocatorRecord* out) { return CH_read_locator(ch, out); }

// Ids of request 98: the codec reads into an array made here.
int read_id_list(TZ_CHANNEL* ch, int32_t n, int32_t** ids) {
  auto* got = static_cast<int32_t*>(std::calloc(size_t(n), sizeof(int32_t)));
  if (got == nullptr) return TZE_OUT_OF_CLMEM;
  // The array is handed over only after a complete read; on failure it is freed and *ids is left
  // untouched.
  if (int rc = CH_read_fid_array(ch, got, n)) {
    std::free(got);
    return rc;
  }
  *ids = got;
  return 0;
}

}  // namespace

extern "C" {

// Sends the reference and, when the answer allows it, overwrites info with the stored one. The
// caller's struct is therefore both input and output, and should not be taken as unchanged after
// the call.
int TZ_spatialref_create(TZ_CONNECTION* conn, _TZ_SpatialRefInfo* info) {
  if (conn == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  if (int rc = CH_check_spatialref(info)) return rc;
  // The stored reference follows 0 and -254 alike, so the reply is read here rather than by TZ_request.
  TzCall call{[&](TZ_CHANNEL* ch) { return CH_write_spatialref(ch, info); }, nullptr};
  // tz_call_write is the writer and call its context; call stays on the stack until the send has
  // returned.
  int rc = tz_client_send(conn, 169, tz_call_write, &call);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  // Only these two answers are followed by a reference. For any other answer nothing more is read,
  // since waiting for a body that does not come would put the link out of step.
  if (rc == 0 && (answer == 0 || answer == TZE_SREF_EXISTS)) rc = CH_read_spatialref(conn->channel, info);
  // After a network failure in any step above, the position in the exchange is unknown, so the
  // connection is marked as unusable.
  if (rc == TZE_NET_FAILURE) conn->broken = 1;
  // A local or network failure outranks the session's answer. If the reference already exists and
  // was read well, rc is 0 and the caller gets -254 together with a filled info.
  return rc != 0 ? rc : answer;
}

int TZ_spatialref_alter(TZ_CONNECTION* conn, const _TZ_SpatialRefInfo* info) {
  if (info == nullptr) return TZE_INVALID_POINTER;
  // The check runs before the request code goes out, so a refused reference costs no exchange and
  // leaves the link as it was.
  if (int rc = CH_check_spatialref(info)) return rc;
  return code_only(conn, 168, [&](TZ_CHANNEL* ch) { return CH_write_spatialref(ch, info); });
}

int TZ_spatialref_delete(TZ_CONNECTION* conn, int32_t srid) {
  return code_only(conn, 170, [&](TZ_CHANNEL* ch) { return CH_write_long(ch, srid); });
}

int TZ_spatialref_get_info(TZ_CONNECTION* conn, int32_t srid, _TZ_SpatialRefInfo* info) {
  if (info == nullptr) return TZE_INVALID_POINTER;
  // A coordinate reference is made only if the caller brought none, so info->coordref must be null
  // or a valid handle on entry, never uninitialised. One made here stays in info even if the
  // request then fails, and the caller has to release it.
  if (info->coordref == nullptr && HxCoordRefCreate(&info->coordref) != 0) return TZE_OUT_OF_CLMEM;
  return tz_call(conn, 171,
                 {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, srid); },
                  [&](TZ_CHANNEL* ch) { return CH_read_spatialref(ch, info); }});
}

// No writer is passed, as the request has no arguments; the reply is a count and that many
// references.
int TZ_spatialref_get_info_list(TZ_CONNECTION* conn, int32_t* count, _TZ_SpatialRefInfo** list) {
  return tz_counted_list_call(conn, 172, nullptr, count, list, CH_read_spatialref_list);
}

int TZ_table_metadata_add(TZ_CONNECTION* conn, const char* table, int32_t count, const _TZ_MetadataRecord* records) {
  // The whole list is checked before the send, so one bad record refuses the request with none of
  // the others sent.
  if (int rc = check_metadata(count, records)) return rc;
  return code_only(conn, 174, [&](TZ_CHANNEL* ch) {
    // The table name goes ahead of the counted records, and a failed name write skips them.
    int rc = tz_write_name(ch, table);
    return rc != 0 ? rc : write_metadata(ch, count, records);
  });
}

int TZ_table_metadata_alter(TZ_CONNECTION* conn, const char* table, int32_t count, const _TZ_MetadataRecord* records) {
  if (int rc = check_metadata(count, records)) return rc;
  return code_only(conn, 173, [&](TZ_CHANNEL* ch) {
    int rc = tz_write_name(ch, table);
    return rc != 0 ? rc : write_metadata(ch, count, records);
  });
}

// Takes record ids and not records, so only the count and the array pointer can be checked here.
int TZ_table_metadata_delete(TZ_CONNECTION* conn, const char* table, int32_t count, const int32_t* record_ids) {
  if (bad_list(count, record_ids)) return TZE_INVALID_PARAM_VALUE;
  return code_only(conn, 175, [&](TZ_CHANNEL* ch) {
    int rc = tz_write_name(ch, table);
    return rc != 0 ? rc : write_ids(ch, count, record_ids);
  });
}

int TZ_table_metadata_delete_where(TZ_CONNECTION* conn, const char* table, const char* where) {
  return code_only(conn, 176, [&](TZ_CHANNEL* ch) {
    int rc = tz_write_name(ch, table);
    // The temporary string from tz_u16 lives until the end of the full expression, so its c_str()
    // stays valid throughout the write.
    return rc != 0 ? rc : CH_write_dynamic_string(ch, tz_u16(where).c_str());
  });
}

// Asks for one table's records; TZ_metadata_get_list uses the same list reader but selects by a
// where clause instead.
int TZ_table_metadata_get_list(TZ_CONNECTION* conn, const char* table, int32_t* count, _TZ_MetadataRecord** list) {
  return tz_counted_list_call(
      conn, 177, [&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); }, count, list, CH_read_metadata_list);
}

int TZ_metadata_get_list(TZ_CONNECTION* conn, const char* where, int32_t* count, _TZ_MetadataRecord** list) {
  return tz_counted_list_call(
      conn, 179, [&](TZ_CHANNEL* ch) { return CH_write_dynamic_string(ch, tz_u16(where).c_str()); }, count, list,
      CH_read_metadata_list);
}

int TZ_metadata_get_by_id(TZ_CONNECTION* conn, int32_t record_id, _TZ_MetadataRecord* record) {
  if (record == nullptr) return TZE_INVALID_POINTER;
  // Cleared without releasing anything, so a record filled by an earlier call must be freed before
  // it is reused here.
  std::memset(record, 0, sizeof *record);
  return tz_call(conn, 178,
                 {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, record_id); },
                  [&](TZ_CHANNEL* ch) { return CH_read_metadata(ch, record); }});
}

// The instance requests carry the same counted list as the table ones, but without a table name in
// front.
int TZ_instance_metadata_add(TZ_CONNECTION* conn, int32_t count, const _TZ_MetadataRecord* records) {
  if (int rc = check_metadata(count, records)) return rc;
  return code_only(conn, 284, [&](TZ_CHANNEL* ch) { return write_metadata(ch, count, records); });
}

int TZ_instance_metadata_alter(TZ_CONNECTION* conn, int32_t count, const _TZ_MetadataRecord* records) {
  if (int rc = check_metadata(count, records)) return rc;
  return code_only(conn, 285, [&](TZ_CHANNEL* ch) { return write_metadata(ch, count, records); });
}

int TZ_instance_metadata_delete(TZ_CONNECTION* conn, int32_t count, const int32_t* record_ids) {
  // A negative count, or a positive one without an array, is stopped here, as write_ids would
  // otherwise send the count before finding out.
  if (bad_list(count, record_ids)) return TZE_INVALID_PARAM_VALUE;
  return code_only(conn, 286, [&](TZ_CHANNEL* ch) { return write_ids(ch, count, record_ids); });
}

int TZ_locator_create(TZ_CONNECTION* conn, const _TZ_LocatorRecord* locator) {
  if (locator == nullptr) return TZE_INVALID_POINTER;
  // Two checks come before the send, first the record itself and then its files; the first to fail
  // gives the result and nothing is sent.
  if (int rc = CH_check_locator(locator)) return rc;
  if (int rc = CH_check_locator_files(locator)) return rc;
  return code_only(conn, 184, [&](TZ_CHANNEL* ch) { return CH_write_locator(ch, locator); });
}

int TZ_locator_alter(TZ_CONNECTION* conn, const _TZ_LocatorRecord* locator) {
  if (locator == nullptr) return TZE_INVALID_POINTER;
  if (int rc = CH_check_locator(locator)) return rc;
  if (int rc = CH_check_locator_files(locator)) return rc;
  return code_only(conn, 183, [&](TZ_CHANNEL* ch) { return CH_write_locator(ch, locator); });
}

int TZ_locator_delete(TZ_CONNECTION* conn, int32_t locator_id) {
  return code_only(conn, 185, [&](TZ_CHANNEL* ch) { return CH_write_long(ch, locator_id); });
}

int TZ_locator_get_info(TZ_CONNECTION* conn, const char* name, _TZ_LocatorRecord* locator) {
  if (locator == nullptr) return TZE_INVALID_POINTER;
  // Any pointers in the record are zeroed, not freed, so it must own nothing when passed in.
  std::memset(locator, 0, sizeof *locator);
  return tz_call(conn, 186,
                 {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); },
                  [&](TZ_CHANNEL* ch) { return read_locator(ch, locator); }});
}

int TZ_locator_get_info_by_id(TZ_CONNECTION* conn, int32_t locator_id, _TZ_LocatorRecord* locator) {
  if (locator == nullptr) return TZE_INVALID_POINTER;
  std::memset(locator, 0, sizeof *locator);
  return tz_call(conn, 187,
                 {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, locator_id); },
                  [&](TZ_CHANNEL* ch) { return read_locator(ch, locator); }});
}

// The where clause goes out as UTF-16 and the reply is a counted list, read by the list reader and
// not by read_locator.
int TZ_locator_get_info_list(TZ_CONNECTION* conn, const char* where, int32_t* count, _TZ_LocatorRecord** list) {
  return tz_counted_list_call(
      conn, 188, [&](TZ_CHANNEL* ch) { return CH_write_dynamic_string(ch, tz_u16(where).c_str()); }, count, list,
      CH_read_locator_list);
}

// Carries the same locator record as TZ_locator_create, behind the name of the table, and so needs
// the same two checks first.
int TZ_table_add_locator(TZ_CONNECTION* conn, const char* table, const _TZ_LocatorRecord* locator) {
  if (locator == nullptr) return TZE_INVALID_POINTER;
  if (int rc = CH_check_locator(locator)) return rc;
  if (int rc = CH_check_locator_files(locator)) return rc;
  return code_only(conn, 96, [&](TZ_CHANNEL* ch) {
    int rc = tz_write_name(ch, table);
    return rc != 0 ? rc : CH_write_locator(ch, locator);
  });
}

// The locator is named by its id, so no record has to be checked.
int TZ_table_delete_locator(TZ_CONNECTION* conn, const char* table, int32_t locator_id) {
  return code_only(conn, 97, [&](TZ_CHANNEL* ch) {
    int rc = tz_write_name(ch, table);
    return rc != 0 ? rc : CH_write_long(ch, locator_id);
  });
}

// The ids arrive through read_id_list, which allocates the array with calloc.
int TZ_table_get_locator(TZ_CONNECTION* conn, const char* table, int32_t* count, int32_t** ids) {
  return tz_counted_list_call(
      conn, 98, [&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); }, count, ids, read_id_list);
}

int TZ_stream_update_sdodim_table(TZ_STREAM* stream, const char* text) {
  // Needed before the call below, whose first argument already reads stream->conn.
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return code_only(stream->conn, 166, [&](TZ_CHANNEL* ch) {
    // The stream is identified to the session by its id, sent ahead of the text.
    int rc = CH_write_long(ch, stream->id);
    return rc != 0 ? rc : CH_write_dynamic_string(ch, tz_u16(text).c_str());
  });
}
}
