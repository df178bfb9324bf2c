// tze_client_direct.cpp: direct connect: the session library's entry run on a thread of the client's process,
// told its start-up as a listener would tell it (nine arguments, twelve parameters on a pair of pipes), then
// served over an in-process channel system.
#include "tze/tze_client_direct.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_local.h"
#include "tze_client_internal.h"

namespace {

constexpr const char* kSessionLibrary = "libsessiond.so";
constexpr const char* kThreadMarker = "This_is_a_threaded_nodax";
constexpr size_t kSessionStackBytes = 16u << 20;  // the session's buffers live on its stack
constexpr int kStartWaitMs = 120000;              // start-up opens the database: allow for a loaded machine
constexpr int32_t kInProcessMode = TZ_IO_MODE_DIRECT;

// The library is loaded once and kept: sessions leave per-thread state behind them in it until their threads end.
std::mutex Library_Mutex;
TZ_NodaxMain Library_Entry = nullptr;  // guarded by Library_Mutex

int find_entry(const std::string& home, TZ_NodaxMain* entry, TZ_EXTENDED_ERROR* xerr) {
  std::lock_guard<std::mutex> lock(Library_Mutex);
  if (Library_Entry == nullptr) {
    void* lib = dlopen(kSessionLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) lib = dlopen((home + "/lib/" + kSessionLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* sym = lib != nullptr ? dlsym(lib, "S_nodax_main") : nullptr;
    if (sym == nullptr) {
      const char* why = dlerror();
      if (xerr != nullptr) {
        std::snprintf(xerr->err_msg1, sizeof xerr->err_msg1, "Cannot load the session library %s/lib/%s",
                      home.c_str(), kSessionLibrary);
        std::snprintf(xerr->err_msg2, sizeof xerr->err_msg2, "%s", why != nullptr ? why : "");
      }
      if (lib != nullptr) dlclose(lib);
      return TZE_NO_TZE;
    }
    Library_Entry = reinterpret_cast<TZ_NodaxMain>(sym);
  }
  *entry = Library_Entry;
  return 0;
}

void* run_session(void* arg) {
  auto* d = static_cast<TZ_DirectSession*>(arg);
  return reinterpret_cast<void*>(static_cast<intptr_t>(d->entry(&d->nodax)));
}

std::string or_null(const char* text, const char* none) { return text != nullptr && *text ? text : none; }

// The nine arguments of a direct-connect start: the session writes to fd `to_client` and reads `from_client`.
void fill_arguments(TZ_DirectSession* d, const char* instance, const char* nls, const char* user, int to_client,
                    int from_client) {
  d->args[0] = "sessiond";
  d->args[1] = or_null(instance, "null=instance");
  d->args[2] = "";
  d->args[3] = nls != nullptr ? nls : "";
  d->args[4] = or_null(user, "null=user");
  d->args[5] = "";
  d->args[6] = kThreadMarker;
  d->args[7] = "fd:" + std::to_string(to_client);
  d->args[8] = "fd:" + std::to_string(from_client);
  for (int i = 0; i < 9; ++i) d->argv[i] = d->args[i].data();
  d->argv[9] = nullptr;
}

// The twelve parameters, in one write. A thread of this process takes the password as it stands.
int write_parameters(TZ_LOCAL* lo, const std::string& home, const char* password) {
  utsname un{};
  uname(&un);
  const std::string pw = or_null(password, "null=password");
  LO_hold_writes(lo);
  int rc = LO_write_string(lo, pw.c_str());
  if (rc == 0) rc = LO_write_long(lo, kInProcessMode);
  if (rc == 0) rc = LO_write_long(lo, 0);  // channel type: no conversion of values
  if (rc == 0) rc = LO_write_string(lo, home.c_str());
  if (rc == 0) rc = LO_write_long(lo, 0);
  if (rc == 0) rc = LO_write_long(lo, -1);  // no inherited socket
  if (rc == 0) rc = LO_write_nstring(lo, "", 0);
  // Writes on a read-only instance are refused as a lack of rights: there is no listener setting to take.
  if (rc == 0) rc = LO_write_long(lo, TZE_NO_PERMISSIONS);
  if (rc == 0) rc = LO_write_long(lo, static_cast<int32_t>(time(nullptr)));
  if (rc == 0) rc = LO_write_string(lo, un.sysname);
  if (rc == 0) rc = LO_write_string(lo, un.nodename);
  if (rc == 0) rc = LO_write_nstring(lo, "", 0);
  const int flushed = LO_flush(lo);
  return rc != 0 ? rc : flushed;
}

// The session's answer: 0, port, second value, process id and user name; or a code, followed for -51 and -450
// by a second code and two texts.
int read_outcome(TZ_LOCAL* lo, TZ_EXTENDED_ERROR* xerr) {
  int32_t status = 0;
  if (LO_read_long(lo, &status) != 0) return TZE_NET_FAILURE;
  if (status == 0) {
    int32_t port = 0, second = 0, pid = 0;
    char user[512];
    if (LO_read_long(lo, &port) != 0 || LO_read_long(lo, &second) != 0 || LO_read_long(lo, &pid) != 0) {
      return TZE_NET_FAILURE;
    }
    const int rc = LO_read_string(lo, user, sizeof user);
    return rc == 0 || rc == TZE_INVALID_PARAM_VALUE ? 0 : TZE_NET_FAILURE;
  }
  if (!TZ_start_failure_has_texts(status) && status != TZE_SYSTEM_TABLES_NOT_CURRENT) return status;
  TZ_EXTENDED_ERROR e{};
  e.tze_error = status;
  // Over-long texts arrive cut, which still says what went wrong.
  int rc = LO_read_long(lo, &e.dbms_error);
  if (rc == 0) rc = LO_read_string(lo, e.err_msg1, sizeof e.err_msg1);
  if (rc == 0 || rc == TZE_INVALID_PARAM_VALUE) rc = LO_read_string(lo, e.err_msg2, sizeof e.err_msg2);
  if (xerr != nullptr && (rc == 0 || rc == TZE_INVALID_PARAM_VALUE)) *xerr = e;
  return status;
}

int make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

// Starts the session's thread on d. 0, or -13 (no thread could be made).
int start_thread(TZ_DirectSession* d) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return TZE_OUT_OF_CLMEM;
  pthread_attr_setstacksize(&attr, kSessionStackBytes);
  const int rc = pthread_create(&d->thread, &attr, run_session, d);
  pthread_attr_destroy(&attr);
  if (rc != 0) return TZE_OUT_OF_CLMEM;
  d->started = true;
  return 0;
}

// Start-up from the pipes on: parameters, the answer, then the greeting over the in-process channel.
int start_session(TZ_CONNECTION* c, const std::string& home, const char* instance, const char* nls, const char* user,
                  const char* password, TZ_EXTENDED_ERROR* xerr) {
  int to_session[2], to_client[2];
  if (make_pipe(to_session) != 0) return TZE_OUT_OF_CLMEM;
  if (make_pipe(to_client) != 0) {
    close(to_session[0]);
    close(to_session[1]);
    return TZE_OUT_OF_CLMEM;
  }
  fill_arguments(c->direct, instance, nls, user, to_client[1], to_session[0]);
  c->direct->nodax = TZ_NodaxArgs{9, c->direct->argv, c->chanlsys};
  // The session takes its two ends over (and closes them however it ends) once its thread runs.
  int rc = start_thread(c->direct);
  if (rc != 0) {
    close(to_client[1]);
    close(to_session[0]);
  }
  const std::string write_end = "fd:" + std::to_string(to_session[1]);
  const std::string read_end = "fd:" + std::to_string(to_client[0]);
  TZ_LOCAL* lo = LO_open_server(write_end.c_str(), read_end.c_str());
  if (lo == nullptr) {
    close(to_session[1]);
    close(to_client[0]);
    return rc != 0 ? rc : TZE_OUT_OF_CLMEM;
  }
  if (rc == 0) {
    LO_set_timeout(lo, kStartWaitMs);
    rc = write_parameters(lo, home, password);
    if (rc == 0) rc = read_outcome(lo, xerr);
  }
  LO_close(lo);
  if (rc != 0) return rc;
  return tz_client_read_greeting(c);
}

}  // namespace

extern "C" {

int TZ_connection_create_direct(const char* home, const char* instance, const char* nls, const char* user,
                                const char* password, TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  *conn = nullptr;
  if (xerr != nullptr) std::memset(xerr, 0, sizeof *xerr);
  const char* env_home = std::getenv("TZEHOME");
  const std::string home_path = home != nullptr && *home ? home : env_home != nullptr ? env_home : "";
  if (home_path.empty()) return TZE_NO_TZEHOME;
  TZ_NodaxMain entry = nullptr;
  if (int rc = find_entry(home_path, &entry, xerr)) {
    if (xerr != nullptr) xerr->tze_error = rc;
    return rc;
  }
  auto* c = new (std::nothrow) TZ_CONNECTION();
  if (c == nullptr) return TZE_OUT_OF_CLMEM;
  c->io_mode = kInProcessMode;
  c->session_pid = static_cast<int>(getpid());
  c->direct = new (std::nothrow) TZ_DirectSession();
  c->chanlsys = c->direct != nullptr ? CH_CMEM_system_create() : nullptr;
  c->channel = c->chanlsys != nullptr ? CH_CMEM_create_client(c->chanlsys, nullptr) : nullptr;
  int rc = TZE_OUT_OF_CLMEM;
  if (c->channel != nullptr) {
    CH_set_client_or_server(c->channel, CH_CLIENT);
    c->direct->entry = entry;
    rc = start_session(c, home_path, instance, nls, user, password, xerr);
  }
  if (rc != 0) {
    c->broken = 1;  // nothing more is sent: closing the channel ends a session that still runs
    tz_release_connection(c);
    if (xerr != nullptr && xerr->tze_error == 0) xerr->tze_error = rc;
    return rc;
  }
  *conn = c;
  return 0;
}

}  // extern "C"
