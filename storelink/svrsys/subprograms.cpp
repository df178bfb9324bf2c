// subprograms.cpp: FIFOs, fork/exec of session processes, spares and their hand-over, the death thread that reaps
// them, stop handling. All state is process-wide; Command_Mutex guards Thread_Command and every death-handler call.

#include "svrsys/subprograms.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <climits>
#include <string>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern char** environ;

namespace {

constexpr int kNameSize = 512;
constexpr int kLeaveAlone = 1;
constexpr int kReap = 2;
constexpr int kEndThread = 3;

char Read_Pipe_Name[SUBPROGRAMS_MAX_PAIRS][kNameSize];
char Write_Pipe_Name[SUBPROGRAMS_MAX_PAIRS][kNameSize];
int Pair_Count = 0;  // pairs made by the running manager
SubPrograms_DeathHandler Death_Handler = nullptr;
SubPrograms_StopFunction Stop_Handler = nullptr;
int Thread_Command = kReap;
pthread_mutex_t Command_Mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t SIGCHLD_Handler_Thread;
std::atomic<int> Initialized{0};  // read by every listener thread that saves death handling
int In_Death_Handler = 0;
sigset_t Old_Signal_Mask;

// End may run inside the death handler, where the death thread already holds Command_Mutex; a flag of the
// thread itself tells that apart from another thread calling End while the handler runs.
thread_local bool calling_from_death_handler = false;
// The death thread is detached; End waits on this so that a new manager never runs beside an old thread.
pthread_cond_t thread_gone = PTHREAD_COND_INITIALIZER;
bool thread_running = false;

template <class Body>
int guarded(int failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

void signal_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGCHLD);
  sigaddset(set, SIGUSR1);
}

// Neither signal may be discarded while no thread waits for it, so both get a handler; it can only run in a
// thread that forgot to block them.
void exit_on_signal(int sig) { _exit(sig); }

// Runs inside the signal handler: the stop function must do only async-signal-safe work, and the process
// ends with _exit (exit would run atexit handlers and stdio flushes that the interrupted code may hold).
void stop_routine(int) {
  if (Stop_Handler) Stop_Handler();
  _exit(0);
}

// Requires: Command_Mutex held.
void reap_children() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      In_Death_Handler = 1;
      calling_from_death_handler = true;
      if (Death_Handler) Death_Handler(static_cast<int>(pid), status);
      calling_from_death_handler = false;
      In_Death_Handler = 0;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return;
  }
}

void* death_thread(void*) {
  sigset_t set;
  signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    pthread_mutex_lock(&Command_Mutex);
    if (Thread_Command == kEndThread) break;
    if (Thread_Command == kReap) reap_children();
    pthread_mutex_unlock(&Command_Mutex);
  }
  thread_running = false;
  pthread_cond_broadcast(&thread_gone);
  pthread_mutex_unlock(&Command_Mutex);
  return nullptr;
}

void remove_fifos() {
  for (int pair = 0; pair < SUBPROGRAMS_MAX_PAIRS; ++pair) {
    if (Read_Pipe_Name[pair][0]) unlink(Read_Pipe_Name[pair]);
    if (Write_Pipe_Name[pair][0]) unlink(Write_Pipe_Name[pair]);
  }
}

