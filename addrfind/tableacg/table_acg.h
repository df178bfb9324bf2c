// table_acg.h: the table candidate generator TableACG (IACG, IReverseACG) and what it is made of: its configuration
// TableACGCfg (the "RD." properties turned into variables, three requests and the databases they read), the
// requests (the candidate queries of one kind of match with their candidate layout, candidates and end nodes), the
// candidate queries and their reverse runs, and the join of intersection end nodes.
//
// Candidate texts carry their shape as a handle of eight lower-case hexadecimal digits. Handles are positions in
// the configuration's table of shapes plus one (0: none), so that they fit the field whatever the pointer size;
// every candidate list owns the shapes its texts name and frees them when it is emptied.
//
// Results: 0, a negative code recorded on the calling thread's engine instance with its trace, -4 at the end of
// candidates. One generator, with everything it holds, belongs to the engine instance of one thread.
#pragma once

#include <stdint.h>

#include "library/acg_class.h"
#include "locator/match_keys.h"
#include "placecore/le_packages.h"
#include "placecore/le_text.h"
#include "tableacg/cfg_var.h"
#include "tableacg/expr.h"

extern "C" {

struct TableACGCfg;
struct Request;
struct MatchPref;

// ---- Where parts and candidate queries ----

enum {
  WHERE_EXPR_TYPE_NORMAL = 1,
  WHERE_EXPR_TYPE_COND = 2,
  WHERE_EXPR_TYPE_FALLBACK = 4,
  WHERE_EXPR_TYPE_INVARIANT = 8,
};
enum { QUERY_NAME_SIZE = 32, MKEY_FIELD_VALUE_SIZE = 257 };

typedef struct WhereExpr {
  Expr* List;
  char* MKeyField;  // conditional and fallback parts: the match-key field that decides them
  int32_t Type;
  struct List* Values;  // StrList: field values for which the part is left out
} WhereExpr;

typedef struct Query {
  LE_INSTANCE* LeInstance;
  char QueryName[QUERY_NAME_SIZE];
  struct List* MFields;      // MField copies whose Column is the mapped column variable
  struct List* WhereExprs;   // WhereExpr*
  struct List* Tables;       // StrList of actual table names
  struct List* ColumnNames;  // StrList of actual column names, each once
  int16_t* FieldColumns;     // per entry of MFields, its column among ColumnNames (-1: the field reads none)
  int16_t NumColumns;
  TZ_COLUMN_DEF* ColumnDefs;
  struct Request* Request;
  Expr* Filter;
  struct List* FilterSrcColumnRefs;
  IQueryEngine* QueryEngine;
  IDynamicQE* DynQE;
  Buffer WhereString;
  struct List* DynamicParams;      // void* values (not owned)
  struct List* DynamicParamTypes;  // int32_t*
  struct List* DynamicParamSizes;  // int32_t*
  int16_t ShapeColumnInd;
  double BestDistance;
  double Tolerance;
  // The node of a reverse junction run's candidates: the nearest segment end found first.
  LE_POINT BestEnd;
  int32_t StoreStandardized;
  // The bound values of the spelling filter's test in the where clause (Query_spelling_bound_sql), as text: the
  // letters and the array of the fewest matches by length.
  char SpellLetters[129];
  char SpellLeast[320];
} Query;

int Query_create(LE_INSTANCE* instance, struct Request* request, const char* name, Query** out);
void Query_delete(Query* query);
int Query_prepare(Query* query, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
// The query's columns (ColumnNames): each column variable its match fields read, once, in the fields' order, and
// each field's column (FieldColumns; -1 for a field left out); the table of each column is added to table_names
// when given. Run by Query_prepare. 0, LE_OUT_OF_MEMORY, or -1 for a column variable without a table part.
int Query_choose_columns(Query* query, struct List* table_names);
int Query_update_properties(Query* query, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int Query_run(Query* query, LE_INSTANCE* instance, int32_t intersection, int32_t type_mask);
int Query_run_reverse(Query* query, LE_INSTANCE* instance, LE_SHAPE* shape, double tolerance, int32_t intersection,
                      const struct MatchPref* mpref);
int Query_build_candidate(Query* query, int32_t intersection);
int Query_batch_start(Query* query);
int Query_batch_finish(Query* query);
// The plain where text of the parts selected by type_mask into WhereString.
// The steps of assembling the where parts a type mask selects into WhereString: plain texts for the current match
// key, the clause id ("%d;" per part taken, their values made ready), or the prepared clause ("?" per bound value).
enum { QUERY_BUILD_PLAIN = 0, QUERY_BUILD_CLAUSE_ID = 1, QUERY_BUILD_PREPARED = 2 };
int Query_build_string_proc(Query* query, int32_t type_mask, int step);
int Query_build_string(Query* query, int32_t type_mask);
// Registers with DynQE the prepared clause of the parts the mask selects under clause_id.
int Query_prepare_clause(Query* query, int32_t type_mask, const char* clause_id);
// The steps of a reverse run applied to each fetched row, and the distance from a point shape's first point to a
// row's shape.
int Query_process_reverse_record_address(Query* query, LE_SHAPE* shape, const struct MatchPref* mpref);
int Query_process_reverse_record_intsec(Query* query, LE_SHAPE* shape, const struct MatchPref* mpref);
int MY_LE_shape_calculate_geog_distance(LE_SHAPE* shape, LE_SHAPE* curr_shape, double* dist,
                                        const struct MatchPref* mpref);
int Query_get_where_string_without_AND_prefix(Query* query, const char** where);
int Query_get_list_of_where_clause_tables(Query* query, struct List* tables);
// The invariant where parts (without their leading " AND ") of a request's query by position (cfg_access.h)
// appended to out; tables, when given, receives the tables of the query's where clause. 0, -66 (no such query),
// or the build's failure.
int TableACGCfg_get_query_invariant_where(struct TableACGCfg* cfg, int request, int index, struct Buffer* out,
                                          struct List* tables);
int Query_add_dynamic_parameter(Query* query, const DynParamDesc* desc, void* value);
// The condition added to a where clause whose query's filter is the spelling comparison of `column` with one value
// (Expr_spelling_filter): the test of PROX_prefilter_keeps on the column's text, appended to out with two "?"
// markers, bound in this order: the letters, and the fewest matches by character count as an integer array whose
// entry c + 1 is for c characters (a text whose count lies past its end always kept). With `padded` the text is
// the column's output form as a client reads it (a fixed-width text with its padding, NULL as the empty text),
// needed when blanks are among the letters; otherwise its cast to text, which can only score higher.
int Query_spelling_bound_sql(const char* column, int padded, struct Buffer* out);

// ---- Requests ----

enum { CAND_SHAPE_FIELD_SIZE = 10, CAND_ID_FIELD_SIZE = 12, INT_NODE_MAX_SEGS = 16 };

typedef struct IntNode {
  LE_POINT Pt;
  int32_t SegCount[2];
  int32_t SegIndex[2][INT_NODE_MAX_SEGS];
  char SegAtEnd[2][INT_NODE_MAX_SEGS];
} IntNode;

typedef struct Request {
  MKey* MKey;
  char* CandBuffer;
  int32_t CandBufferSize;
  int32_t ShapeValueOffset;
  int32_t IdValueOffset;
  struct List* CandList;  // StrList
  struct List* MFields;   // MFieldList
  struct List* Queries;   // Query*
  Query* CurrentQuery;
  struct TableACGCfg* Cfg;
  struct List* IntNodes;  // IntNode*
} Request;

int Request_init(Request* request, struct TableACGCfg* cfg);
int Request_get_match_rules(Request* request, int count, LE_PROPERTY** properties, const char* name);
int Request_add_query(Request* request, int count, LE_PROPERTY** properties, int num_tokens, char** tokens);
int Request_process_mfield(Request* request, int count, LE_PROPERTY** properties, int num_tokens, char** tokens);
int Request_prepare(Request* request, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int Request_update_properties(Request* request, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int Request_batch_start(Request* request);
int Request_batch_finish(Request* request);
int Request_run(Request* request, LE_INSTANCE* instance, MKey* mkey, int32_t intersection, int32_t fallback);
int Request_run_reverse(Request* request, LE_INSTANCE* instance, LE_SHAPE* shape, double tolerance,
                        int32_t intersection, const struct MatchPref* mpref);
int Request_add_candidate(Request* request);
int Request_get_candidate_parameters(Request* request, const char* candidate, LE_SHAPE* shape, int32_t* fid,
                                     int32_t* at_end);
int Request_free_candidates(Request* request);
int Cand_list_empty(struct TableACGCfg* cfg, struct List* list, int32_t shape_offset);
void Request_delete(Request* request);

// A new list of end nodes that frees them with it.
struct List* NewIntNodeList(void);
// A request's queries (freed with Query_delete) and a query's where parts (their entries, field name and values).
struct List* NewQueryList(void);
struct List* NewListOfWhereExprList(void);
int int_node_comp_func(const void* a, const void* b);
int IntNodeInfo_merge(IntNode* target, const IntNode* source, int source_side, int target_side);

// ---- Shape handles ----

// Keeps shape in the configuration's table; *handle = its handle (never 0). -12.
int TableACGCfg_keep_shape(struct TableACGCfg* cfg, LE_SHAPE* shape, uint32_t* handle);
// The shape of a handle, or null for 0 and for a handle not in use.
LE_SHAPE* TableACGCfg_shape_of(struct TableACGCfg* cfg, uint32_t handle);
// Frees the shape of a handle (nothing for 0 or a handle not in use).
void TableACGCfg_free_shape(struct TableACGCfg* cfg, uint32_t handle);
// The handle written in a candidate's shape field (leading blanks skipped, hexadecimal); 0 for none.
uint32_t cand_shape_handle(const char* candidate, int32_t offset);

// ---- Configuration ----

enum { CFG_DESCRIPTION_SIZE = 128, CFG_TABLE_KEY_PREFIX = 27 };

typedef struct TableACGCfg {
  LE_INSTANCE* LeInstance;
  int NumProperties;
  LE_PROPERTY** Properties;
  struct List* Vars;
  ExprCfg ExprCfg;  // what the templates read: Vars and the proximity limit
  struct List* IdxTableBuilders;
  IDBEnv* DBEnv;
  IDBEnv* BoosterDBEnv;
  IStorage* BoosterStorage;
  Request* NormalRequest;
  Request* IntsecRequest[2];
  int32_t SupportIntersections;
  int32_t IsIntersection;
  struct List* IntersectionCandidates;  // StrList
  struct List* IntNodes;                // IntNode*
  LE_COORDREF* Coordref;
  int32_t shape_type, is_3D, is_measured;
  int32_t HasBooster;
  ZOLK_LIB* ZolkLib;
  struct List* Boosters;  // IBooster*
  struct List* Shapes;    // LE_SHAPE* by handle - 1 (null: free)
  int32_t LiveShapes;
  void* ReuseKey;                // the "RD." properties as TableACGCfg_reusable compares them (table_acg_cfg.cpp)
  LE_PROPERTY** ReuseKeyOf;      // the Properties it was made from
} TableACGCfg;

// One property read by the configuration's reader: every property named exactly key, tokenised.
typedef int (*CFG_READ_FUNC)(TableACGCfg* cfg, int num_tokens, char** tokens);
typedef int (*CFG_REQUEST_READ_FUNC)(Request* request, int count, LE_PROPERTY** properties, int num_tokens,
                                     char** tokens);

int TableACGCfg_create(LE_INSTANCE* instance, ZOLK_LIB* lib, TableACGCfg** out);
int TableACGCfg_init(TableACGCfg* cfg, IStorage* storage, int count, LE_PROPERTY** properties, int32_t create);
int TableACGCfg_read_properties(TableACGCfg* cfg, int count, LE_PROPERTY** properties);
int TableACGCfg_read_property(TableACGCfg* cfg, const char* key, CFG_READ_FUNC function, Request* request,
                              CFG_REQUEST_READ_FUNC request_function);
// Splits a list-valued property value (cut at ';', trailing CR/LF removed) at commas into at most four tokens in
// buffer (a writable copy the tokens point into). *count = tokens found.
int TableACGCfg_tokenize(const char* value, char* buffer, int size, char** tokens, int* count);
int TableACGCfg_add_function(TableACGCfg* cfg, int num_tokens, char** tokens);
int TableACGCfg_add_table(TableACGCfg* cfg, int num_tokens, char** tokens);
int TableACGCfg_add_idxtable(TableACGCfg* cfg, int num_tokens, char** tokens);
int TableACGCfg_get_columns(TableACGCfg* cfg, const char* table, int32_t is_index);
int TableACGCfg_add_variable(TableACGCfg* cfg, const char* name, const char* value, const char* ex1, const char* ex2,
                             int32_t kind);
CfgVar* TableACGCfg_find_variable(TableACGCfg* cfg, const char* name, int32_t kind);
int TableACGCfg_set_variable_values(TableACGCfg* cfg);
int TableACGCfg_expand_column_names(TableACGCfg* cfg);
int TableACGCfg_validate(TableACGCfg* cfg);
int TableACGCfg_validate_tables(TableACGCfg* cfg);
int TableACG_validate_table(TableACGCfg* cfg, CfgVar* table);
int TableACGCfg_validate_boosters(TableACGCfg* cfg);
// (TableACGCfg_load_boosters and the builds: locator_index_parts.h, index_tables.h.)
int TableACGCfg_reusable(TableACGCfg* cfg, int count, LE_PROPERTY** properties);
int TableACGCfg_expand_string(TableACGCfg* cfg, const char* text, struct List* tables, char* output, int size);
int TableACGCfg_init_query_engines(TableACGCfg* cfg);
int TableACGCfg_get_coordref(TableACGCfg* cfg, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                             int32_t* is_measured);
int TableACGCfg_find_intersections(TableACGCfg* cfg);
int TableACGCfg_create_intersection_candidates(TableACGCfg* cfg);
void TableACGCfg_delete(TableACGCfg* cfg);

}  // extern "C"

// ---- The generator ----

struct TableACG {
  AF_CLASS_HEAD(TableACG, IACG, IReverseACG);
  TableACGCfg* Cfg;
  LE_INSTANCE* LeInstance;
};

extern "C" {
AF_CLASS_HEAD_DECLARATIONS(TableACG, IACG, IReverseACG)
}
