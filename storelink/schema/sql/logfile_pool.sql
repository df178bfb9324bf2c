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
-- tze.tze_logfile_pool_release_id(tableIdVal integer, tzeIdVal integer) -> void
--   Frees a pool table held by the caller's id or by a dead holder (the next taker empties it).
-- Called by the log-file code of storelink/features (logfile_tables.cpp). Writers run as their owner
-- because PUBLIC executes them; pool tables are named from numbers, never from stored text.

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_logfile_session_alive(session_id integer)
RETURNS boolean LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  alive boolean;
BEGIN
  IF session_id IS NULL OR session_id <= 0 THEN
    RETURN false;
  END IF;
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_stat_get_activity(session_id)) THEN
    RETURN true;
  END IF;
  IF to_regclass('{{OWNER}}.process_information') IS NOT NULL THEN
    EXECUTE 'SELECT EXISTS (SELECT 1 FROM {{OWNER}}.process_information p'
            ' WHERE p.tze_id = $1 AND EXISTS (SELECT 1 FROM pg_catalog.pg_stat_get_activity(p.spid)))'
      INTO alive USING session_id;
    RETURN coalesce(alive, false);
  END IF;
  RETURN false;
END $$;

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
  UPDATE {{OWNER}}.tze_tze_logfile_pool SET tze_id = NULL
   WHERE table_id = tableIdVal
     AND (tze_id = tzeIdVal OR NOT {{OWNER}}.tze_logfile_session_alive(tze_id));
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_session_alive(integer) TO PUBLIC;
REVOKE EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_pool_truncate_by_id(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_pool_get_id(integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_logfile_pool_release_id(integer, integer) TO PUBLIC;
