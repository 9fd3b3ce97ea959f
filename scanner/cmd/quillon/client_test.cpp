/*
 * Runs the quillon client against real HTTP servers on the loopback address, checking the requests
 * it sends, the errors it returns and the failure counting of its watchdog. Server handlers run on
 * httplib's threads while the test thread makes the calls, so what they record is held under a
 * mutex or in atomics. The client tests compare a recorded request or a decoded reply with a
 * table. The watchdog tests script the uploader's answers by ping number, replace the process exit
 * with a recorder and read the log through a capture. Declaration order matters in these tests,
 * because objects used by a running thread must outlive it.
 */
#include "scanner/cmd/quillon/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "scanner/cmd/quillon/client_testserver.h"

namespace quillon::cmd {
namespace {

using testing::LoopbackServer;
using testing::replyJSON;
using testing::ScopedCapture;

// One request as the server received it. An absent header reads as an empty string, so
// hasContentType is what tells a missing Content-Type from an empty one.
struct Seen {
  std::string method, target, contentType, accept, userAgent, body;
  bool hasContentType = false;
};

// Records every request and answers each with a fixed JSON object.
class RecordingServer {
 public:
  // The same handler serves GET and POST for every path, so a wrong method or path shows up as a
  // mismatch in the test and not as a 404. Start() comes last because the routes must exist before
  // serving begins.
  RecordingServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method,
             req.target,
             req.get_header_value("Content-Type"),
             req.get_header_value("Accept"),
             req.get_header_value("User-Agent"),
             req.body,
             req.has_header("Content-Type")};
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Recorded before the reply is set, so once a client call has returned, Last() already
        // sees its request.
        seen_.push_back(s);
      }
      // Stats replies decode into a different record, whose result is a set of named numbers, so
      // that route needs its own body.
      replyJSON(res, req.target.find("/stats") != std::string::npos
                         ? R"({"rc":0,"message":"Success","result":{"FilesScanned":7}})"
                         : R"({"rc":0,"message":"Success"})");
    };
    server_.svr().Get(".*", handler);
    server_.svr().Post(".*", handler);
    server_.Start();
  }
  // Needs at least one recorded request, as back() on an empty vector is undefined.
  Seen Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.back();
  }
  std::string addr() const { return server_.addr(); }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

