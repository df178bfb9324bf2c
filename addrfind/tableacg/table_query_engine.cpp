// table_query_engine.cpp: TzeQueryEngine: queries, prepared clauses, spatial selects, deletes and buffered inserts
// over the client library, read into and written from one engine Row.
#include "tableacg/table_query_engine.h"

#include <cstring>
#include <string>
#include <vector>

#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "placecore/le_packages.h"
#include "server/plugin_api.h"
#include "tze/tze_client_info.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_filters.h"
#include "tze/tze_location.h"
#include "tze/tze_string.h"

namespace {

// The client's search method that prefilters through the spatial index where it can and tests every row where it
// cannot.
constexpr int16_t kOptimize = 3;
// IRow_get_string_value takes the buffer size as an int16_t, and this is the largest value that
// type holds.
constexpr int kMaxStringRequest = 32767;

// An interface pointer points at its own vtable slot inside the engine, so each of these five
// steps back from a different slot. The index must agree with the order of the vtable fields in
// TzeQueryEngine, the AF_FORWARDERS indexes and kInterfaces; a mismatch would yield a wrong object
// address.
TzeQueryEngine* Q(IQueryEngine* self) { return addrfind::object_of<TzeQueryEngine, 0>(self); }
TzeQueryEngine* D(IDynamicQE* self) { return addrfind::object_of<TzeQueryEngine, 1>(self); }
TzeQueryEngine* R(IReverseQE* self) { return addrfind::object_of<TzeQueryEngine, 2>(self); }
TzeQueryEngine* X(IDeleteRecords* self) { return addrfind::object_of<TzeQueryEngine, 3>(self); }
TzeQueryEngine* V(IVersionCtl* self) { return addrfind::object_of<TzeQueryEngine, 4>(self); }

// Element destructor of the clause list; dq_register_clause also calls it directly for a clause
// that did not get into the list.
void free_clause(void* element, int) {
  auto* c = static_cast<DynClause*>(element);
  if (c == nullptr) return;
  TZ_stream_free(c->stream);
  std::free(c->clause_id);
  std::free(c);
}

// The stream and its where text come and go together: select_spatial compares the text whenever
// the stream is there, so one without the other would make it read a null string.
void free_spatial(TzeQueryEngine* e) {
  TZ_stream_free(e->spatial_stream);
  e->spatial_stream = nullptr;
  std::free(e->spatial_where);
  e->spatial_where = nullptr;
  e->spatial_current = 0;
}

// Takes the engine back to the state before init. It runs at the start of qe_init and at the last
// release, so it has to cope with an engine that was set up only in part. The connection is
// borrowed and therefore not freed here.
void clean_up(TzeQueryEngine* e) {
  TZ_stream_free(e->stream);
  e->stream = nullptr;
  free_spatial(e);
  TZ_queryinfo_free(e->query_info);
  e->query_info = nullptr;
  LE_coordref_free(e->coordref);
  e->coordref = nullptr;
  addrfind::release(e->tze_row);
  addrfind::release(e->row);
  // The layout belonged to the row just released; with the flag still set, bind_row would bind a
  // new row that had not been laid out.
  e->row_laid_out = 0;
  ListDelete(e->dynamic_clauses);
  e->dynamic_clauses = nullptr;
  // curr_clause points at an element of the list freed above, so it must not outlive it.
  e->curr_clause = nullptr;
  std::free(e->shape_table);
  std::free(e->shape_column);
  e->shape_table = e->shape_column = nullptr;
  e->shape_type = e->is_3d = e->is_measured = 0;
}

// Stores the instance's connection in the engine without taking ownership. On failure the previous
// pointer stays as it was.
int take_connection(TzeQueryEngine* e, LE_INSTANCE* instance) {
  void* value = nullptr;
  int rc = LE_get_instance_attr(instance, &LE_ENV_CONNECTION, &value);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_instance_attr(LE_ENV_CONNECTION)");
  if (value == nullptr) return LE_FAIL(-1, "connection != NULL");
  e->connection = static_cast<TZ_CONNECTION*>(value);
  return 0;
}

// A stream of the engine's connection reading the engine's state.
int new_stream(TzeQueryEngine* e, TZ_STREAM** stream) {
  int rc = TZ_stream_create(e->connection, stream);
  if (rc != 0) return LE_check_error(e->connection, nullptr, rc, "TZ_stream_create");
  // State 0 is the server's "no state set": the stream then reads as the session does.
  if (e->state_id != 0) {
    // The state goes onto the stream before any query does, so what is queried on it afterwards
    // reads at that state.
    rc = TZ_stream_set_state64(*stream, e->state_id, 0, TZ_STATE_DIFF_NOCHECK);
    if (rc != 0) return LE_check_error(e->connection, *stream, rc, "TZ_stream_set_state64");
  }
  return 0;
}

// The engine's own stream is made at first use and then shared by plain selects, inserts and
// deletes until close, or until a change of connection or state drops it.
int ensure_stream(TzeQueryEngine* e) { return e->stream != nullptr ? 0 : new_stream(e, &e->stream); }

// Lays the row out once, from the first stream that reaches here, and then ties it to the given
// stream. Later streams reuse that layout, which works because their columns come from the same
// query_info. With as_input the row receives fetched values; without it the row supplies the
// values of an insert.
int bind_row(TzeQueryEngine* e, TZ_STREAM* stream, bool as_input) {
  // qe_describe tests the same flag, since the row has no fields to describe before this point.
  if (!e->row_laid_out) {
    int rc = ITzeRow_init_on_stream(e->tze_row, e->le_instance, stream);
    if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_init_on_stream(row, instance, stream)");
    e->row_laid_out = 1;
  }
  int rc = as_input ? ITzeRow_bind_to_stream_as_input(e->tze_row, stream)
                    : ITzeRow_bind_to_stream_as_output(e->tze_row, stream);
  return rc != 0 ? LE_FAIL_CALL(rc, "bind the row to the stream") : 0;
}

// The bare name after the last '.' and the text before it.
std::string after_dot(const std::string& s) {
  // "OWNER.ROADS.NAME" gives "NAME"; a name without a dot comes back whole.
  const size_t dot = s.rfind('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

// The layer of a shape column: its coordinate reference into coordref, its shape type and dimensions.
int read_layer(TZ_CONNECTION* connection, const char* table, const char* column, LE_COORDREF* coordref,
               int32_t* shape_type, int32_t* is_3d, int32_t* is_measured) {
  // The calls below form a chain in which the first failure skips the rest, so there is one place
  // that reports and one that frees the layer record.
  _DB_LayerRecord* layer = nullptr;
  void* native = nullptr;
  int32_t mask = 0;
  int rc = TZ_layerinfo_create(&layer);
  if (rc == 0) rc = TZ_layer_get_info(connection, table, column, layer);
  // The native handle lets the client library write straight into the caller's coordref, so there
  // is nothing to copy back afterwards.
  if (rc == 0) rc = LE_coordref_get_native_handle(coordref, &native);
  if (rc == 0) rc = TZ_layerinfo_get_coordref(layer, static_cast<HxCoordRef*>(native));
  if (rc == 0) rc = TZ_layerinfo_get_shape_types(layer, &mask);
  // A layer may allow several shape types but one answer is wanted, so the bits are tested in a
  // fixed order: 0x10, 0x4, 0x8, 0x2. A mask of 0x12 gives 8, 0x0C gives 2, and a mask with none
  // of the four gives 0.
  if (rc == 0) {
    *shape_type = (mask & 0x10) ? 8 : (mask & 0x4) ? 2 : (mask & 0x8) ? 4 : (mask & 0x2) ? 1 : 0;
    // This bit is added to the type rather than replacing it: a mask of 0x40010 gives 0x108.
    if (mask & 0x40000) *shape_type |= 0x100;
    *is_3d = TZ_layerinfo_is_3D(layer);
    *is_measured = TZ_layerinfo_is_measured(layer);
  } else {
    // The shape type and dimension outputs keep their earlier values on this path.
    rc = LE_check_error(connection, nullptr, rc, "the shape column's layer");
  }
  TZ_layerinfo_free(layer);
  return rc;
}

// Checks the qualified columns against the descriptions of their tables and, on the same pass,
// records the first shape column with its layer's properties. A column with no qualifier, or with
// one that matches none of the tables, passes unchecked here.
int validate_columns(TzeQueryEngine* e) {
  int32_t nt = 0, nc = 0;
  char** tables = nullptr;
  char** columns = nullptr;
  int rc = TZ_queryinfo_get_tables(e->query_info, &nt, &tables);
  if (rc == 0) rc = TZ_queryinfo_get_columns(e->query_info, &nc, &columns);
  if (rc != 0) rc = LE_FAIL_CALL(rc, "TZ_queryinfo_get_tables / get_columns");
  bool have_shape = false;
  // Tables form the outer loop so that each is described once however many columns it has. It also
  // means the first shape column is the first in table order, then in column order.
  for (int32_t t = 0; rc == 0 && t < nt; ++t) {
    int32_t n = 0;
    _DB_ColumnDefinition* wide = nullptr;
    if (TZ_table_describe(e->connection, tables[t], &n, &wide) != 0) {
      rc = LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_TABLE, "TZ_table_describe(connection, table)", tables[t]);
      break;
    }
    std::vector<TZ_COLUMN_DEF> defs(static_cast<size_t>(n > 0 ? n : 0));
    // The narrow copies in defs are what the checks below use, so the library's array can be freed
    // right after this loop.
    for (int32_t i = 0; i < n; ++i) TZS_column_def_to_narrow(&wide[i], &defs[static_cast<size_t>(i)]);
    TZ_table_free_descriptions(wide);
    for (int32_t c = 0; rc == 0 && c < nc; ++c) {
      const std::string name = columns[c];
      const size_t dot = name.rfind('.');
      // The split is at the last dot, so "OWNER.ROADS.NAME" is matched to the table "OWNER.ROADS".
      // Case is ignored in the comparison.
      if (dot == std::string::npos || STRICMP(name.substr(0, dot).c_str(), tables[t]) != 0) continue;
      char bare[64];
      estrncpy(bare, after_dot(name).c_str(), sizeof bare);
      const TZ_COLUMN_DEF* found = nullptr;
      for (const TZ_COLUMN_DEF& d : defs)
        if (STRICMP(d.column_name, bare) == 0) found = &d;
      // The error carries the full qualified name, which tells the reader which table was meant.
      if (found == nullptr) {
        rc = LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_COLUMN, "column of the reference table", columns[c]);
        break;
      }
      // Further shape columns are still checked for existence, but the engine keeps the properties
      // of one, and the spatial filter is built on that one.
      if (found->tze_type != 8 || have_shape) continue;
      have_shape = true;
      // Both names are copied because the tables array is freed at the end of this function and
      // bare lives for one turn of the loop. clean_up frees the copies.
      e->shape_table = strdup(tables[t]);
      e->shape_column = strdup(bare);
      if (e->shape_table == nullptr || e->shape_column == nullptr) {
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "copies of the shape column's names");
        break;
      }
      rc = read_layer(e->connection, tables[t], bare, e->coordref, &e->shape_type, &e->is_3d, &e->is_measured);
    }
  }
  // The breaks above leave the loops and not the function, so the two name arrays are freed on the
  // error paths as well.
  TZ_queryinfo_free_tables(nt, tables);
  TZ_queryinfo_free_columns(nc, columns);
  return rc;
}

