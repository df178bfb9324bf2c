-- logfile_pool.sql: the routines that hand the tables of the instance's log-file pool out.
-- The registry {{OWNER}}.tze_tze_logfile_pool itself (table_id, tze_id; key logfile_pool_pk; SELECT and
-- REFERENCES for PUBLIC) is created by DB_instance_logfile_pool_tables_create (system_tables.cpp).
--
-- tze.tze_logfile_session_alive(session_id integer) -> boolean
--   True while the session that owns the id still has a backend: a process_information row of that id
--   whose spid is a live backend, or a live backend whose pid is the id (sessions without a TZE id).
-- tze.tze_logfile_pool_truncate_by_id(table_idVal integer) -> void
--   Empties pool table "tze_tze_logpool_<id>" when it exists; any other id does nothing.
-- tze.tze_logfile_pool_get_id(tzeIdVal integer, checkOrphansVal integer) -> integer
--   Gives the caller the lowest free pool table (or, with checkOrphansVal 1 and none free, the lowest one
--   whose holder is gone), emptied; 0 when none. One conditional UPDATE per try with SKIP LOCKED, so two
--   sessions never hold the same table.
-- tze.tze_logfile_session_is_callers(session_id integer) -> boolean
--   True when the id is the calling connection's own: the TZE id of the process record whose backend it
--   is, or (an id without a record) its backend pid. Decided by the server, never by what the caller says.
-- tze.tze_logfile_pool_release_id(tableIdVal integer, tzeIdVal integer) -> void
--   Frees a pool table when tzeIdVal holds it and is the caller's own id, or when its holder is gone (the
--   next taker empties it); a table another live session holds stays with it.
-- Called by the log-file code of storelink/features (logfile_tables.cpp). Writers run as their owner
-- because PUBLIC executes them; pool tables are named from numbers, never from stored text.

-- The backend of a session id: the backend of the process record of that id, else the id itself (a
-- session named by its backend); NULL for an id that names none.
CREATE OR REPLACE FUNCTION {{OWNER}}.tze_logfile_session_backend(session_id integer)
RETURNS integer LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  spid integer;
BEGIN
  IF session_id IS NULL OR session_id <= 0 THEN
    RETURN NULL;
  END IF;
  IF to_regclass('{{OWNER}}.process_information') IS NOT NULL THEN
    EXECUTE 'SELECT p.spid FROM {{OWNER}}.process_information p WHERE p.tze_id = $1' INTO spid USING session_id;
  END IF;
  RETURN coalesce(spid, session_id);
END $$;

-- Alive when either backend the id may name is (a pid that equals another session's TZE id keeps both).
CREATE OR REPLACE FUNCTION {{OWNER}}.tze_logfile_session_alive(session_id integer)
RETURNS boolean LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
SELECT EXISTS (SELECT 1 FROM (SELECT DISTINCT b.pid FROM unnest(ARRAY[session_id,
                                  {{OWNER}}.tze_logfile_session_backend(session_id)]) b(pid) WHERE b.pid > 0) b,
                             pg_catalog.pg_stat_get_activity(b.pid)) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_logfile_session_is_callers(session_id integer)
RETURNS boolean LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
SELECT coalesce({{OWNER}}.tze_logfile_session_backend(session_id) = pg_backend_pid(), false) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_logfile_pool_truncate_by_id(table_idVal integer)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF table_idVal IS NULL OR table_idVal < 1 THEN
    RETURN;
  END IF;
  IF to_regclass(format('%s.%I', '{{OWNER}}', 'tze_tze_logpool_' || table_idVal)) IS NOT NULL THEN
    EXECUTE format('DELETE FROM %s.%I', '{{OWNER}}', 'tze_tze_logpool_' || table_idVal);
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_logfile_pool_get_id(tzeIdVal integer, checkOrphansVal integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  taken integer;
BEGIN
  UPDATE {{OWNER}}.tze_tze_logfile_pool SET tze_id = tzeIdVal
   WHERE table_id = (SELECT table_id FROM {{OWNER}}.tze_tze_logfile_pool
                      WHERE tze_id IS NULL ORDER BY table_id LIMIT 1 FOR UPDATE SKIP LOCKED)
     AND tze_id IS NULL
  RETURNING table_id INTO taken;
  IF taken IS NULL AND checkOrphansVal = 1 THEN
    UPDATE {{OWNER}}.tze_tze_logfile_pool p SET tze_id = tzeIdVal
     WHERE p.table_id = (SELECT q.table_id FROM {{OWNER}}.tze_tze_logfile_pool q
                          WHERE q.tze_id IS NOT NULL AND q.tze_id <> tzeIdVal
                            AND NOT {{OWNER}}.tze_logfile_session_alive(q.tze_id)
                          ORDER BY q.table_id LIMIT 1 FOR UPDATE SKIP LOCKED)
    RETURNING p.table_id INTO taken;
  END IF;
  IF taken IS NULL THEN
    RETURN 0;
  END IF;
  PERFORM {{OWNER}}.tze_logfile_pool_truncate_by_id(taken);
  RETURN taken;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_logfile_pool_release_id(tableIdVal integer, tzeIdVal integer)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  -- PUBLIC calls this with an id of its choosing: the id frees a table only when it is the caller's own.
  UPDATE {{OWNER}}.tze_tze_logfile_pool SET tze_id = NULL
   WHERE table_id = tableIdVal
     AND ((tze_id = tzeIdVal AND {{OWNER}}.tze_logfile_session_is_callers(tzeIdVal))
          OR NOT {{OWNER}}.tze_logfile_session_alive(tze_id));
END $$;

REVOKE EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_session_backend(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_session_alive(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_session_is_callers(integer) TO PUBLIC;
REVOKE EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_pool_truncate_by_id(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_pool_get_id(integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_pool_release_id(integer, integer) TO PUBLIC;
