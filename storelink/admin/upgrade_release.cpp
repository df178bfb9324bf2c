// upgrade_release.cpp: the release upgrade as one table of steps over the system tables, then configuration,
// shared state, the registered tables' generators and the release row; the LAYERS migration of the oldest
// layout; the release query.
#include "admin/upgrade_release.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "admin/admin_connection.h"
#include "admin/config_check.h"
#include "admin_steps.h"
#include "admin/upgrade_ids.h"
#include "instance/instance_upgrades.h"
#include "catalog/layer_ddl.h"
#include "catalog/layer_loader.h"
#include "catalog/table_drop.h"
#include "core/error_report.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "features/multiversion.h"
#include "instance/instance.h"
#include "instance/instance_checks.h"
#include "instance/instance_install.h"
#include "instance/instance_misc.h"
#include "schema/dbtune.h"
#include "schema/dbtune_admin.h"
#include "schema/id_sequences.h"
#include "schema/release_table.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema/table_upgrades.h"
#include "schema/version_tables.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"
#include "versions/registered_tables.h"

namespace {

// One run's switches and what it created, so that a later failure drops it again.
struct Run {
  // The conn, log and storage pointers are borrowed from the caller; nothing in Run frees them, so
  // they must stay valid for the whole run.
  _DB_InstanceRecord* conn;
  TZ_ERRLOG* log;
  const _DB_SystemStorageConfigRecord* storage;
  // Silences say(), the count of registered layers and the closing release lines. print() ignores
  // it, so messages to the log are written in quiet runs too.
  bool quiet;
  // Set once TABLE_REGISTRY has been made by this run. It has two readers: undo_registry, which
  // drops the table again, and run_table_schema, which fills it from LAYERS.
  bool registry_created = false;
  // Tells the STATE_LINEAGES step that STATES is brand new, so there are no older state rows whose
  // lineage names would have to be brought into line.
  bool states_created = false;
  // Decides two things in configuration_steps: whether the table is filled with its properties at
  // the end, and whether a failure on the way drops it.
  bool svrcfg_created = false;
  // Chooses between loading a fresh DBTUNE and migrating an existing one, and marks the table for
  // dropping if a later configuration step fails.
  bool dbtune_created = false;

  // Takes a printf-style format and hands the arguments on as a va_list. The callers use %U for
  // UTF-16 strings and %s for narrow ones, so a char16_t text must either go with %U or pass
  // through narrow_text first.
  void print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    TZS_vprint_tzeerr(log, 0, fmt, ap);
    va_end(ap);
  }
  // A progress line for the terminal, unless quiet.
  void say(const char* text) const {
    if (!quiet) std::fputs(text, stdout);
  }
  void xerr() { adm_print_xerr(conn, log); }

  // error_line is a format, not finished text: the callers put one %d in it for the status. The
  // creator is a callable without arguments that returns 0 on success.
  template <typename Creator>
  int create(const char* name, const char* error_line, Creator creator) {
    return adm_create_step(conn, name, error_line, log, creator);
  }
  // Returns the status it was given, so a caller can report and leave in one statement without
  // losing the code.
  int verify_failure(const char* name, int status) {
    adm_verify_failed(conn, name, status, log);
    return status;
  }
  // The tables this run made for the configuration, dropped again after a later failure.
  void drop_created_configuration() { adm_drop_made(conn, dbtune_created, svrcfg_created); }
};

// Works on single UTF-16 units: anything from 0x80 up becomes a question mark, so a character
// stored as a surrogate pair gives two of them. A null pointer yields an empty string.
std::string narrow_text(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) out += *p < 0x80 ? char(*p) : '?';
  return out;
}

// The standard table step: verify; missing → create; anything else but 0 → verify failure.
template <typename Test, typename Creator>
int table_step(Run& run, const char* name, Test test, Creator creator) {
  // The name becomes part of the format built below, so it must not contain a percent sign. For
  // "ARCHIVES" the format reads "ERROR in creating ARCHIVES table." followed by the line with %d
  // for the status.
  int status = test();
  if (status == TZE_TABLE_NOEXIST) {
    const std::string error_line = std::string("ERROR in creating ") + name + " table.\nError: %d\n";
    return run.create(name, error_line.c_str(), creator);
  }
  return status == 0 ? 0 : run.verify_failure(name, status);
}

// The callers zero the record before the load or migration, so an empty keyword means that no
// particular row was blamed and there is nothing to print.
void print_dbtune_failure(Run& run, const _DB_DbtuneFailedRow& failed) {
  if (failed.keyword[0] == 0) return;
  run.print("\n\tParameter %U of keyword %U failed to load.\n", failed.parameter_name, failed.keyword);
  run.print("\tConfig Keyword: %U\n", failed.keyword);
  run.print("\tParameter_name: %U\n", failed.parameter_name);
  run.print("\tConfig_string : %U\n\n", failed.config_string);
}

// An empty name means that no property was recorded. The value is printed as text if there is any,
// otherwise as the number, so a property with an empty text value shows its num_value.
void print_property_failure(Run& run, const _DB_ServerConfigError& failed) {
  if (failed.name[0] == 0) return;
  run.print("\n\tProperty name %s failed to load,\n", narrow_text(failed.name).c_str());
  if (failed.char_value[0] != 0)
    run.print("\twith Property value: %s\n", narrow_text(failed.char_value).c_str());
  else
    run.print("\twith Property value: %d\n", failed.num_value);
}

// ---- The LAYERS migration's steps ----

// The end of an undone LAYERS migration: a registry this run made goes too. Always a failure.
int undo_registry(Run& run) {
  // The registry is made before the LAYERS step but filled after it. If it stayed behind empty,
  // the next run would find it present, leave registry_created false and never load the layers
  // into it.
  if (run.registry_created) {
    const int status = DB_table_drop(run.conn, u"tze.table_registry");
    if (status != 0) {
      run.print("ERROR in deleting TABLE_REGISTRY table.\nError: %d\n", status);
      run.xerr();
      return TZE_FAILURE;
    }
  }
  run.print("Undo completes\n");
  return TZE_FAILURE;
}

