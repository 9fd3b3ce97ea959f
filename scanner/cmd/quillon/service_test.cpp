// The scan control service driven over real HTTP on the loopback address, with a real state map file and a
// real directory tree: each Service below is one run of the process.
#include "scanner/cmd/quillon/service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/tempdir.h"
#include "base/text.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/usn/testutil_device.h"
#include "scanner/cmd/quillon/client.h"
#include "scanner/cmd/quillon/client_testserver.h"
#include "scanner/cmd/quillon/cpulimit.h"
#include "scanner/cmd/quillon/scanrun.h"
#include "scanner/cmd/quillon/standalone.h"
#include "scanner/cmd/quillon/startoptions.h"

extern char** environ;

namespace quillon::cmd {
namespace {

namespace stdfs = std::filesystem;
using std::chrono_literals::operator""ms;

void writeFile(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One run of the service: a scanner serving scan ID "a" and a client of it.
class Service {
 public:
  explicit Service(ServiceSettings st = quick(), fs::FileSystemPtr fsys = winfs::NewWinFS()) {
    s = std::make_unique<scanner>(pausefs::CreatePauseFS(std::move(fsys)), std::move(st));
    port = s->initScan("a");
    server = std::thread([this] { s->startScan().IgnoreError(); });
    client.emplace(NewClient(addr(), DefaultHTTPClient(), "a"));
  }
  ~Service() {
    // Abort ends a run that is still open (and is answered with the first result otherwise), which lets
    // startScan return before the scanner goes.
    post("abort");
    server.join();
    client.reset();
    s.reset();
  }

  static ServiceSettings quick() {
    ServiceSettings st;
    st.KeepAliveSeconds = 1;
    return st;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  Client& c() { return *client; }

  RestOutput post(const std::string& name) {
    RestOutput out;
    base::Result<Request> req = client->newRequest("POST", "/scan/{scanid}/" + name);
    if (!req.ok()) return out;
    client->doRequest(*req, out).IgnoreError();  // a failed call leaves an empty record, which tests see
    return out;
  }
  RestOutput start(const ScanOptions& o) {
    base::Result<RestOutput> r = client->StartScan(o);
    return r.ok() ? *r : RestOutput{-1, r.error().message(), {}};
  }
  RestOutput done() {
    base::Result<RestOutput> r = client->Done();
    return r.ok() ? *r : RestOutput{-1, r.error().message(), {}};
  }
  // GetChanges until a batch or the end; rc 3 is polled away.
  RestOutput next() {
    for (;;) {
      base::Result<RestOutput> r = client->GetChanges();
      if (!r.ok()) return RestOutput{-1, r.error().message(), {}};
      if (r->Rc != ReplyCode::NoChanges) return *r;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Fetches every batch to the end, answering each with answer(batch); returns the batches.
  std::vector<Batch> drain(const std::function<std::vector<InputItem>(const Batch&)>& answer = commitAll) {
    std::vector<Batch> out;
    for (;;) {
      RestOutput r = next();
      if (r.Rc != ReplyCode::Success) {
        EXPECT_EQ(r.Rc, ReplyCode::EndOfScan) << r.Message;
        return out;
      }
      out.push_back(r.Result);
      base::Result<RestOutput> committed = client->CommitChanges(answer(r.Result));
      EXPECT_TRUE(committed.ok() && committed->Rc == ReplyCode::Success);
    }
  }
  static std::vector<InputItem> commitAll(const Batch& b) { return processItems(b).commitList; }

  std::unique_ptr<scanner> s;
  int port = 0;

 private:
  std::thread server;
  std::optional<Client> client;
};

// The real file system, except that the first OpenDir (the walk's start at the file-set folder) waits,
// behind the pause gate, until the test lets it go: a walk that cannot end before the test says so.
class holdingFS final : public fs::FileSystem {
 public:
  explicit holdingFS(fs::FileSystemPtr real) : real(std::move(real)) {}

  base::Result<bool> CheckReparsePointAllowed(const std::string& path) const override {
    return real->CheckReparsePointAllowed(path);
  }
  fs::InodeHelperPtr GetInodeHelper(bool useUSN, bool isReFS) const override {
    return real->GetInodeHelper(useUSN, isReFS);
  }
  bool IsExist(const base::Error& err) const override { return real->IsExist(err); }
  base::Result<fs::EntryIdentity> Identity(const std::string& path) const override { return real->Identity(path); }
  base::Result<fs::StatPtr> Lstat(const std::string& path) const override { return real->Lstat(path); }
  uint32_t MDAttr(const tarselstat::Stat& st) const override { return real->MDAttr(st); }
  base::Result<fs::DirPtr> OpenDir(const std::string& path) const override {
    if (!held.exchange(true)) {
      entered.Fire();
      release.Wait();
    }
    return real->OpenDir(path);
  }
  base::Error SetStat(const std::string& path, const tarselstat::Stat& st) const override {
    return real->SetStat(path, st);
  }

  mutable base::Event entered;  // the walk waits in its first OpenDir
  base::Event release;          // lets it go on

 private:
  const fs::FileSystemPtr real;
  mutable std::atomic<bool> held{false};
};

std::map<std::string, std::string> wordsOf(const std::vector<Batch>& batches) {
  std::map<std::string, std::string> out;
  for (const Batch& b : batches) {
    for (const UploadItem& i : b) out[i.ServerPath] = i.ChangeType;
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  // What a walk over an unchanged tree hands out.
  static std::map<std::string, std::string> rootOnly() { return {{"", "Added"}}; }
  ScanOptions options(int64_t threshold = 1000) const {
    ScanOptions o;
    o.RootPaths = {"/"};
    o.FSetDir = tree;
    o.ScanWorkerCount = 2;
    o.ResultsThreshold = threshold;
    o.DBFilePath = db;
    o.SqliteNConn = 2;
    o.MaxGoCPUs = 64;  // above any machine here: the process keeps every processor
    return o;
  }
  // A full run that answers everything as uploaded; the items it handed out by path, without the file-set
  // root, which every walk hands out.
  std::map<std::string, std::string> fullRun(int64_t threshold = 1000) {
    Service svc;
    EXPECT_EQ(svc.start(options(threshold)).Rc, ReplyCode::Success);
    auto words = wordsOf(svc.drain());
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
    EXPECT_EQ(words[""], "Added");
    words.erase("");
    return words;
  }
  // Every state-map row by path, and the T-Log rows.
  std::map<std::string, smap::Entry> smapRows() const { return readAll(false); }
  std::map<std::string, smap::Entry> tlogRows() const { return readAll(true); }

  std::map<std::string, smap::Entry> readAll(bool tlog) const {
    std::map<std::string, smap::Entry> out;
    auto m = sqlitesmap::InitDB(db, 1, false);
    EXPECT_TRUE(m.ok());
    if (!m.ok()) return out;
    std::vector<std::string> pending = {""};
    if (tlog) {
      smap::IterResult it = (*m)->ReadTLog();
      for (;;) {
        auto e = it.Iter->Next();
        if (!e.ok() || !e->has_value()) break;
        out[(*e)->Path] = **e;
      }
    } else {
      if (auto root = (*m)->Get(""); root.ok() && root->has_value()) out[""] = **root;
      while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        smap::IterResult it = (*m)->ReadDir(dir);
        for (;;) {
          auto e = it.Iter->Next();
          if (!e.ok() || !e->has_value()) break;
          out[(*e)->Path] = **e;
          if ((*e)->IsDir) pending.push_back((*e)->Path);
        }
      }
    }
    (*m)->Close().IgnoreError();
    return out;
  }
  // What the state map must hold for the tree: every path with its folder flag and, for files, size.
  std::map<std::string, std::pair<bool, int64_t>> diskView() const {
    std::map<std::string, std::pair<bool, int64_t>> out = {{"", {true, 0}}};
    for (auto& e : stdfs::recursive_directory_iterator(tree)) {
      std::string rel = stdfs::relative(e.path(), tree).generic_string();
      std::replace(rel.begin(), rel.end(), '/', '\\');
      out[rel] = {e.is_directory(), e.is_directory() ? 0 : static_cast<int64_t>(e.file_size())};
    }
    return out;
  }
  std::map<std::string, std::pair<bool, int64_t>> smapView() const {
    std::map<std::string, std::pair<bool, int64_t>> out;
    for (auto& [p, e] : smapRows()) out[p] = {e.IsDir, e.IsDir ? 0 : e.Size};
    return out;
  }

  // Starts the service in a process of its own, serving scan ID "a"; its pid (-1 when it cannot be started)
  // and, once it listens, its port. extra: further arguments of the child (service_testchild.cpp).
  pid_t spawnServiceChild(int* port, std::vector<std::string> extra = {}) const {
    const std::string portFile = tmp.sub("port");
    std::vector<std::string> args = {SERVICE_CHILD, "a", portFile};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    while (!(std::ifstream(portFile) >> *port)) std::this_thread::sleep_for(5ms);
    return pid;
  }
  void makeTree(int files) {
    for (int i = 0; i < files; i++) {
      writeFile(tree + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::string(i, 'x'));
    }
  }

  base::TempDir tmp;
  std::string tree = tmp.sub("tree");
  std::string db = tmp.sub("state.db");
};

// ---- Routing ----

TEST_F(ServiceTest, RoutesAnswerExactStatusesAndCheckTheScanID) {
  Service svc;
  httplib::Client raw("127.0.0.1", svc.port);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/scan/a/ping", 200, "{\"rc\":0,\"message\":\"Success\"}\n", ""},
      {"POST", "/scan/a/ping", 405, "", ""},
      {"HEAD", "/scan/a/stats", 405, "", ""},
      {"PUT", "/scan/a/changes", 405, "", ""},
      {"GET", "/scan/a/nothing", 404, "404 page not found", ""},
      {"GET", "/scan/a/ping/", 404, "404 page not found", ""},
      {"GET", "/scan/a%2Fb/ping", 404, "404 page not found", ""},
      {"GET", "/", 404, "404 page not found", ""},
      {"GET", "/scan//a/./x/../ping", 301, "", "/scan/a/ping"},
      {"GET", "/scan/a/../a/ping?x=1", 301, "", "/scan/a/ping?x=1"},
      {"GET", "/scan/b/ping", 200, "{\"rc\":2,\"message\":\"ScanID Invalid\"}\n", ""},
      {"GET", "/scan/a/changes", 200, "{\"rc\":3,\"message\":\"Changes not ready\"}\n", ""},
  };
  for (const Case& c : cases) {
    httplib::Result r = c.method == "GET"    ? raw.Get(c.path)
                        : c.method == "HEAD" ? raw.Head(c.path)
                        : c.method == "PUT"  ? raw.Put(c.path, "", "text/plain")
                                             : raw.Post(c.path, "", "text/plain");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r->get_header_value("Location"), c.location) << c.method << " " << c.path;
  }
}

TEST_F(ServiceTest, RequestsOfAnotherScanIDStartNothing) {
  makeTree(2);
  Service svc;
  Client other = NewClient(svc.addr(), DefaultHTTPClient(), "b");
  base::Result<RestOutput> r = other.StartScan(options());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Rc, ReplyCode::Error);
  EXPECT_EQ(r->Message, "ScanID Invalid");
  EXPECT_EQ(other.Done()->Message, "ScanID Invalid");
  EXPECT_FALSE(stdfs::exists(db));
  EXPECT_EQ(svc.start(options()).Rc, ReplyCode::Success);  // the run is still open
}

// ---- Before and after a run ----

TEST_F(ServiceTest, RequestsBeforeAStartGetClearRepliesAndDoneEndsTheRunOnce) {
  Service svc;
  httplib::Client raw("127.0.0.1", svc.port);
  EXPECT_EQ(raw.Get("/scan/a/usn")->body, "{\"rc\":2,\"message\":\"Scan not started\"}\n");
  EXPECT_EQ(raw.Get("/scan/a/stats")->body, "{\"rc\":2,\"message\":\"Scan not started\"}\n");
  base::Result<RestOutput> commit = svc.c().CommitChanges({InputItem{"x", "Update", Stat{}}});
  EXPECT_EQ(commit->Message, "Scan not started");

  const RestOutput first = svc.done();
  EXPECT_EQ(first.Rc, ReplyCode::Error);
  EXPECT_EQ(first.Message, "Scan not started");
  // A second Done, and an Abort after it, get the first answer; the run stays ended.
  EXPECT_EQ(svc.done(), first);
  EXPECT_EQ(svc.post("abort"), first);
  EXPECT_EQ(svc.start(options()).Message, "Scan has ended");
  EXPECT_EQ(svc.next().Rc, ReplyCode::EndOfScan);
}

TEST_F(ServiceTest, AbortBeforeAStartEndsTheRunAndADoneAfterItSaysSo) {
  Service svc;
  httplib::Client raw("127.0.0.1", svc.port);
  EXPECT_EQ(svc.post("abort"), (RestOutput{ReplyCode::Success, "Success", {}}));
  // Nothing ran, yet a Done must not read as a complete scan.
  const RestOutput aborted{ReplyCode::Error, "Scan was aborted: Abort received from uploader", {}};
  EXPECT_EQ(svc.done(), aborted);
  EXPECT_EQ(svc.post("abort"), (RestOutput{ReplyCode::Success, "Success", {}}));
  EXPECT_EQ(svc.done(), aborted);
  EXPECT_EQ(svc.start(options()).Message, "Scan has ended");
  EXPECT_EQ(svc.next().Rc, ReplyCode::EndOfScan);
  EXPECT_EQ(svc.c().CommitChanges({InputItem{"x", "Update", Stat{}}})->Message, "Scan has ended");
  EXPECT_EQ(raw.Get("/scan/a/usn")->body, "{\"rc\":2,\"message\":\"Scan not started\"}\n");
  EXPECT_EQ(raw.Get("/scan/a/stats")->body, "{\"rc\":2,\"message\":\"Scan not started\"}\n");
  EXPECT_EQ(svc.post("pause").Message, "Scan is ending: pause not applied");
  EXPECT_FALSE(stdfs::exists(db));
}

TEST_F(ServiceTest, StartRequestsThatBreakARuleAreRefusedAndMayBeRetried) {
  makeTree(1);
  Service svc;
  httplib::Client raw("127.0.0.1", svc.port);
  httplib::Result notJSON = raw.Post("/scan/a/start", "{root_paths", "application/json");
  RestOutput r;
  ASSERT_TRUE(readRequest(notJSON->body, r).ok());
  EXPECT_EQ(r.Rc, ReplyCode::Error);
  EXPECT_EQ(r.Message.rfind("Error decoding scan options: ", 0), 0u) << r.Message;

  struct Case {
    const char* name;
    std::function<void(ScanOptions&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"results_threshold", [](ScanOptions& o) { o.ResultsThreshold = 0; }},
      {"results_threshold", [](ScanOptions& o) { o.ResultsThreshold = 2'000'000; }},
      {"scan_worker_count", [](ScanOptions& o) { o.ScanWorkerCount = -1; }},
      {"scan_worker_count", [](ScanOptions& o) { o.ScanWorkerCount = 2000; }},
      {"sqlite_n_conns", [](ScanOptions& o) { o.SqliteNConn = 2000; }},
      {"use_usn", [](ScanOptions& o) { o.UseUSN = true, o.RootPaths.clear(); }},
      {"fset_dir", [](ScanOptions& o) { o.FSetDir.clear(); }},
      {"db_file_path", [](ScanOptions& o) { o.DBFilePath.clear(); }},
      {"walk_type", [](ScanOptions& o) { o.WalkType = 7; }},
  };
  for (const Case& c : cases) {
    ScanOptions o = options();
    c.breakIt(o);
    const RestOutput out = svc.start(o);
    EXPECT_EQ(out.Rc, ReplyCode::Error) << c.name;
    EXPECT_NE(out.Message.find(c.name), std::string::npos) << out.Message;
  }
  // A walker that cannot be created (the state map folder is missing) is an error too, and retryable.
  ScanOptions noDB = options();
  noDB.DBFilePath = tmp.sub("missing/state.db");
  EXPECT_EQ(svc.start(noDB).Message.rfind("Error creating walker: ", 0), 0u);
  EXPECT_EQ(svc.start(options()).Rc, ReplyCode::Success);
  const RestOutput again = svc.start(options());
  EXPECT_EQ(again.Rc, ReplyCode::Error);
  EXPECT_EQ(again.Message, "Scan already started");
  svc.drain();
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
}

TEST(StartOptions, OnlyWhatCannotWorkIsRefused) {
  ScanOptions good;
  good.RootPaths = {"/"};
  good.FSetDir = "/tree";
  good.DBFilePath = "/state.db";
  good.ResultsThreshold = 10;
  good.ScanWorkerCount = 4;
  good.SqliteNConn = 2;
  struct Case {
    const char* name;
    std::function<void(ScanOptions&)> change;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as given", [](ScanOptions&) {}, ""},
      {"default worker count", [](ScanOptions& o) { o.ScanWorkerCount = 0; }, ""},
      {"default connections", [](ScanOptions& o) { o.SqliteNConn = 0; }, ""},
      {"default connections, negative", [](ScanOptions& o) { o.SqliteNConn = -5; }, ""},
      {"processor limit left alone", [](ScanOptions& o) { o.MaxGoCPUs = -1; }, ""},
      {"smart scan without age threshold", [](ScanOptions& o) { o.SmartScan = true; }, ""},
      {"smart scan, negative age threshold", [](ScanOptions& o) { o.SmartScan = true, o.SSAgeThreshold = -3; }, ""},
      {"smart scan, huge age threshold",
       [](ScanOptions& o) { o.SmartScan = true, o.SSAgeThreshold = std::numeric_limits<int64_t>::max(); }, ""},
      {"use_usn with a root", [](ScanOptions& o) { o.UseUSN = true; }, ""},
      {"smallest batch", [](ScanOptions& o) { o.ResultsThreshold = 1; }, ""},
      {"largest batch", [](ScanOptions& o) { o.ResultsThreshold = 1'000'000; }, ""},
      {"most workers and connections", [](ScanOptions& o) { o.ScanWorkerCount = 1024, o.SqliteNConn = 1024; }, ""},
      {"no results", [](ScanOptions& o) { o.ResultsThreshold = 0; }, "results_threshold must be between 1 and 1000000"},
      {"too many results", [](ScanOptions& o) { o.ResultsThreshold = 1'000'001; },
       "results_threshold must be between 1 and 1000000"},
      {"negative workers", [](ScanOptions& o) { o.ScanWorkerCount = -1; },
       "scan_worker_count must not be negative (0 means the default)"},
      {"too many workers", [](ScanOptions& o) { o.ScanWorkerCount = 1025; }, "scan_worker_count must be at most 1024"},
      {"too many connections", [](ScanOptions& o) { o.SqliteNConn = 1025; }, "sqlite_n_conns must be at most 1024"},
      {"use_usn without a root", [](ScanOptions& o) { o.UseUSN = true, o.RootPaths.clear(); },
       "use_usn needs at least one root path"},
      {"no file set", [](ScanOptions& o) { o.FSetDir.clear(); }, "fset_dir is empty"},
      {"no state map", [](ScanOptions& o) { o.DBFilePath.clear(); }, "db_file_path is empty"},
      {"unknown walk", [](ScanOptions& o) { o.WalkType = 2; }, "walk_type must be 0 or 1"},
  };
  for (const Case& c : cases) {
    ScanOptions o = good;
    c.change(o);
    const base::Error err = validateStartOptions(o);
    EXPECT_EQ(err.message(), c.refusal) << c.name;
  }
  // What the accepted values become for the walk.
  ScanOptions o = good;
  o.SqliteNConn = -4294967295;  // as an int, 1
  o.SSAgeThreshold = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(walkParamsOf(o).SqliteNConn, 0);
  o.ScanWorkerCount = 0;
  o.SqliteNConn = 1024;
  EXPECT_EQ(walkParamsOf(o).WorkerCount, 0);
  EXPECT_EQ(walkParamsOf(o).SqliteNConn, 1024);
  EXPECT_EQ(walkParamsOf(o).AgeThreshold, std::numeric_limits<int64_t>::max() / 86400 * 86400);
  o.SSAgeThreshold = 7;
  EXPECT_EQ(walkParamsOf(o).AgeThreshold, 604800);
}

TEST_F(ServiceTest, StartWithDefaultsForItsCountsRunsToTheEnd) {
  makeTree(4);
  Service svc;
  ScanOptions o = options();
  o.ScanWorkerCount = 0;
  o.SqliteNConn = 0;
  o.MaxGoCPUs = -1;
  o.SmartScan = true;
  o.SSAgeThreshold = 0;
  const int processors = currentCPUCount();
  ASSERT_EQ(svc.start(o), (RestOutput{ReplyCode::Success, "Success", {}}));
  EXPECT_EQ(currentCPUCount(), processors);
  EXPECT_EQ(wordsOf(svc.drain()).size(), 8u);
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
}

TEST_F(ServiceTest, UndecodableStartBodyIsLoggedAsFarAsItWasRead) {
  Service svc;
  httplib::Client raw("127.0.0.1", svc.port);
  testing::ScopedCapture log;
  httplib::Result r = raw.Post("/scan/a/start",
                               "{\"root_paths\":[\"/x\",\"/y\"],\"fset_dir\":\"/tree\",\"scan_worker_count\":\"four\","
                               "\"results_threshold\":9}",
                               "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"rc\":2,\"message\":\"Error decoding scan options: member \\\"scan_worker_count\\\": expected a signed "
            "64-bit integer, got text\"}\n");
  EXPECT_EQ(log->Count("Starting scan with options"), 1u);
  EXPECT_EQ(log->Count("{RootPaths:[/x /y] FSetDir:/tree ScanWorkerCount:0 ResultsThreshold:0 "), 1u)
      << ::testing::PrintToString(log->Lines());
}

// Requests written byte for byte: what common clients send that httplib's own client never does.
struct RawReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One client connection written byte for byte. The receive timeout only keeps a broken server from
// stalling the test.
class rawConn {
 public:
  explicit rawConn(int port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~rawConn() { close(fd); }
  rawConn(const rawConn&) = delete;
  rawConn& operator=(const rawConn&) = delete;

  bool send(const std::string& data) const {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Something arrived, or the server closed the connection.
  bool answered() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  // Everything the server sends until it closes the connection (a reset counts as a close).
  std::string readToClose() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  const int fd;
  bool connected = false;
};

// Sends request on a new connection and reads the reply until the server closes the connection (the
// request says "Connection: close"). The receive timeout only keeps a broken server from stalling the test.
RawReply rawRequest(int port, const std::string& request) {
  RawReply out;
  const rawConn conn(port);
  const std::string reply = conn.connected && conn.send(request) ? conn.readToClose() : std::string();
  if (reply.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(reply.c_str() + 9);
  if (const size_t end = reply.find("\r\n\r\n"); end != std::string::npos) {
    out.head = reply.substr(0, end + 2);
    out.body = reply.substr(end + 4);
  }
  return out;
}

TEST_F(ServiceTest, PostsWithoutABodyLengthAreAnsweredAndApplied) {
  makeTree(3);
  auto fsys = std::make_shared<holdingFS>(winfs::NewWinFS());
  Service svc(Service::quick(), fsys);
  const std::string success = "{\"rc\":0,\"message\":\"Success\"}\n";
  auto post = [&](const std::string& name) {
    return rawRequest(svc.port, "POST /scan/a/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
  fsys->entered.Wait();
  RawReply r = post("pause");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, success);
  // Applied: the walk, let go, now waits at the closed gate.
  fsys->release.Fire();
  if (r.status == 200) {
    while (svc.s->fileSystem->Waiting() == 0) std::this_thread::sleep_for(1ms);
  }
  r = post("resume");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, success);
  r = post("abort");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, success);
  EXPECT_EQ(svc.start(options()).Message, "Scan has ended");
  r = post("done");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"rc\":2,\"message\":\"Scan was aborted: Abort received from uploader\"}\n");
}

TEST_F(ServiceTest, AbsoluteTargetsRouteAndOverlongRequestLinesGetAJSONReply) {
  Service svc;
  const std::string host = "127.0.0.1:" + std::to_string(svc.port);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http://" + host + "/scan/a/ping", 200, "{\"rc\":0,\"message\":\"Success\"}\n"},
      {"HTTP://" + host + "/scan/b/ping", 200, "{\"rc\":2,\"message\":\"ScanID Invalid\"}\n"},
      {"http://" + host + "/scan/a/changes", 200, "{\"rc\":3,\"message\":\"Changes not ready\"}\n"},
      {"http://" + host + "/scan/a/nothing", 404, "404 page not found"},
      {"http://" + host, 404, "404 page not found"},
      {"/scan/" + std::string(9000, 'a') + "/ping", 414,
       "{\"rc\":2,\"message\":\"Request line longer than 8192 bytes\"}\n"},
  };
  for (const Case& c : cases) {
    const RawReply r =
        rawRequest(svc.port, "GET " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 80);
    EXPECT_EQ(r.body, c.body) << c.target.substr(0, 80);
  }
  const RawReply moved = rawRequest(svc.port, "GET http://" + host + "/scan//a/./ping HTTP/1.1\r\nHost: " + host +
                                                  "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(moved.status, 301);
  EXPECT_NE(moved.head.find("\r\nLocation: /scan/a/ping\r\n"), std::string::npos) << moved.head;
  // A scan ID just short of the limit still gets its usual reply.
  const RawReply longID = rawRequest(svc.port, "GET /scan/" + std::string(8000, 'b') + "/ping HTTP/1.1\r\nHost: " +
                                                   host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(longID.body, "{\"rc\":2,\"message\":\"ScanID Invalid\"}\n");
}

TEST_F(ServiceTest, OversizedAndMalformedBodiesGetAClearReply) {
  ServiceSettings st = Service::quick();
  st.MaxRequestBodyBytes = 1000;
  Service svc(st);
  makeTree(1);
  ASSERT_EQ(svc.start(options()).Rc, ReplyCode::Success);
  httplib::Client raw("127.0.0.1", svc.port);
  httplib::Result big = raw.Post("/scan/a/changes", "[" + std::string(2000, ' ') + "]", "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "{\"rc\":2,\"message\":\"Request body larger than 1000 bytes\"}\n");
  httplib::Result bad = raw.Post("/scan/a/changes", "[{\"server_path\":1}]", "application/json");
  RestOutput r;
  ASSERT_TRUE(readRequest(bad->body, r).ok());
  EXPECT_EQ(r.Rc, ReplyCode::Error);
  EXPECT_EQ(r.Message.rfind("Error decoding input items: ", 0), 0u) << r.Message;
  svc.drain();
  EXPECT_EQ(svc.done().Message, "Success");
}

// ---- Connections and request framing ----

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Threads of this process now.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Each request gets one reply, and the connection is closed after a refusal: a body whose length is read
// one way here and another way by the client must not leave the rest of it to be taken for requests.
TEST_F(ServiceTest, RequestsWhoseBodyLengthIsUnclearAreRefused) {
  ServiceSettings st = Service::quick();
  st.MaxRequestBodyBytes = 1000;
  Service svc(st);
  const std::string post = "POST /scan/a/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::string commit = "POST /scan/a/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::string ping = "GET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  auto refused = [](const std::string& why) {
    return why.empty() ? "{\"rc\":2,\"message\":\"Malformed request\"}\n"
                       : "{\"rc\":2,\"message\":\"Malformed request: " + why + "\"}\n";
  };
  const std::string success = "{\"rc\":0,\"message\":\"Success\"}\n";
  // Longer than a socket read, so that httplib cannot drop the rest of it with its read buffer.
  const std::string smuggled = std::string(5000, 'x') + "\r\nGET /scan/b/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               "Connection: close\r\n\r\n";
  std::string longHead;
  for (int i = 0; i < 20; i++) longHead += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'f') + "\r\n";
  const std::string bigChunk = "7d0\r\n[" + std::string(1998, ' ') + "]\r\n0\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"letters", post + "Content-Length: abc\r\n\r\n{}", 400, refused("Content-Length is not a decimal number")},
      {"negative", post + "Content-Length: -1\r\n\r\n{}", 400, refused("Content-Length is not a decimal number")},
      {"signed", post + "Content-Length: +2\r\n\r\n{}", 400, refused("Content-Length is not a decimal number")},
      {"overflow", post + "Content-Length: 99999999999999999999999\r\n\r\n{}", 400,
       refused("Content-Length is out of range")},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 400,
       refused("conflicting Content-Length headers")},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       refused("both Transfer-Encoding and Content-Length")},
      {"other coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       refused("Transfer-Encoding other than chunked")},
      {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       refused("Transfer-Encoding other than chunked")},
      {"broken chunk", commit + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, refused("")},
      {"chunked past the limit", commit + "Transfer-Encoding: chunked\r\n\r\n" + bigChunk, 413,
       "{\"rc\":2,\"message\":\"Request body larger than 1000 bytes\"}\n"},
      {"head past the limit", ping + longHead + "\r\n", 400, refused("")},
      // A body on a method whose body is never read: answered, and nothing of it taken for a request.
      {"body on a GET",
       "GET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       200, success},
      // Framings that are sound are read as before.
      {"same length twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 200, success},
      {"chunked", post + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, success},
  };
  for (const Case& c : cases) {
    rawConn conn(svc.port);
    ASSERT_TRUE(conn.connected && conn.send(c.request)) << c.name;
    const std::string reply = conn.readToClose();
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1u) << c.name << ": " << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << reply;
    const size_t head = reply.find("\r\n\r\n");
    EXPECT_EQ(head == std::string::npos ? "" : reply.substr(head + 4), c.body) << c.name;
  }
}

// A head whose lines end in a bare LF, that folds a header line, or whose request line is not an HTTP/1.x one
// is refused before anything acts on it, and its connection closed: read one way here and another way by a
// proxy, the rest of the connection could be taken for other requests. Over a socket and from memory alike.
TEST_F(ServiceTest, RequestHeadsFramedLooselyAreRefused) {
  Service svc;
  scanner mem(pausefs::CreatePauseFS(winfs::NewWinFS()), Service::quick());
  mem.initUnbound("a");
  auto refused = [](const std::string& why) { return "{\"rc\":2,\"message\":\"Malformed request: " + why + "\"}\n"; };
  const std::string bareLF = "bare LF line ending", folded = "folded header line",
                    notHTTP = "request line is not HTTP/1.x";
  const std::string success = "{\"rc\":0,\"message\":\"Success\"}\n";
  const std::string ping = "GET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Sent after each request on the same connection: it must never be served after a refusal.
  const std::string next = "GET /scan/b/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bare LF after the request line", "GET /scan/a/ping HTTP/1.1\nHost: 127.0.0.1\r\n\r\n", 400, refused(bareLF)},
      {"bare LF after a header line", ping + "X-A: b\nX-C: d\r\n\r\n", 400, refused(bareLF)},
      {"bare LF as the blank line", ping + "\n", 400, refused(bareLF)},
      {"bare LF throughout", "GET /scan/a/ping HTTP/1.1\nHost: 127.0.0.1\n\n", 400, refused(bareLF)},
      {"folded with a space", ping + "X-A: b\r\n c\r\n\r\n", 400, refused(folded)},
      {"folded with a tab", ping + "X-A: b\r\n\tc\r\n\r\n", 400, refused(folded)},
      {"folded first header", "GET /scan/a/ping HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", 400, refused(folded)},
      {"HTTP/2.0", "GET /scan/a/ping HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"HTTP/1.2", "GET /scan/a/ping HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"lower-case version", "GET /scan/a/ping http/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"version with more", "GET /scan/a/ping HTTP/1.10\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"no version", "GET /scan/a/ping\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"four parts", "GET /scan/a/ping HTTP/1.1 x\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"two spaces", "GET  /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"tab after the version", "GET /scan/a/ping HTTP/1.1\t\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      {"empty request line", "\r\nGET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, refused(notHTTP)},
      // Heads framed as they should be are served as before.
      {"CRLF head", ping + "Connection: close\r\n\r\n", 200, success},
      {"HTTP/1.0", "GET /scan/a/ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200, success},
      {"spaces and tabs inside a value", ping + "X-A: b  c\td \t e\r\nConnection: close\r\n\r\n", 200, success},
  };
  auto check = [](const Case& c, const std::string& via, const std::string& reply) {
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1u) << via << c.name << ": " << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << via << c.name << ": " << reply;
    const size_t head = reply.find("\r\n\r\n");
    EXPECT_EQ(head == std::string::npos ? "" : reply.substr(head + 4), c.body) << via << c.name;
    if (c.status == 400) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << via << c.name << ": " << reply;
    }
  };
  for (const Case& c : cases) {
    check(c, "memory: ", mem.serveConnection(c.request + next));
    rawConn conn(svc.port);
    ASSERT_TRUE(conn.connected && conn.send(c.request + next)) << c.name;
    check(c, "socket: ", conn.readToClose());
  }
}

// A reply is never cut to the ranges a Range header asks for: a part of a batch is of no use to anyone, and a
// range beyond the end of a reply would be read from past its body.
TEST_F(ServiceTest, RangeHeadersAreIgnored) {
  Service svc;
  const std::string ping = "GET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::string success = "{\"rc\":0,\"message\":\"Success\"}\n";
  struct Case {
    std::string range;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 200, success},
      {"bytes=100-4000", 200, success},  // beyond the end of the reply
      {"bytes=-5", 200, success},
      {"bytes=0-1,3-4", 200, success},  // would be a multipart reply
      {"bytes=0-1,5-2", 416, "{\"rc\":2,\"message\":\"Malformed request: unreadable Range header\"}\n"},
  };
  for (const Case& c : cases) {
    const RawReply r = rawRequest(svc.port, ping + "Range: " + c.range + "\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.head.find("Content-Range"), std::string::npos) << c.range << ": " << r.head;
  }
  // The 404 of an unknown route, whose body is not a handler's, is whole as well.
  const RawReply missing = rawRequest(svc.port, "GET /scan/a/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                "Connection: close\r\nRange: bytes=0-1\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
}

// Waits, for at most 30 s, until done() says so; whether it did.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Connections that are opened and never used hold no thread; past the bound on idle connections the ones
// that have waited longest are closed, with no reply, so the uploader's requests and a whole scan still get
// through.
TEST_F(ServiceTest, IdleConnectionsHoldNoThreadAndTheLongestIdleAreClosed) {
  makeTree(4);
  ServiceSettings st;
  st.KeepAliveSeconds = 60;  // held connections are not let go by the keep-alive timeout during the test
  st.MaxConnections = 4;
  st.MaxIdleConnections = 8;
  auto svc = std::make_unique<Service>(st);
  ASSERT_TRUE(svc->c().Ping().ok());  // the server and the client's connection are up
  const size_t threadsBefore = threadCount();
  std::vector<std::unique_ptr<rawConn>> held;
  for (int i = 0; i < 40; i++) {
    held.push_back(std::make_unique<rawConn>(svc->port));
    ASSERT_TRUE(held.back()->connected);
  }
  auto closedCount = [&] {
    return static_cast<size_t>(std::count_if(held.begin(), held.end(), [](const auto& c) { return c->answered(); }));
  };
  // The client's own idle connection is among the idle ones and may be closed too; it connects again.
  EXPECT_TRUE(eventually([&] { return closedCount() >= held.size() - st.MaxIdleConnections; })) << closedCount();
  EXPECT_EQ(threadCount(), threadsBefore);
  for (auto& c : held) {
    if (c->answered()) {
      EXPECT_EQ(c->readToClose(), "");
    }
  }
  Client late = NewClient(svc->addr(), DefaultHTTPClient(), "a");
  base::Result<RestOutput> ping = late.Ping();
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  EXPECT_EQ(ping->Rc, ReplyCode::Success);

  ASSERT_EQ(svc->start(options(2)).Rc, ReplyCode::Success);
  EXPECT_EQ(wordsOf(svc->drain()).size(), 8u);
  EXPECT_EQ(svc->done().Rc, ReplyCode::Success);
  EXPECT_EQ(smapView(), diskView());
}

// While every thread serves a request and as many requests wait for one as the backlog holds, one more is
// answered 503 at once and closed; the waiting ones are served as threads come free.
TEST_F(ServiceTest, RequestsBeyondTheBusyThreadsAndTheirBacklogAreRefused) {
  ServiceSettings st = Service::quick();
  st.MaxConnections = 4;
  st.ConnectionBacklog = 4;
  st.BodyStall = std::chrono::seconds(60);  // the bodies below wait for the test, not for a time limit
  Service svc(st);
  ASSERT_TRUE(svc.c().Ping().ok());
  const size_t threadsBefore = threadCount();  // one serving thread is running
  // Four commits whose bodies have not arrived yet keep every thread.
  const std::string commit =
      "POST /scan/a/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n[";
  std::vector<std::unique_ptr<rawConn>> busy;
  for (size_t i = 0; i < st.MaxConnections; i++) {
    busy.push_back(std::make_unique<rawConn>(svc.port));
    ASSERT_TRUE(busy.back()->connected && busy.back()->send(commit));
  }
  // A thread is started only when every running one is busy.
  ASSERT_TRUE(eventually([&] { return threadCount() == threadsBefore + st.MaxConnections - 1; }));
  const std::string ping = "GET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<rawConn>> pings;
  for (size_t i = 0; i < st.ConnectionBacklog + 1; i++) {
    pings.push_back(std::make_unique<rawConn>(svc.port));
    ASSERT_TRUE(pings.back()->connected && pings.back()->send(ping));
  }
  ASSERT_TRUE(eventually([&] {
    return std::any_of(pings.begin(), pings.end(), [](const auto& c) { return c->answered(); });
  }));
  for (auto& c : busy) ASSERT_TRUE(c->send("]"));
  size_t refused = 0, served = 0;
  for (auto& c : pings) {
    const std::string reply = c->readToClose();
    if (reply.rfind("HTTP/1.1 503 ", 0) == 0) {
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"rc\":2,\"message\":\"Too many connections\"}\n");
      refused++;
    } else {
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"rc\":0,\"message\":\"Success\"}\n") << reply;
      served++;
    }
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(served, st.ConnectionBacklog);
  for (auto& c : busy) {
    const std::string reply = c->readToClose();
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"rc\":2,\"message\":\"Scan not started\"}\n");
  }
}

// With the request bodies held at once bounded, a body that does not fit waits (before any of it is read)
// until the one that holds the budget has been handled.
TEST_F(ServiceTest, BodiesBeyondTheBudgetWaitForTheOnesHeld) {
  ServiceSettings st = Service::quick();
  st.MaxBodyBytesInFlight = 1000;
  st.BodyStall = std::chrono::seconds(60);  // the bodies below wait for the test, not for a time limit
  Service svc(st);
  testing::ScopedCapture log;
  auto head = [](size_t length) {
    return "POST /scan/a/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n[";
  };
  rawConn a(svc.port), b(svc.port);
  ASSERT_TRUE(a.connected && b.connected);
  ASSERT_TRUE(a.send(head(600)) && b.send(head(700)));
  // Neither body is complete, so whichever came second waits for the other, for as long as it takes.
  while (log->Count("Request body waits for memory") == 0 && !a.answered() && !b.answered()) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(log->Count("Request body waits for memory"), 1u) << ::testing::PrintToString(log->Lines());
  const bool aHolds = log->Count("bytes=700") == 1;
  rawConn& holder = aHolds ? a : b;
  rawConn& waiter = aHolds ? b : a;
  const size_t holderRest = (aHolds ? 600 : 700) - 2, waiterRest = (aHolds ? 700 : 600) - 2;
  EXPECT_FALSE(waiter.answered());
  ASSERT_TRUE(holder.send(std::string(holderRest, ' ') + "]"));
  const std::string notStarted = "{\"rc\":2,\"message\":\"Scan not started\"}\n";
  std::string reply = holder.readToClose();
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), notStarted);
  ASSERT_TRUE(waiter.send(std::string(waiterRest, ' ') + "]"));
  reply = waiter.readToClose();
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), notStarted);
}

