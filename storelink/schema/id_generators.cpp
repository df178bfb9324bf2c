// id_generators.cpp: DBMS sequences, per-registration generator tables and their routines, row counts
// and maxima. Generator ranges change only inside the generator's own routines (one locked row change
// per range), so concurrent connections never receive the same ids.
#include "schema/id_generators.h"

#include <ctime>
#include <string>
#include <vector>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/local_time.h"
#include "core/maker_lock.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kRoutineMissing = -674;

std::u16string num(int64_t v) { return db_widen(std::to_string(v)); }

bool kind_valid(int* kind) {
  if (*kind == DBS_GENERATOR_ROWID_OLD) *kind = DBS_GENERATOR_ROWID;
  return *kind == DBS_GENERATOR_ROWID || *kind == DBS_GENERATOR_RASTER || *kind == DBS_GENERATOR_RASTERBAND ||
         *kind > DBS_GENERATOR_XML_BASE;
}

// "i<id><suffix>" qualified with the owner when one is given; "" when the owner is refused.
std::u16string generator_object(const char16_t* owner, int registration_id, const char* suffix) {
  std::u16string bare = db_sql_quote(u"i" + num(registration_id) + db_widen(suffix));
  if (owner == nullptr || *owner == 0) return bare;
  std::u16string schema = db_sql_quote(owner);
  return schema.empty() ? u"" : schema + u"." + bare;
}

void write_name(const std::u16string& name, char16_t* out) {
  TZS_wstrncpy(out, name.c_str(), DBS_GENERATOR_NAME_LEN - 1);
  out[DBS_GENERATOR_NAME_LEN - 1] = 0;
}

int sequence_name(_DB_InstanceRecord* conn, const char* name, std::u16string* out) {
  if (name == nullptr || *name == 0) return TZE_INVALID_PARAM_VALUE;
  return dbs_quote_qualified_name(conn, db_widen(name).c_str(), out);
}

// Whether the quoted name is a sequence: 0 with *found set, or the read's failure.
int sequence_present(_DB_InstanceRecord* conn, const std::u16string& seq, bool* found) {
  db::Statement st(conn);
  st.prepare(u"SELECT count(*) FROM pg_catalog.pg_class WHERE oid = to_regclass(CAST(? AS text)) AND relkind = 'S'");
  st.bind(seq);
  int status = st.fetch_one();
  *found = status == 0 && st.int64(1) != 0;
  return status == TZE_FINISHED ? 0 : status;
}

// One sequence function (nextval, currval) of the quoted name into *value. 0 or the failure (recorded).
int sequence_call(_DB_InstanceRecord* conn, const char16_t* function, const std::u16string& seq, int64_t* value) {
  db::Statement st(conn);
  st.prepare(u"SELECT " + std::u16string(function) + u"(CAST(? AS text)::regclass)");
  st.bind(seq);
  int status = st.fetch_one();
  *value = status == 0 ? st.int64(1) : 0;
  return status == TZE_FINISHED ? 0 : status;
}

// The owner table_registry names for the id; "" (the current user's schema) when there is no such row.
// A failed read leaves the extended error as it was: the caller goes on with the current user's schema.
std::u16string registered_owner(_DB_InstanceRecord* conn, int registration_id) {
  _DB_ExtendedError kept = conn->xerr;
  db::Statement st(conn);
  st.prepare(
      u"SELECT owner FROM tze.table_registry WHERE registration_id = ? "
      u"AND to_regclass('tze.table_registry') IS NOT NULL");
  st.bind(int32_t(registration_id));
  int status = st.fetch_one();
  if (status != 0) {
    conn->xerr = kept;
    return u"";
  }
  return st.text(1);
}

// Deletes the kind's rows of generator table `gen` (`narrower` adds to the condition) on the secondary
// connection, committed. 0 or the code.
int delete_kind_rows(_DB_InstanceRecord* conn, const std::u16string& gen, int kind, const char16_t* narrower) {
  db::Statement del(conn, db::On::Secondary);
  del.prepare(u"DELETE FROM " + gen + u" WHERE id_type = ?" + narrower);
  del.bind(int32_t(kind));
  return dbs_end_secondary(conn, del.execute());
}

