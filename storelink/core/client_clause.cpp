// client_clause.cpp: the containment of a client's own SQL (where clauses, select items, trailing clauses) that a
// statement of ours carries. The text is cut into tokens by PostgreSQL's own lexer (libpg_query), so literals of
// every form (E'…' escapes, dollar quotes, U&'…') and comments are seen exactly as the server will see them.
#include <pg_query.h>

#include <cstdint>
#include <string>

#include "core/object_naming.h"
#include "pg_codec.h"
#include "tze/tze_errors.h"

namespace {

// Token numbers of the lexer's scan result (pg_query.proto, enum Token).
constexpr uint64_t kOpenParen = 40;
constexpr uint64_t kCloseParen = 41;
constexpr uint64_t kSemicolon = 59;
constexpr uint64_t kSqlComment = 275;
constexpr uint64_t kCComment = 276;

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

  // The token kind of one ScanToken message.
  bool token_kind(uint64_t* kind) {
    *kind = 0;
    while (!done()) {
      uint64_t key = 0, v = 0;
      if (!varint(&key)) return false;
      if ((key & 7) != 0) return false;  // every field of a token is a varint
      if (!varint(&v)) return false;
      if ((key >> 3) == 4) *kind = v;
    }
    return true;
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

// Whether the scanned tokens keep the text one fragment; false as well when the scan result cannot be read.
bool tokens_are_contained(const PgQueryProtobuf& pbuf) {
  const auto* data = reinterpret_cast<const unsigned char*>(pbuf.data);
  Pb result(data, data + pbuf.len);
  int depth = 0;
  while (!result.done()) {
    uint64_t number = 0;
    Pb token(nullptr, nullptr);
    if (!result.field(&number, &token)) return false;
    if (number != 2) continue;
    uint64_t kind = 0;
    if (!token.token_kind(&kind)) return false;
    if (kind == kOpenParen) {
      ++depth;
    } else if (kind == kCloseParen) {
      if (--depth < 0) return false;
    } else if (kind == kSemicolon || kind == kSqlComment || kind == kCComment) {
      return false;
    }
  }
  return depth == 0;
}

}  // namespace

bool db_sql_clause_is_contained(std::u16string_view clause) {
  // The lexer reads a terminated text: a NUL inside the clause would hide what follows it.
  if (clause.find(u'\0') != std::u16string_view::npos) return false;
  // The bytes the server will read: the statement layer's own conversion.
  std::string text;
  pg_utf16_to_utf8(clause, &text);
  PgQueryScanResult scan = pg_query_scan(text.c_str());
  // An unterminated literal, quoted name or comment is a scan error.
  bool contained = scan.error == nullptr && tokens_are_contained(scan.pbuf);
  pg_query_free_scan_result(scan);
  return contained;
}

int db_sql_client_condition(const char16_t* clause, std::u16string* out) {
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
  // One condition: parentheses balance outside literals and quoted names, no ';', no comment.
  if (!db_sql_clause_is_contained(text)) return TZE_INVALID_SQL;
  if (out != nullptr) *out = std::move(text);
  return 0;
}
