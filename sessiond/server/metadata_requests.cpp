// metadata_requests.cpp: the spatial-reference, metadata and locator requests. Each handler reads its whole request
// before it refuses anything, so the channel stays in step with the client.
#include "server/metadata_requests.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "catalog/transactions.h"
#include "hx/hx.h"
#include "server/request_args.h"
#include "server/streams.h"
#include "services/admin_workers.h"
#include "services/metadata_workers.h"
#include "services/table_objects.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_locator_files.h"
#include "tze/tze_string.h"

namespace {

// Outside the client's own transaction a request leaves no transaction open (the writers have committed what they
// stored), so that no lock its reads took holds back another session: a change of spatial references locks their
// table exclusively. rc is passed on.
int end_request(srvr_info* server, int rc) {
  if (rc == 0 || rc == TZE_SREF_EXISTS)
    DB_trans_updt_commit(server->conn);
  else
    DB_trans_updt_rollback(server->conn);
  return rc;
}

// Most records or ids one request may carry; beyond it they are read and dropped, and the request refused.
constexpr int kMaxItems = CH_MAX_LIST_ITEMS;

// A spatial reference with the coordinate reference the codec fills, freed with the handler.
struct SpatialRef {
  _TZ_SpatialRefInfo info{};
  int made = 0;  // HxCoordRefCreate's code
  SpatialRef() { made = HxCoordRefCreate(&info.coordref); }
  ~SpatialRef() { HxCoordRefFree(info.coordref); }
};

// A spatial reference request's argument: a reference that could not be made is answered before anything is read.
int read_spatialref(srvr_info* server, SpatialRef* ref) {
  if (ref->made != 0) return ref->made;
  SvArgs args(server);
  args.record(CH_read_spatialref(server->channel, &ref->info));
  return args.refusal();
}

// A locator definition whose property arrays are freed with the handler.
struct Locator {
  _TZ_LocatorRecord rec{};
  ~Locator() { CH_free_locator(&rec); }
};

// n metadata records (count first); too many are read and dropped.
int read_metadata_records(SvArgs& args, std::vector<_TZ_MetadataRecord>* records) {
  int32_t count = 0;
  args.long_value(&count);
  if (args.refusal() == TZE_NET_FAILURE) return 0;
  if (count < 0) args.refuse(TZE_INVALID_PARAM_VALUE);
  const bool keep = count >= 0 && count <= kMaxItems;
  if (count > kMaxItems) args.refuse(TZE_INVALID_PARAM_VALUE);
  if (keep) records->resize(size_t(count));
  for (int32_t i = 0; i < count && !args.failed; ++i) {
    _TZ_MetadataRecord scratch{};
    args.record(CH_read_metadata(args.server->channel, keep ? &(*records)[size_t(i)] : &scratch));
  }
  return count;
}

// n record ids (count first); too many are read one at a time and dropped.
void read_ids(SvArgs& args, std::vector<int32_t>* ids) {
  int32_t count = 0;
  args.long_value(&count);
  if (args.failed) return;
  if (count < 0 || count > kMaxItems) {
    args.refuse(TZE_INVALID_PARAM_VALUE);
    for (int32_t i = 0; i < count && !args.failed; ++i) {
      int32_t skipped = 0;
      args.long_value(&skipped);
    }
    return;
  }
  ids->resize(size_t(count));
  if (count > 0) args.record(CH_read_fid_array(args.server->channel, ids->data(), count));
}

// 173, 174: table name, n records. 284, 285: n records.
using TableRecordsWorker = int (*)(srvr_info*, const char16_t*, int, _TZ_MetadataRecord*);
int table_records_request(srvr_info* server, TableRecordsWorker worker) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  std::vector<_TZ_MetadataRecord> records;
  if (!args.failed) read_metadata_records(args, &records);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, worker(server, table, int(records.size()), records.data()));
  return sv_answer(server, rc);
}

using InstanceRecordsWorker = int (*)(srvr_info*, int, _TZ_MetadataRecord*);
int instance_records_request(srvr_info* server, InstanceRecordsWorker worker) {
  SvArgs args(server);
  std::vector<_TZ_MetadataRecord> records;
  read_metadata_records(args, &records);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, worker(server, int(records.size()), records.data()));
  return sv_answer(server, rc);
}

// The alter workers take their records as read only.
int table_alter(srvr_info* server, const char16_t* table, int count, _TZ_MetadataRecord* records) {
  return table_metadata_alter(server, table, count, records);
}
int instance_alter(srvr_info* server, int count, _TZ_MetadataRecord* records) {
  return connection_instance_metadata_alter(server, count, records);
}

// 177, 179: the code, the count, the records when there are any.
int metadata_list_reply(srvr_info* server, int rc, _TZ_MetadataRecord* list, int count) {
  rc = counted_reply(server, rc, count, [&] { return CH_write_metadata_list(server->channel, list, count); });
  std::free(list);
  return rc;
}

