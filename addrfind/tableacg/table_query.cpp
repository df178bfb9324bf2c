// table_query.cpp: the candidate queries of a request: read from their "RD.<q>." properties, prepared once (tables
// and columns, query engine, hints, filter), then run per address (a where clause from the template parts the
// address selects, rows fetched and filtered, each accepted row written into the candidate layout) and in reverse
// (the rows nearest a point).
//
// Where clauses reach a table query engine as prepared clauses: match-key values and function results travel as
// bound parameters, never inside the SQL text. Only an engine without prepared clauses (the locator index's, which
// parses its where text itself and runs no SQL) gets a plain text, whose substituted values have their quotes
// doubled.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "locator/geometry.h"
#include "locator/matcher.h"
#include "locator/proximity.h"
#include "locator/qualified_names.h"
#include "placecore/le_properties.h"
#include "tableacg/table_acg.h"
#include "tableacg/cfg_access.h"

namespace {

// Room for one column value read as text, terminator included.
constexpr int kValueSize = 256;
constexpr int kMaxFilterEntries = 256;

// Frees a where part with everything it owns. It serves both as the element destructor of a
// query's WhereExprs and as the cleanup of a part that add_where_part could not finish or append.
void where_expr_free(void* element, int) {
  auto* w = static_cast<WhereExpr*>(element);
  if (w == nullptr) return;
  ListDelete(w->List);
  std::free(w->MKeyField);
  ListDelete(w->Values);
  std::free(w);
}

// Plain free for list elements that own nothing further: the match-field copies of a query and the
// small integers holding the types and sizes of its bound parameters.
void mfield_free(void* element, int) { std::free(element); }

// The name of a query's property: names of properties hold at most LE_MAX_PROP_NAME characters, so a longer name
// is looked for as the property set holds it.
std::string key(const std::string& base, const char* suffix) {
  return (base + suffix).substr(0, LE_MAX_PROP_NAME);
}

// The part of a variable name before its last '.'; false when it has none.
bool table_part(const char* name, std::string* out) {
  // Searching from the end keeps earlier dots in the table part: "A.B.C" gives "A.B".
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  out->assign(name, static_cast<size_t>(dot - name));
  return true;
}

// Gives Query_add_dynamic_parameter the untyped signature that ExprQuery's callback needs. The
// first argument must be the Query that expr_query put there.
int add_param_thunk(void* query, const DynParamDesc* desc, void* value) {
  return Query_add_dynamic_parameter(static_cast<Query*>(query), desc, value);
}

// Built anew for each run, so that it picks up the match key the request holds at that moment.
ExprQuery expr_query(Query* q) { return ExprQuery{q->QueryEngine, q->Request->MKey, q, add_param_thunk}; }

// The current match key's value of a field, trimmed, at most 256 characters.
std::string mkey_value(MKey* mkey, const char* field) {
  // The buffer starts empty, so a null match key yields an empty string, which part_selected takes
  // as no value.
  char value[MKEY_FIELD_VALUE_SIZE] = "";
  if (mkey != nullptr) MKey_get_field_value(mkey, field, value, sizeof value);
  return value;
}

// Whether part w takes part in a run with type_mask for the current address.
bool part_selected(Query* q, const WhereExpr* w, int32_t type_mask) {
  // Type and mask are compared as bits, so a single run can ask for several kinds of part at once.
  if ((w->Type & type_mask) == 0) return false;
  // Normal and invariant parts do not depend on the address. Only conditional and fallback parts
  // go on to look at their match-key field.
  if (w->Type != WHERE_EXPR_TYPE_COND && w->Type != WHERE_EXPR_TYPE_FALLBACK) return true;
  std::string v = mkey_value(q->Request->MKey, w->MKeyField);
  // A conditional or fallback part needs a value in its field. Without one its clause is left out
  // rather than compared with an empty string.
  if (v.empty()) return false;
  // The listed values exclude: a part with field F and value "X" is used when F holds something
  // other than "X", and left out when F holds "X". With no listed value, any non-empty field
  // selects the part.
  for (int i = 0; i < ListGetCount(w->Values); ++i)
    if (STRICMP(v.c_str(), static_cast<const char*>(ListGet(w->Values, i))) == 0) return false;
  return true;
}

// A new where part of the type parsed from text, appended to the query's parts.
int add_where_part(Query* q, int32_t type, const char* field, const char* value, const char* text) {
  // Zeroed memory leaves the members not yet made null, so that where_expr_free can be handed a
  // part whose construction stopped halfway.
  auto* w = static_cast<WhereExpr*>(std::calloc(1, sizeof(WhereExpr)));
  if (w == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "where part");
  w->Type = type;
  w->List = NewWhereExprList();
  w->Values = StrListNew(0);
  w->MKeyField = strdup(field != nullptr ? field : "");
  if (w->List == nullptr || w->Values == nullptr || w->MKeyField == nullptr ||
      (value != nullptr && StrListAdd(w->Values, value) != 0)) {
    where_expr_free(w, 0);
    return LE_FAIL(LE_OUT_OF_MEMORY, "where part");
  }
  // The append is checked by comparing counts. If it failed, the list does not own the part and it
  // has to be freed here.
  const int before = ListGetCount(q->WhereExprs);
  ListAdd(q->WhereExprs, w);
  if (ListGetCount(q->WhereExprs) != before + 1) {
    where_expr_free(w, 0);
    return LE_FAIL(LE_OUT_OF_MEMORY, "where part kept");
  }
  TableACGCfg* cfg = q->Request->Cfg;
  // From here on the query's list owns the part. When the template does not parse, the part is
  // therefore not freed here but goes with the query.
  int rc = Expr_init_from_string(w->List, cfg->Vars, &cfg->ExprCfg, text);
  return rc != 0 ? LE_FAIL_CALL(rc, "Expr_init_from_string(part, Vars, cfg, template)") : 0;
}

// Every value of a conditional or fallback property: field, optional value, template.
int add_field_parts(Query* q, int count, LE_PROPERTY** properties, const std::string& key, int32_t type) {
  int n = 0;
  char** values = nullptr;
  // These properties are optional: when the values cannot be read, the query simply gets no parts
  // of this type.
  if (_LE_property_get_property_values(count, properties, key.c_str(), &n, &values) != 0) return 0;
  int rc = 0;
  for (int i = 0; i < n && rc == 0; ++i) {
    // Tokenize is given a writable copy, terminator included, so the property's own text stays as
    // it is.
    std::vector<char> copy(values[i], values[i] + std::strlen(values[i]) + 1);
    char* tokens[3] = {nullptr, nullptr, nullptr};
    int found = 0;
    if (Tokenize(copy.data(), tokens, 3, &found, ',', '"', '"', '\\', ';', ' ') != 0) {
      rc = LE_FAIL_INFO(-1, "Tokenize(value, tokens, 3, ...)", key.c_str());
    } else if (found < 2) {
      rc = LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "field and template", key.c_str());
    } else {
      // The template is the last token in both forms. With two tokens, tokens[1] is the template
      // and nothing is excluded; with three, tokens[1] is the excluded value and tokens[2] the
      // template.
      rc = add_where_part(q, type, tokens[0], found == 3 ? tokens[1] : nullptr, tokens[found - 1]);
    }
  }
  _LE_property_free_property_values(n, values);
  return rc;
}

