// table_acg_cfg.cpp: the configuration of a table candidate generator: the "RD." properties read into variables
// (tables, index tables, their columns, functions) and three requests, the actual names given to the variables,
// the reference tables checked, the reuse test of a new property set, and the shape parameters of the reference
// data.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "locator/names.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "tableacg/cfg_properties.h"
#include "tableacg/locator_index_parts.h"
#include "tableacg/table_acg.h"

namespace {

// Creation makes an empty configuration, and TableACGCfg_init fills it in a fixed order: property
// copies, declared variables, match rules and queries, database environments, then the actual
// names of the variables. The variable list is the shared state: declaring a table or column adds
// an entry with an empty value, "RD.VAL." properties fill it, and column values are finally
// rewritten as qualified names that validation takes apart again. Validation and the query engines
// therefore come after a successful init, and the coordinate reference needs the engines prepared
// first. The reuse test stands apart and compares property texts only. Deletion also serves a
// creation that failed halfway.
void booster_release(void* element, int) {
  auto* b = static_cast<IBooster*>(element);
  addrfind::release(b);
}

// The "RD." properties of a list as texts that two lists share exactly when they hold the same properties: each
// name folded as STRICMP folds it and its value, every part ended by a NUL; `ordered` in the list's order, `sorted`
// sorted. Empty without such properties.
struct ReuseKeys {
  // Names are folded but values are not, so "rd.Table" and "RD.TABLE" count as the same name while
  // values "a" and "A" differ.
  std::string ordered, sorted;
};

// With `sort` false the `sorted` text stays empty, so only a result made with `sort` true may be
// read for it. Properties outside "RD." have no effect on either text.
ReuseKeys reuse_keys(int count, LE_PROPERTY** list, bool sort) {
  std::vector<std::string> parts;
  ReuseKeys keys;
  for (int i = 0; i < count && list != nullptr; ++i) {
    char name[LE_MAX_PROP_VALUE + 1] = "";
    LE_property_get_property(list[i], name);
    if (TOUPPER(static_cast<unsigned char>(name[0])) != 'R' || TOUPPER(static_cast<unsigned char>(name[1])) != 'D' ||
        name[2] != '.')
      continue;
    // The whole name is folded, not just the prefix, because the finished texts are compared byte
    // by byte.
    for (char* c = name; *c != '\0'; ++c) *c = static_cast<char>(TOUPPER(static_cast<unsigned char>(*c)));
    char value[LE_MAX_PROP_VALUE + 1] = "";
    LE_property_get_value(list[i], value);
    std::string part = name;
    // The NUL keeps name and value apart: without it the name "RD.A" with value "BC" and the name
    // "RD.AB" with value "C" would both give "RD.ABC".
    part.push_back('\0');
    part += value;
    part.push_back('\0');
    keys.ordered += part;
    if (sort) parts.push_back(std::move(part));
  }
  // Sorting whole name and value parts makes the text independent of list order but keeps repeats,
  // so a property given twice does not match the same property given once.
  std::sort(parts.begin(), parts.end());
  for (const std::string& part : parts) keys.sorted += part;
  return keys;
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // The length test comes first, so a text shorter than the prefix is no match.
  return s.size() >= n && STRICMP(s.substr(0, n).c_str(), prefix) == 0;
}

// A token without one pair of enclosing double quotes (first and last characters, before any trimming).
std::string unquoted(const char* token) {
  // A null token is treated as an empty text.
  std::string t = token != nullptr ? token : "";
  // At least two characters are needed, so a lone quote is kept as it is and does not count as
  // both ends of a pair.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
  return t;
}

// The text before the last dot: "Streets.Name" gives "Streets", and "A.B.C" gives "A.B". A name
// without a dot gives an empty text.
std::string table_part_of(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? std::string(name, static_cast<size_t>(dot - name)) : std::string();
}

bool is_column_kind(int32_t kind) { return kind == CFG_VARTYPE_COLUMN || kind == CFG_VARTYPE_IDXCOLUMN; }

// Adds the table variable and then, under the same name, the variables of its columns. The table's
// value is left empty here; TableACGCfg_set_variable_values fills it from an "RD.VAL." property
// and fails if none does.
int declare_table(TableACGCfg* cfg, int num_tokens, char** tokens, int32_t kind) {
  if (num_tokens < 2) return LE_FAIL(-1, "table variable and description");
  std::string description = unquoted(tokens[1]);
  if (description.size() > 255) description.resize(255);
  int rc = TableACGCfg_add_variable(cfg, tokens[0], "", description.c_str(), "", kind);
  if (rc != 0) return rc;
  // The trimming is done on a copy, and the trimmed name becomes both part of the column key and
  // the prefix of each column variable, which later ties the columns to this table.
  char name[CFG_VAR_NAME_SIZE];
  estrncpy(name, tokens[0], sizeof name);
  return TableACGCfg_get_columns(cfg, Trim(name), kind == CFG_VARTYPE_IDXTABLE);
}

}  // namespace

