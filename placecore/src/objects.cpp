// objects.cpp: instance attributes under GUID keys, component objects made from properties or a library name, the
// caller's progress and cancel hooks, the expression evaluator, and the blob holder LE_BLOB.
#include <cstdlib>
#include <cstring>

#include "placecore/le_objects.h"
#include "placecore/le_properties.h"

namespace {

// Keeps an instance's attributes in a list searched by GUID, and builds on it: the progress hook
// is looked up as an attribute holding the caller's cancel object. Component objects, rows and the
// expression evaluator are created through one library-and-class-id call, and the caller receives
// the interface pointer. The blob functions manage one buffer whose ownership value decides how it
// is released, so operations that replace the buffer release the old one first. An attribute
// flagged as a list owns that list and deletes it along with itself; other values are only
// borrowed.
void free_attribute(void* element, int) {
  auto* a = static_cast<LE_ATTRIBUTE*>(element);
  if (a->is_list) ListDelete(static_cast<List*>(a->value));
  std::free(a);
}

// The arguments differ in kind: a points to a list slot holding an attribute, b to a pointer to
// the bare key. The result tells only equal (0) from unequal (1), so it cannot serve as a sort
// order.
int compare_attribute(const void* a, const void* b) {
  const auto* x = *static_cast<const LE_ATTRIBUTE* const*>(a);
  const auto* key = *static_cast<const GUID* const*>(b);
  return CO_guid_equal(&x->key, key) ? 0 : 1;
}

// Linear scan that returns the first match. Keys stay unique because set_attribute adds an entry
// only after this search finds none.
LE_ATTRIBUTE* find(LE_INSTANCE* instance, const GUID* key) {
  for (int i = 0; i < ListGetCount(instance->attributes); ++i) {
    auto* a = static_cast<LE_ATTRIBUTE*>(ListGet(instance->attributes, i));
    if (a != nullptr && CO_guid_equal(&a->key, key)) return a;
  }
  return nullptr;
}

int set_attribute(LE_INSTANCE* instance, const GUID* key, void* value, int is_list) {
  if (instance == nullptr || instance->attributes == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  if (key == nullptr) return LE_FAIL(LE_INVALID_VALUE, "key != NULL");
  LE_ATTRIBUTE* a = find(instance, key);
  if (a == nullptr) {
    a = static_cast<LE_ATTRIBUTE*>(std::calloc(1, sizeof(LE_ATTRIBUTE)));
    if (a == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(LE_ATTRIBUTE)");
    a->key = *key;
    a->value = value;
    a->is_list = is_list;
    // A nonzero ListAdd result is accepted when the attribute did land at the end of the list;
    // freeing it then would leave a dangling element.
    if (ListAdd(instance->attributes, a) != 0 && ListGet(instance->attributes, instance->attributes->count - 1) != a) {
      std::free(a);
      return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(attributes)");
    }
    return 0;
  }
  if (a->is_list) {
    // An owned list is replaced only by another list.
    if (!is_list) return LE_FAIL(-1, "attribute holds no list");
    // Setting the same list again must not delete it, or the attribute would keep a freed pointer.
    if (a->value != value) ListDelete(static_cast<List*>(a->value));
    a->value = value;
    return 0;
  }
  a->value = value;
  return 0;
}

// Frees the buffer by the rule its ownership value selects; an attached buffer is left to its
// owner. The fields are not cleared, so the caller must reinitialise or free the blob straight
// afterwards.
void blob_release(LE_BLOB* blob) {
  if (blob->blob.blob_buffer == nullptr) return;
  if (blob->ownership == LE_BLOB_OWNS)
    std::free(blob->blob.blob_buffer);
  else if (blob->ownership == LE_BLOB_TZE_OWNS)
    TZ_blob_free(&blob->blob);
}

}  // namespace

extern "C" {

List* le_attribute_list_new(void) { return ListBasicNew(free_attribute, compare_attribute); }

int LE_set_instance_attr(LE_INSTANCE* instance, const GUID* key, void* value) {
  return set_attribute(instance, key, value, 0);
}

// Under a new key the instance takes over the list and deletes it when the attribute is freed or
// given another list. If the call fails, the list still belongs to the caller.
int LE_set_instance_attr_list(LE_INSTANCE* instance, const GUID* key, List* list) {
  return set_attribute(instance, key, list, 1);
}

// The result separates a missing key (-1) from a stored null (0 with a null value). Errors are
// returned as plain codes without LE_FAIL, so probing for an optional attribute is not treated as
// a failure. The value stays owned as before; the caller gets only the pointer.
int LE_get_instance_attr(LE_INSTANCE* instance, const GUID* key, void** value) {
  if (instance == nullptr || key == nullptr) return LE_INVALID_VALUE;
  if (value == nullptr) return LE_INVALID_POINTER;
  LE_ATTRIBUTE* a = instance->attributes != nullptr ? find(instance, key) : nullptr;
  *value = a != nullptr ? a->value : nullptr;
  return a != nullptr ? 0 : -1;
}

// The library property is required and its absence ends the call, while the class property is
// optional. The caller owns the object returned in out.
int LE_instantiate_object(int count, LE_PROPERTY** properties, const char* library_property, const char* class_property,
                          const GUID* iid, void** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  *out = nullptr;
  char library[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, library_property, library) != 0)
    return LE_FAIL_INFO(-1, "_LE_get_single_property(library)", library_property);
  GUID clsid{};
  LE_get_guid_property(count, properties, class_property, &clsid);  // missing: recorded, the zero id is used
  int rc = CO_create_instance_from_lib(library, &clsid, iid, out);
  if (rc != 0) return LE_FAIL_CALL(rc, "CO_create_instance_from_lib(library, clsid, iid, out)");
  return 0;
}

int LE_create_instance_from_lib(const char* library, const GUID* clsid, const GUID* iid, void** out) {
  return CO_create_instance_from_lib(library, clsid, iid, out);
}

// The error code is dropped, so a null result is the only sign of failure.
IRow* NewRow(void) {
  GUID none{};
  void* row = nullptr;
  if (CO_create_instance_from_lib("placecore", &none, &IID_IRow, &row) != 0) return nullptr;
  return static_cast<IRow*>(row);
}

// A missing instance, attribute or interface is not an error: the result is 0 and the outputs stay
// null, so callers must test the pointers. Any pointer returned carries a reference the caller
// must release.
int LE_instance_get_step_progressor(LE_INSTANCE* instance, ITrackCancel** tracker, IStepProgressor** progressor) {
  if (progressor == nullptr) return LE_FAIL(LE_INVALID_POINTER, "progressor != NULL");
  *progressor = nullptr;
  if (tracker != nullptr) *tracker = nullptr;
  void* value = nullptr;
  if (instance == nullptr || LE_get_instance_attr(instance, &LE_ENV_CANCEL_TRACKER, &value) != 0 || value == nullptr)
    return 0;
  // Borrowed from the attribute, so it is not released here; only references gained by the calls
  // below are.
  auto* host = static_cast<IUnknown*>(value);
  ITrackCancel* cancel = nullptr;
  if (IUnknown_query_interface(host, &IID_ITrackCancel, reinterpret_cast<void**>(&cancel)) != 0 || cancel == nullptr)
    return 0;
  IUnknown* object = nullptr;
  if (ITrackCancel_get_progressor(cancel, &object) == 0 && object != nullptr) {
    IUnknown_query_interface(object, &IID_IStepProgressor, reinterpret_cast<void**>(progressor));
    // Drops the reference from get_progressor; the step progressor holds its own from the
    // interface query.
    IUnknown_release(object);
  }
  // The reference to the cancel object passes to the caller if a tracker was asked for, otherwise
  // it is given back here.
  if (tracker != nullptr)
    *tracker = cancel;
  else
    ITrackCancel_release(cancel);
  return 0;
}

int LE_IStepProgressor_put_message(IStepProgressor*, const char*) { return 0; }

int LE_evaluator_create(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, IExprEval** evaluator) {
  if (evaluator == nullptr) return LE_FAIL(LE_INVALID_POINTER, "evaluator != NULL");
  *evaluator = nullptr;
  (void)instance;
  GUID clsid{};
  CO_convert_string_to_guid("{70BB164D-BE6D-4956-B01B-8AD4C27BADFE}", &clsid);
  int rc = LE_create_instance_from_lib("addrfind", &clsid, &IID_IExprEval, reinterpret_cast<void**>(evaluator));
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_create_instance_from_lib(\"addrfind\", CLSID_ExprEval, IID_IExprEval)");
  // If this fails, the evaluator pointer stays set, so the caller still has to hand it to
  // LE_evaluator_free.
  rc = IExprEval_init(*evaluator, count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "IExprEval_init(evaluator, count, properties)");
  return 0;
}

int LE_evaluator_evaluate_expr(IExprEval* evaluator, const char* expression, TZ_COLUMN_DEF* definition, void** value) {
  return IExprEval_evaluate(evaluator, expression, definition, value);
}

void LE_evaluator_free(IExprEval* evaluator) {
  if (evaluator != nullptr) IExprEval_release(evaluator);
}

// ---- Blobs ----

int LE_blob_create(LE_BLOB** blob) {
  // The zeroed struct has a null buffer, so a new blob can be reset, sized, attached or freed
  // without LE_blob_init.
  if (blob == nullptr) return LE_FAIL(LE_INVALID_POINTER, "blob != NULL");
  *blob = static_cast<LE_BLOB*>(std::calloc(1, sizeof(LE_BLOB)));
  if (*blob == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(LE_BLOB)");
  return 0;
}

void LE_blob_free(LE_BLOB* blob) {
  if (blob == nullptr) return;
  blob_release(blob);
  std::free(blob);
}

// Release comes first because it needs the old ownership and buffer, which the init overwrites.
int LE_blob_reset(LE_BLOB* blob, int32_t ownership) {
  blob_release(blob);
  LE_blob_init(blob, ownership);
  return 0;
}

// Overwrites the fields without freeing anything, so it suits a blob with unset fields, such as
// one on the stack; use LE_blob_reset on one that may own a buffer.
LE_BLOB* LE_blob_init(LE_BLOB* blob, int32_t ownership) {
  blob->ownership = ownership;
  blob->blob.blob_length = 0;
  blob->blob.blob_buffer = nullptr;
  return blob;
}

// Old contents are dropped, not copied, even when the size is then refused, and the new bytes are
// uninitialised.
int LE_blob_set_size(LE_BLOB* blob, int32_t size) {
  LE_blob_reset(blob, LE_BLOB_OWNS);
  if (size < 0) return LE_FAIL(LE_INVALID_VALUE, "size >= 0");
  // Size 0 still allocates one byte, so the buffer is non-null and a null from malloc can only
  // mean failure.
  blob->blob.blob_buffer = static_cast<char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (blob->blob.blob_buffer == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "malloc(size)");
  blob->blob.blob_length = size;
  return 0;
}

int LE_blob_get_size(LE_BLOB* blob, int32_t* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "size != NULL");
  *size = blob->blob.blob_length;
  return 0;
}

// The pointer is borrowed and stops being valid once the blob releases that buffer.
int LE_blob_get_memory(LE_BLOB* blob, void** memory) {
  if (memory == nullptr) return LE_FAIL(LE_INVALID_POINTER, "memory != NULL");
  *memory = blob->blob.blob_buffer;
  return 0;
}

// The blob borrows the memory and will not free it, so it must outlive its use here. Attaching a
// blob's own buffer therefore hands the duty of freeing it to the caller.
int LE_blob_attach_mem(LE_BLOB* blob, int32_t size, void* memory) {
  // Attaching the blob's own bytes to itself must not free them first.
  if (memory != nullptr && memory == blob->blob.blob_buffer) blob->blob.blob_buffer = nullptr;
  LE_blob_reset(blob, LE_BLOB_ATTACHED);
  blob->blob.blob_length = size;
  blob->blob.blob_buffer = static_cast<char*>(memory);
  return 0;
}

int LE_blob_attach_TZE_blob(LE_BLOB* blob, TZ_BLOB_INFO* record) {
  if (record == nullptr) return LE_FAIL(LE_INVALID_VALUE, "record != NULL");
  // Length and pointer are passed by value before the reset, so record may be the blob's own inner
  // record. The record itself is not kept.
  return LE_blob_attach_mem(blob, record->blob_length, record->blob_buffer);
}

// Gives access to the inner record, not a copy, so it lives as long as the blob. A buffer stored
// through it is released by the blob's current ownership value.
int LE_blob_get_TZE_blob(LE_BLOB* blob, TZ_BLOB_INFO** record) {
  if (record == nullptr) return LE_FAIL(LE_INVALID_POINTER, "record != NULL");
  *record = &blob->blob;
  return 0;
}

}  // extern "C"
