// xml_workers.cpp: the XML workers (see xml_workers.h). Each runs its checks in the order clients see them, then
// the database layer's XML steps; a failure rolls the default transaction back and keeps the extended error.
#include "services/xml_workers.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog/table_describe.h"
#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/dbms_properties.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/xml_columns.h"
#include "schema/stamps.h"
#include "schema/xml_id_ranges.h"
#include "services/archive_links.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "xml/xml_parse.h"
#include "xml/xpath.h"

namespace {

// The type value that marks an XML column in a table description; the loops over described columns
// skip every other type.
constexpr int kXmlType = 10;
// Column flag: the column's documents load without index upkeep.
constexpr int32_t kXmlLoadMode = 0x1;
// The one lookup failure that create_column_storage welcomes: it means the index name is still
// free.
constexpr int kIndexNoExist = TZE_XML_INDEX_NOEXIST;

// The DBMS's answer brought to exactly 1 or 0, the form the parser and the tag copy take their
// case flag in.
int case_rule(srvr_info* server) { return DB_dbms_is_case_sensitive(server->conn) ? 1 : 0; }

// While it lives, a parse on this thread ends once the session's client has gone: nobody would read its answer,
// and a large document keeps a session busy for a while.
class ParseForClient {
 public:
  // The object must be created before the parse it covers and live until that parse returns.
  explicit ParseForClient(srvr_info* server) { DB_xml_set_still_wanted(&client_there, server->channel); }
  // Taking the callback away matters as much as setting it: left in place, it would keep pointing
  // at this session's channel for later parses.
  ~ParseForClient() { DB_xml_set_still_wanted(nullptr, nullptr); }
  ParseForClient(const ParseForClient&) = delete;
  ParseForClient& operator=(const ParseForClient&) = delete;

