// describe_cache.cpp: the connection's describe cache: slots keyed by the registration id of a select's first
// table, entries filled from the table's registered columns or described by the server (joins), the removal
// of a table's entries and the statistics report at close.
// Texts sent to the server name every table and qualified column in its quoted form; items without a table
// part are the caller's select text, which the query sends as it stands anyway.
#include "core/describe_cache.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/column_describe.h"
#include "describe_internal.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;
using db::RegisteredColumns;

// ---- Entries ----

void reset_indexes(_DB_DescribeEntry* e) {
  e->rowid_index = -1;
  e->shape_index = -1;
  e->raster_index = -1;
  e->unregistered_index = -1;
}

// Frees what the entry owns and clears it; its place in the chain stays.
void clear_entry(_DB_DescribeEntry* e) {
  for (int i = 0; e->items != nullptr && i < e->item_count; ++i) std::free(e->items[i]);
  std::free(e->items);
  std::free(e->table_ids);
  std::free(e->columns);
  std::free(e->buffer_lengths);
  std::free(e->c_types);
  std::free(e->xml_indexes);
  _DB_DescribeEntry* next = e->next;
  std::memset(e, 0, sizeof *e);
  e->next = next;
  reset_indexes(e);
}

int chain_length(const _DB_DescribeSlot& slot) {
  int n = 0;
  for (const _DB_DescribeEntry* e = slot.first; e != nullptr; e = e->next) ++n;
  return n;
}

// Frees every entry after the first and clears the first: the slot is free again.
void empty_slot(_DB_DescribeSlot* slot) {
  if (slot->first != nullptr) {
    _DB_DescribeEntry* e = slot->first->next;
    while (e != nullptr) {
      _DB_DescribeEntry* next = e->next;
      clear_entry(e);
      std::free(e);
      e = next;
    }
    slot->first->next = nullptr;
    clear_entry(slot->first);
  }
  slot->registration_id = 0;
  slot->hits = 0;
  slot->statements = 0;
}

// Adds `n` slots, each with its zeroed first entry. false when memory runs out (the cache is unchanged).
bool grow_slots(_DB_DescribeCache* c, int n) {
  auto* slots = static_cast<_DB_DescribeSlot*>(std::realloc(c->slots, sizeof(_DB_DescribeSlot) * size_t(c->capacity + n)));
  if (slots == nullptr) return false;
  c->slots = slots;
  for (int i = 0; i < n; ++i) {
    _DB_DescribeSlot& s = slots[c->capacity + i];
    std::memset(&s, 0, sizeof s);
    s.first = static_cast<_DB_DescribeEntry*>(std::calloc(1, sizeof(_DB_DescribeEntry)));
    if (s.first == nullptr) {
      for (int k = 0; k < i; ++k) std::free(slots[c->capacity + k].first);
      return false;
    }
    reset_indexes(s.first);
  }
  c->capacity += n;
  return true;
}

// ---- Select descriptions ----

int table_count(const _TZ_QueryInfo* q) { return q->construct != nullptr ? q->construct->table_count : 0; }
const char16_t* table_at(const _TZ_QueryInfo* q, int i) { return q->construct->tables[i]; }
const char16_t* where_of(const _TZ_QueryInfo* q) { return q->construct != nullptr ? q->construct->where : nullptr; }
bool has_text(const char16_t* s) { return s != nullptr && s[0] != 0; }

// A select-all: exactly one item, holding a '*' that stands alone or right after a '.'.
bool is_select_all(const _TZ_QueryInfo* q) {
  if (q->column_count != 1 || q->columns[0] == nullptr) return false;
  const char16_t* item = q->columns[0];
  const char16_t* star = TZS_wstrchr(item, u'*');
  if (star == nullptr) return false;
  return TZS_wstrlen(item) == 1 || (star > item && star[-1] == u'.');
}

// Whether the where clause names the table's registered shape column followed by '.'. The fill and the
// match read it the same way, so a select served once is served again.
bool shape_aliased(_DB_InstanceRecord* conn, const RegisteredColumns& cols, const char16_t* where) {
  const char16_t* shape = cols.shape_column();
  return shape != nullptr && db_check_for_aliased_feature_columns(conn, shape, where) != nullptr;
}

