-- id_generators.sql: the range logic behind every registered table's id generator. Each generator table
-- "i<n>" in its owner's schema gets two routines of its own, "i<n>_get_ids" and "i<n>_return_ids", made by
-- id_generators.cpp; they run with the owner's rights and call the functions below on their own table.
--
-- {{OWNER}}.id_generator_get_ids(gen regclass, id_typeval integer, num_requested_fidsval integer,
--                               OUT base_fidval integer, OUT num_obtained_fidsval integer)
--   num < 0: moves the kind's main row back by -num and drops its returned ranges; answers (0, 0).
--   num = 0: answers (next id of the main row, 0) and changes nothing.
--   num > 0: hands out the largest returned range (one id of it when one was asked for and it holds more),
--   else num ids from the main row. (0, 0) when the kind has no main row.
--   Each range is taken by one locked row change, so two callers never receive the same ids.
-- {{OWNER}}.id_generator_return_ids(gen regclass, id_typeval integer, base_fidval integer,
--                                  num_fidsval integer) RETURNS void
--   Takes a range back: the tail of the last range handed out moves the main row back; any other range
--   is kept as a returned range.
-- {{OWNER}}.id_generator_routines(gen regclass) RETURNS text[]
--   The generator's two routines as "schema.name(argument types)", each name quoted.
-- {{OWNER}}.id_generator_grant(gen regclass, registered regclass) RETURNS void
--   Gives the roles that hold a privilege on the registered table EXECUTE on the generator's routines.
-- {{OWNER}}.id_generator_revoke(gen regclass, registered regclass, grantee_name text) RETURNS void
--   Takes EXECUTE on the generator's routines from the role (exact name; 'public' in any case for PUBLIC) when
--   it holds no INSERT, UPDATE or DELETE on the registered table any longer. An unknown role: nothing.
-- Errors: none of their own; DBMS errors propagate. They run with the caller's rights, so only the
-- generator's owner (through its two routines) can change a generator table; PUBLIC has no rights on it.

CREATE OR REPLACE FUNCTION {{OWNER}}.id_generator_get_ids(gen regclass, id_typeval integer,
                                                         num_requested_fidsval integer,
                                                         OUT base_fidval integer, OUT num_obtained_fidsval integer)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  range_base integer;
  range_count integer;
BEGIN
  base_fidval := 0;
  num_obtained_fidsval := 0;
  IF num_requested_fidsval < 0 THEN
    EXECUTE format('UPDATE %s SET base_id = base_id + $2 WHERE id_type = $1 AND num_ids = -1', gen)
      USING id_typeval, num_requested_fidsval;
    EXECUTE format('DELETE FROM %s WHERE id_type = $1 AND num_ids <> -1', gen) USING id_typeval;
    RETURN;
  END IF;
  IF num_requested_fidsval = 0 THEN
    EXECUTE format('SELECT base_id FROM %s WHERE id_type = $1 AND num_ids = -1', gen)
      INTO base_fidval USING id_typeval;
    base_fidval := coalesce(base_fidval, 0);
    RETURN;
  END IF;
  -- A returned range first, the largest one; a range another caller holds is left to that caller.
  EXECUTE format('SELECT base_id, num_ids FROM %s WHERE id_type = $1 AND num_ids > 0'
                 ' ORDER BY num_ids DESC, base_id DESC LIMIT 1 FOR UPDATE SKIP LOCKED', gen)
    INTO range_base, range_count USING id_typeval;
  IF range_base IS NOT NULL THEN
    IF num_requested_fidsval = 1 AND range_count > 1 THEN
      EXECUTE format('UPDATE %s SET base_id = base_id + 1, num_ids = num_ids - 1'
                     ' WHERE id_type = $1 AND num_ids = $2 AND base_id = $3', gen)
        USING id_typeval, range_count, range_base;
      base_fidval := range_base;
      num_obtained_fidsval := 1;
    ELSE
      EXECUTE format('DELETE FROM %s WHERE id_type = $1 AND num_ids = $2 AND base_id = $3', gen)
        USING id_typeval, range_count, range_base;
      base_fidval := range_base;
      num_obtained_fidsval := range_count;
    END IF;
    RETURN;
  END IF;
  -- The main row: the right-hand sides read the row as locked, so the base handed out is the one moved.
  EXECUTE format('UPDATE %s SET base_id = base_id + $2, last_id = base_id'
                 ' WHERE id_type = $1 AND num_ids = -1 RETURNING last_id', gen)
    INTO range_base USING id_typeval, num_requested_fidsval;
  IF range_base IS NOT NULL THEN
    base_fidval := range_base;
    num_obtained_fidsval := num_requested_fidsval;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.id_generator_return_ids(gen regclass, id_typeval integer,
                                                            base_fidval integer, num_fidsval integer)
RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  last_fidval integer;
BEGIN
  IF num_fidsval IS NULL OR num_fidsval <= 0 THEN
    RETURN;
  END IF;
  -- The main row stays locked until the range is placed, so no range is handed out in between.
  EXECUTE format('SELECT last_id FROM %s WHERE id_type = $1 AND num_ids = -1 FOR UPDATE', gen)
    INTO last_fidval USING id_typeval;
  IF last_fidval < base_fidval THEN
    EXECUTE format('UPDATE %s SET base_id = $2 WHERE id_type = $1 AND num_ids = -1', gen)
      USING id_typeval, base_fidval;
  ELSE
    EXECUTE format('INSERT INTO %s (base_id, num_ids, id_type) VALUES ($2, $3, $1)', gen)
      USING id_typeval, base_fidval, num_fidsval;
  END IF;
END $$;

-- The generator's two routines with their argument types, each name quoted, ready for a GRANT or a REVOKE.
CREATE OR REPLACE FUNCTION {{OWNER}}.id_generator_routines(gen regclass) RETURNS text[]
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  gen_schema text;
  gen_name text;
BEGIN
  SELECT n.nspname, c.relname INTO gen_schema, gen_name
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = gen;
  RETURN ARRAY[format('%I.%I(integer, integer)', gen_schema, gen_name || '_get_ids'),
               format('%I.%I(integer, integer, integer)', gen_schema, gen_name || '_return_ids')];
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.id_generator_grant(gen regclass, registered regclass) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  routines text[] := {{OWNER}}.id_generator_routines(gen);
  grantee_name text;
  routine text;
BEGIN
  FOR grantee_name IN
    SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(r.rolname) END
      FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a LEFT JOIN pg_roles r ON r.oid = a.grantee
     WHERE c.oid = registered AND a.grantee <> c.relowner
  LOOP
    FOREACH routine IN ARRAY routines LOOP
      EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %s', routine, grantee_name);
    END LOOP;
  END LOOP;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.id_generator_revoke(gen regclass, registered regclass, grantee_name text)
RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  role_oid oid;
  target text;
  routine text;
BEGIN
  IF lower(grantee_name) = 'public' THEN
    role_oid := 0;
    target := 'PUBLIC';
  ELSE
    SELECT r.oid INTO role_oid FROM pg_roles r WHERE r.rolname = grantee_name;
    IF NOT FOUND THEN
      RETURN;
    END IF;
    target := quote_ident(grantee_name);
  END IF;
  -- Any write right left on the table still needs new row ids.
  IF EXISTS (SELECT 1 FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a
              WHERE c.oid = registered AND a.grantee = role_oid
                AND a.privilege_type IN ('INSERT', 'UPDATE', 'DELETE')) THEN
    RETURN;
  END IF;
  FOREACH routine IN ARRAY {{OWNER}}.id_generator_routines(gen) LOOP
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM %s', routine, target);
  END LOOP;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.id_generator_get_ids(regclass, integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.id_generator_return_ids(regclass, integer, integer, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.id_generator_routines(regclass) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.id_generator_grant(regclass, regclass) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.id_generator_revoke(regclass, regclass, text) TO PUBLIC;