// Moves the old table aside, creates the new one and copies the rows across. layers_30 holds the
// original rows throughout, which is what makes the way back possible: drop the new table, then
// give the old one its name again.
int migrate_old_layers(Run& run) {
  run.print("Upgrade LAYERS table...\n");
  // This has to come first, because the new table takes the name "layers". The helper also renames
  // the old table's indexes, whose names would otherwise collide with those of the new table.
  int status = S_layers_table_rename(run.conn, u"layers", "layers_30", run.log);
  if (status != 0) return status;
  status = DB_instance_layers_table_create(run.conn, run.storage);
  if (status != 0) {
    run.print("ERROR in creating new LAYERS table.\nError: %d\n", status);
    run.xerr();
    // With no new table in the way, the old one can simply take its name back. The message appears
    // when that fails too, and tells the operator where the rows are; layers_from_kept_table reads
    // from the same name.
    if (DB_table_rename(run.conn, u"tze.layers_30", u"layers") != 0) run.print("LAYERS table was renamed to %s.\n", "LAYERS_30");
    return TZE_FAILURE;
  }
  status = DB_layers_table_migrate(run.conn, u"tze.layers_30");
  if (status == 0) {
    run.print("LAYERS table upgraded...\n");
    return 0;
  }
  run.print("Error occurs when upgrading to the new table schema.\nUndo the changes...\n");
  // The half-filled new table must go before the rename below, since both use the name "layers".
  // If the drop fails, the original rows are still in layers_30 and the messages say so.
  status = DB_table_drop(run.conn, u"tze.layers");
  if (status != 0) {
    run.print("ERROR in deleting LAYERS table.\nError: %d\n", status);
    run.xerr();
    run.print("Undo failed, the orignal LAYERS table was renamed to %s.\n", "LAYERS_30");
    return TZE_FAILURE;
  }
  if (DB_table_rename(run.conn, u"tze.layers_30", u"layers") != 0) {
    run.print("Undo failed, the orignal LAYERS table was renamed to %U.\n", u"LAYERS_30");
    return TZE_FAILURE;
  }
  // Reached when LAYERS is back under its own name. The result is still a failure, so the upgrade
  // stops here although the undo succeeded.
  return undo_registry(run);
}

// No LAYERS table, but the old one kept as layers_30 by an earlier run that stopped: its rows come over.
int layers_from_kept_table(Run& run) {
  int status = DB_instance_layers_table_create(run.conn, run.storage);
  if (status != 0) {
    run.print("ERROR in creating LAYERS table.\nError: %d\n", status);
    run.xerr();
    return TZE_FAILURE;
  }
  status = DB_layers_table_migrate(run.conn, u"tze.layers_30");
  // TZE_TABLE_NOEXIST means there is no layers_30 to copy from. That is no error: the new LAYERS
  // table then simply starts empty.
  if (status == 0 || status == TZE_TABLE_NOEXIST) return 0;
  run.print("ERROR in copying data from old to new layers table.\n");
  // Only the new table is removed. layers_30 keeps the name it had at the start, so the next run
  // finds the same situation, with no LAYERS and the old rows set aside, and can try the copy
  // again.
  status = DB_table_drop(run.conn, u"tze.layers");
  if (status != 0) {
    run.print("ERROR in deleting LAYERS table.\nError: %d\n", status);
    run.xerr();
    run.print("Undo failed, the orignal LAYERS table was renamed to %s.\n", "tze.layers_30");
    return TZE_FAILURE;
  }
  return undo_registry(run);
}

// The existence check also tells the layout, and each answer has its own path: a current table,
// none at all, one that lacks recent columns, or the oldest layout that has to be rebuilt by
// copying.
int layers_step(Run& run) {
  int status = DB_instance_layers_table_exists(run.conn);
  switch (status) {
    case 0:
      DB_instance_layers_table_upgrade(run.conn, run.storage);
      return 0;
    case TZE_LAYERS_TABLE_MISSING:
      return layers_from_kept_table(run);
    case TZE_LAYERS_TABLE_NOT_CURRENT:
      // The columns are brought up to date before the table upgrade that follows, and a failure
      // here keeps that second step from running on a table with the old columns.
      status = DB_instance_layers_upgrade_columns(run.conn);
      if (status != 0) {
        run.print("ERROR in upgrading columns for the LAYERS table \nError: %d\n", status);
        return status;
      }
      status = DB_instance_layers_table_upgrade(run.conn, run.storage);
      if (status != 0) run.print("ERROR in upgrading layers table for 9.0 \nError: %d\n", status);
      return status;
    // A missing column marks the layout that cannot be upgraded in place; its rows are copied into
    // a new table instead.
    case TZE_ATTR_NOEXIST:
      return migrate_old_layers(run);
    default:
      run.print("Unable to verify the existence of the LAYERS table, error = %d.\n", status);
      run.xerr();
      return status;
  }
}

