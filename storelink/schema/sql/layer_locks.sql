-- layer_locks.sql: the routines that take, change and release layer locks. A layer lock is one row of
-- {{OWNER}}.layer_locks: the holder's connection id, the layer, the autolock letter ('Y' for the automatic
-- lock of the write path, else 'N'), the lock type letter ('S' shared, 'E' for update) and the lock area in
-- the layer's system units (four integers, NULL for a whole-layer lock).
--
-- A row conflicts with a request when it is on the same layer, belongs to another connection or is of the
-- same automatic kind, one of the two is for update, and the areas overlap (touching counts) or one of them
-- is the whole layer.
--
-- {{OWNER}}.check_layer_lock_conflicts(tzeidval integer, layeridval integer, autolockval varchar,
--                                       locktypeval varchar, minxval .. maxyval integer) RETURNS integer
--   1 when a live connection holds a conflicting row, else 0. The rows of a connection whose backend is
--   gone (or that has no process row) are removed on the way, with its other locks and process row.
-- {{OWNER}}.insert_layer_lock(same eight) RETURNS integer
--   Takes the lock: 0, or -49 when a live connection holds a conflicting row. An explicit request ('N')
--   replaces the caller's explicit row on the layer: the old row goes only when the new one is granted, so
--   a refused request leaves the caller's lock as it was. A second automatic row of the same connection on
--   the layer conflicts with the first or fails on the primary key.
-- {{OWNER}}.update_layer_lock(same eight) RETURNS integer
--   Replaces the caller's row of that kind on the layer: -48 when it holds none, -49 on a conflict (the
--   old row stays), else 0.
-- {{OWNER}}.delete_layer_lock(tzeidval integer, layeridval integer, autolockval varchar) RETURNS integer
--   0 when a row went, else -48.
-- {{OWNER}}.delete_user_layer_lock(tzeidval integer) RETURNS void
--   Deletes every layer lock of the connection.
-- The test and the change of one layer run under a transaction-level advisory lock on that layer (locks.sql).
-- The writers run with the administrator's rights and act only for the caller's own connection
-- (lock_check_caller, locks.sql); else 42501.
-- Errors: 42501 as above; 23505 for a second automatic row that does not overlap the first.
-- Called by: layer_locks.cpp (DBS_layer_lock_add, _modify, _delete, _delete_user) on the connection's
-- secondary connection, which commits after each call.

-- Serialises the lock changes of one layer until the caller's transaction ends.
-- PL/pgSQL keeps its plan for the session (locks.sql, lock_caller_ok).
CREATE OR REPLACE FUNCTION {{OWNER}}.layer_lock_serialise(layeridval integer) RETURNS void
LANGUAGE plpgsql SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM pg_advisory_xact_lock(1414286412, layeridval);
END $$;

-- The holders of the rows that conflict with a request, each once, in tze_id order. replacing: the caller's rows
-- of the requested automatic kind on the layer are about to be replaced and do not count.
-- Plain SQL without a SET clause or SECURITY DEFINER, so that the planner inlines it into the statement of the
-- routine that reads it: that statement is planned once for the session under the routine's search path, where
-- a routine call of its own would cost a search-path switch on every request. Only the routines here call it
-- (PUBLIC may not); run by itself it reads with its caller's own rights. The lock table may come later in the
-- template: the body is checked at its first use.
SET LOCAL check_function_bodies = off;
CREATE OR REPLACE FUNCTION {{OWNER}}.layer_lock_holders(tzeidval integer, layeridval integer, autolockval varchar,
                                                        locktypeval varchar, minxval integer, minyval integer,
                                                        maxxval integer, maxyval integer, replacing boolean)
RETURNS SETOF integer
LANGUAGE sql STABLE AS $$
SELECT DISTINCT l.tze_id FROM {{OWNER}}.layer_locks l
 WHERE l.layer_id = layeridval
   AND (l.tze_id <> tzeidval OR l.autolock = autolockval)
   AND NOT (replacing AND l.tze_id = tzeidval AND l.autolock = autolockval)
   AND (l.lock_type = 'E' OR locktypeval = 'E')
   AND ((l.maxx >= minxval AND l.maxy >= minyval AND maxxval >= l.minx AND maxyval >= l.miny)
        OR l.minx IS NULL OR minxval IS NULL)
 ORDER BY l.tze_id $$;

-- The conflict test. first_only: stop at the first live holder.
CREATE OR REPLACE FUNCTION {{OWNER}}.layer_lock_conflict(tzeidval integer, layeridval integer, autolockval varchar,
                                                         locktypeval varchar, minxval integer, minyval integer,
                                                         maxxval integer, maxyval integer, replacing boolean,
                                                         first_only boolean)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.lock_any_holder_live(ARRAY(
    SELECT h FROM {{OWNER}}.layer_lock_holders(tzeidval, layeridval, autolockval, locktypeval, minxval, minyval,
                                               maxxval, maxyval, replacing) h), first_only);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.check_layer_lock_conflicts(tzeidval integer, layeridval integer,
                                                                autolockval varchar, locktypeval varchar,
                                                                minxval integer, minyval integer,
                                                                maxxval integer, maxyval integer)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.layer_lock_conflict(tzeidval, layeridval, autolockval, locktypeval, minxval, minyval, maxxval,
                                       maxyval, false, true);
END $$;

