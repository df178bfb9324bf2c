// container_forwarders.h: what the storage classes share: the IStorage and IStorageImpl operations a container
// (FileStorage, TableStorage) passes straight to its file table, the tables of such a container around its own
// operations, and the class machinery of a class answering IStorage then IStorageImpl (the containers and
// SubStorage). A container source defines its own operations and then names them in AF_CONTAINER_CLASS.
#pragma once

#include "booster/file_table.h"
#include "library/af_class_tables.h"

namespace addrfind {

// The operations a container record S (with its `ftbl`, null once closed) passes to its file table; NotOpen gives
// the code a container that is not open answers.
template <class S, int (*NotOpen)()>
struct FileTableContainer {
  static S* of(IStorage* self) { return object_of<S, 0>(self); }
  static S* of(IStorageImpl* self) { return object_of<S, 1>(self); }

  static int open_file(IStorage* self, const char* name, const char* mode, ISequentialFile** file) {
    S* s = of(self);
    if (s->ftbl == nullptr) return NotOpen();
    int rc = FTbl_open_file(s->ftbl, name, mode, file);
    return rc != 0 ? LE_FAIL_CALL(rc, "FTbl_open_file(ftbl, name, mode, file)") : 0;
  }
  static int open_storage(IStorage* self, const char* name, const char* mode, IStorage** storage) {
    S* s = of(self);
    if (s->ftbl == nullptr) return NotOpen();
    int rc = FTbl_open_storage(s->ftbl, name, mode, storage);
    return rc != 0 ? LE_FAIL_CALL(rc, "FTbl_open_storage(ftbl, name, mode, storage)") : 0;
  }
  static int get_first(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_get_first(s->ftbl, type, size, name, name_size);
  }
  static int get_next(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_get_next(s->ftbl, type, size, name, name_size);
  }
  static int open_file_by_id(IStorage* self, int32_t* id, const char* mode, ISequentialFile** file) {
    S* s = of(self);
    if (s->ftbl == nullptr) return NotOpen();
    int rc = FTbl_open_file_by_id(s->ftbl, id, mode, file);
    return rc != 0 ? LE_FAIL_CALL(rc, "FTbl_open_file_by_id(ftbl, id, mode, file)") : 0;
  }

  static int open_storage_by_id(IStorageImpl* self, int32_t* id, const char* mode, IStorage** storage) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_open_storage_by_id(s->ftbl, id, nullptr, mode, storage);
  }
  static int describe(IStorageImpl* self, int32_t id, int32_t* type, char* name, int name_size) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_describe_by_id(s->ftbl, id, 1, type, nullptr, name, name_size);
  }
  static int close_by_id(IStorageImpl* self, int32_t id) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_close_by_id(s->ftbl, id);
  }
  static int get_file_size(IStorageImpl* self, int32_t id, FSIZE* size) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_get_file_size(s->ftbl, id, size);
  }
  static int update_file_size(IStorageImpl* self, int32_t id, FSIZE size) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_update_file_size(s->ftbl, id, size);
  }
  static int get_max_segment_size(IStorageImpl* self, int32_t, int32_t* size) {
    S* s = of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_get_max_segment_size(s->ftbl, size);
  }
};

// What a container does itself: its opening, its segments and its header.
struct ContainerOwnOps {
  int (*init)(IStorageImpl* self, IDBEnv* environment, IStorageImpl* parent, ISequentialFile* parent_file,
              const char* name, const char* mode);
  int (*read_segment)(IStorageImpl* self, int32_t id, int32_t* length, void* buffer);
  int (*read_all)(IStorageImpl* self, int32_t id, void* buffer);
  int (*write_segment)(IStorageImpl* self, int32_t id, const void* buffer, int32_t size);
  int (*update_header)(IStorageImpl* self, const void* header, int32_t size);
  int (*get_header)(IStorageImpl* self, ISequentialFile** header);
};

// The IStorage table of container S: its file table's operations and its own close.
template <class S, int (*NotOpen)()>
constexpr IStorageVtbl container_storage_vtbl(int (*close)(IStorage* self)) {
  using F = FileTableContainer<S, NotOpen>;
  return {AF_FORWARDERS(S, IStorage, 0), F::open_file,       F::open_storage, F::get_first,
          F::get_next,                   F::open_file_by_id, close};
}

// The IStorageImpl table of container S: its own operations around its file table's.
template <class S, int (*NotOpen)()>
constexpr IStorageImplVtbl container_impl_vtbl(const ContainerOwnOps& own) {
  using F = FileTableContainer<S, NotOpen>;
  return {AF_FORWARDERS(S, IStorageImpl, 1),
          own.init,
          F::open_storage_by_id,
          F::describe,
          F::close_by_id,
          F::get_file_size,
          F::update_file_size,
          F::get_max_segment_size,
          own.read_segment,
          own.read_all,
          own.write_segment,
          own.update_header,
          own.get_header};
}

}  // namespace addrfind

// The class machinery of storage class C (members IUnknown, IStorage, IStorageImpl) with its two tables, and the
// functions the library gives every class: C_Make, QuickCreate_C_as_IStorage / _as_IStorageImpl,
// C_from_IStorage / _from_IStorageImpl, and the factory's create function.
#define AF_STORAGE_CLASS(C, storage_table, impl_table)                                                      \
  namespace {                                                                                              \
  const addrfind::ClassInterfaces<2> C##_interfaces = {{&IID_IStorage, &IID_IStorageImpl},                \
                                                       {&(storage_table), &(impl_table)}};                \
  }                                                                                                        \
  AF_CLASS_INTERFACES(C, C##_interfaces)                                                                   \
  AF_CLASS_FUNCTIONS(C, IStorage, IStorageImpl)

// A container class C: its IStorage table (its file table's operations and `close`), its IStorageImpl table (the
// operations of ContainerOwnOps, in that order, around its file table's), and the class machinery above.
#define AF_CONTAINER_CLASS(C, not_open, close, ...)                                                          \
  namespace {                                                                                                \
  constexpr IStorageVtbl C##_storage_vtbl = addrfind::container_storage_vtbl<C, not_open>(close);          \
  constexpr IStorageImplVtbl C##_impl_vtbl = addrfind::container_impl_vtbl<C, not_open>({__VA_ARGS__});    \
  }                                                                                                          \
  AF_STORAGE_CLASS(C, C##_storage_vtbl, C##_impl_vtbl)
