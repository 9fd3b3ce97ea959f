#include "pkg/scanner/smap/sqlitesmap/hold.h"

#include <map>
#include <mutex>
#include <utility>

#include "logger/level/level.h"

namespace quillon::sqlitesmap {
namespace {

struct held {
  lockFileHandle file;
  int users = 0;
};

// Every lock this process holds, by file. Taking, sharing and releasing happen under one mutex, so a
// lock is never released by one thread while another finds it in the table and counts on it, and two
// threads never both try to lock the same file (the second would fail against the first).
std::mutex registryMu;
std::map<fileKey, held>& registry() {
  // Never destroyed: a state map that outlives static destruction still releases its hold here.
  static auto* table = new std::map<fileKey, held>();
  return *table;
}

}  // namespace

lockFileHandle& lockFileHandle::operator=(lockFileHandle&& o) noexcept {
  if (this != &o) {
    lockFileHandle gone(native_);
    native_ = o.native_;
    o.native_ = kInvalid;
  }
  return *this;
}

bool usableLockFile(base::PrivateFileState state, lockFileFound* found) {
  const bool notOurs = state.State == base::PrivateState::kNotOurs;
  const bool usable = !notOurs && state.State != base::PrivateState::kNotAFile;
  if (!usable) found->what = notOurs ? lockFileFound::kind::kNotOurs : lockFileFound::kind::kNotAFile;
  found->file = std::move(state);
  return usable;
}

base::Error inUseError(const std::string& dbFile, const std::string& detail) {
  return base::Error::Other("state map " + dbFile + " is in use by another process (" + detail + ")");
}

base::Result<std::unique_ptr<processHold>> holdStateMap(const std::string& dbFile) {
  const std::string path = dbFile + "-lock";
  fileKey key;
  lockFileFound found;
  auto opened = openLockFile(path, &key, &found);
  if (!opened.ok()) return opened.error();
  // Whoever may open the lock file may also lock it and so stop every scan of the state map; and one that
  // is not ours is never locked, or a user could have this process lock, or change, a file of theirs.
  const std::string refused = "state map " + dbFile + " cannot be locked: " + path;
  const std::string remedy = "; remove it and start the scan again";
  switch (found.what) {
    case lockFileFound::kind::kLink:
      return base::Error::Invalid(refused + " is a symbolic link, which is never followed" + remedy);
    case lockFileFound::kind::kNotAFile:
      return base::Error::Invalid(refused + " is not a regular file" + remedy);
    case lockFileFound::kind::kNotOurs:
      return base::Error::AccessDenied(refused + " belongs to another user (" + found.file.Owner + ")" + remedy);
    case lockFileFound::kind::kUsable:
      break;
  }
  if (found.file.State == base::PrivateState::kTightened) {
    level::Warn("statemap", "Made the state map's lock file private: other users could open it", "File", path);
  } else if (found.file.State == base::PrivateState::kStaysOpen) {
    level::Warn("statemap", "The state map's lock file stays open to other users", "File", path, "error",
                found.file.Why);
  }
  std::lock_guard<std::mutex> lk(registryMu);
  auto& table = registry();
  if (auto it = table.find(key); it != table.end()) {
    // This process holds it already; the extra open goes again without having locked anything.
    it->second.users++;
    return std::unique_ptr<processHold>(new processHold(key));
  }
  auto taken = tryLockFile(*opened, path);
  if (!taken.ok()) return taken.error();
  if (!*taken) return inUseError(dbFile, path + " is locked");
  table.emplace(key, held{std::move(opened).value(), 1});
  return std::unique_ptr<processHold>(new processHold(key));
}

processHold::~processHold() {
  std::lock_guard<std::mutex> lk(registryMu);
  auto& table = registry();
  auto it = table.find(key);
  if (it != table.end() && --it->second.users == 0) table.erase(it);  // closing the file releases the lock
}

}  // namespace quillon::sqlitesmap
