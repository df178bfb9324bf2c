// engine_state.cpp: the engine's state below every other source: per-thread instances found through the thread
// list, the error stack of each instance and its error info, the message table (g_ErrorMessages and seven other
// texts in one table sorted by code), the master lock, the verbosity switch and thread identity.
#include "engine_state.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "placecore/le_com.h"
#include "placecore/le_text.h"
#include "tze/tze_mutex.h"

extern "C" {

// Each LE_ERR row of the included list becomes a code and its text, and the name is dropped. The
// null text ends the table, not the code 0, so a row without a text would cut off those after it.
const LE_ERROR_MESSAGE g_ErrorMessages[] = {
#define LE_ERR(name, code, text) {code, text},
#include "placecore/le_errors.def"
#undef LE_ERR
    {0, nullptr}};

// These codes end up in the same sorted table as the error codes, so a number must not occur in
// both lists: the binary search could then return either row.
const LE_ERROR_MESSAGE g_LENonErrorStringResources[] = {{1, "No error"},
                                                        {2, "%s, Info: %s"},
                                                        {3, "Unknown error code: %d\n"},
                                                        {4, "%s, reason: %s"},
                                                        {5, "Writing index data..."},
                                                        {6, "Writing index data..."},
                                                        {7, "Creating index : %d records processed"},
                                                        {0, nullptr}};

}  // extern "C"

namespace {

// Ties an instance to the thread that registered it. The list owns its nodes but not the
// instances.
struct ThreadNode {
  pthread_t thread;
  LE_INSTANCE* instance;
  ThreadNode* next;
};

// The row owns str, which comes from strdup. built_in points to constant text and must not be
// freed.
struct ResourceRow {
  int code;
  char* str;  // replacement (LE_set_res_str), or null
  const char* built_in;
};

// Read and changed only under g_LETreadListMutex.
ThreadNode* g_ThreadInfo = nullptr;
// Null while the engine is stopped, which the list functions test before they lock.
TZS_MUTEX g_LETreadListMutex = nullptr;
TZS_MUTEX g_LEMasterMutex = nullptr;
// Sorted by code once build_table is done, and find_row depends on that order.
ResourceRow* g_LEResourceTbl = nullptr;
int g_LEResourceTblSize = 0;
// Replacement texts that were replaced again: LE_get_res_str hands out the table's own texts, which another thread may
// still be reading, so they are freed only when the engine stops.
std::vector<char*> g_retired_texts;

// Orders by ascending code: -501 against 1 gives -502, so the negative codes come first.
int compare_rows(const void* a, const void* b) {
  return static_cast<const ResourceRow*>(a)->code - static_cast<const ResourceRow*>(b)->code;
}

// Call it with the master lock held, since the row returned is part of the shared table. Only the
// code of the key is compared.
ResourceRow* find_row(int code) {
  if (g_LEResourceTbl == nullptr) return nullptr;
  ResourceRow key{code, nullptr, nullptr};
  return static_cast<ResourceRow*>(
      std::bsearch(&key, g_LEResourceTbl, static_cast<size_t>(g_LEResourceTblSize), sizeof(ResourceRow), compare_rows));
}

int count_rows(const LE_ERROR_MESSAGE* rows) {
  int n = 0;
  while (rows[n].message != nullptr) ++n;
  return n;
}

// Setting the pointers to null is what tells later calls that the engine is stopped. Each is
// tested because a start may have failed before making both.
void destroy_mutexes() {
  if (g_LEMasterMutex != nullptr) TZS_Mutex_Destroy(g_LEMasterMutex);
  if (g_LETreadListMutex != nullptr) TZS_Mutex_Destroy(g_LETreadListMutex);
  g_LEMasterMutex = g_LETreadListMutex = nullptr;
}

// Also works on a table that was never built or only partly filled. Replacement texts handed out
// by LE_get_res_str end here, while built-in ones stay valid.
void free_table() {
  for (char* text : g_retired_texts) std::free(text);
  g_retired_texts.clear();
  for (int i = 0; g_LEResourceTbl != nullptr && i < g_LEResourceTblSize; ++i) std::free(g_LEResourceTbl[i].str);
  std::free(g_LEResourceTbl);
  g_LEResourceTbl = nullptr;
  g_LEResourceTblSize = 0;
}

// Rows are appended at g_LEResourceTblSize, which must be 0 on entry; free_table leaves it so.
int build_table() {
  const int n = count_rows(g_LENonErrorStringResources) + count_rows(g_ErrorMessages);
  g_LEResourceTbl = static_cast<ResourceRow*>(std::calloc(static_cast<size_t>(n), sizeof(ResourceRow)));
  if (g_LEResourceTbl == nullptr) return LE_OUT_OF_MEMORY;
  for (const LE_ERROR_MESSAGE* r = g_LENonErrorStringResources; r->message != nullptr; ++r)
    g_LEResourceTbl[g_LEResourceTblSize++] = ResourceRow{r->code, nullptr, r->message};
  for (const LE_ERROR_MESSAGE* r = g_ErrorMessages; r->message != nullptr; ++r)
    g_LEResourceTbl[g_LEResourceTblSize++] = ResourceRow{r->code, nullptr, r->message};
  std::qsort(g_LEResourceTbl, static_cast<size_t>(g_LEResourceTblSize), sizeof(ResourceRow), compare_rows);
  return 0;
}

// Index of the newest entry that is not a repetition of the one before it with an empty text.
int newest_distinct(const LE_INSTANCE* in) {
  // Needs at least one entry. With (-510, "file") followed by (-510, ""), the index moves from 1
  // to 0, so the caller gets the entry that has the text.
  int a = in->error_count - 1;
  while (a > 0 && in->errors[a].code == in->errors[a - 1].code && in->errors[a].text[0] == 0) --a;
  return a;
}

}  // namespace

