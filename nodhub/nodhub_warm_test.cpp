// nodhub_warm_test.cpp: the key a warm session's client proves its password with, against verifiers made as the
// server makes them.
#include "nodhub_warm.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

namespace {

// A login's SCRAM verifier as the server stores it, made by the client library (no server needed).
std::string scram_verifier(const char* user, const char* password) {
  const char* keys[] = {"user", "sslmode", nullptr};
  const char* values[] = {user, "disable", nullptr};
  PGconn* pg = PQconnectStartParams(keys, values, 0);
  char* made = pg != nullptr ? PQencryptPasswordConn(pg, password, user, "scram-sha-256") : nullptr;
  std::string v = made != nullptr ? made : "";
  if (made != nullptr) PQfreemem(made);
  PQfinish(pg);
  return v;
}

// The parts of "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" the test compares with.
struct Parts {
  NodhubLoginSalt salt;
  std::string stored_key;
};
Parts parts(const std::string& verifier) {
  Parts p;
  const size_t colon = verifier.find(':'), dollar = verifier.find('$', colon), colon2 = verifier.find(':', dollar);
  const size_t head = std::string("SCRAM-SHA-256$").size();
  p.salt.iterations = std::stoi(verifier.substr(head, colon - head));
  p.salt.salt = verifier.substr(colon + 1, dollar - colon - 1);
  p.stored_key = verifier.substr(dollar + 1, colon2 - dollar - 1);
  return p;
}

// The key derived from the client's password is the verifier's StoredKey for that password alone; what the server
// would prepare first, or a salt of the wrong form, is left to the server.
TEST(WarmPasswordProof, DerivesTheVerifiersStoredKeyFromItsPasswordOnly) {
  const std::string scram = scram_verifier("alice", "s3cret pw");
  ASSERT_EQ(scram.rfind("SCRAM-SHA-256$", 0), 0u) << scram;
  const Parts p = parts(scram);
  ASSERT_GT(p.salt.iterations, 0) << scram;
  NodhubLoginSalt damaged = p.salt;
  damaged.salt = "!!";
  NodhubLoginSalt no_count = p.salt;
  no_count.iterations = 0;
  struct Case {
    const char* what;
    NodhubLoginSalt salt;
    const char* password;
    int expected;  // 1: the verifier's key; 0: another key; -1: not derived here
  } cases[] = {
      {"its password", p.salt, "s3cret pw", 1},
      {"another password", p.salt, "s3cret pW", 0},
      {"a prefix of it", p.salt, "s3cret", 0},
      {"not plain ASCII", p.salt, "s3cr\xc3\xa9t", -1},
      {"empty password", p.salt, "", -1},
      {"damaged salt", damaged, "s3cret pw", -1},
      {"no iteration count", no_count, "s3cret pw", -1},
  };
  for (const Case& c : cases) {
    std::string key = "left over";
    const int rc = nodhub_stored_key(c.salt, c.password, &key);
    const int got = rc != 0 ? -1 : key == p.stored_key ? 1 : 0;
    EXPECT_EQ(got, c.expected) << c.what << ": " << key;
    if (rc != 0) {
      EXPECT_EQ(key, "") << c.what;
    }
  }
}

}  // namespace
