// maker_lock.h: the lock under which one connection at a time makes a named thing that several sessions may set
// out to make at once (an owner's log-file catalogue, a table's registration); the others wait, then look again.
#pragma once

#include <cstdint>
#include <string>

#include "core/db_records.h"

// A session-level lock of the secondary connection, keyed by a class (four letters as one integer, one per kind of
// thing) and the hash of a text naming the thing, the same in every session. Held from take() until it goes out of
// scope, across the commits of the work it guards; then released and the secondary's transaction ended (a failure
// being answered stays the connection's extended error). The connection's end releases it too.
// Requires: the instance is open on the connection.
class DbMakerLock {
 public:
  DbMakerLock(_DB_InstanceRecord* conn, int32_t key_class) : conn_(conn), class_(key_class) {}
  ~DbMakerLock();
  DbMakerLock(const DbMakerLock&) = delete;
  DbMakerLock& operator=(const DbMakerLock&) = delete;
  // Waits for the lock; the secondary's lock timeout bounds the wait. 0, or the statement's code (-49 for a wait
  // that timed out, -409), the secondary then rolled back.
  int take(const std::u16string& name);

 private:
  int call(const char16_t* function);
  _DB_InstanceRecord* conn_;
  int32_t class_;
  std::u16string name_;
  bool held_ = false;
};
