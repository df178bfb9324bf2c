// viabuild.cpp: the table read through libpq (names quoted as identifiers, the geometry as text in EPSG:4326, one
// row per part), each segment checked and written by vialib's writer into a temporary file renamed at the end.
#include "viabuild.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "vialib/vialib.h"

namespace viabuild {
namespace {

// Turns a command line into one SQL query and the result rows into a street-network file. run
// fills an option map from kColumns, connects, quotes the table and column names, and selects the
// columns as text in kColumns order, the geometry last. Each row then goes through to_int and
// parse_line into a ViaSegment for vialib's writer. The position in kColumns ties these steps
// together: it gives the aliases c0 to c14 and the indexes by which run reads values, so moving an
// entry means changing run too.
struct Column {
  const char* option;
  const char* fallback;  // default column name; "" for none
  const char* help;
};

// Output order of the segment's fields.
const Column kColumns[] = {
    {"--id", "objectid", "feature id (integer)"},
    {"--from-left", "fromleft", "lowest address on the left side"},
    {"--to-left", "toleft", "highest address on the left side"},
    {"--from-right", "fromright", "lowest address on the right side"},
    {"--to-right", "toright", "highest address on the right side"},
    {"--prefix-dir", "prefixdir", "prefix direction"},
    {"--prefix-type", "prefixtype", "prefix type"},
    {"--name", "name", "street name"},
    {"--type", "type", "street type"},
    {"--suffix-dir", "suffixdir", "suffix direction"},
    {"--city-left", "cityleft", "city on the left side"},
    {"--city-right", "cityright", "city on the right side"},
    {"--zip-left", "zipleft", "ZIP on the left side"},
    {"--zip-right", "zipright", "ZIP on the right side"},
    {"--state", "state", "state"},
};
// Also the index of the geometry in a result row, because the query puts it right after these
// columns.
constexpr int kNumColumns = sizeof kColumns / sizeof kColumns[0];

const char* kUsage =
    "usage: viabuild --table [SCHEMA.]TABLE --output FILE [options]\n"
    "Writes a street-network data file from a table of street segments (a line geometry per row).\n"
    "Connection: --dbname, --host, --port, --user (else libpq's PG* variables; the password from ~/.pgpass or\n"
    "PGPASSWORD, never from the command line).\n"
    "Columns (default name in brackets; an empty name leaves the field empty):\n";

std::string usage() {
  std::string u = kUsage;
  for (const Column& c : kColumns) u += std::string("  ") + c.option + " COLUMN  " + c.help + " [" + c.fallback + "]\n";
  u += "  --geometry COLUMN  the line geometry [shape]\n";
  return u;
}

// Quoting keeps capitals, spaces and quotes in a name: Streets "x" becomes "Streets ""x""". A
// successful result holds at least the two quotes, so an empty string can stand for failure.
std::string quote_ident(PGconn* conn, const std::string& name) {
  char* q = PQescapeIdentifier(conn, name.c_str(), name.size());
  if (q == nullptr) return "";
  std::string out = q;
  PQfreemem(q);
  return out;
}

// "schema.table" or "table", each part an identifier.
std::string quote_table(PGconn* conn, const std::string& name) {
  // Only the first dot splits, so a.b.c means table b.c in schema a.
  size_t dot = name.find('.');
  if (dot == std::string::npos) return quote_ident(conn, name);
  std::string a = quote_ident(conn, name.substr(0, dot)), b = quote_ident(conn, name.substr(dot + 1));
  return a.empty() || b.empty() ? "" : a + "." + b;
}

// "LINESTRING(x y,x y,...)" into millionths of a degree; false for anything else.
bool parse_line(const char* wkt, std::vector<EdgeIntPoint>* pts, std::string* why) {
  const char* p = std::strchr(wkt, '(');
  if (std::strncmp(wkt, "LINESTRING", 10) != 0 || p == nullptr) {
    *why = std::string("not a line: ") + std::string(wkt).substr(0, 40);
    return false;
  }
  ++p;
  while (*p != '\0' && *p != ')') {
    char* end = nullptr;
    double x = std::strtod(p, &end);
    // Leaving the loop here keeps p off the ')', which the check after the loop reports as
    // unreadable text.
    if (end == p) break;
    p = end;
    double y = std::strtod(p, &end);
    if (end == p) break;
    p = end;
    while (*p == ' ') ++p;
    // Z and M values, when the geometry has them, are not kept.
    while (*p != '\0' && *p != ',' && *p != ')') {
      std::strtod(p, &end);
      // Without this break, text that is not a number would keep p in place and the loop would not
      // end.
      if (end == p) break;
      p = end;
      while (*p == ' ') ++p;
    }
    // strtod also accepts nan and inf, hence isfinite. The limits keep the scaled values within
    // 180000000, well inside int32_t.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 180 || std::fabs(y) > 90) {
      *why = "a point outside the range of degrees";
      return false;
    }
    // Rounds instead of truncating, so a product just below a whole number does not lose a unit:
    // -89.65 becomes -89650000.
    pts->push_back({static_cast<int32_t>(std::lround(x * 1e6)), static_cast<int32_t>(std::lround(y * 1e6))});
    if (*p == ',') ++p;
  }
  if (*p != ')') {
    *why = "unreadable line text";
    return false;
  }
  return true;
}

// NULL or empty text counts as 0 and succeeds. Other text is read as a double and must be whole
// and within lo to hi: 12.0 passes as 12, while 12.5, 12a and nan fail.
bool to_int(const char* text, long lo, long hi, long* out) {
  if (text == nullptr || text[0] == '\0') {
    *out = 0;
    return true;
  }
  // strtod sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text, &end);
  while (end != nullptr && *end == ' ') ++end;
  if (errno != 0 || end == text || *end != '\0' || d != std::floor(d) || d < lo || d > hi) return false;
  *out = static_cast<long>(d);
  return true;
}

}  // namespace

