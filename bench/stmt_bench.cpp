// stmt_bench.cpp: the statement layer beside raw libpq on the same cluster, as ratios of medians
// (libpq time / layer time, higher is better): a 200,000-row fetch (streamed and whole), a 200,000-row
// array insert against binary COPY (its values plain markers, and expressions over them), and a 10 MiB bytea
// written and read (large-object record, get_data).
//   stmt_bench <database> [repetitions]
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cli_record.h"
#include "core/connect.h"
#include "core/large_objects.h"
#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "bench_support.h"
#include "tze/tze_errors.h"

namespace {

using namespace bench;

const int kRows = bench_size::pick(200000, 500);  // rows fetched and inserted
constexpr int kFetchArray = 1000;    // rows per fetch
constexpr int kInsertBatch = 10000;  // rows per parameter array
constexpr int kNameUnits = 41;       // varchar(40) in UTF-16 units, terminator included
constexpr int kWkbBytes = 21;        // a 2-D point as WKB
constexpr int kPointStride = 32;
constexpr int kPayloadBytes = 100;
constexpr int kPayloadStride = 104;
const size_t kBlobBytes = size_t(bench_size::pick(10 << 20, 64 << 10));

constexpr char kFetchSql[] = "SELECT id, name, ST_AsBinary(pt), payload FROM stmt_bench.src";
constexpr char16_t kFetchSql16[] = u"SELECT id, name, ST_AsBinary(pt), payload FROM stmt_bench.src";

// UTF-16 to UTF-8, appended.
void append_utf8(const char16_t* s, int units, std::string* out) {
  for (int i = 0; i < units; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      *out += char(c);
      continue;
    }
    static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
    int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    *out += char(kLead[extra] | c >> (6 * extra));
    for (int k = extra - 1; k >= 0; --k) *out += char(0x80 | (c >> (6 * k) & 0x3F));
  }
}

// Rows of the benchmark's shape in column-wise arrays with an indicator array per column: the bound
// buffers of a fetch's row array or of an insert's parameter array.
struct Columns {
  explicit Columns(int n)
      : id(n), name(size_t(n) * kNameUnits), pt(size_t(n) * kPointStride), payload(size_t(n) * kPayloadStride),
        id_ind(n), name_ind(n), pt_ind(n), payload_ind(n) {}
  std::vector<SQLINTEGER> id;
  std::vector<char16_t> name;
  std::vector<unsigned char> pt, payload;
  std::vector<SQLLEN> id_ind, name_ind, pt_ind, payload_ind;
};

// Rows 1..n as the source table holds them (see setup).
void fill(Columns* c, int n) {
  for (int r = 0; r < n; ++r) {
    int g = r + 1;
    c->id[r] = g;
    c->id_ind[r] = sizeof(SQLINTEGER);
    std::string name = "feature " + std::to_string(g);
    c->name_ind[r] = 2 * SQLLEN(to_utf16(name.data(), int(name.size()), &c->name[size_t(r) * kNameUnits], kNameUnits));
    unsigned char* p = &c->pt[size_t(r) * kPointStride];
    const uint32_t type = 1;
    const double xy[2] = {double(g % 1000), double(g / 1000)};
    p[0] = 1;  // little-endian WKB (as on the machines this runs on)
    std::memcpy(p + 1, &type, 4);
    std::memcpy(p + 5, xy, 16);
    c->pt_ind[r] = kWkbBytes;
    std::memset(&c->payload[size_t(r) * kPayloadStride], g % 256, kPayloadBytes);
    c->payload_ind[r] = kPayloadBytes;
  }
}

// An order-free checksum of rows [0, n): both sides of a case must deliver the same.
uint64_t fold(const Columns& c, int n) {
  uint64_t h = 0;
  for (int r = 0; r < n; ++r) {
    h += uint64_t(c.id[r]) + uint64_t(c.name_ind[r]) + uint64_t(c.pt_ind[r]) + uint64_t(c.payload_ind[r]);
    if (c.name_ind[r] > 0) h += c.name[size_t(r) * kNameUnits + c.name_ind[r] / 2 - 1];
    if (c.pt_ind[r] > 0) h += c.pt[size_t(r) * kPointStride + kWkbBytes - 1];
    if (c.payload_ind[r] > 0) h += c.payload[size_t(r) * kPayloadStride + kPayloadBytes - 1];
  }
  return h;
}

