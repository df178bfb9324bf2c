// xml_writer.cpp: the DOM implementation lookup, the serializer's error handler and TzeXMLDocument.
#include "xml/xml_writer.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <unicode/ustring.h>
#include <xercesc/util/XMLUni.hpp>

#include "tze/tze_errlog.h"

using namespace xercesc;

namespace {

// "%.16G" / "%.14f" texts: trailing zeros after the point go, down to one digit after it.
std::string trim_zeros(std::string text) {
  // Exponent forms stay untouched because their last zero carries value: cutting "1.5E+20" would
  // give "1.5E+2". A whole number without a point, such as "100", is returned as it is for the
  // same reason.
  if (text.find('E') != std::string::npos || text.find('.') == std::string::npos) return text;
  while (text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

// The first snprintf only measures, so the text may have any length: 1e20 with "%.14f" needs 36
// characters. The second one writes the digits and puts its terminating zero on the string's own.
std::string format(const char* fmt, double value) {
  int n = std::snprintf(nullptr, 0, fmt, value);
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, fmt, value);
  return text;
}

}  // namespace

// Shared by all documents of the process. It is written only inside the call_once below and stays
// null when the lookup finds nothing.
DOMImplementation* TzeXMLUtil::m_impl = nullptr;

DOMImplementation* TzeXMLUtil::getDOMImplementation() {
  // Direct-connect sessions run on threads of one process: the first caller looks it up, once.
  static std::once_flag looked_up;
  // The LS feature is asked for because createDOMWriter and getXMLText use the result as a
  // DOMImplementationLS. Xerces must be initialized before the first call.
  std::call_once(looked_up, [] { m_impl = DOMImplementationRegistry::getDOMImplementation(u"Core LS"); });
  // A lookup that returned null is not repeated, so each later call ends here too.
  if (m_impl == nullptr) throw TzeXMLError("Requested DOM implementation not supported", -1);
  return m_impl;
}

DOMDocument* TzeXMLUtil::createDocument() {
  // The caller owns the document and gives it back with release(), not with delete.
  return getDOMImplementation()->createDocument(XMLPlatformUtils::fgMemoryManager);
}

DOMLSSerializer* TzeXMLUtil::createDOMWriter() {
  return static_cast<DOMImplementationLS*>(getDOMImplementation())->createLSSerializer(XMLPlatformUtils::fgMemoryManager);
}

bool TzeDOMErrorHandler::handleError(const DOMError& error) {
  if (error.getSeverity() == DOMError::DOM_SEVERITY_WARNING) {
    TZS_print_tzeerr(nullptr, 0, "Warning: TzeDOMErrorHandler::handleError\n         %U\n", error.getMessage());
  } else {
    TZS_print_tzeerr(nullptr, 0, "Error: TzeDOMErrorHandler::handleError\n       %U\n", error.getMessage());
  }
  // True asks the serializer to carry on; what is reported here ends up in the log only.
  return true;
}

// Throws TzeXMLError when there is no DOM implementation. The writer, its error handler and the
// target are made later, on first need.
TzeXMLDocument::TzeXMLDocument() : m_document(TzeXMLUtil::createDocument()), m_name{}, m_value{} {}

// The writer goes before the error handler because its configuration points to the handler.
// Elements returned by appendChild and texts returned by getXMLText end with this object.
TzeXMLDocument::~TzeXMLDocument() {
  m_document->release();
  if (m_writer != nullptr) m_writer->release();
  delete m_errorHandler;
  delete m_target;
}

// Strict: a text with ill-formed UTF-8 or longer than the buffer is refused, never cut or patched.
void TzeXMLDocument::transcode(const char* text, char16_t* buffer) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  if (text != nullptr) {
    u_strFromUTF8(reinterpret_cast<UChar*>(buffer), TZE_XML_DOC_TEXT_LEN, &length, text, -1, &status);
  }
  // The length test is needed beside U_FAILURE: a text of exactly TZE_XML_DOC_TEXT_LEN units fills
  // the buffer without a terminating zero, and ICU reports that as a warning only.
  if (text == nullptr || U_FAILURE(status) || length >= TZE_XML_DOC_TEXT_LEN) {
    buffer[0] = 0;
    throw TzeXMLError("Transcode failed", -1);
  }
}

// Both texts are converted before a node is made, so a refused text leaves the tree unchanged. A
// null value adds no text node, and a null parent makes the element the root; the DOM throws
// DOMException on a second root or an illegal name.
DOMElement* TzeXMLDocument::append(DOMElement* parent, const char* name, const char* value) {
  transcode(name, m_name);
  if (value != nullptr) transcode(value, m_value);
  DOMElement* element = m_document->createElement(m_name);
  if (value != nullptr) element->appendChild(m_document->createTextNode(m_value));
  if (parent != nullptr) {
    parent->appendChild(element);
  } else {
    m_document->appendChild(element);
  }
  return element;
}

