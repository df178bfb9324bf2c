// plain_file_test.cpp: PlainFile made by class id: whole-or-nothing reads, the size query that keeps the position,
// seeks from the end, a name longer than its field, and calls without an open file.
#include "booster/plain_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "af_test_support.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Ref;
using addrfind_test::TempDir;
using addrfind_test::write_file;

// Runs PlainFile against real files in a temporary folder. One test follows a single file from
// open through reads, size and position queries and seeks to the calls that must fail once it is
// closed. The other opens a path longer than the name field and shows that only the stored copy is
// cut. Results are compared with the bytes put on disk or with the file system itself.
class PlainFileTest : public EngineTest {
 protected:
  TempDir dir;
};

TEST_F(PlainFileTest, ReadsSizesAndSeeks) {
  std::string bytes;
  // The letters repeat every 26 bytes, so a read of 16 from a wrong offset shows up unless it is
  // off by a multiple of 26.
  for (int i = 0; i < 70; ++i) bytes += char('A' + i % 26);
  write_file(dir.file("f"), bytes);
  Ref<ISequentialFile> f;
  ASSERT_EQ(create(CLSID_PlainFile, IID_ISequentialFile, &f), 0);
  Ref<IRandomAccessFile> raf(addrfind::query<IRandomAccessFile>(f.get(), &IID_IRandomAccessFile));
  ASSERT_EQ(ISequentialFile_init(f.get(), dir.file("f").c_str(), "rb"), 0);
  char buffer[64];
  // 4 x 10 moves 40 of the 70 bytes.
  ASSERT_EQ(ISequentialFile_read(f.get(), buffer, 4, 10), 0);
  FSIZE pos = 0, size = 0;
  ASSERT_EQ(ISequentialFile_get_size(f.get(), &size), 0);
  EXPECT_EQ(size, 70);
  ASSERT_EQ(ISequentialFile_get_pos(f.get(), &pos), 0);
  EXPECT_EQ(pos, 40);                                           // the size query leaves the position
  EXPECT_EQ(ISequentialFile_read(f.get(), buffer, 4, 10), -1);  // 30 bytes left
  // Counting from the end makes this independent of where the failed read left the stream: 70 - 16
  // = 54, the offset compared below.
  ASSERT_EQ(IRandomAccessFile_seek(raf.get(), -16, 2), 0);
  ASSERT_EQ(ISequentialFile_read(f.get(), buffer, 16, 1), 0);
  EXPECT_EQ(std::string(buffer, 16), bytes.substr(54));
  int32_t buf = -1;
  EXPECT_EQ(ISequentialFile_get_buf_size(f.get(), &buf), 0);
  EXPECT_EQ(buf, 0);
  EXPECT_EQ(ISequentialFile_read(f.get(), nullptr, 1, 1), LE_INVALID_POINTER);
  EXPECT_EQ(ISequentialFile_close(f.get()), 0);
  // Closing twice is allowed; the calls after it find no handle and give -1.
  EXPECT_EQ(ISequentialFile_close(f.get()), 0);
  EXPECT_EQ(ISequentialFile_read(f.get(), buffer, 1, 1), -1);
  EXPECT_EQ(ISequentialFile_write(f.get(), buffer, 1, 1), -1);
  EXPECT_EQ(IRandomAccessFile_seek(raf.get(), 0, 0), -1);
  // Mode "rb" does not create a file, so a missing name fails.
  EXPECT_EQ(ISequentialFile_init(f.get(), dir.file("missing").c_str(), "rb"), -1);
}

TEST_F(PlainFileTest, LongNameIsKeptCutAndOpenedWhole) {
  // Folders of 250 characters each: the path is longer than the name field.
  std::string path = dir.path;
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) {
    // Length has to come from depth, since common file systems limit a single name to 255 bytes.
    // Six levels of 251 characters with the slash make 1506, and "/file" brings 5 more on top of
    // the temporary path.
    path += "/" + std::string(250, char('a' + i));
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    made.push_back(path);
  }
  path += "/file";
  ASSERT_GT(path.size(), 1500u);
  Ref<ISequentialFile> f;
  ASSERT_EQ(create(CLSID_PlainFile, IID_ISequentialFile, &f), 0);
  ASSERT_EQ(ISequentialFile_init(f.get(), path.c_str(), "wb"), 0);
  ASSERT_EQ(ISequentialFile_write(f.get(), "x", 1, 1), 0);
  PlainFile* pf = nullptr;
  ASSERT_EQ(PlainFile_from_ISequentialFile(f.get(), &pf), 0);
  // The field holds 1024 bytes with the terminator, so 1023 characters of the path remain.
  EXPECT_EQ(std::string(pf->name), path.substr(0, 1023));
  f.reset();
  struct stat st {};
  // Finding the file under its full path proves that the open did not use the cut name.
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  unlink(path.c_str());
  // Removed from the deepest up, because rmdir takes only empty folders.
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
}

}  // namespace
