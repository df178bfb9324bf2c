// component_test.cpp: GUIDs and their text form, the object layout and IUnknown machinery (through Row and the test
// component library), component libraries loaded by name under the library rule, started once, refused without
// their five entries, and unloaded only when they agree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "le_test_support.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_objects.h"
#include "placecore/le_row.h"

using placecore_test::EngineTest;

namespace {

// Runs each text through the converter and the validity check, which must agree: a valid text
// comes back in upper case, a refused one leaves the zero GUID.
TEST(Guid, TextFormsRoundTripAndRefuseOtherForms) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"{00000000-0000-0000-C000-000000000046}", true},
      {"{DAF80DA7-78C2-11D2-AAC6-00C04FA379E3}", true},
      {"{daf80da7-78c2-11d2-aac6-00c04fa379e3}", true},    // read in either case, written upper-case
      {"DAF80DA7-78C2-11D2-AAC6-00C04FA379E3", false},     // no braces
      {"{DAF80DA7-78C2-11D2-AAC6-00C04FA379E}", false},    // a digit short
      {"{DAF80DA7-78C2-11D2-AAC6-00C04FA379E33}", false},  // a digit more
      {"{DAF80DA7_78C2-11D2-AAC6-00C04FA379E3}", false},
      {"{GAF80DA7-78C2-11D2-AAC6-00C04FA379E3}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    GUID g{};
    // A nonzero start value, so that the zero GUID expected for a refused text must have been
    // written by the converter.
    g.first = 7;
    // The return value is the destination's address for refused texts too, so it does not tell
    // success from failure.
    EXPECT_EQ(CO_convert_string_to_guid(c.text, &g), &g) << c.text;
    EXPECT_EQ(CO_is_guid_text(c.text), c.valid ? 1 : 0) << c.text;
    if (!c.valid) {
      GUID zero{};
      EXPECT_EQ(CO_guid_equal(&g, &zero), 1) << c.text;
      continue;
    }
    // 32 digits, 4 hyphens and 2 braces make 38 characters, plus the NUL, whose address the
    // conversion returns.
    char back[39];
    EXPECT_EQ(CO_convert_guid_to_string(back, &g), back + 38);
    std::string upper = c.text;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string(back), upper);
  }
  EXPECT_EQ(CO_convert_string_to_guid("{00000000-0000-0000-C000-000000000046}", nullptr), nullptr);
  // The fields are numbers, the last eight bytes one by one.
  GUID u{};
  CO_convert_string_to_guid("{00000000-0000-0000-C000-000000000046}", &u);
  // The fourth group and the last one fill rest in reading order: C0 is the first pair of C000, 46
  // the last pair of the text.
  EXPECT_EQ(u.rest[0], 0xC0);
  EXPECT_EQ(u.rest[7], 0x46);
  EXPECT_EQ(CO_guid_equal(&u, &IID_IUnknown), 1);
  GUID v = u;
  v.rest[7] ^= 1;
  EXPECT_EQ(CO_guid_equal(&u, &v), 0);  // differs in the last byte only
}