// The FIFOs carry the session's password, so their folder must be the listener user's alone.
bool private_folder(const char* directory) {
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(directory, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool build_name(char* out, const char* directory, const char* pattern, const char* instance, int pair) {
  char file[kNameSize];
  int n = snprintf(file, sizeof file, pattern, instance, pair);
  if (n < 0 || n >= kNameSize) return false;
  return TZS_pathcat(out, kNameSize, directory, file) == 0;
}

// Replaces any old entry; chmod sets the exact mode whatever the process's file-creation mask is.
bool make_fifo(const char* name) {
  unlink(name);
  return mkfifo(name, 0600) == 0 && chmod(name, 0600) == 0;
}

int open_fifo(const char* name) {
  int fd = open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The opened FIFO pair of a start; closes both unless released.
struct fifo_pair {
  int read_fd = -1;
  int write_fd = -1;
  ~fifo_pair() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
};

int open_pair(int pair, fifo_pair* fds) {
  if (!Initialized || pair < 0 || pair >= Pair_Count) return -1;
  fds->read_fd = open_fifo(Read_Pipe_Name[pair]);
  if (fds->read_fd < 0) return -1;
  fds->write_fd = open_fifo(Write_Pipe_Name[pair]);
  if (fds->write_fd < 0) return -1;
  return 0;
}

// The child's argument vector with its own copies of the three appended texts; malloc'ed so a failure is -12.
struct argument_vector {
  char** items = nullptr;
  char pid_text[24] = {};
  ~argument_vector() { free(items); }
};

int build_arguments(argument_vector* vec, const char* program, int argc, char** argv, const char* to_parent,
                    const char* from_parent) {
  int given = argc > 0 ? argc : 0;
  vec->items = static_cast<char**>(malloc(sizeof(char*) * (static_cast<size_t>(given) + 5)));
  if (!vec->items) return TZE_OUT_OF_SVMEM;
  snprintf(vec->pid_text, sizeof vec->pid_text, "%d", static_cast<int>(getpid()));
  int count = 0;
  vec->items[count++] = const_cast<char*>(program);
  for (int stored = 0, i = 0; stored < given; ++i) {
    if (!argv || !argv[i]) break;
    if (argv[i] == vec->items[count - 1]) continue;  // a repeated pointer is dropped and not counted
    vec->items[count++] = argv[i];
    ++stored;
  }
  vec->items[count++] = vec->pid_text;
  vec->items[count++] = const_cast<char*>(to_parent);
  vec->items[count++] = const_cast<char*>(from_parent);
  vec->items[count] = nullptr;
  return 0;
}

// The parent's blocked SIGCHLD/SIGUSR1 (and a SIGTERM blocked by SubPrograms_StopHandling) would survive the
// exec and make the session deaf to SubPrograms_StopProgram.
void child_reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void exec_with_retry(char** items, char* const* envp) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (envp)
      execvpe(items[0], items, envp);
    else
      execvp(items[0], items);
    if (errno != EAGAIN && errno != ENOMEM) break;
    if (attempt < 2) sleep(1);
  }
  perror("execvp");
}

// What the as-user child needs, gathered before the fork: after it only async-signal-safe calls are made.
struct user_identity {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<char*> environment;
  char* library_path = nullptr;
  ~user_identity() { free(library_path); }
};

// The user's ids and every group it belongs to, as initgroups would set them. False when there is no such user.
bool identity_of(const char* name, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups) {
  if (!name || !name[0]) return false;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name, &pw, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  int ngroups = 64;
  for (;;) {
    groups->resize(static_cast<size_t>(ngroups));
    int n = ngroups;
    if (getgrouplist(name, pw.pw_gid, groups->data(), &n) >= 0) {
      groups->resize(static_cast<size_t>(n));
      return true;
    }
    if (n <= ngroups) return false;
    ngroups = n;
  }
}

// In the child: the groups, the group id, then the user id; a process that could become root again after it
// is refused. Async-signal-safe calls only.
bool take_identity(uid_t uid, gid_t gid, const gid_t* groups, size_t group_count) {
  if (setuid(0) != 0 && geteuid() != 0) return false;
  if (setgroups(group_count, groups) != 0) return false;
  if (setgid(gid) != 0 || setuid(uid) != 0) return false;
  if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) return false;
  return uid == 0 || setuid(0) != 0;
}

void look_up_user(const char16_t* user, const char* home, user_identity* who) {
  char name[256];
  if (!user || TZS_wstr_to_utf8(name, sizeof name, user) != 0 || !name[0]) return;
  if (!identity_of(name, &who->uid, &who->gid, &who->groups)) return;
  if (asprintf(&who->library_path, "LD_LIBRARY_PATH=%s/lib:/usr/lib", home) < 0) {
    who->library_path = nullptr;
    return;
  }
  // libpq's variables (PGPASSWORD, PGUSER, ...) would log the session in as the listener's database user.
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 && strncmp(*e, "PG", 2) != 0) who->environment.push_back(*e);
  who->environment.push_back(who->library_path);
  who->environment.push_back(nullptr);
  who->found = true;
}

