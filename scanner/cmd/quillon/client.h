// The JSON-over-HTTP client of quillon: registration with the uploader and its liveness watchdog in backup
// mode, and the standalone driver's calls to the process's own scan control interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "scanner/cmd/quillon/wire.h"

namespace httplib {
class Client;
}

namespace quillon::cmd {

// Consecutive failed pings tolerated after the first failure: the watchdog ends the process on the 11th.
inline constexpr int PingUploaderRetryCount = 10;

// Transport settings of a Client. There is no limit on a whole request (Done may legitimately wait for
// outstanding commits); the connect, read and write limits apply to each step, so a peer that accepts a
// connection and never answers fails the request instead of holding it forever.
struct HTTPClient {
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::chrono::milliseconds ReadTimeout{30'000};  // longest silence while waiting for a reply
  std::chrono::milliseconds WriteTimeout{30'000};
};

// The settings every production caller uses: connect 10 s, read 30 s, write 30 s. A normal reply on the
// loopback takes milliseconds, and the slowest legitimate reply (Done waiting for the last commits) seconds.
HTTPClient DefaultHTTPClient();

// A request as newRequest builds it: the path is already resolved and escaped.
struct Request {
  std::string Method;
  std::string Path;  // escaped path below BaseURL
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;  // JSON ending in a line feed; empty without a body
};

// What do reports of a reply besides the decoded record.
struct Response {
  int StatusCode = 0;
};

// Client of one scan ID at one loopback port. Calls may be made from any thread; calls on one Client are
// serialised on its single kept-open connection. Every call returns the decoded reply record or an error:
// kIO for a transport failure (refused, reset, time limit), kInvalid for a body that does not encode or a
// reply that does not decode. The reply's rc is never examined here. The HTTP status is not examined either:
// any status with a decodable body succeeds.
class Client {
 public:
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& ScanID() const { return scanID_; }
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& UserAgent() const { return userAgent_; }

  base::Result<RestOutput> Ping();
  base::Result<RestOutput> StartScan(const ScanOptions& options);
  base::Result<RestOutput> GetChanges();
  base::Result<RestOutput> CommitChanges(const std::vector<InputItem>& items);
  base::Result<RestOutput> Done();
  base::Result<StatOutput> GetStats();
  base::Result<USNDetailOutput> USNDetail();
  base::Result<RestOutput> RegisterScanner(const RegisterInput& input);
  base::Result<RestOutput> PingUploader();

  // path is a template whose first "{scanid}" becomes the percent-encoded scan ID.
  base::Result<Request> newRequest(std::string_view method, std::string_view path) const;
  template <typename Body>
  base::Result<Request> newRequest(std::string_view method, std::string_view path, const Body& body) const {
    std::string encoded;
    base::Error err = encodeJSON(encoded, body);
    if (!err.ok()) return err;
    return buildRequest(method, path, std::move(encoded), true);
  }

  // Sends the request and decodes the reply body into reply, whatever the HTTP status.
  base::Result<Response> doRequest(const Request& req, RestOutput& reply);
  base::Result<Response> doRequest(const Request& req, StatOutput& reply);
  base::Result<Response> doRequest(const Request& req, USNDetailOutput& reply);

 private:
  friend Client NewClient(std::string_view addr, const HTTPClient& httpClient, std::string scanID);
  Client() = default;

  struct RawReply {
    int status = 0;
    std::string body;
  };
  base::Result<Request> buildRequest(std::string_view method, std::string_view path, std::string body,
                                     bool hasBody) const;
  base::Result<RawReply> send(const Request& req);
  template <typename Reply>
  base::Result<Response> sendAndDecode(const Request& req, Reply& reply);
  std::string describe(const Request& req) const;
  template <typename Reply>
  base::Result<Reply> call(base::Result<Request> req);

  std::string scanID_;
  std::string baseURL_;  // http://host:port, no path
  std::string userAgent_;
  base::Error addrErr_;  // set when the address did not parse: every call fails with it
  std::unique_ptr<httplib::Client> httpClient_;
};

// addr is "host:port" (callers pass "127.0.0.1:<port>"). An address that does not parse does not fail here:
// every call of the client then fails with kInvalid, so the caller's ordinary error path reports it.
Client NewClient(std::string_view addr, const HTTPClient& httpClient, std::string scanID);

// The scan ID as one path segment: everything but the unreserved characters of RFC 3986 is %XX-encoded.
std::string escapePathSegment(std::string_view s);

// Timing and exit action of the watchdog; the program uses these defaults.
struct MonitorSettings {
  std::chrono::milliseconds PingInterval{5'000};
  std::chrono::milliseconds RetryInterval{3'000};
  // Ends the process; tests record the code instead. When it returns, monitorUploader returns.
  std::function<void(int)> Exit = [](int code) { std::_Exit(code); };
};

// The watchdog loop: pings the uploader every PingInterval; after a failure retries every RetryInterval and
// after PingUploaderRetryCount + 1 failures in a row logs "Uploader is unreachable. Exiting." and calls
// settings.Exit(1). A success resets the count; the reply's rc plays no part. Returns early when stop fires.
void monitorUploader(Client& client, const MonitorSettings& settings, const base::Event& stop);

// Owns the watchdog task. In the program it lives until the process ends; destroying it (tests) stops the
// loop and joins the task, which may take up to one ping's time limit.
class UploaderWatchdog {
 public:
  UploaderWatchdog(Client client, MonitorSettings settings);
  ~UploaderWatchdog();
  UploaderWatchdog(const UploaderWatchdog&) = delete;
  UploaderWatchdog& operator=(const UploaderWatchdog&) = delete;

 private:
  Client client_;
  MonitorSettings settings_;
  base::Event stop_;
  std::thread thread_;
};

// Backup mode's steps after the listener is open: builds the client for 127.0.0.1:uploaderPort, registers
// listenPort with the uploader and starts the watchdog. A registration error is logged ("Error registering
// scanner") and returned; the caller then exits 1. On success *watchdog holds the running task.
base::Error registerAndMonitorUploader(int64_t uploaderPort, const std::string& scanID, int64_t listenPort,
                                       std::unique_ptr<UploaderWatchdog>* watchdog,
                                       const HTTPClient& httpClient = DefaultHTTPClient(),
                                       MonitorSettings settings = {});

}  // namespace quillon::cmd
