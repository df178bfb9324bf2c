// command_loop_test.cpp: the request loop over an in-process channel: the dispatch table, how the
// session ends (unknown and unserved codes, a lost client, request 23, broken replies, requests not read in
// step), requests whose refused arguments are still read whole, and the core requests' replies.
#include "server/command_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "server/core_requests.h"
#include "schema/process_info.h"
#include "server/streams.h"
#include "svrsys/message_file.h"
#include "test_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using sessiond_test::TestSession;

namespace {

const int kServed[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                       31, 32, 35, 37, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 59, 60, 61,
                       62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84,
                       85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108,
                       109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 125, 147, 148, 149, 160,
                       161, 162, 163, 164, 165, 167, 180, 181, 182, 189, 190, 191, 196, 197, 198, 199, 200, 201,
                       202, 203, 207, 208, 217, 218, 229, 230, 236, 237, 238, 239, 240, 241, 242, 248, 254, 255, 256,
                       260, 269, 270, 271, 277, 288,
                       // administration and monitoring
                       215, 216, 232, 233, 243, 244, 250, 251, 252, 253, 259, 261, 262, 263, 264, 265, 268, 276,
                       280, 283, 287,
                       // log files
                       15, 16, 17, 18, 19, 33, 34, 36, 38, 39, 40, 41, 58, 150, 151, 152, 153, 154, 155, 156, 157, 158,
                       159, 192, 193,
                       // ordered updates and session requests
                       194, 195, 204, 205, 206, 211, 212, 213, 214,
                       // spatial references, metadata and locators
                       96, 97, 98, 166, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 183, 184, 185,
                       186, 187, 188, 284, 285, 286,
                       // table maintenance and keyset tables
                       231, 234, 235, 245, 246, 247, 272, 273, 274, 275, 278,
                       // server-side functions
                       123, 124, 126, 127, 128,
                       // archives
                       266, 267, 281, 282,
                       // XML index definitions and XML columns
                       219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 257, 258,
                       // raster columns, bands and rasters
                       129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 209,
                       210, 249};

TEST(DispatchTable, EveryCodeReachesAHandlerOrTheUnservedPath) {
  for (int code = 0; code < SV_COMMAND_COUNT; ++code) {
    bool served = std::find(std::begin(kServed), std::end(kServed), code) != std::end(kServed);
    EXPECT_EQ(com_func[code] != nullptr, served) << "code " << code;
    ASSERT_NE(com_func_names[code], nullptr);
  }
  EXPECT_EQ(com_func[0], &SV_get_connection_error);
  EXPECT_EQ(com_func[23], &SV_stop_engine);
  EXPECT_EQ(com_func[218], &SV_receive_client_release);
  EXPECT_STREQ(com_func_names[6], com_func_names[7]);  // one handler serves both layer forms
  EXPECT_STREQ(com_func_names[288], "SV_version_create_in_trans");
}

// Codes that end the session with status 9, and what the log says about each.
struct EndCase {
  int code;
  const char* log_text;
};

TEST(CommandLoop, UnknownCodesEndTheSessionWithStatus9) {
  const EndCase cases[] = {
      {289, "Unrecognized command code 289!  Probable client-server mismatch.\n"},
      {-1, "Unrecognized command code -1!  Probable client-server mismatch.\n"},
      {279, "Unrecognized command code 279!  Probable client-server mismatch.\n"},  // no request has 279
  };
  for (const EndCase& c : cases) {
    TestSession s;
    s.Start();
    s.Send(c.code);
    EXPECT_EQ(s.Join(), SV_EXIT_UNKNOWN_REQUEST) << c.code;
    EXPECT_NE(s.log.find(c.log_text), std::string::npos) << c.code << ": " << s.log;
    EXPECT_TRUE(s.PeerClosed()) << "nothing is answered to " << c.code;
  }
}

// A layer record as a client writes it (release below 89103: no secondary reference), its coordinate reference
// carrying the given coordinate-system text.
void write_layer_with_srtext(TZ_CHANNEL* ch, const std::string& srtext) {
  auto longs = [ch](std::initializer_list<int32_t> vs) {
    for (int32_t v : vs) ASSERT_EQ(CH_write_long(ch, v), 0);
  };
  auto doubles = [ch](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(CH_write_lfloat(ch, 1.0), 0);
  };
  longs({0});
  doubles(4);
  ASSERT_EQ(CH_write_string(ch, u"described"), 0);
  doubles(3);
  longs({2});
  for (const char16_t* text : {u"", u"", u"parcels", u"shape"}) ASSERT_EQ(CH_write_string(ch, text), 0);
  longs({0, 0});
  ASSERT_EQ(CH_write_string(ch, u""), 0);
  longs({0, 0, 1});
  longs({1});  // the reference is present
  doubles(10);
  longs({0, 0, 0, 64});
  ASSERT_EQ(CH_write_astring(ch, srtext.c_str()), 0);
  longs({0, 0});
  doubles(4);
}

// Requests whose arguments carry a count, a text or a record the session refuses: the session reads them whole,
// answers the refusal, and serves the next request. The session has no database: each refusal comes before any
// work.
TEST(CommandLoop, RefusedArgumentsAreReadWholeAndTheNextRequestIsServed) {
  struct Case {
    const char* what;
    int code;
    std::function<void(TZ_CHANNEL*)> args;
    int answer;
  };
  const std::string long_srtext(3000, 'x');
  _DB_ColumnDefinition column{};
  column.name[0] = u'c';
  column.type = 2;
  const Case cases[] = {
      {"table with a column count of -1", 24,
       [](TZ_CHANNEL* ch) {
         CH_write_string(ch, u"t");
         CH_write_short(ch, -1);
         CH_write_string(ch, u"");
       },
       TZE_INVALID_PARAM_VALUE},
      {"table with 1601 columns", 24,
       [&](TZ_CHANNEL* ch) {
         CH_write_string(ch, u"wide");
         CH_write_short(ch, 1601);
         for (int i = 0; i < 1601; ++i) CH_write_column_def(ch, &column);
         CH_write_string(ch, u"");
       },
       TZE_INVALID_PARAM_VALUE},
      {"layer created with a 3000-byte reference text", 3,
       [&](TZ_CHANNEL* ch) {
         write_layer_with_srtext(ch, long_srtext);
         CH_write_long(ch, 0);
         CH_write_long(ch, 0);
       },
       TZE_INVALID_PARAM_VALUE},
      {"layer altered with a 3000-byte reference text", 5,
       [&](TZ_CHANNEL* ch) { write_layer_with_srtext(ch, long_srtext); }, TZE_INVALID_PARAM_VALUE},
      {"index of -1 columns", 90,
       [](TZ_CHANNEL* ch) {
         CH_write_string(ch, u"t");
         CH_write_short(ch, 1);  // the handler's count, then the definitions' own
         CH_write_short(ch, 1);
         CH_write_short(ch, -1);
         CH_write_string(ch, u"t_idx");
         CH_write_long(ch, 1);  // unique
         CH_write_string(ch, u"");
       },
       TZE_INVALID_PARAM_VALUE},
      {"column statistics over a construct of -1 tables", 14,
       [](TZ_CHANNEL* ch) {
         CH_write_dynamic_string(ch, u"c");
         CH_write_long(ch, 0x11);
         CH_write_long(ch, -1);
         CH_write_dynamic_string(ch, nullptr);
         CH_write_long(ch, 10);
       },
       TZE_INVALID_PARAM_VALUE},
      {"envelope over a construct of -1 tables", 35,
       [](TZ_CHANNEL* ch) {
         CH_write_string(ch, u"t");
         CH_write_string(ch, u"shape");
         CH_write_long(ch, 0);
         CH_write_long(ch, -1);
         CH_write_dynamic_string(ch, nullptr);
       },
       TZE_INVALID_PARAM_VALUE},
      {"predefined query without a table", 270,
       [](TZ_CHANNEL* ch) {
         CH_write_long(ch, 1);
         CH_write_long(ch, 0);
         CH_write_long(ch, 3);
       },
       TZE_INVALID_PARAM_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSession s(TestSession::Link::kSocket);
    s.Start();
    ASSERT_EQ(CH_write_long(s.client, c.code), 0);
    c.args(s.client);
    s.Send(0);
    s.Send(23);
    s.EndSending();  // a session that reads past its requests meets the end instead of waiting
    EXPECT_EQ(s.ReadLong(), c.answer);
    EXPECT_EQ(s.ReadLong(), c.answer) << "request 0 is the next request read, and tells that refusal";
    EXPECT_EQ(s.Join(), SV_EXIT_OK) << s.log;
  }
}

TEST(CommandLoop, ARequestNotReadInStepEndsTheSessionAfterItsAnswer) {
  TestSession s(TestSession::Link::kSocket);
  s.Start();
  ASSERT_EQ(CH_write_long(s.client, 229), 0);
  ASSERT_EQ(CH_write_string(s.client, u"t"), 0);
  ASSERT_EQ(CH_write_long(s.client, 0x52654700), 0);  // a registration's tag where a column's belongs
  for (int i = 0; i < 8; ++i) ASSERT_EQ(CH_write_long(s.client, 0), 0);
  s.Send(0);
  s.EndSending();
  EXPECT_EQ(s.ReadLong(), TZE_NET_FAILURE);
  EXPECT_TRUE(s.PeerClosed()) << "nothing after the record is read as a request";
  EXPECT_EQ(s.Join(), SV_EXIT_CHANNEL);
  EXPECT_NE(s.log.find("Request 229 was not read in step with the client: the session ends.\n"), std::string::npos)
      << s.log;
}

TEST(CommandLoop, ClientGoneBetweenRequestsEndsWithStatus8) {
  TestSession s;
  s.Start();
  s.Send(47, {0, 0, 0, 0, 0, 0, 0, 0, 3, 0});
  EXPECT_EQ(s.ReadLong(), 0);
  CH_destroy(s.client);
  s.client = nullptr;
  EXPECT_EQ(s.Join(), SV_EXIT_CHANNEL);
  EXPECT_EQ(s.server->channel, nullptr);
}

TEST(CommandLoop, Request23SendsNothingAndEndsWithStatus0) {
  TestSession s;
  s.Start();
  s.Send(44);
  EXPECT_EQ(s.ReadLong(), 1);
  for (int i = 0; i < 4; ++i) s.ReadLong();
  s.Send(23);
  EXPECT_EQ(s.Join(), SV_EXIT_OK);
  EXPECT_TRUE(s.PeerClosed());
  EXPECT_EQ(s.server->streams, nullptr);  // streams and pool released on the way out
  EXPECT_EQ(s.server->pool, nullptr);
}

// Messages about a plug-in's execute that reach the request loop (a cancel that came after its execute answered, a
// progress wish for a stream that is not there) are read whole and dropped: nothing is answered, nothing counted,
// and the next request is served in step.
TEST(CommandLoop, ExecuteMessagesOutsideARunAreReadAndDropped) {
  TestSession s;
  _SM_PinfoRecord pinfo{};
  s.server->pinfo = &pinfo;
  s.Start();
  s.Send(CH_MSG_CANCEL, {1});
  s.Send(CH_MSG_PROGRESS_WANTED, {99});
  s.Send(CH_MSG_CANCEL, {99});
  s.Send(0);
  EXPECT_EQ(s.ReadLong(), 0) << "request 0's answer is the first thing sent";
  s.Send(23);
  EXPECT_EQ(s.Join(), SV_EXIT_OK) << s.log;
  EXPECT_EQ(pinfo.opcount, 2);
  EXPECT_EQ(s.log.find("Unrecognized"), std::string::npos) << s.log;
}

TEST(CommandLoop, RequestsCountInTheProcessRecord) {
  TestSession s;
  _SM_PinfoRecord pinfo{};
  s.server->pinfo = &pinfo;
  s.Start();
  s.Send(48);
  for (int i = 0; i < 10; ++i) s.ReadLong();
  s.Send(0);
  EXPECT_EQ(s.ReadLong(), 0);
  s.Send(23);
  s.Join();
  EXPECT_EQ(pinfo.opcount, 3);
}

TEST(Clntret, BrokenClientEndsWithStatus2WithoutTheMessage) {
  TestSession s;
  // Armed before the loop starts, so that the loop's first read is the first operation counted.
  CH_test_fail_after(s.server->channel, 2, EPIPE);  // the code read passes, the reply write breaks
  s.Start();
  testing::internal::CaptureStderr();
  s.Send(20);
  int status = s.Join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, SV_EXIT_LISTENER);
  EXPECT_EQ(err.find("Error writing return code to client"), std::string::npos);
}

TEST(Clntret, OtherWriteFailureIsReportedAndTheSessionGoesOn) {
  TestSession s;
  s.server->read_only = 1;
  s.server->read_only_code = -5;
  CH_test_fail_after(s.server->channel, 2, EIO);
  s.Start();
  testing::internal::CaptureStderr();
  s.Send(20);
  s.Send(23);  // still read and served: the session did not end at the failed reply
  int status = s.Join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, SV_EXIT_OK);
  EXPECT_NE(err.find("Error writing return code to client\n"), std::string::npos);
}

