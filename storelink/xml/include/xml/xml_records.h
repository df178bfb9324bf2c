// xml_records.h: the records of the XML support: the tag/value rows a parsed document gives, beside the
// records that cross the channel (a document, an index definition with its tag entries: tze/tze_xml.h).
// Records are plain C layouts, zero-filled at allocation; arrays and nodes use the C allocator.
#pragma once

#include <cstdint>

#include "tze/tze_xml.h"

extern "C" {

// Type of one parsed value (and of an index tag).
enum XmlTagDataType : int32_t {
  XML_TAG_TEXT = 1,         // several words, or a number followed by other characters
  XML_TAG_NUMBER = 2,       // the whole text reads as one floating-point number
  XML_TAG_SINGLE_WORD = 3,  // no number, no blank
  XML_TAG_EMPTY = 4,        // no characters or white space only; never recorded
};

// Index type whose number tags do not take part in the conflict check of a parse.
constexpr int32_t TZ_XML_INDEX_TYPE_TEXT_ONLY = 4;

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
