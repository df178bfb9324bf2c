// le_com.h: the component model of the location libraries: GUIDs and their text form, the object layout, the
// IUnknown machinery every class of every component library calls, the catalogue of interface and class ids, the
// component-library records and entries, the loader by portable name and the thin layer over the dynamic loader.
//
// Object layout: word 0 the class's IUnknown table, word 1 the reference count (32-bit, padded to a word), then one
// word per further interface holding that interface's table, in member-map order, then the class's own fields. An
// interface pointer is the address of its word (object + 0 for IUnknown, + CO_INTERFACE_OFFSET(0) for the first
// further interface, ...). Every table starts with two null slots, then query_interface, add_ref, release.
//
// Library names: a component library is asked for by a portable name ("addrfind", "libaddrfind.so") and loaded
// only when its file name is a plain name on the allow-list (placecore, addrfind, tze, vialib and what the host
// adds with LE_library_allow), from the folder that holds libplacecore itself; anything else fails to load (-515).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "placecore/le_base.h"
#include "tze/tze_mutex.h"

extern "C" {

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
  void* reserved0;
  void* reserved1;
  int (*query_interface)(IUnknown* self, const GUID* iid, void** out);
  int (*add_ref)(IUnknown* self);
  int (*release)(IUnknown* self);
} IUnknownVtbl;
struct IUnknown {
  const IUnknownVtbl* vtbl;
};
inline int IUnknown_query_interface(IUnknown* self, const GUID* iid, void** out) {
  return self->vtbl->query_interface(self, iid, out);
}
inline int IUnknown_add_ref(IUnknown* self) { return self->vtbl->add_ref(self); }
inline int IUnknown_release(IUnknown* self) { return self->vtbl->release(self); }

// Words 0 and 1 of every object.
typedef struct CO_OBJECT_HEADER {
  const IUnknownVtbl* unknown_vtbl;
  int32_t ref_count;
} CO_OBJECT_HEADER;
// Offset of the word of further interface k (from 0).
#define CO_INTERFACE_OFFSET(k) ((int32_t)(sizeof(CO_OBJECT_HEADER) + (size_t)(k) * sizeof(void*)))

// One row of a class's member map: an interface id and the offset of its word in the object.
typedef struct CO_MEMBER_ENTRY {
  GUID iid;
  int32_t offset;
} CO_MEMBER_ENTRY;

// ---- Shared IUnknown machinery (component.cpp) ----

// query_interface over a member map: fills the map once (init under mutex when there is one), then answers the
// word of the first row whose id equals iid, with a reference added through the object's IUnknown add_ref: 0.
// No row: *out null, -1, no count changes. this_offset is the offset of the interface the call came through.
int std_unknown_query_interface_loop(void (*init)(void), int* filled, int32_t this_offset, const CO_MEMBER_ENTRY* rows,
                                     int32_t count, void* object, const GUID* iid, void** out, TZS_MUTEX mutex);
// One more reference to the object, and to the library (under mutex when there is one). 0.
int std_unknown_add_ref(void* object, int32_t* library_count, TZS_MUTEX mutex);
// One reference less; at 0, done(object) when given, then free(to_free) when not null. 0.
int std_unknown_release(void* object, void* to_free, int (*done)(void*), int32_t* library_count, TZS_MUTEX mutex);

struct CO_LIBRARY;
// 0 when the library's live references are 0, else -1.
int std_can_unload_now(struct CO_LIBRARY* library, int32_t library_count);
// Creates the library's mutex named after the library, stores it in *library_mutex and that variable's address in
// the record. 0, or the mutex's code.
int std_library_startup(struct CO_LIBRARY* library, TZS_MUTEX* library_mutex);

// ---- GUIDs (guid.cpp) ----

// 1 when all 16 bytes are equal, else 0.
int CO_guid_equal(const GUID* a, const GUID* b);
// Writes the 38-character braced upper-case form and a NUL into text (at least 39 bytes); returns text + 38.
char* CO_convert_guid_to_string(char* text, const GUID* guid);
// Reads the braced form into *guid and returns guid (null for a null guid). A text that is not exactly that form
// gives the all-zero GUID.
GUID* CO_convert_string_to_guid(const char* text, GUID* guid);
// 1 when text is exactly the braced form (hexadecimal digits in either case), else 0.
int CO_is_guid_text(const char* text);

// ---- Catalogue (guid.cpp) ----
extern const GUID IID_IUnknown, IID_IUNKNOWN, IID_ILocate, IID_IReverseLocate, IID_ILocatorFactory,
    IID_ILocatorFactory2, IID_IACG, IID_IReverseACG, IID_IExprEval, IID_IQueryEngine, IID_IDynamicQE, IID_IReverseQE,
    IID_IDeleteRecords, IID_IVersionCtl, IID_IDBEnv, IID_IStorageManager, IID_IStorage, IID_IStorageImpl,
    IID_ISequentialFile, IID_IRandomAccessFile, IID_IMemFile, IID_ILRUNodeClient, IID_IBooster, IID_IBoosterCreate,
    IID_IBoosterQE, IID_IRow, IID_ITzeRow, IID_IProgressor, IID_IStepProgressor, IID_ITrackCancel;
