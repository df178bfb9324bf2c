// index_query_engine.h: BoosterQE, the query engine over one loaded index part (IQueryEngine, IBoosterQE,
// IReverseQE): the candidate queries of a locator with an index read their rows here instead of from the database.
// Its columns map onto the index's columns; a where clause is parsed (join conditions dropped) and searched by the
// index; a spatial select keeps the rows whose shape envelope meets the search shape's extent. It reads only.
//
// A select whose clause the index cannot evaluate (a parse failure, NOT, IS [NOT] NULL) gives LE_NO_MATCH, and its
// execute gives LE_NO_MATCH too: no rows come from a clause that was refused. Results otherwise: 0, -4 at the end,
// -1 (no index bound), -66 (a column outside the mapped ones, set_booster with none), -119 (a spatial method other
// than the envelope's), -523 (insert, update, set_value), and the index's codes (-504 for an operator other than
// "=" and "<>", -1 for a condition on a column that is not a key column).
#pragma once

#include "booster/booster.h"

struct BoosterQE {
  AF_CLASS_HEAD(BoosterQE, IQueryEngine, IBoosterQE, IReverseQE);
  IBooster* Booster;  // one reference
  int32_t* Mappings;  // per engine column, its position in the index's columns
  int32_t NumMappings;
  void* Result;  // the index's BoosterResult of the current query
  ::Parser* Parser;
  LE_ENVELOPE envelope;
  int32_t envelope_flag;
  int32_t selected;  // the last select succeeded
};

AF_CLASS_HEAD_DECLARATIONS(BoosterQE, IQueryEngine, IBoosterQE, IReverseQE)
