// logfile_setops.cpp: log files made from others inside the database: combine (intersection, union,
// difference, symmetric difference) as derived tables, copy, and removal of duplicate ids.
// A target that is one of the sources is rebuilt in one transaction, so a failure leaves it unchanged.
#include "core/error_report.h"
#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

// A statement text built in pieces, with the values of its markers in text order.
struct Sql {
  // Each ? in text pairs with one element of params by position, so a piece that carries a marker
  // of its own would shift every later value.
  std::u16string text;
  std::vector<LfParam> params;
  // Returns the object so that pieces chain. A value after a piece needs parentheses, as in (q <<
  // piece).value(v), because the member call binds tighter than <<.
  Sql& operator<<(const std::u16string& piece) {
    text += piece;
    return *this;
  }
  Sql& value(int v) {
    text += u"?";
    params.push_back(lf_int(v));
    return *this;
  }
};

// "SELECT <alias>.tze_row_id FROM <table> <alias> WHERE <alias>.tze_row_id > 0 [AND <alias>.logfile_data_id = ?]"
void source_rows(_DB_InstanceRecord* conn, Sql& q, const _TZ_LogInfo& r, const std::u16string& alias) {
  // The alias must differ between the sources of one statement only where they share a scope. Row
  // ids of 0 and below never reach a result.
  q << u"SELECT " + alias + u".tze_row_id FROM " + lf_data_table(conn, r) + u" " + alias + u" WHERE " + alias +
           u".tze_row_id > 0";
  // A table with rows of several log files needs the id filter; without it the other log files'
  // rows would be read as this one's.
  if (!lf_own_table(r)) (q << u" AND " + alias + u".logfile_data_id = ").value(r.logfile_data_id);
}

// Appends the rows of a that have no partner in b. Nothing here removes duplicates: a = {1, 2, 2,
// 3} with b = {3} gives 1, 2, 2, whereas INTERSECT and UNION return each id once.
void difference(_DB_InstanceRecord* conn, Sql& q, const _TZ_LogInfo& a, const _TZ_LogInfo& b) {
  source_rows(conn, q, a, u"lf1");
  q << u" AND NOT EXISTS (SELECT 1 FROM " + lf_data_table(conn, b) + u" lf2 WHERE lf2.tze_row_id = lf1.tze_row_id";
  // This filter belongs inside the subquery, before its closing parenthesis, so that only b's own
  // rows can rule out a row of a.
  if (!lf_own_table(b)) (q << u" AND lf2.logfile_data_id = ").value(b.logfile_data_id);
  q << u")";
}

// INSERT into the target's table of the rows (one column) of the query that `select` appends.
template <typename Select>
Sql insert_into(_DB_InstanceRecord* conn, const _TZ_LogInfo& t, Select select) {
  Sql q;
  if (lf_own_table(t)) {
    q << u"INSERT INTO " + lf_data_table(conn, t) + u" (tze_row_id) SELECT s.r FROM (";
  } else {
    q << u"INSERT INTO " + lf_data_table(conn, t) + u" (logfile_data_id, tze_row_id) SELECT ";
    // The target's id is pushed before select runs because its marker comes first in the text.
    // Target 7 with sources 3 and 4, all in a shared table, binds 7, 3, 4.
    q.value(t.logfile_data_id) << u", s.r FROM (";
  }
  select(q);
  // The alias s(r) gives the selected column a fixed name, so the outer SELECT works for a plain
  // query and for a set operation alike.
  q << u") s(r)";
  return q;
}

// In a table shared with other log files the WHERE is what keeps their rows; only a log file's own
// table is emptied outright.
Sql clear_rows(_DB_InstanceRecord* conn, const _TZ_LogInfo& t) {
  Sql q;
  q << u"DELETE FROM " + lf_data_table(conn, t);
  if (!lf_own_table(t)) (q << u" WHERE logfile_data_id = ").value(t.logfile_data_id);
  return q;
}

