// demo_versions.cpp: a versioned layer edited by two sessions in two versions, reconciled and posted to the
// default version, then saved to the base table, with each version's rows listed beside the rows the edits give.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "demo_layers.h"
#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_states.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

using Rows = std::map<int32_t, std::string>;  // code -> name

// One session's stream on the table, with the calls of the demo's edits.
class Editor {
 public:
  Editor(TZ_CONNECTION* conn, std::string table) : conn_(conn), table_(std::move(table)) {
    rc_ = TZ_stream_create(conn_, &stream_);
  }
  ~Editor() {
    if (stream_ != nullptr) TZ_stream_free(stream_);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // The first failure of the calls made through it (0 when none).
  int status() const { return rc_; }
  // Reads and writes in state s from now on (TZ_STATE_CURRENT: the default version's).
  void at(int64_t s) { keep(TZ_stream_set_state64(stream_, s, 0, TZ_STATE_DIFF_NOCHECK)); }

  // Rows as one buffered insert: each a point at (code * 10, code * 10).
  void insert(const Rows& rows) {
    if (rc_ != 0) return;
    const char* columns[] = {"code", "name", "shape"};
    keep(TZ_stream_insert_table(stream_, table_.c_str(), 3, columns));
    keep(TZ_stream_set_write_mode(stream_, 1));
    HxCoordRef* cr = nullptr;
    HxShape point{};
    if (rc_ == 0) keep(HxCoordRefCreate(&cr));
    keep(TZ_stream_get_coordref(stream_, 3, cr));
    keep(HxsShapeInit(&point, cr));
    for (const auto& [code, name] : rows) {
      int32_t c = code;
      const HxPoint p{code * 10.0, code * 10.0};
      keep(HxShapeGeneratePoint(1, &p, nullptr, nullptr, &point));
      keep(TZS_feature_compress(&point, 0));
      if (rc_ == 0) keep(TZ_stream_set_value(stream_, 1, &c));
      if (rc_ == 0) keep(TZ_stream_set_value(stream_, 2, db16(name).c_str()));
      if (rc_ == 0) keep(TZ_stream_set_value(stream_, 3, &point));
      if (rc_ == 0) keep(TZ_stream_execute_insert(stream_));
    }
    keep(TZ_stream_flush_buffered_writes(stream_));
    TZ_stream_close(stream_, 0);
    HxsShapeClear(&point);
    if (cr != nullptr) HxCoordRefFree(cr);
  }
  void rename(int32_t code, const std::string& name) {
    if (rc_ != 0) return;
    const char* columns[] = {"name"};
    keep(TZ_stream_update_table(stream_, table_.c_str(), 1, columns, ("code = " + std::to_string(code)).c_str()));
    if (rc_ == 0) keep(TZ_stream_set_value(stream_, 1, db16(name).c_str()));
    if (rc_ == 0) keep(TZ_stream_execute_update(stream_));
    TZ_stream_close(stream_, 0);
  }
  void remove(int32_t code) {
    if (rc_ == 0) keep(TZ_stream_delete_where(stream_, table_.c_str(), ("code = " + std::to_string(code)).c_str()));
  }
  // The rows the stream's state reads.
  Rows read() {
    Rows out;
    if (rc_ != 0) return out;
    _TZ_QueryInfo* q = nullptr;
    const char* tables[] = {table_.c_str()};
    const char* columns[] = {"code", "name"};
    int rc = TZ_queryinfo_create(&q);
    if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
    if (rc == 0) rc = TZ_queryinfo_set_columns(q, 2, columns);
    if (rc == 0) rc = TZ_stream_query_with_info(stream_, q);
    if (rc == 0) rc = TZ_stream_execute(stream_);
    while (rc == 0 && (rc = TZ_stream_fetch(stream_)) == 0) {
      int32_t code = 0;
      char name[64] = {0};
      rc = TZ_stream_get_integer(stream_, 1, &code);
      if (rc == 0) rc = TZ_stream_get_string(stream_, 2, name, sizeof name);
      out[code] = name;
    }
    keep(rc == TZE_FINISHED ? 0 : rc);
    TZ_stream_close(stream_, 0);
    if (q != nullptr) TZ_queryinfo_free(q);
    return out;
  }

 private:
  static std::u16string db16(const std::string& s) {
    std::u16string out;
    for (char c : s) out += char16_t(static_cast<unsigned char>(c));
    return out;
  }
  void keep(int rc) {
    if (rc_ == 0 && rc != 0) rc_ = rc;
  }

  TZ_CONNECTION* conn_;
  std::string table_;
  TZ_STREAM* stream_ = nullptr;
  int rc_ = 0;
};

std::string show(const Rows& rows) {
  std::string out;
  for (const auto& [code, name] : rows) out += (out.empty() ? "" : ", ") + std::to_string(code) + " " + name;
  return out.empty() ? "(none)" : out;
}

// The table with a point layer on "shape" (EPSG:3857, a tenth of a metre the system unit), made anew by the client.
int make_table(TZ_CONNECTION* conn, const char* table) {
  TZ_table_delete(conn, table, 1);  // an earlier run's, with its registration, layer and delta tables
  _DB_ColumnDefinition cols[2] = {};
  TZS_wstrncpy(cols[0].name, u"code", 31);
  cols[0].type = 2;
  cols[0].nulls = 1;
  TZS_wstrncpy(cols[1].name, u"name", 31);
  cols[1].type = 5;
  cols[1].size = 32;
  cols[1].nulls = 1;
  int rc = TZ_table_create(conn, table, 2, cols, "");
  HxCoordRef *cr = nullptr, *sec = nullptr;
  if (rc == 0) rc = HxCoordRefCreate(&cr);
  if (rc == 0) rc = HxCoordRefCreate(&sec);
  if (rc == 0) {
    _DB_LayerRecord rec{};
    rec.coordref = cr;
    rec.sec_coordref = sec;
    TZS_utf8_to_wstr(rec.table_name, TZ_LAYER_TABLE_LEN, table);
    TZS_utf8_to_wstr(rec.spatial_column, TZ_LAYER_COLUMN_LEN, "shape");
    rec.eflags = 0x2;  // points
    rec.minx = rec.miny = 0;
    rec.maxx = rec.maxy = 1000;
    rec.minz = rec.minm = 9.999e35;
    rec.maxz = rec.maxm = -9.999e35;
    rec.minimum_id = 1;
    cr->falsex = cr->falsey = -1000;
    cr->xyunits = 10;
    cr->zunits = cr->munits = 1;
    std::strncpy(cr->srtext, "EPSG:3857", sizeof cr->srtext - 1);
    sec->flags = 0x10;  // no secondary reference
    rc = TZ_layer_create(conn, &rec, 0, 0);
  }
  if (cr != nullptr) HxCoordRefFree(cr);
  if (sec != nullptr) HxCoordRefFree(sec);
  return rc;
}

// A new open state under parent made by the session, or -1 with *rc set.
int64_t new_state(TZ_CONNECTION* conn, int64_t parent, int* rc) {
  _TZ_StateInfo s{};
  *rc = TZ_state_create(conn, parent, &s);
  TZ_state_free_lineage(&s);
  return *rc == 0 ? s.state_id : -1;
}

int move_version(TZ_CONNECTION* conn, const char* name, int64_t to) {
  _TZ_VersionInfo v{};
  int rc = TZ_version_get_info(conn, name, &v);
  return rc != 0 ? rc : TZ_version_change_state(conn, &v, to);
}

}  // namespace