// Compares each pair of listed ids once. A new id is covered only after it is added to the array,
// and an alias of a listed id must stay out of it or the pair would count as a clash.
TEST(Guid, CatalogueIdsAreDistinctAndReadBack) {
  const GUID* ids[] = {&IID_ILocate,
                       &IID_IReverseLocate,
                       &IID_ILocatorFactory,
                       &IID_ILocatorFactory2,
                       &IID_IACG,
                       &IID_IReverseACG,
                       &IID_IExprEval,
                       &IID_IQueryEngine,
                       &IID_IDynamicQE,
                       &IID_IReverseQE,
                       &IID_IDeleteRecords,
                       &IID_IVersionCtl,
                       &IID_IDBEnv,
                       &IID_IStorageManager,
                       &IID_IStorage,
                       &IID_IStorageImpl,
                       &IID_ISequentialFile,
                       &IID_IRandomAccessFile,
                       &IID_IMemFile,
                       &IID_ILRUNodeClient,
                       &IID_IBooster,
                       &IID_IBoosterCreate,
                       &IID_IBoosterQE,
                       &IID_IRow,
                       &IID_ITzeRow,
                       &IID_IProgressor,
                       &IID_IStepProgressor,
                       &IID_ITrackCancel,
                       &LE_ENV_CONNECTION,
                       &LE_ENV_SSA_STREAM_INFO,
                       &LE_ENV_PROGRESS_INDICATOR,
                       &LE_ENV_CANCEL_TRACKER,
                       &CLSID_ZOLKGeocoder,
                       &CLSID_ZOLKLocatorFactory,
                       &CLSID_NullLocatorFactory,
                       &CLSID_DummyACG,
                       &CLSID_EdgeACG,
                       &CLSID_TableACG,
                       &CLSID_TzeDBEnv,
                       &CLSID_TzeQueryEngine,
                       &CLSID_ExprEval,
                       &CLSID_Booster,
                       &CLSID_BoosterQE,
                       &CLSID_CalculatedQE,
                       &CLSID_StandardizedQE,
                       &CLSID_MemFile,
                       &CLSID_PlainFile,
                       &CLSID_SubFile,
                       &CLSID_SubStorage,
                       &CLSID_FileStorage,
                       &CLSID_TableStorage,
                       &IID_IUnknown};
  const int n = sizeof ids / sizeof ids[0];
  // The zero GUID is what a refused text converts to, so no catalogue id may equal it.
  GUID zero{};
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(CO_guid_equal(ids[i], &zero), 0) << i;
    for (int k = i + 1; k < n; ++k) EXPECT_EQ(CO_guid_equal(ids[i], ids[k]), 0) << i << " " << k;
  }
  // Two names for one id, which is why the array holds just one of them.
  EXPECT_EQ(CO_guid_equal(&IID_IUnknown, &IID_IUNKNOWN), 1);
  char text[39];
  // Two ids are also pinned by their text, since a changed digit could leave all ids distinct and
  // go unnoticed above.
  CO_convert_guid_to_string(text, &LE_ENV_CONNECTION);
  EXPECT_STREQ(text, "{F66AD208-93D1-11D3-AB31-00C04FA379E3}");
  CO_convert_guid_to_string(text, &CLSID_ExprEval);
  EXPECT_STREQ(text, "{70BB164D-BE6D-4956-B01B-8AD4C27BADFE}");
}

// Follows one row through its interfaces. Creation gives the first reference and the three
// successful queries one each, so the object's count goes from 1 to 4 whichever interface pointer
// was asked.
TEST_F(EngineTest, RowInterfacesShareOneIdentityAndCount) {
  IRow* row = nullptr;
  ASSERT_EQ(QuickCreate_Row_as_IRow(&row), 0);
  Row* object = nullptr;
  ASSERT_EQ(Row_from_IRow(row, &object), 0);
  // An interface pointer is an address inside the object, with a different offset for each
  // interface; casting one to another without a query would therefore give a wrong address.
  EXPECT_EQ(reinterpret_cast<char*>(row) - reinterpret_cast<char*>(object), CO_INTERFACE_OFFSET(0));
  EXPECT_EQ(object->header.ref_count, 1);
  ITzeRow* tze = nullptr;
  ASSERT_EQ(IRow_query_interface(row, &IID_ITzeRow, reinterpret_cast<void**>(&tze)), 0);
  EXPECT_EQ(reinterpret_cast<char*>(tze) - reinterpret_cast<char*>(object), CO_INTERFACE_OFFSET(1));
  IUnknown* unknown = nullptr;
  ASSERT_EQ(ITzeRow_query_interface(tze, &IID_IUNKNOWN, reinterpret_cast<void**>(&unknown)), 0);
  // The IUnknown pointer is the object's own address even when asked through ITzeRow, so comparing
  // IUnknown pointers tells whether two interfaces belong to one object.
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(object));
  IRow* again = nullptr;
  ASSERT_EQ(IUnknown_query_interface(unknown, &IID_IRow, reinterpret_cast<void**>(&again)), 0);
  EXPECT_EQ(again, row);
  EXPECT_EQ(object->header.ref_count, 4);
  // An interface the class lacks: null, -1, no count change.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(IRow_query_interface(row, &IID_ILocate, &none), -1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(object->header.ref_count, 4);
  Row* other = nullptr;
  EXPECT_EQ(Row_from_IRow(reinterpret_cast<IRow*>(tze), &other), -1);  // another table: not a row's IRow
  EXPECT_EQ(Row_from_ITzeRow(tze, nullptr), LE_INVALID_POINTER);
  // Gives back the three queried references, each through the interface it came from; they all
  // lower the same count.
  IRow_release(again);
  IUnknown_release(unknown);
  ITzeRow_release(tze);
  EXPECT_EQ(object->header.ref_count, 1);
  // The shared add_ref and release code moves the library's count by one for each reference, not
  // each object, so it matches the single reference left.
  EXPECT_EQ(LE_row_library_ref_count(), 1);
  IRow_release(row);  // freed here (ASan reports a leak otherwise)
  EXPECT_EQ(LE_row_library_ref_count(), 0);
  EXPECT_EQ(QuickCreate_Row_as_IRow(nullptr), LE_INVALID_POINTER);
}

