// tze_xml.h: the XML records that cross the channel (an index definition with its 660-byte tag entries, an XML
// column, a document) and their codec.
// Records are plain C layouts, zero-filled at allocation; tag arrays use the C allocator and belong to the record's
// holder (TZ_xmlindex_free_tags). Codec results follow tze_channel.h: 0, -10 (the channel broke), -999 (no
// memory), -66 for a count or a text the record refuses after the record was read whole.
#pragma once

#include <stdint.h>

struct TZ_CHANNEL;

extern "C" {

constexpr int TZ_XML_TAG_NAME_LEN = 256;  // UTF-16 units, terminator included
constexpr int TZ_XML_TAG_DESCRIPTION_LEN = 65;
constexpr int TZ_XML_INDEX_OWNER_LEN = 32;
constexpr int TZ_XML_INDEX_NAME_LEN = 32;
constexpr int TZ_XML_INDEX_DESCRIPTION_LEN = 65;
constexpr int TZ_XML_TABLE_LEN = 226;
constexpr int TZ_XML_COLUMN_LEN = 32;
constexpr int TZ_XML_KEYWORD_LEN = 32;
// Most tags an index definition may carry on the channel; a count above it is a lie that cannot be read past.
constexpr int32_t TZ_XML_MAX_INDEX_TAGS = 100000;
// Largest document the channel takes (bytes).
constexpr int32_t TZ_XML_MAX_DOC_BYTES = 64 * 1024 * 1024;

// Column flags.
constexpr int32_t TZ_XML_COLUMN_CREATE_ONLY = 0x2;  // a property that can only be set when the column is made
constexpr int32_t TZ_XML_COLUMN_ALTERING = 0x20;    // an alteration is in progress

// One tag of an XML index definition (660 bytes).
struct _TZ_XmlIndexTag {
  int32_t tag_id;
  char16_t tag_name[TZ_XML_TAG_NAME_LEN];  // element path, e.g. "/catalog/item/@id"
  int32_t data_type;                       // 1 text, 2 number, 3 single word
  int32_t tag_alias;
  char16_t description[TZ_XML_TAG_DESCRIPTION_LEN];
  int32_t is_excluded;  // non-zero: values of this tag are never recorded
};
static_assert(sizeof(_TZ_XmlIndexTag) == 660);

// An XML index definition; `tags` holds tag_count entries (C allocator, owned by the record's holder).
struct _TZ_XmlIndexInfo {
  int32_t index_id;
  int32_t index_type;  // 1 a shared template, 2 stored with its tags, 3 and 4 become 2 when they carry tags
  char16_t owner[TZ_XML_INDEX_OWNER_LEN];
  char16_t name[TZ_XML_INDEX_NAME_LEN];
  char16_t description[TZ_XML_INDEX_DESCRIPTION_LEN];
  int32_t tag_count;
  _TZ_XmlIndexTag* tags;
};

// An XML column of a table; index_info is null when the column has no index (C allocator, owned by the holder).
struct _TZ_XmlColumnInfo {
  int32_t column_id;
  char16_t table[TZ_XML_TABLE_LEN];  // [database:][owner.]table
  char16_t column[TZ_XML_COLUMN_LEN];
  char16_t config_keyword[TZ_XML_KEYWORD_LEN];  // "DEFAULTS" when empty
  int32_t xflags;                               // TZ_XML_COLUMN_*
  int32_t minimum_id;                           // first document id
  _TZ_XmlIndexInfo* index_info;
};
typedef _TZ_XmlColumnInfo TZ_XMLCOLUMNINFO;

// A document as the client sends it: its bytes in whatever encoding it declares.
struct TZ_XMLDOC {
  int32_t doc_len;  // bytes
  char* doc_text;
};

// Releases the definition's tag array and empties it (tag_count 0). Null: nothing.
void TZ_xmlindex_free_tags(_TZ_XmlIndexInfo* info);
// Releases the column's index definition (its tags, then the record) and nulls the pointer. Null: nothing.
void TZ_xmlcolumn_free_index(_TZ_XmlColumnInfo* column);

// An index definition: its fields, a tag count and the tags. The reader fills a zeroed record and allocates the
// tag array (none for a count of 0); a count below 0 is refused (-66, record read), one above
// TZ_XML_MAX_INDEX_TAGS breaks the input (-10); the tags are dropped after any failure.
int CH_write_xml_index(TZ_CHANNEL* ch, const _TZ_XmlIndexInfo* info);
int CH_read_xml_index(TZ_CHANNEL* ch, _TZ_XmlIndexInfo* info);
// An XML column: its fields, then 1 and its index definition, or 0. The reader allocates the definition; it is
// released again after a failure.
int CH_write_xml_column(TZ_CHANNEL* ch, const _TZ_XmlColumnInfo* column);
int CH_read_xml_column(TZ_CHANNEL* ch, _TZ_XmlColumnInfo* column);
// A document: its byte length and bytes. The reader allocates doc_len + 2 zero-terminated bytes (free with CH_free);
// a length below 0 is refused (-66, nothing more read), one above TZ_XML_MAX_DOC_BYTES breaks the input (-10).
int CH_write_xmldoc(TZ_CHANNEL* ch, const TZ_XMLDOC* doc);
int CH_read_xmldoc(TZ_CHANNEL* ch, TZ_XMLDOC* doc);
// count tag entries as a conflict list carries them: each tag's path and data type. The reader fills a new array
// of count zeroed entries (*tags null for 0; free with CH_free); -66 for a count below 0 or above
// TZ_XML_MAX_INDEX_TAGS, nothing read.
int CH_write_xml_tag_array(TZ_CHANNEL* ch, int32_t count, const _TZ_XmlIndexTag* tags);
int CH_read_xml_tag_array(TZ_CHANNEL* ch, int32_t count, _TZ_XmlIndexTag** tags);

}  // extern "C"
