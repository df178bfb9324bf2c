// engine.cpp: the engine's counted start and stop, the making and ending of an instance, and composed messages.
// The state they share with every other source (thread list, error stacks, message table, master lock) is in
// engine_state.cpp, below them all.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_state.h"
#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_memory.h"
#include "placecore/le_objects.h"
#include "placecore/le_packages.h"
#include "tze/tze_errors.h"

namespace {

// A code no table has: the client library's text for codes it does not know.
constexpr int kNoSuchCode = -424242;

int g_LEInitCount = 0;

}  // namespace

using placecore::copy_text;
using placecore::engine_message;

extern "C" {

int LE_init(void) {
  if (g_LEInitCount != 0) {
    ++g_LEInitCount;
    return 0;
  }
  int rc = placecore::engine_state_start();
  if (rc == 0) {
    _InitMemory(0);
    rc = CO_init();
    if (rc != 0) placecore::engine_state_stop();
  }
  if (rc != 0) return rc;
  ++g_LEInitCount;
  return 0;
}

int LE_done(void) {
  // A stop without a start changes nothing: a count below 0 would make the next start skip its work.
  if (g_LEInitCount <= 0) return 0;
  if (--g_LEInitCount != 0) return 0;
  int rc = CO_done();
  placecore::engine_state_stop();
  return rc;
}

int LE_is_started(void) { return g_LEInitCount > 0 ? 1 : 0; }

int LE_instance_init(LE_INSTANCE** out) {
  if (out == nullptr) return LE_INVALID_POINTER;
  *out = static_cast<LE_INSTANCE*>(std::calloc(1, sizeof(LE_INSTANCE)));
  if (*out == nullptr) return LE_OUT_OF_MEMORY;
  LE_INSTANCE* in = *out;
  std::memcpy(in->tag, "8-)", 4);
  in->attributes = le_attribute_list_new();
  if (in->attributes == nullptr) return LE_OUT_OF_MEMORY;
  int rc = LE_instance_set_package_shape_basic_TZE(in);
  if (rc == 0) rc = LE_instance_set_package_coordref_TZE(in);
  if (rc == 0) rc = LE_instance_set_package_property_TZE(in);
  if (rc != 0) return rc;
  placecore::register_instance(in);
  return 0;
}

int LE_instance_done(LE_INSTANCE* instance) {
  if (instance == nullptr) return LE_INVALID_VALUE;
  le_free_locator_cache(instance);
  ListDelete(instance->attributes);
  instance->attributes = nullptr;
  placecore::unregister_instance(instance);
  std::free(instance);
  return 0;
}

int LE_instance_get_error_message(LE_INSTANCE* instance, int code, const char* info, char* buffer, int size) {
  if (buffer == nullptr) return LE_INVALID_POINTER;
  if (size > 0) buffer[0] = 0;
  if (info == nullptr) return LE_INVALID_VALUE;
  if (size <= 0) return 0;
  if (static_cast<unsigned>(code) == 0x80004005u) code = -1;
  char message[2048] = "";
  int rc = 0;
  if (code <= -501 && code >= -570) {
    engine_message(code, info, message, sizeof message);
  } else if (instance != nullptr && code > -501) {
    void* connection = nullptr;
    LE_get_instance_attr(instance, &LE_ENV_CONNECTION, &connection);
    char text[TZ_ERROR_TEXT_BYTES] = "";
    rc = TZ_connection_get_error_string(static_cast<TZ_CONNECTION*>(connection), code, text);
    // A code without a text of its own is given by its number, so that the client learns more than "Unknown".
    if (rc == 0 && std::strcmp(text, TZ_error_get_string(kNoSuchCode)) == 0)
      std::snprintf(text, sizeof text, "Error %d", code);
    if (rc != 0) {
      copy_text(message, sizeof message, info);
    } else if (info[0] == 0) {
      copy_text(message, sizeof message, text);
    } else {
      std::snprintf(message, sizeof message, "%s, Info: %s", text, info);
    }
  } else if (info[0] == 0) {
    _Error("Unknown error code: %d\n", code);
    if (instance != nullptr) std::snprintf(message, sizeof message, "Error %d", code);
  } else {
    copy_text(message, sizeof message, info);
  }
  copy_text(buffer, static_cast<size_t>(size), message);
  return rc;
}

int LE_instance_get_last_error(LE_INSTANCE* instance, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  int first_code = -1, last_code = -1;
  char first_info[LE_ERROR_TEXT_SIZE] = "", last_info[LE_ERROR_TEXT_SIZE] = "";
  if (instance != nullptr) {
    LE_instance_get_error(instance, 0, &first_code, first_info);
    LE_instance_get_error(instance, -1, &last_code, last_info);
  }
  char first[LE_ERROR_TEXT_SIZE] = "", last[LE_ERROR_TEXT_SIZE] = "";
  LE_instance_get_error_message(instance, first_code, first_info, first, sizeof first);
  if (last_code != first_code) LE_instance_get_error_message(instance, last_code, last_info, last, sizeof last);
  char composed[3 * LE_ERROR_TEXT_SIZE] = "";
  if (first[0] != 0 && last[0] != 0 && STRICMP(first, last) != 0) {
    std::snprintf(composed, sizeof composed, "%s, reason: %s", last, first);
  } else {
    copy_text(composed, sizeof composed, first[0] != 0 ? first : last);
  }
  copy_text(buffer, static_cast<size_t>(size), composed);
  return 0;
}

}  // extern "C"
