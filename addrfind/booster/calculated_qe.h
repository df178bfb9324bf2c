// calculated_qe.h: CalculatedQE, the query engine an index build reads reference rows through (IQueryEngine,
// IVersionCtl): it wraps an inner engine, asks it only for real columns, computes each requested index column (a
// column of a derived index table, which does not exist in the database) from the inner row by its expression, and
// drops from the where clause the join conditions that reach into index tables. IVersionCtl goes to the inner engine.
//
// Results: 0, the inner engine's codes, -1 (no inner engine set up; an index column whose expression is not one
// entry, at describe), -12, -65, -66 (a column index out of range), -523 (insert, update, set_value), and the
// codes of the configuration, the where-clause parser and the expressions. One engine belongs to one thread.
#pragma once

#include "booster/where_parser.h"
#include "library/af_class_tables.h"

struct TableACGCfg;

struct CalculatedQE {
  CO_OBJECT_HEADER header;
  const IQueryEngineVtbl* engine_vtbl;
  const IVersionCtlVtbl* version_vtbl;
  ::Parser* Parser;
  IQueryEngine* qe;            // the inner engine, one reference
  int16_t num_qe_columns;      // column count of the inner engine's last description
  TableACGCfg* cfg;            // borrowed
  List* DstColumns;            // DstColumn*: the requested index columns, in declaration order
  List* SrcColumnRefs;         // SrcColumnRef*: the reference columns their expressions read
  List* qe_tables;             // tables passed to the inner engine
  List* qe_columns;            // columns passed to the inner engine
  int32_t* column_indices;     // per requested column: inner position, or num_plain_columns + DstColumns position
  int32_t num_output_columns;  // requested columns
  int32_t num_plain_columns;   // requested columns the inner engine supplies

  AF_CLASS_MEMBERS(CalculatedQE, 2);
};

AF_CLASS_DECLARATIONS(CalculatedQE, IQueryEngine, IVersionCtl)

// Sets the configuration (borrowed) and the inner engine (a reference taken; one set before is released). Once,
// before init. -66 for a null engine or inner engine.
int _CalculatedQE_setup(CalculatedQE* engine, TableACGCfg* cfg, IQueryEngine* inner);
