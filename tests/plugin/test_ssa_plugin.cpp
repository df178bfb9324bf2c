// test_ssa_plugin.cpp: a server-side-function plug-in for the whole-system tests. Its first text input names
// what it does:
//   "rows" n prefix   gives rows (id, label = prefix + id, score = id * 1.5, null for every fourth id);
//                     prefix "fail-fetch" fails the fetch of row 3 (-7002)
//   "sink" path       takes rows (id, label) and appends "id|label" lines to the file at path; row 13 is
//                     refused (-7013)
//   "fail"            refuses to start (-7001) with an error text longer than the session keeps
//   "abort"           ends the process
//   "query" table     reads (objectid, name) of the table through its connection back into the session, and gives
//                     them as rows (id, label): the stream is made and the query set at the start, run at the exec
//                     and read at each fetch
//   "shape" <shape>   gives rows (id, shape): 1 the shape handed over, 2 the same moved by 10 units along x and
//                     y, 3 the shape's values on a reference whose origin lies 10 units further along both (the
//                     stream's reference is the input's)
//   "end"             ends its connection back into the session at the start, and gives no rows
//   "break"           at the start sends a request on its connection back into the session with the request's
//                     argument missing and shuts the connection down before the answer; gives one row (id = the
//                     code its next call on that connection answered, label "after break")
//   "whose"           gives one row (1, the address of its connection back into the session, in hexadecimal):
//                     which connection the session handed over
//   "look"            takes the rows of a write (id integer, note text, shape) and gives each back with note
//                     "<u|v> <cw|ccw>": whether its shape came marked unverified, and the turn of its first ring
//   "trace" path      takes rows (id, shape) on a reference of its own (origin -1000, -1000, 100 units) and
//                     appends "id|minx miny maxx maxy" lines, the bounds of the shape's points, to the file at path
//   "transform" kinds rewrites the rows of a write (kinds: one letter per column, i integer, t text): each row
//                     handed over gives two, texts upper-cased first, then integers + 100 and texts + "!";
//                     kinds starting with "0" give none; a row whose first integer is 13 is refused (-7013)
// Given a query's columns (a filter), the text is a list of words: "even" keeps rows of even id (column 1),
// "twice" gives each row two times, "tail" adds a row of id 1000 at the end; "fail" refuses to start.
// Built without SSA_get_last_error when TEST_SSA_PARTIAL is defined.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "server/plugin_api.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_rows.h"

namespace {

thread_local std::u16string last_error;

struct Plugin {
  std::string command;
  int32_t count = 0;
  std::u16string prefix;
  std::string path;
  int32_t next = 1;
  // A filter: what to do with the row handed over, and how many times it is still to be given.
  bool filter = false;
  std::string words;
  int pending = 0;
  bool tail_given = false;
  int columns = 0;
  // "transform": the row handed over (integers and texts by kind) and how many rows it still gives.
  std::string kinds;
  std::vector<int32_t> ints;
  std::vector<std::u16string> texts;
  int given = 2;
  bool none = false;
  // "shape", "look": the shape handed over; "look": its note and id.
  HxShape* shape = nullptr;
  std::u16string note;
  int32_t id = 0;
  // "break": what the call after the broken request answered.
  int32_t after_break = 0;
  // "query": the stream on the connection back into the session.
  TZ_CONNECTION* conn = nullptr;
  TZ_STREAM* stream = nullptr;
};


std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int fail(int code, const std::string& text) {
  last_error = widen(text);
  return code;
}

int client_failure(int code, const char* what) { return fail(code, std::string(what) + " failed on the loop-back"); }

_DB_ColumnDefinition column(const char16_t* name, int32_t type, int32_t size) {
  _DB_ColumnDefinition c{};
  std::char_traits<char16_t>::copy(c.name, name, std::char_traits<char16_t>::length(name) + 1);
  c.type = type;
  c.size = size;
  c.nulls = 1;
  return c;
}

// "cw" or "ccw": the turn of the shape's first ring (its first subpart), by the sign of its area.
std::string turn(const HxShape* shape) {
  const int32_t end = shape->numofsubparts > 1 ? shape->subparts[1] : shape->numofpts;
  double twice_area = 0;
  for (int32_t k = 0; k + 1 < end; ++k) {
    const HxSystemPoint& a = shape->points[k];
    const HxSystemPoint& b = shape->points[k + 1];
    twice_area += double(a.x) * double(b.y) - double(b.x) * double(a.y);
  }
  return twice_area < 0 ? "cw" : "ccw";
}

}  // namespace

