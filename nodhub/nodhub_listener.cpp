// nodhub_listener.cpp: accept loop, per-client session start-up over the FIFO pairs (on a spare session when
// one waits, else on a new process), the spares' keeper, death handling and the orderly stop. The password
// travels from the client to the session untouched and unlogged.

#include "nodhub_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/connect.h"
#include "core/raw_statements.h"
#include "instance/instance.h"
#include "instance/instance_init.h"
#include "instance/instance_install.h"
#include "nodhub_as_user.h"
#include "nodhub_connect.h"
#include "nodhub_environment.h"
#include "nodhub_log_relay.h"
#include "nodhub_semaphore.h"
#include "nodhub_warm.h"
#include "schema/process_info.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "svrsys/subprograms.h"
#include "tze/tze_client.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_link.h"
#include "tze/tze_local.h"
#include "tze/tze_string.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kConnectRecordWaitMs = 10000;
// A session opens the database before it reports, so its outcome may take a while.
constexpr int kOutcomeWaitMs = 60000;
constexpr int kLocalIoWaitMs = 10000;
constexpr int kUserNameBytes = 256;
constexpr int kErrorTextBytes = 8192;
// A spare that ends sooner than this after its start makes the next one wait, twice as long each time in a row.
constexpr auto kSpareShortLife = 10s;
constexpr auto kSpareRetryFirst = 100ms;
constexpr auto kSpareRetryMost = 30s;
// While a spare still waits, a replacement starts only once no client has been served for this long: the
// session answered last greets its client meanwhile.
constexpr auto kSpareSettle = 5ms;
// After the database dropped the administrator's connection (a restart), reconnects are tried after a pause
// that doubles from the first to the longest.
constexpr auto kReconnectFirst = 500ms;
constexpr auto kReconnectMost = 30s;

// A session that ended: its process id (for the log) and the connection id of its process row.
struct EndedSession {
  int pid;
  int connection_id;
};

// A waiting spare session: its process and the listener's end of its hand-over channel.
struct Spare {
  int pid;
  int channel;
  std::chrono::steady_clock::time_point started;
};

struct Listener {
  const NodhubConfig* cfg = nullptr;
  TZ_ERRLOG* log = nullptr;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  sem_t* sem = nullptr;  // the master's semaphore, or the listener's own when there is no master
  std::string sem_name;
  _DB_InstanceRecord* admin_conn = nullptr;  // the administrator's connection, kept for the master
  _SM_MasterHandle* master = nullptr;
  // The administrator's password, kept (never logged, wiped at the stop) to reconnect after the database
  // dropped the connection; only the purger uses it once the listener runs.
  std::string admin_password;

  std::mutex pair_mutex;  // guards pair_busy
  std::condition_variable pair_cv;
  std::vector<bool> pair_busy;  // one pair per start-up that may run at once

  // Held from clearing close-on-exec on a client socket until it is set again, so no other
  // session forked meanwhile inherits a socket that is not its own.
  std::mutex fork_mutex;

  std::mutex work_mutex;  // guards in_progress
  std::condition_variable work_cv;
  int in_progress = 0;

  std::mutex child_mutex;  // guards live, early_dead, the spares' fields and serving
  std::condition_variable child_cv;
  std::map<int, std::string> live;  // session pid -> user, for the log
  // Session pid -> the connection id of its process row, as its start-up told it: the row the purger removes
  // once the session ends. Keyed by that id, never by the pid, which a session of another host may share.
  std::map<int, int> connection_ids;
  std::map<int, int> early_dead;    // pid -> wait status of children reaped before they were recorded

  // The spare sessions (SPARE_SESSIONS): session processes started ahead of the next clients, waiting for
  // their hand-over. One taken by a client moves into live; the keeper thread starts its replacement once that
  // client is answered, and while another spare waits for the next client only once the listener is idle, so
  // that loading the new process does not compete with start-ups for the processor.
  std::vector<Spare> spares;  // waiting, oldest first
  int spare_failures = 0;     // spares in a row that ended soon after their start
  int spare_holds = 0;        // start-ups on a taken spare not yet answered
  int serving = 0;            // clients between their accept and their answer
  std::chrono::steady_clock::time_point last_served;
  std::chrono::steady_clock::time_point next_spare_at;
  std::thread spare_keeper;
  std::vector<int> templates;  // template sessions not yet reported ended

  // Warm sessions (WARM_SESSIONS): a session started on a spare keeps its hand-over channel; once its client
  // ends cleanly it offers itself there, with its database connections kept (reset), and waits in `warm` for the
  // next client of the same login and database, who gets it only after its password is proved against the
  // login's verifier as it stands now (nodhub_warm.h). The watcher thread alone polls and closes these channels,
  // so that no channel is closed while polled; other threads hand it channels to close. Guarded by child_mutex.
  struct KeptChannel {
    int channel = -1;
    std::string user, db_arg;  // the client's login and database as it gave them
  };
  struct WarmSession {
    int pid = -1;
    KeptChannel kept;
    std::string database;  // the database its connections are open on
    std::chrono::steady_clock::time_point since;
  };
  bool warm_on = false;
  int warm_size = 0;          // WARMSESSIONS of the instance's server configuration, read at the start
  int warm_idle_seconds = 60;  // WARMIDLESECONDS
  std::map<int, KeptChannel> live_channels;  // serving sessions whose channel is kept
  std::vector<WarmSession> warm;             // offered and waiting, oldest first
  std::vector<int> channels_to_close;
  int warm_wake[2] = {-1, -1};
  std::thread warm_watcher;
  // The administrator's connection that proves the logins' passwords (opened on the first need).
  std::mutex verify_mutex;
  _DB_InstanceRecord* verify_conn = nullptr;

  // The template session: spares are forked from it, loaded once, instead of each loading the session program
  // anew (with spares on and the listener a child subreaper). template_mutex guards the fields below and is held
  // by a request until its answer, so answers cannot cross.
  std::mutex template_mutex;
  bool use_template = false;
  int template_pid = -1;
  int template_channel = -1;
  int template_failures = 0;  // templates in a row that ended or failed soon after their start
  std::chrono::steady_clock::time_point template_started;
  std::chrono::steady_clock::time_point next_template_at;

  // Every session starts with this environment and nothing else of the listener's (built once at start).
  std::vector<std::string> session_env;
  std::vector<char*> session_envp;
  // SESSION_AS_USER: sessions run as their login's operating-system user (set up once at start), and the relay
  // that writes their log lines into the session log.
  NodhubAsUser as_user;
  std::unique_ptr<NodhubLogRelay> relay;

  // Ended sessions whose process record the master removes (a session whose database connection was
  // lost, or that was killed, cannot remove its own): the session's pid and its row's connection id. Filled by
  // the death handler, emptied by the purger.
  std::mutex purge_mutex;  // guards ended and purge_stop
  std::condition_variable purge_cv;
  std::vector<EndedSession> ended;
  bool purge_stop = false;
  std::thread purger;
};

Listener* g_listener = nullptr;

// A spare or the template is gone (ended, or never started): counts a failure in *failures when it failed or
// lived only briefly, and returns when the next may start.
std::chrono::steady_clock::time_point retry_at(int* failures, std::chrono::steady_clock::time_point started,
                                               bool failed) {
  auto now = std::chrono::steady_clock::now();
  failed = failed || now - started < kSpareShortLife;
  *failures = failed ? *failures + 1 : 0;
  auto delay = std::chrono::steady_clock::duration::zero();
  if (*failures > 1) {
    delay = kSpareRetryMost;
    if (*failures < 20)
      delay = std::min<std::chrono::steady_clock::duration>(kSpareRetryFirst * (1 << (*failures - 2)), kSpareRetryMost);
  }
  return now + delay;
}

// A spare is gone: the pause before the next start. Requires: child_mutex held.
void spare_gone(Listener* l, std::chrono::steady_clock::time_point started, bool failed) {
  l->next_spare_at = retry_at(&l->spare_failures, started, failed);
}

// Wakes the warm sessions' watcher (its poll set or its deadlines changed).
void wake_watcher(Listener* l) {
  if (l->warm_wake[1] < 0) return;
  const char byte = 1;
  ssize_t n = write(l->warm_wake[1], &byte, 1);
  (void)n;  // a full pipe already wakes it
}

// A kept channel the watcher is to close. Requires: child_mutex held.
void close_kept_later(Listener* l, int channel) {
  if (channel < 0) return;
  l->channels_to_close.push_back(channel);
  wake_watcher(l);
}

