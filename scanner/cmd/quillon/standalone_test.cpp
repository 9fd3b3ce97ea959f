/*
 * Runs the standalone driver, startScannerClient, against an in-process HTTP fake of the scan
 * control service, and checks the results file, the writer worker and the progress line on their
 * own. A Script fixes what the fake answers; the fake records the start body, the commits and the
 * order of events, and at each commit it counts the lines already in the results file. The driver
 * tests then compare that record with the returned error, the captured log, the progress text and
 * the file on disk. The fake's handlers run on server threads, so what they record sits behind a
 * mutex and is handed out as copies. The results folder has to exist before a driver run and
 * should hold nothing but the results file, because onlyFile finds the file by being alone there.
 */
#include "scanner/cmd/quillon/standalone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <tuple>

#include "base/tempdir.h"
#include "scanner/cmd/quillon/client_testserver.h"

namespace quillon::cmd {
namespace {

using testing::LoopbackServer;
using testing::replyJSON;
using testing::ScopedCapture;

// Builds an item whose two paths differ: the plain path is what a commit sends back, while the
// "/fset/" one is what a results line prints. Tests rely on this to tell which of the two was
// used.
UploadItem item(const std::string& change, const std::string& path, uint32_t mode, int64_t size,
                int64_t mtime = 1614834367) {
  Stat st;
  st.MTime = mtime;
  // The mask keeps the file type bits of a POSIX mode. 040777 is 0x41FF, which leaves 0x4000, a
  // folder; 0100666 is 0x81B6, which leaves 0x8000, not a folder.
  st.IsDir = (mode & 0xF000) == 0x4000;
  st.Mode = mode;
  st.Size = size;
  st.Ino = 42;
  st.ACLSum = "AQID";
  return UploadItem{path, "/fset/" + path, change, st};
}

// Encodes through writeResponse rather than by hand, so scripted replies follow the format the
// program itself writes. The check is an EXPECT because ASSERT macros cannot be used in a function
// that returns a value.
std::string reply(int64_t rc, const std::string& msg, const std::vector<UploadItem>& items = {}) {
  std::string out;
  EXPECT_TRUE(writeResponse(out, rc, msg, items).ok());
  return out;
}

// A path that cannot be opened gives an empty string, not an error. An empty path from onlyFile
// therefore reads as a file with no lines.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The only regular file in a folder, or an empty path.
std::filesystem::path onlyFile(const std::filesystem::path& dir) {
  std::filesystem::path found;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) {
      found = e.path();
      n++;
    }
  }
  // Two files are as bad as none: a caller that gets an empty path knows the folder did not hold
  // exactly one result.
  return n == 1 ? found : std::filesystem::path();
}

// How the fake scan control service answers. "garbage" means a reply that is not JSON.
struct Script {
  // The defaults throughout this struct describe a scan that starts, finds nothing and ends well,
  // so a test sets only the fields in which its case differs.
  int pingFailures = 0;
  int64_t startRc = 0;
  std::string startMsg = "Success";
  bool startGarbage = false;
  std::vector<std::string> changes;  // GetChanges replies in order; afterwards rc 1
  int64_t commitRc = 0;
  bool commitGarbage = false;
  bool statsGarbage = false;
  int64_t doneRc = 0;
  bool doneGarbage = false;
  std::string usn = R"({"rc":2,"message":"The USN journal is not used by this scan"})";  // the usn reply
};

