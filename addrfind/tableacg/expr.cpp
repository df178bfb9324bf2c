// expr.cpp: parsing templates into entries, the operations of the four entry kinds and of whole expressions.
#include "tableacg/expr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "library/af_component.h"
#include "tableacg/builtin_functions.h"
#include "placecore/le_files.h"

namespace {

// Turns a template string into a list of entries and evaluates that list against a match key, a
// result row or a query with bound parameters. Parsing splits the text at '$', '@' and '%', and
// each entry carries a table of function pointers, so the Expr_ functions loop over the list and
// call through the table without knowing the kind. Function entries hold a nested list of the same
// form, so most operations recurse into their arguments. Column entries need Expr_get_src_columns
// before row values can be read. Match-key entries cache their text, so Expr_new_address must run
// before the expression is evaluated for another key.
enum EntryKind { KIND_STRING, KIND_VAR, KIND_FUNCTION, KIND_MKEY };
enum { ENTRY_NAME_SIZE = 32, MKEY_NAME_SIZE = 12, VALUE_BUF_SIZE = 256, MAX_ARGUMENTS = 256 };

// The operations of an entry kind; a null slot is an operation the kind does not have.
struct EntryOps {
  // The returned text is borrowed from the entry or its variable and must not be freed by the
  // caller; null means failure, while an empty string is a valid value.
  const char* (*get_func)(ExprEntry* e, MKey* mkey);
  void (*free_func)(ExprEntry* e);
  int (*get_dependency_columns)(ExprEntry* e, List* refs, const ExprCfg* cfg);
  int (*get_column_def)(ExprEntry* e, IQueryEngine* engine, TZ_COLUMN_DEF* def);
  int (*get_value)(ExprEntry* e, IQueryEngine* engine, void** value);
  int (*get_string_value)(ExprEntry* e, IQueryEngine* engine, const char** text);
  // text: what the entry hands a calling function; value: its filter slot.
  int (*get_filter_value)(ExprEntry* e, const ExprQuery* query, const char** text, int32_t* value);
  // Drops whatever the entry cached for the previous match key.
  void (*new_address)(ExprEntry* e);
  int (*get_tables)(ExprEntry* e, const ExprCfg* cfg, List* tables);
  // Gives the SQL text, binding a parameter and handing back "?" where the entry stands for a
  // value. The four kinds all fill this slot, and Expr_append_dynamic_text calls it without a null
  // check.
  int (*get_dynamic_func)(ExprEntry* e, const ExprQuery* query, const char** text);
};

}  // namespace

// Common head of the four entry structs. Each holds it as its first member, which is what lets
// str_of, var_of, fn_of and mk_of cast an ExprEntry pointer to the full struct and free_func
// release the whole block through it.
struct ExprEntry {
  const EntryOps* ops;
  EntryKind kind;
};

