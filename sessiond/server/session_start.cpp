// session_start.cpp: session start-up from the listener's arguments and parameters to the greeting
// of the client, and the process-wide list of server records.
#include "server/session_start.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "catalog/transactions.h"
#include "core/connect.h"
#include "core/stmt_api.h"
#include "features/logfile_interface.h"
#include "instance/instance.h"
#include "instance/instance_checks.h"
#include "instance/instance_init.h"
#include "instance/instance_install.h"
#include "instance/instance_misc.h"
#include "schema/process_info.h"
#include "schema/release_table.h"
#include "schema/server_config.h"
#include "server/client_link.h"
#include "server/command_loop.h"
#include "server/connection_list.h"
#include "server/db_gate.h"
#include "server/session_end.h"
#include "server/session_instance.h"
#include "services/registration_cache.h"
#include "svrsys/codepage.h"
#include "svrsys/message_file.h"
#include "svrsys/subprograms.h"
#include "svrsys/tempfile.h"
#include "tze/tze_channel.h"
#include "tze/tze_errlog_fd.h"
#include "tze/tze_errors.h"
#include "tze/tze_local.h"
#include "tze/tze_release.h"
#include "tze/tze_shm.h"
#include "tze/tze_string.h"

namespace {

constexpr int kPasswordUnits = 256;   // longer than any password the database accepts in practice
constexpr int kParamBytes = 4096;
constexpr int kAcceptTimeoutSeconds = 10;

// Steps 1 to 10 report on stderr; from the error log on, messages go to the log.
[[noreturn]] void early_exit(srvr_info* server, int status, const char* text) {
  std::fputs(text, stderr);
  SV_exit(server, status);
}

// Tells the listener a start-up failure: the code and, for a database error or a refused or lost connect, the
// extended error.
void report(srvr_info* server, int code) {
  if (server->listener == nullptr) return;
  if (LO_write_long(server->listener, code) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Error Code to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
  if (!TZ_start_failure_has_texts(code)) return;
  // Per call: sessions of a direct-connect process report on threads of their own.
  SV_ClientError e{};
  if (S_get_error(server, 1, nullptr, &e) != 0) SV_exit(server, SV_EXIT_LISTENER);
  if (LO_write_long(server->listener, e.code) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Extended Error to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
  if (LO_write_string(server->listener, e.text1) != 0 || LO_write_string(server->listener, e.text2) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Error Message to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
}

[[noreturn]] void fail(srvr_info* server, int code, int status) {
  report(server, code);
  SV_exit(server, status);
}

[[noreturn]] void fail_code_only(srvr_info* server, int code, int status) {
  if (server->listener != nullptr && LO_write_long(server->listener, code) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Error Code to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
  // A code the listener reads the extended error after gets an empty one.
  if (server->listener != nullptr && TZ_start_failure_has_texts(code) &&
      (LO_write_long(server->listener, 0) != 0 || LO_write_string(server->listener, "") != 0 ||
       LO_write_string(server->listener, "") != 0))
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Error Message to Parent\n");
  SV_exit(server, status);
}

void copy_text(char* dst, size_t cap, const char* src) { std::snprintf(dst, cap, "%s", src != nullptr ? src : ""); }

// A folder the session can create files in.
bool usable_folder(const char* path) {
  struct stat st;
  return path[0] != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

void fill_release(srvr_info* server, const char* dbms_name) {
  char rel[DB_REV_TEXT_LEN], date[DB_REV_TEXT_LEN], build[DB_REV_TEXT_LEN];
  DB_dbms_get_rev(rel, date, build);
  std::memset(&server->release, 0, sizeof server->release);
  server->release.major = TZE_RELEASE_MAJOR;
  server->release.minor = TZE_RELEASE_MINOR;
  server->release.release = TZE_RELEASE_NUMBER;
  char text[3 * DB_REV_TEXT_LEN + 128];
  if (dbms_name == nullptr) {
    std::snprintf(text, sizeof text, "%s %s %s", rel, build, date);
  } else {
    std::snprintf(text, sizeof text, "%s %s(%s) %s", rel, build, dbms_name[0] ? dbms_name : "unidentified database",
                  date);
  }
  TZS_utf8_to_wstr(server->release.description, 96, text);
}

void copy_configuration(srvr_info* server) {
  const _DB_ServerConfigRecord& c = server->config_record;
  server->layer_slots = c.layer_cache_size;
  server->accept_timeout = kAcceptTimeoutSeconds;
  server->max_blob_size = c.MAXBLOBSIZE;
  server->blob_mem = c.BLOBMEM;
  server->autocommit_interval = c.AUTOCOMMIT;
  server->max_distinct = c.MAXDISTINCT;
  server->max_array_bytes = c.MAXARRAYBYTES;
  server->state_caching = c.STATECACHING;
  server->read_only = c.READONLY;
  server->default_precision = c.DEFAULTPRECISION;
  server->tlm_interval = c.TLMINTERVAL;
  server->errlog_mode = c.ERRLOGMODE;
  server->state_autolocking = c.STATEAUTOLOCKING;
  server->layer_autolocking = c.LAYERAUTOLOCKING;
  if (c.LOGS[0] == 0) {
    TZS_utf8_to_wstr(server->logs_text, SV_LOGS_TEXT_LEN, "UNUSED");
  } else {
    TZS_wstrncpy(server->logs_text, c.LOGS, SV_LOGS_TEXT_LEN - 1);
  }
  const int32_t spec[SV_STREAM_SPEC_LEN] = {c.MINBUFSIZE,  c.MAXBUFSIZE,      c.MINBUFOBJECTS, c.MAXARRAYSIZE, c.ATTRBUFSIZE,
                                            c.SHAPEPTSBUFSIZE, 0, 0, c.STREAMPOOLSIZE, c.RASTERBUFSIZE};
  std::memcpy(server->stream_spec, spec, sizeof spec);
  std::memcpy(server->stream_limits, spec, 6 * sizeof(int32_t));
  server->stream_limits[6] = server->stream_limits[7] = 0;
}

// The channel converts astrings of non-UTF-8 clients through the session's converter family.
void* open_converter(const char* codepage, int* status) {
  int32_t st = 0;
  void* c = TZS_svr_ucnvOpen(codepage, &st);
  *status = st;
  return c;
}
void close_converter(void* c) { TZS_svr_ucnvClose(static_cast<UConverter*>(c)); }
int from_wchars(void* c, char* dst, int cap, const char16_t* src, int len, int* needed) {
  int32_t n = 0;
  int rc = TZS_svr_ucnvFromWChars(static_cast<UConverter*>(c), dst, cap, src, len, &n);
  if (needed != nullptr) *needed = n;
  return rc;
}
int to_wchars(void* c, char16_t* dst, int cap, const char* src, int len, int* needed) {
  int32_t n = 0;
  int rc = TZS_svr_ucnvToWChars(static_cast<UConverter*>(c), dst, cap, src, len, &n);
  if (needed != nullptr) *needed = n;
  return rc;
}

void stop_handler() { nodax_cleanup_and_exit(); }

// Reads the message catalogue named by the client's language ("file.folder", or "file" with the
// client character set as folder).
void read_catalogue(srvr_info* server, const char* home) {
  if (server->language[0] == 0) return;
  char file[SV_NAME_BYTES];
  copy_text(file, sizeof file, server->language);
  const char* folder = server->client_charset;
  char* dot = std::strchr(file, '.');
  if (dot != nullptr) {
    *dot = 0;
    folder = dot + 1;
  }
  auto* table = static_cast<_SVR_MessageTable*>(std::calloc(1, sizeof(_SVR_MessageTable)));
  if (table == nullptr) SV_exit(server, SV_EXIT_MESSAGES);
  int rc = read_message(home, file, folder, table, &server->errlog);
  if (rc == 0) {
    server->messages = table;
    return;
  }
  std::free(table);
  if (rc != TZE_MESSAGE_FILE_ERROR) SV_exit(server, SV_EXIT_MESSAGES);
}

// ---- The numbered steps of S_nodax_main -------------------------------------------------------------

// The listener's twelve parameters (step 10), kept per thread: they are large and outlive the steps that
// read them (the home path is read again at step 30).
struct ListenerParams {
  char packed[kParamBytes];    // 1: the password, scrambled in process mode
  int32_t io_mode;             // 2
  int32_t channel_type;        // 3
  char home[kParamBytes];      // 4: the home path
  int32_t param5;              // 5
  int32_t inherited;           // 6: the inherited client socket
  char data[kParamBytes];      // 7
  int32_t read_only_code;      // 8
  int32_t listener_clock;      // 9
  char sysname[kParamBytes];   // 10
  char nodename[kParamBytes];  // 11
  char param12[kParamBytes];   // 12: the one-time link token, or the shared-memory secret (wiped once taken)
};

// 1. Anything but nine arguments ends the run before a record exists.
void check_arguments(const SV_NodaxArgs* args) {
  if (args->argc == 9) return;
  char rel[DB_REV_TEXT_LEN], date[DB_REV_TEXT_LEN], build[DB_REV_TEXT_LEN];
  DB_dbms_get_rev(rel, date, build);
  std::fprintf(stderr, "MOLV Pelmar Server - Release %s %s%s %s%s %s \n", TZE_RELEASE_TEXT, "(", rel, build, ")",
               date);
  std::fprintf(stderr, "Invalid Number of Arguments: %d\n", args->argc);
  if (args->chanlsys != nullptr) SubPrograms_ThreadExit(SV_EXIT_ARGUMENTS);
  std::exit(SV_EXIT_ARGUMENTS);
}

// 2. The record, listed process-wide and current for this thread.
srvr_info* new_server_record(const SV_NodaxArgs* args) {
  auto* server = static_cast<srvr_info*>(std::calloc(1, sizeof(srvr_info)));
  if (server == nullptr) {
    std::fprintf(stderr, "Unable to allocate %d bytes for a server handle!\n", int(sizeof(srvr_info)));
    if (args->chanlsys == nullptr) std::exit(SV_EXIT_MEMORY);
    // On a client's thread: the descriptors handed over are closed, so the client reads the end of its
    // channel instead of waiting for an answer; then only this thread ends.
    LO_close(LO_open_client(args->argv[7], args->argv[8]));
    SubPrograms_ThreadExit(SV_EXIT_MEMORY);
  }
  server->mv_modified_state_id = -1;
  server->db_gate = new (std::nothrow) SvDbGate;
  server->own_process = args->chanlsys == nullptr ? 1 : 0;
  server->cmem_system = args->chanlsys;
  if (args->chanlsys != nullptr) sv_thread_owns_record(server);
  sv_list_push(server);
  sv_set_current_server(server);
  return server;
}

// 3. A thread of the direct-connect driver (UTF-8 client) or a process of its own. Signal dispositions are
// the process's: on a client's thread they stay the client's.
void set_mode(srvr_info* server, const char* marker) {
  if (std::strcmp(marker, SV_THREAD_MARKER) == 0) {
    server->threaded = 1;
    server->utf8_client = 1;
  }
  if (server->threaded) return;
  signal(SIGINT, SIG_IGN);
  SubPrograms_OnStop(stop_handler);
}

// 4, 5. The release (without the DBMS's name yet), the instance name and argument 2.
void take_names(srvr_info* server, char** argv) {
  fill_release(server, nullptr);
  copy_text(server->instance_name, sizeof server->instance_name, argv[1]);
  copy_text(server->argument2, sizeof server->argument2, argv[2]);
}

// 6. The client's NLS text ("database;charset;language;locale"): character set, language and locale.
// Turkish and Azeri locales run as en_US.
void read_client_nls(srvr_info* server, const char* nls, char* client_text, size_t client_text_bytes) {
  client_text[0] = 0;
  int four_fields = 0;
  if (nls != nullptr) {
    copy_text(client_text, client_text_bytes, nls);
    TZS_get_client_nls_info(client_text, server->client_charset, sizeof server->client_charset, server->language,
                            sizeof server->language, server->locale_id, sizeof server->locale_id, &four_fields);
    if (four_fields) server->utf8_client = 1;
  }
  if (server->locale_id[0] == 0) copy_text(server->locale_id, sizeof server->locale_id, TZS_icu_getDefaultLocaleID());
  if (std::strncmp(server->locale_id, "tr", 2) == 0 || std::strncmp(server->locale_id, "az", 2) == 0) {
    copy_text(server->locale_id, sizeof server->locale_id, "en_US");
  }
}

// 7. The converter for clients that do not send UTF-8.
void open_client_converter(srvr_info* server) {
  if (server->utf8_client) return;
  int32_t st = 0;
  server->converter = TZS_svr_ucnvOpen(server->client_charset[0] ? server->client_charset : nullptr, &st);
  if (server->converter == nullptr) SV_exit(server, SV_EXIT_LISTENER);
}

// 8. The database and user names in UTF-16.
void convert_names(srvr_info* server, const char* client_text, const char* user) {
  if (TZS_utf8_to_wstr(server->database_name, SV_DATABASE_LEN, client_text) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "Error converting database into UTF16 encoding\n");
  }
  if (std::strcmp(user, "null=user") != 0 && TZS_utf8_to_wstr(server->user_name, DB_USER_LEN, user) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "error converting username into UTF16!\n");
  }
  if (std::strcmp(server->instance_name, "null=instance") == 0) server->instance_name[0] = 0;
}

// 9. The local channels to the listener. A direct-connect thread takes them as soon as its mode is known, so
// that every later end closes them and the client reads that end instead of waiting; it leaves the process's
// locale to the client.
void open_listener_channels(srvr_info* server, const char* read_name, const char* write_name) {
  if (server->listener != nullptr) return;
  server->listener = LO_open_client(read_name, write_name);
  if (server->listener == nullptr) {
    early_exit(server, SV_EXIT_LISTENER, "Unable to open local communication channels!\n");
  }
  if (!server->threaded) std::setlocale(LC_ALL, "C");
  sleep(0);
}

// 10. The twelve parameters, in the listener's order; the link token is kept only when well formed.
void read_parameters(srvr_info* server, ListenerParams* p) {
  TZ_LOCAL* lo = server->listener;
  int len = 0;
  p->io_mode = p->channel_type = p->param5 = p->inherited = p->read_only_code = p->listener_clock = 0;
  if (LO_read_string(lo, p->packed, sizeof p->packed) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 1\n");
  }
  if (LO_read_long(lo, &p->io_mode) != 0) early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 2\n");
  if (LO_read_long(lo, &p->channel_type) != 0) early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 3\n");
  if (LO_read_string(lo, p->home, sizeof p->home) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM TZE HOME_PATH\n");
  }
  if (LO_read_long(lo, &p->param5) != 0) early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 5\n");
  if (LO_read_long(lo, &p->inherited) != 0) early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 6\n");
  if (LO_read_nstring(lo, p->data, sizeof p->data, &len) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 7\n");
  }
  if (LO_read_long(lo, &p->read_only_code) != 0) early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 8\n");
  if (LO_read_long(lo, &p->listener_clock) != 0) early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 9\n");
  if (LO_read_string(lo, p->sysname, sizeof p->sysname) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 10\n");
  }
  if (LO_read_string(lo, p->nodename, sizeof p->nodename) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 11\n");
  }
  if (LO_read_nstring(lo, p->param12, sizeof p->param12, &len) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM 12\n");
  }
  server->io_mode = p->io_mode;
  server->channel_type = p->channel_type;
  server->param5 = p->param5;
  server->read_only_code = p->read_only_code;
  if (TZ_link_token_valid(p->param12)) copy_text(server->link_token, sizeof server->link_token, p->param12);
  explicit_bzero(p->param12, sizeof p->param12);
}

// 10 (continued). The password: unscrambled in process mode, never logged; the scrambled text is wiped.
// Returns the unscrambling's result (negative: it failed, reported at step 12 once the log is open).
int take_password(srvr_info* server, ListenerParams* p, char16_t* password) {
  int unpack_rc = 0;
  if (std::strcmp(p->packed, "null=password") != 0) {
    static thread_local char plain[kParamBytes];
    const char* text = p->packed;
    if (!server->threaded) {
      unpack_rc = TZS_string_unpack(p->packed, plain, sizeof plain);
      text = plain;
    }
    if (unpack_rc >= 0 && TZS_utf8_to_wstr(password, kPasswordUnits, text) != 0) {
      explicit_bzero(plain, sizeof plain);
      early_exit(server, SV_EXIT_LISTENER, "ERROR converting password into UTF16\n");
    }
    explicit_bzero(plain, sizeof plain);
  }
  explicit_bzero(p->packed, sizeof p->packed);
  if (TZS_utf8_to_wstr(server->home_path, SV_HOME_PATH_LEN, p->home) != 0) {
    early_exit(server, SV_EXIT_LISTENER, "ERROR READING PARAM TZE HOME_PATH\n");
  }
  return unpack_rc;
}

// 11. The error log under the home path: tzedc_<database>.log for a thread, tze_<instance>.log otherwise.
void open_error_log(srvr_info* server, const char* client_text, const ListenerParams& p) {
  char log_name[SV_NAME_BYTES + 16];
  if (server->threaded) {
    char db[SV_NAME_BYTES];
    copy_text(db, sizeof db, client_text[0] ? client_text : "unidentified_db");
    char* slash = std::strchr(db, '/');
    if (slash != nullptr) *slash = 0;
    std::snprintf(log_name, sizeof log_name, "tzedc_%s.log", db);
  } else {
    std::snprintf(log_name, sizeof log_name, "tze_%s.log", server->instance_name);
  }
  copy_text(server->errlog.tag, sizeof server->errlog.tag, p.nodename);
  // A session run as another user cannot write the listener's log, and is given no descriptor of it: it hands its
  // lines to the listener through the pipe the variable names, and the listener writes them into the log.
  const char* handed = server->threaded ? nullptr : std::getenv("TZE_SESSION_LOG_FD");
  char* end = nullptr;
  const long fd = handed != nullptr ? std::strtol(handed, &end, 10) : -1;
  int log_rc = handed != nullptr && *end == 0 && fd >= 0 && fd <= INT_MAX
                   ? TZS_errlog_open_relay(&server->errlog, int(fd), p.home, log_name)
                   : TZE_TEMP_IO_ERROR;
  if (log_rc != 0 && handed == nullptr) log_rc = TZS_errlog_open_io(&server->errlog, p.home, log_name, "a+");
  if (log_rc != 0) std::fprintf(stderr, "ERROR: Unable to open error log file, Error = %d\n", log_rc);
}

// 12. A password that cannot be unscrambled ends the start-up: the session must not run with it.
void refuse_bad_password(srvr_info* server, int unpack_rc) {
  if (unpack_rc >= 0) return;
  TZS_print_tzeerr(&server->errlog, 1, "Error reading password from nodhub(%d).\n", unpack_rc);
  fail_code_only(server, unpack_rc, SV_EXIT_LISTENER);
}

// 13. The instance, opened as the client's user; the password is wiped whatever the outcome. Returns
// whether a password was given (the clock check of step 17 depends on it).
bool open_the_instance(srvr_info* server, char16_t* password, const ListenerParams& p) {
  int rc = open_instance(server, server->user_name, password, server->database_name, p.param12, p.data);
  const bool password_given = password[0] != 0;
  explicit_bzero(password, kPasswordUnits * sizeof(char16_t));
  if (rc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Spatial Engine Connection Failed (%d).\nCannot Get Access to Instance %s\n",
                     rc, server->instance_name);
    // The listener names the cause by the status: a refused login and a database that is not there are the
    // client's and the administrator's to mend, not the instance's set-up.
    fail(server, rc,
         rc == TZE_INVALID_USER           ? SV_EXIT_LOGIN_REFUSED
         : rc == TZE_DBMS_CONNECTION_LOST ? SV_EXIT_DATABASE_LOST
                                          : SV_EXIT_INSTANCE);
  }
  return password_given;
}

// 14. In direct connect the instance's release must suit this driver: from the oldest release this build
// reads up to 99999, with a lowest server release no later than this build. Otherwise the listener is told why.
constexpr int kNoLowRelease = 9999999;  // preset: an older release table has no lowest server release
constexpr int kDriverNewer = -465;
constexpr int kDriverOlder = -466;

int check_instance_release(srvr_info* server) {
  if (!server->threaded) return 0;
  _TZ_ReleaseInfo inst{};
  inst.tzesvr_rel_low = kNoLowRelease;
  int rc = DB_instance_get_release(server->conn, &inst);
  if (rc != 0) {
    _DB_ExtendedError e = DB_instance_get_xerr(server->conn);
    TZS_print_tzeerr(&server->errlog, 1, "DBMS error code: %d\n%U\n%U\nERROR getting TZE server Release. (%d).\n",
                     e.native_code, e.message, e.detail, rc);
    fail_code_only(server, rc, SV_EXIT_LISTENER);
  }
  if (inst.release >= TZE_RELEASE_LOW && inst.release <= 99999 && inst.tzesvr_rel_low <= TZE_RELEASE_NUMBER) {
    return inst.release;
  }
  if (inst.tzesvr_rel_low != kNoLowRelease) {
    TZS_print_tzeerr(&server->errlog, 1, "TZE Server Release %d.%d.%d is not compatible with the current Release %d.%d.%d.\n\n",
                     inst.major, inst.minor, inst.patch, TZE_RELEASE_MAJOR, TZE_RELEASE_MINOR, 0);
  } else {
    TZS_print_tzeerr(&server->errlog, 1, "Run tzesetup* utility to install/upgrade VERSION table.\n");
  }
  if (LO_write_long(server->listener, TZE_SYSTEM_TABLES_NOT_CURRENT) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Error Code to Parent\n");
  }
  const bool older = inst.release < TZE_RELEASE_LOW;
  SV_ClientError e{};
  e.code = older ? kDriverNewer : kDriverOlder;
  // Both texts are ASCII, so they are UTF-8 whatever the release numbers.
  copy_text(e.text1, sizeof e.text1,
            older ? "Incompatible Pelmar direct connect driver/ database instance release - Newer DC "
                    "driver attempting to connect to older pelmar database instance."
                  : "Incompatible Pelmar direct connectdriver/ database instance release - Older DC "
                    "driver attempting to connect to later pelmar database instance.");
  std::snprintf(e.text2, sizeof e.text2,
                "Pelmar Direct Connect driver release -  %d;  Pelmar database instance release - %d; Pelmar low "
                "release for instance - %d",
                TZE_RELEASE_NUMBER, inst.release, inst.tzesvr_rel_low);
  if (LO_write_long(server->listener, e.code) != 0 || LO_write_string(server->listener, e.text1) != 0 ||
      LO_write_string(server->listener, e.text2) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Error Message to Parent\n");
  }
  SV_exit(server, SV_EXIT_LISTENER);
}

// 15. The server configuration, copied into the record's settings.
void read_configuration(srvr_info* server) {
  int rc = DB_server_config_read(server->conn, server->threaded, &server->config_record);
  if (rc != 0) fail(server, rc, SV_EXIT_INSTANCE);
  copy_configuration(server);
}

// 16. The temporary folder: the configured one, else TZETMP, else /tmp; none usable ends the start-up.
void choose_temp_folder(srvr_info* server) {
  char temp[SV_TEMP_PATH_LEN * 3];
  TZS_wstr_to_utf8(temp, sizeof temp, server->config_record.TEMP);
  if (!usable_folder(temp)) {
    TZS_print_tzeerr(&server->errlog, 1, "WARNING: %s: Setting temp path to %s\n", "TZETMP", "/tmp");
    const char* env = std::getenv("TZETMP");
    copy_text(temp, SV_TEMP_PATH_LEN, env != nullptr ? env : "/tmp");
    if (!usable_folder(temp)) {
      TZS_print_tzeerr(&server->errlog, 1, "ERROR: %s: Cannot Access %s\n", "TZETMP", temp);
      fail_code_only(server, TZE_TEMP_IO_ERROR, SV_EXIT_LISTENER);
    }
  }
  TZS_utf8_to_wstr(server->temp_path, SV_TEMP_PATH_LEN, temp);
}

// 17. A listener clock too far from ours ends the start-up (checked when a password was given).
void check_clock_skew(srvr_info* server, int32_t listener_clock, bool password_given) {
  const int max_diff = server->config_record.MAXTIMEDIFF;
  if (max_diff >= 0 && password_given && std::labs(long(time(nullptr)) - long(listener_clock)) > max_diff) {
    fail_code_only(server, TZE_CLOCK_SKEW, SV_EXIT_CLOCK_SKEW);
  }
}

// 18. An instance that does not accept sessions ends the start-up.
void check_accepting(srvr_info* server) {
  if (server->config_record.STATUS != 1 && std::getenv("KDS_TZE") == nullptr) {
    fail_code_only(server, TZE_INSTANCE_NOT_ACCEPTING, SV_EXIT_NOT_ACCEPTING);
  }
}

// 19. The instance's start-up work on the connection.
void init_instance(srvr_info* server) {
  int rc = DB_instance_init(&server->conn, &server->config_record);
  if (rc != 0) fail(server, rc, SV_EXIT_INSTANCE);
}

// 20. In direct connect the system tables and then the stored routines must be installed and current; else the
// listener is told which, with the releases of this driver and of the instance. A missing table counts as one
// to install.
void check_installation(srvr_info* server, int instance_release) {
  if (!server->threaded) return;
  bool routines = false;
  int rc = DB_instance_system_tables_exists(server->conn);
  if (rc == 1 || rc == TZE_SYSTEM_TABLES_NOT_CURRENT || rc == TZE_TABLE_NOEXIST) {
    TZS_print_tzeerr(&server->errlog, 1,
                     "Error checking the existence of system tables. Run\ntzesetup* utility to install/upgrade "
                     "system tables (%d).\n",
                     rc);
    rc = TZE_SYSTEM_TABLES_NOT_CURRENT;
  } else if (rc == 0) {
    routines = true;
    rc = DB_instance_stored_procedures_exists(server->conn);
    if (rc == 1 || rc == TZE_SYSTEM_TABLES_NOT_CURRENT) {
      TZS_print_tzeerr(&server->errlog, 1,
                       "Error checking the existence of stored procedures (%d). Run\ntzesetup* utility to "
                       "install/upgrade stored procedures.\n",
                       rc);
      rc = TZE_SYSTEM_TABLES_NOT_CURRENT;
    }
  }
  if (rc == 0) return;
  if (LO_write_long(server->listener, rc) != 0) {
    std::fputs("Error Writing Error Code to Parent\n", stderr);
    SV_exit(server, SV_EXIT_LISTENER);
  }
  if (!TZ_start_failure_has_texts(rc) && rc != TZE_SYSTEM_TABLES_NOT_CURRENT) SV_exit(server, SV_EXIT_INSTANCE);
  SV_ClientError e{};
  S_get_error(server, 1, nullptr, &e);
  if (rc == TZE_SYSTEM_TABLES_NOT_CURRENT) {
    // Both texts are ASCII, so they are UTF-8 whatever the release numbers.
    e.code = routines ? kDriverNewer : TZE_SYSTEM_TABLES_NOT_CURRENT;
    copy_text(e.text1, sizeof e.text1, "Incompatible Pelmar direct connect driver/ database instance release. ");
    std::snprintf(e.text2, sizeof e.text2,
                  "Pelmar Direct Connect driver release -  %d;  Pelmar database instance release - %d",
                  TZE_RELEASE_NUMBER, instance_release);
  }
  if (LO_write_long(server->listener, e.code) != 0 || LO_write_string(server->listener, e.text1) != 0 ||
      LO_write_string(server->listener, e.text2) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing Error Message to Parent\n");
  }
  SV_exit(server, SV_EXIT_INSTANCE);
}

// Steps 21 to 27: the secondary connection's work (the process row, the log files' purge) runs on the primary,
// which holds no transaction of the client's yet, so that a session that never needs a second backend never
// starts one. A failure to begin ends the start-up; one to end is logged (its commit found nothing to do or
// rolled back what a step left).
void bookkeeping_on_primary(srvr_info* server, bool on) {
  int rc = db_secondary_on_primary(server->conn, on ? 1 : 0);
  if (rc == 0) return;
  TZS_print_tzeerr(&server->errlog, 1, "Error %d in %s the start-up's work on the first connection.\n", rc,
                   on ? "beginning" : "ending");
  if (on) fail(server, rc, SV_EXIT_INSTANCE);
}

// 21. The shared state and the process record.
void attach_shared_state(srvr_info* server, const ListenerParams& p) {
  int rc = init_shared_memory(server, p.sysname, p.nodename);
  if (rc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Cannot Attach to Shared Memory %d\n", rc);
    fail(server, rc, SV_EXIT_SHARED_STATE);
  }
}

// 22. The log-file tables, created when missing.
void ensure_log_file_tables(srvr_info* server) {
  if (DB_log_system_tables_exist(server->conn) == 0) return;
  int rc = DB_log_system_tables_create(server->conn);
  if (rc != 0) fail(server, rc, SV_EXIT_LOG_FILES);
}

// 23. The real user, also as the process record's owner, and the release with the DBMS's name.
void take_real_user(srvr_info* server) {
  DB_instance_get_real_user(server->conn, server->user_name);
  if (server->pinfo != nullptr) TZS_wstrncpy(server->pinfo->owner, server->user_name, SM_PINFO_OWNER_LEN - 1);
  char dbms[DB_DBMS_TEXT_LEN * 3];
  TZS_wstr_to_utf8(dbms, sizeof dbms, server->conn->dbms_name);
  fill_release(server, dbms);
  std::fflush(stderr);
}

// Mode 4: the session's end of the slot argument 5 names, once the listener's channels are closed. Frees shm.
void attach_shared_channel(srvr_info* server, TZ_SHM* shm, const char* shm_name) {
  server->channel = CH_create(CH_KIND_SHM, 0, nullptr, &server->errlog);
  int rc = server->channel != nullptr ? CH_reset_shared_chanl_io(shm, server->channel, SHM_name_slot(shm_name))
                                      : TZE_NO_MEMORY;
  SHM_free(shm);  // the channel holds the mapping
  if (rc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Cannot create shared channel IO.\n");
    SV_exit(server, SV_EXIT_LINK);
  }
}

// 24. The client link (the listener's channels close once the client is there) and the channel over it.
void link_client(srvr_info* server, int32_t inherited, const char* shm_name) {
  TZ_SHM* shm = nullptr;
  if (server->io_mode == SV_IO_SHARED_MEMORY) {
    // Parameter 12 is the secret inside the object the client made: an object named by anyone else is refused.
    const int rc = SHM_server_init(&shm, shm_name, server->link_token, &server->errlog);
    explicit_bzero(server->link_token, sizeof server->link_token);
    if (rc != 0) {
      TZS_print_tzeerr(&server->errlog, 1, "Cannot create shared channel IO.\n");
      fail_code_only(server, TZE_NET_FAILURE, SV_EXIT_LINK);
    }
  }
  if (server->io_mode == SV_IO_IN_PROCESS) {
    server->channel = CH_create(CH_KIND_CMEM, 0, nullptr, &server->errlog);
    if (server->channel == nullptr || CH_CMEM_readjust_chanlsys(server->channel, server->cmem_system) != 0) {
      TZS_print_tzeerr(&server->errlog, 1, "Cannot create shared channel IO.\n");
      SV_exit(server, SV_EXIT_LINK);
    }
  }
  int rc = SV_start_engine(server, server->listener, inherited);
  if (rc != 0) {
    SHM_free(shm);
    if (rc != TZE_LOGIN_NOT_ALLOWED) {
      TZS_print_tzeerr(&server->errlog, 1, "TZE SERVER CAN'T CONNECT TO CLIENT (%d).\n", rc);
    }
    SV_exit(server, SV_EXIT_LINK);
  }
  LO_close(server->listener);
  server->listener = nullptr;
  if (shm != nullptr) attach_shared_channel(server, shm, shm_name);
  if (server->channel == nullptr) {
    server->channel = CH_create(server->channel_type, 0, &server->socket, &server->errlog);
    if (server->channel == nullptr) {
      TZS_print_tzeerr(&server->errlog, 1, "Cannot create channel IO.\n");
      SV_exit(server, SV_EXIT_LINK);
    }
  }
  CH_set_client_or_server(server->channel, CH_SERVER);
  if (!server->utf8_client) sv_channel_set_converter(server->channel);
  CH_set_clntcharset(server->channel, server->utf8_client ? "UTF-8" : server->client_charset);
}

// 25. No stream yet.
void clear_streams(srvr_info* server) {
  server->streams = nullptr;
  server->next_stream_id = 1;
  server->open_streams = 0;
}

// 26. The registration cache.
void create_registration_cache(srvr_info* server) {
  int rc = registry_create(server, &server->registry);
  if (rc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Can not init shared table registry (%d)\n", rc);
    SV_exit(server, SV_EXIT_REGISTRY);
  }
}

// 27. The log files; deletes an earlier session left pending are committed. The purge of ended sessions' log
// files waits for the session's first log-file work: it scans the user's relations, a fresh backend's dearest
// start-up read, which a session that never uses log files would pay for nothing.
void start_log_files(srvr_info* server) {
  if (DB_log_init_lazy(server->conn) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Cannot init log file system.\n");
    SV_exit(server, SV_EXIT_LOG_FILES);
  }
  int rc = DB_trans_def_commit(server->conn);
  if (rc != 0) TZS_print_tzeerr(&server->errlog, 1, "Error %d in commiting logfile deletes, continuing.\n", rc);
}

// 29. The greeting: the release record, then MAXBLOBSIZE and STREAMPOOLSIZE.
void greet_client(srvr_info* server) {
  if (CH_write_release_83(server->channel, &server->release) != 0 || CH_flush(server->channel) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Cannot Write Release Info %d\n", TZE_NET_FAILURE);
    SV_exit(server, SV_EXIT_CHANNEL);
  }
  if (CH_write_long(server->channel, server->config_record.MAXBLOBSIZE) != 0 ||
      CH_write_long(server->channel, server->config_record.STREAMPOOLSIZE) != 0 || CH_flush(server->channel) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Cannot Write Max Blob Size %d\n", TZE_NET_FAILURE);
    SV_exit(server, SV_EXIT_CHANNEL);
  }
}

// 31. The command loop, then the end of the session.
int run_session(srvr_info* server) {
  std::fflush(stderr);
  int last = SV_command_loop(server);
  sv_list_remove(server);
  stop_engine(server);
  if (!server->own_process) sv_thread_owns_record(nullptr);
  sv_free_record(server);
  return last;
}

}  // namespace

extern "C" {

void sv_prepare_spare(void) {
  db_conn_prepare();
  int32_t status = 0;
  TZS_svr_ucnvClose(TZS_svr_ucnvOpen(nullptr, &status));
}

int S_get_error(srvr_info* server, int utf8, UConverter* converter, SV_ClientError* out) {
  _DB_ExtendedError e = server->xerr;
  if (server->conn != nullptr) e = DB_instance_get_xerr(server->conn);
  out->code = e.code;
  out->native_code = e.native_code;
  if (utf8 || converter == nullptr) {
    TZS_wstr_to_utf8(out->text1, sizeof out->text1, e.message);
    TZS_wstr_to_utf8(out->text2, sizeof out->text2, e.detail);
    return 0;
  }
  int rc = TZS_svr_ucnvFromWChars(converter, out->text1, 512, e.message, -1, nullptr);
  if (rc == 0) rc = TZS_svr_ucnvFromWChars(converter, out->text2, 4096, e.detail, -1, nullptr);
  return rc;
}

int S_nodax_main(SV_NodaxArgs* args) {
  // 1. Exactly nine arguments.
  check_arguments(args);
  char** argv = args->argv;
  // 2. The record.
  srvr_info* server = new_server_record(args);
  // 3. Mode.
  set_mode(server, argv[6]);
  if (server->threaded) open_listener_channels(server, argv[7], argv[8]);
  // 4, 5.
  take_names(server, argv);
  // 6. NLS.
  static thread_local char client_text[SV_DATABASE_LEN * 3];
  read_client_nls(server, argv[3], client_text, sizeof client_text);
  // 7. Converter for clients that do not send UTF-8.
  open_client_converter(server);
  // 8. Database and user names.
  convert_names(server, client_text, argv[4]);
  // 9. Local channels to the listener.
  open_listener_channels(server, argv[7], argv[8]);
  // 10. The twelve parameters, and the password from the first.
  static thread_local ListenerParams params;
  read_parameters(server, &params);
  char16_t password[kPasswordUnits] = {0};
  const int unpack_rc = take_password(server, &params, password);
  // 11. Error log.
  open_error_log(server, client_text, params);
  // 12. A password that cannot be unscrambled ends the start-up.
  refuse_bad_password(server, unpack_rc);
  // 13. Open the instance.
  const bool password_given = open_the_instance(server, password, params);
  // 14. Direct connect: the instance's release must suit this driver.
  const int instance_release = check_instance_release(server);
  // 15. Server configuration.
  read_configuration(server);
  // 16. Temporary folder.
  choose_temp_folder(server);
  // 17. Clock skew.
  check_clock_skew(server, params.listener_clock, password_given);
  // 18. Instance status.
  check_accepting(server);
  // 19. Initialise the instance.
  init_instance(server);
  // 20. Direct connect: system tables and stored routines installed and current.
  check_installation(server, instance_release);
  // 21-27 run with no transaction of the client's open: the work of the secondary connection runs on the primary,
  // and the secondary opens only when the session first needs it.
  bookkeeping_on_primary(server, true);
  // 21. Shared state and process record.
  attach_shared_state(server, params);
  // 22. Log-file tables.
  ensure_log_file_tables(server);
  // 23. The real user, also as the process record's owner.
  take_real_user(server);
  // 24. Client link and channel.
  link_client(server, params.inherited, argv[5]);
  // 25. Streams.
  clear_streams(server);
  // 26. Registration cache.
  create_registration_cache(server);
  // 27. Log files.
  start_log_files(server);
  bookkeeping_on_primary(server, false);
  // 28. Temporary files.
  initialize_temporary_files(server->temp_path, &server->xerr.code);
  // 29. Greeting.
  greet_client(server);
  // 30. Message catalogue.
  read_catalogue(server, params.home);
  // 31.
  return run_session(server);
}
}

extern "C" int sv_channel_set_converter(TZ_CHANNEL* channel) {
  return CH_set_converter(channel, open_converter, close_converter, from_wchars, to_wchars);
}
