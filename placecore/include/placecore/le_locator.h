// le_locator.h: the engine's side of locators: the handle, the per-instance cache that reuses an initialised
// locator for compatible properties, the wrappers through which callers locate, describe, validate and
// reverse-locate, the default batch loop that drives ILocate row by row through the caller's callbacks, and the
// factory operations on stored locators. Locators and factories are made from the properties "Locator.Library" /
// "Locator.CLSID" and "Locator.FactoryLibrary" / "Locator.FactoryCLSID".
//
// A null handle answers LE_INVALID_LOCATOR_HANDLE (recorded), a null required out pointer -65 and a null instance
// -66. The locating wrappers pass the locator's own result through without recording it. No locks: a handle, its
// locator and the cache belong to one instance.
#pragma once

#include "placecore/le_engine.h"
#include "placecore/le_interfaces.h"

extern "C" {

// The reference file a locator was built from ("Ref.File" in "DefaultPath"), as it stood: a cached locator whose file
// has been written anew since (another inode, size, modification or change time) is never answered from again.
struct LE_LOCATOR_SOURCE {
  int named;  // 1 when the properties name a reference file
  uint64_t device, inode;
  int64_t size, modified_ns, changed_ns;
};

// What a locator's reusable answers when it was built from a stored definition that has changed since (its storage
// rebuilt, renamed or deleted, or the right to read it gone): the cache lets it go and never answers from it again.
enum { LE_LOCATOR_OUTDATED = 2 };  // any other non-zero answer only passes the locator over

struct LE_LOCATOR_HANDLE {
  ILocate* locator;                 // one reference owned
  IReverseLocate* reverse_locator;  // one reference owned, or null
  GUID clsid;                       // "Locator.CLSID" it was made with
  LE_INSTANCE* owner;
  LE_LOCATOR_HANDLE* next;  // next in the owner's cache (null when uncached)
  LE_LOCATOR_SOURCE source;  // what it was built from
  int users;  // calls holding it (LE_return_locator gives one, LE_locator_done takes it back)
};

int LE_return_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, LE_LOCATOR_HANDLE** handle);
int LE_return_locator_no_caching(LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                                 LE_LOCATOR_HANDLE** handle);
// Unlinks the handle from its owner's cache, releases and frees it, then unloads unused component libraries.
int LE_free_locator(LE_LOCATOR_HANDLE* handle);
// A call is done with a handle LE_return_locator gave it. A handle no longer cached (its reference file or stored
// definition changed, or a factory operation ran) is freed once no call holds it. Null is allowed.
void LE_locator_done(LE_LOCATOR_HANDLE* handle);
int LE_instantiate_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, ILocate** locator);
int LE_locator_reusable(LE_LOCATOR_HANDLE* handle, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int LE_locator_set_property(LE_LOCATOR_HANDLE* handle, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int LE_validate_locator_properties(LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int LE_locator_validate(LE_LOCATOR_HANDLE* handle);

int LE_locate(LE_LOCATOR_HANDLE* handle, int count, const LE_INPUT_DESC* descriptions, void** values);
int LE_locate_get_next_result(LE_LOCATOR_HANDLE* handle, void** outputs, int16_t* indicators);
int LE_locator_describe_input(LE_LOCATOR_HANDLE* handle, int* count, char*** names, char*** aliases, int32_t** required,
                              int32_t** sizes);
int LE_locator_free_input_descriptions(LE_LOCATOR_HANDLE* handle, int count, char** names, char** aliases,
                                       int32_t* required, int32_t* sizes);
int LE_locator_describe_output(LE_LOCATOR_HANDLE* handle, int* count, TZ_COLUMN_DEF** definitions);
int LE_locator_free_output_descriptions(LE_LOCATOR_HANDLE* handle, TZ_COLUMN_DEF* definitions);
int LE_locator_describe_shape_parameters(LE_LOCATOR_HANDLE* handle, int32_t* shape_type, LE_COORDREF* coordref,
                                         int32_t* is_3d, int32_t* is_measured);
// The locator's batch_locate; LE_default_batch_locate_loop when it answers LE_NOT_IMPLEMENTED.
int LE_batch_locate(LE_INSTANCE* instance, LE_LOCATOR_HANDLE* handle, void* batch, int input_count,
                    const LE_INPUT_DESC* input_descriptions, void** inputs, LE_INPUT_CALLBACK input_callback,
                    int output_count, const LE_INPUT_DESC* output_definitions, void** outputs,
                    int16_t* output_indicators, LE_OUTPUT_CALLBACK output_callback);
// Row by row: input callback, locate (no match, low score and too many candidates are not failures), each result
// to the output callback (0) and the end of the row's results (-4); cancellation polled through the instance's
// cancel tracker. Output types must match the locator's columns (a wide-string output reads a string column).
int LE_default_batch_locate_loop(ILocate* locator, LE_INSTANCE* instance, void* batch, int input_count,
                                 const LE_INPUT_DESC* input_descriptions, void** inputs,
                                 LE_INPUT_CALLBACK input_callback, int output_count,
                                 const LE_INPUT_DESC* output_definitions, void** outputs, int16_t* output_indicators,
                                 LE_OUTPUT_CALLBACK output_callback);
// LE_NOT_IMPLEMENTED (not recorded) without a reverse interface.
int LE_reverse_locate(LE_LOCATOR_HANDLE* handle, LE_SHAPE* shape, int32_t intersection);
int LE_reverse_locate_get_next_result(LE_LOCATOR_HANDLE* handle, LE_SHAPE* shape, char*** texts);

int LE_instantiate_factory(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, ILocatorFactory** factory);
int LE_define_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* name);
int LE_delete_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* name);
int LE_refresh_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* name);
// 0 without doing anything when the factory has no ILocatorFactory2.
int LE_rename_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* new_name);
int LE_locator_grant_or_revoke_permissions(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int32_t grant,
                                           const char* user);
int LE_copy_locator_by_props(LE_INSTANCE* instance, int count1, LE_PROPERTY** properties1, int count2,
                             LE_PROPERTY** properties2);

// Releases every cached locator of the instance (LE_instance_done).
void le_free_locator_cache(LE_INSTANCE* instance);

}  // extern "C"
