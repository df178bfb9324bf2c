// query_setup.cpp: the set-ups of a query stream (layer and table queries, log-file queries, free SQL), its
// spatial filters with the row-id filters resolved into shapes, and the version-state decision of its tables.
// The SQL is the database layer's (features/query_stream.h); here the stream's column set, row areas, buffers,
// filters and their analysis are made ready.
#include "server/query_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/logfile_interface.h"
#include "features/query_stream.h"
#include "features/row_locks.h"
#include "hx/hx.h"
#include "hx/hx_relations.h"
#include "schema/process_info.h"
#include "server/clob_text.h"
#include "server/raster_query.h"
#include "server/stream_states.h"
#include "services/registered_columns.h"
#include "services/registration_cache.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

// Compared against client_release with a plain less-than: 88999 gets the narrowed descriptions,
// 89000 is the first release that keeps types 11 and 12.
constexpr int kRelease64BitTypes = 89000;
// Layer entity flag of layers whose shapes carry annotation text.
constexpr int32_t kLayerAnnotation = 0x200000;

// The output is zeroed before any lookup, and a session without a registry gets the same code as
// an unregistered table, so callers have one case to handle for both.
int registration_of(_SV_StreamRecord* s, const char16_t* table, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  srvr_info* server = s->owner;
  if (server->registry == nullptr) return TZE_TABLE_NOREGISTERED;
  return registration_get_by_name(server->registry, table, reg);
}

// The stream holds the registration in a plain storage field, so it goes in and out by memcpy; the
// assertion stops the build if the structure outgrows that field.
void keep_registration(_SV_StreamRecord* s, const _TZ_Registration& reg) {
  static_assert(sizeof(_TZ_Registration) <= sizeof s->registration, "registration copy does not fit");
  std::memcpy(s->registration, &reg, sizeof reg);
}

// The registration of a query's one table kept as the stream's; zeroed when the table is not registered.
int keep_table_registration(_SV_StreamRecord* s, const char16_t* table, _TZ_Registration* reg) {
  // Being unregistered is not an error here. The zeroed record is stored too, so it replaces the
  // registration of an earlier query, and registration_id 0 then means an unregistered table.
  // Other failures return with the stream's old registration untouched.
  int rc = registration_of(s, table, reg);
  if (rc == TZE_TABLE_NOREGISTERED) {
    std::memset(reg, 0, sizeof *reg);
    rc = 0;
  }
  if (rc == 0) keep_registration(s, *reg);
  return rc;
}

_TZ_Registration stream_registration(const _SV_StreamRecord* s) {
  _TZ_Registration reg;
  std::memcpy(&reg, s->registration, sizeof reg);
  return reg;
}

// Type 8 and the closed range 20 to 31 count as shapes; 19 and 32 do not.
bool is_shape_type(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }

// The whole record is cleared first so that no detail of an earlier error survives beside the new
// code.
void set_stream_error(_SV_StreamRecord* s, int code, int native) {
  std::memset(&s->xerr, 0, sizeof s->xerr);
  s->xerr.code = code;
  s->xerr.native_code = native;
}

// Takes the described columns (and their layers) into the stream and makes its row areas.
int take_columns(_SV_StreamRecord* s, int16_t count, _DB_ColumnDefinition* defs) {
  // The stream owns the descriptions from here on, even if the allocation below fails:
  // stream_release_columns frees them later, and the caller must not. A count of 0 leaves the
  // stream without row areas.
  s->column_count = count;
  s->columns = defs;
  if (count <= 0) return 0;
  _TZ_RowPointers row{count, defs, nullptr, nullptr};
  int rc = TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT);
  if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  s->values = row.values;
  s->indicators = row.indicators;
  return 0;
}

// Clients below release 89000 know neither 64-bit integers nor UUIDs: they are described to them as doubles and
// strings. The database stream still fetches the wider types; the engine converts each row's values.
int narrow_for_client(_SV_StreamRecord* s, int16_t count, _DB_ColumnDefinition* defs) {
  // The marker array is made at the first column that needs it, so a null client_narrowed means
  // nothing was changed. Types 2, 11, 12 become 2, 4, 5, with client_narrowed holding 0, 11, 12:
  // zero for an unchanged column, otherwise the type the database delivers.
  for (int16_t i = 0; i < count; ++i) {
    if (defs[i].type != 11 && defs[i].type != 12) continue;
    if (s->client_narrowed == nullptr) {
      s->client_narrowed = static_cast<int16_t*>(std::calloc(size_t(count), sizeof(int16_t)));
      if (s->client_narrowed == nullptr) return TZE_OUT_OF_SVMEM;
    }
    s->client_narrowed[i] = static_cast<int16_t>(defs[i].type);
    defs[i].type = defs[i].type == 11 ? 4 : 5;
  }
  return 0;
}

