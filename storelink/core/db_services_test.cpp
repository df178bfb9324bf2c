// db_services_test.cpp: date conversions, identifier checks, integer IN lists, a stream's query copy, a layer's
// row-id column and the entry points without work, without a database.
#include "core/db_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "core/layer_record.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The struct t is reused by all three blocks, so the checks after a conversion also show that it
// overwrites the values an earlier one left behind.
TEST(DbServices, DatesRoundTrip) {
  SQL_DATE_STRUCT d{2024, 2, 29};
  struct tm t {};
  ASSERT_EQ(db_dbms_to_tze_date(&d, &t, SQL_C_DATE), 0);
  // A struct tm counts years from 1900 and months from 0, so 2024-02-29 becomes 124 and 1. The day
  // of the year counts from 0 as well: 31 days of January plus 28 before the 29th give 59.
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_isdst, -1);
  EXPECT_EQ(t.tm_wday, 4);   // a Thursday
  EXPECT_EQ(t.tm_yday, 59);
  SQL_DATE_STRUCT back{};
  // The way in used SQL_C_DATE and the way back uses SQL_C_TYPE_DATE: both ODBC codes for a date
  // have to be understood.
  db_tze_date_to_dbms(&t, &back, SQL_C_TYPE_DATE);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);

  SQL_TIME_STRUCT tm1{13, 5, 59};
  ASSERT_EQ(db_dbms_to_tze_date(&tm1, &t, SQL_C_TIME), 0);
  // A time carries no date, so the year 124 and the day 29 left by the first block must be cleared
  // to 0, not kept.
  EXPECT_EQ(t.tm_year, 0);
  EXPECT_EQ(t.tm_mday, 0);
  EXPECT_EQ(t.tm_hour, 13);
  SQL_TIME_STRUCT tm2{};
  db_tze_date_to_dbms(&t, &tm2, SQL_C_TIME);
  EXPECT_EQ(tm2.hour, 13);
  EXPECT_EQ(tm2.minute, 5);
  EXPECT_EQ(tm2.second, 59);

  SQL_TIMESTAMP_STRUCT ts{1999, 12, 31, 23, 59, 58, 123};
  ASSERT_EQ(db_dbms_to_tze_date(&ts, &t, SQL_C_TIMESTAMP), 0);
  // 1999 is not a leap year, so December 31 is its 365th day, index 364.
  EXPECT_EQ(t.tm_yday, 364);
  SQL_TIMESTAMP_STRUCT ts2{};
  db_tze_date_to_dbms(&t, &ts2, 11);
  EXPECT_EQ(ts2.year, 1999);
  EXPECT_EQ(ts2.second, 58);
  // A struct tm has no place for a fraction of a second: the 123 that went in is lost on the way,
  // and the result must be 0 and not leftover memory.
  EXPECT_EQ(ts2.fraction, 0u);
}

// The cases pin the borders of the rule: a digit may not come first, a dollar sign may come later,
// letters outside ASCII and the joiner U+200D pass while the hyphens "-" and U+2010 do not. The
// length limit lies between 63 characters, accepted, and 64, refused.
TEST(DbServices, RegularIdentifiers) {
  struct Case {
    std::u16string name;
    int rc;
  } cases[] = {
      {u"_a1", 0}, {u"abc$", 0}, {u"1abc", -322}, {u"a-b", -322}, {u"a\u0E01", 0}, {u"a\u200Db", 0},
      {u"a\u2010", -322}, {u"", 0}, {u"\u00e9t\u00e9", 0}, {u"\U00010400x", 0},  // a supplementary letter
      {std::u16string(63, u'a'), 0}, {std::u16string(64, u'a'), -322},
  };
  for (const auto& k : cases) EXPECT_EQ(DB_check_identifier(nullptr, k.name.c_str()), k.rc);
  // A null name passes just like the empty one in the table, so a caller that needs a name must
  // test for its presence itself.
  EXPECT_EQ(DB_check_identifier(nullptr, nullptr), 0);
}

