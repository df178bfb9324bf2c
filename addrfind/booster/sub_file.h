// sub_file.h: SubFile, a file inside a compound-file container (ISequentialFile, ILRUNodeClient): a byte stream whose
// content lies in the container as a chain of segments. It buffers one segment, hands full segments to its
// storage (IStorageImpl write_segment, after update_file_size) and reads them back one by one (read_segment) or,
// for a whole-file read from the start, straight into the caller's memory (read_all). Writing appends only; there
// is no seek. The index build keeps many value files open and lets an LRU reclaim their buffers (free_memory).
//
// Also here: the 32-bit size and position of any ISequentialFile, for callers that keep 32-bit sizes.
//
// Results: 0; -1 (a bad mode, read on a file open for writing or write on one open for reading, no storage, a
// segment that delivers nothing); -12; -65; -66 (a negative size or count); the storage's codes passed on.
#pragma once

#include "library/af_class_tables.h"
#include "placecore/le_memory.h"

struct SubFile {
  CO_OBJECT_HEADER header;
  const ISequentialFileVtbl* sequential_vtbl;
  const ILRUNodeClientVtbl* lru_vtbl;
  int32_t id;                  // the file's id in parent
  IStorageImpl* parent;        // one reference
  IStorageImpl* local_parent;  // the directory it was opened through by id (one reference), or null
  char* name;
  int32_t ro;
  int32_t buf_pos;  // writing: bytes in buffer; reading: bytes of the held segment consumed
  int32_t buf_max;  // reading: length of the held segment
  int32_t max_segment_size;
  FSIZE size, pos;
  char* buffer;
  int32_t is_open;
  LRUNodeEx* lru_node;  // accounts the buffer's bytes; not owned

  AF_CLASS_MEMBERS(SubFile, 2);
};

AF_CLASS_DECLARATIONS(SubFile, ISequentialFile, ILRUNodeClient)
// Binds the file to its storage and its id there (a reference taken on parent). 0.
int SubFile_set_parent(SubFile* file, IStorageImpl* parent, int32_t id);
// The directory the file was opened through, held (a reference taken) until the file closes, so that a directory
// whose last reference the caller gives up first writes its list after its files. 0.
int SubFile_set_local_parent(SubFile* file, IStorageImpl* local_parent);

// get_size / get_pos of any file as 32-bit values: -1 above 2147483647, -65 for a null out pointer.
int _ISequentialFile_get_size(ISequentialFile* file, int32_t* size);
int _ISequentialFile_get_pos(ISequentialFile* file, int32_t* pos);
