// locator_factory.cpp: the locator factories. ZOLKLocatorFactory prepares what a stored locator needs besides its
// properties, by the kind of its candidate generator: a street-network locator's data file must open; a table
// locator's index is built through the table candidate generator, with its rule files copied into the locator
// storage when they are embedded. NullLocatorFactory does nothing.
#include <cstdlib>
#include <cstring>

#include "library/af_class_tables.h"
#include "locator/edge_acg.h"
#include "locator/geocoder.h"
#include "locator/locator_factory.h"
#include "locator/match_keys.h"
#include "locator/names.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "tableacg/index_tables.h"
#include "tableacg/locator_index_parts.h"
#include "tableacg/table_acg.h"
#include "tableacg/table_query_engine.h"

// Carries out define, refresh, delete, rename, copy and grant for stored locators. Define and
// refresh normally meet in define_or_refresh, which checks the properties, picks a way by
// Query.CLSID and, for a table locator, starts a matching engine and hands it to
// build_table_locator. The others act on the locator storage when the properties name a locator
// index; otherwise delete, rename and copy do nothing, and grant turns to a table locator's
// tables. Engine handle, path and rule list are made per call and freed at its end; the factory
// objects hold no state.
struct ZOLKLocatorFactory {
  CO_OBJECT_HEADER header;
  // The vtable pointers stand in the order of the indexes 0 and 1 given to AF_FORWARDERS and of
  // the entries in kZolkInterfaces.
  const ILocatorFactoryVtbl* factory;
  const ILocatorFactory2Vtbl* factory2;

  AF_CLASS_MEMBERS(ZOLKLocatorFactory, 2);
};

struct NullLocatorFactory {
  CO_OBJECT_HEADER header;
  const ILocatorFactoryVtbl* factory;

  AF_CLASS_MEMBERS(NullLocatorFactory, 1);
};

