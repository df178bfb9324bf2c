// ssa_plugin.h: what the entry layer of libplacesvc and its server functions share: the function table every
// function fills, the codes that choose a function, the input accessors, and the helpers the functions use on
// the LocatorInfo text a client sends and on the result columns they describe.
//
// Rules the functions keep: narrow (8-bit, the default code page) text only; the entry layer converts at the
// boundary. Every failing step is recorded on the calling thread's engine instance (LE_FAIL... of le_base.h)
// and its code returned. A function's describe keeps its column records; fetch answers 0 for a row, -4 at the
// end.
#pragma once

#include <stdint.h>

#include "placecore/le_base.h"
#include "placecore/le_engine.h"
#include "placecore/le_interfaces.h"
#include "tze/tze_location.h"

struct HxCoordRef;

extern "C" {

// One server function. The slot order is the entry layer's; the session binds the library's entries by name.
// init's last argument is the stream's coordinate reference for shape results (null when the stream has none):
// a function that gives shapes sets it to the reference of the shapes it gives.
typedef struct SSAPluginTable {
  int (*init)(void** handle, TZ_CONNECTION* connection, LE_INSTANCE* instance, int num_inputs,
              const LE_INPUT_DESC* input_desc, void** data, int stream_num_columns,
              const TZ_COLUMN_DEF* stream_columns, HxCoordRef* result_coordref);
  int (*describe)(void* handle, TZ_CONNECTION* connection, int16_t* num_columns, TZ_COLUMN_DEF** column_defs);
  int (*exec)(void* handle, TZ_CONNECTION* connection, void** values, int16_t* indicators);
  int (*fetch)(void* handle, TZ_CONNECTION* connection, void** values, int16_t* indicators);
  int (*free_description)(TZ_COLUMN_DEF* column_defs);
  int (*close)(void* handle, TZ_CONNECTION* connection, int final_close);
  int (*get_last_error)(char* buffer);
} SSAPluginTable;

// The first input of a server function: which function runs.
enum LocationSSASubfunction {
  LOCATION_SSA_SINGLE_LOCATE = 1,
  LOCATION_SSA_LOCATE_TABLE = 2,
  LOCATION_SSA_LOCATOR_INPUTS = 3,
  LOCATION_SSA_LOCATOR_SHAPE = 4,
  LOCATION_SSA_LOCATOR_MANAGER = 5,
  LOCATION_SSA_REVERSE_LOCATE = 6,
  LOCATION_SSA_EXPR_EVALUATE = 7,
};

// The second input of the locator manager: what it does with the stored locator.
enum LocMgrSubfunction {
  LOCMGR_DEFINE = 0,
  LOCMGR_DELETE = 1,
  LOCMGR_REFRESH = 2,
  LOCMGR_VALIDATE = 3,
  LOCMGR_RENAME = 4,
  LOCMGR_GRANT = 5,
  LOCMGR_REVOKE = 6,
};

// A function whose source this build does not hold has no table (a weak reference, null): the entry layer refuses
// it with LE_NOT_IMPLEMENTED.
extern const SSAPluginTable SingleLocateSSA_functions __attribute__((weak));
extern const SSAPluginTable LocateTableSSA_functions __attribute__((weak));
extern const SSAPluginTable LocatorInputsSSA_functions __attribute__((weak));
extern const SSAPluginTable LocatorShapeSSA_functions __attribute__((weak));
extern const SSAPluginTable LocMgrSSA_functions __attribute__((weak));
extern const SSAPluginTable ReverseLocateSSA_functions __attribute__((weak));
extern const SSAPluginTable ExprEvaluateSSA_functions __attribute__((weak));
// Chosen when the session sets a filter on a stream with columns of its own.
extern const SSAPluginTable SSAFilter_functions __attribute__((weak));

// Input accessors. get_string: a new copy (free()) of a text input, "" when its size is 0; another type -1
// (recorded); -12. get_long / get_short: an integer / small integer input's value, else -1 (nothing recorded).
// A null value pointer is an absent value: get_string gives null, the others -1004.
int get_string(char** out, const LE_INPUT_DESC* desc, const void* value);
int get_long(int32_t* out, const LE_INPUT_DESC* desc, const void* value);
int get_short(int16_t* out, const LE_INPUT_DESC* desc, const void* value);

// The properties of a LocatorInfo text a client sent (_LE_property_create_from_init_string), refused with
// LE_INVALID_SSA_PARAMETER (recorded, info: the property) when one names a file or folder outside the home
// path's etc/ folder: an absolute path, a ".." part or an environment variable in "Ref.File", "DefaultPath" or
// "GeocodePath". A relative "DefaultPath" (or none) is taken inside etc/ when a "Ref.File" is named, a relative
// "GeocodePath" inside the home path. Free with LE_free_property.
int placesvc_parse_locator_info(LE_INSTANCE* instance, const char* text, int* count, LE_PROPERTY*** properties);

// placesvc_parse_locator_info's properties kept for the calling thread: the same text again (with the same home
// path) answers the kept properties, its files checked against the file system again (a re-pointed link is seen, one
// now leading outside the home path refused). The properties are the thread's, not the caller's (never freed by
// it), valid until the thread's next call or placesvc_forget_locator_info, which the end of the thread's engine
// instance calls first.
int placesvc_kept_locator_info(LE_INSTANCE* instance, const char* text, int* count, LE_PROPERTY*** properties);
void placesvc_forget_locator_info(void);

// placesvc_parse_locator_info of a text input (get_string); a null value is LE_INVALID_SSA_PARAMETER.
int placesvc_locator_info_input(LE_INSTANCE* instance, const LE_INPUT_DESC* desc, const void* value, int* count,
                                LE_PROPERTY*** properties);

// The inputs a locator's description and management start with: input 0 the LocatorInfo text (required:
// LE_INVALID_SSA_PARAMETER without it), read by placesvc_locator_info_input; input 1, when given, an integer into
// *number (another type: -1, recorded).
int placesvc_locator_inputs(LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* desc, void** data,
                            int32_t* number, int* count, LE_PROPERTY*** properties);

// The stream's reference for shape results := the reference of the locator's shapes (nothing when the stream
// has none).
int placesvc_set_result_coordref(LE_INSTANCE* instance, LE_LOCATOR_HANDLE* locator, HxCoordRef* result_coordref);

// An input row of the given descriptors holding copies of the values (a null value leaves its column null), and
// one pointer per input straight at its value in the row (free()). The row is the caller's (IRow_release).
int prepare_input_row(IRow** row, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
                      void** inputs, void*** values);

// A result column record: the name cut to 31 characters, decimal digits 0, nulls allowed, row-id type 3.
TZ_COLUMN_DEF placesvc_column(const char* name, int32_t type, int32_t size);

}  // extern "C"