// The order matters: TABLE_REGISTRY is made before the LAYERS step, which may have to drop it
// again, and is filled after that step, when LAYERS has its final layout. A capacity of 0 or less
// turns off the size warning at the end.
int run_table_schema(Run& run, int capacity) {
  _DB_InstanceRecord* conn = run.conn;
  int status = DB_instance_current_state_lineage_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    run.say("Current_State_Lineage table being created...\n");
    status = DB_instance_current_state_lineage_table_create(conn, run.storage);
    if (status != 0) {
      run.print("ERROR in creating Current_State_Lineage table.\nError: %d\n", status);
      run.xerr();
      return TZE_FAILURE;
    }
    run.say("Current_State_Lineage table created...\n");
    DB_instance_lock(conn);
  } else if (status != 0) {
    return run.verify_failure("Current_State_Lineage", status);
  }

  status = DB_instance_registry_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    run.say("TABLE_REGISTRY table being created...\n");
    status = DB_instance_registry_table_create(conn, run.storage);
    if (status != 0) {
      run.print("ERROR in creating TABLE_REGISTRY table.\nError: %d\n", status);
      run.xerr();
      return TZE_FAILURE;
    }
    run.say("TABLE_REGISTRY table created...\n");
    DB_instance_lock(conn);
    run.registry_created = true;
  } else if (status != 0) {
    return run.verify_failure("TABLE_REGISTRY", status);
  }

  status = DB_instance_spatial_ref_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    status = run.create("SPATIAL_REFERENCES", "ERROR in creating SPATIAL_REFERENCE table.\nError: %d\n",
                        [&] { return DB_instance_spatial_ref_table_create(conn, run.storage); });
    // The step's own status is passed on here, while the upgrade branch below reports the status
    // in the log and returns TZE_FAILURE.
    if (status != 0) return status;
  } else if (status == TZE_ATTR_NOEXIST) {
    // TZE_ATTR_NOEXIST means that the table exists but lacks a column, so it is upgraded in place
    // and keeps its rows.
    run.print("SPATIAL_REFERENCES table being upgraded...\n");
    status = DB_instance_spatial_ref_table_upgrade(conn);
    if (status != 0) {
      run.print("ERROR in upgrading SPATIAL_REFERENCE table.\nError: %d\n", status);
      run.xerr();
      return TZE_FAILURE;
    }
    run.print("SPATIAL_REFERENCES table upgraded...\n");
  } else if (status != 0) {
    return run.verify_failure("SPATIAL_REFERENCES", status);
  }

  status = DB_instance_geocol_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    if (S_create_geocol_table(conn, run.storage, run.log) != 0) return TZE_FAILURE;
  } else if (status == TZE_INVALID_COLUMN_TYPE) {
    run.print("Found previous version of GEOMETRY_COLUMNS table,\n");
    if (DB_table_rename(conn, u"tze.geometry_columns", u"geometry_columns_30") != 0) {
      run.xerr();
      return TZE_FAILURE;
    }
    run.print("renamed to GEOMETRY_COLUMNS_30\n");
    if (S_create_geocol_table(conn, run.storage, run.log) != 0) return TZE_FAILURE;
  } else if (status != 0) {
    return run.verify_failure("GEOMETRY_COLUMNS", status);
  }

  status = layers_step(run);
  if (status != 0) return status;

  // An existing registry is left as it is. Only the one made in this run is empty and needs its
  // rows from LAYERS.
  if (run.registry_created) {
    int count = 0;
    status = DB_registry_load_from_layers(conn, 0, &count);
    if (status != 0) {
      run.print("ERROR in loading TABLE_REGISTRY table from LAYERS.\nError: %d\n", status);
      run.xerr();
      return TZE_FAILURE;
    }
    if (!run.quiet) std::printf("%d layers entered into TABLE_REGISTRY.\n", count);
    DB_instance_lock(conn);
    // A warning, not a failure. With a capacity of 500 and 620 layers entered, the three lines are
    // printed and the function still returns 0. They go straight to stdout, in quiet runs as well.
    if (capacity > 0 && count > capacity) {
      std::printf("WARNING: There are more entries in the TABLE_REGISTRY table (%d)\n", count);
      std::printf("         than REGISTRATIONS specified in nodhub.defs (%d)\n", capacity);
      std::printf("The hubctl can not be started for this instance until this is fixed. \n");
    }
  }
  return 0;
}

// ---- The release upgrade's steps after the LAYERS migration ----

