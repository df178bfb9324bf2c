// cursor_limit.cpp: the connection's maximum of held and cached statements as the DBTUNE keyword DEFAULTS
// gives it (MAX_CACHED_CURSORS), read for core's cursor cache through its hook.
#include <cstdlib>
#include <memory>

#include "core/layer_hooks.h"
#include "schema/dbtune.h"
#include "tze/tze_format.h"

namespace {

int read_max_cached_cursors(_DB_InstanceRecord* conn, int* max) {
  auto rec = std::make_unique<_DB_LayerConfigRecord>();
  if (db_read_layer_config(conn, rec.get(), u"DEFAULTS") != 0 || rec->marker < 100 ||
      rec->MAX_CACHED_CURSORS[0] == 0)
    return -1;
  int value = 0;
  if (TZS_wsscanf(rec->MAX_CACHED_CURSORS, u"%d", &value) != 1) value = 0;
  *max = value;
  return 0;
}

[[maybe_unused]] const bool hook_set = (db_layer_hooks.read_max_cached_cursors = read_max_cached_cursors, true);

}  // namespace
