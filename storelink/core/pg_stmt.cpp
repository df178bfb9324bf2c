// pg_stmt.cpp: a statement of the layer over libpq: its text ("?" markers), bindings, execution (one row,
// pipelined parameter arrays, COPY for INSERT arrays), results read whole or, for queries, row by row as the
// server sends them (read ahead into the statement when the connection is needed meanwhile), delivery into
// bound column arrays, piecewise reads and describe.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "pg_codec.h"
#include "pg_internal.h"

// Reads the rest of a stream's rows and its end off the connection: into the statement's storage (keep), or
// discarded (its result is dropped, or its transaction ends).
void db_pg_finish_stream(DB_PgStmt* st, bool keep);
// Reads a deferred COPY's result into its statement (deferred_rc), once.
void db_pg_finish_deferred(DB_PgStmt* st);

namespace {

// Rows of a stream read ahead of their reader: kept in memory up to this size, then in a temporary file, so
// that a session reading a large table while it writes another does not grow without bound. They are given
// back in blocks of up to kMaxBlock rows and kBlockBytes.
constexpr size_t kStoredInMemory = 64u << 20;
constexpr int kMaxBlock = 65536;
constexpr size_t kBlockBytes = 1024u << 10;
// Rows of a closed query read and discarded before it is cancelled: whichever bound comes first.
constexpr size_t kDiscardBytes = 1u << 20;
constexpr std::chrono::milliseconds kDiscardTime{20};
constexpr SQLULEN kCopyRows = 32;         // parameter arrays of an INSERT from this size go through COPY
// An INSERT … SELECT over arrays goes in statements of at most this many rows: the server's time per row grows
// with the arrays' length (20 arrays of 10,000 rows took 3-6 times as long as 200 of 1,000).
constexpr SQLULEN kInsertSelectSlice = 1000;
constexpr size_t kCopyChunk = 1u << 20;

bool is_char_c(SQLSMALLINT c) { return c == SQL_C_CHAR || c == SQL_C_WCHAR; }
bool is_var_c(SQLSMALLINT c) { return is_char_c(c) || c == SQL_C_BINARY || c == SQL_C_DEFAULT; }

// Size of one element of a fixed-size C type.
SQLLEN fixed_size(SQLSMALLINT c) {
  switch (c) {
    case SQL_C_SLONG: case SQL_C_LONG: case SQL_C_ULONG: case SQL_C_FLOAT: return 4;
    case SQL_C_SHORT: case SQL_C_SSHORT: case SQL_C_USHORT: return 2;
    case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_DOUBLE: return 8;
    case SQL_C_BIT: case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_UTINYINT: return 1;
    case SQL_C_DATE: case SQL_C_TYPE_DATE: return SQLLEN(sizeof(SQL_DATE_STRUCT));
    case SQL_C_TIME: case SQL_C_TYPE_TIME: return SQLLEN(sizeof(SQL_TIME_STRUCT));
    case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP: return SQLLEN(sizeof(SQL_TIMESTAMP_STRUCT));
    default: return 0;
  }
}

SQLLEN stride_of(SQLSMALLINT c, SQLLEN buflen) { return is_var_c(c) ? buflen : fixed_size(c); }

void own_diag(DB_PgStmt* st) {
  st->diag.kind = st->cls.kind;
  std::copy_n(st->cls.target, 64, st->diag.target);
  st->has_diag = true;
}

void set_diag(DB_PgStmt* st, const char* state, const std::string& message) {
  db_pg_diag_set(&st->diag, state, message);
  own_diag(st);
}

SQLRETURN fail(DB_PgStmt* st, const char* state, const std::string& message) {
  set_diag(st, state, message);
  return SQL_ERROR;
}

// fail and set_diag with a fixed message, out of line: the calls made for every row and field build no string
// unless they fail.
[[gnu::cold, gnu::noinline]] SQLRETURN fail_with(DB_PgStmt* st, const char* state, const char* message) {
  return fail(st, state, message);
}

[[gnu::cold, gnu::noinline]] void note_with(DB_PgStmt* st, const char* state, const char* message) {
  set_diag(st, state, message);
}

SQLRETURN fail_flight(DB_PgStmt* st) {
  own_diag(st);
  return SQL_ERROR;
}

std::string_view failure_state(const PgFlight& f) {
  const char* s = f.failure() != nullptr ? PQresultErrorField(f.failure(), PG_DIAG_SQLSTATE) : nullptr;
  return s != nullptr ? std::string_view(s) : std::string_view();
}

bool failure_says(const PgFlight& f, const char* words) {
  const char* m = f.failure() != nullptr ? PQresultErrorField(f.failure(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return m != nullptr && std::strstr(m, words) != nullptr;
}

// ---- The text ----

bool word_char(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c >= 0x80;
}

// "{call f(?, ?)}" (the call escape) -> "SELECT * FROM f(?, ?)"; anything else unchanged.
std::u16string_view unescape_call(std::u16string_view s, bool* is_call) {
  *is_call = false;
  size_t a = s.find_first_not_of(u" \t\r\n");
  size_t b = s.find_last_not_of(u" \t\r\n;");
  if (a == std::u16string_view::npos || s[a] != u'{' || s[b] != u'}') return s;
  std::u16string_view in = s.substr(a + 1, b - a - 1);
  size_t p = in.find_first_not_of(u" \t\r\n");
  if (p == std::u16string_view::npos || in.size() < p + 5) return s;
  std::u16string_view kw = in.substr(p, 4);
  bool call = (kw[0] | 0x20) == u'c' && (kw[1] | 0x20) == u'a' && (kw[2] | 0x20) == u'l' && (kw[3] | 0x20) == u'l' &&
              !word_char(in[p + 4]);
  if (!call) return s;
  *is_call = true;
  return in.substr(p + 4);
}

// UTF-16 SQL with "?" markers -> UTF-8 with $1, $2 …; quoted text, quoted names, comments and dollar-quoted
// bodies are copied as they are. With `masked`, also the same text with every ASCII character of quoted text,
// comments and dollar-quoted bodies made a space, and the parentheses and dollar signs of quoted names (same
// length byte for byte): where the statement's own structure (parentheses, words, markers) can be read without
// meeting a literal. A whole statement's call escape is undone; a piece's (not `whole`) is left. Returns the
// number of markers.
int convert_sql(const char16_t* sql, std::string* out, std::string* masked = nullptr, bool whole = true) {
  bool is_call = false;
  std::u16string_view s = whole ? unescape_call(sql, &is_call) : std::u16string_view(sql);
  std::u16string text, mask;
  text.reserve(s.size() + 16);
  if (is_call) text = u"SELECT * FROM ";
  if (masked != nullptr) mask = text;
  int markers = 0;
  size_t i = 0, n = s.size();
  enum Mask { kNone, kLiteral, kName };
  auto copy_to = [&](size_t end, Mask how = kNone) {
    text.append(s.substr(i, end - i));
    if (masked != nullptr)
      for (size_t k = i; k < end; ++k) {
        const char16_t c = s[k];
        const bool blank = how == kLiteral ? c < 0x80 : how == kName && (c == u'(' || c == u')' || c == u'$');
        mask += blank ? u' ' : c;
      }
    i = end;
  };
  while (i < n) {
    char16_t c = s[i];
    if (c == u'?') {
      std::string m = "$" + std::to_string(++markers);
      text.append(m.begin(), m.end());
      if (masked != nullptr) mask.append(m.begin(), m.end());
      ++i;
    } else if (c == u'\'' ) {
      bool escapes = i > 0 && (s[i - 1] == u'E' || s[i - 1] == u'e') && (i < 2 || !word_char(s[i - 2]));
      size_t j = i + 1;
      while (j < n) {
        if (escapes && s[j] == u'\\') j += 2;
        else if (s[j] == u'\'' && j + 1 < n && s[j + 1] == u'\'') j += 2;
        else if (s[j] == u'\'') break;
        else ++j;
      }
      copy_to(std::min(j + 1, n), kLiteral);
    } else if (c == u'"') {
      size_t j = i + 1;
      while (j < n && !(s[j] == u'"' && (j + 1 >= n || s[j + 1] != u'"'))) j += s[j] == u'"' ? 2 : 1;
      copy_to(std::min(j + 1, n), kName);
    } else if (c == u'-' && i + 1 < n && s[i + 1] == u'-') {
      size_t j = s.find(u'\n', i);
      copy_to(j == std::u16string_view::npos ? n : j, kLiteral);
    } else if (c == u'/' && i + 1 < n && s[i + 1] == u'*') {
      size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (s.substr(j, 2) == u"/*") ++depth, j += 2;
        else if (s.substr(j, 2) == u"*/") --depth, j += 2;
        else ++j;
      }
      copy_to(j, kLiteral);
    } else if (c == u'$' && (i == 0 || !word_char(s[i - 1])) && i + 1 < n && !(s[i + 1] >= u'0' && s[i + 1] <= u'9')) {
      size_t j = i + 1;
      while (j < n && word_char(s[j]) && s[j] < 0x80) ++j;
      if (j < n && s[j] == u'$') {
        std::u16string_view tag = s.substr(i, j - i + 1);
        size_t end = s.find(tag, j + 1);
        copy_to(end == std::u16string_view::npos ? n : end + tag.size(), kLiteral);
      } else {
        copy_to(i + 1);
      }
    } else {
      size_t j = i + 1;
      while (j < n && s[j] != u'?' && s[j] != u'\'' && s[j] != u'"' && s[j] != u'-' && s[j] != u'/' && s[j] != u'$') ++j;
      copy_to(j);
    }
  }
  out->clear();
  pg_utf16_to_utf8(text, out);
  if (masked != nullptr) {
    masked->clear();
    pg_utf16_to_utf8(mask, masked);
  }
  return markers;
}

// The parts of "INSERT INTO t [(a, b)] VALUES (e1, e2)" with one row of values and nothing after it, read from
// the masked text (convert_sql) and taken from the text: the table and its column list, and where the values lie
// ([values_at, values_end) of the text). plain: the values are exactly the markers in order, so COPY takes them
// as they are.
struct InsertShape {
  std::string target;
  size_t values_at = 0, values_end = 0;
  bool plain = false;
};

bool insert_shape_of(const std::string& text, const std::string& sql, int markers, InsertShape* shape) {
  size_t p = 0, n = sql.size();
  auto skip = [&] {
    while (p < n && (sql[p] == ' ' || sql[p] == '\t' || sql[p] == '\n' || sql[p] == '\r')) ++p;
  };
  auto is_word = [&](size_t k) {
    return k < n && (std::isalnum(static_cast<unsigned char>(sql[k])) || sql[k] == '_' ||
                     static_cast<unsigned char>(sql[k]) >= 0x80);
  };
  auto keyword = [&](const char* kw) {
    skip();
    size_t k = std::strlen(kw);
    if (p + k > n) return false;
    for (size_t i = 0; i < k; ++i)
      if ((sql[p + i] | 0x20) != kw[i]) return false;
    if (is_word(p + k)) return false;
    p += k;
    return true;
  };
  // A name, possibly quoted and qualified; returns its text.
  auto name = [&]() -> std::string {
    skip();
    size_t a = p;
    for (;;) {
      if (p < n && sql[p] == '"') {
        for (++p; p < n; ++p)
          if (sql[p] == '"') {
            if (p + 1 < n && sql[p + 1] == '"') ++p;
            else break;
          }
        if (p >= n) return {};
        ++p;
      } else {
        size_t b = p;
        while (is_word(p)) ++p;
        if (p == b) return {};
      }
      if (p < n && sql[p] == '.') ++p;
      else break;
    }
    return text.substr(a, p - a);
  };
  if (markers <= 0 || !keyword("insert") || !keyword("into")) return false;
  std::string target = name();
  if (target.empty()) return false;
  skip();
  if (p < n && sql[p] == '(') {
    size_t close = sql.find(')', p);
    if (close == std::string::npos) return false;
    // Column names: no parentheses or quotes beyond plain quoted names.
    target += " " + text.substr(p, close - p + 1);
    p = close + 1;
  }
  if (!keyword("values")) return false;
  skip();
  if (p >= n || sql[p] != '(') return false;
  const size_t at = ++p;
  // The values' closing parenthesis; a DEFAULT among them has no place in a select list.
  int depth = 1;
  for (; p < n && depth > 0; ++p) {
    if (sql[p] == '(') ++depth;
    else if (sql[p] == ')') --depth;
    else if (!is_word(p - 1) && (sql[p] | 0x20) == 'd' && p + 7 <= n && !is_word(p + 7)) {
      std::string w = sql.substr(p, 7);
      for (char& ch : w) ch = char(ch | 0x20);
      if (w == "default") return false;
    }
  }
  if (depth != 0) return false;
  const size_t end = p - 1;
  skip();
  while (p < n && sql[p] == ';') ++p;
  skip();
  if (p != n) return false;
  // Plain: "$1, $2, …" and nothing else.
  bool plain = true;
  size_t q = at;
  for (int k = 1; k <= markers && plain; ++k) {
    while (q < end && (sql[q] == ' ' || sql[q] == '\t' || sql[q] == '\n' || sql[q] == '\r')) ++q;
    std::string m = "$" + std::to_string(k);
    plain = sql.compare(q, m.size(), m) == 0 && !std::isdigit(static_cast<unsigned char>(q + m.size() < n ? sql[q + m.size()] : 0));
    q += m.size();
    while (plain && q < end && (sql[q] == ' ' || sql[q] == '\t' || sql[q] == '\n' || sql[q] == '\r')) ++q;
    if (plain && k < markers) plain = q < end && sql[q++] == ',';
  }
  plain = plain && q == end;
  shape->target = std::move(target);
  shape->values_at = at;
  shape->values_end = end;
  shape->plain = plain;
  return true;
}

// For such an INSERT whose values are expressions over the markers: the INSERT that reads the markers' values
// from the columns c1, c2 … of rows aliased tze_a ("INSERT INTO t (a, b) SELECT e1, e2 FROM "; the rows'
// source follows). Markers are found in the masked text, so "$1" inside a literal stays as it is.
std::string insert_select_of(const std::string& sql, const std::string& masked, const InsertShape& shape) {
  std::string out = "INSERT INTO " + shape.target + " SELECT ";
  size_t p = shape.values_at;
  while (p < shape.values_end) {
    size_t d = masked.find('$', p);
    if (d == std::string::npos || d >= shape.values_end) break;
    size_t e = d + 1;
    while (e < shape.values_end && std::isdigit(static_cast<unsigned char>(masked[e]))) ++e;
    out.append(sql, p, d - p);
    if (e > d + 1) out += "tze_a.c" + masked.substr(d + 1, e - d - 1);
    else out += '$';
    p = e;
  }
  out.append(sql, p, shape.values_end - p);
  return out + " FROM ";
}

// ---- Parameters ----

// Encodes parameter i of row `row` for a column or parameter of type `oid`: *value and *len describe the
// encoded bytes (in `storage`, or the caller's buffer itself for bytes), *fmt their format; a NULL leaves
// *value null. false with the statement's diagnostics set.
bool encode_value(DB_PgStmt* st, int i, SQLULEN row, Oid oid, std::string* storage, const char** value, int* len,
                  int* fmt) {
  *value = nullptr;
  *len = 0;
  *fmt = 0;
  if (size_t(i) >= st->params.size() || !st->params[size_t(i)].bound) {
    set_diag(st, "07002", "parameter " + std::to_string(i + 1) + " of the statement is not bound");
    return false;
  }
  const PgParamBind& b = st->params[size_t(i)];
  if (b.io == SQL_PARAM_OUTPUT || b.buf == nullptr) return true;  // an output parameter's place takes NULL
  const char* p = static_cast<const char*>(b.buf) + SQLLEN(row) * stride_of(b.c_type, b.buflen);
  SQLLEN ind = b.ind != nullptr ? b.ind[row] : (is_char_c(b.c_type) ? SQL_NTS : b.buflen);
  if (ind == SQL_NULL_DATA) return true;
  SQLLEN n = ind;
  if (b.c_type == SQL_C_CHAR && ind == SQL_NTS) {
    n = SQLLEN(b.buflen > 0 ? strnlen(p, size_t(b.buflen)) : std::strlen(p));
  } else if (b.c_type == SQL_C_WCHAR && ind == SQL_NTS) {
    auto* w = reinterpret_cast<const char16_t*>(p);
    size_t cap = b.buflen > 0 ? size_t(b.buflen) / 2 : SIZE_MAX;
    size_t k = 0;
    while (k < cap && w[k] != 0) ++k;
    n = SQLLEN(k * 2);
  } else if (!is_var_c(b.c_type)) {
    n = fixed_size(b.c_type);
  }
  if (n < 0 || n > SQLLEN(INT32_MAX)) {
    set_diag(st, "HY090", "parameter " + std::to_string(i + 1) + " has an invalid length");
    return false;
  }
  if (b.sql_type == DB_SQL_UDT_VAR && b.c_type == SQL_C_BINARY) {
    // The caller's bytes are the type's binary form: the server's receive function reads them.
    *value = p;
    *len = int(n);
    *fmt = 1;
    return true;
  }
  const char* direct = nullptr;
  const char* state = nullptr;
  if (pg_from_c(b.c_type, p, n, oid, storage, fmt, &direct, &state) != SQL_SUCCESS) {
    set_diag(st, state != nullptr ? state : "07006",
             "parameter " + std::to_string(i + 1) + " cannot be converted to the type the statement needs");
    return false;
  }
  *value = direct != nullptr ? direct : storage->data();
  *len = int(direct != nullptr ? n : SQLLEN(storage->size()));
  return true;
}

// Encodes row `row` of the bound parameters into cmd, with the types their bindings declare.
bool encode_row(DB_PgStmt* st, SQLULEN row, PgCmd* cmd) {
  size_t n = size_t(st->markers);
  cmd->types.assign(n, 0);
  cmd->storage.assign(n, std::string());
  cmd->values.assign(n, nullptr);
  cmd->lengths.assign(n, 0);
  cmd->formats.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (i < st->params.size() && st->params[i].bound)
      cmd->types[i] = pg_param_oid(st->params[i].sql_type, st->params[i].c_type);
    if (!encode_value(st, int(i), row, cmd->types[i], &cmd->storage[i], &cmd->values[i], &cmd->lengths[i],
                      &cmd->formats[i]))
      return false;
  }
  return true;
}

// A command carrying the parameters of `p` (pointing into p's storage, which must outlive it).
PgCmd with_params(const PgCmd& p, PgCmd::Kind kind, std::string text, int result_format) {
  PgCmd c;
  c.kind = kind;
  c.text = std::move(text);
  c.types = p.types;
  c.values = p.values;
  c.lengths = p.lengths;
  c.formats = p.formats;
  c.result_format = result_format;
  return c;
}

// ---- Results ----

// Before a statement starts a new result: its own rows still coming are not wanted any more (discarded, not
// read ahead for it), and whatever else holds the connection is read (a deferred COPY before anything after it).
void settle_before_new_result(DB_PgStmt* st) {
  if (st->streaming) db_pg_finish_stream(st, false);
  st->conn->settle_pending();
}

void drop_result(DB_PgStmt* st) {
  // Rows still coming hold the connection: read and discarded here.
  if (st->streaming) db_pg_finish_stream(st, false);
  st->stored.reset();
  if (st->previous != nullptr && st->previous != st->block) PQclear(st->previous);
  st->previous = nullptr;
  if (st->block != nullptr) PQclear(st->block);
  st->block = nullptr;
  st->cursor_failed = false;
  st->have_result = false;
  st->exhausted = true;
  st->current = nullptr;
  st->current_row = -1;
  st->current_raw = false;
  st->copy_first.clear();
  st->copy_row.clear();
  st->copy_spare.clear();
  if (st->copy_shape != nullptr) PQclear(st->copy_shape);
  st->copy_shape = nullptr;
  st->copy_stream = false;
}

// The result format to ask for: binary when every result column is known and decodable; binary too when
// the types are not known yet and the request can be undone (re-run in text if a column is not decodable).
int choose_format(const DB_PgStmt* st, bool undoable) {
  if (st->text_only) return 0;
  if (st->result_types_known) return 1;
  return undoable ? 1 : 0;
}

// Records the result's column types; false when a binary result holds a type the layer cannot decode.
bool learn_types(DB_PgStmt* st, const PGresult* res, int fmt) {
  int n = PQnfields(res);
  st->result_types.resize(size_t(n));
  bool decodable = true;
  for (int c = 0; c < n; ++c) {
    st->result_types[size_t(c)] = PQftype(res, c);
    decodable = decodable && pg_binary_decodable(PQftype(res, c));
  }
  st->result_format = fmt;
  st->result_types_known = true;
  if (!decodable) {
    st->text_only = true;
    std::unordered_set<std::string>& memo = st->conn->text_results;
    if (memo.size() >= 512) memo.clear();
    memo.insert(st->sql);
  }
  return fmt == 0 || decodable;
}

// Bound column c's field through the general decode and conversion, out of line: the loop over a row's columns
// builds no message unless a column fails or is cut.
[[gnu::noinline]] SQLRETURN deliver_converted(DB_PgStmt* st, size_t c, bool null, Oid oid, int format,
                                              const char* field, int length, char* dst, SQLLEN* ind) {
  const PgColBind& b = st->cols[c];
  PgValue v;
  if (!null && !pg_decode(oid, format, field, length, &v, &st->scratch))
    return fail(st, "22018", "column " + std::to_string(c + 1) + " holds a value the layer cannot read");
  SQLLEN offset = 0;
  const char* state = nullptr;
  SQLRETURN r = pg_to_c(v, b.c_type, dst, b.buflen, ind, &offset, &state);
  if (r == SQL_ERROR)
    return fail(st, state != nullptr ? state : "07006",
                "column " + std::to_string(c + 1) + " cannot be converted to the bound type");
  if (r == SQL_SUCCESS_WITH_INFO)
    set_diag(st, state != nullptr ? state : "01004", "column " + std::to_string(c + 1) + " was truncated");
  return r;
}

// One field of a row: its bytes (an empty text for NULL) and length.
struct PgField {
  const char* data;
  int length;
  bool null;
};

// Field c of row `row` of res. A null field's length is 0: only an empty field is asked whether it is null.
PgField result_field(const PGresult* res, int row, int c) {
  const int length = PQgetlength(res, row, c);
  return {PQgetvalue(res, row, c), length, length == 0 && PQgetisnull(res, row, c)};
}

// Field c of a row that came by COPY.
PgField raw_field(const PgRawRow& r, int c) {
  const auto [at, length] = r.fields[size_t(c)];
  return length < 0 ? PgField{"", 0, true} : PgField{r.buf + at, length, false};
}

// Field c of the current row; the caller checked that there is one and that c is a column of it.
PgField current_field(const DB_PgStmt* st, int c) {
  return st->current_raw ? raw_field(st->copy_row, c) : result_field(st->current, st->current_row, c);
}

// Delivers a row (`field` gives its fields by column) into array slot `slot` of the bound columns.
template <class Field>
SQLRETURN deliver_fields(DB_PgStmt* st, SQLULEN slot, Field field) {
  SQLRETURN rc = SQL_SUCCESS;
  const size_t nf = st->result_types.size();
  for (size_t c = 0; c < st->cols.size() && c < nf; ++c) {
    PgColBind& b = st->cols[c];
    if (!b.bound) continue;
    char* dst = b.buf != nullptr ? static_cast<char*>(b.buf) + SQLLEN(slot) * stride_of(b.c_type, b.buflen) : nullptr;
    SQLLEN dummy = 0;
    SQLLEN* ind = b.ind != nullptr ? b.ind + slot : &dummy;
    const PgField f = field(int(c));
    const Oid oid = st->result_types[c];
    const int format = st->result_format;
    if (!f.null && pg_fixed_to_c(oid, format, f.data, f.length, b.c_type, dst, ind)) continue;
    SQLRETURN r = deliver_converted(st, c, f.null, oid, format, f.data, f.length, dst, ind);
    if (r == SQL_ERROR) return r;
    if (r == SQL_SUCCESS_WITH_INFO) rc = r;
  }
  return rc;
}

// Delivers row `row` of res into array slot `slot` of the bound columns.
SQLRETURN deliver(DB_PgStmt* st, const PGresult* res, int row, SQLULEN slot) {
  return deliver_fields(st, slot, [res, row](int c) { return result_field(res, row, c); });
}

// The used-up block stays only while it holds the current row (for reads of its columns).
void take_block(DB_PgStmt* st, PGresult* res) {
  if (st->block != nullptr && st->block == st->current && st->previous == nullptr) st->previous = st->block;
  else if (st->block != nullptr) PQclear(st->block);
  st->block = res;
  st->block_row = 0;
}

// ---- Streams: a query's rows read one at a time as the server sends them ----

void put_u32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
uint32_t get_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Moves what the buffer holds to the file (opened at the first move); false when the file cannot take it.
bool spill_to_file(PgStoredRows* s) {
  const bool first = s->file == nullptr;
  if (first && (s->file = std::tmpfile()) == nullptr) return false;
  if (!s->buf.empty() && std::fwrite(s->buf.data(), 1, s->buf.size(), s->file) != s->buf.size()) return false;
  s->buf.clear();
  if (first) std::string().swap(s->buf);  // the memory the rows held goes back
  return true;
}

// A single row's stored length: per column a length and the bytes.
size_t row_bytes(const PGresult* r) {
  const int n = PQnfields(r);
  size_t len = 0;
  for (int c = 0; c < n; ++c) len += 4 + (PQgetisnull(r, 0, c) ? 0 : size_t(PQgetlength(r, 0, c)));
  return len;
}

// One row of n fields (`field` gives them by column): its length, then per column a length (all ones for NULL)
// and the bytes.
template <class Field>
void store_fields(PgStoredRows* s, int n, Field field) {
  if (s->write_failed) return;
  size_t len = 0;
  for (int c = 0; c < n; ++c) len += 4 + size_t(field(c).length);
  put_u32(&s->buf, uint32_t(len));
  for (int c = 0; c < n; ++c) {
    const PgField f = field(c);
    put_u32(&s->buf, f.null ? UINT32_MAX : uint32_t(f.length));
    s->buf.append(f.data, size_t(f.length));
  }
  // Above the bound the rows go to the file, in pieces the size of a block.
  if ((s->file == nullptr && s->buf.size() >= kStoredInMemory) || (s->file != nullptr && s->buf.size() >= kBlockBytes))
    if (!spill_to_file(s)) s->write_failed = true;
}

void store_row(PgStoredRows* s, const PGresult* r) {
  if (s->shape == nullptr) s->shape = PQcopyResult(r, PG_COPYRES_ATTRS);
  store_fields(s, PQnfields(r), [r](int c) { return result_field(r, 0, c); });
}

// The connection's results after the stream's query: none, then its flight's Sync.
void end_stream(DB_PgStmt* st) {
  DB_PgConn* c = st->conn;
  st->streaming = false;
  c->stream = nullptr;
  PGresult* r = c->next_result();
  if (r == nullptr && !c->lost) r = c->next_result();
  bool ok = r != nullptr && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
  if (r != nullptr) PQclear(r);
  if (!ok && !c->lost) c->mark_lost("the server's answer was out of step with the request");
}

// A failure among the stream's rows: the transaction stands as after a failed statement.
void stream_failed(DB_PgStmt* st, const PGresult* failure, DB_PgDiag* diag) {
  DB_PgConn* c = st->conn;
  db_pg_diag_from_result(failure, diag);
  const char* state = PQresultErrorField(failure, PG_DIAG_SQLSTATE);
  std::string_view sv = state != nullptr ? state : "";
  if (sv.substr(0, 2) == "08" || sv == "57P01" || sv == "57P02" || sv == "57P03" || PQstatus(c->pg) == CONNECTION_BAD)
    c->mark_lost(PQresultErrorField(failure, PG_DIAG_MESSAGE_PRIMARY));
  if (c->lost) {
    diag->lost = true;
    return;
  }
  PgFlight f;  // as the stream's flight stood: its query, after its savepoint when it had one
  f.savepoint = st->stream_savepoint;
  f.failed = 1;
  c->settle_failure(&f);
}

// The next row off the connection.
SQLRETURN next_streamed(DB_PgStmt* st) {
  DB_PgConn* c = st->conn;
  PGresult* r = c->next_result();
  if (r == nullptr) {
    st->streaming = false;
    c->stream = nullptr;
    st->exhausted = true;
    if (!c->lost) c->mark_lost("the server's answer was out of step with the request");
    c->set_diag_lost(&st->diag);
    return fail_flight(st);
  }
  switch (PQresultStatus(r)) {
    case PGRES_SINGLE_TUPLE:
      take_block(st, r);
      return SQL_SUCCESS;
    case PGRES_TUPLES_OK:
      PQclear(r);
      st->exhausted = true;
      end_stream(st);
      if (c->lost) {
        c->set_diag_lost(&st->diag);
        return fail_flight(st);
      }
      return SQL_NO_DATA;
    default:
      end_stream(st);
      stream_failed(st, r, &st->diag);
      PQclear(r);
      st->cursor_failed = true;
      st->exhausted = true;
      return fail_flight(st);
  }
}

// ---- Streams through COPY: a query's rows as COPY (…) TO STDOUT (FORMAT binary) sends them ----

int16_t get_i16(const char* p) { return int16_t((uint16_t(uint8_t(p[0])) << 8) | uint8_t(p[1])); }
int32_t get_i32(const char* p) {
  return int32_t((uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
                 uint8_t(p[3]));
}

constexpr const char* kNotBinaryCopy = "the server's COPY data was not in its binary form";

// What one message of COPY's data holds.
enum class CopyPiece { Row, Trailer, Malformed };

// Takes one message of COPY's binary data (buf, n bytes, now the row's) into *row: the file header before the
// first tuple, then one tuple, whose field count must be the result's; or the trailer.
CopyPiece take_tuple(DB_PgStmt* st, char* buf, int n, PgRawRow* row) {
  row->clear();
  row->buf = buf;
  row->bytes = n;
  const char* p = buf;
  const char* const end = buf + n;
  if (!st->copy_header) {
    static constexpr char kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', '\0'};
    if (end - p < 19 || std::memcmp(p, kSignature, sizeof kSignature) != 0) return CopyPiece::Malformed;
    const int32_t extension = get_i32(p + 15);
    if (extension < 0 || extension > end - p - 19) return CopyPiece::Malformed;
    p += 19 + extension;
    st->copy_header = true;
  }
  if (end - p < 2) return CopyPiece::Malformed;
  const int16_t count = get_i16(p);
  p += 2;
  if (count == -1) return p == end ? CopyPiece::Trailer : CopyPiece::Malformed;
  if (count < 0 || size_t(count) != st->result_types.size()) return CopyPiece::Malformed;
  row->fields.resize(size_t(count));
  for (int c = 0; c < count; ++c) {
    if (end - p < 4) return CopyPiece::Malformed;
    const int32_t length = get_i32(p);
    p += 4;
    if (length < -1 || length > end - p) return CopyPiece::Malformed;
    row->fields[size_t(c)] = {int32_t(p - buf), length};
    if (length > 0) p += length;
  }
  return p == end ? CopyPiece::Row : CopyPiece::Malformed;
}

// The connection under a COPY stream failed (why: libpq's words, or what was wrong with the data): the stream
// ends there, its condition in *diag.
void copy_lost(DB_PgStmt* st, const char* why, DB_PgDiag* diag) {
  DB_PgConn* c = st->conn;
  c->mark_lost(why);
  st->streaming = false;
  c->stream = nullptr;
  c->set_diag_lost(diag);
}

// The end of a COPY stream off the connection: the COPY's outcome, the end of the query that carried it, and
// back into the pipeline. SQL_NO_DATA when it ran to its end; SQL_ERROR when it failed (settled as any failure
// among a stream's rows, its condition in *diag) or the connection was lost.
SQLRETURN end_copy(DB_PgStmt* st, DB_PgDiag* diag) {
  DB_PgConn* c = st->conn;
  st->streaming = false;
  c->stream = nullptr;
  PGresult* outcome = c->lost ? nullptr : c->next_result();
  if (outcome != nullptr) {
    PGresult* more = c->next_result();
    if (more != nullptr) {
      PQclear(more);
      c->mark_lost("the server's answer was out of step with the request");
    }
  }
  const bool failed = outcome != nullptr && PQresultStatus(outcome) != PGRES_COMMAND_OK;
  if (outcome != nullptr && !c->lost && PQstatus(c->pg) != CONNECTION_BAD) c->enter_pipeline();
  if (outcome == nullptr || (c->lost && !failed)) {
    if (outcome != nullptr) PQclear(outcome);
    if (!c->lost) c->mark_lost("the server's answer was out of step with the request");
    c->set_diag_lost(diag);
    return SQL_ERROR;
  }
  if (!failed) {
    PQclear(outcome);
    return SQL_NO_DATA;
  }
  stream_failed(st, outcome, diag);
  PQclear(outcome);
  return SQL_ERROR;
}

// The COPY's next row into *row: SQL_SUCCESS; SQL_NO_DATA once it ended (end_copy); SQL_ERROR when it failed
// (diagnostics in *diag) or its data was not COPY's binary form (the connection is then given up).
SQLRETURN next_copy_row(DB_PgStmt* st, PgRawRow* row, DB_PgDiag* diag) {
  DB_PgConn* c = st->conn;
  // What the socket holds is read before it is waited for: under a stream the next rows are mostly there.
  bool waited = true;
  for (;;) {
    char* buf = nullptr;
    const int n = PQgetCopyData(c->pg, &buf, 1);
    if (n > 0) {
      const CopyPiece piece = take_tuple(st, buf, n, row);
      if (piece == CopyPiece::Row) return SQL_SUCCESS;
      row->clear();
      if (piece == CopyPiece::Trailer) continue;
      copy_lost(st, kNotBinaryCopy, diag);
      return SQL_ERROR;
    }
    if (n < 0) return end_copy(st, diag);
    if ((!waited && !c->wait_socket(false)) || !PQconsumeInput(c->pg)) {
      copy_lost(st, PQerrorMessage(c->pg), diag);
      return SQL_ERROR;
    }
    waited = !waited;
  }
}

// Reads the rest of a COPY stream (see db_pg_finish_stream): its rows into storage (keep), or discarded for a
// short while and then cancelled.
void finish_copy_stream(DB_PgStmt* st, bool keep) {
  DB_PgConn* c = st->conn;
  if (keep && st->stored == nullptr) st->stored = std::make_unique<PgStoredRows>();
  PgStoredRows* s = keep ? st->stored.get() : nullptr;
  const int n = int(st->result_types.size());
  auto store = [s, n](const PgRawRow& r) { store_fields(s, n, [&r](int col) { return raw_field(r, col); }); };
  if (s != nullptr && s->shape == nullptr) s->shape = PQcopyResult(st->copy_shape, PG_COPYRES_ATTRS);
  if (s != nullptr && st->copy_first.buf != nullptr) store(st->copy_first);
  st->copy_first.clear();
  const bool may_cancel = !keep && (st->stream_savepoint || st->stream_began) && c->cancel != nullptr;
  const auto until = std::chrono::steady_clock::now() + kDiscardTime;
  size_t discarded = 0;
  bool cancelled = false;
  DB_PgDiag ignored{};
  DB_PgDiag* diag = s != nullptr ? &s->diag : &ignored;
  PgRawRow row;
  for (;;) {
    char* buf = nullptr;
    const int got = PQgetCopyData(c->pg, &buf, 1);
    if (got > 0) {
      const CopyPiece piece = take_tuple(st, buf, got, &row);
      if (piece == CopyPiece::Malformed) {
        copy_lost(st, kNotBinaryCopy, diag);
        if (s != nullptr) s->failed = true;
        break;
      }
      if (piece == CopyPiece::Row && s != nullptr) store(row);
      discarded += size_t(got);
      continue;
    }
    if (got < 0) {
      const uint64_t gen = c->tx_gen;
      if (end_copy(st, diag) == SQL_ERROR && s != nullptr) {
        s->failed = true;
        // The rows before the failure stay readable, then the failure itself, as when they came in time.
        if (st->cursor_gen == gen) st->cursor_gen = c->tx_gen;
      }
      break;
    }
    if (may_cancel && !cancelled && (discarded >= kDiscardBytes || std::chrono::steady_clock::now() >= until)) {
      // As for a stream of results: nothing else goes on the connection until the COPY's end is read, so a late
      // cancel meets a server that waits for a command and is ignored.
      char err[256];
      PQcancel(c->cancel, err, int(sizeof err));
      cancelled = true;
    }
    // Before the cancel the wait ends at the discard's deadline; after it, only with data or the connection's end.
    bool readable = true, broken = false;
    if (may_cancel && !cancelled) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{PQsocket(c->pg), POLLIN, 0};
      readable = ::poll(&p, 1, int(std::max<long long>(0, left.count()))) != 0;
    } else {
      broken = !c->wait_socket(false);
    }
    if (broken || (readable && !PQconsumeInput(c->pg))) {
      copy_lost(st, PQerrorMessage(c->pg), diag);
      if (s != nullptr) s->failed = true;
      break;
    }
  }
  if (s != nullptr && s->file != nullptr) {
    if (!spill_to_file(s) || std::fflush(s->file) != 0 || std::fseek(s->file, 0, SEEK_SET) != 0) s->write_failed = true;
  }
}

// The next block of stored rows (up to a block's bytes); SQL_NO_DATA at their end.
SQLRETURN next_stored(DB_PgStmt* st) {
  PgStoredRows* s = st->stored.get();
  auto refill = [s](size_t need) {
    if (s->file == nullptr || s->buf.size() - s->at >= need) return;
    s->buf.erase(0, s->at);
    s->at = 0;
    size_t have = s->buf.size();
    s->buf.resize(std::max(need, kBlockBytes));
    s->buf.resize(have + std::fread(s->buf.data() + have, 1, s->buf.size() - have, s->file));
  };
  refill(4);
  if (s->buf.size() - s->at < 4) {
    st->exhausted = true;
    if (s->write_failed) return fail(st, "HY000", "the rows read ahead of the statement could not be stored");
    if (!s->failed) return SQL_NO_DATA;
    st->diag = s->diag;
    st->cursor_failed = true;
    return fail_flight(st);
  }
  PGresult* res = PQcopyResult(s->shape, PG_COPYRES_ATTRS);
  const int n = PQnfields(s->shape);
  size_t bytes = 0;
  int row = 0;
  for (; row < kMaxBlock && bytes < kBlockBytes; ++row) {
    refill(4);
    if (s->buf.size() - s->at < 4) break;
    const size_t len = get_u32(s->buf.data() + s->at);
    refill(4 + len);
    if (s->buf.size() - s->at < 4 + len) {
      PQclear(res);
      st->exhausted = true;
      return fail(st, "HY000", "the rows read ahead of the statement could not be read back");
    }
    const char* p = s->buf.data() + s->at + 4;
    for (int c = 0; c < n; ++c) {
      const uint32_t l = get_u32(p);
      p += 4;
      const bool null = l == UINT32_MAX;
      if (!PQsetvalue(res, row, c, null ? nullptr : const_cast<char*>(p), null ? -1 : int(l))) {
        PQclear(res);
        return fail(st, "HY001", "no memory for the rows read ahead of the statement");
      }
      if (!null) p += l;
    }
    s->at += 4 + len;
    bytes += 4 + len;
  }
  take_block(st, res);
  return SQL_SUCCESS;
}

}  // namespace

