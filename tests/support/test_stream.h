// test_stream.h: a database-layer stream for a test, on a LayerConnection's record or on a zero-filled record
// without a server; both are released and freed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/db_stream.h"

namespace pelmar::testing {

// A zero-filled connection record with no server behind it (unit tests of what needs no database).
class OfflineConnection {
 public:
  OfflineConnection() : conn_(static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)))) {}
  ~OfflineConnection() {
    db_free_stream_building(conn_);
    std::free(conn_);
  }
  OfflineConnection(const OfflineConnection&) = delete;
  OfflineConnection& operator=(const OfflineConnection&) = delete;
  _DB_InstanceRecord* get() { return conn_; }
  _DB_InstanceRecord* operator->() { return conn_; }

 private:
  _DB_InstanceRecord* conn_;
};

// DB_stream_init on `conn`; DB_stream_free and free() at the end.
class TestStream {
 public:
  explicit TestStream(_DB_InstanceRecord* conn, const int* spec = nullptr, const _DB_StreamCaller* caller = nullptr) {
    EXPECT_EQ(DB_stream_init(&stream_, conn, caller, spec), 0);
  }
  ~TestStream() {
    DB_stream_free(stream_);
    std::free(stream_);
  }
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;
  _DB_StreamRecord* get() { return stream_; }
  _DB_StreamRecord* operator->() { return stream_; }

 private:
  _DB_StreamRecord* stream_ = nullptr;
};

}  // namespace pelmar::testing
