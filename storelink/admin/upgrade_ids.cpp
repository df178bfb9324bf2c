// upgrade_ids.cpp: an upgrade's walk over the registrations, making the per-table id generators an older
// release did without, each started above the largest id in use, reported line by line in upgrade.log.
#include "admin/upgrade_ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/layer_cache.h"
#include "core/layer_record.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "instance/instance_checks.h"
#include "instance/instance_init.h"
#include "raster/raster_bands.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "schema/dbtune.h"
#include "schema/id_generators.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_format.h"
#include "tze/tze_layer.h"
#include "tze/tze_records.h"
#include "tze/tze_release.h"
#include "versions/registered_tables.h"
#include "versions/registry.h"

namespace {

// Set by S_create_upgrade_log and cleared by S_close_upgrade_log. It may hold stderr itself, which
// must then not be closed.
FILE* g_upgrade_log = nullptr;  // null while closed; stderr stands in when no file could be opened

// Opens folder/upgrade.log for appending, created for the user only.
FILE* open_log_in(const std::string& folder) {
  // An empty folder gives the bare name, so the file lands in the working directory of the
  // process.
  const std::string path = (folder.empty() ? std::string() : folder + "/") + "upgrade.log";
  // O_APPEND keeps the reports of earlier runs and adds the new one after them. The mode 0600
  // applies only when the file is created; an existing file keeps the mode it has.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "a");
  // When fdopen succeeds the stream owns the descriptor and fclose releases both; when it fails
  // the descriptor is still ours to close.
  if (f == nullptr) ::close(fd);
  return f;
}

std::string local_time() {
  char text[128] = "";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%c", &tm);
  return text;
}

// A generator's first id: one above the largest in use, raised to the registration's minimum (compared
// unsigned, as ids are).
int start_id(uint32_t largest, int32_t minimum) {
  // With 41 as the largest id and a minimum of 1 the start is 42; with a minimum of 100 it is 100.
  // An empty table leaves largest at 0, so its ids start at 1.
  uint32_t start = largest + 1;
  if (uint32_t(minimum) > start) start = uint32_t(minimum);
  // Starts above 2147483647 come back as the negative int with the same bits.
  return int(start);
}

// Follows the "Unable to create" line when the create call answers TZE_INVALID_LAYER_KEYWORD.
// Without the trailing newline the hint's last line stays open until the next text written, which
// is the line break that begins the "Upgrade Finish" line.
void print_keyword_hint(const _TZ_Registration& reg, bool trailing_newline) {
  S_printf_upgrade(trailing_newline
                       ? "TZE_dbtune table may not have correct keyword '%U'.\nIf the keyword is not in the TZE_dbtune "
                         "table, make sure TZEHOME\\etc contains correct dbtune.tze. \nEither reload the TZE_dbtune "
                         "table using tzedbtune or drop TZE_dbtune. Run tzesetup again.\n"
                       : "TZE_dbtune table may not have correct keyword '%U'.\nIf the keyword is not in the TZE_dbtune "
                         "table, \nmake sure TZEHOME\\etc contains correct dbtune.tze. \nEither reload the TZE_dbtune "
                         "table using tzedbtune or drop TZE_dbtune. Run tzesetup again.",
                   reg.config_keyword);
}

// Tells the caller whether to go on with the present registration. A kStop goes with a value in
// *code; kContinue leaves *code alone, even where a problem was reported but is not worth ending
// the run.
enum class Next { kContinue, kStop };

// Row ids kept by the system (0x2). *code is the failure that ends the run.
Next upgrade_rowids(_DB_InstanceRecord* conn, const _TZ_Registration& reg, int* code) {
  // The generator's name is built from the owner and the registration id, not the table name:
  // registration 12 of gis gives "gis"."i12_get_ids".
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(reg.database_name, reg.owner, reg.registration_id, routine);
  // An existing generator is left as it is, without looking at the table, so a second run does not
  // move its next id.
  if (DBS_generator_exists(conn, DBS_GENERATOR_ROWID, routine) == 1) {
    S_printf_upgrade("Row id generator %U for table %U.%U.%U (%d) already exists.\n", routine, reg.database_name,
                     reg.owner, reg.table_name, reg.registration_id);
    return Next::kContinue;
  }
  uint32_t largest = 0;
  int status = DB_registered_table_get_max_rowid(conn, &reg, &largest);
  // A registration whose table is gone is reported and passed over, so one stale row does not keep
  // the later tables from getting their generators. Any other failure ends the run.
  if (status == TZE_TABLE_NOEXIST) {
    // For a multiversioned registration the report names two tables, the table itself and the one
    // called A followed by the registration id, since either may be the missing one.
    if (reg.object_flags & TZ_REG_MULTIVERSION)
      S_printf_upgrade("Either %U.%U.%U or %U.%U.A%d not found.\n", reg.database_name, reg.owner, reg.table_name,
                       reg.database_name, reg.owner, reg.registration_id);
    else
      S_printf_upgrade("Table %U.%U.%U not found.\n", reg.database_name, reg.owner, reg.table_name);
    return Next::kContinue;
  }
  if (status != 0) {
    S_printf_upgrade("Error %d in determining max row id (%U) for table %U.%U.%U (%d)\n", status, reg.rowid_column,
                     reg.database_name, reg.owner, reg.table_name, reg.registration_id);
    *code = status;
    return Next::kStop;
  }
  const int start = start_id(largest, reg.minimum_id);
  status = DBS_generator_create(conn, DBS_GENERATOR_ROWID, &reg, start);
  // A generator that turned up after the check above counts as success and does not end the run.
  if (status == TZE_TABLE_EXISTS) status = 0;
  if (status == 0) {
    S_printf_upgrade("Row id generator successfully created for table %U.%U.%U (%d) with a starting id of %d.\n",
                     reg.database_name, reg.owner, reg.table_name, reg.registration_id, start);
    return Next::kContinue;
  }
  S_printf_upgrade("Unable to create row id generator for table %U.%U.%U (%d), error = %d\n", reg.database_name,
                   reg.owner, reg.table_name, reg.registration_id, status);
  if (status == TZE_INVALID_LAYER_KEYWORD) print_keyword_hint(reg, false);
  *code = status;
  return Next::kStop;
}

// Feature ids of a layer whose row-id column the user keeps (0x4 with 0x1).
Next upgrade_fids(_DB_InstanceRecord* conn, const _TZ_Registration& reg, int* code) {
  const std::u16string full = db_name_client_qualified(reg.owner, reg.table_name);
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info_by_table_name(conn, nullptr, full.c_str(), nullptr, conn->current_user, &layer);
  // A layer that cannot be described is skipped with a report and *code stays 0, unlike a failure
  // to read the largest id or to create the generator, which ends the run.
  if (status != 0 || layer == nullptr) {
    S_printf_upgrade("Unable to fetch layer description for table %U (%d), error = %d\n", full.c_str(),
                     reg.registration_id, status);
    return Next::kContinue;
  }
  // The id, the minimum and the column name are copied out here, and nothing below reads through
  // the layer pointer.
  const int layer_id = layer->layer_id;
  const int32_t minimum = layer->minimum_id;
  const std::u16string column = layer->spatial_column;
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(reg.database_name, reg.owner, reg.registration_id, routine);
  // Kind and name are the same as in upgrade_rowids. A registration that qualifies for both steps
  // therefore has one generator, and this step reports the one the earlier step made or found.
  if (DBS_generator_exists(conn, DBS_GENERATOR_ROWID, routine) == 1) {
    S_printf_upgrade("Fid generator %U for layer %U,%U (%d) already exists.\n", routine, full.c_str(),
                     column.c_str(), layer_id);
    return Next::kContinue;
  }
  uint32_t largest = 0;
  status = DB_registered_table_get_max_rowid(conn, &reg, &largest);
  if (status != 0) {
    S_printf_upgrade("Error %d in determining max FID for layer %U,%U (%d)\n", status, full.c_str(), column.c_str(),
                     layer_id);
    *code = status;
    return Next::kStop;
  }
  // The minimum comes from the layer's record here, where upgrade_rowids takes it from the
  // registration.
  const int start = start_id(largest, minimum);
  status = DBS_generator_create(conn, DBS_GENERATOR_ROWID, &reg, start);
  if (status == TZE_TABLE_EXISTS) status = 0;
  if (status == 0) {
    S_printf_upgrade("Fid generator successfully created for layer %U,%U (%d) with a starting id of %d.\n",
                     full.c_str(), column.c_str(), layer_id, start);
    return Next::kContinue;
  }
  S_printf_upgrade("Unable to create fid generator for layer %U,%U (%d), error = %d\n", full.c_str(), column.c_str(),
                   layer_id, status);
  if (status == TZE_INVALID_LAYER_KEYWORD) print_keyword_hint(reg, true);
  *code = status;
  return Next::kStop;
}

// What differs between the raster id and the band id generators of a raster column: the kind, the largest id in
// use, whether the column's minimum raster id raises the start, and the report lines.
struct RasterIdKind {
  int kind;
  // Takes the connection, the raster column id and the place for the largest id in use; returns 0
  // or an error code, of which TZE_TABLE_NOEXIST means the table named in `missing` is absent.
  int (*largest)(_DB_InstanceRecord*, int, uint32_t*);
  bool raised_to_minimum;
  // These five are format strings for S_printf_upgrade. The arguments are passed in the order
  // noted beside each, so a changed text must keep the order and type of its placeholders.
  const char* exists;   // routine, table, column, raster column id
  const char* created;  // table, column, raster column id, start
  const char* failed;   // table, column, raster column id, code
  const char* missing;  // database, owner, raster column id
  const char* unread;   // code, table, column, raster column id
};

// For raster column 5 with raster ids 3 and 7 in TZE_ras_5 and a minimum of 50, the first raster
// id is 50.
const RasterIdKind kRasterIds = {
    DBS_GENERATOR_RASTER, DB_raster_get_max_id, true,
    "Raster id generator %U for raster column %U,%U (%d) already exists.\n",
    "Raster id generator successfully created for raster column %U,%U (%d) with a starting id of %d.\n",
    "Unable to create raster id generatorfor raster column %U,%U (%d), error = %d\n",
    "Table %U.%U.TZE_ras_%d not found.\n",
    "Error %d in determining max raster id for raster column %U,%U (%d)\n"};
// The minimum does not apply to bands: with 20 as the largest id in TZE_bnd_5 the first band id is
// 21, even where the column's minimum is 50.
const RasterIdKind kBandIds = {
    DBS_GENERATOR_RASTERBAND, DB_rasterband_get_max_id, false,
    "Raster band generator %U for raster column %U,%U (%d) already exists.\n",
    "Raster band sequence successfully created for raster column %U,%U (%d) with a starting id of %d.\n",
    "Unable to create raster band sequence for raster column %U,%U (%d), error = %d\n",
    "Table %U.%U.TZE_bnd_%d not found.\n",
    "Error %d in determining max raster band id for raster column %U,%U (%d)\n"};

// One generator of a raster column: made above the largest id in use when it does not exist yet. A missing
// raster table passes to the next registration.
Next upgrade_raster_kind(_DB_InstanceRecord* conn, const _TZ_Registration& reg, const _TZ_RasterColumnRecord& rc,
                         const std::u16string& full, const RasterIdKind& k, int* code) {
  // The name uses the registration id while the largest id is looked up by raster column id, and
  // the two may differ: registration 16 can describe raster column 5. Both generators of a column
  // share this name and are told apart by the kind alone.
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(reg.database_name, reg.owner, reg.registration_id, routine);
  const int id = rc.rastercolumn_id;
  if (DBS_generator_exists(conn, k.kind, routine) == 1) {
    S_printf_upgrade(k.exists, routine, full.c_str(), rc.raster_column, id);
    return Next::kContinue;
  }
  uint32_t largest = 0;
  int status = k.largest(conn, id, &largest);
  if (status == TZE_TABLE_NOEXIST) {
    // The code is set to 0 so that upgrade_rasters can tell a missing table, which skips this
    // registration, from an error, which ends the run.
    S_printf_upgrade(k.missing, rc.database_name, rc.owner, id);
    *code = 0;
    return Next::kStop;
  }
  if (status != 0) {
    S_printf_upgrade(k.unread, status, full.c_str(), rc.raster_column, id);
    *code = status;
    return Next::kStop;
  }
  // A minimum of 0 can never exceed the start in the unsigned comparison, so it leaves the band
  // ids at the largest plus one.
  const int start = start_id(largest, k.raised_to_minimum ? rc.minimum_id : 0);
  status = DBS_generator_create(conn, k.kind, &reg, start);
  if (status == TZE_TABLE_EXISTS) status = 0;
  if (status == 0) {
    S_printf_upgrade(k.created, full.c_str(), rc.raster_column, id, start);
    return Next::kContinue;
  }
  S_printf_upgrade(k.failed, full.c_str(), rc.raster_column, id, status);
  *code = status;
  return Next::kStop;
}

// Raster and band ids of a raster column (0x40), then its storage keyword must still be readable. *code is the
// failure that ends the run; 0 with kStop passes to the next registration.
Next upgrade_rasters(_DB_InstanceRecord* conn, const _TZ_Registration& reg, int* code) {
  const std::u16string full = db_name_client_qualified(reg.owner, reg.table_name);
  _TZ_RasterColumnRecord rc{};
  int status = DB_rastercolumn_get_info_by_name(conn, nullptr, full.c_str(), nullptr, conn->current_user, &rc);
  // TZE_NO_PERMISSIONS is let through and the work goes on with the record; other errors skip the
  // registration with a report.
  if (status != 0 && status != TZE_NO_PERMISSIONS) {
    S_printf_upgrade("Unable to fetch raster column description for table %U (%d), error = %d\n", full.c_str(),
                     reg.registration_id, status);
    return Next::kContinue;
  }
  // Raster ids come before band ids. A missing raster table leaves at once, so neither the band
  // generator nor the storage keyword is tried for that column.
  for (const RasterIdKind* k : {&kRasterIds, &kBandIds}) {
    if (upgrade_raster_kind(conn, reg, rc, full, *k, code) == Next::kStop)
      return *code != 0 ? Next::kStop : Next::kContinue;
  }
  _DB_RasterConfigRecord config{};
  // An empty keyword is looked up as DEFAULTS. Only the status matters here; the configuration
  // read is discarded.
  status = db_read_raster_config(conn, &config, rc.config_keyword[0] != 0 ? rc.config_keyword : u"DEFAULTS");
  if (status == 0) return Next::kContinue;
  *code = status;
  return Next::kStop;
}

// Every registration, read whole first: the generators' DDL commits, which a scan's cursor would not survive.
int read_registrations(_DB_InstanceRecord* conn, std::vector<_TZ_Registration>* out) {
  _TZ_Registration reg{};
  // The argument 1 begins the scan and 0 fetches each later row.
  int status = DB_registration_scan(conn, 1, &reg);
  while (status == 0) {
    out->push_back(reg);
    reg = {};
    status = DB_registration_scan(conn, 0, &reg);
  }
  // TZE_FINISHED is the normal end of the scan. On another status the caller walks none of the
  // rows, even those already read.
  return status == TZE_FINISHED ? 0 : status;
}

// The administrator is the login tze or a login that is a member of the role tze (as the set-up admits it); the
// server answers, not the name the record holds.
bool is_administrator(_DB_InstanceRecord* conn, const char16_t* user) {
  char16_t admin[DB_USER_LEN] = u"";
  DB_instance_get_admin_user(conn, admin);
  // A matching name settles the question without a query.
  if (db_compare_names(conn, user, admin) == 0) return true;
  db::Statement st(conn);
  // The two-argument pg_has_role asks about the session's current user, not the name in `user`.
  // The count is 0 when the role does not exist or the user is no member, and a failed fetch also
  // counts as no member.
  st.prepare(u"SELECT count(*) FROM pg_catalog.pg_roles r WHERE r.rolname = ? AND pg_catalog.pg_has_role(r.oid, "
             u"'MEMBER')");
  st.bind(admin);
  const bool member = st.fetch_one() == 0 && st.int64(1) != 0;
  // Ends the transaction the query ran in; the answer has already been read into `member`.
  db_commit_ddlsql(conn);
  return member;
}

// Upgrades the registrations one after another and returns the first code that ends the run.
// Generators made before that point stay, and a repeated run passes over them and goes on with the
// rest.
int walk_registrations(_DB_InstanceRecord* conn, bool instance) {
  std::vector<_TZ_Registration> regs;
  int status = read_registrations(conn, &regs);
  if (status != 0) return status;
  for (const _TZ_Registration& reg : regs) {
    // This line of the report is put together by several calls and ended by the lone newline
    // below, so nothing else should be printed in between.
    S_printf_upgrade("Scan found %U.%U (%d): ", reg.owner, reg.table_name, reg.registration_id);
    if (reg.object_flags & TZ_REG_ROWID_SYSTEM) S_printf_upgrade("/ TZE-maintained row ids ");
    if (reg.object_flags & TZ_REG_LAYER) S_printf_upgrade("/ Layer ");
    if (reg.object_flags & 0x40) S_printf_upgrade("/ Raster Column ");
    S_printf_upgrade("\n");
    // A schema run handles only tables owned by the connection's current user; an instance run
    // takes every owner's.
    if (!instance && db_compare_names(conn, conn->current_user, reg.owner) != 0) {
      S_printf_upgrade("Not upgrading %U.%U.%U (%d), not owner and not performing global upgrade.\n",
                       reg.database_name, reg.owner, reg.table_name, reg.registration_id);
      continue;
    }
    int code = 0;
    // The flags are tested independently, so one registration can go through more than one of
    // these steps.
    if ((reg.object_flags & TZ_REG_ROWID_SYSTEM) && upgrade_rowids(conn, reg, &code) == Next::kStop) return code;
    if ((reg.object_flags & TZ_REG_LAYER) && (reg.object_flags & TZ_REG_ROWID_COLUMN) &&
        upgrade_fids(conn, reg, &code) == Next::kStop)
      return code;
    if ((reg.object_flags & TZ_REG_RASTER) && upgrade_rasters(conn, reg, &code) == Next::kStop) return code;
  }
  return 0;
}

}  // namespace

