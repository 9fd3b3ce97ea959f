#include "pkg/scanner/smap/sqlitesmap/dbfiles.h"

namespace quillon::sqlitesmap {

// SQLite's unix layer creates its -wal, -shm and rollback journal files with the database file's permission
// bits (and, running as root, gives them its owner), so a private database file is all it takes.
std::vector<std::string> ownSiblings(const std::string&) { return {}; }

}  // namespace quillon::sqlitesmap
