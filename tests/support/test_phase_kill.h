// test_phase_kill.h: sessions held at a named point of their work and killed there (kill -9), for whole-system
// tests of what a killed session leaves behind. The sessions read TZE_TEST_PAUSE (sessiond/server/phase_pause.h).
// Header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "test_deadline.h"

namespace pelmar::testing {

// A folder of pause files of the test's own, named in TZE_TEST_PAUSE from open() (call it before the listener
// starts, so that its sessions inherit it) until the object goes.
class PhasePauses {
 public:
  PhasePauses() = default;
  PhasePauses(const PhasePauses&) = delete;
  PhasePauses& operator=(const PhasePauses&) = delete;
  ~PhasePauses() {
    if (folder_.empty()) return;
    unsetenv("TZE_TEST_PAUSE");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // False when the folder could not be made.
  bool open() {
    char name[] = "/tmp/pelmar-pause-XXXXXX";
    if (mkdtemp(name) == nullptr) return false;
    folder_ = name;
    return setenv("TZE_TEST_PAUSE", name, 1) == 0;
  }
  // Arms `phase`, runs `call` (a client's request to session `session`) on a thread of its own, kills the session
  // once it paused there (or once the wait gave up: the call ends either way) and waits for the call to end. True
  // when the session reached the phase.
  bool kill_at(const std::string& phase, pid_t session, const std::function<void()>& call) {
    const std::string armed = folder_ + "/" + phase, paused = armed + ".paused";
    std::ofstream(armed).close();
    std::thread client(call);
    const bool reached = eventually([&] { return std::filesystem::exists(paused); });
    kill(session, SIGKILL);
    client.join();
    std::error_code ignored;
    std::filesystem::remove(armed, ignored);  // not taken when the session never came there
    std::filesystem::remove(paused, ignored);
    return reached;
  }

 private:
  std::string folder_;
};

}  // namespace pelmar::testing
