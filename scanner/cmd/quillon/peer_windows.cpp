#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/wide_windows.h"
#include "pkg/winapi/winhandle_windows.h"
#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/peer_internal.h"
#include "scanner/cmd/quillon/peer_windows.h"

namespace quillon::cmd::peer {

namespace {

using clock = std::chrono::steady_clock;

// The largest status file read whole; the kernel's are a few kilobytes.
constexpr size_t kMaxStatusBytes = 64 * 1024;
// A table that grows between asking for its size and reading it is asked for again, this many times.
constexpr int kTableAttempts = 5;

constexpr char kSidTag = 'S';

// The port of a table row: the number in network byte order in the low 16 bits.
uint16_t rowPort(DWORD p) { return ntohs(static_cast<u_short>(p & 0xffff)); }

// The table of one address family, as the system hands it out.
base::Result<std::vector<char>> readTable(ULONG family) {
  DWORD size = 0;
  std::vector<char> buf;
  for (int attempt = 0; attempt < kTableAttempts; attempt++) {
    const DWORD rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                           TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR && !buf.empty()) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != NO_ERROR) return winapi::Win32Error(rc, "GetExtendedTcpTable");
    // Room for the connections made meanwhile.
    buf.assign(static_cast<size_t>(size) + size / 8 + 4096, 0);
    size = static_cast<DWORD>(buf.size());
  }
  return base::Error(base::ErrorKind::kIO, "GetExtendedTcpTable: the table kept growing");
}

// The row of key in a table whose rows are Row; from is how a row reads as a socketKey. The count of rows
// is checked against the bytes the system handed out before any row is read.
template <typename Table, typename Row, typename From>
base::Result<std::optional<tcpOwner>> findRow(const std::vector<char>& buf, const socketKey& key, From from) {
  constexpr size_t rowsAt = offsetof(Table, table);
  DWORD count = 0;
  if (buf.size() < rowsAt) return base::Error::Other("GetExtendedTcpTable: table cut short");
  std::memcpy(&count, buf.data(), sizeof count);
  if (count > (buf.size() - rowsAt) / sizeof(Row)) return base::Error::Other("GetExtendedTcpTable: table cut short");
  for (size_t i = 0; i < count; i++) {
    Row r;
    std::memcpy(&r, buf.data() + rowsAt + i * sizeof(Row), sizeof r);
    if (from(r) == key) return std::optional<tcpOwner>(tcpOwner{r.dwOwningPid, r.dwState});
  }
  return std::optional<tcpOwner>();
}

// A copy of the SID of u, aligned as a SID must be; false for a user of another form or a malformed key.
bool sidOf(const User& u, std::array<DWORD, SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1>& out) {
  if (u.Key.size() < 2 || u.Key[0] != kSidTag || u.Key.size() - 1 > SECURITY_MAX_SID_SIZE) return false;
  std::memcpy(out.data(), u.Key.data() + 1, u.Key.size() - 1);
  return ::IsValidSid(out.data()) && ::GetLengthSid(out.data()) == u.Key.size() - 1;
}

// Reads a file through the Windows file functions, as searchTable wants it.
long long readSome(HANDLE h, char* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), &got, nullptr)) return -1;
  return got;
}

winapi::Handle openLinuxFile(const std::wstring& path) {
  return winapi::Handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

base::Result<FILETIME> creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return winapi::LastError("GetProcessTimes");
  return created;
}

}  // namespace

bool underWine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

base::Result<socketKey> peerKey(SOCKET s) {
  sockaddr_storage local{}, remote{};
  int localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return winapi::Win32Error(static_cast<DWORD>(::WSAGetLastError()), "getsockname of the connection");
  }
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
    return winapi::Win32Error(static_cast<DWORD>(::WSAGetLastError()), "getpeername of the connection");
  }
  base::Result<endpoint> ours = endpointOf(local);
  base::Result<endpoint> theirs = endpointOf(remote);
  if (!ours.ok()) return ours.error();
  if (!theirs.ok()) return theirs.error();
  return socketKey{*theirs, *ours};
}

