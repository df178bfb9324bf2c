// street_layer.cpp: a street layer made through the client calls (a table, its layer, its rows through a buffered
// insert stream), the locators' properties and their LocatorInfo text, and the rows a location function answers.
#include "street_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_client_info.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "us_locator_properties.h"

namespace geocode_example {
namespace {

_DB_ColumnDefinition column(const char* name, int32_t type, int32_t size = 0) {
  _DB_ColumnDefinition c{};
  TZS_utf8_to_wstr(c.name, 32, name);
  c.type = type;  // 1 small integer, 2 integer, 4 double, 5 text
  c.size = size;
  c.nulls = 1;
  return c;
}

// The segment columns in the order of the insert; the layer adds objectid and shape.
constexpr int kTextColumn = 4;  // the first text column
const char* const kColumns[] = {"fromleft",   "toleft", "fromright", "toright", "prefixdir", "prefixtype", "name",
                                "type",       "suffixdir", "city",    "zip",     "state"};
constexpr int kNumColumns = sizeof kColumns / sizeof kColumns[0];
const int32_t kTextSizes[kNumColumns] = {0, 0, 0, 0, 4, 12, 40, 8, 4, 40, 10, 2};

// A failed step, its code and the session's words for it (session_words).
std::string failed(const char* step, int rc, TZ_CONNECTION* conn, TZ_STREAM* stream = nullptr) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: %d (%s)", step, rc, TZ_error_get_string(rc));
  const std::string words = session_words(conn, stream);
  return words.empty() ? text : text + (": " + words);
}

}  // namespace

std::vector<_DB_ColumnDefinition> segment_columns() {
  std::vector<_DB_ColumnDefinition> defs;
  for (int i = 0; i < kNumColumns; ++i) defs.push_back(column(kColumns[i], i < kTextColumn ? 2 : 5, kTextSizes[i]));
  return defs;
}

// The line layer on table.shape: EPSG:4326, a ten-millionth of a degree its system unit, the segments' extent.
int make_line_layer(TZ_CONNECTION* conn, const std::string& table, const std::vector<Segment>& segments) {
  HxCoordRef* cr = nullptr;
  HxCoordRef* none = nullptr;
  int rc = HxCoordRefCreate(&cr);
  if (rc == 0) rc = HxCoordRefCreate(&none);
  _DB_LayerRecord layer{};
  if (rc == 0) {
    cr->falsex = cr->falsey = -400;
    cr->xyunits = 1e7;
    cr->zunits = cr->munits = 1;
    std::strncpy(cr->srtext, "EPSG:4326", sizeof cr->srtext - 1);
    none->flags = 0x10;  // no secondary reference
    layer.coordref = cr;
    layer.sec_coordref = none;
    TZS_utf8_to_wstr(layer.table_name, TZ_LAYER_TABLE_LEN, table.c_str());
    TZS_utf8_to_wstr(layer.spatial_column, TZ_LAYER_COLUMN_LEN, LayerColumns::kShape);
    layer.eflags = 0x4 | 0x8;  // lines
    layer.minx = layer.miny = 1e300;
    layer.maxx = layer.maxy = -1e300;
    for (const Segment& s : segments)
      for (const auto& [x, y] : s.line) {
        layer.minx = std::min(layer.minx, x), layer.maxx = std::max(layer.maxx, x);
        layer.miny = std::min(layer.miny, y), layer.maxy = std::max(layer.maxy, y);
      }
    layer.minz = layer.minm = 9.999e35;  // no z or m
    layer.maxz = layer.maxm = -9.999e35;
    layer.minimum_id = 1;
    rc = TZ_layer_create(conn, &layer, 0, 0);
  }
  HxCoordRefFree(cr);
  HxCoordRefFree(none);
  return rc;
}

