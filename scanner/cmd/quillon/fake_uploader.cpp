// quillon_fake_uploader: a small stand-in for the backup client's uploader, for end-to-end runs of backup mode
// against the real quillon program (natively, or quillon.exe under Wine).
//
//   quillon_fake_uploader --scanid ID --fset-dir DIR --root PATH [--root PATH...] --db FILE --log FILE --out FILE
//       [--threshold N] [--workers N] [--bufsize N] [--vanish-after-register]
//       [--remove-after-batch N PATH | --copy-over-after-batch N FROM FILE] -- <command to start quillon...>
//
// It serves POST /upload/{scanid}/register and GET /upload/{scanid}/ping on 127.0.0.1 at a port the system
// chooses, starts "<command...> --backup ID <its port> <log> <bufsize>", and waits for the registration. Then it
// plays the uploader against quillon's scan control port: a full folder walk without filters over the roots,
// every batch fetched, one line per item written to the out file (created anew; the line format of the
// standalone results file), every item posted back as uploaded, done; then it waits for quillon to exit,
// prints one summary line on standard output and exits with quillon's exit code. The paths are handed to quillon
// verbatim, as quillon sees them (Windows paths under Wine).
//
// Defaults: --threshold 100 items per batch, --workers 2, --bufsize 1024000; the state map gets 2 connections.
//
// With --vanish-after-register it stops its server right after answering the registration and only waits for
// quillon to exit: quillon's watchdog must end it with exit code 1.
//
// With --remove-after-batch it removes PATH with everything in it once it has fetched and written the Nth
// batch, before it commits that batch: the file-set folder or the state map's folder going while the scan
// runs. PATH goes from its place at once, as a snapshot that is deleted does (it is moved aside, then
// removed); what a removal one entry at a time takes away first is a deletion like any other. --copy-over-after-batch instead writes the bytes of FROM over FILE in place (the same file, as cp
// does): the state map overwritten by another program.
//
// The summary line (key=value words, one per change-type word seen):
//   quillon_fake_uploader: items=N Added=N Modified=N ... batches=N pings=N done_rc=N alive_after_done=yes|no
//       exit_after_done_ms=N exit_code=N
//   quillon_fake_uploader: vanished after registration; pings=N ran_ms=N exit_code=N
//   quillon_fake_uploader: gave up; quillon exit_code=N     (the reason goes to standard error)
//
// Exit codes: quillon's exit code; 2 for a usage error; 3 when the stand-in gives up (quillon did not register
// within 60 s, a request failed or was refused, or quillon did not exit within 120 s; it is killed then).
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "pkg/testutil/process.h"
#include "scanner/cmd/quillon/client.h"
#include "scanner/cmd/quillon/client_testserver.h"
#include "scanner/cmd/quillon/standalone.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRegisterLimit = std::chrono::seconds(60);
constexpr auto kExitLimit = std::chrono::seconds(120);
constexpr int kExitUsage = 2;
constexpr int kExitGaveUp = 3;
constexpr const char* kProg = "quillon_fake_uploader";

struct Args {
  std::string scanID;
  std::string fsetDir;
  std::vector<std::string> roots;
  std::string db;
  std::string log;
  std::string out;
  int64_t threshold = 100;
  int64_t workers = 2;
  int64_t bufsize = 1024000;
  bool vanish = false;
  int64_t actAfterBatch = 0;  // 0: nothing happens to the scan's ground
  std::string actOn;
  std::string copyFrom;       // not empty: actOn is written over with its bytes instead of removed
  std::vector<std::string> command;
};

constexpr const char* kUsage =
    "usage: quillon_fake_uploader --scanid ID --fset-dir DIR --root PATH [--root PATH...] --db FILE --log FILE\n"
    "           --out FILE [--threshold N] [--workers N] [--bufsize N] [--vanish-after-register]\n"
    "           [--remove-after-batch N PATH | --copy-over-after-batch N FROM FILE] -- <command to start quillon...>\n";