int states_steps(Run& run, int stored_release) {
  // STATES comes first because the later steps build on it: the lineages may be built from its
  // rows, and its constraint and final upgrade need the table in place.
  _DB_InstanceRecord* conn = run.conn;
  int status = DB_instance_states_table_exists(conn, run.storage);
  if (status == TZE_TABLE_NOEXIST) {
    status = run.create("STATES", "ERROR in creating STATES table.\nError: %d\n",
                        [&] { return DB_instance_states_table_create(conn, run.storage); });
    if (status != 0) return status;
    // Set only after a successful creation; a converted older table leaves it false, since that
    // one has rows of its own.
    run.states_created = true;
  } else if (status == TZE_ATTR_NOEXIST) {
    // The lineage-list layout of older releases.
    run.print("STATES table being upgraded...\n");
    status = db_states_table_convert_layout(conn, run.storage);
    if (status != 0) {
      run.print("ERROR in upgrading STATES table schema.\nError: %d\n", status);
      run.xerr();
      return TZE_FAILURE;
    }
    run.print("STATES table upgraded...\n");
  } else if (status != 0) {
    return run.verify_failure("STATES", status);
  }

  status = DB_instance_versions_table_exists(conn, run.storage);
  if (status == TZE_TABLE_NOEXIST) {
    status = run.create("VERSIONS", "ERROR in creating VERSIONS table.\nError: %d\n",
                        [&] { return DB_instance_versions_table_create(conn, run.storage); });
    // TZE_INVALID_COLUMN_TYPE is let through together with 0: a VERSIONS table whose column type
    // differs is accepted and not altered here.
    if (status != 0) return status;
  } else if (status != 0 && status != TZE_INVALID_COLUMN_TYPE) {
    return run.verify_failure("VERSIONS", status);
  }

  // In a full upgrade run_table_schema has already made or verified this table, so the test
  // normally answers 0 and nothing is created a second time.
  status = table_step(run, "CURRENT_STATE_LINEAGE", [&] { return DB_instance_current_state_lineage_table_exists(conn); },
                      [&] { return DB_instance_current_state_lineage_table_create(conn, run.storage); });
  if (status != 0) return status;
  status = table_step(run, "MVTABLES_MODIFIED", [&] { return DB_instance_modified_table_exists(conn); },
                      [&] { return DB_instance_modified_table_create(conn, run.storage); });
  if (status != 0) return status;

  status = DB_instance_lineages_table_exists(conn, run.storage);
  if (status == 0) {
    // An existing table of the current layout still goes through this conversion, and a failure
    // ends the upgrade with the conversion's own status.
    status = DB_instance_lineages_convert_iot_table(conn, run.storage);
    if (status != 0) return status;
  } else if (status == TZE_TABLE_NOEXIST || status == TZE_ATTR_NOEXIST) {
    // Only an existing table can be converted; a missing one is built from the states.
    const bool migrate = status == TZE_ATTR_NOEXIST || (stored_release >= 81000 && stored_release <= 81199);
    // True exactly when the existing table lacks a column. With stored release 81100 and no table
    // at all, migrate is true but convert stays false, and the creator is told not to convert.
    const bool convert = migrate && status == TZE_ATTR_NOEXIST;
    status = run.create("STATE_LINEAGES", "ERROR in creating STATE_LINEAGES table.\nError: %d\n", [&] {
      // The last argument tells the creator whether STATES was made in this run. For a new STATES
      // table the renaming step below is skipped as well.
      int built = DB_instance_lineages_table_create(conn, run.storage, convert, run.states_created);
      // Rows built from the tree name their lineages by leaf: the states' names follow them.
      if (built == 0 && !run.states_created) built = S_upgrade_states_table(conn);
      return built;
    });
    if (status != 0) return status;
  } else {
    return run.verify_failure("STATE_LINEAGES", status);
  }

  status = DB_instance_states_constraint_exists(conn);
  // This one status leads to creating the constraint; any other non-zero status is logged and ends
  // the upgrade.
  if (status == -64) {
    status = run.create("STATES table constraint", "ERROR in creating STATES table constraint.\nError: %d\n",
                        [&] { return DB_instance_states_constraint_create(conn); });
    if (status != 0) return status;
  } else if (status != 0) {
    run.print("Unable to verify the existence of the STATES table constraint, error = %d.\n", status);
    return status;
  }

  // Runs whichever way STATES was obtained, whether created, converted or already current, and
  // only after its constraint exists.
  status = DB_instance_states_table_upgrade(conn, run.storage);
  if (status != 0) {
    run.print("ERROR in upgrading STATES table schema.\nError: %d\n", status);
    run.xerr();
    return TZE_FAILURE;
  }
  // Stale statistics do not make the schema wrong, so a failure here is only a warning and the
  // step still returns 0.
  if (DB_instance_update_system_table_stats(conn, "STATES") != 0)
    run.print("Warning: Unable to update statistics for STATES table.\n");
  return 0;
}

// stored_release matters for one table only, COLUMN_REGISTRY; the other steps decide by what the
// existence checks find.
int catalogue_steps(Run& run, int stored_release) {
  _DB_InstanceRecord* conn = run.conn;
  int status = DB_instance_rascol_table_exists(conn);
  if (status == 0) {
    status = DB_instance_raster_tables_upgrade(conn);
    if (status != 0) {
      run.print("ERROR in upgrading RASTER tables.\nError: %d\n", status);
      return TZE_FAILURE;
    }
  } else if (status == TZE_TABLE_NOEXIST) {
    status = run.create("RASTER_COLUMNS", "ERROR in creating RASTER_COLUMNS table.\nError: %d\n",
                        [&] { return DB_instance_rascol_table_create(conn, run.storage); });
    if (status != 0) return status;
  } else {
    return run.verify_failure("RASTER_COLUMNS", status);
  }

  status = DB_instance_metadata_table_exists(conn, run.storage);
  // Adding the missing column replaces the status, and the same chain below then judges the
  // result: 0 continues as if the table had been complete, while an ordinary error ends as a
  // verify failure.
  if (status == TZE_ATTR_NOEXIST) status = db_instance_metadata_add_database(conn);
  if (status == 0) {
    DB_instance_metadata_table_upgrade(conn);
  } else if (status == TZE_TABLE_NOEXIST) {
    status = run.create("METADATA", "ERROR in creating METADATA table.\nError: %d\n",
                        [&] { return DB_instance_metadata_table_create(conn, run.storage); });
    if (status != 0) return status;
  } else {
    return run.verify_failure("METADATA", status);
  }

  status = table_step(run, "LOCATORS", [&] { return DB_instance_tzelocators_table_exists(conn, run.storage); },
                      [&] { return DB_instance_tzelocators_table_create(conn, run.storage); });
  if (status != 0) return status;

  // The presence of the TAGS table stands for the whole set of XML tables: if it is missing, the
  // set is created in one call.
  status = DB_instance_xmltags_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    status = run.create("XML tables", "ERROR in creating XML tables.\nError: %d\n",
                        [&] { return DB_instance_xml_tables_create(conn, run.storage); });
    if (status != 0) return status;
  } else if (status != 0) {
    run.print("Unable to verify the existence of the TAGS table, error = %d.\n", status);
    return status;
  }

  status = DB_instance_column_registry_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    status = run.create("COLUMN_REGISTRY", "ERROR in creating COLUMN_REGISTRY table.\nError: %d\n",
                        [&] { return DB_instance_column_registry_table_create(conn, run.storage); });
    if (status != 0) return status;
  } else if (status == 0) {
    // The limit is inclusive: a table stored at release 90001 is still migrated, one at 90002 is
    // left alone.
    if (stored_release <= 90001) {
      status = DB_instance_column_regsitry_migrate90(conn, run.storage, stored_release);
      if (status != 0) {
        run.print("Unable to upgrade existing COLUMN_REGISTRY table error %d\n", status);
        return TZE_FAILURE;
      }
    }
  } else {
    return run.verify_failure("COLUMN_REGISTRY", status);
  }

  status = table_step(run, "ARCHIVES", [&] { return DB_instance_archives_table_exists(conn); },
                      [&] { return DB_instance_archives_table_create(conn, run.storage); });
  if (status != 0) return status;
  // The data model's change counters, which the installation makes too.
  status = table_step(run, "KDS_TABLES_LAST_MODIFIED", [&] { return DB_instance_kds_table_exists(conn); },
                      [&] { return DB_instance_kds_table_create(conn, run.storage); });
  if (status != 0) return status;
  status = table_step(run, "GCDRULES", [&] { return DB_instance_gcdrules_table_exists(conn); },
                      [&] { return DB_instance_gcdrules_table_create(conn, run.storage); });
  if (status != 0) return status;
  // The function takes a non-const pointer, hence the cast; run.storage itself is const because
  // the caller owns it. Its status becomes the result of the whole step.
  return DB_instance_shared_memory_create(conn, const_cast<_DB_SystemStorageConfigRecord*>(run.storage));
}

