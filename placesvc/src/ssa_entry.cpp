// ssa_entry.cpp: the seven entries the session finds by name in libplacesvc. They start the location engine and
// the calling thread's engine instance, hand it the stream's connection and information, turn UTF-16 inputs and
// results into the narrow text the location libraries use and back, and forward each call to the server function
// chosen by the first input (or to the stream filter when the session passes stream columns).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "placecore/le_com.h"
#include "placecore/le_objects.h"
#include "server/plugin_api.h"
#include "ssa_plugin.h"
#include "tze/tze_string.h"

namespace {

// Threads that hold an engine instance made here; the first starts the engine, the last stops it. The count's
// test and change and the start or stop happen under one lock, so two threads never both start or both stop.
std::mutex g_thread_count_mutex;
int g_ThreadCount = 0;

// Handles open on this thread. A final close ends the thread's instance only once no other handle of the thread
// still uses it; a final close asked for earlier is remembered until then.
thread_local int t_open_handles = 0;
thread_local bool t_final_asked = false;
// A start that failed on a thread holding no handle: the session unloads the library without a close, so the
// thread's instance ends once the session has read the failure's text (SSA_get_last_error), or at the thread's next
// start, whichever comes first; nothing of it outlives the library.
thread_local bool t_end_after_error = false;

constexpr int kLocalInputs = 64;

struct SSAHandle {
  const SSAPluginTable* table = nullptr;
  void* plugin = nullptr;
  int16_t num_columns = 0;
  std::vector<_DB_ColumnDefinition> column_defs_w;
  std::vector<std::vector<char>> string_buffers;  // one narrow result buffer per string column, else empty
  std::vector<void*> out_data;
  LE_INSTANCE* instance = nullptr;
  // This handle's copy of the stream information; the instance attribute points at it while it is the latest.
  SV_SSAStreamInfo* stream_info = nullptr;
  // A filter works on the stream's own columns: narrow copies of its text values in, narrow results out.
  bool filter = false;
  std::vector<TZ_COLUMN_DEF> stream_columns;
  std::vector<std::string> exec_texts;
  std::vector<void*> exec_values;
};

bool is_text(int32_t type) { return type == 5 || type == 14; }

// The calling thread's instance, or the lookup's code recorded and traced.
int find_instance(LE_INSTANCE** instance) {
  int rc = LE_find_active_instance(instance);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_find_active_instance(&instance)");
  return 0;
}

int start_thread_instance(LE_INSTANCE** instance) {
  // The lookup needs the started engine's thread list: it is made under the same lock as the start and stop.
  std::lock_guard<std::mutex> lock(g_thread_count_mutex);
  *instance = nullptr;
  if (g_ThreadCount > 0 && LE_find_active_instance(instance) == 0 && *instance != nullptr) return 0;
  if (g_ThreadCount == 0) {
    int rc = LE_init();
    if (rc != 0) return rc;
  }
  ++g_ThreadCount;
  int rc = LE_instance_init(instance);
  if (rc != 0) {
    if (*instance != nullptr) LE_instance_done(*instance);
    *instance = nullptr;
    if (--g_ThreadCount == 0) LE_done();
    return rc;
  }
  return 0;
}

void end_thread_instance(LE_INSTANCE* instance) {
  placesvc_forget_locator_info();  // its properties belong to the instance
  LE_instance_done(instance);
  std::lock_guard<std::mutex> lock(g_thread_count_mutex);
  if (g_ThreadCount > 0 && --g_ThreadCount == 0) LE_done();
}

// Forgets the handle's stream information: the attribute is cleared only while it still points at this copy.
void drop_stream_info(SSAHandle* h) {
  if (h->stream_info == nullptr) return;
  void* current = nullptr;
  if (h->instance != nullptr && LE_get_instance_attr(h->instance, &LE_ENV_SSA_STREAM_INFO, &current) == 0 &&
      current == h->stream_info)
    LE_set_instance_attr(h->instance, &LE_ENV_SSA_STREAM_INFO, nullptr);
  free(h->stream_info);
  h->stream_info = nullptr;
}

void free_handle(SSAHandle* h) {
  drop_stream_info(h);
  delete h;
}

// The function's table; null for an unknown code or a function this build does not hold.
const SSAPluginTable* table_for(int32_t subfunction) {
  switch (subfunction) {
    case LOCATION_SSA_SINGLE_LOCATE: return &SingleLocateSSA_functions;
    case LOCATION_SSA_LOCATE_TABLE: return &LocateTableSSA_functions;
    case LOCATION_SSA_LOCATOR_INPUTS: return &LocatorInputsSSA_functions;
    case LOCATION_SSA_LOCATOR_SHAPE: return &LocatorShapeSSA_functions;
    case LOCATION_SSA_LOCATOR_MANAGER: return &LocMgrSSA_functions;
    case LOCATION_SSA_REVERSE_LOCATE: return &ReverseLocateSSA_functions;
    case LOCATION_SSA_EXPR_EVALUATE: return &ExprEvaluateSSA_functions;
    default: return nullptr;
  }
}

// The narrow copy of a UTF-16 text: UTF-8, the database's code page, every character kept (a unit takes at most three
// bytes). 0, or the failure recorded (-520: a text UTF-8 cannot carry); std::bad_alloc passes to the caller.
int narrow_copy(const void* value, std::string* out, const char* what) {
  const auto* wide = static_cast<const char16_t*>(value);
  size_t units = 0;
  while (wide[units] != 0) ++units;
  out->assign(3 * units + 1, '\0');
  if (TZS_wstr_to_utf8_exact(out->data(), out->size(), wide, -1) != 0)
    return LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "text that UTF-8 can carry", what);
  out->resize(strlen(out->c_str()));
  return 0;
}

