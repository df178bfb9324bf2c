// spatial_refs.cpp: the spatial-reference rows of tze.spatial_references: their reads into coordinate
// references, the equality search, and the writers (through the routines of sql/spatial_references.sql).
// A new srid is read and inserted under one exclusive table lock, so two sessions never pick the same one.
#include "schema/spatial_refs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr const char* kUnknown = "UNKNOWN";

std::u16string wide(const char* text) {
  std::vector<char16_t> buf(std::strlen(text) + 1);
  TZS_utf8_to_wstr(buf.data(), buf.size(), text);
  return std::u16string(buf.data());
}

// A text without its trailing blanks (char(2048) pads the stored ones).
std::string trimmed(const char* srtext) {
  std::string text(srtext);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Blank and "UNKNOWN" both mean: no coordinate system.
bool has_text(const char* srtext) {
  std::string text = trimmed(srtext);
  return !text.empty() && text != kUnknown;
}

// The text stored for a reference, and compared by the equality search: its coordinate system, or "UNKNOWN"
// without one.
std::u16string stored_text(const HxCoordRef* cr) {
  return wide(has_text(cr->srtext) ? trimmed(cr->srtext).c_str() : kUnknown);
}

// Reads rows of the table (all, or the one of `srid` when it is >= 0) into *rows.
int query_rows(_DB_InstanceRecord* conn, int srid, std::vector<_TZ_SpatialRefInfo>* rows) {
  db::Statement st(conn);
  std::u16string sql =
      u"SELECT srid, description, auth_name, auth_srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
      u"srtext, object_flags, xycluster_tol, zcluster_tol, mcluster_tol FROM tze.spatial_references";
  if (srid >= 0) {
    st.few_rows().prepare(sql + u" WHERE srid = ?");
    st.bind(int32_t(srid));
  } else {
    st.prepare(sql + u" ORDER BY srid");
  }
  int status = st.for_each_row([&]() {
    _TZ_SpatialRefInfo info{};
    HxCoordRef* cr = nullptr;
    if (HxCoordRefCreate(&cr) != 0) return int(TZE_OUT_OF_SVMEM);
    info.srid = st.int32(1);
    info.coordref = cr;
    try {
      rows->push_back(info);
    } catch (const std::bad_alloc&) {
      HxCoordRefFree(cr);
      return int(TZE_OUT_OF_SVMEM);
    }
    TZS_wstrncpy(info.description, st.text(2).c_str(), TZ_SREF_DESCRIPTION_LEN - 1);
    TZS_wstrncpy(info.auth_name, st.text(3).c_str(), TZ_SREF_AUTH_NAME_LEN - 1);
    info.auth_srid = st.int32(4);  // NULL reads 0
    cr->falsex = st.real(5);
    cr->falsey = st.real(6);
    cr->xyunits = st.real(7);
    cr->falsez = st.real(8);
    cr->zunits = st.real(9);
    cr->falsem = st.real(10);
    cr->munits = st.real(11);
    cr->object_flags = st.int32(13);
    cr->srid = info.srid;
    cr->xycluster_tol = std::max(st.real(14), 0.0);
    cr->zcluster_tol = std::max(st.real(15), 0.0);
    cr->mcluster_tol = std::max(st.real(16), 0.0);
    // srtext is char(2048): it always fits the reference's buffer; the padding blanks go.
    std::u16string text = st.text(12);
    while (!text.empty() && text.back() == u' ') text.pop_back();
    char srtext[HX_SRTEXT_SIZE];
    TZS_wstr_to_utf8(srtext, sizeof srtext, text.c_str());
    if (has_text(srtext)) {
      std::memcpy(cr->srtext, srtext, sizeof srtext);
      db_spatial_ref_set_rounding(cr);
    }
    rows->back() = info;
    return 0;
  });
  return status;
}

void free_rows(std::vector<_TZ_SpatialRefInfo>& rows) {
  for (_TZ_SpatialRefInfo& r : rows) HxCoordRefFree(r.coordref);
  rows.clear();
}

// -255 when no row has the srid.
int sref_exists(_DB_InstanceRecord* conn, int srid) {
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT 1 FROM tze.spatial_references WHERE srid = ?");
  st.bind(int32_t(srid));
  int status = st.fetch_one();
  return status == TZE_FINISHED ? TZE_SREF_NOEXIST : status;
}

// -256 when a layer (as its reference or its secondary one) or a raster column uses the srid.
int sref_is_in_use(_DB_InstanceRecord* conn, int srid) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT 1 FROM tze.layers WHERE srid = ? OR secondary_srid = ? "
      u"UNION ALL SELECT 1 FROM tze.raster_columns WHERE srid = ? LIMIT 1");
  st.bind(int32_t(srid)).bind(int32_t(srid)).bind(int32_t(srid));
  int status = st.fetch_one();
  if (status == 0) return TZE_SREF_INUSE;
  return status == TZE_FINISHED ? 0 : status;
}