TEST(ClientTest, EachCallSendsItsMethodPathHeadersAndBody) {
  RecordingServer server;
  Client c = NewClient(server.addr(), DefaultHTTPClient(), "a b/%");
  EXPECT_EQ(c.BaseURL(), "http://" + server.addr());
  EXPECT_EQ(c.UserAgent(), "quillon");

  ScanOptions opts;
  opts.RootPaths = {"/"};
  opts.FSetDir = "/tmp/x&y";
  std::string optsJSON;
  // The expected bodies come from the encoder newRequest itself uses. The table therefore checks
  // that the encoded bytes reach the server unchanged, not what the JSON looks like.
  ASSERT_TRUE(encodeJSON(optsJSON, opts).ok());
  const std::vector<InputItem> list = {{"a\\b", "Update", Stat{}}, {"c", "Delete", std::nullopt}};
  std::string listJSON;
  ASSERT_TRUE(encodeJSON(listJSON, list).ok());

  struct Case {
    std::function<base::Error()> call;
    std::string method, target, body;
  };
  // Reduces a reply to its error so that calls with different reply types fit one table.
  auto rest = [](base::Result<RestOutput> r) {
    if (r.ok()) {
      EXPECT_EQ(r->Message, "Success");
    }
    return r.ok() ? base::Error() : r.error();
  };
  // The scan ID "a b/%" as one segment: the space becomes %20, the slash %2F and the percent sign
  // %25. An unescaped slash would split the ID into two path segments.
  const std::string id = "a%20b%2F%25";
  // An empty body column means that no body and no Content-Type may be sent, which includes Done
  // although it is a POST.
  const Case cases[] = {
      {[&] { return rest(c.Ping()); }, "GET", "/scan/" + id + "/ping", ""},
      {[&] { return rest(c.StartScan(opts)); }, "POST", "/scan/" + id + "/start", optsJSON},
      {[&] { return rest(c.GetChanges()); }, "GET", "/scan/" + id + "/changes", ""},
      {[&] { return rest(c.CommitChanges(list)); }, "POST", "/scan/" + id + "/changes", listJSON},
      {[&] { return rest(c.Done()); }, "POST", "/scan/" + id + "/done", ""},
      {[&] {
         base::Result<StatOutput> r = c.GetStats();
         if (r.ok()) {
           EXPECT_EQ(r->Result.at("FilesScanned"), 7);
         }
         return r.ok() ? base::Error() : r.error();
       },
       "GET", "/scan/" + id + "/stats", ""},
      {[&] { return rest(c.RegisterScanner(RegisterInput{4242})); }, "POST", "/upload/" + id + "/register",
       "{\"port\":4242}\n"},
      {[&] { return rest(c.PingUploader()); }, "GET", "/upload/" + id + "/ping", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    base::Error err = tc.call();
    // Stops here on failure, because Last() could otherwise return the previous case's request, or
    // find none at all.
    ASSERT_TRUE(err.ok()) << err.message();
    const Seen s = server.Last();
    EXPECT_EQ(s.method, tc.method);
    // target is the undecoded request target, so the percent escapes are still visible for
    // comparison.
    EXPECT_EQ(s.target, tc.target);
    EXPECT_EQ(s.body, tc.body);
    EXPECT_EQ(s.accept, "application/json");
    EXPECT_EQ(s.userAgent, "quillon");
    EXPECT_EQ(s.hasContentType, !tc.body.empty());
    if (!tc.body.empty()) {
      EXPECT_EQ(s.contentType, "application/json");
    }
  }
}

TEST(ClientTest, EscapePathSegment) {
  // Escaping works byte by byte with uppercase digits: the two UTF-8 bytes C3 A9 become %C3%A9.
  // The unreserved marks - _ . ~ stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"standalone", "standalone"}, {"a b", "a%20b"},         {"x/y", "x%2Fy"},       {"50%", "50%25"},
      {"q?#", "q%3F%23"},           {"A-z_0.9~", "A-z_0.9~"}, {"\xc3\xa9", "%C3%A9"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
}

TEST(ClientTest, ReplyIsDecodedWhateverTheStatus) {
  LoopbackServer server;
  // Status 500 together with rc 2 still counts as a successful call; the caller gets both rc and
  // message to judge.
  server.svr().Get("/scan/s/ping", [](const httplib::Request&, httplib::Response& res) {
    replyJSON(res, R"({"rc":2,"message":"busy"})", 500);
  });
  server.svr().Get("/scan/s/changes", [](const httplib::Request&, httplib::Response& res) {
    replyJSON(res, R"({"rc":0,"message":"Success","result":[{"server_path":"a","change_type":"Added"}]})");
  });
  server.svr().Get("/scan/s/stats",
                   [](const httplib::Request&, httplib::Response& res) { replyJSON(res, R"({"rc":"zero"})"); });
  server.Start();
  Client c = NewClient(server.addr(), DefaultHTTPClient(), "s");

  base::Result<RestOutput> ping = c.Ping();
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  EXPECT_EQ(ping->Rc, 2);
  EXPECT_EQ(ping->Message, "busy");

  base::Result<RestOutput> changes = c.GetChanges();
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->Result.size(), 1u);
  EXPECT_EQ(changes->Result[0].ServerPath, "a");

  // httplib answers an unknown route with 404 and no JSON; a wrongly typed member is no reply either.
  for (base::Result<RestOutput> r : {c.Done(), c.StartScan(ScanOptions{})}) {
    ASSERT_FALSE(r.ok());
    // The exchange itself completed, so the error is kInvalid and not kIO; the HTTP status appears
    // only in the message.
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid);
    EXPECT_NE(r.error().message().find("404"), std::string::npos) << r.error().message();
  }
  base::Result<StatOutput> stats = c.GetStats();
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().kind(), base::ErrorKind::kInvalid);
}

