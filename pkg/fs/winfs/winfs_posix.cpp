// The POSIX stand-in for the Windows file system: same contracts, Linux system calls.
//
// Listing: one directory read per folder; the mode word comes from the entry type of the listing (no stat
// per entry) and carries no permission bits, which only Stat knows.
//
// Attribute word (MDAttr), a deterministic Windows-style mapping:
//   directory       FILE_ATTRIBUTE_DIRECTORY      0x10
//   regular file    FILE_ATTRIBUTE_ARCHIVE        0x20
//   symbolic link   FILE_ATTRIBUTE_REPARSE_POINT  0x400
//   owner cannot write (no S_IWUSR)  FILE_ATTRIBUTE_READONLY  0x1
//   name begins with '.'             FILE_ATTRIBUTE_HIDDEN    0x2
// Devices, pipes and sockets get no type attribute (Windows lists none of them).
//
// Names: a server path joins names with backslashes and is UTF-8 text, so a name that is not valid UTF-8
// or that contains a backslash cannot be carried. ReadDir leaves such an entry out of the listing and logs
// one warning for it (with invalid bytes shown as \xNN) instead of reporting it under a corrupted name.
// The entry is then neither added nor, never having been known, reported deleted.
//
// Depth: a path of PATH_MAX bytes or more is refused by the kernel, yet the tree may go deeper. Listed
// entries look themselves up relative to their open folder, whatever the depth; calls by path go through
// base::PathAt, which reaches a folder that deep in pieces and names the last element relative to it.
//
// Untyped entries: a file system that gives no entry type in its listing costs a stat per entry. An entry
// that this stat cannot examine (anything but "gone") stays in the listing with nothing known about it, and
// its reparse-point check answers with that error, so the walk counts it missed and keeps its record
// instead of judging it by a type it never learnt.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "logger/level/level.h"
#include "base/deeppath_posix.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "pkg/fs/winfs/aclcache.h"
#include "pkg/fs/winfs/fileinfo_posix.h"
#include "pkg/fs/winfs/handleid_posix.h"
#include "pkg/fs/winfs/listing_posix.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/winapi/posixsd.h"
#include "pkg/winapi/winapi.h"

