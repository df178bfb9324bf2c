// stmt_api_dbtest.cpp: the statement layer over libpq against PostgreSQL: parameter arrays with a failing
// row (COPY and pipelined), several open results on one connection, a failed prefetched block, bounded
// memory on a long fetch, binary round trips at the types' limits, lost connections, cancel, prepared
// statements and the end of a request's transaction sent without a wait; the streams' tests run both with rows as
// results and with rows through COPY. (The round trips of an instance open are counted in instance/instance_dbtest.cpp.)
#include "core/stmt_api.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cli_record.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "test_connection.h"
#include "test_deadline.h"
#include "tze/tze_errors.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // AddressSanitizer's allocator count
#endif

using namespace pelmar::testing;

namespace {

// Processor time this process has used, both user and system, in microseconds.
int64_t processor_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Bytes the process has allocated and not freed (the allocator's count, not resident memory).
size_t live_heap() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::string q1(const TestDatabase& db, const std::string& sql) {
  auto rows = db.query(sql);
  return rows.empty() ? std::string("<none>") : rows.front();
}

// The primary connection's statement calls, for tests that drive a raw statement.
struct Raw {
  SQLHSTMT st = SQL_NULL_HSTMT;
  explicit Raw(_DB_InstanceRecord* conn) { db_stmt_alloc(conn->current.hdbc, &st); }
  ~Raw() { db_stmt_free(st); }
};

}  // namespace

class StmtApi : public ConnectedTest {};

// The streams of queries read as they come, in both of their forms: rows as results (one a row), and rows
// through COPY (a query flagged as read to its end, without parameters).
class StmtApiStream : public ConnectedTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool by_copy() const { return GetParam(); }
  // Prepares q and flags it as the parameter says.
  int prepare(db::Statement& q, const char16_t* sql) const {
    int status = q.prepare(sql);
    if (status == 0) db_stmt_set_attr(q.record()->hstmt, DB_ATTR_MANY_ROWS, by_copy() ? 1 : 0);
    return status;
  }
  // The backend of the layer's primary connection.
  int backend_pid() {
    db::Statement p(conn.get());
    return p.prepare(u"SELECT pg_backend_pid()") == 0 && p.fetch_one() == 0 ? p.int32(1) : 0;
  }
  // Whether the last statement the backend ran sent a query's rows through COPY.
  bool last_ran_copy(int pid) const {
    return q1(db, "select query like '%) TO STDOUT (FORMAT binary)' from pg_stat_activity where pid = " +
                      std::to_string(pid)) == "1";
  }
};

INSTANTIATE_TEST_SUITE_P(Rows, StmtApiStream, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ByCopy" : "AsResults"; });

// A 1,000-row parameter array whose row 600 is refused: the 599 rows before it are stored, the row is reported
// as failed and the rest as not tried, whether the array went through COPY (an INSERT), COPY and an INSERT over
// expressions, or a pipeline (an UPDATE); the transaction goes on. COPY's row is its own, also when a trigger's
// function refuses the row (the error's context then names the function's line first).
TEST_F(StmtApi, ParameterArrayWithAFailingRowKeepsTheRowsBeforeIt) {
  db.exec("create table t (id integer primary key, name varchar(20) not null, v double precision)");
  db.exec("create table guarded (id integer primary key, name varchar(20), v double precision)");
  db.exec("create table computed (id integer primary key, name varchar(20) not null, v double precision)");
  db.exec("create function refuse_n599() returns trigger language plpgsql as $$\n"
          "begin\n"
          "  if new.name = 'n599' then\n"
          "    raise exception 'refused %', new.name;\n"
          "  end if;\n"
          "  return new;\n"
          "end $$");
  db.exec("create trigger guard before insert on guarded for each row execute function refuse_n599()");
  constexpr int kRows = 1000, kBad = 599;  // zero-based: the 600th row
  std::vector<SQLINTEGER> ids(kRows);
  std::vector<char16_t> names(kRows * 21, 0);
  std::vector<SQLLEN> name_ind(kRows, SQL_NTS);
  std::vector<double> v(kRows);
  for (int i = 0; i < kRows; ++i) {
    ids[size_t(i)] = i + 1;
    std::u16string n = u"n" + u16(std::to_string(i));
    std::copy(n.begin(), n.end(), names.begin() + i * 21);
    v[size_t(i)] = i * 0.5;
  }
  std::vector<SQLUSMALLINT> status(kRows, 99);
  SQLULEN processed = 0;

  struct Cause {
    const char* table;
    bool null_name;  // NOT NULL violated by the 600th row; else the table's trigger refuses its name
    const char* sqlstate;
    const char16_t* values;
  };
  for (const Cause& cause : {Cause{"t", true, "23502", u"?, ?, ?"}, Cause{"guarded", false, "P0001", u"?, ?, ?"},
                             Cause{"computed", true, "23502", u"? + 0, lower(?), ? * 2"}}) {
    SCOPED_TRACE(cause.table);
    name_ind[kBad] = cause.null_name ? SQL_NULL_DATA : SQL_NTS;
    std::fill(status.begin(), status.end(), SQLUSMALLINT(99));
    _DB_CliRecord rec;
    db_cli_init(conn.get(), &rec);
    ASSERT_EQ(db_cli_prepare_stmt(&rec, (u"INSERT INTO " + u16(cause.table) + u" (id, name, v) VALUES (" +
                                         cause.values + u")").c_str()),
              0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, ids.data(), 0, nullptr), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, 20, names.data(), 21, name_ind.data()), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_DOUBLE, SQL_DOUBLE, 0, v.data(), 0, nullptr), 0);
    ASSERT_EQ(db_stmt_set_attr(rec.hstmt, SQL_ATTR_PARAMSET_SIZE, kRows), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAM_STATUS_PTR, status.data()), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed), SQL_SUCCESS);
    EXPECT_EQ(db_cli_execute_stmt(&rec, 1), TZE_DBMS_ERROR);
    EXPECT_EQ(narrow(rec.original_sqlstate), cause.sqlstate);
    EXPECT_EQ(processed, SQLULEN(kBad + 1));
    EXPECT_EQ(status[0], SQL_PARAM_SUCCESS);
    EXPECT_EQ(status[kBad - 1], SQL_PARAM_SUCCESS);
    EXPECT_EQ(status[kBad], SQL_PARAM_ERROR);
    EXPECT_EQ(status[kBad + 1], SQL_PARAM_UNUSED);
    EXPECT_EQ(status[kRows - 1], SQL_PARAM_UNUSED);
    db_cli_free(&rec);
  }
  EXPECT_EQ(q1(db, "select count(*) from guarded"), "0") << "nothing is committed yet";

  // Pipelined: an UPDATE array whose 301st row divides by zero.
  constexpr int kBadUpdate = 300;
  std::vector<double> div(kRows, 1.0);
  div[kBadUpdate] = 0.0;
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  ASSERT_EQ(db_cli_prepare_stmt(&rec, u"UPDATE t SET v = 1.0 / ? WHERE id = ?"), 0);
  ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_DOUBLE, SQL_DOUBLE, 0, div.data(), 0, nullptr), 0);
  ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, ids.data(), 0, nullptr), 0);
  ASSERT_EQ(db_stmt_set_attr(rec.hstmt, SQL_ATTR_PARAMSET_SIZE, kRows), SQL_SUCCESS);
  ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAM_STATUS_PTR, status.data()), SQL_SUCCESS);
  EXPECT_EQ(db_cli_execute_stmt(&rec, 1), TZE_DBMS_ERROR);
  EXPECT_EQ(narrow(rec.original_sqlstate), "22012");
  EXPECT_EQ(status[kBadUpdate - 1], SQL_PARAM_SUCCESS);
  EXPECT_EQ(status[kBadUpdate], SQL_PARAM_ERROR);
  EXPECT_EQ(status[kBadUpdate + 1], SQL_PARAM_UNUSED);
  db_cli_free(&rec);

  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) from t"), std::to_string(kBad));
  EXPECT_EQ(q1(db, "select count(*) from t where v = 1.0"), std::to_string(kBadUpdate));
  EXPECT_EQ(q1(db, "select v from t where id = 400"), "199.5");
  EXPECT_EQ(q1(db, "select name from t where id = 599"), "n598");
  EXPECT_EQ(q1(db, "select count(*) || ' ' || max(id) from guarded"), std::to_string(kBad) + " " + std::to_string(kBad));
  EXPECT_EQ(q1(db, "select count(*) || ' ' || max(id) || ' ' || sum(v) from computed"),
            std::to_string(kBad) + " " + std::to_string(kBad) + " 179101");  // 2 * 0.5 * (0 + … + 598)
}

