// xml_parse.cpp: an XML document parsed by the Xerces-C SAX parser into tag/value rows (TZEParseHandlers),
// the parser with the encoding it reports (TZESAXParser), the parse entry and the merge of tags into a
// definition. Everything inside throws TzeXMLError; DB_xml_parse_doc turns it into -340.
#include "xml/xml_parse.h"

#include <locale.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "xml/xml_support.h"

using namespace xercesc;

namespace {

// Entity references expanded in one document; beyond it the parser stops with a fatal error.
constexpr XMLSize_t kEntityExpansionLimit = 10000;
// Characters the parser may deliver beyond twice the document's size (entities that expand to long texts).
constexpr size_t kExtraTextUnits = 1u << 20;
// What the parser may hold at once for one document: its own tables and a grammar, and a few copies of the text
// the document may expand to (an attribute value is built, normalised and kept before the handler sees it).
constexpr size_t kParserMemoryFloor = size_t(32) << 20;
constexpr size_t kParserTextCopies = 4;
constexpr size_t kFullTextSlackBytes = 40000;
constexpr const char16_t* kTooMuchText = u"The document's entities expand to too much text";
// Handler calls (elements, attributes, runs of text) between two questions whether the parse is still wanted.
constexpr unsigned kStillWantedEvery = 4096;

// The calling thread's check whether its parse is still wanted (DB_xml_set_still_wanted); null: always.
thread_local DB_xml_still_wanted t_still_wanted = nullptr;
thread_local void* t_still_wanted_context = nullptr;

size_t units(const XMLCh* s) { return s == nullptr ? 0 : std::char_traits<char16_t>::length(s); }

bool is_xml_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// strtod in the C locale, whatever locale the process runs in.
double c_strtod(const char* s, char** end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s, end, c_locale);
}

// Type of one value, its number (strtod's result) in *number. scratch: a buffer the caller keeps between calls.
int S_get_tag_data_type(std::u16string_view value, double* number, std::string& scratch) {
  // strtod reads ASCII only: any other character stands as one byte that ends a number.
  scratch.resize(value.size());
  for (size_t i = 0; i < value.size(); ++i) scratch[i] = value[i] < 0x80 ? static_cast<char>(value[i]) : '\x80';
  char* end = nullptr;
  *number = c_strtod(scratch.c_str(), &end);
  if (end != scratch.c_str() + scratch.size()) {
    if (*number != 0) return XML_TAG_TEXT;
    if (std::all_of(value.begin(), value.end(), is_xml_space)) return XML_TAG_EMPTY;
    if (value.find(u' ') != std::u16string_view::npos) return XML_TAG_TEXT;
    return XML_TAG_SINGLE_WORD;
  }
  return value.empty() ? XML_TAG_EMPTY : XML_TAG_NUMBER;
}

std::u16string bounded(const char16_t* s, size_t cap) {
  size_t n = 0;
  while (n < cap && s[n] != 0) ++n;
  return std::u16string(s, n);
}

// The key a tag path is looked up by: the path when case counts, else its units folded as the case-blind
// comparison folds them, so that two paths share a key exactly when they compare equal.
void tag_key(std::u16string_view path, int case_flag, std::u16string* key) {
  key->assign(path);
  if (case_flag == 0)
    for (char16_t& c : *key) c = TZS_wfold(c);
}

// The parser's memory for one document, each allocation charged against a limit before it is made. Entity
// references expand inside the parser, and an attribute value is built whole before the handler sees it, so the
// handler's text budget alone would be charged only after the memory was spent. Past the limit the allocation
// throws the library's out-of-memory exception, which ends the parse. Blocks the parser leaves behind after such
// an end are released with the manager, which must outlive the parser.
class BoundedMemory : public MemoryManager {
 public:
  explicit BoundedMemory(size_t limit) : limit_(limit) {}
  ~BoundedMemory() override {
    for (Block* list : {live_, kept_}) {
      while (list != nullptr) {
        Block* next = list->next;
        std::free(list);
        list = next;
      }
    }
  }
  BoundedMemory(const BoundedMemory&) = delete;
  BoundedMemory& operator=(const BoundedMemory&) = delete;