extern "C" {

int SSA_init(void** handle, TZ_CONNECTION* conn, int16_t count, const _TZ_ParamInfo* inputs, void** values,
             int16_t column_count, const _DB_ColumnDefinition*, const SV_SSAStreamInfo* info, HxCoordRef* coordref) {
  if (count < 1 || inputs[0].type != 5 || info == nullptr) return fail(-7000, "the first input must be a text");
  auto* p = new Plugin;
  p->command = narrow(static_cast<const char16_t*>(values[0]));
  if (column_count > 0) {
    p->filter = true;
    p->columns = column_count;
    p->words = p->command;
    if (p->words.find("fail") != std::string::npos) {
      delete p;
      return fail(-7001, "filter refused");
    }
  } else if (p->command == "rows" && count == 3 && inputs[1].type == 2 && inputs[2].type == 5) {
    p->count = *static_cast<const int32_t*>(values[1]);
    p->prefix = static_cast<const char16_t*>(values[2]);
  } else if (p->command == "sink" && count == 2 && inputs[1].type == 5) {
    p->path = narrow(static_cast<const char16_t*>(values[1]));
  } else if (p->command == "trace" && count == 2 && inputs[1].type == 5) {
    p->path = narrow(static_cast<const char16_t*>(values[1]));
    if (coordref == nullptr || HxCoordRefSetXY(coordref, -1000, -1000, 100) != 0) {
      delete p;
      return fail(-7016, "no reference for the shapes");
    }
  } else if (p->command == "query" && count == 2 && inputs[1].type == 5) {
    const std::string table = narrow(static_cast<const char16_t*>(values[1]));
    const char* tables[] = {table.c_str()};
    const char* columns[] = {"objectid", "name"};
    _TZ_QueryInfo* q = nullptr;
    int rc = conn == nullptr ? -7010 : TZ_stream_create(conn, &p->stream);
    if (rc == 0) rc = TZ_queryinfo_create(&q);
    if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
    if (rc == 0) rc = TZ_queryinfo_set_columns(q, 2, columns);
    if (rc == 0) rc = TZ_stream_query_with_info(p->stream, q);
    TZ_queryinfo_free(q);
    if (rc != 0) {
      if (p->stream != nullptr) TZ_stream_free(p->stream);
      delete p;
      return client_failure(rc, "query");
    }
    p->conn = conn;
  } else if (p->command == "transform" && count == 2 && inputs[1].type == 5) {
    p->kinds = narrow(static_cast<const char16_t*>(values[1]));
    p->none = p->kinds.rfind('0', 0) == 0;
    if (p->none) p->kinds.erase(0, 1);
  } else if (p->command == "shape" && count == 2 && inputs[1].type == 8) {
    const auto* in = static_cast<const HxShape*>(values[1]);
    if (HxShapeCreate(in->coordref, &p->shape) != 0 || HxShapeDuplicate(in, p->shape) != 0 ||
        HxCoordRefDuplicate(in->coordref, coordref) != 0) {
      HxShapeFree(p->shape);
      delete p;
      return fail(-7012, "cannot keep the shape");
    }
    p->next = 1;
  } else if (p->command == "end") {
    if (conn == nullptr || TZ_connection_end(conn) != 0) {
      delete p;
      return fail(-7011, "no connection to end");
    }
  } else if (p->command == "break") {
    // The request's argument never comes: the channel is shut down under it.
    auto cut = [](TZ_CHANNEL* ch, void*) {
      CH_flush(ch);
      CH_shutdown(ch);
      return -10;
    };
    TZ_STREAM* st = nullptr;
    if (conn == nullptr || TZ_request(conn, 45, cut, nullptr, nullptr) == 0) {
      delete p;
      return fail(-7014, "the cut request was answered");
    }
    p->after_break = TZ_stream_create(conn, &st);
    if (st != nullptr) TZ_stream_free(st);
  } else if (p->command == "whose") {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(conn));
    p->prefix = widen(text);
  } else if (p->command == "look" && count == 1) {
    p->given = 1;
  } else if (p->command == "abort") {
    std::abort();
  } else {
    delete p;
    return fail(-7001, "init refused: " + std::string(3000, 'x'));
  }
  *handle = p;
  return 0;
}

