#include "pkg/scanner/smap/sqlitesmap/dbfiles.h"

namespace quillon::sqlitesmap {

// SQLite's Windows layer creates its files with no security attributes, so they take whatever their folder
// passes on (C:\ProgramData lets every user read); it opens existing ones as they are. Its rollback journal
// appears only once, while a new, empty database is turned to WAL mode, and then holds no rows.
std::vector<std::string> ownSiblings(const std::string& dbFile) { return {dbFile + "-wal", dbFile + "-shm"}; }

}  // namespace quillon::sqlitesmap
