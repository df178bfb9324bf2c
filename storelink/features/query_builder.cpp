// query_builder.cpp: the one SELECT of a query stream, made from the client's query description: the select
// list (shape columns as WKB, row-id items through the registration, "*" expanded over the
// layer's table, version aliases), the FROM text (tables as "owner"."table", the keyset as a derived table)
// and the WHERE text (the client's clause in parentheses, the log file and keyset restrictions); and the
// rewriting of client clauses for versioned reads.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "core/column_describe.h"
#include "core/db_services.h"
#include "core/layer_record.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "features/logfile_interface.h"
#include "features/state_select.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

U16 str(const char16_t* s) { return s != nullptr ? U16(s) : U16(); }

U16 lower_ascii(U16 s) {
  for (char16_t& c : s) c = TZS_wtolower(c);
  return s;
}

// Two client-form names (owners, tables, columns) by the one name rule.
bool same_name(const U16& a, const U16& b) { return db_name_equal(nullptr, a, b); }

// A column reference split into its parts, and which parts the client wrote.
struct Column {
  U16 text;  // as written
  char16_t database[DB_NAME_DATABASE_LEN] = {0};
  char16_t owner[DB_NAME_OWNER_LEN] = {0};
  char16_t table[DB_NAME_TABLE_LEN] = {0};
  char16_t column[DB_NAME_COLUMN_LEN] = {0};
  char16_t aggregate[DB_NAME_COLUMN_LEN] = {0};
  bool parsed = false;       // a reference the name parser could read
  bool names_owner = false;  // owner.table.column (or database:owner.table.column)
  bool names_table = false;  // at least table.column
};

// Dots of a reference outside double quotes and before any parenthesis (an argument list does not count).
int reference_dots(const U16& text) {
  int dots = 0;
  bool quoted = false;
  for (char16_t c : text) {
    if (c == u'"') quoted = !quoted;
    if (quoted) continue;
    if (c == u'(') break;
    if (c == u'.') ++dots;
  }
  return dots;
}

// The query's texts as the builder reads them.
struct Query {
  std::vector<U16> columns;
  std::vector<U16> tables;
  U16 where;
  U16 trailing;
};

class Builder {
 public:
  Builder(_DB_StreamRecord* s, const _SV_StateSelectInfo* ssi, const _TZ_LogInfo* log)
      : s_(s), conn_(s->conn), ssi_(ssi), log_(log), versioned_(db_is_versioned_read(ssi) != 0) {
    user_ = s->user != nullptr ? s->user : conn_->current_user;
  }

  int run(const Query& q, U16* select, U16* from, U16* where) {
    q_ = &q;
    int status = prepare_log();
    if (status == 0) status = make_select(q.columns, false, select);
    if (status == 0) status = make_from(from);
    if (status == 0) status = make_where(where);
    return status;
  }

  bool shape_flag() const { return shape_flag_; }
  int rowid_index() const { return rowid_index_; }
  int keyset_entry() const { return keyset_entry_; }
  bool log_bind() const { return log_bind_; }

 private:
  // ---- Names ----

  U16 ident(const U16& name) { return db_query_ident(conn_, name); }

  // "owner"."table" of a table reference in client form (stream user as default owner).
  int table_sql(const U16& reference, U16* out) {
    char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
    int status = db_parse_table_name(conn_, reference.c_str(), user_.c_str(), database, owner, table);
    if (status != 0) return status;
    char16_t sql[DB_SQL_NAME_LEN];
    status = db_sql_table_name(conn_, database, owner, table, sql, DB_SQL_NAME_LEN);
    if (status == 0) *out = sql;
    return status;
  }
  int table_sql(const char16_t* database, const char16_t* owner, const char16_t* table, U16* out) {
    char16_t sql[DB_SQL_NAME_LEN];
    int status = db_sql_table_name(conn_, database, owner, table, sql, DB_SQL_NAME_LEN);
    if (status == 0) *out = sql;
    return status;
  }
  // "owner"."table" of the stream's layer table.
  int layer_sql(U16* out) { return table_sql(s_->attr.database, s_->attr.owner, s_->attr.table, out); }

  // The qualifier a column reference names, in SQL form: "owner"."table", "table", or "" when it names none.
  int qualifier_sql(const Column& c, U16* out) {
    out->clear();
    if (!c.names_table) return 0;
    if (c.names_owner) return table_sql(c.database, c.owner, c.table, out);
    *out = ident(c.table);
    return out->empty() ? TZE_INVALID_IDENTIFIER : 0;
  }
  // The column reference in SQL form (the database part, which must be the current one, dropped).
  int reference_sql(const Column& c, U16* out) {
    U16 q;
    int status = qualifier_sql(c, &q);
    if (status != 0) return status;
    U16 col = ident(c.column);
    if (col.empty()) return TZE_INVALID_IDENTIFIER;
    *out = q.empty() ? col : q + u"." + col;
    return 0;
  }

