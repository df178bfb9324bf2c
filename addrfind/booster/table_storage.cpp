// table_storage.cpp: TableStorage: segments and header pieces as rows of one table through a query engine of the
// database environment, the table of a container opened to write whose rows replace the old ones at its close (one
// writer of a storage at a time), and the rows that bound each stored entry's size when it is read.
#include "booster/table_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "booster/container_forwarders.h"
#include "booster/index_encoding.h"
#include "booster/mem_file.h"
#include "placecore/le_engine.h"
#include "tableacg/db_environment.h"
#include "tze/tze_errors.h"

namespace {

enum { kWhereSize = 256, kSegmentClause = 0, kEntryClause = 1 };

TableStorage* I(IStorageImpl* self) { return addrfind::object_of<TableStorage, 1>(self); }

// The three columns of a storage table.
const TZ_COLUMN_DEF s_column_defs[3] = {{"FILEID", 2, 9, 0, 0, 3}, {"SEGID", 2, 9, 0, 0, 3}, {"DATA", 6, 0, 0, 0, 3}};
const char* const s_columns[3] = {"FILEID", "SEGID", "DATA"};
const LE_INPUT_DESC param_desc[2] = {{2, 0}, {2, 0}};

int closed() { return LE_FAIL(LE_INVALID_VALUE, "container open"); }

int where_text(char* where, int32_t id, const int32_t* segment) {
  const int n = segment != nullptr ? std::snprintf(where, kWhereSize, "FILEID = %d and SEGID = %d", id, *segment)
                                   : std::snprintf(where, kWhereSize, "FILEID = %d", id);
  return n > 0 && n < kWhereSize ? 0 : LE_FAIL(-1, "where clause below 256 characters");
}

// The table and its FILEID index. The index name takes a random part: the new table of a rewrite is renamed over
// the old one and keeps its index, so the next new table must not meet that name.
int create_table(TableStorage* s, const char* table) {
  int rc = IDBEnv_table_create(s->db_env, table, 3, s_column_defs);
  if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_table_create(db_env, table, 3, s_column_defs)");
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    char index[512];
    std::snprintf(index, sizeof index, "%s_IDX%08x", table, static_cast<unsigned>(random()));
    mangle_qualified_index_name(s->db_env, index);
    rc = IDBEnv_table_create_index(s->db_env, table, TABLESTORAGE_FILEID, index, "");
    if (rc != TZE_INDEX_EXISTS || attempt == 3) break;  // another name
  }
  return rc != 0 ? LE_FAIL_CALL(rc, "IDBEnv_table_create_index(db_env, table, FILEID, index, \"\")") : 0;
}

int prepare_table(TableStorage* s, const char* table) {
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  const bool exists = IDBEnv_table_describe(s->db_env, table, &count, &defs) == 0;
  IDBEnv_free_descriptions(s->db_env, defs);
  if (!exists) return create_table(s, table);
  if (IDBEnv_table_reset_content(s->db_env, table) == 0) return 0;
  int rc = IDBEnv_table_delete(s->db_env, table);
  if (rc != 0 && rc != TZE_TABLE_NOEXIST) return LE_FAIL_CALL(rc, "IDBEnv_table_delete(db_env, table)");
  return create_table(s, table);
}

int open_table(TableStorage* s) {
  int rc = IDBEnv_return_query_engine(s->db_env, 0, nullptr, &s->qe);
  if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_return_query_engine(db_env, 0, NULL, &qe)");
  LE_INSTANCE* instance = nullptr;
  LE_find_active_instance(&instance);
  char* tables[] = {s->work_table};
  rc = IQueryEngine_init(s->qe, instance, 1, tables, 3, const_cast<char**>(s_columns), 0, nullptr);
  if (rc == 0) {
    s->dyn_qe = addrfind::query<IDynamicQE>(s->qe, &IID_IDynamicQE);
    s->dyn_query_params[0] = &s->dyn_file_id;
    s->dyn_query_params[1] = &s->dyn_seg_id;
    if (s->dyn_qe != nullptr) {
      rc = IDynamicQE_register_clause(s->dyn_qe, "0", "FILEID = ? and SEGID = ?", 2, param_desc, s->dyn_query_params);
      if (rc == 0) rc = IDynamicQE_register_clause(s->dyn_qe, "1", "FILEID = ?", 1, param_desc, s->dyn_query_params);
    }
  }
  if (rc != 0) {
    addrfind::release(s->dyn_qe);
    addrfind::release(s->qe);
    return LE_FAIL_CALL(rc, "open the storage table's query engine");
  }
  return 0;
}