// A value the layer cannot convert (here an invalid length) is found before anything of the array is sent, through
// COPY (an INSERT of many rows) or pipelined (an UPDATE): no row is applied, and the statuses say that of every row.
TEST_F(StmtApi, AValueThatCannotBeConvertedAppliesNoRowOfItsArray) {
  db.exec("create table c (id integer primary key, name varchar(20))");
  db.exec("insert into c select g, 'old' from generate_series(1, 100) g");
  constexpr SQLULEN kRows = 100, kBad = 40;
  std::vector<SQLINTEGER> ids(kRows);
  std::vector<char> names(kRows * 8, 0);
  std::vector<SQLLEN> name_ind(kRows, SQL_NTS);
  for (SQLULEN i = 0; i < kRows; ++i) {
    ids[i] = SQLINTEGER(i + 1);
    std::memcpy(&names[i * 8], "new", 3);
  }
  name_ind[kBad] = -7;  // neither a length nor one of the special values
  struct Form {
    const char16_t* sql;
    SQLINTEGER id_offset;  // the INSERT's ids follow the table's
  };
  for (const Form& form : {Form{u"INSERT INTO c (id, name) VALUES (?, ?)", 100},
                           Form{u"UPDATE c SET name = ? WHERE id = ?", 0}}) {
    SCOPED_TRACE(narrow(form.sql));
    std::vector<SQLINTEGER> keys(ids);
    for (SQLINTEGER& k : keys) k += form.id_offset;
    std::vector<SQLUSMALLINT> status(kRows, 99);
    SQLULEN processed = 0;
    _DB_CliRecord rec;
    db_cli_init(conn.get(), &rec);
    ASSERT_EQ(db_cli_prepare_stmt(&rec, form.sql), 0);
    const bool insert = form.id_offset != 0;
    ASSERT_EQ(db_cli_bind_by_pos(&rec, insert ? SQL_C_SLONG : SQL_C_CHAR, insert ? SQL_INTEGER : SQL_VARCHAR, insert ? 0 : 20,
                                 insert ? static_cast<void*>(keys.data()) : names.data(), insert ? 0 : 8,
                                 insert ? nullptr : name_ind.data()), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, insert ? SQL_C_CHAR : SQL_C_SLONG, insert ? SQL_VARCHAR : SQL_INTEGER, insert ? 20 : 0,
                                 insert ? static_cast<void*>(names.data()) : keys.data(), insert ? 8 : 0,
                                 insert ? name_ind.data() : nullptr), 0);
    ASSERT_EQ(db_stmt_set_attr(rec.hstmt, SQL_ATTR_PARAMSET_SIZE, kRows), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAM_STATUS_PTR, status.data()), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed), SQL_SUCCESS);
    EXPECT_NE(db_cli_execute_stmt(&rec, 1), 0);
    EXPECT_EQ(narrow(rec.original_sqlstate), "HY090");
    EXPECT_EQ(processed, kBad + 1);
    for (SQLULEN r = 0; r < kRows; ++r)
      ASSERT_EQ(status[r], r == kBad ? SQL_PARAM_ERROR : SQL_PARAM_UNUSED) << "row " << r;
    db_cli_free(&rec);
  }
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) || ' ' || count(*) filter (where name = 'old') from c"), "100 100");
}

// An array INSERT whose values are expressions over the markers runs as one INSERT … SELECT over arrays of the
// values: the same rows as one by one, with literals and quoted names that hold markers, parentheses and "$1"
// left as they are, NULLs kept, and again for a second array in the transaction. An INSERT that names DEFAULT
// among its values still goes row by row. A statement trigger counts the server's INSERT statements.
TEST_F(StmtApi, ArrayInsertOverExpressionsRunsAsOneStatement) {
  db.exec("create table x (id integer primary key, label text, shape geometry(Point, 4326), n integer default 7, "
          "\"odd)$1(\" integer)");
  db.exec("create table x_statements (n integer)");
  db.exec("create function count_x_statement() returns trigger language plpgsql as $$\n"
          "begin insert into x_statements values (1); return null; end $$");
  db.exec("create trigger x_statement after insert on x for each statement execute function count_x_statement()");
  constexpr int kRows = 500;
  std::vector<SQLINTEGER> ids(kRows);
  std::vector<char16_t> names(kRows * 9, 0);
  std::vector<double> xs(kRows);
  for (int i = 0; i < kRows; ++i) {
    ids[size_t(i)] = i + 1;
    std::u16string n = u"r" + u16(std::to_string(i));
    std::copy(n.begin(), n.end(), names.begin() + i * 9);
    xs[size_t(i)] = i * 0.25;
  }
  std::vector<SQLLEN> name_ind(kRows, SQL_NTS);
  name_ind[7] = SQL_NULL_DATA;
  std::vector<SQLUSMALLINT> status(kRows, 99);
  SQLINTEGER statements_before = 0;
  struct Form {
    const char16_t* sql;
    int id_offset;
    bool as_one_statement;
  };
  const Form forms[] = {
      {u"INSERT INTO x (id, label, \"odd)$1(\", shape) VALUES (?, ? || ')?' || '$1' /* ? ) */, 5, "
       u"ST_SetSRID(ST_MakePoint(?, -1), 4326))",
       0, true},
      {u"insert into x values (? + 1000, upper(?), ST_SetSRID(ST_MakePoint(?, 2), 4326), 8);", 1000, true},
      {u"INSERT INTO x (id, label, shape, n) VALUES (? + 2000, ?, ST_SetSRID(ST_MakePoint(?, 3), 4326), DEFAULT)",
       2000, false},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(narrow(form.sql));
    std::fill(status.begin(), status.end(), SQLUSMALLINT(99));
    _DB_CliRecord rec;
    db_cli_init(conn.get(), &rec);
    ASSERT_EQ(db_cli_prepare_stmt(&rec, form.sql), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, ids.data(), 0, nullptr), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, 8, names.data(), 9, name_ind.data()), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_DOUBLE, SQL_DOUBLE, 0, xs.data(), 0, nullptr), 0);
    ASSERT_EQ(db_stmt_set_attr(rec.hstmt, SQL_ATTR_PARAMSET_SIZE, kRows), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAM_STATUS_PTR, status.data()), SQL_SUCCESS);
    ASSERT_EQ(db_cli_execute_stmt(&rec, 1), 0) << narrow(rec.message);
    EXPECT_EQ(status[0], SQL_PARAM_SUCCESS);
    EXPECT_EQ(status[kRows - 1], SQL_PARAM_SUCCESS);
    SQLLEN rows = 0;
    ASSERT_EQ(db_stmt_row_count(rec.hstmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, kRows);
    db_cli_free(&rec);
    // The INSERT statements of this transaction, seen on the same connection.
    Raw probe(conn.get());
    ASSERT_EQ(db_stmt_exec_direct(probe.st, u"SELECT count(*)::integer FROM x_statements"), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_fetch(probe.st), SQL_SUCCESS);
    SQLINTEGER statements = -1;
    ASSERT_EQ(db_stmt_get_data(probe.st, 1, SQL_C_SLONG, &statements, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(statements, statements_before + (form.as_one_statement ? 1 : kRows));
    statements_before = statements;
  }
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select label || ' ' || ST_AsText(shape) || ' ' || n || ' ' || \"odd)$1(\" from x where id = 3"),
            "r2)?$1 POINT(0.5 -1) 7 5");
  EXPECT_EQ(q1(db, "select label || ' ' || ST_AsText(shape) || ' ' || n from x where id = 1500"), "R499 POINT(124.75 2) 8");
  EXPECT_EQ(q1(db, "select label || ' ' || ST_AsText(shape) || ' ' || n from x where id = 2001"), "r0 POINT(0 3) 7");
  EXPECT_EQ(q1(db, "select count(*) || ' ' || sum(ST_X(shape)) from x"), "1500 93562.5");
  EXPECT_EQ(q1(db, "select count(*) from x where id in (8, 1008, 2008) and label is null"), "3");
}