  Column parse(const U16& text) {
    Column c;
    c.text = text;
    int status = versioned_ ? db_parse_column_with_aggregate(conn_, text.c_str(), user_.c_str(), c.database,
                                                             c.owner, c.table, c.column, c.aggregate)
                            : db_parse_column_name(conn_, text.c_str(), user_.c_str(), c.database, c.owner,
                                                   c.table, c.column);
    // Anything the parser cannot read is an expression of the client's, written as it stands.
    c.parsed = status == 0;
    int dots = reference_dots(c.aggregate[0] != 0 ? U16(c.table) + u"." + c.column : text);
    c.names_table = c.parsed && c.table[0] != 0;
    c.names_owner = c.names_table && dots >= 2;
    return c;
  }

  bool layer_is(const char16_t* owner, const char16_t* table) const {
    if (s_->current_layer == nullptr) return false;
    return same_name(str(owner), s_->attr.owner) && same_name(str(table), s_->attr.table);
  }

  // The registration of owner.table through the session; -220 (not registered) leaves *reg empty.
  int registration(const U16& owner, const U16& table, _TZ_Registration* reg) {
    std::memset(reg, 0, sizeof *reg);
    U16 name = owner.empty() ? table : owner + u"." + table;
    int status = db_registration_get_by_name(conn_, name.c_str(), reg);
    if (status == TZE_TABLE_NOREGISTERED) {
      std::memset(reg, 0, sizeof *reg);
      return 0;
    }
    return status;
  }

  // ---- Version aliases ----

  // The alias form of a column of a versioned read (the alias of the entry that reads its table).
  U16 alias_form(const Column& c) {
    bool rowid = same_name(str(c.column), u"tz_row_id");
    U16 found;
    for (int i = 0; i < ssi_->table_count; ++i) {
      const _SV_StateSelectTable& e = ssi_->tables[i];
      if (e.registration_id == 0) continue;
      char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
      if (db_parse_table_name(conn_, e.table_name, user_.c_str(), database, owner, table) != 0) continue;
      U16 alias = e.alias;
      auto rowid_form = [&]() { return s_->current_layer != nullptr ? alias + u".TZ_ROW_ID" : alias + u"."; };
      if (c.names_table && same_name(owner, c.owner) && same_name(table, c.table))
        return rowid ? rowid_form() : alias + u"." + ident(c.column);
      if (rowid) return rowid_form();
      if (q_->tables.size() == 1 && c.names_table && same_name(table, c.table)) found = alias + u"." + ident(c.column);
    }
    if (!found.empty()) return found;
    U16 ref;
    if (reference_sql(c, &ref) != 0) return c.text;
    return ref;
  }

  const _SV_StateSelectTable* entry_of(const char16_t* owner, const char16_t* table) {
    if (!versioned_) return nullptr;
    for (int i = 0; i < ssi_->table_count; ++i) {
      const _SV_StateSelectTable& e = ssi_->tables[i];
      if (e.registration_id == 0) continue;
      char16_t database[DB_NAME_DATABASE_LEN], o[DB_NAME_OWNER_LEN], t[DB_NAME_TABLE_LEN];
      if (db_parse_table_name(conn_, e.table_name, user_.c_str(), database, o, t) != 0) continue;
      if (same_name(o, owner) && same_name(t, table)) return &e;
    }
    return nullptr;
  }

  // ---- Select list ----

  void add_item(const U16& item, bool counts = true) {
    items_.push_back(item);
    if (!counts) positions_known_ = false;
  }

  int make_select(const std::vector<U16>& columns, bool described, U16* out) {
    // All columns of one table: the table's described columns stand for the star.
    if (!described && columns.size() == 1 && columns[0] == u"*" && q_->tables.size() == 1)
      return all_columns(out);
    for (const U16& text : columns) {
      int status = item(text, described);
      if (status != 0) return status;
    }
    if (log_kind_ == 3 && log_target_named_) {
      // The id column of the query's own log file, qualified like its target table.
      const _SV_StateSelectTable* e = entry_of(log_owner_, log_table_);
      U16 q;
      int status = e != nullptr ? (q = e->alias, 0) : table_sql(log_database_, log_owner_, log_table_, &q);
      if (status != 0) return status;
      U16 col = ident(str(log_->column_name));
      if (col.empty()) return TZE_INVALID_IDENTIFIER;
      add_item(q + u"." + col);
    }
    U16 list;
    for (const U16& i : items_) list += (list.empty() ? u"" : u", ") + i;
    *out = u"select " + list;
    return 0;
  }

