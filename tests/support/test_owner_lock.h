// test_owner_lock.h: another process holding the owner's lock of an instance's shared state, as a running listener
// of that instance does (a record lock is the process's own, so the test process cannot stand for that owner).
// Header-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "schema/shared_state.h"

namespace pelmar::testing {

// A child process that takes the lock of `instance` with `note` and holds it until this record goes.
class OtherOwner {
 public:
  OtherOwner(const std::string& instance, const std::string& note) {
    int told[2], stop[2];
    if (pipe(told) != 0) return;
    if (pipe(stop) != 0) {
      close(told[0]);
      close(told[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(told[0]);
      close(stop[1]);
      _SM_OwnerLock lock;
      const int status = SM_owner_lock_take(instance.c_str(), note.c_str(), &lock, nullptr, 0);
      if (write(told[1], &status, sizeof status) != ssize_t(sizeof status)) _exit(1);
      char byte;
      while (read(stop[0], &byte, 1) > 0) {
      }  // until the parent closes its end, or ends
      SM_owner_lock_release(&lock);
      _exit(0);
    }
    close(told[1]);
    close(stop[0]);
    stop_ = stop[1];
    // The child answers once it holds the lock or was refused; a child that died closes the pipe.
    int status = -1;
    held_ = pid_ > 0 && read(told[0], &status, sizeof status) == ssize_t(sizeof status) && status == 0;
    close(told[0]);
  }
  ~OtherOwner() {
    if (stop_ >= 0) close(stop_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  OtherOwner(const OtherOwner&) = delete;
  OtherOwner& operator=(const OtherOwner&) = delete;

  bool held() const { return held_; }
  int pid() const { return int(pid_); }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool held_ = false;
};

}  // namespace pelmar::testing
