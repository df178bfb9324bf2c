// memory_pool.cpp: MemoryPool, pages handed out piece by piece and released all at once (their size reported to an
// LRU node when one is set), and MemoryArray, fixed-size elements addressed by index in such pages.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "placecore/le_memory.h"

namespace {

// Hands out pieces of zeroed pages by moving next_free through the current page, opening another
// page when a request does not fit. Pages sit in a list in the order they were opened and are
// released together, so a piece keeps its address until the pool is emptied or freed. memory_used
// counts whole pages, not requested bytes, and changes are passed to the LRU node if one is set. A
// memory array is the same pool with ObjSize set, which lets an index be turned into a page and an
// offset.
struct Page {
  char* memory;
  int size;
};

void free_page(void* element, int) {
  auto* p = static_cast<Page*>(element);
  std::free(p->memory);
  std::free(p);
}

// Pages must already be gone, since this only forgets them. Clearing element_count makes array
// indexes start at 0 again; page_size, ObjSize and the LRU node stay.
void reset(MemoryPool* pool) {
  pool->page_start = nullptr;
  pool->current_page_size = pool->page_size;
  // One byte past a page of the page size: the first request opens a page.
  pool->next_free = reinterpret_cast<char*>(static_cast<uintptr_t>(pool->page_size) + 1);
  pool->memory_used = 0;
  pool->element_count = 0;
}

// A request may end exactly at the page end: with 4096 bytes and offset 4092, size 4 fits and size
// 5 does not.
bool fits(const MemoryPool* pool, int size) {
  if (pool->page_start == nullptr) return false;
  return pool->next_free + size <= pool->page_start + pool->current_page_size;
}

int new_page(MemoryPool* pool, int request) {
  // An oversized request gets a page of exactly its size, which it fills, so the following nonzero
  // request opens another page. The unused tail of the previous page is not revisited.
  const int size = request > pool->page_size ? request : pool->page_size;
  auto* page = static_cast<Page*>(std::malloc(sizeof(Page)));
  char* memory = page != nullptr ? static_cast<char*>(std::calloc(1, static_cast<size_t>(size))) : nullptr;
  // A nonzero result from ListAdd still counts as success if the page is the last element, because
  // freeing it here would leave the list with a dangling pointer.
  if (memory == nullptr || (ListAdd(pool->pages, page) != 0 && ListGet(pool->pages, pool->pages->count - 1) != page)) {
    std::free(memory);
    std::free(page);
    return LE_FAIL(LE_OUT_OF_MEMORY, "_MemoryPool_new_page");
  }
  page->memory = memory;
  page->size = size;
  pool->memory_used += size;
  if (pool->lru_node != nullptr) LRUNodeEx_notify(pool->lru_node, size);
  pool->page_start = memory;
  pool->current_page_size = size;
  pool->next_free = memory;
  return 0;
}

}  // namespace

