// A seam in the POSIX listing for tests (POSIX builds only).
//
// tmpfs and ext4 give every entry's type in the directory read, so the stat that types an entry on file
// systems that do not (and its failures) cannot be reached on them. A test replaces that stat here.
#pragma once

#include <sys/stat.h>

namespace quillon::winfs {

// The shape of fstatat: 0 on success, else -1 with errno set.
using ListingStatFn = int (*)(int dirfd, const char* name, struct stat* st, int flags);

// While it lives, every listing behaves as on a file system whose directory reads give no entry type: each
// entry is typed by fn instead of fstatat. Listings already under way may still use the real call. Made
// and ended by one test at a time; the previous state comes back when it goes.
class ListingStatOverride {
 public:
  explicit ListingStatOverride(ListingStatFn fn);
  ~ListingStatOverride();
  ListingStatOverride(const ListingStatOverride&) = delete;
  ListingStatOverride& operator=(const ListingStatOverride&) = delete;

 private:
  const ListingStatFn previous_;
};

}  // namespace quillon::winfs