extern "C" {

// On failure *out stays null and everything made so far is released; on success the caller owns
// the configuration and gives it up through TableACGCfg_delete.
int TableACGCfg_create(LE_INSTANCE* instance, ZOLK_LIB* lib, TableACGCfg** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  *out = nullptr;
  // Zeroed memory matters: TableACGCfg_delete may run on a half-built object, and null pointers
  // elsewhere mean "not read", "not opened" or "not made yet".
  auto* cfg = static_cast<TableACGCfg*>(std::calloc(1, sizeof(TableACGCfg)));
  if (cfg == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "configuration");
  cfg->LeInstance = instance;
  cfg->ZolkLib = lib;
  cfg->NormalRequest = static_cast<Request*>(std::calloc(1, sizeof(Request)));
  cfg->IntsecRequest[0] = static_cast<Request*>(std::calloc(1, sizeof(Request)));
  cfg->IntsecRequest[1] = static_cast<Request*>(std::calloc(1, sizeof(Request)));
  cfg->Vars = NewVarList();
  cfg->IntNodes = NewIntNodeList();
  cfg->IntersectionCandidates = StrListNew(1);
  cfg->Boosters = ListBasicNew(booster_release, nullptr);
  // This list has no release function, because an entry can be given up singly by its handle;
  // TableACGCfg_delete frees what is left.
  cfg->Shapes = ListBasicNew(nullptr, nullptr);
  // The templates see the same list object, not a copy, so variables added or given values later
  // are visible to them.
  cfg->ExprCfg.vars = cfg->Vars;
  int rc = 0;
  // The allocations are checked together, before the requests are initialised, so Request_init is
  // not reached with a null request or a missing list.
  if (cfg->NormalRequest == nullptr || cfg->IntsecRequest[0] == nullptr || cfg->IntsecRequest[1] == nullptr ||
      cfg->Vars == nullptr || cfg->IntNodes == nullptr || cfg->IntersectionCandidates == nullptr ||
      cfg->Boosters == nullptr || cfg->Shapes == nullptr)
    rc = LE_FAIL(LE_OUT_OF_MEMORY, "configuration lists");
  if (rc == 0) rc = Request_init(cfg->NormalRequest, cfg);
  if (rc == 0) rc = Request_init(cfg->IntsecRequest[0], cfg);
  if (rc == 0) rc = Request_init(cfg->IntsecRequest[1], cfg);
  if (rc != 0) {
    TableACGCfg_delete(cfg);
    return rc;
  }
  *out = cfg;
  return 0;
}

// `create` asks for the reference database to be opened as well when the properties describe a
// booster; without a booster it is opened in any case. The environments must be open before the
// last step, which uses one of them to qualify column names.
int TableACGCfg_init(TableACGCfg* cfg, IStorage* storage, int count, LE_PROPERTY** properties, int32_t create) {
  int rc = TableACGCfg_read_properties(cfg, count, properties);
  if (rc != 0) return rc;
  if (cfg->HasBooster) {
    rc = LE_load_DBEnv(cfg->LeInstance, count, properties, "LocatorWorkspaceString", &cfg->BoosterDBEnv);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_load_DBEnv(instance, properties, \"LocatorWorkspaceString\", &env)");
  } else {
    create = 1;
  }
  if (storage != nullptr) {
    // The new reference is taken before the old one is dropped, so passing the storage already
    // held cannot destroy it in between.
    storage->vtbl->add_ref(storage);
    addrfind::release(cfg->BoosterStorage);
    cfg->BoosterStorage = storage;
  }
  if (create) {
    rc = LE_load_DBEnv(cfg->LeInstance, count, properties, "RD.WorkspaceString", &cfg->DBEnv);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_load_DBEnv(instance, properties, \"RD.WorkspaceString\", &env)");
  }
  return TableACGCfg_set_variable_values(cfg);
}

int TableACGCfg_read_properties(TableACGCfg* cfg, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("TableACGCfg_read_properties", [&]() -> int {
    // A configuration takes one property set in its lifetime; a second call fails before it
    // changes anything.
    if (cfg->Properties != nullptr) return LE_FAIL(-1, "properties read once");
    cfg->HasBooster = locator_props_has_booster(count, properties);
    if (count <= 0 || properties == nullptr) return LE_FAIL(-1, "a property set");
    cfg->Properties = static_cast<LE_PROPERTY**>(std::calloc(static_cast<size_t>(count), sizeof(LE_PROPERTY*)));
    if (cfg->Properties == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "property copies");
    for (int i = 0; i < count; ++i) {
      int rc = LE_property_create_by_example(properties[i], &cfg->Properties[i]);
      if (rc == 0) {
        // The count goes up as soon as the copy exists, before it is filled, so that a copy whose
        // duplication fails is still within the range TableACGCfg_delete frees.
        cfg->NumProperties = i + 1;
        rc = LE_property_duplicate(properties[i], cfg->Properties[i]);
      }
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_property_duplicate(property, copy)");
    }
    // From here on the reads use the copies, so the configuration does not depend on the caller's
    // array. Functions and tables are declared before the queries are read, and the first failure
    // skips the reads after it.
    int rc = TableACGCfg_read_property(cfg, "RD.Func", TableACGCfg_add_function, nullptr, nullptr);
    if (rc == 0) rc = TableACGCfg_read_property(cfg, "RD.Table", TableACGCfg_add_table, nullptr, nullptr);
    if (rc == 0) rc = TableACGCfg_read_property(cfg, "RD.IdxTable", TableACGCfg_add_idxtable, nullptr, nullptr);
    if (rc == 0) rc = Request_get_match_rules(cfg->NormalRequest, cfg->NumProperties, cfg->Properties, "FileMAT");
    if (rc == 0) rc = TableACGCfg_read_property(cfg, "RD.Query", nullptr, cfg->NormalRequest, Request_add_query);
    if (rc != 0) return rc;
    int flag = 0;
    rc = _LE_get_single_bool_property(cfg->NumProperties, cfg->Properties, "SupportIntersections", &flag);
    // An absent flag is FALSE; any other text counts as FALSE too, leaving its error on the stack.
    cfg->SupportIntersections = rc == 0 && flag ? 1 : 0;
    // Without intersections the two intersection requests keep no rules or queries, which is why
    // TableACGCfg_init_query_engines passes over them.
    if (!cfg->SupportIntersections) return 0;
    // Both sides of an intersection load the same "IntFileMAT" rules; they differ in their
    // queries, left for request 0 and right for request 1.
    rc = Request_get_match_rules(cfg->IntsecRequest[0], cfg->NumProperties, cfg->Properties, "IntFileMAT");
    if (rc == 0) rc = Request_get_match_rules(cfg->IntsecRequest[1], cfg->NumProperties, cfg->Properties, "IntFileMAT");
    if (rc == 0)
      rc = TableACGCfg_read_property(cfg, "RD.LeftIntsecQuery", nullptr, cfg->IntsecRequest[0], Request_add_query);
    if (rc == 0)
      rc = TableACGCfg_read_property(cfg, "RD.RightIntsecQuery", nullptr, cfg->IntsecRequest[1], Request_add_query);
    return rc;
  });
}

int TableACGCfg_add_function(TableACGCfg* cfg, int num_tokens, char** tokens) {
  if (num_tokens < 3) return LE_FAIL_INFO(-1, "function name, library and symbol", "RD.Func");
  // The symbol is stored as the variable's value and the library as its first extra text. A
  // function thus normally has its value from the declaration and needs no "RD.VAL." property.
  return TableACGCfg_add_variable(cfg, tokens[0], tokens[2], tokens[1], "", CFG_VARTYPE_FUNCTION);
}

int TableACGCfg_add_table(TableACGCfg* cfg, int num_tokens, char** tokens) {
  return declare_table(cfg, num_tokens, tokens, CFG_VARTYPE_TABLE);
}

int TableACGCfg_add_idxtable(TableACGCfg* cfg, int num_tokens, char** tokens) {
  return declare_table(cfg, num_tokens, tokens, CFG_VARTYPE_IDXTABLE);
}

// Reads the columns under a key made from the table's name: table "Streets" uses
// "RD.Streets.Column", or "RD.Streets.IdxColumn" for an index table. A table for which no such key
// is found is an error.
int TableACGCfg_get_columns(TableACGCfg* cfg, const char* table, int32_t is_index) {
  // Only the first CFG_TABLE_KEY_PREFIX (27) characters of the table name enter the key, so it is
  // at most 3 + 27 + 10 = 40 characters long. The variable names below use the name uncut.
  const std::string key = std::string("RD.") + std::string(table).substr(0, CFG_TABLE_KEY_PREFIX) +
                          (is_index ? ".IdxColumn" : ".Column");
  bool found = false;
  int rc = TableACGCfg_each_property(cfg, key.c_str(), [&](int n, char** tokens) {
    found = true;
    if (n < 1) return LE_FAIL_INFO(-1, "column variable", key.c_str());
    // A first token "Name" under table "Streets" declares the variable "Streets.Name"; the part
    // before the last dot is how later steps find the owning table.
    std::string name = std::string(table) + "." + tokens[0];
    if (name.size() > CFG_VAR_NAME_SIZE - 1) name.resize(CFG_VAR_NAME_SIZE - 1);
    return TableACGCfg_add_variable(cfg, name.c_str(), "", tokens[3], tokens[2],
                                    is_index ? CFG_VARTYPE_IDXCOLUMN : CFG_VARTYPE_COLUMN);
  });
  if (rc != 0) return rc;
  if (!found) return LE_FAIL_INFO(LE_PROPERTY_NOT_FOUND, "column keys of the table", key.c_str());
  return 0;
}

int TableACGCfg_add_variable(TableACGCfg* cfg, const char* name, const char* value, const char* ex1, const char* ex2,
                             int32_t kind) {
  CfgVar* v = nullptr;
  int rc = CfgVar_create(name, value, ex1, ex2, kind, &v);
  if (rc != 0) return LE_FAIL_CALL(rc, "CfgVar_create(name, value, ex1, ex2, kind, &variable)");
  const int before = ListGetCount(cfg->Vars);
  ListAdd(cfg->Vars, v);
  // Whether the list took the variable is judged by its count. If it did not grow, no list holds
  // the variable and it has to be freed here.
  if (ListGetCount(cfg->Vars) != before + 1) {
    CfgVar_free(v);
    return LE_FAIL(LE_OUT_OF_MEMORY, "variable kept");
  }
  return 0;
}

// Works in three passes: properties give values to declared variables, then missing values are
// judged and functions resolved, then columns are qualified. Qualifying comes last because it
// needs the actual names of the tables.
int TableACGCfg_set_variable_values(TableACGCfg* cfg) {
  for (int i = 0; i < cfg->NumProperties; ++i) {
    const std::string name = cfg_property_name(cfg->Properties[i]);
    if (!starts_with_nocase(name, "RD.VAL.")) continue;
    // The prefix "RD.VAL." is 7 characters long, so "RD.VAL.Streets.Name" looks up "Streets.Name".
    // A name that was never declared is an error, and if a name is given twice the later value
    // stays.
    CfgVar* v = TableACGCfg_find_variable(cfg, name.c_str() + 7, 0);
    if (v == nullptr) return LE_FAIL_INFO(LE_TZEACG_UNDEFINED_VARIABLE, "declared variable", name.c_str());
    estrncpy(v->Value, cfg_property_value(cfg->Properties[i]).c_str(), CFG_VAR_TEXT_SIZE);
  }
  for (int i = 0; i < ListGetCount(cfg->Vars); ++i) {
    auto* v = static_cast<CfgVar*>(ListGet(cfg->Vars, i));
    if (v->Value[0] == '\0') {
      // Only a plain column that is not required may go without a value. Tables, index tables,
      // index columns and functions fail here.
      if (v->Kind != CFG_VARTYPE_COLUMN || v->IsRequired)
        return LE_FAIL_INFO(LE_TZEACG_MISSING_VARIABLE_VALUE, "actual name of the variable", v->Name);
      // The mark is needed because the value does not stay empty when there is a booster: the next
      // step writes a surrogate name into it.
      v->IsUnset = 1;
    }
    if (v->Kind == CFG_VARTYPE_FUNCTION) {
      int rc = func_var_set_variable_values(v);
      if (rc != 0) return LE_FAIL_CALL(rc, "func_var_set_variable_values(variable)");
    }
  }
  return TableACGCfg_expand_column_names(cfg);
}

int TableACGCfg_expand_column_names(TableACGCfg* cfg) {
  // The reference database's naming is preferred, and the booster's environment serves when the
  // reference database was not opened.
  IDBEnv* env = cfg->DBEnv != nullptr ? cfg->DBEnv : cfg->BoosterDBEnv;
  for (int k = 0; k < ListGetCount(cfg->Vars); ++k) {
    auto* c = static_cast<CfgVar*>(ListGet(cfg->Vars, k));
    if (!is_column_kind(c->Kind)) continue;
    char out[QUALIFIED_NAME_MAX + 1] = "";
    if (c->IsUnset) {
      // Without a booster an unset column keeps its empty value.
      if (!cfg->HasBooster) continue;
      std::string column = c->Name;
      // The dot would read as a separator between table and column, so "Streets.Alt" becomes the
      // column "Streets_Alt" of the surrogate table. Keeping the table part in the name keeps
      // equal column names of different tables apart.
      std::replace(column.begin(), column.end(), '.', '_');
      int rc = qualified_name(env, "", "", "_SurrogateTable_", column.c_str(), out);
      if (rc != 0) return LE_FAIL_CALL(rc, "qualified_name(env, surrogate table, column)");
      estrncpy(c->Value, out, CFG_VAR_TEXT_SIZE);
      continue;
    }
    const std::string table = table_part_of(c->Name);
    for (int t = 0; t < ListGetCount(cfg->Vars); ++t) {
      auto* tv = static_cast<CfgVar*>(ListGet(cfg->Vars, t));
      if (tv->Kind != CFG_VARTYPE_TABLE && tv->Kind != CFG_VARTYPE_IDXTABLE) continue;
      // Tables are matched by variable name without regard to case, and the first match wins. A
      // column whose table part matches no table variable keeps its value as given.
      if (STRICMP(table.c_str(), tv->Name) != 0) continue;
      std::string column = c->Value;
      if (std::strchr(c->Value, '.') != nullptr) {
        // Already qualified: its simple name is qualified anew with the actual table.
        std::vector<char> simple(std::strlen(c->Value) + TABLE_PART_SIZE + 2);
        int rc = simple_column_name(env, c->Value, simple.data());
        if (rc != 0) return LE_FAIL_CALL(rc, "simple_column_name(env, column, simple)");
        column = simple.data();
      }
      int rc = qualified_name(env, "", "", tv->Value, column.c_str(), out);
      if (rc != 0) return LE_FAIL_CALL(rc, "qualified_name(env, table, column)");
      estrncpy(c->Value, out, CFG_VAR_TEXT_SIZE);
      break;
    }
  }
  return 0;
}

// With a booster, validation consists of loading the boosters, and the reference tables are not
// described here.
int TableACGCfg_validate(TableACGCfg* cfg) {
  return cfg->HasBooster ? TableACGCfg_validate_boosters(cfg) : TableACGCfg_validate_tables(cfg);
}

int TableACGCfg_validate_boosters(TableACGCfg* cfg) { return TableACGCfg_load_boosters(cfg); }

int TableACGCfg_validate_tables(TableACGCfg* cfg) {
  for (int i = 0; i < ListGetCount(cfg->Vars); ++i) {
    auto* t = static_cast<CfgVar*>(ListGet(cfg->Vars, i));
    // Index tables are passed over; only reference tables are checked, and the first failure ends
    // the check.
    if (t->Kind != CFG_VARTYPE_TABLE) continue;
    int rc = TableACG_validate_table(cfg, t);
    if (rc != 0) return rc;
  }
  return 0;
}

// Checks that the table can be described and that each column variable with a value, belonging to
// it by name prefix, exists in it. It expects the values already qualified by
// TableACGCfg_set_variable_values.
int TableACG_validate_table(TableACGCfg* cfg, CfgVar* table) {
  if (cfg->DBEnv == nullptr) return LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_TABLE, "reference-data environment", table->Value);
  int16_t n = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  if (IDBEnv_table_describe(cfg->DBEnv, table->Value, &n, &defs) != 0)
    return LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_TABLE, "IDBEnv_table_describe(DBEnv, table, &n, &defs)",
                        table->Value);
  int rc = 0;
  for (int k = 0; k < ListGetCount(cfg->Vars) && rc == 0; ++k) {
    auto* c = static_cast<CfgVar*>(ListGet(cfg->Vars, k));
    // Unset columns are skipped because they name nothing in the table.
    if (!is_column_kind(c->Kind) || c->IsUnset || STRICMP(table_part_of(c->Name).c_str(), table->Name) != 0) continue;
    std::vector<char> simple(std::strlen(c->Value) + TABLE_PART_SIZE + 2);
    // The value holds a qualified name by now, while the descriptions are compared by simple name.
    rc = simple_column_name(cfg->DBEnv, c->Value, simple.data());
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "simple_column_name(DBEnv, column, simple)");
      // Leaves the loop instead of returning, so that the descriptions are still freed below.
      break;
    }
    bool found = false;
    for (int d = 0; d < n && !found; ++d) found = STRICMP(defs[d].column_name, simple.data()) == 0;
    if (!found) rc = LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_COLUMN, "column of the reference table", c->Value);
  }
  IDBEnv_free_descriptions(cfg->DBEnv, defs);
  return rc;
}