int start_child(int pair, const char* program, int* read_fd, int* write_fd, int argc, char** argv,
                const char* home, const char16_t* user, char* const* envp) {
  fifo_pair fds;
  if (open_pair(pair, &fds) != 0) return -1;
  argument_vector vec;
  int rc = build_arguments(&vec, program, argc, argv, Read_Pipe_Name[pair], Write_Pipe_Name[pair]);
  if (rc != 0) return rc;
  user_identity who;
  if (home) look_up_user(user, home, &who);

  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return -1;
  }
  if (pid == 0) {
    close(fds.read_fd);
    close(fds.write_fd);
    child_reset_signals();
    if (!home) {
      exec_with_retry(vec.items, envp);
      _exit(1);
    }
    if (!who.found || !take_identity(who.uid, who.gid, who.groups.data(), who.groups.size())) _exit(1);
    exec_with_retry(vec.items, who.environment.data());
    _exit(1);
  }
  *read_fd = fds.read_fd;
  *write_fd = fds.write_fd;
  fds.read_fd = fds.write_fd = -1;
  return static_cast<int>(pid);
}

// Marks every descriptor from 3 on close-on-exec, then clears the mark of the `keep` ones. In the child:
// async-signal-safe calls only.
void inherit_only(const int* keep, int keep_count) {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long top = sysconf(_SC_OPEN_MAX);
    if (top < 0 || top > 65536) top = 65536;
    for (int fd = 3; fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (int i = 0; i < keep_count; ++i)
    if (keep[i] >= 0) fcntl(keep[i], F_SETFD, 0);
}

// The child's standard streams: input and output /dev/null, error err_fd (or /dev/null for -1). In the child:
// async-signal-safe calls only. False when /dev/null cannot be opened.
bool own_standard_streams(int err_fd) {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  const bool ok = dup2(null_fd, 0) == 0 && dup2(null_fd, 1) == 1 && dup2(err_fd >= 0 ? err_fd : null_fd, 2) == 2;
  if (null_fd > 2) close(null_fd);
  return ok;
}

int start_on_channels(const SubPrograms_User* who, const char* program, int argc, char** argv, char* const* envp,
                      const int* keep, int keep_count, int stderr_fd, int* read_fd, int* write_fd) {
  if (!Initialized || who->uid == 0 || (keep_count > 0 && !keep) || keep_count < 0 || (stderr_fd >= 0 && stderr_fd <= 2))
    return -1;
  // to_parent[0] and from_parent[0] stay here; the child's ends are [1].
  int to_parent[2] = {-1, -1}, from_parent[2] = {-1, -1};
  struct Ends {
    int* pairs[2];
    ~Ends() {
      for (int* p : pairs)
        for (int i = 0; i < 2; ++i)
          if (p[i] >= 0) close(p[i]);
    }
  } ends{{to_parent, from_parent}};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_parent) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_parent) != 0)
    return -1;
  char to_name[24], from_name[24];
  snprintf(to_name, sizeof to_name, "fd:%d", to_parent[1]);
  snprintf(from_name, sizeof from_name, "fd:%d", from_parent[1]);
  argument_vector vec;
  if (int rc = build_arguments(&vec, program, argc, argv, to_name, from_name)) return rc;
  std::vector<int> kept(keep, keep + keep_count);
  kept.push_back(to_parent[1]);
  kept.push_back(from_parent[1]);
  const gid_t* groups = reinterpret_cast<const gid_t*>(who->groups);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return -1;
  }
  if (pid == 0) {
    child_reset_signals();
    // None of this process's standard streams (its own log, perhaps) is handed to another user.
    if (!own_standard_streams(stderr_fd)) _exit(1);
    inherit_only(kept.data(), static_cast<int>(kept.size()));
    if (!take_identity(who->uid, who->gid, groups, static_cast<size_t>(who->group_count))) _exit(1);
    exec_with_retry(vec.items, envp);
    _exit(1);
  }
  *read_fd = to_parent[0];
  *write_fd = from_parent[0];
  to_parent[0] = from_parent[0] = -1;
  return static_cast<int>(pid);
}

// ---- Spares ----
// The hand-over is one sequenced packet: a header (magic, argument count), the arguments each ended by a NUL, and
// at most one descriptor beside it. The receipt is one packet: magic, the spare's process id, the descriptor's
// number in the spare (-1 for none). Both ends are the same build on the same host, so words are in host order.
constexpr uint32_t kHandOverMagic = 0x545a5348;  // "TZSH"
constexpr uint32_t kReceiptMagic = 0x545a5352;   // "TZSR"
constexpr size_t kHandOverBytes = 64 * 1024;
constexpr uint32_t kHandOverMaxArguments = 64;

// A session's offer to serve another client (a warm session): one packet (magic, its process id) on the channel
// its hand-over came by.
constexpr uint32_t kWarmMagic = 0x545a574d;  // "TZWM"