// Parses the command line; an empty optional after printing the reason.
std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  auto fail = [](const std::string& why) -> std::optional<Args> {
    std::fprintf(stderr, "%s: %s\n%s", kProg, why.c_str(), kUsage);
    return std::nullopt;
  };
  int i = 1;
  for (; i < argc; i++) {
    const std::string_view opt = argv[i];
    if (opt == "--") {
      i++;
      break;
    }
    if (opt == "--vanish-after-register") {
      a.vanish = true;
      continue;
    }
    if (i + 1 >= argc) return fail("missing value of " + std::string(opt));
    const std::string value = argv[++i];
    auto number = [&](int64_t* out) {
      const std::optional<int64_t> n = base::ParseInt64(value);
      if (!n || *n < 1) return false;
      *out = *n;
      return true;
    };
    if (opt == "--remove-after-batch" || opt == "--copy-over-after-batch") {
      if (!number(&a.actAfterBatch)) return fail(std::string(opt) + " wants a positive number, not \"" + value + "\"");
      const int paths = opt == "--remove-after-batch" ? 1 : 2;
      if (i + paths >= argc) return fail("missing path of " + std::string(opt));
      if (paths == 2) a.copyFrom = argv[++i];
      a.actOn = argv[++i];
    } else if (opt == "--scanid") {
      a.scanID = value;
    } else if (opt == "--fset-dir") {
      a.fsetDir = value;
    } else if (opt == "--root") {
      a.roots.push_back(value);
    } else if (opt == "--db") {
      a.db = value;
    } else if (opt == "--log") {
      a.log = value;
    } else if (opt == "--out") {
      a.out = value;
    } else if (opt == "--threshold" || opt == "--workers" || opt == "--bufsize") {
      int64_t* dst = opt == "--threshold" ? &a.threshold : opt == "--workers" ? &a.workers : &a.bufsize;
      if (!number(dst)) return fail(std::string(opt) + " wants a positive number, not \"" + value + "\"");
    } else {
      return fail("unknown option " + std::string(opt));
    }
  }
  for (; i < argc; i++) a.command.emplace_back(argv[i]);
  if (a.scanID.empty() || a.fsetDir.empty() || a.roots.empty() || a.db.empty() || a.log.empty() || a.out.empty()) {
    return fail("--scanid, --fset-dir, --root, --db, --log and --out are required");
  }
  if (a.command.empty()) return fail("no command after --");
  return a;
}

// What the uploader routes have seen; shared between the server's threads and the main thread.
class uploaderState {
 public:
  void Registered(int64_t port) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!port_) port_ = port;
    cv_.notify_all();
  }
  void Pinged() {
    std::lock_guard<std::mutex> lk(mu_);
    pings_++;
  }
  // The registered port, once there is one before the time is up.
  std::optional<int64_t> WaitRegistered(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [this] { return port_.has_value(); });
    return port_;
  }
  int64_t Pings() const {
    std::lock_guard<std::mutex> lk(mu_);
    return pings_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;   // guarded by mu_: port_ was set
  std::optional<int64_t> port_;  // guarded by mu_
  int64_t pings_ = 0;            // guarded by mu_
};

void reply(httplib::Response& res, int64_t rc, std::string_view message) {
  std::string body;
  writeResponse(body, rc, message).IgnoreError();  // a reply without result list always encodes
  testing::replyJSON(res, body);
}

// The two uploader routes. The registration is taken once its reply has gone out (the server's logger runs
// after a reply is written), so stopping the server at once cannot cut the reply off.
void serveUploader(httplib::Server& svr, const std::string& scanID, uploaderState& state) {
  svr.Post(R"(/upload/([^/]+)/register)", [&scanID](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != scanID) return reply(res, ReplyCode::Error, "ScanID Invalid");
    RegisterInput in;
    if (base::Error err = readRequest(req.body, in); !err.ok()) {
      return reply(res, ReplyCode::Error, "Error decoding register input: " + err.message());
    }
    reply(res, ReplyCode::Success, ReplyMessage::Success);
  });
  svr.Get(R"(/upload/([^/]+)/ping)", [&scanID, &state](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != scanID) return reply(res, ReplyCode::Error, "ScanID Invalid");
    state.Pinged();
    reply(res, ReplyCode::Success, ReplyMessage::Success);
  });
  svr.set_logger([&scanID, &state](const httplib::Request& req, const httplib::Response&) {
    if (req.method != "POST" || req.path != "/upload/" + scanID + "/register") return;
    RegisterInput in;
    if (readRequest(req.body, in).ok()) state.Registered(in.Port);
  });
}

