// xml_requests.cpp: the XML request handlers (see xml_requests.h). Each reads its whole record before it refuses
// anything, runs its worker and answers; records the codec allocated are released on every path. A record the
// codec refused after reading it whole is answered with the codec's code (-66, -12 for memory) and the session
// goes on; -10 is kept for a channel that broke, after which the session ends.
#include "server/xml_requests.h"

#include <cstdlib>
#include <cstring>

#include "core/db_services.h"
#include "core/xml_columns.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "services/admin_workers.h"
#include "services/xml_workers.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_xml.h"

namespace {

// What the codec read; released with the handler.
struct XmlIndexArg {
  _TZ_XmlIndexInfo info{};
  ~XmlIndexArg() { DB_xmlindex_free_tags(&info); }
};
struct XmlColumnArg {
  _TZ_XmlColumnInfo column{};
  ~XmlColumnArg() { TZ_xmlcolumn_free_index(&column); }
};
struct XmlDocArg {
  TZ_XMLDOC doc{};
  ~XmlDocArg() { CH_free(doc.doc_text); }
};

// 219 and 220: a definition. Reply: code.
int index_write_request(srvr_info* server, bool create) {
  SvArgs args(server);
  XmlIndexArg index;
  args.record(CH_read_xml_index(server->channel, &index.info));
  int rc = args.refusal();
  if (rc == 0 && create) rc = DB_check_identifier(server->conn, index.info.name);
  if (rc == 0) rc = create ? xmlindex_create(server, &index.info) : xmlindex_alter(server, &index.info);
  return sv_answer(server, rc);
}

// 225 and 226: an XML column. Reply: code.
int column_write_request(srvr_info* server, bool create) {
  SvArgs args(server);
  XmlColumnArg column;
  args.record(CH_read_xml_column(server->channel, &column.column));
  int rc = args.refusal();
  if (rc == 0) rc = S_check_history(server, column.column.table);
  if (rc == 0) rc = create ? xmlcolumn_create(server, &column.column) : xmlcolumn_alter(server, &column.column);
  return sv_answer(server, rc);
}

// 224 and 258: a document and a definition, read whole whatever happens to the first.
int read_doc_and_index(SvArgs& args, XmlDocArg* doc, XmlIndexArg* index) {
  args.record(CH_read_xmldoc(args.server->channel, &doc->doc));
  if (!args.failed) args.record(CH_read_xml_index(args.server->channel, &index->info));
  return args.refusal();
}

}  // namespace

int SV_xmlindex_alter_template(srvr_info* server) { return index_write_request(server, false); }

int SV_xmlindex_create_template(srvr_info* server) { return index_write_request(server, true); }

// 221: index name. Reply: code.
int SV_xmlindex_delete_template(srvr_info* server) {
  int rc = sv_with_names<1>(server, [&](const char16_t* name) {
    return xmlindex_delete(server, name);
  });
  return sv_answer(server, rc);
}

// 222: index name. Reply: code; the definition.
int SV_xmlindex_get_info(srvr_info* server) {
  XmlIndexArg index;
  int rc = sv_with_names<1>(server, [&](const char16_t* name) {
    return xmlindex_get_info(server, name, &index.info);
  });
  return sv_reply(server, rc, [&] { return CH_write_xml_index(server->channel, &index.info); });
}

// 223: nothing. Reply: code; count; the definitions.
int SV_xmlindex_get_list(srvr_info* server) {
  int32_t count = 0;
  _TZ_XmlIndexInfo* list = nullptr;
  int rc = xmlindex_get_list(server, nullptr, &count, &list);
  rc = counted_reply(server, rc, count, [&] {
    int w = 0;
    // Each definition's tags go as soon as it is written.
    for (int32_t i = 0; i < count; ++i) {
      if (w == 0) w = CH_write_xml_index(server->channel, &list[i]);
      DB_xmlindex_free_tags(&list[i]);
    }
    return w;
  });
  for (int32_t i = 0; list != nullptr && i < count; ++i) DB_xmlindex_free_tags(&list[i]);
  std::free(list);
  return rc;
}

// 224: document; the definition to extend. Reply: code; the extended definition.
int SV_xmlindex_generate_from_doc(srvr_info* server) {
  SvArgs args(server);
  XmlDocArg doc;
  XmlIndexArg index;
  int rc = read_doc_and_index(args, &doc, &index);
  if (rc == 0) rc = generate_xmlindex_from_doc(server, &doc.doc, &index.info);
  return sv_reply(server, rc, [&] { return CH_write_xml_index(server->channel, &index.info); });
}

int SV_xmlcolumn_alter(srvr_info* server) { return column_write_request(server, false); }

int SV_xmlcolumn_create(srvr_info* server) { return column_write_request(server, true); }

// 227: table name; column name. Reply: code.
int SV_xmlcolumn_delete(srvr_info* server) {
  int rc = sv_with_names<2>(server, [&](const char16_t* table, const char16_t* column) {
    int r = S_check_history(server, table);
    return r != 0 ? r : xmlcolumn_delete(server, table, column);
  });
  return sv_answer(server, rc);
}

// 228: table name; column name. Reply: code; the XML column.
int SV_xmlcolumn_get_info(srvr_info* server) {
  XmlColumnArg column;
  int rc = sv_with_names<2>(server, [&](const char16_t* table, const char16_t* name) {
    return xmlcolumn_get_info(server, table, name, &column.column);
  });
  return sv_reply(server, rc, [&] { return CH_write_xml_column(server->channel, &column.column); });
}

// 257: table name; column name. Reply: code.
int SV_xmlindex_update_text_index(srvr_info* server) {
  int rc = sv_with_names<2>(server, [&](const char16_t* table, const char16_t* column) {
    return xmlindex_update_text_index(server, table, column);
  });
  return sv_answer(server, rc);
}

// 258: document; definition. Reply: code; count; the conflicting tags when there are any.
int SV_xmldoc_get_tag_conflicts(srvr_info* server) {
  SvArgs args(server);
  XmlDocArg doc;
  XmlIndexArg index;
  int rc = read_doc_and_index(args, &doc, &index);
  int32_t count = 0;
  _TZ_XmlIndexTag* tags = nullptr;
  if (rc == 0) rc = xmldoc_get_tag_conflicts(server, &doc.doc, &index.info, &count, &tags);
  rc = counted_reply(server, rc, count, [&] { return CH_write_xml_tag_array(server->channel, count, tags); });
  std::free(tags);
  return rc;
}
