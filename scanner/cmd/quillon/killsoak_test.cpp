// The real quillon program killed with SIGKILL at a dozen points of its run (start-up, transaction log replay,
// walk, commit, after done) across a cycle of changes to a tree of a few thousand entries, in standalone mode and
// in backup mode through quillon_fake_uploader. After every kill the program runs again. For each change the
// runs together must report exactly what an uninterrupted run over a state map of its own reports, nothing a
// run committed may be handed out again, and at the end one more run reports only the root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "pkg/testutil/process.h"
#include "scanner/cmd/quillon/e2e_testutil.h"

namespace quillon::cmd {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::readLines;
using e2e::writeFile;
using testutil::ChildProcess;

const std::string kBin = QUILLON_BIN;
const std::string kUploader = FAKE_UPLOADER_BIN;

constexpr int kFolders = 30;
constexpr int kFilesPerFolder = 100;
constexpr int kThreshold = 5;  // items per batch: many batches, each written before it is committed
constexpr size_t kUnappliedBatches = 4;
constexpr auto kRunLimit = std::chrono::seconds(300);

// Where a run is killed: once its log holds a record, or once its results hold a share of what is left to
// report in this step, and then after a pause.
struct KillPoint {
  const char* name;
  const char* logText;  // set: when the log holds this text
  double share;         // otherwise: when this share of the remaining items is reported (0: right at the start)
  int pauseMs;
};

const KillPoint kPoints[] = {
    {"at once", nullptr, 0, 0},
    {"start request", "Received start scan", 0, 0},
    {"replay", "Waiting for TLog items to be committed by uploader", 0, 0},
    {"walk begins", "TLog processing completed successfully", 0, 1},
    {"first batch", nullptr, 0.01, 0},
    {"walk 15%", nullptr, 0.15, 0},
    {"walk 35% + 3 ms", nullptr, 0.35, 3},
    {"walk 60%", nullptr, 0.60, 0},
    {"walk 85% + 1 ms", nullptr, 0.85, 1},
    {"all handed out", nullptr, 1.0, 0},
    {"done", "Received done call from uploader", 0, 0},
    {"exiting", "Exiting scanner process in 2 seconds", 0, 500},
};
constexpr int kPointCount = sizeof kPoints / sizeof kPoints[0];

// The complete lines of a file that may still be written (a line cut by a kill is not one).
std::vector<std::string> completeLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

size_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

bool fileHolds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

// One kind of run over the shared tree with a state map of its own: standalone or backup mode.
class Runner {
 public:
  enum class Mode { kStandalone, kBackup };

  Runner(const base::TempDir& dir, std::string tree, std::string name, Mode mode)
      : dir_(dir.sub(name)), tree_(std::move(tree)), mode_(mode) {
    stdfs::create_directories(dir_);
  }

  struct Outcome {
    std::vector<std::string> lines;  // complete results lines
    bool killed = false;
    int exitCode = -1;
    std::string note;  // what went wrong around the run, for messages
  };

