// error_report_test.cpp: the log lines and extended-error contents of DBMS failures.
#include "core/error_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tze/tze_errors.h"

namespace {

// Checks the error reporting without a database: a zeroed connection record stands in for a
// session, and its log is captured into a string that the tests search. Each test builds its own
// fixture, so no error or locale carries over. The copy helper also writes the terminator, so the
// target needs room for it.
void put(char16_t* dst, const char16_t* src) {
  while ((*dst++ = *src++) != 0) {
  }
}

struct Fixture {
  _DB_InstanceRecord* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  TZ_ERRLOG log{};
  std::string text;
  Fixture() {
    // The log keeps this fixture's address, so the fixture must stay in place until the destructor
    // detaches the capture, which it does before closing the log.
    TZS_errlog_set_capture(&log, [](void* c, const char* t) { static_cast<Fixture*>(c)->text += t; }, this);
    conn->errlog = &log;
  }
  ~Fixture() {
    TZS_errlog_set_capture(&log, nullptr, nullptr);
    TZS_errlog_close(&log);
    std::free(conn);
  }
};

}  // namespace

TEST(ErrorReport, DberrWritesFourLinesAndFillsTheExtendedError) {
  Fixture f;
  // Zeroing leaves original_sqlstate empty, so dberr writes no fifth line.
  _DB_OdbcErrorRecord err{};
  err.code = -1;
  err.native_code = -206;
  put(err.sqlstate, u"S0002");
  put(err.message, u"relation \"t\" does not exist");
  dberr(f.conn, err);
  size_t a = f.text.find("TZE_Database Error: -1  S0002\n");
  size_t b = f.text.find("ODBC Error: S0002\n");
  // The first line also contains "Database Error: "; the native code is what tells the two apart.
  size_t c = f.text.find("Database Error: -206\n");
  size_t d = f.text.find("Error Message: relation \"t\" does not exist\n");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  // npos is the largest size_t, so finding the last line, with the strict order above, proves the
  // middle ones were found too.
  EXPECT_NE(d, std::string::npos);
  EXPECT_EQ(f.conn->xerr.code, TZE_DBMS_ERROR);
  EXPECT_EQ(f.conn->xerr.native_code, -206);
  EXPECT_EQ(std::u16string(f.conn->xerr.detail), u"S0002");

  _DB_ExtendedError stream{};
  f.text.clear();
  db_stream_err_x(&f.log, &stream, err);
  EXPECT_NE(f.text.find("TZE_ODBC_STREAM Error: -1  relation \"t\" does not exist\n"), std::string::npos);
  EXPECT_EQ(stream.code, TZE_DBMS_ERROR);
  EXPECT_EQ(std::u16string(stream.detail), u"S0002");

  _DB_ExtendedError copy{};
  db_copy_xerr_without_detail(&f.conn->xerr, &copy);
  EXPECT_EQ(copy.native_code, -206);
  EXPECT_EQ(copy.detail[0], 0);

  db_clear_tze_error(f.conn);
  EXPECT_EQ(f.conn->xerr.code, 0);
  EXPECT_EQ(f.conn->xerr.message[0], 0);
}

TEST(ErrorReport, AppendMessageCutsToFit) {
  Fixture f;
  put(f.conn->xerr.message, u"M");
  EXPECT_EQ(dberr_append_msg(f.conn, u"t1"), 0);
  EXPECT_EQ(std::u16string(f.conn->xerr.message), u"M(t1)");
  EXPECT_EQ(dberr_append_msg(f.conn, nullptr), TZE_INVALID_POINTER);
  std::u16string big(600, u'n');
  EXPECT_EQ(dberr_append_msg(f.conn, big.c_str()), 0);
  std::u16string msg(f.conn->xerr.message);
  // The message already holds "M(t1)", and the 600 units are cut so that the closing parenthesis
  // takes the last usable place.
  EXPECT_EQ(msg.size(), size_t(DB_MESSAGE_LEN - 1));
  EXPECT_EQ(msg.back(), u')');
}

TEST(ErrorReport, CaseFoldingUsesTheConnectionLocale) {
  Fixture f;
  char16_t name[16];
  put(name, u"istanbul");
  UPPERCASE(f.conn, name, 16);
  EXPECT_EQ(std::u16string(name), u"ISTANBUL");
  // Until here the zeroed locale selected en_US, where i becomes a plain I.
  std::strcpy(f.conn->icu_locale, "tr_TR");
  put(name, u"istanbul");
  UPPERCASE(f.conn, name, 16);
  EXPECT_EQ(name[0], u'\u0130');  // dotted capital I
  LOWERCASE(f.conn, name, 16);
  EXPECT_EQ(name[0], u'i');
}