// Copies the select's items into the entry; with `mark` also the function and same-item flags.
bool copy_items(_DB_DescribeEntry* e, const _TZ_QueryInfo* q, bool mark) {
  int n = q->column_count > 0 ? q->column_count : 0;
  if (n == 0) return true;
  e->items = static_cast<char16_t**>(std::calloc(size_t(n), sizeof(char16_t*)));
  if (e->items == nullptr) return false;
  e->item_count = n;
  for (int i = 0; i < n; ++i) {
    e->items[i] = TZS_wstrdup(q->columns[i] != nullptr ? q->columns[i] : u"");
    if (e->items[i] == nullptr) return false;
  }
  if (!mark) return true;
  for (int i = 0; i < n; ++i) {
    if (TZS_wstrchr(e->items[i], u'(') != nullptr && TZS_wstrchr(e->items[i], u')') != nullptr)
      e->flags |= DB_DESC_FUNCTION;
    for (int k = i + 1; k < n; ++k)
      if (db_compare_names(nullptr, e->items[i], e->items[k]) == 0) e->flags |= DB_DESC_SAME_ITEMS;
  }
  return true;
}

bool copy_ids(_DB_DescribeEntry* e, const int* ids, int n) {
  e->table_ids = static_cast<int*>(std::malloc(sizeof(int) * size_t(n)));
  if (e->table_ids == nullptr) return false;
  std::memcpy(e->table_ids, ids, sizeof(int) * size_t(n));
  e->table_count = n;
  return true;
}

// ---- Filling an entry from the registered columns ----

// The columns of a one-table entry while they are built.
struct Columns {
  std::vector<_DB_ColumnDefinition> defs;
  std::vector<int> lengths;
  std::vector<int> c_types;
  std::vector<int> xml;
};

// Appends one registered column and notes its role. -1 when its type has no fetch form here (the server
// then describes the select).
int add_registered(_DB_DescribeEntry* e, Columns* cols, const _TZ_RegisteredColumn& rc) {
  int length = 0, c_type = 0;
  if (db_map_dbtype_and_dbsize(rc.column_type, rc.column_size, &length, &c_type) != 0) return TZE_FAILURE;
  _DB_ColumnDefinition d{};
  TZS_wstrlcpy(d.name, rc.column_name);
  d.type = rc.column_type;
  d.size = rc.column_size;
  d.digits = int16_t(rc.decimal_digits);
  d.nulls = (rc.object_flags & 0x4) != 0 ? 1 : 0;
  d.rowid_type = (rc.object_flags & 0x1) == 0 ? 3 : ((rc.object_flags & 0x2) != 0 ? 1 : 2);
  const int index = int(cols->defs.size());
  if (rc.column_type == 8) e->shape_index = index;
  if (rc.column_type == 9) e->raster_index = index;
  if (rc.column_type == 10) cols->xml.push_back(index);
  if ((rc.object_flags & 0x1) != 0) {
    if (e->rowid_index >= 0 && e->rowid_index != index) e->flags |= DB_DESC_ROWID_TWICE;
    e->rowid_index = index;
    U16 name = U16(rc.owner) + u"." + rc.table_name + u"." + rc.column_name;
    TZS_wstrncpy(e->rowid_name, name.c_str(), DB_DESCRIBE_ROWID_NAME_LEN - 1);
    e->rowid_name[DB_DESCRIBE_ROWID_NAME_LEN - 1] = 0;
    e->flags |= DB_DESC_ROWID_SELECTED;
  }
  cols->defs.push_back(d);
  cols->lengths.push_back(length);
  cols->c_types.push_back(c_type);
  return 0;
}

int add_all_registered(_DB_DescribeEntry* e, Columns* cols, const RegisteredColumns& reg) {
  for (int k = 0; k < reg.count(); ++k) {
    int status = add_registered(e, cols, reg[k]);
    if (status != 0) return status;
  }
  return 0;
}