// Drops the generator table "owner"."i<id>" and its two routines, each when it is there, on the secondary or the
// primary connection in the given commit mode. 0 or the first failing drop's code.
int drop_generator_objects(_DB_InstanceRecord* conn, const char16_t* owner, int registration_id, bool secondary,
                           int mode) {
  std::u16string gen = generator_object(owner, registration_id, "");
  if (gen.empty()) return TZE_INVALID_IDENTIFIER;
  const std::u16string drops[] = {
      u"DROP TABLE IF EXISTS " + gen,
      u"DROP FUNCTION IF EXISTS " + generator_object(owner, registration_id, "_get_ids") + u"(integer, integer)",
      u"DROP FUNCTION IF EXISTS " + generator_object(owner, registration_id, "_return_ids") +
          u"(integer, integer, integer)",
  };
  int first_failure = 0;
  for (const std::u16string& sql : drops) {
    int status =
        secondary ? db_execute_ddlsql2(conn, sql.c_str(), 1, mode) : db_execute_ddlsql(conn, sql.c_str(), 1, mode);
    if (status == TZE_TABLE_NOEXIST || status == TZE_NO_DATA) status = 0;
    if (first_failure == 0) first_failure = status;
  }
  return first_failure;
}

// Drops the kind's returned ranges and moves its main row: next id `next_id`, and the last range too when
// `last_id` is given.
int restart_generator(_DB_InstanceRecord* conn, int kind, const char16_t* owner, int registration_id, int next_id,
                      const int* last_id) {
  if (kind == DBS_GENERATOR_ROWID_OLD) kind = DBS_GENERATOR_ROWID;
  std::u16string gen = generator_object(owner, registration_id, "");
  if (gen.empty()) return TZE_INVALID_IDENTIFIER;
  int status = delete_kind_rows(conn, gen, kind, u" AND num_ids <> -1");
  if (status != 0) return status;
  db::Statement move(conn, db::On::Secondary);
  if (last_id == nullptr) {
    move.prepare(u"UPDATE " + gen + u" SET base_id = ? WHERE id_type = ? AND num_ids = -1");
    move.bind(int32_t(next_id));
  } else {
    move.prepare(u"UPDATE " + gen + u" SET base_id = ?, last_id = ? WHERE id_type = ? AND num_ids = -1");
    move.bind(int32_t(next_id)).bind(int32_t(*last_id));
  }
  move.bind(int32_t(kind));
  return dbs_end_secondary(conn, move.execute());
}

}  // namespace

// ---- Helpers ----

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
  return db_local_mktime(&tm);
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
  // Split at the dots outside quotes; each part keeps its delimiters and follows the name rule.
  std::vector<std::u16string> parts(1);
  quoted = false;
  for (char16_t c : text) {
    if (c == u'"') quoted = !quoted;  // a doubled quote closes and opens again
    if (c == u'.' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (quoted || parts.size() > 2) return TZE_INVALID_PARAM_VALUE;
  out->clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return TZE_INVALID_PARAM_VALUE;
    char16_t part[DB_SQL_NAME_LEN];
    if (db_sql_identifier(conn, parts[i].c_str(), 1, part, DB_SQL_NAME_LEN) != 0) return TZE_INVALID_IDENTIFIER;
    if (i > 0) *out += u".";
    *out += part;
  }
  return 0;
}

int dbs_end_secondary(_DB_InstanceRecord* conn, int status) {
  if (status == 0) return db_commit_ddlsql2(conn);
  db_rollback_ddlsql2(conn);
  return status;
}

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

namespace {

// The class of the lock under which a generator is made ("TIDG").
constexpr int32_t kGeneratorLock = 1414087751;

// The generator's routines to every role holding a privilege on the registered table (both names quoted);
// nothing where either is missing.
int grant_generator(_DB_InstanceRecord* conn, db::On on, const std::u16string& gen, const std::u16string& registered) {
  db::Statement grant(conn, on);
  grant.prepare(u"SELECT \"tze\".id_generator_grant(g, t) FROM (SELECT to_regclass(?) g, to_regclass(?) t) x "
                u"WHERE g IS NOT NULL AND t IS NOT NULL");
  grant.bind(gen).bind(registered);
  return grant.execute();
}

}  // namespace

