// nodhub_connect_test.cpp: the connect record reader against a client that writes through the codec,
// and its deadline against a peer that stops half-way.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nodhub_connect.h"
#include "test_deadline.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"

namespace {

// A connected socket pair, closed with its channel when the test leaves, through a failed assertion too.
struct Peers {
  // Both ends start at -1, so when socketpair fails the destructor closes nothing.
  int sv[2] = {-1, -1};
  TZ_CHANNEL* ch = nullptr;
  Peers() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0); }
  ~Peers() {
    // The channel was created on a descriptor of sv, so it goes before the descriptors are closed.
    if (ch != nullptr) CH_destroy(ch);
    for (int fd : sv)
      if (fd >= 0) close(fd);
  }
  // The channel on end `side`.
  TZ_CHANNEL* channel(int side) { return ch = CH_create(1, 0, &sv[side], nullptr); }
  // The client's channel on end 0, the connect record begun: the magic and the release.
  TZ_CHANNEL* client_record() {
    channel(0);
    CH_write_long(ch, TZ_CONNECT_MAGIC);
    CH_write_long(ch, 92011);
    return ch;
  }
};

TEST(NodhubConnect, ReadsTheRecordTheClientCodecWrites) {
  Peers p;
  int* sv = p.sv;
  TZ_CHANNEL* ch = p.client_record();
  // The reader assigns texts by position, so they go in the order of kFields: instance, nls, user,
  // password, sysname, nodename. The last one holds C3 A9, which passes the control character
  // check because only C2 followed by 80 to 9F counts as a C1 control.
  for (const char* s : {"inst", "db;UTF-8;en;en_US", "scott", "TZP1:00", "Linux", "node\xc3\xa9"}) CH_write_astring(ch, s);
  // Only mode 4 is followed by a name and a secret, so with mode 2 the record ends here.
  CH_write_long(ch, 2);
  CH_write_long(ch, 777);  // bytes after the record stay unread
  ASSERT_EQ(CH_flush(ch), 0);
  NodhubConnectRecord rec;
  ASSERT_EQ(nodhub_read_connect_record(sv[1], 1000, &rec), 0);
  EXPECT_EQ(rec.release, 92011);
  EXPECT_EQ(rec.instance, "inst");
  EXPECT_EQ(rec.nls, "db;UTF-8;en;en_US");
  EXPECT_EQ(rec.user, "scott");
  EXPECT_EQ(rec.password, "TZP1:00");
  EXPECT_EQ(rec.sysname, "Linux");
  EXPECT_EQ(rec.nodename, "node\xc3\xa9");
  EXPECT_EQ(rec.io_mode, 2);
  int32_t next = 0;
  ASSERT_EQ(recv(sv[1], &next, 4, 0), 4);
}

TEST(NodhubConnect, ModeFourCarriesAShmNameAndSecretOfTheRightFormOnly) {
  const std::string good_name = "0_0123456789abcdef0123456789abcdef";
  // The cases of 63 and 65 characters fail on the count alone. Those with A, g or a NUL byte have
  // the right count and are refused for their content.
  const std::string good_secret(64, 'a');
  const struct {
    std::string name, secret;
    int code;
  } cases[] = {{good_name, good_secret, 0},
               {good_name, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 0},
               {"0_../../dev/shm/other_object", good_secret, -66},
               {"0_short", good_secret, -66},
               {"", good_secret, -66},
               {good_name, "", -66},
               {good_name, std::string(63, 'a'), -66},
               {good_name, std::string(65, 'a'), -66},
               {good_name, std::string(64, 'A'), -66},
               {good_name, std::string(63, 'a') + "g", -66},
               {good_name, std::string(63, 'a') + '\0', -66}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.secret);
    // Each case needs its own pair: a refused record was only peeked at, so its bytes would still
    // be in the socket for the next case.
    Peers p;
    TZ_CHANNEL* ch = p.client_record();
    for (const char* s : {"inst", "db", "scott", "TZP1:00", "Linux", "node"}) CH_write_astring(ch, s);
    CH_write_long(ch, TZ_IO_MODE_SHARED_MEMORY);
    CH_write_astring(ch, c.name.c_str());
    // As a block (count and bytes, as an astring goes): a text holding a NUL byte is a case.
    CH_write_block(ch, c.secret.data(), int32_t(c.secret.size()));
    ASSERT_EQ(CH_flush(ch), 0);
    NodhubConnectRecord rec;
    EXPECT_EQ(nodhub_read_connect_record(p.sv[1], pelmar::testing::scaled_ms(2000), &rec), c.code);
    if (c.code == 0) {
      EXPECT_EQ(rec.io_mode, TZ_IO_MODE_SHARED_MEMORY);
      EXPECT_EQ(rec.shm_name, c.name);
      EXPECT_EQ(rec.shm_secret, c.secret);
    }
  }
}

