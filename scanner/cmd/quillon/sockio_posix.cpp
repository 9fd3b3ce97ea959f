/*
 * Carries out socket calls with poll, recv and send, restarting a call that a signal interrupts.
 * Both waits share one deadline loop, and both address queries share one formatter. The calls are
 * tied together only by the thread's errno: WouldBlock reads what a failed Read or Write left
 * there, so ask it before any other call can change errno.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "scanner/cmd/quillon/sockio.h"

namespace quillon::cmd::sockio {

namespace {

ready waitFor(socket_t s, short events, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + timeout;
  for (;;) {
    // Recomputed each round so that signals cannot stretch the wait: 500 ms interrupted after 200
    // ms polls again for about 300.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd p{s, events, 0};
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0; the upper
    // bound keeps the cast within int.
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    // Also taken for POLLERR and POLLHUP, which poll reports unasked; the next Read or Write meets
    // the error.
    if (n > 0) return ready::yes;
    if (n == 0) return ready::timedOut;
    if (errno != EINTR) return ready::failed;
  }
}

void addressOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  } else {
    return;
  }
  std::array<char, NI_MAXHOST> host{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), host.size(), nullptr, 0,
                  NI_NUMERICHOST) == 0) {
    ip = host.data();
  }
}

}  // namespace

ready WaitReadable(socket_t s, std::chrono::milliseconds timeout) { return waitFor(s, POLLIN, timeout); }

ready WaitWritable(socket_t s, std::chrono::milliseconds timeout) { return waitFor(s, POLLOUT, timeout); }

long long Read(socket_t s, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(s, buf, n, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

long long Write(socket_t s, const char* buf, size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which by default ends the
    // process.
    const ssize_t put = ::send(s, buf, n, MSG_NOSIGNAL);
    if (put >= 0 || errno != EINTR) return put;
  }
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void ShutdownSend(socket_t s) { static_cast<void>(::shutdown(s, SHUT_WR)); }  // fails only once already shut

void Shutdown(socket_t s) { static_cast<void>(::shutdown(s, SHUT_RDWR)); }  // fails only once already shut

void Close(socket_t s) { static_cast<void>(::close(s)); }  // nothing is left to flush or report

void PeerAddress(socket_t s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  // In: the room in addr; out: the address's real length, which getnameinfo needs.
  socklen_t len = sizeof addr;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

void LocalAddress(socket_t s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

}  // namespace quillon::cmd::sockio
