// lock_common.cpp: the connection's kept lock calls, scan conditions and display lines that every lock kind
// shares (lock_common.h).
#include "lock_common.h"

#include <cstdio>

#include "tze/tze_errlog.h"

// Creates the kept calls once per connection and reuses them; after a failed allocation the
// pointer stays null, so the next request tries again.
_DB_LockCalls* dbs_lock_calls(_DB_InstanceRecord* conn) {
  if (conn->lock_calls == nullptr) conn->lock_calls = new (std::nothrow) _DB_LockCalls;
  return conn->lock_calls;
}

// Widens byte by byte, so the column name must be ASCII.
std::u16string dbs_lock_condition(const char* column, int64_t value) {
  std::u16string text;
  for (const char* c = column; *c != 0; ++c) text += char16_t(*c);
  text += u" = ";
  for (char c : std::to_string(value)) text += char16_t(c);
  return text;
}

void sm_lock_display_line(TZ_ERRLOG* error_log, int number, const char* text) {
  char line[1024];
  if (number != 0)
    std::snprintf(line, sizeof line, "%3d  %s", number, text);
  else
    std::snprintf(line, sizeof line, "%s", text);
  // Passing the line through "%s" keeps percent signs literal; longer text is cut at 1023
  // characters.
  TZS_print_tzeerr(error_log, 0, "%s", line);
}

extern "C" void db_lock_calls_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->lock_calls;
  // Lets a later request start afresh.
  conn->lock_calls = nullptr;
}
