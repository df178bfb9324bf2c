// client_clause.cpp: the one check of a client's own SQL (where clauses, select items, trailing clauses) that a
// statement of ours carries. The text is read as the server will read it: cut into tokens by PostgreSQL's own
// lexer (libpg_query's scan), so literals of every form (E'…' escapes, dollar quotes, U&'…') and comments are
// seen exactly, then parsed by its parser inside a statement that puts it where the layer puts it, and the tree
// is checked for what that place allows.
#include <pg_query.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/object_naming.h"
#include "core/stmt_api.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Token numbers of the lexer's scan result (pg_query.proto, enum Token).
constexpr uint64_t kOpenParen = 40;
constexpr uint64_t kCloseParen = 41;
constexpr uint64_t kColon = 58;
constexpr uint64_t kSemicolon = 59;
constexpr uint64_t kOpenBracket = 91;
constexpr uint64_t kCloseBracket = 93;
constexpr uint64_t kIdent = 258;
constexpr uint64_t kSqlComment = 275;
constexpr uint64_t kCComment = 276;

// ---- The lexer's tokens ----

// A reader of the scan result's protocol-buffer bytes: ScanResult { repeated ScanToken tokens = 2; } with
// ScanToken { int32 start = 1; int32 end = 2; Token token = 4; KeywordKind keyword_kind = 5; }.
class Pb {
 public:
  Pb(const unsigned char* p, const unsigned char* end) : p_(p), end_(end) {}
  bool done() const { return p_ >= end_; }

  bool varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return false;
      unsigned char b = *p_++;
      *v |= uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // The next field: its number, and for a length-delimited one its bytes (others are read and passed over).
  bool field(uint64_t* number, Pb* nested) {
    uint64_t key = 0, n = 0;
    if (!varint(&key)) return false;
    *number = key >> 3;
    switch (key & 7) {
      case 0: return varint(&n);
      case 1: return skip(8);
      case 5: return skip(4);
      case 2:
        if (!varint(&n) || n > uint64_t(end_ - p_)) return false;
        *nested = Pb(p_, p_ + n);
        p_ += n;
        return true;
      default: return false;
    }
  }

