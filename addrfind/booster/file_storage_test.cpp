// file_storage_test.cpp: FileStorage made by class id over files of the test's own folder: the byte form of a new
// container and of chained header chunks, segments placed and chained through the FAT, entries by name and id with
// the file table's refusals, SubFile buffering, and a new container that replaces the old file only at a
// successful close.
#include "booster/file_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "af_test_support.h"
#include "booster/index_encoding.h"
#include "booster/plain_file.h"
#include "booster/sub_file.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::read_file;
using addrfind_test::Ref;
using addrfind_test::TempDir;
using addrfind_test::write_file;

std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(uint32_t(v) >> (8 * i));
  return s;
}
std::string le64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(uint64_t(v) >> (8 * i));
  return s;
}

class FileStorageTest : public EngineTest {
 protected:
  // A container over dir's file `name`, opened with mode; its IStorage in *storage.
  int open(const std::string& name, const char* mode, Ref<IStorage>* storage) {
    Ref<IStorageImpl> impl;
    int rc = create(CLSID_FileStorage, IID_IStorageImpl, &impl);
    if (rc != 0) return rc;
    rc = IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file(name).c_str(), mode);
    if (rc != 0) return rc;
    storage->p = addrfind::query<IStorage>(impl.get(), &IID_IStorage);
    return 0;
  }
  FileStorage* object(IStorage* storage) {
    FileStorage* fs = nullptr;
    EXPECT_EQ(FileStorage_from_IStorage(storage, &fs), 0);
    return fs;
  }
  IStorageImpl* impl(IStorage* storage) { return addrfind::interface_of<IStorageImpl, 1>(object(storage)); }
  // The bytes of a container being written, as its file holds them once the C library's buffer is flushed.
  std::string on_disk(IStorage* storage) {
    PlainFile* plain = nullptr;
    EXPECT_EQ(PlainFile_from_ISequentialFile(object(storage)->parent, &plain), 0);
    EXPECT_EQ(PlainFile_sync(plain), 0);
    return read_file(object(storage)->temp_path);
  }
  static std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + size_t(seed)) & 0xFF);
    return s;
  }
  static int write(ISequentialFile* f, const std::string& s) {
    return ISequentialFile_write(f, s.data(), static_cast<int32_t>(s.size()), 1);
  }
  static std::string read(ISequentialFile* f, size_t n) {
    std::string s(n, '\0');
    return ISequentialFile_read(f, s.data(), static_cast<int32_t>(n), 1) == 0 ? s : "<failed>";
  }
  // The bytes of a new container "c.lox" holding the entries given (name, bytes), written in that order.
  std::string container_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    Ref<IStorage> s;
    EXPECT_EQ(open("c.lox", "wb", &s), 0);
    for (const auto& [name, content] : entries) {
      Ref<ISequentialFile> f;
      EXPECT_EQ(IStorage_open_file(s.get(), name.c_str(), "wb", f.out()), 0);
      EXPECT_EQ(write(f.get(), content), 0);
    }
    EXPECT_EQ(IStorage_close(s.get()), 0);
    return read_file(dir.file("c.lox"));
  }
  TempDir dir;
};

TEST_F(FileStorageTest, NewContainerIsOneHeaderChunk) {
  Ref<IStorage> s;
  ASSERT_EQ(open("c.lox", "wb", &s), 0);
  ASSERT_EQ(IStorage_close(s.get()), 0);
  const std::string file = read_file(dir.file("c.lox"));
  const std::string header("\0\0\0\0\0\x40\0\0\0\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF", 20);
  EXPECT_TRUE(file == header + std::string(4076, '\0') + le64(-1));
  EXPECT_EQ(dir.files(), std::vector<std::string>{"c.lox"});  // no working file left

  Ref<IStorage> r;
  ASSERT_EQ(open("c.lox", "rb", &r), 0);
  int32_t type = -1;
  FSIZE size = -1;
  char name[64];
  EXPECT_EQ(IStorage_get_first(r.get(), &type, &size, name, sizeof name), LE_FINISHED);
  EXPECT_EQ(object(r.get())->ftbl->segment_size, 16384);
}