// The outputs of one successful call are two separate allocations to release: the values and
// markers go together through db_free_integer_bind_array, and the statement text goes through
// std::free.
TEST(DbServices, IntegerInListsBecomeMarkers) {
  int count = -1, *values = nullptr;
  char16_t** markers = nullptr;
  char16_t* sql = nullptr;
  ASSERT_EQ(db_gen_bind_string(u"WHERE id IN (3,4,5)", u"id", &count, &values, &markers, &sql), 0);
  // The rewritten list ends with a blank after its parenthesis. Where the source text already has
  // one there, as in the later cases, two blanks follow each other.
  EXPECT_EQ(std::u16string(sql), u"WHERE id IN (?,?,?) ");
  ASSERT_EQ(count, 3);
  EXPECT_EQ(values[0], 3);
  EXPECT_EQ(values[2], 5);
  EXPECT_EQ(std::u16string(markers[1]), u"?");
  // The values are passed by address and come back null, but markers is passed by value and keeps
  // its stale pointer until the next successful call sets it.
  db_free_integer_bind_array(&values, markers, count);
  EXPECT_EQ(values, nullptr);
  std::free(sql);

  // A subquery is skipped; a later literal list is still found.
  count = -1;
  sql = nullptr;
  // Finding no literal list is not an error: the call answers 0. A caller recognises the case by
  // the count of -1 and the null text and must then run its original statement.
  ASSERT_EQ(db_gen_bind_string(u"WHERE id IN (SELECT x FROM t)", u"id", &count, &values, &markers, &sql), 0);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(sql, nullptr);
  ASSERT_EQ(db_gen_bind_string(u"a IN (SELECT 1) AND id IN (7) AND b IN (SELECT 2)", u"id", &count, &values,
                               &markers, &sql),
            0);
  EXPECT_EQ(std::u16string(sql), u"a IN (SELECT 1) AND id IN (?)  AND b IN (SELECT 2)");
  db_free_integer_bind_array(&values, markers, count);
  std::free(sql);

  // Text inside the list never reaches the statement: only the numbers are bound.
  ASSERT_EQ(db_gen_bind_string(u"id IN (1, 2'--) AND x=1", u"id", &count, &values, &markers, &sql), 0);
  // From "2'--" the number 2 is read and the rest up to the closing parenthesis is dropped, so
  // neither the quote nor the comment sign can change the statement.
  EXPECT_EQ(std::u16string(sql), u"id IN (?,?)  AND x=1");
  EXPECT_EQ(values[1], 2);
  db_free_integer_bind_array(&values, markers, count);
  std::free(sql);

  // 99999999999 is larger than the 2147483647 an int can hold; the list is refused, since a
  // wrapped number would select other rows.
  EXPECT_EQ(db_gen_bind_string(u"id IN (99999999999)", u"id", &count, &values, &markers, &sql), -66);
  EXPECT_EQ(db_gen_integer_bind_array(nullptr, &count, &values, &markers), -1);
}

TEST(DbServices, UnqualifiedSpatialColumn) {
  // What follows the last dot is the column, so owner and table both fall away; a name without a
  // dot comes back whole.
  EXPECT_EQ(std::u16string(db_unqualified_spatial_column(u"bob.parcels.shape")), u"shape");
  EXPECT_EQ(std::u16string(db_unqualified_spatial_column(u"shape")), u"shape");
}