// Plays the scan control interface for the driver and records what the driver did.
class FakeScanControl {
 public:
  // Handlers are registered before Start, so no request can arrive while the routes are still
  // being set up. They capture this and run on server threads, hence the lock at the top of each
  // one.
  FakeScanControl(Script script, std::filesystem::path resultsDir)
      : script_(std::move(script)), resultsDir_(std::move(resultsDir)) {
    httplib::Server& s = server_.svr();
    s.Get("/scan/standalone/ping", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      // The counter goes up on each ping, failed or not. With pingFailures = 2, the calls that see
      // 0 and 1 get garbage and the third, which sees 2, succeeds.
      if (pings_++ < script_.pingFailures) return garbage(res);
      replyJSON(res, reply(0, "Success"));
    });
    s.Post("/scan/standalone/start", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before the reply is chosen, so a refused or garbled start still shows up in
      // events().
      events_.push_back("start");
      startBody_ = req.body;
      if (script_.startGarbage) return garbage(res);
      replyJSON(res, reply(script_.startRc, script_.startMsg));
    });
    s.Get("/scan/standalone/changes", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      // Once the scripted replies run out, the scan is over: rc 1 is the end-of-scan code, so an
      // empty list ends the driver's polling at the first request.
      if (next_ >= script_.changes.size()) return replyJSON(res, reply(1, "No more changes"));
      const std::string& body = script_.changes[next_++];
      if (body == "garbage") return garbage(res);
      replyJSON(res, body);
    });
    s.Post("/scan/standalone/changes", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back("commit");
      std::vector<InputItem> list;
      // A body that cannot be decoded fails the test but does not stop the handler, so the driver
      // still gets an answer instead of hanging.
      EXPECT_TRUE(readRequest(req.body, list).ok());
      commits_.push_back(list);
      // What a crash right after this commit would leave in the results file.
      const std::string text = readFile(onlyFile(resultsDir_));
      // Counted before the reply goes out. Each item is one line, so the number shows whether the
      // batch was on file before its commit was answered.
      linesAtCommit_.push_back(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
      if (script_.commitGarbage) return garbage(res);
      replyJSON(res, reply(script_.commitRc, script_.commitRc == 0 ? "Success" : "refused"));
    });
    s.Get("/scan/standalone/stats", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back("stats");
      if (script_.statsGarbage) return garbage(res);
      replyJSON(res, R"({"rc":0,"message":"Success","result":{"FilesScanned":3}})");
    });
    s.Get("/scan/standalone/usn", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back("usn");
      replyJSON(res, script_.usn);
    });
    s.Post("/scan/standalone/done", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back("done");
      if (script_.doneGarbage) return garbage(res);
      replyJSON(res, reply(script_.doneRc, script_.doneRc == 0 ? "Success" : "walk aborted"));
    });
    server_.Start();
  }
  // Stops serving before any member is destroyed, since the handlers use script_, events_ and the
  // other fields through this.
  ~FakeScanControl() { server_.Stop(); }

  int64_t port() const { return server_.port(); }
  // Returns a copy made under the lock, so the caller can examine it without holding mu_ while
  // handlers may still be appending. The accessors below do the same.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<std::vector<InputItem>> commits() {
    std::lock_guard<std::mutex> lk(mu_);
    return commits_;
  }
  std::vector<size_t> linesAtCommit() {
    std::lock_guard<std::mutex> lk(mu_);
    return linesAtCommit_;
  }
  std::string startBody() {
    std::lock_guard<std::mutex> lk(mu_);
    return startBody_;
  }

 private:
  // Wrong in two ways at once: the status is an error and the body is not JSON. The tests use it
  // for a service that is reachable but gives no usable answer.
  static void garbage(httplib::Response& res) {
    res.status = 503;
    res.set_content("service unavailable", "text/plain");
  }

  std::mutex mu_;
  Script script_;                                // guarded by mu_
  std::filesystem::path resultsDir_;             // guarded by mu_
  int pings_ = 0;                                // guarded by mu_
  size_t next_ = 0;                              // guarded by mu_
  std::vector<std::string> events_;              // guarded by mu_
  std::vector<std::vector<InputItem>> commits_;  // guarded by mu_
  std::vector<size_t> linesAtCommit_;            // guarded by mu_
  std::string startBody_;                        // guarded by mu_
  LoopbackServer server_;                        // last: stops before the fields its handlers use go
};

// ResultsFile is only a prefix; the driver appends the start time to it. It points into a
// subfolder of its own, so that scan.log and state.db beside it do not disturb onlyFile. The
// subfolder is not created here: the caller has to do that before the run.
WalkOptions config(const base::TempDir& dir) {
  WalkOptions o;
  o.RootPaths = {"/", "/home/user"};
  o.FSetDir = "/fset";
  o.ScanWorkerCount = 3;
  o.ResultsThreshold = 3;
  o.ResultsFile = dir.sub("results/res");
  o.LogFile = dir.sub("scan.log");
  o.SmartScan = true;
  o.ForceScan = true;
  o.SSAgeThreshold = 7;
  o.SkipACL = true;
  o.Filters = FilterOptions{{"/fset/tmp"}, "*.bak;*.tmp", "*.txt"};
  o.DBFilePath = dir.sub("state.db");
  o.SqliteNConns = 4;
  o.MaxGoCPUs = 2;
  o.EnforceScanWorkerCount = true;
  return o;
}

struct ProgressRecorder {
  std::mutex mu;
  std::vector<std::string> writes;  // guarded by mu
};

