// tze_client_geocode.cpp: table locates and locate filters through the session's location functions.
#include "tze/tze_client_geocode.h"

#include <string>
#include <vector>

#include "tze/tze_errors.h"
#include "tze_client_text.h"

namespace {

constexpr const char* kLibrary = "placesvc";
constexpr int32_t kLocateTable = 2;  // the location functions' code of a table locate

}  // namespace

extern "C" {

int TZ_locate_table(TZ_STREAM* stream, const char* locator_info, const char* table, const char* where) {
  if (stream == nullptr || locator_info == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  int32_t code = kLocateTable;
  std::vector<std::u16string> texts = {tz_u16(locator_info), tz_u16(table)};
  if (where != nullptr && where[0] != 0) texts.push_back(tz_u16(where));
  std::vector<_TZ_ParamInfo> inputs = {{2, 4}};
  std::vector<const void*> values = {&code};
  for (const std::u16string& t : texts) {
    inputs.push_back({5, int32_t(t.size())});
    values.push_back(t.c_str());
  }
  int rc = TZ_stream_invoke_ssa(stream, 1, int16_t(inputs.size()), inputs.data(), values.data(), kLibrary);
  if (rc == 0) rc = TZ_stream_execute_ssa(stream);
  if (rc != 0) return rc;
  // The function gives no rows; the fetch ends the call on the session's side.
  while ((rc = TZ_stream_fetch(stream)) == 0) {
  }
  return rc == TZE_FINISHED ? 0 : rc;
}

int TZ_stream_set_locate_filter(TZ_STREAM* stream, const char* locator_info) {
  if (stream == nullptr || locator_info == nullptr) return TZE_INVALID_POINTER;
  return TZ_stream_set_ssa_filter(stream, kLibrary, locator_info);
}

}  // extern "C"