// A body that stops coming, or comes more slowly than any real client sends one, is cut off after the stall
// limit (408, connection closed), and the budget it held goes to the body that waits for it.
TEST_F(ServiceTest, BodiesThatStallLoseTheirBudgetToTheOnesWaiting) {
  ServiceSettings st = Service::quick();
  st.MaxBodyBytesInFlight = 1000;
  st.BodyStall = 200ms;
  auto head = [](size_t length) {
    return "POST /scan/a/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n[";
  };
  for (const bool trickles : {false, true}) {
    SCOPED_TRACE(trickles ? "trickling" : "silent");
    Service svc(st);
    const size_t threadsBefore = threadCount();
    rawConn slow(svc.port);
    ASSERT_TRUE(slow.connected && slow.send(head(900)));
    // Its request has a thread, which holds the budget for its body before it reads any of it.
    ASSERT_TRUE(eventually([&] { return threadCount() > threadsBefore; }));
    rawConn owner(svc.port);
    ASSERT_TRUE(owner.connected && owner.send(head(500) + std::string(498, ' ') + "]"));
    while (trickles && !slow.answered() && slow.send(" ")) std::this_thread::sleep_for(20ms);
    std::string reply = slow.readToClose();
    EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4),
              "{\"rc\":2,\"message\":\"Request body did not arrive in time\"}\n");
    reply = owner.readToClose();
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"rc\":2,\"message\":\"Scan not started\"}\n");
  }
}

