#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "pkg/scanner/chjournal/chjournal.h"
#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/peer_internal.h"
#include "scanner/cmd/quillon/peer_posix.h"

namespace quillon::cmd::peer {

namespace {

using clock = std::chrono::steady_clock;

// The largest status file read whole; the kernel's are a few kilobytes.
constexpr size_t kMaxStatusBytes = 64 * 1024;

int remainingMillis(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

long long readSome(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// The row of an inet_diag reply, which must describe the socket asked for.
base::Result<socketRow> rowOfReply(const inet_diag_msg& m, const socketKey& key) {
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) {
    return base::Error::Other("inet_diag answered for address family " + std::to_string(m.idiag_family));
  }
  const size_t len = m.idiag_family == AF_INET ? 4 : 16;
  socketRow row;
  row.Key.Local = makeEndpoint(reinterpret_cast<const uint8_t*>(m.id.idiag_src), len, ntohs(m.id.idiag_sport));
  row.Key.Remote = makeEndpoint(reinterpret_cast<const uint8_t*>(m.id.idiag_dst), len, ntohs(m.id.idiag_dport));
  if (!(row.Key == key)) return base::Error::Other("inet_diag answered for another socket");
  row.State = m.idiag_state;
  row.Uid = m.idiag_uid;
  row.Inode = m.idiag_inode;
  return row;
}

}  // namespace

base::Result<socketKey> peerKey(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return base::FromErrno(errno, "getsockname of the connection");
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
    return base::FromErrno(errno, "getpeername of the connection");
  }
  base::Result<endpoint> ours = endpointOf(local);
  base::Result<endpoint> theirs = endpointOf(remote);
  if (!ours.ok()) return ours.error();
  if (!theirs.ok()) return theirs.error();
  return socketKey{*theirs, *ours};
}

base::Result<std::optional<socketRow>> parseDiagReply(std::string_view reply, uint32_t seq, const socketKey& key) {
  // Each message's length is checked against what arrived before any of it is read.
  for (size_t at = 0; at < reply.size();) {
    nlmsghdr h{};
    if (reply.size() - at < sizeof h) return base::Error::Other("netlink sock_diag reply not made of whole messages");
    std::memcpy(&h, reply.data() + at, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > reply.size() - at) {
      return base::Error::Other("netlink sock_diag reply not made of whole messages");
    }
    const std::string_view payload = reply.substr(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    at += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), reply.size() - at);
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (payload.size() < sizeof(nlmsgerr)) return base::Error::Other("netlink sock_diag error reply cut short");
      nlmsgerr e{};
      std::memcpy(&e, payload.data(), sizeof e);
      if (e.error == 0) continue;  // an acknowledgement, which this request does not ask for
      // The kernel sends a negative errno; anything else is no error of its.
      const int code = e.error < 0 && e.error != INT_MIN ? -e.error : EPROTO;
      return base::FromErrno(code, "netlink sock_diag lookup of " + endpointText(key.Local));
    }
    if (h.nlmsg_type == NLMSG_DONE) return base::Error::NotFound("netlink sock_diag has no such socket");
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (payload.size() < sizeof(inet_diag_msg)) return base::Error::Other("netlink sock_diag reply cut short");
    inet_diag_msg m{};
    std::memcpy(&m, payload.data(), sizeof m);
    base::Result<socketRow> row = rowOfReply(m, key);
    if (!row.ok()) return row.error();
    return std::optional<socketRow>(*row);
  }
  return std::optional<socketRow>();
}

