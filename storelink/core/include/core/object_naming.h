// object_naming.h: names of every table, index, sequence, trigger and routine the layer generates, and the
// parsers and comparers of table and column references that arrive from clients.
//
// Shared rules of this header:
// - Names are UTF-16, zero-terminated. Results are 0 or a negative TZ_ERROR_CODES value.
// - Two forms. Client form: "database:owner.table" as clients write it; the parsers read it and
//   DB_table_make_name writes it. SQL form: what every db_make_* / db_get_*_name builder writes, ready to go
//   into SQL text: each identifier in double quotes with embedded '"' doubled, "owner"."table" at most; the
//   database part never appears (it must be the connection's current database).
// - Folding: one rule for users, owners, tables and columns (see "The one name rule" below). A name part written
//   between double quotes keeps its case (the quotes are removed before quoting again); any other part is
//   folded to lower case, an owner between single quotes too. Index and routine names fold the same way.
// - Every identifier is at most 63 bytes of UTF-8 (DB_NAME_MAX_BYTES). A longer one is refused with -322,
//   never cut. Names the layer derives from a base (a suffix such as "_a", "_h", "_tze_logfiles") cut the
//   base at a whole character so that base + suffix fit in 63 bytes.
// - Out buffers of the SQL-form builders hold DB_SQL_NAME_LEN units; on a failure they hold "".
#pragma once

#include <cstddef>

#include "core/db_records.h"

struct _TZ_LogInfo;

constexpr int DB_NAME_MAX_BYTES = 63;
// Part buffers of the parsers, in units with the terminator. An owner may keep its double quotes.
constexpr int DB_NAME_DATABASE_LEN = 64;
constexpr int DB_NAME_OWNER_LEN = 66;
constexpr int DB_NAME_TABLE_LEN = 160;
constexpr int DB_NAME_COLUMN_LEN = 64;
// A client-form qualified table name (database:owner.table).
constexpr int DB_QUALIFIED_NAME_LEN = 296;
// Any SQL-form name ("owner"."name", quotes doubled).
constexpr int DB_SQL_NAME_LEN = 400;

