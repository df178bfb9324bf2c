// tze_gcdrules.cpp: geocoding rule files exported by name through a connection, for the matching engine of the
// location libraries.
#include "tze/tze_errors.h"
#include "tze/tze_location.h"

extern "C" int TZS_connection_export_gcdrule_file_proc(TZ_CONNECTION* connection, const char16_t* name,
                                                       TZ_GCDRULE_WRITE_FN write, void* file) {
  (void)file;
  if (connection == nullptr || name == nullptr || write == nullptr) return TZE_INVALID_POINTER;
  // The instance schema holds no geocoding rule table yet, so it holds no rule of any name.
  return TZE_GCDRULE_NOT_FOUND;
}
