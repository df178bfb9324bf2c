// entries.cpp: the five entries the component framework looks up in libaddrfind by name, and the class factory
// over the table of classes.def. The library's live-reference count and mutex are library_state.cpp's.
#include "library/af_component.h"

#define ADDRFIND_CLASS(C) int C##_create(const GUID* iid, void** out);
#define ADDRFIND_INTERFACE_CLASS(C, I) int C##_create(const GUID* iid, void** out);
#include "library/classes.def"
#undef ADDRFIND_CLASS
#undef ADDRFIND_INTERFACE_CLASS

namespace {

// One row of the factory: a class made for its class id (clsid) or for an interface id (iid).
struct ClassRow {
  const GUID* clsid;
  const GUID* iid;
  int (*create)(const GUID* iid, void** out);
};

const ClassRow g_classes[] = {
#define ADDRFIND_CLASS(C) {&CLSID_##C, nullptr, C##_create},
#define ADDRFIND_INTERFACE_CLASS(C, I) {nullptr, &I, C##_create},
#include "library/classes.def"
#undef ADDRFIND_CLASS
#undef ADDRFIND_INTERFACE_CLASS
    {nullptr, nullptr, nullptr}};

const ClassRow* find_class(const GUID* clsid, const GUID* iid) {
  for (const ClassRow* row = g_classes; row->create != nullptr; ++row) {
    if (row->iid != nullptr ? (iid != nullptr && CO_guid_equal(row->iid, iid))
                            : (clsid != nullptr && CO_guid_equal(row->clsid, clsid)))
      return row;
  }
  return nullptr;
}

}  // namespace

extern "C" {

int library_startup(CO_LIBRARY* library) { return addrfind::start_library(library); }

// The object of the first row that matches, answering iid with one reference. -65 without out; -521 (info
// "addrfind") for a class id no row makes or an object that cannot be made; -1 (out null) when the class does not
// answer iid.
int create_instance(const GUID* clsid, const GUID* iid, void** out) {
  return addrfind::guarded("create_instance", [&] {
    if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
    *out = nullptr;
    const ClassRow* row = find_class(clsid, iid);
    if (row == nullptr) return LE_FAIL_INFO(LE_CREATE_INSTANCE_FAILED, "class of this library", "addrfind");
    int rc = row->create(iid, out);
    if (rc == LE_OUT_OF_MEMORY) return LE_FAIL_INFO(LE_CREATE_INSTANCE_FAILED, "object made", "addrfind");
    return rc;
  });
}

int register_server(CO_LIBRARY*) { return 0; }
int unregister_server(void) { return 0; }
// Never 0: only the framework's unload of every library takes libaddrfind away.
int can_unload_now(CO_LIBRARY*) { return -1; }

}  // extern "C"
