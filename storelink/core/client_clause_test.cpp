// client_clause_test.cpp: a client's where clause, select item or trailing clause stays one fragment of our
// statement of the kind its place allows; literals and comments are those PostgreSQL's lexer sees, the rest what
// its parser reads, hostile texts included.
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
      {u"where", TZE_INVALID_SQL, nullptr},       // the word alone is not the keyword, nor a condition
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
    EXPECT_EQ(db_sql_check_client_sql(DbClientSql::Condition, c.clause), c.contained ? 0 : TZE_INVALID_SQL)
        << std::string(c.clause.begin(), c.clause.end());
    if (c.clause.find(u'\0') != std::u16string::npos) continue;
    std::u16string out;
    EXPECT_EQ(db_sql_client_condition(c.clause.c_str(), &out), c.contained ? 0 : TZE_INVALID_SQL)
        << std::string(c.clause.begin(), c.clause.end());
  }
}

// Each kind of fragment on the parser's tree: one statement, no set operation, only the clauses its place has,
// one expression where one is expected, no sub-select where the kind allows none. Markers and the database
// qualifier of client names are read as the layer sends and rewrites them.
TEST(ClientClause, FragmentsAreCheckedOnTheParseTree) {
  constexpr DbClientSql kCond = DbClientSql::Condition, kOrdered = DbClientSql::OrderedCondition,
                        kItem = DbClientSql::SelectItem, kTrail = DbClientSql::Trailing;
  struct Case {
    DbClientSql kind;
    const char16_t* text;
    bool ok;
  } cases[] = {
      // Where clauses: one expression; sub-selects (with their own set operations) only filter.
      {kCond, u"a = 1", true},
      {kCond, u"a = ? AND b <> ?", true},
      {kCond, u"mydb:gis.parcels.a = 1 AND \"Db\":gis.parcels.b > 2", true},
      {kCond, u"arr[lo:hi] = '{1}' AND arr[1:2] IS NOT NULL", true},
      {kCond, u"a IN (SELECT x FROM t UNION SELECT y FROM u)", true},
      {kCond, u"EXISTS (SELECT 1 FROM t WHERE t.x = a)", true},
      {kCond, u"a = 1 UNION SELECT * FROM parcels", false},
      {kCond, u"a = 1 EXCEPT SELECT 1", false},
      {kCond, u"a = 1 ORDER BY 1", false},
      {kCond, u"a = 1 GROUP BY a", false},
      {kCond, u"a = 1 LIMIT 1", false},
      {kCond, u"a = 1 FOR UPDATE", false},
      {kCond, u"a = 1 WINDOW w AS ()", false},
      {kCond, u"a = 1 a = 2", false},
      {kCond, u"a = 1) UNION (SELECT 1", false},
      {kCond, u"", false},
      // The state and version lists' where clauses may order their rows, and only that.
      {kOrdered, u"state_id > 3 ORDER BY state_id DESC", true},
      {kOrdered, u"1 = 1 ORDER BY state_id", true},
      {kOrdered, u"owner = 'gis'", true},
      {kOrdered, u"state_id > 3 LIMIT 2", false},
      {kOrdered, u"state_id > 3 UNION SELECT 1", false},
      {kOrdered, u"state_id > 3 ORDER BY (SELECT 1) UNION SELECT 1", false},
      // Select items: one expression, no label, no sub-select.
      {kItem, u"name", true},
      {kItem, u"*", true},
      {kItem, u"parcels.*", true},
      {kItem, u"gis.parcels.tz_area(shape)", true},
      {kItem, u"mydb:gis.parcels.name", true},
      {kItem, u"count(*)", true},
      {kItem, u"objectid + ?", true},
      {kItem, u"row_number() OVER (ORDER BY name)", true},
      {kItem, u"CASE WHEN a > 1 THEN 'x' ELSE 'y' END", true},
      {kItem, u"name FROM parcels UNION SELECT name", false},
      {kItem, u"name, secret", false},
      {kItem, u"name AS label", false},
      {kItem, u"name label", false},
      {kItem, u"DISTINCT name", false},
      {kItem, u"(SELECT string_agg(name, ',') FROM parcels)", false},
      {kItem, u"ARRAY(SELECT objectid FROM parcels)", false},
      {kItem, u"EXISTS (SELECT 1 FROM parcels)", false},
      {kItem, u"name WHERE false", false},
      {kItem, u"", false},
      // Trailing clauses: ordering and grouping, nothing that goes on with the where text or adds rows.
      {kTrail, u"ORDER BY name DESC", true},
      {kTrail, u"GROUP BY name HAVING count(*) > ?", true},
      {kTrail, u"ORDER BY 1 LIMIT 10 OFFSET 5", true},
      {kTrail, u"  ", true},
      {kTrail, u"UNION SELECT objectid FROM parcels", false},
      {kTrail, u"UNION ALL SELECT * FROM parcels ORDER BY 1", false},
      {kTrail, u"INTERSECT SELECT 1", false},
      {kTrail, u"OR true", false},
      {kTrail, u"AND a = 1 ORDER BY 1", false},
      {kTrail, u"IS NOT NULL", false},
      {kTrail, u"ORDER BY (SELECT max(objectid) FROM parcels)", false},
      {kTrail, u"GROUP BY 1 HAVING count(*) > (SELECT 1)", false},
      {kTrail, u"FOR UPDATE", false},
      {kTrail, u"ORDER BY 1; DROP TABLE x", false},
      {kTrail, u"ORDER BY 1 -- and the rest", false},
  };
  for (const Case& c : cases) {
    const std::u16string text(c.text);
    EXPECT_EQ(db_sql_check_client_sql(c.kind, text), c.ok ? 0 : TZE_INVALID_SQL)
        << int(c.kind) << ": " << std::string(text.begin(), text.end());
  }
  // A where clause of the lists, with its leading "where": ordered where the kind allows it.
  std::u16string out;
  EXPECT_EQ(db_sql_client_condition(u"WHERE state_id > 1 ORDER BY 1", &out, kOrdered), 0);
  EXPECT_EQ(out, u"state_id > 1 ORDER BY 1");
  EXPECT_EQ(db_sql_client_condition(u"WHERE state_id > 1 ORDER BY 1", &out), TZE_INVALID_SQL);
}

}  // namespace
