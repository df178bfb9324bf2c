// xml_columns.cpp: the database layer's XML-column entries: those XML storage would need answer -83 here, a few
// succeed without work, and the real ones: a fetched XML value delivered in its declared encoding, and the
// migration of the index-tags table.
#include "core/xml_columns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/stream_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "svrsys/codepage.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_varint.h"

namespace {

using U16 = std::u16string;

// Counts a terminator too, so a name may have 99 characters; one more makes declared_encoding
// return false.
constexpr int kEncodingNameBytes = 100;

// The encoding the value's XML declaration names, "UTF-8" without one; false when the name does not fit.
bool declared_encoding(const char16_t* value, size_t units, std::string* name) {
  *name = "UTF-8";
  U16 text(value, units);
  size_t decl = text.find(u"<?xml");
  if (decl == U16::npos) return true;
  size_t end = text.find(u"?>", decl);
  size_t at = text.find(u"encoding", decl);
  // An "encoding" behind the closing mark belongs to the content, as in <?xml version="1.0"?><a
  // encoding="x"/>, and must not choose the converter.
  if (at == U16::npos || (end != U16::npos && at > end)) return true;
  // The value of the pseudo-attribute: after blanks and "=", the text within its own quotes.
  size_t i = at + 8;
  // The start lies 8 units on, the length of "encoding". Blanks and equals signs are skipped in
  // any mix, so encoding = "x" reads like encoding="x".
  while (i < units && (text[i] == u' ' || text[i] == u'=' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n'))
    ++i;
  // A value without an opening quote is not read at all, and UTF-8 stands.
  if (i >= units || (text[i] != u'\'' && text[i] != u'"')) return true;
  char16_t quote = text[i++];
  std::string found;
  // The name ends at the same kind of quote that opened it, at a blank or at the end of the text:
  // encoding='ISO-8859-1' gives ISO-8859-1.
  for (; i < units && text[i] != quote && text[i] != u' '; ++i) {
    // A unit above 0x7e would not survive the cast to char, so the name is refused, which
    // S_convert_xml_to_encoding reports as TZE_CODEPAGE_CONVERSION.
    if (text[i] > 0x7e || found.size() + 1 >= size_t(kEncodingNameBytes)) return false;
    found += char(text[i]);
  }
  // An empty encoding="" keeps UTF-8.
  if (!found.empty()) *name = found;
  return true;
}

// Grows a C buffer to at least need bytes, zero-filling what is new. false on no memory (buffer kept).
bool grow(unsigned char** buf, int32_t* capacity, int32_t need) {
  // A null buffer is allocated whatever the capacity says. The buffer never shrinks, so it can be
  // reused from row to row.
  if (*buf != nullptr && *capacity >= need) return true;
  // A failed realloc leaves the old block valid, so *buf and *capacity are replaced only after
  // success.
  auto* p = static_cast<unsigned char*>(std::realloc(*buf, size_t(need)));
  if (p == nullptr) return false;
  // Only the new tail is cleared: growing from 100 to 160 bytes zeroes 60 bytes from offset 100. A
  // null buffer counts as 0 old bytes.
  std::memset(p + (*buf != nullptr ? *capacity : 0), 0, size_t(need - (*buf != nullptr ? *capacity : 0)));
  *buf = p;
  *capacity = need;
  return true;
}

// %U and %s take the next text, %d the next number, %% stands for itself; the caller's format is internal SQL.
U16 format_sql(const char16_t* format, std::initializer_list<U16> texts, std::initializer_list<int> numbers) {
  // Texts and numbers are counted apart: "%U %d %U" with the texts A, B and the number 7 gives "A
  // 7 B".
  U16 out;
  auto t = texts.begin();
  auto n = numbers.begin();
  for (const char16_t* p = format; *p != 0; ++p) {
    // A percent sign at the very end has no letter after it and is copied as it stands.
    if (*p != u'%' || p[1] == 0) {
      out += *p;
      continue;
    }
    char16_t k = *++p;
    // Once the texts are used up, a further %U falls to the last branch and stays in the SQL as
    // written, so the list is never read past its end.
    if ((k == u'U' || k == u's') && t != texts.end()) out += *t++;
    else if (k == u'd' && n != numbers.end()) {
      std::string d = std::to_string(*n++);
      out.append(d.begin(), d.end());
    } else if (k == u'%') {
      out += u'%';
    } else {
      out += u'%';
      out += k;
    }
  }
  return out;
}

// The last part of a qualified name ("a"."b" gives "b").
U16 unqualified(const U16& name) {
  // The quotes stay on the part that is returned, and a name without a dot comes back whole.
  size_t dot = name.rfind(u'.');
  return dot == U16::npos ? name : name.substr(dot + 1);
}

// A name with a suffix inside its closing quote when it has one.
U16 suffixed(const U16& name, const U16& suffix) {
  // With the suffix _temp, "a"."b" becomes "a"."b_temp" and a.b becomes a.b_temp; appended behind
  // the quote it would no longer be one identifier.
  if (!name.empty() && name.back() == u'"') return name.substr(0, name.size() - 1) + suffix + u"\"";
  return name + suffix;
}

// Runs one migration statement and hands back its code; the caller decides whether a failure stops
// the migration or is only logged.
int ddl(_DB_InstanceRecord* conn, const U16& sql) {
  return db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
}

}  // namespace

extern "C" {

// ---- Unsupported: -83, nothing touched ----

#define DB_XML_UNSUPPORTED(name, ...) \
  int name(__VA_ARGS__) { return TZE_NOT_IMPLEMENTED; }
// Each line below defines a function that returns TZE_NOT_IMPLEMENTED and leaves its output
// arguments unset, so a caller must test the code before it reads them. Some are reached from
// working code: DB_xmlcolumn_update passes on the answer of S_update_column_rec, and cache_add in
// xml_column_cache.cpp that of db_xmlindex_get_info_by_id.
DB_XML_UNSUPPORTED(DB_xmlindex_alter, _DB_InstanceRecord*, const _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(DB_xmlindex_create, _DB_InstanceRecord*, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(DB_xmlindex_delete, _DB_InstanceRecord*, const char16_t*)
DB_XML_UNSUPPORTED(DB_xmlindex_get_info, _DB_InstanceRecord*, const char16_t*, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(DB_xmlindex_get_list, _DB_InstanceRecord*, const char16_t*, int32_t*, _TZ_XmlIndexInfo**)
DB_XML_UNSUPPORTED(DB_xmlcolumn_alter, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xmlcolumn_create, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*, const _TZ_Registration*)
DB_XML_UNSUPPORTED(DB_xmlcolumn_delete, _DB_InstanceRecord*, const _TZ_Registration*, const char16_t*)
DB_XML_UNSUPPORTED(DB_xml_columns_delete_all, _DB_InstanceRecord*, const _TZ_Registration*)
DB_XML_UNSUPPORTED(DB_xmlcolumn_get_info, _DB_InstanceRecord*, const char16_t*, const char16_t*, _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xml_column_truncate, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xml_create_index_table, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xmlindex_update_text_index, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xml_delete_index_table, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xml_index_values, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xml_redo_alter_index, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xml_alter_index, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*, const _TZ_XmlColumnInfo*, int,
                   int*)
DB_XML_UNSUPPORTED(DB_xml_set_load_mode, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(DB_xml_set_normal_mode, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*)
DB_XML_UNSUPPORTED(db_xmlindex_get_info_by_id, _DB_InstanceRecord*, int, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(db_find_xml_column, _DB_InstanceRecord*, const char16_t*, const char16_t*, int*)
DB_XML_UNSUPPORTED(db_is_xml_column, _DB_InstanceRecord*, const char16_t*, const char16_t*, int*)
DB_XML_UNSUPPORTED(db_xml_insert_init, _DB_StreamRecord*, int, const _DB_ColumnDefinition*)
DB_XML_UNSUPPORTED(db_execute_insert_xml, _DB_StreamRecord*, void**, const int16_t*)
DB_XML_UNSUPPORTED(db_init_update_xml, _DB_StreamRecord*, int, const _DB_ColumnDefinition*)
DB_XML_UNSUPPORTED(db_execute_update_xml, _DB_StreamRecord*, void**, const int16_t*)
DB_XML_UNSUPPORTED(db_table_get_xml_id_range, _DB_InstanceRecord*, int, int, int, int64_t*)
DB_XML_UNSUPPORTED(db_xml_grant_access, _DB_InstanceRecord*, const _TZ_Registration*, int, int, const char16_t*)
DB_XML_UNSUPPORTED(db_xml_revoke_access, _DB_InstanceRecord*, const _TZ_Registration*, int, const char16_t*)
DB_XML_UNSUPPORTED(db_init_insert_update_xml_handle, _DB_StreamRecord*, int)
DB_XML_UNSUPPORTED(db_xml_update_state, _DB_InstanceRecord*, const _TZ_Registration*, int64_t)
DB_XML_UNSUPPORTED(db_xml_delete_orphan_docs, _DB_InstanceRecord*, const _TZ_Registration*)
DB_XML_UNSUPPORTED(db_xml_delete_orphan_docs_by_log, _DB_InstanceRecord*, const _TZ_Registration*, const char16_t*)
DB_XML_UNSUPPORTED(db_state_delete_xml, _DB_InstanceRecord*, const _TZ_Registration*, int64_t)
DB_XML_UNSUPPORTED(db_state_delete_xmldocs, _DB_InstanceRecord*, const _TZ_Registration*, int64_t)
DB_XML_UNSUPPORTED(db_xml_fetch_ids, _DB_StreamRecord*, int, int32_t*, int*)
DB_XML_UNSUPPORTED(db_xml_create_deleted_logfiles_by_query, _DB_InstanceRecord*, const _TZ_Registration*,
                   const char16_t*, char16_t***, int*)
DB_XML_UNSUPPORTED(db_xml_create_deleted_logfiles_by_state, _DB_InstanceRecord*, const _TZ_Registration*, int64_t,
                   char16_t***, int*)
DB_XML_UNSUPPORTED(db_xml_create_deleted_logfiles, _DB_InstanceRecord*, const _TZ_Registration*, const int32_t*, int,
                   char16_t***, int*)
DB_XML_UNSUPPORTED(db_xml_create_deleted_logfiles_by_sql, _DB_InstanceRecord*, const _TZ_Registration*,
                   const char16_t*, char16_t***, int*)
DB_XML_UNSUPPORTED(db_is_xml_multiply_used, _DB_InstanceRecord*, int, int*)
DB_XML_UNSUPPORTED(S_create_deleted_logfiles, _DB_InstanceRecord*, const _TZ_Registration*, const char16_t*,
                   char16_t***, int*)
DB_XML_UNSUPPORTED(S_insert_column_rec, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*, int)
DB_XML_UNSUPPORTED(S_delete_column_rec, _DB_InstanceRecord*, int)
DB_XML_UNSUPPORTED(S_update_column_rec, _DB_InstanceRecord*, int, int, int, const char16_t*, int)
DB_XML_UNSUPPORTED(S_insert_indexed_tags, _DB_InstanceRecord*, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(S_update_indexed_tags, _DB_InstanceRecord*, const _TZ_XmlIndexInfo*, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(S_delete_indexed_tags, _DB_InstanceRecord*, int)
DB_XML_UNSUPPORTED(S_is_index_multiply_used, _DB_InstanceRecord*, int, int*)
DB_XML_UNSUPPORTED(S_fetch_xml_index, _DB_InstanceRecord*, const char16_t*, int, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(S_fetch_index_tags, _DB_InstanceRecord*, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(S_insert_index_rec, _DB_InstanceRecord*, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(S_delete_unused_tags, _DB_InstanceRecord*)
DB_XML_UNSUPPORTED(S_insert_tag_index_pairs, _DB_InstanceRecord*, const _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(S_duplicate_xml_index, _DB_InstanceRecord*, const _TZ_XmlIndexInfo*, _TZ_XmlIndexInfo*)
DB_XML_UNSUPPORTED(S_generate_xpath_logfiles, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*, const char16_t*,
                   char16_t*)
DB_XML_UNSUPPORTED(S_create_user_xml_column, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*, const _TZ_Registration*)
DB_XML_UNSUPPORTED(S_set_doc_property, _DB_InstanceRecord*, const _TZ_XmlColumnInfo*, int32_t, int)
#undef DB_XML_UNSUPPORTED

// ---- No database work ----

void DB_xmlindex_free_tags(_TZ_XmlIndexInfo* info) { TZ_xmlindex_free_tags(info); }

// Leaves stream->xml_handle alone; db_stream_xml_free is the function that releases such a handle.
void db_free_xml_handle(_DB_StreamRecord*) {}

// The stamp is constant and equals the 0 a new cache entry starts with, so refresh in
// xml_column_cache.cpp takes such an entry as current.
int db_xml_get_TLM(_DB_InstanceRecord*, time_t* tlm) {
  if (tlm != nullptr) *tlm = 0;
  return 0;
}

int db_xml_column_init(_DB_InstanceRecord*) { return 0; }

int db_update_xml_index_tables(_DB_InstanceRecord*) { return 0; }

// Hands out the address of the list head, not a copy, so the caller sees later changes and can
// alter the list through it.
int db_get_xml_cache_handle(_DB_InstanceRecord* conn, _DB_XmlColumnCacheEntry*** handle) {
  if (conn == nullptr || handle == nullptr) return TZE_INVALID_POINTER;
  *handle = &conn->xml_cache;
  return 0;
}

// ---- Real entries ----

int DB_xmlcolumn_update(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column) {
  // A column without index information is passed on with index id 0, the value the cache also uses
  // for no index.
  if (column == nullptr) return TZE_INVALID_POINTER;
  int index_id = column->index_info != nullptr ? column->index_info->index_id : 0;
  return S_update_column_rec(conn, column->column_id, index_id, column->minimum_id, column->config_keyword,
                             column->xflags);
}

// Here length counts bytes, two to a UTF-16 unit. On success the caller owns *out and must free
// it, and *out_length is its size in bytes. Once the arguments are accepted, a failure leaves null
// and 0 there.
int S_convert_xml_to_encoding(const char16_t* value, int32_t length, unsigned char** out, int32_t* out_length) {
  if (value == nullptr || out == nullptr || out_length == nullptr || length < 0) return TZE_INVALID_POINTER;
  *out = nullptr;
  *out_length = 0;
  std::string name;
  if (!declared_encoding(value, size_t(length / 2), &name)) return TZE_CODEPAGE_CONVERSION;
  int32_t status = 0;
  UConverter* conv = TZS_svr_ucnvOpen(name.c_str(), &status);
  // No converter is an error even when status stayed 0, so a code other than 0 is returned in any
  // case.
  if (conv == nullptr) return status != 0 ? status : TZE_CODEPAGE_CONVERSION;
  // This allows 4 bytes for each UTF-16 unit and one spare: 10 bytes are 5 units and get 21 bytes.
  // UTF-8 needs at most 3 bytes for a unit.
  int32_t capacity = 2 * length + 1;
  auto* buf = static_cast<unsigned char*>(std::calloc(size_t(capacity), 1));
  if (buf == nullptr) {
    TZS_svr_ucnvClose(conv);
    return TZE_OUT_OF_SVMEM;
  }
  int32_t needed = 0;
  int rc = TZS_svr_ucnvFromWChars(conv, reinterpret_cast<char*>(buf), capacity, value, length / 2, &needed);
  // Closing before rc is tested releases the converter on success and failure alike.
  TZS_svr_ucnvClose(conv);
  if (rc != 0) {
    std::free(buf);
    return rc;
  }
  *out = buf;
  *out_length = needed;
  return 0;
}

// The way back: length bytes in the given encoding become UTF-16 units. *out_length is in bytes
// again, two for each unit written, and the caller frees *out.
int S_convert_xml_to_UTF16(const unsigned char* value, int32_t length, const char* encoding, int32_t flags,
                           char16_t** out, int32_t* out_length) {
  if (value == nullptr || out == nullptr || out_length == nullptr || length < 0) return TZE_INVALID_POINTER;
  *out = nullptr;
  *out_length = 0;
  // A given encoding wins over the flags. Without one, the flag only picks the spelling of the
  // converter name, UTF_8 or UTF-8.
  const char* name = encoding != nullptr && encoding[0] != 0 ? encoding
                     : (flags & DB_XML_WIDE_VALUE) != 0  ? "UTF_8"
                                                         : "UTF-8";
  int32_t status = 0;
  UConverter* conv = TZS_svr_ucnvOpen(name, &status);
  if (conv == nullptr) return status != 0 ? status : TZE_CODEPAGE_CONVERSION;
  // The room is counted in units, not bytes: 10 input bytes get 41 units, or 21 with
  // DB_XML_WIDE_VALUE. UTF-8 never yields more than one unit for a byte.
  int32_t units = ((flags & DB_XML_WIDE_VALUE) != 0 ? 2 : 4) * length + 1;
  auto* buf = static_cast<char16_t*>(std::calloc(size_t(units), sizeof(char16_t)));
  if (buf == nullptr) {
    TZS_svr_ucnvClose(conv);
    return TZE_OUT_OF_SVMEM;
  }
  int32_t needed = 0;
  int rc = TZS_svr_ucnvToWChars(conv, buf, units, reinterpret_cast<const char*>(value), length, &needed);
  TZS_svr_ucnvClose(conv);
  if (rc != 0) {
    std::free(buf);
    return rc;
  }
  *out = buf;
  *out_length = 2 * needed;
  return 0;
}

// Gives the stream new state for count XML columns, whose values lie side by side in the fetch
// list: with a first position of 4 and a count of 2 they are fetch columns 4 and 5. The flags are
// copied, so the caller's array may go afterwards.
int db_stream_xml_init(_DB_StreamRecord* stream, int32_t count, int32_t first_fetch_position, const int32_t* flags) {
  if (stream == nullptr || count < 0 || (count > 0 && flags == nullptr)) return TZE_INVALID_POINTER;
  auto* x = static_cast<_DB_StreamXml*>(std::calloc(1, sizeof(_DB_StreamXml)));
  if (x == nullptr) return TZE_OUT_OF_SVMEM;
  // With a count of 0 the columns pointer stays null and the handle is still valid; later calls
  // find no column number in range.
  if (count > 0) {
    x->columns = static_cast<_DB_StreamXmlColumn*>(std::calloc(size_t(count), sizeof(_DB_StreamXmlColumn)));
    if (x->columns == nullptr) {
      std::free(x);
      return TZE_OUT_OF_SVMEM;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    x->columns[i].flags = flags[i];
    // A length of -1 marks NULL, so a column not yet extracted is not mistaken for an empty value.
    x->columns[i].value_length = -1;
  }
  x->count = count;
  x->first_fetch_position = first_fetch_position;
  // The old handle goes only when the new one is complete, so an init that fails leaves the
  // stream's state as it was.
  db_stream_xml_free(stream->xml_handle);
  stream->xml_handle = x;
  return 0;
}

// The result points into the handle, so it holds only until db_stream_xml_init replaces the handle
// or db_stream_xml_free releases it. A missing handle or a column number out of range gives null.
const _DB_XmlValue* db_stream_xml_value(const _DB_StreamRecord* stream, int xml_column) {
  const auto* x = stream != nullptr ? static_cast<const _DB_StreamXml*>(stream->xml_handle) : nullptr;
  if (x == nullptr || xml_column < 0 || xml_column >= x->count) return nullptr;
  return &x->columns[xml_column].delivered;
}

// A null handle is accepted, which db_stream_xml_init needs for a stream's first handle. The
// stream's own pointer is not reset here, so a caller that frees stream->xml_handle must clear or
// replace it.
void db_stream_xml_free(void* handle) {
  auto* x = static_cast<_DB_StreamXml*>(handle);
  if (x == nullptr) return;
  for (int32_t i = 0; i < x->count; ++i) {
    std::free(x->columns[i].value);
    std::free(x->columns[i].out);
    std::free(x->columns[i].wide);
  }
  std::free(x->columns);
  std::free(x);
}

// Copies one fetched value into the handle's buffers and points out at the form to deliver. The
// caller must not free out->data, and must use it before the next call for the same column, which
// may overwrite, move or free that buffer.
int db_extract_xml_column(_DB_StreamRecord* stream, int id_position, int xml_column, _DB_XmlValue* out) {
  if (stream == nullptr || out == nullptr || stream->xml_handle == nullptr) return TZE_INVALID_POINTER;
  auto* x = static_cast<_DB_StreamXml*>(stream->xml_handle);
  const _DB_QueryBlock& q = stream->query;
  int fetch = x->first_fetch_position + xml_column;
  // Both fetch positions are checked against fetch_count and xml_column against the handle's count
  // before any array is indexed.
  if (xml_column < 0 || xml_column >= x->count || id_position < 0 || id_position >= q.fetch_count || fetch < 0 ||
      fetch >= q.fetch_count)
    return TZE_INVALID_POINTER;
  _DB_StreamXmlColumn& c = x->columns[xml_column];
  // A value left in place is read from there; otherwise it is in the column's fetch buffer.
  auto value_of = [](const _DB_FetchColumn& f) {
    return static_cast<const unsigned char*>(f.in_place != nullptr ? f.in_place : f.buffer);
  };

  // 1. The document id.
  const _DB_FetchColumn& id = q.columns[id_position];
  c.doc_id = 0;
  // The id stays 0 when it is NULL or has no data. Copying by memcpy asks no alignment of the
  // fetched bytes.
  if (id.length != SQL_NULL_DATA && value_of(id) != nullptr) std::memcpy(&c.doc_id, value_of(id), sizeof c.doc_id);

  // 2. The value, NULL as -1.
  const _DB_FetchColumn& v = q.columns[fetch];
  // NULL, any other negative length and a missing data pointer are all delivered as length -1 with
  // return code 0. The data pointer may still show an earlier row's bytes, so the length must be
  // tested first.
  if (v.length == SQL_NULL_DATA || v.length < 0 || value_of(v) == nullptr) {
    c.value_length = -1;
    out->length = -1;
    out->data = c.value;
    return 0;
  }
  // Beyond this the cast to int32_t could lose bits; the margin also lets the 8 bytes for the
  // length prefix be added to an unconverted value without overflow.
  if (v.length > INT32_MAX - 16) return TZE_OUT_OF_SVMEM;
  int32_t length = int32_t(v.length);
  // The first allocation takes at least DB_XML_VALUE_INITIAL_BYTES, so a run of short values does
  // not grow the buffer again and again.
  int32_t want = c.value == nullptr ? std::max(DB_XML_VALUE_INITIAL_BYTES, length) : length;
  // At least one byte is asked for, because realloc with size 0 may return null, which grow would
  // report as no memory. An empty value therefore still has a buffer.
  if (!grow(&c.value, &c.value_capacity, std::max(want, 1))) return TZE_OUT_OF_SVMEM;
  if (length > 0) std::memcpy(c.value, value_of(v), size_t(length));
  c.value_length = length;

  // 3. A value that travels itself: converted when asked, then behind its length in the output buffer.
  if ((c.flags & DB_XML_DELIVER_VALUE) != 0 && length > 0) {
    // Either flag asks for the conversion; its target is the encoding named in the value's own XML
    // declaration, not one taken from the flags.
    if ((c.flags & (DB_XML_WIDE_VALUE | DB_XML_TO_ENCODING)) != 0) {
      // The fetched value is UTF-16; an odd byte is not part of a unit.
      std::u16string units(size_t(length / 2), u'\0');
      // The units are copied out of the byte buffer into a string of their own: 7 fetched bytes
      // give 3 units, and the seventh byte is dropped.
      std::memcpy(units.data(), c.value, units.size() * sizeof(char16_t));
      unsigned char* converted = nullptr;
      int32_t converted_length = 0;
      int rc = S_convert_xml_to_encoding(units.c_str(), int32_t(units.size() * 2), &converted, &converted_length);
      // The fetched bytes are replaced only after a successful conversion, so on failure c.value
      // is still valid and owned by the handle.
      if (rc != 0) return rc;
      std::free(c.value);
      c.value = converted;
      c.value_capacity = 2 * length + 1;
      c.value_length = length = converted_length;
    }
    // The length is tested again because the conversion may have changed it; a value that came out
    // empty goes on to step 4, without a prefix.
    if (length > 0) {
      // The first 8 bytes are reserved for the encoded length: a value of 20 bytes takes 28, its
      // data starts at offset 8, and out->length says 20.
      if (!grow(&c.out, &c.out_capacity, length + 8)) return TZE_OUT_OF_SVMEM;
      // The buffer is reused from row to row, so the prefix is cleared first; otherwise bytes that
      // the encoding does not write would keep an earlier length.
      std::memset(c.out, 0, 8);
      TZS_encode_varLONG(length, c.out);
      std::memcpy(c.out + 8, c.value, size_t(length));
      out->data = c.out;
      out->length = length;
      return 0;
    }
  }
  // 4. Otherwise the value itself.
  out->data = c.value;
  // This is reached without DB_XML_DELIVER_VALUE or with an empty value. The data has no length
  // prefix here, so a reader must tell the two forms apart by flag and length.
  out->length = c.value_length;
  return 0;
}

// Folds the tags table into the index-tags table: the joined rows go into a work table, the two
// old tables are dropped, and the work table takes over the name. The inner join carries over only
// tags that belong to an index. The texts for create_sql are the work table and the indexes table,
// the numbers are number and 64.
int db_migrate_xml_tags(_DB_InstanceRecord* conn, const char16_t* create_sql, int number, const char16_t* storage) {
  if (conn == nullptr || create_sql == nullptr) return TZE_INVALID_POINTER;
  char16_t buf[DB_SQL_NAME_LEN];
  U16 old_tags, index_tags, indexes;
  if (int rc = db_make_xmltags_table_name(conn, buf)) return rc;
  // One buffer serves all three name calls, so each name is copied out before the next call
  // overwrites it.
  old_tags = buf;
  if (int rc = db_make_xmlindextags_table_name(conn, buf)) return rc;
  index_tags = buf;
  if (int rc = db_make_xmlindexes_table_name(conn, buf)) return rc;
  indexes = buf;
  const U16 work = suffixed(index_tags, u"_temp");
  TZ_ERRLOG* log = conn->errlog;

  // 1, 2. The index-tags table's keys go; a table without them is no reason to stop.
  if (ddl(conn, u"ALTER TABLE " + index_tags + u" DROP CONSTRAINT xml_indextags_pk") != 0)
    TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: warning, failed to rename pk on %U.\n", index_tags.c_str());
  if (ddl(conn, u"ALTER TABLE " + index_tags + u" DROP CONSTRAINT xml_indextags_fk1") != 0)
    TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: warning, failed to drop fk on %U.\n", index_tags.c_str());

  // 3. The work table, emptied when an earlier run left it.
  U16 create = format_sql(create_sql, {work, indexes}, {number, 64});
  // The storage text goes behind the finished statement, so it must be a clause that may stand at
  // the end of the CREATE.
  if (storage != nullptr && storage[0] != 0) create += U16(u" ") + storage;
  int rc = ddl(conn, create);
  // Rows left in an existing work table would be joined by the same rows again from the INSERT
  // below, so it is emptied first.
  if (rc == TZE_TABLE_EXISTS) {
    rc = ddl(conn, u"DELETE FROM " + work);
    // Code 100 is accepted here and after the INSERT, while the other steps treat only 0 as
    // success.
    if (rc != 0 && rc != 100) {
      TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: failed to truncate %U.\n", work.c_str());
      return rc;
    }
  } else if (rc != 0) {
    TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: failed to create %U with SQL '%U'.\n", work.c_str(),
                     create.c_str());
    return rc;
  }

  // 4. The pairs of both tables, joined.
  rc = ddl(conn, u"INSERT INTO " + work +
                     u" (index_id, tag_id,tag_name, data_type, tag_alias, description,     is_excluded) SELECT "
                     u"I.index_id,T.tag_id, T.tag_name, T.data_type, T.tag_alias,     T.description, I.is_excluded "
                     u"FROM " + index_tags + u" I INNER JOIN " + old_tags + u" T     ON I.tag_id = T.tag_id");
  // Up to this point a failure leaves the rows of both old tables in place, so the migration can
  // be run again. The drops must not move above this check.
  if (rc != 0 && rc != 100) return rc;

  // 5, 6. The two old tables go.
  if ((rc = ddl(conn, u"DROP TABLE " + index_tags)) != 0) {
    TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: Failed to drop table %U.\n", index_tags.c_str());
    return rc;
  }
  // This failure is only logged, since no later step needs the old tags table's name. The drop
  // before it had to succeed, because the rename takes that table's name.
  if (ddl(conn, u"DROP TABLE " + old_tags) != 0)
    TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: Failed to drop table %U.\n", old_tags.c_str());

  // 7, 8. The work table takes the index-tags table's name (a key of its own is not kept).
  ddl(conn, u"ALTER TABLE " + work + u" DROP CONSTRAINT IF EXISTS xml_indextags_fk1");
  // PostgreSQL's RENAME TO takes a bare name, so the schema part is cut off; the table stays in
  // the schema it was created in.
  if (ddl(conn, u"ALTER TABLE " + work + u" RENAME TO " + unqualified(index_tags)) != 0)
    TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: Failed to rename table %U.\n", work.c_str());

  // 9. Its tags go with their index.
  rc = ddl(conn, u"ALTER TABLE " + index_tags +
                     u" ADD CONSTRAINT xml_indextags_fk1 FOREIGN KEY (index_id) REFERENCES " + indexes +
                     u" (index_id) ON DELETE CASCADE");
  // The result of this last step is the function's result. A failed rename surfaces here as well,
  // because the table called index_tags is gone by then and the ALTER finds nothing under that
  // name.
  if (rc != 0)
    TZS_print_tzeerr(log, 1, "db_migrate_xml_tags: Failed to add foreign key constraint to %U.\n",
                     index_tags.c_str());
  return rc;
}

}  // extern "C"
