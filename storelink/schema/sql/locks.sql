-- locks.sql: what the routines of every lock kind (layer, state, table and object locks) share: the check that
-- a caller acts only for its own connection, and the test of the holders that removes what a connection whose
-- backend is gone left behind.
--
-- {{OWNER}}.lock_caller_ok(tzeidval integer) RETURNS boolean
--   True when the caller may act for connection tzeidval: the process row of tzeidval is the caller's (its
--   backend or its owner), or the caller administers the instance.
-- {{OWNER}}.lock_check_caller(tzeidval integer) RETURNS void
--   Raises 42501 unless lock_caller_ok.
-- {{OWNER}}.lock_any_holder_live(holders integer[], first_only boolean) RETURNS integer
--   Each kind's conflict walk over the holders of the conflicting rows, in the order given: 1 when one's backend
--   lives, else 0. A holder whose backend is gone (also one without a process row) loses its locks of every
--   kind, its pooled log-file table and its process row (pinfo_remove). first_only stops at the first live
--   holder; otherwise every holder is tested, so that all the gone ones are removed.
-- {{OWNER}}.lock_delete_user(lock_table regclass, tzeidval integer) RETURNS void
--   Each kind's delete_user routine: after the caller check, deletes every row of tzeidval in lock_table.
--
-- Every routine that takes a lock first serialises the changes of its key with a transaction-level advisory
-- lock (the first key names the kind: 'TLLL' layers, 'TLSL' states, 'TLST' the state tree, 'TLTL' tables,
-- 'TLOL' objects), then tests for conflicts, and deletes and inserts only when the lock is free, so two
-- sessions cannot both pass the test and a refused request leaves the caller's lock as it was. Conflict walks
-- visit holders in tze_id order, so two routines removing the same gone holders take their rows in one order.
-- The writers run with the administrator's rights (PUBLIC may only read the lock tables).
-- Called by: the routines of layer_locks.sql, state_locks.sql, table_locks.sql and object_locks.sql.

-- PL/pgSQL, not SQL: a routine of either language with a SET clause is never inlined, and an SQL one is parsed
-- and planned again in every transaction, where PL/pgSQL keeps its plans for the session. The caller's own
-- process row by its key comes first; the administrator's test reads the role catalogue, so it runs only when
-- that row does not answer.
CREATE OR REPLACE FUNCTION {{OWNER}}.lock_caller_ok(tzeidval integer) RETURNS boolean
LANGUAGE plpgsql STABLE SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
                  WHERE p.tze_id = tzeidval AND (p.spid = pg_backend_pid() OR p.owner = session_user))
      OR {{OWNER}}.pinfo_caller_is_admin();
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.lock_check_caller(tzeidval integer) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.lock_caller_ok(tzeidval) THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'permission denied for the locks of connection ' || tzeidval;
  END IF;
END $$;

-- One query tells which of the holders live (a backend's activity row by its pid), in the order given; the gone
-- ones are removed as the walk meets them. Most requests meet no conflicting holder and return at once.
CREATE OR REPLACE FUNCTION {{OWNER}}.lock_any_holder_live(holders integer[], first_only boolean) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  h record;
  found_live integer := 0;
BEGIN
  IF cardinality(holders) = 0 THEN
    RETURN 0;
  END IF;
  FOR h IN
    SELECT u.holder,
           EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
                    WHERE p.tze_id = u.holder
                      AND EXISTS (SELECT 1 FROM pg_catalog.pg_stat_get_activity(p.spid))) AS live
      FROM unnest(holders) WITH ORDINALITY AS u(holder, n)
     ORDER BY u.n
  LOOP
    IF h.live THEN
      found_live := 1;
      IF first_only THEN
        RETURN 1;
      END IF;
    ELSE
      PERFORM {{OWNER}}.pinfo_remove(h.holder);
    END IF;
  END LOOP;
  RETURN found_live;
END $$;

-- lock_table is one of the four lock tables, named by the kind's routine, never by a caller.
CREATE OR REPLACE FUNCTION {{OWNER}}.lock_delete_user(lock_table regclass, tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  EXECUTE format('DELETE FROM %s WHERE tze_id = $1', lock_table) USING tzeidval;
END $$;

-- The one-holder test of earlier instances: the walk tests its holders itself.
DROP FUNCTION IF EXISTS {{OWNER}}.lock_holder_live(integer);
REVOKE ALL ON FUNCTION {{OWNER}}.lock_any_holder_live(integer[], boolean) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.lock_delete_user(regclass, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.lock_caller_ok(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.lock_check_caller(integer) TO PUBLIC;
