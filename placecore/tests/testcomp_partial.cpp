// testcomp_partial.cpp: a library with four of the five component entries (no library_startup), which the
// framework must refuse.
#include "placecore/le_com.h"

extern "C" {
int create_instance(const GUID*, const GUID*, void** out) {
  if (out != nullptr) *out = nullptr;
  return LE_CREATE_INSTANCE_FAILED;
}
int register_server(CO_LIBRARY*) { return 0; }
int unregister_server(void) { return 0; }
int can_unload_now(CO_LIBRARY*) { return 0; }
}
