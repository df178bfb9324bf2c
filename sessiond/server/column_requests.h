// column_requests.h: handlers of the column, index and DBMS-information requests: a table's columns added,
// dropped and altered as registered columns, its registered-column list, its indexes made and described, the
// geometry storage conversions, and how the DBMS names things (id and properties, function spellings,
// qualification rules, reserved words).
//
// Each handler reads all its arguments first (a failed read answers -10; a name the codec could not take whole
// answers -322, a record's text -66), runs its checks and one worker, and answers; where a request's reply says the code is written
// directly it goes out with CH_write_long, so a broken channel does not end the session there. Column lists go
// out with each name behind a blank (" " and its first 30 units).
#pragma once

#include "server/srvr_info.h"

extern "C" {

int SV_table_add_column(srvr_info* server);                // 88
int SV_table_drop_column(srvr_info* server);               // 89
int SV_table_create_indexes(srvr_info* server);            // 90
int SV_table_describe_indexes(srvr_info* server);          // 91
int SV_connection_get_dbms_info(srvr_info* server);        // 125
int SV_dbms_get_function(srvr_info* server);               // 167
int SV_dbms_get_qualify_rules(srvr_info* server);          // 180
int SV_dbms_get_reserved_keyword_info(srvr_info* server);  // 203
int SV_convert_binary_layer(srvr_info* server);            // 207
int SV_convert_binary_table(srvr_info* server);            // 208
int SV_table_alter_column(srvr_info* server);              // 229
int SV_table_get_column_list(srvr_info* server);           // 230
}
