// tzesetup.cpp: the administration program: parses the command line, runs one subcommand, and exits 0 on
// success, 1 when the work failed (its code and text printed), 2 for a command line it cannot read.
// Progress and errors go to standard error through the entries' log; the password never comes from arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tzesetup_commands.h"

namespace {

// Exit statuses are kept apart from the commands' own codes: 2 means that no command was run, 1
// that one ran and returned a nonzero code.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: tzesetup COMMAND [options]\n"
               "\n"
               "Sets up and administers a Pelmar instance in a PostgreSQL database.\n"
               "\n"
               "Commands:\n");
  // Each command takes two lines. The empty string padded to 14 columns in the second line puts
  // the summary directly under the usage text.
  for (const TzesetupCommand& c : tzesetup_commands())
    std::fprintf(out, "  %-14s %s\n  %-14s %s\n", c.name, c.usage, "", c.summary);
  std::fprintf(out,
               "\n"
               "Options:\n"
               "  -d, --database NAME     the instance's database (default $TZE_DATABASE, else tze)\n"
               "  -u, --user NAME         the administrator's login (default tze)\n"
               "  --password-file PATH    file holding the password (owned by you, mode 0600);\n"
               "                          without it the password is taken from $TZE_ADMIN_PASSWORD\n"
               "  -H, --home PATH         the home path (default $TZEHOME)\n"
               "  -s, --service NAME      the instance's service (default SERVICE of etc/nodhub.defs, else molv_tze)\n"
               "  --dbms KIND             the DBMS kind (default postgresql, the only one served)\n"
               "  -f, --file NAME         DBTUNE file name inside $TZEHOME/etc\n"
               "  --mode N                setup: 1 installs or brings up to date (default), 2 changes nothing\n"
               "  --tables LIST           diagnose, repair: one table [owner.]table, or file=PATH of table names\n"
               "                          (default every versioned table)\n"
               "  --version NAME          diagnose, repair: also look for duplicate rows and repeated deletes in\n"
               "                          the state of version [owner.]NAME, or of every version with *\n"
               "  --system-tables-only    constraints-enable: the version tables only, without the REFERENCES grant\n"
               "                          to PUBLIC and the versioned tables' checks\n"
               "  -q, --quiet             fewer progress lines\n"
               "  -h, --help              this text\n"
               "\n"
               "Exit status: 0 done, 1 the work failed (the error is printed), 2 a command line error.\n"
               "The database server comes from $TZE_DBHOST, $TZE_DBPORT, $TZE_DBSSLMODE or DB_HOST, DB_PORT,\n"
               "DB_SSLMODE of $TZEHOME/etc/nodhub.defs.\n");
}

// Ties an option's spellings to the string member it fills. The member pointer lets one loop in
// parse store every such option, so a new string option needs an entry in kFlags and no new
// branch.
struct Flag {
  const char* long_name;
  const char* short_name;  // may be null
  std::string TzesetupOptions::*field;
};

const Flag kFlags[] = {
    {"--database", "-d", &TzesetupOptions::database}, {"--user", "-u", &TzesetupOptions::user},
    {"--password-file", nullptr, &TzesetupOptions::password_file}, {"--home", "-H", &TzesetupOptions::home},
    {"--service", "-s", &TzesetupOptions::service}, {"--dbms", nullptr, &TzesetupOptions::dbms},
    {"--file", "-f", &TzesetupOptions::file}, {"--tables", nullptr, &TzesetupOptions::tables},
    {"--version", nullptr, &TzesetupOptions::version},
};

// Reads the options after the command; false with *error set for one it does not know or without its value.
bool parse(int argc, char** argv, int first, TzesetupOptions* opt, std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    // Only the long form is split, and at the first equals sign, so --tables=file=names.txt gives
    // the option --tables and the value file=names.txt. A short option written -d=NAME stays whole
    // and ends up as unknown.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "-q" || arg == "--quiet") {
      opt->quiet = true;
      continue;
    }
    if (arg == "--system-tables-only") {
      opt->system_tables_only = true;
      continue;
    }
    // Yields the value after the equals sign if there was one, even an empty one, and otherwise
    // the next argument. Advancing i there keeps the outer loop from reading that value as an
    // option. It returns false only when the arguments have run out.
    auto take = [&](std::string* out) {
      if (!has_value) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
      }
      *out = value;
      return true;
    };
    if (arg == "--mode") {
      std::string text;
      if (!take(&text) || (text != "1" && text != "2" && text != "3")) {
        *error = "--mode takes 1, 2 or 3";
        return false;
      }
      // The text is known to be a single accepted digit here, so atoi cannot meet malformed or
      // overflowing input.
      opt->mode = std::atoi(text.c_str());
      continue;
    }
    // Tested after the split, so --password=VALUE is refused as well, and the message does not
    // repeat the value.
    if (arg == "--password") {
      *error = "the password is never given on the command line: use --password-file or TZE_ADMIN_PASSWORD";
      return false;
    }
    bool known = false;
    for (const Flag& f : kFlags) {
      // The null test must come before the comparison, since comparing a std::string with a null
      // pointer is undefined.
      if (arg != f.long_name && (f.short_name == nullptr || arg != f.short_name)) continue;
      known = true;
      // The loop does not stop at a match, so the spellings in kFlags must stay unique: a second
      // match would take another argument. When an option is repeated, the last value stays.
      if (!take(&(opt->*f.field))) {
        *error = std::string(f.long_name) + " needs a value";
        return false;
      }
    }
    if (!known) {
      *error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    usage(stdout);
    return 0;
  }
  const TzesetupCommand* chosen = nullptr;
  for (const TzesetupCommand& c : tzesetup_commands())
    if (command == c.name) chosen = &c;
  if (chosen == nullptr) {
    std::fprintf(stderr, "tzesetup: unknown command \"%s\" (tzesetup --help lists them)\n", command.c_str());
    return kExitUsage;
  }
  // Help is looked for before parsing, so it is shown even beside an option that parse would
  // reject.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
  }
  TzesetupOptions opt;
  std::string error;
  // Parsing starts at 2, past the program's name and the command.
  if (!parse(argc, argv, 2, &opt, &error)) {
    std::fprintf(stderr, "tzesetup: %s\n", error.c_str());
    return kExitUsage;
  }
  int status = chosen->run(opt, nullptr);
  // The code is printed but not used as the exit status: POSIX systems keep only its low eight
  // bits, so a code of 256 would read as success.
  if (status != 0) {
    std::fprintf(stderr, "tzesetup %s: failed: %s (%d)\n", chosen->name, TZ_error_get_string(status), status);
    return kExitFailed;
  }
  return 0;
}
