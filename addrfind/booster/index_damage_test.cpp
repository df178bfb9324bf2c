// index_damage_test.cpp: index files as outside input: the byte form of a small index, a table of damaged trie,
// value and Header files that each answer a code (never a read outside a page, under AddressSanitizer), truncated
// containers, and a fuzz run of the reader over mutated index files within a bound of processor time.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "booster/booster.h"
#include "booster/file_storage.h"
#include "booster/sub_storage.h"
#include "index_fixture.h"

namespace {

using addrfind_test::IndexLayout;
using addrfind_test::IndexTest;
using addrfind_test::MemorySource;
using addrfind_test::read_file;
using addrfind_test::Ref;
using addrfind_test::SourceRow;
using addrfind_test::write_file;

std::string damage_le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return s;
}
int32_t le32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

class IndexFiles : public IndexTest {
 protected:
  // The bytes of file `local_id` of the index directory.
  std::string index_file(int32_t local_id) {
    Ref<ISequentialFile> f;
    if (IStorage_open_file_by_id(booster()->Metafile, &local_id, "rb", f.out()) != 0) return "<failed>";
    FSIZE size = 0;
    ISequentialFile_get_size(f.get(), &size);
    std::string out(static_cast<size_t>(size), '\0');
    if (size > 0 && ISequentialFile_read(f.get(), out.data(), static_cast<int32_t>(size), 1) != 0) return "<failed>";
    return out;
  }
  // Where file `local_id` of the index directory lies in the container file: its one segment's offset.
  int64_t file_offset(int32_t local_id) {
    FileStorage* fs = nullptr;
    EXPECT_EQ(FileStorage_from_IStorage(reader.get(), &fs), 0);
    SubStorage* sub = nullptr;
    EXPECT_EQ(SubStorage_from_IStorage(booster()->Metafile, &sub), 0);
    const auto* item = static_cast<FileItem*>(ListGet(sub->file_list, local_id));
    const FTblItem& e = fs->ftbl->ftbl[item->parent_fileid];
    EXPECT_EQ(e.start_segment, e.end_segment);  // the small index's files have one segment each
    return fs->ftbl->FAT[e.start_segment].offset;
  }
  Booster* booster() {
    Booster* b = nullptr;
    EXPECT_EQ(Booster_from_IBooster(index.get(), &b), 0);
    return b;
  }
};

