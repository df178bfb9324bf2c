-- writer_support.sql: what the writers of several families share: the refusal of a caller who may not change the
-- objects of an owner, or the layer or the registration a writer is asked to change; the deletion and the renaming
-- of a row together with the rows that hang off it; and the run of one statement on an administration table with
-- the answers the DBTUNE and server-configuration writers give. Loaded after errors.sql, before every family.
--
-- tze.owner_check_caller(ownerVAR varchar) -> void
--   Raises insufficient_privilege (42501) when the session user may not change the objects of ownerVAR
--   (registration_caller_ok; a NULL owner: only the administrator may). The writers answer it as -20025.
-- tze.layer_check_caller(wanted_layer_id integer, rows_too boolean DEFAULT false) -> void
--   Raises insufficient_privilege (42501) when the layer exists and the session user may not change it: neither
--   the owner of its table nor the administrator (registration_caller_ok), nor, with rows_too, a user who may
--   insert, update or delete the table's rows (layer_caller_may_edit). The writers answer it as a missing right
--   (-20025). An unknown id is not refused: the writer's statements then find nothing.
-- tze.registration_check_caller(wanted_reg_id integer) -> void
--   The same for a registration: neither the owner of its table nor the administrator.
-- tze.owned_row_delete(check_caller regproc, parent regclass, key_column name, key_value integer,
--   dependent regclass, dependent_columns name[], parent_columns name[]) -> integer
--   Calls check_caller(key_value) (one of the checks above, given a row's id), then deletes the rows of
--   `dependent` whose dependent_columns equal, pairwise, the parent_columns of the parent row whose key_column is
--   key_value, then that row. 0, or -20025 when the check refuses. A key that names no row deletes nothing.
-- tze.owned_row_rename(check_caller regproc, parent regclass, key_column name, key_value integer,
--   name_column name, new_name varchar, dependent regclass, dependent_columns name[], parent_columns name[])
--   -> integer
--   The same check, then sets the dependent rows' partner of name_column (found as above, through the row's old
--   values), then name_column of the parent row, to new_name. 0, or -20025 when the check refuses.
--   Both quote every name they are given (a regclass as PostgreSQL writes it, a column with %I); only the key
--   and the new name travel as values. They run with their caller's rights, the writer's owner: PUBLIC may not
--   call them.
-- tze.admin_table_write(statement text, kind text, answer_every boolean, missing_table integer, v1 text, v2 text,
--   v3 text) -> integer
--   Runs `statement` (its values $1, $2, $3 are v1, v2, v3) with the caller's rights and answers 0, or for a
--   condition it meets: the answer of ifx_write_answer for its `kind` statement (-100 a duplicate key, -20025
--   without the right, else the DBMS error number) when answer_every; else -20025 without the right,
--   missing_table (when not NULL) for a table that is gone, and any other error is raised to the caller.
--
-- Errors: the refusals above. Called by: the writers of layers.sql, registration.sql, metadata.sql, locators.sql
-- and spatial_references.sql (the refusals; delete_layer, delete_registration and the two table renames through
-- the row helpers), dbtune.sql and server_config.sql (the runs). The caller checks they make are
-- registration.sql's and layers.sql's, found when they run.

CREATE OR REPLACE FUNCTION {{OWNER}}.owner_check_caller(ownerVAR varchar)
RETURNS void LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.registration_caller_ok(ownerVAR) THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('%s may not change what %s owns', session_user, coalesce(ownerVAR, 'the administrator'));
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.layer_check_caller(wanted_layer_id integer, rows_too boolean DEFAULT false)
RETURNS void LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  ly record;
BEGIN
  SELECT owner, table_name INTO ly FROM {{OWNER}}.layers WHERE layer_id = wanted_layer_id;
  IF FOUND AND NOT (CASE WHEN rows_too THEN {{OWNER}}.layer_caller_may_edit(ly.owner, ly.table_name)
                         ELSE {{OWNER}}.registration_caller_ok(ly.owner) END) THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('%s may not change layer %s of %s', session_user, wanted_layer_id, ly.owner);
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.registration_check_caller(wanted_reg_id integer)
RETURNS void LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  reg_owner varchar;
BEGIN
  SELECT owner INTO reg_owner FROM {{OWNER}}.table_registry WHERE registration_id = wanted_reg_id;
  IF FOUND AND NOT {{OWNER}}.registration_caller_ok(reg_owner) THEN
    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
      MESSAGE = format('%s may not change registration %s of %s', session_user, wanted_reg_id, reg_owner);
  END IF;
