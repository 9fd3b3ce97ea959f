// End-to-end runs of the real quillon program over real folder trees: standalone mode with its results file,
// backup mode driven by quillon_fake_uploader over loopback HTTP, and a standalone scan killed mid-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "pkg/testutil/process.h"
#include "scanner/cmd/quillon/e2e_testutil.h"

namespace quillon::cmd {
namespace {

namespace stdfs = std::filesystem;
using testutil::ChildProcess;
using testutil::RunProcess;
using e2e::onlyFileWithPrefix;
using e2e::readLines;
using e2e::resultLineOf;
using e2e::setMTime;
using e2e::summaryOf;
using e2e::writeFile;

const std::string kBin = QUILLON_BIN;
const std::string kUploader = FAKE_UPLOADER_BIN;

// Modification times the tests give the tree, so that every change is seen whatever the clock does.
constexpr int64_t kT0 = 1'600'000'000;
constexpr int64_t kT1 = 1'700'000'000;

// Runs argv with standard error on a new pseudo-terminal (standard output on /dev/null) and returns what
// appeared on the terminal; *exitCode gets the exit code.
std::string stderrOnTerminal(const std::vector<std::string>& argv, int* exitCode) {
  *exitCode = -1;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal";
  std::string seen;
  ChildProcess child;
  ChildProcess::Options opts;
  opts.quiet = true;
  opts.stderrPath = ptsname(master);
  if (child.Start(argv, opts).empty()) {
    // Reads end with EIO once the program has closed the terminal, after everything it wrote.
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
    *exitCode = child.Wait();
  }
  close(master);
  return seen;
}

// A tree, its state map, and one folder per run for that run's configuration, results file and log.
class Scans {
 public:
  explicit Scans(const std::string& tag) : dir_(tag), db_(dir_.sub("state.db")) { stdfs::create_directory(tree()); }

  std::string tree() const { return dir_.sub("tree"); }
  std::string at(const std::string& rel) const { return tree() + "/" + rel; }
  std::string db() const { return db_; }
  void setDB(const std::string& path) { db_ = path; }
  std::string runDir(int run) const { return dir_.sub("run" + std::to_string(run)); }
  std::string log(int run) const { return runDir(run) + "/quillon.log"; }
  // The run's results file, once the run has created it.
  std::string results(int run) const { return onlyFileWithPrefix(runDir(run), "results_"); }

  // Writes the configuration of one standalone run and returns its path.
  std::string config(int run, int threshold) const {
    stdfs::create_directories(runDir(run));
    const std::string path = runDir(run) + "/config.yaml";
    std::ofstream(path) << "root_paths:\n  - /\n"
                        << "fset_dir: " << tree() << "\n"
                        << "scan_worker_count: 2\n"
                        << "results_threshold: " << threshold << "\n"
                        << "results_file: " << runDir(run) << "/results\n"
                        << "log_file: " << log(run) << "\n"
                        << "db_file_path: " << db() << "\n"
                        << "sqlite_n_conns: 2\n";
    return path;
  }

  // Runs standalone mode to its end; the exit code. Nothing may appear on standard error (that is where the
  // sanitizers report).
  int runStandalone(int run, int threshold = 3) const {
    const auto r = RunProcess({kBin, config(run, threshold)});
    EXPECT_EQ(r.err, "") << "run " << run;
    EXPECT_EQ(r.out, "") << "run " << run;
    return r.exitCode;
  }

  // Every entry of the tree, the root included, as disk paths.
  std::set<std::string> entries() const {
    std::set<std::string> all{tree()};
    for (const auto& e : stdfs::recursive_directory_iterator(tree())) all.insert(e.path().string());
    return all;
  }

 private:
  base::TempDir dir_;
  std::string db_;
};

std::multiset<std::string> asSet(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

std::multiset<std::string> allAdded(const Scans& s) {
  std::multiset<std::string> want;
  for (const std::string& p : s.entries()) want.insert(resultLineOf("Added", p));
  return want;
}

// Every record of a log file is one line in the logger's format: level, an RFC 3339 UTC timestamp, pairs.
void expectLogFormat(const std::string& logPath) {
  static const std::regex kRecord(R"(^(level=(error|warn|info|debug) )?)"
                                  R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)"
                                  R"(( [^ =]+=("([^"\\]|\\.)*"|[^ "]*))+$)");
  const std::vector<std::string> lines = readLines(logPath);
  ASSERT_FALSE(lines.empty()) << logPath;
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, kRecord)) << l;
}

size_t countMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, re); }));
}

