// table_query_engine.h: TzeQueryEngine, the row source over tables of the spatial database (IQueryEngine,
// IDynamicQE, IReverseQE, IDeleteRecords, IVersionCtl): a query of columns over tables through the client library
// on the calling server function's connection, read into one engine Row laid out on the first stream queried and
// bound to each stream used; prepared where clauses that keep their streams and take new parameter values at each
// execute; a select filtered by a shape; deletes; inserts buffered until close; and the database state it reads.
//
// Results: 0, -4 after the last row, 1 from select_by_clause_id for a clause id never registered, -1 (no
// connection, not exactly one table to insert into or delete from, no row laid out yet), -12, -65, -523 (update),
// -548 (a table that cannot be described), -549 (a qualified column the table lacks), or the client library's code.
// Streams, the row and prepared clauses are the engine's, freed by close, the next init or its last release; the
// streams and prepared clauses also by update_properties when it brings another connection or database state (the
// state of the instance's stream information, read by init and again by update_properties). The spatial select's
// stream outlives close, as prepared clauses do. One engine belongs to one thread's engine instance.
#pragma once

#include "library/af_class_tables.h"
#include "placecore/le_text.h"
#include "tze/tze_client.h"

typedef struct DynClause {
  TZ_STREAM* stream;
  char* clause_id;
  int16_t indicator;  // shared by every parameter of the clause
  int32_t bound;      // the row is bound to its stream
} DynClause;

struct TzeQueryEngine {
  CO_OBJECT_HEADER header;
  const IQueryEngineVtbl* engine_vtbl;
  const IDynamicQEVtbl* dynamic_vtbl;
  const IReverseQEVtbl* reverse_vtbl;
  const IDeleteRecordsVtbl* delete_vtbl;
  const IVersionCtlVtbl* version_vtbl;
  LE_INSTANCE* le_instance;
  _TZ_QueryInfo* query_info;
  TZ_STREAM* stream;
  TZ_CONNECTION* connection;  // borrowed
  IRow* row;
  ITzeRow* tze_row;
  int32_t row_laid_out;
  int32_t inserting;  // the engine's stream is set up for an insert: execute writes its row
  LE_COORDREF* coordref;
  List* dynamic_clauses;  // DynClause*
  DynClause* curr_clause;
  // The spatial select's own stream, kept queried for its where clause: a further spatial select with the same
  // clause only sets its new search shape and executes it again (as prepared clauses keep theirs).
  TZ_STREAM* spatial_stream;
  char* spatial_where;
  int32_t spatial_current;  // execute and fetch work on spatial_stream
  char* shape_table;
  char* shape_column;
  int32_t shape_type, is_3d, is_measured;
  int64_t state_id;

  AF_CLASS_MEMBERS(TzeQueryEngine, 5);
};

AF_CLASS_DECLARATIONS(TzeQueryEngine, IQueryEngine, IDynamicQE, IReverseQE, IDeleteRecords, IVersionCtl)

// The coordinate reference of the layer of the first shape column of table (as the client library names tables),
// read on the instance's connection into coordref: 0; 1 when the table has no shape column; -548 naming the table
// when it cannot be described; or the client library's code.
int TzeQueryEngine_table_coordref(LE_INSTANCE* instance, const char* table, LE_COORDREF* coordref);
