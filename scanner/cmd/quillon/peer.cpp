/*
 * Turns socket addresses and the text of proc files into values that can be compared, and decides
 * from users whether a peer is served. searchTable passes raw reads to a procNetSearch, which
 * rebuilds lines across them and gives each to parseProcNetLine until a row has the wanted key;
 * ownerOfRow makes a User of such a row. Addresses from sockets and from the table both pass
 * through makeEndpoint, so one address has one form on either side. The text parsers return
 * nullopt for malformed input, not a partial value.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/peer_internal.h"

namespace quillon::cmd::peer {

namespace {

// The 12 bytes ahead of an IPv4 address carried inside an IPv6 one (::ffff:a.b.c.d).
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The whitespace-separated fields of a line, at most n of them (the rest of the line is not looked at).
std::vector<std::string_view> fields(std::string_view line, size_t n) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (out.size() < n) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    // Reached after trailing blanks too, so they add no empty field.
    if (at == line.size()) break;
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

std::optional<uint32_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return std::nullopt;
}

// Exactly 8 hexadecimal digits (or 4, or 2, with width), as the kernel prints a 32-bit word.
std::optional<uint32_t> hexWord(std::string_view s, size_t width) {
  if (s.size() != width) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    const std::optional<uint32_t> d = hexDigit(c);
    if (!d) return std::nullopt;
    // Eight digits fill the 32 bits exactly, so no width in use loses a digit; "1F90" gives 8080.
    v = v << 4 | *d;
  }
  return v;
}

// Decimal digits only (no sign, no spaces), at most max.
std::optional<uint64_t> decimal(std::string_view s, uint64_t max) {
  // UINT64_MAX has 20 digits.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes max or wraps. With max 4294967295 and v
    // 429496729, a final 5 is accepted and a final 6 refused. max must be at least 9, or max - d
    // would wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "0100007F:1F90" or the 32-digit IPv6 form. The kernel prints each 32-bit word of the address as it lies in
// its memory, read as a number of this machine's byte order; copying the number back gives the bytes.
std::optional<endpoint> procNetEndpoint(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  const std::optional<uint32_t> port = hexWord(s.substr(colon + 1), 4);
  if (!port) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t w = 0; w < colon / 8; w++) {
    const std::optional<uint32_t> word = hexWord(s.substr(w * 8, 8), 8);
    if (!word) return std::nullopt;
    // On a little-endian machine "0100007F" is the number 0x0100007F, which lies in memory as 7F
    // 00 00 01: 127.0.0.1.
    std::memcpy(bytes.data() + w * 4, &*word, 4);
  }
  // Two digits make a byte, so colon / 2 is 4 or 16. The port is printed as a plain number and
  // needs no ntohs.
  return makeEndpoint(bytes.data(), colon / 2, static_cast<uint16_t>(*port));
}

}  // namespace

base::Result<endpoint> endpointOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return makeEndpoint(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    return makeEndpoint(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16, ntohs(in6->sin6_port));
  }
  return base::Error::Invalid("not an IP socket (address family " + std::to_string(addr.ss_family) + ")");
}

// An IPv4-mapped IPv6 address is reduced to its last four bytes with V6 left unset, so it equals
// the same address seen on an IPv4 socket. Any length but 4 or 16 gives a default endpoint,
// without the port.
endpoint makeEndpoint(const uint8_t* addr, size_t len, uint16_t port) {
  endpoint e;
  if (len == 4) {
    std::memcpy(e.Addr.data(), addr, 4);
  } else if (len == 16 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), addr)) {
    std::memcpy(e.Addr.data(), addr + 12, 4);
  } else if (len == 16) {
    e.V6 = true;
    std::memcpy(e.Addr.data(), addr, 16);
  } else {
    return endpoint{};
  }
  e.Port = port;
  return e;
}

// IPv6 is written with all eight groups, runs of zeros included: ::1 with port 8080 becomes
// [0:0:0:0:0:0:0:1]:8080.
std::string endpointText(const endpoint& e) {
  std::string out;
  if (!e.V6) {
    for (size_t i = 0; i < 4; i++) out += (i ? "." : "") + std::to_string(e.Addr[i]);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    out = "[";
    for (size_t i = 0; i < 16; i += 2) {
      if (i) out += ':';
      const unsigned word = static_cast<unsigned>(e.Addr[i]) << 8 | e.Addr[i + 1];
      bool lead = true;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = (word >> shift) & 0xf;
        // Skips leading zeros but keeps the last digit: 0x0db8 gives "db8", 0 gives "0".
        if (lead && d == 0 && shift > 0) continue;
        lead = false;
        out += kHex[d];
      }
    }
    out += "]";
  }
  return out + ":" + std::to_string(e.Port);
}

base::Result<User> ownerOfRow(const socketRow& row) {
  // The kernel lists a socket in TIME_WAIT with inode 0 and uid 0, so this test must come before
  // Uid is used: otherwise a closed socket would count as the superuser's.
  if (row.Inode == 0) {
    return base::Error::NotFound("the peer's socket " + endpointText(row.Key.Local) +
                                 " is no longer open (TCP state " + std::to_string(row.State) + ")");
  }
  return unixUser(row.Uid);
}

std::optional<socketRow> parseProcNetLine(std::string_view line) {
  // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode.
  const std::vector<std::string_view> f = fields(line, 10);
  if (f.size() < 10) return std::nullopt;
  // The table's heading line is refused here, as its first field has no colon.
  if (f[0].size() < 2 || f[0].back() != ':' || !decimal(f[0].substr(0, f[0].size() - 1), UINT64_MAX)) {
    return std::nullopt;
  }
  const std::optional<endpoint> local = procNetEndpoint(f[1]);
  const std::optional<endpoint> remote = procNetEndpoint(f[2]);
  // Both ends of a socket are of its family.
  if (!local || !remote || f[1].size() != f[2].size()) return std::nullopt;
  const std::optional<uint32_t> state = hexWord(f[3], 2);
  const std::optional<uint64_t> uid = decimal(f[7], UINT32_MAX);
  const std::optional<uint64_t> inode = decimal(f[9], UINT64_MAX);
  if (!state || !uid || !inode) return std::nullopt;
  socketRow row;
  row.Key = socketKey{*local, *remote};
  row.State = static_cast<uint8_t>(*state);
  row.Uid = static_cast<uint32_t>(*uid);
  row.Inode = *inode;
  return row;
}

// line and overlong carry an unfinished line from one call to the next. Once a row is found,
// further bytes are ignored.
bool procNetSearch::Feed(std::string_view bytes) {
  while (!found && !bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // A line over the limit is dropped whole, up to its newline, so memory stays bounded and no
    // cut line is parsed.
    if (!overlong && line.size() + piece.size() > maxProcNetLine) {
      overlong = true;
      line.clear();
    }
    if (!overlong) line.append(piece);
    if (nl == std::string_view::npos) break;
    if (!overlong) takeLine(line);
    line.clear();
    overlong = false;
    bytes.remove_prefix(nl + 1);
  }
  return found.has_value();
}

std::optional<socketRow> procNetSearch::Finish() {
  // The last line may lack a newline, so what is left is tried as a line.
  if (!found && !overlong && !line.empty()) takeLine(line);
  line.clear();
  return found;
}

bool procNetSearch::takeLine(std::string_view l) {
  const std::optional<socketRow> row = parseProcNetLine(l);
  if (row && row->Key == key) found = row;
  return found.has_value();
}

// read returns the bytes it stored, 0 at the end or a negative number on failure. An empty
// optional means the table ended without a match; an error means it was not read through.
base::Result<std::optional<socketRow>> searchTable(const std::function<long long(char*, size_t)>& read,
                                                  const socketKey& key, std::chrono::steady_clock::time_point deadline,
                                                  size_t maxBytes) {
  procNetSearch search(key);
  std::array<char, 16384> buf{};
  size_t total = 0;
  for (;;) {
    const long long n = read(buf.data(), buf.size());
    if (n < 0) return base::Error::Other("reading the socket table failed");
    if (n == 0) return search.Finish();
    // Keeps the view inside buf even if read reports more than it was given room for.
    const auto got = static_cast<size_t>(std::min<long long>(n, static_cast<long long>(buf.size())));
    // Comes before both limits, so a match in the last allowed read still counts.
    if (search.Feed(std::string_view(buf.data(), got))) return search.Finish();
    total += got;
    // A table this long, or this slow, would keep the accept loop from every other connection.
    if (total > maxBytes) {
      return base::Error(base::ErrorKind::kIO, "the socket table is longer than " + std::to_string(maxBytes) + " bytes");
    }
    // Checked between reads only: a read that blocks is not cut short.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error(base::ErrorKind::kIO, "the socket table was not read in time");
    }
  }
}

std::optional<std::array<uint32_t, 4>> parseStatusUids(std::string_view status) {
  std::optional<std::array<uint32_t, 4>> out;
  bool seen = false;
  for (size_t at = 0; at < status.size();) {
    const size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, 4) != "Uid:") continue;
    // A second Uid line is no kernel's: refused rather than guessed at.
    if (seen) return std::nullopt;
    seen = true;
    // Asks for five fields so that a surplus one is noticed and refused.
    const std::vector<std::string_view> f = fields(line.substr(4), 5);
    if (f.size() != 4) return std::nullopt;
    std::array<uint32_t, 4> uids{};
    for (size_t i = 0; i < 4; i++) {
      const std::optional<uint64_t> v = decimal(f[i], UINT32_MAX);
      if (!v) return std::nullopt;
      uids[i] = static_cast<uint32_t>(*v);
    }
    out = uids;
  }
  return out;
}

User unixUser(uint32_t uid) { return User{"U" + std::to_string(uid), std::to_string(uid)}; }

// An unknown Self or Parent matches nobody; with both unset, only the superuser is admitted.
bool Admits(const Admission& a, const User& peer) {
  if (IsSuperuser(peer)) return true;
  if (a.Self && SameUser(*a.Self, peer)) return true;
  return a.Parent && SameUser(*a.Parent, peer);
}

}  // namespace quillon::cmd::peer
