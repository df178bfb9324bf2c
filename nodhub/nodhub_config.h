// nodhub_config.h: the listener's settings, read from etc/nodhub.defs under the home path and then
// overridden from the command line. Plain data; one record per listener process.
#pragma once

#include <map>
#include <string>

struct NodhubConfig {
  std::string home;             // HOME / TZEHOME: the installation's home path
  std::string temp;             // TEMP: listener scratch folder (log, port file); default <home>/tmp
  std::string service;          // SERVICE: the service (instance) name
  std::string instance;         // --instance; default SERVICE
  std::string admin_database;   // ADMIN_DATABASE / --admin-database; default TZE_DATABASE, else "tze"
  std::string admin_user;       // ADMIN_USER / --admin-user; default "tze"
  std::string admin_password_file;  // ADMIN_PASSWORD_FILE / --admin-password-file: file holding the password
  std::string fifo_dir;         // FIFO_DIR: private folder of the start-up FIFOs
  std::string listen = "127.0.0.1";  // LISTEN: address to accept clients on ("*" = every address)
  std::string session_program;  // SESSION_PROGRAM / --session-program; default <home>/bin/sessiond
  std::string log_file;         // LOG_FILE / --log; default <temp>/nodhub_<instance>.log
  std::string port_file;        // PORT_FILE / --port-file; default <temp>/nodhub_<instance>.port
  int port = 0;                 // PORT: 0 = chosen by the system (written to the port file)
  int io_mode = 1;              // IO_MODE: link mode when the client leaves the choice (1, 2, 3)
  int readonly_code = 0;        // READONLY_CODE: listener parameter 8
  int max_clients = 64;         // MAX_CLIENTS: start-ups in progress at once; more are refused
  // The instance's database server, for the listener and its sessions (which get no PG* variables):
  std::string db_host;          // DB_HOST / --db-host: host name or socket folder; default TZE_DBHOST
  std::string db_port;          // DB_PORT / --db-port; default TZE_DBPORT
  std::string db_sslmode;       // DB_SSLMODE / --db-sslmode; default TZE_DBSSLMODE
  int os_authentication = 0;    // OS_AUTHENTICATION / --os-authentication: 1 lets sessions log in without
                                // a password, the server checking the operating-system user; default 0
  int spare_sessions = 2;       // SPARE_SESSIONS / --spare-sessions: session processes kept started ahead of
                                // the next clients (see nodhub_listener.h), 0 to 8; 0 starts each on connect
  int session_as_user = 0;      // SESSION_AS_USER / --session-as-user: 1 runs each session as the operating-system
                                // user of the client's login, once its password is accepted (listener as root)
  bool foreground = true;       // --foreground (the listener never detaches itself; kept for scripts)
  std::map<std::string, std::string> other;  // every other KEY=value line, kept for later readers
};

// Reads KEY=value lines of path into *cfg (blank lines and lines starting with # are skipped;
// spaces around key and value are trimmed). Known keys fill their fields; the rest go to other.
// Returns 0; -1 when the file cannot be opened (*error says why); -2 for a line without "=", an
// empty key or a number that does not parse (*error names the line).
int nodhub_config_read_file(const char* path, NodhubConfig* cfg, std::string* error);

// Applies one KEY=value setting (the form of the file); the same results as the file reader.
int nodhub_config_set(NodhubConfig* cfg, const std::string& key, const std::string& value, std::string* error);

// Builds the whole configuration: home from --home, else TZEHOME; then <home>/etc/nodhub.defs
// when present (a missing file is not an error), then the command-line options --port, --listen,
// --instance, --fifo-dir, --io-mode, --session-program, --log, --port-file, --home, --admin-user,
// --admin-database, --admin-password-file, --db-host, --db-port, --db-sslmode, --os-authentication,
// --spare-sessions, --session-as-user, --foreground (each "--opt value" or "--opt=value"); then the defaults that
// depend on others. (The pool of warm sessions is the instance's setting: WARMSESSIONS and WARMIDLESECONDS of
// its server configuration, read at the listener's start.)
// Returns 0, or -1 with *error set (unknown option, missing value, bad number, no home path,
// unreadable file, an I/O mode other than 1, 2 or 3, an OS_AUTHENTICATION other than 0 or 1, a SPARE_SESSIONS
// outside 0 to 8, a SESSION_AS_USER
// other than 0 or 1, or SESSION_AS_USER with OS_AUTHENTICATION).
int nodhub_config_load(int argc, char** argv, NodhubConfig* cfg, std::string* error);

// The text `nodhub --help` prints: every option with its settings-file key, what it sets and its default.
std::string nodhub_usage();

// Whether the command line asks for the usage (--help or -h anywhere on it).
bool nodhub_help_asked(int argc, char** argv);

// The administrator's password: from the file ADMIN_PASSWORD_FILE when set, else from the
// environment variable TZE_ADMIN_PASSWORD (which is then removed, so sessions do not inherit it).
// The file must be a regular file (not a link) owned by the effective user, with no rights for
// group or others; its content up to the first line end is the password.
// Returns 1 with *password set, 0 when no password is configured, -1 with *error set when the file
// is refused or unreadable or holds no password. The caller wipes *password after use.
int nodhub_admin_password(const NodhubConfig& cfg, std::string* password, std::string* error);