// What every entry but init does first: the thread's instance with its errors emptied, and the handle.
int enter(void* handle, LE_INSTANCE** instance, SSAHandle** h) {
  int rc = find_instance(instance);
  if (rc != 0) return rc;
  LE_instance_clean_errors(*instance);
  *h = static_cast<SSAHandle*>(handle);
  if (*h == nullptr) return LE_FAIL(LE_INVALID_VALUE, "handle");
  return 0;
}

// Result buffers of the columns the function described: narrow text buffers for string columns, the session's
// own value areas for the others (set at each fetch).
void prepare_results(SSAHandle* h, int16_t count, const TZ_COLUMN_DEF* defs) {
  const size_t n = count > 0 && defs != nullptr ? size_t(count) : 0;
  h->column_defs_w.assign(n, _DB_ColumnDefinition{});
  h->out_data.assign(n, nullptr);
  h->string_buffers.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    TZS_column_def_to_wide(&defs[i], &h->column_defs_w[i]);
    if (is_text(defs[i].tze_type)) {
      h->column_defs_w[i].type = 5;
      // UTF-8: a character takes up to four bytes.
      const int bytes = TZS_utf8_bytes_for(defs[i].size > 0 ? defs[i].size : 0);
      h->string_buffers[i].assign(size_t(bytes > 0 ? bytes : 1), '\0');
      h->out_data[i] = h->string_buffers[i].data();
    }
  }
}

// Copies narrow results of string columns holding a value into the session's UTF-16 areas (room for the column's
// size in characters: two units each). 0, or the failure recorded (a result that is not UTF-8).
int widen_results(SSAHandle* h, void** values, const int16_t* indicators) {
  for (size_t i = 0; i < h->column_defs_w.size(); ++i) {
    if (h->string_buffers[i].empty() || values[i] == nullptr || indicators == nullptr || indicators[i] != 2)
      continue;
    const int size = h->column_defs_w[i].size > 0 ? h->column_defs_w[i].size : 0;
    if (TZS_utf8_to_wstr_exact(static_cast<char16_t*>(values[i]), size_t(2 * size + 1), h->string_buffers[i].data(),
                               size) != 0)
      return LE_FAIL_INFO(LE_ROW_TYPE_MISMATCH, "UTF-8 result", h->column_defs_w[i].name[0] != 0 ? "text column" : "");
  }
  return 0;
}

