// sub_storage.h: SubStorage, a directory inside a compound-file container (IStorage, IStorageImpl): one file of the
// container that holds only the directory's list of entries (name, container file id), in the form
// SubStorageFileList (count, then each name with its NUL and its id, little-endian). The directory gives its files
// names and local ids; their bytes are ordinary container files. Index parts and the locator's rule files live in
// such directories.
//
// A directory opened "rb" reads its list once and only opens what it lists (by name through a byte-wise sorted
// index when it has two entries or more); one opened "wb" starts empty, adds entries as files are opened, and
// writes its list at close. Results: 0; -1 (a local id without entry, an entry to create in a directory opened for
// reading, a file that is no SubFile, update_header / get_header); -4 (no further entry); -12; -65; -66; the
// container's codes.
#pragma once

#include "booster/file_table.h"
#include "library/af_class_tables.h"

typedef struct FileItem {
  char* name;  // in file_name_mem
  int32_t parent_fileid;
} FileItem;

struct SubStorage {
  CO_OBJECT_HEADER header;
  const IStorageVtbl* storage_vtbl;
  const IStorageImplVtbl* impl_vtbl;
  IStorageImpl* parent;      // the container (one reference)
  IStorage* parent_storage;  // the same container as IStorage (one reference)
  ISequentialFile* file;     // the directory's own file (one reference)
  List* file_list;           // FileItem*, position = local id; null once closed
  int32_t ro;
  FTblIndexEntry* ftbl_index;  // read-only directory: {name, local id} sorted byte-wise, built at the first lookup
  int32_t index_count;
  MemoryPool* file_name_mem;
  MemoryArray* file_list_mem;
  char* last_name;  // greatest name added (writable directory)
  int32_t initialised;

  AF_CLASS_MEMBERS(SubStorage, 2);
};

AF_CLASS_DECLARATIONS(SubStorage, IStorage, IStorageImpl)