// A large array INSERT over expressions goes as INSERT … SELECT statements of at most 1,000 rows each, in one
// flight: every row lands once, and the row count is the array's. When a row of a later slice fails, the slices
// are undone together and the row road names that row, applying the rows before it, as for one statement.
TEST_F(StmtApi, ALargeArrayInsertOverExpressionsGoesInSlices) {
  db.exec("create table y (id integer primary key, label text)");
  db.exec("create table y_statements (n integer)");
  db.exec("create function count_y_statement() returns trigger language plpgsql as $$\n"
          "begin insert into y_statements values (1); return null; end $$");
  db.exec("create trigger y_statement after insert on y for each statement execute function count_y_statement()");
  constexpr SQLULEN kRows = 2500;
  std::vector<SQLINTEGER> ids(kRows);
  std::vector<char16_t> names(kRows * 8, 0);
  for (SQLULEN i = 0; i < kRows; ++i) {
    std::u16string n = u"r" + u16(std::to_string(i));
    std::copy(n.begin(), n.end(), names.begin() + std::ptrdiff_t(i * 8));
  }
  struct Case {
    const char* what;
    SQLINTEGER first_id;
    SQLULEN clash;  // the row whose id the table already holds (kRows: none)
  };
  const Case cases[] = {{"every row lands", 1, kRows}, {"a row of the third slice fails", 10001, 2099}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (SQLULEN i = 0; i < kRows; ++i) ids[i] = k.first_id + SQLINTEGER(i);
    if (k.clash < kRows) db.exec("insert into y values (" + std::to_string(ids[k.clash]) + ", 'there')");
    db.exec("truncate y_statements");
    std::vector<SQLUSMALLINT> status(kRows, 99);
    _DB_CliRecord rec;
    db_cli_init(conn.get(), &rec);
    ASSERT_EQ(db_cli_prepare_stmt(&rec, u"INSERT INTO y (id, label) VALUES (?, upper(?))"), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, ids.data(), 0, nullptr), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, 7, names.data(), 8, nullptr), 0);
    ASSERT_EQ(db_stmt_set_attr(rec.hstmt, SQL_ATTR_PARAMSET_SIZE, kRows), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAM_STATUS_PTR, status.data()), SQL_SUCCESS);
    const int rc = db_cli_execute_stmt(&rec, 1);
    SQLLEN rows = -1;
    db_stmt_row_count(rec.hstmt, &rows);
    const std::string message = narrow(rec.message);
    db_cli_free(&rec);
    Raw probe(conn.get());
    ASSERT_EQ(db_stmt_exec_direct(probe.st, u"SELECT count(*)::integer FROM y_statements"), SQL_SUCCESS);
    ASSERT_EQ(db_stmt_fetch(probe.st), SQL_SUCCESS);
    SQLINTEGER statements = -1;
    ASSERT_EQ(db_stmt_get_data(probe.st, 1, SQL_C_SLONG, &statements, 0, nullptr), SQL_SUCCESS);
    if (k.clash == kRows) {
      ASSERT_EQ(rc, 0) << message;
      EXPECT_EQ(rows, SQLLEN(kRows));
      EXPECT_EQ(statements, 3) << "three slices of at most 1,000 rows";
      EXPECT_EQ(status[0], SQL_PARAM_SUCCESS);
      EXPECT_EQ(status[kRows - 1], SQL_PARAM_SUCCESS);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(status[k.clash], SQL_PARAM_ERROR);
      EXPECT_EQ(status[k.clash - 1], SQL_PARAM_SUCCESS);
    }
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  }
  // The first case's rows, each once; of the second, the clashing row's own and the rows before it.
  EXPECT_EQ(q1(db, "select count(*) || ' ' || sum(id) || ' ' || max(label) filter (where id = 2500) from y "
                   "where id <= 2500"),
            "2500 3126250 R2499");
  EXPECT_EQ(q1(db, "select count(*) || ' ' || min(id) || ' ' || max(id) from y where id > 10000"), "2100 10001 12100");
  EXPECT_EQ(q1(db, "select label from y where id = 12100"), "there");
}

// Bytes bound as a variable user-defined type are the column type's own binary form: EWKB reaches a
// geometry column as it is, one row at a time and through COPY, and a value the type refuses fails its row.
TEST_F(StmtApi, UserDefinedTypeValuesGoAsTheColumnsBinaryForm) {
  db.exec("create table g (id integer, shape geometry(Point, 4326))");
  constexpr int kRows = 40, kStride = 32, kBad = 30;
  std::vector<SQLINTEGER> ids(kRows);
  std::vector<unsigned char> ewkb(kRows * kStride);
  std::vector<SQLLEN> ind(kRows, 25);
  for (int i = 0; i < kRows; ++i) {
    ids[size_t(i)] = i;
    unsigned char* p = &ewkb[size_t(i) * kStride];
    const uint32_t type = 0x20000001u, srid = 4326;  // a point with an srid
    const double xy[2] = {double(i), -double(i)};
    p[0] = 1;
    std::memcpy(p + 1, &type, 4);
    std::memcpy(p + 5, &srid, 4);
    std::memcpy(p + 9, xy, 16);
  }
  ind[kBad] = 7;  // cut short: the row fails
  std::vector<SQLUSMALLINT> status(kRows, 99);
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  ASSERT_EQ(db_cli_prepare_stmt(&rec, u"INSERT INTO g (id, shape) VALUES (?, ?)"), 0);
  ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, ids.data(), 0, nullptr), 0);
  ASSERT_EQ(db_cli_bind_by_pos(&rec, SQL_C_BINARY, DB_SQL_UDT_VAR, kStride, ewkb.data(), kStride, ind.data()), 0);
  ASSERT_EQ(db_cli_execute_stmt(&rec, 1), 0) << narrow(rec.message);  // one row
  ASSERT_EQ(db_stmt_set_attr(rec.hstmt, SQL_ATTR_PARAMSET_SIZE, kRows), SQL_SUCCESS);
  ASSERT_EQ(db_stmt_set_attr_ptr(rec.hstmt, SQL_ATTR_PARAM_STATUS_PTR, status.data()), SQL_SUCCESS);
  EXPECT_EQ(db_cli_execute_stmt(&rec, 1), TZE_DBMS_ERROR);
  EXPECT_EQ(status[kBad - 1], SQL_PARAM_SUCCESS);
  EXPECT_EQ(status[kBad], SQL_PARAM_ERROR);
  EXPECT_EQ(status[kBad + 1], SQL_PARAM_UNUSED);
  db_cli_free(&rec);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) || ' ' || sum(ST_X(shape)) || ' ' || min(ST_SRID(shape)) from g"),
            "31 435 4326");  // row 0 twice, then rows 1..29
  EXPECT_EQ(q1(db, "select ST_AsText(shape) from g where id = 29"), "POINT(29 -29)");
}