void db_pg_finish_stream(DB_PgStmt* st, bool keep) {
  if (st->copy_stream) {
    finish_copy_stream(st, keep);
    return;
  }
  DB_PgConn* c = st->conn;
  if (keep && st->stored == nullptr) st->stored = std::make_unique<PgStoredRows>();
  PgStoredRows* s = keep ? st->stored.get() : nullptr;
  // Rows nobody will read are discarded for a short while only, then the query is cancelled: a client that
  // closes a stream after its first features must not wait for the whole table. The bound is about what a
  // cancel costs (a connection to the server): a query that small simply ends. Only a query whose failure
  // undoes nothing but itself (under its savepoint, or the first of its transaction) is cancelled; another's
  // would doom its transaction's earlier work, so it is read to its end.
  const bool may_cancel = !keep && (st->stream_savepoint || st->stream_began) && c->cancel != nullptr;
  const auto until = std::chrono::steady_clock::now() + kDiscardTime;
  size_t discarded = 0;
  bool cancelled = false;
  for (;;) {
    PGresult* r = nullptr;
    if (may_cancel && !cancelled) {
      // Rows that keep coming never make the read wait: the clock is read for each.
      bool late = discarded >= kDiscardBytes || std::chrono::steady_clock::now() >= until || !c->result_before(until, &r);
      if (late && !c->lost) {
        // Nothing else goes on the connection until this query's end is read below, so a cancel that lands
        // after the query ended finds the server waiting for a command and is ignored: it cannot reach a
        // later statement.
        char err[256];
        PQcancel(c->cancel, err, int(sizeof err));
        cancelled = true;
        continue;
      }
    } else {
      r = c->next_result();
    }
    if (r == nullptr) {
      st->streaming = false;
      c->stream = nullptr;
      if (!c->lost) c->mark_lost("the server's answer was out of step with the request");
      if (s != nullptr) {
        s->failed = true;
        c->set_diag_lost(&s->diag);
      }
      break;
    }
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_SINGLE_TUPLE) {
      if (s != nullptr) store_row(s, r);
      else discarded += row_bytes(r);
      PQclear(r);
      continue;
    }
    end_stream(st);
    if (status != PGRES_TUPLES_OK) {
      DB_PgDiag ignored{};
      const uint64_t gen = c->tx_gen;
      stream_failed(st, r, s != nullptr ? &s->diag : &ignored);
      if (s != nullptr) {
        s->failed = true;
        // The rows before the failure stay readable, then the failure itself, as when they came in time.
        if (st->cursor_gen == gen) st->cursor_gen = c->tx_gen;
      }
    }
    PQclear(r);
    break;
  }
  if (s != nullptr && s->file != nullptr) {
    if (!spill_to_file(s) || std::fflush(s->file) != 0 || std::fseek(s->file, 0, SEEK_SET) != 0) s->write_failed = true;
  }
}

