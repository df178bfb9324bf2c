-- login_proof.sql: the routine through which a listener proves a returning client's password before it hands
-- that client a session kept warm for its login (nodhub). It reads the logins' stored passwords, which only a
-- superuser may read, so only a superuser can make it: the routine is that superuser's, runs with its rights
-- under a pinned search path, and answers only what the proof needs; EXECUTE is the instance administrator's
-- alone. It is not one of the instance's own routines (the installer makes it when a superuser runs it, and the
-- ownership of the instance's objects never passes to it).
--
-- {{OWNER}}.login_proof(login text, database text) RETURNS TABLE (verifier text, may_connect boolean)
--   One row for a login that is no superuser, when the login and the database exist: the login's SCRAM-SHA-256
--   verifier (null for a password stored in another form: an md5 hash is as good as the password itself and is
--   never handed out, so such a login's clients are judged by the server) and whether the login may connect to
--   the database now (its login right, its expiry, the database's CONNECT right and datallowconn). No row for a
--   superuser login: its clients are always judged by the server.
CREATE OR REPLACE FUNCTION {{OWNER}}.login_proof(login text, database text)
RETURNS TABLE (verifier text, may_connect boolean)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
SELECT CASE WHEN pg_catalog.starts_with(r.rolpassword, 'SCRAM-SHA-256$') THEN r.rolpassword END,
       r.rolcanlogin AND (r.rolvaliduntil IS NULL OR r.rolvaliduntil > pg_catalog.now()) AND d.datallowconn
         AND pg_catalog.has_database_privilege(r.oid, d.oid, 'CONNECT')
  FROM pg_catalog.pg_authid r, pg_catalog.pg_database d
 WHERE r.rolname = login AND d.datname = database AND NOT r.rolsuper $$;

REVOKE ALL ON FUNCTION {{OWNER}}.login_proof(text, text) FROM PUBLIC;

DO $grant$ BEGIN
  IF pg_catalog.to_regrole('tze') IS NOT NULL THEN
    GRANT EXECUTE ON FUNCTION {{OWNER}}.login_proof(text, text) TO tze;
  END IF;
END $grant$;
