// Tests of TzeXMLError's texts.
#include "xml/xml_support.h"

#include <gtest/gtest.h>

#include <string>

// Builds errors from narrow and wide text and reads back code and message, showing that short
// texts survive whole and long ones are cut.
TEST(TzeXMLError, TextsAreKeptWholeOrCutToTheBuffer) {
  TzeXMLError none;
  EXPECT_EQ(none.code(), 0);
  EXPECT_EQ(std::u16string(none.message()), u"");

  TzeXMLError narrow("Transcode failed", -1);
  EXPECT_EQ(narrow.code(), -1);
  EXPECT_EQ(std::u16string(narrow.message()), u"Transcode failed");

  // 5000 units are meant to exceed the buffer, so both constructors must stop at
  // TZE_XML_MESSAGE_LEN - 1 units, leaving room for the terminator.
  const std::string long_narrow(5000, 'x');
  const std::u16string long_wide(5000, u'y');
  TzeXMLError cut_narrow(long_narrow.c_str(), -1);
  TzeXMLError cut_wide(long_wide.c_str(), -332);
  EXPECT_EQ(std::u16string(cut_narrow.message()), std::u16string(TZE_XML_MESSAGE_LEN - 1, u'x'));
  EXPECT_EQ(std::u16string(cut_wide.message()), std::u16string(TZE_XML_MESSAGE_LEN - 1, u'y'));
  EXPECT_EQ(cut_wide.code(), -332);

  TzeXMLError copy(cut_wide);
  EXPECT_EQ(std::u16string(copy.message()), std::u16string(cut_wide.message()));
}