 private:
  // The sense is turned round here: the channel tells whether the peer is gone, the parser asks
  // whether the answer is still wanted.
  static int client_there(void* channel) { return CH_peer_gone(static_cast<TZ_CHANNEL*>(channel)) ? 0 : 1; }
};

// The default transaction of a writing worker: rolled back unless committed.
class Transaction {
 public:
  // Creating the guard starts nothing, so a worker can declare it before its checks and return
  // early without a rollback.
  explicit Transaction(srvr_info* server) : server_(server) {}
  ~Transaction() {
    // The rollback's result is ignored, and the server record is not written here, so the error
    // kept by the failing step is still the one the client gets.
    if (open_) DB_trans_updt_rollback(server_->conn);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  int start() {
    int rc = DB_trans_def_start(server_->conn);
    // Only a transaction that really started is rolled back later.
    open_ = rc == 0;
    return rc != 0 ? sv_keep_xerr(server_, rc) : 0;
  }
  int commit() {
    // Cleared before the commit is tried, so the destructor never follows a commit with a
    // rollback, whatever the commit answers.
    open_ = false;
    int rc = DB_trans_def_commit(server_->conn);
    return rc != 0 ? sv_keep_xerr(server_, rc) : 0;
  }

 private:
  srvr_info* server_;
  bool open_ = false;
};

// Each tag path must be one the XPath of XML columns can name (S_validate_index).
int validate_index(srvr_info* server, const _TZ_XmlIndexInfo* info) {
  // No definition means a column without an index, which is valid. Otherwise the first bad tag
  // ends the check and its error is kept.
  if (info == nullptr) return 0;
  for (int i = 0; i < info->tag_count; ++i) {
    int rc = DB_xpath_validate_tag(server->conn, info->tags[i].tag_name);
    if (rc != 0) return sv_keep_xerr(server, rc);
  }
  return 0;
}

// "owner.name" when the definition names an owner, else the name.
void index_lookup_name(const _TZ_XmlIndexInfo* info, char16_t* out, size_t units) {
  // Owner "ANN" and name "IDX" give "ANN.IDX"; with an empty owner the result is just "IDX".
  std::u16string name = info->owner[0] != 0 ? std::u16string(info->owner) + u"." + info->name : std::u16string(info->name);
  TZS_wstrlcpy(out, name.c_str(), units);
}

int alter_xml_bit(srvr_info* server, const _TZ_Registration* changed) {
  // The hook is null until it is assigned, and the workers that set or clear a table's XML flag
  // then fail with TZE_NOT_IMPLEMENTED instead of leaving the flag out of step with the columns.
  if (sv_xml_registration_alter == nullptr) return TZE_NOT_IMPLEMENTED;
  return sv_xml_registration_alter(server->registry, changed);
}

// The registration of a column's table, with the owner and database checks of the column workers.
int owned_registration(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  // A failure here comes from the registration cache and not from a DBMS call, so only its code is
  // kept.
  int rc = registration_get_by_name(server->registry, table, reg);
  if (rc != 0) return sv_keep_code(server, rc);
  // The check uses the owner and database of the registration found, not the text the client sent,
  // so a name given without an owner is judged by the table it led to.
  return sv_owner_here(server, reg->database_name, reg->owner);
}

// The start of a column worker: the read-only code, the transaction, the table's registration with its checks.
int start_column_work(srvr_info* server, const char16_t* table, Transaction* tx, _TZ_Registration* reg) {
  // The read-only refusal comes before the start, so a refused worker opens no transaction. Once
  // started, the transaction belongs to the caller's guard: a failure in the checks just returns
  // and the guard rolls back.
  if (int rc = sv_read_only(server)) return rc;
  if (int rc = tx->start()) return rc;
  return owned_registration(server, table, reg);
}

// The storage of a new column with its index definition (S_xmlcolumn_create); the caller rolls back.
int create_column_storage(srvr_info* server, const _TZ_Registration* reg, _TZ_XmlColumnInfo* column) {
  _TZ_XmlIndexInfo* info = column->index_info;
  // Remembers whether this call itself stored the index definition. The undo steps below delete
  // the index only then, so a shared template or a definition that was never stored is left alone.
  bool store_index = false;
  char16_t name[2 * TZ_XML_INDEX_NAME_LEN + 2];
  if (info != nullptr) {
    if (int rc = validate_index(server, info)) return rc;
    index_lookup_name(info, name, std::size(name));
    _TZ_XmlIndexInfo stored{};
    int rc = DB_xmlindex_get_info(server->conn, name, &stored);
    if (info->index_type == 1) {
      // A template must exist and match.
      if (rc != 0) return sv_keep_xerr(server, rc);
      // Type and tag count decide the match: a stored template of 5 tags against a definition with
      // 4 gives TZE_XML_INDEX_EXISTS.
      bool equal = stored.index_type == info->index_type && stored.tag_count == info->tag_count;
      DB_xmlindex_free_tags(&stored);
      if (!equal) return TZE_XML_INDEX_EXISTS;
      // The column is tied to the template already stored, so its id is taken over and no new
      // index is created.
      info->index_id = stored.index_id;
    } else {
      DB_xmlindex_free_tags(&stored);
      // For every type but a template the lookup has to fail: success means the name is taken, and
      // any failure other than "no such index" is a real error.
      if (rc == 0) return TZE_XML_INDEX_EXISTS;
      if (rc != kIndexNoExist) return sv_keep_xerr(server, rc);
      // Types 3 and 4 are not stored while they have no tags; with tags they turn into type 2,
      // which is. Type 3 with 2 tags becomes type 2 and is created, while type 4 with 0 tags stays
      // 4 and is skipped. The change is made in the caller's record, so the column creation below
      // sees it.
      if ((info->index_type == 3 || info->index_type == 4) && info->tag_count > 0) info->index_type = 2;
      store_index = !(info->index_type == 3 || info->index_type == 4);
      if (store_index && (rc = DB_xmlindex_create(server->conn, info)) != 0) return sv_keep_xerr(server, rc);
    }
  }
  if (int rc = DB_xmlcolumn_create(server->conn, column, reg); rc != 0) {
    // Deleting the index would replace the connection's error, so the column's error is saved
    // first. Its destructor also writes the server record, which is why rc is returned without
    // sv_keep_xerr.
    SvSavedError keep(server);
    if (store_index) DB_xmlindex_delete(server->conn, name);
    return rc;
  }
  // The flag is set in a copy, so the caller's registration still shows the state from before the
  // column was added.
  _TZ_Registration changed = *reg;
  changed.object_flags |= TZ_REG_XML;
  if (int rc = alter_xml_bit(server, &changed); rc != 0) {
    // The undo runs backwards, the column before the index it refers to, with the first error
    // saved across both steps.
    SvSavedError keep(server);
    DB_xmlcolumn_delete(server->conn, reg, column->column);
    if (store_index) DB_xmlindex_delete(server->conn, name);
    return rc;
  }
  return 0;
}

// The history copy of an index is named after it with "_h"; a name of 29 units or more keeps its first 29.
void history_index_name(_TZ_XmlIndexInfo* info) {
  // "ROADS_IX" becomes "ROADS_IX_h"; a name of 35 units is cut to 29 and ends up with 31.
  size_t n = std::min<size_t>(std::char_traits<char16_t>::length(info->name), 29);
  info->name[n] = 0;
  TZS_wstrlcpy(info->name + n, u"_h", size_t(TZ_XML_INDEX_NAME_LEN) - n);
}

// The column of a table deleted with its index definition (S_xmlcolumn_delete).
int delete_column_storage(srvr_info* server, const _TZ_Registration* reg, const char16_t* table,
                          const char16_t* column) {
  _TZ_XmlColumnInfo stored{};
  // Reading the column first makes an unknown column fail before anything is deleted.
  int rc = DB_xmlcolumn_get_info(server->conn, table, column, &stored);
  if (rc == 0) rc = DB_xmlcolumn_delete(server->conn, reg, column);
  // The tags hang off the index record, so they are freed before the record itself. Both frees run
  // whether the delete worked or not.
  DB_xmlindex_free_tags(stored.index_info);
  std::free(stored.index_info);
  // On success the result is that of the stamp update, so a failure there reaches the caller as a
  // failed delete.
  return rc != 0 ? sv_keep_xerr(server, rc) : SM_xml_touch(server->shared);
}

// Empties every XML column of the table and restarts its document ids at the column's minimum id; stops at the
// first failure (its extended error kept).
int truncate_xml_columns(srvr_info* server, const _TZ_Registration& reg) {
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg.database_name, reg.owner, reg.table_name, table);
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int rc = DB_table_describe(server->conn, table, &reg, &count, &defs);
  // The status is part of the loop condition, so no later column is touched once a step has
  // failed.
  for (int c = 0; rc == 0 && c < count; ++c) {
    if (defs[c].type != kXmlType) continue;
    _TZ_XmlColumnInfo column{};
    TZS_wstrlcpy(column.table, table, TZ_XML_TABLE_LEN);
    TZS_wstrlcpy(column.column, defs[c].name, TZ_XML_COLUMN_LEN);
    // The order counts: the ids may restart only once the documents are gone, or new documents
    // would get ids that stored ones still use. The column record is read in between because it
    // supplies the column id and the minimum id.
    rc = DB_xml_column_truncate(server->conn, &column);
    if (rc == 0) rc = DB_xmlcolumn_get_info(server->conn, table, defs[c].name, &column);
    if (rc == 0) rc = SM_xml_set_id_start(server->shared, &reg, defs[c].name, column.column_id, column.minimum_id);
    // Freed on each pass, also on the one whose step failed, because the loop ends only after this
    // line.
    TZ_xmlcolumn_free_index(&column);
  }
  std::free(defs);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

}  // namespace

extern "C" {

int xmlindex_create(srvr_info* server, _TZ_XmlIndexInfo* info) {
  if (server == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  if (int rc = sv_read_only(server)) return rc;
  Transaction tx(server);
  int rc = tx.start();
  if (rc == 0) rc = validate_index(server, info);
  // The result of sv_keep_xerr is dropped because rc already holds the same code; the call is
  // there to keep the error text.
  if (rc == 0 && (rc = DB_xmlindex_create(server->conn, info)) != 0) sv_keep_xerr(server, rc);
  if (rc == 0) rc = tx.commit();
  // The stamp moves only after the commit, so whoever reacts to it finds the new definition in
  // place. A failed step returns its own code and leaves the stamp as it was.
  return rc == 0 ? SM_xml_touch(server->shared) : rc;
}

int xmlindex_alter(srvr_info* server, _TZ_XmlIndexInfo* info) {
  if (server == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  if (int rc = sv_read_only(server)) return rc;
  Transaction tx(server);
  int rc = tx.start();
  char16_t name[2 * TZ_XML_INDEX_NAME_LEN + 2];
  // Built even when the start failed; that is harmless, since each step below first looks at rc.
  index_lookup_name(info, name, std::size(name));
  _TZ_XmlIndexInfo stored{};
  if (rc == 0 && (rc = DB_xmlindex_get_info(server->conn, name, &stored)) != 0) sv_keep_xerr(server, rc);
  // An alteration may change the tags of a definition but not its type, so the stored type is
  // compared before anything is written.
  if (rc == 0 && stored.index_type != info->index_type) rc = TZE_XML_INDEX_TYPE_CHANGE;
  if (rc == 0) rc = validate_index(server, info);
  if (rc == 0 && (rc = DB_xmlindex_alter(server->conn, info)) != 0) sv_keep_xerr(server, rc);
  // All paths after the start come through here, so the stored tags are freed on failure as well.
  DB_xmlindex_free_tags(&stored);
  if (rc == 0) rc = tx.commit();
  return rc == 0 ? SM_xml_touch(server->shared) : rc;
}

int xmlindex_delete(srvr_info* server, const char16_t* name) {
  if (server == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  if (int rc = sv_read_only(server)) return rc;
  Transaction tx(server);
  int rc = tx.start();
  _TZ_XmlIndexInfo stored{};
  // The definition is read only to make sure it exists; its tags are of no use here and are freed
  // at once.
  if (rc == 0 && (rc = DB_xmlindex_get_info(server->conn, name, &stored)) != 0) sv_keep_xerr(server, rc);
  DB_xmlindex_free_tags(&stored);
  if (rc == 0 && (rc = DB_xmlindex_delete(server->conn, name)) != 0) sv_keep_xerr(server, rc);
  if (rc == 0) rc = tx.commit();
  return rc == 0 ? SM_xml_touch(server->shared) : rc;
}

int xmlindex_get_info(srvr_info* server, const char16_t* name, _TZ_XmlIndexInfo* info) {
  if (server == nullptr || name == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  // A pure read, so it needs neither the read-only check nor a transaction. The tags read into
  // info are not freed here and remain the caller's to free.
  int rc = DB_xmlindex_get_info(server->conn, name, info);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

int xmlindex_get_list(srvr_info* server, const char16_t* filter, int32_t* count, _TZ_XmlIndexInfo** list) {
  if (server == nullptr || count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  // The filter is passed on unchecked, even when null, while count and list were emptied
  // beforehand so that a failure does not leave old values in them.
  int rc = DB_xmlindex_get_list(server->conn, filter, count, list);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

int xmlindex_update_text_index(srvr_info* server, const char16_t* table, const char16_t* column) {
  if (server == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  if (int rc = sv_read_only(server)) return rc;
  Transaction tx(server);
  int rc = tx.start();
  _TZ_Registration reg{};
  // Only the registration is looked up, without the owner check the column workers make through
  // owned_registration.
  if (rc == 0 && (rc = registration_get_by_name(server->registry, table, &reg)) != 0) sv_keep_code(server, rc);
  _TZ_XmlColumnInfo stored{};
  if (rc == 0 && (rc = DB_xmlcolumn_get_info(server->conn, table, column, &stored)) != 0) sv_keep_xerr(server, rc);
  // The stored column record, not anything from the client, tells the database layer which text
  // index to update.
  if (rc == 0 && (rc = DB_xmlindex_update_text_index(server->conn, &stored)) != 0) sv_keep_xerr(server, rc);
  DB_xmlindex_free_tags(stored.index_info);
  std::free(stored.index_info);
  return rc == 0 ? tx.commit() : rc;
}

int generate_xmlindex_from_doc(srvr_info* server, const TZ_XMLDOC* doc, _TZ_XmlIndexInfo* info) {
  if (server == nullptr || doc == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  XMLTAG_LIST tags{0, nullptr};
  int case_flag = case_rule(server);
  ParseForClient for_client(server);
  // Parsed without an index definition, so the parser only collects the tags it meets; the
  // definition is then built from that list under the same case flag.
  int rc = DB_xml_parse_doc(server->conn, doc, nullptr, case_flag, &tags, nullptr, nullptr, nullptr, nullptr);
  if (rc != 0) return sv_keep_xerr(server, rc);
  // -66 when the definition would pass what the channel carries: the answer's reader refuses such a record.
  rc = DB_xml_copy_xmlindexinfo_from_tags(info, case_flag, &tags);
  // The definition has been filled by now, so the list is freed before the status is looked at,
  // and a refused definition frees it too.
  DB_xml_free_tag_values(tags.first, tags.count);
  return rc != 0 ? sv_keep_code(server, rc) : 0;
}

int xmldoc_get_tag_conflicts(srvr_info* server, const TZ_XMLDOC* doc, const _TZ_XmlIndexInfo* info,
                             int32_t* count, _TZ_XmlIndexTag** tags) {
  if (server == nullptr || doc == nullptr || info == nullptr || count == nullptr || tags == nullptr)
    return TZE_INVALID_POINTER;
  *count = 0;
  *tags = nullptr;
  // The parser fills both lists, but only the conflicts are answered; the values are collected and
  // thrown away.
  XMLTAG_LIST values{0, nullptr}, conflicts{0, nullptr};
  ParseForClient for_client(server);
  int rc = DB_xml_parse_doc(server->conn, doc, info, case_rule(server), &values, &conflicts, nullptr, nullptr,
                            nullptr);
  if (rc != 0) sv_keep_xerr(server, rc);
  // The answer's reader takes no longer list of tags.
  if (rc == 0 && conflicts.count > TZ_XML_MAX_INDEX_TAGS) rc = sv_keep_code(server, TZE_INVALID_PARAM_VALUE);
  if (rc == 0 && conflicts.count > 0) {
    *tags = static_cast<_TZ_XmlIndexTag*>(std::calloc(size_t(conflicts.count), sizeof(_TZ_XmlIndexTag)));
    // From here rc guards the loop, so a failed allocation skips the copying and leaves the count
    // at 0.
    if (*tags == nullptr) rc = TZE_OUT_OF_SVMEM;
    int i = 0;
    // Bounded by both the list's end and its count, so the array sized by that count cannot be
    // overrun.
    for (XMLTAG_INFO* t = conflicts.first; rc == 0 && t != nullptr && i < conflicts.count; t = t->next, ++i) {
      TZS_wstrlcpy((*tags)[i].tag_name, t->tag, TZ_XML_TAG_NAME_LEN);
      (*tags)[i].data_type = t->type;
    }
    // Set last and from the entries really copied, so a caller never sees a count without a filled
    // array.
    if (rc == 0) *count = i;
  }
  // Both lists are freed on every path after the parse, including a failed one, where they may be
  // partly filled.
  DB_xml_free_tag_values(values.first, values.count);
  DB_xml_free_tag_values(conflicts.first, conflicts.count);
  return rc;
}

int xmlcolumn_create(srvr_info* server, _TZ_XmlColumnInfo* column) {
  if (server == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  Transaction tx(server);
  _TZ_Registration reg;
  // The guard is declared above, so each return from here to the commit rolls the transaction back
  // without further care.
  if (int rc = start_column_work(server, column->table, &tx, &reg)) return rc;
  // The column name by the one folding rule of names (a quoted name keeps its case).
  sv_fold_name(server, column->column, TZ_XML_COLUMN_LEN);
  // Neither the row-id column nor a layer's column can hold documents.
  if ((reg.object_flags & TZ_REG_ROWID_COLUMN) != 0 && sv_same_name(server, reg.rowid_column, column->column))
    return TZE_INVALID_COLUMN_TYPE;
  if ((reg.object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    // Here success is the bad case: a layer was found on this very column. TZE_NO_LAYERS is the
    // answer hoped for, and any other code is a real failure.
    int rc = DB_layer_get_info_by_table_name(server->conn, nullptr, column->table, column->column, nullptr, &layer);
    if (rc == 0) return TZE_INVALID_COLUMN_TYPE;
    if (rc != TZE_NO_LAYERS) return sv_keep_xerr(server, rc);
  }
  // Without the table's XML flag there can be no XML column to clash with, so the catalogue is
  // asked only when the flag is set.
  if ((reg.object_flags & TZ_REG_XML) != 0) {
    int is_xml = 0;
    int rc = db_is_xml_column(server->conn, column->table, column->column, &is_xml);
    if (rc != 0) return sv_keep_xerr(server, rc);
    if (is_xml) return TZE_XML_COLUMN_EXISTS;
  }
  if (column->config_keyword[0] == 0) TZS_wstrlcpy(column->config_keyword, u"DEFAULTS", TZ_XML_KEYWORD_LEN);
  // Copied after the name was folded and the keyword filled in, so the history column gets both,
  // but before the creation below writes into the client's record.
  _TZ_XmlColumnInfo history = *column;
  _TZ_XmlIndexInfo history_index{};
  if (int rc = create_column_storage(server, &reg, column)) return rc;
  if ((reg.object_flags & TZ_REG_ARCHIVING) != 0) {
    _TZ_Registration hist{};
    int rc = archive_get_history_registration(server, &reg, &hist);
    if (rc == 0) {
      DB_table_make_name(hist.database_name, hist.owner, hist.table_name, history.table);
      if (column->index_info != nullptr) {
        // The index definition, unlike the column, is copied after the first creation, so it
        // carries the type that was really stored (a type 3 with tags is already 2). The tags
        // themselves are shared with the client's record and must not be freed through this copy.
        history_index = *column->index_info;
        history_index_name(&history_index);
        history.index_info = &history_index;
      }
      rc = create_column_storage(server, &hist, &history);
    }
    if (rc != 0) {
      // delete_column_storage writes its own failure into the server record, so the history
      // table's error is saved around it. The inner scope restores that error before the
      // transaction guard rolls back.
      SvSavedError keep(server);
      delete_column_storage(server, &reg, column->table, column->column);
      return rc;
    }
  }
  if (int rc = tx.commit()) return rc;
  return SM_xml_touch(server->shared);
}

int xmlcolumn_alter(srvr_info* server, _TZ_XmlColumnInfo* column) {
  if (server == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  Transaction tx(server);
  _TZ_Registration reg;
  if (int rc = start_column_work(server, column->table, &tx, &reg)) return rc;
  _TZ_XmlColumnInfo stored{};
  int rc = DB_xmlcolumn_get_info(server->conn, column->table, column->column, &stored);
  if (rc != 0) return sv_keep_xerr(server, rc);
  // The exclusive lock refuses the alteration with TZE_TABLE_LOCKED while another connection holds
  // the table.
  SvTableLock lock(server);
  rc = lock.take(reg.registration_id);
  if (rc == 0) rc = validate_index(server, column->index_info);
  if (rc == 0 && column->config_keyword[0] == 0)
    TZS_wstrlcpy(column->config_keyword, u"DEFAULTS", TZ_XML_KEYWORD_LEN);
  // The create-only flag cannot be added to an existing column: it is refused when the new
  // definition has it and the stored one does not, and passes when both have it.
  if (rc == 0 && (column->xflags & TZ_XML_COLUMN_CREATE_ONLY) != 0 && (stored.xflags & TZ_XML_COLUMN_CREATE_ONLY) == 0)
    rc = TZE_XML_COLUMN_CREATE_ONLY;
  // A stored altering flag means an earlier alteration did not reach its end. It is completed
  // first, so the new one starts from a consistent index.
  if (rc == 0 && (stored.xflags & TZ_XML_COLUMN_ALTERING) != 0 &&
      (rc = DB_xml_redo_alter_index(server->conn, &stored)) != 0)
    sv_keep_xerr(server, rc);
  if (rc == 0) {
    // The stored id replaces whatever the client sent, so the steps below work on the column that
    // was looked up.
    column->column_id = stored.column_id;
    // The flag is up only while the alteration runs. It is taken off again even on failure, so
    // neither the final update nor the caller's record carries it.
    column->xflags |= TZ_XML_COLUMN_ALTERING;
    if ((rc = DB_xmlcolumn_alter(server->conn, &stored, column)) != 0) sv_keep_xerr(server, rc);
    column->xflags &= ~TZ_XML_COLUMN_ALTERING;
  }
  // Writes the finished definition, now without the altering flag; if this were skipped after an
  // alteration, the next one would have no settled record to start from.
  if (rc == 0 && (rc = DB_xmlcolumn_update(server->conn, column)) != 0) sv_keep_xerr(server, rc);
  TZ_xmlcolumn_free_index(&stored);
  if (rc != 0) return rc;
  lock.release();
  if ((rc = tx.commit()) != 0) return rc;
  return SM_xml_touch(server->shared);
}

int xmlcolumn_delete(srvr_info* server, const char16_t* table, const char16_t* column) {
  if (server == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  Transaction tx(server);
  _TZ_Registration reg;
  if (int rc = start_column_work(server, table, &tx, &reg)) return rc;
  if (int rc = delete_column_storage(server, &reg, table, column)) return rc;
  if ((reg.object_flags & TZ_REG_ARCHIVING) != 0) {
    _TZ_Registration hist{};
    char16_t name[DB_QUALIFIED_NAME_LEN];
    int rc = archive_get_history_registration(server, &reg, &hist);
    if (rc == 0) {
      DB_table_make_name(hist.database_name, hist.owner, hist.table_name, name);
      // The history table's column bears the same name as the base table's; only the table name
      // differs.
      rc = delete_column_storage(server, &hist, name, column);
    }
    // Returning before the commit lets the guard roll back the base table's deletion too, so both
    // tables lose the column or neither does.
    if (rc != 0) return rc;
  }
  return tx.commit();
}

int xmlcolumn_get_info(srvr_info* server, const char16_t* table, const char16_t* column, _TZ_XmlColumnInfo* info) {
  if (server == nullptr || table == nullptr || column == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  int rc = DB_xmlcolumn_get_info(server->conn, table, column, info);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

// Null until it is assigned; alter_xml_bit tests it before each call.
int (*sv_xml_registration_alter)(srvr_registry* cache, const _TZ_Registration* reg) = nullptr;

int xml_columns_set_mode(srvr_info* server, const _TZ_Registration* reg, int mode) {
  if (server == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  // No transaction is started here, so a caller that wants all columns switched or none has to
  // hold one around the call.
  int rc = DB_table_describe(server->conn, table, reg, &count, &defs);
  for (int c = 0; rc == 0 && c < count; ++c) {
    if (defs[c].type != kXmlType) continue;
    _TZ_XmlColumnInfo column{};
    rc = DB_xmlcolumn_get_info(server->conn, table, defs[c].name, &column);
    // Decides whether there is work to do: mode 1 acts on a column not yet loading, mode 2 on one
    // that is. A column already in the wanted mode takes neither branch.
    const bool loading = (column.xflags & kXmlLoadMode) != 0;
    if (rc == 0 && mode == 1 && !loading) {
      rc = DB_xml_set_load_mode(server->conn, &column);
      // The flag changes only in this local record; if the switch failed, the update below is
      // skipped and the stored flag stays as it was.
      column.xflags |= kXmlLoadMode;
    } else if (rc == 0 && mode == 2 && loading) {
      rc = DB_xml_set_normal_mode(server->conn, &column);
      column.xflags &= ~kXmlLoadMode;
    }
    if (rc == 0) rc = DB_xmlcolumn_update(server->conn, &column);
    TZ_xmlcolumn_free_index(&column);
  }
  std::free(defs);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

int xml_columns_delete(srvr_info* server, int all, _TZ_Registration* reg) {
  if (server == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  int rc = 0;
  if (all) {
    // A nonzero all removes the columns themselves and then the table's XML flag; zero only
    // empties them, so the flag has to stay.
    rc = DB_xml_columns_delete_all(server->conn, reg);
    if (rc != 0) {
      sv_keep_xerr(server, rc);
    } else {
      _TZ_Registration changed = *reg;
      changed.object_flags &= ~TZ_REG_XML;
      rc = alter_xml_bit(server, &changed);
      // A table that is gone or no longer registered has no flag left to clear, so these two codes
      // count as success.
      if (rc == TZE_TABLE_NOREGISTERED || rc == TZE_TABLE_NOEXIST) rc = 0;
    }
  } else {
    rc = truncate_xml_columns(server, *reg);
  }
  // The stamp moves even after a failure, since some columns may have changed before it. The
  // failure's code still wins over the stamp's result.
  int touched = SM_xml_touch(server->shared);
  return rc != 0 ? rc : touched;
}

int xml_get_new_id(srvr_info* server, int registration_id, int column_count, const _DB_ColumnDefinition* columns,
                   void** values, const int16_t* indicators) {
  if (server == nullptr || (column_count > 0 && (columns == nullptr || values == nullptr || indicators == nullptr)))
    return TZE_INVALID_POINTER;
  int result = 0;
  for (int i = 0; i < column_count; ++i) {
    // Each XML value slot points to a 32-bit document id. Columns of other types, and slots
    // without storage, are left untouched.
    if (columns[i].type != kXmlType || values[i] == nullptr) continue;
    auto* id = static_cast<int32_t*>(values[i]);
    *id = 0;
    // A null document keeps id 0 and uses up none of the column's ids.
    if (indicators[i] != TZ_IND_VALUE) continue;
    int next = table_get_xml_id_range(server, registration_id, columns[i].name, 1);
    // One failing column does not stop the rest; its id stays 0 and the last failure is returned.
    // A range answer of 0 is no valid id and becomes TZE_FAILURE, while a negative one is passed
    // on as it is.
    if (next < 1) result = next < 0 ? next : TZE_FAILURE;
    else *id = next;
  }
  return result;
}

time_t xml_get_time_of_last_DDL(void* server) {
  auto* s = static_cast<srvr_info*>(server);
  // Without a server or its shared state the answer is 0, which a caller cannot tell from a stamp
  // that reads 0.
  return s != nullptr && s->shared != nullptr ? SM_xml_get_time_last_modified(s->shared) : 0;
}

int xml_set_time_of_last_DDL(void* server) {
  auto* s = static_cast<srvr_info*>(server);
  return s != nullptr && s->shared != nullptr ? SM_xml_touch(s->shared) : TZE_INVALID_POINTER;
}

int table_get_xml_id_range(void* server, int registration_id, const char16_t* column, int count) {
  auto* s = static_cast<srvr_info*>(server);
  if (s == nullptr || s->shared == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  // A positive result is an id, as xml_get_new_id uses it with a count of 1, so only negative
  // results are treated and kept as errors.
  int rc = SM_xml_get_id_range(s->shared, registration_id, column, count);
  return rc < 0 ? sv_keep_xerr(s, rc) : rc;
}

}  // extern "C"