// The length and every 4096th byte of a large value.
uint64_t sample(const char* p, size_t n) {
  uint64_t h = n;
  for (size_t i = 0; i < n; i += 4096) h = h * 31 + static_cast<unsigned char>(p[i]);
  return h;
}

// ---- libpq ----

uint64_t pq_fetch(PGconn* pg) {
  Columns c(kFetchArray);
  PgResult result =
      pq_check(pg, PQexecParams(pg, kFetchSql, 0, nullptr, nullptr, nullptr, nullptr, 1), PGRES_TUPLES_OK);
  PGresult* res = result.get();
  auto bytes = [&](int row, int col, unsigned char* dst, int cap, SQLLEN* ind) {
    int len = PQgetlength(res, row, col);
    *ind = PQgetisnull(res, row, col) ? SQL_NULL_DATA : len;
    std::memcpy(dst, PQgetvalue(res, row, col), std::min(len, cap));
  };
  const int n = PQntuples(res);
  uint64_t h = 0;
  for (int row = 0; row < n; ++row) {
    int r = row % kFetchArray;
    uint32_t id;
    std::memcpy(&id, PQgetvalue(res, row, 0), 4);
    c.id[r] = SQLINTEGER(ntohl(id));
    c.id_ind[r] = PQgetisnull(res, row, 0) ? SQL_NULL_DATA : sizeof(SQLINTEGER);
    c.name_ind[r] = PQgetisnull(res, row, 1) ? SQL_NULL_DATA
                                             : 2 * SQLLEN(to_utf16(PQgetvalue(res, row, 1), PQgetlength(res, row, 1),
                                                                   &c.name[size_t(r) * kNameUnits], kNameUnits));
    bytes(row, 2, &c.pt[size_t(r) * kPointStride], kPointStride, &c.pt_ind[r]);
    bytes(row, 3, &c.payload[size_t(r) * kPayloadStride], kPayloadStride, &c.payload_ind[r]);
    if (r == kFetchArray - 1 || row == n - 1) h += fold(c, r + 1);
  }
  return h;
}

// COPY … FROM STDIN (FORMAT binary) of the rows, sent in pieces of one insert batch.
uint64_t pq_copy(PGconn* pg, const Columns& rows) {
  PqBinaryCopy copy(pg, "COPY stmt_bench.dst FROM STDIN (FORMAT binary)");
  for (int r = 0; r < kRows; ++r) {
    copy.put16(4);
    copy.put32(4);
    copy.put32(uint32_t(rows.id[r]));
    size_t at = copy.buf.size();
    copy.put32(0);
    append_utf8(&rows.name[size_t(r) * kNameUnits], int(rows.name_ind[r] / 2), &copy.buf);
    uint32_t len = htonl(uint32_t(copy.buf.size() - at - 4));
    std::memcpy(&copy.buf[at], &len, 4);
    copy.field(&rows.pt[size_t(r) * kPointStride], rows.pt_ind[r]);
    copy.field(&rows.payload[size_t(r) * kPayloadStride], rows.payload_ind[r]);
    if ((r + 1) % kInsertBatch == 0) copy.send();
  }
  copy.finish();
  return 0;
}

uint64_t pq_blob_write(PGconn* pg, const std::string& blob) {
  const Oid types[] = {17};
  const char* values[] = {blob.data()};
  const int lengths[] = {int(blob.size())}, formats[] = {1};
  pq_check(pg, PQexecParams(pg, "INSERT INTO stmt_bench.blob_in VALUES (1, $1)", 1, types, values, lengths, formats, 1),
           PGRES_COMMAND_OK);
  return 0;
}

