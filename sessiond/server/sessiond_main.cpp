// sessiond_main.cpp: the session program started by the listener for one client.
// All the work is in S_nodax_main; the process ends inside it. Started as a spare, it first waits, loaded,
// for the arguments of the start it will serve.
#include <malloc.h>

#include "server/session_start.h"
#include "svrsys/subprograms.h"

int main(int argc, char** argv) {
  // A query stream takes its rows in blocks of about 2 MiB and frees each before the next: with the allocator's
  // defaults every block's memory went back to the system and came again page fault by page fault. A session
  // keeps what its largest block needed instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A spare whose listener stopped, or ended it, ends here without having opened anything.
  if (SubPrograms_TakeHandOver(&argc, &argv) != 0) return 0;
  SV_NodaxArgs args{argc, argv, nullptr};
  S_nodax_main(&args);
  return 0;
}
