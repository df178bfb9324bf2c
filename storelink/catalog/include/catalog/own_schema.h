// own_schema.h: a login's own schema, made for its first object (its first table, its first log files) when it is
// missing and the login may create in the database.
#pragma once

#include "core/db_records.h"
#include "core/statement.h"

// Whether the caller should make schema `owner` (an exact name) before its object: 1 when it is the login's own
// (current_user), missing, and the login may create in the database (the caller then runs CREATE SCHEMA on the
// same connection); 0 when it is there or is another user's (a refusal for it stands as it is);
// TZE_NO_PERMISSIONS when the login may not make it, with words naming what the administrator does in the
// connection's extended error and in the session log, after `what` (the operation); else the look's failure.
// The look runs on connection `on`.
int db_own_schema_wanted(_DB_InstanceRecord* conn, db::On on, const char16_t* owner, const char* what);