uint64_t pq_blob_read(PGconn* pg) {
  PgResult r = pq_check(pg, PQexecParams(pg, "SELECT v FROM stmt_bench.blob WHERE id = 1", 0, nullptr, nullptr,
                                         nullptr, nullptr, 1),
                        PGRES_TUPLES_OK);
  size_t n = size_t(PQgetlength(r.get(), 0, 0));
  std::unique_ptr<char[]> data(new char[n + 1]);  // as the large-object record keeps it: copied, terminated
  std::memcpy(data.get(), PQgetvalue(r.get(), 0, 0), n);
  data[n] = 0;
  return sample(data.get(), n);
}

// ---- the layer ----

// A prepared statement record, freed on every path.
struct Stmt {
  Stmt(_DB_InstanceRecord* conn, const char16_t* sql) {
    db_cli_init(conn, &rec);
    ok(db_cli_prepare_stmt(&rec, sql), "prepare");
  }
  ~Stmt() { db_cli_free(&rec); }
  void ok(int status, const char* what) {
    if (status != 0) fail(std::string("layer ") + what + ": " + std::to_string(status) + " " + narrow(rec.message));
  }
  void attr(SQLINTEGER attr, SQLULEN value) {
    if (!SQL_SUCCEEDED(db_stmt_set_attr(rec.hstmt, attr, value))) fail("layer set attribute " + std::to_string(attr));
  }
  _DB_CliRecord rec;
};

uint64_t layer_fetch(Layer& layer, bool whole_result) {
  Columns c(kFetchArray);
  Stmt s(layer.conn, kFetchSql16);
  if (whole_result) s.attr(DB_ATTR_WHOLE_RESULT, 1);
  s.ok(db_cli_define_by_pos(&s.rec, SQL_C_SLONG, c.id.data(), 0, c.id_ind.data()), "define");
  s.ok(db_cli_define_by_pos(&s.rec, SQL_C_WCHAR, c.name.data(), kNameUnits * 2, c.name_ind.data()), "define");
  s.ok(db_cli_define_by_pos(&s.rec, SQL_C_BINARY, c.pt.data(), kPointStride, c.pt_ind.data()), "define");
  s.ok(db_cli_define_by_pos(&s.rec, SQL_C_BINARY, c.payload.data(), kPayloadStride, c.payload_ind.data()), "define");
  s.ok(db_cli_execute_stmt(&s.rec, kFetchArray), "execute");
  uint64_t h = 0;
  int status;
  while ((status = db_cli_fetch(&s.rec)) == 0) h += fold(c, db_cli_get_num_rows(&s.rec));
  if (status != TZE_FINISHED) s.ok(status, "fetch");
  layer.commit();
  return h;
}

// The rows through an INSERT's parameter arrays: plain markers (COPY straight into the table), or expressions
// over them (COPY into a temporary table and one INSERT … SELECT of the expressions).
constexpr char16_t kInsertSql[] = u"INSERT INTO stmt_bench.dst VALUES (?, ?, ?, ?)";
constexpr char16_t kInsertExprSql[] = u"INSERT INTO stmt_bench.dst VALUES (? + 0, lower(?), substr(?, 1), ?)";

// `batch` rows per array; with `commit_each`, each array is committed on its own (a load under an autocommit
// interval).
uint64_t layer_insert(Layer& layer, Columns& rows, const char16_t* sql, int batch = kInsertBatch,
                      bool commit_each = false) {
  Stmt s(layer.conn, sql);
  for (int first = 0; first < kRows; first += batch) {
    db_cli_reset_bind_params(&s.rec);
    s.ok(db_cli_bind_by_pos(&s.rec, SQL_C_SLONG, SQL_INTEGER, 0, &rows.id[first], 0, &rows.id_ind[first]), "bind");
    s.ok(db_cli_bind_by_pos(&s.rec, SQL_C_WCHAR, SQL_WVARCHAR, 40, &rows.name[size_t(first) * kNameUnits],
                            kNameUnits, &rows.name_ind[first]),
         "bind");
    s.ok(db_cli_bind_by_pos(&s.rec, SQL_C_BINARY, SQL_VARBINARY, kWkbBytes, &rows.pt[size_t(first) * kPointStride],
                            kPointStride, &rows.pt_ind[first]),
         "bind");
    s.ok(db_cli_bind_by_pos(&s.rec, SQL_C_BINARY, SQL_VARBINARY, kPayloadBytes,
                            &rows.payload[size_t(first) * kPayloadStride], kPayloadStride, &rows.payload_ind[first]),
         "bind");
    s.attr(SQL_ATTR_PARAMSET_SIZE, SQLULEN(std::min(batch, kRows - first)));
    s.ok(db_cli_execute_stmt(&s.rec, 1), "execute");
    if (commit_each) layer.commit();
  }
  layer.commit();
  return 0;
}