TEST_F(FileStorageTest, InitRefusals) {
  Ref<IStorage> s;
  EXPECT_EQ(open("c.lox", "r+b", &s), -1);
  EXPECT_EQ(open("c.lox", "a+b", &s), -1);
  EXPECT_EQ(open("missing.lox", "rb", &s), -1);
  Ref<IStorageImpl> impl, other;
  ASSERT_EQ(create(CLSID_FileStorage, IID_IStorageImpl, &impl), 0);
  ASSERT_EQ(create(CLSID_FileStorage, IID_IStorageImpl, &other), 0);
  EXPECT_EQ(IStorageImpl_init(impl.get(), nullptr, other.get(), nullptr, dir.file("x").c_str(), "wb"),
            LE_INVALID_VALUE);
  EXPECT_TRUE(dir.files().empty());
}

TEST_F(FileStorageTest, ChainedHeaderChunks) {
  Ref<IStorage> s;
  ASSERT_EQ(open("c.lox", "wb", &s), 0);
  IStorageImpl* im = impl(s.get());
  const std::string big = bytes(5000, 1);
  ASSERT_EQ(IStorageImpl_update_header(im, big.data(), 5000), 0);
  std::string file = on_disk(s.get());
  ASSERT_EQ(file.size(), 4112u + 4104u);
  EXPECT_TRUE(file.substr(0, 4096) == big.substr(0, 4096));
  EXPECT_EQ(file.substr(4096, 8), le64(4104 + 8));  // the file's size then, plus 8
  EXPECT_TRUE(file.substr(4112, 904) == big.substr(4096));
  EXPECT_TRUE(file.substr(4112 + 904, 4096 - 904) == std::string(4096 - 904, '\0'));
  EXPECT_EQ(file.substr(4112 + 4096), le64(-1));
  // The same header again reuses both chunks.
  ASSERT_EQ(IStorageImpl_update_header(im, big.data(), 5000), 0);
  EXPECT_TRUE(on_disk(s.get()) == file);
  // A shorter one ends the chain after the first chunk.
  ASSERT_EQ(IStorageImpl_update_header(im, big.data(), 100), 0);
  file = on_disk(s.get());
  EXPECT_EQ(file.substr(4096, 8), le64(-1));
  Ref<ISequentialFile> h;
  ASSERT_EQ(IStorageImpl_get_header(im, h.out()), 0);
  Ref<IRandomAccessFile> hr(addrfind::query<IRandomAccessFile>(h.get(), &IID_IRandomAccessFile));
  ASSERT_EQ(IRandomAccessFile_seek(hr.get(), 0, 0), 0);
  EXPECT_TRUE(read(h.get(), 100) == big.substr(0, 100));
}

TEST_F(FileStorageTest, SegmentsAreChainedInWriteOrder) {
  Ref<IStorage> s;
  ASSERT_EQ(open("c.lox", "wb", &s), 0);
  const std::string data = bytes(40000, 2);
  Ref<ISequentialFile> f;
  ASSERT_EQ(IStorage_open_file(s.get(), "Data", "wb", f.out()), 0);
  // One call of 40000 bytes hands two full segments to the storage; the rest stays buffered.
  ASSERT_EQ(write(f.get(), data), 0);
  FTbl* t = object(s.get())->ftbl;
  EXPECT_EQ(t->num_segments, 2);
  FSIZE size = 0;
  ASSERT_EQ(ISequentialFile_get_size(f.get(), &size), 0);
  EXPECT_EQ(size, 40000);
  ASSERT_EQ(ISequentialFile_close(f.get()), 0);
  ASSERT_EQ(t->num_segments, 3);
  const int64_t offsets[] = {4104, 4104 + 16384, 4104 + 2 * 16384};
  const int32_t sizes[] = {16384, 16384, 7232};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t->FAT[i].offset, offsets[i]);
    EXPECT_EQ(t->FAT[i].size, sizes[i]);
    EXPECT_EQ(t->FAT[i].next_segment, i < 2 ? i + 1 : -1);
  }
  EXPECT_EQ(ISequentialFile_close(f.get()), 0);  // a second close does nothing
  ASSERT_EQ(IStorage_close(s.get()), 0);

  Ref<IStorage> r;
  ASSERT_EQ(open("c.lox", "rb", &r), 0);
  ASSERT_EQ(IStorage_open_file(r.get(), "Data", "rb", f.out()), 0);
  EXPECT_TRUE(read(f.get(), 40000) == data);  // one read_all
  char c;
  EXPECT_NE(ISequentialFile_read(f.get(), &c, 1, 1), 0);
  ASSERT_EQ(IStorage_open_file(r.get(), "Data", "rb", f.out()), 0);
  EXPECT_EQ(read(f.get(), 10), data.substr(0, 10));
  EXPECT_TRUE(read(f.get(), 20000) == data.substr(10, 20000));
  EXPECT_TRUE(read(f.get(), 19990) == data.substr(20010));
}