// The runs together report every entry of the tree as added (an interrupted first scan and the run after it),
// and nothing else.
void expectEveryEntryAdded(const Scans& s, std::initializer_list<int> runs) {
  std::set<std::string> reported;
  for (int run : runs) {
    for (const std::string& line : readLines(s.results(run))) {
      EXPECT_EQ(line.rfind("ChangeType: Added, ", 0), 0u) << line;
      reported.insert(e2e::pathOfLine(line));
    }
  }
  const std::set<std::string> all = s.entries();
  std::vector<std::string> missing;
  std::set_difference(all.begin(), all.end(), reported.begin(), reported.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " entries missing from every results file, e.g. " << missing.front();
}

// The standalone tree: files and folders at two levels, every time fixed.
void buildSmallTree(const Scans& s) {
  writeFile(s.at("a/one.txt"), "one");
  writeFile(s.at("a/two.txt"), "second file");
  writeFile(s.at("b/three.txt"), "three");
  writeFile(s.at("b/sub/four.txt"), "four!");
  writeFile(s.at("c/five.txt"), "five five");
  for (const std::string& p : s.entries()) setMTime(p, kT0);
}

TEST(EndToEnd, StandaloneReportsEveryChangeOnceAndCommitsIt) {
  Scans s("quillon-e2e-standalone");
  buildSmallTree(s);

  // First run: everything is new.
  ASSERT_EQ(s.runStandalone(1), 0);
  ASSERT_NE(s.results(1), "") << "one results file per run";
  EXPECT_EQ(asSet(readLines(s.results(1))), allAdded(s));

  // Second run over the same tree: the walk reports its root as added every time, and nothing else.
  ASSERT_EQ(s.runStandalone(2), 0);
  EXPECT_EQ(readLines(s.results(2)), std::vector<std::string>{resultLineOf("Added", s.tree())});

  // Add, modify, delete, move a file to another folder, and turn a file into a folder.
  std::multiset<std::string> want{
      resultLineOf("Added", s.tree()),
      resultLineOf("Deleted", s.at("b/three.txt")),     // as the state map had it
      resultLineOf("Deleted", s.at("b/sub/four.txt")),  // a move is a deletion here and an addition there
  };
  writeFile(s.at("a/new.txt"), "brand new");
  writeFile(s.at("a/one.txt"), "one, now longer");
  setMTime(s.at("a/one.txt"), kT1);
  stdfs::remove(s.at("b/three.txt"));
  stdfs::rename(s.at("b/sub/four.txt"), s.at("c/four.txt"));
  stdfs::remove(s.at("c/five.txt"));
  writeFile(s.at("c/five.txt/inner.txt"), "inside");
  for (const char* folder : {"a", "b", "b/sub", "c", "c/five.txt"}) setMTime(s.at(folder), kT1);
  for (const char* added : {"a/new.txt", "c/four.txt", "c/five.txt/inner.txt"}) {
    want.insert(resultLineOf("Added", s.at(added)));
  }
  for (const char* modified : {"a/one.txt", "a", "b", "b/sub", "c"}) {
    want.insert(resultLineOf("Modified", s.at(modified)));
  }
  want.insert(resultLineOf("CrossRename", s.at("c/five.txt")));  // a file at this path before, a folder now

  ASSERT_EQ(s.runStandalone(3), 0);
  EXPECT_EQ(asSet(readLines(s.results(3))), want);

  // And the state map took all of it. This run has a terminal on standard error: it shows its progress there
  // and ends with a one-line summary that names the results file.
  int code = -1;
  const std::string terminal = stderrOnTerminal({kBin, s.config(4, 3)}, &code);
  ASSERT_EQ(code, 0) << terminal;
  EXPECT_EQ(readLines(s.results(4)), std::vector<std::string>{resultLineOf("Added", s.tree())});
  // The progress line is redrawn in place ("\r"), then the summary; the terminal turns "\n" into "\r\n".
  EXPECT_EQ(terminal.rfind("\rquillon: ", 0), 0u) << terminal;
  EXPECT_NE(terminal.find("\rquillon: scan finished: 1 item, 0 B in "), std::string::npos) << terminal;
  EXPECT_TRUE(terminal.ends_with("; results in " + s.results(4) + "\r\n")) << terminal;
  EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1) << terminal;

  // The log of the first run: the logger's format, the totals (10 entries; 3 + 11 + 5 + 5 + 9 bytes of files)
  // and the end of the run.
  expectLogFormat(s.log(1));
  const std::vector<std::string> log = readLines(s.log(1));
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ quillon="Final Scan Results" TotalScanFiles=10 )"
                               R"(TotalScanSize=33 TotalScanTime=\S+$)"),
            1u);
  EXPECT_EQ(countMatching(log, R"(^level=error ts=\S+ quillon="End of scan received"$)"), 1u);
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ quillon="REST Server is up successfully"$)"), 1u);
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ scanner-restsrv="Received done call from uploader \.\.\."$)"), 1u);
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ quillon="Exiting scanner process in 2 seconds\.\.\."$)"), 1u);
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ TotalFiles=\d+ TotalSize=\d+ BatchTime=\S+ TotalTime=\S+$)"),
            4u)
      << "one record per batch of 3";
  EXPECT_EQ(countMatching(log, R"(^level=error )"), 1u) << "only the end-of-scan record is at error level";
}