namespace {

struct StringEntry {
  ExprEntry base;
  char* text;
};

struct VarEntry {
  ExprEntry base;
  char EntryName[ENTRY_NAME_SIZE];
  // Borrowed from the variable list, which must outlive the entry; var_free does not release it.
  CfgVar* var;          // from parsing on
  // Borrowed from the list given to Expr_get_src_columns. That list owns the reference, so it must
  // live as long as row values are read through this entry.
  SrcColumnRef* ref;    // once the expression's columns are resolved
  char ValueBuf[VALUE_BUF_SIZE];
};

// Owns ParamList, args and Result, which fn_free releases. FuncVar, Function and Prop point to
// data held elsewhere.
struct FunctionEntry {
  ExprEntry base;
  char EntryName[ENTRY_NAME_SIZE];
  CfgVar* FuncVar;
  // Doubles as the "already set up" flag: _FunctionEntry_check sets it last, after Result is
  // allocated, so a failed allocation is tried again on the next call.
  FuncInfo* Function;  // taken on first use
  // The result as text. Its address is what fn_dynamic binds, so it must stay where it is for as
  // long as the query uses the binding.
  char* Result;
  int16_t ResultSize;
  Expr* ParamList;
  // Sized by the number of entries in ParamList, not by the number of comma-separated arguments.
  // The slots hold borrowed text that is collected again before each call.
  char** args;  // one slot per parameter, made with the entry: calls allocate nothing
  // Starts at the proximity_limit of the configuration, or null without one. function_call passes
  // the address of this pointer, not the number itself.
  int32_t* Prop;
};

struct MatchKeyEntry {
  ExprEntry base;
  char EntryName[MKEY_NAME_SIZE];
  // 1 until the field has been read from a key, and again after Expr_new_address; while it is 0
  // mk_get_func returns retbuf without looking at the key.
  int32_t NeedsRefresh;
  char retbuf[VALUE_BUF_SIZE];
};

// ---- StringEntry ----

StringEntry* str_of(ExprEntry* e) { return reinterpret_cast<StringEntry*>(e); }

const char* string_get_func(ExprEntry* e, MKey*) { return str_of(e)->text; }
void string_free(ExprEntry* e) {
  std::free(str_of(e)->text);
  std::free(e);
}
int string_dependency(ExprEntry*, List*, const ExprCfg*) { return 0; }
int string_column_def(ExprEntry* e, IQueryEngine*, TZ_COLUMN_DEF* def) {
  *def = TZ_COLUMN_DEF{};
  estrncpy(def->column_name, "Literal", sizeof def->column_name);
  def->tze_type = 5;
  // Length without the terminator, so "abc" gives 3.
  def->size = static_cast<int32_t>(std::strlen(str_of(e)->text));
  def->decimal_digits = 0;
  def->nulls_allowed = 1;
  def->row_id_type = 3;
  return 0;
}
int string_value(ExprEntry* e, IQueryEngine*, void** value) {
  *value = str_of(e)->text;
  return 0;
}
int string_string_value(ExprEntry* e, IQueryEngine*, const char** text) {
  *text = str_of(e)->text;
  return 0;
}
// A literal counts as passed in a filter, so its slot is 1; var_filter and mk_filter do the same,
// and a function's slot carries a computed result.
int string_filter(ExprEntry* e, const ExprQuery*, const char** text, int32_t* value) {
  *text = str_of(e)->text;
  *value = 1;
  return 0;
}
int string_dynamic(ExprEntry* e, const ExprQuery*, const char** text) {
  *text = str_of(e)->text;
  return 0;
}

const EntryOps kStringOps = {string_get_func, string_free,  string_dependency, string_column_def, string_value,
                             string_string_value, string_filter, nullptr,    nullptr,           string_dynamic};

// ---- VarEntry ----

VarEntry* var_of(ExprEntry* e) { return reinterpret_cast<VarEntry*>(e); }

const char* var_get_func(ExprEntry* e, MKey*) { return var_of(e)->var->Value; }
void var_free(ExprEntry* e) { std::free(e); }
int var_dependency(ExprEntry* e, List* refs, const ExprCfg* cfg) {
  VarEntry* v = var_of(e);
  int rc = SrcColumnRefList_add_column_ref(refs, cfg, v->EntryName, &v->ref);
  if (rc != 0) return LE_FAIL_CALL(rc, "SrcColumnRefList_add_column_ref(refs, cfg, EntryName, &ref)");
  return 0;
}
// Describes the column by its position in the engine's result, so both the engine and a resolved
// reference are needed. The general description is then adjusted: size is zeroed for three type
// codes and nulls are allowed whatever the source column says.
int var_column_def(ExprEntry* e, IQueryEngine* engine, TZ_COLUMN_DEF* def) {
  VarEntry* v = var_of(e);
  if (engine == nullptr || v->ref == nullptr) return LE_FAIL(LE_FAILURE, "engine, column reference != NULL");
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  int rc = IQueryEngine_describe(engine, &count, &defs);
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_describe(engine, &count, &defs)");
  // The index must fall inside the described columns: with count 3, indexes 0 to 2 pass and 3 is
  // refused. The descriptions are released on this path too.
  if (v->ref->ColumnInd < 0 || v->ref->ColumnInd >= count) {
    IQueryEngine_free_descriptions(engine, defs);
    return LE_FAIL(LE_FAILURE, "ColumnInd < count");
  }
  *def = defs[v->ref->ColumnInd];
  // The description was copied by value just above, so the engine's array can go before def is
  // adjusted.
  IQueryEngine_free_descriptions(engine, defs);
  if (def->tze_type == 1 || def->tze_type == 2 || def->tze_type == 11) def->size = 0;
  def->nulls_allowed = 1;
  def->row_id_type = 3;
  return 0;
}
int var_value(ExprEntry* e, IQueryEngine* engine, void** value) {
  VarEntry* v = var_of(e);
  if (engine == nullptr || v->ref == nullptr) return LE_FAIL(LE_FAILURE, "engine, column reference != NULL");
  int rc = IQueryEngine_get_value(engine, v->ref->ColumnInd, value);
  // A null column is not an error here; the call succeeds with whatever the engine put in *value.
  if (rc != 0 && rc != LE_NULL_VALUE) return LE_FAIL_CALL(rc, "IQueryEngine_get_value(engine, ColumnInd, value)");
  return 0;
}
// Reads the current row's column into ValueBuf and hands out that buffer, so the text lasts until
// the next read through the same entry. A null column becomes the empty string, which lets callers
// copy the text without a null check.
int var_read_row(VarEntry* v, IQueryEngine* engine, const char** text) {
  if (engine == nullptr || v->ref == nullptr) return LE_FAIL(LE_FAILURE, "engine, column reference != NULL");
  v->ValueBuf[0] = '\0';
  int rc = IQueryEngine_get_string_value(engine, v->ref->ColumnInd, v->ValueBuf, VALUE_BUF_SIZE);
  if (rc != 0 && rc != LE_NULL_VALUE)
    return LE_FAIL_CALL(rc, "IQueryEngine_get_string_value(engine, ColumnInd, ValueBuf, 256)");
  if (rc == LE_NULL_VALUE) v->ValueBuf[0] = '\0';
  *text = v->ValueBuf;
  return 0;
}
int var_string_value(ExprEntry* e, IQueryEngine* engine, const char** text) {
  return var_read_row(var_of(e), engine, text);
}
int var_filter(ExprEntry* e, const ExprQuery* query, const char** text, int32_t* value) {
  int rc = var_read_row(var_of(e), query->engine, text);
  *value = 1;
  return rc;
}
// Adds the table a qualified column name belongs to. A name without a dot, or a table name that no
// variable has, adds nothing and still succeeds.
int var_tables(ExprEntry* e, const ExprCfg* cfg, List* tables) {
  const char* name = var_of(e)->EntryName;
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || cfg == nullptr) return 0;
  char table[ENTRY_NAME_SIZE];
  // The size includes room for the terminator: for "T.C" the dot is at offset 1, so size 2 leaves
  // "T". Since the last dot is used, "S.T.C" gives "S.T".
  estrncpy(table, name, static_cast<int>(dot - name) + 1);
  CfgVar* t = VarList_find_variable(cfg->vars, table, 0);
  if (t != nullptr && StrListAdd(tables, t->Value) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(tables)");
  return 0;
}
int var_dynamic(ExprEntry* e, const ExprQuery*, const char** text) {
  *text = var_of(e)->var->Value;
  return 0;
}

const EntryOps kVarOps = {var_get_func, var_free, var_dependency, var_column_def, var_value,
                          var_string_value, var_filter, nullptr, var_tables, var_dynamic};

// ---- FunctionEntry ----

FunctionEntry* fn_of(ExprEntry* e) { return reinterpret_cast<FunctionEntry*>(e); }

// First use: the variable's binding and a zero-filled result buffer.
int _FunctionEntry_check(FunctionEntry* f) {
  if (f->Function != nullptr) return 0;
  FuncInfo* info = f->FuncVar->FuncInfo;
  if (info == nullptr || info->Func == nullptr) return LE_FAIL_INFO(LE_FAILURE, "function bound", f->EntryName);
  int size = info->ColumnDef.tze_type == 5 ? info->BufferSize : VALUE_BUF_SIZE;
  f->Result = static_cast<char*>(std::calloc(1, static_cast<size_t>(size)));
  if (f->Result == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "function Result");
  f->ResultSize = static_cast<int16_t>(size);
  f->Function = info;
  return 0;
}

// Calls the function with the collected arguments and converts its typed result into Result.
int function_call(FunctionEntry* f) {
  FuncInfo* info = f->Function;
  // A count of 0 is how a function is asked for its result column, which it would write over the result buffer.
  if (ListGetCount(f->ParamList) == 0) return LE_FAIL_INFO(LE_FAILURE, "a call with parameters", f->EntryName);
  std::memset(info->Buffer, 0, static_cast<size_t>(info->BufferSize));
  int rc = info->Func(ListGetCount(f->ParamList), f->args, info->Buffer, info->BufferSize, &f->Prop);
  if (rc != 0) return LE_FAIL_INFO(rc, "Func(count, parameters, Buffer, BufferSize, &Prop)", f->EntryName);
  rc = _LE_convert_to_string(info->ColumnDef.tze_type, info->Buffer, info->ColumnDef.decimal_digits, f->ResultSize,
                             f->Result);
  if (rc != 0) return LE_FAIL_CALL(rc, "_LE_convert_to_string(type, Buffer, digits, size, Result)");
  return 0;
}

// Collects the text of each parameter for the given match key, then runs the function. One
// parameter that yields null stops the call, so the function does not see a missing argument here.
const char* fn_get_func(ExprEntry* e, MKey* mkey) {
  FunctionEntry* f = fn_of(e);
  if (_FunctionEntry_check(f) != 0) return nullptr;
  for (int i = 0; i < ListGetCount(f->ParamList); ++i) {
    ExprEntry* p = static_cast<ExprEntry*>(ListGet(f->ParamList, i));
    const char* text = p->ops->get_func != nullptr ? p->ops->get_func(p, mkey) : nullptr;
    if (text == nullptr) return nullptr;
    f->args[i] = const_cast<char*>(text);
  }
  if (function_call(f) != 0) return nullptr;
  return f->Result;
}
void fn_free(ExprEntry* e) {
  FunctionEntry* f = fn_of(e);
  ListDelete(f->ParamList);
  std::free(f->args);
  std::free(f->Result);
  std::free(f);
}
int fn_dependency(ExprEntry* e, List* refs, const ExprCfg* cfg) {
  return Expr_get_src_columns(fn_of(e)->ParamList, refs, cfg);
}
int fn_column_def(ExprEntry* e, IQueryEngine*, TZ_COLUMN_DEF* def) {
  FunctionEntry* f = fn_of(e);
  int rc = _FunctionEntry_check(f);
  if (rc != 0) return rc;
  *def = f->Function->ColumnDef;
  return 0;
}
// The row counterpart of fn_get_func: parameters come from the current row. A match-key parameter
// has no get_string_value and makes the call fail, so a function used on rows may take literals,
// columns and other functions.
int fn_string_value(ExprEntry* e, IQueryEngine* engine, const char** text) {
  FunctionEntry* f = fn_of(e);
  int rc = _FunctionEntry_check(f);
  if (rc != 0) return rc;
  for (int i = 0; i < ListGetCount(f->ParamList); ++i) {
    ExprEntry* p = static_cast<ExprEntry*>(ListGet(f->ParamList, i));
    if (p->ops->get_string_value == nullptr) return LE_FAIL(LE_FAILURE, "parameter with a row value");
    const char* t = nullptr;
    rc = p->ops->get_string_value(p, engine, &t);
    if (rc != 0) return rc;
    f->args[i] = const_cast<char*>(t);
  }
  rc = function_call(f);
  if (rc != 0) return rc;
  *text = f->Result;
  return 0;
}
// The value is the converted text in Result, not the typed bytes in the function's Buffer.
int fn_value(ExprEntry* e, IQueryEngine* engine, void** value) {
  const char* text = nullptr;
  int rc = fn_string_value(e, engine, &text);
  if (rc == 0) *value = const_cast<char*>(text);
  return rc;
}
// A function inside a filter's arguments hands its result text on; the filter's own slot is the integer result.
int fn_filter(ExprEntry* e, const ExprQuery* query, const char** text, int32_t* value) {
  FunctionEntry* f = fn_of(e);
  int rc = _FunctionEntry_check(f);
  if (rc != 0) return rc;
  for (int i = 0; i < ListGetCount(f->ParamList); ++i) {
    ExprEntry* p = static_cast<ExprEntry*>(ListGet(f->ParamList, i));
    const char* t = nullptr;
    // The parameter's own filter slot is dropped, because the outer function needs its text and
    // just the outer result reaches the caller.
    int32_t unused = 0;
    if (p->ops->get_filter_value != nullptr) {
      rc = p->ops->get_filter_value(p, query, &t, &unused);
      if (rc != 0) return rc;
    }
    f->args[i] = const_cast<char*>(t);
  }
  rc = function_call(f);
  if (rc != 0) return rc;
  // Takes the first four bytes of the typed result rather than parsing the text. This has to
  // follow function_call directly, since the next call of the same function clears the shared
  // Buffer.
  std::memcpy(value, f->Function->Buffer, sizeof(int32_t));
  *text = f->Result;
  return 0;
}
void fn_new_address(ExprEntry* e) { Expr_new_address(fn_of(e)->ParamList); }
int fn_tables(ExprEntry* e, const ExprCfg* cfg, List* tables) { return Expr_get_tables(fn_of(e)->ParamList, cfg, tables); }
// Binds the address of Result without running the function. The text gets there when fn_get_func
// runs, for example through Expr_prepare_values.
int fn_dynamic(ExprEntry* e, const ExprQuery* query, const char** text) {
  FunctionEntry* f = fn_of(e);
  int rc = _FunctionEntry_check(f);
  if (rc != 0) return rc;
  // The bound value is the result text, whatever the function's result type.
  const TZ_COLUMN_DEF& def = f->Function->ColumnDef;
  // For a type other than 5 the size is the text capacity without the terminator: a ResultSize of
  // 256 gives 255.
  DynParamDesc desc = {5, def.tze_type == 5 ? def.size : f->ResultSize - 1};
  rc = query->add_dynamic_parameter(query->query, &desc, f->Result);
  if (rc != 0) return LE_FAIL_CALL(rc, "add_dynamic_parameter(query, desc, Result)");
  *text = "?";
  return 0;
}

const EntryOps kFunctionOps = {fn_get_func, fn_free, fn_dependency, fn_column_def, fn_value,
                               fn_string_value, fn_filter, fn_new_address, fn_tables, fn_dynamic};

// ---- MatchKeyEntry ----

MatchKeyEntry* mk_of(ExprEntry* e) { return reinterpret_cast<MatchKeyEntry*>(e); }

void mk_refresh(MatchKeyEntry* m, MKey* mkey) {
  // A key without the field gives the empty text.
  if (MKey_get_field_value(mkey, m->EntryName, m->retbuf, VALUE_BUF_SIZE) != 0) m->retbuf[0] = '\0';
  m->NeedsRefresh = 0;
}
// Returns the cached text once the field has been read, even if a different key is passed. With no
// key and nothing cached it gives "" and leaves NeedsRefresh set, so a later call with a key still
// reads the field.
const char* mk_get_func(ExprEntry* e, MKey* mkey) {
  MatchKeyEntry* m = mk_of(e);
  if (m->NeedsRefresh) {
    if (mkey == nullptr) return "";
    mk_refresh(m, mkey);
  }
  return m->retbuf;
}
void mk_free(ExprEntry* e) { std::free(e); }
int mk_filter(ExprEntry* e, const ExprQuery* query, const char** text, int32_t* value) {
  *text = mk_get_func(e, query->mkey);
  *value = 1;
  return 0;
}
void mk_new_address(ExprEntry* e) { mk_of(e)->NeedsRefresh = 1; }
// Looks the field up among the key's variables, ignoring case, to learn its size, then binds the
// address of retbuf. It does not read the field's value; mk_get_func does that into the same
// buffer. A key without the field is an error here, whereas mk_refresh turns it into empty text.
int mk_dynamic(ExprEntry* e, const ExprQuery* query, const char** text) {
  MatchKeyEntry* m = mk_of(e);
  int count = 0;
  if (query->mkey == nullptr || MKey_get_num_vars(query->mkey, &count) != 0)
    return LE_FAIL_INFO(LE_ERROR_GETTING_MKEY_ATTRIBUTES, "MKey_get_num_vars(mkey, &count)", m->EntryName);
  for (int i = 0; i < count; ++i) {
    char name[64] = "";
    int size = 0;
    if (MKey_get_var_info(query->mkey, i, name, &size) != 0 || STRICMP(name, m->EntryName) != 0) continue;
    DynParamDesc desc = {5, size};
    int rc = query->add_dynamic_parameter(query->query, &desc, m->retbuf);
    if (rc != 0) return LE_FAIL_CALL(rc, "add_dynamic_parameter(query, desc, retbuf)");
    *text = "?";
    return 0;
  }
  return LE_FAIL_INFO(LE_ERROR_GETTING_MKEY_ATTRIBUTES, "match-key field", m->EntryName);
}

// Callers treat the empty slots differently: Expr_get_src_columns and Expr_get_tables skip the
// entry, while Expr_get_row_value_string_buf, Expr_get_value and Expr_get_column_def fail, as a
// match key has no place in a result row.
const EntryOps kMatchKeyOps = {mk_get_func, mk_free, nullptr, nullptr, nullptr,
                               nullptr, mk_filter, mk_new_address, nullptr, mk_dynamic};

// ---- Lists ----

void entry_list_free(void* element, int) {
  ExprEntry* e = static_cast<ExprEntry*>(element);
  e->ops->free_func(e);
}
int compare_any(const void*, const void*) { return 0; }

// ---- Parsing ----

bool name_start(char c) { return ISALPHA(static_cast<unsigned char>(c)) != 0; }  // letters and '_'
bool name_char(char c) { return ISALNUM(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Reports the whole template and a position counted from 0. For "@F(x", which lacks its ')', the
// position is 4, the length of the text. With trace off the error is set directly and step is not
// used.
int invalid_expr(const char* step, const char* text, size_t position, bool trace) {
  std::string info = std::string("\"") + text + "\", at pos. " + std::to_string(position);
  if (!trace) {
    LE_set_error(LE_TZEACG_INVALID_EXPR, info.c_str());
    return LE_TZEACG_INVALID_EXPR;
  }
  return LE_FAIL_INFO(LE_TZEACG_INVALID_EXPR, step, info.c_str());
}

// Takes ownership of e in both outcomes: the list holds it on success and it is freed on failure,
// so callers must not touch it after an error.
int append(Expr* expr, ExprEntry* e) {
  if (ListAdd(expr, e) != 0) {
    e->ops->free_func(e);
    return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(expr, entry)");
  }
  return 0;
}

// Takes a length because the literal is a slice of the template and has no terminator of its own.
ExprEntry* StringEntry_Make(const char* first, size_t n) {
  StringEntry* s = static_cast<StringEntry*>(std::calloc(1, sizeof(StringEntry)));
  if (s == nullptr) return nullptr;
  s->text = static_cast<char*>(std::malloc(n + 1));
  if (s->text == nullptr) {
    std::free(s);
    return nullptr;
  }
  std::memcpy(s->text, first, n);
  s->text[n] = '\0';
  s->base = {&kStringOps, KIND_STRING};
  return &s->base;
}

// Null when no variable has the name (logged).
ExprEntry* VarEntry_Make(List* vars, const std::string& name) {
  char cut[ENTRY_NAME_SIZE];
  // Names are cut to the size of EntryName before the lookup, so the name searched for and the
  // name stored are the same.
  estrncpy(cut, name.c_str(), sizeof cut);
  CfgVar* v = VarList_find_variable(vars, cut, 0);
  if (v == nullptr) {
    _Error("variable not defined : %s\n", cut);
    return nullptr;
  }
  VarEntry* e = static_cast<VarEntry*>(std::calloc(1, sizeof(VarEntry)));
  if (e == nullptr) return nullptr;
  e->base = {&kVarOps, KIND_VAR};
  std::memcpy(e->EntryName, cut, sizeof cut);
  e->var = v;
  return &e->base;
}

ExprEntry* MatchKeyEntry_Make(const std::string& name) {
  MatchKeyEntry* m = static_cast<MatchKeyEntry*>(std::calloc(1, sizeof(MatchKeyEntry)));
  if (m == nullptr) return nullptr;
  m->base = {&kMatchKeyOps, KIND_MKEY};
  estrncpy(m->EntryName, name.c_str(), sizeof m->EntryName);
  m->NeedsRefresh = 1;
  return &m->base;
}

// Builds the entry with its parameters already parsed. Every failure after the first allocation
// goes through fn_free, which relies on calloc having zeroed the pointers not yet set. The
// function itself need not be bound yet; that is checked on first use.
ExprEntry* FunctionEntry_Make(List* vars, const std::string& name, const std::string& arguments, const ExprCfg* cfg) {
  FunctionEntry* f = static_cast<FunctionEntry*>(std::calloc(1, sizeof(FunctionEntry)));
  if (f == nullptr) return nullptr;
  f->base = {&kFunctionOps, KIND_FUNCTION};
  estrncpy(f->EntryName, name.c_str(), sizeof f->EntryName);
  f->FuncVar = VarList_find_variable(vars, f->EntryName, CFG_VARTYPE_FUNCTION);
  f->ParamList = NewWhereExprList();
  f->Prop = cfg != nullptr ? const_cast<int32_t*>(&cfg->proximity_limit) : nullptr;
  ExprEntry* e = &f->base;
  if (f->FuncVar == nullptr) {
    LE_TRACE_ONLY("self->FuncVar");
    fn_free(e);
    return nullptr;
  }
  if (f->ParamList == nullptr) {
    fn_free(e);
    return nullptr;
  }
  // Tokenize needs writable text, and the tokens are read in the loop below, so the copy has to
  // stay alive until the arguments are parsed.
  std::string copy = arguments;
  char* tokens[MAX_ARGUMENTS];
  int count = 0;
  if (Tokenize(copy.data(), tokens, MAX_ARGUMENTS, &count, ',', '"', '"', 0, 0, ' ') != 0) {
    fn_free(e);
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    // Each argument is a template of its own, parsed into the same list. "$T.C,%SN%" gives two
    // parameters, but the single argument "x$T.C" also gives two, the literal "x" and the column.
    if (Expr_init_from_string(f->ParamList, vars, cfg, tokens[i]) != 0) {
      fn_free(e);
      return nullptr;
    }
  }
  int n = ListGetCount(f->ParamList);
  // At least one slot is requested, because calloc with a count of 0 may return null, which would
  // look like a lack of memory.
  f->args = static_cast<char**>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(char*)));
  if (f->args == nullptr) {
    fn_free(e);
    return nullptr;
  }
  return e;
}

// Appends the text of entry e, with its single quotes doubled when it is a substituted value.
int append_text(ExprEntry* e, const char* text, Buffer* out) {
  bool value = e->kind == KIND_MKEY || e->kind == KIND_FUNCTION;
  if (!value) return Buffer_add(out, text) == 0 ? 0 : LE_FAIL(LE_OUT_OF_MEMORY, "Buffer_add(out, text)");
  for (const char* p = text; *p != '\0'; ++p) {
    if (Buffer_add_char(out, *p) != 0 || (*p == '\'' && Buffer_add_char(out, '\'') != 0))
      return LE_FAIL(LE_OUT_OF_MEMORY, "Buffer_add_char(out, c)");
  }
  return 0;
}

// Declared ahead because parsing is recursive: its body reaches FunctionEntry_Make, which calls
// Expr_init_from_string for each argument, which comes back here.
int parse_template(Expr* expr, List* vars, const ExprCfg* cfg, const char* text);

}  // namespace

