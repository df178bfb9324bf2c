// tze_channel_xml_test.cpp: the XML records through a channel pair: a definition with its tags, a column with and
// without its definition, a document and a conflict list come back as written and leave the reader in step;
// counts and lengths that lie are refused in step, or break the input when they cannot be read past.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "test_channel_pair.h"
#include "tze/tze_xml.h"

using namespace pelmar::testing;

namespace {

void set(char16_t* dst, const char16_t* src) { std::memcpy(dst, src, (std::char_traits<char16_t>::length(src) + 1) * 2); }

_TZ_XmlIndexInfo definition(int tags) {
  _TZ_XmlIndexInfo info{};
  info.index_id = 7;
  info.index_type = 2;
  set(info.owner, u"ann");
  set(info.name, u"parcels");
  set(info.description, u"areas");
  info.tag_count = tags;
  info.tags = static_cast<_TZ_XmlIndexTag*>(std::calloc(size_t(tags) + 1, sizeof(_TZ_XmlIndexTag)));
  for (int i = 0; i < tags; ++i) {
    info.tags[i].tag_id = 100 + i;
    set(info.tags[i].tag_name, i == 0 ? u"/p/area" : u"/p/@id");
    info.tags[i].data_type = 2 + i;
    info.tags[i].tag_alias = i;
    set(info.tags[i].description, u"d");
    info.tags[i].is_excluded = i;
  }
  return info;
}

TEST(XmlChannel, RecordsComeBackAsWritten) {
  ChannelPair p;
  _TZ_XmlIndexInfo def = definition(2);
  _TZ_XmlColumnInfo col{};
  col.column_id = 3;
  set(col.table, u"ann.docs");
  set(col.column, u"body");
  set(col.config_keyword, u"DEFAULTS");
  col.xflags = TZ_XML_COLUMN_CREATE_ONLY;
  col.minimum_id = 9;
  col.index_info = &def;
  _TZ_XmlColumnInfo bare = col;
  bare.index_info = nullptr;
  std::string bytes = "<a>\0b</a>";  // the length, not a terminator, ends a document
  TZ_XMLDOC doc{int32_t(bytes.size()), bytes.data()};
  ASSERT_EQ(CH_write_xml_index(p.w, &def), 0);
  ASSERT_EQ(CH_write_xml_column(p.w, &col), 0);
  ASSERT_EQ(CH_write_xml_column(p.w, &bare), 0);
  ASSERT_EQ(CH_write_xmldoc(p.w, &doc), 0);
  ASSERT_EQ(CH_write_xml_tag_array(p.w, 2, def.tags), 0);
  p.send();

  _TZ_XmlIndexInfo got{};
  ASSERT_EQ(CH_read_xml_index(p.r, &got), 0);
  EXPECT_EQ(got.index_id, 7);
  EXPECT_EQ(std::u16string(got.name), u"parcels");
  ASSERT_EQ(got.tag_count, 2);
  EXPECT_EQ(std::memcmp(got.tags, def.tags, 2 * sizeof(_TZ_XmlIndexTag)), 0);
  TZ_xmlindex_free_tags(&got);

  _TZ_XmlColumnInfo c{};
  ASSERT_EQ(CH_read_xml_column(p.r, &c), 0);
  EXPECT_EQ(std::u16string(c.table), u"ann.docs");
  EXPECT_EQ(c.minimum_id, 9);
  EXPECT_EQ(c.xflags, TZ_XML_COLUMN_CREATE_ONLY);
  ASSERT_NE(c.index_info, nullptr);
  EXPECT_EQ(c.index_info->tag_count, 2);
  TZ_xmlcolumn_free_index(&c);
  EXPECT_EQ(c.index_info, nullptr);
  ASSERT_EQ(CH_read_xml_column(p.r, &c), 0);
  EXPECT_EQ(c.index_info, nullptr);

  TZ_XMLDOC d{};
  ASSERT_EQ(CH_read_xmldoc(p.r, &d), 0);
  EXPECT_EQ(std::string(d.doc_text, size_t(d.doc_len)), bytes);
  CH_free(d.doc_text);

  _TZ_XmlIndexTag* tags = nullptr;
  ASSERT_EQ(CH_read_xml_tag_array(p.r, 2, &tags), 0);
  EXPECT_EQ(std::u16string(tags[1].tag_name), u"/p/@id");
  EXPECT_EQ(tags[1].data_type, 3);
  EXPECT_EQ(tags[1].tag_id, 0);  // a conflict list carries path and type only
  CH_free(tags);
  EXPECT_TRUE(p.in_step());
  TZ_xmlindex_free_tags(&def);
}

TEST(XmlChannel, LyingCountsAndLengths) {
  // An index record (its tag, id 7, kind 2, three texts) whose tag count lies: a negative one is read whole and
  // refused in step; one past any definition cannot be read past.
  struct Case {
    const char16_t* texts[3];
    int32_t count;
    int code;
  } cases[] = {{{u"ann", u"parcels", u"areas"}, -1, TZE_INVALID_PARAM_VALUE},
               {{u"", u"x", u""}, TZ_XML_MAX_INDEX_TAGS + 1, TZE_NET_FAILURE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ChannelPair p;
    for (int32_t v : {int32_t(0x58695800), 7, 2}) CH_write_long(p.w, v);
    for (const char16_t* s : c.texts) CH_write_string(p.w, s);
    CH_write_long(p.w, c.count);
    p.send();
    _TZ_XmlIndexInfo got{};
    EXPECT_EQ(CH_read_xml_index(p.r, &got), c.code);
    EXPECT_EQ(got.tags, nullptr);
    if (c.code != TZE_NET_FAILURE) {
      EXPECT_TRUE(p.in_step());
    }
  }
  {
    // Documents: a negative length is refused in step, one past the limit breaks the input.
    ChannelPair p;
    CH_write_long(p.w, -3);
    p.send();
    TZ_XMLDOC d{};
    EXPECT_EQ(CH_read_xmldoc(p.r, &d), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(d.doc_text, nullptr);
    EXPECT_TRUE(p.in_step());
    ChannelPair q;
    CH_write_long(q.w, TZ_XML_MAX_DOC_BYTES + 1);
    q.send();
    EXPECT_EQ(CH_read_xmldoc(q.r, &d), TZE_NET_FAILURE);
  }
  expect_foreign_tag_breaks(CH_read_xml_index);
  expect_foreign_tag_breaks(CH_read_xml_column);
  expect_negative_count_refused(CH_read_xml_tag_array);
}

}  // namespace
