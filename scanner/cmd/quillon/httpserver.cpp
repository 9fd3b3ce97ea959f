#include "scanner/cmd/quillon/httpserver.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "logger/level/level.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kComponent = "scanner-restsrv";
// How many users the log of refusals holds before it forgets the quiet ones, and the most it holds.
constexpr size_t kPruneAt = 256;
constexpr size_t kMaxUsers = 4096;
// Said before the reason in the reply to a request whose framing cannot be read safely.
constexpr std::string_view kMalformed = "Malformed request";
// Bytes read from a connection at once.
constexpr size_t kReadChunk = 64 * 1024;
// The most buffer a connection keeps while it waits for a request beyond what it was sent.
constexpr size_t kHeldBufferBytes = 4096;
// How often the event loop looks for connections past their time limit.
constexpr milliseconds kSweepInterval{100};
// How long a closed connection's unread bytes are read past, so that the client gets the reply before the
// close (closing with bytes unread would reset the connection and could lose the reply on its way).
constexpr milliseconds kLingerTime{1000};
// How long the event loop waits before it accepts again after the process ran out of descriptors.
constexpr milliseconds kAcceptRetry{50};

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// %XX escapes decoded; anything else, a broken escape included, kept as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header lines of a head whose framing headChecker found sound (CRLF line endings, no folded lines), as
// name and value with the white space around the value taken off. A line without a colon is left out: the
// parser refuses the head anyway.
std::vector<httpHeader> headerLines(std::string_view head) {
  std::vector<httpHeader> out;
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    const std::string_view line = head.substr(at, end - at);
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      out.push_back(httpHeader{std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1)))});
    }
    at = end;
  }
  return out;
}

// The target of a request line ("METHOD target HTTP/1.x"); headChecker has checked its shape.
std::string_view requestTarget(std::string_view head) {
  const size_t first = head.find(' ');
  const size_t second = head.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return {};
  return head.substr(first + 1, second - first - 1);
}

std::string errorBody(std::string_view message) {
  std::string body;
  writeResponse(body, ReplyCode::Error, message).IgnoreError();  // no result list: cannot fail
  return body;
}

// An error reply in the usual body, after which the connection is closed.
httpReply refusal(int status, std::string_view message) {
  httpReply r;
  r.Status = status;
  r.Body = errorBody(message);
  r.ContentType = std::string(replyContentType);
  r.Close = true;
  return r;
}

// The status line and header lines of a reply.
std::string replyHead(const httpReply& r, bool keepAlive, milliseconds keepAliveTime) {
  const boost::beast::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.Status)));
  std::string h = "HTTP/1.1 " + std::to_string(r.Status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
  h += keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
  h += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
  if (!r.ContentType.empty()) h += "Content-Type: " + r.ContentType + "\r\n";
  if (keepAlive) {
    h += "Keep-Alive: timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keepAliveTime).count()) +
         "\r\n";
  }
  for (const httpHeader& x : r.Headers) h += x.Name + ": " + x.Value + "\r\n";
  h += "\r\n";
  return h;
}

// ---- The bytes of one connection ----

enum class readResult { data, end, timedOut, failed };

// Where the thread serving a request reads and writes the bytes of its connection: its socket, or memory
// (httpServer::ServeConnection).
class connIO {
 public:
  virtual ~connIO() = default;
  // Appends what has arrived to in, waiting at most wait for something to arrive.
  virtual readResult ReadSome(std::string& in, milliseconds wait) = 0;
  // Writes all of data, waiting at most wait each time the connection takes nothing.
  virtual bool WriteAll(std::string_view data, milliseconds wait) = 0;
  // Whether this connection has time limits at all (memory has none: it never waits).
  virtual bool Timed() const = 0;
};

class socketIO final : public connIO {
 public:
  explicit socketIO(socket_t sock) : sock(sock) {}

