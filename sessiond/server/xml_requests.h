// xml_requests.h: the handlers of the XML requests: index definitions (templates of the tag paths indexed and
// their types), XML columns, and two document services: a definition derived from a sample document, and the
// tags of a document that conflict with a definition.
#pragma once

#include "server/srvr_info.h"

int SV_xmlindex_alter_template(srvr_info* server);     // 219
int SV_xmlindex_create_template(srvr_info* server);    // 220
int SV_xmlindex_delete_template(srvr_info* server);    // 221
int SV_xmlindex_get_info(srvr_info* server);           // 222
int SV_xmlindex_get_list(srvr_info* server);           // 223
int SV_xmlindex_generate_from_doc(srvr_info* server);  // 224
int SV_xmlcolumn_alter(srvr_info* server);             // 225
int SV_xmlcolumn_create(srvr_info* server);            // 226
int SV_xmlcolumn_delete(srvr_info* server);            // 227
int SV_xmlcolumn_get_info(srvr_info* server);          // 228
int SV_xmlindex_update_text_index(srvr_info* server);  // 257
int SV_xmldoc_get_tag_conflicts(srvr_info* server);    // 258