// The one table of the engine (insert and delete): -1 for none or several.
int one_table(TzeQueryEngine* e, std::string* table) {
  int32_t n = 0;
  char** tables = nullptr;
  int rc = TZ_queryinfo_get_tables(e->query_info, &n, &tables);
  if (rc == 0 && n != 1) rc = LE_FAIL(-1, "exactly one table");
  // Copied into the caller's string before the array that holds it is freed.
  if (rc == 0) *table = tables[0];
  TZ_queryinfo_free_tables(n, tables);
  return rc;
}

// ---- IQueryEngine ----

int qe_init(IQueryEngine* self, LE_INSTANCE* instance, int table_count, char** tables, int column_count, char** columns,
            int, LE_PROPERTY**) {
  TzeQueryEngine* e = Q(self);
  // A second init on the same engine starts from nothing. If a later step fails, the parts already
  // made stay in the engine until the next init or the last release frees them. No stream is made
  // here; that waits for the first select, insert or delete.
  clean_up(e);
  e->le_instance = instance;
  int rc = take_connection(e, instance);
  if (rc != 0) return rc;
  void* info = nullptr;
  rc = LE_get_instance_attr(instance, &LE_ENV_SSA_STREAM_INFO, &info);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_instance_attr(LE_ENV_SSA_STREAM_INFO)");
  // Without stream information the state is 0, and new_stream then sets no state on its streams.
  e->state_id = info != nullptr ? static_cast<const SV_SSAStreamInfo*>(info)->state_id : 0;
  rc = TZ_queryinfo_create(&e->query_info);
  if (rc == 0) rc = TZ_queryinfo_set_tables(e->query_info, table_count, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(e->query_info, column_count, columns);
  if (rc != 0) return LE_FAIL_CALL(rc, "the query's tables and columns");
  e->row = NewRow();
  if (e->row == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "NewRow()");
  // A second interface on the same Row object: tze_row binds to streams and row reads and sets
  // values, both on the same data.
  e->tze_row = addrfind::query<ITzeRow>(e->row, &IID_ITzeRow);
  if (e->tze_row == nullptr) return LE_FAIL(-1, "ITzeRow of the row");
  // Must exist before validate_columns, which fills it from the layer of the shape column.
  rc = LE_coordref_create(instance, &e->coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &coordref)");
  rc = validate_columns(e);
  if (rc != 0) return rc;
  e->dynamic_clauses = ListBasicNew(free_clause, nullptr);
  if (e->dynamic_clauses == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "ListBasicNew(clauses)");
  return 0;
}

// A kept engine serves a new call: its connection, and the state of the call's stream information. Streams and
// prepared clauses made on another connection or at another state are dropped; they are made again at first use.
int qe_update_properties(IQueryEngine* self, LE_INSTANCE* instance, int, LE_PROPERTY**) {
  TzeQueryEngine* e = Q(self);
  // Remembered first because take_connection overwrites the field that is compared below.
  TZ_CONNECTION* before = e->connection;
  int rc = take_connection(e, instance);
  if (rc != 0) return rc;
  void* info = nullptr;
  rc = LE_get_instance_attr(instance, &LE_ENV_SSA_STREAM_INFO, &info);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_instance_attr(LE_ENV_SSA_STREAM_INFO)");
  const int64_t state = info != nullptr ? static_cast<const SV_SSAStreamInfo*>(info)->state_id : 0;
  // The usual case for a kept engine: nothing changed, so its streams and the statements queried
  // on them stay in use.
  if (state == e->state_id && e->connection == before) return 0;
  e->state_id = state;
  TZ_stream_free(e->stream);
  e->stream = nullptr;
  free_spatial(e);
  // The list is emptied but kept, so clauses can be registered into it again without another init.
  // The row and its layout stay too, as the tables and columns have not changed.
  if (e->dynamic_clauses != nullptr) ListRemoveAll(e->dynamic_clauses);
  e->curr_clause = nullptr;
  return 0;
}

// The stream that execute and fetch work on.
TZ_STREAM* current_stream(const TzeQueryEngine* e) {
  // A prepared clause comes first, then the spatial stream, then the engine's own stream. The
  // select methods clear the selectors that would outrank their own stream, so the last select
  // decides.
  return e->curr_clause != nullptr ? e->curr_clause->stream : e->spatial_current ? e->spatial_stream : e->stream;
}

// The query of the engine's columns over its tables with where on stream.
int query_on(TzeQueryEngine* e, TZ_STREAM* stream, const char* where) {
  // The where clause is written into the engine's shared query_info, replacing that of the
  // previous select; tables and columns stay as init set them.
  int rc = TZ_queryinfo_set_where_clause(e->query_info, where);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_queryinfo_set_where_clause(query_info, where)");
  rc = TZ_stream_query_with_info(stream, e->query_info);
  return rc != 0 ? LE_check_error(e->connection, stream, rc, "TZ_stream_query_with_info") : 0;
}

// Sets up a query on the engine's own stream without running it: the caller must call execute and
// then fetch. A null where is passed on as it is.
int select_where(TzeQueryEngine* e, const char* where) {
  if (e->query_info == nullptr) return LE_FAIL(-1, "engine initialised");
  e->curr_clause = nullptr;
  e->spatial_current = 0;
  e->inserting = 0;
  int rc = ensure_stream(e);
  if (rc == 0) rc = query_on(e, e->stream, where);
  // Bound again at each select because an insert may have bound the row to this same stream in the
  // other direction.
  return rc != 0 ? rc : bind_row(e, e->stream, true);
}

// A spatial select: the kept stream of the same where clause takes the new search shape; another clause gets a
// stream of its own, queried once. Every spatial select of a reverse locate so costs one request and its execute,
// and the session serves the search from the statement it keeps for the stream.
int select_spatial(TzeQueryEngine* e, const char* where, LE_SHAPE* shape, int32_t method) {
  // query_info exists from init onwards, so it serves as the test for an initialised engine.
  if (e->query_info == nullptr) return LE_FAIL(-1, "engine initialised");
  e->curr_clause = nullptr;
  e->spatial_current = 0;
  e->inserting = 0;
  // Null and "" count as the same clause, which also gives strcmp and strdup a real string.
  if (where == nullptr) where = "";
  // The comparison is exact, so two clauses that differ in one literal or in letter case do not
  // share a stream. Reuse pays off when the where text stays constant between calls.
  if (e->spatial_stream == nullptr || std::strcmp(e->spatial_where, where) != 0) {
    free_spatial(e);
    e->spatial_where = strdup(where);
    if (e->spatial_where == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "copy of the spatial select's where clause");
    int rc = new_stream(e, &e->spatial_stream);
    if (rc == 0) rc = query_on(e, e->spatial_stream, where);
    if (rc == 0) rc = bind_row(e, e->spatial_stream, true);
    if (rc != 0) {
      // Drops the where text along with the stream; otherwise the next call with the same clause
      // would take the half-prepared stream for a ready one.
      free_spatial(e);
      return rc;
    }
  }
  {
    // Built on each call, for a new stream and a kept one alike, because the search shape and
    // method can change while the where clause does not.
    _TZ_SpatialFilter filter{};
    // The filter names the shape column that validate_columns recorded; both names are empty when
    // the query has none.
    TZS_wastrncpy(filter.table, e->shape_table != nullptr ? e->shape_table : "", 0, TZ_FILTER_TABLE_LEN);
    TZS_wastrncpy(filter.column, e->shape_column != nullptr ? e->shape_column : "", 0, TZ_FILTER_COLUMN_LEN);
    filter.filter_type = TZ_FILTER_SHAPE;
    void* native = nullptr;
    int rc = LE_shape_get_native_handle(shape, &native);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_native_handle(shape, &native)");
    filter.shape = static_cast<HxShape*>(native);
    filter.method = method;
    filter.truth = 1;
    rc = TZ_stream_set_spatial_constraints(e->spatial_stream, kOptimize, 0, 1, &filter);
    if (rc != 0) return LE_check_error(e->connection, e->spatial_stream, rc, "TZ_stream_set_spatial_constraints");
  }
  // Set last, so a select that failed on the way does not leave execute and fetch working on a
  // stream without its search shape.
  e->spatial_current = 1;
  return 0;
}

int qe_select(IQueryEngine* self, const char* where) { return select_where(Q(self), where); }

// Prepares the engine's stream for inserting into its single table. The caller then repeats
// set_value and execute for each row and ends with close, which writes what is still buffered.
int qe_insert(IQueryEngine* self) {
  TzeQueryEngine* e = Q(self);
  if (e->query_info == nullptr) return LE_FAIL(-1, "engine initialised");
  int rc = ensure_stream(e);
  if (rc != 0) return rc;
  e->curr_clause = nullptr;
  std::string table;
  rc = one_table(e, &table);
  if (rc != 0) return rc;
  int32_t n = 0;
  char** columns = nullptr;
  // The columns go to the insert in the order given to init, which is also the order of the column
  // numbers in set_value.
  rc = TZ_queryinfo_get_columns(e->query_info, &n, &columns);
  if (rc == 0) rc = TZ_stream_insert_table(e->stream, table.c_str(), static_cast<int16_t>(n), columns);
  if (rc != 0) rc = LE_check_error(e->connection, e->stream, rc, "TZ_stream_insert_table");
  if (rc == 0) {
    // Turns on buffered writing, so an execute that succeeds does not yet prove that the row
    // reached the table; the flush in qe_close reports late failures.
    rc = TZ_stream_set_write_mode(e->stream, 1);
    if (rc != 0) rc = LE_check_error(e->connection, e->stream, rc, "TZ_stream_set_write_mode");
  }
  TZ_queryinfo_free_columns(n, columns);
  // Bound as output: the values travel from the row to the stream.
  if (rc == 0) rc = bind_row(e, e->stream, false);
  // Set once all steps have succeeded, because qe_execute relies on it to choose the insert call.
  if (rc == 0) e->inserting = 1;
  e->spatial_current = 0;
  return rc;
}

// The interface has a slot for update, so it is filled with a function that refuses.
int qe_update(IQueryEngine*, const char*) { return LE_FAIL(LE_NOT_IMPLEMENTED, "update offered"); }

int qe_execute(IQueryEngine* self) {
  TzeQueryEngine* e = Q(self);
  TZ_STREAM* stream = current_stream(e);
  if (stream == nullptr) return LE_FAIL(-1, "a query or insert set up");
  // inserting describes the engine's own stream. Choosing a prepared clause does not clear it, so
  // curr_clause is tested too; without that, the clause's query would be executed as an insert.
  if (e->inserting && e->curr_clause == nullptr) {
    int rc = TZ_stream_execute_insert(stream);
    return rc != 0 ? LE_check_error(e->connection, stream, rc, "TZ_stream_execute_insert") : 0;
  }
  // The library's code goes back as it is, without the error report that the insert branch makes.
  return TZ_stream_execute(stream);
}

// Gives the caller its own copy of the row's fields. A select or insert must have come first,
// because that is what lays the row out. The count is set on success only.
int qe_describe(IQueryEngine* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  if (count == nullptr || definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && definitions");
  TzeQueryEngine* e = Q(self);
  if (e->row == nullptr || !e->row_laid_out) return LE_FAIL(-1, "row laid out");
  int16_t n = 0;
  TZ_COLUMN_DEF* fields = nullptr;
  int rc = IRow_get_fields(e->row, &n, &fields);
  if (rc != 0) return LE_FAIL_CALL(rc, "IRow_get_fields(row, &count, &fields)");
  *definitions = static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(TZ_COLUMN_DEF)));
  if (*definitions == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(definitions)");
  // The fields array stays with the row. The copy has one spare zeroed element, so even a row of
  // no columns yields a real block for qe_free_descriptions to free.
  if (n > 0) std::memcpy(*definitions, fields, sizeof(TZ_COLUMN_DEF) * static_cast<size_t>(n));
  *count = n;
  return 0;
}

// Counterpart of the calloc in qe_describe: it frees the one block and leaves the engine
// untouched.
int qe_free_descriptions(IQueryEngine*, TZ_COLUMN_DEF* definitions) {
  if (definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "definitions != NULL");
  std::free(definitions);
  return 0;
}

int qe_get_shape_parameters(IQueryEngine* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                            int32_t* is_measured) {
  // The three numbers are required, while coordref may be null when the caller does not need it.
  // All three are 0 when init found no shape column.
  if (shape_type == nullptr || is_3d == nullptr || is_measured == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out");
  TzeQueryEngine* e = Q(self);
  *shape_type = e->shape_type;
  *is_3d = e->is_3d;
  *is_measured = e->is_measured;
  if (coordref == nullptr || e->coordref == nullptr) return 0;
  return LE_coordref_duplicate(e->coordref, coordref);
}

int qe_fetch(IQueryEngine* self) {
  TzeQueryEngine* e = Q(self);
  TZ_STREAM* stream = current_stream(e);
  // With nothing selected the caller sees the end of the rows, not an error, so a fetch loop
  // simply ends.
  if (stream == nullptr || e->tze_row == nullptr) return LE_FINISHED;
  // Has to come before the fetch, which fills the bound row with the next record.
  int rc = ITzeRow_reset_blobs(e->tze_row, LE_BLOB_TZE_OWNS);
  if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_reset_blobs(row, LE_BLOB_TZE_OWNS)");
  return TZ_stream_fetch(stream);
}

// A null column is an answer and not a failure: LE_NULL_VALUE goes back without an error report,
// and callers must test for it before using the value.
int qe_get_value(IQueryEngine* self, int16_t column, void** value) {
  TzeQueryEngine* e = Q(self);
  if (e->row == nullptr) return LE_FAIL(-1, "engine initialised");
  int rc = IRow_get_value(e->row, column, value);
  if (rc != 0 && rc != LE_NULL_VALUE) return LE_FAIL_CALL(rc, "IRow_get_value(row, column, value)");
  return rc;
}

// The clamp comes before the cast: a size of 40000 would turn into -25536 as an int16_t, and is
// passed as 32767 instead.
int qe_get_string_value(IQueryEngine* self, int16_t column, char* buffer, int size) {
  TzeQueryEngine* e = Q(self);
  if (e->row == nullptr) return LE_FAIL(-1, "engine initialised");
  return IRow_get_string_value(e->row, column, buffer,
                               static_cast<int16_t>(size > kMaxStringRequest ? kMaxStringRequest : size));
}

// Changes the row alone; during an insert the value is sent by the next execute.
int qe_set_value(IQueryEngine* self, int16_t column, void* value) {
  TzeQueryEngine* e = Q(self);
  if (e->row == nullptr) return LE_FAIL(-1, "engine initialised");
  return IRow_set_value(e->row, column, value);
}

// Ends work on the engine's own stream. The query, the row with its layout, the prepared clauses
// and the spatial stream all stay, so another select can follow without an init.
int qe_close(IQueryEngine* self) {
  TzeQueryEngine* e = Q(self);
  int rc = 0;
  if (e->stream != nullptr) {
    // Buffered inserts are written here; their failure is the close's.
    rc = TZ_stream_flush_buffered_writes(e->stream);
    // The error is read from the stream, so this must happen before the stream is freed below.
    if (rc != 0) rc = LE_check_error(e->connection, e->stream, rc, "TZ_stream_flush_buffered_writes");
    TZ_stream_free(e->stream);
    e->stream = nullptr;
  }
  e->curr_clause = nullptr;
  e->spatial_current = 0;
  e->inserting = 0;
  return rc;
}

// Fills both batch slots of the vtable; the engine has no work to do at either end of a batch.
int qe_batch(IQueryEngine*) { return 0; }

// ---- IDynamicQE ----

int dq_register_clause(IDynamicQE* self, const char* clause_id, const char* where, int count,
                       const LE_INPUT_DESC* descriptions, void** values) {
  TzeQueryEngine* e = D(self);
  if (e->query_info == nullptr || clause_id == nullptr) return LE_FAIL(-1, "engine initialised");
  auto* c = static_cast<DynClause*>(std::calloc(1, sizeof(DynClause)));
  // calloc leaves the stream null and bound at 0, so free_clause can take the clause at whatever
  // stage the setup fails.
  if (c == nullptr || (c->clause_id = strdup(clause_id)) == nullptr) {
    std::free(c);
    return LE_FAIL(LE_OUT_OF_MEMORY, "a prepared clause");
  }
  int rc = new_stream(e, &c->stream);
  _TZ_QueryInfo* query = nullptr;
  if (rc == 0) {
    rc = TZ_queryinfo_create(&query);
    // A copy takes the where clause and the parameters, so the engine's own query_info stays free
    // of them for other selects.
    if (rc == 0) rc = TZ_queryinfo_duplicate(e->query_info, query);
    if (rc == 0) rc = TZ_queryinfo_set_where_clause(query, where);
    // One indicator serves all the parameters and says that a value is present, so a parameter
    // cannot be passed as null.
    c->indicator = LE_IND_VALUE;
    // Parameters are numbered from 1 and the arrays from 0: descriptions[0] and values[0] describe
    // parameter 1. The binding is to the addresses in values, so the caller must keep that storage
    // alive as long as the clause and write new values there before an execute.
    for (int i = 0; rc == 0 && i < count; ++i)
      rc = TZ_queryinfo_set_dynamic_bind(query, i + 1, descriptions[i].tze_type, descriptions[i].size, values[i],
                                         &c->indicator);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "the prepared clause's description");
  }
  if (rc == 0) {
    // The query is put on the clause's stream once, here; afterwards selecting the clause and
    // executing it is enough.
    rc = TZ_stream_query_with_info(c->stream, query);
    if (rc != 0) rc = LE_check_error(e->connection, c->stream, rc, "TZ_stream_query_with_info");
  }
  TZ_queryinfo_free(query);
  // The list owns the clause once ListAdd succeeds. On any failure up to that point it is still
  // this function's, and is freed below.
  if (rc == 0 && ListAdd(e->dynamic_clauses, c) != 0) rc = LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(clauses)");
  if (rc != 0) free_clause(c, 0);
  return rc;
}

int dq_select_by_clause_id(IDynamicQE* self, const char* clause_id) {
  TzeQueryEngine* e = D(self);
  // Cleared before the search, so an unknown id does not leave the previous clause selected.
  e->curr_clause = nullptr;
  e->spatial_current = 0;
  const int n = ListGetCount(e->dynamic_clauses);
  for (int i = 0; i < n && clause_id != nullptr; ++i) {
    auto* c = static_cast<DynClause*>(ListGet(e->dynamic_clauses, i));
    // Ids are compared without regard to case and the first match wins, so a second clause
    // registered under the same id would not be reached.
    if (STRICMP(c->clause_id, clause_id) != 0) continue;
    e->curr_clause = c;
    // The row is bound at the clause's first use and not at registration. The clause keeps its
    // stream, so later selections skip this step.
    if (!c->bound) {
      int rc = bind_row(e, c->stream, true);
      if (rc != 0) return rc;
      c->bound = 1;
    }
    return 0;
  }
  // Not an error and not reported as one: the caller can register the clause and select it again.
  return 1;
}

// ---- IReverseQE ----

int rq_select(IReverseQE* self, LE_SHAPE* shape, int32_t method, const char* where) {
  // The shape is the whole point of this select, so a null one is refused before any stream is
  // touched.
  if (shape == nullptr) return LE_FAIL(LE_INVALID_VALUE, "shape != NULL");
  return select_spatial(R(self), where, shape, method);
}

// ---- IDeleteRecords ----

int dr_delete_records(IDeleteRecords* self, const char* where) {
  // Deletes from the engine's single table in this one call, with no execute to follow. It uses
  // the engine's own stream and so ends whatever select or insert was set up before.
  TzeQueryEngine* e = X(self);
  e->curr_clause = nullptr;
  e->spatial_current = 0;
  e->inserting = 0;
  std::string table;
  int rc = one_table(e, &table);
  if (rc == 0) rc = ensure_stream(e);
  if (rc != 0) return rc;
  rc = TZ_stream_delete_from_table(e->stream, table.c_str(), where);
  return rc != 0 ? LE_FAIL_CALL(rc, "TZ_stream_delete_from_table(stream, table, where)") : 0;
}

// ---- IVersionCtl ----

int vc_set_state_by_version_name(IVersionCtl* self, const char* name) {
  // Looks the version up only if at least one of the query's tables is registered as multiversion.
  // Otherwise the name is ignored, the state stays as it was and the result is 0.
  TzeQueryEngine* e = V(self);
  int32_t n = 0;
  char** tables = nullptr;
  int rc = TZ_queryinfo_get_tables(e->query_info, &n, &tables);
  _TZ_Registration* reg = nullptr;
  if (rc == 0) rc = TZ_reginfo_create(&reg);
  bool versioned = false;
  // Stops at the first multiversion table, since one is enough; the same registration record is
  // refilled on each turn.
  for (int32_t t = 0; rc == 0 && t < n && !versioned; ++t) {
    rc = TZ_registration_get_info(e->connection, tables[t], reg);
    versioned = rc == 0 && TZ_reginfo_is_multiversion(reg);
  }
  _TZ_VersionInfo* version = nullptr;
  if (rc == 0 && versioned) {
    rc = TZ_versioninfo_create(&version);
    if (rc == 0) rc = TZ_version_get_info(e->connection, name, version);
    int64_t state = 0;
    if (rc == 0) rc = TZ_versioninfo_get_state_id64(version, &state);
    // Reached only after each step has succeeded, so a failed lookup keeps the former state.
    if (rc == 0) e->state_id = state;
  }
  TZ_versioninfo_free(version);
  TZ_reginfo_free(reg);
  TZ_queryinfo_free_tables(n, tables);
  return rc != 0 ? LE_FAIL_CALL(rc, "the named version's state") : 0;
}

int vc_set_state_by_id(IVersionCtl* self, int64_t state_id) {
  // new_stream reads this field, so streams that already exist keep the state they were made with.
  // Set it before the first select, insert or delete.
  V(self)->state_id = state_id;
  return 0;
}

// The order of the functions is the slot order of the interface, so a function moved here would be
// called in place of another.
const IQueryEngineVtbl g_engine = {AF_FORWARDERS(TzeQueryEngine, IQueryEngine, 0),
                                   qe_init,
                                   qe_update_properties,
                                   qe_select,
                                   qe_insert,
                                   qe_update,
                                   qe_execute,
                                   qe_describe,
                                   qe_free_descriptions,
                                   qe_get_shape_parameters,
                                   qe_fetch,
                                   qe_get_value,
                                   qe_get_string_value,
                                   qe_set_value,
                                   qe_close,
                                   qe_batch,
                                   qe_batch};
const IDynamicQEVtbl g_dynamic = {AF_FORWARDERS(TzeQueryEngine, IDynamicQE, 1), dq_register_clause,
                                  dq_select_by_clause_id};
const IReverseQEVtbl g_reverse = {AF_FORWARDERS(TzeQueryEngine, IReverseQE, 2), rq_select};
const IDeleteRecordsVtbl g_delete = {AF_FORWARDERS(TzeQueryEngine, IDeleteRecords, 3), dr_delete_records};
const IVersionCtlVtbl g_version = {AF_FORWARDERS(TzeQueryEngine, IVersionCtl, 4), vc_set_state_by_version_name,
                                   vc_set_state_by_id};

}  // namespace

