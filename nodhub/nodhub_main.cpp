// nodhub_main.cpp: entry of the listener program: settings, the listener's log, then nodhub_run.
// Exit status 0 after a clean stop or the usage (--help), 1 when it could not start, 2 for bad settings.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nodhub_config.h"
#include "nodhub_listener.h"
#include "tze/tze_errlog.h"

int main(int argc, char** argv) {
  if (nodhub_help_asked(argc, argv)) {
    fputs(nodhub_usage().c_str(), stdout);
    return 0;
  }
  NodhubConfig cfg;
  std::string error;
  if (nodhub_config_load(argc, argv, &cfg, &error) != 0) {
    fprintf(stderr, "nodhub: %s\n", error.c_str());
    return 2;
  }
  // The scratch folder holds the log and, by default, the FIFO folder: keep it to ourselves.
  if (mkdir(cfg.temp.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "nodhub: cannot create %s: %s\n", cfg.temp.c_str(), strerror(errno));
    return 1;
  }
  static TZ_ERRLOG log{};
  std::string folder = ".", file = cfg.log_file;
  size_t slash = cfg.log_file.rfind('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : cfg.log_file.substr(0, slash);
    file = cfg.log_file.substr(slash + 1);
  }
  if (TZS_errlog_open_io(&log, folder.c_str(), file.c_str(), "a+") != 0) {
    fprintf(stderr, "nodhub: cannot open log %s; logging to standard error\n", cfg.log_file.c_str());
  }
  int rc = nodhub_run(cfg, &log);
  TZS_errlog_close(&log);
  return rc;
}
