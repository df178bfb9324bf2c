// lock_test_session.h: what the lock tests of this folder share: a connection's shared-state handle with its
// process row, and a row of a connection whose backend is gone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "test_connection.h"

namespace pelmar::testing {

struct LockSession {
  _SM_ServerHandle* handle = nullptr;
  LayerConnection* conn = nullptr;
  ~LockSession() { close(); }
  void open(LayerConnection& c, int read_only = 0) {
    conn = &c;
    ASSERT_EQ(SM_server_open(c.get(), "inst", nullptr, 1, read_only, 1, nullptr, &handle, c->errlog), 0) << c.log();
    ASSERT_EQ(SM_pinfo_add(handle, handle->tze_id, "sys", "node", 0, 1), 0) << c.log();
  }
  void close() {
    if (handle != nullptr) SM_server_close(handle);
    handle = nullptr;
    if (conn != nullptr) db_lock_calls_release(conn->get());
  }
  int id() const { return handle->tze_id; }
};

// The process row of connection `tze_id` with a backend that does not exist.
inline std::string gone_process_row(int tze_id) {
  return "INSERT INTO tze.process_information (tze_id, spid, server_id, start_time, rcount, wcount, opcount, "
         "numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes, owner, direct_connect, sysname, nodename, "
         "xdr_needed) VALUES (" +
         std::to_string(tze_id) +
         ", 2000000000, 1, LOCALTIMESTAMP(0), 0, 0, 0, 0, 0, 0, 0, 0, 'x', 'N', 's', 'n', 'N')";
}

}  // namespace pelmar::testing
