// raster_versions.h: the rasters of a versioned raster table's rows. The operations that delete adds rows, base
// rows or delete records gather the raster ids those rows hold before they run (a superset does no harm), and
// afterwards delete the rasters among them that no business or adds-table row holds any more. The gathering
// reads on the primary connection, inside the caller's transaction, so it sees the rows that transaction wrote.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a table without the raster flag has no
// raster column (rastercolumn_id 0), and every call on it does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "core/statement.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_records.h"

namespace raster_versions {

struct Rasters {
  _TZ_RasterColumnRecord rc{};  // rastercolumn_id 0: the table has no raster column
  std::u16string column;        // the raster column, quoted
  std::vector<int32_t> ids;     // gathered so far
  bool any() const { return rc.rastercolumn_id > 0; }
};

// The raster column of a raster registration into r (nothing for another table). 0, -226, lookup codes.
int open(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rasters* r);
// Adds to r->ids the non-NULL values of the first column that sql selects (bind() binds its markers).
// 0, -37, -25, -409, -12, else -51 (the diagnostics in the extended error).
int gather(_DB_InstanceRecord* conn, Rasters* r, const std::u16string& sql,
           const std::function<void(db::Statement&)>& bind = nullptr);
// Deletes the gathered rasters that no business or adds row holds, with their bands, band objects and tiles,
// inside the caller's transaction (nothing is committed or rolled back here); r->ids is emptied.
int release(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rasters* r);
// The same with the business table alone holding rasters (the adds table is gone).
int release_unversioned(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rasters* r);

}  // namespace raster_versions

struct _DB_StreamRecord;
struct _SV_StateSelectInfo;

extern "C" {
// The raster id of the row that a raster update of a versioned table aims at, as the stream's edit state sees
// it: the row of *row_id, or with a null row_id the rows the stream's where clause picks. 0, -235 when no row,
// -83 when more than one, -226 without a raster column, or a statement's code (the stream's extended error set).
int db_stream_state_raster_id(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                              const _SV_StateSelectInfo* state_select, const int32_t* row_id, int32_t* raster_id);
}