// A shorter array after a longer one sends only its own rows; a one-row fetch after an array fetch writes
// one row.
TEST_F(StmtApi, ArraySizesApplyToTheirOwnCallOnly) {
  db.exec("create table t (n integer)");
  SQLHSTMT ins = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &ins, u"INSERT INTO t VALUES (?)"), 0);
  SQLINTEGER values[3] = {1, 2, 3};
  ASSERT_EQ(db_stmt_bind_param(ins, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(db_odbc_execute_nrows(conn.get(), &ins, 3, DB_EXEC_ARRAY_NO_COMMIT), 0);
  values[0] = 10;
  ASSERT_EQ(db_odbc_execute_nrows(conn.get(), &ins, 1, DB_EXEC_NO_COMMIT), 0);
  db_close_cursor(&ins);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(db.query("select n from t order by n"), (std::vector<std::string>{"1", "2", "3", "10"}));

  SQLHSTMT sel = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &sel, u"SELECT n FROM t ORDER BY n"), 0);
  struct {
    SQLINTEGER rows[2];
    SQLINTEGER one;
    SQLINTEGER canary;
  } buf{{0, 0}, 0, 77};
  ASSERT_EQ(db_stmt_bind_col(sel, 1, SQL_C_SLONG, buf.rows, 0, nullptr), SQL_SUCCESS);
  int rows = 0;
  ASSERT_EQ(db_odbc_execute_stmt(conn.get(), &sel, 1, 2, &rows, DB_EXEC_FETCH_NO_COMMIT), 0);
  EXPECT_EQ(rows, 2);
  ASSERT_EQ(db_stmt_bind_col(sel, 1, SQL_C_SLONG, &buf.one, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(db_odbc_fetch(&sel, 1, &rows), 0);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(buf.one, 3);
  EXPECT_EQ(buf.canary, 77);
  db_close_cursor(&sel);
}

// The rows of a query flagged as read to its end come through COPY when it has no parameters, whatever its
// text holds that parentheses around it must survive; a query with a parameter, or unflagged, gets them as
// results. The rows are the same either way.
TEST_P(StmtApiStream, RowsComeByCopyForAFlaggedQueryWithoutParameters) {
  const int pid = backend_pid();
  ASSERT_NE(pid, 0);
  struct Case {
    const char* name;
    const char16_t* sql;
    bool parameter;  // binds 3 to its marker
    const char* rows;
  };
  const Case cases[] = {
      {"a literal with a semicolon, a trailing comment",
       u"SELECT g, 'a;b' || g FROM generate_series(1, 3) g -- the last line's comment", false, "1 a;b1|2 a;b2|3 a;b3|"},
      {"ordered and limited", u"SELECT g, 'x' FROM generate_series(1, 3) g ORDER BY g DESC LIMIT 2", false,
       "3 x|2 x|"},
      {"a parameter", u"SELECT g, '' FROM generate_series(1, ?) g", true, "1 |2 |3 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Statement q(conn.get());
    ASSERT_EQ(prepare(q, c.sql), 0);
    if (c.parameter) q.bind(int32_t(3));
    std::string rows;
    ASSERT_EQ(q.for_each_row([&] {
      rows += std::to_string(q.int64(1)) + " " + narrow(q.text(2).c_str()) + "|";
      return 0;
    }), 0);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(last_ran_copy(pid), by_copy() && !c.parameter);
  }
}

// A query that fails before its first row fails its execute, as it does when its rows come as results; the
// transaction keeps its earlier work.
TEST_P(StmtApiStream, AFailureBeforeTheFirstRowFailsTheExecute) {
  db.exec("create table t (n integer)");
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  db::Statement q(conn.get());
  ASSERT_EQ(prepare(q, u"SELECT 1 / (g - 1) FROM generate_series(1, 10) g"), 0);
  EXPECT_EQ(q.execute(), TZE_DBMS_ERROR);
  EXPECT_EQ(narrow(q.record()->original_sqlstate), "22012");
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) from t"), "1");
}

// A column whose type changed since the statement was described (another session's ALTER TABLE between the
// describe's transaction and the execute's) is read as it is now.
TEST_P(StmtApiStream, AColumnChangedSinceTheDescribeIsReadAsItIsNow) {
  db.exec("create table c (k integer, a integer)");
  db.exec("insert into c values (1, 10), (2, 20)");
  db::Statement q(conn.get());
  ASSERT_EQ(prepare(q, u"SELECT k, a FROM c ORDER BY k"), 0);
  uint32_t oid = 0;
  ASSERT_EQ(db_stmt_describe_col_type(q.record()->hstmt, 2, &oid, nullptr), SQL_SUCCESS);
  EXPECT_EQ(oid, 23u);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);  // the describe's locks go
  db.exec("alter table c alter column a type text using 'v' || a");
  std::u16string values;
  ASSERT_EQ(q.for_each_row([&] {
    values += q.text(2) + u" ";
    return 0;
  }), 0);
  EXPECT_EQ(values, u"v10 v20 ");
  ASSERT_EQ(db_stmt_describe_col_type(q.record()->hstmt, 2, &oid, nullptr), SQL_SUCCESS);
  EXPECT_EQ(oid, 25u);
}

// A column the layer reads only as text (an interval) brings the query's rows in text, each once.
TEST_P(StmtApiStream, AColumnReadOnlyAsTextBringsTheRowsInText) {
  db::Statement q(conn.get());
  ASSERT_EQ(prepare(q, u"SELECT g, make_interval(days => g) FROM generate_series(1, 3) g"), 0);
  std::string rows;
  ASSERT_EQ(q.for_each_row([&] {
    rows += std::to_string(q.int64(1)) + " " + narrow(q.text(2).c_str()) + "|";
    EXPECT_EQ(db_stmt_result_binary(q.record()->hstmt), 0);
    return 0;
  }), 0);
  EXPECT_EQ(rows, "1 1 day|2 2 days|3 3 days|");
}

// Two queries stay open on one connection and are read by turns while other statements run between the
// reads; the blocks of each arrive in their own order and the statements between them are not disturbed.
TEST_P(StmtApiStream, TwoOpenResultsReadByTurnsWhileAThirdStatementRuns) {
  db.exec("create table log (a integer, b integer)");
  db::Statement a(conn.get()), b(conn.get());
  ASSERT_EQ(prepare(a, u"SELECT g FROM generate_series(1, 30000) g ORDER BY g"), 0);
  ASSERT_EQ(prepare(b, u"SELECT -g, repeat('x', 100) FROM generate_series(1, 20000) g ORDER BY g"), 0);
  ASSERT_EQ(a.execute(), 0);
  ASSERT_EQ(b.execute(), 0);
  int64_t na = 0, nb = 0;
  for (int turn = 0; turn < 30000; ++turn) {
    ASSERT_EQ(a.fetch(), 0) << turn;
    ASSERT_EQ(a.int64(1), ++na);
    if (nb < 20000) {
      ASSERT_EQ(b.fetch(), 0) << turn;
      ASSERT_EQ(b.int64(1), -(++nb));
      ASSERT_EQ(b.text(2).size(), 100u);
    }
    if (turn % 997 == 0) {
      db::Statement ins(conn.get());
      ASSERT_EQ(ins.prepare(u"INSERT INTO log VALUES (?, ?)"), 0);
      ASSERT_EQ(ins.bind(int32_t(na)).bind(int32_t(nb)).execute(), 0);
    }
  }
  EXPECT_EQ(a.fetch(), TZE_FINISHED);
  EXPECT_EQ(b.fetch(), TZE_FINISHED);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) || ':' || max(a) from log"), "31:29911");
}

// A query that fails deep in its rows (a division by zero), read ahead of its reader when the next query
// needed the connection, fails its own fetch once its earlier rows are read: the statements after it run
// and the transaction keeps its earlier work.
TEST_P(StmtApiStream, AFailureAmongRowsReadAheadFailsOnlyItsOwnQuery) {
  db.exec("create table t (n integer)");
  layer_exec(conn.get(), u"INSERT INTO t VALUES (1)");
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (2)", 1, DB_DDL_NO_COMMIT), 0);
  db::Statement bad(conn.get()), good(conn.get());
  ASSERT_EQ(prepare(bad, u"SELECT 1 / (20000 - g) FROM generate_series(1, 40000) g"), 0);
  ASSERT_EQ(prepare(good, u"SELECT g FROM generate_series(1, 50000) g"), 0);
  ASSERT_EQ(bad.execute(), 0);
  ASSERT_EQ(good.execute(), 0);
  int status = 0, read = 0;
  while ((status = bad.fetch()) == 0) {
    ++read;
    // Statements between fetches: the one behind the failing block is sent again after its rollback.
    if (read % 500 == 0) {
      ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (3)", 1, DB_DDL_NO_COMMIT), 0);
    }
  }
  EXPECT_EQ(status, TZE_DBMS_ERROR);
  EXPECT_LT(read, 20000);
  int64_t n = 0;
  while ((status = good.fetch()) == 0) ASSERT_EQ(good.int64(1), ++n);
  EXPECT_EQ(status, TZE_FINISHED);
  EXPECT_EQ(n, 50000);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) from t where n = 2"), "1");
  EXPECT_EQ(q1(db, "select count(*) from t where n = 3"), std::to_string(read / 500));
}

