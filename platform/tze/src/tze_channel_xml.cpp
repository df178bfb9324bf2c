// tze_channel_xml.cpp: the record codec of the XML requests: index definitions, XML columns, documents and the
// tag lists of a conflict check (see tze_xml.h).
//
// Readers follow the rules of the query records (tze_channel_queries.cpp): every field is read even after one
// failed with -66, the first failure is the result, a transport failure (-10) ends the read at once.
#include <stdlib.h>
#include <string.h>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_xml.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::read_opening_tag;
using tze_channel::tag_word;

// The first character lands in the highest byte of the long, so 'X', 'i', 'X', 0 travels as
// 0x58695800.
constexpr char kIndexTag[4] = {'X', 'i', 'X', 0};
constexpr char kColumnTag[4] = {'X', 'c', 'L', 0};

// A tag has no marker of its own: it starts straight with tag_id and is found only by the count in
// front of it. The field order here and in read_tag must change together, or everything after the
// first difference is misread.
int write_tag(TZ_CHANNEL* ch, const _TZ_XmlIndexTag* t) {
  if (int rc = CH_write_long(ch, t->tag_id)) return rc;
  if (int rc = CH_write_string_n(ch, t->tag_name, TZ_XML_TAG_NAME_LEN)) return rc;
  if (int rc = CH_write_long(ch, t->data_type)) return rc;
  if (int rc = CH_write_long(ch, t->tag_alias)) return rc;
  if (int rc = CH_write_string_n(ch, t->description, TZ_XML_TAG_DESCRIPTION_LEN)) return rc;
  return CH_write_long(ch, t->is_excluded);
}

int read_tag(TZ_CHANNEL* ch, _TZ_XmlIndexTag* t) {
  int rc = CH_read_long(ch, &t->tag_id);
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, t->tag_name, TZ_XML_TAG_NAME_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &t->data_type));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &t->tag_alias));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, t->description, TZ_XML_TAG_DESCRIPTION_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &t->is_excluded));
  return rc;
}


}  // namespace

extern "C" {

// Frees the array but not info itself, which may sit on the stack or inside a column. Pointer and
// count are reset together, so a second call finds a null pointer and does nothing.
void TZ_xmlindex_free_tags(_TZ_XmlIndexInfo* info) {
  if (info == nullptr) return;
  free(info->tags);
  info->tags = nullptr;
  info->tag_count = 0;
}

// index_info must be a heap block such as CH_read_xml_column makes, because it is freed here as
// well. A column that merely points at a caller's own local definition must not be passed in.
void TZ_xmlcolumn_free_index(_TZ_XmlColumnInfo* column) {
  if (column == nullptr || column->index_info == nullptr) return;
  // The tags go first, since the definition holds the only pointer to them.
  TZ_xmlindex_free_tags(column->index_info);
  free(column->index_info);
  column->index_info = nullptr;
}

int CH_write_xml_index(TZ_CHANNEL* ch, const _TZ_XmlIndexInfo* info) {
  // Checked before the first write, so a refused definition leaves nothing half sent. A null tags
  // pointer is fine as long as the count is 0.
  if (info == nullptr || info->tag_count < 0 || (info->tag_count > 0 && info->tags == nullptr))
    return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kIndexTag))) return rc;
  if (int rc = CH_write_long(ch, info->index_id)) return rc;
  if (int rc = CH_write_long(ch, info->index_type)) return rc;
  if (int rc = CH_write_string_n(ch, info->owner, TZ_XML_INDEX_OWNER_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, info->name, TZ_XML_INDEX_NAME_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, info->description, TZ_XML_INDEX_DESCRIPTION_LEN)) return rc;
  if (int rc = CH_write_long(ch, info->tag_count)) return rc;
  for (int i = 0; i < info->tag_count; ++i)
    if (int rc = write_tag(ch, &info->tags[i])) return rc;
  return 0;
}

// Overwrites info without freeing anything, so an array it still holds must be released by the
// caller first. After a failure tags is null and tag_count 0, though plain fields read before it
// may be filled.
int CH_read_xml_index(TZ_CHANNEL* ch, _TZ_XmlIndexInfo* info) {
  if (info == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(info, 0, sizeof *info);
  int rc = read_opening_tag(ch, kIndexTag);
  if (rc != 0) return rc;
  keep_first(rc, CH_read_long(ch, &info->index_id));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &info->index_type));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, info->owner, TZ_XML_INDEX_OWNER_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, info->name, TZ_XML_INDEX_NAME_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, info->description, TZ_XML_INDEX_DESCRIPTION_LEN));
  int32_t count = 0;
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &count));
  if (broken(rc)) return rc;
  // The limit is tested here because a count past it cannot be read past: the input is broken at
  // once, even if rc already holds an earlier -66. A negative count goes on to read_records, which
  // refuses it with the channel still in step.
  if (count > TZ_XML_MAX_INDEX_TAGS) return tze_channel::broken_input(ch);
  _TZ_XmlIndexTag* tags = nullptr;
  // Runs even when an earlier field failed with -66, so that the tags are consumed and the next
  // record starts where the reader expects it.
  keep_first(rc, tze_channel::read_records(ch, count, TZ_XML_MAX_INDEX_TAGS, &tags, read_tag));
  // rc may come from an earlier field while the tags themselves were read well, so the array has
  // to be freed here rather than handed out.
  if (rc != 0) {
    free(tags);
    return rc;
  }
  info->tags = tags;
  info->tag_count = count;
  return 0;
}

