// versioned_edit_bench.cpp: a client editing a layer in a child state of the default version and reading it back
// there, beside the same client doing the same on a plain layer in the same run, as ratios (plain time / versioned
// time) for the writes and for the read. The work, the same on both layers, as an editing client does it:
//   - the features inserted through a buffered insert stream (id, name, point, a 100-byte value),
//   - a tenth of them moved and renamed through a buffered update-by-row stream,
//   - a twentieth (none of the moved ones) deleted by id lists of 500,
//   - every feature left read through a query stream (in the state on the versioned layer).
//   versioned_edit_bench <listener port> <database> <plain table> <versioned table> [features [repetitions]]
// Both tables are made empty by `pelmar_demo make-layer` (kind points); the second is made multiversioned here
// (request 78). Each repetition empties the plain table and works in a new state, deleted afterwards. Beside the
// times it prints what explains them and does not move with the machine's load: per 1,000 edits (per 1,000 rows
// read) the client's writes to the session (about one per request), the reads of the session's database
// backends (about one per statement or round trip), the table and index scans and the commits the database
// counted; and the processor time of the session and its backends ("server time").
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client_bench_support.h"
#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_states.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"

namespace {

using client_bench::Clock;
using client_bench::env;
using client_bench::median;
using client_bench::ms_since;

// Buffers of 256 KiB-1 MiB with up to 5000 rows each, pool of 3 (an editing program's larger buffers).
const int32_t kSpec[10] = {262144, 1048576, 5000, 0, 0, 0, 0, 0, 3, 0};
constexpr int kDeleteBatch = 500;

bool moved(int i) { return i % 10 == 0; }   // i counts the features from 1
bool deleted(int i) { return i % 20 == 5; }  // never a moved one

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---- What the processes did: processor time from /proc, messages from the session's TCP links -----------------

// Data segments the session sent on its links: to the database (each request it makes there goes as one segment
// unless it is larger than one) and to the client (its answers), and those it received from the client (the
// client's requests). Read through a copy of each of its TCP sockets; also the local ports of its links to the
// database, by which its backends are known.
struct Links {
  long to_db = 0, from_client = 0;
  std::vector<int> db_ports;
};

Links session_links(const std::string& pid, int db_port) {
  Links l;
  const int pidfd = int(syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0));
  if (pidfd < 0) return l;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    const int fd = int(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e.path().filename().c_str()), 0));
    if (fd < 0) continue;
    tcp_info info{};
    socklen_t len = sizeof info;
    sockaddr_in peer{}, self{};
    socklen_t plen = sizeof peer, slen = sizeof self;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.sin_family == AF_INET) {
      if (ntohs(peer.sin_port) == db_port) {
        l.to_db += info.tcpi_data_segs_out;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) == 0) l.db_ports.push_back(ntohs(self.sin_port));
      } else {
        l.from_client += info.tcpi_data_segs_in;
      }
    }
    close(fd);
  }
  close(pidfd);
  return l;
}

// The database's own counts over the user's tables (scans, rows written) and its commits. Backends report them
// when they end, so they are read after the session closed and its backends are gone.
struct DbCounts {
  long seq_scans = 0, index_scans = 0, rows_written = 0, commits = 0;
};

DbCounts db_counts(PGconn* pg) {
  DbCounts c;
  PGresult* r = PQexec(pg,
                       "SELECT (SELECT coalesce(sum(seq_scan), 0) FROM pg_stat_user_tables WHERE schemaname = "
                       "current_user), (SELECT coalesce(sum(idx_scan), 0) FROM pg_stat_user_tables WHERE schemaname = "
                       "current_user), (SELECT coalesce(sum(n_tup_ins + n_tup_upd + n_tup_del), 0) FROM "
                       "pg_stat_user_tables WHERE schemaname = current_user), (SELECT xact_commit FROM "
                       "pg_stat_database WHERE datname = current_database())");
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
    c.seq_scans = std::atol(PQgetvalue(r, 0, 0));
    c.index_scans = std::atol(PQgetvalue(r, 0, 1));
    c.rows_written = std::atol(PQgetvalue(r, 0, 2));
    c.commits = std::atol(PQgetvalue(r, 0, 3));
  } else {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  }
  PQclear(r);
  // This transaction's own statistics are not yet counted; the next read starts from fresh figures.
  PQclear(PQexec(pg, "SELECT pg_stat_clear_snapshot()"));
  return c;
}

