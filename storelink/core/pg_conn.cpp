// pg_conn.cpp: a PostgreSQL connection of the layer over libpq: concurrent connects, flights (pipelined
// requests ended by one Sync), the layer's own transaction state (implicit BEGIN, statement savepoints,
// deferred recovery), lost connections and cancel.
//
// The connection stays in pipeline mode and non-blocking for its whole life (COPY leaves it briefly).
// The transaction state is what the server's will be once every flight sent so far has run; a failed
// flight corrects it (settle_failure).
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pg_codec.h"
#include "pg_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipeline is flushed once this much is queued (libpq's own threshold for pipelines); a command's message
// framing (Parse, Bind, Describe, Execute) is counted as kCmdFraming bytes.
constexpr size_t kFlushBytes = 65536;
constexpr size_t kCmdFraming = 64;

// The body results a prefix command does not need to keep.
bool is_failure(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE;
}

std::string_view state_of(const PGresult* r) {
  const char* s = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s != nullptr ? std::string_view(s) : std::string_view();
}

// Warnings the server sends while a request runs; the statement paths report the last one. A server that ends
// an idle backend (pg_terminate_backend, a shutdown) sends its FATAL message first and closes the socket a moment
// later; the client library hands that message here, and the connection is lost from then on, whether or not
// the close has come yet.
void notice_receiver(void* arg, const PGresult* res) {
  auto* conn = static_cast<DB_PgConn*>(arg);
  const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    conn->mark_lost(msg);
    return;
  }
  conn->notice.clear();
  if (msg != nullptr) pg_utf8_to_utf16(msg, &conn->notice);
}

// A refused connect: "connection to server at … failed: FATAL:  57P03: the database system is shutting down
// LOCATION:  …" (the connect asks for verbose messages, which carry the server's condition) gives the
// condition and the server's words; a failure of the client library's own (no server reached) has no condition.
struct ConnectFailure {
  std::string state;
  std::string message;
};
ConnectFailure connect_failure(PGconn* pg) {
  ConnectFailure f;
  f.message = pg != nullptr ? PQerrorMessage(pg) : "out of memory";
  std::string& m = f.message;
  size_t p = m.rfind("FATAL:  ");
  if (p != std::string::npos) {
    m.erase(0, p + 8);
    bool coded = m.size() > 7 && m[5] == ':' && m[6] == ' ';
    for (size_t i = 0; coded && i < 5; ++i) coded = (m[i] >= '0' && m[i] <= '9') || (m[i] >= 'A' && m[i] <= 'Z');
    if (coded) {
      f.state = m.substr(0, 5);
      m.erase(0, 7);
    }
    // The server's source location is for its developers, not for the log.
    size_t location = m.find("\nLOCATION:  ");
    if (location != std::string::npos) m.erase(location);
  }
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return f;
}

}  // namespace

PgFlight::~PgFlight() {
  for (PgCmd& c : cmds)
    if (c.result != nullptr) PQclear(c.result);
}

void DB_PgConn::mark_lost(const char* why) {
  if (!lost) {
    lost = true;
    db_pg_diag_set(&diag, "08006", why != nullptr && *why != 0 ? why : "the connection to the server was lost");
    diag.lost = true;
    has_diag = true;
  }
  in_tx = false;
  sp_open = false;
  recovery = Recovery::None;
  ++tx_gen;
}

void DB_PgConn::set_diag_lost(DB_PgDiag* d) const {
  *d = diag;
  d->lost = true;
}

bool DB_PgConn::wait_socket(bool write) {
  pollfd p{PQsocket(pg), short(POLLIN | (write ? POLLOUT : 0)), 0};
  if (p.fd < 0) return false;
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & POLLIN) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

PGresult* DB_PgConn::next_result() {
  // A large result is mostly in the socket already when its reader asks: read what is there first, and wait
  // only once a read left the result unfinished (the socket is non-blocking, so a read never waits). The
  // answer to a flight sent just now cannot be there yet: that read would only come back empty.
  bool waited = !answer_pending;
  answer_pending = false;
  while (PQisBusy(pg)) {
    if ((!waited && !wait_socket(false)) || !PQconsumeInput(pg)) {
      mark_lost(PQerrorMessage(pg));
      return nullptr;
    }
    waited = !waited;
  }
  return PQgetResult(pg);
}

bool DB_PgConn::result_before(Clock::time_point until, PGresult** r) {
  answer_pending = false;
  while (PQisBusy(pg)) {
    if (!PQconsumeInput(pg)) {
      mark_lost(PQerrorMessage(pg));
      *r = nullptr;
      return true;
    }
    if (!PQisBusy(pg)) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{PQsocket(pg), POLLIN, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n < 0 && errno != EINTR) {
      mark_lost("the connection's socket cannot be polled");
      *r = nullptr;
      return true;
    }
  }
  *r = PQgetResult(pg);
  return true;
}

void DB_PgConn::settle_pending() {
  if (stream != nullptr) stream->finish_stream(true);
  if (void (*hook)(void*) = settle_hook) {
    settle_hook = nullptr;
    hook(settle_arg);
  }
  if (copy_pending != nullptr) copy_pending->finish_deferred();
}