  readResult ReadSome(std::string& in, milliseconds wait) override {
    const clock::time_point deadline = clock::now() + wait;
    for (;;) {
      const auto left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - clock::now()));
      switch (sockio::WaitReadable(sock, left)) {
        case sockio::ready::yes: break;
        case sockio::ready::timedOut: return readResult::timedOut;
        case sockio::ready::failed: return readResult::failed;
      }
      const size_t had = in.size();
      in.resize(had + kReadChunk);
      const long long got = sockio::Read(sock, in.data() + had, kReadChunk);
      in.resize(had + static_cast<size_t>(std::max(got, 0LL)));
      if (got > 0) return readResult::data;
      if (got == 0) return readResult::end;
      if (!sockio::WouldBlock()) return readResult::failed;
    }
  }

  bool WriteAll(std::string_view data, milliseconds wait) override {
    while (!data.empty()) {
      if (sockio::WaitWritable(sock, wait) != sockio::ready::yes) return false;
      const long long put = sockio::Write(sock, data.data(), data.size());
      if (put < 0 && !sockio::WouldBlock()) return false;
      if (put > 0) data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  bool Timed() const override { return true; }

 private:
  const socket_t sock;
};

// A connection whose peer has sent `in` and then closed its side; what the server writes is appended to out.
class memoryIO final : public connIO {
 public:
  memoryIO(std::string_view in, std::string& out) : rest(in), out(out) {}
  readResult ReadSome(std::string& in, milliseconds) override {
    if (rest.empty()) return readResult::end;
    const size_t n = std::min(rest.size(), kReadChunk);
    in.append(rest.data(), n);
    rest.remove_prefix(n);
    return readResult::data;
  }
  bool WriteAll(std::string_view data, milliseconds) override {
    out.append(data);
    return true;
  }
  bool Timed() const override { return false; }

 private:
  std::string_view rest;
  std::string& out;
};

// Finds the end of a request head in the bytes of a connection as they arrive, checking their framing
// (headChecker) and their length on the way; each byte is looked at once.
class headReader {
 public:
  enum class state { more, ended, refused, tooLong };

  // Goes on where the last call stopped; in holds the head from its start.
  state Scan(std::string_view in) {
    while (scanned < in.size()) {
      if (scanned >= maxRequestHeadBytes) return st = state::tooLong;
      check.Feed(in[scanned++]);
      if (!check.Problem().empty()) return st = state::refused;
      if (check.Ended()) return st = state::ended;
    }
    return st = state::more;
  }
  state State() const { return st; }
  // The head's length, once ended.
  size_t Length() const { return scanned; }
  std::string_view Problem() const { return check.Problem(); }

 private:
  headChecker check;
  size_t scanned = 0;
  state st = state::more;
};

// ---- One request ----

// What serving a request needs of its server.
struct serveContext {
  const serverLimits& limits;
  bodyBudget& budget;
  const httpRoutes& routes;
};

enum class bodyOutcome { read, tooLarge, malformed, timedOut, gone };

// Reads the body that follows a head parsed by parser, from in and then from the connection, into body
// (read past when body is null). A body must keep coming: no silence longer than BodyStall, and no falling
// behind BodyRate by more than that either.
bodyOutcome readBody(const serveContext& cx, connIO& io, std::string& in, http::request_parser<http::empty_body>& head,
                     std::string* body) {
  http::request_parser<http::buffer_body> parser(std::move(head));
  parser.body_limit(cx.limits.MaxBodyBytes);
  std::string scratch(kReadChunk, '\0');
  const clock::time_point started = clock::now();
  uint64_t arrived = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    parser.get().body().more = true;
    boost::beast::error_code ec = http::error::need_more;
    if (!in.empty()) {
      const size_t used = parser.put(asio::buffer(in), ec);
      in.erase(0, used);
    }
    if (body != nullptr) body->append(scratch.data(), scratch.size() - parser.get().body().size);
    if (!ec || ec == http::error::need_buffer) continue;
    if (ec == http::error::body_limit) return bodyOutcome::tooLarge;
    if (ec != http::error::need_more) return bodyOutcome::malformed;
    milliseconds wait = cx.limits.BodyStall;
    if (io.Timed()) {
      const auto allowed = started + cx.limits.BodyStall +
                           std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                               static_cast<double>(arrived) / static_cast<double>(std::max<size_t>(cx.limits.BodyRate, 1))));
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(allowed - clock::now()));
      if (wait <= milliseconds(0)) return bodyOutcome::timedOut;
    }
    const size_t had = in.size();
    switch (io.ReadSome(in, wait)) {
      case readResult::data: arrived += in.size() - had; break;
      case readResult::timedOut: return bodyOutcome::timedOut;
      case readResult::end:
      case readResult::failed: return bodyOutcome::gone;
    }
  }
  return bodyOutcome::read;
}

