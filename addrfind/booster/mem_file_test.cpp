// mem_file_test.cpp: MemFile made by class id through the framework: growth by doubling and exact reservations,
// reads and seeks bounded by the content, direct access to the block, and close.
#include "booster/mem_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "af_test_support.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Ref;

// Drives one MemFile through its three interfaces and checks the results against the object's own
// fields. SetUp creates the file by class id and keeps the sequential, random-access and memory
// pointers next to the raw MemFile, so a test can write through one interface and look at the
// effect through another. Each test starts from a new, empty file. The expected numbers depend on
// the order of the writes and seeks before them, so inserting a step shifts the later ones.
class MemFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(create(CLSID_MemFile, IID_ISequentialFile, &file), 0);
    ASSERT_EQ(MemFile_from_ISequentialFile(file.get(), &mf), 0);
    raf.p = addrfind::query<IRandomAccessFile>(file.get(), &IID_IRandomAccessFile);
    mem.p = addrfind::query<IMemFile>(file.get(), &IID_IMemFile);
    ASSERT_NE(raf.get(), nullptr);
    ASSERT_NE(mem.get(), nullptr);
  }
  int write(size_t n, char fill = 'x') {
    // Pass n of at least 1: the data pointer of an empty vector may be null, which the write would
    // answer with LE_INVALID_POINTER.
    std::vector<char> bytes(n, fill);
    return ISequentialFile_write(file.get(), bytes.data(), static_cast<int32_t>(n), 1);
  }
  FSIZE pos() {
    // Starting at -1 keeps an output that was never written from passing as position 0.
    FSIZE p = -1;
    EXPECT_EQ(ISequentialFile_get_pos(file.get(), &p), 0);
    return p;
  }
  Ref<ISequentialFile> file;
  Ref<IRandomAccessFile> raf;
  Ref<IMemFile> mem;
  MemFile* mf = nullptr;
};

TEST_F(MemFileTest, FactoryAnswersItsInterfacesOnly) {
  Ref<IUnknown> other;
  // An interface the class does not offer gives -1 and leaves the output pointer null.
  EXPECT_EQ(LE_create_instance_from_lib("addrfind", &CLSID_MemFile, &IID_IACG, other.vout()), -1);
  EXPECT_EQ(other.get(), nullptr);
  // Another class's pointer is not a MemFile.
  MemFile* none = nullptr;
  // The pointer is this object's own sequential interface under another type, so the conversion
  // must reject a wrong interface even when the object behind it is a MemFile.
  EXPECT_EQ(MemFile_from_IRandomAccessFile(reinterpret_cast<IRandomAccessFile*>(file.get()), &none), -1);
  EXPECT_EQ(MemFile_from_IRandomAccessFile(raf.get(), nullptr), LE_INVALID_POINTER);
  // Going back from the memory interface must reach the same object that SetUp found through the
  // sequential one.
  EXPECT_EQ(MemFile_from_IMemFile(mem.get(), &none), 0);
  EXPECT_EQ(none, mf);
}