void DB_PgConn::open_flight(PgFlight* f, bool wants_savepoint) {
  settle_pending();
  auto add = [f](std::string sql) {
    PgCmd c;
    c.text = std::move(sql);
    f->cmds.push_back(std::move(c));
  };
  f->wants_savepoint = wants_savepoint;
  if (recovery == Recovery::Whole) {
    add("ROLLBACK");
    in_tx = false;
    sp_open = false;
  } else if (recovery == Recovery::ToSavepoint) {
    add(std::string("ROLLBACK TO SAVEPOINT ") + kStmtSavepoint);
  }
  recovery = Recovery::None;
  if (sp_open) {
    add(std::string("RELEASE SAVEPOINT ") + kStmtSavepoint);
    sp_open = false;
  }
  if (!in_tx) {
    add("BEGIN");
    if (!begin_command.empty()) add(begin_command);
    in_tx = true;
    f->began = true;
  } else if (wants_savepoint) {
    f->savepoint_at = int(f->cmds.size());
    add(std::string("SAVEPOINT ") + kStmtSavepoint);
    sp_open = true;
    f->savepoint = true;
  }
  for (std::string& d : deferred) add(std::move(d));
  deferred.clear();
  f->body = f->cmds.size();
}

bool DB_PgConn::send(PgFlight* f) {
  if (lost) return false;
  notice.clear();
  // Bytes queued since the last flush, about: a short flight leaves in one write with its Sync, so that the
  // server wakes once for it.
  size_t queued = 0;
  for (PgCmd& c : f->cmds) {
    int n = int(c.values.size());
    const int* lens = c.lengths.empty() ? nullptr : c.lengths.data();
    const int* fmts = c.formats.empty() ? nullptr : c.formats.data();
    int ok = 0;
    switch (c.kind) {
      case PgCmd::Query:
        ok = PQsendQueryParams(pg, c.text.c_str(), n, c.types.empty() ? nullptr : c.types.data(),
                               n > 0 ? c.values.data() : nullptr, lens, fmts, c.result_format);
        break;
      case PgCmd::Prepare:
        ok = PQsendPrepare(pg, c.name.c_str(), c.text.c_str(), int(c.types.size()),
                           c.types.empty() ? nullptr : c.types.data());
        break;
      case PgCmd::Describe:
        ok = PQsendDescribePrepared(pg, c.text.c_str());
        break;
      case PgCmd::ExecPrepared:
        ok = PQsendQueryPrepared(pg, c.text.c_str(), n, n > 0 ? c.values.data() : nullptr, lens, fmts,
                                 c.result_format);
        break;
    }
    if (!ok) {
      mark_lost(PQerrorMessage(pg));
      return false;
    }
    // Long pipelines (parameter arrays) go out as they are built; reading while writing keeps the server
    // from stalling on a full output buffer.
    queued += c.text.size() + c.name.size() + kCmdFraming;
    for (size_t i = 0; i < c.values.size(); ++i) {
      if (c.values[i] == nullptr) continue;
      const bool binary = fmts != nullptr && fmts[i] != 0 && lens != nullptr;
      queued += binary ? size_t(lens[i]) : std::strlen(c.values[i]);
    }
    if (queued < kFlushBytes) continue;
    queued = 0;
    while (PQflush(pg) == 1) {
      if (!wait_socket(true) || !PQconsumeInput(pg)) {
        mark_lost(PQerrorMessage(pg));
        return false;
      }
    }
  }
  if (!PQpipelineSync(pg)) {
    mark_lost(PQerrorMessage(pg));
    return false;
  }
  for (;;) {
    int r = PQflush(pg);
    if (r == 0) break;
    if (r < 0 || !wait_socket(true) || !PQconsumeInput(pg)) {
      mark_lost(PQerrorMessage(pg));
      return false;
    }
  }
  f->read = false;
  f->failed = -1;
  in_flight.push_back(f);
  return true;
}

namespace {

// The statement as the client gave it, cut to a line's length, for a refusal that names it.
std::string statement_shown(const std::string& text) {
  std::string s = text.substr(0, text.find_first_of("\r\n"));
  while (!s.empty() && (s.back() == ' ' || s.back() == ';')) s.pop_back();
  if (s.size() > 80) {
    size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    s.resize(cut);
    s += "...";
  }
  return s;
}

// A COPY that a command of a flight began (its client's own SQL: the layer's COPYs leave the pipeline and are
// read by their statements). Its data has no road to the client, so it is refused: a COPY FROM STDIN is ended
// with a failure on the server, a COPY TO STDOUT cancelled when nothing follows it on the connection, and its
// data read off and dropped. Its result is then the refusal, and the transaction stands as after any failed
// statement. False when the connection is gone.
bool refuse_copy(DB_PgConn* c, PgFlight* f, size_t i, PGresult* begun) {
  PgCmd& cmd = f->cmds[i];
  const ExecStatusType kind = PQresultStatus(begun);
  PQclear(begun);
  const bool in = kind == PGRES_COPY_IN;
  cmd.refusal = "\"" + statement_shown(cmd.text) + "\": " +
                (in ? "COPY FROM STDIN is not served through a request; send the rows through an insert stream"
                    : "COPY TO STDOUT is not served through a request; read the rows through a query");
  if (in) {
    if (PQputCopyEnd(c->pg, cmd.refusal.c_str()) != 1) {
      c->mark_lost(PQerrorMessage(c->pg));
      return false;
    }
    for (;;) {
      const int r = PQflush(c->pg);
      if (r == 0) break;
      if (r < 0 || !c->wait_socket(true) || !PQconsumeInput(c->pg)) {
        c->mark_lost(PQerrorMessage(c->pg));
        return false;
      }
    }
  } else {
    // A cancel meets this COPY, or an idle server once it has ended, since nothing else was sent behind it.
    if (c->cancel != nullptr && c->in_flight.empty() && i + 1 == f->cmds.size()) {
      char err[256];
      PQcancel(c->cancel, err, int(sizeof err));
    }
    for (;;) {
      char* buf = nullptr;
      const int n = PQgetCopyData(c->pg, &buf, 1);
      if (buf != nullptr) PQfreemem(buf);
      if (n > 0) continue;
      if (n < 0) break;
      if (!c->wait_socket(false) || !PQconsumeInput(c->pg)) {
        c->mark_lost(PQerrorMessage(c->pg));
        return false;
      }
    }
  }
  // The COPY's own end (its failure, or its count), then the command's end.
  for (PGresult* r; (r = c->next_result()) != nullptr;) {
    const ExecStatusType s = PQresultStatus(r);
    PQclear(r);
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
      c->mark_lost("the server began a second COPY within one command");
      return false;
    }
  }
  if (c->lost) return false;
  if (cmd.result != nullptr) PQclear(cmd.result);
  cmd.result = PQmakeEmptyPGresult(c->pg, PGRES_FATAL_ERROR);
  if (cmd.result == nullptr) {
    c->mark_lost("out of memory");
    return false;
  }
  return true;
}

