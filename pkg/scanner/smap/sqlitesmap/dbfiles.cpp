/*
 * Creates the state map's files before SQLite opens them, and later tightens the ones that exist.
 * Creation stops at the first error and returns it, whereas tightening turns every outcome worth
 * knowing into a log warning and goes on.
 */
#include "pkg/scanner/smap/sqlitesmap/dbfiles.h"

#include "base/privatefile.h"
#include "logger/level/level.h"

namespace quillon::sqlitesmap {

base::Error createPrivateFiles(const std::string& dbFile, std::vector<std::string>* made) {
  if (auto created = base::CreatePrivateFile(dbFile); !created.ok()) return created.error();
  for (const std::string& sibling : ownSiblings(dbFile)) {
    auto created = base::CreatePrivateFile(sibling);
    if (!created.ok()) return created.error();
    // Only siblings created here are listed: with -wal present and -shm missing, just -shm is
    // added. After a later error *made still names those created before it.
    if (*created) made->push_back(sibling);
  }
  return {};
}

void tightenStateMapFiles(const std::string& dbFile) {
  for (const std::string& path : {dbFile, dbFile + "-wal", dbFile + "-shm"}) {
    auto state = base::TightenPrivateFile(path);
    if (!state.ok()) {
      level::Warn("statemap", "Cannot tell who may open a state map file", "File", path, "error", state.error());
      // One unreadable state must not keep the remaining paths from being tightened.
      continue;
    }
    switch (state->State) {
      case base::PrivateState::kTightened:
        level::Warn("statemap", "Made a state map file private: other users could read it", "File", path);
        break;
      case base::PrivateState::kStaysOpen:
        level::Warn("statemap", "A state map file stays readable by other users", "File", path, "error", state->Why);
        break;
      case base::PrivateState::kNotOurs:
        level::Warn("statemap", "A state map file belongs to another user; its permissions are left as they are",
                    "File", path, "Owner", state->Owner);
        break;
      // A missing file is normal here, since SQLite keeps -wal and -shm only while it needs them.
      case base::PrivateState::kMissing:
      case base::PrivateState::kPrivate:
      case base::PrivateState::kNotAFile:  // SQLite refused it already, or it is not SQLite's
        break;
    }
  }
}

}  // namespace quillon::sqlitesmap
