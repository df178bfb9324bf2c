// build_pages.cpp: the page store of an index build: pages whose node, value and sub-page pools and open value file
// are accounted in a tree of LRU lists under BuildMemoryLimit; the least recently grown pages are saved to their
// trie, value and extent files and let go, and read back when a later row reaches them; at the end every page is
// saved.
#include <climits>
#include <cstring>
#include <vector>

#include "booster/booster.h"
#include "booster/file_table.h"
#include "booster/index_encoding.h"
#include "booster/sub_file.h"

namespace {

int page_free_method(LRUNodeEx* node, int may_drop, int requested, int* freed, int* removed);
const LRU_METHODS g_Page_LRUMethods = {page_free_method};

// The cast holds only because SubLRU is the first member of Page and its union puts the LRU and
// the LRUNodeEx at the same address. A member placed before it would break every list callback.
Page* page_of(LRUNodeEx* node) { return reinterpret_cast<Page*>(node); }
LRUNodeEx* node_of(Page* p) { return &p->SubLRU.node; }
bool last_level(const Page* p) { return p->Context->is_last != 0; }
Booster* index_of(const Page* p) { return p->Context->booster; }
// Context points into the booster's TrieLevel array, so the pointer difference is the level
// number: a page level that starts at TrieLevel + 2 gives 2.
int first_trie_level(const Booster* b, const Page* p) {
  return static_cast<int>(p->Context->first_trie_level - b->TrieLevel);
}

void empty_list(Page* p) {
  // A page of the last level has only a list entry and no list head, so the lru side of the union
  // must not be written for it.
  if (last_level(p)) return;
  p->SubLRU.lru.head.next = p->SubLRU.lru.head.previous = &p->SubLRU.lru.head;
}

// Lets a file go without accounting: the caller counts what the page held.
void release_file(ISequentialFile** file) {
  if (*file == nullptr) return;
  ILRUNodeClient* client = addrfind::query<ILRUNodeClient>(*file, &IID_ILRUNodeClient);
  if (client != nullptr) {
    // The file is detached from the page's list entry before it is released, so that letting it go
    // does not change a size the caller counts itself.
    ILRUNodeClient_set_lru_info(client, nullptr);
    addrfind::release(client);
  }
  addrfind::release(*file);
}

// Gives back a page's memory: pools and files; its sub-page records go with the Sub pool.
void free_memory(Page* p) {
  for (MemoryPool** pool : {&p->TrieMem, &p->ValueMem, &p->Sub}) {
    if (*pool == nullptr) continue;
    // Detaching first keeps the freeing out of the accounting. The entry's Size is therefore
    // unchanged afterwards, and page_drop sets it to zero itself.
    MemoryPool_set_lru_node(*pool, nullptr);
    MemoryPool_free(*pool);
    *pool = nullptr;
  }
  release_file(&p->ValueFile);
  release_file(&p->TrieFile);
  // The list linked records that lay in the Sub pool freed above, so its head is pointed back at
  // itself before anyone walks it.
  empty_list(p);
}

int save_page(Booster* b, int level, Page* page);

// Saves a page and everything below it and lets their memory go. *freed: all the page accounted.
int page_drop(Page* page, int* freed) {
  *freed = 0;
  // A null TrieMem marks a page that is already saved out; its files are complete and it has
  // nothing to give back.
  if (page->TrieMem == nullptr) return 0;
  Booster* b = index_of(page);
  // The size is read before saving, since writing and closing the files can change what the entry
  // accounts.
  const int before = node_of(page)->Size;
  const int subs = MemoryArray_get_size(page->Sub);
  // Sub-pages go first because their records live in this page's Sub pool: once free_memory
  // releases that pool, their own pools and files could no longer be reached. Their file ids
  // remain in the records, where save_page reads them for the parent's trie file.
  for (int i = 0; i < subs; ++i) {
    Page* sub = Page_sub(page, i);
    int dropped = 0;
    int rc = page_drop(sub, &dropped);
    if (rc != 0) return rc;
  }
  int rc = save_page(b, first_trie_level(b, page), page);
  // On failure the memory is kept, since the nodes may exist nowhere else.
  if (rc != 0) return rc;
  free_memory(page);
  node_of(page)->Size = 0;
  *freed = before;
  return 0;
}

int page_free_method(LRUNodeEx* node, int may_drop, int requested, int* freed, int* removed) {
  Page* page = page_of(node);
  *freed = 0;
  *removed = 0;
  // Sub-pages are asked first, so that a page near the root stays while its descendants can cover
  // the request.
  if (!last_level(page) && page->SubLRU.lru.head.next != &page->SubLRU.lru.head) {
    int rc = LRU_free_up_unused(&page->SubLRU.lru, may_drop, requested, freed);
    if (rc != 0) return rc;
  }
  // The page itself goes only when its sub-pages gave too little. With 100 bytes requested and 60
  // freed below, it is dropped and its own Size is added to the 60; with 100 freed below, it
  // stays.
  if (may_drop && *freed < requested) {
    int dropped = 0;
    int rc = page_drop(page, &dropped);
    if (rc != 0) return rc;
    *freed += dropped;
    *removed = 1;
  }
  return 0;
}

int open_value_file(Page* page, IStorage* storage, const char* mode) {
  // The id is passed by address, so a page that still has STORAGE_FID_INVALID can receive its new
  // id here. The parent later writes that id into its own trie file.
  int rc = IStorage_open_file_by_id(storage, &page->value_file_id, mode, &page->ValueFile);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_file_by_id(storage, &value_file_id, mode, &ValueFile)");
  // Linking the file to the page's entry makes the file's memory count as part of the page. A file
  // without this interface is simply not accounted.
  ILRUNodeClient* client = addrfind::query<ILRUNodeClient>(page->ValueFile, &IID_ILRUNodeClient);
  if (client != nullptr) {
    ILRUNodeClient_set_lru_info(client, node_of(page));
    addrfind::release(client);
  }
  return 0;
}

void put_int(unsigned char* p, int32_t v) {
  // The lowest byte goes first, so 258 becomes 02 01 00 00. The unsigned cast makes the shifts
  // well defined for the -1 that marks an absent link.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i));
}

// Writes the sibling list below parent (children first, group by group) and sets parent->D to the record number
// of its first child; *count = the number of children.
int save_subtrie(Booster* b, BuildNode* parent, int32_t* count, int level, Page* page) {
  std::vector<int32_t> children;
  const int nodes = MemoryArray_get_size(page->TrieMem);
  for (int32_t c = parent->D; c >= 0; c = Page_node(page, c)->Next) {
    // A sibling list cannot hold more entries than the page has nodes, so a longer one must loop
    // back on itself.
    if (static_cast<int>(children.size()) > nodes) return LE_FAIL(-1, "sibling list without a cycle");
    children.push_back(c);
  }
  std::vector<int32_t> counts(children.size(), 0);
  const TrieLevel& L = b->TrieLevel[level];
  const bool leaf = level == b->NumTrieLevels - 1;
  // Everything below the siblings is written before them, because each sibling's record needs the
  // final record number of its first child. Below a split level the children are sub-pages: counts
  // stays 0 and D remains the sub-page position.
  if (!leaf) {
    for (size_t j = 0; j < children.size(); ++j) {
      BuildNode* child = Page_node(page, children[j]);
      int rc = L.split ? save_page(b, level + 1, Page_sub(page, child->D))
                       : save_subtrie(b, child, &counts[j], level + 1, page);
      if (rc != 0) return rc;
    }
  }
  int32_t trie_size = 0;
  int rc = _ISequentialFile_get_size(page->TrieFile, &trie_size);
  if (rc != 0) return rc;
  // The records already in the file give the number of the next one: 36 bytes of 12 each make this
  // group start at record 3. From here D is a record number instead of a node index, so the nodes
  // in memory no longer form a tree that can be extended.
  parent->D = trie_size / BOOSTER_NODE_BYTES;
  *count = static_cast<int32_t>(children.size());
  ISequentialFile* values = nullptr;
  rc = _Page_get_value_file(page, b->Metafile, &values);
  for (size_t j = 0; rc == 0 && j < children.size(); ++j) {
    BuildNode* child = Page_node(page, children[j]);
    int32_t pval = 0;
    // The current end of the value file is where this node's values will begin. Tail records were
    // appended earlier, so the first record written marks the end of the tail region, and
    // _Page_reload depends on that.
    rc = _ISequentialFile_get_size(values, &pval);
    if (rc != 0) break;
    unsigned char record[BOOSTER_NODE_BYTES];
    put_int(record, pval);
    put_int(record + 4, !leaf && !L.split ? counts[j] : 0);
    // D means the first child's record, the sub-page position or the newest tail offset, depending
    // on the level. For a top node A with children x and y, the records are x as 0, y as 1, and A
    // as 2 with count 2 and D 0.
    put_int(record + 8, child->D);
    rc = ISequentialFile_write(page->TrieFile, record, BOOSTER_NODE_BYTES, 1);
    if (rc == 0) rc = ISequentialFile_write(values, child->Value, child->value_length, 1);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "write a node record and its values");
  }
  addrfind::release(values);
  return rc;
}

