// pg_internal.h: the connection and statement objects behind stmt_api.h, and the requests ("flights") they
// send. Private to the files of the connection (pg_conn.cpp), its statements (pg_stmt.cpp) and the reading of
// their conditions (pg_diag.cpp below them, pg_read_diag.cpp above).
//
// Calls go one way: statements call their connection, never the reverse; the connection reaches a statement only
// through PgConnUser, the face it owns. Both build their conditions with pg_diag.cpp's calls.
//
// A flight is a run of extended-protocol commands ended by one Sync: one round trip. Every request of the
// layer is a flight, waited for at once. A query's rows may be read as they come (a stream): its flight is
// then read up to its first row, and the rest belongs to its statement until anything else needs the
// connection (PgConnUser::finish_stream).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/pg_diag.h"
#include "core/stmt_api.h"

// A statement as its connection sees it. A statement may hold the connection past its own flight (its rows
// read as they come, or a COPY whose result is not read yet), and keeps rows that outlive a transaction or the
// connection: the connection settles and tells it through these calls alone. Statements (pg_stmt.cpp) implement
// them; they are called on the statement's own thread, within the connection's calls.
struct PgConnUser {
  // Reads the rest of its rows and its flight's end off the connection: into its storage (keep), or discarded
  // (the transaction they belong to ends).
  virtual void finish_stream(bool keep) = 0;
  // Reads its deferred COPY's result into it, once.
  virtual void finish_deferred() = 0;
  // The transaction `ended` ended by a commit or an idle end: rows of it already read off the connection stay
  // readable from now on, whatever ends the transactions after it, as a held cursor's do.
  virtual void hold_rows(uint64_t ended) = 0;
  // The connection is being freed first: the statement keeps only its own memory (a COPY never read ends
  // unfinished, its rows not stored).
  virtual void connection_freed() = 0;

 protected:
  ~PgConnUser() = default;
};

// One command of a flight and, once read, its result.
struct PgCmd {
  enum Kind : uint8_t { Query, Prepare, Describe, ExecPrepared };
  Kind kind = Query;
  std::string text;                  // Query, Prepare: SQL; Describe, ExecPrepared: the statement name
  std::string name;                  // Prepare: the statement name
  std::vector<Oid> types;            // Query, Prepare: declared parameter types
  std::vector<std::string> storage;  // encoded parameter values that the command owns
  std::vector<const char*> values;   // Query, ExecPrepared: parameter values (null = NULL)
  std::vector<int> lengths, formats;
  int result_format = 0;
  bool single_row = false;           // Query, last of its flight: its rows are read one at a time (a stream)
  PGresult* result = nullptr;        // the command's last result, once read
  std::string refusal;               // the words of a failure the layer made of it (a client's COPY), else empty
};

// A flight: the layer's prefix commands (recovery, savepoint, transaction start, deferred closes), then the
// body of its owner, then a Sync.
struct PgFlight {
  std::vector<PgCmd> cmds;
  size_t body = 0;                 // index of the first body command
  bool savepoint = false;          // runs under the statement savepoint (its failure rolls back to it)
  int savepoint_at = -1;           // index of its SAVEPOINT command
  bool began = false;              // sent BEGIN (its failure rolls the transaction back)
  bool wants_savepoint = true;     // what the body asked for (kept for a resend)
  int failed = -1;                 // index of the command that failed, -1 when none
  bool read = false;
  bool streaming = false;          // read up to its single-row command's first row: the rest is the stream's
  ~PgFlight();
  PGresult* result(size_t i) const { return i < cmds.size() ? cmds[i].result : nullptr; }
  PGresult* failure() const { return failed >= 0 ? cmds[size_t(failed)].result : nullptr; }
};

// A COPY being run: its flight's prefix and the results read so far (the failure, and the last success).
struct PgCopyRun {
  PgFlight f;
  PGresult* failure = nullptr;
  PGresult* done = nullptr;
  SQLULEN rows = 0;                // tuples in its data
  bool lost = false;               // the connection failed before the COPY was sent
  bool commits = false;            // a tail and COMMIT follow the COPY in its flight
  int read_after = 0;              // results read after the COPY's data was sent (the COPY's own first)
  ~PgCopyRun();
  void keep(PGresult* r);
};

// The savepoint name of statement-level rollback.
inline constexpr const char* kStmtSavepoint = "tze_stmt";
// The cursor_gen of rows that no transaction's end closes any more (PgConnUser::hold_rows).
inline constexpr uint64_t kHeldRows = UINT64_MAX;

