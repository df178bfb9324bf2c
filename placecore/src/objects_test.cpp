// objects_test.cpp: instance attributes (plain values and owned lists), blobs by ownership, progress and cancel
// hooks, the expression evaluator's library, database environments from properties, storages measured, copied with
// progress, printed and copied by properties, checked file calls, value conversions and copies, input descriptions
// and the progress bar's scaling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_files.h"
#include "placecore/le_objects.h"

using placecore_test::EngineTest;
using placecore_test::make_props;
using placecore_test::Props;

namespace {

// Plain attributes hold just the caller's pointer, so the stack integers below come back by
// address and no copy is made. A list attribute is different: once it is set through
// LE_set_instance_attr_list the instance owns the list, and a plain set on the same key is
// refused.
TEST_F(EngineTest, AttributesPlainAndOwnedLists) {
  // A non-null start value makes the null check below meaningful: it passes only if the failed
  // lookup itself cleared the output.
  void* value = reinterpret_cast<void*>(1);
  EXPECT_EQ(LE_get_instance_attr(inst, &LE_ENV_CONNECTION, &value), -1);
  EXPECT_EQ(value, nullptr);
  int connection = 0;
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CONNECTION, &connection), 0);
  ASSERT_EQ(LE_get_instance_attr(inst, &LE_ENV_CONNECTION, &value), 0);
  EXPECT_EQ(value, &connection);
  int other = 0;
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CONNECTION, &other), 0);  // replaced, not freed
  ASSERT_EQ(LE_get_instance_attr(inst, &LE_ENV_CONNECTION, &value), 0);
  EXPECT_EQ(value, &other);
  // Ownership of both lists passes to the instance, so the test frees neither of them. Deleting
  // one here would make the instance free it a second time.
  List* list = StrListNew(1);
  StrListAdd(list, "x");
  ASSERT_EQ(LE_set_instance_attr_list(inst, &LE_ENV_SSA_STREAM_INFO, list), 0);
  EXPECT_EQ(LE_set_instance_attr(inst, &LE_ENV_SSA_STREAM_INFO, &other), -1);  // an owned list stays
  ASSERT_EQ(LE_get_instance_attr(inst, &LE_ENV_SSA_STREAM_INFO, &value), 0);
  // The refused plain set must leave the stored pointer as it was, so the first list is still
  // found under the key.
  EXPECT_EQ(value, list);
  List* second = StrListNew(1);
  ASSERT_EQ(LE_set_instance_attr_list(inst, &LE_ENV_SSA_STREAM_INFO, second), 0);  // the old list is deleted
  // A null instance or key counts as a bad value, while a null output counts as a bad pointer.
  // Callers can tell the two mistakes apart by the code.
  EXPECT_EQ(LE_get_instance_attr(nullptr, &LE_ENV_CONNECTION, &value), LE_INVALID_VALUE);
  EXPECT_EQ(LE_get_instance_attr(inst, nullptr, &value), LE_INVALID_VALUE);
  EXPECT_EQ(LE_get_instance_attr(inst, &LE_ENV_CONNECTION, nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(LE_set_instance_attr(nullptr, &LE_ENV_CONNECTION, &other), LE_INVALID_VALUE);
  // The instance frees its owned list when it goes (TearDown; ASan tells otherwise).
}

// An instance without a cancel tracker is no error: the call returns 0 and clears both outputs.
// The sentinel pointers of 1 prove that the outputs are written and not merely left alone.
TEST_F(EngineTest, StepProgressorWithoutTrackerIsNull) {
  ITrackCancel* tracker = reinterpret_cast<ITrackCancel*>(1);
  IStepProgressor* progressor = reinterpret_cast<IStepProgressor*>(1);
  ASSERT_EQ(LE_instance_get_step_progressor(inst, &tracker, &progressor), 0);
  EXPECT_EQ(tracker, nullptr);
  EXPECT_EQ(progressor, nullptr);
  EXPECT_EQ(LE_instance_get_step_progressor(inst, &tracker, nullptr), LE_INVALID_POINTER);
  // A message sent to a null progressor succeeds, so code that reports progress can pass on
  // whatever it got above without checking for a display.
  EXPECT_EQ(LE_IStepProgressor_put_message(nullptr, "Writing index data..."), 0);
}

TEST_F(EngineTest, EvaluatorComesFromTheAddressLocatorLibrary) {
  // The evaluator class lives in "addrfind"; without "RD.Func" properties it knows no functions.
  IExprEval* evaluator = nullptr;
  // A count of 0 with a null property list is accepted and still loads the evaluator.
  ASSERT_EQ(LE_evaluator_create(inst, 0, nullptr, &evaluator), 0);
  ASSERT_NE(evaluator, nullptr);
  TZ_COLUMN_DEF definition{};
  void* value = nullptr;
  // Text without a function call evaluates to itself. The result type is 5, the code that the
  // value conversions further down also use for char strings, which is why the value may be read
  // as one.
  ASSERT_EQ(LE_evaluator_evaluate_expr(evaluator, "some text", &definition, &value), 0);
  EXPECT_EQ(definition.tze_type, 5);
  EXPECT_STREQ(static_cast<const char*>(value), "some text");
  // The expression calls a function, and with no functions known it is rejected as invalid rather
  // than returned as plain text.
  EXPECT_EQ(LE_evaluator_evaluate_expr(evaluator, "@SX(A)", &definition, &value), LE_TZEACG_INVALID_EXPR);
  // The result text is compared before this point and not freed by the test, so nothing may read
  // it once the evaluator is gone.
  LE_evaluator_free(evaluator);
  LE_evaluator_free(nullptr);
  EXPECT_EQ(LE_evaluator_create(inst, 0, nullptr, nullptr), LE_INVALID_POINTER);
}

// Walks one blob through its ownership states: owned bytes, attached bytes, then bytes owned by
// the client library. The state decides how the old buffer is treated at each change, so the order
// of the steps matters.
TEST_F(EngineTest, BlobsByOwnership) {
  LE_BLOB* blob = nullptr;
  ASSERT_EQ(LE_blob_create(&blob), 0);
  EXPECT_EQ(blob->ownership, LE_BLOB_OWNS);
  int32_t size = -1;
  ASSERT_EQ(LE_blob_get_size(blob, &size), 0);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(LE_blob_set_size(blob, 100), 0);
  void* memory = nullptr;
  ASSERT_EQ(LE_blob_get_memory(blob, &memory), 0);
  // Writing all 100 bytes makes a memory checker notice a buffer smaller than the size that was
  // set.
  std::memset(memory, 1, 100);
  char mine[4] = "abc";
  ASSERT_EQ(LE_blob_attach_mem(blob, 3, mine), 0);  // the owned bytes are freed first
  EXPECT_EQ(blob->ownership, LE_BLOB_ATTACHED);
  // Growing to 10 gives the blob a buffer of its own. The caller's 4-byte array is neither resized
  // nor written, which the comparison below confirms.
  ASSERT_EQ(LE_blob_set_size(blob, 10), 0);  // attached bytes are not freed
  EXPECT_STREQ(mine, "abc");
  TZ_BLOB_INFO* record = nullptr;
  ASSERT_EQ(LE_blob_get_TZE_blob(blob, &record), 0);
  // The record is the one embedded in the blob, not a copy, so a change made through it is seen by
  // the blob at once.
  EXPECT_EQ(record, &blob->blob);
  // The reset must come before the buffer is set by hand. It gives up what the blob held and
  // records the new ownership, which then tells the free how to release the 8 bytes.
  LE_blob_reset(blob, LE_BLOB_TZE_OWNS);
  blob->blob.blob_buffer = static_cast<char*>(malloc(8));  // as a fetch leaves it
  blob->blob.blob_length = 8;
  LE_blob_free(blob);  // released through the client library
  EXPECT_EQ(LE_blob_create(nullptr), LE_INVALID_POINTER);
  LE_blob_free(nullptr);
}

// ---- Storages ----

class StorageTest : public EngineTest {
 protected:
  // Makes a new storage from the test component, and the caller must release it. The check is an
  // EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns a pointer.
  IStorage* make_storage() {
    GUID clsid{};
    CO_convert_string_to_guid(kTestStorageClsid, &clsid);
    IStorage* s = nullptr;
    EXPECT_EQ(LE_create_instance_from_lib("placecore_testcomp", &clsid, &IID_IStorage, reinterpret_cast<void**>(&s)),
              0);
    return s;
  }
  // An ASSERT that fails in here leaves only this helper, not the test that called it, so the test
  // goes on and fails at a later comparison.
  static void write_file(IStorage* s, const char* name, size_t bytes, char fill) {
    ISequentialFile* f = nullptr;
    ASSERT_EQ(IStorage_open_file(s, name, "wb", &f), 0);
    std::string data(bytes, fill);
    // The data goes out as one item of the full length. For zero bytes the write is skipped, but
    // opening with "wb" has already made the empty file.
    if (bytes > 0) { ASSERT_EQ(ISequentialFile_write(f, data.data(), static_cast<int32_t>(bytes), 1), 0); }
    ISequentialFile_release(f);
  }
  static std::string read_file(IStorage* s, const char* name) {
    ISequentialFile* f = nullptr;
    // The marker text keeps a file that cannot be opened apart from an empty one, which yields "".
    if (IStorage_open_file(s, name, "rb", &f) != 0) return "<missing>";
    FSIZE size = 0;
    ISequentialFile_get_size(f, &size);
    std::string data(static_cast<size_t>(size), 0);
    if (size > 0) ISequentialFile_read(f, data.data(), static_cast<int32_t>(size), 1);
    ISequentialFile_release(f);
    return data;
  }
};

// Covers a file of 40000 bytes and one of zero bytes, since a copy loop has to end correctly in
// both cases.
TEST_F(StorageTest, FilesCopyInChunks) {
  IStorage* s = make_storage();
  write_file(s, "big", 40000, 'b');
  write_file(s, "empty", 0, 0);
  ISequentialFile* in = nullptr;
  ISequentialFile* out = nullptr;
  ASSERT_EQ(IStorage_open_file(s, "big", "rb", &in), 0);
  ASSERT_EQ(IStorage_open_file(s, "copy", "wb", &out), 0);
  ASSERT_EQ(LE_copy_file(in, out), 0);
  // Both handles are released before the copy is read back, so the check sees the finished file
  // and not one still open for writing.
  ISequentialFile_release(in);
  ISequentialFile_release(out);
  EXPECT_EQ(read_file(s, "copy"), std::string(40000, 'b'));
  ASSERT_EQ(IStorage_open_file(s, "empty", "rb", &in), 0);
  ASSERT_EQ(IStorage_open_file(s, "copy2", "wb", &out), 0);
  // An empty source is a success and must still leave a destination file. Had none been made,
  // read_file would return its marker instead of "".
  EXPECT_EQ(LE_copy_file(in, out), 0);
  ISequentialFile_release(in);
  ISequentialFile_release(out);
  EXPECT_EQ(read_file(s, "copy2"), "");
  IStorage_release(s);
}

struct Printed {
  std::vector<std::string> lines;
};
// The print callback has no argument for caller data, so the collector is reached through this
// global. It must be set before LE_print_storage runs and is cleared afterwards, as it points at a
// local of the test.
Printed* g_printed = nullptr;
// Has the shape of printf, as LE_print_storage expects. Each call adds one entry, and text beyond
// 255 characters would be cut by vsnprintf.
int print(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_printed->lines.push_back(line);
  return 0;
}

TEST_F(StorageTest, MeasureCopyAndPrintATree) {
  IStorage* s = make_storage();
  write_file(s, "ten", 10, 't');
  write_file(s, ".hidden", 3, 'h');
  IStorage* sub = nullptr;
  // Opening with "wb" creates the nested storage, which adds a second level to the tree for
  // measuring, copying and printing.
  ASSERT_EQ(IStorage_open_storage(s, "Geocode", "wb", &sub), 0);
  write_file(sub, "five", 5, 'f');
  IStorage_release(sub);
  FSIZE size = 0;
  ASSERT_EQ(LE_get_storage_volume_size(s, &size), 0);
  // The size covers hidden files and nested storages as well: 10 + 3 + 5 = 18.
  EXPECT_EQ(size, 18);
  EXPECT_EQ(LE_get_storage_volume_size(s, nullptr), LE_INVALID_POINTER);
  IStorage* copy = make_storage();
  LE_PROGRESSBAR* bar = nullptr;
  // A bar without a display still keeps its position, so the copied amount can be checked without
  // any progressor.
  ASSERT_EQ(LE_progressbar_create(nullptr, &bar), 0);
  ASSERT_EQ(LE_copy_storage(s, copy, bar), 0);
  // The position moves by bytes copied and ends at the measured volume of 18, so the volume can
  // serve as the upper limit of the bar.
  EXPECT_EQ(bar->pos, 18);
  LE_progressbar_free(bar);
  EXPECT_EQ(read_file(copy, "ten"), std::string(10, 't'));
  IStorage* copied_sub = nullptr;
  ASSERT_EQ(IStorage_open_storage(copy, "Geocode", "rb", &copied_sub), 0);
  EXPECT_EQ(read_file(copied_sub, "five"), std::string(5, 'f'));
  IStorage_release(copied_sub);
  Printed printed;
  g_printed = &printed;
  ASSERT_EQ(LE_print_storage(s, print), 0);
  g_printed = nullptr;
  ASSERT_EQ(printed.lines.size(), 3u);  // ".hidden" is neither printed nor entered
  // Names are padded to 40 columns after the two-character prefix and sizes are right-aligned in
  // 10. "Geocode" has 7 characters and gets 33 spaces, then 9 spaces and "0". The nested storage
  // and its contents come before the file "ten" of the outer level.
  EXPECT_EQ(printed.lines[0], "./Geocode" + std::string(33, ' ') + std::string(9, ' ') + "0\n");
  EXPECT_EQ(printed.lines[1], "  five" + std::string(36, ' ') + std::string(9, ' ') + "5\n");
  EXPECT_EQ(printed.lines[2], "ten" + std::string(37, ' ') + std::string(8, ' ') + "10\n");
  IStorage_release(copy);
  IStorage_release(s);
}

// The library and class id properties choose the database environment, and SafeLocatorName chooses
// the storage inside it. Source and target differ in the name, so the copy goes from "loc_a" to
// "loc_b".
TEST_F(StorageTest, LocatorStoragesByPropertiesAndTheirEnvironment) {
  Props source, target;
  make_props(inst,
             {{"DBEnv.Library", "placecore_testcomp"},
              {"DBEnv.CLSID", kTestDBEnvClsid},
              {"SafeLocatorName", "loc_a"},
              {"LocatorWorkspaceString", "db=x;"},
              {"LocatorWorkspaceString", "y"}},
             &source);
  make_props(inst,
             {{"DBEnv.Library", "placecore_testcomp"}, {"DBEnv.CLSID", kTestDBEnvClsid}, {"SafeLocatorName", "loc_b"}},
             &target);
  IStorage* a = nullptr;
  ASSERT_EQ(LE_get_loc_storage_from_props(inst, source.count, source.list, STORAGE_WRITE, &a), 0);
  // The two values are put together in property order with nothing added between them: "db=x;" and
  // "y" give "db=x;y".
  EXPECT_STREQ(stats()->workspace, "db=x;y");  // the workspace values joined
  write_file(a, "Header", 7, 'h');
  IStorage_release(a);
  IStorage* b = nullptr;
  // Opens both storages from their properties, copies, and hands back the target still open, so
  // only the target is left for the test to release.
  ASSERT_EQ(LE_copy_storage_by_props(inst, source.count, source.list, target.count, target.list, &b), 0);
  EXPECT_STREQ(stats()->workspace, "");  // no workspace property: the empty text
  EXPECT_EQ(read_file(b, "Header"), "hhhhhhh");
  IStorage_release(b);
  Props nameless;
  make_props(inst, {{"DBEnv.Library", "placecore_testcomp"}, {"DBEnv.CLSID", kTestDBEnvClsid}}, &nameless);
  // Without a locator name the environment can be loaded but no storage can be chosen, and that is
  // reported as a missing property.
  EXPECT_EQ(LE_get_loc_storage_from_props(inst, nameless.count, nameless.list, STORAGE_READ, &b),
            LE_PROPERTY_NOT_FOUND);
  EXPECT_EQ(LE_get_loc_storage_from_props(nullptr, 0, nullptr, STORAGE_READ, &b), LE_INVALID_VALUE);
  IDBEnv* env = nullptr;
  EXPECT_EQ(LE_load_DBEnv(inst, 0, nullptr, nullptr, &env), -1);
  // Every environment made by the calls above must be gone by now, including those of the calls
  // that failed. A leaked reference on an error path would show up here.
  EXPECT_EQ(stats()->created, stats()->destroyed);
}

// ---- Files, values, input descriptions, progress ----

TEST_F(EngineTest, CheckedFileCalls) {
  // The process id in the name keeps test runs going on at the same time from sharing a file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("placecore_file_" + std::to_string(getpid()))).string();
  LE_FILE* f = nullptr;
  ASSERT_EQ(LE_file_open(path.c_str(), "w+b", &f), 0);
  ASSERT_EQ(LE_file_write(f, "0123456789", 1, 10), 0);
  ASSERT_EQ(LE_file_seek(f, 3, 0), 0);
  FSIZE size = 0, pos = 0;
  ASSERT_EQ(LE_file_get_size(f, &size), 0);
  EXPECT_EQ(size, 10);
  ASSERT_EQ(LE_file_get_pos(f, &pos), 0);
  EXPECT_EQ(pos, 3);  // the size read leaves the position
  char two[32] = "";
  ASSERT_EQ(LE_file_read(f, two, 2, 1), 0);
  EXPECT_EQ(std::string(two, 2), "34");
  // After the read above the position is 5, so 5 bytes remain while 10 items of 2 bytes need 20.
  // The buffer has 32 bytes, so even a full read would fit.
  EXPECT_EQ(LE_file_read(f, two, 2, 10), -1);  // not all items
  ASSERT_EQ(LE_file_close(f), 0);
  std::filesystem::remove(path);
  // The file has just been removed, so opening it for reading has to fail.
  EXPECT_EQ(LE_file_open(path.c_str(), "rb", &f), -1);
  EXPECT_EQ(LE_file_open(path.c_str(), "rb", nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(LE_file_close(nullptr), LE_INVALID_VALUE);
  EXPECT_EQ(LE_file_get_size(nullptr, &size), LE_INVALID_VALUE);
}

// The numeric codes select how the untyped pointer is read: 1 as int16_t, 2 as int32_t, 4 as
// double, 5 as char text, 14 as char16_t text and 8 as a shape. A code that does not match the
// data would read the wrong bytes.
TEST_F(EngineTest, ValuesToDoubleTextAndCopies) {
  const int16_t s = 42;
  const double d = 2.5;
  const char16_t wide[] = u"17.5";
  double out = 0;
  EXPECT_EQ(_LE_convert_to_double(1, &s, &out), 0);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(_LE_convert_to_double(14, wide, &out), 0);
  EXPECT_EQ(out, 17.5);
  EXPECT_EQ(_LE_convert_to_double(5, "3.25", &out), 0);
  EXPECT_EQ(out, 3.25);
  EXPECT_EQ(_LE_convert_to_double(8, &s, &out), LE_ROW_INVALID_COLUMN_TYPE);
  char text[32];
  // The size counts the terminator, so "42" with size 2 becomes "4" and with size 1 becomes "".
  // Size 0 leaves no room even for the terminator and is an error.
  EXPECT_EQ(_LE_convert_to_string(1, &s, 0, 2, text), 0);
  EXPECT_STREQ(text, "4");
  EXPECT_EQ(_LE_convert_to_string(1, &s, 0, 1, text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(_LE_convert_to_string(1, &s, 0, 0, text), -1);
  // The third argument is the number of decimals, so 2.5 with 3 decimals gives "2.500".
  EXPECT_EQ(_LE_convert_to_string(4, &d, 3, 32, text), 0);
  EXPECT_STREQ(text, "2.500");
  const char16_t mixed[] = u"Main St";
  EXPECT_EQ(_LE_convert_to_string(14, mixed, 0, 32, text), 0);
  EXPECT_STREQ(text, "Main St");  // case kept without the flag
  // The flag of 1 turns on upper case. Size 5 leaves four characters and the terminator, so "main
  // street" ends as "MAIN".
  EXPECT_EQ(_LE_convert_to_string_uppercase(5, "main street", 0, 1, 5, text), 0);
  EXPECT_STREQ(text, "MAIN");
  EXPECT_EQ(_LE_convert_to_string(5, nullptr, 0, 5, text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(_LE_convert_to_string(6, "x", 0, 5, text), LE_ROW_INVALID_COLUMN_TYPE);
  int16_t ind = 0;
  double dst = 9;
  const double max = DBL_MAX;
  // DBL_MAX stands for a missing double: the indicator says null and the destination is set to 0.
  EXPECT_EQ(_LE_copy_value(&max, &dst, &ind, 4, 0), 0);
  EXPECT_EQ(dst, 0.0);
  EXPECT_EQ(ind, LE_IND_NULL);
  int32_t i = 5;
  // With a null source the indicator is also null, but the destination keeps its old value of 5.
  EXPECT_EQ(_LE_copy_value(nullptr, &i, &ind, 2, 0), 0);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(ind, LE_IND_NULL);
  char str[4];
  // The length here leaves out the terminator, unlike the size in the conversions above: length 3
  // writes "abc" plus the terminator and so needs all 4 bytes of the array.
  EXPECT_EQ(_LE_copy_value("abcdef", str, &ind, 5, 3), 0);
  EXPECT_STREQ(str, "abc");
  EXPECT_EQ(ind, LE_IND_VALUE);
  EXPECT_EQ(_LE_copy_value(&i, &i, &ind, 9, 4), LE_UNSUPPORTED_TYPE);
  LE_SHAPE* shape = nullptr;
  ASSERT_EQ(LE_shape_create(inst, nullptr, &shape), 0);
  // A null source turns the shape itself into a nil shape. Its absence is found through
  // LE_shape_is_nil, not through the indicator.
  EXPECT_EQ(_LE_copy_value(nullptr, shape, &ind, 8, 0), 0);
  EXPECT_EQ(ind, LE_IND_VALUE);  // a shape is always present
  EXPECT_NE(LE_shape_is_nil(shape), 0);
  LE_shape_free(shape);
}

TEST_F(EngineTest, InputDescriptionsFromProperties) {
  Props p;
  make_props(inst,
             {{"Fields", "Street"},
              {"Fields", "City"},
              {"FieldsRequired", "TRUE"},
              {"FieldsRequired", "FALSE"},
              {"FieldSizes", "100"},
              {"FieldSizes", "40"}},
             &p);
  int n = 0;
  char** names = nullptr;
  char** aliases = nullptr;
  int32_t* required = nullptr;
  int32_t* sizes = nullptr;
  // Repeated properties are matched by position: the second "Fields" goes with the second
  // "FieldsRequired" and the second "FieldSizes". So "City" gets size 40, and "Street" is
  // required.
  ASSERT_EQ(_LE_get_input_desc_from_properties(p.count, p.list, &n, &names, &aliases, &required, &sizes), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(aliases[1], "City");  // without aliases, the names
  EXPECT_EQ(required[0], 1);
  EXPECT_EQ(sizes[1], 40);
  _LE_free_input_desc_from_properties(n, names, aliases, required, sizes);
  Props short_sizes;
  make_props(inst,
             {{"Fields", "a"},
              {"Fields", "b"},
              {"Fields", "c"},
              {"FieldsRequired", "TRUE"},
              {"FieldsRequired", "TRUE"},
              {"FieldsRequired", "TRUE"},
              {"FieldSizes", "1"},
              {"FieldSizes", "2"}},
             &short_sizes);
  // Three names with only two sizes cannot be paired by position, so the whole description is
  // refused.
  EXPECT_EQ(
      _LE_get_input_desc_from_properties(short_sizes.count, short_sizes.list, &n, &names, &aliases, &required, &sizes),
      LE_INCONSISTENT_PROPERTY);
  // The arrays are released after a failure too. These variables still held the pointers freed
  // earlier, so the failing call has to replace them with values that the free accepts.
  _LE_free_input_desc_from_properties(n, names, aliases, required, sizes);
  Props no_required;
  make_props(inst, {{"Fields", "a"}}, &no_required);
  // Aliases may be left out, but a description made of names alone is refused.
  EXPECT_EQ(
      _LE_get_input_desc_from_properties(no_required.count, no_required.list, &n, &names, &aliases, &required, &sizes),
      LE_PROPERTY_NOT_FOUND);
  _LE_free_input_desc_from_properties(n, names, aliases, required, sizes);
}

// Stands in for a COM object in its C layout. The table pointer must stay the first member,
// because the address of this struct is passed as an IStepProgressor and calls go through that
// first field.
struct Display {
  const IStepProgressorVtbl* vtbl;
  std::vector<std::pair<char, int32_t>> calls{};
};
int d_ok(IStepProgressor*) { return 0; }
// Records a letter for the setter and the value, so the test can compare the order of the calls as
// well as their arguments.
int d_put(char what, IStepProgressor* self, int32_t v) {
  reinterpret_cast<Display*>(self)->calls.emplace_back(what, v);
  return 0;
}
int d_min(IStepProgressor* s, int32_t v) { return d_put('n', s, v); }
int d_max(IStepProgressor* s, int32_t v) { return d_put('x', s, v); }
int d_step(IStepProgressor* s, int32_t v) { return d_put('s', s, v); }
int d_pos(IStepProgressor* s, int32_t v) { return d_put('p', s, v); }
int d_get(IStepProgressor*, int32_t* v) { return *v = 0, 0; }
int d_qi(IStepProgressor*, const GUID*, void**) { return -1; }
// The entries are matched to the interface by position only, so they must follow the order of
// IStepProgressorVtbl. The reference counting slots do nothing, since the display lives on the
// stack.
const IStepProgressorVtbl kDisplayVtbl = {nullptr, nullptr, d_qi,  d_ok,  d_ok,  d_ok,   d_ok, d_ok, d_ok,
                                          d_ok,    d_min,   d_get, d_max, d_get, d_step, d_ok, d_pos};

TEST_F(EngineTest, ProgressBarScalesOntoTheDisplay) {
  LE_PROGRESSBAR* bar = nullptr;
  ASSERT_EQ(LE_progressbar_create(nullptr, &bar), 0);
  // The limits must differ and the step must be smaller than the range, so 10 to 10 fails, and so
  // does a step of 10 for 0 to 10.
  EXPECT_EQ(LE_progressbar_set(bar, 10, 10, 0), -1);
  EXPECT_EQ(LE_progressbar_set(bar, 0, 10, 10), -1);
  ASSERT_EQ(LE_progressbar_set(bar, 0, 1000, 1), 0);  // no display: nothing sent
  EXPECT_EQ(LE_progressbar_set_pos(bar, 5), 0);
  Display display{&kDisplayVtbl};
  bar->istep_progressor = reinterpret_cast<IStepProgressor*>(&display);
  // Set again because the first call had no display to inform. This one sends the lower limit, the
  // upper limit and the step.
  ASSERT_EQ(LE_progressbar_set(bar, 0, 1000, 1), 0);
  ASSERT_EQ(LE_progressbar_set_pos(bar, 500), 0);
  ASSERT_EQ(LE_progressbar_set_pos(bar, 5000), 0);
  ASSERT_EQ(LE_progressbar_set_pos(bar, -5), 0);
  ASSERT_EQ(LE_progressbar_move_pos(bar, 1000), 0);
  // The range 0 to 1000 is stretched onto 0 to 2147483647 and fractions are dropped. A step of 1
  // becomes 2147483 and position 500 becomes 1073741823. Position 5000 is held at the top and -5
  // at 0, and the move of 1000 from there reaches the top again.
  const std::vector<std::pair<char, int32_t>> expected = {
      {'n', 0}, {'x', 2147483647}, {'s', 2147483}, {'p', 1073741823}, {'p', 2147483647}, {'p', 0}, {'p', 2147483647}};
  EXPECT_EQ(display.calls, expected);
  // The display was put in by hand and lives on the stack, so it is taken out before the bar is
  // freed.
  bar->istep_progressor = nullptr;
  LE_progressbar_free(bar);
  EXPECT_EQ(LE_progressbar_set(nullptr, 0, 1, 0), LE_INVALID_VALUE);
}

}  // namespace
