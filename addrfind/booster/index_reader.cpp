// index_reader.cpp: loading an index (Header and root page), the run-time pages read whole and used in place, the
// page cache that unloads the least recently used sub-trees to stay within RuntimeMemoryLimit, and the checked
// access to stored nodes and their values (it calls the files' readers of index_files.cpp, never the other way).
#include <climits>
#include <cstring>

#include "booster/booster.h"
#include "booster/index_encoding.h"
#include "booster/sub_file.h"
#include "placecore/le_properties.h"

namespace {

int free_method(LRUNodeEx* node, int free_all, int requested, int* freed, int* remove);
const LRU_METHODS g_RTPage_LRUMethods = {free_method};

// Valid only while SubLRU is the first member of RTPage and Context the first member of SubLRU,
// because the list node's address is taken as the page's.
RTPage* page_of(LRUNodeEx* node) { return reinterpret_cast<RTPage*>(node); }

// Reads the page's value and trie files; on failure the page is left unloaded.
int page_load(RTPage* page, Booster* b, bool with_origin) {
  int rc = _Booster_read_page_subset(b, page->ValueFileId, &page->ValueMem, &page->ValueSize);
  int32_t top = 0, extent_id = -2, trie_size = 0;
  int32_t* pairs = nullptr;
  if (rc == 0) {
    // Size adds up the value bytes, the trie bytes and the Sub array; this sum is what the cache
    // is told the page costs.
    page->Size = page->ValueSize;
    rc = _Booster_load_trie_page(b, page->TrieFileId, &page->TrieMem, &top, &page->SubCount, &extent_id, &pairs,
                                 &page->NodeCount, &trie_size, with_origin ? page->LocalOrigin : nullptr);
  }
  if (rc == 0) {
    page->RootCount = top;
    // The page's top-level nodes lie at the end of its node array: with 100 nodes and 4 at the
    // top, they start at 96.
    page->RootFirst = page->NodeCount - top;
    page->ExtentFileId = extent_id;
    page->Size += trie_size;
    if (!with_origin) page->LocalOrigin[0] = page->LocalOrigin[1] = BOOSTER_ORIGIN_UNSET;
    if (page->SubCount > 0) {
      // Zeroed memory matters: a null TrieMem marks each sub-page as not loaded, and until its
      // first use it holds just its two file ids.
      page->Sub = static_cast<RTPage*>(std::calloc(static_cast<size_t>(page->SubCount), sizeof(RTPage)));
      if (page->Sub == nullptr) {
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc(Sub)");
      } else {
        for (int32_t i = 0; i < page->SubCount; ++i) {
          // The ids come in pairs, value file then trie file, so sub-page 3 takes entries 6 and 7.
          page->Sub[i].ValueFileId = pairs[2 * i];
          page->Sub[i].TrieFileId = pairs[2 * i + 1];
        }
        page->Size += page->SubCount * static_cast<int32_t>(sizeof(RTPage));
      }
    }
  }
  // The page's own file ids are untouched and TrieMem is null again, so a later visit can retry
  // the load.
  if (rc != 0) {
    std::free(page->ValueMem);
    std::free(page->TrieMem);
    std::free(page->Sub);
    page->ValueMem = page->TrieMem = nullptr;
    page->Sub = nullptr;
    page->SubCount = page->NodeCount = page->RootCount = page->RootFirst = 0;
    page->Size = 0;
  }
  return rc;
}

// An unloaded page keeps its file ids; its list starts empty again.
void reset_list(LRU* lru) {
  // A head linked to itself is the empty list, which free_method tests for.
  lru->head.next = lru->head.previous = &lru->head;
  lru->Context.Size = 0;
}

// Frees within the page's own list first; then, when the page may go and more is wanted, the page goes with
// whatever it still holds (everything it accounted is reported freed).
int free_method(LRUNodeEx* node, int free_all, int requested, int* freed, int* remove) {
  RTPage* page = page_of(node);
  *freed = 0;
  *remove = 0;
  if (page->SubLRU.head.next != &page->SubLRU.head) {
    int rc = LRU_free_up_unused(&page->SubLRU, free_all, requested, freed);
    if (rc != 0) return rc;
  }
  // Example: 1000 bytes are wanted, the sub-trees gave 600 and the page still accounts for 500. It
  // goes as well, and 1100 is reported.
  if (free_all && *freed < requested) {
    *freed += page->SubLRU.Context.Size;
    // The accounted size had to be read before this call, which resets it to 0. The RTPage itself
    // stays in its parent's Sub array, ready to be loaded again.
    _RTPage_done(page);
    *remove = 1;
  }
  return 0;
}

}  // namespace

// Nodes are read in place from the trie file's bytes. An unloaded page or an index out of range
// gives null, which callers must test.
const TrieNode* RTPage_node(const RTPage* page, int32_t i) {
  if (page->TrieMem == nullptr || i < 0 || i >= page->NodeCount) return nullptr;
  return reinterpret_cast<const TrieNode*>(page->TrieMem) + i;
}

// The texts of a node lie one after another from PVal: at 10, "AB" and "C" give pointers to 10 and
// 13. They point into ValueMem and die when the page is unloaded.
int RTPage_node_values(const RTPage* page, const TrieNode* node, int32_t num_columns, const char** values) {
  const int32_t at = trie_int(node->PVal);
  if (at < 0 || at >= page->ValueSize) return LE_FAIL(-1, "PVal within the value file");
  const char* end = page->ValueMem + page->ValueSize;
  const char* p = page->ValueMem + at;
  for (int32_t c = 0; c < num_columns; ++c) {
    if (p >= end) return LE_FAIL(-1, "node values within the value file");
    values[c] = p;
    p += std::strlen(p) + 1;  // the NUL after the page's memory ends every text
  }
  return 0;
}