struct DB_PgConn {
  PGconn* pg = nullptr;
  PGcancel* cancel = nullptr;
  bool lost = false;
  bool in_tx = false;            // an explicit transaction block is open (BEGIN sent)
  bool sp_open = false;          // the statement savepoint of the last flight is still open
  bool answer_pending = false;   // a flight was just sent and is waited for at once: its answer is not here yet
  enum class Recovery : uint8_t { None, ToSavepoint, Whole } recovery = Recovery::None;
  uint64_t tx_gen = 1;           // changes whenever the transaction ends: cursors of older ones are gone
  int commit_hold = 0;           // commits held (db_conn_hold_commits): the transaction goes on through them
  bool hold_broken = false;      // the transaction ended otherwise while commits were held
  uint64_t name_seq = 0;         // suffix of the connection's statement and cursor names
  std::vector<std::string> deferred;            // closes and deallocations for the next flight
  std::string begin_command;     // sent after every BEGIN (db_conn_set_begin_command); empty: none
  std::deque<PgFlight*> in_flight;              // flights sent and not read yet, in order
  DB_PgDiag diag{};
  bool has_diag = false;
  std::u16string notice;         // the last warning of the current request
  // Texts whose results hold a type the layer reads only as text: they ask for text from the start, so
  // their requests are not run twice (bounded; cleared when full).
  std::unordered_set<std::string> text_results;
  std::unordered_set<PgConnUser*> stmts;        // live statements: detached when the connection goes first
  long round_trips = 0;
  // Per table (oid), whether each column (attnum - 1) refuses NULL, read once per table when a describe
  // first needs it. Valid within the transaction it was read in (not_null_gen = tx_gen): the describe's
  // prepare holds the table's lock until that transaction ends, so no other session changes the columns
  // meanwhile. A statement of this connection that may change them (anything but a query or a row change)
  // empties it.
  std::unordered_map<Oid, std::vector<bool>> not_null;
  uint64_t not_null_gen = 0;
  // Counts this connection's statements that may change a table's columns (anything but a query or a row
  // change): a statement's kept description is good only while it stands.
  uint64_t ddl_seq = 0;
  // A COPY whose data was sent (or queued) and ended without reading its result, the statement that sent it,
  // and its owner's settle, which reads it: whatever uses the connection next settles it first, so its result
  // is read before anything sent after it.
  PgConnUser* copy_pending = nullptr;
  // The statement whose rows are being read one at a time: its query holds the connection until its last row
  // and its flight's end are read, so anything else that needs the connection stores the rest of them first.
  PgConnUser* stream = nullptr;
  void (*settle_hook)(void*) = nullptr;
  void* settle_arg = nullptr;
  void settle_pending();
  // The end of a transaction a request left open (db_conn_end_idle), sent without waiting: read by the next
  // wait in its turn, or by the next probe. idle_end_failed: its COMMIT did not commit (diag says why).
  std::unique_ptr<PgFlight> idle_end;
  bool idle_end_failed = false;
  size_t idle_end_at = 0;        // index of its COMMIT (or ROLLBACK) in it
  // The transaction whose work waits for its commit point (db_conn_keep_transaction); 0: none.
  uint64_t keep_gen = 0;
  bool end_idle(bool commit);
  void note_idle_end(PgFlight* f);
  // Reads the answer to an idle end still in flight, waiting for it.
  bool read_idle_end();
  // Reads it only when it has come (nothing waits); else it stays in flight.
  void read_idle_end_if_come();
  std::string database, server_version;
  int server_version_num = 0;

