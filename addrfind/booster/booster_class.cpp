// booster_class.cpp: the Booster class: its IBooster and IBoosterCreate tables over the reader, the search and the
// build, the descriptions and column mappings it hands out, and what its last release frees.
#include <cstring>

#include "booster/booster.h"
#include "placecore/le_packages.h"

namespace {

// The template index is the interface's position in kInterfaces: 0 for IBooster here, 1 for
// IBoosterCreate in C(). An index that disagreed with the table order would turn the interface
// pointer into a wrong object address.
Booster* B(IBooster* self) { return addrfind::object_of<Booster, 0>(self); }
Booster* C(IBoosterCreate* self) { return addrfind::object_of<Booster, 1>(self); }

int bo_load(IBooster* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, IStorage* storage,
            const char* name) {
  return addrfind::guarded("IBooster_load",
                           [&] { return Booster_load(B(self), instance, count, properties, storage, name); });
}

// The count is stored before definitions is checked, so a caller who passes null definitions gets
// a failure but still learns the column count.
int bo_describe(IBooster* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  if (count == nullptr) return LE_FAIL(LE_INVALID_POINTER, "num_columns != NULL");
  Booster* b = B(self);
  *count = b->NumColumns;
  if (definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "column_defs != NULL");
  *definitions =
      static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(b->NumColumns) + 1, sizeof(TZ_COLUMN_DEF)));
  // One element more than needed is requested, so an index without columns still gets a real array
  // and null here means only that memory ran out.
  if (*definitions == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(column_defs)");
  if (b->NumColumns > 0)
    std::memcpy(*definitions, b->ColumnDefs, sizeof(TZ_COLUMN_DEF) * static_cast<size_t>(b->NumColumns));
  return 0;
}

// Counterpart of bo_describe: the array came from calloc and is separate from the index's own
// ColumnDefs, which done() frees.
int bo_free_descriptions(IBooster*, TZ_COLUMN_DEF* definitions) {
  std::free(definitions);
  return 0;
}