 private:
  bool skip(size_t n) {
    if (n > size_t(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  const unsigned char* p_;
  const unsigned char* end_;
};

struct Token {
  uint64_t start = 0, end = 0, kind = 0, keyword = 0;
};

// The tokens of a scan result; false when it cannot be read.
bool read_tokens(const PgQueryProtobuf& pbuf, std::vector<Token>* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(pbuf.data);
  Pb result(data, data + pbuf.len);
  while (!result.done()) {
    uint64_t number = 0;
    Pb message(nullptr, nullptr);
    if (!result.field(&number, &message)) return false;
    if (number != 2) continue;
    Token t;
    while (!message.done()) {
      uint64_t key = 0, v = 0;
      if (!message.varint(&key) || (key & 7) != 0 || !message.varint(&v)) return false;  // all varints
      switch (key >> 3) {
        case 1: t.start = v; break;
        case 2: t.end = v; break;
        case 4: t.kind = v; break;
        case 5: t.keyword = v; break;
        default: break;
      }
    }
    out->push_back(t);
  }
  return true;
}

// Whether the tokens keep the text one fragment: no ';', no comment, parentheses balanced. *parsed is the text
// with each database qualifier ("name:" before a name, outside brackets, where PostgreSQL has no such form)
// blanked, for the parser.
bool contained(const std::string& text, const std::vector<Token>& tokens, std::string* parsed) {
  *parsed = text;
  int depth = 0, brackets = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    switch (t.kind) {
      case kOpenParen: ++depth; break;
      case kCloseParen:
        if (--depth < 0) return false;
        break;
      case kOpenBracket: ++brackets; break;
      case kCloseBracket: --brackets; break;
      case kSemicolon:
      case kSqlComment:
      case kCComment: return false;
      default: break;
    }
    const bool word = t.kind == kIdent || t.keyword != 0;
    if (word && brackets <= 0 && i + 1 < tokens.size() && tokens[i + 1].kind == kColon) {
      const uint64_t end = tokens[i + 1].end;
      if (t.start > end || end > parsed->size()) return false;
      parsed->replace(t.start, end - t.start, end - t.start, ' ');
      ++i;
    }
  }
  return depth == 0;
}

// ---- The parser's tree ----

// The parse tree as libpg_query writes it in JSON. Only what the checks read: strings keep their escapes as
// written (the checks compare node names and enumeration values, which have none).
struct Json {
  enum Kind : uint8_t { Null, Scalar, String, Array, Object };
  Kind kind = Null;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* get(std::string_view key) const {
    for (const auto& m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  bool read(Json* out) {
    if (!value(out, 0)) return false;
    blanks();
    return at_ == s_.size();
  }

 private:
  // Deeper trees than any client expression needs are refused rather than followed on the stack.
  static constexpr int kMaxDepth = 1000;

  void blanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }

  bool string(std::string* out) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    ++at_;
    while (at_ < s_.size() && s_[at_] != '"') {
      if (s_[at_] == '\\') {
        if (++at_ >= s_.size()) return false;
        if (s_[at_] != '"' && s_[at_] != '\\') out->push_back('\\');
      }
      out->push_back(s_[at_++]);
    }
    if (at_ >= s_.size()) return false;
    ++at_;
    return true;
  }

  bool value(Json* out, int depth) {
    if (depth > kMaxDepth) return false;
    blanks();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') {
      out->kind = Json::String;
      return string(&out->text);
    }
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      out->kind = object ? Json::Object : Json::Array;
      ++at_;
      blanks();
      if (at_ < s_.size() && s_[at_] == (object ? '}' : ']')) {
        ++at_;
        return true;
      }
      while (true) {
        Json item;
        std::string key;
        if (object) {
          blanks();
          if (!string(&key)) return false;
          blanks();
          if (at_ >= s_.size() || s_[at_++] != ':') return false;
        }
        if (!value(&item, depth + 1)) return false;
        if (object)
          out->members.emplace_back(std::move(key), std::move(item));
        else
          out->items.push_back(std::move(item));
        blanks();
        if (at_ >= s_.size()) return false;
        const char next = s_[at_++];
        if (next == (object ? '}' : ']')) return true;
        if (next != ',') return false;
      }
    }
    // A number, true, false or null.
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] != ',' && s_[at_] != '}' && s_[at_] != ']' && s_[at_] != ' ' &&
           s_[at_] != '\n')
      ++at_;
    if (at_ == from) return false;
    out->text.assign(s_.substr(from, at_ - from));
    out->kind = out->text == "null" ? Json::Null : Json::Scalar;
    return true;
  }

  std::string_view s_;
  size_t at_ = 0;
};

// Whether a node of type `name` stands anywhere in the tree.
bool holds_node(const Json& j, std::string_view name) {
  for (const auto& m : j.members)
    if (m.first == name || holds_node(m.second, name)) return true;
  for (const Json& item : j.items)
    if (holds_node(item, name)) return true;
  return false;
}

// The statement that holds a fragment of each kind where the layer puts such a fragment.
std::string statement_of(DbClientSql kind, const std::string& fragment) {
  switch (kind) {
    case DbClientSql::SelectItem: return "SELECT " + fragment;
    case DbClientSql::Trailing: return "SELECT 1 FROM t WHERE true " + fragment;
    default: return "SELECT 1 WHERE " + fragment;
  }
}

// The clauses of that SELECT the fragment may give it, beside those of the statement itself.
bool clause_allowed(DbClientSql kind, std::string_view clause) {
  if (clause == "targetList" || clause == "op" || clause == "limitOption") return true;
  switch (kind) {
    case DbClientSql::Condition: return clause == "whereClause";
    case DbClientSql::OrderedCondition: return clause == "whereClause" || clause == "sortClause";
    case DbClientSql::SelectItem: return false;
    case DbClientSql::Trailing:
      return clause == "fromClause" || clause == "whereClause" || clause == "groupClause" ||
             clause == "groupDistinct" || clause == "havingClause" || clause == "windowClause" ||
             clause == "sortClause" || clause == "limitOffset" || clause == "limitCount";
  }
  return false;
}

bool one_item(const Json* list) { return list != nullptr && list->kind == Json::Array && list->items.size() == 1; }

