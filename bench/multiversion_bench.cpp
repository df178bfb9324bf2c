// multiversion_bench.cpp: a versioned table of 1,000,000 rows with 10,000 edits (updates, deletes, inserts) spread
// over a chain of five states, made through the registration, versioning, state and delta-row calls of the
// database layer. Three cases, each beside libpq doing the plain work in the same run:
//   (a) the whole table read in the leaf state through the state-select clause, beside a SELECT of the base table
//       (and the base table read through the layer's statement without the clause, beside the same SELECT);
//   (b) 2,000 rows read one at a time by row id in the leaf state, beside the same reads of the base table;
//   (c) the chain's edits folded into the base table (save to base), beside an UPDATE … FROM, a DELETE and an
//       INSERT of the same changes.
// The leaf has as many inserts as deletes, so both sides of (a) read the same number of rows; the leaf's rows are
// checked against the benchmark's own model before anything is timed.
//   multiversion_bench <database> [repetitions] [explain]   ("explain": the plans of the layer's statements too)
#include <libpq-fe.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/db_stream.h"
#include "core/session_trace.h"
#include "core/state_select_params.h"
#include "core/statement.h"
#include "features/lineage_strings.h"
#include "features/multiversion.h"
#include "features/state_fold.h"
#include "features/state_select.h"
#include "versions/delta_rows.h"
#include "versions/registry.h"
#include "versions/state_rows.h"
#include "versions/states.h"

namespace {

using namespace bench;
using U16 = std::u16string;

const int kRows = bench_size::pick(1000000, 20000);
constexpr int kStates = 5;
// Per state: updates, deletes and inserts (10,000 edits over the chain; inserts = deletes keeps the row count).
constexpr int kUpdates = 1000, kDeletes = 500, kInserts = 500;
constexpr int kPointReads = 2000;
constexpr char kTable[] = "mv_bench";
constexpr int kProcess = 990001;  // the benchmark's process row, which the state routines check

U16 w(const std::string& s) { return U16(s.begin(), s.end()); }
std::string n(int64_t v) { return std::to_string(v); }

// What both sides fold for a row.
uint64_t fold_row(int32_t id, int32_t val, size_t name_length) {
  return uint64_t(id) * 1000003u + uint64_t(uint32_t(val)) + name_length;
}
std::string name_of(int32_t val) { return "n" + std::to_string(val); }

// The rows as the benchmark's model holds them: row id -> (value, the state whose version is seen; 0 the base).
struct Row {
  int32_t val;
  int64_t source;
};

class Bench {
 public:
  Bench(const std::string& database, bool explain)
      : database_(database), explain_(explain), pg_(pq_connect(database)), layer_(database) {
    user_ = pq_row(pg_.get(), "SELECT current_user");
    TZS_wstrncpy(layer_.conn->current_user, w(user_).c_str(), DB_USER_LEN - 1);
  }
  ~Bench() {
    db_lineage_free(leaf_.lineage);
    db_mv_modified_release(layer_.conn);
    db_state_reads_release(layer_.conn);
    db_free_stream_building(layer_.conn);
    try {
      cleanup();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "multiversion_bench: clean-up: %s\n", e.what());
    }
  }

  void setup();
  void run(int reps);

 private:
  PGconn* pg() { return pg_.get(); }
  _DB_InstanceRecord* conn() { return layer_.conn; }
  std::string q(const std::string& name) { return "\"" + user_ + "\"." + name; }
  std::string base() { return q(kTable); }
  std::string adds() { return q("a" + n(reg_.registration_id)); }
  std::string deletes() { return q("d" + n(reg_.registration_id)); }

  void cleanup();
  int64_t make_state(int64_t parent);
  void edit_state(int64_t state, std::mt19937_64& rng);
  void fill_changes();
  U16 clause_sql(const U16& tail);
  void bind_lineage(db::Statement& st);
  uint64_t read_leaf();
  void check_leaf();
  uint64_t read_points_layer();
  uint64_t read_points_pq();
  uint64_t read_base_pq();
  uint64_t read_base_layer();
  void reset_fold();
  uint64_t fold_layer();
  uint64_t fold_pq();
  std::string stored();
  void explain(const char* what, const U16& sql, const std::function<void(db::Statement&)>& binds);
  void count(const char* what, const char* reference, const std::function<void()>& work);