namespace {

// The client data of an engine handle while its file names are listed.
struct EnumerateHook {
  // The client data the engine had before; put back while the saved opener runs and again when the
  // listing ends.
  void* saved_client_data;
  ZOLK_FOPEN_FN saved_fopen;
  List* names;
};

// Stands in for the engine's opener: notes the name, then lets the saved opener do the work. That
// opener expects its own client data, so the hook's is swapped out around the call and put back
// for the next file. The name is noted before the open, so a file that fails to open is listed
// too.
void* fopen_enumerate_files_hook(ZOLK_LIB* lib, const char* name, const char* mode) {
  auto* hook = static_cast<EnumerateHook*>(ZOLK_LibGetClientData(lib));
  if (name != nullptr) StrListAdd(hook->names, name);
  ZOLK_LibSetClientData(lib, hook->saved_client_data);
  void* f = hook->saved_fopen != nullptr ? hook->saved_fopen(lib, name, mode) : nullptr;
  ZOLK_LibSetClientData(lib, hook);
  return f;
}

// Builds mkey and stan for their side effect: the files the engine opens on the way pass through
// the hook. Both objects are dropped at once, stan first because it was made with mkey.
int enumerate_stan_files(ZOLK_LIB* lib, const char* stn) {
  MKey* mkey = nullptr;
  ZOLK_STAN* stan = nullptr;
  int rc = MKey_create(lib, stn, &mkey);
  if (rc == 0) rc = Stan_init(lib, &stan, mkey, stn);
  Stan_close(&stan);
  MKey_free(mkey);
  return rc;
}

// A property that is missing or cannot be read counts as false.
bool single_bool(int count, LE_PROPERTY** properties, const char* name) {
  int flag = 0;
  return _LE_get_single_bool_property(count, properties, name, &flag) == 0 && flag != 0;
}

// op(manager, name) on the locator storage "SafeLocatorName" through the locator's storage manager.
template <class Op>
int on_locator_storage(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* step, Op op) {
  IStorageManager* manager = nullptr;
  int rc = LE_get_loc_storage_manager_from_props(instance, count, properties, &manager);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_loc_storage_manager_from_props(instance, ..., &manager)");
  char name[LE_MAX_PROP_VALUE + 1];
  rc = _LE_get_single_property(count, properties, "SafeLocatorName", name);
  if (rc != 0)
    LE_FAIL_INFO(rc, "single property", "SafeLocatorName");
  else if ((rc = op(manager, name)) != 0)
    LE_FAIL_INFO(rc, step, name);
  addrfind::release(manager);
  return rc;
}

// Starts the matching engine for a build or a copy: rules from the old storage when an embedding locator is
// rebuilt, and, when the rules are embedded, every rule file copied into memory so that the build does not read
// the storage it replaces.
int setup_zolk_for_build_or_copy(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int rebuild,
                                 ListOfMemoryFiles* rules, ZOLK_LIB** lib, char** path) {
  *lib = nullptr;
  *path = nullptr;
  // Path, engine and rules belong to the caller even when this fails halfway, so callers free them
  // whatever the result.
  bool embed = single_bool(count, properties, "EmbedGeocodingRules");
  IStorage* storage = nullptr;
  // A rebuild of an embedding locator with a locator index takes its rules from the old storage.
  // If that storage cannot be opened, the set-up goes on with a null storage instead of failing.
  if (locator_props_has_booster(count, properties) && embed && rebuild) {
    if (LE_get_loc_storage_from_props(instance, count, properties, STORAGE_READ, &storage) != 0) storage = nullptr;
  }
  *path = static_cast<char*>(std::calloc(1, GEOCODE_PATH_MAX + 1));
  int rc = *path == nullptr ? LE_FAIL(LE_OUT_OF_MEMORY, "geocode path") : 0;
  if (rc == 0) rc = get_geocode_path_by_property(count, properties, *path, GEOCODE_PATH_MAX + 1);
  if (rc == 0) rc = init_zolk_with_props_and_gcd_path(lib, *path, storage, count, properties);
  if (rc == 0 && embed) {
    // The order matters: the rules are copied through the engine's present file callbacks, and
    // after that the engine is pointed at the copies.
    rc = preserve_geocoding_rules(*lib, count, properties, rules);
    if (rc == 0) rc = zolk_use_list_of_memory_files(*lib, rules);
  }
  addrfind::release(storage);
  return rc;
}

// A side offset in the reference data's own units, measured against the earth in the coordinate system of the
// first reference table with a shape column (the layer the candidates' shapes come from) before anything is built.
int check_side_offset_of_tables(LE_INSTANCE* instance, TableACGCfg* cfg, int count, LE_PROPERTY** properties) {
  if (!ZOLKGeocoder_side_offset_in_reference_units(count, properties)) return 0;
  LE_COORDREF* coordref = nullptr;
  int rc = LE_coordref_create(instance, &coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &coordref)");
  // Holds 1 while no table has supplied a coordinate system and 0 once one has; another value is
  // an error. Both 0 and an error end the loop, and a final 1 means there is nothing to check
  // against, which is accepted.
  int found = 1;
  for (int i = 0; found == 1 && i < ListGetCount(cfg->Vars); ++i) {
    auto* v = static_cast<CfgVar*>(ListGet(cfg->Vars, i));
    if (v->Kind == CFG_VARTYPE_TABLE) found = TzeQueryEngine_table_coordref(instance, v->Value, coordref);
  }
  rc = found == 0 ? ZOLKGeocoder_check_side_offset(coordref, count, properties) : found == 1 ? 0 : found;
  LE_coordref_free(coordref);
  return rc;
}

// A table locator's build through a configuration made for it: the locator index into a new locator storage (with
// the rule files when they are embedded) that replaces the old one only when it is whole, proved by loading every
// part; or, without one, the derived index tables and column indexes, proved by preparing the queries.
int build_table_locator(LE_INSTANCE* instance, ZOLK_LIB* lib, int count, LE_PROPERTY** properties, int rebuild,
                        ListOfMemoryFiles* rules) {
  TableACGCfg* cfg = nullptr;
  int rc = TableACGCfg_create(instance, lib, &cfg);
  if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_create(instance, lib, &cfg)");
  rc = TableACGCfg_init(cfg, nullptr, count, properties, 1);
  // The steps form one chain, so the first failure skips the rest and still reaches the delete
  // below. The offset check stands before both builds, because they write.
  if (rc != 0) {
    LE_FAIL_CALL(rc, "TableACGCfg_init(cfg, NULL, count, properties, TRUE)");
  } else if ((rc = check_side_offset_of_tables(instance, cfg, count, properties)) != 0) {
    LE_FAIL_CALL(rc, "ZOLKGeocoder_check_side_offset(reference table's coordref, count, properties)");
  } else if (!cfg->HasBooster) {
    rc = TableACGCfg_build_pre92_locator(cfg, 1, rebuild, "");
    if (rc != 0) LE_FAIL_CALL(rc, "TableACGCfg_build_pre92_locator(cfg, TRUE, rebuild, \"\")");
  } else {
    rc = ZOLKLocatorFactory_build_locator_index(instance, cfg, count, properties, rules);
  }
  TableACGCfg_delete(cfg);
  return rc;
}

// A side offset in the reference data's own units, measured against the earth in the coordinate system the street
// file's header names.
int check_side_offset_of_file(LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  if (!ZOLKGeocoder_side_offset_in_reference_units(count, properties)) return 0;
  LE_COORDREF* coordref = nullptr;
  int rc = LE_coordref_create(instance, &coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &coordref)");
  // coordref is a fresh record that this call fills from the street file, so the offset check must
  // come second.
  rc = EdgeACG_reference_coordref(instance, count, properties, coordref);
  if (rc == 0) rc = ZOLKGeocoder_check_side_offset(coordref, count, properties);
  LE_coordref_free(coordref);
  return rc;
}

bool has_process_input(int count, LE_PROPERTY** properties) {
  int n = 0;
  char** values = nullptr;
  // A list without the property, or with no values, has no process input to check; the values are
  // freed before the answer since just their count matters.
  if (_LE_property_get_property_values(count, properties, "ProcessInput", &n, &values) != 0) return false;
  _LE_property_free_property_values(n, values);
  return n > 0;
}

// The "ProcessInput" fields against the rules' match keys, the rules read as a locate will read them.
int check_process_input_keys(LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  // Without such fields there is nothing to compare, and no engine is started.
  if (!has_process_input(count, properties)) return 0;
  ListOfMemoryFiles* rules = nullptr;
  int rc = list_of_memory_files_create(&rules);
  if (rc != 0) return LE_FAIL_CALL(rc, "list_of_memory_files_create(&rules)");
  ZOLK_LIB* lib = nullptr;
  char* path = nullptr;
  rc = setup_zolk_for_build_or_copy(instance, count, properties, 0, rules, &lib, &path);
  if (rc == 0) rc = ZOLKGeocoder_check_process_input(instance, lib, count, properties);
  // These may still be null after a failed set-up; free takes null, and the engine is ended if it
  // was started.
  std::free(path);
  list_of_memory_files_free(rules);
  if (lib != nullptr) ZOLK_LibExit(lib);
  return rc;
}

int define_or_refresh(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int rebuild) {
  ListOfMemoryFiles* rules = nullptr;
  int rc = list_of_memory_files_create(&rules);
  if (rc != 0) return LE_FAIL_CALL(rc, "list_of_memory_files_create(&rules)");
  ZOLK_LIB* lib = nullptr;
  char* path = nullptr;
  GUID clsid{};
  // A definition whose geocoder would refuse its properties at the first locate is refused here, before anything is
  // built from it.
  rc = ZOLKGeocoder_check_properties(count, properties);
  if (rc != 0) {
    LE_FAIL_CALL(rc, "ZOLKGeocoder_check_properties(count, properties)");
  } else if ((rc = LE_get_guid_property(count, properties, "Query.CLSID", &clsid)) != 0) {
    LE_FAIL_CALL(rc, "LE_get_guid_property(count, properties, \"Query.CLSID\")");
  } else if (CO_guid_equal(&clsid, &CLSID_EdgeACG)) {
    // The file must open before its coordinate system is asked for; the match keys are checked
    // last.
    rc = VerifyEDGEFile(instance, count, properties);
    if (rc == 0) rc = check_side_offset_of_file(instance, count, properties);
    if (rc == 0) rc = check_process_input_keys(instance, count, properties);
  } else if (CO_guid_equal(&clsid, &CLSID_TableACG)) {
    // One engine serves both the key check and the build. The check comes first because the build
    // writes.
    rc = setup_zolk_for_build_or_copy(instance, count, properties, rebuild, rules, &lib, &path);
    if (rc == 0) rc = ZOLKGeocoder_check_process_input(instance, lib, count, properties);
    if (rc == 0) rc = build_table_locator(instance, lib, count, properties, rebuild, rules);
  } else {
    // Another candidate generator is refused; nothing has been built at this point.
    rc = LE_FAIL(-1, "candidate generator of a street-network or table locator");
  }
  std::free(path);
  list_of_memory_files_free(rules);
  if (lib != nullptr) ZOLK_LibExit(lib);
  return rc;
}


int zolk_define(ILocatorFactory*, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char*) {
  // A definition kept without a build is refused all the same when its geocoder would refuse it.
  if (locator_props_is_no_rebuild(count, properties)) {
    return addrfind::guarded("ZOLKLocatorFactory_define_locator", [&] {
      int rc = ZOLKGeocoder_check_properties(count, properties);
      if (rc != 0) return LE_FAIL_CALL(rc, "ZOLKGeocoder_check_properties(count, properties)");
      rc = check_process_input_keys(instance, count, properties);
      return rc != 0 ? LE_FAIL_CALL(rc, "ZOLKGeocoder_check_process_input(instance, lib, count, properties)") : 0;
    });
  }
  return addrfind::guarded("ZOLKLocatorFactory_define_locator",
                           [&] { return define_or_refresh(instance, count, properties, 0); });
}

int zolk_delete(ILocatorFactory*, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char*) {
  if (!locator_props_has_booster(count, properties)) return 0;
  return addrfind::guarded("ZOLKLocatorFactory_delete_locator", [&] {
    return on_locator_storage(instance, count, properties, "IStorageManager_delete_storage(manager, name)",
                              [](IStorageManager* m, const char* name) {
                                return IStorageManager_delete_storage(m, name);
                              });
  });
}

int zolk_refresh(ILocatorFactory*, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char*) {
  // Same way as a definition, with rebuild 1. NoRebuild is not looked at here.
  return addrfind::guarded("ZOLKLocatorFactory_refresh_locator",
                           [&] { return define_or_refresh(instance, count, properties, 1); });
}

int zolk_rename(ILocatorFactory2*, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* new_name) {
  if (!locator_props_has_booster(count, properties)) return 0;
  return addrfind::guarded("ZOLKLocatorFactory_rename_locator", [&] {
    // The properties must still carry the old name: it is read from SafeLocatorName, and new_name
    // comes from the caller.
    return on_locator_storage(instance, count, properties, "IStorageManager_rename_storage(manager, name, new_name)",
                              [&](IStorageManager* m, const char* name) {
                                return IStorageManager_rename_storage(m, name, new_name);
                              });
  });
}

int zolk_copy(ILocatorFactory2*, LE_INSTANCE* instance, int count1, LE_PROPERTY** properties1, int count2,
              LE_PROPERTY** properties2) {
  if (!locator_props_has_booster(count2, properties2)) return 0;
  return addrfind::guarded("ZOLKLocatorFactory_copy_locator", [&]() -> int {
    IStorage* target = nullptr;
    int rc = LE_copy_storage_by_props(instance, count1, properties1, count2, properties2, &target);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_copy_storage_by_props(instance, source, target, &storage)");
    // The source did not embed its rules but the target is to have them, so they are written into
    // the copied storage now. In the other three combinations no rules are added here.
    if (!single_bool(count1, properties1, "EmbedGeocodingRules") &&
        single_bool(count2, properties2, "EmbedGeocodingRules")) {
      ListOfMemoryFiles* rules = nullptr;
      ZOLK_LIB* lib = nullptr;
      char* path = nullptr;
      rc = list_of_memory_files_create(&rules);
      // The rules are found through the target's properties; rebuild 0 keeps the set-up from
      // looking for them in a locator storage.
      if (rc == 0) rc = setup_zolk_for_build_or_copy(instance, count2, properties2, 0, rules, &lib, &path);
      if (rc == 0) rc = write_geocoding_rules(instance, target, rules);
      std::free(path);
      list_of_memory_files_free(rules);
      if (lib != nullptr) ZOLK_LibExit(lib);
    }
    int crc = IStorage_close(target);
    if (rc == 0 && crc != 0) rc = LE_FAIL_CALL(crc, "IStorage_close(target)");
    addrfind::release(target);
    return rc;
  });
}

int zolk_grant(ILocatorFactory2*, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int32_t grant,
               const char* user) {
  return addrfind::guarded("ZOLKLocatorFactory_grant_or_revoke_locator_permissions", [&]() -> int {
    // With a locator index the permission goes on the storage alone, and the tables are left as
    // they are.
    if (locator_props_has_booster(count, properties))
      return on_locator_storage(instance, count, properties, "IStorageManager_grant_permission(manager, name, ...)",
                                [&](IStorageManager* m, const char* name) {
                                  return IStorageManager_grant_permission(m, name, grant, 2, user);
                                });
    GUID clsid{};
    // A missing Query.CLSID and a generator other than the table one both end here with success.
    // The recorded errors are cleared, or those of the failed property read would stay behind on
    // the instance.
    if (LE_get_guid_property(count, properties, "Query.CLSID", &clsid) != 0 ||
        !CO_guid_equal(&clsid, &CLSID_TableACG)) {
      LE_instance_clean_errors(instance);
      return 0;
    }
    // The reference and derived index tables of a table locator without locator index.
    ListOfMemoryFiles* rules = nullptr;
    ZOLK_LIB* lib = nullptr;
    char* path = nullptr;
    TableACGCfg* cfg = nullptr;
    int rc = list_of_memory_files_create(&rules);
    if (rc == 0) rc = setup_zolk_for_build_or_copy(instance, count, properties, 0, rules, &lib, &path);
    if (rc == 0) rc = TableACGCfg_create(instance, lib, &cfg);
    // Initialized with the same arguments as in build_table_locator, so that the grant works on
    // the tables a build works on.
    if (rc == 0) rc = TableACGCfg_init(cfg, nullptr, count, properties, 1);
    if (rc == 0) rc = TableACGCfg_grant_or_revoke_permissions(cfg, grant, 2, user);
    TableACGCfg_delete(cfg);
    std::free(path);
    list_of_memory_files_free(rules);
    if (lib != nullptr) ZOLK_LibExit(lib);
    return rc;
  });
}

// The entries are positional: define, delete, refresh here and rename, copy, grant in the next
// table. Swapping define and refresh would still compile, as the signatures agree.
const ILocatorFactoryVtbl kZolkFactory = {AF_FORWARDERS(ZOLKLocatorFactory, ILocatorFactory, 0), zolk_define,
                                          zolk_delete, zolk_refresh};
const ILocatorFactory2Vtbl kZolkFactory2 = {AF_FORWARDERS(ZOLKLocatorFactory, ILocatorFactory2, 1), zolk_rename,
                                            zolk_copy, zolk_grant};

// One function fills the three slots, which works because define, delete and refresh have the same
// signature.
int null_op(ILocatorFactory*, LE_INSTANCE*, int, LE_PROPERTY**, const char*) { return 0; }
const ILocatorFactoryVtbl kNullFactory = {AF_FORWARDERS(NullLocatorFactory, ILocatorFactory, 0), null_op, null_op,
                                          null_op};

}  // namespace

