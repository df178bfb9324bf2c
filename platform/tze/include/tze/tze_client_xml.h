// tze_client_xml.h: the client calls of the XML requests: index definitions (templates of the tag paths indexed
// and their types), XML columns, a definition derived from a sample document, and the tags of a document that
// conflict with a definition. The rules of tze_client.h hold: names are UTF-8 here; records travel as they are
// (UTF-16). Results are the session's codes (-83 where this database keeps no XML storage, -322 an index name
// that is not an identifier, -96 not the owner, -340 a document that does not parse), -10 a broken link.
#pragma once

#include "tze/tze_client.h"
#include "tze/tze_xml.h"

extern "C" {

// Requests 219 and 220: alter or create an index definition.
int TZ_xmlindex_alter_template(TZ_CONNECTION* conn, const _TZ_XmlIndexInfo* info);
int TZ_xmlindex_create_template(TZ_CONNECTION* conn, const _TZ_XmlIndexInfo* info);
// Request 221: delete the definition of that name.
int TZ_xmlindex_delete_template(TZ_CONNECTION* conn, const char* name);
// Request 222: the stored definition (*info zeroed first; its tags the caller's: TZ_xmlindex_free_tags).
int TZ_xmlindex_get_info(TZ_CONNECTION* conn, const char* name, _TZ_XmlIndexInfo* info);
// Request 223: every stored definition (*list malloc'ed; TZ_xmlindex_free_list).
int TZ_xmlindex_get_list(TZ_CONNECTION* conn, int32_t* count, _TZ_XmlIndexInfo** list);
void TZ_xmlindex_free_list(int32_t count, _TZ_XmlIndexInfo* list);
// Request 224: info extended by the tags the document holds (new tags appended with their type); *info is
// replaced by the session's answer on success (its old tags released).
int TZ_xmlindex_generate_from_doc(TZ_CONNECTION* conn, const TZ_XMLDOC* doc, _TZ_XmlIndexInfo* info);
// Requests 225, 226: alter or create an XML column of a table.
int TZ_xmlcolumn_alter(TZ_CONNECTION* conn, const _TZ_XmlColumnInfo* column);
int TZ_xmlcolumn_create(TZ_CONNECTION* conn, const _TZ_XmlColumnInfo* column);
// Request 227: delete the XML column.
int TZ_xmlcolumn_delete(TZ_CONNECTION* conn, const char* table, const char* column);
// Request 228: the XML column's record (*info zeroed first; its index the caller's: TZ_xmlcolumn_free_index).
int TZ_xmlcolumn_get_info(TZ_CONNECTION* conn, const char* table, const char* column, _TZ_XmlColumnInfo* info);
// Request 257: rebuild the text index of the XML column.
int TZ_xmlindex_update_text_index(TZ_CONNECTION* conn, const char* table, const char* column);
// Request 258: the tags of the document whose values do not have their type in info (*tags malloc'ed path and
// type entries, free with CH_free; null when none).
int TZ_xmldoc_get_tag_conflicts(TZ_CONNECTION* conn, const TZ_XMLDOC* doc, const _TZ_XmlIndexInfo* info,
                                int32_t* count, _TZ_XmlIndexTag** tags);

}  // extern "C"