base::Result<socketRow> lookupNetlink(const socketKey& key, clock::time_point deadline) {
  chjournal::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return base::FromErrno(errno, "netlink sock_diag socket");

  // One lookup per socket: the kernel answers it with one message, the socket or an error.
  static std::atomic<uint32_t> lastSeq{0};
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = ++lastSeq;
  msg.req.sdiag_family = key.Local.V6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  const size_t len = key.Local.V6 ? 16 : 4;
  msg.req.id.idiag_sport = htons(key.Local.Port);
  msg.req.id.idiag_dport = htons(key.Remote.Port);
  std::memcpy(msg.req.id.idiag_src, key.Local.Addr.data(), len);
  std::memcpy(msg.req.id.idiag_dst, key.Remote.Addr.data(), len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return base::FromErrno(errno, "netlink sock_diag request");
  }

  std::array<char, 8192> buf{};
  for (;;) {
    pollfd p{nl.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::FromErrno(errno, "waiting for the netlink sock_diag reply");
    if (ready == 0) return base::Error(base::ErrorKind::kIO, "no netlink sock_diag reply in time");
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(nl.get(), buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FromErrno(errno, "netlink sock_diag reply");
    // Only the kernel speaks with port 0; a datagram from anyone else is not the answer.
    if (fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    if (static_cast<size_t>(n) > buf.size()) return base::Error::Other("netlink sock_diag reply longer than expected");

    base::Result<std::optional<socketRow>> row = parseDiagReply(std::string_view(buf.data(), static_cast<size_t>(n)),
                                                                 msg.head.nlmsg_seq, key);
    if (!row.ok()) return row.error();
    if (row->has_value()) return **row;
  }
}

base::Result<socketRow> lookupProcNet(const socketKey& key, const std::string& dir, clock::time_point deadline,
                                      size_t maxBytes) {
  // An IPv6 socket connected through an IPv4-mapped address is listed in tcp6 with that address, which the
  // parser turns back into the IPv4 one.
  const std::vector<std::string> tables =
      key.Local.V6 ? std::vector<std::string>{"tcp6"} : std::vector<std::string>{"tcp", "tcp6"};
  base::Error firstError;
  for (const std::string& name : tables) {
    const std::string path = dir + "/" + name;
    chjournal::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      // A kernel without IPv6 has no tcp6; the other table still answers.
      if (firstError.ok()) firstError = base::FromErrno(errno, "open " + path);
      continue;
    }
    base::Result<std::optional<socketRow>> row = searchTable(
        [&fd](char* buf, size_t n) { return readSome(fd.get(), buf, n); }, key, deadline, maxBytes);
    if (!row.ok()) return row.error().Wrap(path);
    if (row->has_value()) return **row;
  }
  if (!firstError.ok() && !firstError.IsNotFound()) return firstError;
  return base::Error::NotFound("no socket " + endpointText(key.Local) + " connected to " + endpointText(key.Remote) +
                               " in " + dir);
}

base::Result<User> PeerUser(socket_t sock) {
  const clock::time_point deadline = clock::now() + LookupBudget;
  base::Result<socketKey> key = peerKey(sock);
  if (!key.ok()) return key.error();
  base::Result<socketRow> row = lookupNetlink(*key, deadline);
  // netlink says "no such socket" with the same error as "no inet_diag here", so /proc/net decides then.
  if (!row.ok()) row = lookupProcNet(*key, "/proc/net", deadline, maxTableBytes);
  if (!row.ok()) return row.error();
  return ownerOfRow(*row);
}

bool SameUser(const User& a, const User& b) { return !a.Key.empty() && a.Key == b.Key; }

bool IsSuperuser(const User& u) { return u.Key == unixUser(0).Key; }

Admission ProcessAdmission() {
  Admission a;
  a.Self = unixUser(static_cast<uint32_t>(::geteuid()));
  const pid_t ppid = ::getppid();
  if (ppid <= 0) return a;
  const std::string path = "/proc/" + std::to_string(ppid) + "/status";
  chjournal::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return a;
  std::string status;
  std::array<char, 4096> buf{};
  for (long long n; status.size() < kMaxStatusBytes && (n = readSome(fd.get(), buf.data(), buf.size())) > 0;) {
    status.append(buf.data(), static_cast<size_t>(n));
  }
  const std::optional<std::array<uint32_t, 4>> uids = parseStatusUids(status);
  // A parent that ended meanwhile has handed this process to another, and its number may already be another
  // process's: what was read is its only while it is still the parent.
  if (uids && ::getppid() == ppid) a.Parent = unixUser((*uids)[0]);
  return a;
}

}  // namespace quillon::cmd::peer