uint64_t layer_blob_write(Layer& layer, std::string& blob) {
  Stmt s(layer.conn, u"INSERT INTO stmt_bench.blob_in VALUES (1, ?)");
  SQLLEN len = SQLLEN(blob.size());
  s.ok(db_cli_bind_by_pos(&s.rec, SQL_C_BINARY, SQL_LONGVARBINARY, SQLULEN(len), blob.data(), len, &len), "bind");
  s.ok(db_cli_execute_stmt(&s.rec, 1), "execute");
  layer.commit();
  return 0;
}

// Read as a stream reads a large-object column: the value taken whole into the large-object record.
uint64_t layer_blob_read(Layer& layer) {
  Stmt s(layer.conn, u"SELECT v FROM stmt_bench.blob WHERE id = 1");
  s.ok(db_cli_execute_stmt(&s.rec, 1), "execute");
  s.ok(db_cli_fetch(&s.rec), "fetch");
  auto* lo = static_cast<_DB_CliLoRecord*>(std::calloc(1, sizeof(_DB_CliLoRecord)));
  int status = db_cli_lo_allocate(layer.conn, lo, DB_LO_READ);
  if (status == 0 || status == 1) status = db_cli_lo_get_value(lo, &s.rec, 1);
  if (status == 0 || status == 1) status = db_cli_lo_create(lo, DB_LO_READ);
  uint64_t h = status == 0 || status == 1 ? sample(lo->data, size_t(lo->object_size)) : 0;
  std::string message = narrow(lo->stmt.message);
  db_cli_lo_free(lo, 1);
  if (status != 0 && status != 1) fail("layer large object: " + std::to_string(status) + " " + message);
  layer.commit();
  return h;
}

// Read through the statement alone: the value's length, then the value into a buffer of that size.
uint64_t layer_blob_get_data(Layer& layer) {
  Stmt s(layer.conn, u"SELECT v FROM stmt_bench.blob WHERE id = 1");
  s.ok(db_cli_execute_stmt(&s.rec, 1), "execute");
  s.ok(db_cli_fetch(&s.rec), "fetch");
  SQLLEN n = 0;
  int status = db_cli_get_data(&s.rec, 1, SQL_C_BINARY, nullptr, 0, &n);
  if (status != 0 && status != 1) s.ok(status, "get data");
  std::unique_ptr<char[]> data(new char[size_t(n) + 1]);
  SQLLEN got = 0;
  status = db_cli_get_data(&s.rec, 1, SQL_C_BINARY, data.get(), n + 1, &got);
  if (status != 0 && status != 1) s.ok(status, "get data");
  layer.commit();
  return sample(data.get(), size_t(n));
}

// ---- timing ----