TEST(ClientTest, TransportFailuresAreErrors) {
  const int deadPort = testing::DeadPort();
  Client refused = NewClient("127.0.0.1:" + std::to_string(deadPort), DefaultHTTPClient(), "s");
  base::Result<RestOutput> r = refused.Ping();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kIO);
  EXPECT_NE(r.error().message().find("/scan/s/ping"), std::string::npos) << r.error().message();

  // In turn: no port, port zero, a port above 65535, a port that is no number, and no host.
  // NewClient accepts each one and the first call reports it.
  for (const char* addr : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:x", ":80"}) {
    Client bad = NewClient(addr, DefaultHTTPClient(), "s");
    base::Result<RestOutput> b = bad.PingUploader();
    ASSERT_FALSE(b.ok()) << addr;
    EXPECT_EQ(b.error().kind(), base::ErrorKind::kInvalid) << addr;
  }
}

// A peer that accepts the connection and never answers must not hold a call forever.
TEST(ClientTest, SilentPeerFailsAtTheReadLimit) {
  // Declared before the server so that it outlives the handler thread waiting on it.
  base::Event release;
  LoopbackServer server;
  server.svr().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    release.Wait();
    replyJSON(res, R"({"rc":0,"message":"Success"})");
  });
  server.Start();
  HTTPClient quick;
  quick.ReadTimeout = std::chrono::milliseconds(200);
  Client c = NewClient(server.addr(), quick, "s");
  base::Result<RestOutput> r = c.PingUploader();
  // Must come before the assertions: a failing ASSERT leaves the function, and the server's
  // destructor would then wait for a handler still blocked in Wait().
  release.Fire();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kIO);
}

// A fake uploader whose ping route follows a script: true answers, false fails (a reply that is not JSON).
class FakeUploader {
 public:
  // alive receives the zero-based number of the ping, and pings_ counts failed pings as well as
  // answered ones.
  explicit FakeUploader(std::function<bool(int)> alive) : alive_(std::move(alive)) {
    server_.svr().Get("/upload/scan1/ping", [this](const httplib::Request&, httplib::Response& res) {
      const int n = pings_++;
      if (alive_(n)) {
        replyJSON(res, R"({"rc":2,"message":"x"})");  // rc is not examined: an answer is an answer
      } else {
        // The plain text body is what makes this ping fail; a 503 with a decodable body would
        // count as an answer.
        res.status = 503;
        res.set_content("unavailable", "text/plain");
      }
    });
    server_.svr().Post("/upload/scan1/register", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        registered_ = req.body;
      }
      replyJSON(res, R"({"rc":0,"message":"Success"})");
    });
    server_.Start();
  }
  int port() const { return server_.port(); }
  std::string addr() const { return server_.addr(); }
  int pings() const { return pings_.load(); }
  std::string registered() {
    std::lock_guard<std::mutex> lk(mu_);
    return registered_;
  }

 private:
  std::function<bool(int)> alive_;
  std::atomic<int> pings_{0};
  std::mutex mu_;
  std::string registered_;  // guarded by mu_
  LoopbackServer server_;   // last: stops before the fields its handlers use go
};

// Stands in for the process exit. The function in settings() captures this object, so the recorder
// must outlive any watchdog using it. The initial code -1 differs from every real exit code
// expected here.
struct ExitRecorder {
  std::atomic<int> calls{0};
  std::atomic<int> code{-1};
  MonitorSettings settings() {
    MonitorSettings s;
    s.PingInterval = std::chrono::milliseconds(1);
    s.RetryInterval = std::chrono::milliseconds(1);
    s.Exit = [this](int c) {
      code = c;
      calls++;
    };
    return s;
  }
};

