// tze_client_location.h: the client calls of the location server functions, run on a stream by the session's
// plug-in "placesvc": locate one address, describe a locator's inputs and its shape, manage a stored locator,
// reverse-locate a shape and evaluate expressions (tze_client_location.cpp).
//
// A locator is named and configured by its LocatorInfo text (name=HH"value"; per property). Texts are the caller's
// UTF-8. Each call but TZ_locator_manage starts the function on the stream (its result columns become the stream's,
// as for TZ_stream_invoke_ssa); the rows are then read with TZ_stream_execute_ssa and TZ_stream_fetch. A failure
// of the function is the session's -188 with the function's own code and text in the stream's extended error.
#pragma once

#include <stdint.h>

struct TZ_STREAM;
struct HxShape;

extern "C" {

// The operations of TZ_locator_manage.
enum TZ_LOCATOR_OPERATION {
  TZ_LOCATOR_DEFINE = 0,
  TZ_LOCATOR_DELETE = 1,
  TZ_LOCATOR_REFRESH = 2,   // info: the locator's name
  TZ_LOCATOR_VALIDATE = 3,
  TZ_LOCATOR_RENAME = 4,    // info: the new name
  TZ_LOCATOR_GRANT = 5,     // info: the user
  TZ_LOCATOR_REVOKE = 6,    // info: the user
};

// One row per candidate, in the locator's output columns. fields: the address fields in the order of the
// locator's input fields (null entries are sent as empty texts).
int TZ_locate_address(TZ_STREAM* stream, const char* locator_info, int16_t num_fields, const char* const* fields);
// One row per input field of the locator: "Name", "Required", "Size", "Alias".
int TZ_locator_describe_inputs(TZ_STREAM* stream, const char* locator_info);
// One row: "SampleShape", a shape of the locator's shape type spanning its reference's extent.
int TZ_locator_describe_shape(TZ_STREAM* stream, const char* locator_info);
// Runs the operation to its end (no rows): 0 once done, else the failure.
int TZ_locator_manage(TZ_STREAM* stream, const char* locator_info, int32_t operation, const char* info);
// One row per address at the shape ("Shape" and one text column per input field of the locator); intersections
// non-zero asks for intersections instead of addresses.
int TZ_reverse_locate(TZ_STREAM* stream, const char* locator_info, const HxShape* shape, int16_t intersections);
// One row: column "Expr<i>" holds the value of expression i.
int TZ_evaluate_expressions(TZ_STREAM* stream, const char* locator_info, int16_t count,
                            const char* const* expressions);

}  // extern "C"