struct scanTotals {
  std::map<std::string, int64_t> byChange;  // change-type word -> items
  int64_t items = 0;
  int64_t batches = 0;
};

// What --remove-after-batch and --copy-over-after-batch do.
base::Error actOnGround(const Args& a) {
  if (a.copyFrom.empty()) {
    const std::string aside = a.actOn + ".removed";
    std::error_code ec;
    std::filesystem::rename(a.actOn, aside, ec);
    if (!ec) std::filesystem::remove_all(aside, ec);
    if (ec) return base::Error::Other("cannot remove " + a.actOn + ": " + ec.message());
    return {};
  }
  std::ifstream in(a.copyFrom, std::ios::binary);
  std::ofstream out(a.actOn, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  if (!in || !out.flush()) return base::Error::Other("cannot copy " + a.copyFrom + " over " + a.actOn);
  return {};
}

// Plays the uploader over one scan: start, fetch, record, commit, until the end of the scan, then done.
// Returns the done reply's code, or an error.
base::Result<int64_t> driveScan(const Args& a, int64_t port, ResultsFile& out, scanTotals* totals) {
  Client client = NewClient("127.0.0.1:" + std::to_string(port), DefaultHTTPClient(), a.scanID);
  // The options a standalone configuration with these values and no filter block would start.
  WalkOptions walk;
  walk.RootPaths = a.roots;
  walk.FSetDir = a.fsetDir;
  walk.ScanWorkerCount = a.workers;
  walk.ResultsThreshold = a.threshold;
  walk.DBFilePath = a.db;
  walk.SqliteNConns = 2;
  base::Result<RestOutput> started = client.StartScan(standaloneScanOptions(walk));
  if (!started.ok()) return started.error().Wrap("start");
  if (started->Rc != ReplyCode::Success) {
    return base::Error::Other("start refused: rc " + std::to_string(started->Rc) + " " + started->Message);
  }
  for (;;) {
    base::Result<RestOutput> changes = client.GetChanges();
    if (!changes.ok()) return changes.error().Wrap("changes");
    if (changes->Rc == ReplyCode::NoChanges) continue;
    if (changes->Rc == ReplyCode::EndOfScan) break;
    if (changes->Rc != ReplyCode::Success) {
      return base::Error::Other("changes refused: rc " + std::to_string(changes->Rc) + " " + changes->Message);
    }
    if (base::Error err = writeResults(out, changes->Result); !err.ok()) return err.Wrap("results file");
    for (const UploadItem& item : changes->Result) totals->byChange[item.ChangeType]++;
    totals->items += static_cast<int64_t>(changes->Result.size());
    totals->batches++;
    if (totals->batches == a.actAfterBatch) {
      if (base::Error err = actOnGround(a); !err.ok()) return err;
    }
    base::Result<RestOutput> committed = client.CommitChanges(processItems(changes->Result).commitList);
    if (!committed.ok()) return committed.error().Wrap("commit");
    if (committed->Rc != ReplyCode::Success) {
      return base::Error::Other("commit refused: rc " + std::to_string(committed->Rc) + " " + committed->Message);
    }
  }
  base::Result<RestOutput> done = client.Done();
  if (!done.ok()) return done.error().Wrap("done");
  return done->Rc;
}

// Waits for quillon to exit; kills it when it does not within the limit.
std::optional<int> waitExit(testutil::ChildProcess& quillon) {
  std::optional<int> code = quillon.WaitFor(kExitLimit);
  if (code) return code;
  std::fprintf(stderr, "%s: quillon did not exit within %lld s; killing it\n", kProg,
               static_cast<long long>(kExitLimit.count()));
  quillon.Kill();
  quillon.Wait();
  return std::nullopt;
}

// The process group of the started quillon, for the signal handler: interrupting the stand-in must not leave
// quillon behind until its watchdog notices.
volatile sig_atomic_t quillonGroup = 0;

void onInterrupt(int sig) {
  if (quillonGroup > 0) kill(-quillonGroup, SIGKILL);
  _exit(128 + sig);
}

int gaveUp(testutil::ChildProcess& quillon, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kProg, why.c_str());
  quillon.Kill();
  const int code = quillon.Wait();
  std::fprintf(stdout, "%s: gave up; quillon exit_code=%d\n", kProg, code);
  return kExitGaveUp;
}