  // Adds the prefix of a flight: pending recovery, savepoint release, BEGIN or SAVEPOINT, deferred commands.
  // Whatever holds the connection (a stream's rows, a deferred COPY) is settled first.
  void open_flight(PgFlight* f, bool wants_savepoint);
  // Sends the flight and a Sync; false when the connection is lost (diag set).
  bool send(PgFlight* f);
  // Reads results up to and including f's (a stream's flight: up to its first row). false when the
  // connection is lost.
  bool wait(PgFlight* f);
  // Sends and waits; then settles the flight's failure (recovery pending, diag set from the failure).
  // Returns false when a command of the flight failed or the connection was lost.
  bool run(PgFlight* f, DB_PgDiag* diag);
  // After a failure in f: what the next flight must roll back, and which cursors died.
  void settle_failure(PgFlight* f);
  // Rebuilds a flight's prefix from the current state (its body unchanged) for sending it again.
  void reopen(PgFlight* f);
  bool fail_all();
  // Ends the transaction on the server at once (lock conflicts, explicit rollback paths).
  bool end_tran(bool commit);
  // The transaction ended inside a flight (a COMMIT sent with a statement): nothing is open or to recover.
  void transaction_ended();
  // As transaction_ended, for a transaction that committed (or an idle end): rows its queries had read off the
  // connection are held past it (PgConnUser::hold_rows).
  void transaction_committed();
  void mark_lost(const char* why);
  void set_diag_lost(DB_PgDiag* d) const;
  std::string next_name(const char* prefix) { return prefix + std::to_string(++name_seq); }
  // Reads every flight in flight and whatever holds the connection; needed before COPY.
  bool drain();
  // Leaves and re-enters pipeline mode around a COPY (left non-blocking for a COPY whose data may stay queued).
  bool leave_pipeline(bool blocking = true);
  bool enter_pipeline();
  // Waits until the socket is readable (and writable when `write`); false on a broken connection.
  bool wait_socket(bool write);
  PGresult* next_result();  // blocks; null between commands
  // The next result if it is complete before `until` (true, *r set; null between commands); false when not.
  bool result_before(std::chrono::steady_clock::time_point until, PGresult** r);
};

// A stream's rows read ahead of their reader (another statement needed the connection), in the order the
// server sent them: in memory, then in an unnamed temporary file above a bound. Written whole, then read.
struct PgStoredRows {
  PGresult* shape = nullptr;       // the rows' columns, no rows
  std::string buf;                 // rows not yet in the file, or read back from it
  size_t at = 0;                   // next row's offset in buf while reading
  FILE* file = nullptr;
  bool write_failed = false;
  bool failed = false;             // the query failed after the stored rows: diag is its failure
  DB_PgDiag diag{};
  ~PgStoredRows();
};

// A row as COPY's binary form gives it (a query read through COPY … TO STDOUT): libpq's buffer and where each
// field lies in it.
struct PgRawRow {
  char* buf = nullptr;                               // PQgetCopyData's buffer (PQfreemem); null: no row
  int bytes = 0;                                     // the buffer's length
  std::vector<std::pair<int32_t, int32_t>> fields;   // offset and length of each field (length -1: NULL)
  PgRawRow() = default;
  PgRawRow(const PgRawRow&) = delete;
  PgRawRow& operator=(const PgRawRow&) = delete;
  ~PgRawRow() { clear(); }
  void clear();
  void swap(PgRawRow& o) {
    std::swap(buf, o.buf);
    std::swap(bytes, o.bytes);
    fields.swap(o.fields);
  }
};

// A parameter binding (position = index + 1).
struct PgParamBind {
  bool bound = false;
  SQLSMALLINT io = SQL_PARAM_INPUT;
  SQLSMALLINT c_type = 0, sql_type = 0;
  SQLULEN column_size = 0;
  SQLPOINTER buf = nullptr;
  SQLLEN buflen = 0;
  SQLLEN* ind = nullptr;
};

struct PgColBind {
  bool bound = false;
  SQLSMALLINT c_type = 0;
  SQLPOINTER buf = nullptr;
  SQLLEN buflen = 0;
  SQLLEN* ind = nullptr;
};

