// test_ogrinfo.h: GDAL's ogrinfo run against a test database, to check what outside tools see of a layer.
// The password reaches the child through its environment, never its command line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testdb.h"

namespace pelmar::testing {

inline bool have_ogrinfo() { return std::system("command -v ogrinfo >/dev/null 2>&1") == 0; }

// ogrinfo's summary (-so) of `table` ("schema.table") in the test database, stdout and stderr together.
inline std::string ogrinfo(const TestDatabase& db, const std::string& table) {
  const PgSettings& s = pg_settings();
  std::string host = s.socket_dir.empty() ? s.host : s.socket_dir;
  std::string cmd = "ogrinfo -ro -so 'PG:dbname=" + db.name() + " host=" + host + " port=" + s.port + " user=" +
                    s.user + "' '" + table + "' 2>&1";
  setenv("PGPASSWORD", s.password.c_str(), 1);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unsetenv("PGPASSWORD");
  return out;
}

}  // namespace pelmar::testing
