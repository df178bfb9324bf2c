-- state_procs.sql: the routines that change the state tree: states, state_lineages, mvtables_modified and the
-- State Marks and edit locks of tze.state_locks change together here, under one exclusive lock of
-- tze.state_locks, so tree changes and lock-row changes of all sessions are serialised.
--
-- {{OWNER}}.create_global_and_types() RETURNS void
--   Sets the session's globals (tze.g_tze_dba, tze.g_current_state_id = 0).
-- {{OWNER}}.l_state_user_can_modify(state_wanted_id bigint) -> (code integer, msg varchar)
--   0; -20172 no such state; -20025 the caller is neither the state's owner nor the administrator.
-- {{OWNER}}.delete_state(state_list bigint[]) -> (code, msg)
--   Checks every state first, then deletes them in descending id order (never state 0) with their lineage
--   rows, modified marks and automatic edit locks. Children and versions are the caller's to check.
-- {{OWNER}}.insert_state(parent_state_id bigint, parent_lineage_name bigint, open_or_closed integer,
--   tze_idvar integer) -> (code, msg, new_state_id bigint, new_lineage_name bigint, time_text varchar)
--   A new state under the parent, closed at its creation when open_or_closed is 2; a parent that already has
--   a child on its lineage makes the new state start a lineage of its own (named by its id). Writes the
--   caller's State Mark on it.
-- {{OWNER}}.new_edit_state(owner_namevar varchar, parent_state_idvar bigint, parent_lineage_namevar bigint,
--   tze_idvar integer) -> (new_state_id, new_lineage_name, time_text, code, msg)
--   As insert_state, but always open, owned by owner_namevar, closing the parent first, and with an exclusive
--   edit lock of the caller's connection.
-- {{OWNER}}.trim_state_lineage(high_state_id bigint, low_state_id bigint) -> (code, msg)
--   First call (ids as they are): high takes low's parent, or, when low is 0, high is folded into the base
--   state; lineage names it must move are negated. Second call (both ids negated): restores them.
-- {{OWNER}}.open_state(bigint), {{OWNER}}.close_state(bigint) -> (code integer, time_text varchar)
--   The second result is the current time, whatever the code.
-- {{OWNER}}.current_state() -> bigint; {{OWNER}}.l_set_base_state() -> void
-- {{OWNER}}.g_state_owner_cursor(state_wanted_id bigint) -> (info state_info, writable integer)
-- {{OWNER}}.tze_del_mvmod_base_save(regid_list_v text, high_id_v bigint, lineage_name_v bigint) -> (code, msg)
--   Deletes the modified marks of the listed registrations (comma-separated ids) for the states 1..high of
--   the lineage; -20025 unless the caller owns every listed table, administers the instance or holds DELETE,
--   INSERT and UPDATE on each (caller_may_save_table).
--
-- Codes: 0, a -200xx code of the instance (see the C++ callers) or a DBMS error number. The writers run with
-- the administrator's rights, because PUBLIC may call them, so each checks its caller: the owner of the states
-- it changes, the caller's own connection for the lock rows it writes, or the administrator.
-- Called by: storelink/versions/state_rows.cpp; the version routines of version_procs.sql use the row type
-- state_info and g_state_owner_cursor.

DROP TYPE IF EXISTS {{OWNER}}.state_info CASCADE;
DROP TYPE IF EXISTS {{OWNER}}.state_lineage_info CASCADE;
CREATE TYPE {{OWNER}}.state_info AS (state_id bigint, owner varchar(63), creation_time timestamp(0),
                                     closing_time timestamp(0), parent_state_id bigint, lineage_name bigint);
CREATE TYPE {{OWNER}}.state_lineage_info AS (lineage char(2048));
GRANT USAGE ON TYPE {{OWNER}}.state_info TO PUBLIC;
GRANT USAGE ON TYPE {{OWNER}}.state_lineage_info TO PUBLIC;

CREATE OR REPLACE FUNCTION {{OWNER}}.create_global_and_types() RETURNS void
LANGUAGE plpgsql SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  PERFORM set_config('tze.g_tze_dba', CASE WHEN {{OWNER}}.pinfo_caller_is_admin() THEN 't' ELSE 'f' END, false);
  PERFORM set_config('tze.g_current_state_id', '0', false);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.l_state_user_can_modify(state_wanted_id bigint,
                                                             OUT code integer, OUT msg varchar)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  state_owner varchar;
