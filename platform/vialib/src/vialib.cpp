// vialib.cpp: the street-network engine: data files read and checked, segments kept in arrays with a uniform grid
// and indexes by ZIP and by city, address and intersection requests, and the rectangle walks.
#include "vialib/vialib.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "zolkmt/zolkmt.h"

namespace {

// One parsed segment line. Texts are trimmed, upper-cased and NUL-terminated; an empty text, range
// or ZIP field is stored as an empty string or 0. ranges holds left low, left high, right low,
// right high, and index 0 of city and zip is the left side. Other structures refer to a segment by
// its index in Data::segments, which is file order.
struct Segment {
  int32_t fid;
  int32_t ranges[4];
  char pd[VIA_PD_LEN + 1];
  char pt[VIA_PT_LEN + 1];
  char sn[VIA_SN_LEN + 1];
  char st[VIA_ST_LEN + 1];
  char sd[VIA_SD_LEN + 1];
  char city[2][VIA_CITY_LEN + 1];
  int32_t zip[2];
  char state[VIA_STATE_LEN + 1];
  // An index into Data::points rather than a pointer, since that vector may reallocate while the
  // file is being loaded.
  uint32_t first_point;
  uint32_t num_points;
  // Bounding box of the segment's points, inclusive on all sides.
  int32_t minx, miny, maxx, maxy;
};

// Keeps the message of failures that happen when no data handle exists to hold it, such as a file
// that will not load.
struct Instance {
  char message[VIA_MESSAGE_SIZE];
};

// Everything behind one data handle. EDGEInit fills the segments, points and indexes; later calls
// change only the error state and the comparison function, so indexes and point pointers handed
// out stay valid until EDGEClose.
struct Data {
  int32_t coordsys = 0;
  std::vector<Segment> segments;
  std::vector<EdgeIntPoint> points;
  // Both maps list segment indexes in ascending file order, with a segment at most once under one
  // key.
  std::unordered_map<int32_t, std::vector<uint32_t>> by_zip;
  std::unordered_map<std::string, std::vector<uint32_t>> by_city;
  // Uniform grid over the extent of every segment's bounding box.
  int64_t grid_minx = 0, grid_miny = 0, cell_w = 1, cell_h = 1;
  int32_t cols = 1, rows = 1;
  // Row by row: the cell of row r and column c is at r * cols + c. A segment is listed in each
  // cell that its bounding box touches.
  std::vector<std::vector<uint32_t>> cells;
  int32_t max_points = 0;
  int error = 0;
  // message serves the general calls and ext_message the geocode requests; EDGEGeocodeEx clears
  // both when it starts.
  char message[VIA_MESSAGE_SIZE] = "";
  char ext_message[VIA_MESSAGE_SIZE] = "";
  EDGE_COMPARE_FUNC compare = nullptr;
  void* compare_data = nullptr;
};

// Candidates of one request, with a single read position. texts runs parallel to segment for an
// address request and to location for an intersection request; the other array stays empty.
struct Result {
  bool intersection = false;
  size_t next = 0;
  std::vector<std::string> texts;  // fixed-size candidate texts
  std::vector<uint32_t> segment;   // segment of each address candidate
  std::vector<EdgeIntPoint> location;  // point of each intersection candidate
};

// A rectangle walk: the hits are collected when it starts, and next moves by one with each segment
// fetched. It holds indexes only, so it must be used with the data handle that started it.
struct Walk {
  std::vector<uint32_t> segments;
  size_t next = 0;
};

// The attribute lets the compiler check the arguments against the format string.
void set_text(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The buffer must hold VIA_MESSAGE_SIZE bytes; longer text, such as one with a long path, is cut
// and still terminated.
void set_text(char* buffer, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, VIA_MESSAGE_SIZE, format, ap);
  va_end(ap);
}

// Cuts the message to the caller's buffer and terminates it; a null buffer or a size below 1 is
// ignored.
void copy_message(char* buffer, int size, const char* message) {
  if (buffer == nullptr || size <= 0) return;
  snprintf(buffer, static_cast<size_t>(size), "%s", message);
}

// Trimmed and upper-cased as the matching engine upper-cases the keys the names are compared with (every letter by
// Unicode's rules), so that a name typed in any case agrees with the data and is answered in one case.
std::string upper_trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  const std::string trimmed = s.substr(b, e - b);
  // Upper-casing can lengthen UTF-8 text, so the output gets three times the input's bytes and
  // room for a terminator; the length the call returns then trims it.
  std::string out(trimmed.size() * 3 + 1, '\0');
  out.resize(static_cast<size_t>(ZOLK_strUpper(trimmed.c_str(), out.data(), static_cast<int>(out.size()))));
  return out;
}

// Parses a whole decimal number with blanks around it allowed. Empty text, trailing characters,
// overflow and values outside lo..hi all give false and leave *out unchanged.
bool parse_long(const std::string& text, long lo, long hi, long* out) {
  std::string t = upper_trim(text);
  if (t.empty()) return false;
  // strtol reports overflow through errno but does not reset it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (errno != 0 || end == t.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a||b" becomes "a", "", "b". The fixed
// field count of a segment line depends on this.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = line.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

// Reads "VIALIB 1 <id>"; false with the reason in why.
bool parse_header(const std::string& line, int32_t* id, std::string* why) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) words.push_back(line.substr(b, i - b));
  }
  long v = 0;
  // Exactly three words are required; the blanks between and around them may vary.
  if (words.size() != 3 || words[0] != "VIALIB") {
    *why = "not a street-network data file (first line must be \"VIALIB 1 <coordinate-system id>\")";
    return false;
  }
  if (words[1] != "1") {
    *why = "unsupported file version " + words[1];
    return false;
  }
  if (!parse_long(words[2], 1, INT32_MAX, &v)) {
    *why = "bad coordinate-system id";
    return false;
  }
  *id = static_cast<int32_t>(v);
  return true;
}