TEST(Clntret, ABrokenReplyOnALoopBackRecordBreaksItsInputAndEndsNothing) {
  TestSession s(TestSession::Link::kSocket);
  s.server->loopback = 1;
  sv_set_current_server(s.server);
  CH_test_fail_after(s.server->channel, 1, EPIPE);
  testing::internal::CaptureStderr();
  clntret(s.server->channel, 0);  // returns: neither the thread nor the process ends
  std::string err = testing::internal::GetCapturedStderr();
  sv_set_current_server(nullptr);
  // The loop-back loop ends after the request; what the record shares with its owner is left alone.
  EXPECT_EQ(CH_input_broken(s.server->channel), 1);
  EXPECT_NE(s.server->conn, nullptr);
  EXPECT_NE(s.server->socket, 0);
  EXPECT_EQ(err.find("Error writing return code to client"), std::string::npos);
}

TEST(Clntret, AnswerOfMinus10BreaksTheInput) {
  TestSession s;
  clntret(s.server->channel, 0);
  EXPECT_EQ(CH_input_broken(s.server->channel), 0);
  clntret(s.server->channel, TZE_NET_FAILURE);
  EXPECT_EQ(CH_input_broken(s.server->channel), 1);
  EXPECT_EQ(s.ReadLong(), 0);
  EXPECT_EQ(s.ReadLong(), TZE_NET_FAILURE);  // the answer still goes out
}