  // Exceptions carry their texts out of the parse: they are not the document's to pay for.
  MemoryManager* getExceptionMemoryManager() override { return XMLPlatformUtils::fgMemoryManager; }

  void* allocate(XMLSize_t size) override {
    if (size > limit_ - used_) {
      exceeded_ = true;
      throw OutOfMemoryException();
    }
    Block* block = take_kept(size);
    if (block == nullptr) block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) throw OutOfMemoryException();
    block->size = size;
    link(&live_, block);
    used_ += size;
    return block + 1;
  }

  void deallocate(void* p) override {
    if (p == nullptr) return;
    Block* block = static_cast<Block*>(p) - 1;
    unlink(&live_, block);
    used_ -= block->size;
    if (block->size >= kKeptBlockBytes && kept_count_ < kKeptBlocks) {
      link(&kept_, block);
      ++kept_count_;
    } else {
      std::free(block);
    }
  }

  // True once an allocation was refused for the limit.
  bool exceeded() const { return exceeded_; }

 private:
  struct alignas(std::max_align_t) Block {
    Block* previous;
    Block* next;
    size_t size;
  };
  // The parser makes a reader of some 160 KB for every entity reference it expands and drops it at the entity's
  // end: a few large blocks are kept for the next request of their size rather than handed back each time.
  static constexpr size_t kKeptBlockBytes = 64 * 1024;
  static constexpr int kKeptBlocks = 16;

  static void link(Block** list, Block* block) {
    block->previous = nullptr;
    block->next = *list;
    if (*list != nullptr) (*list)->previous = block;
    *list = block;
  }
  static void unlink(Block** list, Block* block) {
    if (block->previous != nullptr) {
      block->previous->next = block->next;
    } else {
      *list = block->next;
    }
    if (block->next != nullptr) block->next->previous = block->previous;
  }
  Block* take_kept(size_t size) {
    for (Block* b = kept_; b != nullptr; b = b->next) {
      if (b->size != size) continue;
      unlink(&kept_, b);
      --kept_count_;
      return b;
    }
    return nullptr;
  }

  Block* live_ = nullptr;  // every block handed out and not yet returned
  Block* kept_ = nullptr;  // returned large blocks kept for reuse (at most kKeptBlocks)
  int kept_count_ = 0;
  size_t used_ = 0;        // bytes of the live blocks
  size_t limit_;
  bool exceeded_ = false;
};

// The SAX handler: keeps the element path and turns every chunk of element text and every attribute value
// into a value.
class TZEParseHandlers : public HandlerBase {
 public:
  TZEParseHandlers(const _TZ_XmlIndexInfo* def, int case_flag, XMLTAG_LIST* tags, XMLTAG_LIST* conflicts,
                   char16_t** full_text, int32_t* full_text_size, size_t text_budget)
      : main_list_(tags), main_first_(&tags->first), def_(def), full_text_(full_text),
        full_text_size_(full_text_size), full_text_on_(full_text != nullptr && full_text_size != nullptr),
        case_flag_(case_flag), conflicts_wanted_(conflicts != nullptr ? 1 : 0), conflict_list_(conflicts),
        text_budget_(text_budget) {
    if (conflicts != nullptr) {
      conflict_first_ = &conflicts->first;
      for (XMLTAG_INFO* n = conflicts->first; n != nullptr; n = n->next) conflict_last_ = n;
    }
    if (def != nullptr && def->tags != nullptr) {
      std::u16string key;
      for (int32_t i = 0; i < def->tag_count; ++i) {
        const _TZ_XmlIndexTag& entry = def->tags[i];
        // A number entry of a text-only definition is passed over: a later entry of its tag decides.
        if (entry.is_excluded == 0 && entry.data_type == XML_TAG_NUMBER &&
            def->index_type == TZ_XML_INDEX_TYPE_TEXT_ONLY)
          continue;
        tag_key(bounded(entry.tag_name, TZ_XML_TAG_NAME_LEN), case_flag, &key);
        deciding_entry_.try_emplace(key, i);  // the first entry of a tag decides
      }
    }
    if (full_text_on_ && *full_text_ != nullptr && *full_text_size_ >= 2) (*full_text_)[0] = 0;
  }

