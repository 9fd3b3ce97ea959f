// Journal scans on Linux, end to end: quillon-recorder keeps the change journal of a tmpfs the test mounts,
// quillon's standalone mode scans a file set on it with use_usn, and every run is compared with a full rescan
// of the same tree over a state map of its own. Needs root (the mount, and fanotify): skipped with a message
// otherwise, or where the kernel refuses.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/process.h"
#include "scanner/cmd/quillon/e2e_testutil.h"

namespace quillon::cmd {
namespace {

namespace stdfs = std::filesystem;
using e2e::readLines;
using e2e::writeFile;
using testutil::ChildProcess;
using testutil::Eventually;
using testutil::RunProcess;

const std::string kBin = QUILLON_BIN;
const std::string kRecorder = RECORDER_BIN;

// The scene: a tmpfs with the file set folder `data` in it, the recorder's journal root beside the mount, and
// two scanners of the same tree: `journal` with use_usn, `full` without.
class JournalScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "journal scans on Linux need root: the test mounts a tmpfs and the "
                                          "change recorder marks it with fanotify";
    stdfs::create_directories(mnt);
    if (::mount("quillon-test", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted = true;
    stdfs::create_directories(data);
    startRecorder();
  }
  void TearDown() override {
    recorder.reset();
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }

  void startRecorder() {
    recorder = std::make_unique<ChildProcess>();
    ChildProcess::Options quiet;
    quiet.quiet = true;
    ASSERT_EQ(recorder->Start({kRecorder, "--mount", mnt, "--journal-root", root}, quiet), "");
    const bool live = Eventually([&] {
      if (!recorder->Running()) return true;
      auto r = chjournal::Reader::ForPath(root, mnt);
      return r.ok() && (*r)->Current().Live;
    });
    ASSERT_TRUE(live) << "the recorder did not start keeping the journal";
    if (!recorder->Running()) GTEST_SKIP() << "the change recorder refused to run here (exit code " << recorder->Wait() << ")";
  }

  // Waits until the recorder has written down everything done so far: a marker outside the file set is made,
  // and its record awaited.
  void settle() {
    const std::string name = "marker-" + std::to_string(++markers);
    writeFile(mnt + "/" + name, "");
    const bool seen = Eventually([&] {
      auto r = chjournal::Reader::ForPath(root, mnt);
      if (!r.ok()) return false;
      std::vector<chjournal::Record> recs;
      for (uint64_t from = (*r)->Current().First;;) {
        auto next = (*r)->Read(from, 1 << 20, recs);
        if (!next.ok() || *next == from) break;
        from = *next;
      }
      for (const auto& rec : recs) {
        if (rec.Name == name) return true;
      }
      return false;
    });
    ASSERT_TRUE(seen) << "the recorder did not record " << name;
  }

  struct Run {
    int exitCode = -1;
    std::multiset<std::string> lines;
    std::vector<std::string> log;
  };
  // One standalone run of the named scanner.
  Run scan(const std::string& who, bool useUSN) {
    const std::string dir = tmp.sub(who + "-" + std::to_string(++runs));
    stdfs::create_directories(dir);
    const std::string config = dir + "/config.yaml";
    std::ofstream(config) << "root_paths:\n  - /\nfset_dir: " << data << "\nscan_worker_count: 2\n"
                          << "results_threshold: 50\nresults_file: " << dir << "/results\n"
                          << "log_file: " << dir << "/quillon.log\ndb_file_path: " << tmp.sub(who + ".db")
                          << "\nsqlite_n_conns: 2\nuse_usn: " << (useUSN ? "true" : "false") << "\n";
    const auto r = RunProcess({"/usr/bin/env", "QUILLON_JOURNAL_ROOT=" + root, kBin, config});
    Run out;
    out.exitCode = r.exitCode;
    EXPECT_EQ(r.err, "") << who;
    const std::vector<std::string> lines = readLines(e2e::onlyFileWithPrefix(dir, "results_"));
    out.lines = {lines.begin(), lines.end()};
    out.log = readLines(dir + "/quillon.log");
    return out;
  }

  static bool logHas(const Run& r, const std::string& text) {
    for (const std::string& l : r.log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Both scanners over the tree as it is now: the journal scan must report what the full rescan reports.
  // walked: whether the journal scan is expected to fall back to a folder walk.
  void compare(const char* what, bool walked) {
    settle();
    // The two scanners read the same tree over state maps of their own: they run side by side.
    Run full;
    std::thread other([&] { full = scan("full", false); });
    const Run journal = scan("journal", true);
    other.join();
    ASSERT_EQ(full.exitCode, 0) << what;
    ASSERT_EQ(journal.exitCode, 0) << what;
    EXPECT_EQ(logHas(journal, "Starting USNWalk"), !walked) << what;
    EXPECT_EQ(logHas(journal, "USN journal not usable, scanning as a folder walk"), walked) << what;
    EXPECT_EQ(journal.lines, full.lines) << what;
  }

  base::TempDir tmp{"quillon-journal"};
  const std::string mnt = tmp.sub("fs");
  const std::string data = mnt + "/data";
  const std::string root = tmp.sub("journal");
  bool mounted = false;
  std::unique_ptr<ChildProcess> recorder;
  int markers = 0;
  std::atomic<int> runs{0};
};

TEST_F(JournalScan, ReportsWhatAFullRescanReports) {
  for (int d = 0; d < 5; d++) {
    for (int f = 0; f < 20; f++) writeFile(data + "/d" + std::to_string(d) + "/f" + std::to_string(f), "file");
  }
  writeFile(data + "/moved/sub/deep.txt", "deep");
  writeFile(data + "/moved/top.txt", "top");
  // The first journal scan has no position to continue from: a folder walk that keeps the journal's.
  compare("first scan", true);
  compare("nothing changed", false);

  writeFile(data + "/d0/new.txt", "added");
  writeFile(data + "/d1/f0", "modified, longer");
  stdfs::remove(data + "/d1/f1");
  stdfs::rename(data + "/d2/f0", data + "/d2/renamed");
  stdfs::rename(data + "/d2/f1", data + "/d3/across");
  stdfs::rename(data + "/d2/f2", data + "/d2/F2");  // a case-only rename
  stdfs::rename(data + "/moved", data + "/d4/moved");  // a folder moved with its children
  ASSERT_EQ(::link((data + "/d3/f5").c_str(), (data + "/d0/hardlink").c_str()), 0);
  ASSERT_EQ(::chmod((data + "/d3/f6").c_str(), 0600), 0);
  const int acl = RunProcess({"/usr/bin/setfacl", "-m", "u:nobody:r", data + "/d3/f7"}).exitCode;
  if (acl != 0) std::printf("setfacl failed here (%d): no ACL change in this run\n", acl);
  stdfs::remove_all(data + "/d4/moved/sub");
  writeFile(data + "/d4/moved/sub", "a file where a folder was");
  compare("changes of every kind", false);
  compare("nothing changed after the changes", false);

  // A restart of the recorder loses continuity: the next journal scan walks the folders.
  recorder.reset();
  startRecorder();
  writeFile(data + "/d0/after-restart.txt", "new");
  compare("after a restart of the recorder", true);
  writeFile(data + "/d0/later.txt", "newer");
  compare("journal scans again", false);
}

// A journal scan trusts its position only as far as the state map's own record of its last complete scan
// goes: a state map replaced while an earlier version's position file stays beside it, or one last written by
// a scan without the journal, is walked (every entry of a new state map reported, nothing unchanged
// reported again), and journal scans go on from there.
TEST_F(JournalScan, AStateMapThePositionCannotVouchForIsWalked) {
  for (int f = 0; f < 30; f++) writeFile(data + "/d" + std::to_string(f % 3) + "/f" + std::to_string(f), "file");
  compare("first scan", true);
  compare("nothing changed", false);

  const std::string db = tmp.sub("journal.db");
  for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(db + suffix);
  // The journal's own position now, as an earlier version would have kept it after the last scan.
  auto now = chjournal::Reader::ForPath(root, mnt);
  ASSERT_TRUE(now.ok()) << now.error().message();
  writeFile(db + "-usn", R"({"rc":0,"message":"Success","journal_id":)" + std::to_string((*now)->Current().ID) +
                             R"(,"last_usn":)" + std::to_string((*now)->Current().Next) + "}");
  const Run fresh = scan("journal", true);
  ASSERT_EQ(fresh.exitCode, 0);
  EXPECT_TRUE(logHas(fresh, "USN journal not usable, scanning as a folder walk"));
  EXPECT_TRUE(logHas(fresh, "the state map holds no record of a complete scan"));
  EXPECT_EQ(fresh.lines.size(), 34u) << "the root, 3 folders and 30 files";
  EXPECT_FALSE(stdfs::exists(db + "-usn"));
  compare("after the replaced state map", false);

  const Run plain = scan("journal", false);
  ASSERT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.lines.size(), 1u) << "only the root";
  writeFile(data + "/d0/f0", "changed, longer");
  compare("after a scan without the journal", true);
  stdfs::remove(data + "/d1/f1");
  stdfs::rename(data + "/d2/f2", data + "/d0/moved");
  compare("journal scans again", false);
}

}  // namespace
}  // namespace quillon::cmd
