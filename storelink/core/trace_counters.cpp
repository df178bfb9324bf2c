// trace_counters.cpp: the session trace's statement counters, bumped by the statement functions, and the call
// of the trace's statement-row writer before an execute at level 2.
#include "core/trace_counters.h"

#include "tze/tze_string.h"

namespace {

// The statement kind of a text by its first keyword; DB_STMT_OTHER for anything else.
int first_keyword_kind(const char16_t* sql) {
  if (sql == nullptr) return DB_STMT_OTHER;
  const char16_t* p = sql;
  while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r' || *p == u'(') ++p;
  struct Row {
    const char16_t* word;
    int kind;
  };
  static const Row rows[] = {{u"SELECT", DB_STMT_SELECT},
                             {u"UPDATE", DB_STMT_UPDATE},
                             {u"INSERT", DB_STMT_INSERT},
                             {u"DELETE", DB_STMT_DELETE}};
  for (const Row& r : rows) {
    int i = 0;
    for (; r.word[i] != 0; ++i) {
      char16_t c = p[i];
      if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
      if (c != r.word[i]) break;
    }
    if (r.word[i] == 0) return r.kind;
  }
  return DB_STMT_OTHER;
}

}  // namespace

extern "C" {

void db_trace_prepare_hook(_DB_InstanceRecord* conn, const char16_t* sql) {
  _DB_SessionTrace* t = conn->trace;
  if (t == nullptr || t->level == 0) return;
  if (sql == nullptr) sql = u"";
  t->interval.parses++;
  t->total.parses++;
  if (t->level == 2) {
    TZS_wstrncpy(t->last_sql, sql, DB_TRACE_SQL_LEN - 1);
    t->last_sql[DB_TRACE_SQL_LEN - 1] = 0;
  }
  // Every prepare sets the kind, so an execute never counts by an earlier statement's kind.
  t->stmt_kind = first_keyword_kind(sql);
}

void db_trace_count_commit(_DB_InstanceRecord* conn) {
  if (conn->trace != nullptr) {
    conn->trace->interval.commits++;
    conn->trace->total.commits++;
  }
}

void db_trace_count_execute(_DB_InstanceRecord* conn, long rows) {
  _DB_SessionTrace* t = conn->trace;
  if (t == nullptr || t->level == 0) return;
  auto both = [&](int _DB_TraceCounters::*field, long n) {
    t->interval.*field += int(n);
    t->total.*field += int(n);
  };
  switch (t->stmt_kind) {
    case DB_STMT_SELECT: both(&_DB_TraceCounters::selects, 1); break;
    case DB_STMT_UPDATE: both(&_DB_TraceCounters::updates, rows); break;
    case DB_STMT_INSERT: both(&_DB_TraceCounters::inserts, rows); break;
    case DB_STMT_DELETE: both(&_DB_TraceCounters::deletes, rows); break;
    default: break;
  }
  both(&_DB_TraceCounters::executes, 1);
}

int db_trace_write_pending(_DB_InstanceRecord* conn) {
  _DB_SessionTrace* t = conn != nullptr ? conn->trace : nullptr;
  if (t == nullptr || t->level != 2 || t->write_sql_row == nullptr) return 0;
  return t->write_sql_row(conn);
}
}