int save_page(Booster* b, int level, Page* page) {
  // Page_sub gives null for a node whose sub-page position lies outside the Sub array.
  if (page == nullptr) return LE_FAIL(-1, "sub-page of the node");
  // A sub-page dropped earlier is already in its files, so a save of the whole trie passes over it
  // and uses only its ids and envelope.
  if (page->TrieMem == nullptr) return 0;
  int rc = IStorage_open_file_by_id(b->Metafile, &page->trie_file_id, "wb", &page->TrieFile);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_file_by_id(Metafile, &trie_file_id, \"wb\", &TrieFile)");
  int32_t top = 0;
  // The top-level group is written last, after everything below it. It therefore occupies the
  // final records, which is how _Page_reload finds it from the two counts alone.
  rc = save_subtrie(b, &page->Root, &top, level, page);
  if (rc == 0) page->TopLevelCount = top;
  const int subs = MemoryArray_get_size(page->Sub);
  if (rc == 0 && last_level(page)) {
    page->extent_file_id = STORAGE_FID_INVALID;
  } else if (rc == 0) {
    ISequentialFile* extents = nullptr;
    rc = IStorage_open_file_by_id(b->Metafile, &page->extent_file_id, "wb", &extents);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorage_open_file_by_id(Metafile, &extent_file_id, \"wb\", &extents)");
    // Id pairs and envelopes are written in the order of the Sub array, because split nodes refer
    // to a sub-page by its position there. The ids are settled by now, since save_subtrie has
    // saved the sub-pages below its nodes.
    for (int i = 0; rc == 0 && i < subs; ++i) {
      Page* sub = Page_sub(page, i);
      unsigned char pair[8];
      put_int(pair, sub->value_file_id);
      put_int(pair + 4, sub->trie_file_id);
      rc = ISequentialFile_write(page->TrieFile, pair, 8, 1);
      if (rc == 0) rc = _write_envelope(extents, &sub->Extent);
    }
    if (extents != nullptr) {
      const int closed = ISequentialFile_close(extents);
      if (rc == 0 && closed != 0) rc = LE_FAIL_CALL(closed, "ISequentialFile_close(extents)");
      addrfind::release(extents);
    }
  }
  // The trailer has 12 bytes, or 28 on the last page level with the two 64-bit origin values.
  // Order and widths must match what _Booster_load_trie_page reads.
  if (rc == 0) rc = _write_long(page->TrieFile, page->TopLevelCount);
  if (rc == 0) rc = _write_long(page->TrieFile, last_level(page) ? 0 : subs);
  if (rc == 0) rc = _write_long(page->TrieFile, page->extent_file_id);
  if (rc == 0 && last_level(page)) rc = _write_int64(page->TrieFile, page->LocalOrigin[0]);
  if (rc == 0 && last_level(page)) rc = _write_int64(page->TrieFile, page->LocalOrigin[1]);
  if (rc != 0) rc = LE_FAIL_CALL(rc, "write the page's trie file");
  // A saved page takes no more values or tails: both files are handed to the container now.
  for (ISequentialFile** file : {&page->TrieFile, &page->ValueFile}) {
    if (*file == nullptr) continue;
    // Both files are closed even after an earlier error, and the first error is the one reported.
    const int closed = ISequentialFile_close(*file);
    if (rc == 0 && closed != 0) rc = LE_FAIL_CALL(closed, "ISequentialFile_close(page file)");
    release_file(file);
  }
  return rc;
}

