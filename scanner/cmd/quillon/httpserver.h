// The HTTP server under the scan control service: the listener, the connections and the framing of their
// requests, and nothing of the scan. Boost.Asio runs one event loop that accepts connections, checks whose
// they are before anything of them is read (peerGate), holds the connections that wait for a request without a
// thread each, and reads each request head; Boost.Beast parses heads and bodies. A request whose head has
// arrived is served by a thread of a bounded pool, which reads its body (bounded in size, in memory held at
// once, and in time), calls the service's handler, writes the reply and hands the connection back to the
// loop. Internal to the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/sockio.h"

namespace quillon::cmd {

// The bounds of one server.
struct serverLimits {
  // Requests served at once, each on a thread of its own (at least 1). A connection that waits for its next
  // request holds no thread.
  size_t MaxConnections = 64;
  // Connections whose request has arrived and that wait for one of those threads; one beyond them is
  // answered with status 503 "Too many connections" and closed.
  size_t Backlog = 256;
  // Connections held while they wait for a request; past this the one that has waited longest is closed.
  size_t MaxIdleConnections = 1024;
  // Largest request body; a larger one is answered with status 413.
  size_t MaxBodyBytes = size_t{1} << 30;
  // Request bodies held at once across connections, in bytes (at least 1).
  size_t MaxBodyBytesInFlight = size_t{1} << 30;
  // How long a connection is held while it sends nothing between requests.
  std::chrono::milliseconds KeepAlive{5000};
  // How long a request head may take to arrive once its first byte has.
  std::chrono::milliseconds HeadTime{5000};
  // The longest silence inside a request body. A body must also keep up with BodyRate: a slow client holds
  // its share of the body budget for at most this long beyond the time its own data takes at that rate.
  std::chrono::milliseconds BodyStall{1000};
  size_t BodyRate = size_t{1} << 20;  // bytes a second
  // How long a reply may wait for the client to take it.
  std::chrono::milliseconds WriteTime{5000};
};

// The content type of every reply body the service writes.
inline constexpr std::string_view replyContentType = "text/plain; charset=utf-8";

// Connections the listener holds before the event loop accepts them.
inline constexpr int listenBacklog = 128;

// The largest request head (request line and header lines) read; a longer one is refused.
inline constexpr size_t maxRequestHeadBytes = 64 * 1024;
// The longest request target served; a longer one is answered with status 414.
inline constexpr size_t maxRequestTargetBytes = 8192;

// Body bytes a request holds against the server's budget; given back when it goes. Move-only.
class bodyReservation {
 public:
  bodyReservation() = default;
  ~bodyReservation() { reset(); }
  bodyReservation(bodyReservation&& o) noexcept : owner(o.owner), bytes(o.bytes) { o.owner = nullptr; }
  bodyReservation& operator=(bodyReservation&& o) noexcept;
  bodyReservation(const bodyReservation&) = delete;
  bodyReservation& operator=(const bodyReservation&) = delete;
  explicit operator bool() const { return owner != nullptr; }
  void reset();

 private:
  friend class bodyBudget;
  class bodyBudget* owner = nullptr;
  size_t bytes = 0;
};

// A byte budget shared by every connection. Thread-safe.
class bodyBudget {
 public:
  explicit bodyBudget(size_t total) : total(total == 0 ? 1 : total) {}

  // Holds n bytes, waiting while they do not fit beside what others hold (n above the whole budget is held
  // as the whole budget). An empty reservation once Close was called; n = 0 never waits.
  bodyReservation Reserve(size_t n);
  // Wakes every waiter; later reservations come back empty.
  void Close();

 private:
  friend class bodyReservation;
  void release(size_t n);

  const size_t total;
  std::mutex mu;
  std::condition_variable freed;  // guarded by mu
  size_t held = 0;                // guarded by mu
  bool closed = false;            // guarded by mu
};

// Says when a refused connection is logged: the first refusal of a user, and then at most one line a
// minute for that user, which tells how many of its connections were refused since its last line. A flood of
// connections from one user must not become a flood of log lines. Thread-safe.
class refusalLog {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration interval = std::chrono::minutes(1);

  explicit refusalLog(std::function<clock::time_point()> now = clock::now) : now(std::move(now)) {}

  // Counts a refusal of the user named key. Returns how many of its refusals the line to be written now
  // tells of (this one included), or 0 when none is to be written.
  size_t Note(const std::string& key);

 private:
  struct user {
    clock::time_point logged;  // when its last line was written
    size_t since = 0;          // refusals since then, not yet told
  };
  const std::function<clock::time_point()> now;
  std::mutex mu;
  std::map<std::string, user> users;  // guarded by mu
};

// Decides which connections are served: those whose peer runs as a user of the admission (peer.h). A refusal
// is counted and logged (refusalLog). Thread-safe.
class peerGate {
 public:
  explicit peerGate(peer::Admission admitted) : admitted(std::move(admitted)) {}

  // Whether connection sock, accepted and not read from, is served. A few system calls; bounded by
  // peer::LookupBudget.
  bool Admit(socket_t sock);
  // Connections refused so far.
  uint64_t Refused() const { return refused.load(); }