// Keeps a driver run short and inside the test process: pings repeat after 1 ms, and a request to
// exit becomes a test failure instead of ending the whole test binary.
StandaloneSettings quickSettings(ProgressRecorder* progress = nullptr) {
  StandaloneSettings s;
  s.ReadyPingInterval = std::chrono::milliseconds(1);
  s.Exit = [](int code) { ADD_FAILURE() << "the driver ended the process with " << code; };
  s.Progress = {};
  if (progress != nullptr) {
    // Captures the bare pointer, so the recorder must outlive the driver run. The text is copied
    // into a string because a string_view does not keep its characters alive.
    s.Progress = [progress](std::string_view text) {
      std::lock_guard<std::mutex> lk(progress->mu);
      progress->writes.emplace_back(text);
    };
  }
  return s;
}

// One driver run against a fake scan control service playing script, in a fresh folder.
struct DriverRun {
  // Declared first and so destroyed last: the folder outlives the server, whose commit handler
  // reads from it.
  base::TempDir dir;
  ScopedCapture log;
  ProgressRecorder progress;
  std::unique_ptr<FakeScanControl> server;
  base::Error err;

  // The whole scan happens inside the constructor. The folder comes first because the driver fails
  // without it, then the fake, whose port the driver needs; once the object exists, err, the log
  // and the server's records are final.
  explicit DriverRun(const Script& script) {
    std::filesystem::create_directory(dir.path() / "results");
    server = std::make_unique<FakeScanControl>(script, dir.path() / "results");
    err = startScannerClient(config(dir), nullptr, "standalone", server->port(), quickSettings(&progress));
  }
  std::string lastProgress() {
    std::lock_guard<std::mutex> lk(progress.mu);
    return progress.writes.empty() ? "" : progress.writes.back();
  }
};