std::vector<std::string> rows_of(PGconn* pg, const std::string& sql) {
  std::vector<std::string> out;
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  return out;
}

bool exec(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  PQclear(r);
  return ok;
}

// A session through the listener, with the processes that serve it: its own and its database backends. A session
// opens its second backend only when it first needs it, so the backends are looked up again at each mark, by the
// local ports of the session's links to the database: one that opened since the last mark counts whole in the
// phase that opened it.
class Session {
 public:
  Session(const std::string& port, const std::string& database, PGconn* pg) : pg_(pg), db_port_(std::atoi(env("TZE_DBPORT"))) {
    conn = client_bench::open_session(port, database, kSpec);
    session_ = std::to_string(TZ_connection_get_session_pid(conn));
    find_backends(session_links(session_, db_port_));
  }
  // Closes the session and waits (up to a minute) until its backends are gone and have reported their counts.
  ~Session() {
    find_backends(session_links(session_, db_port_));
    TZ_connection_free(conn);
    const auto t0 = Clock::now();
    std::string list;
    for (const std::string& p : backends_) {
      if (!list.empty()) list += ',';
      list += p;
    }
    while (!list.empty() && ms_since(t0) < 60000 &&
           rows_of(pg_, "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + list + ")").at(0) != "0")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // At least the session's first backend was found (a session always has one).
  bool backends_found() const { return !backends_.empty(); }

  // Processor time of the session and its backends, and the session's messages.
  struct Mark {
    double server_ms = 0;
    Links links;
    Clock::time_point at;
  };
  Mark mark() {
    Mark m;
    m.links = session_links(session_, db_port_);
    find_backends(m.links);
    m.server_ms = client_bench::process_ms(std::atol(session_.c_str()));
    for (const std::string& p : backends_) m.server_ms += client_bench::process_ms(std::atol(p.c_str()));
    m.at = Clock::now();
    return m;
  }

  TZ_CONNECTION* conn = nullptr;

 private:
  // The backends serving the session's links to the database, added to those already known.
  void find_backends(const Links& links) {
    std::string ports;
    for (int p : links.db_ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    if (ports.empty()) return;
    for (std::string& p : rows_of(pg_, "SELECT pid FROM pg_stat_activity WHERE client_port IN (" + ports +
                                           ") AND client_addr IS NOT NULL AND datname = current_database()"))
      if (std::find(backends_.begin(), backends_.end(), p) == backends_.end()) backends_.push_back(p);
  }

  PGconn* pg_;
  int db_port_;
  std::string session_;
  std::vector<std::string> backends_;
};

// One phase's figures, taken from two marks.
struct Phase {
  double ms = 0, server_ms = 0;
  long requests = 0, to_db = 0;  // data segments: the client's to the session, the session's to the database
};

Phase between(const Session::Mark& a, const Session::Mark& b) {
  return {std::chrono::duration<double, std::milli>(b.at - a.at).count(), b.server_ms - a.server_ms,
          b.links.from_client - a.links.from_client, b.links.to_db - a.links.to_db};
}

std::string stream_error(TZ_STREAM* s, int rc) {
  TZ_EXTENDED_ERROR xe{};
  if (s != nullptr) TZ_stream_get_ext_error(s, &xe);
  return std::to_string(rc) + " (" + TZ_error_get_string(rc) + ") " + xe.err_msg1;
}

// ---- The editing client ----------------------------------------------------------------------------------------

struct Layer {
  std::string table;
  int64_t state = 0;  // 0: the plain layer (no state set)
};

// A stream on the session, in the layer's state when it has one.
TZ_STREAM* open_stream(TZ_CONNECTION* conn, const Layer& l) {
  TZ_STREAM* s = nullptr;
  int rc = TZ_stream_create(conn, &s);
  if (rc == 0 && l.state != 0) rc = TZ_stream_set_state64(s, l.state, 0, TZ_STATE_DIFF_NOCHECK);
  if (rc != 0) {
    std::fprintf(stderr, "stream on %s: %s\n", l.table.c_str(), stream_error(s, rc).c_str());
    TZ_stream_free(s);
    return nullptr;
  }
  return s;
}

bool point_at(HxCoordRef* cr, double x, double y, HxShape* shape) {
  HxPoint p{x, y};
  return HxsShapeInit(shape, cr) == 0 && HxShapeGeneratePoint(1, &p, nullptr, nullptr, shape) == 0 &&
         TZS_feature_compress(shape, 0) == 0;
}

int insert_all(TZ_STREAM* s, const Layer& l, int features, HxCoordRef* cr) {
  const char* cols[] = {"name", "shape", "val"};
  int rc = TZ_stream_insert_table(s, l.table.c_str(), 3, cols);
  if (rc == 0) rc = TZ_stream_set_write_mode(s, 1);
  std::string bytes;
  HxShape shape{};
  for (int i = 1; rc == 0 && i <= features; ++i) {
    const std::u16string name = u16("f" + std::to_string(i));
    bytes.assign(100, char('a' + i % 26));
    _TZ_LargeObject lob{100, 100, reinterpret_cast<unsigned char*>(bytes.data())};
    if (!point_at(cr, (i % 1000) * 10 + 0.5, (i / 1000) * 10 + 0.5, &shape)) rc = TZE_INVALID_ENTITY_TYPE;
    if (rc == 0) rc = TZ_stream_set_value(s, 1, name.c_str());
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &shape);
    if (rc == 0) rc = TZ_stream_set_value(s, 3, &lob);
    if (rc == 0) rc = TZ_stream_execute_insert(s);
    HxsShapeClear(&shape);
  }
  if (rc == 0) rc = TZ_stream_flush_buffered_writes(s);
  if (rc == 0) rc = TZ_stream_close(s, 0);
  return rc;
}

// ids[i - 1] is the row id of feature i.
int move_some(TZ_STREAM* s, const Layer& l, const std::vector<int32_t>& ids, HxCoordRef* cr) {
  const char* cols[] = {"name", "shape"};
  int rc = TZ_stream_update_row(s, l.table.c_str(), 2, cols);
  if (rc == 0) rc = TZ_stream_set_write_mode(s, 1);
  HxShape shape{};
  for (int i = 1; rc == 0 && i <= int(ids.size()); ++i) {
    if (!moved(i)) continue;
    const std::u16string name = u16("m" + std::to_string(i));
    int32_t id = ids[size_t(i - 1)];
    if (!point_at(cr, (i % 1000) * 10 + 5.5, (i / 1000) * 10 + 5.5, &shape)) rc = TZE_INVALID_ENTITY_TYPE;
    if (rc == 0) rc = TZ_stream_set_value(s, 1, name.c_str());
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &shape);
    if (rc == 0) rc = TZ_stream_set_value(s, 3, &id);
    if (rc == 0) rc = TZ_stream_execute_update_row(s);
    HxsShapeClear(&shape);
  }
  if (rc == 0) rc = TZ_stream_flush_buffered_writes(s);
  if (rc == 0) rc = TZ_stream_close(s, 0);
  return rc;
}

int delete_some(TZ_STREAM* s, const Layer& l, const std::vector<int32_t>& ids) {
  std::vector<int32_t> batch;
  int rc = 0;
  for (int i = 1; rc == 0 && i <= int(ids.size()); ++i) {
    if (deleted(i)) batch.push_back(ids[size_t(i - 1)]);
    if (!batch.empty() && (int(batch.size()) == kDeleteBatch || i == int(ids.size()))) {
      rc = TZ_stream_delete_by_ids(s, l.table.c_str(), int32_t(batch.size()), batch.data());
      batch.clear();
    }
  }
  return rc;
}

// What a read saw: its rows, the moved ones among them, and a checksum of every value read.
struct ReadOut {
  long rows = 0, moved = 0, sum = 0;
};

int read_all(TZ_STREAM* s, const Layer& l, ReadOut* out) {
  _TZ_QueryInfo* q = nullptr;
  TZ_queryinfo_create(&q);
  const char* tables[] = {l.table.c_str()};
  const char* columns[] = {"objectid", "name", "shape", "val"};
  TZ_queryinfo_set_tables(q, 1, tables);
  TZ_queryinfo_set_columns(q, 4, columns);
  int rc = TZ_stream_query_with_info(s, q);
  if (rc == 0) rc = TZ_stream_execute(s);
  HxShape shape{};
  while (rc == 0 && (rc = TZ_stream_fetch(s)) == 0) {
    int32_t id = 0;
    char name[32] = {};
    const void* data = nullptr;
    int32_t len = 0;
    TZ_stream_get_integer(s, 1, &id);
    TZ_stream_get_string(s, 2, name, sizeof name);
    TZ_stream_get_shape(s, 3, &shape);
    TZ_stream_get_blob(s, 4, &data, &len);
    out->sum += id + name[0] + shape.numofpts + len;
    out->moved += name[0] == 'm';
    ++out->rows;
  }
  HxsShapeClear(&shape);
  TZ_queryinfo_free(q);
  return rc == TZE_FINISHED ? TZ_stream_close(s, 0) : rc;
}

// ---- One side's run ----------------------------------------------------------------------------------------------

struct Run {
  Phase insert, move, remove, read;
  DbCounts write_counts, read_counts;
  long edits = 0, rows_read = 0;
  Phase writes() const {
    return {insert.ms + move.ms + remove.ms, insert.server_ms + move.server_ms + remove.server_ms,
            insert.requests + move.requests + remove.requests, insert.to_db + move.to_db + remove.to_db};
  }
};

DbCounts minus(const DbCounts& b, const DbCounts& a) {
  return {b.seq_scans - a.seq_scans, b.index_scans - a.index_scans, b.rows_written - a.rows_written,
          b.commits - a.commits};
}

class Bench {
 public:
  Bench(std::string port, std::string database, int features)
      : port_(std::move(port)), database_(std::move(database)), features_(features),
        pg_(client_bench::open_libpq(database_)) {
    user_ = rows_of(pg_, "SELECT current_user").at(0);
    exec(pg_, "SET client_min_messages = warning");  // no notice for a delta table that was not there
  }
  ~Bench() {
    HxCoordRefFree(cr_);
    PQfinish(pg_);
  }

