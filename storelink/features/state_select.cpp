// state_select.cpp: the state-select clauses. Each is one derived table "( SELECT ... ) V__<id>" over the
// business table (b), its adds table (a) and its deletes table (d) under the lineage texts of the stream's
// info; a version condition never goes into the text as a value the client gave: lineage texts carry ids of
// state records or "?" markers, whose kinds are registered for the binder as they are written.
#include "features/state_select.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "core/object_naming.h"
#include "core/sql_string.h"
#include "core/state_select_params.h"
#include "features/lineage_strings.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;
using V = std::u16string_view;

constexpr V ST = u"TZE_STATE_ID";
constexpr V DR = u"TZE_DELETES_ROW_ID";
constexpr V DA = u"DELETED_AT";

// The opening and closing of a derived table (the database's form of a table expression over a subquery).
constexpr V kOpen = u" ( ";
constexpr V kClose = u" ) ";
// The ids of no state.
constexpr V kNoStates = u" SELECT l.lineage_id FROM ( SELECT CAST(NULL AS bigint) AS lineage_id ) l WHERE false ";

bool has_marker(const char16_t* text) { return text != nullptr && TZS_wstrchr(text, u'?') != nullptr; }

class Gen {
 public:
  Gen(_DB_InstanceRecord* c, _DB_StreamRecord* s, const _SV_StateSelectInfo* in, int index, _DB_SQLString* q)
      : c_(c), s_(s), in_(in), e_(&in->tables[index]), index_(index), q_(q) {}

  int prepare(const char16_t* table, const char16_t* default_owner) {
    char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
    const char16_t* def = default_owner != nullptr && default_owner[0] != 0 ? default_owner : c_->current_user;
    int status = db_parse_table_name(c_, table, def, database, owner, name);
    if (status != 0) return status;
    char16_t buf[DB_SQL_NAME_LEN * 3];
    if ((status = db_sql_table_name(c_, database, owner, name, buf, sizeof buf / sizeof buf[0])) != 0) return status;
    B_ = buf;
    int n = e_->registration_id;
    if ((status = db_make_adds_table_name(c_, n, database, owner, buf)) != 0) return status;
    A_ = buf;
    if ((status = db_make_deletes_table_name(c_, n, database, owner, buf)) != 0) return status;
    D_ = buf;
    if ((status = db_make_business_rowid_index_name(n, nullptr, buf)) != 0) return status;
    bix_ = buf;
    if ((status = db_make_adds_pk_index_name(n, nullptr, buf)) != 0) return status;
    apk_ = buf;
    dix4_ = u"d" + db_widen(std::to_string(n)) + u"_idx4";
    R_ = db_query_ident(c_, e_->rowid_column);
    if (R_.empty()) return TZE_NO_ROWID_COLUMN;
    V_ = e_->alias;
    lf_ = in_->logfile != nullptr && in_->logfile->registration_id == n;
    const _TZ_KeysetRef* ks = s_ != nullptr ? s_->keyset : nullptr;
    ks_ = ks != nullptr && ks->keyset_id > 0 &&
          db_equal_table_names(c_, ks->table, database, owner, name) != 0;
    (void)index_;
    return 0;
  }

