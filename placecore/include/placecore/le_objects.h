// le_objects.h: component objects made from two properties or a library name, the engine instance's attributes
// (values under GUID keys through which a server function hands the engine its connection, stream information
// and a cancel tracker), the progress and cancel hooks, the expression evaluator, the blob holder LE_BLOB, a
// locator's database environment (IDBEnv from "DBEnv.Library" / "DBEnv.CLSID"), and the storage functions that open
// a locator's storage by its "SafeLocatorName", copy files and storages, measure and print them.
//
// Failures are recorded with an empty info and traced, then returned. Everything here belongs to the calling
// thread's instance; no locks.
#pragma once

#include "placecore/le_engine.h"
#include "placecore/le_files.h"
#include "placecore/le_interfaces.h"

extern "C" {

// One attribute of an instance: key, value and whether the value is a List the instance owns.
typedef struct LE_ATTRIBUTE {
  GUID key;
  void* value;
  int is_list;
} LE_ATTRIBUTE;

int LE_set_instance_attr(LE_INSTANCE* instance, const GUID* key, void* value);
int LE_set_instance_attr_list(LE_INSTANCE* instance, const GUID* key, List* list);
// -66 null instance or key; -65 null out; -1 with a null value when the key has no record.
int LE_get_instance_attr(LE_INSTANCE* instance, const GUID* key, void** value);
// A new attribute list of an instance (LE_instance_init).
List* le_attribute_list_new(void);

// Library from the single property library_property, class id from class_property (missing: recorded, the zero
// id used), then CO_create_instance_from_lib.
int LE_instantiate_object(int count, LE_PROPERTY** properties, const char* library_property, const char* class_property,
                          const GUID* iid, void** out);
int LE_create_instance_from_lib(const char* library, const GUID* clsid, const GUID* iid, void** out);
// A new Row of this library ("placecore") as IRow; null on failure.
IRow* NewRow(void);

// The ITrackCancel of attribute LE_ENV_CANCEL_TRACKER (with a reference, when tracker is given) and its
// IStepProgressor (with a reference); both null without the attribute. -65 null progressor pointer.
int LE_instance_get_step_progressor(LE_INSTANCE* instance, ITrackCancel** tracker, IStepProgressor** progressor);
int LE_IStepProgressor_put_message(IStepProgressor* progressor, const char* text);

// The evaluator class of "addrfind" as IExprEval, initialised with the properties (after an init failure it stays in
// *evaluator for the caller to free).
int LE_evaluator_create(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, IExprEval** evaluator);
int LE_evaluator_evaluate_expr(IExprEval* evaluator, const char* expression, TZ_COLUMN_DEF* definition, void** value);
void LE_evaluator_free(IExprEval* evaluator);

// ---- Blobs ----
enum { LE_BLOB_OWNS = 0, LE_BLOB_ATTACHED = 1, LE_BLOB_TZE_OWNS = 2 };
struct LE_BLOB {
  int32_t ownership;
  TZ_BLOB_INFO blob;
};
int LE_blob_create(LE_BLOB** blob);
void LE_blob_free(LE_BLOB* blob);
int LE_blob_reset(LE_BLOB* blob, int32_t ownership);
LE_BLOB* LE_blob_init(LE_BLOB* blob, int32_t ownership);
int LE_blob_set_size(LE_BLOB* blob, int32_t size);
int LE_blob_get_size(LE_BLOB* blob, int32_t* size);
int LE_blob_get_memory(LE_BLOB* blob, void** memory);
int LE_blob_attach_mem(LE_BLOB* blob, int32_t size, void* memory);
int LE_blob_attach_TZE_blob(LE_BLOB* blob, TZ_BLOB_INFO* record);
int LE_blob_get_TZE_blob(LE_BLOB* blob, TZ_BLOB_INFO** record);

// ---- Database environment and storages ----
enum { STORAGE_READ = 1, STORAGE_WRITE = 2 };
enum { LE_STORAGE_ENTRY_FILE = 1, LE_STORAGE_ENTRY_STORAGE = 2 };
enum { LE_COPY_CHUNK = 16384 };

int LE_load_DBEnv(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* workspace_property,
                  IDBEnv** environment);
int LE_get_loc_storage_manager_from_props(LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                                          IStorageManager** manager);
int LE_get_loc_storage_from_props(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int32_t mode,
                                  IStorage** storage);
int LE_copy_file(ISequentialFile* source, ISequentialFile* destination);
int LE_get_storage_volume_size(IStorage* storage, FSIZE* size);
int LE_copy_storage(IStorage* source, IStorage* destination, LE_PROGRESSBAR* bar);
int LE_copy_storage_by_props(LE_INSTANCE* instance, int count1, LE_PROPERTY** properties1, int count2,
                             LE_PROPERTY** properties2, IStorage** destination);
typedef int (*LE_PRINT_FUNC)(const char* format, ...);
int LE_print_storage(IStorage* storage, LE_PRINT_FUNC print);

}  // extern "C"
