// query_xml.cpp: XML columns in query streams. The table holds each document's integer id; the stream selects
// the document itself from the column's document table behind the described columns and hands it out in the
// id column's place (db_extract_xml_column).
#include <cstdlib>
#include <string>
#include <vector>

#include "core/object_naming.h"
#include "core/xml_column_cache.h"
#include "core/xml_columns.h"
#include "core/xml_describe.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

// The document of one XML column as a select item: from its document table, by the row's id.
int document_item(_DB_StreamRecord* s, const U16& qualifier, const _DB_XmlColumnCacheEntry& e,
                  const char16_t* column, U16* out) {
  char16_t table[DB_SQL_NAME_LEN];  // in its SQL form, quoted
  int status = db_make_xmldoc_table_name(e.column_id, nullptr, e.owner, table);
  if (status != 0) return status;
  U16 id = db_query_ident(s->conn, column);
  if (id.empty()) return TZE_INVALID_IDENTIFIER;
  *out = u"(SELECT xml_doc_val FROM " + U16(table) + u" WHERE tze_xml_id = " + qualifier + u"." + id + u")";
  return 0;
}

}  // namespace

int db_query_add_xml_values(_DB_StreamRecord* s, const _TZ_Registration* reg, int16_t n, _DB_ColumnDefinition* defs) {
  _DB_QueryBlock& q = s->query;
  // Free SQL names its own columns: an id column stays the integer it selects.
  if (reg == nullptr || (reg->object_flags & TZ_REG_XML) == 0 || !q.built || q.select_list == nullptr || n <= 0)
    return 0;
  std::vector<const _DB_XmlColumnCacheEntry*> entries(size_t(n), nullptr);
  int status = db_type_xml_columns(s->conn, reg, n, defs, entries.data());
  if (status != 0) return status;
  std::vector<int> xml;
  std::vector<int32_t> flags;
  for (int i = 0; i < n; ++i) {
    if (entries[size_t(i)] == nullptr) continue;
    xml.push_back(i);
    flags.push_back(entries[size_t(i)]->xflags);
    q.columns[i].type = 10;
    q.columns[i].size = 0;
  }
  if (xml.empty()) return 0;
  const auto* kept = static_cast<const _DB_StreamXml*>(s->xml_handle);
  if (q.xml_added > 0 && kept != nullptr) {
    // Described again: the documents are in the select list already, at the positions kept.
    for (int k = 0; k < q.xml_added; ++k) db_query_append_column(&q, kept->first_fetch_position + k, 13);
    return 0;
  }
  // A layer's stream names its table by the layer (or its version alias); another, by its registration.
  U16 qualifier;
  if (s->attr.table[0] != 0) {
    status = db_query_table_qualifier(s, &qualifier);
  } else {
    char16_t name[DB_SQL_NAME_LEN];
    status = db_sql_table_name(s->conn, reg->database_name, reg->owner, reg->table_name, name, DB_SQL_NAME_LEN);
    if (status == 0) qualifier = name;
  }
  if (status != 0) return status;
  U16 select = q.select_list;
  int first = -1;
  for (int i : xml) {
    U16 item;
    status = document_item(s, qualifier, *entries[size_t(i)], defs[i].name, &item);
    if (status != 0) return status;
    select += u", " + item;
    int position = db_query_next_position(q, select);
    if (first < 0) first = position;
    db_query_append_column(&q, position, 13);
  }
  status = db_stream_xml_init(s, int32_t(xml.size()), first, flags.data());
  if (status != 0) return status;
  q.xml_added = int(xml.size());
  return db_query_reselect(s, select);
}

int db_query_fetch_xml(_DB_StreamRecord* s, int i, int k) {
  auto* x = static_cast<_DB_StreamXml*>(s->xml_handle);
  _DB_QueryBlock& q = s->query;
  if (x == nullptr || k < 0 || k >= x->count || x->first_fetch_position + k >= q.fetch_count)
    return TZE_INVALID_POINTER;
  _DB_FetchColumn& doc = q.columns[x->first_fetch_position + k];
  _DB_StreamXmlColumn& column = x->columns[k];
  // The database hands text as UTF-8; documents that travel as UTF-16 are read as a wide fetch gives them.
  if ((column.flags & (DB_XML_WIDE_VALUE | DB_XML_TO_ENCODING)) != 0 && doc.length > 0 && doc.buffer != nullptr) {
    std::string bytes(static_cast<const char*>(doc.buffer), size_t(doc.length));
    std::free(column.wide);
    column.wide = nullptr;
    if (TZS_utf8_to_wstr_alloc(bytes.c_str(), 0, &column.wide) != 0) return TZE_OUT_OF_SVMEM;
    doc.in_place = column.wide;
    doc.length = SQLLEN(std::char_traits<char16_t>::length(column.wide) * sizeof(char16_t));
  }
  int status = db_extract_xml_column(s, i, k, &column.delivered);
  doc.in_place = nullptr;
  return status;
}