void PgRawRow::clear() {
  if (buf != nullptr) PQfreemem(buf);
  buf = nullptr;
  bytes = 0;
}

PgStoredRows::~PgStoredRows() {
  if (shape != nullptr) PQclear(shape);
  if (file != nullptr) std::fclose(file);
}

namespace {

// Makes the next block current. SQL_NO_DATA when there is none.
SQLRETURN next_block(DB_PgStmt* st) {
  DB_PgConn* c = st->conn;
  if (st->exhausted) return SQL_NO_DATA;
  // Held rows outlive every end of a transaction, but not the connection.
  const bool ended = st->cursor_gen == kHeldRows ? c->lost : st->cursor_gen != c->tx_gen;
  if (ended || st->cursor_failed) {
    st->exhausted = true;
    st->stored.reset();
    return fail(st, "34000", "the cursor was closed by the end of its transaction");
  }
  if (st->streaming) return next_streamed(st);
  if (st->stored != nullptr) return next_stored(st);
  st->exhausted = true;
  return SQL_NO_DATA;
}

// Output parameters take the columns of the first result row, in order.
void fill_outputs(DB_PgStmt* st) {
  if (st->block == nullptr || PQntuples(st->block) < 1) return;
  int col = 0;
  for (PgParamBind& b : st->params) {
    if (!b.bound || b.io == SQL_PARAM_INPUT) continue;
    if (col >= PQnfields(st->block)) break;
    PgValue v;
    if (!PQgetisnull(st->block, 0, col))
      pg_decode(PQftype(st->block, col), PQfformat(st->block, col), PQgetvalue(st->block, 0, col),
                PQgetlength(st->block, 0, col), &v, &st->scratch);
    SQLLEN dummy = 0, offset = 0;
    const char* state = nullptr;
    pg_to_c(v, b.c_type, b.buf, b.buflen, b.ind != nullptr ? b.ind : &dummy, &offset, &state);
    ++col;
  }
}

// ---- Execution ----

// Whether a query goes through COPY: flagged as read to its end, without parameters, one statement that can
// stand in parentheses, read in binary, and undone by a rollback to its savepoint or of the transaction it
// begins (a result type the layer reads only as text is met after the COPY started; it is then cancelled).
bool runs_by_copy(const DB_PgStmt* st) {
  return st->many_rows && st->as_cursor && !st->whole_result && st->markers == 0 && st->one_statement &&
         !st->text_only && !st->no_savepoint;
}

// The columns of `described` (a result), as the rows of a binary COPY carry them: no rows.
PGresult* binary_shape(const PGresult* described) {
  const int n = PQnfields(described);
  std::vector<PGresAttDesc> attrs(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    PGresAttDesc& a = attrs[size_t(c)];
    a.name = PQfname(described, c);
    a.tableid = PQftable(described, c);
    a.columnid = PQftablecol(described, c);
    a.format = 1;
    a.typid = PQftype(described, c);
    a.typlen = PQfsize(described, c);
    a.atttypmod = PQfmod(described, c);
  }
  PGresult* shape = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  if (shape != nullptr && n > 0 && !PQsetResultAttrs(shape, n, attrs.data())) {
    PQclear(shape);
    return nullptr;
  }
  return shape;
}

// Runs a query whose rows go through COPY: one simple query carries the flight's prefix, the query's columns
// (the query itself under LIMIT 0: no row is read) and the COPY of its rows. Its first row is read now, as a
// stream's is, so that a failure before it is the execute's. SQL_NO_DATA (nothing left on the connection,
// the statement marked text only) when a result column is of a type the layer reads only as text: the caller
// runs it again.
SQLRETURN execute_by_copy(DB_PgStmt* st) {
  DB_PgConn* c = st->conn;
  if (!c->leave_pipeline()) {
    c->set_diag_lost(&st->diag);
    return fail_flight(st);
  }
  // Deallocations waiting for the next flight wait on for the one after the rows: in one simple query, a failure
  // of theirs would stop it before the query ran.
  std::vector<std::string> later = std::move(c->deferred);
  c->deferred.clear();
  PgFlight f;
  c->open_flight(&f, true);
  c->deferred = std::move(later);
  std::string text;
  for (const PgCmd& cmd : f.cmds) text += cmd.text + "; ";
  // COPY's rows carry no column types, and what the statement was described as may have changed since (another
  // session's ALTER TABLE); the query under LIMIT 0 gives them, in the transaction whose locks then keep them
  // until the rows are read.
  for (const char* part : {"SELECT * FROM (\n", "COPY (\n"}) {
    PgCmd body;
    body.text = part + st->sql + (part[0] == 'S' ? "\n) tze_q LIMIT 0" : "\n) TO STDOUT (FORMAT binary)");
    text += body.text + (part[0] == 'S' ? "; " : "");
    f.cmds.push_back(std::move(body));
  }
  if (!PQsendQuery(c->pg, text.c_str())) {
    c->mark_lost(PQerrorMessage(c->pg));
    c->set_diag_lost(&st->diag);
    return fail_flight(st);
  }
  ++c->round_trips;
  c->answer_pending = true;
  PGresult* columns = nullptr;
  PGresult* failure = nullptr;
  bool copying = false;
  for (size_t i = 0; !copying;) {
    PGresult* r = c->next_result();
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK: PQclear(r); ++i; break;
      case PGRES_TUPLES_OK:
        if (columns != nullptr) PQclear(columns);
        columns = r;
        ++i;
        break;
      case PGRES_COPY_OUT: PQclear(r); copying = failure == nullptr; break;
      default:
        if (failure == nullptr) {
          failure = r;
          f.failed = int(i);
        } else {
          PQclear(r);
        }
        ++i;
    }
  }
  if (!copying) {
    // A failure ends the simple query: the results after it were read to its end above.
    if (!c->lost && PQstatus(c->pg) != CONNECTION_BAD) c->enter_pipeline();
    if (columns != nullptr) PQclear(columns);
    if (failure == nullptr) {
      if (!c->lost) c->mark_lost("the server's answer was out of step with the request");
      c->set_diag_lost(&st->diag);
      return fail_flight(st);
    }
    f.cmds[std::min(size_t(f.failed), f.cmds.size() - 1)].result = failure;
    db_pg_diag_from_result(failure, &st->diag);
    const std::string_view state = failure_state(f);
    if (state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03" ||
        PQstatus(c->pg) == CONNECTION_BAD) {
      c->mark_lost(PQresultErrorField(failure, PG_DIAG_MESSAGE_PRIMARY));
      st->diag.lost = true;
      return fail_flight(st);
    }
    c->settle_failure(&f);
    if (state == "42883" && failure_says(f, "binary output")) {
      st->text_only = true;
      return SQL_NO_DATA;
    }
    return fail_flight(st);
  }
  st->copy_stream = true;
  st->copy_header = false;
  st->streaming = true;
  st->stream_savepoint = f.savepoint;
  st->stream_began = f.began;
  c->stream = st;
  st->cursor_gen = c->tx_gen;
  const bool decodable = columns != nullptr && learn_types(st, columns, 1);
  st->copy_shape = decodable ? binary_shape(columns) : nullptr;
  if (columns != nullptr) PQclear(columns);
  if (st->copy_shape == nullptr) {
    // Cancelled and read to its end: the savepoint, or the transaction it began, undoes it.
    db_pg_finish_stream(st, false);
    st->copy_stream = false;
    if (c->lost) {
      c->set_diag_lost(&st->diag);
      return fail_flight(st);
    }
    if (!decodable) return SQL_NO_DATA;
    return fail(st, "HY001", "no memory for the query's columns");
  }
  SQLRETURN first = next_copy_row(st, &st->copy_first, &st->diag);
  if (first == SQL_ERROR) {
    st->copy_first.clear();
    return fail_flight(st);
  }
  ++st->executions;
  st->have_result = true;
  st->exhausted = false;
  st->row_count = -1;
  if (!c->notice.empty()) {
    set_diag(st, "01000", "");
    st->diag.message = c->notice;
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

// One row of parameters: as a cursor (queries) or as a whole result.
SQLRETURN execute_one(DB_PgStmt* st) {
  DB_PgConn* c = st->conn;
  PgCmd params;
  if (!encode_row(st, 0, &params)) return SQL_ERROR;
  // A statement that ends its transaction carries the COMMIT in its own flight: no cursor, no savepoint (its
  // failure rolls the transaction back), and text unless the result's types are known, so that nothing is
  // run a second time once committed.
  const bool ends = st->ends_transaction && c->commit_hold == 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!ends && runs_by_copy(st)) {
      SQLRETURN r = execute_by_copy(st);
      if (r != SQL_NO_DATA) return r;
      continue;  // a column read only as text: run as a stream of results, in text
    }
    bool cursor = st->as_cursor && !st->whole_result && !ends;
    // A query streamed row by row is parsed anew at each run, so that catalogue lookups in it (privilege tests,
    // name casts) see what other sessions changed meanwhile; one its caller flags (a stream's query over data run
    // again and again: a locator's candidate query, a raster's tile query) is named as any other statement.
    bool named = (!cursor || st->prepared_stream) && st->executions >= 1;
    if (named && !st->prepared_name.empty() && st->prepared_types != params.types) {
      c->deferred.push_back("DEALLOCATE " + st->prepared_name);
      st->prepared_name.clear();
    }
    bool make = named && st->prepared_name.empty();
    if (make) st->prepared_name = c->next_name("tze_s");
    PgFlight f;
    c->open_flight(&f, !st->no_savepoint && !ends);
    if (ends && st->commit_unflushed && f.began) {
      // The transaction holds this statement alone: its commit need not wait for the WAL flush. Sent as part of
      // the flight's prefix, so that the statement's own command stays the body's first.
      PgCmd unflushed;
      unflushed.text = "SET LOCAL synchronous_commit = off";
      f.cmds.push_back(std::move(unflushed));
      f.body = f.cmds.size();
    }
    int fmt = choose_format(st, !ends && (f.savepoint || f.began));
    if (named) {
      if (make) {
        PgCmd prep;
        prep.kind = PgCmd::Prepare;
        prep.name = st->prepared_name;
        prep.text = st->sql;
        prep.types = params.types;
        f.cmds.push_back(std::move(prep));
      }
      f.cmds.push_back(with_params(params, PgCmd::ExecPrepared, st->prepared_name, fmt));
    } else {
      f.cmds.push_back(with_params(params, PgCmd::Query, st->sql, fmt));
    }
    f.cmds.back().single_row = cursor;
    const size_t last = f.cmds.size() - 1;  // the command whose result is the statement's
    if (ends) {
      PgCmd commit;
      commit.text = "COMMIT";
      f.cmds.push_back(std::move(commit));
    }
    bool ok = c->run(&f, &st->diag);
    // Committed, or a failed COMMIT (the server rolled back): either way no transaction is open any more.
    if (ends && ok) {
      c->transaction_committed();
    } else if (ends && size_t(f.failed) > last) {
      c->transaction_ended();
    }
    if (make && (f.failed < 0 || size_t(f.failed) > f.body)) {
      st->prepared_types = params.types;
    } else if (make) {
      st->prepared_name.clear();  // the Parse itself failed: nothing to release
    }
    if (!ok) {
      std::string_view state = failure_state(f);
      if (!c->lost && state == "42883" && failure_says(f, "binary output")) {
        st->text_only = true;
        continue;
      }
      // A table of a prepared statement changed its columns since (another session altered it): the statement is
      // prepared anew, as an unprepared one would have been parsed anew, where its failure undid only itself.
      if (!c->lost && named && !make && state == "0A000" && (f.savepoint || f.began) && !ends) {
        c->deferred.push_back("DEALLOCATE " + st->prepared_name);
        st->prepared_name.clear();
        continue;
      }
      return fail_flight(st);
    }
    PGresult* res = f.cmds[last].result;
    if (f.streaming) {
      st->streaming = true;
      st->stream_savepoint = f.savepoint;
      st->stream_began = f.began;
      c->stream = st;
    }
    bool has_rows = PQresultStatus(res) == PGRES_TUPLES_OK || f.streaming;
    if (has_rows && !learn_types(st, res, fmt)) {
      // A column the layer cannot read in binary: undo the request and run it again in text. Only a
      // request under a savepoint (or alone in its transaction) can be undone; for another, the types were
      // known and have changed under the statement.
      if (st->streaming) db_pg_finish_stream(st, false);
      st->stored.reset();
      if ((!f.savepoint && !f.began) || ends)
        return fail(st, "07006", "the statement's result changed to a type the layer reads only as text");
      f.failed = int(f.body);
      c->settle_failure(&f);
      continue;
    }
    ++st->executions;
    f.cmds[last].result = nullptr;
    st->block = res;
    st->block_row = 0;
    st->have_result = has_rows;
    const char* tuples = PQcmdTuples(res);
    st->row_count = cursor ? -1 : (tuples != nullptr && *tuples != 0 ? std::atol(tuples) : (has_rows ? PQntuples(res) : -1));
    if (cursor) {
      // Read whole when it had no rows (or libpq would not stream it): nothing is left on the connection.
      st->cursor_gen = c->tx_gen;
      st->exhausted = !st->streaming;
    } else {
      st->exhausted = true;
      fill_outputs(st);
    }
    if (!c->notice.empty()) {
      set_diag(st, "01000", "");
      st->diag.message = c->notice;
      return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
  }
  return fail(st, "HY000", "the statement could not be run");
}

void set_statuses(DB_PgStmt* st, SQLULEN failed_row, SQLULEN n) {
  if (st->params_processed != nullptr) *st->params_processed = failed_row < n ? failed_row + 1 : n;
  if (st->param_status == nullptr) return;
  for (SQLULEN r = 0; r < n; ++r)
    st->param_status[r] = r < failed_row ? SQL_PARAM_SUCCESS : (r == failed_row ? SQL_PARAM_ERROR : SQL_PARAM_UNUSED);
}

// A row whose value cannot be converted is found before anything of the array is sent: no row is applied.
void set_refused(DB_PgStmt* st, SQLULEN bad, SQLULEN n) {
  if (st->params_processed != nullptr) *st->params_processed = bad + 1;
  if (st->param_status == nullptr) return;
  for (SQLULEN r = 0; r < n; ++r) st->param_status[r] = r == bad ? SQL_PARAM_ERROR : SQL_PARAM_UNUSED;
}

// Rows [0, rows) of the parameter array as one pipelined flight on the prepared statement.
bool run_pipelined(DB_PgStmt* st, const std::vector<PgCmd>& encoded, SQLULEN rows, PgFlight* f, bool* made) {
  DB_PgConn* c = st->conn;
  const std::vector<Oid>& types = encoded.front().types;
  if (!st->prepared_name.empty() && st->prepared_types != types) {
    c->deferred.push_back("DEALLOCATE " + st->prepared_name);
    st->prepared_name.clear();
  }
  *made = st->prepared_name.empty();
  if (*made) st->prepared_name = c->next_name("tze_s");
  c->open_flight(f, !st->no_savepoint);
  if (*made) {
    PgCmd prep;
    prep.kind = PgCmd::Prepare;
    prep.name = st->prepared_name;
    prep.text = st->sql;
    prep.types = types;
    f->cmds.push_back(std::move(prep));
  }
  for (SQLULEN r = 0; r < rows; ++r) {
    f->cmds.push_back(with_params(encoded[r], PgCmd::ExecPrepared, st->prepared_name, 0));
    f->cmds.back().types.clear();
  }
  bool ok = c->run(f, &st->diag);
  if (*made) {
    if (f->failed >= 0 && size_t(f->failed) <= f->body) st->prepared_name.clear();
    else st->prepared_types = types;
  }
  return ok;
}

// Column types of the COPY target (the INSERT's parameter types) and, for an INSERT without a column list,
// the names of its first columns. One round trip, once per statement.
bool describe_copy_target(DB_PgStmt* st) {
  DB_PgConn* c = st->conn;
  PgFlight f;
  c->open_flight(&f, true);
  bool need_names = st->copy_target.find('(') == std::string::npos;
  PgCmd prep;
  prep.kind = PgCmd::Prepare;
  prep.text = st->sql;
  f.cmds.push_back(prep);
  PgCmd desc;
  desc.kind = PgCmd::Describe;
  f.cmds.push_back(desc);
  if (need_names) {
    prep.text = "SELECT * FROM " + st->copy_target + " LIMIT 0";
    f.cmds.push_back(prep);
    f.cmds.push_back(desc);
  }
  if (!c->run(&f, &st->diag)) return false;
  const PGresult* d = f.result(f.body + 1);
  st->copy_types.clear();
  for (int i = 0; i < PQnparams(d); ++i) st->copy_types.push_back(PQparamtype(d, i));
  if (need_names) {
    const PGresult* cols = f.result(f.body + 3);
    if (PQnfields(cols) < st->markers) return false;
    std::string list;
    for (int i = 0; i < st->markers; ++i) {
      std::string name = PQfname(cols, i);
      std::string q = "\"";
      for (char ch : name) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      list += (i > 0 ? ", " : "") + q + "\"";
    }
    st->copy_target += " (" + list + ")";
  }
  return true;
}

bool text_column(Oid oid) {
  return oid == PG_TEXT || oid == PG_VARCHAR || oid == PG_BPCHAR || oid == PG_NAME;
}

// Rows [from, to) of the parameter array as COPY's binary tuples, each value encoded for its column's type.
// false when a value has no binary form the layer writes for its column (the pipelined path then serves);
// *failed_row is then -1, or the row whose value could not be converted at all (diagnostics set).
bool copy_encode(DB_PgStmt* st, SQLULEN from, SQLULEN to, std::string* out, long* failed_row) {
  *failed_row = -1;
  out->clear();
  static const char header[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
  out->append(header, 19);
  auto put16 = [out](uint16_t v) {
    out->push_back(char(v >> 8));
    out->push_back(char(v));
  };
  auto put32 = [out](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(char(v >> s));
  };
  std::string storage;
  for (SQLULEN r = from; r < to; ++r) {
    put16(uint16_t(st->markers));
    for (int i = 0; i < st->markers; ++i) {
      Oid col = st->copy_types[size_t(i)];
      const char* value = nullptr;
      int len = 0, fmt = 0;
      if (!encode_value(st, i, r, col, &storage, &value, &len, &fmt)) {
        *failed_row = long(r);
        return false;
      }
      if (value == nullptr) {
        put32(0xFFFFFFFFu);
        continue;
      }
      // Text goes as it is only into text columns (their binary form is the text itself).
      if (fmt != 1 && !text_column(col)) return false;
      put32(uint32_t(len));
      out->append(value, size_t(len));
    }
  }
  put16(0xFFFF);
  return true;
}

// The tuple (from 1) that COPY's error context names ("COPY t, line 5, column x: …"); 0 when none. The
// context lists the innermost frame first: a trigger's function ("PL/pgSQL function f() line 4 at RAISE")
// comes before COPY's own line, which is the last line that starts with "COPY ".
long copy_failed_line(const PGresult* res) {
  const char* ctx = res != nullptr ? PQresultErrorField(res, PG_DIAG_CONTEXT) : nullptr;
  if (ctx == nullptr) return 0;
  const char* copy_line = nullptr;
  for (const char* line = ctx; line != nullptr && *line != 0;) {
    if (std::strncmp(line, "COPY ", 5) == 0) copy_line = line;
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  if (copy_line == nullptr) return 0;
  const char* end = std::strchr(copy_line, '\n');
  for (const char* p = copy_line; (p = std::strstr(p, ", line ")) != nullptr && (end == nullptr || p < end); ++p) {
    const char* digits = p + 7;
    if (*digits >= '0' && *digits <= '9') return std::atol(digits);
  }
  return 0;
}

// Sends one COPY of `data` into `target` behind the flight's prefix as one simple query ("<prefix>; <head>;
// COPY …; <tail>"), then its data and its end; the server answers the prefix, opens the COPY and, once it has
// the data, runs the tail. Results before the COPY go to `run`; those after it are read by finish_copy. When
// `queue`, the connection stays non-blocking: what the socket does not take at once stays in libpq's buffer,
// sent by db_stmt_pump and finish_copy, so the caller goes on while the server reads.
void start_copy(DB_PgStmt* st, const std::string& head, const std::string& target, const std::string& data,
                const std::string& tail, PgCopyRun* run, bool queue) {
  DB_PgConn* c = st->conn;
  if (!c->leave_pipeline(!queue)) {
    run->lost = true;
    return;
  }
  c->open_flight(&run->f, !st->no_savepoint);
  std::string text;
  for (const PgCmd& cmd : run->f.cmds) text += cmd.text + "; ";
  if (!head.empty()) text += head + "; ";
  text += "COPY " + target + " FROM STDIN (FORMAT binary)";
  if (!tail.empty()) text += "; " + tail;
  if (!PQsendQuery(c->pg, text.c_str())) return;
  ++c->round_trips;
  for (PGresult* r; (r = c->next_result()) != nullptr;) {
    if (PQresultStatus(r) != PGRES_COPY_IN) {
      run->keep(r);
      continue;
    }
    PQclear(r);
    bool sent = true;
    for (size_t at = 0; sent && at < data.size(); at += kCopyChunk)
      sent = PQputCopyData(c->pg, data.data() + at, int(std::min(kCopyChunk, data.size() - at))) == 1;
    if (PQputCopyEnd(c->pg, sent ? nullptr : "the data could not be sent") != 1) c->mark_lost(PQerrorMessage(c->pg));
    ++c->round_trips;
    return;
  }
}

// Sends what a queued COPY left in libpq's buffer, reads the results after it and returns to the pipeline.
// Returns the failure (diagnostics in st), or SQL_SUCCESS with the rows the last statement (the COPY, or the
// tail) wrote in *rows; *failed_line is the tuple COPY names in its failure (0 none).
SQLRETURN finish_copy(DB_PgStmt* st, PgCopyRun* run, SQLLEN* rows, long* failed_line) {
  DB_PgConn* c = st->conn;
  *failed_line = 0;
  if (run->lost) {
    c->set_diag_lost(&st->diag);
    return fail_flight(st);
  }
  for (int left; !c->lost && (left = PQflush(c->pg)) != 0;)
    if (left < 0 || !c->wait_socket(true) || !PQconsumeInput(c->pg)) c->mark_lost(PQerrorMessage(c->pg));
  if (!c->lost)
    for (PGresult* r; (r = c->next_result()) != nullptr; ++run->read_after) run->keep(r);
  bool broken = c->lost || PQstatus(c->pg) == CONNECTION_BAD || (run->failure == nullptr && run->done == nullptr);
  if (!broken) c->enter_pipeline();
  if (broken || c->lost) {
    c->mark_lost(PQerrorMessage(c->pg));
    c->set_diag_lost(&st->diag);
    return fail_flight(st);
  }
  if (run->commits) {
    // The results after the data: the COPY's, then one per statement of the tail up to the first failure.
    const int tail_read = run->read_after - 1;
    if (run->failure == nullptr) {
      st->tail_outcome = 0;
      c->transaction_committed();
    } else if (tail_read >= 1) {
      // The COPY went in; a statement of the tail or the COMMIT failed: nothing of the transaction stays. A
      // failed COMMIT ended it on the server, a failed statement left it aborted; a ROLLBACK ends either.
      st->tail_outcome = tail_read;
      c->transaction_ended();
      c->in_tx = true;
      c->recovery = DB_PgConn::Recovery::Whole;
      db_pg_diag_from_result(run->failure, &st->diag);
      return fail_flight(st);
    }
  }
  if (run->failure != nullptr) {
    run->f.failed = int(run->f.body);
    c->settle_failure(&run->f);
    db_pg_diag_from_result(run->failure, &st->diag);
    *failed_line = copy_failed_line(run->failure);
    return fail_flight(st);
  }
  *rows = std::atol(PQcmdTuples(run->done));
  return SQL_SUCCESS;
}

SQLRETURN run_copy(DB_PgStmt* st, const std::string& head, const std::string& target, const std::string& data,
                   const std::string& tail, SQLLEN* rows, long* failed_line) {
  PgCopyRun run;
  start_copy(st, head, target, data, tail, &run, false);
  return finish_copy(st, &run, rows, failed_line);
}

// Keeps the first `rows` tuples of binary COPY data (its header, the tuples, its end). false when the data
// holds fewer.
bool keep_tuples(std::string* data, SQLULEN rows) {
  auto get = [data](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t((*data)[at + size_t(i)]);
    return v;
  };
  size_t at = 19;
  for (SQLULEN r = 0; r < rows; ++r) {
    if (at + 2 > data->size()) return false;
    const uint32_t fields = get(at, 2);
    if (fields == 0xFFFF) return false;
    at += 2;
    for (uint32_t i = 0; i < fields; ++i) {
      if (at + 4 > data->size()) return false;
      const uint32_t len = get(at, 4);
      at += 4 + (len == 0xFFFFFFFFu ? 0 : size_t(len));
      if (at > data->size()) return false;
    }
  }
  data->resize(at);
  data->append("\xFF\xFF", 2);
  return true;
}

// The whole array as COPY's binary data in st->copy_data (its room kept from array to array). SQL_NO_DATA when
// a value has no binary form COPY takes; SQL_ERROR for a row whose value cannot be converted (statuses set).
SQLRETURN encode_array(DB_PgStmt* st, SQLULEN n) {
  long bad = -1;
  if (copy_encode(st, 0, n, &st->copy_data, &bad)) return SQL_SUCCESS;
  if (bad < 0) return SQL_NO_DATA;
  set_refused(st, SQLULEN(bad), n);
  return SQL_ERROR;
}

// The outcome of a COPY of n rows of an INSERT's array: COPY is all or nothing, so after a failure the rows
// before the failing one are applied again (the data sent, cut before it: the bound arrays may hold other rows
// by now).
SQLRETURN copy_outcome(DB_PgStmt* st, PgCopyRun* run) {
  const SQLULEN n = run->rows;
  SQLLEN rows = 0;
  long line = 0;
  if (finish_copy(st, run, &rows, &line) == SQL_SUCCESS) {
    st->row_count = run->commits ? SQLLEN(n) : rows;  // the last result is the COMMIT's
    set_statuses(st, n, n);
    return SQL_SUCCESS;
  }
  if (st->tail_outcome > 0) {
    set_statuses(st, n, n);  // every row went in; the transaction that held them did not commit
    return SQL_ERROR;
  }
  if (st->conn->lost) {
    set_statuses(st, 0, n);
    return SQL_ERROR;
  }
  SQLULEN failed = line >= 1 && SQLULEN(line) <= n ? SQLULEN(line - 1) : 0;
  if (failed > 0) {
    DB_PgDiag keep = st->diag;
    long again_line = 0;
    if (!keep_tuples(&st->copy_data, failed) ||
        run_copy(st, {}, st->copy_target, st->copy_data, {}, &rows, &again_line) != SQL_SUCCESS)
      failed = 0;
    else st->row_count = rows;
    st->diag = keep;
  }
  set_statuses(st, failed, n);
  return fail_flight(st);
}

// A parameter array of an INSERT through COPY. SQL_NO_DATA when COPY cannot take these values. With `defer`,
// SQL_STILL_EXECUTING once the data is sent (or queued) and ended: db_pg_finish_deferred reads the outcome.
SQLRETURN execute_copy(DB_PgStmt* st, SQLULEN n, bool defer) {
  if (st->copy_types.empty() && !describe_copy_target(st)) {
    if (st->conn->lost) return fail_flight(st);
    st->copy_target.clear();  // the target could not be described: never again for this text
    return SQL_NO_DATA;
  }
  if (int(st->copy_types.size()) != st->markers) return SQL_NO_DATA;
  if (std::exchange(st->ahead_rows, 0) == n) st->copy_data.swap(st->copy_ahead);
  else if (SQLRETURN rc = encode_array(st, n); rc != SQL_SUCCESS) return rc;
  auto run = std::make_unique<PgCopyRun>();
  run->rows = n;
  std::string tail;
  run->commits = defer && st->commits_next && st->conn->commit_hold == 0;
  if (run->commits) tail = st->commit_tail.empty() ? "COMMIT" : st->commit_tail + "; COMMIT";
  start_copy(st, {}, st->copy_target, st->copy_data, tail, run.get(), defer);
  if (!defer) return copy_outcome(st, run.get());
  st->copy_run = std::move(run);
  st->deferred_read = false;
  st->conn->copy_pending = st;
  return SQL_STILL_EXECUTING;
}

// The parameter types the bindings declare (0: the server infers it).
std::vector<Oid> bound_types(const DB_PgStmt* st) {
  std::vector<Oid> types(size_t(st->markers), 0);
  for (size_t i = 0; i < types.size() && i < st->params.size(); ++i)
    if (st->params[i].bound) types[i] = pg_param_oid(st->params[i].sql_type, st->params[i].c_type);
  return types;
}

// The arrays an INSERT over expressions reads its markers from: their elements take the types the server gives
// the INSERT's parameters for the bound types (so each expression reads what a bound parameter would have given
// it). Two round trips, once per statement and set of bound types; false when a parameter's type has no array
// type.
bool describe_insert_params(DB_PgStmt* st, const std::vector<Oid>& bound) {
  DB_PgConn* c = st->conn;
  PgFlight f;
  c->open_flight(&f, true);
  PgCmd prep;
  prep.kind = PgCmd::Prepare;
  prep.text = st->sql;
  prep.types = bound;
  f.cmds.push_back(std::move(prep));
  PgCmd desc;
  desc.kind = PgCmd::Describe;
  f.cmds.push_back(std::move(desc));
  if (!c->run(&f, &st->diag)) return false;
  const PGresult* d = f.result(f.body + 1);
  std::vector<Oid> types;
  std::string oids = "{";
  for (int i = 0; i < PQnparams(d); ++i) {
    types.push_back(PQparamtype(d, i));
    oids += (i > 0 ? "," : "") + std::to_string(types.back());
  }
  oids += "}";
  if (int(types.size()) != st->markers) return false;
  PgFlight g;
  c->open_flight(&g, true);
  PgCmd q;
  q.text = "SELECT t.typarray, format_type(t.typarray, NULL) FROM unnest($1::oid[]) WITH ORDINALITY u(o, n) "
           "LEFT JOIN pg_type t ON t.oid = u.o ORDER BY n";
  q.storage.push_back(oids);
  q.values.push_back(q.storage.back().c_str());
  g.cmds.push_back(std::move(q));
  if (!c->run(&g, &st->diag)) return false;
  const PGresult* r = g.result(g.body);
  if (PQntuples(r) != st->markers) return false;
  std::vector<Oid> arrays;
  std::string from = "unnest(", names;
  for (int i = 0; i < st->markers; ++i) {
    const Oid array = PQgetisnull(r, i, 0) ? 0 : Oid(std::strtoul(PQgetvalue(r, i, 0), nullptr, 10));
    if (array == 0) return false;
    arrays.push_back(array);
    const std::string n = std::to_string(i + 1);
    from += (i > 0 ? ", $" : "$") + n + "::" + PQgetvalue(r, i, 1);
    names += (i > 0 ? ", c" : "c") + n;
  }
  st->array_from = from + ") tze_a(" + names + ")";
  st->copy_types = std::move(types);
  st->array_types = std::move(arrays);
  st->array_bound = bound;
  return true;
}

// Parameter i of rows [first, first + n) as one binary one-dimensional array of copy_types[i] in *out. false when
// a value has no binary form for its type or cannot be converted.
bool array_encode(DB_PgStmt* st, int i, SQLULEN first, SQLULEN n, std::string* out) {
  const Oid type = st->copy_types[size_t(i)];
  out->clear();
  auto put32 = [out](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(char(v >> s));
  };
  put32(1);  // dimensions
  put32(0);  // has nulls: set below
  put32(type);
  put32(uint32_t(n));
  put32(1);  // lower bound
  bool nulls = false;
  std::string storage;
  for (SQLULEN r = first; r < first + n; ++r) {
    const char* value = nullptr;
    int len = 0, fmt = 0;
    if (!encode_value(st, i, r, type, &storage, &value, &len, &fmt)) return false;
    if (value == nullptr) {
      nulls = true;
      put32(0xFFFFFFFFu);
      continue;
    }
    if (fmt != 1 && !text_column(type)) return false;
    put32(uint32_t(len));
    out->append(value, size_t(len));
  }
  if (nulls) (*out)[7] = 1;
  return true;
}

// A parameter array of an INSERT over expressions: INSERT … SELECT of the expressions over the rows of one array
// per marker, one statement per slice of kInsertSelectSlice rows, all in one flight (one round trip, one
// savepoint: a failing slice undoes the others). SQL_NO_DATA when the rows must go one by one instead:
// values without a binary form, a value that cannot be converted, or a failure; the row-by-row road names the
// first failing row (this try sent nothing, or was undone with its savepoint).
SQLRETURN execute_insert_select(DB_PgStmt* st, SQLULEN n) {
  DB_PgConn* c = st->conn;
  const std::vector<Oid> bound = bound_types(st);
  if (st->array_from.empty() || st->array_bound != bound) {
    if (!describe_insert_params(st, bound)) {
      if (c->lost) return fail_flight(st);
      st->insert_select.clear();  // never again for this text
      st->has_diag = false;
      return SQL_NO_DATA;
    }
  }
  const size_t slices = size_t((n + kInsertSelectSlice - 1) / kInsertSelectSlice);
  // Sized before any is filled: the commands point into the arrays.
  st->array_data.resize(slices * size_t(st->markers));
  std::vector<PgCmd> cmds(slices);
  for (size_t k = 0; k < slices; ++k) {
    const SQLULEN first = SQLULEN(k) * kInsertSelectSlice, rows = std::min(kInsertSelectSlice, n - first);
    PgCmd& cmd = cmds[k];
    cmd.text = st->insert_select + st->array_from;
    for (int i = 0; i < st->markers; ++i) {
      // Arrays are made column by column: the row road finds the first row that cannot be converted.
      std::string& a = st->array_data[k * size_t(st->markers) + size_t(i)];
      if (!array_encode(st, i, first, rows, &a)) {
        st->has_diag = false;
        return SQL_NO_DATA;
      }
      cmd.types.push_back(st->array_types[size_t(i)]);
      cmd.values.push_back(a.data());
      cmd.lengths.push_back(int(a.size()));
      cmd.formats.push_back(1);
    }
  }
  PgFlight f;
  c->open_flight(&f, !st->no_savepoint);
  for (PgCmd& cmd : cmds) f.cmds.push_back(std::move(cmd));
  if (c->run(&f, &st->diag)) {
    st->row_count = 0;
    for (size_t i = f.body; i < f.cmds.size(); ++i) st->row_count += std::atol(PQcmdTuples(f.cmds[i].result));
    set_statuses(st, n, n);
    return SQL_SUCCESS;
  }
  if (c->lost) {
    set_statuses(st, 0, n);
    return SQL_ERROR;
  }
  st->has_diag = false;
  return SQL_NO_DATA;
}

SQLRETURN execute_array(DB_PgStmt* st, bool defer = false) {
  DB_PgConn* c = st->conn;
  SQLULEN n = st->paramset_size;
  st->row_count = 0;
  if (!st->copy_target.empty() && n >= kCopyRows) {
    SQLRETURN rc = execute_copy(st, n, defer);
    if (rc != SQL_NO_DATA) return rc;
  } else if (!st->insert_select.empty() && n >= kCopyRows) {
    SQLRETURN rc = execute_insert_select(st, n);
    if (rc != SQL_NO_DATA) return rc;
    st->row_count = 0;
  }
  std::vector<PgCmd> encoded(n);
  for (SQLULEN r = 0; r < n; ++r)
    if (!encode_row(st, r, &encoded[r])) {
      set_refused(st, r, n);
      return SQL_ERROR;
    }
  PgFlight f;
  bool made = false;
  if (run_pipelined(st, encoded, n, &f, &made)) {
    for (size_t i = f.body + (made ? 1 : 0); i < f.cmds.size(); ++i) st->row_count += std::atol(PQcmdTuples(f.cmds[i].result));
    ++st->executions;
    set_statuses(st, n, n);
    return SQL_SUCCESS;
  }
  if (c->lost) {
    set_statuses(st, 0, n);
    return fail_flight(st);
  }
  // The batch ran under one savepoint and was undone with it: apply the rows before the failing one again.
  size_t first = f.body + (made ? 1 : 0);
  SQLULEN failed = size_t(f.failed) >= first ? SQLULEN(size_t(f.failed) - first) : 0;
  if (failed > 0) {
    DB_PgDiag keep = st->diag;
    PgFlight g;
    bool made2 = false;
    if (run_pipelined(st, encoded, failed, &g, &made2)) {
      for (size_t i = g.body + (made2 ? 1 : 0); i < g.cmds.size(); ++i) st->row_count += std::atol(PQcmdTuples(g.cmds[i].result));
    } else {
      failed = 0;
    }
    st->diag = keep;
  }
  set_statuses(st, failed, n);
  return fail_flight(st);
}

void forget_description(DB_PgStmt* st) {
  if (st->described != nullptr) PQclear(st->described);
  st->described = nullptr;
  st->described_types.clear();
}

// Result fields of a statement that has not run: its text parsed and described once, nothing executed; the
// column-by-column describe calls that follow reuse that description.
const PGresult* describe_result(DB_PgStmt* st, PgFlight* f) {
  if (st->current != nullptr) return st->current;
  if (st->block != nullptr) return st->block;
  if (st->copy_shape != nullptr) return st->copy_shape;
  DB_PgConn* c = st->conn;
  std::vector<Oid> types;
  for (int i = 0; i < st->markers; ++i)
    types.push_back(size_t(i) < st->params.size() && st->params[size_t(i)].bound
                        ? pg_param_oid(st->params[size_t(i)].sql_type, st->params[size_t(i)].c_type)
                        : 0);
  if (st->described != nullptr && st->described_types == types && st->described_tx == c->tx_gen &&
      st->described_ddl == c->ddl_seq)
    return st->described;
  forget_description(st);
  c->open_flight(f, true);
  PgCmd prep;
  prep.kind = PgCmd::Prepare;
  prep.text = st->sql;
  prep.types = types;
  f->cmds.push_back(std::move(prep));
  PgCmd desc;
  desc.kind = PgCmd::Describe;
  f->cmds.push_back(std::move(desc));
  if (!c->run(f, &st->diag)) {
    fail_flight(st);
    return nullptr;
  }
  // The flight's end would free the description: the statement keeps it instead.
  PgCmd& described = f->cmds[f->body + 1];
  st->described = described.result;
  described.result = nullptr;
  st->described_types = std::move(types);
  st->described_tx = c->tx_gen;
  st->described_ddl = c->ddl_seq;
  return st->described;
}

// Whether column `attnum` of table `table` refuses NULL: 1 or 0, -1 when that cannot be told (a column the
// catalogue does not list, or a failed read, which leaves no error behind: the caller then reports "unknown").
// One round trip per table and transaction (DB_PgConn::not_null).
int column_not_null(DB_PgConn* c, Oid table, int attnum) {
  if (c->not_null_gen != c->tx_gen) {
    c->not_null.clear();
    c->not_null_gen = c->tx_gen;
  }
  auto it = c->not_null.find(table);
  if (it == c->not_null.end()) {
    PgFlight f;
    c->open_flight(&f, true);
    PgCmd q;
    q.kind = PgCmd::Query;
    q.text = "SELECT attnum, attnotnull FROM pg_catalog.pg_attribute WHERE attrelid = $1 AND attnum > 0";
    q.storage.push_back(std::to_string(table));
    q.values.push_back(q.storage.back().c_str());
    f.cmds.push_back(std::move(q));
    DB_PgDiag diag{};
    if (!c->run(&f, &diag)) return -1;
    const PGresult* r = f.result(f.body);
    std::vector<bool> columns;
    for (int row = 0; r != nullptr && row < PQntuples(r); ++row) {
      int n = std::atoi(PQgetvalue(r, row, 0));
      if (n < 1) continue;
      if (size_t(n) > columns.size()) columns.resize(size_t(n), false);
      columns[size_t(n - 1)] = PQgetvalue(r, row, 1)[0] == 't';
    }
    it = c->not_null.emplace(table, std::move(columns)).first;
  }
  if (attnum < 1 || size_t(attnum) > it->second.size()) return -1;
  return it->second[size_t(attnum - 1)] ? 1 : 0;
}

// Whether the statement may give a table column NULLs its table never holds: the far side of an outer join,
// the rows a grouping set adds. Read from the text (a word inside a name only makes the answer "unknown").
bool may_add_nulls(const std::string& sql) {
  std::string lower(sql);
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* word : {"join", "rollup", "cube", "grouping"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The SQL type code, size and digits of a described column.
void sql_type_of(Oid oid, int mod, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits) {
  *digits = 0;
  *size = 0;
  switch (oid) {
    case PG_BOOL: *type = SQL_BIT; *size = 1; break;
    case PG_INT2: *type = SQL_SMALLINT; *size = 5; break;
    case PG_INT4: case PG_OID: *type = SQL_INTEGER; *size = 10; break;
    case PG_INT8: *type = SQL_BIGINT; *size = 19; break;
    case PG_FLOAT4: *type = SQL_REAL; *size = 7; break;
    case PG_FLOAT8: *type = SQL_FLOAT; *size = 15; break;
    case PG_NUMERIC:
      *type = SQL_NUMERIC;
      *size = mod >= 4 ? SQLULEN(((mod - 4) >> 16) & 0xffff) : 1000;
      *digits = mod >= 4 ? SQLSMALLINT((mod - 4) & 0xffff) : 0;
      break;
    case PG_VARCHAR: *type = SQL_WVARCHAR; *size = mod >= 4 ? SQLULEN(mod - 4) : 0; break;
    case PG_BPCHAR: *type = SQL_WCHAR; *size = mod >= 4 ? SQLULEN(mod - 4) : 1; break;
    case PG_NAME: *type = SQL_WVARCHAR; *size = 63; break;
    case PG_BYTEA: *type = SQL_LONGVARBINARY; break;
    case PG_DATE: *type = SQL_TYPE_DATE; *size = 10; break;
    case PG_TIME: *type = SQL_TYPE_TIME; *size = 8; break;
    case PG_TIMESTAMP: case PG_TIMESTAMPTZ:
      *type = SQL_TYPE_TIMESTAMP;
      *size = 26;
      *digits = 6;
      break;
    case PG_UUID: *type = SQL_GUID; *size = 36; break;
    default: *type = SQL_WLONGVARCHAR; break;
  }
}

}  // namespace

// ---- The calls of stmt_api.h on statements ----

// A statement whose connection was freed first: every call answers an invalid handle, and the free
// releases only the statement's own memory.
bool detached(const DB_PgStmt* st) { return st->conn == nullptr; }

SQLRETURN db_stmt_alloc(SQLHDBC conn, SQLHSTMT* stmt) {
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  *stmt = nullptr;
  if (conn == nullptr) return SQL_INVALID_HANDLE;
  if (conn->lost) {
    conn->has_diag = true;
    return SQL_ERROR;
  }
  auto* st = new (std::nothrow) DB_PgStmt;
  if (st == nullptr) return SQL_ERROR;
  st->conn = conn;
  conn->stmts.insert(st);
  *stmt = st;
  return SQL_SUCCESS;
}

void db_stmt_free(SQLHSTMT st) {
  if (st == nullptr) return;
  if (!detached(st)) {
    db_pg_finish_deferred(st);  // its owner settled it before, or lets it go unsettled: read, not lost
    drop_result(st);
    if (!st->prepared_name.empty() && !st->conn->lost)
      st->conn->deferred.push_back("DEALLOCATE " + st->prepared_name);
    st->conn->stmts.erase(st);
  } else {
    if (st->block != nullptr) PQclear(st->block);
    if (st->previous != nullptr && st->previous != st->block) PQclear(st->previous);
    if (st->copy_shape != nullptr) PQclear(st->copy_shape);
  }
  forget_description(st);
  delete st;
}

SQLHDBC db_stmt_conn(SQLHSTMT st) { return st != nullptr ? st->conn : nullptr; }

int db_stmt_count_markers(const char16_t* sql) {
  if (sql == nullptr) return 0;
  std::string ignored;
  return convert_sql(sql, &ignored);
}

int db_stmt_piece_text(const char16_t* piece, std::string* out) {
  out->clear();
  if (piece == nullptr) return 0;
  return convert_sql(piece, out, nullptr, false);
}

SQLRETURN db_stmt_prepare(SQLHSTMT st, const char16_t* sql) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  settle_before_new_result(st);
  st->has_diag = false;
  if (sql == nullptr) return fail(st, "HY009", "no statement text was given");
  drop_result(st);
  if (!st->prepared_name.empty()) st->conn->deferred.push_back("DEALLOCATE " + st->prepared_name);
  st->prepared_name.clear();
  st->prepared_types.clear();
  st->executions = 0;
  st->result_types.clear();
  st->result_types_known = st->text_only = false;
  st->copy_types.clear();
  st->ahead_rows = 0;
  forget_description(st);
  st->cls = db_pg_classify(sql);
  std::string masked;
  st->markers = convert_sql(sql, &st->sql, &masked);
  st->as_cursor = st->cls.kind == DB_PGK_SELECT;
  st->one_statement = masked.find(';') == std::string::npos;
  st->text_only = st->conn->text_results.count(st->sql) > 0;
  st->copy_target.clear();
  st->insert_select.clear();
  st->array_from.clear();
  st->array_bound.clear();
  InsertShape shape;
  if (st->cls.kind == DB_PGK_INSERT && insert_shape_of(st->sql, masked, st->markers, &shape)) {
    if (shape.plain) st->copy_target = shape.target;
    else st->insert_select = insert_select_of(st->sql, masked, shape);
  }
  st->prepared = true;
  if (st->conn->lost) {
    st->conn->set_diag_lost(&st->diag);
    return fail_flight(st);
  }
  return SQL_SUCCESS;
}

SQLRETURN db_stmt_bind_param(SQLHSTMT st, SQLUSMALLINT pos, SQLSMALLINT io, SQLSMALLINT c_type, SQLSMALLINT sql_type,
                             SQLULEN column_size, SQLSMALLINT, SQLPOINTER buf, SQLLEN buflen, SQLLEN* ind) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  if (pos == 0) return fail(st, "07009", "parameter positions start at 1");
  if (!is_var_c(c_type) && fixed_size(c_type) == 0) return fail(st, "HY003", "unsupported C type " + std::to_string(c_type));
  if (st->params.size() < pos) st->params.resize(pos);
  st->params[pos - 1] = PgParamBind{true, io, c_type, sql_type, column_size, buf, buflen, ind};
  st->ahead_rows = 0;
  return SQL_SUCCESS;
}

SQLRETURN db_stmt_bind_col(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN buflen,
                           SQLLEN* ind) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  if (col == 0) return fail(st, "07009", "column numbers start at 1");
  if (!is_var_c(c_type) && fixed_size(c_type) == 0) return fail(st, "HY003", "unsupported C type " + std::to_string(c_type));
  if (st->cols.size() < col) st->cols.resize(col);
  st->cols[col - 1] = PgColBind{buf != nullptr || ind != nullptr, c_type, buf, buflen, ind};
  return SQL_SUCCESS;
}

void db_stmt_reset_params(SQLHSTMT st) {
  if (st == nullptr) return;
  st->params.clear();
  st->ahead_rows = 0;
}

SQLRETURN db_stmt_set_attr(SQLHSTMT st, SQLINTEGER attr, SQLULEN value) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  switch (attr) {
    case SQL_ATTR_PARAMSET_SIZE: st->paramset_size = value > 0 ? value : 1; return SQL_SUCCESS;
    case SQL_ATTR_ROW_ARRAY_SIZE: st->row_array_size = value > 0 ? value : 1; return SQL_SUCCESS;
    case DB_ATTR_NO_SAVEPOINT: st->no_savepoint = value != 0; return SQL_SUCCESS;
    case DB_ATTR_WHOLE_RESULT: st->whole_result = value != 0; return SQL_SUCCESS;
    case DB_ATTR_MANY_ROWS: st->many_rows = value != 0; return SQL_SUCCESS;
    case DB_ATTR_PREPARED_STREAM: st->prepared_stream = value != 0; return SQL_SUCCESS;
    case DB_ATTR_ENDS_TRANSACTION:
      st->ends_transaction = value != 0;
      st->commit_unflushed = value == 2;
      return SQL_SUCCESS;
    default: return fail(st, "HY092", "unknown statement attribute " + std::to_string(attr));
  }
}