TEST(CoreRequests, ConnectionErrorIsCodeOnlyWhenNoneIsKept) {
  TestSession s;
  s.Start();
  s.Send(0);
  EXPECT_EQ(s.ReadLong(), 0);
  s.server->xerr.code = -51;  // the loop waits on the next code, so the record is quiet here
  s.server->xerr.native_code = 42;
  TZS_utf8_to_wstr(s.server->xerr.message, 512, "relation missing");
  TZS_utf8_to_wstr(s.server->xerr.detail, 4096, "SQLSTATE 42P01");
  s.Send(0);
  EXPECT_EQ(s.ReadLong(), -51);
  EXPECT_EQ(s.ReadLong(), 42);
  char text[64];
  ASSERT_EQ(CH_read_astring(s.client, text, sizeof text), 0);
  EXPECT_STREQ(text, "relation missing");
  ASSERT_EQ(CH_read_astring(s.client, text, sizeof text), 0);
  EXPECT_STREQ(text, "SQLSTATE 42P01");
  s.Send(23);
  s.Join();
}

TEST(CoreRequests, ErrorStringComesFromTheCatalogue) {
  TestSession s;
  s.Start();
  s.Send(1, {-25});
  EXPECT_EQ(s.ReadLong(), -1011);  // no catalogue read

  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("sessiond_msg_" + std::to_string(getpid()));
  fs::create_directories(home / "locale" / "msg" / "utf8");
  {
    std::ofstream f(home / "locale" / "msg" / "utf8" / "english_error.msg");
    f << "no error\nfirst\nsecond line\n+continued\nthird\n# WARNING MESSAGE\nwarn zero\nwarn one\n";
  }
  auto* table = static_cast<_SVR_MessageTable*>(std::calloc(1, sizeof(_SVR_MessageTable)));
  ASSERT_EQ(read_message(home.c_str(), "english", "utf8", table, nullptr), 0);
  s.server->messages = table;
  const struct {
    int code;
    int rc;
    const char* text;
  } cases[] = {{-2, 0, "second linecontinued"}, {-1, 0, "first"}, {-1001, 0, "warn one"}, {-40, -66, nullptr}};
  for (const auto& c : cases) {
    s.Send(1, {c.code});
    EXPECT_EQ(s.ReadLong(), c.rc) << c.code;
    if (c.rc == 0) {
      char text[128];
      ASSERT_EQ(CH_read_astring(s.client, text, sizeof text), 0);
      EXPECT_STREQ(text, c.text);
    }
  }
  s.Send(23);
  s.Join();
  fs::remove_all(home);
}

