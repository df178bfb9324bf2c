// state_select_params_dbtest.cpp: binding the state-select kinds of a table to a real statement, from the
// connection's entries and from a stream's copy, with the parameter number carried on.
#include "core/state_select_params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "test_connection.h"
#include "test_stream.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// The states a lineage clause selects (freed with the connection's stream building).
void set_clause(_DB_InstanceRecord* conn, int which, const char* ids) {
  std::free(conn->lineage_clauses[which].ids);
  conn->lineage_clauses[which].ids = strdup(ids);
}

// Executes the prepared statement and reads its one text column.
std::string run_text(_DB_InstanceRecord* conn, SQLHSTMT* cur) {
  int rows = 0;
  EXPECT_EQ(db_odbc_execute_stmt(conn, cur, 1, 1, &rows, DB_EXEC_FETCH_NO_COMMIT), 0) << narrow(conn->xerr.message);
  char16_t out[200] = {0};
  SQLLEN ind = 0;
  db_stmt_read_column(*cur, 1, SQL_C_WCHAR, out, sizeof out, &ind);
  return narrow(out);
}

}  // namespace

class StateSelectParamsDb : public ConnectedTest {};

TEST_F(StateSelectParamsDb, KindsBindTheirValuesInMarkerOrderAfterTheCallersParameters) {
  set_clause(conn.get(), DB_LINEAGE_FIRST, "{0,11,12}");
  set_clause(conn.get(), DB_SUBLINEAGE_FIRST, "{31,32,4294967296}");
  set_clause(conn.get(), DB_SUBLINEAGE_PAST, "{0}");
  ASSERT_EQ(db_add_state_select_param(conn.get(), 4, DB_SSP_LINEAGE_1), 0);
  ASSERT_EQ(db_add_state_select_param(conn.get(), 4, DB_SSP_SUBLINEAGE_1), 0);
  ASSERT_EQ(db_add_state_select_param(conn.get(), 4, DB_SSP_KEYSET), 0);  // skipped without a stream
  ASSERT_EQ(db_add_state_select_param(conn.get(), 4, DB_SSP_PAST_SUBLINEAGE), 0);
  ASSERT_EQ(db_add_state_select_param(conn.get(), 4, DB_SSP_SUBLINEAGE_2), 0);  // never filled: no states
  ASSERT_EQ(db_add_state_select_param(conn.get(), 5, DB_SSP_LINEAGE_1), 0);  // another key's entry

  SQLHSTMT cur = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &cur,
                          u"SELECT concat_ws(',', ?::int, CAST(? AS bigint[]), CAST(? AS bigint[]), "
                          u"CAST(? AS bigint[]), cardinality(CAST(? AS bigint[])))"),
            0);
  int32_t first = 7;
  ASSERT_TRUE(SQL_SUCCEEDED(db_stmt_bind_param(cur, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &first, 4,
                                               nullptr)));
  int next = 2;
  ASSERT_EQ(db_bind_state_select_params_no_stream(conn.get(), 4, cur, nullptr, 0, 0, &next), 0);
  EXPECT_EQ(next, 6);  // one array per lineage kind; the keyset kind takes no number
  EXPECT_EQ(run_text(conn.get(), &cur), "7,{0,11,12},{31,32,4294967296},{0},0");
  db_close_cursor(&cur);

  // A key without an entry binds nothing; a number below 1 starts at 1.
  next = -3;
  ASSERT_EQ(db_bind_state_select_params_no_stream(conn.get(), 99, SQL_NULL_HSTMT, nullptr, 0, 0, &next), 0);
  EXPECT_EQ(next, 1);
  db_free_stream_building(conn.get());
}

TEST_F(StateSelectParamsDb, AStreamBindsItsOwnCopyWithTheKeysetAndTheStateLogFile) {
  TestStream s(conn.get());
  set_clause(conn.get(), DB_LINEAGE_SECOND, "{0,21,22}");
  ASSERT_EQ(db_add_state_select_param(conn.get(), 8, DB_SSP_LINEAGE_2), 0);
  ASSERT_EQ(db_add_state_select_param(conn.get(), 8, DB_SSP_KEYSET), 0);
  ASSERT_EQ(db_add_state_select_param(conn.get(), 8, DB_SSP_LOGFILE), 0);
  ASSERT_EQ(db_open_parse(conn.get(), s.get(), &s->attr.stmt[0],
                          u"SELECT concat_ws(',', CAST(? AS bigint[]), ?::int, ?::int)"),
            0);  // the stream copies the entries here
  ASSERT_EQ(db_init_state_select_params(conn.get(), 8), 0);  // later building does not change the stream's copy
  s->keyset_id = 42;
  int next = 1;
  // Kind 6 without a state log file.
  EXPECT_EQ(db_bind_state_select_params(s.get(), 8, &next), TZE_INVALID_POINTER);
  _TZ_LogInfo log{};
  log.logfile_data_id = 77;
  _SV_StateSelectInfo info{};
  info.logfile = &log;
  s->state_select = &info;
  next = 1;
  ASSERT_EQ(db_bind_state_select_params(s.get(), 8, &next), 0);
  EXPECT_EQ(next, 4);
  EXPECT_EQ(run_text(conn.get(), &s->attr.stmt[0]), "{0,21,22},42,77");
  s->state_select = nullptr;
  db_free_stream_building(conn.get());
}