  Gen& operator<<(V t) {
    if (st_ == 0) {
      U16 x(t);
      st_ = db_SQLstring_concatW(q_, x.c_str());
    }
    return *this;
  }
  // A lineage text, then its parameter kind when it carries markers. A null text names no states (a state's
  // sublineage against itself or an ancestor): the empty set stands in its place, under the alias "l" the
  // texts give their rows, so that IN ( ... ) and EXISTS ( ... AND x = l.lineage_id ) select nothing.
  Gen& lin(const char16_t* text, int kind) {
    if (text == nullptr) return *this << kNoStates;
    *this << text;
    if (st_ == 0 && has_marker(text)) st_ = db_add_state_select_param(c_, e_->registration_id, kind);
    return *this;
  }
  // Column `col` among the states of lineage filter `which`, which the lineage strings set only when the text
  // `present` exists (else the filter still holds an earlier read's states): false when it is null.
  Gen& among(V col, const char16_t* present, int which, int kind) {
    if (present == nullptr) return *this << u" false ";
    *this << u" " << col;
    return lin(filter(which), kind);
  }
  Gen& reg(int kind) {
    if (st_ == 0) st_ = db_add_state_select_param(c_, e_->registration_id, kind);
    return *this;
  }
  Gen& cols(const char16_t* alias) {
    if (st_ == 0) st_ = S_add_column_list(c_, s_, e_, alias, q_);
    return *this;
  }
  Gen& lfq() {
    if (st_ == 0 && lf_) st_ = S_add_logfile_query_expression(c_, in_->logfile, q_, 0, 0);
    return *this;
  }
  Gen& ksq() {
    if (st_ == 0 && ks_) st_ = S_add_keyset_query_expression(c_, e_->registration_id, s_->keyset, q_);
    return *this;
  }
  Gen& lfw(const char16_t* alias) {
    if (st_ == 0 && lf_) st_ = S_add_logfile_where_element(c_, in_->logfile, alias, e_->rowid_column, q_);
    return *this;
  }
  Gen& ksw(const char16_t* alias) {
    if (st_ == 0 && ks_) st_ = S_add_keyset_where_element(c_, s_->keyset, alias, q_);
    return *this;
  }
  Gen& close() { return *this << kClose << V_; }
  // The version of alias x's row is not deleted in the lineage: no deletes row of its state and row id has
  // a deletion state in it (the anti-join every read of the adds table makes).
  Gen& live(V x, const char16_t* lineage, int kind) {
    *this << u" NOT EXISTS ( SELECT " << DR << u" , " << ST << u" FROM " << D_ << u" dd " << u" WHERE EXISTS ( ";
    lin(lineage, kind) << u" AND " << DA << u" = l.lineage_id ) AND " << x << u"." << R_ << u" = dd." << DR << u" AND "
                       << x << u"." << ST << u" = dd." << ST << u" ) ";
    return *this;
  }
  // The adds rows (alias a) written in the first state's sublineage in place of a row deleted in its lineage, and
  // themselves live there: the first state's updates.
  Gen& updated_in_s1() {
    *this << u" WHERE a." << ST << u" IN ( ";
    lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) AND " << u" EXISTS ( SELECT " << DR << u" FROM " << D_ << u" d "
                                   << u" WHERE d." << DA << u" IN ( ";
    lin(L1(), DB_SSP_LINEAGE_1) << u" ) AND " << u" a." << R_ << u" = d." << DR << u" AND ";
    return live(u"a", L1(), DB_SSP_LINEAGE_1) << u" ) ";
  }
  // Alias x's row id is among those deleted in the second state's sublineage and not written again there after
  // its deletion (`pick` stands before the deletes table's row-id column: a hint, or its alias).
  Gen& deleted_in_s2(V x, V pick) {
    *this << u" " << x << u"." << R_ << u" IN ( SELECT " << pick << DR << u" FROM " << D_ << u" dsec " << u" WHERE "
          << DA << u" IN ( ";
    lin(S2(), DB_SSP_SUBLINEAGE_2) << u" ) AND " << u" NOT EXISTS ( SELECT " << R_ << u" , " << ST << u" FROM " << A_
                                   << u" asec " << u" WHERE EXISTS ( ";
    return lin(S2(), DB_SSP_SUBLINEAGE_2) << u" AND " << ST << u" = l.lineage_id ) AND " << u" dsec." << DR
                                          << u" = asec." << R_ << u" AND " << u" dsec." << DA << u" <= asec." << ST
                                          << u" ) ) ";
  }
  const char16_t* filter(int which) { return c_->lineage_clauses[which].text.text; }
  int status() const { return st_; }

  int standard();
  int nochange_update();
  int nochange_delete();
  int update_nochange();
  int update_update();
  int update_delete();
  int versioned_insert();
  int update();
  int deletes();
  int restore();
  int versioned_insert_restore();
  int no_rows();

 private:
  const char16_t* L1() const { return in_->lineage_text; }
  const char16_t* L2() const { return in_->second_lineage_text; }
  const char16_t* S1() const { return in_->sublineage_text[0]; }
  const char16_t* S2() const { return in_->sublineage_text[1]; }
  const char16_t* PS() const { return in_->sublineage_text[2]; }
  // Rebuilds the first lineage filter for this read's state: the ids written in when the lineage text has
  // values, else a marker.
  int rebuild_first_filter();

  _DB_InstanceRecord* c_;
  _DB_StreamRecord* s_;
  const _SV_StateSelectInfo* in_;
  const _SV_StateSelectTable* e_;
  int index_;
  _DB_SQLString* q_;
  int st_ = 0;
  U16 B_, A_, D_, R_, V_, bix_, apk_, dix4_;
  bool lf_ = false, ks_ = false;
};