// The session pid ended or is ended: its kept channel goes. Requires: child_mutex held.
void forget_kept_channel(Listener* l, int pid) {
  auto live = l->live_channels.find(pid);
  if (live != l->live_channels.end()) {
    close_kept_later(l, live->second.channel);
    l->live_channels.erase(live);
  }
  for (auto w = l->warm.begin(); w != l->warm.end(); ++w) {
    if (w->pid != pid) continue;
    close_kept_later(l, w->kept.channel);
    l->warm.erase(w);
    return;
  }
}

// Runs on the manager's death thread with its command mutex held; it only records and logs.
void on_child_death(int pid, int status) {
  Listener* l = g_listener;
  if (!l) return;
  std::lock_guard<std::mutex> lock(l->child_mutex);
  auto ended_template = std::find(l->templates.begin(), l->templates.end(), pid);
  if (ended_template != l->templates.end()) {
    TZS_print_tzeerr(l->log, 1, "template session %d ended: %s\n", pid, nodhub_exit_meaning(status).c_str());
    l->templates.erase(ended_template);
    l->child_cv.notify_all();
    return;  // the next request finds it gone; it has no process record
  }
  for (auto spare = l->spares.begin(); spare != l->spares.end(); ++spare) {
    if (spare->pid != pid) continue;
    TZS_print_tzeerr(l->log, 1, "spare session %d ended: %s\n", pid, nodhub_exit_meaning(status).c_str());
    if (spare->channel >= 0) close(spare->channel);
    auto started = spare->started;
    l->spares.erase(spare);
    spare_gone(l, started, false);
    l->child_cv.notify_all();
    return;  // a spare has no process record
  }
  forget_kept_channel(l, pid);
  auto it = l->live.find(pid);
  if (it != l->live.end()) {
    TZS_print_tzeerr(l->log, 1, "session %d (user %s) ended: %s\n", pid, it->second.c_str(),
                     nodhub_exit_meaning(status).c_str());
    l->live.erase(it);
  } else {
    l->early_dead[pid] = status;
    TZS_print_tzeerr(l->log, 1, "session %d ended during start-up: %s\n", pid, nodhub_exit_meaning(status).c_str());
  }
  l->child_cv.notify_all();
  auto id = l->connection_ids.find(pid);
  const int connection_id = id != l->connection_ids.end() ? id->second : 0;
  if (id != l->connection_ids.end()) l->connection_ids.erase(id);
  // A session that never told its row's id has none the listener could name; a row it made is removed with the
  // other rows whose backend has ended, by the next session that starts or ends.
  if (l->master != nullptr && connection_id > 0) {
    std::lock_guard<std::mutex> purge_lock(l->purge_mutex);
    l->ended.push_back(EndedSession{pid, connection_id});
    l->purge_cv.notify_one();
  }
}

// Opens a connection as the administrator on the administration database into *out. 0, or the open's code
// (logged with `consequence` after it; nothing is left open).
int open_admin_connection(Listener* l, _DB_InstanceRecord** out, const char* consequence) {
  const NodhubConfig& cfg = *l->cfg;
  *out = nullptr;
  char16_t database[DB_DATABASE_LEN], user[DB_USER_LEN];
  if (TZS_utf8_to_wstr(database, DB_DATABASE_LEN, cfg.admin_database.c_str()) != 0 ||
      TZS_utf8_to_wstr(user, DB_USER_LEN, cfg.admin_user.c_str()) != 0) {
    TZS_print_tzeerr(l->log, 1, "administrator user or database name too long\n");
    return TZE_INVALID_PARAM_VALUE;
  }
  std::vector<char16_t> secret(l->admin_password.size() + 1);
  TZS_utf8_to_wstr(secret.data(), secret.size(), l->admin_password.c_str());
  int rc = DB_instance_open(0, 0, database, user, secret.data(), nullptr, 0, out, l->log);
  explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
  if (rc != 0) {
    TZS_print_tzeerr(l->log, 1, "cannot open the instance database %s as %s (%d)%s\n", cfg.admin_database.c_str(),
                     cfg.admin_user.c_str(), rc, consequence);
    DB_instance_close(*out);
    *out = nullptr;
  }
  return rc;
}

// Replaces the master's lost connection with a new one. 0, or the open's code (the lost one is kept).
int reconnect_admin(Listener* l) {
  _DB_InstanceRecord* fresh = nullptr;
  int rc = open_admin_connection(l, &fresh, "; the records of ended sessions wait");
  if (rc != 0) return rc;
  DB_instance_close(l->admin_conn);
  l->admin_conn = fresh;
  l->master->connection = fresh;
  return 0;
}

// Removes the process record of each ended session in *sessions, in order, with its locks: the row of the
// connection id the session told, which no other session on any host has. Stops at a lost connection and keeps
// that session and the rest in *sessions: false. Other failures are logged and dropped.
bool purge_records(Listener* l, std::vector<EndedSession>* sessions) {
  size_t done = 0;
  for (; done < sessions->size(); ++done) {
    const EndedSession& s = (*sessions)[done];
    const int rc = DBS_pinfo_delete(l->admin_conn, s.connection_id);
    if (rc == TZE_DBMS_CONNECTION_LOST || (rc != 0 && db_connection_lost(l->admin_conn))) {
      TZS_print_tzeerr(l->log, 1, "the connection to the instance database is lost (%d): reconnecting\n", rc);
      break;
    }
    if (rc == 0) {
      TZS_print_tzeerr(l->log, 1, "process record %d of ended session %d removed\n", s.connection_id, s.pid);
    } else if (rc != TZE_PROCESS_NOT_FOUND) {
      TZS_print_tzeerr(l->log, 1, "cannot remove the process record of ended session %d (%d)\n", s.pid, rc);
    }
  }
  sessions->erase(sessions->begin(), sessions->begin() + static_cast<std::ptrdiff_t>(done));
  return sessions->empty();
}

// Removes the process records that ended sessions left, with their locks, through the master's connection;
// the only thread that uses that connection while the listener runs. When the database drops the connection
// (a restart), the records stay pending while it reconnects after ever longer pauses, and are removed then.
// Ends when told to and nothing is left, after one last attempt to reach the database.
void purge_ended_sessions(Listener* l) {
  SubPrograms_SaveDeathHandling();
  std::vector<EndedSession> pending;
  bool lost = false;
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectFirst);
  std::unique_lock<std::mutex> lock(l->purge_mutex);
  for (;;) {
    if (lost) {
      l->purge_cv.wait_for(lock, pause, [l] { return l->purge_stop; });
    } else {
      l->purge_cv.wait(lock, [l] { return !l->ended.empty() || l->purge_stop; });
    }
    pending.insert(pending.end(), l->ended.begin(), l->ended.end());
    l->ended.clear();
    const bool stopping = l->purge_stop;
    lock.unlock();
    if (lost) {
      int rc = reconnect_admin(l);
      if (rc == 0) {
        lost = false;
        pause = std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectFirst);
        TZS_print_tzeerr(l->log, 1, "reconnected to the instance database; %zu ended sessions to purge\n",
                         pending.size());
      } else {
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectMost));
      }
    }
    if (!lost) lost = !purge_records(l, &pending);
    lock.lock();
    if (stopping && l->ended.empty()) {
      if (!pending.empty()) {
        TZS_print_tzeerr(l->log, 1, "%zu ended sessions keep their process records: the instance database cannot be "
                         "reached\n", pending.size());
      }
      return;
    }
  }
}

bool child_alive(Listener* l, int pid) {
  std::lock_guard<std::mutex> lock(l->child_mutex);
  return l->live.count(pid) != 0;
}

// True when pid was reaped before it was recorded (the death thread was quicker); it is forgotten then.
// Requires: child_mutex held.
bool ended_early(Listener* l, int pid) {
  auto it = l->early_dead.find(pid);
  if (it == l->early_dead.end()) return false;
  l->early_dead.erase(it);
  return true;
}

// Records a started child (with spare_hold, a spare just forked for this client, held as take_spare holds a
// waiting one); false when it already ended.
bool record_child(Listener* l, int pid, const std::string& user, bool spare_hold = false) {
  std::lock_guard<std::mutex> lock(l->child_mutex);
  if (ended_early(l, pid)) return false;
  if (spare_hold) ++l->spare_holds;
  l->live[pid] = user;
  return true;
}