// Executes q on the secondary connection, leaving the transaction open.
int execute(_DB_InstanceRecord* conn, const Sql& q) {
  // The caller must end the transaction with a commit or a rollback on the same secondary
  // connection.
  db::Statement st(conn, db::On::Secondary);
  st.prepare(q.text);
  lf_bind(st, q.params);
  return st.execute();
}

bool same_name(const LfName& a, const LfName& b) { return a.owner == b.owner && a.name == b.name; }

// Makes the target from a source's record: same table, layer and column, persistent like it.
int make_target(_DB_InstanceRecord* conn, const _TZ_LogInfo& like, const std::u16string& name, _TZ_LogInfo* out) {
  *out = like;
  lf_copy(out->name, TZ_LOGNAME_LEN, name);
  // The ids and storage flags tell where the source keeps its rows. They are cleared so that the
  // new record does not point at the source's data.
  out->session_tag = out->logfile_id = out->logfile_data_id = out->pool_table_id = 0;
  out->flags &= ~(TZ_LOG_STANDALONE | TZ_LOG_SESSION | TZ_LOG_TEMP_TABLE);
  return DB_log_create(conn, out);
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
  // Both can be true when all three names are equal; a and b are then the same log file, and
  // either can be replaced.
  bool replace_a = same_name(tn, an), replace_b = same_name(tn, bn);
  // This covers a target that replaces a source as well, since its name is then one of these two.
  if (lf_cache_is_open(conn, an) || lf_cache_is_open(conn, bn)) return TZE_LOG_IS_OPEN;
  _TZ_LogInfo a{}, b{}, existing{};
  int st = DB_log_get_by_name(conn, lf_full_name(conn, an).c_str(), &a);
  if (st == 0) st = DB_log_get_by_name(conn, lf_full_name(conn, bn).c_str(), &b);
  if (st != 0) return st;
  // A target that is not a source must be new: TZE_LOG_NOEXIST is the one answer that lets the
  // work go on.
  if (!replace_a && !replace_b) {
    st = DB_log_get_by_name(conn, lf_full_name(conn, tn).c_str(), &existing);
    if (st == 0) return TZE_LOG_EXISTS;
    if (st != TZE_LOG_NOEXIST) return st;
  }
  // Row ids can be compared only if both log files refer to the same layer and column in the same
  // way.
  const int match = TZ_LOG_NEEDS_ROWID | TZ_LOG_LAYER | TZ_LOG_NAMED_COLUMN;
  if ((a.flags & match) != (b.flags & match) || a.layer_id != b.layer_id || a.registration_id != b.registration_id)
    return TZE_INVALID_PARAM_VALUE;
  // The check relies on the constants running from INTERSECT up to SYMDIFF, and it lets the switch
  // below treat its default as the symmetric difference.
  if (op < TZ_LOG_INTERSECT || op > TZ_LOG_SYMDIFF) return TZE_INVALID_PARAM_VALUE;
  if (lf_data_table(conn, a).empty() || lf_data_table(conn, b).empty()) return TZE_INVALID_PARAM_VALUE;
  // A result that replaces a source is built aside first.
  std::u16string build_name = lf_full_name(conn, tn);
  // The fill still reads the source, so the result goes under a temporary name and the source
  // keeps its old rows until the swap.
  if (replace_a || replace_b) {
    char16_t tmp[TZ_LOGNAME_LEN];
    if ((st = DB_log_make_name(conn, tmp)) != 0) return st;
    build_name = tmp;
  }
  _TZ_LogInfo t{};
  if ((st = make_target(conn, a, build_name, &t)) != 0) return st;
  Sql fill = insert_into(conn, t, [&](Sql& q) {
    switch (op) {
      case TZ_LOG_INTERSECT:
        source_rows(conn, q, a, u"la");
        q << u" INTERSECT ";
        source_rows(conn, q, b, u"lb");
        break;
      case TZ_LOG_UNION:
        source_rows(conn, q, a, u"la");
        q << u" UNION ";
        source_rows(conn, q, b, u"lb");
        break;
      case TZ_LOG_DIFFERENCE:
        difference(conn, q, a, b);
        break;
      // Each side's leftovers are joined: a = {1, 2} and b = {2, 3} give {1} and {3}, so the
      // result is {1, 3}.
      default:
        difference(conn, q, a, b);
        q << u" UNION ";
        difference(conn, q, b, a);
        break;
    }
  });
  st = lf_run(conn, fill.text, fill.params);
  // Counted from the built log file, before any source is touched.
  if (st == 0) st = lf_count_record(conn, t, count);
  if (st == 0 && (replace_a || replace_b)) {
    const _TZ_LogInfo& src = replace_a ? a : b;
    // Emptying and refilling the source commit together or not at all.
    st = execute(conn, clear_rows(conn, src));
    if (st == 0) st = execute(conn, insert_into(conn, src, [&](Sql& q) { source_rows(conn, q, t, u"lt"); }));
    if (st == 0)
      st = lf_commit(conn, true);
    else
      lf_rollback(conn, true);
  }
  // After a replacement t was only a stepping stone, and after a failure it is incomplete. Only a
  // new target that was filled stays.
  if (st != 0 || replace_a || replace_b) {
    // Deleting may overwrite the connection's error, so the one that explains st is put back
    // afterwards.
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
  int st = DB_log_get_by_name(conn, lf_full_name(conn, sn).c_str(), &s);
  if (st != 0) return st;
  if (lf_cache_is_open(conn, sn)) return TZE_LOG_IS_OPEN;
  // Comes after the lookup, so a missing source is still reported, and before the delete below,
  // which would otherwise remove the source itself.
  if (same_name(sn, tn)) return 0;
  st = DB_log_get_by_name(conn, lf_full_name(conn, tn).c_str(), &existing);
  if (st == 0) {
    if (lf_cache_is_open(conn, tn)) return TZE_LOG_IS_OPEN;
    if ((st = lf_delete(conn, tn)) != 0) return st;
  } else if (st != TZE_LOG_NOEXIST) {
    return st;
  }
  if ((st = make_target(conn, s, lf_full_name(conn, tn), &t)) != 0) return st;
  // Sets st instead of returning, so that the cleanup below removes the target just made.
  if (lf_data_table(conn, s).empty()) st = TZE_INVALID_PARAM_VALUE;
  if (st == 0) {
    Sql fill = insert_into(conn, t, [&](Sql& q) { source_rows(conn, q, s, u"ls"); });
    st = lf_run(conn, fill.text, fill.params);
  }
  if (st != 0) {
    _DB_ExtendedError saved = conn->xerr;
    lf_delete(conn, tn);
    conn->xerr = saved;
  }
  return st;
}

// Leaves one row for each tze_row_id; no order is imposed on the rows.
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
  Sql q;
  // ctid is the row's physical place, so the earliest copy survives. With id 5 at (0,1), (0,4) and
  // (1,2), the last two each find an earlier partner and go.
  q << u"DELETE FROM " + table + u" a USING " + table + u" b WHERE a.tze_row_id = b.tze_row_id AND a.ctid > b.ctid";
  // Both aliases need the filter. Without the one on b, another log file's earlier row with the
  // same id would delete this log file's only copy.
  if (!lf_own_table(r)) {
    (q << u" AND a.logfile_data_id = ").value(r.logfile_data_id);
    (q << u" AND b.logfile_data_id = ").value(r.logfile_data_id);
  }
  if ((st = lf_run(conn, q.text, q.params)) != 0) return st;
  // Taken after the delete, so the caller gets the number of rows that remain.
  return lf_count_record(conn, r, count);
}

}  // extern "C"
