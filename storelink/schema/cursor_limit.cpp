// cursor_limit.cpp: the connection's maximum of held and cached statements as the DBTUNE keyword DEFAULTS
// gives it (MAX_CACHED_CURSORS), read for core's cursor cache through its hook.
#include "schema/cursor_limit.h"

#include <climits>
#include <memory>

#include "core/layer_hooks.h"
#include "schema/dbtune.h"
#include "tze/tze_format.h"

namespace {

int read_max_cached_cursors(_DB_InstanceRecord* conn, int* max) {
  auto rec = std::make_unique<_DB_LayerConfigRecord>();
  if (db_read_layer_config(conn, rec.get(), u"DEFAULTS") != 0 || rec->marker < 100) return -1;
  return db_parse_max_cached_cursors(rec->MAX_CACHED_CURSORS, max);
}

[[maybe_unused]] const bool hook_set = (db_layer_hooks.read_max_cached_cursors = read_max_cached_cursors, true);

}  // namespace

extern "C" {

int db_parse_max_cached_cursors(const char16_t* text, int* max) {
  if (text == nullptr || max == nullptr) return -1;
  const char16_t* p = text;
  while (*p == u' ' || *p == u'\t') ++p;
  if (*p == 0) return -1;
  // Read 64 bits wide, so a number past the int range is not wrapped into a small or negative one.
  long long value = 0;
  if (TZS_wsscanf(p, u"%lld", &value) != 1) value = 0;
  *max = value < 0 ? 0 : value > INT_MAX ? INT_MAX : int(value);
  return 0;
}
}