extern "C" {

List* NewWhereExprList(void) { return ListBasicNew(entry_list_free, compare_any); }

// Frees the references alone; the Column each one points to belongs to the variable list.
List* NewSrcColumnRefList(void) { return ListBasicNew([](void* element, int) { std::free(element); }, nullptr); }

int Expr_init_from_string(Expr* expr, List* vars, const ExprCfg* cfg, const char* text) {
  if (expr == nullptr || text == nullptr) return LE_FAIL(LE_INVALID_VALUE, "expr, text != NULL");
  // Parsing builds std::string objects, which can throw, so it runs inside guarded instead of
  // directly in a function with C linkage.
  return addrfind::guarded("Expr_init_from_string", [&] { return parse_template(expr, vars, cfg, text); });
}

}  // extern "C"

namespace {

// Each pass takes the literal run up to the next marker, then the marked item. "$T.C = '%SN%'"
// becomes the variable T.C, the literal " = '", the match key SN and the literal "'". Entries
// appended before an error stay in expr, where the owner of the list releases them.
int parse_template(Expr* expr, List* vars, const ExprCfg* cfg, const char* text) {
  const size_t length = std::strlen(text);
  size_t pos = 0;
  while (true) {
    size_t open = pos;
    while (open < length && text[open] != '$' && text[open] != '@' && text[open] != '%') ++open;
    if (open > pos) {
      ExprEntry* e = StringEntry_Make(text + pos, open - pos);
      if (e == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "text_entry");
      int rc = append(expr, e);
      if (rc != 0) return rc;
    }
    if (open >= length) return 0;
    const char marker = text[open];
    size_t name_start_pos = open + 1;
    size_t p = name_start_pos;
    if (marker == '$') {
      // A variable name starts with a letter or '_' and may then contain dots, so "$T.C" is one
      // name. Function names, scanned further down, stop at a dot.
      if (p < length && name_start(text[p])) {
        ++p;
        while (p < length && (name_char(text[p]) || text[p] == '.')) ++p;
      }
      ExprEntry* e = VarEntry_Make(vars, std::string(text + name_start_pos, p - name_start_pos));
      if (e == nullptr) return invalid_expr("var_entry", text, name_start_pos, true);
      int rc = append(expr, e);
      if (rc != 0) return rc;
      pos = p;
    } else if (marker == '%') {
      // The name is whatever stands between the two '%' signs, with no check of its characters, so
      // a lone '%' in a template is an error and not a literal.
      const char* close = std::strchr(text + name_start_pos, '%');
      if (close == nullptr) return invalid_expr("mkey_entry", text, length, true);
      ExprEntry* e = MatchKeyEntry_Make(std::string(text + name_start_pos, static_cast<size_t>(close - text) - name_start_pos));
      if (e == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "mkey_entry");
      int rc = append(expr, e);
      if (rc != 0) return rc;
      pos = static_cast<size_t>(close - text) + 1;
    } else {
      if (p < length && name_start(text[p])) {
        ++p;
        while (p < length && name_char(text[p])) ++p;
      }
      std::string name(text + name_start_pos, p - name_start_pos);
      std::string arguments;
      size_t error_pos = p;
      size_t resume = p;
      if (p < length && text[p] == '(') {
        // The arguments end at the first ')', so an argument cannot contain one, not even as part
        // of a nested call. In "@F(a)b" the argument is "a" and scanning resumes at position 5,
        // leaving "b" as a literal.
        const char* close = std::strchr(text + p + 1, ')');
        if (close == nullptr) return invalid_expr("func_entry", text, length, false);
        arguments.assign(text + p + 1, static_cast<size_t>(close - text) - (p + 1));
        error_pos = p + 1;
        resume = static_cast<size_t>(close - text) + 1;
      }
      ExprEntry* e = FunctionEntry_Make(vars, name, arguments, cfg);
      if (e == nullptr) return invalid_expr("func_entry", text, error_pos, true);
      int rc = append(expr, e);
      if (rc != 0) return rc;
      pos = resume;
    }
  }
}

}  // namespace

