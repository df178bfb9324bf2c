// startup_read.cpp: a session's start-up reads in one call (tze.session_start), kept on the connection until the
// steps that use them take them.
#include "core/startup_read.h"

#include <memory>

#include "core/statement.h"
#include "tze/tze_errors.h"

struct _DB_StartupRead {
  int tze_id = -1;
  bool config_taken = false;
  int layer_count = -1;
  std::vector<DB_StartupConfigRow> config;
  std::string settings;  // the digest of the login's and database's settings; empty: not read
  int admitted = -1;     // whether the backend would be admitted as a new one; -1: not read
};

namespace {

// The routine's row kinds (session_start.sql). Kind 4, the log files' relations, comes only from an instance's
// older routine and is skipped: the purge reads them when log files are first used.
enum Kind { kUser = 0, kConnectionId = 1, kLayerCount = 2, kConfig = 3, kSettings = 5, kAdmitted = 6 };

}  // namespace

int db_startup_read(_DB_InstanceRecord* conn, std::u16string* user) {
  db_startup_read_free(conn);
  auto read = std::make_unique<_DB_StartupRead>();
  bool user_read = false;
  int status = 0;
  {
    db::Statement st(conn);
    st.ends_transaction().prepare(u"SELECT kind, name, text_value, num_value FROM tze.session_start()");
    status = st.for_each_row([&] {
      switch (st.int32(1)) {
        case kUser:
          *user = st.text(2);
          user_read = true;
          break;
        case kConnectionId:
          read->tze_id = int(st.int64(4));
          break;
        case kLayerCount:
          read->layer_count = int(st.int64(4));
          break;
        case kConfig: {
          DB_StartupConfigRow row;
          row.name = st.text(2);
          row.text_null = st.is_null(3);
          row.text = st.text(3);
          row.num_null = st.is_null(4);
          row.num = int32_t(st.int64(4));
          read->config.push_back(std::move(row));
          break;
        }
        case kSettings:
          for (char16_t ch : st.text(3)) read->settings.push_back(ch < 0x80 ? char(ch) : '?');
          break;
        case kAdmitted:
          read->admitted = st.is_null(4) ? -1 : int(st.int64(4));
          break;
        default:
          break;
      }
      return 0;
    });
  }
  // A failed read (an instance set up before the routine, or one missing what it reads) leaves the reads to the
  // steps themselves, each of which then answers its own failure as before.
  if (status != 0 || !user_read) return TZE_FINISHED;
  conn->startup_read = read.release();
  return 0;
}

bool db_startup_take_id(_DB_InstanceRecord* conn, int* id) {
  _DB_StartupRead* r = conn != nullptr ? conn->startup_read : nullptr;
  if (r == nullptr || r->tze_id <= 0) return false;
  *id = r->tze_id;
  r->tze_id = -1;
  return true;
}

bool db_startup_take_config(_DB_InstanceRecord* conn, std::vector<DB_StartupConfigRow>* rows, int* layer_count) {
  _DB_StartupRead* r = conn != nullptr ? conn->startup_read : nullptr;
  if (r == nullptr || r->config_taken || r->layer_count < 0) return false;
  r->config_taken = true;
  *rows = std::move(r->config);
  *layer_count = r->layer_count;
  return true;
}

std::string db_startup_settings(const _DB_InstanceRecord* conn) {
  return conn != nullptr && conn->startup_read != nullptr ? conn->startup_read->settings : std::string();
}

int db_startup_admitted(const _DB_InstanceRecord* conn) {
  return conn != nullptr && conn->startup_read != nullptr ? conn->startup_read->admitted : -1;
}

void db_startup_read_free(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->startup_read;
  conn->startup_read = nullptr;
}
