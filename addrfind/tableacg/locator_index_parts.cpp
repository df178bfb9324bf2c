// locator_index_parts.cpp: the locator-index parts of a table locator: the locator storage, the loading of every
// part once, and the build of each part (signature, trie levels, join clause, tail, source engines, index build).
#include "tableacg/locator_index_parts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "booster/calculated_qe.h"
#include "booster/index_encoding.h"
#include "booster/standardized_qe.h"
#include "library/af_component.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "tableacg/cfg_access.h"

namespace {

// The error text in _TableACG_expand_column_list spells this number out, so the two have to change
// together.
constexpr int kMaxColumnNames = 128;
constexpr int kLevelSize = 2084;  // an expanded trie level: at most 2083 characters
constexpr int kTailSize = 2048;
constexpr int kRestrictSize = 1024;
constexpr int kColumnSize = 255;
// Requests are numbered 0 to 2. Request 0 holds the address queries, which supply a part's join
// clause; the clauses of the later requests are only compared with it.
constexpr int kNumRequests = 3;

// Gives back the reference that IUnknownList_add took for the list.
void release_unknown(void* element, int) {
  auto* unknown = static_cast<IUnknown*>(element);
  unknown->vtbl->release(unknown);
}

std::string property_key(const char* name, const char* suffix) { return std::string("RD.") + name + "." + suffix; }

// The values of every property of the name, in order.
struct Values {
  // Owns the array handed out by the property call and frees it on every way out of the scope.
  // Copying is deleted because two owners would free the same array twice. The call's code is not
  // kept: users look at n and take 0 as "not set".
  int n = 0;
  char** v = nullptr;
  Values(TableACGCfg* cfg, const std::string& name) {
    _LE_property_get_property_values(TableACGCfg_get_num_properties(cfg), TableACGCfg_get_properties(cfg),
                                     name.c_str(), &n, &v);
  }
  ~Values() { _LE_property_free_property_values(n, v); }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
};

// Opens the storage for reading on first use and keeps it in the configuration's slot, so all
// parts are loaded through one storage. The caller gets the slot's pointer without a reference of
// its own and must not release it.
int storage_of(TableACGCfg* cfg, IStorage** storage) {
  IStorage** slot = TableACGCfg_booster_storage_slot(cfg);
  if (*slot == nullptr) {
    int rc = TableACGCfg_open_booster_storage(cfg, STORAGE_READ, slot);
    if (rc != 0) return rc;
  }
  *storage = *slot;
  return 0;
}

// The loaded part of the name (letter case ignored) with a reference of its own: 0; 1 when none is loaded; a failed
// query_interface's code.
}  // namespace

List* IUnknownList_create(void) { return ListBasicNew(release_unknown, nullptr); }

// The list takes a reference of its own and the caller keeps the one it had. That reference is
// taken before ListAdd and given back if ListAdd fails, so a failure leaves the count as it was.
int IUnknownList_add(List* list, void* object) {
  if (list == nullptr || object == nullptr) return LE_FAIL(LE_INVALID_VALUE, "list && object");
  auto* unknown = static_cast<IUnknown*>(object);
  unknown->vtbl->add_ref(unknown);
  if (ListAdd(list, object) != 0) {
    unknown->vtbl->release(unknown);
    return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(list, object)");
  }
  return 0;
}