  int all_columns(U16* out) {
    _TZ_Registration reg{};
    char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
    int status = db_parse_table_name(conn_, q_->tables[0].c_str(), user_.c_str(), database, owner, table);
    if (status != 0) return status;
    status = registration(owner, table, &reg);
    if (status != 0) return status;
    int16_t count = 0;
    _DB_ColumnDefinition* defs = nullptr;
    status = DB_table_describe(conn_, q_->tables[0].c_str(), reg.registration_id != 0 ? &reg : nullptr, &count,
                               &defs);
    if (status != 0) {
      std::free(defs);
      return status;
    }
    std::vector<U16> names;
    for (int i = 0; i < count; ++i) {
      U16 name = defs[i].name;
      if (same_name(name, u"tz_row_id") && defs[i].type == 2 && defs[i].nulls == 0) own_rowid_ = true;
      names.push_back(name);
    }
    std::free(defs);
    return make_select(names, true, out);
  }

  // One column of the query.
  int item(const U16& written, bool described) {
    Column c = parse(written);
    U16 text = written;
    if (described) {
      // A described name is an identifier: quoted, and "cardinality" qualified by its table.
      U16 name = ident(written);
      if (name.empty()) return TZE_INVALID_IDENTIFIER;
      if (same_name(written, u"cardinality")) {
        U16 t;
        int status = table_sql(q_->tables[0], &t);
        if (status != 0) return status;
        name = t + u"." + name;
      }
      text = name;
    } else if (db_sql_check_client_sql(DbClientSql::SelectItem, written) != 0) {
      return TZE_INVALID_SQL;
    }
    if (c.parsed && c.names_table) {
      int status = shape_attribute(&c, &text);
      if (status != 0) return status;
    } else if (!described) {
      text = qualified_function(text);
    }
    U16 alias;
    if (versioned_ && c.parsed) {
      alias = alias_form(c);
      if (c.aggregate[0] != 0) alias = U16(c.aggregate) + u"(" + alias + u")";
    }
    if (c.parsed && c.aggregate[0] == 0 && same_name(str(c.column), u"tz_row_id")) return rowid_item(c);

    bool star = c.parsed && c.aggregate[0] == 0 && TZS_wstrcmp(c.column, u"*") == 0;
    bool layer_star = star && s_->current_layer != nullptr && (!c.names_table || layer_is(c.owner, c.table));
    bool spatial = !star && db_is_spatial_column(s_, written.c_str()) != 0;
    bool log_star = log_ != nullptr && star && !c.names_table && q_->tables.size() >= 2;
    if (q_->tables.size() == 1 && c.parsed && !c.names_table && !spatial && !layer_star) {
      // One table, an unqualified column: as written, or the table's star for a log-file query.
      if (log_ != nullptr && star) {
        U16 t;
        if (versioned_ && ssi_->tables[0].alias[0] != 0) {
          t = ssi_->tables[0].alias;
        } else {
          int status = table_sql(q_->tables[0], &t);
          if (status != 0) return status;
        }
        add_item(t + u".*", false);
        return 0;
      }
      add_item(text, !star);
      if (!star) note_rowid_column(written);
      return 0;
    }
    if (log_star) {
      int status = star_of_other_tables(true);
      if (status != 0) return status;
    } else if (!spatial && !layer_star) {
      add_item(versioned_ && c.parsed ? alias : text, !star);
      if (c.parsed && !star) note_rowid_column(written);
      return 0;
    }
    if (spatial) return shape_item(c);
    if (!layer_star) return 0;
    if (!log_star && !c.names_table) {
      int status = star_of_other_tables(false);
      if (status != 0) return status;
    }
    return expand_layer_star(c);
  }

  // A shape attribute written on a qualified column ("o.t.tz_area(shape)") becomes the function applied to the
  // qualified column: tze.tz_area("o"."t"."shape").
  int shape_attribute(Column* c, U16* text) {
    U16 part = lower_ascii(c->column);
    if (part.find(u"tz_") == U16::npos && part.find(u"st_numpoints") == U16::npos) return 0;
    for (const char* fn : DB_ShapeAttrFunctions) {
      U16 name(fn, fn + std::strlen(fn));
      name = lower_ascii(name);
      size_t at = part.find(name);
      if (at == U16::npos) continue;
      size_t open = part.find(u'(', at + name.size());
      size_t close = open == U16::npos ? U16::npos : part.find(u')', open);
      if (close == U16::npos) return TZE_INVALID_SQL;
      U16 argument = ident(U16(c->column).substr(open + 1, close - open - 1));
      U16 q;
      int status = qualifier_sql(*c, &q);
      if (status != 0) return status;
      if (argument.empty()) return TZE_INVALID_IDENTIFIER;
      *text = u"tze." + name + u"(" + q + u"." + argument + u")";
      c->parsed = false;  // an expression from here on
      return 0;
    }
    return 0;
  }

