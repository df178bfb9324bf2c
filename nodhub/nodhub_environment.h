// nodhub_environment.h: the environment a session process starts with, built by the listener from its
// settings. Nothing else of the listener's environment reaches a session: above all no PG* variable, with
// which the client library would log a session in as the listener's own database user.
#pragma once

#include <string>
#include <vector>

#include "nodhub_config.h"

// The session's variables, "NAME=value" each:
// - TZEHOME (the home path), TZE_DATABASE (the instance's database: ADMIN_DATABASE);
// - the instance's database server: TZE_DBHOST, TZE_DBPORT, TZE_DBSSLMODE when set, and TZE_DBOSAUTH=1
//   when OS_AUTHENTICATION is on;
// - taken from `from` (an environment vector, null-terminated) when set there: PATH (else
//   "/usr/local/bin:/usr/bin:/bin"), LANG, LC_ALL, TZ, LD_LIBRARY_PATH, the session's own switches
//   (TZETMP, KDS_TZE, TZESERVERTRACE, TZEDISLOGCUR, TZEPRETTYSQL, TZENOFLAGGING, TZE_SECONDARY_LOCK_TIMEOUT,
//   TZE_LINK_LISTEN) and the sanitizer settings (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS).
std::vector<std::string> nodhub_session_environment(const NodhubConfig& cfg, char* const* from);

// Puts the database server settings of cfg (TZE_DBHOST, TZE_DBPORT, TZE_DBSSLMODE) into the listener's own
// environment, so that its administrator's connection reaches the same server as its sessions.
// Requires: no other thread runs (setenv).
void nodhub_apply_database_settings(const NodhubConfig& cfg);