// Checks how a portable name becomes a file name: the directory stays, "lib" is put in front
// unless present, a known extension is dropped and ".so" is added.
TEST(PortableName, Forms) {
  // Only the part from the last dot counts as the extension: "foo.so.1" ends in ".1", which is
  // unknown, so it stays and gives "libfoo.so.1.so". Case is ignored for ".dll" but not for ".so"
  // and ".sl", so "foo.DLL" loses its extension and "foo.Sl" keeps it.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"addrfind", "libaddrfind.so"},
               {"libaddrfind.so", "libaddrfind.so"},
               {"dir/foo.DLL", "dir/libfoo.so"},
               {"foo.so.1", "libfoo.so.1.so"},
               {"x.sl", "libx.so"},
               {"a/b/libc.dll", "a/b/libc.so"},
               {"foo.Sl", "libfoo.Sl.so"},
               {"tze", "libtze.so"}};
  for (const Case& c : cases) {
    char* out = nullptr;
    ASSERT_EQ(_LE_portable_lib_name_make(c.in, &out), 0) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
    // The function allocates the name with malloc and the caller owns it.
    free(out);
  }
  char* out = nullptr;
  EXPECT_EQ(_LE_portable_lib_name_make(nullptr, &out), LE_INVALID_POINTER);
  EXPECT_EQ(_LE_portable_lib_name_make("x", nullptr), LE_INVALID_POINTER);
}

TEST_F(EngineTest, LibraryRuleRefusesPathsAndNamesNotAllowed) {
  // Only plain allowed names load, from the folder of libplacecore; anything a locator property could name that
  // leads elsewhere fails as a load failure.
  const char* refused[] = {"../lib/placecore_testcomp",
                           "/tmp/placecore_testcomp",
                           "lib/placecore_testcomp",
                           "c",
                           "pthread",
                           "placecore_testcomp/..",
                           "..placecore_testcomp",
                           ""};
  for (const char* name : refused) {
    // Both loaders resolve the name through allowed_library_path, so each refused name is tried on
    // both.
    EXPECT_EQ(LE_portable_lib_load(name), nullptr) << name;
    CO_LIBRARY* lib = nullptr;
    EXPECT_EQ(CO_load_library(name, &lib), LE_LIBRARY_LOAD_FAILED) << name;
    EXPECT_EQ(lib, nullptr);
  }
  EXPECT_EQ(inst->errors[inst->error_count - 1].code, LE_LIBRARY_LOAD_FAILED);
  // A record joins the list only after its library has started, so failed loads leave nothing
  // behind.
  EXPECT_EQ(CO_library_count(), 0);
  // Allowing a name applies the same plain-name check as loading: "dir/evil" becomes
  // "dir/libevil.so", whose slash is refused, so no path can get onto the list.
  EXPECT_EQ(LE_library_allow("../evil"), LE_INVALID_VALUE);
  EXPECT_EQ(LE_library_allow("dir/evil"), LE_INVALID_VALUE);
  char folder[4096];
  ASSERT_EQ(LE_library_folder(folder, sizeof folder), 0);
  // The check that a file lies inside the folder compares prefixes and relies on this slash:
  // without it "/a/lib" would also match "/a/lib2/x.so".
  EXPECT_EQ(std::string(folder).back(), '/');
  // Two bytes hold one character and the NUL; a folder that does not fit is refused, not cut.
  EXPECT_EQ(LE_library_folder(folder, 2), -1);
}

