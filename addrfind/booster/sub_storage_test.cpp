// sub_storage_test.cpp: directories inside a file container: the list's byte form, entries made by id and by name,
// lookups in written and read directories, enumeration, refusals, and a directory closed before its files.
#include "booster/sub_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "af_test_support.h"
#include "booster/file_storage.h"
#include "booster/sub_file.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Ref;
using addrfind_test::TempDir;

class SubStorageTest : public EngineTest {
 protected:
  int open(const char* mode, Ref<IStorage>* storage) {
    Ref<IStorageImpl> impl;
    int rc = create(CLSID_FileStorage, IID_IStorageImpl, &impl);
    if (rc == 0) rc = IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file("c.lox").c_str(), mode);
    if (rc == 0) storage->p = addrfind::query<IStorage>(impl.get(), &IID_IStorage);
    return rc;
  }
  // The names of a storage's entries in enumeration order.
  static std::vector<std::string> names(IStorage* s) {
    std::vector<std::string> out;
    int32_t type = 0;
    FSIZE size = 0;
    char name[300];
    for (int rc = IStorage_get_first(s, &type, &size, name, sizeof name); rc == 0;
         rc = IStorage_get_next(s, &type, &size, name, sizeof name))
      out.push_back(name);
    return out;
  }
  static std::string contents(IStorage* s, const char* name) {
    Ref<ISequentialFile> f;
    if (IStorage_open_file(s, name, "rb", f.out()) != 0) return "<failed>";
    FSIZE size = 0;
    ISequentialFile_get_size(f.get(), &size);
    std::string out(size_t(size), '\0');
    return ISequentialFile_read(f.get(), out.data(), int32_t(size), 1) == 0 ? out : "<failed>";
  }
  TempDir dir;
};

TEST_F(SubStorageTest, EntriesByIdThenByName) {
  Ref<IStorage> c;
  ASSERT_EQ(open("wb", &c), 0);
  Ref<IStorage> d;
  ASSERT_EQ(IStorage_open_storage(c.get(), "Index", "wb", d.out()), 0);
  for (int i = 0; i < 3; ++i) {
    int32_t id = STORAGE_FID_INVALID;
    Ref<ISequentialFile> f;
    ASSERT_EQ(IStorage_open_file_by_id(d.get(), &id, "a+b", f.out()), 0);
    EXPECT_EQ(id, i);
    const std::string text = "file " + std::to_string(i);
    ASSERT_EQ(ISequentialFile_write(f.get(), text.data(), int32_t(text.size()), 1), 0);
  }
  Ref<ISequentialFile> h;
  ASSERT_EQ(IStorage_open_file(d.get(), "Header", "wb", h.out()), 0);
  ASSERT_EQ(ISequentialFile_write(h.get(), "hdr", 3, 1), 0);
  h.reset();
  // A writable directory finds names without regard to case: no new entry.
  ASSERT_EQ(IStorage_open_file(d.get(), "header", "a+b", h.out()), 0);
  ASSERT_EQ(ISequentialFile_write(h.get(), "!", 1, 1), 0);
  h.reset();
  EXPECT_EQ(names(d.get()), (std::vector<std::string>{"$0", "$1", "$2", "Header"}));
  int32_t bad = -1;
  Ref<ISequentialFile> f;
  EXPECT_EQ(IStorage_open_file_by_id(d.get(), &bad, "rb", f.out()), LE_INVALID_VALUE);
  bad = 5;
  EXPECT_EQ(IStorage_open_file_by_id(d.get(), &bad, "wb", f.out()), -1);
  ASSERT_EQ(IStorage_close(d.get()), 0);
  ASSERT_EQ(IStorage_close(c.get()), 0);

  Ref<IStorage> r;
  ASSERT_EQ(open("rb", &r), 0);
  ASSERT_EQ(IStorage_open_storage(r.get(), "Index", "rb", d.out()), 0);
  EXPECT_EQ(names(d.get()), (std::vector<std::string>{"$0", "$1", "$2", "Header"}));
  EXPECT_EQ(contents(d.get(), "Header"), "hdr!");
  EXPECT_EQ(contents(d.get(), "header"), "<failed>");  // a read directory of several entries matches exactly
  int32_t local = 1;
  ASSERT_EQ(IStorage_open_file_by_id(d.get(), &local, "rb", f.out()), 0);
  char text[6];
  ASSERT_EQ(ISequentialFile_read(f.get(), text, 6, 1), 0);
  EXPECT_EQ(std::string(text, 6), "file 1");
  int32_t make = STORAGE_FID_INVALID;
  EXPECT_EQ(IStorage_open_file_by_id(d.get(), &make, "wb", f.out()), -1);  // nothing is made in a read directory
  // The directory's own file holds its list: 4 entries, each name and container id.
  Ref<IStorageImpl> ci(addrfind::query<IStorageImpl>(r.get(), &IID_IStorageImpl));
  char name[64];
  int32_t type = 0;
  ASSERT_EQ(IStorageImpl_describe_file_by_id(ci.get(), 0, &type, name, sizeof name), 0);
  EXPECT_STREQ(name, "Index");
  EXPECT_EQ(type, FTBL_ENTRY_STORAGE);
}