// One select item that is not a select-all.
int add_item(_DB_DescribeCache* c, _DB_DescribeEntry* e, Columns* cols, const RegisteredColumns& reg,
             const char16_t* item, bool state_mode) {
  _DB_InstanceRecord* conn = c->conn;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
      column[DB_NAME_COLUMN_LEN];
  // A text that is no column reference is the server's to describe.
  if (db_parse_column_name(conn, item, c->owner, database, owner, table, column) != 0) return TZE_FAILURE;
  if (TZS_wstrcmp(column, u"*") == 0) return add_all_registered(e, cols, reg);
  _DB_ColumnDefinition d{};
  int length = 0, c_type = 0;
  if (db_column_is_shape_attribute(conn, item) != 0) {
    int pseudo_flags = 0;
    if (db_describe_pseudo_shape_columns(conn, 0, item, &d, &length, &c_type, &pseudo_flags) != 0) return TZE_FAILURE;
  } else if (db_compare_names(conn, column, u"TZ_ROW_ID") == 0 ||
             (state_mode && db_compare_names(conn, column, u"TZE_STATE_ID") == 0)) {
    db_set_tze_col_info(conn, column, conn->int64_types, &d, &length, &c_type);
  } else {
    for (int k = 0; k < reg.count(); ++k)
      if (db_compare_names(conn, reg[k].column_name, column) == 0) return add_registered(e, cols, reg[k]);
    return TZE_FAILURE;  // a column the registry does not hold
  }
  cols->defs.push_back(d);
  cols->lengths.push_back(length);
  cols->c_types.push_back(c_type);
  return 0;
}

template <typename T>
T* to_array(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  T* a = static_cast<T*>(std::malloc(sizeof(T) * v.size()));
  if (a != nullptr) std::memcpy(a, v.data(), sizeof(T) * v.size());
  return a;
}

// Fills `e` for a one-table select from the table's registered columns. On failure the entry is cleared.
int fill_one_table(_DB_DescribeCache* c, _DB_DescribeEntry* e, const int* ids, const _TZ_QueryInfo* q, int mode) {
  clear_entry(e);
  const bool state_mode = (mode & DB_DESCRIBE_STATE_ID_MODE) != 0;
  if (state_mode) e->flags |= DB_DESC_STATE_ID;
  int status = 0;
  if (!copy_ids(e, ids, 1) || !copy_items(e, q, true)) status = TZE_OUT_OF_SVMEM;
  RegisteredColumns reg(c->conn);
  if (status == 0) status = reg.read(table_at(q, 0));
  Columns cols;
  try {
    if (status == 0 && is_select_all(q)) {
      e->flags |= DB_DESC_SELECT_ALL;
      status = add_all_registered(e, &cols, reg);
    } else {
      for (int i = 0; status == 0 && i < q->column_count; ++i)
        status = add_item(c, e, &cols, reg, q->columns[i] != nullptr ? q->columns[i] : u"", state_mode);
    }
  } catch (const std::bad_alloc&) {
    status = TZE_OUT_OF_SVMEM;
  }
  if (status == 0) {
    if (shape_aliased(c->conn, reg, where_of(q))) e->flags |= DB_DESC_SHAPE_ALIASED;
    e->columns = to_array(cols.defs);
    e->buffer_lengths = to_array(cols.lengths);
    e->c_types = to_array(cols.c_types);
    e->xml_indexes = to_array(cols.xml);
    e->xml_count = int(cols.xml.size());
    e->column_count = e->described_count = int(cols.defs.size());
    bool missing = !cols.defs.empty() && (e->columns == nullptr || e->buffer_lengths == nullptr || e->c_types == nullptr);
    if (missing || (!cols.xml.empty() && e->xml_indexes == nullptr)) status = TZE_OUT_OF_SVMEM;
  }
  if (status != 0) clear_entry(e);
  return status;
}

// ---- Describing a join through the server ----

