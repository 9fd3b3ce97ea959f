#include "scanner/cmd/quillon/httpserver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "logger/level/level.h"
#include "scanner/cmd/quillon/sockio.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

namespace {

constexpr std::string_view kComponent = "scanner-restsrv";
// How many users the log of refusals holds before it forgets the quiet ones, and the most it holds.
constexpr size_t kPruneAt = 256;
constexpr size_t kMaxUsers = 4096;

// ---- One connection ----

// Where the bytes of a connection come from and go to: its socket, or memory (httpServer::ServeConnection).
class connIO {
 public:
  virtual ~connIO() = default;
  virtual sockio::ready WaitReadable(std::chrono::milliseconds timeout) const = 0;
  virtual sockio::ready WaitWritable(std::chrono::milliseconds timeout) const = 0;
  // Reads up to n bytes: the count read, 0 at the end, below 0 on failure.
  virtual long long Read(char* buf, size_t n) = 0;
  // Writes up to n bytes: the count written or below 0 on failure.
  virtual long long Write(const char* buf, size_t n) = 0;
  virtual void PeerAddress(std::string& ip, int& port) const = 0;
  virtual void LocalAddress(std::string& ip, int& port) const = 0;
  virtual socket_t Socket() const = 0;
};

class socketIO final : public connIO {
 public:
  explicit socketIO(socket_t sock) : sock(sock) {}
  sockio::ready WaitReadable(std::chrono::milliseconds timeout) const override { return sockio::WaitReadable(sock, timeout); }
  sockio::ready WaitWritable(std::chrono::milliseconds timeout) const override { return sockio::WaitWritable(sock, timeout); }
  long long Read(char* buf, size_t n) override { return sockio::Read(sock, buf, n); }
  long long Write(const char* buf, size_t n) override { return sockio::Write(sock, buf, n); }
  void PeerAddress(std::string& ip, int& port) const override { sockio::PeerAddress(sock, ip, port); }
  void LocalAddress(std::string& ip, int& port) const override { sockio::LocalAddress(sock, ip, port); }
  socket_t Socket() const override { return sock; }

