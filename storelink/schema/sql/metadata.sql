-- metadata.sql: the routines that write the metadata table (named properties of tables, locators and the
-- instance), and the number reader that link rows need.
--
-- tze.tz_tonumber(v text) -> numeric
--   The number a text holds (blanks around it allowed), NULL for a text that is no number.
-- tze.insert_metadata(record_idVal, object_nameVal, object_databaseVal, object_ownerVal, object_typeVal,
--   class_nameVal, propertyVal, prop_valueVal, descriptionVal) -> integer
--   One row, created at the DBMS's current local time.
-- tze.update_metadata(record_idVal, class_nameVal, propertyVal, prop_valueVal, descriptionVal,
--   creation_dateVAR) -> integer
--   Class, property, value, description and date of one row; its object never changes.
-- tze.delete_metadata(id1 integer, ..., id10 integer) -> integer
--   The rows of the ids given (callers fill unused places with -1).
--
-- Each writer answers one integer: 0 on success; -20025 when the caller may not write the rows (or lacks the
-- table right); another DBMS error number passed through (insert) or raised (update, delete). A row that
-- does not exist is no error. Writers run with the owner's rights (SECURITY DEFINER) because PUBLIC may call
-- them, so each checks its caller first: the administrator or the rows' object owner (registration_caller_ok;
-- an insert refuses through owner_check_caller of writer_support.sql); a table's link row to a locator may also
-- be removed by the owner of the locator it names, so that removing a locator removes its links.
-- Called by catalog/metadata.cpp and catalog/locators.cpp; tz_tonumber also by the registered-table checks of
-- storelink/versions. Needs errors.sql and registration.sql loaded first.

CREATE OR REPLACE FUNCTION {{OWNER}}.tz_tonumber(v text)
RETURNS numeric LANGUAGE sql IMMUTABLE AS $$
SELECT CASE WHEN btrim(v) ~ '^[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?$' THEN btrim(v)::numeric END
$$;

CREATE OR REPLACE FUNCTION {{OWNER}}.insert_metadata(
    record_idVal integer, object_nameVal varchar, object_databaseVal varchar, object_ownerVal varchar,
    object_typeVal integer, class_nameVal varchar, propertyVal varchar, prop_valueVal varchar,
    descriptionVal varchar)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
DECLARE
  st text;
  cn text;
BEGIN
  PERFORM {{OWNER}}.owner_check_caller(object_ownerVal);
  INSERT INTO {{OWNER}}.metadata (record_id, object_name, object_database, object_owner, object_type, class_name,
      property, prop_value, description, creation_date)
  VALUES (record_idVal, object_nameVal, object_databaseVal, object_ownerVal, object_typeVal, class_nameVal,
      propertyVal, prop_valueVal, descriptionVal, LOCALTIMESTAMP(0));
  RETURN 0;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, cn = CONSTRAINT_NAME;
  IF {{OWNER}}.ifx_isam(st, 'INSERT') = -275 THEN
    RETURN -20025;
  END IF;
  RETURN {{OWNER}}.ifx_sqlcode(st, 'INSERT', cn);
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_metadata(
    record_idVal integer, class_nameVal varchar, propertyVal varchar, prop_valueVal varchar,
    descriptionVal varchar, creation_dateVAR timestamp(0) without time zone)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
DECLARE
  row_owner varchar;
BEGIN
  SELECT object_owner INTO row_owner FROM {{OWNER}}.metadata WHERE record_id = record_idVal;
  IF FOUND AND NOT {{OWNER}}.registration_caller_ok(row_owner) THEN
    RETURN -20025;
  END IF;
  UPDATE {{OWNER}}.metadata
     SET class_name = class_nameVal, property = propertyVal, prop_value = prop_valueVal,
         description = descriptionVal, creation_date = creation_dateVAR
   WHERE record_id = record_idVal;
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.delete_metadata(
    id1 integer, id2 integer, id3 integer, id4 integer, id5 integer, id6 integer, id7 integer, id8 integer,
    id9 integer, id10 integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
DECLARE
  ids integer[] := ARRAY[id1, id2, id3, id4, id5, id6, id7, id8, id9, id10];
BEGIN
  -- Every row is checked before any goes: a refused call deletes nothing.
  IF EXISTS (SELECT 1 FROM {{OWNER}}.metadata m
              WHERE m.record_id = ANY (ids) AND NOT {{OWNER}}.registration_caller_ok(m.object_owner)
                AND NOT (m.object_type = 1 AND m.class_name = 'TZE internal' AND m.property = 'Locator ID'
                         AND EXISTS (SELECT 1 FROM {{OWNER}}.locators l
                                      WHERE l.locator_id = {{OWNER}}.tz_tonumber(m.prop_value)
                                        AND {{OWNER}}.registration_caller_ok(l.owner)))) THEN
    RETURN -20025;
  END IF;
  DELETE FROM {{OWNER}}.metadata WHERE record_id = ANY (ids);
  RETURN 0;
EXCEPTION WHEN insufficient_privilege THEN
  RETURN -20025;
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.tz_tonumber(text),
  {{OWNER}}.insert_metadata(integer, varchar, varchar, varchar, integer, varchar, varchar, varchar, varchar),
  {{OWNER}}.update_metadata(integer, varchar, varchar, varchar, varchar, timestamp without time zone),
  {{OWNER}}.delete_metadata(integer, integer, integer, integer, integer, integer, integer, integer, integer,
                            integer)
  TO PUBLIC;
