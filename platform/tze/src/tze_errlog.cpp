// tze_errlog.cpp: the error log: open, write one formatted text under the record's mutex, close, capture.
// Texts go out with one write() on an O_APPEND descriptor, so lines of several processes do not interleave.
#include "tze/tze_errlog.h"
#include "tze/tze_errlog_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tze/tze_errors.h"
#include "tze/tze_format.h"
#include "tze/tze_string.h"

namespace {

// Sends formatted texts to a log's descriptor, or to stderr while it has none, and hands the same
// text to a capture sink if one is set. The state hangs off the log's impl pointer; an open or a
// new sink creates it, and it is freed once neither descriptor nor sink is left. The print
// functions all meet in emit, which formats first and takes a mutex only for the output. A sink
// outlives opens and closes of its log.
struct LogImpl {
  std::mutex mu;
  int fd = -1;
  void (*sink)(void*, const char*) = nullptr;
  void* ctx = nullptr;
};

// Logs without a descriptor share stderr, and their own mutexes would not keep their texts apart
// from one another.
std::mutex g_stderr_mu;

LogImpl* impl_of(TZ_ERRLOG* log) { return log == nullptr ? nullptr : static_cast<LogImpl*>(log->impl); }

// The nothrow new turns lack of memory into a null return, so no exception reaches the extern "C"
// callers.
LogImpl* ensure_impl(TZ_ERRLOG* log) {
  if (log->impl == nullptr) log->impl = new (std::nothrow) LogImpl;
  return impl_of(log);
}

// Closing a log that has a sink keeps the record, and so does clearing the sink while a descriptor
// is open.
void drop_impl_if_idle(TZ_ERRLOG* log) {
  LogImpl* impl = impl_of(log);
  if (impl != nullptr && impl->fd < 0 && impl->sink == nullptr) {
    delete impl;
    log->impl = nullptr;
  }
}

// Only the first letter and a '+' anywhere count: "a+" gives O_RDWR | O_CREAT | O_APPEND, and "ab"
// equals "a". An empty mode fails.
bool parse_mode(const char* mode, int* flags) {
  bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'a': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; return true;
    case 'w': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; return true;
    case 'r': *flags = plus ? O_RDWR : O_RDONLY; return true;
    default: return false;
  }
}

void write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, text, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // A write may take only part: if 60 of 100 bytes go out, the next round sends the last 40.
    text += put;
    n -= static_cast<size_t>(put);
  }
}

// "[YYYY-MM-DD HH:MM:SS pid/tid] "
std::string line_prefix() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[96];
  int n = snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d %ld/%ld] ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                   static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Formats into a string, growing past the stack buffer when a text is long.
std::string format_text(const char* fmt, va_list ap) {
  char small[2048];
  va_list copy;
  // A va_list cannot be walked twice, so each pass formats from a fresh copy and ap stays usable
  // for the second.
  va_copy(copy, ap);
  int n = TZS_vsnprintf_utf8(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator: 2047 still fits the stack buffer, while 2048 needs the second
  // pass with 2049 bytes.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, ap);
  TZS_vsnprintf_utf8(big.data(), big.size(), fmt, copy);
  va_end(copy);
  big.resize(static_cast<size_t>(n));
  return big;
}

void emit(TZ_ERRLOG* log, int flag, const char* fmt, va_list ap) {
  if (fmt == nullptr) return;
  std::string text;
  try {
    text = flag == 1 ? line_prefix() : std::string();
    text += format_text(fmt, ap);
  } catch (...) {
    return;  // out of memory: the text is lost, the caller goes on
  }
  LogImpl* impl = impl_of(log);
  if (impl == nullptr) {
    std::lock_guard<std::mutex> guard(g_stderr_mu);
    write_all(STDERR_FILENO, text.data(), text.size());
    return;
  }
  std::lock_guard<std::mutex> guard(impl->mu);
  if (impl->fd >= 0) {
    write_all(impl->fd, text.data(), text.size());
  } else {
    // The order is the log's mutex first, then the stderr mutex; taking them the other way round
    // elsewhere could deadlock.
    std::lock_guard<std::mutex> err_guard(g_stderr_mu);
    write_all(STDERR_FILENO, text.data(), text.size());
  }
  // The sink runs with the log's mutex held, so it must not print to this log or change its
  // capture. The text lives only until the sink returns.
  if (impl->sink != nullptr) impl->sink(impl->ctx, text.c_str());
}

}  // namespace