std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char host[NI_MAXHOST] = "?";
  char serv[NI_MAXSERV] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  }
  return std::string(host) + ":" + serv;
}

int take_pair(Listener* l) {
  std::unique_lock<std::mutex> lock(l->pair_mutex);
  for (;;) {
    for (size_t i = 0; i < l->pair_busy.size(); ++i) {
      if (!l->pair_busy[i]) {
        l->pair_busy[i] = true;
        return int(i);
      }
    }
    l->pair_cv.wait(lock);
  }
}

void give_pair(Listener* l, int pair) {
  {
    std::lock_guard<std::mutex> lock(l->pair_mutex);
    l->pair_busy[pair] = false;
  }
  l->pair_cv.notify_one();
}

// The FIFOs outlive each start-up; whatever a failed start-up left in them must not reach the
// next session on this pair. Both descriptors are open read-write and non-blocking.
void drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// 0 when the outcome can be read, -15 when the session ended without one, -10 on time-out.
int wait_for_outcome(Listener* l, int rfd, int pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutcomeWaitMs);
  for (;;) {
    pollfd p{rfd, POLLIN, 0};
    int n = poll(&p, 1, 200);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return TZE_NET_FAILURE;
    if (!child_alive(l, pid)) {
      pollfd last{rfd, POLLIN, 0};
      return poll(&last, 1, 0) > 0 ? 0 : TZE_NO_TZE;
    }
    if (std::chrono::steady_clock::now() >= deadline) return TZE_NET_FAILURE;
  }
}

int write_parameters(TZ_LOCAL* lo, const Listener* l, const NodhubConnectRecord& rec, int mode, int client_fd,
                     const std::string& token) {
  const NodhubConfig& cfg = *l->cfg;
  const std::string password = rec.password.empty() ? "null=password" : rec.password;
  // The twelve go in one write.
  LO_hold_writes(lo);
  int rc = LO_write_string(lo, password.c_str());
  if (rc == 0) rc = LO_write_long(lo, mode);
  if (rc == 0) rc = LO_write_long(lo, 0);  // channel type: plain socket channel
  if (rc == 0) rc = LO_write_string(lo, cfg.home.c_str());
  if (rc == 0) rc = LO_write_long(lo, 0);
  if (rc == 0) rc = LO_write_long(lo, mode == TZ_IO_MODE_INHERITED ? client_fd : -1);
  if (rc == 0) rc = LO_write_nstring(lo, "", 0);
  if (rc == 0) rc = LO_write_long(lo, cfg.readonly_code);
  if (rc == 0) rc = LO_write_long(lo, static_cast<int32_t>(time(nullptr)));
  if (rc == 0) rc = LO_write_string(lo, rec.sysname.c_str());
  if (rc == 0) rc = LO_write_string(lo, rec.nodename.c_str());
  if (rc == 0) rc = LO_write_nstring(lo, token.data(), static_cast<int>(token.size()));
  int flushed = LO_flush(lo);
  return rc != 0 ? rc : flushed;
}

int read_outcome(TZ_LOCAL* lo, NodhubOutcome* out) {
  int rc = LO_read_long(lo, &out->status);
  if (rc != 0) return rc;
  if (out->status == 0) {
    char user[kUserNameBytes];
    rc = LO_read_long(lo, &out->port);
    if (rc == 0) rc = LO_read_long(lo, &out->connection_id);
    if (rc == 0) rc = LO_read_long(lo, &out->pid);
    if (rc == 0) rc = LO_read_string(lo, user, sizeof user);
    if (rc == 0) out->user = user;
    return rc;
  }
  if (TZ_start_failure_has_texts(out->status)) {
    std::vector<char> text(kErrorTextBytes);
    rc = LO_read_long(lo, &out->dbms_code);
    // Over-long texts arrive cut (-66 after the whole value was consumed); the cut text will do.
    if (rc == 0) {
      rc = LO_read_string(lo, text.data(), static_cast<int>(text.size()));
      if (rc == 0 || rc == TZE_INVALID_PARAM_VALUE) out->text1 = text.data(), rc = 0;
    }
    if (rc == 0) {
      rc = LO_read_string(lo, text.data(), static_cast<int>(text.size()));
      if (rc == 0 || rc == TZE_INVALID_PARAM_VALUE) out->text2 = text.data(), rc = 0;
    }
  }
  return rc;
}

// Mode 1: the session greets on the very socket the listener answers on, so it waits for word on its channel
// that the answer is out (0; any other value: the client was not answered and the session ends). The pair is
// given back only once the session has taken that word, or has ended, so the next session on the pair never
// reads it.
void release_session(Listener* l, TZ_LOCAL* lo, int wfd, int pid, bool answered) {
  if (LO_write_long(lo, answered ? 0 : TZE_NET_FAILURE) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLocalIoWaitMs);
  for (;;) {
    int pending = 0;
    if (ioctl(wfd, FIONREAD, &pending) != 0 || pending == 0 || !child_alive(l, pid)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      TZS_print_tzeerr(l->log, 1, "session %d did not take the word that its client was answered\n", pid);
      SubPrograms_TerminateProgram(pid);
      return;
    }
    std::this_thread::sleep_for(200us);
  }
}

void set_cloexec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

// Ends the template session after it failed (killed) or at the stop (its channel closed: a template then ends by
// itself). Requires: template_mutex held.
void drop_template(Listener* l, bool failed) {
  if (l->template_pid < 0) return;
  close(l->template_channel);
  l->template_channel = -1;
  if (failed) {
    // Only one not yet reported ended: the process id of a reaped one may belong to another process by now.
    std::lock_guard<std::mutex> lock(l->child_mutex);
    if (std::find(l->templates.begin(), l->templates.end(), l->template_pid) != l->templates.end())
      SubPrograms_TerminateProgram(l->template_pid);
  }
  l->next_template_at = retry_at(&l->template_failures, l->template_started, failed);
  l->template_pid = -1;
}

// Starts the template session unless it runs or its retry is not due. True when it runs. Requires:
// template_mutex held.
bool ensure_template(Listener* l) {
  if (l->template_pid > 0) return true;
  if (std::chrono::steady_clock::now() < l->next_template_at) return false;
  int channel = -1, pid = -1;
  {
    std::lock_guard<std::mutex> fork_lock(l->fork_mutex);
    pid = SubPrograms_StartTemplate(l->cfg->session_program.c_str(), l->session_envp.data(), &channel);
  }
  l->template_started = std::chrono::steady_clock::now();
  if (pid < 0) {
    TZS_print_tzeerr(l->log, 1, "cannot start a template session of %s\n", l->cfg->session_program.c_str());
    l->next_template_at = retry_at(&l->template_failures, l->template_started, true);
    return false;
  }
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(l->child_mutex);
    ended = ended_early(l, pid);
    if (!ended) l->templates.push_back(pid);
  }
  if (ended) {
    close(channel);
    l->next_template_at = retry_at(&l->template_failures, l->template_started, true);
    return false;
  }
  l->template_pid = pid;
  l->template_channel = channel;
  TZS_print_tzeerr(l->log, 1, "template session %d started\n", pid);
  return true;
}

// A spare forked from the template session (started first when none runs), with its channel in *channel; -1
// when there is none (no template, or it failed: it is ended, and the caller starts a process as before).
int spare_from_template(Listener* l, int* channel) {
  std::lock_guard<std::mutex> lock(l->template_mutex);
  if (!l->use_template || l->stopping || !ensure_template(l)) return -1;
  // A template still loading on a busy machine answers later than a running one: the first wait is a start-up's.
  int pid = SubPrograms_SpareFromTemplate(l->template_channel, kOutcomeWaitMs, channel);
  if (pid > 0) return pid;
  TZS_print_tzeerr(l->log, 1, "template session %d made no spare; ending it\n", l->template_pid);
  drop_template(l, true);
  return -1;
}