int bo_get_shape_parameters(IBooster* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                            int32_t* is_measured) {
  if (shape_type == nullptr || coordref == nullptr || is_3d == nullptr || is_measured == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape parameter pointers");
  Booster* b = B(self);
  *shape_type = b->ShapeType;
  *is_3d = b->Is3D;
  *is_measured = b->IsMeasured;
  // The three plain values are already stored when the coordinate system is duplicated, so after a
  // failure here the caller holds them without a usable coordref.
  int rc = LE_coordref_duplicate(b->Coordref, coordref);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_coordref_duplicate(Coordref, coordref)") : 0;
}

int bo_execute(IBooster* self, void* parser, void** result) {
  return addrfind::guarded("IBooster_execute", [&] {
    return Booster_execute(B(self), static_cast<Parser*>(parser), reinterpret_cast<BoosterResult**>(result));
  });
}

int bo_fetch(IBooster* self, void* result) {
  return addrfind::guarded("IBooster_fetch",
                           [&] { return Booster_fetch(B(self), static_cast<BoosterResult*>(result)); });
}

// The 16-bit column number of the interface widens to the int the search functions take; no range
// is checked at this level.
int bo_get_string_value(IBooster* self, void* result, int16_t column, char* buffer, int size) {
  return Booster_get_string_value(B(self), static_cast<BoosterResult*>(result), column, buffer, size);
}

int bo_get_value(IBooster* self, void* result, int16_t column, void** value) {
  return Booster_get_value(B(self), static_cast<BoosterResult*>(result), column, value);
}

int bo_free_result(IBooster*, void* result) {
  BoosterResult_free(static_cast<BoosterResult*>(result));
  return 0;
}

// For each name its position among the index's columns (letter case ignored); an unknown name fails with -1 and
// the array, filled up to it, still goes to the caller.
int bo_get_mappings(IBooster* self, int count, char** columns, void** mappings) {
  if (mappings == nullptr) return LE_FAIL(LE_INVALID_POINTER, "mappings != NULL");
  Booster* b = B(self);
  // A negative count is treated as zero, and the extra element keeps the request above zero bytes,
  // so even an empty mapping returns an array to be freed.
  auto* out = static_cast<int32_t*>(std::calloc(static_cast<size_t>(count > 0 ? count : 0) + 1, sizeof(int32_t)));
  if (out == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(mappings)");
  *mappings = out;
  for (int i = 0; i < count; ++i) {
    // The index stays -1 when the index has no column list or the name is null, so both cases end
    // as an unknown name below.
    int index = -1;
    if (b->Columns != nullptr && columns != nullptr && columns[i] != nullptr)
      ListFind(b->Columns, columns[i], 1, &index);
    out[i] = index;
    // The entries after the failing one keep the zero of calloc, which looks like column 0. With A
    // at position 0 and X unknown, the names A, X, B give 0, -1, 0. The caller must therefore heed
    // the return code, and still free the array.
    if (index < 0)
      return LE_FAIL_INFO(-1, "mapping >= 0", columns != nullptr && columns[i] != nullptr ? columns[i] : "");
  }
  return 0;
}

int bo_free_mappings(IBooster*, void* mappings) {
  std::free(mappings);
  return 0;
}

// A missing signature on either side gives the answer 0, not an error; the call fails only when
// there is nowhere to put the answer.
int bo_is_usable(IBooster* self, const char* signature, int32_t* usable) {
  if (usable == nullptr) return LE_FAIL(LE_INVALID_POINTER, "usable != NULL");
  const char* own = B(self)->Signature;
  *usable = signature != nullptr && own != nullptr && STRICMP(signature, own) == 0 ? 1 : 0;
  return 0;
}

int bo_get_name(IBooster* self, char* buffer, int size) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((name_buf) != 0)");
  // At least one byte is required, so that the buffer has room for the terminator even when the
  // index has no name.
  if (size < 1) return LE_FAIL(LE_INVALID_VALUE, "size >= 1");
  estrncpy(buffer, B(self)->Name != nullptr ? B(self)->Name : "", size);
  return 0;
}

int bc_init(IBoosterCreate* self, LE_INSTANCE* instance, const char* name, const char* signature, int sort_count,
            char** sort_columns, int table_count, char** tables, const char* tail, const char* join_clause,
            const char* split) {
  return addrfind::guarded("IBoosterCreate_init", [&] {
    return _Booster_init(C(self), instance, name, signature, sort_count, sort_columns, table_count, tables, tail,
                         join_clause, split);
  });
}

int bc_create_index(IBoosterCreate* self, IStorage* storage, IQueryEngine* source, IDBEnv* environment, int count,
                    LE_PROPERTY** properties) {
  return addrfind::guarded("IBoosterCreate_create_index", [&] {
    return _Booster_create_index(C(self), storage, source, environment, count, properties);
  });
}

// The entries are matched to the interface by position, so their order must follow the IBooster
// table declaration.
const IBoosterVtbl g_booster = {AF_FORWARDERS(Booster, IBooster, 0),
                                bo_load,
                                bo_describe,
                                bo_free_descriptions,
                                bo_get_shape_parameters,
                                bo_execute,
                                bo_fetch,
                                bo_get_string_value,
                                bo_get_value,
                                bo_free_result,
                                bo_get_mappings,
                                bo_free_mappings,
                                bo_is_usable,
                                bo_get_name};
const IBoosterCreateVtbl g_create = {AF_FORWARDERS(Booster, IBoosterCreate, 1), bc_init, bc_create_index};

}  // namespace

// Interface ids and tables are paired by position, and the same positions are used by B(), C() and
// the forwarders. Reordering one means reordering them all.
const addrfind::ClassInterfaces<2> kInterfaces = {{&IID_IBooster, &IID_IBoosterCreate}, {&g_booster, &g_create}};
AF_CLASS_INTERFACES(Booster, kInterfaces)
int Booster::done(void* object) {
  // Each member may still be null, as in an index that was loaded but never built: free() and
  // _Page_free accept that. Shape is left alone because it belongs to the query engine.
  auto* b = static_cast<Booster*>(object);
  _Page_free(b->RootPage);  // the build's pages, with their open files, before the storage
  _RTPage_free(b->RootRTPage);
  std::free(b->field_buffer);
  std::free(b->TrieLevel);
  ListDelete(b->Columns);
  ListDelete(b->Tables);
  std::free(b->JoinClause);
  std::free(b->Name);
  LE_coordref_free(b->Coordref);
  addrfind::release(b->Metafile);
  std::free(b->ColumnDefs);
  std::free(b->Signature);
  std::free(b->last_record_nodes);
  // The page levels have to outlive _Page_free above: freeing a page asks its Context, a
  // PageLevel, whether it belongs to the last page level.
  std::free(b->PageLevels);
  return 0;
}

AF_CLASS_FUNCTIONS(Booster, IBooster, IBoosterCreate)