extern "C" {

int TZS_errlog_open_io(TZ_ERRLOG* log, const char* folder, const char* file_name, const char* mode) {
  if (log == nullptr || folder == nullptr || file_name == nullptr || mode == nullptr) return TZE_INVALID_POINTER;
  // Closing comes before the mode and path are checked, so a failed open leaves the log closed,
  // with its sink still set.
  TZS_errlog_close(log);
  int flags;
  char path[sizeof log->folder + sizeof log->file_name + 1];
  if (!parse_mode(mode, &flags) || TZS_pathcat(path, sizeof path, folder, file_name) != 0)
    return TZE_TEMP_IO_ERROR;
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return TZE_TEMP_IO_ERROR;
  LogImpl* impl = ensure_impl(log);
  if (impl == nullptr) {
    // No record owns the descriptor yet, so it would leak without this close.
    close(fd);
    return TZE_NO_MEMORY;
  }
  impl->fd = fd;
  // A caller may pass the log's own fields to reopen it; snprintf with overlapping source and
  // target is undefined.
  if (log->folder != folder) snprintf(log->folder, sizeof log->folder, "%s", folder);
  if (log->file_name != file_name) snprintf(log->file_name, sizeof log->file_name, "%s", file_name);
  log->is_open = 1;
  return 0;
}

int TZS_errlog_open_relay(TZ_ERRLOG* log, int fd, const char* folder, const char* file_name) {
  if (log == nullptr || folder == nullptr || file_name == nullptr) return TZE_INVALID_POINTER;
  char path[sizeof log->folder + sizeof log->file_name + 1];
  if (fd < 0 || TZS_pathcat(path, sizeof path, folder, file_name) != 0) return TZE_TEMP_IO_ERROR;
  // Only a conduit to a reader, never a file: the process is not to hold a file of the log's owner.
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0 ||
      !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return TZE_TEMP_IO_ERROR;
  }
  // The descriptor has passed its checks by now, so a refused one leaves an already open log as it
  // was.
  TZS_errlog_close(log);
  LogImpl* impl = ensure_impl(log);
  if (impl == nullptr) return TZE_NO_MEMORY;
  // The log owns and later closes this duplicate, not the caller's descriptor. The minimum of 3
  // keeps it clear of the standard streams.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) {
    // Without a sink, the record just made would otherwise stay behind with nothing to hold.
    drop_impl_if_idle(log);
    return TZE_TEMP_IO_ERROR;
  }
  impl->fd = own;
  if (log->folder != folder) snprintf(log->folder, sizeof log->folder, "%s", folder);
  if (log->file_name != file_name) snprintf(log->file_name, sizeof log->file_name, "%s", file_name);
  log->is_open = 1;
  return 0;
}

void TZS_vprint_tzeerr(TZ_ERRLOG* log, int flag, const char* fmt, va_list ap) { emit(log, flag, fmt, ap); }

void TZS_print_tzeerr(TZ_ERRLOG* log, int flag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(log, flag, fmt, ap);
  va_end(ap);
}

void TZS_errlog_close(TZ_ERRLOG* log) {
  LogImpl* impl = impl_of(log);
  if (impl == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(impl->mu);
    if (impl->fd >= 0) close(impl->fd);
    impl->fd = -1;
  }
  log->is_open = 0;
  // The guard's block has to end first, because the mutex is part of the record that may be
  // deleted here.
  drop_impl_if_idle(log);
}

void TZS_print_debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(nullptr, 0, fmt, ap);
  va_end(ap);
}

void TZS_errlog_set_capture(TZ_ERRLOG* log, void (*sink)(void* ctx, const char* text), void* ctx) {
  if (log == nullptr) return;
  // There is nothing to clear, so no record is created just to be dropped again.
  if (sink == nullptr && log->impl == nullptr) return;
  LogImpl* impl = ensure_impl(log);
  if (impl == nullptr) return;
  {
    // Taking the mutex waits for a print in progress; after this block the former sink and its ctx
    // are no longer used.
    std::lock_guard<std::mutex> guard(impl->mu);
    impl->sink = sink;
    impl->ctx = sink != nullptr ? ctx : nullptr;
  }
  drop_impl_if_idle(log);
}

}  // extern "C"
