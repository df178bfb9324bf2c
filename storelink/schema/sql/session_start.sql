-- session_start.sql: what a session reads as it starts, in one call on its fresh backend.
--
-- {{OWNER}}.session_start() RETURNS TABLE(kind integer, name varchar, text_value varchar, num_value bigint)
--   One row of kind 0 with the current user (name); kind 1 a connection id drawn from connection_id_generator
--   (num_value); kind 2 the layer count (num_value); kind 3 one row per server configuration property (name,
--   text_value, num_value, as tze.server_config holds them); kind 4 one row per relation of the current user's
--   schema that the log files' start-up purge looks at (name): the log-file catalogue ("..._tze_logfiles", of any
--   kind) and the session and log-data tables ("..._tze_session...", "..._tze_logdata...", tables).
--   Reads only (the id drawn is not given back), with the caller's own rights; errors propagate.
-- Plain SQL: it is a fresh backend's first call, as insert_pinfo is (pinfo.sql). The tables and the sequence come
-- later in the template; its body is checked at its first use.
-- Called by: startup_read.cpp (db_startup_read), from the instance open of a session's connection, in place of the
-- separate reads of the user, the configuration, the connection id and the log files' relations (one round trip
-- where there were four); a failed call leaves those reads to the steps themselves.

SET LOCAL check_function_bodies = off;
CREATE OR REPLACE FUNCTION {{OWNER}}.session_start()
RETURNS TABLE(kind integer, name varchar, text_value varchar, num_value bigint)
LANGUAGE sql AS $$
SELECT 0, current_user::varchar, NULL::varchar, NULL::bigint
UNION ALL
SELECT 1, NULL, NULL, nextval('{{OWNER}}.connection_id_generator')
UNION ALL
SELECT 2, NULL, NULL, (SELECT count(*) FROM {{OWNER}}.layers)
UNION ALL
SELECT 3, c.prop_name::varchar, c.char_prop_value::varchar, c.num_prop_value::bigint FROM {{OWNER}}.server_config c
UNION ALL
SELECT 4, r.relname::varchar, NULL, NULL
  FROM pg_catalog.pg_class r JOIN pg_catalog.pg_namespace n ON n.oid = r.relnamespace
 WHERE n.nspname = current_user
   AND (r.relname LIKE '%\_tze\_logfiles'
        OR r.relkind IN ('r', 'p') AND (r.relname LIKE '%\_tze\_session%' OR r.relname LIKE '%\_tze\_logdata%'))
$$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.session_start() TO PUBLIC;