extern "C" {

// The administration owner, 8-bit.
extern const char DB_ADMIN_OWNER[];

// ---- Identifier helpers ----

// Number of UTF-8 bytes of the name (an unpaired surrogate counts 3).
int db_name_utf8_bytes(const char16_t* name);
// Writes name as one double-quoted identifier into out (cap units): a name that begins with '"' loses its
// delimiters (db_strip_delimiters) and keeps its case; with fold set any other name is lower-cased.
// Returns 0, -322 for a null, empty or over-long name, -393 when out is too small.
int db_sql_identifier(_DB_InstanceRecord* conn, const char16_t* name, int fold, char16_t* out, size_t cap);
// Writes "owner"."table" (or "table" without an owner) by the folding rules above. The database, when given
// and not empty, must equal the connection's current database without regard to case.
// Returns 0, -162 (another database), -322 (a part empty or over 63 bytes), -393 (out too small).
int db_sql_table_name(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* owner,
                      const char16_t* table, char16_t* out, size_t cap);
// Parses a client-form table reference (as db_parse_table_name with the current user as default owner) and
// writes its SQL form. Returns the codes of both.
int db_sql_table_name_from_reference(_DB_InstanceRecord* conn, const char16_t* reference, char16_t* out,
                                     size_t cap);

// ---- System tables of the instance: "tze"."<table>". Return 0. ----

int db_make_geocol_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_srid_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_tzemetadata_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_tzelocators_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_rascol_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_layer_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_states_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_state_lineages_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_registration_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_mvtables_modified_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_current_state_lineage_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_reconciled_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_versions_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_version_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_dbtune_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_layer_locks_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_state_locks_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_table_locks_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_object_locks_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_process_info_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_tables_modified_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_lineages_modified_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_svr_config_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_xmltags_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_xmlindextags_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_xmlindexes_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_xmlcolumns_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_column_registry_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_compress_log_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_archives_table_name(_DB_InstanceRecord* conn, char16_t* out);

// A stored routine of the instance: "tze"."<name>" (the mode no longer changes the form).
// Returns 0 or -322 for an empty or over-long name.
int db_make_proc_name(_DB_InstanceRecord* conn, const char* name, int mode, char16_t* out);

// ---- Objects of a registered table (n: registration id). "owner"."x" with an owner, else "x". ----
// An owner is present when not null and not empty. Return 0 or -322 (owner over 63 bytes).

int db_make_rows_table_name(int n, const char16_t* owner, char16_t* out);
// The adds table a<n> / deletes table d<n> of registration n. The owner comes from the registration read
// through conn->callbacks.registration_get_by_id; when there is no connection, no callback or the read
// fails, from `owner`; with neither the name is unqualified. The owner follows the name rule (client form, as
// records keep it). The database (the registration's, else `database`) may be empty or
// must be the current one. Returns 0, -162 (another database) or -322 (owner over 63 bytes).
int db_make_adds_table_name(_DB_InstanceRecord* conn, int n, const char16_t* database, const char16_t* owner,
                            char16_t* out);
int db_make_deletes_table_name(_DB_InstanceRecord* conn, int n, const char16_t* database, const char16_t* owner,
                               char16_t* out);
int db_make_adds_rowid_index_name(int n, const char16_t* owner, char16_t* out);
int db_make_adds_pk_index_name(int n, const char16_t* owner, char16_t* out);
// Four outputs: d<n>_idx1 .. d<n>_idx4.
int db_make_deletes_index_name(int n, const char16_t* owner, char16_t* out1, char16_t* out2, char16_t* out3,
                               char16_t* out4);
int db_make_business_rowid_index_name(int n, const char16_t* owner, char16_t* out);
int db_make_rowid_sequence_name(int n, const char16_t* owner, char16_t* out);
// The id-generator names (db_make_id_table_name, db_make_generator_*_range_name) live with the generators
// in schema/id_generators.h, in the same form.
// Kind 0 v<n>_insert, 1 v<n>_delete, 2 v<n>_update; any other kind leaves out untouched and answers -66.
int db_make_imv_trigger_name(int n, int kind, char16_t* out);
// l<n>; the owner is not part of the name.
int db_make_lock_table_name(int n, const char16_t* owner, char16_t* out);
// Index names derived from a business-table index name (quoted, unqualified): blanks removed, base cut to
// 61 bytes, then "_a"; or the first 28 units cut to 61 bytes, then "_h". An empty (or all-blank) name
// gives "" and 0.
int db_make_adds_index_name(const char16_t* index_name, char16_t* out);
int db_make_history_index_name(const char16_t* index_name, char16_t* out);
// The history table of an archiving table, as the session's archive lookup gives it (out holds TZ_ARCHIVE_TABLE_LEN
// units). 0, or the lookup's code (-414 for a table that does not archive, or on a connection without a session's
// lookup); out is untouched then.
int db_make_history_table_name(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t* out);

// ---- Objects of a layer, a raster column or an XML column ----

int db_make_feature_table_name(void* unused, int layer_id, char16_t* out);          // "f<n>"
int db_make_spix_table_name(_DB_InstanceRecord* conn, void* unused, int layer_id, char16_t* out);  // "s<n>"
// Always "": a layer has no separate feature table here. The record is not read.
int db_get_feature_table_name(const void* layer, char16_t* out);
// "owner"."table" from client-form parts; the database, when given, is dropped unchecked (no connection).
int db_get_user_table_name(const char16_t* database, const char16_t* owner, const char16_t* table, char16_t* out);
int db_make_block_index_name(int rastercolumn_id, char16_t* out);  // "tze_blk_<n>_uk"
int db_make_xmldoc_table_name(int n, const char16_t* database, const char16_t* owner, char16_t* out);
int db_make_xmlidx_table_name(int n, const char16_t* database, const char16_t* owner, char16_t* out);

// ---- Per-user and per-connection work tables (TZE id: conn->process_id) ----
// A given database must be the current one (-162). The user or owner is the base of a derived name.

int db_make_tze_logfiles_table_name(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* user,
                                    char16_t* out);
// The data table of a log file:
// - flags TZ_LOG_TEMP_TABLE (0x40): the record's logfile_data_table in SQL form (unqualified when it holds no
//   '.': a temporary table);
// - flags TZ_LOG_SESSION or TZ_LOG_STANDALONE (0x20, 0x10): the same when logfile_data_table holds a ':';
//   else "<data owner>"."<data owner>_<logfile_data_table>" (base cut to fit);
// - otherwise "<user>"."<user>_tze_logfile_data" (base cut to fit), or "tze_logfile_data" without a user.
// Returns 0, -65 for a null record, -162 (database, or the record's data database, not the current one),
// -322 (an empty or over-long identifier).
int db_make_logfile_data_table_name(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, const char16_t* database,
                                    const char16_t* user, char16_t* out);
int db_make_logfile_session_table_name(_DB_InstanceRecord* conn, const char16_t* database,
                                       const char16_t* owner, int persistent, char16_t* out);
int db_make_logfile_standalone_table_name(_DB_InstanceRecord* conn, const char16_t* database,
                                          const char16_t* owner, int persistent, char16_t* out);
// "tze"."tze_tze_logpool_<n>" (the administration owner is also the base), "tze_logpool_<n>" without a
// connection.
int db_make_logpool_table_name(_DB_InstanceRecord* conn, int n, char16_t* out);
int db_make_logfile_pool_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_keyset_table_name(_DB_InstanceRecord* conn, char16_t* out);  // "keyset_<tze id>", unqualified
int db_make_session_trace_table_name(_DB_InstanceRecord* conn, char16_t* out);
int db_make_sql_trace_table_name(_DB_InstanceRecord* conn, char16_t* out);

// ---- Joining and parsing client-form names ----

// Client form: "db:owner.table" (a database beginning with one blank loses it), "owner.table" or "table".
// Nothing when table or out is null. out holds DB_QUALIFIED_NAME_LEN units; parts are cut to fit.
void DB_table_make_name(const char16_t* database, const char16_t* owner, const char16_t* table, char16_t* out);
// Splits a table reference into database, owner and table (outputs of DB_NAME_*_LEN units; database may be
// null). Blanks outside double quotes are removed; the split is at the last '.' outside double quotes;
// "db:owner" splits at the first ':'; an owner between single quotes loses them. The database is lower-cased;
// owner and table come out in their canonical client form (db_name_client of their exact form: a quoted part
// that needs its quotes keeps them and its case). Missing parts: the default owner and the current database.
// Returns 0, -65 for a null name or output, -322 when a part is over 63 bytes.
int db_parse_table_name(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* default_owner,
                        char16_t* database, char16_t* owner, char16_t* table);
int DB_table_parse_name(_DB_InstanceRecord* conn, const char16_t* name, char16_t* database, char16_t* owner,
                        char16_t* table);
// Splits a column reference [[db:]owner.]table.]column. Without a '.' owner and table are empty; with one
// the owner is the default owner. The database is lower-cased; owner, table and column come out in their
// canonical client form, as the table parser gives them. A missing database is the current one.
// Returns 0, -65, or -322 when a part is over 63 bytes.
int db_parse_column_name(_DB_InstanceRecord* conn, const char16_t* reference, const char16_t* default_owner,
                         char16_t* database, char16_t* owner, char16_t* table, char16_t* column);
int DB_column_parse_name(_DB_InstanceRecord* conn, const char16_t* reference, char16_t* database,
                         char16_t* owner, char16_t* table, char16_t* column);
// "f(ref)": function (DB_NAME_COLUMN_LEN units, may be null) gets "f", ref is parsed as a column reference.
int db_parse_column_with_aggregate(_DB_InstanceRecord* conn, const char16_t* text, const char16_t* default_owner,
                                   char16_t* database, char16_t* owner, char16_t* table, char16_t* column,
                                   char16_t* function);
// "owner.name" split at the last '.' outside double quotes (no folding); no '.': the current user.
// owner holds DB_NAME_OWNER_LEN units, name DB_NAME_TABLE_LEN. Returns 0, -65 or -322.
int DB_version_parse_name(_DB_InstanceRecord* conn, const char16_t* name, char16_t* owner, char16_t* out_name);
// 1 when the parsed name is the three parts (the database exactly, owner and table by db_name_equal), else 0.
int db_equal_table_names(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* database,
                         const char16_t* owner, const char16_t* table);
// 1 when the reference designates the given column (missing parts of the reference match anything).
int db_equal_column_names(_DB_InstanceRecord* conn, const char16_t* reference, const char16_t* default_owner,
                          const char16_t* database, const char16_t* owner, const char16_t* table,
                          const char16_t* column);

// ---- Quoting ----

// Doubles every single quote in place; text must hold the longer result (cap units). -393 when it would not
// fit (text unchanged), -65 for null, else 0.
int db_sql_embed_quotes(char16_t* text, size_t cap);
// A non-empty identifier that begins with '"' loses its first and last unit, in place.
void db_strip_delimiters(char16_t* identifier);
// 1 when a user name must be quoted to be used as an identifier, else 0.
int db_username_needs_quotes(const char16_t* name);
// 1 when a role's exact name must be double-quoted to keep its spelling in SQL (anything but lower-case letters,
// digits, '_' and '$', or a leading digit or '$'), else 0: the session keeps such a name quoted.
int db_owner_needs_quotes(const char16_t* name);
}

