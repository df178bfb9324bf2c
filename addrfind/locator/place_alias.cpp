// place_alias.cpp: place-name alias tables: every row of the alias table loaded once into memory, sorted by name,
// and the single alias of a place name (narrowed by the other inputs) looked up before standardising.
#include "locator/place_alias.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "placecore/le_com.h"
#include "placecore/le_objects.h"

namespace {

// Order of the alias list: name (STRICMP), then ordinal.
int _PlacenameAlias_compare(const void* a, const void* b) {
  // The arguments point at slots that hold PlacenameAlias pointers, hence the double dereference;
  // PAT_get_alias passes the addresses of its own pointers to fit.
  const PlacenameAlias* x = *static_cast<const PlacenameAlias* const*>(a);
  const PlacenameAlias* y = *static_cast<const PlacenameAlias* const*>(b);
  int c = STRICMP(x->Name, y->Name);
  if (c != 0) return c;
  // While load_rows sorts, each Ordinal is still 0 and equal names tie. Once they are numbered,
  // name and ordinal together identify one entry, which the search in PAT_get_alias needs.
  return x->Ordinal < y->Ordinal ? -1 : (x->Ordinal > y->Ordinal ? 1 : 0);
}

// Table and column names become names in the database's queries: plain or dot-qualified identifiers only.
bool identifier(const char* name) {
  size_t n = std::strlen(name);
  if (n == 0 || n >= PAT_NAME_SIZE) return false;
  // start is true at the beginning and after each dot, where a digit or another dot is refused.
  // "gis.streets_2" passes; "2streets", "gis..streets" and anything with a space, quote or hyphen
  // fail.
  bool start = true;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    if (!(letter || (digit && !start))) return false;
    start = false;
  }
  // Still true after a trailing dot, so "gis." is refused.
  return !start;
}

int bad_name(const char* property, const char* value) {
  char info[PAT_NAME_SIZE + 64];
  std::snprintf(info, sizeof info, "%s = %.254s", property, value);
  return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "place-name alias table", info);
}

int read_single(int count, LE_PROPERTY** properties, const char* name, char* value) {
  int rc = _LE_get_single_property(count, properties, name, value);
  return rc != 0 ? LE_FAIL_INFO(rc, "_LE_get_single_property", name) : 0;
}

// Expects Memory and Table to be set by PAT_create. On failure it cleans up only its locals and
// leaves the PAT half built, for PAT_create to pass to PAT_free.
int create(PAT* pat, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  char value[256];
  int rc = read_single(count, properties, "PlacenameAlias.AliasColumn", value);
  if (rc != 0) return rc;
  estrncpy(pat->AliasColumn, value, PAT_NAME_SIZE);
  if (!identifier(pat->Table)) return bad_name("PlacenameAlias.Table", pat->Table);
  if (!identifier(pat->AliasColumn)) return bad_name("PlacenameAlias.AliasColumn", pat->AliasColumn);
  rc = _LE_property_get_property_values(count, properties, "PlacenameAlias.AddressColumns", &pat->NumAddressColumns,
                                        &pat->AddressColumns);
  if (rc != 0) return LE_FAIL_INFO(rc, "_LE_property_get_property_values", "PlacenameAlias.AddressColumns");
  // An empty entry means that the input at this position has no column. It stays in the list,
  // because AddressColumns, an alias's Values and the caller's keys are matched by index.
  for (int i = 0; i < pat->NumAddressColumns; ++i) {
    Trim(pat->AddressColumns[i]);
    if (pat->AddressColumns[i][0] != '\0' && !identifier(pat->AddressColumns[i]))
      return bad_name("PlacenameAlias.AddressColumns", pat->AddressColumns[i]);
  }
  // Values is used as a trailing array with one pointer per address column, so the entry size is
  // known only now: three columns with 8-byte pointers take the offset of Values plus 24. At least
  // one slot is kept.
  pat->SizeOfAlias = static_cast<int>(offsetof(PlacenameAlias, Values) +
                                      sizeof(char*) * static_cast<size_t>(pat->NumAddressColumns > 0
                                                                              ? pat->NumAddressColumns
                                                                              : 1));
  // The list sorts with the same function that PAT_get_alias searches with; a different order in
  // either would make lookups miss.
  pat->Aliases = ListBasicNew(nullptr, _PlacenameAlias_compare);
  if (pat->Aliases == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "PAT_create");
  IDBEnv* env = nullptr;
  rc = LE_instantiate_object(count, properties, "DBEnv.Library", "DBEnv.CLSID", &IID_IDBEnv,
                             reinterpret_cast<void**>(&env));
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_instantiate_object DBEnv");
  // The workspace string is optional. When present, pat keeps it for PAT_reusable to compare and
  // PAT_free to release.
  char* workspace = nullptr;
  if (_LE_property_get_concatenated(count, properties, "PlacenameAlias.WorkspaceString", &workspace) == 0)
    pat->WorkspaceString = workspace;
  rc = IDBEnv_init(env, instance, count, properties, pat->WorkspaceString != nullptr ? pat->WorkspaceString : "");
  if (rc != 0) {
    LE_FAIL_CALL(rc, "IDBEnv init");
  } else if ((rc = IDBEnv_return_query_engine(env, 0, nullptr, &pat->QueryEngine)) != 0) {
    LE_FAIL_CALL(rc, "IDBEnv return_query_engine");
  }
  // Released on success and failure alike; what stays in pat is the query engine obtained from it.
  IDBEnv_release(env);
  if (rc != 0) return rc;
  // The alias column, then every address column that has a name.
  char** columns = static_cast<char**>(std::calloc(static_cast<size_t>(pat->NumAddressColumns) + 1, sizeof(char*)));
  if (columns == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "PAT_create");
  int n = 0;
  // load_rows relies on this order: it reads column 0 as the name and counts the named address
  // columns from 1.
  columns[n++] = pat->AliasColumn;
  for (int i = 0; i < pat->NumAddressColumns; ++i)
    if (pat->AddressColumns[i][0] != '\0') columns[n++] = pat->AddressColumns[i];
  char* table = pat->Table;
  rc = IQueryEngine_init(pat->QueryEngine, instance, 1, &table, n, columns, count, properties);
  std::free(columns);
  return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine init") : 0;
}

