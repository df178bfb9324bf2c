// client_clause_test.cpp: a client's where clause, select item or trailing clause stays one fragment of our
// statement; literals and comments are those PostgreSQL's lexer sees, hostile texts included.
#include <gtest/gtest.h>

#include <string>

#include "core/object_naming.h"
#include "tze/tze_errors.h"

namespace {

// A client's where clause stays one condition; blanks and a leading "where " go.
TEST(ClientClause, ConditionsKeepTheirTextOrAreRefused) {
  struct Case {
    const char16_t* clause;
    int rc;
    const char16_t* out;
  } cases[] = {
      {nullptr, 0, u""},
      {u"   ", 0, u""},
      {u"  WHERE  a = 1", 0, u"a = 1"},
      {u"where", 0, u"where"},                    // the word alone is not the keyword
      {u"wherever = 1", 0, u"wherever = 1"},
      {u"where ", 0, u""},
      {u"(a = ')' OR b = \"x(\")", 0, u"(a = ')' OR b = \"x(\")"},
      {u"a = 'it''s'", 0, u"a = 'it''s'"},        // a doubled quote stays inside the literal
      {u"1=1) OR (1=1", TZE_INVALID_SQL, nullptr},
      {u"(a = 1", TZE_INVALID_SQL, nullptr},
      {u"a = 'open", TZE_INVALID_SQL, nullptr},
      {u"a = 1; DROP TABLE t", TZE_INVALID_SQL, nullptr},
      {u"a = 1 -- rest", TZE_INVALID_SQL, nullptr},
      {u"a = 1 /* x */", TZE_INVALID_SQL, nullptr},
      {u"a = '-- not a comment; nor this'", 0, u"a = '-- not a comment; nor this'"},
      {u"a - -1 = b / 2", 0, u"a - -1 = b / 2"},
  };
  for (const Case& c : cases) {
    std::u16string out = u"unchanged";
    EXPECT_EQ(db_sql_client_condition(c.clause, &out), c.rc);
    EXPECT_EQ(out, c.out != nullptr ? std::u16string(c.out) : u"unchanged");
  }
}

// Texts that try to leave the fragment through literal forms a hand-written scanner misreads, and texts that
// only look as if they did.
TEST(ClientClause, HostileFragmentsAreSeenAsTheServerSeesThem) {
  struct Case {
    std::u16string clause;
    bool contained;
  } cases[] = {
      // E'\'' is one literal: what follows it closes our parenthesis and comments the rest out.
      {u"rank = 1 and E'\\'' <> '' ) or true --'", false},
      {u"rank = 1 and e'\\'' <> '' ) or (true", false},
      // The same escape inside a plain literal is a backslash: the literal ends at the second quote.
      {u"name = '\\' or true", true},
      {u"name = E'it\\'s (' and true", true},
      // Dollar quotes hold anything; an open one holds the rest of the text.
      {u"name = $q$ ) or true -- $q$", true},
      {u"name = $$;$$", true},
      {u"name = $q$ ) or true --", false},
      {u"name = $q$x$q$ ) or (true", false},
      // Unicode literals and quoted names.
      {u"name = U&'d\\0061t\\+000061' and \"odd )\" = 1", true},
      {u"U&\"a)\" = 1 ) or (1 = 1", false},
      // Comments of both kinds, nested block comments, and a comment marker inside a literal.
      {u"a = 1 /* /* ) */ */", false},
      {u"a = 1 --", false},
      {u"a = 1 /*", false},
      {u"a = '/* x */' and b = '--'", true},
      {u"a -- b\n= 1", false},
      // Statements after a ';', outside or after a closed literal.
      {u"a = ';'", true},
      {u"a = 1 ; select 1", false},
      {u"a = E'\\\\'; select 1", false},
      // Parentheses balanced inside, but the clause closes ours first.
      {u"a = 1) or (b = 2", false},
      {u"((a = 1))", true},
      {u"a IN (SELECT b FROM t WHERE c = ')')", true},
      // A NUL would hide what follows it from a scan of the text.
      {std::u16string(u"a = 1") + u'\0' + u") or true --", false},
      // Text outside ASCII, a character outside the BMP included.
      {u"name = 'é😀' and (x > 1)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_sql_clause_is_contained(c.clause), c.contained) << std::string(c.clause.begin(), c.clause.end());
    if (c.clause.find(u'\0') != std::u16string::npos) continue;
    std::u16string out;
    EXPECT_EQ(db_sql_client_condition(c.clause.c_str(), &out), c.contained ? 0 : TZE_INVALID_SQL)
        << std::string(c.clause.begin(), c.clause.end());
  }
}

}  // namespace
