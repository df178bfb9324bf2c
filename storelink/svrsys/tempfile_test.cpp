// tempfile_test.cpp: creation, naming, rights and clean-up of the session's temporary spool files.
// Runs in a private folder per test; the permission case needs a user that rights apply to.

#include "svrsys/tempfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tze/tze_errors.h"

namespace {

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/tempfile_test_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    dir = base;
    ecode = 0;
    ASSERT_EQ(initialize_temporary_files(widen(dir).c_str(), &ecode), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  int ecode = 0;
};

TEST_F(TempFiles, TwoFilesAreNewPrivateAndDistinctInTheFolder) {
  char* first = nullptr;
  char* second = nullptr;
  int fd1 = -1, fd2 = -1;
  ASSERT_EQ(open_temporary_file(&first, &fd1), 0);
  ASSERT_EQ(open_temporary_file(&second, &fd2), 0);
  EXPECT_STRNE(first, second);
  for (const char* path : {first, second}) {
    std::filesystem::path p(path);
    EXPECT_EQ(p.parent_path().string(), dir);
    EXPECT_EQ(p.filename().string().rfind("tze", 0), 0u) << path;
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(fcntl(fd1, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Read-write: what is spooled can be read back.
  ASSERT_EQ(write(fd1, "blob", 4), 4);
  char back[5] = {};
  ASSERT_EQ(pread(fd1, back, 4, 0), 4);
  EXPECT_STREQ(back, "blob");

  std::string kept = second;
  EXPECT_EQ(cleanup_temporary_file(first, fd1), 0);
  EXPECT_EQ(cleanup_temporary_file(second, fd2), 0);
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(TempFiles, PlantedLinksAreNeverFollowed) {
  // Links at names the files could take point at a victim; creating files never writes through them.
  std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious";
  const char* names[] = {"tze", "tzeXXXXXX", "tze000000", "tzeaaaaaa", "tzeAAAAAA"};
  for (const char* name : names) ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
  for (int i = 0; i < 50; ++i) {
    char* path = nullptr;
    int fd = -1;
    ASSERT_EQ(open_temporary_file(&path, &fd), 0);
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(cleanup_temporary_file(path, fd), 0);
  }
  std::stringstream text;
  text << std::ifstream(victim).rdbuf();
  EXPECT_EQ(text.str(), "precious");
  for (const char* name : names) EXPECT_TRUE(std::filesystem::is_symlink(dir + "/" + name)) << name;
}

// Creates one file in folder; true when that answers -59, leaves errno err in the cell and hands out nothing.
bool refused_with(const std::string& folder, int err) {
  int ecode = 0;
  if (initialize_temporary_files(widen(folder).c_str(), &ecode) != 0) return false;
  char* path = reinterpret_cast<char*>(1);
  int fd = 5;
  return open_temporary_file(&path, &fd) == -59 && ecode == err && path == nullptr && fd == -1;
}

TEST_F(TempFiles, UnusableFolderAnswersMinus59WithTheSystemErrorInTheCell) {
  EXPECT_TRUE(refused_with(dir + "/missing", ENOENT));

  std::string locked = dir + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  if (geteuid() != 0) {
    EXPECT_TRUE(refused_with(locked, EACCES));
  } else {
    // The super-user may write anywhere: try it as an ordinary user in a child process.
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no ordinary user to try with";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0 && refused_with(locked, EACCES);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

TEST_F(TempFiles, CleanupWithoutPathOnlyClosesTheDescriptor) {
  char* path = nullptr;
  int fd = -1;
  ASSERT_EQ(open_temporary_file(&path, &fd), 0);
  EXPECT_EQ(cleanup_temporary_file(nullptr, fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(cleanup_temporary_file(path, -1), 0);
}

// Sessions of a direct-connect process are threads of one process: a second session's folder and error cell do not
// replace the first's, and a failure lands in the cell of the thread that met it.
TEST_F(TempFiles, EachThreadKeepsItsOwnFolderAndErrorCell) {
  int other_code = 0;
  char* other_path = nullptr;
  int other_fd = -1, other_rc = 0;
  std::thread([&] {
    ASSERT_EQ(initialize_temporary_files(u"/nonexistent/pelmar_tempfile_test", &other_code), 0);
    other_rc = open_temporary_file(&other_path, &other_fd);
  }).join();
  EXPECT_EQ(other_rc, TZE_TEMP_IO_ERROR);
  EXPECT_EQ(other_code, ENOENT);
  // This thread's folder and cell are as SetUp left them.
  char* path = nullptr;
  int fd = -1;
  ASSERT_EQ(open_temporary_file(&path, &fd), 0) << ecode;
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), dir);
  EXPECT_EQ(ecode, 0);
  EXPECT_EQ(cleanup_temporary_file(path, fd), 0);
}

TEST(TempFilesSetup, FolderThatDoesNotFitIsRefused) {
  int ecode = 0;
  std::u16string longest(1023, u'a');
  EXPECT_EQ(initialize_temporary_files(longest.c_str(), &ecode), 0);
  std::u16string too_long(1024, u'a');
  EXPECT_EQ(initialize_temporary_files(too_long.c_str(), &ecode), -59);
  EXPECT_EQ(initialize_temporary_files(nullptr, &ecode), -59);
}

}  // namespace
