// nodhub_log_relay.h: the session log's lines of sessions run as another operating-system user (SESSION_AS_USER).
// Such a session holds no descriptor of the log, which is the listener's file: it writes its lines (and anything
// it prints to its standard error) into a pipe of its own, and the relay's thread writes them into the log, each
// line marked as that session's. A session can thus neither truncate the log nor write a line that passes for
// the listener's or another session's.
#pragma once

#include <time.h>

#include <memory>
#include <string>

class NodhubLogRelay {
 public:
  // Starts the relay's thread, which writes into log_fd (open for appending; the caller's, and it must stay open
  // until stop() has returned).
  explicit NodhubLogRelay(int log_fd);
  ~NodhubLogRelay();  // stop()
  NodhubLogRelay(const NodhubLogRelay&) = delete;
  NodhubLogRelay& operator=(const NodhubLogRelay&) = delete;

  // Whether its thread runs (it does unless the system refused a pipe).
  bool running() const;
  // Relays what session `pid` writes into read_fd (the read end of its pipe; the relay owns it from here on)
  // until the pipe's end.
  void add(int read_fd, int pid);
  // Writes what the pipes still hold (a line without its end included), closes them and ends the thread.
  // Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A line (without its end) as the log gets it from session pid, line end included: each control character but
// the tab (C0, DEL, and C1 in UTF-8) becomes "?", and a line that does not begin with that session's own stamp
// ("[YYYY-MM-DD HH:MM:SS <pid>/", as its error log writes it) gets the stamp of `now` and pid first.
std::string nodhub_relay_line(const std::string& line, int pid, time_t now);