// Reads the release from the database again instead of using the caller's stored value, and hands
// it back through row_release for the trigger decision at the end of the upgrade.
int row_release_steps(Run& run, int* row_release) {
  _TZ_ReleaseInfo row{};
  int status = DB_instance_get_release(run.conn, &row);
  if (status != 0) {
    run.xerr();
    run.print("ERROR getting TZE server Release. (%d).\n", status);
    return status;
  }
  *row_release = row.release;
  // The two limits overlap. Release 40001 gets both upgrades, 40002 only the MVTABLES_MODIFIED
  // one, and 40003 neither.
  if (row.release <= 40001) {
    run.print("Upgrading LAYERS table ...\n");
    status = DB_instance_layers_table_upgrade(run.conn, run.storage);
    if (status != 0) {
      run.print("ERROR in upgrading LAYERS table.\nError : %d\n", status);
      return TZE_FAILURE;
    }
  }
  if (row.release <= 40002) {
    run.print("Upgrading MVTABLES_MODIFIED table ...\n");
    status = DB_instance_modified_table_upgrade(run.conn);
    if (status != 0) {
      run.print("ERROR in upgrading MVTABLES_MODIFIED table.\nError : %d\n", status);
      return TZE_FAILURE;
    }
  }
  return 0;
}

// Creates or upgrades the tables first and fills them last, with the stored procedures in between.
// The two created flags record what the run has made, so that a failing load can take new tables
// away and the next run starts by creating them again.
int configuration_steps(Run& run, _DB_ServerConfigRecord* server) {
  _DB_InstanceRecord* conn = run.conn;
  int status = DB_instance_logfile_pool_tables_exist(conn, 0);
  if (status == TZE_TABLE_NOEXIST) {
    status = run.create("LOGFILE_POOL tables", "ERROR in creating LOGFILE_POOL tables.\nError: %d\n",
                        [&] { return DB_instance_logfile_pool_tables_create(conn, run.storage, 0); });
    if (status != 0) return status;
  } else if (status != 0) {
    return run.verify_failure("LOGFILE_POOL", status);
  }

  status = DB_instance_svr_config_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    run.print("SERVER_CONFIG tables being created...\n");
    status = DB_instance_svr_config_tables_create(conn, run.storage);
    if (status != 0) {
      run.print("ERROR in creating SERVER_CONFIG table.\nError: %d\n", status);
      run.xerr();
      return TZE_FAILURE;
    }
    run.print("SERVER_CONFIG tables created...\n");
    run.svrcfg_created = true;
  } else if (status == 0) {
    // Zeroed so that print_property_failure can tell from an empty name that the migration blamed
    // no property.
    _DB_ServerConfigError failed{};
    status = DB_svr_config_table_migrate(conn, &failed);
    if (status != 0) {
      run.print("ERROR in upgrading server_config table.\nError: %d\n", status);
      run.xerr();
      print_property_failure(run, failed);
      return TZE_FAILURE;
    }
  } else {
    return run.verify_failure("SERVER_CONFIG", status);
  }

  status = DB_instance_dbtune_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    status = run.create("DBTUNE table", "ERROR in creating dbtune table.\nError: %d\n",
                        [&] { return DB_instance_dbtune_table_create(conn, run.storage); });
    if (status == 0) run.dbtune_created = true;
  } else if (status != 0) {
    status = run.verify_failure("DBTUNE", status);
  }
  // Shared exit for a failed creation and a failed check. dbtune_created is still false here, so
  // at most the SERVER_CONFIG tables made above are dropped.
  if (status != 0) {
    run.drop_created_configuration();
    return status;
  }

  status = DB_instance_stored_procedures_exists(conn);
  // Two answers lead to creation, 1 and TZE_SYSTEM_TABLES_NOT_CURRENT; the same call serves for
  // creating the procedures and for bringing them up to date.
  if (status == 1 || status == TZE_SYSTEM_TABLES_NOT_CURRENT) {
    run.print("DBMS stored procedures being created or updated...\n");
    status = DB_instance_stored_procedures_create(conn);
    if (status != 0) {
      run.print("ERROR in creating system stored procedures.\nError: %d\n", status);
      run.xerr();
      run.drop_created_configuration();
      return TZE_FAILURE;
    }
    run.print("DBMS stored procedures created or updated...\n");
  } else if (status != 0) {
    return status;
  }

  _DB_DbtuneFailedRow failed{};
  // A table made in this run is empty and gets its rows from dbtune.tze. An existing one keeps its
  // rows and is migrated instead.
  if (run.dbtune_created) {
    status = DB_instance_load_dbtune_table(conn, u"dbtune.tze", &failed);
    // This status counts as success for the load only; the migration branch has no such exception.
    if (status == -287) status = 0;
    if (status != 0) run.print("ERROR in loading dbtune table.\nError: %d\n", status);
  } else {
    status = DB_dbtune_table_migrate(conn, run.storage, &failed);
    if (status != 0) run.print("ERROR in upgrading dbtune table.\nError: %d\n", status);
  }
  // Both branches end here. The failed row is zeroed beforehand, so keyword details are printed
  // only if the load or migration filled them in.
  if (status != 0) {
    run.xerr();
    print_dbtune_failure(run, failed);
    run.drop_created_configuration();
    return TZE_FAILURE;
  }

  // An existing SERVER_CONFIG was already migrated above, so only a new one is loaded, from the
  // record that check_configuration was given at the start of the upgrade.
  if (run.svrcfg_created) {
    _DB_ServerConfigError property{};
    status = DB_instance_load_svr_config_table(conn, server, &property);
    if (status != 0) {
      run.print("ERROR in loading server_config table.\nError: %d\n", status);
      run.xerr();
      print_property_failure(run, property);
      // DBTUNE has been loaded successfully by now and is worth keeping. Clearing the flag limits
      // the drop to SERVER_CONFIG, and the next run finds DBTUNE in place and migrates it.
      run.dbtune_created = false;
      run.drop_created_configuration();
      return TZE_FAILURE;
    }
  }
  return 0;
}