// The shape of the one row the auxiliary stream reads: `rowid` of the layer's table.
// The shape of the filter's row. A multiversioned table is read as it stands in the stream's filter state (when
// one is in use), through the derived table of its state select.
int read_filter_row(_SV_StreamRecord* s, _DB_StreamRecord* aux, const _DB_LayerRecord* layer,
                    const _TZ_Registration& reg, int32_t rowid, HxShape** out) {
  stream_default_state_ready(s);
  std::u16string table = db_sql_quote(layer->owner) + u"." + db_sql_quote(layer->table_name);
  std::u16string column = std::u16string(layer->table_name) + u"." + layer->spatial_column;
  const std::string id = std::to_string(rowid);
  // An empty result from quoting is taken as a name that cannot be put into SQL, and the read
  // stops before any statement is built.
  if (db_sql_quote(layer->owner).empty() || db_sql_quote(reg.rowid_column).empty()) return TZE_INVALID_IDENTIFIER;
  // The construct and the state select get the names unquoted; the quoted forms serve only the
  // where clause.
  std::u16string qualified = std::u16string(layer->owner) + u"." + layer->table_name;
  char16_t* tables[] = {qualified.data()};
  char16_t* columns[] = {column.data()};
  _SV_StateSelectInfo* version = nullptr;
  if ((reg.object_flags & TZ_REG_MULTIVERSION) != 0 && s->filter_state.in_use) {
    int rc = state_select_of_table(s, reg, qualified.c_str(), 1, columns, &version);
    if (rc != 0) return rc;
  }
  // The derived table of a versioned read takes the table's place: its row-id column goes unqualified.
  std::u16string where = (version != nullptr ? u"" : table + u".") + db_sql_quote(reg.rowid_column) + u" = " +
                         std::u16string(id.begin(), id.end());
  // For row 7 the clause compares the quoted row-id column with 7, preceded by the quoted owner
  // and table only when no state select is in play.
  _TZ_Construct construct{1, tables, where.data()};
  _TZ_QueryInfo query{};
  query.column_count = 1;
  query.columns = columns;
  query.construct = &construct;
  query.query_type = 4;
  // Holds the state select until the function returns, because the initialisation and the
  // execution of the auxiliary stream both use it. A null pointer, the unversioned case, is simply
  // not freed.
  std::unique_ptr<_SV_StateSelectInfo, void (*)(_SV_StateSelectInfo*)> held(version, state_select_info_free);
  int rc = DB_stream_init_query_layer(aux, &query, version, nullptr, nullptr);
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  if (rc == 0) rc = DB_stream_describe_sql(aux, nullptr, &count, &defs, nullptr);
  // Exactly one shape column must come back, since the code below reads values[0] as a shape
  // without looking at its type again.
  if (rc == 0 && (count != 1 || !is_shape_type(defs[0].type))) rc = TZE_INVALID_SPATIAL_COLUMN;
  _TZ_RowPointers row{count, defs, nullptr, nullptr};
  if (rc == 0) rc = TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT);
  if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
  // From here the steps run as a chain: each one is skipped once rc is set, so the cleanup at the
  // end runs for success and failure alike.
  if (rc == 0) rc = DB_stream_execute_query(aux, -1, 0, version, row.values);
  int32_t fetched_id = 0;
  if (rc == 0) rc = DB_stream_fetch_row(aux, 0, row.values, row.indicators, nullptr, &fetched_id);
  // No such row and a row whose shape is not a value end alike: either way there is no feature to
  // filter with.
  if (rc == TZE_FINISHED || (rc == 0 && row.indicators[0] != TZ_IND_VALUE)) rc = TZE_NO_FEATURES;
  if (rc == 0) {
    _SM_PinfoRecord* pinfo = s->owner->pinfo;
    if (pinfo != nullptr) pinfo->rcount++;
    // The filter gets its own shape, in system units of the layer's reference, which it takes a copy of.
    const auto* fetched = static_cast<const HxShape*>(row.values[0]);
    const auto* cr = static_cast<const HxCoordRef*>(layer->coordref);
    HxShape* shape = nullptr;
    rc = HxShapeCreate(cr, &shape) == 0 ? 0 : TZE_OUT_OF_SVMEM;
    // The fetched shape lives in the row areas freed below, so its compressed bytes are copied
    // into the new shape and expanded there. A size of 0 skips the copy.
    if (rc == 0) rc = TZS_comp_feature_alloc_by_size(shape, 0, fetched->comp.size);
    if (rc == 0) {
      if (fetched->comp.size > 0) std::memcpy(shape->comp.data, fetched->comp.data, size_t(fetched->comp.size));
      shape->entity = fetched->entity;
      rc = TZS_feature_uncompress(1, shape, cr);
    }
    if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
    if (rc == 0) {
      *out = shape;
    } else {
      HxShapeFree(shape);
    }
  }
  // The row areas go before the descriptions, because row still points at defs. Closing the
  // auxiliary stream instead of freeing it lets S_resolve_id_filters use it again for the next
  // row-id filter.
  TZS_free_row_pointers(&row);
  std::free(defs);
  DB_stream_close(aux, 0, 0);
  return rc;
}

}  // namespace

