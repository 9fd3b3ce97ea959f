// Who is at the other end of a connection to the scan control interface. The interface listens on the
// loopback address, where any local user can reach it; a connection is served only when the process at its
// other end runs as a user this process admits. One implementation per platform (peer_posix.cpp,
// peer_windows.cpp); what both share is in peer.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "scanner/cmd/quillon/sockio.h"

namespace quillon::cmd::peer {

// A user as the system names it: on POSIX its user ID, on Windows its security identifier (under Wine, whose
// TCP tables name no processes, the Unix user ID: see peer_windows.h). Key is the system's own form and is
// compared only by SameUser; Text is how the log names the user ("65534", "S-1-5-18").
struct User {
  std::string Key;
  std::string Text;
};

// Whether a and b are the same user (EqualSid on Windows). Users of different forms never are.
bool SameUser(const User& a, const User& b);
// Whether u is the system's own superuser: user ID 0, or LocalSystem (S-1-5-18).
bool IsSuperuser(const User& u);

// The users whose connections are served besides the superuser.
struct Admission {
  std::optional<User> Self;    // the user this process runs as; unknown only when the system would not say
  std::optional<User> Parent;  // the user of the process that started this one (the uploader), while it still
                               // ran when the admission was taken; none once it had gone
};

// The admission of this process, taken now: call it once, at start-up, while the parent is still the
// process that started this one. Never fails; what cannot be found is left out (and so not admitted).
Admission ProcessAdmission();

// Whether a connection whose peer runs as peer is served: the peer is Self, the superuser, or Parent.
bool Admits(const Admission& a, const User& peer);

// The most a lookup of a peer takes, about: the system's tables are read for at most this long, and a
// lookup that has not found the peer's socket by then fails. It runs on the accept loop.
inline constexpr std::chrono::milliseconds LookupBudget{2000};

// The user that owns the other end of sock, an accepted TCP connection on this machine: the process whose
// socket has sock's remote address as its local one and sock's local address as its remote one. Fails
// (kNotFound) when no open socket of the machine is that end any more (its owner closed it, or it is not
// on this machine) and with the system's error when the tables cannot be read. Reads nothing from sock.
// Thread-safe.
base::Result<User> PeerUser(socket_t sock);

}  // namespace quillon::cmd::peer
