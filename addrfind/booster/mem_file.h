// mem_file.h: MemFile, the file class whose content is one growable block of memory (ISequentialFile,
// IRandomAccessFile, IMemFile). Storages assemble and parse their container headers in it; the address locator
// keeps rule files in it. Sizes are 32-bit: a memory file holds less than 2147483648 bytes.
//
// Results: 0, -1 (a read beyond the content, not recorded; a seek outside 0..size), -12 (the block cannot grow),
// -65 (a null pointer argument), -66 (a negative size or count). Invariant: 0 <= position <= size <= capacity.
// One thread uses a memory file at a time; close frees the block and leaves an empty file.
#pragma once

#include "library/af_class_tables.h"

struct MemFile {
  AF_CLASS_HEAD(MemFile, ISequentialFile, IRandomAccessFile, IMemFile);
  int32_t position;  // where the next read or write starts
  int32_t capacity;  // bytes allocated for buffer
  int32_t size;      // the content's length: the highest position a write reached
  char* buffer;      // owned; null before the first write or reservation and after close
};

AF_CLASS_HEAD_DECLARATIONS(MemFile, ISequentialFile, IRandomAccessFile, IMemFile)