SQLRETURN db_stmt_set_attr_ptr(SQLHSTMT st, SQLINTEGER attr, void* ptr) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  switch (attr) {
    case SQL_ATTR_PARAM_STATUS_PTR: st->param_status = static_cast<SQLUSMALLINT*>(ptr); return SQL_SUCCESS;
    case SQL_ATTR_PARAMS_PROCESSED_PTR: st->params_processed = static_cast<SQLULEN*>(ptr); return SQL_SUCCESS;
    case SQL_ATTR_ROWS_FETCHED_PTR: st->rows_fetched = static_cast<SQLULEN*>(ptr); return SQL_SUCCESS;
    default: return fail(st, "HY092", "unknown statement attribute " + std::to_string(attr));
  }
}

namespace {

SQLRETURN execute(SQLHSTMT st, void (*settle)(void*), void* arg) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  settle_before_new_result(st);
  st->tail_outcome = -1;
  // The tail goes only with a deferred COPY of this execute; otherwise it lapses.
  const bool commits = std::exchange(st->commits_next, false);
  std::string tail = std::move(st->commit_tail);
  st->commit_tail.clear();
  st->has_diag = false;
  if (!st->prepared) return fail(st, "HY010", "the statement has no text to execute");
  drop_result(st);
  st->row_count = -1;
  if (st->conn->lost) {
    st->conn->set_diag_lost(&st->diag);
    return fail_flight(st);
  }
  switch (st->cls.kind) {
    case DB_PGK_SELECT: case DB_PGK_INSERT: case DB_PGK_UPDATE: case DB_PGK_DELETE: break;
    default:  // DDL may change what columns refuse NULL, and any statement's columns
      st->conn->not_null_gen = 0;
      ++st->conn->ddl_seq;
  }
  if (st->paramset_size <= 1) {
    st->ahead_rows = 0;
    return execute_one(st);
  }
  if (settle != nullptr) st->commits_next = commits, st->commit_tail = std::move(tail);
  SQLRETURN rc = execute_array(st, settle != nullptr);
  st->ahead_rows = 0;  // used by this execute's COPY, or not wanted
  st->commits_next = false;
  st->commit_tail.clear();
  if (rc == SQL_STILL_EXECUTING) {
    st->conn->settle_hook = settle;
    st->conn->settle_arg = arg;
  }
  return rc;
}

}  // namespace