// A thread that cannot be started (here: the process has reached its user's process limit) closes the
// connection it was for; the server goes on and serves the next one once a thread is free again.
TEST_F(ServiceTest, ConnectionThreadsThatCannotStartLeaveTheServerRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "the service needs a user of its own to run under a process limit";
  // A user of no other process: its process limit counts only the child's threads.
  const std::string uid = std::to_string(1000000 + getpid());
  int port = 0;
  const pid_t pid = spawnServiceChild(&port, {uid, "1"});  // one thread besides the server's
  ASSERT_GT(pid, 0);
  std::vector<std::unique_ptr<rawConn>> held;
  for (int i = 0; i < 20; i++) held.push_back(std::make_unique<rawConn>(port));
  {
    Client c = NewClient("127.0.0.1:" + std::to_string(port), DefaultHTTPClient(), "a");
    base::Result<RestOutput> ping = c.Ping();
    const bool served = ping.ok() && ping->Rc == ReplyCode::Success;
    EXPECT_TRUE(served) << (ping.ok() ? ping->Message : ping.error().message());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the service ended";
    if (!served) kill(pid, SIGKILL);  // an abort would not reach it either
    // The process ends as soon as the run has ended, maybe before its reply is out.
    base::Result<Request> abort = c.newRequest("POST", "/scan/{scanid}/abort");
    RestOutput out;
    if (abort.ok()) c.doRequest(*abort, out).IgnoreError();
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Whole runs ----

TEST_F(ServiceTest, FullScanInBatchesIsCommittedAndASecondScanFindsNothing) {
  makeTree(7);  // with the root and three folders: 11 items
  // Folders changed before the second of the scan: their ages are their times (one from this second would be
  // recorded a second earlier).
  for (const char* d : {"d0", "d1", "d2"}) {
    const timespec past[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree + "/" + d).c_str(), past, 0), 0);
  }
  {
    Service svc;
    ASSERT_EQ(svc.start(options(3)).Rc, ReplyCode::Success);
    // Each batch must be in the T-Log by the time it is handed out.
    std::vector<Batch> batches = svc.drain([&](const Batch& b) {
      const auto tlog = tlogRows();
      for (const UploadItem& i : b) EXPECT_TRUE(tlog.count(i.ServerPath)) << i.ServerPath;
      return Service::commitAll(b);
    });
    ASSERT_EQ(batches.size(), 4u);
    for (size_t i = 0; i + 1 < batches.size(); i++) EXPECT_EQ(batches[i].size(), 3u);
    EXPECT_EQ(batches.back().size(), 2u);
    for (const auto& [path, word] : wordsOf(batches)) EXPECT_EQ(word, "Added") << path;

    base::Result<StatOutput> stats = svc.c().GetStats();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->Rc, ReplyCode::Success);
    EXPECT_EQ(stats->Result.at("FileAdded"), 7);
    httplib::Client raw("127.0.0.1", svc.port);
    EXPECT_EQ(raw.Get("/scan/a/usn")->body,
              "{\"rc\":2,\"message\":\"The USN journal is not used by this scan\"}\n");
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  }
  EXPECT_TRUE(tlogRows().empty());
  EXPECT_EQ(smapView(), diskView());
  // Folder ages travel through the age task, not through the batches.
  const auto rows = smapRows();
  for (const char* d : {"d0", "d1", "d2"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tree + "/" + d).c_str(), &st), 0);
    EXPECT_GE(rows.at(d).Age, st.st_mtime) << d;
    EXPECT_NE(rows.at(d).Age, scan::MaxAge) << d;
  }
  EXPECT_TRUE(fullRun(3).empty());
}

