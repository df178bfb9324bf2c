// nodhub_config.cpp: reading nodhub.defs and the command line into NodhubConfig.
// Defaults that depend on other settings are filled last, so an override of HOME moves them all.

#include "nodhub_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tze/tze_defaults.h"
#include "tze/tze_errors.h"

namespace {

// Accepts the text only when strtol consumes it to its end and the value fits an int; on refusal
// *out keeps what it had. "12ab" stops at the "a" and fails, and "99999999999", which a 64-bit
// long can hold, fails the INT_MAX test.
bool parse_int(const std::string& text, int* out) {
  if (text.empty()) return false;
  // strtol reports overflow through errno and does not reset it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Follows links and is true for a path of any kind, a folder included.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One row serves both the parser, which matches name and stores under key, and the usage text,
// which also prints value and help. The value text is only a placeholder for the reader; nothing
// checks an argument against it.
struct Option {
  const char* name;
  const char* key;    // the file key it overrides
  const char* value;  // what follows the option
  const char* help;   // what it sets, and its default
};

// Every option, in the order the usage lists them.
constexpr Option kOptions[] = {
    {"--home", "HOME", "DIR", "the instance's home path (default $TZEHOME)"},
    {"--instance", "INSTANCE", "NAME",
     "the instance's name, one per listener on a host (default SERVICE of nodhub.defs, else \"tze\")"},
    {"--port", "PORT", "N",
     "the TCP port clients connect to (default 0: one the system chooses, written to the port file)"},
    {"--listen", "LISTEN", "ADDRESS", "the address clients connect to (default 127.0.0.1; \"*\" every address)"},
    {"--port-file", "PORT_FILE", "FILE", "where the port goes (default <home>/tmp/nodhub_<instance>.port)"},
    {"--session-program", "SESSION_PROGRAM", "PATH", "the session program (default <home>/bin/sessiond)"},
    {"--admin-user", "ADMIN_USER", "LOGIN", "the administrator's login (default \"tze\")"},
    {"--admin-database", "ADMIN_DATABASE", "NAME", "the instance's database (default $TZE_DATABASE, else \"tze\")"},
    {"--admin-password-file", "ADMIN_PASSWORD_FILE", "FILE",
     "the administrator's password: a file of the listener's user, mode 0600 (default $TZE_ADMIN_PASSWORD)"},
    {"--db-host", "DB_HOST", "HOST", "the database server's host or socket folder (default $TZE_DBHOST)"},
    {"--db-port", "DB_PORT", "PORT", "the database server's port (default $TZE_DBPORT)"},
    {"--db-sslmode", "DB_SSLMODE", "MODE", "libpq's sslmode for the database (default $TZE_DBSSLMODE)"},
    {"--io-mode", "IO_MODE", "N",
     "the link when the client leaves the choice: 1 the client's socket handed over, 2 a UNIX socket, 3 TCP "
     "(default 1)"},
    {"--spare-sessions", "SPARE_SESSIONS", "N", "sessions started ahead of the next clients, 0 to 8 (default 2)"},
    {"--fifo-dir", "FIFO_DIR", "DIR", "the start-ups' private FIFO folder (default <home>/tmp/nodhub_fifo_<instance>)"},
    {"--log", "LOG_FILE", "FILE", "the listener's log (default <home>/tmp/nodhub_<instance>.log)"},
    {"--os-authentication", "OS_AUTHENTICATION", "0|1",
     "1: sessions log in without a password, the server checking the operating-system user (default 0)"},
    {"--session-as-user", "SESSION_AS_USER", "0|1",
     "1: each session runs as the operating-system user of the client's login; the listener runs as root (default 0)"},
};

// The entry of a table of keys whose key is `key`, or null.
template <typename Entry, size_t N>
const Entry* find_key(const Entry (&table)[N], const std::string& key) {
  // The match is exact, including case. The table's length comes from its type, so a row added to
  // a table is searched without further change.
  for (const Entry& e : table)
    if (key == e.key) return &e;
  return nullptr;
}

// Gives an unset variable and an empty one the same result, an empty string.
std::string env_text(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// Looks the key up among the numbers, then among the texts, and keeps it in other when neither
// table has it. Ranges are not tested here: nodhub_config_load does that once file and options are
// both applied, so IO_MODE=4 in the file does no harm under --io-mode=3. A value that is no number
// fails at once, even if an option would have replaced it.
int nodhub_config_set(NodhubConfig* cfg, const std::string& key, const std::string& value, std::string* error) {
  struct NumberKey {
    const char* key;
    int NodhubConfig::*field;
  };
  static const NumberKey numbers[] = {{"PORT", &NodhubConfig::port},
                                      {"IO_MODE", &NodhubConfig::io_mode},
                                      {"READONLY_CODE", &NodhubConfig::readonly_code},
                                      {"MAX_CLIENTS", &NodhubConfig::max_clients},
                                      {"OS_AUTHENTICATION", &NodhubConfig::os_authentication},
                                      {"SPARE_SESSIONS", &NodhubConfig::spare_sessions},
                                      {"SESSION_AS_USER", &NodhubConfig::session_as_user}};
  if (const NumberKey* n = find_key(numbers, key)) {
    // The pointer to member picks the field in this cfg, and parse_int writes straight into it; on
    // failure the field keeps its earlier value.
    if (!parse_int(value, &(cfg->*n->field))) {
      *error = key + ": not a number: " + value;
      return -2;
    }
    return 0;
  }
  struct TextKey {
    const char* key;
    std::string NodhubConfig::*field;
  };
  static const TextKey texts[] = {{"HOME", &NodhubConfig::home},
                                  {"TEMP", &NodhubConfig::temp},
                                  {"SERVICE", &NodhubConfig::service},
                                  {"INSTANCE", &NodhubConfig::instance},
                                  {"ADMIN_DATABASE", &NodhubConfig::admin_database},
                                  {"ADMIN_USER", &NodhubConfig::admin_user},
                                  {"ADMIN_PASSWORD_FILE", &NodhubConfig::admin_password_file},
                                  {"FIFO_DIR", &NodhubConfig::fifo_dir},
                                  {"LISTEN", &NodhubConfig::listen},
                                  {"SESSION_PROGRAM", &NodhubConfig::session_program},
                                  {"LOG_FILE", &NodhubConfig::log_file},
                                  {"PORT_FILE", &NodhubConfig::port_file},
                                  {"DB_HOST", &NodhubConfig::db_host},
                                  {"DB_PORT", &NodhubConfig::db_port},
                                  {"DB_SSLMODE", &NodhubConfig::db_sslmode}};
  if (const TextKey* t = find_key(texts, key)) {
    cfg->*t->field = value;
    return 0;
  }
  // An unknown key is not an error, so a misspelt one ends up here silently. A repeated key keeps
  // its last value.
  cfg->other[key] = value;
  return 0;
}

// Applies the entries in file order, so the last of two equal keys wins. It stops at the first bad
// entry, and the settings before that one stay in *cfg.
int nodhub_config_read_file(const char* path, NodhubConfig* cfg, std::string* error) {
  std::vector<TZS_DefaultsEntry> entries;
  int rc = TZS_defaults_file_read(path, &entries, error);
  if (rc != 0) return rc == TZE_CONFIG_FILE_NOEXIST ? -1 : -2;
  for (const TZS_DefaultsEntry& e : entries) {
    rc = nodhub_config_set(cfg, e.key, e.value, error);
    // The setter knows only the key and the value, so the path and the line number are put before
    // its message here.
    if (rc != 0) {
      *error = std::string(path) + ":" + std::to_string(e.line) + ": " + *error;
      return rc;
    }
  }
  return 0;
}

std::string nodhub_usage() {
  std::string text =
      "usage: nodhub [OPTION VALUE | OPTION=VALUE]...\n"
      "Accepts clients of one instance and starts a session for each. Settings come from <home>/etc/nodhub.defs\n"
      "(KEY=value lines, the keys below), then from these options; the pool of warm sessions is the instance's\n"
      "setting (WARMSESSIONS, WARMIDLESECONDS of tze.server_config).\n";
  // Built from the table the parser uses, so a new row in kOptions shows up in the help by itself.
  // --foreground and --help have no row and are written out below.
  for (const Option& o : kOptions) {
    text += "  " + std::string(o.name) + " " + o.value + " (" + o.key + ")\n      " + o.help + "\n";
  }
  text +=
      "  --foreground\n      accepted for scripts; the listener always stays in the foreground\n"
      "  -h, --help\n      prints this and exits\n";
  return text;
}

// Must be asked before nodhub_config_load, which knows neither spelling and would refuse it as an
// unknown option. Each argument is tested, even one standing where a value belongs, as in "--log
// -h".
bool nodhub_help_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

int nodhub_config_load(int argc, char** argv, NodhubConfig* cfg, std::string* error) {
  // Options first into a list, so that the file read in between can be overridden by them.
  std::map<std::string, std::string> overrides;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes no value, so it is handled before the lookup; "--foreground=1" does not match here and
    // is refused as unknown.
    if (arg == "--foreground") {
      cfg->foreground = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Only the first "=" separates, so "--log=a=b" gives the value "a=b". "--log=" counts as
    // having an empty value, which for a text setting brings back the default filled in below.
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    const Option* opt = nullptr;
    for (const Option& o : kOptions) {
      if (name == o.name) opt = &o;
    }
    if (!opt) {
      *error = "unknown option " + arg + " (nodhub --help lists the options)";
      return -1;
    }
    if (!has_value) {
      // In the two-argument form the next argument is taken as it stands, even when it looks like
      // an option: "--port --listen" gives PORT the value "--listen", which later fails as a
      // number.
      if (i + 1 >= argc) {
        *error = "missing value for " + name;
        return -1;
      }
      value = argv[++i];
    }
    // Stored under the file's key, so both sources go through the same setter. An option given
    // twice keeps its last value.
    overrides[opt->key] = value;
  }
  // The home path has to be known before the file can be found, so this one override is applied
  // early. An empty --home does not fall back to TZEHOME; it ends in the error below.
  if (overrides.count("HOME")) {
    cfg->home = overrides["HOME"];
  } else if (const char* env = getenv("TZEHOME"); env && *env) {
    cfg->home = env;
  }
  if (cfg->home.empty()) {
    *error = "no home path: set TZEHOME or give --home";
    return -1;
  }
  // The file's place is settled here. A HOME line inside it moves the defaults filled in later,
  // unless --home is given, but not the file that is read.
  std::string defs = cfg->home + "/etc/nodhub.defs";
  if (file_exists(defs) && nodhub_config_read_file(defs.c_str(), cfg, error) != 0) return -1;
  // Runs after the file so that the options win, HOME among them.
  for (const auto& [key, value] : overrides) {
    if (nodhub_config_set(cfg, key, value, error) != 0) return -1;
  }
  // The range checks start here, after both sources, so they judge the values that will be used,
  // wherever each came from.
  if (cfg->io_mode < 1 || cfg->io_mode > 3) {
    *error = "IO_MODE must be 1, 2 or 3";
    return -1;
  }
  if (cfg->port < 0 || cfg->port > 65535) {
    *error = "PORT out of range";
    return -1;
  }
  if (cfg->os_authentication != 0 && cfg->os_authentication != 1) {
    *error = "OS_AUTHENTICATION must be 0 or 1";
    return -1;
  }
  if (cfg->spare_sessions < 0 || cfg->spare_sessions > 8) {
    *error = "SPARE_SESSIONS must be 0 to 8";
    return -1;
  }
  if (cfg->session_as_user != 0 && cfg->session_as_user != 1) {
    *error = "SESSION_AS_USER must be 0 or 1";
    return -1;
  }
  // With the server checking the operating-system user, the user a session runs as would be its only proof.
  if (cfg->session_as_user == 1 && cfg->os_authentication == 1) {
    *error = "SESSION_AS_USER needs the client's password: it cannot be combined with OS_AUTHENTICATION";
    return -1;
  }
  // The two names fill each other: SERVICE=demo alone gives instance "demo", --instance other
  // alone gives service "other", both given stay apart, and neither gives "tze" twice. The
  // instance must be settled before the file names below are built from it.
  if (cfg->instance.empty()) cfg->instance = cfg->service.empty() ? "tze" : cfg->service;
  if (cfg->service.empty()) cfg->service = cfg->instance;
  // Comes before the FIFO folder, log and port file, which are placed under it: home /h and
  // instance demo give /h/tmp/nodhub_fifo_demo and /h/tmp/nodhub_demo.log.
  if (cfg->temp.empty()) cfg->temp = cfg->home + "/tmp";
  if (cfg->fifo_dir.empty()) cfg->fifo_dir = cfg->temp + "/nodhub_fifo_" + cfg->instance;
  if (cfg->session_program.empty()) cfg->session_program = cfg->home + "/bin/sessiond";
  if (cfg->log_file.empty()) cfg->log_file = cfg->temp + "/nodhub_" + cfg->instance + ".log";
  if (cfg->port_file.empty()) cfg->port_file = cfg->temp + "/nodhub_" + cfg->instance + ".port";
  // Unlike the settings checked above, a value below 1 is raised rather than refused: 0 and -5
  // both become 1.
  if (cfg->max_clients < 1) cfg->max_clients = 1;
  if (cfg->admin_user.empty()) cfg->admin_user = "tze";
  if (cfg->db_host.empty()) cfg->db_host = env_text("TZE_DBHOST");
  if (cfg->db_port.empty()) cfg->db_port = env_text("TZE_DBPORT");
  if (cfg->db_sslmode.empty()) cfg->db_sslmode = env_text("TZE_DBSSLMODE");
  if (cfg->admin_database.empty()) {
    // An empty TZE_DATABASE counts as unset and gives "tze".
    const char* env = getenv("TZE_DATABASE");
    cfg->admin_database = env && *env ? env : "tze";
  }
  return 0;
}

int nodhub_admin_password(const NodhubConfig& cfg, std::string* password, std::string* error) {
  // Cleared first, so a caller's old value does not survive a refusal or an absent password.
  password->clear();
  // The environment is consulted only when no file is configured; a refused file does not fall
  // back to it.
  if (cfg.admin_password_file.empty()) {
    const char* env = getenv("TZE_ADMIN_PASSWORD");
    if (!env || !*env) return 0;
    *password = env;
    explicit_bzero(const_cast<char*>(env), strlen(env));
    // Sessions get an environment of their own; the password leaves the listener's too.
    unsetenv("TZE_ADMIN_PASSWORD");
    return 1;
  }
  const std::string& path = cfg.admin_password_file;
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_NONBLOCK keeps a
  // FIFO at that path from holding the listener up until a writer comes; the type check below then
  // refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open the password file " + path + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  const char* refusal = nullptr;
  // Examines the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile. The first test that fails supplies the reason.
  if (fstat(fd, &st) != 0) {
    refusal = "cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "is not a regular file";
  } else if (st.st_uid != geteuid()) {
    // The mask covers the rights of group and others: 0640 leaves 040 and is refused, 0400 leaves
    // 0 and passes.
    refusal = "is not owned by the listener's user";
  } else if ((st.st_mode & 077) != 0) {
    refusal = "is readable or writable by others (mode 0600 or stricter is required)";
  }
  if (refusal) {
    close(fd);
    *error = "refused the password file " + path + ": it " + refusal;
    return -1;
  }
  char buf[512];
  size_t have = 0;
  // One read may return less than the file holds, so reading goes on until the end or a full
  // buffer, and a read interrupted by a signal is repeated.
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof buf) break;
  }
  close(fd);
  // Stops at the first line end or zero byte: "two words\r\nsecond line" gives end 9, the length
  // of "two words".
  size_t end = 0;
  while (end < have && buf[end] != '\n' && buf[end] != '\r' && buf[end] != '\0') ++end;
  // Reached only when all 512 bytes were read without a line end, so the rest of the password may
  // be cut off. The longest one accepted has 511 bytes.
  if (end == sizeof buf) {
    explicit_bzero(buf, sizeof buf);
    *error = "the password in " + path + " is too long";
    return -1;
  }
  password->assign(buf, end);
  // The buffer is wiped as soon as the copy is made, before the empty check can return.
  explicit_bzero(buf, sizeof buf);
  if (password->empty()) {
    *error = "the password file " + path + " holds no password";
    return -1;
  }
  return 1;
}
