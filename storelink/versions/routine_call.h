// routine_call.h: what the state and version writers share (private to this folder): one call of a routine
// of the state and version families, the mapping of its result code, and the instance's time text.
#pragma once

#include <cstdint>
#include <string>

#include "core/db_records.h"
#include "core/statement.h"

namespace dbv {

// Maps routine result r as the instance's routines answer: 0 stays 0; -20998..-20001 become r + 20000 with
// DBMS code 0; anything else -51 with r as DBMS code. The extended error reads "Error executing stored
// procedure <label>", with the routine's own message as its second text when one is given and not empty.
int routine_code(_DB_InstanceRecord* conn, int r, const char* label, const std::u16string* routine_msg = nullptr);

// A call that failed in the DBMS: the statement's diagnostics are the extended error (-51), and the
// connection it ran on is rolled back when `rollback`.
int call_failed(_DB_InstanceRecord* conn, db::On on, bool rollback);

// Ends the transaction of `on`: commit (0, or the commit's code) or roll back.
int commit(_DB_InstanceRecord* conn, db::On on);
void rollback(_DB_InstanceRecord* conn, db::On on);

// "YYYY-MM-DD HH:MM:SS" as the routines write it, to seconds since 1970 read as local time; 0 when the text
// is not such a time.
int32_t time_text_seconds(const std::u16string& text);

// An entry of an older interface: logs "Obsolete function <name>() called!" and answers -1.
int obsolete_entry(_DB_InstanceRecord* conn, const char* name);

// Copies text into a fixed UTF-16 field of `units` units, cut to fit and terminated.
void copy_text(char16_t* field, int units, const std::u16string& text);

}  // namespace dbv
