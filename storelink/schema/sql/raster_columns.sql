-- raster_columns.sql: the routines that write the raster-column catalogue {{OWNER}}.raster_columns.
--
-- tze.insert_rastercolumn(rastercolumn_id_v, description_v, database_name_v, owner_v, table_name_v,
--   raster_column_v, cdate_v, config_keyword_v, minimum_id_v, base_rastercolumn_id_v, rastercolumn_mask_v,
--   srid_v) -> void                                           one row, the columns in parameter order
-- tze.delete_rastercolumn(rastercolumn_id_v) -> void
-- tze.update_rastercolumn(rastercolumn_id_v, description_v, config_keyword_v, minimum_id_v,
--   rastercolumn_mask_v) -> void
-- tze.rename_rastercolumn(rastercolumn_id_v, table_name_v) -> void
-- tze.update_rastercolumn_srid(rastercolumn_id_v, srid_v) -> void
-- tze.update_rastercolumn_spatial_ref(rastercolumn_id_v, srtext_v) -> void
--   Sets the text of the raster column's spatial reference (shared with every layer that uses it).
--
-- None answers a code: a DBMS error reaches the caller as such. Writers run with the owner's rights because
-- PUBLIC may execute them, so each refuses (42501) a caller who is neither the administrator nor the owner of
-- the raster column (registration_caller_ok of registration.sql). Called by the raster-column code; needs
-- raster_columns and spatial_references.

CREATE OR REPLACE FUNCTION {{OWNER}}.rastercolumn_check_owner(ownerVAR varchar) RETURNS void
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF ownerVAR IS NOT NULL AND NOT {{OWNER}}.registration_caller_ok(ownerVAR) THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('%s may not change raster columns of %s', session_user, ownerVAR);
  END IF;
END $$;

-- The check for an existing raster column (none: nothing to refuse, the statement changes no row).
CREATE OR REPLACE FUNCTION {{OWNER}}.rastercolumn_check_caller(rastercolumn_id_v integer) RETURNS void
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
SELECT {{OWNER}}.rastercolumn_check_owner(
    (SELECT owner FROM {{OWNER}}.raster_columns WHERE rastercolumn_id = rastercolumn_id_v)) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_rastercolumn(
    rastercolumn_id_v integer, description_v varchar, database_name_v varchar, owner_v varchar,
    table_name_v varchar, raster_column_v varchar, cdate_v integer, config_keyword_v varchar,
    minimum_id_v integer, base_rastercolumn_id_v integer, rastercolumn_mask_v integer, srid_v integer)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.rastercolumn_check_owner(coalesce(owner_v, ''));
  INSERT INTO {{OWNER}}.raster_columns (rastercolumn_id, description, database_name, owner, table_name,
      raster_column, cdate, config_keyword, minimum_id, base_rastercolumn_id, rastercolumn_mask, srid)
  VALUES (rastercolumn_id_v, description_v, database_name_v, owner_v, table_name_v, raster_column_v, cdate_v,
      config_keyword_v, minimum_id_v, base_rastercolumn_id_v, rastercolumn_mask_v, srid_v);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_rastercolumn(rastercolumn_id_v integer)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.rastercolumn_check_caller(rastercolumn_id_v);
  DELETE FROM {{OWNER}}.raster_columns WHERE rastercolumn_id = rastercolumn_id_v;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_rastercolumn(
    rastercolumn_id_v integer, description_v varchar, config_keyword_v varchar, minimum_id_v integer,
    rastercolumn_mask_v integer)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.rastercolumn_check_caller(rastercolumn_id_v);
  UPDATE {{OWNER}}.raster_columns
     SET description = description_v, config_keyword = config_keyword_v, minimum_id = minimum_id_v,
         rastercolumn_mask = rastercolumn_mask_v
   WHERE rastercolumn_id = rastercolumn_id_v;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.rename_rastercolumn(rastercolumn_id_v integer, table_name_v varchar)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.rastercolumn_check_caller(rastercolumn_id_v);
  UPDATE {{OWNER}}.raster_columns SET table_name = table_name_v WHERE rastercolumn_id = rastercolumn_id_v;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_rastercolumn_srid(rastercolumn_id_v integer, srid_v integer)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.rastercolumn_check_caller(rastercolumn_id_v);
  UPDATE {{OWNER}}.raster_columns SET srid = srid_v WHERE rastercolumn_id = rastercolumn_id_v;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_rastercolumn_spatial_ref(rastercolumn_id_v integer, srtext_v char)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.rastercolumn_check_caller(rastercolumn_id_v);
  UPDATE {{OWNER}}.spatial_references SET srtext = srtext_v
   WHERE srid = (SELECT srid FROM {{OWNER}}.raster_columns WHERE rastercolumn_id = rastercolumn_id_v);
END $$;

REVOKE ALL ON FUNCTION {{OWNER}}.rastercolumn_check_owner(varchar), {{OWNER}}.rastercolumn_check_caller(integer)
    FROM PUBLIC;
GRANT EXECUTE ON FUNCTION
    {{OWNER}}.insert_rastercolumn(integer, varchar, varchar, varchar, varchar, varchar, integer, varchar, integer,
                                  integer, integer, integer),
    {{OWNER}}.delete_rastercolumn(integer),
    {{OWNER}}.update_rastercolumn(integer, varchar, varchar, integer, integer),
    {{OWNER}}.rename_rastercolumn(integer, varchar),
    {{OWNER}}.update_rastercolumn_srid(integer, integer),
    {{OWNER}}.update_rastercolumn_spatial_ref(integer, char) TO PUBLIC;