namespace placecore {

int engine_state_start() {
  int rc = TZS_Mutex_Create(nullptr, "g_LETreadListMutex", &g_LETreadListMutex);
  if (rc == 0) rc = TZS_Mutex_Create(nullptr, "g_LEMasterMutex", &g_LEMasterMutex);
  if (rc == 0) rc = build_table();
  // A failed start undoes all its steps, so a later one begins from nothing.
  if (rc != 0) {
    free_table();
    destroy_mutexes();
  }
  return rc;
}

void engine_state_stop() {
  // Waits for a thread that is using the table. The lock is released again before the mutexes are
  // destroyed.
  if (g_LEMasterMutex != nullptr) TZS_Mutex_Lock(g_LEMasterMutex);
  free_table();
  if (g_LEMasterMutex != nullptr) TZS_Mutex_UnLock(g_LEMasterMutex);
  destroy_mutexes();
}

// An instance registered again keeps its first node and thread. If the lock or the memory can't be
// had, it stays unregistered without a report.
void register_instance(LE_INSTANCE* instance) {
  if (g_LETreadListMutex == nullptr || TZS_Mutex_Lock(g_LETreadListMutex) != 0) return;
  bool known = false;
  for (ThreadNode* n = g_ThreadInfo; n != nullptr && !known; n = n->next) known = n->instance == instance;
  if (!known) {
    auto* node = static_cast<ThreadNode*>(std::calloc(1, sizeof(ThreadNode)));
    if (node != nullptr) {
      node->thread = pthread_self();
      node->instance = instance;
      // New nodes go in front, so of two instances made on one thread the later is found first.
      node->next = g_ThreadInfo;
      g_ThreadInfo = node;
    }
  }
  TZS_Mutex_UnLock(g_LETreadListMutex);
}

void unregister_instance(LE_INSTANCE* instance) {
  if (g_LETreadListMutex == nullptr || TZS_Mutex_Lock(g_LETreadListMutex) != 0) return;
  ThreadNode* found = nullptr;
  // Walks the links rather than the nodes, so removing the first node needs no special case. The
  // thread is not compared, so another thread may end the instance.
  for (ThreadNode** link = &g_ThreadInfo; *link != nullptr; link = &(*link)->next) {
    if ((*link)->instance == instance) {
      found = *link;
      *link = found->next;
      break;
    }
  }
  TZS_Mutex_UnLock(g_LETreadListMutex);
  std::free(found);
}

// Cuts the text to cap - 1 characters and ends it with a zero. Null counts as empty.
void copy_text(char* dst, size_t cap, const char* src) { std::snprintf(dst, cap, "%s", src != nullptr ? src : ""); }

void engine_message(int code, const char* info, char* out, size_t cap) {
  const char* format = LE_get_res_str(code);
  // The table's texts carry at most one "%s", which is the info.
  const char* s = std::strstr(format, "%s");
  if (s == nullptr) {
    copy_text(out, cap, format);
  } else {
    // The text is not used as a format itself, so other percent signs print as they stand. "Bad %s
    // here" with info "x" gives the 4 characters "Bad ", then "x", then " here".
    std::snprintf(out, cap, "%.*s%s%s", static_cast<int>(s - format), format, info, s + 2);
  }
}

}  // namespace placecore