#include <string>
#include <string_view>

// db_sql_identifier of a name without folding, as a string: "" when the name cannot be one identifier.
std::u16string db_sql_quote(std::u16string_view name);

// ---- The one name rule: users, owners, tables and columns ----
// Every place that folds, compares or looks up such a name goes through these four.
// - Client form: a name part as clients write it and as the layer's records (registrations, layers, streams,
//   the session user) keep it. Between double quotes it is exactly the name inside ("" standing for one quote)
//   and keeps its case; bare, or between single quotes, it folds to lower case (the ICU lower-case mapping of
//   the connection's locale).
// - Exact form: the identifier itself, as PostgreSQL's catalogue and the rows of schema tze hold it, and as
//   catalogue reads bind it.
// Two names are the same name when their exact forms are equal, unit for unit; nothing compares them without
// regard to case. A lookup by an "owner.table" text builds that text from exact parts with
// db_name_client_qualified, so it parses back to the same parts.

// The exact form of a client-form part (blanks around it are dropped first).
std::u16string db_name_exact(_DB_InstanceRecord* conn, std::u16string_view part);
// The client form of an exact name: the name itself when it reads back unchanged (it is its own fold and holds no
// blank, '.', ':', double quote or parenthesis, nor single quotes around it), else between double quotes with
// embedded quotes doubled.
std::u16string db_name_client(std::u16string_view exact);
// "owner.table" in client form from two exact parts ("table" alone for an empty owner).
std::u16string db_name_client_qualified(std::u16string_view owner, std::u16string_view table);
// True when two client-form names are the same name.
bool db_name_equal(_DB_InstanceRecord* conn, std::u16string_view a, std::u16string_view b);
// Rewrites a record's name field (`units` with the terminator) in the canonical client form of its name.
// Returns 0, -65 for a null field, -322 when that form does not fit (the field is left as it was).
int db_name_normalize(_DB_InstanceRecord* conn, char16_t* field, size_t units);

