/*
 * Does the file work for a journal folder: bounded whole-file reads, listings, the lock test,
 * complete writes and the identity of a file system. Entries are opened relative to a folder
 * descriptor, and system errors come back as results that say what was attempted. readState passes
 * readFile's bytes to DecodeState, while listSegments builds on listNames and that on listEntries.
 * Nothing is kept between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "pkg/scanner/chjournal/files_internal.h"

namespace quillon::chjournal::internal {

base::Result<std::vector<uint8_t>> readFile(int dirfd, const std::string& name, size_t limit) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the open before
  // the file type is checked.
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return base::FromErrno(errno, "open " + name);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::FromErrno(errno, "stat " + name);
  if (!S_ISREG(st.st_mode)) return base::Error::Invalid(name + " is not a regular file");
  std::vector<uint8_t> out;
  // The spare byte leaves room for the read that finds the end: a 100-byte file gets 101 bytes,
  // one read returns 100 and the next 0.
  out.resize(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1);
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "read " + name);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > limit) return base::Error::Invalid(name + " is larger than " + std::to_string(limit) + " bytes");
    // Reached when the file grew after fstat. Here have is at most limit, so the buffer gains at
    // least a byte and read is not asked for 0 bytes, which would look like the end.
    if (have == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
  }
  out.resize(have);
  return out;
}

base::Result<StateFile> readState(int dirfd) {
  auto bytes = readFile(dirfd, stateName, maxStateFile);
  if (!bytes.ok()) return bytes.error();
  auto st = DecodeState(*bytes);
  if (!st.ok()) return st.error().Wrap("journal state");
  return st;
}

base::Result<std::vector<std::string>> listEntries(int dirfd, const std::string& what, const entryFilter& keep) {
  // A fresh open has its own read position, and closedir then leaves the caller's dirfd open.
  const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::FromErrno(errno, "open " + what);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    ::close(dup);
    return base::FromErrno(e, "list " + what);
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (keep(name, e->d_type)) out.emplace_back(name);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return base::FromErrno(e, "list " + what);
  return out;
}

base::Result<std::vector<std::string>> listNames(int dirfd, const std::string& suffix) {
  return listEntries(dirfd, "journal folder", [&](std::string_view name, unsigned char) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  });
}

base::Result<std::vector<segmentFile>> listSegments(int dirfd) {
  auto names = listNames(dirfd, ".seg");
  if (!names.ok()) return names.error();
  std::vector<segmentFile> out;
  for (const auto& name : *names) {
    if (auto h = ParseSegmentName(name)) out.push_back({name, h->ID, h->Start});
  }
  std::sort(out.begin(), out.end(), [](const segmentFile& a, const segmentFile& b) {
    // Identities are random, so their order says nothing about age; within one identity, start
    // order is record order.
    return a.id != b.id ? a.id < b.id : a.start < b.start;
  });
  return out;
}

base::Result<bool> lockHeld(int dirfd) {
  Fd fd(::openat(dirfd, lockName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    return base::FromErrno(errno, "open journal lock");
  }
  // The zeroed struct matters: F_OFD_GETLK requires l_pid 0. A write lock over the whole file
  // (length 0) conflicts with any other lock, and the kernel sets F_UNLCK when there is none.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return base::FromErrno(errno, "test journal lock");
  return fl.l_type != F_UNLCK;
}

base::Error writeAll(int fd, const uint8_t* data, size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "write " + what);
    }
    if (n == 0) return base::Error(base::ErrorKind::kIO, "write " + what + ": nothing written");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

base::Result<fileSystemIds> fileSystemOf(int fd, const std::string& what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::FromErrno(errno, "stat " + what);
  struct statfs sfs;
  if (::fstatfs(fd, &sfs) != 0) return base::FromErrno(errno, "statfs " + what);
  int words[2];
  std::memcpy(words, &sfs.f_fsid, sizeof words);
  fileSystemIds ids;
  ids.dev = static_cast<uint64_t>(st.st_dev);
  // Going through uint32_t stops sign extension: words 1 and -1 give 0xffffffff00000001.
  ids.fsid = static_cast<uint64_t>(static_cast<uint32_t>(words[0])) |
             (static_cast<uint64_t>(static_cast<uint32_t>(words[1])) << 32);
  ids.type = static_cast<int64_t>(sfs.f_type);
  return ids;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quillon::chjournal::internal
