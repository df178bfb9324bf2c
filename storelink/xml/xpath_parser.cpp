// xpath_parser.cpp: tokenizer and recursive-descent parser of the XML columns' XPath, the release of its tree,
// and the validation of one tag path. Groups recurse (bounded); AND/OR chains and path continuations loop.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/codepage.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "xml/xpath.h"

// The order is tied to op_code, whose numbers are one higher than the index: "=" has code 3 and
// stands at 2, ">" has code 8 and stands at 7.
const char* const OPERATORS[9] = {"AND", "OR", "=", "!=", "<=", "<", ">=", ">", "CONTAINS"};

namespace {

using U16 = std::u16string;
// Counts text units without the terminating zero, hence the + 1 wherever it is passed as a
// capacity.
constexpr int kErrTextUnits = 255;

// These are the same three characters that the tokenizer returns as DB_XPTOK_SPACE; keep both
// places in step.
bool is_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n'; }

void skip_space(const char16_t*& pos) {
  while (is_space(*pos)) ++pos;
}

// Letter or digit at s (a surrogate pair as one code point); *units = its length.
bool alnum_at(const char16_t* s, int* units) {
  char16_t c = s[0];
  if (c == 0) return false;
  int32_t cp = c;
  *units = 1;
  // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Looking at s[1] is allowed
  // because s[0] is not zero. A surrogate without its partner is tested as a single unit.
  if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
    cp = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
    *units = 2;
  }
  return db_is_alnum(c, cp) != 0;
}

// The zero test is needed because strchr also finds the terminator. The limit of 128 keeps the
// narrowing cast from turning U+012F into "/".
bool in(const char* set, char16_t c) { return c != 0 && c < 128 && std::strchr(set, char(c)) != nullptr; }

