// locate_table.cpp: the locate-table server function: the locator and the column mapping from the LocatorInfo
// text, the input table and its where clause; exec runs the whole table locate and the function gives no rows.
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>

#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "ssa_plugin.h"
#include "table_locate.h"

namespace {

// Runs a whole table locate as a side effect of exec. lt_init has read_init turn the input texts
// into this handle: the table and where clause go into sqlc, the column lists, keys and output
// table come from the LocatorInfo properties. lt_exec passes all of it to a TableLocateHandle made
// for that one run, opens the locator, locates, ends the transaction and reports how far a failed
// run got. The handle is only read during exec, and free_handle releases it.
struct LocateSSAHandle {
  LE_INSTANCE* instance = nullptr;
  _TZ_Construct* sqlc = nullptr;
  int num_properties = 0;
  LE_PROPERTY** properties = nullptr;
  int num_inputs = 0;
  char** input_columns = nullptr;
  int num_outputs = 0;
  char** output_columns = nullptr;
  // One count for both key arrays; read_init refuses lists of different length.
  int num_keys = 0;
  char** in_key_columns = nullptr;
  char** out_key_columns = nullptr;
  char* output_table = nullptr;
  // 1 only when OutTableInsertMode is TRUE, in any letter case; another value or no value leaves
  // 0.
  int insert = 0;
};

// Must cope with a handle that read_init filled only in part, so fields not reached yet are still
// null or 0.
void free_handle(LocateSSAHandle* h) {
  if (h == nullptr) return;
  TZ_sql_construct_free(h->sqlc);
  LE_free_property(h->num_properties, h->properties);
  _LE_property_free_property_values(h->num_inputs, h->input_columns);
  _LE_property_free_property_values(h->num_outputs, h->output_columns);
  _LE_property_free_property_values(h->num_keys, h->in_key_columns);
  _LE_property_free_property_values(h->num_keys, h->out_key_columns);
  std::free(h->output_table);
  delete h;
}

int read_init(LocateSSAHandle* h, int num_inputs, const LE_INPUT_DESC* desc, void** data) {
  if (TZ_sql_construct_alloc(1, &h->sqlc) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "TZ_sql_construct_alloc(1)");
  char* texts[3] = {nullptr, nullptr, nullptr};
  int rc = 0;
  // Reads up to three texts: LocatorInfo, table, where clause. Inputs not given stay null, and the
  // first failure ends the loop. Below, a null table or where clause is simply not set, while a
  // null LocatorInfo is an error.
  for (int i = 0; i < 3 && i < num_inputs && rc == 0; ++i) rc = get_string(&texts[i], &desc[i], data[i]);
  if (rc == 0 && texts[1] != nullptr) rc = TZ_sql_construct_set_table(h->sqlc, 0, texts[1]);
  if (rc == 0 && texts[2] != nullptr) rc = TZ_sql_construct_set_where(h->sqlc, texts[2]);
  if (rc == 0 && texts[0] == nullptr) rc = LE_FAIL(LE_INVALID_SSA_PARAMETER, "LocatorInfo input given");
  if (rc == 0) rc = placesvc_parse_locator_info(h->instance, texts[0], &h->num_properties, &h->properties);
  // Runs on success and failure alike, which is why the steps above test rc instead of returning
  // early; freeing a null entry does nothing.
  for (char* t : texts) std::free(t);
  if (rc != 0) return rc;

  rc = _LE_property_get_property_values(h->num_properties, h->properties, "InColumns", &h->num_inputs,
                                        &h->input_columns);
  if (rc != 0) return LE_FAIL_INFO(rc, "InColumns given", "InColumns");
  rc = _LE_property_get_property_values(h->num_properties, h->properties, "OutColumns", &h->num_outputs,
                                        &h->output_columns);
  if (rc != 0) return LE_FAIL_INFO(rc, "OutColumns given", "OutColumns");
  int in_keys = 0, out_keys = 0;
  // The results of these two calls are not tested, as keys are optional; only the two counts are
  // compared.
  _LE_property_get_property_values(h->num_properties, h->properties, "InKeyColumns", &in_keys, &h->in_key_columns);
  _LE_property_get_property_values(h->num_properties, h->properties, "OutKeyColumns", &out_keys,
                                   &h->out_key_columns);
  // free_handle uses this count for both arrays, which is right only if they match. With 2 input
  // keys and 1 output key it would free the output array as if it had 2 entries, so the mismatch
  // branch frees that array with its own count of 1.
  h->num_keys = in_keys;
  if (in_keys != out_keys) {
    // Both arrays are freed by their own counts.
    _LE_property_free_property_values(out_keys, h->out_key_columns);
    // Cleared so that free_handle does not free the array a second time.
    h->out_key_columns = nullptr;
    return LE_FAIL(LE_KEY_COLUMNS_MISMATCH, "as many output key columns as input key columns");
  }
  char value[256] = "";
  if (_LE_get_single_property(h->num_properties, h->properties, "OutTable", value) != 0)
    return LE_FAIL(-1, "OutTable given once");
  // Copied because value is used again for the insert mode just below.
  h->output_table = strdup(value);
  if (h->output_table == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(OutTable)");
  if (_LE_get_single_property(h->num_properties, h->properties, "OutTableInsertMode", value) == 0)
    h->insert = STRICMP(value, "TRUE") == 0 ? 1 : 0;
  return 0;
}

int lt_init(void** out, TZ_CONNECTION*, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* desc, void** data,
            int, const TZ_COLUMN_DEF*, HxCoordRef*) {
  auto* h = new (std::nothrow) LocateSSAHandle;
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "new LocateSSAHandle");
  h->instance = instance;
  return placesvc::hand_out(h, read_init(h, num_inputs, desc, data), out, free_handle);
}

// Describes one placeholder column although no row ever follows. The definition is shared by all
// callers and is const underneath, so nobody may write through the pointer.
int lt_describe(void*, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  static const TZ_COLUMN_DEF dummy = placesvc_column("Dummy", 5, 1);
  *num_columns = 1;
  *column_defs = const_cast<TZ_COLUMN_DEF*>(&dummy);
  return 0;
}

int lt_exec(void* handle, TZ_CONNECTION* connection, void**, int16_t*) {
  auto* h = static_cast<LocateSSAHandle*>(handle);
  // Each exec gets a run of its own. The braces zero what has no initializer, as the counts are
  // read below even when TableLocateHandle_init failed.
  auto* run = new (std::nothrow) TableLocateHandle{};
  if (run == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "new TableLocateHandle");
  int rc = TableLocateHandle_init(run, connection, h->instance, h->num_properties, h->properties, h->sqlc, h->num_keys,
                                  h->in_key_columns, h->out_key_columns, h->output_table, h->num_inputs,
                                  h->input_columns, h->num_outputs, h->output_columns, h->insert);
  // Stays null when the run could not be set up or the locator not opened; LE_locator_done is
  // called in either case.
  LE_LOCATOR_HANDLE* locator = nullptr;
  if (rc == 0) {
    rc = LE_return_locator(h->instance, h->num_properties, h->properties, &locator);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_return_locator(properties)");
  }
  if (rc == 0) rc = TableLocateHandle_locate(run, locator, h->insert);
  LE_locator_done(locator);
  // Called after a failure too, with rc telling it the outcome, and before the counts are read for
  // the message.
  const int ended = TableLocateHandle_end_transaction(run, rc);
  // A failure before any row was done, written or undone adds no message.
  if (rc != 0 && run->progress.done + run->progress.written + run->rows_undone > 0) {
    // What stays in the output table goes with the error: pushed under a code of its own, as the error text joins
    // the first error with the last different one.
    const std::string at = "at input row " + std::to_string(run->progress.done + run->progress.skipped);
    // With 120 rows done, 3 skipped and 40 undone, the text says 0 rows were written, that the 40
    // were undone, and "at input row 123". With none undone it gives the number written instead.
    const std::string said = run->rows_undone > 0 ? "0 output rows written: the " + std::to_string(run->rows_undone) +
                                                        " rows written without keys before the failure were undone, " + at
                                                  : std::to_string(run->progress.written) +
                                                        " output rows written before the failure, " + at;
    LE_instance_set_error(h->instance, LE_FAILURE, said.c_str());
  }
  // Only now, since the message above is built from the run's counts.
  TableLocateHandle_free(run);
  // The error of the locate comes first; one from ending the transaction is returned only if the
  // locate itself succeeded.
  return rc != 0 ? rc : ended;
}

int lt_fetch(void*, TZ_CONNECTION*, void**, int16_t*) { return LE_FINISHED; }

int lt_get_last_error(char* buffer) {
  if (buffer != nullptr) std::strcpy(buffer, "LocateTableSSA error!");
  return 0;
}

}  // namespace

extern "C" const SSAPluginTable LocateTableSSA_functions =
    placesvc::function_table<LocateSSAHandle, free_handle>(lt_init, lt_describe, lt_exec, lt_fetch, lt_get_last_error);
