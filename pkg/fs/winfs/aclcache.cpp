#include "pkg/fs/winfs/aclcache.h"

#include <utility>

#include "base/perthread.h"
#include "base/recentcache.h"

namespace quillon::winfs {

namespace {

// Most entries of a volume share a few descriptors, and the entries of one folder, which one worker
// examines in a row, nearly always share one or two. So each thread keeps the few it used last: no lock on
// the way of every entry (one lock for all workers was measured to cost much of what the cache saves), and
// at most this many descriptors per thread whatever the volume holds; a volume where every entry has a
// descriptor of its own costs just the comparisons with these few.
constexpr size_t kRecentACLs = 8;
using recentACLs = base::RecentCache<std::shared_ptr<const WinACL>, kRecentACLs>;

}  // namespace

base::Result<std::shared_ptr<const WinACL>> SharedACL(std::string_view key,
                                                      const std::function<base::Result<std::string>()>& encode) {
  // Never destroyed: a worker may still examine an entry while the process exits.
  static auto* const perThread = new base::PerThread<recentACLs>();
  recentACLs* recent = perThread->Get();
  if (recent != nullptr) {
    if (const auto* hit = recent->Find(key)) return *hit;
  }
  auto text = encode();
  if (!text.ok()) return text.error();
  auto acl = std::make_shared<const WinACL>(std::move(text).value());
  if (recent != nullptr) recent->Put(key, acl);
  return acl;
}

}  // namespace quillon::winfs