// Reads one column of the current row through the shared buffer and copies it into the pool, as
// the next column overwrites the buffer. A database null becomes an empty string, not an error.
int text_of(IQueryEngine* qe, int column, char* buffer, int size, MemoryPool* pool, char** copy) {
  int rc = IQueryEngine_get_string_value(qe, static_cast<int16_t>(column), buffer, size);
  if (rc == LE_NULL_VALUE) {
    buffer[0] = '\0';
  } else if (rc != 0) {
    return LE_FAIL_CALL(rc, "IQueryEngine get_string_value");
  }
  rc = MemoryPool_strdup(pool, buffer, copy);
  return rc != 0 ? LE_FAIL_CALL(rc, "MemoryPool_strdup") : 0;
}

int load_rows(PAT* pat, char* buffer, int size) {
  int rc = 0;
  // The loop ends on any nonzero code; the test after it separates LE_FINISHED, the normal end,
  // from a real failure.
  while ((rc = IQueryEngine_fetch(pat->QueryEngine)) == 0) {
    PlacenameAlias* alias = nullptr;
    if ((rc = MemoryPool_new(pat->Memory, pat->SizeOfAlias, reinterpret_cast<void**>(&alias))) != 0)
      return LE_FAIL_CALL(rc, "MemoryPool_new");
    // Zeroing sets Ordinal to 0 for the sort and leaves null in the Values of unnamed columns,
    // which PAT_get_alias skips when matching.
    std::memset(alias, 0, static_cast<size_t>(pat->SizeOfAlias));
    if ((rc = text_of(pat->QueryEngine, 0, buffer, size, pat->Memory, &alias->Name)) != 0) return rc;
    // Query columns and Values positions drift apart where a name is empty: with address columns
    // "", "City", "", "State", City is column 1 and goes to Values[1], State is column 2 and goes
    // to Values[3].
    int column = 1;
    for (int i = 0; i < pat->NumAddressColumns; ++i) {
      if (pat->AddressColumns[i][0] == '\0') continue;
      if ((rc = text_of(pat->QueryEngine, column++, buffer, size, pat->Memory, &alias->Values[i])) != 0) return rc;
    }
    // Whether the entry was added is judged by the count, which stays the same if ListAdd could
    // not store it.
    int before = ListGetCount(pat->Aliases);
    ListAdd(pat->Aliases, alias);
    if (ListGetCount(pat->Aliases) == before) return LE_FAIL(LE_OUT_OF_MEMORY, "PAT_read");
  }
  if (rc != LE_FINISHED) return LE_FAIL_CALL(rc, "IQueryEngine fetch");
  ListSort(pat->Aliases);
  // Numbers the entries within each run of equal names, ignoring case: three "City Hall" rows get
  // 0, 1 and 2. This needs the sorted list, and keeps it sorted because ordinals rise along the
  // run.
  for (int i = 1; i < ListGetCount(pat->Aliases); ++i) {
    auto* prev = static_cast<PlacenameAlias*>(ListGet(pat->Aliases, i - 1));
    auto* cur = static_cast<PlacenameAlias*>(ListGet(pat->Aliases, i));
    if (STRICMP(prev->Name, cur->Name) == 0) cur->Ordinal = prev->Ordinal + 1;
  }
  return 0;
}