TEST_F(ServiceTest, ChangesShowWithTheirWords) {
  makeTree(6);
  writeFile(tree + "/becomes_dir", "file");
  fullRun();

  writeFile(tree + "/new.txt", "new");
  writeFile(tree + "/d0/f0", "longer content");
  stdfs::remove(tree + "/d1/f1");
  ASSERT_EQ(chmod((tree + "/d2/f2").c_str(), 0600), 0);
  stdfs::remove(tree + "/becomes_dir");
  writeFile(tree + "/becomes_dir/inner", "x");

  const auto words = fullRun();
  EXPECT_EQ(words.at("new.txt"), "Added");
  EXPECT_EQ(words.at("d0\\f0"), "Modified");
  EXPECT_EQ(words.at("d1\\f1"), "Deleted");
  EXPECT_EQ(words.at("d2\\f2"), "Modified");
  EXPECT_EQ(words.at("becomes_dir"), "CrossRename");
  EXPECT_EQ(words.at("becomes_dir\\inner"), "Added");
  EXPECT_FALSE(words.count("d0\\f3"));
  EXPECT_EQ(smapView(), diskView());
  EXPECT_TRUE(fullRun().empty());
}

TEST_F(ServiceTest, OutcomesThatRecordNothingKeepTheirRowsAndSurplusAnswersAreCounted) {
  makeTree(4);
  testing::ScopedCapture log;
  {
    Service svc;
    ASSERT_EQ(svc.start(options(2)).Rc, ReplyCode::Success);
    svc.drain([&](const Batch& b) {
      std::vector<InputItem> in = Service::commitAll(b);
      for (InputItem& i : in) {
        if (i.ServerPath == "d0\\f0") i.OpType = "UploadFailed";
        if (i.ServerPath == "d1\\f1") i.Stat.reset();
        if (i.ServerPath == "d2\\f2") i.OpType = "update";
      }
      return in;
    });
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  }
  EXPECT_EQ(log->Count("upload of some files failed"), 1u);
  EXPECT_EQ(log->Count("Stat missing in outcome"), 1u);
  EXPECT_EQ(log->Count("Invalid operation type received for smap"), 1u);
  std::set<std::string> kept;
  for (auto& [p, e] : tlogRows()) kept.insert(p);
  EXPECT_EQ(kept, (std::set<std::string>{"d0\\f0", "d1\\f1", "d2\\f2"}));

  Service svc;
  ASSERT_EQ(svc.start(options(2)).Rc, ReplyCode::Success);
  std::vector<InputItem> replayed;
  for (int batches = 0; batches < 2; batches++) {
    RestOutput r = svc.next();
    ASSERT_EQ(r.Rc, ReplyCode::Success);
    std::vector<InputItem> in = Service::commitAll(r.Result);
    replayed.insert(replayed.end(), in.begin(), in.end());
  }
  ASSERT_EQ(replayed.size(), 3u);
  // Every answer twice in one list: only the three outstanding count, and the walk is released.
  std::vector<InputItem> twice = replayed;
  twice.insert(twice.end(), replayed.begin(), replayed.end());
  ASSERT_EQ(svc.c().CommitChanges(twice)->Rc, ReplyCode::Success);
  EXPECT_EQ(wordsOf(svc.drain()), rootOnly());
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  EXPECT_EQ(log->Count("More outcomes posted than items outstanding"), 1u);
  EXPECT_TRUE(tlogRows().empty());
  EXPECT_EQ(smapView(), diskView());
}

