// geocoder_text.cpp: candidate buffers turned back into address text: "Match_addr", the default text of one input
// field with its interpolated house number, and the reverse address templates ("%field%", "{field}", prefixes and
// suffixes between backslashes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "locator/geocoder.h"
#include "locator/geometry.h"

namespace {

// Any nonzero intersection selects Matchers[1], zero the address Matcher. The list can be null, so
// callers test it before they loop.
List* fields_of(ZOLKGeocoder* g, int intersection) { return g->Matchers[intersection ? 1 : 0]->MFields; }

MField* field_at(List* list, int i) { return static_cast<MField*>(ListGet(list, i)); }

// Appends text (trimmed) to out of size bytes, after one space when out has text; characters while there is room.
void append_part(char* out, int size, const char* text) {
  std::string t(text);
  size_t b = t.find_first_not_of(" \t\r\n");
  // Blank text returns before out is touched, so an empty field leaves no stray separator behind.
  if (b == std::string::npos) return;
  size_t e = t.find_last_not_of(" \t\r\n");
  t = t.substr(b, e - b + 1);
  size_t len = std::strlen(out);
  if (len > 0) t = " " + t;
  for (char ch : t) {
    // One byte stays reserved for the terminator: with size 6 and "12" in out, appending "Main"
    // gives "12 Ma". Size must be at least 1, because the terminator is written even when no
    // character fits.
    if (len + 1 >= static_cast<size_t>(size)) break;
    out[len++] = ch;
  }
  out[len] = '\0';
}

}  // namespace

// Cuts one field out of the fixed-layout candidate record, where it need not be NUL-terminated.
// The caller provides Size + 1 bytes in out; a negative Size reads as an empty field.
void get_candidate_field(const MField* field, const char* candidate, char* out) {
  int n = field->Size > 0 ? field->Size : 0;
  std::memcpy(out, candidate + field->Offset, static_cast<size_t>(n));
  out[n] = '\0';
  // NUL-bounded inside the field, then trimmed.
  out[strnlen(out, static_cast<size_t>(n))] = '\0';
  char* start = out;
  while (*start == ' ') ++start;
  size_t len = std::strlen(start);
  while (len > 0 && (start[len - 1] == ' ' || start[len - 1] == '\t')) --len;
  // Source and destination overlap when leading blanks were skipped, which rules out memcpy.
  std::memmove(out, start, len);
  out[len] = '\0';
}

// Computes a house number from the two range ends of one group and writes it to out, which needs
// 32 bytes. The ends are taken in list order as from and to. Returns 0 with empty text, leaving
// out_position untouched, when both ends are blank; returns -1 unless exactly two fields of equal
// parity fit the group and side.
int _ZOLKGeocoder_interpolate_group(ZOLKGeocoder* g, int intersection, const char* candidate, double position,
                                    int side, int group, char* out, double* out_position) {
  out[0] = '\0';
  List* list = fields_of(g, intersection);
  const MField* sel[2] = {nullptr, nullptr};
  int found = 0;
  for (int i = 0; list != nullptr && i < ListGetCount(list); ++i) {
    const MField* f = field_at(list, i);
    if (f->IsExtra || static_cast<int>(f->InterpolateGroup) != group) continue;
    // InterpolateSide 0 fits either side. With side 0 only such fields remain, since a field tied
    // to side 1 or 2 never equals 0.
    if (f->InterpolateSide != 0 && static_cast<int>(f->InterpolateSide) != side) continue;
    if (found == 2) return LE_FAIL(-1, "two fields of the interpolation group");
    sel[found++] = f;
  }
  if (found != 2 || sel[0]->InterpolateParity != sel[1]->InterpolateParity)
    return LE_FAIL(-1, "two fields of the interpolation group with one parity");
  std::string a(static_cast<size_t>(sel[0]->Size) + 1, '\0'), b(static_cast<size_t>(sel[1]->Size) + 1, '\0');
  get_candidate_field(sel[0], candidate, a.data());
  get_candidate_field(sel[1], candidate, b.data());
  // Both ends must be blank to give no number. If just one is, atoi turns it into 0 and
  // interpolation still runs.
  if (a[0] == '\0' && b[0] == '\0') return 0;
  int from = std::atoi(a.c_str()), to = std::atoi(b.c_str());
  // Starts at the requested position, so the caller gets that back if interpolate leaves it
  // unchanged.
  double fraction = position;
  int number = interpolate(from, to, position, sel[0]->InterpolateParity, &fraction);
  if (out_position != nullptr) *out_position = fraction;
  std::snprintf(out, 32, "%d", number);
  return 0;
}