bool set_field(char* dst, size_t width, const std::string& value, const char* name, std::string* why) {
  std::string v = upper_trim(value);
  // Checked after trimming and upper-casing, because that is the text stored. The size is in
  // bytes, so a letter of several bytes uses more of the width.
  if (v.size() > width) {
    *why = std::string(name) + " longer than " + std::to_string(width) + " characters";
    return false;
  }
  // Copies the terminator too; dst has width + 1 bytes, so a text of full width still fits.
  std::memcpy(dst, v.c_str(), v.size() + 1);
  return true;
}

// One segment line into data; false with the reason in why.
bool parse_segment(const std::string& line, Data* d, std::string* why) {
  std::vector<std::string> f = split(line, '|');
  // Field order: id, four range numbers, five name parts, two cities, two ZIPs, state, points.
  if (f.size() != 16) {
    *why = "expected 16 fields separated by '|', found " + std::to_string(f.size());
    return false;
  }
  Segment s{};
  long v = 0;
  if (!parse_long(f[0], 0, INT32_MAX, &v)) {
    *why = "bad feature id";
    return false;
  }
  s.fid = static_cast<int32_t>(v);
  for (int k = 0; k < 4; ++k) {
    // Tested first because parse_long refuses empty text, while an absent range number is allowed
    // and becomes 0.
    if (upper_trim(f[1 + k]).empty()) {
      s.ranges[k] = 0;
    } else if (!parse_long(f[1 + k], 0, INT32_MAX, &v)) {
      *why = "bad address range number in field " + std::to_string(2 + k);
      return false;
    } else {
      s.ranges[k] = static_cast<int32_t>(v);
    }
  }
  if (!set_field(s.pd, VIA_PD_LEN, f[5], "prefix direction", why) ||
      !set_field(s.pt, VIA_PT_LEN, f[6], "prefix type", why) ||
      !set_field(s.sn, VIA_SN_LEN, f[7], "street name", why) ||
      !set_field(s.st, VIA_ST_LEN, f[8], "street type", why) ||
      !set_field(s.sd, VIA_SD_LEN, f[9], "suffix direction", why) ||
      !set_field(s.city[0], VIA_CITY_LEN, f[10], "left city", why) ||
      !set_field(s.city[1], VIA_CITY_LEN, f[11], "right city", why) ||
      !set_field(s.state, VIA_STATE_LEN, f[14], "state", why))
    return false;
  // The name is what requests are matched on, so a segment without one is refused.
  if (s.sn[0] == '\0') {
    *why = "empty street name";
    return false;
  }
  for (int k = 0; k < 2; ++k) {
    // A ZIP may be left out too; the 0 stored for it is later kept out of the ZIP index.
    if (upper_trim(f[12 + k]).empty()) {
      s.zip[k] = 0;
    } else if (!parse_long(f[12 + k], 0, 99999, &v)) {
      *why = "bad ZIP in field " + std::to_string(13 + k);
      return false;
    } else {
      s.zip[k] = static_cast<int32_t>(v);
    }
  }
  std::vector<std::string> pts = split(f[15], ';');
  // Splitting after a closing ';' leaves an empty last piece, so "1 2;3 4;" counts as two points.
  // An empty piece elsewhere is refused as a bad point.
  if (!pts.empty() && upper_trim(pts.back()).empty()) pts.pop_back();
  if (pts.empty() || pts.size() > VIA_MAX_POINTS) {
    *why = "a segment needs 1 to " + std::to_string(VIA_MAX_POINTS) + " points";
    return false;
  }
  s.first_point = static_cast<uint32_t>(d->points.size());
  s.num_points = static_cast<uint32_t>(pts.size());
  // Reversed limits, so the first point sets all four sides. At least one point is sure by now, so
  // the box is always real.
  s.minx = s.miny = INT32_MAX;
  s.maxx = s.maxy = INT32_MIN;
  for (const std::string& p : pts) {
    std::string t = upper_trim(p);
    size_t sp = t.find(' ');
    long x = 0, y = 0;
    // Splits at the first blank; more blanks before y are trimmed by parse_long. The limits are
    // 180 and 90 degrees in millionths, which fit 32 bits.
    if (sp == std::string::npos || !parse_long(t.substr(0, sp), -180000000L, 180000000L, &x) ||
        !parse_long(t.substr(sp + 1), -90000000L, 90000000L, &y)) {
      *why = "bad point \"" + t.substr(0, 40) + "\" (x y in millionths of a degree)";
      return false;
    }
    EdgeIntPoint ip{static_cast<int32_t>(x), static_cast<int32_t>(y)};
    d->points.push_back(ip);
    s.minx = std::min(s.minx, ip.x);
    s.maxx = std::max(s.maxx, ip.x);
    s.miny = std::min(s.miny, ip.y);
    s.maxy = std::max(s.maxy, ip.y);
  }
  d->max_points = std::max<int32_t>(d->max_points, static_cast<int32_t>(s.num_points));
  d->segments.push_back(s);
  return true;
}