// The benchmark's own schema: the source of the fetches, the target of the inserts, the large value to
// read and the table it is written to.
void setup(PGconn* pg, const std::string& blob) {
  pq_exec(pg, "DROP SCHEMA IF EXISTS stmt_bench CASCADE");
  pq_exec(pg, "CREATE SCHEMA stmt_bench");
  pq_exec(pg, "CREATE TABLE stmt_bench.src (id integer, name varchar(40), pt geometry(Point), payload bytea)");
  pq_exec(pg, ("INSERT INTO stmt_bench.src SELECT g, 'feature ' || g, ST_MakePoint(g % 1000, g / 1000), "
               "decode(repeat(lpad(to_hex(g % 256), 2, '0'), 100), 'hex') FROM generate_series(1, " +
               std::to_string(kRows) + ") g").c_str());
  pq_exec(pg, "VACUUM ANALYZE stmt_bench.src");
  pq_exec(pg, "CREATE TABLE stmt_bench.dst (id integer, name varchar(40), pt bytea, payload bytea)");
  pq_exec(pg, "CREATE TABLE stmt_bench.blob (id integer, v bytea)");
  pq_exec(pg, "CREATE TABLE stmt_bench.blob_in (id integer, v bytea)");
  const Oid types[] = {17};
  const char* values[] = {blob.data()};
  const int lengths[] = {int(blob.size())}, formats[] = {1};
  pq_check(pg, PQexecParams(pg, "INSERT INTO stmt_bench.blob VALUES (1, $1)", 1, types, values, lengths, formats, 0),
           PGRES_COMMAND_OK);
}

}  // namespace

int main(int argc, char** argv) {
  std::string database;
  int reps = 0;
  if (!start(argc, argv, "stmt_bench", &database, &reps)) return 2;
  try {
    std::string blob(kBlobBytes, '\0');  // incompressible, as stored geometry and rasters mostly are
    uint64_t x = 88172645463325252ull;
    for (char& b : blob) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = char(x >> 24);
    }
    Columns rows(kRows);
    fill(&rows, kRows);

    PgConn pg = pq_connect(database);
    setup(pg.get(), blob);
    PGconn* ref = pg.get();
    {
      Layer layer(database);
      const char* dst_sum =
          "SELECT count(*), sum(id), sum(octet_length(name)), sum(get_byte(pt, 20)), sum(get_byte(payload, 99)) "
          "FROM stmt_bench.dst";
      const Case cases[] = {
          {"fetch 200000 rows", 0.6, nullptr, [&] { return layer_fetch(layer, false); }, [&] { return pq_fetch(ref); },
           nullptr},
          {"fetch 200000, whole result", 0.6, nullptr, [&] { return layer_fetch(layer, true); },
           [&] { return pq_fetch(ref); }, nullptr},
          {"insert 200000 rows", 0.5, [&] { pq_exec(ref, "TRUNCATE stmt_bench.dst"); },
           [&] { return layer_insert(layer, rows, kInsertSql); }, [&] { return pq_copy(ref, rows); },
           [&] { return pq_row(ref, dst_sum); }},
          {"insert 200000 rows, values as expressions", 0.5, [&] { pq_exec(ref, "TRUNCATE stmt_bench.dst"); },
           [&] { return layer_insert(layer, rows, kInsertExprSql); }, [&] { return pq_copy(ref, rows); },
           [&] { return pq_row(ref, dst_sum); }},
          {"insert 200000 rows as expressions, 1000 per commit", 0.5, [&] { pq_exec(ref, "TRUNCATE stmt_bench.dst"); },
           [&] { return layer_insert(layer, rows, kInsertExprSql, 1000, true); }, [&] { return pq_copy(ref, rows); },
           [&] { return pq_row(ref, dst_sum); }},
          {"write 10 MiB bytea", 0.8, [&] { pq_exec(ref, "TRUNCATE stmt_bench.blob_in"); },
           [&] { return layer_blob_write(layer, blob); }, [&] { return pq_blob_write(ref, blob); },
           [&] { return pq_row(ref, "SELECT length(v), md5(v) FROM stmt_bench.blob_in"); }},
          {"read 10 MiB bytea", 0.8, nullptr, [&] { return layer_blob_read(layer); }, [&] { return pq_blob_read(ref); },
           nullptr},
          {"read 10 MiB, get_data", 0.8, nullptr, [&] { return layer_blob_get_data(layer); },
           [&] { return pq_blob_read(ref); }, nullptr},
      };
      std::printf("stmt_bench: medians of %d runs after a warm-up; ratio = libpq time / layer time\n", reps);
      for (const Case& c : cases) measure(c, reps, ref);
    }
    pq_exec(ref, "DROP SCHEMA stmt_bench CASCADE");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stmt_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
