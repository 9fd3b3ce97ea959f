// Internal to the peer module and its tests: the ends of a connection, and the readers of the Linux kernel's
// socket and process tables, which the POSIX build reads from /proc and the Windows build, under Wine, from
// drive Z:. Every byte of those tables is taken as untrusted input: a line that is not exactly what the kernel
// writes is skipped, never half read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scanner/cmd/quillon/peer.h"

struct sockaddr_storage;

namespace quillon::cmd::peer {

// One end of a TCP connection. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as the IPv4 address it
// maps, so an end compares equal whichever family its socket has.
struct endpoint {
  bool V6 = false;
  std::array<uint8_t, 16> Addr{};  // the first 4 bytes for IPv4, the rest zero
  uint16_t Port = 0;
  bool operator==(const endpoint&) const = default;
};

// The end of addr (4 or 16 bytes in network order; any other length gives an empty endpoint) and port.
endpoint makeEndpoint(const uint8_t* addr, size_t len, uint16_t port);
// The end a socket address names: an IPv4 or IPv6 one; any other family is refused.
base::Result<endpoint> endpointOf(const sockaddr_storage& addr);
// "127.0.0.1:8080", "[::1]:8080", for error messages.
std::string endpointText(const endpoint& e);

// A socket as the system's tables list it: its own end and the end it is connected to. The peer of an
// accepted connection is the socket whose Local is the connection's remote end and whose Remote its local.
struct socketKey {
  endpoint Local;
  endpoint Remote;
  bool operator==(const socketKey&) const = default;
};

// What a table says about one socket.
struct socketRow {
  socketKey Key;
  uint8_t State = 0;   // the kernel's TCP state number
  uint32_t Uid = 0;
  uint64_t Inode = 0;  // 0: no open file holds the socket any more
};

// The owner of a row: kNotFound when no open file holds the socket. A closed socket that lingers in the
// table keeps the user ID of whoever closed it, and one in TIME_WAIT is listed with user ID 0: neither
// tells who may still be sending on the connection, so neither is taken for its owner.
base::Result<User> ownerOfRow(const socketRow& row);

// One line of /proc/net/tcp or /proc/net/tcp6 without its newline: "sl: local remote st tx:rx tr:when
// retrnsmt uid timeout inode ...", addresses as 8 or 32 hexadecimal digits (each 32-bit word in host byte
// order), ports as 4, the state as 2, uid and inode in decimal. Empty for the header line and for any line
// that is cut short, has a field of the wrong form, or a number beyond its type.
std::optional<socketRow> parseProcNetLine(std::string_view line);

// Lines longer than this are no lines of the kernel's (theirs are under 200 bytes) and are skipped.
inline constexpr size_t maxProcNetLine = 1024;

// Looks for one socket's row in a table that arrives in pieces, holding at most one line at a time.
class procNetSearch {
 public:
  explicit procNetSearch(socketKey key) : key(key) {}
  // Takes the next bytes of the table. True once the row was found: the rest is not needed.
  bool Feed(std::string_view bytes);
  // At the end of the table (a last line without a newline counts): the row, or none.
  std::optional<socketRow> Finish();

 private:
  bool takeLine(std::string_view line);

  const socketKey key;
  std::string line;        // the part of a line read so far
  bool overlong = false;   // the current line passed maxProcNetLine: skipped up to its newline
  std::optional<socketRow> found;
};

// The most of a table read before the lookup gives up: the kernel's hold about 150 bytes per socket.
inline constexpr size_t maxTableBytes = size_t{64} << 20;

// Reads a table through read (fills up to n bytes: the count, 0 at the table's end, below 0 on failure)
// until key's row is found (the row), the table ends without it (none), or deadline or bounds.MaxBytes is
// passed, or a read fails (an error that says which). One read is never cut short: the kernel's tables hand
// out a page or so per read.
base::Result<std::optional<socketRow>> searchTable(const std::function<long long(char*, size_t)>& read,
                                                  const socketKey& key, std::chrono::steady_clock::time_point deadline,
                                                  size_t maxBytes);

// The four user IDs of a /proc/<pid>/status text's "Uid:" line: real, effective, saved, file system. Empty
// when there is no such line, more than one, or one that is not four decimal numbers of 32 bits.
std::optional<std::array<uint32_t, 4>> parseStatusUids(std::string_view status);

// The user with Unix user ID uid (Key "U<uid>", Text "<uid>").
User unixUser(uint32_t uid);

}  // namespace quillon::cmd::peer
