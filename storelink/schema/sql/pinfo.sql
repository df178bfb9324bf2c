-- pinfo.sql: the routines that add, refresh and delete the process rows of live connections and purge
-- the rows (and the locks and pooled log-file tables) of connections whose backend has gone.
--
-- {{OWNER}}.insert_pinfo(tzeidval integer, serveridval integer, directconnectval varchar, sysnameval varchar,
--                  nodenameval varchar, xdr_neededval varchar) RETURNS void
--   Inserts the caller's row; its spid is the caller's backend pid. A row still holding that pid, or
--   holding the same tze_id for a backend that is gone, belongs to a dead connection: it is deleted with
--   what it held (delete_pinfo) and the insert runs again. Raises 23505 when the tze_id belongs to a
--   live backend, and every other failure, so that the session start fails.
-- {{OWNER}}.move_pinfo(tzeidval integer) RETURNS integer
--   Moves the row to the caller's backend: a session registers on its first connection and moves its row to
--   its second one when that opens, so that the row names the backend its locks and log-file tables are taken
--   on. A row still holding the caller's pid is a leftover and is deleted with what it held (as insert_pinfo
--   does). Moves only a row of the session user's (or any, for the administrator); 1 when moved, else 0.
-- {{OWNER}}.update_pinfo(tzeidval integer, rcountval .. fb_kbytesval integer) RETURNS void
--   Writes the eight counters of one row. Raises 42501 for a row of another live user's connection.
-- {{OWNER}}.delete_pinfo(tzeidval integer) RETURNS void
--   Deletes the connection's locks, frees its pooled log-file table and deletes its row. Raises 42501
--   unless the caller is the administrator, the row's owner, the row's own backend, or the row's backend
--   is gone.
-- {{OWNER}}.cleanup_pinfo(tzeidval integer) RETURNS void
--   Deletes every lock and every process row (administrator only, else 42501). No caller in the system.
-- {{OWNER}}.purge_processes() RETURNS void
--   delete_pinfo for the caller's own backend's row and for every row whose backend is gone.
-- {{OWNER}}.end_connection(tzeidval integer, rcountval .. fb_kbytesval integer, refreshval boolean,
--                          deleteval boolean) RETURNS void
--   A closing connection's last steps in one call: deletes its locks of every kind (the caller's own, as the
--   delete_user routines allow), writes its final counters when refreshval (as update_pinfo allows), deletes its
--   row when deleteval (as delete_pinfo allows), then purges as purge_processes does. Refusals are not raised:
--   the closing connection ignores every result. Plain SQL, so a backend that never ran PL/pgSQL does not load
--   and compile it on its way out; it names the log-file pool, so it fails where the pool is missing (the caller
--   then runs the separate routines).
-- Called by: process_info.cpp (DBS_pinfo_add, DBS_pinfo_update, DBS_pinfo_delete, DBS_end_connection,
-- DBS_lock_and_process_tables_purge) on the connection's secondary connection, or on its primary while the
-- secondary is not open (a session's start and end); move_pinfo on the secondary as it opens. The writers run with
-- the administrator's rights and check their caller; PUBLIC may execute them.

-- True when the session user administers the instance (role tze or a superuser).
CREATE OR REPLACE FUNCTION {{OWNER}}.pinfo_caller_is_admin() RETURNS boolean
LANGUAGE sql STABLE SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
SELECT '"' || replace(session_user, '"', '""') || '"' = '{{OWNER}}'
    OR coalesce((SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.rolname = session_user), false) $$;

-- The activity function of one backend, not the pg_stat_activity view: the view's joins cost a new
-- backend several milliseconds of catalogue reads, and every session start asks.
CREATE OR REPLACE FUNCTION {{OWNER}}.pinfo_backend_alive(pid integer) RETURNS boolean
LANGUAGE sql STABLE SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_stat_get_activity($1)) $$;

