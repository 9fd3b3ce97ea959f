#include "pkg/fs/winfs/aclcache.h"

#include <utility>

#include "base/recentcache.h"

namespace quillon::winfs {

namespace {

// Most entries of a volume share a few descriptors, and the entries of one folder, which one worker
// examines in a row, nearly always share one or two; so a few slots per worker find nearly all of them
// again, and the memory stays that small whatever the volume holds (a volume where every entry has a
// descriptor of its own costs only the comparisons with these). One cache for the process, behind one lock
// held for those comparisons, rather than one per thread: a thread_local with a destructor is not safe at
// thread exit in the MinGW runtime of the Windows build, and walkers end their threads with every walk.
constexpr size_t kRecentACLs = 16;

}  // namespace

base::Result<std::shared_ptr<const WinACL>> SharedACL(std::string_view key,
                                                      const std::function<base::Result<std::string>()>& encode) {
  // Never destroyed: a worker may still examine an entry while the process exits.
  static auto* const recent = new base::RecentCache<WinACL, kRecentACLs>();
  if (auto hit = recent->Find(key)) return hit;
  auto text = encode();
  if (!text.ok()) return text.error();
  return recent->Put(key, std::make_shared<const WinACL>(std::move(text).value()));
}

}  // namespace quillon::winfs