TEST_F(SubStorageTest, ListBytesAndSingleEntryLookup) {
  Ref<IStorage> c;
  ASSERT_EQ(open("wb", &c), 0);
  Ref<IStorage> empty, one;
  ASSERT_EQ(IStorage_open_storage(c.get(), "Empty", "wb", empty.out()), 0);
  ASSERT_EQ(IStorage_open_storage(c.get(), "One", "wb", one.out()), 0);
  int32_t type = 0;
  FSIZE size = 0;
  char small[8];
  EXPECT_EQ(IStorage_get_first(empty.get(), &type, &size, small, sizeof small), LE_FINISHED);
  Ref<ISequentialFile> f;
  ASSERT_EQ(IStorage_open_file(one.get(), "LongerName", "wb", f.out()), 0);
  f.reset();
  ASSERT_EQ(IStorage_get_first(one.get(), &type, &size, small, sizeof small), 0);
  EXPECT_STREQ(small, "LongerN");
  EXPECT_EQ(IStorage_get_next(one.get(), &type, &size, small, 0), LE_INVALID_VALUE);
  EXPECT_EQ(IStorage_get_next(one.get(), nullptr, &size, small, sizeof small), LE_INVALID_POINTER);
  ASSERT_EQ(IStorage_close(empty.get()), 0);
  ASSERT_EQ(IStorage_close(one.get()), 0);
  ASSERT_EQ(IStorage_close(c.get()), 0);

  Ref<IStorage> r;
  ASSERT_EQ(open("rb", &r), 0);
  // Directories are container entries whose bytes are their list.
  FileStorage* fs = nullptr;
  ASSERT_EQ(FileStorage_from_IStorage(r.get(), &fs), 0);
  ASSERT_EQ(fs->ftbl->num_files, 3);
  EXPECT_EQ(fs->ftbl->ftbl[0].size, 4);           // "Empty": 00 00 00 00
  EXPECT_EQ(fs->ftbl->ftbl[1].size, 4 + 11 + 4);  // "One": count, "LongerName\0", container id 2
  ASSERT_EQ(IStorage_open_storage(r.get(), "One", "rb", one.out()), 0);
  // One entry: looked up by a case-blind scan, as a written directory is.
  ASSERT_EQ(IStorage_open_file(one.get(), "longername", "rb", f.out()), 0);
  f.reset();
  Ref<IStorage> closed_ro;
  ASSERT_EQ(IStorage_open_storage(r.get(), "Empty", "rb", closed_ro.out()), 0);
  EXPECT_EQ(IStorage_close(closed_ro.get()), 0);  // writes nothing
  EXPECT_EQ(IStorage_close(closed_ro.get()), 0);
}

// A directory closed while a file opened through it by id is still open: the file's close goes to the container.
TEST_F(SubStorageTest, DirectoryClosedBeforeItsFile) {
  Ref<IStorage> c;
  ASSERT_EQ(open("wb", &c), 0);
  Ref<IStorage> d;
  ASSERT_EQ(IStorage_open_storage(c.get(), "Dir", "wb", d.out()), 0);
  int32_t id = STORAGE_FID_INVALID;
  Ref<ISequentialFile> f;
  ASSERT_EQ(IStorage_open_file_by_id(d.get(), &id, "wb", f.out()), 0);
  SubFile* sf = nullptr;
  ASSERT_EQ(SubFile_from_ISequentialFile(f.get(), &sf), 0);
  const int32_t container_id = sf->id;
  ASSERT_EQ(IStorage_close(d.get()), 0);
  d.reset();
  ASSERT_EQ(ISequentialFile_write(f.get(), "late", 4, 1), 0);
  EXPECT_EQ(ISequentialFile_close(f.get()), 0);
  FileStorage* fs = nullptr;
  ASSERT_EQ(FileStorage_from_IStorage(c.get(), &fs), 0);
  EXPECT_FALSE(FTbl_is_open(fs->ftbl, container_id));
  EXPECT_EQ(fs->ftbl->ftbl[container_id].size, 4);
}

}  // namespace