// The rows through one buffered insert stream: each row's values, then the flush that answers for them all.
int load_segments(TZ_CONNECTION* conn, const std::string& table, const std::vector<Segment>& segments,
                  const std::vector<int32_t>* ids, std::string* why) {
  TZ_STREAM* stream = nullptr;
  HxCoordRef* cr = nullptr;
  HxShape* shape = nullptr;
  int rc = TZ_stream_create(conn, &stream);
  if (rc != 0) {
    *why = failed("TZ_stream_create", rc, conn);
    return rc;
  }
  std::vector<const char*> columns(kColumns, kColumns + kNumColumns);
  columns.push_back(LayerColumns::kShape);
  if (ids != nullptr) columns.push_back(LayerColumns::kId);
  rc = TZ_stream_insert_table(stream, table.c_str(), int16_t(columns.size()), columns.data());
  if (rc == 0) rc = TZ_stream_set_write_mode(stream, 1);
  // The shape's reference is the layer's own, as the stream describes its column.
  if (rc == 0 && (rc = HxCoordRefCreate(&cr)) == 0) rc = TZ_stream_get_coordref(stream, kNumColumns + 1, cr);
  if (rc == 0) rc = HxShapeCreate(cr, &shape);
  if (rc != 0) *why = failed("the insert stream's set-up", rc, conn, stream);
  for (size_t n = 0; rc == 0 && n < segments.size(); ++n) {
    const Segment& s = segments[n];
    const int32_t numbers[] = {s.from_left, s.to_left, s.from_right, s.to_right};
    const std::string* texts[] = {&s.prefix_dir, &s.prefix_type, &s.name, &s.type, &s.suffix_dir,
                                  &s.city,       &s.zip,         &s.state};
    const char* step = "";
    for (int c = 0; rc == 0 && c < kNumColumns; ++c) {
      step = kColumns[c];
      if (c < kTextColumn) {
        rc = TZ_stream_set_value(stream, c + 1, &numbers[c]);
      } else {
        char16_t text[64];
        TZS_utf8_to_wstr(text, 64, texts[c - kTextColumn]->c_str());
        rc = TZ_stream_set_value(stream, c + 1, text);
      }
    }
    std::vector<HxPoint> points;
    for (const auto& [x, y] : s.line) points.push_back({x, y});
    if (rc == 0) {
      step = "its line";
      rc = HxShapeGenerateLine(int32_t(points.size()), 1, nullptr, points.data(), nullptr, nullptr, shape);
      // What travels is the shape's compressed body.
      if (rc == 0) rc = TZS_feature_compress(shape, 0);
    }
    if (rc == 0) {
      step = "its shape";
      rc = TZ_stream_set_value(stream, kNumColumns + 1, shape);
    }
    if (rc == 0 && ids != nullptr) {
      step = LayerColumns::kId;
      rc = TZ_stream_set_value(stream, kNumColumns + 2, &(*ids)[n]);
    }
    if (rc == 0) {
      step = "the insert";
      rc = TZ_stream_execute_insert(stream);
    }
    if (rc != 0)
      *why = failed(("segment " + std::to_string(n + 1) + " (" + s.name + "), " + step).c_str(), rc, conn, stream);
  }
  if (rc == 0 && (rc = TZ_stream_flush_buffered_writes(stream)) != 0)
    *why = failed("the insert's flush", rc, conn, stream);
  HxShapeFree(shape);
  HxCoordRefFree(cr);
  TZ_stream_free(stream);
  return rc;
}

int make_street_layer(TZ_CONNECTION* conn, const std::string& table, const std::vector<Segment>& segments,
                      std::string* why) {
  const std::vector<_DB_ColumnDefinition> defs = segment_columns();
  int rc = TZ_table_create(conn, table.c_str(), int16_t(defs.size()), defs.data(), "");
  if (rc != 0) {
    *why = failed("TZ_table_create", rc, conn);
    return rc;
  }
  if ((rc = make_line_layer(conn, table, segments)) != 0) {
    *why = failed("TZ_layer_create", rc, conn);
    return rc;
  }
  return load_segments(conn, table, segments, nullptr, why);
}

int make_address_table(TZ_CONNECTION* conn, const std::string& table, const std::vector<Address>& addresses,
                       std::string* why) {
  const _DB_ColumnDefinition columns[] = {column("id", 2), column("address", 5, 100), column("city", 5, 40),
                                          column("zip", 5, 10), column("state", 5, 2)};
  int rc = TZ_table_create(conn, table.c_str(), 5, columns, "");
  if (rc != 0) {
    *why = failed("TZ_table_create", rc, conn);
    return rc;
  }
  TZ_STREAM* s = nullptr;
  const char* names[] = {"id", "address", "city", "zip", "state"};
  rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_stream_insert_table(s, table.c_str(), 5, names);
  for (size_t i = 0; rc == 0 && i < addresses.size(); ++i) {
    const int32_t id = int32_t(i + 1);
    rc = TZ_stream_set_value(s, 1, &id);
    const std::string* texts[] = {&addresses[i].address, &addresses[i].city, &addresses[i].zip, &addresses[i].state};
    for (int c = 0; rc == 0 && c < 4; ++c) {
      char16_t text[128];
      TZS_utf8_to_wstr(text, 128, texts[c]->c_str());
      rc = TZ_stream_set_value(s, c + 2, text);
    }
    if (rc == 0) rc = TZ_stream_execute_insert(s);
  }
  if (rc != 0) *why = failed("the address rows", rc, conn, s);
  TZ_stream_free(s);
  return rc;
}

