// query_block.h: a stream's query block (_DB_QueryBlock, stream_record.h) made, freed and its statement part
// exchanged: by the stream's life cycle (db_stream.h) and by the cursor cache, whose entries lend their
// statement part to a stream (cursor_cache.h).
#pragma once

#include "core/stream_record.h"

extern "C" {
// Releases the query block's fetch buffers, columns and feature record and closes its cursor; release_all
// also drops the statement and its texts, the search shape and the log ids. The block is then as after
// DB_stream_init (positions -1, nothing built).
void db_free_query_block(_DB_QueryBlock* query, int release_all);
// The query block of a fresh stream: positions -1, no search, nothing built.
void db_init_query_block(_DB_InstanceRecord* conn, _DB_QueryBlock* query);
// Exchanges the statement parts of two query blocks (see _DB_QueryBlock); each keeps its own part.
void db_query_block_exchange_statement(_DB_QueryBlock* a, _DB_QueryBlock* b);
}
