// pg_diag.cpp: PostgreSQL conditions become the SQLSTATE/native pairs the layer's maps test.
// Translation happens once, where diagnostics are read; the original SQLSTATE is kept for the log.
#include "core/pg_diag.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/stmt_api.h"

namespace {

using u16 = std::u16string;
using u16v = std::u16string_view;

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

bool ieq(u16v a, u16v b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool contains(u16v hay, u16v needle) { return hay.find(needle) != u16v::npos; }

void put_state(char16_t* out, const char* s) {
  int i = 0;
  for (; i < 5 && s[i] != 0; ++i) out[i] = char16_t(s[i]);
  out[i] = 0;
}

void put_state(char16_t* out, u16v s) {
  size_t n = std::min<size_t>(s.size(), 5);
  std::copy_n(s.begin(), n, out);
  out[n] = 0;
}

// Splits an SQL text into keywords and identifiers, skipping blanks and comments.
class Lexer {
 public:
  explicit Lexer(u16v s) : s_(s) {}
  // Next word: an identifier or keyword (folded to lower case) or a quoted identifier (as written).
  bool next(u16& word, bool& quoted) {
    skip();
    word.clear();
    quoted = false;
    if (p_ >= s_.size()) return false;
    if (s_[p_] == u'"') {
      quoted = true;
      for (++p_; p_ < s_.size(); ++p_) {
        if (s_[p_] == u'"') {
          if (p_ + 1 < s_.size() && s_[p_ + 1] == u'"') {
            word += u'"';
            ++p_;
          } else {
            ++p_;
            break;
          }
        } else {
          word += s_[p_];
        }
      }
      return true;
    }
    if (is_word(s_[p_])) {
      while (p_ < s_.size() && is_word(s_[p_])) word += fold(s_[p_++]);
      return true;
    }
    word += s_[p_++];  // punctuation as a one-unit word
    return true;
  }

 private:
  static bool is_word(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c >= 0x80;
  }
  void skip() {
    for (;;) {
      while (p_ < s_.size() && (s_[p_] == u' ' || s_[p_] == u'\t' || s_[p_] == u'\n' || s_[p_] == u'\r')) ++p_;
      if (s_.substr(p_, 2) == u"--") {
        while (p_ < s_.size() && s_[p_] != u'\n') ++p_;
      } else if (s_.substr(p_, 2) == u"/*") {
        size_t e = s_.find(u"*/", p_ + 2);
        p_ = e == u16v::npos ? s_.size() : e + 2;
      } else {
        return;
      }
    }
  }
  u16v s_;
  size_t p_ = 0;
};

// The quoted name inside a PostgreSQL message, after `lead` (for example: relation "x" already exists).
u16 quoted_after(u16v msg, u16v lead) {
  size_t p = msg.find(lead);
  if (p == u16v::npos) return {};
  size_t a = msg.find(u'"', p + lead.size());
  if (a == u16v::npos) return {};
  size_t b = msg.find(u'"', a + 1);
  if (b == u16v::npos) return {};
  return u16(msg.substr(a + 1, b - a - 1));
}

// Is `name` a constraint (as opposed to a plain unique index)? Asked on the failing connection.
int lookup_constraint(SQLHDBC dbc, const u16& name) {
  if (dbc == SQL_NULL_HDBC || name.empty()) return 1;
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (db_stmt_alloc(dbc, &st) != SQL_SUCCESS) return 1;
  int result = 1;
  u16 n = name;
  SQLINTEGER count = 1;
  SQLLEN ind = 0;
  if (db_stmt_prepare(st, u"SELECT count(*)::integer FROM pg_constraint WHERE conname = ?") == SQL_SUCCESS &&
      db_stmt_set_attr(st, DB_ATTR_WHOLE_RESULT, 1) == SQL_SUCCESS &&
      db_stmt_bind_param(st, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 128, 0, n.data(),
                         SQLLEN((n.size() + 1) * 2), nullptr) == SQL_SUCCESS &&
      db_stmt_bind_col(st, 1, SQL_C_SLONG, &count, 0, &ind) == SQL_SUCCESS && SQL_SUCCEEDED(db_stmt_execute(st)) &&
      SQL_SUCCEEDED(db_stmt_fetch(st)))
    result = count > 0;
  db_stmt_free(st);
  return result;
}

}  // namespace

extern "C" {

DB_PgStmtClass db_pg_classify(const char16_t* sql) {
  DB_PgStmtClass c{};
  if (sql == nullptr) return c;
  Lexer lx{u16v(sql)};
  u16 w;
  bool q = false;
  if (!lx.next(w, q)) return c;
  auto take_target = [&](std::initializer_list<u16v> skip_words) {
    u16 name;
    bool quoted = false;
    for (;;) {
      if (!lx.next(name, quoted)) return;
      bool skip = false;
      if (!quoted)
        for (u16v s : skip_words) skip = skip || name == s;
      if (!skip) break;
    }
    // owner.table: the last component names the object
    u16 part = name;
    for (;;) {
      u16 dot;
      bool dq = false;
      Lexer save = lx;
      if (!lx.next(dot, dq) || dq || dot != u".") {
        lx = save;
        break;
      }
      if (!lx.next(part, dq)) break;
    }
    size_t n = std::min<size_t>(part.size(), 63);
    std::copy_n(part.begin(), n, c.target);
    c.target[n] = 0;
  };
  if (w == u"select" || w == u"with" || w == u"values" || w == u"(") {
    c.kind = DB_PGK_SELECT;
  } else if (w == u"insert") {
    c.kind = DB_PGK_INSERT;
  } else if (w == u"update") {
    c.kind = DB_PGK_UPDATE;
  } else if (w == u"delete") {
    c.kind = DB_PGK_DELETE;
  } else if (w == u"create") {
    c.kind = DB_PGK_CREATE_OTHER;
    while (lx.next(w, q) && !q) {
      if (w == u"or" || w == u"replace" || w == u"temp" || w == u"temporary" || w == u"unlogged" ||
          w == u"unique" || w == u"global" || w == u"local" || w == u"constraint" || w == u"materialized" ||
          w == u"recursive")
        continue;
      if (w == u"table") {
        c.kind = DB_PGK_CREATE_TABLE;
        take_target({u"if", u"not", u"exists"});
      } else if (w == u"view") {
        c.kind = DB_PGK_CREATE_VIEW;
        take_target({});
      } else if (w == u"sequence") {
        c.kind = DB_PGK_CREATE_SEQUENCE;
        take_target({u"if", u"not", u"exists"});
      } else if (w == u"index") {
        c.kind = DB_PGK_CREATE_INDEX;
        take_target({u"if", u"not", u"exists", u"concurrently"});
      } else if (w == u"trigger") {
        c.kind = DB_PGK_CREATE_TRIGGER;
        take_target({});
      } else if (w == u"type") {
        c.kind = DB_PGK_CREATE_TYPE;
        take_target({});
      }
      break;
    }
  } else if (w == u"drop") {
    if (lx.next(w, q) && !q) {
      if (w == u"index") c.kind = DB_PGK_DROP_INDEX;
      else if (w == u"trigger") c.kind = DB_PGK_DROP_TRIGGER;
      else if (w == u"view") c.kind = DB_PGK_DROP_VIEW;
      else if (w == u"function" || w == u"procedure" || w == u"routine") c.kind = DB_PGK_DROP_FUNCTION;
    }
  } else if (w == u"alter") {
    if (lx.next(w, q) && !q && w == u"table") c.kind = DB_PGK_ALTER_TABLE;
  }
  return c;
}

void db_pg_diag_translate(const char16_t* pg_state, const char16_t* message, const DB_PgStmtClass* cls,
                          int connect, int is_constraint, char16_t* state, int* native) {
  u16v st = pg_state != nullptr ? u16v(pg_state) : u16v();
  u16v msg = message != nullptr ? u16v(message) : u16v();
  int kind = cls != nullptr ? cls->kind : DB_PGK_OTHER;
  auto set = [&](const char* s, int n) {
    put_state(state, s);
    *native = n;
  };
  auto is_create_relation = [&] {
    return kind == DB_PGK_CREATE_TABLE || kind == DB_PGK_CREATE_VIEW || kind == DB_PGK_CREATE_SEQUENCE;
  };
  auto privilege_code = [&] {
    switch (kind) {
      case DB_PGK_INSERT: return -275;
      case DB_PGK_DELETE: return -274;
      case DB_PGK_UPDATE: return -273;
      default: return -272;
    }
  };

  if (connect && st == u"08001") {
    if (contains(msg, u"password authentication failed") || contains(msg, u"no pg_hba.conf entry") ||
        (contains(msg, u"role \"") && contains(msg, u"does not exist")))
      return set("28000", -951);
    if (contains(msg, u"permission denied for database") || contains(msg, u"CONNECT privilege"))
      return set("28000", -387);
    if (contains(msg, u"no password supplied")) return set("28000", -11302);
    return set("08001", 0);
  }
  if (st == u"42P01") return set("S0002", -206);
  if (st == u"42703") return kind == DB_PGK_CREATE_INDEX ? set("S0002", -352) : set("S0022", -217);
  if (st == u"42P07") {
    if (kind == DB_PGK_CREATE_INDEX) return set("S0011", -316);
    if (kind == DB_PGK_CREATE_TABLE && cls != nullptr && cls->target[0] != 0) {
      u16 rel = quoted_after(msg, u"relation");
      if (!rel.empty() && !ieq(rel, cls->target)) return set("S1000", -625);
    }
    if (is_create_relation()) return set("S0001", -310);
    return set("S0001", -310);
  }
  if (st == u"42710") {
    if (contains(msg, u"constraint \"")) return set("S1000", -625);
    if (kind == DB_PGK_CREATE_TRIGGER) return set("S1000", -741);
    return set("S0001", -310);
  }
  if (st == u"42704") {
    if (kind == DB_PGK_DROP_INDEX) return set("S0012", -319);
    if (kind == DB_PGK_DROP_TRIGGER) return set("S1000", -634);
    if (contains(msg, u"tablespace")) return set("S1000", -212);
    return set("42704", 0);
  }
  if (st == u"42501") {
    if (contains(msg, u"permission denied for tablespace")) return set("S1000", -212);
    return set("42000", privilege_code());
  }
  if (st == u"3F000") {
    if (kind >= DB_PGK_CREATE_TABLE && kind <= DB_PGK_CREATE_OTHER) return set("42000", privilege_code());
    return set("3F000", 0);
  }
  if (st == u"42701") return set("S0021", 0);
  if (st == u"42601") return set("37000", -201);
  if (st == u"23505") return set("23505", is_constraint ? -268 : -239);
  if (st == u"23502") return set("23502", -391);
  if (st == u"23503") return set("23503", 0);
  if (st == u"55P03") return set("S1000", -289);
  if (st == u"40P01") return set("40001", -289);
  if (st == u"40001") return set("40001", 0);
  if (st == u"55000" && contains(msg, u"currval of sequence")) return set("S1000", -296);
  if (st == u"42883") return set("42884", -674);
  if (st == u"42723") return set("S1000", -673);
  if (st == u"0A000" && contains(msg, u"cached plan must not change result type")) return set("S1000", -710);
  if (st == u"57P01" || st == u"57P02" || st == u"57P03" || st == u"08S01" || st == u"08006" || st == u"08003")
    return set("08S01", -25580);
  if (st.size() == 5 && st.substr(0, 2) == u"TZ") {
    int n = 0;
    for (char16_t c : st.substr(2)) {
      if (c < u'0' || c > u'9') return set("S1000", 0);
      n = n * 10 + (c - u'0');
    }
    return set("S1000", -n);
  }
  if (st == u"07009") return set("S1002", 0);
  if (st == u"07005") return set("24000", 0);
  if (st == u"42S01") return set("S0001", 0);
  if (st == u"42S02") return set("S0002", 0);
  if (st == u"42S11") return set("S0011", 0);
  if (st == u"42S12") return set("S0012", 0);
  if (st == u"42S21") return set("S0021", 0);
  if (st == u"42S22") return set("S0022", 0);
  if (st == u"22018") return set("22005", 0);
  if (st.size() == 5 && st.substr(0, 2) == u"HY") {
    put_state(state, u"S1");
    put_state(state + 2, st.substr(2));
    *native = 0;
    return;
  }
  if (st == u"25P02") return set("S1000", 0);
  put_state(state, st);
  *native = 0;
}

SQLRETURN db_pg_read_diag(SQLHDBC dbc, SQLHSTMT stmt, int connect, char16_t* state, int* native, char16_t* message,
                          int message_units, char16_t* original_state) {
  state[0] = 0;
  *native = 0;
  if (message != nullptr && message_units > 0) message[0] = 0;
  if (original_state != nullptr) original_state[0] = 0;
  if (dbc == SQL_NULL_HDBC && stmt == SQL_NULL_HSTMT) return SQL_INVALID_HANDLE;
  DB_PgDiag d;
  if (!db_pg_diag(dbc, stmt, &d)) return SQL_NO_DATA;
  u16 st(d.sqlstate);
  // A dead connection is a lost connection whatever the condition says.
  if (d.lost && !connect && st.compare(0, 2, u"08") != 0 && st.compare(0, 3, u"57P") != 0) st = u"08S01";
  DB_PgStmtClass cls{};
  cls.kind = d.kind;
  std::copy_n(d.target, 64, cls.target);
  int is_constraint = 1;
  if (st == u"23505" && !d.lost) is_constraint = lookup_constraint(dbc != SQL_NULL_HDBC ? dbc : db_stmt_conn(stmt), d.constraint);
  db_pg_diag_translate(st.c_str(), d.message.c_str(), &cls, connect, is_constraint, state, native);
  if (original_state != nullptr) put_state(original_state, u16v(st));
  if (message != nullptr && message_units > 0) {
    size_t n = std::min<size_t>(d.message.size(), size_t(message_units - 1));
    std::copy_n(d.message.begin(), n, message);
    message[n] = 0;
  }
  return SQL_SUCCESS;
}
}
