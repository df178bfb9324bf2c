// object_naming.cpp: builders of the SQL names of system, per-table and per-user objects, and the parsers of
// client table and column references. PostgreSQL cuts identifiers at 63 bytes silently, so every name is
// measured here and refused rather than cut; derived names cut their base instead.
#include "core/object_naming.h"

#include <cstring>
#include <string>

#include "core/common_records.h"
#include "core/error_report.h"
#include "core/sql_string.h"
#include "svrsys/codepage.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"
#include "tze/tze_string.h"

// Turns client identifiers into quoted SQL names and splits client references into their parts. On
// the way to SQL a part loses its delimiters and is folded to lower case unless it was
// double-quoted (bare), is measured and quoted (append_quoted), and is copied out (put). The
// parsers split at separators outside quotes and return owners, tables and columns in the form of
// db_name_client, which bare reads back to the same identifier, so parser output can go straight
// into a builder. Builders without a capacity argument expect an output of DB_SQL_NAME_LEN units.
extern "C" const char DB_ADMIN_OWNER[] = "tze";

namespace {

using U16 = std::u16string;

// Null reads as empty text, so optional arguments need no test of their own.
U16 str(const char16_t* s) { return s != nullptr ? U16(s) : U16(); }

U16 num(long long n) { return db_widen(std::to_string(n)); }

bool empty(const char16_t* s) { return s == nullptr || s[0] == 0; }

// PostgreSQL's limit counts UTF-8 bytes, not UTF-16 units. "a", "é" and "€" take 1, 2 and 3 bytes,
// a surrogate pair takes 4, and a surrogate without its partner counts as 3.
int utf8_bytes(const U16& s) {
  int bytes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

// Longest prefix of whole characters whose UTF-8 form fits in max_bytes.
U16 cut_bytes(const U16& s, int max_bytes) {
  size_t i = 0;
  int bytes = 0;
  while (i < s.size()) {
    // A surrogate pair advances by two units, so the cut never falls between its halves.
    size_t step = 1;
    int b;
    char16_t c = s[i];
    if (c < 0x80) {
      b = 1;
    } else if (c < 0x800) {
      b = 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      b = 4;
      step = 2;
    } else {
      b = 3;
    }
    // For "aé€" and a limit of 5, the first two characters take 3 bytes and the third would make
    // 6, so "aé" is kept.
    if (bytes + b > max_bytes) break;
    bytes += b;
    i += step;
  }
  return s.substr(0, i);
}

// Folds with the connection's ICU locale, or en_US without one. The locale can change the result,
// so names meant to match should be folded with the same one.
U16 lower(_DB_InstanceRecord* conn, const U16& s) {
  if (s.empty()) return s;
  const char* locale = (conn != nullptr && conn->icu_locale[0] != 0) ? conn->icu_locale : "en_US";
  // Lower-casing can lengthen a text (U+0130), so leave room and retry once with the size ICU asks for.
  U16 buf(s.size() * 2 + 8, u'\0');
  std::copy(s.begin(), s.end(), buf.begin());
  int32_t needed = 0;
  int rc = TZS_wstrToLower(buf.data(), static_cast<int32_t>(buf.size()), locale, &needed);
  if (rc == TZE_BUFFER_TOO_SMALL) {
    // The first attempt worked in place and may have changed the buffer, so the source is copied
    // in again before the retry. The extra unit is for the terminator.
    buf.assign(static_cast<size_t>(needed) + 1, u'\0');
    std::copy(s.begin(), s.end(), buf.begin());
    rc = TZS_wstrToLower(buf.data(), static_cast<int32_t>(buf.size()), locale, &needed);
  }
  // If ICU still fails, each unit is folded by itself, so the caller gets a usable name rather
  // than an error.
  if (rc != 0) {
    U16 r = s;
    for (auto& c : r) c = TZS_wtolower(c);
    return r;
  }
  // The buffer is longer than the text; reading up to the terminator drops the unused tail.
  return U16(buf.c_str());
}

// Delimiters a client may have put around a part: "x" keeps its case, 'x' does not.
U16 undelimit(const U16& s, bool* was_double_quoted) {
  *was_double_quoted = false;
  if (!s.empty() && s[0] == u'"') {
    *was_double_quoted = true;
    // "a""b" with its delimiters comes out as a"b, and the caller is told not to fold it.
    U16 inner = s.size() >= 2 ? s.substr(1, s.size() - 2) : U16();
    // Inside a delimited identifier "" stands for one quote, as in SQL.
    U16 r;
    for (size_t i = 0; i < inner.size(); ++i) {
      r.push_back(inner[i]);
      // Skips the second quote of a doubled pair after the first has been kept.
      if (inner[i] == u'"' && i + 1 < inner.size() && inner[i + 1] == u'"') ++i;
    }
    return r;
  }
  if (s.size() >= 2 && s.front() == u'\'' && s.back() == u'\'') return s.substr(1, s.size() - 2);
  return s;
}

// The bare identifier a part stands for: delimiters removed, folded unless double-quoted (or fold unset).
U16 bare(_DB_InstanceRecord* conn, const U16& part, bool fold) {
  bool dq = false;
  // Roads and 'Roads' both become roads, while "Roads" stays Roads. With fold unset, the
  // delimiters still go but the case stays.
  U16 r = undelimit(part, &dq);
  return (fold && !dq) ? lower(conn, r) : r;
}

// Appends text with every `quote` doubled, as SQL writes it between quotes of that kind.
void append_doubled(U16& out, std::u16string_view text, char16_t quote) {
  for (char16_t c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
}

// Appends "name" with embedded quotes doubled; -322 for an empty or over-long identifier.
int append_quoted(U16& out, const U16& name) {
  // Measured before quotes are doubled, because doubling belongs to the SQL spelling and not to
  // the name: 62 letters and one quote make 63 bytes and pass, though they are written with 66
  // characters. A refused name appends nothing.
  if (name.empty() || utf8_bytes(name) > DB_NAME_MAX_BYTES) return TZE_INVALID_IDENTIFIER;
  out.push_back(u'"');
  append_doubled(out, name, u'"');
  out.push_back(u'"');
  return 0;
}

// The capacity counts units and includes the terminator. A text that does not fit is never cut:
// the output becomes empty and the status tells why.
int put(const U16& s, char16_t* out, size_t cap) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  if (s.size() + 1 > cap) {
    if (cap > 0) out[0] = 0;
    return TZE_BUFFER_TOO_SMALL;
  }
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return 0;
}

// Empties the output along with the error, so a caller that overlooks the status finds no stale
// name.
int fail(int rc, char16_t* out) {
  if (out != nullptr) out[0] = 0;
  return rc;
}

// "owner"."name" (owner optional, already bare) or "name".
int qualified(const U16& owner, const U16& name, char16_t* out) {
  U16 r;
  // Owner and name are quoted separately, so a dot inside either can't be taken for the separator
  // between them.
  if (!owner.empty()) {
    int rc = append_quoted(r, owner);
    if (rc != 0) return fail(rc, out);
    r.push_back(u'.');
  }
  int rc = append_quoted(r, name);
  if (rc != 0) return fail(rc, out);
  return put(r, out, DB_SQL_NAME_LEN);
}

// An owner argument of a builder: present when not null and not empty.
int owned(const char16_t* owner, const U16& name, char16_t* out) {
  // These builders get no connection, so an owner is folded with the default locale.
  return qualified(empty(owner) ? U16() : bare(nullptr, owner, true), name, out);
}

// A derived name: the base is cut so that base + suffix fit in 63 bytes.
U16 derive(const U16& base, const U16& suffix) {
  // The suffix is kept whole and the base gives way: "_tze_logfiles" takes 13 bytes, so at most 50
  // bytes of the base remain.
  return cut_bytes(base, DB_NAME_MAX_BYTES - utf8_bytes(suffix)) + suffix;
}

int system_table(const char* table, char16_t* out) { return qualified(db_widen(DB_ADMIN_OWNER), db_widen(table), out); }

// An omitted database, or a connection that does not know its own, passes. Otherwise the two must
// agree apart from case, as a name can't reach into another database.
int check_database(_DB_InstanceRecord* conn, const char16_t* database) {
  if (empty(database) || conn == nullptr || conn->database_name[0] == 0) return 0;
  return TZS_wstrcasecmp(database, conn->database_name) == 0 ? 0 : TZE_INVALID_DATABASE;
}

// A work table of one connection, "<owner>"."<owner><suffix>"; the owner defaults to the current user.
int connection_table(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* owner, const U16& suffix,
                     char16_t* out) {
  int rc = check_database(conn, database);
  if (rc != 0) return fail(rc, out);
  // The owner is also the start of the table name, so without one and without a connection to
  // supply the user there is nothing to build.
  if (empty(owner) && conn == nullptr) return fail(TZE_INVALID_IDENTIFIER, out);
  U16 o = bare(conn, empty(owner) ? conn->current_user : owner, true);
  return qualified(o, derive(o, suffix), out);
}

int put_part(const U16& s, char16_t* out, size_t cap) {
  // A null output means that the caller does not want this part, which is no error.
  if (out == nullptr) return 0;
  return put(s, out, cap);
}

// A parsed part must name an identifier of at most 63 bytes once its delimiters are gone.
bool part_too_long(const U16& part) {
  bool dq = false;
  // Delimiters don't count against the limit: a name of 63 bytes passes although its quoted form
  // has 65.
  return utf8_bytes(undelimit(part, &dq)) > DB_NAME_MAX_BYTES;
}

// Index of the last `ch` outside double-quoted runs, or npos.
size_t last_outside_quotes(const U16& s, char16_t ch) {
  // In "a.b".c the dot between a and b is part of the owner; the one after the closing quote is
  // found.
  const char16_t* p = TZS_dstrrchr(s.c_str(), ch, u'"', u'"');
  return p == nullptr ? U16::npos : static_cast<size_t>(p - s.c_str());
}

U16 remove_blanks_outside_quotes(const U16& s) {
  U16 r;
  bool quoted = false;
  for (char16_t c : s) {
    // A doubled quote inside a delimited name flips the state twice, which leaves it as it was.
    if (c == u'"') quoted = !quoted;
    if (c == u' ' && !quoted) continue;
    r.push_back(c);
  }
  return r;
}

// a<n> / d<n>: owner and database from the registration when it can be read, else from the arguments.
int delta_table(_DB_InstanceRecord* conn, char16_t letter, int n, const char16_t* database, const char16_t* owner,
                char16_t* out) {
  // Letter and registration number form the whole name, such as a12 or d12.
  U16 name = U16(1, letter) + num(n);
  if (conn != nullptr && conn->callbacks.registration_get_by_id != nullptr) {
    _TZ_Registration reg;
    std::memset(&reg, 0, sizeof reg);
    // A registration that can't be read is no error here: the name is then built from the owner
    // argument.
    if (conn->callbacks.registration_get_by_id(conn->callbacks.server, n, &reg) == 0) {
      // The fields have a fixed size, so a terminator is forced before they are read as text.
      reg.database_name[TZ_REG_DATABASE_LEN - 1] = 0;
      reg.owner[TZ_REG_OWNER_LEN - 1] = 0;
      // A registration that belongs to another database ends the call; the arguments are not tried
      // in its place.
      int rc = check_database(conn, reg.database_name);
      if (rc != 0) return fail(rc, out);
      // A registration without an owner names nothing of its own: fall back on the arguments.
      if (reg.owner[0] != 0) return qualified(bare(conn, reg.owner, true), name, out);
    }
  }
  // Without an owner the name goes out unqualified and the session's search path decides the
  // schema.
  if (empty(owner)) return qualified(U16(), name, out);
  int rc = check_database(conn, database);
  if (rc != 0) return fail(rc, out);
  return qualified(bare(conn, owner, true), name, out);
}

// A parsed owner, table or column in its canonical client form; a missing part stays empty.
U16 canonical(_DB_InstanceRecord* conn, const U16& part) {
  // ROADS gives roads, "Roads" keeps its quotes, and "roads" loses them because they change
  // nothing.
  return part.empty() ? part : db_name_client(bare(conn, part, true));
}

// Characters our parsers read as structure (single quotes only around a whole part): a name holding one is
// kept between double quotes.
bool has_structure(const U16& s) {
  // Without quotes, a table named my.t would be read back as owner my and table t.
  for (char16_t c : s)
    if (c == u' ' || c == u'\t' || c == u'.' || c == u':' || c == u'"' || c == u'(' || c == u')') return true;
  return s.size() >= 2 && s.front() == u'\'' && s.back() == u'\'';
}

}  // namespace

extern "C" {

// Measures the text as given, delimiters included; null counts as 0 bytes.
int db_name_utf8_bytes(const char16_t* name) { return utf8_bytes(str(name)); }

int db_sql_identifier(_DB_InstanceRecord* conn, const char16_t* name, int fold, char16_t* out, size_t cap) {
  if (empty(name)) return fail(TZE_INVALID_IDENTIFIER, out);
  U16 r;
  // Delimiters are removed even when fold is 0, so the argument is still read as a client
  // identifier and not as raw text.
  int rc = append_quoted(r, bare(conn, name, fold != 0));
  if (rc != 0) return fail(rc, out);
  return put(r, out, cap);
}

namespace {

// The connection's keyset table, named bare or with the session user as its owner.
bool is_keyset_table(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table) {
  if (conn == nullptr || conn->keyset == nullptr || conn->keyset->table_name[0] == 0) return false;
  // A different owner means an ordinary table that happens to share the keyset's name, so it must
  // not be sent to the temporary schema.
  if (!empty(owner) && !db_name_equal(conn, owner, conn->current_user)) return false;
  return db_name_equal(conn, table, conn->keyset->table_name);
}

}  // namespace

int db_sql_table_name(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* owner,
                      const char16_t* table, char16_t* out, size_t cap) {
  int rc = check_database(conn, database);
  if (rc != 0) return fail(rc, out);
  // The table is required; the owner may be missing, which leaves the schema to the search path.
  if (empty(table)) return fail(TZE_INVALID_IDENTIFIER, out);
  U16 r;
  if (is_keyset_table(conn, owner, table)) {
    // The connection's keyset table is a temporary table: it lives in the session's own schema.
    r = u"pg_temp.";
  } else if (!empty(owner)) {
    rc = append_quoted(r, bare(conn, owner, true));
    if (rc != 0) return fail(rc, out);
    r.push_back(u'.');
  }
  rc = append_quoted(r, bare(conn, table, true));
  if (rc != 0) return fail(rc, out);
  return put(r, out, cap);
}

int db_sql_table_name_from_reference(_DB_InstanceRecord* conn, const char16_t* reference, char16_t* out,
                                     size_t cap) {
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
  // The parser supplies the session user as owner when the reference has none, so an ordinary
  // table always comes out qualified here.
  int rc = DB_table_parse_name(conn, reference, database, owner, table);
  if (rc != 0) return fail(rc, out);
  return db_sql_table_name(conn, database, owner, table, out, cap);
}

// Each use defines one builder that ignores its connection and returns the table under the
// administrative owner, for example "tze"."layers".
#define DB_SYSTEM_TABLE(fn, table) \
  int fn(_DB_InstanceRecord*, char16_t* out) { return system_table(table, out); }
DB_SYSTEM_TABLE(db_make_geocol_table_name, "geometry_columns")
DB_SYSTEM_TABLE(db_make_srid_table_name, "spatial_references")
DB_SYSTEM_TABLE(db_make_tzemetadata_table_name, "metadata")
DB_SYSTEM_TABLE(db_make_tzelocators_table_name, "locators")
DB_SYSTEM_TABLE(db_make_rascol_table_name, "raster_columns")
DB_SYSTEM_TABLE(db_make_layer_table_name, "layers")
DB_SYSTEM_TABLE(db_make_states_table_name, "states")
DB_SYSTEM_TABLE(db_make_state_lineages_table_name, "state_lineages")
DB_SYSTEM_TABLE(db_make_registration_table_name, "table_registry")
DB_SYSTEM_TABLE(db_make_mvtables_modified_table_name, "mvtables_modified")
DB_SYSTEM_TABLE(db_make_current_state_lineage_table_name, "current_state_lineage")
DB_SYSTEM_TABLE(db_make_reconciled_table_name, "reconciled_states")
DB_SYSTEM_TABLE(db_make_versions_table_name, "versions")
DB_SYSTEM_TABLE(db_make_version_table_name, "version")
DB_SYSTEM_TABLE(db_make_dbtune_table_name, "dbtune")
DB_SYSTEM_TABLE(db_make_layer_locks_table_name, "layer_locks")
DB_SYSTEM_TABLE(db_make_state_locks_table_name, "state_locks")
DB_SYSTEM_TABLE(db_make_table_locks_table_name, "table_locks")
DB_SYSTEM_TABLE(db_make_object_locks_table_name, "object_locks")
DB_SYSTEM_TABLE(db_make_process_info_table_name, "process_information")
DB_SYSTEM_TABLE(db_make_tables_modified_table_name, "tables_modified")
DB_SYSTEM_TABLE(db_make_lineages_modified_table_name, "lineages_modified")
DB_SYSTEM_TABLE(db_make_svr_config_table_name, "server_config")
DB_SYSTEM_TABLE(db_make_xmltags_table_name, "tze_xml_tags")
DB_SYSTEM_TABLE(db_make_xmlindextags_table_name, "tze_xml_index_tags")
DB_SYSTEM_TABLE(db_make_xmlindexes_table_name, "tze_xml_indexes")
DB_SYSTEM_TABLE(db_make_xmlcolumns_table_name, "tze_xml_columns")
DB_SYSTEM_TABLE(db_make_column_registry_table_name, "column_registry")
DB_SYSTEM_TABLE(db_make_compress_log_table_name, "compress_log")
DB_SYSTEM_TABLE(db_make_archives_table_name, "tze_archives")
#undef DB_SYSTEM_TABLE

int db_make_proc_name(_DB_InstanceRecord* conn, const char* name, int, char16_t* out) {
  // A null name becomes empty and is refused as an invalid identifier.
  return qualified(db_widen(DB_ADMIN_OWNER), lower(conn, name != nullptr ? db_widen(name) : U16()), out);
}

int db_make_rows_table_name(int n, const char16_t* owner, char16_t* out) {
  return owned(owner, u"r" + num(n), out);
}
int db_make_adds_table_name(_DB_InstanceRecord* conn, int n, const char16_t* database, const char16_t* owner,
                            char16_t* out) {
  return delta_table(conn, u'a', n, database, owner, out);
}
int db_make_deletes_table_name(_DB_InstanceRecord* conn, int n, const char16_t* database, const char16_t* owner,
                               char16_t* out) {
  return delta_table(conn, u'd', n, database, owner, out);
}
int db_make_adds_rowid_index_name(int n, const char16_t* owner, char16_t* out) {
  return owned(owner, u"a" + num(n) + u"_uk", out);
}
int db_make_adds_pk_index_name(int n, const char16_t* owner, char16_t* out) {
  return owned(owner, u"a" + num(n) + u"_pk_ix3", out);
}
int db_make_deletes_index_name(int n, const char16_t* owner, char16_t* out1, char16_t* out2, char16_t* out3,
                               char16_t* out4) {
  // Builds d5_idx1 to d5_idx4 for number 5. It stops at the first failure, so earlier outputs may
  // already be filled.
  char16_t* outs[4] = {out1, out2, out3, out4};
  for (int i = 0; i < 4; ++i) {
    int rc = owned(owner, u"d" + num(n) + u"_idx" + num(i + 1), outs[i]);
    if (rc != 0) return rc;
  }
  return 0;
}
int db_make_business_rowid_index_name(int n, const char16_t* owner, char16_t* out) {
  return owned(owner, u"r" + num(n) + u"_tze_rowid_uk", out);
}
int db_make_rowid_sequence_name(int n, const char16_t* owner, char16_t* out) {
  return owned(owner, u"r" + num(n), out);
}
int db_make_imv_trigger_name(int n, int kind, char16_t* out) {
  // The kind is the position in this array: number 7 with kind 1 gives v7_delete. A kind outside 0
  // to 2 returns without touching the output.
  static const char16_t* const kinds[3] = {u"_insert", u"_delete", u"_update"};
  if (kind < 0 || kind > 2) return TZE_INVALID_PARAM_VALUE;
  return qualified(U16(), u"v" + num(n) + kinds[kind], out);
}
// The owner argument is ignored, so the lock table name is always unqualified.
int db_make_lock_table_name(int n, const char16_t*, char16_t* out) { return qualified(U16(), u"l" + num(n), out); }

int db_make_adds_index_name(const char16_t* index_name, char16_t* out) {
  U16 base;
  // Blanks are dropped from the first 129 units, and at most 127 of what is left go on. The
  // 63-byte limit is then met by cutting the base, not the suffix.
  for (char16_t c : str(index_name).substr(0, 129))
    if (c != u' ') base.push_back(c);
  // An empty index name yields an empty result with status 0, so the caller must test the text as
  // well as the status.
  if (base.empty()) return put(U16(), out, DB_SQL_NAME_LEN);
  bool dq = false;
  // The quote flag is ignored: the name is folded even if it came in double quotes.
  return qualified(U16(), derive(lower(nullptr, undelimit(base.substr(0, 127), &dq)), u"_a"), out);
}

int db_make_history_index_name(const char16_t* index_name, char16_t* out) {
  U16 base = str(index_name).substr(0, 28);
  // As for the adds index, an empty name is a success with an empty result.
  if (base.empty()) return put(U16(), out, DB_SQL_NAME_LEN);
  bool dq = false;
  return qualified(U16(), derive(lower(nullptr, undelimit(base, &dq)), u"_h"), out);
}

int db_make_history_table_name(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t* out) {
  if (conn == nullptr || reg == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  // Without the callback, archiving counts as not enabled, which differs from an archive that was
  // looked for and not found.
  if (conn->callbacks.archive_find == nullptr) return TZE_ARCHIVE_NOT_ENABLED;
  _TZ_ArchiveInfo archive{};
  int status = conn->callbacks.archive_find(conn->callbacks.server, reg->database_name, reg->owner, reg->table_name,
                                            &archive);
  // The callback's status is passed on unchanged, and the output keeps its old content.
  if (status != 0) return status;
  archive.history_table[TZ_ARCHIVE_TABLE_LEN - 1] = 0;
  // The whole fixed-size field is copied, so the output must hold TZ_ARCHIVE_TABLE_LEN units. The
  // name is handed over as stored, without the quoting the other builders add.
  std::memcpy(out, archive.history_table, sizeof archive.history_table);
  return 0;
}

int db_make_feature_table_name(void*, int layer_id, char16_t* out) {
  return qualified(U16(), u"f" + num(layer_id), out);
}
int db_make_spix_table_name(_DB_InstanceRecord*, void*, int layer_id, char16_t* out) {
  return qualified(U16(), u"s" + num(layer_id), out);
}
// Always succeeds with an empty name, whatever the argument.
int db_get_feature_table_name(const void*, char16_t* out) { return put(U16(), out, DB_SQL_NAME_LEN); }

int db_get_user_table_name(const char16_t*, const char16_t* owner, const char16_t* table, char16_t* out) {
  // With no connection there is no database check, no default owner and no keyset lookup, so the
  // result never points to pg_temp.
  return db_sql_table_name(nullptr, nullptr, owner, table, out, DB_SQL_NAME_LEN);
}
int db_make_block_index_name(int rastercolumn_id, char16_t* out) {
  return qualified(U16(), u"tze_blk_" + num(rastercolumn_id) + u"_uk", out);
}
int db_make_xmldoc_table_name(int n, const char16_t*, const char16_t* owner, char16_t* out) {
  return owned(owner, u"tze_xml_doc" + num(n), out);
}
int db_make_xmlidx_table_name(int n, const char16_t*, const char16_t* owner, char16_t* out) {
  return owned(owner, u"tze_xml_idx" + num(n), out);
}

int db_make_tze_logfiles_table_name(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* user,
                                    char16_t* out) {
  int rc = check_database(conn, database);
  if (rc != 0) return fail(rc, out);
  // The user is both schema and start of the table name, so it can't be left out. User GIS gives
  // "gis"."gis_tze_logfiles".
  if (empty(user)) return fail(TZE_INVALID_IDENTIFIER, out);
  U16 owner = bare(conn, user, true);
  return qualified(owner, derive(owner, u"_tze_logfiles"), out);
}

int db_make_logfile_data_table_name(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, const char16_t* database,
                                    const char16_t* user, char16_t* out) {
  if (log == nullptr) return fail(TZE_INVALID_POINTER, out);
  int rc = check_database(conn, database);
  if (rc != 0) return fail(rc, out);
  U16 stored = str(log->logfile_data_table).substr(0, TZ_LOGNAME_LEN - 1);
  // A stored name that already carries its owner (or is a temporary table) is used as it stands.
  auto as_stored = [&]() {
    // Without a dot only the identifier is quoted. Going through the reference parser would add
    // the session user as owner, which is wrong for a temporary table.
    if (last_outside_quotes(stored, u'.') == U16::npos)
      return db_sql_identifier(conn, stored.c_str(), 1, out, DB_SQL_NAME_LEN);
    return db_sql_table_name_from_reference(conn, stored.c_str(), out, DB_SQL_NAME_LEN);
  };
  // The temporary flag is tested first, so it wins when a session or standalone flag is set as
  // well.
  if (log->flags & TZ_LOG_TEMP_TABLE) return as_stored();
  if (log->flags & (TZ_LOG_SESSION | TZ_LOG_STANDALONE)) {
    // A colon marks a reference that already names its database, so no owner is put in front of
    // it.
    if (stored.find(u':') != U16::npos) return as_stored();
    U16 data_db = str(log->logfile_data_db).substr(0, TZ_LOGDB_LEN - 1);
    // The log's own database must match too; it may differ from the one passed as an argument.
    rc = check_database(conn, data_db.c_str());
    if (rc != 0) return fail(rc, out);
    U16 data_owner = str(log->logfile_data_owner).substr(0, TZ_LOGDB_LEN - 1);
    if (data_owner.empty() || stored.empty()) return fail(TZE_INVALID_IDENTIFIER, out);
    U16 o = bare(conn, data_owner, true);
    bool dq = false;
    // Owner gis and stored name DATA1 give "gis"."gis_data1". If the whole is too long, the owner
    // part at the front is cut.
    return qualified(o, derive(o, u"_" + lower(conn, undelimit(stored, &dq))), out);
  }
  // A log that is neither temporary, session nor standalone lives in the user's shared data table;
  // without a user the unqualified name is returned.
  if (empty(user)) return qualified(U16(), u"tze_logfile_data", out);
  U16 o = bare(conn, user, true);
  return qualified(o, derive(o, u"_tze_logfile_data"), out);
}

int db_make_logfile_session_table_name(_DB_InstanceRecord* conn, const char16_t* database,
                                       const char16_t* owner, int, char16_t* out) {
  // The connection's process id keeps sessions of one owner apart. The integer argument is not
  // used.
  int id = conn != nullptr ? conn->process_id : 0;
  return connection_table(conn, database, owner, u"_tze_session" + num(id), out);
}

int db_make_logfile_standalone_table_name(_DB_InstanceRecord* conn, const char16_t* database,
                                          const char16_t* owner, int, char16_t* out) {
  int id = conn != nullptr ? conn->process_id : 0;
  // The counter lets one connection have several standalone tables: id 42 and count 3 end in
  // _tze_logdata42_3. It is only read here, so the caller must advance it before naming another
  // table.
  int count = conn != nullptr ? conn->standalone_log_count : 0;
  return connection_table(conn, database, owner, u"_tze_logdata" + num(id) + u"_" + num(count), out);
}

int db_make_logpool_table_name(_DB_InstanceRecord* conn, int n, char16_t* out) {
  // The connection is tested only for null: with one, number 5 gives "tze"."tze_tze_logpool_5",
  // without one it gives "tze_logpool_5".
  if (conn == nullptr) return qualified(U16(), u"tze_logpool_" + num(n), out);
  U16 admin = db_widen(DB_ADMIN_OWNER);
  return qualified(admin, admin + u"_tze_logpool_" + num(n), out);
}

int db_make_logfile_pool_table_name(_DB_InstanceRecord* conn, char16_t* out) {
  // Follows the same rule as db_make_logpool_table_name, but without a number.
  if (conn == nullptr) return qualified(U16(), u"tze_logfile_pool", out);
  U16 admin = db_widen(DB_ADMIN_OWNER);
  return qualified(admin, admin + u"_tze_logfile_pool", out);
}

int db_make_keyset_table_name(_DB_InstanceRecord* conn, char16_t* out) {
  // Unqualified on purpose: the keyset is a temporary table, and db_sql_table_name adds pg_temp
  // once the connection's record holds its name.
  return qualified(U16(), u"keyset_" + num(conn != nullptr ? conn->process_id : 0), out);
}

int db_make_session_trace_table_name(_DB_InstanceRecord* conn, char16_t* out) {
  // The user starts the table name and owns it, so an unknown user is refused.
  if (conn == nullptr || conn->current_user[0] == 0) return fail(TZE_INVALID_IDENTIFIER, out);
  U16 o = bare(conn, conn->current_user, true);
  return qualified(o, derive(o, u"_tze_trace_session"), out);
}

int db_make_sql_trace_table_name(_DB_InstanceRecord* conn, char16_t* out) {
  if (conn == nullptr || conn->current_user[0] == 0) return fail(TZE_INVALID_IDENTIFIER, out);
  // The user is folded before it is used twice, so schema and table prefix always agree.
  U16 o = bare(conn, conn->current_user, true);
  return qualified(o, derive(o, u"_tze_sql_trace"), out);
}

void DB_table_make_name(const char16_t* database, const char16_t* owner, const char16_t* table, char16_t* out) {
  if (table == nullptr || out == nullptr) return;
  // Builds the plain client form database:owner.table. Nothing is quoted or folded, so the result
  // is a reference for the parsers and not SQL text.
  U16 r;
  if (!empty(database)) {
    U16 db = str(database);
    // One leading blank of the database name is dropped.
    if (db[0] == u' ') db.erase(0, 1);
    r = db.substr(0, DB_NAME_DATABASE_LEN - 1) + u":" + str(owner).substr(0, DB_NAME_OWNER_LEN - 1) + u"." +
        str(table).substr(0, DB_NAME_TABLE_LEN - 1);
  } else if (!empty(owner)) {
    r = str(owner).substr(0, DB_NAME_OWNER_LEN - 1) + u"." + str(table).substr(0, DB_NAME_TABLE_LEN - 1);
  } else {
    r = str(table).substr(0, DB_NAME_TABLE_LEN - 1);
  }
  put(r, out, DB_QUALIFIED_NAME_LEN);
}

int db_parse_table_name(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* default_owner,
                        char16_t* database, char16_t* owner, char16_t* table) {
  if (name == nullptr || owner == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  // Cleared before any later step can fail, so the caller never reads an old database name.
  if (database != nullptr) database[0] = 0;
  // Blanks inside a double-quoted owner are part of its name; only the others go.
  U16 copy = remove_blanks_outside_quotes(name);
  U16 db, own, tab;
  size_t dot = last_outside_quotes(copy, u'.');
  if (dot == U16::npos) {
    // Without a dot the whole text is the table, and the owner comes from the caller.
    own = str(default_owner);
    tab = copy;
    db = conn != nullptr ? str(conn->database_name) : U16();
  } else {
    own = copy.substr(0, dot);
    tab = copy.substr(dot + 1);
    // The colon is looked for in the part before the last dot, so one inside the table name is
    // left alone.
    size_t colon = own.find(u':');
    if (colon != U16::npos) {
      db = own.substr(0, colon);
      own = own.substr(colon + 1);
    } else {
      db = conn != nullptr ? str(conn->database_name) : U16();
    }
    if (own.size() >= 2 && own.front() == u'\'' && own.back() == u'\'') own = own.substr(1, own.size() - 2);
  }
  db = lower(conn, db);
  own = canonical(conn, own);
  tab = canonical(conn, tab);
  // Lengths are checked before any part is written, so an over-long name leaves the owner and
  // table outputs as they were.
  if (part_too_long(db) || part_too_long(own) || part_too_long(tab)) return TZE_INVALID_IDENTIFIER;
  // GIS:Editor."Roads" gives gis, editor and "Roads", the last still in quotes because its case
  // matters.
  int rc = put_part(db, database, DB_NAME_DATABASE_LEN);
  if (rc == 0) rc = put(own, owner, DB_NAME_OWNER_LEN);
  if (rc == 0) rc = put(tab, table, DB_NAME_TABLE_LEN);
  return rc;
}

int DB_table_parse_name(_DB_InstanceRecord* conn, const char16_t* name, char16_t* database, char16_t* owner,
                        char16_t* table) {
  // The session user owns a table named without an owner; without a connection the owner stays
  // empty.
  return db_parse_table_name(conn, name, conn != nullptr ? conn->current_user : nullptr, database, owner, table);
}

int db_parse_column_name(_DB_InstanceRecord* conn, const char16_t* reference, const char16_t* default_owner,
                         char16_t* database, char16_t* owner, char16_t* table, char16_t* column) {
  if (reference == nullptr || owner == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  if (database != nullptr) database[0] = 0;
  U16 ref = reference, db, own, tab, col;
  size_t dot = last_outside_quotes(ref, u'.');
  // A lone column leaves table and owner empty, and the default owner is not applied.
  // db_equal_column_names reads that as any table.
  if (dot == U16::npos) {
    col = ref;
  } else {
    col = ref.substr(dot + 1);
    // The reference is read from the right: column first, then table, then owner with an optional
    // database before it.
    U16 before = ref.substr(0, dot);
    size_t dot2 = last_outside_quotes(before, u'.');
    if (dot2 == U16::npos) {
      tab = before;
      // A table without an owner takes the default one, since a table is now named.
      own = str(default_owner);
    } else {
      tab = before.substr(dot2 + 1);
      U16 head = before.substr(0, dot2);
      size_t colon = head.rfind(u':');
      if (colon != U16::npos) {
        own = head.substr(colon + 1);
        db = head.substr(0, colon);
      } else {
        own = head;
      }
    }
  }
  // The database is filled in from the connection even when the reference held just a column.
  if (db.empty() && conn != nullptr) db = str(conn->database_name);
  col = canonical(conn, col);
  tab = canonical(conn, tab);
  own = canonical(conn, own);
  db = lower(conn, db);
  if (part_too_long(db) || part_too_long(own) || part_too_long(tab) || part_too_long(col))
    return TZE_INVALID_IDENTIFIER;
  int rc = put_part(db, database, DB_NAME_DATABASE_LEN);
  if (rc == 0) rc = put(own, owner, DB_NAME_OWNER_LEN);
  if (rc == 0) rc = put(tab, table, DB_NAME_TABLE_LEN);
  if (rc == 0) rc = put(col, column, DB_NAME_COLUMN_LEN);
  return rc;
}

int DB_column_parse_name(_DB_InstanceRecord* conn, const char16_t* reference, char16_t* database,
                         char16_t* owner, char16_t* table, char16_t* column) {
  return db_parse_column_name(conn, reference, conn != nullptr ? conn->current_user : nullptr, database, owner,
                              table, column);
}

int db_parse_column_with_aggregate(_DB_InstanceRecord* conn, const char16_t* text, const char16_t* default_owner,
                                   char16_t* database, char16_t* owner, char16_t* table, char16_t* column,
                                   char16_t* function) {
  if (text == nullptr) return TZE_INVALID_POINTER;
  U16 t = text, inner = t;
  if (function != nullptr) {
    function[0] = 0;
    // Only text ending in a closing parenthesis is taken for a call. With a null function output
    // the text is parsed as a column as it stands.
    if (!t.empty() && t.back() == u')') {
      size_t open = t.find(u'(');
      if (open != U16::npos) {
        U16 fn = t.substr(0, open);
        if (utf8_bytes(fn) > DB_NAME_MAX_BYTES) return TZE_INVALID_IDENTIFIER;
        put(fn, function, DB_NAME_COLUMN_LEN);
        // Two characters go besides the function name, the parentheses: MAX(id) has 7 units and
        // opens at 3, which leaves 7 - 3 - 2 = 2, the text id.
        inner = t.substr(open + 1, t.size() - open - 2);
      } else {
        put(t.substr(0, DB_NAME_COLUMN_LEN - 1), function, DB_NAME_COLUMN_LEN);
      }
    }
  }
  return db_parse_column_name(conn, inner.c_str(), default_owner, database, owner, table, column);
}

int DB_version_parse_name(_DB_InstanceRecord* conn, const char16_t* name, char16_t* owner, char16_t* out_name) {
  if (name == nullptr || owner == nullptr || out_name == nullptr) return TZE_INVALID_POINTER;
  // Unlike the table parser, this keeps both parts as written, without folding or removing
  // delimiters.
  U16 n = name, own, nm;
  size_t dot = last_outside_quotes(n, u'.');
  if (dot == U16::npos) {
    own = conn != nullptr ? str(conn->current_user) : U16();
    nm = n;
  } else {
    own = n.substr(0, dot);
    nm = n.substr(dot + 1);
  }
  // The owner is held to the identifier limit in bytes, but the version name only to the room in
  // its buffer, counted in units.
  if (part_too_long(own) || nm.size() >= static_cast<size_t>(DB_NAME_TABLE_LEN)) return TZE_INVALID_IDENTIFIER;
  int rc = put(own, owner, DB_NAME_OWNER_LEN);
  if (rc == 0) rc = put(nm, out_name, DB_NAME_TABLE_LEN);
  return rc;
}

int db_equal_table_names(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* database,
                         const char16_t* owner, const char16_t* table) {
  char16_t db[DB_NAME_DATABASE_LEN], own[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN];
  // A name that can't be parsed equals nothing. Note the result: 1 means equal, the reverse of
  // db_compare_names.
  if (DB_table_parse_name(conn, name, db, own, tab) != 0) return 0;
  // The parsed database is in lower case and is compared exactly, so the caller must pass it in
  // lower case too. Owner and table follow the identifier rules.
  return TZS_wstrcmp(db, database != nullptr ? database : u"") == 0 &&
         db_name_equal(conn, own, owner != nullptr ? owner : u"") && db_name_equal(conn, tab, table != nullptr ? table : u"");
}

int db_equal_column_names(_DB_InstanceRecord* conn, const char16_t* reference, const char16_t* default_owner,
                          const char16_t* database, const char16_t* owner, const char16_t* table,
                          const char16_t* column) {
  char16_t db[DB_NAME_DATABASE_LEN], own[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN], col[DB_NAME_COLUMN_LEN];
  if (db_parse_column_name(conn, reference, default_owner, db, own, tab, col) != 0) return 0;
  auto s = [](const char16_t* p) { return p != nullptr ? p : u""; };
  if (!db_name_equal(conn, col, s(column))) return 0;
  // Parts missing from the reference match anything: id fits every table with that column, while
  // roads.id must also match the table and, if there is one, the default owner.
  if (tab[0] == 0) return 1;
  if (!db_name_equal(conn, tab, s(table))) return 0;
  if (own[0] == 0) return 1;
  if (!db_name_equal(conn, own, s(owner))) return 0;
  if (db[0] == 0) return 1;
  return TZS_wstrcmp(db, s(database)) == 0;
}

int db_sql_embed_quotes(char16_t* text, size_t cap) {
  if (text == nullptr) return TZE_INVALID_POINTER;
  // The text grows, so it is built aside and then copied back: it's needs 6 units with its
  // terminator.
  U16 r;
  append_doubled(r, text, u'\'');
  // Tested before put is called, because put would empty the buffer; this way the caller's text
  // survives.
  if (r.size() + 1 > cap) return TZE_BUFFER_TOO_SMALL;
  return put(r, text, cap);
}

void db_strip_delimiters(char16_t* identifier) {
  if (identifier == nullptr || identifier[0] != u'"') return;
  size_t n = TZS_wstrlen(identifier);
  // A lone quote has nothing inside, so the result is empty.
  if (n < 2) {
    identifier[0] = 0;
    return;
  }
  // Source and target overlap, hence memmove. For "abc" the length is 5, and three units move one
  // place down.
  std::memmove(identifier, identifier + 1, (n - 2) * sizeof(char16_t));
  identifier[n - 2] = 0;
}

int db_username_needs_quotes(const char16_t* name) {
  if (empty(name)) return 0;
  static const char16_t specials[] = u" !\"%&'()*+,-./:;<=>?@[]\\^`{|}~";
  // A listed character calls for quotes anywhere in the name. Upper-case letters are not listed,
  // so they don't.
  for (const char16_t* p = name; *p != 0; ++p)
    if (TZS_wstrchr(specials, *p) != nullptr && *p != 0) return 1;
  // These characters matter only in first place: a_1 passes, _a needs quotes.
  char16_t c = name[0];
  return (c >= u'0' && c <= u'9') || c == u'_' || c == u'#' || c == u'$';
}

// Stricter than db_username_needs_quotes about case: a capital or any letter beyond a to z needs
// quotes. A leading underscore does not.
int db_owner_needs_quotes(const char16_t* name) {
  if (empty(name)) return 0;
  if ((name[0] >= u'0' && name[0] <= u'9') || name[0] == u'$') return 1;
  for (const char16_t* p = name; *p != 0; ++p) {
    char16_t c = *p;
    bool plain = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$';
    if (!plain) return 1;
  }
  return 0;
}

}  // extern "C"

std::u16string db_sql_quote(std::u16string_view name) {
  // A view need not end in a terminator, so it is copied before it is passed on as a C string.
  std::u16string in(name);
  char16_t out[DB_SQL_NAME_LEN];
  // Case is kept, as fold is 0. An empty result means the name was empty or too long, so callers
  // must test for it before joining it into SQL.
  return db_sql_identifier(nullptr, in.c_str(), 0, out, DB_SQL_NAME_LEN) == 0 ? std::u16string(out) : std::u16string();
}

std::u16string db_name_exact(_DB_InstanceRecord* conn, std::u16string_view part) {
  // Blanks around a part are not part of the name (the parsers drop them too).
  size_t first = part.find_first_not_of(u" \t"), last = part.find_last_not_of(u" \t");
  // A part of nothing but blanks is kept as it is and does not turn into an empty name.
  if (first == std::u16string_view::npos) return bare(conn, U16(part), true);
  return bare(conn, U16(part.substr(first, last - first + 1)), true);
}

std::u16string db_name_client(std::u16string_view exact) {
  U16 name(exact);
  // Quotes are added only where they carry meaning: roads stays bare, while Roads would be folded
  // and my.t would be split when read back.
  if (name.empty() || (lower(nullptr, name) == name && !has_structure(name))) return name;
  U16 out = u"\"";
  // a"b becomes "a""b", which undelimit turns back into a"b; the round trip depends on both sides
  // doubling alike.
  append_doubled(out, name, u'"');
  return out + u"\"";
}

std::u16string db_name_client_qualified(std::u16string_view owner, std::u16string_view table) {
  // Each part is quoted on its own, so the dot between them stays outside the quotes where the
  // parsers look for it.
  return owner.empty() ? db_name_client(table) : db_name_client(owner) + u"." + db_name_client(table);
}

bool db_name_equal(_DB_InstanceRecord* conn, std::u16string_view a, std::u16string_view b) {
  // Both sides are reduced to the bare identifier first: "roads" in quotes equals ROADS, but
  // "Roads" in quotes does not.
  return db_name_exact(conn, a) == db_name_exact(conn, b);
}

int db_name_normalize(_DB_InstanceRecord* conn, char16_t* field, size_t units) {
  if (field == nullptr || units == 0) return TZE_INVALID_POINTER;
  // Running it again changes nothing, because the client form reads back to the same bare name.
  U16 client = db_name_client(db_name_exact(conn, field));
  // Added quotes can make the name longer than it was. If it no longer fits, the field keeps its
  // old text.
  if (client.size() + 1 > units) return TZE_INVALID_IDENTIFIER;
  return put(client, field, units);
}

bool db_name_reference_well_formed(std::u16string_view reference) {
  // Checks form only: parts separated by dots or colons, none empty, each opening quote closed.
  // The number of parts and their length are not checked.
  const size_t n = reference.size();
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < n && reference[i] == u' ') ++i;
  };
  for (;;) {  // one part per turn
    skip_blanks();
    if (i < n && reference[i] == u'"') {
      size_t inside = 0;
      // Starts past the opening quote and counts the characters of the name, so that an empty pair
      // of quotes can be refused.
      for (++i;; ++i) {
        if (i >= n) return false;  // never closed
        if (reference[i] != u'"') {
          ++inside;
        } else if (i + 1 < n && reference[i + 1] == u'"') {
          ++inside, ++i;  // a doubled quote stands for one
        } else {
          ++i;
          break;
        }
      }
      if (inside == 0) return false;
    } else {
      const size_t start = i;
      // A bare name may hold a quote (it is kept as given); only one that begins with a quote is delimited.
      while (i < n && reference[i] != u'.' && reference[i] != u':') ++i;
      size_t end = i;
      while (end > start && reference[end - 1] == u' ') --end;
      // Catches an empty bare part, as in a..b, or one made of blanks alone.
      if (end == start) return false;
    }
    skip_blanks();
    if (i == n) return true;
    if (reference[i] != u'.' && reference[i] != u':') return false;  // text after a closing quote
    // After a separator another part must follow, so a. fails on the next turn.
    ++i;
  }
}

std::u16string db_derived_name(std::u16string_view base, std::u16string_view suffix) {
  // Expects bare names: delimiters would count as part of the length, and the cut could remove the
  // closing one.
  return derive(U16(base), U16(suffix));
}

std::u16string db_sql_literal(std::u16string_view text) {
  // it's becomes 'it''s'. Only single quotes are doubled; backslashes pass through unchanged.
  std::u16string out = u"'";
  out.reserve(text.size() + 2);
  append_doubled(out, text, u'\'');
  return out + u"'";
}

