/*
 * Exercises the size-limited log file in temporary folders: when it rotates, what the backups are
 * called, which of them survive, and how failures are reported. Backup names come from the clock,
 * so tests that check rotation install one that moves on by a millisecond per call, driven by a
 * global tick they first set to zero. Results are then read from the folder itself, through sorted
 * names, file sizes and contents.
 */
#include "logger/level/rotating_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "logger/level/level.h"
#include "base/tempdir.h"

namespace quillon::level {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr int64_t kMB = 1024 * 1024;

// Global because the writer's clock is a plain function pointer and can carry no state of its own.
std::atomic<int64_t> gTick{0};
// Each call is one millisecond later, so every rotation gets a distinct name.
system_clock::time_point steppingClock() {
  // The tick is raised after use, so the first backup after a reset is stamped .089 and the next
  // .090.
  return sys_days{2021y / March / 4} + 5h + 6min + 7s + 89ms + milliseconds(gTick++);
}

// Directory order is unspecified, hence the sort. A hyphen sorts before a dot, so a backup such as
// scan-2021... comes ahead of scan.log and is names[0].
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stamp goes before the last extension only, so x.tar.gz keeps x.tar in front of it, and a
// name without an extension gets the stamp at its end. No file is touched, so the paths need not
// exist.
TEST(RotatingWriter, BackupNameCarriesUtcMilliseconds) {
  const auto t = sys_days{2021y / March / 4} + 5h + 6min + 7s + 89ms;
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/scan.log", t, false), "/var/log/scan-2021-03-04T05-06-07.089.log");
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/scan", t, false), "/var/log/scan-2021-03-04T05-06-07.089");
  EXPECT_EQ(RotatingWriter::BackupName("/v/a.b/x.tar.gz", t, false), "/v/a.b/x.tar-2021-03-04T05-06-07.089.gz");
}

TEST(RotatingWriter, RotatesBeforeALineThatWouldPassTheLimit) {
  base::TempDir dir;
  gTick = 0;
  RotatingWriter w;
  w.SetFilename(dir.sub("scan.log"));
  w.SetClock(&steppingClock);
  // Fill the file to 10 MiB minus 10 bytes, then write 10 (fits exactly) and 1 more (rotates).
  const std::string chunk(kMB, 'a');
  // The limit is left at its default of 10 MB, so these nine writes leave exactly 1 MiB of room.
  for (int i = 0; i < 9; i++) ASSERT_TRUE(w.Write(chunk).ok());
  ASSERT_TRUE(w.Write(std::string(kMB - 10, 'b')).ok());
  // Brings the size to 10485760, equal to the limit; only a sum above it rotates.
  ASSERT_TRUE(w.Write(std::string(10, 'c')).ok());
  EXPECT_EQ(fs::file_size(dir.path() / "scan.log"), uint64_t(10 * kMB));
  EXPECT_EQ(listDir(dir.path()).size(), 1u);
  // 10485760 + 2 is over the limit, so the full file is renamed first and the new one holds just
  // these two bytes.
  ASSERT_TRUE(w.Write("d\n").ok());
  const auto names = listDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "scan-2021-03-04T05-06-07.089.log");
  EXPECT_EQ(fs::file_size(dir.path() / names[0]), uint64_t(10 * kMB));
  EXPECT_EQ(fs::file_size(dir.path() / "scan.log"), 2u);
}

