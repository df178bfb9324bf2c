// query_block.cpp: a stream's query block: made empty, freed (its fetch buffers, columns, feature record and, on
// request, its statement and texts) and its statement part exchanged with a cursor-cache entry's.
#include "core/query_block.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "hx/hx.h"

namespace {

// Keeps a query block in one of two states between uses: empty, or stripped of its fetch state but
// still holding its statement and texts. A full release ends in the initializer, so the block can
// be filled again without further setup. The exchange swaps the two structs whole and then returns
// the stream's own fields, so statements and buffers move by pointer and none is reallocated.
void free_text(char16_t** text) {
  std::free(*text);
  *text = nullptr;
}

}  // namespace

extern "C" {

void db_init_query_block(_DB_InstanceRecord* conn, _DB_QueryBlock* q) {
  std::memset(q, 0, sizeof *q);
  db_cli_init(conn, &q->stmt);
  q->search_envelope[0] = q->search_envelope[1] = INT64_MAX;
  // Zero is a usable position, so the zero fill cannot stand for "none" in these fields; -1 does.
  q->keyset_entry = -1;
  q->shape_column = q->rowid_column = q->log_column = q->raster_column = -1;
  q->last_rejected = -1;
  q->shape_length = SQL_NULL_DATA;
}

void db_free_query_block(_DB_QueryBlock* q, int release_all) {
  // Must run before the array itself is freed, because the buffer pointers live in it. Buffers
  // without own_buffer are left alone.
  for (int i = 0; i < q->column_slots && q->columns != nullptr; ++i)
    if (q->columns[i].own_buffer) std::free(q->columns[i].buffer);
  std::free(q->columns);
  q->columns = nullptr;
  q->column_slots = 0;
  q->fetch_count = q->described_count = 0;
  std::free(q->row_buffer);
  q->row_buffer = nullptr;
  q->row_buffer_size = 0;
  q->buffers_built = 0;
  q->rows_fetched = 0;
  HxShapeFree(q->own_feature);
  q->own_feature = nullptr;
  // Cleared with own_feature so that it cannot go on pointing at the record just freed.
  q->feature = nullptr;
  q->shape_column = q->rowid_column = q->log_column = q->raster_column = -1;
  q->shape_added = q->rowid_added = q->log_added = q->xml_added = 0;
  q->last_rejected = -1;
  q->pass_count = 0;
  q->shape_length = SQL_NULL_DATA;
  // A partial release leaves prepared set, so the block still counts as prepared afterwards.
  if (q->prepared) db_cli_close(&q->stmt);
  if (!release_all) return;
  // Saved now because the initializer at the end zeroes the block and needs the connection again.
  _DB_InstanceRecord* conn = q->stmt.conn;
  db_cli_free(&q->stmt);
  for (char16_t** text :
       {&q->select_list, &q->from_text, &q->where_text, &q->trailing_text, &q->base_statement, &q->statement})
    free_text(text);
  std::free(q->search_shape);
  std::free(q->log_ids);
  std::free(q->param_inds);
  // Also nulls search_shape, log_ids and param_inds, which were freed above without being reset.
  db_init_query_block(conn, q);
}

void db_query_block_exchange_statement(_DB_QueryBlock* a, _DB_QueryBlock* b) {
  // Everything changes hands but the stream's own part, which is swapped back.
  std::swap(*a, *b);
  // A new field that belongs to the stream needs its own line here, or it travels away with the
  // statement.
  std::swap(a->setup_mark, b->setup_mark);
  std::swap(a->executed, b->executed);
  std::swap(a->search_set, b->search_set);
  std::swap(a->search_pending, b->search_pending);
  std::swap(a->search_envelope, b->search_envelope);
  std::swap(a->keyset_entry, b->keyset_entry);
  std::swap(a->params_bound, b->params_bound);
  std::swap(a->first_param, b->first_param);
  std::swap(a->rows_fetched, b->rows_fetched);
  std::swap(a->at_end, b->at_end);
  std::swap(a->feature, b->feature);
  std::swap(a->own_feature, b->own_feature);
  std::swap(a->last_rejected, b->last_rejected);
  std::swap(a->pass_count, b->pass_count);
  std::swap(a->shape_length, b->shape_length);
  std::swap(a->log_ids, b->log_ids);
}
}
