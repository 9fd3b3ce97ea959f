// Runs the lookup of a peer's user for real (under Wine in CI) on loopback connections of this process: what
// the system's TCP tables and tokens answer, what the lookup makes of them, and the real service serving this
// process's own client. Where Wine does not answer as Windows does (it names no process in its TCP tables),
// that is printed as a note and the Wine path (the Linux kernel's table on drive Z:) is checked instead. Exit
// code 0 when every check holds; each check is printed.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <httplib.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/winapi/winhandle_windows.h"
#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/peer_internal.h"
#include "scanner/cmd/quillon/peer_windows.h"
#include "scanner/cmd/quillon/service.h"

namespace {

using namespace quillon;
using namespace quillon::cmd::peer;

// Raised only by check and read by main at the end for the last line and the exit code, so a note
// never fails the run.
int failures = 0;

// Returns nothing and never stops the run: a caller whose next steps need the tested value tests
// it again itself, as checkTables does with key.ok().
void check(bool ok, const char* what, const std::string& detail = "") {
  std::printf("%s: %s %s\n", ok ? "ok" : "FAIL", what, detail.c_str());
  if (!ok) failures++;
}

void note(const char* what, const std::string& detail = "") { std::printf("note: %s %s\n", what, detail.c_str()); }

std::string said(const base::Error& e) { return "(" + e.message() + ")"; }

// A socket, closed by the destructor.
struct ownedSocket {
  explicit ownedSocket(SOCKET s = INVALID_SOCKET) : s(s) {}
  ~ownedSocket() { Close(); }
  // A copy would close the same handle value twice, and by the second time the system may have
  // given that value to another socket.
  ownedSocket(const ownedSocket&) = delete;
  ownedSocket& operator=(const ownedSocket&) = delete;
  void Close() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    // Makes a second Close do nothing, which main relies on when it closes a client early and the
    // destructor runs later.
    s = INVALID_SOCKET;
  }
  SOCKET s;
};

// A connection of this process to itself: the listener, the client's end and the accepted end.
struct loopbackPair {
  ownedSocket listener, client, accepted;
  // Set only by the last step of connectPair. When an earlier step fails it stays false, and the
  // sockets opened so far are still closed by their destructors.
  bool ok = false;
};