extern "C" {

// Drops what belongs to the columns and the row in progress but leaves the parameters alone. That
// is why a query set-up can call it after stream_set_parameters without losing them;
// stream_release_setup is the one that clears both.
void stream_release_columns(_SV_StreamRecord* s) {
  // The view has to be taken while s->columns is still there, since it carries the descriptions
  // along with the areas to free.
  _TZ_RowPointers row = sv_row_pointers(s);
  TZS_free_row_pointers(&row);
  s->values = nullptr;
  s->indicators = nullptr;
  std::free(s->columns);
  s->columns = nullptr;
  s->column_count = 0;
  std::free(s->column_layers);
  s->column_layers = nullptr;
  std::free(s->client_narrowed);
  s->client_narrowed = nullptr;
  std::free(s->filter_hits);
  s->filter_hits = nullptr;
  s->filter_hit_count = 0;
  TZS_free_row_bytes(&s->row_bytes);
  s->row_in_hand = 0;
  s->row_lobs_pending = 0;
  s->lob_column = 0;
  s->lob_column_started = 0;
  s->last_buffer_oob = 0;
  delete s->clob_send;
  s->clob_send = nullptr;
  s->continuation = 0;
  s->query_executed = 0;
  std::free(s->query_log);
  s->query_log = nullptr;
}

void stream_release_setup(_SV_StreamRecord* s) {
  // A raster query's loader reads the stream's database stream: it stops before a set-up changes it.
  if (s->raster_buffer != nullptr) ServerRasterQuery_stop(static_cast<SV_RasterBufferRecord*>(s->raster_buffer->raster));
  stream_release_columns(s);
  // The database stream was given these very arrays and reads them at each execution, so it is
  // made to let go of them before they are freed.
  if (s->param_count > 0 && s->db_stream != nullptr) {
    DB_stream_set_parameter_info(s->db_stream, 0, nullptr, 0);
    DB_stream_set_parameter_data(s->db_stream, nullptr, nullptr);
  }
  // Built from param_descriptions and param_count, so it must come before both are cleared; the
  // values could not be freed by type afterwards.
  std::vector<_TZ_ParamInfo> params = sv_param_infos(s);
  TZS_free_parameter_pointers(static_cast<int16_t>(params.size()), params.data(), s->param_values);
  s->param_values = nullptr;
  std::free(s->param_indicators);
  s->param_indicators = nullptr;
  std::free(s->param_descriptions);
  s->param_descriptions = nullptr;
  s->param_count = 0;
  s->params_read = 0;
}

// Needs the row areas and the column layers, so it runs after take_columns; without either it does
// nothing and succeeds. A shape that already has a record keeps it, so a repeated call allocates
// nothing twice.
int stream_annotation_records(_SV_StreamRecord* s) {
  if (s->column_layers == nullptr || s->values == nullptr) return 0;
  for (int i = 0; i < s->column_count; ++i) {
    const _DB_LayerRecord* layer = s->column_layers[i];
    if (layer == nullptr || (layer->eflags & kLayerAnnotation) == 0 || !is_shape_type(s->columns[i].type)) continue;
    auto* shape = static_cast<HxShape*>(s->values[i]);
    if (shape == nullptr || shape->annotation != nullptr) continue;
    shape->annotation = std::calloc(1, HX_ANNOTATION_SIZE);
    if (shape->annotation == nullptr) return TZE_OUT_OF_SVMEM;
  }
  return 0;
}

// Clears the whole previous set-up, columns included, so it has to run before init_query and not
// after it. A query without parameters still gets that clearing and returns 0.
int stream_set_parameters(_SV_StreamRecord* s, const _TZ_QueryInfo* q) {
  stream_release_setup(s);
  if (q == nullptr || q->param_count <= 0 || q->params == nullptr) return 0;
  auto* pairs = static_cast<_DB_ParamPair*>(std::calloc(size_t(q->param_count), sizeof(_DB_ParamPair)));
  if (pairs == nullptr) return TZE_OUT_OF_SVMEM;
  for (int i = 0; i < q->param_count; ++i) pairs[i] = {q->params[i].type, q->params[i].size};
  void** values = nullptr;
  auto* indicators = static_cast<int16_t*>(std::calloc(size_t(q->param_count), sizeof(int16_t)));
  // The value areas are only tried once the indicators exist. On failure nothing has been handed
  // to the stream yet, so the local arrays are freed here.
  int rc = indicators == nullptr ? TZE_OUT_OF_SVMEM : TZS_allocate_parameter_pointers(q->param_count, q->params, &values);
  if (rc != 0) {
    std::free(pairs);
    std::free(indicators);
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  }
  for (int i = 0; i < q->param_count; ++i) indicators[i] = TZ_IND_VALUE;
  // Ownership passes to the stream here. If one of the two database calls below fails, the arrays
  // stay in place until the next stream_release_setup.
  s->param_count = q->param_count;
  s->param_descriptions = pairs;
  s->param_values = values;
  s->param_indicators = indicators;
  s->params_read = 0;
  rc = DB_stream_set_parameter_info(s->db_stream, q->param_count, pairs, 0);
  // The database stream reads the values at every execution, from the areas each execute fills.
  if (rc == 0) rc = DB_stream_set_parameter_data(s->db_stream, values, indicators);
  return rc;
}

// The log file's record in the state select, whose clause restricts the log's table to it.
int state_select_take_log(_SV_StreamRecord* s, const _TZ_LogInfo* log) {
  // No log, or no state select to put it in, is a success with nothing to do.
  if (log == nullptr || s->state_select == nullptr) return 0;
  auto* copy = static_cast<_TZ_LogInfo*>(std::malloc(sizeof(_TZ_LogInfo)));
  if (copy == nullptr) {
    // The state select is freed here on failure, which is why S_init_layer_or_logfile_query
    // returns this error without freeing it again.
    state_select_free(s);
    return TZE_OUT_OF_SVMEM;
  }
  *copy = *log;
  // The state select gets a copy of its own, apart from s->query_log, which stream_release_columns
  // frees separately.
  s->state_select->logfile = copy;
  return 0;
}

int S_init_state_select(_SV_StreamRecord* s, const _TZ_QueryInfo* q, const _TZ_LogInfo* log) {
  s->filter_analysis.no_rows = 0;
  const _TZ_Construct* c = q->construct;
  int rc = state_select_initialize(s, c != nullptr ? c->table_count : 0, c != nullptr ? c->tables : nullptr,
                                   q->column_count, q->columns, 0);
  if (rc != 0) return rc;
  // The table is looked up only for a single-table query without a filter state; the state
  // select's own lookup covers the other single-table case.
  if (c != nullptr && c->table_count == 1 && !s->filter_state.in_use) {
    _TZ_Registration reg;
    rc = keep_table_registration(s, c->tables[0], &reg);
  }
  if (rc == 0) rc = state_select_take_log(s, log);
  return rc;
}

// Builds the state select, then the SQL, then describes the columns, corrects their types, narrows
// them for old clients and makes buffers and row areas. The order matters because each step uses
// the result of the one before. Once the state select exists, a failure frees it before returning.
int S_init_layer_or_logfile_query(_SV_StreamRecord* s, const _TZ_QueryInfo* q, _TZ_LogInfo* log,
                                  _DB_LayerRecord* layer) {
  srvr_info* server = s->owner;
  // A verdict left from earlier filters would empty this query: in the database test id > 6 over
  // the rows 1 to 9 gives 3 rows with the flag at 0 and none with it at 1. Filters that are to
  // count must therefore be analysed after this point.
  s->filter_analysis.no_rows = 0;
  stream_release_columns(s);
  const _TZ_Construct* c = q->construct;
  const int32_t table_count = c != nullptr ? c->table_count : 0;
  int rc = state_select_initialize(s, table_count, c != nullptr ? c->tables : nullptr, q->column_count, q->columns, 0);
  if (rc != 0) return rc;
  if (table_count == 1) {
    // With a filter state in use the state select looked every table up already.
    _TZ_Registration reg;
    if (!s->filter_state.in_use && (rc = keep_table_registration(s, c->tables[0], &reg)) != 0) {
      state_select_free(s);
      return rc;
    }
    // Read back from the stream because the lookup above is skipped when a filter state is in use,
    // which leaves the local record unfilled.
    reg = stream_registration(s);
    if (reg.registration_id != 0) DB_row_lock_set_reginfo(s->db_stream, &reg);
  }
  if (log != nullptr) {
    // The caller's record is a local of query_logfile, so the stream keeps its own copy for as
    // long as the query lasts.
    s->query_log = static_cast<_TZ_LogInfo*>(std::malloc(sizeof(_TZ_LogInfo)));
    if (s->query_log == nullptr) {
      state_select_free(s);
      return TZE_OUT_OF_SVMEM;
    }
    *s->query_log = *log;
  }
  if ((rc = state_select_take_log(s, log)) != 0) return rc;
  // Without a log, query_log is null here, since stream_release_columns cleared it above.
  rc = DB_stream_init_query_layer(s->db_stream, q, s->state_select, s->query_log, layer);
  if (rc != 0) {
    DB_stream_close(s->db_stream, 0, 0);
    state_select_free(s);
    return rc;
  }
  const _TZ_Registration reg = stream_registration(s);
  // The stored registration is trusted to describe the query only when there is exactly one table;
  // for a join it may not belong to this query at all.
  const bool registered = table_count == 1 && reg.registration_id != 0;
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  rc = DB_stream_describe_sql(s->db_stream, registered ? &reg : nullptr, &count, &defs, &s->column_layers);
  // The server describes some registered kinds by their storage (a UUID as text): the registry's type holds,
  // as far as the fetch can deliver it.
  if (rc == 0 && server->registry != nullptr) {
    rc = registered_columns_fix_describe(server->registry, q, count, defs);
    if (rc == 0) DB_stream_take_column_types(s->db_stream, count, defs);
  }
  if (rc != 0) {
    // The stream has not taken the descriptions yet, so they are freed here and not by
    // stream_release_columns.
    std::free(defs);
    state_select_free(s);
    return rc;
  }
  // Must follow DB_stream_take_column_types: the database stream has to learn the wide types it
  // fetches, while only the descriptions kept for the client are narrowed.
  if (server->client_release < kRelease64BitTypes) rc = narrow_for_client(s, count, defs);
  if (rc == 0) rc = stream_get_buffers(s, SV_BUFFERS_SEND);
  if (rc == 0) rc = take_columns(s, count, defs);
  if (rc == 0) rc = stream_annotation_records(s);
  if (rc != 0) {
    state_select_free(s);
    return rc;
  }
  s->operation_mode = 3;
  return DB_stream_set_operation_mode(s->db_stream, 3);
}

int init_query(_SV_StreamRecord* s, const _TZ_QueryInfo* q) {
  int rc = S_init_layer_or_logfile_query(s, q, nullptr, nullptr);
  s->query_by_session = 1;
  return rc;
}

// Finds the log by name, works out which layer it belongs to, opens it for reading and sets the
// query up over it. The open descriptor stays with the stream in own_log_file, and a failed set-up
// closes it again and puts -1 there.
int query_logfile(_SV_StreamRecord* s, const _TZ_QueryInfo* q) {
  srvr_info* server = s->owner;
  _DB_InstanceRecord* conn = server->conn;
  _TZ_LogInfo log{};
  int rc = q->logfile_name != nullptr ? DB_log_get_by_name(conn, q->logfile_name, &log) : TZE_LOG_NOEXIST;
  if (rc != 0) {
    set_stream_error(s, rc, errno);
    return rc;
  }
  _DB_LayerRecord* layer = nullptr;
  // A log of a layer names it by id, and failing to find that layer is an error. A log of a table
  // is tried as a layer by its target name; when one is found, its spatial column and id are added
  // to the record.
  if ((log.flags & TZ_LOG_LAYER) != 0) {
    rc = DB_layer_get_info(conn, s->db_stream, log.layer_id, &layer);
    if (rc != 0) {
      if (s->own_log_file > 0) DB_log_close(conn, s->own_log_file);
      s->own_log_file = -1;
      return rc;
    }
  } else if (DB_layer_get_info_by_table_name(conn, s->db_stream, log.target, nullptr, server->user_name, &layer) ==
             0) {
    TZS_wstrncpy(log.column_name, layer->spatial_column, TZ_LOGCOLUMN_LEN - 1);
    log.layer_id = layer->layer_id;
  } else {
    // A table without a layer is a normal case: the query goes on with no layer.
    layer = nullptr;
  }
  int descriptor = 0;
  rc = DB_log_open(conn, &log, TZ_LOG_READ, &descriptor);
  if (rc != 0) {
    set_stream_error(s, rc, errno);
    return rc;
  }
  s->own_log_file = descriptor;
  // The open descriptor must already be in own_log_file for later calls: set_spatial_constraints
  // looks at it to decide whether filters are analysed.
  rc = S_init_layer_or_logfile_query(s, q, &log, layer);
  if (rc != 0) {
    DB_log_close(conn, s->own_log_file);
    s->own_log_file = -1;
  }
  return rc;
}

int set_logfile(_SV_StreamRecord* s, int32_t descriptor, int32_t mode) {
  // The database stream is asked first, and the stream's own fields change only when it agrees, so
  // a failure leaves the previous log and mode recorded.
  int rc = DB_stream_set_auto_log(s->db_stream, descriptor);
  if (rc != 0) {
    DB_stream_get_xerr(s->db_stream, &s->xerr);
    // The database's error details are kept, but the code is set to the one returned, so the
    // record and the answer agree.
    s->xerr.code = rc;
    return rc;
  }
  s->auto_log_file = descriptor;
  s->auto_log_mode = mode;
  return 0;
}

int prepare_sql(_SV_StreamRecord* s, const char16_t* sql) {
  stream_release_setup(s);
  return sv_prepare_statement(s, sql);
}

// Releases nothing itself: take_columns overwrites the column pointers, so a caller must have
// released the old ones first, as prepare_sql does.
int sv_prepare_statement(_SV_StreamRecord* s, const char16_t* sql) {
  srvr_info* server = s->owner;
  s->query_by_session = 0;
  int rc = DB_trans_defwr_start(server->conn);
  if (rc == 0) rc = DB_stream_prepare_sql(s->db_stream, sql, 0);
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  if (rc == 0) {
    rc = DB_stream_describe_sql(s->db_stream, nullptr, &count, &defs, nullptr);
    // A statement that returns nothing is set up as well: its execute runs and commits it.
    if (rc == TZE_NOT_SELECT) {
      rc = 0;
      // With a count of 0 the shape check below has nothing to look at and take_columns makes no
      // row areas.
      count = 0;
    }
  }
  for (int16_t i = 0; rc == 0 && i < count; ++i) {
    // One shape column anywhere refuses the whole statement; the loop ends at the first one
    // because rc is part of its condition.
    if (is_shape_type(defs[i].type)) rc = TZE_SHAPE_IN_FREE_SQL;
  }
  if (rc != 0) {
    std::free(defs);
    return rc;
  }
  rc = stream_get_buffers(s, SV_BUFFERS_SEND);
  if (rc == 0) rc = take_columns(s, count, defs);
  if (rc != 0) return rc;
  s->operation_mode = 3;
  s->query_by_session = 1;
  return 0;
}

void free_filters(_SV_StreamRecord* s) {
  TZS_free_filter_array(s->filter_count, s->filters);
  s->filters = nullptr;
  s->filter_count = 0;
}

// Turns each row-id filter in place into a shape filter, reading the row through one auxiliary
// stream that is opened at the first such filter and shared by the rest. The stream's own database
// stream keeps its set-up meanwhile. Filters of other types pass through unchanged, and without
// row-id filters nothing is opened.
int S_resolve_id_filters(_SV_StreamRecord* s, int16_t count, _TZ_SpatialFilter* filters) {
  srvr_info* server = s->owner;
  _DB_StreamRecord* aux = nullptr;
  int rc = 0;
  bool checked = false;  // the filter state locked and its access checked
  for (int16_t i = 0; rc == 0 && i < count; ++i) {
    _TZ_SpatialFilter& f = filters[i];
    if (f.filter_type != TZ_FILTER_ROW_ID) continue;
    if (aux == nullptr) {
      char tag[32];
      std::snprintf(tag, sizeof tag, "%d_%d", server->tze_id, server->next_stream_id);
      _DB_StreamCaller caller{server->user_name, tag};
      int spec[DB_STREAM_SPEC_LEN];
      std::memcpy(spec, server->stream_spec, sizeof spec);
      rc = DB_stream_init(&aux, server->conn, &caller, spec);
      if (rc != 0) break;
    }
    _DB_LayerRecord* layer = nullptr;
    rc = DB_layer_get_info_by_table_name(server->conn, aux, f.table, f.column, server->user_name, &layer);
    _TZ_Registration reg;
    if (rc == 0) rc = registration_of(s, f.table, &reg);
    if (rc == 0 && (reg.object_flags & TZ_REG_ROWID_SYSTEM) == 0) rc = TZE_NO_PERMISSIONS;
    // The filter state is locked and checked once for all filters: after a success, checked keeps
    // later multiversioned tables from repeating it.
    if (rc == 0 && (reg.object_flags & TZ_REG_MULTIVERSION) != 0 && !checked) {
      rc = stream_lock_filter_state(s);
      if (rc == 0) rc = user_state_read_access(s);
      checked = rc == 0;
    }
    HxShape* shape = nullptr;
    if (rc == 0) rc = read_filter_row(s, aux, layer, reg, f.row_id, &shape);
    if (rc == 0) {
      // A shape the filter already carried is freed before the resolved one takes its place, and
      // the changed type makes the later steps treat it like a shape the client sent.
      HxShapeFree(f.shape);
      f.shape = shape;
      f.filter_type = TZ_FILTER_SHAPE;
    }
  }
  if (aux != nullptr) {
    DB_stream_free(aux);
    std::free(aux);
  }
  // The lock taken here is given back only when no state select exists; with one in place the lock
  // is left as it is.
  if (rc != 0 && checked && s->state_select == nullptr) stream_unlock_filter_state(s);
  return rc;
}

// On success the stream owns the filters; on any failure they remain the caller's to free. The
// array passed in must not be the stream's present one, because that is freed before the new one
// is stored.
int set_spatial_constraints(_SV_StreamRecord* s, int16_t search_method, int16_t count,
                            _TZ_SpatialFilter* filters) {
  srvr_info* server = s->owner;
  // Both method checks come before any work, so a search method of 4 or an unknown filter method
  // leaves the filters already set in force.
  if (search_method < 1 || search_method > 3) return TZE_INVALID_SEARCH_METHOD;
  for (int16_t i = 0; i < count; ++i) {
    if (!HxSearchMethodKnown(filters[i].method)) return TZE_INVALID_SEARCH_METHOD;
  }
  // Comes first because the steps below work on f.shape, which a row-id filter does not have until
  // it is resolved.
  int rc = S_resolve_id_filters(s, count, filters);
  for (int16_t i = 0; rc == 0 && i < count; ++i) {
    HxShape* shape = filters[i].shape;
    if (shape == nullptr || (shape->flags & HX_SHAPE_UNVERIFIED) == 0) continue;
    rc = TZS_map_shape_error_to_tze(HxsShapeVerify(shape));
    if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
    shape->flags &= ~HX_SHAPE_UNVERIFIED;
  }
  // One grid size serves the whole analysis: when several filters name gridded layers, the last
  // one's size is used, and 0 means none was found.
  int64_t grid = 0;
  for (int16_t i = 0; rc == 0 && i < count; ++i) {
    _TZ_SpatialFilter& f = filters[i];
    rc = TZS_map_shape_error_to_tze(HxsNvelop(f.shape));
    // A filter that names no table has no layer to compare with, so the grid and reference checks
    // do not apply to it.
    if (rc != 0 || f.table[0] == 0) continue;
    _DB_LayerRecord* layer = nullptr;
    rc = DB_layer_get_info_by_table_name(server->conn, s->db_stream, f.table, f.column, server->user_name, &layer);
    if (rc != 0) break;
    // Layers indexed by the database have no grid; a grid index gives its first grid size in system units.
    if ((layer->eflags & DB_LAYER_DBMS_GEOMETRY) == 0 && layer->grid_sizes[0] > 0) {
      const auto* cr = static_cast<const HxCoordRef*>(layer->coordref);
      // The conversion works on coordinates, not lengths, so the false x is added to cancel its
      // offset: a grid size of 10 with a false x of -400 goes in as -390, ten units from the
      // origin.
      const double plane[4] = {layer->grid_sizes[0] + cr->falsex, 0, 0, 0};
      int64_t system[4] = {0, 0, 0, 0};
      HxsValueToSystem(cr->falsex, cr->falsey, cr->xyunits, cr->xyunits, cr->xyround, cr->xyhalfsu, plane, system);
      grid = system[0];
    }
    // Filter and layer must share one reference, since the analysis and the layer's grid are both
    // expressed in its system units.
    if (!HxCoordRefIsEqual(static_cast<const HxCoordRef*>(layer->coordref), f.shape->coordref)) {
      rc = TZE_COORDREF_MISMATCH;
    }
  }
  if (rc == 0) {
    // With search method 1, or over a log file, the filters are not analysed and the reset
    // analysis carries no envelope.
    if (search_method == 1 || s->own_log_file > 0) {
      TZS_reset_filter_analysis(&s->filter_analysis);
    } else {
      rc = TZS_analyze_filters(count, filters, grid, &s->filter_analysis);
      // Filters that cannot be analysed are acceptable only for method 3, which then runs without
      // the analysis; for method 2 the code goes back as an error.
      if (rc == TZE_FILTERS_NOT_ANALYSABLE && search_method == 3) rc = 0;
    }
  }
  if (rc == 0) {
    // The lower corner lies above the upper one, an envelope no real shape can have, which marks
    // that no bounds are set.
    const int64_t unset[4] = {INT64_MAX, INT64_MAX, 0, 0};
    const bool bounded = (s->filter_analysis.flags & TZ_ANALYSIS_ENVELOPE_SET) != 0;
    rc = DB_stream_set_spatial_constraints(s->db_stream, count, filters,
                                           bounded ? s->filter_analysis.envelope : unset, s->search_order != 0);
  }
  if (rc != 0) {
    // The database stream must not keep filters its caller is about to free.
    const int64_t unset[4] = {INT64_MAX, INT64_MAX, 0, 0};
    DB_stream_set_spatial_constraints(s->db_stream, 0, nullptr, unset, 0);
    TZS_reset_filter_analysis(&s->filter_analysis);
    // The earlier filters go as well, so after a failure at this stage the stream has none, rather
    // than the previous set.
    free_filters(s);
    return rc;
  }
  // The old filters are freed only now, after the database stream has been given the new array and
  // no longer needs them.
  free_filters(s);
  s->filter_count = count;
  s->filters = filters;
  return 0;
}

}  // extern "C"

// Only a view: it shares the stream's arrays and owns nothing, so freeing through it means the
// stream's own pointers must be cleared afterwards, as stream_release_columns does.
_TZ_RowPointers sv_row_pointers(_SV_StreamRecord* s) {
  return _TZ_RowPointers{s->column_count, s->columns, s->values, s->indicators};
}

// Copies the type and size of each parameter, so the result stays usable after param_descriptions
// is freed. A count of 0 or less gives an empty list.
std::vector<_TZ_ParamInfo> sv_param_infos(const _SV_StreamRecord* s) {
  std::vector<_TZ_ParamInfo> v;
  v.reserve(size_t(s->param_count > 0 ? s->param_count : 0));
  for (int i = 0; i < s->param_count; ++i) v.push_back({s->param_descriptions[i].type, s->param_descriptions[i].size});
  return v;
}