  void startElement(const XMLCh* const name, AttributeList& attributes) override {
    tick();
    flush();
    if (++depth_ > TZ_XML_MAX_DEPTH) {
      fail(TzeXMLError("The document's elements are nested too deeply", -1));
    }
    size_t name_len = units(name);
    // An element whose path would be too long is not entered, nor is anything inside it; its end tag must then
    // leave the path alone.
    if (skipped_depth_ > 0 || path_.size() + name_len > TZ_XML_MAX_PATH_CHARS) {
      ++skipped_depth_;
      in_element_ = 0;
      return;
    }
    path_ += u'/';
    path_.append(name, name_len);
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
      tick();
      const XMLCh* v = attributes.getValue(i);
      size_t v_len = units(v);
      spend(v_len);
      attribute_name_.assign(attributes.getName(i));
      in_element_ = 1;
      in_attribute_ = 1;
      value(std::u16string_view(v == nullptr ? u"" : v, v_len));
    }
    in_element_ = 1;
    in_attribute_ = 0;
  }

  void endElement(const XMLCh* const) override {
    flush();
    --depth_;
    in_element_ = 0;
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return;
    }
    size_t slash = path_.rfind(u'/');
    path_.resize(slash == std::u16string::npos ? 0 : slash);
  }

  // The parser hands over one run of text in several chunks (split at entity and character references, CDATA
  // sections and its own buffer ends): the run is one value, taken at the next tag.
  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    tick();
    spend(length);
    if (in_element_ != 1) return;
    pending_.append(chars, length);
  }

  void endDocument() override {
    flush();
    main_list_->count = main_count_;
    for (XMLTAG_INFO* n = *main_first_; n != nullptr; n = n->next) {
      if (n->type == XML_TAG_NUMBER) n->text = nullptr;  // a number keeps its value only
    }
  }

  void error(const SAXParseException& e) override {
    freeTagList();
    TzeXMLError err(e, path_.c_str());
    TZS_print_tzeerr(nullptr, 0, "Error: TzeParseHandlers::error()\n       %U\n", err.message());
    throw err;
  }

  void fatalError(const SAXParseException& e) override {
    freeTagList();
    TzeXMLError err(e, path_.c_str());
    TZS_print_tzeerr(nullptr, 0, "Error: TzeParseHandlers::fatalError()\n       %U\n", err.message());
    throw err;
  }

  void warning(const SAXParseException& e) override {
    TzeXMLError err(e, nullptr);
    TZS_print_tzeerr(nullptr, 0, "Warning: TzeParseHandlers::warning()\n");
    TZS_print_tzeerr(nullptr, 0, "         %U\n", err.message());
  }

  // Documents come from clients: no file or address they name is ever opened.
  InputSource* resolveEntity(const XMLCh* const, const XMLCh* const system_id) override {
    std::u16string text = u"External entities and DTDs are not loaded: ";
    text.append(system_id == nullptr ? u"" : system_id);
    fail(TzeXMLError(text.c_str(), -1));
  }

  // Adds a value under the current path to the main or the conflict list. 0, or -12 with nothing added.
  int addTagValue(std::u16string_view text, double number, int type, bool conflict) {
    if (path_.size() > TZ_XML_MAX_PATH_CHARS) return 0;
    // One block per value: the node, then its tag and its text.
    size_t units = path_.size() + 1 + text.size() + 1;
    auto* node = static_cast<XMLTAG_INFO*>(std::malloc(sizeof(XMLTAG_INFO) + units * sizeof(char16_t)));
    if (node == nullptr) return TZE_OUT_OF_SVMEM;
    auto* strings = reinterpret_cast<char16_t*>(node + 1);
    node->tag = strings;
    *std::copy(path_.begin(), path_.end(), node->tag) = 0;
    node->text = node->tag + path_.size() + 1;
    *std::copy(text.begin(), text.end(), node->text) = 0;
    node->number = 0;
    node->next = nullptr;
    node->type = type;
    if (type == XML_TAG_NUMBER) node->number = number;
    XMLTAG_INFO*& last = conflict ? conflict_last_ : main_last_;
    node->previous = last;
    if (last != nullptr) {
      last->next = node;
    } else {
      *(conflict ? conflict_first_ : main_first_) = node;
    }
    last = node;
    if (conflict) {
      ++conflict_list_->count;
    } else {
      ++main_count_;
    }
    return 0;
  }

  // Releases the main list; the caller finds it empty.
  void freeTagList() {
    DB_xml_free_tag_values(*main_first_, main_count_);
    *main_first_ = nullptr;
    main_list_->count = 0;
    main_count_ = 0;
    main_last_ = nullptr;
    groups_.clear();
  }

 private:
  // The tags seen without a definition: one type for all values of a tag (see record_untyped).
  struct TagGroup {
    int type;
    std::vector<XMLTAG_INFO*> nodes;  // emptied once the type is text: text never changes again
  };

  [[noreturn]] void fail(const TzeXMLError& err) {
    freeTagList();
    throw err;
  }

  void flush() {
    if (pending_.empty()) return;
    value(pending_);
    pending_.clear();
  }

  // Every so often asks the thread's check whether the parse is still wanted; ends it when it is not.
  void tick() {
    if (t_still_wanted == nullptr || ++ticks_ % kStillWantedEvery != 0) return;
    if (t_still_wanted(t_still_wanted_context) == 0)
      fail(TzeXMLError("The parse was stopped: its result is no longer wanted", -1));
  }

  // Bounds what entities can make of a small document.
  void spend(size_t n) {
    text_seen_ += n;
    if (text_seen_ > text_budget_) fail(TzeXMLError(kTooMuchText, -1));
  }

  void value(std::u16string_view text) {
    size_t element_len = path_.size();
    if (text == u"<") {
      // The rest of this element's text is not recorded.
      in_element_ = 0;
    } else {
      if (in_attribute_ == 1) {
        path_ += u"/@";
        path_ += attribute_name_;
      }
      handle(text);
    }
    if (in_attribute_ == 1) {
      path_.resize(element_len);
      attribute_name_.clear();
      in_attribute_ = 0;
    }
  }

  void handle(std::u16string_view text) {
    double number = 0;
    int type = S_get_tag_data_type(text, &number, narrow_);
    if (type == XML_TAG_EMPTY) return;
    if (full_text_on_ && !append_full_text(text)) return;
    if (def_ != nullptr) {
      record_defined(text, number, type);
    } else {
      record_untyped(text, number, type);
    }
  }

  void record(std::u16string_view text, double number, int type, bool conflict) {
    if (addTagValue(text, number, type, conflict) != 0) {
      in_attribute_ = 0;
      in_element_ = 0;
      fail(TzeXMLError());
    }
  }

  // The value goes by the definition's entry for its tag (see the constructor), found by the tag's key.
  void record_defined(std::u16string_view text, double number, int type) {
    tag_key(path_, case_flag_, &key_);
    auto found = deciding_entry_.find(key_);
    if (found == deciding_entry_.end()) return;
    const _TZ_XmlIndexTag& entry = def_->tags[found->second];
    if (entry.is_excluded != 0) return;
    if (entry.data_type == XML_TAG_TEXT || entry.data_type == XML_TAG_SINGLE_WORD) {
      record(text, number, entry.data_type, false);
      return;
    }
    if (entry.data_type != XML_TAG_NUMBER) return;
    if (type == XML_TAG_NUMBER) {
      record(text, number, XML_TAG_NUMBER, false);
      return;
    }
    const std::u16string entry_path = bounded(entry.tag_name, TZ_XML_TAG_NAME_LEN);
    if (conflicts_wanted_ != 0) {
      TZS_print_tzeerr(nullptr, 0, "Tag Conflict Warning: %U.\n\n", entry_path.c_str());
      record(text, number, type, true);
      return;
    }
    TZS_print_tzeerr(nullptr, 0, "Tag Conflict Error: %U.\n\n", entry_path.c_str());
    std::u16string message = u"Tag Conflict Error: " + entry_path;
    fail(TzeXMLError(message.c_str(), TZE_XML_TAG_CONFLICT));
  }

  // Values of one tag share one type: when a value's type differs from the type its tag has so far, the tag's
  // values (this one included) all become text.
  void record_untyped(std::u16string_view text, double number, int type) {
    if (path_.size() > TZ_XML_MAX_PATH_CHARS) return;  // never recorded, so never compared
    auto [it, fresh] = groups_.try_emplace(path_, TagGroup{type, {}});
    TagGroup& group = it->second;
    if (!fresh && group.type != type) {
      for (XMLTAG_INFO* n : group.nodes) n->type = XML_TAG_TEXT;
      group.nodes.clear();
      group.nodes.shrink_to_fit();
      group.type = XML_TAG_TEXT;
      type = XML_TAG_TEXT;
    }
    record(text, number, type, false);
    if (group.type != XML_TAG_TEXT) group.nodes.push_back(main_last_);
  }

  // Appends " ; " and the value to the caller's full text. False when the buffer cannot grow: the value is
  // then dropped and no more full text is gathered.
  bool append_full_text(std::u16string_view text) {
    size_t need = (full_text_len_ + 3 + text.size() + 1) * sizeof(char16_t);
    if (*full_text_ == nullptr || need > static_cast<size_t>(std::max<int32_t>(*full_text_size_, 0))) {
      size_t grown = need + kFullTextSlackBytes;
      void* p = grown > static_cast<size_t>(INT32_MAX) ? nullptr : std::realloc(*full_text_, grown);
      if (p == nullptr) {
        full_text_on_ = false;
        return false;
      }
      *full_text_ = static_cast<char16_t*>(p);
      *full_text_size_ = static_cast<int32_t>(grown);
    }
    char16_t* at = *full_text_ + full_text_len_;
    at = std::copy_n(u" ; ", 3, at);
    at = std::copy(text.begin(), text.end(), at);
    *at = 0;
    full_text_len_ += 3 + text.size();
    return true;
  }

  std::u16string path_;
  std::u16string pending_;  // element text of the current run
  std::string narrow_;      // the value as strtod reads it
  int in_element_ = 0;
  int main_count_ = 0;
  XMLTAG_LIST* main_list_;
  XMLTAG_INFO** main_first_;
  XMLTAG_INFO* main_last_ = nullptr;
  const _TZ_XmlIndexInfo* def_;
  std::unordered_map<std::u16string, int32_t> deciding_entry_;  // tag key -> the entry that decides its values
  std::u16string key_;                                           // the current path's key
  std::u16string attribute_name_;
  int in_attribute_ = 0;
  char16_t** full_text_;
  int32_t* full_text_size_;
  bool full_text_on_;
  size_t full_text_len_ = 0;
  int case_flag_;
  int conflicts_wanted_;
  XMLTAG_LIST* conflict_list_;
  XMLTAG_INFO** conflict_first_ = nullptr;
  XMLTAG_INFO* conflict_last_ = nullptr;
  std::unordered_map<std::u16string, TagGroup> groups_;
  int depth_ = 0;          // open elements, entered or not
  int skipped_depth_ = 0;  // open elements not entered because the path would be too long
  size_t text_seen_ = 0;
  size_t text_budget_;
  unsigned ticks_ = 0;  // handler calls so far (see tick)
};