int Gen::rebuild_first_filter() {
  const bool written = L1() != nullptr && in_->state_id >= 0 && in_->lineage_name >= 0 && !has_marker(L1());
  // The lineage string of this state left its ids in the filter; another state's are read from its row.
  const _DB_LineageClause& f = c_->lineage_clauses[DB_LINEAGE_FIRST];
  std::vector<int64_t> ids;
  if (f.ids != nullptr && f.values[0] == in_->lineage_name && f.values[1] == in_->state_id) {
    for (const char* p = f.ids; *p != 0;) {
      char* end = nullptr;
      int64_t id = std::strtoll(p + 1, &end, 10);
      if (end == p + 1) break;
      ids.push_back(id);
      p = end;
    }
  } else {
    _TZ_StateInfo st{};
    st.state_id = in_->state_id;
    st.lineage_name = in_->lineage_name;
    if (int status = db_state_path_ids(c_, &st, &ids); status != 0) return status;
  }
  return db_set_lineage_filter(c_, DB_LINEAGE_FIRST, ids, !written, in_->lineage_name, in_->state_id, 0);
}

int Gen::standard() {
  if (int status = rebuild_first_filter(); status != 0) return status;
  const char16_t* C1 = filter(DB_LINEAGE_FIRST);
  *this << kOpen << u"SELECT /*+AVOID_FULL(b)*/ ";
  cols(u"b") << u" FROM ";
  lfq().ksq() << B_ << u" b ";
  *this << u" WHERE NOT EXISTS ( SELECT /*+AVOID_FULL(dd)*/ " << DR << u" " << u" FROM " << D_ << u" dd "
        << u" WHERE dd." << ST << u" = 0 AND dd." << DA;
  lin(C1, DB_SSP_LINEAGE_1) << u" AND b." << R_ << u" = dd." << DR << u" ) ";
  lfw(u"b").ksw(u"b");
  *this << u" UNION ALL " << u" SELECT " << u"/*+AVOID_FULL(a)*/";
  cols(u"a") << u" FROM ";
  lfq().ksq() << u" " << A_ << u" a ";
  *this << u" WHERE NOT EXISTS ( SELECT /*+AVOID_FULL(dd)*/ " << DR << u" " << u" FROM " << D_ << u" dd "
        << u" WHERE dd." << DA;
  lin(C1, DB_SSP_LINEAGE_1) << u" AND " << u" a." << R_ << u" = dd." << DR << u" AND " << u" a." << ST << u" = dd."
                            << ST << u" ) AND a." << ST;
  lin(C1, DB_SSP_LINEAGE_1);
  lfw(u"a").ksw(u"a");
  return close().status();
}

int Gen::no_rows() {
  *this << kOpen << u"SELECT ";
  cols(u"a") << u" FROM ";
  lfq() << A_ << u" a " << u" WHERE 1 = 2 ";
  lfw(u"a");
  return close().status();
}

