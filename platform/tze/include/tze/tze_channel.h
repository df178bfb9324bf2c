// tze_channel.h: the channel codec of the request protocol (CH_), one implementation for both ends.
// A channel carries typed values over a connected socket or an in-process pipe pair ("CMEM").
//
// Rules for every call below:
// - Results: 0 = success, non-zero = failure. I/O failures and a peer that closed mid-value answer
//   TZE_NET_FAILURE (-10); an allocation failure answers TZE_NO_MEMORY (-999); a length the caller
//   cannot take answers TZE_INVALID_PARAM_VALUE (-66) after the value was consumed, so the stream
//   stays in step.
// - Byte order: every value is big-endian on the wire whatever the host. Strings travel as an int32
//   unit count (-1 = null) followed by that many UTF-16BE units, no terminator.
// - Lengths read from the peer are checked before anything is allocated or copied. A length beyond
//   CH_MAX_VALUE_BYTES cannot be skipped safely: the channel's input is then marked broken and every
//   later read fails with -10 (the session ends instead of reading garbage as requests).
// - Writes are buffered. Pending output is sent (flushed) before any read on the same channel, by
//   CH_data_waiting, by CH_flush, and whenever more than CH_FLUSH_BYTES are pending. A write failure
//   may therefore surface at one of those points; after it errno holds the cause (EPIPE, ECONNRESET,
//   ...) and every later write fails with the same errno. SIGPIPE is never raised.
// - A channel is used by one thread at a time; the two ends of a CMEM pair may run on two threads, or take turns
//   on one (CH_CMEM_set_turns).
#pragma once

#include <stdint.h>

#include "tze/tze_records.h"

struct TZ_ERRLOG;
struct _TZ_SpatialFilter;
struct _TZ_DbtuneKeywordInfo;