TEST_F(EngineTest, LibraryLoadsOnceByNameInAnyCaseAndStartsOnce) {
  CO_LIBRARY* lib = nullptr;
  ASSERT_EQ(CO_load_library("placecore_testcomp", &lib), 0);
  ASSERT_NE(lib, nullptr);
  // The record keeps the name as first requested, not the file name made from it; later requests
  // are compared with that.
  EXPECT_STREQ(lib->name, "placecore_testcomp");
  // The record holds the address of the library's mutex variable, so the address and the mutex
  // stored there are checked apart.
  ASSERT_NE(lib->mutex, nullptr);
  EXPECT_NE(*lib->mutex, nullptr);  // the library's mutex, made by its library_startup
  CO_LIBRARY* again = nullptr;
  // The list is searched without regard to case before any file name is made, so this spelling
  // finds the existing record and starts nothing.
  ASSERT_EQ(CO_load_library("PLACECORE_TESTCOMP", &again), 0);
  EXPECT_EQ(again, lib);
  EXPECT_EQ(CO_library_count(), 1);
  EXPECT_EQ(stats()->startups, 1);
}

TEST_F(EngineTest, LibraryWithoutStartupEntryIsRefused) {
  // Without this the name rule would already refuse the library, and the check of its entries
  // would not be reached.
  ASSERT_EQ(LE_library_allow("placecore_testcomp_partial"), 0);
  CO_LIBRARY* lib = nullptr;
  // The lookup by handle can find an entry of the same name in a library this one depends on;
  // own_entry accepts only an address from the library's own file, which makes the missing entry
  // show.
  EXPECT_EQ(CO_load_library("placecore_testcomp_partial", &lib), LE_LIBRARY_LOAD_FAILED);
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(CO_library_count(), 0);
  // The error's text is the library name that was asked for, so a log shows which load failed.
  EXPECT_STREQ(inst->errors[inst->error_count - 1].text, "placecore_testcomp_partial");
}

// Here libplacecore is loaded through the same list as any component library, which also shows
// when a record goes: at an unload pass that finds no live object.
TEST_F(EngineTest, OwnLibraryMakesRowsForIRowOnly) {
  GUID any{};
  CO_convert_string_to_guid("{12345678-1234-1234-1234-123456789ABC}", &any);
  // A non-null start value shows that the failed call itself set the pointer to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CO_create_instance_from_lib("placecore", &any, &IID_ITzeRow, &out), LE_CREATE_INSTANCE_FAILED);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(CO_create_instance_from_lib("placecore", &any, &IID_IRow, &out), 0);
  Row* row = nullptr;
  ASSERT_EQ(Row_from_IRow(static_cast<IRow*>(out), &row), 0);
  EXPECT_EQ(row->header.ref_count, 1);
  IRow_release(static_cast<IRow*>(out));
  // No row is alive: unloading the unused libraries drops this library's record; the next row loads it again.
  EXPECT_EQ(CO_library_count(), 1);
  // The release alone left the record in the list; it is this pass that asks can_unload_now and
  // drops it.
  CO_library_list_unload_unused();
  EXPECT_EQ(CO_library_count(), 0);
  IRow* fresh = NewRow();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(CO_library_count(), 1);
  CO_library_list_unload_unused();
  EXPECT_EQ(CO_library_count(), 1);  // a live row keeps it
  IRow_release(fresh);
  EXPECT_EQ(register_server(nullptr), 0);
  EXPECT_EQ(unregister_server(), LE_NOT_IMPLEMENTED);
}