int Gen::nochange_update() {
  *this << kOpen << u"SELECT ";
  cols(u"b") << u" FROM ";
  lfq() << B_ << u" b WHERE ";
  if (in_->state_id != 0) {
    *this << u" b." << R_ << u" NOT IN ( SELECT " << DR << u" " << u" FROM " << D_ << u" " << u" WHERE " << ST
          << u" = 0 AND " << DA << u" IN (";
    lin(L1(), DB_SSP_LINEAGE_1) << u")) AND ";
    if (S1() != nullptr) {
      *this << u" b." << R_ << u" NOT IN ( SELECT DISTINCT " << DR << u" FROM " << D_ << u" dd " << u" WHERE dd." << ST
            << u" = 0 AND " << u" dd." << DA << u" IN ( ";
      lin(S1(), DB_SSP_SUBLINEAGE_1) << u" )) AND ";
    }
  }
  *this << u" b." << R_ << u" in ( SELECT  asec." << R_ << u" FROM " << A_ << u" asec WHERE " << u" asec." << ST
        << u" IN ( ";
  lin(S2(), DB_SSP_SUBLINEAGE_2) << u" ) AND " << u" EXISTS ( SELECT " << DR << u" FROM " << D_ << u" d "
                                 << u" WHERE " << DA << u" IN ( ";
  lin(L2(), DB_SSP_LINEAGE_2) << u" ) AND " << u" asec." << R_ << u" = d." << DR << u" AND ";
  live(u"asec", L2(), DB_SSP_LINEAGE_2) << u" ) ) ";
  lfw(u"b");
  if (in_->state_id != 0) {
    *this << u" UNION ALL " << u" SELECT ";
    cols(u"a") << u" FROM ";
    lfq() << A_ << u" a " << u" WHERE EXISTS (";
    lin(L1(), DB_SSP_LINEAGE_1) << u" AND a." << ST << u" = l.lineage_id ) AND ";
    live(u"a", L1(), DB_SSP_LINEAGE_1) << u" AND ";
    if (S1() != nullptr) {
      *this << u" a." << R_ << u" NOT IN ( SELECT DISTINCT " << DR << u" FROM " << D_ << u" dd " << u"WHERE dd." << ST
            << u" = 0 AND " << u" dd." << DA << u" IN ( ";
      lin(S1(), DB_SSP_SUBLINEAGE_1) << u" )) AND ";
      // Unchanged means the first state still sees the common state's version: one written in its own
      // sublineage replaced that version, or is a row id the common state never had (a merge copied it in).
      *this << u" a." << ST << u" NOT IN ( ";
      lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) AND ";
    }
    *this << u" a." << R_ << u" IN ( SELECT asec." << R_ << u" FROM " << A_ << u" asec WHERE " << u" asec." << ST
          << u" IN ( ";
    // The second state's update is a delete in its own lineage, as in the business-table branch above.
    lin(S2(), DB_SSP_SUBLINEAGE_2) << u" ) AND " << u" EXISTS ( SELECT " << DR << u" FROM " << D_ << u" d "
                                   << u" WHERE " << DA << u" IN ( ";
    lin(L2(), DB_SSP_LINEAGE_2) << u" ) AND " << u" asec." << R_ << u" = d." << DR << u" ) AND ";
    live(u"asec", L2(), DB_SSP_LINEAGE_2) << u" ) ";
    lfw(u"a");
  }
  return close().status();
}

int Gen::nochange_delete() {
  U16 Hb = u" /*+INDEX (b " + bix_ + u") */ ", Hd = u" /*+INDEX (dsec " + dix4_ + u") */ ";
  *this << kOpen << u"SELECT " << Hb;
  cols(u"b") << u" FROM ";
  lfq() << B_ << u" b WHERE ";
  if (in_->state_id != 0) {
    *this << u" b." << R_ << u" NOT IN " << u" ( SELECT " << DR << u" " << u" FROM " << D_ << u" WHERE " << ST
          << u" = 0 AND " << DA << u" IN ( ";
    lin(L1(), DB_SSP_LINEAGE_1) << u" ) ) AND ";
    if (S1() != nullptr) {
      *this << u" b." << R_ << u" NOT IN " << u" ( SELECT DISTINCT " << DR << u" FROM " << D_ << u" dd "
            << u" WHERE dd." << ST << u" = 0 AND " << u" dd." << DA << u" IN ( ";
      lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) ) AND ";
    }
  }
  deleted_in_s2(u"b", Hd);
  lfw(u"b");
  if (in_->state_id != 0) {
    *this << u" UNION ALL " << u" SELECT ";
    cols(u"a") << u" FROM ";
    lfq() << A_ << u" a " << u" WHERE a." << ST << u" IN ( ";
    lin(L1(), DB_SSP_LINEAGE_1) << u" ) AND ";
    live(u"a", L1(), DB_SSP_LINEAGE_1) << u" AND ";
    if (S1() != nullptr) {
      *this << u" a." << R_ << u" NOT IN " << u" ( SELECT DISTINCT " << DR << u" FROM " << D_ << u" dd "
            << u" WHERE dd." << DA << u" IN ( ";
      lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) ) AND ";
    }
    deleted_in_s2(u"a", u"");
    lfw(u"a");
  }
  return close().status();
}