int DBS_generator_create(_DB_InstanceRecord* conn, int kind, const _TZ_Registration* reg, int start) {
  if (!kind_valid(&kind)) return TZE_FAILURE;
  if (reg == nullptr || reg->owner[0] == 0 || reg->table_name[0] == 0) return TZE_INVALID_PARAM_VALUE;
  const char16_t* owner = reg->owner;
  int registration_id = reg->registration_id;
  std::u16string gen = generator_object(owner, registration_id, "");
  std::u16string get = generator_object(owner, registration_id, "_get_ids");
  std::u16string ret = generator_object(owner, registration_id, "_return_ids");
  std::u16string table = db_sql_quote(reg->table_name);
  if (gen.empty() || table.empty()) return TZE_INVALID_IDENTIFIER;
  std::u16string registered = db_sql_quote(owner) + u"." + table;
  std::u16string key = db_sql_quote(u"i" + num(registration_id) + u"_pk");

  // Sessions making one table's generator at once (its first loads side by side) take turns, so that none meets
  // the other's half-made table or routines; the later one finds what the first made.
  DbMakerLock turn(conn, kGeneratorLock);
  if (int status = turn.take(gen); status != 0) return status;
  // One table holds every kind of the registration's ids: a table a kind made before serves the next kind, so
  // the catalogue is asked first rather than a CREATE failing in the server's log (one made otherwise, outside
  // these turns, is still met as existing).
  db::Statement look(conn, db::On::Secondary);
  look.few_rows().prepare(u"SELECT CASE WHEN to_regclass(?) IS NULL THEN 0 ELSE 1 END");
  look.bind(gen);
  int status = look.fetch_one();
  const bool made = status == 0 && look.int32(1) != 0;
  if ((status = dbs_end_secondary(conn, status)) != 0) return status;
  if (made) {
    status = TZE_TABLE_EXISTS;
  } else {
    std::u16string create = u"CREATE TABLE " + gen +
                            u" (id_type INTEGER NOT NULL, base_id INTEGER NOT NULL, num_ids INTEGER NOT NULL, "
                            u"last_id INTEGER, CONSTRAINT " +
                            key + u" PRIMARY KEY (id_type, num_ids, base_id))";
    status = db_execute_ddlsql2(conn, create.c_str(), 1, DB_DDL_COMMIT);
  }
  if (status == TZE_TABLE_EXISTS) {
    _DB_ExtendedError kept = conn->xerr;
    db_clear_tze_error(conn);
    db::Statement st(conn, db::On::Secondary);
    st.prepare(u"SELECT id_type, base_id, num_ids, last_id FROM " + gen + u" LIMIT 0");
    status = dbs_end_secondary(conn, st.execute());
    // A table of the name made otherwise: the words of the CREATE that met it, when one ran.
    if (status == TZE_ATTR_NOEXIST && !made) conn->xerr = kept;
    if (status != 0) return status;
  } else if (status != 0) {
    return status;
  }

  // The routines run with the owner's rights on their own table only; the table's name sits in the body
  // as a literal inside a literal, so its quotes are doubled twice.
  std::u16string get_body =
      u"SELECT * FROM \"tze\".id_generator_get_ids(" + db_sql_literal(gen) + u"::regclass, $1, $2)";
  std::u16string ret_body =
      u"SELECT \"tze\".id_generator_return_ids(" + db_sql_literal(gen) + u"::regclass, $1, $2, $3)";
  const std::u16string statements[] = {
      u"CREATE OR REPLACE FUNCTION " + get +
          u"(id_typeval integer, num_requested_fidsval integer, OUT base_fidval integer, "
          u"OUT num_obtained_fidsval integer) LANGUAGE sql SECURITY DEFINER "
          u"SET search_path = pg_catalog, pg_temp AS " +
          db_sql_literal(get_body),
      u"CREATE OR REPLACE FUNCTION " + ret +
          u"(id_typeval integer, base_fidval integer, num_fidsval integer) RETURNS void LANGUAGE sql "
          u"SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS " +
          db_sql_literal(ret_body),
      u"REVOKE ALL ON FUNCTION " + get + u"(integer, integer) FROM PUBLIC",
      u"REVOKE ALL ON FUNCTION " + ret + u"(integer, integer, integer) FROM PUBLIC",
      u"REVOKE ALL ON TABLE " + gen + u" FROM PUBLIC",
  };
  for (const std::u16string& sql : statements) {
    status = db_execute_ddlsql2(conn, sql.c_str(), 1, DB_DDL_COMMIT);
    if (status == TZE_NO_DATA) status = 0;
    if (status != 0) return status;
  }
  // The key does not make the main row unique per kind, so an existing one is looked for.
  db::Statement main_row(conn, db::On::Secondary);
  main_row.prepare(u"INSERT INTO " + gen + u" (id_type, base_id, num_ids, last_id) SELECT ?, ?, -1, ? " +
                   u"WHERE NOT EXISTS (SELECT 1 FROM " + gen + u" WHERE id_type = ? AND num_ids = -1)");
  main_row.bind(int32_t(kind)).bind(int32_t(start)).bind(int32_t(start)).bind(int32_t(kind));
  status = dbs_end_secondary(conn, main_row.execute());
  if (status != 0) return status;
  // Whoever may use the registered table may take ids for it.
  return dbs_end_secondary(conn, grant_generator(conn, db::On::Secondary, gen, registered));
}