// The word must be given in upper-case ASCII, as only s is folded. Lengths must agree, so
// "ANDROID" does not match "AND".
bool equals_nocase(const char16_t* s, int len, const char* word) {
  int n = int(std::strlen(word));
  if (len != n) return false;
  for (int i = 0; i < n; ++i) {
    char16_t c = s[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    if (c != char16_t(word[i])) return false;
  }
  return true;
}

U16 text_of(const char16_t* s) { return s != nullptr ? U16(s) : U16(); }

// cap counts the terminating zero; a longer text is cut to cap - 1 units.
void copy_units(char16_t* out, const U16& s, size_t cap) {
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(out, s.data(), n * sizeof(char16_t));
  out[n] = 0;
}

// Uses malloc because db_xpath_freePred releases tag and value with free. Null means out of
// memory, and callers turn it into TZE_OUT_OF_SVMEM.
char16_t* dup(const U16& s) {
  auto* out = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
  if (out != nullptr) copy_units(out, s, s.size() + 1);
  return out;
}

// The last 255 units of s before end (the text up to an error).
U16 tail_before(const char16_t* start, const char16_t* end) {
  size_t n = size_t(end - start);
  return n > kErrTextUnits ? U16(end - kErrTextUnits, end) : U16(start, end);
}

// A number value: the whole text reads as one finite number, or only "0", "." and blanks; a final "L" or "l"
// is dropped from *stored. Partial numbers ("5x") are refused, since the value goes into SQL.
bool read_number(const U16& text, U16* stored) {
  U16 t = text;
  // "12L" is stored as "12"; a lone "L" leaves nothing and is refused below.
  if (!t.empty() && (t.back() == u'L' || t.back() == u'l')) t.pop_back();
  if (t.empty()) return false;
  bool zero = true;
  for (char16_t c : t) zero = zero && (c == u'0' || c == u'.' || c == u' ');
  if (!zero) {
    std::string narrow;
    for (char16_t c : t) {
      // Must come before the narrowing, which could otherwise turn a foreign character into a
      // digit.
      if (c >= 128) return false;
      narrow += char(c);
    }
    char* end = nullptr;
    double v = std::strtod(narrow.c_str(), &end);
    // *end catches trailing characters as in "5x", and isfinite catches an overflow such as
    // "1e999".
    if (end == narrow.c_str() || *end != 0 || !std::isfinite(v)) return false;
    // strtod also reads hexadecimal and "infinity"; keep to decimal forms.
    for (char c : narrow)
      if (!(std::isdigit(static_cast<unsigned char>(c)) || in(".-eE", char16_t(c)))) return false;
  }
  *stored = t;
  return true;
}

// The size test keeps a single quote character from counting as its own closing quote.
bool quoted(const U16& t) { return t.size() >= 2 && (t[0] == u'"' || t[0] == u'\'') && t.back() == t[0]; }

// Recursive descent over one _DB_XPathParser. The read functions take pos by reference, move it
// past what they accept, and return 0 or an error code. New nodes are linked into the tree before
// they are filled, so after a failure db_xpath_parse can release everything from the root.
class Parser {
 public:
  explicit Parser(_DB_XPathParser* p) : p_(p) {}

  // Only the first failure is recorded, since error_pending is cleared with it; the callers on the
  // way up just pass the code on. stop marks where the text quoted in the error message ends.
  int fail(int code, int native, const char16_t* at) {
    if (p_->error_pending) {
      db_xp_set_err(p_, code, native, "", "");
      p_->error_pending = 0;
      p_->stop = at;
    }
    return code;
  }

  // Reads the token at pos; a tokenizer refusal becomes the context's error.
  int token(const char16_t* pos, int* len, int native) {
    // This only peeks: pos stays, and the caller adds len once it accepts the token. Each call
    // overwrites p_->token, so a text needed later has to be copied with tok().
    int rc = db_xpath_readNextToken(p_->conn, pos, p_, len);
    if (rc == TZE_OUT_OF_SVMEM) return fail(rc, 0, pos);
    if (rc != 0) return fail(TZE_XPATH_SYNTAX, native, pos);
    return 0;
  }
  int kind() const { return p_->token_kind; }
  U16 tok() const { return text_of(p_->token); }

  int lookup_type(const char16_t* context, const U16& tag, int attribute) {
    // Builds the full path that the index lists: context "/a/b" and tag "c" give "/a/b/c", or
    // "/a/b/@c" for an attribute. A result of 0 means no type was found.
    U16 path = text_of(context) + (attribute ? u"/@" : u"/") + tag;
    int type = 0;
    db_get_indexed_tag_type(p_->conn, path.c_str(), p_->index_id, &type);
    return type;
  }

  // hang is the link that receives the first new node, inner says whether the text stands inside
  // parentheses, and closed reports that the matching ")" was read.
  int read_expr(const char16_t*& pos, bool inner, _DB_XPathExpr** hang, int depth, bool* closed);
  int read_pred(const char16_t*& pos, const char16_t* context, bool inner, _DB_XPathPred** hang, int depth,
                bool* bracket, bool* paren);
  int read_tag(const char16_t*& pos, _DB_XPathPred* pr, int native);
  int read_value(const char16_t*& pos, _DB_XPathPred* pr, int number_kind, bool lookup, int native,
                 bool double_quotes_only = false);
  int read_element(const char16_t*& pos, _DB_XPathPred* pr);
  int read_contains(const char16_t*& pos, _DB_XPathPred* pr);
  int read_localias(const char16_t*& pos, _DB_XPathExpr* t);

 private:
  _DB_XPathParser* p_;
};

constexpr int kOps = DB_XPTOK_EQ | DB_XPTOK_NE | DB_XPTOK_LE | DB_XPTOK_LT | DB_XPTOK_GE | DB_XPTOK_GT;

int op_code(int kind) {
  switch (kind) {
    case DB_XPTOK_EQ: return 3;
    case DB_XPTOK_NE: return 4;
    case DB_XPTOK_LE: return 5;
    case DB_XPTOK_LT: return 6;
    case DB_XPTOK_GE: return 7;
    case DB_XPTOK_GT: return 8;
  }
  return 0;
}

// Builds a flat list of terms linked by next, where connector joins a term to the one after it.
// AND and OR stay in text order; no precedence is applied. "/a[x=1]/b" becomes two terms joined by
// AND, with the paths "/a" and "/a/b".
int Parser::read_expr(const char16_t*& pos, bool inner, _DB_XPathExpr** hang, int depth, bool* closed) {
  // read_expr and read_pred share this depth, which bounds the recursion here and later in the
  // release functions.
  if (depth > DB_XPATH_MAX_DEPTH) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
  U16 enclosing;
  for (;;) {  // one term per round; AND, OR and continued paths start the next round
    auto* t = static_cast<_DB_XPathExpr*>(std::calloc(1, sizeof(_DB_XPathExpr)));
    if (t == nullptr) return fail(TZE_OUT_OF_SVMEM, 0, pos);
    *hang = t;
    // Points into the caller's text and is not a copy, so it is valid only as long as that text
    // is.
    t->source = pos;
    skip_space(pos);
    int len = 0;
    int rc = token(pos, &len, TZE_XPATH_TOKEN);
    if (rc != 0) return rc;
    if (!(kind() & (DB_XPTOK_NAME | DB_XPTOK_LPAREN | DB_XPTOK_LOCALIAS)))
      return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
    bool first = true;
    bool next_term = false;
    // Each round handles one token and then checks that the following token may come after it.
    // That token is not consumed by the check but read again at the top of the next round.
    for (;;) {
      if ((rc = token(pos, &len, TZE_XPATH_TOKEN)) != 0) return rc;
      int allowed = 0;
      switch (kind()) {
        case DB_XPTOK_NAME:
          if (first) {
            // enclosing is empty except after a continued path, so a step such as "/b" is stored
            // and validated with its full path.
            U16 path = enclosing + tok();
            if (path.size() >= DB_XPATH_PATH_LEN) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
            int at = 0;
            rc = db_xpath_validate_tag(p_->conn, path.c_str(), &at);
            if (rc == TZE_OUT_OF_SVMEM) return fail(rc, 0, pos);
            // An unsupported form keeps its own code; other refusals become a syntax error with
            // the exact reason as native code.
            if (rc != 0) return fail(rc == TZE_XPATH_NOT_SUPPORTED ? rc : TZE_XPATH_SYNTAX, rc, pos);
            copy_units(t->path, path, DB_XPATH_PATH_LEN);
            if (path != u"//*") p_->any_element = 0;
            pos += len;
            first = false;
            allowed = DB_XPTOK_AND | DB_XPTOK_OR | DB_XPTOK_VALUE | DB_XPTOK_RPAREN | DB_XPTOK_SPACE |
                      DB_XPTOK_END | DB_XPTOK_LOCALIAS;
            // The bracket has to follow the name directly. The predicate gets this term's path as
            // the context of its tags.
            if (*pos == u'[') {
              ++pos;
              bool bracket = false, paren = false;
              rc = read_pred(pos, t->path, false, &t->predicate, depth + 1, &bracket, &paren);
              if (rc != 0) return rc;
              // read_pred also returns 0 at the end of the text, so the missing "]" is noticed
              // only by this flag.
              if (!bracket) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_PRED_TOKEN, pos);
              allowed |= DB_XPTOK_NAME;  // a step that continues the path
            }
          } else {
            if (p_->token[0] != u'/' && p_->token[0] != u'@') return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
            t->connector = DB_XP_AND;
            // pos is not moved here, since the next term must read the same token as its own first
            // step.
            enclosing = t->path;
            next_term = true;  // the name is read again as the first step of the next term
          }
          break;
        case DB_XPTOK_AND:
        case DB_XPTOK_OR:
          t->connector = kind() == DB_XPTOK_AND ? DB_XP_AND : DB_XP_OR;
          pos += len;
          // A path after AND or OR stands on its own: in "/a[x=1]/b AND /c" the last term is "/c",
          // not "/a/c".
          enclosing.clear();
          next_term = true;
          break;
        // A group may only open a term. Its content becomes a separate list under group, and kind
        // 1 tells such a term from a path.
        case DB_XPTOK_LPAREN: {
          if (t->group != nullptr || !first) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
          t->kind = 1;
          first = false;
          pos += len;
          bool inner_closed = false;
          if ((rc = read_expr(pos, true, &t->group, depth + 1, &inner_closed)) != 0) return rc;
          if (!inner_closed) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
          allowed = DB_XPTOK_AND | DB_XPTOK_OR | DB_XPTOK_VALUE | DB_XPTOK_RBRACKET | DB_XPTOK_LPAREN |
                    DB_XPTOK_RPAREN | DB_XPTOK_NAME | DB_XPTOK_SPACE | DB_XPTOK_END | DB_XPTOK_LOCALIAS;
          break;
        }
        // Outside a group the ")" is left unread on purpose: db_xpath_parse then finds text
        // remaining and reports the error.
        case DB_XPTOK_RPAREN:
          if (inner) {
            pos += len;
            *closed = true;
          }
          return 0;
        case DB_XPTOK_LOCALIAS:
          // A term is either a path or one location_alias form.
          if (!first) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
          t->location_alias = 1;
          pos += len;
          first = false;
          if ((rc = read_localias(pos, t)) != 0) return rc;
          allowed = DB_XPTOK_AND | DB_XPTOK_OR | DB_XPTOK_SPACE | DB_XPTOK_END;
          break;
        case DB_XPTOK_SPACE:
          pos += len;
          continue;
        // closed stays false here, which is how the caller of a group learns that its ")" is
        // missing.
        case DB_XPTOK_END:
          return 0;
        default:
          return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
      }
      if (next_term) break;
      if ((rc = token(pos, &len, TZE_XPATH_TOKEN)) != 0) return rc;
      if (!(kind() & allowed)) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
    }
    hang = &t->next;
  }
}