  // A select item that begins with a shape-attribute function calls the one of schema tze (PostGIS has
  // functions of some of these names, with other meanings).
  U16 qualified_function(const U16& text) {
    size_t begin = text.find_first_not_of(u" \t");
    if (begin == U16::npos) return text;
    for (const char* fn : DB_ShapeAttrFunctions) {
      size_t n = std::strlen(fn);
      if (TZS_wa_strncasecmp(text.c_str() + begin, fn, n) != 0) continue;
      size_t after = text.find_first_not_of(u" \t", begin + n);
      if (after != U16::npos && text[after] == u'(') return text.substr(0, begin) + u"tze." + text.substr(begin);
    }
    return text;
  }

  // "<table>".* for every listed table but the layer's (a plain "*" over several tables).
  int star_of_other_tables(bool log_query) {
    for (const U16& t : q_->tables) {
      char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
      int status = db_parse_table_name(conn_, t.c_str(), user_.c_str(), database, owner, table);
      if (status != 0) return status;
      const _SV_StateSelectTable* e = entry_of(owner, table);
      if (log_query && e != nullptr) {
        add_item(U16(e->alias) + u".*", false);
        continue;
      }
      if (layer_is(owner, table)) continue;
      U16 sql;
      status = table_sql(database, owner, table, &sql);
      if (status != 0) return status;
      add_item(sql + u".*", false);
    }
    return 0;
  }

  // The shape column as WKB, labelled with its bare name.
  int shape_item(const Column& c) {
    U16 label = ident(c.column);
    if (label.empty()) return TZE_INVALID_IDENTIFIER;
    U16 arg;
    if (ssi_ != nullptr && versioned_) {
      _TZ_Registration reg{};
      int status = db_registration_get_by_name(
          conn_, (U16(s_->attr.owner) + u"." + s_->attr.table).c_str(), &reg);
      if (status != 0) return status;
      const _SV_StateSelectTable* e = nullptr;
      for (int i = 0; i < ssi_->table_count && e == nullptr; ++i)
        if (ssi_->tables[i].registration_id == reg.registration_id) e = &ssi_->tables[i];
      arg = e != nullptr ? U16(e->alias) + u"." + label : label;
    } else {
      int status = reference_sql(c, &arg);
      if (status != 0) return status;
    }
    shape_flag_ = true;
    add_item(db_query_shape_item(arg, label));
    return 0;
  }

  // The layer table's columns in place of its star: the spatial column as WKB, every other column qualified
  // once.
  int expand_layer_star(const Column& c) {
    U16 q;
    const _SV_StateSelectTable* e = entry_of(s_->attr.owner, s_->attr.table);
    int status = 0;
    if (e != nullptr)
      q = e->alias;
    else if (c.names_table)
      status = qualifier_sql(c, &q);
    else
      status = layer_sql(&q);
    if (status != 0) return status;
    U16 layer_table = U16(s_->attr.owner) + u"." + s_->attr.table;
    _TZ_Registration reg{};
    status = registration(s_->attr.owner, s_->attr.table, &reg);
    if (status != 0) return status;
    int16_t count = 0;
    _DB_ColumnDefinition* defs = nullptr;
    status = DB_table_describe(conn_, layer_table.c_str(), reg.registration_id != 0 ? &reg : nullptr, &count, &defs);
    if (status != 0) {
      std::free(defs);
      return status;
    }
    for (int i = 0; i < count && status == 0; ++i) {
      U16 col = ident(defs[i].name);
      if (col.empty()) {
        status = TZE_INVALID_IDENTIFIER;
      } else if (same_name(defs[i].name, s_->attr.spatial_column)) {
        shape_flag_ = true;
        add_item(db_query_shape_item(q + u"." + col, col));
      } else {
        if (reg.rowid_column[0] != 0 && TZS_wstrcmp(defs[i].name, reg.rowid_column) == 0 && positions_known_)
          rowid_index_ = int(items_.size());
        add_item(q + u"." + col);
      }
    }
    std::free(defs);
    return status;
  }