  // The versioned table made multiversioned, and the coordinate reference of both layers' points. False on failure.
  bool prepare(const std::string& plain, const std::string& versioned) {
    Session s(port_, database_, pg_);
    _TZ_Registration reg{};
    int rc = TZ_registration_get_by_name(s.conn, versioned.c_str(), &reg);
    const std::string id = std::to_string(reg.registration_id);
    if (rc == 0 && (reg.object_flags & TZ_REG_MULTIVERSION) == 0) {
      // Delta tables an interrupted run left behind go first (the layer itself was made anew).
      if (!exec(pg_, "DROP TABLE IF EXISTS \"" + user_ + "\".a" + id + ", \"" + user_ + "\".d" + id)) return false;
      // The layer's primary key on the row id stays; the adds table gets its own key.
      reg.object_flags |= TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES;
      rc = TZ_registration_alter(s.conn, &reg);
    }
    if (rc != 0) {
      TZ_EXTENDED_ERROR xe{};
      TZ_connection_get_ext_error(s.conn, &xe);
      std::fprintf(stderr, "making %s multiversioned: %d (%s) %s\n", versioned.c_str(), rc, TZ_error_get_string(rc),
                   xe.err_msg1);
      return false;
    }
    adds_ = "\"" + user_ + "\".a" + id;
    TZ_STREAM* st = nullptr;
    const char* cols[] = {"shape"};
    rc = HxCoordRefCreate(&cr_);
    if (rc == 0) rc = TZ_stream_create(s.conn, &st);
    if (rc == 0) rc = TZ_stream_insert_table(st, plain.c_str(), 1, cols);
    if (rc == 0) rc = TZ_stream_get_coordref(st, 1, cr_);
    TZ_stream_free(st);
    if (rc != 0) std::fprintf(stderr, "coordinate reference of %s: %d\n", plain.c_str(), rc);
    return rc == 0;
  }