// Reads one flight's results: one result per command, then the Sync.
bool read_flight(DB_PgConn* c, PgFlight* f) {
  for (size_t i = 0; i < f->cmds.size(); ++i) {
    PgCmd& cmd = f->cmds[i];
    PGresult* first = nullptr;
    if (cmd.single_row) {
      // Asked for as its results begin; when libpq refuses, the rows come whole, as for any query.
      PQsetSingleRowMode(c->pg);
      first = c->next_result();
      if (first != nullptr && PQresultStatus(first) == PGRES_SINGLE_TUPLE) {
        // The rest of the rows, the query's end and the Sync are read by its statement.
        cmd.result = first;
        f->streaming = true;
        f->read = true;
        return true;
      }
      if (first == nullptr && c->lost) return false;
    }
    for (;;) {
      PGresult* r = first != nullptr ? first : c->next_result();
      first = nullptr;
      if (r == nullptr) break;
      const ExecStatusType s = PQresultStatus(r);
      if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT) {
        // libpq hands out the COPY's state until the COPY ends: it is ended here, never waited out.
        if (!refuse_copy(c, f, i, r)) return false;
        break;
      }
      if (s == PGRES_COPY_BOTH || s == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        c->mark_lost(s == PGRES_COPY_BOTH ? "the server began a replication stream, which the layer does not read"
                                          : "the server's answer was out of step with the request");
        return false;
      }
      if (cmd.result != nullptr) PQclear(cmd.result);
      cmd.result = r;
    }
    if (c->lost) return false;
    if (cmd.result != nullptr && is_failure(cmd.result) && f->failed < 0) f->failed = int(i);
    // Prefix results carry nothing the caller reads.
    if (i < f->body && cmd.result != nullptr && !is_failure(cmd.result)) {
      PQclear(cmd.result);
      cmd.result = nullptr;
    }
  }
  PGresult* sync = c->next_result();
  bool ok = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync != nullptr) PQclear(sync);
  if (!ok && !c->lost) c->mark_lost("the server's answer was out of step with the request");
  f->read = true;
  return !c->lost;
}

}  // namespace

void DB_PgConn::settle_failure(PgFlight* f) {
  // Where the server's transaction now stands: aborted inside f's savepoint, or aborted as a whole.
  if (f->savepoint && f->failed > f->savepoint_at) {
    recovery = Recovery::ToSavepoint;
    sp_open = true;
  } else {
    // A transaction this flight began held nothing else; any other takes held work with it.
    if (commit_hold > 0 && !f->began) hold_broken = true;
    recovery = Recovery::Whole;
    sp_open = false;
    ++tx_gen;  // every cursor of the transaction goes with it
  }
  in_tx = true;
}

bool DB_PgConn::wait(PgFlight* target) {
  while (!target->read) {
    if (in_flight.empty()) {
      mark_lost("no answer is pending for the request");
      return false;
    }
    PgFlight* h = in_flight.front();
    in_flight.pop_front();
    ++round_trips;
    if (!read_flight(this, h)) return fail_all();
    if (h == idle_end.get()) {
      // Its transaction had ended for the layer when it was sent: a failure leaves nothing to recover.
      note_idle_end(h);
      continue;
    }
    if (h->failed >= 0) settle_failure(h);
  }
  return true;
}

bool DB_PgConn::fail_all() {
  for (PgFlight* rest : in_flight) {
    rest->read = true;
    if (rest->failed < 0) rest->failed = int(rest->cmds.size());
  }
  in_flight.clear();
  return false;
}

void DB_PgConn::reopen(PgFlight* f) {
  std::vector<PgCmd> body;
  for (size_t i = 0; i < f->cmds.size(); ++i) {
    PgCmd& c = f->cmds[i];
    if (c.result != nullptr) PQclear(c.result);
    c.result = nullptr;
    if (i >= f->body) body.push_back(std::move(c));
  }
  f->cmds.clear();
  f->savepoint = f->began = false;
  f->savepoint_at = -1;
  open_flight(f, f->wants_savepoint);
  for (PgCmd& c : body) f->cmds.push_back(std::move(c));
}

