// xml_support.h: what the document parser and the document writer share: the start of the XML library once
// per process, and TzeXMLError, the one exception the XML classes throw inside. Entry points of the
// database layer catch it and answer a code; it never crosses the C interface.
#pragma once

#include <cstdint>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "tze/tze_errlog.h"

constexpr int TZE_XML_MESSAGE_LEN = 4096;  // UTF-16 units, terminator included

// An error of the XML code: a code (0 allocation failure, -1 parser error, -332 tag conflict) and a text.
// Thrown by value.
class TzeXMLError {
 public:
  TzeXMLError();
  TzeXMLError(const char* message, int code);
  TzeXMLError(const char16_t* message, int code);
  // Code -1; the parser's message, its line and column, and the element path when it is not empty.
  TzeXMLError(const xercesc::SAXParseException& e, const char16_t* path);
  TzeXMLError(const TzeXMLError& other) = default;
  TzeXMLError& operator=(const TzeXMLError& other) = default;

  int code() const { return code_; }
  const char16_t* message() const { return message_; }

  // One error-log entry for a library exception, under the name of the place that caught it.
  static void print(const char* place, const xercesc::XMLException& e, TZ_ERRLOG* log);
  static void print(const char* place, const xercesc::DOMException& e, TZ_ERRLOG* log);

 private:
  int32_t code_;
  char16_t message_[TZE_XML_MESSAGE_LEN];
};

// The XML library's start. The parser and the writer call initialize() before their first use; the library
// then stays up for the life of the process.
class XercesLib {
 public:
  // True when the library is ready; a failure is logged and answers false.
  static bool initialize();
  // Shuts the library down when this class started it.
  static void terminate();

 private:
  static bool m_isInitialized;
};
