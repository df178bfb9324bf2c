// xml_writer.h: XML documents built in memory (Xerces-C DOM) and written out as text.
// The XML library must be started (XercesLib::initialize) before the first document is made. 8-bit names and
// values are UTF-8. Failures throw TzeXMLError (texts that cannot be converted) or the library's DOMException
// (names the DOM refuses); a failed call leaves the document as it was.
#pragma once

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>

#include "xml/xml_support.h"

// The DOM implementation ("Core LS"), found once per process, and the documents and serializers it makes.
class TzeXMLUtil {
 public:
  static xercesc::DOMImplementation* getDOMImplementation();
  static xercesc::DOMDocument* createDocument();
  static xercesc::DOMLSSerializer* createDOMWriter();

 private:
  static xercesc::DOMImplementation* m_impl;
};

// Logs what the serializer reports and lets it go on.
class TzeDOMErrorHandler : public xercesc::DOMErrorHandler {
 public:
  bool handleError(const xercesc::DOMError& error) override;
};

constexpr int TZE_XML_DOC_TEXT_LEN = 8192;  // UTF-16 units of one name or value, terminator included

class TzeXMLDocument {
 public:
  TzeXMLDocument();
  ~TzeXMLDocument();
  TzeXMLDocument(const TzeXMLDocument&) = delete;
  TzeXMLDocument& operator=(const TzeXMLDocument&) = delete;

  // Appends a new element to parent, or to the document when parent is null (the root); returns it.
  xercesc::DOMElement* appendChild(xercesc::DOMElement* parent, const char* name);
  xercesc::DOMElement* appendChild(xercesc::DOMElement* parent, const char* name, const char* value);
  xercesc::DOMElement* appendChild(xercesc::DOMElement* parent, const char* name, long value);
  xercesc::DOMElement* appendChild(xercesc::DOMElement* parent, const char* name, bool value);
  xercesc::DOMElement* appendChild(xercesc::DOMElement* parent, const char* name, double value);
  // At most three values, "%.16G" each, joined by blanks.
  xercesc::DOMElement* appendChild(xercesc::DOMElement* parent, const char* name, const double* values, int count);

  void setAttribute(xercesc::DOMElement* element, const char* name, const char* value);
  void setAttribute(xercesc::DOMElement* element, const char* name, long value);
  // "%.14f" without trailing zeros beyond the first decimal: 3 gives "3.0".
  void setAttribute(xercesc::DOMElement* element, const char* name, double value);

  void initDOMWriter();
  void setWriterEncoding(const char16_t* encoding);
  // Sets a serializer parameter ("format-pretty-print", ...) when the serializer accepts that state.
  void setWriterFeature(const char16_t* feature, bool state);

  // The document as text: *text and *length (bytes) stay valid until the next call or the destructor.
  void getXMLText(const char** text, long* length);

 private:
  void transcode(const char* text, char16_t* buffer);
  xercesc::DOMElement* append(xercesc::DOMElement* parent, const char* name, const char* value);

  xercesc::DOMDocument* m_document;
  char16_t m_name[TZE_XML_DOC_TEXT_LEN];
  char16_t m_value[TZE_XML_DOC_TEXT_LEN];
  xercesc::DOMLSSerializer* m_writer = nullptr;
  TzeDOMErrorHandler* m_errorHandler = nullptr;
  xercesc::MemBufFormatTarget* m_target = nullptr;
  // Today's serializer takes the encoding with each output, not once: kept here until getXMLText.
  char16_t m_encoding[TZE_XML_DOC_TEXT_LEN] = {};
};
