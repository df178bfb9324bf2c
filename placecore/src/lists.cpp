// lists.cpp: List, the growable array of element pointers with free and compare callbacks, and StrList, its form
// that owns copies of texts.
#include <cstdlib>
#include <cstring>

#include "placecore/le_text.h"

extern "C" {

// calloc leaves the count, the cursor and both callbacks at zero, so a plain list neither frees
// nor compares its elements. The list is ended with ListDelete.
List* ListNew(void) {
  auto* list = static_cast<List*>(std::calloc(1, sizeof(List)));
  if (list == nullptr) return nullptr;
  list->elements = static_cast<void**>(std::calloc(16, sizeof(void*)));
  if (list->elements == nullptr) {
    std::free(list);
    return nullptr;
  }
  list->capacity = 16;
  return list;
}

List* ListBasicNew(LIST_FREE_FUNC free_func, LIST_COMPARE_FUNC compare_func) {
  List* list = ListNew();
  if (list != nullptr) {
    list->free_func = free_func;
    list->compare_func = compare_func;
  }
  return list;
}

// Grows only when full, by doubling: 16, 32, 64. A failed realloc leaves the old block valid, so
// elements is replaced only after the test and the list survives a failure intact.
int ListCheckRealloc(List* list) {
  if (list->count < list->capacity) return 0;
  const int capacity = list->capacity * 2;
  auto* grown = static_cast<void**>(std::realloc(list->elements, sizeof(void*) * static_cast<size_t>(capacity)));
  if (grown == nullptr) return 1;
  list->elements = grown;
  list->capacity = capacity;
  return 0;
}

// Room is made again right after storing, so a free slot normally follows the last element. If
// only that second growth fails, the result is 1 although the element is in the list; the first
// check then retries at the next call.
int ListAdd(List* list, void* element) {
  if (list->count >= list->capacity && ListCheckRealloc(list) != 0) return 1;
  list->elements[list->count++] = element;
  return ListCheckRealloc(list);
}

// fill is the byte value for the whole block. The final growth's result is ignored because the
// block is already stored and the next addition tries again. The list frees the block only if it
// has a free_func.
void* ListAddNew(List* list, int size, int fill) {
  void* block = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
  if (block == nullptr) return nullptr;
  std::memset(block, fill, size > 0 ? static_cast<size_t>(size) : 0);
  if (list->count >= list->capacity && ListCheckRealloc(list) != 0) {
    std::free(block);
    return nullptr;
  }
  list->elements[list->count++] = block;
  ListCheckRealloc(list);
  return block;
}

int ListGetCount(const List* list) { return list != nullptr ? list->count : 0; }

void* ListGet(const List* list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) return nullptr;
  return list->elements[index];
}

void ListReset(List* list) { list->position = 0; }

// Null marks the end, but a null element looks the same; a list that may hold nulls is better
// walked by count and ListGet.
void* ListGetNext(List* list) {
  if (list->position >= list->count) return nullptr;
  return list->elements[list->position++];
}

void** ListGetList(const List* list) { return list->elements; }

// The later pointers close the gap, so their indexes drop by one: removing index 1 of 5 moves
// three pointers. With free_flag 0 the element lives on and is the caller's.
int ListRemove(List* list, int index, int free_flag) {
  if (index < 0 || index >= list->count) return -1;
  if (free_flag && list->free_func != nullptr && list->elements[index] != nullptr)
    list->free_func(list->elements[index], index);
  std::memmove(&list->elements[index], &list->elements[index + 1],
               sizeof(void*) * static_cast<size_t>(list->count - index - 1));
  --list->count;
  return 0;
}

// The slot is emptied but stays, so the other indexes hold while a loop frees elements;
// ListPurgeFreed closes the gaps afterwards.
int ListFreeElt(List* list, int index) {
  if (index < 0 || index >= list->count) return -1;
  if (list->free_func != nullptr && list->elements[index] != nullptr) list->free_func(list->elements[index], index);
  list->elements[index] = nullptr;
  return 0;
}

// kept never passes i, so only slots already read are overwritten: A, null, B becomes A, B with a
// count of 2.
void ListPurgeFreed(List* list) {
  int kept = 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->elements[i] != nullptr) list->elements[kept++] = list->elements[i];
  }
  list->count = kept;
}

