// connection_info.cpp: the DBMS facts a client asks a session for, from the database layer.
#include "services/connection_info.h"

#include "core/dbms_properties.h"
#include "instance/instance_misc.h"

extern "C" {

int get_dbms_info(int* dbms_id, int* properties) {
  if (dbms_id != nullptr) *dbms_id = DB_dbms_get_id();
  if (properties != nullptr) *properties = DB_dbms_get_properties();
  return 0;
}
}
