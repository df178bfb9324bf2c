// id_generators.cpp: DBMS sequences, per-registration generator tables and their routines, row counts
// and maxima. Generator ranges change only inside the generator's own routines (one locked row change
// per range), so concurrent connections never receive the same ids.
#include "schema/id_generators.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kSequenceMissing = -400;
constexpr int kSequenceExists = -401;
constexpr int kRoutineMissing = -674;

std::u16string u16(const char* s) {
  std::u16string out;
  for (; s != nullptr && *s != 0; ++s) out += char16_t(static_cast<unsigned char>(*s));
  return out;
}

std::u16string num(int64_t v) { return u16(std::to_string(v).c_str()); }

bool kind_valid(int* kind) {
  if (*kind == DBS_GENERATOR_ROWID_OLD) *kind = DBS_GENERATOR_ROWID;
  return *kind == DBS_GENERATOR_ROWID || *kind == DBS_GENERATOR_RASTER || *kind == DBS_GENERATOR_RASTERBAND ||
         *kind > DBS_GENERATOR_XML_BASE;
}

// "i<id>" qualified with the owner when one is given.
std::u16string generator_object(const char16_t* owner, int registration_id, const char* suffix) {
  std::u16string bare = u"i" + num(registration_id) + u16(suffix);
  if (owner == nullptr || *owner == 0) return dbs_quote_identifier(bare);
  return dbs_quote_identifier(owner) + u"." + dbs_quote_identifier(bare);
}

void write_name(const std::u16string& name, char16_t* out) {
  size_t n = name.size() < size_t(DBS_GENERATOR_NAME_LEN - 1) ? name.size() : size_t(DBS_GENERATOR_NAME_LEN - 1);
  std::memcpy(out, name.data(), n * sizeof(char16_t));
  out[n] = 0;
}

// A text as a single-quoted SQL literal (standard_conforming_strings is on).
std::u16string literal(const std::u16string& s) {
  std::u16string out = u"'";
  for (char16_t c : s) {
    out += c;
    if (c == u'\'') out += u'\'';
  }
  return out + u"'";
}

int sequence_name(_DB_InstanceRecord* conn, const char* name, std::u16string* out) {
  if (name == nullptr || *name == 0) return TZE_INVALID_PARAM_VALUE;
  return dbs_quote_qualified_name(conn, u16(name).c_str(), out);
}

// The owner table_registry names for the id; "" (the current user's schema) when there is no such row.
std::u16string registered_owner(_DB_InstanceRecord* conn, int registration_id);

}  // namespace

// ---- Statement helpers ----

DbsArg DbsArg::int32(int32_t v) {
  DbsArg a{INT32};
  a.i32 = v;
  return a;
}
DbsArg DbsArg::int64(int64_t v) {
  DbsArg a{INT64};
  a.i64 = v;
  return a;
}
DbsArg DbsArg::wide(const char16_t* v) {
  DbsArg a{TEXT};
  a.text = v != nullptr ? v : u"";
  return a;
}
DbsArg DbsArg::timestamp(time_t local_seconds) {
  DbsArg a{TIMESTAMP};
  a.ts = dbs_local_timestamp(local_seconds);
  return a;
}

SQL_TIMESTAMP_STRUCT dbs_local_timestamp(time_t seconds) {
  struct tm tm {};
  localtime_r(&seconds, &tm);
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = SQLSMALLINT(tm.tm_year + 1900);
  ts.month = SQLUSMALLINT(tm.tm_mon + 1);
  ts.day = SQLUSMALLINT(tm.tm_mday);
  ts.hour = SQLUSMALLINT(tm.tm_hour);
  ts.minute = SQLUSMALLINT(tm.tm_min);
  ts.second = SQLUSMALLINT(tm.tm_sec);
  return ts;
}

