-- locks.sql: what the routines of every lock kind (layer, state, table and object locks) share: the check that
-- a caller acts only for its own connection, and the test of a holder that removes what a connection whose
-- backend is gone left behind.
--
-- {{OWNER}}.lock_caller_ok(tzeidval integer) RETURNS boolean
--   True when the caller may act for connection tzeidval: the process row of tzeidval is the caller's (its
--   backend or its owner), or the caller administers the instance.
-- {{OWNER}}.lock_check_caller(tzeidval integer) RETURNS void
--   Raises 42501 unless lock_caller_ok.
-- {{OWNER}}.lock_holder_live(holder integer) RETURNS boolean
--   True when the holder's backend lives. Otherwise (also when it has no process row) its locks of every kind,
--   its pooled log-file table and its process row are removed (pinfo_remove) and the answer is false.
-- {{OWNER}}.lock_any_holder_live(holders integer[], first_only boolean) RETURNS integer
--   Each kind's conflict walk: tests the holders of the conflicting rows, in the order given, with
--   lock_holder_live: 1 when one lives, else 0. first_only stops at the first live holder; otherwise every
--   holder is tested, so that all the gone ones are removed.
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

CREATE OR REPLACE FUNCTION {{OWNER}}.lock_caller_ok(tzeidval integer) RETURNS boolean
LANGUAGE sql STABLE SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
SELECT {{OWNER}}.pinfo_caller_is_admin()
    OR EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
                WHERE p.tze_id = tzeidval AND (p.spid = pg_backend_pid() OR p.owner = session_user)) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.lock_check_caller(tzeidval integer) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.lock_caller_ok(tzeidval) THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'permission denied for the locks of connection ' || tzeidval;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.lock_holder_live(holder integer) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
              WHERE p.tze_id = holder AND {{OWNER}}.pinfo_backend_alive(p.spid)) THEN
    RETURN true;
  END IF;
  PERFORM {{OWNER}}.pinfo_remove(holder);
  RETURN false;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.lock_any_holder_live(holders integer[], first_only boolean) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  holder integer;
  found_live integer := 0;
BEGIN
  FOREACH holder IN ARRAY holders LOOP
    IF {{OWNER}}.lock_holder_live(holder) THEN
      found_live := 1;
      IF first_only THEN
        RETURN 1;
      END IF;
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

REVOKE ALL ON FUNCTION {{OWNER}}.lock_holder_live(integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.lock_any_holder_live(integer[], boolean) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.lock_delete_user(regclass, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.lock_caller_ok(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.lock_check_caller(integer) TO PUBLIC;
