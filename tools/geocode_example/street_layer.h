// street_layer.h: what a client program needs to geocode through a session: a layer of street segments made with
// the client calls, the properties of a street-file locator and of a table locator over that layer, the LocatorInfo
// text that carries them, and the candidates a location function answers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TZ_CONNECTION;
struct TZ_STREAM;
struct TZ_EXTENDED_ERROR;
struct _DB_ColumnDefinition;

namespace geocode_example {

// One street segment: its address ranges (odd numbers on the left, even on the right, as the line runs from its
// first point to its last), the parts of its street name in the shipped rules' standard forms ("N", "HWY", "AVE"),
// its city, ZIP and state, and its line in degrees (longitude, latitude).
struct Segment {
  int32_t from_left = 0, to_left = 0, from_right = 0, to_right = 0;
  std::string prefix_dir, prefix_type, name, type, suffix_dir, city, zip, state;
  std::vector<std::pair<double, double>> line;
};

// The layer's columns, named as tools/viabuild reads them by default (the city and ZIP columns serve both sides).
struct LayerColumns {
  static constexpr const char* kId = "objectid";  // the row id the system keeps: a candidate's "Ref_ID"
  static constexpr const char* kShape = "shape";
};

// Makes table `table` (it must not exist) with the segment columns through TZ_table_create, makes it a line
// layer in EPSG:4326 through TZ_layer_create (which adds the row-id column "objectid" the system numbers) and
// loads the segments through a buffered insert stream. 0, or the session's code with *why saying which step.
int make_street_layer(TZ_CONNECTION* conn, const std::string& table, const std::vector<Segment>& segments,
                      std::string* why);
// Its steps, for a table made another way: the segment columns (from_left .. state, without objectid and shape);
// the line layer on table.shape over the segments' extent; the segments loaded, with their row ids when `ids` is
// given (one per segment, for a table whose registration leaves the ids to the user), else numbered by the system.
std::vector<_DB_ColumnDefinition> segment_columns();
int make_line_layer(TZ_CONNECTION* conn, const std::string& table, const std::vector<Segment>& segments);
int load_segments(TZ_CONNECTION* conn, const std::string& table, const std::vector<Segment>& segments,
                  const std::vector<int32_t>* ids, std::string* why);

// A locator's properties, in order; a name may repeat (one value each).
using Properties = std::vector<std::pair<std::string, std::string>>;

// The locator of the shipped US rules (geocode/ in the instance's home) with the inputs Address, City, ZIP and
// State, positions interpolated along the segment and put side_offset degrees to its side, and the columns the
// functions answer: Shape, Status ('M' matched, 'T' a tie of two best candidates, 'U' unmatched), Score, Side, X,
// Y, Ref_ID and Match_addr.
Properties common_locator(const std::string& side_offset = "0.00005");
// The street-file locator: the segments of the street-network file `street_file` (a plain file name in the home's
// etc/ folder, as tools/viabuild writes it).
Properties street_file_locator(const std::string& street_file);
// The table locator over the street layer `layer` (made by make_street_layer): the segments of the ZIP asked for whose
// street name is spelled near the one typed (of the city when the ZIP has none), as the street-file locator
// searches, and intersections of two streets of that ZIP or city.
Properties table_locator(const std::string& layer);
// The properties with those of `more` after them.
Properties operator+(Properties properties, const Properties& more);

// The LocatorInfo text of the properties (name=HH"value"; with HH the value's length in bytes, in upper-case
// hexadecimal).
std::string locator_info(const Properties& properties);

// An address as a table of addresses holds it.
struct Address {
  std::string address, city, zip, state = "IL";
};

// The input table of a table locate: id (1, 2, ... in the order given), address, city, zip, state; made through
// TZ_table_create and loaded through an insert stream. 0, or the session's code with *why.
int make_address_table(TZ_CONNECTION* conn, const std::string& table, const std::vector<Address>& addresses,
                       std::string* why);
// The output table of a table locate: address_id, then the outputs it keeps (status, score, side, x, y, ref_id,
// match_addr).
int make_output_table(TZ_CONNECTION* conn, const std::string& table);
// The locator's properties with those of a table locate from an address table (make_address_table) into an output
// table (make_output_table): input columns, output columns, keys, and new rows inserted.
Properties table_locate(const Properties& locator, const std::string& output_table);

// One row of an output table.
struct Located {
  int32_t id = 0, ref_id = -1;
  int score = 0;
  std::string status, side, match_addr;
  bool placed = false;  // an unmatched row has no position
  double x = 0, y = 0;
};
// The rows of the output table, read through a query stream of their own, in the order of the addresses' ids. 0, or
// the session's code with *why.
int read_located(TZ_CONNECTION* conn, const std::string& table, std::vector<Located>* rows, std::string* why);

// One row of a location function, its columns by name.
struct Candidate {
  std::string status, side, match_addr;
  int score = 0;
  int32_t ref_id = -1;
  bool placed = false;  // a position was answered (a tie or an unmatched row has none)
  double x = 0, y = 0;
};

// The rows of the function started on `stream` (TZ_locate_address, TZ_reverse_locate): 0 and the rows, or the
// code of the first call that failed. A reverse locate answers its address in "Match_addr" and its point in X and
// Y (from its shape).
int read_candidates(TZ_STREAM* stream, std::vector<Candidate>* rows);

// The session's words for the request that failed last, as the client API gives them: the extended error of
// `stream` when one is given, else of `conn` (its DBMS code when not 0, then its texts); "" when it kept none.
std::string session_words(TZ_CONNECTION* conn, TZ_STREAM* stream = nullptr);

// The texts of an extended error the client already holds (a refused connect's), in the form of session_words.
std::string error_words(const TZ_EXTENDED_ERROR& xe);

// The stream's kept error: the function's code and text after the session's (session_words of the stream).
std::string stream_error(TZ_STREAM* stream);

}  // namespace geocode_example
