// The socket calls a thread serving a request of the scan control server makes: waiting for a socket with a
// timeout, reading and writing it, and shutting it down. The waiting for requests on idle connections is the
// server's event loop's (httpserver.cpp). One implementation per platform (sockio_posix.cpp,
// sockio_windows.cpp).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <chrono>
#include <cstddef>
#include <string>

namespace quillon::cmd {

// The system's handle of a socket.
#ifdef _WIN32
using socket_t = SOCKET;
#else
using socket_t = int;
#endif

}  // namespace quillon::cmd

namespace quillon::cmd::sockio {

enum class ready { yes, timedOut, failed };

// Waits until s can be read (data, the peer's close, or a Shutdown from another thread all count) or
// written, or until timeout has passed. Interrupted waits go on until the timeout. Thread-safe.
ready WaitReadable(socket_t s, std::chrono::milliseconds timeout);
ready WaitWritable(socket_t s, std::chrono::milliseconds timeout);

// Reads up to n bytes: the count read, 0 once the peer closed, below 0 on failure. The server's sockets do
// not block: a read of a socket with nothing to read fails, and WouldBlock says so.
long long Read(socket_t s, char* buf, size_t n);
// Writes up to n bytes: the count written or below 0 on failure (WouldBlock: the socket takes nothing now).
// A closed peer never raises a signal.
long long Write(socket_t s, const char* buf, size_t n);
// Whether the last Read or Write of this thread failed only because the socket was not ready.
bool WouldBlock();

// Ends the sending direction of s: the peer reads the end of the data, and can still send.
void ShutdownSend(socket_t s);
// Ends both directions of s while it stays open: a thread waiting in WaitReadable on it wakes, and its next
// Read returns 0 or fails. Safe while another thread uses s; the owner still closes it.
void Shutdown(socket_t s);
void Close(socket_t s);

// The numeric address and port of the peer, and of this end; left unchanged when unknown.
void PeerAddress(socket_t s, std::string& ip, int& port);
void LocalAddress(socket_t s, std::string& ip, int& port);

}  // namespace quillon::cmd::sockio