PgCopyRun::~PgCopyRun() {
  if (failure != nullptr) PQclear(failure);
  if (done != nullptr) PQclear(done);
}

void PgCopyRun::keep(PGresult* r) {
  if (PQresultStatus(r) == PGRES_FATAL_ERROR && failure == nullptr) {
    failure = r;
    return;
  }
  if (done != nullptr) PQclear(done);
  done = r;
}

void DB_PgStmt::finish_stream(bool keep) { db_pg_finish_stream(this, keep); }
void DB_PgStmt::finish_deferred() { db_pg_finish_deferred(this); }
void DB_PgStmt::hold_rows(uint64_t ended) {
  if (cursor_gen == ended && !streaming) cursor_gen = kHeldRows;
}
void DB_PgStmt::connection_freed() {
  streaming = false;
  copy_run.reset();  // a COPY never read ends unfinished with the connection: its rows are not stored
  conn = nullptr;
}

void db_pg_finish_deferred(DB_PgStmt* st) {
  if (st->copy_run == nullptr) return;
  std::unique_ptr<PgCopyRun> run = std::move(st->copy_run);
  DB_PgConn* c = st->conn;
  if (c->copy_pending == st) {
    c->copy_pending = nullptr;
    c->settle_hook = nullptr;  // it settles this COPY: read here, it has nothing left to read
  }
  st->deferred_rc = copy_outcome(st, run.get());
  st->deferred_read = true;
}