// Works like read_expr, one node per comparison or group, but can end in three ways: at "]"
// (bracket set), at the ")" of its group (paren set), or at the end of the text with neither set.
// context is the path to which the tags belong.
int Parser::read_pred(const char16_t*& pos, const char16_t* context, bool inner, _DB_XPathPred** hang, int depth,
                      bool* bracket, bool* paren) {
  if (depth > DB_XPATH_MAX_DEPTH) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_PRED_TOKEN, pos);
  constexpr int N = TZE_XPATH_PRED_TOKEN;
  for (;;) {
    auto* pr = static_cast<_DB_XPathPred*>(std::calloc(1, sizeof(_DB_XPathPred)));
    if (pr == nullptr) return fail(TZE_OUT_OF_SVMEM, 0, pos);
    *hang = pr;
    // Each node carries its own copy of the context, because read_value needs it to look up the
    // tag's type.
    copy_units(pr->context, text_of(context), DB_XPATH_PATH_LEN);
    skip_space(pos);
    int len = 0;
    int rc = token(pos, &len, N);
    if (rc != 0) return rc;
    if (!(kind() & (DB_XPTOK_VALUE | DB_XPTOK_NAME | DB_XPTOK_LPAREN | DB_XPTOK_AT)))
      return fail(TZE_XPATH_SYNTAX, N, pos);
    bool first = true;
    bool next_term = false;
    for (;;) {
      if ((rc = token(pos, &len, N)) != 0) return rc;
      int allowed = 0;
      switch (kind()) {
        case DB_XPTOK_VALUE:
        case DB_XPTOK_NAME:
        case DB_XPTOK_AT: {
          if (!first) return fail(TZE_XPATH_SYNTAX, N, pos);
          first = false;
          // A separate position is used to look ahead, so that an ordinary tag is still read from
          // its own start.
          const char16_t* after = pos + len;
          skip_space(after);
          // CONTAINS is a keyword only before a bracket; otherwise it is a tag name like any
          // other. "[" and "{" are let through so that read_contains can refuse them with its own
          // native code.
          if (kind() != DB_XPTOK_AT && equals_nocase(p_->token, len, "CONTAINS") && in("([{", *after)) {
            pos = after;
            rc = read_contains(pos, pr);
          } else {
            rc = read_element(pos, pr);
          }
          if (rc != 0) return rc;
          allowed = DB_XPTOK_AND | DB_XPTOK_OR | DB_XPTOK_RBRACKET | DB_XPTOK_LPAREN | DB_XPTOK_RPAREN |
                    DB_XPTOK_SPACE;
          break;
        }
        case DB_XPTOK_AND:
        case DB_XPTOK_OR:
          pr->connector = kind() == DB_XPTOK_AND ? DB_XP_AND : DB_XP_OR;
          pos += len;
          next_term = true;
          break;
        case DB_XPTOK_LPAREN: {
          if (pr->group != nullptr) return fail(TZE_XPATH_SYNTAX, N, pos);
          if (first) pr->kind = 1;
          first = false;
          pos += len;
          bool inner_bracket = false, inner_paren = false;
          if ((rc = read_pred(pos, context, true, &pr->group, depth + 1, &inner_bracket, &inner_paren)) != 0)
            return rc;
          if (inner_bracket) {
            *bracket = true;
            return 0;
          }
          if (!inner_paren) return 0;  // end of text: the caller finds its "]" missing
          allowed = DB_XPTOK_AND | DB_XPTOK_OR | DB_XPTOK_VALUE | DB_XPTOK_RBRACKET | DB_XPTOK_LPAREN |
                    DB_XPTOK_RPAREN | DB_XPTOK_SPACE;
          break;
        }
        case DB_XPTOK_RPAREN:
          // Without an open group there is nothing for this ")" to close.
          if (!inner) return fail(TZE_XPATH_SYNTAX, N, pos);
          pos += len;
          *paren = true;
          return 0;
        case DB_XPTOK_RBRACKET:
          // The "]" is consumed here, so read_expr goes on with whatever follows the predicate.
          pos += len;
          *bracket = true;
          return 0;
        case DB_XPTOK_END:
          return 0;
        case DB_XPTOK_SPACE:
          pos += len;
          continue;
        default:
          return fail(TZE_XPATH_SYNTAX, N, pos);
      }
      if (next_term) break;
      if ((rc = token(pos, &len, N)) != 0) return rc;
      if (!(kind() & allowed)) return fail(TZE_XPATH_SYNTAX, N, pos);
    }
    hang = &pr->next;
  }
}

