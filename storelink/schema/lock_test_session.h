// lock_test_session.h: what the lock tests of this folder share: a connection's shared-state handle with its
// process row, two such connections to one instance, and a row of a connection whose backend is gone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "test_connection.h"
#include "test_instance.h"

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

// A part of a lock row as the tests write it.
inline std::string lock_row_part(int64_t value) { return std::to_string(value); }
inline std::string lock_row_part(const std::string& text) { return text; }

// Two connections to one instance, each with its handle and process row: where each lock kind's tests start.
class TwoLockSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_EQ(install_instance(a.get()), 0) << narrow(a->xerr.message);
    sa.open(a);
    sb.open(b);
  }
  // A lock row as the kinds' rows() read it: the holder's connection id and then the parts, joined by '/'.
  template <class... Parts>
  static std::string row_of(const LockSession& s, const Parts&... parts) {
    std::string text = std::to_string(s.id());
    ((text += "/" + lock_row_part(parts)), ...);
    return text;
  }
  // A handle's local lock list as "key/type:in_table" entries, newest first; key_and_type gives an entry's two.
  template <class Entry, class KeyAndType>
  static std::string local_list(const Entry* first, KeyAndType key_and_type) {
    std::string text;
    for (const Entry* e = first; e != nullptr; e = e->next) {
      auto [key, type] = key_and_type(e);
      text += (text.empty() ? "" : " ") + std::to_string(key) + "/" + std::to_string(type) + ":" +
              std::to_string(e->in_table);
    }
    return text;
  }

  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  LockSession sa, sb;
};

}  // namespace pelmar::testing
