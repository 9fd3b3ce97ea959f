#include "pkg/fs/winfs/handleid_posix.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace quillon::winfs {

base::Result<FileHandle> HandleAt(int dirfd, const char* name) {
  // Room for one byte more than fits an identifier: a longer handle is told apart from one that fits.
  alignas(file_handle) unsigned char buf[sizeof(file_handle) + kMaxHandleBytes + 1] = {};
  auto* fh = reinterpret_cast<file_handle*>(buf);
  fh->handle_bytes = kMaxHandleBytes + 1;
  int mountID = 0;
  // Without AT_SYMLINK_FOLLOW a final link is not followed.
  const int flags = *name == '\0' ? AT_EMPTY_PATH : 0;
  if (::name_to_handle_at(dirfd, name, fh, &mountID, flags) != 0) {
    const int err = errno;
    if (err == EOVERFLOW) {
      // The kernel says in handle_bytes how much room the handle needs.
      return base::Error(base::ErrorKind::kUnsupported,
                         "the file system's file handles take " + std::to_string(fh->handle_bytes) +
                             " bytes; a change journal identity holds at most " + std::to_string(kMaxHandleBytes),
                         err);
    }
    if (err == EOPNOTSUPP) {
      return base::Error(base::ErrorKind::kUnsupported, "the file system has no file handles", err);
    }
    return base::FromErrno(err, std::string("file handle of ") + (*name == '\0' ? "folder" : name));
  }
  if (fh->handle_bytes == 0) {
    return base::Error(base::ErrorKind::kUnsupported, "the file system reports empty file handles");
  }
  FileHandle out;
  out.Type = fh->handle_type;
  const unsigned char* p = buf + sizeof(file_handle);
  out.Bytes.assign(p, p + fh->handle_bytes);
  return out;
}

fs::Inode IdentityOfBytes(std::span<const uint8_t> bytes) {
  std::array<uint8_t, kMaxHandleBytes> b{};
  std::memcpy(b.data(), bytes.data(), std::min(bytes.size(), b.size()));
  auto half = [&](size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return static_cast<int64_t>(v);
  };
  return fs::Inode(half(0), half(8));
}

}  // namespace quillon::winfs