time_t dbs_timestamp_seconds(const SQL_TIMESTAMP_STRUCT& ts) {
  struct tm tm {};
  tm.tm_year = ts.year - 1900;
  tm.tm_mon = ts.month - 1;
  tm.tm_mday = ts.day;
  tm.tm_hour = ts.hour;
  tm.tm_min = ts.minute;
  tm.tm_sec = ts.second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::u16string dbs_quote_identifier(const std::u16string& name) {
  std::u16string out = u"\"";
  for (char16_t c : name) {
    out += c;
    if (c == u'"') out += u'"';
  }
  return out + u"\"";
}

int dbs_quote_qualified_name(_DB_InstanceRecord* conn, const char16_t* name, std::u16string* out) {
  if (name == nullptr || out == nullptr) return TZE_INVALID_PARAM_VALUE;
  std::u16string text(name);
  // A database prefix ends at the first colon outside quotes.
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'"') quoted = !quoted;
    if (!quoted && text[i] == u':') {
      std::u16string db = text.substr(0, i);
      if (conn != nullptr && TZS_wstrcasecmp(db.c_str(), conn->database_name) != 0) return TZE_INVALID_DATABASE;
      text = text.substr(i + 1);
      break;
    }
  }
  std::vector<std::u16string> parts(1);
  std::vector<bool> part_quoted(1, false);
  quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == u'"') {
        parts.back() += u'"';
        ++i;
      } else {
        quoted = !quoted;
        part_quoted.back() = true;
      }
    } else if (c == u'.' && !quoted) {
      parts.emplace_back();
      part_quoted.push_back(false);
    } else if (!quoted && c == u'\'') {
      continue;  // 'owner'.table names the owner as it is written
    } else {
      parts.back() += quoted ? c : TZS_wtolower(c);
    }
  }
  if (quoted || parts.size() > 2) return TZE_INVALID_PARAM_VALUE;
  out->clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return TZE_INVALID_PARAM_VALUE;
    if (i > 0) *out += u".";
    *out += dbs_quote_identifier(parts[i]);
  }
  return 0;
}

int dbs_run(_DB_InstanceRecord* conn, bool secondary, const std::u16string& sql, std::initializer_list<DbsArg> args,
            int64_t* value, int* is_null) {
  _DB_CliRecord rec;
  if (secondary)
    db_cli_init2(conn, &rec);
  else
    db_cli_init(conn, &rec);
  std::vector<DbsArg> bound(args);
  std::vector<SQLLEN> inds(bound.size(), 0);
  int status = db_cli_prepare_stmt(&rec, sql.c_str());
  for (size_t i = 0; status == 0 && i < bound.size(); ++i) {
    DbsArg& a = bound[i];
    switch (a.kind) {
      case DbsArg::INT32:
        status = db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, &a.i32, 0, nullptr);
        break;
      case DbsArg::INT64:
        status = db_cli_bind_by_pos(&rec, SQL_C_SBIGINT, SQL_BIGINT, 0, &a.i64, 8, nullptr);
        break;
      case DbsArg::TEXT: {
        SQLULEN units = TZS_wstrlen(a.text) + 1;
        status = db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, units, const_cast<char16_t*>(a.text),
                                    SQLLEN(units), nullptr);
        break;
      }
      case DbsArg::TIMESTAMP:
        inds[i] = sizeof(a.ts);
        status = db_cli_bind_by_pos(&rec, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, &a.ts, sizeof(a.ts), &inds[i]);
        break;
    }
  }
  int64_t result = 0;
  SQLLEN result_ind = 0;
  if (status == 0 && value != nullptr) status = db_cli_define_by_pos(&rec, SQL_C_SBIGINT, &result, 8, &result_ind);
  if (status == 0) {
    status = db_cli_execute_stmt(&rec, 1);
    if (status == TZE_NO_DATA) status = 0;
  }
  if (status == 0 && value != nullptr) {
    status = db_cli_fetch(&rec);
    if (status == TZE_FINISHED) {
      *value = 0;
      status = DBS_NO_ROW;
    } else if (status == 0) {
      *value = result_ind == SQL_NULL_DATA ? 0 : result;
      if (is_null != nullptr) *is_null = result_ind == SQL_NULL_DATA;
    }
  }
  if (status != 0 && status != DBS_NO_ROW) {
    if (rec.native_code != 0 || rec.sqlstate[0] != 0) db_cli_set_xerr(conn, &rec);
    if (conn->xerr.code == 0) conn->xerr.code = status;
  }
  db_cli_free(&rec);
  if (secondary) {
    if (status == 0 || status == DBS_NO_ROW) {
      int committed = db_commit_ddlsql2(conn);
      if (committed != 0) return committed;
    } else {
      db_rollback_ddlsql2(conn);
    }
  }
  return status;
}

