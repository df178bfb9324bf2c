// cursor_cache.cpp: the connection's held cursors, spatial cursor cache and edit cursors: their limit, their
// reuse and their release with the statistics written at close. The maximum only sheds statements used once,
// so the frequent ones stay prepared.
#include "core/cursor_cache.h"
#include "core/query_block.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/state_select_params.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Where the close's statistics go: to the log only when the closer asked for them.
struct Statistics {
  // When this is 0, say returns before it touches its arguments, so the release paths below call
  // it unconditionally and need no test of their own.
  bool on;
  TZ_ERRLOG* log;
  void say(const char* fmt, ...) const {
    if (!on) return;
    va_list ap;
    va_start(ap, fmt);
    TZS_vprint_tzeerr(log, 1, fmt, ap);
    va_end(ap);
  }
};

// The statistics labels of the held slots, in slot order.
const char* const kHeldLabels[DB_HC_COUNT] = {
    "Cached TZE_LOGFILE_DATA Delete Hits: %d\n", "Cached Logfile Delete Hits: %d\n",
    "Cached TZE_LOGFILE_DATA Insert Hits: %d\n", "Cached Logfile Insert Hits: %d\n",
    "Cached Logfile Query Hits: %d\n", "Cached TZE_LOGFILE_DATA Count Hits: %d\n",
    "Cached SYSCAT.TABAUTH Count Hits: %d\n", "Cached SYSCAT.TABAUTH Query Hits: %d\n",
    "Cached SYSCAT.TABAUTH Grantee Query Hits: %d\n", "Cached Select Time_Last_Modified Query Hits: %d\n",
    "Cached Update Time_Last_Modified Query Hits: %d\n", "Cached Select Logpool_Table_names Query Hits: %d\n",
    "Cached Select Logpool_Id_in_use Query Hits: %d\n", "Cached Delete Logpool_by_id Query Hits: %d\n",
    "Cached Insert Logpool_id Query Hits: %d\n", "Cached Count Session Logfile Query Hits: %d\n",
    "Cached Update Logfile Name Query Hits: %d\n", "Cached Select Log_Lid_Gen Sequence Query Hits: %d\n",
    "Cached Session LOGFILE_DATA Insert Hits: %d\n", "Cached Select DBMS time Hits: %d\n",
    "Cached Select Sequence Increment Hits: %d\n", "Cached Get Row State base Hits: %d\n",
    "Cached Get Registration Scan Hits: %d\n", "Cached TZE.TABLE_REGISTRY (id) Query Hits: %d\n",
    "Cached TZE.TABLE_REGISTRY (owner:table) Query Hits: %d\n",
    "Cached TZE.COLUMN_REGISTRY (owner:table) Query Hits: %d\n", "Cached TZE.VERSIONS (owner:table) Query Hits: %d\n",
    "Cached TZE.VERSIONS (Id) Query Hits: %d\n", "Cached TZE.KDS_tables_last_modified (Name) Query Hits: %d\n",
    "Cached TZE.KDS_tables_last_modified (List) Query Hits: %d\n", "Cached Add_table_lock Query Hits: %d\n",
    "Cached Delete_table_lock Query Hits: %d\n", "Cached New_edit_state Query Hits: %d\n",
    "Cached Trim_state Query Hits: %d\n", "Cached Change_version_state Query Hits: %d\n",
    "Cached Add_state_lock Query Hits: %d\n", "Cached Delete_state_lock Query Hits: %d\n",
    "Cached Rowid_range_from_pipe Query Hits: %d\n", "Cached Rowid_range_return_to_pipe Query Hits: %d\n",
    "Cached Add_object_lock Query Hits: %d\n", "Cached Del_object_lock Query Hits: %d\n",
    "Cached TZE_LOGFILE_DATA Delete Hits: %d\n", "Cached open_state Query Hits: %d\n",
    "Cached close_state Query Hits: %d\n", "Cached tze.version_util.touch_lineage Query Hits: %d\n",
    "Cached Autonomous Trans Check_TLM Hits: %d\n", "Cached Delete_state_list Query Hits: %d\n",
    "Cached del_mvmod_base Query Hits: %d\n", "Cached Max Registration Id Hits: %d\n"};

