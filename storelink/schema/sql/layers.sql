-- layers.sql: the routines that write a layer's rows (layers, geometry_columns) and its spatial reference
-- row, and the extent of a layer's shapes read from the GiST index's statistics.
--
-- tze.layer_caller_may_edit(ownerVAR varchar, table_nameVAR varchar) -> boolean
--   True for the table's owner or the administrator (registration_caller_ok), or for a user who may insert,
--   update or delete rows of the table (such a user widens the extent at the end of an edit).
-- tze.insert_layer(layer_idVAR, descriptionVAR, database_nameVAR, ownerVAR, table_nameVAR, spatial_columnVAR,
--   eflagsVAR, layer_maskVAR, minxVAR, minyVAR, maxxVAR, maxyVAR, minzVAR, minmVAR, maxzVAR, maxmVAR, cdateVAR,
--   layer_configVAR, optimal_array_sizeVAR, stats_dateVAR, minimum_idVAR, sridVAR, base_layer_idVAR,
--   secondary_sridVAR, geo_typeVAR) -> integer
--   The geometry_columns row (an existing one is kept), then the layers row. -20019 when the layers row
--   exists (the geometry_columns row this call made is removed again).
-- tze.delete_layer(old_layer_id integer) -> integer
--   The layers row, then the geometry_columns rows of its table and column. An unknown id deletes nothing.
-- tze.update_layer(layer_idVAR, descriptionVAR, eflagsVAR, layer_maskVAR, minxVAR, minyVAR, maxxVAR, maxyVAR,
--   minzVAR, minmVAR, maxzVAR, maxmVAR, layer_configVAR, optimal_array_sizeVAR, stats_dateVAR, minimum_idVAR,
--   secondary_sridVAR) -> integer
--   An empty z or m range (min > max) is stored as NULLs.
-- tze.update_layer_extent(wanted_layer_id, new_minx, new_miny, new_maxx, new_maxy, new_minz, new_minm,
--   new_maxz, new_maxm) -> integer
--   Widens the stored extent in one UPDATE, so two sessions widening at once both count: a bound moves only
--   outwards; a NULL argument leaves its bound; a NULL stored z or m bound takes the argument.
-- tze.change_layer_table_name(new_table_name varchar, wanted_layer_id integer) -> integer
-- tze.update_layer_srid(wanted_layer_id integer, new_srid integer) -> integer
-- tze.insert_spatial_ref(sridVAR, falsexVAR, falseyVAR, xyunitsVAR, falsezVAR, zunitsVAR, falsemVAR,
--   munitsVAR, xycluster_tolVAR, zcluster_tolVAR, mcluster_tolVAR, srtextVAR, object_flagsVAR) -> integer
--   Any user may add a spatial reference (a new layer needs one); a duplicate srid raises 23505.
-- tze.update_spatial_references(wanted_layer_id, new_srtext, new_xycluster_tol, new_zcluster_tol,
--   new_mcluster_tol, new_epsg) -> integer
--   The layer's reference in place; a new text takes the EPSG authority new_epsg (the caller's identification
--   of the text with PROJ, as at creation), or none when it is 0 or NULL; an unchanged text keeps its own.
-- tze.tze_rtree_box(ownerVAR, table_nameVAR, spatial_columnVAR) -> (minx, maxx, miny, maxy)
--   The box of the column's two-dimensional GiST index read from its root (the union of the root's keys:
--   every row the index holds lies inside it, its bounds rounded outwards to the index's single precision),
--   or, for a column without such an index, the extent of its values; all 0 for an empty or unknown column.
--   Never a statistics estimate, which misses rows written since the last ANALYZE.
--
-- Each writer answers one integer: 0 on success; -20025 when the caller may not change the layer; -20019
-- for an existing layer (insert); -20220 when the layer's table is gone (update); another DBMS error number
-- passed through. Writers run with the owner's rights (SECURITY DEFINER) because PUBLIC may call them.
-- Each writer given a layer id refuses its caller with layer_check_caller (writer_support.sql), answered as a
-- missing right; an id that names no layer is not refused, and its statements change nothing. insert_layer
-- refuses through owner_check_caller; delete_layer and change_layer_table_name are the row helpers
-- owned_row_delete and owned_row_rename over layers and geometry_columns.
-- Called by: catalog/layer_rows.cpp (DB_sp_layers_def_*), the spatial-reference lookup (insert_spatial_ref),
-- the layer-envelope code (tze_rtree_box). Needs errors.sql, writer_support.sql and registration.sql loaded first.

