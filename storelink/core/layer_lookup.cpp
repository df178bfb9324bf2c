// layer_lookup.cpp: finding a layer's record by its table. The records live in the connection's layer
// cache, which the layers loader fills; until both exist no lookup can vouch for a layer.
#include "core/layer_record.h"

#include "tze/tze_errors.h"

extern "C" {

int DB_layer_get_info_by_table_name(_DB_InstanceRecord*, _DB_StreamRecord*, const char16_t* table, const char16_t*,
                                    const char16_t*, _DB_LayerRecord** out) {
  if (out != nullptr) *out = nullptr;
  if (table == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  return TZE_NOT_IMPLEMENTED;
}

}  // extern "C"