int shared_state_steps(Run& run, const char* service) {
  // The upgrade of the registered tables is passed in as a callback, so the shared state step
  // decides when it runs. The callback logs its own failure and returns the status to that step.
  return adm_shared_state_step(run.conn, service, run.storage,
                               "Instance shared memory active, shutdown nodhub and try again.\n", run.log, [&] {
                                 const int status = DB_registered_tables_upgrade(run.conn);
                                 if (status != 0) {
                                   run.print("Unable to upgrade registered tables, error = %d.\n", status);
                                   run.xerr();
                                 }
                                 return status;
                               });
}

// Compares whole names without regard to case: "Oracle9i" matches "oracle9i", but "oracle11g" does
// not match "oracle". A null kind matches nothing.
bool kind_is(const char* kind, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (kind != nullptr && strcasecmp(kind, n) == 0) return true;
  return false;
}

// A kind outside the list, or a null one, skips the conversion and counts as success, so the
// upgrade goes on without it.
int convert_step(Run& run, const char* kind) {
  // The administration connection of this system is "postgresql"; the other kinds are the ones the
  // conversion was written for.
  if (!kind_is(kind, {"postgresql", "oracle", "oracle9i", "oracle10g", "sqlserver", "informix", "db2"})) return 0;
  int status = SM_convert(run.conn, 1, nullptr, 0, 0, 0);
  if (status == 0) return 0;
  if (status == TZE_NO_PERMISSIONS) {
    // Starts as an empty string, so the message can still be printed if the user lookup below
    // writes nothing.
    char16_t user[DB_USER_LEN] = u"";
    DB_instance_get_current_user(run.conn, user);
    run.print("The %s user cannot perform the upgrade.\nA user with dbo privileges is required.\n",
              narrow_text(user).c_str());
  } else {
    print_conn_error(run.conn, status, "Tables not converted to DBS.", run.log);
  }
  return status;
}

// Three situations: no release table, so one is created; a table that fails its check, which is
// dropped and created anew; a good table, whose row is updated.
int release_row_step(Run& run, int stored_release) {
  _TZ_ReleaseInfo current{};
  adm_current_release(&current);
  int status = DB_instance_release_table_exists(run.conn);
  if (status != 0) {
    if (status != TZE_TABLE_NOEXIST) {
      status = DB_instance_release_table_drop(run.conn);
      // If the drop finds no table after all, the goal is reached, so TZE_TABLE_NOEXIST is not an
      // error here.
      if (status != 0 && status != TZE_TABLE_NOEXIST) {
        run.print("ERROR deleting old VERSION table.\nError: %d\n", status);
        run.xerr();
        return TZE_FAILURE;
      }
    }
    run.print("VERSION/release table being created...\n");
    status = DB_instance_release_table_create(run.conn, &current, run.storage);
    if (status != 0) {
      run.print("ERROR creating VERSION/release table with current release.\nError: %d\n", status);
      return TZE_FAILURE;
    }
    run.print("VERSION/release table created...\n");
    // The new table was created with the current release, so there is no row left to update.
    return 0;
  }
  // With the switch off, an existing release row keeps its old value although the schema steps
  // before it have run.
  if (!Upgrade_release) return 0;
  status = DB_instance_update_release(run.conn, stored_release, &current);
  // The commit is tried only after a successful update, and a failure of either ends in the same
  // message.
  if (status == 0) status = db_commit_ddlsql(run.conn);
  if (status != 0) {
    run.print("ERROR creating VERSION table with current release.\nError: %d\n", status);
    return TZE_FAILURE;
  }
  if (!run.quiet) {
    char release[DB_REV_TEXT_LEN], date[DB_REV_TEXT_LEN], build[DB_REV_TEXT_LEN];
    DB_dbms_get_rev(release, date, build);
    std::printf("VERSION/release table updated to:\n\t%s %s %s %s\n", TZE_RELEASE_TEXT, release, build, date);
  }
  return 0;
}

}  // namespace