// True when a table reference ([database:][owner.]table) is well formed: no part is empty, and a part that begins
// with a double quote is one delimited name, closed, with something between its quotes (a quote inside doubled)
// and nothing after them. The parsers would take a quote left open for a delimiter and keep a name the client
// never wrote. A bare part may hold a quote: it is kept as given.
bool db_name_reference_well_formed(std::u16string_view reference);

// A name derived from a base by a fixed suffix: the base cut at a whole character so that base + suffix fit
// in 63 bytes (unquoted).
std::u16string db_derived_name(std::u16string_view base, std::u16string_view suffix);

// What a client's fragment of SQL must be where a statement of ours carries it.
enum class DbClientSql {
  Condition,         // a where clause: one expression (sub-selects, and set operations inside them, may stand in it)
  OrderedCondition,  // a where clause that may end in ORDER BY (the state and version lists)
  SelectItem,        // one select item: one expression, without a label or a sub-select
  Trailing,          // what follows a query's where clause: GROUP BY, HAVING, WINDOW, ORDER BY, LIMIT, OFFSET,
                     // without a sub-select
};

// The one check of a client's fragment (where clauses, select items, trailing clauses): 0 when `text` is a
// fragment of `kind` as PostgreSQL reads it, -42 otherwise. First as its lexer reads it (libpg_query's scan of
// the text the statement layer sends: "?" markers numbered): every literal, quoted name and comment closed,
// parentheses balanced outside them, no ';', no comment, no NUL; the layer appends its own conditions behind a
// fragment, which must not be cut off or escaped. Then on its parser's tree of a statement holding the fragment
// where the kind stands (an Informix database qualifier "db:" before a name read as absent, as the layer's
// rewriting of versioned reads drops it): one statement, no set operation, only the clauses the kind has, one
// expression where one is expected, no sub-select where the kind allows none. A blank Condition is refused
// (callers drop it before); a blank Trailing clause is none.
int db_sql_check_client_sql(DbClientSql kind, std::u16string_view text);
// The last fragment db_sql_check_client_sql refused on this thread, as the client gave it in quotes, with the
// parser's words when it gave any; "" when none was refused since db_sql_client_refusal_clear. A refusal has no
// connection to keep its words in: the session words the failed request's error with it.
const std::u16string& db_sql_client_refusal();
void db_sql_client_refusal_clear();

// The one literal form of the layer: the text as a single-quoted SQL literal, quotes doubled
// (standard_conforming_strings is on, so backslashes are ordinary). For the few places that take no
// parameters (DDL defaults, routine bodies, CREATE/ALTER options); everywhere else values are bound.
std::u16string db_sql_literal(std::u16string_view text);

// A client's where clause (the caller's own SQL) made ready to stand as one condition of a statement of ours:
// *out is the clause without its leading blanks and a leading "where " (any case) with the blanks after it
// ("" when nothing is left). 0; -42 when what is left is not a fragment of `kind` (db_sql_check_client_sql).
int db_sql_client_condition(const char16_t* clause, std::u16string* out, DbClientSql kind = DbClientSql::Condition);