// Keeps SPARE_SESSIONS spares waiting while the listener runs: starts one whenever fewer wait and no start-up
// on a taken spare is unanswered (while another spare waits, once no client has been served for kSpareSettle),
// after a pause that grows while spares keep ending early. Ends when the listener stops.
void keep_spares(Listener* l) {
  SubPrograms_SaveDeathHandling();
  const NodhubConfig& cfg = *l->cfg;
  std::unique_lock<std::mutex> lock(l->child_mutex);
  for (;;) {
    if (l->stopping) return;
    if (int(l->spares.size()) >= cfg.spare_sessions || l->spare_holds > 0 ||
        (!l->spares.empty() && l->serving > 0)) {
      l->child_cv.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    auto at = l->next_spare_at;
    if (!l->spares.empty()) at = std::max(at, l->last_served + kSpareSettle);
    if (now < at) {
      l->child_cv.wait_until(lock, at);
      continue;
    }
    lock.unlock();
    int channel = -1;
    int pid = spare_from_template(l, &channel);
    if (pid < 0) {
      // No client socket may be without close-on-exec while the spare is forked.
      std::lock_guard<std::mutex> fork_lock(l->fork_mutex);
      pid = SubPrograms_StartSpare(cfg.session_program.c_str(), l->session_envp.data(), &channel);
    }
    lock.lock();
    auto started = std::chrono::steady_clock::now();
    auto dead = pid > 0 ? l->early_dead.find(pid) : l->early_dead.end();
    if (pid < 0 || dead != l->early_dead.end()) {
      if (pid < 0) TZS_print_tzeerr(l->log, 1, "cannot start a spare session of %s\n", cfg.session_program.c_str());
      if (dead != l->early_dead.end()) l->early_dead.erase(dead);
      if (channel >= 0) close(channel);
      spare_gone(l, started, true);
      continue;
    }
    l->spares.push_back(Spare{pid, channel, started});
    TZS_print_tzeerr(l->log, 1, "spare session %d started\n", pid);
  }
}

// A client is being served from its accept to its answer (on = true at the start, false at the end); the keeper
// counts the listener idle when none is.
void note_serving(Listener* l, bool on) {
  {
    std::lock_guard<std::mutex> lock(l->child_mutex);
    l->serving += on ? 1 : -1;
    if (!on) l->last_served = std::chrono::steady_clock::now();
  }
  if (!on) l->child_cv.notify_all();
}

// Takes the oldest spare for a client of user: it becomes a live session, and its replacement waits until
// release_spare_hold. Returns its process id with *channel, or -1 when none waits.
int take_spare(Listener* l, const std::string& user, int* channel) {
  std::lock_guard<std::mutex> lock(l->child_mutex);
  if (l->spares.empty()) return -1;
  Spare spare = l->spares.front();
  l->spares.erase(l->spares.begin());
  *channel = spare.channel;
  l->spare_failures = 0;
  ++l->spare_holds;
  l->live[spare.pid] = user;
  return spare.pid;
}

void release_spare_hold(Listener* l) {
  {
    std::lock_guard<std::mutex> lock(l->child_mutex);
    --l->spare_holds;
  }
  l->child_cv.notify_all();
}

// The administrator's connection that proves passwords, opened when first needed (and again after a loss).
// Requires: verify_mutex held.
_DB_InstanceRecord* verify_connection(Listener* l) {
  if (l->verify_conn != nullptr && db_connection_lost(l->verify_conn)) {
    DB_instance_close(l->verify_conn);
    l->verify_conn = nullptr;
  }
  if (l->verify_conn == nullptr) open_admin_connection(l, &l->verify_conn, "; clients get no warm session");
  return l->verify_conn;
}

// A warm session for a client of `user` on `db_arg` whose password is proved now: its process id (live again)
// with its kept channel in *channel; -1 when none waits for that login and database, or the password cannot be
// proved here (the client is then started afresh and the server judges its password).
int take_warm(Listener* l, const std::string& user, const std::string& db_arg, const std::string& packed,
              int* channel) {
  if (!l->warm_on || user.empty() || packed.empty()) return -1;
  Listener::WarmSession taken;
  {
    std::lock_guard<std::mutex> lock(l->child_mutex);
    auto w = std::find_if(l->warm.begin(), l->warm.end(), [&](const Listener::WarmSession& s) {
      return s.kept.user == user && s.kept.db_arg == db_arg;
    });
    if (w == l->warm.end()) return -1;
    taken = *w;
    l->warm.erase(w);
    wake_watcher(l);  // it polls the taken channel no more
  }
  std::vector<char> plain(packed.size() + 1, 0);
  int proved = TZS_string_unpack(packed.c_str(), plain.data(), plain.size()) >= 0 ? 0 : -1;
  if (proved == 0) {
    // The connection is held for the reads alone: the hashing of clients proved at once runs side by side.
    NodhubLoginSalt salt;
    {
      std::lock_guard<std::mutex> lock(l->verify_mutex);
      proved = nodhub_login_salt(verify_connection(l), user, taken.database, &salt);
    }
    std::string key;
    if (proved == 1) proved = nodhub_stored_key(salt, plain.data(), &key) == 0 ? 1 : -1;
    if (proved == 1) {
      std::lock_guard<std::mutex> lock(l->verify_mutex);
      proved = nodhub_login_key_matches(verify_connection(l), user, taken.database, key);
    }
    explicit_bzero(key.data(), key.size());
  }
  explicit_bzero(plain.data(), plain.size());
  std::lock_guard<std::mutex> lock(l->child_mutex);
  if (proved != 1) {
    if (proved == -1) TZS_print_tzeerr(l->log, 1, "the password of a client of %s cannot be checked here; it gets a "
                                       "new session\n", user.c_str());
    // A login no client can prove here (a superuser, a password stored in another form, a login gone) leaves its
    // session nothing to wait for: it ends. Else it waits on for a client who proves the login's password.
    if (proved == -2) {
      TZS_print_tzeerr(l->log, 1, "warm session %d ends: the clients of %s are proved by the database server alone\n",
                       taken.pid, user.c_str());
      close_kept_later(l, taken.kept.channel);
    } else if (l->live.count(taken.pid) != 0) {
      l->warm.insert(l->warm.begin(), taken);
    } else {
      close_kept_later(l, taken.kept.channel);
    }
    wake_watcher(l);
    return -1;
  }
  if (l->live.count(taken.pid) == 0) {  // it ended meanwhile
    close_kept_later(l, taken.kept.channel);
    return -1;
  }
  l->live[taken.pid] = user;
  *channel = taken.kept.channel;
  return taken.pid;
}

// The warm sessions' watcher: reads the offers of serving sessions whose client ended (each goes into the pool
// while it has room, else its channel closes and it ends), notices channels that end, ends sessions that
// waited longer than WARM_IDLE_SECONDS, and closes the channels handed to it. Ends once the listener stops and
// every channel is closed.
void watch_warm(Listener* l) {
  SubPrograms_SaveDeathHandling();
  const auto idle = std::chrono::seconds(l->warm_idle_seconds);
  std::vector<pollfd> fds;
  std::vector<int> pids;
  for (;;) {
    int wait_ms = -1;
    {
      std::lock_guard<std::mutex> lock(l->child_mutex);
      for (int fd : l->channels_to_close) close(fd);
      l->channels_to_close.clear();
      const auto now = std::chrono::steady_clock::now();
      for (auto w = l->warm.begin(); w != l->warm.end();) {
        if (l->stopping || now - w->since >= idle) {
          if (!l->stopping)
            TZS_print_tzeerr(l->log, 1, "warm session %d unused for %d s: it ends\n", w->pid, l->warm_idle_seconds);
          close(w->kept.channel);
          w = l->warm.erase(w);
          continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w->since + idle - now).count() + 1;
        if (wait_ms < 0 || left < wait_ms) wait_ms = int(std::min<long long>(left, 3600000));
        ++w;
      }
      if (l->stopping) {
        for (auto& [pid, kept] : l->live_channels) close(kept.channel);
        l->live_channels.clear();
        return;
      }
      fds.assign(1, pollfd{l->warm_wake[0], POLLIN, 0});
      pids.assign(1, 0);
      for (const auto& [pid, kept] : l->live_channels) {
        fds.push_back(pollfd{kept.channel, POLLIN, 0});
        pids.push_back(pid);
      }
      for (const auto& w : l->warm) {
        fds.push_back(pollfd{w.kept.channel, POLLIN, 0});
        pids.push_back(-w.pid);
      }
    }
    int n = poll(fds.data(), nfds_t(fds.size()), wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      char buf[64];
      while (read(l->warm_wake[0], buf, sizeof buf) > 0) {
      }
    }
    std::lock_guard<std::mutex> lock(l->child_mutex);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (pids[i] < 0) {
        // A waiting session says nothing until it is handed a client: its channel ended.
        const int pid = -pids[i];
        auto w = std::find_if(l->warm.begin(), l->warm.end(), [&](const auto& s) { return s.pid == pid; });
        if (w != l->warm.end() && w->kept.channel == fds[i].fd) {
          close(w->kept.channel);
          l->warm.erase(w);
        }
        continue;
      }
      auto live = l->live_channels.find(pids[i]);
      if (live == l->live_channels.end() || live->second.channel != fds[i].fd) continue;  // taken meanwhile
      std::string database;
      const int offer = SubPrograms_ReadOffer(fds[i].fd, pids[i], &database);
      if (offer == 0) continue;
      Listener::KeptChannel kept = live->second;
      l->live_channels.erase(live);
      if (offer < 0) {
        close(kept.channel);
        continue;
      }
      if (int(l->warm.size()) >= l->warm_size) {
        TZS_print_tzeerr(l->log, 1, "session %d ends: %d warm sessions wait already\n", pids[i],
                         int(l->warm.size()));
        close(kept.channel);
        continue;
      }
      l->warm.push_back(Listener::WarmSession{pids[i], kept, database, std::chrono::steady_clock::now()});
      TZS_print_tzeerr(l->log, 1, "session %d waits warm for the next client of %s\n", pids[i], kept.user.c_str());
    }
  }
}

