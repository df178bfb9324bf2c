-- registration.sql: the routines that write the table registry and the column registry.
--
-- tze.registration_caller_ok(owner varchar) -> boolean
--   True when the session user may change a registration of `owner`'s table: the administrator
--   (role tze, a member of it, a superuser or the database owner) or the owner itself. Catalogue rows hold an
--   owner as the role's exact name (what session_user answers, without quotes), so the names are compared exactly.
-- tze.user_table_oid(ownerVAR varchar, table_nameVAR varchar) -> oid
--   The oid of `owner`'s relation `table_name` (exact names, as the catalogue rows hold them), or NULL when there is
--   none. The writers' rights checks find a user's table with it.
-- tze.delete_registration(old_reg_id integer) -> integer
--   The registration's row, its column rows and its modification marks (mvtables_modified).
-- tze.insert_registration(registration_idVAR, database_nameVAR, table_nameVAR, ownerVAR, rowid_columnVAR,
--   descriptionVAR, object_flagsVAR, registration_dateVAR, config_keywordVAR, minimum_idVAR, imv_view_nameVAR)
--   -> integer
-- tze.update_registration(registration_idVAR, rowid_columnVAR, descriptionVAR, object_flagsVAR,
--   config_keywordVAR, minimum_idVAR, imv_view_nameVAR) -> integer
-- tze.change_registration_table_name(new_table_name varchar, wanted_reg_id integer) -> integer
-- tze.clear_registration_modified(reg_id integer) -> integer
--   The registration's modification marks; an id without a registration or marks clears nothing and answers 0.
-- tze.tze_delete_colreg(database_nameVAR, table_nameVAR, ownerVAR, column_nameVAR) -> integer
-- tze.tze_insert_colreg(database_nameVAR, table_nameVAR, ownerVAR, column_nameVAR, tzetype, colsize,
--   decdigits, descriptionVAR, objflags, objid) -> integer
-- tze.tze_update_colreg(the same ten parameters) -> integer
--
-- Each writer answers one integer: 0 on success; -20025 when the caller may not change the object (or a
-- duplicate column row); -268 for a duplicate registration; another DBMS error number passed through.
-- A statement that matches no row is not an error. Writers run with the owner's rights (SECURITY
-- DEFINER) because PUBLIC may execute them, so each one checks its caller first: those given a registration id
-- with registration_check_caller (writer_support.sql), the others with owner_check_caller, answered as a missing
-- right; it passes over an id that names no registration. delete_registration and the column rows of
-- change_registration_table_name are the row helpers owned_row_delete and owned_row_rename.
-- Called by the registry writers of storelink/versions/registry.cpp and the column-registry code.
-- Needs the system tables table_registry, column_registry, mvtables_modified and metadata.

-- PL/pgSQL keeps the catalogue queries' plans for the session (a SQL routine that is not inlined plans them at
-- every call), and the common callers, the owner and the administrator, read no catalogue at all. Every edit's
-- extent update calls it.
CREATE OR REPLACE FUNCTION {{OWNER}}.registration_caller_ok(ownerVAR varchar)
RETURNS boolean LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF session_user::text = 'tze' OR session_user::text = coalesce(ownerVAR, '') THEN
    RETURN true;
  END IF;
  RETURN EXISTS (SELECT 1 FROM pg_roles WHERE rolname = session_user AND rolsuper)
      OR EXISTS (SELECT 1 FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba
                 WHERE d.datname = current_database() AND r.rolname = session_user)
      OR (EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tze')
          AND pg_has_role(session_user, 'tze', 'MEMBER'));
END $$;

-- Found in the catalogue, not resolved as a name: a name is resolved with the rights of the calling writer's owner,
-- the administrator, whose reach need not take in the user's schema.
CREATE OR REPLACE FUNCTION {{OWNER}}.user_table_oid(ownerVAR varchar, table_nameVAR varchar)
RETURNS oid LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN (SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
           WHERE n.nspname = ownerVAR AND c.relname = table_nameVAR);
END $$;

-- The table's modification marks go with the row, judged by the same check on the row's owner: a mark that outlived
-- its registration could be cleared afterwards by the administrator alone, and would mark a later registration of
-- the recycled id.
CREATE OR REPLACE FUNCTION {{OWNER}}.delete_registration(old_reg_id integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM {{OWNER}}.table_registry WHERE registration_id = old_reg_id) THEN
    PERFORM {{OWNER}}.registration_check_caller(old_reg_id);
    DELETE FROM {{OWNER}}.mvtables_modified WHERE registration_id = old_reg_id;
  END IF;
  RETURN {{OWNER}}.owned_row_delete('{{OWNER}}.registration_check_caller', '{{OWNER}}.table_registry',
    'registration_id', old_reg_id, '{{OWNER}}.column_registry', '{database_name, owner, table_name}',
    '{database_name, owner, table_name}');
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_registration(
    registration_idVAR integer, database_nameVAR varchar, table_nameVAR varchar, ownerVAR varchar,
    rowid_columnVAR varchar, descriptionVAR varchar, object_flagsVAR integer, registration_dateVAR integer,
    config_keywordVAR varchar, minimum_idVAR integer, imv_view_nameVAR varchar)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