std::vector<std::string> uploaderArgs(const Scans& s, const std::string& scanID, const std::string& out) {
  return {kUploader, "--scanid", scanID, "--fset-dir", s.tree(), "--root",      "/", "--db",      s.db(),
          "--log",   s.log(1),   "--out", out,          "--threshold", "2", "--workers", "2"};
}

// A scan that could not complete is not a success: the process exits 1, and a person at the terminal reads
// one line saying why.
TEST(EndToEnd, StandaloneScanThatFailsExitsNonZero) {
  Scans s("quillon-e2e-failed");
  buildSmallTree(s);
  ASSERT_EQ(s.runStandalone(1), 0);
  stdfs::remove_all(s.tree());  // the file-set folder is gone
  int code = -1;
  const std::string terminal = stderrOnTerminal({kBin, s.config(2, 3)}, &code);
  EXPECT_EQ(code, 1) << terminal;
  EXPECT_NE(terminal.find("\rquillon: scan ended with an error after 0 items, 0 B in "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(": Error starting the scan process; results in " + s.results(2)), std::string::npos)
      << terminal;
  EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1) << terminal;
  EXPECT_EQ(readLines(s.results(2)), std::vector<std::string>{});
  const std::vector<std::string> log = readLines(s.log(2));
  EXPECT_EQ(countMatching(log, R"(quillon="Unable to to do scan")"), 1u);
}

TEST(EndToEnd, BackupModeScansToTheEndAndExitsTwoSecondsAfterDone) {
  Scans s("quillon-e2e-backup");
  buildSmallTree(s);
  stdfs::create_directories(s.runDir(1));
  const std::string out = s.runDir(1) + "/uploaded";
  std::vector<std::string> argv = uploaderArgs(s, "backup 1", out);
  argv.insert(argv.end(), {"--", kBin});

  const auto r = RunProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "quillon prints nothing; the summary: " << r.out;
  std::map<std::string, std::string> sum = summaryOf(r.out);
  EXPECT_EQ(sum["exit_code"], "0") << r.out;
  EXPECT_EQ(sum["done_rc"], "0") << r.out;
  EXPECT_EQ(sum["items"], "10") << r.out;
  EXPECT_EQ(sum["batches"], "5") << r.out;
  EXPECT_EQ(sum["alive_after_done"], "yes") << r.out;
  EXPECT_GE(std::stoll(sum["exit_after_done_ms"]), 1500) << r.out;
  EXPECT_GE(std::stoll(sum["pings"]), 1) << "the watchdog pings at once after registering";
  EXPECT_EQ(asSet(readLines(out)), allAdded(s));

  expectLogFormat(s.log(1));
  const std::vector<std::string> log = readLines(s.log(1));
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ scanner-restsrv="Received done call from uploader \.\.\."$)"), 1u);
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ quillon="Exiting scanner process in 2 seconds\.\.\."$)"), 1u);
  EXPECT_EQ(countMatching(log, R"(Retrying PingUploader)"), 0u);
}

