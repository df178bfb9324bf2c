// query_text.cpp: the small text helpers every file of the query road shares: identifiers in their quoted
// SQL form, the shape item, the query block's heap texts, and the positions of a select list's items.
#include <cstdlib>
#include <cstring>

#include "core/object_naming.h"
#include "query_internal.h"
#include "tze/tze_errors.h"

std::u16string db_query_ident(_DB_InstanceRecord* conn, std::u16string_view name) {
  std::u16string n(name);
  char16_t out[DB_SQL_NAME_LEN];
  if (db_sql_identifier(conn, n.c_str(), 1, out, DB_SQL_NAME_LEN) != 0) return std::u16string();
  return out;
}

int db_query_set_text(char16_t** slot, std::u16string_view text) {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  std::free(*slot);
  *slot = copy;
  return 0;
}

std::u16string db_query_shape_item(std::u16string_view column, std::u16string_view label) {
  // ST_AsBinary gives ISO WKB with the Z/M type codes; 'NDR' fixes the byte order the layer reads.
  std::u16string item = u"public.st_asbinary(";
  item += column;
  item += u", 'NDR') ";
  item += label;
  return item;
}

int db_count_list_commas(std::u16string_view list) {
  int commas = 0, depth = 0;
  char16_t quote = 0;
  for (char16_t c : list) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == u'\'' || c == u'"')
      quote = c;
    else if (c == u'(')
      ++depth;
    else if (c == u')')
      --depth;
    else if (c == u',' && depth == 0)
      ++commas;
  }
  return commas;
}

int db_query_next_position(const _DB_QueryBlock& q, std::u16string_view select) {
  return q.described_count > 0 ? q.fetch_count : db_count_list_commas(select);
}