int Gen::update_nochange() {
  const V H = u" /*+AVOID_FULL(a) */ ";
  *this << kOpen << u" SELECT " << H << u" ";
  cols(u"a") << u" FROM ";
  lfq() << A_ << u" a ";
  updated_in_s1() << u"AND ";
  *this << u" EXISTS ( " << u" SELECT bsec." << R_ << u" FROM " << B_ << u" bsec " << u" WHERE a." << R_ << u" = bsec."
        << R_;
  if (in_->second_state_id != 0) {
    *this << u" AND NOT EXISTS ( SELECT " << DR << u" FROM " << D_ << u" WHERE " << DA << u" IN ( ";
    lin(L2(), DB_SSP_LINEAGE_2) << u" ) " << u" AND bsec." << R_ << u" = " << DR << u" ) ";
    if (S2() != nullptr) {
      *this << u" AND bsec." << R_ << u" NOT IN ( SELECT " << DR << u" FROM " << D_ << u" dd " << u" WHERE dd." << ST
            << u" = 0 AND " << u" dd." << DA << u" IN ( ";
      lin(S2(), DB_SSP_SUBLINEAGE_2) << u" ) ) ";
    }
  }
  *this << u" ) ";
  lfw(u"a");
  if (in_->second_state_id != 0) {
    *this << u" UNION ALL " << u" SELECT " << H;
    cols(u"a") << u" FROM ";
    lfq() << A_ << u" a ";
    updated_in_s1() << u" AND EXISTS ( " << u" SELECT asec." << R_ << u" FROM " << A_ << u" asec " << u" WHERE asec."
                    << ST << u" IN ( ";
    lin(L2(), DB_SSP_LINEAGE_2) << u" ) AND ";
    live(u"asec", L2(), DB_SSP_LINEAGE_2) << u" AND a." << R_ << u" = asec." << R_;
    if (S2() != nullptr) {
      *this << u" AND asec." << R_ << u" NOT IN " << u" ( SELECT " << DR << u" FROM " << D_ << u" dd " << u" WHERE dd."
            << DA << u" IN ( ";
      lin(S2(), DB_SSP_SUBLINEAGE_2) << u" ) " << u" ) ";
    }
    *this << u" ) ";
    lfw(u"a");
  }
  return close().status();
}

int Gen::update_update() {
  const V H = u" /*+AVOID_FULL(a) */ ";
  *this << kOpen << u"SELECT " << H;
  cols(u"a") << u" FROM ";
  lfq() << A_ << u" a ";
  *this << u" WHERE  a." << ST << u" IN ( ";
  lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) AND " << u" EXISTS ( SELECT " << DR << u" FROM " << D_ << u" d WHERE "
                                 << u" d." << DA << u" IN ( ";
  lin(L1(), DB_SSP_LINEAGE_1) << u" ) AND a. " << R_ << u" = d. " << DR << u" ) AND ";
  live(u"a", L1(), DB_SSP_LINEAGE_1) << u" AND ";
  *this << u" EXISTS ( SELECT asec." << R_ << u" FROM " << A_ << u" asec " << u" WHERE asec." << R_ << u" IN ( SELECT "
        << DR << u" FROM " << D_ << u" dsec WHERE " << u" dsec." << DA << u" IN ( ";
  lin(L2(), DB_SSP_LINEAGE_2) << u" ) ) AND " << u" asec." << ST << u" IN ( ";
  lin(S2(), DB_SSP_SUBLINEAGE_2) << u" ) AND ";
  live(u"asec", L2(), DB_SSP_LINEAGE_2) << u" AND a. " << R_ << u" = asec." << R_ << u" ) ";
  lfw(u"a");
  return close().status();
}

int Gen::update_delete() {
  const V H = u" /*+AVOID_FULL(a) */ ";
  *this << kOpen << u" SELECT " << H;
  cols(u"a") << u" FROM ";
  lfq() << A_ << u" a ";
  *this << u" WHERE a." << ST << u" IN ( ";
  lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) AND " << u" a." << R_ << u" IN ( SELECT d." << DR << u" FROM " << D_ << u" d "
                                 << u" WHERE " << DA << u" IN ( ";
  lin(L1(), DB_SSP_LINEAGE_1) << u" ) ) AND ";
  live(u"a", L1(), DB_SSP_LINEAGE_1) << u" AND ";
  deleted_in_s2(u"a", u"dsec.");
  lfw(u"a");
  return close().status();
}