// Ends the open insert stream, if any: its rows are written.
int end_inserts(TableStorage* s) {
  if (!s->inserting) return 0;
  s->inserting = 0;
  const int rc = IQueryEngine_close(s->qe);
  return rc != 0 ? LE_FAIL_CALL(rc, "write the inserted rows") : 0;
}

// Selects the rows of an entry (all, or the one at *segment) and executes.
int select_rows(TableStorage* s, int32_t id, const int32_t* segment) {
  int rc = end_inserts(s);
  if (rc != 0) return rc;
  if (s->dyn_qe != nullptr) {
    s->dyn_file_id = id;
    if (segment != nullptr) s->dyn_seg_id = *segment;
    rc = IDynamicQE_select_by_clause_id(s->dyn_qe, segment != nullptr ? "0" : "1");
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDynamicQE_select_by_clause_id(dyn_qe, clause)");
  } else {
    char where[kWhereSize];
    rc = where_text(where, id, segment);
    if (rc == 0) rc = IQueryEngine_select(s->qe, where);
  }
  if (rc == 0) rc = IQueryEngine_execute(s->qe);
  return rc != 0 ? LE_FAIL_CALL(rc, "select the entry's rows") : 0;
}

// The SEGID and DATA of the next row; the fetch's code (LE_FINISHED after the last row) as it comes.
int next_row(TableStorage* s, int32_t* segid, const char** data, int32_t* length) {
  int rc = IQueryEngine_fetch(s->qe);
  if (rc != 0) return rc;
  void* seg = nullptr;
  void* blob = nullptr;
  rc = IQueryEngine_get_value(s->qe, TABLESTORAGE_SEGID_IND, &seg);
  if (rc == 0) rc = IQueryEngine_get_value(s->qe, TABLESTORAGE_DATA_IND, &blob);
  if (rc != 0) return LE_FAIL_CALL(rc, "the row's SEGID and DATA");
  *segid = *static_cast<int32_t*>(seg);
  void* memory = nullptr;
  LE_blob_get_size(static_cast<LE_BLOB*>(blob), length);
  LE_blob_get_memory(static_cast<LE_BLOB*>(blob), &memory);
  *data = static_cast<const char*>(memory);
  if (*length > 0 && *data == nullptr) return LE_FAIL(-1, "DATA holds its bytes");
  return 0;
}

int read_segment(TableStorage* s, int32_t id, bool all, int32_t* length, char* buffer) {
  if (s->ftbl == nullptr) return closed();
  FSIZE size = 0;
  int rc = FTbl_get_file_size(s->ftbl, id, &size);
  if (rc != 0) return rc;
  if (size == 0) return 0;
  FTblItem& e = s->ftbl->ftbl[id];
  const int32_t cursor = e.curr_seg;
  rc = select_rows(s, id, all ? nullptr : &cursor);
  int rows = 0;
  std::vector<std::pair<int32_t, int32_t>> pieces;
  while (rc == 0) {
    int32_t segid = 0, n = 0;
    const char* data = nullptr;
    rc = next_row(s, &segid, &data, &n);
    if (rc != 0) break;
    // Rows are outside input: each lands within the entry and the caller's buffer, or the read fails.
    if (n < 0 || n > s->ftbl->segment_size)
      rc = LE_FAIL(-1, "row within the segment size");
    else if (segid < 0 || static_cast<int64_t>(segid) + n > size)
      rc = LE_FAIL(-1, "row within the entry's size");
    else if (!all && rows > 0)
      rc = LE_FAIL(-1, "one row for one segment");
    else if (!all && segid != cursor)
      rc = LE_FAIL(-1, "row at the cursor");
    if (rc != 0) break;
    ++rows;
    std::memcpy(buffer + (all ? segid : 0), data, static_cast<size_t>(n));
    if (all) pieces.emplace_back(segid, n);
    if (!all) *length = n;
  }
  const int closed_rc = IQueryEngine_close(s->qe);
  if (rc == LE_FINISHED) rc = rows > 0 ? 0 : LE_FINISHED;
  if (rc == 0 && closed_rc != 0) rc = closed_rc;
  if (rc == 0 && !all) e.curr_seg = cursor + *length;
  if (rc == 0 && all) {
    // The rows must cover the entry exactly once.
    std::sort(pieces.begin(), pieces.end());
    int64_t covered = 0;
    for (const auto& [at, n] : pieces) {
      if (at != covered) return LE_FAIL(-1, "rows cover the entry");
      covered += n;
    }
    if (covered != size) return LE_FAIL(-1, "rows cover the entry");
  }
  return rc;
}