extern "C" {

int MemoryPool_create(MemoryPool** pool, int page_size) {
  if (pool == nullptr) return LE_FAIL(LE_INVALID_POINTER, "pool != NULL");
  *pool = nullptr;
  if (page_size <= 0) return LE_FAIL(LE_INVALID_VALUE, "page_size > 0");
  auto* p = static_cast<MemoryPool*>(std::calloc(1, sizeof(MemoryPool)));
  if (p == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(MemoryPool)");
  p->pages = ListBasicNew(free_page, nullptr);
  if (p->pages == nullptr) {
    std::free(p);
    return LE_FAIL(LE_OUT_OF_MEMORY, "ListBasicNew(pages)");
  }
  p->page_size = page_size;
  reset(p);
  *pool = p;
  return 0;
}

int MemoryPool_new_no_align(MemoryPool* pool, int size, void** memory) {
  if (memory == nullptr) return LE_FAIL(LE_INVALID_POINTER, "memory != NULL");
  *memory = nullptr;
  if (pool == nullptr || size < 0) return LE_FAIL(LE_INVALID_VALUE, "pool != NULL && size >= 0");
  if (!fits(pool, size)) {
    if (int rc = new_page(pool, size)) return rc;
  }
  *memory = pool->next_free;
  pool->next_free += size;
  return 0;
}

int MemoryPool_new(MemoryPool* pool, int size, void** memory) {
  if (pool != nullptr && pool->page_start != nullptr) {
    // Rounds the offset up to a multiple of 4, so 5 becomes 8. If that passes the page end,
    // next_free is put at the end and a nonzero request opens a new page.
    const uintptr_t offset = static_cast<uintptr_t>(pool->next_free - pool->page_start);
    const uintptr_t aligned = (offset + 3u) & ~static_cast<uintptr_t>(3u);
    if (aligned <= static_cast<uintptr_t>(pool->current_page_size))
      pool->next_free = pool->page_start + aligned;
    else
      pool->next_free = pool->page_start + pool->current_page_size;
  }
  return MemoryPool_new_no_align(pool, size, memory);
}

int MemoryPool_strdup(MemoryPool* pool, const char* text, char** copy) {
  if (copy == nullptr) return LE_FAIL(LE_INVALID_POINTER, "copy != NULL");
  if (text == nullptr) text = "";
  const size_t n = std::strlen(text);
  void* memory = nullptr;
  if (int rc = MemoryPool_new_no_align(pool, static_cast<int>(n + 1), &memory)) return rc;
  std::memcpy(memory, text, n + 1);
  *copy = static_cast<char*>(memory);
  return 0;
}

void MemoryPool_empty(MemoryPool* pool) {
  if (pool == nullptr) return;
  // The shrink is reported before reset clears memory_used, which holds the amount to subtract.
  if (pool->lru_node != nullptr && pool->memory_used != 0) LRUNodeEx_notify(pool->lru_node, -pool->memory_used);
  ListRemoveAll(pool->pages);
  reset(pool);
}

void MemoryPool_free(MemoryPool* pool) {
  if (pool == nullptr) return;
  MemoryPool_empty(pool);
  ListDelete(pool->pages);
  std::free(pool);
}

int MemoryPool_get_memory_used(const MemoryPool* pool) { return pool != nullptr ? pool->memory_used : 0; }

// Set the node before the first page is opened: earlier pages are not added to it, yet emptying
// subtracts all of memory_used. The pool does not own the node.
void MemoryPool_set_lru_node(MemoryPool* pool, LRUNodeEx* node) {
  if (pool != nullptr) pool->lru_node = node;
}

int MemoryArray_create(MemoryArray** array, int element_size, int page_size) {
  if (array == nullptr) return LE_FAIL(LE_INVALID_POINTER, "array != NULL");
  *array = nullptr;
  if (element_size <= 0 || element_size % 4 != 0) return LE_FAIL(LE_INVALID_VALUE, "element_size % 4 == 0");
  // Pages hold whole elements, so none straddles two pages: size 12 and page 100 give 96. A page
  // smaller than one element becomes 0 and is refused.
  page_size -= page_size % element_size;
  if (page_size <= 0) return LE_FAIL(LE_INVALID_VALUE, "page_size > 0");
  if (int rc = MemoryPool_create(array, page_size)) return rc;
  (*array)->ObjSize = element_size;
  return 0;
}

int MemoryArray_new_elt(MemoryArray* array, void** element, int* index) {
  if (array == nullptr || array->ObjSize == 0) return -1;
  void* memory = nullptr;
  if (int rc = MemoryPool_new(array, array->ObjSize, &memory)) return rc;
  if (element != nullptr) *element = memory;
  if (index != nullptr) *index = array->element_count;
  ++array->element_count;
  return 0;
}

void* MemoryArray_elt(const MemoryArray* array, int index) {
  if (array == nullptr || index < 0 || index >= array->element_count || array->ObjSize == 0) return nullptr;
  // With 12-byte elements and 96-byte pages, index 13 is byte 156: page 1, offset 60. The product
  // is 64-bit so that a large index cannot overflow int.
  const long long byte = static_cast<long long>(index) * array->ObjSize;
  const auto* page = static_cast<const Page*>(ListGet(array->pages, static_cast<int>(byte / array->page_size)));
  return page != nullptr ? page->memory + byte % array->page_size : nullptr;
}

int MemoryArray_get_size(const MemoryArray* array) { return array != nullptr ? array->element_count : 0; }

int _InitMemory(int value) { return value; }

}  // extern "C"
