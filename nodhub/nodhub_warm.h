// nodhub_warm.h: the proof a client gives before the listener hands it a warm session (one whose connections
// stay authenticated as its login from an earlier client): the password checked against the login's stored
// verifier, read now, with the login's right to log in and to connect to the database. A client that cannot be
// proved so is started afresh, and the server itself then judges its password.
#pragma once

#include <string>

#include "core/db_records.h"

// 1 when `password` is the one `verifier` (a login's stored password: "SCRAM-SHA-256$…" or "md5…") was made from
// for `user`; 0 when it is not; -1 when this cannot be told here (another form, or a password that is not plain
// ASCII, which the server would normalise first). Compares in constant time.
int nodhub_password_matches(const std::string& verifier, const std::string& user, const std::string& password);

// Reads the verifier and the rights of `user` on `database` through the administrator's connection (which must
// read pg_authid) and checks `password` against them. 1 when the password is the login's now and the login may
// log in (its right to log in, its expiry) and connect to the database; 0 when not (also no such login or
// database); -1 when it cannot be checked (the read failed: the connection's extended error says why, or the
// password's form). The read ends its own transaction.
int nodhub_login_proved(_DB_InstanceRecord* admin, const std::string& user, const std::string& database,
                        const std::string& password);