// The compared element: an optional "@" and its tag, then white space.
int Parser::read_tag(const char16_t*& pos, _DB_XPathPred* pr, int native) {
  int len = 0;
  int rc = token(pos, &len, native);
  if (rc != 0) return rc;
  // "@" cannot begin a word for the tokenizer, so it comes as a token of its own and the tag is
  // the next one.
  if (kind() == DB_XPTOK_AT) {
    pr->attribute = 1;
    pos += len;
    if ((rc = token(pos, &len, native)) != 0) return rc;
  }
  // Both kinds are needed: in "x=1" the tag is followed by "=" and comes back as DB_XPTOK_VALUE,
  // in "x = 1" it is followed by a blank and comes back as DB_XPTOK_NAME.
  if (!(kind() & (DB_XPTOK_VALUE | DB_XPTOK_NAME)) || len == 0) return fail(TZE_XPATH_SYNTAX, native, pos);
  if ((pr->tag = dup(tok())) == nullptr) return fail(TZE_OUT_OF_SVMEM, 0, pos);
  pos += len;
  skip_space(pos);
  return 0;
}

// The value an element is compared with: quoted (a string of a single-word tag, else a text) or a number of
// value kind number_kind. lookup: whether the tag's indexed type is asked for.
int Parser::read_value(const char16_t*& pos, _DB_XPathPred* pr, int number_kind, bool lookup, int native,
                       bool double_quotes_only) {
  int len = 0;
  int rc = token(pos, &len, native);
  if (rc != 0) return rc;
  if (!(kind() & (DB_XPTOK_VALUE | DB_XPTOK_NAME))) return fail(TZE_XPATH_SYNTAX, native, pos);
  U16 value = tok();
  // With double_quotes_only a value in single quotes falls through to read_number, which refuses
  // it.
  if (quoted(value) && (!double_quotes_only || value[0] == u'"')) {
    value = value.substr(1, value.size() - 2);
    // Type 3 is the single-word type. When no lookup is wanted, the context is empty or the tag is
    // not in the index, the value counts as a text.
    bool single_word = lookup && pr->context[0] != 0 && lookup_type(pr->context, pr->tag, pr->attribute) == 3;
    pr->value_kind = single_word ? DB_XPVAL_STRING : DB_XPVAL_TEXT;
  } else {
    U16 stored;
    // An unquoted value must be a number, so a bare word is a syntax error.
    if (!read_number(value, &stored)) return fail(TZE_XPATH_SYNTAX, native, pos);
    value = stored;
    pr->value_kind = number_kind;
  }
  if ((pr->value = dup(value)) == nullptr) return fail(TZE_OUT_OF_SVMEM, 0, pos);
  pos += len;
  return 0;
}