  std::string database_, user_;
  bool explain_;
  PgConn pg_;
  Layer layer_;
  _TZ_Registration reg_{};
  uint64_t leaf_sum_ = 0, base_sum_ = 0;  // what the last leaf read and base read folded
  std::vector<int64_t> chain_;  // 0, then the states of the chain down to the leaf
  int64_t lineage_name_ = 0;
  std::map<int32_t, Row> rows_;  // the leaf's rows
  std::vector<int32_t> points_;  // row ids read one at a time, present in both the base and the leaf
  int32_t next_id_ = kRows + 1;
  // The leaf's lineage text and its bound form's state record.
  _TZ_StateInfo leaf_{};
};

void Bench::cleanup() {
  PGconn* c = pg();
  // An earlier run's table, delta tables, registration, marks and states.
  PgResult r = pq_check(c, PQexec(c, ("SELECT registration_id FROM tze.table_registry WHERE owner = '" + user_ +
                                      "' AND table_name = '" + kTable + "'").c_str()),
                        PGRES_TUPLES_OK);
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::string id = PQgetvalue(r.get(), i, 0);
    pq_exec(c, ("DROP TABLE IF EXISTS " + q("a" + id) + ", " + q("d" + id) + ", " + q("h" + id)).c_str());
    pq_exec(c, ("CREATE TEMP TABLE IF NOT EXISTS mv_bench_gone (state_id bigint); DELETE FROM mv_bench_gone; "
                "INSERT INTO mv_bench_gone SELECT state_id FROM tze.mvtables_modified WHERE registration_id = " + id)
                   .c_str());
    pq_exec(c, ("DELETE FROM tze.mvtables_modified WHERE registration_id = " + id).c_str());
    pq_exec(c, "DELETE FROM tze.state_locks WHERE state_id IN (SELECT state_id FROM mv_bench_gone)");
    pq_exec(c, "DELETE FROM tze.state_lineages WHERE lineage_id IN (SELECT state_id FROM mv_bench_gone)");
    pq_exec(c, "DELETE FROM tze.states WHERE state_id IN (SELECT state_id FROM mv_bench_gone)");
    pq_exec(c, ("DELETE FROM tze.table_registry WHERE registration_id = " + id).c_str());
  }
  pq_exec(c, ("DROP TABLE IF EXISTS " + base() + ", " + q("mv_bench_changes") + ", " + q("mv_bench_orig") + ", " +
              q("mv_bench_adds") + ", " + q("mv_bench_deletes"))
                 .c_str());
  pq_exec(c, ("DELETE FROM tze.state_locks WHERE tze_id = " + n(kProcess)).c_str());
  pq_exec(c, ("DELETE FROM tze.process_information WHERE tze_id = " + n(kProcess)).c_str());
}

// A new state under `parent` (the last of the chain) through the state routine.
int64_t Bench::make_state(int64_t parent) {
  std::vector<int64_t> lineage(chain_.begin(), chain_.end());
  _TZ_StateInfo info{};
  TZ_LINEAGE_LIST list = nullptr;
  if (parent != 0 && db_lineage_encode(lineage.data(), int(lineage.size()), &list) != 0) fail("lineage list");
  info.lineage = list;
  info.lineage_count = parent != 0 ? int(lineage.size()) : 0;
  info.lineage_name = lineage_name_;
  int64_t id = 0, name = 0;
  int32_t created = 0;
  int status = DB_sp_states_def_insert(conn(), &info, &id, &name, &created);
  db_lineage_free(list);
  if (status != 0) fail("state: " + n(status) + " " + narrow(conn()->xerr.message));
  lineage_name_ = name;
  chain_.push_back(id);
  return id;
}