int DBS_generator_grant(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (reg == nullptr || reg->owner[0] == 0 || reg->table_name[0] == 0) return TZE_INVALID_PARAM_VALUE;
  std::u16string gen = generator_object(reg->owner, reg->registration_id, "");
  std::u16string table = db_sql_quote(reg->table_name);
  if (gen.empty() || table.empty()) return TZE_INVALID_IDENTIFIER;
  // Committed at once like every grant: the caller answers once the last of them is in.
  int status = grant_generator(conn, db::On::Primary, gen, db_sql_quote(reg->owner) + u"." + table);
  return status == 0 ? db_commit_ddlsql(conn) : status;
}

int DBS_generator_revoke(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* grantee) {
  if (reg == nullptr || grantee == nullptr || reg->owner[0] == 0 || reg->table_name[0] == 0)
    return TZE_INVALID_PARAM_VALUE;
  std::u16string gen = generator_object(reg->owner, reg->registration_id, "");
  std::u16string table = db_sql_quote(reg->table_name);
  if (gen.empty() || table.empty()) return TZE_INVALID_IDENTIFIER;
  db::Statement revoke(conn, db::On::Primary);
  revoke.prepare(u"SELECT \"tze\".id_generator_revoke(g, t, ?) FROM (SELECT to_regclass(?) g, to_regclass(?) t) x "
                 u"WHERE g IS NOT NULL AND t IS NOT NULL");
  revoke.bind(db_name_exact(conn, grantee)).bind(gen).bind(db_sql_quote(reg->owner) + u"." + table);
  int status = revoke.execute();
  return status == 0 ? db_commit_ddlsql(conn) : status;
}

namespace {

// Whether the generator's get routine (quoted and qualified) is there, asked of the catalogue: 0 (*there set) or
// the statement's code.
int routine_there(_DB_InstanceRecord* conn, const std::u16string& routine, bool* there) {
  db::Statement exists(conn, db::On::Secondary);
  exists.few_rows().prepare(u"SELECT CASE WHEN to_regprocedure(?) IS NULL THEN 0 ELSE 1 END");
  exists.bind(routine + u"(integer, integer)");
  int status = exists.fetch_one();
  *there = status == 0 && exists.int32(1) != 0;
  return dbs_end_secondary(conn, status);
}

}  // namespace

int DBS_generator_routine_exists(_DB_InstanceRecord* conn, const char16_t* get_routine) {
  std::u16string routine;
  int status = dbs_quote_qualified_name(conn, get_routine, &routine);
  bool there = false;
  if (status == 0) status = routine_there(conn, routine, &there);
  return status != 0 ? status : there ? 1 : 0;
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
  // A look without taking ids (count 0) is how callers ask whether the generator is there yet: its absence is an
  // answer, asked of the catalogue, not a failed call in the log.
  if (count == 0) {
    bool there = false;
    if ((status = routine_there(conn, routine, &there)) != 0) return status;
    if (!there) return TZE_TABLE_NOEXIST;
  }

  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT * FROM " + routine + u"(?, ?)");
  st.bind(int32_t(kind)).bind(int32_t(count));
  status = st.fetch_one();
  int base = st.int32(1), obtained = st.int32(2);  // NULL reads 0
  status = dbs_end_secondary(conn, status);
  if (status == kRoutineMissing) return TZE_TABLE_NOEXIST;
  if (status != 0) return status;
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
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT " + routine + u"(?, ?, ?)");
  st.bind(int32_t(kind)).bind(int32_t(first_id)).bind(int32_t(count));
  status = dbs_end_secondary(conn, st.execute());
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
  if (gen.empty()) return TZE_INVALID_IDENTIFIER;
  int status = delete_kind_rows(conn, gen, kind, u"");
  // Without a table the routines may still be there: the drops below tidy up.
  if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  if (status == 0) {
    db::Statement left(conn, db::On::Secondary);
    left.prepare(u"SELECT COUNT(*) FROM " + gen);
    status = left.fetch_one();
    int64_t remaining = left.int64(1);
    status = dbs_end_secondary(conn, status);
    if (status != 0) return status;
    if (remaining != 0) return 0;
  }
  db_clear_tze_error(conn);
  return drop_generator_objects(conn, owner, registration_id, true, DB_DDL_COMMIT);
}