// The SAX parser with the encoding it used for the document.
class TZESAXParser : public SAXParser {
 public:
  TZESAXParser(XMLValidator* validator, MemoryManager* memory, XMLGrammarPool* pool)
      : SAXParser(validator, memory, pool) {}

  void Initialize() { encoding_[0] = 0; }

  // A reported "UTF-16 (LE)" is kept as "UTF-16LE".
  void XMLDecl(const XMLCh* const version, const XMLCh* const encoding, const XMLCh* const standalone,
               const XMLCh* const actual_encoding) override {
    SAXParser::XMLDecl(version, encoding, standalone, actual_encoding);
    std::u16string_view actual(actual_encoding == nullptr ? u"" : actual_encoding);
    std::u16string name;
    size_t open = actual.size() > 1 ? actual.find(u'(', 1) : std::u16string_view::npos;
    if (open != std::u16string_view::npos) {
      std::u16string_view head = actual.substr(0, open);
      name = head.substr(0, std::min(head.find(u' '), head.size()));
      std::u16string_view tail = actual.substr(open + 1);
      name += tail.substr(0, std::min(tail.find(u')'), tail.size()));
    } else {
      name = actual;
    }
    size_t n = std::min(name.size(), static_cast<size_t>(TZ_XML_ENCODING_LEN - 1));
    std::copy_n(name.data(), n, encoding_);
    encoding_[n] = 0;
  }