// Runs once after the whole file is read. The first pass finds the total extent and fills the ZIP
// and city maps; the second needs that extent to place segments in grid cells. With no segments
// the one-cell defaults stay and cells is empty.
void build_indexes(Data* d) {
  if (d->segments.empty()) return;
  // 64-bit, because the width of the extent is used in sums and products with the grid size.
  int64_t minx = INT64_MAX, miny = INT64_MAX, maxx = INT64_MIN, maxy = INT64_MIN;
  for (uint32_t i = 0; i < d->segments.size(); ++i) {
    const Segment& s = d->segments[i];
    minx = std::min<int64_t>(minx, s.minx);
    miny = std::min<int64_t>(miny, s.miny);
    maxx = std::max<int64_t>(maxx, s.maxx);
    maxy = std::max<int64_t>(maxy, s.maxy);
    for (int k = 0; k < 2; ++k) {
      // A ZIP shared by both sides is entered once: left and right 10001 give one entry, 10001 and
      // 10002 one under each. Without this a search would return the segment twice. The city test
      // below does the same.
      if (s.zip[k] != 0 && (k == 0 || s.zip[1] != s.zip[0])) d->by_zip[s.zip[k]].push_back(i);
      if (s.city[k][0] != '\0' && (k == 0 || std::strcmp(s.city[1], s.city[0]) != 0))
        d->by_city[s.city[k]].push_back(i);
    }
  }
  // About as many cells as segments: 10000 segments give 100 by 100. The cap of 256 per side is
  // reached at 65536 segments.
  int32_t side = static_cast<int32_t>(std::sqrt(static_cast<double>(d->segments.size())));
  side = std::clamp(side, 1, 256);
  d->cols = d->rows = side;
  d->grid_minx = minx;
  d->grid_miny = miny;
  // The + 1 keeps the far edge inside the last cell. With an extent of 1000 and 4 columns the
  // width is 251, and 1000 / 251 is 3, the last column; a width of 250 would give column 4.
  d->cell_w = std::max<int64_t>(1, (maxx - minx) / side + 1);
  d->cell_h = std::max<int64_t>(1, (maxy - miny) / side + 1);
  d->cells.assign(static_cast<size_t>(side) * side, {});
  for (uint32_t i = 0; i < d->segments.size(); ++i) {
    const Segment& s = d->segments[i];
    // Cells are found from the box, not the line itself, so a diagonal segment is also listed in
    // cells it never crosses.
    int64_t c0 = (s.minx - minx) / d->cell_w, c1 = (s.maxx - minx) / d->cell_w;
    int64_t r0 = (s.miny - miny) / d->cell_h, r1 = (s.maxy - miny) / d->cell_h;
    for (int64_t r = r0; r <= r1; ++r)
      for (int64_t c = c0; c <= c1; ++c) d->cells[static_cast<size_t>(r * side + c)].push_back(i);
  }
}

bool read_header(const char* path, int32_t* id, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::string line;
  if (!std::getline(in, line)) {
    *why = "empty file";
    return false;
  }
  // The file is opened in binary mode, so lines ending in CR LF still carry the CR.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return parse_header(line, id, why);
}

// The text field of a request at offset, at most width - 1 characters, upper-cased and trimmed.
std::string request_text(const EdgeGeocodeRequest* r, int offset, int width) {
  const char* p = reinterpret_cast<const char*>(r->bytes + offset);
  // Reads at most width - 1 bytes, so a field without a terminator cannot run into the next one.
  size_t n = strnlen(p, static_cast<size_t>(width - 1));
  return upper_trim(std::string(p, n));
}

// Holds the five parts of a street's name as strings.
struct StreetSpec {
  std::string pd, pt, sn, st, sd;
};

// The caller's function returns 0 for a match. Without one, plain equality is enough to ignore
// case, since both names went through upper_trim.
bool same_name(Data* d, const std::string& wanted, const char* have) {
  if (d->compare != nullptr) return d->compare(wanted.c_str(), have, d->compare_data) == 0;
  return wanted == have;
}

// Segments of the request's ZIP or city (and state when the request has one) whose street name agrees.
std::vector<uint32_t> find_street(Data* d, bool by_zip, int32_t zip, const std::string& city, const std::string& state,
                                  const std::string& name) {
  std::vector<uint32_t> out;
  const std::vector<uint32_t>* pool = nullptr;
  if (by_zip) {
    auto it = d->by_zip.find(zip);
    if (it != d->by_zip.end()) pool = &it->second;
  } else {
    auto it = d->by_city.find(city);
    if (it != d->by_city.end()) pool = &it->second;
  }
  // An unknown ZIP or city and an empty name both give an empty result, not an error.
  if (pool == nullptr || name.empty()) return out;
  // One comparison per distinct street name of the pool.
  std::unordered_map<std::string, bool> agreed;
  for (uint32_t i : *pool) {
    const Segment& s = d->segments[i];
    // The state excludes a segment only when both the request and the segment carry one.
    if (!state.empty() && s.state[0] != '\0' && state != s.state) continue;
    auto it = agreed.find(s.sn);
    bool ok;
    if (it == agreed.end()) {
      // The answer is reused for later segments of the same name within this call, so the
      // comparison function should depend on nothing but the two names.
      ok = same_name(d, name, s.sn);
      agreed.emplace(s.sn, ok);
    } else {
      ok = it->second;
    }
    if (ok) out.push_back(i);
  }
  return out;
}

// Builds the fixed-width text. The columns add up to 200: four numbers of 12, name parts 4, 8, 32,
// 8 and 4, two cities of 28, two ZIPs of 5 digits and 7 blanks, state 4 and id 12. This puts the
// ZIPs at 160 and 172 and the id at 188, as the EDGE_ADDR_CAND offsets say.
std::string address_text(const Segment& s) {
  char text[EDGE_ADDR_CAND_SIZE + 64];
  std::memset(text, 0, sizeof text);
  snprintf(text, sizeof text, VIA_ADDRESS_CANDIDATE_FORMAT, static_cast<long>(s.ranges[0]),
           static_cast<long>(s.ranges[1]), static_cast<long>(s.ranges[2]), static_cast<long>(s.ranges[3]), s.pd, s.pt,
           s.sn, s.st, s.sd, s.city[0], s.city[1], static_cast<long>(s.zip[0]), static_cast<long>(s.zip[1]), s.state,
           static_cast<long>(s.fid));
  // The explicit length keeps the trailing zero bytes; without it the string would end at
  // character 200.
  return std::string(text, EDGE_ADDR_CAND_SIZE);
}

// Fills with blanks and writes no terminator, so adjoining fields form one unbroken text. A longer
// value is cut to the width.
void put_padded(char* dst, int width, const char* value) {
  std::memset(dst, ' ', static_cast<size_t>(width));
  size_t n = std::min(std::strlen(value), static_cast<size_t>(width));
  std::memcpy(dst, value, n);
}

// Writes exactly 56 bytes (4 + 8 + 32 + 8 + 4), which is why the second street's block starts at
// 56.
void put_street_block(char* dst, const Segment& s) {
  put_padded(dst, 4, s.pd);
  put_padded(dst + 4, 8, s.pt);
  put_padded(dst + 12, 32, s.sn);
  put_padded(dst + 44, 8, s.st);
  put_padded(dst + 52, 4, s.sd);
}

