#include "recorder/recorder.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/version.h"
#include "logger/level/level.h"
#include "recorder/events.h"

namespace quillon::recorder {

namespace {

constexpr const char* component = "recorder";
// One read takes this many bytes of events (some thousands of events).
constexpr size_t eventBuffer = 256 << 10;
// See Run.
constexpr int pauseMs = 10;
constexpr size_t continuousBytes = 256 << 10;

std::string hex(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// Whether the process has CAP_SYS_ADMIN in its effective set.
bool hasSysAdmin() {
  __user_cap_header_struct header = {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;  // fanotify itself will tell
  return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<std::string> ReadMountInfo(int fd) {
  std::string text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "read /proc/self/mountinfo");
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::Start(const Options& opts, StartError& err) {
  std::unique_ptr<Recorder> r(new Recorder());
  r->opts_ = opts;
  auto fail = [&](base::Error e, bool refused) -> std::unique_ptr<Recorder> {
    err.Err = std::move(e);
    err.Refused = refused;
    return nullptr;
  };

  // First the privilege: without it nothing else matters. An unprivileged process may use fanotify too, but
  // not mark a whole file system, which only fanotify_mark would say, after the journal was set up.
  if (!hasSysAdmin()) {
    return fail(base::Error::AccessDenied("watching a whole file system with fanotify needs root (CAP_SYS_ADMIN)"),
                true);
  }
  const int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME |
                                      FAN_REPORT_FID | FAN_REPORT_TARGET_FID,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) {
    const int e = errno;
    if (e == EPERM) {
      return fail(
          base::Error::AccessDenied("watching a whole file system with fanotify needs root (CAP_SYS_ADMIN)", e), true);
    }
    if (e == EINVAL) {
      return fail(base::Error(base::ErrorKind::kUnsupported,
                              "fanotify: the kernel refuses to report file identities with names "
                              "(FAN_REPORT_TARGET_FID needs Linux 5.17 or later)",
                              e),
                  true);
    }
    return fail(base::FromErrno(e, "fanotify_init"), e == ENOSYS);
  }
  r->fan_ = chjournal::Fd(fan);

  char real[PATH_MAX];
  if (::realpath(opts.Mount.c_str(), real) == nullptr) return fail(base::FromErrno(errno, opts.Mount), false);
  r->mount_ = real;

  // The mount table is watched from before it is read, so that no change between the two goes unseen.
  r->mountinfo_ = chjournal::Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!r->mountinfo_.valid()) return fail(base::FromErrno(errno, "open /proc/self/mountinfo"), false);
  auto text = ReadMountInfo(r->mountinfo_.get());
  if (!text.ok()) return fail(text.error(), false);
  const auto here = MountAt(ParseMountInfo(*text), r->mount_);
  if (!here) return fail(base::Error::NotFound(r->mount_ + " is not a mount point"), false);
  r->watched_ = *here;

  auto fsi = chjournal::DescribeFileSystem(r->mount_);
  if (!fsi.ok()) return fail(fsi.error(), fsi.error().kind() == base::ErrorKind::kUnsupported);
  if (r->watched_.Major != major(static_cast<dev_t>(fsi->Dev)) ||
      r->watched_.Minor != minor(static_cast<dev_t>(fsi->Dev))) {
    return fail(base::Error::Other(r->mount_ + " changed while the recorder started"), false);
  }

  chjournal::WriterOptions wo;
  wo.MaxSize = opts.MaxSize;
  auto w = chjournal::Writer::Open(opts.JournalRoot, *fsi, wo);
  if (!w.ok()) return fail(w.error(), false);
  r->writer_ = std::move(w).value();

  if (::fanotify_mark(r->fan_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, EventMask(), AT_FDCWD, r->mount_.c_str()) !=
      0) {
    const int e = errno;
    if (e == EPERM) {
      return fail(base::Error::AccessDenied(
                      "watching a whole file system with fanotify needs root (CAP_SYS_ADMIN): " + r->mount_, e),
                  true);
    }
    if (e == EINVAL) {
      return fail(base::Error(base::ErrorKind::kUnsupported,
                              "fanotify: the kernel refuses to report renames (FAN_RENAME needs Linux 5.17 or later)",
                              e),
                  true);
    }
    if (e == ENODEV || e == EOPNOTSUPP || e == EXDEV) {
      return fail(base::Error(base::ErrorKind::kUnsupported,
                              "fanotify: the file system at " + r->mount_ + " (" + r->watched_.FsType +
                                  ") cannot report changes with file identities",
                              e),
                  true);
    }
    return fail(base::FromErrno(e, "fanotify_mark " + r->mount_), false);
  }
  level::Info(component, "Watching", "Mount", r->mount_, "Type", r->watched_.FsType, "Source", r->watched_.Source,
              "Journal", r->writer_->Folder(), "MaxSize", opts.MaxSize, "Version", std::string(base::Version()));

  // The mark is in place before the new identity is published: every change from then on reaches the journal.
  if (base::Error e = r->renew("the change recorder started; before: " + r->writer_->PreviousEnd()); !e.ok()) {
    return fail(e, false);
  }
  r->buf_.resize(eventBuffer);
  return r;
}

base::Error Recorder::renew(const std::string& reason) {
  if (base::Error e = writer_->Renew(reason); !e.ok()) {
    level::Error(component, "Cannot renew the journal", "Reason", reason, "error", e);
    return e.Wrap("renew journal");
  }
  level::Info(component, "New journal identity", "ID", hex(writer_->ID()), "First", writer_->First(), "Reason",
              reason);
  return {};
}

base::Result<size_t> Recorder::drainEvents() {
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fan_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return base::FromErrno(errno, "read fanotify events");
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    records_.clear();
    auto batch = ParseEvents(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)), nowNs(), records_);
    size_t from = 0;
    if (!batch.ok()) {
      // Events that cannot be read are changes that cannot be vouched for.
      if (base::Error e = renew("unreadable events from the kernel: " + batch.error().message()); !e.ok()) return e;
      from = records_.size();
    } else if (batch->Lost) {
      if (base::Error e = renew(batch->LossReason); !e.ok()) return e;
      from = batch->AfterLoss;
    }
    for (size_t i = from; i < records_.size(); i++) {
      if (writer_->IsOwnRecord(records_[i])) {
        ownSkipped_++;
        continue;
      }
      if (base::Error e = writer_->Append(records_[i]); !e.ok()) {
        if (e.kind() == base::ErrorKind::kInvalid) {
          level::Warn(component, "Record not journaled", "error", e);
          if (base::Error re = renew("a change could not be journaled: " + e.message()); !re.ok()) return re;
          continue;
        }
        if (base::Error re = renew("journal write error: " + e.message()); !re.ok()) return re;
      }
    }
  }
  if (base::Error e = writer_->Flush(); !e.ok()) {
    if (base::Error re = renew("journal write error: " + e.message()); !re.ok()) return re;
  }
  return total;
}

