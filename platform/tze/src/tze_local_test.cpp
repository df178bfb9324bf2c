// tze_local_test.cpp: local channels over private FIFOs and inherited descriptors, their failure
// cases, and the password scrambling.
#include "tze/tze_local.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tze/tze_errors.h"

namespace {

// Exercises the local channel calls over FIFOs in a temporary folder and over pipes passed as fd:N
// names, then the password packing. In the descriptor tests the session side is opened through the
// library while the test plays the far end with raw reads and writes, which pins the bytes on the
// wire: numbers and counts are 4 bytes, high byte first, and a count is followed by its text. The
// FIFO exchange runs a listener thread instead, so both ends go through the library. The folder
// lasts for one scope and is removed with its contents when the object dies.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tze_local_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A pipe pair as "fd:N" names: session side (sw writes, sr reads) and the far ends.
struct Pipes {
  // As pipe() fills them, [0] is the read end and [1] the write end. There is no destructor: an
  // opened channel takes over the two session ends, and the tests close the far ends themselves.
  int to_listener[2];
  int from_listener[2];
  Pipes() {
    EXPECT_EQ(pipe(to_listener), 0);
    EXPECT_EQ(pipe(from_listener), 0);
  }
  std::string session_write() const { return "fd:" + std::to_string(to_listener[1]); }
  std::string session_read() const { return "fd:" + std::to_string(from_listener[0]); }
};

// One write() must carry everything, so the data has to fit the pipe, as nobody may be reading
// yet. A failed ASSERT here leaves this helper but does not stop the test that called it.
void write_all(int fd, const void* p, size_t n) { ASSERT_EQ(write(fd, p, n), static_cast<ssize_t>(n)); }

TEST(LocalFifo, MkfifoPrivateMakesOwnerOnlyFifosAndRefusesOtherFiles) {
  TempDir dir;
  // With the mask cleared, the 0600 checked below has to come from the call itself; a mask such as
  // 077 could turn a wider mode into 0600 and hide it.
  mode_t old = umask(0);
  std::string fifo = dir.file("a");
  ASSERT_EQ(LO_mkfifo_private(fifo.c_str()), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing FIFO of ours is taken and tightened to 0600.
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  ASSERT_EQ(LO_mkfifo_private(fifo.c_str()), 0);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string plain = dir.file("plain");
  int fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // The link leads to a good FIFO, so its refusal shows that the link itself is judged and not
  // what it points to.
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  for (const std::string& bad : {plain, link}) {
    errno = 0;
    EXPECT_EQ(LO_mkfifo_private(bad.c_str()), -1) << bad;
    EXPECT_EQ(errno, EEXIST) << bad;
  }
  EXPECT_EQ(LO_mkfifo_private(dir.file("missing/x").c_str()), -1);
}

TEST(LocalFifo, ListenerAndSessionExchangeParametersInEitherOpenOrder) {
  // Opening a FIFO can block until the other end is opened, so both orders are tried; the 30 ms
  // sleep holds back whichever side is to come second.
  for (bool session_first : {true, false}) {
    TempDir dir;
    std::string c2s = dir.file("c2s");
    std::string s2c = dir.file("s2c");
    ASSERT_EQ(LO_mkfifo_private(c2s.c_str()), 0);
    ASSERT_EQ(LO_mkfifo_private(s2c.c_str()), 0);

    std::thread listener([&] {
      if (session_first) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // Both open calls take the name they write to first and the name they read from second, so
      // the two sides pass the same FIFOs in opposite order.
      TZ_LOCAL* lo = LO_open_server(s2c.c_str(), c2s.c_str());
      ASSERT_NE(lo, nullptr);
      EXPECT_EQ(LO_write_string(lo, "TZP1:00"), 0);
      EXPECT_EQ(LO_write_long(lo, -2), 0);
      EXPECT_EQ(LO_write_nstring(lo, "a\0b", 3), 0);
      // A null string travels as an empty one; the session reads it back as "" below.
      EXPECT_EQ(LO_write_string(lo, nullptr), 0);
      int32_t outcome = 1;
      // This waits until the session has read all four values and sent its answer, so the two
      // sides must keep the same sequence of reads and writes.
      EXPECT_EQ(LO_read_long(lo, &outcome), 0);
      EXPECT_EQ(outcome, 0);
      char user[16];
      int len = 0;
      EXPECT_EQ(LO_read_nstring(lo, user, sizeof user, &len), 0);
      EXPECT_STREQ(user, "null=user");
      LO_close(lo);
    });
    if (!session_first) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    TZ_LOCAL* lo = LO_open_client(c2s.c_str(), s2c.c_str());
    ASSERT_NE(lo, nullptr);
    char s[32];
    ASSERT_EQ(LO_read_string(lo, s, sizeof s), 0);
    EXPECT_STREQ(s, "TZP1:00");
    int32_t v = 0;
    ASSERT_EQ(LO_read_long(lo, &v), 0);
    EXPECT_EQ(v, -2);
    char* ns = nullptr;
    int len = 0;
    ASSERT_EQ(LO_read_nstring_alloc(lo, &ns, &len, 0), 0);
    ASSERT_EQ(len, 3);
    // Four bytes are compared for a count of 3: the allocated value carries a terminator that the
    // count leaves out.
    EXPECT_EQ(memcmp(ns, "a\0b", 4), 0);
    LO_free(ns);
    ASSERT_EQ(LO_read_string(lo, s, sizeof s), 0);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(LO_write_long(lo, 0), 0);
    EXPECT_EQ(LO_write_nstring(lo, "null=user", 9), 0);
    // Once the thread has ended its channel is closed, which is what makes the next read meet the
    // end of the stream.
    listener.join();
    // The listener is gone: the next read ends, it does not hang.
    EXPECT_EQ(LO_read_long(lo, &v), TZE_NET_FAILURE);
    LO_close(lo);
  }
}

TEST(LocalFd, InheritedDescriptorsWorkAndAreTakenOver) {
  Pipes p;
  TZ_LOCAL* lo = LO_open_client(p.session_write().c_str(), p.session_read().c_str());
  ASSERT_NE(lo, nullptr);
  // The first four bytes are 1 * 256 + 2 = 0x0102, the next four are the count 2, then come the
  // two characters.
  const uint8_t bytes[] = {0x00, 0x00, 0x01, 0x02, 0, 0, 0, 2, 'h', 'i'};
  write_all(p.from_listener[1], bytes, sizeof bytes);
  int32_t v = 0;
  ASSERT_EQ(LO_read_long(lo, &v), 0);
  EXPECT_EQ(v, 0x0102);
  char s[8];
  ASSERT_EQ(LO_read_string(lo, s, sizeof s), 0);
  EXPECT_STREQ(s, "hi");
  ASSERT_EQ(LO_write_long(lo, -450), 0);
  uint8_t got[4];
  ASSERT_EQ(read(p.to_listener[0], got, 4), 4);
  // 450 is 0x1c2, so -450 in 32-bit two's complement is 0xfffffe3e, sent high byte first.
  EXPECT_EQ(memcmp(got, "\xff\xff\xfe\x3e", 4), 0);
  LO_close(lo);
  EXPECT_EQ(fcntl(p.to_listener[1], F_GETFD), -1);  // closed by LO_close
  EXPECT_EQ(fcntl(p.from_listener[0], F_GETFD), -1);
  close(p.to_listener[0]);
  close(p.from_listener[1]);
}

TEST(LocalFd, HeldWritesLeaveInOneWrite) {
  Pipes p;
  TZ_LOCAL* lo = LO_open_client(p.session_write().c_str(), p.session_read().c_str());
  ASSERT_NE(lo, nullptr);
  ASSERT_EQ(LO_hold_writes(lo), 0);
  ASSERT_EQ(LO_write_long(lo, 5), 0);
  ASSERT_EQ(LO_write_string(lo, "home"), 0);
  ASSERT_EQ(LO_write_nstring(lo, "t\0k", 3), 0);
  // Without O_NONBLOCK the read of the still empty pipe would wait forever instead of returning
  // -1.
  ASSERT_EQ(fcntl(p.to_listener[0], F_SETFL, O_NONBLOCK), 0);
  uint8_t got[64];
  EXPECT_EQ(read(p.to_listener[0], got, sizeof got), -1);  // nothing leaves before the flush
  ASSERT_EQ(LO_flush(lo), 0);
  // The three values take 4, 4 + 4 and 4 + 3 bytes, 19 in all, and a single read has to return
  // them together.
  const uint8_t want[] = {0, 0, 0, 5, 0, 0, 0, 4, 'h', 'o', 'm', 'e', 0, 0, 0, 3, 't', 0, 'k'};
  ASSERT_EQ(read(p.to_listener[0], got, sizeof got), static_cast<ssize_t>(sizeof want));
  EXPECT_EQ(memcmp(got, want, sizeof want), 0);
  // After the flush writes go out at once again.
  ASSERT_EQ(LO_write_long(lo, -1), 0);
  EXPECT_EQ(read(p.to_listener[0], got, sizeof got), 4);
  LO_close(lo);
  close(p.to_listener[0]);
  close(p.from_listener[1]);
}

TEST(LocalFd, ValuesAcrossTheReadAheadComeWhole) {
  // Small values behind one another, one that straddles the 4 KiB look-ahead, one larger than it.
  Pipes p;
  TZ_LOCAL* lo = LO_open_client(p.session_write().c_str(), p.session_read().c_str());
  ASSERT_NE(lo, nullptr);
  // The long and the first count take 8 bytes, so the 4090 characters end at byte 4098, two past a
  // 4096-byte look-ahead.
  const std::string straddling(4090, 's'), large(10000, 'L');
  auto counted = [](int32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  std::string bytes = counted(1) + counted(int32_t(straddling.size())) + straddling +
                      counted(int32_t(large.size())) + large + counted(2);
  // That is 4 + 4 + 4090 + 4 + 10000 + 4 = 14106 bytes, below the usual 64 KiB capacity of a Linux
  // pipe.
  write_all(p.from_listener[1], bytes.data(), bytes.size());  // fits the pipe
  int32_t v = 0;
  ASSERT_EQ(LO_read_long(lo, &v), 0);
  EXPECT_EQ(v, 1);
  std::string s(5000, '\0');
  ASSERT_EQ(LO_read_string(lo, s.data(), static_cast<int>(s.size())), 0);
  EXPECT_EQ(std::string(s.c_str()), straddling);
  char* ns = nullptr;
  int len = 0;
  ASSERT_EQ(LO_read_nstring_alloc(lo, &ns, &len, 0), 0);
  EXPECT_EQ(std::string(ns, static_cast<size_t>(len)), large);
  LO_free(ns);
  ASSERT_EQ(LO_read_long(lo, &v), 0);
  EXPECT_EQ(v, 2);
  LO_close(lo);
  close(p.to_listener[0]);
  close(p.from_listener[1]);
}

TEST(LocalFd, BadNamesAreRefused) {
  Pipes p;
  const std::string w = p.session_write();
  // The write name is a good one in each round, so the refusal is put down to the read name.
  for (const char* name : {"fd:", "fd:abc", "fd:-1", "fd:9999", "/nonexistent/fifo"}) {
    EXPECT_EQ(LO_open_client(w.c_str(), name), nullptr) << name;
  }
  // A write end named as the read side is refused too.
  EXPECT_EQ(LO_open_client(w.c_str(), w.c_str()), nullptr);
  // No channel was opened to take the descriptors over, so all four are closed here.
  for (int fd : {p.to_listener[0], p.to_listener[1], p.from_listener[0], p.from_listener[1]}) close(fd);
}

TEST(LocalFd, BadValuesAreRefusedWithoutOverReading) {
  struct Case {
    const char* what;
    std::string bytes;
    int expect;
    // A string with a usable count can be skipped whole after it is refused, so the stream stays
    // aligned. With a bad count nobody knows where the next value starts.
    bool in_step;  // the following long (7) is still readable
  };
  // The counts are 10 against a buffer of 8, then 3, -2 and 0x00200000 = 2097152. Explicit lengths
  // keep the NULs in the strings, and the split literal after \x03 stops the letter a from being
  // taken as another hex digit.
  const Case cases[] = {
      {"string longer than the buffer", std::string("\0\0\0\x0a", 4) + "0123456789", TZE_INVALID_PARAM_VALUE, true},
      {"string holding a NUL", std::string("\0\0\0\x03" "a\0b", 7), TZE_INVALID_PARAM_VALUE, true},
      {"negative count", std::string("\xff\xff\xff\xfe", 4), TZE_NET_FAILURE, false},
      {"count above the cap", std::string("\x00\x20\x00\x00", 4), TZE_NET_FAILURE, false},
  };
  for (const Case& c : cases) {
    Pipes p;
    TZ_LOCAL* lo = LO_open_client(p.session_write().c_str(), p.session_read().c_str());
    ASSERT_NE(lo, nullptr);
    std::string bytes = c.bytes + std::string("\0\0\0\x07", 4);
    write_all(p.from_listener[1], bytes.data(), bytes.size());
    char s[8];
    EXPECT_EQ(LO_read_string(lo, s, sizeof s), c.expect) << c.what;
    int32_t v = 0;
    if (c.in_step) {
      EXPECT_EQ(LO_read_long(lo, &v), 0) << c.what;
      EXPECT_EQ(v, 7) << c.what;
    } else {
      // The four bytes of the 7 were sent, yet they must not be handed out as a value once the
      // count before them was bad.
      EXPECT_NE(LO_read_long(lo, &v), 0) << c.what;
    }
    LO_close(lo);
    close(p.to_listener[0]);
    close(p.from_listener[1]);
  }
}

TEST(LocalFd, TruncatedValueTimeoutAndBrokenReaderFail) {
  Pipes p;
  TZ_LOCAL* lo = LO_open_client(p.session_write().c_str(), p.session_read().c_str());
  ASSERT_NE(lo, nullptr);

  // Nothing is written to the pipe, so the read can end only by the 50 ms limit. The 5 second
  // bound below is wide so that a slow machine does not fail the test.
  ASSERT_EQ(LO_set_timeout(lo, 50), 0);
  int32_t v;
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(LO_read_long(lo, &v), TZE_NET_FAILURE);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  close(p.to_listener[0]);  // nobody reads what the session writes
  errno = 0;
  EXPECT_EQ(LO_write_long(lo, 1), TZE_NET_FAILURE);  // the process would die of SIGPIPE otherwise
  EXPECT_EQ(errno, EPIPE);
  LO_close(lo);
  close(p.from_listener[1]);

  Pipes q;
  lo = LO_open_client(q.session_write().c_str(), q.session_read().c_str());
  ASSERT_NE(lo, nullptr);
  // Two of a long's four bytes and then the end of the stream: the read must fail rather than
  // deliver half a value.
  write_all(q.from_listener[1], "\0\0", 2);
  close(q.from_listener[1]);
  EXPECT_EQ(LO_read_long(lo, &v), TZE_NET_FAILURE);
  LO_close(lo);
  close(q.to_listener[0]);
}

TEST(Scramble, RoundTripsAnyText) {
  const std::string texts[] = {"", "secret", "p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac", std::string(300, 'x')};
  for (const std::string& text : texts) {
    char packed[1024];
    ASSERT_EQ(TZS_string_pack(text.c_str(), packed, sizeof packed), static_cast<int>(text.size()));
    EXPECT_EQ(strncmp(packed, "TZP1:", 5), 0);
    // For "secret" this is 5 + 2 * 14 = 33 characters.
    EXPECT_EQ(strlen(packed), 5 + 2 * (4 + text.size() + 4));
    // An empty text would be found at position 0 of any string, so a byte that cannot occur in the
    // prefix or in hex digits stands in for it.
    EXPECT_EQ(std::string(packed).find(text.empty() ? "\x01" : text), std::string::npos);
    char plain[512];
    ASSERT_EQ(TZS_string_unpack(packed, plain, sizeof plain), static_cast<int>(text.size()));
    EXPECT_EQ(plain, text);
    ASSERT_EQ(TZS_string_net2mem(packed, plain, sizeof plain), static_cast<int>(text.size()));
    EXPECT_EQ(plain, text);
  }
  char p1[64], p2[64];
  ASSERT_GE(TZS_string_pack("same", p1, sizeof p1), 0);
  ASSERT_GE(TZS_string_mem2net("same", p2, sizeof p2), 0);
  EXPECT_STRNE(p1, p2);  // a fresh salt each time
}

TEST(Scramble, MalformedOrTamperedInputIsRefused) {
  char packed[128];
  ASSERT_EQ(TZS_string_pack("hunter2", packed, sizeof packed), 7);
  char out[64];
  // Every single changed hex digit is caught (salt, text and check alike).
  for (size_t i = 5; i < strlen(packed); ++i) {
    std::string t = packed;
    // A 0 becomes 1 and any other digit becomes 0, so the value differs at each position. The loop
    // starts at 5 to leave the prefix intact.
    t[i] = t[i] == '0' ? '1' : '0';
    EXPECT_LT(TZS_string_unpack(t.c_str(), out, sizeof out), 0) << i;
    EXPECT_STREQ(out, "") << "nothing recovered for position " << i;
  }
  std::string good = packed;
  // Cutting one digit leaves an odd number of them; 14 digits are 7 bytes, one fewer than salt and
  // check need. The added 00 makes the text count as 8 bytes, so the first check byte is taken for
  // text and the check no longer agrees.
  const std::string bad[] = {"",
                             "hunter2",
                             "TZP2:" + good.substr(5),
                             good.substr(0, good.size() - 1),
                             good.substr(0, 5 + 14),
                             good.substr(0, good.size() - 2) + "zz",
                             good + "00"};
  for (const std::string& b : bad) EXPECT_EQ(TZS_string_unpack(b.c_str(), out, sizeof out), -1) << b;
  EXPECT_EQ(TZS_string_unpack(packed, out, 7), -2);  // no room for the terminator
  // Packing these 7 characters needs 36 bytes.
  EXPECT_EQ(TZS_string_pack("hunter2", packed, 20), -1);
}

}  // namespace