namespace {

// Default formatting over the fields of list: those of a junction (intersection) skip the house-number groups and,
// when street_filter, keep only the fields of street side.
int format_default(ZOLKGeocoder* g, List* list, int intersection, int street_filter, const char* candidate,
                   double* position, int side, const char* key, char* out, int size) {
  // Without room for even a terminator nothing is written; otherwise out is emptied first, so
  // callers can reuse one buffer.
  if (size <= 0) return 0;
  out[0] = '\0';
  if (list == nullptr) return 0;
  int count = ListGetCount(list);
  std::vector<int> groups_done;  // the first used field of a group gives its number, the others nothing
  std::string text;
  for (int i = 0; i < count; ++i) {
    const MField* f = field_at(list, i);
    int group = static_cast<int>(f->InterpolateGroup);
    if (f->IsExtra) continue;
    if (intersection && group != 0) continue;
    // A null key takes the fields of every input; otherwise the name comparison ignores case.
    if (key != nullptr && STRICMP(f->InpKeyName, key) != 0) continue;
    // A field no match rule reads (a feature id laid out for the record) is part of no input's address.
    if (key != nullptr && f->MKeyVarName[0] == '\0') continue;
    // Here side is a street number, 1 or 2, not a side of the road.
    if (street_filter && side != 0) {
      // A field of neither street (city, ZIP, state) goes with its input's last street: the second street's for
      // the input that holds both streets, else the first (the only one its input asks for).
      int street = static_cast<int>(f->IntersectionStreet);
      if (street == 0) street = key != nullptr && STRICMP(key, "XX") == 0 ? 2 : 1;
      if (street != side) continue;
    }
    // With the side unknown, plain fields fall back to side 1, so a street name held per side
    // still appears. Group fields keep 0, and the range of one side is not presented as the
    // address.
    int s2 = (side == 0 && group == 0) ? 1 : side;
    if (f->InterpolateSide != 0 && static_cast<int>(f->InterpolateSide) != s2) continue;
    if (group == 0) {
      if (f->IsSide) continue;
      text.assign(static_cast<size_t>(f->Size) + 1, '\0');
      get_candidate_field(f, candidate, text.data());
      append_part(out, size, text.c_str());
      continue;
    }
    // This comes after the side test, so a field of the other side cannot claim the group and
    // suppress its number.
    if (std::find(groups_done.begin(), groups_done.end(), group) != groups_done.end()) continue;
    groups_done.push_back(group);
    char number[32];
    // Works on a copy, so a failed call leaves the caller's position as it was. On success the
    // moved value carries over to later groups and later inputs.
    double moved = *position;
    int rc = _ZOLKGeocoder_interpolate_group(g, intersection, candidate, *position, s2, group, number, &moved);
    if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_interpolate_group(g, ..., group, number, &position)");
    *position = moved;
    append_part(out, size, number);
  }
  return 0;
}

}  // namespace

int _ZOLKGeocoder_format_candidate_default(ZOLKGeocoder* g, int intersection, const char* candidate, double* position,
                                           int side, const char* key, char* out, int size) {
  // The intersection flag is passed twice: once to drop house numbers, once to switch on the
  // street filter.
  return format_default(g, fields_of(g, intersection), intersection, intersection, candidate, position, side, key, out,
                        size);
}

// Formats a street record without its house numbers: it uses the address Matcher's layout but
// passes intersection as 1, which skips the groups. The street filter is off, so the left side's
// fields all take part, and position is only a placeholder.
int _ZOLKGeocoder_format_street_record(ZOLKGeocoder* g, const char* candidate, const char* key, char* out, int size) {
  double position = 0.0;
  return format_default(g, fields_of(g, 0), 1, 0, candidate, &position, SIDE_LEFT, key, out, size);
}