// Releases one held statement while the connection stays open, so it gives the cursor back to
// cursors_used. The output buffer is left in place, and db_held_cursor_prepare uses it again when
// the slot is next filled. Call it only on a held slot, or the count drifts below the truth.
void release_held(_DB_CursorCacheState* c, _DB_HeldCursor* slot) {
  db_cli_free(&slot->stmt);
  slot->held = 0;
  slot->use_count = 0;
  c->cursors_used--;
}

// Unlike release_held, this leaves cursors_used alone, because db_cache_free discards the whole
// cache state right after the slots. The hit line is written before use_count is cleared, and a
// slot that holds no statement gets no line but still has its buffer freed.
void free_held_slot(_DB_InstanceRecord* conn, int i, const Statistics& stats) {
  _DB_CursorCacheState* c = conn->cursor_cache;
  _DB_HeldCursor& slot = c->held[i];
  if (slot.held) {
    stats.say(kHeldLabels[i], slot.use_count);
    slot.held = 0;
    slot.use_count = 0;
    db_cli_free(&slot.stmt);
  }
  // The two state slots keep one more allocation behind their buffer.
  if ((i == DB_HC_DELETE_STATE_LIST || i == DB_HC_DEL_MVMOD_BASE) && slot.output != nullptr)
    std::free(*static_cast<void**>(slot.output));
  // This has to follow the release of the inner allocation, whose address is stored at the start
  // of this buffer.
  std::free(slot.output);
  slot.output = nullptr;
}

// A zero-filled entry whose statement part is empty.
_DB_CachedQuery* new_entry(_DB_InstanceRecord* conn) {
  // The zero fill matters: in_use, the counts and the comparison pointers all start empty, so an
  // entry with no saved query matches no stream and can be freed at any point. The result is null
  // when memory runs out.
  auto* e = static_cast<_DB_CachedQuery*>(std::calloc(1, sizeof(_DB_CachedQuery)));
  if (e != nullptr) db_init_query_block(conn, &e->query);
  return e;
}

// Two column names (client form) by the one name rule.
bool same_name(const char16_t* x, const char16_t* y) {
  // If either name is missing, the two are equal only when both are, and db_name_equal never sees
  // a null.
  if (x == nullptr || y == nullptr) return x == y;
  return db_name_equal(nullptr, x, y);
}

// A where clause with something in it (blanks alone are none).
bool has_text(const char16_t* text) {
  // A null text counts as empty. For example, a blank followed by a tab gives false, while a blank
  // followed by A gives true at the second character.
  for (; text != nullptr && *text != 0; ++text)
    if (*text != u' ' && *text != u'\t' && *text != u'\n' && *text != u'\r') return true;
  return false;
}

// Copies of what an entry is compared by, so that it never points into the stream that saved it. -12.
int save_comparison(_DB_CachedQuery* e, const _DB_StreamRecord* s) {
  // Each count is stored only after its array has been allocated, so a failure part way leaves a
  // null array with a count of 0. What was copied before the failure stays with the entry and is
  // freed by db_cache_query_free.
  const _DB_AttrHandle& a = s->attr;
  if (a.column_count > 0 && a.columns != nullptr) {
    size_t bytes = sizeof(_DB_ColumnDefinition) * size_t(a.column_count);
    e->columns = static_cast<_DB_ColumnDefinition*>(std::malloc(bytes));
    if (e->columns == nullptr) return TZE_OUT_OF_SVMEM;
    std::memcpy(e->columns, a.columns, bytes);
    e->column_count = a.column_count;
  }
  // Kept even when there are no columns, because the compatibility check compares it separately
  // and accepts one table only.
  e->table_count = a.table_count;
  if (s->query.base_statement != nullptr) {
    e->base_statement = TZS_wstrdup(s->query.base_statement);
    if (e->base_statement == nullptr) return TZE_OUT_OF_SVMEM;
  }
  if (a.param_count > 0 && a.params != nullptr) {
    e->param_types = static_cast<int*>(std::malloc(sizeof(int) * size_t(a.param_count)));
    if (e->param_types == nullptr) return TZE_OUT_OF_SVMEM;
    // Only the types are kept, not the values: two streams that bind different values of the same
    // types can share one prepared statement.
    for (int i = 0; i < a.param_count; ++i) e->param_types[i] = a.params[i].type;
    e->param_count = a.param_count;
  }
  return 0;
}