TEST_F(FileStorageTest, SegmentReadsAndWritesAtTheirLimits) {
  Ref<IStorage> s;
  ASSERT_EQ(open("c.lox", "wb", &s), 0);
  IStorageImpl* im = impl(s.get());
  Ref<ISequentialFile> empty, one;
  int32_t empty_id = STORAGE_FID_INVALID, one_id = STORAGE_FID_INVALID;
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &empty_id, "wb", empty.out()), 0);
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &one_id, "wb", one.out()), 0);
  ASSERT_EQ(write(one.get(), "abc"), 0);
  empty.reset();
  one.reset();
  Ref<IStorage> r;
  ASSERT_EQ(IStorage_close(s.get()), 0);
  ASSERT_EQ(open("c.lox", "rb", &r), 0);
  im = impl(r.get());
  ASSERT_EQ(IStorage_open_file_by_id(r.get(), &empty_id, "rb", empty.out()), 0);
  int32_t length = -7;
  char buffer[16384];
  EXPECT_EQ(IStorageImpl_read_segment(im, empty_id, &length, buffer), 0);
  EXPECT_EQ(length, -7);  // nothing read, nothing written
  ASSERT_EQ(IStorage_open_file_by_id(r.get(), &one_id, "rb", one.out()), 0);
  EXPECT_EQ(IStorageImpl_read_segment(im, one_id, &length, buffer), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(IStorageImpl_read_segment(im, one_id, &length, buffer), -1);  // past the last segment
  EXPECT_EQ(IStorageImpl_read_segment(im, one_id, nullptr, buffer), LE_INVALID_POINTER);

  Ref<IStorage> w;
  ASSERT_EQ(open("d.lox", "wb", &w), 0);
  int32_t id = STORAGE_FID_INVALID;
  Ref<ISequentialFile> f;
  ASSERT_EQ(IStorage_open_file_by_id(w.get(), &id, "wb", f.out()), 0);
  std::string big(16385, 'x');
  EXPECT_EQ(IStorageImpl_write_segment(impl(w.get()), id, big.data(), 16385), -1);
}