base::Error Recorder::checkMounts() {
  auto text = ReadMountInfo(mountinfo_.get());
  if (!text.ok()) return text.error();
  const auto mounts = ParseMountInfo(*text);
  const auto change = MountChange(watched_, mounts);
  if (!change) return {};
  if (change->Unmounted) {
    level::Warn(component, "The watched file system was unmounted", "Mount", mount_);
    if (base::Error e = renew("the file system was unmounted"); !e.ok()) return e;
    if (base::Error e = writer_->Close(); !e.ok()) return e.Wrap("close journal");
    return base::Error::Other("the file system at " + mount_ + " was unmounted");
  }
  for (const auto& m : mounts) {
    if (m.ID == watched_.ID) watched_ = m;
  }
  return renew("the file system was remounted (" + change->What + ")");
}

base::Error Recorder::Run(int stopFd) {
  // While events keep coming, the loop does not wait for each: after reading what was queued it lets the
  // queue fill for a moment, waiting only for a stop request or a mount change. A waiting reader costs every
  // writer a wake-up per event; this way the writers pay one per pause. Above continuousBytes per read, the
  // events come too fast for a pause (the kernel's queue holds about 16,384): reading goes on at once.
  int pause = -1;  // -1: wait for events; otherwise, after events: wait this many ms for the rest only
  for (;;) {
    pollfd fds[3] = {{pause < 0 ? fan_.get() : -1, POLLIN, 0}, {mountinfo_.get(), POLLPRI, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, pause);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "poll");
    }
    // Events first: those queued before a remount or a stop request belong to the journal as it was.
    if (pause >= 0 || (fds[0].revents & (POLLIN | POLLERR)) != 0) {
      auto n = drainEvents();
      if (!n.ok()) return n.error();
      pause = *n == 0 ? -1 : *n >= continuousBytes ? 0 : pauseMs;
    }
    if (fds[1].revents & (POLLPRI | POLLERR)) {
      if (auto n = drainEvents(); !n.ok()) return n.error();
      if (base::Error e = checkMounts(); !e.ok()) return e;
    }
    if (fds[2].revents != 0) {
      if (auto n = drainEvents(); !n.ok()) return n.error();
      if (base::Error e = writer_->Close(); !e.ok()) return e.Wrap("close journal");
      level::Info(component, "Journal closed", "ID", hex(writer_->ID()), "Next", writer_->Next(), "OwnSkipped",
                  ownSkipped_);
      return {};
    }
  }
}

}  // namespace quillon::recorder
