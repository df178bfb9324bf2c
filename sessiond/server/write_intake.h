// write_intake.h: what every write stream (insert, update, set row, delete by table) shares to take rows from
// its client: the column set described at set-up, rows out of band or from a received buffer with their large
// objects, shapes unpacked (and verified when the client asks), statement parameters, and the release of it all.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-10 the channel failed, -12 no server
// memory). Nothing here answers the client: the handlers and workers send the one reply of a request. After a
// failure the row's large objects are released. Requires: the stream's session thread.
#pragma once

#include <cstdint>

#include "hx/hx.h"
#include "server/streams.h"
#include "tze/tze_rows.h"

struct TZ_CHANNEL;

extern "C" {

// Describes the named columns of `table` on the stream's database stream (its registration copy, when
// registered) and prepares the stream's column set: definitions, value areas and indicators, per-column layer
// records and shape flags, and a receive buffer. rowid_last: the last column is the row id of a row-addressed
// update, typed as a 32-bit integer. The database layer's codes with its extended error in the stream; -12.
int S_init_insert_update(_SV_StreamRecord* stream, const char16_t* table, int16_t count, char16_t** names,
                         int rowid_last);

// Reads one out-of-band row into the column set, then its large objects from the channel, unpacks its shapes
// and converts its character large objects. *lobs, *xml and *raster (raster may be null) say whether the row
// holds values of those kinds.
int S_execute_insert_update(TZ_CHANNEL* channel, _SV_StreamRecord* stream, int* lobs, int* xml, int* raster);

// What sv_take_buffered_row makes of a row beyond taking it: its shapes unpacked (S_unpack_server_feature), its
// character large objects converted (S_convertclob). A row for a plug-in keeps its shapes as the client packed
// them; a row that is only drained needs neither.
enum { SV_ROW_SHAPES = 1, SV_ROW_TEXTS = 2 };

// The next row of the stream's received buffer into the column set: its large objects from the buffer's
// chunks or, after the buffer's marker, from the channel; then what `prepare` (SV_ROW_* bits) asks. 0, -4 when
// the buffer has no row left, or the row's failure (the row is consumed whole unless the channel failed).
int sv_take_buffered_row(TZ_CHANNEL* channel, _SV_StreamRecord* stream, int prepare, int* lobs, int* xml);

// Unpacks every shape value of the stream's current row (S_unpack_server_feature in its column's reference): the
// rows a plug-in gives for a buffered row that came to it packed. The first failure.
int sv_unpack_row_shapes(_SV_StreamRecord* stream);

// Reads the large objects of the current row whose values follow on the channel, from column `first` on (an
// int32 length and the bytes each, in column order, for the columns with a value). A value of up to BLOBMEM
// bytes is read into memory; a longer one passes through a 60000-byte area into a temporary file and is loaded
// from it once the row's bytes are read, into one area of its exact size. -10; -66 for a length above
// MAXBLOBSIZE (the bytes cannot be skipped: the caller ends the session); a temporary file that cannot be opened
// answers its code (-59) and one that cannot be written -79, both after every byte of the row was read; a file
// that cannot be read back -79, with the system error number as the stream's DBMS code; -12. After a failure the
// row's large objects are released, and no temporary file is left.
int S_read_out_of_band_blobs(TZ_CHANNEL* channel, _SV_StreamRecord* stream, int first);

// Makes a received character large object (type 13) the database layer's UTF-8 in place: from the client's code
// page for a client below release 89103 that has one, else as it came. -12, -394.
int S_convertclob(_SV_StreamRecord* stream, _TZ_LargeObject* lob);

// Makes a received shape ready for the database layer: a shape the client marked unverified is read in the
// column's reference, verified and compressed again without the mark. The shape library's code mapped.
int S_unpack_server_feature(HxShape* shape, const HxCoordRef* coordref);

// Statement parameters of an update or delete by table: descriptors on the first execute after a set-up,
// values on every execute with parameters (clients of release 89000 on). -10, -12, or the reader's code.
int receive_parameter_info(TZ_CHANNEL* channel, _SV_StreamRecord* stream);

// Consumes the large objects of the rows left in the received buffer after a failure (those that follow on the
// channel included), so that the channel stays in step. The first failure ends it.
void S_read_unrequired_blobs(TZ_CHANNEL* channel, _SV_StreamRecord* stream);

// Frees the bytes of the row's large-object values (with_xml: also XML documents) and marks them empty.
void S_free_long_columns(int with_xml, _SV_StreamRecord* stream);

// Frees what S_init_insert_update gave the stream beside the column set (the shape flags).
void sv_release_write_setup(_SV_StreamRecord* stream);
}