int Gen::versioned_insert() {
  *this << kOpen << u"SELECT ";
  cols(u"a") << u" FROM ";
  lfq() << A_ << u" a ";
  *this << u" WHERE a." << ST << u" IN ( ";
  lin(L1(), DB_SSP_LINEAGE_1) << u" ) AND ";
  live(u"a", L1(), DB_SSP_LINEAGE_1) << u" AND ";
  if (S2() != nullptr) {
    *this << u" a." << R_ << u" NOT IN " << u" ( SELECT " << R_ << u" FROM " << A_ << u" WHERE " << ST << u" IN ( ";
    lin(S2(), DB_SSP_SUBLINEAGE_2) << u" ) ) AND ";
  }
  *this << u" a." << R_ << u" IN ( SELECT asec." << R_ << u" FROM " << A_ << u" asec " << u" WHERE asec." << ST
        << u" IN ( ";
  lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) AND " << u" NOT EXISTS " << u" ( SELECT " << DR << u" , " << DA << u" FROM "
                                 << D_ << u" dsec " << u" WHERE EXISTS ( ";
  lin(L1(), DB_SSP_LINEAGE_1) << u" AND " << DA << u" = l.lineage_id ) AND " << u" asec." << R_ << u" = dsec." << DR
                              << u" AND " << u" asec." << ST << u" >= dsec." << DA << u" ) ) ";
  lfw(u"a");
  return close().status();
}

int Gen::update() {
  *this << kOpen << u"SELECT ";
  cols(u"a") << u"FROM ";
  lfq() << u" " << A_ << u" a, ";
  *this << u" ( SELECT " << u" DISTINCT " << DR << u" FROM " << D_ << u" " << u"WHERE " << DA << u" IN (";
  lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) ) d ";
  *this << u"WHERE ";
  among(u"a." + U16(ST), S1(), DB_SUBLINEAGE_FIRST, DB_SSP_SUBLINEAGE_1) << u" AND " << u" a." << R_ << u" = d." << DR
                                                                         << u" AND ";
  *this << u"NOT EXISTS " << u"(SELECT " << u" " << DR << u"," << ST << u" " << u"FROM " << D_ << u" dd " << u"WHERE dd."
        << DA << u" IN (";
  lin(S1(), DB_SSP_SUBLINEAGE_1) << u") " << u"AND a." << R_ << u" = dd." << DR << u" AND a." << ST << u" = dd." << ST
                                 << u") ";
  lfw(u"a");
  return close().status();
}

int Gen::deletes() {
  const V Hb = u" /*+AVOID_FULL(b),AVOID_FULL(dsec),AVOID_FULL(asec)*/ ";
  const V Ha = u" /*+AVOID_FULL(a),AVOID_FULL(dsec),AVOID_FULL(asec)*/ ";
  // Both the deletions and the adds rows that outlive them belong to the first sublineage: each condition binds
  // its states (registered with each marker, so that none is left unbound). Without a first sublineage its
  // filter holds no states of this read and the condition is false instead.
  auto sub = [&](V col) {
    if (S1() == nullptr) {
      *this << u" false ";
      return;
    }
    *this << u" " << col << u" = ANY (CAST(? AS bigint[])) ";
    reg(DB_SSP_SUBLINEAGE_1);
  };
  *this << kOpen << u"SELECT " << Hb;
  cols(u"b") << u"FROM ";
  lfq() << B_ << u" b , ( " << D_ << u" dsec LEFT OUTER JOIN " << A_ << u" asec ON ( dsec." << DR << u" = asec." << R_
        << u" AND dsec." << DA << u" <= asec." << ST << u" AND ";
  sub(u"asec." + U16(ST));
  *this << u" ) ) WHERE dsec." << ST << u" = 0 AND ";
  sub(u"dsec." + U16(DA));
  // A state that deleted another version of the row as well holds its base-row record only to keep a base row
  // the row became later out of its view: the row it deleted is that other version, read once below.
  *this << u" AND NOT EXISTS ( SELECT 1 FROM " << D_ << u" dver WHERE dver." << DR << u" = dsec." << DR << u" AND dver."
        << DA << u" = dsec." << DA << u" AND dver." << ST << u" <> 0 ) ";
  *this << u" AND asec." << ST << u" IS NULL AND b." << R_ << u" = dsec." << DR;
  lfw(u"b");
  *this << u" UNION ALL " << u"SELECT " << Ha;
  cols(u"a") << u"FROM ";
  lfq() << A_ << u" a , ( " << D_ << u" dsec LEFT OUTER JOIN " << A_ << u" asec ON ( dsec." << DR << u" = asec." << R_
        << u" AND dsec." << DA << u" <= asec." << ST << u" AND ";
  sub(u"asec." + U16(ST));
  *this << u" ) ) WHERE ";
  sub(u"dsec." + U16(DA));
  *this << u" AND asec." << ST << u" IS NULL " << u"AND a." << R_ << u" = dsec." << DR << u"  AND " << u"a." << ST
        << u" = dsec." << ST;
  lfw(u"a");
  return close().status();
}

