// tze_gcdrules.cpp: geocoding rule files exported by name through a connection, for the matching engine of the
// location libraries: the rule's bytes are read from the instance's rule table with a query stream and handed to
// the caller's write callback in pieces.
#include <string>

#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_string.h"

namespace {

// Bytes handed to the callback at once.
constexpr int32_t kPiece = 60000;

// Rule names are file names; only these characters reach the query, so the name cannot change what it does.
bool rule_name(const char16_t* name, std::string* out) {
  for (const char16_t* p = name; *p != 0; ++p) {
    char16_t c = *p;
    bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' ||
              c == u'_' || c == u'-';
    if (!ok || out->size() >= 255) return false;
    out->push_back(static_cast<char>(c));
  }
  return !out->empty();
}

int export_rule(TZ_STREAM* stream, const std::string& name, TZ_GCDRULE_WRITE_FN write, void* file) {
  int rc = TZ_stream_prepare_sql(stream, ("SELECT rule_data FROM tze.gcdrules WHERE rule_name = '" + name + "'").c_str());
  if (rc == 0) rc = TZ_stream_execute(stream);
  if (rc == 0) rc = TZ_stream_fetch(stream);
  if (rc == TZE_FINISHED) return TZE_GCDRULE_NOT_FOUND;
  if (rc != 0) return rc;
  const void* data = nullptr;
  int32_t length = 0;
  rc = TZ_stream_get_blob(stream, 1, &data, &length);
  if (rc == TZE_NULL_VALUE) return 0;  // a rule without bytes is an empty file
  if (rc != 0) return rc;
  const char* bytes = static_cast<const char*>(data);
  for (int32_t at = 0; at < length; at += kPiece) {
    size_t n = static_cast<size_t>(length - at < kPiece ? length - at : kPiece);
    if (write(bytes + at, 1, n, file) != n) return TZE_OUT_OF_CLMEM;
  }
  return 0;
}

}  // namespace

extern "C" int TZS_connection_export_gcdrule_file_proc(TZ_CONNECTION* connection, const char16_t* name,
                                                       TZ_GCDRULE_WRITE_FN write, void* file) {
  if (connection == nullptr || name == nullptr || write == nullptr) return TZE_INVALID_POINTER;
  try {
    std::string text;
    if (!rule_name(name, &text)) return TZE_INVALID_PARAM_VALUE;
    TZ_STREAM* stream = nullptr;
    int rc = TZ_stream_create(connection, &stream);
    if (rc != 0) return rc;
    try {
      rc = export_rule(stream, text, write, file);
    } catch (...) {
      rc = TZE_OUT_OF_CLMEM;
    }
    TZ_stream_free(stream);
    return rc;
  } catch (...) {
    return TZE_OUT_OF_CLMEM;
  }
}