// Null and "" count as equal, since a workspace may be absent or empty.
bool equal_or_unset(const char* a, const char* b) { return STRICMP(a != nullptr ? a : "", b != nullptr ? b : "") == 0; }

}  // namespace

// Gives 0 and a PAT without rows, which PAT_read must load; 1, with no failure recorded, when no
// alias table is configured; otherwise an error code. Once past the null check, *out stays null
// unless the result is 0.
extern "C" int PAT_create(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, PAT** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "PAT_create");
  *out = nullptr;
  // Zeroed memory gives PAT_free null pointers and zero counts for whatever has not been built
  // when a later step fails.
  PAT* pat = static_cast<PAT*>(std::calloc(1, sizeof(PAT)));
  if (pat == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "PAT_create");
  int rc = MemoryPool_create(&pat->Memory, PAT_PAGE_SIZE);
  if (rc != 0) {
    PAT_free(pat);
    return LE_FAIL_CALL(rc, "MemoryPool_create");
  }
  char value[256];
  if (count <= 0 || properties == nullptr ||
      _LE_get_single_property(count, properties, "PlacenameAlias.Table", value) != 0) {
    PAT_free(pat);
    return 1;
  }
  estrncpy(pat->Table, value, PAT_NAME_SIZE);
  rc = create(pat, instance, count, properties);
  if (rc != 0) {
    PAT_free(pat);
    return rc;
  }
  *out = pat;
  return 0;
}

extern "C" int PAT_read(PAT* pat) {
  if (pat == nullptr || pat->QueryEngine == nullptr) return LE_FAIL(LE_INVALID_VALUE, "PAT_read");
  // A second read replaces what the first loaded.
  ListRemoveAll(pat->Aliases);
  // Done after the list is cleared, because its entries live in this pool. Values that
  // PAT_get_alias handed out earlier must not be used after this point.
  MemoryPool_empty(pat->Memory);
  int16_t n = 0;
  TZ_COLUMN_DEF* definitions = nullptr;
  char* buffer = nullptr;
  // The first failing step skips the rest of the chain but still reaches the shared cleanup below,
  // so rc carries the result and no branch returns early.
  int rc = IQueryEngine_select(pat->QueryEngine, "");
  if (rc != 0) {
    LE_FAIL_CALL(rc, "IQueryEngine select");
  } else if ((rc = IQueryEngine_execute(pat->QueryEngine)) != 0) {
    LE_FAIL_CALL(rc, "IQueryEngine execute");
  } else if ((rc = IQueryEngine_describe(pat->QueryEngine, &n, &definitions)) != 0) {
    LE_FAIL_CALL(rc, "IQueryEngine describe");
  } else {
    // One buffer serves all columns, sized for the widest plus a terminator: widths 40 and 255
    // give 256 bytes. Starting at 1 keeps the size positive even if no column reports a width.
    int size = 1;
    for (int i = 0; i < n; ++i)
      if (definitions[i].size > size) size = definitions[i].size;
    buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    rc = buffer != nullptr ? load_rows(pat, buffer, size + 1) : LE_FAIL(LE_OUT_OF_MEMORY, "PAT_read");
  }
  std::free(buffer);
  if (definitions != nullptr) IQueryEngine_free_descriptions(pat->QueryEngine, definitions);
  IQueryEngine_close(pat->QueryEngine);
  // A failure midway leaves a partial, perhaps unsorted list, in which the search could miss names
  // or take an ambiguous one for unique. Emptied, it makes each lookup answer -1.
  if (rc != 0) ListRemoveAll(pat->Aliases);
  return rc;
}

