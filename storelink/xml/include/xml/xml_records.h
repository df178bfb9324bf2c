// xml_records.h: the records of the XML support: a document as the client sends it, an XML index definition
// with its tag entries, and the tag/value rows a parsed document gives.
// Records are plain C layouts, zero-filled at allocation; arrays and nodes use the C allocator.
#pragma once

#include <cstdint>

extern "C" {

// Type of one parsed value (and of an index tag).
enum XmlTagDataType : int32_t {
  XML_TAG_TEXT = 1,         // several words, or a number followed by other characters
  XML_TAG_NUMBER = 2,       // the whole text reads as one floating-point number
  XML_TAG_SINGLE_WORD = 3,  // no number, no blank
  XML_TAG_EMPTY = 4,        // no characters or white space only; never recorded
};

constexpr int TZ_XML_TAG_NAME_LEN = 256;         // UTF-16 units, terminator included
constexpr int TZ_XML_TAG_DESCRIPTION_LEN = 65;
constexpr int TZ_XML_INDEX_OWNER_LEN = 32;
constexpr int TZ_XML_INDEX_NAME_LEN = 32;
constexpr int TZ_XML_INDEX_DESCRIPTION_LEN = 65;
// Index type whose number tags do not take part in the conflict check of a parse.
constexpr int32_t TZ_XML_INDEX_TYPE_TEXT_ONLY = 4;

// One tag of an XML index definition (660 bytes).
struct _TZ_XmlIndexTag {
  int32_t tag_id;
  char16_t tag_name[TZ_XML_TAG_NAME_LEN];  // element path, e.g. "/catalog/item/@id"
  int32_t data_type;                       // XmlTagDataType 1, 2 or 3
  int32_t tag_alias;
  char16_t description[TZ_XML_TAG_DESCRIPTION_LEN];
  int32_t is_excluded;  // non-zero: values of this tag are never recorded
};
static_assert(sizeof(_TZ_XmlIndexTag) == 660);

// An XML index definition; `tags` holds tag_count entries (C allocator, owned by the record's holder).
struct _TZ_XmlIndexInfo {
  int32_t index_id;
  int32_t index_type;  // 1 to 4
  char16_t owner[TZ_XML_INDEX_OWNER_LEN];
  char16_t name[TZ_XML_INDEX_NAME_LEN];
  char16_t description[TZ_XML_INDEX_DESCRIPTION_LEN];
  int32_t tag_count;
  _TZ_XmlIndexTag* tags;
};

// A document as the client sends it: its bytes in whatever encoding it declares.
struct TZ_XMLDOC {
  int32_t doc_len;  // bytes
  char* doc_text;
};

// One recorded value of a parsed document (doubly linked in document order). A node is one block of the C
// allocator holding its tag and text too: release nodes only with DB_xml_free_tag_values.
struct XMLTAG_INFO {
  char16_t* tag;   // element path of the value
  int32_t type;    // XmlTagDataType 1, 2 or 3
  double number;   // set when type is 2
  char16_t* text;  // the value as it appeared; null for numbers on a parse's main list
  XMLTAG_INFO* next;
  XMLTAG_INFO* previous;
};

// A list of values, owned by the caller; handed to a parse empty ({0, null}).
struct XMLTAG_LIST {
  int32_t count;
  XMLTAG_INFO* first;
};

}  // extern "C"
