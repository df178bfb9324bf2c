// xml_parse_bench: documents parsed into tag/value rows (DB_xml_parse_doc, rows released after each document)
// beside Xerces-C's own SAX parse of the same bytes into an empty handler, with the same parser settings.
//   xml_parse_bench [repetitions]   (5 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "bench_size.h"
#include "xml/xml_parse.h"
#include "xml/xml_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace xercesc;

// About 10 MB of catalogue documents: elements with words, sentences and numbers, attributes, an entity
// reference now and then.
std::vector<std::string> make_documents() {
  std::vector<std::string> docs;
  size_t total = 0;
  // The fixed seed makes the generator yield the same sequence in each run, so timings from
  // separate runs compare like with like. Unsigned arithmetic wraps without undefined behaviour.
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const size_t bytes = size_t(bench_size::pick(10 << 20, 200 << 10));
  // The size is tested before a document is built, so the last one may carry the total past the
  // target; documents are never cut short.
  while (total < bytes) {
    std::string d = "<?xml version='1.0' encoding='UTF-8'?>\n<catalog region='north' version='3'>\n";
    for (int i = 0; i < 80; ++i) {
      d += "  <item id='" + std::to_string(next() % 100000) + "' kind='part'>\n";
      d += "    <name>Valve " + std::to_string(next() % 1000) + " &amp; fitting</name>\n";
      d += "    <price currency='EUR'>" + std::to_string(next() % 10000) + "." + std::to_string(next() % 100) +
           "</price>\n";
      d += "    <stock>" + std::to_string(next() % 500) + "</stock>\n";
      d += "    <colour>red</colour>\n";
      d += "    <note>Delivered in boxes of ten, stored dry, checked yearly</note>\n";
      d += "    <where><x>" + std::to_string(next() % 90) + ".25</x><y>-" + std::to_string(next() % 180) +
           ".5</y></where>\n";
      d += "  </item>\n";
    }
    d += "</catalog>\n";
    total += d.size();
    docs.push_back(std::move(d));
  }
  return docs;
}

// Takes a copy, so sorting leaves the caller's order alone. The input must not be empty. An even
// count gives the upper of the two middle values: of 4 times, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Parses every document into rows; returns the number of rows.
long ours(const std::vector<std::string>& docs) {
  long rows = 0;
  for (const std::string& text : docs) {
    // The struct wants a non-const pointer. The same strings serve every repetition and the SAX
    // side too, so their bytes must stay unchanged.
    TZ_XMLDOC doc{static_cast<int32_t>(text.size()), const_cast<char*>(text.data())};
    XMLTAG_LIST tags{0, nullptr};
    if (DB_xml_parse_doc(nullptr, &doc, nullptr, 0, &tags, nullptr, nullptr, nullptr, nullptr) != 0) return -1;
    rows += tags.count;
    // Freed inside the timed call, so releasing the rows counts towards this side's time.
    DB_xml_free_tag_values(tags.first, tags.count);
  }
  return rows;
}

// The same bytes through a SAX parser of the library alone.
long reference(const std::vector<std::string>& docs) {
  long parsed = 0;
  for (const std::string& text : docs) {
    // A new parser for each document, so its construction and setup are part of the reference
    // time.
    SAXParser parser;
    // Val_Auto validates only when a document brings a grammar; the generated ones have no
    // DOCTYPE.
    parser.setValidationScheme(SAXParser::Val_Auto);
    parser.setDoNamespaces(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    SecurityManager security;
    security.setEntityExpansionLimit(10000);
    parser.setSecurityManager(&security);
    HandlerBase handler;
    parser.setDocumentHandler(&handler);
    parser.setErrorHandler(&handler);
    // The false leaves ownership of the buffer with the string, which must outlive the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "bench", false);
    parser.parse(source);
    parsed += parser.getErrorCount() == 0 ? 1 : 0;
  }
  return parsed;
}

template <typename F>
double time_ms(F&& f, long* result) {
  auto start = Clock::now();
  *result = f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the medians always have a value to
  // work on.
  int reps = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  if (!XercesLib::initialize()) {
    std::fprintf(stderr, "xml_parse_bench: the XML library did not start\n");
    return 1;
  }
  std::vector<std::string> docs = make_documents();
  size_t bytes = 0;
  for (const std::string& d : docs) bytes += d.size();
  long rows = 0, parsed = 0;
  time_ms([&] { return ours(docs); }, &rows);  // warm-up
  time_ms([&] { return reference(docs); }, &parsed);
  // Catches the -1 that ours() returns at its first failed document, as well as a parse that gave
  // no rows.
  if (rows <= 0 || parsed != static_cast<long>(docs.size())) {
    std::fprintf(stderr, "xml_parse_bench: a document did not parse (rows %ld, parsed %ld of %zu)\n", rows, parsed,
                 docs.size());
    return 1;
  }
  std::vector<double> ours_ms, ref_ms;
  // Even passes time the rows first, odd passes the SAX parse, so neither side always gains from
  // running second. Each pass adds one time to both lists.
  for (int i = 0; i < reps; ++i) {
    long r = 0;
    if (i % 2 == 0) ours_ms.push_back(time_ms([&] { return ours(docs); }, &r));
    ref_ms.push_back(time_ms([&] { return reference(docs); }, &r));
    if (i % 2 == 1) ours_ms.push_back(time_ms([&] { return ours(docs); }, &r));
  }
  // With 40 ms for rows and 30 ms for SAX the ratio is 0.75; the 0.5 goal allows rows to take
  // twice the SAX time.
  double o = median(ours_ms), x = median(ref_ms), ratio = x / o;
  std::printf("xml_parse_bench: %zu documents, %.1f MB, %ld tag/value rows; medians of %d runs;\n"
              "ratio = SAX parse into an empty handler / parse into rows (goal >= 0.5)\n"
              "rows %8.2f ms  SAX %8.2f ms  ratio %5.2f  %s\n",
              docs.size(), bytes / 1048576.0, rows, reps, o, x, ratio, ratio >= 0.5 ? "ok" : "below goal");
  // A ratio below the goal shows only in the printed text; the exit status stays 0.
  return 0;
}
