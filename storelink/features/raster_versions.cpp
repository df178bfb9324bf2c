// raster_versions.cpp: the rasters that deleted rows of a versioned raster table leave, gathered before the
// delete and removed after it when no row holds them; also the raster hooks of the registry folder. It calls
// none of the state-edit or stream code that uses it.
#include "raster_versions.h"

#include <algorithm>
#include <string>

#include "core/db_stream.h"
#include "core/object_naming.h"
#include "core/raster_version_hooks.h"
#include "core/sql_string.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace raster_versions {

namespace {

// Rasters removed per statement: the ids are written into its text.
constexpr size_t kChunk = 500;

int column_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, _TZ_RasterColumnRecord* rc) {
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
  *rc = _TZ_RasterColumnRecord{};
  return DB_rastercolumn_get_info_by_name(conn, nullptr, table, nullptr, reg->owner, rc);
}

}  // namespace

int open(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rasters* r) {
  *r = Rasters{};
  if ((reg->object_flags & TZ_REG_RASTER) == 0) return 0;
  int status = column_of(conn, reg, &r->rc);
  if (status != 0) {
    r->rc.rastercolumn_id = 0;
    return status;
  }
  r->column = db_sql_quote(db_name_exact(conn, r->rc.raster_column));
  if (r->column.empty()) {
    r->rc.rastercolumn_id = 0;
    return TZE_INVALID_IDENTIFIER;
  }
  return 0;
}

int gather(_DB_InstanceRecord* conn, Rasters* r, const std::u16string& sql,
           const std::function<void(db::Statement&)>& bind) {
  if (!r->any()) return 0;
  db::Statement st(conn);
  st.prepare(sql);
  if (bind) bind(st);
  int status = st.for_each_row([&] {
    if (!st.is_null(1) && st.int32(1) > 0) r->ids.push_back(st.int32(1));
    return 0;
  });
  switch (status) {
    case 0:
    case TZE_TABLE_NOEXIST:
    case TZE_NO_PERMISSIONS:
    case TZE_DBMS_CONNECTION_LOST:
    case TZE_OUT_OF_SVMEM:
      return status;
    default:
      return TZE_DBMS_ERROR;
  }
}

namespace {

int release_held_by(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rasters* r, bool adds_too) {
  std::vector<int32_t> ids;
  ids.swap(r->ids);
  if (!r->any() || ids.empty()) return 0;
  // The delete of the rows and of their rasters commit or roll back together.
  DbRasterDeletesInCallerTransaction hold(conn);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (size_t from = 0; from < ids.size(); from += kChunk) {
    // The ids are integers printed here.
    std::string list;
    for (size_t i = from; i < std::min(ids.size(), from + kChunk); ++i)
      list += (i == from ? "" : ",") + std::to_string(ids[i]);
    const std::u16string filter = u"raster_id IN (" + db_widen(list) + u")";
    if (int status = db_raster_delete_unreferenced(conn, reg, &r->rc, adds_too, filter, nullptr); status != 0)
      return status;
  }
  return 0;
}

}  // namespace

int release(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rasters* r) {
  return release_held_by(conn, reg, r, true);
}

int release_unversioned(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rasters* r) {
  return release_held_by(conn, reg, r, false);
}

}  // namespace raster_versions

namespace {

int hook_raster_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t* column, int* id) {
  raster_versions::Rasters r;
  int status = raster_versions::open(conn, reg, &r);
  if (status != 0) return status;
  if (!r.any()) return TZE_RASTER_COLUMN_NOEXIST;
  TZS_wstrncpy(column, r.rc.raster_column, TZ_RASTER_COLUMN_LEN - 1);
  column[TZ_RASTER_COLUMN_LEN - 1] = 0;
  *id = r.rc.rastercolumn_id;
  return 0;
}

int hook_release(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const int32_t* ids, int count) {
  raster_versions::Rasters r;
  int status = raster_versions::open(conn, reg, &r);
  if (status != 0) return status;
  r.ids.assign(ids, ids + count);
  return raster_versions::release(conn, reg, &r);
}

[[maybe_unused]] const bool hooks_set = (db_raster_version_hooks.raster_column = hook_raster_column,
                                         db_raster_version_hooks.release = hook_release, true);

}  // namespace