-- Removes one connection's locks, pooled log-file table and row, without a caller check.
CREATE OR REPLACE FUNCTION {{OWNER}}.pinfo_remove(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  DELETE FROM {{OWNER}}.layer_locks WHERE tze_id = tzeidval;
  DELETE FROM {{OWNER}}.state_locks WHERE tze_id = tzeidval;
  DELETE FROM {{OWNER}}.table_locks WHERE tze_id = tzeidval;
  DELETE FROM {{OWNER}}.object_locks WHERE tze_id = tzeidval;
  -- The log-file pool comes with the catalogue tables; an instance without it has nothing to free.
  IF to_regclass('{{OWNER}}.tze_tze_logfile_pool') IS NOT NULL THEN
    EXECUTE 'UPDATE {{OWNER}}.tze_tze_logfile_pool SET tze_id = NULL WHERE tze_id = $1' USING tzeidval;
  END IF;
  DELETE FROM {{OWNER}}.process_information WHERE tze_id = tzeidval;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_pinfo(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  row_owner varchar;
  row_spid integer;
BEGIN
  SELECT p.owner, p.spid INTO row_owner, row_spid FROM {{OWNER}}.process_information p WHERE p.tze_id = tzeidval;
  IF FOUND AND NOT ({{OWNER}}.pinfo_caller_is_admin() OR row_owner = session_user OR row_spid = pg_backend_pid()
                    OR NOT {{OWNER}}.pinfo_backend_alive(row_spid)) THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'permission denied for process row ' || tzeidval;
  END IF;
  PERFORM {{OWNER}}.pinfo_remove(tzeidval);
END $$;

-- Plain SQL, not PL/pgSQL: every session calls it on a fresh backend before it greets its client, and a
-- backend's first PL/pgSQL call loads the language and compiles the routine (about a millisecond more). The
-- server checks an SQL body against the tables it names when it is created; the tables may come later (the
-- template's transaction ends the setting).
SET LOCAL check_function_bodies = off;
CREATE OR REPLACE FUNCTION {{OWNER}}.insert_pinfo(tzeidval integer, serveridval integer, directconnectval varchar,
                                            sysnameval varchar, nodenameval varchar, xdr_neededval varchar)
RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
-- A backend pid is reused only after its backend ended, so a row holding ours is a leftover; so is a row with
-- our id whose backend is gone (the id sequence cycled).
SELECT {{OWNER}}.pinfo_remove(p.tze_id) FROM {{OWNER}}.process_information p
 WHERE p.spid = pg_backend_pid() OR (p.tze_id = tzeidval AND NOT {{OWNER}}.pinfo_backend_alive(p.spid));
INSERT INTO {{OWNER}}.process_information (tze_id, spid, server_id, start_time, rcount, wcount, opcount, numlocks,
                                     fb_partial, fb_count, fb_fcount, fb_kbytes, owner, direct_connect,
                                     sysname, nodename, xdr_needed)
VALUES (tzeidval, pg_backend_pid(), serveridval, LOCALTIMESTAMP(0), 0, 0, 0, 0, 0, 0, 0, 0, session_user,
        directconnectval, left(sysnameval, 32), left(nodenameval, 32), xdr_neededval);
$$;

-- Plain SQL for the reason insert_pinfo is: it is a fresh backend's first call.
CREATE OR REPLACE FUNCTION {{OWNER}}.move_pinfo(tzeidval integer) RETURNS integer
LANGUAGE sql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
SELECT {{OWNER}}.pinfo_remove(p.tze_id) FROM {{OWNER}}.process_information p
 WHERE p.spid = pg_backend_pid() AND p.tze_id <> tzeidval;
WITH moved AS (UPDATE {{OWNER}}.process_information p SET spid = pg_backend_pid()
                WHERE p.tze_id = tzeidval AND (p.owner = session_user OR {{OWNER}}.pinfo_caller_is_admin())
               RETURNING 1)
SELECT count(*)::integer FROM moved;
$$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_pinfo(tzeidval integer, rcountval integer, wcountval integer,
                                            opcountval integer, numlocksval integer, fb_partialval integer,
                                            fb_countval integer, fb_fcountval integer, fb_kbytesval integer)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  UPDATE {{OWNER}}.process_information p
     SET rcount = rcountval, wcount = wcountval, opcount = opcountval, numlocks = numlocksval,
         fb_partial = fb_partialval, fb_count = fb_countval, fb_fcount = fb_fcountval, fb_kbytes = fb_kbytesval
   WHERE p.tze_id = tzeidval
     AND (p.spid = pg_backend_pid() OR p.owner = session_user OR {{OWNER}}.pinfo_caller_is_admin());
  IF NOT FOUND AND EXISTS (SELECT 1 FROM {{OWNER}}.process_information p WHERE p.tze_id = tzeidval) THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'permission denied for process row ' || tzeidval;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.cleanup_pinfo(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.pinfo_caller_is_admin() THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'permission denied for cleanup_pinfo';
  END IF;
  DELETE FROM {{OWNER}}.layer_locks;
  DELETE FROM {{OWNER}}.state_locks;
  DELETE FROM {{OWNER}}.table_locks;
  DELETE FROM {{OWNER}}.object_locks;
  IF to_regclass('{{OWNER}}.tze_tze_logfile_pool') IS NOT NULL THEN
    EXECUTE 'UPDATE {{OWNER}}.tze_tze_logfile_pool SET tze_id = NULL WHERE tze_id = $1' USING tzeidval;
  END IF;
  DELETE FROM {{OWNER}}.process_information;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.purge_processes() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  f_tze_id integer;
BEGIN
  FOR f_tze_id IN
    SELECT p.tze_id FROM {{OWNER}}.process_information p
     WHERE p.spid = pg_backend_pid()
        OR NOT EXISTS (SELECT 1 FROM pg_catalog.pg_stat_get_activity(p.spid))
  LOOP
    PERFORM {{OWNER}}.pinfo_remove(f_tze_id);
  END LOOP;
END $$;

-- check_function_bodies is still off (above): the lock tables and the pool may come later in the template.
CREATE OR REPLACE FUNCTION {{OWNER}}.end_connection(tzeidval integer, rcountval integer, wcountval integer,
                                              opcountval integer, numlocksval integer, fb_partialval integer,
                                              fb_countval integer, fb_fcountval integer, fb_kbytesval integer,
                                              refreshval boolean, deleteval boolean)
RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
UPDATE {{OWNER}}.process_information p
   SET rcount = rcountval, wcount = wcountval, opcount = opcountval, numlocks = numlocksval,
       fb_partial = fb_partialval, fb_count = fb_countval, fb_fcount = fb_fcountval, fb_kbytes = fb_kbytesval
 WHERE refreshval AND p.tze_id = tzeidval
   AND (p.spid = pg_backend_pid() OR p.owner = session_user OR {{OWNER}}.pinfo_caller_is_admin());
-- gone: the row itself when asked (delete_pinfo's rule), the caller's backend's rows and the rows of gone
-- backends (purge_processes), each removed with its locks and its pooled log-file table. The connection's own
-- locks go with them when the caller may act for it (lock_caller_ok's rule), also without its row. One
-- statement: the final rows are those of the steps one after the other, and each table is planned once.
WITH gone AS (SELECT p.tze_id FROM {{OWNER}}.process_information p
               WHERE p.spid = pg_backend_pid() OR NOT {{OWNER}}.pinfo_backend_alive(p.spid)
                  OR (deleteval AND p.tze_id = tzeidval
                      AND (p.owner = session_user OR {{OWNER}}.pinfo_caller_is_admin()))),
     holders AS (SELECT tze_id FROM gone
                 UNION
                 SELECT tzeidval
                  WHERE EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
                                 WHERE p.tze_id = tzeidval AND (p.spid = pg_backend_pid() OR p.owner = session_user))
                     OR {{OWNER}}.pinfo_caller_is_admin()),
     l AS (DELETE FROM {{OWNER}}.layer_locks WHERE tze_id IN (SELECT tze_id FROM holders)),
     s AS (DELETE FROM {{OWNER}}.state_locks WHERE tze_id IN (SELECT tze_id FROM holders)),
     t AS (DELETE FROM {{OWNER}}.table_locks WHERE tze_id IN (SELECT tze_id FROM holders)),
     o AS (DELETE FROM {{OWNER}}.object_locks WHERE tze_id IN (SELECT tze_id FROM holders)),
     f AS (UPDATE {{OWNER}}.tze_tze_logfile_pool SET tze_id = NULL WHERE tze_id IN (SELECT tze_id FROM gone))
DELETE FROM {{OWNER}}.process_information WHERE tze_id IN (SELECT tze_id FROM gone);
$$;

REVOKE ALL ON FUNCTION {{OWNER}}.pinfo_remove(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.pinfo_caller_is_admin() TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.pinfo_backend_alive(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_pinfo(integer, integer, varchar, varchar, varchar, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.move_pinfo(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.update_pinfo(integer, integer, integer, integer, integer, integer, integer,
                                           integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_pinfo(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.cleanup_pinfo(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.purge_processes() TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.end_connection(integer, integer, integer, integer, integer, integer, integer,
                                             integer, integer, boolean, boolean) TO PUBLIC;
