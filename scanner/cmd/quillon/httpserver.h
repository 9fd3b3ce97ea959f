// The HTTP server under the scan control service. httplib parses each request and writes its reply; what
// it leaves open is decided here: whose connections are served at all, how many at once (each by a thread of
// its own), what happens to the ones beyond that, how many body bytes are held at once, and how long a
// request head may grow. Internal to the service.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/cmd/quillon/peer.h"

namespace quillon::cmd {

// The bounds of one server.
struct connectionLimits {
  size_t MaxConnections = 64;        // served at once, each by its own thread; at least 1
  size_t Backlog = 256;              // accepted and waiting for one of those
  size_t MaxBodyBytesInFlight = 0;   // request bodies held at once across connections; at least 1
};

// The content type of every reply body the service writes.
inline constexpr std::string_view replyContentType = "text/plain; charset=utf-8";

// Connections the listener holds before the accept loop takes them.
inline constexpr int listenBacklog = 128;

// The largest request head (request line and header lines) read; a longer one ends its connection.
inline constexpr size_t maxRequestHeadBytes = 64 * 1024;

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
// the head holds. httplib skips a header line that ends in a bare LF and reads on, reads a folded line as a
// header line of its own, and reads the rest of a head whose request line it refused as the next request; read
// one way here and another way by a proxy or a client, the rest of the connection would be taken for other
// requests. So each of these is refused: a line that does not end in CRLF, a header line that begins with a
// space or a tab, and a request line that is not method, target and "HTTP/1.0" or "HTTP/1.1", each after a
// single space. The first problem found is kept; once it is, or once the head has ended with its blank line,
// later bytes change nothing.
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

class connectionPool;

// httplib's server over connections scheduled by a connectionPool. Routes, handlers and settings are
// httplib's; the handlers may use the static helpers below for the request they serve.
class httpServer final : public httplib::Server {
 public:
  // Serves only connections whose peer runs as a user of admitted; any other is closed as soon as it is
  // accepted, before any of it is read, with no reply.
  httpServer(connectionLimits limits, peer::Admission admitted);
  ~httpServer() override;

  // Stops accepting, wakes idle connections and requests waiting for body budget, and returns at once;
  // listen_after_bind returns once every connection has ended. Thread-safe.
  void StopServing();

  bodyBudget& Budget() { return budget; }

  // Connections closed unread since the server was made, because their peer was not admitted. Thread-safe.
  uint64_t RefusedPeers() const { return gate.Refused(); }

  // After binding: lets the listener hold listenBacklog connections that are not accepted yet. httplib
  // listens with a backlog of 5, beyond which a burst of connections waits for the client's retransmission
  // (a second or more) instead of for the accept loop.
  void WidenListenBacklog();

  // For the request being handled on the calling thread: its connection is closed once the reply has been
  // written (the reply says so). Needed whenever part of a request stays unread.
  static void CloseAfterReply(httplib::Response& res);
  // For the request being handled on the calling thread: its head has been read, so the head limit no
  // longer applies to what follows (the body).
  static void EndOfHead();
  // For the request being handled on the calling thread: why its head is refused (headChecker), or empty.
  static std::string_view HeadProblem();

  // The reply to a connection that gets no slot: status 503 with this message in the usual error body.
  static constexpr std::string_view refusedMessage = "Too many connections";

  // Serves one connection without a socket, on the calling thread, outside the connection limits: its peer
  // sent `requests` and then closed its side; what the server writes back is appended to replies. Requests
  // are read and answered as on a socket, head limit included (no peer to check). Returns whether the last
  // request was served.
  // For the fuzz target: needs no listener, but a server without one must not bind or listen meanwhile.
  bool ServeConnection(std::string_view requests, std::string& replies);

 private:
  bool process_and_close_socket(socket_t sock) override;

  const connectionLimits limits;
  bodyBudget budget;
  peerGate gate;
  connectionPool* pool = nullptr;  // the pool of the running listen, set before it accepts
};

// What the framing headers of a request say about its body, checked before any of it is read: how long
// it is, or why the request cannot be read safely. httplib reads a non-numeric Content-Length as 0, uses
// the first of two different ones, prefers chunked to a Content-Length beside it, and reads a body of any
// other transfer coding until the connection closes; each of these is refused here instead.
struct bodyFraming {
  bool Ok = true;
  std::string Problem;              // why not, when !Ok
  bool Chunked = false;             // Transfer-Encoding: chunked
  std::optional<uint64_t> Length;   // Content-Length, when given
  bool HasBody() const { return Chunked || (Length && *Length > 0); }
};
bodyFraming checkBodyFraming(const httplib::Headers& headers);

}  // namespace quillon::cmd