int CH_write_xml_column(TZ_CHANNEL* ch, const _TZ_XmlColumnInfo* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kColumnTag))) return rc;
  if (int rc = CH_write_long(ch, c->column_id)) return rc;
  if (int rc = CH_write_string_n(ch, c->table, TZ_XML_TABLE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, c->column, TZ_XML_COLUMN_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, c->config_keyword, TZ_XML_KEYWORD_LEN)) return rc;
  if (int rc = CH_write_long(ch, c->xflags)) return rc;
  if (int rc = CH_write_long(ch, c->minimum_id)) return rc;
  // The flag tells the reader whether a whole index record, with its own marker, follows.
  if (int rc = CH_write_long(ch, c->index_info != nullptr ? 1 : 0)) return rc;
  return c->index_info != nullptr ? CH_write_xml_index(ch, c->index_info) : 0;
}

int CH_read_xml_column(TZ_CHANNEL* ch, _TZ_XmlColumnInfo* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(c, 0, sizeof *c);
  int rc = read_opening_tag(ch, kColumnTag);
  if (rc != 0) return rc;
  keep_first(rc, CH_read_long(ch, &c->column_id));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->table, TZ_XML_TABLE_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->column, TZ_XML_COLUMN_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->config_keyword, TZ_XML_KEYWORD_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &c->xflags));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &c->minimum_id));
  int32_t has_index = 0;
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &has_index));
  if (broken(rc)) return rc;
  // With any other value it is unknown whether a definition follows, so the reader cannot stay in
  // step.
  if (has_index != 0 && has_index != 1) return tze_channel::broken_input(ch);
  if (has_index == 1) {
    _TZ_XmlIndexInfo index;
    keep_first(rc, CH_read_xml_index(ch, &index));
    // The record was read whole either way; a definition only survives a read without failure.
    if (rc == 0) {
      // The struct copy hands the tags array over to the heap block, and TZ_xmlcolumn_free_index
      // releases both later.
      c->index_info = static_cast<_TZ_XmlIndexInfo*>(malloc(sizeof index));
      if (c->index_info == nullptr) rc = TZE_NO_MEMORY;
      else *c->index_info = index;
    }
    // Reached with live tags when a column field failed before a good definition, or when malloc
    // failed. Without this call the array would leak.
    if (c->index_info == nullptr) TZ_xmlindex_free_tags(&index);
  }
  return rc;
}

int CH_write_xmldoc(TZ_CHANNEL* ch, const TZ_XMLDOC* doc) {
  if (doc == nullptr || doc->doc_len < 0 || doc->doc_len > TZ_XML_MAX_DOC_BYTES ||
      (doc->doc_len > 0 && doc->doc_text == nullptr))
    return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, doc->doc_len)) return rc;
  return doc->doc_len > 0 ? tze_channel::put_bytes(ch, doc->doc_text, size_t(doc->doc_len)) : 0;
}

int CH_read_xmldoc(TZ_CHANNEL* ch, TZ_XMLDOC* doc) {
  if (doc == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(doc, 0, sizeof *doc);
  int32_t len = 0;
  if (int rc = CH_read_long(ch, &len)) return rc;
  // Nothing was sent behind a negative length, so the channel is still in step and only this call
  // fails.
  if (len < 0) return TZE_INVALID_PARAM_VALUE;
  if (len > TZ_XML_MAX_DOC_BYTES) return tze_channel::broken_input(ch);
  // Two zero bytes after the text end it for 8-bit and UTF-16 readers alike.
  char* text = static_cast<char*>(calloc(size_t(len) + 2, 1));
  if (text == nullptr) {
    // The text is read and dropped so that the next read starts behind it. A failure while
    // skipping outranks the missing memory.
    int rc = tze_channel::skip_bytes(ch, size_t(len));
    return rc != 0 ? rc : TZE_NO_MEMORY;
  }
  if (int rc = tze_channel::get_bytes(ch, text, size_t(len))) {
    free(text);
    return rc;
  }
  // Set only once the whole text has arrived. The buffer is never null on success, even for length
  // 0, and the caller releases it.
  doc->doc_len = len;
  doc->doc_text = text;
  return 0;
}

// Sends only path and type of each tag. The count is not part of the output, so the reader has to
// be given it separately.
int CH_write_xml_tag_array(TZ_CHANNEL* ch, int32_t count, const _TZ_XmlIndexTag* tags) {
  return tze_channel::write_records(ch, tags, count, [](TZ_CHANNEL* c, const _TZ_XmlIndexTag* t) {
    int rc = CH_write_string_n(c, t->tag_name, TZ_XML_TAG_NAME_LEN);
    return rc != 0 ? rc : CH_write_long(c, t->data_type);
  });
}

int CH_read_xml_tag_array(TZ_CHANNEL* ch, int32_t count, _TZ_XmlIndexTag** tags) {
  if (tags == nullptr) return TZE_INVALID_PARAM_VALUE;
  *tags = nullptr;
  // The count comes from the caller and not from the channel, so a bad one is refused before
  // anything is read and the input is not broken.
  if (count < 0 || count > TZ_XML_MAX_INDEX_TAGS) return TZE_INVALID_PARAM_VALUE;
  return tze_channel::read_records(ch, count, TZ_XML_MAX_INDEX_TAGS, tags, [](TZ_CHANNEL* c, _TZ_XmlIndexTag* t) {
    // Fields that do not travel, such as tag_id and tag_alias, must come out as 0.
    memset(t, 0, sizeof *t);
    int rc = CH_read_string(c, t->tag_name, TZ_XML_TAG_NAME_LEN);
    if (!broken(rc)) keep_first(rc, CH_read_long(c, &t->data_type));
    return rc;
  });
}

}  // extern "C"
