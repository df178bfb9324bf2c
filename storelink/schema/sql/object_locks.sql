-- object_locks.sql: the routines that take and release object locks. An object lock is one row of
-- {{OWNER}}.object_locks: the holder's connection id, the object's key (object id, object type, application
-- id), the autolock letter ('Y' for the automatic exclusive lock, else 'N') and the lock type letter ('S'
-- shared, 'E' exclusive). A row conflicts with a request on the same key when it belongs to another
-- connection or is of the same automatic kind, and one of the two is exclusive.
--
-- {{OWNER}}.check_object_lock_conflicts(tzeidval integer, objectidval integer, objecttypeval integer,
--                                        applicationidval integer, autolockval varchar, locktypeval varchar)
--   RETURNS integer
--   1 when a live connection holds a conflicting row, else 0. The rows of a connection whose backend is gone
--   are removed on the way (lock_holder_live, locks.sql).
-- {{OWNER}}.insert_object_lock(same six) RETURNS integer
--   Takes the lock: 0, or -49 when another live connection holds a conflicting row. A granted request
--   replaces the caller's row of the same automatic kind on the key; a refused one leaves it.
-- {{OWNER}}.delete_object_lock(tzeidval, objectidval, objecttypeval, applicationidval integer,
--                               autolockval varchar) RETURNS integer
--   Deletes the caller's rows of that automatic kind on the key: 0 when a row went, else -48.
-- {{OWNER}}.delete_user_object_lock(tzeidval integer) RETURNS void
--   Deletes every object lock of the connection.
-- The test and the change of one object id run under a transaction-level advisory lock on it ('TLOL',
-- locks.sql). The writers run with the administrator's rights and act only for the caller's own connection
-- (lock_check_caller, locks.sql); else 42501.
-- Called by: object_locks.cpp (DBS_object_lock_add, _delete, _delete_user) on the secondary connection, which
-- commits after each call.

-- The conflict test. replacing: the caller's rows of the requested automatic kind on the key are about to be
-- replaced and do not count.
CREATE OR REPLACE FUNCTION {{OWNER}}.object_lock_conflict(tzeidval integer, objectidval integer,
                                                          objecttypeval integer, applicationidval integer,
                                                          autolockval varchar, locktypeval varchar,
                                                          replacing boolean)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.lock_any_holder_live(ARRAY(
    SELECT DISTINCT l.tze_id FROM {{OWNER}}.object_locks l
     WHERE l.object_id = objectidval AND l.object_type = objecttypeval AND l.application_id = applicationidval
       AND (l.tze_id <> tzeidval OR l.autolock = autolockval)
       AND NOT (replacing AND l.tze_id = tzeidval AND l.autolock = autolockval)
       AND (l.lock_type = 'E' OR locktypeval = 'E')
     ORDER BY l.tze_id), true);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.check_object_lock_conflicts(tzeidval integer, objectidval integer,
                                                                 objecttypeval integer, applicationidval integer,
                                                                 autolockval varchar, locktypeval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.object_lock_conflict(tzeidval, objectidval, objecttypeval, applicationidval, autolockval,
                                        locktypeval, false);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_object_lock(tzeidval integer, objectidval integer,
                                                        objecttypeval integer, applicationidval integer,
                                                        autolockval varchar, locktypeval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  PERFORM pg_advisory_xact_lock(1414287180, objectidval);
  IF {{OWNER}}.object_lock_conflict(tzeidval, objectidval, objecttypeval, applicationidval, autolockval,
                                    locktypeval, true) <> 0 THEN
    RETURN -49;
  END IF;
  DELETE FROM {{OWNER}}.object_locks
   WHERE tze_id = tzeidval AND object_id = objectidval AND object_type = objecttypeval
     AND application_id = applicationidval AND autolock = autolockval;
  INSERT INTO {{OWNER}}.object_locks (tze_id, object_id, object_type, application_id, autolock, lock_type)
  VALUES (tzeidval, objectidval, objecttypeval, applicationidval, autolockval, locktypeval);
  RETURN 0;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_object_lock(tzeidval integer, objectidval integer,
                                                        objecttypeval integer, applicationidval integer,
                                                        autolockval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  DELETE FROM {{OWNER}}.object_locks
   WHERE tze_id = tzeidval AND object_id = objectidval AND object_type = objecttypeval
     AND application_id = applicationidval AND autolock = autolockval;
  RETURN CASE WHEN FOUND THEN 0 ELSE -48 END;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_user_object_lock(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_delete_user('{{OWNER}}.object_locks', tzeidval);
END $$;

REVOKE ALL ON FUNCTION {{OWNER}}.object_lock_conflict(integer, integer, integer, integer, varchar, varchar, boolean)
  FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.check_object_lock_conflicts(integer, integer, integer, integer, varchar, varchar)
  TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_object_lock(integer, integer, integer, integer, varchar, varchar)
  TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_object_lock(integer, integer, integer, integer, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_user_object_lock(integer) TO PUBLIC;