int make_output_table(TZ_CONNECTION* conn, const std::string& table) {
  const _DB_ColumnDefinition columns[] = {column("address_id", 2), column("status", 5, 1), column("score", 1),
                                          column("side", 5, 1),    column("x", 4),         column("y", 4),
                                          column("ref_id", 2),     column("match_addr", 5, 255)};
  return TZ_table_create(conn, table.c_str(), 8, columns, "");
}

Properties table_locate(const Properties& locator, const std::string& output_table) {
  Properties p = locator;
  for (const char* in : {"address", "city", "zip", "state"}) p.push_back({"InColumns", in});
  // One output column per locator output, in their order (Shape, Status, Score, Side, X, Y, Ref_ID, Match_addr);
  // an empty name leaves that output unwritten.
  for (const char* out : {"", "status", "score", "side", "x", "y", "ref_id", "match_addr"})
    p.push_back({"OutColumns", out});
  p.insert(p.end(), {{"InKeyColumns", "id"},
                     {"OutKeyColumns", "address_id"},
                     {"OutTable", output_table},
                     {"OutTableInsertMode", "TRUE"}});
  return p;
}

int read_located(TZ_CONNECTION* conn, const std::string& table, std::vector<Located>* rows, std::string* why) {
  rows->clear();
  TZ_STREAM* s = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {table.c_str()};
  const char* columns[] = {"address_id", "status", "score", "side", "x", "y", "ref_id", "match_addr"};
  int rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 8, columns);
  if (rc == 0) rc = TZ_stream_query_with_info(s, q);
  if (rc == 0) rc = TZ_stream_execute(s);
  while (rc == 0 && (rc = TZ_stream_fetch(s)) == 0) {
    Located r;
    int16_t score = 0;
    char status[8] = "", side[8] = "", match[256] = "";
    TZ_stream_get_integer(s, 1, &r.id);
    TZ_stream_get_string(s, 2, status, sizeof status);
    TZ_stream_get_smallint(s, 3, &score);
    TZ_stream_get_string(s, 4, side, sizeof side);
    r.placed = TZ_stream_get_double(s, 5, &r.x) == 0 && TZ_stream_get_double(s, 6, &r.y) == 0;
    TZ_stream_get_integer(s, 7, &r.ref_id);
    TZ_stream_get_string(s, 8, match, sizeof match);
    r.score = score;
    r.status = status;
    r.side = side;
    r.match_addr = match;
    rows->push_back(r);
  }
  if (rc == TZE_FINISHED) rc = 0;
  if (rc != 0) *why = failed(("reading " + table).c_str(), rc, conn, s);
  TZ_queryinfo_free(q);
  TZ_stream_free(s);
  std::sort(rows->begin(), rows->end(), [](const Located& a, const Located& b) { return a.id < b.id; });
  return rc;
}

Properties common_locator(const std::string& side_offset) {
  return Properties{// The address locator of the location libraries, its candidates from the generator named below.
                    {"Locator.Library", "addrfind"},
                    {"Locator.CLSID", "{D9052385-AB46-11D2-AADA-00C04FA379E3}"},
                    // Its factory, which defines, validates and manages stored locators.
                    {"Locator.FactoryLibrary", "addrfind"},
                    {"Locator.FactoryCLSID", "{68F5E953-06FF-11D3-AAFD-00C04FA379E3}"},
                    {"Query.Library", "addrfind"},
                    // The shipped US rules, read from the home's geocode/ folder.
                    {"UseRuleTables", "FALSE"}} +
         addrfind::us_address_rules(side_offset);
}

Properties street_file_locator(const std::string& street_file) {
  return common_locator() + Properties{{"Query.CLSID", "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}"},
                                       {"Ref.File", street_file}};
}