namespace {
std::u16string registered_owner(_DB_InstanceRecord* conn, int registration_id) {
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int32_t id = registration_id;
  char16_t owner[TZ_REG_OWNER_LEN * 2 + 2] = {0};
  SQLLEN ind = 0;
  int status = db_cli_prepare_stmt(&rec, u"SELECT owner FROM tze.table_registry WHERE registration_id = ? "
                                         u"AND to_regclass('tze.table_registry') IS NOT NULL");
  if (status == 0) status = db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, &id, 0, nullptr);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_WCHAR, owner, TZ_REG_OWNER_LEN * 2 + 1, &ind);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status == 0) status = db_cli_fetch(&rec);
  db_cli_free(&rec);
  if (status != 0 || ind == SQL_NULL_DATA) return u"";
  return owner;
}
}  // namespace

extern "C" {

// ---- Names ----

void db_make_id_table_name(int registration_id, const char16_t* /*database*/, const char16_t* owner,
                           char16_t* out) {
  write_name(generator_object(owner, registration_id, ""), out);
}

void db_make_generator_get_range_name(const char16_t* /*database*/, const char16_t* owner, int registration_id,
                                      char16_t* out) {
  write_name(generator_object(owner, registration_id, "_get_ids"), out);
}

void db_make_generator_return_range_name(const char16_t* /*database*/, const char16_t* owner,
                                         int registration_id, char16_t* out) {
  write_name(generator_object(owner, registration_id, "_return_ids"), out);
}

// ---- Generators ----

int DBS_generator_create(_DB_InstanceRecord* conn, int kind, const _TZ_Registration* reg, int start) {
  if (!kind_valid(&kind)) return TZE_FAILURE;
  if (reg == nullptr || reg->owner[0] == 0 || reg->table_name[0] == 0) return TZE_INVALID_PARAM_VALUE;
  const char16_t* owner = reg->owner;
  const char16_t* table = reg->table_name;
  int registration_id = reg->registration_id;
  std::u16string gen = generator_object(owner, registration_id, "");
  std::u16string get = generator_object(owner, registration_id, "_get_ids");
  std::u16string ret = generator_object(owner, registration_id, "_return_ids");
  std::u16string registered = dbs_quote_identifier(owner) + u"." + dbs_quote_identifier(table);
  std::u16string bare = u"i" + num(registration_id);

  std::u16string create = u"CREATE TABLE " + gen +
                          u" (id_type INTEGER NOT NULL, base_id INTEGER NOT NULL, num_ids INTEGER NOT NULL, "
                          u"last_id INTEGER, CONSTRAINT " +
                          dbs_quote_identifier(bare + u"_pk") + u" PRIMARY KEY (id_type, num_ids, base_id))";
  int status = db_execute_ddlsql2(conn, create.c_str(), 1, DB_DDL_COMMIT);
  if (status == TZE_TABLE_EXISTS) {
    _DB_ExtendedError kept = conn->xerr;
    db_clear_tze_error(conn);
    status = dbs_run(conn, true, u"SELECT id_type, base_id, num_ids, last_id FROM " + gen + u" LIMIT 0", {});
    if (status == TZE_ATTR_NOEXIST) conn->xerr = kept;
    if (status != 0) return status;
  } else if (status != 0) {
    return status;
  }

  // The routines run with the owner's rights on their own table only; the table's name sits in the body
  // as a literal inside a literal, so its quotes are doubled twice.
  std::u16string gen_literal = literal(gen);
  std::u16string get_body = u"SELECT * FROM \"tze\".id_generator_get_ids(" + gen_literal + u"::regclass, $1, $2)";
  std::u16string ret_body = u"SELECT \"tze\".id_generator_return_ids(" + gen_literal + u"::regclass, $1, $2, $3)";
  const std::u16string statements[] = {
      u"CREATE OR REPLACE FUNCTION " + get +
          u"(id_typeval integer, num_requested_fidsval integer, OUT base_fidval integer, "
          u"OUT num_obtained_fidsval integer) LANGUAGE sql SECURITY DEFINER "
          u"SET search_path = pg_catalog, pg_temp AS " +
          literal(get_body),
      u"CREATE OR REPLACE FUNCTION " + ret +
          u"(id_typeval integer, base_fidval integer, num_fidsval integer) RETURNS void LANGUAGE sql "
          u"SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS " +
          literal(ret_body),
      u"REVOKE ALL ON FUNCTION " + get + u"(integer, integer) FROM PUBLIC",
      u"REVOKE ALL ON FUNCTION " + ret + u"(integer, integer, integer) FROM PUBLIC",
      u"REVOKE ALL ON TABLE " + gen + u" FROM PUBLIC",
      // The key does not make the main row unique per kind, so an existing one is looked for.
      u"INSERT INTO " + gen + u" (id_type, base_id, num_ids, last_id) SELECT " + num(kind) + u", " + num(start) +
          u", -1, " + num(start) + u" WHERE NOT EXISTS (SELECT 1 FROM " + gen + u" WHERE id_type = " + num(kind) +
          u" AND num_ids = -1)",
  };
  for (const std::u16string& sql : statements) {
    status = db_execute_ddlsql2(conn, sql.c_str(), 1, DB_DDL_COMMIT);
    if (status == TZE_NO_DATA) status = 0;
    if (status != 0) return status;
  }
  // Whoever may use the registered table may take ids for it.
  return dbs_run(conn, true,
                 u"SELECT \"tze\".id_generator_grant(CAST(? AS text)::regclass, CAST(? AS text)::regclass)",
                 {DbsArg::wide(gen.c_str()), DbsArg::wide(registered.c_str())});
}

int DBS_generator_get_range(_DB_InstanceRecord* conn, int kind, const char16_t* get_routine, int count,
                            int* first_id, int* number) {
  if (first_id == nullptr || number == nullptr) return TZE_INVALID_PARAM_VALUE;
  *first_id = 0;
  *number = 0;
  if (!kind_valid(&kind)) return TZE_FAILURE;
  std::u16string routine;
  int status = dbs_quote_qualified_name(conn, get_routine, &routine);
  if (status != 0) return status;

  _DB_CliRecord rec;
  db_cli_init2(conn, &rec);
  int32_t k = kind, n = count, base = 0, obtained = 0;
  SQLLEN base_ind = 0, obtained_ind = 0;
  status = db_cli_prepare_stmt(&rec, (u"SELECT * FROM " + routine + u"(?, ?)").c_str());
  if (status == 0) status = db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, &k, 0, nullptr);
  if (status == 0) status = db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, &n, 0, nullptr);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SLONG, &base, 4, &base_ind);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SLONG, &obtained, 4, &obtained_ind);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status == 0) status = db_cli_fetch(&rec);
  if (status != 0) {
    db_cli_set_xerr(conn, &rec);
    db_cli_free(&rec);
    db_rollback_ddlsql2(conn);
    return status == kRoutineMissing ? TZE_TABLE_NOEXIST : status;
  }
  db_cli_free(&rec);
  status = db_commit_ddlsql2(conn);
  if (status != 0) return status;
  if (base_ind == SQL_NULL_DATA) base = 0;
  if (obtained_ind == SQL_NULL_DATA) obtained = 0;
  if (count >= 0 && base == 0) return TZE_TABLE_NOEXIST;
  *first_id = base;
  *number = obtained;
  return 0;
}