// Locks the table in exclusive mode until the transaction ends.
int lock_table(_DB_InstanceRecord* conn) {
  db::Statement st(conn);
  st.prepare(u"SELECT tze.lock_spatial_references()");
  return st.execute();
}

// The stored authority of a row: name and number (empty / 0 without one).
int stored_authority(_DB_InstanceRecord* conn, int srid, std::u16string* name, int32_t* number, std::u16string* text) {
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT auth_name, auth_srid, rtrim(srtext) FROM tze.spatial_references WHERE srid = ?");
  st.bind(int32_t(srid));
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_SREF_NOEXIST;
  if (status != 0) return status;
  *name = st.text(1);
  *number = st.int32(2);
  *text = st.text(3);
  return 0;
}

// Runs insert_spatial_references or alter_spatial_references with the sixteen values; the routine's result
// becomes its layer code.
int write_row(_DB_InstanceRecord* conn, const char* routine, int srid, const HxCoordRef* cr,
              const char16_t* description, const char16_t* auth_name, int32_t auth_srid) {
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT tze." + wide(routine) + u"(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  st.bind(int32_t(srid));
  for (double v : {cr->falsex, cr->falsey, cr->xyunits, cr->falsez, cr->zunits, cr->falsem, cr->munits,
                   cr->xycluster_tol, cr->zcluster_tol, cr->mcluster_tol})
    st.bind(v);
  st.bind(stored_text(cr));
  st.bind(description != nullptr && description[0] != 0 ? description : nullptr);
  st.bind(auth_name != nullptr && auth_name[0] != 0 ? auth_name : nullptr);
  if (auth_name != nullptr && auth_name[0] != 0)
    st.bind(auth_srid);
  else
    st.bind_null(SQL_INTEGER);
  st.bind(int32_t(cr->object_flags));
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
  int result = st.int32(1);
  return result == 0 ? 0 : db_routine_result_code(conn, result, routine);
}

// The authority to store for a text: the one given, else PROJ's identification (EPSG only).
void authority_for(const HxCoordRef* cr, const char16_t* given_name, int32_t given_number, std::u16string* name,
                   int32_t* number) {
  if (given_name != nullptr && given_name[0] != 0) {
    *name = given_name;
    *number = given_number;
    return;
  }
  int32_t epsg = db_spatial_ref_epsg(cr->srtext);
  *name = epsg > 0 ? u"EPSG" : u"";
  *number = epsg;
}

// The next srid, read under the table lock: the highest + 1 (1 for an empty table).
int next_srid(_DB_InstanceRecord* conn, int* srid) {
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT coalesce(max(srid), 0) + 1 FROM tze.spatial_references");
  int status = st.fetch_one();
  *srid = status == 0 ? st.int32(1) : 0;
  return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
}

}  // namespace

