// logfile_setops.cpp: log files made from others inside the database: combine (intersection, union,
// difference, symmetric difference) as derived tables, copy, and removal of duplicate ids.
// A target that is one of the sources is rebuilt in one transaction, so a failure leaves it unchanged.
#include "core/error_report.h"
#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

// "SELECT tze_row_id FROM <table> <alias> WHERE tze_row_id > 0 [AND alias.logfile_data_id = <id>]"
std::u16string source_rows(_DB_InstanceRecord* conn, const _TZ_LogInfo& r, const std::u16string& alias) {
  std::u16string s = u"SELECT " + alias + u".tze_row_id FROM " + lf_data_table(conn, r) + u" " + alias + u" WHERE " +
                     alias + u".tze_row_id > 0";
  if (!lf_own_table(r)) s += u" AND " + alias + u".logfile_data_id = " + lf_num(r.logfile_data_id);
  return s;
}

std::u16string difference(_DB_InstanceRecord* conn, const _TZ_LogInfo& a, const _TZ_LogInfo& b) {
  std::u16string s = source_rows(conn, a, u"lf1") + u" AND NOT EXISTS (SELECT 1 FROM " + lf_data_table(conn, b) +
                     u" lf2 WHERE lf2.tze_row_id = lf1.tze_row_id";
  if (!lf_own_table(b)) s += u" AND lf2.logfile_data_id = " + lf_num(b.logfile_data_id);
  return s + u")";
}

// INSERT of the rows of `select` (one column) into the target's table.
std::u16string insert_into(_DB_InstanceRecord* conn, const _TZ_LogInfo& t, const std::u16string& select) {
  if (lf_own_table(t))
    return u"INSERT INTO " + lf_data_table(conn, t) + u" (tze_row_id) SELECT s.r FROM (" + select + u") s(r)";
  return u"INSERT INTO " + lf_data_table(conn, t) + u" (logfile_data_id, tze_row_id) SELECT " +
         lf_num(t.logfile_data_id) + u", s.r FROM (" + select + u") s(r)";
}

std::u16string clear_rows(_DB_InstanceRecord* conn, const _TZ_LogInfo& t) {
  if (lf_own_table(t)) return u"DELETE FROM " + lf_data_table(conn, t);
  return u"DELETE FROM " + lf_data_table(conn, t) + u" WHERE logfile_data_id = " + lf_num(t.logfile_data_id);
}

bool same_name(const LfName& a, const LfName& b) { return lf_same(a.owner, b.owner) && a.name == b.name; }

std::u16string full_name(_DB_InstanceRecord* conn, const LfName& n) {
  return lf_current_database(conn) + u":" + n.owner + u"." + n.name;
}

// Makes the target from a source's record: same table, layer and column, persistent like it.
int make_target(_DB_InstanceRecord* conn, const _TZ_LogInfo& like, const std::u16string& name, _TZ_LogInfo* out) {
  *out = like;
  lf_copy(out->name, TZ_LOGNAME_LEN, name);
  out->session_tag = out->logfile_id = out->logfile_data_id = out->pool_table_id = 0;
  out->flags &= ~(TZ_LOG_STANDALONE | TZ_LOG_SESSION | TZ_LOG_TEMP_TABLE);
  return DB_log_create(conn, out);
}

int run(_DB_InstanceRecord* conn, const std::u16string& sql) {
  int st = lf_exec(conn, true, sql, {});
  if (st != 0) {
    lf_rollback(conn, true);
    return st;
  }
  return lf_commit(conn, true);
}

}  // namespace