  void note_rowid_column(const U16& written) {
    _DB_ColumnDefinition def{};
    TZS_wstrncpy(def.name, written.c_str(), 31);
    def.name[31] = 0;
    if (positions_known_ && written.size() < 32 && db_is_rowid_column(s_, &def)) rowid_index_ = int(items_.size()) - 1;
  }

  // The TZ_ROW_ID item: the registered row-id column of the table it stands for.
  int rowid_item(const Column& c) {
    // The label is the column part as the client wrote it.
    size_t dot = c.text.rfind(u'.');
    U16 label = dot == U16::npos ? c.text : c.text.substr(dot + 1);
    // Step 1: the registration that names the row-id column.
    _TZ_Registration reg{};
    int status = 0;
    if (s_->current_layer != nullptr)
      status = registration(s_->attr.owner, s_->attr.table, &reg);
    else if (c.names_table)
      status = registration(c.owner, c.table, &reg);
    else
      status = registration(user_, q_->tables.empty() ? U16() : q_->tables[0], &reg);
    if (status != 0) return status;
    // Step 2: the table T whose row-id column is selected.
    U16 t_owner, t_table, t_database;
    bool found_here = false;
    _DB_LayerRecord* layer = nullptr;
    if (c.names_owner) {
      if (s_->current_layer != nullptr && layer_is(c.owner, c.table)) {
        t_owner = s_->attr.owner, t_table = s_->attr.table, t_database = s_->attr.database;
      } else {
        if (s_->current_layer != nullptr) {
          bool listed = false;
          for (const U16& t : q_->tables)
            listed = listed || db_equal_table_names(conn_, t.c_str(), c.database, c.owner, c.table) != 0;
          if (!listed) return TZE_INVALID_ROWID_COLUMN;
        }
        U16 ref = U16(c.owner) + u"." + c.table;
        status = DB_layer_get_info_by_table_name(conn_, s_, ref.c_str(), nullptr, user_.c_str(), &layer);
        if (status == TZE_NO_LAYERS && s_->current_layer != nullptr) return TZE_INVALID_ROWID_COLUMN;
        if (status != 0) return status;
        t_owner = c.owner, t_table = c.table, t_database = c.database;
        found_here = true;
      }
    } else if (s_->current_layer != nullptr) {
      int listed = 0;
      for (const U16& t : q_->tables) {
        char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
        if (db_parse_table_name(conn_, t.c_str(), s_->attr.owner, database, owner, table) == 0 &&
            layer_is(owner, table))
          ++listed;
      }
      if (listed > 1) return TZE_INVALID_ROWID_COLUMN;
      t_owner = s_->attr.owner, t_table = s_->attr.table, t_database = s_->attr.database;
    } else {
      if (c.names_table) return TZE_INVALID_ROWID_COLUMN;
      for (const U16& t : q_->tables) {
        // Only a registered layer table can be one; the others need no layer lookup.
        _TZ_Registration treg{};
        if (db_registration_get_by_name(conn_, t.c_str(), &treg) != 0 || !(treg.object_flags & TZ_REG_LAYER)) continue;
        if (DB_layer_get_info_by_table_name(conn_, s_, t.c_str(), nullptr, user_.c_str(), &layer) != 0) continue;
        t_owner = layer->owner, t_table = layer->table_name, t_database = layer->database_name;
        found_here = true;
        break;
      }
      if (!found_here) {
        // An unregistered table is no layer, yet it may have a row-id column of its own (the all-columns
        // shortcut found one): the first listed table stands for T, which gives its tz_row_id item or -169.
        if (reg.registration_id != 0 || q_->tables.empty()) return TZE_INVALID_ROWID_COLUMN;
        char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
        status = db_parse_table_name(conn_, q_->tables[0].c_str(), user_.c_str(), database, owner, table);
        if (status != 0) return status;
        t_owner = owner, t_table = table, t_database = database;
      }
    }
    if (reg.rowid_column[0] == 0 && found_here) {
      status = db_registration_get_by_name(conn_, (t_owner + u"." + t_table).c_str(), &reg);
      if (status != 0) return status;
    }
    // Steps 3 and 4: the item.
    U16 t_sql;
    status = table_sql(t_database.c_str(), t_owner.c_str(), t_table.c_str(), &t_sql);
    if (status != 0) return status;
    if (reg.rowid_column[0] != 0) {
      Column r;
      TZS_wstrncpy(r.owner, t_owner.c_str(), DB_NAME_OWNER_LEN - 1);
      TZS_wstrncpy(r.table, t_table.c_str(), DB_NAME_TABLE_LEN - 1);
      TZS_wstrncpy(r.column, reg.rowid_column, DB_NAME_COLUMN_LEN - 1);
      r.names_table = r.names_owner = r.parsed = true;
      U16 col = versioned_ ? alias_form(r) : t_sql + u"." + ident(reg.rowid_column);
      if (positions_known_) rowid_index_ = int(items_.size());
      add_item(col + u" " + label);
      return 0;
    }
    if (own_rowid_) {
      add_item(t_sql + u".tz_row_id " + label);
      return 0;
    }
    if (versioned_ && !(c.names_owner == false && s_->current_layer == nullptr)) {
      Column r = c;
      U16 form = alias_form(r);
      if (c.names_owner && s_->current_layer == nullptr && layer != nullptr) form += ident(layer->spatial_column);
      add_item(form + u" " + label);
      return 0;
    }
    return TZE_ROWID_COLUMN_MISSING;
  }