DOMElement* TzeXMLDocument::appendChild(DOMElement* parent, const char* name) { return append(parent, name, nullptr); }

DOMElement* TzeXMLDocument::appendChild(DOMElement* parent, const char* name, const char* value) {
  return append(parent, name, value == nullptr ? "" : value);
}

DOMElement* TzeXMLDocument::appendChild(DOMElement* parent, const char* name, long value) {
  return append(parent, name, std::to_string(value).c_str());
}

DOMElement* TzeXMLDocument::appendChild(DOMElement* parent, const char* name, bool value) {
  return append(parent, name, value ? "true" : "false");
}

DOMElement* TzeXMLDocument::appendChild(DOMElement* parent, const char* name, double value) {
  return appendChild(parent, name, &value, 1);
}

// Writes at most three values with one blank between them: {1.5, 2, 3.25, 4, 5} becomes "1.5 2
// 3.25". A null array or a count below one gives an empty text.
DOMElement* TzeXMLDocument::appendChild(DOMElement* parent, const char* name, const double* values, int count) {
  std::string text;
  for (int i = 0; values != nullptr && i < std::min(count, 3); ++i) {
    if (i > 0) text += ' ';
    text += trim_zeros(format("%.16G", values[i]));
  }
  return append(parent, name, text.c_str());
}

// Unlike appendChild, a null value is refused here, since transcode throws on it. Setting a name
// again replaces its value.
void TzeXMLDocument::setAttribute(DOMElement* element, const char* name, const char* value) {
  transcode(name, m_name);
  transcode(value, m_value);
  element->setAttribute(m_name, m_value);
}

void TzeXMLDocument::setAttribute(DOMElement* element, const char* name, long value) {
  setAttribute(element, name, std::to_string(value).c_str());
}

// Attributes never get an exponent: 1e-7 is written as "0.0000001" and 3 as "3.0". Fourteen
// decimals are kept, so 1e-15 becomes "0.0".
void TzeXMLDocument::setAttribute(DOMElement* element, const char* name, double value) {
  setAttribute(element, name, trim_zeros(format("%.14f", value)).c_str());
}

// Can be called repeatedly; each method that needs the writer calls it first. The handler stays
// owned by this object.
void TzeXMLDocument::initDOMWriter() {
  if (m_writer != nullptr) return;
  m_writer = TzeXMLUtil::createDOMWriter();
  if (m_errorHandler == nullptr) m_errorHandler = new TzeDOMErrorHandler();
  m_writer->getDomConfig()->setParameter(XMLUni::fgDOMErrorHandler, m_errorHandler);
}

// Null or an empty name clears the setting, and getXMLText then leaves the choice to the
// serializer. A longer name is cut to the buffer.
void TzeXMLDocument::setWriterEncoding(const char16_t* encoding) {
  initDOMWriter();
  size_t n = 0;
  for (; encoding != nullptr && encoding[n] != 0 && n + 1 < TZE_XML_DOC_TEXT_LEN; ++n) m_encoding[n] = encoding[n];
  m_encoding[n] = 0;
}

void TzeXMLDocument::setWriterFeature(const char16_t* feature, bool state) {
  initDOMWriter();
  DOMConfiguration* config = m_writer->getDomConfig();
  // setParameter throws on a feature it does not support, so such a request is dropped silently
  // here.
  if (config->canSetParameter(feature, state)) config->setParameter(feature, state);
}

// The text belongs to m_target and holds until the next call or the end of this object. Use the
// length, since an encoding such as UTF-16 puts zero bytes into the text. If writing throws, the
// caller is left with null and 0.
void TzeXMLDocument::getXMLText(const char** text, long* length) {
  *text = nullptr;
  *length = 0;
  initDOMWriter();
  if (m_target != nullptr) {
    m_target->reset();
  } else {
    m_target = new MemBufFormatTarget(1023);
  }
  DOMLSOutput* output = static_cast<DOMImplementationLS*>(TzeXMLUtil::getDOMImplementation())->createLSOutput();
  output->setByteStream(m_target);
  if (m_encoding[0] != 0) output->setEncoding(m_encoding);
  try {
    m_writer->write(m_document, output);
  } catch (...) {
    // The output object is made anew for each call and must be released on this path as well.
    output->release();
    throw;
  }
  output->release();
  *text = reinterpret_cast<const char*>(m_target->getRawBuffer());
  *length = static_cast<long>(m_target->getLen());
}
