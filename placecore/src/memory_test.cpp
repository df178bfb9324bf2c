// memory_test.cpp: memory pools (pages, alignment, reporting to an LRU node), memory arrays (elements by index in
// whole-element pages), and the LRU tree freeing from the least recently used node once a root passes its limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_memory.h"

using placecore_test::EngineTest;

namespace {

TEST_F(EngineTest, PoolPagesAndAlignment) {
  MemoryPool* pool = nullptr;
  ASSERT_EQ(MemoryPool_create(&pool, 4096), 0);
  void* a = nullptr;
  ASSERT_EQ(MemoryPool_new(pool, 1, &a), 0);
  EXPECT_EQ(MemoryPool_get_memory_used(pool), 4096);
  void* b = nullptr;
  ASSERT_EQ(MemoryPool_new(pool, 4, &b), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4, 0u);
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 4);  // aligned past the first byte
  void* c = nullptr;
  ASSERT_EQ(MemoryPool_new_no_align(pool, 1, &c), 0);
  EXPECT_EQ(static_cast<char*>(c) - static_cast<char*>(b), 4);
  void* big = nullptr;
  ASSERT_EQ(MemoryPool_new(pool, 10000, &big), 0);  // one page of its own size
  EXPECT_EQ(MemoryPool_get_memory_used(pool), 4096 + 10000);
  void* next = nullptr;
  ASSERT_EQ(MemoryPool_new(pool, 1, &next), 0);  // the next request opens an ordinary page
  EXPECT_EQ(MemoryPool_get_memory_used(pool), 4096 + 10000 + 4096);
  std::memset(big, 0xAB, 10000);
  char* copy = nullptr;
  ASSERT_EQ(MemoryPool_strdup(pool, nullptr, &copy), 0);
  EXPECT_STREQ(copy, "");
  ASSERT_EQ(MemoryPool_strdup(pool, "kept", &copy), 0);
  EXPECT_STREQ(copy, "kept");
  EXPECT_EQ(MemoryPool_new(pool, 1, nullptr), LE_INVALID_POINTER);
  MemoryPool_empty(pool);
  EXPECT_EQ(MemoryPool_get_memory_used(pool), 0);
  ASSERT_EQ(MemoryPool_new(pool, 8, &a), 0);
  EXPECT_EQ(MemoryPool_get_memory_used(pool), 4096);
  MemoryPool_free(pool);
  MemoryPool_free(nullptr);
  EXPECT_EQ(MemoryPool_get_memory_used(nullptr), 0);
  EXPECT_EQ(MemoryPool_create(nullptr, 10), LE_INVALID_POINTER);
}

TEST_F(EngineTest, ArrayElementsByIndexNeverMove) {
  MemoryArray* array = nullptr;
  ASSERT_EQ(MemoryArray_create(&array, 12, 100), 0);
  EXPECT_EQ(array->page_size, 96);  // whole elements: 8 a page
  std::vector<void*> elements;
  for (int i = 0; i < 20; ++i) {
    void* e = nullptr;
    int index = -1;
    ASSERT_EQ(MemoryArray_new_elt(array, &e, &index), 0);
    EXPECT_EQ(index, i);
    const char zero[12] = {};
    EXPECT_EQ(std::memcmp(e, zero, 12), 0);
    std::memset(e, i, 12);
    elements.push_back(e);
  }
  EXPECT_EQ(MemoryArray_get_size(array), 20);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(MemoryArray_elt(array, i), elements[i]) << i;
    EXPECT_EQ(static_cast<unsigned char*>(elements[i])[11], i);
  }
  // Element 8 starts the second page.
  EXPECT_EQ(MemoryArray_elt(array, 8),
            static_cast<void*>(array->pages->elements[1] ? *static_cast<char**>(array->pages->elements[1]) : nullptr));
  EXPECT_EQ(MemoryArray_elt(array, -1), nullptr);
  EXPECT_EQ(MemoryArray_elt(array, 20), nullptr);
  MemoryPool_free(array);
  MemoryArray* bad = nullptr;
  EXPECT_EQ(MemoryArray_create(&bad, 12, 8), LE_INVALID_VALUE);
  MemoryPool* plain = nullptr;
  ASSERT_EQ(MemoryPool_create(&plain, 64), 0);
  EXPECT_EQ(MemoryArray_new_elt(plain, nullptr, nullptr), -1);  // not an array
  MemoryPool_free(plain);
}

// An owner of nodes that frees what is asked of it, within what the node holds, and says when a node leaves.
struct Owner {
  struct Item {
    LRUNodeEx node;
    int in_use;  // bytes the owner keeps unless asked to free entirely
  };
  std::vector<Item*> items;
  std::vector<std::pair<int, int>> calls;  // (item index, free-entirely flag)
  int fail = 0;
};
Owner* g_owner = nullptr;

int free_method(LRUNodeEx* node, int free_entirely, int requested, int* freed, int* remove) {
  Owner& o = *g_owner;
  int index = -1;
  for (size_t i = 0; i < o.items.size(); ++i) {
    if (&o.items[i]->node == node) index = static_cast<int>(i);
  }
  o.calls.emplace_back(index, free_entirely);
  if (o.fail) return -77;
  const int available = free_entirely ? node->Size : node->Size - o.items[index]->in_use;
  const int give = requested < available ? requested : available;
  *freed = give > 0 ? give : 0;
  node->Size -= *freed;
  *remove = node->Size == 0;
  return 0;
}
const LRU_METHODS kMethods = {free_method};