int DBS_generator_return_range(_DB_InstanceRecord* conn, int kind, const char16_t* return_routine, int count,
                               int first_id) {
  std::u16string routine;
  int status = dbs_quote_qualified_name(conn, return_routine, &routine);
  if (status != 0) return status;
  if (kind == DBS_GENERATOR_ROWID_OLD) kind = DBS_GENERATOR_ROWID;
  status = dbs_run(conn, true, u"SELECT " + routine + u"(?, ?, ?)",
                   {DbsArg::int32(kind), DbsArg::int32(first_id), DbsArg::int32(count)});
  return status == kRoutineMissing ? TZE_TABLE_NOEXIST : status;
}

int DBS_generator_exists(_DB_InstanceRecord* conn, int kind, const char16_t* get_routine) {
  int first = 0, number = 0;
  return DBS_generator_get_range(conn, kind, get_routine, 0, &first, &number) == 0 ? 1 : 0;
}

int DBS_generator_delete(_DB_InstanceRecord* conn, int kind, int registration_id) {
  if (kind == DBS_GENERATOR_ROWID_OLD) kind = DBS_GENERATOR_ROWID;
  std::u16string owner_name = registered_owner(conn, registration_id);
  const char16_t* owner = owner_name.c_str();
  std::u16string gen = generator_object(owner, registration_id, "");
  int status = dbs_run(conn, true, u"DELETE FROM " + gen + u" WHERE id_type = ?", {DbsArg::int32(kind)});
  if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  if (status == 0) {
    int64_t remaining = 0;
    status = dbs_run(conn, true, u"SELECT COUNT(*) FROM " + gen, {}, &remaining);
    if (status != 0) return status;
    if (remaining != 0) return 0;
  }
  db_clear_tze_error(conn);
  const std::u16string drops[] = {
      u"DROP TABLE IF EXISTS " + gen,
      u"DROP FUNCTION IF EXISTS " + generator_object(owner, registration_id, "_get_ids") + u"(integer, integer)",
      u"DROP FUNCTION IF EXISTS " + generator_object(owner, registration_id, "_return_ids") +
          u"(integer, integer, integer)",
  };
  int first_failure = 0;
  for (const std::u16string& sql : drops) {
    status = db_execute_ddlsql2(conn, sql.c_str(), 1, DB_DDL_COMMIT);
    if (status == TZE_TABLE_NOEXIST || status == TZE_NO_DATA) status = 0;
    if (first_failure == 0) first_failure = status;
  }
  return first_failure;
}