int start_function(void** handle, LE_INSTANCE* instance, TZ_CONNECTION* connection, int16_t num_inputs,
                   const _TZ_ParamInfo* input_desc, void** data, int16_t stream_num_columns,
                   const _DB_ColumnDefinition* stream_columns, const SV_SSAStreamInfo* stream_info,
                   HxCoordRef* coordref);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SSA_init(void** handle, TZ_CONNECTION* connection, int16_t num_inputs,
                                                    const _TZ_ParamInfo* input_desc, void** data,
                                                    int16_t stream_num_columns,
                                                    const _DB_ColumnDefinition* stream_columns,
                                                    const SV_SSAStreamInfo* stream_info, HxCoordRef* coordref) {
  if (handle == nullptr) return LE_INVALID_POINTER;
  *handle = nullptr;
  t_end_after_error = false;
  LE_INSTANCE* instance = nullptr;
  int rc = start_thread_instance(&instance);
  if (rc != 0) return rc;
  LE_instance_clean_errors(instance);
  rc = start_function(handle, instance, connection, num_inputs, input_desc, data, stream_num_columns, stream_columns,
                      stream_info, coordref);
  if (rc != 0 && t_open_handles == 0) t_end_after_error = true;
  return rc;
}

}  // extern "C"

namespace {

// SSA_init's work once the thread's instance is there: the handle made and the chosen function started.
int start_function(void** handle, LE_INSTANCE* instance, TZ_CONNECTION* connection, int16_t num_inputs,
                   const _TZ_ParamInfo* input_desc, void** data, int16_t stream_num_columns,
                   const _DB_ColumnDefinition* stream_columns, const SV_SSAStreamInfo* stream_info,
                   HxCoordRef* coordref) {
  int rc = 0;
  const int n = num_inputs > 0 ? num_inputs : 0;
  if (n > 0 && (input_desc == nullptr || data == nullptr)) return LE_FAIL(LE_INVALID_SSA_REQUEST, "inputs given");

  // Up to 64 inputs in local storage, more on the heap.
  LE_INPUT_DESC local_desc[kLocalInputs];
  void* local_values[kLocalInputs];
  std::vector<LE_INPUT_DESC> heap_desc;
  std::vector<void*> heap_values;
  LE_INPUT_DESC* desc = local_desc;
  void** values = local_values;
  if (n > kLocalInputs) {
    try {
      heap_desc.resize(size_t(n));
      heap_values.resize(size_t(n));
    } catch (const std::bad_alloc&) {
      return LE_FAIL(LE_OUT_OF_MEMORY, "input arrays");
    }
    desc = heap_desc.data();
    values = heap_values.data();
  }
  for (int i = 0; i < n; ++i) {
    desc[i].tze_type = input_desc[i].type;
    desc[i].size = input_desc[i].size;
    values[i] = data[i];
  }

  auto* h = new (std::nothrow) SSAHandle();
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "handle");
  h->instance = instance;
  LE_set_instance_attr(instance, &LE_ENV_CONNECTION, connection);
  h->stream_info = static_cast<SV_SSAStreamInfo*>(calloc(1, sizeof(SV_SSAStreamInfo)));
  if (h->stream_info == nullptr) {
    free_handle(h);
    return LE_FAIL(LE_OUT_OF_MEMORY, "stream information");
  }
  if (stream_info != nullptr) memcpy(h->stream_info, stream_info, sizeof(SV_SSAStreamInfo));
  LE_set_instance_attr(instance, &LE_ENV_SSA_STREAM_INFO, h->stream_info);
  LE_instance_clean_errors(instance);

