// expr.h: the template and expression language of the table candidate generator. A template text is parsed once
// into an Expr, a List of entries in text order of four kinds:
//   literal text        every character but '$', '@' and '%' (quotes included)
//   $name               a configuration variable (cfg_var.h): letters, digits, '_' and '.'; at most 31 used
//   @name(a, "b,c")     a function variable called with the entries of its arguments (no nesting of parentheses);
//                       a call without parameters (@name, @name()) parses but fails when it runs, as a count of 0
//                       asks a function for its result column
//   %field%             a field of the current match key; at most 11 characters used
// and is then used one of two ways:
//   - as a text template, for the current match key: Expr_get_string_value_buf, Expr_append_where_text (a where
//     text whose substituted values have their quotes doubled), Expr_append_dynamic_text (a where clause in which
//     match-key and function values are bound parameters "?"), Expr_get_tables;
//   - as a row expression, after Expr_get_src_columns has resolved its column variables to positions of a query
//     engine's row: Expr_get_column_def, Expr_get_value, Expr_get_row_value_string_buf, Expr_get_filter_value.
// One expression serves only one of the two.
//
// Results: 0; -533 LE_TZEACG_INVALID_EXPR for a template that does not parse (info: the quoted template text and
// ", at pos. " with the 0-based position); -534 LE_TZEACG_UNDEFINED_VARIABLE (a row expression naming no column
// variable); -542 LE_ERROR_GETTING_MKEY_ATTRIBUTES (a bound match-key field the match key lacks); -1 (an entry that
// gives no text or lacks the operation, a function that answers non-zero); -12; -65 (a null out pointer). Every
// failure is recorded on the calling thread's engine instance with its step.
//
// Entries cache values (match-key fields once per address, the column text of the current row, a function's
// result), so an expression belongs to one thread; evaluation allocates nothing after a function's first call.
#pragma once

#include <stdint.h>

#include "locator/match_keys.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_text.h"
#include "tableacg/cfg_var.h"

