// xml_support.cpp: TzeXMLError and the once-per-process start of the XML library.
#include "xml/xml_support.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "tze/tze_string.h"

using namespace xercesc;

namespace {

// Copies as much of text as fits after `used` units of dst; dst stays terminated. Returns the new length.
size_t append_cut(char16_t* dst, size_t used, std::u16string_view text) {
  size_t n = std::min(text.size(), static_cast<size_t>(TZE_XML_MESSAGE_LEN - 1) - used);
  std::copy_n(text.data(), n, dst + used);
  dst[used + n] = 0;
  return used + n;
}

std::u16string_view view(const XMLCh* s) {
  return s == nullptr ? std::u16string_view() : std::u16string_view(s);
}

// A session may be reached by several connections of one process (direct connect): the start and the
// shut-down of the library are serialised.
std::mutex g_lib_mutex;

}  // namespace

TzeXMLError::TzeXMLError() : code_(0), message_{} {}

TzeXMLError::TzeXMLError(const char* message, int code) : code_(code), message_{} {
  TZS_wastrncpy(message_, message == nullptr ? "" : message, TZE_XML_MESSAGE_LEN, 0);
}

TzeXMLError::TzeXMLError(const char16_t* message, int code) : code_(code), message_{} {
  append_cut(message_, 0, view(message));
}

TzeXMLError::TzeXMLError(const SAXParseException& e, const char16_t* path) : code_(-1), message_{} {
  size_t used = append_cut(message_, 0, view(e.getMessage()));
  if (TZE_XML_MESSAGE_LEN - 1 - used > 96) {
    char place[96];
    std::snprintf(place, sizeof place, ", line %llu, char %llu",
                  static_cast<unsigned long long>(e.getLineNumber()),
                  static_cast<unsigned long long>(e.getColumnNumber()));
    std::u16string wide(place, place + std::char_traits<char>::length(place));
    used = append_cut(message_, used, wide);
  }
  if (path != nullptr && path[0] != 0) {
    used = append_cut(message_, used, u", tag: ");
    append_cut(message_, used, path);
  }
}

void TzeXMLError::print(const char* place, const XMLException& e, TZ_ERRLOG* log) {
  TZS_print_tzeerr(log, 0, "\nError: %s\n       %U", place, e.getMessage());
}

void TzeXMLError::print(const char* place, const DOMException& e, TZ_ERRLOG* log) {
  TZS_print_tzeerr(log, 0, "\nError: %s\n       DOMException (%d)", place, static_cast<int>(e.code));
}

bool XercesLib::m_isInitialized = false;

bool XercesLib::initialize() {
  std::lock_guard<std::mutex> lock(g_lib_mutex);
  if (!m_isInitialized) {
    try {
      XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale);
      m_isInitialized = true;
    } catch (const XMLException& e) {
      TzeXMLError::print("XercesLib::initialize()", e, nullptr);
    }
  }
  return m_isInitialized;
}

void XercesLib::terminate() {
  std::lock_guard<std::mutex> lock(g_lib_mutex);
  if (m_isInitialized) {
    XMLPlatformUtils::Terminate();
    m_isInitialized = false;
  }
}
