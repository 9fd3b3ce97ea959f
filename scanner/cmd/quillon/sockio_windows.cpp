#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>

#include "scanner/cmd/quillon/sockio.h"

namespace quillon::cmd::sockio {

namespace {

// WSAPoll reports a socket shut down by another thread as readable on current Windows; where it does not,
// the waiter wakes at its timeout instead (the keep-alive timeout for an idle connection).
ready waitFor(socket_t s, short events, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  const int n = WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(timeout.count(), 0, INT_MAX)));
  if (n > 0) return ready::yes;
  return n == 0 ? ready::timedOut : ready::failed;
}

void addressOf(const sockaddr_storage& addr, int len, std::string& ip, int& port) {
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  } else {
    return;
  }
  std::array<char, NI_MAXHOST> host{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), static_cast<DWORD>(host.size()),
                  nullptr, 0, NI_NUMERICHOST) == 0) {
    ip = host.data();
  }
}

int clampLength(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

ready WaitReadable(socket_t s, std::chrono::milliseconds timeout) { return waitFor(s, POLLRDNORM, timeout); }

ready WaitWritable(socket_t s, std::chrono::milliseconds timeout) { return waitFor(s, POLLWRNORM, timeout); }

long long Read(socket_t s, char* buf, size_t n) { return ::recv(s, buf, clampLength(n), 0); }

long long Write(socket_t s, const char* buf, size_t n) { return ::send(s, buf, clampLength(n), 0); }

bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

void ShutdownSend(socket_t s) { static_cast<void>(::shutdown(s, SD_SEND)); }  // fails only once already shut

void Shutdown(socket_t s) { static_cast<void>(::shutdown(s, SD_BOTH)); }  // fails only once already shut

void Close(socket_t s) { static_cast<void>(::closesocket(s)); }  // nothing is left to flush or report

void PeerAddress(socket_t s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

void LocalAddress(socket_t s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

}  // namespace quillon::cmd::sockio