int Parser::read_element(const char16_t*& pos, _DB_XPathPred* pr) {
  int rc = read_tag(pos, pr, TZE_XPATH_PRED_TOKEN);
  if (rc != 0) return rc;
  int len = 0;
  if ((rc = token(pos, &len, TZE_XPATH_PRED_OPERATOR)) != 0) return rc;
  // A tag alone, as in "[x]", is accepted: op stays 0 and value stays null from calloc. The token
  // is left for read_pred.
  if (kind() & (DB_XPTOK_AND | DB_XPTOK_OR | DB_XPTOK_RBRACKET)) return 0;  // tested without a comparison
  if (!(kind() & kOps)) return fail(TZE_XPATH_SYNTAX, TZE_XPATH_PRED_OPERATOR, pos);
  pr->op = op_code(kind());
  pos += len;
  skip_space(pos);
  // The type is asked for only when an index is in use; otherwise each quoted value is a text and
  // allows only "=" and "!=".
  if ((rc = read_value(pos, pr, DB_XPVAL_NUMBER, p_->index_id > 0, TZE_XPATH_PRED_TOKEN)) != 0) return rc;
  // Text-searched tags are matched by words: only equality and its negation mean anything.
  if (pr->value_kind == DB_XPVAL_TEXT && pr->op != DB_XP_EQ && pr->op != DB_XP_NE)
    return fail(TZE_XPATH_NOT_SUPPORTED, TZE_XPATH_NOT_SUPPORTED, pos);
  return 0;
}

// Reads "(tag, value)" after the keyword. Blanks are skipped by hand around each part because the
// punctuation is compared directly at pos.
int Parser::read_contains(const char16_t*& pos, _DB_XPathPred* pr) {
  constexpr int N = TZE_XPATH_CONTAINS_SYNTAX;
  if (*pos != u'(') return fail(TZE_XPATH_SYNTAX, N, pos);
  ++pos;
  skip_space(pos);
  int rc = read_tag(pos, pr, N);
  if (rc != 0) return rc;
  if (*pos != u',') return fail(TZE_XPATH_SYNTAX, N, pos);
  ++pos;
  skip_space(pos);
  // DB_XPVAL_TEXT as the number kind makes an unquoted number a search text too, so contains(x, 5)
  // looks for "5".
  if ((rc = read_value(pos, pr, DB_XPVAL_TEXT, true, N)) != 0) return rc;
  skip_space(pos);
  if (*pos != u')') return fail(TZE_XPATH_SYNTAX, N, pos);
  ++pos;
  pr->op = DB_XP_CONTAINS;
  return 0;
}

