-- version_procs.sql: the routines of named versions (rows of tze.versions pointing at states), the modified
-- marks of versioned tables, walks of the state tree and the check that a chain of states may be deleted.
--
-- {{OWNER}}.state_tree_cursor(start_state bigint, is_descendent boolean)
--   -> TABLE (tree_state_id bigint, tree_parent_id bigint, tree_owner varchar)
--   Descendants: the subtree of start in pre-order (children by id), start first. Ancestors: start and its
--   ancestors up to, not including, the base state 0.
-- {{OWNER}}.init_version_info() -> version_info (the empty record: 'DEFAULT', the caller, -1 ...)
-- {{OWNER}}.g_version_state_cursor(name, owner) -> (info version_info, found boolean)
-- {{OWNER}}.l_version_parse_name(text) -> (database, owner, name); "[db:]owner.name" or a name alone
--   (the caller's).
-- {{OWNER}}.l_version_user_can_modify(text) -> (info version_info, verdict integer)
--   0 not found, 1 the caller may change it, 2 the administrator's DEFAULT version, 3 another user's.
-- {{OWNER}}.delete_version(text), insert_version(...), update_version(version_info),
--   rename_version(owner, old, new), change_version_state(text, old state, new state),
--   flag_mvtable_modified(registration id, state), range_delete_ok(start, end) -> (code integer, msg varchar)
--   insert_version also answers the name it stored; it and rename_version refuse (-20171) a name that holds a
--   "." outside double quotes (version_name_splits), which no qualified name could reach.
--   flag_mvtable_modified answers -20025 unless the caller administers the instance, owns the table or may
--   insert, update or delete its rows.
-- {{OWNER}}.current_version_writable(state), in_current_lineage(state) -> (code, msg)
-- {{OWNER}}.set_current_version(text) -> integer; parse_owner_version(text, separator) -> (code, owner, name)
--   set_current_version keeps the version's lineage in current_state_lineage under the connection's key:
--   "<backend pid>:<backend start, UTC, to the microsecond>" (the time of the connection's first choice when
--   the routine's owner may not read the start), which no later backend of the same pid can have. The key
--   stays in the connection's setting tze.lineage_key, which the multiversion views compare with, so a
--   connection that chose nothing reads no lineage. Each choice first removes the rows left under its pid by an
--   ended backend and the rows of every backend that has gone.
--
-- Codes: 0, a -200xx code of the instance (-20025 no permission, -20126 no such version, -20170/-20171 bad
-- owner or version name, -20172 no such state, -20174 the version moved, -20175 children, -20177 the name is
-- taken, -20179 a version uses the state) or a DBMS error number. The writers run with the administrator's
-- rights because PUBLIC may call them; each checks its caller where it changes another user's rows.
-- Called by: storelink/versions/versions.cpp and state_rows.cpp. Needs state_procs.sql.

DROP TYPE IF EXISTS {{OWNER}}.version_info CASCADE;
CREATE TYPE {{OWNER}}.version_info AS (name varchar(64), owner varchar(63), status integer, state_id bigint,
                                       description varchar(65), parent_name varchar(64), parent_owner varchar(63),
                                       creation_time timestamp(0), version_id integer, parent_version_id integer);
GRANT USAGE ON TYPE {{OWNER}}.version_info TO PUBLIC;

CREATE OR REPLACE FUNCTION {{OWNER}}.state_tree_cursor(start_state bigint, is_descendent boolean)
RETURNS TABLE (tree_state_id bigint, tree_parent_id bigint, tree_owner varchar)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  -- Iterative, not recursive calls: a long chain of states would exhaust the stack. A damaged tree with a
  -- cycle ends the walk instead of looping.
  IF is_descendent THEN
    RETURN QUERY
    WITH RECURSIVE t(id, parent, owner, walk) AS (
      SELECT s.state_id, s.parent_state_id, s.owner, ARRAY[s.state_id]
        FROM {{OWNER}}.states s WHERE s.state_id = start_state
      UNION ALL
      SELECT s.state_id, s.parent_state_id, s.owner, t.walk || s.state_id
        FROM {{OWNER}}.states s JOIN t ON s.parent_state_id = t.id AND s.state_id <> t.id
       WHERE s.state_id <> ALL (t.walk))
    SELECT t.id, t.parent, t.owner FROM t ORDER BY t.walk;
  ELSE
    RETURN QUERY
    WITH RECURSIVE a(id, parent, owner, n, seen) AS (
      SELECT s.state_id, s.parent_state_id, s.owner, 1, ARRAY[s.state_id]
        FROM {{OWNER}}.states s WHERE s.state_id = start_state AND s.state_id <> s.parent_state_id
      UNION ALL
      SELECT s.state_id, s.parent_state_id, s.owner, a.n + 1, a.seen || s.state_id
        FROM {{OWNER}}.states s JOIN a ON s.state_id = a.parent
       WHERE s.state_id <> s.parent_state_id AND s.state_id <> ALL (a.seen))
    SELECT a.id, a.parent, a.owner FROM a ORDER BY a.n;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.init_version_info() RETURNS {{OWNER}}.version_info
LANGUAGE sql STABLE AS $$
SELECT ROW('DEFAULT', session_user, -1, -1, NULL, 'DEFAULT', session_user, LOCALTIMESTAMP(0), -1, -1)::{{OWNER}}.version_info $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.g_version_state_cursor(version_wanted_name varchar, version_wanted_owner varchar,
                                                            OUT info {{OWNER}}.version_info, OUT found_it boolean)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  v record;
BEGIN
  info := {{OWNER}}.init_version_info();
  SELECT x.state_id, x.status INTO v FROM {{OWNER}}.versions x
   WHERE x.name = version_wanted_name AND x.owner = version_wanted_owner;
  found_it := FOUND;
  IF found_it THEN
    info.state_id := v.state_id;
    info.status := v.status;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.l_version_parse_name(version_name varchar, OUT database_part varchar,
                                                          OUT owner_part varchar, OUT name_part varchar)
LANGUAGE plpgsql STABLE AS $$
DECLARE
  dot integer := strpos(version_name, '.');
  colon integer;
BEGIN
  IF dot > 0 THEN
    owner_part := substr(version_name, 1, dot - 1);
    name_part := substr(version_name, dot + 1);
    colon := strpos(owner_part, ':');
    IF colon > 0 THEN
      database_part := substr(owner_part, 1, colon - 1);
      owner_part := substr(owner_part, colon + 1);
    END IF;
  ELSE
    name_part := version_name;
    owner_part := session_user;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.l_version_user_can_modify(version_name varchar,
                                                               OUT info {{OWNER}}.version_info, OUT verdict integer)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  p record;
  v {{OWNER}}.versions%ROWTYPE;
BEGIN
  info := {{OWNER}}.init_version_info();
  SELECT * INTO p FROM {{OWNER}}.l_version_parse_name(version_name);
  IF lower(p.owner_part) = 'tze' AND p.name_part = 'DEFAULT' THEN
    verdict := 2; RETURN;
  END IF;
  IF NOT {{OWNER}}.pinfo_caller_is_admin() AND p.owner_part IS DISTINCT FROM session_user::varchar THEN
    verdict := 3; RETURN;
  END IF;
  SELECT * INTO v FROM {{OWNER}}.versions x WHERE x.name = p.name_part AND x.owner = p.owner_part;
  IF NOT FOUND THEN
    verdict := 0; RETURN;
  END IF;
  info := ROW(v.name, v.owner, v.status, v.state_id, v.description, v.parent_name, v.parent_owner,
              v.creation_time, v.version_id, v.parent_version_id)::{{OWNER}}.version_info;
  verdict := 1;
END $$;

-- The refusal of a delete or rename for a verdict of l_version_user_can_modify: (0, NULL) when it may go on.
CREATE OR REPLACE FUNCTION {{OWNER}}.version_refusal(verdict integer, action text, checked varchar,
                                                     OUT code integer, OUT msg varchar)
LANGUAGE sql IMMUTABLE AS $$
SELECT CASE verdict WHEN 2 THEN -20025 WHEN 3 THEN -20025 WHEN 0 THEN -20126 ELSE 0 END,
       (CASE verdict WHEN 2 THEN 'No permission to ' || action || ' the DEFAULT version.'
                     WHEN 3 THEN 'Not a DBA or the owner of the current version.'
                     WHEN 0 THEN 'Version' || checked || 'does not exists.' END)::varchar $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_version(version_name varchar, OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  verdict integer;
  p record;
BEGIN
  SELECT c.verdict INTO verdict FROM {{OWNER}}.l_version_user_can_modify(version_name) c;
  SELECT r.code, r.msg INTO code, msg FROM {{OWNER}}.version_refusal(verdict, 'delete', version_name) r;
  IF code <> 0 THEN RETURN; END IF;
  SELECT * INTO p FROM {{OWNER}}.l_version_parse_name(version_name);
  IF EXISTS (SELECT 1 FROM {{OWNER}}.versions x WHERE x.parent_name = p.name_part AND x.parent_owner = p.owner_part)
  THEN
    code := -20175; msg := 'Version can not be deleted as it has children'; RETURN;
  END IF;
  DELETE FROM {{OWNER}}.versions WHERE name = p.name_part AND owner = p.owner_part;
  code := 0; msg := NULL;
END $$;

-- Whether a name holds a "." outside double quotes: the reader of a qualified name splits it there, so a version of
-- such a name could never be named again.
CREATE OR REPLACE FUNCTION {{OWNER}}.version_name_splits(name varchar) RETURNS boolean
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT strpos(regexp_replace(name, '"[^"]*("|$)', '', 'g'), '.') > 0 $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_version(version_name varchar, version_status integer,
                                                    version_id integer, version_state_id bigint,
                                                    version_description varchar, version_parent_name varchar,
                                                    version_parent_owner varchar, parent_version_id integer,
                                                    name_rule integer,
                                                    OUT code integer, OUT msg varchar, OUT name_used varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  tried varchar := version_name;
  suffix integer := 0;
  st text;
  cn text;
BEGIN
  code := 0; msg := NULL; name_used := version_name;
  LOOP
    -- The column holds 64 characters: a longer name is refused, not cut.
    IF tried IS NULL OR length(tried) = 0 OR length(tried) > 64 THEN
      code := -20171; msg := 'Unable to generate a name'; RETURN;
    END IF;
    IF {{OWNER}}.version_name_splits(tried) THEN
      code := -20171; msg := 'Invalid version name'; RETURN;
    END IF;
    BEGIN
      INSERT INTO {{OWNER}}.versions (name, owner, version_id, status, state_id, description, parent_name,
                                      parent_owner, parent_version_id, creation_time)
      VALUES (tried, session_user, insert_version.version_id, version_status, version_state_id,
              version_description, version_parent_name, version_parent_owner, insert_version.parent_version_id,
              LOCALTIMESTAMP(0));
      name_used := tried;
      RETURN;
    EXCEPTION WHEN OTHERS THEN
      GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
      -- Only the (name, owner) key is a name collision; a taken version id is not cured by another name.
      IF st <> '23505' OR cn IS DISTINCT FROM 'versions_uk' THEN
        code := {{OWNER}}.ifx_sqlcode(st, 'INSERT', cn); msg := 'Failed to insert'; RETURN;
      END IF;
    END;
    IF name_rule = 2 THEN
      code := -20177; msg := 'Version already exists'; RETURN;
    END IF;
    suffix := suffix + 1;
    tried := rtrim(rtrim(version_name) || suffix::text, '.');
  END LOOP;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_version(version {{OWNER}}.version_info, OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  st text;
BEGIN
  -- The owner of the version or the administrator, never anyone for the administrator's versions.
  IF version.owner IS DISTINCT FROM session_user::varchar AND NOT {{OWNER}}.pinfo_caller_is_admin() THEN
    code := -20025; msg := 'Not owner of the version'; RETURN;
  END IF;
  BEGIN
    UPDATE {{OWNER}}.versions SET status = version.status, description = version.description
     WHERE owner = version.owner AND name = version.name;
  EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE;
    code := {{OWNER}}.ifx_sqlcode(st, 'UPDATE');
    msg := CASE WHEN code = -391 THEN ' Cannot insert a null into column '
                ELSE 'Unexpected error happen, Failed to Insert.' END;
    RETURN;
  END;
  code := 0; msg := NULL;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.rename_version(input_owner varchar, old_name varchar, new_name varchar,
                                                    OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  p record;
  checked varchar;
  verdict integer;
  n integer;
  st text;
  cn text;
BEGIN
  SELECT * INTO p FROM {{OWNER}}.l_version_parse_name(old_name);
  checked := input_owner || '.' || p.name_part;
  SELECT c.verdict INTO verdict FROM {{OWNER}}.l_version_user_can_modify(checked) c;
  SELECT r.code, r.msg INTO code, msg FROM {{OWNER}}.version_refusal(verdict, 'rename', checked) r;
  IF code <> 0 THEN RETURN; END IF;
  IF new_name IS NULL OR length(new_name) = 0 OR length(new_name) > 64 OR {{OWNER}}.version_name_splits(new_name) THEN
    code := -20171; msg := 'Invalid version name'; RETURN;
  END IF;
  -- The children follow only a rename that happened.
  BEGIN
    UPDATE {{OWNER}}.versions SET name = new_name WHERE name = p.name_part AND owner = input_owner;
    GET DIAGNOSTICS n = ROW_COUNT;
  EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
    IF st = '23505' THEN
      code := -20177; msg := 'A version named ' || new_name || 'already existed'; RETURN;
    END IF;
    code := {{OWNER}}.ifx_sqlcode(st, 'UPDATE', cn); msg := 'Failed to rename the version'; RETURN;
  END;
  IF n = 0 THEN
    code := -20126; msg := 'Version' || checked || 'does not exists.'; RETURN;
  END IF;
  UPDATE {{OWNER}}.versions SET parent_name = new_name WHERE parent_name = p.name_part AND parent_owner = input_owner;
  code := 0; msg := NULL;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.change_version_state(version_name varchar, old_state_id bigint,
                                                          new_state_id bigint, OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  p record;
  n integer := 0;
BEGIN
  SELECT * INTO p FROM {{OWNER}}.l_version_parse_name(version_name);
  -- Compare and set: a version another session moved meanwhile is left as it is.
  BEGIN
    UPDATE {{OWNER}}.versions SET state_id = new_state_id
     WHERE name = p.name_part AND owner = p.owner_part AND state_id = old_state_id;
    GET DIAGNOSTICS n = ROW_COUNT;
  EXCEPTION WHEN OTHERS THEN
    n := 0;
  END;
  IF n = 0 THEN
    IF NOT EXISTS (SELECT 1 FROM {{OWNER}}.versions x WHERE x.name = p.name_part AND x.owner = p.owner_part) THEN
      code := -20126; msg := 'Version' || version_name || 'does not exists.'; RETURN;
    END IF;
    code := -20174; msg := 'Version has been moved. '; RETURN;
  END IF;
  code := 0; msg := NULL;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.current_version_writable(current_state_id bigint, OUT code integer, OUT msg varchar)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  c record;
BEGIN
  code := 1; msg := NULL;
  IF coalesce(nullif(current_setting('tze.g_protected', true), ''), 'f')::boolean THEN
    code := -20025; msg := 'Version is protected and You are not the owner';
  END IF;
  SELECT * INTO c FROM {{OWNER}}.g_state_owner_cursor(current_state_id);
  IF c.writable = -20172 THEN
    code := -20172; msg := 'State not found'; RETURN;
  END IF;
  IF (c.info).closing_time IS NOT NULL THEN
    code := c.writable; msg := 'State is closed';
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.in_current_lineage(current_state_id bigint, OUT code integer, OUT msg varchar)
LANGUAGE sql STABLE AS $$ SELECT * FROM {{OWNER}}.current_version_writable(current_state_id) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.parse_owner_version(version_name text, char_dot text,
                                                         OUT code integer, OUT owner_part text, OUT name_part text)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  at integer := strpos(version_name, char_dot);
BEGIN
  code := 0;
  IF at > 0 THEN
    owner_part := substr(version_name, 1, at - 1);
    name_part := substr(version_name, at + length(char_dot));
  ELSE
    name_part := version_name;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.set_current_version(version_name text) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  p record;
  sid bigint;
  pid_part text := pg_backend_pid()::text;
  session_key text := current_setting('tze.lineage_key', true);
  n integer;
BEGIN
  SELECT * INTO p FROM {{OWNER}}.parse_owner_version(version_name, '.');
  IF p.code <> 0 THEN RETURN p.code; END IF;
  -- Owners are whole PostgreSQL role names (63 bytes).
  IF octet_length(coalesce(p.owner_part, '')) > 63 THEN RETURN -20170; END IF;
  IF length(coalesce(p.name_part, '')) = 0 OR length(p.name_part) > 64 THEN RETURN -20171; END IF;
  IF p.owner_part IS NOT NULL THEN
    SELECT x.state_id INTO sid FROM {{OWNER}}.versions x WHERE x.name = p.name_part AND x.owner = p.owner_part;
  ELSE
    SELECT x.state_id INTO sid FROM {{OWNER}}.versions x WHERE x.name = p.name_part
     ORDER BY (x.owner = session_user) DESC, x.owner LIMIT 1;
  END IF;
  IF NOT FOUND THEN RETURN -20126; END IF;
  SELECT count(*) INTO n FROM {{OWNER}}.state_lineages l JOIN {{OWNER}}.states s ON s.lineage_name = l.lineage_name
   WHERE s.state_id = sid AND l.lineage_id <= sid;
  IF n = 0 THEN RETURN -20172; END IF;
  -- A key is the connection's only when it carries the connection's pid: a setting copied from elsewhere would
  -- reach another connection's rows.
  IF session_key IS NULL OR split_part(session_key, ':', 1) <> pid_part THEN
    session_key := pid_part || ':' ||
                   to_char(coalesce((SELECT a.backend_start FROM pg_catalog.pg_stat_get_activity(pg_backend_pid()) a),
                                    clock_timestamp()) AT TIME ZONE 'UTC', 'YYYYMMDDHH24MISSUS');
    PERFORM set_config('tze.lineage_key', session_key, false);
  END IF;
  -- The rows under this pid (the connection's own, and those an ended backend of the pid left) and those of
  -- backends that are gone.
  DELETE FROM {{OWNER}}.current_state_lineage c
   WHERE split_part(c.appid, ':', 1) = pid_part
      OR CASE WHEN split_part(c.appid, ':', 1) ~ '^[0-9]{1,9}$'
              THEN NOT EXISTS (SELECT 1 FROM pg_catalog.pg_stat_get_activity(split_part(c.appid, ':', 1)::integer))
              ELSE true END;
  INSERT INTO {{OWNER}}.current_state_lineage (lineage_name, lineage_id, appid)
  SELECT sid, l.lineage_id, session_key
    FROM {{OWNER}}.state_lineages l JOIN {{OWNER}}.states s ON s.lineage_name = l.lineage_name
   WHERE s.state_id = sid AND l.lineage_id <= sid;
  RETURN 0;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.flag_mvtable_modified(mvtable_id integer, state_id bigint,
                                                           OUT code integer, OUT msg varchar)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  st text;
BEGIN
  -- PUBLIC may call this: a mark is written only by someone who may edit the table (or the administrator).
  IF NOT {{OWNER}}.registration_caller_ok(NULL) AND NOT EXISTS (
       SELECT 1 FROM {{OWNER}}.table_registry r
        WHERE r.registration_id = mvtable_id
          AND ({{OWNER}}.registration_caller_ok(r.owner)
               OR has_table_privilege(session_user, {{OWNER}}.user_table_oid(r.owner, r.table_name),
                                      'INSERT, UPDATE, DELETE'))) THEN
    code := -20025; msg := 'No INSERT permission'; RETURN;
  END IF;
  INSERT INTO {{OWNER}}.mvtables_modified (state_id, registration_id) VALUES (flag_mvtable_modified.state_id, mvtable_id);
  code := 0; msg := NULL;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE;
  code := {{OWNER}}.ifx_sqlcode(st, 'INSERT');
  msg := CASE code WHEN -391 THEN 'Cannot insert a null into column' WHEN -275 THEN 'No INSERT permission' END;
  IF code = -275 THEN code := -20025; END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.range_delete_ok(start_state bigint, end_state bigint,
                                                     OUT code integer, OUT msg varchar)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  r record;
  seen_start boolean := false;
  end_passed boolean := false;
  last_is_end boolean := false;
  children integer;
  dba boolean := {{OWNER}}.pinfo_caller_is_admin();
BEGIN
  FOR r IN SELECT * FROM {{OWNER}}.state_tree_cursor(start_state, true) LOOP
    IF r.tree_state_id = start_state THEN seen_start := true; END IF;
    SELECT count(*) INTO children FROM {{OWNER}}.states s
     WHERE s.parent_state_id = r.tree_state_id AND s.state_id <> r.tree_state_id;
    IF children > 1 THEN
      code := -20175; msg := 'State have more than one children.'; RETURN;
    END IF;
    IF end_passed THEN
      code := -20175; msg := 'End State may not have children.'; RETURN;
    END IF;
    last_is_end := r.tree_state_id = end_state;
    end_passed := last_is_end;
    IF NOT dba AND r.tree_owner IS DISTINCT FROM session_user::varchar THEN
      code := -20025; msg := 'Not owner of state' || 'TRUE'; RETURN;
    END IF;
    IF EXISTS (SELECT 1 FROM {{OWNER}}.versions v WHERE v.state_id = r.tree_state_id) THEN
      code := -20179; msg := 'State' || 'is used by version'; RETURN;
    END IF;
  END LOOP;
  IF NOT seen_start OR NOT last_is_end THEN
    code := -20172; msg := 'Start or End stare is missing.'; RETURN;
  END IF;
  code := 0; msg := NULL;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.state_tree_cursor(bigint, boolean) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.init_version_info() TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.g_version_state_cursor(varchar, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.l_version_parse_name(varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.l_version_user_can_modify(varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.version_refusal(integer, text, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.version_name_splits(varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.delete_version(varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.insert_version(varchar, integer, integer, bigint, varchar, varchar, varchar,
                                                   integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.update_version({{OWNER}}.version_info) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.rename_version(varchar, varchar, varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.change_version_state(varchar, bigint, bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.current_version_writable(bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.in_current_lineage(bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.parse_owner_version(text, text) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.set_current_version(text) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.flag_mvtable_modified(integer, bigint) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.range_delete_ok(bigint, bigint) TO PUBLIC;