extern "C" {

int DB_log_combine(_DB_InstanceRecord* conn, const char16_t* first, const char16_t* second, const char16_t* target,
                   int op, int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (first == nullptr || second == nullptr || target == nullptr || count == nullptr) return TZE_INVALID_PARAM_VALUE;
  *count = 0;
  LfName tn, an, bn;
  if (lf_parse_name(conn, target, u"", &tn) != 0) return TZE_INVALID_PARAM_VALUE;
  if (!lf_owner_rule(conn, tn.owner)) return TZE_NOT_READY;
  if (lf_parse_name(conn, first, u"", &an) != 0 || lf_parse_name(conn, second, u"", &bn) != 0)
    return TZE_INVALID_PARAM_VALUE;
  bool replace_a = same_name(tn, an), replace_b = same_name(tn, bn);
  if (lf_cache_is_open(conn, an) || lf_cache_is_open(conn, bn)) return TZE_LOG_IS_OPEN;
  _TZ_LogInfo a{}, b{}, existing{};
  int st = DB_log_get_by_name(conn, full_name(conn, an).c_str(), &a);
  if (st == 0) st = DB_log_get_by_name(conn, full_name(conn, bn).c_str(), &b);
  if (st != 0) return st;
  if (!replace_a && !replace_b) {
    st = DB_log_get_by_name(conn, full_name(conn, tn).c_str(), &existing);
    if (st == 0) return TZE_LOG_EXISTS;
    if (st != TZE_LOG_NOEXIST) return st;
  }
  const int match = TZ_LOG_NEEDS_ROWID | TZ_LOG_LAYER | TZ_LOG_NAMED_COLUMN;
  if ((a.flags & match) != (b.flags & match) || a.layer_id != b.layer_id || a.registration_id != b.registration_id)
    return TZE_INVALID_PARAM_VALUE;
  if (op < TZ_LOG_INTERSECT || op > TZ_LOG_SYMDIFF) return TZE_INVALID_PARAM_VALUE;
  if (lf_data_table(conn, a).empty() || lf_data_table(conn, b).empty()) return TZE_INVALID_PARAM_VALUE;
  // A result that replaces a source is built aside first.
  std::u16string build_name = full_name(conn, tn);
  if (replace_a || replace_b) {
    char16_t tmp[TZ_LOGNAME_LEN];
    if ((st = DB_log_make_name(conn, tmp)) != 0) return st;
    build_name = tmp;
  }
  _TZ_LogInfo t{};
  if ((st = make_target(conn, a, build_name, &t)) != 0) return st;
  std::u16string select;
  switch (op) {
    case TZ_LOG_INTERSECT:
      select = source_rows(conn, a, u"la") + u" INTERSECT " + source_rows(conn, b, u"lb");
      break;
    case TZ_LOG_UNION:
      select = source_rows(conn, a, u"la") + u" UNION " + source_rows(conn, b, u"lb");
      break;
    case TZ_LOG_DIFFERENCE:
      select = difference(conn, a, b);
      break;
    default:
      select = difference(conn, a, b) + u" UNION " + difference(conn, b, a);
      break;
  }
  st = run(conn, insert_into(conn, t, select));
  if (st == 0) st = lf_count_record(conn, t, count);
  if (st == 0 && (replace_a || replace_b)) {
    const _TZ_LogInfo& src = replace_a ? a : b;
    std::u16string src_table = lf_data_table(conn, src);
    // Emptying and refilling the source commit together or not at all.
    st = lf_exec(conn, true, clear_rows(conn, src), {});
    if (st == 0) st = lf_exec(conn, true, insert_into(conn, src, source_rows(conn, t, u"lt")), {});
    if (st == 0)
      st = lf_commit(conn, true);
    else
      lf_rollback(conn, true);
  }
  if (st != 0 || replace_a || replace_b) {
    _DB_ExtendedError saved = conn->xerr;
    LfName made;
    if (lf_parse_name(conn, t.name, u"", &made) == 0) lf_delete(conn, made);
    conn->xerr = saved;
  }
  if (st != 0) *count = 0;
  return st;
}

int DB_log_copy(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (source == nullptr || target == nullptr) return TZE_INVALID_PARAM_VALUE;
  LfName tn, sn;
  if (lf_parse_name(conn, target, u"", &tn) != 0) return TZE_INVALID_PARAM_VALUE;
  if (!lf_owner_rule(conn, tn.owner)) return TZE_NOT_READY;
  if (lf_parse_name(conn, source, u"", &sn) != 0) return TZE_INVALID_PARAM_VALUE;
  _TZ_LogInfo s{}, t{}, existing{};
  int st = DB_log_get_by_name(conn, full_name(conn, sn).c_str(), &s);
  if (st != 0) return st;
  if (lf_cache_is_open(conn, sn)) return TZE_LOG_IS_OPEN;
  if (same_name(sn, tn)) return 0;
  st = DB_log_get_by_name(conn, full_name(conn, tn).c_str(), &existing);
  if (st == 0) {
    if (lf_cache_is_open(conn, tn)) return TZE_LOG_IS_OPEN;
    if ((st = lf_delete(conn, tn)) != 0) return st;
  } else if (st != TZE_LOG_NOEXIST) {
    return st;
  }
  if ((st = make_target(conn, s, full_name(conn, tn), &t)) != 0) return st;
  if (lf_data_table(conn, s).empty()) st = TZE_INVALID_PARAM_VALUE;
  if (st == 0) st = run(conn, insert_into(conn, t, source_rows(conn, s, u"ls")));
  if (st != 0) {
    _DB_ExtendedError saved = conn->xerr;
    lf_delete(conn, tn);
    conn->xerr = saved;
  }
  return st;
}

int DB_log_sort(_DB_InstanceRecord* conn, const char16_t* name, int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (name == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  LfName n;
  if (lf_parse_name(conn, name, u"", &n) != 0) return TZE_INVALID_PARAM_VALUE;
  if (!lf_owner_rule(conn, n.owner)) return TZE_NOT_READY;
  _TZ_LogInfo r{};
  int st = DB_log_get_by_name(conn, name, &r);
  if (st != 0) return st;
  if (lf_cache_is_open(conn, n)) return TZE_LOG_IS_OPEN;
  std::u16string table = lf_data_table(conn, r);
  if (table.empty()) return TZE_INVALID_PARAM_VALUE;
  std::u16string sql = u"DELETE FROM " + table + u" a USING " + table +
                       u" b WHERE a.tze_row_id = b.tze_row_id AND a.ctid > b.ctid";
  if (!lf_own_table(r))
    sql += u" AND a.logfile_data_id = " + lf_num(r.logfile_data_id) + u" AND b.logfile_data_id = " +
           lf_num(r.logfile_data_id);
  if ((st = run(conn, sql)) != 0) return st;
  return lf_count_record(conn, r, count);
}

}  // extern "C"