// The port in ss stays 0, so bind picks a free one. getsockname then writes the bound address back
// into ss, and connect uses that same ss to reach the listener.
void connectPair(loopbackPair& p, int family, const char* ip) {
  sockaddr_storage ss{};
  int len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &in->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  p.listener.s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (p.listener.s == INVALID_SOCKET || ::bind(p.listener.s, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(p.listener.s, 4) != 0 || ::getsockname(p.listener.s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return;
  }
  // One thread can play both ends, since connect completes against the listener's backlog before
  // accept is called.
  p.client.s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (p.client.s == INVALID_SOCKET || ::connect(p.client.s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
  p.accepted.s = ::accept(p.listener.s, nullptr, nullptr);
  p.ok = p.accepted.s != INVALID_SOCKET;
}

// Takes an IPv4 pair only, because the client's address is read back as a sockaddr_in. Each step
// needs the one before it, so the function returns at the first answer it cannot build on.
void checkTables(const loopbackPair& p, const User& self) {
  base::Result<socketKey> key = peerKey(p.accepted.s);
  check(key.ok(), "the accepted end names its peer's socket", key.ok() ? endpointText(key->Local) : said(key.error()));
  if (!key.ok()) return;
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(p.client.s, reinterpret_cast<sockaddr*>(&ss), &len);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  // The port in the socket address is in network byte order and the key's is compared in host
  // order, hence ntohs.
  check(key->Local.Port == ntohs(in->sin_port), "the peer's end is the client's", std::to_string(key->Local.Port));

  base::Result<tcpOwner> owner = tableOwner(*key);
  check(owner.ok(), "GetExtendedTcpTable lists the peer's socket", owner.ok() ? "" : said(owner.error()));
  if (!owner.ok()) return;
  // With no process number there is nothing to open, so the token checks below are skipped; on
  // Windows this branch counts as a failure.
  if (owner->Pid == 0) {
    // Windows names the process of every open socket; Wine names none.
    check(underWine(), "only Wine names no process for an open socket", "state " + std::to_string(owner->State));
    note("GetExtendedTcpTable names no process for the peer's socket", "state " + std::to_string(owner->State));
    return;
  }
  check(owner->Pid == ::GetCurrentProcessId(), "the table names this process for its own client",
        std::to_string(owner->Pid));
  const winapi::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner->Pid));
  check(process.valid(), "OpenProcess of the owner");
  if (!process.valid()) return;
  base::Result<User> user = processUser(process.get());
  check(user.ok() && SameUser(*user, self), "the owner's token names this process's user",
        user.ok() ? user->Text : said(user.error()));
}

void checkUsers(const User& self) {
  check(SameUser(self, self), "a user is the same as itself", self.Text);
  check(self.Text.rfind("S-1-", 0) == 0, "a token user is a SID", self.Text);
  // DWORD elements give the buffer the alignment a SID needs. The division rounds down, so one
  // more element is added: 68 / 4 + 1 is 18 elements, or 72 bytes.
  std::array<DWORD, SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1> buf{};
  DWORD size = sizeof buf;
  const bool made = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, buf.data(), &size);
  check(made, "CreateWellKnownSid(LocalSystem)");
  if (made) {
    base::Result<User> system = sidUser(buf.data());
    check(system.ok() && system->Text == "S-1-5-18", "LocalSystem's text", system.ok() ? system->Text : "");
    check(system.ok() && IsSuperuser(*system), "LocalSystem is the superuser");
    check(system.ok() && !SameUser(*system, self), "LocalSystem is not this process's user");
  }
  // Fails only when IsSuperuser accepts a user whose text is another SID; for an ordinary user the
  // first half already holds.
  check(!IsSuperuser(self) || self.Text == "S-1-5-18", "this process's user is the superuser only as LocalSystem",
        self.Text);
  check(IsSuperuser(unixUser(0)), "Unix user ID 0 is the superuser");
  check(!SameUser(unixUser(0), self), "a Unix user ID is never the same as a SID");
  // Only Key is shortened while Text stays that of self, so the check fails if SameUser goes by
  // the text alone.
  User cut = self;
  cut.Key.pop_back();
  check(!SameUser(cut, self) && !IsSuperuser(cut), "a SID cut short is no user's");
  // Only a note, as the parent may already have ended and parentUser then rightly returns an
  // error.
  base::Result<User> parent = parentUser();
  note("the parent's user", parent.ok() ? parent->Text : said(parent.error()));
}

// Runs the whole lookup through PeerUser, on Windows and under Wine alike, and then the admission
// decision on its result.
void checkPeer(const loopbackPair& p, const Admission& admitted, const char* what) {
  base::Result<User> peer = PeerUser(p.accepted.s);
  check(peer.ok(), what, peer.ok() ? peer->Text : said(peer.error()));
  check(peer.ok() && Admits(admitted, *peer), "this process's own client is admitted");
}

void checkService() {
  cmd::scanner s(pausefs::CreatePauseFS(winfs::NewWinFS()));
  const int port = s.initScan("w");
  check(port > 0, "the service listens", std::to_string(port));
  if (port <= 0) return;
  // startScan gets its own thread because this one sends the requests. The thread holds s by
  // reference, so it must be joined before s is destroyed.
  std::thread server([&s] { s.startScan().IgnoreError(); });
  httplib::Client c("127.0.0.1", port);
  httplib::Result ping = c.Get("/scan/w/ping");
  check(ping && ping->status == 200 && ping->body == "{\"rc\":0,\"message\":\"Success\"}\n",
        "the service serves a client of its own process", ping ? ping->body : httplib::to_string(ping.error()));
  check(s.refusedPeers() == 0, "and refuses none", std::to_string(s.refusedPeers()));
  // Comes before the join, which waits until startScan has returned.
  httplib::Result abort = c.Post("/scan/w/abort", "", "text/plain");
  check(abort && abort->status == 200, "the abort is served too");
  server.join();
}

}  // namespace

// WSAStartup comes before any socket call. A failed check does not end the run: later parts are
// skipped only where they need a value that is missing, so one run reports as much as it can.
int main() {
  WSADATA wsa{};
  check(::WSAStartup(MAKEWORD(2, 2), &wsa) == 0, "WSAStartup");
  note(underWine() ? "running under Wine" : "running on Windows");

  const Admission admitted = ProcessAdmission();
  check(admitted.Self.has_value(), "this process's user is known", admitted.Self ? admitted.Self->Text : "");
  note("the admitted parent", admitted.Parent ? admitted.Parent->Text : "none");

  base::Result<User> self = processUser(::GetCurrentProcess());
  check(self.ok(), "the token user of this process", self.ok() ? self->Text : said(self.error()));
  if (self.ok()) checkUsers(*self);

  loopbackPair v4;
  connectPair(v4, AF_INET, "127.0.0.1");
  check(v4.ok, "a loopback connection over IPv4");
  if (v4.ok && self.ok()) checkTables(v4, *self);
  if (v4.ok) checkPeer(v4, admitted, "the owner of an IPv4 peer");

  loopbackPair v6;
  connectPair(v6, AF_INET6, "::1");
  // A machine may have no IPv6 loopback, so a failed connection here is a note, while over IPv4 it
  // is a failure.
  if (v6.ok) {
    checkPeer(v6, admitted, "the owner of an IPv6 peer");
  } else {
    note("no IPv6 loopback connection here");
  }

  // A peer that has closed its socket has no owner any more.
  loopbackPair closed;
  connectPair(closed, AF_INET, "127.0.0.1");
  if (closed.ok) {
    ::send(closed.client.s, "x", 1, 0);
    // Only the client's end is closed; the accepted end stays open, so PeerUser is still asked
    // about a valid socket.
    closed.client.Close();
    base::Result<User> gone = PeerUser(closed.accepted.s);
    check(!gone.ok(), "a peer that closed its socket has no owner", gone.ok() ? gone->Text : said(gone.error()));
  }

  checkService();
  ::WSACleanup();
  std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
  return failures == 0 ? 0 : 1;
}