// Starts from 332 zero bytes and fills in the fields, so the gap after the state and the tail stay
// zero. City, ZIP, state and feature id all come from the first street's segment.
std::string intersection_text(const Segment& a, const Segment& b, bool at_end) {
  std::string t(EDGE_INT_CAND_SIZE, '\0');
  char* p = t.data();
  put_street_block(p, a);
  put_street_block(p + EDGE_INT_CAND_STREET2, b);
  // Falls back to the right side when the left has no city; the ZIP below does the same on its
  // own. zone_agreement must choose in the same way, as it scores what this text shows.
  put_padded(p + EDGE_INT_CAND_CITY, 28, a.city[0][0] != '\0' ? a.city[0] : a.city[1]);
  char num[32];
  snprintf(num, sizeof num, "%-12ld", static_cast<long>(a.fid));
  std::memcpy(p + EDGE_INT_CAND_FID, num, 12);
  snprintf(num, sizeof num, "%05ld       ", static_cast<long>(a.zip[0] != 0 ? a.zip[0] : a.zip[1]));
  std::memcpy(p + EDGE_INT_CAND_ZIP, num, 12);
  put_padded(p + EDGE_INT_CAND_STATE, 4, a.state);
  p[EDGE_INT_CAND_AT_END] = at_end ? '1' : '0';
  return t;
}

// Compares all five parts, so E 8TH ST and E 8TH AVE are different streets.
bool same_street(const Segment& a, const Segment& b) {
  return std::strcmp(a.sn, b.sn) == 0 && std::strcmp(a.pd, b.pd) == 0 && std::strcmp(a.pt, b.pt) == 0 &&
         std::strcmp(a.st, b.st) == 0 && std::strcmp(a.sd, b.sd) == 0;
}

// A junction point with the full names of its two streets, in order.
std::string junction_key(const EdgeIntPoint& p, const Segment& a, const Segment& b) {
  // Parts are joined by '|', which cannot occur in a field split at '|', so different names never
  // give the same key. MAIN ST and OAK AVE at (5, 7) give "5,7|||MAIN|ST||||OAK|AVE|". Swapping
  // the streets gives another key.
  std::string key = std::to_string(p.x) + "," + std::to_string(p.y);
  for (const Segment* s : {&a, &b})
    for (const char* part : {s->pd, s->pt, s->sn, s->st, s->sd}) (key += '|') += part;
  return key;
}

// How many of the request's city and ZIP a junction's zone (its first street's segment: the city and ZIP its text
// carries) holds.
int zone_agreement(const Segment& a, const std::string& city, int32_t zip) {
  const char* held = a.city[0][0] != '\0' ? a.city[0] : a.city[1];
  const int32_t held_zip = a.zip[0] != 0 ? a.zip[0] : a.zip[1];
  // Gives 0 to 2. A city search passes zip 0, so there only the city can count.
  return (!city.empty() && strcasecmp(held, city.c_str()) == 0 ? 1 : 0) + (zip > 0 && held_zip == zip ? 1 : 0);
}

bool bad_data(void* data) { return data == nullptr; }

// Returns the indexes of segments whose boxes meet the rectangle, in file order. The grid narrows
// the choice and the exact box test decides.
std::vector<uint32_t> segments_in_rect(Data* d, const EdgeRect* rect) {
  std::vector<uint32_t> out;
  if (d->segments.empty() || rect == nullptr) return out;
  // Taking the smaller and larger value of each pair accepts a rectangle given with its sides
  // swapped.
  double left = std::min(rect->left, rect->right), right = std::max(rect->left, rect->right);
  double bottom = std::min(rect->top, rect->bottom), top = std::max(rect->top, rect->bottom);
  auto cell_of = [](double v, int64_t origin, int64_t size, int32_t n) {
    double c = std::floor((v - static_cast<double>(origin)) / static_cast<double>(size));
    // Limited to the grid while still a double, because converting an out-of-range double to int32
    // is undefined. A rectangle beyond the grid lands on edge cells, and the box test below drops
    // what it does not touch.
    return static_cast<int32_t>(std::clamp(c, 0.0, static_cast<double>(n - 1)));
  };
  int32_t c0 = cell_of(left, d->grid_minx, d->cell_w, d->cols), c1 = cell_of(right, d->grid_minx, d->cell_w, d->cols);
  int32_t r0 = cell_of(bottom, d->grid_miny, d->cell_h, d->rows), r1 = cell_of(top, d->grid_miny, d->cell_h, d->rows);
  for (int32_t r = r0; r <= r1; ++r)
    for (int32_t c = c0; c <= c1; ++c)
      for (uint32_t i : d->cells[static_cast<size_t>(r) * d->cols + c]) out.push_back(i);
  // A segment spanning several cells is collected once for each of them. Sorting brings the copies
  // together for unique and also restores file order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::vector<uint32_t> hit;
  for (uint32_t i : out) {
    const Segment& s = d->segments[i];
    // The comparisons include equality, so a box that only touches the rectangle's edge counts.
    if (s.maxx >= left && s.minx <= right && s.maxy >= bottom && s.miny <= top) hit.push_back(i);
  }
  return hit;
}

template <class F>
int guarded(Data* d, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (d != nullptr) {
      d->error = VIA_ERR_MEMORY;
      set_text(d->message, "out of memory");
    }
    return -1;
  }
}

}  // namespace

