-- table_locks.sql: the routines that take and release table locks. A table lock is one row of
-- {{OWNER}}.table_locks: the holder's connection id, the table's registration id and the lock type letter
-- ('S' shared, 'E' exclusive). A request conflicts with a row of another connection on the same registration
-- when one of the two is exclusive.
--
-- {{OWNER}}.insert_table_lock(tzeidval integer, regidval integer, locktypeval varchar) RETURNS integer
--   Takes the lock: 0 (also when the caller already holds it), or -49 when a live connection holds a
--   conflicting row. A granted request replaces the caller's other row on the registration; a refused one
--   leaves it. The rows of a connection whose backend is gone are removed on the way (pinfo_remove).
-- {{OWNER}}.delete_table_lock(tzeidval integer, regidval integer) RETURNS integer
--   0 when a row went, else -48.
-- {{OWNER}}.delete_user_table_lock(tzeidval integer) RETURNS void
--   Deletes every table lock of the connection.
-- The test and the change of one registration run under a transaction-level advisory lock on it, so two
-- sessions cannot both pass the test. The writers run with the administrator's rights and act only for the
-- caller's own connection (layer_lock_check_caller: 42501 otherwise).
-- Called by: table_locks.cpp (DBS_table_lock_add, _delete, _delete_user) on the secondary connection, which
-- commits after each call.

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_table_lock(tzeidval integer, regidval integer, locktypeval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  holder integer;
BEGIN
  PERFORM {{OWNER}}.layer_lock_check_caller(tzeidval);
  PERFORM pg_advisory_xact_lock(1414288460, regidval);
  IF EXISTS (SELECT 1 FROM {{OWNER}}.table_locks
              WHERE tze_id = tzeidval AND registration_id = regidval AND lock_type = locktypeval) THEN
    RETURN 0;
  END IF;
  FOR holder IN
    SELECT DISTINCT l.tze_id FROM {{OWNER}}.table_locks l
     WHERE l.registration_id = regidval AND l.tze_id <> tzeidval AND (l.lock_type = 'E' OR locktypeval = 'E')
  LOOP
    IF EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
                WHERE p.tze_id = holder AND {{OWNER}}.pinfo_backend_alive(p.spid)) THEN
      RETURN -49;
    END IF;
    PERFORM {{OWNER}}.pinfo_remove(holder);
  END LOOP;
  DELETE FROM {{OWNER}}.table_locks WHERE tze_id = tzeidval AND registration_id = regidval;
  INSERT INTO {{OWNER}}.table_locks (tze_id, registration_id, lock_type) VALUES (tzeidval, regidval, locktypeval);
  RETURN 0;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_table_lock(tzeidval integer, regidval integer) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  n integer;
BEGIN
  PERFORM {{OWNER}}.layer_lock_check_caller(tzeidval);
  DELETE FROM {{OWNER}}.table_locks WHERE tze_id = tzeidval AND registration_id = regidval;
  GET DIAGNOSTICS n = ROW_COUNT;
  RETURN CASE WHEN n > 0 THEN 0 ELSE -48 END;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_user_table_lock(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.layer_lock_check_caller(tzeidval);
  DELETE FROM {{OWNER}}.table_locks WHERE tze_id = tzeidval;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_table_lock(integer, integer, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_table_lock(integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_user_table_lock(integer) TO PUBLIC;