TEST_F(IndexFiles, ByteFormOfASmallIndex) {
  MemorySource source(inst, {"ZIP", "STREET", "ID"}, false);
  source.rows = {{{"100", "A", "1"}, {}}, {{"100", "B", "2"}, {}}, {{"200", "A", "3"}, {}}};
  ASSERT_EQ(build(source, IndexLayout{{"streets.ZIP", "streets.STREET"}, "streets.ID"}), 0);
  ASSERT_EQ(load({"streets.ID"}), 0);
  RTPage* root = booster()->RootRTPage;
  const std::string trie = index_file(root->TrieFileId);
  ASSERT_EQ(trie.size(), 52u);
  // {PVal, Count, PElt}: 100 at 0 with sub-page 0, 200 at 4 with sub-page 1; the split nodes' Count is 0.
  EXPECT_EQ(trie.substr(0, 24), damage_le32(0) + damage_le32(0) + damage_le32(0) + damage_le32(4) + damage_le32(0) + damage_le32(1));
  EXPECT_EQ(trie.substr(24, 16), damage_le32(root->Sub[0].ValueFileId) + damage_le32(root->Sub[0].TrieFileId) +
                                     damage_le32(root->Sub[1].ValueFileId) + damage_le32(root->Sub[1].TrieFileId));
  EXPECT_EQ(trie.substr(40), damage_le32(2) + damage_le32(2) + damage_le32(root->ExtentFileId));
  EXPECT_EQ(index_file(root->ValueFileId), std::string("100\0"
                                                       "200\0",
                                                       8));
  // The first sub-page: its two tail records (in row order, each with no older record), then its node values.
  const std::string values = index_file(root->Sub[0].ValueFileId);
  EXPECT_EQ(values, damage_le32(-1) + std::string("1\0", 2) + damage_le32(-1) + std::string("2\0", 2) + std::string("A\0B\0", 4));
  const std::string sub_trie = index_file(root->Sub[0].TrieFileId);
  ASSERT_EQ(sub_trie.size(), 52u);
  EXPECT_EQ(sub_trie.substr(0, 36),
            damage_le32(12) + damage_le32(0) + damage_le32(0) + damage_le32(14) + damage_le32(0) + damage_le32(6) + damage_le32(2) + damage_le32(0) + damage_le32(-2));
  // No shape reached the page: its local origin stays unset.
  EXPECT_EQ(sub_trie.substr(36),
            std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
  EXPECT_EQ(search(""), (std::vector<std::string>{"1", "2", "3"}));
}

// Damage placed in the files of a built index: each is refused with a code.
TEST_F(IndexFiles, DamagedPagesAnswerCodes) {
  // Root page: ZIP (split nodes); sub-pages: NAME (inner nodes) and TYPE (leaves).
  MemorySource source(inst, {"ZIP", "NAME", "TYPE", "ID"}, false);
  for (int i = 0; i < 40; ++i)
    source.rows.push_back(
        {{std::to_string(100 + i % 4), "N" + std::to_string(i % 5), "T" + std::to_string(i % 3), std::to_string(i)},
         {}});
  ASSERT_EQ(build(source, IndexLayout{{"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID"}), 0);
  ASSERT_EQ(load({"streets.ID"}), 0);
  const std::string good = read_file(dir.file("c.lox"));
  RTPage* root = booster()->RootRTPage;
  const int32_t root_nodes = root->NodeCount, root_subs = root->SubCount;
  ASSERT_EQ(search("").size(), 40u);
  // Where the files lie, and what the first sub-page holds.
  const int64_t root_trie = file_offset(root->TrieFileId);
  const int32_t sub_trie_id = root->Sub[0].TrieFileId, sub_values_id = root->Sub[0].ValueFileId;
  const std::string sub_trie = index_file(sub_trie_id);
  const int64_t sub_trie_at = file_offset(sub_trie_id), sub_values_at = file_offset(sub_values_id);
  const int64_t sub_trailer = sub_trie_at + static_cast<int64_t>(sub_trie.size()) - 28;
  const int32_t sub_nodes = (static_cast<int32_t>(sub_trie.size()) - 28) / 12;
  const int32_t first_tail = le32_at(sub_trie, 8);  // PElt of the sub-page's first leaf (record 0)
  const int32_t sub_top = le32_at(sub_trie, sub_trie.size() - 28);
  const int64_t first_inner = sub_trie_at + 12 * (sub_nodes - sub_top);  // the top-level group comes last
  struct Case {
    const char* what;
    int64_t at;
    std::string bytes;
    bool at_load;  // refused when the index loads (the root page), else when a search reaches the page
  } cases[] = {
      {"root top-level count beyond its records", root_trie + 12 * root_nodes + 8 * root_subs, damage_le32(root_nodes + 1),
       true},
      {"root sub-page count beyond the file", root_trie + 12 * root_nodes + 8 * root_subs + 4, damage_le32(1 << 20), true},
      {"root node area not whole records", root_trie + 12 * root_nodes + 8 * root_subs + 4, damage_le32(root_subs + 1), true},
      {"split node's sub-page position", root_trie + 8, damage_le32(99), false},
      {"root node value offset beyond the value file", root_trie, damage_le32(1 << 24), false},
      {"sub-page top-level count", sub_trailer, damage_le32(sub_nodes + 5), false},
      {"leaf's tail offset beyond the value file", sub_trie_at + 8, damage_le32(1 << 24), false},
      {"leaf's tail offset negative but not -1", sub_trie_at + 8, damage_le32(-7), false},
      {"older tail record after the newer", sub_values_at + first_tail, damage_le32(first_tail + 4), false},
      {"inner node's child count beyond the page", first_inner + 4, damage_le32(0x7fffffff), false},
      {"inner node's first child beyond the page", first_inner + 8, damage_le32(sub_nodes), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = good;
    damaged.replace(static_cast<size_t>(c.at), c.bytes.size(), c.bytes);
    write_file(dir.file("d.lox"), damaged);
    const int loaded = load({"streets.ID"}, {}, "d.lox");
    if (c.at_load) {
      EXPECT_LT(loaded, 0);
      continue;
    }
    ASSERT_EQ(loaded, 0);
    const std::vector<std::string> rows = search("");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], '<');  // a code
  }
  // A container cut short anywhere is refused when it opens or when the index loads or searches.
  for (size_t cut : {good.size() / 2, good.size() - 9, size_t{4200}, size_t{100}}) {
    write_file(dir.file("d.lox"), good.substr(0, cut));
    if (load({"streets.ID"}, {}, "d.lox") != 0) continue;
    const std::vector<std::string> rows = search("");
    ASSERT_FALSE(rows.empty()) << cut;
    EXPECT_EQ(rows[0][0], '<') << cut;
  }
}

// Random damage anywhere in the container: every load and search ends, with rows or a code.
TEST_F(IndexFiles, FuzzedIndexFilesEndInRowsOrCodes) {
  MemorySource source(inst, {"ZIP", "NAME", "TYPE", "ID"}, true);
  std::mt19937 random(20240611);
  for (int i = 0; i < 120; ++i) {
    SourceRow r;
    r.values = {std::to_string(100 + i % 3), "N" + std::to_string(i % 7), "T" + std::to_string(i % 2),
                std::to_string(i)};
    const double x = i * 10.0, y = 5.0 * (i % 9);
    if (i % 11 != 3) r.line = {{x, y}, {x + 2, y + 1}};
    source.rows.push_back(r);
  }
  ASSERT_EQ(
      build(source, IndexLayout{{"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID, streets.SHAPE", "0, 1"}),
      0);
  const std::string good = read_file(dir.file("c.lox"));
  int refused = 0, answered = 0;
  const std::clock_t start = std::clock();
  for (int iteration = 0; iteration < 600; ++iteration) {
    // Processor time, not wall time, bounds the run.
    if (std::clock() - start > 20 * CLOCKS_PER_SEC) break;
    std::string mutated = good;
    const int kind = static_cast<int>(random() % 4);
    if (kind == 0) {
      mutated.resize(random() % mutated.size());
    } else {
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; ++i) {
        // Most damage goes to the index files after the container header.
        const size_t at = kind == 1 ? random() % mutated.size() : 4104 + random() % (mutated.size() - 4104);
        mutated[at] = static_cast<char>(kind == 3 ? mutated[at] ^ (1 << (random() % 8)) : random() % 256);
      }
    }
    write_file(dir.file("f.lox"), mutated);
    inst->error_count = 0;
    if (load({"streets.ID", "streets.SHAPE", "streets.NAME"}, {{"RuntimeMemoryLimit", "2000"}}, "f.lox") != 0) {
      ++refused;
      continue;
    }
    for (const char* where : {"", "streets.ZIP = '101'", "streets.NAME <> 'N3' OR streets.TYPE = 'T1'"}) {
      int rc = IQueryEngine_select(engine.get(), where);
      if (rc == 0) rc = IQueryEngine_execute(engine.get());
      int rows = 0;
      while (rc == 0 && (rc = IQueryEngine_fetch(engine.get())) == 0 && rows < 10000) {
        ++rows;
        void* value = nullptr;
        IQueryEngine_get_value(engine.get(), 1, &value);  // decodes the shape record
        char text[64];
        IQueryEngine_get_string_value(engine.get(), 2, text, sizeof text);
      }
      ASSERT_LT(rows, 10000);  // a search ends
      IQueryEngine_close(engine.get());
      (rc == LE_FINISHED ? answered : refused)++;
    }
  }
  // The mutations reach both outcomes.
  EXPECT_GT(refused, 20);
  EXPECT_GT(answered, 20);
}

}  // namespace
