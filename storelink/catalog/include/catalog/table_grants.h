// table_grants.h: the tables a user may see, the privilege mask a user holds on a table, and GRANT and REVOKE
// of table privileges. Masks as in access_permissions.h: 0x02 select, 0x04 update, 0x08 insert, 0x10 delete,
// 30 the owner's.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table names are client-form
// ([database:][owner.]table); the owner is the table's schema. Catalogue reads bind every name; GRANT and
// REVOKE quote the table and the grantee (PUBLIC for "public" in any case). Requires: an open connection used by
// one thread.
#pragma once

#include "core/db_records.h"

extern "C" {

// The tables and views `user` owns (those of its schema) or holds a grant on (its own, PUBLIC's or one of its
// roles'), as new "database:owner.table" texts in a new array (*names; the caller frees each text and the array
// with free()). A filter mask narrows the granted tables to those where each of its bits is granted; the
// user's own tables are always listed. Left out: the server's own schemas, extension objects (PostGIS's tables
// and views), the instance's system tables and work tables, and the support tables of other parts of the
// system (S_is_support_table). Returns 0 (*count 0 and a null array when there are none), -65, -12, -51 (the
// DBMS error in the connection's extended error, logged).
int DB_table_list(_DB_InstanceRecord* conn, int filter, const char16_t* user, int* count, char16_t*** names);
// 1 when `name` is a support table of another part of the system: a, b, d, i or l (either case) followed by
// digits only (or by nothing), or a name beginning, case-blind, with tze_xml_doc, tze_xml_idx,
// tze_tze_logfile_pool or tze_tze_logpool_; else 0.
int S_is_support_table(const char16_t* name);

// The mask `user` holds on the table, grants to PUBLIC and to the user's roles counted, column-level select and
// update grants too. The table's owner (its schema is the user's name) gets 30 without a grant query: 0 when
// the table exists, -37 when not. A user without grants gets 0 and 0. Returns 0, -37, -65, -322, -51.
int S_get_permissions(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table, int* mask);
int DB_table_get_permissions(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table, int* mask);
int DB_table_get_grantee_permissions(_DB_InstanceRecord* conn, const char16_t* grantee, const char16_t* table,
                                     int* mask);
int db_table_get_granted_permissions(_DB_InstanceRecord* conn, const char16_t* grantee, const char16_t* table,
                                     int* mask);
// The user's mask (30 for the owner, -37 when its table does not exist), ANDed with the user's mask on the
// block table of the table's raster column when it has one and the user holds something there. A user
// without privileges gets mask 0 and 0. Returns 0, -37, -51, or the raster-column read's code.
int DB_table_get_user_permissions(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table,
                                  int* mask);

// GRANT of the mask's privileges on the table to the grantee, with grant option when asked; select is added
// to any of update, insert, delete. The session user must hold each privilege with grant option (the owner
// does). Committed. Returns 0; -105 (the session user may not grant them); -66 (no privilege in the mask);
// -37; -322; or the statement's code.
int DB_table_grant_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, int grant_option,
                          const char16_t* grantee);
// The same with the privileges exactly as asked.
int db_table_grant_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, int grant_option,
                          const char16_t* grantee);
// REVOKE of the mask's privileges on the table from the grantee, select kept while the grantee keeps update,
// insert or delete. A mask of 0 answers 0 at once. Returns 0; -441 (only select was asked and the grantee keeps
// other privileges); -105; -37; -322; or the statement's or the mask query's code.
int DB_table_revoke_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, const char16_t* grantee);
// The same with the privileges exactly as asked.
int db_table_revoke_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, const char16_t* grantee);

// Executes a GRANT or REVOKE text and commits. 0 when it succeeded or ignore_failure is set, else the
// statement's code (-25 when the server refused it for lack of privilege).
int db_execute_permission_stmt(_DB_InstanceRecord* conn, const char16_t* stmt, int ignore_failure);
}