extern "C" {

int EDGELibInit(void** instance) {
  if (instance == nullptr) return VIA_ERR_HANDLE;
  *instance = new (std::nothrow) Instance{};
  return *instance == nullptr ? VIA_ERR_MEMORY : 0;
}

// A null *instance is accepted, as delete ignores it, and clearing the handle makes a second call
// harmless.
int EDGELibFree(void** instance) {
  if (instance == nullptr) return VIA_ERR_HANDLE;
  delete static_cast<Instance*>(*instance);
  *instance = nullptr;
  return 0;
}

int EDGELibGetErrorMessage(void* instance, char* buffer, int size) {
  if (instance == nullptr) {
    copy_message(buffer, size, "invalid street-network library handle");
    return VIA_ERR_HANDLE;
  }
  copy_message(buffer, size, static_cast<Instance*>(instance)->message);
  return 0;
}

// Reads only the first line, so the segments are not checked here. *id is written only on success,
// and success also clears the instance's message.
int EDGEGetCoordsysIDByFilename(void* instance, const char* path, int32_t* id) {
  if (instance == nullptr || path == nullptr || id == nullptr) return VIA_ERR_HANDLE;
  auto* inst = static_cast<Instance*>(instance);
  try {
    std::string why;
    if (!read_header(path, id, &why)) {
      set_text(inst->message, "%s: %s", path, why.c_str());
      return VIA_ERR_FILE;
    }
  } catch (const std::bad_alloc&) {
    set_text(inst->message, "out of memory");
    return VIA_ERR_MEMORY;
  }
  inst->message[0] = '\0';
  return 0;
}

int EDGEInit(void* instance, void** data, const char* path) {
  // Cleared before the other checks, so a failure leaves the caller with null and not an old
  // handle.
  if (data != nullptr) *data = nullptr;
  if (instance == nullptr || data == nullptr || path == nullptr) return VIA_ERR_HANDLE;
  auto* inst = static_cast<Instance*>(instance);
  // Stays private to this function until the load has succeeded; each failure path deletes it.
  Data* d = new (std::nothrow) Data();
  if (d == nullptr) {
    set_text(inst->message, "out of memory");
    return VIA_ERR_MEMORY;
  }
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      set_text(inst->message, "%s: cannot open: %s", path, std::strerror(errno));
      delete d;
      return VIA_ERR_FILE;
    }
    std::string line, why;
    long number = 0;
    bool ok = true;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (number == 1) {
        ok = parse_header(line, &d->coordsys, &why);
      } else {
        // Blank and '#' lines are skipped only after the header; the first line must be the header
        // itself. They still count in number, so the message names the true line of the file.
        if (line.empty() || line[0] == '#') continue;
        ok = parse_segment(line, d, &why);
      }
      if (!ok) break;
    }
    if (ok && number == 0) {
      ok = false;
      why = "empty file";
      number = 1;
    }
    // getline stops alike at the end of the file and on a failed read; bad() tells a read error
    // apart, so a partly read file is not accepted.
    if (ok && in.bad()) {
      ok = false;
      why = "read error";
    }
    if (!ok) {
      set_text(inst->message, "%s line %ld: %s", path, number, why.c_str());
      delete d;
      return VIA_ERR_FILE;
    }
    build_indexes(d);
  } catch (const std::bad_alloc&) {
    set_text(inst->message, "%s: out of memory", path);
    delete d;
    return VIA_ERR_MEMORY;
  }
  inst->message[0] = '\0';
  *data = d;
  return 0;
}

int EDGEClose(void** data) {
  if (data == nullptr) return VIA_ERR_HANDLE;
  // Ends the life of point arrays handed out by the shape calls, which point into this object.
  delete static_cast<Data*>(*data);
  *data = nullptr;
  return 0;
}

int EDGEGetError(void* data) { return bad_data(data) ? VIA_ERR_HANDLE : static_cast<Data*>(data)->error; }

int EDGEGetErrorMessage(void* data, char* buffer, int size) {
  if (bad_data(data)) {
    copy_message(buffer, size, "invalid street-network data handle");
    return VIA_ERR_HANDLE;
  }
  copy_message(buffer, size, static_cast<Data*>(data)->message);
  return 0;
}

int EDGEGetExtendedErrorMessage(void* data, char* buffer, int size) {
  if (bad_data(data)) {
    copy_message(buffer, size, "invalid street-network data handle");
    return VIA_ERR_HANDLE;
  }
  copy_message(buffer, size, static_cast<Data*>(data)->ext_message);
  return 0;
}

// A null fn brings back the default comparison. fn_data is kept as a bare pointer, so it must stay
// valid for as long as requests use it.
int EDGESetGeocodeComparisonFunc(void* data, EDGE_COMPARE_FUNC fn, void* fn_data) {
  if (bad_data(data)) return VIA_ERR_HANDLE;
  auto* d = static_cast<Data*>(data);
  d->compare = fn;
  d->compare_data = fn_data;
  return 0;
}

int EDGEGetMaxPointsPerShape(void* data) { return bad_data(data) ? 0 : static_cast<Data*>(data)->max_points; }