// The state's edits: each row a state edits it edits once; deletes and updates of rows whose version lives in
// an earlier state record that version's state, as the session's edits do.
void Bench::edit_state(int64_t state, std::mt19937_64& rng) {
  std::set<int32_t> touched;
  auto pick = [&] {
    for (;;) {
      int32_t id = int32_t(rng() % uint64_t(next_id_ - 1)) + 1;
      if (rows_.count(id) != 0 && touched.insert(id).second) return id;
    }
  };
  std::string values;
  auto add = [&](int32_t id, int32_t val) {
    values += (values.empty() ? "(" : ",(") + n(id) + "," + n(val) + ",'" + name_of(val) + "'," + n(state) + ")";
    rows_[id] = {val, state};
  };
  auto delete_record = [&](int32_t id) {
    if (DB_registered_table_insert_delete_row(conn(), &reg_, id, rows_[id].source, state) != 0)
      fail("delete record: " + narrow(conn()->xerr.message));
  };
  for (int i = 0; i < kUpdates; ++i) {
    int32_t id = pick();
    delete_record(id);
    add(id, int32_t(rng() % 1000000000));
  }
  for (int i = 0; i < kDeletes; ++i) {
    int32_t id = pick();
    delete_record(id);
    rows_.erase(id);
  }
  for (int i = 0; i < kInserts; ++i) {
    int32_t id = next_id_++;
    touched.insert(id);
    add(id, int32_t(rng() % 1000000000));
  }
  layer_.commit();
  // New versions go to the adds table as the insert stream writes them; one statement per state here.
  pq_exec(pg(), ("INSERT INTO " + adds() + " (id, val, name, tze_state_id) VALUES " + values).c_str());
  _TZ_StateInfo st{};
  st.state_id = state;
  if (DB_registered_table_mark_modified(conn(), &reg_, &st) != 0) fail("mark: " + narrow(conn()->xerr.message));
}

