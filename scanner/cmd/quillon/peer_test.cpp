// Who may use the scan control interface: the parsers of the kernel's tables on hostile input, the lookup of
// a peer's user through netlink and through /proc/net on real loopback connections, and the service itself
// against a client that runs as another user (a real second user ID: these tests fork and change user, so
// they need root and are skipped without it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "scanner/cmd/quillon/client_testserver.h"
#include "scanner/cmd/quillon/httpserver.h"
#include "scanner/cmd/quillon/peer.h"
#include "scanner/cmd/quillon/peer_internal.h"
#include "scanner/cmd/quillon/peer_posix.h"
#include "scanner/cmd/quillon/routes.h"
#include "scanner/cmd/quillon/service.h"

namespace quillon::cmd {
namespace {

using namespace peer;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using clock = std::chrono::steady_clock;

// The user every other-user test runs its client as, and two more of nobody's kind for the parent test.
constexpr uid_t kNobody = 65534;
constexpr uid_t kStarter = 65533;
constexpr uid_t kStranger = 65532;

endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  const uint8_t bytes[4] = {a, b, c, d};
  return makeEndpoint(bytes, 4, port);
}
endpoint loopback6(uint16_t port) {
  uint8_t bytes[16] = {};
  bytes[15] = 1;
  return makeEndpoint(bytes, 16, port);
}

// A line as the kernel writes it for a socket of 127.0.0.1:40000 connected to 127.0.0.1:8080.
const std::string kLine =
    "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 123456 1 "
    "0000000000000000 20 4 30 10 -1";
const socketKey kLineKey{v4(127, 0, 0, 1, 40000), v4(127, 0, 0, 1, 8080)};

// The kernel prints each address word in this machine's byte order; the samples here are of a
// little-endian machine's tables.
bool littleEndian() { return std::endian::native == std::endian::little; }

// ---- Policy ----

TEST(PeerPolicy, ServesItsOwnUserTheSuperuserAndTheParentsUserOnly) {
  const Admission both{unixUser(1000), unixUser(2000)};
  const Admission selfOnly{unixUser(1000), std::nullopt};
  const Admission none{};
  struct Case {
    const char* what;
    const Admission& a;
    User peer;
    bool served;
  };
  const Case cases[] = {
      {"its own user", both, unixUser(1000), true},
      {"the superuser", both, unixUser(0), true},
      {"the parent's user", both, unixUser(2000), true},
      {"another user", both, unixUser(kNobody), false},
      {"a user whose ID starts like its own", both, unixUser(10000), false},
      {"a user whose ID is a prefix of its own", both, unixUser(100), false},
      {"the parent's user once the parent had gone", selfOnly, unixUser(2000), false},
      {"its own user, parent gone", selfOnly, unixUser(1000), true},
      {"the superuser when nothing else is known", none, unixUser(0), true},
      {"a user when nothing else is known", none, unixUser(1000), false},
      {"an empty user", both, User{}, false},
      {"an empty user when the admission is empty too", Admission{User{}, User{}}, User{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Admits(c.a, c.peer), c.served) << c.what;
}

TEST(PeerPolicy, TheProcessAdmissionIsItsUserAndItsParentsRealUser) {
  const Admission a = ProcessAdmission();
  ASSERT_TRUE(a.Self.has_value());
  EXPECT_TRUE(SameUser(*a.Self, unixUser(geteuid())));
  // The parent of a test is the test runner, of the user that runs the tests.
  ASSERT_TRUE(a.Parent.has_value());
  EXPECT_TRUE(SameUser(*a.Parent, unixUser(getuid()))) << a.Parent->Text;
}

// ---- The kernel's tables ----

TEST(ProcNetTable, KernelLinesAreReadFieldByField) {
  if (!littleEndian()) GTEST_SKIP() << "the sample lines are of a little-endian machine";
  struct Case {
    std::string line;
    socketKey key;
    uint8_t state;
    uint32_t uid;
    uint64_t inode;
  };
  const Case cases[] = {
      {kLine, kLineKey, 1, kNobody, 123456},
      // IPv6 loopback ::1, as tcp6 lists it.
      {"   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 00000000:00000000 "
       "00:00000000 00000000  1000        0 777 1 0000000000000000 20 4 30 10 -1",
       socketKey{loopback6(40000), loopback6(8080)}, 1, 1000, 777},
      // An IPv6 socket connected through IPv4-mapped addresses is an IPv4 end.
      {"   2: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
       "00:00000000 00000000     0        0 42 1 0000000000000000 20 4 30 10 -1",
       kLineKey, 1, 0, 42},
      // A socket no file holds: lingering after its close, inode 0.
      {"   3: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
       "0000000000000000",
       kLineKey, 6, 0, 0},
      // Lower-case digits and the largest numbers their fields hold.
      {"4: 0100007f:9c40 0100007f:1f90 0a 0:0 0:0 0 4294967295 0 18446744073709551615", kLineKey, 10, 4294967295u,
       18446744073709551615u},
      // Tabs between fields, a line cut after the inode.
      {"5:\t0100007F:9C40\t0100007F:1F90\t01\t0:0\t0:0\t0\t7\t0\t9", kLineKey, 1, 7, 9},
  };
  for (const Case& c : cases) {
    const std::optional<socketRow> row = parseProcNetLine(c.line);
    ASSERT_TRUE(row.has_value()) << c.line;
    EXPECT_EQ(row->Key, c.key) << c.line;
    EXPECT_EQ(row->State, c.state) << c.line;
    EXPECT_EQ(row->Uid, c.uid) << c.line;
    EXPECT_EQ(row->Inode, c.inode) << c.line;
  }
}

TEST(ProcNetTable, LinesNotExactlyTheKernelsAreSkipped) {
  const std::string addr = "0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000";
  const char* const lines[] = {
      "",
      " ",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      // Cut short: before the inode, before the uid, inside an address, inside a port.
      "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0",
      "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000",
      "   1: 0100007F:9C",
      "   1: 0100007F:",
      "   1:",
      // Numbers beyond their fields.
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 4294967296 0 1",
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 999999999999999999999999999999 0 1",
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 18446744073709551616",
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 99999999999999999999999",
      "   99999999999999999999999: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      // Signs and other characters in decimal fields.
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 -1 0 1",
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 +5 0 1",
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 65534x 0 1",
      "   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 65534 0 0x1",
      // Addresses, ports and states of the wrong width or digits.
      "   1: 0100007G:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      "   1: 100007F:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      "   1: 00100007F:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      "   1: 0100007F:19C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      "   1: 0100007F:C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      "   1: 0100007F9C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      "   1: 0100007F:9C40:1 0100007F:1F90 01 0:0 0:0 0 1 0 1",
      "   1: 0100007F:9C40 0100007F:1F90 001 0:0 0:0 0 1 0 1",
      "   1: 0100007F:9C40 0100007F:1F90 1 0:0 0:0 0 1 0 1",
      // The two ends of one socket in different families.
      "   1: 0100007F:9C40 00000000000000000000000001000000:1F90 01 0:0 0:0 0 1 0 1",
      // No slot number.
      "   0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 1 1",
      "   x: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 1 0 1",
  };
  for (const char* line : lines) EXPECT_FALSE(parseProcNetLine(line).has_value()) << '"' << line << '"';
  // Bytes that are no text at all, in place of a field or inside one.
  EXPECT_FALSE(parseProcNetLine(std::string("   1: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 6\0 0 1", 52)));
  EXPECT_FALSE(parseProcNetLine("   1: " + addr + " \xff 0 1"));
  EXPECT_TRUE(parseProcNetLine("   1: " + addr + " 1 0 1")) << "the lines above differ from a good one";
}

TEST(ProcNetTable, TheRowIsFoundInPiecesOfAnySizeAndOverlongLinesAreSkipped) {
  if (!littleEndian()) GTEST_SKIP() << "the sample lines are of a little-endian machine";
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  const std::string other =
      "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 99 1\n";
  // A "line" that ends like the row sought but is longer than any of the kernel's.
  const std::string overlong = std::string(maxProcNetLine, ' ') + kLine.substr(0, kLine.find("65534")) + "0 0 5\n";
  struct Case {
    const char* what;
    std::string table;
    std::optional<uint32_t> uid;  // of the row found
  };
  const Case cases[] = {
      {"the row between others", header + other + kLine + "\n" + other, kNobody},
      {"the last line without its newline", header + other + kLine, kNobody},
      {"no such row", header + other, std::nullopt},
      {"an empty table", "", std::nullopt},
      {"only an overlong line", header + overlong, std::nullopt},
      {"an overlong line before the row", header + overlong + kLine + "\n", kNobody},
      {"a row cut by the end of the table", header + kLine.substr(0, 40), std::nullopt},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, c.table.size() + 1}) {
      procNetSearch search(kLineKey);
      for (size_t at = 0; at < c.table.size(); at += piece) {
        if (search.Feed(std::string_view(c.table).substr(at, piece))) break;
      }
      const std::optional<socketRow> row = search.Finish();
      ASSERT_EQ(row.has_value(), c.uid.has_value()) << c.what << ", pieces of " << piece;
      if (row) {
        EXPECT_EQ(row->Uid, *c.uid) << c.what << ", pieces of " << piece;
      }
    }
  }
}

// A table that never ends and never holds the row, as a table of a great many sockets looks to a lookup
// that has little time.
long long endlessTable(char* buf, size_t n) {
  static const std::string line = "   0: 0100007F:1F90 0100007F:0001 01 0:0 0:0 0 0 0 1\n";
  size_t put = 0;
  for (; put + line.size() <= n; put += line.size()) std::memcpy(buf + put, line.data(), line.size());
  return static_cast<long long>(put);
}

TEST(ProcNetTable, ReadingEndsAtTheDeadlineTheByteLimitOrAFailedRead) {
  const clock::time_point later = clock::now() + 3600s;
  base::Result<std::optional<socketRow>> r = searchTable(endlessTable, kLineKey, later, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kIO) << r.error().message();

  r = searchTable(endlessTable, kLineKey, clock::now() - 1ms, maxTableBytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kIO) << r.error().message();

  r = searchTable([](char*, size_t) { return -1LL; }, kLineKey, later, maxTableBytes);
  EXPECT_FALSE(r.ok());

  // A read that claims more than it was given is held to what it was given.
  r = searchTable([](char*, size_t n) { return static_cast<long long>(n) * 2; }, kLineKey, later, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kIO) << r.error().message();
}

TEST(ProcNetTable, TheTextTablesOfAFolderAreSearchedByFamily) {
  if (!littleEndian()) GTEST_SKIP() << "the sample lines are of a little-endian machine";
  base::TempDir dir;
  const std::string header = "  sl  local_address rem_address   st\n";
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.sub(name), std::ios::binary | std::ios::trunc) << text;
  };
  const clock::time_point later = clock::now() + 3600s;
  // Only in tcp6, through IPv4-mapped addresses: found for the IPv4 key.
  write("tcp", header);
  write("tcp6", header +
                    "   2: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 0:0 0:0 0 "
                    "1000 0 42\n");
  base::Result<socketRow> row = lookupProcNet(kLineKey, dir.path().string(), later, maxTableBytes);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Uid, 1000u);

  // No tcp6 (a kernel without IPv6): tcp alone answers.
  std::filesystem::remove(dir.sub("tcp6"));
  write("tcp", header + kLine + "\n");
  row = lookupProcNet(kLineKey, dir.path().string(), later, maxTableBytes);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Uid, kNobody);

  // Not there at all.
  write("tcp", header);
  row = lookupProcNet(kLineKey, dir.path().string(), later, maxTableBytes);
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(row.error().IsNotFound()) << row.error().message();

  // A deadline that has passed ends the reading of a table that is not over after its first piece.
  std::string big = header;
  while (big.size() < 200000) big += "   0: 0100007F:1F90 0100007F:0001 01 0:0 0:0 0 0 0 1\n";
  write("tcp", big + kLine + "\n");
  row = lookupProcNet(kLineKey, dir.path().string(), clock::now() - 1ms, maxTableBytes);
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().kind(), base::ErrorKind::kIO) << row.error().message();
}

