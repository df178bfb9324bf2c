// tze_client_xml.cpp: the client side of the XML requests (see tze_client_xml.h).
#include <stdlib.h>
#include <string.h>

#include "tze/tze_channel.h"
#include "tze/tze_client_xml.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Sends requests about XML indexes, XML columns and XML documents over a connection. The exported
// functions choose a request code and pass tz_call one lambda that writes the arguments and, where
// an answer is expected, a second that reads it; nullptr stands for no answer to read. Requests
// with the same arguments share a helper here, so the order in which fields are written is set in
// one place. The two calls that return lists go through tz_counted_list_call, with a callback that
// reads the n items.
int write_names(TZ_CHANNEL* ch, const char* table, const char* column) {
  int rc = tz_write_name(ch, table);
  return rc != 0 ? rc : tz_write_name(ch, column);
}

int names_call(TZ_CONNECTION* conn, int code, const char* table, const char* column) {
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) { return write_names(ch, table, column); }, nullptr});
}

int index_call(TZ_CONNECTION* conn, int code, const _TZ_XmlIndexInfo* info) {
  if (info == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) { return CH_write_xml_index(ch, info); }, nullptr});
}

int column_call(TZ_CONNECTION* conn, int code, const _TZ_XmlColumnInfo* column) {
  if (column == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) { return CH_write_xml_column(ch, column); }, nullptr});
}

// Document first, then index definition. Requests 224 and 258 both send this pair, so a change of
// order here affects both.
int write_doc_and_index(TZ_CHANNEL* ch, const TZ_XMLDOC* doc, const _TZ_XmlIndexInfo* info) {
  int rc = CH_write_xmldoc(ch, doc);
  return rc != 0 ? rc : CH_write_xml_index(ch, info);
}

}  // namespace

extern "C" {

int TZ_xmlindex_alter_template(TZ_CONNECTION* conn, const _TZ_XmlIndexInfo* info) {
  return index_call(conn, 219, info);
}

int TZ_xmlindex_create_template(TZ_CONNECTION* conn, const _TZ_XmlIndexInfo* info) {
  return index_call(conn, 220, info);
}

int TZ_xmlindex_delete_template(TZ_CONNECTION* conn, const char* name) {
  return tz_call(conn, 221, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); }, nullptr});
}

int TZ_xmlindex_get_info(TZ_CONNECTION* conn, const char* name, _TZ_XmlIndexInfo* info) {
  if (info == nullptr) return TZE_INVALID_POINTER;
  // Clears the struct before the call, so a failed request does not leave old values in it. Tags
  // it still holds are not freed here; release them before reusing the struct.
  memset(info, 0, sizeof *info);
  return tz_call(conn, 222, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); },
                             [&](TZ_CHANNEL* ch) { return CH_read_xml_index(ch, info); }});
}

void TZ_xmlindex_free_list(int32_t count, _TZ_XmlIndexInfo* list) {
  // The null test sits in the loop condition, so a null list skips the loop whatever count says,
  // and free then does nothing.
  for (int32_t i = 0; list != nullptr && i < count; ++i) TZ_xmlindex_free_tags(&list[i]);
  free(list);
}

int TZ_xmlindex_get_list(TZ_CONNECTION* conn, int32_t* count, _TZ_XmlIndexInfo** list) {
  return tz_counted_list_call(conn, 223, nullptr, count, list, [](TZ_CHANNEL* ch, int32_t n, _TZ_XmlIndexInfo** out) {
    auto* defs = static_cast<_TZ_XmlIndexInfo*>(calloc(size_t(n), sizeof(_TZ_XmlIndexInfo)));
    if (defs == nullptr) return int(TZE_NO_MEMORY);
    for (int32_t i = 0; i < n; ++i) {
      if (int rc = CH_read_xml_index(ch, &defs[i])) {
        // Passes i, not n: records 0 to i-1 were read in full and have their tags freed, while the
        // record that failed is not walked. A failure at i = 2 frees the tags of records 0 and 1,
        // then the array.
        TZ_xmlindex_free_list(i, defs);
        return rc;
      }
    }
    *out = defs;
    return 0;
  });
}

int TZ_xmlindex_generate_from_doc(TZ_CONNECTION* conn, const TZ_XMLDOC* doc, _TZ_XmlIndexInfo* info) {
  if (doc == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  // The answer goes into a local because info is also the input being sent. If the call fails, the
  // caller's definition stays as it was.
  _TZ_XmlIndexInfo answer{};
  int rc = tz_call(conn, 224, {[&](TZ_CHANNEL* ch) { return write_doc_and_index(ch, doc, info); },
                               [&](TZ_CHANNEL* ch) { return CH_read_xml_index(ch, &answer); }});
  if (rc != 0) return rc;
  // The old tags must go before the assignment overwrites the pointers to them. Afterwards info
  // owns the tags read into answer, so answer is not freed.
  TZ_xmlindex_free_tags(info);
  *info = answer;
  return 0;
}

int TZ_xmlcolumn_alter(TZ_CONNECTION* conn, const _TZ_XmlColumnInfo* column) { return column_call(conn, 225, column); }

int TZ_xmlcolumn_create(TZ_CONNECTION* conn, const _TZ_XmlColumnInfo* column) { return column_call(conn, 226, column); }

int TZ_xmlcolumn_delete(TZ_CONNECTION* conn, const char* table, const char* column) {
  return names_call(conn, 227, table, column);
}

int TZ_xmlcolumn_get_info(TZ_CONNECTION* conn, const char* table, const char* column, _TZ_XmlColumnInfo* info) {
  if (info == nullptr) return TZE_INVALID_POINTER;
  memset(info, 0, sizeof *info);
  return tz_call(conn, 228, {[&](TZ_CHANNEL* ch) { return write_names(ch, table, column); },
                             [&](TZ_CHANNEL* ch) { return CH_read_xml_column(ch, info); }});
}

int TZ_xmlindex_update_text_index(TZ_CONNECTION* conn, const char* table, const char* column) {
  return names_call(conn, 257, table, column);
}

int TZ_xmldoc_get_tag_conflicts(TZ_CONNECTION* conn, const TZ_XMLDOC* doc, const _TZ_XmlIndexInfo* info,
                                int32_t* count, _TZ_XmlIndexTag** tags) {
  if (doc == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  return tz_counted_list_call(
      conn, 258, [&](TZ_CHANNEL* ch) { return write_doc_and_index(ch, doc, info); }, count, tags,
      [](TZ_CHANNEL* ch, int32_t n, _TZ_XmlIndexTag** out) { return CH_read_xml_tag_array(ch, n, out); });
}

}  // extern "C"
