// error_log.cpp: the location error log (written only when LOCATION_VERBOSE asks, one banner per instance, each
// message appended by open, write, close), the failure trace lines, and LE_check_error's log lines.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine_state.h"
#include "placecore/le_engine.h"
#include "tze/tze_errors.h"

namespace {

int g_ok_to_fail = 0;
int g_stop_on_failure = 0;

const char* const kForms[] = {
    "%s(%d) : [0x%08x] TRY_(%s) failed. Error code: %d\n",
    "%s(%d) : [0x%08x] TRY_TZE(%s) failed. Error code: %d\n",
    "%s(%d) : [0x%08x] TRY__(%s) failed. Error code: %d. Info: \"%s\"\n",
    "%s(%d) : [0x%08x] TRY(%s) failed\n",
    "%s(%d) : [0x%08x] FAIL_IF_ERROR(%s) failed\n",
};

bool has_client_text(int code) {
  for (const TZE_ErrorMessage* m = TZE_Error_Messages; m->text != nullptr; ++m) {
    if (m->code == code) return true;
  }
  return false;
}

void log_line(const char* text) {
  if (text != nullptr && text[0] != 0) _Error("%s\n", text);
}

// The two messages of a -51 failure, or the database's code when it gave no text.
void log_extended(const TZ_EXTENDED_ERROR& x) {
  log_line(x.err_msg1);
  log_line(x.err_msg2);
  if (x.err_msg1[0] == 0 && x.err_msg2[0] == 0) _Error("DBMS error (%d)\n", x.dbms_error);
}

// The message as it is written: every control character and backslash in it escaped as C writes them (a line
// break as \n, a backslash as \\, the others as \xhh), except the one line break that ends it. Names, values and a
// database's texts come from outside: none of them can end the line early or write a line of its own.
std::string escaped(const char* text) {
  size_t n = std::strlen(text);
  const bool ends_line = n > 0 && text[n - 1] == '\n';
  if (ends_line) --n;
  std::string out;
  out.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (ends_line) out += '\n';
  return out;
}

// The answer of an extended-error read: the kept error's code, or a failure of the read itself.
bool readable(int rc) {
  return rc != TZE_NET_FAILURE && rc != TZE_INVALID_POINTER && rc != TZE_OUT_OF_CONTEXT && rc != -107;
}

}  // namespace

void le_trace(const char* file, int line, LE_TRACE_FORM form, const char* step, int code, const char* info) {
  const char* format = kForms[form];
  switch (form) {
    case LE_TRACE_TRY_:
    case LE_TRACE_TRY_TZE:
      _Error(format, file, line, _LE_get_thread_id(), step, code);
      break;
    case LE_TRACE_TRY__:
      _Error(format, file, line, _LE_get_thread_id(), step, code, info != nullptr ? info : "");
      break;
    default:
      _Error(format, file, line, _LE_get_thread_id(), step);
      break;
  }
}

extern "C" {

int* LE_get_ok_to_fail_flag_ptr(void) { return &g_ok_to_fail; }
int* LE_dbg_get_stop_on_failure_flag_ptr(void) { return &g_stop_on_failure; }

void _Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  _VError(format, args);
  va_end(args);
}

void _VError(const char* format, va_list args) {
  LE_INSTANCE* instance = nullptr;
  if (LE_find_active_instance(&instance) != 0 || instance == nullptr) return;
  if (!LE_instance_check_verbose(instance)) return;
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  LE_error_log(instance, text);
}

const char* LE_instance_get_error_file_name(LE_INSTANCE* instance) {
  if (instance == nullptr) return "";
  if (instance->errlog_name[0] == 0 && instance->banner == 0) {
    char value[512];
    char home[256];
    if (get_environment_variable("LOCATION_ERRLOG", value, sizeof value) == 0 && value[0] != 0) {
      estrncpy(instance->errlog_name, value, sizeof instance->errlog_name);
    } else if (get_environment_variable("TZEHOME", home, sizeof home) == 0 && home[0] != 0) {
      char expanded[1024];
      _expand_environment_variables("$TZEHOME/etc/location.errlog", '$', '{', '}', 1, expanded, sizeof expanded);
      estrncpy(instance->errlog_name, expanded, sizeof instance->errlog_name);
    } else {
      estrncpy(instance->errlog_name, "location.errlog", sizeof instance->errlog_name);
    }
  }
  return instance->errlog_name;
}

void LE_error_log(LE_INSTANCE* instance, const char* text) {
  if (instance == nullptr || text == nullptr || !LE_instance_check_verbose(instance)) return;
  const char* name = LE_instance_get_error_file_name(instance);
  // Appended in one write per message; "a" keeps every write at the end even when two threads log at once.
  FILE* f = std::fopen(name, "a");
  if (f == nullptr) return;
  if (instance->banner == 0) {
    char hashes[67];
    std::memset(hashes, '#', 66);
    hashes[66] = 0;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char when[64];
    asctime_r(&local, when);
    std::fprintf(f, "%s\n%45s%s\n", hashes, when, hashes);
    instance->banner = 1;
  }
  const std::string line = escaped(text);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

int LE_critical_error(const char* format, ...) {
  static const char kQuestion[] = "\n\nDo you want program to continue?";
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text - sizeof kQuestion + 1, format, args);
  va_end(args);
  std::strcat(text, kQuestion);
  _Error("Critical error : %s", text);
  return 40;
}

void print_error(int code, const char* text) {
  _Error("Error: %s (%d).\n", has_client_text(code) ? TZ_error_get_string(code) : "invalid or custom error", code);
  _Error("%s\n", text != nullptr ? text : "");
}

void print_stream_error(TZ_STREAM* stream, int code, const char* text) {
  print_error(code, text);
  if (code != LE_DBMS_ERROR || stream == nullptr) return;
  TZ_EXTENDED_ERROR x{};
  if (readable(TZ_stream_get_ext_error(stream, &x))) log_extended(x);
}

void print_conn_error(TZ_CONNECTION* connection, int code, const char* text) {
  print_error(code, text);
  if (code != LE_DBMS_ERROR || connection == nullptr) return;
  TZ_EXTENDED_ERROR x{};
  if (readable(TZ_connection_get_ext_error(connection, &x))) log_extended(x);
}

int LE_check_error(TZ_CONNECTION* connection, TZ_STREAM* stream, int code, const char* text) {
  if (code == 0) return 0;
  if (code <= -501 && code >= -570) {
    char message[LE_ERROR_TEXT_SIZE];
    placecore::engine_message(code, "", message, sizeof message);
    _Error("%s\n", message);
  } else if (stream != nullptr) {
    print_stream_error(stream, code, text);
  } else if (connection != nullptr) {
    print_conn_error(connection, code, text);
  } else {
    print_error(code, text);
  }
  return code;
}

}  // extern "C"