// Adds the parts in a fixed order: normal, fallback, invariant, conditional. That order is the
// order of the clauses in the where text, and a part's position is also the number that stands for
// it in a clause id. "Where" is the one required property among the where templates.
int read_query(Request* request, Query* q, int count, LE_PROPERTY** properties) {
  const std::string base = std::string("RD.") + q->QueryName + ".";
  char* where = nullptr;
  int rc = _LE_property_get_concatenated(count, properties, key(base, "Where").c_str(), &where);
  if (rc != 0) return LE_FAIL_INFO(rc == LE_PROPERTY_NOT_FOUND ? LE_PROPERTY_NOT_FOUND : rc, "where template",
                                   key(base, "Where").c_str());
  // The template text is only needed while the part is parsed, so it is freed before the result is
  // looked at.
  rc = add_where_part(q, WHERE_EXPR_TYPE_NORMAL, nullptr, nullptr, where);
  _LE_property_free_concatenated(where);
  if (rc != 0) return rc;
  if ((rc = add_field_parts(q, count, properties, key(base, "FallbackWhere"), WHERE_EXPR_TYPE_FALLBACK)) != 0) return rc;
  int n = 0;
  char** values = nullptr;
  if (_LE_property_get_property_values(count, properties, key(base, "InvariantWhere").c_str(), &n, &values) == 0) {
    for (int i = 0; i < n && rc == 0; ++i) rc = add_where_part(q, WHERE_EXPR_TYPE_INVARIANT, nullptr, nullptr, values[i]);
    _LE_property_free_property_values(n, values);
    if (rc != 0) return rc;
  }
  if ((rc = add_field_parts(q, count, properties, key(base, "ConditionalWhere"), WHERE_EXPR_TYPE_COND)) != 0) return rc;
  // Request_process_mfield receives the request but no query. It finds this one through
  // CurrentQuery, which Request_add_query has set before calling here.
  rc = TableACGCfg_read_property(request->Cfg, key(base, "MF").c_str(), nullptr, request, Request_process_mfield);
  if (rc != 0) return rc;
  char filter[LE_MAX_PROP_VALUE + 1];
  // Without a filter property the filter list stays empty, and Query_run then keeps the rows as
  // they are fetched.
  if (_LE_get_single_property(count, properties, key(base, "Filter").c_str(), filter) == 0) {
    rc = Expr_init_from_string(q->Filter, request->Cfg->Vars, &request->Cfg->ExprCfg, filter);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_init_from_string(Filter, Vars, cfg, filter)");
  }
  return 0;
}

// The string value of a row column as a candidate field holds it.
int column_text(Query* q, int c, std::string* out) {
  char value[kValueSize] = "";
  int rc = IQueryEngine_get_string_value(q->QueryEngine, static_cast<int16_t>(c), value, sizeof value);
  if (rc != 0 && rc != LE_NULL_VALUE) return LE_FAIL_CALL(rc, "IQueryEngine_get_string_value(engine, c, value)");
  // A database null is not a failure here: it becomes an empty text, which leaves the candidate's
  // field blank.
  if (rc == LE_NULL_VALUE) value[0] = '\0';
  const int32_t type = q->ColumnDefs[c].tze_type;
  const char* p = value;
  if (type == 5 || type == 14) {
    // Upper-cased as the key's values are, so that they compare alike and "Match_addr" reads in one case.
    while (*p == ' ') ++p;
    // Upper-casing may change the length, so the string is first given three times the source
    // length plus a terminator, then cut to the length the conversion returns.
    out->resize(std::strlen(p) * 3 + 1);
    out->resize(static_cast<size_t>(ZOLK_strUpper(p, out->data(), static_cast<int>(out->size()))));
    return 0;
  }
  *out = p;
  return 0;
}

// The first and last vertex of a shape (with their z values when it has them).
int end_vertices(LE_SHAPE* shape, LE_POINT* first, LE_POINT* last, double* z_first, double* z_last) {
  int32_t n = 0;
  int rc = LE_shape_get_num_points(shape, 0, 0, &n);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_num_points(shape, 0, 0, &n)");
  if (n <= 0) return LE_FAIL(-1, "shape has points");
  // Shapes of up to 256 points use these stack buffers; longer ones switch to the vectors, which
  // must live until the end vertices have been copied out.
  LE_POINT local[256];
  double zl[256];
  std::vector<LE_POINT> big;
  std::vector<double> bigz;
  LE_POINT* pts = local;
  double* z = zl;
  if (n > 256) {
    big.resize(static_cast<size_t>(n));
    bigz.resize(static_cast<size_t>(n));
    pts = big.data();
    z = bigz.data();
  }
  const bool has_z = LE_shape_is_3D(shape) != 0;
  // Goes in as the room available and comes back as the number of points read. The last vertex is
  // therefore taken from got and not from n.
  int32_t got = n;
  rc = LE_shape_get_points(shape, 0, 0, &got, pts, has_z ? z : nullptr, nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_points(shape, 0, 0, &n, points, z, NULL)");
  if (got <= 0) return LE_FAIL(-1, "shape has points");
  *first = pts[0];
  *last = pts[got - 1];
  // A shape without z values reports 0.0, and the z buffer, which was not filled then, is left
  // unread.
  if (z_first != nullptr) *z_first = has_z ? z[0] : 0.0;
  if (z_last != nullptr) *z_last = has_z ? z[got - 1] : 0.0;
  return 0;
}

// Records one end of a street segment as a node for the intersection search, where nodes of both
// streets at the same point are joined.
int append_node(Request* r, LE_POINT pt, char at_end) {
  auto* node = static_cast<IntNode*>(std::calloc(1, sizeof(IntNode)));
  if (node == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "end node");
  node->Pt = pt;
  node->SegCount[0] = 1;
  // The index is that of the candidate now being built, which is not in the list yet: with 7
  // candidates kept, the node gets 7. Nodes must therefore be appended before
  // Request_add_candidate runs.
  node->SegIndex[0][0] = ListGetCount(r->CandList);
  node->SegAtEnd[0][0] = at_end;
  const int before = ListGetCount(r->IntNodes);
  ListAdd(r->IntNodes, node);
  if (ListGetCount(r->IntNodes) != before + 1) {
    std::free(node);
    return LE_FAIL(LE_OUT_OF_MEMORY, "end node kept");
  }
  return 0;
}

// Selects the rows of the current address: a prepared clause by its id when the engine has them (registered the
// first time its parts are taken), else a plain where text.
// A query whose filter keeps only the rows whose column text is near a value (the spelling comparison) asks the
// database for the rows that can pass it (PROX_prefilter): the rows left out would have been fetched, sent through
// the session and dropped by the filter. Known once the query has run (its columns described); a clause id with
// the test names it ("s<longest>;", "s<longest>p;" for the padded form). The filter still decides every row it gets.
int spelling_bound(Query* q, int step) {
  // Needs an engine with prepared clauses and known columns. On a query's first run the columns
  // are not described yet, so its clause goes without the bound. The next run builds a different
  // id, such as "0;s40;" instead of "0;", and registers a second clause.
  if (q->DynQE == nullptr || q->ColumnDefs == nullptr) return 0;
  const CfgVar* column = nullptr;
  int16_t at = -1;
  const char* value = nullptr;
  // Whenever the filter, its column or its value does not suit the bound, the result is 0 with
  // nothing added: the query still works, only with more rows for the filter to go through.
  if (!Expr_spelling_filter(q->Filter, q->Request->MKey, &column, &at, &value)) return 0;
  if (at < 0 || at >= q->NumColumns) return 0;
  const TZ_COLUMN_DEF& def = q->ColumnDefs[at];
  // A text column the row holds whole up to its size in characters: longer texts are always sent.
  if ((def.tze_type != 5 && def.tze_type != 14) || def.size <= 0) return 0;
  PROX_Prefilter p;
  if (!PROX_prefilter(value, q->Request->Cfg->ExprCfg.proximity_limit, &p)) return 0;
  // Lengths beyond this get no array element. In PostgreSQL reading past an array's end gives
  // null, which the clause turns into a minimum of 0, so longer texts pass the bound and are left
  // to the filter.
  const int longest = std::min<int>(PROX_PREFILTER_LONGEST, def.size);
  // A fixed-width text's padding cast away can only raise the bound where blanks match nothing.
  const bool padded = std::strchr(p.letters, ' ') != nullptr;
  // Letters and minimums live in the query because the bound parameters are the addresses of these
  // buffers. When a clause is reused, select_rows passes no values, so writing the new address's
  // data here, in the same place, is what updates them.
  std::memcpy(q->SpellLetters, p.letters, sizeof q->SpellLetters);
  // "{n,n,...}": at most four digits and a separator for each of up to 63 lengths.
  static_assert(sizeof(Query::SpellLeast) > (PROX_PREFILTER_LONGEST + 1) * 5 + 2, "room for the array");
  char* out = q->SpellLeast;
  *out++ = '{';
  // Writes the minimums as an array literal with one entry per text length starting at 0: minimums
  // 0, 0, 1 become "{0,0,1}".
  for (int c = 0; c <= longest; ++c) {
    if (c > 0) *out++ = ',';
    out += std::snprintf(out, 6, "%d", static_cast<int>(p.least[c]));
  }
  *out++ = '}';
  *out = '\0';
  // Only the longest length and the padded form go into the id. The letters and minimums are bound
  // values, so addresses that differ just in those share one clause: a longest length of 40 in the
  // padded form gives "s40p;".
  if (step == QUERY_BUILD_CLAUSE_ID) {
    char id[16];
    std::snprintf(id, sizeof id, "s%d%s;", longest, padded ? "p" : "");
    return Buffer_add(&q->WhereString, id) != 0 ? LE_FAIL(LE_OUT_OF_MEMORY, "clause id") : 0;
  }
  // The clause holds two placeholders, the letters first and the array second, and the parameters
  // are added in that order. Both come last because this text follows the where parts, whose own
  // parameters are already in the lists.
  int rc = Query_spelling_bound_sql(column->Value, padded, &q->WhereString);
  const DynParamDesc letters = {5, static_cast<int32_t>(sizeof q->SpellLetters - 1)};
  const DynParamDesc array = {5, static_cast<int32_t>(sizeof q->SpellLeast - 1)};
  if (rc == 0) rc = Query_add_dynamic_parameter(q, &letters, q->SpellLetters);
  if (rc == 0) rc = Query_add_dynamic_parameter(q, &array, q->SpellLeast);
  return rc;
}

int select_rows(Query* q, int32_t type_mask) {
  // No prepared clauses: the complete text is built for each address and handed over as it is.
  if (q->DynQE == nullptr) {
    int rc = Query_build_string_proc(q, type_mask, QUERY_BUILD_PLAIN);
    if (rc != 0) return rc;
    rc = IQueryEngine_select(q->QueryEngine, Buffer_get(&q->WhereString));
    return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine_select(engine, where)") : 0;
  }
  // Building the id also prepares the parts' values for this address. It has to happen before the
  // selection, even when the clause has long been registered.
  int rc = Query_build_string_proc(q, type_mask, QUERY_BUILD_CLAUSE_ID);
  if (rc != 0) return rc;
  // Copied out, because Query_prepare_clause resets and refills WhereString while the id is still
  // needed.
  const std::string clause_id = Buffer_get(&q->WhereString);
  rc = IDynamicQE_select_by_clause_id(q->DynQE, clause_id.c_str());
  // Zero means the clause was known and is now selected, a negative value is a failure, and a
  // positive one says the id is not registered yet, which leads on to the registration below.
  if (rc <= 0) return rc != 0 ? LE_FAIL_CALL(rc, "IDynamicQE_select_by_clause_id(DynQE, id)") : 0;
  rc = Query_prepare_clause(q, type_mask, clause_id.c_str());
  if (rc != 0) return rc;
  rc = IDynamicQE_select_by_clause_id(q->DynQE, clause_id.c_str());
  // Directly after registering, a positive result no longer means "not yet known" but counts as a
  // failure like any other non-zero one.
  return rc != 0 ? LE_FAIL_CALL(rc, "IDynamicQE_select_by_clause_id(DynQE, id)") : 0;
}

int describe_once(Query* q) {
  // The descriptions are kept across runs until Query_prepare or Query_delete frees them. Their
  // presence also tells spelling_bound that the query has run before.
  if (q->ColumnDefs != nullptr) return 0;
  int rc = IQueryEngine_describe(q->QueryEngine, &q->NumColumns, &q->ColumnDefs);
  return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine_describe(engine, &NumColumns, &ColumnDefs)") : 0;
}

// A field whose column variable is unset has nothing to select, unless the reference data is
// stored in standardized form. Such a field gets column -1 and stays blank in the candidates.
bool field_skipped(const Query* q, const MField* f) {
  auto* v = static_cast<const CfgVar*>(f->Column);
  return v != nullptr && v->Kind == CFG_VARTYPE_COLUMN && v->IsUnset && !q->StoreStandardized;
}

}  // namespace