// Checks the request, picks the segments by ZIP or city and street name, builds all candidate
// texts at once and hands them over as a Result. The caller reads it with the candidate calls and
// releases it with EDGEGeocodeExClose. Refusals and empty searches return 0 with the error code
// and ext_message set.
int EDGEGeocodeEx(void* data, const EdgeGeocodeRequest* request, void** result) {
  if (result != nullptr) *result = nullptr;
  if (bad_data(data)) return 0;
  auto* d = static_cast<Data*>(data);
  return guarded(d, [&]() -> int {
    d->error = 0;
    d->message[0] = d->ext_message[0] = '\0';
    if (request == nullptr || result == nullptr) {
      d->error = VIA_ERR_REQUEST;
      set_text(d->ext_message, "missing request or result argument");
      return 0;
    }
    int32_t kind = 0;
    // Copied out because the request is a plain byte array with no promise of int32 alignment.
    std::memcpy(&kind, request->bytes + EDGE_REQ_KIND, sizeof kind);
    // The valid kinds are the consecutive values 1 to 4, so a range check is enough, and
    // VIA_SEARCH_NONE is refused.
    if (kind < VIA_SEARCH_CITY || kind > VIA_SEARCH_INTSEC_ZIP) {
      d->error = VIA_ERR_REQUEST;
      set_text(d->ext_message, "unknown search kind %d", kind);
      return 0;
    }
    bool by_zip = kind == VIA_SEARCH_ZIP || kind == VIA_SEARCH_INTSEC_ZIP;
    bool intersection = kind >= VIA_SEARCH_INTSEC_CITY;
    int32_t zip = 0;
    std::string city = request_text(request, EDGE_REQ_CT, 28), state = request_text(request, EDGE_REQ_SA, 24);
    if (by_zip) {
      std::string z = request_text(request, EDGE_REQ_ZP, 12);
      // Only the first five characters are used below, so 12345-6789 searches for 12345.
      if (z.size() < 5) {
        d->error = VIA_ERR_REQUEST;
        set_text(d->ext_message, "a ZIP search needs a 5-digit ZIP");
        return 0;
      }
      // A ZIP that is not five digits names no segment.
      zip = std::all_of(z.begin(), z.begin() + 5, [](char c) { return std::isdigit(c) != 0; })
                ? std::atoi(z.substr(0, 5).c_str())
                : -1;
    } else if (city.empty()) {
      d->error = VIA_ERR_REQUEST;
      set_text(d->ext_message, "a city search needs a city");
      return 0;
    }
    auto* r = new Result();
    r->intersection = intersection;
    if (!intersection) {
      // Only the street name selects here; direction and type are not compared, so MAIN ST and
      // MAIN AVE both become candidates for MAIN.
      for (uint32_t i : find_street(d, by_zip, zip, city, state, request_text(request, EDGE_REQ_SN, 32))) {
        r->texts.push_back(address_text(d->segments[i]));
        r->segment.push_back(i);
      }
    } else {
      std::vector<uint32_t> a = find_street(d, by_zip, zip, city, state, request_text(request, EDGE_REQ_SN, 32));
      std::vector<uint32_t> b = find_street(d, by_zip, zip, city, state, request_text(request, EDGE_REQ_SN2, 32));
      // One candidate per junction point and pair of street names: near spellings may let both streets of the
      // request match both streets of a junction (26TH and 6TH), and each reading is left to the match rules. Where
      // the first street's segments carry another city or ZIP on either side (a border), the junction takes the
      // zone of the one that agrees most with the request's.
      std::map<std::string, std::pair<size_t, int>> seen;  // junction key: its text's index, its agreement
      for (uint32_t ia : a) {
        const Segment& sa = d->segments[ia];
        for (uint32_t ib : b) {
          const Segment& sb = d->segments[ib];
          // Blocks of one street meet each other; streets of one name but another type or direction (E 8TH ST,
          // N 8TH AVE) cross.
          if (ia == ib || same_street(sa, sb)) continue;
          // A cheap test that spares most pairs the vertex loops. Segments sharing a vertex have
          // boxes that at least touch, so none is lost.
          if (sa.maxx < sb.minx || sb.maxx < sa.minx || sa.maxy < sb.miny || sb.maxy < sa.miny) continue;
          // A shared vertex; flagged when it ends both segments.
          for (uint32_t pa = 0; pa < sa.num_points; ++pa) {
            const EdgeIntPoint& p = d->points[sa.first_point + pa];
            for (uint32_t pb = 0; pb < sb.num_points; ++pb) {
              const EdgeIntPoint& q = d->points[sb.first_point + pb];
              if (p.x != q.x || p.y != q.y) continue;
              // For a segment of five points the ends are indexes 0 and 4; a shared vertex in the
              // middle of either segment gives false.
              bool at_end = (pa == 0 || pa + 1 == sa.num_points) && (pb == 0 || pb + 1 == sb.num_points);
              const int agree = zone_agreement(sa, city, zip);
              // texts.size() is the index the new text will get. try_emplace leaves an existing
              // entry alone and reports it through added.
              auto [at, added] = seen.try_emplace(junction_key(p, sa, sb), r->texts.size(), agree);
              if (!added) {
                // Replaced in place and only by a strictly better zone, so on a tie the first in
                // file order stays. location needs no change, because the key contains the point.
                if (agree > at->second.second) {
                  r->texts[at->second.first] = intersection_text(sa, sb, at_end);
                  at->second.second = agree;
                }
                continue;
              }
              r->texts.push_back(intersection_text(sa, sb, at_end));
              r->location.push_back(p);
            }
          }
        }
      }
    }
    if (r->texts.empty()) {
      delete r;
      // Not a bad request: the search was valid but matched nothing, and the caller gets no result
      // to release.
      d->error = VIA_ERR_NOT_FOUND;
      set_text(d->ext_message, "no street of that name found");
      return 0;
    }
    *result = r;
    return 1;
  });
}

// Shared by both candidate calls. Asking for the wrong kind gives VIA_ERR_NOT_FOUND without moving
// the read position. The returned text is the result's own buffer and lasts until the result is
// closed.
static int next_candidate(void* data, void* result, char** text, bool intersection) {
  if (text != nullptr) *text = nullptr;
  if (bad_data(data) || result == nullptr || text == nullptr) return VIA_ERR_HANDLE;
  auto* r = static_cast<Result*>(result);
  if (r->intersection != intersection || r->next >= r->texts.size()) return VIA_ERR_NOT_FOUND;
  *text = r->texts[r->next++].data();
  return 0;
}

int EDGEGeocodeExGetCandidate(void* data, void* result, char** text) {
  return next_candidate(data, result, text, false);
}

int EDGEGeocodeExGetIntersectionCandidate(void* data, void* result, char** text) {
  return next_candidate(data, result, text, true);
}

// The index of text among the result's candidates: the result's own buffer, else the first with the same bytes.
static long candidate_index(Result* r, const char* text) {
  // Addresses are compared first, because two candidates may have equal texts and only the pointer
  // tells which one was meant.
  for (size_t i = 0; i < r->texts.size(); ++i)
    if (r->texts[i].data() == text) return static_cast<long>(i);
  // The texts up to their first NUL (an intersection text's zero bytes begin after its state).
  size_t n = r->intersection ? static_cast<size_t>(EDGE_INT_CAND_STATE + 4) : static_cast<size_t>(EDGE_ADDR_CAND_SIZE);
  for (size_t i = 0; i < r->texts.size(); ++i)
    if (std::strncmp(r->texts[i].data(), text, n) == 0) return static_cast<long>(i);
  return -1;
}