base::Result<tcpOwner> tableOwner(const socketKey& key) {
  if (!key.Local.V6) {
    base::Result<std::vector<char>> t4 = readTable(AF_INET);
    if (!t4.ok()) return t4.error();
    base::Result<std::optional<tcpOwner>> row =
        findRow<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(*t4, key, [](const MIB_TCPROW_OWNER_PID& r) {
          return socketKey{makeEndpoint(reinterpret_cast<const uint8_t*>(&r.dwLocalAddr), 4, rowPort(r.dwLocalPort)),
                           makeEndpoint(reinterpret_cast<const uint8_t*>(&r.dwRemoteAddr), 4, rowPort(r.dwRemotePort))};
        });
    if (!row.ok()) return row.error();
    if (row->has_value()) return **row;
  }
  base::Result<std::vector<char>> t6 = readTable(AF_INET6);
  if (!t6.ok()) return t6.error();
  base::Result<std::optional<tcpOwner>> row =
      findRow<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(*t6, key, [](const MIB_TCP6ROW_OWNER_PID& r) {
        return socketKey{makeEndpoint(r.ucLocalAddr, 16, rowPort(r.dwLocalPort)),
                         makeEndpoint(r.ucRemoteAddr, 16, rowPort(r.dwRemotePort))};
      });
  if (!row.ok()) return row.error();
  if (row->has_value()) return **row;
  return base::Error::NotFound("no socket " + endpointText(key.Local) + " connected to " + endpointText(key.Remote) +
                               " in the TCP tables");
}

base::Result<User> sidUser(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return base::Error::Invalid("not a valid security identifier");
  const DWORD len = ::GetLengthSid(sid);
  User u;
  u.Key.assign(1, kSidTag);
  u.Key.append(static_cast<const char*>(sid), len);
  LPWSTR text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text)) {
    if (!base::NarrowExact(text, u.Text)) u.Text = "(unprintable SID)";
    ::LocalFree(text);
  } else {
    u.Text = "(unprintable SID)";
  }
  return u;
}

base::Result<User> processUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return winapi::LastError("OpenProcessToken");
  const winapi::Handle token(raw);
  DWORD len = 0;
  static_cast<void>(::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &len));  // asks for the size only
  if (len < sizeof(TOKEN_USER)) return winapi::LastError("GetTokenInformation(TokenUser)");
  // TOKEN_USER holds a pointer: the buffer is one of pointers, so it is aligned for it.
  std::vector<void*> buf(len / sizeof(void*) + 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), static_cast<DWORD>(buf.size() * sizeof(void*)), &len)) {
    return winapi::LastError("GetTokenInformation(TokenUser)");
  }
  return sidUser(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid);
}

base::Result<User> parentUser() {
  const winapi::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return winapi::LastError("CreateToolhelp32Snapshot");
  const DWORD self = ::GetCurrentProcessId();
  DWORD ppid = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) {
      ppid = e.th32ParentProcessID;
      break;
    }
  }
  if (ppid == 0) return base::Error::NotFound("no parent process");
  const winapi::Handle parent(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, ppid));
  if (!parent.valid()) return base::Error::NotFound("the parent process " + std::to_string(ppid) + " has gone");
  if (::WaitForSingleObject(parent.get(), 0) != WAIT_TIMEOUT) {
    return base::Error::NotFound("the parent process " + std::to_string(ppid) + " has ended");
  }
  base::Result<FILETIME> theirs = creationTime(parent.get());
  base::Result<FILETIME> ours = creationTime(::GetCurrentProcess());
  if (!theirs.ok()) return theirs.error();
  if (!ours.ok()) return ours.error();
  if (::CompareFileTime(&*theirs, &*ours) > 0) {
    return base::Error::NotFound("process " + std::to_string(ppid) + " was started after this one: the parent has gone");
  }
  return processUser(parent.get());
}