bool DB_PgConn::run(PgFlight* f, DB_PgDiag* d) {
  for (int attempt = 0;; ++attempt) {
    if (!send(f)) {
      set_diag_lost(d);
      return false;
    }
    answer_pending = in_flight.size() == 1;
    if (!wait(f)) {
      set_diag_lost(d);
      return false;
    }
    if (f->failed < 0) return true;
    if (size_t(f->failed) >= f->body || attempt > 0 || lost) break;
    // A deferred close or deallocation failed ahead of the body, so the body never ran; the objects are
    // gone (or never were). Send the body once more without them.
    reopen(f);
  }
  if (const std::string& refusal = f->cmds[size_t(f->failed)].refusal; !refusal.empty()) {
    db_pg_diag_set(d, "0A000", refusal);
    return false;
  }
  db_pg_diag_from_result(f->failure(), d);
  std::string_view st = state_of(f->failure());
  if (st.substr(0, 2) == "08" || st == "57P01" || st == "57P02" || st == "57P03" || PQstatus(pg) == CONNECTION_BAD) {
    mark_lost(PQresultErrorField(f->failure(), PG_DIAG_MESSAGE_PRIMARY));
    d->lost = true;
  }
  return false;
}

bool DB_PgConn::end_tran(bool commit) {
  // Held: the work goes on in the same transaction, which the hold's owner ends.
  if (commit && commit_hold > 0) {
    has_diag = false;
    return !lost;
  }
  // Rows still coming are read into their statement when it commits, to be held past it; a rollback ends them.
  if (stream != nullptr) stream->finish_stream(commit);
  settle_pending();
  has_diag = false;
  if (lost) return false;
  if (!in_tx && recovery == Recovery::None) return true;
  if (commit_hold > 0) hold_broken = true;  // the held work goes with it
  PgFlight f;
  auto add = [&f](const char* sql) {
    PgCmd c;
    c.text = sql;
    f.cmds.push_back(std::move(c));
  };
  bool whole = recovery == Recovery::Whole;
  if (recovery == Recovery::ToSavepoint && commit) add("ROLLBACK TO SAVEPOINT tze_stmt");
  // A transaction already doomed as a whole held nothing but its failed first statement: rolling it back is
  // what its commit would have done.
  add(commit && !whole ? "COMMIT" : "ROLLBACK");
  size_t end_index = f.cmds.size() - 1;
  // Cursors close with the transaction; prepared statements stay until deallocated, outside it.
  for (std::string& d : deferred)
    if (d.rfind("DEALLOCATE", 0) == 0) add(d.c_str());
  deferred.clear();
  f.body = 0;
  recovery = Recovery::None;
  sp_open = false;
  in_tx = false;
  const uint64_t ended = tx_gen++;
  if (!send(&f) || !wait(&f)) return false;
  PGresult* end = f.cmds[end_index].result;
  if (f.failed >= 0 && size_t(f.failed) <= end_index) {
    db_pg_diag_from_result(f.failure(), &diag);
    has_diag = true;
    std::string_view st = state_of(f.failure());
    if (st.substr(0, 2) == "08" || st == "57P01" || PQstatus(pg) == CONNECTION_BAD) mark_lost(nullptr);
    return false;
  }
  // The server answers ROLLBACK to the COMMIT of a transaction it had aborted.
  if (commit && !whole && end != nullptr && std::strcmp(PQcmdStatus(end), "COMMIT") != 0) {
    db_pg_diag_set(&diag, "40000", "the transaction was rolled back by the server instead of committed");
    has_diag = true;
    return false;
  }
  // A query's rows read off before a commit are the answer of a request, read from what the commit made
  // lasting: they stay readable, as a held cursor's do, whatever request of the session comes between fetches.
  if (commit && !whole)
    for (PgConnUser* st : stmts) st->hold_rows(ended);
  return true;
}

bool DB_PgConn::end_idle(bool commit) {
  // A query still being read holds its transaction (its rows are read in it); a COPY's outcome, held commits
  // and a load's rows written before their commit point are their owners' to end.
  if (lost || !in_tx || stream != nullptr || copy_pending != nullptr || settle_hook != nullptr || commit_hold > 0 ||
      keep_gen == tx_gen)
    return false;
  if (idle_end != nullptr && !idle_end->read && !wait(idle_end.get())) return false;
  auto f = std::make_unique<PgFlight>();
  auto add = [&f](std::string sql) {
    PgCmd c;
    c.text = std::move(sql);
    f->cmds.push_back(std::move(c));
  };
  const bool whole = recovery == Recovery::Whole;
  if (recovery == Recovery::ToSavepoint) add(std::string("ROLLBACK TO SAVEPOINT ") + kStmtSavepoint);
  idle_end_at = f->cmds.size();
  add(whole || !commit ? "ROLLBACK" : "COMMIT");
  for (std::string& d : deferred)
    if (d.rfind("DEALLOCATE", 0) == 0) add(std::move(d));
  deferred.clear();
  f->body = 0;
  // Rows a query had read off the connection before the end stay readable after it, as a held cursor's do:
  // they are the answer of the request that ran it, whatever the client does between its fetches.
  transaction_committed();
  idle_end_failed = false;
  if (!send(f.get())) return false;
  idle_end = std::move(f);
  return true;
}