TEST_F(EngineTest, LruFreesLeastRecentFirstPastItsLimit) {
  Owner owner;
  g_owner = &owner;
  LRU root;
  ASSERT_EQ(LRU_init(&root, 100, &kMethods), 0);
  Owner::Item a{}, b{};
  owner.items = {&a, &b};
  ASSERT_EQ(LRUNodeEx_init(&a.node, &root), 0);
  ASSERT_EQ(LRUNodeEx_init(&b.node, &root), 0);
  EXPECT_EQ(root.head.next, &root.head);  // a node enters the list on its first growth
  ASSERT_EQ(LRUNodeEx_notify(&a.node, 80), 0);
  EXPECT_EQ(root.Context.Size, 80);
  EXPECT_TRUE(owner.calls.empty());
  ASSERT_EQ(LRUNodeEx_notify(&b.node, 40), 0);
  // 120 > 100: A, the least recent, frees 20 with the free-entirely flag; B is not asked.
  ASSERT_EQ(owner.calls.size(), 1u);
  EXPECT_EQ(owner.calls[0], std::make_pair(0, 1));
  EXPECT_EQ(a.node.Size, 60);
  EXPECT_EQ(root.Context.Size, 100);
  EXPECT_EQ(root.head.next, &b.node);
  // A cannot give more than 10; B, the most recent, is then asked without the flag and keeps what is in use.
  owner.calls.clear();
  a.in_use = 0;
  b.in_use = 35;
  ASSERT_EQ(LRUNodeEx_notify(&a.node, -50), 0);  // A: 10
  EXPECT_EQ(root.Context.Size, 50);
  EXPECT_EQ(root.head.next, &b.node);           // a shrink promotes nothing
  ASSERT_EQ(LRUNodeEx_notify(&b.node, 70), 0);  // 120 again: 20 over
  ASSERT_EQ(owner.calls.size(), 2u);
  EXPECT_EQ(owner.calls[0], std::make_pair(0, 1));
  EXPECT_EQ(owner.calls[1], std::make_pair(1, 0));
  EXPECT_EQ(a.node.Size, 0);
  EXPECT_EQ(b.node.Size, 100);  // 110 less the 10 it could give
  EXPECT_EQ(root.head.next, &b.node);
  EXPECT_EQ(b.node.next, &root.head);  // A left the list when it reported itself empty
  // Free all visits every node, least recent first.
  owner.calls.clear();
  int freed = 0;
  ASSERT_EQ(LRU_free_up_unused(&root, 1, 1000, &freed), 0);
  EXPECT_EQ(freed, 100);
  EXPECT_EQ(root.Context.Size, 0);
  ASSERT_EQ(owner.calls.size(), 1u);
  EXPECT_EQ(owner.calls[0], std::make_pair(1, 1));
  // A failing Free stops the pass with its code, recorded.
  ASSERT_EQ(LRUNodeEx_notify(&a.node, 10), 0);
  owner.fail = 1;
  EXPECT_EQ(LRU_free_up_unused(&root, 1, 5, &freed), -77);
  EXPECT_EQ(root.freeing, 0);
  EXPECT_EQ(inst->errors[inst->error_count - 1].code, -77);
  g_owner = nullptr;
}

TEST_F(EngineTest, ChildLrusReportToTheRootAndDoneLowersEveryAncestor) {
  Owner owner;
  g_owner = &owner;
  LRU root, child;
  ASSERT_EQ(LRU_init(&root, 1000, &kMethods), 0);
  ASSERT_EQ(LRU_init_as_child(&child, &root, &kMethods), 0);
  EXPECT_EQ(child.Max, 2147483647);
  Owner::Item n{};
  owner.items = {&n};
  ASSERT_EQ(LRUNodeEx_init(&n.node, &child), 0);
  ASSERT_EQ(LRUNodeEx_notify(&n.node, 50), 0);
  EXPECT_EQ(child.Context.Size, 50);
  EXPECT_EQ(root.Context.Size, 50);
  EXPECT_EQ(root.head.next, &child.Context);  // its first growth linked the child
  EXPECT_EQ(LRUNodeEx_done(&n.node), &child);
  EXPECT_EQ(child.Context.Size, 0);
  EXPECT_EQ(root.Context.Size, 0);
  EXPECT_EQ(n.node.Parent, nullptr);
  EXPECT_EQ(LRUNodeEx_notify(nullptr, 5), 0);
  EXPECT_EQ(LRUNodeEx_init(nullptr, &root), LE_INVALID_VALUE);
  // A pool reports its pages to its node.
  MemoryPool* pool = nullptr;
  ASSERT_EQ(MemoryPool_create(&pool, 256), 0);
  Owner::Item p{};
  ASSERT_EQ(LRUNodeEx_init(&p.node, &child), 0);
  MemoryPool_set_lru_node(pool, &p.node);
  void* m = nullptr;
  ASSERT_EQ(MemoryPool_new(pool, 10, &m), 0);
  EXPECT_EQ(p.node.Size, 256);
  EXPECT_EQ(root.Context.Size, 256);
  MemoryPool_free(pool);
  EXPECT_EQ(p.node.Size, 0);
  EXPECT_EQ(root.Context.Size, 0);
  g_owner = nullptr;
}

}  // namespace