extern "C" {

List* NewListOfWhereExprList(void) { return ListBasicNew(where_expr_free, nullptr); }

int Query_create(LE_INSTANCE* instance, Request* request, const char* name, Query** out) {
  *out = nullptr;
  // Zeroed, so that Query_delete can take the query apart when one of the lists below could not be
  // made.
  auto* q = static_cast<Query*>(std::calloc(1, sizeof(Query)));
  if (q == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "query");
  q->LeInstance = instance;
  q->Request = request;
  estrncpy(q->QueryName, name, QUERY_NAME_SIZE);
  q->MFields = ListBasicNew(mfield_free, nullptr);
  q->WhereExprs = NewListOfWhereExprList();
  q->Tables = StrListNew(0);
  q->ColumnNames = StrListNew(0);
  q->Filter = NewWhereExprList();
  q->FilterSrcColumnRefs = NewSrcColumnRefList();
  // This list holds borrowed pointers to values owned elsewhere and so has no element destructor.
  // The types and sizes beside it are allocated one by one and are freed by their lists.
  q->DynamicParams = ListBasicNew(nullptr, nullptr);
  q->DynamicParamTypes = ListBasicNew(mfield_free, nullptr);
  q->DynamicParamSizes = ListBasicNew(mfield_free, nullptr);
  Buffer_init(&q->WhereString);
  // Not looked up yet. The first reverse run finds the shape column and remembers it.
  q->ShapeColumnInd = -1;
  if (q->MFields == nullptr || q->WhereExprs == nullptr || q->Tables == nullptr || q->ColumnNames == nullptr ||
      q->Filter == nullptr || q->FilterSrcColumnRefs == nullptr || q->DynamicParams == nullptr ||
      q->DynamicParamTypes == nullptr || q->DynamicParamSizes == nullptr) {
    Query_delete(q);
    return LE_FAIL(LE_OUT_OF_MEMORY, "query lists");
  }
  *out = q;
  return 0;
}

void Query_delete(Query* q) {
  if (q == nullptr) return;
  // The descriptions are given back through the engine that made them, so this has to come before
  // the engine is released.
  if (q->QueryEngine != nullptr && q->ColumnDefs != nullptr) IQueryEngine_free_descriptions(q->QueryEngine, q->ColumnDefs);
  q->ColumnDefs = nullptr;
  // DynQE is a second interface of the same engine with a reference of its own. Both references
  // have to be released.
  addrfind::release(q->DynQE);
  addrfind::release(q->QueryEngine);
  Buffer_done(&q->WhereString);
  ListDelete(q->MFields);
  ListDelete(q->WhereExprs);
  ListDelete(q->Tables);
  ListDelete(q->ColumnNames);
  std::free(q->FieldColumns);
  ListDelete(q->Filter);
  ListDelete(q->FilterSrcColumnRefs);
  ListDelete(q->DynamicParams);
  ListDelete(q->DynamicParamTypes);
  ListDelete(q->DynamicParamSizes);
  std::free(q);
}

int Request_add_query(Request* request, int count, LE_PROPERTY** properties, int num_tokens, char** tokens) {
  return addrfind::guarded("Request_add_query", [&]() -> int {
    if (num_tokens < 1 || tokens[0] == nullptr || Trim(tokens[0])[0] == '\0') return LE_FAIL(-1, "query name");
    Query* q = nullptr;
    int rc = Query_create(request->Cfg->LeInstance, request, Trim(tokens[0]), &q);
    if (rc != 0) return rc;
    // Once the list has taken the query, the request owns it. A later failure in read_query leaves
    // it there and returns the error.
    const int before = ListGetCount(request->Queries);
    ListAdd(request->Queries, q);
    if (ListGetCount(request->Queries) != before + 1) {
      Query_delete(q);
      return LE_FAIL(LE_OUT_OF_MEMORY, "query kept");
    }
    // Set only while the properties are read, for Request_process_mfield, which has no other way
    // to learn which query its match field belongs to.
    request->CurrentQuery = q;
    rc = read_query(request, q, count, properties);
    request->CurrentQuery = nullptr;
    return rc;
  });
}

int Request_process_mfield(Request* request, int, LE_PROPERTY**, int num_tokens, char** tokens) {
  Query* q = request->CurrentQuery;
  // Both tokens are needed, and a call outside read_query, when there is no current query, is
  // refused.
  if (num_tokens < 2 || q == nullptr) return LE_FAIL(-1, "match field and column variable");
  char field_name[MFIELD_NAME_SIZE];
  char var_name[CFG_VAR_NAME_SIZE];
  estrncpy(field_name, tokens[0], sizeof field_name);
  estrncpy(var_name, tokens[1], sizeof var_name);
  Trim(field_name);
  Trim(var_name);
  // The field must already be among the request's match fields, since its offset and size in the
  // candidate layout come from there.
  MField* f = MFieldList_find_by_name(request->MFields, field_name);
  if (f == nullptr) return LE_FAIL_INFO(LE_TZEACG_UNDEFINED_MFIELD_VARIABLE, "match field of the rules", field_name);
  CfgVar* v = TableACGCfg_find_variable(request->Cfg, var_name, 0);
  if (v == nullptr) return LE_FAIL_INFO(LE_TZEACG_UNDEFINED_VARIABLE, "variable", var_name);
  // Only column variables can fill a match field. A variable of another kind is reported together
  // with the property text that named it.
  if (v->Kind != CFG_VARTYPE_COLUMN && v->Kind != CFG_VARTYPE_IDXCOLUMN) {
    std::string info = std::string("RD.") + q->QueryName + ".MF = " + tokens[0] + "," + tokens[1];
    return LE_FAIL_INFO(LE_TZEACG_NON_COLUMN_VARIABLE, "column variable", info.c_str());
  }
  // The query keeps its own copy of the field. Setting Column on the request's shared entry would
  // make the queries of one request overwrite each other's mapping.
  auto* copy = static_cast<MField*>(std::malloc(sizeof(MField)));
  if (copy == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "match field");
  *copy = *f;
  copy->Column = v;
  const int before = ListGetCount(q->MFields);
  ListAdd(q->MFields, copy);
  if (ListGetCount(q->MFields) != before + 1) {
    std::free(copy);
    return LE_FAIL(LE_OUT_OF_MEMORY, "match field kept");
  }
  return 0;
}

// Fills two things that belong together: ColumnNames, the columns to select, and FieldColumns,
// which gives for each match field the position of its column in the row. When table_names is
// given, it also receives the table part of each selected variable.
int Query_choose_columns(Query* q, List* table_names) {
  ListRemoveAll(q->ColumnNames);
  const int fields = ListGetCount(q->MFields);
  std::free(q->FieldColumns);
  // At least one element is asked for, because calloc may return null for a size of zero, which
  // would look like a lack of memory.
  q->FieldColumns = static_cast<int16_t*>(std::calloc(size_t(fields > 0 ? fields : 1), sizeof(int16_t)));
  if (q->FieldColumns == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "columns of the match fields");
  // A column variable two fields read (the left and the right city of a street, its reference id and its id) is
  // selected once: each row brings a value once from the database and through the session.
  std::vector<const CfgVar*> selected;
  std::string table;
  for (int i = 0; i < fields; ++i) {
    auto* f = static_cast<MField*>(ListGet(q->MFields, i));
    q->FieldColumns[i] = -1;
    if (field_skipped(q, f)) continue;
    auto* v = static_cast<CfgVar*>(f->Column);
    const auto at = std::find(selected.begin(), selected.end(), v);
    // When the variable was not found, this is the size of the list and so the position it is
    // about to take. Fields reading A, B, A get 0, 1, 0, and the columns selected are A and B.
    q->FieldColumns[i] = int16_t(at - selected.begin());
    if (at != selected.end()) continue;
    selected.push_back(v);
    if (StrListAdd(q->ColumnNames, v->Value) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "column name");
    if (!table_part(v->Name, &table)) return LE_FAIL_INFO(-1, "column variable has a table part", v->Name);
    if (table_names != nullptr && StrListAdd(table_names, table.c_str()) != 0)
      return LE_FAIL(LE_OUT_OF_MEMORY, "table name");
  }
  return 0;
}

// Collects tables and columns, creates and sets up the query engine, then ties the filter to
// column positions. It can be called again on a prepared query: tables, columns, engine and filter
// references are replaced.
int Query_prepare(Query* q, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("Query_prepare", [&]() -> int {
    TableACGCfg* cfg = q->Request->Cfg;
    q->LeInstance = instance;
    int store = 0;
    // The flag counts only together with a booster; otherwise StoreStandardized stays off even if
    // the property says yes.
    q->StoreStandardized =
        cfg->HasBooster && _LE_get_single_bool_property(count, properties, "StoreStandardizedRefData", &store) == 0 &&
        store;
    LE_instance_clean_errors(instance);  // an absent flag is no failure
    // Tables and columns.
    ListRemoveAll(q->Tables);
    List* names = StrListNew(0);
    if (names == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "table names");
    std::string table;
    int rc = Query_choose_columns(q, names);
    // A where part may refer to a table that no match field reads, so the tables of its variables
    // are gathered as well. Without them the where text would name a table missing from the query.
    for (int i = 0; i < ListGetCount(q->WhereExprs) && rc == 0; ++i) {
      auto* w = static_cast<WhereExpr*>(ListGet(q->WhereExprs, i));
      for (int k = 0; k < ListGetCount(w->List) && rc == 0; ++k) {
        auto* e = static_cast<ExprEntry*>(ListGet(w->List, k));
        // Entries that are not fields, such as literal text, name no table.
        if (!ExprEntry_IsFieldEntry(e)) continue;
        CfgVar* v = ExprEntry_get_variable(e);
        if (v == nullptr || !table_part(v->Name, &table))
          rc = LE_FAIL_INFO(-1, "where variable has a table part", v != nullptr ? v->Name : "");
        else if (StrListAdd(names, table.c_str()) != 0)
          rc = LE_FAIL(LE_OUT_OF_MEMORY, "table name");
      }
    }
    // Several columns of one table add its name several times, so the list is reduced to distinct
    // names before they are looked up.
    List* unique = rc == 0 ? ListReturnUniques(names) : nullptr;
    if (rc == 0 && unique == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "table names");
    for (int i = 0; unique != nullptr && i < ListGetCount(unique) && rc == 0; ++i) {
      auto* name = static_cast<const char*>(ListGet(unique, i));
      CfgVar* t = TableACGCfg_find_variable(cfg, name, 0);
      // The names gathered are those of configuration variables. The engine needs what the table
      // variable stands for, which is its Value.
      if (t == nullptr || (t->Kind != CFG_VARTYPE_TABLE && t->Kind != CFG_VARTYPE_IDXTABLE))
        rc = LE_FAIL_INFO(-1, "table variable", name);
      else if (StrListAdd(q->Tables, t->Value) != 0)
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "table name");
    }
    ListDelete(unique);
    ListDelete(names);
    if (rc != 0) return rc;

    // The engine.
    const std::string base = std::string("RD.") + q->QueryName + ".";
    // The query's own "ZOLKIndex" property decides when it is there. Without it, the index form is
    // chosen exactly when there is one "RD.IndexFile" property: one file gives true, two give
    // false.
    int zolk_index = 0;
    {
      int n = 0;
      LE_PROPERTY** found = nullptr;
      if (_LE_get_property(count, properties, key(base, "ZOLKIndex").c_str(), 0, &n, &found) == 0) {
        if (n > 1) rc = LE_FAIL_INFO(-1, "single property", key(base, "ZOLKIndex").c_str());
        else if (n == 1) rc = _LE_property_get_bool(found[0], &zolk_index);
        LE_free_property(n, found);
        if (rc != 0) return rc;
      } else {
        int m = 0;
        LE_PROPERTY** files = nullptr;
        if (_LE_get_property(count, properties, "RD.IndexFile", 1, &m, &files) == 0) {
          zolk_index = m == 1;
          LE_free_property(m, files);
        }
      }
    }
    // On a repeated call the old engine is still alive at this point and has to take its
    // descriptions back before it is released.
    if (q->QueryEngine != nullptr && q->ColumnDefs != nullptr) IQueryEngine_free_descriptions(q->QueryEngine, q->ColumnDefs);
    q->ColumnDefs = nullptr;
    addrfind::release(q->DynQE);
    addrfind::release(q->QueryEngine);
    int engine_count = count;
    LE_PROPERTY** engine_props = properties;
    std::vector<LE_PROPERTY*> own;  // properties made here, freed at the end
    // Frees the properties made here on each return below. It is declared before the engine is set
    // up, so they last until IQueryEngine_init has returned.
    struct Free {
      std::vector<LE_PROPERTY*>* p;
      ~Free() {
        for (LE_PROPERTY* x : *p) LE_property_free(x);
      }
    } free_own{&own};
    if (cfg->HasBooster) {
      char part[LE_MAX_PROP_VALUE + 1];
      // With a booster the "Lox" property is required, as it names the booster this query reads
      // from.
      if (_LE_get_single_property(count, properties, key(base, "Lox").c_str(), part) != 0)
        return LE_FAIL_INFO(-1, "single property", key(base, "Lox").c_str());
      IBooster* booster = nullptr;
      rc = TableACGCfg_get_booster_by_name(cfg, part, &booster);
      if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_get_booster_by_name(cfg, part, &booster)");
      rc = CO_create_instance_from_lib("addrfind", &CLSID_BoosterQE, &IID_IQueryEngine,
                                       reinterpret_cast<void**>(&q->QueryEngine));
      // A second interface of the new engine, needed only to attach the booster. It is released
      // again together with the local booster reference, whether attaching worked or not.
      IBoosterQE* binder = rc == 0 ? addrfind::query<IBoosterQE>(q->QueryEngine, &IID_IBoosterQE) : nullptr;
      if (rc != 0) LE_FAIL_CALL(rc, "CO_create_instance_from_lib(addrfind, BoosterQE, IQueryEngine)");
      else if (binder == nullptr) rc = LE_FAIL(-1, "IBoosterQE of the index query engine");
      else rc = IBoosterQE_set_booster(binder, booster);
      addrfind::release(binder);
      addrfind::release(booster);
      if (rc != 0) return LE_FAIL_CALL(rc, "IBoosterQE_set_booster(engine, part)");
      // The booster engine is initialised without properties: neither the caller's nor any hints
      // are passed on.
      engine_count = 0;
      engine_props = nullptr;
    } else {
      if (cfg->DBEnv == nullptr) return LE_FAIL(-1, "reference-data environment");
      LE_PROPERTY* zp = nullptr;
      rc = LE_property_create(instance, &zp);
      if (rc == 0) {
        // Stored first, so own[0] is the index setting and the hints start at own[1]. The
        // selection of engine_props below depends on this order.
        own.push_back(zp);
        rc = LE_property_set_property(zp, "ZOLKIndex");
      }
      if (rc == 0) rc = LE_property_set_value(zp, zolk_index ? "TRUE" : "FALSE");
      if (rc == 0) rc = IDBEnv_return_query_engine(cfg->DBEnv, 1, &zp, &q->QueryEngine);
      if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_return_query_engine(DBEnv, ZOLKIndex, &engine)");
      // Not every engine offers this interface. Null is a valid outcome here and makes select_rows
      // use a plain where text.
      q->DynQE = addrfind::query<IDynamicQE>(q->QueryEngine, &IID_IDynamicQE);
      // Hints: each "RD.<q>.DBHint" value evaluated as a template.
      int n = 0;
      char** hints = nullptr;
      if (_LE_property_get_property_values(count, properties, key(base, "DBHint").c_str(), &n, &hints) == 0) {
        for (int i = 0; i < n && rc == 0; ++i) {
          Expr* e = NewWhereExprList();
          Buffer text;
          Buffer_init(&text);
          if (e == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "hint");
          if (rc == 0) rc = Expr_init_from_string(e, cfg->Vars, &cfg->ExprCfg, hints[i]);
          // The hint is evaluated once, with the match key as it stands during preparation, and
          // not again for each address.
          if (rc == 0) rc = Expr_append_where_text(e, q->Request->MKey, &text);
          LE_PROPERTY* hp = nullptr;
          if (rc == 0) rc = LE_property_create(instance, &hp);
          // Handed to the owner as soon as it exists, so that it is also freed when setting its
          // name or value fails.
          if (hp != nullptr) own.push_back(hp);
          if (rc == 0) rc = LE_property_set_property(hp, "Hints");
          if (rc == 0) rc = LE_property_set_value(hp, Buffer_get(&text));
          Buffer_done(&text);
          ListDelete(e);
        }
        _LE_property_free_property_values(n, hints);
        if (rc != 0) return LE_FAIL_CALL(rc, "hint of the query");
        engine_count = n;
        // Skips the index setting, which went to the environment above, so the engine gets just
        // the hints: with two hints own holds three properties, and two are passed starting at the
        // second.
        engine_props = own.data() + 1;
      }
    }
    char** tables = StrListReturnList(q->Tables);
    char** columns = StrListReturnList(q->ColumnNames);
    // The order of the column names passed here becomes the order of the row's columns, which is
    // what the positions in FieldColumns and in the filter's references rely on.
    rc = IQueryEngine_init(q->QueryEngine, instance, ListGetCount(q->Tables), tables, ListGetCount(q->ColumnNames),
                           columns, engine_count, engine_props);
    // The two arrays and the strings in them are ours to free, on success as well as on failure,
    // so this comes before the result is checked.
    for (int i = 0; tables != nullptr && i < ListGetCount(q->Tables); ++i) std::free(tables[i]);
    for (int i = 0; columns != nullptr && i < ListGetCount(q->ColumnNames); ++i) std::free(columns[i]);
    std::free(tables);
    std::free(columns);
    if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_init(engine, instance, tables, columns, properties)");

    // The filter reads match-field columns of this query.
    ListRemoveAll(q->FilterSrcColumnRefs);
    rc = Expr_get_src_columns(q->Filter, q->FilterSrcColumnRefs, &cfg->ExprCfg);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_get_src_columns(Filter, refs, cfg)");
    for (int i = 0; i < ListGetCount(q->FilterSrcColumnRefs); ++i) {
      auto* ref = static_cast<SrcColumnRef*>(ListGet(q->FilterSrcColumnRefs, i));
      int at = -1;
      // The filter can only see columns that are selected, and those come from the match fields. A
      // filter column that no match field reads is therefore reported as an error instead of being
      // added.
      for (int k = 0; k < ListGetCount(q->ColumnNames) && at < 0; ++k)
        if (STRICMP(static_cast<const char*>(ListGet(q->ColumnNames, k)), ref->Column->Value) == 0) at = k;
      if (at < 0) return LE_FAIL_INFO(LE_TZEACG_UNDEFINED_VARIABLE, "filter column among the match fields",
                                      ref->Column->Value);
      ref->ColumnInd = static_cast<int16_t>(at);
    }
    return 0;
  });
}