using placecore::copy_text;

extern "C" {

// The same lock guards the message table, so text lookups by other threads wait while it is held.
int LE_get_master_lock(void) { return TZS_Mutex_Lock(g_LEMasterMutex); }
int LE_release_master_lock(void) { return TZS_Mutex_UnLock(g_LEMasterMutex); }

int LE_find_active_instance(LE_INSTANCE** out) {
  if (out == nullptr) return LE_INVALID_POINTER;
  *out = nullptr;
  // The result -1 stands both for a stopped engine and for a thread without an instance.
  if (g_LETreadListMutex == nullptr || TZS_Mutex_Lock(g_LETreadListMutex) != 0) return -1;
  const pthread_t self = pthread_self();
  for (ThreadNode* n = g_ThreadInfo; n != nullptr; n = n->next) {
    if (pthread_equal(n->thread, self)) {
      *out = n->instance;
      break;
    }
  }
  TZS_Mutex_UnLock(g_LETreadListMutex);
  return *out != nullptr ? 0 : -1;
}

int LE_instance_set_error(LE_INSTANCE* instance, int code, const char* info) {
  if (instance == nullptr) return LE_INVALID_VALUE;
  // A full stack keeps its first 31 entries; the newest error always takes the last one.
  if (instance->error_count >= LE_ERROR_STACK_SIZE) instance->error_count = LE_ERROR_STACK_SIZE - 1;
  // With a stack of 32, a count of 32 has just become 31, so entry 31 is overwritten and the count
  // returns to 32.
  LE_ERROR_ENTRY& e = instance->errors[instance->error_count];
  e.code = code;
  copy_text(e.text, sizeof e.text, info);
  ++instance->error_count;
  return 0;
}

int LE_set_error(int code, const char* info) {
  LE_INSTANCE* in = nullptr;
  // Without an instance on this thread there is no place for the error, and it is dropped.
  if (LE_find_active_instance(&in) != 0) return -1;
  return LE_instance_set_error(in, code, info);
}

int LE_clean_errors(void) {
  LE_INSTANCE* in = nullptr;
  if (LE_find_active_instance(&in) != 0) return -1;
  return LE_instance_clean_errors(in);
}

int LE_instance_clean_errors(LE_INSTANCE* instance) {
  if (instance == nullptr) return LE_INVALID_VALUE;
  // The entries keep their contents, but LE_instance_get_error checks the index against the count
  // and no longer reaches them.
  instance->error_count = 0;
  return 0;
}

int LE_instance_get_error(LE_INSTANCE* instance, int index, int* code, char* text) {
  if (instance == nullptr) return LE_INVALID_VALUE;
  if (code == nullptr || text == nullptr) return LE_INVALID_POINTER;
  // Index 0 is the oldest entry and -1 asks for the newest distinct one. On an empty stack -1
  // stays as it is and fails the range test below.
  if (index == -1 && instance->error_count > 0) index = newest_distinct(instance);
  if (index < 0 || index >= instance->error_count) {
    *code = -1;
    text[0] = 0;
    return -1;
  }
  *code = instance->errors[index].code;
  // The caller's buffer must hold LE_ERROR_TEXT_SIZE bytes, as no size is passed.
  copy_text(text, LE_ERROR_TEXT_SIZE, instance->errors[index].text);
  return 0;
}

// Sources of every level build their error info here, so it sits with the error stack below them all.
char* LE_instance_make_error_info(LE_INSTANCE* instance, ...) {
  // Used when the thread has no instance. Either buffer is overwritten by the next call that uses
  // it, so the result must be consumed or copied first.
  static thread_local char orphan[LE_ERROR_TEXT_SIZE];
  LE_INSTANCE* in = instance;
  if (in == nullptr) LE_find_active_instance(&in);
  char* buffer = in != nullptr ? in->error_info : orphan;
  va_list args;
  va_start(args, instance);
  size_t used = 0;
  // The arguments must end with a null char pointer unless there are 32 pieces; further ones are
  // not read.
  for (int i = 0; i < 32; ++i) {
    const char* piece = va_arg(args, const char*);
    if (piece == nullptr) break;
    // Text beyond the limit is dropped, leaving room for the final zero. No piece may lie in the
    // buffer being filled, since it is overwritten while the pieces are read.
    for (const char* p = piece; *p != 0 && used < LE_ERROR_TEXT_SIZE - 2; ++p) buffer[used++] = *p;
  }
  va_end(args);
  buffer[used] = 0;
  buffer[LE_ERROR_TEXT_SIZE - 1] = 0;
  return buffer;
}

const char* LE_get_res_str(int code) {
  if (g_LEMasterMutex == nullptr || TZS_Mutex_Lock(g_LEMasterMutex) != 0) return "";
  const ResourceRow* row = find_row(code);
  // A replacement goes before the built-in text, and an unknown code gives an empty string.
  const char* text = row == nullptr ? "" : row->str != nullptr ? row->str : row->built_in;
  TZS_Mutex_UnLock(g_LEMasterMutex);
  return text != nullptr ? text : "";
}

int LE_set_res_str(int code, const char* text) {
  if (g_LEMasterMutex == nullptr || TZS_Mutex_Lock(g_LEMasterMutex) != 0) return -1;
  ResourceRow* row = find_row(code);
  int rc = 0;
  if (row == nullptr) {
    rc = -1;
  } else {
    if (row->str != nullptr) {
      try {
        // The old text is stored before the row changes, so if this fails the row still has it.
        g_retired_texts.push_back(row->str);
      } catch (...) {
        TZS_Mutex_UnLock(g_LEMasterMutex);
        return LE_OUT_OF_MEMORY;
      }
    }
    // Null as the new text brings back the built-in one, which is also what remains if strdup
    // fails.
    row->str = nullptr;
    if (text != nullptr) {
      row->str = strdup(text);
      if (row->str == nullptr) rc = LE_OUT_OF_MEMORY;
    }
  }
  TZS_Mutex_UnLock(g_LEMasterMutex);
  return rc;
}

int LE_instance_check_verbose(LE_INSTANCE* instance) {
  if (instance == nullptr) return LE_INVALID_VALUE;
  // The variable is read again on each call until it turns verbosity on; after that the stored
  // value is returned.
  if (instance->verbose == 0 && instance->errlog_name[0] == 0) {
    char value[256];
    if (get_environment_variable("LOCATION_VERBOSE", value, sizeof value) == 0 &&
        (STRICMP(value, "TRUE") == 0 || std::strcmp(value, "1") == 0))
      instance->verbose = 1;
  }
  return instance->verbose;
}

// This is the pthread identity, which _LE_threads_equal compares. The kernel's number from
// _LE_get_thread_id is a different value and must not be mixed with it.
int LE_get_thread_id(uint64_t* thread_id) {
  if (thread_id == nullptr) return -1;
  *thread_id = static_cast<uint64_t>(pthread_self());
  return 0;
}

int _LE_threads_equal(uint64_t a, uint64_t b) {
  return pthread_equal(static_cast<pthread_t>(a), static_cast<pthread_t>(b)) != 0 ? 1 : 0;
}

uint32_t _LE_get_thread_id(void) { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // extern "C"