// Ends the watcher: every kept channel closes, so waiting warm sessions end, and serving ones end with their
// clients. Requires: stopping is set.
void stop_warm(Listener* l) {
  if (!l->warm_watcher.joinable()) return;
  wake_watcher(l);
  l->warm_watcher.join();
  {
    std::lock_guard<std::mutex> lock(l->verify_mutex);
    DB_instance_close(l->verify_conn);
    l->verify_conn = nullptr;
  }
  close(l->warm_wake[0]);
  close(l->warm_wake[1]);
  l->warm_wake[0] = l->warm_wake[1] = -1;
}

// Starts the session on a spare when one waits: the arguments of the start and, in mode 1, the client's socket
// go over its channel. Returns its process id (recorded live) with the FIFOs and the socket's number in the
// session (*session_fd); the caller releases the hold once the client is answered. -1 when no spare waited or
// it did not take the hand-over (it is ended then, and the caller starts a new process as before).
int start_on_spare(Listener* l, int pair, char** argv, int mode, int fd, const std::string& user,
                   const std::string& db_arg, const std::string& password, int* rfd, int* wfd, int* session_fd,
                   bool* warm) {
  int channel = -1;
  *warm = false;
  int pid = take_warm(l, user, db_arg, password, &channel);
  if (pid > 0) {
    *warm = true;
    int rc = SubPrograms_HandOver(channel, pid, pair, l->cfg->session_program.c_str(), rfd, wfd, 5, argv,
                                  mode == TZ_IO_MODE_INHERITED ? fd : -1, kOutcomeWaitMs, session_fd);
    std::lock_guard<std::mutex> lock(l->child_mutex);
    if (rc == 0 && l->live.count(pid) != 0) {
      l->live_channels[pid] = Listener::KeptChannel{channel, user, db_arg};
      wake_watcher(l);
      return pid;
    }
    TZS_print_tzeerr(l->log, 1, "warm session %d did not take the start-up (%d); starting another\n", pid, rc);
    close_kept_later(l, channel);
    SubPrograms_TerminateProgram(pid);
    *warm = false;
    channel = -1;
  }
  pid = take_spare(l, user, &channel);
  if (pid < 0) {
    // None waits: one forked from the template now serves sooner, and costs far less, than a new process.
    pid = spare_from_template(l, &channel);
    if (pid < 0) return -1;
    if (!record_child(l, pid, user, true)) {
      close(channel);
      return -1;
    }
  }
  // The receipt is part of the start-up whose outcome may take kOutcomeWaitMs: a spare still loading on a busy
  // machine is nearer to serving than a fresh start would be. One that ended is noticed at once (its channel
  // ends).
  int rc = SubPrograms_HandOver(channel, pid, pair, l->cfg->session_program.c_str(), rfd, wfd, 5, argv,
                                mode == TZ_IO_MODE_INHERITED ? fd : -1, kOutcomeWaitMs, session_fd);
  if (rc == 0 && l->warm_on) {
    // The session may offer itself again on this channel once its client ends (a warm session).
    std::lock_guard<std::mutex> lock(l->child_mutex);
    if (l->live.count(pid) != 0) {
      l->live_channels[pid] = Listener::KeptChannel{channel, user, db_arg};
      wake_watcher(l);
    } else {
      close(channel);
    }
    return pid;
  }
  close(channel);
  if (rc == 0) return pid;
  TZS_print_tzeerr(l->log, 1, "spare session %d did not take the start-up (%d); starting a new session\n", pid, rc);
  SubPrograms_TerminateProgram(pid);
  {
    // It must be gone before another session reads the FIFOs of the pair.
    std::unique_lock<std::mutex> lock(l->child_mutex);
    l->child_cv.wait_for(lock, 5000ms, [l, pid] { return l->live.count(pid) == 0; });
  }
  release_spare_hold(l);
  return -1;
}

// Ends the keeper and the waiting spares: their channels closed, spares end by themselves (SIGKILL after 2 s).
// Requires: stopping is set.
void stop_spares(Listener* l) {
  if (!l->spare_keeper.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(l->child_mutex);  // the keeper is waiting, or sees stopping before it waits
  }
  l->child_cv.notify_all();
  l->spare_keeper.join();
  {
    std::lock_guard<std::mutex> template_lock(l->template_mutex);
    drop_template(l, false);
  }
  std::unique_lock<std::mutex> lock(l->child_mutex);
  for (Spare& spare : l->spares) {
    close(spare.channel);
    spare.channel = -1;
  }
  auto gone = [l] { return l->spares.empty() && l->templates.empty(); };
  if (!l->child_cv.wait_for(lock, 2000ms, gone)) {
    for (const Spare& spare : l->spares) SubPrograms_TerminateProgram(spare.pid);
    for (int pid : l->templates) SubPrograms_TerminateProgram(pid);
    l->child_cv.wait_for(lock, 2000ms, gone);
  }
}