TEST(StandaloneDriverTest, ScanWritesEveryBatchBeforeCommittingItAndSendsDoneLast) {
  base::TempDir dir;
  std::filesystem::create_directory(dir.path() / "results");
  // The mix covers each way an item is counted: a deletion, a folder, a changed file, a file moved
  // in and a link. Only the last three add to the byte total.
  const std::vector<UploadItem> batch1 = {item("Deleted", "old\\gone.txt", 0100666, 100),
                                          item("Added", "new", 040777, 4096), item("Modified", "a&b.txt", 0100666, 50)};
  const std::vector<UploadItem> batch2 = {item("CrossRename", "dir2\\moved", 0100644, 7, 1700000000),
                                          item("Added", "link", 0120777, 5)};
  Script script;
  script.pingFailures = 2;
  // Code 3 means ask again, code 0 carries a batch and code 1 ends the scan. The final reply
  // carries an item as well, which must reach neither the file nor a commit.
  script.changes = {reply(3, "Changes not ready"), reply(3, "Changes not ready"),
                    reply(0, "Success", batch1),   reply(3, "Changes not ready"),
                    reply(0, "Success", batch2),   reply(1, "No more changes", {item("Added", "ignored", 0100666, 1)})};
  ScopedCapture log;
  FakeScanControl server(script, dir.path() / "results");
  ProgressRecorder progress;
  const WalkOptions opts = config(dir);

  base::Error err = startScannerClient(opts, nullptr, "standalone", server.port(), quickSettings(&progress));
  ASSERT_TRUE(err.ok()) << err.message();

  const std::filesystem::path results = onlyFile(dir.path() / "results");
  ASSERT_FALSE(results.empty());
  // The prefix "res" followed by year, month, day, hour, minute and second. The match is on the
  // whole name, so a numbered suffix would fail it.
  EXPECT_TRUE(std::regex_match(results.filename().string(), std::regex(R"(res_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d)")))
      << results;
  // Modes are printed in decimal: 0100666 is 33206, 040777 is 16895 and 0120777 is 41471. Paths
  // appear exactly as given, with the backslash and the ampersand not escaped.
  EXPECT_EQ(readFile(results),
            "ChangeType: Deleted, ItemType: F, Mode: 33206, MTime: 1614834367, Size: 100, Path: /fset/old\\gone.txt\n"
            "ChangeType: Added, ItemType: D, Mode: 16895, MTime: 1614834367, Size: 4096, Path: /fset/new\n"
            "ChangeType: Modified, ItemType: F, Mode: 33206, MTime: 1614834367, Size: 50, Path: /fset/a&b.txt\n"
            "ChangeType: CrossRename, ItemType: F, Mode: 33188, MTime: 1700000000, Size: 7, Path: /fset/dir2\\moved\n"
            "ChangeType: Added, ItemType: L, Mode: 41471, MTime: 1614834367, Size: 5, Path: /fset/link\n");

  // Decoding the recorded body and comparing it with standaloneScanOptions(opts) checks the whole
  // request; the fields after it are spelled out so that an error shared by both sides is still
  // seen.
  ScanOptions sent;
  ASSERT_TRUE(readRequest(server.startBody(), sent).ok());
  EXPECT_EQ(sent, standaloneScanOptions(opts));
  EXPECT_EQ(sent.Filters.ExcludeExt, "*.bak;*.tmp");
  EXPECT_EQ(sent.SqliteNConn, 4);
  EXPECT_EQ(sent.WalkType, 0);

  const std::vector<std::vector<InputItem>> commits = server.commits();
  ASSERT_EQ(commits.size(), 2u);
  // A deletion is sent without a Stat, a CrossRename becomes CrossUpdate, and added or modified
  // items become Update. Paths are the plain ones, without the "/fset/" prefix the results file
  // shows.
  const std::vector<std::vector<InputItem>> want = {
      {{"old\\gone.txt", "Delete", std::nullopt},
       {"new", "Update", batch1[1].Stat},
       {"a&b.txt", "Update", batch1[2].Stat}},
      {{"dir2\\moved", "CrossUpdate", batch2[0].Stat}, {"link", "Update", batch2[1].Stat}}};
  EXPECT_EQ(commits, want);
  // The counts are cumulative: 3 lines at the first commit, then 3 + 2 = 5 at the second. A commit
  // sent ahead of its write would give a smaller number.
  EXPECT_EQ(server.linesAtCommit(), (std::vector<size_t>{3, 5}));
  // Pings and requests for changes are not recorded as events, so their varying number does not
  // matter here. Stats must come before done, which closes the scan.
  EXPECT_EQ(server.events(), (std::vector<std::string>{"start", "commit", "commit", "stats", "done"}));

  EXPECT_EQ(log->Count(R"(info quillon="Starting results writer worker")"), 1u);
  EXPECT_EQ(log->Count(R"(info quillon="REST Server is not yet up..." error=)"), 2u);
  EXPECT_EQ(log->Count(R"(info quillon="REST Server is up successfully")"), 1u);
  // Of the first batch only the 50-byte modified file adds to the size: the deleted 100 bytes and
  // the folder's 4096 do not. The second batch brings it to 50 + 7 + 5 = 62.
  EXPECT_EQ(log->Count("info TotalFiles=3 TotalSize=50 BatchTime="), 1u);
  EXPECT_EQ(log->Count("info TotalFiles=5 TotalSize=62 BatchTime="), 1u);
  EXPECT_EQ(log->Count(R"(error quillon="End of scan received")"), 1u);
  EXPECT_EQ(log->Count(R"(info quillon="Final Scan Results" TotalScanFiles=5 TotalScanSize=62 TotalScanTime=)"), 1u);
  const std::vector<std::string> lines = log->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error ", 0) == 0; }),
            1)
      << "only the end-of-scan record is at error level";

  std::lock_guard<std::mutex> lk(progress.mu);
  ASSERT_FALSE(progress.writes.empty());
  // rfind with position 0 can match only at the very start, so this asks for a leading carriage
  // return, which is what redraws the line in place.
  for (const std::string& w : progress.writes) EXPECT_EQ(w.rfind('\r', 0), 0u) << w;
  const std::string& last = progress.writes.back();
  EXPECT_NE(last.find("scan finished: 5 items, 62 B in "), std::string::npos) << last;
  EXPECT_NE(last.find(results.string()), std::string::npos) << last;
  EXPECT_EQ(last.back(), '\n');
}