// Whether the parse tree of statement_of(kind, fragment) shows a fragment of the kind.
bool tree_fits(DbClientSql kind, const Json& root) {
  const Json* stmts = root.get("stmts");
  if (!one_item(stmts)) return false;  // a second statement
  const Json* stmt = stmts->items[0].get("stmt");
  if (stmt == nullptr || stmt->members.size() != 1 || stmt->members[0].first != "SelectStmt") return false;
  const Json& select = stmt->members[0].second;
  for (const auto& m : select.members)
    if (!clause_allowed(kind, m.first)) return false;
  const Json* op = select.get("op");
  if (op == nullptr || op->text != "SETOP_NONE") return false;  // a set operation
  if (!one_item(select.get("targetList"))) return false;
  switch (kind) {
    case DbClientSql::Condition:
    case DbClientSql::OrderedCondition:
      return select.get("whereClause") != nullptr;
    case DbClientSql::SelectItem: {
      // One expression, without a label; nothing inside it reads another table.
      const Json& target = select.get("targetList")->items[0];
      const Json* res = target.get("ResTarget");
      if (res == nullptr || target.members.size() != 1) return false;
      for (const auto& m : res->members)
        if (m.first != "val" && m.first != "location") return false;
      return res->get("val") != nullptr && !holds_node(select, "SubLink");
    }
    case DbClientSql::Trailing: {
      // The statement's own condition stays whole: the fragment does not go on with it.
      const Json* where = select.get("whereClause");
      if (where == nullptr || where->members.size() != 1 || where->members[0].first != "A_Const") return false;
      return one_item(select.get("fromClause")) && !holds_node(select, "SubLink");
    }
  }
  return false;
}

thread_local std::u16string Client_Refusal;

// -42, with the refused fragment and the parser's words (when it gave any) kept for the session's error.
int refused(std::u16string_view text, const char* words) {
  Client_Refusal = u"\"" + std::u16string(text) + u"\"";
  if (words != nullptr && words[0] != 0) {
    char16_t wide[512];
    TZS_utf8_to_wstr(wide, std::size(wide), words);
    Client_Refusal += u" (" + std::u16string(wide) + u")";
  }
  return TZE_INVALID_SQL;
}

}  // namespace

const std::u16string& db_sql_client_refusal() { return Client_Refusal; }
void db_sql_client_refusal_clear() { Client_Refusal.clear(); }

int db_sql_check_client_sql(DbClientSql kind, std::u16string_view text) {
  // The lexer reads a terminated text: a NUL inside the fragment would hide what follows it.
  if (text.find(u'\0') != std::u16string_view::npos) return refused(text.substr(0, text.find(u'\0')), nullptr);
  // The bytes the server will read: the statement layer's own conversion, markers numbered.
  const std::u16string piece(text);
  std::string sent;
  db_stmt_piece_text(piece.c_str(), &sent);
  if (kind == DbClientSql::Trailing && sent.find_first_not_of(" \t\r\n") == std::string::npos) return 0;
  PgQueryScanResult scan = pg_query_scan(sent.c_str());
  std::vector<Token> tokens;
  std::string parsed;
  // An unterminated literal, quoted name or comment is a scan error.
  bool ok = scan.error == nullptr && read_tokens(scan.pbuf, &tokens) && contained(sent, tokens, &parsed);
  if (!ok) {
    const int rc = refused(text, scan.error != nullptr ? scan.error->message : nullptr);
    pg_query_free_scan_result(scan);
    return rc;
  }
  pg_query_free_scan_result(scan);
  PgQueryParseResult tree = pg_query_parse(statement_of(kind, parsed).c_str());
  Json root;
  ok = tree.error == nullptr && tree.parse_tree != nullptr && JsonReader(tree.parse_tree).read(&root) &&
       tree_fits(kind, root);
  if (!ok) {
    const int rc = refused(text, tree.error != nullptr ? tree.error->message : nullptr);
    pg_query_free_parse_result(tree);
    return rc;
  }
  pg_query_free_parse_result(tree);
  return 0;
}

int db_sql_client_condition(const char16_t* clause, std::u16string* out, DbClientSql kind) {
  // Leading blanks go, and a leading "where " (any case) with the blanks after it.
  std::u16string text(clause != nullptr ? clause : u"");
  auto skip_blanks = [&text](size_t from) {
    size_t at = text.find_first_not_of(u" \t\r\n", from);
    return at == std::u16string::npos ? text.size() : at;
  };
  size_t first = skip_blanks(0);
  if (text.size() - first >= 6) {
    std::u16string word = text.substr(first, 6);
    for (auto& c : word) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    if (word == u"where ") first = skip_blanks(first + 6);
  }
  text = text.substr(first);
  if (text.find_first_not_of(u" \t\r\n") != std::u16string::npos && db_sql_check_client_sql(kind, text) != 0)
    return TZE_INVALID_SQL;
  if (out != nullptr) *out = std::move(text);
  return 0;
}