TEST_F(MemFileTest, NewFileIsEmpty) {
  FSIZE size = -1;
  int32_t capacity = -1;
  EXPECT_EQ(ISequentialFile_get_size(file.get(), &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(ISequentialFile_get_buf_size(file.get(), &capacity), 0);
  EXPECT_EQ(capacity, 0);
  EXPECT_EQ(pos(), 0);
  // A non-null start value makes the null check below prove that the call wrote the output.
  void* memory = reinterpret_cast<void*>(1);
  EXPECT_EQ(IMemFile_get_memory_ptr(mem.get(), &memory, &size), 0);
  EXPECT_EQ(memory, nullptr);
  unsigned char byte = 0;
  // One byte from an empty file is beyond the content, hence -1, while the null arguments below
  // get their own code.
  EXPECT_EQ(ISequentialFile_read(file.get(), &byte, 1, 1), -1);
  EXPECT_EQ(ISequentialFile_get_size(file.get(), nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(ISequentialFile_read(file.get(), nullptr, 1, 1), LE_INVALID_POINTER);
  EXPECT_EQ(IMemFile_get_memory_ptr(mem.get(), nullptr, &size), LE_INVALID_POINTER);
  EXPECT_EQ(IMemFile_get_memory_ptr(mem.get(), &memory, nullptr), LE_INVALID_POINTER);
}

TEST_F(MemFileTest, GrowsByDoublingOrExactly) {
  ASSERT_EQ(write(10), 0);
  EXPECT_EQ(mf->capacity, 10);
  // The end is 11, over the capacity of 10, so the block doubles to 20.
  ASSERT_EQ(write(1), 0);
  EXPECT_EQ(mf->capacity, 20);
  ASSERT_EQ(write(100), 0);  // at position 11: doubling (40) is short of 111
  EXPECT_EQ(mf->capacity, 111);
  EXPECT_EQ(mf->size, 111);
  EXPECT_EQ(pos(), 111);
}

TEST_F(MemFileTest, ReservationIsExactAndNeverShrinks) {
  // Reserving sets the capacity to exactly 100 and leaves the size at 0, since no content was
  // written.
  ASSERT_EQ(IMemFile_reserve_memory(mem.get(), 100), 0);
  EXPECT_EQ(mf->capacity, 100);
  EXPECT_EQ(mf->size, 0);
  ASSERT_EQ(write(10), 0);
  EXPECT_EQ(mf->capacity, 100);
  EXPECT_EQ(mf->size, 10);
  // 50 is below the present capacity of 100, so block and position stay as they are.
  ASSERT_EQ(IMemFile_reserve_memory(mem.get(), 50), 0);
  EXPECT_EQ(mf->capacity, 100);
  EXPECT_EQ(pos(), 10);
}

TEST_F(MemFileTest, OverwriteAndSeekWithinTheContent) {
  ASSERT_EQ(write(10, 'a'), 0);
  ASSERT_EQ(IRandomAccessFile_seek(raf.get(), 0, 0), 0);
  // Four bytes over the start of ten replace only those four; the remaining six keep their 'a'.
  ASSERT_EQ(write(4, 'b'), 0);
  EXPECT_EQ(mf->size, 10);
  EXPECT_EQ(pos(), 4);
  EXPECT_EQ(std::string(mf->buffer, 10), "bbbbaaaaaa");

  // The cases run in order and each starts where the last one ended, first at 4 with size 10. From
  // the end, 0 gives 10 and -3 gives 7; 1 would be 11 and is refused, so 7 stays, as it does for
  // -1 from the start. Then -2 from the position gives 5, and 6 more would be 11, refused.
  struct Case {
    FSIZE offset;
    int origin;
    int rc;
    FSIZE after;
  } cases[] = {{0, 2, 0, 10}, {-3, 2, 0, 7}, {1, 2, -1, 7}, {-1, 0, -1, 7}, {-2, 1, 0, 5}, {6, 1, -1, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(IRandomAccessFile_seek(raf.get(), c.offset, c.origin), c.rc) << c.offset << "," << c.origin;
    EXPECT_EQ(pos(), c.after) << c.offset << "," << c.origin;
  }
}

TEST_F(MemFileTest, ReadsAreWholeOrNothing) {
  ASSERT_EQ(write(10, 'z'), 0);
  ASSERT_EQ(IRandomAccessFile_seek(raf.get(), 8, 0), 0);
  char four[4] = {};
  // Two bytes are left at position 8, and four are asked for: neither they nor the position may
  // move.
  EXPECT_EQ(ISequentialFile_read(file.get(), four, 4, 1), -1);
  EXPECT_EQ(pos(), 8);
  EXPECT_EQ(error_codes(), std::vector<int>{});  // a short read is not recorded
  // Position 10 is the end of the content, a valid place to seek to but with nothing left to read.
  ASSERT_EQ(IRandomAccessFile_seek(raf.get(), 10, 0), 0);
  unsigned char byte = 0;
  EXPECT_EQ(ISequentialFile_read_byte(file.get(), &byte), -1);
  // size 3 x count 4 moves 12 bytes both ways
  ASSERT_EQ(IRandomAccessFile_seek(raf.get(), 0, 0), 0);
  // The array has 13 bytes with its terminator; only the first 12 are written and compared.
  const char twelve[] = "0123456789AB";
  ASSERT_EQ(ISequentialFile_write(file.get(), twelve, 3, 4), 0);
  EXPECT_EQ(pos(), 12);
  ASSERT_EQ(IRandomAccessFile_seek(raf.get(), 0, 0), 0);
  char back[12];
  ASSERT_EQ(ISequentialFile_read(file.get(), back, 3, 4), 0);
  EXPECT_EQ(std::memcmp(back, twelve, 12), 0);
  // A negative size has its own code, apart from the -1 of a read beyond the content.
  EXPECT_EQ(ISequentialFile_read(file.get(), back, -1, 4), LE_INVALID_VALUE);
}

TEST_F(MemFileTest, CloseLeavesAnEmptyFile) {
  ASSERT_EQ(write(10), 0);
  EXPECT_EQ(ISequentialFile_close(file.get()), 0);
  FSIZE size = -1;
  EXPECT_EQ(ISequentialFile_get_size(file.get(), &size), 0);
  EXPECT_EQ(size, 0);
  char c;
  EXPECT_EQ(ISequentialFile_read(file.get(), &c, 1, 1), -1);
  // A second close finds a null block and still answers 0.
  EXPECT_EQ(ISequentialFile_close(file.get()), 0);
  // The first write after close allocates again from capacity 0.
  ASSERT_EQ(write(3), 0);  // usable again
  EXPECT_EQ(mf->size, 3);
}

}  // namespace