  // ---- FROM ----

  int make_from(U16* out) {
    U16 text;
    const _TZ_KeysetRef* ks = s_->keyset;
    if (ks != nullptr && ks->keyset_id > 0) {
      char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
      int status = db_parse_table_name(conn_, ks->table, user_.c_str(), database, owner, table);
      if (status != 0) return status;
      const _SV_StateSelectTable* e = entry_of(owner, table);
      if (e != nullptr) {
        keyset_entry_ = int(e - ssi_->tables);
      } else {
        char16_t keyset[DB_SQL_NAME_LEN];
        db_make_keyset_table_name(conn_, keyset);
        U16 col = ident(ks->column);
        if (col.empty()) return TZE_INVALID_IDENTIFIER;
        text = u"(SELECT DISTINCT " + col + u" FROM " + keyset + u" WHERE keyset_id = ?) KS";
      }
    }
    for (const U16& t : q_->tables) {
      char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
      int status = db_parse_table_name(conn_, t.c_str(), user_.c_str(), database, owner, table);
      if (status != 0) return status;
      // A versioned table is read through its state-select clause, which restricts itself to the log file.
      if (const _SV_StateSelectTable* e = entry_of(owner, table); e != nullptr) {
        _SV_StateSelectInfo info = *ssi_;
        if (log_ != nullptr) info.logfile = const_cast<_TZ_LogInfo*>(log_);  // read only
        char16_t* clause = nullptr;
        status = db_make_state_select_clause(conn_, s_, &info, nullptr, t.c_str(), user_.c_str(),
                                             int(e - ssi_->tables), 0, &clause, 0, 0, nullptr);
        if (status == 0 && clause == nullptr) status = TZE_NOT_IMPLEMENTED;  // a kind without a clause
        if (status == 0) text += (text.empty() ? u"" : u", ") + U16(clause);
        std::free(clause);
        if (status != 0) return status;
        continue;
      }
      U16 sql;
      status = table_sql(database, owner, table, &sql);
      if (status != 0) return status;
      text += (text.empty() ? u"" : u", ") + sql;
    }
    *out = u"from " + text;
    return 0;
  }

  // ---- WHERE ----

  // The log file's kind, target table and data table, read before the select list needs them.
  int prepare_log() {
    if (log_ == nullptr) return 0;
    log_kind_ = (log_->flags & TZ_LOG_LAYER) ? 2 : (log_->flags & TZ_LOG_NAMED_COLUMN) ? 3 : 1;
    int status = db_parse_table_name(conn_, log_->target, user_.c_str(), log_database_, log_owner_, log_table_);
    if (status != 0) return status;
    if (log_kind_ == 3) {
      for (const U16& col : q_->columns) {
        Column c = parse(col);
        log_target_named_ = log_target_named_ ||
                            (c.parsed && c.names_owner && same_name(c.owner, log_owner_) &&
                             same_name(c.table, log_table_));
      }
    }
    return 0;
  }

  int make_where(U16* out) {
    U16 text, clause;
    int status = db_sql_client_condition(q_->where.c_str(), &clause);
    if (status != 0) return status;
    if (clause.find_first_not_of(u" \t\r\n") != U16::npos) text = u"where (" + clause + u")";
    if (log_ != nullptr) {
      status = log_condition(&text);
      if (status != 0) return status;
    }
    const _TZ_KeysetRef* ks = s_->keyset;
    if (ks != nullptr && ks->keyset_id > 0 && keyset_entry_ < 0) {
      U16 col = ident(ks->column), key = ident(ks->key_column), t;
      status = table_sql(ks->table, &t);
      if (status != 0) return status;
      if (col.empty() || key.empty()) return TZE_INVALID_IDENTIFIER;
      text += (text.empty() ? u"where " : u" and ") + (u"(KS." + col + u" = " + t + u"." + key + u")");
    }
    *out = text;
    return 0;
  }