// ---- What the functions' tables share ----

namespace placesvc {

// init's end: the handle h is handed out when its set-up (rc) succeeded; otherwise it is freed with free_handle, so
// that nothing is left that no one would close. rc.
template <class H, class Free>
int hand_out(H* h, int rc, void** handle, Free&& free_handle) {
  if (rc != 0) {
    free_handle(h);
    return rc;
  }
  *handle = h;
  return 0;
}

// A close that frees the handle with its function's Free.
template <class H, void (*Free)(H*)>
int close_handle(void* handle, TZ_CONNECTION*, int) {
  Free(static_cast<H*>(handle));
  return 0;
}

// The slots of a function whose described columns stay in its handle and that keeps no error text of its own.
inline int keep_description(TZ_COLUMN_DEF*) { return 0; }
inline int no_error_text(char*) { return 0; }

// The table of a function whose handle H its close frees with Free and whose described columns stay in the handle.
template <class H, void (*Free)(H*)>
constexpr SSAPluginTable function_table(decltype(SSAPluginTable::init) init,
                                        decltype(SSAPluginTable::describe) describe,
                                        decltype(SSAPluginTable::exec) exec, decltype(SSAPluginTable::fetch) fetch,
                                        decltype(SSAPluginTable::get_last_error) get_last_error = no_error_text) {
  return {init, describe, exec, fetch, keep_description, close_handle<H, Free>, get_last_error};
}

}  // namespace placesvc
