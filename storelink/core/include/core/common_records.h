// common_records.h: the records that several folders of the layer and the session share: the registry row as
// statements bind it, the flags of the log-file records (the registration, registered-column and log-file
// records travel on the channel, so they and the registration's flags are libtze's: tze/tze_records.h),
// and the versioned-read description. They live here, at the bottom, so no folder includes one above it.
#pragma once

#include <cstdint>

#include "core/sql_codes.h"
#include "tze/tze_records.h"


// Row ids of a registration id bitmap: bit i of words[i / 64] (least significant first) stands for id i + 1.
struct DB_RegistrationBitmap {
  const uint64_t* words;
  int word_count;
};

// One fetched table_registry row in select order (registration_id, database_name, table_name, owner,
// rowid_column, description, object_flags, registration_date, config_keyword, minimum_id, imv_view_name),
// with one indicator per column.
struct _DB_RegistryRow {
  SQLINTEGER registration_id;
  char16_t database_name[TZ_REG_DATABASE_LEN];
  char16_t table_name[TZ_REG_TABLE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t rowid_column[TZ_REG_COLUMN_LEN];
  char16_t description[TZ_REG_DESCRIPTION_LEN];
  SQLINTEGER object_flags;
  SQLINTEGER registration_date;
  char16_t config_keyword[TZ_REG_KEYWORD_LEN];
  SQLINTEGER minimum_id;
  char16_t imv_view_name[TZ_REG_VIEW_LEN];
  SQLLEN ind[11];
};

// Bits of _TZ_LogInfo.flags.
enum TZ_LOGFILE_FLAGS {
  TZ_LOG_PERSISTENT = 0x1,
  TZ_LOG_NEEDS_ROWID = 0x2,
  TZ_LOG_LAYER = 0x4,
  TZ_LOG_DELETE_BY_ID = 0x8,
  TZ_LOG_STANDALONE = 0x10,
  TZ_LOG_SESSION = 0x20,
  TZ_LOG_TEMP_TABLE = 0x40,
  TZ_LOG_NAMED_COLUMN = 0x80,
};

// One queried table of a versioned read: name, registration id, row-id column, alias "V__<id>" and the
// columns selected from it (a flag when a large object is among them).
struct _SV_StateSelectTable {
  char16_t table_name[TZ_REG_TABLE_LEN];
  int32_t registration_id;
  char16_t rowid_column[TZ_REG_COLUMN_LEN];
  char16_t alias[16];
  char16_t** column_names;
  int32_t column_count;
  int32_t has_large_object;
};

// A stream's versioned-read description, built and owned by the session server; the version filters and
// the state-select binds of the layer read it. Texts are the server's (null: none).
struct _SV_StateSelectInfo {
  int32_t kind;                    // 0 none, 1 versioned without a state, 2 standard read, 6..16 differences, 17 no rows
  int64_t state_id;
  int64_t second_state_id;
  int64_t lineage_name;
  int64_t second_lineage_name;
  int64_t work[4];                 // the clause builder's own values
  char16_t* lineage_text;          // the filter state's lineage, for the SQL
  char16_t* second_lineage_text;
  char16_t* sublineage_text[3];    // A: filter lineage not in the second; B: the reverse; C: past sub-lineage
  int32_t marker;                  // -1
  _SV_StateSelectTable* tables;
  int32_t table_count;
  _TZ_LogInfo* logfile;            // the state log file of a log-file query, or null
  int32_t param_count;
  int64_t* param_values;
};