int demo_versions(const char* port, const char* database, const char* table) {
  // The two sessions' connections outlive their streams (declared first, freed last).
  struct Connection {
    TZ_CONNECTION* c;
    ~Connection() {
      if (c != nullptr) TZ_connection_free(c);
    }
  } session1{demo_connect(port, database)}, session2{session1.c != nullptr ? demo_connect(port, database) : nullptr};
  TZ_CONNECTION* one = session1.c;
  TZ_CONNECTION* two = session2.c;
  if (two == nullptr) return 1;
  int rc = 0;
  auto step = [&](const char* what, int code) {
    if (rc == 0 && code != 0) {
      rc = code;
      std::printf("  %s -> %d (%s)\n", what, code, TZ_error_get_string(code));
    }
  };
  const Rows base = {{1, "mill"}, {2, "school"}, {3, "farm"}, {4, "church"}, {5, "inn"}, {6, "forge"}};
  step("the layer", make_table(one, table));
  Editor first(one, table), second(two, table);
  if (rc == 0) first.insert(base);
  step("the base rows", first.status());
  _TZ_Registration reg{};
  step("the registration", TZ_registration_get_by_name(one, table, &reg));
  reg.object_flags |= TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES;  // versioned, and saved to base by its edits
  if (rc == 0) step("versioning the table", TZ_registration_alter(one, &reg));

  // Two versions of the default version's base state, each edited by its own session in a state of its own.
  for (const char* name : {"north", "south"}) {
    TZ_version_delete(one, name);  // an earlier run's
    _TZ_VersionInfo v{};
    TZS_utf8_to_wstr(v.name, TZ_VERSION_NAME_LEN, name);
    v.status = 1;  // public
    if (rc == 0) step("a version", TZ_version_create(one, &v, 2));
  }
  // One edit of each kind by a session in a new state of its own under the base state, which its version then
  // stands on; the rows that gives.
  struct Edits {
    int32_t renamed;
    std::string name;
    int32_t removed;
    int32_t added;
    std::string added_name;
  };
  auto edit = [&](TZ_CONNECTION* conn, Editor& editor, const char* version, const Edits& e, Rows* rows) {
    int made = 0;
    const int64_t s = rc == 0 ? new_state(conn, 0, &made) : -1;
    step("a session's state", made);
    if (rc != 0) return s;
    editor.at(s);
    editor.rename(e.renamed, e.name);
    editor.remove(e.removed);
    editor.insert({{e.added, e.added_name}});
    step("a session's edits", editor.status());
    step("closing the session's state", TZ_state_close(conn, s));
    step("the version onto it", move_version(conn, version, s));
    (*rows)[e.renamed] = e.name, rows->erase(e.removed), (*rows)[e.added] = e.added_name;
    return s;
  };
  const Edits north_edits{2, "north school", 3, 7, "north well"}, south_edits{5, "south inn", 6, 8, "south barn"};
  Rows north = base;
  const int64_t n1 = edit(one, first, "north", north_edits, &north);
  Rows both = north;  // what south's edits give over north's
  const int64_t s1 = edit(two, second, "south", south_edits, &both);

  // North posts (the default version moves onto its state); south reconciles (its changes merged onto the posted
  // state) and posts; the default version's lineage is then saved into the base table.
  _TZ_StateInfo merged{};
  if (rc == 0) step("posting north", move_version(one, "tze.DEFAULT", n1));
  if (rc == 0) step("reconciling south", TZ_state_merge(two, n1, s1, &merged));
  TZ_state_free_lineage(&merged);
  if (rc == 0) step("closing the reconciled state", TZ_state_close(two, merged.state_id));
  if (rc == 0) step("south onto the reconciled state", move_version(two, "south", merged.state_id));
  if (rc == 0) step("posting south", move_version(two, "tze.DEFAULT", merged.state_id));

  bool equal = rc == 0;
  std::string listed;
  Rows posted;
  auto list = [&](const char* what, int64_t state, const Rows& want) {
    if (rc != 0) return Rows();
    first.at(state);
    const Rows got = first.read();
    step("reading a version", first.status());
    equal = equal && got == want;
    char line[1024];
    std::snprintf(line, sizeof line, "  %-30s %s%s\n", what, show(got).c_str(),
                  got == want ? "" : ("   expected: " + show(want)).c_str());
    listed += line;
    return got;
  };
  list("version north (session 1):", n1, north);
  list("version south, reconciled:", merged.state_id, both);
  posted = list("DEFAULT, both posted:", TZ_STATE_CURRENT, both);
  if (rc == 0) step("saving DEFAULT's state to the base table", TZ_state_save_to_base(two, merged.state_id, 1));

  // The references: the rows both edits give, and the base table as PostgreSQL reads it after the save.
  const char* user = std::getenv("PGUSER");
  const std::string saved = rc != 0 ? "" : demo_sql_text(database, "SELECT string_agg(code || ' ' || name, ', ' "
                                                                   "ORDER BY code) FROM \"" + std::string(user ? user : "") +
                                                                   "\".\"" + table + "\"");
  equal = equal && saved == show(both);
  std::printf("Versions: north and south edited by two sessions, south reconciled, both posted and saved: DEFAULT "
              "reads %zu rows, both edits give %zu; the saved base table read by PostgreSQL %s: %s\n",
              posted.size(), both.size(), saved == show(both) ? "holds the same" : ("holds " + saved).c_str(),
              equal ? "equal" : "DIFFERENT");
  std::printf("%s", listed.c_str());
  return equal ? 0 : 1;
}
