// test_version_client_steps.h: the steps of a random run over a versioned table (test_version_model.h) that a
// client's stream makes in a state (rows edited, restored and copied from another state) and those of the
// administrator (folds and compresses), each told to the model, and the fixture of those runs. The runs of
// tests/e2e (one user, two users) share them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_deadline.h"
#include "test_version_client.h"
#include "test_version_model.h"

namespace pelmar::testing {

// What a failed call adds to its message (the session's log, say).
using WhyText = std::function<std::string()>;

// One to three edits through the stream in an open leaf of the model's (a random one unless given): an insert
// (buffered or not), an update (by where clause or row id) or a delete (by row id, id list or where clause).
inline std::string client_edit_rows(VersionModel& m, VersionClient& rw, int64_t leaf, const WhyText& why) {
  std::vector<int64_t> leaves = m.open_leaves();
  if (leaves.empty()) return "";
  const int64_t e = leaf != 0 ? leaf : m.any(leaves);
  EXPECT_EQ(rw.at(e), 0) << e << rw.error();
  for (int n = 1 + int(m.pick(3)); n > 0; --n) {
    Rows& rows = m.v.rows[e];
    const int kind = rows.empty() ? 0 : int(m.pick(3));
    const int32_t r = kind == 0 ? m.next_row++ : m.any(rows).first, val = int32_t(m.pick(1000));
    const int how = int(m.pick(kind == 1 ? 2 : 3));
    m.note(kind == 0 ? "insert" : kind == 1 ? "update" : "delete", {e, r, how});
    const std::string where = "id = " + std::to_string(r);
    int rc = 0;
    if (kind == 0) {
      rc = rw.insert({{r, val}}, how == 0);
      m.v.follow_edit(e, r, val);
    } else if (kind == 1) {
      rc = how == 0 ? rw.update_where(where, val) : rw.update_rows({{r, val}});
      m.v.follow_edit(e, r, val);
    } else {
      rc = how == 0 ? rw.delete_row(r) : how == 1 ? rw.delete_ids({r}) : rw.delete_where(where);
      m.v.follow_edit(e, r, std::nullopt);
    }
    EXPECT_EQ(rc, 0) << m.history.back() << ": " << rw.error() << why();
  }
  return "edit rows";
}

// Rows of an open leaf given the versions the state `from` sees (request 118, `from` the stream's second state),
// as VersionModel::copy_rows_step picks them.
inline std::string client_copy_rows(VersionModel& m, VersionClient& rw, const std::string& table, int64_t from,
                                    const WhyText& why) {
  return m.copy_rows_step(from, [&](int64_t source, int64_t to, const std::vector<int32_t>& ids) {
    EXPECT_EQ(TZ_stream_set_state64(rw.stream(), to, source, 3), 0) << rw.error();
    EXPECT_EQ(TZ_stream_copy_state_rows(rw.stream(), table.c_str(), int32_t(ids.size()), ids.data()), 0)
        << to << " from " << source << ": " << rw.error() << why();
  });
}

// A leaf's own edits of some rows undone (request 120), or the lineage's latest edits of rows whose edit only the
// leaf's path sees (request 255), through the stream in the leaf, as VersionModel::restore_step picks them.
inline std::string client_restore(VersionModel& m, VersionClient& rw, const std::string& table, bool from_lineage,
                                  const WhyText& why) {
  return m.restore_step(from_lineage, [&](int64_t s, const std::vector<int32_t>& ids) {
    EXPECT_EQ(rw.at(s), 0) << s << rw.error();
    const int rc = from_lineage ? TZ_stream_restore_rows_from_lineage_by_rowid(rw.stream(), table.c_str(),
                                                                               int32_t(ids.size()), ids.data())
                                : TZ_stream_restore_rows(rw.stream(), table.c_str(), int32_t(ids.size()), ids.data());
    EXPECT_EQ(rc, 0) << s << ": " << rw.error() << why();
  });
}

// The administrator's steps, made once `reconnect` has ended the users' sessions (so that it meets no lock of
// theirs) and followed by the model: a state made the base with the chain above it (a trim into state 0), and the
// whole tree compressed.
inline std::string client_fold(VersionModel& m, TZ_CONNECTION* dba, const std::function<void()>& reconnect,
                               const WhyText& why) {
  return m.fold_step([&](int64_t s) {
    reconnect();
    EXPECT_EQ(TZ_state_trim_tree(dba, 0, s), 0) << s << why();
  });
}
inline std::string client_compress(VersionModel& m, TZ_CONNECTION* dba, const std::function<void()>& reconnect,
                                   const WhyText& why) {
  return m.compress_step([&] {
    reconnect();
    EXPECT_EQ(TZ_state_compress_tree(dba), 0) << why();
  });
}

// The clients' runs: the versioned table "parcels" (row ids in "id", chosen by the client) with base rows 1..8,
// registered for saves to base, laid out before the listener starts; the administrator's client.
class VersionModelClients : public VersionClients {
 protected:
  void before_listener() override {
    table = std::make_unique<VersionedDb>(inst.db);
    table->fill_base(8);
    ASSERT_EQ(db_transaction_commit(table->conn.get()), 0);
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " +
                 std::to_string(TZ_REG_MV_UNIQUE_INDEXES) + " WHERE registration_id = " +
                 std::to_string(VersionedDb::kReg));
  }
  // The streams a run holds go first (the run's TearDown), then the clients, then the table's connection.
  void TearDown() override {
    VersionClients::TearDown();
    table.reset();
  }
  // Waits until the sessions that ended hold no state lock any more.
  void expect_no_state_locks() {
    ASSERT_TRUE(eventually([&] { return inst.count("SELECT count(*) FROM tze.state_locks") == 0; }))
        << inst.db.query("SELECT string_agg(tze_id || ':' || state_id || ':' || lock_type, ' ') FROM tze.state_locks")[0];
  }

  std::unique_ptr<VersionedDb> table;
  TZ_CONNECTION* dba = nullptr;
};

}  // namespace pelmar::testing
