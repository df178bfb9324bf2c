-- spatial_references.sql: the routines that write tze.spatial_references. (The PostGIS srid of a reference is
-- tze.tz_postgis_srid, in shape_exchange.sql.)
--
-- tze.delete_spatial_references(old_sref_id integer) -> integer
-- tze.insert_spatial_references(new_srid, new_falsex, new_falsey, new_xyunits, new_falsez, new_zunits,
--   new_falsem, new_munits, new_xycluster_tol, new_zcluster_tol, new_mcluster_tol, new_srtext,
--   new_description, new_auth_name, new_auth_srid, new_object_flags) -> integer
-- tze.alter_spatial_references(the same sixteen parameters) -> integer
-- tze.lock_spatial_references() -> void
--   Locks the table in ACCESS EXCLUSIVE mode until the caller's transaction ends, so that reading the
--   highest srid and inserting the next one cannot interleave with another session's.
-- tze.check_spid(ck_srid integer) -> integer: 20020 when there is no such srid, else 0. No caller.
--
-- Each writer answers one integer: 0 on success; -20025 when the caller may not write the row (or, for the
-- insert, a duplicate srid); another DBMS error number passed through; a missing table or column raises.
-- Writers run with the owner's rights (SECURITY DEFINER) because PUBLIC may execute them: any user may add a
-- reference (layer definitions need new ones), only the administrator may change or delete one.
-- Called by the spatial-reference functions of storelink/schema/spatial_refs.cpp. Needs spatial_references and
-- writer_support.sql (the refusal).

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_spatial_references(old_sref_id integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(NULL);
  DELETE FROM {{OWNER}}.spatial_references WHERE srid = old_sref_id;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_spatial_references(
    new_srid integer, new_falsex float8, new_falsey float8, new_xyunits float8, new_falsez float8,
    new_zunits float8, new_falsem float8, new_munits float8, new_xycluster_tol float8, new_zcluster_tol float8,
    new_mcluster_tol float8, new_srtext text, new_description varchar, new_auth_name varchar,
    new_auth_srid integer, new_object_flags integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  INSERT INTO {{OWNER}}.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits,
      xycluster_tol, zcluster_tol, mcluster_tol, srtext, description, auth_name, auth_srid, object_flags)
    VALUES (new_srid, new_falsex, new_falsey, new_xyunits, new_falsez, new_zunits, new_falsem, new_munits,
      new_xycluster_tol, new_zcluster_tol, new_mcluster_tol, new_srtext, new_description, new_auth_name,
      new_auth_srid, new_object_flags);
  RETURN 0;
EXCEPTION
  WHEN unique_violation OR insufficient_privilege THEN
    RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.alter_spatial_references(
    new_srid integer, new_falsex float8, new_falsey float8, new_xyunits float8, new_falsez float8,
    new_zunits float8, new_falsem float8, new_munits float8, new_xycluster_tol float8, new_zcluster_tol float8,
    new_mcluster_tol float8, new_srtext text, new_description varchar, new_auth_name varchar,
    new_auth_srid integer, new_object_flags integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(NULL);
  UPDATE {{OWNER}}.spatial_references
     SET falsex = new_falsex, falsey = new_falsey, xyunits = new_xyunits, falsez = new_falsez,
         zunits = new_zunits, falsem = new_falsem, munits = new_munits, xycluster_tol = new_xycluster_tol,
         zcluster_tol = new_zcluster_tol, mcluster_tol = new_mcluster_tol, srtext = new_srtext,
         description = new_description, auth_name = new_auth_name, auth_srid = new_auth_srid,
         object_flags = new_object_flags
   WHERE srid = new_srid;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.lock_spatial_references()
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  LOCK TABLE {{OWNER}}.spatial_references IN ACCESS EXCLUSIVE MODE;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.check_spid(ck_srid integer)
RETURNS integer LANGUAGE sql STABLE SET search_path = {{OWNER}}, public, pg_temp AS $$
SELECT CASE WHEN EXISTS (SELECT 1 FROM {{OWNER}}.spatial_references WHERE srid = ck_srid) THEN 0 ELSE 20020 END
$$;
