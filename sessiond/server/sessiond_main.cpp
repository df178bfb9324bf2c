// sessiond_main.cpp: the session program started by the listener for one client.
// All the work is in S_nodax_main; the process ends inside it. Started as a spare, it first prepares what
// needs no client and waits, loaded, for the arguments of the start it will serve; started as a template, it
// prepares the same once and forks such spares on the listener's request.
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/session_start.h"
#include "server/warm_session.h"
#include "svrsys/subprograms.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  // A session run as its client's operating-system user holds what that user must not reach by itself (the
  // instance semaphore's mapping, its channels to the listener): first of all, it becomes non-dumpable, so that
  // the user can neither trace it nor read its memory or descriptors through /proc.
  if ((std::getenv("TZE_SEMAPHORE_FD") != nullptr || std::getenv("TZE_SESSION_LOG_FD") != nullptr) &&
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("prctl");
    _exit(2);
  }
  // A query stream takes its rows in blocks of about 2 MiB and frees each before the next: with the allocator's
  // defaults every block's memory went back to the system and came again page fault by page fault. A session
  // keeps what its largest block needed instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A spare does what needs no client while it waits; a template does it once for every spare it forks, and
  // nothing more (what it holds, they all share). One whose listener stopped, or ended it, ends here without
  // having opened anything.
  if (argc == 3 && (std::strcmp(argv[1], SUBPROGRAMS_SPARE_OPTION) == 0 ||
                    std::strcmp(argv[1], SUBPROGRAMS_TEMPLATE_OPTION) == 0))
    sv_prepare_spare();
  if (SubPrograms_ServeTemplate(&argc, &argv) != 0) return 0;
  // With warm sessions, a spare keeps its channel to the listener: once its client ends cleanly it offers
  // itself there, with its connections kept, and the listener hands it the next client of the same login.
  int channel = -1;
  const char* warm = std::getenv("TZE_WARM_SESSIONS");
  if (warm != nullptr && std::strcmp(warm, "1") == 0) {
    if (SubPrograms_TakeHandOverKeeping(&argc, &argv, &channel) != 0) return 0;
  } else if (SubPrograms_TakeHandOver(&argc, &argv) != 0) {
    return 0;
  }
  for (;;) {
    SV_NodaxArgs args{argc, argv, nullptr};
    S_nodax_main(&args);
    if (channel < 0 || !sv_warm_kept()) break;
    if (SubPrograms_OfferAgain(channel, sv_kept_connections()->database, &argc, &argv) != 0) break;  // not wanted
  }
  sv_warm_drop();
  // The session has closed and freed what it holds. The libraries' own clean-up at exit would only free
  // tables the process is about to lose, and in a spare forked from the template each page it writes is
  // copied first: that cost about a sixth of the session process's processor time.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  _exit(0);
}