// Starts one session for the client on fd and answers the client. Does not close fd.
void start_session(Listener* l, int fd, const NodhubConnectRecord& rec, int mode, const std::string& peer) {
  const NodhubConfig& cfg = *l->cfg;
  NodhubOutcome outcome;
  std::string token;
  if (mode == TZ_IO_MODE_SHARED_MEMORY) {
    // The session attaches only to the object that holds this secret, which the client gave to us alone.
    token = rec.shm_secret;
  } else if (mode != TZ_IO_MODE_INHERITED) {
    char text[TZ_LINK_TOKEN_HEX + 1];
    if (TZ_link_token_generate(text) != 0) {
      outcome.status = TZE_NO_TZE;
      outcome.text1 = "The listener could not start a session: it has no random token for the session's link.";
      nodhub_write_answer(fd, mode, outcome, "", "");
      TZS_print_tzeerr(l->log, 1, "no random token for client %s\n", peer.c_str());
      return;
    }
    token = text;
  }
  std::string arg_instance = cfg.instance, arg_carried = "nodhub", arg_nls = rec.nls;
  std::string arg_user = rec.user.empty() ? "null=user" : rec.user;
  std::string arg_shm = mode == TZ_IO_MODE_SHARED_MEMORY ? rec.shm_name : "null=shm";
  char* argv[5] = {arg_instance.data(), arg_carried.data(), arg_nls.data(), arg_user.data(), arg_shm.data()};

  SubPrograms_User who{};
  if (cfg.session_as_user) {
    outcome.status = nodhub_as_user_admit(rec, cfg.admin_database, l->log, &who);
    if (outcome.status != 0) {
      if (nodhub_write_answer(fd, mode, outcome, "", "") != 0)
        TZS_print_tzeerr(l->log, 1, "cannot answer client %s\n", peer.c_str());
      explicit_bzero(token.data(), token.size());
      return;
    }
  }
  int pair = take_pair(l);
  int rfd = -1, wfd = -1, session_fd = fd;
  // A spare runs as the listener's user: a session of another user is always started afresh.
  bool on_warm = false;
  const std::string db_arg = rec.nls.substr(0, rec.nls.find(';'));
  int pid = cfg.session_as_user ? -1
                                : start_on_spare(l, pair, argv, mode, fd, arg_user, db_arg, rec.password, &rfd, &wfd,
                                                 &session_fd, &on_warm);
  const bool on_spare = pid > 0;
  if (cfg.session_as_user) {
    session_fd = fd;
    // Its standard error, where its log lines go too, is a pipe to the relay: it gets no descriptor of the log.
    int relay[2] = {-1, -1};
    if (pipe2(relay, O_CLOEXEC) == 0) {
      const int keep[] = {mode == TZ_IO_MODE_INHERITED ? fd : -1, l->as_user.semaphore_fd};
      pid = SubPrograms_StartProgramAsUserOnChannels(&who, cfg.session_program.c_str(), 5, argv,
                                                     l->as_user.envp.data(), keep, 2, relay[1], &rfd, &wfd);
      close(relay[1]);
      if (pid > 0) {
        l->relay->add(relay[0], pid);
      } else {
        close(relay[0]);
      }
    }
    SubPrograms_FreeUser(&who);
  } else if (!on_spare) {
    session_fd = fd;
    std::lock_guard<std::mutex> lock(l->fork_mutex);
    if (mode == TZ_IO_MODE_INHERITED) set_cloexec(fd, false);
    pid = SubPrograms_StartProgramWithEnvironment(pair, cfg.session_program.c_str(), &rfd, &wfd, 5, argv,
                                                  l->session_envp.data());
    if (mode == TZ_IO_MODE_INHERITED) set_cloexec(fd, true);
  }
  TZ_LOCAL* lo = nullptr;
  if (pid < 0) {
    TZS_print_tzeerr(l->log, 1, "cannot start session program %s (%d)\n", cfg.session_program.c_str(), pid);
    outcome.status = TZE_NO_TZE;
    outcome.text1 = "The listener could not start a session program (its log says why).";
  } else {
    TZS_print_tzeerr(l->log, 1, "session %d started for user %s from %s (node %s, mode %d%s)\n", pid,
                     arg_user.c_str(), peer.c_str(), rec.nodename.c_str(), mode,
                     on_warm ? ", on a warm session" : on_spare ? ", on a spare"
                     : cfg.session_as_user ? ", as that operating-system user" : "");
    bool alive = on_spare ? child_alive(l, pid) : record_child(l, pid, arg_user);
    if (alive && l->stopping) SubPrograms_StopProgram(pid);
    std::string rname = "fd:" + std::to_string(rfd), wname = "fd:" + std::to_string(wfd);
    lo = LO_open_server(wname.c_str(), rname.c_str());
    int rc = TZE_NET_FAILURE;
    if (lo) {
      LO_set_timeout(lo, kLocalIoWaitMs);
      rc = write_parameters(lo, l, rec, mode, session_fd, token);
      if (rc == 0) rc = wait_for_outcome(l, rfd, pid);
      if (rc == 0) rc = read_outcome(lo, &outcome);
      if (rc != 0) {
        outcome = NodhubOutcome();
        outcome.status = rc == TZE_NO_TZE ? TZE_NO_TZE : TZE_NET_FAILURE;
        if (rc == TZE_NO_TZE) outcome.text1 = "The session ended before it reported its start (the log says why).";
        if (child_alive(l, pid)) SubPrograms_TerminateProgram(pid);
      }
    } else {
      close(rfd);
      close(wfd);
      outcome.status = TZE_NET_FAILURE;
      SubPrograms_TerminateProgram(pid);
    }
    if (outcome.status == 0 && outcome.pid != pid) {
      TZS_print_tzeerr(l->log, 1, "session %d reported process id %d\n", pid, outcome.pid);
    }
    if (outcome.status == 0) {
      // A warm session's next client has a process row of its own: the id is the last one told.
      std::lock_guard<std::mutex> lock(l->child_mutex);
      if (l->live.count(pid) != 0) l->connection_ids[pid] = outcome.connection_id;
    }
    outcome.pid = pid;
    if (outcome.status != 0) TZS_print_tzeerr(l->log, 1, "session %d start-up failed (%d)\n", pid, outcome.status);
  }

  std::string path;
  if (mode == TZ_IO_MODE_UNIX && outcome.status == 0) {
    char buf[TZ_LINK_PATH_MAX];
    if (TZ_link_unix_path(pid, buf, sizeof buf) == 0) path = buf;
  }
  bool answered = nodhub_write_answer(fd, mode, outcome, path, token) == 0;
  if (!answered) TZS_print_tzeerr(l->log, 1, "cannot answer client %s\n", peer.c_str());
  if (lo != nullptr) {
    if (mode == TZ_IO_MODE_INHERITED && outcome.status == 0) release_session(l, lo, wfd, pid, answered);
    drain(rfd);
    drain(wfd);
    LO_close(lo);
  }
  give_pair(l, pair);
  if (on_spare && !on_warm) release_spare_hold(l);
  explicit_bzero(token.data(), token.size());
}

void serve_client(Listener* l, int fd) {
  std::string peer = peer_text(fd);
  NodhubConnectRecord rec;
  int rc = nodhub_read_connect_record(fd, kConnectRecordWaitMs, &rec);
  if (rc != 0) {
    TZS_print_tzeerr(l->log, 1, "refused connect record from %s (%d)\n", peer.c_str(), rc);
    if (rc == TZE_INVALID_PARAM_VALUE) {
      NodhubOutcome refusal;
      refusal.status = rc;
      nodhub_write_answer(fd, TZ_IO_MODE_INHERITED, refusal, "", "");
    }
  } else if (!rec.instance.empty() && rec.instance != l->cfg->instance) {
    TZS_print_tzeerr(l->log, 1, "client %s asked for instance %s, this listener serves %s\n", peer.c_str(),
                     rec.instance.c_str(), l->cfg->instance.c_str());
    // The client hears the name it gave; which instance is served here is for the log alone.
    NodhubOutcome refusal;
    refusal.status = TZE_NO_TZE;
    refusal.text1 = "This listener serves no instance named \"" + rec.instance + "\".";
    nodhub_write_answer(fd, TZ_IO_MODE_INHERITED, refusal, "", "");
  } else {
    start_session(l, fd, rec, rec.io_mode != 0 ? rec.io_mode : l->cfg->io_mode, peer);
  }
  explicit_bzero(rec.password.data(), rec.password.size());
  explicit_bzero(rec.shm_secret.data(), rec.shm_secret.size());
  close(fd);
}

void client_thread(Listener* l, int fd) {
  SubPrograms_SaveDeathHandling();
  note_serving(l, true);
  serve_client(l, fd);
  note_serving(l, false);
  {
    std::lock_guard<std::mutex> lock(l->work_mutex);
    --l->in_progress;
  }
  l->work_cv.notify_all();
}

void accept_loop(Listener* l) {
  for (;;) {
    int fd = accept4(l->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (l->stopping) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) std::this_thread::sleep_for(100ms);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(l->work_mutex);
      if (l->in_progress >= l->cfg->max_clients) {
        NodhubOutcome busy;
        busy.status = TZE_LOGIN_NOT_ALLOWED;
        nodhub_write_answer(fd, TZ_IO_MODE_INHERITED, busy, "", "");
        close(fd);
        TZS_print_tzeerr(l->log, 1, "too many start-ups in progress; client refused\n");
        continue;
      }
      ++l->in_progress;
    }
    try {
      std::thread(client_thread, l, fd).detach();
    } catch (...) {
      close(fd);
      std::lock_guard<std::mutex> lock(l->work_mutex);
      --l->in_progress;
    }
  }
}

int open_listen_socket(const NodhubConfig& cfg, int* out_port, std::string* error) {
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
  if (cfg.listen == "*") {
    sockaddr_storage ss{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(cfg.port));
    addrs.push_back({ss, sizeof(sockaddr_in6)});
    sockaddr_storage s4{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&s4);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(cfg.port));
    addrs.push_back({s4, sizeof(sockaddr_in)});
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string port = std::to_string(cfg.port);
    int gai = getaddrinfo(cfg.listen.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) {
      *error = "cannot resolve listen address " + cfg.listen + ": " + gai_strerror(gai);
      return -1;
    }
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      addrs.push_back({ss, ai->ai_addrlen});
    }
    freeaddrinfo(list);
  }
  for (auto& [ss, len] : addrs) {
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 64) == 0) {
      sockaddr_storage bound{};
      socklen_t blen = sizeof bound;
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
      *out_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      return fd;
    }
    *error = std::string("cannot listen on ") + cfg.listen + " port " + std::to_string(cfg.port) + ": " +
             strerror(errno);
    close(fd);
  }
  if (error->empty()) *error = "no usable listen address";
  return -1;
}