// keys[0] is the place name; the later keys are the other inputs, in the order of AddressColumns.
// A result of -1 means no alias or more than one. The returned values stay in pat's memory and are
// not the caller's to free.
extern "C" int PAT_get_alias(PAT* pat, int n, char** keys, char*** values, int* count) {
  if (values == nullptr || count == nullptr) return LE_FAIL(LE_INVALID_POINTER, "PAT_get_alias");
  if (pat == nullptr || pat->Aliases == nullptr || keys == nullptr || n <= 0 || keys[0] == nullptr)
    return LE_FAIL(LE_FAILURE, "PAT_get_alias");
  // The smaller count bounds the matching loop, so it runs past neither keys nor Values.
  int used = n < pat->NumAddressColumns ? n : pat->NumAddressColumns;
  // The first alias of the name (ordinal 0).
  PlacenameAlias key{};
  // The rest of key is zero, so its Ordinal is 0 and the search can only hit the first entry of a
  // run, never one in the middle.
  key.Name = keys[0];
  const PlacenameAlias* probe = &key;
  int lo = 0, hi = ListGetCount(pat->Aliases) - 1, first = -1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const void* element = ListGet(pat->Aliases, mid);
    int c = _PlacenameAlias_compare(&element, &probe);
    if (c == 0) {
      first = mid;
      break;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (first < 0) return -1;
  // With "City Hall" listed for Boston and for Salem, an empty city input matches both and gives
  // -1, while "Salem" leaves one entry, whose values are returned.
  PlacenameAlias* found = nullptr;
  for (int i = first; i < ListGetCount(pat->Aliases); ++i) {
    auto* alias = static_cast<PlacenameAlias*>(ListGet(pat->Aliases, i));
    // Ordinal 0 after the first entry marks the start of the next name, so the run ends without
    // comparing names again.
    if (i > first && alias->Ordinal == 0) break;
    bool match = true;
    // Starts at 1 because the search has already matched keys[0]. An empty input or an unnamed
    // column does not narrow the choice, but a database null was stored as "" and so fails against
    // a non-empty input.
    for (int k = 1; k < used && match; ++k) {
      if (keys[k] == nullptr || keys[k][0] == '\0' || alias->Values[k] == nullptr) continue;
      match = STRICMP(keys[k], alias->Values[k]) == 0;
    }
    if (!match) continue;
    if (found != nullptr) return -1;  // ambiguous
    found = alias;
  }
  if (found == nullptr) return -1;
  *values = found->Values;
  *count = pat->NumAddressColumns;
  return 0;
}

// Tells whether a PAT built from these properties would have the same table, columns and
// workspace, ignoring case: 0 if so, -1 for a difference or an unreadable setting. It does not
// check whether the table's rows have changed.
extern "C" int PAT_reusable(PAT* pat, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  (void)instance;
  if (pat == nullptr) return -1;
  char value[256];
  // An absent table reads as "", which cannot equal pat->Table, because create refuses an empty
  // name.
  if (_LE_get_single_property(count, properties, "PlacenameAlias.Table", value) != 0) value[0] = '\0';
  if (STRICMP(value, pat->Table) != 0) return -1;
  int rc = _LE_get_single_property(count, properties, "PlacenameAlias.AliasColumn", value);
  if (rc != 0) {
    LE_FAIL_INFO(rc, "_LE_get_single_property", "PlacenameAlias.AliasColumn");
    return -1;
  }
  if (STRICMP(value, pat->AliasColumn) != 0) return -1;
  int n = 0;
  char** columns = nullptr;
  rc = _LE_property_get_property_values(count, properties, "PlacenameAlias.AddressColumns", &n, &columns);
  if (rc != 0) {
    LE_FAIL_INFO(rc, "_LE_property_get_property_values", "PlacenameAlias.AddressColumns");
    return -1;
  }
  bool same = n == pat->NumAddressColumns;
  // The count is compared first, so the loop stays inside both arrays. Names are trimmed as create
  // trimmed the stored ones; otherwise padding alone would prevent reuse.
  for (int i = 0; same && i < n; ++i) same = STRICMP(Trim(columns[i]), pat->AddressColumns[i]) == 0;
  _LE_property_free_property_values(n, columns);
  if (!same) return -1;
  char* workspace = nullptr;
  if (_LE_property_get_concatenated(count, properties, "PlacenameAlias.WorkspaceString", &workspace) == 0) {
    same = equal_or_unset(workspace, pat->WorkspaceString);
    _LE_property_free_concatenated(workspace);
  } else {
    // With no workspace given, only a PAT that has none, or an empty one, matches.
    same = pat->WorkspaceString == nullptr || pat->WorkspaceString[0] == '\0';
  }
  return same ? 0 : -1;
}

// Also takes the half-built PAT of a failed PAT_create. Aliases and their texts live in Memory and
// go with it, so no row is freed singly, and values from PAT_get_alias end here too.
extern "C" void PAT_free(PAT* pat) {
  if (pat == nullptr) return;
  _LE_property_free_concatenated(pat->WorkspaceString);
  _LE_property_free_property_values(pat->NumAddressColumns, pat->AddressColumns);
  MemoryPool_free(pat->Memory);
  ListDelete(pat->Aliases);
  if (pat->QueryEngine != nullptr) IQueryEngine_release(pat->QueryEngine);
  std::free(pat);
}