// The item as the server's describe reads it: a TZ_ROW_ID becomes the registered row-id column, a column
// qualified by a table is written with the table's quoted name.
int server_item(_DB_DescribeCache* c, const _TZ_QueryInfo* q, const char16_t* item, U16* out) {
  char16_t rowid[DB_DESCRIBE_ROWID_ITEM_LEN] = {0};
  int status = db_check_desc_column_name(c, q, item, rowid);
  if (status != 0) return status;
  if (rowid[0] != 0) {
    *out = rowid;
    return 0;
  }
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
      column[DB_NAME_COLUMN_LEN], function[DB_NAME_COLUMN_LEN];
  if (db_parse_column_with_aggregate(c->conn, item, c->owner, database, owner, table, column, function) != 0 ||
      table[0] == 0) {
    *out = item;
    return 0;
  }
  char16_t qualified[DB_SQL_NAME_LEN];
  status = db_sql_table_name(c->conn, database, owner, table, qualified, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  U16 col;
  if (TZS_wstrcmp(column, u"*") == 0) {
    col = u"*";
  } else {
    char16_t ident[DB_SQL_NAME_LEN];
    status = db_sql_identifier(c->conn, column, 1, ident, DB_SQL_NAME_LEN);
    if (status != 0) return status;
    col = ident;
  }
  U16 ref = U16(qualified) + u"." + col;
  *out = function[0] != 0 ? U16(function) + u"(" + ref + u")" : ref;
  return 0;
}

int server_select_text(_DB_DescribeCache* c, const _TZ_QueryInfo* q, U16* sql) {
  *sql = u"SELECT ";
  for (int i = 0; i < q->column_count; ++i) {
    U16 item;
    int status = server_item(c, q, q->columns[i] != nullptr ? q->columns[i] : u"", &item);
    if (status != 0) return status;
    if (i > 0) *sql += u",";
    *sql += item;
  }
  *sql += u" FROM ";
  for (int i = 0; i < table_count(q); ++i) {
    char16_t name[DB_SQL_NAME_LEN];
    int status = db_sql_table_name_from_reference(c->conn, table_at(q, i), name, DB_SQL_NAME_LEN);
    if (status != 0) return status;
    if (i > 0) *sql += u",";
    *sql += name;
  }
  for (int i = 0; q->clauses != nullptr && i < q->clause_count; ++i)
    if (has_text(q->clauses[i])) *sql += U16(u" ") + q->clauses[i];
  return 0;
}

// Describes the entry's select through the server and marks its registered row-id column.
int server_describe(_DB_DescribeCache* c, _DB_DescribeEntry* e, const _TZ_QueryInfo* q) {
  U16 sql;
  int status = 0;
  try {
    status = server_select_text(c, q, &sql);
  } catch (const std::bad_alloc&) {
    status = TZE_OUT_OF_SVMEM;
  }
  if (status != 0) return status;
  int16_t n = 0;
  status = db_describe_sql_stmt(c->conn, sql.c_str(), 0, &n, &e->columns, &e->buffer_lengths, &e->c_types);
  if (status != 0) {
    std::free(e->columns);
    std::free(e->buffer_lengths);
    e->columns = nullptr;
    e->buffer_lengths = nullptr;
    status = db_describe_sql_stmt(c->conn, sql.c_str(), 0, &n, &e->columns, &e->buffer_lengths, &e->c_types);
    if (status != 0) return status;
    TZS_print_debug("   Described (F-table) SQL << %U >>\n", sql.c_str());
  }
  e->column_count = e->described_count = n;
  for (int i = 0; i < n; ++i) e->columns[i].rowid_type = 3;
  return db_set_described_column_properties(c->conn, q, e);
}

// Fills `e` for a join and describes it through the server. On any failure the entry is cleared, so no
// half-described join stays behind to answer a later lookup.
int fill_join(_DB_DescribeCache* c, _DB_DescribeEntry* e, const int* ids, const _TZ_QueryInfo* q, int mode) {
  clear_entry(e);
  int status = copy_ids(e, ids, table_count(q)) && copy_items(e, q, false) ? 0 : TZE_OUT_OF_SVMEM;
  for (int i = 0; status == 0 && i < e->table_count; ++i)
    if (ids[i] == -1) {
      e->unregistered_index = i;
      TZS_wstrncpy(e->unregistered_table, table_at(q, i), DB_DESCRIBE_TABLE_LEN - 1);
      e->unregistered_table[DB_DESCRIBE_TABLE_LEN - 1] = 0;
      e->flags |= DB_DESC_KEYSET_JOIN;
    }
  if ((mode & DB_DESCRIBE_STATE_ID_MODE) != 0) e->flags |= DB_DESC_STATE_ID;
  if (status == 0) {
    RegisteredColumns reg(c->conn);
    if (reg.read(table_at(q, 0)) == 0 && shape_aliased(c->conn, reg, where_of(q))) e->flags |= DB_DESC_SHAPE_ALIASED;
  }
  if (status == 0) status = server_describe(c, e, q);
  if (status != 0) clear_entry(e);
  return status;
}

// ---- Lookup ----

bool items_equal(_DB_InstanceRecord* conn, const _DB_DescribeEntry* e, const _TZ_QueryInfo* q) {
  for (int i = 0; i < e->item_count; ++i) {
    const char16_t* item = q->columns[i] != nullptr ? q->columns[i] : u"";
    if (TZS_wstrlen(item) != TZS_wstrlen(e->items[i]) || db_compare_names(conn, item, e->items[i]) != 0) return false;
  }
  return true;
}

bool entry_matches(_DB_DescribeCache* c, const _DB_DescribeEntry* e, const int* ids, const _TZ_QueryInfo* q,
                   int mode) {
  const int n = table_count(q);
  if (e->table_count != n || e->item_count != q->column_count) return false;
  for (int i = 1; i < n; ++i)
    if (e->table_ids[i] != ids[i]) return false;
  if ((mode & DB_DESCRIBE_STATE_ID_MODE) != 0 && (e->flags & DB_DESC_STATE_ID) == 0) return false;
  return items_equal(c->conn, e, q) && db_check_desc_properties(c, q, e) == 1;
}

int find_slot(const _DB_DescribeCache* c, int key) {
  for (int i = c->slots_used - 1; i >= 0; --i)
    if (c->slots[i].registration_id == key) return i;
  return -1;
}

// The lowest free slot, growing the cache by a block when every slot is taken. -1 when memory runs out.
int free_slot(_DB_DescribeCache* c) {
  for (int i = 0; i < c->capacity; ++i)
    if (c->slots[i].registration_id == 0) return i;
  int first_new = c->capacity;
  return grow_slots(c, DB_DESCRIBE_SLOT_BLOCK) ? first_new : -1;
}

int fill(_DB_DescribeCache* c, _DB_DescribeEntry* e, const int* ids, const _TZ_QueryInfo* q, int mode) {
  return table_count(q) > 1 ? fill_join(c, e, ids, q, mode) : fill_one_table(c, e, ids, q, mode);
}

void count_added(_DB_DescribeCache* c, _DB_DescribeSlot* slot, const _TZ_QueryInfo* q) {
  c->selects++;
  if (table_count(q) > 1) c->joins++;
  slot->statements++;
}

}  // namespace

