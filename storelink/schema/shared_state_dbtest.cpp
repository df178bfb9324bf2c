// shared_state_dbtest.cpp: the master handle (sequences, tables, purge, semaphore), the session handle
// (ids, semaphore seen by a second process, close giving ranges back), and the info codes.
#include "core/connect.h"
#include "schema/shared_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schema/id_generators.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema_dbtest.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

void install(_DB_InstanceRecord* c, const TestDatabase& db) {
  install_templates(c, {"errors", "pinfo", "id_generators", "stamps"});
  // The catalogue tables the sequences are seeded from.
  db.exec("CREATE TABLE tze.layers (layer_id int); INSERT INTO tze.layers VALUES (41);"
          "CREATE TABLE tze.table_registry (registration_id int, owner varchar(32));"
          "CREATE TABLE tze.raster_columns (rastercolumn_id int); CREATE TABLE tze.states (state_id bigint);"
          "INSERT INTO tze.states VALUES (0);"
          "CREATE TABLE tze.versions (name varchar(64), owner varchar(32), version_id int, state_id bigint);"
          "INSERT INTO tze.versions VALUES ('DEFAULT', 'tze', 1, 17);"
          "CREATE TABLE tze.metadata (record_id int); CREATE TABLE tze.locators (locator_id int)");
}

// The master handle of `instance`, made on the admin connection; nullptr (a failure logged) when it cannot be.
_SM_MasterHandle* create_master(LayerConnection& admin, const std::string& instance) {
  _SM_MasterHandle* master = nullptr;
  EXPECT_EQ(SM_master_create(admin.get(), instance.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, &master, nullptr), 0)
      << admin.log();
  return master;
}