// One row (id, *offset, bytes); the offset moves past it. The rows of a container go through one insert stream
// that stays open from row to row (the client copies each row as it is executed): setting up an insert per row
// costs the session far more than the row. A read, a delete or the container's close ends it first, and its end
// reports a row the database refused.
int insert_segment(TableStorage* s, int32_t id, int32_t* offset, const void* bytes, int32_t length) {
  int rc = 0;
  if (!s->inserting) {
    rc = IQueryEngine_insert(s->qe);
    if (rc == 0) s->inserting = 1;
  }
  if (rc == 0) rc = LE_blob_attach_mem(s->blob, length, const_cast<void*>(bytes));
  if (rc == 0) rc = IQueryEngine_set_value(s->qe, TABLESTORAGE_FILEID_IND, &id);
  if (rc == 0) rc = IQueryEngine_set_value(s->qe, TABLESTORAGE_SEGID_IND, offset);
  if (rc == 0) rc = IQueryEngine_set_value(s->qe, TABLESTORAGE_DATA_IND, s->blob);
  if (rc == 0) rc = IQueryEngine_execute(s->qe);
  LE_blob_attach_mem(s->blob, 0, nullptr);  // the caller's bytes are not kept
  if (rc != 0) {
    end_inserts(s);
    return LE_FAIL_CALL(rc, "insert a segment row");
  }
  *offset += length;
  return 0;
}

int delete_file_segments_by_id(TableStorage* s, int32_t id) {
  int written = end_inserts(s);
  if (written != 0) return written;
  IDeleteRecords* deleter = addrfind::query<IDeleteRecords>(s->qe, &IID_IDeleteRecords);
  if (deleter == nullptr) return LE_FAIL(-1, "IDeleteRecords of the query engine");
  char where[kWhereSize];
  int rc = where_text(where, id, nullptr);
  if (rc == 0) rc = IDeleteRecords_delete_records(deleter, where);
  addrfind::release(deleter);
  return rc == TZE_NO_DELETE ? 0 : rc;  // an entry without rows
}

int rewrite_entry(IStorageImpl* container, int32_t id) { return delete_file_segments_by_id(I(container), id); }

// The new rows take the old ones' place: in one statement through our own environment, else (an environment of
// another class) the old table dropped and the new one renamed.
int replace_table(TableStorage* s) {
  int rc = TzeDBEnv_replace_table_rows(s->db_env, s->name, s->work_table);
  if (rc != LE_NOT_IMPLEMENTED) return rc;
  rc = IDBEnv_table_delete(s->db_env, s->name);
  if (rc == TZE_TABLE_NOEXIST) rc = 0;
  return rc == 0 ? IDBEnv_table_rename(s->db_env, s->work_table, s->name) : rc;
}

// Ends the container; with keep, a container opened to write gets its header and its rows replace the storage's.
// Without keep (or when anything before failed) the new table goes and the storage stays as it was. The build lock
// is released last either way.
int close_storage(TableStorage* s, bool keep) {
  if (s->ftbl == nullptr && s->db_env == nullptr) return closed();
  int rc = 0;
  const bool wrote = s->ftbl != nullptr && s->ftbl->for_write;
  if (s->ftbl != nullptr) {
    if (keep) rc = FTbl_sync_header(s->ftbl);
    FTbl_free(s->ftbl);
    s->ftbl = nullptr;
  }
  if (s->qe != nullptr) {
    const int closed_rc = IQueryEngine_close(s->qe);  // writes the rows of an open insert stream
    if (rc == 0 && keep) rc = closed_rc;
  }
  s->inserting = 0;
  addrfind::release(s->dyn_qe);
  addrfind::release(s->qe);
  LE_blob_free(s->blob);
  s->blob = nullptr;
  std::free(s->rows);
  s->rows = nullptr;
  if (wrote && s->db_env != nullptr && s->work_table != nullptr && s->name != nullptr) {
    bool replaced = false;
    if (keep && rc == 0) {
      rc = replace_table(s);
      if (rc != 0) rc = LE_FAIL_INFO(rc, "the new table's rows replace the storage's", s->name);
      replaced = rc == 0;
    }
    if (!replaced) IDBEnv_table_delete(s->db_env, s->work_table);
  }
  if (s->locked) {
    TzeDBEnv_lock_storage(s->db_env, s->name, 0);
    s->locked = 0;
  }
  addrfind::release(s->db_env);
  std::free(s->name);
  std::free(s->work_table);
  s->name = s->work_table = nullptr;
  return rc;
}

