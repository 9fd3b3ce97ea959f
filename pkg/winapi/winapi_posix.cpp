#include <fcntl.h>
#include <limits.h>
#include <sys/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/deeppath_posix.h"
#include "pkg/winapi/posixsd.h"
#include "pkg/winapi/winapi.h"

namespace quillon::winapi {

namespace {

// On POSIX the descriptor memory holds just the finished text.
struct posixDescriptor {
  std::string sddl;
};

const posixDescriptor* rep(void* sd) { return static_cast<const posixDescriptor*>(sd); }

base::Error unsupported(const char* what) {
  return base::Error(base::ErrorKind::kUnsupported, std::string(what) + " has no meaning for POSIX security text");
}

struct aceEntry {
  int order;  // position class: owner, user, group, named group, mask, other
  uint32_t id;
  unsigned perms;  // rwx as 4, 2, 1
};

std::string userSid(uint32_t uid) { return "S-1-22-1-" + std::to_string(uid); }
std::string groupSid(uint32_t gid) { return "S-1-22-2-" + std::to_string(gid); }

void appendRights(std::string& out, unsigned perms) {
  if (perms == 0) {
    out += "0x0";
    return;
  }
  if (perms & 4) out += "FR";
  if (perms & 2) out += "FW";
  if (perms & 1) out += "FX";
}

bool aclUnsupported(int err) { return err == ENOTSUP || err == ENOSYS; }

// The kernel's layout of a POSIX ACL attribute (linux/posix_acl_xattr.h), read by hand: libacl reads it only
// by path and adds a stat of its own, which the caller has already done.
constexpr uint32_t kAclXattrVersion = 2;
constexpr size_t kAclXattrHeader = 4;
constexpr size_t kAclXattrEntry = 8;  // u16 tag, u16 permissions, u32 id; little endian
enum : uint16_t { kTagUserObj = 0x01, kTagUser = 0x02, kTagGroupObj = 0x04, kTagGroup = 0x08, kTagMask = 0x10,
                  kTagOther = 0x20 };

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Where an entry's attributes are read: by path, or by name relative to an open folder.
struct entryRef {
  const std::string& path;
  int dirfd = -1;
  const char* name = nullptr;
};

// getxattrat(2) (Linux 6.13): glibc has no wrapper yet, and Debian's kernel headers no number or argument
// record, so both are spelled out here. New system calls share one number on every architecture.
constexpr long kSysGetxattrat = 464;
struct xattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
std::atomic<bool> haveGetxattrat{true};

// Without getxattrat, an entry whose path the kernel refuses as too long is named through its open folder's
// descriptor in /proc. The folder part follows that magic link; the entry itself, the last element, is not
// followed, as with lgetxattr by path.
ssize_t getXattrViaProc(const entryRef& e, const char* attr, void* buf, size_t size) {
  const std::string viaFd = "/proc/self/fd/" + std::to_string(e.dirfd) + "/" + e.name;
  const ssize_t n = ::lgetxattr(viaFd.c_str(), attr, buf, size);
  if (n >= 0 || errno != ENOENT) return n;
  // Without /proc nothing is found that way; an entry that is still there must not read as gone. Its path
  // is what cannot be used, so that is the error.
  struct stat st;
  if (::fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0) errno = ENAMETOOLONG;
  return -1;
}

ssize_t getXattr(const entryRef& e, const char* attr, void* buf, size_t size) {
  if (e.name != nullptr && haveGetxattrat.load(std::memory_order_relaxed)) {
    xattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
    const long n = ::syscall(kSysGetxattrat, e.dirfd, e.name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
    // An older kernel says ENOSYS; a container's system-call filter that predates the call may say EPERM
    // instead, which a read of an attribute never means otherwise. Either way the path-based read answers.
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    haveGetxattrat.store(false, std::memory_order_relaxed);
  }
  if (e.name != nullptr && e.dirfd >= 0 && e.path.size() >= PATH_MAX) return getXattrViaProc(e, attr, buf, size);
  return ::lgetxattr(e.path.c_str(), attr, buf, size);
}

// Reads the attribute whole: a small buffer serves nearly every entry; a larger ACL is sized first.
// Returns the length, 0 when the entry has no such attribute, or the error number.
ssize_t readXattr(const entryRef& e, const char* name, std::vector<unsigned char>& buf) {
  for (;;) {
    const ssize_t n = getXattr(e, name, buf.data(), buf.size());
    if (n >= 0) return n;
    if (errno == ENODATA) return 0;
    if (errno != ERANGE) return -errno;
    const ssize_t need = getXattr(e, name, nullptr, 0);
    if (need < 0) return errno == ENODATA ? 0 : -errno;
    buf.resize(static_cast<size_t>(need) + kAclXattrEntry);
  }
}

// The key: uid, gid, st_mode and the length of the access ACL attribute, 32 bits each, little endian; then
// the access ACL attribute and the default ACL attribute, as the kernel stores them.
constexpr size_t kKeyHeader = 16;
constexpr size_t kKeyAccessLen = 12;

void putLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Appends the raw ACL attribute of the entry to key: nothing when it has none or the file system keeps no
// ACLs, since the permission bits then tell everything.
base::Error appendAcl(const entryRef& e, bool folderDefault, std::string& key) {
  thread_local std::vector<unsigned char> buf(kAclXattrHeader + 32 * kAclXattrEntry);
  const ssize_t n = readXattr(e, folderDefault ? "system.posix_acl_default" : "system.posix_acl_access", buf);
  if (n < 0) {
    if (aclUnsupported(static_cast<int>(-n))) return {};
    return base::FromErrno(static_cast<int>(-n), "read ACL of " + e.path);
  }
  key.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
  return {};
}

base::Error securityKey(const entryRef& entry, uint32_t uid, uint32_t gid, uint32_t mode, std::string& key) {
  key.assign(kKeyHeader, '\0');
  putLe32(key.data(), uid);
  putLe32(key.data() + 4, gid);
  putLe32(key.data() + 8, mode);
  if (S_ISLNK(mode)) return {};  // a link has no ACLs of its own
  if (auto err = appendAcl(entry, false, key); !err.ok()) return err;
  putLe32(key.data() + kKeyAccessLen, static_cast<uint32_t>(key.size() - kKeyHeader));
  if (S_ISDIR(mode)) return appendAcl(entry, true, key);
  return {};
}

base::Result<std::vector<aceEntry>> parseAcl(std::string_view raw, const std::string& path) {
  std::vector<aceEntry> out;
  if (raw.empty()) return out;  // none: the permission bits tell everything
  const auto* buf = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t len = raw.size();
  if (len < kAclXattrHeader || (len - kAclXattrHeader) % kAclXattrEntry != 0 || le32(buf) != kAclXattrVersion) {
    return base::Error::Invalid("malformed ACL of " + path);
  }
  out.reserve((len - kAclXattrHeader) / kAclXattrEntry);
  for (size_t off = kAclXattrHeader; off < len; off += kAclXattrEntry) {
    const unsigned char* e = buf + off;
    aceEntry ace{0, 0, le16(e + 2) & 7u};
    switch (le16(e)) {
      case kTagUserObj: ace.order = 0; break;
      case kTagUser: ace.order = 1; ace.id = le32(e + 4); break;
      case kTagGroupObj: ace.order = 2; break;
      case kTagGroup: ace.order = 3; ace.id = le32(e + 4); break;
      case kTagMask: ace.order = 4; break;
      case kTagOther: ace.order = 5; break;
      default: continue;
    }
    out.push_back(ace);
  }
  std::sort(out.begin(), out.end(),
            [](const aceEntry& x, const aceEntry& y) { return x.order != y.order ? x.order < y.order : x.id < y.id; });
  return out;
}

void appendAces(std::string& out, const std::vector<aceEntry>& aces, uint32_t uid, uint32_t gid, const char* flags) {
  for (const auto& a : aces) {
    out += "(A;";
    out += flags;
    out += ';';
    appendRights(out, a.perms);
    out += ";;;";
    switch (a.order) {
      case 0: out += userSid(uid); break;
      case 1: out += userSid(a.id); break;
      case 2: out += groupSid(gid); break;
      case 3: out += groupSid(a.id); break;
      case 4: out += "S-1-22-3-0"; break;
      default: out += "WD"; break;
    }
    out += ')';
  }
}

// Privileges as capabilities; the Windows name is what the warning shows next to the capability.
struct capMap {
  cap_value_t cap;
  const char* name;
};
constexpr capMap kBackupCaps[] = {
    {CAP_DAC_READ_SEARCH, "SeBackupPrivilege (CAP_DAC_READ_SEARCH)"},
    {CAP_DAC_OVERRIDE, "SeRestorePrivilege (CAP_DAC_OVERRIDE)"},
    {CAP_FOWNER, "SeRestorePrivilege (CAP_FOWNER)"},
    {CAP_SYS_ADMIN, "SeSecurityPrivilege (CAP_SYS_ADMIN)"},
};

std::mutex missingMu;
std::vector<std::string> missingPrivs;  // guarded by missingMu

struct capOwner {
  cap_t caps = nullptr;
  ~capOwner() {
    if (caps != nullptr) cap_free(caps);
  }
};

base::Result<std::string> textOfKey(std::string_view key, const std::string& path) {
  const auto* head = reinterpret_cast<const unsigned char*>(key.data());
  if (key.size() < kKeyHeader || le32(head + kKeyAccessLen) > key.size() - kKeyHeader) {
    return base::Error::Invalid("malformed security key of " + path);
  }
  const uint32_t uid = le32(head);
  const uint32_t gid = le32(head + 4);
  const uint32_t mode = le32(head + 8);
  const std::string_view acls = key.substr(kKeyHeader);
  const size_t accessLen = le32(head + kKeyAccessLen);
  auto a = parseAcl(acls.substr(0, accessLen), path);
  if (!a.ok()) return a.error();
  std::vector<aceEntry> access = std::move(a).value();
  auto d = parseAcl(acls.substr(accessLen), path);
  if (!d.ok()) return d.error();
  const std::vector<aceEntry> deflt = std::move(d).value();
  if (access.empty()) {
    // No ACL support (or a link): the permission bits are the whole story.
    access = {{0, 0, (mode >> 6) & 7u}, {2, 0, (mode >> 3) & 7u}, {5, 0, mode & 7u}};
  }
  std::string out;
  out.reserve(160);
  out += "O:";
  out += userSid(uid);
  out += "G:";
  out += groupSid(gid);
  out += "D:";
  appendAces(out, access, uid, gid, "");
  if (const unsigned special = mode & 07000; special != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "(A;;0x%x;;;S-1-22-3-1)", special);
    out += buf;
  }
  appendAces(out, deflt, uid, gid, "OICIIO");
  return out;
}

}  // namespace

base::Result<std::string> PosixSecurityText(const std::string& path, uint32_t uid, uint32_t gid, uint32_t mode) {
  // A path the kernel takes whole is named relative to AT_FDCWD, at no cost; a longer one is reached in pieces.
  const base::PathAt at(path);
  if (!at.ok()) return base::FromErrno(at.Errno(), "read ACL of " + path);
  return PosixSecurityTextAt(at.Dir(), at.Name(), path, uid, gid, mode);
}

base::Result<std::string> PosixSecurityTextAt(int dirfd, const char* name, const std::string& path, uint32_t uid,
                                              uint32_t gid, uint32_t mode) {
  std::string key;
  if (auto err = PosixSecurityKeyAt(dirfd, name, path, uid, gid, mode, key); !err.ok()) return err;
  return textOfKey(key, path);
}

base::Error PosixSecurityKeyAt(int dirfd, const char* name, const std::string& path, uint32_t uid, uint32_t gid,
                               uint32_t mode, std::string& key) {
  return securityKey(entryRef{path, dirfd, name}, uid, gid, mode, key);
}

base::Result<std::string> PosixSecurityTextOfKey(std::string_view key, const std::string& path) {
  return textOfKey(key, path);
}

base::Result<ControlInfo> SecurityDescriptor::Control() const {
  if (sd_ == nullptr) return base::Error::Invalid("security descriptor already released");
  // SE_DACL_PRESENT | SE_SELF_RELATIVE: the text always has a DACL and is one self-contained block.
  return ControlInfo{static_cast<uint16_t>(SeSelfRelative | 0x0004), SddlRevision};
}

base::Result<AclRef> SecurityDescriptor::Dacl() const { return unsupported("Dacl"); }
base::Result<AclRef> SecurityDescriptor::Sacl() const { return unsupported("Sacl"); }
base::Result<const void*> SecurityDescriptor::Group() const { return unsupported("Group"); }
base::Result<const void*> SecurityDescriptor::Owner() const { return unsupported("Owner"); }
base::Result<std::vector<uint8_t>> SecurityDescriptor::ToBuffer() const { return unsupported("ToBuffer"); }

base::Error SecurityDescriptor::Free() {
  delete rep(sd_);
  sd_ = nullptr;
  return {};
}

bool SecurityDescriptor::IsValid() const { return sd_ != nullptr; }

uint32_t SecurityDescriptor::Len() const { return sd_ ? static_cast<uint32_t>(rep(sd_)->sddl.size()) : 0; }

std::string_view SecurityDescriptor::Bytes() const { return sd_ ? std::string_view(rep(sd_)->sddl) : std::string_view(); }

base::Result<std::string> SecurityDescriptor::ToString() const {
  if (sd_ == nullptr) return base::Error::Invalid("security descriptor already released");
  return rep(sd_)->sddl;
}

base::Result<SecurityDescriptor> GetNamedSecurityDescriptor(const std::string& path) {
  const base::PathAt at(path);
  if (!at.ok()) return base::FromErrno(at.Errno(), "lstat " + path);
  struct stat st;
  if (::fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::FromErrno(errno, "lstat " + path);
  auto text = PosixSecurityTextAt(at.Dir(), at.Name(), path, st.st_uid, st.st_gid, st.st_mode);
  if (!text.ok()) return text.error();
  return SecurityDescriptor(new posixDescriptor{std::move(text).value()}, SecInfoNoSacl);
}

base::Error EnableBackupPriv() {
  capOwner c;
  c.caps = cap_get_proc();
  if (c.caps == nullptr) return base::FromErrno(errno, "read process capabilities");
  std::vector<cap_value_t> enable;
  std::vector<std::string> missing;
  for (const auto& m : kBackupCaps) {
    cap_flag_value_t permitted = CAP_CLEAR;
    if (cap_get_flag(c.caps, m.cap, CAP_PERMITTED, &permitted) != 0) {
      return base::FromErrno(errno, "read process capabilities");
    }
    if (permitted == CAP_SET) {
      enable.push_back(m.cap);
    } else {
      missing.emplace_back(m.name);
    }
  }
  if (!enable.empty()) {
    if (cap_set_flag(c.caps, CAP_EFFECTIVE, static_cast<int>(enable.size()), enable.data(), CAP_SET) != 0 ||
        cap_set_proc(c.caps) != 0) {
      return base::FromErrno(errno, "enable backup capabilities");
    }
  }
  std::lock_guard<std::mutex> lk(missingMu);
  missingPrivs = std::move(missing);
  return {};
}

std::vector<std::string> MissingPrivileges() {
  std::lock_guard<std::mutex> lk(missingMu);
  return missingPrivs;
}

}  // namespace quillon::winapi