  // Runs the program once; with a kill point, kills it there (if it gets there before it ends). remaining is
  // how many items are left to report in this step, for the points that wait for a share of them.
  Outcome Run(const KillPoint* kill, size_t remaining) {
    const std::string run = dir_ + "/run" + std::to_string(++runs_);
    stdfs::create_directories(run);
    const std::string log = run + "/quillon.log";
    const std::string pidFile = run + "/pid";
    std::vector<std::string> argv;
    std::string results;
    if (mode_ == Mode::kStandalone) {
      const std::string config = run + "/config.yaml";
      std::ofstream(config) << "root_paths:\n  - /\nfset_dir: " << tree_ << "\nscan_worker_count: 2\n"
                            << "results_threshold: " << kThreshold << "\nresults_file: " << run << "/results\n"
                            << "log_file: " << log << "\ndb_file_path: " << db() << "\nsqlite_n_conns: 2\n";
      argv = {kBin, config};
    } else {
      results = run + "/uploaded";
      // The stand-in starts quillon through a shell that leaves quillon's process number behind.
      argv = {kUploader, "--scanid", "soak", "--fset-dir", tree_, "--root", "/", "--db", db(), "--log", log,
              "--out", results, "--threshold", std::to_string(kThreshold), "--workers", "2",
              "--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pidFile, kBin};
    }

    ChildProcess child;
    ChildProcess::Options quiet;
    quiet.quiet = true;
    Outcome out;
    if (std::string err = child.Start(argv, quiet); !err.empty()) {
      out.note = err;
      return out;
    }
    const auto deadline = Clock::now() + kRunLimit;
    auto resultsPath = [&] { return results.empty() ? e2e::onlyFileWithPrefix(run, "results_") : results; };
    auto reached = [&] {
      if (kill->logText) return fileHolds(log, kill->logText);
      if (kill->share == 0) return true;
      const std::string r = resultsPath();
      return !r.empty() && static_cast<double>(countLines(r)) >= std::max(1.0, kill->share * remaining);
    };
    bool running = true;
    if (kill) {
      while ((running = child.Running()) && !reached() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      if (running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kill->pauseMs));
        out.killed = killQuillon(child, pidFile);
      }
    }
    if (!out.killed) {
      while (child.Running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (child.Running()) {
        out.note = "did not end within the time limit";
        child.Kill();
      }
    }
    out.exitCode = child.Wait();
    out.lines = completeLines(resultsPath());
    return out;
  }

  const char* name() const { return mode_ == Mode::kStandalone ? "standalone" : "backup"; }

 private:
  std::string db() const { return dir_ + "/state.db"; }

  // SIGKILL to quillon itself: the child in standalone mode, the stand-in's child in backup mode (the stand-in
  // then gives up or reports the killed program's end). False when quillon had ended already.
  bool killQuillon(ChildProcess& child, const std::string& pidFile) {
    if (mode_ == Mode::kStandalone) {
      if (!child.Running()) return false;
      child.Kill();
      return true;
    }
    pid_t pid = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(30); pid == 0 && Clock::now() < until;) {
      std::ifstream(pidFile) >> pid;
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid > 0 && kill(pid, SIGKILL) == 0;
  }

  std::string dir_;
  std::string tree_;
  Mode mode_;
  int runs_ = 0;
};

// The tree: kFolders folders of kFilesPerFolder files.
std::string folder(int d) {
  char name[16];
  std::snprintf(name, sizeof name, "d%02d", d);
  return name;
}
std::string file(int d, int f, const char* prefix = "f") {
  char name[32];
  std::snprintf(name, sizeof name, "d%02d/%s%03d", d, prefix, f);
  return name;
}

// One change of the cycle, applied to the tree under root.
struct Change {
  const char* name;
  std::function<void(const std::string& root)> apply;
};

std::vector<Change> cycle() {
  auto each = [](int d0, int d1, int f0, int f1, const std::function<void(int, int)>& fn) {
    for (int d = d0; d < d1; d++) {
      for (int f = f0; f < f1; f++) fn(d, f);
    }
  };
  return {
      {"first scan",
       [=](const std::string& r) {
         each(0, kFolders, 0, kFilesPerFolder, [&](int d, int f) { writeFile(r + "/" + file(d, f), file(d, f)); });
       }},
      {"add",
       [=](const std::string& r) {
         each(0, 10, kFilesPerFolder, kFilesPerFolder + 20,
              [&](int d, int f) { writeFile(r + "/" + file(d, f), "added " + file(d, f)); });
         for (int f = 0; f < 50; f++) writeFile(r + "/new/n" + std::to_string(f), "new folder");
       }},
      {"modify",
       [=](const std::string& r) {
         each(10, 20, 0, 30, [&](int d, int f) {
           writeFile(r + "/" + file(d, f), "modified, and longer than before: " + file(d, f));
           e2e::setMTime(r + "/" + file(d, f), 1'700'000'000);
         });
       }},
      {"delete",
       [=](const std::string& r) {
         each(0, 10, 50, 80, [&](int d, int f) { stdfs::remove(r + "/" + file(d, f)); });
         stdfs::remove_all(r + "/" + folder(29));
       }},
      {"chmod",
       [=](const std::string& r) {
         each(20, 28, 0, 30, [&](int d, int f) { ASSERT_EQ(chmod((r + "/" + file(d, f)).c_str(), 0600), 0); });
       }},
      {"rename",
       [=](const std::string& r) {
         each(0, 10, 80, 100, [&](int d, int f) { stdfs::rename(r + "/" + file(d, f), r + "/" + file(d, f, "g")); });
         stdfs::rename(r + "/" + folder(28), r + "/r28");
       }},
      {"file to folder",
       [=](const std::string& r) {
         each(10, 20, 90, 100, [&](int d, int f) {
           stdfs::remove(r + "/" + file(d, f));
           writeFile(r + "/" + file(d, f) + "/inner", "inside");
         });
       }},
      {"folder to file",
       [=](const std::string& r) {
         each(10, 20, 90, 100, [&](int d, int f) {
           stdfs::remove_all(r + "/" + file(d, f));
           writeFile(r + "/" + file(d, f), "a file again");
         });
       }},
  };
}

bool isRoot(const std::string& line, const std::string& tree) { return e2e::pathOfLine(line) == tree; }

// A results line split into its change type and the rest (the entry as it is reported).
struct Report {
  std::string change;
  std::string entry;
};
Report split(const std::string& line) {
  constexpr std::string_view kHead = "ChangeType: ";
  const size_t comma = line.find(", ");
  if (line.rfind(kHead, 0) != 0 || comma == std::string::npos) return {"?", line};
  return {line.substr(kHead.size(), comma - kHead.size()), line.substr(comma + 2)};
}

// Whether a run may report an entry with change type got where an uninterrupted run reports want. A file that
// goes out again from the transaction log of an interrupted run is a complete new copy: Added, not Modified.
bool sameChange(const std::string& want, const std::string& got, const std::string& entry) {
  return got == want || (want == "Modified" && got == "Added" && entry.rfind("ItemType: F,", 0) == 0);
}

std::string sample(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < 3; i++) s += "\n  " + lines[i];
  return lines.size() > 3 ? s + "\n  ..." : s;
}

// The runs of one mode over one change: two killed at the next two kill points, then one left to finish. Each
// run reports only what an uninterrupted run reports (wanted: entry -> change type), nothing twice and nothing
// an earlier run committed; together they report all of it. kills counts the runs killed at each point.
void soakStep(Runner& soak, const std::string& change, const std::string& tree,
              const std::map<std::string, std::string>& wanted, int* slot, std::map<std::string, int>* kills) {
  const std::string what = change + ", " + soak.name();
  std::set<std::string> reported;   // the entries this step's runs reported
  std::set<std::string> committed;  // the entries earlier runs committed
  for (int attempt = 0; attempt < 3; attempt++) {
    const KillPoint* kill = attempt < 2 ? &kPoints[(*slot)++ % kPointCount] : nullptr;
    const std::string at =
        what + ", run " + std::to_string(attempt + 1) + (kill ? std::string(" killed at ") + kill->name : "");
    const size_t remaining = wanted.size() > reported.size() ? wanted.size() - reported.size() : 0;
    const Runner::Outcome got = soak.Run(kill, remaining);
    ASSERT_EQ(got.note, "") << at;
    if (got.killed) {
      (*kills)[kill->name]++;
    } else {
      ASSERT_EQ(got.exitCode, 0) << at;
    }

    std::set<std::string> seen;
    std::vector<std::string> extra;
    for (const std::string& l : got.lines) {
      if (isRoot(l, tree)) continue;
      const Report r = split(l);
      EXPECT_TRUE(seen.insert(r.entry).second) << at << ": reported twice in one run: " << l;
      EXPECT_EQ(committed.count(r.entry), 0u) << at << ": committed by an earlier run, yet handed out again: " << l;
      const auto w = wanted.find(r.entry);
      if (w == wanted.end() || !sameChange(w->second, r.change, r.entry)) extra.push_back(l);
    }
    EXPECT_TRUE(extra.empty()) << at << ": " << extra.size() << " reports an uninterrupted run does not make"
                               << sample(extra);
    reported.insert(seen.begin(), seen.end());
    // A batch is written before its outcomes are posted, and the reply to a post only says they are queued:
    // at a kill, the last batch may wait for its reply, two more for the commit task, one more be applied.
    const size_t uncommitted = got.killed ? std::min(kUnappliedBatches * kThreshold, got.lines.size()) : 0;
    for (size_t i = 0; i + uncommitted < got.lines.size(); i++) {
      if (!isRoot(got.lines[i], tree)) committed.insert(split(got.lines[i]).entry);
    }
  }
  std::vector<std::string> missing;
  for (const auto& [entry, type] : wanted) {
    if (!reported.count(entry)) missing.push_back("ChangeType: " + type + ", " + entry);
  }
  EXPECT_TRUE(missing.empty()) << what << ": " << missing.size() << " changes never reported" << sample(missing);
}

TEST(KillSoak, EveryChangeIsReportedAndNothingCommittedComesBack) {
  base::TempDir dir("quillon-killsoak");
  const std::string tree = dir.sub("tree");
  stdfs::create_directory(tree);
  Runner control(dir, tree, "control", Runner::Mode::kStandalone);
  Runner standalone(dir, tree, "standalone", Runner::Mode::kStandalone);
  Runner backup(dir, tree, "backup", Runner::Mode::kBackup);

  // The two modes take the kill points in different orders, and their runs go side by side: each has its
  // own state map, and the tree does not change while they run.
  int slots[2] = {0, kPointCount / 2};
  std::map<std::string, int> kills[2];
  for (const Change& change : cycle()) {
    change.apply(tree);
    if (HasFatalFailure()) return;

    const Runner::Outcome want = control.Run(nullptr, 0);
    ASSERT_EQ(want.exitCode, 0) << change.name << ": the uninterrupted run failed " << want.note;
    std::map<std::string, std::string> wanted;  // entry -> change type
    for (const std::string& l : want.lines) {
      if (!isRoot(l, tree)) wanted.insert({split(l).entry, split(l).change});
    }
    ASSERT_EQ(wanted.size() + 1, want.lines.size()) << change.name << ": the uninterrupted run repeats itself";

    std::thread other([&] { soakStep(backup, change.name, tree, wanted, &slots[1], &kills[1]); });
    soakStep(standalone, change.name, tree, wanted, &slots[0], &kills[0]);
    other.join();
  }

  for (int m = 0; m < 2; m++) {
    std::string landed;
    for (const auto& [name, n] : kills[m]) landed += (landed.empty() ? "" : ", ") + name + " " + std::to_string(n);
    std::printf("%s runs killed at: %s\n", m == 0 ? "standalone" : "backup", landed.c_str());
    EXPECT_GE(kills[m].size(), kPointCount - 2u) << "most kill points must be reached: " << landed;
  }

  // The state maps equal the disk.
  for (Runner* soak : {&standalone, &backup}) {
    const Runner::Outcome last = soak->Run(nullptr, 0);
    ASSERT_EQ(last.exitCode, 0) << soak->name() << ": " << last.note;
    EXPECT_EQ(last.lines, std::vector<std::string>{e2e::resultLineOf("Added", tree)}) << soak->name();
  }
}

}  // namespace
}  // namespace quillon::cmd
