-- server_config.sql: the four routines through which the rows of the server configuration table change.
-- Loaded by the installer after errors.sql (its writers answer through {{OWNER}}.ifx_write_answer).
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
LANGUAGE plpgsql SECURITY INVOKER AS $$
BEGIN
  DELETE FROM {{OWNER}}.server_config;
  RETURN 0;
EXCEPTION
  WHEN undefined_table THEN RETURN -20037;
  WHEN insufficient_privilege THEN RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_server_config(prop_namevar varchar, char_prop_valuevar text,
                                                          num_prop_valuevar integer) RETURNS integer
LANGUAGE plpgsql SECURITY INVOKER AS $$
DECLARE
  st text; cn text;
BEGIN
  INSERT INTO {{OWNER}}.server_config (prop_name, char_prop_value, num_prop_value)
    VALUES (prop_namevar, char_prop_valuevar, num_prop_valuevar);
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  RETURN {{OWNER}}.ifx_write_answer(st, 'INSERT', cn);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_server_config(prop_namevar varchar, char_prop_valuevar text,
                                                          num_prop_valuevar integer) RETURNS integer
LANGUAGE plpgsql SECURITY INVOKER AS $$
BEGIN
  UPDATE {{OWNER}}.server_config
     SET prop_name = prop_namevar, char_prop_value = char_prop_valuevar, num_prop_value = num_prop_valuevar
   WHERE prop_name = prop_namevar;
  RETURN 0;
EXCEPTION
  WHEN insufficient_privilege THEN RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_server_config(prop_namevar varchar) RETURNS integer
LANGUAGE plpgsql SECURITY INVOKER AS $$
BEGIN
  DELETE FROM {{OWNER}}.server_config WHERE prop_name = prop_namevar;
  RETURN 0;
EXCEPTION
  WHEN insufficient_privilege THEN RETURN -20025;
END $$;
