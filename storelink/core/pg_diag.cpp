// pg_diag.cpp: reading a failure's diagnostics, and the statement classes the translation of PostgreSQL's
// conditions needs. Translation (error_maps.cpp) happens once, here; the original SQLSTATE is kept for the log.
#include "core/pg_diag.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/stmt_api.h"
#include "tze/tze_string.h"

namespace {

using u16 = std::u16string;
using u16v = std::u16string_view;

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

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
    TZS_wstrncpy(c.target, part.c_str(), 63);
    c.target[63] = 0;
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
  if (original_state != nullptr) {
    TZS_wstrncpy(original_state, st.c_str(), 5);
    original_state[5] = 0;
  }
  if (message != nullptr && message_units > 0) {
    TZS_wstrncpy(message, d.message.c_str(), size_t(message_units - 1));
    message[message_units - 1] = 0;
  }
  return SQL_SUCCESS;
}
}