extern const GUID LE_ENV_CONNECTION, LE_ENV_SSA_STREAM_INFO, LE_ENV_PROGRESS_INDICATOR, LE_ENV_CANCEL_TRACKER;
extern const GUID CLSID_ZOLKGeocoder, CLSID_ZOLKLocatorFactory, CLSID_NullLocatorFactory, CLSID_DummyACG, CLSID_EdgeACG,
    CLSID_TableACG, CLSID_TzeDBEnv, CLSID_TzeQueryEngine, CLSID_ExprEval, CLSID_Booster, CLSID_BoosterQE,
    CLSID_CalculatedQE, CLSID_StandardizedQE, CLSID_MemFile, CLSID_PlainFile, CLSID_SubFile, CLSID_SubStorage,
    CLSID_FileStorage, CLSID_TableStorage;

// ---- Component libraries (component_library.cpp) ----

typedef struct CO_LIBRARY CO_LIBRARY;
typedef int (*CO_CREATE_INSTANCE_FUNC)(const GUID* clsid, const GUID* iid, void** out);
typedef int (*CO_REGISTER_SERVER_FUNC)(CO_LIBRARY* library);
typedef int (*CO_UNREGISTER_SERVER_FUNC)(void);
typedef int (*CO_CAN_UNLOAD_NOW_FUNC)(CO_LIBRARY* library);
typedef int (*CO_LIBRARY_STARTUP_FUNC)(CO_LIBRARY* library);

// One loaded component library (a node of g_LibList).
struct CO_LIBRARY {
  CO_CREATE_INSTANCE_FUNC create_instance;
  CO_LIBRARY_STARTUP_FUNC library_startup;
  CO_REGISTER_SERVER_FUNC register_server;
  CO_UNREGISTER_SERVER_FUNC unregister_server;
  CO_CAN_UNLOAD_NOW_FUNC can_unload_now;
  void* handle;
  char name[256];    // as asked for (up to 255 characters)
  TZS_MUTEX* mutex;  // the library's mutex variable (set by its library_startup), or null
  CO_LIBRARY* next;
  int32_t pins;  // creations under way (under the framework mutex): the record is not unloaded meanwhile
};

// Framework mutex "CO_MUTEX" (guards the list of libraries). 0 or the mutex's code.
int CO_init(void);
// Destroys the framework mutex (its failure is returned) and unloads every library, live objects or not. 0.
int CO_done(void);
// The record of a loaded library (loaded, checked for its five entries and started on first use). Names compare
// with STRICMP. 0, LE_LIBRARY_LOAD_FAILED (-515, name as info) or the framework mutex's code. Requires CO_init.
int CO_load_library(const char* name, CO_LIBRARY** library);
// *out := null; then the library's create_instance(clsid, iid, out). Each failure recorded and returned.
int CO_create_instance_from_lib(const char* name, const GUID* clsid, const GUID* iid, void** out);
// The library's register_server, then an unload of unused libraries; -1 when the library cannot be loaded.
int CO_register_library(const char* name);
// Unloads every library whose can_unload_now answers 0 (under the framework mutex, each library's mutex held
// around its answer). 0.
int CO_library_list_unload_unused(void);
// Unloads every library without asking (CO_done). 0.
int CO_library_list_unload_all(void);
int CO_library_list_unload(int all);
// The number of libraries in the list (for tests and diagnostics).
int CO_library_count(void);

// ---- Loader by portable name (component_library.cpp) ----

// The portable file name of name in a new malloc'ed text (*out): "lib" put before a file part that lacks it, a
// ".dll" (any case), ".so" or ".sl" extension cut, ".so" appended; the directory part kept. -65, -12.
int _LE_portable_lib_name_make(const char* name, char** out);
// Loads the library of a portable name from the library folder (lazy binding, global symbols) when its file name is
// plain and allowed; null otherwise (a name with a directory part, "..", or not on the allow-list never loads).
void* LE_portable_lib_load(const char* name);
// Adds a portable name (for example "myplugin") to the libraries LE_portable_lib_load may load. 0, -66 for a name
// that is not a plain file name, -12.
int LE_library_allow(const char* name);
// The folder libraries load from (the one that holds libplacecore), with a trailing '/'. 0, -65, -1 (size).
int LE_library_folder(char* folder, int size);

// Raw loader: the path as given (callers pass resolved paths), lazy binding and global symbols.
void* _dyn_library_load(const char* path);
int _dyn_library_unload(void* handle);
void* _dyn_library_get_func(void* handle, const char* name);
void* _dyn_library_get_local(void);
void* _CO_library_load(const char* name);
int _CO_library_unload(void* handle);
void* _CO_library_get_func(void* handle, const char* name);

// Thread identity.
int LE_get_thread_id(uint64_t* thread_id);
int _LE_threads_equal(uint64_t a, uint64_t b);

// ---- This library's own component entries (row_library.cpp) ----
int library_startup(CO_LIBRARY* library);
int create_instance(const GUID* clsid, const GUID* iid, void** out);
int register_server(CO_LIBRARY* library);
int unregister_server(void);
int can_unload_now(CO_LIBRARY* library);

}  // extern "C"
