// container_forwarders.h: the container operations (IStorageImpl) that the file storage and the table storage pass
// straight to their file table, made for a container record type S (with its `ftbl`), the way from the interface
// to the record, and the code a container that is not open answers.
#pragma once

#include "booster/file_table.h"

namespace addrfind {

template <class S, S* (*Of)(IStorageImpl*), int (*NotOpen)()>
struct FileTableForwarders {
  static int open_storage_by_id(IStorageImpl* self, int32_t* id, const char* mode, IStorage** storage) {
    S* s = Of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_open_storage_by_id(s->ftbl, id, nullptr, mode, storage);
  }
  static int describe(IStorageImpl* self, int32_t id, int32_t* type, char* name, int name_size) {
    S* s = Of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_describe_by_id(s->ftbl, id, 1, type, nullptr, name, name_size);
  }
  static int close_by_id(IStorageImpl* self, int32_t id) {
    S* s = Of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_close_by_id(s->ftbl, id);
  }
  static int get_file_size(IStorageImpl* self, int32_t id, FSIZE* size) {
    S* s = Of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_get_file_size(s->ftbl, id, size);
  }
  static int update_file_size(IStorageImpl* self, int32_t id, FSIZE size) {
    S* s = Of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_update_file_size(s->ftbl, id, size);
  }
  static int get_max_segment_size(IStorageImpl* self, int32_t, int32_t* size) {
    S* s = Of(self);
    return s->ftbl == nullptr ? NotOpen() : FTbl_get_max_segment_size(s->ftbl, size);
  }
};

}  // namespace addrfind