extern "C" {

typedef List Expr;  // of ExprEntry*, owned
typedef struct ExprEntry ExprEntry;

// What a template needs of the locator configuration it belongs to (the configuration embeds one). Function entries
// keep the address of proximity_limit: the record stays in place while expressions parsed with it live.
typedef struct ExprCfg {
  List* vars;                // the configuration's variables (NewVarList), borrowed
  int32_t proximity_limit;  // from "SpellingSensitivity", read by SpellSens
} ExprCfg;

// One source column a row expression reads; ColumnInd is its position in the query engine's row, 0 until the
// user of the list sets it.
typedef struct SrcColumnRef {
  CfgVar* Column;  // a CFG_VARTYPE_COLUMN variable, borrowed
  int16_t ColumnInd;
} SrcColumnRef;

// One bound parameter of a prepared where clause: TZ_COLUMN_TYPES code and size.
typedef struct DynParamDesc {
  int32_t type;
  int32_t size;
} DynParamDesc;

// What an expression needs of the candidate query it serves: the engine whose current row a filter reads, the
// request's current match key, and where the parameters of a prepared clause go (value: a buffer held by the
// entry, read when the clause is executed).
typedef struct ExprQuery {
  IQueryEngine* engine;
  MKey* mkey;
  void* query;
  int (*add_dynamic_parameter)(void* query, const DynParamDesc* desc, void* value);
} ExprQuery;

// ---- Lists ----

// An empty expression: frees each entry with its kind's free. Null without memory.
List* NewWhereExprList(void);
// A list that owns SrcColumnRef records (the variables are borrowed). Null without memory.
List* NewSrcColumnRefList(void);

// ---- Parsing ----

// Parses text and appends its entries to expr. $ and @ names are looked up in vars (@ names as function
// variables); cfg may be null (SpellSens then has no proximity limit). On failure the entries appended so far stay
// in expr. 0, -533, -12, -65/-66 for null arguments.
int Expr_init_from_string(Expr* expr, List* vars, const ExprCfg* cfg, const char* text);

// ---- Text templates ----

// The entries' texts without a match key, concatenated, cut to len - 1 characters. 0, -65 (no dst), -1.
int Expr_get_string_value_buf(Expr* expr, char* dst, int len);
// The same for the match key mkey (its fields read once per address).
int Expr_get_mkey_string_value_buf(Expr* expr, MKey* mkey, char* dst, int len);
// The entries' texts for mkey (null: none) appended to out. Values of match-key fields and function calls have
// every single quote doubled, so that a value written between quotes of the template stays one literal. 0, -1, -12.
int Expr_append_where_text(Expr* expr, MKey* mkey, Buffer* out);
// The clause of a prepared where: literals and variable values as text, each match-key field and function call as
// a "?" marker (where the template put it; quotes written right around it are blanked, a '?' of the template's own
// literals stays text) with its parameter handed to
// query->add_dynamic_parameter: {5, the field's length} or, for a function, {5, its result column's size} (for a
// result that is no string, the longest text of its result buffer): the value is always text. The parameters point into the entries; Expr_prepare_values fills them for each address before
// the clause runs. 0, -65, -66 (no add_dynamic_parameter), -542, -1, -12.
int Expr_append_dynamic_text(Expr* expr, const ExprQuery* query, Buffer* out);
// Evaluates every entry for mkey so that the buffers bound by Expr_append_dynamic_text hold this address's values.
// 0, -1 (an entry that gives no text).
int Expr_prepare_values(Expr* expr, MKey* mkey);
// A new address begins: match-key fields are read again at their next use.
void Expr_new_address(Expr* expr);
// For every variable entry whose name has a table part (before its last '.') naming a variable of cfg: that
// variable's Value appended to tables (a StrList).
int Expr_get_tables(Expr* expr, const ExprCfg* cfg, List* tables);

// ---- Row expressions ----

// Resolves the column variables the expression reads into refs (one reference per column, shared by all entries
// that name it). 0, -534 (with the name), -12.
int Expr_get_src_columns(Expr* expr, List* refs, const ExprCfg* cfg);
// The reference of column variable name in refs, appended when it is not there yet. 0, -534, -12.
int SrcColumnRefList_add_column_ref(List* refs, const ExprCfg* cfg, const char* name, SrcColumnRef** out);
// The result column of a one-entry expression over engine (may be null for literals, functions and match-key
// fields). 0, -1 (not one entry, or a kind without a column), the engine's code.
int Expr_get_column_def(Expr* expr, IQueryEngine* engine, TZ_COLUMN_DEF* column_def);
// The value of the (last) entry on the engine's current row: a literal's text, a column's engine value, a
// function's result as text. Valid until the entry is evaluated again. 0, -1, the engine's code (a null column
// value is success).
int Expr_get_value(Expr* expr, IQueryEngine* engine, void** value);
// The entries' texts on the engine's current row, concatenated, cut to len - 1 characters. 0, -1, the code.
int Expr_get_row_value_string_buf(Expr* expr, IQueryEngine* engine, char* dst, int len);
// The filter decision of a row: one slot per entry (count slots): a function's integer result, 1 for a text
// entry (literal, column or match-key field). 0, -1 (more entries than slots, a function answering non-zero), the code.
int Expr_get_filter_value(Expr* expr, const ExprQuery* query, int32_t* results, int count);

// Whether a row filter's decision is the spelling comparison of one column with one value: its first entry (the
// one that decides) a call of the built-in SpellSens on a column variable and a match-key field or literal (in either
// order), every other entry a literal (which cannot fail on a row). Then *column is the column variable, *column_ind
// its position in the engine's row (once Expr_get_src_columns resolved it) and *value the value's text for mkey.
// 1 or 0.
int Expr_spelling_filter(Expr* filter, MKey* mkey, const CfgVar** column, int16_t* column_ind, const char** value);

// ---- Entries ----

int ExprEntry_IsFieldEntry(const ExprEntry* entry);
// The variable a variable entry names (null for other kinds).
CfgVar* ExprEntry_get_variable(const ExprEntry* entry);

}  // extern "C"
