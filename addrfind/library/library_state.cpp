// library_state.cpp: the library's shared state, its live-reference count and its mutex, below both the entries
// (which start the mutex) and the classes (which count and lock with them), so that calls go one way.
#include "library/af_component.h"

namespace {

int32_t g_LibraryRefCount = 0;
TZS_MUTEX g_LibraryMutex = nullptr;

}  // namespace

namespace addrfind {

int32_t* library_ref_count() { return &g_LibraryRefCount; }
TZS_MUTEX library_mutex() { return g_LibraryMutex; }
int start_library(CO_LIBRARY* library) { return std_library_startup(library, &g_LibraryMutex); }

}  // namespace addrfind
