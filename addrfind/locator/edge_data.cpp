// edge_data.cpp: EdgeACG's street file, below its forward and reverse sides: opened on first use with the
// comparison callback installed, a data file's failure named as the user gave it, and the ZIPs the library writes for
// a segment without one.
#include <cstring>
#include <string>

#include "locator/edge_acg.h"
#include "locator/proximity.h"

namespace {

int edge_comparison_func(const char* a, const char* b, void* data) {
  return _strprox(a, b, *static_cast<int32_t*>(data));
}

}  // namespace

// A data file that did not open, named as the locator's "Ref.File" gives it (the folder it was looked for in is the
// server's business), with the library's reason when the file opened but was refused (its line and what is wrong):
// LE_EDGEACG_CANNOT_LOAD_EDG_FILE. The library's own words, with the path it opened, go to the trace.
int edge_data_file_failure(const char* given, const char* path, const char* library_message, const char* step) {
  std::string info = given;
  const std::string message = library_message, opened = path;
  const std::string reason = message.compare(0, opened.size(), opened) == 0 ? message.substr(opened.size()) : message;
  if (!reason.empty() && reason.rfind(": cannot open", 0) != 0) info += " (" + std::string(given) + reason + ")";
  LE_TRACE_ONLY(message.c_str());
  return LE_FAIL_INFO(LE_EDGEACG_CANNOT_LOAD_EDG_FILE, step, info.c_str());
}

// The ZIP fields a candidate text has; 00000 is how the library writes a segment without a ZIP.
void edge_blank_missing_zips(char* candidate, int32_t intersection) {
  const int address[] = {EDGE_ADDR_CAND_ZIP_LEFT, EDGE_ADDR_CAND_ZIP_RIGHT}, junction[] = {EDGE_INT_CAND_ZIP};
  const int* at = intersection ? junction : address;
  for (int k = 0; k < (intersection ? 1 : 2); ++k)
    if (std::strncmp(candidate + at[k], "00000 ", 6) == 0) std::memset(candidate + at[k], ' ', 5);
}

int edge_acg_check_load(EdgeACG* self) {
  if (self->edge != nullptr) return 0;
  if (self->edge_lib == nullptr || self->edgelib == nullptr) return LE_FAIL(LE_INVALID_VALUE, "generator initialised");
  if (self->edge_lib->EDGEInit(self->edgelib, &self->edge, self->edg_file) != 0) {
    self->edge = nullptr;
    char message[EDGE_MESSAGE_SIZE] = "";
    self->edge_lib->EDGELibGetErrorMessage(self->edgelib, message, sizeof message);
    _Error("%s : %s\n", message, self->edg_file);
    return edge_data_file_failure(self->ref_file, self->edg_file, message, "EDGEInit(edgelib, &edge, edg_file)");
  }
  self->edge_lib->EDGESetGeocodeComparisonFunc(self->edge, edge_comparison_func, &self->max_compare_weight);
  return 0;
}