// Holds one locator through several interfaces and checks that an unload pass leaves the library
// alone until the last reference is released.
TEST_F(EngineTest, ComponentLibraryUnloadsOnlyWhenItsObjectsAreGone) {
  GUID clsid{};
  CO_convert_string_to_guid(kTestLocatorClsid, &clsid);
  ILocate* locator = nullptr;
  ASSERT_EQ(LE_create_instance_from_lib("placecore_testcomp", &clsid, &IID_ILocate, reinterpret_cast<void**>(&locator)),
            0);
  CO_LIBRARY* lib = nullptr;
  // Returns the record already in the list. Loading by name takes no reference on the library, so
  // lib is valid only until a pass drops the record.
  ASSERT_EQ(CO_load_library("placecore_testcomp", &lib), 0);
  EXPECT_EQ(lib->can_unload_now(lib), -1);
  IReverseLocate* reverse = nullptr;
  ASSERT_EQ(ILocate_query_interface(locator, &IID_IReverseLocate, reinterpret_cast<void**>(&reverse)), 0);
  // The two interfaces sit in neighbouring pointer-sized slots of the object, so their addresses
  // differ by one pointer.
  EXPECT_EQ(reinterpret_cast<char*>(reverse) - reinterpret_cast<char*>(locator), static_cast<long>(sizeof(void*)));
  ILocate* back = nullptr;
  ASSERT_EQ(IReverseLocate_query_interface(reverse, &IID_ILocate, reinterpret_cast<void**>(&back)), 0);
  EXPECT_EQ(back, locator);
  // These two releases match the two queries; the reference from creation is still held, so the
  // pass below must keep the library.
  ILocate_release(back);
  IReverseLocate_release(reverse);
  CO_library_list_unload_unused();
  EXPECT_EQ(CO_library_count(), 1);  // one reference left
  EXPECT_EQ(stats()->destroyed, 0);
  ILocate_release(locator);
  EXPECT_EQ(stats()->destroyed, 1);  // done ran at count 0
  // The record outlives the last object until the next pass, so lib may still be used here but not
  // after that pass.
  EXPECT_EQ(lib->can_unload_now(lib), 0);
  CO_library_list_unload_unused();
  EXPECT_EQ(CO_library_count(), 0);
  // Loaded again, started again.
  EXPECT_EQ(stats()->startups, 1);
  // Unknown classes of a library answer its failure, recorded.
  GUID unknown{};
  void* out = nullptr;
  // The list is empty by now, so the library has to be loaded again before it can refuse the zero
  // class id.
  EXPECT_EQ(LE_create_instance_from_lib("placecore_testcomp", &unknown, &IID_ILocate, &out), LE_CREATE_INSTANCE_FAILED);
}

// The properties name a library but no class id, which the call survives; without the library name
// it fails.
TEST_F(EngineTest, InstantiateObjectWithoutClassIdUsesTheZeroId) {
  placecore_test::Props p;
  placecore_test::make_props(inst, {{"Locator.Library", "placecore"}}, &p);
  // Clears the stack so that the one error counted below comes from the instantiation.
  LE_instance_clean_errors(inst);
  void* out = nullptr;
  // The zero class id reaches the library (placecore makes rows whatever the id) and one error stays on the stack.
  ASSERT_EQ(LE_instantiate_object(p.count, p.list, "Locator.Library", "Locator.CLSID", &IID_IRow, &out), 0);
  // The call succeeded and still left an error, so a filled stack does not by itself mean failure;
  // the return code decides.
  EXPECT_EQ(inst->error_count, 1);
  IRow_release(static_cast<IRow*>(out));
  placecore_test::Props none;
  placecore_test::make_props(inst, {{"Other", "x"}}, &none);
  // With no "Locator.Library" property there is nothing to load, and the answer is -1.
  EXPECT_EQ(LE_instantiate_object(none.count, none.list, "Locator.Library", "Locator.CLSID", &IID_IRow, &out), -1);
}

}  // namespace