extern "C" {

int Expr_get_string_value_buf(Expr* expr, char* dst, int len) {
  return Expr_get_mkey_string_value_buf(expr, nullptr, dst, len);
}

// Concatenates the texts into dst, cutting at len - 1 characters: "Main" followed by "St" with len
// 5 gives "Main". A null expr gives the empty string, and a len below 1 leaves dst untouched.
// Entries are still evaluated once dst is full, so a later failure is reported.
int Expr_get_mkey_string_value_buf(Expr* expr, MKey* mkey, char* dst, int len) {
  if (dst == nullptr) return LE_FAIL(LE_INVALID_POINTER, "dst != NULL");
  if (len < 1) return 0;
  int n = 0;
  dst[0] = '\0';
  for (int i = 0; expr != nullptr && i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    const char* text = e->ops->get_func != nullptr ? e->ops->get_func(e, mkey) : nullptr;
    if (text == nullptr) return LE_FAIL(LE_FAILURE, "GetFunc(entry, mkey)");
    for (; *text != '\0' && n < len - 1; ++text) dst[n++] = *text;
  }
  dst[n] = '\0';
  return 0;
}

// Builds the condition with the values written into the SQL, the alternative to binding them with
// Expr_append_dynamic_text. Text added before a failure remains in out.
int Expr_append_where_text(Expr* expr, MKey* mkey, Buffer* out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    const char* text = e->ops->get_func != nullptr ? e->ops->get_func(e, mkey) : nullptr;
    if (text == nullptr) return LE_FAIL(LE_FAILURE, "GetFunc(entry, mkey)");
    int rc = append_text(e, text, out);
    if (rc != 0) return rc;
  }
  return 0;
}