TEST(CoreRequests, StreamLifeCycleAndStreamErrors) {
  TestSession s;
  s.Start();
  const int32_t spec[10] = {20000, 40000, 50, 10, 1000, 2000, 0, 0, 2, 4096};
  ASSERT_EQ(CH_write_long(s.client, 47), 0);
  ASSERT_EQ(CH_write_stream_spec(s.client, spec), 0);
  ASSERT_EQ(CH_flush(s.client), 0);
  EXPECT_EQ(s.ReadLong(), 0);
  for (int expected_id : {1, 2, 3}) {
    s.Send(44);
    EXPECT_EQ(s.ReadLong(), expected_id);
    EXPECT_EQ(s.ReadLong(), 20000);
    EXPECT_EQ(s.ReadLong(), 40000);
    EXPECT_EQ(s.ReadLong(), 50);
    EXPECT_EQ(s.ReadLong(), 4096);
  }
  s.Send(45, {2});
  EXPECT_EQ(s.ReadLong(), 0);
  s.Send(45, {2});
  EXPECT_EQ(s.ReadLong(), -107);
  s.Send(46, {2, 1});
  EXPECT_EQ(s.ReadLong(), -107);
  s.Send(46, {3, 1});
  EXPECT_EQ(s.ReadLong(), 0);
  s.Send(2, {99});
  EXPECT_EQ(s.ReadLong(), -107);
  s.Send(2, {1});
  EXPECT_EQ(s.ReadLong(), 0);
  s.Send(44);
  EXPECT_EQ(s.ReadLong(), 4);  // ids are not reused after a free
  for (int i = 0; i < 4; ++i) s.ReadLong();
  EXPECT_EQ(s.server->open_streams, 3);
  s.Send(23);
  EXPECT_EQ(s.Join(), 0);
}

