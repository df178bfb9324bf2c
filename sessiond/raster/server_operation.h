// server_operation.h: the preconditions shared by the session's catalogue operations on one connection, each of
// which throws its int code: identifier rules, table-name parts, history tables and read-only sessions; and the
// restriction of raster column changes to the table's application.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

struct _DB_InstanceRecord;
struct TZ_CHANNEL;

class ServerOperation {
 public:
  explicit ServerOperation(srvr_info* server);
  virtual ~ServerOperation() = default;
  ServerOperation(const ServerOperation&) = delete;
  ServerOperation& operator=(const ServerOperation&) = delete;

  void checkIdentifier(const char16_t* name);
  // Tests the parts of "[db:]owner.table"; a name without a dot outside double quotes is not tested.
  void checkTableName(const char16_t* name);
  // -432 for a registered history table; the table's registration goes to *reg (a local record when null). A
  // table that cannot be looked up passes: the operation's own steps meet it.
  void checkHistory(const char16_t* table, _TZ_Registration* reg);
  void checkReadOnly();

 protected:
  srvr_info* server_;
  _DB_InstanceRecord* conn_;
  TZ_CHANNEL* channel_;
  bool history_check_ = true;
};

// Operation bits of a registration's restriction word that raster work tests.
constexpr int RASTER_RESTRICT_COLUMN = 0x200;  // raster column definition changes
constexpr int RASTER_RESTRICT_EDIT = 0x400;    // raster and band edits