// Interface ids and vtables are paired by position, so an interface added to one list needs its
// vtable at the same place in the other.
const addrfind::ClassInterfaces<2> kZolkInterfaces = {{&IID_ILocatorFactory, &IID_ILocatorFactory2},
                                                      {&kZolkFactory, &kZolkFactory2}};
AF_CLASS_INTERFACES(ZOLKLocatorFactory, kZolkInterfaces)
int ZOLKLocatorFactory::done(void*) { return 0; }
const addrfind::ClassInterfaces<1> kNullInterfaces = {{&IID_ILocatorFactory}, {&kNullFactory}};
AF_CLASS_INTERFACES(NullLocatorFactory, kNullInterfaces)
int NullLocatorFactory::done(void*) { return 0; }

extern "C" {

AF_CLASS_DECLARATIONS(ZOLKLocatorFactory, ILocatorFactory, ILocatorFactory2)
AF_CLASS_DECLARATIONS(NullLocatorFactory, ILocatorFactory)

int ZOLKLocatorFactory_build_locator_index(LE_INSTANCE* instance, TableACGCfg* cfg, int count,
                                           LE_PROPERTY** properties, ListOfMemoryFiles* rules) {
  // Only a whole build takes the locator storage's place: the storage's close puts the new container where the old
  // one was. A build that fails anywhere before is released unclosed, which discards what it wrote.
  IStorage* storage = nullptr;
  int rc = TableACGCfg_validate_tables(cfg);
  if (rc == 0) rc = TableACGCfg_build_boosters(cfg, "", &storage);
  if (rc == 0 && single_bool(count, properties, "EmbedGeocodingRules"))
    rc = write_geocoding_rules(instance, storage, rules);
  if (rc == 0) {
    const int closed = IStorage_close(storage);
    if (closed != 0) rc = LE_FAIL_CALL(closed, "IStorage_close(storage)");
  }
  addrfind::release(storage);
  // Runs after the close and the release, so it reads the index back from its final place, and its
  // result is what the caller gets.
  if (rc == 0) rc = TableACGCfg_load_boosters(cfg);
  return rc;
}

// Lists the rule files by letting the engine open them while a recording opener is installed, then
// adds the MAT files by their property values, without opening them. With SupportIntersections the
// files of the IntFile properties are added. On failure names stays null.
int get_geocoding_rule_file_list(ZOLK_LIB* lib, int count, LE_PROPERTY** properties, List** names) {
  if (names == nullptr) return LE_FAIL(LE_INVALID_POINTER, "names != NULL");
  *names = nullptr;
  List* work = StrListNew(1);
  if (work == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "name list");
  // Both old settings are saved before either is changed. hook lives on this stack frame and the
  // engine holds its address, so from here to the restoring lines no return may be added.
  EnumerateHook hook{ZOLK_LibGetClientData(lib), reinterpret_cast<ZOLK_FOPEN_FN>(ZOLK_cbGet(lib, ZOLK_CB_FOPEN)),
                     work};
  ZOLK_cbSet(lib, ZOLK_CB_FOPEN, reinterpret_cast<void*>(fopen_enumerate_files_hook));
  ZOLK_LibSetClientData(lib, &hook);
  char value[LE_MAX_PROP_VALUE + 1];
  int rc = 0;
  bool intersections = single_bool(count, properties, "SupportIntersections");
  if (_LE_get_single_property(count, properties, "FileSTN", value) != 0)
    rc = LE_FAIL_INFO(-1, "single property", "FileSTN");
  if (rc == 0) rc = enumerate_stan_files(lib, value);
  if (rc == 0 && intersections) {
    if (_LE_get_single_property(count, properties, "IntFileSTN", value) != 0)
      rc = LE_FAIL_INFO(-1, "single property", "IntFileSTN");
    if (rc == 0) rc = enumerate_stan_files(lib, value);
  }
  const char* mats[2] = {"FileMAT", "IntFileMAT"};
  for (int i = 0; rc == 0 && i < (intersections ? 2 : 1); ++i) {
    if (_LE_get_single_property(count, properties, mats[i], value) != 0)
      rc = LE_FAIL_INFO(-1, "single property", mats[i]);
    else if (StrListAdd(work, value) != 0)
      rc = LE_FAIL(LE_OUT_OF_MEMORY, "name list");
  }
  ZOLK_cbSet(lib, ZOLK_CB_FOPEN, reinterpret_cast<void*>(hook.saved_fopen));
  ZOLK_LibSetClientData(lib, hook.saved_client_data);
  // A file used by both the street and the intersection rules can stand twice in work; the caller
  // gets it once.
  if (rc == 0) {
    *names = ListReturnUniques(work);
    if (*names == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "unique names");
  }
  ListDelete(work);
  return rc;
}

// Reads each rule file through the engine's own callbacks into a MemFile, so the rules come from
// wherever the engine finds them. The first file that fails ends the copy, and the lists may then
// be partly filled.
int preserve_geocoding_rules(ZOLK_LIB* lib, int count, LE_PROPERTY** properties, ListOfMemoryFiles* rules) {
  if (rules == nullptr) return LE_FAIL(LE_INVALID_VALUE, "rule handle != NULL");
  // names[i] and files[i] describe one file, so both lists are emptied together before they are
  // filled again.
  ListRemoveAll(rules->names);
  ListRemoveAll(rules->files);
  List* names = nullptr;
  int rc = get_geocoding_rule_file_list(lib, count, properties, &names);
  if (rc != 0) return LE_FAIL_CALL(rc, "get_geocoding_rule_file_list(lib, count, properties, &names)");
  // Fetched after the listing, when the recording opener is gone again.
  auto fopen_cb = reinterpret_cast<ZOLK_FOPEN_FN>(ZOLK_cbGet(lib, ZOLK_CB_FOPEN));
  auto fgetc_cb = reinterpret_cast<int (*)(ZOLK_LIB*, void*)>(ZOLK_cbGet(lib, ZOLK_CB_FGETC));
  auto fclose_cb = reinterpret_cast<ZOLK_FCLOSE_FN>(ZOLK_cbGet(lib, ZOLK_CB_FCLOSE));
  for (int i = 0; rc == 0 && i < ListGetCount(names); ++i) {
    auto* name = static_cast<const char*>(ListGet(names, i));
    ISequentialFile* mem = nullptr;
    rc = CO_create_instance_from_lib("addrfind", &CLSID_MemFile, &IID_ISequentialFile, reinterpret_cast<void**>(&mem));
    if (rc != 0) {
      LE_FAIL_CALL(rc, "CO_create_instance_from_lib(addrfind, CLSID_MemFile, IID_ISequentialFile, &file)");
      break;
    }
    void* f = fopen_cb != nullptr ? fopen_cb(lib, name, "rb") : nullptr;
    if (f == nullptr) {
      rc = LE_FAIL_INFO(-1, "fopen of the rule file", name);
    } else {
      // c stays an int until it is compared with EOF; as a char the byte 0xFF could be taken for
      // the end.
      for (int c; rc == 0 && (c = fgetc_cb(lib, f)) != EOF;) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (int wrc = ISequentialFile_write(mem, &byte, 1, 1); wrc != 0)
          rc = LE_FAIL_INFO(wrc, "ISequentialFile_write(file, byte, 1, 1)", name);
      }
      fclose_cb(lib, f);
    }
    // The position stands at the end after writing; without the rewind a reader would find no
    // data.
    if (rc == 0) {
      IRandomAccessFile* ra = addrfind::query<IRandomAccessFile>(mem, &IID_IRandomAccessFile);
      rc = ra != nullptr ? IRandomAccessFile_seek(ra, 0, SEEK_SET) : -1;
      addrfind::release(ra);
      if (rc != 0) LE_FAIL_INFO(rc, "IRandomAccessFile_seek(file, 0, SEEK_SET)", name);
    }
    if (rc == 0 && (StrListAdd(rules->names, name) != 0 || ListAdd(rules->files, mem) != 0))
      rc = LE_FAIL(LE_OUT_OF_MEMORY, "rule handle");
    else if (rc == 0)
      mem = nullptr;  // the list holds the reference now
    // After the hand-over mem is null here; otherwise this drops a file that did not get into the
    // list.
    addrfind::release(mem);
  }
  ListDelete(names);
  return rc;
}

