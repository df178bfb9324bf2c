// maker_lock.cpp: the session-level advisory lock of the secondary connection under which one session at a time
// makes a named thing (maker_lock.h).
#include "core/maker_lock.h"

#include "core/raw_statements.h"
#include "core/statement.h"

DbMakerLock::~DbMakerLock() {
  if (!held_) return;
  _DB_ExtendedError kept = conn_->xerr;  // the failure being answered, if any
  if (call(u"pg_advisory_unlock") == 0) db_commit_ddlsql2(conn_);
  conn_->xerr = kept;
}

int DbMakerLock::take(const std::u16string& name) {
  name_ = name;
  const int status = call(u"pg_advisory_lock");
  held_ = status == 0;
  return status;
}

int DbMakerLock::call(const char16_t* function) {
  db::Statement st(conn_, db::On::Secondary);
  st.prepare(std::u16string(u"SELECT ") + function + u"(CAST(? AS integer), hashtext(CAST(? AS text)))");
  st.bind(class_).bind(name_);
  const int status = st.few_rows().fetch_one();
  if (status != 0) db_rollback_ddlsql2(conn_);
  return status;
}