TEST_F(FileStorageTest, EntriesByNameAndId) {
  Ref<IStorage> s;
  ASSERT_EQ(open("c.lox", "wb", &s), 0);
  Ref<ISequentialFile> f;
  EXPECT_EQ(IStorage_open_file(s.get(), std::string(255, 'n').c_str(), "wb", f.out()), 0);
  EXPECT_EQ(IStorage_open_file(s.get(), std::string(256, 'n').c_str(), "wb", f.out()), -1);
  EXPECT_EQ(IStorage_open_file(s.get(), std::string(1024, 'n').c_str(), "wb", f.out()), LE_INVALID_VALUE);
  EXPECT_EQ(IStorage_open_file(s.get(), "/etc/passwd", "rb", f.out()), LE_INVALID_VALUE);
  EXPECT_EQ(IStorage_open_file(s.get(), "absent", "rb", f.out()), FILE_STORAGE_NOT_FOUND);
  EXPECT_EQ(f.get(), nullptr);
  ASSERT_EQ(IStorage_open_file(s.get(), "Data", "wb", f.out()), 0);
  Ref<IStorage> sub;
  EXPECT_EQ(IStorage_open_storage(s.get(), "Data", "wb", sub.out()), FILE_STORAGE_WRONG_KIND);
  Ref<ISequentialFile> again;
  EXPECT_EQ(IStorage_open_file(s.get(), "Data", "wb", again.out()), -1);  // open already
  f.reset();
  ASSERT_EQ(IStorage_open_file(s.get(), "Data", "wb", again.out()), 0);
  again.reset();
  EXPECT_EQ(IStorageImpl_close_by_id(impl(s.get()), 1), FTBL_NOT_OPEN);
  // Entries 0 and 1 exist; three more make five, then anonymous ones by their id.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(IStorage_open_file(s.get(), ("F" + std::to_string(i)).c_str(), "wb", f.out()), 0);
  f.reset();
  int32_t id = STORAGE_FID_INVALID;
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &id, "wb", f.out()), 0);
  EXPECT_EQ(id, 5);
  id = -1;
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &id, "wb", f.out()), 0);
  EXPECT_EQ(id, 6);
  f.reset();
  id = STORAGE_FID_INVALID;
  EXPECT_EQ(IStorage_open_file_by_id(s.get(), &id, "rb", f.out()), -1);
  id = 99;
  EXPECT_EQ(IStorage_open_file_by_id(s.get(), &id, "wb", f.out()), -1);
  id = 1;
  EXPECT_EQ(IStorage_open_file_by_id(s.get(), &id, "w+b", f.out()), -1);
  char name[300];
  int32_t type = 0;
  ASSERT_EQ(IStorageImpl_describe_file_by_id(impl(s.get()), 5, &type, name, sizeof name), 0);
  EXPECT_STREQ(name, "$5");
  ASSERT_EQ(IStorageImpl_describe_file_by_id(impl(s.get()), 6, &type, name, sizeof name), 0);
  EXPECT_STREQ(name, ".6");  // hidden, but described when asked by id
  EXPECT_EQ(type, FTBL_ENTRY_FILE);
  ASSERT_EQ(IStorage_close(s.get()), 0);

  // Enumeration skips the hidden entry; a read table of two or more entries finds names through its index.
  Ref<IStorage> r;
  ASSERT_EQ(open("c.lox", "rb", &r), 0);
  std::vector<std::string> names;
  FSIZE size = 0;
  for (int rc = IStorage_get_first(r.get(), &type, &size, name, sizeof name); rc == 0;
       rc = IStorage_get_next(r.get(), &type, &size, name, sizeof name))
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{std::string(255, 'n'), "Data", "F0", "F1", "F2", "$5"}));
  EXPECT_EQ(IStorage_open_file(r.get(), ".6", "rb", f.out()), FILE_STORAGE_NOT_FOUND);
  ASSERT_EQ(IStorage_open_file(r.get(), "F1", "rb", f.out()), 0);
  EXPECT_EQ(IStorage_open_file(r.get(), "F1", "wb", again.out()), -1);  // nothing is written into a read container
}

TEST_F(FileStorageTest, RewrittenEntriesGiveBackTheirTail) {
  Ref<IStorage> s;
  ASSERT_EQ(open("c.lox", "wb", &s), 0);
  FTbl* t = object(s.get())->ftbl;
  Ref<ISequentialFile> f;
  int32_t id = STORAGE_FID_INVALID;
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &id, "wb", f.out()), 0);
  ASSERT_EQ(write(f.get(), bytes(16384, 3)), 0);
  f.reset();
  EXPECT_EQ(t->FAT[0].offset, 4104);
  EXPECT_EQ(t->ftbl[id].start_segment, 0);
  EXPECT_EQ(t->ftbl[id].end_segment, 0);
  // Rewritten with 100 bytes: the first 100 of its segment; the other 16284 go to the free list.
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &id, "wb", f.out()), 0);
  EXPECT_EQ(t->ftbl[id].size, 0);
  EXPECT_EQ(t->ftbl[id].curr_seg, 0);
  const std::string short_text = bytes(100, 4);
  ASSERT_EQ(write(f.get(), short_text), 0);
  f.reset();
  EXPECT_EQ(t->FAT[0].size, 100);
  EXPECT_EQ(t->FAT[0].next_segment, -1);
  ASSERT_EQ(t->free_segments_list, 1);
  EXPECT_EQ(t->FAT[1].offset, 4104 + 100);
  EXPECT_EQ(t->FAT[1].size, 16284);
  // A new entry's first write meets the free item: it takes 50 bytes of it, the rest stays free.
  int32_t other = STORAGE_FID_INVALID;
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &other, "wb", f.out()), 0);
  ASSERT_EQ(write(f.get(), bytes(50, 5)), 0);
  f.reset();
  EXPECT_EQ(t->ftbl[other].start_segment, 1);
  EXPECT_EQ(t->FAT[1].size, 50);
  EXPECT_EQ(t->free_segments_list, 2);
  EXPECT_EQ(t->FAT[2].size, 16234);
  // Appending continues after the last segment.
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &id, "a+b", f.out()), 0);
  FSIZE pos = 0;
  ASSERT_EQ(ISequentialFile_get_pos(f.get(), &pos), 0);
  EXPECT_EQ(pos, 100);
  ASSERT_EQ(write(f.get(), "tail"), 0);
  f.reset();
  ASSERT_EQ(IStorage_close(s.get()), 0);
  Ref<IStorage> r;
  ASSERT_EQ(open("c.lox", "rb", &r), 0);
  ASSERT_EQ(IStorage_open_file_by_id(r.get(), &id, "rb", f.out()), 0);
  EXPECT_EQ(read(f.get(), 104), short_text + "tail");
  ASSERT_EQ(IStorage_open_file_by_id(r.get(), &other, "rb", f.out()), 0);
  EXPECT_EQ(read(f.get(), 50), bytes(50, 5));
}