extern "C" {

int db_describe_cache_init(_DB_DescribeCache* cache) {
  if (cache == nullptr) return TZE_INVALID_POINTER;
  cache->capacity = 0;
  cache->slots_used = 0;
  cache->selects = 0;
  cache->joins = 0;
  cache->slots = nullptr;
  cache->reported[0] = cache->reported[1] = 0;
  return grow_slots(cache, DB_DESCRIBE_SLOT_BLOCK) ? 0 : TZE_OUT_OF_SVMEM;
}

int db_describe_cache_scan(_DB_DescribeCache* cache, const int* table_ids, const _TZ_QueryInfo* select, int mode,
                           _DB_DescribeEntry** entry) {
  if (cache == nullptr || table_ids == nullptr || select == nullptr || entry == nullptr) return TZE_INVALID_POINTER;
  *entry = nullptr;
  // A cache never made (a connection not opened as an instance), or a select without tables or items, is not
  // cached; a key of 0 would read as a free slot.
  if (cache->slots == nullptr || cache->conn == nullptr || table_count(select) < 1 || select->column_count < 1 ||
      select->columns == nullptr || table_ids[0] == 0)
    return TZE_FAILURE;
  int index = find_slot(cache, table_ids[0]);
  if (index >= 0) {
    _DB_DescribeSlot* slot = &cache->slots[index];
    _DB_DescribeEntry* last = nullptr;
    for (_DB_DescribeEntry* e = slot->first; e != nullptr; e = e->next) {
      if (entry_matches(cache, e, table_ids, select, mode)) {
        e->hit = 1;
        slot->hits++;
        *entry = e;
        return 0;
      }
      last = e;
    }
    auto* added = static_cast<_DB_DescribeEntry*>(std::calloc(1, sizeof(_DB_DescribeEntry)));
    if (added == nullptr) return TZE_OUT_OF_SVMEM;
    int status = fill(cache, added, table_ids, select, mode);
    if (status != 0) {
      std::free(added);
      return status;
    }
    last->next = added;
    count_added(cache, slot, select);
    *entry = added;
    return 0;
  }
  index = free_slot(cache);
  if (index < 0) return TZE_OUT_OF_SVMEM;
  _DB_DescribeSlot* slot = &cache->slots[index];
  int status = fill(cache, slot->first, table_ids, select, mode);
  if (status != 0) return status;
  slot->registration_id = table_ids[0];
  if (index >= cache->slots_used) cache->slots_used = index + 1;
  count_added(cache, slot, select);
  *entry = slot->first;
  return 0;
}

int db_desc_cache_verify_tables(_DB_DescribeCache* cache, const char16_t* table, int* id) {
  if (cache == nullptr || table == nullptr || id == nullptr) return TZE_FAILURE;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  if (db_parse_table_name(cache->conn, table, cache->owner != nullptr ? cache->owner : u"", database, owner, name) != 0)
    return TZE_FAILURE;
  if (TZS_wa_strncasecmp(name, "KEYSET_", 7) != 0) return TZE_FAILURE;
  *id = -1;
  return 0;
}

int db_describe_cache_remove_reg_id(_DB_DescribeCache* cache, int registration_id) {
  if (cache == nullptr) return TZE_INVALID_POINTER;
  for (int i = cache->slots_used - 1; i >= 0; --i) {
    _DB_DescribeSlot* slot = &cache->slots[i];
    if (slot->registration_id == 0) continue;
    bool keyed = slot->registration_id == registration_id;
    bool joined = false;
    for (const _DB_DescribeEntry* e = slot->first; !keyed && !joined && e != nullptr; e = e->next)
      for (int k = 1; k < e->table_count && !joined; ++k) joined = e->table_ids[k] == registration_id;
    if (!keyed && !joined) continue;
    const int key = slot->registration_id, selects = chain_length(*slot);
    if (keyed)
      TZS_print_debug("\nDescribe Cache Remove Table Reg [%d]   \t   Selects[%d]\n", key, selects);
    else
      TZS_print_debug("\nDescribe Cache Remove Table Reg [%d] joined with Table Reg [%d]  \t   Selects[%d]\n", key,
                      registration_id, selects);
    empty_slot(slot);
  }
  return 0;
}

void db_describe_cache_free(_DB_DescribeCache* cache, TZ_ERRLOG* errlog, int report) {
  if (cache == nullptr || cache->slots == nullptr) return;
  if (report) {
    TZS_print_tzeerr(errlog, 0, "\nDescribe Cache...\n");
    TZS_print_tzeerr(errlog, 0, "\n\tCache Size............................. %d\n", cache->capacity);
    TZS_print_tzeerr(errlog, 0, "\n\tNumber of Table Objects Cached          (%d)\n", cache->slots_used);
    TZS_print_tzeerr(errlog, 0, "\n\tNumber of Selects Cached                (%d)\n", cache->selects);
    TZS_print_tzeerr(errlog, 0, "\n\tNumber of Joins Cached (DBMS-described) (%d)\n", cache->joins);
    TZS_print_tzeerr(errlog, 0,
                     "\n\t\t\t\tCached     Cached\n\t\t\t\t Hits    Statements\n\t\t\t       ---------------------\n");
    for (int i = 0; i < cache->slots_used; ++i) {
      const _DB_DescribeSlot& s = cache->slots[i];
      if (s.registration_id != 0)
        TZS_print_tzeerr(errlog, 0, "\n\tTable Reg [%d]   \t   %d         %d\n", s.registration_id, s.hits,
                         s.statements);
    }
    TZS_print_tzeerr(errlog, 0, "\n");
    TZS_print_tzeerr(errlog, 0, "    SELECT's DBMS Described: [%d][%d]\n\n", cache->reported[0], cache->reported[1]);
  }
  for (int i = 0; i < cache->capacity; ++i) {
    empty_slot(&cache->slots[i]);
    std::free(cache->slots[i].first);
  }
  std::free(cache->slots);
  cache->slots = nullptr;
  cache->capacity = 0;
  cache->slots_used = 0;
  cache->selects = 0;
  cache->joins = 0;
}

}  // extern "C"