-- Takes the lock for insert_layer_lock and update_layer_lock: -48 when must_hold and the caller holds no row of
-- that kind on the layer, -49 on a conflict, else 0. replacing: the caller's row of the requested automatic kind
-- on the layer goes when the new one is granted.
-- Every edit takes and frees such a lock, so the usual request (the caller's own connection, no conflicting row)
-- runs four statements and no other routine: the layer's serialisation and the caller's own process row in one
-- (lock_caller_ok's first test; its full test, with the administrator's, only when that row does not answer),
-- the conflicting holders in one read (their liveness tested only when there are some), the delete and the
-- insert.
CREATE OR REPLACE FUNCTION {{OWNER}}.layer_lock_put(tzeidval integer, layeridval integer, autolockval varchar,
                                                    locktypeval varchar, minxval integer, minyval integer,
                                                    maxxval integer, maxyval integer, replacing boolean,
                                                    must_hold boolean)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  own_row boolean;
  holders integer[];
BEGIN
  -- The advisory lock is taken in a statement before the conflict read, whose snapshot must follow it. A
  -- refused caller's transaction fails, which frees it.
  SELECT EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
                  WHERE p.tze_id = tzeidval AND (p.spid = pg_backend_pid() OR p.owner = session_user))
    INTO own_row FROM pg_advisory_xact_lock(1414286412, layeridval);
  IF NOT own_row THEN
    PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  END IF;
  IF must_hold THEN
    IF NOT EXISTS (SELECT 1 FROM {{OWNER}}.layer_locks
                    WHERE tze_id = tzeidval AND layer_id = layeridval AND autolock = autolockval) THEN
      RETURN -48;
    END IF;
  END IF;
  holders := ARRAY(SELECT h FROM {{OWNER}}.layer_lock_holders(tzeidval, layeridval, autolockval, locktypeval,
                                                               minxval, minyval, maxxval, maxyval, replacing) h);
  IF cardinality(holders) > 0 THEN
    IF {{OWNER}}.lock_any_holder_live(holders, false) <> 0 THEN
      RETURN -49;
    END IF;
  END IF;
  IF replacing THEN
    DELETE FROM {{OWNER}}.layer_locks WHERE tze_id = tzeidval AND layer_id = layeridval AND autolock = autolockval;
  END IF;
  INSERT INTO {{OWNER}}.layer_locks (tze_id, layer_id, autolock, lock_type, minx, miny, maxx, maxy)
  VALUES (tzeidval, layeridval, autolockval, locktypeval, minxval, minyval, maxxval, maxyval);
  RETURN 0;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_layer_lock(tzeidval integer, layeridval integer, autolockval varchar,
                                                       locktypeval varchar, minxval integer, minyval integer,
                                                       maxxval integer, maxyval integer)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  -- Only an explicit request replaces the caller's row; a second automatic one is a conflict.
  RETURN {{OWNER}}.layer_lock_put(tzeidval, layeridval, autolockval, locktypeval, minxval, minyval, maxxval,
                                  maxyval, autolockval IS DISTINCT FROM 'Y', false);
END $$;

-- The caller's own connection deletes in one statement; the full caller test runs only when that deleted nothing
-- (no such row, or another caller: the administrator's delete, or the refusal).
CREATE OR REPLACE FUNCTION {{OWNER}}.delete_layer_lock(tzeidval integer, layeridval integer, autolockval varchar)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  DELETE FROM {{OWNER}}.layer_locks l
   WHERE l.tze_id = tzeidval AND l.layer_id = layeridval AND l.autolock = autolockval
     AND EXISTS (SELECT 1 FROM {{OWNER}}.process_information p
                  WHERE p.tze_id = tzeidval AND (p.spid = pg_backend_pid() OR p.owner = session_user));
  IF FOUND THEN
    RETURN 0;
  END IF;
  PERFORM {{OWNER}}.lock_check_caller(tzeidval);
  DELETE FROM {{OWNER}}.layer_locks WHERE tze_id = tzeidval AND layer_id = layeridval AND autolock = autolockval;
  RETURN CASE WHEN FOUND THEN 0 ELSE -48 END;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_user_layer_lock(tzeidval integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.lock_delete_user('{{OWNER}}.layer_locks', tzeidval);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_layer_lock(tzeidval integer, layeridval integer, autolockval varchar,
                                                       locktypeval varchar, minxval integer, minyval integer,
                                                       maxxval integer, maxyval integer)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  RETURN {{OWNER}}.layer_lock_put(tzeidval, layeridval, autolockval, locktypeval, minxval, minyval, maxxval,
                                  maxyval, true, true);
END $$;

REVOKE ALL ON FUNCTION {{OWNER}}.layer_lock_holders(integer, integer, varchar, varchar, integer, integer, integer,
                                                    integer, boolean) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.layer_lock_conflict(integer, integer, varchar, varchar, integer, integer, integer,
                                                     integer, boolean, boolean) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.layer_lock_put(integer, integer, varchar, varchar, integer, integer, integer, integer,
                                                boolean, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.layer_lock_serialise(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.check_layer_lock_conflicts(integer, integer, varchar, varchar, integer, integer,
                                                               integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_layer_lock(integer, integer, varchar, varchar, integer, integer, integer,
                                                      integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_layer_lock(integer, integer, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_user_layer_lock(integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.update_layer_lock(integer, integer, varchar, varchar, integer, integer, integer,
                                                      integer) TO PUBLIC;