// The name comes from the SafeLocatorName property and the storage from the booster environment,
// which is fetched separately from the environment the rows are read from. *storage is cleared
// before anything can fail after the pointer checks, so a caller need not set it beforehand.
int TableACGCfg_open_booster_storage(TableACGCfg* cfg, int mode, IStorage** storage) {
  if (cfg == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg");
  if (storage == nullptr) return LE_FAIL(LE_INVALID_POINTER, "storage");
  *storage = nullptr;
  char name[256] = "";
  if (_LE_get_single_property(TableACGCfg_get_num_properties(cfg), TableACGCfg_get_properties(cfg), "SafeLocatorName",
                              name) != 0)
    return LE_FAIL_INFO(-1, "_LE_get_single_property(SafeLocatorName)", "SafeLocatorName");
  IDBEnv* env = TableACGCfg_get_booster_db_env(cfg);
  if (env == nullptr) return LE_FAIL(-1, "BoosterDBEnv loaded");
  int rc = _IDBEnv_open_booster_storage(env, TableACGCfg_get_num_properties(cfg), TableACGCfg_get_properties(cfg),
                                        name, mode, storage);
  return rc != 0 ? LE_FAIL_CALL(rc, "_IDBEnv_open_booster_storage(BoosterDBEnv, SafeLocatorName, mode)") : 0;
}

// Loads the part without looking whether it is there already; TableACGCfg_load_boosters makes that
// check. The object joins the list only after its load succeeded, so a part that failed to load
// cannot be found later.
int TableACGCfg_load_booster(TableACGCfg* cfg, const char* name) {
  if (cfg == nullptr || name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && name");
  IStorage* storage = nullptr;
  int rc = storage_of(cfg, &storage);
  if (rc != 0) return rc;
  List** boosters = TableACGCfg_boosters_slot(cfg);
  if (*boosters == nullptr && (*boosters = IUnknownList_create()) == nullptr)
    return LE_FAIL(LE_OUT_OF_MEMORY, "IUnknownList_create()");
  IBooster* booster = nullptr;
  rc = LE_create_instance_from_lib("addrfind", &CLSID_Booster, &IID_IBooster, reinterpret_cast<void**>(&booster));
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_create_instance_from_lib(addrfind, CLSID_Booster, IID_IBooster)");
  rc = booster->vtbl->load(booster, TableACGCfg_get_instance(cfg), TableACGCfg_get_num_properties(cfg),
                           TableACGCfg_get_properties(cfg), storage, name);
  if (rc != 0) {
    rc = LE_FAIL_CALL(rc, "IBooster_load(booster, storage, name)");
  } else {
    rc = IUnknownList_add(*boosters, booster);
  }
  // On success the list holds its own reference by now, and after a failure nothing here needs the
  // object, so the local reference is given back either way.
  addrfind::release(booster);
  return rc;
}

// Takes one name from each RD.LocatorIndex property, in order and with repeats kept. Without such
// a property the list stays empty and the result is 0.
int _get_booster_names(int count, LE_PROPERTY** properties, List* names) {
  if (names == nullptr) return LE_FAIL(LE_INVALID_VALUE, "names");
  int n = 0;
  char** values = nullptr;
  _LE_property_get_property_values(count, properties, "RD.LocatorIndex", &n, &values);
  int rc = 0;
  for (int i = 0; i < n && rc == 0; ++i)
    if (StrListAdd(names, values[i]) != 0) rc = LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(names, value)");
  _LE_property_free_property_values(n, values);
  return rc;
}

// Can be called again at no harm: parts found loaded are skipped, and a locator without a locator
// index returns 0 at once. A name listed twice is loaded once, because the second turn finds the
// part from the first.
int TableACGCfg_load_boosters(TableACGCfg* cfg) {
  if (cfg == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg");
  if (!TableACGCfg_has_booster(cfg)) return 0;
  List* names = StrListNew(0);
  if (names == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  int rc = _get_booster_names(TableACGCfg_get_num_properties(cfg), TableACGCfg_get_properties(cfg), names);
  for (int i = 0; i < ListGetCount(names) && rc == 0; ++i) {
    const char* name = static_cast<const char*>(ListGet(names, i));
    IBooster* loaded = nullptr;
    rc = TableACGCfg_find_booster(cfg, name, &loaded);
    if (rc == 0) {
      // Only the presence of the part matters here, so the reference that came with it goes
      // straight back.
      addrfind::release(loaded);
      continue;
    }
    // The 1 means "not loaded" and is replaced by the code of the load, so it does not reach the
    // caller. Any other code ends the loop and is returned.
    if (rc == 1) rc = TableACGCfg_load_booster(cfg, name);
  }
  ListDelete(names);
  return rc;
}

// Turns a comma-separated list of column variables, written with or without a leading $, into
// their expansions joined by bare commas. With strip set, unset columns drop out: "$S.Name,$S.Zip"
// with Zip unset gives the expansion of Name alone, with no comma after it. If all are unset the
// result is empty, which is not an error.
int _TableACG_expand_column_list(TableACGCfg* cfg, const char* text, int strip, List* tables, char* output, int size) {
  if (cfg == nullptr || text == nullptr || output == nullptr || size <= 0)
    return LE_FAIL(LE_INVALID_VALUE, "cfg && text && output");
  output[0] = '\0';
  // The tokenizer gets a writable copy, so the caller's text, which may belong to the property
  // list, is left alone. The buffer has to outlive the loop that reads the names.
  std::string copy(text);
  std::vector<char> buffer(copy.begin(), copy.end());
  buffer.push_back('\0');
  char* names[kMaxColumnNames + 1] = {};
  int n = 0;
  if (comma_tokenize(buffer.data(), names, kMaxColumnNames, &n) != 0)
    return LE_FAIL_INFO(-1, "at most 128 column names", text);
  std::string joined;
  for (int i = 0; i < n; ++i) {
    const char* written = names[i];
    const char* bare = written[0] == '$' ? written + 1 : written;
    CfgVar* v = VarList_find_variable(TableACGCfg_get_vars(cfg), bare, 0);
    if (v == nullptr || (v->Kind != CFG_VARTYPE_COLUMN && v->Kind != CFG_VARTYPE_IDXCOLUMN))
      return LE_FAIL_INFO(-1, "a declared column variable", bare);
    // This comes after the check of the declaration, so a misspelt name fails even when strip is
    // set; only a declared column may be left out silently.
    if (strip && v->IsUnset) continue;
    char expanded[kColumnSize] = "";
    // The name goes in as written, with its $ if it has one; the bare form serves only the look-up
    // above.
    int rc = TableACGCfg_expand_string(cfg, written, tables, expanded, sizeof expanded);
    if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_expand_string(cfg, name, tables, column)");
    if (!joined.empty()) joined += ',';
    joined += expanded;
  }
  estrncpy(output, joined.c_str(), size);
  return 0;
}

// Each SortBy property of the part becomes one trie level, in the order of the properties. The
// caller owns the list. On failure *levels is null, because the list is handed over only once it
// is complete.
int TableACGCfg_return_booster_sort_by_list(TableACGCfg* cfg, const char* name, int strip, List* tables,
                                            List** levels) {
  if (cfg == nullptr || name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && name");
  if (levels == nullptr) return LE_FAIL(LE_INVALID_POINTER, "levels");
  *levels = nullptr;
  const std::string key = property_key(name, "SortBy");
  Values sort_by(cfg, key);
  if (sort_by.n == 0) return LE_FAIL_INFO(LE_PROPERTY_NOT_FOUND, "RD.<part>.SortBy", key.c_str());
  List* list = StrListNew(1);
  if (list == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  for (int i = 0; i < sort_by.n; ++i) {
    char level[kLevelSize] = "";
    int rc = _TableACG_expand_column_list(cfg, sort_by.v[i], strip, tables, level, sizeof level);
    if (rc == 0) {
      char* trimmed = level;
      while (*trimmed == ' ' || *trimmed == '\t') ++trimmed;
      size_t len = std::strlen(trimmed);
      while (len > 0 && (trimmed[len - 1] == ' ' || trimmed[len - 1] == '\t')) trimmed[--len] = '\0';
      // A level whose columns were all stripped is left out rather than kept as an empty one:
      // three SortBy values whose second names only an unset column give two levels. The list can
      // therefore be shorter than the number of properties.
      if (len > 0 && StrListAdd(list, trimmed) != 0) rc = LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(levels)");
    }
    if (rc != 0) {
      ListDelete(list);
      return rc;
    }
  }
  *levels = list;
  return 0;
}

// Collects the join condition under which the part's rows are read. Queries belong to the part
// when their Lox property names it, in any letter case, and the clauses of request 0 are gathered
// before those of the others are compared with them.
int TableACGCfg_get_booster_join_clause(TableACGCfg* cfg, const char* name, List* tables, Buffer* clause) {
  if (cfg == nullptr || name == nullptr || clause == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && clause");
  Buffer_reset(clause);
  const int count = TableACGCfg_get_num_properties(cfg);
  LE_PROPERTY** properties = TableACGCfg_get_properties(cfg);
  for (int r = 0; r < kNumRequests; ++r) {
    for (int q = 0; q < TableACGCfg_get_request_query_count(cfg, r); ++q) {
      const char* query = TableACGCfg_get_request_query_name(cfg, r, q);
      const std::string key = property_key(query, "Lox");
      char part[256] = "";
      // Every query needs a Lox property, also one that turns out to use another part: without it
      // the query cannot be told apart from this part's own.
      if (_LE_get_single_property(count, properties, key.c_str(), part) != 0)
        return LE_FAIL_INFO(-1, "_LE_get_single_property(RD.<query>.Lox)", key.c_str());
      if (STRICMP(part, name) != 0) continue;
      Buffer invariant;
      Buffer_init(&invariant);
      int rc = TableACGCfg_get_query_invariant_where(cfg, r, q, &invariant, tables);
      if (rc != 0) {
        Buffer_done(&invariant);
        return LE_FAIL_CALL(rc, "the query's invariant where clause");
      }
      if (r == 0) {
        rc = Buffer_add(clause, Buffer_get(&invariant));
      } else if (STRICMP(Buffer_get(&invariant), Buffer_get(clause)) != 0) {
        // The part's trie answers the intersection queries only under the same join.
        rc = LE_FAIL_INFO(-1, "intersection query's invariant clause equals the address queries'", query);
      }
      Buffer_done(&invariant);
      if (rc != 0) return rc;
    }
  }
  char restrict_text[256] = "";
  // The restriction is added only after all queries have been compared. Added earlier, it would
  // make the clauses of the intersection queries differ from the gathered one. With "a = b"
  // gathered and "c = 1" as the restriction, the result is "a = b AND c = 1".
  if (_LE_get_single_property(count, properties, property_key(name, "Restrict").c_str(), restrict_text) == 0) {
    char expanded[kRestrictSize] = "";
    int rc = TableACGCfg_expand_string(cfg, restrict_text, tables, expanded, sizeof expanded);
    if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_expand_string(cfg, Restrict, tables)");
    if (Buffer_add(clause, " AND ") != 0 || Buffer_add(clause, expanded) != 0)
      return LE_FAIL(LE_OUT_OF_MEMORY, "join clause");
  }
  return 0;
}

int TableACGCfg_return_booster_tail_string(TableACGCfg* cfg, const char* name, int strip, List* tables, char** tail) {
  if (cfg == nullptr || name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && name");
  if (tail == nullptr) return LE_FAIL(LE_INVALID_POINTER, "tail");
  *tail = nullptr;
  const std::string key = property_key(name, "Tail");
  Values values(cfg, key);
  if (values.n == 0) return LE_FAIL_INFO(LE_PROPERTY_NOT_FOUND, "RD.<part>.Tail", key.c_str());
  std::string text;
  // Several Tail properties are joined with nothing between them, so a long list can be spread
  // over them, but the comma at each break has to be part of a piece: "$S.Name," followed by
  // "$S.Zip".
  for (int i = 0; i < values.n; ++i) text += values.v[i];
  char expanded[kTailSize] = "";
  int rc = _TableACG_expand_column_list(cfg, text.c_str(), strip, tables, expanded, sizeof expanded);
  if (rc != 0) return rc;
  *tail = strdup(expanded);
  return *tail == nullptr ? LE_FAIL(LE_OUT_OF_MEMORY, "tail") : 0;
}

// Describes the configuration a part is built from as text: the workspace strings, a newline,
// every level followed by a bar, a newline, and the join clause. Levels "a,b" and "c" make the
// middle line "a,b|c|". Signatures are comparable only when made with the same strip value, since
// unset columns change the levels. The table lists are passed as null because the text does not
// need them.
int TableACGCfg_generate_booster_signature(TableACGCfg* cfg, const char* name, int strip, char** signature) {
  if (cfg == nullptr || name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && name");
  if (signature == nullptr) return LE_FAIL(LE_INVALID_POINTER, "signature");
  *signature = nullptr;
  List* levels = nullptr;
  int rc = TableACGCfg_return_booster_sort_by_list(cfg, name, strip, nullptr, &levels);
  if (rc != 0) return rc;
  Buffer join;
  Buffer_init(&join);
  rc = TableACGCfg_get_booster_join_clause(cfg, name, nullptr, &join);
  if (rc == 0) {
    Values workspace(cfg, "RD.WorkspaceString");
    std::string text;
    for (int i = 0; i < workspace.n; ++i) text += workspace.v[i];
    text += '\n';
    for (int i = 0; i < ListGetCount(levels); ++i) {
      text += static_cast<const char*>(ListGet(levels, i));
      text += '|';
    }
    text += '\n';
    text += Buffer_get(&join);
    *signature = strdup(text.c_str());
    if (*signature == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "signature");
  }
  Buffer_done(&join);
  ListDelete(levels);
  return rc;
}

// Pairs with the strdup above. Null is allowed, which TableACGCfg_build_booster relies on when it
// stops before a signature exists.
void TableACGCfg_free_booster_signature(TableACGCfg*, char* signature) { std::free(signature); }

// The storage goes to the caller as soon as it is open and is not released here, so *storage can
// be set together with a failure code and has to be released then too. The first failing part ends
// the loop; parts built before it have committed their own transactions.
int TableACGCfg_build_boosters(TableACGCfg* cfg, const char* info, IStorage** storage) {
  if (storage == nullptr) return LE_FAIL(LE_INVALID_POINTER, "storage");
  *storage = nullptr;
  if (cfg == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg");
  // Checked before the storage is opened for writing, so a configuration without a database
  // environment does not touch the storage.
  if (TableACGCfg_get_db_env(cfg) == nullptr) return LE_FAIL(-1, "DBEnv loaded");
  int rc = TableACGCfg_open_booster_storage(cfg, STORAGE_WRITE, storage);
  if (rc != 0) return rc;
  List* names = StrListNew(1);
  if (names == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  rc = _get_booster_names(TableACGCfg_get_num_properties(cfg), TableACGCfg_get_properties(cfg), names);
  for (int i = 0; i < ListGetCount(names) && rc == 0; ++i)
    rc = TableACGCfg_build_booster(cfg, *storage, static_cast<const char*>(ListGet(names, i)), info);
  ListDelete(names);
  return rc;
}

// Runs as a chain in which each step starts only while rc is 0, with one cleanup at the end for
// all outcomes. It first derives the part's texts, then stacks the engines that deliver the rows,
// then prepares the creator, and only then writes.
int TableACGCfg_build_booster(TableACGCfg* cfg, IStorage* storage, const char* name, const char*) {
  if (cfg == nullptr || storage == nullptr || name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && storage");
  const int count = TableACGCfg_get_num_properties(cfg);
  LE_PROPERTY** properties = TableACGCfg_get_properties(cfg);
  int standardize = 0;
  if (_LE_get_single_bool_property(count, properties, "StoreStandardizedRefData", &standardize) != 0) standardize = 0;
  // A missing StoreStandardizedRefData simply means 0, so whatever the look-up left on the error
  // stack is cleared and cannot be taken for a failure of the build.
  LE_instance_clean_errors(TableACGCfg_get_instance(cfg));
  // Unset columns stay in the levels and the tail only when standardized data is stored. The same
  // value goes to the signature, the levels and the tail, which would otherwise disagree about the
  // columns.
  const int strip = !standardize;

  char* signature = nullptr;
  List* levels = nullptr;
  List* tables = StrListNew(0);
  List* distinct = nullptr;
  Buffer join;
  Buffer_init(&join);
  char* tail = nullptr;
  IBoosterCreate* creator = nullptr;
  IQueryEngine* source = nullptr;
  IQueryEngine* standardized = nullptr;
  IQueryEngine* calculated = nullptr;
  IStorage* part = nullptr;
  IDBEnv* env = TableACGCfg_get_db_env(cfg);
  int rc = tables == nullptr ? LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew") : env == nullptr ? LE_FAIL(-1, "DBEnv") : 0;
  if (rc == 0) rc = TableACGCfg_generate_booster_signature(cfg, name, strip, &signature);
  // The signature step has worked out the levels and the join clause already, but without
  // collecting tables. They are derived again here so that levels, join clause and tail all add
  // the tables they use to one list.
  if (rc == 0) rc = TableACGCfg_return_booster_sort_by_list(cfg, name, strip, tables, &levels);
  if (rc == 0) rc = TableACGCfg_get_booster_join_clause(cfg, name, tables, &join);
  if (rc == 0) rc = TableACGCfg_return_booster_tail_string(cfg, name, strip, tables, &tail);
  char split[256] = "";
  // The property is optional: the code is not looked at and the text goes to the creator as it is.
  if (rc == 0) _LE_get_single_property(count, properties, property_key(name, "SubtreeSplit").c_str(), split);
  if (rc == 0) {
    rc = LE_create_instance_from_lib("addrfind", &CLSID_Booster, &IID_IBoosterCreate,
                                     reinterpret_cast<void**>(&creator));
    if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_create_instance_from_lib(addrfind, CLSID_Booster, IID_IBoosterCreate)");
  }
  if (rc == 0) {
    rc = env->vtbl->return_query_engine(env, count, properties, &source);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDBEnv_return_query_engine(DBEnv, properties, &source)");
  }
  // The engines are stacked: the database's source at the bottom, the standardizing one over it if
  // asked for, and the calculating one on top, from which the index is built. This pointer only
  // names the layer below the top and holds no reference.
  IQueryEngine* inner = source;
  if (rc == 0 && standardize) {
    rc = LE_create_instance_from_lib("addrfind", &CLSID_StandardizedQE, &IID_IQueryEngine,
                                     reinterpret_cast<void**>(&standardized));
    StandardizedQE* object = nullptr;
    if (rc == 0) rc = StandardizedQE_from_IQueryEngine(standardized, &object);
    if (rc == 0) rc = _StandardizedQE_setup(object, source, cfg, TableACGCfg_get_zolk_lib(cfg), name);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "_StandardizedQE_setup(engine, source, cfg, ZolkLib, name)");
    inner = standardized;
  }
  if (rc == 0) {
    rc = LE_create_instance_from_lib("addrfind", &CLSID_CalculatedQE, &IID_IQueryEngine,
                                     reinterpret_cast<void**>(&calculated));
    CalculatedQE* object = nullptr;
    if (rc == 0) rc = CalculatedQE_from_IQueryEngine(calculated, &object);
    if (rc == 0) rc = _CalculatedQE_setup(object, cfg, inner);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "_CalculatedQE_setup(engine, cfg, inner)");
  }
  if (rc == 0) {
    // Sorting comes before the removal of repeats, so equal names stand side by side. A table used
    // by both a level and the tail reaches the creator once.
    ListSort(tables);
    distinct = ListReturnUniques(tables);
    if (distinct == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "ListReturnUniques(tables)");
  }
  if (rc == 0) {
    rc = creator->vtbl->init(creator, TableACGCfg_get_instance(cfg), name, signature, ListGetCount(levels),
                             reinterpret_cast<char**>(ListGetList(levels)), ListGetCount(distinct),
                             reinterpret_cast<char**>(ListGetList(distinct)), tail, Buffer_get(&join), split);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IBoosterCreate_init(creator, name, signature, levels, tables, tail, join)");
  }
  if (rc == 0) {
    // The part gets a storage of its own name inside the locator storage. It is opened for writing
    // only now, after the creator has accepted the definition, so an error in the configuration
    // shows up first.
    rc = storage->vtbl->open_storage(storage, name, "wb", &part);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorage_open_storage(storage, name, wb)");
  }
  if (rc == 0) {
    // The part's files are written as the rows arrive: when the locator storage is a table on the connection the
    // rows are read from, a commit between the two would end the reading cursor, so the build is one transaction.
    rc = env->vtbl->start_transaction(env);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDBEnv_start_transaction(DBEnv)");
    if (rc == 0) {
      rc = creator->vtbl->create_index(creator, part, calculated, env, count, properties);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "IBoosterCreate_create_index(creator, part, engine, DBEnv)");
      if (rc == 0 && part != nullptr) {
        // Closed before the commit and with its code checked, so that a failing close leads to the
        // rollback and not to a committed part.
        rc = part->vtbl->close(part);
        if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorage_close(part)");
      }
      if (rc == 0) {
        rc = env->vtbl->commit_transaction(env);
        if (rc != 0) rc = LE_FAIL_CALL(rc, "IDBEnv_commit_transaction(DBEnv)");
      } else {
        env->vtbl->rollback_transaction(env);
      }
    }
  }
  addrfind::release(part);
  // The engines are released from the top of the stack down. inner is left out because it is the
  // same object as source or standardized, and releasing it would give one reference back twice.
  addrfind::release(calculated);
  addrfind::release(standardized);
  addrfind::release(source);
  addrfind::release(creator);
  std::free(tail);
  Buffer_done(&join);
  ListDelete(distinct);
  ListDelete(levels);
  ListDelete(tables);
  TableACGCfg_free_booster_signature(cfg, signature);
  return rc;
}