extern "C" {

void db_spatial_ref_set_rounding(HxCoordRef* cr) {
  cr->xyround = HxsCalcCRound(cr->xyunits);
  cr->xyhalfsu = HxsCalcHalfSU(cr->xyround);
  cr->zround = HxsCalcCRound(cr->zunits);
  cr->zhalfsu = HxsCalcHalfSU(cr->zround);
  cr->mround = HxsCalcCRound(cr->munits);
  cr->mhalfsu = HxsCalcHalfSU(cr->mround);
}

int32_t db_spatial_ref_epsg(const char* srtext) {
  if (srtext == nullptr || !has_text(srtext)) return 0;
  RqCoordSys* cs = nullptr;
  if (rq_cs_from_text(srtext, &cs) != RQ_OK) return 0;
  int32_t code = rq_cs_epsg(cs);
  rq_cs_free(cs);
  return code;
}

int db_get_srid(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, HxCoordRef* cr, int* srid) {
  if (conn == nullptr || cr == nullptr || srid == nullptr) return TZE_INVALID_POINTER;
  if (stream != nullptr && stream->coordref != nullptr &&
      HxCoordRefIsEqual(static_cast<HxCoordRef*>(stream->coordref), cr)) {
    *srid = stream->coordref_srid;
    return 0;
  }
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT srid FROM tze.spatial_references WHERE falsex = ? AND falsey = ? AND xyunits = ? AND falsez = ? "
      u"AND zunits = ? AND falsem = ? AND munits = ? "
      // A blank row and an "UNKNOWN" row load alike (no coordinate system), so they are one text here too.
      u"AND (CASE WHEN rtrim(srtext) IN ('', 'UNKNOWN') THEN 'UNKNOWN' ELSE rtrim(srtext) END) = ? "
      u"AND object_flags = ? "
      u"AND coalesce(xycluster_tol, 0.0) = ? AND coalesce(zcluster_tol, 0.0) = ? "
      u"AND coalesce(mcluster_tol, 0.0) = ? ORDER BY srid LIMIT 1");
  for (double v : {cr->falsex, cr->falsey, cr->xyunits, cr->falsez, cr->zunits, cr->falsem, cr->munits}) st.bind(v);
  st.bind(stored_text(cr)).bind(int32_t(cr->object_flags));
  for (double v : {cr->xycluster_tol, cr->zcluster_tol, cr->mcluster_tol}) st.bind(std::max(v, 0.0));
  int status = st.fetch_one();
  cr->flags = 0;
  if (status == TZE_FINISHED) return 100;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "db_get_srid() Execute error (%d).\n", status);
    return TZE_DBMS_ERROR;
  }
  *srid = st.int32(1);
  if (stream != nullptr) {
    if (stream->coordref == nullptr) {
      HxCoordRef* copy = nullptr;
      if (HxCoordRefCreate(&copy) != 0) return TZE_OUT_OF_SVMEM;
      stream->coordref = copy;
    }
    int copied = HxCoordRefDuplicate(cr, static_cast<HxCoordRef*>(stream->coordref));
    if (copied != 0) return copied;
    stream->coordref_srid = *srid;
    stream->coordref_postgis_known = 0;
  }
  return 0;
}

int db_find_srid(_DB_InstanceRecord* conn, HxCoordRef* cr, int* srid) {
  if (conn == nullptr || cr == nullptr || srid == nullptr) return TZE_INVALID_POINTER;
  if (db_get_srid(conn, nullptr, cr, srid) == 0) return 0;
  int status = lock_table(conn);
  // Another session may have stored the same reference while this one waited for the lock.
  if (status == 0 && db_get_srid(conn, nullptr, cr, srid) == 0) return 0;
  int next = 0;
  if (status == 0) status = next_srid(conn, &next);
  if (status != 0) return status;
  std::u16string name;
  int32_t number = 0;
  authority_for(cr, nullptr, 0, &name, &number);
  status = write_row(conn, "insert_spatial_references", next, cr, nullptr, name.c_str(), number);
  if (status == 0) *srid = next;
  return status;
}

