// state_tree_common.cpp: the query forms over a versioned table's delta tables, the id query runner and the
// callbacks of a connection that no session serves, for the state-tree diagnoses and repairs.
#include "state_tree_common.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "schema/registration_lookup.h"
#include "schema/version_constraints.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace dbadmin {

using U16 = std::u16string;

// One buffer serves all four names, so each is copied into its string before the next call
// overwrites it.
Names::Names(_DB_InstanceRecord* conn) {
  char16_t buf[DB_SQL_NAME_LEN];
  db_make_states_table_name(conn, buf);
  states = buf;
  db_make_versions_table_name(conn, buf);
  versions = buf;
  db_make_state_lineages_table_name(conn, buf);
  lineages = buf;
  db_make_mvtables_modified_table_name(conn, buf);
  mvtables = buf;
}

// Stops at the first name that cannot be made and returns its code; the fields after it then stay
// as they were, so out is usable only on 0.
int table_names(_DB_InstanceRecord* conn, const _TZ_Registration& reg, TableNames* out) {
  char16_t buf[DB_SQL_NAME_LEN];
  out->registration_id = reg.registration_id;
  // Registration 57 gives the alias V__57.
  out->alias = db_widen("V__" + std::to_string(reg.registration_id));
  int status = db_sql_table_name(conn, reg.database_name, reg.owner, reg.table_name, buf, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  out->table = buf;
  if ((status = db_make_adds_table_name(conn, reg.registration_id, reg.database_name, reg.owner, buf)) != 0)
    return status;
  out->adds = buf;
  if ((status = db_make_deletes_table_name(conn, reg.registration_id, reg.database_name, reg.owner, buf)) != 0)
    return status;
  out->deletes = buf;
  if ((status = db_sql_identifier(conn, reg.rowid_column, 1, buf, DB_SQL_NAME_LEN)) != 0) return status;
  out->rowid = buf;
  return 0;
}

// Only the presence of the variable counts, so a value of 0 selects NOT IN as well. Both forms
// take the same five pairs, so the caller's binding does not depend on the choice.
QueryForm duplicates_form() { return std::getenv("TZEREPAIR_USE_NOT_IN_QRY") != nullptr ? kDuplicatesNotIn : kDuplicates; }

namespace {

// Lines joined without separator, or each ended by a line break for reading (TZEPRETTYSQL).
class QueryText {
 public:
  QueryText() : pretty_(std::getenv("TZEPRETTYSQL") != nullptr) {}
  // Without TZEPRETTYSQL nothing is put between the pieces, so each piece must bring its own
  // trailing space where the next one starts with a word.
  QueryText& operator<<(const U16& line) {
    text_ += line;
    if (pretty_) text_ += u'\n';
    return *this;
  }
  const U16& text() const { return text_; }

 private:
  bool pretty_;
  U16 text_;
};

// The lineage's states up to a state: one pair of values.
U16 lineage_states(const TableNames&, const U16& lineages) {
  return u"(SELECT l.lineage_id FROM " + lineages + u" l WHERE l.lineage_name = ? AND l.lineage_id <= ?)";
}

// Adds rows of the lineage that no delete entry of the lineage hides (two pairs), limited by `extra`.
void visible_adds(QueryText& q, const TableNames& t, const U16& lineages, const U16& columns, const U16& extra) {
  // Placeholders in text order: those in extra, the pair of the delete test, then the pair of the
  // outer lineage join. With lineage states 0, 5 and 9, row 7 added at 5 is hidden at state 9 by
  // the delete entry (deleted_at 9, row 7, state 5), but still shows at state 5, where that entry
  // lies beyond the limit. A non-empty extra must end in AND.
  q << u"SELECT " + columns + u" FROM " + t.adds + u" a," + lineages + u" sl "
    << u"WHERE " + extra + u"NOT EXISTS (SELECT tze_deletes_row_id,tze_state_id FROM " + t.deletes + u" "
    << u"WHERE deleted_at IN " + lineage_states(t, lineages) + u" "
    << u"AND a." + t.rowid + u" = tze_deletes_row_id AND a.tze_state_id = tze_state_id) AND "
    << u"a.tze_state_id = sl.lineage_id AND sl.lineage_name = ? AND sl.lineage_id <= ?";
}

// Row 7 unhidden in the business table and with one visible add counts 2 and is listed; with two
// visible adds it counts 3. A base row is hidden by a lineage delete entry for its row id whatever
// that entry's tze_state_id, while an adds row needs both to match.
U16 duplicates(const TableNames& t, const U16& lineages, bool not_in) {
  QueryText q;
  const U16& v = t.alias;
  q << u"SELECT " + v + u"." + t.rowid + u",COUNT(" + v + u"." + t.rowid + u") "
    << u"FROM (SELECT b." + t.rowid + u" FROM " + t.table + u" b ";
  // Both tests keep the same rows as long as tze_deletes_row_id is not null; a single null in the
  // list would make NOT IN reject every row. Each branch uses one pair, which keeps the total at
  // five.
  if (not_in)
    q << u"WHERE b." + t.rowid + u" NOT IN (SELECT tze_deletes_row_id FROM " + t.deletes + u" "
      << u"WHERE deleted_at IN " + lineage_states(t, lineages) + u") ";
  else
    q << u"WHERE NOT EXISTS (SELECT tze_deletes_row_id FROM " + t.deletes + u" "
      << u"WHERE deleted_at IN " + lineage_states(t, lineages) + u" AND b." + t.rowid + u" = tze_deletes_row_id) ";
  // Limits the base side to row ids that also have a visible add.
  q << u"AND b." + t.rowid + u" IN (";
  visible_adds(q, t, lineages, u"a." + t.rowid, u"");
  // UNION ALL keeps equal row ids apart; a plain UNION would merge them and no count could exceed
  // 1.
  q << u") UNION ALL ";
  visible_adds(q, t, lineages, u"a." + t.rowid, u"");
  q << u") " + v + u" GROUP BY " + v + u"." + t.rowid + u" HAVING COUNT(" + v + u"." + t.rowid + u") > 1";
  return q.text();
}

// Row 7 in the business table and added at states 5 and 9, nothing deleted, comes back as (7,9),
// (7,5), (7,0). The descending state order puts the base copy, given state 0, last for its id.
U16 versions_of_rows(const TableNames& t, const U16& lineages) {
  QueryText q;
  const U16& v = t.alias;
  // The ids travel as one array value, so the text is the same for any number of them, and an
  // empty array matches no row. The closing AND means a further condition must follow.
  const U16 listed = u" = ANY (CAST(? AS bigint[])) AND ";
  q << u"SELECT " + v + u"." + t.rowid + u"," + v + u".tze_state_id "
    << u"FROM (SELECT b." + t.rowid + u",CAST(0 AS bigint) AS tze_state_id FROM " + t.table + u" b "
    << u"WHERE b." + t.rowid + listed + u"b." + t.rowid + u" NOT IN (SELECT tze_deletes_row_id FROM " + t.deletes +
           u" "
    << u"WHERE deleted_at IN " + lineage_states(t, lineages) + u") UNION ALL ";
  visible_adds(q, t, lineages, u"a." + t.rowid + u",a.tze_state_id", u"a." + t.rowid + listed);
  q << u") " + v + u" ORDER BY " + v + u"." + t.rowid + u" ASC," + v + u".tze_state_id DESC";
  return q.text();
}

// Suppose row 7 has delete entries (5,7,0) and (9,7,0), written as deleted_at, row id, state, and
// was added again at state 5. The first joins that add and lands in dels; the second names the
// same copy with 9 > 5 and is returned. In the second branch an entry (0,7,0) on an existing base
// row plays the part of the first. An entry with several earlier matches is returned once per
// match.
U16 redundant_deletes(const TableNames& t, const U16& lineages) {
  QueryText q;
  // This text holds one pair and is used three times; with the pair of the adds subquery that
  // makes the four pairs to bind.
  const U16 of_lineage = u"SELECT deleted_at,tze_deletes_row_id,tze_state_id FROM " + t.deletes +
                         u" WHERE deleted_at IN " + lineage_states(t, lineages);
  q << u"SELECT d.deleted_at, d.tze_deletes_row_id, d.tze_state_id "
    << u"FROM (" + of_lineage + u") d, "
    << u"(SELECT dsec.deleted_at, dsec.tze_deletes_row_id, dsec.tze_state_id "
    << u"FROM (" + of_lineage + u") dsec, "
    << u"(SELECT " + t.rowid + u",tze_state_id FROM " + t.adds + u" WHERE tze_state_id IN " +
           lineage_states(t, lineages) + u") asec "
    << u"WHERE dsec.tze_deletes_row_id = asec." + t.rowid + u" AND dsec.deleted_at = asec.tze_state_id "
    << u"UNION ALL "
    << u"SELECT dsec2.deleted_at, dsec2.tze_deletes_row_id, dsec2.tze_state_id "
    << u"FROM (" + of_lineage + u") dsec2, " + t.table + u" b "
    << u"WHERE dsec2.tze_deletes_row_id = b." + t.rowid + u" AND dsec2.deleted_at = 0) dels "
    << u"WHERE d.tze_deletes_row_id = dels.tze_deletes_row_id AND d.tze_state_id = dels.tze_state_id AND "
    << u"d.deleted_at > dels.deleted_at";
  return q.text();
}

// ---- Callbacks of a connection without a session ----

_DB_InstanceRecord* g_run_conn = nullptr;  // the run's connection (one run per process at a time)

// The first argument is ignored; the lookup runs on g_run_conn, and with no run connection set the
// answer is that the table is not registered.
int CLEAN_registration_get_by_id(void*, int registration_id, _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (g_run_conn == nullptr) return TZE_TABLE_NOREGISTERED;
  return DBS_registration_get_by_id(g_run_conn, registration_id, reg);
}
int CLEAN_registration_get_by_name(void*, const char16_t* table, _TZ_Registration* reg) {
  if (table == nullptr || reg == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (g_run_conn == nullptr) return TZE_TABLE_NOREGISTERED;
  return DBS_registration_get_by_name(g_run_conn, table, reg);
}
// Reports every named table as unregistered with a count of 0 and does not touch the list pointer.
// Nothing is allocated, which is why the matching free function does nothing.
int CLEAN_registered_column_get_list(void*, const char16_t* table, _TZ_RegisteredColumn**, int16_t* count) {
  if (count != nullptr) *count = 0;
  return table == nullptr ? TZE_INVALID_PARAM_VALUE : TZE_TABLE_NOREGISTERED;
}
int CLEAN_registered_column_free_list(int, _TZ_RegisteredColumn*) { return 0; }
void* CLEAN_rollback_notifier(void*) { return nullptr; }
int CLEAN_get_fid_range(void*, int, int, _DB_InstanceRecord*, _DB_LayerRecord*, int64_t*) { return 0; }
// A constant, so a time compared between two calls shows no change.
time_t CLEAN_layer_get_TLM(void*, int, _DB_InstanceRecord*) { return 1; }

template <typename Slot, typename Fn>
void fill(Slot& slot, Fn fn) {
  if (slot == nullptr) slot = fn;
}

}  // namespace

U16 S_make_duplicate_query(_DB_InstanceRecord* conn, const TableNames& t, QueryForm form) {
  const U16 lineages = Names(conn).lineages;
  switch (form) {
    case kDuplicates: return duplicates(t, lineages, false);
    case kDuplicatesNotIn: return duplicates(t, lineages, true);
    case kVersionsOfRows: return versions_of_rows(t, lineages);
    case kRedundantDeletes: return redundant_deletes(t, lineages);
  }
  // Reached only by a value outside the enumeration; the caller gets an empty text.
  return U16();
}

// Columns count from 0 here and from 1 in the statement. The vectors are appended to, not cleared,
// and grow together, so if they start at equal length the same index in each belongs to the same
// row.
int S_select_ids_into_arrays(db::Statement& st, int columns, std::vector<int64_t>* out[3]) {
  return st.for_each_row([&] {
    for (int c = 0; c < columns; ++c) out[c]->push_back(st.int64(c + 1));
    return 0;
  });
}

int execute_counted(_DB_InstanceRecord* conn, const U16& sql, bool commit, const char* failure_text, int* rows) {
  *rows = 0;
  // No values are bound, so sql must carry them in its own text.
  db::Statement st(conn);
  st.prepare(sql);
  int status = st.execute();
  // TZE_FINISHED counts as success here and ends in the same commit as 0.
  if (status == 0 || status == TZE_FINISHED) {
    *rows = int(st.row_count());
    // Without commit the changes stay in the open transaction for the caller to end. A failing
    // commit returns its own code with *rows already set.
    return commit ? db_commit_ddlsql(conn) : 0;
  }
  TZS_print_tzeerr(conn->errlog, 0, "S_execute_sql (\"%U\") Execute Immediate error (%d).\n%s\n", sql.c_str(), status,
                   failure_text);
  // Printed before the rollback, so that the error shown is still that of the failed statement.
  // The rollback runs even when commit is false and takes earlier uncommitted work of the
  // transaction with it.
  S_connection_print_extended_error(conn);
  db_rollback_ddlsql(conn);
  return status;
}

std::string narrow(const U16& text) {
  // A UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two units.
  // Two units thus reserve 7 bytes, the last for the terminator; the unused tail is cut off
  // afterwards.
  std::string out(text.size() * 3 + 1, '\0');
  TZS_wstr_to_utf8(out.data(), out.size(), text.c_str());
  out.resize(std::strlen(out.c_str()));
  return out;
}

void install_clean_callbacks(_DB_InstanceRecord* conn, int set) {
  SV_CallbackRecord& cb = conn->callbacks;
  // Replaced on each call, even if no slot is empty. The registration callbacks read this pointer
  // when they are called, so the connection must stay open as long as they can be used.
  g_run_conn = conn;
  if (set & kRollbackCallback) fill(cb.rollback_cleanup, CLEAN_rollback_notifier);
  if (set & kByNameCallback) fill(cb.registration_get_by_name, CLEAN_registration_get_by_name);
  // Compared as a whole, not bit by bit: a set of 3 fills just the two slots above, while 0xff
  // passes both bit tests and goes on to fill the rest.
  if (set != kAllCallbacks) return;
  fill(cb.registration_get_by_id, CLEAN_registration_get_by_id);
  fill(cb.registered_column_get_list, CLEAN_registered_column_get_list);
  fill(cb.registered_column_free_list, CLEAN_registered_column_free_list);
  fill(cb.layer_get_fid_range, CLEAN_get_fid_range);
  fill(cb.layer_get_time_of_last_DDL, CLEAN_layer_get_TLM);
}

}  // namespace dbadmin