extern "C" {

void S_create_upgrade_log(_DB_InstanceRecord*, int instance_flag) {
  // A log left open by an earlier call gets its finish line and is closed first, so its stream is
  // not lost.
  if (g_upgrade_log != nullptr) S_close_upgrade_log();
  char home[1024] = "";
  const bool have_home = get_home_path(home, sizeof home) == 0;
  if (have_home) g_upgrade_log = open_log_in(std::string(home) + "/etc");
  // The working directory is the second choice, used when there is no home path or its etc folder
  // does not take the file.
  if (g_upgrade_log == nullptr) g_upgrade_log = open_log_in("");
  if (g_upgrade_log == nullptr) {
    std::fputs("Unable to create upgrade.log, reporting to stderr instead.\n\n", stderr);
    g_upgrade_log = stderr;
  }
  S_printf_upgrade("Upgrading instance to Pelmar %s\n", "9.2");
  S_printf_upgrade("TZEHOME:        %s\n", have_home ? home : "(unknown)");
  S_printf_upgrade("Upgrade Type:   %s\n", instance_flag ? "instance" : "schema");
  S_printf_upgrade("Upgrade Start:  %s\n\n", local_time().c_str());
}

// Besides the usual conversions, %U takes a UTF-16 string, which is written as UTF-8. Returns 0,
// or -1 when writing or flushing fails. It can be called with no log open; the text then goes to
// stderr.
int S_printf_upgrade(const char* fmt, ...) {
  FILE* out = g_upgrade_log != nullptr ? g_upgrade_log : stderr;
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  TZS_vsnprintf_utf8(text, sizeof text, fmt, ap);
  va_end(ap);
  // The finished text goes through fputs, so a percent sign in a table name is not taken for a
  // conversion.
  if (std::fputs(text, out) < 0) return -1;
  // Flushing after each call keeps the report up to the last step on file if the program ends
  // abruptly.
  return std::fflush(out) == 0 ? 0 : -1;
}

void S_close_upgrade_log(void) {
  if (g_upgrade_log == nullptr) return;
  // The finish line must be written before the stream is closed and the pointer cleared. It is
  // written for failed runs too, so it does not mean success.
  S_printf_upgrade("\nUpgrade Finish: %s\n", local_time().c_str());
  if (g_upgrade_log != stderr) std::fclose(g_upgrade_log);
  g_upgrade_log = nullptr;
}

int DBS_upgrade(_DB_InstanceRecord* conn, int instance_flag, const void*, int, int, int) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  char16_t user[DB_USER_LEN] = u"";
  DB_instance_get_current_user(conn, user);
  // The log is opened before the privilege check so that a refusal is recorded too. Each return
  // from here on must close it.
  S_create_upgrade_log(conn, instance_flag);
  // A schema run needs no administrator, because the walk leaves other owners' tables alone.
  if (instance_flag) {
    if (!is_administrator(conn, user)) {
      S_printf_upgrade("Upgrade must be run as 'tze' user.\n");
      S_close_upgrade_log();
      return TZE_NO_PERMISSIONS;
    }
    S_printf_upgrade("Successfully tested for required special privileges.\n");
  }
  int count = 0;
  int status = DB_instance_get_layer_count(conn, &count);
  if (status != 0) {
    S_printf_upgrade("Error %d in getting layer count for instance.\n", status);
    S_close_upgrade_log();
    return status;
  }
  // Rounds down to a multiple of five and adds ten, which leaves room for 6 to 10 more layers than
  // counted: 0 gives 10, 4 gives 10, 7 gives 15.
  const int size = count / 5 * 5 + 10;
  // The cache is made before the walk, so a failure here ends the run with no generator touched.
  // It is not freed on return; releasing it is left to the closing of the connection.
  status = db_layers_cache_create(conn, size);
  if (status != 0) {
    S_printf_upgrade("Error %d when trying to create layer cache for %d layers (rounded up).\n", status, size);
    S_close_upgrade_log();
    return status;
  }
  S_printf_upgrade("Successfully created layer cache for %d layers (rounded up).\n", size);
  S_printf_upgrade("About to start scan of TABLES_REGISTRY.\n");
  status = walk_registrations(conn, instance_flag != 0);
  S_close_upgrade_log();
  return status;
}

// A second entry point with the same effect and result as DBS_upgrade, which ignores the last four
// arguments as well.
int SM_convert(_DB_InstanceRecord* conn, int instance_flag, const void* unused1, int unused2, int unused3,
               int unused4) {
  return DBS_upgrade(conn, instance_flag, unused1, unused2, unused3, unused4);
}

}  // extern "C"