TEST_F(ServiceTest, UnansweredItemsAreReplayedBeforeTheWalk) {
  makeTree(4);
  {
    Service svc;
    ASSERT_EQ(svc.start(options(2)).Rc, ReplyCode::Success);
    svc.drain([&](const Batch& b) {
      std::vector<InputItem> in = Service::commitAll(b);
      for (InputItem& i : in) {
        if (i.ServerPath == "d0\\f0" || i.ServerPath == "d1") i.OpType = "UploadFailed";
      }
      return in;
    });
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  }
  ASSERT_EQ(tlogRows().size(), 2u);
  Service svc;
  ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
  // Replay hands out both (folders before what lies below them); the walk waits until both are answered.
  RestOutput a = svc.next();
  RestOutput b = svc.next();
  ASSERT_EQ(a.Result.size(), 1u);
  ASSERT_EQ(b.Result.size(), 1u);
  EXPECT_EQ(a.Result[0].ServerPath, "d0\\f0");
  EXPECT_EQ(a.Result[0].ChangeType, "Added");
  EXPECT_EQ(b.Result[0].ServerPath, "d1");
  EXPECT_EQ(svc.c().GetChanges()->Rc, ReplyCode::NoChanges);
  ASSERT_EQ(svc.c().CommitChanges(Service::commitAll(a.Result))->Rc, ReplyCode::Success);
  ASSERT_EQ(svc.c().CommitChanges(Service::commitAll(b.Result))->Rc, ReplyCode::Success);
  // The walk then finds nothing new.
  EXPECT_EQ(wordsOf(svc.drain()), rootOnly());
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  EXPECT_TRUE(tlogRows().empty());
  EXPECT_EQ(smapView(), diskView());
}