  const char16_t* encoding() const { return encoding_; }

 private:
  char16_t encoding_[TZ_XML_ENCODING_LEN] = {};
};

// The connection's extended error and the log line of a failed parse; answers -340.
int parse_failed(_DB_InstanceRecord* conn, const TzeXMLError& err) {
  _DB_ExtendedError xerr{};
  xerr.code = TZE_XML_PARSE_ERROR;
  xerr.native_code = err.code();
  TZS_utf8_to_wstr(xerr.message, std::size(xerr.message),
                   "DB_xml_parse_doc: A syntax error was found in the XML document");
  std::u16string_view detail(err.message());
  size_t n = std::min(detail.size(), std::size(xerr.detail) - 1);
  std::copy_n(detail.data(), n, xerr.detail);
  TZS_print_tzeerr(nullptr, 0, "%U\n", xerr.message);
  // The connection's extended error is a plain field; storing it needs nothing of the instance code.
  if (conn != nullptr) conn->xerr = xerr;
  return TZE_XML_PARSE_ERROR;
}

}  // namespace

extern "C" {

int DB_xml_parse_doc(_DB_InstanceRecord* conn, const TZ_XMLDOC* doc, const _TZ_XmlIndexInfo* def, int case_flag,
                     XMLTAG_LIST* tags, XMLTAG_LIST* conflicts, char16_t** full_text, int32_t* full_text_size,
                     char16_t* encoding) {
  if (doc == nullptr || tags == nullptr || doc->doc_len < 0 || (doc->doc_len > 0 && doc->doc_text == nullptr)) {
    return TZE_INVALID_POINTER;
  }
  if (!XercesLib::initialize()) return TZE_XML_PARSE_ERROR;
  if (doc->doc_len > TZ_XML_MAX_DOC_BYTES) {
    return parse_failed(conn, TzeXMLError("The document is larger than the 64 MiB a parse accepts", -1));
  }
  const size_t budget = 2 * static_cast<size_t>(doc->doc_len) + kExtraTextUnits;
  // Declared before the parser, which returns its blocks when it is destroyed.
  BoundedMemory memory(kParserMemoryFloor + kParserTextCopies * budget * sizeof(XMLCh));
  std::optional<TZEParseHandlers> handler;
  // A failure releases the main list (freeTagList empties it: a list the handler released already is not
  // released twice).
  auto failed = [&](const TzeXMLError& err) {
    if (handler.has_value()) handler->freeTagList();
    return parse_failed(conn, err);
  };
  try {
    handler.emplace(def, case_flag, tags, conflicts, full_text, full_text_size, budget);
    TZESAXParser parser(nullptr, &memory, nullptr);
    parser.Initialize();
    parser.setValidationScheme(SAXParser::Val_Auto);
    parser.setDoNamespaces(false);
    // Outside input: nothing a document names is loaded, and its entities expand within limits.
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    SecurityManager security;
    security.setEntityExpansionLimit(kEntityExpansionLimit);
    parser.setSecurityManager(&security);
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(doc->doc_text), static_cast<XMLSize_t>(doc->doc_len),
                             "DB_xml_parse_doc", false);
    parser.setDocumentHandler(&*handler);
    parser.setErrorHandler(&*handler);
    parser.setEntityResolver(&*handler);
    parser.parse(source);
    if (encoding != nullptr) TZS_wstrcpy(encoding, parser.encoding());
  } catch (const TzeXMLError& err) {
    return failed(err);
  } catch (const OutOfMemoryException&) {
    return failed(memory.exceeded() ? TzeXMLError(kTooMuchText, -1) : TzeXMLError());
  } catch (const std::bad_alloc&) {
    return failed(TzeXMLError());
  } catch (const XMLException& e) {
    return failed(TzeXMLError(e.getMessage(), -1));
  } catch (...) {
    return failed(TzeXMLError("The XML library failed", -1));
  }
  return 0;
}