  // Versioning off again, its delta tables dropped, so that the next run's layer starts plain.
  bool unversion(const std::string& versioned) {
    Session s(port_, database_, pg_);
    _TZ_Registration reg{};
    int rc = TZ_registration_get_by_name(s.conn, versioned.c_str(), &reg);
    reg.object_flags &= ~(TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES | TZ_REG_MV_EMPTY_DELTAS);
    if (rc == 0) rc = TZ_registration_alter(s.conn, &reg);
    if (rc != 0) std::fprintf(stderr, "versioning of %s off: %d (%s)\n", versioned.c_str(), rc, TZ_error_get_string(rc));
    return rc == 0;
  }

  // The default version's state, under which each run makes its open state.
  bool default_state(int64_t* state) {
    Session s(port_, database_, pg_);
    _TZ_VersionInfo* list = nullptr;
    int32_t count = 0;
    int rc = TZ_version_get_list(s.conn, "name = 'DEFAULT'", &list, &count);
    if (rc == 0 && count != 1) rc = TZE_VERSION_NOEXIST;
    if (rc == 0) *state = list[0].state_id;
    TZ_version_free_list(list);
    if (rc != 0) std::fprintf(stderr, "the default version: %d (%s)\n", rc, TZ_error_get_string(rc));
    return rc == 0;
  }