  int log_condition(U16* text) {
    // A versioned read whose entry reads the log file's table restricts that derived table itself.
    if (versioned_)
      for (int i = 0; i < ssi_->table_count; ++i)
        if (ssi_->tables[i].registration_id != 0 && ssi_->tables[i].registration_id == log_->registration.registration_id)
          return 0;
    U16 rowid = log_->registration.rowid_column;
    if (rowid.empty()) {
      _TZ_Registration reg{};
      U16 name = U16(s_->attr.database) + u":" + s_->attr.owner + u"." + s_->attr.table;
      int status = db_registration_get_by_name(conn_, name.c_str(), &reg);
      if (status != 0) return status;
      if (reg.rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
      rowid = reg.rowid_column;
    }
    U16 table, column;
    int status = 0;
    if (log_kind_ == 2) {
      status = layer_sql(&table);
      column = ident(rowid);
    } else {
      status = table_sql(log_database_, log_owner_, log_table_, &table);
      column = ident(log_kind_ == 3 ? str(log_->column_name) : rowid);
    }
    if (status != 0) return status;
    if (column.empty()) return TZE_INVALID_IDENTIFIER;
    // The data table by the log files' own storage rules (pool, session and standalone tables).
    char16_t data[DB_SQL_NAME_LEN];
    int by_data_id = 0;
    status = db_log_data_table(conn_, log_, data, &by_data_id);
    if (status != 0) return status;
    U16 cond = table + u"." + column + u" IN (SELECT DISTINCT LF_.tze_row_id FROM " + data + u" LF_";
    if (by_data_id != 0) {
      cond += u" WHERE LF_.logfile_data_id = ?";
      log_bind_ = true;
    }
    cond += u")";
    *text += (text->empty() ? u"where " : u" and ") + cond;
    return 0;
  }

  _DB_StreamRecord* s_;
  _DB_InstanceRecord* conn_;
  const _SV_StateSelectInfo* ssi_;
  const _TZ_LogInfo* log_;
  bool versioned_;
  U16 user_;
  const Query* q_ = nullptr;
  std::vector<U16> items_;
  bool shape_flag_ = false;
  bool own_rowid_ = false;
  bool positions_known_ = true;
  int rowid_index_ = -1;
  int keyset_entry_ = -1;
  int log_kind_ = 0;
  bool log_target_named_ = false;
  bool log_bind_ = false;
  char16_t log_database_[DB_NAME_DATABASE_LEN] = {0};
  char16_t log_owner_[DB_NAME_OWNER_LEN] = {0};
  char16_t log_table_[DB_NAME_TABLE_LEN] = {0};
};

Query query_of(_DB_StreamRecord* s) {
  Query q;
  const _TZ_QueryInfo* info = s->query_build.query;
  if (info != nullptr) {
    for (int i = 0; i < info->column_count && info->columns != nullptr; ++i) q.columns.push_back(str(info->columns[i]));
    if (info->clause_count > 0 && info->clauses != nullptr && info->clauses[0] != nullptr)
      q.trailing = info->clauses[0];
  }
  for (int i = 0; i < s->attr.table_count && s->attr.table_names != nullptr; ++i) q.tables.push_back(str(s->attr.table_names[i]));
  q.where = str(s->attr.where);
  return q;
}

// ---- Client-clause rewriting ----

// A unit that can continue an unquoted identifier.
bool ident_char(char16_t c) {
  return c == u'_' || c == u'$' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
         c >= 0x80;
}

struct Pattern {
  U16 text;  // lower case, ends with '.'
  U16 alias;
  bool bare;
};

// Replaces every whole-name occurrence of the patterns outside quotes, qualified patterns first.
U16 rewrite_clause(const U16& clause, const std::vector<Pattern>& patterns) {
  U16 out = clause;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Pattern& p : patterns) {
      if (p.bare != (pass == 1)) continue;
      U16 low = lower_ascii(out);
      U16 next;
      char16_t quote = 0;
      size_t i = 0;
      while (i < out.size()) {
        char16_t c = out[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
          next += c;
          ++i;
          continue;
        }
        if (c == u'\'') {
          quote = c;
          next += c;
          ++i;
          continue;
        }
        bool at_start = i == 0 || (!ident_char(out[i - 1]) && out[i - 1] != u'.' && out[i - 1] != u'"' &&
                                   out[i - 1] != u':');
        if (at_start && low.compare(i, p.text.size(), p.text) == 0) {
          next += p.alias + u".";
          i += p.text.size();
          continue;
        }
        next += c;
        ++i;
      }
      out = next;
    }
  }
  return out;
}

}  // namespace