// A query description as the channel would hand it over, with the texts in the test's own storage.
struct Query {
  // The pointer vectors and info refer to these strings and to other members of the same object. A
  // Query therefore has to stay where it was built: a copied one would still point into the
  // original.
  std::vector<std::u16string> tables{u"alice.parcels", u"roads"}, columns{u"shape", u"name", u"area"};
  std::u16string where = u"area > 10", logfile = u"alice.log1", hint = u"order by name",
                 clause = u" ORDER BY name";
  std::vector<char16_t*> table_ptrs, column_ptrs, clause_ptrs;
  _TZ_Construct construct{};
  _TZ_QueryInfo info{};
  Query() {
    for (auto& t : tables) table_ptrs.push_back(t.data());
    for (auto& c : columns) column_ptrs.push_back(c.data());
    // The null second entry stands for a missing clause, which the copy has to turn into an empty
    // text without reading through the pointer.
    clause_ptrs = {clause.data(), nullptr};
    construct = {int32_t(tables.size()), table_ptrs.data(), where.data()};
    info.column_count = int32_t(columns.size());
    info.columns = column_ptrs.data();
    info.construct = &construct;
    info.query_type = 4;
    info.logfile_name = logfile.data();
    info.hint = hint.data();
    info.clause_count = 2;
    info.clauses = clause_ptrs.data();
    info.query_option = 9;
  }
};

struct StreamOnRecord {
  // The order of members matters: the stream is built on the connection, so conn must be
  // constructed before owned and is destroyed after it. The pointer stream merely borrows what
  // owned holds.
  pelmar::testing::OfflineConnection conn;
  pelmar::testing::TestStream owned{conn.get()};
  _DB_StreamRecord* stream = owned.get();
};

// Building a std::u16string from a null pointer is undefined, so a missing text becomes a visible
// marker and the comparison fails normally.
std::u16string str(const char16_t* s) { return s != nullptr ? std::u16string(s) : u"<null>"; }

TEST(DbServices, QueryDescriptionIsCopiedIntoTheStream) {
  StreamOnRecord r;
  Query q;
  std::u16string long_table(300, u't');
  // 300 characters are far more than the other names here, which would expose a copy into a buffer
  // of fixed size.
  q.table_ptrs[1] = long_table.data();
  EXPECT_EQ(db_set_queryinfo(r.stream, nullptr), TZE_QUERYINFO_NOT_INIT);
  EXPECT_EQ(db_set_queryinfo(nullptr, &q.info), TZE_INVALID_POINTER);
  ASSERT_EQ(db_set_queryinfo(r.stream, &q.info), 0);
  const _TZ_QueryInfo* c = r.stream->query_build.query;
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c, &q.info);
  ASSERT_EQ(c->construct->table_count, 2);
  EXPECT_EQ(str(c->construct->tables[0]), u"alice.parcels");
  EXPECT_EQ(str(c->construct->tables[1]), long_table);  // kept whole
  EXPECT_EQ(str(c->construct->where), u"area > 10");
  ASSERT_EQ(c->column_count, 3);
  EXPECT_EQ(str(c->columns[2]), u"area");
  EXPECT_EQ(c->query_type, 4);
  EXPECT_EQ(c->query_option, 9);
  EXPECT_EQ(str(c->logfile_name), u"alice.log1");
  // The hint is stored in upper case, while the clause below keeps the case it was given.
  EXPECT_EQ(str(c->hint), u"ORDER BY NAME");
  ASSERT_EQ(c->clause_count, 2);
  EXPECT_EQ(str(c->clauses[0]), u" ORDER BY name");
  EXPECT_EQ(str(c->clauses[1]), u"");  // a missing entry stays empty
  // The attribute handle reads the copy's tables and where clause; no keyset.
  EXPECT_EQ(r.stream->attr.table_count, 2);
  // Equal pointers, not just equal texts: the attribute handle borrows from the copy, so the two
  // must be replaced and released together.
  EXPECT_EQ(r.stream->attr.table_names, c->construct->tables);
  EXPECT_EQ(r.stream->attr.where, c->construct->where);
  EXPECT_EQ(r.stream->keyset, nullptr);
  EXPECT_EQ(r.stream->keyset_id, -1);
  EXPECT_EQ(r.stream->keyset_position, -1);

  // The copy outlives the client's record.
  q.where[0] = u'X';
  q.tables[0][0] = u'X';
  EXPECT_EQ(str(r.stream->attr.where), u"area > 10");
  EXPECT_EQ(str(r.stream->attr.table_names[0]), u"alice.parcels");

  // A second description replaces the first; empty optional texts and counts of none copy nothing.
  Query bare;
  bare.info.logfile_name = nullptr;
  // The hint pointer is not null here but leads to an empty text, which has to count as no hint.
  bare.hint.clear();
  bare.info.hint = bare.hint.data();
  bare.construct.where = nullptr;
  // The clause and column pointers stay set; a count of 0 alone must be enough to copy nothing.
  bare.info.clause_count = 0;
  bare.info.column_count = 0;
  ASSERT_EQ(db_set_queryinfo(r.stream, &bare.info), 0);
  c = r.stream->query_build.query;
  EXPECT_EQ(c->logfile_name, nullptr);
  EXPECT_EQ(c->hint, nullptr);
  EXPECT_EQ(c->construct->where, nullptr);
  EXPECT_EQ(c->clauses, nullptr);
  EXPECT_EQ(c->columns, nullptr);
  EXPECT_EQ(r.stream->attr.where, nullptr);

  // Even with both release arguments 0 the close drops the query copy, and the handle's borrowed
  // table names must go with it or they would dangle.
  DB_stream_close(r.stream, 0, 0);
  EXPECT_EQ(r.stream->query_build.query, nullptr);
  EXPECT_EQ(r.stream->attr.table_names, nullptr);
  EXPECT_EQ(r.stream->attr.table_count, 0);
}

