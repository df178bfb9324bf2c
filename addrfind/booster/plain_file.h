// plain_file.h: PlainFile, the file class over an operating-system file (ISequentialFile, IRandomAccessFile)
// through the engine's 64-bit file calls; the file storage keeps a whole container in one. No buffer of its own:
// transfers go straight to the C library's stream.
//
// Results: 0; -1 (no open file for read, write or seek; the C library failed or moved fewer items than asked; a
// position beyond 2147483647 from get_pos); -65 (a null pointer argument).
#pragma once

#include "library/af_class_tables.h"
#include "placecore/le_files.h"

enum { PLAIN_FILE_NAME_SIZE = 1024 };

struct PlainFile {
  CO_OBJECT_HEADER header;
  const ISequentialFileVtbl* sequential_vtbl;
  const IRandomAccessFileVtbl* random_vtbl;
  LE_FILE* handle;                  // null while no file is open
  char name[PLAIN_FILE_NAME_SIZE];  // the name given to init, cut to 1023 characters

  AF_CLASS_MEMBERS(PlainFile, 2);
};

AF_CLASS_DECLARATIONS(PlainFile, ISequentialFile, IRandomAccessFile)
// Flushes the C library's buffer and has the system write the file to disk (for a container about to replace
// another). 0, -1.
int PlainFile_sync(PlainFile* file);
