// registry_test.cpp: what of the registry needs no server: the names of the log-file tables' serial-id
// functions, derived names that must fit PostgreSQL's 63 bytes.
#include "versions/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tze/tze_string.h"

TEST(RegistryNames, SerialIdFunctionNamesCutTheirBaseToFit) {
  auto* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  const std::string e_acute = "\xC3\xA9";
  std::string thirty_accents;
  for (int i = 0; i < 30; ++i) thirty_accents += e_acute;
  struct Case {
    const char* what;
    std::string user, table, name;
  } cases[] = {
      {"short user", "bob", "", "bob_tze_logfiles_nextval"},
      {"given table", "bob", "sales_tze_logfiles", "sales_tze_logfiles_nextval"},
      // The log-file table's name is cut to fit first, then that name to fit "_nextval".
      {"63-byte user", std::string(63, 'u'), "", std::string(50, 'u') + "_tze__nextval"},
      {"table that just fits", "bob", std::string(55, 'b'), std::string(55, 'b') + "_nextval"},
      {"table one byte over", "bob", std::string(56, 'b'), std::string(55, 'b') + "_nextval"},
      {"cut at a whole character", "bob", thirty_accents, thirty_accents.substr(0, 54) + "_nextval"},
  };
  for (const Case& c : cases) {
    TZS_utf8_to_wstr(conn->current_user, DB_USER_LEN, c.user.c_str());
    char16_t table[DB_USER_LEN] = {0};
    TZS_utf8_to_wstr(table, DB_USER_LEN, c.table.c_str());
    char name[256] = {0};
    EXPECT_EQ(S_make_next_serialid_spl_name(conn, table, name), 0) << c.what;
    EXPECT_EQ(std::string(name), c.name) << c.what;
    EXPECT_LE(std::string(name).size(), 63u) << c.what;
  }
  char name[256];
  EXPECT_EQ(S_make_next_serialid_spl_name(nullptr, nullptr, name), -66);
  EXPECT_EQ(S_make_next_serialid_spl_name(conn, u"t", nullptr), -66);
  std::free(conn);
}