extern "C" {

struct TZ_CHANNEL;          // opaque; CH_create / CH_destroy
struct TZ_CMEM_SYSTEM;      // opaque in-process channel system; CH_CMEM_system_create / _release

enum {
  CH_KIND_CMEM = 2,                     // in-process pipe pair
  CH_KIND_SHM = 3,                      // shared memory: attach with CH_reset_shared_chanl_io (tze_shm.h)
  CH_SERVER = 0,                        // CH_set_client_or_server: this end serves requests
  CH_CLIENT = 1,                        // CH_set_client_or_server: this end sends requests
  CH_MAX_VALUE_BYTES = 64 * 1024 * 1024,  // largest string, block or array a reader accepts
  CH_FLUSH_BYTES = 64 * 1024,           // pending output above this is sent at once
  CH_MAX_LIST_ITEMS = 4096,             // most names a record's list may carry (tables, columns, clauses)
};

// Messages outside the request table (their codes lie above every request code), exchanged around a plug-in's
// execute (request 128) whose client asked to follow it. Each is an int32 code and its fields; none is answered.
enum {
  // Client to session, just before the 128 it concerns: int32 stream id. That execute sends progress messages.
  CH_MSG_PROGRESS_WANTED = 1000,
  // Session to client, in place of the execute's answer and any number of times before it: int64 rows done, int64
  // rows selected (-1 while not known). At most a few a second while the work goes, and one when it ends.
  CH_MSG_PROGRESS = 1001,
  // Client to session, while it waits for the execute's answer: int32 stream id. The work stops at its next poll;
  // one that arrives after the work ended is read and dropped by the session's request loop.
  CH_MSG_CANCEL = 1002,
};

// Code-page converter entries installed with CH_set_converter (the session's converter family).
typedef void* (*CH_ConverterOpen)(const char* codepage, int* status);
typedef void (*CH_ConverterClose)(void* cnv);
// UTF-16 -> code page; *needed receives the bytes produced (or required). 0 on success.
typedef int (*CH_ConverterFromWChars)(void* cnv, char* dst, int dst_cap, const char16_t* src,
                                      int src_len, int* needed);
// Code page -> UTF-16; *needed receives the units produced (or required). 0 on success.
typedef int (*CH_ConverterToWChars)(void* cnv, char16_t* dst, int dst_cap, const char* src,
                                    int src_len, int* needed);

// ---- Channel life cycle -------------------------------------------------------------------------

// Creates a channel. kind CH_KIND_CMEM (2) makes an unattached in-process end (attach it with
// CH_CMEM_readjust_chanlsys), CH_KIND_SHM (3) an unattached shared-memory end (CH_reset_shared_chanl_io,
// tze_shm.h); any other kind is a socket channel over *socket,
// which must be a connected stream socket. The kind is the listener's channel type; it is kept
// (CH_get_kind) and changes nothing in the encoding. The socket stays owned by the caller: the
// channel never closes it. errlog may be null; it is kept for the caller. Returns null on failure
// (no memory, socket kind without a socket or with a negative descriptor).
TZ_CHANNEL* CH_create(int kind, int unused, int* socket_or_null, TZ_ERRLOG* errlog);

// Frees the channel. Unflushed output is discarded (the socket may already be closed by then);
// call CH_flush first to send it. A CMEM end closes its side of the pair: the peer's reads see the
// end of data and its writes fail with EPIPE. Null is allowed.
void CH_destroy(TZ_CHANNEL* ch);

// Sends pending output. 0, or -10 with errno set.
int CH_flush(TZ_CHANNEL* ch);

// 1 when a value can be read without waiting (bytes buffered or ready, or the peer closed),
// else 0. Flushes pending output first.
int CH_data_waiting(TZ_CHANNEL* ch);

// 1 when n bytes can be read without waiting (they are taken into the channel's input buffer without blocking),
// or when a read would fail at once (the peer closed, the input is broken); else 0, also when n is larger than the
// input buffer (64 KiB). Flushes pending output first. A message read only once it is whole never holds its reader.
int CH_bytes_waiting(TZ_CHANNEL* ch, int n);

// The next int32 of the input without taking it: 0 when its four bytes can be had without waiting, else -4 (nothing
// whole yet, or the input is at its end or broken; the read then says which). -66 for null.
int CH_peek_long(TZ_CHANNEL* ch, int32_t* v);

// 1 once the peer has gone for good: it closed its end (for a socket: the end of its data arrived, or the link was
// reset; clients never close one direction alone) or its process ended. Else 0, also when that cannot be seen and
// for null. Reads nothing and changes nothing: a long request asks it to stop work whose answer nobody would read.
int CH_peer_gone(TZ_CHANNEL* ch);

// Socket descriptor of a socket channel, -1 for CMEM and shared memory.
int CH_get_fd(TZ_CHANNEL* ch);

// Kind given to CH_create.
int CH_get_kind(TZ_CHANNEL* ch);

// Ends both directions: shuts the socket down (SHUT_RDWR) or closes both CMEM pipes, so a peer
// blocked in a read wakes up with a failure. The channel stays allocated.
void CH_shutdown(TZ_CHANNEL* ch);

// 1 once the input is broken (a read failed, a reader met a length or a tag it could not read past, or
// CH_break_input): every later read answers -10, so nothing after that point can be read in step. Else 0 (also
// for null).
int CH_input_broken(TZ_CHANNEL* ch);
// Breaks the input for good, for a caller that can no longer tell where the peer's next message begins.
// Returns -10 (-66 for null).
int CH_break_input(TZ_CHANNEL* ch);

// Client character set: null, "" or a UTF-8 name ("UTF-8", "UTF8", "AL32UTF8", case-blind) makes
// astrings UTF-8; any other name makes them that code page, through the converter installed with
// CH_set_converter or, without one, the built-in windows-1252 table. 0, or -66 for a name of 64
// bytes or more.
int CH_set_clntcharset(TZ_CHANNEL* ch, const char* charset);

// Peer release number (0 until the peer tells it); writers and readers of release-dependent forms
// consult it.
int CH_set_release(TZ_CHANNEL* ch, int release);
int CH_get_release(TZ_CHANNEL* ch);

// CH_SERVER (0) or CH_CLIENT (1); kept, default CH_SERVER.
int CH_set_client_or_server(TZ_CHANNEL* ch, int client_or_server);

// Installs the code-page converter used for astrings of non-UTF-8 clients. The converter for the
// client character set is opened on first use and closed by CH_destroy. All four entries or none
// (all null removes the converter). -66 when only some are given.
int CH_set_converter(TZ_CHANNEL* ch, CH_ConverterOpen open_fn, CH_ConverterClose close_fn,
                     CH_ConverterFromWChars from_fn, CH_ConverterToWChars to_fn);

// ---- In-process channel system (CMEM) -----------------------------------------------------------

// Creates a system of two byte pipes (mutex and condition variables inside). The caller holds one
// reference; each attached channel holds another. Null on no memory.
TZ_CMEM_SYSTEM* CH_CMEM_system_create(void);

// Drops the caller's reference; the system is freed when the last attached channel is destroyed.
void CH_CMEM_system_release(TZ_CMEM_SYSTEM* sys);

// Attaches a kind-2 channel to a system as its server end (reads what the client end writes).
// 0; -14 for a channel that is not kind 2 or is already attached; -66 for a null system or a
// system whose server end is taken.
int CH_CMEM_readjust_chanlsys(TZ_CHANNEL* ch, TZ_CMEM_SYSTEM* sys);

// Creates the client end of a system (release CH_CLIENT). Null on no memory or when the client end
// is taken.
TZ_CHANNEL* CH_CMEM_create_client(TZ_CMEM_SYSTEM* sys, TZ_ERRLOG* errlog);

// The two ends of a system taking turns on one thread rather than running on two: where an end would wait for
// the other (nothing to read, no room to write), it hands the thread over instead. The client end calls
// run_server, which runs the server end until that end waits in its turn (or ends); the server end calls
// yield_to_client, which gives the thread back to whoever ran it. The client end, still waiting once the server
// end has had its turn, would wait for ever: its read answers the end of the data, its write EPIPE. Set before
// either end is used; both entries or neither (null turns: the ends wait on their threads again). 0, or -66.
typedef struct CH_CMEM_Turns {
  void (*run_server)(void* context);
  void (*yield_to_client)(void* context);
  void* context;
} CH_CMEM_Turns;
int CH_CMEM_set_turns(TZ_CMEM_SYSTEM* sys, const CH_CMEM_Turns* turns);

// Convenience: a fresh system with both ends attached; the system reference is not kept by the
// caller. 0 or -999.
int CH_create_pair(TZ_ERRLOG* errlog, TZ_CHANNEL** client, TZ_CHANNEL** server);

// ---- Primitives ---------------------------------------------------------------------------------

// Next request code (int32).
int CH_read_command(TZ_CHANNEL* ch, int* code);

int CH_read_long(TZ_CHANNEL* ch, int32_t* v);
int CH_write_long(TZ_CHANNEL* ch, int32_t v);
int CH_read_ulong(TZ_CHANNEL* ch, uint32_t* v);
int CH_write_ulong(TZ_CHANNEL* ch, uint32_t v);
int CH_read_short(TZ_CHANNEL* ch, int16_t* v);
int CH_write_short(TZ_CHANNEL* ch, int16_t v);
int CH_read_int64(TZ_CHANNEL* ch, int64_t* v);
int CH_write_int64(TZ_CHANNEL* ch, int64_t v);
int CH_read_float(TZ_CHANNEL* ch, float* v);         // IEEE binary32
int CH_write_float(TZ_CHANNEL* ch, float v);
int CH_read_lfloat(TZ_CHANNEL* ch, double* v);       // IEEE binary64
int CH_write_lfloat(TZ_CHANNEL* ch, double v);

// n doubles, no count on the wire (the caller sends it). -66 for n < 0.
int CH_read_lfloat_array(TZ_CHANNEL* ch, double* v, int n);
int CH_write_lfloat_array(TZ_CHANNEL* ch, const double* v, int n);

// Bounded UTF-16 string into buf[cap] (cap >= 1), always terminated. A null value reads as "" and
// sets *is_null when given. A value of cap units or more is consumed whole, its first cap-1 units
// are kept and -66 is answered.
int CH_read_string(TZ_CHANNEL* ch, char16_t* buf, int cap);
int CH_read_string_null(TZ_CHANNEL* ch, char16_t* buf, int cap, int* is_null);
// Writes up to the terminator; null writes the null value.
int CH_write_string(TZ_CHANNEL* ch, const char16_t* s);
// Writes at most max_units units (stops earlier at a terminator): fixed arrays that may be full.
int CH_write_string_n(TZ_CHANNEL* ch, const char16_t* s, int max_units);

// Allocated UTF-16 string of any length up to CH_MAX_VALUE_BYTES, terminated; *out is null for
// the null value. Free with CH_free. -999 on no memory.
int CH_read_dynamic_string(TZ_CHANNEL* ch, char16_t** out);
int CH_write_dynamic_string(TZ_CHANNEL* ch, const char16_t* s);

// UTF-16 column value (same form as a dynamic string). len < 0: up to the terminator; s null: the
// null value. The reader gives the unit count in *len (-1 for null) and a terminated copy.
int CH_write_nstring(TZ_CHANNEL* ch, const char16_t* s, int len);
int CH_read_nstring(TZ_CHANNEL* ch, char16_t** out, int* len);

// 8-bit text: int32 byte count (-1 = null) and the bytes in the client character set. In memory
// astrings are UTF-8; UTF-8 clients get the bytes as they are, others through the code page (see
// CH_set_clntcharset). The bounded reader behaves like CH_read_string (cap in bytes; a value that
// does not fit is cut at a character boundary). Conversion failures answer the converter's code
// or -66; text that is not valid UTF-8 is refused with -66 before anything is written.
int CH_write_astring(TZ_CHANNEL* ch, const char* s);
int CH_read_astring(TZ_CHANNEL* ch, char* buf, int cap);
// Allocated form (free with CH_free); *out is null for the null value.
int CH_read_dynamic_astring(TZ_CHANNEL* ch, char** out);

// Block: int32 length and the bytes. The bounded reader takes at most cap bytes (a longer block is
// consumed and -66 answered, *len then holds the full length); the allocating reader refuses
// blocks above max_len (max_len <= 0: CH_MAX_VALUE_BYTES) without reading them (-10, input broken)
// and returns a block of at least one byte (free with CH_free).
int CH_write_block(TZ_CHANNEL* ch, const void* data, int len);
int CH_read_block(TZ_CHANNEL* ch, void* buf, int cap, int* len);
int CH_read_block_alloc(TZ_CHANNEL* ch, void** out, int* len, int max_len);

// n row ids (int32), no count on the wire. -66 for n < 0.
int CH_write_fid_array(TZ_CHANNEL* ch, const int32_t* ids, int n);
int CH_read_fid_array(TZ_CHANNEL* ch, int32_t* ids, int n);

int CH_write_date(TZ_CHANNEL* ch, const TZ_DATE* d);
int CH_read_date(TZ_CHANNEL* ch, TZ_DATE* d);

// Large-object segment: int32 length, int32 last flag, bytes. The reader takes at most cap bytes
// (a longer segment is consumed and -66 answered).
int CH_write_blob_seg(TZ_CHANNEL* ch, const void* data, int len, int last);
int CH_read_blob_seg(TZ_CHANNEL* ch, void* buf, int cap, int* len, int* last);
// End of a large object: int32 total length, int32 flag.
int CH_write_blob_end(TZ_CHANNEL* ch, int total, int flag);
int CH_read_blob_end(TZ_CHANNEL* ch, int* total, int* flag);

// Frees what an allocating reader returned. Null is allowed.
void CH_free(void* p);

// ---- Records ------------------------------------------------------------------------------------

// Release record: major, minor, patch (int32), description (string, 96 units), release (int32).
int CH_write_release(TZ_CHANNEL* ch, const _TZ_ReleaseInfo* r);
int CH_read_release(TZ_CHANNEL* ch, _TZ_ReleaseInfo* r);
// The greeting's form, sent before the peer's release is known; it does not depend on the release
// kept on the channel.
int CH_write_release_83(TZ_CHANNEL* ch, const _TZ_ReleaseInfo* r);
int CH_read_release_83(TZ_CHANNEL* ch, _TZ_ReleaseInfo* r);

// Extended error: code, native code (int32), message (string, 512), detail (string, 4096).
int CH_write_ext_error(TZ_CHANNEL* ch, const _DB_ExtendedError* e);
int CH_read_ext_error(TZ_CHANNEL* ch, _DB_ExtendedError* e);

// Column definition: name (string, 32), type, size (int32), digits (int16), nulls (int32),
// row-id type (int16).
int CH_write_column_def(TZ_CHANNEL* ch, const _DB_ColumnDefinition* c);
int CH_read_column_def(TZ_CHANNEL* ch, _DB_ColumnDefinition* c);

// Stream specification: ten int32 in order (min/max buffer size, objects per buffer, array size,
// attribute and shape-points buffer sizes, two obsolete entries, pool size, raster buffer size).
int CH_write_stream_spec(TZ_CHANNEL* ch, const int32_t spec[10]);
int CH_read_stream_spec(TZ_CHANNEL* ch, int32_t spec[10]);

// Coordinate reference: ten doubles (false x, y, z, m; xy, z, m units; xy, z, m cluster tolerances),
// srid, object flags, flag word, precision (int32), then the coordinate-system text (astring). The reader
// fills the record in place: its derived values (rounding and half unit per axis) are computed from the
// units read, its private part is kept; a text longer than the record's buffer is consumed and answers -66.
int CH_write_coordref(TZ_CHANNEL* ch, const struct HxCoordRef* cr);
int CH_read_coordref(TZ_CHANNEL* ch, struct HxCoordRef* cr);

// A shape's compressed form on its own (request 126's shape inputs): int32 flag word, int32 entity type, the
// compressed body (a block); its reference travels separately. The writer compresses a shape whose body is empty.
// The reader puts the body into shape->comp and the entity and unverified flag into the record without decoding
// it (the reference comes later: TZS_feature_uncompress). 0, -10, -66 (an unknown entity type, after the body was
// read), -999.
int CH_write_compressed_feature(TZ_CHANNEL* ch, struct HxShape* shape);
int CH_read_compressed_feature(TZ_CHANNEL* ch, struct HxShape* shape);

// ---- Records of the query road (tze_channel_queries.cpp) ----------------------------------------
//
// Readers fill a record they zero first and allocate its variable parts (free them with the TZS_free_* call
// named below, also after a failure, which leaves nothing allocated). They read every field even after one
// failed with -66 or -999, so the channel stays in step; the first failure is the result, except that -10 (the
// input broke) outranks all. A count below 0 reads no items; a count above CH_MAX_LIST_ITEMS reads its items and
// drops them; both answer -66. A presence flag other than 0 or 1, or a record tag that is not the record's,
// breaks the input (-10): nothing after it can be read in step.

// Construct: table list (int32 count, dynamic strings) and where clause (dynamic string, null allowed).
int CH_write_construct(TZ_CHANNEL* ch, const _TZ_Construct* c);
int CH_read_construct(TZ_CHANNEL* ch, _TZ_Construct* c);

// Parameter descriptions: int16 count, then per parameter int32 column type and int32 size. *params is
// malloc'ed (null for none); free it with free().
int CH_write_input_desc(TZ_CHANNEL* ch, int16_t count, const _TZ_ParamInfo* params);
int CH_read_input_desc(TZ_CHANNEL* ch, int16_t* count, _TZ_ParamInfo** params);

// Query description, in record order: column list (as a table list), construct presence flag and construct,
// int32 query type, log-file name and hint (dynamic strings, null allowed), clause list (each clause at most
// 1024 units, else -66), int32 query option, keyset presence flag and keyset (int32 id, strings of 32, 226, 32
// units), parameter descriptions. Free the reader's parts with TZS_free_queryinfo_parts.
int CH_write_query_info(TZ_CHANNEL* ch, const _TZ_QueryInfo* q);
int CH_read_query_info(TZ_CHANNEL* ch, _TZ_QueryInfo* q);

// Spatial filters: int16 count, then per filter: table (string, 226 units), column (string, 32), int32 filter
// type, method, truth and row id, relation text (dynamic string, null allowed), shape presence flag and shape:
// coordinate reference, int32 shape flag word, int32 entity type, compressed body (block). The writer
// compresses a shape whose body is empty (the shape needs its coordinate reference). The reader gives each
// shape its own copy of the reference and decodes the body into system units; a body that does not decode, an
// unknown entity type, a filter type other than 1 or 2, or a shape filter without a shape answer -66. Only the
// verify flag (0x800) of the flag word is kept. Free the array with TZS_free_filter_array.
int CH_write_filter_array(TZ_CHANNEL* ch, int16_t count, _TZ_SpatialFilter* filters);
int CH_read_filter_array(TZ_CHANNEL* ch, int16_t* count, _TZ_SpatialFilter** filters);

// Registration: tag "ReG" as int32, then the fields in record order (texts as strings of their widths).
int CH_write_registration(TZ_CHANNEL* ch, const _TZ_Registration* r);
int CH_read_registration(TZ_CHANNEL* ch, _TZ_Registration* r);

// Log-file record: its fields in record order, the registration as above.
int CH_write_logfile(TZ_CHANNEL* ch, const _TZ_LogInfo* l);
int CH_read_logfile(TZ_CHANNEL* ch, _TZ_LogInfo* l);
// `count` log-file records as CH_write_logfile writes them; the count travels before, sent by the caller. The
// reader allocates the array (free it with free(); null for count 0); a count above what one reply may carry
// reads nothing and answers -66.
int CH_write_logfile_list(TZ_CHANNEL* ch, const _TZ_LogInfo* list, int count);
int CH_read_logfile_list(TZ_CHANNEL* ch, int count, _TZ_LogInfo** list);

// Layer statistics: the fields in record order (counts and ids int32, extents, areas, lengths and means
// doubles).
int CH_write_tz_layer_stats(TZ_CHANNEL* ch, const _TZ_LayerStats* s);
int CH_read_tz_layer_stats(TZ_CHANNEL* ch, _TZ_LayerStats* s);

// Zero-fills a query description before it is built or read.
void TZS_initialize_queryinfo(_TZ_QueryInfo* q);
// Frees what CH_read_query_info (or a caller building the record the same way, with malloc'ed parts and
// dynamic-string texts) put into q, and zero-fills it. Null is allowed.
void TZS_free_queryinfo_parts(_TZ_QueryInfo* q);
// Frees the tables and where clause of a construct and zero-fills it. Null is allowed.
void TZS_free_construct_parts(_TZ_Construct* c);
// Frees each filter's shape (with its reference) and relation text, then the array. Null is allowed.
void TZS_free_filter_array(int16_t count, _TZ_SpatialFilter* filters);

// ---- Records of the registration, column and index requests (tze_channel_catalog.cpp) -------------
//
// Readers follow the rules of the query records above.

// `count` registrations as CH_write_registration writes them; the count travels before, sent by the caller.
// The reader allocates the array (free it with free(); null for count 0); a count above what one reply may carry
// reads nothing and answers -66.
int CH_write_registration_list(TZ_CHANNEL* ch, const _TZ_Registration* list, int count);
int CH_read_registration_list(TZ_CHANNEL* ch, int count, _TZ_Registration** list);

// Registered column: tag "CoL" as int32, database (string, 32 units), owner (32), table (160), column (32), int32
// type, size, decimal digits and flags, description (64), int32 object id.
int CH_write_registered_column(TZ_CHANNEL* ch, const _TZ_RegisteredColumn* c);
int CH_read_registered_column(TZ_CHANNEL* ch, _TZ_RegisteredColumn* c);
// `count` of them; the count (int16) travels before, sent by the caller. The reader allocates the array (free
// it with free(); null for count 0).
int CH_write_registered_column_list(TZ_CHANNEL* ch, const _TZ_RegisteredColumn* list, int16_t count);
int CH_read_registered_column_list(TZ_CHANNEL* ch, int16_t count, _TZ_RegisteredColumn** list);

// Index definitions: int16 count, then per index: int16 column count, the column names (strings, 33 units each),
// index name (string, 160), int32 unique flag, one int32 ascending flag per column. At most CH_MAX_LIST_ITEMS
// indexes of at most 32 columns each (more: read through, -66; a negative column count has no names and no
// flags, and the index's name and unique flag are still read: -66). The reader allocates the array, each index's
// name list (one block per name) and flag array; free them with TZS_free_index_defs.
int CH_write_index_def(TZ_CHANNEL* ch, int16_t count, const TZ_INDEX_DEF* defs);
int CH_read_index_def(TZ_CHANNEL* ch, int16_t* count, TZ_INDEX_DEF** defs);
// Frees count index definitions (their name lists and flag arrays) and the array. Null is allowed.
void TZS_free_index_defs(int16_t count, TZ_INDEX_DEF* defs);

// ---- Records of the lock requests (tze_channel_locks.cpp) -------------------------------------------
//
// Readers follow the rules of the query records above. Lists carry `count` records; the count travels before,
// sent by the caller. A list reader allocates the array (free it with free(); null for count 0); a count above
// what one reply may carry reads its records, drops them and answers -66.

// A layer's lock list: per lock the owner (string, 36 units), int32 lock type, the area as four doubles (minimum
// x, minimum y, maximum x, maximum y).
int CH_write_tz_layer_locks_list(TZ_CHANNEL* ch, const LayerLockInfo* list, int count);
int CH_read_tz_layer_locks_list(TZ_CHANNEL* ch, int count, LayerLockInfo** list);
// A table's lock holders: per lock the owner (string, 36 units) and int32 lock type.
int CH_write_tz_table_lock_list(TZ_CHANNEL* ch, const _TZ_TableLockHolder* list, int count);
int CH_read_tz_table_lock_list(TZ_CHANNEL* ch, int count, _TZ_TableLockHolder** list);
// Object lock: tag "ObL" as int32, int32 connection id, owner (string, 32 units), int32 object id, object type and
// application id, int16 lock type.
int CH_write_object_lock(TZ_CHANNEL* ch, const _TZ_ObjectLockInfo* l);
int CH_read_object_lock(TZ_CHANNEL* ch, _TZ_ObjectLockInfo* l);
int CH_write_object_lock_list(TZ_CHANNEL* ch, const _TZ_ObjectLockInfo* list, int count);
int CH_read_object_lock_list(TZ_CHANNEL* ch, int count, _TZ_ObjectLockInfo** list);
// The instance's lists (requests 236 to 242; its object locks go with CH_write_object_lock_list), one row each:
// the name in CH_write_tz_instance_<name>_list and CH_read_tz_instance_<name>_list, the record, and its form on the
// wire, one letter a field in the record's order: l int32, s int16, q int64, x four bytes that are not sent (read
// as 0), w<n> a string of at most n units. So a layer lock is its connection id, layer id and lock type; a state
// lock its connection id, state id and lock type; a connection's statistics its id and the eight counters; a user
// its connection id, start time and conversion flag, system name, node name and owner.
#define CH_INSTANCE_LISTS(X)                             \
  X(layer_lock, _TZ_InstanceLayerLock, "lll")            \
  X(state_lock, _TZ_InstanceStateLock, "lxqs")           \
  X(table_lock, _TZ_InstanceTableLock, "lls")            \
  X(version_lock, _TZ_InstanceVersionLock, "lls")        \
  X(statistics_lock, _TZ_InstanceStatistics, "lllllllll") \
  X(user, _TZ_InstanceUser, "lllw33w33w34")
#define CH_INSTANCE_LIST_DECLARE(name, Record, form)                                          \
  int CH_write_tz_instance_##name##_list(TZ_CHANNEL* ch, const Record* list, int count); \
  int CH_read_tz_instance_##name##_list(TZ_CHANNEL* ch, int count, Record** list);
CH_INSTANCE_LISTS(CH_INSTANCE_LIST_DECLARE)
#undef CH_INSTANCE_LIST_DECLARE

// ---- Records of the version requests (tze_channel_versions.cpp) ------------------------------------
//
// Readers follow the rules of the query records above; list readers as the lock lists'. A version's lock holders
// travel as a table's (CH_write_tz_table_lock_list).

// Version: tag "VeR" as int32, name (string, 64 units), owner (32), int32 version id, int32 status, int64 state id,
// description (64), parent name (64), parent owner (32), int32 parent version id, int32 creation time.
int CH_write_version(TZ_CHANNEL* ch, const _TZ_VersionInfo* v);
int CH_read_version(TZ_CHANNEL* ch, _TZ_VersionInfo* v);
int CH_write_version_list(TZ_CHANNEL* ch, const _TZ_VersionInfo* list, int count);
int CH_read_version_list(TZ_CHANNEL* ch, int count, _TZ_VersionInfo** list);

// ---- Records of the state requests (tze_channel_states.cpp) -----------------------------------------
//
// Readers follow the rules of the query records above. State record: tag "StI" as int32, int64 state id, owner
// (string, 64 units), int32 creation and closing time, int64 lineage name, int32 lineage entry count, then the
// encoded lineage (a varLONG byte count and that many bytes of varINT64 ids) as one block, an empty block for
// none. The reader allocates the lineage (free it with free(); null for an empty block) and refuses one whose
// byte count does not match its block (-66). A list carries `count` records (count sent by the caller); its reader
// frees every lineage of a list it drops. Compress-log record: tag "ScP", int64 connection id and server id,
// int32 direct-connect flag, int64 start, start state count, end, end state count, status (string, 20 units).
int CH_write_state(TZ_CHANNEL* ch, const _TZ_StateInfo* state);
int CH_read_state(TZ_CHANNEL* ch, _TZ_StateInfo* state);
int CH_write_state_list(TZ_CHANNEL* ch, const _TZ_StateInfo* list, int count);
int CH_read_state_list(TZ_CHANNEL* ch, int count, _TZ_StateInfo** list);
int CH_write_statecompressinfo(TZ_CHANNEL* ch, const _TZ_StateCompressInfo* info);
int CH_read_statecompressinfo(TZ_CHANNEL* ch, _TZ_StateCompressInfo* info);

// ---- Records of the archive requests (tze_channel_archives.cpp) ------------------------------------
//
// Readers follow the rules of the query records above. Archive record: tag "ArC" as int32, archiving table and
// history table (strings, 226 units each), from-date, to-date and row-id column (32 units each), int64 archive
// date, int64 archive flags.
int CH_write_archive(TZ_CHANNEL* ch, const _TZ_ArchiveInfo* archive);
int CH_read_archive(TZ_CHANNEL* ch, _TZ_ArchiveInfo* archive);

// ---- Records of the administration requests (tze_channel_admin.cpp) ----------------------------------
//
// Readers follow the rules of the query records above.

// Server configuration: tag "SvC" as int32, the record's int32 fields in order (the reserved ones left out), then
// LOGS, TEMP and the home path (strings, 512 units each).
int CH_write_serverInfo(TZ_CHANNEL* ch, const _DB_ServerConfigRecord* rec);
int CH_read_serverInfo(TZ_CHANNEL* ch, _DB_ServerConfigRecord* rec);

// DBTUNE keyword list: int32 count, then per keyword its name (string, 32 units), int32 parameter count and per
// parameter its name (string, 32 units) and configuration string (dynamic string of at most 2,047 units, null
// allowed). The reader builds the list as the DBTUNE file reader does (tze_dbtune.h; free it with
// TZS_dbtunekeywordinfo_free_list; null for none); more than CH_MAX_LIST_ITEMS keywords, or parameters of one
// keyword, are read, dropped and answered -66.
int CH_write_dbtuneKeywordInfo_list(TZ_CHANNEL* ch, _TZ_DbtuneKeywordInfo* const* list, int count);
int CH_read_dbtuneKeywordInfo_list(TZ_CHANNEL* ch, _TZ_DbtuneKeywordInfo*** list, int* count);

// Instance status: tag "InS" as int32, int32 major, minor, patch, the description (string, 96 units), int32
// release, process count and status.
int CH_write_tz_instance_status(TZ_CHANNEL* ch, const _TZ_InstanceStatus* st);
int CH_read_tz_instance_status(TZ_CHANNEL* ch, _TZ_InstanceStatus* st);

// ---- Records of the catalogue-service requests (tze_channel_metadata.cpp) ------------------------------
//
// Readers follow the rules of the query records above; a text longer than its field is consumed and answers -66.
// Writers refuse a record with a text longer than its field (-66) before writing any of it; the CH_check_ calls
// give that answer without writing, for a caller that must refuse before it sends anything.
// Spatial reference: tag "SrF" as int32, int32 srid, description (string, 64 units), authority name (string, 256),
// int32 authority srid, int32 presence word and, when it is 1, the coordinate reference (CH_write_coordref). The
// reader fills the reference the record holds; a record without one refuses a present reference (-66). A list
// carries `count` records (count sent by the caller); its reader makes each entry's reference
// (CH_free_spatialref_list frees them with the list).
int CH_check_spatialref(const _TZ_SpatialRefInfo* info);
int CH_write_spatialref(TZ_CHANNEL* ch, const _TZ_SpatialRefInfo* info);
int CH_read_spatialref(TZ_CHANNEL* ch, _TZ_SpatialRefInfo* info);
int CH_write_spatialref_list(TZ_CHANNEL* ch, const _TZ_SpatialRefInfo* list, int count);
int CH_read_spatialref_list(TZ_CHANNEL* ch, int count, _TZ_SpatialRefInfo** list);
void CH_free_spatialref_list(_TZ_SpatialRefInfo* list, int count);
// Metadata row: tag "MtD" as int32, int32 record id, object name (string, 160), database and owner (32 each),
// int32 object type, class name and property (32 each), value (256), description (64), int64 time. Lists as above
// (free them with free()).
int CH_check_metadata(const _TZ_MetadataRecord* m);
int CH_write_metadata(TZ_CHANNEL* ch, const _TZ_MetadataRecord* m);
int CH_read_metadata(TZ_CHANNEL* ch, _TZ_MetadataRecord* m);
int CH_write_metadata_list(TZ_CHANNEL* ch, const _TZ_MetadataRecord* list, int count);
int CH_read_metadata_list(TZ_CHANNEL* ch, int count, _TZ_MetadataRecord** list);
// Locator definition: tag "LoC" as int32, int32 locator id, name, owner and category (strings, 33), int32 type,
// description (65), int32 property count, then per property its name (33) and value (256). The reader allocates
// both property arrays when the count is above 0 (each text malloc'ed; CH_free_locator); a count below 0 or above
// CH_MAX_LIST_ITEMS answers -66 (the properties of the latter read and dropped). Lists as above
// (CH_free_locator_list).
int CH_check_locator(const _TZ_LocatorRecord* l);
int CH_write_locator(TZ_CHANNEL* ch, const _TZ_LocatorRecord* l);
int CH_read_locator(TZ_CHANNEL* ch, _TZ_LocatorRecord* l);
int CH_write_locator_list(TZ_CHANNEL* ch, const _TZ_LocatorRecord* list, int count);
int CH_read_locator_list(TZ_CHANNEL* ch, int count, _TZ_LocatorRecord** list);
void CH_free_locator(_TZ_LocatorRecord* l);
void CH_free_locator_list(_TZ_LocatorRecord* list, int count);

// ---- Test support -------------------------------------------------------------------------------

// TEST ONLY. Makes the n-th value operation from now on (each CH_read_* / CH_write_* primitive,
// also those inside records, counts once; n >= 1) fail as if the transport broke, with errno set to
// errnum (EPIPE when 0); reads fail with -10 and mark the input broken. n = 0 switches it off.
int CH_test_fail_after(TZ_CHANNEL* ch, int n, int errnum);

}  // extern "C"