// Returns 0 when the given "RD." properties equal the configuration's own in any order, otherwise
// -1. Other properties are not compared.
int TableACGCfg_reusable(TableACGCfg* cfg, int count, LE_PROPERTY** properties) {
  // The configuration's own keys are made once: a kept locator is asked at every locate, most often with its
  // properties in the order it was made with.
  if (cfg->ReuseKey == nullptr || cfg->ReuseKeyOf != cfg->Properties) {
    delete static_cast<ReuseKeys*>(cfg->ReuseKey);
    cfg->ReuseKey = new ReuseKeys(reuse_keys(cfg->NumProperties, cfg->Properties, true));
    cfg->ReuseKeyOf = cfg->Properties;
  }
  const auto* mine = static_cast<const ReuseKeys*>(cfg->ReuseKey);
  // A configuration without "RD." properties matches nothing, not even another set without them.
  if (mine->sorted.empty()) return -1;
  const ReuseKeys theirs = reuse_keys(count, properties, false);
  // Equal order settles the question without sorting; only a mismatch pays for a second, sorted
  // pass over the given properties.
  if (theirs.ordered == mine->ordered) return 0;
  return reuse_keys(count, properties, true).sorted == mine->sorted ? 0 : -1;
}

// Must run after the properties are read and before TableACGCfg_get_coordref, which takes the
// engine of the address request's first query.
int TableACGCfg_init_query_engines(TableACGCfg* cfg) {
  int rc = Request_prepare(cfg->NormalRequest, cfg->LeInstance, cfg->NumProperties, cfg->Properties);
  if (rc == 0 && cfg->SupportIntersections)
    rc = Request_prepare(cfg->IntsecRequest[0], cfg->LeInstance, cfg->NumProperties, cfg->Properties);
  if (rc == 0 && cfg->SupportIntersections)
    rc = Request_prepare(cfg->IntsecRequest[1], cfg->LeInstance, cfg->NumProperties, cfg->Properties);
  return rc;
}