TEST(MonitorUploaderTest, ExitsAfterElevenFailuresInARowAndResetsOnSuccess) {
  struct Case {
    const char* name;
    std::function<bool(int)> alive;
    int wantPings;
    size_t wantRetries;
  };
  // Each failure but the last of a run of eleven logs a retry. In the third case pings 0-9 fail,
  // 10 answers, 11-20 fail and 21 answers, which makes 22 pings; 22-32 then fail, giving 33 pings
  // and 10 + 10 + 10 = 30 retries.
  const Case cases[] = {
      {"gone from the start", [](int) { return false; }, 11, 10},
      {"alive, then gone", [](int n) { return n < 3; }, 3 + 11, 10},
      // Ten failures, one answer, ten failures, one answer: the count restarts each time.
      {"recovers twice", [](int n) { return n == 10 || n == 21; }, 22 + 11, 30},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedCapture log;
    FakeUploader uploader(tc.alive);
    ExitRecorder exit;
    Client c = NewClient(uploader.addr(), DefaultHTTPClient(), "scan1");
    base::Event stop;
    // Runs on the test thread and returns because the recorded Exit returns; stop is never fired.
    monitorUploader(c, exit.settings(), stop);
    EXPECT_EQ(exit.calls.load(), 1);
    EXPECT_EQ(exit.code.load(), 1);
    EXPECT_EQ(uploader.pings(), tc.wantPings);
    // The text says 3 seconds even though retries are 1 ms apart here, so it does not follow
    // RetryInterval.
    EXPECT_EQ(log->Count(R"(info quillon="Retrying PingUploader after 3 seconds")"), tc.wantRetries);
    const std::vector<std::string> lines = log->Lines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests for a prefix, leaving the error text after "Error=" open.
    EXPECT_EQ(lines.back().rfind(R"(error quillon="Uploader is unreachable. Exiting." Error=)", 0), 0u) << lines.back();
    EXPECT_EQ(log->Count("Uploader is unreachable"), 1u);
  }
}

TEST(MonitorUploaderTest, UploaderThatStopsListeningEndsTheProcess) {
  ScopedCapture log;
  ExitRecorder exit;
  auto uploader = std::make_unique<FakeUploader>([](int) { return true; });
  Client c = NewClient(uploader->addr(), DefaultHTTPClient(), "scan1");
  // Shows that the address worked first, so the later failures come from the server going away.
  ASSERT_TRUE(c.PingUploader().ok());
  uploader.reset();  // connection refused from now on
  base::Event stop;
  monitorUploader(c, exit.settings(), stop);
  EXPECT_EQ(exit.calls.load(), 1);
  EXPECT_EQ(log->Count("Retrying PingUploader after 3 seconds"), 10u);
}

TEST(MonitorUploaderTest, RegisterThenWatch) {
  ScopedCapture log;
  FakeUploader uploader([](int) { return true; });
  ExitRecorder exit;
  // Declared after the log, uploader and recorder, so an early return destroys it first and joins
  // its thread while they still exist.
  std::unique_ptr<UploaderWatchdog> watchdog;
  base::Error err =
      registerAndMonitorUploader(uploader.port(), "scan1", 31337, &watchdog, DefaultHTTPClient(), exit.settings());
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(watchdog, nullptr);
  EXPECT_EQ(uploader.registered(), "{\"port\":31337}\n");
  while (uploader.pings() < 3) std::this_thread::yield();
  watchdog.reset();  // stops and joins
  // Read after the join, so no ping can still change the count.
  EXPECT_EQ(exit.calls.load(), 0);
  EXPECT_EQ(log->Count("Retrying"), 0u);
}

TEST(MonitorUploaderTest, RegistrationFailureIsLoggedAndReturned) {
  ScopedCapture log;
  const int deadPort = testing::DeadPort();
  std::unique_ptr<UploaderWatchdog> watchdog;
  // Uses the default settings, whose Exit would end the test process; the null watchdog checked
  // below shows that no loop was started.
  base::Error err = registerAndMonitorUploader(deadPort, "scan1", 1, &watchdog);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(watchdog, nullptr);
  // The key is lowercase here, unlike "Error=" in the watchdog's final record, and Count() is
  // case-sensitive.
  EXPECT_EQ(log->Count(R"(error quillon="Error registering scanner" error=)"), 1u);
}

}  // namespace
}  // namespace quillon::cmd