int Query_update_properties(Query* q, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  // A query that has not been prepared has no engine to update, which is not an error. The batch
  // functions below treat it the same way.
  if (q->QueryEngine == nullptr) return 0;
  int rc = IQueryEngine_update_properties(q->QueryEngine, instance, count, properties);
  return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine_update_properties(engine, instance, properties)") : 0;
}

int Query_batch_start(Query* q) {
  if (q->QueryEngine == nullptr) return 0;
  int rc = IQueryEngine_batch_start(q->QueryEngine);
  return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine_batch_start(engine)") : 0;
}

int Query_batch_finish(Query* q) {
  if (q->QueryEngine == nullptr) return 0;
  int rc = IQueryEngine_batch_finish(q->QueryEngine);
  return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine_batch_finish(engine)") : 0;
}

// Goes through the parts the address selects and writes into WhereString, depending on step: a
// plain where text, a clause id, or a text with placeholders whose parameters are collected in the
// query. The steps have to select the same parts, or an id would stand for the wrong clause.
int Query_build_string_proc(Query* q, int32_t type_mask, int step) {
  Buffer_reset(&q->WhereString);
  MKey* mkey = q->Request->MKey;
  const ExprQuery eq = expr_query(q);
  for (int i = 0; i < ListGetCount(q->WhereExprs); ++i) {
    auto* w = static_cast<WhereExpr*>(ListGet(q->WhereExprs, i));
    if (!part_selected(q, w, type_mask)) continue;
    // Must come before the part is evaluated, so that the evaluation is for the present address.
    Expr_new_address(w->List);
    int rc = 0;
    if (step == QUERY_BUILD_PLAIN) {
      rc = Expr_append_where_text(w->List, mkey, &q->WhereString);
      if (rc != 0) return LE_FAIL_CALL(rc, "Expr_append_where_text(part, mkey, WhereString)");
    } else if (step == QUERY_BUILD_CLAUSE_ID) {
      // The id names the part; its values are made ready for the bound parameters.
      char id[16];
      // The number is the part's position in WhereExprs, so parts 0 and 2 give "0;2;". The
      // semicolon keeps parts 1 and 2 ("1;2;") apart from part 12 ("12;").
      std::snprintf(id, sizeof id, "%d;", i);
      rc = Buffer_add(&q->WhereString, id);
      // A clause that is already registered is selected by id alone, so the values have to be
      // brought up to date while the id is built.
      if (rc == 0) rc = Expr_prepare_values(w->List, mkey);
      if (rc != 0) return LE_FAIL_CALL(rc, "Expr_prepare_values(part, mkey)");
    } else {
      rc = Expr_append_dynamic_text(w->List, &eq, &q->WhereString);
      if (rc != 0) return LE_FAIL_CALL(rc, "Expr_append_dynamic_text(part, query, WhereString)");
    }
  }
  return step == QUERY_BUILD_PLAIN ? 0 : spelling_bound(q, step);
}