// Discards the texts on purpose: evaluating an entry fills its retbuf or Result, the buffers whose
// addresses Expr_append_dynamic_text bound. For a new key, call Expr_new_address first, or the
// match-key entries keep the old text.
int Expr_prepare_values(Expr* expr, MKey* mkey) {
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    const char* text = e->ops->get_func != nullptr ? e->ops->get_func(e, mkey) : nullptr;
    if (text == nullptr) return LE_FAIL(LE_FAILURE, "GetFunc(entry, mkey)");
  }
  return 0;
}

int Expr_append_dynamic_text(Expr* expr, const ExprQuery* query, Buffer* out) {
  if (query == nullptr || out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "query, out != NULL");
  if (query->add_dynamic_parameter == nullptr) return LE_FAIL(LE_INVALID_VALUE, "add_dynamic_parameter != NULL");
  // Where the entries that bind a value put their markers: a template writes a value between quotes ('%SN%'), and
  // those quotes, not any other '?' of the template's own literals, are blanked.
  std::vector<int> markers;
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    const char* text = nullptr;
    int rc = e->ops->get_dynamic_func(e, query, &text);
    if (rc != 0) return rc;
    // Taken before the text is added, so it is the offset of the "?" itself, counted from the
    // start of the whole buffer. Offsets also stay usable if the buffer is moved while it grows.
    if (e->kind == KIND_MKEY || e->kind == KIND_FUNCTION) markers.push_back(Buffer_get_len(out));
    if (Buffer_add(out, text) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "Buffer_add(out, text)");
  }
  if (markers.empty()) return 0;
  char* text = nullptr;
  int rc = Buffer_get_for_mod(out, &text);
  if (rc != 0) return LE_FAIL_CALL(rc, "Buffer_get_for_mod(out, &text)");
  const int length = Buffer_get_len(out);
  // For "'?'" the marker is at 1 and both neighbours are quotes, so the text becomes " ? ". The
  // quotes are overwritten with spaces rather than removed, which keeps the other offsets right.
  // The bounds test covers a marker at either end of the buffer.
  for (int at : markers) {
    if (at > 0 && at + 1 < length && text[at] == '?' && text[at - 1] == '\'' && text[at + 1] == '\'')
      text[at - 1] = text[at + 1] = ' ';
  }
  return 0;
}

