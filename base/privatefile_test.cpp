// Private files and folders on real files under umask 0, so that only the modes asked for count.
#include "base/privatefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/tempdir.h"

namespace quillon::base {
namespace {

namespace fs = std::filesystem;

// Sets the process's umask to 0 for the life of a scope. The umask belongs to the whole process,
// so nothing else should be creating files at the same time.
class umaskZero {
 public:
  // umask returns the mask it replaces, so this one call both clears it and saves the old value.
  umaskZero() : saved_(::umask(0)) {}
  ~umaskZero() { ::umask(saved_); }
  umaskZero(const umaskZero&) = delete;
  umaskZero& operator=(const umaskZero&) = delete;

 private:
  mode_t saved_;
};

// The permission bits of path (following links), or -1.
int modeOf(const std::string& path) {
  // Keeps the set-id and sticky bits along with the permission bits, so an unexpected one fails
  // the comparison too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets the mode with chmod because the stream cannot choose one at creation. The temporary stream
// is closed at the end of its statement, so the content is written by then. A failed ASSERT here
// leaves only this helper, not the calling test.
void makeFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "content";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(PrivateFile, TightenMakesOnlyFilesOfTheUserPrivate) {
  umaskZero mask;
  TempDir tmp;
  // Giving a file to another user takes root, so the last row expects a different outcome without
  // it.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    PrivateState want;
    // The full mode shows what was kept as well as what was cleared: 0444 & 0700 leaves 0400, not
    // 0600, and the folder and the FIFO keep the modes they were made with.
    int modeAfter;  // -1: nothing to look at
    std::string owner = {};
  } cases[] = {
      {"nothing", [](const std::string&) {}, PrivateState::kMissing, -1},
      {"a private file", [](const std::string& p) { makeFile(p, 0600); }, PrivateState::kPrivate, 0600},
      {"a file others may read", [](const std::string& p) { makeFile(p, 0644); }, PrivateState::kTightened, 0600},
      {"a file others may write", [](const std::string& p) { makeFile(p, 0622); }, PrivateState::kTightened, 0600},
      {"a read-only file others may read", [](const std::string& p) { makeFile(p, 0444); }, PrivateState::kTightened,
       0400},
      {"a link to a file others may read",
       [&](const std::string& p) {
         // The link is followed, so it is the target's 0664 that becomes 0600; modeOf follows the
         // link as well.
         makeFile(p + ".target", 0664);
         fs::create_symlink(p + ".target", p);
       },
       PrivateState::kTightened, 0600},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, PrivateState::kNotAFile, 0777},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, PrivateState::kNotAFile,
       0666},
      {"a file of another user",
       [&](const std::string& p) {
         makeFile(p, 0644);
         if (root) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
       },
       root ? PrivateState::kNotOurs : PrivateState::kTightened, root ? 0644 : 0600, root ? "uid 65534" : ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each row, so that the first one really finds nothing at its path.
    const std::string path = tmp.sub("f" + std::to_string(n++));
    c.make(path);
    auto got = TightenPrivateFile(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->State, c.want);
    EXPECT_EQ(got->Owner, c.owner);
    if (c.modeAfter >= 0) {
      EXPECT_EQ(modeOf(path), c.modeAfter);
    }
  }
  if (!root) std::printf("not root: the file of another user was one of this user's\n");
}

// Making a file private must not cost the process the locks it holds on it: SQLite's connections keep POSIX
// locks on the state map's files, and a lock this process lost lets another process's SQLite reset the
// shared memory under a running scan. Another process looks for the lock after the tightening.
TEST(PrivateFile, TighteningKeepsThisProcesssLocksOnTheFile) {
  base::TempDir tmp;
  const std::string path = tmp.sub("locked");
  std::ofstream(path) << "x";
  // Starts open to others so that the tightening has to change the mode; a file already at 0600
  // would return before the chmod.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  // Record locks may lie beyond the end of a file, so the single byte of content is enough.
  lk.l_start = 128;
  lk.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lk), 0);

  auto state = TightenPrivateFile(path);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->State, PrivateState::kTightened);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The probe needs a second process: a process's own record locks never conflict with its own
  // requests, and a forked child does not inherit its parent's.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int cfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    // Asks about a write lock because a read lock would not conflict with the parent's read lock.
    // F_GETLK takes no lock; it overwrites l_type with the type of the conflicting lock, or with
    // F_UNLCK when there is none.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 128;
    probe.l_len = 1;
    // _exit runs no destructors or exit handlers, so the child does not clean up the parent's
    // folder. Status 2 means the probe itself failed, 1 that the lock is gone and 0 that it is
    // still held.
    if (cfd < 0 || ::fcntl(cfd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_RDLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock was lost";
  ::close(fd);
}

TEST(PrivateFile, CreateMakesOnlyWhereNothingIs) {
  umaskZero mask;
  TempDir tmp;
  auto made = CreatePrivateFile(tmp.sub("new"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(tmp.sub("new")), 0600);

  makeFile(tmp.sub("old"), 0644);
  made = CreatePrivateFile(tmp.sub("old"));
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(*made);
  // Mode and content are both checked, as an existing file must be neither tightened nor truncated
  // by a create.
  EXPECT_EQ(modeOf(tmp.sub("old")), 0644);
  std::ifstream in(tmp.path() / "old");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");

  // What the open after it would create through a dangling link is made here, private.
  fs::create_symlink(tmp.sub("target"), tmp.sub("link"));
  // The exclusive open fails on the link itself; the function then finds that its target is
  // missing and opens again without O_EXCL, which creates the target.
  made = CreatePrivateFile(tmp.sub("link"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(tmp.sub("target")), 0600);

  made = CreatePrivateFile(tmp.sub("missing/new"));
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().IsNotFound());
  // rfind with position 0 tests for a prefix, which leaves the system's own wording after it open.
  EXPECT_EQ(made.error().message().rfind("create " + tmp.sub("missing/new") + ": ", 0), 0u) << made.error().message();
}

TEST(PrivateFile, DirsAreMadeTopDownAndPrivateAndExistingOnesKeepTheirMode) {
  umaskZero mask;
  TempDir tmp;
  fs::create_directory(tmp.path() / "open");
  ASSERT_EQ(::chmod(tmp.sub("open").c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDirs(tmp.sub("open/a/b/c")).ok());
  EXPECT_EQ(modeOf(tmp.sub("open")), 0755);
  // Every level is checked, since the folders in between must be as private as the last one.
  for (const char* dir : {"open/a", "open/a/b", "open/a/b/c"}) EXPECT_EQ(modeOf(tmp.sub(dir)), 0700) << dir;
  // A second call finds the deepest folder at once, has nothing to make and still succeeds.
  EXPECT_TRUE(MakePrivateDirs(tmp.sub("open/a/b/c")).ok());

  makeFile(tmp.sub("file"), 0600);
  // The walk goes up from file/sub to the first thing that exists, so the error names the file in
  // the way and not the folder asked for.
  Error err = MakePrivateDirs(tmp.sub("file/sub"));
  EXPECT_EQ(err.message(), tmp.sub("file") + " is not a folder");
}

}  // namespace
}  // namespace quillon::base
