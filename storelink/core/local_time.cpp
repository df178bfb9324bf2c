// local_time.cpp: one lock around the C library's local-time conversion for every thread of the process.
#include "core/local_time.h"

#include <mutex>

namespace {

std::mutex Local_Time_Mutex;

}  // namespace

extern "C" time_t db_local_mktime(struct tm* tm) {
  std::lock_guard<std::mutex> lock(Local_Time_Mutex);
  return std::mktime(tm);
}
