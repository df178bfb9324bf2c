// component.cpp: the IUnknown machinery every class of every component library calls with its own member map,
// library count and library mutex: the member-map query_interface, reference counting and release.
#include <atomic>
#include <cstdlib>

#include "placecore/le_com.h"

namespace {

// The object's own count is changed without a lock (one object is used by one thread at a time); the library's
// count is shared by every object of the library, under its mutex once the library has one.
void change_library_count(int32_t* count, int delta, TZS_MUTEX mutex) {
  if (count == nullptr) return;
  if (mutex != nullptr && TZS_Mutex_Lock(mutex) == 0) {
    *count += delta;
    TZS_Mutex_UnLock(mutex);
  } else {
    // Before the library's start-up and after its mutex is gone: no other thread uses the library.
    *count += delta;
  }
}

}  // namespace

extern "C" {

int std_unknown_query_interface_loop(void (*init)(void), int* filled, int32_t this_offset, const CO_MEMBER_ENTRY* rows,
                                     int32_t count, void* object, const GUID* iid, void** out, TZS_MUTEX mutex) {
  if (out == nullptr) return LE_INVALID_POINTER;
  // Two threads may both fill the map: they write the same rows. The flag itself is read and written atomically.
  std::atomic_ref<int> flag(*filled);
  if (flag.load(std::memory_order_acquire) == 0) {
    const bool locked = mutex != nullptr && TZS_Mutex_Lock(mutex) == 0;
    if (flag.load(std::memory_order_acquire) == 0) {
      if (init != nullptr) init();
      flag.store(1, std::memory_order_release);
    }
    if (locked) TZS_Mutex_UnLock(mutex);
  }
  for (int32_t i = 0; i < count; ++i) {
    if (CO_guid_equal(&rows[i].iid, iid)) {
      char* base = static_cast<char*>(object) - this_offset;
      *out = base + rows[i].offset;
      IUnknown* unknown = reinterpret_cast<IUnknown*>(base);
      unknown->vtbl->add_ref(unknown);
      return 0;
    }
  }
  *out = nullptr;
  return -1;
}

int std_unknown_add_ref(void* object, int32_t* library_count, TZS_MUTEX mutex) {
  static_cast<CO_OBJECT_HEADER*>(object)->ref_count += 1;
  change_library_count(library_count, +1, mutex);
  return 0;
}

int std_unknown_release(void* object, void* to_free, int (*done)(void*), int32_t* library_count, TZS_MUTEX mutex) {
  auto* header = static_cast<CO_OBJECT_HEADER*>(object);
  header->ref_count -= 1;
  if (header->ref_count == 0) {
    if (done != nullptr) done(object);
    std::free(to_free);
  }
  // The library's count goes last: once it may reach 0, another thread's unload pass may unload the library, so
  // neither the class's done (library code) nor the library's data is touched after it.
  change_library_count(library_count, -1, mutex);
  return 0;
}

int std_can_unload_now(CO_LIBRARY*, int32_t library_count) { return library_count == 0 ? 0 : -1; }

int std_library_startup(CO_LIBRARY* library, TZS_MUTEX* library_mutex) {
  if (library == nullptr || library_mutex == nullptr) return LE_INVALID_VALUE;
  TZS_MUTEX m = nullptr;
  int rc = TZS_Mutex_Create(nullptr, library->name, &m);
  if (rc != 0) return rc;
  *library_mutex = m;
  library->mutex = library_mutex;
  return 0;
}

}  // extern "C"
