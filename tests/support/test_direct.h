// test_direct.h: what a test needs to open sessions in its own process (direct connect): the session library
// where an installation keeps it (<home>/lib/libsessiond.so), a direct connection as the cluster's login, and
// the log such sessions write.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_listener.h"
#include "tze/tze_client_direct.h"

namespace pelmar::testing {

// Links `library` (the build's session library) into the instance's home as an installation keeps it.
inline void install_session_library(const Instance& inst, const std::string& library) {
  mkdir((inst.home + "/lib").c_str(), 0700);
  ASSERT_EQ(symlink(library.c_str(), (inst.home + "/lib/libsessiond.so").c_str()), 0);
}

// A direct connection to the instance as the cluster's login (or with another password); the session's code.
inline int connect_direct(Instance& inst, TZ_CONNECTION** c, TZ_EXTENDED_ERROR* xerr,
                          const char* password = nullptr) {
  const auto& s = pg_settings();
  return TZ_connection_create_direct(inst.home.c_str(), inst.name.c_str(), inst.nls().c_str(), s.user.c_str(),
                                     password != nullptr ? password : s.password.c_str(), c, xerr);
}

// The log of the sessions a process runs on its threads.
inline std::string direct_log(Instance& inst) { return read_file(inst.home + "/tzedc_" + inst.db.name() + ".log"); }

}  // namespace pelmar::testing