void DB_PgConn::note_idle_end(PgFlight* f) {
  const size_t end = idle_end_at;
  if (f->failed >= 0 && size_t(f->failed) <= end) {
    db_pg_diag_from_result(f->failure(), &diag);
    has_diag = idle_end_failed = true;
    return;
  }
  // The server answers ROLLBACK to the COMMIT of a transaction it had aborted.
  PGresult* r = f->result(end);
  if (f->cmds[end].text == "COMMIT" && r != nullptr && std::strcmp(PQcmdStatus(r), "COMMIT") != 0) {
    db_pg_diag_set(&diag, "40000", "the transaction was rolled back by the server instead of committed");
    has_diag = idle_end_failed = true;
  }
}

bool DB_PgConn::read_idle_end() {
  if (idle_end == nullptr || idle_end->read) return !lost;
  return wait(idle_end.get());
}

void DB_PgConn::read_idle_end_if_come() {
  // Only when it is the next answer due and its first result is here: the server sends the answers of a flight
  // together, so the rest follows at once.
  if (lost || idle_end == nullptr || idle_end->read || in_flight.empty() || in_flight.front() != idle_end.get())
    return;
  if (!PQconsumeInput(pg)) {
    mark_lost(PQerrorMessage(pg));
    return;
  }
  if (!PQisBusy(pg)) wait(idle_end.get());
}

void DB_PgConn::transaction_committed() {
  const uint64_t ended = tx_gen;
  transaction_ended();
  for (PgConnUser* st : stmts) st->hold_rows(ended);
}

void DB_PgConn::transaction_ended() {
  in_tx = false;
  sp_open = false;
  recovery = Recovery::None;
  ++tx_gen;
}

bool DB_PgConn::drain() {
  settle_pending();
  while (!in_flight.empty()) {
    PgFlight* last = in_flight.back();
    if (!wait(last)) return false;
  }
  return true;
}

bool DB_PgConn::leave_pipeline(bool blocking) {
  if (!drain()) return false;
  if (!PQexitPipelineMode(pg) || PQsetnonblocking(pg, blocking ? 0 : 1) != 0) {
    mark_lost(PQerrorMessage(pg));
    return false;
  }
  return true;
}

bool DB_PgConn::enter_pipeline() {
  if (PQsetnonblocking(pg, 1) != 0 || !PQenterPipelineMode(pg)) {
    mark_lost(PQerrorMessage(pg));
    return false;
  }
  return true;
}

// ---- The calls of stmt_api.h on connections ----

namespace {

bool connecting(PostgresPollingStatusType state) {
  return state == PGRES_POLLING_READING || state == PGRES_POLLING_WRITING;
}

// Drives the connects side by side on the calling thread until connect `until` has ended (PGRES_POLLING_OK or
// PGRES_POLLING_FAILED), or all of them when `until` is past the end; the others go as far as their sockets
// let them meanwhile. A time-out is noted in the diagnostics of each connect it stops.
void connect_poll(const std::vector<DB_PgConn*>& conns, std::vector<PostgresPollingStatusType>& state, size_t until,
                  Clock::time_point deadline) {
  auto going = [&] {
    if (until < conns.size()) return connecting(state[until]);
    for (PostgresPollingStatusType s : state)
      if (connecting(s)) return true;
    return false;
  };
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  while (going()) {
    fds.clear();
    which.clear();
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!connecting(state[i])) continue;
      fds.push_back({PQsocket(conns[i]->pg), short(state[i] == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int n = left > 0 ? ::poll(fds.data(), nfds_t(fds.size()), left) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      for (size_t i : which) {
        db_pg_diag_set(&conns[i]->diag, "08001", "timeout expired while connecting to the server");
        conns[i]->has_diag = true;
        state[i] = PGRES_POLLING_FAILED;
      }
      return;
    }
    for (size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents != 0) state[which[k]] = PQconnectPoll(conns[which[k]]->pg);
  }
}

}  // namespace

// The connects db_conn_open_first left going, with their states and the deadline they share, and the thread
// that drives them (none when it could not start: db_conn_open_rest drives them then).
struct DB_PgPendingOpen {
  std::vector<DB_PgConn*> conns;
  std::vector<PostgresPollingStatusType> state;
  Clock::time_point deadline;
  std::thread driver;
  ~DB_PgPendingOpen() {
    if (driver.joinable()) driver.join();  // however it is left, the connects' thread has ended first
  }
};

namespace {

// Makes an open connection ready for the layer (notices, cancel, identity, pipeline mode); a failed one gets
// its condition. True when the connection is ready.
bool finish_open(DB_PgConn* c, PostgresPollingStatusType state) {
  if (state != PGRES_POLLING_OK || PQstatus(c->pg) != CONNECTION_OK) {
    if (!c->has_diag) {
      // Every refusal reads as "unable to connect" (08001), whose words the translation tells apart, except a
      // server that is shutting down or starting (57Pnn): that one keeps its condition, which is a lost
      // database, not a missing one.
      ConnectFailure f = connect_failure(c->pg);
      db_pg_diag_set(&c->diag, f.state.rfind("57P", 0) == 0 ? f.state.c_str() : "08001", f.message);
    }
    c->has_diag = true;
    c->lost = true;
    return false;
  }
  PQsetErrorVerbosity(c->pg, PQERRORS_DEFAULT);  // verbose only while connecting (connect_failure)
  PQsetNoticeReceiver(c->pg, notice_receiver, c);
  c->cancel = PQgetCancel(c->pg);
  c->database = PQdb(c->pg);
  const char* v = PQparameterStatus(c->pg, "server_version");
  c->server_version = v != nullptr ? v : "";
  c->server_version_num = PQserverVersion(c->pg);
  return c->enter_pipeline();
}

// The hashing library's context of the connect helper thread. The client's part of a password exchange is
// 4,096 HMAC rounds, and in the library's default context every round looks its digest up in a store shared
// by the process, under its lock and with shared reference counts: two exchanges hashing at once on two
// threads each took twice as long as one alone. In a context of its own the helper's hashing shares nothing
// with the caller's and both run at full speed. It reads the same configuration file as the default context.
// Made once and kept for the process's life: what a connect makes in it (its TLS objects) lives as long as its
// connection.
OSSL_LIB_CTX* helper_crypto_context() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      if (char* file = CONF_get1_default_config_file()) {
        OSSL_LIB_CTX_load_config(c, file);  // without the file, the library's defaults, as for its own context
        OPENSSL_free(file);
      }
      ERR_clear_error();
    }
    return c;
  }();
  return context;
}

