// tze_records.h: record structs that the channel codec, the database layer and the session share.
// Plain C layouts with the field order and array widths of the protocol; the wire never copies them whole.
#pragma once

#include <stdint.h>

extern "C" {

// Release of a program or an instance: major, minor, patch level, description, release number (tze_release.h).
struct _TZ_ReleaseInfo {
  int major;
  int minor;
  int patch;
  char16_t description[96];  // terminated UTF-16
  int release;
};

// Client date record: the nine int32 fields of struct tm, in struct tm order (36 bytes).
struct TZ_DATE {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;
  int32_t tm_year;
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
};

// Wide column definition (84 bytes): name, TZ_COLUMN_TYPES code, size, decimal digits,
// nulls allowed (0/1), row-id type (1 or 2 registered row-id column, 3 any other column).
struct _DB_ColumnDefinition {
  char16_t name[32];  // terminated UTF-16
  int32_t type;
  int32_t size;
  int16_t digits;
  int32_t nulls;
  int16_t rowid_type;
};

// Extended error kept by connections and streams and sent to clients: layer code, native DBMS
// code, message and detail texts (terminated UTF-16).
struct _DB_ExtendedError {
  int32_t code;
  int32_t native_code;
  char16_t message[512];
  char16_t detail[4096];
};

}  // extern "C"