// The rows of each entry of a container read: an entry's stored size is at most what its rows can hold.
int count_rows(TableStorage* s) {
  s->rows = static_cast<int32_t*>(std::calloc(static_cast<size_t>(s->ftbl->num_files) + 1, sizeof(int32_t)));
  if (s->rows == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(rows)");
  IQueryEngine* ids = nullptr;
  int rc = IDBEnv_return_query_engine(s->db_env, 0, nullptr, &ids);
  LE_INSTANCE* instance = nullptr;
  LE_find_active_instance(&instance);
  char* tables[] = {s->work_table};
  char* columns[] = {const_cast<char*>(TABLESTORAGE_FILEID)};
  if (rc == 0) rc = IQueryEngine_init(ids, instance, 1, tables, 1, columns, 0, nullptr);
  if (rc == 0) rc = IQueryEngine_select(ids, "FILEID >= 0");
  if (rc == 0) rc = IQueryEngine_execute(ids);
  while (rc == 0 && (rc = IQueryEngine_fetch(ids)) == 0) {
    void* value = nullptr;
    rc = IQueryEngine_get_value(ids, TABLESTORAGE_FILEID_IND, &value);
    const int32_t id = rc == 0 && value != nullptr ? *static_cast<int32_t*>(value) : -1;
    if (id >= 0 && id < s->ftbl->num_files) ++s->rows[id];
  }
  if (ids != nullptr) IQueryEngine_close(ids);
  addrfind::release(ids);
  return rc == LE_FINISHED ? 0 : LE_FAIL_CALL(rc, "count the rows of each entry");
}

int stored_bytes(IStorageImpl* container, int32_t id, int64_t* bytes) {
  TableStorage* s = I(container);
  if (s->rows == nullptr || id < 0 || id >= s->ftbl->num_files) return LE_FAIL(-1, "rows counted for the entry");
  *bytes = static_cast<int64_t>(s->rows[id]) * s->ftbl->segment_size;
  return 0;
}

int st_close(IStorage* self) { return close_storage(addrfind::object_of<TableStorage, 0>(self), true); }

int im_init(IStorageImpl* self, IDBEnv* environment, IStorageImpl* parent, ISequentialFile* parent_file,
            const char* name, const char* mode) {
  TableStorage* s = I(self);
  if (parent != nullptr || parent_file != nullptr) return LE_FAIL(LE_INVALID_VALUE, "parent == NULL");
  if (environment == nullptr || name == nullptr || name[0] == 0)
    return LE_FAIL(LE_INVALID_VALUE, "environment && name");
  if (s->ftbl != nullptr || s->db_env != nullptr) return LE_FAIL(-1, "container not open yet");
  s->name = strdup(name);
  if (s->name == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(name)");
  IDBEnv_add_ref(environment);
  s->db_env = environment;
  const bool write = mode != nullptr && std::strcmp(mode, "wb") == 0;
  if (!write && (mode == nullptr || std::strcmp(mode, "rb") != 0)) return LE_FAIL(-1, "mode is rb or wb");
  s->work_table = strdup(write ? (std::string(name) + TABLE_STORAGE_NEW_SUFFIX).c_str() : name);
  if (s->work_table == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(work_table)");
  int rc = 0;
  if (write) {
    // One writer of a storage at a time: a second waits here for the first to finish, then looks at the new table
    // afresh (the first renamed it away, or left it behind when it failed or was killed: it is emptied).
    rc = TzeDBEnv_lock_storage(environment, s->name, 1);
    if (rc == LE_NOT_IMPLEMENTED) {
      rc = 0;
    } else if (rc != 0) {
      return LE_FAIL_CALL(rc, "TzeDBEnv_lock_storage(environment, name, 1)");
    } else {
      s->locked = 1;
    }
    if ((rc = prepare_table(s, s->work_table)) != 0) return rc;
  }
  rc = open_table(s);
  if (rc == 0) rc = LE_blob_create(&s->blob);
  if (rc == 0) rc = FTbl_create(&s->ftbl, self, FTBL_SEGMENT_SIZE, write ? 1 : 0, 0);
  if (rc != 0) return LE_FAIL_CALL(rc, "the container's engine, blob and file table");
  s->ftbl->rewrite_entry = rewrite_entry;
  if (!write) {
    rc = FTbl_read_header(s->ftbl);
    if (rc != 0) return LE_FAIL_CALL(rc, "FTbl_read_header(ftbl)");
    if ((rc = count_rows(s)) != 0) return rc;
    s->ftbl->stored_bytes = stored_bytes;
  }
  return 0;
}

int im_read_segment(IStorageImpl* self, int32_t id, int32_t* length, void* buffer) {
  if (length == nullptr || buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "length && buffer");
  return read_segment(I(self), id, false, length, static_cast<char*>(buffer));
}
int im_read_all(IStorageImpl* self, int32_t id, void* buffer) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "buffer != NULL");
  int32_t length = 0;
  return read_segment(I(self), id, true, &length, static_cast<char*>(buffer));
}
int im_write_segment(IStorageImpl* self, int32_t id, const void* buffer, int32_t size) {
  TableStorage* s = I(self);
  if (s->ftbl == nullptr) return closed();
  FSIZE entry = 0;
  int rc = FTbl_get_file_size(s->ftbl, id, &entry);
  if (rc != 0) return rc;
  return insert_segment(s, id, &s->ftbl->ftbl[id].curr_seg, buffer, size);
}
int im_update_header(IStorageImpl* self, const void* header, int32_t size) {
  TableStorage* s = I(self);
  if (s->qe == nullptr) return closed();
  const char* bytes = static_cast<const char*>(header);
  for (int32_t offset = 0; offset < size;) {
    const int32_t piece = size - offset < FTBL_SEGMENT_SIZE ? size - offset : FTBL_SEGMENT_SIZE;
    const int32_t at = offset;
    int rc = insert_segment(s, TABLE_STORAGE_HEADER_FID, &offset, bytes + at, piece);
    if (rc != 0) return rc;
  }
  return 0;
}
int im_get_header(IStorageImpl* self, ISequentialFile** header) {
  if (header == nullptr) return LE_FAIL(LE_INVALID_POINTER, "header != NULL");
  *header = nullptr;
  TableStorage* s = I(self);
  if (s->qe == nullptr) return closed();
  ISequentialFile* mem = nullptr;
  int rc = QuickCreate_MemFile_as_ISequentialFile(&mem);
  if (rc != 0) return LE_FAIL_CALL(rc, "QuickCreate_MemFile_as_ISequentialFile(&header)");
  for (int32_t offset = 0; rc == 0;) {
    const int32_t at = offset;
    rc = select_rows(s, TABLE_STORAGE_HEADER_FID, &at);
    int rows = 0;
    while (rc == 0) {
      int32_t segid = 0, n = 0;
      const char* data = nullptr;
      rc = next_row(s, &segid, &data, &n);
      if (rc == 0 && (rows > 0 || segid != offset || n < 0 || n > FTBL_SEGMENT_SIZE))
        rc = LE_FAIL(-1, "one header row at its offset");
      if (rc == 0) rc = ISequentialFile_write(mem, data, n, 1);
      if (rc == 0) {
        ++rows;
        offset += n;
      }
    }
    const int closed_rc = IQueryEngine_close(s->qe);
    if (rc == LE_FINISHED) rc = closed_rc;
    if (rc != 0) break;
    if (rows == 0 || offset == at) break;  // no further row: the header is complete
  }
  if (rc != 0) {
    addrfind::release(mem);
    return LE_FAIL_CALL(rc, "read the header rows");
  }
  *header = mem;
  return 0;
}

}  // namespace

AF_CONTAINER_CLASS(TableStorage, closed, st_close, im_init, im_read_segment, im_read_all, im_write_segment,
                   im_update_header, im_get_header)

// Released without a close: a container opened to write is dropped, the storage's table stays as it was.
int TableStorage::done(void* object) {
  auto* s = static_cast<TableStorage*>(object);
  if (s->ftbl != nullptr || s->db_env != nullptr) close_storage(s, false);
  return 0;
}
