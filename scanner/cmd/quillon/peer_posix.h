// POSIX internals of the peer module, for PeerUser and the tests: the two ways the kernel is asked who
// holds a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scanner/cmd/quillon/peer_internal.h"

namespace quillon::cmd::peer {

// The peer socket of accepted connection fd: its Local is fd's remote end, its Remote fd's local end.
// kInvalid for a socket that is not an IPv4 or IPv6 one.
base::Result<socketKey> peerKey(int fd);

// The kernel's row for the TCP socket key, by an exact NETLINK_SOCK_DIAG lookup (inet_diag, which names the
// socket's user ID and inode). Fails (kNotFound among others) when the kernel has no such socket, and with the
// system's error when the interface cannot be used: netlink refused, inet_diag not loaded, no reply before
// deadline, or a reply that is not exactly the one asked for.
base::Result<socketRow> lookupNetlink(const socketKey& key, std::chrono::steady_clock::time_point deadline);

// What one datagram of the kernel's says about the lookup whose sequence number is seq: the row of key, none
// when no message of the datagram answers it (messages of other numbers are skipped), or the error the kernel
// sent. A datagram that is not made of whole messages, a message shorter than its kind, or a row of another
// socket than key is an error.
base::Result<std::optional<socketRow>> parseDiagReply(std::string_view reply, uint32_t seq, const socketKey& key);

// The same from the text tables in dir (the kernel's are in /proc/net): tcp holds IPv4 sockets, tcp6 IPv6
// ones, among them those connected through IPv4-mapped addresses, so an IPv4 key is looked for in both. Read
// until deadline and at most maxBytes of each. Fails with kNotFound when neither table holds the socket.
base::Result<socketRow> lookupProcNet(const socketKey& key, const std::string& dir,
                                      std::chrono::steady_clock::time_point deadline, size_t maxBytes);

}  // namespace quillon::cmd::peer