// Reaches match keys inside function arguments too, through fn_new_address. Literals and variables
// have nothing to drop and are skipped.
void Expr_new_address(Expr* expr) {
  for (int i = 0; expr != nullptr && i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    if (e->ops->new_address != nullptr) e->ops->new_address(e);
  }
}

int Expr_get_tables(Expr* expr, const ExprCfg* cfg, List* tables) {
  if (tables == nullptr) return LE_FAIL(LE_INVALID_POINTER, "tables != NULL");
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    if (e->ops->get_tables == nullptr) continue;
    int rc = e->ops->get_tables(e, cfg, tables);
    if (rc != 0) return rc;
  }
  return 0;
}

// Gives each column one shared reference per list: a name already present, compared without regard
// to case, returns the existing entry. A new reference starts zeroed, so its ColumnInd is 0. The
// list owns what is returned.
int SrcColumnRefList_add_column_ref(List* refs, const ExprCfg* cfg, const char* name, SrcColumnRef** out) {
  if (refs == nullptr || name == nullptr || out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "refs, name, out");
  for (int i = 0; i < ListGetCount(refs); ++i) {
    SrcColumnRef* r = static_cast<SrcColumnRef*>(ListGet(refs, i));
    if (STRICMP(r->Column->Name, name) == 0) {
      *out = r;
      return 0;
    }
  }
  CfgVar* v = VarList_find_variable(cfg != nullptr ? cfg->vars : nullptr, name, CFG_VARTYPE_COLUMN);
  if (v == nullptr) return LE_FAIL_INFO(LE_TZEACG_UNDEFINED_VARIABLE, "column variable", name);
  SrcColumnRef* r = static_cast<SrcColumnRef*>(std::calloc(1, sizeof(SrcColumnRef)));
  if (r == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "SrcColumnRef");
  r->Column = v;
  if (ListAdd(refs, r) != 0) {
    std::free(r);
    return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(refs, ref)");
  }
  *out = r;
  return 0;
}