// The alias becomes a predicate node of its own: tag holds the alias number, and op and value are
// filled only if a comparison follows.
int Parser::read_localias(const char16_t*& pos, _DB_XPathExpr* t) {
  constexpr int N = TZE_XPATH_LOCALIAS_SYNTAX;
  auto* pr = static_cast<_DB_XPathPred*>(std::calloc(1, sizeof(_DB_XPathPred)));
  if (pr == nullptr) return fail(TZE_OUT_OF_SVMEM, 0, pos);
  t->predicate = pr;
  pr->location_alias = 1;
  skip_space(pos);
  // The tokenizer also reports the keyword before "[", and that form is refused here with the
  // LOCATION_ALIAS code.
  if (*pos != u'(') return fail(TZE_XPATH_SYNTAX, N, pos);
  ++pos;
  skip_space(pos);
  int len = 0;
  int rc = token(pos, &len, N);
  if (rc != 0) return rc;
  U16 alias = tok();
  // Nine digits at most keep the number within a 32-bit long, so atol below cannot overflow. "007"
  // is stored as "7".
  bool digits = (kind() & (DB_XPTOK_VALUE | DB_XPTOK_NAME)) && !alias.empty() && alias.size() <= 9;
  for (char16_t c : alias) digits = digits && c >= u'0' && c <= u'9';
  if (!digits) return fail(TZE_XPATH_SYNTAX, N, pos);
  // The alias number as printed from its value, so that only digits reach the SQL.
  std::string number = std::to_string(std::atol(std::string(alias.begin(), alias.end()).c_str()));
  if ((pr->tag = dup(U16(number.begin(), number.end()))) == nullptr) return fail(TZE_OUT_OF_SVMEM, 0, pos);
  pos += len;
  skip_space(pos);
  if (*pos != u')') return fail(TZE_XPATH_SYNTAX, N, pos);
  ++pos;
  // If no operator follows, pos must remain right behind ")", so the look-ahead runs on a copy.
  const char16_t* after = pos;
  skip_space(after);
  if ((rc = token(after, &len, TZE_XPATH_TOKEN)) != 0) return rc;
  if (!(kind() & kOps)) return 0;  // no comparison; what follows is the expression's
  pr->op = op_code(kind());
  pos = after + len;
  skip_space(pos);
  // No type lookup is made for an alias, and of the two quote forms only double quotes are
  // accepted.
  return read_value(pos, pr, DB_XPVAL_NUMBER, false, TZE_XPATH_TOKEN, true);
}

}  // namespace