// Writes a reply (without its body to a HEAD request) and tells its Written callback how that went.
bool writeReply(const serveContext& cx, connIO& io, httpReply& r, bool toHead, bool keepAlive) {
  const std::string h = replyHead(r, keepAlive, cx.limits.KeepAlive);
  const bool written = io.WriteAll(h, cx.limits.WriteTime) && (toHead || io.WriteAll(r.Body, cx.limits.WriteTime));
  if (r.Written) r.Written(written);
  return written;
}

bool isBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// Serves the request whose head starts in and was scanned by head (ended, refused or too long): refuses it
// when its framing is unsound, reads its body, has it routed and writes the reply. What it reads of the
// request is taken from in. Returns whether the connection may go on to another request.
bool serveRequest(const serveContext& cx, connIO& io, std::string& in, const headReader& head) {
  auto refuse = [&](int status, std::string_view message) {
    httpReply r = refusal(status, message);
    static_cast<void>(writeReply(cx, io, r, false, false));
    return false;
  };
  if (head.State() == headReader::state::tooLong) return refuse(400, kMalformed);
  if (head.State() == headReader::state::refused) {
    return refuse(400, std::string(kMalformed) + ": " + std::string(head.Problem()));
  }
  const std::string_view text(in.data(), head.Length());
  if (requestTarget(text).size() > maxRequestTargetBytes) {
    return refuse(414, "Request line longer than " + std::to_string(maxRequestTargetBytes) + " bytes");
  }
  std::vector<httpHeader> headers = headerLines(text);
  const bodyFraming framing = checkBodyFraming(headers);
  if (!framing.Ok) return refuse(400, std::string(kMalformed) + ": " + framing.Problem);

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxRequestHeadBytes));
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(asio::buffer(text.data(), text.size()), ec);
  if (ec || !parser.is_header_done()) return refuse(400, kMalformed);

  httpRequest req;
  req.Method = std::string(parser.get().method_string());
  req.Target = std::string(parser.get().target());
  req.Path = percentDecode(std::string_view(req.Target).substr(0, req.Target.find('?')));
  req.Version = parser.get().version();
  req.Headers = std::move(headers);
  const bool keepAlive = parser.get().keep_alive();
  for (const httpHeader& h : req.Headers) {
    if (equalsNoCase(h.Name, "Range") && !rangeReadable(h.Value)) {
      return refuse(416, std::string(kMalformed) + ": unreadable Range header");
    }
  }
  in.erase(0, head.Length());

  // The body of a method that has none is never read: the reply closes the connection instead, so that
  // nothing of it is taken for a request. A body method framed neither by a length nor by chunks has an
  // empty body (common clients send a bodiless POST so).
  bool closeAfter = !isBodyMethod(req.Method) && framing.HasBody();
  try {
    if (isBodyMethod(req.Method) && framing.HasBody()) {
      if (framing.Length && *framing.Length > cx.limits.MaxBodyBytes) {
        return refuse(413, "Request body larger than " + std::to_string(cx.limits.MaxBodyBytes) + " bytes");
      }
      // A body no handler uses takes no memory and none of the budget: it is read past. One that is kept is
      // held against the budget before any of it is read; a chunked one, of unknown length, holds the most
      // it may grow to.
      const bool keep = cx.routes.KeepsBody(req);
      if (keep) {
        req.Reservation = cx.budget.Reserve(framing.Length ? static_cast<size_t>(*framing.Length) : cx.limits.MaxBodyBytes);
        if (!req.Reservation) return refuse(503, "Scan control service is stopping");
        if (framing.Length) req.Body.reserve(static_cast<size_t>(*framing.Length));
      }
      if (req.Version == 11 && in.empty() && equalsNoCase(req.Header("Expect"), "100-continue") &&
          !io.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", cx.limits.WriteTime)) {
        return false;
      }
      switch (readBody(cx, io, in, parser, keep ? &req.Body : nullptr)) {
        case bodyOutcome::read: break;
        case bodyOutcome::tooLarge:
          return refuse(413, "Request body larger than " + std::to_string(cx.limits.MaxBodyBytes) + " bytes");
        case bodyOutcome::malformed: return refuse(400, kMalformed);
        case bodyOutcome::timedOut: return refuse(408, "Request body did not arrive in time");
        case bodyOutcome::gone: return false;
      }
    }
    httpReply res;
    cx.routes.Serve(req, res);
    req.Reservation.reset();
    const bool again = keepAlive && !closeAfter && !res.Close;
    return writeReply(cx, io, res, req.Method == "HEAD", again) && again;
  } catch (const std::exception& e) {
    // A handler never throws by design; one that does (memory ran out) ends its request, not the server.
    level::Error(kComponent, "Error serving request", "error", e.what());
    return refuse(500, "Internal error");
  }
}

}  // namespace

