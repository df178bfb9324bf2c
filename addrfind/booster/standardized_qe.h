// standardized_qe.h: StandardizedQE, the query engine between the table query engine and the calculated-column
// engine of an index build that stores standardized reference data (IQueryEngine, IVersionCtl): per row it joins
// the address fields of the reference row into one address text (a house-number placeholder where the house-number
// field stands), has the matching engine standardize it into its match key, and answers the columns mapped to match
// fields with the standardized values. Columns of the table "_SurrogateTable_" (stand-ins for unset optional
// columns) are not asked of the inner engine: they read as empty text unless standardization fills them. A row that
// does not standardize is answered with its raw values. IVersionCtl goes to the inner engine.
//
// Results: 0, the inner engine's codes, -1 (a second setup, a bad match-field mapping, no query of the part being
// built, an inner engine describing more columns than asked), -12, -65, -66 (no matching library, a column index
// out of range), -523 (insert, update, set_value), and the property, match-key and standardizer codes.
#pragma once

#include "library/af_class_tables.h"
#include "locator/match_keys.h"

struct TableACGCfg;

struct StandardizedQE {
  CO_OBJECT_HEADER header;
  const IQueryEngineVtbl* engine_vtbl;
  const IVersionCtlVtbl* version_vtbl;
  IQueryEngine* qe;  // the inner engine, one reference
  TableACGCfg* cfg;  // borrowed
  char* booster_name;
  MField** mapped_mkey_fields;  // per requested column: the field whose standardized value it answers, or null
  int32_t* mfield_inds;         // per match field: inner position of the column feeding the address text, or -1
  int32_t num_mfields;
  char** buffers;
  int32_t* buffer_sizes;
  int32_t* mappings;  // per requested column: its inner position, -1 for a surrogate column
  int32_t num_columns;
  TZ_COLUMN_DEF* column_defs;  // made by the first execute
  int32_t stan_result;         // of the current row, 0 when standardized
  ZOLK_STAN* stan_handle;
  MKey* mkey;
  ZOLK_LIB* zolk_lib;     // borrowed
  List* exclude_mfields;  // match-key variables never standardized
  int32_t hn_position;    // position of the house-number field among the match fields, -1 when none
  char* HouseNumString;
  char hn_field[4];

  AF_CLASS_MEMBERS(StandardizedQE, 2);
};

AF_CLASS_DECLARATIONS(StandardizedQE, IQueryEngine, IVersionCtl)

// Once, before init: -1 when an inner engine is set already, -66 without a matching library, -12; takes a
// reference on the inner engine and copies the part name.
int _StandardizedQE_setup(StandardizedQE* engine, IQueryEngine* inner, TableACGCfg* cfg, ZOLK_LIB* zolk_lib,
                          const char* booster_name);