int TableACGCfg_get_coordref(TableACGCfg* cfg, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                             int32_t* is_measured) {
  if (shape_type == nullptr || coordref == nullptr || is_3d == nullptr || is_measured == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape_type, coordref, is_3d, is_measured != NULL");
  // The engine is asked once and the answer kept for later calls.
  if (cfg->Coordref == nullptr) {
    auto* q = ListGetCount(cfg->NormalRequest->Queries) > 0
                  ? static_cast<Query*>(ListGet(cfg->NormalRequest->Queries, 0))
                  : nullptr;
    if (q == nullptr || q->QueryEngine == nullptr) return LE_FAIL(-1, "a prepared query in the address request");
    LE_COORDREF* made = nullptr;
    int rc = LE_coordref_create(cfg->LeInstance, &made);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(LeInstance, &Coordref)");
    rc = IQueryEngine_get_shape_parameters(q->QueryEngine, &cfg->shape_type, made, &cfg->is_3D, &cfg->is_measured);
    if (rc != 0) {
      // The new object is stored only after the engine has filled it, so a failed attempt leaves
      // Coordref null and the next call tries again.
      LE_coordref_free(made);
      return LE_FAIL_CALL(rc, "IQueryEngine_get_shape_parameters(engine, &type, Coordref, &z, &m)");
    }
    cfg->Coordref = made;
    // Replaces the type the engine has just reported; the z and m flags stay as the engine gave
    // them.
    cfg->shape_type = 1;  // candidates are located to points
  }
  *shape_type = cfg->shape_type;
  *is_3d = cfg->is_3D;
  *is_measured = cfg->is_measured;
  // The caller's object is filled from the kept one, which remains the configuration's own.
  int rc = LE_coordref_duplicate(cfg->Coordref, coordref);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_coordref_duplicate(Coordref, coordref)") : 0;
}

// Accepts null and partly built configurations.
void TableACGCfg_delete(TableACGCfg* cfg) {
  if (cfg == nullptr) return;
  LE_coordref_free(cfg->Coordref);
  cfg->Coordref = nullptr;
  // The requests go first, while the table of shapes still exists, because their candidates name
  // shapes by handles into it.
  for (Request* r : {cfg->NormalRequest, cfg->IntsecRequest[0], cfg->IntsecRequest[1]}) Request_delete(r);
  cfg->NormalRequest = cfg->IntsecRequest[0] = cfg->IntsecRequest[1] = nullptr;
  ListDelete(cfg->Vars);
  ListDelete(cfg->IdxTableBuilders);
  LE_free_property(cfg->NumProperties, cfg->Properties);
  if (cfg->IntersectionCandidates != nullptr) ListDelete(cfg->IntersectionCandidates);
  ListDelete(cfg->IntNodes);
  addrfind::release(cfg->DBEnv);
  ListDelete(cfg->Boosters);
  addrfind::release(cfg->BoosterDBEnv);
  addrfind::release(cfg->BoosterStorage);
  // Shapes no list gave back.
  for (int i = 0; cfg->Shapes != nullptr && i < ListGetCount(cfg->Shapes); ++i)
    LE_shape_free(static_cast<LE_SHAPE*>(ListGet(cfg->Shapes, i)));
  ListDelete(cfg->Shapes);
  // Made with new, so it is released with delete, unlike the configuration itself, which came from
  // calloc.
  delete static_cast<ReuseKeys*>(cfg->ReuseKey);
  std::free(cfg);
}

}  // extern "C"