// ---- Body budget ----

bodyReservation& bodyReservation::operator=(bodyReservation&& o) noexcept {
  if (this != &o) {
    reset();
    owner = std::exchange(o.owner, nullptr);
    bytes = o.bytes;
  }
  return *this;
}

void bodyReservation::reset() {
  if (owner != nullptr) std::exchange(owner, nullptr)->release(bytes);
}

bodyReservation bodyBudget::Reserve(size_t n) {
  n = std::min(n, total);
  std::unique_lock<std::mutex> lk(mu);
  if (n > 0 && held + n > total && !closed) {
    level::Info(kComponent, "Request body waits for memory", "bytes", n, "held", held, "budget", total);
    freed.wait(lk, [&] { return closed || held + n <= total; });
  }
  bodyReservation r;
  if (closed) return r;
  held += n;
  r.owner = this;
  r.bytes = n;
  return r;
}

void bodyBudget::Close() {
  {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
  }
  freed.notify_all();
}

void bodyBudget::release(size_t n) {
  {
    std::lock_guard<std::mutex> lk(mu);
    held -= n;
  }
  freed.notify_all();
}

// ---- Peers ----

size_t refusalLog::Note(const std::string& key) {
  const clock::time_point t = now();
  std::lock_guard<std::mutex> lk(mu);
  // Once many users are held, those whose minute is over and who have nothing untold are forgotten: their
  // next refusal is logged as a first one, which it would be anyway. Only past a far larger number are the
  // untold counts of users whose minute is over dropped too; each of those users was logged at least once.
  if (users.size() >= kPruneAt) {
    std::erase_if(users, [&](const auto& u) { return t - u.second.logged >= interval && u.second.since == 0; });
  }
  if (users.size() >= kMaxUsers) {
    std::erase_if(users, [&](const auto& u) { return t - u.second.logged >= interval; });
  }
  auto [it, added] = users.try_emplace(key, user{t, 0});
  if (added) return 1;
  user& u = it->second;
  u.since++;
  if (t - u.logged < interval) return 0;
  u.logged = t;
  return std::exchange(u.since, 0);
}

bool peerGate::Admit(socket_t sock) {
  const base::Result<peer::User> who = peer::PeerUser(sock);
  if (who.ok() && peer::Admits(admitted, *who)) return true;
  refused++;
  const size_t told = log.Note(who.ok() ? who->Key : std::string());
  if (told == 0) return false;
  if (who.ok()) {
    level::Warn(kComponent, "Connection refused: its peer runs as a user not admitted", "user", who->Text,
                "refused", told);
  } else {
    level::Warn(kComponent, "Connection refused: the user of its peer is unknown", "error", who.error(),
                "refused", told);
  }
  return false;
}

// ---- The threads that serve requests ----

namespace {

// A connection as the server holds it. It is in one place at a time: held by the event loop (waiting for a
// request, reading a head, or being closed), waiting for a thread, or with the thread that serves its
// request; each place hands it on, so only one of them ever touches it.
struct session {
  explicit session(tcp::socket s) : sock(std::move(s)) {}

  // Where the event loop holds it; elsewhere: in the pool or closed.
  enum class phase { request, head, linger, elsewhere };

