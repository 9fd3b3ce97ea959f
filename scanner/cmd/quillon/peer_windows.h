// Windows internals of the peer module, for PeerUser and the Wine check program (Windows builds only).
//
// On Windows the system's TCP tables name the process that owns each socket, and that process's token names
// its user. Under Wine they do not: every row's process is 0, even that of a socket of the asking process,
// since Wine cannot tell which of its processes holds a Unix socket. The Linux kernel can, and Wine shows
// the Linux files on drive Z:, so under Wine a peer's user is the Unix user ID the kernel's table gives, and
// this process's own user the Unix user Wine runs as. Both forms are Users (peer.h); they never compare equal
// to each other.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>

#include "base/result.h"
#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/peer_internal.h"

namespace quillon::cmd::peer {

// Whether this process runs under Wine: its ntdll exports wine_get_version, which no Windows ntdll does.
bool underWine();

// The peer socket of accepted connection s: its Local is s's remote end, its Remote s's local end.
base::Result<socketKey> peerKey(SOCKET s);

// The row of a socket in the system's TCP tables (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL).
struct tcpOwner {
  DWORD Pid = 0;    // 0: the row names no process (TIME_WAIT, or a system that does not say, as Wine)
  DWORD State = 0;  // MIB_TCP_STATE_*
};
// The row of key: the IPv4 table for an IPv4 key, then the IPv6 one, whose dual-stack sockets connected
// through IPv4-mapped addresses are also IPv4 ends. kNotFound when neither holds it.
base::Result<tcpOwner> tableOwner(const socketKey& key);

// The user a security identifier names.
base::Result<User> sidUser(PSID sid);
// The user of the token of process (a handle with PROCESS_QUERY_LIMITED_INFORMATION).
base::Result<User> processUser(HANDLE process);
// The user of this process's parent: the process whose number the process snapshot gives as its parent,
// while it runs and was started before this one (a number that a parent left behind may have been given to
// a later process, which is no parent of this one). kNotFound when it has gone.
base::Result<User> parentUser();

// Under Wine: the row of key in the Linux kernel's tables, read through drive Z: as on Linux (lookupProcNet
// in peer_posix.h) until deadline.
base::Result<socketRow> wineProcNetRow(const socketKey& key, std::chrono::steady_clock::time_point deadline);
// Under Wine: the Unix user the processes of this Wine prefix run as (the effective user ID of the status of
// "self", which Wine opens in its server, a process of the same user).
base::Result<User> wineUnixUser();

}  // namespace quillon::cmd::peer