int db_is_versioned_read(const _SV_StateSelectInfo* ssi) {
  return ssi != nullptr && ssi->kind != 0 && ssi->table_count > 0 && ssi->tables != nullptr ? 1 : 0;
}

int S_make_sql_stmt(_DB_StreamRecord* s, _SV_StateSelectInfo* ssi, _TZ_LogInfo* log, char16_t** statement,
                    int* shape_flag, int) {
  *statement = nullptr;
  *shape_flag = 0;
  if (db_is_versioned_read(ssi)) s->state_select = ssi;
  Query q = query_of(s);
  Builder b(s, ssi, log);
  U16 select, from, where;
  int status = b.run(q, &select, &from, &where);
  if (status == 0 && !q.trailing.empty() && db_sql_check_client_sql(DbClientSql::Trailing, q.trailing) != 0)
    status = TZE_INVALID_SQL;
  if (status == 0 && !q.trailing.empty() && db_is_versioned_read(ssi)) {
    char16_t* clause = TZS_wstrdup(q.trailing.c_str());
    if (clause == nullptr) return TZE_OUT_OF_SVMEM;
    status = db_parse_user_clause(s->conn, &clause, ssi, s->user);
    if (status == 0) q.trailing = clause;
    std::free(clause);
  }
  if (status == 0 && db_is_versioned_read(ssi) && !where.empty()) {
    char16_t* clause = TZS_wstrdup(where.c_str());
    if (clause == nullptr) return TZE_OUT_OF_SVMEM;
    status = db_parse_user_clause(s->conn, &clause, ssi, s->user);
    if (status == 0) where = clause;
    std::free(clause);
  }
  if (status != 0) return status;
  _DB_QueryBlock& qb = s->query;
  if (db_query_set_text(&qb.select_list, select) != 0 || db_query_set_text(&qb.from_text, from) != 0 ||
      db_query_set_text(&qb.where_text, where) != 0 || db_query_set_text(&qb.trailing_text, q.trailing) != 0)
    return TZE_OUT_OF_SVMEM;
  U16 whole = select + u" " + from;
  if (!where.empty()) whole += u" " + where;
  if (!q.trailing.empty()) whole += u" " + q.trailing;
  if (db_query_set_text(&qb.base_statement, whole) != 0) return TZE_OUT_OF_SVMEM;
  *statement = TZS_wstrdup(whole.c_str());
  if (*statement == nullptr) return TZE_OUT_OF_SVMEM;
  *shape_flag = b.shape_flag() ? 1 : 0;
  qb.rowid_column = int16_t(b.rowid_index());
  qb.keyset_entry = b.keyset_entry();
  if (b.log_bind()) {
    s->conn->pending_log_bind = 1;
    s->conn->pending_log_data_id = log->logfile_data_id;
    // The stream's own copy at once: another stream's set-up may replace the connection's before this statement
    // is prepared (with a described select, at its execution) or taken from the cursor cache.
    s->connection_flags[0] = 1;
    s->connection_flags[1] = log->logfile_data_id;
  }
  return 0;
}

int db_parse_user_clause(_DB_InstanceRecord* conn, char16_t** clause, const _SV_StateSelectInfo* ssi,
                         const char16_t* user) {
  if (clause == nullptr || *clause == nullptr || !db_is_versioned_read(ssi)) return 0;
  std::vector<Pattern> patterns;
  std::vector<Pattern> bare;
  for (int i = 0; i < ssi->table_count; ++i) {
    const _SV_StateSelectTable& e = ssi->tables[i];
    if (e.registration_id == 0) continue;
    char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
    if (db_parse_table_name(conn, e.table_name, user, database, owner, table) != 0) continue;
    // The database form first, so that it is taken whole before the owner form could match inside it.
    U16 qualified = U16(owner) + u"." + table + u".";
    patterns.push_back({lower_ascii(U16(database) + u":" + qualified), e.alias, false});
    patterns.push_back({lower_ascii(qualified), e.alias, false});
    bare.push_back({lower_ascii(U16(table) + u"."), e.alias, true});
  }
  // A bare table name that two entries share is ambiguous: it stays as written.
  for (const Pattern& p : bare) {
    int n = 0;
    for (const Pattern& o : bare) n += o.text == p.text ? 1 : 0;
    if (n == 1) patterns.push_back(p);
  }
  U16 rewritten = rewrite_clause(*clause, patterns);
  if (rewritten == *clause) return 0;
  char16_t* copy = TZS_wstrdup(rewritten.c_str());
  if (copy == nullptr) return TZE_OUT_OF_SVMEM;
  std::free(*clause);
  *clause = copy;
  return 0;
}