SQLRETURN db_stmt_execute(SQLHSTMT st) { return execute(st, nullptr, nullptr); }

SQLRETURN db_stmt_execute_deferred(SQLHSTMT st, void (*settle)(void*), void* arg) {
  return execute(st, settle != nullptr ? settle : +[](void*) {}, arg);
}

SQLRETURN db_stmt_finish(SQLHSTMT st) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  db_pg_finish_deferred(st);
  if (!st->deferred_read) return SQL_SUCCESS;
  st->deferred_read = false;
  return st->deferred_rc;
}

void db_stmt_pump(SQLHSTMT st) {
  if (st == nullptr || detached(st) || st->copy_run == nullptr || st->conn->lost) return;
  if (PQflush(st->conn->pg) < 0) st->conn->mark_lost(PQerrorMessage(st->conn->pg));
}

void db_stmt_encode_ahead(SQLHSTMT st, SQLULEN rows) {
  if (st == nullptr || detached(st)) return;
  st->ahead_rows = 0;
  // Only a COPY whose target is described already: describing it needs the connection.
  if (st->copy_target.empty() || rows < kCopyRows || int(st->copy_types.size()) != st->markers) return;
  long bad = -1;
  // A value that cannot be encoded is met again, and answered, by the execute's own encoding.
  if (copy_encode(st, 0, rows, &st->copy_ahead, &bad)) st->ahead_rows = rows;
}

