-- server_config.sql: the four routines through which the rows of the server configuration table change.
-- Loaded by the installer after errors.sql and writer_support.sql (each runs its statement through
-- {{OWNER}}.admin_table_write, which answers as below).
--
-- {{OWNER}}.server_config (prop_name, char_prop_value, num_prop_value) is created, with its storage clause
--   and its grant, by DB_instance_svr_config_tables_create (server_config.cpp).
-- {{OWNER}}.truncate_server_config() RETURNS integer
--   Deletes every row. -20037 when the table is missing, -20025 without the right to delete, else 0.
-- {{OWNER}}.insert_server_config(prop_namevar, char_prop_valuevar, num_prop_valuevar) RETURNS integer
--   Inserts one row. -100 when the row exists, -20025 without the right to insert, another DBMS error as
--   its Informix-style SQL code (tze.ifx_sqlcode), else 0.
-- {{OWNER}}.update_server_config(prop_namevar, char_prop_valuevar, num_prop_valuevar) RETURNS integer
--   Sets both values of that row (no row is no error). -20025 without the right to update, else 0.
-- {{OWNER}}.delete_server_config(prop_namevar) RETURNS integer
--   Deletes that row. -20025 without the right to delete, else 0; other errors propagate.
-- Callers: DB_instance_load_svr_config_table (insert, then update). They run with the caller's rights, so
-- only a user who may change the table (the administrator) gets 0; everyone else gets -20025.

CREATE OR REPLACE FUNCTION {{OWNER}}.truncate_server_config() RETURNS integer
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write('DELETE FROM {{OWNER}}.server_config', 'DELETE', false, -20037) $$;

-- The number travels as text, as every value of the shared run does.
CREATE OR REPLACE FUNCTION {{OWNER}}.insert_server_config(prop_namevar varchar, char_prop_valuevar text,
                                                          num_prop_valuevar integer) RETURNS integer
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write(
  'INSERT INTO {{OWNER}}.server_config (prop_name, char_prop_value, num_prop_value) VALUES ($1, $2, $3::integer)',
  'INSERT', true, NULL, prop_namevar, char_prop_valuevar, num_prop_valuevar::text) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_server_config(prop_namevar varchar, char_prop_valuevar text,
                                                          num_prop_valuevar integer) RETURNS integer
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write(
  'UPDATE {{OWNER}}.server_config SET prop_name = $1, char_prop_value = $2, num_prop_value = $3::integer '
  'WHERE prop_name = $1', 'UPDATE', false, NULL, prop_namevar, char_prop_valuevar, num_prop_valuevar::text) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_server_config(prop_namevar varchar) RETURNS integer
LANGUAGE sql SECURITY INVOKER AS $$
SELECT {{OWNER}}.admin_table_write('DELETE FROM {{OWNER}}.server_config WHERE prop_name = $1', 'DELETE', false,
                                   NULL, prop_namevar) $$;