int run(int argc, char** argv, std::string* err) {
  std::map<std::string, std::string> opt;
  // Seeding the defaults also makes opt the list of known column options, which the opt.count test
  // below relies on.
  for (const Column& c : kColumns) opt[c.option] = c.fallback;
  opt["--geometry"] = "shape";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      *err += usage();
      return 0;
    }
    bool known = opt.count(a) != 0 || a == "--table" || a == "--output" || a == "--dbname" || a == "--host" ||
                 a == "--port" || a == "--user";
    if (!known || i + 1 >= argc) {
      *err += (known ? "missing value of " : "unknown option ") + a + "\n" + usage();
      return 2;
    }
    opt[a] = argv[++i];
  }
  // operator[] creates an empty entry for an option not given, so a missing option and an empty
  // one are refused alike.
  if (opt["--table"].empty() || opt["--output"].empty() || opt["--geometry"].empty()) {
    *err += "--table, --output and --geometry are needed\n" + usage();
    return 2;
  }
  std::vector<const char*> keys, values;
  for (const char* k : {"dbname", "host", "port", "user"}) {
    auto it = opt.find(std::string("--") + k);
    if (it != opt.end() && !it->second.empty()) {
      keys.push_back(k);
      values.push_back(it->second.c_str());
    }
  }
  // libpq finds the end of both arrays by the null entry. The values point into opt's strings,
  // which must stay unchanged until the connection is made.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    *err += std::string("cannot connect: ") + PQerrorMessage(conn);
    // A failed connection still has to be released with PQfinish, and only after its message has
    // been copied.
    PQfinish(conn);
    return 1;
  }
  std::string select;
  for (const Column& c : kColumns) {
    const std::string& name = opt[c.option];
    std::string q = name.empty() ? "" : quote_ident(conn, name);
    if (!name.empty() && q.empty()) {
      *err += std::string("bad column name for ") + c.option + "\n";
      PQfinish(conn);
      return 2;
    }
    // The alias lets the outer query name a column whatever it is called in the table; the text
    // cast lets integer and text columns be read the same way. An option set to empty selects
    // NULL, which is later read as an empty string or 0.
    select += (name.empty() ? std::string("NULL") : q + "::text") + " AS c" + std::to_string(&c - kColumns) + ", ";
  }
  std::string geom = quote_ident(conn, opt["--geometry"]), table = quote_table(conn, opt["--table"]);
  if (geom.empty() || table.empty()) {
    *err += "bad table or geometry name\n";
    PQfinish(conn);
    return 2;
  }
  // One row per part of a multi-part line; parts in another coordinate system come back in degrees.
  std::string outer;
  for (int k = 0; k < kNumColumns; ++k) outer += "c" + std::to_string(k) + ", ";
  // ST_Dump yields a row per part, so a row with a two-part line gives two segments with the same
  // attributes. SRID 0 has no known system to transform from and is taken as degrees already.
  std::string sql = "SELECT " + outer +
                    "ST_AsText(CASE WHEN ST_SRID(part) IN (0, 4326) THEN part ELSE ST_Transform(part, 4326) END) "
                    "FROM (SELECT " + select + "(ST_Dump(" + geom + ")).geom AS part FROM " + table + " WHERE " +
                    geom + " IS NOT NULL) AS parts ORDER BY 1";
  PGresult* res = PQexec(conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    *err += std::string("cannot read the table: ") + PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    return 1;
  }
  // The temporary file sits beside the output so that the rename stays within one file system; the
  // process id keeps simultaneous runs apart.
  const std::string output = opt["--output"], temp = output + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    *err += "cannot create " + temp + ": " + std::strerror(errno) + "\n";
    PQclear(res);
    PQfinish(conn);
    return 1;
  }
  int rc = VIA_write_header(f, 4326) == 0 ? 0 : 1;
  int rows = PQntuples(res);
  for (int r = 0; rc == 0 && r < rows; ++r) {
    // The returned pointers belong to res, so PQclear has to wait until the last segment is
    // written.
    auto val = [&](int c) { return PQgetisnull(res, r, c) ? "" : PQgetvalue(res, r, c); };
    long n[5], zl = 0, zr = 0;
    std::string why;
    bool ok = to_int(val(0), 0, INT32_MAX, &n[0]);
    // Stops at the first bad value. The entries of n after it stay unset, and nothing reads them
    // because ok is false.
    for (int k = 1; ok && k < 5; ++k) ok = to_int(val(k), 0, INT32_MAX, &n[k]);
    ok = ok && to_int(val(12), 0, 99999, &zl) && to_int(val(13), 0, 99999, &zr);
    if (!ok) why = "a feature id, address number or ZIP that is not a whole number in range";
    std::vector<EdgeIntPoint> pts;
    if (ok) ok = parse_line(val(kNumColumns), &pts, &why);
    if (ok) {
      // Filled by position, so the order must match ViaSegment's members. The segment borrows the
      // strings of res and the points of pts, and both outlive the write call.
      ViaSegment s{n[0],   static_cast<int32_t>(n[1]), static_cast<int32_t>(n[2]), static_cast<int32_t>(n[3]),
                   static_cast<int32_t>(n[4]), val(5), val(6), val(7), val(8), val(9), val(10), val(11),
                   static_cast<int32_t>(zl), static_cast<int32_t>(zr), val(14),
                   static_cast<int32_t>(pts.size()), pts.data()};
      char message[VIA_MESSAGE_SIZE];
      if (VIA_write_segment(f, &s, message) != 0) {
        ok = false;
        why = message;
      }
    }
    if (!ok) {
      *err += "row with id \"" + std::string(val(0)) + "\": " + why + "\n";
      // Ends the loop through its condition, so the first refused row stops the run and control
      // still reaches the cleanup below.
      rc = 1;
    }
  }
  PQclear(res);
  PQfinish(conn);
  // fclose flushes buffered data, so a full disk may show only here; it must come before the
  // rename. It stands first in the condition so that the file is closed even after an earlier
  // failure.
  if (std::fclose(f) != 0 && rc == 0) {
    *err += "cannot write " + temp + "\n";
    rc = 1;
  }
  if (rc == 0 && std::rename(temp.c_str(), output.c_str()) != 0) {
    *err += "cannot rename to " + output + ": " + std::strerror(errno) + "\n";
    rc = 1;
  }
  // Every failure since the file was opened ends here, and the partial file is removed. An output
  // file from an earlier run stays as it was.
  if (rc != 0) {
    std::remove(temp.c_str());
    *err += "nothing written to " + output + "\n";
    return 1;
  }
  *err += std::to_string(rows) + " segments written to " + output + "\n";
  return 0;
}

}  // namespace viabuild
