-- stamps.sql: the routines that move the time-last-modified stamps of the catalogues and of the lineages,
-- so that every connection can tell that its cached catalogue data has gone stale.
--
-- {{OWNER}}.update_last_modified(tablenameval varchar, newtimeval timestamp(0)) RETURNS timestamp(0)
--   Sets the stamp of one catalogue to newtimeval, or to the stored stamp plus one second when that is
--   not older (next_stamp), inserting the row when it is missing; returns the stamp stored. The row is
--   locked while it is read, so two touches at once still store two different stamps.
-- {{OWNER}}.tze_updt_lmod(tablenameval varchar) RETURNS void
--   Counts one change in kds_tables_last_modified of the caller's search path (a client data model
--   table). No caller in the system; runs with the caller's rights.
-- {{OWNER}}.ins_last_lineage_mod(lineagenameval bigint, newtimeval timestamp(0)) RETURNS void
--   The same rule for one lineage's stamp; then deletes lineage stamps older than two days.
-- Errors: none of their own; DBMS errors propagate. Called by: stamps.cpp
-- (DBS_table_time_last_modified_set, DBS_lineage_time_last_modified_set) on the secondary connection.
-- Moving a stamp only makes other connections reload their caches, so any connection may call them.

-- The stamp a touch stores: the wanted one, or one second past the stored one when that is not older.
CREATE OR REPLACE FUNCTION {{OWNER}}.next_stamp(stored timestamp(0), wanted timestamp(0)) RETURNS timestamp(0)
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT CASE WHEN stored >= wanted THEN stored + interval '1 second' ELSE wanted END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.update_last_modified(tablenameval varchar, newtimeval timestamp(0))
RETURNS timestamp(0)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  cur_time timestamp(0);
BEGIN
  -- One statement reads and moves the stamp under the row's lock; a first touch that races another becomes a
  -- move of the winner's row.
  INSERT INTO {{OWNER}}.tables_modified AS t (table_name, time_last_modified) VALUES (tablenameval, newtimeval)
  ON CONFLICT (table_name) DO UPDATE
    SET time_last_modified = {{OWNER}}.next_stamp(t.time_last_modified, excluded.time_last_modified)
  RETURNING t.time_last_modified INTO cur_time;
  RETURN cur_time;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.tze_updt_lmod(tablenameval varchar) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  lmod_count integer := 0;
BEGIN
  SELECT last_modified_count INTO lmod_count FROM kds_tables_last_modified WHERE table_name = tablenameval;
  UPDATE kds_tables_last_modified SET last_modified_count = lmod_count + 1 WHERE table_name = tablenameval;
  IF NOT FOUND THEN
    INSERT INTO kds_tables_last_modified VALUES (tablenameval, 0);
  END IF;
END $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.ins_last_lineage_mod(lineagenameval bigint, newtimeval timestamp(0))
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
BEGIN
  INSERT INTO {{OWNER}}.lineages_modified AS l (lineage_name, time_last_modified)
  VALUES (lineagenameval, newtimeval)
  ON CONFLICT (lineage_name) DO UPDATE
    SET time_last_modified = {{OWNER}}.next_stamp(l.time_last_modified, excluded.time_last_modified);
  DELETE FROM {{OWNER}}.lineages_modified WHERE CURRENT_DATE - time_last_modified > interval '2 days';
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.update_last_modified(varchar, timestamp) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_updt_lmod(varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.ins_last_lineage_mod(bigint, timestamp) TO PUBLIC;