Properties table_locator(const std::string& layer) {
  Properties p = common_locator() + Properties{{"Query.CLSID", "{1845B140-FC3B-11D2-AAFA-00C04FA379E3}"},
                                               {"DBEnv.Library", "addrfind"},
                                               {"DBEnv.CLSID", "{78E9FDDC-001A-11D4-AB58-00C04FA379E3}"},
                                               {"Fallback", "TRUE"},
                                               // The reference table "Streets" is the layer; its columns follow.
                                               {"RD.Table", "Streets,\"Street segments\""},
                                               {"RD.VAL.Streets", layer}};
  // Each column the queries read: its name in the templates, then the layer's column it reads.
  const std::pair<const char*, const char*> columns[] = {
      {"ID", LayerColumns::kId}, {"FromLeft", "fromleft"},     {"ToLeft", "toleft"}, {"FromRight", "fromright"},
      {"ToRight", "toright"},    {"PreDir", "prefixdir"},      {"PreType", "prefixtype"}, {"Name", "name"},
      {"Type", "type"},          {"SufDir", "suffixdir"},      {"City", "city"},     {"Zip", "zip"},
      {"State", "state"},        {"Shape", LayerColumns::kShape}};
  for (const auto& [name, actual] : columns) {
    p.push_back({"RD.Streets.Column", std::string(name) + ",\"" + name + "\",,TRUE"});
    p.push_back({std::string("RD.VAL.Streets.") + name, actual});
  }
  // Addresses: the segments of the ZIP whose street name is spelled near enough to the one typed (the built-in
  // SpellSens, by "SpellingSensitivity", as the street-file locator compares names), or of the city when the ZIP has
  // none; each match field of the rules from its column. Without the name filter every street of the ZIP is scored:
  // a street outside it is then never looked for in the city, and one named much like the typed street can reach
  // the minimum score.
  p.insert(p.end(), {{"RD.Func", "SpellSens,Builtin,SpellSens"},
                     {"RD.Query", "Addr"},
                     {"RD.Addr.Where", "$Streets.Zip = '%ZP%'"},
                     {"RD.Addr.FallbackWhere", "CT, $Streets.City = '%CT%'"},
                     {"RD.Addr.Filter", "@SpellSens($Streets.Name,%SN%)"}});
  const std::pair<const char*, const char*> address_fields[] = {
      {"FROMLEFT", "FromLeft"}, {"TOLEFT", "ToLeft"},   {"FROMRIGHT", "FromRight"}, {"TORIGHT", "ToRight"},
      {"PREDIR", "PreDir"},     {"PRETYPE", "PreType"}, {"STNAME", "Name"},         {"STTYPE", "Type"},
      {"SUFDIR", "SufDir"},     {"LEFTCITY", "City"},   {"RIGHTCITY", "City"},      {"LEFTZIP", "Zip"},
      {"RIGHTZIP", "Zip"},      {"STATE", "State"},     {"REFID", "ID"},            {"Shape", "Shape"},
      {"ID", "ID"}};
  for (const auto& [field, name] : address_fields) p.push_back({"RD.Addr.MF", std::string(field) + ",Streets." + name});
  // Intersections: the segments of the first street (the left query) meeting those of the second (the right one)
  // at a common end, each street's segments those of the ZIP (or city) whose name is spelled near the one typed, as
  // the address query and the street file keep them.
  for (const std::string side : {"Left", "Right"}) {
    const std::string n = side == "Left" ? "1" : "2";
    p.push_back({"RD." + side + "IntsecQuery", side});
    p.push_back({"RD." + side + ".Where", "$Streets.Zip = '%ZP%'"});
    p.push_back({"RD." + side + ".FallbackWhere", "CT, $Streets.City = '%CT%'"});
    p.push_back({"RD." + side + ".Filter", "@SpellSens($Streets.Name,%S" + n + "%)"});
    for (const char* f : {"PREDIR", "PRETYPE", "STNAME", "STTYPE", "SUFDIR"}) {
      const std::string column = std::string(f) == "PREDIR"    ? "PreDir"
                                 : std::string(f) == "PRETYPE" ? "PreType"
                                 : std::string(f) == "STNAME"  ? "Name"
                                 : std::string(f) == "STTYPE"  ? "Type"
                                                               : "SufDir";
      p.push_back({"RD." + side + ".MF", f + n + ",Streets." + column});
    }
    p.push_back({"RD." + side + ".MF", "Shape,Streets.Shape"});
    p.push_back({"RD." + side + ".MF", "ID,Streets.ID"});
    if (side == "Left")
      for (const char* f : {"CITY,Streets.City", "ZIP,Streets.Zip", "STATE,Streets.State"})
        p.push_back({"RD.Left.MF", f});
  }
  return p;
}

