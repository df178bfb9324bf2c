// session_trace.cpp: statement counters of the session trace (bumped by the statement functions).
// Trace tables and their rows are written by the trace writers; until a trace is started nothing is counted.
#include "core/session_trace.h"

#include "core/cli_record.h"
#include "tze/tze_errors.h"

namespace {

int first_keyword_kind(const char16_t* sql) {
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
  return -1;
}

}  // namespace

extern "C" {

void db_trace_prepare_hook(_DB_InstanceRecord* conn, const char16_t* sql) {
  _DB_SessionTrace* t = conn->trace;
  if (t == nullptr || t->level == 0) return;
  t->interval.parses++;
  t->total.parses++;
  if (t->level == 2) {
    int i = 0;
    for (; i < DB_TRACE_SQL_LEN - 1 && sql[i] != 0; ++i) t->last_sql[i] = sql[i];
    t->last_sql[i] = 0;
  }
  int kind = first_keyword_kind(sql);
  if (kind >= 0) t->stmt_kind = kind;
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

// The trace tables are written by the trace writers of the session trace; until those are installed a
// level-2 trace cannot record statement rows, and says so instead of pretending it did.
int db_sql_trace_insert(_DB_InstanceRecord* conn) {
  (void)conn;
  return TZE_NOT_IMPLEMENTED;
}
}
