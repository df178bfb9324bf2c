-- locators.sql: the routines that write the locators table (one row per locator definition; its properties
-- are metadata rows, written through metadata.sql).
--
-- tze.locator_caller_ok(id integer) -> boolean
--   True when the caller may change locator `id` (registration_caller_ok of its owner), or there is no such
--   locator (nothing to change).
-- tze.insert_locator(locator_idVal, nameVal, categoryVal, typeVal, descriptionVal, ownerVal) -> integer
-- tze.update_locator(locator_idVal, nameVal, categoryVal, typeVal, descriptionVal) -> integer
--   Name, category, type and description of one locator; its owner never changes.
-- tze.delete_locator(id1 integer) -> integer
--
-- Each answers one integer: 0 on success; -20025 when the caller may not write the locator (or lacks the
-- table right); -20276 when the owner has a locator of that name already (or the id is taken). Other DBMS
-- errors are raised. A locator that does not exist is no error. The routines run with the owner's rights
-- (SECURITY DEFINER) because PUBLIC may call them, so each checks its caller first: the administrator or the
-- locator's owner (registration_caller_ok; an insert refuses through owner_check_caller of
-- writer_support.sql).
-- Called by catalog/locators.cpp. Needs registration.sql loaded first.

CREATE OR REPLACE FUNCTION {{OWNER}}.locator_caller_ok(id integer)
RETURNS boolean LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT coalesce((SELECT {{OWNER}}.registration_caller_ok(l.owner) FROM {{OWNER}}.locators l
                  WHERE l.locator_id = id), true)
$$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_locator(
    locator_idVal integer, nameVal varchar, categoryVal varchar, typeVal integer, descriptionVal varchar,
    ownerVal varchar)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(ownerVal);
  INSERT INTO {{OWNER}}.locators (locator_id, name, owner, category, type, description)
  VALUES (locator_idVal, nameVal, ownerVal, categoryVal, typeVal, descriptionVal);
  RETURN 0;
EXCEPTION
  WHEN insufficient_privilege THEN
    RETURN -20025;
  WHEN unique_violation THEN
    RETURN -20276;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_locator(
    locator_idVal integer, nameVal varchar, categoryVal varchar, typeVal integer, descriptionVal varchar)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.locator_caller_ok(locator_idVal) THEN
    RETURN -20025;
  END IF;
  UPDATE {{OWNER}}.locators
     SET name = nameVal, category = categoryVal, type = typeVal, description = descriptionVal
   WHERE locator_id = locator_idVal;
  RETURN 0;
EXCEPTION
  WHEN insufficient_privilege THEN
    RETURN -20025;
  WHEN unique_violation THEN
    RETURN -20276;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_locator(id1 integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.locator_caller_ok(id1) THEN
    RETURN -20025;
  END IF;
  DELETE FROM {{OWNER}}.locators WHERE locator_id = id1;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.locator_caller_ok(integer),
  {{OWNER}}.insert_locator(integer, varchar, varchar, integer, varchar, varchar),
  {{OWNER}}.update_locator(integer, varchar, varchar, integer, varchar),
  {{OWNER}}.delete_locator(integer)
  TO PUBLIC;