int write_geocoding_rules(LE_INSTANCE*, IStorage* storage, ListOfMemoryFiles* rules) {
  if (rules == nullptr) return LE_FAIL(LE_INVALID_VALUE, "rule handle != NULL");
  IStorage* geocode = nullptr;
  // Just the sub-storage is opened and released here; the callers close storage themselves
  // afterwards.
  int rc = IStorage_open_storage(storage, "Geocode", "wb", &geocode);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_storage(storage, \"Geocode\", \"wb\", &geocode)");
  for (int i = 0; rc == 0 && i < ListGetCount(rules->files); ++i) {
    auto* mem = static_cast<ISequentialFile*>(ListGet(rules->files, i));
    auto* name = static_cast<const char*>(ListGet(rules->names, i));
    IRandomAccessFile* ra = addrfind::query<IRandomAccessFile>(mem, &IID_IRandomAccessFile);
    // The engine may have read these files since they were made, so each is rewound again before
    // the copy.
    rc = ra != nullptr ? IRandomAccessFile_seek(ra, 0, SEEK_SET) : -1;
    addrfind::release(ra);
    ISequentialFile* out = nullptr;
    if (rc == 0) rc = IStorage_open_file(geocode, name, "wb", &out);
    if (rc == 0) rc = LE_copy_file(mem, out);
    if (rc != 0) LE_FAIL_INFO(rc, "rule file written into \"Geocode\"", name);
    addrfind::release(out);
  }
  addrfind::release(geocode);
  return rc;
}

}  // extern "C"

AF_CLASS_FUNCTIONS(ZOLKLocatorFactory, ILocatorFactory, ILocatorFactory2)
AF_CLASS_FUNCTIONS(NullLocatorFactory, ILocatorFactory)