extern "C" {

void adm_current_release(_TZ_ReleaseInfo* release) {
  *release = {};
  // sscanf leaves a variable alone when its part is missing, so the zeros are the defaults: a text
  // of the form "10.2" would give 10, 2 and 0. The release number below is a constant of its own
  // and is not computed from these parts.
  int major = 0, minor = 0, bugfix = 0;
  std::sscanf(TZE_RELEASE_TEXT, "%d.%d.%d", &major, &minor, &bugfix);
  release->major = major;
  release->minor = minor;
  release->patch = bugfix;
  release->release = TZE_RELEASE_NUMBER;
  release->tzesvr_rel_low = TZE_RELEASE_LOW;
  char text[DB_REV_TEXT_LEN], date[DB_REV_TEXT_LEN], build[DB_REV_TEXT_LEN];
  DB_dbms_get_rev(text, date, build);
  // Room for three texts, each with at most DB_REV_TEXT_LEN - 1 characters, plus the two spaces
  // and the terminating zero.
  char description[3 * DB_REV_TEXT_LEN + 3];
  std::snprintf(description, sizeof description, "%s %s %s", text, build, date);
  constexpr size_t units = sizeof release->description / sizeof release->description[0];
  // Stops one unit before the end of the array. The whole record was zeroed at the start, so the
  // description is terminated even when it is cut short.
  for (size_t i = 0; i + 1 < units && description[i] != 0; ++i) release->description[i] = char16_t(description[i]);
}

// Works in two stages: the table is renamed first, then its indexes get a suffix taken from the
// new name. Both names are folded to lower case, and the old one gets the schema prefix if it has
// none: "LAYERS" becomes "tze.layers".
int S_layers_table_rename(_DB_InstanceRecord* conn, const char16_t* table, const char* new_name, TZ_ERRLOG* log) {
  if (conn == nullptr || table == nullptr || new_name == nullptr) return TZE_INVALID_POINTER;
  std::u16string to;
  for (const char* p = new_name; *p != 0; ++p) to += char16_t(static_cast<unsigned char>(*p));
  for (char16_t& ch : to) ch = (ch >= u'A' && ch <= u'Z') ? char16_t(ch - u'A' + u'a') : ch;
  std::u16string from = table;
  for (char16_t& ch : from) ch = (ch >= u'A' && ch <= u'Z') ? char16_t(ch - u'A' + u'a') : ch;
  if (from.rfind(u"tze.", 0) != 0) from = u"tze." + from;
  int status = DB_table_rename(conn, from.c_str(), to.c_str());
  if (status != 0) {
    TZS_print_tzeerr(log, 0, "Unable to rename LAYERS table, error = %d.\n", status);
    adm_print_xerr(conn, log);
    return status;
  }
  // Key and unique names are index names, one per schema: the renamed table's step aside for the new table's.
  std::vector<std::u16string> indexes;
  {
    // The names are gathered completely before any index is altered, and the inner block ends the
    // statement first. The lookup uses the new name because the table has already been renamed;
    // to_regclass gives null for an unknown table, which means no rows rather than an error.
    db::Statement st(conn);
    st.prepare(u"SELECT indexrelid::regclass::text FROM pg_index WHERE indrelid = to_regclass('tze.' || "
               u"quote_ident(?))");
    st.bind(to);
    st.for_each_row([&] {
      std::u16string name = st.text(1);
      // PostgreSQL writes the schema in front of a regclass name only when the search path would
      // not find it. The prefix is therefore optional here and is removed, as the ALTER statement
      // adds its own.
      if (name.rfind(u"tze.", 0) == 0) name.erase(0, 4);
      indexes.push_back(name);
      return 0;
    });
  }
  // Six is the length of "layers", so new_name is expected to begin with that word. A name of six
  // characters or fewer leaves nothing to take, and "_old" is used.
  const std::u16string suffix = to.size() > 6 ? to.substr(6) : u"_old";  // "layers_30" → "_30"
  for (const std::u16string& index : indexes) {
    // An index that already ends in the suffix was moved aside before; without this test a
    // repeated rename would add the suffix again.
    if (index.size() >= suffix.size() && index.compare(index.size() - suffix.size(), suffix.size(), suffix) == 0)
      continue;
    db_execute_ddlsql(conn,
                      (u"ALTER INDEX tze." + db_sql_quote(index) + u" RENAME TO " +
                       db_sql_quote(db_derived_name(index, suffix)))
                          .c_str(),
                      0, DB_DDL_COMMIT);
  }
  return 0;
}

// Shared by the two cases in run_table_schema, a missing table and one that was set aside. The
// exact status goes to the log, while the caller gets TZE_FAILURE.
int S_create_geocol_table(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  TZS_print_tzeerr(log, 0, "GEOMETRY_COLUMNS table being created...\n");
  int status = DB_instance_geocol_table_create(conn, storage);
  if (status != 0) {
    TZS_print_tzeerr(log, 0, "ERROR in creating GEOMETRY_COLUMNS table.\nError: %d\n", status);
    adm_print_xerr(conn, log);
    return TZE_FAILURE;
  }
  TZS_print_tzeerr(log, 0, "GEOMETRY_COLUMNS table created...\n");
  return 0;
}

// Takes no lock itself; both callers below take the instance lock first. It works with a Run of
// its own, so registry_created starts false on each call and is not visible to the caller's Run.
int upgrade_table_schema(_DB_InstanceRecord* conn, int registration_capacity,
                         const _DB_SystemStorageConfigRecord* storage, int quiet, int, TZ_ERRLOG* log) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  Run run{conn, log, storage, quiet != 0};
  return run_table_schema(run, registration_capacity);
}

int ADM_upgrade_table_schema(_DB_InstanceRecord* conn, int quiet, int reserved, TZ_ERRLOG* log) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // Owned by this function and freed after the upgrade, also when the lock could not be taken and
  // the upgrade never ran.
  auto* storage = static_cast<_DB_SystemStorageConfigRecord*>(std::calloc(1, sizeof(_DB_SystemStorageConfigRecord)));
  if (storage == nullptr) return TZE_OUT_OF_SVMEM;
  int status = DB_read_system_tab_storage_config(conn, u"DATA_DICTIONARY", storage);
  if (status != 0) {
    TZS_print_tzeerr(log, 0, "Warning: Unable to read system storage parameters,from dbtune (%d)\n", status);
    // A failed read may have filled part of the record. Clearing it lets the tables be created
    // with an empty storage configuration instead of a mixed one.
    std::memset(storage, 0, sizeof *storage);
  }
  // The registration capacity comes from the configuration as the upgrade reads it; without one, no check.
  auto config = std::make_unique<ADM_ListenerConfig>();
  auto server = std::make_unique<_DB_ServerConfigRecord>();
  *config = {};
  *server = {};
  // Unlike in the full upgrade, a configuration that fails its check does not stop the run. The
  // capacity becomes 0, which only turns off the warning about too many registrations.
  const int capacity = check_configuration(conn, config.get(), server.get(), 1, log) == 0 ? config->REGISTRATIONS : 0;
  status = adm_instance_lock(conn);
  if (status == 0) status = upgrade_table_schema(conn, capacity, storage, quiet, reserved, log);
  std::free(storage);
  return status;
}