BEGIN
  SELECT s.owner INTO state_owner FROM {{OWNER}}.states s WHERE s.state_id = state_wanted_id;
  IF state_owner IS NULL THEN
    code := -20172; msg := 'State not Found'; RETURN;
  END IF;
  IF state_owner <> session_user AND NOT {{OWNER}}.pinfo_caller_is_admin() THEN
    code := -20025; msg := 'No permission on State'; RETURN;
  END IF;
  code := 0; msg := NULL;
END $$;

-- The time text the layer parses: "YYYY-MM-DD HH:MM:SS".
CREATE OR REPLACE FUNCTION {{OWNER}}.state_time_text(t timestamp) RETURNS varchar
LANGUAGE sql IMMUTABLE AS $$ SELECT to_char($1, 'YYYY-MM-DD HH24:MI:SS')::varchar $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_state(state_list bigint[], OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  sid bigint;
  st text;
BEGIN
  LOCK TABLE {{OWNER}}.state_locks IN ACCESS EXCLUSIVE MODE;
  FOREACH sid IN ARRAY coalesce(state_list, '{}'::bigint[]) LOOP
    SELECT c.code, c.msg INTO code, msg FROM {{OWNER}}.l_state_user_can_modify(sid) c;
    IF code <> 0 THEN
      RETURN;
    END IF;
  END LOOP;
  FOR sid IN SELECT DISTINCT x FROM unnest(coalesce(state_list, '{}'::bigint[])) x WHERE x <> 0 ORDER BY x DESC
  LOOP
    DELETE /*+AVOID_FULL ( tze.state_lineages ) */ FROM {{OWNER}}.state_lineages WHERE lineage_id = sid;
    DELETE /*+AVOID_FULL ( tze.mvtables_modified ) */ FROM {{OWNER}}.mvtables_modified WHERE state_id = sid;
    DELETE /*+AVOID_FULL ( tze.states ) */ FROM {{OWNER}}.states WHERE state_id = sid;
    DELETE /*+AVOID_FULL ( tze.state_locks ) */ FROM {{OWNER}}.state_locks
     WHERE state_id = sid AND autolock = 'Y' AND lock_type = 'E';
  END LOOP;
  code := 0; msg := NULL;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE;
  code := {{OWNER}}.ifx_sqlcode(st, 'DELETE');
  msg := 'Error in delete_state procedure';
END $$;

-- Inserts a new state under parent: on the parent's lineage when the parent has no child there yet, else on
-- a lineage of its own. Answers the new id and lineage; the lineage rows are the caller's (new_state_lineage).
CREATE OR REPLACE FUNCTION {{OWNER}}.insert_state_row(owner_v varchar, parent bigint, parent_lineage bigint,
                                                      created timestamp, closed timestamp,
                                                      OUT code integer, OUT new_id bigint, OUT new_lineage bigint)
LANGUAGE plpgsql SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  st text;
  cn text;
BEGIN
  code := 0;
  new_lineage := parent_lineage;
  BEGIN
    new_id := nextval('{{OWNER}}.state_id_generator');
    INSERT INTO {{OWNER}}.states (state_id, owner, creation_time, closing_time, parent_state_id, lineage_name)
    VALUES (new_id, owner_v, created, closed, parent, parent_lineage);
    RETURN;
  EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
    IF st <> '23505' OR cn IS DISTINCT FROM 'states_uk' THEN
      code := {{OWNER}}.ifx_sqlcode(st, 'INSERT', cn);
      RETURN;
    END IF;
  END;
  -- The parent already continues its lineage in another child: start a lineage named by the new state.
  new_id := nextval('{{OWNER}}.state_id_generator');
  new_lineage := new_id;
  INSERT INTO {{OWNER}}.states (state_id, owner, creation_time, closing_time, parent_state_id, lineage_name)
  VALUES (new_id, owner_v, created, closed, parent, new_lineage);
END $$;

-- The lineage rows of a new state: a new lineage copies its parent lineage up to the parent, then the state
-- itself is added.
CREATE OR REPLACE FUNCTION {{OWNER}}.new_state_lineage(new_id bigint, new_lineage bigint, parent bigint,
                                                       parent_lineage bigint) RETURNS void
LANGUAGE plpgsql SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  IF new_lineage <> parent_lineage THEN
    INSERT INTO {{OWNER}}.state_lineages (lineage_name, lineage_id)
    SELECT new_lineage, l.lineage_id FROM {{OWNER}}.state_lineages l
     WHERE l.lineage_name = parent_lineage AND l.lineage_id <= parent
    ON CONFLICT DO NOTHING;
  END IF;
  INSERT INTO {{OWNER}}.state_lineages (lineage_name, lineage_id) VALUES (new_lineage, new_id)
  ON CONFLICT DO NOTHING;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_state(parent_state_id bigint, parent_lineage_name bigint,
                                                  open_or_closed integer, tze_idvar integer,
                                                  OUT code integer, OUT msg varchar, OUT new_state_id bigint,
                                                  OUT new_lineage_name bigint, OUT time_text varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  created timestamp(0) := LOCALTIMESTAMP(0);
  closed timestamp(0);
BEGIN
  IF NOT {{OWNER}}.lock_caller_ok(tze_idvar) THEN
    code := -20025; msg := 'No permission for the locks of this connection'; RETURN;
  END IF;
  LOCK TABLE {{OWNER}}.state_locks IN ACCESS EXCLUSIVE MODE;
  -- A state under a parent that does not exist would be cut off from the tree.
  IF NOT EXISTS (SELECT 1 FROM {{OWNER}}.states s WHERE s.state_id = insert_state.parent_state_id) THEN
    code := -20172; msg := 'State not Found'; RETURN;
  END IF;
  IF open_or_closed = 2 THEN
    closed := created;
  END IF;
  SELECT r.code, r.new_id, r.new_lineage INTO code, new_state_id, new_lineage_name
    FROM {{OWNER}}.insert_state_row(session_user::varchar, insert_state.parent_state_id, parent_lineage_name,
                                    created, closed) r;
  IF code = -391 THEN
    msg := 'Cannot insert a null into column'; new_state_id := NULL; new_lineage_name := NULL; RETURN;
  ELSIF code = -275 THEN
    code := -20025; msg := 'No INSERT permission'; new_state_id := NULL; new_lineage_name := NULL; RETURN;
  ELSIF code <> 0 THEN
    msg := 'Failed to insert the state'; new_state_id := NULL; new_lineage_name := NULL; RETURN;
  END IF;
  PERFORM {{OWNER}}.new_state_lineage(new_state_id, new_lineage_name, insert_state.parent_state_id,
                                      parent_lineage_name);
  INSERT INTO {{OWNER}}.state_locks (tze_id, state_id, autolock, lock_type) VALUES (tze_idvar, new_state_id, 'Y', 'M')
  ON CONFLICT DO NOTHING;
  msg := NULL;
  time_text := {{OWNER}}.state_time_text(coalesce(closed, created));
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.new_edit_state(owner_namevar varchar, parent_state_idvar bigint,
                                                    parent_lineage_namevar bigint, tze_idvar integer,
                                                    OUT new_state_id bigint, OUT new_lineage_name bigint,
                                                    OUT time_text varchar, OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  created timestamp(0) := LOCALTIMESTAMP(0);
BEGIN
  -- The state is the caller's own, and the exclusive lock is written for the caller's own connection.
  IF NOT {{OWNER}}.lock_caller_ok(tze_idvar)
     OR (owner_namevar IS DISTINCT FROM session_user::varchar AND NOT {{OWNER}}.pinfo_caller_is_admin()) THEN
    code := -20025; msg := 'No permission to create an edit state for another user or connection'; RETURN;
  END IF;
  LOCK TABLE {{OWNER}}.state_locks IN ACCESS EXCLUSIVE MODE;
  IF NOT EXISTS (SELECT 1 FROM {{OWNER}}.states s WHERE s.state_id = parent_state_idvar) THEN
    code := -20172; msg := 'State not Found'; RETURN;
  END IF;
  UPDATE {{OWNER}}.states SET closing_time = created
   WHERE state_id = parent_state_idvar AND closing_time IS NULL;
  SELECT r.code, r.new_id, r.new_lineage INTO code, new_state_id, new_lineage_name
    FROM {{OWNER}}.insert_state_row(owner_namevar, parent_state_idvar, parent_lineage_namevar, created, NULL) r;
  IF code <> 0 THEN
    -- Nothing may follow a state that was not written: the caller rolls the parent's closing back.
    msg := 'Failed to insert the state'; new_state_id := NULL; new_lineage_name := NULL; RETURN;
  END IF;
  PERFORM {{OWNER}}.new_state_lineage(new_state_id, new_lineage_name, parent_state_idvar, parent_lineage_namevar);
  INSERT INTO {{OWNER}}.state_locks (tze_id, state_id, autolock, lock_type) VALUES (tze_idvar, new_state_id, 'N', 'E')
  ON CONFLICT DO NOTHING;
  time_text := {{OWNER}}.state_time_text(created);
  msg := NULL;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.set_state_closing(state_wanted_id bigint, closing boolean,
                                                       OUT code integer, OUT time_text varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  SELECT c.code INTO code FROM {{OWNER}}.l_state_user_can_modify(state_wanted_id) c;
  IF code = 0 THEN
    UPDATE {{OWNER}}.states SET closing_time = CASE WHEN closing THEN LOCALTIMESTAMP(0) END
     WHERE state_id = state_wanted_id;
  END IF;
  time_text := {{OWNER}}.state_time_text(LOCALTIMESTAMP(0));
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.open_state(open_state_id bigint, OUT code integer, OUT time_text varchar)
LANGUAGE sql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
SELECT * FROM {{OWNER}}.set_state_closing(open_state_id, false) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.close_state(close_state_id bigint, OUT code integer, OUT time_text varchar)
LANGUAGE sql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
SELECT * FROM {{OWNER}}.set_state_closing(close_state_id, true) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.trim_state_lineage(high_state_id bigint, low_state_id bigint,
                                                        OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  low_parent bigint;
  st text;
BEGIN
  code := 0; msg := NULL;
  IF low_state_id = 0 AND high_state_id < 0 THEN
    -- Second call of a trim into the base: every lineage the first call negated.
    UPDATE /*+AVOID_FULL ( tze.states ) */ {{OWNER}}.states SET lineage_name = -lineage_name WHERE lineage_name < 0;
    RETURN;
  ELSIF low_state_id < 0 AND high_state_id < 0 THEN
    UPDATE /*+AVOID_FULL ( tze.states ) */ {{OWNER}}.states SET lineage_name = -lineage_name
     WHERE state_id = -high_state_id AND lineage_name < 0;
    RETURN;
  END IF;
  LOCK TABLE {{OWNER}}.state_locks IN ACCESS EXCLUSIVE MODE;
  SELECT c.code, c.msg INTO code, msg FROM {{OWNER}}.l_state_user_can_modify(low_state_id) c;
  IF code <> 0 THEN RETURN; END IF;
  SELECT c.code, c.msg INTO code, msg FROM {{OWNER}}.l_state_user_can_modify(high_state_id) c;
  IF code <> 0 THEN RETURN; END IF;
  IF low_state_id = 0 THEN
    -- high's changes become the base state's: its children and versions move to 0 and high goes.
    DELETE /*+AVOID_FULL ( tze.mvtables_modified ) */ FROM {{OWNER}}.mvtables_modified WHERE state_id = high_state_id;
    DELETE /*+AVOID_FULL ( tze.state_lineages ) */ FROM {{OWNER}}.state_lineages WHERE lineage_id = high_state_id;
    INSERT INTO {{OWNER}}.state_lineages (lineage_name, lineage_id) VALUES (0, 0) ON CONFLICT DO NOTHING;
    UPDATE /*+AVOID_FULL ( tze.states ) */ {{OWNER}}.states
       SET parent_state_id = 0, owner = 'tze', closing_time = LOCALTIMESTAMP(0), lineage_name = 0
     WHERE state_id = 0;
    UPDATE /*+AVOID_FULL ( tze.states ) */ {{OWNER}}.states SET lineage_name = -lineage_name
     WHERE parent_state_id = high_state_id AND state_id <> high_state_id AND lineage_name > 0;
    UPDATE /*+AVOID_FULL ( tze.states ) */ {{OWNER}}.states SET parent_state_id = 0
     WHERE parent_state_id = high_state_id AND state_id <> high_state_id;
    UPDATE /*+AVOID_FULL ( tze.versions ) */ {{OWNER}}.versions SET state_id = 0 WHERE state_id = high_state_id;
    DELETE /*+AVOID_FULL ( tze.states ) */ FROM {{OWNER}}.states WHERE state_id = high_state_id;
  ELSE
    -- high takes low's place under low's parent; the caller deletes low and the states between.
    SELECT s.parent_state_id INTO low_parent FROM {{OWNER}}.states s WHERE s.state_id = low_state_id;
    UPDATE /*+AVOID_FULL ( tze.states ) */ {{OWNER}}.states
       SET parent_state_id = low_parent, lineage_name = -abs(lineage_name)
     WHERE state_id = high_state_id;
  END IF;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE;
  code := {{OWNER}}.ifx_sqlcode(st, 'UPDATE');
  msg := 'Error in trim_state_lineage procedure';
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.current_state() RETURNS bigint
LANGUAGE sql STABLE AS $$
SELECT coalesce(nullif(current_setting('tze.g_current_state_id', true), '')::bigint, 0) $$;

-- The DBMS-side lineage table of the original is not kept: only the current state id is set.
CREATE OR REPLACE FUNCTION {{OWNER}}.l_set_base_state() RETURNS void
LANGUAGE sql AS $$ SELECT set_config('tze.g_current_state_id', '0', false) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.g_state_owner_cursor(state_wanted_id bigint,
                                                          OUT info {{OWNER}}.state_info, OUT writable integer)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  SELECT s.state_id, s.owner, s.creation_time, s.closing_time, s.parent_state_id, s.lineage_name INTO info
    FROM {{OWNER}}.states s WHERE s.state_id = state_wanted_id;
  IF info.owner IS NULL THEN
    writable := -20172;
  ELSIF info.owner = session_user OR {{OWNER}}.pinfo_caller_is_admin() THEN
    writable := 1;
  END IF;
END $$;

-- Whether the caller holds DELETE, INSERT and UPDATE on the table (false for a table that is gone).
CREATE OR REPLACE FUNCTION {{OWNER}}.caller_may_save_table(ownerVAR varchar, table_nameVAR varchar)
RETURNS boolean LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  rel oid := {{OWNER}}.user_table_oid(ownerVAR, table_nameVAR);
BEGIN
  RETURN rel IS NOT NULL AND has_table_privilege(session_user, rel, 'DELETE')
     AND has_table_privilege(session_user, rel, 'INSERT') AND has_table_privilege(session_user, rel, 'UPDATE');
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_del_mvmod_base_save(regid_list_v text, high_id_v bigint,
                                                             lineage_name_v bigint, OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  ids integer[];
  st text;
BEGIN
  IF regid_list_v IS NULL OR regid_list_v !~ '^[0-9]+(,[0-9]+)*$' THEN
    code := -20025; msg := 'Invalid registration id list.'; RETURN;
  END IF;
  ids := string_to_array(regid_list_v, ',')::integer[];
  -- Marks of a table go with its saved edits: whoever may save them (DELETE, INSERT and UPDATE on the table, as the
  -- save itself asks) clears them, besides its owner and the administrator.
  IF EXISTS (SELECT 1 FROM {{OWNER}}.table_registry r
              WHERE r.registration_id = ANY (ids)
                AND NOT {{OWNER}}.registration_caller_ok(r.owner)
                AND NOT {{OWNER}}.caller_may_save_table(r.owner, r.table_name)) THEN
    code := -20025; msg := 'No DELETE permission.'; RETURN;
  END IF;
  DELETE FROM {{OWNER}}.mvtables_modified m
   WHERE m.registration_id = ANY (ids)
     AND m.state_id IN (SELECT s.state_id FROM {{OWNER}}.states s
                         WHERE s.state_id > 0 AND s.state_id <= high_id_v AND s.lineage_name = lineage_name_v);
  code := 0; msg := NULL;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE;
  code := {{OWNER}}.ifx_sqlcode(st, 'DELETE');
  IF code = -274 THEN
    code := -20025; msg := 'No DELETE permission.';
  END IF;
END $$;

REVOKE ALL ON FUNCTION {{OWNER}}.insert_state_row(varchar, bigint, bigint, timestamp, timestamp) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.new_state_lineage(bigint, bigint, bigint, bigint) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.set_state_closing(bigint, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.create_global_and_types() TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.l_state_user_can_modify(bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.state_time_text(timestamp) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_state(bigint[]) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_state(bigint, bigint, integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.new_edit_state(varchar, bigint, bigint, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.open_state(bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.close_state(bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.trim_state_lineage(bigint, bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.current_state() TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.l_set_base_state() TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.g_state_owner_cursor(bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_del_mvmod_base_save(text, bigint, bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.caller_may_save_table(varchar, varchar) TO PUBLIC;