// The connects of pending, driven to their ends on the helper thread, hashing in the helper's context.
void drive_on_helper(DB_PgPendingOpen* pending) {
  OSSL_LIB_CTX_set0_default(helper_crypto_context());
  connect_poll(pending->conns, pending->state, pending->conns.size(), pending->deadline);
  OSSL_LIB_CTX_set0_default(nullptr);
}

}  // namespace

SQLRETURN db_conn_open_first(const DB_PgConnParams* params, int count, SQLHDBC* conns, DB_PgPendingOpen** pending) {
  *pending = nullptr;
  if (count < 1) return SQL_ERROR;
  auto rest = std::make_unique<DB_PgPendingOpen>();
  rest->deadline = Clock::now() + std::chrono::seconds(60);
  std::vector<DB_PgConn*> first{nullptr};
  std::vector<PostgresPollingStatusType> first_state{PGRES_POLLING_FAILED};
  for (int i = 0; i < count; ++i) {
    auto* c = new DB_PgConn;
    conns[i] = c;
    c->pg = PQconnectStartParams(params[i].keywords, params[i].values, 0);
    if (c->pg != nullptr) PQsetErrorVerbosity(c->pg, PQERRORS_VERBOSE);
    PostgresPollingStatusType state =
        c->pg == nullptr || PQstatus(c->pg) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    if (i == 0) {
      first[0] = c;
      first_state[0] = state;
    } else {
      rest->conns.push_back(c);
      rest->state.push_back(state);
    }
  }
  // The first connect is driven here, the others on a helper thread, each hashing in a context of its own
  // (helper_crypto_context): the two password exchanges run at once, and the caller's first reads on the first
  // connection overlap the others' ends. Should the thread not start, the others are driven in
  // db_conn_open_rest.
  if (count > 1) {
    try {
      rest->driver = std::thread(drive_on_helper, rest.get());
    } catch (const std::system_error&) {
    }
  }
  connect_poll(first, first_state, 0, rest->deadline);
  bool opened = finish_open(first[0], first_state[0]);
  if (count > 1) *pending = rest.release();
  return opened ? SQL_SUCCESS : SQL_ERROR;
}

SQLRETURN db_conn_open_rest(DB_PgPendingOpen* pending) {
  if (pending == nullptr) return SQL_SUCCESS;
  std::unique_ptr<DB_PgPendingOpen> rest(pending);
  if (rest->driver.joinable())
    rest->driver.join();
  else
    connect_poll(rest->conns, rest->state, rest->conns.size(), rest->deadline);
  bool all = true;
  for (size_t k = 0; k < rest->conns.size(); ++k)
    if (!finish_open(rest->conns[k], rest->state[k])) all = false;
  return all ? SQL_SUCCESS : SQL_ERROR;
}