base::Result<socketRow> wineProcNetRow(const socketKey& key, clock::time_point deadline) {
  const std::vector<std::wstring> tables = key.Local.V6 ? std::vector<std::wstring>{L"tcp6"}
                                                         : std::vector<std::wstring>{L"tcp", L"tcp6"};
  base::Error firstError;
  for (const std::wstring& name : tables) {
    const winapi::Handle f = openLinuxFile(L"\\\\?\\Z:\\proc\\net\\" + name);
    if (!f.valid()) {
      if (firstError.ok()) firstError = winapi::LastError("open Z:\\proc\\net table");
      continue;
    }
    base::Result<std::optional<socketRow>> row = searchTable(
        [&f](char* buf, size_t n) { return readSome(f.get(), buf, n); }, key, deadline, maxTableBytes);
    if (!row.ok()) return row.error().Wrap("Z:\\proc\\net");
    if (row->has_value()) return **row;
  }
  if (!firstError.ok()) return firstError;
  return base::Error::NotFound("no socket " + endpointText(key.Local) + " connected to " + endpointText(key.Remote) +
                               " in Z:\\proc\\net");
}

base::Result<User> wineUnixUser() {
  const winapi::Handle f = openLinuxFile(L"\\\\?\\Z:\\proc\\self\\status");
  if (!f.valid()) return winapi::LastError("open Z:\\proc\\self\\status");
  std::string status;
  std::array<char, 4096> buf{};
  for (long long n; status.size() < kMaxStatusBytes && (n = readSome(f.get(), buf.data(), buf.size())) > 0;) {
    status.append(buf.data(), static_cast<size_t>(n));
  }
  const std::optional<std::array<uint32_t, 4>> uids = parseStatusUids(status);
  if (!uids) return base::Error::Invalid("Z:\\proc\\self\\status has no readable Uid line");
  return unixUser((*uids)[1]);
}

base::Result<User> PeerUser(socket_t sock) {
  const clock::time_point deadline = clock::now() + LookupBudget;
  base::Result<socketKey> key = peerKey(sock);
  if (!key.ok()) return key.error();
  if (underWine()) {
    base::Result<socketRow> row = wineProcNetRow(*key, deadline);
    if (!row.ok()) return row.error();
    return ownerOfRow(*row);
  }
  base::Result<tcpOwner> owner = tableOwner(*key);
  if (!owner.ok()) return owner.error();
  // A socket in TIME_WAIT belongs to no process any more (the system lists it under process 0).
  if (owner->Pid == 0 || owner->State == MIB_TCP_STATE_TIME_WAIT) {
    return base::Error::NotFound("the peer's socket " + endpointText(key->Local) + " belongs to no process");
  }
  const winapi::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner->Pid));
  if (!process.valid()) return winapi::LastError("OpenProcess " + std::to_string(owner->Pid));
  // Between the table and the open, the owner may have ended and its number gone to another process; with
  // the handle held the number stays with the process opened, so a table that still names it names that one.
  base::Result<tcpOwner> again = tableOwner(*key);
  if (!again.ok()) return again.error();
  if (again->Pid != owner->Pid) {
    return base::Error::NotFound("the peer's socket " + endpointText(key->Local) + " changed hands");
  }
  return processUser(process.get());
}

bool SameUser(const User& a, const User& b) {
  if (a.Key.empty() || b.Key.empty() || a.Key[0] != b.Key[0]) return false;
  if (a.Key[0] != kSidTag) return a.Key == b.Key;
  std::array<DWORD, SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1> x{}, y{};
  return sidOf(a, x) && sidOf(b, y) && ::EqualSid(x.data(), y.data());
}

bool IsSuperuser(const User& u) {
  std::array<DWORD, SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1> sid{};
  if (sidOf(u, sid)) return ::IsWellKnownSid(sid.data(), WinLocalSystemSid);
  return u.Key == unixUser(0).Key;
}

Admission ProcessAdmission() {
  Admission a;
  if (underWine()) {
    // Every process of a Wine prefix runs as the one Unix user of its server: the parent is that user too.
    base::Result<User> self = wineUnixUser();
    if (self.ok()) a.Self = *self;
    return a;
  }
  base::Result<User> self = processUser(::GetCurrentProcess());
  if (self.ok()) a.Self = *self;
  base::Result<User> parent = parentUser();
  if (parent.ok()) a.Parent = *parent;
  return a;
}

}  // namespace quillon::cmd::peer