TEST(NodhubConnect, ARecordThatComesInPiecesIsReadWholeAndNoFurther) {
  // The record and one long after it, sent in pieces cut inside a count, inside a text and at the end.
  std::string bytes;
  // Writes the big-endian longs by hand instead of through the codec, so that the cuts below can
  // be given as byte offsets.
  auto put = [&bytes](int32_t v) {
    for (int shift : {24, 16, 8, 0}) bytes += char(uint32_t(v) >> shift);
  };
  put(TZ_CONNECT_MAGIC);
  put(92011);
  for (std::string s : {"inst", "db", "scott", "TZP1:00", "Linux", "node"}) {
    put(int32_t(s.size()));
    bytes += s;
  }
  put(1);
  const size_t record = bytes.size();
  put(777);
  // The record is 63 bytes: 8 for magic and release, 24 for six counts, 27 of text and 4 for the
  // mode. Cut 6 falls inside the release, 10 inside the instance's count, 30 before the last
  // letter of "scott", and 1, 2 and 3 inside the magic.
  for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{{6}, {10, 30}, {record}, {1, 2, 3}}) {
    Peers p;
    int* sv = p.sv;
    std::thread client([&] {
      size_t from = 0;
      for (size_t cut : cuts) {
        ASSERT_EQ(send(sv[0], bytes.data() + from, cut - from, 0), ssize_t(cut - from));
        from = cut;
        // The pause lets the reader meet an unfinished record, take those bytes and poll again;
        // sent without it, the pieces could arrive as one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(send(sv[0], bytes.data() + from, bytes.size() - from, 0), ssize_t(bytes.size() - from));
    });
    NodhubConnectRecord rec;
    EXPECT_EQ(nodhub_read_connect_record(sv[1], pelmar::testing::scaled_ms(2000), &rec), 0) << cuts[0];
    // Joined before the socket is checked: the recv below does not wait, so the client must have
    // sent its last long by then.
    client.join();
    EXPECT_EQ(rec.password, "TZP1:00");
    EXPECT_EQ(rec.nodename, "node");
    EXPECT_EQ(rec.io_mode, 1);
    char next[8];
    EXPECT_EQ(recv(sv[1], next, sizeof next, MSG_DONTWAIT), 4) << cuts[0];  // only the long after it is left
  }
}