// In a child process: 0 when the named semaphore exists and is taken at once, 1 when it is busy, 2 when
// it cannot be opened.
int probe_in_child(const char* name) {
  pid_t pid = fork();
  if (pid == 0) {
    sem_t* s = sem_open(name, 0);
    if (s == SEM_FAILED) _exit(2);
    int busy = sem_trywait(s) != 0;
    if (!busy) sem_post(s);
    _exit(busy ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A database with what the shared state reads, two connections on it, and an instance name of its own with its
// semaphore's name.
struct SemaphoreInstance {
  explicit SemaphoreInstance(const char* prefix) : instance(unique_name(prefix)) {
    install(admin.get(), db);
    SM_semaphore_name(instance.c_str(), name);
  }
  TestDatabase db;
  LayerConnection admin{db}, a{db};
  std::string instance;
  char name[SM_SEMAPHORE_NAME_LEN];
};

}  // namespace

TEST(SharedState, MasterCreatesSemaphoreThatSessionsAndOtherProcessesShare) {
  SemaphoreInstance f("sem");
  TestDatabase& db = f.db;
  LayerConnection &admin = f.admin, &a = f.a;
  const std::string& instance = f.instance;
  const char* name = f.name;

  _SM_ServerHandle* h = nullptr;
  EXPECT_EQ(SM_server_open(a.get(), instance.c_str(), nullptr, 0, 0, 1, nullptr, &h, a->errlog), -400)
      << "no connection sequence yet";
  EXPECT_EQ(h, nullptr);

  _SM_MasterHandle* master = create_master(admin, instance);
  ASSERT_NE(master, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm/sem." + std::string(name + 1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* t : {"layer_locks", "state_locks", "table_locks", "object_locks", "process_information",
                        "tables_modified", "lineages_modified"})
    EXPECT_EQ(first_value(db, std::string("SELECT (to_regclass('tze.") + t + "') IS NOT NULL)::int"), "1") << t;
  EXPECT_EQ(first_value(db, "SELECT last_value FROM tze.layer_id_generator"), "42");

  ASSERT_EQ(SM_server_open(a.get(), instance.c_str(), nullptr, 0, 0, 1, nullptr, &h, a->errlog), 0) << a.log();
  EXPECT_EQ(probe_in_child(name), 0);
  ASSERT_EQ(SM_shared_mutex_lock(h), 0);
  EXPECT_EQ(probe_in_child(name), 1) << "the other process sees it held";
  ASSERT_EQ(SM_shared_mutex_unlock(h), 0);
  EXPECT_EQ(probe_in_child(name), 0);
  SM_server_close(h);
  EXPECT_EQ(probe_in_child(name), 0) << "a session's close leaves the semaphore";

  // A second master recreates it; destroying it removes it, and sessions then fail.
  _SM_MasterHandle* again = create_master(admin, instance);
  ASSERT_NE(again, nullptr);
  SM_master_destroy(master);
  SM_master_destroy(again);
  EXPECT_EQ(probe_in_child(name), 2);
  EXPECT_EQ(SM_server_open(a.get(), instance.c_str(), nullptr, 0, 0, 1, nullptr, &h, a->errlog), TZE_NO_SHARED_STATE);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(SM_server_open(a.get(), instance.c_str(), nullptr, 1, 0, 1, nullptr, &h, a->errlog), 0)
      << "direct connect needs no semaphore";
  SM_server_close(h);
  SM_master_destroy(nullptr);
}

// A session that cannot open the semaphore by name takes it handed down as a descriptor of its file; a
// descriptor of another file is refused rather than used as a semaphore. The descriptor is closed once the
// semaphore is mapped (the session keeps no descriptor of the listener's file), and a later open naming it again
// gets the same semaphore.
TEST(SharedState, ASemaphoreHandedDownAsADescriptorIsTheInstancesOwn) {
  SemaphoreInstance f("semfd");
  _SM_MasterHandle* master = create_master(f.admin, f.instance);
  ASSERT_NE(master, nullptr);
  // The secondary opens first, so that its socket takes no number the test closes and looks at.
  ASSERT_EQ(db_secondary_open(f.a.get()), 0);
  const int fd = open(("/dev/shm/sem." + std::string(f.name + 1)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int other = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct Case {
    std::string value;
    int status;
  } cases[] = {{std::to_string(other), TZE_NO_SHARED_STATE},
               {"12x", TZE_NO_SHARED_STATE},
               {std::to_string(fd), 0},
               {std::to_string(fd), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TZE_SEMAPHORE_FD", c.value.c_str(), 1);
    _SM_ServerHandle* h = nullptr;
    ASSERT_EQ(SM_server_open(f.a.get(), f.instance.c_str(), nullptr, 0, 0, 1, nullptr, &h, f.a->errlog), c.status);
    unsetenv("TZE_SEMAPHORE_FD");
    if (h == nullptr) continue;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the handed descriptor is closed once mapped";
    ASSERT_EQ(SM_shared_mutex_lock(h), 0);
    EXPECT_EQ(probe_in_child(f.name), 1) << "the semaphore of that name is the one held";
    ASSERT_EQ(SM_shared_mutex_unlock(h), 0);
    EXPECT_EQ(probe_in_child(f.name), 0);
    SM_server_close(h);
  }
  EXPECT_EQ(fcntl(other, F_GETFD), FD_CLOEXEC) << "a refused descriptor is left alone";
  close(other);
  SM_master_destroy(master);
}

TEST(SharedState, InfoCodes) {
  TestDatabase db;
  LayerConnection admin{db}, a{db};
  install(admin.get(), db);
  std::string instance = unique_name("info");
  _SM_MasterHandle* master = create_master(admin, instance);
  ASSERT_NE(master, nullptr);
  _SM_ServerHandle* h = nullptr;
  ASSERT_EQ(SM_server_open(a.get(), instance.c_str(), nullptr, 1, 0, 1, nullptr, &h, a->errlog), 0);
  ASSERT_EQ(SM_pinfo_add(h, h->tze_id, "s", "n", 0, 1), 0);

  for (int code : {0, 11, 30, -5}) EXPECT_EQ(SM_shared_info(h, code), 0) << code;
  for (int code : {25, 26, 27, 29}) {
    EXPECT_EQ(SM_shared_info(h, code), 2) << code;
    EXPECT_EQ(SM_shared_info(nullptr, code), 2) << code;
  }
  EXPECT_EQ(SM_shared_info(h, 28), h->tze_id);
  EXPECT_EQ(SM_shared_info(h, 1), 1);
  EXPECT_EQ(SM_shared_info(h, 6), 41);
  EXPECT_EQ(SM_shared_info(h, 5), 1);
  EXPECT_EQ(SM_shared_info(h, 22), 42);
  int64_t s1 = SM_shared_info64(h, 15), s2 = SM_shared_info64(h, 15);
  EXPECT_GT(s2, s1);
  EXPECT_EQ(SM_shared_info(h, 21), 17);
  db.exec("UPDATE tze.versions SET state_id = 99");
  EXPECT_EQ(SM_shared_info(h, 21), 17) << "cached while the DEFAULT lineage has not moved";
  setenv("TZENOFLAGGING", "1", 1);
  EXPECT_EQ(SM_shared_info(h, 21), 99);
  unsetenv("TZENOFLAGGING");
  EXPECT_EQ(SM_instance_scan(h), TZE_FINISHED);
  EXPECT_EQ(SM_local_server_open(1, 2), TZE_NOT_IMPLEMENTED);
  EXPECT_EQ(SM_delete_all_locks(7, 1), 7);
  // A direct-connect close deletes its row.
  SM_server_close(h);
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.process_information"), "0");
  SM_master_destroy(master);
}

TEST(SharedState, CloseGivesRangesBackAndRemovesItsRow) {
  TestDatabase db;
  LayerConnection admin{db}, a{db};
  install(admin.get(), db);
  std::string instance = unique_name("close");
  _SM_MasterHandle* master = create_master(admin, instance);
  ASSERT_NE(master, nullptr);
  db.exec("CREATE SCHEMA o; CREATE TABLE o.t (id int)");
  _TZ_Registration reg{};
  reg.registration_id = 9;
  std::memcpy(reg.owner, u"o", 4);
  std::memcpy(reg.table_name, u"t", 4);
  ASSERT_EQ(DBS_generator_create(admin.get(), 2, &reg, 1), 0);
  ASSERT_EQ(DBS_generator_create(admin.get(), 1001, &reg, 1), 0);
  char16_t get[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(nullptr, u"o", 9, get);

  _SM_ServerHandle* h = nullptr;
  ASSERT_EQ(SM_server_open(a.get(), instance.c_str(), nullptr, 0, 0, 1, nullptr, &h, a->errlog), 0);
  ASSERT_EQ(SM_pinfo_add(h, h->tze_id, "s", "n", 0, 0), 0);
  ASSERT_NE(SM_pinfo_find(h, h->tze_id), nullptr);
  int first = 0, number = 0;
  ASSERT_EQ(DBS_generator_get_range(a.get(), 2, get, 50, &first, &number), 0);
  auto* reg_entry = static_cast<_SM_RegistrationCacheEntry*>(std::calloc(1, sizeof(_SM_RegistrationCacheEntry)));
  reg_entry->registration = reg;
  reg_entry->has_range = 1;
  reg_entry->next_id = 21;
  reg_entry->remaining = 30;
  h->registrations = reg_entry;
  ASSERT_EQ(DBS_generator_get_range(a.get(), 1001, get, 10, &first, &number), 0);
  auto* xml = static_cast<_SM_XmlIdEntry*>(std::calloc(1, sizeof(_SM_XmlIdEntry)));
  xml->registration_id = 9;
  std::memcpy(xml->owner, u"o", 4);
  xml->xml_index = 1;
  xml->next_id = 4;
  xml->remaining = 7;
  h->xml_ids = xml;
  h->own_process_record.opcount = 12;

  SM_server_close(h);
  ASSERT_EQ(DBS_generator_get_range(admin.get(), 2, get, 0, &first, &number), 0);
  EXPECT_EQ(first, 21);
  ASSERT_EQ(DBS_generator_get_range(admin.get(), 1001, get, 0, &first, &number), 0);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.process_information"), "0");
  SM_master_destroy(master);
}
