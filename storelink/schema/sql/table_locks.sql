-- table_locks.sql: the routines that take and release table locks. A table lock is one row of
-- {{OWNER}}.table_locks: the holder's connection id, the table's registration id and the lock type letter
-- ('S' shared, 'E' exclusive). A row conflicts with a request on the same registration when one of the two
-- is exclusive.
--
-- {{OWNER}}.check_table_lock_conflicts(tzeidval integer, regidval integer, locktypeval varchar) RETURNS integer
--   1 when a live connection (the caller's too) holds a conflicting row, else 0. The rows of a connection
--   whose backend is gone are removed on the way (lock_holder_live, locks.sql).
-- {{OWNER}}.insert_table_lock(same three) RETURNS integer
--   Takes the lock: 0 (also when the caller already holds it), or -49 when another live connection holds a
--   conflicting row. A granted request replaces the caller's other row on the registration; a refused one
--   leaves it.
-- {{OWNER}}.delete_table_lock(tzeidval integer, regidval integer) RETURNS integer
--   0 when a row went, else -48.
-- {{OWNER}}.delete_user_table_lock(tzeidval integer) RETURNS void
--   Deletes every table lock of the connection.
-- The test and the change of one registration run under a transaction-level advisory lock on it ('TLTL',
-- locks.sql). The writers run with the administrator's rights and act only for the caller's own connection
-- (lock_check_caller, locks.sql); else 42501.
-- Called by: table_locks.cpp (DBS_table_lock_add, _delete, _delete_user) on the secondary connection, which
-- commits after each call.

-- The conflict test. replacing: the caller's row on the registration is about to be replaced and does not count.
CREATE OR REPLACE FUNCTION {{OWNER}}.table_lock_conflict(tzeidval integer, regidval integer, locktypeval varchar,
                                                         replacing boolean)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.lock_any_holder_live(ARRAY(
    SELECT DISTINCT l.tze_id FROM {{OWNER}}.table_locks l
     WHERE l.registration_id = regidval AND (l.lock_type = 'E' OR locktypeval = 'E')
       AND NOT (replacing AND l.tze_id = tzeidval)
     ORDER BY l.tze_id), true);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.check_table_lock_conflicts(tzeidval integer, regidval integer,
                                                                locktypeval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.table_lock_conflict(tzeidval, regidval, locktypeval, false);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_table_lock(tzeidval integer, regidval integer, locktypeval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  PERFORM pg_advisory_xact_lock(1414288460, regidval);
  IF EXISTS (SELECT 1 FROM {{OWNER}}.table_locks
              WHERE tze_id = tzeidval AND registration_id = regidval AND lock_type = locktypeval) THEN
    RETURN 0;
  END IF;
  IF {{OWNER}}.table_lock_conflict(tzeidval, regidval, locktypeval, true) <> 0 THEN
    RETURN -49;
  END IF;
  DELETE FROM {{OWNER}}.table_locks WHERE tze_id = tzeidval AND registration_id = regidval;
  INSERT INTO {{OWNER}}.table_locks (tze_id, registration_id, lock_type) VALUES (tzeidval, regidval, locktypeval);
  RETURN 0;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_table_lock(tzeidval integer, regidval integer) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  DELETE FROM {{OWNER}}.table_locks WHERE tze_id = tzeidval AND registration_id = regidval;
  RETURN CASE WHEN FOUND THEN 0 ELSE -48 END;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_user_table_lock(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_delete_user('{{OWNER}}.table_locks', tzeidval);
END $$;

REVOKE ALL ON FUNCTION {{OWNER}}.table_lock_conflict(integer, integer, varchar, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.check_table_lock_conflicts(integer, integer, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_table_lock(integer, integer, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_table_lock(integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_user_table_lock(integer) TO PUBLIC;