int _ZOLKGeocoder_output_formatted_address_field_value(ZOLKGeocoder* g, Candidate* c, void* value,
                                                       int16_t* indicator) {
  // PercentAlong runs in percent, interpolation in fractions: 25 becomes 0.25.
  double position = c->PercentAlong / 100.0;
  int intersection = g->CurrMatcher == 1;
  // For an intersection 1 means the first street; the second is formatted by its own call below.
  // Otherwise L is 1, R is 2 and anything else is 0, side unknown.
  int side = intersection ? 1 : c->Side == 'L' ? 1 : c->Side == 'R' ? 2 : 0;
  int size = g->FormattedAddressBufLength > 0 ? g->FormattedAddressBufLength : 1;
  std::string address;
  std::string part(static_cast<size_t>(size), '\0');
  for (int i = 0; i < g->NumDefaultInputFields; ++i) {
    // An input without its match-key field contributes nothing.
    if (i >= g->NumMKeyFields) break;
    int rc = _ZOLKGeocoder_format_candidate_default(g, intersection, c->CandBuf, &position, side, g->MKeyFields[i],
                                                    part.data(), size);
    if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_format_candidate_default(g, ...)");
    bool non_empty = part[0] != '\0';
    if (non_empty) {
      if (!address.empty()) address += ", ";
      address += part.c_str();
    }
    // The two streets of an intersection share one input, so they are joined by the connector
    // instead of a comma, as in "Main Ave & 1st St".
    if (i == g->MKeyXXInd && intersection) {
      if (non_empty) {
        address += " ";
        address += g->NumIntsecConnectors > 0 ? g->IntsecConnectors[0] : "&";
        address += " ";
      }
      rc = _ZOLKGeocoder_format_candidate_default(g, intersection, c->CandBuf, &position, 2, g->MKeyFields[i],
                                                  part.data(), size);
      if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_format_candidate_default(g, ..., street 2)");
      address += part.c_str();
    }
  }
  return _LE_copy_value(address.c_str(), value, indicator, 5, size);
}

// Expands a template onto the end of buffer. Text outside references is copied as it stands;
// "%NAME%" inserts the stored field, "{NAME}" the number interpolated for that field's group. Text
// added before a failure stays in buffer.
int _ZOLKGeocoder_format_reverse_candidate(ZOLKGeocoder* g, const char* candidate, double* position, int side,
                                           const char* format, Buffer* buffer) {
  // Street records have the address Matcher's layout even when an intersection is being reversed,
  // so offsets must come from that list.
  int intersection = g->ReverseIntersection && !g->ReverseStreetRecords ? 1 : 0;
  List* list = fields_of(g, intersection);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%' && *p != '{') {
      int rc = Buffer_add_char(buffer, *p++);
      if (rc != 0) return LE_FAIL_CALL(rc, "Buffer_add_char(buffer, c)");
      continue;
    }
    // One field reference: up to the closing character or the end of the template.
    char open = *p++;
    char close = open == '%' ? '%' : '}';
    const char* end = std::strchr(p, close);
    bool at_end = end == nullptr;
    std::string inside = at_end ? std::string(p) : std::string(p, static_cast<size_t>(end - p));
    std::string prefix, name, suffix;
    // Backslashes split the reference: "pre\NAME\suf" gives all three parts, "pre\NAME" has no
    // suffix, and a name alone has neither. Further backslashes belong to the suffix.
    size_t b1 = inside.find('\\');
    if (b1 == std::string::npos) {
      name = inside;
    } else {
      prefix = inside.substr(0, b1);
      size_t b2 = inside.find('\\', b1 + 1);
      if (b2 == std::string::npos) {
        name = inside.substr(b1 + 1);
      } else {
        name = inside.substr(b1 + 1, b2 - b1 - 1);
        suffix = inside.substr(b2 + 1);
      }
    }
    const MField* field = nullptr;
    // An empty name, as in "%%", matches no field and so adds nothing.
    for (int i = 0; list != nullptr && !name.empty() && i < ListGetCount(list) && field == nullptr; ++i) {
      const MField* f = field_at(list, i);
      if (STRICMP(f->Name, name.c_str()) == 0 && std::strlen(f->Name) == name.size()) field = f;
    }
    std::string value;
    if (field != nullptr) {
      if (open == '%') {
        value.assign(static_cast<size_t>(field->Size) + 1, '\0');
        get_candidate_field(field, candidate, value.data());
        // Cuts the string to its text; otherwise the padding NULs would make a blank field count
        // as non-empty below.
        value.resize(std::strlen(value.c_str()));
      } else {
        char number[32];
        double moved = *position;
        int rc = _ZOLKGeocoder_interpolate_group(g, intersection, candidate, *position, side,
                                                 static_cast<int>(field->InterpolateGroup), number, &moved);
        if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_interpolate_group(g, ..., field's group)");
        *position = moved;
        value = number;
      }
    }
    // An unknown or blank field drops its prefix and suffix too, so a separator written as a
    // prefix vanishes with its value.
    if (!value.empty()) {
      std::string all = prefix + value + suffix;
      int rc = Buffer_add(buffer, all.c_str());
      if (rc != 0) return LE_FAIL_CALL(rc, "Buffer_add(buffer, field)");
    }
    // An unclosed reference used up the rest of the template, and end is null here.
    if (at_end) break;
    p = end + 1;
  }
  return 0;
}
