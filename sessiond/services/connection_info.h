// connection_info.h: what the session tells a client about the DBMS behind its connection.
#pragma once

extern "C" {

// The DBMS id (2 for this database layer) and its property mask. Always 0.
int get_dbms_info(int* dbms_id, int* properties);
}
