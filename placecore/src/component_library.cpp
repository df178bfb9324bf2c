// component_library.cpp: the framework's list of loaded component libraries (g_LibList under "CO_MUTEX"), their
// five entries, loading by portable name under the library rule (plain allowed names from the library folder
// only), unloading what may go, and the thin layer over the dynamic loader.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "placecore/le_com.h"
#include "placecore/le_text.h"
#include "tze/tze_location.h"

namespace {

CO_LIBRARY* g_LibList = nullptr;
TZS_MUTEX g_CoMutex = nullptr;

// The library rule: names a host may load, beside those it adds.
std::mutex g_allow_mutex;
std::set<std::string>& allowed() {
  static std::set<std::string> names{"libplacecore.so", "libaddrfind.so", "libtze.so", "libvialib.so"};
  return names;
}

bool plain_file_name(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (!ISALNUM(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// Directory (with '/') of the shared object that holds address, resolved; "" when unknown.
std::string folder_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  char real[PATH_MAX];
  if (realpath(info.dli_fname, real) == nullptr) return "";
  std::string path = real;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string library_folder() { return folder_of(reinterpret_cast<const void*>(&LE_portable_lib_load)); }

// The real path of file inside folder, or "" when it is missing or leads outside it (a link elsewhere).
std::string confined(const std::string& folder, const std::string& file) {
  if (folder.empty()) return "";
  char real[PATH_MAX];
  if (realpath((folder + file).c_str(), real) == nullptr) return "";
  std::string r = real;
  return r.compare(0, folder.size(), folder) == 0 ? r : "";
}

// The entry `symbol` of the library itself: a lookup by handle also searches the libraries it depends on (this one
// among them, which has entries of the same names), so an entry the library lacks would be found elsewhere.
void* own_entry(void* handle, const char* symbol) {
  void* address = _CO_library_get_func(handle, symbol);
  if (address == nullptr) return nullptr;
  struct link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || dladdr(address, &info) == 0) return nullptr;
  if (info.dli_fname == nullptr || map->l_name == nullptr) return nullptr;
  char a[PATH_MAX], b[PATH_MAX];
  if (realpath(info.dli_fname, a) == nullptr || realpath(map->l_name, b) == nullptr) return nullptr;
  return std::strcmp(a, b) == 0 ? address : nullptr;
}

void free_record_mutex(CO_LIBRARY* lib) {
  if (lib->mutex != nullptr && *lib->mutex != nullptr) {
    TZS_Mutex_Destroy(*lib->mutex);
    *lib->mutex = nullptr;
  }
}

// Unlinks and frees *link's record after unloading its library.
void drop(CO_LIBRARY** link) {
  CO_LIBRARY* lib = *link;
  *link = lib->next;
  free_record_mutex(lib);
  _CO_library_unload(lib->handle);
  std::free(lib);
}

int load_failed(const char* name, const char* step) { return LE_FAIL_INFO(LE_LIBRARY_LOAD_FAILED, step, name); }

// Loads and starts a library not yet in the list; its record goes to the head. Requires g_CoMutex held.
int load_new(const char* name, CO_LIBRARY** out) {
  if (std::strlen(name) > 255) return load_failed(name, "strlen(name) <= 255");
  CO_LIBRARY record{};
  record.handle = _CO_library_load(name);
  if (record.handle == nullptr) return load_failed(name, "_CO_library_load(name)");
  struct Entry {
    const char* symbol;
    void** slot;
  } entries[] = {{"create_instance", reinterpret_cast<void**>(&record.create_instance)},
                 {"register_server", reinterpret_cast<void**>(&record.register_server)},
                 {"unregister_server", reinterpret_cast<void**>(&record.unregister_server)},
                 {"can_unload_now", reinterpret_cast<void**>(&record.can_unload_now)},
                 {"library_startup", reinterpret_cast<void**>(&record.library_startup)}};
  for (Entry& e : entries) {
    *e.slot = own_entry(record.handle, e.symbol);
    if (*e.slot == nullptr) {
      _CO_library_unload(record.handle);
      return load_failed(name, e.symbol);
    }
  }
  auto* node = static_cast<CO_LIBRARY*>(std::calloc(1, sizeof(CO_LIBRARY)));
  if (node == nullptr) {
    _CO_library_unload(record.handle);
    return load_failed(name, "calloc(CO_LIBRARY)");
  }
  *node = record;
  std::snprintf(node->name, sizeof node->name, "%s", name);
  int rc = node->library_startup(node);
  if (rc != 0) {
    free_record_mutex(node);
    _CO_library_unload(node->handle);
    std::free(node);
    return load_failed(name, "library_startup(record)");
  }
  node->next = g_LibList;
  g_LibList = node;
  *out = node;
  return 0;
}

// The library's record, loaded when it is not in the list. Requires g_CoMutex held.
int find_or_load(const char* name, CO_LIBRARY** library) {
  for (CO_LIBRARY* lib = g_LibList; lib != nullptr; lib = lib->next) {
    if (STRICMP(lib->name, name) == 0) {
      *library = lib;
      return 0;
    }
  }
  return load_new(name, library);
}

// The file an allowed portable name loads, or "" when the name is refused or no such file is in its folder.
std::string allowed_library_path(const char* name) {
  char* portable = nullptr;
  if (_LE_portable_lib_name_make(name, &portable) != 0) return {};
  const std::string file = portable;
  std::free(portable);
  if (!plain_file_name(file)) return {};
  {
    std::lock_guard<std::mutex> lock(g_allow_mutex);
    if (allowed().count(file) == 0) return {};
  }
  std::string path = confined(library_folder(), file);
  // The client library this one links may live beside it or where the linker found it: that copy is the one.
  if (path.empty() && file == "libtze.so")
    path = confined(folder_of(reinterpret_cast<const void*>(&TZ_blob_free)), file);
  return path;
}

}  // namespace

extern "C" {

int CO_init(void) { return TZS_Mutex_Create(nullptr, "CO_MUTEX", &g_CoMutex); }

int CO_done(void) {
  if (g_CoMutex != nullptr) {
    int rc = TZS_Mutex_Destroy(g_CoMutex);
    if (rc != 0) return rc;
    g_CoMutex = nullptr;
  }
  CO_library_list_unload_all();
  return 0;
}

int CO_load_library(const char* name, CO_LIBRARY** library) {
  if (library == nullptr) return LE_FAIL(LE_INVALID_POINTER, "library != NULL");
  *library = nullptr;
  if (name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "name != NULL");
  int rc = TZS_Mutex_Lock(g_CoMutex);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZS_Mutex_Lock(g_CoMutex)");
  rc = find_or_load(name, library);
  TZS_Mutex_UnLock(g_CoMutex);
  return rc;
}

int CO_create_instance_from_lib(const char* name, const GUID* clsid, const GUID* iid, void** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  *out = nullptr;
  if (name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "name != NULL");
  // Until its new object holds the first reference, another thread's unload pass would see no live object of the
  // library: the record is found (or loaded) and pinned under one hold of the framework mutex.
  CO_LIBRARY* lib = nullptr;
  int rc = TZS_Mutex_Lock(g_CoMutex);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZS_Mutex_Lock(g_CoMutex)");
  rc = find_or_load(name, &lib);
  if (rc == 0) ++lib->pins;
  TZS_Mutex_UnLock(g_CoMutex);
  if (rc != 0) return LE_FAIL_CALL(rc, "CO_load_library(name, &lib)");
  rc = lib->create_instance(clsid, iid, out);
  if (TZS_Mutex_Lock(g_CoMutex) == 0) {
    --lib->pins;
    TZS_Mutex_UnLock(g_CoMutex);
  }
  if (rc != 0) return LE_FAIL_CALL(rc, "lib->create_instance(clsid, iid, out)");
  return 0;
}

int CO_register_library(const char* name) {
  CO_LIBRARY* lib = nullptr;
  if (CO_load_library(name, &lib) != 0) return -1;
  int rc = lib->register_server(lib);
  CO_library_list_unload_unused();
  return rc;
}

int CO_library_list_unload(int all) {
  if (all) {
    while (g_LibList != nullptr) {
      CO_LIBRARY* lib = g_LibList;
      if (lib->mutex != nullptr && *lib->mutex != nullptr) {
        TZS_Mutex_Lock(*lib->mutex);
        TZS_Mutex_UnLock(*lib->mutex);
      }
      drop(&g_LibList);
    }
    return 0;
  }
  if (g_CoMutex == nullptr || TZS_Mutex_Lock(g_CoMutex) != 0) return 0;
  CO_LIBRARY** link = &g_LibList;
  while (*link != nullptr) {
    CO_LIBRARY* lib = *link;
    // The library's mutex is held around its answer so that no add_ref or release runs meanwhile.
    TZS_MUTEX m = lib->mutex != nullptr ? *lib->mutex : nullptr;
    if (m != nullptr) TZS_Mutex_Lock(m);
    const int answer = lib->pins > 0 ? -1 : lib->can_unload_now(lib);
    if (m != nullptr) TZS_Mutex_UnLock(m);
    if (answer != 0) {
      link = &lib->next;
    } else {
      drop(link);
    }
  }
  TZS_Mutex_UnLock(g_CoMutex);
  return 0;
}

int CO_library_list_unload_unused(void) { return CO_library_list_unload(0); }
int CO_library_list_unload_all(void) { return CO_library_list_unload(1); }

int CO_library_count(void) {
  int n = 0;
  const bool locked = g_CoMutex != nullptr && TZS_Mutex_Lock(g_CoMutex) == 0;
  for (CO_LIBRARY* lib = g_LibList; lib != nullptr; lib = lib->next) ++n;
  if (locked) TZS_Mutex_UnLock(g_CoMutex);
  return n;
}

int _LE_portable_lib_name_make(const char* name, char** out) {
  if (name == nullptr || out == nullptr) return LE_INVALID_POINTER;
  const size_t n = std::strlen(name);
  char* text = static_cast<char*>(std::malloc(n + 3 + 3 + 1));
  if (text == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "malloc(name)");
  const char* slash = std::strrchr(name, '/');
  const size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
  std::string file = name + dir_len;
  if (file.compare(0, 3, "lib") != 0) file = "lib" + file;
  const size_t dot = file.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = file.substr(dot);
    if (STRICMP(ext.c_str(), ".dll") == 0 || ext == ".so" || ext == ".sl") file.erase(dot);
  }
  file += ".so";
  std::memcpy(text, name, dir_len);
  std::memcpy(text + dir_len, file.c_str(), file.size() + 1);
  *out = text;
  return 0;
}

void* LE_portable_lib_load(const char* name) {
  const std::string path = allowed_library_path(name);
  return path.empty() ? nullptr : _dyn_library_load(path.c_str());
}

int LE_library_allow(const char* name) {
  char* portable = nullptr;
  int rc = _LE_portable_lib_name_make(name, &portable);
  if (rc != 0) return rc == LE_INVALID_POINTER ? LE_INVALID_VALUE : rc;
  const std::string file = portable;
  std::free(portable);
  if (!plain_file_name(file)) return LE_INVALID_VALUE;
  try {
    std::lock_guard<std::mutex> lock(g_allow_mutex);
    allowed().insert(file);
  } catch (...) {
    return LE_OUT_OF_MEMORY;
  }
  return 0;
}

int LE_library_folder(char* folder, int size) {
  if (folder == nullptr) return LE_INVALID_POINTER;
  const std::string f = library_folder();
  if (size < 1 || f.size() + 1 > static_cast<size_t>(size)) return -1;
  std::memcpy(folder, f.c_str(), f.size() + 1);
  return 0;
}

void* _dyn_library_load(const char* path) { return path != nullptr ? dlopen(path, RTLD_LAZY | RTLD_GLOBAL) : nullptr; }
int _dyn_library_unload(void* handle) { return handle != nullptr ? dlclose(handle) : 0; }
void* _dyn_library_get_func(void* handle, const char* name) {
  return handle != nullptr && name != nullptr ? dlsym(handle, name) : nullptr;
}
void* _dyn_library_get_local(void) { return dlopen(nullptr, RTLD_LAZY | RTLD_GLOBAL); }
// A component library is closed by the unload pass as soon as its count says no object is left, but the thread whose
// release brought the count to 0 is then still returning through the library's release code. Its code therefore
// stays mapped: closing drops the record and the handle, and a later load finds the same image and starts it again.
void* _CO_library_load(const char* name) {
  const std::string path = allowed_library_path(name);
  return path.empty() ? nullptr : dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
}
int _CO_library_unload(void* handle) { return _dyn_library_unload(handle); }
void* _CO_library_get_func(void* handle, const char* name) { return _dyn_library_get_func(handle, name); }

}  // extern "C"