DECLARE
  answer integer;
  st text;
  cn text;
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(ownerVAR);
  INSERT INTO {{OWNER}}.table_registry (registration_id, database_name, table_name, owner, rowid_column,
      description, object_flags, registration_date, config_keyword, minimum_id, imv_view_name)
  VALUES (registration_idVAR, database_nameVAR, table_nameVAR, ownerVAR, rowid_columnVAR, descriptionVAR,
      object_flagsVAR, registration_dateVAR, config_keywordVAR, minimum_idVAR, imv_view_nameVAR);
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  -- As the administration tables' writers answer, but a duplicate key (of the id or of the table) is a duplicate
  -- registration.
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  answer := {{OWNER}}.ifx_write_answer(st, 'INSERT', cn);
  RETURN CASE answer WHEN -100 THEN -268 ELSE answer END;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_registration(
    registration_idVAR integer, rowid_columnVAR varchar, descriptionVAR varchar, object_flagsVAR integer,
    config_keywordVAR varchar, minimum_idVAR integer, imv_view_nameVAR varchar)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.registration_check_caller(registration_idVAR);
  UPDATE {{OWNER}}.table_registry
     SET rowid_column = rowid_columnVAR, description = descriptionVAR, object_flags = object_flagsVAR,
         config_keyword = config_keywordVAR, minimum_id = minimum_idVAR, imv_view_name = imv_view_nameVAR
   WHERE registration_id = registration_idVAR;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.change_registration_table_name(new_table_name varchar, wanted_reg_id integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.registration_check_caller(wanted_reg_id);
  -- The table's metadata rows (object type 1) are found through the registry row's old name, so they go before
  -- the registered columns and the row itself (the helper checks the caller again: cheap for the owner and the
  -- administrator).
  UPDATE {{OWNER}}.metadata m SET object_name = new_table_name FROM {{OWNER}}.table_registry r
   WHERE r.registration_id = wanted_reg_id AND m.object_type = 1 AND m.object_database = r.database_name
     AND m.object_owner = r.owner AND m.object_name = r.table_name;
  RETURN {{OWNER}}.owned_row_rename('{{OWNER}}.registration_check_caller', '{{OWNER}}.table_registry',
    'registration_id', wanted_reg_id, 'table_name', new_table_name, '{{OWNER}}.column_registry',
    '{database_name, owner, table_name}', '{database_name, owner, table_name}');
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.clear_registration_modified(reg_id integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
DECLARE
  reg_owner varchar;
BEGIN
  -- The right is judged on what is cleared: a registration's marks by its owner; marks of an id that names no
  -- registration only the administrator clears. A deleted registration took its marks with it
  -- (delete_registration), so its owner, clearing after the delete, finds nothing to be refused.
  SELECT owner INTO reg_owner FROM {{OWNER}}.table_registry WHERE registration_id = reg_id;
  IF FOUND THEN
    PERFORM {{OWNER}}.owner_check_caller(reg_owner);
  ELSIF EXISTS (SELECT 1 FROM {{OWNER}}.mvtables_modified WHERE registration_id = reg_id) THEN
    PERFORM {{OWNER}}.owner_check_caller(NULL);
  END IF;
  DELETE FROM {{OWNER}}.mvtables_modified WHERE registration_id = reg_id;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_delete_colreg(
    database_nameVAR varchar, table_nameVAR varchar, ownerVAR varchar, column_nameVAR varchar)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(ownerVAR);
  DELETE FROM {{OWNER}}.column_registry
   WHERE database_name = database_nameVAR AND table_name = table_nameVAR AND owner = ownerVAR
     AND column_name = column_nameVAR;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_insert_colreg(
    database_nameVAR varchar, table_nameVAR varchar, ownerVAR varchar, column_nameVAR varchar,
    tzetype integer, colsize integer, decdigits integer, descriptionVAR varchar, objflags integer,
    objid integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(ownerVAR);
  INSERT INTO {{OWNER}}.column_registry (database_name, table_name, owner, column_name, tze_type, column_size,
      decimal_digits, description, object_flags, object_id)
  VALUES (database_nameVAR, table_nameVAR, ownerVAR, column_nameVAR, tzetype, colsize, decdigits,
      descriptionVAR, objflags, objid);
  RETURN 0;
EXCEPTION WHEN unique_violation OR insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_update_colreg(
    database_nameVAR varchar, table_nameVAR varchar, ownerVAR varchar, column_nameVAR varchar,
    tzetype integer, colsize integer, decdigits integer, descriptionVAR varchar, objflags integer,
    objid integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(ownerVAR);
  UPDATE {{OWNER}}.column_registry
     SET tze_type = tzetype, column_size = colsize, decimal_digits = decdigits, description = descriptionVAR,
         object_flags = objflags, object_id = objid
   WHERE database_name = database_nameVAR AND table_name = table_nameVAR AND owner = ownerVAR
     AND column_name = column_nameVAR;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.registration_caller_ok(varchar), {{OWNER}}.user_table_oid(varchar, varchar),
  {{OWNER}}.delete_registration(integer),
  {{OWNER}}.insert_registration(integer, varchar, varchar, varchar, varchar, varchar, integer, integer, varchar,
                                integer, varchar),
  {{OWNER}}.update_registration(integer, varchar, varchar, integer, varchar, integer, varchar),
  {{OWNER}}.change_registration_table_name(varchar, integer), {{OWNER}}.clear_registration_modified(integer),
  {{OWNER}}.tze_delete_colreg(varchar, varchar, varchar, varchar),
  {{OWNER}}.tze_insert_colreg(varchar, varchar, varchar, varchar, integer, integer, integer, varchar, integer,
                              integer),
  {{OWNER}}.tze_update_colreg(varchar, varchar, varchar, varchar, integer, integer, integer, varchar, integer,
                              integer)
  TO PUBLIC;