// A record of a sub-page that is saved out: its file ids and envelope, nothing in memory.
void saved_out(Page* sub, PageLevel* level, int32_t value_file_id, int32_t trie_file_id, const LE_ENVELOPE& extent) {
  *sub = Page{};
  // The page level must be set even for a record with nothing in memory, because freeing and
  // reloading both consult it.
  sub->Context = level;
  sub->value_file_id = value_file_id;
  sub->trie_file_id = trie_file_id;
  sub->extent_file_id = STORAGE_FID_INVALID;
  sub->Extent = extent;
  // The origin is unknown until the page is reloaded, when it comes from the trailer of its own
  // trie file.
  sub->LocalOrigin[0] = sub->LocalOrigin[1] = BOOSTER_ORIGIN_UNSET;
  sub->Root.D = sub->Root.Next = -1;
}

// Rebuilds the nodes of a saved page from its records, depth first from the top-level group.
int rebuild_nodes(Booster* b, Page* page, const char* records, int32_t count, int32_t first, int level,
                  const char* values, int32_t values_size, int32_t tail_size, int32_t nodes, int depth) {
  // Child links come from a file and could lead back to an ancestor; the depth limit ends such a
  // recursion.
  if (depth > b->NumTrieLevels) return LE_FAIL(-1, "records nested within the page's levels");
  const TrieLevel& L = b->TrieLevel[level];
  const int page_last = first_trie_level(b, page) + page->Context->num_trie_levels - 1;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t r = first + i;
    if (r < 0 || r >= nodes) return LE_FAIL(-1, "record within the page");
    const auto* rec = reinterpret_cast<const unsigned char*>(records + BOOSTER_NODE_BYTES * r);
    // PVal counts from the start of the value file, but the pool holds only the part after the
    // tails. With 40 bytes of tails, a PVal of 52 becomes offset 12.
    const int32_t pval = trie_int(rec) - tail_size, children = trie_int(rec + 4), pelt = trie_int(rec + 8);
    // With no values loaded, values_size is 0 and every record fails here, so a null values
    // pointer is never read.
    if (pval < 0 || pval >= values_size) return LE_FAIL(-1, "node values within the value file");
    BuildNode* n = Page_node(page, r);
    n->Value = const_cast<char*>(values) + pval;
    const char* p = n->Value;
    for (int32_t c = 0; c < L.num_columns; ++c) {
      // The bound is tested before each text; a last text without its own terminator ends at the
      // NUL that _Page_reload puts after the pool copy.
      if (p >= values + values_size) return LE_FAIL(-1, "node values within the value file");
      p += std::strlen(p) + 1;
    }
    // The length includes the terminators, as save_subtrie writes it back: the texts AB and C take
    // 5 bytes.
    n->value_length = static_cast<int32_t>(p - n->Value);
    // Node i was created for record i, so a child record number serves directly as a node index.
    // On the page's last trie level the value is a sub-page position or tail offset and is kept
    // unchanged.
    n->D = pelt;
    // Siblings were written as one unbroken group, so the next sibling is the next record.
    n->Next = i + 1 < count ? r + 1 : -1;
    if (level < page_last) {
      int rc =
          rebuild_nodes(b, page, records, children, pelt, level + 1, values, values_size, tail_size, nodes, depth + 1);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace

Page* Page_sub(Page* page, int32_t i) {
  if (page->Sub == nullptr || i < 0 || i >= MemoryArray_get_size(page->Sub)) return nullptr;
  return static_cast<Page*>(MemoryArray_elt(page->Sub, i));
}

// The page must be in memory: a saved-out page has no TrieMem until _Page_reload has run.
BuildNode* Page_node(Page* page, int32_t i) { return static_cast<BuildNode*>(MemoryArray_elt(page->TrieMem, i)); }

int _Page_init(Page* page, Booster* b, LRU* owner, PageLevel* level, int32_t value_file_id, int32_t trie_file_id) {
  if (page == nullptr) return LE_FAIL(LE_INVALID_POINTER, "page != NULL");
  // The generation survives the wipe and moves on by one, so a LastRecordNode kept from before can
  // be told from one that points into the new memory. It is read from the old contents, so a fresh
  // record must come zeroed.
  const int32_t generation = page->generation;
  *page = Page{};
  page->generation = generation + 1;
  page->Context = level;
  page->Root.D = page->Root.Next = -1;
  page->value_file_id = value_file_id;
  page->trie_file_id = trie_file_id;
  page->extent_file_id = STORAGE_FID_INVALID;
  init_extent_envelope(&page->Extent);
  page->LocalOrigin[0] = page->LocalOrigin[1] = BOOSTER_ORIGIN_UNSET;
  int rc = 0;
  // Pages of the last level get a plain list entry, and other pages a list of their own under
  // their owner. The build limit is set only on a root that has sub-pages below it.
  if (level->is_last) {
    rc = LRUNodeEx_init(&page->SubLRU.node, owner);
  } else if (owner != nullptr) {
    rc = LRU_init_as_child(&page->SubLRU.lru, owner, &g_Page_LRUMethods);
  } else {
    rc = LRU_init(&page->SubLRU.lru, b->build_memory_limit, &g_Page_LRUMethods);
  }
  if (rc == 0) rc = MemoryArray_create(&page->TrieMem, sizeof(BuildNode), 256 * sizeof(BuildNode));
  if (rc == 0) rc = MemoryPool_create(&page->ValueMem, 4096);
  if (rc == 0) rc = MemoryArray_create(&page->Sub, sizeof(Page), 16 * sizeof(Page));
  if (rc != 0) {
    // Pools that were not created are still null from the wipe, so free_memory can clean up after
    // a failure at any of the three steps.
    free_memory(page);
    return LE_FAIL_CALL(rc, "the page's pools");
  }
  for (MemoryPool* pool : {page->TrieMem, page->ValueMem, page->Sub}) MemoryPool_set_lru_node(pool, node_of(page));
  return 0;
}

int _Page_create(Page** page, Booster* b, LRU* owner, PageLevel* level) {
  if (page == nullptr) return LE_FAIL(LE_INVALID_POINTER, "page != NULL");
  *page = static_cast<Page*>(std::calloc(1, sizeof(Page)));
  if (*page == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(Page)");
  // Invalid ids mean that the page has no files yet; they are assigned when the files are first
  // opened.
  int rc = _Page_init(*page, b, owner, level, STORAGE_FID_INVALID, STORAGE_FID_INVALID);
  if (rc != 0) {
    std::free(*page);
    *page = nullptr;
  }
  return rc;
}

int _Page_get_value_file(Page* page, IStorage* storage, ISequentialFile** file) {
  *file = nullptr;
  if (page->ValueFile == nullptr) {
    // The file is opened on first use, in append mode, so that tail records already in it stay in
    // front of what is added.
    int rc = open_value_file(page, storage, "a+b");
    if (rc != 0) return rc;
  }
  // The caller receives a reference of its own and must release it; the page keeps the other until
  // it is saved or freed.
  ISequentialFile_add_ref(page->ValueFile);
  *file = page->ValueFile;
  return 0;
}

int _Page_reload(Page* page, Booster* b, LRU* owner) {
  // The envelope is stored with the parent, not in the page's own files, so it has to be carried
  // across _Page_init, which resets it.
  const LE_ENVELOPE extent = page->Extent;
  int rc = _Page_init(page, b, owner, page->Context, page->value_file_id, page->trie_file_id);
  if (rc != 0) return rc;
  page->Extent = extent;
  char* records = nullptr;
  char* file = nullptr;
  int32_t top = 0, subs = 0, extent_id = -2, nodes = 0, trie_size = 0, value_size = 0;
  int32_t* pairs = nullptr;
  rc = _Booster_load_trie_page(b, page->trie_file_id, &records, &top, &subs, &extent_id, &pairs, &nodes, &trie_size,
                               last_level(page) ? page->LocalOrigin : nullptr);
  if (rc == 0) rc = _Booster_read_page_subset(b, page->value_file_id, &file, &value_size);
  int32_t tail_size = value_size;
  if (rc == 0 && nodes > 0) {
    // Record 0 was written first, so its PVal is where the node values begin. Without nodes the
    // whole value file counts as tails.
    tail_size = trie_int(reinterpret_cast<const unsigned char*>(records));
    if (tail_size < 0 || tail_size > value_size) rc = LE_FAIL(-1, "tail region within the value file");
  }
  char* values = nullptr;
  if (rc == 0 && value_size > tail_size) {
    void* memory = nullptr;
    rc = MemoryPool_new_no_align(page->ValueMem, value_size - tail_size + 1, &memory);
    if (rc == 0) {
      values = static_cast<char*>(memory);
      std::memcpy(values, file + tail_size, static_cast<size_t>(value_size - tail_size));
      values[value_size - tail_size] = 0;
    }
  }
  // The tail records go back into the value file; the node values are written again at the next save.
  if (rc == 0) rc = open_value_file(page, b->Metafile, "wb");
  // The tails land at offset 0 again, so the tail offsets held by the leaves stay valid. Opening
  // with wb discards the old contents, which is why the file was read into memory beforehand.
  if (rc == 0 && tail_size > 0) rc = ISequentialFile_write(page->ValueFile, file, tail_size, 1);
  // All nodes are created before any is filled, which makes record numbers and node indexes equal.
  for (int32_t i = 0; rc == 0 && i < nodes; ++i) {
    void* element = nullptr;
    int index = 0;
    rc = MemoryArray_new_elt(page->TrieMem, &element, &index);
  }
  if (rc == 0 && top > 0) {
    // The top-level group ends the records: with 3 nodes and 1 of them at the top, it starts at
    // record 2.
    rc = rebuild_nodes(b, page, records, top, nodes - top, first_trie_level(b, page), values, value_size - tail_size,
                       tail_size, nodes, 0);
    page->Root.D = nodes - top;
  }
  if (rc == 0 && !last_level(page) && subs > 0) {
    ISequentialFile* extents = nullptr;
    int32_t id = extent_id;
    rc = IStorage_open_file_by_id(b->Metafile, &id, "rb", &extents);
    PageLevel* next = page->Context + 1;
    for (int32_t i = 0; rc == 0 && i < subs; ++i) {
      LE_ENVELOPE e{};
      rc = _read_envelope(extents, &e);
      void* element = nullptr;
      int index = 0;
      if (rc == 0) rc = MemoryArray_new_elt(page->Sub, &element, &index);
      // Sub-pages come back only as saved-out records and stay on disk until a row reaches them.
      if (rc == 0) saved_out(static_cast<Page*>(element), next, pairs[2 * i], pairs[2 * i + 1], e);
    }
    addrfind::release(extents);
  }
  // The id pairs lie inside this buffer, so it can be freed only after the sub-page records are
  // filled.
  std::free(records);
  std::free(file);
  return rc != 0 ? LE_FAIL_CALL(rc, "_Page_reload(page)") : 0;
}

int _Booster_save_trie(Booster* b) {
  Page* root = b->RootPage;
  if (root == nullptr) return 0;
  // Nothing is let go while the pages are saved.
  if (!last_level(root)) root->SubLRU.lru.freeing = 1;
  return save_page(b, 0, root);
}

void _Page_done(Page* page) {
  if (page == nullptr) return;
  const int subs = page->Sub != nullptr ? MemoryArray_get_size(page->Sub) : 0;
  // Sub-pages are released before free_memory takes away the Sub pool that holds their records.
  // Nothing is saved here, so unsaved nodes are lost.
  for (int i = 0; i < subs; ++i) _Page_done(Page_sub(page, i));
  free_memory(page);
}

// Meant for the root page, which was allocated alone; a sub-page is an element of its parent's
// pool and must only go through _Page_done.
void _Page_free(Page* page) {
  _Page_done(page);
  std::free(page);
}