TEST_F(FileStorageTest, SubFileBuffersOneSegment) {
  Ref<IStorage> s;
  ASSERT_EQ(open("c.lox", "wb", &s), 0);
  FTbl* t = object(s.get())->ftbl;
  Ref<ISequentialFile> f;
  int32_t id = STORAGE_FID_INVALID;
  ASSERT_EQ(IStorage_open_file_by_id(s.get(), &id, "wb", f.out()), 0);
  int32_t buf = -1;
  ASSERT_EQ(ISequentialFile_get_buf_size(f.get(), &buf), 0);
  EXPECT_EQ(buf, 0);
  ASSERT_EQ(ISequentialFile_flush(f.get()), 0);  // nothing buffered: nothing written, no size stored
  EXPECT_EQ(t->num_segments, 0);
  char c = 0;
  EXPECT_EQ(ISequentialFile_read(f.get(), &c, 1, 1), -1);
  ASSERT_EQ(write(f.get(), std::string(500, 'q')), 0);
  ASSERT_EQ(ISequentialFile_get_buf_size(f.get(), &buf), 0);
  EXPECT_EQ(buf, 16384);
  EXPECT_EQ(t->ftbl[id].size, 0);  // not handed on yet
  // Reclaiming the buffer writes a 500-byte segment and counts the whole buffer as freed.
  Ref<ILRUNodeClient> lru(addrfind::query<ILRUNodeClient>(f.get(), &IID_ILRUNodeClient));
  int32_t freed = 0;
  ASSERT_EQ(ILRUNodeClient_free_memory(lru.get(), 1, &freed), 0);
  EXPECT_EQ(freed, 16384);
  EXPECT_EQ(t->num_segments, 1);
  EXPECT_EQ(t->FAT[0].size, 500);
  EXPECT_EQ(t->ftbl[id].size, 500);
  ASSERT_EQ(ISequentialFile_get_buf_size(f.get(), &buf), 0);
  EXPECT_EQ(buf, 0);
  ASSERT_EQ(write(f.get(), "x"), 0);  // a new buffer
  ASSERT_EQ(ISequentialFile_get_buf_size(f.get(), &buf), 0);
  EXPECT_EQ(buf, 16384);
  lru.reset();
  f.reset();  // the last release flushes and closes
  EXPECT_EQ(t->ftbl[id].size, 501);
  EXPECT_FALSE(FTbl_is_open(t, id));
  ASSERT_EQ(IStorage_close(s.get()), 0);

  Ref<IStorage> r;
  ASSERT_EQ(open("c.lox", "rb", &r), 0);
  ASSERT_EQ(IStorage_open_file_by_id(r.get(), &id, "rb", f.out()), 0);
  ASSERT_EQ(ISequentialFile_get_buf_size(f.get(), &buf), 0);
  EXPECT_EQ(buf, 501);  // a read buffer is never larger than the file
  EXPECT_EQ(write(f.get(), "no"), -1);
  EXPECT_EQ(read(f.get(), 10), std::string(10, 'q'));
  EXPECT_EQ(read(f.get(), 491), std::string(490, 'q') + "x");
}