  // Text inputs arrive as UTF-16 whether typed 5 or 14: narrow copies, kept until the function's init returns.
  std::vector<std::string> narrow;
  try {
    narrow.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      if (desc[i].tze_type == 14) desc[i].tze_type = 5;
      if (values[i] == nullptr || desc[i].tze_type != 5) continue;
      if ((rc = narrow_copy(values[i], &narrow[size_t(i)], "text input")) != 0) {
        free_handle(h);
        return rc;
      }
      values[i] = narrow[size_t(i)].data();
    }
  } catch (const std::bad_alloc&) {
    free_handle(h);
    return LE_FAIL(LE_OUT_OF_MEMORY, "narrow inputs");
  }

  if (stream_num_columns > 0 && stream_columns != nullptr) {
    h->table = &SSAFilter_functions;
    if (h->table == nullptr) {
      free_handle(h);
      return LE_FAIL_INFO(LE_NOT_IMPLEMENTED, "server function", "stream filter");
    }
    h->filter = true;
    try {
      h->stream_columns.resize(size_t(stream_num_columns));
    } catch (const std::bad_alloc&) {
      free_handle(h);
      return LE_FAIL(LE_OUT_OF_MEMORY, "stream columns");
    }
    for (int i = 0; i < stream_num_columns; ++i) {
      TZS_column_def_to_narrow(&stream_columns[i], &h->stream_columns[size_t(i)]);
      if (h->stream_columns[size_t(i)].tze_type == 14) h->stream_columns[size_t(i)].tze_type = 5;
    }
    rc = h->table->init(&h->plugin, connection, instance, n, desc, values, stream_num_columns,
                        h->stream_columns.data(), coordref);
  } else {
    if (n < 1 || desc[0].tze_type != 2 || values[0] == nullptr) {
      free_handle(h);
      return LE_FAIL(LE_INVALID_SSA_REQUEST, "first input is the subfunction");
    }
    const int32_t subfunction = *static_cast<const int32_t*>(values[0]);
    h->table = table_for(subfunction);
    if (h->table == nullptr) {
      free_handle(h);
      if (subfunction >= LOCATION_SSA_SINGLE_LOCATE && subfunction <= LOCATION_SSA_EXPR_EVALUATE) {
        char code[16];
        snprintf(code, sizeof code, "%d", subfunction);
        return LE_FAIL_INFO(LE_NOT_IMPLEMENTED, "server function", code);
      }
      return LE_FAIL(LE_INVALID_SSA_SUBFUNCTION, "subfunction");
    }
    rc = h->table->init(&h->plugin, connection, instance, n - 1, desc + 1, values + 1, 0, nullptr, coordref);
  }
  if (rc != 0) {
    // The session unloads the library without a close: what the function made is gone with its init.
    free_handle(h);
    return rc;
  }
  ++t_open_handles;
  *handle = h;
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SSA_describe(void* handle, TZ_CONNECTION* connection, int16_t* num_columns,
                                                        _DB_ColumnDefinition** column_defs) {
  if (num_columns != nullptr) *num_columns = 0;
  if (column_defs != nullptr) *column_defs = nullptr;
  LE_INSTANCE* instance = nullptr;
  SSAHandle* h = nullptr;
  int rc = enter(handle, &instance, &h);
  if (rc != 0) return rc;
  if (num_columns == nullptr || column_defs == nullptr) return LE_FAIL(LE_INVALID_POINTER, "column outputs");
  TZ_COLUMN_DEF* defs = nullptr;
  h->num_columns = 0;
  rc = h->table->describe(h->plugin, connection, &h->num_columns, &defs);
  try {
    prepare_results(h, h->num_columns, defs);
  } catch (const std::bad_alloc&) {
    h->num_columns = 0;
    return LE_FAIL(LE_OUT_OF_MEMORY, "result columns");
  }
  *num_columns = int16_t(h->column_defs_w.size());
  *column_defs = h->column_defs_w.empty() ? nullptr : h->column_defs_w.data();
  return rc;
}

