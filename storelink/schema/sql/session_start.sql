-- session_start.sql: what a session reads as it starts, in one call on its fresh backend.
--
-- {{OWNER}}.session_start() RETURNS TABLE(kind integer, name varchar, text_value varchar, num_value bigint)
--   One row of kind 0 with the current user (name); kind 1 a connection id drawn from connection_id_generator
--   (num_value); kind 2 the layer count (num_value); kind 3 one row per server configuration property (name,
--   text_value, num_value, as tze.server_config holds them); kind 4 is not sent (the log files' purge, which
--   scans the user's relations, runs when the session first uses log files, not at every start); kind 5 a digest
--   of the login's and database's settings (text_value: md5 of the rows of pg_db_role_setting that apply to the
--   login on this database, the ones a new backend applies); kind 6 whether this backend would still be admitted as
--   a new one is (num_value 1): it started after the server last loaded its configuration (pg_hba.conf among it) and
--   neither the login's nor the database's connection limit is exceeded, counting every backend of the login or
--   of the database, this one included (more than the server counts, never fewer).
--   Reads only (the id drawn is not given back), with the caller's own rights; errors propagate.
-- Plain SQL: it is a fresh backend's first call, as insert_pinfo is (pinfo.sql). The tables and the sequence come
-- later in the template; its body is checked at its first use.
-- Called by: startup_read.cpp (db_startup_read), from the instance open of a session's connection, in place of the
-- separate reads of the user, the configuration and the connection id (one round trip where there were three); a
-- failed call leaves those reads to the steps themselves.
-- Kinds 5 and 6 let a session that kept its connections for the next client of its login (a warm session) tell, in
-- the same round trip, whether they still serve as a new connection would: else it connects anew.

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
SELECT 5, NULL,
       pg_catalog.md5(coalesce(pg_catalog.string_agg(s.setdatabase::text || '/' || s.setrole::text || '/' ||
                                                     s.setconfig::text, ';' ORDER BY s.setdatabase, s.setrole), ''))::varchar,
       NULL
  FROM pg_catalog.pg_db_role_setting s
 WHERE s.setrole IN (0, (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = session_user))
   AND s.setdatabase IN (0, (SELECT oid FROM pg_catalog.pg_database WHERE datname = pg_catalog.current_database()))
UNION ALL
SELECT 6, NULL, NULL,
       ((SELECT a.backend_start FROM pg_catalog.pg_stat_get_activity(pg_catalog.pg_backend_pid()) a)
          > pg_catalog.pg_conf_load_time()
        AND CASE WHEN r.rolconnlimit < 0 AND d.datconnlimit < 0 THEN true
                 ELSE (SELECT (r.rolconnlimit < 0 OR count(*) FILTER (WHERE b.usesysid = r.oid) <= r.rolconnlimit)
                              AND (d.datconnlimit < 0 OR count(*) FILTER (WHERE b.datid = d.oid) <= d.datconnlimit)
                         FROM pg_catalog.pg_stat_get_activity(NULL) b) END)::int::bigint
  FROM pg_catalog.pg_roles r, pg_catalog.pg_database d
 WHERE r.rolname = session_user AND d.datname = pg_catalog.current_database()
$$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.session_start() TO PUBLIC;