// Builds the bound as SQL with two placeholders, the letters and the array of minimums. For "MAIN"
// and the letters "MAN": 3 x 4 - 2 x 4 = 4, one character (I) is left after translate, so 3
// letters match. That is compared with array element 5, the minimum for length 4, as PostgreSQL
// counts array elements from 1.
int Query_spelling_bound_sql(const char* column, int padded, Buffer* out) {
  // In PostgreSQL, casting a fixed-width text to text drops its trailing blanks while concat keeps
  // them. The padded form is needed when a blank is among the letters, as the padding can then
  // match too.
  const std::string t = std::string(padded ? "concat(" : "CAST(") + column + (padded ? ")" : " AS text)");
  // 3 x bytes - 2 x characters - characters not among the letters: the letters matched plus 3 for each byte past
  // the first of a character.
  const std::string text = " AND (3 * octet_length(" + t + ") - 2 * char_length(" + t + ") - char_length(translate(" +
                           t + ", ?, '')) >= coalesce((CAST(? AS integer[]))[char_length(" + t + ") + 1], 0))";
  return Buffer_add(out, text.c_str()) != 0 ? LE_FAIL(LE_OUT_OF_MEMORY, "where clause") : 0;
}

int Query_build_string(Query* q, int32_t type_mask) { return Query_build_string_proc(q, type_mask, QUERY_BUILD_PLAIN); }