// A run that ends before the uploader answered a cross rename leaves it in the T-Log. The next run must
// hand it out as a cross rename again, or the commit keeps the old subtree of a folder that became a file.
TEST_F(ServiceTest, ReplayedCrossRenamesRemoveTheOldSubtree) {
  writeFile(tree + "/x/a", "a");
  writeFile(tree + "/x/sub/b", "b");
  writeFile(tree + "/y", "y");
  fullRun();
  stdfs::remove_all(tree + "/x");
  writeFile(tree + "/x", "now a file");
  stdfs::remove(tree + "/y");
  writeFile(tree + "/y/c", "c");
  {
    Service svc;
    ASSERT_EQ(svc.start(options()).Rc, ReplyCode::Success);
    const auto words = wordsOf(svc.drain([](const Batch& b) {
      std::vector<InputItem> in = Service::commitAll(b);
      for (InputItem& i : in) {
        if (!i.ServerPath.empty()) i.OpType = "UploadFailed";
      }
      return in;
    }));
    EXPECT_EQ(words.at("x"), "CrossRename");
    EXPECT_EQ(words.at("y"), "CrossRename");
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  }
  ASSERT_EQ(tlogRows().size(), 3u);  // x, y and y\c
  // One item a batch, so that every outcome is committed on its own, in the order handed out.
  Service svc;
  ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
  std::vector<std::string> order;
  for (int i = 0; i < 3; i++) {
    RestOutput r = svc.next();
    ASSERT_EQ(r.Rc, ReplyCode::Success);
    ASSERT_EQ(r.Result.size(), 1u);
    order.push_back(r.Result[0].ServerPath + " " + r.Result[0].ChangeType);
    ASSERT_EQ(svc.c().CommitChanges(Service::commitAll(r.Result))->Rc, ReplyCode::Success);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"x CrossRename", "y CrossRename", "y\\c Added"}));
  // The walk then finds nothing new: the file y\c committed before its folder would have been removed
  // again by the folder's cross rename and reported once more.
  EXPECT_EQ(wordsOf(svc.drain()), rootOnly());
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  EXPECT_TRUE(tlogRows().empty());
  EXPECT_EQ(smapView(), diskView());
  auto m = sqlitesmap::InitDB(db, 1, false);
  ASSERT_TRUE(m.ok());
  for (const char* gone : {"x\\a", "x\\sub", "x\\sub\\b"}) {
    auto row = (*m)->Get(gone);
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(row->has_value()) << gone;
  }
  EXPECT_TRUE((*m)->Close().ok());
}

TEST_F(ServiceTest, DoneBeforeTheEndStopsTheWalkAndTheNextRunHandsTheItemsOutAgain) {
  makeTree(30);
  std::string handedOut;
  {
    Service svc;
    ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
    ASSERT_EQ(svc.next().Result.size(), 1u);  // the file-set root
    RestOutput second = svc.next();
    ASSERT_EQ(second.Result.size(), 1u);
    handedOut = second.Result[0].ServerPath;
    const RestOutput done = svc.done();
    EXPECT_EQ(done.Rc, ReplyCode::Error);
    EXPECT_EQ(done.Message, "Done received before the end of the scan");
    EXPECT_EQ(svc.done(), done);
  }
  EXPECT_TRUE(tlogRows().count(handedOut));
  const auto words = fullRun(5);
  EXPECT_TRUE(words.count(handedOut));
  EXPECT_EQ(words.size() + 1, diskView().size());
  EXPECT_EQ(smapView(), diskView());
}

TEST_F(ServiceTest, AbortWhileReplayedItemsAreUnansweredEndsTheRunWithoutTheWalk) {
  makeTree(3);
  {
    Service svc;
    ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
    // The root alone is never replayed: a second batch makes sure a file is in the T-Log.
    ASSERT_EQ(svc.next().Rc, ReplyCode::Success);
    ASSERT_EQ(svc.next().Rc, ReplyCode::Success);
    ASSERT_EQ(svc.post("abort").Rc, ReplyCode::Success);
  }
  ASSERT_GT(tlogRows().size(), 1u);
  testing::ScopedCapture log;
  Service svc;
  ASSERT_EQ(svc.start(options(100)).Rc, ReplyCode::Success);
  ASSERT_EQ(svc.next().Rc, ReplyCode::Success);
  const RestOutput aborted = svc.post("abort");
  EXPECT_EQ(aborted.Rc, ReplyCode::Success);
  EXPECT_EQ(log->Count("the walk is not started"), 1u);
  // A Done after the abort does not say the scan completed.
  EXPECT_EQ(svc.done(), (RestOutput{ReplyCode::Error, "Scan was aborted: Abort received from uploader", {}}));
}