// The ground of a scan going while it runs, for real, once the uploader has fetched the first batch: the
// file-set folder removed, the state map's folder removed, or another state map copied over the database.
// The tree is larger than every queue between the walk and the uploader together, so the walk is still
// under way then. The scan must not end as complete: the done reply is rc 2, the log says why, and nothing
// of the tree that went is reported deleted.
TEST(EndToEnd, BackupModeScanWhoseGroundGoesEndsWithAnError) {
  Scans other("quillon-e2e-ground-other");
  writeFile(other.at("x/y.txt"), "another file set");
  ASSERT_EQ(other.runStandalone(1, 1000), 0);

  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Scans&)> action;  // the fake uploader's option
    std::function<std::string(const Scans&)> logged;              // a pattern of the log's reason
  };
  const Case cases[] = {
      {"the file-set folder removed",
       [](const Scans& s) { return std::vector<std::string>{"--remove-after-batch", "1", s.tree()}; },
       [](const Scans& s) { return "file set folder " + s.tree() + " disappeared during the scan"; }},
      {"the state map's folder removed",
       [](const Scans& s) {
         return std::vector<std::string>{"--remove-after-batch", "1", stdfs::path(s.db()).parent_path().string()};
       },
       [](const Scans& s) { return "state map " + s.db() + " was moved or removed while the scan ran"; }},
      // SQLite may meet the other file's pages first, in a read of the walk or in a write.
      {"another state map copied over it",
       [&other](const Scans& s) {
         return std::vector<std::string>{"--copy-over-after-batch", "1", other.db(), s.db()};
       },
       [](const Scans& s) {
         return "state map " + s.db() +
                " was changed by another program while the scan ran|file is not a database|disk image is malformed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scans s("quillon-e2e-ground");
    s.setDB(s.runDir(0) + "/smap/state.db");
    stdfs::create_directories(s.runDir(0) + "/smap");
    constexpr int kFolders = 30, kFilesPerFolder = 40;
    for (int d = 0; d < kFolders; d++) {
      for (int f = 0; f < kFilesPerFolder; f++) {
        writeFile(s.at("d" + std::to_string(d) + "/f" + std::to_string(f)), std::to_string(f));
      }
    }
    for (const std::string& p : s.entries()) setMTime(p, kT0);
    ASSERT_EQ(s.runStandalone(1, 1000), 0);
    // Every file changed since: each one is an item of the scan, and would be a deletion once gone.
    for (const std::string& p : s.entries()) {
      if (!stdfs::is_directory(p)) setMTime(p, kT1);
    }

    stdfs::create_directories(s.runDir(2));
    const std::string out = s.runDir(2) + "/uploaded";
    std::vector<std::string> argv = {kUploader, "--scanid", "ground", "--fset-dir", s.tree(), "--root", "/",
                                     "--db",    s.db(),     "--log",  s.log(2),     "--out",  out,      "--threshold",
                                     "2",       "--workers", "2"};
    for (const std::string& a : c.action(s)) argv.push_back(a);
    argv.insert(argv.end(), {"--", kBin});
    const auto r = RunProcess(argv);
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::string> sum = summaryOf(r.out);
    EXPECT_EQ(sum["done_rc"], "2") << r.out;
    EXPECT_GE(countMatching(readLines(s.log(2)), c.logged(s)), 1u) << "the log names the reason";
    EXPECT_EQ(countMatching(readLines(out), "^ChangeType: Deleted, "), 0u);
  }
}

TEST(EndToEnd, BackupModeEndsWhenTheUploaderVanishes) {
  Scans s("quillon-e2e-vanish");
  stdfs::create_directories(s.runDir(1));
  std::vector<std::string> argv = uploaderArgs(s, "vanish", s.runDir(1) + "/uploaded");
  argv.insert(argv.end(), {"--vanish-after-register", "--", kBin});

  const auto r = RunProcess(argv);  // about 30 s: eleven failed pings, 3 s apart
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "quillon prints nothing; the summary: " << r.out;
  EXPECT_EQ(summaryOf(r.out)["exit_code"], "1") << r.out;
  const std::vector<std::string> log = readLines(s.log(1));
  EXPECT_EQ(countMatching(log, R"(^level=info ts=\S+ quillon="Retrying PingUploader after 3 seconds"$)"), 10u);
  EXPECT_EQ(countMatching(log, R"(^level=error ts=\S+ quillon="Uploader is unreachable\. Exiting\." Error=)"), 1u);
  EXPECT_EQ(countMatching(log, R"(Exiting scanner process)"), 0u);
}

TEST(EndToEnd, StandaloneScanKilledMidwayLosesNothing) {
  Scans s("quillon-e2e-kill");
  constexpr int kFolders = 50, kFilesPerFolder = 100;
  for (int d = 0; d < kFolders; d++) {
    const std::string folder = s.at("d" + std::to_string(d));
    stdfs::create_directory(folder);
    for (int f = 0; f < kFilesPerFolder; f++) std::ofstream(folder + "/f" + std::to_string(f)) << f;
  }

  // Small batches, each written and synced before it is committed, keep the first run busy for a while.
  ChildProcess first;
  ChildProcess::Options quiet;
  quiet.quiet = true;
  ASSERT_EQ(first.Start({kBin, s.config(1, 2)}, quiet), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const std::string res = s.results(1);
    std::error_code ec;
    if (!res.empty() && stdfs::file_size(res, ec) >= 2'000 && !ec) break;  // some 20 lines
    ASSERT_TRUE(first.Running()) << "the first run ended before it could be killed: exit code "
                                 << first.ExitCode().value_or(-1);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first run wrote no results";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The poll sees the end of a write; a moment later the kill falls anywhere in the cycle of fetch, write and
  // commit, the window between a commit and its lines included, were there one.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  first.Kill();
  ASSERT_EQ(first.Wait(), 128 + SIGKILL);

  ASSERT_EQ(s.runStandalone(2, 1000), 0);

  ASSERT_EQ(s.entries().size(), 1u + kFolders + kFolders * kFilesPerFolder);
  expectEveryEntryAdded(s, {1, 2});

  ASSERT_EQ(s.runStandalone(3, 1000), 0);
  EXPECT_EQ(readLines(s.results(3)), std::vector<std::string>{resultLineOf("Added", s.tree())})
      << "the state map equals the disk";
}

// The state map on a small file system that fills up during the scan: the scan ends with an error and a
// non-zero exit code, and once there is room again the next run loses nothing.
TEST(EndToEnd, StateMapOnAFullFileSystemLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the state map needs root";
  Scans s("quillon-e2e-full");
  const std::string small = s.runDir(0) + "-fs";
  ASSERT_TRUE(stdfs::create_directory(small));
  if (mount("quillon-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs on " << small << ": " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  s.setDB(small + "/state.db");

  constexpr int kFolders = 40, kFilesPerFolder = 100;
  for (int d = 0; d < kFolders; d++) {
    for (int f = 0; f < kFilesPerFolder; f++) {
      writeFile(s.at("folder-with-a-longer-name-" + std::to_string(d) + "/file-" + std::to_string(f)), "x");
    }
  }
  // All but 256 KiB of the file system is taken: the state map of 4,000 entries does not fit.
  const std::string filler = small + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    for (int i = 0; i < 60; i++) out << block;
    ASSERT_TRUE(out.flush()) << "the filler did not fit";
  }

  const auto first = RunProcess({kBin, s.config(1, 50)});
  EXPECT_NE(first.exitCode, 0) << "a scan whose state map cannot be written did not complete";
  EXPECT_EQ(first.err, "");
  const std::vector<std::string> log = readLines(s.log(1));
  EXPECT_GE(countMatching(log, R"(^level=error .*(full|space))"), 1u) << "the log names the full disk";

  ASSERT_TRUE(stdfs::remove(filler));
  ASSERT_EQ(s.runStandalone(2, 1000), 0);
  expectEveryEntryAdded(s, {1, 2});

  ASSERT_EQ(s.runStandalone(3, 1000), 0);
  EXPECT_EQ(readLines(s.results(3)), std::vector<std::string>{resultLineOf("Added", s.tree())})
      << "the state map equals the disk";
}

}  // namespace
}  // namespace quillon::cmd