// The files a locator definition names lie inside the session's home path, by name and by real path.
bool locator_files_inside(srvr_info* server, const _TZ_LocatorRecord* l) {
  char home[4 * 256 + 1] = {0};
  TZS_wstr_to_utf8(home, sizeof home, server->home_path);
  return CH_check_locator_files_in_home(l, home) == 0;
}

// 183, 184: a locator definition; the codec's out-of-memory answer is -12.
template <typename Work>
int locator_request(srvr_info* server, Work work) {
  SvArgs args(server);
  Locator l;
  args.record(CH_read_locator(server->channel, &l.rec));
  // The files it names stay inside the home path, by their real paths too, whatever the client checked.
  if (!args.failed && !locator_files_inside(server, &l.rec)) args.refuse(TZE_INVALID_PARAM_VALUE);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, work(&l.rec));
  return sv_answer(server, rc);
}

// 186, 187: the code, then after 0 the definition.
int locator_reply(srvr_info* server, int rc, Locator* l) {
  return sv_reply(server, rc, [&] { return CH_write_locator(server->channel, &l->rec); });
}

// One long argument, then work(value)'s code, its transaction ended.
template <typename Work>
int long_request(srvr_info* server, Work work) {
  SvArgs args(server);
  int32_t value = 0;
  args.long_value(&value);
  int rc = args.refusal();
  return rc != 0 ? rc : end_request(server, work(value));
}

}  // namespace

extern "C" {

// 96: table name, locator definition (id 0 creates it). Reply: code.
int SV_table_add_locator(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  Locator l;
  if (!args.failed) args.record(CH_read_locator(server->channel, &l.rec));
  if (!args.failed && !locator_files_inside(server, &l.rec)) args.refuse(TZE_INVALID_PARAM_VALUE);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, table_add_locator(server, table, &l.rec));
  return sv_answer(server, rc);
}

// 97: table name, locator id. Reply: code.
int SV_table_delete_locator(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  int32_t id = 0;
  args.long_value(&id);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, table_delete_locator(server, table, id));
  return sv_answer(server, rc);
}

// 98: table name. Reply: code, count, the locator ids when there are any.
int SV_table_get_locator(srvr_info* server) {
  int32_t* ids = nullptr;
  int count = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* table) {
    return end_request(server, table_get_locator(server, table, &ids, &count));
  });
  rc = counted_reply(server, rc, count, [&] { return CH_write_fid_array(server->channel, ids, count); });
  std::free(ids);
  return rc;
}

// 166: stream id, text. Not supported on any stream: -210.
int SV_update_sdodim_table(srvr_info* server) {
  SvArgs args(server);
  int32_t stream_id = 0;
  args.long_value(&stream_id);
  char16_t* text = nullptr;
  args.text(&text);
  CH_free(text);
  int rc = args.refusal();
  if (rc == 0) {
    _SV_StreamRecord* stream = nullptr;
    get_stream_handle(stream_id, server, &stream);
    rc = TZE_UNSUPPORTED;
  }
  return sv_answer(server, rc);
}

// 168: spatial reference. Reply: code.
int SV_spatial_ref_alter(srvr_info* server) {
  SpatialRef ref;
  int rc = read_spatialref(server, &ref);
  if (rc == 0) rc = end_request(server, spatial_ref_alter(server, &ref.info));
  return sv_answer(server, rc);
}

// 169: spatial reference. Reply: code; after 0 or -254 (an equal one exists) the stored reference.
int SV_spatial_ref_create(srvr_info* server) {
  SpatialRef ref;
  int rc = read_spatialref(server, &ref);
  if (rc == 0) rc = end_request(server, spatial_ref_create(server, &ref.info));
  if (rc != TZE_SREF_EXISTS)
    return sv_reply(server, rc, [&] { return CH_write_spatialref(server->channel, &ref.info); });
  // An equal reference: the client gets the stored one; the request itself went well.
  if (int got = end_request(server, spatial_ref_get_info(server, ref.info.srid, &ref.info)); got != 0)
    return sv_answer(server, got);
  sv_answer(server, rc);
  return CH_write_spatialref(server->channel, &ref.info) != 0 ? sv_answer(server, TZE_NET_FAILURE) : 0;
}

// 170: srid. Reply: code.
int SV_spatial_ref_delete(srvr_info* server) {
  return sv_answer(server, long_request(server, [&](int32_t srid) { return spatial_ref_delete(server, srid); }));
}

// 171: srid. Reply: code; after 0 the reference.
int SV_spatial_ref_get_info(srvr_info* server) {
  SpatialRef ref;
  int rc = long_request(
      server, [&](int32_t srid) { return ref.made != 0 ? ref.made : spatial_ref_get_info(server, srid, &ref.info); });
  return sv_reply(server, rc, [&] { return CH_write_spatialref(server->channel, &ref.info); });
}

