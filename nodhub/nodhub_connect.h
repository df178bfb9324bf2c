// nodhub_connect.h: the client's connect record and the listener's answer, read and written
// directly on the accepted socket with a deadline, so a slow or hostile peer cannot hold a slot.
// Layouts are those of tze_client.h (connect record, listener answer).
#pragma once

#include <stdint.h>

#include <string>

enum {
  NODHUB_MAX_INSTANCE = 64,    // byte limits of the connect record's texts
  NODHUB_MAX_NLS = 256,
  NODHUB_MAX_USER = 128,
  NODHUB_MAX_PASSWORD = 1024,
  NODHUB_MAX_SYSTEM = 256,
};

struct NodhubConnectRecord {
  int32_t release = 0;
  std::string instance;
  std::string nls;        // "db;charset;lang;locale"
  std::string user;
  std::string password;   // scrambled form, passed on as it came; never logged
  std::string sysname;
  std::string nodename;
  int32_t io_mode = 0;    // 0 = the listener's choice
  std::string shm_name;   // mode 4: the client's shared-memory object (tze_shm.h form), the session's argument 5
  std::string shm_secret; // mode 4: the secret inside that object, the session's parameter 12; never logged
};

// Reads one connect record from fd within timeout_ms. Returns 0; -10 when the peer closed, the
// link failed or the deadline passed (also mid-record); -66 for a wrong magic, a text longer than
// its limit, a negative length, a text holding a NUL byte, a text other than the password holding a
// control character (nodhub_has_control_character), an I/O mode other than 0-4, or in mode 4 a
// shared-memory name not of the form SHM_name_valid accepts or a secret not of the form SHM_secret_valid
// accepts. Nothing is read past the record.
int nodhub_read_connect_record(int fd, int timeout_ms, NodhubConnectRecord* rec);

// True when text holds a C0 control (line breaks, escape), DEL, or a C1 control in UTF-8 (U+0080..U+009F).
bool nodhub_has_control_character(const std::string& text);

// The session's outcome as the listener read it from the start-up channel.
struct NodhubOutcome {
  int32_t status = 0;
  int32_t port = 0;          // -1 inherited socket, 0 UNIX socket, else the TCP port
  int32_t pid = 0;
  int32_t connection_id = 0;  // the id of the session's process row (0: not told)
  std::string user;          // user name the session reports
  int32_t dbms_code = 0;     // with the statuses that carry texts (TZ_start_failure_has_texts)
  std::string text1, text2;  // with the same
};

// Writes the listener's answer for io_mode (1 to 4) in one piece: the status; on success the
// mode, the pid and the mode data (socket path and token, or port and token; none for 1 and 4); on
// a code that carries texts (TZ_start_failure_has_texts) the DBMS code and both texts. 0 or -10.
int nodhub_write_answer(int fd, int io_mode, const NodhubOutcome& outcome, const std::string& socket_path,
                        const std::string& token);
