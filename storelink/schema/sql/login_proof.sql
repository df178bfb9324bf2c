-- login_proof.sql: the two routines through which a listener proves a returning client's password before it hands
-- that client a session kept warm for its login (nodhub). They read the logins' stored passwords, which only a
-- superuser may read, so only a superuser can make them: they are that superuser's, run with its rights under a
-- pinned search path, and hand out nothing secret: the first answers what is public in a SCRAM verifier (its salt
-- and iteration count), the second only whether a stored key the listener derived from the client's password is
-- the login's. EXECUTE is the instance administrator's alone. They are not among the instance's own routines (the
-- installer makes them when a superuser runs it, and the ownership of the instance's objects never passes to them).
--
-- {{OWNER}}.login_proof(login text, database text)
--     RETURNS TABLE (iterations integer, salt text, may_connect boolean)
--   One row for a login that is no superuser, when the login and the database exist: the iteration count and the
--   salt (base64) of the login's SCRAM-SHA-256 verifier (both null for a password stored in another form: such a
--   login's clients are judged by the server) and whether the login may connect to the database now (its login
--   right, its expiry, the database's CONNECT right and datallowconn). No row for a superuser login: its clients
--   are always judged by the server.
--
-- {{OWNER}}.login_proof_check(login text, database text, stored_key text) RETURNS boolean
--   True only when the login is no superuser, may connect to the database now, and stored_key (base64) is the
--   StoredKey of its SCRAM-SHA-256 verifier; false otherwise (a key of the wrong form included). The keys are
--   compared through their digests, so that the time taken tells nothing of how much of a wrong key matched.

-- An earlier form answered the whole verifier: it goes, whoever reads it now.
DROP FUNCTION IF EXISTS {{OWNER}}.login_proof(text, text);

CREATE FUNCTION {{OWNER}}.login_proof(login text, database text)
RETURNS TABLE (iterations integer, salt text, may_connect boolean)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
SELECT v[1]::integer, v[2],
       r.rolcanlogin AND (r.rolvaliduntil IS NULL OR r.rolvaliduntil > pg_catalog.now()) AND d.datallowconn
         AND pg_catalog.has_database_privilege(r.oid, d.oid, 'CONNECT')
  FROM pg_catalog.pg_authid r
       CROSS JOIN pg_catalog.pg_database d
       LEFT JOIN LATERAL pg_catalog.regexp_match(r.rolpassword,
                   '^SCRAM-SHA-256\$([0-9]{1,9}):([A-Za-z0-9+/=]+)\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$') v ON true
 WHERE r.rolname = login AND d.datname = database AND NOT r.rolsuper $$;

CREATE OR REPLACE FUNCTION {{OWNER}}.login_proof_check(login text, database text, stored_key text)
RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
SELECT COALESCE((
  SELECT pg_catalog.sha256(pg_catalog.convert_to(v[1], 'UTF8'))
           = pg_catalog.sha256(pg_catalog.convert_to(stored_key, 'UTF8'))
         AND r.rolcanlogin AND (r.rolvaliduntil IS NULL OR r.rolvaliduntil > pg_catalog.now()) AND d.datallowconn
         AND pg_catalog.has_database_privilege(r.oid, d.oid, 'CONNECT')
    FROM pg_catalog.pg_authid r
         CROSS JOIN pg_catalog.pg_database d
         CROSS JOIN LATERAL pg_catalog.regexp_match(r.rolpassword,
                      '^SCRAM-SHA-256\$[0-9]{1,9}:[A-Za-z0-9+/=]+\$([A-Za-z0-9+/=]+):[A-Za-z0-9+/=]+$') v
   WHERE r.rolname = login AND d.datname = database AND NOT r.rolsuper AND v IS NOT NULL), false) $$;

REVOKE ALL ON FUNCTION {{OWNER}}.login_proof(text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION {{OWNER}}.login_proof_check(text, text, text) FROM PUBLIC;

DO $grant$ BEGIN
  IF pg_catalog.to_regrole('tze') IS NOT NULL THEN
    GRANT EXECUTE ON FUNCTION {{OWNER}}.login_proof(text, text) TO tze;
    GRANT EXECUTE ON FUNCTION {{OWNER}}.login_proof_check(text, text, text) TO tze;
  END IF;
END $grant$;