// 172: nothing. Reply: code, count, the references.
int SV_spatial_ref_get_info_list(srvr_info* server) {
  _TZ_SpatialRefInfo* list = nullptr;
  int count = 0;
  int rc = end_request(server, spatial_ref_get_info_list(server, &list, &count));
  rc = counted_reply(server, rc, count, [&] { return CH_write_spatialref_list(server->channel, list, count); });
  DB_spatial_ref_free_info_list(list, count);
  return rc;
}

// 173: table name, n metadata records. Reply: code.
int SV_table_metadata_alter(srvr_info* server) { return table_records_request(server, table_alter); }

// 174: table name, n metadata records. Reply: code.
int SV_table_metadata_add(srvr_info* server) { return table_records_request(server, table_metadata_add); }

// 175: table name, n record ids. Reply: code.
int SV_table_metadata_delete(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  std::vector<int32_t> ids;
  if (!args.failed) read_ids(args, &ids);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, table_metadata_remove(server, table, int(ids.size()), ids.data()));
  return sv_answer(server, rc);
}

// 176: table name, where clause. Reply: code.
int SV_table_metadata_delete_where(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  char16_t* where = nullptr;
  args.text(&where);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, table_metadata_remove_where(server, table, where));
  CH_free(where);
  return sv_answer(server, rc);
}

// 177: table name. Reply: code, count, the records when there are any.
int SV_table_metadata_get_list(srvr_info* server) {
  _TZ_MetadataRecord* list = nullptr;
  int count = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* table) {
    return end_request(server, table_metadata_get_list(server, table, &list, &count));
  });
  return metadata_list_reply(server, rc, list, count);
}

// 178: record id. Reply: code; after 0 the record.
int SV_metadata_get_by_id(srvr_info* server) {
  _TZ_MetadataRecord rec{};
  int rc = long_request(server, [&](int32_t id) { return metadata_get_by_id(server, id, &rec); });
  return sv_reply(server, rc, [&] { return CH_write_metadata(server->channel, &rec); });
}

// 179: where clause. Reply: code, count, the records when there are any.
int SV_metadata_get_list(srvr_info* server) {
  SvArgs args(server);
  char16_t* where = nullptr;
  args.text(&where);
  _TZ_MetadataRecord* list = nullptr;
  int count = 0;
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, metadata_get_list(server, where, &list, &count));
  CH_free(where);
  return metadata_list_reply(server, rc, list, count);
}

// 183: locator definition. Reply: code.
int SV_locator_alter(srvr_info* server) {
  return locator_request(server, [&](_TZ_LocatorRecord* rec) { return locator_alter(server, rec); });
}

// 184: locator definition. Reply: code.
int SV_locator_create(srvr_info* server) {
  return locator_request(server, [&](_TZ_LocatorRecord* rec) { return locator_create(server, rec); });
}

// 185: locator id. Reply: code.
int SV_locator_delete(srvr_info* server) {
  return sv_answer(server, long_request(server, [&](int32_t id) { return locator_remove(server, id); }));
}

// 186: locator name. Reply: code; after 0 the definition.
int SV_locator_get_info(srvr_info* server) {
  Locator l;
  int rc = sv_with_names<1>(
      server, [&](const char16_t* name) { return end_request(server, locator_get_info(server, name, &l.rec)); });
  return locator_reply(server, rc, &l);
}

// 187: locator id. Reply: code; after 0 the definition.
int SV_locator_get_info_by_id(srvr_info* server) {
  Locator l;
  int rc = long_request(server, [&](int32_t id) { return locator_get_info_by_id(server, id, &l.rec); });
  return locator_reply(server, rc, &l);
}

// 188: where clause. Reply: code, count, the definitions when there are any.
int SV_locator_get_info_list(srvr_info* server) {
  SvArgs args(server);
  char16_t* where = nullptr;
  args.text(&where);
  _TZ_LocatorRecord* list = nullptr;
  int count = 0;
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, locator_get_info_list(server, where, &list, &count));
  CH_free(where);
  rc = counted_reply(server, rc, count, [&] { return CH_write_locator_list(server->channel, list, count); });
  CH_free_locator_list(list, count);
  return rc;
}

// 284: n metadata records. Reply: code.
int SV_connection_instance_metadata_add(srvr_info* server) {
  return instance_records_request(server, connection_instance_metadata_add);
}

// 285: n metadata records. Reply: code.
int SV_connection_instance_metadata_alter(srvr_info* server) {
  return instance_records_request(server, instance_alter);
}

// 286: n record ids. Reply: code.
int SV_connection_instance_metadata_delete(srvr_info* server) {
  SvArgs args(server);
  std::vector<int32_t> ids;
  read_ids(args, &ids);
  int rc = args.refusal();
  if (rc == 0) rc = end_request(server, connection_instance_metadata_remove(server, int(ids.size()), ids.data()));
  return sv_answer(server, rc);
}
}