  tcp::socket sock;
  std::string in;    // bytes read and not yet taken by a request
  headReader head;   // of the request at the start of in
  phase at = phase::elsewhere;
  clock::time_point deadline;                          // while held: when it is closed
  std::list<std::shared_ptr<session>>::iterator pos;   // while held: its place in the loop's list
};
using sessionPtr = std::shared_ptr<session>;

// Serves connections whose request has arrived on at most maxThreads threads, started as they are needed
// and kept until the server stops. Connections beyond the busy threads wait, at most `backlog` of them. A
// thread that cannot be started is logged, and the connection it was for waits for a running thread, or is
// refused when none runs. Refusals and failed starts are logged once when they begin and once, with how
// many, when they stop: a flood of connections must not become a flood of log lines. Thread-safe.
class workerPool {
 public:
  workerPool(size_t maxThreads, size_t backlog, std::function<void(sessionPtr)> serve)
      : maxThreads(std::max<size_t>(maxThreads, 1)), backlog(backlog), serve(std::move(serve)) {}
  ~workerPool() { Join(); }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // False: refused (no thread free, and no place to wait for one), or the pool stopped.
  bool Submit(sessionPtr c) {
    std::string startError;     // the first failure of a run of them
    size_t startFailures = 0;   // a run of failures that ended with this connection
    size_t refusedEarlier = 0;  // a run of refusals that ended with this connection
    bool firstRefusal = false;
    bool placed = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopped) return false;
      // A connection counts against the backlog only when no idle thread will take it: each idle thread,
      // woken or not yet, takes one of those waiting. A started thread takes its first one directly.
      if (idleThreads > waiting.size()) {
        waiting.push_back(std::move(c));
        work.notify_one();
        placed = true;
      } else if (threads.size() < maxThreads) {
        try {
          threads.emplace_back([this, c] { run(c); });
          placed = true;
          startFailures = std::exchange(failedStarts, 0);
        } catch (const std::system_error& e) {
          if (failedStarts++ == 0) startError = e.what();
        }
      }
      if (!placed && !threads.empty() && waiting.size() - idleThreads < backlog) {
        waiting.push_back(std::move(c));
        placed = true;
      }
      if (placed) {
        refusedEarlier = std::exchange(refused, 0);
      } else {
        firstRefusal = refused++ == 0;
      }
    }
    if (!startError.empty()) level::Error(kComponent, "Error starting connection thread", "error", startError);
    if (startFailures > 0) level::Info(kComponent, "Connection threads start again", "failed", startFailures);
    if (firstRefusal) level::Warn(kComponent, "Connections refused", "reason", "no connection slot free");
    if (refusedEarlier > 0) level::Info(kComponent, "Connections accepted again", "refused", refusedEarlier);
    return placed;
  }

  // Takes no more connections and gives back the ones waiting; threads end once their request is served.
  std::deque<sessionPtr> Stop() {
    std::lock_guard<std::mutex> lk(mu);
    stopped = true;
    work.notify_all();
    return std::exchange(waiting, {});
  }

  // After Stop: waits for every thread to end.
  void Join() {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lk(mu);
      all.swap(threads);
    }
    for (std::thread& t : all) t.join();
  }

 private:
  void run(sessionPtr first) {
    serve(std::move(first));
    for (;;) {
      std::unique_lock<std::mutex> lk(mu);
      idleThreads++;
      work.wait(lk, [&] { return stopped || !waiting.empty(); });
      idleThreads--;
      if (waiting.empty()) return;
      sessionPtr c = std::move(waiting.front());
      waiting.pop_front();
      lk.unlock();
      serve(std::move(c));
    }
  }

  const size_t maxThreads;
  const size_t backlog;
  const std::function<void(sessionPtr)> serve;
  std::mutex mu;
  std::condition_variable work;     // guarded by mu: a connection waits, or the pool stopped
  std::deque<sessionPtr> waiting;   // guarded by mu
  std::vector<std::thread> threads; // guarded by mu
  size_t idleThreads = 0;           // guarded by mu: threads waiting for a connection
  bool stopped = false;             // guarded by mu
  size_t failedStarts = 0;          // guarded by mu: since a thread last started
  size_t refused = 0;               // guarded by mu: since a connection was last placed
};

}  // namespace

// ---- The server ----

// The event loop runs on the thread of Serve; every member below `loop-only` is touched by it alone. The
// threads of the pool hand connections back to it through the loop's queue (asio::post).
class httpServer::impl {
 public:
  impl(serverLimits l, peer::Admission admitted, httpRoutes r)
      : limits(l), budget(l.MaxBodyBytesInFlight), gate(std::move(admitted)), routes(std::move(r)),
        cx{limits, budget, routes},
        pool(l.MaxConnections, l.Backlog, [this](sessionPtr c) { serveSession(std::move(c)); }) {}