CREATE OR REPLACE FUNCTION {{OWNER}}.layer_caller_may_edit(ownerVAR varchar, table_nameVAR varchar)
RETURNS boolean LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  rel oid;
BEGIN
  IF {{OWNER}}.registration_caller_ok(ownerVAR) THEN
    RETURN true;
  END IF;
  rel := {{OWNER}}.user_table_oid(ownerVAR, table_nameVAR);
  RETURN rel IS NOT NULL AND has_table_privilege(session_user, rel, 'INSERT, UPDATE, DELETE');
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_layer(
    layer_idVAR integer, descriptionVAR varchar, database_nameVAR varchar, ownerVAR varchar,
    table_nameVAR varchar, spatial_columnVAR varchar, eflagsVAR integer, layer_maskVAR integer,
    minxVAR float8, minyVAR float8, maxxVAR float8, maxyVAR float8, minzVAR float8, minmVAR float8,
    maxzVAR float8, maxmVAR float8, cdateVAR integer, layer_configVAR varchar, optimal_array_sizeVAR integer,
    stats_dateVAR integer, minimum_idVAR integer, sridVAR integer, base_layer_idVAR integer,
    secondary_sridVAR integer, geo_typeVAR integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
DECLARE
  sql_code integer;
  st text;
  cn text;
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(ownerVAR);
  -- The column's geometry_columns row may be there already: it is kept.
  BEGIN
    INSERT INTO {{OWNER}}.geometry_columns (f_table_catalog, f_table_schema, f_table_name, f_geometry_column,
        geometry_type, srid)
      VALUES (database_nameVAR, ownerVAR, table_nameVAR, spatial_columnVAR, geo_typeVAR, sridVAR);
  EXCEPTION WHEN unique_violation THEN
    GET STACKED DIAGNOSTICS cn = CONSTRAINT_NAME;
    IF {{OWNER}}.ifx_sqlcode('23505', 'INSERT', cn) = -239 THEN
      RAISE;
    END IF;
  END;
  INSERT INTO {{OWNER}}.layers (layer_id, description, database_name, owner, table_name, spatial_column,
      eflags, layer_mask, minx, miny, maxx, maxy, minz, maxz, minm, maxm, cdate, layer_config,
      optimal_array_size, stats_date, minimum_id, srid, base_layer_id, secondary_srid)
    VALUES (layer_idVAR, descriptionVAR, database_nameVAR, ownerVAR, table_nameVAR, spatial_columnVAR,
      eflagsVAR, layer_maskVAR, minxVAR, minyVAR, maxxVAR, maxyVAR, minzVAR, maxzVAR, minmVAR, maxmVAR,
      cdateVAR, layer_configVAR, optimal_array_sizeVAR, stats_dateVAR, minimum_idVAR, sridVAR,
      base_layer_idVAR, secondary_sridVAR);
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  -- A geometry_columns row this call made goes with the block. A duplicate below the constraints reaches the
  -- caller as the DBMS error.
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  sql_code := {{OWNER}}.ifx_sqlcode(st, 'INSERT', cn);
  IF sql_code = -239 THEN
    RAISE;
  END IF;
  RETURN CASE sql_code WHEN -268 THEN -20019 WHEN -275 THEN -20025 ELSE sql_code END;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_layer(old_layer_id integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.owned_row_delete('{{OWNER}}.layer_check_caller', '{{OWNER}}.layers', 'layer_id', old_layer_id,
    '{{OWNER}}.geometry_columns', '{f_table_schema, f_table_name, f_geometry_column}',
    '{owner, table_name, spatial_column}');
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_layer(
    layer_idVAR integer, descriptionVAR varchar, eflagsVAR integer, layer_maskVAR integer, minxVAR float8,
    minyVAR float8, maxxVAR float8, maxyVAR float8, minzVAR float8, minmVAR float8, maxzVAR float8,
    maxmVAR float8, layer_configVAR varchar, optimal_array_sizeVAR integer, stats_dateVAR integer,
    minimum_idVAR integer, secondary_sridVAR integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
DECLARE
  empty_z boolean := minzVAR > maxzVAR;
  empty_m boolean := minmVAR > maxmVAR;
BEGIN
  PERFORM {{OWNER}}.layer_check_caller(layer_idVAR);
  UPDATE {{OWNER}}.layers
     SET description = descriptionVAR, eflags = eflagsVAR, layer_mask = layer_maskVAR, minx = minxVAR,
         miny = minyVAR, maxx = maxxVAR, maxy = maxyVAR,
         minz = CASE WHEN empty_z THEN NULL ELSE minzVAR END, maxz = CASE WHEN empty_z THEN NULL ELSE maxzVAR END,
         minm = CASE WHEN empty_m THEN NULL ELSE minmVAR END, maxm = CASE WHEN empty_m THEN NULL ELSE maxmVAR END,
         layer_config = layer_configVAR, optimal_array_size = optimal_array_sizeVAR, stats_date = stats_dateVAR,
         minimum_id = minimum_idVAR, secondary_srid = secondary_sridVAR
   WHERE layer_id = layer_idVAR;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
WHEN undefined_table THEN
  RETURN -20220;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_layer_extent(
    wanted_layer_id integer, new_minx float8, new_miny float8, new_maxx float8, new_maxy float8,
    new_minz float8, new_minm float8, new_maxz float8, new_maxm float8)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.layer_check_caller(wanted_layer_id, true);
  -- One statement reads and writes the row under its lock: no widening of another session is lost.
  UPDATE {{OWNER}}.layers
     SET minx = CASE WHEN minx > new_minx THEN new_minx ELSE minx END,
         miny = CASE WHEN miny > new_miny THEN new_miny ELSE miny END,
         maxx = CASE WHEN maxx < new_maxx THEN new_maxx ELSE maxx END,
         maxy = CASE WHEN maxy < new_maxy THEN new_maxy ELSE maxy END,
         minz = CASE WHEN new_minz IS NULL THEN minz WHEN minz IS NULL OR minz > new_minz THEN new_minz
                     ELSE minz END,
         minm = CASE WHEN new_minm IS NULL THEN minm WHEN minm IS NULL OR minm > new_minm THEN new_minm
                     ELSE minm END,
         maxz = CASE WHEN new_maxz IS NULL THEN maxz WHEN maxz IS NULL OR maxz < new_maxz THEN new_maxz
                     ELSE maxz END,
         maxm = CASE WHEN new_maxm IS NULL THEN maxm WHEN maxm IS NULL OR maxm < new_maxm THEN new_maxm
                     ELSE maxm END
   WHERE layer_id = wanted_layer_id;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.change_layer_table_name(new_table_name varchar, wanted_layer_id integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.owned_row_rename('{{OWNER}}.layer_check_caller', '{{OWNER}}.layers', 'layer_id', wanted_layer_id,
    'table_name', new_table_name, '{{OWNER}}.geometry_columns', '{f_table_schema, f_table_name, f_geometry_column}',
    '{owner, table_name, spatial_column}');
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_layer_srid(wanted_layer_id integer, new_srid integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.layer_check_caller(wanted_layer_id);
  UPDATE {{OWNER}}.layers SET srid = new_srid WHERE layer_id = wanted_layer_id;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_spatial_ref(
    sridVAR integer, falsexVAR float8, falseyVAR float8, xyunitsVAR float8, falsezVAR float8, zunitsVAR float8,
    falsemVAR float8, munitsVAR float8, xycluster_tolVAR float8, zcluster_tolVAR float8,
    mcluster_tolVAR float8, srtextVAR varchar, object_flagsVAR integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  INSERT INTO {{OWNER}}.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits,
      xycluster_tol, zcluster_tol, mcluster_tol, srtext, object_flags)
    VALUES (sridVAR, falsexVAR, falseyVAR, xyunitsVAR, falsezVAR, zunitsVAR, falsemVAR, munitsVAR,
      xycluster_tolVAR, zcluster_tolVAR, mcluster_tolVAR, srtextVAR, object_flagsVAR);
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

-- The form without the identification: an instance installed before it would keep it as an overload.
DROP FUNCTION IF EXISTS {{OWNER}}.update_spatial_references(integer, varchar, float8, float8, float8);
CREATE OR REPLACE FUNCTION {{OWNER}}.update_spatial_references(
    wanted_layer_id integer, new_srtext varchar, new_xycluster_tol float8, new_zcluster_tol float8,
    new_mcluster_tol float8, new_epsg integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.layer_check_caller(wanted_layer_id);
  -- A changed text changes the authority to the one identified for it, or to none.
  UPDATE {{OWNER}}.spatial_references
     SET srtext = new_srtext, xycluster_tol = new_xycluster_tol, zcluster_tol = new_zcluster_tol,
         mcluster_tol = new_mcluster_tol,
         auth_name = CASE WHEN rtrim(srtext) = rtrim(new_srtext) THEN auth_name
                          WHEN coalesce(new_epsg, 0) > 0 THEN 'EPSG' END,
         auth_srid = CASE WHEN rtrim(srtext) = rtrim(new_srtext) THEN auth_srid
                          WHEN coalesce(new_epsg, 0) > 0 THEN new_epsg END
   WHERE srid = (SELECT srid FROM {{OWNER}}.layers WHERE layer_id = wanted_layer_id);
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_rtree_box(ownerVAR varchar, table_nameVAR varchar,
    spatial_columnVAR varchar, OUT minx float8, OUT maxx float8, OUT miny float8, OUT maxy float8)
LANGUAGE plpgsql STABLE SET search_path = public, pg_catalog, pg_temp AS $$
DECLARE
  box box2d;
BEGIN
  minx := 0; maxx := 0; miny := 0; maxy := 0;
  IF to_regclass(format('%I.%I', ownerVAR, table_nameVAR)) IS NULL THEN
    RETURN;
  END IF;
  -- The index is read only for a caller who may read the column, as the scan below requires.
  IF has_column_privilege(format('%I.%I', ownerVAR, table_nameVAR), spatial_columnVAR, 'SELECT') THEN
    box := _postgis_index_extent(format('%I.%I', ownerVAR, table_nameVAR)::regclass, spatial_columnVAR);
  END IF;
  IF box IS NULL THEN
    EXECUTE format('SELECT ST_Extent(%I)::box2d FROM %I.%I', spatial_columnVAR, ownerVAR, table_nameVAR)
      INTO box;
  END IF;
  IF box IS NOT NULL THEN
    minx := ST_XMin(box); maxx := ST_XMax(box); miny := ST_YMin(box); maxy := ST_YMax(box);
  END IF;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.layer_caller_may_edit(varchar, varchar),
  {{OWNER}}.insert_layer(integer, varchar, varchar, varchar, varchar, varchar, integer, integer, float8, float8,
                         float8, float8, float8, float8, float8, float8, integer, varchar, integer, integer,
                         integer, integer, integer, integer, integer),
  {{OWNER}}.delete_layer(integer),
  {{OWNER}}.update_layer(integer, varchar, integer, integer, float8, float8, float8, float8, float8, float8,
                         float8, float8, varchar, integer, integer, integer, integer),
  {{OWNER}}.update_layer_extent(integer, float8, float8, float8, float8, float8, float8, float8, float8),
  {{OWNER}}.change_layer_table_name(varchar, integer), {{OWNER}}.update_layer_srid(integer, integer),
  {{OWNER}}.insert_spatial_ref(integer, float8, float8, float8, float8, float8, float8, float8, float8, float8,
                               float8, varchar, integer),
  {{OWNER}}.update_spatial_references(integer, varchar, float8, float8, float8, integer),
  {{OWNER}}.tze_rtree_box(varchar, varchar, varchar)
  TO PUBLIC;
