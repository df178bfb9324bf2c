-- dbtune.sql: the four routines through which the rows of the DBTUNE keyword table change.
-- Loaded by the installer after errors.sql (its writers answer through {{OWNER}}.ifx_write_answer).
--
-- {{OWNER}}.dbtune (keyword, parameter_name, config_string) is created, with its storage clause and its
--   grant, by DB_instance_dbtune_table_create (dbtune.cpp); the routines find it when they run.
-- {{OWNER}}.truncate_dbtune() RETURNS integer
--   Deletes every row. -20037 when the table is missing, -20025 without the right to delete, else 0.
-- {{OWNER}}.insert_dbtune(keywordvar, parameter_namevar, config_stringvar) RETURNS integer
--   Inserts one row. -100 when the row exists, -20025 without the right to insert, another DBMS error as
--   its Informix-style SQL code (tze.ifx_sqlcode), else 0.
-- {{OWNER}}.update_dbtune(keywordvar, parameter_namevar, config_stringvar) RETURNS integer
--   Sets config_string of that row (no row is no error). -20025 without the right to update, else 0.
-- {{OWNER}}.delete_dbtune(keywordvar, parameter_namevar) RETURNS integer
--   Deletes that row, or every row of the keyword when parameter_namevar is NULL; errors as insert_dbtune.
-- Callers: the DBTUNE administration of the layer. They run with the caller's rights, so only a user who
-- may change the table (the administrator) gets 0; everyone else gets -20025.

CREATE OR REPLACE FUNCTION {{OWNER}}.truncate_dbtune() RETURNS integer
LANGUAGE plpgsql SECURITY INVOKER AS $$
BEGIN
  DELETE FROM {{OWNER}}.dbtune;
  RETURN 0;
EXCEPTION
  WHEN undefined_table THEN RETURN -20037;
  WHEN insufficient_privilege THEN RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_dbtune(keywordvar varchar, parameter_namevar varchar,
                                                   config_stringvar text) RETURNS integer
LANGUAGE plpgsql SECURITY INVOKER AS $$
DECLARE
  st text; cn text;
BEGIN
  INSERT INTO {{OWNER}}.dbtune (keyword, parameter_name, config_string)
    VALUES (keywordvar, parameter_namevar, config_stringvar);
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  RETURN {{OWNER}}.ifx_write_answer(st, 'INSERT', cn);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_dbtune(keywordvar varchar, parameter_namevar varchar,
                                                   config_stringvar text) RETURNS integer
LANGUAGE plpgsql SECURITY INVOKER AS $$
BEGIN
  UPDATE {{OWNER}}.dbtune SET config_string = config_stringvar
    WHERE keyword = keywordvar AND parameter_name = parameter_namevar;
  RETURN 0;
EXCEPTION
  WHEN insufficient_privilege THEN RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_dbtune(keywordvar varchar, parameter_namevar varchar) RETURNS integer
LANGUAGE plpgsql SECURITY INVOKER AS $$
DECLARE
  st text; cn text;
BEGIN
  IF parameter_namevar IS NOT NULL THEN
    DELETE FROM {{OWNER}}.dbtune WHERE keyword = keywordvar AND parameter_name = parameter_namevar;
  ELSE
    DELETE FROM {{OWNER}}.dbtune WHERE keyword = keywordvar;
  END IF;
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  RETURN {{OWNER}}.ifx_write_answer(st, 'DELETE', cn);
END $$;