// Links each column entry to its reference in refs, including columns nested in function
// arguments. The row operations refuse to run on a column until this has been done.
int Expr_get_src_columns(Expr* expr, List* refs, const ExprCfg* cfg) {
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    if (e->ops->get_dependency_columns == nullptr) continue;
    int rc = e->ops->get_dependency_columns(e, refs, cfg);
    if (rc != 0) return LE_FAIL_CALL(rc, "GetDependencyColumns(entry, refs, cfg)");
  }
  return 0;
}

int Expr_get_column_def(Expr* expr, IQueryEngine* engine, TZ_COLUMN_DEF* column_def) {
  if (column_def == nullptr) return LE_FAIL(LE_INVALID_POINTER, "column_def != NULL");
  // A description exists for a single entry; an expression that joins several pieces has no one
  // column to describe.
  if (expr == nullptr || ListGetCount(expr) != 1) return LE_FAIL(LE_FAILURE, "one entry");
  ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, 0));
  if (e->ops->get_column_def == nullptr) return LE_FAIL(LE_FAILURE, "entry with a column definition");
  int rc = e->ops->get_column_def(e, engine, column_def);
  if (rc != 0) return LE_FAIL_CALL(rc, "GetColumnDef(entry, engine, column_def)");
  return 0;
}

// Each entry writes to the same value, so with several entries the last one's value remains.
int Expr_get_value(Expr* expr, IQueryEngine* engine, void** value) {
  if (value == nullptr) return LE_FAIL(LE_INVALID_POINTER, "value != NULL");
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    if (e->ops->get_value == nullptr) return LE_FAIL(LE_FAILURE, "entry with a value");
    int rc = e->ops->get_value(e, engine, value);
    if (rc != 0) return LE_FAIL_CALL(rc, "GetValue(entry, engine, value)");
  }
  return 0;
}

