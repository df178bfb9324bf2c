// raster_ids.cpp: raster and band ids from a raster column's generators (see raster_ids.h). Ids are taken one at
// a time: a raster or band insert is rare next to the tiles it carries.
#include "schema/raster_ids.h"

#include <algorithm>
#include <cstdint>

#include "core/object_naming.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

int registration_of(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* c, _TZ_Registration* reg) {
  return SM_registration_find(handle, c->database_name, c->owner, c->table_name, reg);
}

bool user_owns(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* c) {
  return db_name_equal(conn, conn->current_user, c->owner);
}

int take_one(_DB_InstanceRecord* conn, int kind, const _TZ_Registration& reg, int32_t* id) {
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(reg.database_name, reg.owner, reg.registration_id, routine);
  // A table's first raster or band finds no generator yet: its routine is asked of the catalogue, not met as a
  // failed call in the server's log (a routine without this kind's row answers -37 from the call itself).
  int status = DBS_generator_routine_exists(conn, routine);
  if (status < 0) return status;
  if (status == 0) return TZE_TABLE_NOEXIST;
  int first = 0, number = 0;
  status = DBS_generator_get_range(conn, kind, routine, 1, &first, &number);
  if (status == 0 && number < 1) status = TZE_FAILURE;
  if (status == 0) *id = first;
  return status;
}

int get_id(_SM_ServerHandle* handle, int kind, const _TZ_RasterColumnRecord* c, SM_RasterMaxIdFunc max_id,
           _DB_InstanceRecord* seed_conn, int32_t* id) {
  if (handle == nullptr || c == nullptr || max_id == nullptr || id == nullptr) return TZE_INVALID_POINTER;
  *id = 0;
  _DB_InstanceRecord* conn = handle->connection;
  _TZ_Registration reg;
  int status = registration_of(handle, c, &reg);
  if (status != 0) return status;
  status = take_one(conn, kind, reg, id);
  // -37: the table has no generator of this kind yet.
  if (status != TZE_TABLE_NOEXIST) return status;
  if (user_owns(conn, c)) {
    int highest = max_id(seed_conn != nullptr ? seed_conn : conn, c);
    if (highest < 0) return highest;
    int64_t start = int64_t(highest) + 1;
    if (kind == DBS_GENERATOR_RASTER) start = std::max<int64_t>(start, c->minimum_id);
    // Past the last id a generator can hold there is none to hand out.
    status = start > INT32_MAX ? TZE_FAILURE : DBS_generator_create(conn, kind, &reg, int(start));
    if (status == 0) status = take_one(conn, kind, reg, id);
  }
  if (status >= 0 && *id > 0) return 0;
  TZS_print_tzeerr(handle->error_log, 0,
                   kind == DBS_GENERATOR_RASTER
                       ? "No raster id sequence exists for rastercolumn %U.%U.%U (%d).\n"
                       : "No raster band id sequence exists for rastercolumn %U.%U.%U (%d).\n",
                   c->owner, c->table_name, c->raster_column, c->rastercolumn_id);
  *id = 0;
  return TZE_FAILURE;
}

int clear_ids(_SM_ServerHandle* handle, int kind, const _TZ_RasterColumnRecord* c) {
  if (handle == nullptr || c == nullptr) return TZE_INVALID_POINTER;
  // Another user's column keeps its generator: only the owner may restart the table's ids.
  if (!user_owns(handle->connection, c)) return 0;
  _TZ_Registration reg;
  int status = registration_of(handle, c, &reg);
  if (status != 0) return status;
  return DBS_generator_delete(handle->connection, kind, reg.registration_id);
}

}  // namespace

extern "C" {

int SM_raster_get_id(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column, SM_RasterMaxIdFunc max_id,
                     _DB_InstanceRecord* conn, int32_t* id, int) {
  return get_id(handle, DBS_GENERATOR_RASTER, column, max_id, conn, id);
}

int SM_rasterband_get_id(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column, SM_RasterMaxIdFunc max_id,
                         _DB_InstanceRecord* conn, int32_t* id, int) {
  return get_id(handle, DBS_GENERATOR_RASTERBAND, column, max_id, conn, id);
}

int SM_raster_clear_ids(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column) {
  return clear_ids(handle, DBS_GENERATOR_RASTER, column);
}

int SM_rasterband_clear_ids(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column) {
  return clear_ids(handle, DBS_GENERATOR_RASTERBAND, column);
}

int sm_raster_ids_reset(_SM_ServerHandle* handle, const _TZ_Registration* reg) {
  if (handle == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  // The catalogue keeps exact names; the registration's record holds their client form.
  db::Statement st(conn);
  st.few_rows();
  st.prepare(u"SELECT minimum_id FROM tze.raster_columns WHERE owner = ? AND table_name = ? "
             u"ORDER BY rastercolumn_id");
  st.bind(db_name_exact(conn, reg->owner)).bind(db_name_exact(conn, reg->table_name));
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;  // a raster flag without its raster column: no ids to restart
  if (status != 0) return status;
  const int start = std::max(1, st.int32(1));
  st.reset();
  status = DBS_generator_reset(conn, DBS_GENERATOR_RASTER, reg, start);
  return status == TZE_TABLE_NOEXIST ? 0 : status;
}
}
