-- dbtune.sql: the four routines through which the rows of the DBTUNE keyword table change.
-- Loaded by the installer after errors.sql and writer_support.sql (each runs its statement through
-- {{OWNER}}.admin_table_write, which answers as below).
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
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write('DELETE FROM {{OWNER}}.dbtune', 'DELETE', false, -20037) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_dbtune(keywordvar varchar, parameter_namevar varchar,
                                                   config_stringvar text) RETURNS integer
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write(
  'INSERT INTO {{OWNER}}.dbtune (keyword, parameter_name, config_string) VALUES ($1, $2, $3)', 'INSERT', true,
  NULL, keywordvar, parameter_namevar, config_stringvar) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_dbtune(keywordvar varchar, parameter_namevar varchar,
                                                   config_stringvar text) RETURNS integer
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write(
  'UPDATE {{OWNER}}.dbtune SET config_string = $3 WHERE keyword = $1 AND parameter_name = $2', 'UPDATE', false,
  NULL, keywordvar, parameter_namevar, config_stringvar) $$;

-- A NULL parameter name matches every row of the keyword.
CREATE OR REPLACE FUNCTION {{OWNER}}.delete_dbtune(keywordvar varchar, parameter_namevar varchar) RETURNS integer
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write(
  'DELETE FROM {{OWNER}}.dbtune WHERE keyword = $1 AND ($2 IS NULL OR parameter_name = $2)', 'DELETE', true, NULL,
  keywordvar, parameter_namevar) $$;