  base::Result<int> Listen() {
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor.open(at.protocol(), ec);
#ifdef _WIN32
    // No other process may bind the same port beside this one and take its connections.
    if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#endif
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(listenBacklog, ec);
    const tcp::endpoint bound = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
    if (ec) {
      acceptor.close(ec);
      return base::Error::Other("open the loopback listener: " + ec.message());
    }
    return static_cast<int>(bound.port());
  }

  base::Error Serve() {
    if (!acceptor.is_open()) return base::Error::Other("the loopback listener is not open");
    base::Error err;
    try {
      accept();
      sweep();
      ioc.run();
    } catch (const std::exception& e) {
      err = base::Error::Other(std::string("serving the loopback listener: ") + e.what());
      stopNow();
    }
    pool.Join();
    // What the pool's threads handed back since the loop ended is closed now.
    try {
      ioc.restart();
      ioc.run();
    } catch (const std::exception&) {
      // The connections go with the loop's queue instead.
    }
    return err;
  }

  void StopServing() {
    stopping = true;
    budget.Close();
    asio::post(ioc, [this] { stopNow(); });
  }

  void ServeMemory(std::string_view requests, std::string& replies) {
    memoryIO io(requests, replies);
    std::string in;
    for (;;) {
      headReader head;
      while (head.Scan(in) == headReader::state::more) {
        if (io.ReadSome(in, milliseconds(0)) != readResult::data) return;
      }
      if (!serveRequest(cx, io, in, head)) return;
    }
  }

  uint64_t Refused() const { return gate.Refused(); }

 private:
  // ---- On a thread of the pool ----

  void serveSession(sessionPtr c) {
    socketIO io(c->sock.native_handle());
    const bool again = !stopping && serveRequest(cx, io, c->in, c->head);
    // A connection that waits for its next request keeps no more memory than what it has been sent.
    if (c->in.capacity() > kHeldBufferBytes) std::string(c->in).swap(c->in);
    asio::post(ioc, [this, c, again] {
      if (stopping) return close(*c);
      if (again) return awaitRequest(c);
      linger(c);
    });
  }