// Every allocation of the copy may fail: each answers -12, frees what was built and keeps the earlier copy.
TEST(DbServices, QueryCopyThatRunsOutOfMemoryKeepsTheEarlierCopy) {
  StreamOnRecord r;
  Query first, second;
  second.where = u"area < 5";
  second.construct.where = second.where.data();
  ASSERT_EQ(db_set_queryinfo(r.stream, &first.info), 0);
  // The status starts as the out-of-memory code so that the loop is entered. Each turn lets one
  // more allocation succeed, until the whole copy is made and 0 ends the loop; the limit of 100
  // stops a copy that never succeeds.
  int status = TZE_OUT_OF_SVMEM, failures = 0;
  for (int after = 0; status == TZE_OUT_OF_SVMEM && after < 100; ++after) {
    TZS_test_fail_alloc_after(after);
    status = db_set_queryinfo(r.stream, &second.info);
    TZS_test_fail_alloc_after(-1);
    if (status == TZE_OUT_OF_SVMEM) {
      ++failures;
      EXPECT_EQ(str(r.stream->attr.where), u"area > 10") << after;
    }
  }
  EXPECT_EQ(status, 0);
  // More than ten failed turns show that the failure really reached many different allocations and
  // not just the first few.
  EXPECT_GT(failures, 10);
  EXPECT_EQ(str(r.stream->attr.where), u"area < 5");
}

_TZ_Registration registered;  // what the fake session has registered

int fake_registration_by_name(void*, const char16_t* table, _TZ_Registration* reg) {
  // The fake knows its tables by qualified name, so a match also proves that the code under test
  // joined owner and table with a dot.
  if (TZS_wstrcmp(table, u"alice.parcels") != 0 && TZS_wstrcmp(table, u"alice.notes") != 0) return -220;
  *reg = registered;
  if (TZS_wstrcmp(table, u"alice.notes") == 0) reg->rowid_column[0] = 0;
  return 0;
}