TEST(NodhubConnect, ABadStartIsRefusedWithoutWaitingForTheRest) {
  const struct {
    const char* what;
    // Built with an explicit length, since the zero bytes would end a plain C string.
    std::string bytes;
  } cases[] = {
      {"wrong magic", std::string("XXXX", 4)},
      {"instance longer than its limit", std::string("\0\0\0\0\0\0\0\0\0\0\x01\0", 12)},
      {"negative length", std::string("\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 12)},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    if (c.bytes != "XXXX") {
      // Puts the real magic over the first four zeros, so the refusal comes from the instance's
      // count: 00 00 01 00 is 256, over the limit of 64, and ff ff ff ff is -1.
      for (int i = 0; i < 4; ++i) bytes[i] = char(uint32_t(TZ_CONNECT_MAGIC) >> (24 - 8 * i));
    }
    Peers p;
    int* sv = p.sv;
    ASSERT_EQ(send(sv[0], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    // Refused well before the reader's deadline: it does not wait for the rest of the record.
    const int deadline_ms = pelmar::testing::scaled_ms(30000);
    auto start = std::chrono::steady_clock::now();
    NodhubConnectRecord rec;
    EXPECT_EQ(nodhub_read_connect_record(sv[1], deadline_ms, &rec), -66) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(deadline_ms / 2)) << c.what;
  }
}

TEST(NodhubConnect, ControlCharactersAreTheC0AndC1SetsAndDelete) {
  const struct {
    const char* text;
    bool control;
  } cases[] = {
      {"plain name", false},   {"tab\there", true},      {"\x1f", true},         {"\x7f", true},
      {"line\n", true},        {"\x1b[31m", true},       {"caf\xc3\xa9", false},  {"nbsp\xc2\xa0", false},
      {"\xc2\x80", true},      {"csi\xc2\x9b", true},    {"\xc2", false},         {"", false},
  };
  // The edges are C2 A0, just past the C1 range, and a lone C2 at the end of the text, which has
  // no second byte to test; neither counts as a control.
  for (const auto& c : cases) EXPECT_EQ(nodhub_has_control_character(c.text), c.control) << c.text;
}

TEST(NodhubConnect, StalledPeerRunsIntoTheDeadline) {
  Peers p;
  int* sv = p.sv;
  TZ_CHANNEL* ch = p.client_record();
  // A count of 10 is within the instance's limit, so the reader takes these 12 bytes and polls for
  // more. The client's end stays open, so -10 can only come from the deadline, not from a close.
  CH_write_long(ch, 10);  // announces 10 bytes, sends none
  CH_flush(ch);
  auto start = std::chrono::steady_clock::now();
  NodhubConnectRecord rec;
  EXPECT_EQ(nodhub_read_connect_record(sv[1], 300, &rec), -10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(pelmar::testing::scaled_ms(3000)));
}

TEST(NodhubConnect, AnswerCarriesTheModeData) {
  Peers p;
  int* sv = p.sv;
  NodhubOutcome ok;
  ok.pid = 4321;
  ok.port = 5555;
  ASSERT_EQ(nodhub_write_answer(sv[0], TZ_IO_MODE_TCP, ok, "", std::string(64, 'a')), 0);
  NodhubOutcome db;
  db.status = -51;
  db.dbms_code = 7;
  db.text1 = "one";
  db.text2 = "two";
  // On a failure the mode is not written, so the answer is the status, the DBMS code and two
  // counted texts.
  ASSERT_EQ(nodhub_write_answer(sv[0], TZ_IO_MODE_INHERITED, db, "", ""), 0);
  TZ_CHANNEL* ch = p.channel(1);
  int32_t v[4] = {};
  char token[65], t1[8], t2[8];
  // A successful TCP answer begins with four longs: status, mode, pid and port; the token follows
  // as a counted text.
  for (int32_t& x : v) ASSERT_EQ(CH_read_long(ch, &x), 0);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], TZ_IO_MODE_TCP);
  EXPECT_EQ(v[2], 4321);
  EXPECT_EQ(v[3], 5555);
  ASSERT_EQ(CH_read_astring(ch, token, sizeof token), 0);
  EXPECT_EQ(std::string(token), std::string(64, 'a'));
  int32_t status = 0, code = 0;
  // The second answer follows the first directly in the stream, so a byte too many or too few in
  // the first would shift these values.
  ASSERT_EQ(CH_read_long(ch, &status), 0);
  ASSERT_EQ(CH_read_long(ch, &code), 0);
  ASSERT_EQ(CH_read_astring(ch, t1, sizeof t1), 0);
  ASSERT_EQ(CH_read_astring(ch, t2, sizeof t2), 0);
  EXPECT_EQ(status, -51);
  EXPECT_EQ(code, 7);
  EXPECT_STREQ(t1, "one");
  EXPECT_STREQ(t2, "two");
}

}  // namespace