int SSA_describe(void* handle, TZ_CONNECTION*, int16_t* column_count, _DB_ColumnDefinition** columns) {
  auto* p = static_cast<Plugin*>(handle);
  const bool rows = p->command == "rows";
  *column_count = rows || p->command == "look" ? 3 : 2;
  *columns = static_cast<_DB_ColumnDefinition*>(std::calloc(size_t(*column_count), sizeof(_DB_ColumnDefinition)));
  (*columns)[0] = column(u"id", 2, 4);
  (*columns)[1] = column(u"label", 5, 40);
  if (rows) (*columns)[2] = column(u"score", 4, 8);
  if (p->command == "shape" || p->command == "trace") (*columns)[1] = column(u"shape", 8, 0);
  if (p->command == "look") {
    (*columns)[1] = column(u"note", 5, 40);
    (*columns)[2] = column(u"shape", 8, 0);
  }
  return 0;
}

int SSA_exec(void* handle, TZ_CONNECTION*, void** values, int16_t* indicators) {
  auto* p = static_cast<Plugin*>(handle);
  if (p->filter) {
    if (values == nullptr) {
      p->pending = p->words.find("tail") != std::string::npos && !p->tail_given ? 1 : 0;
      p->tail_given = true;
      return 0;
    }
    const int32_t id = *static_cast<const int32_t*>(values[0]);
    const bool keep = p->words.find("even") == std::string::npos || id % 2 == 0;
    p->pending = keep ? (p->words.find("twice") != std::string::npos ? 2 : 1) : 0;
    return 0;
  }
  if (p->command == "rows") {
    p->next = 1;
    return 0;
  }
  if (p->command == "query") {
    const int rc = TZ_stream_execute(p->stream);
    return rc == 0 ? 0 : client_failure(rc, "execute");
  }
  if (p->command == "end" || p->command == "break" || p->command == "whose") {
    p->next = 1;
    return 0;
  }
  if (p->command == "look") {
    if (values == nullptr) return 0;
    if (indicators[2] != TZ_IND_VALUE) return fail(-7015, "a row without a shape");
    const auto* in = static_cast<const HxShape*>(values[2]);
    HxShapeFree(p->shape);
    p->shape = nullptr;
    if (HxShapeCreate(in->coordref, &p->shape) != 0 || HxShapeDuplicate(in, p->shape) != 0)
      return fail(-7012, "cannot keep the shape");
    p->id = *static_cast<const int32_t*>(values[0]);
    p->note = widen(std::string((in->flags & HX_SHAPE_UNVERIFIED) != 0 ? "u " : "v ") + turn(in));
    p->given = 0;
    return 0;
  }
  if (p->command == "shape") {
    p->next = 1;
    return 0;
  }
  if (p->command == "trace") {
    if (values == nullptr) return 0;
    if (indicators[1] != TZ_IND_VALUE) return fail(-7015, "a row without a shape");
    const auto* in = static_cast<const HxShape*>(values[1]);
    int32_t n = 0;
    if (HxShapeGetNumPoints(in, 0, 0, &n) != 0 || n <= 0) return fail(-7017, "a shape without points");
    std::vector<HxPoint> points(static_cast<size_t>(n));
    if (HxShapeGetPoints(in, 0, 0, &n, points.data(), nullptr, nullptr) != 0) return fail(-7017, "unreadable points");
    double lo[2] = {points[0].x, points[0].y}, hi[2] = {points[0].x, points[0].y};
    for (const HxPoint& pt : points) {
      lo[0] = std::min(lo[0], pt.x), lo[1] = std::min(lo[1], pt.y);
      hi[0] = std::max(hi[0], pt.x), hi[1] = std::max(hi[1], pt.y);
    }
    std::FILE* f = std::fopen(p->path.c_str(), "a");
    if (f == nullptr) return fail(-7003, "cannot open " + p->path);
    std::fprintf(f, "%d|%g %g %g %g\n", *static_cast<const int32_t*>(values[0]), lo[0], lo[1], hi[0], hi[1]);
    std::fclose(f);
    return 0;
  }
  if (p->command == "transform") {
    if (values == nullptr) return 0;
    p->ints.clear();
    p->texts.clear();
    p->given = p->none ? 2 : 0;
    for (size_t i = 0; i < p->kinds.size(); ++i) {
      if (p->kinds[i] == 'i') p->ints.push_back(*static_cast<const int32_t*>(values[i]));
      if (p->kinds[i] == 't') p->texts.push_back(static_cast<const char16_t*>(values[i]));
    }
    if (!p->ints.empty() && p->ints[0] == 13) return fail(-7013, "unlucky row 13");
    return 0;
  }
  if (values == nullptr) return 0;
  const int32_t id = *static_cast<const int32_t*>(values[0]);
  if (id == 13) return fail(-7013, "unlucky row 13");
  std::FILE* f = std::fopen(p->path.c_str(), "a");
  if (f == nullptr) return fail(-7003, "cannot open " + p->path);
  std::string label = indicators[1] == TZ_IND_NULL ? "NULL" : narrow(static_cast<const char16_t*>(values[1]));
  std::fprintf(f, "%d|%s\n", id, label.c_str());
  std::fclose(f);
  return 0;
}