void _RTPage_done(RTPage* page) {
  std::free(page->TrieMem);
  std::free(page->ValueMem);
  page->TrieMem = page->ValueMem = nullptr;
  // Sub-pages are emptied before the array that holds them is freed. For one never loaded this
  // frees nothing.
  for (int32_t i = 0; i < page->SubCount && page->Sub != nullptr; ++i) _RTPage_done(&page->Sub[i]);
  std::free(page->Sub);
  std::free(page->SubExtents);
  page->Sub = nullptr;
  page->SubExtents = nullptr;
  page->SubCount = page->NodeCount = 0;
  page->Size = 0;
  // The list's nodes were inside the Sub array just freed, so the links must not survive it.
  reset_list(&page->SubLRU);
}

void _RTPage_free(RTPage* page) {
  if (page == nullptr) return;
  _RTPage_done(page);
  // Only for a page allocated on its own, such as the root; a sub-page is part of its parent's
  // array and must not be passed here.
  std::free(page);
}

// Call this before using a sub-page's nodes: it loads the page on first use or after an unload,
// and otherwise just marks it as recently used.
int _RTPage_check_load(RTPage* page, Booster* b, const TrieLevel* split_level, RTPage* parent) {
  if (page->TrieMem != nullptr) {
    LRU_promote(&parent->SubLRU, &page->SubLRU.Context);
    return 0;
  }
  // A split on page level 0 leads to pages of level 1, which must still be below NumPageLevels.
  const int32_t next_level = split_level->page_level + 1;
  if (next_level < 0 || next_level >= b->NumPageLevels) return LE_FAIL(-1, "page level below the split");
  // Only pages of the last level are read with a local origin, the one the shapes in their tail
  // records are decoded with.
  int rc = page_load(page, b, b->PageLevels[next_level].is_last != 0);
  if (rc != 0) return rc;
  page->ParentPage = parent;
  rc = LRU_init_as_child(&page->SubLRU, &parent->SubLRU, &g_RTPage_LRUMethods);
  if (rc == 0) rc = LRUNodeEx_notify(&page->SubLRU.Context, page->Size);
  return rc != 0 ? LE_FAIL_CALL(rc, "LRUNodeEx_notify(page, Size)") : 0;
}

int _RTPage_check_load_extents(RTPage* page, IStorage* metafile) {
  if (page->SubExtents != nullptr) return 0;
  int32_t id = page->ExtentFileId;
  // A page whose trie file names no extent file keeps a negative id, such as the initial -2.
  if (id < 0) return LE_FAIL(-1, "page has an extent file");
  ISequentialFile* f = nullptr;
  int rc = IStorage_open_file_by_id(metafile, &id, "rb", &f);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_file_by_id(Metafile, &ExtentFileId, \"rb\", &file)");
  int32_t size = 0;
  rc = _ISequentialFile_get_size(f, &size);
  // Each envelope takes 32 bytes: 3 sub-pages need 96, and a file of 95 gives 2 and is refused. A
  // longer file is accepted.
  if (rc == 0 && size / 32 < page->SubCount) rc = LE_FAIL(-1, "an envelope per sub-page");
  if (rc == 0) {
    page->SubExtents =
        static_cast<LE_ENVELOPE*>(std::calloc(static_cast<size_t>(page->SubCount) + 1, sizeof(LE_ENVELOPE)));
    if (page->SubExtents == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc(SubExtents)");
  }
  // Envelope i belongs to sub-page i; the search uses one position for both arrays.
  for (int32_t i = 0; rc == 0 && i < page->SubCount; ++i) rc = _read_envelope(f, &page->SubExtents[i]);
  if (rc != 0) {
    // What was read is dropped: the next need reads the file again.
    std::free(page->SubExtents);
    page->SubExtents = nullptr;
  }
  addrfind::release(f);
  return rc;
}

int Booster_load(Booster* b, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, IStorage* storage,
                 const char* name) {
  // From the allocation of the root on, a failed load also leaves RootRTPage set, so the same
  // object cannot be loaded a second time.
  if (b->RootRTPage != nullptr || b->Metafile != nullptr) return LE_FAIL(-1, "index not loaded yet");
  if (storage == nullptr || name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "storage && name");
  b->RootRTPage = static_cast<RTPage*>(std::calloc(1, sizeof(RTPage)));
  if (b->RootRTPage == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(RootRTPage)");
  b->runtime_memory_limit = BOOSTER_RUNTIME_MEMORY_LIMIT;
  int rc = LE_get_single_long_property(count, properties, "RuntimeMemoryLimit", &b->runtime_memory_limit);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_single_long_property(RuntimeMemoryLimit)");
  // Zero or a negative limit means practically no limit.
  if (b->runtime_memory_limit < 1) b->runtime_memory_limit = INT_MAX;
  rc = IStorage_open_storage(storage, name, "rb", &b->Metafile);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_storage(storage, name, \"rb\", &Metafile)");
  b->LeInstance = instance;
  b->Name = strdup(name);
  if (b->Name == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(name)");
  // The header must come first, as loading the root page depends on PageLevels.
  rc = _Booster_read_header(b);
  if (rc == 0) rc = _Booster_prepare_shape_column(b);
  if (rc != 0) return rc;
  RTPage* root = b->RootRTPage;
  // The root starts the cache instead of joining a list, and its own Size is never reported, so
  // the limit applies to the sub-pages below it.
  rc = LRU_init(&root->SubLRU, b->runtime_memory_limit, &g_RTPage_LRUMethods);
  if (rc == 0) rc = page_load(root, b, b->PageLevels[0].is_last != 0);
  if (rc != 0) return rc;
  // The root is its own parent, so ParentPage is not null for it either.
  root->ParentPage = root;
  return 0;
}
