-- errors.sql: the error numbers that PL/pgSQL handlers of schema tze give their callers.
--
-- tze.ifx_sqlcode(state text, kind text DEFAULT NULL, cname text DEFAULT NULL) RETURNS integer
--   The DBMS error number of a caught condition: state is the RETURNED_SQLSTATE, kind the statement
--   kind (INSERT, UPDATE, DELETE, other), cname the CONSTRAINT_NAME. -206 table, -217 column, -268
--   unique constraint or -239 plain unique index, -391 null, -272..-275 permission by kind, -289 lock,
--   -674/-673 routine missing/existing, -nnn for our own TZnnn conditions, -1 for anything else.
-- tze.ifx_isam(state text, kind text DEFAULT NULL) RETURNS integer
--   The secondary number of the same condition: -100 duplicate key, -272..-275 permission, else 0.
-- tze.ifx_write_answer(state text, kind text, cname text DEFAULT NULL) RETURNS integer
--   What a writer of the DBTUNE and server-configuration families answers for a caught condition of its
--   `kind` statement: -100 for a duplicate key (secondary number -100), -20025 without the right (secondary
--   number -272..-275), else the DBMS error number.
-- Errors: none raised. Called by: the EXCEPTION blocks of every routine family; loaded first.

CREATE SCHEMA IF NOT EXISTS tze;

CREATE OR REPLACE FUNCTION tze.ifx_sqlcode(state text, kind text DEFAULT NULL, cname text DEFAULT NULL)
RETURNS integer LANGUAGE sql STABLE AS $$
SELECT CASE
  WHEN state = '42P01' THEN -206
  WHEN state = '42703' THEN -217
  WHEN state = '23505' THEN CASE WHEN cname IS NOT NULL
         AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint WHERE conname = cname) THEN -239 ELSE -268 END
  WHEN state = '23502' THEN -391
  WHEN state IN ('42501', '3F000') THEN CASE upper(kind) WHEN 'INSERT' THEN -275 WHEN 'DELETE' THEN -274
                                        WHEN 'UPDATE' THEN -273 ELSE -272 END
  WHEN state IN ('55P03', '40P01') THEN -289
  WHEN state = '42883' THEN -674
  WHEN state = '42723' THEN -673
  WHEN state ~ '^TZ[0-9]{3}$' THEN -substr(state, 3)::integer
  ELSE -1 END $$;

CREATE OR REPLACE FUNCTION tze.ifx_isam(state text, kind text DEFAULT NULL)
RETURNS integer LANGUAGE sql IMMUTABLE AS $$
SELECT CASE WHEN state = '23505' THEN -100
            WHEN state = '42501' THEN CASE upper(kind) WHEN 'INSERT' THEN -275 WHEN 'DELETE' THEN -274
                                      WHEN 'UPDATE' THEN -273 ELSE -272 END
            ELSE 0 END $$;

CREATE OR REPLACE FUNCTION tze.ifx_write_answer(state text, kind text, cname text DEFAULT NULL)
RETURNS integer LANGUAGE sql STABLE AS $$
SELECT CASE tze.ifx_isam(state, kind) WHEN -100 THEN -100
                                      WHEN 0 THEN tze.ifx_sqlcode(state, kind, cname)
                                      ELSE -20025 END $$;

GRANT USAGE ON SCHEMA tze TO PUBLIC;
GRANT EXECUTE ON FUNCTION tze.ifx_sqlcode(text, text, text) TO PUBLIC;
GRANT EXECUTE ON FUNCTION tze.ifx_isam(text, text) TO PUBLIC;
GRANT EXECUTE ON FUNCTION tze.ifx_write_answer(text, text, text) TO PUBLIC;