// Rows read ahead of their reader (another statement needed the connection) come back as they were sent,
// past the memory bound through a temporary file, with the heap bounded; a query whose failure comes as it
// is read live leaves the transaction going, with its earlier work.
TEST_P(StmtApiStream, RowsReadAheadComeBackWholeWithTheHeapBounded) {
  db::Statement big(conn.get());
  ASSERT_EQ(prepare(big, u"SELECT g, repeat(chr(65 + g % 26), 1000) FROM generate_series(1, 160000) g"), 0);
  size_t base = live_heap(), peak = 0;
  ASSERT_EQ(big.execute(), 0);
  ASSERT_EQ(big.fetch(), 0);
  ASSERT_EQ(big.int64(1), 1);
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"CREATE TEMP TABLE t (n integer)", 1, DB_DDL_NO_COMMIT), 0);
  int64_t n = 1;
  int status;
  while ((status = big.fetch()) == 0) {
    ASSERT_EQ(big.int64(1), ++n);
    std::u16string text = big.text(2);
    ASSERT_EQ(text.size(), 1000u);
    ASSERT_EQ(text.back(), char16_t(u'A' + n % 26)) << n;
    peak = std::max(peak, live_heap());
  }
  EXPECT_EQ(status, TZE_FINISHED);
  EXPECT_EQ(n, 160000);
  EXPECT_LT(peak - std::min(peak, base), size_t(100) << 20) << "peak live heap above the start: " << (peak - base);

  db::Statement bad(conn.get());
  ASSERT_EQ(prepare(bad, u"SELECT 1 / (20000 - g) FROM generate_series(1, 40000) g"), 0);
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  ASSERT_EQ(bad.execute(), 0);
  int read = 0;
  while ((status = bad.fetch()) == 0) ++read;
  EXPECT_EQ(status, TZE_DBMS_ERROR);
  EXPECT_EQ(narrow(bad.record()->original_sqlstate), "22012");
  EXPECT_EQ(read, 19999);
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (2)", 1, DB_DDL_NO_COMMIT), 0);
  db::Statement count(conn.get());
  ASSERT_EQ(count.prepare(u"SELECT count(*) FROM t"), 0);
  ASSERT_EQ(count.fetch_one(), 0);
  EXPECT_EQ(count.int64(1), 2);
}

// Rows a query has not delivered, read ahead or still on the connection, stay readable past a commit (read into
// the statement first), as a held cursor's do, and a later rollback or failure does not end them; a rollback of
// their own transaction does: the next fetch answers that the cursor was closed. A query closed or run again
// before its last row leaves the connection in step.
TEST_P(StmtApiStream, UndeliveredRowsOutliveACommitAndEndWithARollback) {
  for (bool read_ahead : {false, true}) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(read_ahead ? "read ahead" : "on the connection") + (commit ? ", commit" : ", rollback"));
      db::Statement q(conn.get());
      ASSERT_EQ(prepare(q, u"SELECT g FROM generate_series(1, 100000) g"), 0);
      ASSERT_EQ(q.execute(), 0);
      ASSERT_EQ(q.fetch(), 0);
      if (read_ahead) {
        ASSERT_EQ(db_execute_ddlsql(conn.get(), u"SELECT 1", 1, DB_DDL_NO_COMMIT), 0);
      }
      if (!commit) {
        ASSERT_EQ(db_rollback_ddlsql(conn.get()), 0);
        EXPECT_EQ(q.fetch(), TZE_DBMS_ERROR);
        EXPECT_EQ(narrow(q.record()->original_sqlstate), "34000");
        continue;
      }
      ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
      // Another transaction between the fetches that fails and is rolled back.
      EXPECT_EQ(db_execute_ddlsql(conn.get(), u"SELECT 1 / 0", 1, DB_DDL_NO_COMMIT), TZE_DBMS_ERROR);
      ASSERT_EQ(db_rollback_ddlsql(conn.get()), 0);
      int64_t n = 1;
      int status = 0;
      while ((status = q.fetch()) == 0) ASSERT_EQ(q.int64(1), ++n);
      EXPECT_EQ(status, TZE_FINISHED);
      EXPECT_EQ(n, 100000);
    }
  }
  db::Statement q(conn.get());
  ASSERT_EQ(prepare(q, u"SELECT g FROM generate_series(1, 100000) g"), 0);
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(q.execute(), 0);
    ASSERT_EQ(q.fetch(), 0);
    ASSERT_EQ(q.int64(1), 1);
  }
  ASSERT_EQ(db_stmt_close_cursor(q.record()->hstmt), SQL_SUCCESS);
  db::Statement one(conn.get());
  ASSERT_EQ(one.prepare(u"SELECT 7"), 0);
  ASSERT_EQ(one.fetch_one(), 0);
  EXPECT_EQ(one.int64(1), 7);
}

// The end of a request's transaction goes without a wait and is read with the next statement: the backend is no
// longer in a transaction, rows a query had read off the connection stay readable after it, and a commit that
// fails is told once. A query still streaming and a transaction kept for its commit point are left open.
TEST_P(StmtApiStream, AnIdleEndCommitsWithoutAWaitAndKeepsWhatOutlivesTheRequest) {
  db.exec("create table t (n integer unique deferrable initially deferred)");
  SQLHDBC primary = conn->primary.hdbc;
  db::Statement pid(conn.get());
  ASSERT_EQ(pid.prepare(u"SELECT pg_backend_pid()"), 0);
  ASSERT_EQ(pid.fetch_one(), 0);
  const std::string state = "select state from pg_stat_activity where pid = " + std::to_string(pid.int64(1));
  const long trips = db_conn_round_trips(primary);
  EXPECT_EQ(db_conn_end_idle(primary), 1);
  EXPECT_EQ(db_conn_end_idle(primary), 0) << "nothing left to end";
  EXPECT_EQ(db_conn_round_trips(primary), trips) << "a read's end waits for nothing";
  // Sent, not waited for: the server takes it a moment later.
  EXPECT_TRUE(eventually([&] { return q1(db, state) == "idle"; })) << q1(db, state);
  EXPECT_EQ(db_conn_idle_end_failed(primary, nullptr), 0);

  // Rows read ahead (another statement needed the connection) outlive the end; a query still on the connection
  // keeps its transaction and reads on to its end.
  db::Statement stored(conn.get()), live(conn.get());
  ASSERT_EQ(prepare(stored, u"SELECT g FROM generate_series(1, 5000) g"), 0);
  ASSERT_EQ(prepare(live, u"SELECT g FROM generate_series(1, 300000) g"), 0);
  ASSERT_EQ(stored.execute(), 0);
  ASSERT_EQ(stored.fetch(), 0);
  ASSERT_EQ(live.execute(), 0);
  ASSERT_EQ(live.fetch(), 0);
  EXPECT_EQ(db_conn_end_idle(primary), 0) << "a query still being read";
  int64_t n = 1;
  while (live.fetch() == 0) ++n;
  EXPECT_EQ(n, 300000);
  EXPECT_EQ(db_conn_end_idle(primary), 1);
  n = 1;
  int status = 0;
  while ((status = stored.fetch()) == 0) ASSERT_EQ(stored.int64(1), ++n);
  EXPECT_EQ(status, TZE_FINISHED);
  EXPECT_EQ(n, 5000);

  // Work kept for its commit point stays uncommitted; a commit ends it as ever.
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  db_conn_keep_transaction(primary);
  EXPECT_EQ(db_conn_end_idle(primary), 0);
  EXPECT_EQ(q1(db, "select count(*) from t"), "0");
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) from t"), "1");

  // A COMMIT the server refuses (a deferred unique check) is told once, and the next statement runs.
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  EXPECT_EQ(db_conn_end_idle(primary), 1);
  DB_PgDiag diag{};
  EXPECT_EQ(db_conn_idle_end_failed(primary, &diag), 1);
  EXPECT_EQ(std::u16string(diag.sqlstate), u"23505");
  EXPECT_EQ(db_conn_idle_end_failed(primary, nullptr), 0);
  EXPECT_EQ(q1(db, "select count(*) from t"), "1");
  EXPECT_EQ(q1(db, state), "idle");
  ASSERT_EQ(pid.fetch_one(), 0);

  // The end that test runs ask for (TZE_CHECK_REQUEST_COMMITS) rolls back: a write left to it is gone.
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (2)", 1, DB_DDL_NO_COMMIT), 0);
  EXPECT_EQ(db_conn_end_idle_rollback(primary), 1);
  EXPECT_EQ(q1(db, "select count(*) from t"), "1");
  EXPECT_EQ(db_conn_idle_end_failed(primary, nullptr), 0);
}