// The two arrays run in parallel: an interface id and its vtable share an index, the same one that
// Q, D, R, X and V use.
const addrfind::ClassInterfaces<5> kInterfaces = {
    {&IID_IQueryEngine, &IID_IDynamicQE, &IID_IReverseQE, &IID_IDeleteRecords, &IID_IVersionCtl},
    {&g_engine, &g_dynamic, &g_reverse, &g_delete, &g_version}};
AF_CLASS_INTERFACES(TzeQueryEngine, kInterfaces)
int TzeQueryEngine::done(void* object) {
  // Frees what the engine holds at its last release; the object's own memory is not freed here.
  clean_up(static_cast<TzeQueryEngine*>(object));
  return 0;
}

AF_CLASS_FUNCTIONS(TzeQueryEngine, IQueryEngine, IDynamicQE, IReverseQE, IDeleteRecords, IVersionCtl)

int TzeQueryEngine_table_coordref(LE_INSTANCE* instance, const char* table, LE_COORDREF* coordref) {
  // Works without an engine, straight on the instance's connection, for callers that need the
  // coordinate reference alone.
  return addrfind::guarded("TzeQueryEngine_table_coordref", [&]() -> int {
    void* value = nullptr;
    int rc = LE_get_instance_attr(instance, &LE_ENV_CONNECTION, &value);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_instance_attr(LE_ENV_CONNECTION)");
    if (value == nullptr) return LE_FAIL(-1, "connection != NULL");
    auto* connection = static_cast<TZ_CONNECTION*>(value);
    int32_t n = 0;
    _DB_ColumnDefinition* wide = nullptr;
    if (TZ_table_describe(connection, table, &n, &wide) != 0)
      return LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_TABLE, "TZ_table_describe(connection, table)", table);
    // 1 means both "no shape column found" and "keep looking". The first shape column replaces it
    // with the result of read_layer, which ends the loop, and a table without one returns it
    // unchanged.
    rc = 1;
    for (int32_t i = 0; i < n && rc == 1; ++i) {
      TZ_COLUMN_DEF d{};
      TZS_column_def_to_narrow(&wide[i], &d);
      if (d.tze_type != 8) continue;
      int32_t type = 0, z = 0, m = 0;
      // The type and dimensions are read because read_layer delivers them, and are then dropped.
      rc = read_layer(connection, table, d.column_name, coordref, &type, &z, &m);
    }
    TZ_table_free_descriptions(wide);
    return rc;
  });
}