 private:
  const peer::Admission admitted;
  refusalLog log;
  std::atomic<uint64_t> refused{0};
};

// Checks the framing of a request head as its bytes arrive, one at a time, in a few bytes of state whatever
// the head holds. A head read one way here and another way by a proxy or a client would let the rest of the
// connection be taken for other requests, so each of these is refused: a line that does not end in CRLF, a
// header line that begins with a space or a tab (a folded line), and a request line that is not method,
// target and "HTTP/1.0" or "HTTP/1.1", each after a single space. The first problem found is kept; once it
// is, or once the head has ended with its blank line, later bytes change nothing.
class headChecker {
 public:
  void Feed(char ch);
  // Why the head is refused, in words, or empty while nothing was found. Static text: never freed.
  std::string_view Problem() const { return problem; }
  // The blank line that ends the head has been read, with no problem before it.
  bool Ended() const { return ended; }

 private:
  void content(char ch);
  void endLine();

  std::string_view problem;
  bool ended = false;
  bool pendingCR = false;    // the last byte was a CR, not yet known to end its line
  bool inHeaders = false;    // past the request line
  size_t lineLen = 0;        // bytes of the current line before its line ending
  // The request line, as far as it was read.
  size_t spaces = 0;
  size_t partLen = 0;        // of the part being read
  bool emptyPart = false;    // a part before a space was empty
  char version[8] = {};      // the first bytes of the third part
};

// The problem of a whole request head (request line, header lines and the blank line), in words, or empty
// when it is framed soundly; a head cut short has only the problems of what it holds.
std::string_view headProblem(std::string_view head);

// One header line of a request, as sent.
struct httpHeader {
  std::string Name;
  std::string Value;
};

// What the framing headers of a request say about its body, checked before any of it is read: how long
// it is, or why the request cannot be read safely. A Content-Length that is not a plain decimal number, two
// different ones, a Transfer-Encoding other than exactly "chunked" (in any case), two of them, or one beside
// a Content-Length are each read one way by some HTTP peers and another way by others, and are refused.
struct bodyFraming {
  bool Ok = true;
  std::string Problem;              // why not, when !Ok
  bool Chunked = false;             // Transfer-Encoding: chunked
  std::optional<uint64_t> Length;   // Content-Length, when given
  bool HasBody() const { return Chunked || (Length && *Length > 0); }
};
bodyFraming checkBodyFraming(const std::vector<httpHeader>& headers);

// Whether a Range header's value can be read: "bytes=" and a list of first-last ranges, each bound optional,
// no first above its last. Replies are always whole; an unreadable Range header is refused (416).
bool rangeReadable(std::string_view value);

// A request as a handler sees it.
struct httpRequest {
  std::string Method;   // as sent
  std::string Target;   // as sent
  std::string Path;     // the target before its query, percent-decoded
  unsigned Version = 11;  // 10 or 11
  std::vector<httpHeader> Headers;
  // The body, when the service kept it (httpRoutes::KeepsBody), and its share of the body budget, which
  // the handler may give back early and which goes with the request otherwise.
  std::string Body;
  bodyReservation Reservation;

  // The value of the first header of that name (in any case), or empty.
  std::string_view Header(std::string_view name) const;
};

// The reply a handler writes.
struct httpReply {
  int Status = 200;
  std::string Body;
  std::string ContentType;  // with a body
  std::vector<httpHeader> Headers;  // besides Connection, Content-Length, Content-Type and Keep-Alive
  bool Close = false;       // close the connection after the reply
  // Told, after the reply, whether all of it reached the connection.
  std::function<void(bool written)> Written;
};

// What the server calls for each request that its framing lets through. Both may block (a commit waits
// for a full queue): the request keeps its thread meanwhile.
struct httpRoutes {
  // Whether the body of req (its head read, its body not) is read into memory for its handler; otherwise it
  // is read past and the handler sees an empty body.
  std::function<bool(const httpRequest& req)> KeepsBody;
  std::function<void(httpRequest& req, httpReply& res)> Serve;
};

// The reply to a connection that finds neither a thread nor a place to wait for one: status 503 with this
// message in the usual error body.
inline constexpr std::string_view refusedMessage = "Too many connections";

// The server. Thread-safe as documented per call.
class httpServer {
 public:
  // Serves only connections whose peer runs as a user of admitted; any other is closed as soon as it is
  // accepted, before any of it is read, with no reply.
  httpServer(serverLimits limits, peer::Admission admitted, httpRoutes routes);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Opens the listener on 127.0.0.1 with a port the system picks; returns the port. Once.
  base::Result<int> Listen();
  // Serves the listener until StopServing, and returns once every connection has ended; an error when the
  // listener is not open. Once, after Listen.
  base::Error Serve();
  // Stops accepting, closes connections that wait for a request or a thread, lets requests being served
  // finish (no further request of theirs is read), and wakes requests waiting for body budget. Returns at
  // once; before Serve too, which then returns at once. Thread-safe.
  void StopServing();

  // Connections closed unread since the server was made, because their peer was not admitted. Thread-safe.
  uint64_t RefusedPeers() const;

  // Serves one connection without a socket, on the calling thread, outside the connection limits: its peer
  // sent `requests` and then closed its side; what the server writes back is appended to replies. Requests
  // are read and answered as on a socket (no peer to check, no time limits). For the fuzz target.
  void ServeConnection(std::string_view requests, std::string& replies);

 private:
  class impl;
  std::unique_ptr<impl> p;
};

}  // namespace quillon::cmd
