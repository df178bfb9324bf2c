// table_locate.h: one run of a table locate (the input rows of a table read at the calling stream's state, located
// in one batch, the results inserted into an output table or written over the output rows of the same keys) and
// the row cache that reads the input ahead and may presort it by chosen locator input fields.
//
// A run is made by TableLocateHandle_init, runs once (TableLocateHandle_locate) and is freed at once. Every failing
// step records its code on the engine instance and is returned; rows written before a failure stay, and the run's
// counters say how many input rows were located and how many output rows were written.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "placecore/le_engine.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_locator.h"
#include "placecore/le_packages.h"
#include "placecore/le_text.h"
#include "server/plugin_api.h"
#include "tze/tze_client.h"
#include "tze/tze_client_info.h"
#include "tze/tze_location.h"

constexpr int LE_MAX_PRESORT_COLUMNS = 32;
constexpr int kDefaultPresortCacheSize = 50000;

struct BatchSortInfo {
  int num_inputs;
  LE_INPUT_DESC* input_desc;  // the run's, one per input field
  int16_t num_sort_columns;   // 0: no presort
  int sort_column_inds[LE_MAX_PRESORT_COLUMNS];
  int descending;
  // Where each input field sits in a cached row (-1: not read); set by the run.
  std::vector<int> row_column;
};

struct BatchRow {
  IRow* irow;
  BatchSortInfo* sort_info;
};

// Progress of a run: rows selected (-1 until known), input rows located, output rows written.
struct TableLocateProgress {
  int64_t selected = -1;
  int64_t done = 0;
  int64_t written = 0;
  int64_t skipped = 0;  // input rows whose keys the output table held already (insert mode)
};

struct TableLocateHandle {
  LE_INSTANCE* le_instance;
  TZ_CONNECTION* connection;
  int num_keys;
  int num_inputs;
  void** inputs;
  int* input_columns_present;
  IRow* in_row;
  TZ_STREAM* in_stream;
  char* output_table;
  int num_outputs;
  int* output_columns_present;
  void** outputs;
  int16_t* out_indicators;
  IRow* out_row;
  ITzeRow* out_tze_row;
  TZ_STREAM* out_stream;
  int16_t shape_column;
  LE_SHAPE* transformation_shape;
  LE_COORDREF* output_coordref;
  std::string update_where;
  List* update_columns;
  TZ_COLUMN_DEF* update_key_column_defs;
  SV_SSAStreamInfo stream_info;
  int num_properties;
  LE_PROPERTY** properties;
  BatchSortInfo sort_info;
  int presort_cache_size;
  List* cache;
  // The names as given, kept for the statements and the update clause.
  std::vector<std::string> out_key_columns;
  std::vector<std::string> in_query_columns;
  // Insert mode with keys: the keys the output table held when the run began, so a rerun skips the rows it finished
  // before. Keys compare by value in the output key columns' types (key_types; key_padded: a char(n) column, whose
  // trailing blanks do not count), an input row's keys converted into key_tze_row first, as the insert writes them.
  std::set<std::string> done_keys;
  bool skip_done_keys;
  std::vector<int32_t> key_types;
  std::vector<char> key_padded;
  IRow* key_row;
  ITzeRow* key_tze_row;
  // Update mode writes the first candidate of each input row only (later ones would overwrite the best).
  BatchRow* current_row;
  int current_row_writes;
  TableLocateProgress progress;
  int64_t progress_step;
  int64_t next_progress;
  // The run's own transaction (the caller had none): the input cursor lives until its end.
  bool own_transaction;
  // Inserting without keys in its own transaction: nothing tells this run's rows from others', so a run that fails
  // or is stopped rolls them all back (a rerun then writes each once); rows_undone says how many went.
  bool undo_on_failure;
  int64_t rows_undone;
  // The connection's autocommit interval before the run (restored at its end), -1 when not changed: a commit
  // after a number of edits would end the input cursor too.
  int32_t saved_autocommit;
  // Reads the next input row into in_row (0, -4 at the end, or a failure): the input stream's fetch, or a test's.
  int (*fetch)(TableLocateHandle* handle);
};

extern "C" {

int TableLocateHandle_init(TableLocateHandle* handle, TZ_CONNECTION* connection, LE_INSTANCE* le_instance,
                           int num_properties, LE_PROPERTY** properties, const _TZ_Construct* sqlc, int num_keys,
                           char** in_key_columns, char** out_key_columns, const char* output_table, int num_inputs,
                           char** input_columns, int num_outputs, char** output_columns, int insert);
int TableLocateHandle_locate(TableLocateHandle* handle, LE_LOCATOR_HANDLE* locator, int insert);
int TableLocateHandle_free(TableLocateHandle* handle);
// Ends the transaction the run started (when the caller had none open), given the run's outcome: commits the rows
// written, each whole, even after a failure part way; but after a failure of a keyless insert run rolls them back
// (progress.written then 0, rows_undone the count). 0 when the run started none.
int TableLocateHandle_end_transaction(TableLocateHandle* handle, int outcome);

int check_output(int num_keys, char** out_key_columns, int num_outputs, char** output_columns);
int find_column(int count, const TZ_COLUMN_DEF* columns, const char* name);
int convert_column_defs_to_input_desc(int count, const int* present, const TZ_COLUMN_DEF* columns,
                                      LE_INPUT_DESC* out);

// The presort row cache.
int NewRowList(List** list);
int BatchRow_create(LE_INSTANCE* le_instance, int16_t count, const TZ_COLUMN_DEF* columns, BatchSortInfo* sort_info,
                    BatchRow** out);
void BatchRow_free(BatchRow* row);
int TableLocateHandle_new_batch_row(TableLocateHandle* handle, BatchRow** out);
int TableLocateHandle_release_batch_row(TableLocateHandle* handle, BatchRow* row);
int _TableLocateHandle_get_sort_info(TableLocateHandle* handle, LE_LOCATOR_HANDLE* locator, int num_inputs,
                                     const LE_INPUT_DESC* input_desc, BatchSortInfo* sort_info);
int TableLocateHandle_read_cache(TableLocateHandle* handle);
int RowListCompareFunc(const void* a, const void* b);

}  // extern "C"

// The where clause that selects the output rows of a cached row's keys, typed literals with string quotes doubled
// (a string key "A'B" gives 'A''B'); -1 for a key type that has no literal here.
int table_locate_update_where(TableLocateHandle* handle, IRow* row, std::string* where);
// A plain SQL identifier, optionally owner-qualified ("owner.name"), as table and column names must be here.
bool table_locate_plain_name(const char* name);