int DB_spatial_ref_create(_DB_InstanceRecord* conn, _TZ_SpatialRefInfo* info) {
  if (conn == nullptr || info == nullptr || info->coordref == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  int srid = 0;
  int status = db_get_srid(conn, nullptr, info->coordref, &srid);
  if (status == 0) {
    info->srid = srid;
    return TZE_SREF_EXISTS;
  }
  if (status != 100) return status;
  // Highest srid and insert under one exclusive lock, ended by the commit: no two sessions pick one srid.
  status = lock_table(conn);
  if (status == 0) status = next_srid(conn, &srid);
  if (status == 0) {
    std::u16string name;
    int32_t number = 0;
    authority_for(info->coordref, info->auth_name, info->auth_srid, &name, &number);
    status = write_row(conn, "insert_spatial_references", srid, info->coordref, info->description, name.c_str(),
                       number);
    if (status == 0) {
      info->srid = srid;
      info->coordref->srid = srid;
      TZS_wstrncpy(info->auth_name, name.c_str(), TZ_SREF_AUTH_NAME_LEN - 1);
      info->auth_srid = number;
    }
  }
  if (status != 0) info->srid = 0;
  int committed = status == 0 ? db_commit_ddlsql(conn) : db_rollback_ddlsql(conn);
  return status != 0 ? status : committed;
}

int DB_spatial_ref_alter(_DB_InstanceRecord* conn, const _TZ_SpatialRefInfo* info) {
  if (conn == nullptr || info == nullptr || info->coordref == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  std::u16string old_name, old_text;
  int32_t old_number = 0;
  int status = stored_authority(conn, info->srid, &old_name, &old_number, &old_text);
  if (status == 0) status = sref_is_in_use(conn, info->srid);
  if (status == 0) status = lock_table(conn);
  if (status == 0) {
    // A new text with the authority as it was stored: the stored authority described the old text.
    std::u16string name = info->auth_name;
    int32_t number = info->auth_srid;
    std::u16string text = stored_text(info->coordref);
    if (text != old_text && name == old_name && number == old_number) authority_for(info->coordref, nullptr, 0, &name, &number);
    status = write_row(conn, "alter_spatial_references", info->srid, info->coordref, info->description, name.c_str(),
                       number);
  }
  int committed = status == 0 ? db_commit_ddlsql(conn) : db_rollback_ddlsql(conn);
  return status != 0 ? status : committed;
}

int DB_spatial_ref_delete(_DB_InstanceRecord* conn, int srid) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  int status = sref_exists(conn, srid);
  if (status == 0) status = sref_is_in_use(conn, srid);
  if (status == 0) status = lock_table(conn);
  if (status == 0) {
    db::Statement st(conn);
    st.few_rows().prepare(u"SELECT tze.delete_spatial_references(?)");
    st.bind(int32_t(srid));
    status = st.fetch_one();
    if (status == TZE_FINISHED) status = TZE_DBMS_ERROR;
    if (status == 0 && st.int32(1) != 0)
      status = db_routine_result_code(conn, st.int32(1), "delete_spatial_references");
  }
  int committed = status == 0 ? db_commit_ddlsql(conn) : db_rollback_ddlsql(conn);
  return status != 0 ? status : committed;
}

int DB_spatial_ref_get_info(_DB_InstanceRecord* conn, int srid, _TZ_SpatialRefInfo* info) {
  if (conn == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  std::vector<_TZ_SpatialRefInfo> rows;
  int status = srid < 0 ? TZE_SREF_NOEXIST : query_rows(conn, srid, &rows);
  if (status == 0 && rows.empty()) status = TZE_SREF_NOEXIST;
  if (status != 0) {
    free_rows(rows);
    return status;
  }
  HxCoordRefFree(info->coordref);
  *info = rows[0];
  return 0;
}

int DB_spatial_ref_get_info_list(_DB_InstanceRecord* conn, _TZ_SpatialRefInfo** list, int* count) {
  if (conn == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  *list = nullptr;
  *count = 0;
  std::vector<_TZ_SpatialRefInfo> rows;
  int status = query_rows(conn, -1, &rows);
  if (status == 0 && !rows.empty()) {
    *list = static_cast<_TZ_SpatialRefInfo*>(std::calloc(rows.size(), sizeof(_TZ_SpatialRefInfo)));
    if (*list == nullptr) status = TZE_OUT_OF_SVMEM;
  }
  if (status != 0) {
    free_rows(rows);
    return status;
  }
  std::copy(rows.begin(), rows.end(), *list);
  *count = int(rows.size());
  return 0;
}

void DB_spatial_ref_free_info_list(_TZ_SpatialRefInfo* list, int count) { CH_free_spatialref_list(list, count); }

}  // extern "C"