int Query_prepare_clause(Query* q, int32_t type_mask, const char* clause_id) {
  // The three lists are filled in step while the text is built and must start empty, otherwise
  // parameters of an earlier build would shift the ones that belong to this text.
  ListRemoveAll(q->DynamicParams);
  ListRemoveAll(q->DynamicParamTypes);
  ListRemoveAll(q->DynamicParamSizes);
  int rc = Query_build_string_proc(q, type_mask, QUERY_BUILD_PREPARED);
  char* text = nullptr;
  if (rc == 0) {
    rc = Buffer_get_for_mod(&q->WhereString, &text);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "Buffer_get_for_mod(WhereString, &text)");
  }
  if (rc == 0) {
    const int n = ListGetCount(q->DynamicParams);
    std::vector<LE_INPUT_DESC> desc(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Type, size and value of a parameter share one index, which is also the order of the
      // placeholders in the text.
      desc[static_cast<size_t>(i)].tze_type = *static_cast<int32_t*>(ListGet(q->DynamicParamTypes, i));
      desc[static_cast<size_t>(i)].size = *static_cast<int32_t*>(ListGet(q->DynamicParamSizes, i));
    }
    rc = IDynamicQE_register_clause(q->DynQE, clause_id, text, n, desc.data(),
                                    reinterpret_cast<void**>(ListGetList(q->DynamicParams)));
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDynamicQE_register_clause(DynQE, id, where, n, desc, values)");
  }
  // Registration is over, successful or not. This frees the type and size blocks but leaves the
  // values alone, which the list only borrows.
  ListRemoveAll(q->DynamicParams);
  ListRemoveAll(q->DynamicParamTypes);
  ListRemoveAll(q->DynamicParamSizes);
  return rc;
}

int Query_get_where_string_without_AND_prefix(Query* q, const char** where) {
  if (where == nullptr) return LE_FAIL(LE_INVALID_POINTER, "where != NULL");
  // The result points into WhereString and stays good only until the next build resets that
  // buffer. A caller that needs it longer has to copy it.
  const char* p = Buffer_get(&q->WhereString);
  while (ISSPACE(static_cast<unsigned char>(*p))) ++p;
  // Only a whole word is removed: " AND X = 1" becomes "X = 1", while a text starting with
  // "ANDOVER" stays as it is because no blank follows the third letter.
  if (STRICMP("AND", std::string(p, std::min<size_t>(3, std::strlen(p))).c_str()) == 0 && std::strlen(p) > 3 &&
      ISSPACE(static_cast<unsigned char>(p[3])))
    p += 4;
  *where = p;
  return 0;
}

int Query_get_list_of_where_clause_tables(Query* q, List* tables) {
  TableACGCfg* cfg = q->Request->Cfg;
  // Without a reference-data environment, the booster's environment is used to split the column
  // names.
  IDBEnv* env = cfg->DBEnv != nullptr ? cfg->DBEnv : cfg->BoosterDBEnv;
  for (int i = 0; i < ListGetCount(q->WhereExprs); ++i) {
    auto* w = static_cast<WhereExpr*>(ListGet(q->WhereExprs, i));
    for (int k = 0; k < ListGetCount(w->List); ++k) {
      auto* e = static_cast<ExprEntry*>(ListGet(w->List, k));
      if (!ExprEntry_IsFieldEntry(e)) continue;
      CfgVar* v = ExprEntry_get_variable(e);
      if (v == nullptr) continue;
      char table[QUALIFIED_NAME_SIZE] = "";
      int rc = table_name(env, v->Value, table);
      if (rc != 0) return LE_FAIL_CALL(rc, "table_name(environment, column, table)");
      // The same table is added once for each field entry that names it, so the list can hold
      // duplicates.
      if (StrListAdd(tables, table) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "table name");
    }
  }
  return 0;
}

int TableACGCfg_get_query_invariant_where(TableACGCfg* cfg, int request, int index, Buffer* out, List* tables) {
  Query* q = TableACGCfg_get_request_query(cfg, request, index);
  if (q == nullptr) return LE_FAIL(LE_INVALID_VALUE, "query");
  // Invariant parts are selected without looking at a match-key field, so they can be built here
  // outside the run of an address.
  int rc = Query_build_string(q, WHERE_EXPR_TYPE_INVARIANT);
  if (rc != 0) return LE_FAIL_CALL(rc, "Query_build_string(query, WHERE_EXPR_TYPE_INVARIANT)");
  const char* where = "";
  rc = Query_get_where_string_without_AND_prefix(q, &where);
  // The text is copied into the caller's buffer, since the pointer leads into the query's own one.
  if (rc == 0) rc = Buffer_add(out, where != nullptr ? where : "");
  if (rc != 0) return LE_FAIL_CALL(rc, "Buffer_add(out, where)");
  if (tables != nullptr) {
    rc = Query_get_list_of_where_clause_tables(q, tables);
    if (rc != 0) return LE_FAIL_CALL(rc, "Query_get_list_of_where_clause_tables(query, tables)");
  }
  return 0;
}

