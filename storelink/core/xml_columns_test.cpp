// xml_columns_test.cpp: the XML-column entries without a database: every unsupported entry answers -83 and leaves
// its arguments alone; the entries without work; a fetched XML value handed out as it is, NULL, or converted to
// the encoding its declaration names behind its length; the code-page conversions.
#include "core/xml_columns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "core/xml_column_cache.h"
#include "tze/tze_errors.h"
#include "tze/tze_varint.h"

namespace {

// Records filled with a pattern, so that any write to them shows.
struct Pattern {
  // A zeroed heap record, unlike the patterned members around it: untouched() compares it byte for
  // byte with the record of a second Pattern, so even one field an entry writes here shows as a
  // difference.
  _DB_InstanceRecord* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  _TZ_XmlIndexInfo index;
  _TZ_XmlColumnInfo column;
  _TZ_Registration reg;
  // Passed as the output for counts and yes/no answers. A plain 0 could be mistaken for an answer
  // an entry wrote, the pattern can not.
  int32_t number = 0x5a5a5a5a;
  int64_t wide = 0x5a5a5a5a5a5a5a5a;
  char16_t name[64];
  // A marker that is never dereferenced here, only compared. untouched() leaves it out, so the
  // loop over the entries checks it separately.
  char16_t** names = reinterpret_cast<char16_t**>(0x1);
  int32_t* list_count = &number;
  Pattern() {
    // Filling whole structures sets their padding too, which is what lets untouched() use memcmp
    // on them. Pointer members such as column.index_info then hold a pattern that must not be
    // followed.
    std::memset(&index, 0x5a, sizeof index);
    std::memset(&column, 0x5a, sizeof column);
    std::memset(&reg, 0x5a, sizeof reg);
    std::memset(name, 0x5a, sizeof name);
  }
  ~Pattern() { std::free(conn); }
  // Builds a second Pattern and compares against it instead of keeping a saved copy, so a member
  // added to the constructor's fill must be added to this comparison as well. The connection is
  // compared by content, since each Pattern allocates its own.
  bool untouched() const {
    Pattern fresh;
    return std::memcmp(&index, &fresh.index, sizeof index) == 0 && std::memcmp(&column, &fresh.column, sizeof column) == 0 &&
           std::memcmp(&reg, &fresh.reg, sizeof reg) == 0 && std::memcmp(name, fresh.name, sizeof name) == 0 &&
           number == 0x5a5a5a5a && wide == 0x5a5a5a5a5a5a5a5a && std::memcmp(conn, fresh.conn, sizeof *conn) == 0;
  }
};

// Calls every entry of one table in turn on the same Pattern. That works because each call has to
// leave the arguments as it found them, so the next call starts from the same state and a change
// is reported under the name of the entry that made it.
TEST(XmlColumns, UnsupportedEntriesAnswerNotImplementedAndChangeNothing) {
  Pattern p;
  _DB_StreamRecord* s = nullptr;  // the stream entries touch no stream either
  // Passed by address to the list entry. It starts as null, and the loop expects null after every
  // call, so a list handed out by mistake would show.
  _TZ_XmlIndexInfo* list = nullptr;
  char16_t*** names = &p.names;
  // The calls capture by reference, so each one sees p as it is when the loop runs it, including
  // the index_info that the loop changes just before. The string beside each call is used only in
  // failure messages.
  const std::vector<std::pair<const char*, std::function<int()>>> entries = {
      {"DB_xmlindex_alter", [&] { return DB_xmlindex_alter(p.conn, &p.index); }},
      {"DB_xmlindex_create", [&] { return DB_xmlindex_create(p.conn, &p.index); }},
      {"DB_xmlindex_delete", [&] { return DB_xmlindex_delete(p.conn, p.name); }},
      {"DB_xmlindex_get_info", [&] { return DB_xmlindex_get_info(p.conn, p.name, &p.index); }},
      {"DB_xmlindex_get_list", [&] { return DB_xmlindex_get_list(p.conn, p.name, &p.number, &list); }},
      {"DB_xmlcolumn_alter", [&] { return DB_xmlcolumn_alter(p.conn, &p.column, &p.column); }},
      {"DB_xmlcolumn_create", [&] { return DB_xmlcolumn_create(p.conn, &p.column, &p.reg); }},
      {"DB_xmlcolumn_delete", [&] { return DB_xmlcolumn_delete(p.conn, &p.reg, p.name); }},
      {"DB_xml_columns_delete_all", [&] { return DB_xml_columns_delete_all(p.conn, &p.reg); }},
      {"DB_xmlcolumn_get_info", [&] { return DB_xmlcolumn_get_info(p.conn, p.name, p.name, &p.column); }},
      {"DB_xml_column_truncate", [&] { return DB_xml_column_truncate(p.conn, &p.column); }},
      {"DB_xml_create_index_table", [&] { return DB_xml_create_index_table(p.conn, &p.column); }},
      {"DB_xmlindex_update_text_index", [&] { return DB_xmlindex_update_text_index(p.conn, &p.column); }},
      {"DB_xml_delete_index_table", [&] { return DB_xml_delete_index_table(p.conn, &p.column); }},
      {"DB_xml_index_values", [&] { return DB_xml_index_values(p.conn, &p.column); }},
      {"DB_xml_redo_alter_index", [&] { return DB_xml_redo_alter_index(p.conn, &p.column); }},
      {"DB_xml_alter_index", [&] { return DB_xml_alter_index(p.conn, &p.column, &p.column, 1, &p.number); }},
      {"DB_xml_set_load_mode", [&] { return DB_xml_set_load_mode(p.conn, &p.column); }},
      {"DB_xml_set_normal_mode", [&] { return DB_xml_set_normal_mode(p.conn, &p.column); }},
      {"db_xmlindex_get_info_by_id", [&] { return db_xmlindex_get_info_by_id(p.conn, 3, &p.index); }},
      {"db_find_xml_column", [&] { return db_find_xml_column(p.conn, p.name, p.name, &p.number); }},
      {"db_is_xml_column", [&] { return db_is_xml_column(p.conn, p.name, p.name, &p.number); }},
      {"db_xml_insert_init", [&] { return db_xml_insert_init(s, 1, nullptr); }},
      {"db_execute_insert_xml", [&] { return db_execute_insert_xml(s, nullptr, nullptr); }},
      {"db_init_update_xml", [&] { return db_init_update_xml(s, 1, nullptr); }},
      {"db_execute_update_xml", [&] { return db_execute_update_xml(s, nullptr, nullptr); }},
      {"db_table_get_xml_id_range", [&] { return db_table_get_xml_id_range(p.conn, 1, 2, 3, &p.wide); }},
      {"db_xml_grant_access", [&] { return db_xml_grant_access(p.conn, &p.reg, 1, 0, p.name); }},
      {"db_xml_revoke_access", [&] { return db_xml_revoke_access(p.conn, &p.reg, 1, p.name); }},
      {"db_init_insert_update_xml_handle", [&] { return db_init_insert_update_xml_handle(s, 1); }},
      {"db_xml_update_state", [&] { return db_xml_update_state(p.conn, &p.reg, 7); }},
      {"db_xml_delete_orphan_docs", [&] { return db_xml_delete_orphan_docs(p.conn, &p.reg); }},
      {"db_xml_delete_orphan_docs_by_log", [&] { return db_xml_delete_orphan_docs_by_log(p.conn, &p.reg, p.name); }},
      {"db_state_delete_xml", [&] { return db_state_delete_xml(p.conn, &p.reg, 7); }},
      {"db_state_delete_xmldocs", [&] { return db_state_delete_xmldocs(p.conn, &p.reg, 7); }},
      {"db_xml_fetch_ids", [&] { return db_xml_fetch_ids(s, 0, &p.number, &p.number); }},
      {"db_xml_create_deleted_logfiles_by_query",
       [&] { return db_xml_create_deleted_logfiles_by_query(p.conn, &p.reg, p.name, names, &p.number); }},
      {"db_xml_create_deleted_logfiles_by_state",
       [&] { return db_xml_create_deleted_logfiles_by_state(p.conn, &p.reg, 7, names, &p.number); }},
      {"db_xml_create_deleted_logfiles",
       [&] { return db_xml_create_deleted_logfiles(p.conn, &p.reg, &p.number, 1, names, &p.number); }},
      {"db_xml_create_deleted_logfiles_by_sql",
       [&] { return db_xml_create_deleted_logfiles_by_sql(p.conn, &p.reg, p.name, names, &p.number); }},
      {"db_is_xml_multiply_used", [&] { return db_is_xml_multiply_used(p.conn, 3, &p.number); }},
      {"S_create_deleted_logfiles", [&] { return S_create_deleted_logfiles(p.conn, &p.reg, p.name, names, &p.number); }},
      {"S_insert_column_rec", [&] { return S_insert_column_rec(p.conn, &p.column, 4); }},
      {"S_delete_column_rec", [&] { return S_delete_column_rec(p.conn, 4); }},
      {"S_update_column_rec", [&] { return S_update_column_rec(p.conn, 4, 5, 6, p.name, 2); }},
      {"S_insert_indexed_tags", [&] { return S_insert_indexed_tags(p.conn, &p.index); }},
      {"S_update_indexed_tags", [&] { return S_update_indexed_tags(p.conn, &p.index, &p.index); }},
      {"S_delete_indexed_tags", [&] { return S_delete_indexed_tags(p.conn, 3); }},
      {"S_is_index_multiply_used", [&] { return S_is_index_multiply_used(p.conn, 3, &p.number); }},
      {"S_fetch_xml_index", [&] { return S_fetch_xml_index(p.conn, p.name, 3, &p.index); }},
      {"S_fetch_index_tags", [&] { return S_fetch_index_tags(p.conn, &p.index); }},
      {"S_insert_index_rec", [&] { return S_insert_index_rec(p.conn, &p.index); }},
      {"S_delete_unused_tags", [&] { return S_delete_unused_tags(p.conn); }},
      {"S_insert_tag_index_pairs", [&] { return S_insert_tag_index_pairs(p.conn, &p.index); }},
      {"S_duplicate_xml_index", [&] { return S_duplicate_xml_index(p.conn, &p.index, &p.index); }},
      {"S_generate_xpath_logfiles", [&] { return S_generate_xpath_logfiles(p.conn, &p.column, p.name, p.name); }},
      {"S_create_user_xml_column", [&] { return S_create_user_xml_column(p.conn, &p.column, &p.reg); }},
      {"S_set_doc_property", [&] { return S_set_doc_property(p.conn, &p.column, 9, 1); }},
      // The column-row update is real and forwards to its unsupported step.
      {"DB_xmlcolumn_update", [&] { return DB_xmlcolumn_update(p.conn, &p.column); }},
  };
  for (const auto& [name, call] : entries) {
    p.column.index_info = nullptr;  // DB_xmlcolumn_update reads it
    // EXPECT rather than ASSERT, so that one entry with another answer does not hide the results
    // of those after it.
    EXPECT_EQ(call(), TZE_NOT_IMPLEMENTED) << name;
    EXPECT_EQ(list, nullptr) << name;
    EXPECT_EQ(p.names, reinterpret_cast<char16_t**>(0x1)) << name;
    // Puts the fill pattern back before the comparison. untouched() covers all bytes of column, so
    // the null set above would otherwise count as a change. The constant is eight bytes of 0x5a,
    // matching the constructor's memset for a 64-bit pointer.
    p.column.index_info = reinterpret_cast<_TZ_XmlIndexInfo*>(0x5a5a5a5a5a5a5a5a);
    EXPECT_TRUE(p.untouched()) << name;
  }
}

TEST(XmlColumns, EntriesWithoutWorkAndTheCacheRoot) {
  // Zeroed memory is enough of a connection for these entries, because none of the calls below
  // needs a server. With all bytes zero, xml_cache starts as an empty list.
  auto* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  // Starts at a value other than 0, so the 0 expected below proves that the entry wrote its
  // output.
  time_t tlm = 12345;
  EXPECT_EQ(db_xml_get_TLM(conn, &tlm), 0);
  EXPECT_EQ(tlm, 0);
  EXPECT_EQ(db_xml_column_init(conn), 0);
  EXPECT_EQ(db_update_xml_index_tables(conn), 0);
  // A fresh connection's cache is empty: a walk through the handle ends at once.
  _DB_XmlColumnCacheEntry** root = nullptr;
  ASSERT_EQ(db_get_xml_cache_handle(conn, &root), 0);
  // The handle is the address of the list head inside the connection, not a copy of the head. A
  // holder therefore sees entries added later, and must not use it after the connection is freed.
  EXPECT_EQ(root, &conn->xml_cache);
  EXPECT_EQ(*root, nullptr);
  EXPECT_EQ(db_get_xml_cache_handle(nullptr, &root), TZE_INVALID_POINTER);
  // The codec's tag array goes with the definition's release.
  _TZ_XmlIndexInfo info{};
  info.tag_count = 2;
  // DB_xmlindex_free_tags takes over this array, so the test does not free it. Pointer and count
  // have to be cleared together, or a later walk over tag_count entries would follow a null
  // pointer.
  info.tags = static_cast<_TZ_XmlIndexTag*>(std::calloc(2, sizeof(_TZ_XmlIndexTag)));
  DB_xmlindex_free_tags(&info);
  EXPECT_EQ(info.tags, nullptr);
  EXPECT_EQ(info.tag_count, 0);
  std::free(conn);
}

// A stream whose fetched row holds a document id (column 0) and one XML value (column 1) as UTF-16 bytes.
class FetchedXml : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the fields set below and the XML state are used. The fetch columns point at members of
    // the fixture, so freeing the stream record does not touch the row's data.
    stream_ = static_cast<_DB_StreamRecord*>(std::calloc(1, sizeof(_DB_StreamRecord)));
    stream_->query.columns = columns_;
    stream_->query.fetch_count = 2;
    columns_[0].buffer = &doc_id_;
    // Lengths are in bytes: 4 for the 32-bit document id.
    columns_[0].length = 4;
  }
  void TearDown() override {
    // Must come before the stream record is freed, because the pointer to the XML state is read
    // from that record.
    db_stream_xml_free(stream_->xml_handle);
    std::free(stream_);
  }
  // The row's value: the text's units, or NULL.
  void fetched(const std::u16string* text) {
    // The text is copied into the fixture, so the fetch buffer stays valid after the caller's
    // string is gone. Assigning may move the storage, which is why the buffer pointer is set again
    // on every call.
    value_ = text != nullptr ? *text : std::u16string();
    columns_[1].buffer = value_.data();
    // Two bytes per UTF-16 unit: "<r>x</r>" has 8 units and gives 16. NULL is told by
    // SQL_NULL_DATA alone, as the buffer pointer then refers to an empty string and is not null.
    columns_[1].length = text != nullptr ? SQLLEN(value_.size() * 2) : SQL_NULL_DATA;
  }
  int extract(int32_t flags, _DB_XmlValue* out) {
    // Initialises the XML state again for each extraction, so one test can try several flag sets
    // on the same stream. The extraction's own result is returned unchecked, since some tests
    // expect it to fail.
    EXPECT_EQ(db_stream_xml_init(stream_, 1, 1, &flags), 0);
    return db_extract_xml_column(stream_, 0, 0, out);
  }
  // The bytes behind the output's 8-byte length header, after checking the header.
  static std::string delivered(const _DB_XmlValue& out) {
    // Zeroed first, so if the encoder fills fewer than 8 bytes, the rest of the delivered header
    // is expected to be zero too.
    unsigned char header[8] = {};
    TZS_encode_varLONG(out.length, header);
    EXPECT_EQ(std::memcmp(out.data, header, 8), 0);
    // out.length counts the text without its header. The UTF-8 form of the short body is 12 bytes,
    // so length is 12 and the text occupies bytes 8 to 19 of the data.
    return std::string(reinterpret_cast<const char*>(out.data) + 8, size_t(out.length));
  }

  _DB_StreamRecord* stream_ = nullptr;
  _DB_FetchColumn columns_[2] = {};
  int32_t doc_id_ = 77;
  std::u16string value_;
};

