// tze_client_bound.cpp: values in bound form (the caller's areas of tze_location.h): which column types have one,
// and one such value taken into a row to write or a parameter. The bindings (tze_client_bind.cpp), the fetch
// (tze_client_query.cpp) and the write road (tze_client_edit.cpp) share these.
#include <cstring>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_rows.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"

bool tz_bound_shape_type(int32_t t) { return t == 8 || (t >= 20 && t <= 31); }

bool tz_bound_type(int32_t t) {
  switch (t) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 11:
    case 13:
    case 14:
    case 15:
      return true;
    default:
      return tz_bound_shape_type(t);
  }
}

int tz_take_bound(int32_t type, int32_t size, const void* area, int (*put)(void*, const void*), void* ctx,
               int (*put_shape)(void*, const HxShape*)) {
  switch (type) {
    case 5: {
      // UTF-8 of at most size characters becomes UTF-16 as it is; bytes that are not UTF-8 are refused.
      const auto* text = static_cast<const char*>(area);
      const size_t bytes = strlen(text);
      std::vector<char16_t> wide(bytes + 1);
      if (TZS_utf8_to_wstr_exact(wide.data(), wide.size(), text, size > 0 ? size : -1) != 0)
        return TZE_INVALID_PARAM_VALUE;
      return put(ctx, wide.data());
    }
    case 6:
    case 13:
    case 15: {
      const auto* blob = static_cast<const TZ_BLOB_INFO*>(area);
      if (blob->blob_length < 0 || (blob->blob_length > 0 && blob->blob_buffer == nullptr))
        return TZE_INVALID_PARAM_VALUE;
      _TZ_LargeObject lob{blob->blob_length, blob->blob_length, reinterpret_cast<unsigned char*>(blob->blob_buffer)};
      return put(ctx, &lob);
    }
    default:
      if (tz_bound_shape_type(type)) return put_shape(ctx, static_cast<const HxShape*>(area));
      return put(ctx, area);
  }
}