int Gen::restore() {
  const V H = u" /*+AVOID_FULL(a) */ ";
  U16 Hs = u" /*+INDEX (asec " + apk_ + u") */ ";
  *this << kOpen << u" SELECT " << H;
  cols(u"a") << u" FROM ";
  lfq() << A_ << u" a ";
  *this << u" WHERE EXISTS ( ";
  lin(S1(), DB_SSP_SUBLINEAGE_1) << u" AND a." << ST << u" = l.lineage_id ) AND " << u" a." << R_ << u" IN ( SELECT d."
                                 << DR << u" FROM " << D_ << u" d " << u" WHERE EXISTS ( ";
  lin(L1(), DB_SSP_LINEAGE_1) << u" AND " << DA << u" = l.lineage_id ) ) AND ";
  live(u"a", L1(), DB_SSP_LINEAGE_1) << u" AND ";
  *this << u" a." << R_ << u" IN (SELECT dsec." << DR << u" FROM " << D_ << u" dsec " << u" WHERE EXISTS ( ";
  lin(PS(), DB_SSP_PAST_SUBLINEAGE) << u" AND " << DA << u" = l.lineage_id ) AND " << u" NOT EXISTS ( SELECT " << Hs
                                    << R_ << u" , " << ST << u" FROM " << A_ << u" asec " << u" WHERE EXISTS ( ";
  lin(PS(), DB_SSP_PAST_SUBLINEAGE) << u" AND " << ST << u" = l.lineage_id ) AND " << u" dsec." << DR << u" = asec."
                                    << R_ << u" AND " << u" dsec." << DA << u" <= asec." << ST << u" ) ) ";
  lfw(u"a");
  return close().status();
}

int Gen::versioned_insert_restore() {
  if (int status = rebuild_first_filter(); status != 0) return status;
  const char16_t* C1 = filter(DB_LINEAGE_FIRST);
  *this << kOpen << u"SELECT ";
  cols(u"a") << u" FROM ";
  lfq() << A_ << u" a, ";
  // The deletes of the first sublineage that an adds row of the lineage does not outlive: an outer join on the
  // row and the deletion state, the rest of the condition on the adds row.
  *this << u" ( SELECT DISTINCT aa." << R_ << u" , dsec." << DA << u" FROM " << A_ << u" aa "
        << u" LEFT JOIN ( SELECT " << DR << u" , " << DA << u" FROM " << D_ << u" WHERE " << DA << u" IN ( ";
  lin(S1(), DB_SSP_SUBLINEAGE_1) << u" ) ) dsec " << u" ON aa." << R_ << u" = dsec." << DR << u" AND " << u" aa." << ST
                                 << u" >= dsec." << DA << u" ";
  *this << u" WHERE ";
  among(u"aa." + U16(ST), S1(), DB_SUBLINEAGE_FIRST, DB_SSP_SUBLINEAGE_1) << u" ) asec ";
  *this << u" WHERE a." << ST;
  lin(C1, DB_SSP_LINEAGE_1) << u" AND " << u" NOT EXISTS " << u" ( SELECT " << DR << u" , " << ST << u" FROM " << D_
                            << u" d " << u" WHERE " << DA << u" IN ( ";
  lin(L1(), DB_SSP_LINEAGE_1) << u" ) " << u" AND a." << ST << u" = d." << ST << u" AND a." << R_ << u" = d." << DR
                              << u" ) AND ";
  if (S2() != nullptr) {
    *this << u" NOT EXISTS " << u" ( SELECT DISTINCT " << R_ << u" FROM " << A_ << u" aa " << u" WHERE ";
    among(u"aa." + U16(ST), S2(), DB_SUBLINEAGE_SECOND, DB_SSP_SUBLINEAGE_2) << u" AND a." << R_ << u" = aa." << R_
                                                                            << u" ) AND ";
  }
  *this << u" a." << R_ << u" = asec." << R_ << u" AND asec." << DA << u" IS NULL ";
  lfw(u"a");
  return close().status();
}