int Query_add_dynamic_parameter(Query* q, const DynParamDesc* desc, void* value) {
  // Type and size are copied into blocks that the lists own, so the caller's description may be a
  // local variable. The value is kept as a bare pointer and must outlast the use of the clause.
  auto* type = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  auto* size = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  if (type == nullptr || size == nullptr) {
    std::free(type);
    std::free(size);
    return LE_FAIL(LE_OUT_OF_MEMORY, "bound parameter");
  }
  *type = desc->type;
  *size = desc->size;
  ListAdd(q->DynamicParams, value);
  ListAdd(q->DynamicParamTypes, type);
  ListAdd(q->DynamicParamSizes, size);
  return 0;
}

// Turns the engine's current row into one fixed-width candidate text in CandBuffer and adds it to
// the request. Shapes are not part of the text: the field holds a handle, or "0" for an
// intersection, whose segments are represented by two end nodes.
int Query_build_candidate(Query* q, int32_t intersection) {
  Request* r = q->Request;
  TableACGCfg* cfg = r->Cfg;
  // Marks where this candidate's nodes begin, so that a failure can take back just these and leave
  // those of earlier candidates.
  const int nodes_before = ListGetCount(r->IntNodes);
  std::vector<uint32_t> made;  // shapes of this candidate, freed when it is not kept
  auto fail = [&](int rc) {
    for (uint32_t h : made) TableACGCfg_free_shape(cfg, h);
    // End nodes of a candidate that is not kept would name the index of the next one.
    while (ListGetCount(r->IntNodes) > nodes_before) ListRemove(r->IntNodes, ListGetCount(r->IntNodes) - 1, 1);
    return rc;
  };
  // Every field written anew: a field this query does not cover holds no value of an earlier candidate.
  std::memset(r->CandBuffer, ' ', static_cast<size_t>(r->CandBufferSize));
  std::string value;
  for (int i = 0; i < ListGetCount(q->MFields); ++i) {
    auto* f = static_cast<MField*>(ListGet(q->MFields, i));
    value.clear();
    // Column -1 marks a field this query does not select; it keeps its blanks.
    const int c = q->FieldColumns != nullptr ? q->FieldColumns[i] : -1;
    if (c >= 0) {
      if (c >= q->NumColumns) return fail(LE_FAIL(-1, "column of the match field"));
      if (q->ColumnDefs[c].tze_type == 8) {
        void* v = nullptr;
        int rc = IQueryEngine_get_value(q->QueryEngine, static_cast<int16_t>(c), &v);
        if (rc != 0 || v == nullptr) return fail(LE_FAIL_CALL(rc != 0 ? rc : -1, "IQueryEngine_get_value(engine, c, &shape)"));
        auto* row_shape = static_cast<LE_SHAPE*>(v);
        // A street intersection needs only the ends of the segment: the first vertex is flagged
        // '0', the last '1'. The handle text "0" means no shape, so nothing is freed for it when
        // the candidates are emptied.
        if (intersection) {
          LE_POINT first{}, last{};
          rc = end_vertices(row_shape, &first, &last, nullptr, nullptr);
          if (rc == 0) rc = append_node(r, first, '0');
          if (rc == 0) rc = append_node(r, last, '1');
          if (rc != 0) return fail(rc);
          value = "0";
        } else {
          // The candidate outlives the row it came from, so it gets a duplicate of the shape that
          // the request can keep until its candidates are freed.
          LE_SHAPE* copy = nullptr;
          rc = LE_shape_create(q->LeInstance, nullptr, &copy);
          if (rc != 0) return fail(LE_FAIL_CALL(rc, "LE_shape_create(LeInstance, NULL, &shape)"));
          rc = LE_shape_duplicate(row_shape, copy);
          uint32_t handle = 0;
          if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_shape_duplicate(row shape, shape)");
          else rc = TableACGCfg_keep_shape(cfg, copy, &handle);
          if (rc != 0) {
            // The table of shapes has not taken the copy, so there is no handle through which fail
            // could free it.
            LE_shape_free(copy);
            return fail(rc);
          }
          made.push_back(handle);
          char hex[16];
          // Eight hexadecimal digits, the form cand_shape_handle reads back: handle 31 becomes
          // "0000001f".
          std::snprintf(hex, sizeof hex, "%08x", handle);
          value = hex;
        }
      } else {
        int rc = column_text(q, c, &value);
        if (rc != 0) return fail(rc);
      }
    }
    // A value longer than its field is cut, so it cannot run into the next one; a shorter value is
    // followed by the blanks written above. No terminator is copied.
    const size_t n = std::min(value.size(), static_cast<size_t>(f->Size));
    std::memcpy(r->CandBuffer + f->Offset, value.data(), n);
  }
  // Comes last, because the end nodes have already been given the index this candidate will
  // receive.
  int rc = Request_add_candidate(r);
  return rc != 0 ? fail(rc) : 0;
}

int Query_run(Query* q, LE_INSTANCE* instance, int32_t intersection, int32_t type_mask) {
  return addrfind::guarded("Query_run", [&]() -> int {
    q->LeInstance = instance;
    if (q->QueryEngine == nullptr) return LE_FAIL(-1, "query prepared");
    // A fallback run of a query none of whose fallback parts applies to this address would select with the
    // invariant parts alone, that is the whole reference data: such a query finds nothing instead.
    if ((type_mask & WHERE_EXPR_TYPE_FALLBACK) != 0) {
      bool any = false;
      for (int i = 0; i < ListGetCount(q->WhereExprs) && !any; ++i) {
        auto* w = static_cast<WhereExpr*>(ListGet(q->WhereExprs, i));
        // The type is checked on its own as well, since part_selected also accepts the other types
        // contained in the mask.
        any = w->Type == WHERE_EXPR_TYPE_FALLBACK && part_selected(q, w, type_mask);
      }
      if (!any) return 0;
    }
    int rc = select_rows(q, type_mask);
    if (rc == 0) {
      rc = IQueryEngine_execute(q->QueryEngine);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_execute(engine)");
    }
    // Needs an executed query, and must come before the rows are read, because building a
    // candidate uses the column types.
    if (rc == 0) rc = describe_once(q);
    if (rc == 0) {
      Expr_new_address(q->Filter);
      ExprQuery eq = expr_query(q);
      const int entries = ListGetCount(q->Filter);
      // Scratch space with one result per filter entry, kept across rows. It has at least one
      // element even for an empty filter.
      std::vector<int32_t> results(static_cast<size_t>(entries > 0 ? entries : 1), 0);
      while ((rc = IQueryEngine_fetch(q->QueryEngine)) == 0) {
        int32_t keep = 1;
        // An empty filter accepts the row as it is.
        if (entries > 0) {
          if (entries > kMaxFilterEntries) {
            rc = LE_FAIL(-1, "filter of at most 256 entries");
            break;
          }
          rc = Expr_get_filter_value(q->Filter, &eq, results.data(), entries);
          if (rc != 0) {
            rc = LE_FAIL_CALL(rc, "Expr_get_filter_value(Filter, query, results)");
            break;
          }
          // The outcome of the whole expression is left in the first result; zero rejects the row.
          keep = results[0];
        }
        // A row whose candidate cannot be made is passed over; its failure stays on the error stack.
        if (keep != 0) Query_build_candidate(q, intersection);
      }
      // LE_FINISHED is the normal end of the rows and becomes success.
      if (rc == LE_FINISHED) rc = 0;
      else if (rc != 0 && rc != -1) rc = LE_FAIL_CALL(rc, "IQueryEngine_fetch(engine)");
    }
    // Reached after a failed selection or a failed fetch as well, so that the engine is closed
    // before the next address.
    IQueryEngine_close(q->QueryEngine);
    return rc;
  });
}

