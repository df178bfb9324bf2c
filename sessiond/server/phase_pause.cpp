// phase_pause.cpp: the test hook that holds a session at a named point of its work (see phase_pause.h).
#include "server/phase_pause.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

void sv_phase_pause(const char* phase) {
  // Read at each call: sessions on threads of a test's own process see the variable the test set last.
  const char* folder = std::getenv("TZE_TEST_PAUSE");
  if (folder == nullptr || *folder == 0) return;
  const std::string armed = std::string(folder) + "/" + phase;
  // Removing the file is what makes the pause this session's: of two sessions only one succeeds.
  if (unlink(armed.c_str()) != 0) return;
  const std::string paused = armed + ".paused";
  const int fd = open(paused.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  close(fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (access(paused.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