TEST(StandaloneDriverTest, FailuresEndTheDriverAndDoneIsOwedOnlyAfterAStart) {
  const std::vector<UploadItem> batch = {item("Added", "a", 0100666, 1), item("Added", "b", 0100666, 2)};
  const std::string ok = reply(0, "Success", batch);
  struct Case {
    const char* name;
    Script script;
    // An empty string means that the driver must fail but the wording is not compared, as for
    // replies that could not be understood.
    const char* wantErr;  // nullptr: success
    const char* wantLog;
    // How many done requests are expected: 0 when the start failed, 1 once it was accepted,
    // however the scan went on from there.
    size_t wantDone;
    size_t wantLines;
    // Commit requests received, not accepted: the fake records a commit before it refuses it.
    size_t wantCommits;
  };
  // Applies a change to a default Script and returns it, so each row states only how it departs
  // from a scan that succeeds.
  auto with = [](auto change) {
    Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"start refused", with([](Script& s) { s.startRc = 2, s.startMsg = "nope"; }),
       "Non zero return code received in StartScan",
       R"(error quillon="Non zero return code received in StartScan" RC=2 Message=nope)", 0, 0, 0},
      {"start not answered", with([](Script& s) { s.startGarbage = true; }), "",
       R"(error quillon="Error in starting scan" error=)", 0, 0, 0},
      {"journal unusable: a warning, the scan goes on", with([&](Script& s) {
         // Code 4 in reply to a start only lowers the scan to a folder walk. The same code in
         // reply to a request for changes is fatal, as the "change code 4" row shows.
         s.startRc = 4, s.startMsg = "USN02: journal not active";
         s.changes = {ok};
       }),
       nullptr,
       R"(warn quillon="USN journal not usable, scanning as a folder walk" RC=4 Message="USN02: journal not active")",
       1, 2, 1},
      {"change refused after a batch", with([&](Script& s) {
         // The first batch is written and committed before the failure arrives, so its 2 lines and
         // its commit remain.
         s.changes = {ok, reply(2, "walk failed")};
       }),
       "Non zero return code received in GetChanges",
       R"(error quillon="Non zero return code received in GetChanges" RC=2 Message="walk failed")", 1, 2, 1},
      {"change code 4", with([&](Script& s) { s.changes = {reply(4, "odd")}; }),
       "Non zero return code received in GetChanges", "RC=4 Message=odd", 1, 0, 0},
      {"change not answered", with([&](Script& s) {
         s.changes = {ok, "garbage"};
       }),
       "", R"(error quillon="Error in getting changes" error=)", 1, 2, 1},
      {"commit refused: the batch is in the file all the same", with([&](Script& s) {
         // The batch is written before it is committed, so a refusal leaves its 2 lines in the
         // file. The next run may then list the same items again.
         s.changes = {ok};
         s.commitRc = 2;
       }),
       "Non zero return code received in CommitChanges",
       R"(error quillon="Non zero return code received in CommitChanges" RC=2 Message=refused)", 1, 2, 1},
      {"commit not answered", with([&](Script& s) {
         s.changes = {ok};
         s.commitGarbage = true;
       }),
       "", R"(error quillon="Error in commiting changes" error=)", 1, 2, 1},
      {"stats not answered", with([&](Script& s) { s.statsGarbage = true; }), "",
       R"(error quillon="Error in getting stats" error=)", 1, 0, 0},
      {"done refused: the walk failed", with([&](Script& s) { s.doneRc = 2; }), "walk aborted",
       R"(error quillon="Non zero return code received in Done" RC=2 Message="walk aborted")", 1, 0, 0},
      {"done not answered: not known to be complete", with([&](Script& s) { s.doneGarbage = true; }), "",
       R"(error quillon="Error in doing done" error=)", 1, 0, 0},
      {"nothing found", with([&](Script& s) {
         // After the two scripted "not ready" replies the fake answers rc 1 by itself, so the scan
         // ends well with all totals at 0.
         s.changes = {reply(3, "Changes not ready"), reply(3, "Changes not ready")};
       }),
       nullptr, R"(quillon="Final Scan Results" TotalScanFiles=0 TotalScanSize=0 TotalScanTime=)", 1, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DriverRun run(tc.script);
    const base::Error& err = run.err;
    ScopedCapture& log = run.log;
    FakeScanControl& server = *run.server;
    if (tc.wantErr == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      ASSERT_FALSE(err.ok());
      if (*tc.wantErr != '\0') {
        EXPECT_EQ(err.message(), tc.wantErr);
      }
    }
    EXPECT_EQ(log->Count(tc.wantLog), 1u);
    const std::vector<std::string> events = server.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "done"), static_cast<long>(tc.wantDone));
    if (tc.wantDone == 1) {
      // Done ends the scan for the service, so nothing recorded may follow it, even when an
      // earlier step failed.
      EXPECT_EQ(events.back(), "done");
    }
    const std::filesystem::path results = onlyFile(run.dir.path() / "results");
    // The results file is there even when the start was refused, because the driver creates it
    // before it talks to the service.
    ASSERT_FALSE(results.empty());
    const std::string text = readFile(results);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), tc.wantLines);
    EXPECT_EQ(server.commits().size(), tc.wantCommits);
    // Every batch in the table has 2 items and is the first of its run, so a commit must find 2
    // lines. Runs without a commit skip the loop.
    for (size_t n : server.linesAtCommit()) EXPECT_EQ(n, 2u);
  }
}