struct DB_PgStmt final : PgConnUser {
  DB_PgConn* conn = nullptr;
  // The text: as given (for the log and the trace), as sent (UTF-8, markers $n), and its kind.
  std::string sql;
  int markers = 0;
  DB_PgStmtClass cls{};
  bool prepared = false;
  bool as_cursor = false;          // a query: its rows are read as they come (a stream)
  std::string copy_target;         // INSERT … VALUES (?, …): COPY's table and column list (arrays go through COPY)
  // INSERT … VALUES (expressions over the markers): the INSERT … SELECT that reads the markers from the rows of
  // one array parameter per marker, and what it selects from ("unnest($1::integer[], …) tze_a(c1, …)"): the
  // arrays' element types are those the server gives the parameters when they are bound as array_bound
  // (copy_types holds them), array_types the types of the arrays.
  std::string insert_select, array_from;
  std::vector<Oid> array_bound, array_types;
  std::vector<std::string> array_data;  // the arrays of the last execution (kept: the next reuses their room)
  // Attributes.
  bool no_savepoint = false, whole_result = false, ends_transaction = false;
  bool many_rows = false;         // DB_ATTR_MANY_ROWS: a query whose rows are mostly read to their end
  bool one_statement = false;     // the text holds no ';' of its own: it can stand inside parentheses
  bool commit_unflushed = false;  // ends_transaction 2: a transaction of its own commits without the WAL flush
  bool prepared_stream = false;   // DB_ATTR_PREPARED_STREAM: run again, a streamed query is named and prepared
  SQLULEN paramset_size = 1, row_array_size = 1;
  SQLUSMALLINT* param_status = nullptr;
  SQLULEN* params_processed = nullptr;
  SQLULEN* rows_fetched = nullptr;
  // Bindings.
  std::vector<PgParamBind> params;
  std::vector<PgColBind> cols;
  // Server objects: a named prepared statement (made on the second execute) and its declared types.
  int executions = 0;
  std::string prepared_name;
  std::vector<Oid> prepared_types;
  // Result types learnt from the last result (binary format needs them known), and the format its columns came in:
  // one for them all, the execute's. Every block of a result has its first block's columns, so the rows are read
  // with these and not by asking each block.
  std::vector<Oid> result_types;
  int result_format = 0;
  bool result_types_known = false;
  bool text_only = false;          // a result type the layer cannot decode in binary
  std::vector<Oid> copy_types;     // column types of the COPY target, once described
  std::string copy_data;           // an array's COPY data (kept: the next array reuses its room)
  std::string copy_ahead;          // the next array's COPY data, encoded while the last one is in flight
  SQLULEN ahead_rows = 0;          // ... its rows (0: none; dropped by a bind, a prepare or an execute)
  // A deferred COPY: the run whose result is not read yet, and once read, its outcome for db_stmt_finish.
  std::unique_ptr<PgCopyRun> copy_run;
  bool deferred_read = false;
  SQLRETURN deferred_rc = SQL_SUCCESS;
  bool commits_next = false;       // the next deferred COPY ends the transaction (db_stmt_set_commit_tail)
  std::string commit_tail;         // ... running these statements before its COMMIT
  int tail_outcome = -1;           // db_stmt_commit_tail_outcome
  // The description of the text, made once for all the describe calls before it runs: valid for the parameter
  // types it was made with, within its transaction (the describe's prepare holds the tables' locks until its
  // end) and while no statement of the connection may have changed a table's columns.
  PGresult* described = nullptr;
  std::vector<Oid> described_types;
  uint64_t described_tx = 0, described_ddl = 0;
  // The result being read.
  uint64_t cursor_gen = 0;         // the transaction the rows belong to: they end with it (kHeldRows: with none)
  bool cursor_failed = false;
  PGresult* block = nullptr;       // rows being delivered
  PGresult* previous = nullptr;    // the block of the last delivered row when a fetch crossed blocks
  int block_row = 0;               // next row of `block` to deliver
  bool exhausted = true;           // no more blocks to ask for
  bool streaming = false;          // the rows come one at a time on the connection (conn->stream == this)
  bool stream_savepoint = false;   // ... under the statement savepoint (a failure rolls back to it)
  bool stream_began = false;       // ... sent with the BEGIN of its transaction (a failure undoes only it)
  std::unique_ptr<PgStoredRows> stored;  // rows of the stream read ahead of the reader
  // A stream whose rows come through COPY … TO STDOUT (FORMAT binary) rather than as results (copy_stream): each
  // row a tuple of COPY's binary form, read off the connection only when it is fetched.
  bool copy_stream = false;
  bool copy_header = false;        // ... the COPY's header was read
  PGresult* copy_shape = nullptr;  // ... its columns (binary format), no rows: for describes and stored rows
  PgRawRow copy_first;             // ... its first row, read by the execute (as a stream's is) and not fetched yet
  PgRawRow copy_row;               // ... the current row (current_raw): valid until the next fetch
  PgRawRow copy_spare;             // ... the room of the other rows of an array fetch
  bool current_raw = false;        // the current row is copy_row (current is then copy_shape)
  bool have_result = false;        // an execute left a result to fetch from
  PGresult* current = nullptr;     // the block of the current row (get_data), not owned
  int current_row = -1;
  std::vector<SQLLEN> getdata_offset;
  SQLLEN row_count = -1;
  std::string scratch;
  DB_PgDiag diag{};
  bool has_diag = false;

  void finish_stream(bool keep) override;
  void finish_deferred() override;
  void hold_rows(uint64_t ended) override;
  void connection_freed() override;
};

// Diagnostics of a failed result (pg_diag.cpp), translated when they are read.
void db_pg_diag_from_result(const PGresult* res, DB_PgDiag* d);
void db_pg_diag_set(DB_PgDiag* d, const char* sqlstate, const std::string& message);