void ListRemoveAll(List* list) {
  for (int i = 0; i < list->count; ++i) {
    if (list->free_func != nullptr && list->elements[i] != nullptr) list->free_func(list->elements[i], i);
  }
  list->count = 0;
  list->position = 0;
}

void ListDelete(List* list) {
  if (list == nullptr) return;
  ListRemoveAll(list);
  std::free(list->elements);
  std::free(list);
}

// The callback gets the addresses of pointers, as qsort passes them, so one function serves
// searching and sorting. With a step of 2 only indexes 0, 2, 4 and so on are tried. Without a
// compare_func, *index is not written.
void* ListFind(const List* list, const void* key, int step, int* index) {
  if (list->compare_func == nullptr) return nullptr;
  if (step < 1) step = 1;
  for (int i = 0; i < list->count; i += step) {
    if (list->compare_func(&list->elements[i], &key) == 0) {
      if (index != nullptr) *index = i;
      return list->elements[i];
    }
  }
  if (index != nullptr) *index = -1;
  return nullptr;
}

int ListRemoveByVal(List* list, const void* key, int free_flag) {
  int index = -1;
  if (ListFind(list, key, 1, &index) == nullptr) return 0;
  ListRemove(list, index, free_flag);
  return 1;
}

void ListSort(List* list) {
  if (list->compare_func != nullptr && list->count > 1)
    std::qsort(list->elements, static_cast<size_t>(list->count), sizeof(void*), list->compare_func);
}

// The list passed in is itself sorted, so that equal elements become neighbours: b, a, a turns
// into a, a, b and yields a, b. Elements must be texts, since StrListAdd duplicates them, and two
// or more need a compare_func.
List* ListReturnUniques(List* list) {
  List* out = ListBasicNew(list->free_func, list->compare_func);
  if (out == nullptr || list->count == 0) return out;
  ListSort(list);
  for (int i = 0; i < list->count; ++i) {
    if (i == 0 || list->compare_func(&list->elements[i], &list->elements[i - 1]) != 0) {
      if (StrListAdd(out, static_cast<const char*>(list->elements[i])) != 0 &&
          ListGet(out, out->count - 1) == nullptr) {
        ListDelete(out);
        return nullptr;
      }
    }
  }
  return out;
}

// The element passes to the caller without free_func being called.
void* ListPop(List* list) {
  if (list->count == 0) return nullptr;
  return list->elements[--list->count];
}

void StrListFreeFunc(void* element, int) { std::free(element); }

int str_list_sort_func_case_sens(const void* a, const void* b) {
  const char* x = *static_cast<const char* const*>(a);
  const char* y = *static_cast<const char* const*>(b);
  return std::strcmp(x != nullptr ? x : "", y != nullptr ? y : "");
}

int str_list_sort_func_case_insens(const void* a, const void* b) {
  const char* x = *static_cast<const char* const*>(a);
  const char* y = *static_cast<const char* const*>(b);
  return STRICMP(x != nullptr ? x : "", y != nullptr ? y : "");
}

// The chosen comparison also governs StrListRemove, ListFind and ListReturnUniques, not just
// sorting.
List* StrListNew(int case_sensitive) {
  return ListBasicNew(StrListFreeFunc, case_sensitive ? str_list_sort_func_case_sens : str_list_sort_func_case_insens);
}

// A null text, or a failed copy, still takes a slot holding null and returns 1.
int StrListAdd(List* list, const char* text) {
  char* copy = text != nullptr ? strdup(text) : nullptr;
  if (list->count >= list->capacity && ListCheckRealloc(list) != 0) {
    std::free(copy);
    return 1;
  }
  list->elements[list->count++] = copy;
  const int grown = ListCheckRealloc(list);
  return copy == nullptr ? 1 : grown;
}

int StrListRemove(List* list, const char* text) { return ListRemoveByVal(list, text, 1); }

// The caller owns the array and each text in it. No null entry marks the end, so the count must be
// taken from the list. An empty list still gets one element, so null means only a lack of memory.
char** StrListReturnList(const List* list) {
  auto** out = static_cast<char**>(std::calloc(list->count > 0 ? static_cast<size_t>(list->count) : 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (int i = 0; i < list->count; ++i) {
    const char* s = static_cast<const char*>(list->elements[i]);
    out[i] = strdup(s != nullptr ? s : "");
    if (out[i] == nullptr) {
      for (int k = 0; k < i; ++k) std::free(out[k]);
      std::free(out);
      return nullptr;
    }
  }
  return out;
}

}  // extern "C"
