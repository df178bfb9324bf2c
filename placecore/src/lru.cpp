// lru.cpp: size-accounted least-recently-used lists that nest. Growth moves a node to the front of its LRU and its
// LRUs to the front of theirs; an LRU whose total passes its limit asks its nodes' owners, least recent first, to
// free memory until the excess is gone.
#include <climits>

#include "placecore/le_memory.h"

namespace {

bool linked(const LRUNodeEx* node) { return node->next != nullptr && node->previous != nullptr; }

void unlink(LRUNodeEx* node) {
  if (!linked(node)) return;
  node->previous->next = node->next;
  node->next->previous = node->previous;
  node->next = node->previous = nullptr;
}

void empty_list(LRU* lru) {
  lru->head.next = &lru->head;
  lru->head.previous = &lru->head;
  lru->head.Size = 0;
  lru->head.Parent = nullptr;
}

// Size change of an LRU (as a node of its parent) after one of its nodes changed by delta.
int report(LRU* lru, int delta) {
  for (LRU* level = lru; level != nullptr; level = level->Context.Parent) {
    level->Context.Size += delta;
    if (delta > 0 && level->Context.Size > level->Max) {
      int rc = LRU_free_up_unused(level, 0, level->Context.Size - level->Max, nullptr);
      if (rc != 0) return LE_FAIL_CALL(rc, "LRU_free_up_unused(lru, 0, Size - Max, NULL)");
    }
    LRU* parent = level->Context.Parent;
    if (parent == nullptr || parent->freeing) break;
    if (delta >= 0) LRU_promote(parent, &level->Context);
  }
  return 0;
}

}  // namespace

extern "C" {

int LRU_init(LRU* lru, int Max, const LRU_METHODS* methods) {
  if (lru == nullptr) return LE_FAIL(LE_INVALID_VALUE, "lru != NULL");
  lru->Context = LRUNodeEx{};
  lru->Max = Max;
  empty_list(lru);
  lru->freeing = 0;
  lru->Methods = methods;
  return 0;
}

int LRU_init_as_child(LRU* lru, LRU* parent, const LRU_METHODS* methods) {
  int rc = LRU_init(lru, INT_MAX, methods);
  if (rc == 0) lru->Context.Parent = parent;  // linked into the parent's list by its first growth
  return rc;
}

int LRUNodeEx_init(LRUNodeEx* node, LRU* parent) {
  if (node == nullptr) return LE_FAIL(LE_INVALID_VALUE, "node != NULL");
  node->next = node->previous = nullptr;
  node->Size = 0;
  node->Parent = parent;
  return 0;
}

int LRUNodeEx_notify(LRUNodeEx* node, int delta) {
  if (node == nullptr) return 0;
  node->Size += delta;
  LRU* parent = node->Parent;
  if (parent == nullptr || parent->freeing) return 0;
  if (delta >= 0) LRU_promote(parent, node);
  return report(parent, delta);
}

LRU* LRUNodeEx_done(LRUNodeEx* node) {
  if (node == nullptr) return nullptr;
  LRU* parent = node->Parent;
  if (parent == nullptr) return nullptr;
  if (!parent->freeing && node->Size != 0) report(parent, -node->Size);
  unlink(node);
  node->Parent = nullptr;
  return parent;
}

void LRU_promote(LRU* lru, LRUNodeEx* node) {
  if (lru == nullptr || node == nullptr || lru->head.next == node) return;
  unlink(node);
  node->next = lru->head.next;
  node->previous = &lru->head;
  lru->head.next->previous = node;
  lru->head.next = node;
}

int LRU_free_up_unused(LRU* lru, int free_all, int requested, int* freed) {
  if (lru == nullptr) return LE_FAIL(LE_INVALID_VALUE, "lru != NULL");
  lru->freeing = 1;
  int total = 0;
  LRUNodeEx* node = lru->head.previous;  // least recently used
  while (requested > 0 && node != &lru->head && total < requested) {
    const bool most_recent = node == lru->head.next;
    LRUNodeEx* more_recent = node->previous;
    int by_node = 0, remove = 0;
    int rc = lru->Methods != nullptr && lru->Methods->Free != nullptr
                 ? lru->Methods->Free(node, (free_all || !most_recent) ? 1 : 0, requested - total, &by_node, &remove)
                 : LE_NOT_IMPLEMENTED;
    if (rc != 0) {
      lru->freeing = 0;
      return LE_FAIL_CALL(rc, "lru->Methods->Free(node, ...)");
    }
    lru->Context.Size -= by_node;
    total += by_node;
    if (remove) unlink(node);
    if (!free_all && most_recent) break;
    node = more_recent;
  }
  if (freed != nullptr) *freed = total;
  lru->freeing = 0;
  return 0;
}

}  // extern "C"