int EDGEGeocodeExGetShape(void* data, void* result, const char* text, EdgeShapePoints* points) {
  if (bad_data(data) || result == nullptr || text == nullptr || points == nullptr) return VIA_ERR_HANDLE;
  auto* d = static_cast<Data*>(data);
  auto* r = static_cast<Result*>(result);
  // An intersection result has no entries in segment, so it is turned away before the lookup.
  long i = r->intersection ? -1 : candidate_index(r, text);
  if (i < 0) {
    d->error = VIA_ERR_REQUEST;
    set_text(d->message, "not an address candidate of this result");
    return VIA_ERR_REQUEST;
  }
  const Segment& s = d->segments[r->segment[static_cast<size_t>(i)]];
  points->count = static_cast<int32_t>(s.num_points);
  // Points into the data handle's array without a copy, so it stays valid after the result is
  // closed, until EDGEClose.
  points->points = &d->points[s.first_point];
  return 0;
}

int EDGEGeocodeExGetIntersectionCandidateLocation(void* data, void* result, const char* text, EdgeIntPoint* point) {
  if (bad_data(data) || result == nullptr || text == nullptr || point == nullptr) return VIA_ERR_HANDLE;
  auto* d = static_cast<Data*>(data);
  auto* r = static_cast<Result*>(result);
  // The mirror of the check in EDGEGeocodeExGetShape: only intersection results have entries in
  // location.
  long i = r->intersection ? candidate_index(r, text) : -1;
  if (i < 0) {
    d->error = VIA_ERR_REQUEST;
    set_text(d->message, "not an intersection candidate of this result");
    return VIA_ERR_REQUEST;
  }
  *point = r->location[static_cast<size_t>(i)];
  return 0;
}

int EDGEGeocodeExClose(void* data, void** result) {
  (void)data;
  if (result == nullptr) return VIA_ERR_HANDLE;
  // Needs nothing from the data handle, as a result owns its texts and otherwise holds only
  // indexes and points.
  delete static_cast<Result*>(*result);
  *result = nullptr;
  return 0;
}

int EDGESelectByLocation(void* data, const EdgeRect* rect, int32_t* ids, int32_t capacity, int32_t* count) {
  if (bad_data(data) || rect == nullptr || count == nullptr) return VIA_ERR_HANDLE;
  auto* d = static_cast<Data*>(data);
  return guarded(d, [&]() -> int {
    std::vector<uint32_t> hit = segments_in_rect(d, rect);
    *count = static_cast<int32_t>(hit.size());
    // With null ids or capacity 0 the call only counts, so a caller can ask for *count first and
    // then supply an array of that size. If 10 segments match and capacity is 4, four ids are
    // written and *count is 10.
    for (int32_t k = 0; ids != nullptr && k < capacity && k < *count; ++k) ids[k] = d->segments[hit[k]].fid;
    return 0;
  }) == 0
             ? 0
             : VIA_ERR_MEMORY;
}

// Serves both the shape and the chain requests. The two collect hits in the same way, so equal
// rectangles give the same segments in the same order, and the two walks can be read side by side.
static int walk_start(void* data, void** request, const EdgeRect* rect) {
  if (request != nullptr) *request = nullptr;
  if (bad_data(data) || request == nullptr || rect == nullptr) return VIA_ERR_HANDLE;
  auto* d = static_cast<Data*>(data);
  d->error = 0;
  d->message[0] = '\0';
  int rc = guarded(d, [&]() -> int {
    auto* w = new Walk();
    w->segments = segments_in_rect(d, rect);
    *request = w;
    return 0;
  });
  return rc == 0 ? 0 : VIA_ERR_MEMORY;
}

static int walk_stop(void** request) {
  if (request == nullptr) return VIA_ERR_HANDLE;
  delete static_cast<Walk*>(*request);
  *request = nullptr;
  return 0;
}

int EDGEShapeReqStart(void* data, void** request, const EdgeRect* rect) { return walk_start(data, request, rect); }

int EDGEShapeReqGetSegment(void* data, void* request, EdgeIntPoint** points, int32_t* count) {
  // Cleared first, so a bad handle and the end of the walk both leave a count of 0.
  if (count != nullptr) *count = 0;
  if (points != nullptr) *points = nullptr;
  if (bad_data(data) || request == nullptr || points == nullptr || count == nullptr) return VIA_ERR_HANDLE;
  auto* d = static_cast<Data*>(data);
  auto* w = static_cast<Walk*>(request);
  // The end returns 0 with *count still 0. This cannot be mistaken for a segment, since each has
  // at least one point.
  if (w->next >= w->segments.size()) return 0;
  const Segment& s = d->segments[w->segments[w->next++]];
  *points = &d->points[s.first_point];
  *count = static_cast<int32_t>(s.num_points);
  return 0;
}

int EDGEShapeReqStop(void* data, void** request) {
  (void)data;
  return walk_stop(request);
}

int EDGEChainReqStart(void* data, void** request, const EdgeRect* rect) { return walk_start(data, request, rect); }

