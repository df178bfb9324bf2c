-- archives.sql: the routines that write the archive definitions {{OWNER}}.tze_archives.
--
-- tze.tze_archives_def_delete(archivingRegIdVal integer) -> integer
--   Deletes the definition of that archiving registration; 0 also when there is none.
-- tze.tze_archives_def_insert(archivingRegIdVal, historyRegIdVal, fromDateVal, toDateVal, archiveDateVal,
--   archiveFlagsVal) -> integer
--   One definition; a second one for the same archiving or history registration answers -20276.
--
-- Answers: 0; -20220 when a registration does not exist (foreign key); -20025 when the caller is neither the
-- administrator nor the owner of the archiving registration, or lacks the right; -20276 for a second
-- definition; other errors are raised. Writers run with the owner's rights because PUBLIC may execute them,
-- so each checks its caller first (registration_caller_ok of registration.sql). Called by the archiving code;
-- needs tze_archives and table_registry.

CREATE OR REPLACE FUNCTION {{OWNER}}.archives_caller_ok(archivingRegIdVal integer) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
SELECT coalesce((SELECT {{OWNER}}.registration_caller_ok(owner) FROM {{OWNER}}.table_registry
                  WHERE registration_id = archivingRegIdVal),
                {{OWNER}}.registration_caller_ok(NULL)) $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_archives_def_delete(archivingRegIdVal integer)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.archives_caller_ok(archivingRegIdVal) THEN
    RETURN -20025;
  END IF;
  DELETE FROM {{OWNER}}.tze_archives WHERE archiving_regid = archivingRegIdVal;
  RETURN 0;
EXCEPTION
  WHEN foreign_key_violation THEN RETURN -20220;
  WHEN insufficient_privilege THEN RETURN -20025;
  WHEN unique_violation THEN RETURN -20276;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_archives_def_insert(
    archivingRegIdVal integer, historyRegIdVal integer, fromDateVal varchar, toDateVal varchar,
    archiveDateVal timestamp(0), archiveFlagsVal bigint)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, public, pg_temp AS $$
BEGIN
  IF NOT {{OWNER}}.archives_caller_ok(archivingRegIdVal) THEN
    RETURN -20025;
  END IF;
  INSERT INTO {{OWNER}}.tze_archives (archiving_regid, history_regid, from_date, to_date, archive_date,
      archive_flags)
  VALUES (archivingRegIdVal, historyRegIdVal, fromDateVal, toDateVal, archiveDateVal, archiveFlagsVal);
  RETURN 0;
EXCEPTION
  WHEN foreign_key_violation THEN RETURN -20220;
  WHEN insufficient_privilege THEN RETURN -20025;
  WHEN unique_violation THEN RETURN -20276;
END $$;

REVOKE ALL ON FUNCTION {{OWNER}}.archives_caller_ok(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_archives_def_delete(integer),
    {{OWNER}}.tze_archives_def_insert(integer, integer, varchar, varchar, timestamp, bigint) TO PUBLIC;