// S_cache_save_state_select_binds: the entry's own copy of the stream's state-select parameter records. -12.
int S_cache_save_state_select_binds(_DB_CachedQuery* e, const _DB_StreamRecord* s) {
  return db_copy_state_select_params(&e->state_binds, &e->state_bind_count, s->state_select_params,
                                     s->state_select_count);
}

}  // namespace

extern "C" {

// The limit is read once per connection, at the first call. A negative setting becomes 0, and with
// 0 no new query is cacheable and a held cursor is released after its first use.
int db_cache_max_cursors(_DB_InstanceRecord* conn) {
  _DB_CursorCacheState* c = conn->cursor_cache;
  if (!c->max_read) {
    // Set before the hook runs, so a failed read is not repeated at each call; the default from
    // db_cache_init then stays in force.
    c->max_read = 1;
    int configured = 0;
    if (db_hook_read_max_cached_cursors(conn, &configured) == 0) c->max_cursors = configured < 0 ? 0 : configured;
  }
  return c->max_cursors;
}

// Gives each slot one empty entry in advance, which db_cache_add_query_to_cache takes over when
// the slot gets its first layer. Slots that already exist are left as they are.
int db_cache_query_initialize(_DB_InstanceRecord* conn) {
  _DB_CursorCacheState* c = conn->cursor_cache;
  if (c->slots != nullptr) return 0;
  c->slots = static_cast<_DB_CursorCacheSlot*>(std::calloc(DB_CURSOR_CACHE_SLOTS, sizeof(_DB_CursorCacheSlot)));
  if (c->slots == nullptr) return TZE_OUT_OF_SVMEM;
  for (int i = 0; i < DB_CURSOR_CACHE_SLOTS; ++i) {
    c->slots[i].first = new_entry(conn);
    if (c->slots[i].first == nullptr) return TZE_OUT_OF_SVMEM;  // the slots made so far stay
  }
  // These two are set only once all slots have their entry; until then slot_count keeps its
  // earlier value, and the loops over the slots are bounded by it.
  c->cache_state = 2;
  c->slot_count = DB_CURSOR_CACHE_SLOTS;
  return 0;
}

// Prepares the cache state for a connection and returns the result of building the slots. The held
// cursors are reset even if that fails, so the rest of the state is defined either way.
int db_cache_init(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (conn->cursor_cache == nullptr) {
    conn->cursor_cache = static_cast<_DB_CursorCacheState*>(std::calloc(1, sizeof(_DB_CursorCacheState)));
    if (conn->cursor_cache == nullptr) return TZE_OUT_OF_SVMEM;
  }
  _DB_CursorCacheState* c = conn->cursor_cache;
  c->max_cursors = DB_DEFAULT_MAX_CURSORS;
  c->max_read = 0;  // DBTUNE is read at the first question, so the open costs no round trip for it
  c->cursors_used = 0;
  c->hits = c->misses = c->cached_queries = 0;
  // The value 4 stands until db_cache_query_initialize has built the slots and replaces it with 2.
  c->cache_state = 4;
  int status = db_cache_query_initialize(conn);
  for (_DB_HeldCursor& h : c->held) {
    h.held = 0;
    h.use_count = 0;
    h.output = nullptr;
  }
  c->row_counts = nullptr;
  return status;
}

// Prepares the slot's statement on first use and only counts the use afterwards. Once the slot is
// held, sql and output_bytes are ignored, so a caller must pass the same text for the same slot
// each time.
int db_held_cursor_prepare(_DB_InstanceRecord* conn, _DB_HeldCursor* slot, const char16_t* sql, size_t output_bytes) {
  if (conn == nullptr || slot == nullptr || sql == nullptr || conn->cursor_cache == nullptr) return TZE_INVALID_POINTER;
  if (!slot->held) {
    // A buffer left from an earlier hold is used again at its old size and with its old contents;
    // only a new one is zero-filled.
    if (slot->output == nullptr && output_bytes > 0) {
      slot->output = std::calloc(1, output_bytes);
      if (slot->output == nullptr) return TZE_OUT_OF_SVMEM;
    }
    db_cli_init(conn, &slot->stmt);
    int status = db_cli_prepare_stmt(&slot->stmt, sql);
    if (status != 0) {
      // The slot stays unheld and uncounted, so the next call tries the prepare again. The output
      // buffer is kept for that attempt.
      db_cli_free(&slot->stmt);
      return status;
    }
    slot->held = 1;
    conn->cursor_cache->cursors_used++;
    if (conn->trace != nullptr) {
      size_t bytes = (TZS_wstrlen(sql) + 1) * sizeof(char16_t);
      // With a trace on, the statement carries its own copy of the text, terminator included. A
      // failed allocation is tolerated here, since the statement is already prepared and works
      // without the copy.
      slot->stmt.side_buffer = std::malloc(bytes);
      if (slot->stmt.side_buffer != nullptr) std::memcpy(slot->stmt.side_buffer, sql, bytes);
    }
  }
  // The preparing call counts too, so a statement used for the first time has a use_count of 1,
  // the value db_cache_check_max_cursors looks for.
  slot->use_count++;
  return 0;
}

// Meant to be called after the statement has been used, since it may release it. With a maximum of
// 100, the 101st cursor is released after its first use, while one with a use_count of 2 stays
// even above the maximum.
void db_cache_check_max_cursors(_DB_InstanceRecord* conn, _DB_HeldCursor* slot) {
  if (conn == nullptr || slot == nullptr || conn->cursor_cache == nullptr) return;
  _DB_CursorCacheState* c = conn->cursor_cache;
  if (slot->held && slot->use_count == 1 && c->cursors_used > db_cache_max_cursors(conn)) release_held(c, slot);
}

// Acts only while log_cursor_off is set on the connection. It drops the buffer as well as the
// statement, so pointers a caller took into the output are invalid afterwards.
void db_cache_disable_held_cursor(_DB_InstanceRecord* conn, _DB_HeldCursor* slot) {
  if (conn == nullptr || slot == nullptr || conn->cursor_cache == nullptr || !conn->log_cursor_off) return;
  if (slot->held) release_held(conn->cursor_cache, slot);
  std::free(slot->output);
  slot->output = nullptr;
}

// Finds the edit cursors of a registration or appends a new node for it. The node belongs to the
// cache and must not be freed by the caller; it lives until db_cache_edit_free.
int db_cache_edit_get_by_id(_DB_InstanceRecord* conn, int registration_id, _DB_EditCursor** node) {
  if (conn == nullptr || node == nullptr || conn->cursor_cache == nullptr) return TZE_INVALID_POINTER;
  _DB_EditCursor** tail = &conn->cursor_cache->edits;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if ((*tail)->registration_id == registration_id) {
      *node = *tail;
      return 0;
    }
  auto* e = static_cast<_DB_EditCursor*>(std::calloc(1, sizeof(_DB_EditCursor)));
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  e->registration_id = registration_id;
  // Both statements are only initialized here, not prepared. That is enough for db_cache_edit_free
  // to release them even if neither was ever used.
  db_cli_init(conn, &e->adds);
  db_cli_init(conn, &e->deletes);
  *tail = e;
  *node = e;
  return 0;
}

// Empties the list and leaves the rest of the cache usable. For registration 7 with 3 uses of a
// held adds statement, the line holds "Table Reg [7]" followed by "A7: 3"; a statement that is not
// held adds nothing.
void db_cache_edit_free(_DB_InstanceRecord* conn, int report) {
  if (conn == nullptr || conn->cursor_cache == nullptr) return;
  _DB_CursorCacheState* c = conn->cursor_cache;
  const Statistics stats{report != 0, conn->errlog};
  if (c->edits != nullptr) stats.say("Cached Versioned Delta and Spatial Tables Cursor Hits.\n\n");
  while (c->edits != nullptr) {
    _DB_EditCursor* e = c->edits;
    std::string line = "Table Reg [" + std::to_string(e->registration_id) + "] ";
    if (e->adds_held) line += "   A" + std::to_string(e->registration_id) + ": " + std::to_string(e->adds_uses) + " ";
    if (e->deletes_held)
      line += "   D" + std::to_string(e->registration_id) + ": " + std::to_string(e->deletes_uses) + " Inserts\n";
    stats.say("%s\n", line.c_str());
    db_cli_free(&e->adds);
    db_cli_free(&e->deletes);
    // The head moves on before the node is freed, as the next pointer is gone with it.
    c->edits = e->next;
    std::free(e);
  }
}

// Frees what the entry owns but not the entry itself, which db_cache_free releases afterwards. A
// null errlog suppresses the hit line.
void db_cache_query_free(_DB_CachedQuery* e, TZ_ERRLOG* errlog) {
  if (e == nullptr) return;
  // A stream still running on the entry keeps the statement it holds, as its own from now on.
  if (e->in_use && e->stream != nullptr && e->stream->attr.cache_entry == e) {
    // Both fields are cleared so that the stream does not later return its statement to an entry
    // that no longer exists. The entry's own query part is the empty one while it is lent out, so
    // freeing it below leaves the running statement alone.
    e->stream->attr.cache_borrowed = 0;
    e->stream->attr.cache_entry = nullptr;
  }
  e->in_use = 0;
  e->stream = nullptr;
  db_free_query_block(&e->query, 1);
  if (errlog != nullptr) TZS_print_tzeerr(errlog, 1, "Cursor Hits: %d\n", e->hits);
  std::free(e->state_binds);
  e->state_binds = nullptr;
  std::free(e->columns);
  e->columns = nullptr;
  std::free(e->base_statement);
  e->base_statement = nullptr;
  std::free(e->param_types);
  e->param_types = nullptr;
}

// Releases everything the cache owns and clears the connection's pointer, so a second call does
// nothing. The totals are written first, while the counters still hold the values of the session.
void db_cache_free(_DB_InstanceRecord* conn, int report) {
  if (conn == nullptr || conn->cursor_cache == nullptr) return;
  _DB_CursorCacheState* c = conn->cursor_cache;
  const Statistics stats{report != 0, conn->errlog};
  stats.say("Maximum Number of Cursors         %d\n", c->max_cursors);
  stats.say("Number of Cursors Used            %d\n", c->cursors_used);
  stats.say("Spatial Cursor Cache Hits....... %d\n", c->hits);
  stats.say("Spatial Cursor Cache Misses..... %d\n", c->misses);
  if (c->slots != nullptr) {
    for (int i = 0; i < c->slot_count; ++i) {
      _DB_CursorCacheSlot& s = c->slots[i];
      if (s.layer_id != 0) {
        stats.say("Spatial Cursor Index [%d] for Layer_id %d\n", i, s.layer_id);
        stats.say("  Number of Active Cursors (%d)\n\n", s.entry_count);
        for (_DB_CachedQuery* e = s.first; e != nullptr;) {
          // Read before the entry is freed, since the chain runs through the entries themselves.
          _DB_CachedQuery* next = e->next;
          db_cache_query_free(e, stats.on ? conn->errlog : nullptr);
          std::free(e);
          e = next;
        }
      } else {
        // A slot that was never given a layer still has its one unused entry from initialization,
        // with no comparison copies to release.
        std::free(s.first);
      }
    }
    std::free(c->slots);
    c->slots = nullptr;
  }
  stats.say("Connection Cursors...\n");
  // The held slots are released in two runs with the row count cursors between them, which fixes
  // the order of the report. Together the two loops cover each slot from 0 to DB_HC_COUNT once.
  for (int i = 0; i < DB_HC_DELETE_STATE_LIST; ++i) free_held_slot(conn, i, stats);
  while (c->row_counts != nullptr) {
    _DB_RowCountCursor* r = c->row_counts;
    stats.say("Cached Get %U row count(*) Hits: %d\n", r->table, r->use_count);
    db_cli_free(&r->stmt);
    c->row_counts = r->next;
    std::free(r);
  }
  for (int i = DB_HC_DELETE_STATE_LIST; i < DB_HC_COUNT; ++i) free_held_slot(conn, i, stats);
  // This must come before the state is freed, because it reads the edit list through
  // conn->cursor_cache.
  db_cache_edit_free(conn, report);
  std::free(c);
  conn->cursor_cache = nullptr;
}

// Tells whether the stream's query may go into the cache. The limit is tested first, so it also
// turns away a stream that already borrows an entry. With a maximum of 100, 99 cursors in use
// still allow one more and 100 do not.
int db_cache_query_is_cacheable(_DB_StreamRecord* s) {
  if (s == nullptr || s->conn == nullptr || s->conn->cursor_cache == nullptr) return 0;
  _DB_CursorCacheState* c = s->conn->cursor_cache;
  if (c->cursors_used >= db_cache_max_cursors(s->conn) || (s->cache_flags & DB_STREAM_NO_CACHE) != 0) return 0;
  if (s->attr.cache_borrowed) return 1;
  // A query qualifies if it has a layer, a search and columns, no client where clause, at most one
  // table and no XML handle.
  return s->current_layer != nullptr && s->query.search_set != 0 && s->attr.column_count > 0 &&
                 !has_text(s->attr.where) && s->attr.table_count <= 1 && s->xml_handle == nullptr
             ? 1
             : 0;
}

// Appends an empty entry to the slot's chain and counts it as a cursor at once, before any
// statement has reached it. The caller must have checked that the slots exist, and it finds the
// new entry as the last of the chain.
int db_cache_query_create(_DB_InstanceRecord* conn, int slot) {
  _DB_CursorCacheState* c = conn->cursor_cache;
  _DB_CachedQuery* e = new_entry(conn);
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  _DB_CachedQuery** tail = &c->slots[slot].first;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = e;
  c->slots[slot].entry_count++;
  c->cached_queries++;
  c->cursors_used++;
  return 0;
}

// Reserves an entry for a query that db_cache_query_scan did not find. It returns 0 both when the
// query was added and when it was passed over, so cache_borrowed is what tells the two apart.
int db_cache_add_query_to_cache(_DB_StreamRecord* s) {
  if (s == nullptr || s->conn == nullptr || s->conn->cursor_cache == nullptr || s->current_layer == nullptr) return 0;
  if ((s->cache_flags & DB_STREAM_NO_CACHE) != 0 || s->attr.cache_borrowed) return 0;
  _DB_CursorCacheState* c = s->conn->cursor_cache;
  if (c->slots == nullptr) return 0;
  int layer = s->current_layer->layer_id;
  _DB_CachedQuery* e = nullptr;
  // A layer that already has a slot gets its further queries chained there. This search runs to
  // the end before a free slot is considered, which keeps a layer to a single slot.
  for (int i = 0; i < c->slot_count && e == nullptr; ++i)
    if (c->slots[i].layer_id == layer) {
      int status = db_cache_query_create(s->conn, i);
      if (status != 0) return status;
      for (e = c->slots[i].first; e->next != nullptr;) e = e->next;
      c->misses++;
    }
  for (int i = 0; i < c->slot_count && e == nullptr; ++i)
    if (c->slots[i].layer_id == 0) {
      // The slot's ready-made entry is used, so nothing is allocated, but the counters move just
      // as db_cache_query_create moves them. A free slot goes from 0 entries to 1.
      c->slots[i].layer_id = layer;
      c->slots[i].entry_count++;
      e = c->slots[i].first;
      c->cached_queries++;
      c->cursors_used++;
      c->misses++;
    }
  if (e == nullptr) {
    // All slots belong to other layers. The flag keeps the stream from searching for a place
    // again, and it runs on with its own statement.
    s->cache_flags |= DB_STREAM_NO_CACHE;
    return 0;
  }
  // The stream goes on running its statement; the statement part comes to the entry when the stream lets it go.
  s->attr.cache_borrowed = 1;
  s->attr.cache_entry = e;
  e->in_use = 1;
  e->stream = s;
  // The entry is already linked and lent out here, so a failed copy is reported but not undone;
  // the entry stays in the chain and is freed with the cache.
  int status = save_comparison(e, s);
  e->state_flag = s->state_select != nullptr && s->state_select->kind != 0 ? 1 : 0;
  e->search_flag = s->query.search_set;
  e->xml_handle = s->xml_handle;
  // The stream took the connection's pending log-file bind when its statement was prepared.
  if (s->connection_flags[0] != 0) {
    e->log_flag = 1;
    e->log_data_id = s->connection_flags[1];
  }
  if (status == 0) status = S_cache_save_state_select_binds(e, s);
  return status;
}

// Returns 1 if the entry's prepared statement can serve the stream. Missing data on either side
// counts as a mismatch, so an entry whose copies are incomplete is passed over rather than
// trusted.
int S_check_for_compatible_query(_DB_StreamRecord* s, const _DB_CachedQuery* e) {
  const _DB_AttrHandle& a = s->attr;
  if (a.column_count != e->column_count || a.columns == nullptr || e->columns == nullptr) return 0;
  if (a.table_names == nullptr || a.table_count < 1 || a.table_count != e->table_count || a.table_count > 1) return 0;
  // The builder's statement, compared exactly, stands for the tables, the client's where clause (string literals
  // of another case are other rows), the log-file and keyset restrictions and the trailing clause: a stream is
  // never handed another query's rows or order.
  const char16_t* base = s->query.base_statement;
  if (base == nullptr || e->base_statement == nullptr || TZS_wstrcmp(base, e->base_statement) != 0) return 0;
  // The columns are compared position by position, so the same columns in another order do not
  // match.
  for (int i = 0; i < a.column_count; ++i)
    if (!same_name(a.columns[i].name, e->columns[i].name)) return 0;
  bool state = s->state_select != nullptr && s->state_select->kind != 0;
  if ((e->state_flag != 0) != state) return 0;
  if (e->search_flag != s->query.search_set) return 0;
  if (a.param_count != e->param_count) return 0;
  for (int i = 0; i < a.param_count; ++i)
    if (a.params == nullptr || e->param_types == nullptr || a.params[i].type != e->param_types[i]) return 0;
  return s->xml_handle == nullptr ? 1 : 0;
}

// Looks for a reusable entry and returns 0 with it, or -1 with *entry set to null. It only counts
// the hit; the entry is not reserved until db_cache_take_query is called.
int db_cache_query_scan(_DB_StreamRecord* s, _DB_CachedQuery** entry) {
  if (entry != nullptr) *entry = nullptr;
  if (s == nullptr || entry == nullptr || s->current_layer == nullptr || s->conn == nullptr ||
      s->conn->cursor_cache == nullptr || s->conn->cursor_cache->slots == nullptr)
    return -1;
  _DB_CursorCacheState* c = s->conn->cursor_cache;
  // At the limit the stream may not add a query, but the search still goes on, because reusing an
  // entry takes no further cursor.
  if (c->cursors_used >= db_cache_max_cursors(s->conn)) s->cache_flags |= DB_STREAM_NO_CACHE;
  for (int i = c->slot_count - 1; i >= 0; --i) {
    _DB_CursorCacheSlot& slot = c->slots[i];
    if (slot.layer_id == 0 || slot.layer_id != s->current_layer->layer_id) continue;
    _DB_CachedQuery* found = nullptr;
    for (_DB_CachedQuery* e = slot.first; e != nullptr && found == nullptr; e = e->next)
      if (S_check_for_compatible_query(s, e)) found = e;
    // The search ends here, since a layer has one slot and the others cannot hold its queries.
    if (found == nullptr) return -1;
    if (found->in_use) {
      // Another stream is running this statement. The flag stops db_cache_add_query_to_cache from
      // storing a second copy of the same query, and the stream prepares its own.
      s->cache_flags |= DB_STREAM_NO_CACHE;
      return -1;
    }
    slot.hits++;
    c->hits++;
    found->hits++;
    *entry = found;
    return 0;
  }
  return -1;
}

// Lends a free entry to the stream, whose query then holds the prepared statement. An entry in use
// is refused before anything changes, even if it is this stream's own.
int db_cache_take_query(_DB_CachedQuery* e, _DB_StreamRecord* s) {
  if (e == nullptr || s == nullptr) return TZE_INVALID_POINTER;
  if (e->in_use) return TZE_INVALID_POINTER;
  if (s->attr.cache_borrowed) {
    // An entry borrowed earlier gets its statement back first; otherwise the exchange below would
    // move that statement into the new entry, where it is dropped.
    db_cache_return_query(s->attr.cache_entry, &s->query);
    s->attr.cache_borrowed = 0;
    s->attr.cache_entry = nullptr;
  }
  // The stream's own statement comes to the entry and is dropped there; the entry keeps an empty part.
  db_query_block_exchange_statement(&s->query, &e->query);
  db_free_query_block(&e->query, 1);
  s->attr.cache_borrowed = 1;
  s->attr.cache_entry = e;
  e->in_use = 1;
  e->stream = s;
  return 0;
}

// Ends a loan by moving the statement from the query block back to the entry, which leaves the
// block with the entry's empty part. This also completes db_cache_add_query_to_cache, whose
// statement reaches the entry here for the first time.
void db_cache_return_query(void* entry, _DB_QueryBlock* q) {
  auto* e = static_cast<_DB_CachedQuery*>(entry);
  if (e == nullptr || q == nullptr) return;
  // The cursor is closed but the statement is not freed, so the entry keeps it prepared for the
  // next stream that takes it.
  if (q->prepared) db_cli_close(&q->stmt);
  db_query_block_exchange_statement(&e->query, q);
  e->in_use = 0;
  e->stream = nullptr;
}

// Frees the entry for other streams without moving a statement, unlike db_cache_return_query.
void db_cache_release_entry(void* entry, _DB_AttrHandle* handle) {
  auto* e = static_cast<_DB_CachedQuery*>(entry);
  if (e == nullptr) return;
  e->in_use = 0;
  e->stream = nullptr;
  // The handle's column array is freed only if it is not the entry's own, which the entry still
  // needs for comparisons and which db_cache_query_free releases.
  if (handle != nullptr && handle->columns != e->columns) std::free(handle->columns);
}
}