TEST(StandaloneDriverTest, ARunIsCompleteOnlyWhenDoneSaysSo) {
  // A walk that the done reply reports as failed, or a done reply that never came, is not a complete scan: the
  // driver fails (the process exits 1) and the terminal says why; what was handed out stays committed.
  struct Case {
    const char* name;
    Script script;
    const char* want;
  } cases[] = {
      {"walk aborted", [] {
         Script s;
         s.doneRc = 2;
         return s;
       }(),
       "quillon: scan ended with an error after 0 items, 0 B in "},
      {"done not answered", [] {
         Script s;
         s.doneGarbage = true;
         return s;
       }(),
       "quillon: scan ended with an error after 0 items, 0 B in "},
      {"done succeeded", Script{}, "quillon: scan finished: 0 items, 0 B in "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DriverRun run(tc.script);
    // Success is worked out from the script: done has to be both answered and answered with 0.
    EXPECT_EQ(run.err.ok(), tc.script.doneRc == 0 && !tc.script.doneGarbage) << run.err.message();
    const std::string last = run.lastProgress();
    EXPECT_NE(last.find(tc.want), std::string::npos) << last;
    // Only the refused case carries a message from the service. The summary must pass it on and
    // still name the results file, which stays useful after a failed scan.
    if (tc.script.doneRc == 2) {
      const std::string results = onlyFile(run.dir.path() / "results").string();
      EXPECT_NE(last.find(": walk aborted; results in " + results), std::string::npos) << last;
    }
  }
}

// With use_usn, a run asks for a journal walk without a position of its own: the service continues from the
// position the state map recorded. A position file an earlier version kept beside the state map is removed
// unused, whatever it holds: it may belong to a state map that was replaced since.
TEST(StandaloneDriverTest, JournalWalkContinuesFromTheStateMapsPosition) {
  base::TempDir dir;
  std::filesystem::create_directory(dir.path() / "results");
  WalkOptions opts = config(dir);
  opts.UseUSN = true;
  opts.DBFilePath = dir.sub("state.db");
  const std::string old = JournalPositionFile(opts.DBFilePath);
  EXPECT_EQ(old, dir.sub("state.db-usn"));
  // One valid and one unreadable position file. Both must have the same effect, which shows that
  // the content plays no part.
  for (const char* content : {R"({"rc":0,"message":"Success","journal_id":77,"last_usn":4096})", "{not json"}) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the driver starts.
    std::ofstream(old, std::ios::binary | std::ios::trunc) << content;
    ScopedCapture log;
    auto server = std::make_unique<FakeScanControl>(Script{}, dir.path() / "results");
    base::Error err = startScannerClient(opts, nullptr, "standalone", server->port(), quickSettings());
    EXPECT_TRUE(err.ok()) << err.message();
    auto start = nlohmann::json::parse(server->startBody());
    EXPECT_EQ(start["walk_type"], 1);
    // Zeros for the journal and the position mean that the request brings none of its own. The 77
    // and 4096 from the old file must not appear here.
    EXPECT_EQ(start["usn_params"], nlohmann::json::parse(R"({"is_refs":false,"journal_id":0,"last_usn":0})"));
    EXPECT_FALSE(std::filesystem::exists(old)) << content;
  }
}

TEST(StandaloneDriverTest, UncreatableResultsFileFailsBeforeAnyRequest) {
  base::TempDir dir;
  ScopedCapture log;
  FakeScanControl server(Script{}, dir.path());
  WalkOptions opts = config(dir);
  // Creating a file does not create its parent folder, so the open fails with a not-found error.
  opts.ResultsFile = dir.sub("missing/res");
  base::Error err = startScannerClient(opts, nullptr, "standalone", server.port(), quickSettings());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.IsNotFound()) << err.message();
  EXPECT_TRUE(server.events().empty());
  // The fake does not record pings as events. The empty log covers them, since a driver that
  // reaches the service logs that it is up.
  EXPECT_TRUE(log->Lines().empty());
}

