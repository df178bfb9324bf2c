// Tests of the document writer: number forms, and documents written out and parsed again.
#include "xml/xml_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tze/tze_string.h"
#include "xml/xml_parse.h"

namespace {

// Xerces has to be running before a TzeXMLDocument is constructed, so the suite starts it once,
// ahead of its first test.
class XmlWriter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(XercesLib::initialize()); }
};

// Brings parsed UTF-16 texts into UTF-8 so that they compare with plain literals. The buffer is
// fixed, so keep test texts short.
std::string writer_utf8(const char16_t* s) {
  char buf[4096];
  TZS_wstr_to_utf8(buf, sizeof buf, s);
  return buf;
}

// Parses text back into "tag type value" rows (numbers print with %g).
std::vector<std::string> reparse(const char* text, long length) {
  // The document is passed with its length, not as a zero-terminated string. The cast is needed
  // because the struct holds a non-const pointer.
  TZ_XMLDOC doc{static_cast<int32_t>(length), const_cast<char*>(text)};
  XMLTAG_LIST tags{0, nullptr};
  int rc = DB_xml_parse_doc(nullptr, &doc, nullptr, 1, &tags, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> out;
  // A failed parse becomes a row of its own. Without it, a test that expects no rows would pass on
  // a text that cannot be parsed.
  if (rc != 0) out.push_back("parse failed " + std::to_string(rc));
  for (XMLTAG_INFO* n = tags.first; n != nullptr; n = n->next) {
    char number[64];
    std::snprintf(number, sizeof number, "%g", n->number);
    // Type 2 rows print the parsed number and not the written text, so a scale written as "3.0"
    // reads back as "3".
    out.push_back(writer_utf8(n->tag) + " " + std::to_string(n->type) + " " + (n->type == 2 ? number : writer_utf8(n->text)));
  }
  DB_xml_free_tag_values(tags.first, tags.count);
  return out;
}

// Checks the raw text for number forms and the parsed rows for values. The rows list attributes by
// name (id, label, scale) although scale is set before label, and elements without text of their
// own, such as empty, give no row.
TEST_F(XmlWriter, WrittenDocumentsParseBackToTheirValues) {
  TzeXMLDocument doc;
  xercesc::DOMElement* root = doc.appendChild(nullptr, "catalog");
  xercesc::DOMElement* item = doc.appendChild(root, "item");
  doc.setAttribute(item, "id", 7L);
  doc.setAttribute(item, "scale", 3.0);
  doc.setAttribute(item, "label", "a \"quoted\" <name> & more");
  doc.appendChild(item, "name", "caf\xc3\xa9 & <bar>");
  // "]]>" may not stand unescaped in XML text, and the last character takes four UTF-8 bytes and a
  // surrogate pair in UTF-16, so this value tests escaping and conversion both ways.
  doc.appendChild(item, "raw", "]]> \xe2\x82\xac\xf0\x9f\x98\x80 'q'");
  doc.appendChild(item, "count", 42L);
  doc.appendChild(item, "open", true);
  doc.appendChild(item, "big", 1e20);
  // Five values go in and three come out. The joined text reads back as type 1, a text, because it
  // is no longer one number.
  const double five[] = {1.5, 2, 3.25, 4, 5};
  doc.appendChild(item, "point", five, 5);
  doc.appendChild(root, "empty");
  const char* text = nullptr;
  long length = 0;
  doc.getXMLText(&text, &length);
  ASSERT_NE(text, nullptr);
  std::string xml(text, static_cast<size_t>(length));
  EXPECT_NE(xml.find("<big>1E+20</big>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<point>1.5 2 3.25</point>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("scale=\"3.0\""), std::string::npos) << xml;
  EXPECT_EQ(reparse(text, length), (std::vector<std::string>{
                                       "/catalog/item/@id 2 7",
                                       "/catalog/item/@label 1 a \"quoted\" <name> & more",
                                       "/catalog/item/@scale 2 3",
                                       "/catalog/item/name 1 café & <bar>",
                                       "/catalog/item/raw 1 ]]> €😀 'q'",
                                       "/catalog/item/count 2 42",
                                       "/catalog/item/open 3 true",
                                       "/catalog/item/big 2 1e+20",
                                       "/catalog/item/point 1 1.5 2 3.25",
                                   }));
}

// Sends each value through both forms. They differ most at the extremes: 1e20 is "1E+20" as an
// element and 21 digits plus ".0" as an attribute.
TEST_F(XmlWriter, NumberForms) {
  struct Case {
    double value;
    const char* element;    // "%.16G", trailing zeros trimmed
    const char* attribute;  // "%.14f", trimmed down to one decimal
  } cases[] = {
      {2.5, "2.5", "2.5"}, {3, "3", "3.0"}, {-0.125, "-0.125", "-0.125"}, {1e20, "1E+20", "100000000000000000000.0"},
      {0.1, "0.1", "0.1"}, {1e-7, "1E-07", "0.0000001"},
  };
  for (const Case& c : cases) {
    // A document takes one root only, so each case needs a new one.
    TzeXMLDocument doc;
    xercesc::DOMElement* root = doc.appendChild(nullptr, "v", c.value);
    doc.setAttribute(root, "a", c.value);
    const char* text = nullptr;
    long length = 0;
    doc.getXMLText(&text, &length);
    std::string xml(text, static_cast<size_t>(length));
    EXPECT_NE(xml.find(std::string(">") + c.element + "</v>"), std::string::npos) << xml;
    EXPECT_NE(xml.find(std::string("a=\"") + c.attribute + "\""), std::string::npos) << xml;
  }
}

// After the second getXMLText the first pointer must not be read, since both texts share one
// buffer; only the saved length is compared.
TEST_F(XmlWriter, SecondTextReusesTheBufferAndEncodingApplies) {
  TzeXMLDocument doc;
  xercesc::DOMElement* root = doc.appendChild(nullptr, "r", "\xc3\xa9");
  const char* first = nullptr;
  long first_length = 0;
  doc.getXMLText(&first, &first_length);
  doc.appendChild(root, "s", 1L);
  const char* second = nullptr;
  long second_length = 0;
  doc.getXMLText(&second, &second_length);
  EXPECT_GT(second_length, first_length);
  EXPECT_NE(std::string(second, second_length).find("<s>1</s>"), std::string::npos);

  doc.setWriterEncoding(u"ISO-8859-1");
  // The encoding name shows up in the text only through the XML declaration, and the parse below
  // depends on it to read the single byte.
  doc.setWriterFeature(u"xml-declaration", true);
  const char* latin = nullptr;
  long latin_length = 0;
  doc.getXMLText(&latin, &latin_length);
  std::string xml(latin, latin_length);
  EXPECT_NE(xml.find("encoding=\"ISO-8859-1\""), std::string::npos) << xml;
  // In ISO-8859-1 the letter é is the one byte E9; UTF-8 would give C3 A9.
  EXPECT_NE(xml.find("<r>\xe9<s>"), std::string::npos) << xml;
  EXPECT_EQ(reparse(latin, latin_length), (std::vector<std::string>{"/r 3 é", "/r/s 2 1"}));
}

// The first two names fail in transcode, one as ill-formed UTF-8 and one by its length. "1bad"
// converts well, but an XML name may not begin with a digit, so createElement throws. None of the
// failures may leave a node behind.
TEST_F(XmlWriter, BadNamesAndTextsThrow) {
  TzeXMLDocument doc;
  EXPECT_THROW(doc.appendChild(nullptr, "\xff\xfe"), TzeXMLError);
  EXPECT_THROW(doc.appendChild(nullptr, std::string(9000, 'a').c_str()), TzeXMLError);
  EXPECT_THROW(doc.appendChild(nullptr, "1bad"), xercesc::DOMException);
  xercesc::DOMElement* root = doc.appendChild(nullptr, "ok");
  EXPECT_THROW(doc.appendChild(nullptr, "second"), xercesc::DOMException);
  const char* text = nullptr;
  long length = 0;
  doc.getXMLText(&text, &length);
  EXPECT_EQ(reparse(text, length), std::vector<std::string>{});  // still one empty root
  EXPECT_NE(root, nullptr);
}

}  // namespace