int Expr_get_row_value_string_buf(Expr* expr, IQueryEngine* engine, char* dst, int len) {
  // An empty expression or a len of 0 succeeds without touching dst, so the caller cannot count on
  // a terminator in that case.
  if (expr == nullptr || ListGetCount(expr) == 0 || len == 0) return 0;
  if (dst == nullptr) return LE_FAIL(LE_INVALID_POINTER, "dst != NULL");
  int n = 0;
  dst[0] = '\0';
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    if (e->ops->get_string_value == nullptr) return LE_FAIL(LE_FAILURE, "entry with a row value");
    const char* text = nullptr;
    int rc = e->ops->get_string_value(e, engine, &text);
    if (rc != 0) return LE_FAIL_CALL(rc, "GetStringValue(entry, engine, text)");
    for (; *text != '\0' && n < len - 1; ++text) dst[n++] = *text;
    // Terminated after each entry, so if a later one fails dst still holds a proper string of the
    // pieces before it.
    dst[n] = '\0';
  }
  return 0;
}

// Fills one slot per entry, in list order. A filter made of a function whose integer result is 0,
// followed by a literal, gives 0 and 1. The count check comes first, so nothing is written when
// results is too short.
int Expr_get_filter_value(Expr* expr, const ExprQuery* query, int32_t* results, int count) {
  if (query == nullptr || results == nullptr) return LE_FAIL(LE_INVALID_POINTER, "query, results != NULL");
  if (ListGetCount(expr) > count) return LE_FAIL(LE_FAILURE, "a result slot per entry");
  for (int i = 0; i < ListGetCount(expr); ++i) {
    ExprEntry* e = static_cast<ExprEntry*>(ListGet(expr, i));
    results[i] = 0;
    if (e->ops->get_filter_value == nullptr) continue;
    const char* text = nullptr;
    int rc = e->ops->get_filter_value(e, query, &text, &results[i]);
    if (rc != 0) return LE_FAIL_CALL(rc, "GetFilterValue(entry, query, value)");
  }
  return 0;
}

// Recognises a filter that is one SpellSens call on a column and a match key or literal,
// optionally followed by literals. It returns 1 and hands out the column, its index and the text
// to compare; otherwise it returns 0 and leaves the three outputs alone. 0 is thus "not this
// form", not an error.
int Expr_spelling_filter(Expr* filter, MKey* mkey, const CfgVar** column, int16_t* column_ind, const char** value) {
  const int n = ListGetCount(filter);
  if (n < 1) return 0;
  auto* first = static_cast<ExprEntry*>(ListGet(filter, 0));
  if (first->kind != KIND_FUNCTION) return 0;
  for (int i = 1; i < n; ++i)
    if (static_cast<ExprEntry*>(ListGet(filter, i))->kind != KIND_STRING) return 0;
  FunctionEntry* f = fn_of(first);
  // Goes through FuncVar because Function stays null until the entry is first used. The function
  // is recognised by its address, so the name it has in the configuration does not matter.
  const FuncInfo* info = f->FuncVar != nullptr ? f->FuncVar->FuncInfo : nullptr;
  if (info == nullptr || info->Func != SpellSens || ListGetCount(f->ParamList) != 2) return 0;
  ExprEntry* a = static_cast<ExprEntry*>(ListGet(f->ParamList, 0));
  ExprEntry* b = static_cast<ExprEntry*>(ListGet(f->ParamList, 1));
  // Accepts the arguments in either order: after the swap a is the column if there is one. Two
  // columns fail the test that follows.
  if (a->kind != KIND_VAR) std::swap(a, b);
  if (a->kind != KIND_VAR || (b->kind != KIND_MKEY && b->kind != KIND_STRING)) return 0;
  VarEntry* v = var_of(a);
  if (v->var == nullptr || v->var->Kind != CFG_VARTYPE_COLUMN || v->ref == nullptr) return 0;
  if (b->kind == KIND_MKEY) {
    if (mkey == nullptr) return 0;
    // Reads the field regardless of NeedsRefresh, so the text belongs to the key passed in. The
    // pointer handed out is the entry's own buffer and changes with the next refresh.
    mk_refresh(mk_of(b), mkey);
    *value = mk_of(b)->retbuf;
  } else {
    *value = str_of(b)->text;
  }
  *column = v->var;
  *column_ind = v->ref->ColumnInd;
  return 1;
}

int ExprEntry_IsFieldEntry(const ExprEntry* entry) { return entry != nullptr && entry->kind == KIND_VAR; }

// The kind is checked before the cast, as var exists in VarEntry alone; another kind or a null
// entry gives null.
CfgVar* ExprEntry_get_variable(const ExprEntry* entry) {
  return ExprEntry_IsFieldEntry(entry) ? reinterpret_cast<const VarEntry*>(entry)->var : nullptr;
}

}  // extern "C"