TEST(ProcStatus, TheUidLineIsTakenOnlyWhenItIsWhole) {
  struct Case {
    std::string status;
    std::optional<std::array<uint32_t, 4>> uids;
  };
  const std::string name = "Name:\tuploader\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t1\n";
  const Case cases[] = {
      {name + "Uid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n", std::array<uint32_t, 4>{1000, 1001, 1002, 1003}},
      {name + "Uid:\t0\t0\t0\t0", std::array<uint32_t, 4>{0, 0, 0, 0}},
      {name + "Uid:  4294967295 1 2 3  \n", std::array<uint32_t, 4>{4294967295u, 1, 2, 3}},
      // "Uid:" elsewhere than at the start of a line does not count.
      {"Name:\tUid:\t0\t0\t0\t0\nUid:\t5\t6\t7\t8\n", std::array<uint32_t, 4>{5, 6, 7, 8}},
      {"", std::nullopt},
      {name, std::nullopt},
      {name + "Uid:\n", std::nullopt},
      {name + "Uid:\t1000\t1001\t1002\n", std::nullopt},
      {name + "Uid:\t1000\t1001\t1002\t1003\t1004\n", std::nullopt},
      {name + "Uid:\t4294967296\t0\t0\t0\n", std::nullopt},
      {name + "Uid:\t99999999999999999999999\t0\t0\t0\n", std::nullopt},
      {name + "Uid:\t-1\t0\t0\t0\n", std::nullopt},
      {name + "Uid:\t1e3\t0\t0\t0\n", std::nullopt},
      {name + "Uid:\t1000\t1001\t1002\t1003\nUid:\t0\t0\t0\t0\n", std::nullopt},
      {name + "Uid:\t1000\t1001\t1002\t10", std::array<uint32_t, 4>{1000, 1001, 1002, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStatusUids(c.status), c.uids) << c.status;
}

// One netlink message of type and sequence number seq around payload; its length field says len (the true
// length when 0), and it is padded to the alignment the kernel keeps.
std::string netlinkMessage(uint16_t type, uint32_t seq, const std::string& payload, uint32_t len = 0) {
  nlmsghdr h{};
  h.nlmsg_len = len != 0 ? len : static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.resize(NLMSG_HDRLEN);
  out += payload;
  out.resize(NLMSG_ALIGN(out.size()));
  return out;
}
template <typename T>
std::string bytesOf(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
// The kernel's answer for the socket of kLineKey (or, with family AF_INET6, the same ends IPv4-mapped).
inet_diag_msg diagOf(uint8_t family = AF_INET, uint16_t localPort = 40000) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = 1;
  m.idiag_uid = kNobody;
  m.idiag_inode = 5;
  m.id.idiag_sport = htons(localPort);
  m.id.idiag_dport = htons(8080);
  const uint8_t lo[4] = {127, 0, 0, 1};
  if (family == AF_INET6) {
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::memcpy(m.id.idiag_src, mapped, 16);
    std::memcpy(m.id.idiag_dst, mapped, 16);
  } else {
    std::memcpy(m.id.idiag_src, lo, 4);
    std::memcpy(m.id.idiag_dst, lo, 4);
  }
  return m;
}
std::string errorMessage(uint32_t seq, int error) {
  nlmsgerr e{};
  e.error = error;
  return netlinkMessage(NLMSG_ERROR, seq, bytesOf(e));
}

TEST(NetlinkReply, OnlyWholeMessagesThatAnswerTheLookupAreTaken) {
  constexpr uint32_t seq = 7;
  const std::string good = netlinkMessage(SOCK_DIAG_BY_FAMILY, seq, bytesOf(diagOf()));
  enum class want { row, none, error, notFound };
  struct Case {
    const char* what;
    std::string reply;
    want result;
  };
  const Case cases[] = {
      {"the socket asked for", good, want::row},
      {"the socket as an IPv6 socket sees it, IPv4-mapped", netlinkMessage(SOCK_DIAG_BY_FAMILY, seq, bytesOf(diagOf(AF_INET6))),
       want::row},
      {"after a message of another lookup", netlinkMessage(SOCK_DIAG_BY_FAMILY, seq + 1, bytesOf(diagOf(AF_INET, 1))) + good,
       want::row},
      {"after a message of a kind not asked for", netlinkMessage(NLMSG_NOOP, seq, "") + good, want::row},
      {"after an acknowledgement", errorMessage(seq, 0) + good, want::row},
      {"an empty datagram", "", want::none},
      {"only another lookup's answer", netlinkMessage(SOCK_DIAG_BY_FAMILY, seq + 1, bytesOf(diagOf())), want::none},
      {"no such socket", errorMessage(seq, -ENOENT), want::notFound},
      {"the end of a listing", netlinkMessage(NLMSG_DONE, seq, std::string(4, '\0')), want::notFound},
      {"an error code of the wrong sign", errorMessage(seq, EPERM), want::error},
      {"the most negative error code", errorMessage(seq, INT_MIN), want::error},
      {"an error message cut short", netlinkMessage(NLMSG_ERROR, seq, std::string(2, '\0')), want::error},
      {"a header cut short", good.substr(0, 10), want::error},
      {"a message longer than the datagram", good.substr(0, good.size() - 8), want::error},
      {"a length beyond the datagram", netlinkMessage(SOCK_DIAG_BY_FAMILY, seq, bytesOf(diagOf()), 4096), want::error},
      {"a length shorter than its header", netlinkMessage(SOCK_DIAG_BY_FAMILY, seq, bytesOf(diagOf()), 8), want::error},
      {"a length of 0", std::string(sizeof(nlmsghdr), '\0'), want::error},
      {"an answer shorter than its kind",
       netlinkMessage(SOCK_DIAG_BY_FAMILY, seq, bytesOf(diagOf()).substr(0, sizeof(inet_diag_msg) - 1)), want::error},
      {"an answer for another socket", netlinkMessage(SOCK_DIAG_BY_FAMILY, seq, bytesOf(diagOf(AF_INET, 40001))),
       want::error},
      {"an answer of another address family", netlinkMessage(SOCK_DIAG_BY_FAMILY, seq, bytesOf(diagOf(AF_UNIX))),
       want::error},
  };
  for (const Case& c : cases) {
    base::Result<std::optional<socketRow>> r = parseDiagReply(c.reply, seq, kLineKey);
    switch (c.result) {
      case want::row:
        ASSERT_TRUE(r.ok() && r->has_value()) << c.what << (r.ok() ? "" : ": " + r.error().message());
        EXPECT_EQ((*r)->Uid, kNobody) << c.what;
        EXPECT_EQ((*r)->Inode, 5u) << c.what;
        EXPECT_EQ((*r)->Key, kLineKey) << c.what;
        break;
      case want::none:
        EXPECT_TRUE(r.ok() && !r->has_value()) << c.what;
        break;
      case want::notFound:
        EXPECT_TRUE(!r.ok() && r.error().IsNotFound()) << c.what;
        break;
      case want::error:
        EXPECT_FALSE(r.ok()) << c.what;
        break;
    }
  }
}

// ---- Real connections ----

// A socket descriptor, closed by the destructor.
struct fdOwner {
  explicit fdOwner(int fd = -1) : fd(fd) {}
  ~fdOwner() {
    if (fd >= 0) close(fd);
  }
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(const fdOwner&) = delete;
  int fd;
};

sockaddr_storage addressOf(int family, const char* ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    *len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

// A listener on ip; -1 when the machine has no such address (no IPv6).
int listenOn(int family, const char* ip, bool dualStack, uint16_t* port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    const int only = dualStack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  socklen_t len = 0;
  sockaddr_storage ss = addressOf(family, ip, 0, &len);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

int connectTo(int family, const char* ip, uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_storage ss = addressOf(family, ip, port, &len);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Both ways of asking the kernel, on the accepted end of a connection: the row of its peer.
void expectBothLookupsFind(int accepted, uint32_t uid, const std::string& what) {
  base::Result<socketKey> key = peerKey(accepted);
  ASSERT_TRUE(key.ok()) << what << ": " << key.error().message();
  const clock::time_point later = clock::now() + 60s;
  base::Result<socketRow> byNetlink = lookupNetlink(*key, later);
  ASSERT_TRUE(byNetlink.ok()) << what << ": " << byNetlink.error().message();
  EXPECT_EQ(byNetlink->Uid, uid) << what;
  EXPECT_NE(byNetlink->Inode, 0u) << what;
  EXPECT_EQ(byNetlink->Key, *key) << what;
  base::Result<socketRow> byProc = lookupProcNet(*key, "/proc/net", later, maxTableBytes);
  ASSERT_TRUE(byProc.ok()) << what << ": " << byProc.error().message();
  EXPECT_EQ(byProc->Uid, uid) << what;
  EXPECT_EQ(byProc->Inode, byNetlink->Inode) << what;
  base::Result<User> owner = PeerUser(accepted);
  ASSERT_TRUE(owner.ok()) << what << ": " << owner.error().message();
  EXPECT_TRUE(SameUser(*owner, unixUser(uid))) << what << ": " << owner->Text;
}

TEST(PeerLookup, BothWaysNameTheOwnerOfEachKindOfLoopbackConnection) {
  struct Case {
    const char* what;
    int listenFamily;
    const char* listenIP;
    bool dualStack;
    int clientFamily;
    const char* connectIP;
  };
  const Case cases[] = {
      {"IPv4 to IPv4", AF_INET, "127.0.0.1", false, AF_INET, "127.0.0.1"},
      {"IPv6 to IPv6", AF_INET6, "::1", false, AF_INET6, "::1"},
      {"an IPv6 client through an IPv4-mapped address to an IPv4 listener", AF_INET, "127.0.0.1", false, AF_INET6,
       "::ffff:127.0.0.1"},
      {"IPv4 to a dual-stack listener, which sees a mapped address", AF_INET6, "::", true, AF_INET, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    const fdOwner listener(listenOn(c.listenFamily, c.listenIP, c.dualStack, &port));
    if (listener.fd < 0) {
      std::printf("skipped: %s (this machine cannot listen on %s)\n", c.what, c.listenIP);
      continue;
    }
    const fdOwner client(connectTo(c.clientFamily, c.connectIP, port));
    if (client.fd < 0) {
      std::printf("skipped: %s (this machine cannot connect to %s)\n", c.what, c.connectIP);
      continue;
    }
    const fdOwner accepted(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0) << c.what;
    expectBothLookupsFind(accepted.fd, static_cast<uint32_t>(geteuid()), c.what);
  }
}

// A client process that runs as another user from its start: it connects to port on 127.0.0.1 and then does
// what the test asks of it through a pipe, in system calls only (it is forked from a process that may run
// threads). Its exit code says how its part went.
class otherUserClient {
 public:
  enum class act : char { keep = 'k', closeNow = 'c' };

  otherUserClient(uid_t uid, uint16_t port) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(10);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(11);
      const char ready = 'r';
      if (write(fromChild[1], &ready, 1) != 1) _exit(12);
      char what = 0;
      if (read(toChild[0], &what, 1) != 1) _exit(13);
      if (what == static_cast<char>(act::closeNow)) {
        // Something sent, then closed at once: the socket lingers in the tables without a file.
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) _exit(14);
        close(fd);
        _exit(0);
      }
      // Kept open until the test is done with it.
      if (read(toChild[0], &what, 1) < 0) _exit(15);
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    cmd = toChild[1];
    char ready = 0;
    connected = pid > 0 && read(fromChild[0], &ready, 1) == 1;
    close(fromChild[0]);
  }
  ~otherUserClient() {
    if (cmd >= 0) close(cmd);
    if (pid > 0) Wait();
  }
  void Tell(act a) const {
    const char c = static_cast<char>(a);
    EXPECT_EQ(write(cmd, &c, 1), 1);
  }
  // Its exit code; -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    const pid_t p = std::exchange(pid, -1);
    if (p <= 0 || waitpid(p, &status, 0) != p) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool connected = false;

 private:
  pid_t pid = -1;
  int cmd = -1;
};

TEST(PeerLookup, AConnectionOfAnotherUserIsNamedWithThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as user " << kNobody;
  uint16_t port = 0;
  const fdOwner listener(listenOn(AF_INET, "127.0.0.1", false, &port));
  ASSERT_GE(listener.fd, 0);
  otherUserClient client(kNobody, port);
  ASSERT_TRUE(client.connected);
  const fdOwner accepted(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  expectBothLookupsFind(accepted.fd, kNobody, "a client of user 65534");
  EXPECT_FALSE(Admits(ProcessAdmission(), *PeerUser(accepted.fd)));
  client.Tell(otherUserClient::act::closeNow);
  EXPECT_EQ(client.Wait(), 0);
}

// A peer that has sent its request and closed its socket before the check: the socket lingers in the
// kernel's tables with no file (its user ID kept, or 0 once it is a TIME_WAIT entry), and nobody is its owner.
TEST(PeerLookup, APeerThatHasClosedItsSocketHasNoOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as user " << kNobody;
  uint16_t port = 0;
  const fdOwner listener(listenOn(AF_INET, "127.0.0.1", false, &port));
  ASSERT_GE(listener.fd, 0);
  otherUserClient client(kNobody, port);
  ASSERT_TRUE(client.connected);
  const fdOwner accepted(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  client.Tell(otherUserClient::act::closeNow);
  ASSERT_EQ(client.Wait(), 0);

  base::Result<socketKey> key = peerKey(accepted.fd);
  ASSERT_TRUE(key.ok()) << key.error().message();
  const clock::time_point later = clock::now() + 60s;
  for (base::Result<socketRow> row : {lookupNetlink(*key, later), lookupProcNet(*key, "/proc/net", later, maxTableBytes)}) {
    if (!row.ok()) continue;  // gone from the table altogether: no owner either
    EXPECT_EQ(row->Inode, 0u) << "uid " << row->Uid;
    EXPECT_FALSE(ownerOfRow(*row).ok()) << "uid " << row->Uid;
  }
  base::Result<User> owner = PeerUser(accepted.fd);
  EXPECT_FALSE(owner.ok()) << owner->Text;
}

// ---- The log of refusals ----

TEST(RefusalLog, AUserIsLoggedOnceAMinuteWithTheRefusalsSinceItsLastLine) {
  clock::time_point now = clock::now();
  refusalLog log([&now] { return now; });
  EXPECT_EQ(log.Note("U65534"), 1u);  // its first refusal
  EXPECT_EQ(log.Note("U65534"), 0u);
  EXPECT_EQ(log.Note("U1000"), 1u);   // another user's first
  EXPECT_EQ(log.Note(""), 1u);        // the first of an unknown user
  now += 59s;
  EXPECT_EQ(log.Note("U65534"), 0u);
  now += 1s;
  EXPECT_EQ(log.Note("U65534"), 3u);  // two held back, and this one
  EXPECT_EQ(log.Note("U65534"), 0u);
  EXPECT_EQ(log.Note("U1000"), 1u);
  now += 60s;
  EXPECT_EQ(log.Note("U65534"), 2u);
  // Many users: each is still logged on its first refusal; quiet ones are forgotten once their minute is
  // over, and what is held back for a user is kept.
  for (int i = 0; i < 1000; i++) EXPECT_EQ(log.Note("U" + std::to_string(100000 + i)), 1u) << i;
  EXPECT_EQ(log.Note("U65534"), 0u);
  now += 60s;
  EXPECT_EQ(log.Note("U65534"), 2u);
  EXPECT_EQ(log.Note("U100000"), 1u);  // forgotten meanwhile: a first line again
}

// ---- The service ----

// Everything the server sends on a new connection that sends request, until it closes.
struct exchange {
  bool connected = false;
  std::string reply;
};
exchange talk(uint16_t port, const std::string& request) {
  exchange out;
  const fdOwner fd(connectTo(AF_INET, "127.0.0.1", port));
  out.connected = fd.fd >= 0;
  if (!out.connected) return out;
  timeval tv{60, 0};  // keeps a broken server from stalling the test
  setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send(fd.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd.fd, buf, sizeof buf, 0)) > 0;) out.reply.append(buf, static_cast<size_t>(n));
  return out;
}

// One request of every route, each on a connection of its own.
std::vector<std::string> everyRoute() {
  std::vector<std::string> out;
  for (const routeEntry& r : routeTable) {
    out.push_back(std::string(r.method) + " /scan/a/" + std::string(r.name) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                  (r.method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
  }
  return out;
}

// A client process of user uid that sends each request on a connection of its own once it has read the
// port from a pipe; for each, it writes back whether it connected and how many bytes it got before the
// server closed. Forked before the service starts threads, and in system calls only all the same.
class otherUserRequests {
 public:
  struct result {
    int connected = 0;
    int closed = 0;  // the server closed the connection (a reset counts), rather than the receive timing out
    long long bytes = 0;
  };

  otherUserRequests(uid_t uid, std::vector<std::string> requests) : requests(std::move(requests)) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(10);
      uint16_t port = 0;
      if (read(toChild[0], &port, sizeof port) != sizeof port) _exit(11);
      for (const std::string& req : this->requests) {
        result r;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r.connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (r.connected) {
          // The server may have closed already: a failed send is part of what is measured.
          static_cast<void>(send(fd, req.data(), req.size(), MSG_NOSIGNAL));
          char buf[512];
          ssize_t n;
          while ((n = recv(fd, buf, sizeof buf, 0)) > 0) r.bytes += n;
          r.closed = n == 0 || errno == ECONNRESET;
        }
        if (fd >= 0) close(fd);
        if (write(fromChild[1], &r, sizeof r) != sizeof r) _exit(12);
      }
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    cmd = toChild[1];
    results = fromChild[0];
  }
  ~otherUserRequests() {
    if (cmd >= 0) close(cmd);
    if (results >= 0) close(results);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }

  // Lets it go at port; returns one result per request (fewer when it failed) and its exit code.
  std::vector<result> Run(uint16_t port, int* exitCode) {
    std::vector<result> out;
    if (write(cmd, &port, sizeof port) != sizeof port) return out;
    result r;
    while (read(results, &r, sizeof r) == sizeof r) out.push_back(r);
    int status = 0;
    *exitCode = waitpid(std::exchange(pid, -1), &status, 0) > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

 private:
  const std::vector<std::string> requests;
  pid_t pid = -1;
  int cmd = -1;
  int results = -1;
};

// A scanner serving scan ID "a" on the loopback address, as the program runs it.
class liveService {
 public:
  liveService() {
    ServiceSettings st;
    st.KeepAliveSeconds = 1;
    s = std::make_unique<scanner>(pausefs::CreatePauseFS(winfs::NewWinFS()), std::move(st));
    port = static_cast<uint16_t>(s->initScan("a"));
    server = std::thread([this] { s->startScan().IgnoreError(); });
  }
  ~liveService() {
    // Ends a run that is still open (answered with the first result otherwise), so that startScan returns.
    static_cast<void>(talk(port, "POST /scan/a/abort HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Length: 0\r\n\r\n"));
    server.join();
    s.reset();
  }

  std::unique_ptr<scanner> s;
  uint16_t port = 0;

 private:
  std::thread server;
};

// A change request before a start; once a Done or Abort has ended the run it is told the end of the scan.
const std::string kNotReadyReply = "{\"rc\":3,\"message\":\"Changes not ready\"}\n";

std::string bodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(PeerService, EveryRouteIsClosedUnreadForAnotherUserAndServedForItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as user " << kNobody;
  const std::vector<std::string> requests = everyRoute();
  otherUserRequests stranger(kNobody, requests);  // forked while this process has no other thread
  testing::ScopedCapture log;
  liveService svc;
  ASSERT_NE(svc.port, 0);

  int exitCode = -1;
  const std::vector<otherUserRequests::result> got = stranger.Run(svc.port, &exitCode);
  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(got.size(), requests.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_TRUE(got[i].connected) << requests[i];
    EXPECT_TRUE(got[i].closed) << requests[i];
    EXPECT_EQ(got[i].bytes, 0) << requests[i];
  }
  EXPECT_EQ(svc.s->refusedPeers(), requests.size());
  // Logged, with the user, at least once and not once per connection.
  const size_t lines = log->Count("Connection refused: its peer runs as a user not admitted\" user=65534");
  EXPECT_GE(lines, 1u) << ::testing::PrintToString(log->Lines());
  EXPECT_LT(lines, requests.size()) << ::testing::PrintToString(log->Lines());

  // Nothing of theirs was done: their Done and Abort did not end the run.
  ASSERT_EQ(routeTable[2].handler, routeHandler::GetChanges);
  const exchange changes = talk(svc.port, requests[2]);
  ASSERT_TRUE(changes.connected);
  EXPECT_EQ(bodyOf(changes.reply), kNotReadyReply) << changes.reply;
  // The owner's requests of every route are answered, by the route's handler.
  for (const std::string& req : requests) {
    const exchange mine = talk(svc.port, req);
    ASSERT_TRUE(mine.connected) << req;
    EXPECT_EQ(mine.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << req << mine.reply;
    EXPECT_EQ(bodyOf(mine.reply).rfind("{\"rc\":", 0), 0u) << req << mine.reply;
  }
  EXPECT_EQ(svc.s->refusedPeers(), requests.size());
}

// Writes what a child ends with into its exit code, for the parent test below: 0 when all went well.
[[noreturn]] void exitWith(bool ok, int code) { _exit(ok ? 0 : code); }

// The uploader starts quillon: a process of user kStarter (here: the test's child, which keeps the right to
// change user through its saved user ID) starts the service as user kNobody, then uses it as kStarter; a
// process of user kStranger is refused meanwhile.
TEST(PeerService, TheUserOfTheProcessThatStartedItIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service and its starter as other users";
  base::TempDir tmp;
  const std::string shared = tmp.sub("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string portFile = shared + "/port";
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  std::string child = SERVICE_CHILD, scanID = "a";
  std::string portArg = portFile;
  char* const argv[] = {child.data(), scanID.data(), portArg.data(), nullptr};

  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    close(go[1]);
    // Forked from a process without other threads: ordinary calls are fine here.
    if (setgroups(0, nullptr) != 0 || setgid(kStarter) != 0 || setresuid(kStarter, kStarter, 0) != 0) _exit(20);
    const pid_t service = fork();
    if (service == 0) {
      if (setresuid(0, 0, 0) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(21);
      execv(argv[0], argv);
      _exit(22);
    }
    int port = 0;
    for (int i = 0; i < 6000 && !(std::ifstream(portFile) >> port); i++) std::this_thread::sleep_for(10ms);
    if (port == 0) exitWith(false, 23);
    const exchange ping = talk(static_cast<uint16_t>(port), "GET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                            "Connection: close\r\n\r\n");
    const bool served = bodyOf(ping.reply) == "{\"rc\":0,\"message\":\"Success\"}\n";
    char c = 0;
    if (read(go[0], &c, 1) != 1) exitWith(false, 24);
    const exchange abort = talk(static_cast<uint16_t>(port), "POST /scan/a/abort HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                             "Connection: close\r\nContent-Length: 0\r\n\r\n");
    // A service that refused its starter refuses the abort too and would never end; the saved user ID
    // gives the right to end it.
    if (abort.reply.empty() && seteuid(0) == 0) kill(service, SIGKILL);
    int status = 0;
    const bool ended = waitpid(service, &status, 0) == service && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!served) exitWith(false, 25);
    exitWith(ended, 26);
  }
  close(go[0]);
  int port = 0;
  for (int i = 0; i < 6000 && !(std::ifstream(portFile) >> port); i++) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port, 0) << "the service did not start";

  const std::vector<std::string> ping = {"GET /scan/a/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"};
  otherUserRequests stranger(kStranger, ping);
  int strangerExit = -1;
  const std::vector<otherUserRequests::result> got = stranger.Run(static_cast<uint16_t>(port), &strangerExit);
  EXPECT_EQ(strangerExit, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].connected && got[0].closed);
  EXPECT_EQ(got[0].bytes, 0) << "a user that did not start the service was served";

  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "25: the starter's user was not served; 26: the service did not end well";
}

// The check of a head's framing over whole heads; the service's replies to them are in service_test.cpp.
TEST(HeadFraming, EachLooseFramingIsNamedAndSoundHeadsPass) {
  const std::string_view bareLF = "bare LF line ending", folded = "folded header line",
                         notHTTP = "request line is not HTTP/1.x";
  struct Case {
    std::string_view head, problem;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX-A: b  c\td\t\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: x\r\n", ""},                     // cut short: nothing wrong yet
      {"GET / HTTP/1.1\r\n\r\n\n folded body", ""},            // past the head: the body's business
      {"GET / HTTP/1.1\nHost: x\r\n\r\n", bareLF},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", bareLF},
      {"GET / HTTP/1.1\r\nHost: x\r\n\n", bareLF},
      {"GET / HTTP/2.0\n", bareLF},                                // the first problem is the one told
      {"GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", folded},
      {"GET / HTTP/1.1\r\n\tHost: x\r\n\r\n", folded},
      {"GET / HTTP/2.0\r\n\r\n", notHTTP},
      {"GET / HTTP/1.1 x\r\n\r\n", notHTTP},
      {"GET /\r\n\r\n", notHTTP},
      {"GET / HTTP/1.\r\n\r\n", notHTTP},
      {"GET / HTTP/1.11\r\n\r\n", notHTTP},
      {"GET / HTTP/1.1\r\r\n\r\n", notHTTP},                   // a CR inside the line is part of it
      {" GET / HTTP/1.1\r\n\r\n", notHTTP},
      {"\r\n", notHTTP},
  };
  for (const Case& c : cases) EXPECT_EQ(headProblem(c.head), c.problem) << c.head;
}

TEST(PeerService, ConnectionsServedFromMemoryHaveNoPeerToCheck) {
  ServiceSettings st;
  st.Peers = Admission{};  // no user at all besides the superuser, and there is no socket either
  scanner s(pausefs::CreatePauseFS(winfs::NewWinFS()), std::move(st));
  s.initUnbound("a");
  const std::string replies = s.serveConnection("GET /scan/a/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(replies), "{\"rc\":0,\"message\":\"Success\"}\n") << replies;
  EXPECT_EQ(s.refusedPeers(), 0u);
}

}  // namespace
}  // namespace quillon::cmd