int DB_xml_copy_xmlindexinfo_from_tags(_TZ_XmlIndexInfo* def, int case_flag, const XMLTAG_LIST* tags) {
  if (def == nullptr || tags == nullptr) return TZE_INVALID_POINTER;
  if (tags->count <= 0) return 0;
  const size_t old_count = def->tags == nullptr ? 0 : static_cast<size_t>(std::max(def->tag_count, 0));
  try {
    // Each path by its key, with the index of its first entry (entries after old_count are the added ones).
    std::unordered_map<std::u16string, size_t> entry_of;
    entry_of.reserve(old_count);
    std::u16string key;
    for (size_t i = 0; i < old_count; ++i) {
      tag_key(bounded(def->tags[i].tag_name, TZ_XML_TAG_NAME_LEN), case_flag, &key);
      entry_of.try_emplace(key, i);
    }
    // What the merge makes, worked out before anything changes so that a refusal leaves def as it was.
    std::vector<size_t> made_text;  // entries that turn from number into text
    std::vector<_TZ_XmlIndexTag> added;
    XMLTAG_INFO* node = tags->first;
    for (int32_t k = 0; k < tags->count && node != nullptr; ++k, node = node->next) {
      std::u16string path = bounded(node->tag, TZ_XML_TAG_NAME_LEN - 1);
      tag_key(path, case_flag, &key);
      auto [found, fresh] = entry_of.try_emplace(key, old_count + added.size());
      if (!fresh) {
        size_t i = found->second;
        int32_t& type = i < old_count ? def->tags[i].data_type : added[i - old_count].data_type;
        if (type == XML_TAG_NUMBER && node->type == XML_TAG_TEXT) {
          if (i < old_count) {
            made_text.push_back(i);
          } else {
            type = XML_TAG_TEXT;
          }
        }
        continue;
      }
      // The channel carries no definition larger than this: the client could not read the answer.
      if (old_count + added.size() >= static_cast<size_t>(TZ_XML_MAX_INDEX_TAGS)) return TZE_INVALID_PARAM_VALUE;
      _TZ_XmlIndexTag& entry = added.emplace_back();  // zero-filled
      std::copy(path.begin(), path.end(), entry.tag_name);
      entry.data_type = node->type == XML_TAG_TEXT || node->type == XML_TAG_SINGLE_WORD ? node->type : XML_TAG_NUMBER;
    }
    if (!added.empty() || def->tags == nullptr) {
      size_t capacity = std::max<size_t>(old_count + added.size(), 1);
      void* grown = def->tags == nullptr ? std::calloc(capacity, sizeof(_TZ_XmlIndexTag))
                                         : std::realloc(def->tags, capacity * sizeof(_TZ_XmlIndexTag));
      if (grown == nullptr) return TZE_OUT_OF_SVMEM;
      def->tags = static_cast<_TZ_XmlIndexTag*>(grown);
      std::copy(added.begin(), added.end(), def->tags + old_count);
    }
    for (size_t i : made_text) def->tags[i].data_type = XML_TAG_TEXT;
    def->tag_count = static_cast<int32_t>(old_count + added.size());
    return 0;
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
}

void DB_xml_set_still_wanted(DB_xml_still_wanted check, void* context) {
  t_still_wanted = check;
  t_still_wanted_context = check != nullptr ? context : nullptr;
}

void DB_xml_free_tag_values(XMLTAG_INFO* first, int32_t count) {
  XMLTAG_INFO* node = first;
  for (int32_t k = 0; k < count && node != nullptr; ++k) {
    XMLTAG_INFO* next = node->next;
    std::free(node);  // tag and text live in the node's block
    node = next;
  }
}

}  // extern "C"