extern "C" {

// The return value is 0 in each case; the answer is in *type, where 0 means that the tag, or the
// index with this id, was not found on the connection.
int db_get_indexed_tag_type(_DB_InstanceRecord* conn, const char16_t* tag, int index_id, int* type) {
  *type = 0;
  const _TZ_XmlIndexInfo* info = conn != nullptr ? conn->xml_index_in_use : nullptr;
  if (info == nullptr || info->index_id != index_id || info->tags == nullptr || tag == nullptr) return 0;
  for (int i = 0; i < info->tag_count; ++i) {
    // The terminating zero is compared as well, so "/a/b" does not match an indexed "/a/bc".
    if (std::char_traits<char16_t>::compare(info->tags[i].tag_name, tag, std::char_traits<char16_t>::length(tag) + 1) ==
        0) {
      *type = info->tags[i].data_type;
      break;
    }
  }
  return 0;
}

int db_is_alnum(char16_t unit, int32_t cp) {
  // Zero-width characters and direction marks count as part of a word, so a tag that contains them
  // is not split.
  if ((unit >= 0x200B && unit <= 0x200F) || (unit >= 0x202A && unit <= 0x202E)) return 1;
  return TZS_wisalnum(cp) ? 1 : 0;
}

// Classifies the token at text and copies it to p->token, with its kind in p->token_kind and its
// length in *length. It does not skip blanks, which are tokens themselves, and leaves moving on to
// the caller.
int db_xpath_readNextToken(_DB_InstanceRecord*, const char16_t* text, _DB_XPathParser* p, int* length) {
  const char16_t* s = text;
  int len = 0;
  int kind = DB_XPTOK_INVALID;
  int rc = 0;
  int units = 0;
  char16_t c = s[0];
  bool word = alnum_at(s, &units) || in("/\"_.-*'#$", c) || (c == u'!' && s[1] != u'=');
  if (c == 0) {
    kind = DB_XPTOK_END;  // length 0: nothing to step over
  } else if (word) {
    // A quoted text is one token including both quotes, so blanks, brackets and operators inside
    // it have no meaning. There is no escape for the quote character.
    if (c == u'"' || c == u'\'') {
      len = 1;
      while (s[len] != 0 && s[len] != c) ++len;
      if (s[len] == 0) {
        rc = TZE_XPATH_SYNTAX;  // no closing quote
      } else {
        ++len;
        kind = DB_XPTOK_VALUE;
      }
    } else {
      while (s[len] != 0) {
        if (alnum_at(s + len, &units)) len += units;
        else if (in("/\"_.-*@!#$", s[len])) ++len;
        else break;
      }
      char16_t follow = s[len];
      // Keywords are compared only after the whole word is read, so "ORDER" remains a name.
      if (equals_nocase(s, len, "AND")) {
        kind = DB_XPTOK_AND;
      } else if (equals_nocase(s, len, "OR")) {
        kind = DB_XPTOK_OR;
      } else if (equals_nocase(s, len, "LOCATION_ALIAS")) {
        const char16_t* after = s + len;
        skip_space(after);
        // Without a bracket after it, the word is an ordinary name.
        kind = (*after == u'(' || *after == u'[') ? DB_XPTOK_LOCALIAS : DB_XPTOK_NAME;
      } else {
        // What follows the word decides its kind: "/a" before "[" is a name, "x" before "=" is a
        // value. The parser therefore accepts both kinds where a tag or value may stand.
        kind = (follow == u'[' || follow == u' ' || follow == u'\t' || follow == 0) ? DB_XPTOK_NAME
                                                                                     : DB_XPTOK_VALUE;
      }
    }
  } else {
    len = 1;
    switch (c) {
      case u'|': kind = DB_XPTOK_OR; break;
      case u'[': kind = DB_XPTOK_LBRACKET; break;
      case u']': kind = DB_XPTOK_RBRACKET; break;
      case u'(': kind = DB_XPTOK_LPAREN; break;
      case u')': kind = DB_XPTOK_RPAREN; break;
      case u',': kind = DB_XPTOK_COMMA; break;
      case u'@': kind = DB_XPTOK_AT; break;
      case u'=': kind = DB_XPTOK_EQ; break;
      case u'<':
        kind = s[1] == u'=' ? DB_XPTOK_LE : DB_XPTOK_LT;
        len = s[1] == u'=' ? 2 : 1;
        break;
      case u'>':
        kind = s[1] == u'=' ? DB_XPTOK_GE : DB_XPTOK_GT;
        len = s[1] == u'=' ? 2 : 1;
        break;
      case u'!':  // "!" before "=" (any other "!" starts a word)
        kind = DB_XPTOK_NE;
        len = 2;
        break;
      case u' ':
      case u'\t':
      case u'\n': kind = DB_XPTOK_SPACE; break;
      default: rc = TZE_XPATH_SYNTAX; break;
    }
  }
  // Grown to at least 512 units and kept for the next token. If realloc fails, the old buffer is
  // still in p->token, and db_xpath_parse frees it.
  if (p->token == nullptr || p->token_capacity < len + 1) {
    int cap = len + 1 > 512 ? len + 1 : 512;
    auto* grown = static_cast<char16_t*>(std::realloc(p->token, size_t(cap) * sizeof(char16_t)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    if (p->token == nullptr) p->reserved = 0;
    p->token = grown;
    p->token_capacity = cap;
  }
  std::memcpy(p->token, s, size_t(len) * sizeof(char16_t));
  p->token[len] = 0;
  // A refused token keeps its text and length but gets the invalid kind, so it cannot pass for a
  // real one.
  p->token_kind = rc != 0 ? DB_XPTOK_INVALID : kind;
  *length = len;
  return rc;
}

// An empty first leaves the message as it is; Parser::fail relies on that, and db_xpath_parse
// fills in the quoted text afterwards. An empty second puts the native code's text in brackets
// into detail.
void db_xp_set_err(_DB_XPathParser* p, int code, int native, const char* first, const char* second) {
  TZS_print_debug("TZE XPATH Error: %d\n%s\n", code, first != nullptr ? first : "");
  p->error.code = code;
  p->error.native_code = native;
  if (first != nullptr && first[0] != 0) {
    int i = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
    // 0x00E9 and not 0xFFE9.
    for (; first[i] != 0 && i < kErrTextUnits; ++i) p->error.message[i] = char16_t(static_cast<unsigned char>(first[i]));
    p->error.message[i] = 0;
  }
  std::string detail = second != nullptr && second[0] != 0 ? std::string(second).substr(0, kErrTextUnits)
                                                          : "[" + std::string(TZ_error_get_string(native)) + "]";
  size_t i = 0;
  for (; i < detail.size(); ++i) p->error.detail[i] = char16_t(static_cast<unsigned char>(detail[i]));
  p->error.detail[i] = 0;
}

// Parses text into p->root and returns 0 or an error code. On entry root must be null or a tree
// from an earlier parse, as it is released first. An empty text succeeds with a null root, and a
// failure leaves no partial tree.
int db_xpath_parse(_DB_XPathParser* p, const char16_t* text) {
  if (text == nullptr) return TZE_INVALID_POINTER;
  db_xpath_freeExpr(&p->root);
  if (text[0] == 0) return 0;
  if (p->token == nullptr || p->token_capacity < 512) {
    auto* grown = static_cast<char16_t*>(std::realloc(p->token, 512 * sizeof(char16_t)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    if (p->token == nullptr) p->reserved = 0;
    p->token = grown;
    p->token_capacity = 512;
  }
  p->text = text;
  p->stop = text;
  Parser parser(p);
  const char16_t* pos = text;
  bool closed = false;
  int rc = parser.read_expr(pos, false, &p->root, 0, &closed);
  // read_expr stops without an error at a ")" that has no partner. For "/a[x=1])" the position is
  // then on that ")", and the message quotes "/a[x=1]".
  if (rc == 0 && *pos != 0) rc = parser.fail(TZE_XPATH_SYNTAX, TZE_XPATH_TOKEN, pos);
  if (rc != 0) {
    if (p->error.message[0] == 0) copy_units(p->error.message, tail_before(text, p->stop), kErrTextUnits + 1);
    db_xpath_freeExpr(&p->root);
  }
  // The token buffer lives for one parse only; clearing pointer and capacity makes the next parse
  // allocate it again.
  std::free(p->token);
  p->token = nullptr;
  p->token_capacity = 0;
  return rc;
}

void db_xpath_freePred(_DB_XPathPred** pred) {
  _DB_XPathPred* t = *pred;
  while (t != nullptr) {  // along the chain without recursion; groups are bounded in depth
    // The link has to be read before the node is freed.
    _DB_XPathPred* next = t->next;
    db_xpath_freePred(&t->group);
    std::free(t->tag);
    std::free(t->value);
    std::free(t);
    t = next;
  }
  *pred = nullptr;
}

// Frees the predicates and the nested group of each term and sets the caller's pointer to null.
// source is not freed, as it points into the parsed text.
void db_xpath_freeExpr(_DB_XPathExpr** expr) {
  _DB_XPathExpr* t = *expr;
  while (t != nullptr) {
    _DB_XPathExpr* next = t->next;
    db_xpath_freePred(&t->predicate);
    db_xpath_freeExpr(&t->group);
    std::free(t);
    t = next;
  }
  *expr = nullptr;
}

// Each round takes one step of the path: an optional "/" or "//", then an element name. On refusal
// *error_pos is a position counted from 1. A null tag is treated as an empty one.
int db_xpath_validate_tag(_DB_InstanceRecord*, const char16_t* tag, int* error_pos) {
  *error_pos = 0;
  const char16_t* s = tag != nullptr ? tag : u"";
  int i = 0;
  bool double_slash_seen = false;
  for (;;) {
    bool after_double = false;
    if (s[i] == u'/') {
      ++i;
      if (s[i] == u'/') {
        ++i;
        // "//" may occur once in the whole path: "/a//b" passes, "//a//b" does not.
        if (double_slash_seen) {
          *error_pos = i + 1;
          return TZE_XPATH_TOKEN;
        }
        double_slash_seen = after_double = true;
      }
    }
    int start = i;
    // Catches an empty path, a final slash as in "/a/" and a third slash in a row.
    if (s[i] == 0 || s[i] == u'/') {
      *error_pos = i + 1;
      return TZE_XPATH_EMPTY_ELEMENT;
    }
    int units = 0;
    while (s[i] != 0 && s[i] != u'/') {
      if (alnum_at(s + i, &units)) i += units;
      else if (in("_.:-@*#!$", s[i])) ++i;
      else {
        *error_pos = i + 1;
        return TZE_XPATH_TOKEN;
      }
    }
    if (i - start == 1 && s[start] == u'*' && after_double && s[i] == 0) return 0;
    if (i - start == 1 && (s[start] == u'*' || s[start] == u'.')) {
      *error_pos = start + 1;
      return TZE_XPATH_NOT_SUPPORTED;
    }
    // Otherwise s[i] is "/", which the next round takes as the start of its step.
    if (s[i] == 0) return 0;
  }
}

// Connection-level form of the check: refusals are returned as a syntax error, with the exact
// reason in native_code of conn->xerr. On success that record is left alone.
int DB_xpath_validate_tag(_DB_InstanceRecord* conn, const char16_t* tag) {
  int at = 0;
  int reason = db_xpath_validate_tag(conn, tag, &at);
  if (reason == 0 || reason == TZE_OUT_OF_SVMEM) return reason;
  _DB_ExtendedError& e = conn->xerr;
  // Clears the previous error completely, so no old detail text stays beside the new code.
  std::memset(&e, 0, sizeof e);
  e.code = TZE_XPATH_SYNTAX;
  e.native_code = reason;
  const char16_t* s = tag != nullptr ? tag : u"";
  size_t len = std::char_traits<char16_t>::length(s);
  const char16_t* end = s + (size_t(at) < len ? size_t(at) : len);
  copy_units(e.message, tail_before(s, end), kErrTextUnits + 1);
  return TZE_XPATH_SYNTAX;
}

}  // extern "C"