// Finds the service name from the home path and leaves the work to adm_upgrade_release_for, which
// callers that already know the service can use directly.
int ADM_upgrade_release(_DB_InstanceRecord* conn, const char* dbms_kind, const char16_t* schema_owner,
                        const _TZ_ReleaseInfo* stored, int quiet, int reserved,
                        const _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log) {
  char home[1024];
  if (get_home_path(home, sizeof home) != 0) return TZE_INVALID_TZEHOME;
  char service[256];
  adm_service_name(nullptr, home, service, sizeof service);
  return adm_upgrade_release_for(service, conn, dbms_kind, schema_owner, stored, quiet, reserved, storage, log);
}

// Runs the steps in a fixed order, and the first failing one ends the upgrade. Since each step
// checks what exists before it creates or changes tables, a later run can pass over those already
// in place.
int adm_upgrade_release_for(const char* service, _DB_InstanceRecord* conn, const char* dbms_kind, const char16_t*,
                            const _TZ_ReleaseInfo* stored, int quiet, int reserved,
                            const _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log) {
  if (conn == nullptr || stored == nullptr) return TZE_INVALID_POINTER;
  auto config = std::make_unique<ADM_ListenerConfig>();
  auto server = std::make_unique<_DB_ServerConfigRecord>();
  *config = {};
  *server = {};
  // Done before the lock and the first table step, so a configuration that fails its check ends
  // the run early. The server record is used again when a new SERVER_CONFIG is filled.
  int status = check_configuration(conn, config.get(), server.get(), quiet, log);
  if (status != 0) return status;
  Run run{conn, log, storage, quiet != 0};

  status = adm_instance_lock(conn);
  // The one lock failure that is reported without ending the run; every other non-zero status
  // returns.
  if (status == TZE_FAILURE) {
    run.print("VERSION table not found when locking!\n");
  } else if (status == TZE_DBMS_ERROR) {
    run.print("Underlying DBMS error while attempting to lock database.\n");
    return status;
  } else if (status == TZE_LOCK_CONFLICT) {
    run.print("Lock conflict detected for underlying database, either tzesetup\n");
    run.print("or another hubctl is running, or someone is updating the VERSION table.\n");
    return status;
  } else if (status != 0) {
    return status;
  }

  // Failures of this first stage all become TZE_FAILURE, whereas the steps after it return their
  // own status.
  if (upgrade_table_schema(conn, config->REGISTRATIONS, storage, quiet, reserved, log) != 0) return TZE_FAILURE;
  if ((status = states_steps(run, stored->release)) != 0) return status;
  if ((status = catalogue_steps(run, stored->release)) != 0) return status;
  int row_release = 0;
  if ((status = row_release_steps(run, &row_release)) != 0) return status;
  if ((status = configuration_steps(run, server.get())) != 0) return status;
  if ((status = shared_state_steps(run, service)) != 0) return status;
  if ((status = convert_step(run, dbms_kind)) != 0) return status;
  // The release is recorded only after the schema, configuration, shared state and conversion
  // steps have succeeded. A run that stops earlier leaves the old number in an existing row, so
  // the instance does not pass for upgraded.
  if ((status = release_row_step(run, stored->release)) != 0) return status;
  if ((status = adm_give_to_admin(conn, log)) != 0) return status;
  adm_login_proof(conn, log);
  // row_release was read before the row was updated, so this compares the release the instance
  // came from. If that is newer than this software, the triggers are left alone and the result is
  // 0.
  return row_release <= TZE_RELEASE_NUMBER ? DB_layer_upgrade_user_triggers(conn) : 0;
}

// Answers with two releases: the one stored in the instance and the one this software was built
// as. If the connection fails, neither output is written.
int DB_server_get_release(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                          const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                          const char16_t* password, const char16_t* home, TZ_ERRLOG* log, _TZ_ReleaseInfo* software,
                          _TZ_ReleaseInfo* instance) {
  if (software == nullptr || instance == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Filled by position, so the order must match the fields of ADM_ConnectionArgs. Several
  // neighbours have the same type, and the compiler would not notice if two of them were
  // exchanged.
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  _DB_InstanceRecord* conn = nullptr;
  int status = adm_connect(args, &conn, log, false);
  if (status == 0) {
    *instance = {};
    status = DB_instance_get_release(conn, instance);
    // The message needs the open connection, so it is printed before the close at the end.
    if (status != 0) print_conn_error(conn, status, "Error in getting TZE server Release", log);
  }
  if (status == 0) {
    adm_current_release(software);
    // adm_current_release has just set this field; the query reports it as 0 instead.
    software->tzesvr_rel_low = 0;
  }
  // Depends on the pointer and not on the status, so a connection is closed after a failed release
  // query as well as after success.
  if (conn != nullptr) DB_instance_close(conn);
  return status;
}

int DB_GCDRULE_ChangeOwner(const char16_t*, const char16_t*, const char16_t*, int, const char16_t*, const char16_t*,
                           TZ_ERRLOG*) {
  return 0;
}

int DB_FixKDSProcedures(const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                        TZ_ERRLOG*) {
  return 0;
}

}  // extern "C"
