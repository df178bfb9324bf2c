// pg_diag.cpp: a failure's condition as PostgreSQL reports it (from a result, or set by the layer), and the
// statement classes its translation needs. The bottom of the connection's files: it calls neither the connection
// nor its statements (pg_read_diag.cpp, above them, reads and translates a handle's condition).
#include "core/pg_diag.h"

#include <string>
#include <string_view>

#include "core/stmt_api.h"
#include "pg_codec.h"
#include "pg_internal.h"
#include "tze/tze_string.h"

namespace {

using u16 = std::u16string;
using u16v = std::u16string_view;

// Folds ASCII letters only, so the result does not depend on the locale and other letters pass
// through unchanged.
char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// Splits an SQL text into keywords and identifiers, skipping blanks and comments.
class Lexer {
 public:
  explicit Lexer(u16v s) : s_(s) {}
  // Next word: an identifier or keyword (folded to lower case) or a quoted identifier (as written).
  bool next(u16& word, bool& quoted) {
    // Moves to the start of a word or to the end of the text, so a false return always leaves an
    // empty word.
    skip();
    word.clear();
    quoted = false;
    if (p_ >= s_.size()) return false;
    if (s_[p_] == u'"') {
      quoted = true;
      // A doubled quote stands for one quote inside the name: "a""b" gives a"b. A name with no
      // closing quote runs to the end of the text and is still returned.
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
    // Consuming one unit here means every successful call advances, so loops over next() end.
    word += s_[p_++];  // punctuation as a one-unit word
    return true;
  }

 private:
  // Units from 0x80 up count as word characters, which keeps non-ASCII names and surrogate pairs
  // in one piece.
  static bool is_word(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c >= 0x80;
  }
  // Loops because blanks and comments can alternate; it returns only when neither starts at p_.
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
  // A view, not a copy: the SQL text must outlive the lexer.
  u16v s_;
  size_t p_ = 0;
};

}  // namespace

extern "C" {

// Classifies by the leading words alone. Null, blank or unrecognised text returns the
// zero-initialised class with an empty target.
DB_PgStmtClass db_pg_classify(const char16_t* sql) {
  DB_PgStmtClass c{};
  if (sql == nullptr) return c;
  Lexer lx{u16v(sql)};
  u16 w;
  bool q = false;
  if (!lx.next(w, q)) return c;
  // Reads the object name that follows the object keyword into c.target. Skip words match only
  // when unquoted, so a table named "if" in quotes is still taken as the name.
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
    // For public.orders (id int), part goes from public to orders, then the parenthesis ends the
    // loop.
    for (;;) {
      u16 dot;
      bool dq = false;
      // A copied lexer is just a view and an offset, so restoring it un-reads a word that was not
      // a dot.
      Lexer save = lx;
      if (!lx.next(dot, dq) || dq || dot != u".") {
        lx = save;
        break;
      }
      if (!lx.next(part, dq)) break;
    }
    // Longer names are cut to 63 units; the explicit terminator holds whatever the copy does at
    // the limit.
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
    // Stays in force when the object keyword is none of those below, as in create or replace
    // function.
    c.kind = DB_PGK_CREATE_OTHER;
    // Only modifiers continue the loop; the first other word decides. In create unique index if
    // not exists ix, unique is passed over, index sets the kind and ix becomes the target.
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
    // Other drops, such as drop table, keep the zero kind, and no drop fills the target.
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
}

void db_pg_diag_set(DB_PgDiag* d, const char* sqlstate, const std::string& message) {
  int i = 0;
  // Copies at most five characters and ends a shorter code early, so d->sqlstate needs room for
  // six units. The sqlstate argument must not be null.
  for (; i < 5 && sqlstate[i] != 0; ++i) d->sqlstate[i] = char16_t(sqlstate[i]);
  d->sqlstate[i] = 0;
  d->message.clear();
  pg_utf8_to_utf16(message, &d->message);
  // Resetting these keeps a reused record from carrying over an earlier failure; a caller with a
  // constraint or a lost connection to report must set it after this call.
  d->constraint.clear();
  d->lost = false;
}

void db_pg_diag_from_result(const PGresult* res, DB_PgDiag* d) {
  // libpq returns null for a field the result lacks, and the strings belong to the result, so they
  // are copied while it is alive.
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
  // Without a primary text, the whole error message is used; libpq gives an empty string there,
  // not null, when there is no error.
  std::string message = primary != nullptr ? primary : PQresultErrorMessage(res);
  if (detail != nullptr) message.append("\n").append(detail);
  db_pg_diag_set(d, state != nullptr ? state : "HY000", message);
  // Must follow db_pg_diag_set, which clears the constraint.
  if (const char* c = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)) pg_utf8_to_utf16(c, &d->constraint);
}
