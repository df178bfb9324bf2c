// le_base.h: what every source of the location libraries shares: the engine's codes (le_errors.def) beside the
// client library's codes it uses, the GUID record, input descriptions, 64-bit file sizes, the handle types, and the
// failure trace through which every failing step is recorded on the calling thread's engine instance and logged.
//
// Shared rules of the location libraries: results are int, 0 success; codes -501..-570 are the engine's, others the
// client library's (-1 failure or not found, -4 no more rows, -12 no memory, -65 a null out pointer, -66 a null
// instance, handle or input, -1004 a null value). 8-bit text is the process default code page. Names of libraries,
// properties, units and keywords compare with STRICMP (le_text.h).
#pragma once

#include <stdint.h>

#include "tze/tze_location.h"

extern "C" {

enum LE_ERROR_CODES {
#define LE_ERR(name, code, text) name = code,
#include "placecore/le_errors.def"
#undef LE_ERR
};

// Client-library codes the engine answers itself.
enum LE_CLIENT_CODES {
  LE_FAILURE = -1,
  LE_FINISHED = -4,  // TZ_FINISHED: no more rows, results or entries
  LE_OUT_OF_MEMORY = -12,
  LE_DBMS_ERROR = -51,  // a database error with an extended error on the stream or connection
  LE_UNSUPPORTED_TYPE = -53,
  LE_INVALID_POINTER = -65,  // a required out pointer is null
  LE_INVALID_VALUE = -66,    // a required instance, handle or input is null
  LE_NULL_VALUE = -1004,     // a column value is null
};

// 16 bytes in the host's order; text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters).
typedef struct GUID {
  uint32_t first;
  uint16_t second;
  uint16_t third;
  uint8_t rest[8];
} GUID;
static_assert(sizeof(GUID) == 16, "GUID layout");

// One input value of a locate call or a server function: TZ_COLUMN_TYPES code and size.
typedef struct LE_INPUT_DESC {
  int32_t tze_type;
  int32_t size;
} LE_INPUT_DESC;

// File sizes and positions.
typedef int64_t FSIZE;

// Indicators of values: 1 null, 2 a value present.
enum { LE_IND_NULL = 1, LE_IND_VALUE = 2 };

typedef struct LE_INSTANCE LE_INSTANCE;
typedef struct LE_SHAPE LE_SHAPE;
typedef struct LE_COORDREF LE_COORDREF;
typedef struct LE_PROPERTY LE_PROPERTY;
typedef struct LE_LOCATOR_HANDLE LE_LOCATOR_HANDLE;
typedef struct LE_BLOB LE_BLOB;

// ---- Failure trace (error_log.cpp) ----

// Address of the engine-wide flag that silences failure traces while non-zero (nothing in the system sets it).
int* LE_get_ok_to_fail_flag_ptr(void);
// Address of a second engine-wide flag for debugging; nothing reads or sets it.
int* LE_dbg_get_stop_on_failure_flag_ptr(void);
// The calling thread's id as printed in failure traces.
uint32_t _LE_get_thread_id(void);
// printf-style line appended to the error log of the calling thread's engine instance, when that instance is
// verbose (texts over 4095 characters are cut); nothing for a thread without an instance.
void _Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Pushes {code, info} on the calling thread's instance's error stack; -1 when the thread has none.
int LE_set_error(int code, const char* info);

}  // extern "C"

// The five forms of a failure trace line.
enum LE_TRACE_FORM {
  LE_TRACE_TRY_ = 0,
  LE_TRACE_TRY_TZE = 1,
  LE_TRACE_TRY__ = 2,
  LE_TRACE_TRY = 3,
  LE_TRACE_FAIL_IF = 4
};

// Writes one failure trace line (unless silenced) without recording anything.
void le_trace(const char* file, int line, LE_TRACE_FORM form, const char* step, int code, const char* info);

namespace {
// Each source keeps its own copy of the silencing flag's address, fetched on its first failure.
[[maybe_unused]] inline int* le_ok_to_fail_flag() {
  static int* flag = LE_get_ok_to_fail_flag_ptr();
  return flag;
}
// Records code with info on the thread's instance, traces the step unless silenced, and returns code.
[[maybe_unused]] inline int le_record(const char* file, int line, LE_TRACE_FORM form, const char* step, int code,
                                      const char* info) {
  LE_set_error(code, info != nullptr ? info : "");
  if (*le_ok_to_fail_flag() == 0) le_trace(file, line, form, step, code, info);
  return code;
}
}  // namespace

// A tested condition failed: the step's code is recorded and traced; the expression evaluates to the code.
#define LE_FAIL(code, step) le_record(__FILE__, __LINE__, LE_TRACE_TRY_, step, (code), "")
// A called operation answered a non-zero code, which is recorded, traced and passed on.
#define LE_FAIL_CALL(code, step) le_record(__FILE__, __LINE__, LE_TRACE_TRY_TZE, step, (code), "")
// As LE_FAIL with the info text recorded with the error (a library's name, a property and its value).
#define LE_FAIL_INFO(code, step, info) le_record(__FILE__, __LINE__, LE_TRACE_TRY__, step, (code), (info))
// A condition of an outside engine or a callback failed: traced only, nothing recorded.
#define LE_TRACE_ONLY(step) \
  ((*le_ok_to_fail_flag() == 0) ? le_trace(__FILE__, __LINE__, LE_TRACE_TRY, step, 0, "") : (void)0)