void Bench::setup() {
  cleanup();
  PGconn* c = pg();
  std::printf("multiversion_bench: making %d rows, versioning them and %d edits over %d states ...\n", kRows,
              kStates * (kUpdates + kDeletes + kInserts), kStates);
  std::fflush(stdout);
  pq_exec(c, ("CREATE SCHEMA IF NOT EXISTS \"" + user_ + "\"").c_str());
  pq_exec(c, ("CREATE TABLE " + base() + " (id integer NOT NULL, val integer, name varchar(40))").c_str());
  pq_exec(c, ("INSERT INTO " + base() + " SELECT g, g, 'n' || g FROM generate_series(1, " + n(kRows) + ") g").c_str());
  for (int32_t id = 1; id <= kRows; ++id) rows_[id] = {id, 0};
  // The registration and versioning of the table, through the registry and versioning calls.
  reg_.registration_id = std::stoi(pq_row(c, "SELECT coalesce(max(registration_id), 0) + 1 FROM tze.table_registry"));
  pq_exec(c, ("CREATE UNIQUE INDEX r" + n(reg_.registration_id) + "_tze_rowid_uk ON " + base() + " (id)").c_str());
  // The base table is analysed here once: every later run of either side is planned on the same statistics (a new
  // sample before each run moved plans between a scan of the whole table and probes by row id). The benchmark
  // vacuums its tables itself, so no automatic vacuum or analyze starts inside a timed run.
  pq_exec(c, ("ALTER TABLE " + base() + " SET (autovacuum_enabled = off)").c_str());
  pq_exec(c, ("VACUUM ANALYZE " + base()).c_str());
  std::memcpy(reg_.tag, "ReG", 4);
  TZS_wstrncpy(reg_.database_name, w(pq_row(c, "SELECT lower(current_database())")).c_str(), TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(reg_.owner, w(user_).c_str(), TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(reg_.table_name, w(kTable).c_str(), TZ_REG_TABLE_LEN - 1);
  TZS_wstrcpy(reg_.rowid_column, u"id");
  reg_.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION;
  reg_.minimum_id = 1;
  if (DB_sp_registry_def_insert(conn(), &reg_) != 0) fail("registration: " + narrow(conn()->xerr.message));
  layer_.commit();
  if (DB_registered_table_multiversion(conn(), &reg_, 1) != 0) fail("versioning: " + narrow(conn()->xerr.message));
  layer_.commit();
  // The chain of states, each with its edits, through the state routines and the delta-row writers.
  pq_exec(c, ("INSERT INTO tze.process_information (tze_id, spid, server_id, start_time, rcount, wcount, opcount, "
              "numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes, owner, direct_connect, sysname, nodename, "
              "xdr_needed) VALUES (" + n(kProcess) + ", pg_backend_pid(), 1, LOCALTIMESTAMP(0), 0, 0, 0, 0, 0, 0, 0, 0, "
              "current_user, 'N', 's', 'n', 'N')").c_str());
  conn()->process_id = kProcess;
  chain_ = {0};
  std::mt19937_64 rng(20261215);
  for (int k = 0; k < kStates; ++k) edit_state(make_state(chain_.back()), rng);
  pq_exec(c, ("ALTER TABLE " + adds() + " SET (autovacuum_enabled = off)").c_str());
  pq_exec(c, ("ALTER TABLE " + deletes() + " SET (autovacuum_enabled = off)").c_str());
  pq_exec(c, ("VACUUM ANALYZE " + adds() + ", " + deletes()).c_str());
  if (DB_state_get_by_id(conn(), chain_.back(), 1, &leaf_) != 0) fail("leaf state");
  // Rows read one at a time: half as the base holds them, half updated in some state of the chain.
  std::vector<int32_t> same, changed;
  for (auto& [id, row] : rows_) {
    if (id > kRows) continue;
    (row.source == 0 ? same : changed).push_back(id);
  }
  std::mt19937_64 pick(7);
  for (int i = 0; i < kPointReads; ++i) {
    auto& from = i % 2 == 0 ? same : changed;
    points_.push_back(from[pick() % from.size()]);
  }
  fill_changes();
  check_leaf();
}

// The changes the chain makes to the base table, for the hand-written fold: the leaf's versions of base rows
// (updates), base rows the leaf no longer sees (deletes) and new rows; the base rows they touch, and copies of
// the delta tables, for putting everything back before each fold.
void Bench::fill_changes() {
  PGconn* c = pg();
  std::string values;
  int count = 0;
  auto flush = [&] {
    if (!values.empty())
      pq_exec(c, ("INSERT INTO " + q("mv_bench_changes") + " VALUES " + values).c_str());
    values.clear();
  };
  auto add = [&](int32_t id, const Row* row, char op) {
    values += std::string(values.empty() ? "(" : ",(") + n(id) + "," + (row ? n(row->val) : "NULL") + "," +
              (row ? "'" + name_of(row->val) + "'" : "NULL") + ",'" + op + "')";
    if (++count % 2000 == 0) flush();
  };
  pq_exec(c, ("CREATE TABLE " + q("mv_bench_changes") + " (id integer, val integer, name varchar(40), op char(1))")
                 .c_str());
  for (auto& [id, row] : rows_)
    if (row.source != 0) add(id, &row, id <= kRows ? 'U' : 'I');
  for (int32_t id = 1; id <= kRows; ++id)
    if (rows_.count(id) == 0) add(id, nullptr, 'D');
  flush();
  pq_exec(c, ("ANALYZE " + q("mv_bench_changes")).c_str());
  pq_exec(c, ("CREATE TABLE " + q("mv_bench_orig") + " AS SELECT * FROM " + base() + " WHERE id IN (SELECT id FROM " +
              q("mv_bench_changes") + ")").c_str());
  pq_exec(c, ("CREATE TABLE " + q("mv_bench_adds") + " AS SELECT * FROM " + adds()).c_str());
  pq_exec(c, ("CREATE TABLE " + q("mv_bench_deletes") + " AS SELECT * FROM " + deletes()).c_str());
}

// The leaf's state-select clause (kind 2, the lineage bound) under "SELECT V.id, V.val, V.name FROM", then `tail`.
U16 Bench::clause_sql(const U16& tail) {
  char16_t* lineage = nullptr;
  if (DB_state_lineage_string(conn(), &leaf_, nullptr, nullptr, &lineage, 1, 0, 4) != 0) fail("lineage string");
  char16_t id[] = u"id", val[] = u"val", name[] = u"name";
  char16_t* names[] = {id, val, name};
  _SV_StateSelectTable e{};
  TZS_wstrncpy(e.table_name, w(kTable).c_str(), TZ_REG_TABLE_LEN - 1);
  e.registration_id = reg_.registration_id;
  TZS_wstrcpy(e.rowid_column, u"id");
  const U16 alias = u"V__" + w(n(reg_.registration_id));
  TZS_wstrcpy(e.alias, alias.c_str());
  e.column_names = names;
  e.column_count = 3;
  _SV_StateSelectInfo info{};
  info.kind = 2;
  info.state_id = leaf_.state_id;
  info.lineage_name = leaf_.lineage_name;
  info.lineage_text = lineage;
  info.tables = &e;
  info.table_count = 1;
  char16_t* text = nullptr;
  int status = db_make_state_select_clause(conn(), nullptr, &info, nullptr, w(q(kTable)).c_str(), nullptr, 0, 0, &text,
                                           0, 0, nullptr);
  std::free(lineage);
  U16 sql = u"SELECT " + alias + u".id, " + alias + u".val, " + alias + u".name FROM " + (text ? text : u"") + tail;
  std::free(text);
  if (status != 0) fail("state-select clause: " + n(status));
  return sql;
}

// The lineage values the clause registered, bound after the statement's own.
void Bench::bind_lineage(db::Statement& st) {
  const int key = reg_.registration_id;
  if (db_bind_state_select_keys(conn(), st.record(), &key, 1, nullptr) != 0) fail("lineage binds");
}

// (a), the layer's side: the clause made, bound and read row by row.
uint64_t Bench::read_leaf() {
  U16 sql = clause_sql(u"");
  db::Statement st(conn());
  st.prepare(sql);
  bind_lineage(st);
  uint64_t h = 0, rows = 0;
  int status = st.for_each_row([&] {
    h += fold_row(st.int32(1), st.int32(2), st.text(3).size());
    ++rows;
    return 0;
  });
  if (status != 0) fail("leaf read: " + narrow(conn()->xerr.message));
  layer_.commit();
  leaf_sum_ = h;
  return rows;
}

// The leaf read once against the model, before anything is timed.
void Bench::check_leaf() {
  uint64_t want = 0;
  for (auto& [id, row] : rows_) want += fold_row(id, row.val, name_of(row.val).size());
  uint64_t rows = read_leaf();
  if (rows != rows_.size() || leaf_sum_ != want)
    fail("the leaf read " + n(int64_t(rows)) + " rows (sum " + n(int64_t(leaf_sum_)) + "), the model holds " +
         n(int64_t(rows_.size())) + " (sum " + n(int64_t(want)) + ")");
}

// Beside (a): the base table read through the layer's statement, no clause. The leaf read cannot do better than
// this; the gap between the two is the clause's own cost, the rest is the statement layer's reading of rows.
uint64_t Bench::read_base_layer() {
  db::Statement st(conn());
  st.prepare(w("SELECT id, val, name FROM " + base()));
  uint64_t h = 0, rows = 0;
  if (st.for_each_row([&] {
        h += fold_row(st.int32(1), st.int32(2), st.text(3).size());
        ++rows;
        return 0;
      }) != 0)
    fail("base read: " + narrow(conn()->xerr.message));
  layer_.commit();
  return rows;
}

// (a), libpq's side: every row of the base table, in binary.
uint64_t Bench::read_base_pq() {
  PgResult r = pq_check(pg(), PQexecParams(pg(), ("SELECT id, val, name FROM " + base()).c_str(), 0, nullptr, nullptr,
                                           nullptr, nullptr, 1),
                        PGRES_TUPLES_OK);
  uint64_t h = 0;
  const int rows = PQntuples(r.get());
  for (int i = 0; i < rows; ++i) {
    uint32_t id, val;
    std::memcpy(&id, PQgetvalue(r.get(), i, 0), 4);
    std::memcpy(&val, PQgetvalue(r.get(), i, 1), 4);
    h += fold_row(int32_t(ntohl(id)), int32_t(ntohl(val)), size_t(PQgetlength(r.get(), i, 2)));
  }
  base_sum_ = h;  // read as the layer's side reads its rows; the sides read different tables, so only counts agree
  return uint64_t(rows);
}

// (b), the layer's side: the clause with a row-id condition, prepared once, bound and run for each row.
uint64_t Bench::read_points_layer() {
  U16 sql = clause_sql(u" WHERE V__" + w(n(reg_.registration_id)) + u".id = ?");
  db::Statement st(conn());
  st.prepare(sql);
  uint64_t found = 0;
  for (int32_t id : points_) {
    st.reset();
    bind_lineage(st);
    st.few_rows().bind(id);
    int status = st.fetch_one();
    if (status == 0) ++found;
    else if (status != TZE_FINISHED) fail("point read: " + narrow(conn()->xerr.message));
  }
  layer_.commit();
  return found;
}

// (b), libpq's side: the same rows of the base table through one prepared statement.
uint64_t Bench::read_points_pq() {
  pq_check(pg(), PQprepare(pg(), "", ("SELECT id, val, name FROM " + base() + " WHERE id = $1").c_str(), 1, nullptr),
           PGRES_COMMAND_OK);
  uint64_t found = 0;
  for (int32_t id : points_) {
    uint32_t v = htonl(uint32_t(id));
    const char* values[] = {reinterpret_cast<const char*>(&v)};
    const int lengths[] = {4}, formats[] = {1};
    PgResult r = pq_check(pg(), PQexecPrepared(pg(), "", 1, values, lengths, formats, 1), PGRES_TUPLES_OK);
    found += uint64_t(PQntuples(r.get()));
  }
  return found;
}

// Before each fold: the base rows the changes touch as they were, the delta tables as the chain left them.
void Bench::reset_fold() {
  PGconn* c = pg();
  const std::string ch = q("mv_bench_changes");
  pq_exec(c, ("BEGIN; DELETE FROM " + base() + " WHERE id IN (SELECT id FROM " + ch + "); INSERT INTO " + base() +
              " SELECT * FROM " + q("mv_bench_orig") + "; TRUNCATE " + adds() + ", " + deletes() + "; INSERT INTO " +
              adds() + " SELECT * FROM " + q("mv_bench_adds") + "; INSERT INTO " + deletes() + " SELECT * FROM " +
              q("mv_bench_deletes") + "; COMMIT")
                 .c_str());
  // The base table keeps its statistics; the delta tables, laid anew each time, are read whole by their analyze.
  pq_exec(c, ("VACUUM " + base()).c_str());
  pq_exec(c, ("VACUUM ANALYZE " + adds() + ", " + deletes()).c_str());
  // What the reset wrote goes to disk now, not in a checkpoint that may fall into the next timed run (a role
  // that may not checkpoint leaves that to chance).
  PQclear(PQexec(c, "CHECKPOINT"));
}

// (c), the layer's side: the chain saved to the base table, committed.
uint64_t Bench::fold_layer() {
  _DB_LineageSubquery sq{};
  sq.bind = 1;
  if (DB_state_partial_sublineage_subquery(conn(), &leaf_, 0, &sq) != 0) fail("lineage subquery");
  int status = DB_registered_table_save_to_base(conn(), &reg_, leaf_.state_id, leaf_.lineage_name, &sq, nullptr,
                                                nullptr);
  std::free(sq.text);
  if (status != 0) fail("save to base: " + n(status) + " " + narrow(conn()->xerr.message));
  layer_.commit();
  return 0;
}

// (c), libpq's side: the same changes written by hand from the table of changes, in one transaction.
uint64_t Bench::fold_pq() {
  const std::string ch = q("mv_bench_changes"), b = base();
  pq_exec(pg(), ("BEGIN; UPDATE " + b + " b SET val = c.val, name = c.name FROM " + ch +
                 " c WHERE c.op = 'U' AND b.id = c.id; DELETE FROM " + b + " b USING " + ch +
                 " c WHERE c.op = 'D' AND b.id = c.id; INSERT INTO " + b + " (id, val, name) SELECT id, val, name FROM " +
                 ch + " WHERE op = 'I'; COMMIT")
                    .c_str());
  return 0;
}

// What the base table holds.
std::string Bench::stored() {
  return pq_row(pg(), ("SELECT count(*), sum(id::numeric * 1000003 + val + length(name)) FROM " + base()).c_str());
}

// The plan of one of the layer's statements, run with its binds (EXPLAIN ANALYZE, BUFFERS), and the plan it gets
// as the layer runs it: a query is read through a cursor, which the planner plans for its first rows.
void Bench::explain(const char* what, const U16& sql, const std::function<void(db::Statement&)>& binds) {
  for (const U16& head :
       {U16(u"EXPLAIN (ANALYZE, BUFFERS) "), U16(u"EXPLAIN DECLARE tze_plan NO SCROLL CURSOR FOR ")}) {
    db::Statement st(conn());
    st.prepare(head + sql);
    binds(st);
    std::printf("-- plan: %s%s\n", what, head[8] == u'D' ? " (as a cursor)" : "");
    if (st.for_each_row([&] {
          std::printf("%s\n", narrow(st.text(1).c_str()).c_str());
          return 0;
        }) != 0)
      fail(std::string("explain: ") + narrow(conn()->xerr.message));
    layer_.commit();
  }
}

// The statements the layer sends and the rows it fetches for one run of `work`, from the connection's counters.
void Bench::count(const char* what, const char* reference, const std::function<void()>& work) {
  _DB_InstanceRecord* c = conn();
  if (db_session_trace_init(&c, 1) != 0 || c->trace == nullptr) fail("session counters");
  work();
  const _DB_TraceCounters t = c->trace->total;
  std::printf("%-26s layer: %d statements executed, %d rows fetched, %d commits; libpq: %s\n", what, t.executes,
              t.rows_fetched, t.commits, reference);
  db_session_trace_free(c);
}

void Bench::run(int reps) {
  std::printf("multiversion_bench: medians of %d runs after a warm-up; ratio = libpq time / layer time\n", reps);
  const U16 leaf = clause_sql(u"");
  std::printf("%-26s %d rows in the leaf (%d states, %d edits); the clause binds %d lineage values\n", "",
              int(rows_.size()), kStates, kStates * (kUpdates + kDeletes + kInserts),
              int(std::count(leaf.begin(), leaf.end(), u'?')));
  count("leaf read", "1 statement", [&] { read_leaf(); });
  count("point reads", "2,000 executions of 1 prepared statement", [&] { read_points_layer(); });
  if (explain_) {
    explain("leaf read", leaf, [&](db::Statement& st) { bind_lineage(st); });
    explain("point read", clause_sql(u" WHERE V__" + w(n(reg_.registration_id)) + u".id = ?"),
            [&](db::Statement& st) {
              bind_lineage(st);
              st.bind(points_[1]);
            });
  }
  // The fold empties the chain's delta tables: everything is put back after it.
  count("fold", "3 statements and the commit", [&] { fold_layer(); });
  reset_fold();
  const Case cases[] = {
      {"leaf read (1,000,000)", 0.5, nullptr, [&] { return read_leaf(); }, [&] { return read_base_pq(); }, nullptr},
      {"base read through layer", 0.5, nullptr, [&] { return read_base_layer(); }, [&] { return read_base_pq(); },
       nullptr},
      {"point reads (2,000)", 0.5, nullptr, [&] { return read_points_layer(); }, [&] { return read_points_pq(); },
       nullptr},
      {"fold 10,000 edits", 0.5, [&] { reset_fold(); }, [&] { return fold_layer(); }, [&] { return fold_pq(); },
       [&] { return stored(); }},
  };
  for (const Case& c : cases) measure(c, reps, pg());
}

}  // namespace

int main(int argc, char** argv) {
  std::string database;
  int reps = 0;
  if (!start(argc, argv, "multiversion_bench", &database, &reps)) return 2;
  const bool explain = argc > 3 && std::strcmp(argv[3], "explain") == 0;
  try {
    Bench b(database, explain);
    b.setup();
    b.run(reps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "multiversion_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