int EDGEChainReqGetSegment(void* data, void* request, EDGEStreetChain* chain) {
  if (bad_data(data) || request == nullptr || chain == nullptr) return VIA_ERR_HANDLE;
  auto* d = static_cast<Data*>(data);
  auto* w = static_cast<Walk*>(request);
  // Unlike the shape walk, the end is told by the return value, and the record is left untouched.
  if (w->next >= w->segments.size()) return VIA_ERR_NOT_FOUND;
  const Segment& s = d->segments[w->segments[w->next++]];
  // Clears the gaps between the fields, so nothing from an earlier record remains in them.
  std::memset(chain->bytes, 0, sizeof chain->bytes);
  unsigned char* b = chain->bytes;
  // memcpy because the record is a byte array; the numbers are stored in the machine's own byte
  // order.
  std::memcpy(b + EDGE_CHAIN_FID, &s.fid, 4);
  std::memcpy(b + EDGE_CHAIN_RANGES, s.ranges, 16);
  std::memcpy(b + EDGE_CHAIN_PD, s.pd, sizeof s.pd);
  std::memcpy(b + EDGE_CHAIN_PT, s.pt, sizeof s.pt);
  std::memcpy(b + EDGE_CHAIN_SN, s.sn, sizeof s.sn);
  std::memcpy(b + EDGE_CHAIN_ST, s.st, sizeof s.st);
  std::memcpy(b + EDGE_CHAIN_SD, s.sd, sizeof s.sd);
  std::memcpy(b + EDGE_CHAIN_CITY1, s.city[0], sizeof s.city[0]);
  std::memcpy(b + EDGE_CHAIN_CITY2, s.city[1], sizeof s.city[1]);
  std::memcpy(b + EDGE_CHAIN_ZIP1, &s.zip[0], 4);
  std::memcpy(b + EDGE_CHAIN_ZIP2, &s.zip[1], 4);
  std::memcpy(b + EDGE_CHAIN_STATE, s.state, sizeof s.state);
  return 0;
}

int EDGEChainReqStop(void* data, void** request) {
  (void)data;
  return walk_stop(request);
}

int VIA_write_header(FILE* file, int32_t coordsys_id) {
  // Ids start at 1, the lowest that parse_header accepts.
  if (file == nullptr || coordsys_id <= 0) return VIA_ERR_REQUEST;
  return fprintf(file, "VIALIB 1 %d\n", coordsys_id) < 0 ? VIA_ERR_FILE : 0;
}

// Checks the whole segment before writing anything, so a refused one leaves the file unchanged.
// Then it writes the 16 fields in the order parse_segment reads them.
int VIA_write_segment(FILE* file, const ViaSegment* s, char* error) {
  char dummy[VIA_MESSAGE_SIZE];
  if (error == nullptr) error = dummy;
  error[0] = '\0';
  if (file == nullptr || s == nullptr) {
    set_text(error, "missing file or segment");
    return VIA_ERR_REQUEST;
  }
  struct Text {
    const char* value;
    size_t width;
    const char* name;
  } texts[] = {{s->pd, VIA_PD_LEN, "prefix direction"}, {s->pt, VIA_PT_LEN, "prefix type"},
               {s->sn, VIA_SN_LEN, "street name"},      {s->st, VIA_ST_LEN, "street type"},
               {s->sd, VIA_SD_LEN, "suffix direction"}, {s->city_left, VIA_CITY_LEN, "left city"},
               {s->city_right, VIA_CITY_LEN, "right city"}, {s->state, VIA_STATE_LEN, "state"}};
  for (const Text& t : texts) {
    // A null text counts as empty; only the street name is required.
    const char* v = t.value != nullptr ? t.value : "";
    if (std::strlen(v) > t.width) {
      set_text(error, "%s \"%.40s\" longer than %zu characters", t.name, v, t.width);
      return VIA_ERR_REQUEST;
    }
    // Either character would break the format: '|' would shift the fields that follow and a line
    // break would split the segment into two lines.
    if (std::strpbrk(v, "|\r\n") != nullptr) {
      set_text(error, "%s holds '|' or a line break", t.name);
      return VIA_ERR_REQUEST;
    }
  }
  if (s->sn == nullptr || s->sn[0] == '\0') {
    set_text(error, "empty street name");
    return VIA_ERR_REQUEST;
  }
  if (s->feature_id < 0 || s->feature_id > INT32_MAX) {
    set_text(error, "feature id %lld outside 0..2147483647", static_cast<long long>(s->feature_id));
    return VIA_ERR_REQUEST;
  }
  int32_t ranges[4] = {s->left_low, s->left_high, s->right_low, s->right_high};
  // An absent range number is passed as 0, which reads back the same as an empty field.
  for (int32_t r : ranges)
    if (r < 0) {
      set_text(error, "negative address range number");
      return VIA_ERR_REQUEST;
    }
  if (s->zip_left < 0 || s->zip_left > 99999 || s->zip_right < 0 || s->zip_right > 99999) {
    set_text(error, "ZIP outside 0..99999");
    return VIA_ERR_REQUEST;
  }
  if (s->num_points < 1 || s->num_points > VIA_MAX_POINTS || s->points == nullptr) {
    set_text(error, "a segment needs 1 to %d points", VIA_MAX_POINTS);
    return VIA_ERR_REQUEST;
  }
  // The same limits as parse_segment applies, so the point will be accepted when the file is
  // loaded.
  for (int32_t i = 0; i < s->num_points; ++i) {
    if (s->points[i].x < -180000000 || s->points[i].x > 180000000 || s->points[i].y < -90000000 ||
        s->points[i].y > 90000000) {
      set_text(error, "point %d outside the range of degrees", i);
      return VIA_ERR_REQUEST;
    }
  }
  auto nz = [](const char* v) { return v != nullptr ? v : ""; };
  int rc = fprintf(file, "%lld|%d|%d|%d|%d|%s|%s|%s|%s|%s|%s|%s|%d|%d|%s|", static_cast<long long>(s->feature_id),
                   s->left_low, s->left_high, s->right_low, s->right_high, nz(s->pd), nz(s->pt), s->sn, nz(s->st),
                   nz(s->sd), nz(s->city_left), nz(s->city_right), s->zip_left, s->zip_right, nz(s->state));
  // rc carries the first failure, which ends the loop and also skips the line end. The ';' goes
  // before each point but the first, so none is left at the end.
  for (int32_t i = 0; rc >= 0 && i < s->num_points; ++i)
    rc = fprintf(file, "%s%d %d", i == 0 ? "" : ";", s->points[i].x, s->points[i].y);
  if (rc >= 0) rc = fputc('\n', file) == EOF ? -1 : 0;
  if (rc < 0) {
    set_text(error, "write failed: %s", std::strerror(errno));
    return VIA_ERR_FILE;
  }
  return 0;
}

}  // extern "C"