TEST_F(ServiceTest, AbortOfAPausedScanEnds) {
  makeTree(5);
  Service svc;
  ASSERT_EQ(svc.post("pause").Rc, ReplyCode::Success);
  ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
  EXPECT_EQ(svc.post("abort").Rc, ReplyCode::Success);
  EXPECT_EQ(svc.post("resume").Rc, ReplyCode::Success);
}

// A Pause holds the walk, not the hand-out: every item the walk had found before it still reaches the
// uploader, which needs nothing of the file system to receive it.
TEST_F(ServiceTest, PauseStillHandsOutWhatTheWalkFoundBefore) {
  constexpr int files = 30;
  for (int i = 0; i < files; i++) writeFile(tree + "/f" + std::to_string(i), "x");
  Service svc;
  // One item per batch: the pipeline holds a few batches, the rest of the items wait in the walk's queue.
  ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
  // The one folder's statistics arrive once all its items are queued.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    base::Result<StatOutput> st = svc.c().GetStats();
    ASSERT_TRUE(st.ok());
    auto added = st->Result.find("FileAdded");
    if (added != st->Result.end() && added->second.get<int64_t>() == files) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the walk never found every file";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(svc.post("pause").Rc, ReplyCode::Success);

  std::set<std::string> got;
  while (got.size() < files + 1) {
    base::Result<RestOutput> r = svc.c().GetChanges();
    ASSERT_TRUE(r.ok());
    if (r->Rc == ReplyCode::NoChanges) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "only " << got.size() << " items handed out while paused";
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_EQ(r->Rc, ReplyCode::Success) << r->Message;
    for (const UploadItem& i : r->Result) got.insert(i.ServerPath);
  }
  EXPECT_EQ(svc.post("resume").Rc, ReplyCode::Success);
  EXPECT_EQ(svc.next().Rc, ReplyCode::EndOfScan);
}

// A Pause that arrives while Done or Abort is ending the run would hold the walk the end waits for.
TEST_F(ServiceTest, PauseWhileTheRunEndsIsRefusedAndTheEndGoesOn) {
  makeTree(3);
  struct Case {
    const char* request;
    RestOutput reply;
  };
  const std::vector<Case> cases = {
      {"abort", {ReplyCode::Success, "Success", {}}},
      {"done", {ReplyCode::Error, "Done received before the end of the scan", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto fsys = std::make_shared<holdingFS>(winfs::NewWinFS());
    Service svc(Service::quick(), fsys);
    ASSERT_EQ(svc.start(options(1)).Rc, ReplyCode::Success);
    fsys->entered.Wait();

    RestOutput ended;
    std::thread ending([&] {
      Client c2 = NewClient(svc.addr(), DefaultHTTPClient(), "a");
      base::Result<Request> req = c2.newRequest("POST", std::string("/scan/{scanid}/") + c.request);
      if (req.ok()) c2.doRequest(*req, ended).IgnoreError();  // a failed call leaves an empty record
    });
    // A start request says "Scan has ended" from the moment the end has begun.
    while (svc.start(options(1)).Message != "Scan has ended") std::this_thread::sleep_for(1ms);

    const RestOutput paused = svc.post("pause");
    EXPECT_EQ(paused, (RestOutput{ReplyCode::Error, "Scan is ending: pause not applied", {}}));
    // Without the refusal the gate would now hold the walk, and the end with it, for good.
    if (paused.Rc == ReplyCode::Success) svc.s->fileSystem->Resume();
    fsys->release.Fire();
    ending.join();
    EXPECT_EQ(ended, c.reply);
    EXPECT_EQ(svc.post("pause").Message, "Scan is ending: pause not applied");
    EXPECT_EQ(svc.post("resume").Rc, ReplyCode::Success);
  }
}

TEST_F(ServiceTest, UnusableJournalIsReportedAndTheScanRunsAsAFolderWalk) {
  makeTree(2);
  Service svc;
  ScanOptions o = options();
  o.UseUSN = true;
  o.WalkType = scan::walkTypeUSNWalk;
  const RestOutput r = svc.start(o);
  EXPECT_EQ(r.Rc, ReplyCode::USNError);
  EXPECT_FALSE(r.Message.empty());
  EXPECT_EQ(wordsOf(svc.drain()).size(), 5u);
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
}

// The uploader's side of journal scans: the first falls back to a folder walk and tells the journal's
// position; the next, started from that position, hands out what changed since and a new position.
// Journal scans of a tree of four files over a test journal device, as the uploader runs them.
struct journalScans {
  std::shared_ptr<usn::testutil::TestDevice> dev;
  ServiceSettings st;
  ScanOptions o;

  // The first scan: a folder walk (no position yet) that tells the journal's position.
  USNDetailOutput first() const {
    Service svc(st);
    const RestOutput r = svc.start(o);
    EXPECT_EQ(r, (RestOutput{ReplyCode::USNError, std::string(scanopen::kNoRecord), {}}));  // no position yet
    EXPECT_EQ(wordsOf(svc.drain()).size(), 8u);                   // root, 3 folders, 4 files
    base::Result<USNDetailOutput> u = svc.c().USNDetail();
    EXPECT_TRUE(u.ok());
    if (!u.ok()) return {};
    EXPECT_EQ(u->Rc, ReplyCode::Success);
    EXPECT_EQ(u->JournalID, dev->Journal().UsnJournalID);
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
    return *u;
  }
};

TEST_F(ServiceTest, JournalScansContinueFromThePositionTheLastScanTold) {
  makeTree(4);
  journalScans j{std::make_shared<usn::testutil::TestDevice>(false, tree), Service::quick(), options()};
  j.st.OpenJournal = scan::DeviceJournal(j.dev);
  j.o.UseUSN = true;
  j.o.WalkType = scan::walkTypeUSNWalk;
  const USNDetailOutput first = j.first();
  const auto& dev = j.dev;
  const auto& st = j.st;
  ScanOptions& o = j.o;

  writeFile(tree + "/d1/new.txt", "new");
  dev->Append(dev->Track(tree + "/d1/new.txt"), "new.txt");
  o.USNWalkParams = USNParams{false, first.JournalID, first.LastUSN};
  Service svc(st);
  EXPECT_EQ(svc.start(o).Rc, ReplyCode::Success);
  auto words = wordsOf(svc.drain());
  words.erase("d1");  // its modification time may or may not have moved within the second
  EXPECT_EQ(words, (std::map<std::string, std::string>{{"", "Added"}, {"d1\\new.txt", "Added"}}));
  base::Result<USNDetailOutput> u = svc.c().USNDetail();
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->JournalID, first.JournalID);
  EXPECT_GT(u->LastUSN, first.LastUSN);
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
}

// A journal that cannot be read to its end during the scan: the scan walks the folders, the usn route answers
// rc 4 with the reason instead of a position, and the next journal scan walks the folders too (the state map
// recorded no position), which gives a position again.
TEST_F(ServiceTest, AJournalLostDuringTheScanIsToldByTheUSNRoute) {
  makeTree(4);
  journalScans j{std::make_shared<usn::testutil::TestDevice>(false, tree), Service::quick(), options()};
  j.st.OpenJournal = scan::DeviceJournal(j.dev);
  j.o.UseUSN = true;
  j.o.WalkType = scan::walkTypeUSNWalk;
  const USNDetailOutput first = j.first();
  const auto& dev = j.dev;
  const auto& st = j.st;
  ScanOptions& o = j.o;
  writeFile(tree + "/d1/new.txt", "new");
  dev->Append(dev->Track(tree + "/d1/new.txt"), "new.txt");
  writeFile(tree + "/d2/unnamed.txt", "never named by the journal");
  dev->SetRecordsPerRead(1);
  dev->FailReadNumber(2);
  o.USNWalkParams = USNParams{false, first.JournalID, first.LastUSN};
  {
    Service svc(st);
    EXPECT_EQ(svc.start(o).Rc, ReplyCode::Success);
    const auto words = wordsOf(svc.drain());
    EXPECT_EQ(words.count("d1\\new.txt"), 1u);
    EXPECT_EQ(words.count("d2\\unnamed.txt"), 1u);
    base::Result<USNDetailOutput> u = svc.c().USNDetail();
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Rc, ReplyCode::USNError);
    EXPECT_EQ(u->Message.rfind("USN journal could not be read to the end: ", 0), 0u) << u->Message;
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  }
  Service svc(st);
  const RestOutput again = svc.start(o);
  EXPECT_EQ(again, (RestOutput{ReplyCode::USNError, std::string(scanopen::kNoPosition), {}}));
  EXPECT_EQ(wordsOf(svc.drain()), (std::map<std::string, std::string>{{"", "Added"}}));
  base::Result<USNDetailOutput> u = svc.c().USNDetail();
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Rc, ReplyCode::Success);
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
}

