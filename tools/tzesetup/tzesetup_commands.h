// tzesetup_commands.h: the administration program's options and its table of subcommands.
// A subcommand is one row (name, arguments, summary, the function that runs it); adding one is adding a row.
#pragma once

#include <string>
#include <vector>

#include "admin/admin_connection.h"

struct TzesetupOptions {
  std::string database;       // --database; default TZE_DATABASE, else "tze"
  std::string user = "tze";   // --user
  std::string password_file;  // --password-file; else TZE_ADMIN_PASSWORD
  std::string home;           // --home; default $TZEHOME
  std::string service;        // --service; default SERVICE of etc/nodhub.defs, else molv_tze
  std::string dbms = "postgresql";  // --dbms
  std::string file;           // --file (DBTUNE commands): a file name inside $TZEHOME/etc
  std::string tables;         // --tables (diagnose, repair): one table, or file=PATH; default every versioned table
  std::string version;        // --version (diagnose, repair): a version, or * for every version's state
  int mode = 1;               // --mode (setup): 1 installs or upgrades; 2 only reports an installed instance
  bool system_tables_only = false;  // --system-tables-only (constraints-enable): no grant, no per-table tests
  bool quiet = false;         // --quiet
};

// The eight administration arguments built from the options, with the texts they point at.
struct TzesetupConnection {
  std::u16string service, database, user, password, home;
  ADM_ConnectionArgs args{};
  ~TzesetupConnection();  // wipes the password
};

// Fills *out from the options and the password (file or environment). Returns 0, or -1 with *error set.
int tzesetup_connection(const TzesetupOptions& opt, TzesetupConnection* out, std::string* error);

struct TzesetupCommand {
  const char* name;
  const char* usage;    // its own options
  const char* summary;  // one line for --help
  int (*run)(const TzesetupOptions& opt, TZ_ERRLOG* log);  // 0, or the negative code of the failure
};

// Every subcommand, in the order --help lists them.
const std::vector<TzesetupCommand>& tzesetup_commands();