namespace quillon::winfs {

namespace {

namespace pp = base::posixpath;

// The native record of a listing entry.
struct direntRecord {
  uint64_t Ino;
  unsigned char Type;  // DT_* of the listing
};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

fs::EntryMode modeFromDirentType(unsigned char type) {
  switch (type) {
    case DT_DIR: return fs::ModeDir;
    case DT_LNK: return fs::ModeSymlink;
    case DT_REG: return 0;
    case DT_BLK: return fs::ModeDevice;
    case DT_CHR: return fs::ModeDevice | fs::ModeCharDevice;
    case DT_FIFO: return fs::ModeNamedPipe;
    case DT_SOCK: return fs::ModeSocket;
    default: return fs::ModeIrregular;
  }
}

fs::EntryMode modeFromStMode(uint32_t m) {
  const fs::EntryMode perm = m & fs::ModePerm;
  switch (m & S_IFMT) {
    case S_IFDIR: return perm | fs::ModeDir;
    case S_IFLNK: return perm | fs::ModeSymlink;
    case S_IFREG: return perm;
    case S_IFBLK: return perm | fs::ModeDevice;
    case S_IFCHR: return perm | fs::ModeDevice | fs::ModeCharDevice;
    case S_IFIFO: return perm | fs::ModeNamedPipe;
    case S_IFSOCK: return perm | fs::ModeSocket;
    default: return perm | fs::ModeIrregular;
  }
}

unsigned char direntTypeFromStMode(uint32_t m) {
  switch (m & S_IFMT) {
    case S_IFDIR: return DT_DIR;
    case S_IFLNK: return DT_LNK;
    case S_IFREG: return DT_REG;
    case S_IFBLK: return DT_BLK;
    case S_IFCHR: return DT_CHR;
    case S_IFIFO: return DT_FIFO;
    case S_IFSOCK: return DT_SOCK;
    default: return DT_UNKNOWN;
  }
}

int entityTypeFromStMode(uint32_t m) {
  switch (m & S_IFMT) {
    case S_IFDIR: return tarselstat::DirType;
    case S_IFLNK: return tarselstat::LinkType;
    case S_IFREG: return tarselstat::FileType;
    case S_IFBLK: return tarselstat::BlockDeviceType;
    case S_IFCHR: return tarselstat::CharDeviceType;
    case S_IFIFO: return tarselstat::PipeType;
    case S_IFSOCK: return tarselstat::SocketType;
    default: return tarselstat::UnknownType;
  }
}

uint32_t attributesFromStMode(uint32_t m, const std::string& name) {
  uint32_t a = 0;
  if (S_ISDIR(m)) a |= FileAttributeDirectory;
  if (S_ISREG(m)) a |= FileAttributeArchive;
  if (S_ISLNK(m)) a |= FileAttributeReparsePoint;
  if ((m & S_IWUSR) == 0) a |= FileAttributeReadonly;
  if (!name.empty() && name[0] == '.') a |= FileAttributeHidden;
  return a;
}

int64_t fileTimeTicks(const struct timespec& ts) {
  const base::TimePoint t = base::FromUnixSeconds(ts.tv_sec) + base::Ticks(ts.tv_nsec / 100);
  return base::ToFileTimeTicks(t);
}

bool representableName(std::string_view name) {
  return name.find('\\') == std::string_view::npos && base::ValidUtf8(name);
}

std::string escapedName(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  while (!name.empty()) {
    const base::DecodedRune r = base::DecodeRune(name);
    if (r.rune == base::kRuneError && r.size == 1) {
      const auto b = static_cast<unsigned char>(name[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out.append(name.substr(0, r.size));
    }
    name.remove_prefix(r.size);
  }
  return out;
}

int64_t sizeOf(const struct stat& st) { return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size); }

FileAttributeData attributeDataOf(const struct stat& st, const std::string& name) {
  FileAttributeData d;
  d.FileAttributes = attributesFromStMode(st.st_mode, name);
  // POSIX keeps no creation time in lstat; the status-change time is the nearest thing.
  d.CreationTime = fileTimeTicks(st.st_ctim);
  d.LastAccessTime = fileTimeTicks(st.st_atim);
  d.LastWriteTime = fileTimeTicks(st.st_mtim);
  const auto size = static_cast<uint64_t>(sizeOf(st));
  d.FileSizeHigh = static_cast<uint32_t>(size >> 32);
  d.FileSizeLow = static_cast<uint32_t>(size);
  return d;
}

class posixStat final : public tarselstat::Stat {
 public:
  posixStat(std::string name, const struct stat& st, std::shared_ptr<const WinACL> acl)
      : name_(std::move(name)),
        mode_(modeFromStMode(st.st_mode)),
        sysMode_(st.st_mode),
        size_(sizeOf(st)),
        type_(entityTypeFromStMode(st.st_mode)),
        data_(attributeDataOf(st, name_)),
        acl_(std::move(acl)) {}

  std::shared_ptr<const tarselstat::ACL> ACL() const override { return acl_; }
  bool IsDir() const override { return fs::IsDirMode(mode_); }
  base::TimePoint ModTime() const override { return base::FromFileTimeTicks(data_.LastWriteTime); }
  fs::EntryMode Mode() const override { return mode_; }
  const std::string& Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  tarselstat::NativeRecord Sys() const override { return data_; }
  uint32_t SystemMode() const override { return sysMode_; }
  int Type() const override { return type_; }

 private:
  const std::string name_;
  const fs::EntryMode mode_;
  const uint32_t sysMode_;
  const int64_t size_;
  const int type_;
  const FileAttributeData data_;
  const std::shared_ptr<const WinACL> acl_;
};

// The stat record of path, the entry `name` of the folder dirfd (AT_FDCWD with a whole path), from what
// fstatat read. The security text is shared with the entries before it that have the same key.
base::Result<fs::StatPtr> statRecord(int dirfd, const char* name, const std::string& path, const struct stat& st) {
  // Its memory serves every entry of the thread. (A thread_local with a destructor is safe on POSIX only.)
  thread_local std::string key;
  if (auto err = winapi::PosixSecurityKeyAt(dirfd, name, path, st.st_uid, st.st_gid, st.st_mode, key); !err.ok()) {
    return err;
  }
  auto acl = SharedACL(key, [&]() -> base::Result<std::string> {
    auto text = winapi::PosixSecurityTextOfKey(key, path);
    if (!text.ok()) return text.error();
    std::string sd = std::move(text).value();
    sd += ',';
    sd += std::to_string(winapi::SecInfoNoSacl);
    return sd;
  });
  if (!acl.ok()) return acl.error();
  return fs::StatPtr(std::make_shared<posixStat>(pp::Base(path), st, std::move(acl).value()));
}

base::Result<fs::StatPtr> statPath(const std::string& path) {
  const base::PathAt at(path);
  if (!at.ok()) return base::FromErrno(at.Errno(), "lstat " + path);
  struct stat st;
  if (::fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::FromErrno(errno, "lstat " + path);
  return statRecord(at.Dir(), at.Name(), path, st);
}

base::Result<fs::DirPtr> openDirFd(std::string path, int fd);

}  // namespace

base::Result<FileInformation> FileInformationOf(const std::string& path) {
  const base::PathAt at(path);
  if (!at.ok()) return base::FromErrno(at.Errno(), "lstat " + path);
  struct stat st;
  if (::fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::FromErrno(errno, "lstat " + path);
  FileInformation fi;
  fi.Filename = pp::Base(path);
  fi.Data = attributeDataOf(st, fi.Filename);
  if (S_ISLNK(st.st_mode)) fi.ReparseTag = IoReparseTagSymlink;
  return fi;
}

namespace {

base::Result<fs::DirPtr> openDirPath(const std::string& path) {
  const base::PathAt at(path);
  if (!at.ok()) return base::FromErrno(at.Errno(), "open directory " + path);
  const int fd = ::openat(at.Dir(), at.Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open directory " + path);
  return openDirFd(path, fd);
}

// The reparse rule for the entry name of the folder dirfd (AT_FDCWD with a whole path): a link is not
// allowed, nor is a folder on which another file system is mounted, since a scan stays on one file system.
// parentDev gives the device of the folder the entry sits in; it is asked only on kernels that cannot tell
// a mount root by itself.
template <class ParentDev>
base::Result<bool> reparseAllowedAt(int dirfd, const char* name, const std::string& path, ParentDev parentDev) {
  struct statx stx;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) {
    return base::FromErrno(errno, "check reparse point " + path);
  }
  if (S_ISLNK(stx.stx_mode)) return false;
  if (!S_ISDIR(stx.stx_mode)) return true;
  if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
  base::Result<dev_t> parent = parentDev();
  if (!parent.ok()) return parent.error();
  // The device is part of every statx answer, whatever the mask asked for.
  return makedev(stx.stx_dev_major, stx.stx_dev_minor) == *parent;
}

// Replaced by tests only (listing_posix.h); null means the real fstatat and the listing's own entry types.
std::atomic<ListingStatFn> listingStat{nullptr};

// An open directory stream, shared by the folder and the entries listed from it: entries look themselves up
// relative to it, without resolving the folder's path again. It is closed when the last of them is gone.
struct dirStream {
  explicit dirStream(DIR* d) : dir(d), fd(::dirfd(d)) {}
  ~dirStream() { ::closedir(dir); }
  dirStream(const dirStream&) = delete;
  dirStream& operator=(const dirStream&) = delete;

  DIR* const dir;
  const int fd;
};

class dirEntry final : public fs::DirEntry {
 public:
  // unexamined: the error number of the stat that should have told the type of an untyped entry, or 0.
  dirEntry(std::shared_ptr<const dirStream> parent, const std::string& parentPath, std::string name,
           fs::EntryMode mode, direntRecord rec, int unexamined)
      : parent_(std::move(parent)),
        path_(joinPath(parentPath, name)),
        name_(std::move(name)),
        mode_(mode),
        rec_(rec),
        unexamined_(unexamined) {}

  fs::EntryMode Mode() const override { return mode_; }
  const std::string& Name() const override { return name_; }
  base::Result<fs::DirPtr> OpenDir() const override {
    const int fd = ::openat(parent_->fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::FromErrno(errno, "open directory " + path_);
    return openDirFd(path_, fd);
  }
  std::string Path() const override { return path_; }
  base::Result<fs::StatPtr> Stat() const override {
    struct stat st;
    if (::fstatat(parent_->fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::FromErrno(errno, "lstat " + path_);
    }
    return statRecord(parent_->fd, name_.c_str(), path_, st);
  }
  // A regular file can be neither a link nor a mount point here; folders need the mount test.
  bool ListingShowsNoReparsePoint() const override { return rec_.Type == DT_REG; }
  // Relative to the open folder, so a folder of any depth is checked without its path; the mount test
  // compares with the folder itself. An entry the listing could not examine has no type to judge it by:
  // it answers with the error that stopped the examination, so its record is kept.
  base::Result<bool> CheckReparsePointAllowed(const fs::FileSystem&) const override {
    if (unexamined_ != 0) return base::FromErrno(unexamined_, "check reparse point " + path_);
    return reparseAllowedAt(parent_->fd, name_.c_str(), path_, [this]() -> base::Result<dev_t> {
      struct stat parent;
      if (::fstat(parent_->fd, &parent) != 0) return base::FromErrno(errno, "check reparse point " + path_);
      return parent.st_dev;
    });
  }
  tarselstat::NativeRecord Sys() const override { return rec_; }

 private:
  const std::shared_ptr<const dirStream> parent_;
  const std::string path_;
  const std::string name_;
  const fs::EntryMode mode_;
  const direntRecord rec_;
  const int unexamined_;
};

class dirObject final : public fs::Dir {
 public:
  dirObject(std::string path, DIR* d) : path_(std::move(path)), stream_(std::make_shared<const dirStream>(d)) {}

  // Entries listed from the folder keep its stream open until they are gone; the folder's own use ends here.
  base::Error Close() override {
    if (!stream_) return base::Error::Closed("directory already closed: " + path_);
    stream_.reset();
    return {};
  }

  std::string Path() const override { return path_; }

  base::Result<fs::DirEntryList> ReadDir() override {
    if (!stream_) return base::Error::Closed("directory already closed: " + path_);
    std::vector<fs::DirEntryPtr> entries;
    const ListingStatFn statOverride = listingStat.load(std::memory_order_acquire);
    for (;;) {
      errno = 0;
      const struct dirent* d = ::readdir(stream_->dir);
      if (d == nullptr) {
        if (errno != 0) return base::FromErrno(errno, "read directory " + path_);
        break;
      }
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (!representableName(name)) {
        level::Warn("scan", "Skipping entry whose name cannot be a server path", "Path", path_, "Name",
                    escapedName(name));
        continue;
      }
      unsigned char type = statOverride != nullptr ? static_cast<unsigned char>(DT_UNKNOWN) : d->d_type;
      int unexamined = 0;
      if (type == DT_UNKNOWN) {
        // Some file systems do not fill the entry type; only those entries cost a stat.
        struct stat st;
        const int r = statOverride != nullptr ? statOverride(stream_->fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW)
                                              : ::fstatat(stream_->fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW);
        if (r == 0) {
          type = direntTypeFromStMode(st.st_mode);
        } else if (errno == ENOENT) {
          continue;  // removed since the listing was read
        } else {
          unexamined = errno;
        }
      }
      entries.push_back(std::make_shared<dirEntry>(stream_, path_, std::string(name), modeFromDirentType(type),
                                                   direntRecord{static_cast<uint64_t>(d->d_ino), type}, unexamined));
    }
    return fs::DirEntryList(std::move(entries));
  }

 private:
  const std::string path_;
  std::shared_ptr<const dirStream> stream_;  // null once closed
};

base::Result<fs::DirPtr> openDirFd(std::string path, int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::FromErrno(err, "open directory " + path);
  }
  return fs::DirPtr(std::make_shared<dirObject>(std::move(path), d));
}

// The journal identifier of the POSIX layer is the file handle, which the change recorder records.
class posixInodeHelper final : public fs::InodeHelper {
 public:
  fs::Inode GetInodeInfo(const std::string& path) const override {
    const base::PathAt at(path);
    if (!at.ok()) return {};
    auto h = HandleAt(at.Dir(), at.Name());
    return h.ok() ? IdentityOf(*h) : fs::Inode();
  }
};

}  // namespace

base::Result<bool> WinFS::CheckReparsePointAllowed(const std::string& path) const {
  const base::PathAt at(path);
  if (!at.ok()) return base::FromErrno(at.Errno(), "check reparse point " + path);
  return reparseAllowedAt(at.Dir(), at.Name(), path, [&path]() -> base::Result<dev_t> {
    // "path/.." crosses back over a mount, so it is the folder the entry is mounted in.
    const std::string up = joinPath(path, "..");
    const base::PathAt upAt(up);
    struct stat parent;
    if (!upAt.ok()) return base::FromErrno(upAt.Errno(), "check reparse point " + up);
    if (::fstatat(upAt.Dir(), upAt.Name(), &parent, 0) != 0) return base::FromErrno(errno, "check reparse point " + up);
    return parent.st_dev;
  });
}

fs::InodeHelperPtr WinFS::GetInodeHelper(bool useUSN, bool) const {
  static const auto plain = std::make_shared<const inodeHelper>();
  static const auto byIno = std::make_shared<const posixInodeHelper>();
  if (!useUSN) return plain;
  return byIno;
}

base::Result<fs::EntryIdentity> WinFS::Identity(const std::string& path) const {
  const base::PathAt at(path);
  if (!at.ok()) return base::FromErrno(at.Errno(), "identify " + path);
  struct stat st;
  if (::fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::FromErrno(errno, "identify " + path);
  // An inode number is given again to the next file made once its file is gone; the handle is not. Only a
  // file system without handles is identified by inode number, so one path is never identified both ways.
  auto h = HandleAt(at.Dir(), at.Name());
  if (!h.ok() && h.error().kind() != base::ErrorKind::kUnsupported) return h.error();
  const fs::Inode file = h.ok() ? IdentityOf(*h) : fs::Inode(static_cast<int64_t>(st.st_ino), 0);
  return fs::EntryIdentity{static_cast<uint64_t>(st.st_dev), file};
}

base::Result<fs::StatPtr> WinFS::Lstat(const std::string& path) const { return statPath(path); }

base::Result<fs::DirPtr> WinFS::OpenDir(const std::string& path) const { return openDirPath(path); }

ListingStatOverride::ListingStatOverride(ListingStatFn fn) : previous_(listingStat.exchange(fn)) {}

ListingStatOverride::~ListingStatOverride() { listingStat.store(previous_); }

base::Result<FileSetIdentity> IdentifyFileSet(const std::string& fsetDir) {
  // Reached in pieces, as every path of the walk: the folder may lie deeper than a path the kernel takes.
  const base::PathAt at(fsetDir);
  if (!at.ok()) return base::FromErrno(at.Errno(), "open " + fsetDir);
  const int fd = ::openat(at.Dir(), at.Name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open " + fsetDir);
  struct statfs sfs {};
  struct stat st {};
  const bool ok = ::fstatfs(fd, &sfs) == 0 && ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return base::FromErrno(err, "examine " + fsetDir);
  unsigned fsid[2];
  static_assert(sizeof fsid == sizeof sfs.f_fsid);
  std::memcpy(fsid, &sfs.f_fsid, sizeof fsid);
  char volume[48];
  std::snprintf(volume, sizeof volume, "fsid %08x%08x", fsid[0], fsid[1]);
  return FileSetIdentity{volume, "inode " + std::to_string(static_cast<uint64_t>(st.st_ino))};
}

}  // namespace quillon::winfs
