-- dbtune.sql: the DBTUNE keyword table and the four routines through which its rows change.
-- Loaded by the installer after errors.sql (it uses {{OWNER}}.ifx_sqlcode and {{OWNER}}.ifx_isam).
--
-- {{OWNER}}.dbtune (keyword, parameter_name, config_string): created here when it does not exist yet;
--   DB_instance_dbtune_table_create (dbtune.cpp) creates it with a storage clause at setup.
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

CREATE TABLE IF NOT EXISTS {{OWNER}}.dbtune (
  keyword VARCHAR(32) NOT NULL,
  parameter_name VARCHAR(32) NOT NULL,
  config_string CHAR(2048),
  CONSTRAINT dbtune_uk UNIQUE (keyword, parameter_name));

GRANT SELECT ON {{OWNER}}.dbtune TO PUBLIC;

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
  st text; cn text; sql_code integer; isam integer;
BEGIN
  INSERT INTO {{OWNER}}.dbtune (keyword, parameter_name, config_string)
    VALUES (keywordvar, parameter_namevar, config_stringvar);
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  sql_code := {{OWNER}}.ifx_sqlcode(st, 'INSERT', cn);
  isam := {{OWNER}}.ifx_isam(st, 'INSERT');
  IF isam = -100 THEN RETURN -100; END IF;
  IF isam = -275 THEN RETURN -20025; END IF;
  RETURN sql_code;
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
  st text; cn text; sql_code integer; isam integer;
BEGIN
  IF parameter_namevar IS NOT NULL THEN
    DELETE FROM {{OWNER}}.dbtune WHERE keyword = keywordvar AND parameter_name = parameter_namevar;
  ELSE
    DELETE FROM {{OWNER}}.dbtune WHERE keyword = keywordvar;
  END IF;
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  sql_code := {{OWNER}}.ifx_sqlcode(st, 'DELETE', cn);
  isam := {{OWNER}}.ifx_isam(st, 'DELETE');
  IF isam = -100 THEN RETURN -100; END IF;
  IF isam = -274 THEN RETURN -20025; END IF;
  RETURN sql_code;
END $$;
