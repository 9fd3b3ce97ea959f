/*
 * Sends HTTP requests with JSON replies to the scan service and to the uploader, both under one
 * scan ID. An endpoint call builds a request, puts the escaped ID into its path, sends it and
 * decodes the reply into a typed output; a failure at any of these steps comes back as the error
 * of the call. The process first registers its listening port with the uploader, and only after
 * that succeeds does a watchdog take over the client and ping from its own thread. The watchdog
 * ends when it is stopped or when its retries are used up, in which case it calls the exit hook.
 */
#include "scanner/cmd/quillon/client.h"

#include <httplib.h>

#include <optional>

#include "logger/level/level.h"
#include "base/text.h"

namespace quillon::cmd {

namespace {

constexpr std::string_view kScanIDPlaceholder = "{scanid}";
constexpr const char* kJSON = "application/json";
constexpr const char* kUserAgent = "quillon";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "host:port" with a decimal port in 1..65535; the host may be a bracketed IPv6 literal.
bool splitHostPort(std::string_view addr, std::string* host, int* port) {
  // The last colon separates the port, so "[::1]:8080" gives host "::1" and port 8080.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string_view p = addr.substr(colon + 1);
  // ParseInt64 accepts a leading plus, so without this test "host:+80" would pass as port 80.
  if (p.empty() || p.front() == '+' || p.front() == '-') return false;
  const std::optional<int64_t> n = base::ParseInt64(p);
  if (!n || *n < 1 || *n > 65535) return false;
  *host = std::string(h);
  *port = static_cast<int>(*n);
  return true;
}

}  // namespace

HTTPClient DefaultHTTPClient() { return HTTPClient{}; }

// Works byte by byte, so "a/b" becomes "a%2Fb" and stays one path segment, and a multi-byte UTF-8
// character becomes several escapes.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Never fails and does not connect. A bad address is stored in addrErr_ and leaves httpClient_
// null; send tests addrErr_ before it touches the pointer, and that order must stay.
Client NewClient(std::string_view addr, const HTTPClient& httpClient, std::string scanID) {
  Client c;
  c.scanID_ = std::move(scanID);
  c.userAgent_ = kUserAgent;
  c.baseURL_ = "http://" + std::string(addr);
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, &host, &port)) {
    c.addrErr_ = base::Error::Invalid("invalid address \"" + std::string(addr) + "\": want host:port");
    return c;
  }
  c.httpClient_ = std::make_unique<httplib::Client>(host, port);
  httplib::Client& hc = *c.httpClient_;
  hc.set_keep_alive(true);
  // A request goes out as headers and body in separate writes; with Nagle's algorithm the body would wait
  // for the peer's delayed acknowledgement of the headers (40 ms on Linux loopback) on every call.
  hc.set_tcp_nodelay(true);
  // The path is escaped by newRequest; a second pass would turn each '%' of it into "%25".
  hc.set_url_encode(false);
  hc.set_follow_location(false);
  hc.set_connection_timeout(httpClient.ConnectTimeout);
  hc.set_read_timeout(httpClient.ReadTimeout);
  hc.set_write_timeout(httpClient.WriteTimeout);
  return c;
}

// Defaulted here, where httplib.h makes the client type complete; a unique_ptr cannot destroy a
// type that is only declared.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

base::Result<Request> Client::newRequest(std::string_view method, std::string_view path) const {
  return buildRequest(method, path, std::string(), false);
}

// Only the first placeholder is replaced. With scan ID "a b", "/scan/{scanid}/ping" becomes
// "/scan/a%20b/ping". The flag hasBody, not the length of the body, decides whether a Content-Type
// is sent.
base::Result<Request> Client::buildRequest(std::string_view method, std::string_view path, std::string body,
                                           bool hasBody) const {
  Request req;
  req.Method = std::string(method);
  req.Path = std::string(path);
  const size_t at = req.Path.find(kScanIDPlaceholder);
  if (at != std::string::npos) req.Path.replace(at, kScanIDPlaceholder.size(), escapePathSegment(scanID_));
  if (req.Path.empty() || req.Path.front() != '/') req.Path.insert(req.Path.begin(), '/');
  if (hasBody) req.Header.emplace_back("Content-Type", kJSON);
  req.Header.emplace_back("Accept", kJSON);
  req.Header.emplace_back("User-Agent", userAgent_);
  req.Body = std::move(body);
  return req;
}

std::string Client::describe(const Request& req) const { return req.Method + " \"" + baseURL_ + req.Path + "\""; }

// Reports transport failures only. Any HTTP status, 500 included, counts as a completed exchange
// and is passed on with its body.
base::Result<Client::RawReply> Client::send(const Request& req) {
  if (!addrErr_.ok()) return addrErr_.Wrap(describe(req));
  httplib::Request hr;
  hr.method = req.Method;
  hr.path = req.Path;
  for (const auto& [k, v] : req.Header) hr.set_header(k, v);
  hr.body = req.Body;
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!httpClient_->send(hr, res, err) || err != httplib::Error::Success) {
    return base::Error(base::ErrorKind::kIO, describe(req) + ": " + httplib::to_string(err));
  }
  return RawReply{res.status, std::move(res.body)};
}

