// tze_records.h: record structs that the channel codec, the database layer and the session share.
// Plain C layouts with the field order and array widths of the protocol; the wire never copies them whole.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct HxCoordRef;

extern "C" {

// Release of a program or an instance: major, minor, patch level, description, release number (tze_release.h),
// and for an instance the lowest server release that may use it. The wire carries the first five only.
struct _TZ_ReleaseInfo {
  int major;
  int minor;
  int patch;
  char16_t description[96];  // terminated UTF-16
  int release;
  int tzesvr_rel_low;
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

// The tables a query reads and its where clause (a construct).
struct _TZ_Construct {
  int32_t table_count;
  char16_t** tables;  // table_count terminated texts
  char16_t* where;    // null or empty: no where clause
};

// The keyset that restricts a query: its id and column, the query table it restricts and that table's key
// column.
struct _TZ_KeysetRef {
  int32_t keyset_id;
  char16_t column[32];
  char16_t table[226];
  char16_t key_column[32];
};

// One index of a table as exchanged with clients: its key column count (1..16), the key column names (an
// array of 16 pointers, each to a name of up to 32 units and a terminator), its name, unique (1) or not (0),
// and per key column 1 ascending or 0 descending (an array of 16). The receiver frees each name, both arrays
// and the array of records.
constexpr int TZ_INDEX_MAX_COLUMNS = 16;
constexpr int TZ_INDEX_COLUMN_LEN = 33;
constexpr int TZ_INDEX_NAME_LEN = 160;
struct TZ_INDEX_DEF {
  int16_t column_count;
  char16_t** column_names;
  char16_t index_name[TZ_INDEX_NAME_LEN];
  int32_t unique;
  int32_t* ascending;
};

// One parameter of a query: column type (TZ_COLUMN_TYPES) and size in bytes.
struct _TZ_ParamInfo {
  int32_t type;
  int32_t size;
};

// A caller's buffer and indicator bound to one parameter of a description (TZ_queryinfo_set_dynamic_bind); the
// client reads it at each execute. Never sent.
struct _TZ_DynamicBind {
  void* buffer;
  int16_t* indicator;
};

// A stream's query description as the client sends it. Every pointer may be null; the texts are terminated.
struct _TZ_QueryInfo {
  int32_t column_count;
  char16_t** columns;          // select items as the client wrote them
  _TZ_Construct* construct;
  int32_t query_type;          // the word after the construct (request handlers set 4)
  char16_t* logfile_name;      // log file the query reads
  char16_t* hint;              // second optional text; the layer's copy is upper-cased
  int32_t clause_count;
  char16_t** clauses;          // trailing clauses (at most 1024 units each) that follow the where clause
  int32_t query_option;        // the word after the trailing clauses
  _TZ_KeysetRef* keyset;       // null: no keyset restriction
  int16_t param_count;
  _TZ_ParamInfo* params;
  _TZ_DynamicBind* dynamic_binds;  // null, or param_count entries (client side only; freed with the description)
};

// Sizes of the registration record's texts in UTF-16 units, terminator included. Clients exchange the record
// with these widths, so it carries owners of up to 31 units only (PostgreSQL allows 63 bytes).
constexpr int TZ_REG_DATABASE_LEN = 32;
constexpr int TZ_REG_OWNER_LEN = 32;
constexpr int TZ_REG_TABLE_LEN = 160;
constexpr int TZ_REG_COLUMN_LEN = 32;
constexpr int TZ_REG_DESCRIPTION_LEN = 64;
constexpr int TZ_REG_KEYWORD_LEN = 32;
constexpr int TZ_REG_VIEW_LEN = 160;

// One registration: a row of table_registry as it travels between the database layer, the session and the client.
struct _TZ_Registration {
  char tag[4];                                   // "ReG"
  int32_t registration_id;
  char16_t database_name[TZ_REG_DATABASE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t table_name[TZ_REG_TABLE_LEN];
  char16_t rowid_column[TZ_REG_COLUMN_LEN];      // empty when none
  char16_t description[TZ_REG_DESCRIPTION_LEN];  // empty when NULL
  int32_t object_flags;                          // TZ_REGISTRATION_FLAGS
  int32_t registration_date;                     // seconds since 1970
  int32_t permissions;                           // user's privilege mask; -1 unknown; readers leave 0
  char16_t config_keyword[TZ_REG_KEYWORD_LEN];   // empty when NULL
  int32_t minimum_id;                            // 1 when NULL
  char16_t imv_view_name[TZ_REG_VIEW_LEN];       // empty when NULL
};
static_assert(sizeof(_TZ_Registration) == 1048, "registration record layout");

// Bits of _TZ_Registration::object_flags, as clients pass them to TZ_registration_create and
// TZ_registration_alter and read them back. The layer (0x4) and view (0x80) bits follow the table's layer and
// view; the archive bits (0x40000, 0x100000) belong to the archive requests and are refused from a registration
// request (-428); the XML column bit (0x2000) is refused too (-83: XML columns are not kept here). The raster
// bit (0x40) is set and cleared by the raster column's creation and removal: an alteration keeps it as stored,
// whatever the record asks (a creation stores the record's).
enum TZ_REGISTRATION_FLAGS : int32_t {
  TZ_REG_ROWID_COLUMN = 0x1,        // a row-id column is registered (rowid_column)
  TZ_REG_ROWID_SYSTEM = 0x2,        // the system keeps its values (with 0x1; a missing column is added)
  TZ_REG_LAYER = 0x4,
  TZ_REG_MULTIVERSION = 0x8,        // adds table a<id> and deletes table d<id> exist
  TZ_REG_NO_UNREGISTER = 0x10,
  TZ_REG_ROW_LOCKING = 0x20,        // with 0x2
  TZ_REG_RASTER = 0x40,
  TZ_REG_VIEW = 0x80,
  TZ_REG_LOCATOR = 0x100,
  TZ_REG_APP_RESTRICTED = 0x200,    // changes only from a connection that declared application ids
  TZ_REG_HIDDEN = 0x800,            // left out of table and registration lists
  TZ_REG_XML = 0x2000,
  TZ_REG_OLD_CLIENT_HIDDEN = 0x4000,
  TZ_REG_MV_EMPTY_DELTAS = 0x8000,  // with 0x8, set only while the delta tables are empty
  TZ_REG_MV_UNIQUE_INDEXES = 0x10000,  // with 0x8: unique indexes may be copied onto the adds table
  TZ_REG_ARCHIVING = 0x40000,
  TZ_REG_LOAD_ONLY = 0x80000,       // load-only I/O mode
  TZ_REG_HISTORY = 0x100000,
};

// One registered column of a table (a column_registry row) as it travels between the layer, the session and
// the client.
struct _TZ_RegisteredColumn {
  char tag[4];                                   // "CoL"
  char16_t database_name[TZ_REG_DATABASE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t table_name[TZ_REG_TABLE_LEN];
  char16_t column_name[TZ_REG_COLUMN_LEN];
  int32_t column_type;                           // TZ_COLUMN_TYPES, stored as tze_type
  int32_t column_size;                           // 0 when NULL
  int32_t decimal_digits;                        // 0 when NULL
  int32_t object_flags;                          // 0x1 row-id column, 0x2 system values, 0x4 nullable, …
  int32_t object_id;                             // layer or raster column id; 0 otherwise
  char16_t description[TZ_REG_DESCRIPTION_LEN];
};
static_assert(sizeof(_TZ_RegisteredColumn) == 664, "registered-column record layout");

// The archive record of an archiving table as exchanged with clients (caller-owned, zero-filled by the caller).
constexpr int TZ_ARCHIVE_TABLE_LEN = 226;
constexpr int TZ_ARCHIVE_COLUMN_LEN = 32;
struct _TZ_ArchiveInfo {
  int32_t reserved;
  char16_t archiving_table[TZ_ARCHIVE_TABLE_LEN];  // [database:]owner.table
  char16_t history_table[TZ_ARCHIVE_TABLE_LEN];    // [database:]owner.table
  char16_t from_date_column[TZ_ARCHIVE_COLUMN_LEN];
  char16_t to_date_column[TZ_ARCHIVE_COLUMN_LEN];
  char16_t rowid_column[TZ_ARCHIVE_COLUMN_LEN];    // the history table's own row ids
  int64_t archive_date;                            // seconds since 1970
  int64_t archive_flags;
};
static_assert(sizeof(_TZ_ArchiveInfo) == 1120 && offsetof(_TZ_ArchiveInfo, history_table) == 456 &&
                  offsetof(_TZ_ArchiveInfo, from_date_column) == 908 && offsetof(_TZ_ArchiveInfo, archive_date) == 1104,
              "archive record layout");

// Sizes of the log-file record's texts in UTF-16 units, terminator included (the client's widths: the data
// table's owner keeps at most 31 units).
constexpr int TZ_LOGNAME_LEN = 226;
constexpr int TZ_LOGCOLUMN_LEN = 32;
constexpr int TZ_LOGDB_LEN = 32;

// One log file as exchanged with callers (caller-owned; entry points fill or complete it). Zero-filled
// by the caller before use.
struct _TZ_LogInfo {
  int32_t reserved;
  char16_t name[TZ_LOGNAME_LEN];          // [database:]owner.name
  char16_t target[TZ_LOGNAME_LEN];        // registered table, [database:]owner.table
  char16_t column_name[TZ_LOGCOLUMN_LEN];
  int32_t registration_id;
  int32_t logfile_id;
  int32_t logfile_data_id;
  int32_t flags;                          // TZ_LOGFILE_FLAGS
  int32_t session_tag;                    // 0 persistent, else the session id of the maker
  int32_t layer_id;
  _TZ_Registration registration;          // of the target table; filled by DB_log_create and the lookups
  int32_t pool_table_id;
  char16_t logfile_data_db[TZ_LOGDB_LEN];
  char16_t logfile_data_owner[TZ_LOGDB_LEN];
  char16_t logfile_data_table[TZ_LOGNAME_LEN];
};

// The statistics of a layer, cleared before use.
struct _TZ_LayerStats {
  int32_t layer_id;
  int32_t nil_count;                // entity type 0 (no shape, or an empty one)
  int32_t point_count;              // 1
  int32_t multipoint_count;         // 0x101
  int32_t line_count;               // 2
  int32_t multiline_count;          // 0x102
  int32_t simple_line_count;        // 4
  int32_t multi_simple_line_count;  // 0x104
  int32_t area_count;               // 8
  int32_t multi_area_count;         // 0x108
  int32_t total_count;              // rows with a row id
  double minx, miny, maxx, maxy;    // extent of the counted shapes
  int32_t creation_date;            // not set here
  int32_t minimum_id, maximum_id;
  int32_t minimum_points, maximum_points;
  double minimum_area, maximum_area;      // over area shapes
  double minimum_length, maximum_length;  // over line and area shapes
  double mean_points, mean_area, mean_length;  // sums over the total count
};

// One spatial reference as exchanged with the session server: its srid, description, authority and the
// coordinate reference (a libhx object the record owns; HxCoordRefFree).
constexpr int TZ_SREF_DESCRIPTION_LEN = 64;
constexpr int TZ_SREF_AUTH_NAME_LEN = 256;
struct _TZ_SpatialRefInfo {
  int32_t srid;
  char16_t description[TZ_SREF_DESCRIPTION_LEN];  // empty when NULL
  char16_t auth_name[TZ_SREF_AUTH_NAME_LEN];      // empty when NULL
  int32_t auth_srid;                               // 0 when NULL
  struct HxCoordRef* coordref;                     // owned by the record (HxCoordRefFree)
};

// One metadata row (1232 bytes; arrays of it are contiguous): a named property of a table (object type 1), a
// locator (2) or the instance (4). Texts are terminated UTF-16 cut to their arrays; an empty text stands for
// NULL. The creation date is seconds since 1970 (time_t), converted with the server's local time.
constexpr int TZ_METADATA_NAME_LEN = 160;
constexpr int TZ_METADATA_TEXT_LEN = 32;
constexpr int TZ_METADATA_VALUE_LEN = 256;
constexpr int TZ_METADATA_DESCRIPTION_LEN = 64;
struct _TZ_MetadataRecord {
  int32_t record_id;
  char16_t object_name[TZ_METADATA_NAME_LEN];
  char16_t object_database[TZ_METADATA_TEXT_LEN];
  char16_t object_owner[TZ_METADATA_TEXT_LEN];
  int32_t object_type;
  char16_t class_name[TZ_METADATA_TEXT_LEN];
  char16_t property[TZ_METADATA_TEXT_LEN];
  char16_t value[TZ_METADATA_VALUE_LEN];
  char16_t description[TZ_METADATA_DESCRIPTION_LEN];
  time_t creation_date;
};
static_assert(sizeof(_TZ_MetadataRecord) == 1232, "metadata record layout");

// One locator definition: id, name (unique per owner), owner, category, type, description and its properties
// as two parallel arrays of property_count texts (names of up to 32 characters, values of up to 255). The
// record's owner frees the arrays and each text with free().
constexpr int TZ_LOCATOR_TEXT_LEN = 33;
constexpr int TZ_LOCATOR_DESCRIPTION_LEN = 65;
constexpr int TZ_LOCATOR_PROPERTY_NAME_LEN = 33;
constexpr int TZ_LOCATOR_PROPERTY_VALUE_LEN = 256;
struct _TZ_LocatorRecord {
  int32_t locator_id;
  char16_t name[TZ_LOCATOR_TEXT_LEN];
  char16_t owner[TZ_LOCATOR_TEXT_LEN];
  char16_t category[TZ_LOCATOR_TEXT_LEN];
  int32_t type;
  char16_t description[TZ_LOCATOR_DESCRIPTION_LEN];
  int32_t property_count;
  char16_t** property_names;
  char16_t** property_values;
};

// ---- Lock lists ----
//
// The records of the lock lists, in the client's layouts. Owner names are the holders' users as their process
// records keep them, cut to the record's width (so, as in the registration record, a user of more than 35 or 31
// units shows cut). Lock types are those each list names.

constexpr int TZ_LOCK_OWNER_LEN = 36;         // holder lists and layer locks: UTF-16 units, terminator included
constexpr int TZ_OBJECT_LOCK_OWNER_LEN = 32;  // object locks
// Layer lock types of a layer's lock list.
enum TZ_LAYER_LOCK_KIND { TZ_LAYER_LOCK_EXCLUSIVE = 1, TZ_LAYER_LOCK_SHARED = 2 };
// A lock's area in a layer's lock list when it has none: minx = miny = TZ_NO_LOCK_AREA, maxx = maxy = its
// negation.
constexpr double TZ_NO_LOCK_AREA = 9.9e99;

// One lock of a layer's lock list: its holder, its type (TZ_LAYER_LOCK_KIND) and its area in the layer's
// coordinates.
struct LayerLockInfo {
  char16_t owner[TZ_LOCK_OWNER_LEN];
  int32_t lock_type;
  double minx, miny, maxx, maxy;
};
static_assert(sizeof(LayerLockInfo) == 112, "layer lock list entry layout");

// One lock of a table's lock list: its holder and its type (1 shared, 2 exclusive).
struct _TZ_TableLockHolder {
  char16_t owner[TZ_LOCK_OWNER_LEN];
  int32_t lock_type;
};
static_assert(sizeof(_TZ_TableLockHolder) == 76, "table lock holder layout");

// An object lock: the key a client locks, unlocks or searches by (object id, object type, application id; in a
// search a field of 0 matches any value) and, in lists, its holder and type (0 shared, 1 exclusive, 2 automatic
// exclusive). The connection id is filled only in the instance's list of every object lock.
struct _TZ_ObjectLockInfo {
  char tag[4];  // "ObL"
  int32_t tze_id;
  char16_t owner[TZ_OBJECT_LOCK_OWNER_LEN];
  int32_t object_id;
  int32_t object_type;
  int32_t application_id;
  int16_t lock_type;
};
static_assert(sizeof(_TZ_ObjectLockInfo) == 88, "object lock record layout");

// The instance's lists of every lock of a kind, every connection's counters and every connected user.
struct _TZ_InstanceLayerLock {
  int32_t tze_id;
  int32_t layer_id;   // 16 bits in older clients' layout; kept whole here
  int32_t lock_type;  // the shared state's layer lock type (0 to 4)
};
struct _TZ_InstanceStateLock {
  int32_t tze_id;
  int32_t unused;
  int64_t state_id;
  int16_t lock_type;  // the shared state's state lock type (0 to 6)
};
struct _TZ_InstanceTableLock {
  int32_t tze_id;
  int32_t registration_id;
  int16_t lock_type;  // 1 shared, 2 exclusive
};
struct _TZ_InstanceVersionLock {
  int32_t tze_id;
  int32_t version_id;
  int16_t lock_type;  // the object lock's type
};
struct _TZ_InstanceStatistics {
  int32_t tze_id;
  int32_t rcount, wcount, opcount, numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes;
};
constexpr int TZ_USER_NAME_LEN = 33;
constexpr int TZ_USER_OWNER_LEN = 34;
struct _TZ_InstanceUser {
  int32_t tze_id;
  int32_t start_time;   // seconds since 1970
  int32_t xdr_needed;
  char16_t sysname[TZ_USER_NAME_LEN];
  char16_t nodename[TZ_USER_NAME_LEN];
  char16_t owner[TZ_USER_OWNER_LEN];
};
static_assert(sizeof(_TZ_InstanceLayerLock) == 12 && sizeof(_TZ_InstanceStateLock) == 24 &&
                  sizeof(_TZ_InstanceTableLock) == 12 && sizeof(_TZ_InstanceVersionLock) == 12 &&
                  sizeof(_TZ_InstanceStatistics) == 36 && sizeof(_TZ_InstanceUser) == 212,
              "instance list layouts");

constexpr int DB_SVR_CONFIG_TEXT_UNITS = 512;
constexpr int DB_SVR_CONFIG_HOME_UNITS = 512;  // of the 838 units shared by the home path and reserved space

// The instance's server configuration (requests 232 and 233; read by the database layer from its table). Fields
// named reserved are not sent.
struct _DB_ServerConfigRecord {
  int32_t CONNECTIONS;
  // The listener's pool of warm sessions (kept in two reserved words: clients neither read nor write them).
  int32_t WARMSESSIONS;     // sessions kept for their login's next client, at most; 0: none
  int32_t WARMIDLESECONDS;  // a kept session unused this long ends
  int32_t reserved1[2];
  int32_t layer_cache_size;  // initial layer-cache capacity: layer count rounded down to a multiple of 5, + 10
  int32_t reserved2[2];
  int32_t TIMEOUT;
  int32_t MINBUFSIZE;
  int32_t MAXBUFSIZE;
  int32_t MINBUFOBJECTS;
  int32_t MAXBLOBSIZE;
  int32_t BLOBMEM;
  int32_t AUTOCOMMIT;
  int32_t MAXINITIALFEATS;
  int32_t MAXDISTINCT;
  int32_t reserved3;
  int32_t STREAMPOOLSIZE;
  int32_t SHAPEPTSBUFSIZE;
  int32_t ATTRBUFSIZE;
  int32_t stream_buffer_word;  // copied beside the two sizes above; the table never sets it
  int32_t RASTERBUFSIZE;
  int32_t MAXARRAYSIZE;
  int32_t MAXARRAYBYTES;
  int32_t MAXTIMEDIFF;
  int32_t STATUS;
  int32_t STATECACHING;
  int32_t TCPKEEPALIVE;
  int32_t READONLY;
  int32_t DEFAULTPRECISION;
  int32_t TLMINTERVAL;
  int32_t LOGFILEPOOLSIZE;
  int32_t reserved4;
  int32_t MAXSTANDALONELOGS;
  int32_t ALLOWSESSIONLOGFILE;
  int32_t HOLDLOGPOOLTABLES;
  int32_t STATEAUTOLOCKING;
  char16_t LOGS[DB_SVR_CONFIG_TEXT_UNITS];
  char16_t TEMP[DB_SVR_CONFIG_TEXT_UNITS];
  char16_t home_path[DB_SVR_CONFIG_HOME_UNITS];
  char16_t reserved5[838 - DB_SVR_CONFIG_HOME_UNITS];
  int32_t LAYERAUTOLOCKING;
  int32_t INT64TYPES;
  int32_t LARGEIDBLOCK;
  int32_t SMALLIDBLOCK;
  int32_t ERRLOGMODE;
  int32_t PROCSTATS;
  int32_t reserved6[2];
  int32_t DISABLEAUTOREG;
  int32_t DISABLEDC;
  int32_t reserved7;
  int32_t MAXGRIDSPERFEAT;
};

// The instance's status as request 243 answers it: release numbers, the DBMS's revision text, release number,
// live connections and the instance status (1 accepting, ...).
struct _TZ_InstanceStatus {
  int32_t major;
  int32_t minor;
  int32_t patch;
  char16_t description[96];  // terminated UTF-16
  int32_t release;
  int32_t reserved;
  int32_t process_count;
  int32_t status;
};
static_assert(offsetof(_TZ_InstanceStatus, description) == 12 && offsetof(_TZ_InstanceStatus, release) == 204 &&
                  offsetof(_TZ_InstanceStatus, process_count) == 212 && offsetof(_TZ_InstanceStatus, status) == 216,
              "instance status layout");

// A state of the version tree: "StA", its id, owner, times (seconds since 1970, local time; closing_time 0
// while the state is open), its lineage's name and its encoded ancestors (TZ_LINEAGE_LIST: a varLONG byte
// count, then lineage_count varINT64 ids from the base state 0 up to the parent). Who owns `lineage` is said
// by each producer. Owners are PostgreSQL role names (up to 63 bytes), so the owner field holds 64 units.
constexpr int TZ_STATE_OWNER_LEN = 64;
struct _TZ_StateInfo {
  char tag[4];
  int64_t state_id;
  char16_t owner[TZ_STATE_OWNER_LEN];
  int32_t creation_time;
  int32_t closing_time;
  int64_t lineage_name;
  int32_t lineage_count;
  unsigned char* lineage;
};

// One state-tree compress run as the compress log holds it ("ScP"): who ran it, when it started and ended, the
// states counted at both ends (end 0 while the run has not ended), and its outcome ("SUCCESS", "FAILURE <code>").
constexpr int TZ_COMPRESS_STATUS_LEN = 20;
struct _TZ_StateCompressInfo {
  char tag[4];
  int64_t tze_id;
  int64_t server_id;
  int32_t direct_connect;
  int64_t compress_start;
  int64_t start_state_count;
  int64_t compress_end;
  int64_t end_state_count;
  char16_t status[TZ_COMPRESS_STATUS_LEN];
};

// A named version: "VeR", name and owner, ids, the status word (passed through unchanged), the state it
// points at, and the version it was made from. Empty texts stand for NULL.
constexpr int TZ_VERSION_NAME_LEN = 64;
constexpr int TZ_VERSION_OWNER_LEN = 32;
constexpr int TZ_VERSION_DESCRIPTION_LEN = 64;
struct _TZ_VersionInfo {
  char tag[4];
  char16_t name[TZ_VERSION_NAME_LEN];
  char16_t owner[TZ_VERSION_OWNER_LEN];
  int32_t version_id;
  uint32_t status;
  int64_t state_id;
  char16_t description[TZ_VERSION_DESCRIPTION_LEN];
  char16_t parent_name[TZ_VERSION_NAME_LEN];
  char16_t parent_owner[TZ_VERSION_OWNER_LEN];
  int32_t parent_version_id;
  int32_t creation_time;
};

}  // extern "C"
