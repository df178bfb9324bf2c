// le_engine.h: the engine's start and stop, the per-thread engine instance with its 32-entry error stack, the
// registry that finds the calling thread's instance, the message table (g_ErrorMessages and seven other texts in
// one sorted resource table), composed error messages, the master lock, and the location error log with its
// failure traces and LE_check_error.
//
// Threads: each instance belongs to the thread that made it and takes no lock. The thread list has its own mutex,
// never held while another is taken; the master mutex serialises the message table and the one-time load of the
// client library's packages. The start count is not locked: the host serialises the first LE_init and the last
// LE_done. Where an instance argument may be null, null means the calling thread's instance.
#pragma once

#include <stdarg.h>

#include "placecore/le_base.h"
#include "placecore/le_text.h"
#include "tze/tze_client.h"

extern "C" {

struct LE_PROPERTY_PACKAGE;
struct LE_SHAPE_PACKAGE;
struct LE_COORDREF_PACKAGE;

enum {
  LE_ERROR_STACK_SIZE = 32,
  LE_ERROR_TEXT_SIZE = 640,
  LE_ERRLOG_NAME_SIZE = 1024,
};

typedef struct LE_ERROR_ENTRY {
  int code;
  char text[LE_ERROR_TEXT_SIZE];
} LE_ERROR_ENTRY;

// One per thread, zero-filled at creation. Owns its cached locators, its attribute list and the values the list
// owns; the package tables are process-wide and not owned.
struct LE_INSTANCE {
  char tag[4];                       // "8-)"
  LE_LOCATOR_HANDLE* locator_cache;  // newest first
  LE_ERROR_ENTRY errors[LE_ERROR_STACK_SIZE];
  int error_count;
  int verbose;  // the error log writes for this instance
  int banner;   // the banner of this instance is written
  char errlog_name[LE_ERRLOG_NAME_SIZE];
  List* attributes;  // attribute records (le_objects.h)
  const struct LE_PROPERTY_PACKAGE* PropertyPkg;
  const struct LE_SHAPE_PACKAGE* ShapeBasicPkg;
  const struct LE_COORDREF_PACKAGE* CoordrefPkg;
  char error_info[LE_ERROR_TEXT_SIZE];  // LE_instance_make_error_info's buffer
  // Cached locators taken out of the cache because what they were built from changed: the server functions' handles
  // of this instance may still name them, so they are freed with the instance, never answered from again.
  LE_LOCATOR_HANDLE* retired_locators;
};

// One row of the message table: code and built-in text.
typedef struct LE_ERROR_MESSAGE {
  int code;
  const char* message;
} LE_ERROR_MESSAGE;
// Every row of le_errors.def in file order, ended by {0, null}.
extern const LE_ERROR_MESSAGE g_ErrorMessages[];
// Texts 1..7 (ids in the code field), ended by {0, null}.
extern const LE_ERROR_MESSAGE g_LENonErrorStringResources[];

// ---- Start and stop ----

// Counted start: the first creates the thread-list and master mutexes, the component framework and the message
// table. 0 or the failing step's code (nothing is then kept and the count stays 0).
int LE_init(void);
// Ends one LE_init; the last unloads the component libraries (its result returned), frees the table and the
// mutexes. A call while stopped changes nothing and answers 0.
int LE_done(void);
// 1 while started.
int LE_is_started(void);
int LE_get_master_lock(void);
int LE_release_master_lock(void);

// ---- Instances ----

// A new instance with the client library's shape, coordinate-reference and property packages, registered for the
// calling thread. -65; -12 (*out null); a package failure is returned with the instance in *out, not registered
// (the caller frees it with LE_instance_done).
int LE_instance_init(LE_INSTANCE** out);
// Frees the cached locators and attributes, unregisters and frees the instance. -66.
int LE_instance_done(LE_INSTANCE* instance);
// The instance most recently registered by the calling thread; -65; -1 with *out null when it has none.
int LE_find_active_instance(LE_INSTANCE** out);

// ---- Errors ----

int LE_instance_set_error(LE_INSTANCE* instance, int code, const char* info);
int LE_clean_errors(void);
int LE_instance_clean_errors(LE_INSTANCE* instance);
// Entry index (-1: the newest distinct entry) into *code and text[640]. -66, -65, -1 (code -1, "") outside the
// stack.
int LE_instance_get_error(LE_INSTANCE* instance, int index, int* code, char* text);
// The message of code with its info into buffer (at most size - 1 characters). -65 null buffer; -66 null info.
int LE_instance_get_error_message(LE_INSTANCE* instance, int code, const char* info, char* buffer, int size);
// "%s, reason: %s" of the newest distinct message and the first, or one of them, into buffer. 0.
int LE_instance_get_last_error(LE_INSTANCE* instance, char* buffer, int size);
// Joins up to 32 texts (ended by a null) into the instance's 640-byte info buffer and returns it; a thread without
// an instance gets a thread-local buffer.
char* LE_instance_make_error_info(LE_INSTANCE* instance, ...);

// ---- Message table ----

// The text of a code or text id (replacement, else built-in); "" for a code without a row or a stopped engine.
// The text stays owned by the table.
const char* LE_get_res_str(int code);
// Replaces (text) or restores (null) a row's text. -1 stopped or no row; -12.
int LE_set_res_str(int code, const char* text);

// 1 when the error log writes for this instance (reads LOCATION_VERBOSE once); -66.
int LE_instance_check_verbose(LE_INSTANCE* instance);

// ---- Error log (error_log.cpp) ----

void _VError(const char* format, va_list args);
// Appends text to the instance's error log when it is verbose (banner first, once per instance). Never fails.
void LE_error_log(LE_INSTANCE* instance, const char* text);
// LOCATION_ERRLOG, else $TZEHOME/etc/location.errlog, else "location.errlog"; fixed at first use.
const char* LE_instance_get_error_file_name(LE_INSTANCE* instance);
int LE_critical_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs a non-zero code (engine message, or the client library's text with the text given and, for -51, the
// database's messages) and returns it unchanged.
int LE_check_error(TZ_CONNECTION* connection, TZ_STREAM* stream, int code, const char* text);
void print_error(int code, const char* text);
void print_stream_error(TZ_STREAM* stream, int code, const char* text);
void print_conn_error(TZ_CONNECTION* connection, int code, const char* text);

}  // extern "C"
