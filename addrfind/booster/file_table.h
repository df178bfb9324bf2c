// file_table.h: FTbl, the directory of a compound-file container (FileStorage keeps it with a FAT of the segments
// of its one operating-system file, TableStorage without): entries by id and by name, their sizes, kinds and open
// state, the cursor of each open entry, the free segments, and the container header (FTblHeader) it serialises
// itself to and parses itself from. Opening an entry hands out a SubFile or a SubStorage bound to the container's
// IStorageImpl, through which they read and write segments.
//
// Results: 0; -1 (id out of range, "rb" of a new entry, wrong kind or already open, a bad mode, a name over 255
// characters, a size not below 2147483647, and every inconsistency of a stored header); -4 (describe or enumerate
// past the last entry); -12; -65 (a null out pointer); -66 (a null table or id pointer, a null, absolute or
// 1024-character name, a name buffer of size 0); -113 (close of an entry not open); the three FILE_STORAGE codes.
// A stored header is outside input: every count, id, offset and size in it is checked against the header's own
// length and each other before it is used. A table belongs to one container on one thread.
#pragma once

#include <stdint.h>

#include "placecore/le_interfaces.h"
#include "placecore/le_memory.h"

enum {
  STORAGE_FID_INVALID = -2,  // an id that names no entry: opening it to write creates one
  MAX_FTBL_FILE_NAME = 255,
  FTBL_MAX_PATH = 1024,  // names this long or longer are refused at lookup
  FTBL_SEGMENT_SIZE = 16384,
  FTBL_ENTRY_FILE = 1,
  FTBL_ENTRY_STORAGE = 2,
  FILE_STORAGE_NOT_FOUND = -1192227,     // "rb" of a name that is not there
  FILE_STORAGE_WRONG_KIND = -1192228,    // the name is the other kind (file or storage)
  FILE_STORAGE_HIDDEN_ENTRY = -1192229,  // describe of a hidden entry (name begins with '.')
  FTBL_NOT_OPEN = -113,                  // close of an entry that is not open
};

typedef struct FTblItem {
  char* name;  // in the table's name pool
  int32_t size;
  int32_t is_storage;
  int32_t start_segment, end_segment;  // FAT chain, -1 without segments (always without a FAT)
  int32_t curr_seg;  // open entry: FAT index of the next segment (-1 none), or byte offset without a FAT
  int32_t is_locked;
  int32_t writes;  // opened with a writing mode (its chain is cut to what was written at close)
} FTblItem;

typedef struct FATItem {
  int32_t next_segment;
  int64_t offset;
  int32_t size;
} FATItem;

typedef struct FTblIndexEntry {
  const char* name;
  int32_t id;
} FTblIndexEntry;

typedef struct FTbl {
  int32_t version;
  FTblItem* ftbl;
  int32_t num_files;
  FATItem* FAT;
  FTblIndexEntry* ftbl_index;  // sorted by name, built at the first lookup of a read table
  int32_t index_count;
  int32_t ftbl_capacity;
  MemoryPool* mem_names;
  int32_t for_write;
  int32_t segment_size;
  int32_t num_segments;
  int32_t FAT_capacity;
  int32_t free_segments_list;
  IStorageImpl* seg_storage;  // the container; no reference held
  int32_t enum_pos;
  int32_t has_FAT;
  // The container's own step when an existing entry is opened "wb" (TableStorage deletes its rows), or null.
  int (*rewrite_entry)(IStorageImpl* container, int32_t id);
  // The most bytes the container holds for an entry (its segments, within the container), or null. An entry
  // opened "rb" whose stored size is larger is refused (-1) before anything is read or sized by it.
  int (*stored_bytes)(IStorageImpl* container, int32_t id, int64_t* bytes);
} FTbl;

int FTbl_create(FTbl** table, IStorageImpl* seg_storage, int32_t segment_size, int32_t for_write, int32_t has_FAT);
void FTbl_free(FTbl* table);
int FTbl_write_header(FTbl* table);
int FTbl_read_header(FTbl* table);
// The header when opened for writing, else nothing; -66 for a null table (not recorded).
int FTbl_sync_header(FTbl* table);

int FTbl_open_file(FTbl* table, const char* name, const char* mode, ISequentialFile** file);
int FTbl_open_storage(FTbl* table, const char* name, const char* mode, IStorage** storage);
// A negative id with a writing mode creates an entry and writes its id back. On failure *file is null.
int FTbl_open_file_by_id(FTbl* table, int32_t* id, const char* mode, ISequentialFile** file);
int FTbl_open_storage_by_id(FTbl* table, int32_t* id, const char* name, const char* mode, IStorage** storage);
int FTbl_close_by_id(FTbl* table, int32_t id);
int FTbl_get_file_size(FTbl* table, int32_t id, FSIZE* size);
int FTbl_update_file_size(FTbl* table, int32_t id, FSIZE size);
int FTbl_get_max_segment_size(FTbl* table, int32_t* size);
int FTbl_describe_by_id(FTbl* table, int32_t id, int show_hidden, int32_t* type, FSIZE* size, char* name,
                        int name_size);
int FTbl_get_first(FTbl* table, int32_t* type, FSIZE* size, char* name, int name_size);
int FTbl_get_next(FTbl* table, int32_t* type, FSIZE* size, char* name, int name_size);
// 1 when the entry exists and is open, else 0.
int FTbl_is_open(const FTbl* table, int32_t id);

// Segments of a table with a FAT (FileStorage): the segment the next write of the entry goes to (its cursor, else
// the free list's head, else a new item at the suggested offset), split to the size wanted when larger.
int FTbl_get_file_segment(FTbl* table, int32_t id, int32_t size, int64_t suggested_offset, int32_t* segment_size,
                          int64_t* segment_offset);
int FTbl_alloc_segment(FTbl* table, int32_t id, int32_t size, int64_t offset);
int FTbl_split_FATItem(FTbl* table, int32_t index, int32_t size);
int FTbl_create_new_FAT_item(FTbl* table);
