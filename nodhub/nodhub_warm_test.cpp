// nodhub_warm_test.cpp: the password proof of warm sessions against verifiers made as the server makes them.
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

std::string md5_verifier(const char* user, const char* password) {
  char* made = PQencryptPassword(password, user);
  std::string v = made != nullptr ? made : "";
  if (made != nullptr) PQfreemem(made);
  return v;
}

TEST(WarmPasswordProof, MatchesOnlyTheVerifiersOwnPassword) {
  const std::string scram = scram_verifier("alice", "s3cret pw");
  const std::string md5 = md5_verifier("alice", "s3cret pw");
  ASSERT_EQ(scram.rfind("SCRAM-SHA-256$", 0), 0u) << scram;
  ASSERT_EQ(md5.rfind("md5", 0), 0u) << md5;
  struct Case {
    const char* what;
    std::string verifier;
    const char* password;
    int expected;
  } cases[] = {
      {"scram, its password", scram, "s3cret pw", 1},
      {"scram, another password", scram, "s3cret pW", 0},
      {"scram, a prefix of it", scram, "s3cret", 0},
      // Left to the server: an md5 hash (never read: as good as the password), a password it would normalise
      // first, an empty one, a form not known here.
      {"md5, its password", md5, "s3cret pw", -1},
      {"not plain ASCII", scram, "s3cr\xc3\xa9t", -1},
      {"empty password", scram, "", -1},
      {"unknown form", "SHA1$abc", "s3cret pw", -1},
      {"damaged scram", "SCRAM-SHA-256$4096:!!$x:y", "s3cret pw", -1},
      {"no verifier", "", "s3cret pw", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(nodhub_password_matches(c.verifier, c.password), c.expected) << c.what;
}

}  // namespace
