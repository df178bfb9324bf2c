// test_worker_stream.h: database tests of the session's stream workers: a stream of a WorkerSession whose channel
// is one end of an in-process pair (the test plays the client on the other end), and registrations written
// straight into the registry with the flags a test needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "schema/stamps.h"
#include "server/query_engine.h"
#include "server/streams.h"
#include "test_worker_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_rows.h"
#include "tze/tze_streambuf.h"

namespace pelmar::testing {

// A stream of `server` with its own channel pair: the session's end becomes server->channel, the test writes and
// reads on `client`. One at a time per session (more streams on the same channel: stream_create); the session's
// streams and transfer buffers go when the object does (before its session).
class WorkerStream {
 public:
  explicit WorkerStream(srvr_info* server) : server_(server) {
    if (server->stream_spec[0] == 0) {
      const int32_t spec[10] = {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400};
      std::memcpy(server->stream_spec, spec, sizeof spec);
      std::memcpy(server->stream_limits, spec, 6 * sizeof(int32_t));
    }
    if (server->next_stream_id == 0) server->next_stream_id = 1;
    EXPECT_EQ(server->channel, nullptr) << "the session has a channel already";
    EXPECT_EQ(CH_create_pair(nullptr, &client, &server->channel), 0);
    CH_set_client_or_server(client, CH_CLIENT);
    EXPECT_EQ(stream_create(server, &s), 0);
  }
  ~WorkerStream() {
    destroy_server_streams(server_);
    CH_destroy(client);
    CH_destroy(server_->channel);
    server_->channel = nullptr;
  }
  WorkerStream(const WorkerStream&) = delete;
  WorkerStream& operator=(const WorkerStream&) = delete;

  TZ_CHANNEL* channel() { return server_->channel; }
  // The reply code the session wrote.
  int32_t reply() {
    int32_t code = INT32_MIN;
    EXPECT_EQ(CH_read_long(client, &code), 0);
    return code;
  }
  // The next value the session's end reads is the sentinel the client wrote after its request: the session read
  // exactly what the client sent.
  void expect_in_step(int32_t sentinel) {
    int32_t v = 0;
    EXPECT_EQ(CH_read_long(server_->channel, &v), 0);
    EXPECT_EQ(v, sentinel) << "the session read more or less than the client sent";
  }

  // After the execute: asks for the next buffer and decodes its first row into `row` (areas for the stream's
  // columns), the row as the client receives it. 0, or the first failure's code.
  int read_first_row(_TZ_RowPointers* row) {
    SB_BUFFER* rb = nullptr;
    int rc = SB_init(SB_TYPE_RECEIVE, 0, 1 << 20, 1, 0, client, &rb);
    if (rc == 0) rc = next_buffer(channel(), s);
    if (rc == 0) rc = reply();
    if (rc == 0) rc = SB_receive_buffer(rb);
    const void* data = nullptr;
    int len = 0;
    if (rc == 0) rc = SB_get_row(rb, &data, &len);
    int16_t filters = 0;
    if (rc == 0) rc = TZS_decode_row(data, len, row, nullptr, 0, &filters, nullptr);
    SB_free(rb);
    return rc;
  }

  TZ_CHANNEL* client = nullptr;
  _SV_StreamRecord* s = nullptr;

 private:
  srvr_info* server_;
};

// WorkerDb with registrations written by SQL: `flags` are TZ_REGISTRATION_FLAGS, `rowid` the row-id column ("" for
// none). The session sees them at its next lookup (the registrations stamp is moved).
class WorkerStreamDb : public WorkerDb {
 protected:
  void add_registration(int id, const std::string& table, int flags, const std::string& rowid = "",
                        const std::string& owner = "") {
    const std::string who = owner.empty() ? user() : owner;
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
            "object_flags, registration_date, minimum_id) VALUES (" + std::to_string(id) + ", '" + db.name() +
            "', '" + who + "', '" + table + "', " + (rowid.empty() ? "NULL" : "'" + rowid + "'") + ", " +
            std::to_string(flags) + ", 0, 1)");
    ASSERT_EQ(SM_shared_registration_touch(s->info.shared, 0), 0);
  }
};

}  // namespace pelmar::testing