  // Edits and read of one side: in a new state of `parent` when the layer is versioned, the state deleted again.
  bool run(Layer l, int64_t parent, Run* out) {
    DbCounts c0 = db_counts(pg_);
    std::vector<int32_t> ids;
    {
      Session s(port_, database_, pg_);
      if (!s.backends_found()) {
        std::fprintf(stderr, "the session's backends were not found\n");
        return false;
      }
      if (parent >= 0) {
        _TZ_StateInfo st{};  // open (no closing time), the user's own
        int rc = TZ_state_create(s.conn, parent, &st);
        TZ_state_free_lineage(&st);
        if (rc != 0) {
          std::fprintf(stderr, "new state under %lld: %d (%s)\n", (long long)parent, rc, TZ_error_get_string(rc));
          return false;
        }
        l.state = st.state_id;
      }
      TZ_STREAM* st = open_stream(s.conn, l);
      if (st == nullptr) return false;
      auto m0 = s.mark();
      int rc = insert_all(st, l, features_, cr_);
      auto m1 = s.mark();
      // The row ids the features got, in their order (not timed).
      const std::string sql = l.state != 0 ? "SELECT objectid FROM " + adds_ + " WHERE tze_state_id = " +
                                                 std::to_string(l.state) + " ORDER BY objectid"
                                           : "SELECT objectid FROM \"" + user_ + "\".\"" + l.table +
                                                 "\" ORDER BY objectid";
      if (rc == 0) {
        for (const std::string& id : rows_of(pg_, sql)) ids.push_back(std::atoi(id.c_str()));
        if (int(ids.size()) != features_) {
          std::fprintf(stderr, "%s: %zu rows inserted of %d\n", l.table.c_str(), ids.size(), features_);
          rc = TZE_NO_FEATURES;
        }
      }
      auto m2 = s.mark();
      if (rc == 0) rc = move_some(st, l, ids, cr_);
      auto m3 = s.mark();
      if (rc == 0) rc = delete_some(st, l, ids);
      auto m4 = s.mark();
      if (rc != 0) std::fprintf(stderr, "edits of %s: %s\n", l.table.c_str(), stream_error(st, rc).c_str());
      TZ_stream_free(st);
      if (rc != 0) return false;
      out->insert = between(m0, m1);
      out->move = between(m2, m3);
      out->remove = between(m3, m4);
    }
    DbCounts c1 = db_counts(pg_);
    out->write_counts = minus(c1, c0);
    out->edits = features_;
    for (int i = 1; i <= features_; ++i) out->edits += moved(i) || deleted(i);
    ReadOut got;
    {
      Session s(port_, database_, pg_);
      TZ_STREAM* st = open_stream(s.conn, l);
      if (st == nullptr) return false;
      auto m0 = s.mark();
      int rc = read_all(st, l, &got);
      auto m1 = s.mark();
      if (rc != 0) std::fprintf(stderr, "read of %s: %s\n", l.table.c_str(), stream_error(st, rc).c_str());
      TZ_stream_free(st);
      if (rc != 0) return false;
      out->read = between(m0, m1);
    }
    DbCounts c2 = db_counts(pg_);
    out->read_counts = minus(c2, c1);
    // The run leaves nothing behind: the state goes with its rows.
    if (l.state != 0) {
      Session s(port_, database_, pg_);
      if (int rc = TZ_state_delete(s.conn, l.state)) {
        std::fprintf(stderr, "deleting state %lld: %d (%s)\n", (long long)l.state, rc, TZ_error_get_string(rc));
        return false;
      }
    }
    out->rows_read = got.rows;
    // Both layers must read what the client left: every feature but the deleted, a tenth of them moved.
    long want = 0, want_moved = 0;
    for (int i = 1; i <= features_; ++i) want += !deleted(i), want_moved += moved(i);
    if (got.rows != want || got.moved != want_moved) {
      std::fprintf(stderr, "%s read %ld rows (%ld moved), expected %ld (%ld moved)\n", l.table.c_str(), got.rows,
                   got.moved, want, want_moved);
      return false;
    }
    if (l.state == 0) return exec(pg_, "TRUNCATE \"" + user_ + "\".\"" + l.table + "\"");
    return rows_of(pg_, "SELECT count(*) FROM " + adds_).at(0) == "0" ||
           (std::fprintf(stderr, "the deleted state left rows in %s\n", adds_.c_str()), false);
  }

