// File identities: the kernel's file handles, as the recorder's events carry them and as the POSIX file layer
// computes them for a path.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/fs/winfs/handleid_posix.h"
#include "pkg/scanner/chjournal/chjournal.h"

namespace quillon::chjournal {

namespace {

// struct file_handle with room for the largest handle a journal records.
struct handleBuffer {
  struct file_handle fh;
  // The handle's bytes are a flexible array at the end of fh, so they run on into this space.
  unsigned char room[MaxHandleSize];
};

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far before taking over the other's. Without the self check, a move
// onto itself would close the descriptor and then keep its number.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// The type and size are not part of the result, so HandleOf must be given both to go back. The
// size is capped so that the span stays within Bytes.
fs::Inode Handle::Identity() const {
  return winfs::IdentityOfBytes(std::span<const uint8_t>(Bytes.data(), std::min<size_t>(Size, MaxHandleSize)));
}

base::Result<Handle> HandleOf(const fs::Inode& id, int32_t type, size_t size) {
  if (size == 0 || size > MaxHandleSize) {
    return base::Error::Invalid("a file handle of " + std::to_string(size) + " bytes cannot carry an identity");
  }
  Handle h;
  h.Type = type;
  h.Size = static_cast<uint8_t>(size);
  // Fills all 16 bytes, lowest first, whatever the size, so that the loop below can see what would
  // be lost.
  for (int i = 0; i < 8; i++) {
    h.Bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(id.LowBytes) >> (8 * i));
    h.Bytes[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(id.HighBytes) >> (8 * i));
  }
  // A non-zero byte past the size means the identity came from a longer handle. With size 12, a
  // HighBytes of 0x100000000 sets byte 12 and is refused.
  for (size_t i = size; i < MaxHandleSize; i++) {
    if (h.Bytes[i] != 0) return base::Error::Invalid("the identity does not fit a handle of " + std::to_string(size) + " bytes");
  }
  return h;
}

base::Result<Handle> HandleAt(int dirfd, const std::string& name) {
  auto fh = winfs::HandleAt(dirfd, name.c_str());
  if (!fh.ok()) return fh.error();
  // Keeps the copy below within Bytes should either limit change.
  static_assert(winfs::kMaxHandleBytes == MaxHandleSize);
  Handle h;
  h.Type = fh->Type;
  h.Size = static_cast<uint8_t>(fh->Bytes.size());
  std::copy(fh->Bytes.begin(), fh->Bytes.end(), h.Bytes.begin());
  return h;
}

base::Result<fs::Inode> IdentityAt(int dirfd, const std::string& name) {
  auto h = HandleAt(dirfd, name);
  if (!h.ok()) return h.error();
  return h->Identity();
}

base::Result<fs::Inode> IdentityOf(const std::string& path) {
  // An empty name stands for the folder itself in IdentityAt, so an empty path would quietly give
  // the current folder's identity.
  if (path.empty()) return base::Error::Invalid("identity of an empty path");
  return IdentityAt(AT_FDCWD, path);
}

base::Result<Fd> OpenHandle(int mountFd, const Handle& h, int flags) {
  if (h.Empty()) return base::Error::Invalid("open by handle: no handle");
  handleBuffer buf;
  std::memset(&buf, 0, sizeof buf);
  buf.fh.handle_bytes = h.Size;
  buf.fh.handle_type = h.Type;
  std::memcpy(buf.fh.f_handle, h.Bytes.data(), h.Size);
  const int fd = ::open_by_handle_at(mountFd, &buf.fh, flags | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int e = errno;
    // ESTALE: the handle names no file (any more).
    if (e == ESTALE) return base::Error::NotFound("open by handle: " + std::string(std::strerror(e)), e);
    return base::FromErrno(e, "open by handle");
  }
  return Fd(fd);
}

}  // namespace quillon::chjournal