TEST(ResultsFileTest, LinesAndCommitList) {
  // Only the type bits count: 16895 is a folder and 41398 a link. Everything else is F, including
  // a mode of 0, a FIFO (0010644) and a socket (0140777).
  const std::pair<uint32_t, std::string_view> types[] = {{16895, "D"}, {41398, "L"},   {33206, "F"},
                                                         {0, "F"},     {0010644, "F"}, {0140777, "F"}};
  for (const auto& [mode, want] : types) EXPECT_EQ(itemType(mode), want) << mode;

  // An item without a Stat still gets a complete line, with zeros for mode, time and size and type
  // F.
  UploadItem noStat{"x", "/fset/x", "Added", std::nullopt};
  EXPECT_EQ(resultLine(noStat), "ChangeType: Added, ItemType: F, Mode: 0, MTime: 0, Size: 0, Path: /fset/x\n");
  // The size is past the 32-bit range and the time lies before 1970; both must be printed
  // unchanged.
  EXPECT_EQ(resultLine(item("Unknown", "big", 0100600, 5'000'000'000, -1)),
            "ChangeType: Unknown, ItemType: F, Mode: 33152, MTime: -1, Size: 5000000000, Path: /fset/big\n");

  // A deleted 100-byte file, an added folder and a modified 50-byte file count 3 items and 50 bytes.
  const BatchCounts c = processItems({item("Deleted", "d", 0100666, 100), item("Added", "f", 040777, 4096),
                                      item("Modified", "m", 0100666, 50), noStat});
  // The item without a Stat is the fourth: it counts as an item, adds no bytes and is still
  // committed as an Update.
  EXPECT_EQ(c.items, 4);
  EXPECT_EQ(c.bytes, 50);
  ASSERT_EQ(c.commitList.size(), 4u);
  EXPECT_EQ(c.commitList[0].OpType, "Delete");
  EXPECT_FALSE(c.commitList[0].Stat.has_value());
  EXPECT_EQ(c.commitList[1].OpType, "Update");
  EXPECT_EQ(c.commitList[1].Stat->Mode, 040777u);
  EXPECT_EQ(c.commitList[2].OpType, "Update");
  EXPECT_EQ(c.commitList[3].OpType, "Update");
}

TEST(ResultsFileTest, NameFromLocalStartTime) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 2024 is stored as 124 and a month of 2 prints
  // as 03. Single digits are padded to two.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  EXPECT_EQ(resultsFileName("C:\\out\\res", t), "C:\\out\\res_2024_03_05_14_07_09");
  t = std::tm{};
  t.tm_year = 1999 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(resultsFileName("/var/res", t), "/var/res_1999_12_31_23_59_59");
}

TEST(ResultsFileTest, ARunInTheSameSecondGetsANameOfItsOwn) {
  base::TempDir dir;
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mday = 1;
  const std::string first = resultsFileName(dir.sub("res"), t);
  // A run killed in that second left its lines behind: they are never truncated or overwritten.
  { std::ofstream(first) << "left over from a run in the same second\n"; }
  // Creating the bare name again must report that it exists, which is the condition
  // CreateRunResultsFile gets past by trying another name.
  EXPECT_EQ(CreateResultsFile(first).error().kind(), base::ErrorKind::kExists);
  std::string second, third;
  // All three calls use the same prefix and time. The plain name is taken, so the second file gets
  // "-2"; that one now exists as well, so the third gets "-3".
  base::Result<std::unique_ptr<ResultsFile>> f2 = CreateRunResultsFile(dir.sub("res"), t, &second);
  base::Result<std::unique_ptr<ResultsFile>> f3 = CreateRunResultsFile(dir.sub("res"), t, &third);
  ASSERT_TRUE(f2.ok() && f3.ok());
  EXPECT_EQ(second, first + "-2");
  EXPECT_EQ(third, first + "-3");
  EXPECT_EQ(readFile(first), "left over from a run in the same second\n");
}

TEST(ResultsFileTest, WriteResultsAppendsOneBatchAtATime) {
  base::TempDir dir;
  const std::string path = dir.sub("res");
  base::Result<std::unique_ptr<ResultsFile>> f = CreateResultsFile(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(readFile(path), "");
  // An empty batch is a success and leaves the file as it was, so the final comparison sees only
  // the three item lines.
  ASSERT_TRUE(writeResults(**f, {}).ok());
  ASSERT_TRUE(writeResults(**f, {item("Added", "a", 0100666, 1), item("Added", "b", 0100666, 2)}).ok());
  ASSERT_TRUE(writeResults(**f, {item("Deleted", "c", 0100666, 3)}).ok());
  EXPECT_EQ(readFile(path), resultLine(item("Added", "a", 0100666, 1)) + resultLine(item("Added", "b", 0100666, 2)) +
                                resultLine(item("Deleted", "c", 0100666, 3)));
}

// A file whose single write takes less than it was given: the fault cannot be caused on a local disk.
class ShortFile final : public ResultsFile {
 public:
  // Reports success with one byte missing. There is no error to pass on, so writeResults can
  // notice the loss only by comparing the count with the length.
  base::Result<size_t> Write(std::string_view data) override { return data.size() - 1; }
  base::Error Sync() override { return {}; }
};

// /dev/full fails every write with "no space left on device". A results file is only ever created new, so
// the device is written through a file of the test's own.
class DevFull final : public ResultsFile {
 public:
  // Opened without O_CREAT, so a system that lacks the device does not get an ordinary file in its
  // place. In that case fd_ is -1 and the destructor has nothing to close.
  DevFull() : fd_(::open("/dev/full", O_WRONLY | O_CLOEXEC)) {}
  ~DevFull() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Write(std::string_view data) override {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return base::FromErrno(errno, "write /dev/full");
    return static_cast<size_t>(n);
  }
  base::Error Sync() override { return {}; }

 private:
  int fd_;
};

std::unique_ptr<ResultsFile> fullDisk() { return std::make_unique<DevFull>(); }

TEST(ResultsFileTest, WriteFailures) {
  ShortFile shortFile;
  // The count is one short, and writeResults reports that as a failure rather than writing the
  // remainder.
  base::Error err = writeResults(shortFile, {item("Added", "a", 0100666, 1)});
  EXPECT_EQ(err.message(), "Failed to write complete string to file");

  std::unique_ptr<ResultsFile> full = fullDisk();
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(writeResults(*full, {item("Added", "a", 0100666, 1)}).ok());
  EXPECT_TRUE(writeResults(*full, {}).ok()) << "an empty batch writes nothing";
}

TEST(ResultsFileTest, WriterThatCannotWriteEndsTheProcess) {
  ScopedCapture log;
  std::unique_ptr<ResultsFile> full = fullDisk();
  ASSERT_NE(full, nullptr);
  base::BoundedQueue<std::vector<UploadItem>> input(resultsQueueCapacity);
  writtenQueue written(resultsQueueCapacity);
  std::vector<int> exits;
  // Queued beforehand because the worker runs on this same thread. It returns after the failed
  // write, so the test needs no second thread.
  ASSERT_TRUE(input.Push({item("Added", "a", 0100666, 1)}));
  // The exit callback only notes its code and returns, unlike a real process exit. The worker
  // therefore has to stop by itself afterwards, which the checks on the queues below confirm.
  resultsWriterWorker(*full, input, written, [&](int code) { exits.push_back(code); });
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(log->Count(R"(error quillon="Error in writing to Results File" error=)"), 1u);
  // The failure is also reported through the written queue, so whoever waits for the outcome of
  // this batch is not left blocked.
  std::optional<base::Error> outcome = written.Pop();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->ok());
  EXPECT_FALSE(input.Push({})) << "a stopped writer takes no more batches";
  // The queue held that single outcome and is closed, so Pop returns empty at once instead of
  // waiting.
  EXPECT_FALSE(written.Pop().has_value());
}

TEST(ProgressLineTest, RedrawsInPlaceAndEndsWithASummary) {
  std::vector<std::string> out;
  ProgressLine p([&](std::string_view s) { out.emplace_back(s); });
  using std::chrono::milliseconds;
  // The first update is drawn at once. The one at 50 ms is dropped, and the two that come 61 s and
  // 62 s in are drawn, so three redraws are expected.
  p.Update(10, 2048, milliseconds(0));
  p.Update(20, 4096, milliseconds(50));  // too soon after the last redraw
  p.Update(1000, 5 << 20, milliseconds(61'000));
  p.Update(1001, 5 << 20, milliseconds(62'000));
  // The summary is shorter than the line it replaces, so it is padded with spaces to the old
  // length. The last redraw has 34 characters and "done" has 4, which leaves 30 spaces; without
  // them the old text would stay visible.
  p.Finish("done");
  const std::vector<std::string> want = {
      "\rquillon: 10 items, 2.0 KiB, 0s",
      "\rquillon: 1000 items, 5.0 MiB, 1m1s",
      "\rquillon: 1001 items, 5.0 MiB, 1m2s",
      "\rdone" + std::string(std::string("quillon: 1001 items, 5.0 MiB, 1m2s").size() - 4, ' ') + "\n",
  };
  EXPECT_EQ(out, want);

  ProgressLine silent({});
  silent.Update(1, 1, milliseconds(0));
  silent.Finish("nothing to see");  // must not call an empty sink

  // Units change at powers of 1024: 1023 stays in bytes, while 1536 / 1024 gives 1.5 KiB. The
  // int64_t is needed because a shift by 40 does not fit a 32-bit int.
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {int64_t{3} << 40, "3.0 TiB"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(humanBytes(n), want);
}

}  // namespace
}  // namespace quillon::cmd