 private:
  std::string port_, database_, user_, adds_;
  int features_;
  PGconn* pg_;
  HxCoordRef* cr_ = nullptr;
};

// ---- Output ------------------------------------------------------------------------------------------------------

double median_of(const std::vector<Run>& runs, double (*f)(const Run&)) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(f(r));
  return median(v);
}

// c: the database's counts, for a whole session (null for a phase of one).
void print_counts(const char* what, const Phase& p, const DbCounts* c, long per) {
  const double k = 1000.0 / double(per);
  std::printf("    %-7s client messages %7.1f  messages to the database %7.1f  server time %7.1f ms", what,
              p.requests * k, p.to_db * k, p.server_ms * k);
  if (c != nullptr)
    std::printf("  table scans %7.1f  index scans %8.1f  rows written %7.1f  commits %6.1f", c->seq_scans * k,
                c->index_scans * k, c->rows_written * k, c->commits * k);
  std::printf("\n");
}

void report(const std::vector<Run>& plain, const std::vector<Run>& versioned, long features) {
  std::printf("%ld features edited (inserted; a tenth moved and renamed, a twentieth deleted) and read back, "
              "medians of %zu runs\n",
              features, plain.size());
  struct Row {
    const char* name;
    double (*f)(const Run&);
  } rows[] = {
      {"inserts", [](const Run& r) { return r.insert.ms; }},
      {"moves", [](const Run& r) { return r.move.ms; }},
      {"deletes", [](const Run& r) { return r.remove.ms; }},
      {"all writes", [](const Run& r) { return r.writes().ms; }},
      {"read", [](const Run& r) { return r.read.ms; }},
  };
  std::printf("  %-12s %14s %14s %28s\n", "", "plain layer", "in a state", "ratio (plain / versioned)");
  for (const Row& r : rows) {
    const double p = median_of(plain, r.f), v = median_of(versioned, r.f);
    std::printf("  %-12s %11.1f ms %11.1f ms %27.2fx\n", r.name, p, v, v > 0 ? p / v : 0.0);
  }
  // The counts of the last run of each side (they do not change between runs). The database's counts cover the
  // whole write session (its start included) and the whole read session.
  for (const auto* side : {&plain, &versioned}) {
    const Run& r = side->back();
    std::printf("  %s, per 1,000 edits of each kind (writes) and per 1,000 rows read (read):\n",
                side == &plain ? "plain layer" : "in a state");
    const long inserts = features, moves = features / 10, deletes = (features + 15) / 20;
    print_counts("inserts", r.insert, nullptr, inserts);
    print_counts("moves", r.move, nullptr, moves);
    print_counts("deletes", r.remove, nullptr, deletes);
    print_counts("writes", r.writes(), &r.write_counts, r.edits);
    print_counts("read", r.read, &r.read_counts, r.rows_read);
  }
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("versioned_edit_bench <listener port> <database> <plain table> <versioned table> [features "
                 "[repetitions]]", 5))
    return 2;
  const int features = int(args.whole(5, 100000, 20)), reps = int(args.whole(6, 3, 1));
  Bench bench(args.port, args.database, features);
  int64_t parent = 0;
  if (!bench.prepare(argv[3], argv[4]) || !bench.default_state(&parent)) return 1;
  std::vector<Run> plain, versioned;
  // The side that goes first alternates, so that a change of the machine's load falls on both.
  bool ok = true;
  for (int i = 0; ok && i < reps; ++i) {
    Run p, v;
    ok = i % 2 == 0 ? bench.run({argv[3], 0}, -1, &p) && bench.run({argv[4], 0}, parent, &v)
                    : bench.run({argv[4], 0}, parent, &v) && bench.run({argv[3], 0}, -1, &p);
    plain.push_back(p);
    versioned.push_back(v);
  }
  if (ok) report(plain, versioned, features);
  return bench.unversion(argv[4]) && ok ? 0 : 1;
}