Properties operator+(Properties properties, const Properties& more) {
  properties.insert(properties.end(), more.begin(), more.end());
  return properties;
}

std::string locator_info(const Properties& properties) {
  std::string out;
  for (const auto& [name, value] : properties) {
    char length[8];
    std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(value.size()));
    out += name + "=" + length + "\"" + value + "\";";
  }
  return out;
}

std::string session_words(TZ_CONNECTION* conn, TZ_STREAM* stream) {
  TZ_EXTENDED_ERROR xe{};
  if (stream != nullptr) {
    TZ_stream_get_ext_error(stream, &xe);
  } else if (conn != nullptr) {
    TZ_connection_get_ext_error(conn, &xe);
  }
  return error_words(xe);
}

std::string error_words(const TZ_EXTENDED_ERROR& xe) {
  std::string words;
  auto add = [&words](const std::string& part, const char* joint) {
    if (!part.empty()) words += (words.empty() ? "" : joint) + part;
  };
  if (xe.dbms_error != 0) add(std::to_string(xe.dbms_error), "");
  add(xe.err_msg1, " ");
  add(xe.err_msg2, " | ");
  return words;
}

std::string stream_error(TZ_STREAM* stream) { return session_words(nullptr, stream); }

int read_candidates(TZ_STREAM* stream, std::vector<Candidate>* rows) {
  rows->clear();
  int rc = TZ_stream_execute_ssa(stream);
  if (rc != 0) return rc;
  const int n = TZ_stream_num_result_columns(stream);
  std::vector<_DB_ColumnDefinition> defs(size_t(n > 0 ? n : 0));
  for (int c = 0; c < n && rc == 0; ++c) rc = TZ_stream_describe_column(stream, c + 1, &defs[size_t(c)]);
  while (rc == 0 && (rc = TZ_stream_fetch(stream)) == 0) {
    Candidate row;
    std::string texts;  // a reverse locate's address fields, joined
    bool has_xy = false;
    for (int c = 0; c < n && rc == 0; ++c) {
      char name[64];
      TZS_wstr_to_utf8(name, sizeof name, defs[size_t(c)].name);
      const std::string column = name;
      int got = 0;
      if (defs[size_t(c)].type == 5) {
        char text[512] = "";
        got = TZ_stream_get_string(stream, c + 1, text, sizeof text);
        if (column == "Status") row.status = text;
        else if (column == "Side") row.side = text;
        else if (column == "Match_addr") row.match_addr = text;
        else if (got == 0 && text[0] != 0) texts += (texts.empty() ? "" : ", ") + std::string(text);
      } else if (column == "Score") {
        int16_t score = 0;
        got = TZ_stream_get_smallint(stream, c + 1, &score);
        row.score = score;
      } else if (column == "Ref_ID") {
        got = TZ_stream_get_integer(stream, c + 1, &row.ref_id);
      } else if (column == "X" || column == "Y") {
        got = TZ_stream_get_double(stream, c + 1, column == "X" ? &row.x : &row.y);
        row.placed = got == 0 && (column == "X" || row.placed);
        has_xy = true;
      } else if (column == "Shape" && !has_xy) {
        HxShape shape{};
        got = TZ_stream_get_shape(stream, c + 1, &shape);
        int32_t count = 0;
        if (got == 0 && HxShapeGetNumPoints(&shape, 0, 0, &count) == 0 && count > 0) {
          std::vector<HxPoint> points(static_cast<size_t>(count));
          if (HxShapeGetPoints(&shape, 0, 0, &count, points.data(), nullptr, nullptr) == 0) {
            row.x = points[0].x;
            row.y = points[0].y;
            row.placed = true;
          }
        }
        HxsShapeClear(&shape);
      }
      if (got != 0 && got != TZE_NULL_VALUE) rc = got;
    }
    if (row.match_addr.empty()) row.match_addr = texts;
    if (rc == 0) rows->push_back(row);
  }
  return rc == TZE_FINISHED ? 0 : rc;
}

}  // namespace geocode_example
