// xml_parse.h: one XML document parsed into tag/value rows, checked against an index definition, and the
// tags found merged into a definition.
//
// A value is an element's text (tag "/a/b") or an attribute's value (tag "/a/b/@id"), typed text (1), number
// (2) or single word (3); empty values are not recorded. Paths longer than 128 characters are not recorded.
// Documents are outside input: no external entity or DTD is ever loaded, entity expansion is limited (in count,
// and in the text and parser memory it may take, checked before the memory is taken), and documents larger than
// TZ_XML_MAX_DOC_BYTES or nested deeper than TZ_XML_MAX_DEPTH are refused (-340).
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "xml/xml_records.h"

constexpr int TZ_XML_MAX_DEPTH = 1024;
constexpr int TZ_XML_MAX_PATH_CHARS = 128;  // slashes not counted when an element is entered
constexpr int TZ_XML_ENCODING_LEN = 100;     // UTF-16 units, terminator included

extern "C" {

// Parses doc into `tags` (required, handed over empty). With `def`, values are recorded only for the
// definition's tags (compared exactly when case_flag is non-zero, else without regard to case; the first entry of
// a tag decides, found by hashing, so a parse costs time linear in the document and the definition) and a value
// that is not a number under a number tag is a conflict: it goes to `conflicts` when given, else the parse
// fails (native code -332). Without `def`, values whose tag has values of several types all become text.
// full_text (with *full_text_size in bytes), when given, is a C-allocated UTF-16 buffer that receives every
// non-empty value, each after " ; "; it is grown with realloc and both pointers are updated. encoding (at
// least TZ_XML_ENCODING_LEN units), when given, receives the encoding the parser used, or "" when the
// document has no XML declaration.
// Returns 0; -340 on any parse failure with the connection's extended error set (native code -1 parser
// error, -332 tag conflict, 0 out of memory), `tags` then empty; -65 when doc or tags is null. Nodes on
// `conflicts` are the caller's in every case. Release lists with DB_xml_free_tag_values.
int DB_xml_parse_doc(_DB_InstanceRecord* conn, const TZ_XMLDOC* doc, const _TZ_XmlIndexInfo* def, int case_flag,
                     XMLTAG_LIST* tags, XMLTAG_LIST* conflicts, char16_t** full_text, int32_t* full_text_size,
                     char16_t* encoding);

// Merges the tags of a list into def: a tag not yet there is appended with the node's type (1 and 3 kept,
// others 2); a number tag found with a text node becomes text. Tags are found by hashing (exactly when case_flag
// is non-zero, else without regard to case), so a merge costs time linear in the list and the definition.
// Returns 0; -12 when the tag array cannot grow; -66 when def would hold more than TZ_XML_MAX_INDEX_TAGS tags
// (what the channel carries). After a failure def is unchanged.
int DB_xml_copy_xmlindexinfo_from_tags(_TZ_XmlIndexInfo* def, int case_flag, const XMLTAG_LIST* tags);

// Releases count nodes from first on, with their texts.
void DB_xml_free_tag_values(XMLTAG_INFO* first, int32_t count);

// Asked now and then while a document is parsed on the calling thread (every few thousand elements, attributes and
// runs of text): an answer of 0 ends the parse at once with -340 (native code -1). Set for the calling thread;
// null, the default, never stops a parse. A host sets it around parses whose result goes to someone who may leave
// (a session's client), and sets null again after them.
typedef int (*DB_xml_still_wanted)(void* context);
void DB_xml_set_still_wanted(DB_xml_still_wanted check, void* context);

}  // extern "C"