  // ---- On the loop ----

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (stopping || !acceptor.is_open()) return;
      if (ec) return acceptFailed(ec);
      if (acceptFailures > 0) {
        level::Info(kComponent, "Connections accepted again", "failed", std::exchange(acceptFailures, 0));
      }
      admit(std::move(s));
      accept();
    });
  }

  void acceptFailed(const boost::system::error_code& ec) {
    if (acceptFailures++ == 0) level::Error(kComponent, "Error accepting connection", "error", ec.message());
    // Out of descriptors: the connection that has waited longest for a request gives its own up.
    if (ec == asio::error::no_descriptors) closeOldestIdle();
    acceptRetry.expires_after(kAcceptRetry);
    acceptRetry.async_wait([this](const boost::system::error_code& e) {
      if (!e && !stopping) accept();
    });
  }

  // Nothing of a connection is read before its peer is known to be admitted: a refused one takes no
  // thread and no budget, and is told nothing, not even a refusal.
  void admit(tcp::socket s) {
    boost::system::error_code ec;
    if (!gate.Admit(s.native_handle())) {
      s.close(ec);
      return;
    }
    // Replies go out as head and body in separate writes: without this each would wait for a delayed
    // acknowledgement. The threads serving requests wait for the socket themselves.
    s.set_option(tcp::no_delay(true), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) {
      s.close(ec);
      return;
    }
    awaitRequest(std::make_shared<session>(std::move(s)));
  }

  // Holds c until its next request has arrived; one that already has (sent right behind the last one) is
  // served at once.
  void awaitRequest(const sessionPtr& c) {
    c->head = headReader{};
    if (!c->in.empty() && c->head.Scan(c->in) != headReader::state::more) return dispatch(c);
    hold(c, c->in.empty() ? session::phase::request : session::phase::head,
         clock::now() + (c->in.empty() ? limits.KeepAlive : limits.HeadTime));
    wait(c);
  }

  void hold(const sessionPtr& c, session::phase at, clock::time_point deadline) {
    c->at = at;
    c->deadline = deadline;
    c->pos = held.insert(held.end(), c);
    if (at == session::phase::request && ++idle > limits.MaxIdleConnections) closeOldestIdle();
  }

  void unhold(session& c) {
    if (c.at == session::phase::elsewhere) return;
    if (c.at == session::phase::request) idle--;
    c.at = session::phase::elsewhere;
    held.erase(c.pos);
  }

  void close(session& c) {
    unhold(c);
    boost::system::error_code ec;
    c.sock.close(ec);
  }

  void wait(const sessionPtr& c) {
    c->sock.async_wait(tcp::socket::wait_read, [this, c](const boost::system::error_code& ec) { readable(c, ec); });
  }

  void readable(const sessionPtr& c, const boost::system::error_code& ec) {
    if (c->at == session::phase::elsewhere) return;  // closed by the loop meanwhile
    if (ec) return close(*c);
    bool ended = false;
    for (;;) {
      boost::system::error_code rec;
      const size_t n = c->sock.read_some(asio::buffer(scratch), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) {
        ended = true;
        break;
      }
      if (c->at != session::phase::linger) c->in.append(scratch.data(), n);
      if (n < scratch.size() || c->in.size() > maxRequestHeadBytes) break;
    }
    if (c->at == session::phase::linger) {
      if (ended) return close(*c);
      return wait(c);
    }
    if (c->head.Scan(c->in) != headReader::state::more) {
      unhold(*c);
      return dispatch(c);
    }
    if (ended) return close(*c);
    if (c->at == session::phase::request && !c->in.empty()) {
      idle--;
      c->at = session::phase::head;
      c->deadline = clock::now() + limits.HeadTime;
    }
    wait(c);
  }

  void dispatch(const sessionPtr& c) {
    if (pool.Submit(c)) return;
    tooMany(*c);
    linger(c);
  }

  // Answers 503 "Too many connections". The reply never waits for the client: it goes out if the socket
  // takes it at once.
  void tooMany(session& c) {
    const httpReply r = refusal(503, refusedMessage);
    const std::string reply = replyHead(r, false, limits.KeepAlive) + r.Body;
    boost::system::error_code ec;
    c.sock.write_some(asio::buffer(reply), ec);
  }

  // Closes c once its client has read the reply: its sending side is shut at once, and what it still sends
  // is read past until it closes too, or for kLingerTime at most.
  void linger(const sessionPtr& c) {
    if (stopping) return close(*c);
    c->in.clear();
    boost::system::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close(*c);
    hold(c, session::phase::linger, clock::now() + kLingerTime);
    wait(c);
  }

  void closeOldestIdle() {
    const auto it = std::find_if(held.begin(), held.end(),
                                 [](const sessionPtr& c) { return c->at == session::phase::request; });
    if (it != held.end()) close(**it);
  }

  // Closes the connections whose time is up: silent ones, heads that do not arrive, closes that linger.
  void sweep() {
    sweepTimer.expires_after(kSweepInterval);
    sweepTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping) return;
      const clock::time_point now = clock::now();
      for (auto it = held.begin(); it != held.end();) {
        session& c = **it++;
        if (c.deadline <= now) close(c);
      }
      sweep();
    });
  }

  void stopNow() {
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    sweepTimer.cancel();
    while (!held.empty()) close(*held.front());
    for (const sessionPtr& c : pool.Stop()) {
      tooMany(*c);
      close(*c);
    }
  }

  const serverLimits limits;
  bodyBudget budget;
  peerGate gate;
  const httpRoutes routes;
  const serveContext cx;
  std::atomic<bool> stopping{false};

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // loop-only:
  asio::steady_timer acceptRetry{ioc};
  asio::steady_timer sweepTimer{ioc};
  std::list<sessionPtr> held;    // connections the loop holds, in the order they began to wait
  size_t idle = 0;               // of them, waiting for a request
  size_t acceptFailures = 0;     // since a connection was last accepted
  std::array<char, kReadChunk> scratch{};

  // Last: its threads use everything above, and it joins them when it goes.
  workerPool pool;
};

httpServer::httpServer(serverLimits limits, peer::Admission admitted, httpRoutes routes)
    : p(std::make_unique<impl>(limits, std::move(admitted), std::move(routes))) {}

httpServer::~httpServer() {
  p->StopServing();
}

