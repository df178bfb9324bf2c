// tze_client_info.cpp: client calls over requests the other client sources send (autocommit, a query from a
// construct, a delete by where clause, a registration by name) and the records made, copied and read on this side:
// constructs, descriptions' parts and bound parameters, qualified names, registration, version and layer records.
#include "tze/tze_client_info.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_client_text.h"

namespace {

// Upper bound for table counts and bind positions. It keeps a new position well inside int16_t,
// the type param_count is cast to when the bind arrays grow.
constexpr int kMaxItems = 4096;

int from_utf8(const char* text, char16_t** out) {
  *out = nullptr;
  // A null text is a success that leaves *out null, so a caller has to tell "no text" from a
  // failure by the return code.
  if (text == nullptr) return 0;
  return tz_u16_alloc(text, out);
}

// UTF-8 copies of count UTF-16 texts (a null text gives "").
int texts_to_utf8(int32_t count, char16_t* const* in, int32_t* n, char*** out) {
  // The outputs are cleared before any work, so a failed or empty call leaves a zero count and a
  // null list that free_texts accepts.
  if (n == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *n = 0;
  *out = nullptr;
  if (count <= 0) return 0;
  auto** texts = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
  if (texts == nullptr) return TZE_OUT_OF_CLMEM;
  for (int32_t i = 0; i < count; ++i) {
    // Stands in for a null entry, so that every slot of the result is its own allocated string and
    // free_texts can treat them alike.
    static const char16_t empty[1] = {0};
    if (TZS_wstr_to_utf8_alloc(in != nullptr && in[i] != nullptr ? in[i] : empty, 0, &texts[i]) != 0) {
      // Gives back the i strings already converted along with the array, since the caller gets no
      // list on failure.
      for (int32_t k = 0; k < i; ++k) std::free(texts[k]);
      std::free(texts);
      return TZE_OUT_OF_CLMEM;
    }
  }
  *n = count;
  *out = texts;
  return 0;
}

// The count must be the one returned with the list, because the array carries no length or end
// mark of its own.
void free_texts(int32_t count, char** texts) {
  for (int32_t i = 0; texts != nullptr && i < count; ++i) std::free(texts[i]);
  std::free(texts);
}

// Deep copy of a list of UTF-16 texts. It does not report a count: with a null source it succeeds
// and gives a null list, so callers set their count to 0 in that case to keep count and array in
// step.
int copy_wide_list(int32_t count, char16_t* const* in, char16_t*** out) {
  *out = nullptr;
  if (count <= 0 || in == nullptr) return 0;
  auto** texts = static_cast<char16_t**>(std::calloc(static_cast<size_t>(count), sizeof(char16_t*)));
  if (texts == nullptr) return TZE_OUT_OF_CLMEM;
  for (int32_t i = 0; i < count; ++i) {
    // A null entry stays null in the copy, because calloc has already zeroed its slot.
    if (in[i] == nullptr) continue;
    texts[i] = TZS_wstrdup(in[i]);
    if (texts[i] == nullptr) {
      for (int32_t k = 0; k < i; ++k) std::free(texts[k]);
      std::free(texts);
      return TZE_OUT_OF_CLMEM;
    }
  }
  *out = texts;
  return 0;
}

// Null in gives null out with a success code, so optional texts such as a where clause or a hint
// can be copied without a check at the call.
int copy_wide(const char16_t* in, char16_t** out) {
  *out = nullptr;
  if (in == nullptr) return 0;
  *out = TZS_wstrdup(in);
  return *out != nullptr ? 0 : TZE_OUT_OF_CLMEM;
}

// Splits a name at the separators outside double quotes; false for an unclosed quote.
bool split(const std::string& text, char sep, std::vector<std::string>* parts) {
  // Quotes stay in the parts: a."b.c" split at '.' gives a and "b.c" with its quotes. Empty text
  // gives one empty part, so the list has at least one entry and callers may use back().
  parts->clear();
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      parts->push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts->push_back(cur);
  return !quoted;
}

// Refuses an empty part as well as one that does not fit. cap counts the terminating zero, so a
// cap of 8 takes at most 7 bytes; nothing is cut short.
bool put_part(const std::string& part, char* out, size_t cap) {
  if (part.empty() || part.size() + 1 > cap) return false;
  std::memcpy(out, part.c_str(), part.size() + 1);
  return true;
}

}  // namespace

extern "C" {

// Folds every nonzero value to 1. TZ_connection_set_autocommit takes a number that can be saved
// and restored, as TZ_locate_table_in_steps does, so a call here replaces such a setting with
// plain 0 or 1.
int TZ_connection_set_transaction_autocommit(TZ_CONNECTION* conn, int32_t autocommit) {
  return TZ_connection_set_autocommit(conn, autocommit != 0 ? 1 : 0);
}

// The number of table slots is fixed here. The slots and the where clause start out null, to be
// filled by TZ_sql_construct_set_table and TZ_sql_construct_set_where.
int TZ_sql_construct_alloc(int32_t table_count, _TZ_Construct** construct) {
  if (construct == nullptr) return TZE_INVALID_POINTER;
  *construct = nullptr;
  if (table_count < 1 || table_count > kMaxItems) return TZE_INVALID_PARAM_VALUE;
  auto* c = static_cast<_TZ_Construct*>(std::calloc(1, sizeof(_TZ_Construct)));
  if (c == nullptr) return TZE_OUT_OF_CLMEM;
  c->tables = static_cast<char16_t**>(std::calloc(static_cast<size_t>(table_count), sizeof(char16_t*)));
  if (c->tables == nullptr) {
    std::free(c);
    return TZE_OUT_OF_CLMEM;
  }
  c->table_count = table_count;
  *construct = c;
  return 0;
}

// Accepts null, which lets selected_keys call it after a failed allocation. The construct owns its
// table names and where clause, so they go with it.
void TZ_sql_construct_free(_TZ_Construct* construct) {
  if (construct == nullptr) return;
  for (int32_t i = 0; construct->tables != nullptr && i < construct->table_count; ++i) std::free(construct->tables[i]);
  std::free(construct->tables);
  std::free(construct->where);
  std::free(construct);
}

// index counts from 0. The new name is converted before the old one is freed, so a failed
// conversion leaves the construct as it was.
int TZ_sql_construct_set_table(_TZ_Construct* construct, int32_t index, const char* table) {
  if (construct == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  if (index < 0 || index >= construct->table_count) return TZE_INVALID_PARAM_VALUE;
  char16_t* text = nullptr;
  if (int rc = from_utf8(table, &text)) return rc;
  std::free(construct->tables[index]);
  construct->tables[index] = text;
  return 0;
}

// A null or empty clause removes the one that was set; on a failed conversion the old clause
// stays.
int TZ_sql_construct_set_where(_TZ_Construct* construct, const char* where) {
  if (construct == nullptr) return TZE_INVALID_POINTER;
  char16_t* text = nullptr;
  if (where != nullptr && *where != 0) {
    if (int rc = from_utf8(where, &text)) return rc;
  }
  std::free(construct->where);
  construct->where = text;
  return 0;
}

// Builds a temporary query description from the columns and the construct, then hands it to
// TZ_stream_query_with_info. The texts are copied, so the construct remains the caller's to reuse
// or free.
int TZ_stream_query(TZ_STREAM* stream, int16_t count, const char* const* columns, const _TZ_Construct* construct) {
  if (stream == nullptr || construct == nullptr || (count > 0 && columns == nullptr)) return TZE_INVALID_POINTER;
  _TZ_QueryInfo* q = nullptr;
  int rc = TZ_queryinfo_create(&q);
  if (rc != 0) return rc;
  rc = TZ_queryinfo_set_columns(q, count, columns);
  if (rc == 0) rc = copy_wide_list(construct->table_count, construct->tables, &q->construct->tables);
  // The count follows the array: a construct without a table array is recorded as having 0 tables,
  // whatever its own count says.
  if (rc == 0) q->construct->table_count = construct->tables != nullptr ? construct->table_count : 0;
  if (rc == 0) rc = copy_wide(construct->where, &q->construct->where);
  if (rc == 0) rc = TZ_stream_query_with_info(stream, q);
  // Reached on success and failure alike, so the temporary description and its copies go in both
  // cases.
  TZ_queryinfo_free(q);
  return rc;
}

int TZ_stream_delete_from_table(TZ_STREAM* stream, const char* table, const char* where) {
  return TZ_stream_delete_where(stream, table, where);
}

int TZ_queryinfo_get_tables(const _TZ_QueryInfo* query, int32_t* count, char*** tables) {
  if (query == nullptr) return TZE_INVALID_POINTER;
  const _TZ_Construct* c = query->construct;
  // A query without a construct is reported as a success with 0 tables and a null list.
  return texts_to_utf8(c != nullptr ? c->table_count : 0, c != nullptr ? c->tables : nullptr, count, tables);
}

int TZ_queryinfo_get_columns(const _TZ_QueryInfo* query, int32_t* count, char*** columns) {
  if (query == nullptr) return TZE_INVALID_POINTER;
  return texts_to_utf8(query->column_count, query->columns, count, columns);
}

// Takes the count and list that TZ_queryinfo_get_tables returned; a null list is accepted.
void TZ_queryinfo_free_tables(int32_t count, char** tables) { free_texts(count, tables); }
void TZ_queryinfo_free_columns(int32_t count, char** columns) { free_texts(count, columns); }

// Makes dst a copy of src with its own texts and arrays. dst must already be a valid description,
// zeroed or filled, because its old parts are freed before copying.
int TZ_queryinfo_duplicate(const _TZ_QueryInfo* src, _TZ_QueryInfo* dst) {
  if (src == nullptr || dst == nullptr) return TZE_INVALID_POINTER;
  // Without this test, copying a description onto itself would free the source before it is read.
  if (src == dst) return 0;
  TZS_free_queryinfo_parts(dst);
  int rc = copy_wide_list(src->column_count, src->columns, &dst->columns);
  if (rc == 0) dst->column_count = src->columns != nullptr ? src->column_count : 0;
  if (rc == 0) {
    // dst gets an empty construct even when src has none, so code that goes through dst->construct
    // finds one after a successful copy.
    dst->construct = static_cast<_TZ_Construct*>(std::calloc(1, sizeof(_TZ_Construct)));
    if (dst->construct == nullptr) rc = TZE_OUT_OF_CLMEM;
  }
  if (rc == 0 && src->construct != nullptr) {
    rc = copy_wide_list(src->construct->table_count, src->construct->tables, &dst->construct->tables);
    if (rc == 0) dst->construct->table_count = src->construct->tables != nullptr ? src->construct->table_count : 0;
    if (rc == 0) rc = copy_wide(src->construct->where, &dst->construct->where);
  }
  dst->query_type = src->query_type;
  dst->query_option = src->query_option;
  if (rc == 0) rc = copy_wide(src->logfile_name, &dst->logfile_name);
  if (rc == 0) rc = copy_wide(src->hint, &dst->hint);
  if (rc == 0) rc = copy_wide_list(src->clause_count, src->clauses, &dst->clauses);
  if (rc == 0) dst->clause_count = src->clauses != nullptr ? src->clause_count : 0;
  if (rc == 0 && src->keyset != nullptr) {
    dst->keyset = static_cast<_TZ_KeysetRef*>(std::malloc(sizeof(_TZ_KeysetRef)));
    if (dst->keyset == nullptr)
      rc = TZE_OUT_OF_CLMEM;
    else
      std::memcpy(dst->keyset, src->keyset, sizeof(_TZ_KeysetRef));
  }
  if (rc == 0 && src->param_count > 0 && src->params != nullptr) {
    const size_t n = static_cast<size_t>(src->param_count);
    dst->params = static_cast<_TZ_ParamInfo*>(std::malloc(n * sizeof(_TZ_ParamInfo)));
    if (dst->params == nullptr)
      rc = TZE_OUT_OF_CLMEM;
    else
      std::memcpy(dst->params, src->params, n * sizeof(_TZ_ParamInfo));
    dst->param_count = src->param_count;
    // Copies the bind records but not what they point at: both descriptions then share the
    // caller's buffers and indicators, which must outlive the use of either.
    if (rc == 0 && src->dynamic_binds != nullptr) {
      dst->dynamic_binds = static_cast<_TZ_DynamicBind*>(std::malloc(n * sizeof(_TZ_DynamicBind)));
      if (dst->dynamic_binds == nullptr)
        rc = TZE_OUT_OF_CLMEM;
      else
        std::memcpy(dst->dynamic_binds, src->dynamic_binds, n * sizeof(_TZ_DynamicBind));
    }
  }
  // Any failed step ends here, and what had been copied so far is released rather than left as a
  // half-filled description.
  if (rc != 0) TZS_free_queryinfo_parts(dst);
  return rc;
}

// Binds a caller's buffer to a parameter, with positions counting from 1. The pointers are stored
// as given, so buffer and indicator must stay valid for as long as the query uses them.
int TZ_queryinfo_set_dynamic_bind(_TZ_QueryInfo* query, int position, int32_t type, int32_t size, void* buffer,
                                  int16_t* indicator) {
  if (query == nullptr || buffer == nullptr || indicator == nullptr) return TZE_INVALID_POINTER;
  if (position < 1 || position > kMaxItems) return TZE_INVALID_PARAM_VALUE;
  // The arrays grow to reach the position and do not shrink. With 2 parameters and position 5, n
  // is 5: slots 1 and 2 keep their contents, 3 and 4 get defaults, and 5 is set below.
  const int n = query->param_count > position ? query->param_count : position;
  // The second test covers a query that has parameter types but no binds yet: n is unchanged, but
  // a bind array of that length still has to be made.
  if (n > query->param_count || query->dynamic_binds == nullptr) {
    auto* params = static_cast<_TZ_ParamInfo*>(std::calloc(static_cast<size_t>(n), sizeof(_TZ_ParamInfo)));
    auto* binds = static_cast<_TZ_DynamicBind*>(std::calloc(static_cast<size_t>(n), sizeof(_TZ_DynamicBind)));
    // Both arrays are obtained before the old ones are touched, so running out of memory leaves
    // the query unchanged.
    if (params == nullptr || binds == nullptr) {
      std::free(params);
      std::free(binds);
      return TZE_OUT_OF_CLMEM;
    }
    // Gives skipped positions a definite type and size, the same pair
    // TZ_locate_table_with_progress uses for its int32_t code. Their binds stay zeroed until set,
    // and entries that existed before are copied over these defaults.
    for (int i = 0; i < n; ++i) params[i] = _TZ_ParamInfo{2, 4};
    if (query->params != nullptr)
      std::memcpy(params, query->params, sizeof(_TZ_ParamInfo) * static_cast<size_t>(query->param_count));
    if (query->dynamic_binds != nullptr)
      std::memcpy(binds, query->dynamic_binds, sizeof(_TZ_DynamicBind) * static_cast<size_t>(query->param_count));
    std::free(query->params);
    std::free(query->dynamic_binds);
    query->params = params;
    query->dynamic_binds = binds;
    query->param_count = static_cast<int16_t>(n);
  }
  query->params[position - 1] = _TZ_ParamInfo{type, size};
  query->dynamic_binds[position - 1] = _TZ_DynamicBind{buffer, indicator};
  return 0;
}

// One free is enough because the definitions are released as a single block.
void TZ_table_free_descriptions(_DB_ColumnDefinition* defs) { std::free(defs); }

// Reads [database:][owner.]table, plus .column when is_column is set. So db:own.tab fills
// database, owner and table, while tab.col with is_column fills table and column. The connection
// is not used, and the outputs are meaningful only when the call returns 0.
int TZ_table_parse_qualified_name(TZ_CONNECTION*, const char* name, char* database, char* owner, char* table,
                                  char* column, int32_t is_column) {
  if (name == nullptr || database == nullptr || owner == nullptr || table == nullptr || column == nullptr)
    return TZE_INVALID_POINTER;
  database[0] = owner[0] = table[0] = column[0] = 0;
  std::vector<std::string> at;
  if (!split(name, ':', &at) || at.size() > 2) return TZE_INVALID_PARAM_VALUE;
  if (at.size() == 2 && !put_part(at[0], database, TZ_NAME_PART_LEN)) return TZE_INVALID_PARAM_VALUE;
  std::vector<std::string> parts;
  // The result needs no test: the whole name had balanced quotes and was cut only outside them, so
  // the last piece is balanced too.
  split(at.back(), '.', &parts);
  // The fewest dotted parts allowed; one more means an owner comes first. With is_column,
  // own.tab.col has 3 parts, need + 1, so the first is the owner; tab.col has 2 and gives none.
  const size_t need = is_column ? 2 : 1;
  if (parts.size() < need || parts.size() > need + 1) return TZE_INVALID_PARAM_VALUE;
  size_t k = 0;
  if (parts.size() == need + 1 && !put_part(parts[k++], owner, TZ_NAME_PART_LEN)) return TZE_INVALID_PARAM_VALUE;
  if (at.size() == 2 && owner[0] == 0) return TZE_INVALID_PARAM_VALUE;  // a database needs its owner
  if (!put_part(parts[k++], table, TZ_NAME_TABLE_LEN)) return TZE_INVALID_PARAM_VALUE;
  if (is_column && !put_part(parts[k], column, TZ_NAME_PART_LEN)) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

// The reverse of the parser: db, own, tab and col give db:own.tab.col. Null and empty parts are
// both left out, and a column alone gives just the column. out must have room for
// TZ_QUALIFIED_NAME_LEN bytes.
int TZ_table_make_qualified_name(TZ_CONNECTION*, const char* database, const char* owner, const char* table,
                                 const char* column, char* out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  out[0] = 0;
  auto has = [](const char* s) { return s != nullptr && *s != 0; };
  // A database without an owner, or an owner without a table, would give a name the parser reads
  // differently or refuses.
  if ((has(database) && !has(owner)) || (has(owner) && !has(table))) return TZE_INVALID_PARAM_VALUE;
  std::string r;
  if (has(database)) r += std::string(database) + ":";
  if (has(owner)) r += std::string(owner) + ".";
  if (has(table)) r += table;
  if (has(column)) r += (r.empty() ? "" : ".") + std::string(column);
  // A name that is too long is refused, not cut, and out stays the empty string set at the start.
  if (r.size() + 1 > static_cast<size_t>(TZ_QUALIFIED_NAME_LEN)) return TZE_INVALID_PARAM_VALUE;
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

int TZ_reginfo_create(_TZ_Registration** reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  *reg = static_cast<_TZ_Registration*>(std::calloc(1, sizeof(_TZ_Registration)));
  if (*reg == nullptr) return TZE_OUT_OF_CLMEM;
  // Four bytes: the three letters and the terminating zero.
  std::memcpy((*reg)->tag, "ReG", 4);
  (*reg)->minimum_id = 1;
  return 0;
}

void TZ_reginfo_free(_TZ_Registration* reg) { std::free(reg); }

int TZ_registration_get_info(TZ_CONNECTION* conn, const char* table, _TZ_Registration* reg) {
  return TZ_registration_get_by_name(conn, table, reg);
}

int TZ_reginfo_set_creation_keyword(_TZ_Registration* reg, const char* keyword) {
  if (reg == nullptr || keyword == nullptr) return TZE_INVALID_POINTER;
  // Each conversion failure is reported as a bad parameter, whatever code the converter gave.
  return TZS_utf8_to_wstr(reg->config_keyword, TZ_REG_KEYWORD_LEN, keyword) == 0 ? 0 : TZE_INVALID_PARAM_VALUE;
}

// Sets or clears the row id column and keeps the flags in agreement with it. column must be
// non-null even for the NONE type, where its text is not read.
int TZ_reginfo_set_rowid_column(_TZ_Registration* reg, const char* column, int32_t type) {
  if (reg == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  if (type == TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_NONE) {
    reg->rowid_column[0] = 0;
    // Row locking is dropped together with the column. Setting a column again later does not turn
    // it back on.
    reg->object_flags &= ~(TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_ROW_LOCKING);
    return 0;
  }
  if (type != TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_SDE && type != TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_USER)
    return TZE_INVALID_PARAM_VALUE;
  // The name is accepted before the flags change, so a refused name leaves object_flags alone.
  if (*column == 0 || TZS_utf8_to_wstr(reg->rowid_column, TZ_REG_COLUMN_LEN, column) != 0)
    return TZE_INVALID_PARAM_VALUE;
  reg->object_flags |= TZ_REG_ROWID_COLUMN;
  // The two types differ only in this bit, which has to be cleared for USER because an earlier
  // call may have set it.
  if (type == TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_SDE)
    reg->object_flags |= TZ_REG_ROWID_SYSTEM;
  else
    reg->object_flags &= ~TZ_REG_ROWID_SYSTEM;
  return 0;
}

int TZ_reginfo_set_table_name(_TZ_Registration* reg, const char* table) {
  if (reg == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  char database[TZ_NAME_PART_LEN], owner[TZ_NAME_PART_LEN], name[TZ_NAME_TABLE_LEN], column[TZ_NAME_PART_LEN];
  // The null connection is fine because the parser ignores that argument. The last argument, 0,
  // means that a name with a column part is not expected.
  int rc = TZ_table_parse_qualified_name(nullptr, table, database, owner, name, column, 0);
  if (rc != 0) return rc;
  // Every part is converted into a local array first, so a part that fails to convert leaves the
  // registration untouched.
  char16_t wtable[TZ_REG_TABLE_LEN], wowner[TZ_REG_OWNER_LEN], wdb[TZ_REG_DATABASE_LEN];
  if (TZS_utf8_to_wstr(wtable, TZ_REG_TABLE_LEN, name) != 0 || TZS_utf8_to_wstr(wowner, TZ_REG_OWNER_LEN, owner) != 0 ||
      TZS_utf8_to_wstr(wdb, TZ_REG_DATABASE_LEN, database) != 0)
    return TZE_INVALID_PARAM_VALUE;
  std::memcpy(reg->table_name, wtable, sizeof wtable);
  // An unqualified name keeps the owner and database already in the record: with owner a, the name
  // t leaves a in place, while b.t replaces it with b.
  if (owner[0] != 0) std::memcpy(reg->owner, wowner, sizeof wowner);
  if (database[0] != 0) std::memcpy(reg->database_name, wdb, sizeof wdb);
  return 0;
}

int TZ_reginfo_is_multiversion(const _TZ_Registration* reg) {
  // A null registration counts as not multiversioned, so the answer 0 does not prove that a record
  // was given.
  return reg != nullptr && (reg->object_flags & TZ_REG_MULTIVERSION) != 0 ? 1 : 0;
}

int TZ_versioninfo_create(_TZ_VersionInfo** version) {
  if (version == nullptr) return TZE_INVALID_POINTER;
  *version = static_cast<_TZ_VersionInfo*>(std::calloc(1, sizeof(_TZ_VersionInfo)));
  return *version != nullptr ? 0 : TZE_OUT_OF_CLMEM;
}

void TZ_versioninfo_free(_TZ_VersionInfo* version) { std::free(version); }

int TZ_versioninfo_get_state_id64(const _TZ_VersionInfo* version, int64_t* state_id) {
  if (version == nullptr || state_id == nullptr) return TZE_INVALID_POINTER;
  *state_id = version->state_id;
  return 0;
}

// Makes a zeroed layer record with two empty coordinate references. The record owns both, and
// TZ_layerinfo_free releases them with it.
int TZ_layerinfo_create(_DB_LayerRecord** layer) {
  if (layer == nullptr) return TZE_INVALID_POINTER;
  *layer = nullptr;
  auto* l = static_cast<_DB_LayerRecord*>(std::calloc(1, sizeof(_DB_LayerRecord)));
  if (l == nullptr) return TZE_OUT_OF_CLMEM;
  HxCoordRef* cr = nullptr;
  HxCoordRef* sec = nullptr;
  if (HxCoordRefCreate(&cr) != 0 || HxCoordRefCreate(&sec) != 0) {
    // The second reference is created only after the first succeeds, so on this path sec was not
    // made and cr is the one that may need freeing.
    HxCoordRefFree(cr);
    std::free(l);
    return TZE_OUT_OF_CLMEM;
  }
  l->coordref = cr;
  l->sec_coordref = sec;
  *layer = l;
  return 0;
}

void TZ_layerinfo_free(_DB_LayerRecord* layer) {
  if (layer == nullptr) return;
  HxCoordRefFree(static_cast<HxCoordRef*>(layer->coordref));
  HxCoordRefFree(static_cast<HxCoordRef*>(layer->sec_coordref));
  std::free(layer);
}

// Copies the layer's reference into one the caller has already created; the layer keeps its own. A
// failed copy is reported as out of memory whatever the cause.
int TZ_layerinfo_get_coordref(const _DB_LayerRecord* layer, HxCoordRef* coordref) {
  if (layer == nullptr || coordref == nullptr) return TZE_INVALID_POINTER;
  if (layer->coordref == nullptr) return TZE_INVALID_PARAM_VALUE;
  return HxCoordRefDuplicate(static_cast<const HxCoordRef*>(layer->coordref), coordref) == 0 ? 0 : TZE_OUT_OF_CLMEM;
}

// Hands out the entity flags whole, including the z and measure bits that the next two functions
// test, so a caller comparing shape types has to allow for those bits.
int TZ_layerinfo_get_shape_types(const _DB_LayerRecord* layer, int32_t* types) {
  if (layer == nullptr || types == nullptr) return TZE_INVALID_POINTER;
  *types = layer->eflags;
  return 0;
}

// Entity-flag bits of a layer whose shapes carry z, and measures.
int TZ_layerinfo_is_3D(const _DB_LayerRecord* layer) {
  // A null layer gives 0, the same answer as a layer without z.
  return layer != nullptr && (layer->eflags & HX_SHAPE_HAS_Z) != 0 ? 1 : 0;
}

int TZ_layerinfo_is_measured(const _DB_LayerRecord* layer) {
  return layer != nullptr && (layer->eflags & HX_SHAPE_HAS_M) != 0 ? 1 : 0;
}

}  // extern "C"