struct warm_offer {
  uint32_t magic;
  int32_t pid;
  char database[256];  // the database its connections are open on, NUL-terminated
};

struct receipt {
  uint32_t magic;
  int32_t pid;
  int32_t socket;
};

// Starts `program option <n>`, n being the child's end of a socket pair private to the two processes.
int start_with_channel(const char* program, const char* option, char* const* envp, int* channel) {
  if (!Initialized || !envp) return -1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  char number[16];
  snprintf(number, sizeof number, "%d", ends[1]);
  char* items[] = {const_cast<char*>(program), const_cast<char*>(option), number, nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    close(ends[0]);
    fcntl(ends[1], F_SETFD, 0);  // the child's end alone survives the exec
    child_reset_signals();
    exec_with_retry(items, envp);
    _exit(1);
  }
  close(ends[1]);
  *channel = ends[0];
  return static_cast<int>(pid);
}

bool send_hand_over(int channel, const std::string& message, int socket) {
  iovec part{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (socket >= 0) {
    memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &socket, sizeof(int));
  }
  for (;;) {
    ssize_t n = sendmsg(channel, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(message.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool read_receipt(int channel, int pid, int wait_ms, receipt* out) {
  pollfd p{channel, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, wait_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  ssize_t got;
  do {
    got = recv(channel, out, sizeof *out, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof *out) && out->magic == kReceiptMagic && out->pid == pid;
}

int hand_over(int channel, int pid, int pair, const char* program, int* read_fd, int* write_fd, int argc, char** argv,
              int socket, int wait_ms, int* child_socket) {
  fifo_pair fds;
  if (open_pair(pair, &fds) != 0) return -1;
  argument_vector vec;
  int rc = build_arguments(&vec, program, argc, argv, Read_Pipe_Name[pair], Write_Pipe_Name[pair]);
  if (rc != 0) return rc;
  std::string message(2 * sizeof(uint32_t), '\0');
  uint32_t count = 0;
  for (char** item = vec.items; *item; ++item, ++count) {
    message.append(*item);
    message.push_back('\0');
  }
  if (message.size() > kHandOverBytes) return -1;
  memcpy(&message[0], &kHandOverMagic, sizeof(uint32_t));
  memcpy(&message[sizeof(uint32_t)], &count, sizeof(uint32_t));
  receipt answer{};
  if (!send_hand_over(channel, message, socket) || !read_receipt(channel, pid, wait_ms, &answer)) return -1;
  *child_socket = socket >= 0 ? answer.socket : -1;
  *read_fd = fds.read_fd;
  *write_fd = fds.write_fd;
  fds.read_fd = fds.write_fd = -1;
  return 0;
}

// The descriptor number of a spare's channel, as its command line gives it; -1 when it is not one.
int channel_of(const char* text) {
  if (!text || !*text) return -1;
  long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || value > INT_MAX / 10) return -1;
    value = value * 10 + (*c - '0');
  }
  if (value > INT_MAX || fcntl(static_cast<int>(value), F_GETFD) < 0) return -1;
  return static_cast<int>(value);
}

// Only the parent that made the pair may hand over: the pair's credentials are its maker's.
bool from_parent(int channel) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(channel, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == getppid() &&
         peer.uid == geteuid();
}

// Waits for the hand-over packet. Returns its length, with the passed descriptor (or -1) in *socket; -1 on
// end of file, failure or anything but one whole packet with at most one descriptor.
ssize_t receive_hand_over(int channel, char* buffer, size_t size, int* socket) {
  *socket = -1;
  iovec part{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  std::vector<int> passed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      passed.push_back(fd);
    }
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || passed.size() > 1) {
    for (int fd : passed) close(fd);
    return -1;
  }
  if (!passed.empty()) *socket = passed[0];
  return n;
}

// Splits the packet into its arguments; false when it is not a well-formed hand-over.
bool parse_hand_over(char* packet, size_t length, std::vector<char*>* items) {
  uint32_t magic = 0, count = 0;
  if (length < 2 * sizeof(uint32_t)) return false;
  memcpy(&magic, packet, sizeof magic);
  memcpy(&count, packet + sizeof magic, sizeof count);
  if (magic != kHandOverMagic || count == 0 || count > kHandOverMaxArguments) return false;
  char* at = packet + 2 * sizeof(uint32_t);
  char* end = packet + length;
  while (at < end) {
    char* nul = static_cast<char*>(memchr(at, '\0', static_cast<size_t>(end - at)));
    if (!nul) return false;
    items->push_back(at);
    at = nul + 1;
  }
  if (items->size() != count) return false;
  items->push_back(nullptr);
  return true;
}

// Waits on channel for a hand-over from the parent and answers its receipt; the arguments go into *argc and
// *argv, kept until the next hand-over of the process. 0, or -1 when the channel ended or carried another thing.
int await_hand_over(int channel, int* argc, char*** argv) {
  // The arguments are the program's from here on, until a warm session takes another client.
  static char* packet = nullptr;
  static std::vector<char*>* items = nullptr;
  if (packet == nullptr) packet = static_cast<char*>(malloc(kHandOverBytes + 1));
  if (items == nullptr) items = new std::vector<char*>;
  items->clear();
  int socket = -1;
  ssize_t length = packet && from_parent(channel) ? receive_hand_over(channel, packet, kHandOverBytes + 1, &socket) : -1;
  bool ok = length > 0 && static_cast<size_t>(length) <= kHandOverBytes &&
            parse_hand_over(packet, static_cast<size_t>(length), items);
  if (ok) {
    receipt answer{kReceiptMagic, static_cast<int32_t>(getpid()), socket};
    ok = send(channel, &answer, sizeof answer, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof answer);
  }
  if (!ok) {
    if (socket >= 0) close(socket);
    return -1;
  }
  *argc = static_cast<int>(items->size() - 1);
  *argv = items->data();
  return 0;
}

int take_hand_over(int* argc, char*** argv, int* kept_channel) {
  if (*argc != 3 || strcmp((*argv)[1], SUBPROGRAMS_SPARE_OPTION) != 0) return 0;
  int channel = channel_of((*argv)[2]);
  if (channel < 0) return -1;
  int rc = await_hand_over(channel, argc, argv);
  if (rc == 0 && kept_channel != nullptr) {
    *kept_channel = channel;
  } else {
    close(channel);
  }
  return rc;
}

// ---- Templates ----
// A template makes spares by forking itself, loaded once, instead of each spare loading the program anew. The
// request is one packet (magic) with the spare's end of a fresh pair beside it, made by the starter, so the
// spare's channel is the starter's as an exec'd spare's is; the answer is one packet (magic, the spare's process
// id, -1 when none could be made). The spare is forked twice and the middle process ends at once: the starter, a
// child subreaper, adopts the spare and reaps and signals it as a child of its own. The spare goes on only once
// it has been adopted, so its check of the hand-over's sender sees the starter as its parent.
constexpr uint32_t kForkMagic = 0x545a5346;    // "TZSF"
constexpr uint32_t kForkedMagic = 0x545a5344;  // "TZSD"

struct forked {
  uint32_t magic;
  int32_t pid;
};

bool read_whole(int fd, void* data, size_t size) {
  ssize_t n;
  do {
    n = read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// In the template: forks a spare. Returns its process id (-1 when it could not be
// made) in the template; in the spare, 0 with *is_spare set once it has been adopted.
pid_t fork_spare(int channel, bool* is_spare) {
  int go[2], told[2];
  if (pipe2(go, O_CLOEXEC) != 0) return -1;
  if (pipe2(told, O_CLOEXEC) != 0) {
    close(go[0]);
    close(go[1]);
    return -1;
  }
  pid_t middle = fork();
  if (middle == 0) {
    pid_t spare = fork();
    if (spare == 0) {
      close(go[1]);
      close(told[0]);
      close(told[1]);
      close(channel);  // a spare cannot ask the template for anything
      char byte = 0;
      bool adopted = read_whole(go[0], &byte, 1);
      close(go[0]);
      if (!adopted) _exit(0);
      *is_spare = true;
      return 0;
    }
    int32_t id = spare;
    _exit(write(told[1], &id, sizeof id) == static_cast<ssize_t>(sizeof id) ? 0 : 1);
  }
  close(go[0]);
  close(told[1]);
  int32_t id = -1;
  if (middle > 0) {
    if (!read_whole(told[0], &id, sizeof id)) id = -1;
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(told[0]);
  // The middle process has been reaped: the spare is the starter's child now.
  if (id > 0 && write(go[1], "g", 1) != 1) id = -1;
  close(go[1]);
  return id;
}

int serve_template(int* argc, char*** argv) {
  if (*argc != 3 || strcmp((*argv)[1], SUBPROGRAMS_TEMPLATE_OPTION) != 0) return 0;
  int channel = channel_of((*argv)[2]);
  if (channel < 0 || !from_parent(channel)) return -1;
  for (;;) {
    char packet[16];
    int spare_end = -1;
    ssize_t n = receive_hand_over(channel, packet, sizeof packet, &spare_end);
    uint32_t magic = 0;
    if (n == static_cast<ssize_t>(sizeof magic)) memcpy(&magic, packet, sizeof magic);
    if (magic != kForkMagic || spare_end < 0) {  // the starter closed the channel, or sent what is no request
      if (spare_end >= 0) close(spare_end);
      close(channel);
      return -1;
    }
    bool is_spare = false;
    pid_t pid = fork_spare(channel, &is_spare);
    if (is_spare) {
      // Kept for the life of the process, as a spare's command line would be.
      static char number[16];
      static char* items[4];
      snprintf(number, sizeof number, "%d", spare_end);
      items[0] = (*argv)[0];
      items[1] = const_cast<char*>(SUBPROGRAMS_SPARE_OPTION);
      items[2] = number;
      items[3] = nullptr;
      *argc = 3;
      *argv = items;
      return 0;
    }
    close(spare_end);
    forked answer{kForkedMagic, static_cast<int32_t>(pid)};
    if (send(channel, &answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer)) {
      close(channel);
      return -1;
    }
  }
}

int spare_from_template(int template_channel, int wait_ms, int* channel) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  std::string request(sizeof kForkMagic, '\0');
  memcpy(&request[0], &kForkMagic, sizeof kForkMagic);
  bool sent = send_hand_over(template_channel, request, ends[1]);
  close(ends[1]);
  forked answer{};
  pollfd p{template_channel, POLLIN, 0};
  int n = 0;
  if (sent) {
    do {
      n = poll(&p, 1, wait_ms);
    } while (n < 0 && errno == EINTR);
  }
  ssize_t got = -1;
  if (n > 0) {
    do {
      got = recv(template_channel, &answer, sizeof answer, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
  }
  if (got != static_cast<ssize_t>(sizeof answer) || answer.magic != kForkedMagic || answer.pid <= 0) {
    close(ends[0]);
    return -1;
  }
  *channel = ends[0];
  return answer.pid;
}

int send_signal(int pid, int sig) {
  if (pid <= 0) return -3;  // 0 and negatives would reach a whole process group
  return kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : -3;
}

int end_manager() {
  if (!Initialized) return 0;
  remove_fifos();
  bool from_handler = calling_from_death_handler;
  if (!from_handler) pthread_mutex_lock(&Command_Mutex);
  Thread_Command = kEndThread;
  pthread_kill(SIGCHLD_Handler_Thread, SIGUSR1);
  if (!from_handler) {
    while (thread_running) pthread_cond_wait(&thread_gone, &Command_Mutex);
    pthread_mutex_unlock(&Command_Mutex);
  }
  Initialized = 0;
  pthread_sigmask(SIG_BLOCK, &Old_Signal_Mask, nullptr);
  return 0;
}

int initialize(const char* directory, const char* instance, SubPrograms_DeathHandler death_handler, int pairs) {
  if (Initialized) end_manager();
  if (!directory || !instance || pairs < 2 || pairs > SUBPROGRAMS_MAX_PAIRS) return -1;
  memset(Read_Pipe_Name, 0, sizeof Read_Pipe_Name);
  memset(Write_Pipe_Name, 0, sizeof Write_Pipe_Name);
  for (int pair = 0; pair < pairs; ++pair) {
    if (!build_name(Read_Pipe_Name[pair], directory, "tze_client_to_server_FIFO_%s_%d", instance, pair) ||
        !build_name(Write_Pipe_Name[pair], directory, "tze_server_to_client_FIFO_%s_%d", instance, pair)) {
      memset(Read_Pipe_Name, 0, sizeof Read_Pipe_Name);
      memset(Write_Pipe_Name, 0, sizeof Write_Pipe_Name);
      return -1;
    }
  }
  // The FIFOs are made before the thread starts, so a failure leaves no reaping thread behind.
  if (!private_folder(directory)) return -1;
  for (int pair = 0; pair < pairs; ++pair) {
    if (!make_fifo(Read_Pipe_Name[pair]) || !make_fifo(Write_Pipe_Name[pair])) {
      remove_fifos();
      return -1;
    }
  }

  // A thread that ended from within its own death handler may still be on its way out.
  pthread_mutex_lock(&Command_Mutex);
  if (!calling_from_death_handler)
    while (thread_running) pthread_cond_wait(&thread_gone, &Command_Mutex);
  pthread_mutex_unlock(&Command_Mutex);

  Death_Handler = death_handler;
  Pair_Count = pairs;
  pthread_setconcurrency(2);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = exit_on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGCHLD, &action, nullptr);
  sigset_t set;
  signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, &Old_Signal_Mask);

  pthread_mutex_lock(&Command_Mutex);
  Thread_Command = kReap;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&SIGCHLD_Handler_Thread, &attr, death_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) thread_running = true;
  pthread_mutex_unlock(&Command_Mutex);
  if (rc != 0) {
    remove_fifos();
    pthread_sigmask(SIG_SETMASK, &Old_Signal_Mask, nullptr);
    return -1;
  }
  Initialized = 1;
  return 0;
}

}  // namespace

extern "C" {

int SubPrograms_Initialize(const char* directory, const char* instance, SubPrograms_DeathHandler death_handler) {
  return guarded(-1, [&] { return initialize(directory, instance, death_handler, 2); });
}

int SubPrograms_InitializePairs(const char* directory, const char* instance, SubPrograms_DeathHandler death_handler,
                                int pairs) {
  return guarded(-1, [&] { return initialize(directory, instance, death_handler, pairs); });
}

int SubPrograms_StartProgram(void*, int pair, const char* program, int* read_fd, int* write_fd, void*, int argc,
                             char** argv) {
  if (!program || !read_fd || !write_fd) return -1;
  return guarded(-1, [&] { return start_child(pair, program, read_fd, write_fd, argc, argv, nullptr, nullptr, nullptr); });
}

int SubPrograms_StartProgramWithEnvironment(int pair, const char* program, int* read_fd, int* write_fd, int argc,
                                            char** argv, char* const* envp) {
  if (!program || !read_fd || !write_fd || !envp) return -1;
  return guarded(-1, [&] { return start_child(pair, program, read_fd, write_fd, argc, argv, nullptr, nullptr, envp); });
}

int SubPrograms_StartProgramAsUser(void*, int pair, const char* home, int* read_fd, int* write_fd,
                                   const char16_t* user, void*, void*, int argc, char** argv) {
  if (!home || !read_fd || !write_fd) return -1;
  return guarded(-1, [&] {
    char program[1024];
    char bin[1024];
    if (TZS_pathcat(bin, sizeof bin, home, "bin") != 0 || TZS_pathcat(program, sizeof program, bin, "sessiond") != 0)
      return -1;
    return start_child(pair, program, read_fd, write_fd, argc, argv, home, user, nullptr);
  });
}

int SubPrograms_LookUpUser(const char* name, SubPrograms_User* out) {
  if (!out) return -1;
  *out = SubPrograms_User{};
  return guarded(-1, [&] {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!identity_of(name, &uid, &gid, &groups)) return -1;
    auto* copy = static_cast<unsigned int*>(malloc(sizeof(unsigned int) * (groups.empty() ? 1 : groups.size())));
    if (!copy) return -1;
    for (size_t i = 0; i < groups.size(); ++i) copy[i] = groups[i];
    out->uid = uid;
    out->gid = gid;
    out->group_count = static_cast<int>(groups.size());
    out->groups = copy;
    return 0;
  });
}

void SubPrograms_FreeUser(SubPrograms_User* who) {
  if (!who) return;
  free(who->groups);
  *who = SubPrograms_User{};
}

int SubPrograms_StartProgramAsUserOnChannels(const SubPrograms_User* who, const char* program, int argc, char** argv,
                                             char* const* envp, const int* keep, int keep_count, int stderr_fd,
                                             int* read_fd, int* write_fd) {
  if (!who || !who->groups || !program || !envp || !read_fd || !write_fd) return -1;
  return guarded(-1, [&] {
    return start_on_channels(who, program, argc, argv, envp, keep, keep_count, stderr_fd, read_fd, write_fd);
  });
}

int SubPrograms_StartSpare(const char* program, char* const* envp, int* channel) {
  if (!program || !channel) return -1;
  return guarded(-1, [&] { return start_with_channel(program, SUBPROGRAMS_SPARE_OPTION, envp, channel); });
}

int SubPrograms_StartTemplate(const char* program, char* const* envp, int* channel) {
  if (!program || !channel) return -1;
  return guarded(-1, [&] { return start_with_channel(program, SUBPROGRAMS_TEMPLATE_OPTION, envp, channel); });
}

int SubPrograms_SpareFromTemplate(int template_channel, int wait_ms, int* channel) {
  if (template_channel < 0 || !channel) return -1;
  return guarded(-1, [&] { return spare_from_template(template_channel, wait_ms, channel); });
}

int SubPrograms_ServeTemplate(int* argc, char*** argv) {
  if (!argc || !argv || !*argv) return 0;
  return guarded(-1, [&] { return serve_template(argc, argv); });
}

int SubPrograms_HandOver(int channel, int pid, int pair, const char* program, int* read_fd, int* write_fd, int argc,
                         char** argv, int socket, int wait_ms, int* child_socket) {
  if (channel < 0 || pid <= 0 || !program || !read_fd || !write_fd || !child_socket) return -1;
  return guarded(-1, [&] {
    return hand_over(channel, pid, pair, program, read_fd, write_fd, argc, argv, socket, wait_ms, child_socket);
  });
}

int SubPrograms_TakeHandOver(int* argc, char*** argv) {
  if (!argc || !argv || !*argv) return 0;
  return guarded(-1, [&] { return take_hand_over(argc, argv, nullptr); });
}

int SubPrograms_TakeHandOverKeeping(int* argc, char*** argv, int* channel) {
  if (channel != nullptr) *channel = -1;
  if (!argc || !argv || !*argv) return 0;
  return guarded(-1, [&] { return take_hand_over(argc, argv, channel); });
}

int SubPrograms_OfferAgain(int channel, const char* database, int* argc, char*** argv) {
  if (channel < 0 || !argc || !argv || !database || strlen(database) >= sizeof(warm_offer::database)) return -1;
  return guarded(-1, [&] {
    warm_offer offer{kWarmMagic, static_cast<int32_t>(getpid()), {}};
    strcpy(offer.database, database);
    if (send(channel, &offer, sizeof offer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof offer)) return -1;
    return await_hand_over(channel, argc, argv);
  });
}

int SubPrograms_ReadOffer(int channel, int pid, std::string* database) {
  warm_offer offer{};
  ssize_t got;
  do {
    got = recv(channel, &offer, sizeof offer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (got != static_cast<ssize_t>(sizeof offer) || offer.magic != kWarmMagic || offer.pid != pid ||
      memchr(offer.database, 0, sizeof offer.database) == nullptr)
    return -1;
  if (database != nullptr) *database = offer.database;
  return 1;
}

int SubPrograms_StopProgram(int pid) { return send_signal(pid, SIGTERM); }

int SubPrograms_TerminateProgram(int pid) { return send_signal(pid, SIGKILL); }

int SubPrograms_ProgramAlive(int pid) {
  if (pid <= 0) return 0;
  return kill(static_cast<pid_t>(pid), 0) == 0 ? 1 : 0;
}

int SubPrograms_DeathHandling(int flag) {
  // Reaping and switching under one lock: a child that ends in between is then reaped by one side or the other.
  pthread_mutex_lock(&Command_Mutex);
  if (flag) {
    if (Initialized && Thread_Command == kLeaveAlone) reap_children();
    if (Thread_Command != kEndThread) Thread_Command = kReap;
  } else if (Thread_Command != kEndThread) {
    Thread_Command = kLeaveAlone;
  }
  pthread_mutex_unlock(&Command_Mutex);
  return 0;
}

int SubPrograms_SaveDeathHandling(void) {
  // The mask the manager restores at its end is the initialising thread's; another thread's is not kept.
  sigset_t set, previous;
  signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  if (Initialized) pthread_kill(SIGCHLD_Handler_Thread, SIGUSR1);
  return 0;
}

int SubPrograms_End(void) { return end_manager(); }

int SubPrograms_OnStop(SubPrograms_StopFunction stop) {
  Stop_Handler = stop;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = stop_routine;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaction(SIGINT, &action, nullptr);
  return 0;
}

int SubPrograms_StopHandling(int flag) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(flag ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
  return flag;
}

void SubPrograms_ThreadExit(int value) { pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(value))); }
}
