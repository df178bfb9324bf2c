-- state_locks.sql: the routines that take and release state locks. A state lock is one row of
-- {{OWNER}}.state_locks: the holder's connection id, the state, the autolock letter ('Y' for the services'
-- automatic locks and the State Mark, else 'N') and the lock type letter ('-' shared tree, 'X' exclusive tree,
-- 'S' shared, 'E' exclusive, 'M' the State Mark of a state the connection created).
--
-- A row other than a mark conflicts with a request when it is on the same state, belongs to another connection
-- or is of the same automatic kind, and one of the two is exclusive ('E'); and any row other than a mark
-- conflicts when one of the two is an exclusive tree lock ('X'), on any state, the caller's own rows included.
--
-- {{OWNER}}.check_state_lock_conflicts(tzeidval integer, stateidval bigint, autolockval varchar,
--                                       locktypeval varchar) RETURNS integer
--   1 when a live connection holds a conflicting row, else 0. The rows of a connection whose backend is gone
--   are removed on the way, with its other locks and process row (lock_holder_live, locks.sql).
-- {{OWNER}}.insert_state_lock(same four) RETURNS integer
--   Takes the lock: 0, or -49 when a live connection holds a conflicting row. The request replaces the
--   caller's row of the same automatic kind on the state (a mark replaces nothing): the old row goes only when
--   the new one is granted, so a refused request leaves the caller's lock as it was. A mark the caller
--   already has stays one row.
-- {{OWNER}}.delete_state_lock(tzeidval integer, stateidval bigint, autolockval varchar) RETURNS integer
--   Deletes the caller's rows of that automatic kind on the state, never a mark: 0 when a row went, else -48.
-- {{OWNER}}.delete_user_state_lock(tzeidval integer) RETURNS void
--   Deletes every state lock of the connection, marks included.
-- An exclusive tree request serialises against every other state-lock request (an advisory lock on the tree,
-- 'TLST', taken exclusively); any other request takes the tree lock shared and the state's own ('TLSL').
-- The writers run with the administrator's rights and act only for the caller's own connection
-- (lock_check_caller, locks.sql); else 42501.
-- Called by: state_locks.cpp (DBS_state_lock_add, _delete, _delete_user) on the connection's secondary
-- connection, which commits after each call.

-- The conflict test. replacing: the caller's rows of the requested automatic kind on the state are about to
-- be replaced and do not count.
CREATE OR REPLACE FUNCTION {{OWNER}}.state_lock_conflict(tzeidval integer, stateidval bigint, autolockval varchar,
                                                         locktypeval varchar, replacing boolean)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.lock_any_holder_live(ARRAY(
    SELECT DISTINCT l.tze_id FROM {{OWNER}}.state_locks l
     WHERE l.lock_type <> 'M'
       AND NOT (replacing AND l.tze_id = tzeidval AND l.state_id = stateidval AND l.autolock = autolockval)
       AND ((l.state_id = stateidval AND (l.tze_id <> tzeidval OR l.autolock = autolockval)
             AND (l.lock_type = 'E' OR locktypeval = 'E'))
            OR l.lock_type = 'X' OR locktypeval = 'X')
     ORDER BY l.tze_id), true);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.check_state_lock_conflicts(tzeidval integer, stateidval bigint,
                                                                autolockval varchar, locktypeval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.state_lock_conflict(tzeidval, stateidval, autolockval, locktypeval, false);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_state_lock(tzeidval integer, stateidval bigint, autolockval varchar,
                                                       locktypeval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  IF locktypeval = 'X' THEN
    PERFORM pg_advisory_xact_lock(1414288212, 0);
  ELSE
    PERFORM pg_advisory_xact_lock_shared(1414288212, 0);
    PERFORM pg_advisory_xact_lock(1414288204, hashint8(stateidval));
  END IF;
  IF {{OWNER}}.state_lock_conflict(tzeidval, stateidval, autolockval, locktypeval, true) <> 0 THEN
    RETURN -49;
  END IF;
  IF locktypeval IS DISTINCT FROM 'M' THEN
    DELETE FROM {{OWNER}}.state_locks
     WHERE tze_id = tzeidval AND state_id = stateidval AND autolock = autolockval AND lock_type <> 'M';
  END IF;
  INSERT INTO {{OWNER}}.state_locks (tze_id, state_id, autolock, lock_type)
  VALUES (tzeidval, stateidval, autolockval, locktypeval)
  ON CONFLICT DO NOTHING;
  RETURN 0;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_state_lock(tzeidval integer, stateidval bigint, autolockval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  DELETE FROM {{OWNER}}.state_locks
   WHERE tze_id = tzeidval AND state_id = stateidval AND autolock = autolockval AND lock_type <> 'M';
  RETURN CASE WHEN FOUND THEN 0 ELSE -48 END;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_user_state_lock(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_delete_user('{{OWNER}}.state_locks', tzeidval);
END $$;

REVOKE ALL ON FUNCTION {{OWNER}}.state_lock_conflict(integer, bigint, varchar, varchar, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.check_state_lock_conflicts(integer, bigint, varchar, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_state_lock(integer, bigint, varchar, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_state_lock(integer, bigint, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_user_state_lock(integer) TO PUBLIC;
