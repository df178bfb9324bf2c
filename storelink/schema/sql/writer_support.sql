-- writer_support.sql: what the writers of several families share: the refusal of a caller who may not change the
-- layer or the registration a writer is asked to change, and the run of one statement on an administration table
-- with the answers the DBTUNE and server-configuration writers give. Loaded after errors.sql, before every family.
--
-- tze.layer_check_caller(wanted_layer_id integer, rows_too boolean DEFAULT false) -> void
--   Raises insufficient_privilege (42501) when the layer exists and the session user may not change it: neither
--   the owner of its table nor the administrator (registration_caller_ok), nor, with rows_too, a user who may
--   insert, update or delete the table's rows (layer_caller_may_edit). The writers answer it as a missing right
--   (-20025). An unknown id is not refused: the writer's statements then find nothing.
-- tze.registration_check_caller(wanted_reg_id integer) -> void
--   The same for a registration: neither the owner of its table nor the administrator.
-- tze.admin_table_write(statement text, kind text, answer_every boolean, missing_table integer, v1 text, v2 text,
--   v3 text) -> integer
--   Runs `statement` (its values $1, $2, $3 are v1, v2, v3) with the caller's rights and answers 0, or for a
--   condition it meets: the answer of ifx_write_answer for its `kind` statement (-100 a duplicate key, -20025
--   without the right, else the DBMS error number) when answer_every; else -20025 without the right,
--   missing_table (when not NULL) for a table that is gone, and any other error is raised to the caller.
--
-- Errors: the refusals above. Called by: layers.sql, registration.sql (the refusals), dbtune.sql and
-- server_config.sql (the runs). The caller checks they make are registration.sql's and layers.sql's, found when
-- they run.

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

GRANT EXECUTE ON FUNCTION {{OWNER}}.layer_check_caller(integer, boolean),
  {{OWNER}}.registration_check_caller(integer),
  {{OWNER}}.admin_table_write(text, text, boolean, integer, text, text, text)
  TO PUBLIC;