int generate(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _SV_StateSelectInfo* info,
             const char16_t* table, const char16_t* default_owner, int index, _DB_SQLString* sql) {
  // Kinds without a clause write nothing and prepare nothing (their entry need not name a row-id column).
  switch (info->kind) {
    case 2: case 4: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 17:
      break;
    default: return 0;
  }
  Gen g(conn, stream, info, index, sql);
  if (int status = g.prepare(table, default_owner); status != 0) return status;
  switch (info->kind) {
    case 2:
    case 4: return g.standard();
    case 6: return g.nochange_update();
    case 7: return g.nochange_delete();
    case 8: return g.update_nochange();
    case 9: return g.update_update();
    case 10: return g.update_delete();
    case 11: return g.versioned_insert();
    case 12: return g.update();
    case 13: return g.deletes();
    case 14: return g.restore();
    case 15: return g.versioned_insert_restore();
    case 17: return g.no_rows();
    default: return 0;
  }
}

}  // namespace

extern "C" {

int db_make_state_select_clause(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _SV_StateSelectInfo* info,
                                const _DB_SpatialConstraint* spatial, const char16_t* table,
                                const char16_t* default_owner, int index, int capacity, char16_t** text, int, int,
                                _DB_SQLString* sql) {
  if (conn == nullptr || info == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  if (spatial != nullptr) return TZE_INVALID_PARAM_VALUE;
  if (index < 0 || index >= info->table_count || info->tables == nullptr) return TZE_INVALID_PARAM_VALUE;
  _DB_SQLString local;
  _DB_SQLString* out = sql;
  if (out == nullptr) {
    if (text == nullptr) return TZE_INVALID_POINTER;
    if (capacity >= 1) {
      if (*text == nullptr) return TZE_INVALID_POINTER;
      (*text)[0] = 0;
      db_SQLstring_wrap(&local, *text, capacity);
    } else {
      *text = nullptr;
      db_SQLstring_init(&local);
    }
    out = &local;
  }
  int status = db_init_state_select_params(conn, info->tables[index].registration_id);
  if (status != 0) return status;
  status = generate(conn, stream, info, table, default_owner, index, out);
  if (sql == nullptr && capacity < 1) *text = local.text;
  return status;
}

int db_sizeof_state_select_clause(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _SV_StateSelectInfo* info,
                                  const _DB_SpatialConstraint* spatial, const char16_t* table,
                                  const char16_t* default_owner, int index) {
  // A growable text of the caller's own: no buffer shared between connections.
  char16_t* text = nullptr;
  db_make_state_select_clause(conn, stream, info, spatial, table, default_owner, index, 0, &text, 0, 0, nullptr);
  int units = text != nullptr ? int(TZS_wstrlen(text)) + 1 : 1;
  std::free(text);
  return units;
}

int db_state_select_has_set_operator(const _SV_StateSelectInfo* info) {
  if (info == nullptr) return 0;
  switch (info->kind) {
    case 2: return 1;
    case 6:
    case 7: return info->state_id != 0 ? 1 : 0;
    default: return 0;
  }
}

int db_make_lineage_proc_name(int number, char16_t* out, int type, int get) {
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  std::string name;
  std::string n = std::to_string(number);
  if (get != 0) {
    switch (type) {
      case 0: name = "TZE_lineage_get" + n; break;
      case 1: name = "TZE_sublineage_get" + n; break;
      case 2: name = "TZE_difflineage_get" + n; break;
      case 3: name = "TZE_diffsublineage_get" + n; break;
      case 4: name = "TZE_stateid_get" + n; break;
      case 5: name = "TZE_lineageid_get" + n; break;
      case 6: name = "TZE_startid_get"; break;
      case 7: name = "TZE_endid_get"; break;
      case 8: name = "TZE_diffid_get" + n; break;
      case 9: name = "TZE_logid_get" + n; break;
      case 10: name = number < 1 ? "TZE_global_lineagename_get" : "TZE_lineagename_get" + n; break;
      case 11: name = "TZE_global_lineagename_get"; break;
      case 12: name = "TZE_diff_lineagename_get" + n; break;
      default: return TZE_INVALID_PARAM_VALUE;
    }
  } else {
    name = type >= 0 && type <= 3 ? "TZE_lineage_set" + n
           : type == 11           ? std::string("TZE_global_lineagename_set")
                                  : "TZE_lineageid_set" + n;
  }
  U16 w = db_widen(name);
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  return 0;
}

}  // extern "C"