// The usn route tells a position only once the walk that starts from it completed: a position kept after a
// walk that failed, was stopped, or has not ended would make the next scan skip what this one never
// reported. A position past the one the state map recorded is refused the same way (rc 4, a folder walk).
TEST_F(ServiceTest, JournalPositionIsToldOnlyAfterAWalkThatCompleted) {
  makeTree(4);
  auto dev = std::make_shared<usn::testutil::TestDevice>(false, tree);
  ServiceSettings st = Service::quick();
  st.OpenJournal = scan::DeviceJournal(dev);
  ScanOptions o = options(1);
  o.UseUSN = true;
  o.WalkType = scan::walkTypeUSNWalk;
  {
    Service svc(st);
    ASSERT_EQ(svc.start(o).Rc, ReplyCode::USNError);
    ASSERT_EQ(svc.next().Rc, ReplyCode::Success);  // the walk goes on: more batches wait
    EXPECT_EQ(svc.c().USNDetail()->Rc, ReplyCode::Error);
    EXPECT_EQ(svc.c().USNDetail()->Message, "The scan has not completed yet");
    ASSERT_EQ(svc.post("abort").Rc, ReplyCode::Success);
    const base::Result<USNDetailOutput> u = svc.c().USNDetail();
    EXPECT_EQ(u->Rc, ReplyCode::Error);
    EXPECT_EQ(u->Message, "The scan did not complete, no journal position to keep: Abort received from uploader");
    EXPECT_EQ(u->JournalID, 0u);
  }
  USNDetailOutput told;
  {
    Service svc(st);
    ASSERT_EQ(svc.start(o).Rc, ReplyCode::USNError);  // the aborted walk recorded nothing
    svc.drain();
    told = *svc.c().USNDetail();
    EXPECT_EQ(told.Rc, ReplyCode::Success);
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  }
  // A change, then a start from a position past it: the change would never be reported.
  writeFile(tree + "/d1/new.txt", "new");
  dev->Append(dev->Track(tree + "/d1/new.txt"), "new.txt");
  o.USNWalkParams = USNParams{false, told.JournalID, dev->Journal().NextUsn};
  Service svc(st);
  const RestOutput r = svc.start(o);
  EXPECT_EQ(r.Rc, ReplyCode::USNError);
  EXPECT_EQ(r.Message, "the journal position " + std::to_string(dev->Journal().NextUsn) + " is later than " +
                           std::to_string(told.LastUSN) + ", where the last complete scan stopped");
  EXPECT_EQ(wordsOf(svc.drain()).count("d1\\new.txt"), 1u);
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
}

// A setup that cannot be what was meant is refused before anything is reported: a root path that does not
// exist (a typo, a volume not mounted) would otherwise have every entry below it reported deleted, and a
// state map of another volume every entry of its file set.
TEST_F(ServiceTest, StartRefusesAMissingRootAndAStateMapOfAnotherVolume) {
  makeTree(3);
  fullRun();
  const auto before = smapRows();
  ScanOptions typo = options();
  typo.RootPaths = {"/d0", "/dco"};
  {
    Service svc;
    const RestOutput r = svc.start(typo);
    EXPECT_EQ(r.Rc, ReplyCode::Error);
    EXPECT_EQ(r.Message, "Error creating walker: root path /dco does not exist (" + tree + "/dco)");
  }
  EXPECT_EQ(smapRows(), before);

  {
    auto m = sqlitesmap::InitDB(db, 1, false);
    ASSERT_TRUE(m.ok());
    auto rec = (*m)->GetScanRecord();
    ASSERT_TRUE(rec.ok() && rec->has_value());
    smap::ScanRecord other = **rec;
    other.Volume = "fsid 0123456789abcdef";
    ASSERT_TRUE((*m)->PutScanRecord(other).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  Service svc;
  const RestOutput r = svc.start(options());
  EXPECT_EQ(r.Rc, ReplyCode::Error);
  EXPECT_NE(r.Message.find("state map " + db + " pictures the volume fsid 0123456789abcdef, not the volume fsid "),
            std::string::npos)
      << r.Message;
  EXPECT_NE(r.Message.find(" of " + tree + "; "), std::string::npos) << r.Message;
  EXPECT_EQ(smapRows(), before);
}

// A process killed between handing a batch out and the outcome being posted loses nothing.
TEST_F(ServiceTest, KilledProcessHandsTheSameItemsOutAgain) {
  makeTree(8);
  int port = 0;
  const pid_t pid = spawnServiceChild(&port);
  ASSERT_GT(pid, 0);

  std::set<std::string> handedOut;
  {
    Client c = NewClient("127.0.0.1:" + std::to_string(port), DefaultHTTPClient(), "a");
    ASSERT_EQ(c.StartScan(options(3))->Rc, ReplyCode::Success);
    for (int got = 0; got < 2;) {
      base::Result<RestOutput> r = c.GetChanges();
      ASSERT_TRUE(r.ok());
      if (r->Rc == ReplyCode::NoChanges) continue;
      ASSERT_EQ(r->Rc, ReplyCode::Success);
      for (const UploadItem& i : r->Result) handedOut.insert(i.ServerPath);
      got++;
    }
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Everything handed out is in the T-Log (the file-set root is never replayed: every walk reports it).
  handedOut.erase("");
  const auto tlog = tlogRows();
  for (const std::string& p : handedOut) EXPECT_TRUE(tlog.count(p)) << p;

  Service svc;
  ASSERT_EQ(svc.start(options(3)).Rc, ReplyCode::Success);
  const auto words = wordsOf(svc.drain());
  EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  for (const std::string& p : handedOut) EXPECT_TRUE(words.count(p)) << p;
  EXPECT_TRUE(tlogRows().empty());
  EXPECT_EQ(smapView(), diskView());
  EXPECT_TRUE(fullRun().empty());
}

// A second scan of the same file set, in another process, is told at once why it cannot start, and can
// start once the first one is gone.
TEST_F(ServiceTest, StateMapOfAScanInAnotherProcessRefusesTheStart) {
  makeTree(3);
  int port = 0;
  const pid_t pid = spawnServiceChild(&port);
  ASSERT_GT(pid, 0);
  std::optional<Client> other = NewClient("127.0.0.1:" + std::to_string(port), DefaultHTTPClient(), "a");
  ASSERT_EQ(other->StartScan(options())->Rc, ReplyCode::Success);

  {
    Service svc;
    const RestOutput refused = svc.start(options());
    EXPECT_EQ(refused, (RestOutput{ReplyCode::Error,
                                   "Error creating walker: state map " + db + " is in use by another process (" + db +
                                       "-lock is locked)",
                                   {}}));
    // The other process dies (its hold goes with it); this scan may then start.
    other.reset();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(svc.start(options()).Rc, ReplyCode::Success);
    svc.drain();
    EXPECT_EQ(svc.done().Rc, ReplyCode::Success);
  }
  EXPECT_EQ(smapView(), diskView());
}

// ---- Outcome lists ----

TEST(ProcessInputList, OutcomeWordsBecomeStateMapWork) {
  Stat st;
  st.IsDir = true;
  st.MTime = 5;
  st.Size = 9;
  st.Ino = 3;
  st.InoHigh = 4;
  st.Mode = 040755;
  st.MDAttr = 16;
  st.ACLSum = "AQID";
  const std::vector<InputItem> items = {
      {"a", "Update", st},      {"b", "Delete", {}},       {"c", "UploadFailed", {}},
      {"d", "CrossUpdate", st}, {"e", "update", st},       {"f", "Update", std::nullopt},
  };
  InputLists l = processInputList(items);
  ASSERT_TRUE(l.Err.ok());
  ASSERT_EQ(l.commitList.size(), 2u);
  EXPECT_EQ(l.commitList[0], (smap::Entry{"a", true, 5, 0, 3, 4, 0, 9, 040755, std::string("\1\2\3"), 16}));
  EXPECT_EQ(l.commitList[1].Path, "d");
  EXPECT_EQ(l.deleteList, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(l.failedList, (std::vector<std::string>{"c"}));

  Stat badSum = st;
  badSum.ACLSum = "AQI";
  l = processInputList(std::vector<InputItem>{{"a", "Update", st}, {"b", "Update", badSum}});
  EXPECT_FALSE(l.Err.ok());
  EXPECT_TRUE(l.commitList.empty() && l.deleteList.empty() && l.failedList.empty());
}

// ---- Processor limit ----

TEST(CPUResources, LimitFollowsMaxGoCPUsOrAQuarterOfTheMachine) {
  struct Case {
    int64_t maxGo;
    int logical, want;
  };
  for (const Case& c : std::vector<Case>{{0, 8, 2}, {0, 1, 1}, {0, 5, 2}, {0, 4, 1}, {3, 8, 3}, {0, 0, 1}}) {
    EXPECT_EQ(allowedCPUs(c.maxGo, c.logical), c.want) << c.maxGo << " " << c.logical;
  }
  for (bool enforced : {false, true}) {
    ScanOptions o;
    o.ScanWorkerCount = 4;
    o.EnforceScanWC = enforced;
    o.MaxGoCPUs = 64;
    setScannerCPUResources(o, 1);
    EXPECT_EQ(o.ScanWorkerCount, enforced ? 4 : 1);
  }
}

TEST(CPUResources, TheLimitHoldsForThreadsThatAlreadyRun) {
  const int all = logicalProcessorCount();
  base::Event limited, measured;
  int seen = 0;
  std::thread early([&] {
    limited.Wait();
    seen = currentCPUCount();
    measured.Fire();
  });
  ASSERT_TRUE(limitProcessCPUs(1).ok());
  limited.Fire();
  measured.Wait();
  early.join();
  EXPECT_EQ(seen, 1);
  ASSERT_TRUE(limitProcessCPUs(all).ok());
  EXPECT_EQ(currentCPUCount(), all);
}

}  // namespace
}  // namespace quillon::cmd