TEST(CoreRequests, StreamSpecRoundTripsWithObsoleteEntriesIgnored) {
  TestSession s;
  s.Start();
  const int32_t spec[10] = {1000, 2000, 30, 40, 500, 600, 5, 7, 1, 8000};
  ASSERT_EQ(CH_write_long(s.client, 47), 0);
  ASSERT_EQ(CH_write_stream_spec(s.client, spec), 0);
  ASSERT_EQ(CH_flush(s.client), 0);
  EXPECT_EQ(s.ReadLong(), 0);
  s.Send(48);
  int32_t got[10];
  ASSERT_EQ(CH_read_stream_spec(s.client, got), 0);
  const int32_t want[10] = {1000, 2000, 30, 40, 500, 600, 0, 0, 1, 8000};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], want[i]) << i;
  s.Send(23);
  s.Join();
  EXPECT_NE(s.log.find("\"blob_bytes\" is an obsolete parameter"), std::string::npos);
  EXPECT_NE(s.log.find("\"max_bytes_per_blob\" is an obsolete parameter"), std::string::npos);
}

TEST(CoreRequests, ReadOnlyServerAnswersItsCodeForTransactions) {
  TestSession s;
  s.server->read_only = 1;
  s.server->read_only_code = -33;
  s.server->user_trans_open = 1;
  s.Start();
  s.Send(20);
  EXPECT_EQ(s.ReadLong(), -33);
  s.Send(21);
  EXPECT_EQ(s.ReadLong(), -33);
  s.Send(22);
  EXPECT_EQ(s.ReadLong(), -33);
  s.Send(23);
  s.Join();
  EXPECT_EQ(s.server->user_trans_open, 0);  // commit and rollback still end the user transaction
}

TEST(CoreRequests, ClientReleaseIsStoredWithoutReply) {
  TestSession s;
  s.Start();
  s.Send(218, {89100});
  s.Send(0);
  EXPECT_EQ(s.ReadLong(), 0);  // the first long answered is request 0's
  s.Send(23);
  s.Join();
  EXPECT_EQ(s.server->client_release, 89100);
}

TEST(CoreRequests, ArgumentsCutShortAnswerMinus10) {
  TestSession s;
  s.Start();
  ASSERT_EQ(CH_write_long(s.client, 46), 0);
  ASSERT_EQ(CH_write_long(s.client, 1), 0);  // the reset flag never comes
  ASSERT_EQ(CH_flush(s.client), 0);
  CH_shutdown(s.client);
  // The -10 cannot reach a client that went away: the session ends as for a broken reply.
  EXPECT_EQ(s.Join(), SV_EXIT_LISTENER);
}

}  // namespace