TEST(DbServices, FeatureIdentifierIsTheRegisteredRowIdColumnOfTheLayersTable) {
  _DB_InstanceRecord conn{};
  // The fake ignores its first argument; the address just has to be non-null, because a null
  // server means there is no session to ask.
  int server = 0;
  conn.callbacks.server = &server;
  conn.callbacks.registration_get_by_name = fake_registration_by_name;
  registered = _TZ_Registration{};
  TZS_wstrcpy(registered.rowid_column, u"objectid");
  _DB_LayerRecord layer{};
  TZS_wstrcpy(layer.owner, u"alice");
  TZS_wstrcpy(layer.table_name, u"parcels");
  char16_t out[TZ_REG_COLUMN_LEN] = u"old";

  EXPECT_EQ(DB_get_feature_identifier(&conn, &layer, out), out);
  EXPECT_EQ(str(out), u"objectid");
  TZS_wstrcpy(layer.table_name, u"notes");  // registered without a row-id column
  // A registered table without a row-id column gives back the buffer holding an empty text,
  // whereas an unregistered one gives null. Callers can tell the two apart by the pointer.
  EXPECT_EQ(DB_get_feature_identifier(&conn, &layer, out), out);
  EXPECT_EQ(str(out), u"");
  TZS_wstrcpy(layer.table_name, u"roads");  // not registered
  EXPECT_EQ(DB_get_feature_identifier(&conn, &layer, out), nullptr);
  EXPECT_EQ(DB_get_feature_identifier(&conn, nullptr, out), nullptr);
  // An administration connection has no session registrations to ask.
  conn.callbacks.server = nullptr;
  TZS_wstrcpy(layer.table_name, u"parcels");
  EXPECT_EQ(DB_get_feature_identifier(&conn, &layer, out), nullptr);
  _TZ_Registration reg{};
  EXPECT_EQ(db_registration_get_by_name(&conn, u"alice.parcels", &reg), TZE_TABLE_NOREGISTERED);
}

// Databases are not switched: only the connection's own database may be named (in any case, behind the blank
// clients see database names with, or as "null=database"); another answers -162.
TEST(DbServices, DatabaseUseAcceptsOnlyTheConnectionsOwnDatabase) {
  _DB_InstanceRecord conn{};
  TZS_wstrcpy(conn.database_name, u"Parcels");
  const struct {
    const char16_t* name;
    int rc;
  } cases[] = {{u"Parcels", 0}, {u"PARCELS", 0}, {u" parcels", 0}, {u"null=database", 0}, {u"", 0},
               {u"nosuch", TZE_INVALID_DATABASE}, {u"parcels2", TZE_INVALID_DATABASE}, {u"  parcels", TZE_INVALID_DATABASE}};
  // One leading blank is skipped but not two, so "  parcels" is compared with a blank still in
  // front and fails. An empty name passes as the current database, unlike the null pointer below.
  for (const auto& c : cases) EXPECT_EQ(DB_database_use(&conn, c.name), c.rc) << c.rc << " for name #" << (&c - cases);
  EXPECT_EQ(DB_database_use(&conn, nullptr), TZE_INVALID_POINTER);
}

// Operations that have no work on this DBMS: 0, and their outputs stay as the caller left them.
TEST(DbServices, EntryPointsWithoutWorkAnswerZeroAndWriteNothing) {
  _DB_InstanceRecord conn{};
  _DB_LayerRecord layer{};
  _TZ_Registration reg{};
  // Three different values, none of them 0, make any write visible, even one that merely clears an
  // output or mixes two of them up.
  int flags = -7, word = -8, changed = -9;
  EXPECT_EQ(DB_initialize_new_thread(&conn), 0);
  EXPECT_EQ(DB_check_special_privileges(&conn), 0);
  EXPECT_EQ(DB_convert_binary_layer(&conn, &layer, 1, &reg, &flags, &word, &changed), 0);
  EXPECT_EQ(flags, -7);
  EXPECT_EQ(word, -8);
  EXPECT_EQ(changed, -9);
  EXPECT_EQ(DB_convert_binary_table(&conn, &reg, 1), 0);
  EXPECT_EQ(DB_stgeom_check_metadata(&conn, &layer), 0);
  EXPECT_EQ(DB_stgeom_create_index(&conn, &layer), 0);
  EXPECT_EQ(S_fetch_and_discard_blobs(nullptr), 0);
}

}  // namespace
