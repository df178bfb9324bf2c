// file_storage.h: FileStorage, the compound-file container kept in one operating-system file (IStorage,
// IStorageImpl): the container header cut into 4096-byte chunks chained by the int64 after each (the first at
// offset 0), and data segments placed at the end of the file as they are first allocated, found through the FAT of
// the file table. The file is reached through a PlainFile.
//
// A container opened "wb" is written into a new file beside the one named (name + ".new-" + six unique characters,
// mode 0600) and replaces it only when an explicit IStorage close has written the header: a build that fails, is
// abandoned (released without close) or is killed leaves the previous file as it was. The build holds an exclusive
// lock on its new file while it lives; the next "wb" of the container removes the new files no build holds (those
// of killed builds), and nothing else. "rb" opens the named file read-only, and an entry is opened for reading only
// when its chain lies within the file and holds its stored size.
// The name is a path used as given: this class is made by code that chooses its path, never from a locator's
// properties.
//
// Results: 0; -1 (a bad mode, an id that is no entry, a write larger than the segment size, a read of a non-empty
// entry that finds no data, a chain or chunk outside the file, an entry claiming more than its chain holds); -65;
// -66 (a parent or parent file at init, no name); the file table's and the PlainFile's codes.
#pragma once

#include "booster/file_table.h"
#include "library/af_class_tables.h"

enum { HEADER_SEGMENT_SIZE = 4096 };

struct FileStorage {
  CO_OBJECT_HEADER header;
  const IStorageVtbl* storage_vtbl;
  const IStorageImplVtbl* impl_vtbl;
  ISequentialFile* parent;        // the PlainFile (one reference)
  IRandomAccessFile* parent_raf;  // the same (one reference)
  FTbl* ftbl;
  char* path;       // the container's file
  char* temp_path;  // "wb": the new file, renamed over path by a successful close
  int32_t lock_fd;     // "wb": the new file opened once more, holding the build's lock on it
  int32_t holds_lock;  // lock_fd is open

  AF_CLASS_MEMBERS(FileStorage, 2);
};

AF_CLASS_DECLARATIONS(FileStorage, IStorage, IStorageImpl)