int dbs_generator_drop(_DB_InstanceRecord* conn, const char16_t* owner, int registration_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return drop_generator_objects(conn, owner, registration_id, false, DB_DDL_NO_COMMIT);
}

int DBS_generator_set_nextval(_DB_InstanceRecord* conn, int kind, int registration_id, int next_id) {
  std::u16string owner = registered_owner(conn, registration_id);
  return restart_generator(conn, kind, owner.c_str(), registration_id, next_id, nullptr);
}

int DBS_generator_reset(_DB_InstanceRecord* conn, int kind, const _TZ_Registration* reg, int start) {
  if (reg == nullptr) return TZE_INVALID_PARAM_VALUE;
  return restart_generator(conn, kind, reg->owner, reg->registration_id, start, &start);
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
  if (status == TZE_TABLE_EXISTS) return DBS_SEQUENCE_EXISTS;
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
  bool found = false;
  status = sequence_present(conn, seq, &found);
  if (status != 0) return status;
  return found ? 0 : DBS_SEQUENCE_MISSING;
}

int DBS_sequence_get_nextval(_DB_InstanceRecord* conn, const char* name, int64_t* value) {
  if (value == nullptr) return TZE_INVALID_PARAM_VALUE;
  *value = 0;
  std::u16string seq;
  int status = sequence_name(conn, name, &seq);
  if (status != 0) return status;
  // The draw is the existence test: a name that is no relation fails (42P01), one that is no sequence too
  // (42809). A test through pg_class cost a fresh backend's planner half a millisecond more.
  status = sequence_call(conn, u"nextval", seq, value);
  if (status == TZE_TABLE_NOEXIST || (status != 0 && db_sqlstate_is(conn->xerr.detail, "42809"))) {
    *value = 0;
    return DBS_SEQUENCE_MISSING;
  }
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

int DBS_sequence_get_currval(_DB_InstanceRecord* conn, const char16_t* name, int64_t* value) {
  if (value == nullptr || name == nullptr) return TZE_INVALID_PARAM_VALUE;
  *value = 0;
  std::u16string seq;
  int status = dbs_quote_qualified_name(conn, name, &seq);
  if (status != 0) return status;
  bool found = false;
  status = sequence_present(conn, seq, &found);
  if (status != 0) return status;
  if (!found) return DBS_SEQUENCE_MISSING;
  // currval fails for a sequence this session has not drawn from; the next value stands in for it then.
  status = sequence_call(conn, u"currval", seq, value);
  if (status != 0) {
    db_clear_tze_error(conn);
    status = sequence_call(conn, u"nextval", seq, value);
  }
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

int DBS_sequence_get_increment(_DB_InstanceRecord* conn, const char* name, int* value) {
  if (value == nullptr) return TZE_INVALID_PARAM_VALUE;
  *value = 0;
  std::u16string seq;
  int status = sequence_name(conn, name, &seq);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT s.seqincrement FROM pg_catalog.pg_sequence s WHERE s.seqrelid = to_regclass(CAST(? AS text))");
  st.bind(seq);
  status = st.fetch_one();
  if (status == TZE_FINISHED) return DBS_SEQUENCE_MISSING;
  if (status != 0) return TZE_DBMS_ERROR;
  *value = int(st.int64(1));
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
  char16_t col[DB_SQL_NAME_LEN];
  if (db_sql_identifier(conn, db_widen(column).c_str(), 1, col, DB_SQL_NAME_LEN) != 0) return TZE_INVALID_IDENTIFIER;
  db::Statement st(conn);
  st.prepare(u"SELECT MAX(" + std::u16string(col) + u") FROM " + name);
  status = st.fetch_one();
  if (status == 0) *value = st.int64(1);
  return status == TZE_FINISHED ? 0 : status;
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
  db::Statement st(conn);
  st.prepare(sql);
  status = st.fetch_one();
  if (status == 0) *count = int(st.int64(1));
  return status == TZE_FINISHED ? 0 : status;
}

int DBS_table_get_row_count(_DB_InstanceRecord* conn, const char16_t* table, int* count) {
  return DBS_table_get_row_count_with_where_clause(conn, table, nullptr, count);
}
}
