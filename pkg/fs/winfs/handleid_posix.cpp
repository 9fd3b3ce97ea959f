#include "pkg/fs/winfs/handleid_posix.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
      return base::Error(base::ErrorKind::kUnsupported,
                         "file handles of this file system are longer than " + std::to_string(kMaxHandleBytes) +
                             " bytes: no journal scans on it");
    }
    if (err == EOPNOTSUPP) {
      return base::Error(base::ErrorKind::kUnsupported, "this file system gives no file handles: no journal scans on it");
    }
    return base::FromErrno(err, std::string("file handle of ") + name);
  }
  FileHandle out;
  out.Type = fh->handle_type;
  const unsigned char* p = buf + sizeof(file_handle);
  out.Bytes.assign(p, p + fh->handle_bytes);
  return out;
}

fs::Inode IdentityOf(const FileHandle& h) {
  std::array<uint8_t, kMaxHandleBytes> b{};
  std::memcpy(b.data(), h.Bytes.data(), std::min(h.Bytes.size(), b.size()));
  auto half = [&](size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return static_cast<int64_t>(v);
  };
  return fs::Inode(half(0), half(8));
}

}  // namespace quillon::winfs
