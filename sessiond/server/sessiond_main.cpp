// sessiond_main.cpp: the session program started by the listener for one client.
// All the work is in S_nodax_main; the process ends inside it.
#include "server/session_start.h"

int main(int argc, char** argv) {
  SV_NodaxArgs args{argc, argv, nullptr};
  S_nodax_main(&args);
  return 0;
}