int run(const Args& a) {
  // The out file is the stand-in's own and is created anew; quillon's results files are never overwritten.
  std::remove(a.out.c_str());
  base::Result<std::unique_ptr<ResultsFile>> out = CreateResultsFile(a.out);
  if (!out.ok()) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", kProg, a.out.c_str(), out.error().message().c_str());
    return kExitGaveUp;
  }

  uploaderState state;
  testing::LoopbackServer server;
  if (server.port() <= 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1\n", kProg);
    return kExitGaveUp;
  }
  serveUploader(server.svr(), a.scanID, state);
  server.Start();

  std::vector<std::string> argv = a.command;
  for (const std::string& s :
       {std::string("--backup"), a.scanID, std::to_string(server.port()), a.log, std::to_string(a.bufsize)}) {
    argv.push_back(s);
  }
  testutil::ChildProcess quillon;
  testutil::ChildProcess::Options group;
  group.ownGroup = true;  // a launcher such as wine starts helpers that must end with it
  if (std::string err = quillon.Start(argv, group); !err.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
    return kExitGaveUp;
  }
  const Clock::time_point started = Clock::now();
  quillonGroup = quillon.pid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onInterrupt);

  std::optional<int64_t> port;
  while (!(port = state.WaitRegistered(std::chrono::milliseconds(100)))) {
    if (!quillon.Running()) {
      return gaveUp(quillon,
                    "quillon exited with code " + std::to_string(*quillon.ExitCode()) + " before it registered");
    }
    if (Clock::now() - started > kRegisterLimit) {
      return gaveUp(quillon, "quillon did not register within " + std::to_string(kRegisterLimit.count()) + " s");
    }
  }

  if (a.vanish) {
    server.Stop();
    const std::optional<int> code = waitExit(quillon);
    if (!code) return kExitGaveUp;
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::fprintf(stdout, "%s: vanished after registration; pings=%lld ran_ms=%lld exit_code=%d\n", kProg,
                 static_cast<long long>(state.Pings()), static_cast<long long>(ran.count()), *code);
    return *code;
  }

  scanTotals totals;
  base::Result<int64_t> doneRc = driveScan(a, *port, **out, &totals);
  if (!doneRc.ok()) return gaveUp(quillon, doneRc.error().message());
  const Clock::time_point doneAt = Clock::now();
  const bool aliveAfterDone = quillon.Running();
  const std::optional<int> code = waitExit(quillon);
  if (!code) return kExitGaveUp;
  const auto afterDone = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - doneAt);

  std::string changes;
  for (const auto& [word, n] : totals.byChange) changes += " " + word + "=" + std::to_string(n);
  std::fprintf(stdout,
               "%s: items=%lld%s batches=%lld pings=%lld done_rc=%lld alive_after_done=%s exit_after_done_ms=%lld "
               "exit_code=%d\n",
               kProg, static_cast<long long>(totals.items), changes.c_str(), static_cast<long long>(totals.batches),
               static_cast<long long>(state.Pings()), static_cast<long long>(*doneRc), aliveAfterDone ? "yes" : "no",
               static_cast<long long>(afterDone.count()), *code);
  return *code;
}

}  // namespace
}  // namespace quillon::cmd

int main(int argc, char** argv) {
  std::optional<quillon::cmd::Args> args = quillon::cmd::parseArgs(argc, argv);
  if (!args) return quillon::cmd::kExitUsage;
  const int code = quillon::cmd::run(*args);
  std::fflush(stdout);
  return code;
}
