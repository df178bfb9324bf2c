-- stamps.sql: the routines that move the time-last-modified stamps of the catalogues and of the lineages,
-- so that every connection can tell that its cached catalogue data has gone stale.
--
-- {{OWNER}}.update_last_modified(tablenameval varchar, newtimeval timestamp(0)) RETURNS timestamp(0)
--   Sets the stamp of one catalogue to newtimeval, or to the stored stamp plus one second when that is
--   not older, inserting the row when it is missing; returns the stamp stored. The row is locked while
--   it is read, so two touches at once still store two different stamps.
-- {{OWNER}}.tze_updt_lmod(tablenameval varchar) RETURNS void
--   Counts one change in kds_tables_last_modified of the caller's search path (a client data model
--   table). No caller in the system; runs with the caller's rights.
-- {{OWNER}}.ins_last_lineage_mod(lineagenameval bigint, newtimeval timestamp(0)) RETURNS void
--   The same rule for one lineage's stamp; then deletes lineage stamps older than two days.
-- Errors: none of their own; DBMS errors propagate. Called by: stamps.cpp
-- (DBS_table_time_last_modified_set, DBS_lineage_time_last_modified_set) on the secondary connection.
-- Moving a stamp only makes other connections reload their caches, so any connection may call them.

CREATE OR REPLACE FUNCTION {{OWNER}}.update_last_modified(tablenameval varchar, newtimeval timestamp(0))
RETURNS timestamp(0)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = {{OWNER}}, pg_catalog, pg_temp AS $$
DECLARE
  cur_time timestamp(0);
BEGIN
  LOOP
    SELECT t.time_last_modified INTO cur_time
      FROM {{OWNER}}.tables_modified t WHERE t.table_name = tablenameval FOR UPDATE;
    IF FOUND THEN
      IF cur_time >= newtimeval THEN
        cur_time := cur_time + interval '1 second';
      ELSE
        cur_time := newtimeval;
      END IF;
      UPDATE {{OWNER}}.tables_modified SET time_last_modified = cur_time WHERE table_name = tablenameval;
      RETURN cur_time;
    END IF;
    -- A first touch races only with another first touch; the loser reads the winner's row again.
    INSERT INTO {{OWNER}}.tables_modified (table_name, time_last_modified) VALUES (tablenameval, newtimeval)
      ON CONFLICT (table_name) DO NOTHING;
    IF FOUND THEN
      RETURN newtimeval;
    END IF;
  END LOOP;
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
DECLARE
  cur_time timestamp(0);
BEGIN
  LOOP
    SELECT l.time_last_modified INTO cur_time
      FROM {{OWNER}}.lineages_modified l WHERE l.lineage_name = lineagenameval FOR UPDATE;
    IF FOUND THEN
      IF cur_time >= newtimeval THEN
        cur_time := cur_time + interval '1 second';
      ELSE
        cur_time := newtimeval;
      END IF;
      UPDATE {{OWNER}}.lineages_modified SET time_last_modified = cur_time WHERE lineage_name = lineagenameval;
      EXIT;
    END IF;
    INSERT INTO {{OWNER}}.lineages_modified (lineage_name, time_last_modified) VALUES (lineagenameval, newtimeval)
      ON CONFLICT (lineage_name) DO NOTHING;
    EXIT WHEN FOUND;
  END LOOP;
  DELETE FROM {{OWNER}}.lineages_modified WHERE CURRENT_DATE - time_last_modified > interval '2 days';
END $$;

GRANT EXECUTE ON FUNCTION {{OWNER}}.update_last_modified(varchar, timestamp) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.tze_updt_lmod(varchar) TO PUBLIC;
GRANT EXECUTE ON FUNCTION {{OWNER}}.ins_last_lineage_mod(bigint, timestamp) TO PUBLIC;