// The probe before a request reads the last idle end only once its answer has come: a request that follows at
// once does not wait for a COMMIT still at work (here one that waits for a lock at commit time), whose outcome a
// later probe reads.
TEST_F(StmtApi, AProbeLeavesAnIdleEndStillAtWorkInFlight) {
  db.exec("create table held (n integer)");
  db.exec("create function wait_at_commit() returns trigger language plpgsql as $$ begin "
          "set local lock_timeout = '30s'; perform pg_advisory_xact_lock(6505); return null; end $$");
  db.exec("create constraint trigger at_commit after insert on held deferrable initially deferred "
          "for each row execute function wait_at_commit()");
  AdminSession holder(db.name());
  ASSERT_EQ(holder.query("select pg_advisory_lock(6505)").size(), 1u);
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO held VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  SQLHDBC primary = conn->primary.hdbc;
  ASSERT_EQ(db_conn_end_idle(primary), 1);
  EXPECT_EQ(db_conn_probe(&primary, 1), 0);
  EXPECT_EQ(db_conn_idle_end_pending(primary), 1) << "the probe waited for the commit";
  ASSERT_EQ(holder.query("select pg_advisory_unlock(6505)").size(), 1u);
  EXPECT_TRUE(eventually([&] {
    db_conn_probe(&primary, 1);
    return db_conn_idle_end_pending(primary) == 0;
  }));
  EXPECT_EQ(db_conn_idle_end_failed(primary, nullptr), 0);
  EXPECT_EQ(q1(db, "select count(*) from held"), "1");
}

