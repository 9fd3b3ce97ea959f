#include "pkg/fs/winfs/aclcache.h"

#include <utility>

#include "base/recentcache.h"

namespace quillon::winfs {

namespace {

// Most entries of a volume share a few descriptors, and the entries of one folder, which one worker
// examines in a row, nearly always share one or two. So each thread keeps the few it used last: no lock on
// the way of every entry, and at most this many descriptors per thread whatever the volume holds (a volume
// where each entry has a descriptor of its own costs just the comparisons with these). A map shared by the
// workers would also catch a descriptor that comes back after many others, at the price of a lock per
// entry; within a folder's run there is little of that to catch.
constexpr size_t kRecentACLs = 8;

}  // namespace

base::Result<std::shared_ptr<const WinACL>> SharedACL(std::string_view key,
                                                      const std::function<base::Result<std::string>()>& encode) {
  thread_local base::RecentCache<std::shared_ptr<const WinACL>, kRecentACLs> recent;
  if (const auto* hit = recent.Find(key)) return *hit;
  auto text = encode();
  if (!text.ok()) return text.error();
  return recent.Put(key, std::make_shared<const WinACL>(std::move(text).value()));
}

}  // namespace quillon::winfs