int SSA_fetch(void* handle, TZ_CONNECTION*, void** values, int16_t* indicators) {
  auto* p = static_cast<Plugin*>(handle);
  if (p->filter) {
    if (p->pending == 0) return -4;
    --p->pending;
    if (p->tail_given && values != nullptr) {
      // The row of the end: only its id.
      *static_cast<int32_t*>(values[0]) = 1000;
      indicators[0] = TZ_IND_VALUE;
      for (int i = 1; i < p->columns; ++i) indicators[i] = TZ_IND_NULL;
    }
    return 0;
  }
  if (p->command == "query") {
    int rc = TZ_stream_fetch(p->stream);
    if (rc == -4) return -4;
    char name[64] = {0};
    if (rc == 0) rc = TZ_stream_get_integer(p->stream, 1, static_cast<int32_t*>(values[0]));
    if (rc != 0) return client_failure(rc, "fetch");
    indicators[0] = TZ_IND_VALUE;
    indicators[1] = TZ_stream_get_string(p->stream, 2, name, sizeof name) == 0 ? TZ_IND_VALUE : TZ_IND_NULL;
    std::u16string label = u"loop:" + widen(name);
    std::char_traits<char16_t>::copy(static_cast<char16_t*>(values[1]), label.c_str(), label.size() + 1);
    return 0;
  }
  if (p->command == "shape") {
    if (p->next > 3) return -4;
    const int32_t id = p->next++;
    auto* out = static_cast<HxShape*>(values[1]);
    if (HxShapeDuplicate(p->shape, out) != 0) return fail(-7012, "cannot give the shape");
    // Ten units of the reference in system values.
    const int64_t step = int64_t(10 * p->shape->coordref->xyunits + 0.5);
    for (int32_t k = 0; id == 2 && k < out->numofpts; ++k) {
      out->points[k].x += step;
      out->points[k].y += step;
    }
    // Row 3: the same system values on a reference whose origin lies 10 units further.
    double fx = 0, fy = 0, units = 0;
    if (id == 3 && (HxCoordRefGetXY(out->coordref, &fx, &fy, &units) != 0 ||
                    HxCoordRefSetXY(out->coordref, fx + 10, fy + 10, units) != 0))
      return fail(-7012, "cannot move the reference");
    *static_cast<int32_t*>(values[0]) = id;
    indicators[0] = indicators[1] = TZ_IND_VALUE;
    return 0;
  }
  if (p->command == "break") {
    if (p->next++ > 1) return -4;
    *static_cast<int32_t*>(values[0]) = p->after_break;
    const std::u16string label = u"after break";
    std::char_traits<char16_t>::copy(static_cast<char16_t*>(values[1]), label.c_str(), label.size() + 1);
    indicators[0] = indicators[1] = TZ_IND_VALUE;
    return 0;
  }
  if (p->command == "whose") {
    if (p->next++ > 1) return -4;
    *static_cast<int32_t*>(values[0]) = 1;
    std::char_traits<char16_t>::copy(static_cast<char16_t*>(values[1]), p->prefix.c_str(), p->prefix.size() + 1);
    indicators[0] = indicators[1] = TZ_IND_VALUE;
    return 0;
  }
  if (p->command == "look") {
    if (p->given++ > 0) return -4;
    *static_cast<int32_t*>(values[0]) = p->id;
    std::char_traits<char16_t>::copy(static_cast<char16_t*>(values[1]), p->note.c_str(), p->note.size() + 1);
    if (HxShapeDuplicate(p->shape, static_cast<HxShape*>(values[2])) != 0) return fail(-7012, "cannot give the shape");
    indicators[0] = indicators[1] = indicators[2] = TZ_IND_VALUE;
    return 0;
  }
  if (p->command == "transform") {
    if (p->given >= 2) return -4;
    const bool second = p->given++ == 1;
    size_t ni = 0, nt = 0;
    for (size_t i = 0; i < p->kinds.size(); ++i) {
      if (p->kinds[i] == 'i') *static_cast<int32_t*>(values[i]) = p->ints[ni++] + (second ? 100 : 0);
      if (p->kinds[i] != 't') continue;
      std::u16string t = p->texts[nt++];
      if (second) {
        t += u"!";
      } else {
        for (char16_t& c : t) c = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
      }
      std::char_traits<char16_t>::copy(static_cast<char16_t*>(values[i]), t.c_str(), t.size() + 1);
    }
    for (size_t i = 0; i < p->kinds.size(); ++i) indicators[i] = TZ_IND_VALUE;
    return 0;
  }
  if (p->command != "rows" || p->next > p->count) return -4;
  const int32_t id = p->next++;
  if (id == 3 && p->prefix == u"fail-fetch") return fail(-7002, "fetch failed at row 3");
  *static_cast<int32_t*>(values[0]) = id;
  std::u16string label = p->prefix + widen(std::to_string(id));
  label.resize(std::min<size_t>(label.size(), 40));
  std::char_traits<char16_t>::copy(static_cast<char16_t*>(values[1]), label.c_str(), label.size() + 1);
  *static_cast<double*>(values[2]) = id * 1.5;
  indicators[0] = indicators[1] = TZ_IND_VALUE;
  indicators[2] = id % 4 == 0 ? TZ_IND_NULL : TZ_IND_VALUE;
  return 0;
}

int SSA_close(void* handle, TZ_CONNECTION*, int) {
  auto* p = static_cast<Plugin*>(handle);
  if (p->stream != nullptr) TZ_stream_free(p->stream);
  HxShapeFree(p->shape);
  delete p;
  return 0;
}

int SSA_free_description(_DB_ColumnDefinition* columns) {
  std::free(columns);
  return 0;
}

#ifndef TEST_SSA_PARTIAL
int SSA_get_last_error(char16_t* message) {
  std::u16string m = last_error.substr(0, SSA_MESSAGE_UNITS - 1);
  std::char_traits<char16_t>::copy(message, m.c_str(), m.size() + 1);
  return 0;
}
#endif

}  // extern "C"