TEST_F(FileStorageTest, NewContainerReplacesTheOldOnlyAtItsClose) {
  const std::string path = dir.file("c.lox");
  {
    Ref<IStorage> s;
    ASSERT_EQ(open("c.lox", "wb", &s), 0);
    Ref<ISequentialFile> f;
    ASSERT_EQ(IStorage_open_file(s.get(), "Old", "wb", f.out()), 0);
    ASSERT_EQ(write(f.get(), "old"), 0);
    f.reset();
    ASSERT_EQ(IStorage_close(s.get()), 0);
  }
  const std::string old = read_file(path);
  {
    // Abandoned: released without a close.
    Ref<IStorage> s;
    ASSERT_EQ(open("c.lox", "wb", &s), 0);
    EXPECT_EQ(read_file(path), old);
    Ref<ISequentialFile> f;
    ASSERT_EQ(IStorage_open_file(s.get(), "New", "wb", f.out()), 0);
    ASSERT_EQ(write(f.get(), std::string(20000, 'n')), 0);
  }
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"c.lox"});
  {
    Ref<IStorage> s;
    ASSERT_EQ(open("c.lox", "wb", &s), 0);
    Ref<ISequentialFile> f;
    ASSERT_EQ(IStorage_open_file(s.get(), "New", "wb", f.out()), 0);
    ASSERT_EQ(write(f.get(), "new"), 0);
    f.reset();
    ASSERT_EQ(IStorage_close(s.get()), 0);
  }
  Ref<IStorage> r;
  ASSERT_EQ(open("c.lox", "rb", &r), 0);
  Ref<ISequentialFile> f;
  EXPECT_EQ(IStorage_open_file(r.get(), "Old", "rb", f.out()), FILE_STORAGE_NOT_FOUND);
  ASSERT_EQ(IStorage_open_file(r.get(), "New", "rb", f.out()), 0);
  EXPECT_EQ(read(f.get(), 3), "new");
  EXPECT_EQ(dir.files(), std::vector<std::string>{"c.lox"});
}

// Stored headers that lie: each is refused with a code when the container is opened.
TEST_F(FileStorageTest, DamagedHeadersAreRefused) {
  const std::string good = container_of({{"Data", bytes(20000, 6)}});
  // Layout: version, segment size, files, segments (16 bytes); the item: size (int64) at 16, start at 24, end at
  // 28, "Data\0" at 32, kind at 37; free list at 41; FAT records from 45 (next, offset int64, size).
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
  } cases[] = {{"segment size 0", 4, le32(0)},
               {"file count beyond the header", 8, le32(0x7fffffff)},
               {"negative file count", 8, le32(-1)},
               {"segment count beyond the header", 12, le32(0x100000)},
               {"entry size of 2^31 - 1", 16, le64(0x7fffffff)},
               {"negative entry size", 16, le64(-1)},
               {"chain start outside the FAT", 24, le32(9)},
               {"free list outside the FAT", 41, le32(5)},
               {"FAT next outside the FAT", 45, le32(7)},
               {"FAT segment larger than the segment size", 57, le32(16385)},
               {"first chunk's chain beyond the file", 4096, le64(1LL << 24)},
               {"first chunk chained to itself", 4096, le64(0)}};
  for (const Case& c : cases) {
    std::string damaged = good;
    damaged.replace(c.at, c.bytes.size(), c.bytes);
    write_file(dir.file("d.lox"), damaged);
    Ref<IStorage> r;
    EXPECT_NE(open("d.lox", "rb", &r), 0) << c.what;
  }
}

// An entry's stored size is what a reader sizes its memory by: an entry is opened for reading only when its chain
// lies within the file and holds that size, so a lying header costs a code, never an allocation of its claim.
TEST_F(FileStorageTest, EntriesClaimingMoreThanTheirSegmentsHoldAreRefusedBeforeAnyRead) {
  const std::string good = container_of({{"Data", bytes(20000, 6)}, {"Other", bytes(100, 7)}});
  // Layout: the two items from 16 ("Data": size at 16; "Other" from 41), the free list at 67, FAT records from 71
  // (Data's first segment: offset at 75, size at 83).
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
  } cases[] = {{"size of 2 GB with 20000 bytes stored", 16, le64(2000000000)},
               {"size one byte beyond its segments", 16, le64(20001)},
               {"first segment 16 bytes instead of 16384", 83, le32(16)},
               {"segment beyond the end of the file", 75, le64(1LL << 40)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = good;
    damaged.replace(c.at, c.bytes.size(), c.bytes);
    write_file(dir.file("d.lox"), damaged);
    Ref<IStorage> r;
    ASSERT_EQ(open("d.lox", "rb", &r), 0);
    Ref<ISequentialFile> f;
    EXPECT_EQ(IStorage_open_file(r.get(), "Data", "rb", f.out()), -1);
    EXPECT_EQ(f.get(), nullptr);
    ASSERT_EQ(IStorage_open_file(r.get(), "Other", "rb", f.out()), 0);  // the other entry still reads
    EXPECT_TRUE(read(f.get(), 100) == bytes(100, 7));
  }
}

}  // namespace