TEST(RotatingWriter, RefusesALineLargerThanTheLimit) {
  base::TempDir dir;
  RotatingWriter w;
  w.SetFilename(dir.sub("x.log"));
  w.SetMaxSizeMB(1);
  // The length is checked before the file is opened, which is why a refused line does not even
  // leave an empty file behind.
  base::Error err = w.Write(std::string(kMB + 1, 'z'));
  EXPECT_EQ(err.message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(fs::exists(dir.path() / "x.log")) << "nothing is written";
}

TEST(RotatingWriter, AppendsToAnExistingFileAndRotatesAFullOne) {
  base::TempDir dir;
  gTick = 0;
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // writer looks at the file.
    std::ofstream(dir.path() / "a.log") << "old\n";
  }
  RotatingWriter w;
  w.SetFilename(dir.sub("a.log"));
  w.SetClock(&steppingClock);
  ASSERT_TRUE(w.Write("new\n").ok());
  std::ifstream in(dir.path() / "a.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "old\nnew\n");

  // A file already at the limit is moved aside when first opened.
  {
    // On first open the test is size + line >= limit, stricter than the check between writes:
    // 1048576 + 2 passes it, so the file is renamed before anything is appended.
    std::ofstream(dir.path() / "b.log") << std::string(kMB, 'q');
  }
  RotatingWriter w2;
  w2.SetFilename(dir.sub("b.log"));
  w2.SetMaxSizeMB(1);
  w2.SetClock(&steppingClock);
  ASSERT_TRUE(w2.Write("x\n").ok());
  EXPECT_EQ(fs::file_size(dir.path() / "b.log"), 2u);
  EXPECT_EQ(listDir(dir.path()).size(), 3u);  // a.log, b.log and b's backup
}

TEST(RotatingWriter, KeepsTheNewest32Backups) {
  base::TempDir dir;
  gTick = 0;
  RotatingWriter w;
  w.SetFilename(dir.sub("scan.log"));
  w.SetClock(&steppingClock);
  // Files of other logs and unparsable names in the folder are never touched.
  std::ofstream(dir.path() / "other-2021-03-04T05-06-07.000.log") << "x";
  // Has the right prefix and extension but no valid time between them, so pruning neither counts
  // nor deletes it.
  std::ofstream(dir.path() / "scan-notatime.log") << "x";
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(w.Write("line " + std::to_string(i) + "\n").ok());
    ASSERT_TRUE(w.Rotate().ok());
  }
  std::set<std::string> backups;
  for (const auto& n : listDir(dir.path())) {
    // Leaves out the current scan.log and the unparsable name, so only real backups are counted.
    if (n.rfind("scan-2021", 0) == 0) backups.insert(n);
  }
  ASSERT_EQ(backups.size(), 32u);
  // The oldest eight are gone: the survivors hold lines 8..39.
  std::set<std::string> contents;
  for (const auto& b : backups) {
    std::ifstream in(dir.path() / b);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    contents.insert(s);
  }
  EXPECT_EQ(contents.count("line 7\n"), 0u);
  EXPECT_EQ(contents.count("line 8\n"), 1u);
  EXPECT_EQ(contents.count("line 39\n"), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "other-2021-03-04T05-06-07.000.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "scan-notatime.log"));
}

TEST(RotatingWriter, CompressesBackupsWhenAsked) {
  base::TempDir dir;
  gTick = 0;
  RotatingWriter w;
  w.SetFilename(dir.sub("z.log"));
  w.SetClock(&steppingClock);
  w.SetCompress(true);
  ASSERT_TRUE(w.Write(std::string(100000, 'k')).ok());
  // Compression runs inside Rotate and removes the plain backup afterwards, so on return the
  // folder holds just the .gz file and the new, empty z.log.
  ASSERT_TRUE(w.Rotate().ok());
  const auto names = listDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "z-2021-03-04T05-06-07.089.log.gz");
  EXPECT_LT(fs::file_size(dir.path() / names[0]), 1000u);
}

TEST(RotatingWriter, UnusableFolderIsReported) {
  base::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  RotatingWriter w;
  // A regular file stands where a folder is needed, so the status lookup fails with something
  // other than "no such file" and the writer stops there.
  w.SetFilename(dir.sub("file/sub/x.log"));
  base::Error err = w.Write("a\n");
  EXPECT_EQ(err.message().rfind("error getting log file info: ", 0), 0u) << err.message();
  RotatingWriter w2;
  // Here the path is simply missing, so the lookup passes and the failure comes from creating the
  // folder under /proc. Only the start of each message is compared, as the rest depends on the
  // system.
  w2.SetFilename("/proc/quillon-no-such-folder/x.log");
  err = w2.Write("a\n");
  EXPECT_EQ(err.message().rfind("can't make directories for new logfile: ", 0), 0u) << err.message();
}

TEST(RotatingWriter, CloseThenWriteReopens) {
  base::TempDir dir;
  FileLogger logger;
  logger.SetLogfile(dir.sub("r.log"));
  logger.Info("a", 1);
  ASSERT_TRUE(logger.Close().ok());
  // Close is not final: the next record opens the same file again. Finding both records shows that
  // reopening appends rather than truncates.
  logger.Info("b", 2);
  std::ifstream in(dir.path() / "r.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("a=1"), std::string::npos);
  EXPECT_NE(all.find("b=2"), std::string::npos);
}

}  // namespace
}  // namespace quillon::level