int DBS_generator_set_nextval(_DB_InstanceRecord* conn, int kind, int registration_id, int next_id) {
  if (kind == DBS_GENERATOR_ROWID_OLD) kind = DBS_GENERATOR_ROWID;
  std::u16string owner_name = registered_owner(conn, registration_id);
  const char16_t* owner = owner_name.c_str();
  std::u16string gen = generator_object(owner, registration_id, "");
  int status = dbs_run(conn, true, u"DELETE FROM " + gen + u" WHERE id_type = ? AND num_ids <> -1",
                       {DbsArg::int32(kind)});
  if (status != 0) return status;
  return dbs_run(conn, true, u"UPDATE " + gen + u" SET base_id = ? WHERE id_type = ? AND num_ids = -1",
                 {DbsArg::int32(next_id), DbsArg::int32(kind)});
}

int DBS_generator_reset(_DB_InstanceRecord* conn, int kind, const _TZ_Registration* reg, int start) {
  if (kind == DBS_GENERATOR_ROWID_OLD) kind = DBS_GENERATOR_ROWID;
  if (reg == nullptr) return TZE_INVALID_PARAM_VALUE;
  const char16_t* owner = reg->owner;
  int registration_id = reg->registration_id;
  std::u16string gen = generator_object(owner, registration_id, "");
  int status = dbs_run(conn, true, u"DELETE FROM " + gen + u" WHERE id_type = ? AND num_ids <> -1",
                       {DbsArg::int32(kind)});
  if (status != 0) return status;
  return dbs_run(conn, true,
                 u"UPDATE " + gen + u" SET base_id = ?, last_id = ? WHERE id_type = ? AND num_ids = -1",
                 {DbsArg::int32(start), DbsArg::int32(start), DbsArg::int32(kind)});
}

