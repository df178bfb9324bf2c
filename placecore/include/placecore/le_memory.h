// le_memory.h: memory services of the reference-index code: MemoryPool (a page allocator released all at once),
// MemoryArray (fixed-size elements in pool pages, addressed by index; they never move) and LRU (size-accounted
// least-recently-used lists that nest, and that ask their nodes' owners to free memory once a root's total passes
// its limit). A pool can report its pages to an LRU node. None of these takes a lock: one thread uses a tree.
#pragma once

#include "placecore/le_text.h"

extern "C" {

struct LRU;

// A node an LRU accounts, embedded in the object it accounts.
typedef struct LRUNodeEx {
  struct LRUNodeEx* next;      // toward the less recently used end
  struct LRUNodeEx* previous;  // toward the more recently used end (the list head for the most recent)
  int Size;                    // bytes this node accounts
  struct LRU* Parent;          // the LRU the node belongs to, or null
} LRUNodeEx;

// Free(node, free_entirely, requested, out freed, out remove): the owner frees up to `requested` bytes of node
// (all of it when free_entirely, else only what is not in use), reports what it freed and whether the node leaves
// the list. 0 or a failure code.
typedef struct LRU_METHODS {
  int (*Free)(LRUNodeEx* node, int free_entirely, int requested, int* freed_by_node, int* remove_node);
} LRU_METHODS;

typedef struct LRU {
  LRUNodeEx Context;  // the LRU's own links, total Size and Parent (when it is a node of a larger LRU)
  int Max;            // limit in bytes; 2147483647 for a child
  LRUNodeEx head;     // list head: head.next the most recent node, head.previous the least recent; itself when empty
  int freeing;        // 1 while LRU_free_up_unused runs on this LRU
  const LRU_METHODS* Methods;
} LRU;

typedef struct MemoryPool {
  int page_size;
  char* next_free;   // next unused byte of the current page
  char* page_start;  // null before the first page
  int current_page_size;
  List* pages;  // every page
  int ObjSize;  // element size of a MemoryArray, else 0
  int element_count;
  int memory_used;      // bytes of all pages
  LRUNodeEx* lru_node;  // node page memory is reported to, or null
} MemoryPool;
typedef MemoryPool MemoryArray;

// -65 null out; -12; an empty pool.
int MemoryPool_create(MemoryPool** pool, int page_size);
// size bytes from the current page, or from a new page (of max(size, page size) bytes) when they do not fit.
int MemoryPool_new_no_align(MemoryPool* pool, int size, void** memory);
// As above after aligning the next-free position to 4 bytes.
int MemoryPool_new(MemoryPool* pool, int size, void** memory);
// A copy of text ("" for null) in unaligned pool memory.
int MemoryPool_strdup(MemoryPool* pool, const char* text, char** copy);
void MemoryPool_empty(MemoryPool* pool);
void MemoryPool_free(MemoryPool* pool);
int MemoryPool_get_memory_used(const MemoryPool* pool);
void MemoryPool_set_lru_node(MemoryPool* pool, LRUNodeEx* node);

// Page size rounded down to whole elements (-66 when that is not positive; element size a multiple of 4).
int MemoryArray_create(MemoryArray** array, int element_size, int page_size);
// A zero-filled element and its index (the count before); -1 on a pool that is not an array.
int MemoryArray_new_elt(MemoryArray* array, void** element, int* index);
// The element's address; null for a negative index or one not below the count.
void* MemoryArray_elt(const MemoryArray* array, int index);
int MemoryArray_get_size(const MemoryArray* array);

int LRU_init(LRU* lru, int Max, const LRU_METHODS* methods);
int LRU_init_as_child(LRU* lru, LRU* parent, const LRU_METHODS* methods);
int LRUNodeEx_init(LRUNodeEx* node, LRU* parent);
// Reports a size change of the node up to the root; a growth promotes the node and its ancestors and makes an LRU
// over its limit free memory. 0 or the first failure (recorded).
int LRUNodeEx_notify(LRUNodeEx* node, int delta);
// Reports minus the node's Size, takes it out of the list and detaches it; returns the former parent.
LRU* LRUNodeEx_done(LRUNodeEx* node);
void LRU_promote(LRU* lru, LRUNodeEx* node);
// Walks from the least recently used node, asking each owner to free, until requested bytes are freed (see the
// design note in placecore/README.md). 0 or the first failure of a Free method (recorded).
int LRU_free_up_unused(LRU* lru, int free_all, int requested, int* freed);
// Memory checking is off: returns value.
int _InitMemory(int value);

}  // extern "C"