 private:
  const socket_t sock;
};

// A connection whose peer has sent `in` and then closed its side; what the server writes is appended to out.
// Never waits.
class memoryIO final : public connIO {
 public:
  memoryIO(std::string_view in, std::string& out) : in(in), out(out) {}
  sockio::ready WaitReadable(std::chrono::milliseconds) const override { return sockio::ready::yes; }
  sockio::ready WaitWritable(std::chrono::milliseconds) const override { return sockio::ready::yes; }
  long long Read(char* buf, size_t n) override {
    n = std::min(n, in.size());
    std::memcpy(buf, in.data(), n);
    in.remove_prefix(n);
    return static_cast<long long>(n);
  }
  long long Write(const char* buf, size_t n) override {
    out.append(buf, n);
    return static_cast<long long>(n);
  }
  void PeerAddress(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void LocalAddress(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t Socket() const override { return INVALID_SOCKET; }
  bool AtEnd() const { return in.empty(); }

 private:
  std::string_view in;
  std::string& out;
};

// httplib's own socket stream is not part of its installed interface, so connections are read through
// this one: buffered like httplib's, with the same timeouts, and with the request head bounded. httplib
// collects a request line or header line of any length in memory before it checks it, and any number of
// header lines; a head longer than maxRequestHeadBytes is cut off here, which ends the connection. Its bytes
// are checked as they are handed out (headChecker); once a problem is found nothing more of the head is, so
// httplib refuses the request with a 400 (through the error handler, which tells the problem) before it
// is routed. Every problem is found at a line's end or in a header line: httplib has the whole request line
// by then, and a request line cut short would end the connection without any reply.
class connStream final : public httplib::Stream {
 public:
  connStream(connIO& io, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : io(io), readTimeout(readTimeout), writeTimeout(writeTimeout) {}

  bool is_readable() const override { return Buffered() || io.WaitReadable(readTimeout) == sockio::ready::yes; }
  bool is_writable() const override { return io.WaitWritable(writeTimeout) == sockio::ready::yes; }

  ssize_t read(char* ptr, size_t size) override {
    if (inHead) {
      if (!head.Problem().empty()) return -1;
      if (headBytes >= maxRequestHeadBytes) {
        headTooLong = true;
        return -1;
      }
      size = std::min(size, maxRequestHeadBytes - headBytes);
    }
    size_t n = 0;
    if (Buffered()) {
      n = std::min(size, end - next);
      std::memcpy(ptr, buf.data() + next, n);
      next += n;
    } else {
      if (io.WaitReadable(readTimeout) != sockio::ready::yes) return -1;
      if (size >= buf.size()) {
        const long long got = io.Read(ptr, size);
        if (got <= 0) return static_cast<ssize_t>(got);
        n = static_cast<size_t>(got);
      } else {
        const long long got = io.Read(buf.data(), buf.size());
        if (got <= 0) return static_cast<ssize_t>(got);
        end = static_cast<size_t>(got);
        n = std::min(size, end);
        std::memcpy(ptr, buf.data(), n);
        next = n;
      }
    }
    if (inHead) {
      headBytes += n;
      for (size_t i = 0; i < n; i++) head.Feed(ptr[i]);
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(io.Write(ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { io.PeerAddress(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { io.LocalAddress(ip, port); }
  socket_t socket() const override { return io.Socket(); }

  // Bytes of the next request already read from the connection.
  bool Buffered() const { return next < end; }
  void BeginHead() {
    inHead = true;
    headBytes = 0;
    head = headChecker{};
  }
  void EndHead() { inHead = false; }
  bool HeadTooLong() const { return headTooLong; }
  std::string_view HeadProblem() const { return head.Problem(); }

 private:
  connIO& io;
  const std::chrono::milliseconds readTimeout;
  const std::chrono::milliseconds writeTimeout;
  std::array<char, 4096> buf{};
  size_t next = 0;  // buf[next, end) is read from the connection and not yet handed out
  size_t end = 0;
  bool inHead = false;
  size_t headBytes = 0;
  bool headTooLong = false;
  headChecker head;  // of the head being read, or of the last one
};

// A connection as its pool sees it (one served from memory has no socket and no pool). The socket is owned by
// the thread serving it; the pool only shuts it down (never closes it) to end an idle wait, and only while the
// connection is in its idle list.
struct connection {
  socket_t sock;
  connStream* stream;
  bool closeAfterReply = false;  // only its own thread
  bool idle = false;             // guarded by the pool's mutex
  bool reclaimed = false;        // guarded by the pool's mutex
  std::list<connection*>::iterator idlePos;  // guarded by the pool's mutex; valid while idle
};

// The connection the calling thread serves, for the handlers' helpers.
thread_local connection* currentConnection = nullptr;
// Set while a connection is handed to process_and_close_socket only to be closed.
thread_local bool refusingConnection = false;
// Set while a connection is handed to process_and_close_socket only to be closed at once, with no reply.
thread_local bool droppingConnection = false;
// Set while a connection is handed to process_and_close_socket only to learn its socket, which it then
// leaves in probedSocket.
thread_local bool probingConnection = false;
thread_local socket_t probedSocket = INVALID_SOCKET;

std::chrono::milliseconds toMillis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000);
}

}  // namespace

// ---- The pool ----

// Serves accepted connections with at most maxActive threads, each started for a connection and kept while
// connections wait for it; the last one stays for the next connection (so a connection does not cost a
// thread of its own, and one can still be served when no thread can be started). Handlers may block for as long as the scan needs (a commit on a full queue, Done
// and Abort on the wait counters), so a slot is held by its connection, not by a request. What frees a slot
// for a waiting connection is an idle one: a connection that waits for a request never keeps a slot that
// another connection waits for. It gives the slot up when it would start waiting while others wait, and
// the longest idle one is woken and gives it up when a connection starts waiting. A connection beyond
// maxActive + maxWaiting, or one that finds no slot and no thread to wait for because no thread could be
// started, is answered 503 and closed; a thread that cannot be started is logged and the server goes on.
// Before any of that, the gate decides whether the connection is served at all.
class connectionPool final : public httplib::TaskQueue {
 public:
  connectionPool(size_t maxActive, size_t maxWaiting, peerGate& gate)
      : maxActive(maxActive), maxWaiting(maxWaiting), gate(gate) {}
  ~connectionPool() override { shutdown(); }
  connectionPool(const connectionPool&) = delete;
  connectionPool& operator=(const connectionPool&) = delete;

  // Called by the accept loop for each connection; never blocks on other connections. Threads that cannot
  // be started and connections refused are logged once when it begins to happen and once, with how many,
  // when it stops: a flood of connections must not become a flood of log lines.
  void enqueue(std::function<void()> fn) override {
    const socket_t sock = probe(fn);
    // Nothing of a connection is read before its peer is known to be admitted: a refused one takes no slot,
    // no thread and no budget, and is told nothing, not even a refusal.
    if (!gate.Admit(sock)) {
      drop(fn);
      return;
    }
    std::function<void()> displaced;
    bool placed = false;
    std::string startError;       // the first failure of a run of them
    size_t startFailures = 0;     // a run of failures that ended with this connection
    size_t refusedEarlier = 0;    // a run of refusals that ended with this connection
    bool firstRefusal = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      reapFinished();
      if (!closed && waiting.size() < spare) {
        waiting.push_back(waitingConn{std::move(fn), sock});
        work.notify_one();
        placed = true;
      }
      if (!closed && !placed && active < maxActive) {
        auto self = workers.emplace(workers.end());
        try {
          self->thread = std::thread([this, self, fn] { serve(self, fn); });
          active++;
          placed = true;
          startFailures = std::exchange(failedStarts, 0);
        } catch (const std::system_error& e) {
          workers.erase(self);
          if (failedStarts++ == 0) startError = e.what();
        }
      }
      if (!closed && !placed && active > 0) {
        if (waiting.size() >= maxWaiting) {
          auto silent = std::find_if(waiting.begin(), waiting.end(), [](const waitingConn& w) {
            return w.sock != INVALID_SOCKET &&
                   sockio::WaitReadable(w.sock, std::chrono::milliseconds(0)) != sockio::ready::yes;
          });
          if (silent != waiting.end()) {
            displaced = std::move(silent->fn);
            waiting.erase(silent);
          }
        }
        if (waiting.size() < maxWaiting) {
          waiting.push_back(waitingConn{std::move(fn), sock});
          reclaimIdle();
          placed = true;
        }
      }
      const size_t refusing = (placed ? 0 : 1) + (displaced ? 1 : 0);
      if (refusing > 0) {
        firstRefusal = refused == 0;
        refused += refusing;
      } else {
        refusedEarlier = std::exchange(refused, 0);
      }
    }
    if (!startError.empty()) level::Error(kComponent, "Error starting connection thread", "error", startError);
    if (startFailures > 0) level::Info(kComponent, "Connection threads start again", "failed", startFailures);
    if (firstRefusal) level::Warn(kComponent, "Connections refused", "reason", "no connection slot free");
    if (refusedEarlier > 0) level::Info(kComponent, "Connections accepted again", "refused", refusedEarlier);
    if (displaced) refuse(displaced);
    if (!placed) refuse(fn);
  }

  // Called once the accept loop has ended: waiting connections are refused, idle ones woken and closed,
  // and busy ones end after their current request (the server socket is closed, so no next one is read).
  void shutdown() override {
    std::deque<waitingConn> left;
    std::list<worker> all;
    {
      std::lock_guard<std::mutex> lk(mu);
      closed = true;
      work.notify_all();
      left.swap(waiting);
      while (!idle.empty()) reclaimIdle();
      // A list keeps its elements' places when swapped: threads still running mark their entry in `all`.
      all.swap(workers);
    }
    for (const waitingConn& w : left) refuse(w.fn);
    for (worker& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  // A connection about to wait for its next request. False: it should give its slot up instead, since
  // others wait for one or the server stops.
  bool EnterIdle(connection& c) {
    std::lock_guard<std::mutex> lk(mu);
    if (closed || waiting.size() > spare) return false;
    c.idlePos = idle.insert(idle.end(), &c);
    c.idle = true;
    return true;
  }

  // The wait of an idle connection ended. False: its slot was taken back meanwhile (its socket is shut).
  bool LeaveIdle(connection& c) {
    std::lock_guard<std::mutex> lk(mu);
    if (c.reclaimed) return false;
    idle.erase(c.idlePos);
    c.idle = false;
    return true;
  }

  // The connection ends; after this the pool no longer touches its socket.
  void Forget(connection& c) {
    std::lock_guard<std::mutex> lk(mu);
    if (c.idle) idle.erase(c.idlePos);
    c.idle = false;
  }

 private:
  struct worker {
    std::thread thread;
    bool done = false;  // guarded by mu
  };
  struct waitingConn {
    std::function<void()> fn;  // httplib's call that serves the connection
    socket_t sock;             // INVALID_SOCKET when the probe did not find it
  };

  void serve(std::list<worker>::iterator self, std::function<void()> fn) {
    for (;;) {
      fn();
      std::unique_lock<std::mutex> lk(mu);
      if (active == 1 && waiting.empty() && !closed) {
        spare++;
        work.wait(lk, [&] { return closed || !waiting.empty(); });
        spare--;
      }
      if (closed || waiting.empty()) {
        active--;
        self->done = true;
        return;
      }
      fn = std::move(waiting.front().fn);
      waiting.pop_front();
    }
  }

  // Caller holds mu. Joins threads that have ended: they only return after marking themselves done.
  void reapFinished() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Caller holds mu. Wakes the longest idle connection, which then gives its slot up.
  void reclaimIdle() {
    if (idle.empty()) return;
    connection* c = idle.front();
    idle.pop_front();
    c->idle = false;
    c->reclaimed = true;
    sockio::Shutdown(c->sock);
  }

  // Runs fn, httplib's call of process_and_close_socket for a new connection, on this thread, marked so
  // that it only tells which socket it serves.
  static socket_t probe(const std::function<void()>& fn) {
    probingConnection = true;
    probedSocket = INVALID_SOCKET;
    fn();
    probingConnection = false;
    return probedSocket;
  }

  // Runs fn on this thread, marked so that it only answers 503 and closes.
  static void refuse(const std::function<void()>& fn) {
    refusingConnection = true;
    fn();
    refusingConnection = false;
  }

  // Runs fn on this thread, marked so that it only closes.
  static void drop(const std::function<void()>& fn) {
    droppingConnection = true;
    fn();
    droppingConnection = false;
  }

  const size_t maxActive;
  const size_t maxWaiting;
  peerGate& gate;
  std::mutex mu;
  std::condition_variable work;                     // guarded by mu: a connection for the spare worker
  size_t active = 0;                                // guarded by mu: threads serving connections
  size_t spare = 0;                                 // guarded by mu: of them, waiting for a connection
  std::deque<waitingConn> waiting;                  // guarded by mu: accepted, waiting for a thread
  std::list<connection*> idle;                      // guarded by mu: waiting for a request, longest first
  std::list<worker> workers;                        // guarded by mu
  bool closed = false;                              // guarded by mu
  size_t failedStarts = 0;                          // guarded by mu: since a thread last started
  size_t refused = 0;                               // guarded by mu: since a connection was last placed
};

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

// ---- The server ----

httpServer::httpServer(connectionLimits l, peer::Admission admitted)
    : limits{std::max<size_t>(l.MaxConnections, 1), l.Backlog, std::max<size_t>(l.MaxBodyBytesInFlight, 1)},
      budget(limits.MaxBodyBytesInFlight),
      gate(std::move(admitted)) {
  new_task_queue = [this] {
    auto* p = new connectionPool(limits.MaxConnections, limits.Backlog, gate);
    pool = p;
    return p;
  };
}

httpServer::~httpServer() = default;

void httpServer::WidenListenBacklog() {
  // Listening again only changes the backlog; where it fails the listener keeps httplib's.
  if (svr_sock_ != INVALID_SOCKET) static_cast<void>(::listen(svr_sock_, listenBacklog));
}

void httpServer::StopServing() {
  budget.Close();
  stop();
}

void httpServer::CloseAfterReply(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (currentConnection != nullptr) currentConnection->closeAfterReply = true;
}

void httpServer::EndOfHead() {
  if (currentConnection != nullptr) currentConnection->stream->EndHead();
}

std::string_view httpServer::HeadProblem() {
  return currentConnection != nullptr ? currentConnection->stream->HeadProblem() : std::string_view();
}

namespace {

// Answers a connection that is closed before its first request was read. The reply never waits for the
// client: it goes out if the socket takes it at once.
void writeRefusal(socket_t sock) {
  std::string body;
  writeResponse(body, ReplyCode::Error, httpServer::refusedMessage).IgnoreError();  // no result list: cannot fail
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: " +
                            std::string(replyContentType) + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  if (sockio::WaitWritable(sock, std::chrono::milliseconds(0)) == sockio::ready::yes) {
    static_cast<void>(sockio::Write(sock, reply.data(), reply.size()));  // the client may be gone already
  }
}

// Serves the requests of c one after another, at most maxCount of them, while nextRequest (told whether none
// was served yet) says that another one can be read; process is httplib's reading and answering of one
// request (told whether it is the last). Returns whether the last request was served.
template <typename Next, typename Process>
bool serveRequests(connection& c, size_t maxCount, Next nextRequest, Process process) {
  currentConnection = &c;
  bool ret = false;
  bool first = true;
  for (size_t left = maxCount; left > 0 && nextRequest(first); left--) {
    first = false;
    c.stream->BeginHead();
    bool closedByClient = false;
    ret = process(*c.stream, left == 1, closedByClient);
    if (!ret || closedByClient || c.closeAfterReply || c.stream->HeadTooLong() || !c.stream->HeadProblem().empty()) {
      break;
    }
  }
  currentConnection = nullptr;
  return ret;
}

}  // namespace

bool httpServer::process_and_close_socket(socket_t sock) {
  if (probingConnection) {
    probedSocket = sock;
    return false;
  }
  if (refusingConnection) {
    writeRefusal(sock);
    sockio::Shutdown(sock);
    sockio::Close(sock);
    return false;
  }
  if (droppingConnection) {
    sockio::Close(sock);
    return false;
  }

  socketIO io(sock);
  connStream strm(io, toMillis(read_timeout_sec_, read_timeout_usec_), toMillis(write_timeout_sec_, write_timeout_usec_));
  connection c{sock, &strm, false, false, false, {}};
  const bool ret = serveRequests(
      c, keep_alive_max_count_,
      [&](bool first) {
        if (svr_sock_ == INVALID_SOCKET) return false;
        // A request that is already there is read at once: a client that writes as soon as it connects (as
        // every client does) is served even while others wait, and never woken to give its slot up.
        if (strm.Buffered() || sockio::WaitReadable(sock, std::chrono::milliseconds(0)) == sockio::ready::yes) {
          return true;
        }
        if (!pool->EnterIdle(c)) {
          if (first) writeRefusal(sock);
          return false;
        }
        const sockio::ready r = sockio::WaitReadable(sock, std::chrono::seconds(keep_alive_timeout_sec_));
        return pool->LeaveIdle(c) && r == sockio::ready::yes;
      },
      [this](httplib::Stream& s, bool last, bool& closedByClient) {
        return process_request(s, last, closedByClient, nullptr);
      });
  pool->Forget(c);
  sockio::Shutdown(sock);
  sockio::Close(sock);
  return ret;
}

bool httpServer::ServeConnection(std::string_view requests, std::string& replies) {
  // httplib writes a body that comes from a content provider (every handler's reply) only while its
  // listening socket is open. On a server that has no listener a stand-in value takes the socket's place for
  // the time being: nothing else looks at it while the server is not running (stop closes the socket only
  // then), and the server never listens while it is there.
  constexpr socket_t standIn = static_cast<socket_t>(INVALID_SOCKET - 1);
  socket_t none = INVALID_SOCKET;
  const bool stoodIn = !is_running() && svr_sock_.compare_exchange_strong(none, standIn);
  memoryIO io(requests, replies);
  connStream strm(io, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  connection c{INVALID_SOCKET, &strm, false, false, false, {}};
  const bool ret = serveRequests(
      c, keep_alive_max_count_, [&](bool) { return strm.Buffered() || !io.AtEnd(); },
      [this](httplib::Stream& s, bool last, bool& closedByClient) {
        return process_request(s, last, closedByClient, nullptr);
      });
  if (stoodIn) svr_sock_ = INVALID_SOCKET;
  return ret;
}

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
    // A CR inside a line is part of it (and of no request line httplib or this check accepts).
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

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bodyFraming checkBodyFraming(const httplib::Headers& headers) {
  bodyFraming f;
  auto refuse = [&f](std::string problem) {
    f.Ok = false;
    f.Problem = std::move(problem);
    return f;
  };
  const auto [lenBegin, lenEnd] = headers.equal_range("Content-Length");
  for (auto it = lenBegin; it != lenEnd; ++it) {
    const std::string& v = it->second;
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
  }
  const size_t codings = headers.count("Transfer-Encoding");
  if (codings > 0) {
    if (codings > 1 || !equalsNoCase(headers.find("Transfer-Encoding")->second, "chunked")) {
      return refuse("Transfer-Encoding other than chunked");
    }
    if (f.Length) return refuse("both Transfer-Encoding and Content-Length");
    f.Chunked = true;
  }
  return f;
}

}  // namespace quillon::cmd