bool write_port_file(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  fprintf(f, "%d\n", port);
  bool ok = fclose(f) == 0;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Sends SIGTERM to every live session and waits up to wait for them to be reported ended;
// survivors get SIGKILL and another short wait.
void stop_children(Listener* l) {
  auto signal_all = [l](int (*send)(int)) {
    std::vector<int> pids;
    {
      std::lock_guard<std::mutex> lock(l->child_mutex);
      for (const auto& entry : l->live) pids.push_back(entry.first);
    }
    for (int pid : pids) send(pid);
  };
  auto wait_empty = [l](std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(l->child_mutex);
    return l->child_cv.wait_for(lock, wait, [l] { return l->live.empty(); });
  };
  signal_all(SubPrograms_StopProgram);
  if (!wait_empty(5000ms)) {
    signal_all(SubPrograms_TerminateProgram);
    wait_empty(2000ms);
  }
}

// Sessions need the instance's system tables and stored routines as this release made them: an instance
// missing any, or with routines of an older release, is refused until it is set up or upgraded. 0, -450 when
// they are not current, or the failing test's code (logged).
int check_instance_schema(Listener* l) {
  struct Check {
    decltype(&DB_instance_system_tables_exists) test;  // 0 current, 1 not, or a failure's code
    const char* format;                                // the log line, with the code
  };
  static const Check checks[] = {
      {DB_instance_system_tables_exists,
       "Error checking the existence of system tables. Run\ntzesetup* utility to install/upgrade system tables "
       "(%d).\n"},
      {DB_instance_stored_procedures_exists,
       "Error checking the existence of stored procedures (%d). Run\ntzesetup* utility to install/upgrade stored "
       "procedures.\n"}};
  for (const Check& c : checks) {
    int rc = c.test(l->admin_conn);
    if (rc == 0) continue;
    if (rc == 1) rc = TZE_SYSTEM_TABLES_NOT_CURRENT;
    TZS_print_tzeerr(l->log, 1, c.format, rc);
    return rc;
  }
  return 0;
}

// Opens the administrator's connection, checks the instance's schema and creates the master handle, whose
// semaphore the listener then uses. 0, or the failing code (logged; whatever was opened is released).
int open_shared_state(Listener* l) {
  const NodhubConfig& cfg = *l->cfg;
  int rc = open_admin_connection(l, &l->admin_conn, "; not accepting clients");
  if (rc != 0) return rc;
  rc = check_instance_schema(l);
  db_rollback_ddlsql(l->admin_conn);  // the tests' reads end here, holding nothing while the listener runs
  if (rc != 0) {
    TZS_print_tzeerr(l->log, 1, "instance %s is not set up for this release; not accepting clients\n",
                     cfg.instance.c_str());
    DB_instance_close(l->admin_conn);
    l->admin_conn = nullptr;
    return rc;
  }
  rc = SM_master_create(l->admin_conn, cfg.instance.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, &l->master, l->log);
  if (rc != 0) {
    TZS_print_tzeerr(l->log, 1, "cannot set up the shared state of instance %s (%d); not accepting clients\n",
                     cfg.instance.c_str(), rc);
    DB_instance_close(l->admin_conn);
    l->admin_conn = nullptr;
    return rc;
  }
  l->sem = l->master->semaphore;
  l->sem_name = l->master->semaphore_name;
  TZS_print_tzeerr(l->log, 1, "shared state of instance %s kept by the listener (database %s)\n",
                   cfg.instance.c_str(), cfg.admin_database.c_str());
  // Sessions that cached layer records before this start see the catalogue as changed. A failure is only
  // logged: sessions read their layers afresh anyway, and the listener still serves.
  TZS_Bitmap* layer_ids = nullptr;
  rc = db_instance_layer_ops_init(l->master, l->admin_conn, &layer_ids);
  TZS_Bitmap_Destroy(layer_ids);
  db_rollback_ddlsql(l->admin_conn);
  if (rc != 0) TZS_print_tzeerr(l->log, 1, "cannot stamp the layer catalogue of instance %s (%d)\n", cfg.instance.c_str(), rc);
  return 0;
}

// The pool of warm sessions as the instance's server configuration sets it (WARMSESSIONS, WARMIDLESECONDS), and
// whether it can be kept: warm sessions come from spares (whose channels they keep), run as the listener's user,
// and each next client's password is proved through the administrator's connection, by the routine a superuser
// made. When the pool is wanted but cannot be kept, the log says once why. Requires: the master is open.
void read_warm_settings(Listener* l) {
  const NodhubConfig& cfg = *l->cfg;
  _DB_ServerConfigRecord config{};
  int rc = DB_server_config_read(l->admin_conn, 0, &config);
  db_rollback_ddlsql(l->admin_conn);
  if (rc != 0) {
    TZS_print_tzeerr(l->log, 1, "cannot read the server configuration of instance %s (%d): no warm sessions\n",
                     cfg.instance.c_str(), rc);
    return;
  }
  l->warm_size = config.WARMSESSIONS;
  l->warm_idle_seconds = config.WARMIDLESECONDS;
  if (l->warm_size <= 0) return;
  std::string why;
  if (cfg.spare_sessions <= 0) why = "there are no spare sessions (SPARE_SESSIONS 0)";
  else if (cfg.session_as_user) why = "sessions run as their users (SESSION_AS_USER)";
  else why = nodhub_login_proof_missing(l->admin_conn);
  if (why.empty() && pipe2(l->warm_wake, O_CLOEXEC | O_NONBLOCK) != 0) why = std::string("no pipe: ") + strerror(errno);
  if (!why.empty()) {
    TZS_print_tzeerr(l->log, 1, "warm sessions are off: %s\n", why.c_str());
    return;
  }
  l->warm_on = true;
  TZS_print_tzeerr(l->log, 1, "up to %d warm sessions kept, each for %d s unused\n", l->warm_size,
                   l->warm_idle_seconds);
}

// Without an administrator's password the listener only keeps a semaphore of its own.
int create_own_semaphore(Listener* l) {
  l->sem_name = nodhub_semaphore_name(l->cfg->instance);
  sem_unlink(l->sem_name.c_str());  // a leftover of a listener that died: a live one holds the owner's lock
  l->sem = sem_open(l->sem_name.c_str(), O_CREAT | O_EXCL, 0600, 1);
  if (l->sem == SEM_FAILED) {
    l->sem = nullptr;
    TZS_print_tzeerr(l->log, 1, "cannot create the instance semaphore %s: %s\n", l->sem_name.c_str(),
                     strerror(errno));
    return -1;
  }
  TZS_print_tzeerr(l->log, 1, "no administrator password configured: the shared state is not kept by the listener\n");
  return 0;
}

// Lets the purger finish what ended sessions left, then ends it. Requires: the death thread has ended.
void stop_purger(Listener* l) {
  if (!l->purger.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(l->purge_mutex);
    l->purge_stop = true;
  }
  l->purge_cv.notify_one();
  l->purger.join();
}

// Releases the master (purge, semaphore removed) and its connection, or the listener's own semaphore.
void release_shared_state(Listener* l) {
  if (l->master) {
    // The master's last purge needs a live connection: one the database dropped since is opened again.
    if (db_connection_lost(l->admin_conn) && reconnect_admin(l) == 0)
      TZS_print_tzeerr(l->log, 1, "reconnected to the instance database for the last purge\n");
    SM_master_destroy(l->master);
    l->master = nullptr;
    DB_instance_close(l->admin_conn);
    l->admin_conn = nullptr;
    explicit_bzero(l->admin_password.data(), l->admin_password.size());
    l->admin_password.clear();
  } else if (l->sem) {
    sem_close(l->sem);
    sem_unlink(l->sem_name.c_str());
  }
  l->sem = nullptr;
}

}  // namespace

namespace {

// Whether the exec of a session would find a regular file it may run, as execvp looks: a name with a slash as
// given, a bare name along PATH. False with the reason.
bool session_program_runs(const std::string& program, std::string* why) {
  auto runs = [](const std::string& path, std::string* reason) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return *reason = std::strerror(errno), false;
    if (!S_ISREG(st.st_mode)) return *reason = S_ISDIR(st.st_mode) ? "a folder" : "not a regular file", false;
    if (access(path.c_str(), X_OK) != 0) return *reason = std::strerror(errno), false;
    return true;
  };
  if (program.empty()) return *why = "no name", false;
  if (program.find('/') != std::string::npos) return runs(program, why);
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    std::string ignored;
    if (runs(folder + "/" + program, &ignored)) return true;
    start = end + 1;
  }
  return *why = "not found along PATH", false;
}

}  // namespace