TEST_F(FetchedXml, NullIsHandedOnWithoutConversion) {
  fetched(nullptr);
  // The length starts at 5 so that the -1 expected below must have been written by the call.
  _DB_XmlValue out{5, nullptr};
  ASSERT_EQ(extract(DB_XML_DELIVER_VALUE | DB_XML_WIDE_VALUE, &out), 0);
  EXPECT_EQ(out.length, -1);
  auto* x = static_cast<_DB_StreamXml*>(stream_->xml_handle);
  // The document id is still taken from column 0 when the value is NULL, so the row can be
  // identified without its text.
  EXPECT_EQ(x->columns[0].doc_id, 77);
  EXPECT_EQ(x->columns[0].value_length, -1);
}

TEST_F(FetchedXml, DeliveredInTheEncodingItsDeclarationNames) {
  struct Case {
    const char* what;
    std::u16string doc;
    std::string bytes;  // what the client receives
  };
  // The accented letter tells the encodings apart: U+00E9 is the single byte E9 in ISO-8859-1 but
  // the two bytes C3 A9 in UTF-8. With plain ASCII text both would give the same bytes.
  const std::u16string body = u"<a>caf\u00e9</a>";
  // In the expected bytes a hex escape takes in every hex digit that follows it. It ends correctly
  // here because "<" comes next; a letter from a to f or a digit there would need a split literal.
  const Case cases[] = {
      {"ISO-8859-1 in single quotes", u"<?xml version='1.0' encoding='ISO-8859-1'?>" + body,
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xe9</a>"},
      {"double quotes", u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9</a>"},
      {"no declaration: UTF-8", body, "<a>caf\xc3\xa9</a>"},
      {"a declaration without encoding: UTF-8", u"<?xml version='1.0'?>" + body,
       "<?xml version='1.0'?><a>caf\xc3\xa9</a>"},
      // "encoding" after the declaration's end is text of the document, not its encoding.
      {"encoding only in the body", u"<?xml version='1.0'?><b encoding='ISO-8859-1'>\u00e9</b>",
       "<?xml version='1.0'?><b encoding='ISO-8859-1'>\xc3\xa9</b>"},
  };
  for (const Case& c : cases) {
    fetched(&c.doc);
    _DB_XmlValue out{};
    // ASSERT, because delivered() reads out.data and must not run on the output of a failed
    // extraction.
    ASSERT_EQ(extract(DB_XML_DELIVER_VALUE | DB_XML_TO_ENCODING, &out), 0) << c.what;
    EXPECT_EQ(delivered(out), c.bytes) << c.what;
  }
}

TEST_F(FetchedXml, ValuesThatAreNotConvertedOrDeliveredStayAsFetched) {
  const std::u16string doc = u"<r>x</r>";
  fetched(&doc);
  _DB_XmlValue out{};
  // Delivered without conversion: the fetched bytes behind their length.
  ASSERT_EQ(extract(DB_XML_DELIVER_VALUE, &out), 0);
  // Neither conversion flag is set, so the header gives 16, the size of the 8 units in bytes, and
  // the text keeps the byte order of the machine.
  EXPECT_EQ(delivered(out), std::string(reinterpret_cast<const char*>(doc.data()), doc.size() * 2));
  // Not delivered: the value buffer itself.
  ASSERT_EQ(extract(DB_XML_WIDE_VALUE, &out), 0);
  // Undelivered data has no length header, so the text starts at its first byte. The length is
  // asserted first to keep the memcmp below within the value.
  ASSERT_EQ(out.length, int32_t(doc.size() * 2));
  EXPECT_EQ(std::memcmp(out.data, doc.data(), doc.size() * 2), 0);
  // A longer value than the buffer's first size grows it.
  const std::u16string big = u"<r>" + std::u16string(40000, u'y') + u"</r>";
  fetched(&big);
  ASSERT_EQ(extract(DB_XML_DELIVER_VALUE | DB_XML_WIDE_VALUE, &out), 0);
  // The value has 3 + 40000 + 4 = 40007 units, 80014 bytes as fetched. It names no encoding and is
  // plain ASCII, so it arrives as 40007 bytes of UTF-8.
  EXPECT_EQ(delivered(out), "<r>" + std::string(40000, 'y') + "</r>");
  // A position outside the fetched row is refused.
  EXPECT_EQ(db_extract_xml_column(stream_, 0, 1, &out), TZE_INVALID_POINTER);
  // These calls bypass extract() and so run on the state its last call left behind; they need an
  // earlier successful extraction.
  EXPECT_EQ(db_extract_xml_column(stream_, 5, 0, &out), TZE_INVALID_POINTER);
}

TEST_F(FetchedXml, AnEncodingNoConverterKnowsIsAnError) {
  const std::u16string doc = u"<?xml version='1.0' encoding='NO-SUCH-CODEPAGE'?><a/>";
  fetched(&doc);
  _DB_XmlValue out{};
  // Only a failure is required here, whereas the 150-character name below must give exactly
  // TZE_CODEPAGE_CONVERSION.
  EXPECT_NE(extract(DB_XML_DELIVER_VALUE | DB_XML_TO_ENCODING, &out), 0);
  const std::u16string longname = u"<?xml version='1.0' encoding='" + std::u16string(150, u'A') + u"'?><a/>";
  fetched(&longname);
  EXPECT_EQ(extract(DB_XML_DELIVER_VALUE | DB_XML_TO_ENCODING, &out), TZE_CODEPAGE_CONVERSION);
}

TEST(XmlConversions, CodePageToUtf16AndBack) {
  const std::string latin = "<a>caf\xe9</a>";
  char16_t* wide = nullptr;
  int32_t bytes = 0;
  // Sizes go in and come out in bytes, not characters: 11 bytes of ISO-8859-1 become 11 units, so
  // bytes is 22 and is halved for the string below.
  ASSERT_EQ(S_convert_xml_to_UTF16(reinterpret_cast<const unsigned char*>(latin.data()), int32_t(latin.size()),
                                   "ISO-8859-1", 0, &wide, &bytes),
            0);
  EXPECT_EQ(std::u16string(wide, size_t(bytes / 2)), u"<a>caf\u00e9</a>");
  // Each conversion hands out a buffer that the caller frees. This one has to go before the next
  // call stores a new pointer in the same variable.
  std::free(wide);
  // Without a name the bytes are UTF-8.
  const std::string utf8 = "<a>caf\xc3\xa9</a>";
  ASSERT_EQ(S_convert_xml_to_UTF16(reinterpret_cast<const unsigned char*>(utf8.data()), int32_t(utf8.size()), nullptr,
                                   0, &wide, &bytes),
            0);
  // The UTF-8 input is one byte longer, 12, yet gives the same 11 units, because its two-byte
  // letter is one unit in UTF-16.
  EXPECT_EQ(std::u16string(wide, size_t(bytes / 2)), u"<a>caf\u00e9</a>");
  std::free(wide);
  unsigned char* back = nullptr;
  const std::u16string doc = u"<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\u00e9</a>";
  // No encoding name is passed: the target comes from the declaration inside the document. The 54
  // units, 108 bytes, come back as 54 single bytes.
  ASSERT_EQ(S_convert_xml_to_encoding(doc.c_str(), int32_t(doc.size() * 2), &back, &bytes), 0);
  // Unlike a value delivered from a stream, this result has no length header in front; its size is
  // given only in bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), size_t(bytes)),
            "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xe9</a>");
  std::free(back);
}

}  // namespace