__attribute__((visibility("default"))) int SSA_exec(void* handle, TZ_CONNECTION* connection, void** values,
                                                    int16_t* indicators) {
  LE_INSTANCE* instance = nullptr;
  SSAHandle* h = nullptr;
  int rc = enter(handle, &instance, &h);
  if (rc != 0) return rc;
  if (!h->filter || values == nullptr) return h->table->exec(h->plugin, connection, values, indicators);
  // A filter gets narrow copies of the row's text values.
  const size_t n = h->stream_columns.size();
  try {
    h->exec_texts.assign(n, std::string());
    h->exec_values.assign(values, values + n);
    for (size_t i = 0; i < n; ++i) {
      if (!is_text(h->stream_columns[i].tze_type) || values[i] == nullptr) continue;
      if (indicators != nullptr && indicators[i] != 2) continue;
      if ((rc = narrow_copy(values[i], &h->exec_texts[i], h->stream_columns[i].column_name)) != 0) return rc;
      h->exec_values[i] = h->exec_texts[i].data();
    }
  } catch (const std::bad_alloc&) {
    return LE_FAIL(LE_OUT_OF_MEMORY, "filter row");
  }
  return h->table->exec(h->plugin, connection, h->exec_values.data(), indicators);
}

__attribute__((visibility("default"))) int SSA_fetch(void* handle, TZ_CONNECTION* connection, void** values,
                                                     int16_t* indicators) {
  LE_INSTANCE* instance = nullptr;
  SSAHandle* h = nullptr;
  int rc = enter(handle, &instance, &h);
  if (rc != 0) return rc;
  // A function without result columns may be given no value areas.
  if (values == nullptr && (h->filter || !h->column_defs_w.empty())) return LE_FAIL(LE_INVALID_POINTER, "values");
  if (h->filter && h->column_defs_w.empty() && !h->stream_columns.empty()) {
    // A filter gives rows of the stream's own columns; their buffers are made at the first fetch.
    try {
      prepare_results(h, int16_t(h->stream_columns.size()), h->stream_columns.data());
    } catch (const std::bad_alloc&) {
      return LE_FAIL(LE_OUT_OF_MEMORY, "filter results");
    }
  }
  for (size_t i = 0; i < h->out_data.size(); ++i)
    if (h->string_buffers[i].empty()) h->out_data[i] = values[i];
  rc = h->table->fetch(h->plugin, connection, h->out_data.empty() ? values : h->out_data.data(), indicators);
  if (rc == LE_FINISHED) return rc;
  const int widened = widen_results(h, values, indicators);
  return rc != 0 ? rc : widened;
}

__attribute__((visibility("default"))) int SSA_close(void* handle, TZ_CONNECTION* connection, int final_close) {
  LE_INSTANCE* instance = nullptr;
  SSAHandle* h = nullptr;
  int rc = enter(handle, &instance, &h);
  if (rc != 0) return rc;
  rc = h->table->close(h->plugin, connection, final_close);
  free_handle(h);
  if (t_open_handles > 0) --t_open_handles;
  if (final_close != 0) t_final_asked = true;
  if (t_final_asked && t_open_handles == 0) {
    t_final_asked = false;
    end_thread_instance(instance);
  }
  return rc;
}

// The records belong to the handle and go with its close.
__attribute__((visibility("default"))) int SSA_free_description(_DB_ColumnDefinition*) { return 0; }

__attribute__((visibility("default"))) int SSA_get_last_error(char16_t* message) {
  LE_INSTANCE* instance = nullptr;
  int rc = find_instance(&instance);
  if (rc != 0) return rc;
  if (message == nullptr) return LE_INVALID_POINTER;
  char text[SSA_MESSAGE_UNITS] = "";
  LE_instance_get_last_error(instance, text, int(sizeof text));
  // The text is UTF-8 (names and values the engine quotes are the client's); a byte cut off it ends it earlier.
  if (TZS_utf8_to_wstr_exact(message, SSA_MESSAGE_UNITS, text, -1) != 0) TZS_utf8_to_wstr(message, SSA_MESSAGE_UNITS, text);
  _Error(">>>>> SSA returned error string: \"%s\"\n", text);
  // A start that failed holding no handle: its text is read, and the thread's instance ends with it.
  if (t_end_after_error && t_open_handles == 0) {
    t_end_after_error = false;
    end_thread_instance(instance);
  }
  return 0;
}

}  // extern "C"