void db_stmt_set_commit_tail(SQLHSTMT st, const char* tail) {
  if (st == nullptr || detached(st)) return;
  st->commits_next = tail != nullptr;
  st->commit_tail = tail != nullptr ? tail : "";
}

int db_stmt_commit_tail_outcome(SQLHSTMT st) { return st != nullptr ? st->tail_outcome : -1; }

SQLRETURN db_stmt_exec_direct(SQLHSTMT st, const char16_t* sql) {
  SQLRETURN rc = db_stmt_prepare(st, sql);
  if (!SQL_SUCCEEDED(rc)) return rc;
  return db_stmt_execute(st);
}

namespace {

// Delivers up to the row-array size of a COPY stream's rows (the first the execute read, then the rows as they
// come), the first staying the current row.
SQLRETURN fetch_copied(DB_PgStmt* st) {
  const SQLULEN want = st->row_array_size;
  SQLULEN got = 0;
  SQLRETURN rc = SQL_SUCCESS;
  while (got < want) {
    PgRawRow& row = got == 0 ? st->copy_row : st->copy_spare;
    if (st->copy_first.buf != nullptr) {
      row.swap(st->copy_first);
      st->copy_first.clear();
    } else if (!st->streaming) {
      break;
    } else {
      SQLRETURN r = next_copy_row(st, &row, &st->diag);
      if (r == SQL_NO_DATA) break;
      if (r == SQL_ERROR) {
        st->cursor_failed = true;
        st->exhausted = true;
        return fail_flight(st);
      }
    }
    SQLRETURN r = deliver_fields(st, got, [&row](int c) { return raw_field(row, c); });
    if (r == SQL_ERROR) return r;
    if (r == SQL_SUCCESS_WITH_INFO) rc = r;
    if (got == 0) {
      st->current = st->copy_shape;
      st->current_row = 0;
      st->current_raw = true;
    } else {
      row.clear();
    }
    ++got;
  }
  if (st->rows_fetched != nullptr) *st->rows_fetched = got;
  if (got == 0) {
    st->exhausted = true;
    return SQL_NO_DATA;
  }
  return rc;
}

}  // namespace