// A query left before its last row stops at once, however many rows it has left: closed, freed or run again
// after ten rows of fifty million, it has ended when the call returns (the server makes no row after it) having
// made a small part of the rows only, so the client spent little processor time on it (reading the rest takes
// minutes of it), and the connection runs the next statement. The transaction keeps the rows written before it
// (the query's failure undoes only the query), and a query that began its transaction leaves a transaction that
// goes on. A query whose failure would doom its transaction's earlier work (run without a savepoint, here one
// still running after a second) and a small one that ends soon are read to their end instead: their rows written
// as they ran stay (the small one's are all sent before its first row). Nothing here is bounded in wall time: a
// loaded machine delays the cancel, not what it saves.
TEST_P(StmtApiStream, AQueryLeftEarlyEndsAtOnceAndKeepsTheTransactionsWork) {
  db.exec("create table t (n integer)");
  // A query that writes a row for each row it returns.
  db.exec("create function put(i integer) returns integer language sql volatile as "
          "'insert into t values (100) returning i'");
  // Each row the big query makes draws a number, whatever becomes of its transaction.
  db.exec("create sequence made");
  auto made = [&] { return std::stoll(q1(db, "select case when is_called then last_value else 0 end from made")); };
  enum class Leave { Close, Free, RunAgain };
  struct Case {
    const char* name;
    Leave leave;
    bool first_of_transaction;  // nothing written before it in its transaction
    bool no_savepoint;
    const char16_t* sql;
    int64_t written_by_query;   // rows the query itself inserts, kept when it is read to its end
  };
  // Rows about as wide as a small feature's (an id and its shape's bytes).
  constexpr int64_t kBigRows = 50000000;
  const char16_t* big = u"SELECT generate_series(1, 50000000), repeat('x', 100), nextval('made')";
  const Case cases[] = {
      {"closed", Leave::Close, false, false, big, 0},
      {"freed", Leave::Free, false, false, big, 0},
      {"run again", Leave::RunAgain, false, false, big, 0},
      {"closed, first of its transaction", Leave::Close, true, false, big, 0},
      {"small, closed", Leave::Close, false, false,
       u"SELECT put(g) FROM generate_series(1, 1000) g ORDER BY 1", 1000},
      {"without a savepoint, closed", Leave::Close, false, true,
       u"SELECT put(g) FROM generate_series(1, 1000) g WHERE (SELECT true FROM pg_sleep(0.001 + g * 0))",
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("truncate t");
    db.exec("select setval('made', 1, false)");
    if (!c.first_of_transaction) {
      ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
    }
    auto q = std::make_unique<db::Statement>(conn.get());
    q->record()->no_savepoint = c.no_savepoint;
    ASSERT_EQ(prepare(*q, c.sql), 0);
    ASSERT_EQ(q->execute(), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(q->fetch(), 0);
    const int64_t processor_before = processor_us();
    switch (c.leave) {
      case Leave::Close: ASSERT_EQ(db_stmt_close_cursor(q->record()->hstmt), SQL_SUCCESS); break;
      case Leave::Free: q.reset(); break;
      case Leave::RunAgain:
        ASSERT_EQ(q->execute(), 0);
        ASSERT_EQ(q->fetch(), 0);
        EXPECT_EQ(q->int64(1), 1);
        break;
    }
    const int64_t processor = processor_us() - processor_before;
    // The run left is over (a run begun again goes on until it is freed below).
    const int64_t made_when_left = made();
    q.reset();
    db::Statement next(conn.get());
    ASSERT_EQ(next.prepare(u"SELECT 7"), 0);
    ASSERT_EQ(next.fetch_one(), 0);
    EXPECT_EQ(next.int64(1), 7);
    if (c.sql == big) {
      if (c.leave != Leave::RunAgain) {
        EXPECT_EQ(made(), made_when_left) << "rows made after the query was left";
      }
      EXPECT_LT(made(), kBigRows / 10);
      // Some tens of thousands of rows come before the cancel lands, about a second of processor time on a
      // machine loaded five times over; reading all of them costs minutes of it.
      EXPECT_LT(processor, 10 * 1000000) << "processor microseconds spent leaving the query";
    }
    ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (2)", 1, DB_DDL_NO_COMMIT), 0);
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    EXPECT_EQ(q1(db, "select count(*) from t where n = 1"), c.first_of_transaction ? "0" : "1");
    EXPECT_EQ(q1(db, "select count(*) from t where n = 2"), "1");
    EXPECT_EQ(q1(db, "select count(*) from t where n = 100"), std::to_string(c.written_by_query));
  }
}

// Ten million rows pass through a few blocks of memory.
TEST_F(StmtApi, TenMillionRowFetchKeepsTheHeapBounded) {
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  ASSERT_EQ(db_cli_prepare_stmt(&rec, u"SELECT g, 'row ' || g FROM generate_series(1, 10000000) g"), 0);
  constexpr int kArray = 1000;
  std::vector<SQLBIGINT> ids(kArray);
  std::vector<char16_t> text(kArray * 24);
  ASSERT_EQ(db_cli_define_by_pos(&rec, SQL_C_SBIGINT, ids.data(), 8, nullptr), 0);
  ASSERT_EQ(db_cli_define_by_pos(&rec, SQL_C_WCHAR, text.data(), 48, nullptr), 0);
  size_t base = live_heap(), peak = 0;
  ASSERT_EQ(db_cli_execute_stmt(&rec, kArray), 0);
  int64_t expected = 1;
  int status;
  while ((status = db_cli_fetch(&rec)) == 0) {
    int rows = db_cli_get_num_rows(&rec);
    ASSERT_EQ(ids[0], expected);
    expected += rows;
    peak = std::max(peak, live_heap());
  }
  EXPECT_EQ(status, TZE_FINISHED);
  EXPECT_EQ(expected, 10000001);
  EXPECT_EQ(narrow(text.data() + 24 * ((10000000 - 1) % kArray)), "row 10000000");
  db_cli_free(&rec);
  EXPECT_LT(peak - std::min(peak, base), size_t(100) << 20) << "peak live heap above the start: " << (peak - base);
}

// Values at the limits of their types go in as bound parameters and come back in binary, exactly.
TEST_P(StmtApiStream, BinaryRoundTripOfEveryBoundTypeAtItsLimits) {
  db.exec("create table v (k integer, i2 smallint, i4 integer, i8 bigint, f4 real, f8 double precision, "
          "num numeric, b boolean, t text, vc varchar(10), by bytea, d date, tm time, ts timestamp)");
  const std::string digits(1000, '7');
  const std::string big = "-" + digits + "." + std::string(30, '3');
  const std::u16string astral = u"a\U0001F600\u00e9\U00010348z";
  std::string blob(100u << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 131 + (i >> 11));
  struct Row {
    int32_t k;
    int16_t i2;
    int32_t i4;
    int64_t i8;
    float f4;
    double f8;
    std::string num;
    bool b;
    std::string by;
    SQL_TIMESTAMP_STRUCT ts;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Row> rows = {
      {1, INT16_MIN, INT32_MIN, INT64_MIN, -std::numeric_limits<float>::max(), -inf, big, false, "", {1, 1, 1, 0, 0, 0, 0}},
      {2, INT16_MAX, INT32_MAX, INT64_MAX, std::numeric_limits<float>::min(), inf, "NaN", true, blob,
       {9999, 12, 31, 23, 59, 59, 999999000}},
      {3, 0, 0, 0, std::nanf(""), std::nan(""), "0.000", true, std::string("\0\1\xff", 3), {2000, 2, 29, 12, 0, 0, 1000}},
  };
  for (const Row& r : rows) {
    db::Statement ins(conn.get());
    ins.prepare(u"INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLSMALLINT i2 = r.i2;
    SQLLEN i2_ind = 2, f4_ind = 4, num_ind = SQLLEN(r.num.size()), b_ind = 1;
    unsigned char bit = r.b ? 1 : 0;
    ins.bind(r.k);
    ASSERT_EQ(db_cli_bind_by_pos(ins.record(), SQL_C_SSHORT, SQL_SMALLINT, 0, &i2, 2, &i2_ind), 0);
    ins.bind(r.i4).bind(r.i8);
    float f4 = r.f4;
    ASSERT_EQ(db_cli_bind_by_pos(ins.record(), SQL_C_FLOAT, SQL_REAL, 0, &f4, 4, &f4_ind), 0);
    ins.bind(r.f8);
    ASSERT_EQ(db_cli_bind_by_pos(ins.record(), SQL_C_CHAR, SQL_NUMERIC, r.num.size(), const_cast<char*>(r.num.data()),
                                 SQLLEN(r.num.size()), &num_ind), 0);
    ASSERT_EQ(db_cli_bind_by_pos(ins.record(), SQL_C_BIT, SQL_BIT, 0, &bit, 1, &b_ind), 0);
    ins.bind(astral).bind(std::u16string_view(u"\u00e9t\u00e9")).bind_bytes(r.by.data(), r.by.size());
    SQL_DATE_STRUCT d{r.ts.year, r.ts.month, r.ts.day};
    SQL_TIME_STRUCT tm{r.ts.hour, r.ts.minute, r.ts.second};
    SQLLEN d_ind = sizeof d, tm_ind = sizeof tm;
    ASSERT_EQ(db_cli_bind_by_pos(ins.record(), SQL_C_TYPE_DATE, SQL_TYPE_DATE, 0, &d, sizeof d, &d_ind), 0);
    ASSERT_EQ(db_cli_bind_by_pos(ins.record(), SQL_C_TYPE_TIME, SQL_TYPE_TIME, 0, &tm, sizeof tm, &tm_ind), 0);
    ins.bind(r.ts);
    ASSERT_EQ(ins.execute(), 0) << narrow(conn->xerr.message);
  }
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select num from v where k = 1"), big);
  EXPECT_EQ(q1(db, "select md5(by) = md5(decode(repeat('00', 0), 'hex')) from v where k = 1"), "1");

  // Read back twice: the second execute of a statement runs as a named prepared statement.
  for (int pass = 0; pass < 2; ++pass) {
    db::Statement sel(conn.get());
    ASSERT_EQ(prepare(sel, u"SELECT k, i2, i4, i8, f4, f8, num, b, t, vc, by, d, tm, ts FROM v ORDER BY k"), 0);
    size_t k = 0;
    int status = sel.for_each_row([&] {
      const Row& r = rows[k++];
      EXPECT_EQ(db_stmt_result_binary(sel.record()->hstmt), 1);
      EXPECT_EQ(sel.int32(2), r.i2);
      EXPECT_EQ(sel.int32(3), r.i4);
      EXPECT_EQ(sel.int64(4), r.i8);
      float f4 = 0;
      SQLLEN ind = 0;
      EXPECT_EQ(db_stmt_read_column(sel.record()->hstmt, 5, SQL_C_FLOAT, &f4, 4, &ind), SQL_SUCCESS);
      if (std::isnan(r.f4)) {
        EXPECT_TRUE(std::isnan(f4));
      } else {
        EXPECT_EQ(f4, r.f4);
      }
      if (std::isnan(r.f8)) {
        EXPECT_TRUE(std::isnan(sel.real(6)));
      } else {
        EXPECT_EQ(sel.real(6), r.f8);
      }
      EXPECT_EQ(narrow(sel.text(7).c_str()), r.num);
      EXPECT_EQ(sel.int32(8), r.b ? 1 : 0);
      EXPECT_EQ(sel.text(9), astral);
      EXPECT_EQ(sel.text(10), u"\u00e9t\u00e9");
      EXPECT_TRUE(sel.bytes(11) == r.by) << "bytea of row " << r.k;
      SQL_TIMESTAMP_STRUCT ts = sel.timestamp(14);
      EXPECT_EQ(ts.year, r.ts.year);
      EXPECT_EQ(ts.day, r.ts.day);
      EXPECT_EQ(ts.second, r.ts.second);
      EXPECT_EQ(ts.fraction, r.ts.fraction);
      SQL_DATE_STRUCT d{};
      EXPECT_EQ(db_stmt_read_column(sel.record()->hstmt, 12, SQL_C_TYPE_DATE, &d, sizeof d, &ind), SQL_SUCCESS);
      EXPECT_EQ(d.month, r.ts.month);
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(k, rows.size());
  }
}

// A lost connection answers -409 from execute, fetch, commit and rollback.
TEST_P(StmtApiStream, LostConnectionAnswers409FromExecuteFetchCommitAndRollback) {
  // The secondary connection opens on its first use: made here, before the primary's backend goes.
  ASSERT_EQ(db_execute_ddlsql2(conn.get(), u"SELECT 1", 1, DB_DDL_COMMIT), 0);
  int pid = 0;
  {
    db::Statement p(conn.get());
    ASSERT_EQ(p.prepare(u"SELECT pg_backend_pid()"), 0);
    ASSERT_EQ(p.fetch_one(), 0);
    pid = p.int32(1);
  }
  // Far more rows than the socket holds: the backend is still sending them when it ends.
  db::Statement cursor(conn.get());
  ASSERT_EQ(prepare(cursor, u"SELECT generate_series(1, 50000000)"), 0);
  ASSERT_EQ(cursor.execute(), 0);
  ASSERT_EQ(cursor.fetch(), 0);
  admin_exec("select pg_terminate_backend(" + std::to_string(pid) + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  for (int i = 0; i < 50000000 && status == 0; ++i) status = cursor.fetch();  // the rows already here come first
  EXPECT_EQ(status, TZE_DBMS_CONNECTION_LOST);
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  EXPECT_EQ(db_cli_prepare_stmt(&rec, u"SELECT 1"), TZE_DBMS_CONNECTION_LOST);
  EXPECT_EQ(db_cli_execute_stmt(&rec, 1), TZE_DBMS_CONNECTION_LOST);
  db_cli_free(&rec);
  EXPECT_EQ(db_commit_ddlsql(conn.get()), TZE_DBMS_CONNECTION_LOST);
  EXPECT_EQ(db_rollback_ddlsql(conn.get()), TZE_DBMS_CONNECTION_LOST);
  // The secondary connection is another backend and goes on.
  EXPECT_EQ(db_execute_ddlsql2(conn.get(), u"SELECT 1", 1, DB_DDL_COMMIT), 0);
}

// A running statement is cancelled from another thread; the transaction keeps its earlier work.
TEST_F(StmtApi, CancelStopsTheRunningStatementOnly) {
  db.exec("create table t (n integer)");
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  SQLHDBC h = conn->primary.hdbc;
  std::thread canceller([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    db_conn_cancel(h);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"SELECT pg_sleep(30)", 1, DB_DDL_NO_COMMIT), TZE_DBMS_ERROR);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_NE(conn.log().find("canceling statement"), std::string::npos) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select count(*) from t"), "1");
}

// A statement run a second time becomes a named prepared statement, which goes with the statement.
TEST_F(StmtApi, RepeatedStatementsArePreparedOnceAndReleasedWithTheStatement) {
  db.exec("create table t (n integer)");
  auto prepared = [&] {
    db::Statement q(conn.get());
    q.prepare(u"SELECT count(*)::integer FROM pg_prepared_statements WHERE name LIKE 'tze_s%'");
    return q.fetch_one() == 0 ? q.int32(1) : -1;
  };
  {
    db::Statement ins(conn.get());
    ASSERT_EQ(ins.prepare(u"INSERT INTO t VALUES (?)"), 0);
    SQLINTEGER n = 0;
    ASSERT_EQ(db_cli_bind_by_pos(ins.record(), SQL_C_SLONG, SQL_INTEGER, 0, &n, 0, nullptr), 0);
    for (n = 1; n <= 5; ++n) ASSERT_EQ(db_cli_execute_stmt(ins.record(), 1), 0);
    EXPECT_EQ(prepared(), 1);
  }
  EXPECT_EQ(prepared(), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(q1(db, "select sum(n) from t"), "15");
}

// A query over data read row by row and run again is prepared once when its caller asks (its rows as before, a run
// left before its end included); when another session changes its table's columns, it is prepared anew rather than
// failing.
TEST_F(StmtApi, RepeatedQueriesArePreparedOnceAndAnewWhenTheirTableChanges) {
  db.exec("create table t as select g as n from generate_series(1, 3000) g");
  auto named = [&] {
    db::Statement q(conn.get());
    q.prepare(u"SELECT count(*)::integer FROM pg_prepared_statements WHERE name LIKE 'tze_s%'");
    return q.fetch_one() == 0 ? q.int32(1) : -1;
  };
  db::Statement q(conn.get());
  q.prepared_stream();
  ASSERT_EQ(q.prepare(u"SELECT * FROM t WHERE n > ? ORDER BY n"), 0);
  for (int32_t run = 0; run < 5; ++run) {
    q.reset();
    q.bind(run * 100);
    ASSERT_EQ(q.execute(), 0) << run;
    int64_t rows = 0, sum = 0;
    for (int status; (status = q.fetch()) != TZE_FINISHED; ++rows) {
      ASSERT_EQ(status, 0);
      sum += q.int64(1);
      if (run == 2 && rows == 10) break;  // left before its end
    }
    if (run != 2) {
      EXPECT_EQ(rows, 3000 - run * 100) << run;
      EXPECT_EQ(sum, (3000LL * 3001 - int64_t(run) * 100 * (run * 100 + 1)) / 2) << run;
    }
  }
  q.reset();
  EXPECT_EQ(named(), 1);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);  // the other session's change waits for no lock of ours
  db.exec("alter table t add column m integer default 7");
  q.bind(int32_t(2990));
  ASSERT_EQ(q.execute(), 0) << narrow(conn->xerr.message);
  int64_t rows = 0;
  for (int status; (status = q.fetch()) == 0; ++rows) EXPECT_EQ(q.int32(2), 7);
  EXPECT_EQ(rows, 10);
  q.reset();
  EXPECT_EQ(named(), 1);
}

// A streamed query kept and run again (DB_ATTR_PREPARED_STREAM) is a named prepared statement from its second run
// on and still streams: its rows come one at a time with other statements run between them, each run reads its
// own parameters' rows, a failure deep in the rows fails that run alone after the rows before it, and the next
// run reads whole on the same prepared statement.
TEST_F(StmtApi, AStreamedQueryRunAgainStreamsPrepared) {
  db.exec("create table log (n integer)");
  auto prepared = [&] {
    db::Statement st(conn.get());
    st.prepare(u"SELECT count(*)::integer FROM pg_prepared_statements WHERE statement LIKE '%repeat(%'");
    return st.fetch_one() == 0 ? st.int32(1) : -1;
  };
  db::Statement q(conn.get());
  q.prepared_stream();
  ASSERT_EQ(q.prepare(u"SELECT g, repeat('x', 1000), 1 / (? - g) FROM generate_series(1, ?) g"), 0);
  struct Run {
    const char* what;
    int32_t zero_at, count;
    int rows, status, prepared;  // rows read before the end or the failure; its code; statements prepared
  };
  const Run runs[] = {
      {"the first run, sent as text", 0, 3000, 3000, TZE_FINISHED, 0},
      {"the second, prepared", 0, 5, 5, TZE_FINISHED, 1},
      {"a division by zero at row 2000", 2000, 3000, 1999, TZE_DBMS_ERROR, 1},
      {"again whole", 0, 2500, 2500, TZE_FINISHED, 1},
  };
  int logged = 0;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    q.reset();
    ASSERT_EQ(q.bind(r.zero_at).bind(r.count).execute(), 0);
    int rows = 0, status;
    while ((status = q.fetch()) == 0) {
      ASSERT_EQ(q.int32(1), ++rows);
      ASSERT_EQ(q.text(2).size(), 1000u);
      if (rows % 500 == 0) {
        db::Statement ins(conn.get());
        ASSERT_EQ(ins.prepare(u"INSERT INTO log VALUES (?)"), 0);
        ASSERT_EQ(ins.bind(int32_t(rows)).execute(), 0);
        ++logged;
      }
    }
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(rows, r.rows);
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    EXPECT_EQ(prepared(), r.prepared);
  }
  EXPECT_EQ(q1(db, "select count(*) from log"), std::to_string(logged));
}

// A statement is described once for all its describe calls, and again once its parameter types changed or a
// statement of the connection changed a table's columns.
TEST_F(StmtApi, DescriptionServesEveryDescribeCallUntilItMayHaveChanged) {
  db.exec("create table t (a integer, b text)");
  Raw q(conn.get());
  ASSERT_EQ(db_stmt_prepare(q.st, u"SELECT *, ? FROM t"), SQL_SUCCESS);
  auto described = [&](long* trips) {
    long before = db_conn_round_trips(conn->primary.hdbc);
    SQLSMALLINT n = 0;
    EXPECT_EQ(db_stmt_num_result_cols(q.st, &n), SQL_SUCCESS);
    std::string types;
    for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(n); ++c) {
      uint32_t oid = 0;
      EXPECT_EQ(db_stmt_describe_col_type(q.st, c, &oid, nullptr), SQL_SUCCESS);
      types += std::to_string(oid) + " ";
    }
    *trips = db_conn_round_trips(conn->primary.hdbc) - before;
    return types;
  };
  long trips = 0;
  EXPECT_EQ(described(&trips), "23 25 25 ");  // an unbound marker is text
  EXPECT_EQ(trips, 1);
  described(&trips);
  EXPECT_EQ(trips, 0);
  SQLINTEGER v = 0;
  ASSERT_EQ(db_stmt_bind_param(q.st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(described(&trips), "23 25 23 ");
  EXPECT_EQ(trips, 1);
  {
    Raw ddl(conn.get());
    ASSERT_EQ(db_stmt_exec_direct(ddl.st, u"ALTER TABLE t ADD COLUMN c double precision"), SQL_SUCCESS);
  }
  EXPECT_EQ(described(&trips), "23 25 701 23 ");
}

// The statement object fills the connection's extended error when it fails and frees its record.
TEST_F(StmtApi, StatementObjectReportsFailuresInTheExtendedError) {
  db::Statement st(conn.get());
  EXPECT_EQ(st.prepare(u"SELECT * FROM no_such_table WHERE id = ?"), 0);
  EXPECT_EQ(st.bind(std::u16string(u"temporary value")).execute(), TZE_TABLE_NOEXIST);
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
  EXPECT_EQ(narrow(conn->xerr.detail), "S0002");
  EXPECT_EQ(st.fetch(), TZE_TABLE_NOEXIST);  // sticky
  db::Statement one(conn.get());
  ASSERT_EQ(one.prepare(u"SELECT ?::text || 'b', NULL::integer"), 0);
  ASSERT_EQ(one.bind(u"a").fetch_one(), 0);
  EXPECT_EQ(one.text(1), u"ab");
  EXPECT_TRUE(one.is_null(2));
  EXPECT_FALSE(one.is_null(1));
}

// A statement freed after its connection releases only its own memory; calls on it answer an invalid handle.
TEST_F(StmtApi, StatementOutlivingItsConnectionIsHarmless) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  ASSERT_EQ(db_stmt_alloc(conn->primary.hdbc, &st), SQL_SUCCESS);
  ASSERT_EQ(db_stmt_exec_direct(st, u"SELECT g FROM generate_series(1, 100000) g"), SQL_SUCCESS);
  ASSERT_EQ(db_stmt_fetch(st), SQL_SUCCESS);  // a next block is in flight now
  db_disconnect(conn.get());
  EXPECT_EQ(db_stmt_fetch(st), SQL_INVALID_HANDLE);
  EXPECT_EQ(db_stmt_execute(st), SQL_INVALID_HANDLE);
  db_stmt_free(st);
}