SQLRETURN db_conn_open_like(SQLHDBC model, const char* more_options, SQLHDBC* conn) {
  *conn = nullptr;
  if (model == nullptr || model->pg == nullptr) return SQL_INVALID_HANDLE;
  PQconninfoOption* info = PQconninfo(model->pg);
  if (info == nullptr) return SQL_ERROR;
  std::vector<const char*> keys, values;
  std::string options;
  for (PQconninfoOption* o = info; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::strcmp(o->keyword, "options") == 0) {
      options = o->val;
      continue;
    }
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  if (more_options != nullptr && *more_options != 0) options += (options.empty() ? "" : " ") + std::string(more_options);
  if (!options.empty()) {
    keys.push_back("options");
    values.push_back(options.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  DB_PgConnParams params{keys.data(), values.data()};
  SQLRETURN rc = db_conn_open_many(&params, 1, conn);
  // The copy of the password libpq handed out leaves nothing behind.
  for (PQconninfoOption* o = info; o->keyword != nullptr; ++o)
    if (o->val != nullptr && std::strcmp(o->keyword, "password") == 0) explicit_bzero(o->val, std::strlen(o->val));
  PQconninfoFree(info);
  return rc;
}

void db_conn_set_begin_command(SQLHDBC conn, const char* sql) {
  if (conn != nullptr) conn->begin_command = sql != nullptr ? sql : "";
}

SQLRETURN db_conn_open_many(const DB_PgConnParams* params, int count, SQLHDBC* conns) {
  DB_PgPendingOpen* pending = nullptr;
  SQLRETURN first = db_conn_open_first(params, count, conns, &pending);
  SQLRETURN rest = db_conn_open_rest(pending);
  return first == SQL_SUCCESS && rest == SQL_SUCCESS ? SQL_SUCCESS : SQL_ERROR;
}

namespace {

// The client library's password hashing run once in the calling thread's hashing context.
void hash_once() {
  // A connection object that fails its options before any I/O (and names its user, so no user database is
  // asked): the hashing needs one, not a server.
  const char* keys[] = {"user", "sslmode", nullptr};
  const char* values[] = {"prepare", "none", nullptr};
  PGconn* pg = PQconnectStartParams(keys, values, 0);
  if (pg == nullptr) return;
  if (char* secret = PQencryptPasswordConn(pg, "prepare", "prepare", "scram-sha-256")) PQfreemem(secret);
  PQfinish(pg);
}

}  // namespace

void db_conn_prepare(void) {
  hash_once();
  // The helper thread's context too, set as this thread's for the while.
  OSSL_LIB_CTX* was = OSSL_LIB_CTX_set0_default(helper_crypto_context());
  hash_once();
  OSSL_LIB_CTX_set0_default(was);
}

void db_conn_free(SQLHDBC conn) {
  if (conn == nullptr) return;
  // Statements that outlive their connection keep only their own memory; their next blocks go now.
  for (PgConnUser* st : conn->stmts) st->connection_freed();
  conn->copy_pending = nullptr;
  conn->stream = nullptr;
  conn->settle_hook = nullptr;
  conn->in_flight.clear();
  if (conn->cancel != nullptr) PQfreeCancel(conn->cancel);
  if (conn->pg != nullptr) PQfinish(conn->pg);
  delete conn;
}

namespace {

// A kept connection has no layer object to tell of its notices.
void ignore_notice(void*, const PGresult*) {}

// One command run to its end outside the pipeline; true when it gave `want`.
bool exec_outside_pipeline(PGconn* pg, const char* sql, ExecStatusType want) {
  PGresult* r = PQexec(pg, sql);
  const bool ok = r != nullptr && PQresultStatus(r) == want;
  PQclear(r);
  return ok;
}

}  // namespace

SQLRETURN db_conn_reset(SQLHDBC conn) {
  if (conn == nullptr || conn->pg == nullptr || conn->lost) return SQL_ERROR;
  // A statement still live could read or write on the backend after the reset.
  if (!conn->stmts.empty() || conn->commit_hold > 0) return SQL_ERROR;
  if (!conn->leave_pipeline()) return SQL_ERROR;
  bool ok = PQtransactionStatus(conn->pg) == PQTRANS_IDLE || exec_outside_pipeline(conn->pg, "ROLLBACK", PGRES_COMMAND_OK);
  ok = ok && exec_outside_pipeline(conn->pg, "DISCARD ALL", PGRES_COMMAND_OK);
  ok = ok && PQtransactionStatus(conn->pg) == PQTRANS_IDLE;
  // What the layer knew of this backend's transaction and tables belongs to the client that ends.
  conn->in_tx = false;
  conn->sp_open = false;
  conn->recovery = DB_PgConn::Recovery::None;
  ++conn->tx_gen;
  conn->hold_broken = false;
  conn->deferred.clear();
  conn->begin_command.clear();
  conn->not_null.clear();
  conn->text_results.clear();
  conn->notice.clear();
  conn->has_diag = false;
  return ok ? SQL_SUCCESS : SQL_ERROR;
}

void* db_conn_detach(SQLHDBC conn) {
  if (conn == nullptr) return nullptr;
  PGconn* pg = conn->pg;
  if (pg == nullptr || conn->lost || PQstatus(pg) != CONNECTION_OK || PQpipelineStatus(pg) != PQ_PIPELINE_OFF ||
      PQtransactionStatus(pg) != PQTRANS_IDLE) {
    db_conn_free(conn);
    return nullptr;
  }
  PQsetNoticeReceiver(pg, ignore_notice, nullptr);
  conn->pg = nullptr;
  db_conn_free(conn);
  return pg;
}

SQLRETURN db_conn_adopt(void* detached, SQLHDBC* out) {
  auto* c = new DB_PgConn;
  *out = c;
  c->pg = static_cast<PGconn*>(detached);
  if (c->pg == nullptr) {
    db_pg_diag_set(&c->diag, "08003", "no kept connection to take");
    c->has_diag = true;
    c->lost = true;
    return SQL_ERROR;
  }
  // A backend the server ended while the connection was kept sent its last word and closed: the first read takes
  // the word, the second meets the end.
  bool alive = true;
  for (int read = 0; read < 2 && alive; ++read) alive = PQconsumeInput(c->pg) != 0 && PQstatus(c->pg) == CONNECTION_OK;
  if (!alive) {
    db_pg_diag_set(&c->diag, "08006", "the kept connection was closed by the server");
    c->has_diag = true;
    c->lost = true;
    return SQL_ERROR;
  }
  return finish_open(c, PGRES_POLLING_OK) ? SQL_SUCCESS : SQL_ERROR;
}

void db_conn_close_detached(void* detached) {
  if (detached != nullptr) PQfinish(static_cast<PGconn*>(detached));
}

const char* db_conn_user(SQLHDBC conn) {
  return conn != nullptr && conn->pg != nullptr ? PQuser(conn->pg) : "";
}

SQLRETURN db_conn_end_tran(SQLHDBC conn, int commit) {
  if (conn == nullptr) return SQL_INVALID_HANDLE;
  if (conn->lost) {
    conn->has_diag = true;
    conn->diag.lost = true;
    return SQL_ERROR;
  }
  if (conn->end_tran(commit != 0)) return SQL_SUCCESS;
  conn->has_diag = true;
  if (conn->lost) conn->diag.lost = true;
  return SQL_ERROR;
}

void db_conn_settle(SQLHDBC conn) {
  if (conn != nullptr) conn->settle_pending();
}

int db_conn_in_transaction(SQLHDBC conn) { return conn != nullptr && conn->in_tx ? 1 : 0; }

int db_conn_end_idle(SQLHDBC conn) { return conn != nullptr && conn->end_idle(true) ? 1 : 0; }

int db_conn_end_idle_rollback(SQLHDBC conn) { return conn != nullptr && conn->end_idle(false) ? 1 : 0; }

void db_conn_keep_transaction(SQLHDBC conn) {
  if (conn != nullptr && conn->in_tx) conn->keep_gen = conn->tx_gen;
}

int db_conn_idle_end_pending(SQLHDBC conn) {
  return conn != nullptr && !conn->lost && conn->idle_end != nullptr && !conn->idle_end->read ? 1 : 0;
}

int db_conn_idle_end_failed(SQLHDBC conn, DB_PgDiag* diag) {
  if (conn == nullptr || conn->lost || !conn->read_idle_end() || !conn->idle_end_failed) return 0;
  conn->idle_end_failed = false;
  if (diag != nullptr) *diag = conn->diag;
  return 1;
}

void db_conn_hold_commits(SQLHDBC conn, int on) {
  if (conn == nullptr) return;
  if (on != 0) {
    if (conn->commit_hold++ == 0) conn->hold_broken = false;
  } else if (conn->commit_hold > 0) {
    --conn->commit_hold;
  }
}

int db_conn_holds_commits(SQLHDBC conn) { return conn != nullptr && conn->commit_hold > 0 ? 1 : 0; }
int db_conn_hold_broken(SQLHDBC conn) { return conn != nullptr && conn->hold_broken ? 1 : 0; }
int db_conn_lost(SQLHDBC conn) { return conn == nullptr || conn->lost ? 1 : 0; }

int db_conn_probe(const SQLHDBC* conns, int count) {
  // A server that ended the backend sent its last message and closed the socket: both read at once here.
  // Results of flights in flight only go to libpq's buffer; a few reads are enough to reach the close. The
  // sockets are polled together: with nothing to read, which is the rule, that is one system call.
  constexpr int kMaxProbed = 4;
  // The end of the last request's transaction was sent without waiting. A request that follows at once (a fetch
  // of rows the last one made) does not wait for its answer: one that has not come yet is read by the next flight
  // in its turn, or by a later probe.
  for (int i = 0; i < count; ++i)
    if (conns[i] != nullptr && conns[i]->stream == nullptr) conns[i]->read_idle_end_if_come();
  for (int reads = 0; reads < 4; ++reads) {
    pollfd p[kMaxProbed];
    SQLHDBC owner[kMaxProbed];
    nfds_t n = 0;
    for (int i = 0; i < count && n < kMaxProbed; ++i) {
      SQLHDBC c = conns[i];
      // A stream's rows fill the socket: reading them here would only pile them up unparsed in libpq's
      // buffer. Its reader meets a loss in turn.
      if (c == nullptr || c->lost || c->stream != nullptr) continue;
      p[n] = pollfd{PQsocket(c->pg), POLLIN, 0};
      if (p[n].fd < 0) {
        c->mark_lost(PQerrorMessage(c->pg));
        continue;
      }
      owner[n++] = c;
    }
    if (n == 0) break;
    int ready = ::poll(p, n, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      DB_PgConn* c = owner[i];
      PGconn* pg = c->pg;
      if (!PQconsumeInput(pg) || PQstatus(pg) == CONNECTION_BAD) {
        c->mark_lost(PQerrorMessage(pg));
        continue;
      }
      // In pipeline mode the client library leaves a message that comes while nothing is awaited unread. With
      // nothing in flight, the connection leaves the mode for a moment so that it reads it: the server's last
      // words before it closes (a FATAL, which the notice receiver takes as the loss) are seen before the
      // close itself comes.
      if (c->in_flight.empty() && c->copy_pending == nullptr && !c->answer_pending &&
          PQpipelineStatus(pg) == PQ_PIPELINE_ON && PQexitPipelineMode(pg)) {
        PQisBusy(pg);
        if (!c->lost && !PQenterPipelineMode(pg)) c->mark_lost(PQerrorMessage(pg));
      }
    }
  }
  for (int i = 0; i < count; ++i)
    if (conns[i] != nullptr && conns[i]->lost) return 1;
  return 0;
}

SQLRETURN db_conn_cancel(SQLHDBC conn) {
  if (conn == nullptr || conn->cancel == nullptr) return SQL_INVALID_HANDLE;
  char err[256];
  return PQcancel(conn->cancel, err, int(sizeof err)) ? SQL_SUCCESS : SQL_ERROR;
}

const char* db_conn_database(SQLHDBC conn) { return conn != nullptr ? conn->database.c_str() : ""; }
const char* db_conn_server_version(SQLHDBC conn) { return conn != nullptr ? conn->server_version.c_str() : ""; }
int db_conn_server_version_num(SQLHDBC conn) { return conn != nullptr ? conn->server_version_num : 0; }
int db_conn_superuser(SQLHDBC conn) {
  if (conn == nullptr || conn->pg == nullptr) return 0;
  const char* v = PQparameterStatus(conn->pg, "is_superuser");
  return v != nullptr && std::strcmp(v, "on") == 0 ? 1 : 0;
}
long db_conn_round_trips(SQLHDBC conn) { return conn != nullptr ? conn->round_trips : 0; }

