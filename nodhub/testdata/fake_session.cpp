// fake_session.cpp: a stand-in session program for the listener's tests: the start-up hand-shake,
// the link in modes 1, 2 and TCP with the token check, the greeting and a few core requests.
//
// The user name steers it: "fail_<code>" reports <code> (with an extended error for -51) and exits
// 3; "silent" exits 4 without an outcome; "meet_<n>" reports success only beside n - 1 others in start-up
// (below). When the home path holds a folder "reports" it writes what it
// received, its environment included, to reports/session_<pid>.txt (password unscrambled) for the tests
// to compare. Started as a spare, it takes its arguments from the listener's hand-over first, as sessiond does,
// and notes "spare=1" in the report.

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "nodhub_semaphore.h"
#include "svrsys/subprograms.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_link.h"
#include "tze/tze_local.h"
#include "tze/tze_release.h"

namespace {

struct Params {
  std::string password, home, sysname, nodename, token;
  int32_t io_mode = 0, channel_type = 0, param5 = 0, socket = -1, readonly_code = 0, clock = 0;
};

int read_text(TZ_LOCAL* lo, std::string* out) {
  char buf[2048];
  int rc = LO_read_string(lo, buf, sizeof buf);
  if (rc == 0) *out = buf;
  return rc;
}

int read_counted(TZ_LOCAL* lo, std::string* out) {
  char* p = nullptr;
  int len = 0;
  int rc = LO_read_nstring_alloc(lo, &p, &len, 4096);
  if (rc == 0) out->assign(p, static_cast<size_t>(len));
  LO_free(p);
  return rc;
}

int read_params(TZ_LOCAL* lo, Params* p) {
  std::string unused;
  int rc = read_text(lo, &p->password);
  if (rc == 0) rc = LO_read_long(lo, &p->io_mode);
  if (rc == 0) rc = LO_read_long(lo, &p->channel_type);
  if (rc == 0) rc = read_text(lo, &p->home);
  if (rc == 0) rc = LO_read_long(lo, &p->param5);
  if (rc == 0) rc = LO_read_long(lo, &p->socket);
  if (rc == 0) rc = read_counted(lo, &unused);
  if (rc == 0) rc = LO_read_long(lo, &p->readonly_code);
  if (rc == 0) rc = LO_read_long(lo, &p->clock);
  if (rc == 0) rc = read_text(lo, &p->sysname);
  if (rc == 0) rc = read_text(lo, &p->nodename);
  if (rc == 0) rc = read_counted(lo, &p->token);
  return rc;
}

void write_report(char** argv, const Params& p, const std::string& password, bool spare) {
  // A session's environment is the listener's choice: the folder comes from the home path it was given.
  std::string path = p.home + "/reports/session_" + std::to_string(getpid()) + ".txt";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  fprintf(f, "instance=%s\ncarried=%s\nnls=%s\nuser=%s\nshm=%s\nparent=%s\n", argv[1], argv[2], argv[3], argv[4],
          argv[5], argv[6]);
  fprintf(f, "password=%s\nio_mode=%d\nhome=%s\nsocket_given=%d\nreadonly_code=%d\nclock=%d\n", password.c_str(),
          p.io_mode, p.home.c_str(), p.socket >= 0 ? 1 : 0, p.readonly_code, p.clock);
  fprintf(f, "sysname=%s\nnodename=%s\ntoken_valid=%d\nspare=%d\n", p.sysname.c_str(), p.nodename.c_str(),
          TZ_link_token_valid(p.token.c_str()), spare ? 1 : 0);
  for (char** e = environ; *e != nullptr; ++e) fprintf(f, "env.%s\n", *e);
  fclose(f);
}

// Same rule as a real session: the listener's word that it has answered on the shared socket, then the
// instance semaphore once.
bool wait_for_listener(TZ_LOCAL* lo, const char* instance) {
  int32_t answered = -1;
  LO_set_timeout(lo, 60000);
  if (LO_read_long(lo, &answered) != 0 || answered != 0) return false;
  sem_t* sem = sem_open(nodhub_semaphore_name(instance).c_str(), 0);
  if (sem == SEM_FAILED) return true;
  while (sem_wait(sem) != 0) {
  }
  sem_post(sem);
  sem_close(sem);
  return true;
}

// A user "meet_<n>" starts up only beside n - 1 others of its kind: it leaves a mark and reports success only
// once n marks are there. Start-ups that run one at a time never meet; the wait stays below the ten seconds a
// listener that starts sessions one at a time would make the later ones wait, so meeting proves they overlap.
bool meet_others(const std::string& dir, int count) {
  std::string mark = dir + "/meet_" + std::to_string(getpid());
  if (FILE* f = fopen(mark.c_str(), "w")) fclose(f);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < until) {
    int marks = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) marks += std::strncmp(e->d_name, "meet_", 5) == 0;
      closedir(d);
    }
    if (marks >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int tell_success(TZ_LOCAL* lo, int port, const char* user) {
  int rc = LO_write_long(lo, 0);
  if (rc == 0) rc = LO_write_long(lo, port);
  if (rc == 0) rc = LO_write_long(lo, 0);
  if (rc == 0) rc = LO_write_long(lo, static_cast<int32_t>(getpid()));
  if (rc == 0) rc = LO_write_string(lo, user);
  return rc;
}

int send_greeting(TZ_CHANNEL* ch) {
  _TZ_ReleaseInfo r{};
  r.major = TZE_RELEASE_MAJOR;
  r.minor = TZE_RELEASE_MINOR;
  r.patch = 0;
  const char16_t text[] = u"Pelmar test session";
  memcpy(r.description, text, sizeof text);
  r.release = TZE_RELEASE_NUMBER;
  int rc = CH_write_release_83(ch, &r);
  if (rc == 0) rc = CH_write_long(ch, 1000000);  // MAXBLOBSIZE
  if (rc == 0) rc = CH_write_long(ch, 7);        // STREAMPOOLSIZE
  if (rc == 0) rc = CH_flush(ch);
  return rc;
}

struct Session {
  int32_t spec[10] = {16384, 65536, 256, 100, 0, 0, 0, 0, 7, 102400};
  int next_stream = 1;
  std::map<int, bool> streams;
  bool in_trans = false;
  int32_t err_code = 0;
};

void write_error(TZ_CHANNEL* ch, int32_t code) {
  CH_write_long(ch, code);
  if (code != 0) {
    CH_write_long(ch, 1234);
    CH_write_astring(ch, "transaction already open");
    CH_write_astring(ch, "detail text");
  }
}

[[noreturn]] void serve(TZ_CHANNEL* ch) {
  Session s;
  for (;;) {
    int code = 0;
    if (CH_read_command(ch, &code) != 0) exit(8);
    int32_t a = 0, b = 0;
    switch (code) {
      case 0:
        write_error(ch, s.err_code);
        break;
      case 1:
        if (CH_read_long(ch, &a) != 0) exit(8);
        CH_write_long(ch, -1011);
        break;
      case 2:
        if (CH_read_long(ch, &a) != 0) exit(8);
        write_error(ch, s.streams.count(a) ? 0 : -107);
        break;
      case 20:
        s.err_code = s.in_trans ? -68 : 0;
        CH_write_long(ch, s.err_code);
        s.in_trans = true;
        break;
      case 21:
      case 22:
        CH_write_long(ch, s.in_trans ? 0 : -14);
        s.in_trans = false;
        break;
      case 23:
        CH_destroy(ch);
        exit(0);
      case 44:
        s.streams[s.next_stream] = true;
        CH_write_long(ch, s.next_stream++);
        CH_write_long(ch, s.spec[0]);
        CH_write_long(ch, s.spec[1]);
        CH_write_long(ch, s.spec[2]);
        CH_write_long(ch, s.spec[9]);
        break;
      case 45:
        if (CH_read_long(ch, &a) != 0) exit(8);
        CH_write_long(ch, s.streams.erase(a) ? 0 : -107);
        break;
      case 46:
        if (CH_read_long(ch, &a) != 0 || CH_read_long(ch, &b) != 0) exit(8);
        CH_write_long(ch, s.streams.count(a) ? 0 : -107);
        break;
      case 47:
        for (int32_t& v : s.spec) {
          if (CH_read_long(ch, &v) != 0) exit(8);
        }
        CH_write_long(ch, 0);
        break;
      case 48:
        for (int32_t v : s.spec) CH_write_long(ch, v);
        break;
      case 218:
        if (CH_read_long(ch, &a) != 0) exit(8);
        CH_set_release(ch, a);
        break;
      default:
        exit(9);
    }
    if (CH_flush(ch) != 0) exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (SubPrograms_ServeTemplate(&argc, &argv) != 0) return 0;
  const bool spare = argc == 3 && strcmp(argv[1], SUBPROGRAMS_SPARE_OPTION) == 0;
  if (SubPrograms_TakeHandOver(&argc, &argv) != 0) return 0;
  if (argc != 9) {
    fprintf(stderr, "Invalid Number of Arguments: %d\n", argc);
    return 1;
  }
  TZ_LOCAL* lo = LO_open_client(argv[7], argv[8]);
  if (!lo) return 2;
  LO_set_timeout(lo, 10000);
  Params p;
  if (read_params(lo, &p) != 0) {
    LO_close(lo);
    return 2;
  }
  std::string password;
  if (p.password != "null=password") {
    char plain[512];
    int n = TZS_string_unpack(p.password.c_str(), plain, sizeof plain);
    if (n < 0) {
      LO_write_long(lo, -9);
      LO_write_long(lo, -9);
      LO_write_string(lo, "the password could not be read");
      LO_write_string(lo, "");
      LO_close(lo);
      return 2;
    }
    password = plain;
  }
  write_report(argv, p, password, spare);

  std::string user = argv[4];
  if (user == "silent") {
    LO_close(lo);
    return 4;
  }
  if (user.rfind("fail_", 0) == 0) {
    int32_t code = atoi(user.c_str() + 5);
    LO_write_long(lo, code);
    if (TZ_start_failure_has_texts(code)) {
      LO_write_long(lo, 42);
      LO_write_string(lo, code == -51 ? "relation does not exist" : "refused");
      LO_write_string(lo, "second text");
    }
    LO_close(lo);
    return 3;
  }

  if (user.rfind("meet_", 0) == 0 && !meet_others(p.home + "/reports", atoi(user.c_str() + 5))) {
    LO_write_long(lo, -1);
    LO_close(lo);
    return 3;
  }

  int sock = -1;
  if (p.io_mode == 1) {
    bool go = tell_success(lo, -1, user.c_str()) == 0 && wait_for_listener(lo, argv[1]);
    LO_close(lo);
    if (!go) return 2;
    sock = p.socket;
  } else {
    int listen_fd = -1, port = 0;
    char path[TZ_LINK_PATH_MAX] = "";
    int rc = p.io_mode == 2 ? TZ_link_listen_unix(path, sizeof path, &listen_fd) : TZ_link_listen_tcp(&listen_fd, &port);
    if (rc != 0) {
      LO_write_long(lo, -10);
      LO_close(lo);
      return 6;
    }
    if (tell_success(lo, p.io_mode == 2 ? 0 : port, user.c_str()) != 0) {
      LO_close(lo);
      return 2;
    }
    LO_close(lo);
    rc = TZ_link_accept_client(listen_fd, p.token.c_str(), 10000, &sock);
    close(listen_fd);
    if (path[0]) unlink(path);
    if (rc != 0) return 6;
  }
  TZ_CHANNEL* ch = CH_create(1, 0, &sock, nullptr);
  if (!ch || send_greeting(ch) != 0) return 8;
  serve(ch);
}