// ---- Sequences ----

int DBS_sequence_create(_DB_InstanceRecord* conn, const char* name, int64_t start, int increment, int64_t maxvalue,
                        int cycle, int cache) {
  std::u16string seq;
  int status = sequence_name(conn, name, &seq);
  if (status != 0) return status;
  std::u16string sql = u"CREATE SEQUENCE " + seq + u" INCREMENT BY " + num(increment) + u" START WITH " + num(start);
  if (maxvalue != -1) sql += u" MAXVALUE " + num(maxvalue);
  sql += cycle == 1 ? u" CYCLE" : u" NO CYCLE";
  if (cache == 1 || cache == -1)
    sql += u" CACHE 1";
  else
    sql += u" CACHE " + num(cache);
  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  if (status == TZE_TABLE_EXISTS) return kSequenceExists;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "SQL: <%U>\n", sql.c_str());
    return TZE_DBMS_ERROR;
  }
  return db_execute_ddlsql(conn, (u"GRANT USAGE, SELECT ON SEQUENCE " + seq + u" TO PUBLIC").c_str(), 1,
                           DB_DDL_COMMIT);
}

int DBS_sequence_delete(_DB_InstanceRecord* conn, const char* name) {
  std::u16string seq;
  int status = sequence_name(conn, name, &seq);
  if (status != 0) return status;
  status = db_execute_ddlsql(conn, (u"DROP SEQUENCE " + seq).c_str(), 1, DB_DDL_COMMIT);
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

int DBS_sequence_exists(_DB_InstanceRecord* conn, const char* name) {
  std::u16string seq;
  int status = sequence_name(conn, name, &seq);
  if (status != 0) return status;
  int64_t found = 0;
  status = dbs_run(conn, false,
                   u"SELECT count(*) FROM pg_catalog.pg_class WHERE oid = to_regclass(CAST(? AS text)) "
                   u"AND relkind = 'S'",
                   {DbsArg::wide(seq.c_str())}, &found);
  if (status != 0) return status;
  return found != 0 ? 0 : kSequenceMissing;
}

int DBS_sequence_get_nextval(_DB_InstanceRecord* conn, const char* name, int64_t* value) {
  if (value == nullptr) return TZE_INVALID_PARAM_VALUE;
  *value = 0;
  std::u16string seq;
  int status = sequence_name(conn, name, &seq);
  if (status != 0) return status;
  if (DBS_sequence_exists(conn, name) == kSequenceMissing) return kSequenceMissing;
  status = dbs_run(conn, false, u"SELECT nextval(CAST(? AS text)::regclass)", {DbsArg::wide(seq.c_str())}, value);
  if (status == DBS_NO_ROW) return 0;
  return status == 0 ? 0 : (status == TZE_TABLE_NOEXIST ? kSequenceMissing : TZE_DBMS_ERROR);
}

int DBS_sequence_get_currval(_DB_InstanceRecord* conn, const char16_t* name, int64_t* value) {
  if (value == nullptr || name == nullptr) return TZE_INVALID_PARAM_VALUE;
  *value = 0;
  std::u16string seq;
  int status = dbs_quote_qualified_name(conn, name, &seq);
  if (status != 0) return status;
  int64_t found = 0;
  status = dbs_run(conn, false,
                   u"SELECT count(*) FROM pg_catalog.pg_class WHERE oid = to_regclass(CAST(? AS text)) "
                   u"AND relkind = 'S'",
                   {DbsArg::wide(seq.c_str())}, &found);
  if (status != 0) return status;
  if (found == 0) return kSequenceMissing;
  // currval fails for a sequence this session has not drawn from; the next value stands in for it then.
  status = dbs_run(conn, false, u"SELECT currval(CAST(? AS text)::regclass)", {DbsArg::wide(seq.c_str())}, value);
  if (status != 0) {
    db_clear_tze_error(conn);
    status = dbs_run(conn, false, u"SELECT nextval(CAST(? AS text)::regclass)", {DbsArg::wide(seq.c_str())}, value);
  }
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

int DBS_sequence_get_increment(_DB_InstanceRecord* conn, const char* name, int* value) {
  if (value == nullptr) return TZE_INVALID_PARAM_VALUE;
  *value = 0;
  std::u16string seq;
  int status = sequence_name(conn, name, &seq);
  if (status != 0) return status;
  int64_t increment = 0;
  status = dbs_run(conn, false,
                   u"SELECT s.seqincrement FROM pg_catalog.pg_sequence s "
                   u"WHERE s.seqrelid = to_regclass(CAST(? AS text))",
                   {DbsArg::wide(seq.c_str())}, &increment);
  if (status == DBS_NO_ROW) return kSequenceMissing;
  if (status != 0) return TZE_DBMS_ERROR;
  *value = int(increment);
  return 0;
}

int DBS_sequence_set_increment(_DB_InstanceRecord* conn, const char16_t* name, int increment) {
  if (name == nullptr) return TZE_INVALID_PARAM_VALUE;
  std::string narrow;
  for (const char16_t* p = name; *p != 0; ++p) {
    if (*p > 127) return TZE_INVALID_PARAM_VALUE;
    narrow += char(*p);
  }
  int current = 0;
  int status = DBS_sequence_get_increment(conn, narrow.c_str(), &current);
  if (status != 0 || current == increment) return status;
  std::u16string seq;
  status = dbs_quote_qualified_name(conn, name, &seq);
  if (status != 0) return status;
  std::u16string sql = u"ALTER SEQUENCE " + seq + u" INCREMENT BY " + num(increment);
  if (increment == 1) sql += u" CACHE 1";
  return db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
}

// ---- Table reads ----

int DBS_table_get_max_id(_DB_InstanceRecord* conn, const char16_t* table, const char* column, int64_t* value) {
  if (value == nullptr || column == nullptr || *column == 0) return TZE_INVALID_PARAM_VALUE;
  *value = 0;
  std::u16string name;
  int status = dbs_quote_qualified_name(conn, table, &name);
  if (status != 0) return status;
  std::u16string col;
  for (const char* p = column; *p != 0; ++p) col += TZS_wtolower(char16_t(static_cast<unsigned char>(*p)));
  status = dbs_run(conn, false, u"SELECT MAX(" + dbs_quote_identifier(col) + u") FROM " + name, {}, value);
  return status == DBS_NO_ROW ? 0 : status;
}

int DBS_table_get_row_count_with_where_clause(_DB_InstanceRecord* conn, const char16_t* table,
                                              const char16_t* condition, int* count) {
  if (count == nullptr) return TZE_INVALID_PARAM_VALUE;
  *count = 0;
  std::u16string name;
  int status = dbs_quote_qualified_name(conn, table, &name);
  if (status != 0) return status;
  std::u16string sql = u"SELECT COUNT(*) FROM " + name;
  if (condition != nullptr && *condition != 0) sql += u" WHERE " + std::u16string(condition);
  int64_t rows = 0;
  status = dbs_run(conn, false, sql, {}, &rows);
  if (status == DBS_NO_ROW) status = 0;
  if (status == 0) *count = int(rows);
  return status;
}

int DBS_table_get_row_count(_DB_InstanceRecord* conn, const char16_t* table, int* count) {
  return DBS_table_get_row_count_with_where_clause(conn, table, nullptr, count);
}
}