SQLRETURN db_stmt_fetch(SQLHSTMT st) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  st->has_diag = false;
  if (!st->have_result) return fail_with(st, "24000", "the statement has no result to fetch from");
  if (st->previous != nullptr && st->previous != st->block) PQclear(st->previous);
  st->previous = nullptr;
  st->current = nullptr;
  st->current_row = -1;
  st->current_raw = false;
  st->copy_row.clear();
  std::fill(st->getdata_offset.begin(), st->getdata_offset.end(), 0);
  if (st->copy_stream && (st->streaming || st->copy_first.buf != nullptr)) return fetch_copied(st);
  SQLULEN want = st->row_array_size, got = 0;
  SQLRETURN rc = SQL_SUCCESS;
  while (got < want) {
    if (st->block == nullptr || st->block_row >= PQntuples(st->block)) {
      SQLRETURN r = next_block(st);
      if (r == SQL_NO_DATA) break;
      if (r != SQL_SUCCESS) return r;
      continue;
    }
    SQLRETURN r = deliver(st, st->block, st->block_row, got);
    if (r == SQL_ERROR) return r;
    if (r == SQL_SUCCESS_WITH_INFO) rc = r;
    if (got == 0) {
      st->current = st->block;
      st->current_row = st->block_row;
    }
    ++st->block_row;
    ++got;
  }
  if (st->rows_fetched != nullptr) *st->rows_fetched = got;
  if (got == 0) {
    if (st->block != nullptr) PQclear(st->block);
    st->block = nullptr;
    return SQL_NO_DATA;
  }
  return rc;
}

namespace {

// Column `col` of the current row into buf from byte *offset on (see pg_to_c).
SQLRETURN read_column(DB_PgStmt* st, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN buflen,
                      SQLLEN* ind, SQLLEN* offset) {
  st->has_diag = false;
  if (st->current == nullptr || st->current_row < 0) return fail_with(st, "24000", "no row has been fetched");
  if (col == 0 || col > st->result_types.size()) return fail_with(st, "07009", "no such column");
  int c = int(col) - 1;
  const PgField f = current_field(st, c);
  const bool null = f.null;
  const Oid oid = st->result_types[size_t(c)];
  const int format = st->result_format;
  if (!null && pg_fixed_to_c(oid, format, f.data, f.length, c_type, buf, ind)) return SQL_SUCCESS;
  PgValue v;
  if (!null && !pg_decode(oid, format, f.data, f.length, &v, &st->scratch))
    return fail_with(st, "22018", "the column holds a value the layer cannot read");
  SQLLEN dummy = 0;
  const char* state = nullptr;
  SQLRETURN r = pg_to_c(v, c_type, buf, buflen, ind != nullptr ? ind : &dummy, offset, &state);
  if (r == SQL_ERROR) return fail_with(st, state != nullptr ? state : "07006", "the column cannot be converted");
  if (r == SQL_SUCCESS_WITH_INFO) note_with(st, state != nullptr ? state : "01004", "data truncated");
  return r;
}

}  // namespace

SQLRETURN db_stmt_get_data(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN buflen,
                           SQLLEN* ind) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  if (col > 0 && st->getdata_offset.size() < col) st->getdata_offset.resize(col, 0);
  SQLLEN scratch = 0;
  SQLLEN& offset = col > 0 ? st->getdata_offset[col - 1] : scratch;
  if (offset < 0) return SQL_NO_DATA;
  SQLRETURN r = read_column(st, col, c_type, buf, buflen, ind, &offset);
  // Fixed-size values and the last piece of a long one: the next call answers no data.
  if (r == SQL_SUCCESS) offset = -1;
  return r;
}

SQLRETURN db_stmt_read_column(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN buflen,
                              SQLLEN* ind) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  SQLLEN offset = 0;
  return read_column(st, col, c_type, buf, buflen, ind, &offset);
}

SQLRETURN db_stmt_column_field(SQLHSTMT st, SQLUSMALLINT col, const char** data, SQLLEN* length, uint32_t* oid,
                               int* format) {
  if (st == nullptr || detached(st) || data == nullptr || length == nullptr || oid == nullptr || format == nullptr)
    return SQL_INVALID_HANDLE;
  *data = nullptr;
  *length = SQL_NULL_DATA;
  if (st->current == nullptr || st->current_row < 0) return fail_with(st, "24000", "no row has been fetched");
  if (col == 0 || col > st->result_types.size()) return fail_with(st, "07009", "no such column");
  const int c = int(col) - 1;
  *oid = st->result_types[size_t(c)];
  *format = st->result_format;
  const PgField f = current_field(st, c);
  if (f.null) return SQL_SUCCESS;
  *data = f.data;
  *length = f.length;
  return SQL_SUCCESS;
}

SQLRETURN db_stmt_column_bytes(SQLHSTMT st, SQLUSMALLINT col, const void** data, SQLLEN* length) {
  if (st == nullptr || detached(st) || data == nullptr || length == nullptr) return SQL_INVALID_HANDLE;
  st->has_diag = false;
  const char* field = nullptr;
  uint32_t oid = 0;
  int format = 0;
  SQLRETURN rc = db_stmt_column_field(st, col, &field, length, &oid, &format);
  *data = nullptr;
  if (rc != SQL_SUCCESS) return rc;
  if (oid != PG_BYTEA || format != 1) {
    *length = SQL_NULL_DATA;
    return fail_with(st, "07006", "only a binary bytea value is read where the row holds it");
  }
  *data = field;
  return SQL_SUCCESS;
}


SQLRETURN db_stmt_row_count(SQLHSTMT st, SQLLEN* rows) {
  if (st == nullptr || detached(st) || rows == nullptr) return SQL_INVALID_HANDLE;
  *rows = st->row_count;
  return SQL_SUCCESS;
}

SQLRETURN db_stmt_num_result_cols(SQLHSTMT st, SQLSMALLINT* count) {
  if (st == nullptr || detached(st) || count == nullptr) return SQL_INVALID_HANDLE;
  PgFlight f;
  const PGresult* res = describe_result(st, &f);
  if (res == nullptr) return SQL_ERROR;
  *count = SQLSMALLINT(PQnfields(res));
  return SQL_SUCCESS;
}

SQLRETURN db_stmt_describe_col(SQLHSTMT st, SQLUSMALLINT col, char16_t* name, SQLSMALLINT name_units,
                               SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* column_size,
                               SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  PgFlight f;
  const PGresult* res = describe_result(st, &f);
  if (res == nullptr) return SQL_ERROR;
  if (col == 0 || int(col) > PQnfields(res)) return fail(st, "07009", "no such column");
  int c = int(col) - 1;
  std::u16string n16;
  pg_utf8_to_utf16(PQfname(res, c), &n16);
  if (name_length != nullptr) *name_length = SQLSMALLINT(n16.size());
  SQLRETURN rc = SQL_SUCCESS;
  if (name != nullptr && name_units > 0) {
    size_t k = std::min<size_t>(n16.size(), size_t(name_units - 1));
    std::copy_n(n16.begin(), k, name);
    name[k] = 0;
    if (k < n16.size()) rc = SQL_SUCCESS_WITH_INFO;
  }
  SQLSMALLINT t = 0, d = 0;
  SQLULEN size = 0;
  sql_type_of(PQftype(res, c), PQfmod(res, c), &t, &size, &d);
  if (sql_type != nullptr) *sql_type = t;
  if (column_size != nullptr) *column_size = size;
  if (digits != nullptr) *digits = d;
  if (nullable != nullptr) {
    // The statement description carries no nullability; a column read straight from a table has its
    // table's. An expression's stays unknown.
    *nullable = SQL_NULLABLE_UNKNOWN;
    Oid table = PQftable(res, c);
    int attnum = PQftablecol(res, c);
    if (table != InvalidOid && attnum > 0 && !may_add_nulls(st->sql)) {
      int not_null = column_not_null(st->conn, table, attnum);
      if (not_null >= 0) *nullable = not_null == 1 ? SQL_NO_NULLS : SQL_NULLABLE;
    }
  }
  return rc;
}

SQLRETURN db_stmt_describe_col_type(SQLHSTMT st, SQLUSMALLINT col, uint32_t* type_oid, int32_t* typmod) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  PgFlight f;
  const PGresult* res = describe_result(st, &f);
  if (res == nullptr) return SQL_ERROR;
  if (col == 0 || int(col) > PQnfields(res)) return fail(st, "07009", "no such column");
  if (type_oid != nullptr) *type_oid = uint32_t(PQftype(res, int(col) - 1));
  if (typmod != nullptr) *typmod = int32_t(PQfmod(res, int(col) - 1));
  return SQL_SUCCESS;
}

int db_stmt_result_binary(SQLHSTMT st) {
  const PGresult* r = st == nullptr ? nullptr : (st->current != nullptr ? st->current : st->block);
  if (r == nullptr || PQnfields(r) == 0) return -1;
  for (int c = 0; c < PQnfields(r); ++c)
    if (PQfformat(r, c) != 1) return 0;
  return 1;
}

SQLRETURN db_stmt_close_cursor(SQLHSTMT st) {
  if (st == nullptr || detached(st)) return SQL_INVALID_HANDLE;
  drop_result(st);
  return SQL_SUCCESS;
}