namespace {

template <typename Reply>
base::Result<Response> decodeReply(const std::string& what, int status, const std::string& body, Reply& reply) {
  base::Error err = readRequest(body, reply);
  // The status goes into the message because a body that does not decode often comes with an error
  // status, which then explains it.
  if (!err.ok()) return err.Wrap(what + ": reply with HTTP status " + std::to_string(status) + " does not decode");
  return Response{status};
}

}  // namespace

template <typename Reply>
base::Result<Response> Client::sendAndDecode(const Request& req, Reply& reply) {
  base::Result<RawReply> raw = send(req);
  if (!raw.ok()) return raw.error();
  return decodeReply(describe(req), raw->status, raw->body, reply);
}

// One overload for each reply type that can be decoded. The call template selects among them by
// its Reply, so a new output type needs its own overload.
base::Result<Response> Client::doRequest(const Request& req, RestOutput& reply) { return sendAndDecode(req, reply); }
base::Result<Response> Client::doRequest(const Request& req, StatOutput& reply) { return sendAndDecode(req, reply); }
base::Result<Response> Client::doRequest(const Request& req, USNDetailOutput& reply) {
  return sendAndDecode(req, reply);
}

// Takes the build result as it is, so the endpoint methods need no check of their own. On success
// it returns the decoded reply and drops the HTTP status, so a ping counts as answered once its
// body decodes.
template <typename Reply>
base::Result<Reply> Client::call(base::Result<Request> req) {
  if (!req.ok()) return req.error();
  Reply reply;
  base::Result<Response> res = doRequest(*req, reply);
  if (!res.ok()) return res.error();
  return reply;
}

base::Result<RestOutput> Client::Ping() { return call<RestOutput>(newRequest("GET", "/scan/{scanid}/ping")); }

base::Result<RestOutput> Client::StartScan(const ScanOptions& options) {
  return call<RestOutput>(newRequest("POST", "/scan/{scanid}/start", options));
}

base::Result<RestOutput> Client::GetChanges() { return call<RestOutput>(newRequest("GET", "/scan/{scanid}/changes")); }

base::Result<RestOutput> Client::CommitChanges(const std::vector<InputItem>& items) {
  return call<RestOutput>(newRequest("POST", "/scan/{scanid}/changes", items));
}

base::Result<RestOutput> Client::Done() { return call<RestOutput>(newRequest("POST", "/scan/{scanid}/done")); }

base::Result<StatOutput> Client::GetStats() { return call<StatOutput>(newRequest("GET", "/scan/{scanid}/stats")); }

base::Result<USNDetailOutput> Client::USNDetail() {
  return call<USNDetailOutput>(newRequest("GET", "/scan/{scanid}/usn"));
}

base::Result<RestOutput> Client::RegisterScanner(const RegisterInput& input) {
  return call<RestOutput>(newRequest("POST", "/upload/{scanid}/register", input));
}

base::Result<RestOutput> Client::PingUploader() { return call<RestOutput>(newRequest("GET", "/upload/{scanid}/ping")); }

// Only failures in a row count. With a retry count of N, the loop gives up at failure N + 1, since
// the first ping is not a retry. A stop request cuts either wait short, but a ping already under
// way runs to its reply or its timeout.
void monitorUploader(Client& client, const MonitorSettings& settings, const base::Event& stop) {
  int retries = PingUploaderRetryCount;
  for (;;) {
    base::Result<RestOutput> reply = client.PingUploader();
    if (reply.ok()) {
      if (stop.WaitFor(settings.PingInterval)) return;
      // Restores the full allowance, so scattered failures over a long scan do not add up to an
      // exit.
      retries = PingUploaderRetryCount;
      continue;
    }
    if (retries > 0) {
      level::Info("quillon", "Retrying PingUploader after 3 seconds");
      if (stop.WaitFor(settings.RetryInterval)) return;
      retries--;
      continue;
    }
    level::Error("quillon", "Uploader is unreachable. Exiting.", "Error", reply.error());
    settings.Exit(1);
    // Ends the loop if the exit hook returns instead of ending the process.
    return;
  }
}

UploaderWatchdog::UploaderWatchdog(Client client, MonitorSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {
  // An exception escaping the loop reaches the process's fault handler through std::terminate.
  thread_ = std::thread([this] { monitorUploader(client_, settings_, stop_); });
}

UploaderWatchdog::~UploaderWatchdog() {
  // Must come before the join: without the stop signal, the join would wait for as long as the
  // uploader keeps answering.
  stop_.Fire();
  if (thread_.joinable()) thread_.join();
}

// Runs the registration on the caller's thread and leaves *watchdog untouched if it fails. An
// uploader port outside 1..65535, such as 70000, is not caught earlier; it surfaces here as the
// address error of the first request. The listening port must already be known, so the scan
// service has to be started first.
base::Error registerAndMonitorUploader(int64_t uploaderPort, const std::string& scanID, int64_t listenPort,
                                       std::unique_ptr<UploaderWatchdog>* watchdog, const HTTPClient& httpClient,
                                       MonitorSettings settings) {
  Client client = NewClient("127.0.0.1:" + std::to_string(uploaderPort), httpClient, scanID);
  base::Result<RestOutput> reply = client.RegisterScanner(RegisterInput{listenPort});
  if (!reply.ok()) {
    level::Error("quillon", "Error registering scanner", "error", reply.error());
    return reply.error();
  }
  *watchdog = std::make_unique<UploaderWatchdog>(std::move(client), std::move(settings));
  return {};
}

}  // namespace quillon::cmd