std::string nodhub_exit_meaning(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  if (!WIFEXITED(wait_status)) return "wait status " + std::to_string(wait_status);
  struct Meaning {
    int status;
    const char* text;
  };
  static const Meaning meanings[] = {
      {0, "normal end"},
      {1, "wrong argument count, or the session program could not be run"},
      {2, "listener hand-shake failure or broken reply write"},
      {3, "instance open, configuration or system-table failure"},
      {4, "shared state not available"},
      {5, "out of memory at start-up"},
      {6, "client link failure"},
      {7, "log-file system failure"},
      {8, "client channel failed, or release or limits not written"},
      {9, "unrecognized request code"},
      {10, "registration cache failure"},
      {11, "the database connection was lost"},
      {12, "the database refused the login"},
      {16, "message catalogue failure"},
      {256 - 8, "instance not accepting connections"},
      {256 - 99, "clock skew"},
  };
  int code = WEXITSTATUS(wait_status);
  for (const Meaning& m : meanings) {
    if (m.status == code) return "exit status " + std::to_string(code) + " (" + m.text + ")";
  }
  return "exit status " + std::to_string(code);
}

int nodhub_run(const NodhubConfig& cfg, TZ_ERRLOG* log) {
  // A session program that cannot be run would fail every template and spare after "listening": say so now.
  std::string cannot_run;
  if (!session_program_runs(cfg.session_program, &cannot_run)) {
    const std::string why = "the session program " + cfg.session_program + " cannot be run (" + cannot_run +
                            "): name it with --session-program or SESSION_PROGRAM";
    TZS_print_tzeerr(log, 1, "%s; not accepting clients\n", why.c_str());
    std::fprintf(stderr, "nodhub: %s; not accepting clients\n", why.c_str());
    return 1;
  }
  // Before anything shared is made or removed (the FIFOs and port file of the home, the semaphore, the purge): a
  // listener of the same instance name already running on this host keeps all of it, and this one does not start.
  // The lock is let go on every way out, after what it guards is gone.
  struct Owner {
    _SM_OwnerLock lock;
    ~Owner() { SM_owner_lock_release(&lock); }
  } owner;
  const std::string starting = "home " + cfg.home + ", not listening yet";
  char holder[640] = {0};
  const int taken = SM_owner_lock_take(cfg.instance.c_str(), starting.c_str(), &owner.lock, holder, sizeof holder);
  if (taken != 0) {
    const std::string why =
        taken == TZE_SHARED_STATE_ACTIVE
            ? "instance " + cfg.instance + " is already served on this host by listener " + holder +
                  " (two listeners on one host need two instance names)"
            : "cannot take the owner's lock of instance " + cfg.instance + ": " + holder;
    TZS_print_tzeerr(log, 1, "%s; not accepting clients\n", why.c_str());
    std::fprintf(stderr, "nodhub: %s; not accepting clients\n", why.c_str());
    return 1;
  }
  static Listener listener;
  Listener* l = &listener;
  l->cfg = &cfg;
  l->log = log;
  g_listener = l;

  // SIGTERM and SIGINT are taken by sigwait below; every thread inherits the block.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  // Read before any other thread exists: taking the password out of the environment is not thread-safe.
  std::string password, error;
  int found = nodhub_admin_password(cfg, &password, &error);
  if (found < 0) {
    TZS_print_tzeerr(log, 1, "%s; not accepting clients\n", error.c_str());
    return 1;
  }
  nodhub_apply_database_settings(cfg);
  l->session_env = nodhub_session_environment(cfg, environ);
  // A pair is held for a whole start-up (the session's database open included), so there is one for every
  // start-up the listener lets run at once.
  l->pair_busy.assign(size_t(std::clamp(cfg.max_clients, 2, SUBPROGRAMS_MAX_PAIRS)), false);
  if (SubPrograms_InitializePairs(cfg.fifo_dir.c_str(), cfg.instance.c_str(), on_child_death,
                                  int(l->pair_busy.size())) != 0) {
    explicit_bzero(password.data(), password.size());
    TZS_print_tzeerr(log, 1, "cannot set up the start-up FIFOs in %s (the folder must be private)\n",
                     cfg.fifo_dir.c_str());
    return 1;
  }
  if (found == 1) l->admin_password = password;  // a copy: swapping could leave the text in password's buffer
  explicit_bzero(password.data(), password.size());
  int rc = found == 1 ? open_shared_state(l) : create_own_semaphore(l);
  if (rc != 0) {
    explicit_bzero(l->admin_password.data(), l->admin_password.size());
    SubPrograms_End();
    return 1;
  }
  if (l->master != nullptr) read_warm_settings(l);
  if (l->warm_on) l->session_env.push_back("TZE_WARM_SESSIONS=1");
  for (std::string& e : l->session_env) l->session_envp.push_back(e.data());
  l->session_envp.push_back(nullptr);
  if (cfg.session_as_user &&
      nodhub_as_user_prepare(l->session_env, l->sem_name, cfg.home + "/tze_" + cfg.instance + ".log", &l->as_user,
                             &error) != 0) {
    TZS_print_tzeerr(log, 1, "%s; not accepting clients\n", error.c_str());
    SubPrograms_End();
    release_shared_state(l);
    return 1;
  }
  if (cfg.session_as_user) {
    l->relay = std::make_unique<NodhubLogRelay>(l->as_user.log_fd);
    if (!l->relay->running()) {
      TZS_print_tzeerr(log, 1, "cannot relay the sessions' log lines; not accepting clients\n");
      SubPrograms_End();
      release_shared_state(l);
      nodhub_as_user_release(&l->as_user);
      return 1;
    }
  }
  if (l->master != nullptr) l->purger = std::thread(purge_ended_sessions, l);
  int port = 0;
  l->listen_fd = open_listen_socket(cfg, &port, &error);
  if (l->listen_fd < 0 || !write_port_file(cfg.port_file, port)) {
    TZS_print_tzeerr(log, 1, "%s\n", l->listen_fd < 0 ? error.c_str() : "cannot write the port file");
    if (l->listen_fd >= 0) close(l->listen_fd);
    SubPrograms_End();
    if (l->relay) l->relay->stop();
    stop_purger(l);
    release_shared_state(l);
    nodhub_as_user_release(&l->as_user);
    return 1;
  }
  TZS_print_tzeerr(log, 1, "nodhub for instance %s listening on %s port %d\n", cfg.instance.c_str(),
                   cfg.listen.c_str(), port);
  SM_owner_lock_note(&owner.lock, ("port " + std::to_string(port) + ", home " + cfg.home).c_str());

  // Spares are forked from a template session when the listener can adopt them (a child subreaper), so the
  // sessions stay its children.
  // Spares run as the listener's user, so sessions run as their users have none.
  const bool spares = cfg.spare_sessions > 0 && !cfg.session_as_user;
  l->use_template = spares && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (spares) l->spare_keeper = std::thread(keep_spares, l);
  if (l->warm_on) l->warm_watcher = std::thread(watch_warm, l);
  std::thread acceptor(accept_loop, l);
  int sig = 0;
  while (sigwait(&stop_set, &sig) != 0) {
  }
  TZS_print_tzeerr(log, 1, "nodhub stopping (signal %d)\n", sig);
  l->stopping = true;
  shutdown(l->listen_fd, SHUT_RDWR);
  acceptor.join();
  close(l->listen_fd);
  stop_spares(l);
  stop_warm(l);
  stop_children(l);
  {
    // Start-ups in progress see their sessions end and finish quickly.
    std::unique_lock<std::mutex> lock(l->work_mutex);
    l->work_cv.wait_for(lock, 5000ms, [l] { return l->in_progress == 0; });
  }
  stop_children(l);
  SubPrograms_End();
  if (l->relay) l->relay->stop();  // the sessions have ended: what they wrote last goes into the log
  stop_purger(l);
  release_shared_state(l);
  nodhub_as_user_release(&l->as_user);
  unlink(cfg.port_file.c_str());
  TZS_print_tzeerr(log, 1, "nodhub stopped\n");
  g_listener = nullptr;
  return 0;
}