// Measures from the first vertex of shape only, so shape is meant to be a point. The count of one
// limits what is read to that vertex.
int MY_LE_shape_calculate_geog_distance(LE_SHAPE* shape, LE_SHAPE* curr_shape, double* dist, const MatchPref* mpref) {
  LE_POINT p{};
  int32_t one = 1;
  int rc = LE_shape_get_points(shape, 0, 0, &one, &p, nullptr, nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_points(shape, 0, 0, 1, &p)");
  rc = dist_to_polyline(mpref, p, curr_shape, dist, nullptr, nullptr, nullptr, nullptr);
  return rc != 0 ? LE_FAIL_CALL(rc, "dist_to_polyline(mpref, point, curr_shape, &dist)") : 0;
}

int Query_process_reverse_record_address(Query* q, LE_SHAPE* point, const MatchPref* mpref) {
  void* v = nullptr;
  int rc = IQueryEngine_get_value(q->QueryEngine, q->ShapeColumnInd, &v);
  if (rc != 0 || v == nullptr) return LE_FAIL_CALL(rc != 0 ? rc : -1, "IQueryEngine_get_value(engine, shape column, &shape)");
  double d = 0;
  rc = MY_LE_shape_calculate_geog_distance(point, static_cast<LE_SHAPE*>(v), &d, mpref);
  if (rc != 0) return rc;
  // Every row at the smallest distance is a candidate: a point on a junction gets each segment that ends there.
  if (d < q->BestDistance) {
    q->BestDistance = d;
    Request_free_candidates(q->Request);
  }
  // Also true directly after a new smallest distance was stored. With rows at distances 30, 12, 12
  // and 20, the first is kept, the second replaces it, the third joins it and the fourth is left
  // out.
  if (d <= q->BestDistance) Query_build_candidate(q, 0);
  return 0;
}

int Query_process_reverse_record_intsec(Query* q, LE_SHAPE* point, const MatchPref*) {
  void* v = nullptr;
  int rc = IQueryEngine_get_value(q->QueryEngine, q->ShapeColumnInd, &v);
  if (rc != 0 || v == nullptr) return LE_FAIL_CALL(rc != 0 ? rc : -1, "IQueryEngine_get_value(engine, shape column, &shape)");
  LE_POINT first{}, last{};
  double z0 = 0, z1 = 0;
  rc = end_vertices(static_cast<LE_SHAPE*>(v), &first, &last, &z0, &z1);
  if (rc != 0) return rc;
  // The distances below are taken from a single point, so a search shape of another kind is
  // refused.
  if (!LE_shape_is_point(point)) return LE_FAIL(-1, "search shape is a point");
  LE_POINT p{};
  int32_t one = 1;
  rc = LE_shape_get_points(point, 0, 0, &one, &p, nullptr, nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_points(point, 0, 0, 1, &p)");
  const double d0 = std::hypot(p.x - first.x, p.y - first.y);
  const double d1 = std::hypot(p.x - last.x, p.y - last.y);
  // When both ends are equally near, the first vertex is taken.
  const bool at_first = d0 <= d1;
  const LE_POINT end = at_first ? first : last;
  double z = at_first ? z0 : z1;
  const double d = at_first ? d0 : d1;
  // The row is dropped if an earlier one was nearer, or if its end lies outside the tolerance
  // along either axis. The second test is needed because the search rectangle can meet the middle
  // of a segment whose ends are far away.
  if (d > q->BestDistance || std::fabs(p.x - end.x) > q->Tolerance || std::fabs(p.y - end.y) > q->Tolerance) return 0;
  // The candidates are the segments that end at one node, the nearest found first: another node as near is another
  // junction, whose streets joined to this one's would name a junction that does not exist.
  if (d == q->BestDistance && (end.x != q->BestEnd.x || end.y != q->BestEnd.y)) return 0;
  if (d < q->BestDistance) {
    q->BestDistance = d;
    // Distance and node are stored together: the node is what later rows at the same distance are
    // compared with.
    q->BestEnd = end;
    Request_free_candidates(q->Request);
  }
  Request* r = q->Request;
  const int before = ListGetCount(r->CandList);
  Query_build_candidate(q, 0);
  // The result of the build is not looked at; the list's count tells whether a candidate was
  // added. A row passed over this way does not end the search.
  if (ListGetCount(r->CandList) != before + 1) return 0;  // passed over
  auto* text = static_cast<const char*>(ListGet(r->CandList, before));
  LE_SHAPE* own = TableACGCfg_shape_of(r->Cfg, cand_shape_handle(text, r->ShapeValueOffset));
  if (own == nullptr) return LE_FAIL(-1, "reverse candidate has a shape");
  const bool has_z = LE_shape_is_3D(static_cast<LE_SHAPE*>(v)) != 0;
  // The kept shape is turned from the segment into the point of the junction. Its handle stays the
  // same, so the candidate text needs no change.
  rc = LE_shape_generate_point(1, &end, has_z ? &z : nullptr, nullptr, own);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_shape_generate_point(1, end, z, NULL, shape)") : 0;
}

int Query_run_reverse(Query* q, LE_INSTANCE* instance, LE_SHAPE* shape, double tolerance, int32_t intersection,
                      const MatchPref* mpref) {
  return addrfind::guarded("Query_run_reverse", [&]() -> int {
    q->LeInstance = instance;
    if (q->QueryEngine == nullptr) return LE_FAIL(-1, "query prepared");
    TableACGCfg* cfg = q->Request->Cfg;
    q->Tolerance = std::fabs(tolerance);
    LE_SHAPE* search = nullptr;
    IReverseQE* reverse = nullptr;
    int rc = LE_shape_create(instance, cfg->Coordref, &search);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_shape_create(instance, Coordref, &search)");
    LE_ENVELOPE e{};
    if (rc == 0 && (rc = LE_shape_get_extent(shape, 0, &e)) != 0) rc = LE_FAIL_CALL(rc, "LE_shape_get_extent(point, 0, &e)");
    if (rc == 0) {
      // Widens the extent on all four sides: a point at (10, 20) with a tolerance of 0.5 searches
      // from 9.5 to 10.5 and from 19.5 to 20.5. The tolerance was made positive above, as a
      // negative one would turn the rectangle inside out.
      e.minx -= q->Tolerance;
      e.miny -= q->Tolerance;
      e.maxx += q->Tolerance;
      e.maxy += q->Tolerance;
      if ((rc = LE_shape_generate_rectangle(&e, search)) != 0) rc = LE_FAIL_CALL(rc, "LE_shape_generate_rectangle(e, search)");
    }
    // Starts at the largest value so that the first measured row is accepted. It is set for each
    // run, or the result of an earlier search would shut out the rows of this one.
    q->BestDistance = DBL_MAX;
    if (rc == 0) {
      reverse = addrfind::query<IReverseQE>(q->QueryEngine, &IID_IReverseQE);
      if (reverse == nullptr) rc = LE_FAIL(-1, "IReverseQE of the engine");
    }
    const char* where = "";
    // There is no address in a reverse search, so only the parts that do not depend on one are
    // used, as plain text.
    if (rc == 0) rc = Query_build_string(q, WHERE_EXPR_TYPE_INVARIANT);
    if (rc == 0) rc = Query_get_where_string_without_AND_prefix(q, &where);
    if (rc == 0 && (rc = IReverseQE_select(reverse, search, 0, where)) != 0)
      rc = LE_FAIL_CALL(rc, "IReverseQE_select_with_spatial_constraint(engine, search, SM_ENVP, where)");
    if (rc == 0 && (rc = IQueryEngine_execute(q->QueryEngine)) != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_execute(engine)");
    if (rc == 0) rc = describe_once(q);
    // The column is looked for once and its position is reused by later reverse runs.
    if (rc == 0 && q->ShapeColumnInd < 0) {
      for (int i = 0; i < q->NumColumns && q->ShapeColumnInd < 0; ++i)
        if (q->ColumnDefs[i].tze_type == 8) q->ShapeColumnInd = static_cast<int16_t>(i);
      // Without a shape column no row can be measured.
      if (q->ShapeColumnInd < 0) rc = LE_FAIL_INFO(-1, "shape column among the query's columns", q->QueryName);
    }
    // Fetching and processing share rc, so a row whose processing fails ends the loop, as does the
    // end of the rows.
    while (rc == 0 && (rc = IQueryEngine_fetch(q->QueryEngine)) == 0)
      rc = intersection ? Query_process_reverse_record_intsec(q, shape, mpref)
                        : Query_process_reverse_record_address(q, shape, mpref);
    if (rc == LE_FINISHED) rc = 0;
    // The failures above fall through to here instead of returning, so the engine is closed and
    // the interface and search shape are given back on those paths too.
    IQueryEngine_close(q->QueryEngine);
    addrfind::release(reverse);
    LE_shape_free(search);
    return rc;
  });
}

}  // extern "C"
