// nodhub_warm.h: the proof a client gives before the listener hands it a warm session (one whose connections
// stay authenticated as its login from an earlier client): the password checked against the login's stored
// SCRAM verifier, read now through a routine a superuser made, with the login's right to log in and to connect to
// the database. A client that cannot be
// proved so is started afresh, and the server itself then judges its password.
#pragma once

#include <string>

#include "core/db_records.h"

// 1 when `password` is the one `verifier` (a login's stored SCRAM-SHA-256 verifier, "SCRAM-SHA-256$…") was made
// from; 0 when it is not; -1 when this cannot be told here (another form, an md5 hash among them, or a
// password that is not plain ASCII, which the server would normalise first). Compares in constant time.
int nodhub_password_matches(const std::string& verifier, const std::string& password);

// Reads the verifier and the rights of `user` on `database` through the administrator's connection, from the
// routine tze.login_proof (which a superuser made: it alone reads the stored passwords, and answers nothing of a
// superuser login and no md5 hash). 1 with *verifier the login's SCRAM verifier when the login may log in (its
// right to log in, its expiry) and connect to the database now; 0 when it may not; -1 when it cannot be read now
// (the connection's extended error says why); -2 when the login has no verifier the listener may check (a
// superuser, a password stored in another form, no such login or database): its clients are judged by the server
// alone. The read ends its own transaction. The password is checked apart (nodhub_password_matches), so that the
// connection is held only for the read, not for the hashing.
int nodhub_login_verifier(_DB_InstanceRecord* admin, const std::string& user, const std::string& database,
                          std::string* verifier);

// Whether warm sessions can be proved through the administrator's connection: the routine tze.login_proof is
// there, its owner is a superuser and the administrator may run it. "" when so, else why not (for the log).
// The read ends its own transaction.
std::string nodhub_login_proof_missing(_DB_InstanceRecord* admin);
