// nodhub_warm.h: the proof a client gives before the listener hands it a warm session (one whose connections
// stay authenticated as its login from an earlier client): the StoredKey the client's password gives with the
// salt of the login's SCRAM verifier, checked now against the login's through routines a superuser made, with the
// login's right to log in and to connect to the database. The listener never reads the verifier's keys. A client
// that cannot be proved so is started afresh, and the server itself then judges its password.
#pragma once

#include <string>

#include "core/db_records.h"

// What is public in a login's SCRAM-SHA-256 verifier: its iteration count and its salt (base64).
struct NodhubLoginSalt {
  int iterations = 0;
  std::string salt;
};

// The StoredKey (base64) that `password` gives with `salt`, as the server derives it at a SCRAM log-in, into
// *stored_key: 0; -1 when this cannot be told here (an empty password, one that is not plain ASCII, which the
// server would normalise first, or a salt of the wrong form). Scratch keys are wiped.
int nodhub_stored_key(const NodhubLoginSalt& salt, const std::string& password, std::string* stored_key);

// Reads the salt of `user`'s verifier and its rights on `database` through the administrator's connection, from
// the routine tze.login_proof (which a superuser made: it alone reads the stored passwords, and answers nothing of
// a superuser login and nothing of another form). 1 with *salt filled when the login may log in (its right to log
// in, its expiry) and connect to the database now; 0 when it may not; -1 when it cannot be read now (the
// connection's extended error says why); -2 when the login has no verifier the listener may check (a superuser, a
// password stored in another form, no such login or database): its clients are judged by the server alone. The
// read ends its own transaction. The key is derived apart (nodhub_stored_key), so that the connection is held only
// for the reads, not for the hashing.
int nodhub_login_salt(_DB_InstanceRecord* admin, const std::string& user, const std::string& database,
                      NodhubLoginSalt* salt);

// Asks tze.login_proof_check whether `stored_key` is the StoredKey of `user`'s verifier now and the login may
// still connect to `database`: 1 when so; 0 when not (a changed password, a login dropped or shut out meanwhile);
// -1 when it cannot be asked now. The key is bound, never logged. The read ends its own transaction.
int nodhub_login_key_matches(_DB_InstanceRecord* admin, const std::string& user, const std::string& database,
                             const std::string& stored_key);

// Whether warm sessions can be proved through the administrator's connection: the routines tze.login_proof and
// tze.login_proof_check are there in their current form, a superuser owns them and the administrator may run them.
// "" when so, else why not (for the log). The read ends its own transaction.
std::string nodhub_login_proof_missing(_DB_InstanceRecord* admin);