base::Result<int> httpServer::Listen() { return p->Listen(); }
base::Error httpServer::Serve() { return p->Serve(); }
void httpServer::StopServing() { p->StopServing(); }
uint64_t httpServer::RefusedPeers() const { return p->Refused(); }
void httpServer::ServeConnection(std::string_view requests, std::string& replies) { p->ServeMemory(requests, replies); }

// ---- Framing ----

void headChecker::Feed(char ch) {
  if (ended || !problem.empty()) return;
  if (ch == '\n') {
    if (!pendingCR) {
      problem = "bare LF line ending";
      return;
    }
    pendingCR = false;
    return endLine();
  }
  if (pendingCR) {
    // A CR inside a line is part of it (and of no request line this check accepts).
    pendingCR = false;
    content('\r');
    if (!problem.empty()) return;
  }
  if (ch == '\r') {
    pendingCR = true;
    return;
  }
  content(ch);
}

void headChecker::content(char ch) {
  if (inHeaders) {
    if (lineLen == 0 && (ch == ' ' || ch == '\t')) problem = "folded header line";
    lineLen++;
    return;
  }
  lineLen++;
  if (ch == ' ') {
    emptyPart = emptyPart || partLen == 0;
    spaces++;
    partLen = 0;
    return;
  }
  if (spaces == 2 && partLen < sizeof version) version[partLen] = ch;
  partLen++;
}

void headChecker::endLine() {
  if (!inHeaders) {
    constexpr std::string_view prefix = "HTTP/1.";
    const bool versionOk = partLen == sizeof version && std::string_view(version, prefix.size()) == prefix &&
                           (version[prefix.size()] == '0' || version[prefix.size()] == '1');
    if (spaces != 2 || emptyPart || !versionOk) problem = "request line is not HTTP/1.x";
    inHeaders = true;
  } else if (lineLen == 0) {
    ended = true;
  }
  lineLen = 0;
}

std::string_view headProblem(std::string_view head) {
  headChecker c;
  for (char ch : head) c.Feed(ch);
  return c.Problem();
}

bodyFraming checkBodyFraming(const std::vector<httpHeader>& headers) {
  bodyFraming f;
  auto refuse = [&f](std::string problem) {
    f.Ok = false;
    f.Problem = std::move(problem);
    return f;
  };
  size_t codings = 0;
  std::string_view coding;
  for (const httpHeader& h : headers) {
    if (equalsNoCase(h.Name, "Content-Length")) {
      const std::string& v = h.Value;
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return refuse("Content-Length is not a decimal number");
      }
      uint64_t n = 0;
      for (char ch : v) {
        const auto digit = static_cast<uint64_t>(ch - '0');
        if (n > (UINT64_MAX - digit) / 10) return refuse("Content-Length is out of range");
        n = n * 10 + digit;
      }
      if (f.Length && *f.Length != n) return refuse("conflicting Content-Length headers");
      f.Length = n;
    } else if (equalsNoCase(h.Name, "Transfer-Encoding")) {
      if (codings++ == 0) coding = h.Value;
    }
  }
  if (codings > 0) {
    if (codings > 1 || !equalsNoCase(coding, "chunked")) return refuse("Transfer-Encoding other than chunked");
    if (f.Length) return refuse("both Transfer-Encoding and Content-Length");
    f.Chunked = true;
  }
  return f;
}

bool rangeReadable(std::string_view value) {
  constexpr std::string_view unit = "bytes=";
  if (value.substr(0, unit.size()) != unit) return false;
  std::string_view rest = value.substr(unit.size());
  auto number = [](std::string_view& s, std::optional<uint64_t>& out) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      const auto digit = static_cast<uint64_t>(s[i] - '0');
      if (n > (INT64_MAX - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (i > 0) out = n;
    s.remove_prefix(i);
    return true;
  };
  for (bool first = true;; first = false) {
    if (!first) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    }
    std::optional<uint64_t> from, to;
    if (!number(rest, from) || rest.empty() || rest.front() != '-') return false;
    rest.remove_prefix(1);
    if (!number(rest, to)) return false;
    if (from && to && *from > *to) return false;
    if (rest.empty()) return true;
    if (rest.front() != ',') return false;
    rest.remove_prefix(1);
  }
}

std::string_view httpRequest::Header(std::string_view name) const {
  for (const httpHeader& h : Headers) {
    if (equalsNoCase(h.Name, name)) return h.Value;
  }
  return {};
}

}  // namespace quillon::cmd