END $$;

-- "d.<dependent column> = p.<parent column>" for each pair, joined by AND; each name quoted.
CREATE OR REPLACE FUNCTION {{OWNER}}.columns_pairwise_equal(dependent_columns name[], parent_columns name[])
RETURNS text LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT string_agg(format('d.%I = p.%I', dc, pc), ' AND ') FROM unnest(dependent_columns, parent_columns) AS u(dc, pc)
$$;

CREATE OR REPLACE FUNCTION {{OWNER}}.owned_row_delete(check_caller regproc, parent regclass, key_column name,
    key_value integer, dependent regclass, dependent_columns name[], parent_columns name[])
RETURNS integer LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  EXECUTE format('SELECT %s($1)', check_caller) USING key_value;
  -- The dependent rows first: they are found through the row.
  EXECUTE format('DELETE FROM %s d USING %s p WHERE p.%I = $1 AND %s', dependent, parent, key_column,
                 {{OWNER}}.columns_pairwise_equal(dependent_columns, parent_columns)) USING key_value;
  EXECUTE format('DELETE FROM %s WHERE %I = $1', parent, key_column) USING key_value;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.owned_row_rename(check_caller regproc, parent regclass, key_column name,
    key_value integer, name_column name, new_name varchar, dependent regclass, dependent_columns name[],
    parent_columns name[])
RETURNS integer LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  EXECUTE format('SELECT %s($1)', check_caller) USING key_value;
  -- The dependent rows first: they are found through the row's old name.
  EXECUTE format('UPDATE %s d SET %I = $2 FROM %s p WHERE p.%I = $1 AND %s', dependent,
                 dependent_columns[array_position(parent_columns, name_column)], parent, key_column,
                 {{OWNER}}.columns_pairwise_equal(dependent_columns, parent_columns)) USING key_value, new_name;
  EXECUTE format('UPDATE %s SET %I = $2 WHERE %I = $1', parent, name_column, key_column) USING key_value, new_name;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

-- The statements are the writers' own texts; only values come in through v1 .. v3.
CREATE OR REPLACE FUNCTION {{OWNER}}.admin_table_write(statement text, kind text, answer_every boolean,
    missing_table integer, v1 text DEFAULT NULL, v2 text DEFAULT NULL, v3 text DEFAULT NULL)
RETURNS integer LANGUAGE plpgsql SECURITY INVOKER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  st text;
  cn text;
BEGIN
  EXECUTE statement USING v1, v2, v3;
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  IF answer_every OR st = '42501' THEN
    RETURN {{OWNER}}.ifx_write_answer(st, kind, cn);
  ELSIF st = '42P01' AND missing_table IS NOT NULL THEN
    RETURN missing_table;
  END IF;
  RAISE;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.owner_check_caller(varchar), {{OWNER}}.layer_check_caller(integer, boolean),
  {{OWNER}}.registration_check_caller(integer),
  {{OWNER}}.admin_table_write(text, text, boolean, integer, text, text, text)
  TO PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.columns_pairwise_equal(name[], name[]),
  {{OWNER}}.owned_row_delete(regproc, regclass, name, integer, regclass, name[], name[]),
  {{OWNER}}.owned_row_rename(regproc, regclass, name, integer, name, varchar, regclass, name[], name[])
  FROM PUBLIC;
